// Portable motion compensation, weighting and plane-building routines and the table set-up.
#include "common/mc.h"


#include <cstdlib>
#include <cstring>

namespace {

// Both sources share one stride because the callers pass two planes of one reference. The + 1
// rounds halves up, so 10 and 13 give 12.
void avg2(pixel *dst, intptr_t dst_stride, const pixel *src1, const pixel *src2, intptr_t src_stride, int width,
          int height)
{
    for (int y = 0; y < height; y++, dst += dst_stride, src1 += src_stride, src2 += src_stride)
        for (int x = 0; x < width; x++)
            dst[x] = (pixel)((src1[x] + src2[x] + 1) >> 1);
}

void copy_rows(pixel *dst, intptr_t dst_stride, const pixel *src, intptr_t src_stride, int width, int height)
{
    for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride)
        memcpy(dst, src, width);
}

// The table pointer doubles as the "is weighted" flag, so the scale and offset of a record count
// for nothing until a set-up routine has stored a table.
bool weighted(const vesk_weight_t *weight) { return weight->weight_table != nullptr; }

void luma(pixel *dst, intptr_t dst_stride, pixel *const planes[4], intptr_t src_stride, int mvx, int mvy, int width,
          int height, const vesk_weight_t *weight)
{
    // q packs the quarter-sample fractions. For mvx = 5, mvy = 3 it is (3 << 2) | 1 = 13, which
    // picks planes 1 and 2. The masks and arithmetic shifts also suit negative vectors: -1 splits
    // into whole sample -1 and fraction 3.
    int q = ((mvy & 3) << 2) | (mvx & 3);
    intptr_t offset = (mvy >> 2) * src_stride + (mvx >> 2);
    // At vertical fraction 3 the nearer sample of the first plane lies one row down, hence the
    // extra stride.
    const pixel *src1 = planes[vesk_hpel_ref0[q]] + offset + ((mvy & 3) == 3) * src_stride;
    // Bits 0 and 2 of q are the low bits of mvx and mvy. If either is set, the position is a true
    // quarter sample and needs the average of two planes; otherwise q is 0, 2, 8 or 10 and one
    // plane already holds the result.
    if (q & 5)
    {
        // At horizontal fraction 3 the second plane's nearer sample is one column to the right.
        const pixel *src2 = planes[vesk_hpel_ref1[q]] + offset + ((mvx & 3) == 3);
        avg2(dst, dst_stride, src1, src2, src_stride, width, height);
        if (weighted(weight))
            vesk_mc_weight_block(dst, dst_stride, dst, dst_stride, weight, width, height);
    }
    else if (weighted(weight))
        vesk_mc_weight_block(dst, dst_stride, src1, src_stride, weight, width, height);
    else
        copy_rows(dst, dst_stride, src1, src_stride, width, height);
}

// Works like luma but avoids the copy when one unweighted plane suffices. Callers must go on with
// the returned pointer and the updated *dst_stride, since dst may be left unwritten.
pixel *luma_reference(pixel *dst, intptr_t *dst_stride, pixel *const planes[4], intptr_t src_stride, int mvx,
                      int mvy, int width, int height, const vesk_weight_t *weight)
{
    int q = ((mvy & 3) << 2) | (mvx & 3);
    intptr_t offset = (mvy >> 2) * src_stride + (mvx >> 2);
    pixel *src1 = planes[vesk_hpel_ref0[q]] + offset + ((mvy & 3) == 3) * src_stride;
    if (q & 5)
    {
        const pixel *src2 = planes[vesk_hpel_ref1[q]] + offset + ((mvx & 3) == 3);
        avg2(dst, *dst_stride, src1, src2, src_stride, width, height);
        if (weighted(weight))
            vesk_mc_weight_block(dst, *dst_stride, dst, *dst_stride, weight, width, height);
        return dst;
    }
    if (weighted(weight))
    {
        vesk_mc_weight_block(dst, *dst_stride, src1, src_stride, weight, width, height);
        return dst;
    }
    *dst_stride = src_stride;
    // This points into the reference plane itself, so writing through it would alter the
    // reference.
    return src1;
}

// Eighth-sample bilinear interpolation of an interleaved U/V plane.
void chroma(pixel *dst_u, pixel *dst_v, intptr_t dst_stride, const pixel *src, intptr_t src_stride, int mvx,
            int mvy, int width, int height)
{
    // The whole-sample part of the vector counts U/V pairs, so the horizontal step is doubled to
    // get bytes.
    src += (mvy >> 3) * src_stride + (mvx >> 3) * 2;
    int dx = mvx & 7, dy = mvy & 7;
    // The four weights add up to 64, which the + 32 and >> 6 below undo with rounding. For dx = 2,
    // dy = 4 they are 24, 8, 24 and 8. As none is negative, the result stays within the range of
    // the inputs and needs no clip.
    int a = (8 - dx) * (8 - dy), b = dx * (8 - dy), c = (8 - dx) * dy, d = dx * dy;
    for (int y = 0; y < height; y++, dst_u += dst_stride, dst_v += dst_stride, src += src_stride)
    {
        // The row below and the pair to the right are read even when their weights are zero, so
        // they must be readable for whole-sample vectors too.
        const pixel *next = src + src_stride;
        for (int x = 0; x < width; x++)
        {
            int i = 2 * x;
            dst_u[x] = (pixel)((a * src[i] + b * src[i + 2] + c * next[i] + d * next[i + 2] + 32) >> 6);
            dst_v[x] = (pixel)((a * src[i + 1] + b * src[i + 3] + c * next[i + 1] + d * next[i + 3] + 32) >> 6);
        }
    }
}

// weight1 is src1's share in 64ths; a weight outside 0..64 can leave the range, hence the clip.
template <int W, int H>
void bipred_avg(pixel *dst, intptr_t dst_stride, const pixel *src1, intptr_t src1_stride, const pixel *src2,
                intptr_t src2_stride, int weight1)
{
    // At weight 32 the general formula reduces to the plain rounded average, so both branches
    // agree there. With weight1 = 96, samples 250 and 50 give (24000 - 1600 + 32) >> 6 = 350,
    // which is clipped to 255.
    for (int y = 0; y < H; y++, dst += dst_stride, src1 += src1_stride, src2 += src2_stride)
        for (int x = 0; x < W; x++)
            dst[x] = weight1 == 32 ? (pixel)((src1[x] + src2[x] + 1) >> 1)
                                   : vesk_clip_pixel((src1[x] * weight1 + src2[x] * (64 - weight1) + 32) >> 6);
}

// Binds the width at compile time so that the function fits the copy slots, which pass only a
// height.
template <int W>
void copy_w(pixel *dst, intptr_t dst_stride, const pixel *src, intptr_t src_stride, int height)
{
    copy_rows(dst, dst_stride, src, src_stride, W, height);
}

void uv_store_8x8x2(pixel *dst, intptr_t dst_stride, const pixel *src_u, const pixel *src_v)
{
    for (int y = 0; y < 8; y++, dst += dst_stride)
        for (int i = 0; i < 8; i++)
        {
            dst[2 * i] = src_u[y * VESK_FDEC_STRIDE + i];
            dst[2 * i + 1] = src_v[y * VESK_FDEC_STRIDE + i];
        }
}

// Splits 8 rows of 8 U/V pairs into U and V blocks side by side, `half` bytes apart.
template <int STRIDE, int HALF>
void uv_load_8x8x2(pixel *dst, const pixel *src, intptr_t src_stride)
{
    // HALF must be at least 8, or the V samples would overwrite U samples of the same row. The
    // set-up uses 8 for the fenc layout and 16 for the fdec layout.
    for (int y = 0; y < 8; y++, src += src_stride)
        for (int i = 0; i < 8; i++)
        {
            dst[y * STRIDE + i] = src[2 * i];
            dst[y * STRIDE + HALF + i] = src[2 * i + 1];
        }
}

void plane_copy(pixel *dst, intptr_t dst_stride, const pixel *src, intptr_t src_stride, int width, int height)
{
    copy_rows(dst, dst_stride, src, src_stride, width, height);
}

void plane_interleave(pixel *dst, intptr_t dst_stride, const pixel *src_u, intptr_t src_u_stride, const pixel *src_v,
                      intptr_t src_v_stride, int width, int height)
{
    // width counts samples of one component, so each destination row receives 2 * width bytes.
    for (int y = 0; y < height; y++, dst += dst_stride, src_u += src_u_stride, src_v += src_v_stride)
        for (int x = 0; x < width; x++)
        {
            dst[2 * x] = src_u[x];
            dst[2 * x + 1] = src_v[x];
        }
}

void plane_deinterleave(pixel *dst_u, intptr_t dst_u_stride, pixel *dst_v, intptr_t dst_v_stride, const pixel *src,
                        intptr_t src_stride, int width, int height)
{
    for (int y = 0; y < height; y++, dst_u += dst_u_stride, dst_v += dst_v_stride, src += src_stride)
        for (int x = 0; x < width; x++)
        {
            dst_u[x] = src[2 * x];
            dst_v[x] = src[2 * x + 1];
        }
}

// The taps add up to 32, so one pass is normalised by (v + 16) >> 5, and two passes, with a gain
// of 1024, by (c + 512) >> 10.
constexpr int tap(int a, int b, int c, int d, int e, int f) { return a - 5 * b + 20 * c + 20 * d - 5 * e + f; }

// The half-sample planes b (horizontal), h (vertical) and j (centre) of the standard's luma
// interpolation; the vertical 6-tap sums of a row are kept in `buf` for the centre.
void halfpel_filter(pixel *dsth, pixel *dstv, pixel *dstc, const pixel *src, intptr_t stride, int width, int height,
                    int16_t *buf)
{
    for (int y = 0; y < height; y++, dsth += stride, dstv += stride, dstc += stride, src += stride)
    {
        // The centre filter needs vertical sums from two columns left to three right of each
        // output, so this loop runs wider than the picture. It writes dstv in those extra columns
        // as well and fills width + 5 entries of buf.
        for (int x = -2; x < width + 3; x++)
        {
            int v = tap(src[x - 2 * stride], src[x - stride], src[x], src[x + stride], src[x + 2 * stride],
                        src[x + 3 * stride]);
            dstv[x] = vesk_clip_pixel((v + 16) >> 5);
            // The unrounded sum is kept because rounding before the second pass would change the
            // centre value. With 8-bit samples it lies between -2550 and 10710, so 16 bits hold
            // it.
            buf[x + 2] = (int16_t)v;
        }
        for (int x = 0; x < width; x++)
        {
            // buf is shifted by two, so entries x to x + 5 are the sums of columns x - 2 to x + 3.
            int c = tap(buf[x], buf[x + 1], buf[x + 2], buf[x + 3], buf[x + 4], buf[x + 5]);
            dstc[x] = vesk_clip_pixel((c + 512) >> 10);
        }
        for (int x = 0; x < width; x++)
        {
            int h = tap(src[x - 2], src[x - 1], src[x], src[x + 1], src[x + 2], src[x + 3]);
            dsth[x] = vesk_clip_pixel((h + 16) >> 5);
        }
    }
}

// Prefetching is only a hint, so an empty body keeps the slot callable without changing results.
void prefetch_fenc(const pixel *, intptr_t, const pixel *, intptr_t, int) {}
void prefetch_reference(const pixel *, intptr_t, int) {}

void *copy_aligned(void *dst, const void *src, size_t size) { return memcpy(dst, src, size); }
void zero_aligned(void *dst, size_t size) { memset(dst, 0, size); }

// Horizontal N-wide sums of a row added to the running totals of the row above (16-bit wrapping).
template <int N>
void integral_h(uint16_t *sum, const pixel *pix, intptr_t stride)
{
    // v is a sliding window: each step adds the pixel entering on the right and drops the
    // leftmost. For N = 4 and pixels 1, 2, 3, 4, 5 it goes from 10 to 14. The loop bound keeps
    // pix[x + N] inside the stride, and the row above sum must already hold valid totals, or zeros
    // for the first row.
    int v = 0;
    for (int i = 0; i < N; i++)
        v += pix[i];
    for (intptr_t x = 0; x < stride - (N == 4 ? 4 : 8); x++)
    {
        sum[x] = (uint16_t)(v + sum[x - stride]);
        v += pix[x + N] - pix[x];
    }
}

void integral_v4(uint16_t *sum8, uint16_t *sum4, intptr_t stride)
{
    // Expects 4-wide running totals in sum8. Totals four rows apart differ by a 4x4 block sum, and
    // wrapping cancels out in the subtraction. This pass must come first, because the next one
    // replaces sum8 with 8x8 sums built from two neighbouring 4-wide columns.
    for (intptr_t x = 0; x < stride - 8; x++)
        sum4[x] = (uint16_t)(sum8[x + 4 * stride] - sum8[x]);
    // Ascending order: sum8[x + 4] is read before it is replaced.
    for (intptr_t x = 0; x < stride - 8; x++)
        sum8[x] = (uint16_t)(sum8[x + 8 * stride] + sum8[x + 8 * stride + 4] - sum8[x] - sum8[x + 4]);
}

void integral_v8(uint16_t *sum8, intptr_t stride)
{
    // Expects 8-wide running totals and turns this row into 8x8 sums in place, so the row eight
    // below must still hold totals.
    for (intptr_t x = 0; x < stride - 8; x++)
        sum8[x] = (uint16_t)(sum8[x + 8 * stride] - sum8[x]);
}

inline int avg(int a, int b) { return (a + b + 1) >> 1; }

void lowres_build(const pixel *src0, pixel *dst0, pixel *dsth, pixel *dstv, pixel *dstc, intptr_t src_stride,
                  intptr_t dst_stride, int width, int height)
{
    for (int y = 0; y < height; y++)
    {
        // Each output averages a 2x2 source block; the other three planes shift that block by one
        // source pixel right, down or both. The source must therefore supply one column and one
        // row beyond 2 * width by 2 * height.
        const pixel *r0 = src0 + 2 * y * src_stride, *r1 = r0 + src_stride, *r2 = r1 + src_stride;
        for (int x = 0; x < width; x++)
        {
            int i = 2 * x;
            // Each nested average rounds up, so this is not a single rounded mean: one 1 among
            // three 0s gives 1, not 0.
            dst0[x] = (pixel)avg(avg(r0[i], r1[i]), avg(r0[i + 1], r1[i + 1]));
            dsth[x] = (pixel)avg(avg(r0[i + 1], r1[i + 1]), avg(r0[i + 2], r1[i + 2]));
            dstv[x] = (pixel)avg(avg(r1[i], r2[i]), avg(r1[i + 1], r2[i + 1]));
            dstc[x] = (pixel)avg(avg(r1[i + 1], r2[i + 1]), avg(r1[i + 2], r2[i + 2]));
        }
        dst0 += dst_stride;
        dsth += dst_stride;
        dstv += dst_stride;
        dstc += dst_stride;
    }
}

// The cost bits of a lowres cost entry; the bits above carry the lists used.
constexpr int lowres_cost_mask = 0x3FFF;

void mbtree_propagate(int *dst, const uint16_t *propagate_in, const uint16_t *intra_costs,
                      const uint16_t *inter_costs, const uint16_t *inv_qscales, int len)
{
    for (int i = 0; i < len; i++)
    {
        // Unsigned: the product of two 16-bit values need not fit a signed int.
        int amount = propagate_in[i] + (int)(((uint32_t)intra_costs[i] * inv_qscales[i] + 128) >> 8);
        // The 64-bit gain widens the product below. For propagate_in 100, intra 400, inter 100 and
        // inv_qscale 256, amount is 500, gain 300 and the result 500 * 300 / 400 = 375. The intra
        // cost is the divisor and must not be zero.
        int64_t gain = intra_costs[i] - (inter_costs[i] & lowres_cost_mask);
        dst[i] = (int)(amount * gain / intra_costs[i]);
    }
}

template <int W>
void weight_w(pixel *dst, intptr_t dst_stride, const pixel *src, intptr_t src_stride, const vesk_weight_t *weight,
              int height)
{
    vesk_mc_weight_block(dst, dst_stride, src, src_stride, weight, W, height);
}

// Entries are looked up by width >> 2, so their order is fixed: 2 gives 0, 12 gives 3 and 20 gives
// 5.
constexpr vesk_weight_fn_t weight_portable[VESK_WEIGHT_WIDTHS] = {
    weight_w<2>, weight_w<4>, weight_w<8>, weight_w<12>, weight_w<16>, weight_w<20>,
};

// Storing the table is what marks the record as weighted. The word groups stay untouched because
// the portable routine reads only the integer fields.
void weight_setup(const vesk_mc_functions_t *mc, vesk_weight_t *w)
{
    w->weight_table = mc->weight_table;
}

} // namespace

// A pure offset becomes a saturating byte add or subtract of |offset|.
bool vesk_mc_weight_setup_offset(const vesk_mc_functions_t *mc, vesk_weight_t *w)
{
    // With scale equal to 1 << denom, the multiply and shift cancel and only the offset remains,
    // as with denom 5 and scale 32. Otherwise w is left unchanged and the caller must prepare it
    // another way.
    if (w->i_scale != 1 << w->i_denom)
        return false;
    // The words hold only the magnitude, so the sign has to be carried by the choice of table.
    w->weight_table = w->i_offset < 0 ? mc->offset_sub_table : mc->offset_add_table;
    memset(w->scale_words, abs(w->i_offset) & 255, sizeof(w->scale_words));
    return true;
}

void vesk_mc_weight_block(pixel *dst, intptr_t dst_stride, const pixel *src, intptr_t src_stride,
                          const vesk_weight_t *weight, int width, int height)
{
    int denom = weight->i_denom, scale = weight->i_scale, offset = weight->i_offset;
    // Denominator 0 needs no rounding term, and the test avoids a shift by -1. For denom 5, scale
    // 40, offset -3, a sample of 100 gives (4000 + 16) >> 5 = 125, then 122; the offset is added
    // after the shift, in whole sample units.
    int round = denom > 0 ? 1 << (denom - 1) : 0;
    for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride)
        for (int x = 0; x < width; x++)
            dst[x] = vesk_clip_pixel(((src[x] * scale + round) >> denom) + offset);
}

void vesk_mc_init(uint32_t cpu, vesk_mc_functions_t *mc)
{
    mc->luma = luma;
    mc->luma_reference = luma_reference;
    mc->chroma = chroma;
    mc->bipred_avg[VESK_BLOCK_16X16] = bipred_avg<16, 16>;
    mc->bipred_avg[VESK_BLOCK_16X8] = bipred_avg<16, 8>;
    mc->bipred_avg[VESK_BLOCK_8X16] = bipred_avg<8, 16>;
    mc->bipred_avg[VESK_BLOCK_8X8] = bipred_avg<8, 8>;
    mc->bipred_avg[VESK_BLOCK_8X4] = bipred_avg<8, 4>;
    mc->bipred_avg[VESK_BLOCK_4X8] = bipred_avg<4, 8>;
    mc->bipred_avg[VESK_BLOCK_4X4] = bipred_avg<4, 4>;
    mc->bipred_avg[VESK_BLOCK_4X2] = bipred_avg<4, 2>;
    mc->bipred_avg[VESK_BLOCK_2X4] = bipred_avg<2, 4>;
    mc->bipred_avg[VESK_BLOCK_2X2] = bipred_avg<2, 2>;
    mc->copy[VESK_BLOCK_16X16] = copy_w<16>;
    mc->copy[VESK_BLOCK_8X8] = copy_w<8>;
    mc->copy[VESK_BLOCK_4X4] = copy_w<4>;
    mc->copy_16x16_unaligned = copy_w<16>;
    mc->uv_store_8x8x2 = uv_store_8x8x2;
    mc->uv_load_fenc_8x8x2 = uv_load_8x8x2<VESK_FENC_STRIDE, 8>;
    mc->uv_load_fdec_8x8x2 = uv_load_8x8x2<VESK_FDEC_STRIDE, 16>;
    mc->plane_copy = plane_copy;
    mc->plane_interleave = plane_interleave;
    mc->plane_deinterleave = plane_deinterleave;
    mc->halfpel_filter = halfpel_filter;
    mc->prefetch_fenc = prefetch_fenc;
    mc->prefetch_reference = prefetch_reference;
    mc->copy_aligned = copy_aligned;
    mc->zero_aligned = zero_aligned;
    mc->integral_h4 = integral_h<4>;
    mc->integral_h8 = integral_h<8>;
    mc->integral_v4 = integral_v4;
    mc->integral_v8 = integral_v8;
    mc->lowres_build = lowres_build;
    // One portable table serves all three slots, since the general formula also covers pure
    // offsets of either sign.
    mc->weight_table = weight_portable;
    mc->offset_add_table = weight_portable;
    mc->offset_sub_table = weight_portable;
    mc->weight_setup = weight_setup;
    mc->mbtree_propagate = mbtree_propagate;

    // This must stay last, so that the slots it replaces are not overwritten by the portable
    // routines.
    vesk_mc_init_x86(cpu, mc);
}
