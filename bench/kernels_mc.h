// The block-level kernels of the motion-compensation table against their portable routines, for
// bench/kernels.cpp (included there after its helpers: level_t, blocks_t, table_slot_t, bench_table):
// luma prediction and fetch at quarter-sample positions, chroma, bi-prediction, weighting, copies and
// one 16-row band of the half-sample filter, on a reference frame built from the clip, at the
// capability words that choose among their forms and the detected one.
#ifndef VESK_BENCH_KERNELS_MC_H
#define VESK_BENCH_KERNELS_MC_H

#include <memory>

#include "common/mc.h"

namespace {

// A reference frame as the encoder keeps one: the full-sample plane and the portable filter's three
// half-sample planes, one allocation a multiple of 64 bytes apart, padded by 32 on every side; the
// interleaved chroma plane; 64 blocks at random positions with random vectors (fractions never 0).
struct mc_frame_t
{
    static constexpr int PAD = 32;
    int width = 0, height = 0;
    // Both are counted in samples. The four luma planes share one stride, so a single offset finds
    // the same place in each of them.
    intptr_t stride = 0, plane = 0;
    std::vector<uint8_t> memory, chroma_memory;
    // These point at sample (0, 0) inside the padding, so negative rows and columns down to -32
    // are valid. They refer to this object's own vectors; a copy of the struct would still point
    // into the original's memory.
    pixel *planes[4] = {}, *uv = nullptr;
    struct block_t
    {
        intptr_t luma, chroma;  // offsets of the block in its planes
        int mvx, mvy;
    } blocks[blocks_t::COUNT];
    std::vector<int16_t> scratch;
    alignas(16) pixel dst[2][64 * 32];
};

// Rounds the start of the data up to a multiple of 64, skipping at most 63 bytes, so the vector
// must hold 64 bytes more than are used. An address of 16 gives (16 + 63) & ~63 = 64, and 64
// itself stays 64.
template <class T>
T *aligned64(std::vector<T> &v)
{
    return (T *)(((uintptr_t)v.data() + 63) & ~(uintptr_t)63);
}

// The order matters: the full-sample plane with its border comes first, since the half-sample
// filter reads it. The clip must be more than 40 samples wide and high, as the block positions are
// drawn modulo the size less 40.
void make_mc_frame(const clip_t &clip, mc_frame_t *f)
{
    f->width = clip.width;
    f->height = clip.height;
    // Rounds the padded width up to a multiple of 64: 352 gives 352 + 64 + 63 = 479, divided by 64
    // is 7, so 448. Each row then starts with the same alignment as the first.
    f->stride = (clip.width + 2 * mc_frame_t::PAD + 63) / 64 * 64;
    const int rows = clip.height + 2 * mc_frame_t::PAD;
    f->plane = f->stride * rows;
    f->memory.assign((size_t)(4 * f->plane + 64), 0);
    f->chroma_memory.assign((size_t)(f->stride * (clip.height / 2 + mc_frame_t::PAD) + 64), 128);
    for (int i = 0; i < 4; i++)
        f->planes[i] = aligned64(f->memory) + i * f->plane + mc_frame_t::PAD * f->stride + mc_frame_t::PAD;
    // Chroma has half the rows, so its border is 16 rows, but 32 bytes on the left because a
    // position holds two bytes. The border keeps the value 128 from the assign above; only the
    // picture area is written below.
    f->uv = aligned64(f->chroma_memory) + mc_frame_t::PAD / 2 * f->stride + mc_frame_t::PAD;
    const uint8_t *y = clip.frames[0].data(), *u = y + clip.width * clip.height, *v = u + clip.width * clip.height / 4;
    // Clamping repeats the nearest edge sample in the border: row -5, column -5 takes the value at
    // row 0, column 0.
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
    // The filter's scratch as the encoder sizes it, for the macroblock-aligned width it filters,
    // and the 64 bytes that aligned64 may skip.
    f->scratch.assign(((size_t)vesk_halfpel_scratch_bytes((clip.width + 15) & ~15) + 64) / 2, 0);
    // The filter starts 8 samples outside the picture and covers 8 more on each side, hence the
    // added 16. Its taps reach further out, into the border filled above. Beyond this span the
    // three half-sample planes remain zero.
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
        // Together with the vectors this keeps predictions inside the picture. The whole-sample
        // part of a vector lies between -8 and 8, so x runs from 8 - 8 = 0 to width - 33 + 8 =
        // width - 25, which leaves room for the widest block of 20.
        const int x = 8 + next(clip.width - 40), yy = 8 + next(clip.height - 40);
        b.luma = yy * f->stride + x;
        // Halving and doubling x makes the offset even, so the block starts on a u byte: x = 13
        // gives 12.
        b.chroma = yy / 2 * f->stride + x / 2 * 2;
        b.mvx = 4 * (next(17) - 8) + 1 + next(3);
        b.mvy = 4 * (next(17) - 8) + 1 + next(3);
    }
}

typedef table_slot_t<vesk_mc_functions_t> mc_slot_t;

// Each maker copies the routine pointers it needs out of the table, while f is kept as a pointer
// and must outlive the slots. The capability words are left unset here; bench_mc_kernels adds
// them.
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
                           // Scale 32 with denominator 5 is a factor of one. The weighted kind
                           // uses 41/32 and -3: a sample of 100 gives (4100 + 16) >> 5 = 128, then
                           // 125. For the other kinds the table is cleared, so no weighting
                           // routine can be reached through the record.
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
                               // Clearing the two low bits drops the quarter-sample fraction and
                               // rounds down for negative vectors too: -7 becomes -8.
                               const int mvx = k.fullpel ? b.mvx & ~3 : b.mvx, mvy = k.fullpel ? b.mvy & ~3 : b.mvy;
                               if (k.reference)
                               {
                                   // The stride goes in by address, so it is set again for each
                                   // call. The sample is read through the returned pointer, since
                                   // the routine says there where its block is.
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
                               // The second source is the next block, with the last one paired
                               // with block 0, and it comes from another half-sample plane.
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
                           // For the offset slots the scale is 64/64, leaving only the added 9:
                           // 100 becomes 109. For the weight slots 70/64 applies first: (7000 +
                           // 32) >> 6 = 109, then 118.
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
                               // Rounding the offset down to a multiple of 16 is enough for
                               // alignment: the plane's origin lies 32 bytes past a multiple of
                               // 64, and the stride is a multiple of 64.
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
                           // With 288 rows there are 18 bands: band 0 starts at row -8 and band 17
                           // at row 264. The output goes back into the planes that the luma and
                           // bi-prediction slots read.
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
    std::vector<mc_slot_t> slots = mc_slots(&frame);
    // Must happen before bench_table, as the slots come from mc_slots without words.
    for (mc_slot_t &s : slots)
        s.words = words;
    printf("\n%-26s %-16s %12s %12s %7s\n", "mc kernel", "word", "portable ns", "kernel ns", "ratio");
    bench_table(vesk_mc_init, slots, rounds);
}

} // namespace

#endif
