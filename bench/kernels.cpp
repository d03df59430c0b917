// Kernels against their portable routines, and a whole encode without kernels against one with them.
//   bench_kernels [--rounds N] [--encode-runs N] [--preset P] [--frames N] [--no-encode] [CLIP.y4m]
// Kernels: each slot of the transform-based comparisons, at every level this processor has that
// puts its own kernel there, timed in rounds that alternate the portable routine and the kernel on
// the same blocks of a real frame; the figures are the medians over the rounds, in nanoseconds a
// call, and their ratio; then the block-level motion-compensation slots on a reference frame
// built from the clip, for the capability words that choose among their forms. Encode: the clip (default the shared foreman CIF) at the preset (default
// medium), one thread, without macroblock-tree, runs alternating --asm 0 and the detected
// capabilities in this process; the medians of the frame rates and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/cpu.h"
#include "common/mc.h"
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

// Times a routine against its portable twin over `rounds` alternating batches of about a
// millisecond of the portable one, and prints the medians and their ratio.
void time_pair(const char *name, const char *level, const std::function<int(int)> &ref,
               const std::function<int(int)> &tst, int rounds)
{
    int repeat = 1;
    while (time_batch(ref, repeat) * repeat * blocks_t::COUNT < 1e6 && repeat < (1 << 20))
        repeat *= 2;
    std::vector<double> a, b;
    for (int r = 0; r < rounds; r++)
    {
        a.push_back(time_batch(ref, repeat));
        b.push_back(time_batch(tst, repeat));
    }
    printf("%-24s %-10s %12.1f %12.1f %7.2f\n", name, level, median(a), median(b), median(a) / median(b));
}

template <class Table>
struct table_slot_t
{
    std::string name;
    // A call of the routine the table holds, on block i.
    std::function<std::function<int(int)>(const Table &)> bind;
    std::function<const void *(const Table &)> address;
};
typedef table_slot_t<vesk_pixel_functions_t> slot_t;

// Times each slot at every capability word of `words` that puts a kernel there it has not yet
// timed, against the routine of the portable table.
template <class Table>
void bench_slots(void (*init)(uint32_t, Table *), const std::vector<table_slot_t<Table>> &slots,
                 const std::vector<level_t> &words, int rounds)
{
    Table portable;
    init(0, &portable);
    const uint32_t have = vesk_cpu_instruction_sets();
    for (const table_slot_t<Table> &s : slots)
    {
        std::vector<const void *> seen = {s.address(portable)};
        for (const level_t &l : words)
        {
            if (l.cpu & VESK_CPU_INSTRUCTION_SETS & ~have)
                continue;
            Table table;
            init(l.cpu, &table);
            const void *kernel = s.address(table);
            if (std::find(seen.begin(), seen.end(), kernel) != seen.end())
                continue;  // no kernel of its own at this level
            seen.push_back(kernel);
            time_pair(s.name.c_str(), l.name, s.bind(portable), s.bind(table), rounds);
        }
    }
}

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
    printf("%-24s %-10s %12s %12s %7s\n", "kernel", "level", "portable ns", "kernel ns", "ratio");
    bench_slots(vesk_pixel_init, slots(&blocks), std::vector<level_t>(std::begin(levels), std::end(levels)), rounds);
}

// ---- motion-compensation kernels ----

// A reference frame as the encoder keeps one: the full-sample plane and the portable filter's three
// half-sample planes, one allocation a multiple of 64 bytes apart, padded by 32 on every side; the
// interleaved chroma plane; 64 blocks at random positions with random vectors (fractions never 0).
struct mc_frame_t
{
    static constexpr int PAD = 32;
    int width = 0, height = 0;
    intptr_t stride = 0, plane = 0;
    std::vector<uint8_t> memory, chroma_memory;
    pixel *planes[4] = {}, *uv = nullptr;
    struct block_t
    {
        intptr_t luma, chroma;  // offsets of the block in its planes
        int mvx, mvy;
    } blocks[blocks_t::COUNT];
    std::vector<int16_t> scratch;
    alignas(16) pixel dst[2][64 * 32];
};

template <class T>
T *aligned64(std::vector<T> &v)
{
    return (T *)(((uintptr_t)v.data() + 63) & ~(uintptr_t)63);
}

void make_mc_frame(const clip_t &clip, mc_frame_t *f)
{
    f->width = clip.width;
    f->height = clip.height;
    f->stride = (clip.width + 2 * mc_frame_t::PAD + 63) / 64 * 64;
    const int rows = clip.height + 2 * mc_frame_t::PAD;
    f->plane = f->stride * rows;
    f->memory.assign((size_t)(4 * f->plane + 64), 0);
    f->chroma_memory.assign((size_t)(f->stride * (clip.height / 2 + mc_frame_t::PAD) + 64), 128);
    for (int i = 0; i < 4; i++)
        f->planes[i] = aligned64(f->memory) + i * f->plane + mc_frame_t::PAD * f->stride + mc_frame_t::PAD;
    f->uv = aligned64(f->chroma_memory) + mc_frame_t::PAD / 2 * f->stride + mc_frame_t::PAD;
    const uint8_t *y = clip.frames[0].data(), *u = y + clip.width * clip.height, *v = u + clip.width * clip.height / 4;
    for (int r = -mc_frame_t::PAD; r < clip.height + mc_frame_t::PAD; r++)
        for (int x = -mc_frame_t::PAD; x < clip.width + mc_frame_t::PAD; x++)
            f->planes[0][r * f->stride + x] = y[std::clamp(r, 0, clip.height - 1) * clip.width + std::clamp(x, 0, clip.width - 1)];
    for (int r = 0; r < clip.height / 2; r++)
        for (int x = 0; x < clip.width / 2; x++)
        {
            f->uv[r * f->stride + 2 * x] = u[r * clip.width / 2 + x];
            f->uv[r * f->stride + 2 * x + 1] = v[r * clip.width / 2 + x];
        }
    vesk_mc_functions_t portable;
    vesk_mc_init(0, &portable);
    f->scratch.assign((size_t)vesk_halfpel_scratch_bytes(clip.width) / 2 + 8, 0);
    const intptr_t start = -8 * f->stride - 8;
    portable.halfpel_filter(f->planes[1] + start, f->planes[2] + start, f->planes[3] + start, f->planes[0] + start,
                            f->stride, clip.width + 16, clip.height + 16, aligned64(f->scratch));
    uint32_t seed = 7;
    for (mc_frame_t::block_t &b : f->blocks)
    {
        auto next = [&seed](int n) {
            seed = seed * 1664525u + 1013904223u;
            return (int)((seed >> 8) % (uint32_t)n);
        };
        const int x = 8 + next(clip.width - 40), yy = 8 + next(clip.height - 40);
        b.luma = yy * f->stride + x;
        b.chroma = yy / 2 * f->stride + x / 2 * 2;
        b.mvx = 4 * (next(17) - 8) + 1 + next(3);
        b.mvy = 4 * (next(17) - 8) + 1 + next(3);
    }
}

typedef table_slot_t<vesk_mc_functions_t> mc_slot_t;

std::vector<mc_slot_t> mc_slots(mc_frame_t *f)
{
    std::vector<mc_slot_t> out;
    // A weight record prepared by the table's own set-up, kept alive with the call.
    auto weight = [](const vesk_mc_functions_t &mc, int denom, int scale, int offset) {
        auto w = std::make_shared<vesk_weight_t>();
        w->i_denom = denom;
        w->i_scale = scale;
        w->i_offset = offset;
        mc.weight_setup(&mc, w.get());
        return w;
    };
    struct luma_t
    {
        const char *name;
        int w, h;
        bool fullpel, weighted, reference;
    };
    for (luma_t k : {luma_t{"luma 16x16", 16, 16, false, false, false}, luma_t{"luma 8x8", 8, 8, false, false, false},
                     luma_t{"luma 4x4", 4, 4, false, false, false}, luma_t{"luma 16x16 full-sample", 16, 16, true, false, false},
                     luma_t{"luma 16x16 weighted", 16, 16, false, true, false},
                     luma_t{"luma_reference 20x16", 20, 16, false, false, true},
                     luma_t{"luma_reference 12x8", 12, 8, false, false, true},
                     luma_t{"luma_reference 16x17", 16, 17, false, false, true}})
        out.push_back({k.name,
                       [f, k, weight](const vesk_mc_functions_t &mc) {
                           auto w = weight(mc, 5, k.weighted ? 41 : 32, k.weighted ? -3 : 0);
                           if (!k.weighted)
                               w->weight_table = nullptr;
                           auto luma = mc.luma;
                           auto reference = mc.luma_reference;
                           return std::function<int(int)>([f, k, w, luma, reference](int i) {
                               const mc_frame_t::block_t &b = f->blocks[i];
                               pixel *planes[4];
                               for (int p = 0; p < 4; p++)
                                   planes[p] = f->planes[p] + b.luma;
                               const int mvx = k.fullpel ? b.mvx & ~3 : b.mvx, mvy = k.fullpel ? b.mvy & ~3 : b.mvy;
                               if (k.reference)
                               {
                                   intptr_t stride = 64;
                                   return (int)reference(f->dst[0], &stride, planes, f->stride, mvx, mvy, k.w, k.h, w.get())[0];
                               }
                               luma(f->dst[0], 32, planes, f->stride, mvx, mvy, k.w, k.h, w.get());
                               return (int)f->dst[0][0];
                           });
                       },
                       [k](const vesk_mc_functions_t &mc) {
                           return k.reference ? (const void *)mc.luma_reference : (const void *)mc.luma;
                       }});
    for (int n : {8, 4, 2})
        out.push_back({"chroma " + std::to_string(n) + "x" + std::to_string(n),
                       [f, n](const vesk_mc_functions_t &mc) {
                           auto chroma = mc.chroma;
                           return std::function<int(int)>([f, n, chroma](int i) {
                               const mc_frame_t::block_t &b = f->blocks[i];
                               chroma(f->dst[0], f->dst[1], 32, f->uv + b.chroma, f->stride, b.mvx, b.mvy, n, n);
                               return (int)f->dst[0][0];
                           });
                       },
                       [](const vesk_mc_functions_t &mc) { return (const void *)mc.chroma; }});
    for (auto [size, weighted] : {std::pair{VESK_BLOCK_16X16, false}, std::pair{VESK_BLOCK_16X16, true},
                                  std::pair{VESK_BLOCK_8X8, true}, std::pair{VESK_BLOCK_4X4, true}})
    {
        const std::string n = "bipred_avg " + std::to_string(vesk_block_width[size]) + "x" +
                              std::to_string(vesk_block_height[size]) + (weighted ? " weighted" : "");
        out.push_back({n,
                       [f, size, weighted](const vesk_mc_functions_t &mc) {
                           auto avg = mc.bipred_avg[size];
                           return std::function<int(int)>([f, avg, weighted](int i) {
                               const mc_frame_t::block_t &a = f->blocks[i], &b = f->blocks[(i + 1) % blocks_t::COUNT];
                               avg(f->dst[0], 32, f->planes[1] + a.luma, f->stride, f->planes[2] + b.luma, f->stride,
                                   weighted ? 21 : 32);
                               return (int)f->dst[0][0];
                           });
                       },
                       [size](const vesk_mc_functions_t &mc) { return (const void *)mc.bipred_avg[size]; }});
    }
    for (auto [e, offset] : {std::pair{4, false}, std::pair{2, false}, std::pair{4, true}})
        out.push_back({std::string(offset ? "offset" : "weight") + " w" + std::to_string(4 * e),
                       [f, e, offset, weight](const vesk_mc_functions_t &mc) {
                           auto w = weight(mc, 6, offset ? 64 : 70, 9);
                           return std::function<int(int)>([f, e, w](int i) {
                               const mc_frame_t::block_t &b = f->blocks[i];
                               w->weight_table[e](f->dst[0], 32, f->planes[0] + b.luma, f->stride, w.get(), 16);
                               return (int)f->dst[0][0];
                           });
                       },
                       [offset](const vesk_mc_functions_t &mc) {
                           return (const void *)(offset ? mc.offset_add_table : mc.weight_table);
                       }});
    for (int size : {VESK_BLOCK_16X16, VESK_BLOCK_8X8, VESK_BLOCK_4X4})
        out.push_back({"copy " + std::to_string(vesk_block_width[size]) + "x" + std::to_string(vesk_block_height[size]),
                       [f, size](const vesk_mc_functions_t &mc) {
                           auto copy = mc.copy[size];
                           return std::function<int(int)>([f, copy, size](int i) {
                               const mc_frame_t::block_t &b = f->blocks[i];
                               // Macroblock positions: aligned rows as the 16x16 copy wants.
                               copy(f->dst[0], 32, f->planes[0] + (b.luma & ~(intptr_t)15), f->stride,
                                    vesk_block_height[size]);
                               return (int)f->dst[0][0];
                           });
                       },
                       [size](const vesk_mc_functions_t &mc) { return (const void *)mc.copy[size]; }});
    // One band of 16 rows of the frame's filter span a call.
    out.push_back({"halfpel_filter 16 rows",
                   [f](const vesk_mc_functions_t &mc) {
                       auto filter = mc.halfpel_filter;
                       return std::function<int(int)>([f, filter](int i) {
                           const int bands = f->height / 16;
                           const intptr_t at = (16 * (i % bands) - 8) * f->stride - 8;
                           filter(f->planes[1] + at, f->planes[2] + at, f->planes[3] + at, f->planes[0] + at, f->stride,
                                  f->width + 16, 16, aligned64(f->scratch));
                           return (int)f->planes[1][at];
                       });
                   },
                   [](const vesk_mc_functions_t &mc) { return (const void *)mc.halfpel_filter; }});
    return out;
}

void bench_mc_kernels(const clip_t &clip, int rounds)
{
    static mc_frame_t frame;
    make_mc_frame(clip, &frame);
    // The processor's own word first, then those whose tuning flags choose other forms.
    const std::vector<level_t> words = {{"detected", vesk_cpu_detect()},
                                        {"MMX2", MMX2},
                                        {"SSE2", SSE2},
                                        {"SSE2Fast", SSE2 | VESK_CPU_SSE2_FAST},
                                        {"misalign", SSE2 | VESK_CPU_SSE2_FAST | VESK_CPU_SSE_MISALIGN},
                                        {"SSSE3", SSSE3 | VESK_CPU_SSE2_FAST},
                                        {"SSSE3+C64", SSSE3 | VESK_CPU_SSE2_FAST | VESK_CPU_CACHE64}};
    printf("\n%-24s %-10s %12s %12s %7s\n", "mc kernel", "word", "portable ns", "kernel ns", "ratio");
    bench_slots(vesk_mc_init, mc_slots(&frame), words, rounds);
}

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
    bench_mc_kernels(clip, rounds);
    if (encode)
        bench_encode(clip, preset, runs);
    return 0;
}
