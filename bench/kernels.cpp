// Kernels against their portable routines, and a whole encode without kernels against one with them.
//   bench_kernels [--rounds N] [--encode-runs N] [--preset P] [--frames N] [--no-encode] [CLIP.y4m]
// Kernels: each slot of the transform-based comparisons, at every level this processor has that
// puts its own kernel there, timed in rounds that alternate the portable routine and the kernel on
// the same blocks of a real frame; the figures are the medians over the rounds, in nanoseconds a
// call, and their ratio. Encode: the clip (default the shared foreman CIF) at the preset (default
// medium), one thread, without macroblock-tree, runs alternating --asm 0 and the detected
// capabilities in this process; the medians of the frame rates and their ratio.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/bitstream.h"
#include "common/common.h"
#include "common/cpu.h"
#include "common/dct.h"
#include "common/pixel.h"
#include "common/quant.h"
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

// The portable routine and the kernel in alternating rounds of batches of about a millisecond
// of the portable routine; prints the medians a call and their ratio.
void time_pair(const std::string &name, const char *level, const std::function<int(int)> &ref,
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
    printf("%-24s %-7s %12.1f %12.1f %7.2f\n", name.c_str(), level, median(a), median(b), median(a) / median(b));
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
    printf("%-24s %-7s %12s %12s %7s\n", "kernel", "level", "portable ns", "kernel ns", "ratio");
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
            time_pair(s.name, l.name, s.bind(portable), s.bind(table), rounds);
        }
    }
}

// ---- coefficient kernels ----

// The transforms, scans, quantisation and NAL escaping on blocks of the frame: the coefficients of
// their residuals against the neighbouring frame, quantised at QP 26 with flat matrices (the
// tables of an opened encoder). In-place routines work on a copy made in each call, for both.
struct coef_data_t
{
    alignas(16) int16_t dct4[blocks_t::COUNT][16][16], dct8[blocks_t::COUNT][4][64];
    alignas(16) int16_t level4[blocks_t::COUNT][16], level8[blocks_t::COUNT][64], dc[blocks_t::COUNT][16];
    alignas(16) int16_t quant4[blocks_t::COUNT][16], quant8[blocks_t::COUNT][64];
    alignas(16) uint8_t payload[blocks_t::COUNT][2048];
    alignas(16) uint8_t escaped[4096];
    alignas(16) uint8_t dst[32 * 16];  // reconstruction the inverses and the difference scans write
    alignas(16) uint16_t nr_offset[64];
    alignas(16) uint32_t nr_sum[64];
    int payload_size[blocks_t::COUNT];
    // The levels of every 4x4 and 8x8 block of the frame that has one (against the next frame at
    // the same place), in scan order: the analysis kernels walk through them, as unpredictable
    // as in an encode.
    std::vector<std::array<int16_t, 16>> pool4;
    std::vector<std::array<int16_t, 64>> pool8;
    vesk_encoder_t *h = nullptr;  // for its quantisation tables
    int qp = 26;
    const uint8_t *pred(const blocks_t *b, int i) const { return b->fdec[i] + 32 + 8; }
};

bool make_coef_data(const clip_t &clip, const blocks_t *b, coef_data_t *d)
{
    vesk_param_t param;
    vesk_param_default(&param);
    param.width = clip.width;
    param.height = clip.height;
    param.log = VESK_LOG_ERROR;
    param.transform_8x8 = 1;
    if (!(d->h = vesk_encoder_open(&param)))
        return false;
    vesk_encoder_t *h = d->h;
    for (int i = 0; i < blocks_t::COUNT; i++)
    {
        vesk_dct_forward_16x16(d->dct4[i], b->fenc[i], d->pred(b, i));
        vesk_dct_forward8_16x16(d->dct8[i], b->fenc[i], d->pred(b, i));
        memcpy(d->quant4[i], d->dct4[i][0], sizeof(d->quant4[i]));
        vesk_quant_4x4(d->quant4[i], h->quant4_mult[1][d->qp], h->quant4_offset[1][d->qp]);
        memcpy(d->quant8[i], d->dct8[i][0], sizeof(d->quant8[i]));
        vesk_quant_8x8(d->quant8[i], h->quant8_mult[1][d->qp], h->quant8_offset[1][d->qp]);
        vesk_scan_frame_4x4(d->level4[i], d->quant4[i]);
        vesk_scan_frame_8x8(d->level8[i], d->quant8[i]);
        for (int k = 0; k < 16; k++)
            d->dc[i][k] = d->dct4[i][k][0];
        // Entropy-coded bytes: uniform, so a zero pair is rare.
        uint32_t seed = 7u + (uint32_t)i;
        d->payload_size[i] = 200 + (int)(i * 29 % 1800);
        for (int k = 0; k < 2048; k++)
        {
            seed = seed * 1664525u + 1013904223u;
            d->payload[i][k] = (uint8_t)(seed >> 24);
        }
    }
    for (int k = 0; k < 64; k++)
        d->nr_offset[k] = (uint16_t)(k * 3 % 40);
    const uint8_t *cur = clip.frames[0].data(), *next = clip.frames[clip.frames.size() > 1].data();
    for (int y = 0; y + 8 <= clip.height; y += 8)
        for (int x = 0; x + 8 <= clip.width; x += 8)
        {
            alignas(16) uint8_t src[16 * 8], pred[32 * 8];
            for (int r = 0; r < 8; r++)
            {
                memcpy(src + 16 * r, cur + (size_t)(y + r) * clip.width + x, 8);
                memcpy(pred + 32 * r, next + (size_t)(y + r) * clip.width + x, 8);
            }
            alignas(16) int16_t c4[4][16], c8[64];
            std::array<int16_t, 64> l8;
            vesk_dct_forward_8x8(c4, src, pred);
            vesk_dct_forward8_8x8(c8, src, pred);
            for (int k = 0; k < 4; k++)
                if (vesk_quant_4x4(c4[k], h->quant4_mult[1][d->qp], h->quant4_offset[1][d->qp]))
                {
                    std::array<int16_t, 16> l4;
                    vesk_scan_frame_4x4(l4.data(), c4[k]);
                    d->pool4.push_back(l4);
                }
            if (vesk_quant_8x8(c8, h->quant8_mult[1][d->qp], h->quant8_offset[1][d->qp]))
            {
                vesk_scan_frame_8x8(l8.data(), c8);
                d->pool8.push_back(l8);
            }
        }
    return !d->pool4.empty() && !d->pool8.empty();
}

template <class Table>
struct table_slot_t
{
    std::string name;
    std::function<std::function<int(int)>(const Table &)> bind;
    std::function<const void *(const Table &)> address;
};

// A slot given by member, with the call of its routine on block i.
template <class Table, class M, class Call>
table_slot_t<Table> table_slot(const std::string &name, M member, Call call)
{
    return {name,
            [member, call](const Table &t) {
                auto f = t.*member;
                return std::function<int(int)>([f, call](int i) { return call(f, i); });
            },
            [member](const Table &t) { return (const void *)(t.*member); }};
}

// Every slot at every level that puts a kernel of its own there, and at the detected capabilities.
template <class Table, class Init>
void bench_table(const char *family, Init init, const std::vector<table_slot_t<Table>> &slots, int rounds)
{
    Table portable;
    init(0, &portable);
    const uint32_t have = vesk_cpu_instruction_sets();
    const uint32_t detected = vesk_cpu_detect();
    std::vector<level_t> words(std::begin(levels), std::end(levels));
    words.push_back({"auto", detected});
    for (const table_slot_t<Table> &s : slots)
    {
        const void *seen = s.address(portable);
        for (const level_t &l : words)
        {
            if (l.cpu != detected && (l.cpu & ~have))
                continue;
            Table table;
            init(l.cpu, &table);
            const void *kernel = s.address(table);
            if (kernel == s.address(portable) || kernel == seen)
                continue;
            seen = kernel;
            time_pair(std::string(family) + s.name, l.name, s.bind(portable), s.bind(table), rounds);
        }
    }
}

void bench_coefficient_kernels(const clip_t &clip, int rounds)
{
    static blocks_t blocks;
    static coef_data_t data;
    make_blocks(clip, &blocks);
    if (!make_coef_data(clip, &blocks, &data))
    {
        fprintf(stderr, "bench_kernels: no encoder for the coefficient kernels\n");
        return;
    }
    blocks_t *b = &blocks;
    coef_data_t *d = &data;
    vesk_encoder_t *h = d->h;
    const int qp = d->qp;

    using D = vesk_dct_functions_t;
    auto fdec = [b](int i) { return b->fdec[i] + 32 + 8; };
    bench_table<D>("", vesk_dct_init,
                   {table_slot<D>("forward_4x4", &D::forward_4x4,
                                  [b, fdec](auto f, int i) {
                                      alignas(16) int16_t c[16];
                                      f(c, b->fenc[i], fdec(i));
                                      return (int)c[1];
                                  }),
                    table_slot<D>("forward_8x8", &D::forward_8x8,
                                  [b, fdec](auto f, int i) {
                                      alignas(16) int16_t c[4][16];
                                      f(c, b->fenc[i], fdec(i));
                                      return (int)c[1][1];
                                  }),
                    table_slot<D>("forward_16x16", &D::forward_16x16,
                                  [b, fdec](auto f, int i) {
                                      alignas(16) int16_t c[16][16];
                                      f(c, b->fenc[i], fdec(i));
                                      return (int)c[1][1];
                                  }),
                    table_slot<D>("forward_dc_8x8", &D::forward_dc_8x8,
                                  [b, fdec](auto f, int i) {
                                      alignas(16) int16_t c[4];
                                      f(c, b->fenc[i], fdec(i));
                                      return (int)c[1];
                                  }),
                    table_slot<D>("forward8_8x8", &D::forward8_8x8,
                                  [b, fdec](auto f, int i) {
                                      alignas(16) int16_t c[64];
                                      f(c, b->fenc[i], fdec(i));
                                      return (int)c[1];
                                  }),
                    table_slot<D>("forward8_16x16", &D::forward8_16x16,
                                  [b, fdec](auto f, int i) {
                                      alignas(16) int16_t c[4][64];
                                      f(c, b->fenc[i], fdec(i));
                                      return (int)c[1][1];
                                  }),
                    table_slot<D>("inverse_4x4", &D::inverse_4x4,
                                  [d](auto f, int i) { return f(d->dst, d->dct4[i][1]), (int)d->dst[1]; }),
                    table_slot<D>("inverse_8x8", &D::inverse_8x8,
                                  [d](auto f, int i) { return f(d->dst, d->dct4[i]), (int)d->dst[1]; }),
                    table_slot<D>("inverse_16x16", &D::inverse_16x16,
                                  [d](auto f, int i) { return f(d->dst, d->dct4[i]), (int)d->dst[1]; }),
                    table_slot<D>("inverse_dc_8x8", &D::inverse_dc_8x8,
                                  [d](auto f, int i) { return f(d->dst, d->dc[i]), (int)d->dst[1]; }),
                    table_slot<D>("inverse_dc_16x16", &D::inverse_dc_16x16,
                                  [d](auto f, int i) { return f(d->dst, d->dc[i]), (int)d->dst[1]; }),
                    table_slot<D>("inverse8_8x8", &D::inverse8_8x8,
                                  [d](auto f, int i) {
                                      alignas(16) int16_t c[64];
                                      memcpy(c, d->dct8[i][0], sizeof(c));
                                      return f(d->dst, c), (int)d->dst[1];
                                  }),
                    table_slot<D>("dc_hadamard_4x4", &D::dc_hadamard_4x4,
                                  [d](auto f, int i) {
                                      alignas(16) int16_t c[16];
                                      memcpy(c, d->dc[i], sizeof(c));
                                      return f(c), (int)c[1];
                                  })},
                   rounds);

    using S = vesk_scan_functions_t;
    for (int field : {0, 1})
    {
        auto init = [field](uint32_t cpu, S *sf) { vesk_scan_init(cpu, sf, field); };
        bench_table<S>(field ? "field " : "", init,
                       {table_slot<S>("scan_4x4", &S::scan_4x4,
                                      [d](auto f, int i) {
                                          alignas(16) int16_t l[16];
                                          return f(l, d->quant4[i]), (int)l[1];
                                      }),
                        table_slot<S>("scan_8x8", &S::scan_8x8,
                                      [d](auto f, int i) {
                                          alignas(16) int16_t l[64];
                                          return f(l, d->quant8[i]), (int)l[1];
                                      }),
                        table_slot<S>("diff_scan_4x4", &S::diff_scan_4x4,
                                      [b, d](auto f, int i) {
                                          alignas(16) int16_t l[16];
                                          return f(l, b->fenc[i], d->dst);
                                      }),
                        table_slot<S>("diff_scan_ac_4x4", &S::diff_scan_ac_4x4,
                                      [b, d](auto f, int i) {
                                          alignas(16) int16_t l[16], dc;
                                          return f(l, b->fenc[i], d->dst, &dc);
                                      }),
                        table_slot<S>("interleave_8x8_cavlc", &S::interleave_8x8_cavlc,
                                      [d](auto f, int i) {
                                          alignas(16) int16_t l[64];
                                          uint8_t nnz[16];
                                          return f(l, d->level8[i], nnz), (int)nnz[1];
                                      })},
                       rounds);
    }

    using Q = vesk_quant_functions_t;
    auto quant_init = [h](uint32_t cpu, Q *qf) { vesk_quant_init(h, cpu, qf); };
    bench_table<Q>(
        "", quant_init,
        {table_slot<Q>("quant_4x4", &Q::quant_4x4,
                       [d, h, qp](auto f, int i) {
                           alignas(16) int16_t c[16];
                           memcpy(c, d->dct4[i][1], sizeof(c));
                           return f(c, h->quant4_mult[1][qp], h->quant4_offset[1][qp]);
                       }),
         table_slot<Q>("quant_8x8", &Q::quant_8x8,
                       [d, h, qp](auto f, int i) {
                           alignas(16) int16_t c[64];
                           memcpy(c, d->dct8[i][1], sizeof(c));
                           return f(c, h->quant8_mult[1][qp], h->quant8_offset[1][qp]);
                       }),
         table_slot<Q>("quant_dc_4x4", &Q::quant_dc_4x4,
                       [d, h, qp](auto f, int i) {
                           alignas(16) int16_t c[16];
                           memcpy(c, d->dc[i], sizeof(c));
                           return f(c, h->quant4_mult[0][qp][0] >> 1, h->quant4_offset[0][qp][0] << 1);
                       }),
         table_slot<Q>("quant_dc_2x2", &Q::quant_dc_2x2,
                       [d, h, qp](auto f, int i) {
                           alignas(16) int16_t c[4];
                           memcpy(c, d->dc[i], sizeof(c));
                           return f(c, h->quant4_mult[2][qp][0] >> 1, h->quant4_offset[2][qp][0] << 1);
                       }),
         table_slot<Q>("dequant_4x4", &Q::dequant_4x4,
                       [d, h, qp](auto f, int i) {
                           alignas(16) int16_t c[16];
                           memcpy(c, d->quant4[i], sizeof(c));
                           return f(c, h->dequant4_scale[1], qp), (int)c[1];
                       }),
         table_slot<Q>("dequant_8x8", &Q::dequant_8x8,
                       [d, h, qp](auto f, int i) {
                           alignas(16) int16_t c[64];
                           memcpy(c, d->quant8[i], sizeof(c));
                           return f(c, h->dequant8_scale[1], qp), (int)c[1];
                       }),
         table_slot<Q>("dequant_dc_4x4", &Q::dequant_dc_4x4,
                       [d, h, qp](auto f, int i) {
                           alignas(16) int16_t c[16];
                           memcpy(c, d->quant4[i], sizeof(c));
                           return f(c, h->dequant4_scale[0], qp), (int)c[1];
                       }),
         table_slot<Q>("denoise", &Q::denoise,
                       [d](auto f, int i) {
                           alignas(16) int16_t c[64];
                           memcpy(c, d->dct8[i][0], sizeof(c));
                           return f(c, d->nr_sum, d->nr_offset, 64), (int)c[1];
                       }),
         },
        rounds);
    // The analysis slots on the pools; the 15-level forms of last non-zero and level/run are
    // given level 1, and their blocks have a non-zero level there.
    std::vector<std::array<int16_t, 16>> ac, dc;
    for (const std::array<int16_t, 16> &l : d->pool4)
    {
        if (l[1] | l[2] | l[3] | l[4] | l[5] | l[6] | l[7] | l[8] | l[9] | l[10] | l[11] | l[12] | l[13] | l[14] | l[15])
            ac.push_back(l);
        if (l[0] | l[1] | l[2] | l[3])
            dc.push_back(l);
    }
    auto from = [](const auto &pool, int offset) {
        auto next = std::make_shared<size_t>(0);
        return [&pool, offset, next](int) { return pool[(*next)++ % pool.size()].data() + offset; };
    };
    auto on_levels = [](const std::string &name, auto slot, auto data) {
        return table_slot_t<Q>{name,
                               [slot, data](const Q &t) {
                                   auto f = slot(t);
                                   return std::function<int(int)>([f, data](int i) { return f(data(i)); });
                               },
                               [slot](const Q &t) { return (const void *)slot(t); }};
    };
    auto on_runs = [](const std::string &name, auto slot, auto data) {
        return table_slot_t<Q>{name,
                               [slot, data](const Q &t) {
                                   auto f = slot(t);
                                   return std::function<int(int)>([f, data](int i) {
                                       vesk_level_run_t r;
                                       return f(data(i), &r);
                                   });
                               },
                               [slot](const Q &t) { return (const void *)slot(t); }};
    };
    auto cat = [](auto member, int c) { return [member, c](const Q &t) { return (t.*member)[c]; }; };
    auto plain = [](auto member) { return [member](const Q &t) { return t.*member; }; };
    bench_table<Q>("", quant_init,
                   {on_levels("decimate_score15", plain(&Q::decimate_score15), from(d->pool4, 0)),
                    on_levels("decimate_score16", plain(&Q::decimate_score16), from(d->pool4, 0)),
                    on_levels("decimate_score64", plain(&Q::decimate_score64), from(d->pool8, 0)),
                    on_levels("last_nonzero[1]", cat(&Q::last_nonzero, 1), from(ac, 1)),
                    on_levels("last_nonzero[2]", cat(&Q::last_nonzero, 2), from(d->pool4, 0)),
                    on_levels("last_nonzero[3]", cat(&Q::last_nonzero, 3), from(dc, 0)),
                    on_levels("last_nonzero[5]", cat(&Q::last_nonzero, 5), from(d->pool8, 0)),
                    on_runs("level_run[1]", cat(&Q::level_run, 1), from(ac, 1)),
                    on_runs("level_run[2]", cat(&Q::level_run, 2), from(d->pool4, 0)),
                    on_runs("level_run[3]", cat(&Q::level_run, 3), from(dc, 0))},
                   rounds);

    using N = vesk_bitstream_functions_t;
    bench_table<N>("", vesk_nal_escape_init,
                   {table_slot<N>("nal_escape (200-2000 B)", &N::nal_escape,
                                  [d](auto f, int i) {
                                      return (int)(f(d->escaped, d->payload[i], d->payload[i] + d->payload_size[i]) -
                                                   d->escaped);
                                  })},
                   rounds);
    vesk_encoder_close(h);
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
    bench_coefficient_kernels(clip, rounds);
    if (encode)
        bench_encode(clip, preset, runs);
    return 0;
}
