// The picture-level kernels of the motion-compensation table against their portable routines,
// for bench/kernels.cpp (included there after its helpers: level_t, clip_t, table_slot_t,
// bench_table). Each slot at every capability word that puts a kernel of its own there, on the
// sizes of the clip (foreman CIF by default): whole planes for the plane transfers and the
// half-resolution planes, a frame row for the integral images and the macroblock-tree
// propagation, macroblocks for the chroma blocks, the encoder's records for the aligned copy and
// clear (its sizes). Rounds alternate the portable routine and the kernel; medians in nanoseconds
// a call and their ratio.
#ifndef VESK_BENCH_KERNELS_PLANE_H
#define VESK_BENCH_KERNELS_PLANE_H

#include "common/mc.h"

namespace plane_bench {

constexpr uint32_t MMX = VESK_CPU_MMX, MMX2 = MMX | VESK_CPU_MMX2 | VESK_CPU_SSE, SSE2 = MMX2 | VESK_CPU_SSE2;
constexpr uint32_t FAST = VESK_CPU_SSE2_FAST | VESK_CPU_FAST_SHUFFLE;
constexpr uint32_t SSSE3 = SSE2 | VESK_CPU_SSE3 | VESK_CPU_SSSE3, SSE4 = SSSE3 | VESK_CPU_SSE4;
const level_t words[] = {{"MMX", MMX},           {"MMX2", MMX2},         {"MMX2+c64", MMX2 | VESK_CPU_CACHE64},
                        {"SSE2", SSE2},         {"SSE2fast", SSE2 | FAST}, {"SSSE3", SSSE3 | FAST},
                        {"SSE4.1", SSE4 | FAST}};

// The buffers of one frame of the clip, laid out as the encoder's.
struct frame_t
{
    int width, height, stride, cstride;  // luma size; frame strides with the padding
    std::vector<uint8_t> y, u, v;          // the clip's planes
    alignas(16) uint8_t fdec[32 * 16];
    alignas(16) uint8_t fenc[16 * 16];
    alignas(16) uint8_t record[512];
    alignas(16) uint8_t record2[512];
    uint8_t *luma, *chroma, *lowres[4];  // frame planes, 16-byte aligned rows
    uint16_t *sums;                      // 9 rows of 8x8 running sums, then 9 of 4x4
    uint16_t costs[4][VESK_MBTREE_LEN_SLACK + 128];
    alignas(16) int amounts[VESK_MBTREE_LEN_SLACK + 128];
    std::vector<uint8_t> memory;

    explicit frame_t(const clip_t &clip)
        : width(clip.width), height(clip.height), stride((clip.width + 64 + 15) & ~15), cstride(stride)
    {
        const uint8_t *f = clip.frames[0].data();
        const size_t luma_bytes = (size_t)width * height;
        y.assign(f, f + luma_bytes);
        u.assign(f + luma_bytes, f + luma_bytes * 5 / 4);
        v.assign(f + luma_bytes * 5 / 4, f + luma_bytes * 3 / 2);
        const size_t plane = (size_t)stride * (height + 2), half = (size_t)stride * (height / 2 + 2);
        memory.assign(16 + plane + half + 4 * half + 2 * 18 * (size_t)stride * 2, 0);
        uint8_t *p = (uint8_t *)(((uintptr_t)memory.data() + 15) & ~(uintptr_t)15);
        luma = p;
        chroma = luma + plane;
        for (int i = 0; i < 4; i++)
            lowres[i] = chroma + half + i * half;
        sums = (uint16_t *)(lowres[3] + half);
        for (int r = 0; r < height; r++)
            memcpy(luma + (size_t)r * stride, y.data() + (size_t)r * width, width);
        for (int r = height; r < height + 2; r++)
            memcpy(luma + (size_t)r * stride, luma + (size_t)(height - 1) * stride, width + 16);
        for (int r = 0; r < height / 2; r++)
            for (int x = 0; x < width / 2; x++)
            {
                chroma[(size_t)r * cstride + 2 * x] = u[(size_t)r * width / 2 + x];
                chroma[(size_t)r * cstride + 2 * x + 1] = v[(size_t)r * width / 2 + x];
            }
        for (int i = 0; i < 18 * stride; i++)
            sums[i] = (uint16_t)(i * 2654435761u >> 16);
        for (int i = 0; i < VESK_MBTREE_LEN_SLACK + 128; i++)
        {
            costs[0][i] = (uint16_t)(y[i * 7] * 13);              // propagated in
            costs[1][i] = (uint16_t)(300 + y[i * 11] * 20);       // intra
            costs[2][i] = (uint16_t)(costs[1][i] * y[i * 5] / 300 | (i & 3) << 14);  // inter, lists
            costs[3][i] = (uint16_t)(200 + y[i * 3] / 2);         // inverse scale
        }
        memset(fdec, 0x40, sizeof(fdec));
        memset(record, 0x11, sizeof(record));
    }
};

using slot_t = table_slot_t<vesk_mc_functions_t>;

// One call of the routine the table holds (the same whole call for every block index).
#define PLANE_SLOT(label, member, ...)                                                                   \
    slot_t                                                                                               \
    {                                                                                                    \
        label,                                                                                           \
            [=](const vesk_mc_functions_t &mc) {                                                         \
                auto fn = mc.member;                                                                     \
                return std::function<int(int)>([=](int) {                                                \
                    __VA_ARGS__;                                                                         \
                    return 0;                                                                            \
                });                                                                                      \
            },                                                                                           \
            [](const vesk_mc_functions_t &mc) { return (const void *)mc.member; },                       \
            std::vector<level_t>(std::begin(words), std::end(words))                                     \
    }

std::vector<slot_t> slots(frame_t *f)
{
    const int w = f->width, h = f->height;
    const int mbw = w / 16;
    return {
        PLANE_SLOT("plane_copy", plane_copy, fn(f->luma, f->stride, f->y.data(), w, w, h)),
        PLANE_SLOT("plane_interleave", plane_interleave,
                   fn(f->chroma, f->cstride, f->u.data(), w / 2, f->v.data(), w / 2, w / 2, h / 2)),
        PLANE_SLOT("plane_deinterleave", plane_deinterleave,
                   fn(f->lowres[0], f->stride, f->lowres[1], f->stride, f->chroma, f->cstride, 8 * mbw, h / 2)),
        PLANE_SLOT("uv_store_8x8x2", uv_store_8x8x2,
                   for (int x = 0; x < mbw; x++) fn(f->chroma + 16 * x, f->cstride, f->fdec, f->fdec + 16)),
        PLANE_SLOT("uv_load_fenc_8x8x2", uv_load_fenc_8x8x2,
                   for (int x = 0; x < mbw; x++) fn(f->fenc, f->chroma + 16 * x, f->cstride)),
        PLANE_SLOT("uv_load_fdec_8x8x2", uv_load_fdec_8x8x2,
                   for (int x = 0; x < mbw; x++) fn(f->fdec, f->chroma + 16 * x, f->cstride)),
        PLANE_SLOT("copy_aligned 384", copy_aligned, fn(f->record2, f->record, 384)),
        PLANE_SLOT("copy_aligned 480", copy_aligned, fn(f->record2, f->record, 480)),
        PLANE_SLOT("zero_aligned 72", zero_aligned, fn(f->record2, 72)),
        PLANE_SLOT("zero_aligned 128", zero_aligned, fn(f->record2, 128)),
        PLANE_SLOT("integral_h4", integral_h4, fn(f->sums + f->stride, f->luma, f->stride)),
        PLANE_SLOT("integral_h8", integral_h8, fn(f->sums + f->stride, f->luma, f->stride)),
        PLANE_SLOT("integral_v4", integral_v4, fn(f->sums, f->sums + 9 * f->stride, f->stride)),
        PLANE_SLOT("integral_v8", integral_v8, fn(f->sums, f->stride)),
        PLANE_SLOT("lowres_build", lowres_build,
                   fn(f->luma, f->lowres[0], f->lowres[1], f->lowres[2], f->lowres[3], f->stride, f->stride, w / 2,
                      h / 2)),
        PLANE_SLOT("mbtree_propagate", mbtree_propagate,
                   fn(f->amounts, f->costs[0], f->costs[1], f->costs[2], f->costs[3], mbw)),
    };
}

#undef PLANE_SLOT

void bench(const clip_t &clip, int rounds)
{
    static frame_t *frame = new frame_t(clip);
    printf("\n%-26s %-16s %12s %12s %7s   (%dx%d)\n", "plane kernel", "level", "portable ns", "kernel ns", "ratio",
           clip.width, clip.height);
    bench_table(vesk_mc_init, slots(frame), rounds);
}

} // namespace plane_bench

#endif
