// Macroblock analysis driver and intra analysis.
#include "encoder/analyse.h"
#include "encoder/analyse_inter.h"

#include <cstdlib>
#include <cstring>

#include "common/base.h"
#include "common/cabac.h"
#include "common/frame.h"
#include "common/predict.h"
#include "encoder/cabac.h"
#include "encoder/cavlc.h"
#include "encoder/costs.h"
#include "encoder/macroblock.h"
#include "encoder/ratecontrol.h"
#include "encoder/rdo.h"
#include "encoder/trellis.h"

namespace {

// Position of a block in the cache arrays. These are 8 entries wide, so position - 1 is the left
// neighbour and position - 8 the one above.
inline int cidx(int block) { return vesk_block_cache_index[block]; }
// The searches add up in 64 bits; this brings a sum back to int, capped at VESK_COST_MAX, the
// value that also stands for "not searched".
inline int i64_to_cost(int64_t v) { return v < VESK_COST_MAX ? (int)v : VESK_COST_MAX; }

// Rows of the mode lists: no neighbour, left only, top only, left and top, all three.
inline int list_row(int n)
{
    // Top-left matters only together with left and top: left and top-left without top give row 1.
    if ((n & (VESK_NEIGHBOUR_LEFT | VESK_NEIGHBOUR_TOP | VESK_NEIGHBOUR_TOPLEFT)) ==
        (VESK_NEIGHBOUR_LEFT | VESK_NEIGHBOUR_TOP | VESK_NEIGHBOUR_TOPLEFT))
        return 4;
    return (n & VESK_NEIGHBOUR_LEFT ? 1 : 0) + (n & VESK_NEIGHBOUR_TOP ? 2 : 0);
}

constexpr int8_t vesk_i16x16_mode_list[5][5] = {
    {VESK_PRED_I16_DC_128, -1},
    {VESK_PRED_I16_DC_LEFT, VESK_PRED_I16_H, -1},
    {VESK_PRED_I16_DC_TOP, VESK_PRED_I16_V, -1},
    {VESK_PRED_I16_V, VESK_PRED_I16_H, VESK_PRED_I16_DC, -1},
    {VESK_PRED_I16_V, VESK_PRED_I16_H, VESK_PRED_I16_DC, VESK_PRED_I16_P, -1},
};
constexpr int8_t vesk_chroma_mode_list[5][5] = {
    {VESK_PRED_I8C_DC_128, -1},
    {VESK_PRED_I8C_DC_LEFT, VESK_PRED_I8C_H, -1},
    {VESK_PRED_I8C_DC_TOP, VESK_PRED_I8C_V, -1},
    {VESK_PRED_I8C_V, VESK_PRED_I8C_H, VESK_PRED_I8C_DC, -1},
    {VESK_PRED_I8C_V, VESK_PRED_I8C_H, VESK_PRED_I8C_DC, VESK_PRED_I8C_P, -1},
};
// The first index says whether top-right samples are avoided, which drops DDL and VL. Lists of six
// or more entries start with DC, H and V; the block searches rely on that when they go on at list
// + 3 after the three-mode comparison.
constexpr int8_t vesk_i4x4_mode_list[2][5][10] = {
    {
        {VESK_PRED_I4_DC_128, -1},
        {VESK_PRED_I4_DC_LEFT, VESK_PRED_I4_H, VESK_PRED_I4_HU, -1},
        {VESK_PRED_I4_DC_TOP, VESK_PRED_I4_V, VESK_PRED_I4_DDL, VESK_PRED_I4_VL, -1},
        {VESK_PRED_I4_DC, VESK_PRED_I4_H, VESK_PRED_I4_V, VESK_PRED_I4_DDL, VESK_PRED_I4_VL, VESK_PRED_I4_HU, -1},
        {VESK_PRED_I4_DC, VESK_PRED_I4_H, VESK_PRED_I4_V, VESK_PRED_I4_DDL, VESK_PRED_I4_DDR, VESK_PRED_I4_VR,
         VESK_PRED_I4_HD, VESK_PRED_I4_VL, VESK_PRED_I4_HU, -1},
    },
    {
        {VESK_PRED_I4_DC_128, -1},
        {VESK_PRED_I4_DC_LEFT, VESK_PRED_I4_H, VESK_PRED_I4_HU, -1},
        {VESK_PRED_I4_DC_TOP, VESK_PRED_I4_V, -1},
        {VESK_PRED_I4_DC, VESK_PRED_I4_H, VESK_PRED_I4_V, VESK_PRED_I4_HU, -1},
        {VESK_PRED_I4_DC, VESK_PRED_I4_H, VESK_PRED_I4_V, VESK_PRED_I4_DDR, VESK_PRED_I4_VR, VESK_PRED_I4_HD,
         VESK_PRED_I4_HU, -1},
    },
};
// Further modes tried by a shortcut: [macroblock avoids top-right][block's list has a ninth
// entry][favours vertical].
constexpr int8_t vesk_intra_shortcut_list[2][2][2][5] = {
    {{{VESK_PRED_I4_HU, -1}, {VESK_PRED_I4_DDL, VESK_PRED_I4_VL, -1}},
     {{VESK_PRED_I4_DDR, VESK_PRED_I4_HD, VESK_PRED_I4_HU, -1},
      {VESK_PRED_I4_DDL, VESK_PRED_I4_DDR, VESK_PRED_I4_VR, VESK_PRED_I4_VL, -1}}},
    {{{VESK_PRED_I4_HU, -1}, {-1}},
     {{VESK_PRED_I4_DDR, VESK_PRED_I4_HD, VESK_PRED_I4_HU, -1}, {VESK_PRED_I4_DDR, VESK_PRED_I4_VR, -1}}},
};

// This table and the next are indexed by subme, 0 to 10, and scale the inter cost: the first in
// halves, so that 3 means 1.5 times, the second in quarters, so that 5 means 1.25 times.
constexpr int vesk_intra_fast_factor[11] = {2, 2, 2, 3, 3, 4, 4, 4, 4, 4, 4};
constexpr int vesk_intra_4x4_skip_factor[11] = {4, 4, 4, 5, 5, 5, 6, 6, 6, 6, 6};
// Scales, in 1/256, the cost of one, two or three 8x8 blocks up to a whole macroblock: by 4, by 2
// and by about 4/3.
constexpr int vesk_intra_cost_scale[3] = {1024, 512, 341};

// Counts the modes before the -1 that ends each list; a list without that end would be read past
// its bounds.
inline int list_length(const int8_t *l)
{
    int n = 0;
    while (l[n] >= 0)
        n++;
    return n;
}

inline int ue_len(int v) { return vesk_ue_size((uint32_t)v); }

// Luma 4x4 block b at stride 16 / 32.
inline pixel *fenc4(vesk_mb_t &mb, int b)
{
    return mb.p_fenc[0] + 4 * vesk_block_x[b] + 4 * vesk_block_y[b] * VESK_FENC_STRIDE;
}
inline pixel *fdec4(vesk_mb_t &mb, int b)
{
    return mb.p_fdec[0] + 4 * vesk_block_x[b] + 4 * vesk_block_y[b] * VESK_FDEC_STRIDE;
}
inline pixel *fenc8(vesk_mb_t &mb, int i) { return mb.p_fenc[0] + 8 * (i & 1) + 8 * (i >> 1) * VESK_FENC_STRIDE; }
inline pixel *fdec8(vesk_mb_t &mb, int i) { return mb.p_fdec[0] + 8 * (i & 1) + 8 * (i >> 1) * VESK_FDEC_STRIDE; }

// Predicted 4x4/8x8 mode of a block: the smaller coded mode of its left and top neighbours,
// DC when either is not available.
int predicted_mode(const vesk_encoder_t *h, int block)
{
    // Reads the cache, so the modes of the blocks coded earlier in the macroblock must have been
    // stored there. A negative entry marks a neighbour without a mode and wins the minimum, which
    // leads to DC.
    const int i = cidx(block);
    int l = h->mb.cache.intra4x4_modes[i - 1], t = h->mb.cache.intra4x4_modes[i - 8];
    l = l < 0 ? l : vesk_pred_mode_fix_i4(l);
    t = t < 0 ? t : vesk_pred_mode_fix_i4(t);
    const int p = l < t ? l : t;
    return p < 0 ? VESK_PRED_I4_DC : p;
}

// Gives DDL and VL defined top-right samples when the block has a top but no top-right neighbour.
inline void emulate_topright(vesk_encoder_t *h, int b)
{
    pixel *dst = fdec4(h->mb, b);
    // Repeats the last sample above the block over the four positions to its right, as H.264
    // prescribes. That is why the mode lists may hold DDL and VL for a block without a top-right
    // neighbour.
    if ((h->mb.i_neighbour4[b] & (VESK_NEIGHBOUR_TOP | VESK_NEIGHBOUR_TOPRIGHT)) == VESK_NEIGHBOUR_TOP)
        memset(dst - VESK_FDEC_STRIDE + 4, dst[3 - VESK_FDEC_STRIDE], 4);
}

// (b & 5) == 5 picks blocks 5, 7, 13 and 15, the right-hand column, whose top-right samples lie
// beyond the macroblock's right edge.
inline bool avoid_block4(const vesk_mb_analysis_t *a, int b) { return a->b_avoid_topright && (b & 5) == 5; }
inline bool avoid_block8(const vesk_mb_analysis_t *a, int i) { return a->b_avoid_topright && (i & 1); }

// Writes the prediction over the block in the reconstruction, where the callers compare it with
// the source or encode on top of it.
void predict_i4(vesk_encoder_t *h, int b, int mode)
{
    if (h->mb.b_lossless)
        vesk_mb_lossless_predict_4x4(h, fdec4(h->mb, b), b, mode);
    else
        h->predict_functions.i4[mode](fdec4(h->mb, b));
}

void predict_i8(vesk_encoder_t *h, int i, int mode, const uint8_t *edge)
{
    if (h->mb.b_lossless)
        vesk_mb_lossless_predict_8x8(h, fdec8(h->mb, i), i, mode, edge);
    else
        h->predict_functions.i8[mode](fdec8(h->mb, i), edge);
}

void predict_chroma(vesk_encoder_t *h, int mode)
{
    if (h->mb.b_lossless)
        vesk_mb_lossless_predict_chroma(h, mode);
    else {
        h->predict_functions.i8c[mode](h->mb.p_fdec[1]);
        h->predict_functions.i8c[mode](h->mb.p_fdec[2]);
    }
}

void predict_i16(vesk_encoder_t *h, int mode)
{
    if (h->mb.b_lossless)
        vesk_mb_lossless_predict_16x16(h, mode);
    else
        h->predict_functions.i16[mode](h->mb.p_fdec[0]);
}

// Keeps what the luma search has coded, so that the macroblock need not be coded again in full.
// The counts are copied by rows of four, row y starting at cache entry 12 + 8 * y. The searches
// call this before their last block is coded, so that block's part is not valid yet.
void save_luma(vesk_encoder_t *h, pixel *rec, uint32_t nnz[4], int *cbp)
{
    vesk_mb_t &mb = h->mb;
    h->mc_functions.copy[VESK_BLOCK_16X16](rec, 16, mb.p_fdec[0], VESK_FDEC_STRIDE, 16);
    for (int y = 0; y < 4; y++)
        memcpy(&nnz[y], &mb.cache.nonzero_count[12 + 8 * y], 4);
    *cbp = mb.i_cbp_luma;
}

// ---- bits of the intra rate-distortion costs ----

// coded_block_flag context of a 4x4-family block of an intra macroblock (unavailable counts as coded).
int cbf_ctx(const vesk_encoder_t *h, int cat, int cache_pos)
{
    const uint8_t *nnz = h->mb.cache.nonzero_count;
    const int l = nnz[cache_pos - 1], t = nnz[cache_pos - 8];
    const int a = l == VESK_NNZ_UNAVAILABLE ? 1 : l != 0;
    const int b = t == VESK_NNZ_UNAVAILABLE ? 1 : t != 0;
    return vesk_cabac_coded_block_flag_base[cat] + a + 2 * b;
}

// Prices a bin without writing it. The entropy table is read at s ^ b and adds 1/256 bits; the
// state then moves on as in real coding, so that later bins of the same context are priced from
// the right state.
inline void cabac_bin(vesk_cabac_t *cb, int ctx, int b)
{
    const int s = cb->state[ctx];
    cb->i_bits_q8 += vesk_cabac_entropy[s ^ b];
    cb->state[ctx] = vesk_cabac_transition[s][b];
}

// One bin says whether the mode is the predicted one. If not, three bins follow, lowest bit first,
// with the predicted value left out of the numbering: for pred 2 and mode 5, rem is 4 and the bins
// are 0, 0, 1.
void cabac_pred_mode(vesk_cabac_t *cb, int pred, int mode)
{
    if (mode == pred)
        cabac_bin(cb, 68, 1);
    else {
        cabac_bin(cb, 68, 0);
        const int rem = mode - (mode > pred);
        cabac_bin(cb, 69, rem & 1);
        cabac_bin(cb, 69, (rem >> 1) & 1);
        cabac_bin(cb, 69, (rem >> 2) & 1);
    }
}

// CAVLC coeff_token class of a block from the counts at its left and top cache positions.
int cavlc_class(const vesk_encoder_t *h, int cache_pos)
{
    const uint8_t *nnz = h->mb.cache.nonzero_count;
    const int l = nnz[cache_pos - 1], t = nnz[cache_pos - 8];
    int nc;
    // With both neighbours the mean is rounded up, so counts 3 and 4 give 4. With one its count is
    // used alone, and with none 0.
    if (l != VESK_NNZ_UNAVAILABLE && t != VESK_NNZ_UNAVAILABLE)
        nc = (l + t + 1) >> 1;
    else if (l != VESK_NNZ_UNAVAILABLE)
        nc = l;
    else if (t != VESK_NNZ_UNAVAILABLE)
        nc = t;
    else
        nc = 0;
    return vesk_cavlc_nc_class[nc < 16 ? nc : 16];
}

// Length of the CAVLC coeff_token for "no coefficients" in each class, so that empty blocks are
// priced without a call to the residual sizer.
constexpr int zero_token_bits[4] = {1, 2, 4, 6};

inline void cabac_copy(vesk_encoder_t *h, vesk_cabac_t *cb)
{
    // One copy spans two fields, so state must directly follow i_bits_q8 in vesk_cabac_t. Pricing
    // works on the copy and leaves the encoder's contexts as they were for the next candidate.
    memcpy(&cb->i_bits_q8, &h->cabac.i_bits_q8, sizeof(cb->i_bits_q8) + sizeof(cb->state));
}

inline uint64_t cost_from_bits(const vesk_encoder_t *h, uint64_t dist, int64_t bits, int lambda2, bool q8)
{
    (void)h;
    // Both forms land on the same scale, distortion times 256. With distortion 10, lambda2 100 and
    // 3 bits the result is 2560 + 300 = 2860; in 1/256 bits the same 3 bits are 768, and (76800 +
    // 128) >> 8 is again 300.
    if (q8)
        return dist * 256 + (((uint64_t)bits * (uint64_t)lambda2 + 128) >> 8);
    return dist * 256 + (uint64_t)bits * (uint64_t)lambda2;
}

// Tells whether the 8x8 transform may be chosen for an inter macroblock. It can't span partitions
// smaller than 8x8, so P_8x8 qualifies only when its four sub-partitions are whole.
bool transform_8x8_type(const vesk_mb_t &mb)
{
    switch (mb.i_type) {
    case P_L0:
    case B_DIRECT:
    case B_8x8:
        return true;
    case P_8x8:
        for (int k = 0; k < 4; k++)
            if (mb.i_sub_partition[k] != SUB_L0_8x8)
                return false;
        return true;
    default:
        return mb.i_type >= B_L0_L0 && mb.i_type <= B_BI_BI;
    }
}

}  // namespace

// ---- quantiser search (rate-distortion level 3) ----

void vesk_analyse_qp_search(vesk_encoder_t *h, vesk_mb_analysis_t *a, int (*rd_cost)(vesk_encoder_t *, int))
{
    // Tries QPs around the current one and leaves the best in mb with its chroma QP. The lambda2
    // stays that of the starting QP, so the costs can be compared with each other. rd_cost also
    // refreshes mb.cbp, which the tests below read after each call; on equal costs the QP tried
    // first stays.
    vesk_mb_t &mb = h->mb;
    const int qpmin = h->param.rc.qpmin, qpmax = h->param.rc.qpmax;
    const int orig = mb.i_qp;
    const int orig_cost = rd_cost(h, a->i_lambda2);
    int bcost = orig_cost;
    int bqp = orig;
    const int origcbp = mb.cbp[mb.i_mb_xy];
    const int last = mb.i_last_qp;
    bool last_tried = false;

    auto cost_at = [&](int qp) {
        mb.i_qp = qp;
        mb.i_chroma_qp = h->chroma_qp_table[qp];
        return rd_cost(h, a->i_lambda2);
    };

    // Without coefficients a higher QP has nothing left to save, so only the way down is searched.
    const int dirs[2] = {origcbp ? 1 : -1, -1};
    for (int k = 0; k < (origcbp ? 2 : 1); k++) {
        const int d = dirs[k];
        // One failure more is allowed with psy-RD (a strength, not the psy switch) and towards
        // the last QP; each direction walks from the cost at orig, not from the other's best.
        const int threshold = (mb.i_psy_rd ? 1 : 0) + ((d == -1 && last < orig) || (d == 1 && last > orig));
        int qp = orig, failures = 0, prevcost = orig_cost;
        int tried_qp = -1, tried_cost = VESK_COST_MAX;
        if (d == -1 && !origcbp) {
            // Lower QPs close to an empty macroblock are likely to leave it empty too, so the
            // first look is as far down as the walk could get on failures alone: from QP 30 with
            // threshold 1 that is 28. If it is still empty, this direction ends. If not, the cost
            // is kept for the walk to pick up when it arrives there.
            const int jump = orig - threshold - 1 > qpmin ? orig - threshold - 1 : qpmin;
            const int c = cost_at(jump);
            if (!mb.cbp[mb.i_mb_xy]) {
                // The last QP lies above one that already leaves nothing coded, so it is taken as
                // covered and not priced at the end.
                if (last > jump)
                    last_tried = true;
                continue;
            }
            tried_qp = jump;
            tried_cost = c;
        }
        while (qp + d >= qpmin && qp + d <= qpmax) {
            qp += d;
            if (qp == last)
                last_tried = true;
            int c;
            if (qp == tried_qp)
                c = tried_cost;
            else
                c = cost_at(qp);
            if (c < bcost) {
                bcost = c;
                bqp = qp;
            }
            // Each step is compared with the step before, not with the best: with threshold 1,
            // costs 100, 103, 101 count one failure at 103 and reset at 101, so the walk goes on.
            failures = c < prevcost ? 0 : failures + 1;
            prevcost = c;
            if (failures > threshold)
                break;
            // On the way up, once no coefficients are left, a still higher QP can't remove more.
            if (d == 1 && qp != tried_qp && !mb.cbp[mb.i_mb_xy])
                break;
        }
    }
    // The previous macroblock's QP is in range; the test keeps a stray one from being coded.
    if (!last_tried && last >= qpmin && last <= qpmax) {
        const int c = cost_at(last);
        if (c < bcost) {
            bcost = c;
            bqp = last;
        }
    }
    mb.i_qp = bqp;
    mb.i_chroma_qp = h->chroma_qp_table[bqp];
    // Another QP may suit the other transform size, so the flag is flipped and priced once. It is
    // flipped back only if that costs more; on a tie the new size stays.
    if (bqp != orig && h->param.transform_8x8 && h->pps->transform_8x8_mode_flag && transform_8x8_type(mb)) {
        mb.b_transform_8x8 ^= 1;
        const int c = rd_cost(h, a->i_lambda2);
        if (c > bcost)
            mb.b_transform_8x8 ^= 1;
    }
}

int vesk_pred_mode_fix_i16(int mode) { return vesk_cabac_i16_mode_coded[mode]; }
int vesk_pred_mode_fix_chroma(int mode) { return vesk_cabac_chroma_mode_coded[mode]; }
int vesk_pred_mode_fix_i4(int mode) { return vesk_cabac_i4_mode_coded(mode); }

const int8_t *vesk_analyse_i16x16_modes(int n) { return vesk_i16x16_mode_list[list_row(n)]; }
const int8_t *vesk_analyse_chroma_modes(int n) { return vesk_chroma_mode_list[list_row(n)]; }
const int8_t *vesk_analyse_i4x4_modes(int n, int b_avoid) { return vesk_i4x4_mode_list[b_avoid ? 1 : 0][list_row(n)]; }

// ---- luma search ----

// Every mode's cost "not searched".
static void reset_intra_mode_costs(vesk_mb_analysis_t *a)
{
    for (int m = 0; m < 7; m++)
        a->i_cost_i16x16_mode[m] = VESK_COST_MAX;
    for (int m = 0; m < 12; m++)
        for (int i = 0; i < 4; i++)
            a->i_cost_i8x8_mode[m][i] = VESK_COST_MAX;
}

// 16x16: V, H and DC at once where all neighbours are there (planar only when the threshold T
// still allows), else every available mode; B macroblocks pay their type's bits.
static void intra_i16x16(vesk_encoder_t *h, vesk_mb_analysis_t *a, int64_t T)
{
    vesk_mb_t &mb = h->mb;
    const vesk_pixel_functions_t &pf = h->pixel_functions;
    const int lambda = a->i_lambda;
    pixel *fenc = mb.p_fenc[0], *fdec = mb.p_fdec[0];
    const int8_t *list16 = vesk_analyse_i16x16_modes(mb.i_neighbour_intra);
    a->i_cost_i16x16 = VESK_COST_MAX;
    a->i_mode_i16x16 = list16[0];
    // With all neighbours there, one call compares three modes. The factors 1, 3, 3 and, for
    // planar, 5 are the Exp-Golomb lengths of the coded modes 0 to 3, the same bits that the other
    // branch gets from ue_len.
    if (!mb.b_lossless && list_row(mb.i_neighbour_intra) == 4) {
        int res[3];
        pf.intra_mode_cmp_x3_i16(fenc, fdec, res);
        const int c[3] = {res[0] + lambda, res[1] + 3 * lambda, res[2] + 3 * lambda};
        const int modes[3] = {VESK_PRED_I16_V, VESK_PRED_I16_H, VESK_PRED_I16_DC};
        for (int k = 0; k < 3; k++) {
            a->i_cost_i16x16_mode[modes[k]] = c[k];
            if (c[k] < a->i_cost_i16x16) {
                a->i_cost_i16x16 = c[k];
                a->i_mode_i16x16 = modes[k];
            }
        }
        if (T >= a->i_cost_i16x16) {
            h->predict_functions.i16[VESK_PRED_I16_P](fdec);
            const int cp = pf.mode_cmp[VESK_BLOCK_16X16](fenc, VESK_FENC_STRIDE, fdec, VESK_FDEC_STRIDE) + 5 * lambda;
            a->i_cost_i16x16_mode[VESK_PRED_I16_P] = cp;
            if (cp < a->i_cost_i16x16) {
                a->i_cost_i16x16 = cp;
                a->i_mode_i16x16 = VESK_PRED_I16_P;
            }
        }
    } else {
        for (const int8_t *m = list16; *m >= 0; m++) {
            predict_i16(h, *m);
            const int c = pf.mode_cmp[VESK_BLOCK_16X16](fenc, VESK_FENC_STRIDE, fdec, VESK_FDEC_STRIDE) +
                          lambda * ue_len(vesk_pred_mode_fix_i16(*m));
            a->i_cost_i16x16_mode[*m] = c;
            if (c < a->i_cost_i16x16) {
                a->i_cost_i16x16 = c;
                a->i_mode_i16x16 = *m;
            }
        }
    }
    // Only the winner's cost carries the type bits. The costs by mode stay without them, which is
    // enough for vesk_analyse_intra_rd_refine, as it compares them only with each other.
    if (h->sh.i_type == VESK_SLICE_TYPE_B)
        a->i_cost_i16x16 += 9 * lambda;
}

// The best mode of 8x8 block i from its filtered edge: its cost (the predicted mode 3 lambda
// cheaper) in the return value, the mode in *mode. Every mode tried keeps its cost with the
// mode's bits in i_cost_i8x8_mode.
static int i8x8_block_search(vesk_encoder_t *h, vesk_mb_analysis_t *a, int i, const uint8_t *edge,
                             vesk_pixel_cmp_t cmp8, int *mode)
{
    vesk_mb_t &mb = h->mb;
    const vesk_pixel_functions_t &pf = h->pixel_functions;
    const int lambda = a->i_lambda;
    const int p = predicted_mode(h, 4 * i);
    const bool avoid = avoid_block8(a, i);
    const int8_t *list = vesk_analyse_i4x4_modes(mb.i_neighbour8[i], avoid);
    const int n = list_length(list);
    int best = VESK_COST_MAX, best_mode = list[0];
    const int8_t *further = list;
    pixel *enc = fenc8(mb, i);
    if (!mb.b_lossless && n >= 6) {
        int res[3];
        pf.intra_mode_cmp_x3_i8(enc, edge, res);
        // Vertical counts as favoured when H costs more than V. This is read before the predicted
        // mode gets its discount, so it reflects the prediction error alone.
        const int favour_v = res[1] > res[0];
        const int modes[3] = {VESK_PRED_I4_V, VESK_PRED_I4_H, VESK_PRED_I4_DC};
        for (int k = 0; k < 3; k++) {
            if (modes[k] == p)
                res[k] -= 3 * lambda;
            // With the earlier discount of 3 lambda, the predicted mode is stored with 1 lambda
            // and the others with 4, matching their 1 and 4 bits.
            a->i_cost_i8x8_mode[modes[k]][i] = res[k] + 4 * lambda;
        }
        // Order DC, H, V.
        const int order[3] = {2, 1, 0};
        // The comparison is strict, so on equal costs DC beats H and H beats V.
        for (int k : order)
            if (res[k] < best) {
                best = res[k];
                best_mode = modes[k];
            }
        // When the rate-distortion level exceeds the fast-intra flag, the rest of the list is
        // tried; otherwise only the directions near the better of V and H. A right-hand block that
        // avoids top-right has seven modes, fails n >= 9 and so gets at most HU.
        further = a->i_rd_level > a->b_fast_intra ? list + 3
                                                   : vesk_intra_shortcut_list[a->b_avoid_topright][n >= 9][favour_v];
    }
    for (const int8_t *m = further; *m >= 0; m++) {
        // A negative cost means that the predicted mode's error is smaller than its 3 lambda
        // discount. Below level 2, where no refinement follows, that is good enough to stop.
        if (best < 0 && a->i_rd_level <= 1)
            break;
        predict_i8(h, i, *m, edge);
        int c = cmp8(enc, VESK_FENC_STRIDE, fdec8(mb, i), VESK_FDEC_STRIDE);
        if (vesk_pred_mode_fix_i4(*m) == p)
            c -= 3 * lambda;
        if (c < best) {
            best = c;
            best_mode = *m;
        }
        a->i_cost_i8x8_mode[*m][i] = c + 4 * lambda;
    }
    *mode = best_mode;
    return best;
}

// 8x8: block by block, each coded before the next is searched, until the sum passes what
// 16x16 or the inter cost S already give. Returns false when 4x4 is not worth a search.
static bool intra_i8x8(vesk_encoder_t *h, vesk_mb_analysis_t *a, int64_t S)
{
    vesk_mb_t &mb = h->mb;
    const vesk_pixel_functions_t &pf = h->pixel_functions;
    const int lambda = a->i_lambda;
    const int subme = vesk_clip3(h->param.subme, 0, 10);
    const bool satd = !(mb.b_lossless || h->param.subme < 2);
    const vesk_pixel_cmp_t cmp8 = satd ? pf.satd8[VESK_BLOCK_8X8] : pf.mode_cmp[VESK_BLOCK_8X8];
    // Each block adds its best cost plus 3 lambda, so these 4 lambda supply the missing one per
    // block: the predicted mode then costs 1 lambda and another 4. B slices add their type's bits.
    int64_t w = lambda * 4 + (h->sh.i_type == VESK_SLICE_TYPE_B ? 9 * lambda : 0);
    // Without rate-distortion these costs decide directly, so the search may stop as soon as it
    // has lost. With it the limit is VESK_COST_MAX, because the blocks' modes are still needed for
    // the exact pricing.
    const int64_t T8 = a->i_rd_level == 0 ? (S < a->i_cost_i16x16 ? S : a->i_cost_i16x16) : VESK_COST_MAX;
    mb.i_cbp_luma = 0;
    int i = 0;
    for (;; i++) {
        alignas(16) uint8_t edge[36];
        h->predict_functions.i8_filter(fdec8(mb, i), edge, mb.i_neighbour8[i], 7);
        int best_mode;
        const int best = i8x8_block_search(h, a, i, edge, cmp8, &best_mode);
        a->i_mode_i8x8[i] = best_mode;
        w += best + 3 * lambda;
        // The last block isn't coded, since no later block of this macroblock predicts from it.
        if (w > T8 || i == 3)
            break;
        predict_i8(h, i, best_mode, edge);
        vesk_mb_encode_intra8x8(h, i, a->i_qp);
        int8_t *c = &mb.cache.intra4x4_modes[cidx(4 * i)];
        // The mode goes to the four 4x4 entries that the block covers, so predicted_mode finds it
        // from whichever side it is read.
        c[0] = c[1] = c[8] = c[9] = (int8_t)best_mode;
    }
    int64_t w8;
    if (i == 3) {
        a->i_cost_i8x8 = i64_to_cost(w);
        // Only a complete search is saved. The coefficients of three blocks are copied, as the
        // fourth has not been coded.
        if (mb.i_reuse_intra) {
            save_luma(h, mb.saved_i8x8_rec, mb.saved_i8x8_nnz, &mb.saved_i8x8_cbp);
            if (mb.i_reuse_intra == 2)
                h->mc_functions.copy_aligned(mb.saved_i8x8_coefs, h->dct.luma8x8, sizeof(h->dct.luma8x8[0]) * 3);
        }
        w8 = w;
    } else {
        a->i_cost_i8x8 = VESK_COST_MAX;
        // The sum of the blocks done so far is stretched to four: stopping after the second block
        // with 1000 gives (1000 * 512) >> 8 = 2000.
        w8 = (w * vesk_intra_cost_scale[i]) >> 8;
    }
    // With subme 8 and an inter cost of 1000 the limit is (6 * 1000) >> 2 = 1500. If both 16x16
    // and 8x8 cost more than that, 4x4 is not expected to catch up with inter.
    const int64_t limit = (vesk_intra_4x4_skip_factor[subme] * S) >> 2;
    return !(limit < (a->i_cost_i16x16 < w8 ? a->i_cost_i16x16 : w8));
}

// The best mode of 4x4 block b: its cost (the predicted mode 3 lambda cheaper; a free one
// ends the search) in the return value, the mode in *mode.
static int i4x4_block_search(vesk_encoder_t *h, vesk_mb_analysis_t *a, int b, int *mode)
{
    vesk_mb_t &mb = h->mb;
    const vesk_pixel_functions_t &pf = h->pixel_functions;
    const int lambda = a->i_lambda;
    const int p = predicted_mode(h, b);
    // Has to run before the comparisons, because the modes that read top-right take their samples
    // from the reconstruction.
    emulate_topright(h, b);
    const bool avoid = avoid_block4(a, b);
    const int8_t *list = vesk_analyse_i4x4_modes(mb.i_neighbour4[b], avoid);
    const int n = list_length(list);
    int best = VESK_COST_MAX, best_mode = list[0];
    const int8_t *further = list;
    pixel *enc = fenc4(mb, b), *dec = fdec4(mb, b);
    if (!mb.b_lossless && n >= 6) {
        int res[3];
        pf.intra_mode_cmp_x3_i4(enc, dec, res);
        const int favour_v = res[1] > res[0];
        const int modes[3] = {VESK_PRED_I4_V, VESK_PRED_I4_H, VESK_PRED_I4_DC};
        for (int k = 0; k < 3; k++)
            if (modes[k] == p)
                res[k] -= 3 * lambda;
        const int order[3] = {2, 1, 0};
        for (int k : order)
            if (res[k] < best) {
                best = res[k];
                best_mode = modes[k];
            }
        // A best cost of zero or less can hardly be improved, so further is set to the -1 at the
        // end of the list and the loop below does nothing.
        further = best <= 0                         ? list + n
                  : a->i_rd_level > a->b_fast_intra ? list + 3
                                                    : vesk_intra_shortcut_list[a->b_avoid_topright][n >= 9][favour_v];
    }
    for (const int8_t *m = further; *m >= 0; m++) {
        predict_i4(h, b, *m);
        int c = pf.mode_cmp[VESK_BLOCK_4X4](enc, VESK_FENC_STRIDE, dec, VESK_FDEC_STRIDE);
        if (vesk_pred_mode_fix_i4(*m) == p) {
            c -= 3 * lambda;
            if (c <= 0) {
                best = c;
                best_mode = *m;
                break;
            }
        }
        if (c < best) {
            best = c;
            best_mode = *m;
        }
    }
    *mode = best_mode;
    return best;
}

// 4x4: block by block, each coded before the next is searched, until the sum passes the best
// of 8x8, 16x16 and the inter cost S (with rate-distortion, a margin above it).
static void intra_i4x4(vesk_encoder_t *h, vesk_mb_analysis_t *a, int64_t S)
{
    vesk_mb_t &mb = h->mb;
    const int lambda = a->i_lambda;
    int64_t T4 = a->i_cost_i8x8;
    if (S < T4)
        T4 = S;
    if (a->i_cost_i16x16 < T4)
        T4 = a->i_cost_i16x16;
    // The exact costs may rank the types differently, so 4x4 gets some room: a limit of 800
    // becomes 1000, or 900 with fast intra. The product is formed in 64 bits, as T4 may be
    // VESK_COST_MAX.
    if (a->i_rd_level > 0)
        T4 = T4 * (10 - a->b_fast_intra) / 8;
    // Of the 40 lambda, 16 complete the mode bits of the sixteen blocks, as in the 8x8 search. The
    // other 24 are a fixed handicap against 4x4.
    int64_t w = lambda * 40 + (h->sh.i_type == VESK_SLICE_TYPE_B ? 9 * lambda : 0);
    mb.i_cbp_luma = 0;
    for (int b = 0; b < 16; b++) {
        int best_mode;
        const int best = i4x4_block_search(h, a, b, &best_mode);
        a->i_mode_i4x4[b] = best_mode;
        w += best + 3 * lambda;
        if (w > T4) {
            // Passing the limit before the last block drops 4x4 altogether. At block 15 the sum is
            // complete, so it is kept even when it lies above the limit.
            if (b < 15) {
                a->i_cost_i4x4 = VESK_COST_MAX;
                return;
            }
            break;
        }
        // Blocks are coded in order because the next one predicts from their reconstruction and
        // their stored mode; after the last there is no next.
        if (b < 15) {
            predict_i4(h, b, best_mode);
            vesk_mb_encode_intra4x4(h, b, a->i_qp);
            mb.cache.intra4x4_modes[cidx(b)] = (int8_t)best_mode;
        }
    }
    a->i_cost_i4x4 = i64_to_cost(w);
    if (mb.i_reuse_intra) {
        save_luma(h, mb.saved_i4x4_rec, mb.saved_i4x4_nnz, &mb.saved_i4x4_cbp);
        if (mb.i_reuse_intra == 2)
            h->mc_functions.copy_aligned(mb.saved_i4x4_coefs, h->dct.luma4x4, sizeof(h->dct.luma4x4[0]) * 15);
    }
}

void vesk_analyse_intra_luma(vesk_encoder_t *h, vesk_mb_analysis_t *a, int i_inter_cost)
{
    const uint32_t parts = h->sh.i_type == VESK_SLICE_TYPE_I ? h->param.analyse_intra : h->param.analyse;
    const int subme = vesk_clip3(h->param.subme, 0, 10);
    const int64_t S = i_inter_cost;
    // With fast intra, a 16x16 cost this far above the inter cost ends the search.
    const int64_t T = a->b_fast_intra ? (vesk_intra_fast_factor[subme] * S) >> 1 : VESK_COST_MAX;

    reset_intra_mode_costs(a);
    intra_i16x16(h, a, T);
    // With fast intra, subme 8 and an inter cost of 1000, T is (4 * 1000) >> 1 = 2000. Beyond that
    // the 8x8 and 4x4 costs stay at VESK_COST_MAX.
    if (T < a->i_cost_i16x16)
        return;
    if ((parts & VESK_ANALYSE_I8X8) && !intra_i8x8(h, a, S))
        return;
    if (parts & VESK_ANALYSE_I4X4)
        intra_i4x4(h, a, S);
}

// ---- chroma search ----

void vesk_analyse_intra_chroma(vesk_encoder_t *h, vesk_mb_analysis_t *a)
{
    vesk_mb_t &mb = h->mb;
    const vesk_pixel_functions_t &pf = h->pixel_functions;
    // vesk_analyse_update_cache asks for chroma for each intra type it writes, but the result
    // doesn't depend on the luma type. A cost below VESK_COST_MAX shows that the search has been
    // done.
    if (a->i_cost_chroma < VESK_COST_MAX)
        return;
    const int lambda = a->i_lambda;
    const int8_t *list = vesk_analyse_chroma_modes(mb.i_neighbour_intra);
    for (int m = 0; m < 7; m++)
        a->i_cost_chroma_mode[m] = VESK_COST_MAX;
    auto cmp8 = [&](int p) {
        return pf.mode_cmp[VESK_BLOCK_8X8](mb.p_fenc[p], VESK_FENC_STRIDE, mb.p_fdec[p], VESK_FDEC_STRIDE);
    };
    a->i_mode_chroma = list[0];
    if (!mb.b_lossless && list_row(mb.i_neighbour_intra) == 4) {
        int ru[3], rv[3];
        pf.intra_mode_cmp_x3_i8c(mb.p_fenc[1], mb.p_fdec[1], ru);
        pf.intra_mode_cmp_x3_i8c(mb.p_fenc[2], mb.p_fdec[2], rv);
        predict_chroma(h, VESK_PRED_I8C_P);
        const int plane = cmp8(1) + cmp8(2);
        // DC, H, V from the three-mode comparisons.
        a->i_cost_chroma_mode[VESK_PRED_I8C_DC] = ru[0] + rv[0] + lambda * 1;
        a->i_cost_chroma_mode[VESK_PRED_I8C_H] = ru[1] + rv[1] + lambda * 3;
        a->i_cost_chroma_mode[VESK_PRED_I8C_V] = ru[2] + rv[2] + lambda * 3;
        a->i_cost_chroma_mode[VESK_PRED_I8C_P] = plane + lambda * 5;
    } else {
        for (const int8_t *m = list; *m >= 0; m++) {
            predict_chroma(h, *m);
            a->i_cost_chroma_mode[*m] = cmp8(1) + cmp8(2) + lambda * ue_len(vesk_pred_mode_fix_chroma(*m));
        }
    }
    a->i_cost_chroma = VESK_COST_MAX;
    for (const int8_t *m = list; *m >= 0; m++)
        if (a->i_cost_chroma_mode[*m] < a->i_cost_chroma) {
            a->i_cost_chroma = a->i_cost_chroma_mode[*m];
            a->i_mode_chroma = *m;
        }
    mb.i_chroma_mode = a->i_mode_chroma;
}

// ---- rate-distortion costs of intra blocks ----

uint64_t vesk_rd_cost_i4x4(vesk_encoder_t *h, int lambda2, int block, int mode)
{
    // Prices one mode of one block. The caller must have written that mode's prediction to the
    // reconstruction; the encode below turns it into the decoded block, from which the distortion
    // is taken. The block's count in the cache is left as this mode made it.
    vesk_mb_t &mb = h->mb;
    const int pos = cidx(block);
    vesk_mb_encode_intra4x4(h, block, mb.i_qp);
    const uint64_t d =
        (uint64_t)vesk_rd_distortion(h, VESK_BLOCK_4X4, 0, 4 * vesk_block_x[block], 4 * vesk_block_y[block]);
    const int p = predicted_mode(h, block);
    const int coded = vesk_pred_mode_fix_i4(mode);
    const int nz = mb.cache.nonzero_count[pos];
    if (h->param.cabac) {
        alignas(16) vesk_cabac_t cb;
        cabac_copy(h, &cb);
        cabac_pred_mode(&cb, p, coded);
        cabac_bin(&cb, cbf_ctx(h, VESK_CAT_LUMA_4X4, pos), nz != 0);
        if (nz)
            vesk_cabac_size_residual(h, &cb, VESK_CAT_LUMA_4X4, h->dct.luma4x4[block]);
        return cost_from_bits(h, d, cb.i_bits_q8, lambda2, true);
    }
    // One flag bit if the mode is the predicted one, otherwise the flag and three more bits.
    int64_t bits = coded == p ? 1 : 4;
    const int cls = cavlc_class(h, pos);
    if (nz) {
        // The CAVLC sizers add to a counter shared through h, so it is cleared before the block is
        // sized and read right after.
        h->out.bs.i_bits_encoded = 0;
        vesk_cavlc_size_residual(h, VESK_CAT_LUMA_4X4, h->dct.luma4x4[block], cls);
        bits += h->out.bs.i_bits_encoded;
    } else
        bits += zero_token_bits[cls];
    return cost_from_bits(h, d, bits, lambda2, false);
}

uint64_t vesk_rd_cost_i8x8(vesk_encoder_t *h, int lambda2, int block, int mode)
{
    vesk_mb_t &mb = h->mb;
    // The block's bit is cleared first, so that a mode without coefficients isn't priced with the
    // bit an earlier one left behind. The other three blocks' bits are used as they stand.
    mb.i_cbp_luma &= ~(1 << block);
    mb.b_transform_8x8 = 1;
    vesk_mb_encode_intra8x8(h, block, mb.i_qp);
    const uint64_t d = (uint64_t)vesk_rd_distortion(h, VESK_BLOCK_8X8, 0, 8 * (block & 1), 8 * (block >> 1));
    const int p = predicted_mode(h, 4 * block);
    const int coded = vesk_pred_mode_fix_i4(mode);
    if (h->param.cabac) {
        alignas(16) vesk_cabac_t cb;
        cabac_copy(h, &cb);
        cabac_pred_mode(&cb, p, coded);
        const int cur = mb.i_cbp_luma, left = mb.cache.i_cbp_left, top = mb.cache.i_cbp_top;
        // For each 8x8 block, the word and the bit that hold its left and top neighbours: block 0
        // looks at bit 1 of the left macroblock and bit 2 of the top one, block 3 at bits 2 and 1
        // of the current macroblock.
        const int lw[4] = {left, cur, left, cur}, lb[4] = {1, 0, 3, 2};
        const int tw[4] = {top, top, cur, cur}, tb[4] = {2, 3, 0, 1};
        for (int k = 0; k < 4; k++) {
            // A missing neighbour, marked -1, counts as coded. The context runs from 73 with both
            // neighbours coded to 76 with neither.
            const int ba = lw[k] == -1 ? 1 : (lw[k] >> lb[k]) & 1, bb = tw[k] == -1 ? 1 : (tw[k] >> tb[k]) & 1;
            cabac_bin(&cb, 76 - ba - 2 * bb, (cur >> k) & 1);
        }
        if (cur & (1 << block))
            vesk_cabac_size_residual_8x8(h, &cb, h->dct.luma8x8[block]);
        return cost_from_bits(h, d, cb.i_bits_q8, lambda2, true);
    }
    h->out.bs.i_bits_encoded = 0;
    int64_t bits = coded == p ? 1 : 4;
    // CAVLC codes the whole pattern in one number, so the price of this block also depends on the
    // bits of the others. The caller must therefore start each mode from the same pattern.
    bits += ue_len(vesk_cavlc_cbp_to_code[0][mb.i_cbp_chroma * 16 + mb.i_cbp_luma]);
    vesk_cavlc_size_luma8x8(h, block, block);
    bits += h->out.bs.i_bits_encoded;
    return cost_from_bits(h, d, bits, lambda2, false);
}

uint64_t vesk_rd_cost_chroma_intra(vesk_encoder_t *h, int lambda2, int mode, int b_dct)
{
    vesk_mb_t &mb = h->mb;
    const vesk_pixel_functions_t &pf = h->pixel_functions;
    // With b_dct 0 nothing is encoded and the chroma samples, coefficients and i_cbp_chroma are
    // priced as they stand. That is right if this mode was the last one encoded, or if the bare
    // prediction is to be judged with no residual.
    if (b_dct)
        vesk_mb_encode_chroma(h, 0, mb.i_chroma_qp);
    const uint64_t d =
        (uint64_t)pf.ssd[VESK_BLOCK_8X8](mb.p_fenc[1], VESK_FENC_STRIDE, mb.p_fdec[1], VESK_FDEC_STRIDE) +
        (uint64_t)pf.ssd[VESK_BLOCK_8X8](mb.p_fenc[2], VESK_FENC_STRIDE, mb.p_fdec[2], VESK_FDEC_STRIDE);
    mb.i_chroma_mode = mode;
    const int cbp = mb.i_cbp_chroma;
    const int left = mb.cache.i_cbp_left, top = mb.cache.i_cbp_top;
    if (h->param.cabac) {
        alignas(16) vesk_cabac_t cb;
        cabac_copy(h, &cb);
        vesk_cabac_size_chroma_mode(h, &cb);
        // A neighbour's word holds its chroma pattern in bits 4 and 5 and its chroma DC flags in
        // bits 9 and 10. A missing neighbour counts as 0 for the pattern here, but as coded for
        // the DC flags below.
        const int lc = left == -1 ? 0 : (left >> 4) & 3, tc = top == -1 ? 0 : (top >> 4) & 3;
        cabac_bin(&cb, 77 + (lc != 0) + 2 * (tc != 0), cbp != 0);
        if (cbp) {
            cabac_bin(&cb, 81 + (lc == 2) + 2 * (tc == 2), cbp == 2);
            for (int p = 0; p < 2; p++) {
                const int coded = mb.cache.nonzero_count[cidx(25 + p)] != 0;
                const int a = left == -1 ? 1 : (left >> (9 + p)) & 1, b = top == -1 ? 1 : (top >> (9 + p)) & 1;
                cabac_bin(&cb, 97 + a + 2 * b, coded);
                if (coded)
                    vesk_cabac_size_residual(h, &cb, VESK_CAT_CHROMA_DC, h->dct.chroma_dc[p]);
            }
            if (cbp == 2)
                for (int b = 16; b < 24; b++) {
                    const int pos = cidx(b);
                    const int coded = mb.cache.nonzero_count[pos] != 0;
                    cabac_bin(&cb, cbf_ctx(h, VESK_CAT_CHROMA_AC, pos), coded);
                    // The AC block starts at coefficient 1, because the DC values are coded
                    // separately in chroma_dc.
                    if (coded)
                        vesk_cabac_size_residual(h, &cb, VESK_CAT_CHROMA_AC, h->dct.luma4x4[b] + 1);
                }
        }
        return cost_from_bits(h, d, cb.i_bits_q8, lambda2, true);
    }
    int64_t bits = ue_len(vesk_pred_mode_fix_chroma(mode));
    h->out.bs.i_bits_encoded = 0;
    if (cbp) {
        for (int p = 0; p < 2; p++) {
            // An empty chroma DC block still costs its 2-bit token.
            if (mb.cache.nonzero_count[cidx(25 + p)])
                vesk_cavlc_size_residual(h, VESK_CAT_CHROMA_DC, h->dct.chroma_dc[p], 4);
            else
                bits += 2;
        }
        if (cbp == 2)
            for (int b = 16; b < 24; b++) {
                const int pos = cidx(b);
                const int cls = cavlc_class(h, pos);
                if (mb.cache.nonzero_count[pos])
                    vesk_cavlc_size_residual(h, VESK_CAT_CHROMA_AC, h->dct.luma4x4[b] + 1, cls);
                else
                    bits += zero_token_bits[cls];
            }
    }
    bits += h->out.bs.i_bits_encoded;
    return cost_from_bits(h, d, bits, lambda2, false);
}

// ---- rate-distortion re-pricing and refinement ----

void vesk_analyse_intra_rd(vesk_encoder_t *h, vesk_mb_analysis_t *a, int i_ceiling)
{
    // Replaces the estimated cost of each type by the macroblock's rate-distortion cost. A type
    // above the ceiling is set to VESK_COST_MAX and so drops out. Each type is first written to mb
    // by vesk_analyse_update_cache, because the pricing reads the type, the modes and the
    // transform size there.
    vesk_mb_t &mb = h->mb;
    if (a->i_cost_i16x16 <= i_ceiling) {
        mb.i_type = I_16x16;
        vesk_analyse_update_cache(h, a);
        a->i_cost_i16x16 = vesk_rd_cost_mb(h, a->i_lambda2);
    } else
        a->i_cost_i16x16 = VESK_COST_MAX;
    if (a->i_cost_i4x4 <= i_ceiling && a->i_cost_i4x4 < VESK_COST_MAX) {
        mb.i_type = I_4x4;
        vesk_analyse_update_cache(h, a);
        a->i_cost_i4x4 = vesk_rd_cost_mb(h, a->i_lambda2);
    } else
        a->i_cost_i4x4 = VESK_COST_MAX;
    if (a->i_cost_i8x8 <= i_ceiling && a->i_cost_i8x8 < VESK_COST_MAX) {
        mb.i_type = I_8x8;
        vesk_analyse_update_cache(h, a);
        a->i_cost_i8x8 = vesk_rd_cost_mb(h, a->i_lambda2);
        // Kept because pricing another type would overwrite it; the refinement of 8x8 blocks
        // starts from this pattern.
        a->i_cbp_i8x8 = mb.i_cbp_luma;
    } else
        a->i_cost_i8x8 = VESK_COST_MAX;
}

void vesk_analyse_intra_rd_refine(vesk_encoder_t *h, vesk_mb_analysis_t *a)
{
    vesk_mb_t &mb = h->mb;
    // The refinement may change the modes, after which the results saved by the search no longer
    // belong to them.
    mb.i_reuse_intra = 0;

    if (mb.i_type == I_16x16) {
        const int chosen = a->i_mode_i16x16;
        // Only modes whose estimate is close to the chosen one's are priced again: with 800 for
        // the chosen mode, others may cost up to 900. The chosen mode needs no second run, as its
        // cost is already known.
        const int64_t limit = (int64_t)a->i_cost_i16x16_mode[chosen] * 9 / 8;
        int best = a->i_cost_i16x16, best_mode = chosen;
        for (const int8_t *m = vesk_analyse_i16x16_modes(mb.i_neighbour_intra); *m >= 0; m++) {
            if (*m == chosen || a->i_cost_i16x16_mode[*m] > limit)
                continue;
            mb.i_intra16x16_mode = *m;
            const int c = vesk_rd_cost_mb(h, a->i_lambda2);
            if (c < best) {
                best = c;
                best_mode = *m;
            }
        }
        a->i_mode_i16x16 = best_mode;
        a->i_cost_i16x16 = best;
        mb.i_intra16x16_mode = best_mode;
    }

    // Chroma, for every intra type.
    const int8_t *clist = vesk_analyse_chroma_modes(mb.i_neighbour_intra);
    if (list_length(clist) > 1) {
        // The same filter with a wider margin: at a best estimate of 800, others must stay below
        // 1000.
        const int64_t limit = (int64_t)a->i_cost_chroma * 5 / 4;
        int8_t cand[7];
        int n = 0;
        for (const int8_t *m = clist; *m >= 0; m++)
            if (*m != a->i_mode_chroma && a->i_cost_chroma_mode[*m] < limit)
                cand[n++] = *m;
        if (n) {
            const int l2 = (int)vesk_lambda2_tab[mb.i_chroma_qp];
            // The macroblock was last encoded with this chroma mode, so its samples and
            // coefficients are still in place and only the bits have to be counted.
            uint64_t best = vesk_rd_cost_chroma_intra(h, l2, a->i_mode_chroma, 0);
            int best_mode = a->i_mode_chroma, best_cbp = mb.i_cbp_chroma;
            for (int k = 0; k < n; k++) {
                predict_chroma(h, cand[k]);
                // Once a mode has left no chroma residual, a mode with one is unlikely to win. The
                // remaining candidates are then judged by their bare prediction, with i_cbp_chroma
                // staying at 0.
                const uint64_t c = vesk_rd_cost_chroma_intra(h, l2, cand[k], mb.i_cbp_chroma != 0);
                if (c < best) {
                    best = c;
                    best_mode = cand[k];
                    best_cbp = mb.i_cbp_chroma;
                }
            }
            a->i_mode_chroma = best_mode;
            mb.i_chroma_mode = best_mode;
            mb.i_cbp_chroma = best_cbp;
        }
    }

    if (mb.i_type == I_4x4) {
        for (int b = 0; b < 16; b++) {
            emulate_topright(h, b);
            const int8_t *list = vesk_analyse_i4x4_modes(mb.i_neighbour4[b], avoid_block4(a, b));
            uint64_t best = UINT64_MAX;
            int best_mode = a->i_mode_i4x4[b];
            uint32_t rows[4] = {};
            uint8_t nnz = 0;
            pixel *dec = fdec4(mb, b);
            // The whole list is priced here, as the 4x4 search stores no costs by mode that could
            // thin it out.
            for (const int8_t *m = list; *m >= 0; m++) {
                predict_i4(h, b, *m);
                const uint64_t c = vesk_rd_cost_i4x4(h, a->i_lambda2, b, *m);
                if (c < best) {
                    best = c;
                    best_mode = *m;
                    for (int y = 0; y < 4; y++)
                        memcpy(&rows[y], dec + y * VESK_FDEC_STRIDE, 4);
                    nnz = mb.cache.nonzero_count[cidx(b)];
                }
            }
            // The reconstruction now holds the last mode tried, which need not be the best. The
            // following blocks predict from these samples and take their contexts from this count,
            // so the winner's are put back before moving on.
            for (int y = 0; y < 4; y++)
                memcpy(dec + y * VESK_FDEC_STRIDE, &rows[y], 4);
            mb.cache.nonzero_count[cidx(b)] = nnz;
            a->i_mode_i4x4[b] = best_mode;
            mb.cache.intra4x4_modes[cidx(b)] = (int8_t)best_mode;
        }
    } else if (mb.i_type == I_8x8) {
        for (int i = 0; i < 4; i++) {
            const int chosen = a->i_mode_i8x8[i];
            // With an estimate of 800 for the chosen mode, others may cost up to 1100. Modes the
            // search left out are still at VESK_COST_MAX and are passed over.
            const int64_t limit = (int64_t)a->i_cost_i8x8_mode[chosen][i] * 11 / 8;
            alignas(16) uint8_t edge[36];
            pixel *dec = fdec8(mb, i);
            h->predict_functions.i8_filter(dec, edge, mb.i_neighbour8[i], 7);
            uint64_t best = UINT64_MAX;
            int best_mode = chosen, best_cbp = a->i_cbp_i8x8;
            pixel bottom[8], right[7];
            uint16_t nnz_rows[2] = {0, 0};
            const int pos = cidx(4 * i);
            for (const int8_t *m = vesk_analyse_i4x4_modes(mb.i_neighbour8[i], avoid_block8(a, i)); *m >= 0; m++) {
                if (a->i_cost_i8x8_mode[*m][i] > limit)
                    continue;
                predict_i8(h, i, *m, edge);
                // Each mode starts from the pattern agreed on so far, not from what the mode
                // before it left behind.
                mb.i_cbp_luma = a->i_cbp_i8x8;
                const uint64_t c = vesk_rd_cost_i8x8(h, a->i_lambda2, i, *m);
                if (c < best) {
                    best = c;
                    best_mode = *m;
                    best_cbp = mb.i_cbp_luma;
                    // Only the samples that later blocks of the macroblock can predict from are
                    // kept: the bottom row and, for the two left blocks, the right column. That
                    // column needs just seven samples, because its eighth is the end of the bottom
                    // row.
                    memcpy(bottom, dec + 7 * VESK_FDEC_STRIDE, 8);
                    if (!(i & 1))
                        for (int y = 0; y < 7; y++)
                            right[y] = dec[7 + y * VESK_FDEC_STRIDE];
                    memcpy(&nnz_rows[0], &mb.cache.nonzero_count[pos], 2);
                    memcpy(&nnz_rows[1], &mb.cache.nonzero_count[pos + 8], 2);
                }
            }
            a->i_cbp_i8x8 = best_cbp;
            mb.i_cbp_luma = best_cbp;
            // If no mode passed the limit, the buffers were never filled and must not be copied
            // back; the chosen mode and the old pattern then stay.
            if (best != UINT64_MAX) {
                memcpy(dec + 7 * VESK_FDEC_STRIDE, bottom, 8);
                if (!(i & 1))
                    for (int y = 0; y < 7; y++)
                        dec[7 + y * VESK_FDEC_STRIDE] = right[y];
                memcpy(&mb.cache.nonzero_count[pos], &nnz_rows[0], 2);
                memcpy(&mb.cache.nonzero_count[pos + 8], &nnz_rows[1], 2);
            }
            a->i_mode_i8x8[i] = best_mode;
            int8_t *c = &mb.cache.intra4x4_modes[pos];
            c[0] = c[1] = c[8] = c[9] = (int8_t)best_mode;
        }
    }
}

// ---- decision write-back ----

void vesk_analyse_update_cache(vesk_encoder_t *h, vesk_mb_analysis_t *a)
{
    // Copies the analysis result for mb.i_type into mb, where pricing and encoding read it. i_type
    // must be set first, and the call is repeated whenever another type is to be priced.
    vesk_mb_t &mb = h->mb;
    // The intra types fix the transform size too, so that the decision left in mb (and the
    // psy-trellis set-up that reads it) agrees with the type whichever pricing ran last.
    switch (mb.i_type) {
    case I_4x4:
        mb.b_transform_8x8 = 0;
        for (int b = 0; b < 16; b++)
            mb.cache.intra4x4_modes[cidx(b)] = (int8_t)a->i_mode_i4x4[b];
        vesk_analyse_intra_chroma(h, a);
        break;
    case I_8x8:
        mb.b_transform_8x8 = 1;
        for (int i = 0; i < 4; i++) {
            int8_t *c = &mb.cache.intra4x4_modes[cidx(4 * i)];
            c[0] = c[1] = c[8] = c[9] = (int8_t)a->i_mode_i8x8[i];
        }
        vesk_analyse_intra_chroma(h, a);
        break;
    case I_16x16:
        mb.b_transform_8x8 = 0;
        mb.i_intra16x16_mode = a->i_mode_i16x16;
        vesk_analyse_intra_chroma(h, a);
        break;
    case I_PCM:
        break;
    default:
        if (!vesk_analyse_update_cache_inter(h, a))
            vesk_log(h, VESK_LOG_ERROR, "internal error (invalid MB type)\n");
        break;
    }
}

// ---- weighted references ----

void vesk_analyse_weight_reference_rows(vesk_encoder_t *h, int end)
{
    // Weights the luma rows of the references in steps, as far as the search needs them.
    // i_lines_weighted counts from the top of the upper padding, not from the first picture row,
    // and is shared by the weighted entries.
    const int padv = 32 << (h->param.interlaced ? 1 : 0);
    int j = 0;
    while (j < h->i_ref0 && !h->sh.weight[j][0].weight_table)
        j++;
    if (j >= h->i_ref0)
        return;
    vesk_frame_t *ref = h->fref0[j];
    const int stride = ref->i_stride[0];
    // The goal is the whole plane with both paddings, or 16 rows past end if that is less. With
    // 720 lines and 32 rows of padding the plane has 784 rows; an end of 100 stops at 32 + 100 +
    // 16 = 148.
    int target = 2 * padv + ref->i_lines[0];
    if (padv + end + 16 < target)
        target = padv + end + 16;
    const int done = h->fenc->i_lines_weighted;
    // Rows already weighted are never weighted again (an earlier end may lie further down).
    if (target <= done)
        return;
    h->fenc->i_lines_weighted = target;
    // Start of the first new row, 32 samples into the left padding: with 32 rows done and 32 rows
    // of padding that is picture row 0. The width below adds 64 for the padding on both sides.
    const int offset = (done - padv) * stride - 32;
    for (int k = j; k < h->i_ref0; k++) {
        // The weighted entries are reference j and its duplicates: each one's own plane is j's.
        pixel *src = h->fref0[k]->filtered[0];
        // A weighted reference left without a buffer of its own is searched unweighted: its
        // plane is the reference's, which is never written here.
        if (h->sh.weight[k][0].weight_table && h->fenc->weighted[k] != src)
            vesk_frame_weight_plane(h, h->fenc->weighted[k] + offset, stride, src + offset, stride,
                                    ref->i_width[0] + 64, target - done, &h->sh.weight[k][0]);
    }
}

// Quarter-pel vector limits: horizontally for every macroblock, vertically once per row (with
// frame threads after waiting for the reference rows the row may use).
static void vector_limits(vesk_encoder_t *h)
{
    vesk_mb_t &mb = h->mb;
    const int r = 4 * h->param.mvrange;
    // A macroblock is 64 quarter samples wide, and vectors may reach 24 pixels past the picture
    // edge. In column 2 the limit is -128 - 96 = -224, or 56 pixels: 32 to the edge and 24 beyond.
    mb.mv_min[0] = -64 * mb.i_mb_x - 96;
    mb.mv_max[0] = 64 * (mb.i_mb_width - mb.i_mb_x) + 32;
    mb.mv_min_spel[0] = vesk_clip3(mb.mv_min[0], -r, r - 1);
    mb.mv_max_spel[0] = vesk_clip3(mb.mv_max[0], -r, r - 1);
    // Left of the refresh wave nothing is referenced closer than 3 pixels to the right of the
    // column where reference 0's wave ended.
    if (h->param.intra_refresh && h->sh.i_type == VESK_SLICE_TYPE_P) {
        // With the wave of reference 0 ending at column 5, a macroblock in column 2 gets 320 - 128
        // - 12 = 180 quarter samples, or 45 pixels.
        const int max = 64 * h->fref0[0]->i_pir_end_col - 64 * mb.i_mb_x - 12;
        if (max > 0 && mb.i_mb_x < h->fdec->i_pir_start_col && mb.mv_max_spel[0] > max)
            mb.mv_max_spel[0] = max;
    }
    // The whole-pixel search stays six pixels inside the limits, which leaves room for the
    // sub-pixel steps around its result.
    mb.mv_min_fpel[0] = (mb.mv_min_spel[0] >> 2) + 6;
    mb.mv_max_fpel[0] = (mb.mv_max_spel[0] >> 2) - 6;
    // The rest depends on the row only. It is worked out at the first macroblock of a row and
    // stays in mb for the others, so the waiting below is also done once per row.
    if (mb.i_mb_x != 0)
        return;
    const int mbaff = h->sh.b_mbaff ? 1 : 0;
    const int y = mb.i_mb_y >> mbaff, hgt = mb.i_mb_height >> mbaff;
    int range = r;
    if (h->i_thread_frames > 1) {
        const int pix_y = (mb.i_mb_y | mb.b_interlaced) * 16;
        const int thresh = pix_y + h->param.mvrange_thread;
        for (int list = h->sh.i_type == VESK_SLICE_TYPE_B; list >= 0; list--) {
            const int n = list ? h->i_ref1 : h->i_ref0;
            for (int k = 0; k < n; k++) {
                vesk_frame_t *f = list ? h->fref1[k] : h->fref0[k];
                if (f->b_duplicate && f->orig)
                    f = f->orig;  // a weighted duplicate's rows are those of the frame it copies
                // Another thread may still be reconstructing this reference. After the wait, at
                // least the rows up to thresh should be there; how many more are finished limits
                // how far down vectors may point, and the slowest reference decides.
                vesk_frame_wait_lines(f, thresh);
                const int done = vesk_frame_lines_completed(f) - pix_y;
                if (done < range)
                    range = done;
            }
        }
        // How many rows happen to be finished depends on thread timing. The fixed range, which the
        // waits have covered, makes the result the same in each run.
        if (h->param.deterministic)
            range = h->param.mvrange_thread;
        if (mb.b_interlaced)
            range >>= 1;
        vesk_analyse_weight_reference_rows(h, pix_y + range);
    }
    mb.mv_min[1] = -64 * y - 96;
    mb.mv_max[1] = 64 * (hgt - y) + 32;
    mb.mv_min_spel[1] = vesk_clip3(mb.mv_min[1], -r, r - 1);
    mb.mv_max_spel[1] = vesk_clip3(mb.mv_max[1], -r, r - 1);
    if (mb.mv_max_spel[1] > 4 * range)
        mb.mv_max_spel[1] = 4 * range;
    mb.mv_min_fpel[1] = (mb.mv_min_spel[1] >> 2) + 6;
    mb.mv_max_fpel[1] = (mb.mv_max_spel[1] >> 2) - 6;
}

// ---- the driver ----

void vesk_mb_analyse(vesk_encoder_t *h)
{
    vesk_mb_t &mb = h->mb;
    const vesk_param_t &prm = h->param;
    vesk_mb_analysis_t a;
    memset(&a, 0, sizeof(a));

    // Quantiser and multipliers.
    int qp = vesk_ratecontrol_mb_qp(h);
    // A QP equal to the previous macroblock's saves the bits of the difference, so a step of one
    // is not taken. From subme 10 on this is left to the QP search, which prices such steps
    // itself.
    if (prm.rc.aq_mode && prm.subme <= 9 && abs(qp - mb.i_last_qp) == 1)
        qp = mb.i_last_qp;
    const int s = prm.subme - (h->sh.i_type == VESK_SLICE_TYPE_B);
    a.i_rd_level = (s > 5) + (s > 7) + (prm.subme > 9);
    mb.b_deblock_rd = prm.subme > 8 && h->sh.i_disable_deblocking_filter_idc != 1;
    auto set_qp = [&](int q) {
        // Sets everything that follows from the QP, so a later change of QP must come through here
        // too. The chroma QP has to be set before the chroma trellis multipliers that are looked
        // up with it. During the analysis trellis is on only for settings above 1.
        mb.i_qp = a.i_qp = q;
        a.i_lambda = vesk_lambda_tab[q];
        a.i_lambda2 = (int)vesk_lambda2_tab[q];
        mb.i_chroma_qp = h->chroma_qp_table[q];
        a.p_cost_mv = h->cost_mv[a.i_lambda];
        mb.b_trellis = prm.trellis > 1 && a.i_rd_level > 0;
        if (prm.trellis) {
            mb.i_trellis_lambda2[0][0] = (int)vesk_trellis_lambda2_tab[0][q];
            mb.i_trellis_lambda2[0][1] = (int)vesk_trellis_lambda2_tab[1][q];
            mb.i_trellis_lambda2[1][0] = (int)vesk_trellis_lambda2_tab[0][mb.i_chroma_qp];
            mb.i_trellis_lambda2[1][1] = (int)vesk_trellis_lambda2_tab[1][mb.i_chroma_qp];
        }
        mb.i_psy_rd_lambda = a.i_lambda;
        mb.i_chroma_lambda2_offset = prm.psy ? vesk_chroma_lambda2_offset_tab[q - mb.i_chroma_qp + 12] : 256;
    };
    set_qp(qp);

    mb.b_transform_8x8 = 0;
    mb.b_noise_reduction = 0;
    mb.b_mc_done = 0;
    a.i_cost_i16x16 = a.i_cost_i8x8 = a.i_cost_i4x4 = a.i_cost_chroma = VESK_COST_MAX;
    for (int m = 0; m < 7; m++)
        a.i_cost_i16x16_mode[m] = a.i_cost_chroma_mode[m] = VESK_COST_MAX;
    for (int m = 0; m < 12; m++)
        for (int i = 0; i < 4; i++)
            a.i_cost_i8x8_mode[m][i] = VESK_COST_MAX;
    // PCM takes part only when the other costs are rate-distortion costs and psy-RD is off. The
    // rate is weighted as elsewhere: with lambda2 100 the cost is (308800 + 128) >> 8 = 1206.
    a.i_cost_pcm =
        !mb.i_psy_rd && a.i_rd_level > 0 ? i64_to_cost(((int64_t)3088 * a.i_lambda2 + 128) >> 8) : VESK_COST_MAX;
    a.b_fast_intra = 0;
    a.b_avoid_topright = 0;
    // Controls how much of the intra search the encoder may take over: 0 nothing, 1 samples,
    // counts and pattern, 2 the coefficients too. At level 0 it is allowed only without trellis
    // and noise reduction, since these are off during the search and would make the final coding
    // differ.
    if (mb.b_lossless)
        mb.i_reuse_intra = 0;
    else if (a.i_rd_level > 0)
        mb.i_reuse_intra = 2;
    else
        mb.i_reuse_intra = !prm.trellis && !prm.nr;

    if (h->sh.i_type != VESK_SLICE_TYPE_I) {
        vector_limits(h);
        // Fast intra, well into the slice: at low subme always, else when nothing around the
        // macroblock is intra and intra macroblocks have been rare so far in this frame.
        const int n = mb.i_mb_xy - h->sh.i_first_mb;
        if (n > 4) {
            if (prm.subme <= 2)
                a.b_fast_intra = 1;
            else {
                const bool around = vesk_is_intra(mb.i_type_left) || vesk_is_intra(mb.i_type_top) ||
                                    vesk_is_intra(mb.i_type_topleft) || vesk_is_intra(mb.i_type_topright);
                const bool colocated = h->sh.i_type == VESK_SLICE_TYPE_P && h->i_ref0 > 0 && h->fref0[0]->mb_type &&
                                       vesk_is_intra(h->fref0[0]->mb_type[mb.i_mb_xy]);
                const int intra = h->stat.frame.i_mb_count[I_4x4] + h->stat.frame.i_mb_count[I_8x8] +
                                  h->stat.frame.i_mb_count[I_16x16];
                // Rare means at most a third: at 90 macroblocks into the slice, up to 30 intra
                // ones still allow the shortcut.
                a.b_fast_intra = !around && !colocated && n >= 3 * intra;
            }
        }
        mb.b_mc_done = 0;
        // The columns of the intra-refresh wave are coded intra.
        a.b_force_intra = 0;
        if (prm.intra_refresh && h->sh.i_type == VESK_SLICE_TYPE_P && mb.i_mb_x >= h->fdec->i_pir_start_col &&
            mb.i_mb_x <= h->fdec->i_pir_end_col) {
            a.b_force_intra = 1;
            a.b_fast_intra = 0;
            // In the last column of the wave, the samples to the upper right belong to columns
            // that the wave has not refreshed, so modes that read them are left out.
            a.b_avoid_topright = mb.i_mb_x == h->fdec->i_pir_end_col;
        }
    }

    // P and B slices: the inter analysis, which compares with intra itself. A forced-intra
    // macroblock goes to the intra path at the QP of I frames: at once without psy, after the
    // P analysis has masked it as its inter decision with psy.
    bool decided = false;
    if (h->sh.i_type == VESK_SLICE_TYPE_P || h->sh.i_type == VESK_SLICE_TYPE_B) {
        // A result of 1 means that the macroblock is finished and the steps below are skipped, 2
        // sends it to the intra path, and anything else means that type and modes are decided and
        // only the final steps remain.
        const int r = h->sh.i_type == VESK_SLICE_TYPE_B ? vesk_analyse_b(h, &a)
                      : a.b_force_intra && !prm.psy     ? 2
                                                        : vesk_analyse_p(h, &a);
        if (r == 1)
            return;
        // The multipliers change together with the QP, so the intra costs below are computed
        // afresh with the new ones.
        if (r == 2)
            set_qp(std::max(mb.i_qp - mb.ip_offset, prm.rc.qpmin));
        else
            decided = true;
    }
    if (decided) {
    } else if (a.i_rd_level > 0)
        vesk_rd_mb_init(h, a.i_rd_level > 1);
    if (!decided) {
        // There is no inter candidate on this path. Passing VESK_COST_MAX as its cost keeps the
        // early exits that compare with inter from ending the search.
        vesk_analyse_intra_luma(h, &a, VESK_COST_MAX);
        if (a.i_rd_level > 0)
            vesk_analyse_intra_rd(h, &a, VESK_COST_MAX);
        mb.i_type = I_16x16;
        int best = a.i_cost_i16x16;
        // The comparisons are strict, so on equal costs 16x16 stays ahead of 4x4, and both stay
        // ahead of 8x8 and PCM.
        if (a.i_cost_i4x4 < best) {
            mb.i_type = I_4x4;
            best = a.i_cost_i4x4;
        }
        if (a.i_cost_i8x8 < best) {
            mb.i_type = I_8x8;
            best = a.i_cost_i8x8;
        }
        if (a.i_cost_pcm < best)
            mb.i_type = I_PCM;
        else if (a.i_rd_level >= 2)
            vesk_analyse_intra_rd_refine(h, &a);
    }

    // Final steps.
    vesk_analyse_update_cache(h, &a);
    vesk_analyse_inter_final(h, &a);
    // Without rate-distortion the transform size comes from the prediction error: the 8x8
    // transform where its SA8D is below the SATD. The prediction stays for the encoder.
    if (a.i_rd_level == 0 && h->pps->transform_8x8_mode_flag && prm.transform_8x8 && !mb.b_lossless &&
        transform_8x8_type(mb)) {
        const vesk_pixel_functions_t &pf = h->pixel_functions;
        vesk_mb_mc(h);
        const int sa8d = pf.satd8[VESK_BLOCK_16X16](mb.p_fenc[0], VESK_FENC_STRIDE, mb.p_fdec[0], VESK_FDEC_STRIDE);
        const int satd = pf.satd[VESK_BLOCK_16X16](mb.p_fenc[0], VESK_FENC_STRIDE, mb.p_fdec[0], VESK_FDEC_STRIDE);
        mb.b_transform_8x8 = sa8d < satd;
        // The luma and chroma prediction made for this comparison is still in the reconstruction,
        // so the encoder need not repeat it.
        mb.b_mc_done = 1;
    }
    // I_PCM has no quantiser to search (and is not priced by the macroblock cost).
    if (a.i_rd_level == 3 && mb.i_type != P_SKIP && mb.i_type != B_SKIP && mb.i_type != I_PCM)
        vesk_analyse_qp_search(h, &a);
    // From here on mb holds the settings for the real encode. Trellis setting 1 takes effect only
    // now, having been off during the analysis, and so does noise reduction.
    mb.b_trellis = prm.trellis;
    mb.b_noise_reduction = prm.nr != 0;
    if (mb.i_type != P_SKIP && mb.i_type != B_SKIP && mb.i_psy_trellis && prm.trellis == 1)
        vesk_psy_trellis_init(h, 0);
    // The saved intra results were made without this trellis or noise reduction, so they no longer
    // match what the final encode would give and must not be reused.
    if (prm.trellis == 1 || prm.nr)
        mb.i_reuse_intra = 0;
}
