// Lowres macroblock costs, frame costs, scene cuts and the frame-type decision.
#include "encoder/slicetype.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base.h"
#include "common/log2exp2.h"
#include "common/macroblock.h"
#include "encoder/costs.h"
#include "encoder/lookahead.h"
#include "encoder/me.h"
#include "encoder/ratecontrol.h"

// Unweighted prediction for the lowres searches and bi-predictions.
static const vesk_weight_t lowres_weight_none[3] = {};

static bool is_b(int type) { return type == VESK_TYPE_B || type == VESK_TYPE_BREF; }
static bool is_i(int type) { return type == VESK_TYPE_I || type == VESK_TYPE_IDR; }

// Fields shown by each picture structure.
static constexpr int pic_struct_fields[10] = {0, 2, 1, 1, 2, 2, 3, 3, 4, 6};
static const char *const b_pyramid_names[3] = {"none", "strict", "normal"};

// Macroblocks that count toward a frame's score. The outer ring is left out, except in pictures of
// at most two macroblocks in either direction, where every one counts: 120x68 gives 118 * 66 =
// 7788, 2x5 gives 10. The rule must match b_scored in vesk_slicetype_mb_cost, because intra counts
// gathered there are compared with fractions of this number.
static int scored_mb_count(const vesk_encoder_t *h)
{
    const int w = h->mb.i_mb_width, hh = h->mb.i_mb_height;
    return w > 2 && hh > 2 ? (w - 2) * (hh - 2) : w * hh;
}

// Prepares the analysis context and, as a side effect, overwrites the motion search settings in
// h->mb. It has to run before any call of vesk_slicetype_mb_cost that uses this context.
void vesk_lowres_context_init(vesk_encoder_t *h, vesk_lowres_analysis_t *a)
{
    memset(a, 0, sizeof(*a));
    a->i_qp = 12;
    a->i_lambda = 1;  // the lambda of quantiser 12
    a->p_cost_mv = h->cost_mv[a->i_lambda];
    // The reference cost tables exist for three indexes only, so the reference count less one is
    // clipped to 0..2.
    a->p_cost_ref[0] = vesk_ref_cost_tab[a->i_lambda][vesk_clip3(h->i_ref0 - 1, 0, 2)];
    a->p_cost_ref[1] = vesk_ref_cost_tab[a->i_lambda][vesk_clip3(h->i_ref1 - 1, 0, 2)];
    if (h->param.subme < 2) {
        h->mb.i_me_method = VESK_ME_DIA;
        h->mb.i_subpel_refine = 2;
    } else {
        // The encoder's own search method is used only up to the hexagon search; anything costlier
        // is capped here, since this runs for many frame pairs.
        h->mb.i_me_method = std::min(h->param.me, VESK_ME_HEX);
        h->mb.i_subpel_refine = 4;
    }
    h->mb.b_chroma_me = 0;
    vesk_predict_i8c_init((int)h->param.cpu, a->predict.i8c);
    vesk_predict_i8_init((int)h->param.cpu, a->predict.i8, &a->predict.i8_filter);
}

static int median3(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// Measures the 8x8 lowres block at h->mb.i_mb_x, i_mb_y of frame b, predicted from p0 and p1. With
// b == p1 it is a P-frame, with p0 == p1 == b intra alone, with b < p1 a B-frame. Nothing is
// returned: the result is added to the frame's sums and rows and packed into lowres_costs. The
// caller clears those sums first and walks from the bottom right to the top left, because the
// vector candidates come from the right and from below.
void vesk_slicetype_mb_cost(vesk_encoder_t *h, vesk_lowres_analysis_t *a, vesk_frame_t **frames, int p0, int p1, int b,
                            int dist_scale_factor, const int do_search[2], const vesk_weight_t *w)
{
    vesk_frame_t *fref0 = frames[p0], *fref1 = frames[p1], *fenc = frames[b];
    const bool b_bidir = b < p1;
    vesk_mb_t &mb = h->mb;
    const vesk_pixel_functions_t &pf = h->pixel_functions;
    const vesk_mc_functions_t &mc = h->mc_functions;
    const int mb_x = mb.i_mb_x, mb_y = mb.i_mb_y;
    const int mb_width = mb.i_mb_width, mb_height = mb.i_mb_height;
    const int mb_xy = mb_x + mb_y * mb_width;
    const int stride = fenc->i_stride_lowres;
    const int pel_offset = 8 * (mb_x + mb_y * stride);
    const int lambda = a->i_lambda;
    // Moves with the distance between the references, out of 64: halfway the factor is 128 and the
    // weight 32, while one frame after p0 in a span of three the factor is 85 and the weight 64 -
    // 21 = 43.
    const int bipred_weight = h->param.weightb ? 64 - (dist_scale_factor >> 2) : 32;
    const bool b_scored =
        (mb_x > 0 && mb_x < mb_width - 1 && mb_y > 0 && mb_y < mb_height - 1) || mb_width <= 2 || mb_height <= 2;
    const bool b_aq = h->param.rc.aq_mode && fenc->i_inv_qscale_factor;
    // Vector and cost caches are indexed by list and by distance less one. A frame that is its own
    // reference has distance 0 and no entry, hence the null pointers, which must not be followed.
    int16_t(*fenc_mvs[2])[2] = {b != p0 ? &fenc->lowres_mvs[0][b - p0 - 1][mb_xy] : nullptr,
                                b != p1 ? &fenc->lowres_mvs[1][p1 - b - 1][mb_xy] : nullptr};
    int *fenc_costs[2] = {b != p0 ? &fenc->lowres_mv_costs[0][b - p0 - 1][mb_xy] : nullptr,
                          b != p1 ? &fenc->lowres_mv_costs[1][p1 - b - 1][mb_xy] : nullptr};
    alignas(16) pixel pix0[16 * 8], pix1[16 * 8], pixavg[16 * 8];
    vesk_me_t m[2];
    // Starts at the maximum so that with p0 == p1, where the whole inter part is skipped, the
    // intra cost below wins.
    int bcost = VESK_COST_MAX;
    int list_used = 0;

    mc.copy[VESK_BLOCK_8X8](mb.fenc_buf, VESK_FENC_STRIDE, fenc->lowres[0] + pel_offset, stride, 8);

    if (p0 != p1) {
        // The block may reach four pixels past the picture's edge: in column 3 of 10 the range is
        // -28 to 52. The sub-pixel range is in quarter pixels and eight pixels wider, here from 4
        // * -36 = -144.
        mb.mv_min_fpel[0] = -8 * mb_x - 4;
        mb.mv_max_fpel[0] = 8 * (mb_width - mb_x - 1) + 4;
        mb.mv_min_spel[0] = 4 * (mb.mv_min_fpel[0] - 8);
        mb.mv_max_spel[0] = 4 * (mb.mv_max_fpel[0] + 8);
        // The vertical range depends on the row alone. The test uses >= because
        // vesk_slicetype_frame_cost starts a row either in the last column or in the one before
        // it, and both starts must set the range.
        if (mb_x >= mb_width - 2) {  // first measured macroblock of the row
            mb.mv_min_fpel[1] = -8 * mb_y - 4;
            mb.mv_max_fpel[1] = 8 * (mb_height - mb_y - 1) + 4;
            mb.mv_min_spel[1] = 4 * (mb.mv_min_fpel[1] - 8);
            mb.mv_max_spel[1] = 4 * (mb.mv_max_fpel[1] + 8);
        }

        // List 1 is set up only for a B-frame; for a P-frame m[1] stays uninitialised and must not
        // be read.
        for (int l = 0; l < 1 + b_bidir; l++) {
            vesk_frame_t *ref = l ? fref1 : fref0;
            memset(&m[l], 0, sizeof(m[l]));
            m[l].i_pixel = VESK_BLOCK_8X8;
            m[l].p_cost_mv = a->p_cost_mv;
            m[l].i_stride[0] = stride;
            m[l].p_fenc[0] = mb.fenc_buf;
            m[l].p_weight = l ? lowres_weight_none : w;
            m[l].i_ref = 0;
            for (int i = 0; i < 4; i++)
                m[l].p_fref[i] = ref->lowres[i] + pel_offset;
            // List 0 alone can use the weighted copy of the reference, and only when a weight was
            // found. The unweighted planes stay in p_fref for sub-pixel positions.
            m[l].p_fref_w = !l && w[0].weight_table ? fenc->weighted[0] + pel_offset : m[l].p_fref[0];
        }

        // Bi-prediction of two vectors, with a penalty in lambdas.
        auto bipred = [&](const int16_t mv0[2], const int16_t mv1[2], int penalty) {
            const pixel *src[2];
            intptr_t src_stride[2] = {16, 16};
            pixel *buf[2] = {pix0, pix1};
            const int16_t *mv[2] = {mv0, mv1};
            for (int l = 0; l < 2; l++) {
                // At the lowest settings vectors are even, so each position lies in one of the
                // four planes and needs no interpolation. Bit 1 of each component picks the plane:
                // for (6, -2) both bits are set, giving plane 3 at offset (1, -1).
                if (h->param.subme <= 1) {
                    const int plane = ((mv[l][0] >> 1) & 1) + ((mv[l][1] >> 1) & 1) * 2;
                    src[l] = m[l].p_fref[plane] + (mv[l][0] >> 2) + (intptr_t)(mv[l][1] >> 2) * stride;
                    src_stride[l] = stride;
                } else {
                    // The weight passed here has no effect on B-frames: vesk_slicetype_frame_cost
                    // looks for a weight only when b == p1, and this lambda runs only for b < p1.
                    src[l] =
                        mc.luma_reference(buf[l], &src_stride[l], m[l].p_fref, stride, mv[l][0], mv[l][1], 8, 8, w);
                }
            }
            mc.bipred_avg[VESK_BLOCK_8X8](pixavg, 16, src[0], src_stride[0], src[1], src_stride[1], bipred_weight);
            const int cost = penalty * lambda + pf.mode_cmp[VESK_BLOCK_8X8](mb.fenc_buf, VESK_FENC_STRIDE, pixavg, 16);
            // Strictly less, so on a tie the earlier candidate keeps its place and its list
            // number.
            if (cost < bcost) {
                bcost = cost;
                list_used = 3;
            }
        };

        if (b_bidir) {
            // Temporal prediction takes the vector that p1 found toward p0 at the same place. It
            // is meaningful only if that search was done before, which is one reason
            // slicetype_path_cost measures a P-frame ahead of its B-frames.
            const int16_t *mvr = fref1->lowres_mvs[0][p1 - p0 - 1][mb_xy];
            int16_t dmv[2][2];
            for (int c = 0; c < 2; c++) {
                // Splits the vector by distance, rounded to nearest: with mvr 12 and factor 85, d0
                // is (1020 + 128) >> 8 = 4 and d1 is 4 - 12 = -8, so the two parts still span the
                // whole vector.
                const int d0 = (mvr[c] * dist_scale_factor + 128) >> 8;
                const int d1 = d0 - mvr[c];
                dmv[0][c] = (int16_t)vesk_clip3(d0, mb.mv_min_spel[c], mb.mv_max_spel[c]);
                dmv[1][c] = (int16_t)vesk_clip3(d1, mb.mv_min_spel[c], mb.mv_max_spel[c]);
                // Drops to half-pixel precision because bipred reads the planes directly at these
                // settings and would ignore the quarter-pixel bit.
                if (h->param.subme <= 1) {
                    dmv[0][c] = (int16_t)(dmv[0][c] & ~1);
                    dmv[1][c] = (int16_t)(dmv[1][c] & ~1);
                }
            }
            bipred(dmv[0], dmv[1], 0);
            // The zero pair is tried separately only when the temporal vectors differ from it;
            // otherwise the call above has just measured it. It needs no interpolation and carries
            // no penalty.
            if (dmv[0][0] | dmv[0][1] | dmv[1][0] | dmv[1][1]) {
                mc.bipred_avg[VESK_BLOCK_8X8](pixavg, 16, m[0].p_fref[0], stride, m[1].p_fref[0], stride,
                                              bipred_weight);
                const int cost = pf.mode_cmp[VESK_BLOCK_8X8](mb.fenc_buf, VESK_FENC_STRIDE, pixavg, 16);
                if (cost < bcost) {
                    bcost = cost;
                    list_used = 3;
                }
            }
        }

        for (int l = 0; l < 1 + b_bidir; l++) {
            // Vectors depend only on the frame, the list and the distance, so a later call with
            // another partner frame reuses them instead of searching again.
            if (do_search[l]) {
                int16_t(*V)[2] = fenc_mvs[l];
                int16_t mvc[4][2];
                int n = 0;
                // At most four candidates are added, which is the size of mvc. Their order
                // matters, since the predictor below is taken from the first three.
                auto add = [&](const int16_t *v) {
                    mvc[n][0] = v[0];
                    mvc[n][1] = v[1];
                    n++;
                };
                // The neighbours used are on the side the walk comes from: right, below, below
                // left and below right. The edge tests keep the reads inside the vector array.
                if (mb_x < mb_width - 1)
                    add(V[1]);
                if (mb_y < mb_height - 1) {
                    add(V[mb_width]);
                    if (mb_x > 0)
                        add(V[mb_width - 1]);
                    if (mb_x < mb_width - 1)
                        add(V[mb_width + 1]);
                }
                int mvp[2] = {0, 0};
                // A single candidate is the predictor itself, as along the bottom row; the bottom
                // right corner has none and keeps zero. With two, the missing third counts as
                // zero. For example the median of 4, 10 and -2 is 4.
                if (n == 1) {
                    mvp[0] = mvc[0][0];
                    mvp[1] = mvc[0][1];
                } else if (n > 1) {
                    for (int c = 0; c < 2; c++)
                        mvp[c] = median3(mvc[0][c], mvc[1][c], n > 2 ? mvc[2][c] : 0);
                }
                m[l].mvp[0] = (int16_t)mvp[0];
                m[l].mvp[1] = (int16_t)mvp[1];

                bool searched = true;
                // With a zero predictor the still block is tried first, and a cost below 64 ends
                // the matter without a search. This saves most of the work in static areas; the
                // cost is then stored without the adjustments below.
                if (!mvp[0] && !mvp[1]) {
                    m[l].cost = pf.mode_cmp[VESK_BLOCK_8X8](mb.fenc_buf, VESK_FENC_STRIDE, m[l].p_fref_w, stride);
                    if (m[l].cost < 64) {
                        m[l].mv[0] = m[l].mv[1] = 0;
                        searched = false;
                    }
                }
                if (searched) {
                    vesk_me_search(h, &m[l], mvc, n, nullptr);
                    // Evens out the vector cost: with lambda 1, a search result of 80 is stored as
                    // 78 for a zero vector and as 83 for any other, so that motion has to earn its
                    // place.
                    m[l].cost -= 2 * lambda;
                    if (m[l].mv[0] | m[l].mv[1])
                        m[l].cost += 5 * lambda;
                }
                (*fenc_mvs[l])[0] = m[l].mv[0];
                (*fenc_mvs[l])[1] = m[l].mv[1];
                *fenc_costs[l] = m[l].cost;
            } else {
                // Not searched this time, so vector and cost come from the earlier walk that
                // filled this distance.
                m[l].mv[0] = (*fenc_mvs[l])[0];
                m[l].mv[1] = (*fenc_mvs[l])[1];
                m[l].cost = *fenc_costs[l];
            }
            // list_used becomes 1 for list 0 and 2 for list 1; 3 stands for both and 0 for intra.
            if (m[l].cost < bcost) {
                bcost = m[l].cost;
                list_used = l + 1;
            }
        }

        // Joins the two searched vectors. When all components are zero the pair was already
        // measured above without a penalty, so it could not improve the result.
        if (b_bidir && (m[0].mv[0] | m[0].mv[1] | m[1].mv[0] | m[1].mv[1]))
            bipred(m[0].mv, m[1].mv, 5);
    }

    // Intra cost does not depend on the references, so it is measured until
    // vesk_slicetype_frame_cost marks it done and read from i_intra_cost afterwards.
    if (!fenc->b_intra_calculated) {
        alignas(16) pixel edge_buf[9 * VESK_FDEC_STRIDE + 16];
        // Leaves one row above and eight pixels to the left, room for the neighbours the
        // predictors read around the block.
        pixel *pix = edge_buf + VESK_FDEC_STRIDE + 8;
        const pixel *src = fenc->lowres[0] + pel_offset;
        // Copies the corner, the eight pixels above and the eight above right. They come from the
        // source picture, not from a reconstruction. In the first row and column this reads before
        // the plane's origin, so the lowres plane needs a filled border.
        memcpy(pix - VESK_FDEC_STRIDE - 1, src - stride - 1, 17);
        for (int y = 0; y < 8; y++)
            pix[y * VESK_FDEC_STRIDE - 1] = src[y * stride - 1];
        int satds[3];
        pf.intra_mode_cmp_x3_i8c(mb.fenc_buf, pix, satds);
        int icost = std::min({satds[0], satds[1], satds[2]});
        // The plane mode and the directional 8x8 modes are tried only at higher settings. Each
        // prediction overwrites the block but not its neighbours, so the modes can share one
        // buffer, and the filtered edge is built once for all of them.
        if (h->param.subme > 1) {
            a->predict.i8c[VESK_PRED_I8C_P](pix);
            icost = std::min(icost, pf.mode_cmp[VESK_BLOCK_8X8](mb.fenc_buf, VESK_FENC_STRIDE, pix, VESK_FDEC_STRIDE));
            alignas(16) uint8_t edge[36];
            a->predict.i8_filter(pix, edge, 1 | 2 | 4 | 8, 1 | 2 | 4);
            for (int mode = VESK_PRED_I4_DDL; mode <= VESK_PRED_I4_HU; mode++) {
                a->predict.i8[mode](pix, edge);
                icost =
                    std::min(icost, pf.mode_cmp[VESK_BLOCK_8X8](mb.fenc_buf, VESK_FENC_STRIDE, pix, VESK_FDEC_STRIDE));
            }
        }
        icost += 5 * lambda;
        // The cache holds 16 bits, so larger values saturate; the frame sum below still takes the
        // full value.
        fenc->i_intra_cost[mb_xy] = (uint16_t)std::min(icost, 0xFFFF);
        if (b_scored) {
            // Adaptive quantisation scales the cost by a factor with 8 fraction bits, where 256
            // leaves it unchanged: cost 100 with factor 320 gives (32000 + 128) >> 8 = 125.
            const int icost_aq = b_aq ? (icost * fenc->i_inv_qscale_factor[mb_xy] + 128) >> 8 : icost;
            fenc->i_cost_est[0][0] += icost;
            fenc->i_cost_est_aq[0][0] += icost_aq;
            fenc->i_row_satds[0][0][mb_y] += icost_aq;
        }
    }

    if (b == p1) {
        const int icost = fenc->i_intra_cost[mb_xy];
        if (icost < bcost) {
            bcost = icost;
            list_used = 0;
            if (b_scored)
                fenc->i_intra_mbs[b - p0]++;
        }
    }

    // With p0 == p1 the sums at index [0][0] were already filled by the intra part, and adding
    // here would count them twice.
    if (p0 != p1) {
        const int bcost_aq = b_aq ? (bcost * fenc->i_inv_qscale_factor[mb_xy] + 128) >> 8 : bcost;
        // Rows take each macroblock visited, including the outer ring, while the frame sums below
        // take only the scored ones.
        fenc->i_row_satds[b - p0][p1 - b][mb_y] += bcost_aq;
        if (b_scored) {
            fenc->i_cost_est[b - p0][p1 - b] += bcost;
            fenc->i_cost_est_aq[b - p0][p1 - b] += bcost_aq;
        }
    }

    // Packs the cost into the low bits and the list number above them. The cost is limited to the
    // mask first, as an overflow would otherwise change the list number. Readers must apply the
    // mask to get the cost back.
    fenc->lowres_costs[b - p0][p1 - b][mb_xy] =
        (uint16_t)(std::min(bcost, VESK_LOWRES_COST_MASK) + (list_used << VESK_LOWRES_COST_SHIFT));
}

// Rebuilds the row sums and the frame score from the packed costs with the current quantiser
// offsets. lowres_costs itself is left unchanged, so it can be repeated whenever the offsets
// change. It reads the outer ring too and therefore relies on the full walk of
// vesk_slicetype_frame_cost.
int vesk_slicetype_frame_cost_recalculate(vesk_encoder_t *h, vesk_frame_t **frames, int p0, int p1, int b)
{
    vesk_frame_t *fenc = frames[b];
    // B-frames take the offsets of adaptive quantisation alone; other frames take f_qp_offset. A
    // null table counts as offset 0.
    const float *qp_offset = is_b(fenc->i_type) ? fenc->f_qp_offset_aq : fenc->f_qp_offset;
    const int w = h->mb.i_mb_width, hh = h->mb.i_mb_height;
    const bool all = w <= 2 || hh <= 2;
    int *row_satd = fenc->i_row_satds[b - p0][p1 - b];
    const uint16_t *costs = fenc->lowres_costs[b - p0][p1 - b];
    int score = 0;
    for (int y = hh - 1; y >= 0; y--) {
        row_satd[y] = 0;
        for (int x = w - 1; x >= 0; x--) {
            const int xy = x + y * w;
            const int cost =
                ((costs[xy] & VESK_LOWRES_COST_MASK) * vesk_exp2fix8(qp_offset ? qp_offset[xy] : 0.f) + 128) >> 8;
            row_satd[y] += cost;
            if (all || (x > 0 && x < w - 1 && y > 0 && y < hh - 1))
                score += cost;
        }
    }
    return score;
}

// Returns the cost of coding frame b from p0 and p1, measuring it on the first request and reading
// it from the frame afterwards. The cache is indexed by the two distances, so the decision code
// can ask for the same pair again at little expense. Apart from the penalty at the end, repeated
// calls give the same score.
int vesk_slicetype_frame_cost(vesk_encoder_t *h, vesk_lowres_analysis_t *a, vesk_frame_t **frames, int p0, int p1,
                              int b, int b_intra_penalty)
{
    vesk_frame_t *fenc = frames[b];
    const int d0 = b - p0, d1 = p1 - b;
    int score;
    // A negative estimate marks a pair not yet measured. With a VBV the rows must be there as
    // well, and -1 in the first row shows that they are not.
    if (fenc->i_cost_est[d0][d1] >= 0 && (!h->param.rc.vbv_bufsize || fenc->i_row_satds[d0][d1][0] != -1)) {
        score = fenc->i_cost_est[d0][d1];
    } else {
        // The value 0x7FFF in the first vector marks a list and distance not yet searched. The
        // distance test comes first because at distance 0 the index would be -1.
        int do_search[2] = {b != p0 && fenc->lowres_mvs[0][d0 - 1][0][0] == 0x7FFF,
                            b != p1 && fenc->lowres_mvs[1][d1 - 1][0][0] == 0x7FFF};
        const vesk_weight_t *w = lowres_weight_none;
        if (do_search[0]) {
            // A weight serves only the list 0 search of a P-frame, so it is looked for only when
            // that search is due.
            if (h->param.weightp && b == p1) {
                vesk_weights_analyse(h, fenc, frames[p0], 1);
                w = fenc->weight[0];
            }
            // Clears the mark at once. The short walk below never visits macroblock 0, so without
            // this the search would be repeated on each later call for this distance.
            fenc->lowres_mvs[0][d0 - 1][0][0] = 0;
        }
        if (do_search[1])
            fenc->lowres_mvs[1][d1 - 1][0][0] = 0;
        if (b == p1)
            fenc->i_intra_mbs[d0] = 0;
        // The walk will add the intra costs again while they are not marked done, so their sums
        // must start from zero.
        if (!fenc->b_intra_calculated) {
            fenc->i_cost_est[0][0] = 0;
            fenc->i_cost_est_aq[0][0] = 0;
        }
        // Position of b between its references in 1/256, rounded: one frame into a span of three
        // gives (256 + 1) / 3 = 85. For p0 == p1 the middle value avoids a division by zero.
        const int dist_scale_factor = p1 != p0 ? (d0 * 256 + (p1 - p0) / 2) / (p1 - p0) : 128;
        fenc->i_cost_est[d0][d1] = 0;
        fenc->i_cost_est_aq[d0][d1] = 0;

        const int w_mb = h->mb.i_mb_width, h_mb = h->mb.i_mb_height;
        // Without macroblock tree and VBV nobody needs the outer ring or row sums, so only the
        // scored macroblocks are visited. Both walks run backwards, as the vector candidates in
        // vesk_slicetype_mb_cost require.
        if (!h->param.rc.mbtree && !h->param.rc.vbv_bufsize && w_mb >= 3 && h_mb >= 3) {
            for (h->mb.i_mb_y = h_mb - 2; h->mb.i_mb_y >= 1; h->mb.i_mb_y--)
                for (h->mb.i_mb_x = w_mb - 2; h->mb.i_mb_x >= 1; h->mb.i_mb_x--)
                    vesk_slicetype_mb_cost(h, a, frames, p0, p1, b, dist_scale_factor, do_search, w);
        } else {
            // The full walk covers the outer ring as well and clears each row just before it is
            // summed, which also replaces the -1 mark tested above.
            for (h->mb.i_mb_y = h_mb - 1; h->mb.i_mb_y >= 0; h->mb.i_mb_y--) {
                fenc->i_row_satds[d0][d1][h->mb.i_mb_y] = 0;
                if (!fenc->b_intra_calculated)
                    fenc->i_row_satds[0][0][h->mb.i_mb_y] = 0;
                for (h->mb.i_mb_x = w_mb - 1; h->mb.i_mb_x >= 0; h->mb.i_mb_x--)
                    vesk_slicetype_mb_cost(h, a, frames, p0, p1, b, dist_scale_factor, do_search, w);
            }
        }

        int64_t sum = fenc->i_cost_est[d0][d1];
        // Makes B-frames cheaper in comparisons: with a bias of 0 a sum of 1200 becomes 1000, and
        // a larger b_bias lowers it further.
        if (b != p1)
            sum = sum * 100 / (120 + h->param.b_bias);  // 64-bit: a large frame's sum times 100 passes 2^31
        else
            fenc->b_intra_calculated = 1;
        score = (int)sum;
        // The scaled value is stored, so a cached call returns the same score as the first one.
        fenc->i_cost_est[d0][d1] = score;
    }
    // Adds up to an eighth of the score in proportion to the intra macroblocks: with half of them
    // intra, 8000 becomes 8500. The stored estimate is left without it. The count is kept only for
    // b == p1, so callers ask for the penalty only there.
    if (b_intra_penalty)  // 64-bit product for the same reason
        score += (int)((int64_t)score * fenc->i_intra_mbs[d0] / (scored_mb_count(h) * 8));
    return score;
}

// Tests whether p1, predicted from p0, costs nearly as much as intra coding. The tolerance grows
// with the distance from the last keyframe. With scenecut 40, min_keyint 25 and keyint 250, the
// bias is 0.025 up to frame 6, 0.1 at 25 and 0.4 at 250, where a P cost of 60% of the intra cost
// is enough.
bool vesk_scenecut_test(vesk_encoder_t *h, vesk_lowres_analysis_t *a, vesk_frame_t **frames, int p0, int p1,
                        int b_real_scenecut)
{
    vesk_frame_t *frame = frames[p1];
    const vesk_param_t &p = h->param;
    // The return value is not needed: the call fills both estimates read below and the intra
    // macroblock count used for the log.
    vesk_slicetype_frame_cost(h, a, frames, p0, p1, p1, 0);
    const int icost = frame->i_cost_est[0][0];
    const int pcost = frame->i_cost_est[p1 - p0][0];
    const int gop = frame->i_frame - h->lookahead->i_last_keyframe;
    const float thresh_max = p.scenecut * 0.01f;
    const float thresh_min = p.min_keyint == p.keyint ? thresh_max : thresh_max * 0.25f;
    float bias;
    // Shortly after a keyframe only a nearly total change counts. Intra refresh keeps this lowest
    // bias at any distance.
    if (gop <= p.min_keyint / 4 || p.intra_refresh)
        bias = thresh_min * 0.25f;
    else if (gop <= p.min_keyint)
        bias = gop * thresh_min / p.min_keyint;
    else if (p.keyint > p.min_keyint)
        bias = thresh_min + (thresh_max - thresh_min) * (gop - p.min_keyint) / (p.keyint - p.min_keyint);
    else  // equal intervals: the range is empty and the threshold stays at its top
        bias = thresh_max;
    const bool res = pcost >= (1.0f - bias) * icost;
    if (res && b_real_scenecut) {
        const int imb = frame->i_intra_mbs[p1 - p0];
        const int pmb = scored_mb_count(h) - imb;
        vesk_log(h, VESK_LOG_DEBUG, "scene cut at %d Icost:%d Pcost:%d ratio:%.4f bias:%.4f gop:%d (imb:%d pmb:%d)\n",
                 frame->i_frame, icost, pcost, icost ? 1. - (double)pcost / icost : 0., bias, gop, imb, pmb);
    }
    return res;
}

// Decides whether p1 starts a new scene. The b_scenecut flags are only ever cleared here, so a
// frame once ruled out stays so for later calls. The final test runs only for a frame whose flag
// is still set.
bool vesk_scenecut(vesk_encoder_t *h, vesk_lowres_analysis_t *a, vesk_frame_t **frames, int p0, int p1,
                   int b_real_scenecut, int num_frames, int max_search)
{
    if (b_real_scenecut && h->param.bframes) {
        // How far to look for a flash: with p0 = 0, three B-frames and b_adapt 2 it is frames 1 to
        // 4. If frame 2 again resembles frame 0, frames 1 and 2 lose their flags. When the
        // distance exceeds max_search, the second loop clears the flags too, so no cut is declared
        // without enough frames to judge it.
        const int origmaxp1 = p0 + 1 + (h->param.b_adapt == 2 ? h->param.bframes : 1);
        const int maxp1 = std::min(origmaxp1, num_frames);
        // A change that does not last is a flash, not a cut.
        for (int curp1 = p1; curp1 <= maxp1; curp1++)
            if (!vesk_scenecut_test(h, a, frames, p0, curp1, 0))
                for (int i = curp1; i > p0; i--)
                    frames[i]->b_scenecut = 0;
        // A frame that starts a cut cannot end one.
        for (int curp0 = p0; curp0 <= maxp1; curp0++)
            if (origmaxp1 > max_search || (curp0 < maxp1 && vesk_scenecut_test(h, a, frames, curp0, maxp1, 0)))
                frames[curp0]->b_scenecut = 0;
    }
    if (!frames[p1]->b_scenecut)
        return false;
    return vesk_scenecut_test(h, a, frames, p0, p1, b_real_scenecut);
}

// Cost of a string of 'B' and 'P' for frames 1.., stopping once it passes the threshold.
static int slicetype_path_cost(vesk_encoder_t *h, vesk_lowres_analysis_t *a, vesk_frame_t **frames, const char *path,
                               int threshold)
{
    // The path must end in 'P': the inner loop below stops only at that letter and would otherwise
    // run past the string.
    int loc = 1, cost = 0, cur_p = 0;  // character i - 1 is frame i
    while (path[loc - 1]) {
        int next_p = loc;
        while (path[next_p - 1] != 'P')
            next_p++;
        // The P-frame comes first, because its vectors feed the temporal prediction of the
        // B-frames and because it may already end the comparison.
        cost += vesk_slicetype_frame_cost(h, a, frames, cur_p, next_p, next_p, 0);
        // The sum returned from here is incomplete. It tells the caller only that the path is no
        // better than the threshold.
        if (cost > threshold)
            break;
        // With two or more B-frames and a pyramid, the middle one is a reference: for frames 0 and
        // 4 it is 2, frame 1 is then predicted from 0 and 2, and frame 3 from 2 and 4.
        if (h->param.b_pyramid && next_p - cur_p > 2) {
            const int middle = cur_p + (next_p - cur_p) / 2;
            cost += vesk_slicetype_frame_cost(h, a, frames, cur_p, next_p, middle, 0);
            for (int next_b = loc; next_b < middle && cost < threshold; next_b++)
                cost += vesk_slicetype_frame_cost(h, a, frames, cur_p, middle, next_b, 0);
            for (int next_b = middle + 1; next_b < next_p && cost < threshold; next_b++)
                cost += vesk_slicetype_frame_cost(h, a, frames, middle, next_p, next_b, 0);
        } else {
            for (int next_b = loc; next_b < next_p && cost < threshold; next_b++)
                cost += vesk_slicetype_frame_cost(h, a, frames, cur_p, next_p, next_b, 0);
        }
        loc = next_p + 1;
        cur_p = next_p;
    }
    return cost;
}

// Trellis placement: the cheapest B/P string for frames 1..n-1, built from the best strings of
// shorter lengths.
static void slicetype_path(vesk_encoder_t *h, vesk_lowres_analysis_t *a, vesk_frame_t **frames, int n,
                           char best[VESK_LOOKAHEAD_MAX + 1])
{
    // Strings are kept in a ring of 17 lengths. Length j needs strings down to j - bframes - 1, so
    // the ring suffices for up to 16 B-frames.
    static constexpr int PATHS = 17;
    char best_paths[PATHS][VESK_LOOKAHEAD_MAX + 1] = {};
    char cand[VESK_LOOKAHEAD_MAX + 1], winner[VESK_LOOKAHEAD_MAX + 1];
    best_paths[1][0] = 'P';
    for (int j = 2; j < n; j++) {
        int best_cost = VESK_COST_MAX;
        // Tries k B-frames before the closing P, in front of them the best string for the rest:
        // for j = 4 and k = 2 that is "P" + "BB" + "P".
        for (int k = 0; k < std::min(h->param.bframes + 1, j); k++) {
            const int len = j - k - 1;
            memcpy(cand, best_paths[len % PATHS], len);
            memset(cand + len, 'B', k);
            cand[j - 1] = 'P';
            cand[j] = 0;
            const int cost = slicetype_path_cost(h, a, frames, cand, best_cost);
            if (cost < best_cost || !k) {  // the first candidate stands until one is cheaper
                best_cost = std::min(cost, best_cost);
                memcpy(winner, cand, j + 1);
            }
        }
        memcpy(best_paths[j % PATHS], winner, j + 1);
    }
    // The string has n - 1 letters, so the caller must set the type of frame n itself. It needs n
    // of at least 2.
    memcpy(best, best_paths[(n - 1) % PATHS], VESK_LOOKAHEAD_MAX + 1);
}

// Sets the removal and output delays of one frame and advances both counters. Calls must follow
// coding order, since each frame's delays depend on the durations of those before it. The counters
// are passed in so that slicetype_plan_vbv can run the same steps on its own copies.
void vesk_slicetype_calculate_durations(vesk_encoder_t *h, vesk_frame_t *frame, int64_t *cpb_delay,
                                        int64_t *coded_fields)
{
    const int num_reorder = h->sps ? h->sps->vui.num_reorder_frames : 0;
    // Output waits for the frames coded ahead of this one and shown after it: at most
    // num_reorder_frames of them, each reserved as the longest frame decided so far in the stream's
    // own ticks (a container's time base gives a frame tens of them), and at least two fields, six
    // (a tripled frame) under pulldown. So the output delay is never negative and removal delays
    // never decrease in coding order; the reserve only grows, so output times keep display order.
    const int64_t frame_ticks = std::max<int64_t>(h->param.pulldown ? 6 : 2, h->i_largest_duration);
    const int64_t reorder = frame_ticks * num_reorder;
    frame->i_cpb_delay = (int)*cpb_delay;
    frame->i_dpb_output_delay = (int)(frame->i_field_cnt - *coded_fields + reorder);
    // A shortfall is moved from the output delay to the removal delay. Their sum, and with it the
    // output time, stays the same.
    if (frame->i_dpb_output_delay < 0) {
        frame->i_cpb_delay += frame->i_dpb_output_delay;
        frame->i_dpb_output_delay = 0;
    }
    // Later removal delays count from this keyframe, while its own, stored above, still counts
    // from the previous one.
    if (frame->b_keyframe)
        *cpb_delay = 0;
    *cpb_delay += frame->i_duration;
    *coded_fields += frame->i_duration;
    frame->i_cpb_duration = frame->i_duration;
}

// Seconds of a duration in fields, from the stream's timing.
static double fields_to_seconds(vesk_encoder_t *h, int fields)
{
    // Without timing information the result is 0, which also avoids a division by zero.
    if (!h->sps || !h->sps->vui.time_scale)
        return 0;
    return (double)fields * h->sps->vui.num_units_in_tick / h->sps->vui.time_scale;
}

// Cost of a frame as the VBV plan needs it, with the quantiser offsets in force. The first call is
// needed even where its value is dropped, as it fills the caches the other two results are taken
// from.
int vesk_slicetype_frame_cost_vbv(vesk_encoder_t *h, vesk_lowres_analysis_t *a, vesk_frame_t **frames, int p0, int p1,
                                  int b)
{
    int cost = vesk_slicetype_frame_cost(h, a, frames, p0, p1, b, 0);
    if (h->param.rc.aq_mode) {
        if (h->param.rc.mbtree)
            return vesk_slicetype_frame_cost_recalculate(h, frames, p0, p1, b);
        return frames[b]->i_cost_est_aq[b - p0][p1 - b];
    }
    return cost;
}

// The VBV plan: planned types and costs of the frames ahead, stored in the plan's owner.
static void slicetype_plan_vbv(vesk_encoder_t *h, vesk_lowres_analysis_t *a, vesk_frame_t **frames, int n,
                               int b_keyframe)
{
    // Finds the next non-B frame. If there is none, cur ends at n, which is still a valid index
    // because the caller's array runs from 0 to n.
    int cur = 1;
    while (cur < n && is_b(frames[cur]->i_type))
        cur++;
    // The plan belongs to the frame about to be coded. After a keyframe that is frames[0];
    // otherwise it is the next non-B frame, which then does not appear in its own plan.
    const int owner_idx = b_keyframe ? 0 : cur;
    vesk_frame_t *owner = frames[owner_idx];
    // Resumes the timing counters saved when this frame was planned before, so that replanning
    // does not count durations twice. A negative value means no saved state.
    if (frames[cur]->i_coded_fields_lookahead >= 0) {
        h->i_coded_fields_lookahead = frames[cur]->i_coded_fields_lookahead;
        h->i_cpb_delay_lookahead = frames[cur]->i_cpb_delay_lookahead;
    }
    int idx = 0, last_nonb = 0;
    vesk_frame_t *prev = nullptr;
    // Appends one frame to the plan. The counters are saved into the frame before the duration
    // step advances them; saving them afterwards would make the next plan start one frame late.
    auto plan = [&](vesk_frame_t *f, int cost, int type) {
        owner->i_planned_satd[idx] = cost;
        owner->i_planned_type[idx] = (uint8_t)type;
        f->i_coded_fields_lookahead = h->i_coded_fields_lookahead;
        f->i_cpb_delay_lookahead = h->i_cpb_delay_lookahead;
        vesk_slicetype_calculate_durations(h, f, &h->i_cpb_delay_lookahead, &h->i_coded_fields_lookahead);
        if (idx && prev)
            owner->f_planned_cpb_duration[idx - 1] = fields_to_seconds(h, prev->i_cpb_duration);
        owner->f_planned_cpb_duration[idx] = fields_to_seconds(h, f->i_cpb_duration);
        prev = f;
        idx++;
    };
    // Goes through the frames in coding order, each non-B frame before the B-frames shown ahead of
    // it. For frames 1 to 5 typed B B P B P, with frame 3 as the owner, the plan lists 1, 2, 5, 4.
    while (cur < n && idx < VESK_LOOKAHEAD_MAX) {
        if (cur != owner_idx) {
            // An I-frame is its own reference, which selects the intra cost.
            const int p0 = is_i(frames[cur]->i_type) ? cur : last_nonb;
            plan(frames[cur], vesk_slicetype_frame_cost_vbv(h, a, frames, p0, cur, cur), frames[cur]->i_type);
        }
        for (int i = last_nonb + 1; i < cur && idx < VESK_LOOKAHEAD_MAX; i++)
            plan(frames[i], vesk_slicetype_frame_cost_vbv(h, a, frames, last_nonb, cur, i), VESK_TYPE_B);
        last_nonb = cur;
        cur++;
        while (cur < n && is_b(frames[cur]->i_type))
            cur++;
    }
    // Ends the plan for its reader. idx can reach VESK_LOOKAHEAD_MAX, so the type array needs one
    // entry more than that.
    owner->i_planned_type[idx] = VESK_TYPE_AUTO;
}

// Assigns types to the automatic frames at the head of the queue. frames[0] is the last non-B
// frame and frames[i] is queue entry i - 1. The whole window is typed because macroblock tree and
// the VBV plan need it, but only the first group keeps its types; the rest go back to automatic
// and are decided again on the next call.
void vesk_slicetype_analyse(vesk_encoder_t *h, int b_keyframe)
{
    const vesk_param_t &p = h->param;
    vesk_lookahead_t *look = h->lookahead;
    vesk_lowres_analysis_t a;
    vesk_frame_t *frames[VESK_LOOKAHEAD_MAX + 3] = {};
    const bool vbv_lookahead = p.rc.vbv_bufsize && p.rc.rc_lookahead;
    int max_search = std::min(look->next.i_size, VESK_LOOKAHEAD_MAX);
    // A fixed window length keeps the result from depending on how many frames happen to be queued
    // at this moment.
    if (p.deterministic)
        max_search = std::min(max_search, look->i_slicetype_length + !b_keyframe);

    VESK_ASSERT(h->frames.b_have_lowres);
    // With no earlier frame to predict from, the types stay automatic and vesk_slicetype_decide
    // settles the first frame.
    if (!look->last_nonb)
        return;
    frames[0] = look->last_nonb;
    int framecnt = 0;
    // Stops at the first frame with a requested type, so such types are never overwritten here.
    while (framecnt < max_search && look->next.list[framecnt]->i_type == VESK_TYPE_AUTO) {
        frames[framecnt + 1] = look->next.list[framecnt];
        framecnt++;
    }
    vesk_lowres_context_init(h, &a);
    if (!framecnt) {
        if (p.rc.mbtree)
            vesk_macroblock_tree(h, &a, frames, 0, b_keyframe);
        return;
    }

    // A frame forced to a non-key type at or past the interval leaves the last keyframe more
    // than keyint behind frames[0]: the next frame is then the keyframe, never frames[0] or below.
    const int keyint_limit = std::max(look->i_last_keyframe + p.keyint - frames[0]->i_frame, 1);
    int num_frames = framecnt;
    // Type decisions stop before the frame that must be a keyframe: with the last keyframe at 0,
    // keyint 250 and frames[0] at 248, the limit is 2 and only frame 1 is decided.
    const int orig_num_frames = p.intra_refresh ? framecnt : std::min(framecnt, keyint_limit - 1);

    // Macroblock tree with psy and the VBV plan look past the next keyframe and keep the longer
    // window.
    if (!(p.psy && p.rc.mbtree) && !vbv_lookahead)
        num_frames = orig_num_frames;
    if (!num_frames) {
        frames[1]->i_type = VESK_TYPE_I;
        return;
    }
    if (p.scenecut && vesk_scenecut(h, &a, frames, 0, 1, 1, orig_num_frames, max_search)) {
        frames[1]->i_type = VESK_TYPE_I;
        return;
    }

    // First index to be made automatic again at the end; lower ones keep what is decided here.
    int reset_start;
    if (p.bframes) {
        if (p.b_adapt == 2) {
            if (num_frames > 1) {
                char best[VESK_LOOKAHEAD_MAX + 1];
                slicetype_path(h, &a, frames, num_frames, best);
                for (int j = 1; j < num_frames; j++)
                    frames[j]->i_type = best[j - 1] == 'B' ? VESK_TYPE_B : VESK_TYPE_P;
            }
            frames[num_frames]->i_type = VESK_TYPE_P;
        } else if (p.b_adapt == 1) {
            const int nmb = scored_mb_count(h);
            int i = 0;
            while (i <= num_frames - 2) {
                const int cost2p1 = vesk_slicetype_frame_cost(h, &a, frames, i, i + 2, i + 2, 1);
                // If over half the scored macroblocks two frames ahead are intra, a B-frame
                // between would gain little, so both become P.
                if (frames[i + 2]->i_intra_mbs[2] > nmb / 2) {
                    frames[i + 1]->i_type = VESK_TYPE_P;
                    frames[i + 2]->i_type = VESK_TYPE_P;
                    i += 2;
                    continue;
                }
                const int cost1b1 = vesk_slicetype_frame_cost(h, &a, frames, i, i + 2, i + 1, 0);
                const int cost1p0 = vesk_slicetype_frame_cost(h, &a, frames, i, i + 1, i + 1, 0);
                const int cost2p0 = vesk_slicetype_frame_cost(h, &a, frames, i + 1, i + 2, i + 2, 0);
                // Compares two P-frames in a row with a B-frame and a P-frame at distance two, and
                // takes the P-frames only if they are strictly cheaper.
                if (cost1p0 + cost2p0 < cost1b1 + cost2p1) {
                    frames[i + 1]->i_type = VESK_TYPE_P;
                    i += 1;
                    continue;
                }
                frames[i + 1]->i_type = VESK_TYPE_B;
                int j;
                for (j = i + 2; j <= std::min(i + p.bframes, num_frames - 1); j++) {
                    // The limit per macroblock falls as the run grows: with a bias of 0 it is 250
                    // for the second B-frame, 200 for the third, and never under 30.
                    const int pthresh = std::max(300 - (50 - p.b_bias) * (j - i - 1), 30);
                    const int pcost = vesk_slicetype_frame_cost(h, &a, frames, i, j + 1, j + 1, 1);
                    if (pcost > pthresh * nmb || frames[j + 1]->i_intra_mbs[j - i + 1] > nmb / 3)
                        break;
                    frames[j]->i_type = VESK_TYPE_B;
                }
                // Whether the loop broke off or ran out, j is now the first frame outside the run
                // and closes it as P. It is at most num_frames.
                frames[j]->i_type = VESK_TYPE_P;
                i = j;
            }
            frames[num_frames]->i_type = VESK_TYPE_P;
        } else {
            // Fixed pattern: with three B-frames, frames 4, 8 and so on are P.
            const int m = std::min(num_frames - 1, p.bframes);
            for (int j = 1; j < num_frames; j++)
                frames[j]->i_type = j % (m + 1) ? VESK_TYPE_B : VESK_TYPE_P;
            frames[num_frames]->i_type = VESK_TYPE_P;
        }

        int num_bframes = 0;
        while (num_bframes < num_frames && frames[num_bframes + 1]->i_type == VESK_TYPE_B)
            num_bframes++;
        int num_analysed = num_frames;
        // Looks for a cut inside the first run of B-frames. The frame before it becomes P, so that
        // no B-frame has to be predicted across the change.
        if (p.scenecut)
            for (int j = 1; j <= num_bframes; j++)
                if (vesk_scenecut(h, &a, frames, j, j + 1, 0, orig_num_frames, max_search)) {
                    frames[j]->i_type = VESK_TYPE_P;
                    num_analysed = j;
                    break;
                }
        // Keeps the first B-frames and the P after them: for B B P the reset starts at 4. After a
        // cut at frame 1 it starts at 2. With b_keyframe set, all types go back to automatic, as
        // the analysis then serves only the frame already decided.
        reset_start = b_keyframe ? 1 : std::min(num_bframes + 2, num_analysed + 1);
    } else {
        for (int j = 1; j <= num_frames; j++)
            frames[j]->i_type = VESK_TYPE_P;
        reset_start = b_keyframe ? 1 : 2;
    }

    if (p.rc.mbtree)
        vesk_macroblock_tree(h, &a, frames, std::min(num_frames, p.keyint), b_keyframe);

    if (!p.intra_refresh)
        for (int j = keyint_limit; j <= num_frames; j += p.keyint) {
            frames[j]->i_type = VESK_TYPE_I;
            // Frames after the forced I-frame are left for a later call.
            reset_start = std::min(reset_start, j + 1);
            // In this mode the interval counts from the first B-frame shown before the I-frame,
            // the same rule by which vesk_slicetype_decide sets i_last_keyframe.
            if (p.open_gop == 2)
                while (j > 1 && is_b(frames[j - 1]->i_type))
                    j--;
        }

    // Must come before the reset below, because the plan reads the types of the whole window.
    if (vbv_lookahead)
        slicetype_plan_vbv(h, &a, frames, num_frames, b_keyframe);

    for (int j = reset_start; j <= num_frames; j++)
        frames[j]->i_type = VESK_TYPE_AUTO;
}

// Closes the next group of frames: it sets durations, settles types up to the first non-B frame,
// measures the costs rate control will need and puts the group at the head of the queue into
// coding order.
void vesk_slicetype_decide(vesk_encoder_t *h)
{
    const vesk_param_t &p = h->param;
    vesk_lookahead_t *look = h->lookahead;
    vesk_frame_queue_t &next = look->next;
    if (!next.i_size)
        return;

    const uint32_t tick = h->sps ? h->sps->vui.num_units_in_tick : 1;
    const uint32_t scale = h->sps && h->sps->vui.time_scale ? h->sps->vui.time_scale : 1;
    for (int i = 0; i < next.i_size; i++) {
        vesk_frame_t *frm = next.list[i];
        // The newest frame of a variable-rate queue has no later timestamp to measure against, so
        // it borrows the previous duration.
        const bool last_vfr = p.vfr_input && i == next.i_size - 1;
        if (p.vfr_input)
            frm->i_duration = last_vfr ? (int)h->i_prev_duration : (int)(2 * (next.list[i + 1]->i_pts - frm->i_pts));
        else
            frm->i_duration = pic_struct_fields[vesk_clip3(frm->i_pic_struct, 0, 9)];
        h->i_prev_duration = frm->i_duration;
        h->i_largest_duration = std::max<int64_t>(h->i_largest_duration, frm->i_duration);
        frm->f_duration = (float)frm->i_duration * (float)tick / (float)scale;
        // Frames stay queued over several calls, so the display clock advances only for those not
        // counted yet.
        if (!last_vfr && frm->i_frame > h->i_disp_fields_last_frame) {
            frm->i_field_cnt = (int)h->i_disp_fields;
            h->i_disp_fields += frm->i_duration;
            h->i_disp_fields_last_frame = frm->i_frame;
        } else if (last_vfr) {
            frm->i_field_cnt = (int)h->i_disp_fields;
            frm->i_duration = (int)h->i_prev_duration;
        }
    }

    if (p.rc.b_stat_read) {
        // Types of the first pass; once its entries run out rate control falls back to constant QP
        // and the frames left get 0, which the walk below decides like any automatic frame.
        for (int i = 0; i < next.i_size; i++)
            next.list[i]->i_type = vesk_ratecontrol_slice_type(h, next.list[i]->i_frame);
    } else if ((p.bframes && p.b_adapt) || p.scenecut || p.rc.mbtree || (p.rc.vbv_bufsize && p.rc.rc_lookahead)) {
        vesk_slicetype_analyse(h, 0);
    }

    // Walks until a frame that is not B ends the group; bframes is then its index. The walk is
    // bounded, because at the B-frame limit or at the end of the queue the frame is made P.
    int bframes = 0, brefs = 0;
    for (;; bframes++) {
        vesk_frame_t *frm = next.list[bframes];
        // Below normal mode the pyramid setting doubles as the number of reference B-frames
        // allowed: 0 for none, 1 for strict.
        if (frm->i_type == VESK_TYPE_BREF && p.b_pyramid < VESK_B_PYRAMID_NORMAL && brefs == p.b_pyramid) {
            frm->i_type = VESK_TYPE_B;
            vesk_log(h, VESK_LOG_WARNING, "B-ref at frame %d incompatible with B-pyramid %s \n", frm->i_frame,
                     b_pyramid_names[p.b_pyramid]);
        } else if (frm->i_type == VESK_TYPE_BREF && p.b_pyramid == VESK_B_PYRAMID_NORMAL && brefs &&
                   p.ref <= brefs + 3) {
            frm->i_type = VESK_TYPE_B;
            vesk_log(h, VESK_LOG_WARNING, "B-ref at frame %d incompatible with B-pyramid %s and %d reference frames\n",
                     frm->i_frame, b_pyramid_names[p.b_pyramid], p.ref);
        }
        if (frm->i_type == VESK_TYPE_KEYFRAME)
            frm->i_type = p.open_gop ? VESK_TYPE_I : VESK_TYPE_IDR;

        if ((!p.intra_refresh || frm->i_frame == 0) && frm->i_frame - look->i_last_keyframe >= p.keyint) {
            const int asked = frm->i_type;
            // The first frame has nothing to predict from: it is an IDR frame whatever was asked.
            if (asked == VESK_TYPE_AUTO || asked == VESK_TYPE_I || frm->i_frame == 0)
                frm->i_type = p.open_gop && look->i_last_keyframe >= 0 ? VESK_TYPE_I : VESK_TYPE_IDR;
            if (asked != VESK_TYPE_AUTO && asked != VESK_TYPE_IDR && asked != VESK_TYPE_I)
                vesk_log(h, VESK_LOG_WARNING,
                         "specified frame type (%d) at %d is not compatible with keyframe interval\n", asked,
                         frm->i_frame);
        }
        if (frm->i_type == VESK_TYPE_I && frm->i_frame - look->i_last_keyframe >= p.min_keyint) {
            if (p.open_gop) {
                look->i_last_keyframe = frm->i_frame;
                // Counts from the first B-frame shown before this I-frame, matching the step back
                // in vesk_slicetype_analyse.
                if (p.open_gop == 2)
                    look->i_last_keyframe -= bframes;
                frm->b_keyframe = 1;
            } else {
                frm->i_type = VESK_TYPE_IDR;
            }
        }
        if (frm->i_type == VESK_TYPE_IDR) {
            look->i_last_keyframe = frm->i_frame;
            frm->b_keyframe = 1;
            // B-frames cannot refer across an IDR frame, so the group ends one frame earlier: B B
            // IDR becomes B P, and the IDR stays in the queue to start the next group.
            if (bframes > 0) {
                bframes--;
                next.list[bframes]->i_type = VESK_TYPE_P;
            }
        }

        // A null entry marks the end of the queue. Since no later frame could serve as reference,
        // the current one must not be B.
        if (bframes == p.bframes || !next.list[bframes + 1]) {
            if (is_b(frm->i_type))
                vesk_log(h, VESK_LOG_WARNING, "specified frame type is not compatible with max B-frames\n");
            if (frm->i_type == VESK_TYPE_AUTO || is_b(frm->i_type))
                frm->i_type = VESK_TYPE_P;
        }
        if (frm->i_type == VESK_TYPE_BREF)
            brefs++;
        if (frm->i_type == VESK_TYPE_AUTO)
            frm->i_type = VESK_TYPE_B;
        else if (!is_b(frm->i_type))
            break;
    }

    // The last frame of a variable-rate queue kept its place in display time uncounted, to be
    // counted once a later timestamp gives its duration; leaving now, it is counted with the
    // duration it leaves with.
    for (int i = 0; i <= bframes; i++) {
        vesk_frame_t *frm = next.list[i];
        if (frm->i_frame > h->i_disp_fields_last_frame) {
            h->i_disp_fields += frm->i_duration;
            h->i_disp_fields_last_frame = frm->i_frame;
        }
    }

    next.list[bframes]->i_bframes = (uint8_t)bframes;
    if (bframes)
        next.list[bframes - 1]->b_last_minigop_bframe = 1;
    // Without a requested reference B-frame, the middle one is chosen: index 1 of either two or
    // three.
    if (bframes > 1 && p.b_pyramid && !brefs) {
        next.list[bframes / 2]->i_type = VESK_TYPE_BREF;
        brefs++;
    }

    // Cost of the frame rate control will see first, and of its B-frames for the VBV rows.
    vesk_frame_t *frames[VESK_BFRAME_MAX + 2] = {};
    frames[0] = look->last_nonb;
    for (int i = 0; i <= bframes; i++)
        frames[i + 1] = next.list[i];
    // Constant QP under a VBV (a second pass fallen back to it) still needs the row costs of the
    // frame and of its B-frames for the row-level control.
    if (p.rc.rc_method != VESK_RC_CQP || p.rc.vbv_bufsize) {
        vesk_lowres_analysis_t a;
        vesk_lowres_context_init(h, &a);
        // Without a past frame (a caller-forced P as the very first frame) only intra is measured.
        const int p0 = is_i(frames[bframes + 1]->i_type) || !frames[0] ? bframes + 1 : 0;
        vesk_slicetype_frame_cost(h, &a, frames, p0, bframes + 1, bframes + 1, 0);
        // The row-level control also needs the intra rows of the non-B frame and the rows of each
        // B-frame.
        if ((p0 != bframes + 1 || bframes) && p.rc.vbv_bufsize && frames[0]) {
            vesk_slicetype_frame_cost(h, &a, frames, bframes + 1, bframes + 1, bframes + 1, 0);
            int b0 = 0;
            for (int i = 1; i <= bframes; i++) {
                // A reference B-frame spans the whole group; a plain one ends at the next frame
                // that is not a plain B. With three B-frames and the reference at 2, the pairs are
                // (0, 2), (0, 4) and (2, 4).
                int p1 = bframes + 1;
                if (frames[i]->i_type != VESK_TYPE_BREF)
                    for (p1 = i + 1; p1 <= bframes && frames[p1]->i_type == VESK_TYPE_B; p1++)
                        ;
                vesk_slicetype_frame_cost(h, &a, frames, b0, p1, i, 0);
                if (frames[i]->i_type == VESK_TYPE_BREF)
                    b0 = i;
            }
        }
    }

    // Frames of a pass that began with statistics have lowres planes only with a VBV; one that fell
    // back to constant QP has no statistics left, yet the analysis needs those planes.
    if (!p.rc.b_stat_read && h->frames.b_have_lowres && frames[bframes + 1]->i_type == VESK_TYPE_P &&
        p.weightp > 0 && frames[0])
        vesk_weights_analyse(h, frames[bframes + 1], frames[0], 0);

    // Coding order: the non-B frame, then the reference B-frames, then the others.
    int64_t pts[VESK_BFRAME_MAX + 1];
    vesk_frame_t *order[VESK_BFRAME_MAX + 1];
    int n = 0;
    // Timestamps are saved in display order before the list is overwritten, so that coding slot i
    // can take the i-th of them and they keep rising.
    for (int i = 0; i <= bframes; i++)
        pts[i] = next.list[i]->i_pts;
    const int first_frame = next.list[0]->i_frame;
    // Display order B BREF B P, entries 0 to 3, becomes 3, 1, 0, 2.
    order[n++] = next.list[bframes];
    for (int i = 0; i < bframes; i++)
        if (next.list[i]->i_type == VESK_TYPE_BREF)
            order[n++] = next.list[i];
    for (int i = 0; i < bframes; i++)
        if (next.list[i]->i_type == VESK_TYPE_B)
            order[n++] = next.list[i];
    for (int i = 0; i <= bframes; i++) {
        next.list[i] = order[i];
        next.list[i]->i_reordered_pts = pts[i];
        next.list[i]->i_coded = first_frame + i;
    }
    // Runs after the reordering because the delay counters must advance in coding order. The first
    // coded frame carries the durations of the whole group.
    for (int i = 0; i <= bframes; i++) {
        vesk_slicetype_calculate_durations(h, next.list[i], &h->i_cpb_delay, &h->i_coded_fields);
        if (i)
            next.list[0]->f_planned_cpb_duration[i - 1] = fields_to_seconds(h, next.list[i - 1]->i_cpb_duration);
        next.list[0]->f_planned_cpb_duration[i] = fields_to_seconds(h, next.list[i]->i_cpb_duration);
    }
}

// Hands rate control the cost of the frame being coded and sets up its row costs. It measures
// nothing itself but rebuilds the distances under which the lookahead stored the results.
int vesk_slicetype_rc_cost(vesk_encoder_t *h)
{
    vesk_frame_t *fenc = h->fenc;
    const vesk_param_t &p = h->param;
    // A frame the lookahead never measured (no quarter-size caches) keeps the cost it carries.
    if (!fenc->lowres_costs[0][0] || !fenc->i_row_satds[0][0])
        return fenc->i_satd;
    vesk_frame_t *frames[VESK_BFRAME_MAX + 2] = {};
    int p0 = 0, p1, b;
    if (is_i(fenc->i_type)) {
        p1 = b = 0;
    } else if (fenc->i_type == VESK_TYPE_P) {
        p1 = b = fenc->i_bframes + 1;
    } else {
        // Picture order counts rise by two per frame: with count 4 between references 0 and 8, b
        // is 2 and p1 is 4.
        b = (fenc->i_poc - h->fref0[0]->i_poc) / 2;
        p1 = b + (h->fref1[0]->i_poc - fenc->i_poc) / 2;
    }
    // Only the coded frame is read: it stands at index b.
    frames[b] = fenc;

    int cost = fenc->i_cost_est[b - p0][p1 - b];
    // A negative estimate would mean that this pair of distances was never measured, so the
    // lookahead must have used the same references.
    VESK_ASSERT(cost >= 0);
    if (p.rc.mbtree && !p.rc.b_stat_read) {
        cost = vesk_slicetype_frame_cost_recalculate(h, frames, p0, p1, b);
        // Refreshes the intra rows with the same offsets; only the side effect on the rows is
        // wanted. At b == 0 they have just been done.
        if (b && p.rc.vbv_bufsize)
            vesk_slicetype_frame_cost_recalculate(h, frames, b, b, b);
    } else if (p.rc.aq_mode) {
        cost = fenc->i_cost_est_aq[b - p0][p1 - b];
    }
    fenc->i_row_satd = fenc->i_row_satds[b - p0][p1 - b];
    // The reconstructed frame gets its own copy of the rows, so the intra refresh correction below
    // does not alter those of the source frame.
    if (h->fdec) {
        h->fdec->i_row_satd = h->fdec->i_row_satds[b - p0][p1 - b];
        h->fdec->i_satd = cost;
        memcpy(h->fdec->i_row_satd, fenc->i_row_satd, h->mb.i_mb_height * sizeof(int));
        if (!is_i(fenc->i_type))
            memcpy(h->fdec->i_row_satds[0][0], fenc->i_row_satds[0][0], h->mb.i_mb_height * sizeof(int));
    }

    if (p.intra_refresh && p.rc.vbv_bufsize && fenc->i_type == VESK_TYPE_P && h->fdec) {
        const int ip_factor = (int)(256 * p.rc.ipratio);
        // The band's columns inside the picture: the wave's end (and, once it has crossed the
        // picture, its start) lies past the last column.
        const int last_col = std::min(h->fdec->i_pir_end_col, h->mb.i_mb_width - 1);
        for (int y = 0; y < h->mb.i_mb_height; y++) {
            const int mb_xy = y * h->mb.i_mb_width;
            for (int x = h->fdec->i_pir_start_col; x <= last_col; x++) {
                const int xy = mb_xy + x;
                // A 16-bit cost times a 16-bit factor (ipratio or an inverse quantiser scale of
                // up to 65535) needs more than int.
                const int diff = (int)(((int64_t)fenc->i_intra_cost[xy] * ip_factor + 128) >> 8) -
                                 (fenc->lowres_costs[b - p0][p1 - b][xy] & VESK_LOWRES_COST_MASK);
                const int diff_row = p.rc.aq_mode && fenc->i_inv_qscale_factor
                                         ? (int)(((int64_t)diff * fenc->i_inv_qscale_factor[xy] + 128) >> 8)
                                         : diff;
                h->fdec->i_row_satd[y] += diff_row;
                cost += diff;
            }
        }
    }
    return cost;
}
