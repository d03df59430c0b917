// Kernels against their portable routines, and a whole encode without kernels against one with them.
//   bench_kernels [--rounds N] [--encode-runs N] [--preset P] [--frames N] [--no-encode] [CLIP.y4m]
// Kernels: each slot of the transform-based comparisons, at every level this processor has that
// puts its own kernel there, timed in rounds that alternate the portable routine and the kernel on
// the same blocks of a real frame; the figures are the medians over the rounds, in nanoseconds a
// call, and their ratio. Encode: the clip (default the shared foreman CIF) at the preset (default
// medium), one thread, without macroblock-tree, runs alternating --asm 0 and the detected
// capabilities in this process; the medians of the frame rates and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/cpu.h"
#include "common/pixel.h"
#include "vesk.h"

namespace {

using clock_type = std::chrono::steady_clock;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct clip_t
{
    int width = 0, height = 0;
    std::vector<std::vector<uint8_t>> frames;  // planar I420
};

// The frames of a YUV4MPEG2 file (4:2:0, its size from the header).
bool read_y4m(const char *path, int max_frames, clip_t *clip)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    char line[256];
    bool ok = fgets(line, sizeof(line), f) && !strncmp(line, "YUV4MPEG2 ", 10);
    for (char *t = strtok(line + 10, " \n"); ok && t; t = strtok(nullptr, " \n"))
        if (t[0] == 'W')
            clip->width = atoi(t + 1);
        else if (t[0] == 'H')
            clip->height = atoi(t + 1);
    const size_t size = (size_t)clip->width * clip->height * 3 / 2;
    while (ok && (int)clip->frames.size() < max_frames && fgets(line, sizeof(line), f))
    {
        std::vector<uint8_t> frame(size);
        if (fread(frame.data(), 1, size, f) != size)
            break;
        clip->frames.push_back(std::move(frame));
    }
    fclose(f);
    return ok && clip->width > 0 && !clip->frames.empty();
}

// ---- kernels ----

struct level_t
{
    const char *name;
    uint32_t cpu;
};
constexpr uint32_t MMX2 = VESK_CPU_MMX | VESK_CPU_MMX2 | VESK_CPU_SSE, SSE2 = MMX2 | VESK_CPU_SSE2;
constexpr uint32_t SSSE3 = SSE2 | VESK_CPU_SSE3 | VESK_CPU_SSSE3, SSE4 = SSSE3 | VESK_CPU_SSE4;
const level_t levels[] = {{"MMX2", MMX2}, {"SSE2", SSE2}, {"SSSE3", SSSE3}, {"SSE4.1", SSE4}};

// Blocks of the frame at 64 positions, the source copied to a macroblock buffer as the encoder has it.
struct blocks_t
{
    static constexpr int COUNT = 64;
    const uint8_t *ref[COUNT];
    alignas(16) uint8_t fenc[COUNT][16 * 16];
    alignas(16) uint8_t fdec[COUNT][32 * 17];  // one row of neighbours above, a column left
    alignas(16) uint8_t edge[COUNT][48];
    intptr_t stride;
};

void make_blocks(const clip_t &clip, blocks_t *b)
{
    const uint8_t *y0 = clip.frames[0].data(), *y1 = clip.frames[clip.frames.size() > 1].data();
    b->stride = clip.width;
    uint32_t seed = 1;
    for (int i = 0; i < blocks_t::COUNT; i++)
    {
        seed = seed * 1664525u + 1013904223u;
        const int x = 1 + (int)((seed >> 8) % (uint32_t)(clip.width - 24));
        const int y = 1 + (int)((seed >> 20) % (uint32_t)(clip.height - 24));
        b->ref[i] = y1 + (size_t)y * clip.width + x + 1;
        for (int r = 0; r < 16; r++)
            memcpy(b->fenc[i] + 16 * r, y0 + (size_t)(y + r) * clip.width + x, 16);
        for (int r = 0; r < 17; r++)
            memcpy(b->fdec[i] + 32 * r, y1 + (size_t)(y - 1 + r) * clip.width + x - 8, 32);
        memcpy(b->edge[i], y1 + (size_t)y * clip.width + x, 48);
    }
}

// One timed batch: the routine over every block, `repeat` times; nanoseconds a call.
double time_batch(const std::function<int(int)> &call, int repeat)
{
    volatile int sink = 0;
    const auto t0 = clock_type::now();
    for (int r = 0; r < repeat; r++)
        for (int i = 0; i < blocks_t::COUNT; i++)
            sink = sink + call(i);
    const double ns = std::chrono::duration<double, std::nano>(clock_type::now() - t0).count();
    return ns / (repeat * blocks_t::COUNT);
}

struct slot_t
{
    std::string name;
    // A call of the routine the table holds, on block i.
    std::function<std::function<int(int)>(const vesk_pixel_functions_t &)> bind;
    std::function<const void *(const vesk_pixel_functions_t &)> address;
};

std::vector<slot_t> slots(blocks_t *b)
{
    std::vector<slot_t> out;
    const char *names[] = {"16x16", "16x8", "8x16", "8x8", "8x4", "4x8", "4x4"};
    for (int s = 0; s < VESK_BLOCK_SIZES; s++)
        out.push_back({std::string("satd ") + names[s],
                       [b, s](const vesk_pixel_functions_t &pf) {
                           vesk_pixel_cmp_t f = pf.satd[s];
                           return std::function<int(int)>(
                               [b, f](int i) { return f(b->fenc[i], 16, b->ref[i], b->stride); });
                       },
                       [s](const vesk_pixel_functions_t &pf) { return (const void *)pf.satd[s]; }});
    for (int s : {VESK_BLOCK_16X16, VESK_BLOCK_8X8})
        out.push_back({std::string("satd8 ") + names[s],
                       [b, s](const vesk_pixel_functions_t &pf) {
                           vesk_pixel_cmp_t f = pf.satd8[s];
                           return std::function<int(int)>(
                               [b, f](int i) { return f(b->fenc[i], 16, b->ref[i], b->stride); });
                       },
                       [s](const vesk_pixel_functions_t &pf) { return (const void *)pf.satd8[s]; }});
    for (int s = 0; s < 4; s++)
        out.push_back({std::string("hadamard_ac ") + names[s],
                       [b, s](const vesk_pixel_functions_t &pf) {
                           vesk_pixel_var_t f = pf.hadamard_ac[s];
                           return std::function<int(int)>([b, f](int i) { return (int)f(b->ref[i], b->stride); });
                       },
                       [s](const vesk_pixel_functions_t &pf) { return (const void *)pf.hadamard_ac[s]; }});
    struct intra_t
    {
        const char *name;
        vesk_pixel_intra_x3_t vesk_pixel_functions_t::*slot;
        int x;  // the block's column in the reconstruction buffer
    };
    for (intra_t k : {intra_t{"intra_satd_x3_i16", &vesk_pixel_functions_t::intra_satd_x3_i16, 8},
                      intra_t{"intra_satd_x3_i8c", &vesk_pixel_functions_t::intra_satd_x3_i8c, 8},
                      intra_t{"intra_satd_x3_i4", &vesk_pixel_functions_t::intra_satd_x3_i4, 12}})
        out.push_back({k.name,
                       [b, k](const vesk_pixel_functions_t &pf) {
                           vesk_pixel_intra_x3_t f = pf.*k.slot;
                           return std::function<int(int)>([b, f, k](int i) {
                               int res[3];
                               f(b->fenc[i], b->fdec[i] + 32 + k.x, res);
                               return res[0] + res[1] + res[2];
                           });
                       },
                       [k](const vesk_pixel_functions_t &pf) { return (const void *)(pf.*k.slot); }});
    out.push_back({"intra_satd8_x3_i8",
                   [b](const vesk_pixel_functions_t &pf) {
                       vesk_pixel_intra_x3_8x8_t f = pf.intra_satd8_x3_i8;
                       return std::function<int(int)>([b, f](int i) {
                           int res[3];
                           f(b->fenc[i], b->edge[i], res);
                           return res[0] + res[1] + res[2];
                       });
                   },
                   [](const vesk_pixel_functions_t &pf) { return (const void *)pf.intra_satd8_x3_i8; }});
    return out;
}

void bench_kernels(const clip_t &clip, int rounds)
{
    static blocks_t blocks;
    make_blocks(clip, &blocks);
    vesk_pixel_functions_t portable;
    vesk_pixel_init(0, &portable);
    const uint32_t have = vesk_cpu_instruction_sets();
    printf("%-20s %-7s %12s %12s %7s\n", "kernel", "level", "portable ns", "kernel ns", "ratio");
    for (const slot_t &s : slots(&blocks))
    {
        const void *seen = s.address(portable);
        for (const level_t &l : levels)
        {
            if (l.cpu & ~have)
                continue;
            vesk_pixel_functions_t table;
            vesk_pixel_init(l.cpu, &table);
            const void *kernel = s.address(table);
            if (kernel == s.address(portable) || kernel == seen)
                continue;  // no kernel of its own at this level
            seen = kernel;
            const std::function<int(int)> ref = s.bind(portable), tst = s.bind(table);
            // A batch of about a millisecond of the portable routine.
            int repeat = 1;
            while (time_batch(ref, repeat) * repeat * blocks_t::COUNT < 1e6 && repeat < (1 << 20))
                repeat *= 2;
            std::vector<double> a, b;
            for (int r = 0; r < rounds; r++)
            {
                a.push_back(time_batch(ref, repeat));
                b.push_back(time_batch(tst, repeat));
            }
            printf("%-20s %-7s %12.1f %12.1f %7.2f\n", s.name.c_str(), l.name, median(a), median(b),
                   median(a) / median(b));
        }
    }
}

} // namespace

#include "bench/kernels_plane.h"

namespace {

// ---- whole encode ----

// Frames a second of one encode of the clip, or 0 when it fails.
double encode_fps(const clip_t &clip, const char *preset, const char *asm_word)
{
    vesk_param_t param;
    if (vesk_param_default_preset(&param, preset, nullptr) < 0)
        return 0;
    param.width = clip.width;
    param.height = clip.height;
    param.fps_num = 30;
    param.fps_den = 1;
    param.threads = 1;
    param.log = VESK_LOG_ERROR;
    param.rc.mbtree = 0;
    if (vesk_param_parse(&param, "asm", asm_word) < 0)
        return 0;
    const auto t0 = clock_type::now();
    vesk_encoder_t *h = vesk_encoder_open(&param);
    if (!h)
        return 0;
    vesk_picture_t pic, out;
    vesk_picture_init(&pic);
    pic.img.i_csp = VESK_CSP_I420;
    pic.img.i_plane = 3;
    pic.img.i_stride[0] = clip.width;
    pic.img.i_stride[1] = pic.img.i_stride[2] = clip.width / 2;
    vesk_nal_t *nal;
    int n;
    bool ok = true;
    for (size_t i = 0; i < clip.frames.size() && ok; i++)
    {
        uint8_t *p = const_cast<uint8_t *>(clip.frames[i].data());
        pic.img.plane[0] = p;
        pic.img.plane[1] = p + clip.width * clip.height;
        pic.img.plane[2] = p + clip.width * clip.height * 5 / 4;
        pic.i_pts = (int64_t)i;
        ok = vesk_encoder_encode(h, &nal, &n, &pic, &out) >= 0;
    }
    while (ok && vesk_encoder_delayed_frames(h) > 0)
        ok = vesk_encoder_encode(h, &nal, &n, nullptr, &out) >= 0;
    vesk_encoder_close(h);
    const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    return ok ? clip.frames.size() / s : 0;
}

void bench_encode(const clip_t &clip, const char *preset, int runs)
{
    std::vector<double> plain, kernels;
    for (int r = 0; r < runs; r++)
    {
        plain.push_back(encode_fps(clip, preset, "0"));
        kernels.push_back(encode_fps(clip, preset, "auto"));
    }
    printf("\nencode %dx%d, %zu frames, --preset %s, one thread, no mbtree, %d runs each, alternating\n",
           clip.width, clip.height, clip.frames.size(), preset, runs);
    printf("  --asm 0:   %.2f fps (median)\n  detected:  %.2f fps (median)\n  ratio:     %.2f\n", median(plain),
           median(kernels), median(plain) > 0 ? median(kernels) / median(plain) : 0);
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 15, runs = 5, frames = 60;
    const char *preset = "medium";
    bool encode = true;
    std::string path = std::string(VESK_BENCH_MEDIA_DIR) + "/foreman_cif_60f.y4m";
    for (int i = 1; i < argc; i++)
    {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            rounds = atoi(argv[++i]);
        else if (a == "--encode-runs" && i + 1 < argc)
            runs = atoi(argv[++i]);
        else if (a == "--preset" && i + 1 < argc)
            preset = argv[++i];
        else if (a == "--frames" && i + 1 < argc)
            frames = atoi(argv[++i]);
        else if (a == "--no-encode")
            encode = false;
        else if (a[0] != '-')
            path = a;
        else
        {
            fprintf(stderr, "usage: bench_kernels [--rounds N] [--encode-runs N] [--preset P] [--frames N] "
                            "[--no-encode] [CLIP.y4m]\n");
            return 2;
        }
    }
    clip_t clip;
    if (!read_y4m(path.c_str(), frames, &clip))
    {
        fprintf(stderr, "bench_kernels: cannot read %s\n", path.c_str());
        return 1;
    }
    bench_kernels(clip, rounds);
    plane_bench::bench(clip, rounds);
    if (encode)
        bench_encode(clip, preset, runs);
    return 0;
}
