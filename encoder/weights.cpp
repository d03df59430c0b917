// Weighted-prediction analysis: the explicit weight that maps a P-frame's reference onto it.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/macroblock.h"
#include "encoder/slicetype.h"

// Decides whether a P-frame is predicted more cheaply from its reference once that reference is
// scaled and offset, and stores one weight per plane in the frame. vesk_weights_analyse guesses
// the scale from the planes' energy ratio and the offset from their means, then compares the cost
// with and without that weight. Luma is measured on the lowres planes by weight_cost, chroma on
// the chroma planes by weight_cost_blocks. A null weight_table stands for "unweighted". The buffer
// h->mb.weighted_planes[0] first holds the comparison planes and, for the lookahead, the weighted
// reference at the end.
static const vesk_weight_t weight_none_lowres[3] = {};
// The SAD of a block against zeros equals the sum of its samples; weight_cost_blocks relies on
// this.
alignas(16) static const pixel zero_block[16 * 8] = {};

static void weight_unweighted(vesk_weight_t *w)
{
    w->i_denom = 0;
    w->i_scale = 1;
    w->i_offset = 0;
    w->weight_table = nullptr;
}

// Length in bits of an unsigned Exp-Golomb code: v = 5 gives x = 6, log = 2 and so 5 bits.
static int bits_ue(unsigned v)
{
    int log = 0;
    for (unsigned x = v + 1; x > 1; x >>= 1)
        log++;
    return 2 * log + 1;
}
// Signed values are interleaved into unsigned codes, positive ones odd and the rest even: 3
// becomes 5 and -3 becomes 6, both 5 bits long.
static int bits_se(int v) { return bits_ue(v > 0 ? 2u * (unsigned)v - 1 : 2u * (unsigned)(-v)); }

int vesk_weight_cost_header(vesk_encoder_t *h, const vesk_weight_t *w, int b_chroma)
{
    int slices = 1;
    if (h->param.slices > 0)
        slices = h->param.slices;
    else if (h->param.slice_max_mbs > 0)
        slices = (h->mb.i_mb_count + h->param.slice_max_mbs - 1) / h->param.slice_max_mbs;
    // Every slice repeats the weight in its header. The denominator counts twice for luma but once
    // for a chroma plane, because U and V share one. Luma with denom 5, scale 35 and offset -2
    // costs 2 * 5 + 2 * (13 + 5) + 10 = 56 per slice.
    return slices * ((2 - b_chroma) * bits_ue((unsigned)w->i_denom) + 2 * (bits_se(w->i_scale) + bits_se(w->i_offset)) + 10);
}

// The list-0 lowres vectors of fenc towards ref, or null while they are not searched.
static int16_t (*weight_lowres_mvs(vesk_encoder_t *h, vesk_frame_t *fenc, vesk_frame_t *ref))[2]
{
    // Adjacent frames have index 0. A reference that does not precede fenc gives a negative index
    // and is refused before the array is read.
    const int d = fenc->i_frame - ref->i_frame - 1;
    if (d < 0 || d > h->param.bframes || d > VESK_BFRAME_MAX || !fenc->lowres_mvs[0][d])
        return nullptr;
    // 0x7FFF in the first vector marks a list that has not been searched yet.
    return fenc->lowres_mvs[0][d][0][0] == 0x7FFF ? nullptr : fenc->lowres_mvs[0][d];
}

// Luma reference to compare with: the motion-compensated lowres plane when vectors exist.
static pixel *weight_cost_init(vesk_encoder_t *h, vesk_frame_t *fenc, vesk_frame_t *ref, pixel *dest)
{
    int16_t(*mvs)[2] = weight_lowres_mvs(h, fenc, ref);
    if (!mvs)
        return ref->lowres[0];
    const int stride = fenc->i_stride_lowres;
    int mb_xy = 0;
    // The vectors are relative to their own block and in quarter samples, so the block's position
    // is added as 4 * x and 4 * y: column 16 adds 64.
    for (int y = 0; y < fenc->i_lines_lowres; y += 8)
        for (int x = 0; x < fenc->i_width_lowres; x += 8, mb_xy++)
            h->mc_functions.luma(dest + (intptr_t)y * stride + x, stride, ref->lowres, stride, mvs[mb_xy][0] + 4 * x,
                                 mvs[mb_xy][1] + 4 * y, 8, 8, weight_none_lowres);
    return dest;
}

// Sums the 8x8 block costs of predicting fenc's lowres plane from src, weighted by w unless it is
// null. Needs fenc->i_intra_cost to be filled in beforehand.
static unsigned weight_cost(vesk_encoder_t *h, vesk_frame_t *fenc, const pixel *src, const vesk_weight_t *w)
{
    const int stride = fenc->i_stride_lowres;
    const pixel *fenc_plane = fenc->lowres[0];
    const vesk_pixel_cmp_t cmp = h->pixel_functions.mode_cmp[VESK_BLOCK_8X8];
    alignas(16) pixel buf[8 * 8];
    unsigned cost = 0;
    int mb_xy = 0;
    for (int y = 0; y < fenc->i_lines_lowres; y += 8)
        for (int x = 0; x < fenc->i_width_lowres; x += 8, mb_xy++) {
            const intptr_t off = (intptr_t)y * stride + x;
            int c;
            if (w) {
                w->weight_table[8 >> 2](buf, 8, src + off, stride, w, 8);
                c = cmp(fenc_plane + off, stride, buf, 8);
            } else {
                c = cmp(fenc_plane + off, stride, src + off, stride);
            }
            // A block that inter prediction serves badly counts no more than its intra cost, so a
            // few uncovered or changed areas cannot dominate the choice of weight.
            cost += (unsigned)std::min(c, (int)fenc->i_intra_cost[mb_xy]);
        }
    // The weight has to pay for its own header bits, so a tiny gain in prediction does not win.
    if (w)
        cost += (unsigned)vesk_weight_cost_header(h, w, 0);
    return cost;
}

// Chroma comparison planes: the reference's U and V (motion-compensated when vectors exist) at
// dstu and dstv, the frame's own U and V half a stride to their right.
static void weight_lowres_reference(vesk_encoder_t *h, vesk_frame_t *fenc, vesk_frame_t *ref, pixel *dstu, pixel *dstv)
{
    // The stride has to be at least twice the chroma width, since the reference fills the left
    // half of each row and the frame's own samples the right half.
    const int stride = fenc->i_stride[1];
    const int width = 8 * h->mb.i_mb_width, height = 8 * h->mb.i_mb_height;
    int16_t(*mvs)[2] = weight_lowres_mvs(h, fenc, ref);
    if (mvs) {
        int mb_xy = 0;
        for (int y = 0; y < height; y += 8)
            for (int x = 0; x < width; x += 8, mb_xy++)
                h->mc_functions.chroma(dstu + (intptr_t)y * stride + x, dstv + (intptr_t)y * stride + x, stride,
                                       ref->plane[1] + (intptr_t)y * stride + 2 * x, stride, mvs[mb_xy][0],
                                       mvs[mb_xy][1], 8, 8);
    } else {
        h->mc_functions.plane_deinterleave(dstu, stride, dstv, stride, ref->plane[1], stride, width, height);
    }
    h->mc_functions.plane_deinterleave(dstu + stride / 2, stride, dstv + stride / 2, stride, fenc->plane[1], stride,
                                       width, height);
}

// Compares only block sums, so it sees brightness shifts and not texture: a block whose samples
// are all 2 too high costs 64 * 2 = 128. ref must be a plane laid out by weight_lowres_reference,
// with the frame's samples half a stride to the right.
static unsigned weight_cost_blocks(vesk_encoder_t *h, vesk_frame_t *fenc, const pixel *ref, const vesk_weight_t *w)
{
    const int stride = fenc->i_stride[1];
    const int width = 8 * h->mb.i_mb_width, height = 8 * h->mb.i_mb_height;
    const vesk_pixel_cmp_t sum = h->pixel_functions.sad_aligned[VESK_BLOCK_8X8];
    const pixel *src_fenc = ref + stride / 2;
    alignas(16) pixel buf[8 * 8];
    unsigned cost = 0;
    for (int y = 0; y < height; y += 8)
        for (int x = 0; x < width; x += 8) {
            const intptr_t off = (intptr_t)y * stride + x;
            const pixel *src = ref + off;
            intptr_t src_stride = stride;
            if (w) {
                w->weight_table[8 >> 2](buf, 8, src, stride, w, 8);
                src = buf;
                src_stride = 8;
            }
            cost += (unsigned)std::abs(sum(src, src_stride, zero_block, 16) - sum(src_fenc + off, stride, zero_block, 16));
        }
    if (w)
        cost += (unsigned)vesk_weight_cost_header(h, w, 1);
    return cost;
}

void vesk_weights_analyse(vesk_encoder_t *h, vesk_frame_t *fenc, vesk_frame_t *ref, int b_lookahead)
{
    vesk_weight_t *weights = fenc->weight[0];
    const vesk_mc_functions_t &mc = h->mc_functions;
    const int delta_index = fenc->i_frame - ref->i_frame - 1;
    pixel *work = h->mb.weighted_planes[0];
    pixel *dstu = work, *dstv = nullptr;
    // All planes are reset first, so leaving the loop below early still leaves valid unweighted
    // entries.
    for (int plane = 0; plane < 3; plane++)
        weight_unweighted(&weights[plane]);

    for (int plane = 0; plane < 3; plane++) {
        // The lookahead uses luma only, and chroma is weighted only when luma is.
        if (plane && (b_lookahead || !weights[0].weight_table))
            break;
        // A flat reference has zero energy; adding 1 to both sides avoids dividing by zero.
        const int z = ref->i_pixel_ssd[plane] == 0;
        const float fenc_var = (float)(fenc->i_pixel_ssd[plane] + z);
        const float ref_var = (float)(ref->i_pixel_ssd[plane] + z);
        const float guess_scale = sqrtf(fenc_var / ref_var);
        const int shift = plane ? 1 : 0;
        const float area = (float)((fenc->i_width[0] >> shift) * (fenc->i_lines[0] >> shift));
        const float fenc_mean = (float)fenc->i_pixel_sum[plane] / area;
        const float ref_mean = (float)ref->i_pixel_sum[plane] / area;
        // Means within half a level and a scale within 1/128 of one are too close to unweighted to
        // be worth a search.
        if (fabsf(ref_mean - fenc_mean) < 0.5f && fabsf(1.f - guess_scale) < 1.f / 128)
            continue;

        int denom, scale;
        if (!plane) {
            denom = 7;
            scale = (int)roundf(guess_scale * 128);
            // Reduces the fraction until the scale is odd and below 128, which also shortens its
            // code. A guess of 1.5 starts as 192/128 and ends as 3/2; 1.1 starts as 141/128, loses
            // its low bit and stops at 35/32.
            while (denom > 0 && (scale >= 128 || !(scale & 1))) {
                denom--;
                scale >>= 1;
            }
            scale = std::min(scale, 127);
        } else {
            denom = 6;
            scale = vesk_clip3((int)roundf(guess_scale * 64), 0, 255);
            // With the denominator fixed at 6 the largest usable scale is 127/64, just under 2. If
            // either plane needs more, both chroma weights are dropped, including one already
            // chosen for U; the luma weight stays.
            if (scale > 127) {
                weight_unweighted(&weights[1]);
                weight_unweighted(&weights[2]);
                break;
            }
        }

        const pixel *mcbuf;
        unsigned origscore;
        if (!plane) {
            // weight_cost caps its blocks with the intra costs, so they are computed here if the
            // frame has none yet.
            if (!fenc->b_intra_calculated) {
                vesk_lowres_analysis_t a;
                vesk_lowres_context_init(h, &a);
                vesk_slicetype_frame_cost(h, &a, &fenc, 0, 0, 0, 0);
            }
            mcbuf = weight_cost_init(h, fenc, ref, work);
            origscore = weight_cost(h, fenc, mcbuf, nullptr);
        } else {
            // Prepared by the first chroma plane analysed: U may have been left unweighted
            // before this point when only V changes.
            if (!dstv) {
                dstv = work + (intptr_t)fenc->i_stride[1] * fenc->i_lines[1];
                weight_lowres_reference(h, fenc, ref, dstu, dstv);
            }
            mcbuf = plane == 1 ? dstu : dstv;
            origscore = weight_cost_blocks(h, fenc, mcbuf, nullptr);
        }
        // No weight can beat a cost of zero.
        if (!origscore)
            continue;

        // The offset makes up the difference in means left after scaling. With means 60.7 and 100
        // and a scale of 1/2 it is 10.7: the lookahead rounds to 11 and tries only that, otherwise
        // 10 and 11 are both tried. The upper limit of 126 leaves room for the second try.
        const int cur = vesk_clip3((int)(fenc_mean + 0.5f * b_lookahead - scale * ref_mean / (float)(1 << denom)), -128, 126);
        unsigned minscore = origscore;
        int best_offset = 0;
        bool found = false;
        for (int offset = cur; offset <= cur + !b_lookahead; offset++) {
            vesk_weight_t &w = weights[plane];
            w.i_denom = denom;
            w.i_scale = scale;
            w.i_offset = offset;
            // Must follow any change of the fields, because the cost functions call through
            // weight_table.
            mc.weight_setup(&mc, &w);
            const unsigned s = plane ? weight_cost_blocks(h, fenc, mcbuf, &w) : weight_cost(h, fenc, mcbuf, &w);
            if (s < minscore) {
                minscore = s;
                best_offset = offset;
                found = true;
            }
        }
        // Besides a failed search, this rejects an identity weight and gains under 0.2%: a cost
        // falling from 10000 to 9985 is dropped, one falling to 9970 is kept.
        if (!found || (best_offset == 0 && scale == 1 << denom) || (float)minscore / (float)origscore > 0.998f) {
            weight_unweighted(&weights[plane]);
            continue;
        }
        // The search leaves its last candidate in the entry, which need not be the best one.
        weights[plane].i_denom = denom;
        weights[plane].i_scale = scale;
        weights[plane].i_offset = best_offset;
        mc.weight_setup(&mc, &weights[plane]);
        if (!plane && h->param.weightp == -1 && delta_index >= 0 && delta_index < VESK_BFRAME_MAX + 2)
            fenc->f_weighted_cost_delta[delta_index] = (float)minscore / (float)origscore;
    }

    // Both chroma planes share one denominator.
    if (weights[1].weight_table && weights[2].weight_table && weights[1].i_denom != weights[2].i_denom) {
        const int denom = std::min(weights[1].i_denom, weights[2].i_denom);
        for (int plane = 1; plane <= 2; plane++) {
            weights[plane].i_scale = vesk_clip3(weights[plane].i_scale >> (weights[plane].i_denom - denom), 0, 255);
            weights[plane].i_denom = denom;
            mc.weight_setup(&mc, &weights[plane]);
        }
    }

    // The padding is weighted along with the picture, so vectors pointing outside it read weighted
    // samples too. This overwrites the comparison plane in work, which is no longer needed.
    // fenc->weighted[0] then points into that shared buffer, so it holds only until the buffer is
    // reused.
    if (b_lookahead && weights[0].weight_table) {
        const int stride = ref->i_stride_lowres;
        pixel *src = ref->lowres[0] - VESK_PADV * stride - VESK_PADH;
        vesk_frame_weight_plane(h, work, stride, src, stride, ref->i_width_lowres + 2 * VESK_PADH,
                                ref->i_lines_lowres + 2 * VESK_PADV, &weights[0]);
        fenc->weighted[0] = work + VESK_PADV * stride + VESK_PADH;
    }
}
