// Inter analysis of P and B macroblocks.
#include "encoder/analyse_inter.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/base.h"
#include "common/frame.h"
#include "common/mvpred.h"
#include "common/pixel.h"
#include "encoder/costs.h"
#include "encoder/macroblock.h"
#include "encoder/me.h"
#include "encoder/rdcost.h"
#include "encoder/rdo_inter.h"

namespace {

inline int cidx(int block) { return vesk_block_cache_index[block]; }

void fill_ref(vesk_mb_t &mb, int list, int i4, int w, int hgt, int ref)
{
    const int e = cidx(i4);
    for (int y = 0; y < hgt; y++)
        for (int x = 0; x < w; x++)
            mb.cache.ref[list][e + 8 * y + x] = (int8_t)ref;
}

void fill_mv(vesk_mb_t &mb, int list, int i4, int w, int hgt, const int16_t mv[2])
{
    const int e = cidx(i4);
    for (int y = 0; y < hgt; y++)
        for (int x = 0; x < w; x++) {
            mb.cache.mv[list][e + 8 * y + x][0] = mv[0];
            mb.cache.mv[list][e + 8 * y + x][1] = mv[1];
        }
}

void fill_mvd_zero(vesk_mb_t &mb, int list, int i4, int w, int hgt)
{
    const int e = cidx(i4);
    for (int y = 0; y < hgt; y++)
        for (int x = 0; x < w; x++)
            mb.cache.mvd[list][e + 8 * y + x][0] = mb.cache.mvd[list][e + 8 * y + x][1] = 0;
}

// Fills a search record for the block at pixel (x, y) of the macroblock against reference r of
// list `list`.
void load_me(vesk_encoder_t *h, const vesk_mb_analysis_t *a, vesk_me_t *m, int list, int r, int i_pixel, int x, int y)
{
    vesk_mb_t &mb = h->mb;
    const int s = mb.i_stride[0], sc = mb.i_stride[1];
    m->i_pixel = i_pixel;
    m->p_cost_mv = a->p_cost_mv;
    m->i_ref = r;
    m->i_ref_cost = a->p_cost_ref[list][r];
    m->p_weight = list == 0 ? h->sh.weight[r] : nullptr;
    for (int k = 0; k < 4; k++)
        m->p_fref[k] = mb.p_fref[list][r][k] ? mb.p_fref[list][r][k] + x + y * s : nullptr;
    m->p_fref[4] = mb.p_fref[list][r][4] + x + (y >> 1) * sc;
    pixel *w = list == 0 && mb.p_fref_w[r] ? mb.p_fref_w[r] : mb.p_fref[list][r][0];
    m->p_fref_w = w + x + y * s;
    m->p_fenc[0] = mb.p_fenc[0] + x + y * VESK_FENC_STRIDE;
    m->p_fenc[1] = mb.p_fenc[1] + (x >> 1) + (y >> 1) * VESK_FENC_STRIDE;
    m->p_fenc[2] = mb.p_fenc[2] + (x >> 1) + (y >> 1) * VESK_FENC_STRIDE;
    m->p_integral = mb.p_integral[list][r] ? mb.p_integral[list][r] + x + y * s : nullptr;
    m->i_stride[0] = s;
    m->i_stride[1] = sc;
}

// Zero saved 16x16 vectors for references from .. of the list (fields, for a field macroblock).
void clear_saved_vectors(vesk_encoder_t *h, int list, int from)
{
    vesk_mb_t &mb = h->mb;
    for (int r = from; r < mb.i_fref[list]; r++) {
        mb.best_mv_16x16[list][r][mb.i_mb_xy][0] = 0;
        mb.best_mv_16x16[list][r][mb.i_mb_xy][1] = 0;
    }
}

void set_p_skip(vesk_encoder_t *h)
{
    vesk_mb_t &mb = h->mb;
    mb.i_type = P_SKIP;
    mb.i_partition = PART_16x16;
}

// List-0 index of the weighted duplicate of reference 0, -1 when there is none (a duplicate is
// never reference 0 itself).
int weighted_duplicate(const vesk_encoder_t *h)
{
    return h->i_blind_duplicate > 0 && h->i_blind_duplicate < h->mb.i_fref[0] ? h->i_blind_duplicate : -1;
}

// Start of a search record that refines a vector found elsewhere: the vector, its cost and the
// vector cost, so that a refinement stopped early leaves a consistent record.
void start_from(vesk_me_t *m, const int16_t mv[2])
{
    m->mv[0] = mv[0];
    m->mv[1] = mv[1];
    m->cost = VESK_COST_MAX;
    m->cost_mv = m->p_cost_mv[mv[0] - m->mvp[0]] + m->p_cost_mv[mv[1] - m->mvp[1]];
}

// Vectors of 8x8 block i's sub-partition into the cache; false for an unknown code.
bool cache_sub8x8_mv(vesk_mb_t &mb, const vesk_mb_analysis_t *a, int i)
{
    const int b = 4 * i;
    switch (mb.i_sub_partition[i]) {
    case SUB_L0_8x8:
        fill_mv(mb, 0, b, 2, 2, a->l0.me8x8[i].mv);
        return true;
    case SUB_L0_8x4:
        fill_mv(mb, 0, b, 2, 1, a->l0.me8x4[i][0].mv);
        fill_mv(mb, 0, b + 2, 2, 1, a->l0.me8x4[i][1].mv);
        return true;
    case SUB_L0_4x8:
        fill_mv(mb, 0, b, 1, 2, a->l0.me4x8[i][0].mv);
        fill_mv(mb, 0, b + 1, 1, 2, a->l0.me4x8[i][1].mv);
        return true;
    case SUB_L0_4x4:
        for (int j = 0; j < 4; j++)
            fill_mv(mb, 0, b + j, 1, 1, a->l0.me4x4[i][j].mv);
        return true;
    default:
        return false;
    }
}

// Macroblock-type bits of an 8x8 partition: counted per 8x8 when CABAC is off or the sub-8x8
// partitions are on.
bool p8x8_type_bits(const vesk_encoder_t *h) { return !h->param.cabac || (h->param.analyse & VESK_ANALYSE_P4X4); }

// 8x8 partitions, each searched on the 16x16 choice's reference (reference 0 for its weighted
// duplicate).
void analyse_p8x8(vesk_encoder_t *h, vesk_mb_analysis_t *a)
{
    vesk_mb_t &mb = h->mb;
    int r = a->l0.me16x16.i_ref;
    if (r == weighted_duplicate(h))
        r = 0;
    const int ref_cost = h->param.cabac || r ? a->p_cost_ref[0][r] : 0;
    const bool type_bits = p8x8_type_bits(h);
    int16_t(*mvc)[2] = a->l0.mvc[r];
    mvc[0][0] = a->l0.me16x16.mv[0];
    mvc[0][1] = a->l0.me16x16.mv[1];
    int i_mvc = 1;
    mb.i_partition = PART_8x8;
    fill_ref(mb, 0, 0, 4, 4, r);
    a->l0.i_cost8x8 = 0;
    for (int i = 0; i < 4; i++) {
        vesk_me_t *m = &a->l0.me8x8[i];
        load_me(h, a, m, 0, r, VESK_BLOCK_8X8, 8 * (i & 1), 8 * (i >> 1));
        vesk_mv_predict(h, 0, 4 * i, 2, m->mvp);
        vesk_me_search(h, m, mvc, i_mvc, nullptr);
        fill_mv(mb, 0, 4 * i, 2, 2, m->mv);
        mvc[i_mvc][0] = m->mv[0];
        mvc[i_mvc][1] = m->mv[1];
        i_mvc++;
        a->i_satd8x8[0][i] = m->cost - m->cost_mv;
        m->cost += ref_cost;
        if (type_bits)
            m->cost += a->i_lambda;
        a->l0.i_cost8x8 += m->cost;
        mb.i_sub_partition[i] = SUB_L0_8x8;
    }
    if (h->param.cabac)
        a->l0.i_cost8x8 -= ref_cost;
}

// 8x8 partitions with a reference of their own each (mixed references): references 0 up to the
// largest one the neighbours use, and the weighted duplicate refined from reference 0's vector.
void analyse_p8x8_mixed(vesk_encoder_t *h, vesk_mb_analysis_t *a)
{
    vesk_mb_t &mb = h->mb;
    const int dup = weighted_duplicate(h);
    const bool type_bits = p8x8_type_bits(h);
    int maxref = mb.i_fref[0] - 1;
    // When the 16x16 search chose reference 0, references older than any the neighbours use are
    // not tried.
    if (maxref > 0 && (a->l0.me16x16.i_ref == 0 || a->l0.me16x16.i_ref == dup) && mb.i_type_left > 0 &&
        mb.i_type_top > 0) {
        maxref = 0;
        const int8_t *ref = mb.cache.ref[0];
        const int e = cidx(0);
        for (int pos : {e - 9, e - 8, e - 6, e - 4, e - 1, e + 15})
            if (ref[pos] > maxref && ref[pos] != dup)
                maxref = ref[pos];
    }
    for (int r = 0; r <= maxref; r++) {
        a->l0.mvc[r][0][0] = mb.best_mv_16x16[0][r][mb.i_mb_xy][0];
        a->l0.mvc[r][0][1] = mb.best_mv_16x16[0][r][mb.i_mb_xy][1];
    }
    mb.i_partition = PART_8x8;
    a->l0.i_cost8x8 = 0;
    bool all_ref0 = true;
    for (int i = 0; i < 4; i++) {
        vesk_me_t &best = a->l0.me8x8[i];
        best.cost = INT_MAX;
        for (int r = 0; r <= maxref || r == dup;) {
            vesk_me_t m;
            load_me(h, a, &m, 0, r, VESK_BLOCK_8X8, 8 * (i & 1), 8 * (i >> 1));
            fill_ref(mb, 0, 4 * i, 2, 2, r);
            vesk_mv_predict(h, 0, 4 * i, 2, m.mvp);
            if (r == dup) {
                start_from(&m, a->l0.mvc[0][i + 1]);
                vesk_me_refine_qpel_quick(h, &m, nullptr);
            } else
                vesk_me_search(h, &m, a->l0.mvc[r], i + 1, nullptr);
            m.cost += m.i_ref_cost;
            a->l0.mvc[r][i + 1][0] = m.mv[0];
            a->l0.mvc[r][i + 1][1] = m.mv[1];
            if (m.cost < best.cost)
                best = m;
            r = r == maxref && maxref < dup ? dup : r + 1;
        }
        fill_mv(mb, 0, 4 * i, 2, 2, best.mv);
        fill_ref(mb, 0, 4 * i, 2, 2, best.i_ref);
        a->i_satd8x8[0][i] = best.cost - (best.cost_mv + best.i_ref_cost);
        if (type_bits)
            best.cost += a->i_lambda;
        a->l0.i_cost8x8 += best.cost;
        all_ref0 &= best.i_ref == 0;
        mb.i_sub_partition[i] = SUB_L0_8x8;
    }
    // CAVLC codes no reference index when all four are 0.
    if (!h->param.cabac && all_ref0)
        a->l0.i_cost8x8 -= 4 * a->p_cost_ref[0][0];
}

// Searches the sub-blocks of one sub-8x8 shape of 8x8 block i on reference r: n blocks of size
// i_pixel, first 4x4 block numbers b[k] and widths w (4x4 units); the first is started from
// *cand. The vectors go into the cache; returns the sum of the search costs.
int search_sub8x8(vesk_encoder_t *h, vesk_mb_analysis_t *a, vesk_me_t *me, int n, int i_pixel, const int *b, int w,
                  int hgt, int r, const int16_t (*cand)[2])
{
    vesk_mb_t &mb = h->mb;
    int cost = 0;
    for (int k = 0; k < n; k++) {
        vesk_me_t *m = &me[k];
        load_me(h, a, m, 0, r, i_pixel, 4 * vesk_block_x[b[k]], 4 * vesk_block_y[b[k]]);
        vesk_mv_predict(h, 0, b[k], w, m->mvp);
        vesk_me_search(h, m, cand, k == 0, nullptr);
        fill_mv(mb, 0, b[k], w, hgt, m->mv);
        cost += m->cost;
    }
    return cost;
}

// Sub-8x8 partitions of each 8x8 block: 4x4, and only when that beats the 8x8, 8x4 and 4x8.
// The chosen sub-partitions and their vectors are left in the macroblock and the cache.
void analyse_sub8x8(vesk_encoder_t *h, vesk_mb_analysis_t *a)
{
    vesk_mb_t &mb = h->mb;
    int total = a->l0.i_cost8x8;
    for (int i = 0; i < 4; i++) {
        const vesk_me_t &m8 = a->l0.me8x8[i];
        const int r = m8.i_ref;
        const int ref_cost = a->p_cost_ref[0][r];
        pixel *chroma = mb.p_fref[0][r][4];
        const int b4[4] = {4 * i, 4 * i + 1, 4 * i + 2, 4 * i + 3};
        a->l0.i_cost4x4[i] =
            search_sub8x8(h, a, a->l0.me4x4[i], 4, VESK_BLOCK_4X4, b4, 1, 1, r, &m8.mv) + ref_cost + 5 * a->i_lambda;
        if (mb.b_chroma_me)
            a->l0.i_cost4x4[i] += vesk_analyse_sub8x8_chroma_cost(h, a, chroma, i, VESK_BLOCK_4X4);
        int best = m8.cost;
        mb.i_sub_partition[i] = SUB_L0_8x8;
        if (a->l0.i_cost4x4[i] < m8.cost) {
            mb.i_sub_partition[i] = SUB_L0_4x4;
            best = a->l0.i_cost4x4[i];
            const int16_t(*cand)[2] = &a->l0.me4x4[i][0].mv;
            // 8x4 then 4x8: the two 4x4 indices each covers, and their grid steps.
            struct shape_t
            {
                int block, first, second, w4, h4, sub;  // w4, h4: size in 4x4 units
                vesk_me_t *me;
                int *cost;
            };
            const shape_t shapes[2] = {
                {VESK_BLOCK_8X4, 4 * i, 4 * i + 2, 2, 1, SUB_L0_8x4, a->l0.me8x4[i], &a->l0.i_cost8x4[i]},
                {VESK_BLOCK_4X8, 4 * i, 4 * i + 1, 1, 2, SUB_L0_4x8, a->l0.me4x8[i], &a->l0.i_cost4x8[i]},
            };
            for (const shape_t &sh : shapes) {
                const int blocks[2] = {sh.first, sh.second};
                *sh.cost =
                    search_sub8x8(h, a, sh.me, 2, sh.block, blocks, sh.w4, sh.h4, r, cand) + ref_cost + 3 * a->i_lambda;
                if (mb.b_chroma_me)
                    *sh.cost += vesk_analyse_sub8x8_chroma_cost(h, a, chroma, i, sh.block);
                if (*sh.cost < best) {
                    mb.i_sub_partition[i] = sh.sub;
                    best = *sh.cost;
                }
            }
            total += best - m8.cost;
        }
        cache_sub8x8_mv(mb, a, i);
    }
    a->l0.i_cost8x8 = total;
}

// One half (16x8 or 8x16) partition searched on the smaller and the larger reference of its two
// 8x8 quarters; the weighted duplicate beside reference 0 is refined from reference 0's vector.
void analyse_half(vesk_encoder_t *h, vesk_mb_analysis_t *a, bool b16x8, int best)
{
    vesk_mb_t &mb = h->mb;
    const int dup = weighted_duplicate(h);
    int &total = b16x8 ? a->l0.i_cost16x8 : a->l0.i_cost8x16;
    vesk_me_t *me = b16x8 ? a->l0.me16x8 : a->l0.me8x16;
    mb.i_partition = b16x8 ? PART_16x8 : PART_8x16;
    total = 0;
    for (int i = 0; i < 2; i++) {
        const int q0 = b16x8 ? 2 * i : i, q1 = b16x8 ? 2 * i + 1 : i + 2;
        const int r0 = a->l0.me8x8[q0].i_ref, r1 = a->l0.me8x8[q1].i_ref;
        const int rmin = std::min(r0, r1), rmax = std::max(r0, r1);
        const int i4 = b16x8 ? 8 * i : 4 * i;
        vesk_me_t bestm, m;
        bestm.cost = INT_MAX;
        for (int r : {rmin, rmax}) {
            if (r == rmax && rmin == rmax && bestm.cost != INT_MAX)
                break;
            const int16_t(*c)[2] = a->l0.mvc[r];
            int16_t mvc[3][2];
            const int idx[3] = {0, b16x8 ? 2 * i + 1 : i + 1, b16x8 ? 2 * i + 2 : i + 3};
            for (int k = 0; k < 3; k++) {
                mvc[k][0] = c[idx[k]][0];
                mvc[k][1] = c[idx[k]][1];
            }
            load_me(h, a, &m, 0, r, b16x8 ? VESK_BLOCK_16X8 : VESK_BLOCK_8X16, b16x8 ? 0 : 8 * i, b16x8 ? 8 * i : 0);
            fill_ref(mb, 0, i4, b16x8 ? 4 : 2, b16x8 ? 2 : 4, r);
            vesk_mv_predict(h, 0, i4, b16x8 ? 4 : 2, m.mvp);
            if (r == dup && rmin == 0 && r != rmin) {
                // m still holds the vector of the search on reference 0.
                const int16_t mv[2] = {m.mv[0], m.mv[1]};
                start_from(&m, mv);
                vesk_me_refine_qpel_quick(h, &m, nullptr);
            } else
                vesk_me_search(h, &m, mvc, 3, nullptr);
            m.cost += m.i_ref_cost;
            if (m.cost < bestm.cost)
                bestm = m;
        }
        me[i] = bestm;
        const int est = b16x8 ? a->i_cost_est16x8[1] : a->i_cost_est8x16[1];
        if (i == 0 && (int64_t)bestm.cost + est > (int64_t)best * (4 + (a->i_rd_level > 0)) / 4) {
            total = VESK_COST_MAX;
            return;
        }
        fill_ref(mb, 0, i4, b16x8 ? 4 : 2, b16x8 ? 2 : 4, bestm.i_ref);
        fill_mv(mb, 0, i4, b16x8 ? 4 : 2, b16x8 ? 2 : 4, bestm.mv);
        total += bestm.cost;
    }
}

// Sub-partition code of half i of a two-partition B type.
inline int b_half_code(int type, int i)
{
    const int kind = i ? (type - B_L0_L0) % 3 : (type - B_L0_L0) / 3;
    return kind == 0 ? SUB_L0_8x8 : kind == 1 ? SUB_L1_8x8 : SUB_BI_8x8;
}

// Writes the references and vectors of half i (16x8 rows or 8x16 columns) of a B macroblock by its
// code into the cache; an unused list gets reference -1 and a zero vector (and, with clear_mvd,
// zero vector differences).
void store_b_half_impl(vesk_encoder_t *h, const vesk_mb_analysis_t *a, bool b16x8, int i, bool clear_mvd)
{
    vesk_mb_t &mb = h->mb;
    const int code = b16x8 ? a->i_part16x8[i] : a->i_part8x16[i];
    const int i4 = b16x8 ? 8 * i : 4 * i, w = b16x8 ? 4 : 2, hgt = b16x8 ? 2 : 4;
    for (int l = 0; l < 2; l++) {
        const vesk_me_t &m =
            l ? (b16x8 ? a->l1.me16x8[i] : a->l1.me8x16[i]) : (b16x8 ? a->l0.me16x8[i] : a->l0.me8x16[i]);
        if (vesk_sub_list_use[code][l]) {
            fill_ref(mb, l, i4, w, hgt, m.i_ref);
            fill_mv(mb, l, i4, w, hgt, m.mv);
        } else {
            static constexpr int16_t zero[2] = {0, 0};
            fill_ref(mb, l, i4, w, hgt, VESK_REF_UNUSED);
            fill_mv(mb, l, i4, w, hgt, zero);
            if (clear_mvd)
                fill_mvd_zero(mb, l, i4, w, hgt);
        }
    }
}

// Writes 8x8 quarter i of a B_8x8 macroblock by its sub-partition code: the direct prediction, or
// per list the quarter's search result or reference -1 with a zero vector.
void store_b8x8_quarter(vesk_encoder_t *h, const vesk_mb_analysis_t *a, int i, bool clear_mvd)
{
    vesk_mb_t &mb = h->mb;
    const int code = mb.i_sub_partition[i];
    for (int l = 0; l < 2; l++) {
        if (code == SUB_DIRECT_8x8) {
            fill_ref(mb, l, 4 * i, 2, 2, mb.cache.direct_ref[l][i]);
            fill_mv(mb, l, 4 * i, 2, 2, mb.cache.direct_mv[l][i]);
            fill_mvd_zero(mb, l, 4 * i, 2, 2);
        } else if (vesk_sub_list_use[code][l]) {
            const vesk_me_t &m = l ? a->l1.me8x8[i] : a->l0.me8x8[i];
            fill_ref(mb, l, 4 * i, 2, 2, m.i_ref);
            fill_mv(mb, l, 4 * i, 2, 2, m.mv);
        } else {
            static constexpr int16_t zero[2] = {0, 0};
            fill_ref(mb, l, 4 * i, 2, 2, VESK_REF_UNUSED);
            fill_mv(mb, l, 4 * i, 2, 2, zero);
            if (clear_mvd)
                fill_mvd_zero(mb, l, 4 * i, 2, 2);
        }
    }
}

}  // namespace

int vesk_analyse_sub8x8_chroma_cost(vesk_encoder_t *h, vesk_mb_analysis_t *a, pixel *p_fref, int i8, int i_pixel)
{
    const vesk_mb_t &mb = h->mb;
    const vesk_mc_functions_t &mc = h->mc_functions;
    const vesk_me_t *me;
    int n, cw, ch;
    switch (i_pixel) {
    case VESK_BLOCK_8X4:
        me = a->l0.me8x4[i8], n = 2, cw = 4, ch = 2;
        break;
    case VESK_BLOCK_4X8:
        me = a->l0.me4x8[i8], n = 2, cw = 2, ch = 4;
        break;
    default:
        me = a->l0.me4x4[i8], n = 4, cw = 2, ch = 2;
        break;
    }
    // The 4x4 chroma area of the 8x8 block, U and V, at stride 16 (kernels may write 2-wide
    // blocks 4 wide: the buffers leave room for it).
    alignas(16) pixel pu[16 * 4] = {}, pv[16 * 4] = {};
    const int r = me[0].i_ref;
    const int mvy_offset = (mb.b_interlaced & r) ? (mb.i_mb_y & 1) * 4 - 2 : 0;
    const vesk_weight_t *w = h->sh.weight[r];
    const int sc = mb.i_stride[1];
    const int cx = 4 * (i8 & 1), cy = 4 * (i8 >> 1);
    for (int k = 0; k < n; k++) {
        const int ox = i_pixel == VESK_BLOCK_8X4 ? 0 : 2 * (k & 1);
        const int oy = i_pixel == VESK_BLOCK_8X4 ? 2 * k : i_pixel == VESK_BLOCK_4X8 ? 0 : 2 * (k >> 1);
        pixel *du = pu + ox + 16 * oy, *dv = pv + ox + 16 * oy;
        mc.chroma(du, dv, 16, p_fref + 2 * (cx + ox) + (cy + oy) * sc, sc, me[k].mv[0], me[k].mv[1] + mvy_offset, cw,
                  ch);
        if (w[1].weight_table)
            w[1].weight_table[cw >> 2](du, 16, du, 16, &w[1], ch);
        if (w[2].weight_table)
            w[2].weight_table[cw >> 2](dv, 16, dv, 16, &w[2], ch);
    }
    const vesk_pixel_functions_t &pf = h->pixel_functions;
    const int fenc = cx + cy * VESK_FENC_STRIDE;
    return pf.mode_cmp[VESK_BLOCK_4X4](mb.p_fenc[1] + fenc, VESK_FENC_STRIDE, pu, 16) +
           pf.mode_cmp[VESK_BLOCK_4X4](mb.p_fenc[2] + fenc, VESK_FENC_STRIDE, pv, 16);
}

void vesk_analyse_store_b16x8(vesk_encoder_t *h, const vesk_mb_analysis_t *a, int i, int b_clear_mvd)
{
    store_b_half_impl(h, a, true, i, b_clear_mvd);
}

void vesk_analyse_store_b8x16(vesk_encoder_t *h, const vesk_mb_analysis_t *a, int i, int b_clear_mvd)
{
    store_b_half_impl(h, a, false, i, b_clear_mvd);
}

static int update_cache_inter(vesk_encoder_t *h, vesk_mb_analysis_t *a);

// Under frame threads, a vector that still reaches below the rows its reference has finished
// cannot be coded: the macroblock is decided again as intra 16x16.
static void thread_range_check(vesk_encoder_t *h, vesk_mb_analysis_t *a)
{
    vesk_mb_t &mb = h->mb;
    if (h->i_thread_frames <= 1 || vesk_is_intra(mb.i_type))
        return;
    const int lists = h->sh.i_type == VESK_SLICE_TYPE_B ? 2 : 1;
    for (int l = 0; l < lists; l++) {
        const int r = mb.cache.ref[l][cidx(0)];
        if (r < 0)
            continue;
        vesk_frame_t *const *refs = l ? h->fref1 : h->fref0;
        vesk_frame_t *f = refs[r >> mb.b_interlaced];
        if (f->b_duplicate && f->orig)
            f = f->orig;  // a weighted duplicate's rows are those of the frame it copies
        const int completed = vesk_frame_lines_completed(f);
        const int16_t *mv = mb.cache.mv[l][cidx(15)];
        if ((mv[1] >> (2 - mb.b_interlaced)) + 16 * mb.i_mb_y > completed) {
            vesk_log(h, VESK_LOG_WARNING, "internal error (MV out of thread range)\n");
            vesk_log(h, VESK_LOG_DEBUG, "mb type: %d \n", mb.i_type);
            vesk_log(h, VESK_LOG_DEBUG, "mv: l%dr%d (%d,%d) \n", l, r, mv[0], mv[1]);
            vesk_log(h, VESK_LOG_DEBUG, "limit: %d \n", mb.mv_max_spel[1]);
            vesk_log(h, VESK_LOG_DEBUG, "mb_xy: %d,%d \n", mb.i_mb_x, mb.i_mb_y);
            vesk_log(h, VESK_LOG_DEBUG, "completed: %d \n", completed);
            vesk_log(h, VESK_LOG_WARNING, "recovering by using intra mode\n");
            vesk_analyse_intra_luma(h, a, VESK_COST_MAX);
            mb.i_type = I_16x16;
            mb.i_intra16x16_mode = a->i_mode_i16x16;
            vesk_analyse_intra_chroma(h, a);
        }
    }
}

int vesk_analyse_update_cache_inter(vesk_encoder_t *h, vesk_mb_analysis_t *a)
{
    const int known = update_cache_inter(h, a);
    if (known)
        thread_range_check(h, a);
    return known;
}

static int update_cache_inter(vesk_encoder_t *h, vesk_mb_analysis_t *a)
{
    vesk_mb_t &mb = h->mb;
    switch (mb.i_type) {
    case P_L0:
        switch (mb.i_partition) {
        case PART_16x16:
            fill_ref(mb, 0, 0, 4, 4, a->l0.me16x16.i_ref);
            fill_mv(mb, 0, 0, 4, 4, a->l0.me16x16.mv);
            break;
        case PART_16x8:
            for (int i = 0; i < 2; i++) {
                fill_ref(mb, 0, 8 * i, 4, 2, a->l0.me16x8[i].i_ref);
                fill_mv(mb, 0, 8 * i, 4, 2, a->l0.me16x8[i].mv);
            }
            break;
        case PART_8x16:
            for (int i = 0; i < 2; i++) {
                fill_ref(mb, 0, 4 * i, 2, 4, a->l0.me8x16[i].i_ref);
                fill_mv(mb, 0, 4 * i, 2, 4, a->l0.me8x16[i].mv);
            }
            break;
        default:
            vesk_log(h, VESK_LOG_ERROR, "internal error P_L0 and partition=%d\n", mb.i_partition);
            break;
        }
        return 1;
    case P_8x8:
        for (int i = 0; i < 4; i++) {
            fill_ref(mb, 0, 4 * i, 2, 2, a->l0.me8x8[i].i_ref);
            if (!cache_sub8x8_mv(mb, a, i))
                vesk_log(h, VESK_LOG_ERROR, "internal error\n");
        }
        return 1;
    case P_SKIP:
        mb.i_partition = PART_16x16;
        fill_ref(mb, 0, 0, 4, 4, 0);
        fill_mv(mb, 0, 0, 4, 4, mb.cache.pskip_mv);
        fill_mvd_zero(mb, 0, 0, 4, 4);
        return 1;
    case B_DIRECT:
    case B_SKIP:
        mb.i_partition = mb.cache.direct_partition;
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < 4; i++) {
                fill_ref(mb, l, 4 * i, 2, 2, mb.cache.direct_ref[l][i]);
                fill_mv(mb, l, 4 * i, 2, 2, mb.cache.direct_mv[l][i]);
                fill_mvd_zero(mb, l, 4 * i, 2, 2);
            }
        return 1;
    case B_8x8:
        for (int i = 0; i < 4; i++)
            store_b8x8_quarter(h, a, i, true);
        return 1;
    case B_L0_L0:
    case B_L0_L1:
    case B_L0_BI:
    case B_L1_L0:
    case B_L1_L1:
    case B_L1_BI:
    case B_BI_L0:
    case B_BI_L1:
    case B_BI_BI:
        if (mb.i_partition == PART_16x8 || mb.i_partition == PART_8x16) {
            for (int i = 0; i < 2; i++)
                (mb.i_partition == PART_16x8 ? vesk_analyse_store_b16x8 : vesk_analyse_store_b8x16)(h, a, i, 1);
            return 1;
        }
        if (mb.i_partition != PART_16x16 || (mb.i_type != B_L0_L0 && mb.i_type != B_L1_L1 && mb.i_type != B_BI_BI)) {
            vesk_log(h, VESK_LOG_ERROR, "internal error (invalid MB type)\n");
            return 1;
        }
        for (int l = 0; l < 2; l++) {
            const bool use = mb.i_type == B_BI_BI || (mb.i_type == B_L0_L0) == (l == 0);
            const vesk_me_t &m =
                mb.i_type == B_BI_BI ? (l ? a->l1.bi16x16 : a->l0.bi16x16) : (l ? a->l1.me16x16 : a->l0.me16x16);
            if (use) {
                fill_ref(mb, l, 0, 4, 4, m.i_ref);
                fill_mv(mb, l, 0, 4, 4, m.mv);
            } else {
                static constexpr int16_t zero[2] = {0, 0};
                fill_ref(mb, l, 0, 4, 4, VESK_REF_UNUSED);
                fill_mv(mb, l, 0, 4, 4, zero);
                fill_mvd_zero(mb, l, 0, 4, 4);
            }
        }
        return 1;
    default:
        return 0;
    }
}

// Intra costs of the macroblock against an inter cost of best, chroma included when motion
// estimation counts chroma.
static void analyse_intra_against(vesk_encoder_t *h, vesk_mb_analysis_t *a, int best)
{
    if (h->mb.b_chroma_me) {
        vesk_analyse_intra_chroma(h, a);
        vesk_analyse_intra_luma(h, a, best - a->i_cost_chroma);
        // A type the luma search did not price stays "not available".
        for (int *c : {&a->i_cost_i16x16, &a->i_cost_i8x8, &a->i_cost_i4x4})
            if (*c < VESK_COST_MAX)
                *c += a->i_cost_chroma;
    } else
        vesk_analyse_intra_luma(h, a, best);
}

// Tries the other transform size on the inter winner at full cost; keeps it when not dearer and
// scales the inter estimate by the same ratio.
static void try_transform_8x8_rd(vesk_encoder_t *h, vesk_mb_analysis_t *a, int &best, int64_t &inter)
{
    vesk_mb_t &mb = h->mb;
    vesk_analyse_update_cache(h, a);
    const int old = best;
    mb.b_transform_8x8 ^= 1;
    const int cost = vesk_rd_cost_mb(h, a->i_lambda2);
    if (old < cost)
        mb.b_transform_8x8 ^= 1;
    else {
        if (old > 0)
            inter = inter * cost / old;
        best = cost;
    }
}

// Rate-distortion prices of the intra types against an inter decision. Pricing writes each intra
// type (and its transform size) into the macroblock; the inter decision is put back, so that an
// intra type is coded only when it wins the comparison.
static void intra_rd_keeping_decision(vesk_encoder_t *h, vesk_mb_analysis_t *a, int i_ceiling)
{
    vesk_mb_t &mb = h->mb;
    const int type = mb.i_type, partition = mb.i_partition, transform_8x8 = mb.b_transform_8x8;
    vesk_analyse_intra_rd(h, a, i_ceiling);
    mb.i_type = type;
    mb.i_partition = partition;
    mb.b_transform_8x8 = transform_8x8;
}

// An intra type wins where its cost is below best.
static void pick_intra(vesk_mb_t &mb, const vesk_mb_analysis_t *a, int &best)
{
    if (a->i_cost_i16x16 < best) {
        mb.i_type = I_16x16;
        best = a->i_cost_i16x16;
    }
    if (a->i_cost_i8x8 < best) {
        mb.i_type = I_8x8;
        best = a->i_cost_i8x8;
    }
    if (a->i_cost_i4x4 < best) {
        mb.i_type = I_4x4;
        best = a->i_cost_i4x4;
    }
    if (a->i_cost_pcm < best)
        mb.i_type = I_PCM;
}

// Sub-partition of each 8x8 block of a P_8x8 candidate by its rate-distortion cost: the shapes
// whose search cost lies within 5/4 of the block's cheapest.
static void p_rd_sub8x8(vesk_encoder_t *h, vesk_mb_analysis_t *a)
{
    vesk_mb_t &mb = h->mb;
    for (int i = 0; i < 4; i++)
        fill_ref(mb, 0, 4 * i, 2, 2, a->l0.me8x8[i].i_ref);
    for (int i = 0; i < 4; i++) {
        const int c[4] = {a->l0.i_cost4x4[i], a->l0.i_cost8x4[i], a->l0.i_cost4x8[i], a->l0.me8x8[i].cost};
        const int64_t limit = (int64_t)std::min({c[0], c[1], c[2], c[3]}) * 5 / 4;
        uint64_t best = VESK_COST_MAX64;
        int best_code = SUB_L0_8x8, last = -1;
        for (int code = SUB_L0_4x4; code <= SUB_L0_8x8; code++) {
            if (c[code] > limit || (code == SUB_L0_8x8 && best == VESK_COST_MAX64))
                continue;
            mb.i_sub_partition[i] = (uint8_t)code;
            cache_sub8x8_mv(mb, a, i);
            last = code;
            const uint64_t cost = vesk_rd_cost_8x8(h, a->i_lambda2, 4 * i);
            if (cost < best) {
                best = cost;
                best_code = code;
            }
        }
        if (best_code != last) {
            mb.i_sub_partition[i] = (uint8_t)best_code;
            cache_sub8x8_mv(mb, a, i);
        }
    }
}

void vesk_analyse_p_rd(vesk_encoder_t *h, vesk_mb_analysis_t *a, int i_satd_bound)
{
    vesk_mb_t &mb = h->mb;
    const int64_t S = i_satd_bound;
    const int64_t t = S * 5 / 4;
    mb.i_type = P_L0;
    if (a->l0.i_rd16x16 == VESK_COST_MAX && a->l0.me16x16.cost <= S * 3 / 2) {
        mb.i_partition = PART_16x16;
        vesk_analyse_update_cache(h, a);
        a->l0.i_rd16x16 = vesk_rd_cost_mb(h, a->i_lambda2);
    }
    if (a->l0.i_cost16x8 <= t) {
        mb.i_partition = PART_16x8;
        vesk_analyse_update_cache(h, a);
        a->l0.i_cost16x8 = vesk_rd_cost_mb(h, a->i_lambda2);
    } else
        a->l0.i_cost16x8 = VESK_COST_MAX;
    if (a->l0.i_cost8x16 <= t) {
        mb.i_partition = PART_8x16;
        vesk_analyse_update_cache(h, a);
        a->l0.i_cost8x16 = vesk_rd_cost_mb(h, a->i_lambda2);
    } else
        a->l0.i_cost8x16 = VESK_COST_MAX;
    if (a->l0.i_cost8x8 <= t) {
        mb.i_type = P_8x8;
        mb.i_partition = PART_8x8;
        if (h->param.analyse & VESK_ANALYSE_P4X4)
            p_rd_sub8x8(h, a);
        else
            vesk_analyse_update_cache(h, a);
        a->l0.i_cost8x8 = vesk_rd_cost_mb(h, a->i_lambda2);
    } else
        a->l0.i_cost8x8 = VESK_COST_MAX;
}

// True when every 8x8 block of the macroblock is one 8x8 partition (the 8x8 transform needs it).
static bool all_sub_8x8(const vesk_mb_t &mb)
{
    for (int i = 0; i < 4; i++)
        if (mb.i_sub_partition[i] != SUB_L0_8x8)
            return false;
    return true;
}

// Quarter-pel refinement of the P winner without rate-distortion; returns its refined cost.
static int refine_p_qpel(vesk_encoder_t *h, vesk_mb_analysis_t *a)
{
    vesk_mb_t &mb = h->mb;
    if (mb.i_type == P_L0 && mb.i_partition == PART_16x16) {
        vesk_me_refine_qpel(h, &a->l0.me16x16);
        return a->l0.me16x16.cost;
    }
    if (mb.i_type == P_L0) {
        vesk_me_t *me = mb.i_partition == PART_16x8 ? a->l0.me16x8 : a->l0.me8x16;
        vesk_me_refine_qpel(h, &me[0]);
        vesk_me_refine_qpel(h, &me[1]);
        return me[0].cost + me[1].cost;
    }
    int cost = 0;
    for (int i = 0; i < 4; i++) {
        vesk_me_t *me;
        int n;
        switch (mb.i_sub_partition[i]) {
        case SUB_L0_8x8:
            me = &a->l0.me8x8[i], n = 1;
            break;
        case SUB_L0_8x4:
            me = a->l0.me8x4[i], n = 2;
            break;
        case SUB_L0_4x8:
            me = a->l0.me4x8[i], n = 2;
            break;
        case SUB_L0_4x4:
            me = a->l0.me4x4[i], n = 4;
            break;
        default:
            vesk_log(h, VESK_LOG_ERROR, "internal error (!8x8 && !4x4)\n");
            continue;
        }
        for (int k = 0; k < n; k++) {
            vesk_me_refine_qpel(h, &me[k]);
            cost += me[k].cost;
        }
    }
    return cost;
}

// Rate-distortion refinement of the vectors of the inter P winner.
static void refine_p_rd(vesk_encoder_t *h, vesk_mb_analysis_t *a, int best)
{
    vesk_mb_t &mb = h->mb;
    const int l2 = a->i_lambda2;
    if (mb.i_type == P_L0 && mb.i_partition == PART_16x16) {
        fill_ref(mb, 0, 0, 4, 4, a->l0.me16x16.i_ref);
        a->l0.me16x16.cost = best;
        vesk_me_refine_qpel_rd(h, &a->l0.me16x16, l2, 0, 0);
    } else if (mb.i_type == P_L0) {
        const bool b16x8 = mb.i_partition == PART_16x8;
        vesk_me_t *me = b16x8 ? a->l0.me16x8 : a->l0.me8x16;
        for (int i = 0; i < 4; i++)
            mb.i_sub_partition[i] = SUB_L0_8x8;
        for (int i = 0; i < 2; i++)
            fill_ref(mb, 0, b16x8 ? 8 * i : 4 * i, b16x8 ? 4 : 2, b16x8 ? 2 : 4, me[i].i_ref);
        for (int i = 0; i < 2; i++)
            vesk_me_refine_qpel_rd(h, &me[i], l2, b16x8 ? 8 * i : 4 * i, 0);
    } else if (mb.i_type == P_8x8) {
        vesk_analyse_update_cache(h, a);
        for (int i = 0; i < 4; i++) {
            const int b = 4 * i;
            switch (mb.i_sub_partition[i]) {
            case SUB_L0_8x8:
                vesk_me_refine_qpel_rd(h, &a->l0.me8x8[i], l2, b, 0);
                break;
            case SUB_L0_8x4:
                vesk_me_refine_qpel_rd(h, &a->l0.me8x4[i][0], l2, b, 0);
                vesk_me_refine_qpel_rd(h, &a->l0.me8x4[i][1], l2, b + 2, 0);
                break;
            case SUB_L0_4x8:
                vesk_me_refine_qpel_rd(h, &a->l0.me4x8[i][0], l2, b, 0);
                vesk_me_refine_qpel_rd(h, &a->l0.me4x8[i][1], l2, b + 1, 0);
                break;
            case SUB_L0_4x4:
                for (int j = 0; j < 4; j++)
                    vesk_me_refine_qpel_rd(h, &a->l0.me4x4[i][j], l2, b + j, 0);
                break;
            default:
                vesk_log(h, VESK_LOG_ERROR, "internal error (!8x8 && !4x4)\n");
                break;
            }
        }
    }
}

// 16x8 then 8x16, each from its estimate by the 8x8 results, taken when cheaper than best.
static void analyse_p_halves(vesk_encoder_t *h, vesk_mb_analysis_t *a, int &best)
{
    vesk_mb_t &mb = h->mb;
    auto est = [&](int q0, int q1) {
        const vesk_me_t &m0 = a->l0.me8x8[q0], &m1 = a->l0.me8x8[q1];
        return a->i_satd8x8[0][q0] + a->i_satd8x8[0][q1] +
               ((m0.cost_mv + a->p_cost_ref[0][m0.i_ref] + m1.cost_mv + a->p_cost_ref[0][m1.i_ref] + 1) >> 1);
    };
    for (bool b16x8 : {true, false}) {
        (b16x8 ? a->i_cost_est16x8 : a->i_cost_est8x16)[1] = b16x8 ? est(2, 3) : est(1, 3);
        // The half searches set the partition for their predictors: keep the choice.
        const int type = mb.i_type, part = mb.i_partition;
        analyse_half(h, a, b16x8, best);
        mb.i_type = type;
        mb.i_partition = part;
        const int cost = b16x8 ? a->l0.i_cost16x8 : a->l0.i_cost8x16;
        if (cost < best) {
            mb.i_type = P_L0;
            mb.i_partition = b16x8 ? PART_16x8 : PART_8x16;
            best = cost;
        }
    }
}

int vesk_analyse_p(vesk_encoder_t *h, vesk_mb_analysis_t *a)
{
    vesk_mb_t &mb = h->mb;
    const vesk_param_t &prm = h->param;
    const int nref = mb.i_fref[0];
    const int dup = weighted_duplicate(h);
    const int row = vesk_clip3(h->i_ref0 - 1, 0, 2);
    a->p_cost_ref[0] = vesk_ref_cost_tab[a->i_lambda][row];
    a->p_cost_ref[1] = vesk_ref_cost_tab[a->i_lambda][row];
    a->l0.i_cost8x16 = a->l0.i_cost16x8 = a->l0.i_cost8x8 = a->l0.i_rd16x16 = VESK_COST_MAX;
    a->l0.me16x16.cost = VESK_COST_MAX;
    for (int i = 0; i < 4; i++)
        a->l0.i_cost4x4[i] = a->l0.i_cost8x4[i] = a->l0.i_cost4x8[i] = VESK_COST_MAX;

    // Skip detection.
    h->mc_functions.prefetch_reference(mb.p_fref[0][0][mb.i_mb_x & 3], mb.i_stride[0], 0);
    a->b_try_skip = 0;
    int b_skip = 0;
    // A forced-intra macroblock is analysed as inter (for its masking) but never skipped.
    if (!a->b_force_intra && prm.fast_pskip && (h->i_thread_frames == 1 || mb.cache.pskip_mv[1] <= mb.mv_max_spel[1])) {
        if (mb.i_subpel_refine >= 3)
            a->b_try_skip = 1;
        else if (mb.i_type_left == P_SKIP || mb.i_type_top == P_SKIP || mb.i_type_topleft == P_SKIP ||
                 mb.i_type_topright == P_SKIP)
            b_skip = vesk_mb_probe_pskip(h, 0);
    }
    h->mc_functions.prefetch_reference(mb.p_fref[0][0][mb.i_mb_x & 3], mb.i_stride[0], 1);
    if (b_skip) {
        set_p_skip(h);
        clear_saved_vectors(h, 0, 0);
        return 0;
    }

    // 16x16 over every reference; the weighted duplicate of reference 0 is refined from its vector.
    a->l0.me16x16.cost = INT_MAX;
    int halfpel = INT_MAX;
    int *p_halfpel = nref > 1 ? &halfpel : nullptr;
    for (int r = 0; r < nref; r++) {
        vesk_me_t m;
        const int ref_cost = a->p_cost_ref[0][r];
        halfpel -= ref_cost;
        load_me(h, a, &m, 0, r, VESK_BLOCK_16X16, 0, 0);
        vesk_mv_predict_16x16(h, 0, r, m.mvp);
        if (r == dup) {
            start_from(&m, a->l0.mvc[0][0]);
            vesk_me_refine_qpel_quick(h, &m, p_halfpel);
        } else {
            int16_t mvc[9][2];
            int i_mvc = 0;
            vesk_mv_candidates_16x16(h, 0, r, mvc, &i_mvc);
            vesk_me_search(h, &m, mvc, i_mvc, p_halfpel);
        }
        mb.best_mv_16x16[0][r][mb.i_mb_xy][0] = m.mv[0];
        mb.best_mv_16x16[0][r][mb.i_mb_xy][1] = m.mv[1];
        a->l0.mvc[r][0][0] = m.mv[0];
        a->l0.mvc[r][0][1] = m.mv[1];
        // Early skip: reference 0 found the skip vector (within a quarter pixel) at a low cost.
        if (r == 0 && a->b_try_skip && m.cost - m.cost_mv < 300 * a->i_lambda &&
            abs(m.mv[0] - mb.cache.pskip_mv[0]) + abs(m.mv[1] - mb.cache.pskip_mv[1]) <= 1 &&
            vesk_mb_probe_pskip(h, 0)) {
            set_p_skip(h);
            vesk_analyse_update_cache(h, a);
            VESK_ASSERT(mb.cache.pskip_mv[1] <= mb.mv_max_spel[1] || h->i_thread_frames == 1);
            clear_saved_vectors(h, 0, 1);
            return 1;
        }
        m.cost += ref_cost;
        halfpel += ref_cost;
        if (m.cost < a->l0.me16x16.cost)
            a->l0.me16x16 = m;
    }
    fill_ref(mb, 0, 0, 4, 4, a->l0.me16x16.i_ref);
    VESK_ASSERT(a->l0.me16x16.mv[1] <= mb.mv_max_spel[1] || h->i_thread_frames == 1);
    mb.i_type = P_L0;
    mb.i_partition = PART_16x16;

    if (a->i_rd_level > 0) {
        vesk_rd_mb_init(h, a->i_rd_level >= 2 || (prm.analyse & VESK_ANALYSE_P4X4));
        if (a->l0.me16x16.i_ref == 0 && a->l0.me16x16.mv[0] == mb.cache.pskip_mv[0] &&
            a->l0.me16x16.mv[1] == mb.cache.pskip_mv[1] && !a->b_force_intra) {
            fill_mv(mb, 0, 0, 4, 4, a->l0.me16x16.mv);
            a->l0.i_rd16x16 = vesk_rd_cost_mb(h, a->i_lambda2);
            if (!mb.i_cbp_luma && !mb.i_cbp_chroma) {
                set_p_skip(h);
                // The analysis ends here without the final write-back: the cache gets the skip.
                vesk_analyse_update_cache(h, a);
                clear_saved_vectors(h, 0, 1);
                return 1;
            }
        }
    }

    int best = a->l0.me16x16.cost;
    if (prm.analyse & VESK_ANALYSE_P8X8) {
        if (prm.mixed_refs)
            analyse_p8x8_mixed(h, a);
        else
            analyse_p8x8(h, a);
        if (a->l0.i_cost8x8 < a->l0.me16x16.cost) {
            mb.i_type = P_8x8;
            mb.i_partition = PART_8x8;
            if (prm.analyse & VESK_ANALYSE_P4X4)
                analyse_sub8x8(h, a);
            best = a->l0.i_cost8x8;
        } else {
            mb.i_type = P_L0;
            mb.i_partition = PART_16x16;
        }
        // The halves are tried whenever the 8x8 cost comes near the 16x16 one, also when the 8x8
        // partition lost: they pay two vectors fewer.
        if (a->l0.i_cost8x8 < a->l0.me16x16.cost + a->l0.me8x8[1].cost_mv + a->l0.me8x8[2].cost_mv)
            analyse_p_halves(h, a, best);
    }

    // Quarter-pel refinement of the winner without rate-distortion.
    if (a->i_rd_level == 0 && mb.i_subpel_refine > 0)
        best = refine_p_qpel(h, a);

    // Against intra.
    analyse_intra_against(h, a, best);
    int64_t inter = best;
    const int intra = std::min({a->i_cost_i16x16, a->i_cost_i8x8, a->i_cost_i4x4});

    if (a->i_rd_level > 0) {
        vesk_analyse_p_rd(h, a, std::min(best, intra));
        mb.i_type = P_L0;
        mb.i_partition = PART_16x16;
        best = a->l0.i_rd16x16;
        if (a->l0.i_cost16x8 < best) {
            mb.i_partition = PART_16x8;
            best = a->l0.i_cost16x8;
        }
        if (a->l0.i_cost8x16 < best) {
            mb.i_partition = PART_8x16;
            best = a->l0.i_cost8x16;
        }
        if (a->l0.i_cost8x8 < best) {
            mb.i_type = P_8x8;
            mb.i_partition = PART_8x8;
            best = a->l0.i_cost8x8;
        }
        if (best < VESK_COST_MAX && h->pps->transform_8x8_mode_flag && prm.transform_8x8 &&
            (mb.i_type != P_8x8 || all_sub_8x8(mb)))
            try_transform_8x8_rd(h, a, best, inter);
        intra_rd_keeping_decision(h, a, (int)std::min<int64_t>(inter * 5 / 4, VESK_COST_MAX));
    }

    pick_intra(mb, a, best);

    // Forced intra with an inter winner: the macroblock is coded as that inter decision and its
    // reconstruction becomes the source that the intra path then codes.
    if (a->b_force_intra && !vesk_is_intra(mb.i_type)) {
        const vesk_mc_functions_t &mc = h->mc_functions;
        vesk_analyse_update_cache(h, a);
        mb.b_mc_done = 0;
        vesk_mb_encode(h);
        mc.copy[VESK_BLOCK_16X16](mb.p_fenc[0], VESK_FENC_STRIDE, mb.p_fdec[0], VESK_FDEC_STRIDE, 16);
        mc.copy[VESK_BLOCK_8X8](mb.p_fenc[1], VESK_FENC_STRIDE, mb.p_fdec[1], VESK_FDEC_STRIDE, 8);
        mc.copy[VESK_BLOCK_8X8](mb.p_fenc[2], VESK_FENC_STRIDE, mb.p_fdec[2], VESK_FDEC_STRIDE, 8);
        return 2;
    }

    // Rate-distortion refinement of the winner's vectors.
    if (a->i_rd_level >= 2 && mb.i_type != I_PCM) {
        if (vesk_is_intra(mb.i_type))
            vesk_analyse_intra_rd_refine(h, a);
        else
            refine_p_rd(h, a, best);
    }
    return 0;
}

void vesk_analyse_b_rd(vesk_encoder_t *h, vesk_mb_analysis_t *a, int i_satd_bound)
{
    vesk_mb_t &mb = h->mb;
    // The bound may be the "not available" cost: its 17/16 needs 64 bits.
    const int64_t t = (int64_t)i_satd_bound * (mb.i_psy_rd ? 18 : 17) / 16;
    if (a->b_direct_available && a->i_rd16x16direct == VESK_COST_MAX) {
        mb.i_type = B_DIRECT;
        mb.b_mc_done = 1;  // the direct prediction is in place
        vesk_analyse_update_cache(h, a);
        a->i_rd16x16direct = vesk_rd_cost_mb(h, a->i_lambda2);
        mb.b_mc_done = 0;
    }
    mb.i_partition = PART_16x16;
    struct
    {
        int type, partition, satd;
        int *rd;
    } const cands[] = {
        {B_L0_L0, PART_16x16, a->l0.me16x16.cost, &a->l0.i_rd16x16},
        {B_L1_L1, PART_16x16, a->l1.me16x16.cost, &a->l1.i_rd16x16},
        {B_BI_BI, PART_16x16, a->i_cost16x16bi, &a->i_rd16x16bi},
        {B_8x8, PART_8x8, a->i_cost8x8bi, &a->i_rd8x8bi},
        {a->i_type16x8, PART_16x8, a->i_cost16x8bi, &a->i_rd16x8bi},
        {a->i_type8x16, PART_8x16, a->i_cost8x16bi, &a->i_rd8x16bi},
    };
    // A candidate that was not analysed (its cost still "not available") is never priced, even
    // under a bound of "not available".
    for (const auto &c : cands)
        if (c.satd <= t && c.satd < VESK_COST_MAX && *c.rd == VESK_COST_MAX) {
            mb.i_type = c.type;
            mb.i_partition = c.partition;
            vesk_analyse_update_cache(h, a);
            *c.rd = vesk_rd_cost_mb(h, a->i_lambda2);
            if (c.type == B_8x8) {
                // Pricing marked the direct quarters for the ref_idx contexts; the other
                // candidates have none.
                for (int b = 0; b < 16; b++)
                    mb.cache.skip[cidx(b)] = 0;
            }
        }
}

namespace {

// Macroblock-type bits of two-partition B types, in lambdas, by type - B_L0_L0.
constexpr int vesk_b_type_bits[9] = {5, 7, 7, 7, 5, 7, 9, 9, 9};

inline int b_type_of_halves(int code0, int code1) { return B_L0_L0 + (code0 >> 2) * 3 + (code1 >> 2); }

inline int bipred_weight(const vesk_mb_t &mb, int r0, int r1)
{
    return mb.bipred_weight ? mb.bipred_weight[r0][r1] : 32;
}

constexpr int block_w[7] = {16, 16, 8, 8, 8, 4, 4};
constexpr int block_h[7] = {16, 8, 16, 8, 4, 8, 4};

// Luma prediction of a search record's block at its vector (no weighting in B slices).
const pixel *fetch_luma(vesk_encoder_t *h, const vesk_me_t &m, pixel *buf, intptr_t *stride)
{
    *stride = 16;
    return h->mc_functions.luma_reference(buf, stride, m.p_fref, m.i_stride[0], m.mv[0], m.mv[1], block_w[m.i_pixel],
                                          block_h[m.i_pixel], &vesk_weight_none);
}

// mode_cmp of the average of two luma predictions against the source of m0's block.
int bi_luma_cost(vesk_encoder_t *h, const vesk_me_t &m0, const vesk_me_t &m1)
{
    alignas(16) pixel p0[16 * 16], p1[16 * 16], avg[16 * 16];
    intptr_t s0, s1;
    const pixel *src0 = fetch_luma(h, m0, p0, &s0);
    const pixel *src1 = fetch_luma(h, m1, p1, &s1);
    h->mc_functions.bipred_avg[m0.i_pixel](avg, 16, src0, s0, src1, s1, bipred_weight(h->mb, m0.i_ref, m1.i_ref));
    return h->pixel_functions.mode_cmp[m0.i_pixel](m0.p_fenc[0], VESK_FENC_STRIDE, avg, 16);
}

// Vertical chroma vector of a field macroblock on an odd (opposite-parity) reference.
inline int chroma_mvy(const vesk_mb_t &mb, int mvy, int ref)
{
    return mb.b_interlaced && (ref & 1) ? mvy + 4 * (mb.i_mb_y & 1) - 2 : mvy;
}

// Chroma cost of the average of two predictions (vectors mv0, mv1) of m0's block.
int bi_chroma_cost(vesk_encoder_t *h, const vesk_me_t &m0, const vesk_me_t &m1, const int16_t mv0[2],
                   const int16_t mv1[2])
{
    const vesk_mc_functions_t &mc = h->mc_functions;
    const vesk_mb_t &mb = h->mb;
    const int cw = block_w[m0.i_pixel] / 2, ch = block_h[m0.i_pixel] / 2, size = m0.i_pixel + 3;
    alignas(16) pixel t0[16 * 8], t1[16 * 8], avg[8 * 8];
    mc.chroma(t0, t0 + 8, 16, m0.p_fref[4], m0.i_stride[1], mv0[0], chroma_mvy(mb, mv0[1], m0.i_ref), cw, ch);
    mc.chroma(t1, t1 + 8, 16, m1.p_fref[4], m1.i_stride[1], mv1[0], chroma_mvy(mb, mv1[1], m1.i_ref), cw, ch);
    const int w = bipred_weight(mb, m0.i_ref, m1.i_ref);
    int cost = 0;
    for (int p = 0; p < 2; p++) {
        mc.bipred_avg[size](avg, 8, t0 + 8 * p, 16, t1 + 8 * p, 16, w);
        cost += h->pixel_functions.mode_cmp[size](m0.p_fenc[1 + p], VESK_FENC_STRIDE, avg, 8);
    }
    return cost;
}

inline int bi_cost(vesk_encoder_t *h, const vesk_me_t &m0, const vesk_me_t &m1)
{
    int c = bi_luma_cost(h, m0, m1) + m0.i_ref_cost + m1.i_ref_cost + m0.cost_mv + m1.cost_mv;
    if (h->mb.b_chroma_me)
        c += bi_chroma_cost(h, m0, m1, m0.mv, m1.mv);
    return c;
}

// Search record of one list's reference r for the block of size i_pixel at pixel (x, y).
void load_b(vesk_encoder_t *h, const vesk_mb_analysis_t *a, vesk_me_t *m, int list, int r, int i_pixel, int x, int y)
{
    load_me(h, a, m, list, r, i_pixel, x, y);
    m->p_weight = nullptr;  // no explicit weighting in B slices
}

}  // namespace

void vesk_analyse_b_16x16(vesk_encoder_t *h, vesk_mb_analysis_t *a)
{
    vesk_mb_t &mb = h->mb;
    const vesk_pixel_functions_t &pf = h->pixel_functions;
    int halfpel[2] = {INT_MAX, INT_MAX};
    a->l0.me16x16.cost = a->l1.me16x16.cost = INT_MAX;
    // (list, reference) in search order: list 1 then list 0; with the fast skip, list-1
    // reference 0 and list 0 before the other list-1 references. A field macroblock's lists hold
    // both fields of every reference.
    const int nref0 = mb.i_fref[0], nref1 = mb.i_fref[1];
    int order[64][2], n = 0;
    if (a->b_try_skip) {
        order[n][0] = 1, order[n++][1] = 0;
        for (int r = 0; r < nref0; r++)
            order[n][0] = 0, order[n++][1] = r;
        for (int r = 1; r < nref1; r++)
            order[n][0] = 1, order[n++][1] = r;
    } else {
        for (int r = 0; r < nref1; r++)
            order[n][0] = 1, order[n++][1] = r;
        for (int r = 0; r < nref0; r++)
            order[n][0] = 0, order[n++][1] = r;
    }
    for (int k = 0; k < n; k++) {
        const int l = order[k][0], r = order[k][1];
        vesk_mb_analysis_list_t &L = l ? a->l1 : a->l0;
        const int refs = mb.i_fref[l];
        vesk_me_t m;
        load_b(h, a, &m, l, r, VESK_BLOCK_16X16, 0, 0);
        vesk_mv_predict_16x16(h, l, r, m.mvp);
        int16_t mvc[9][2];
        int i_mvc = 0;
        vesk_mv_candidates_16x16(h, l, r, mvc, &i_mvc);
        vesk_me_search(h, &m, mvc, i_mvc, refs > 1 ? &halfpel[l] : nullptr);
        m.cost += m.i_ref_cost;
        if (m.cost < L.me16x16.cost)
            L.me16x16 = m;
        L.mvc[r][0][0] = m.mv[0];
        L.mvc[r][0][1] = m.mv[1];
        mb.best_mv_16x16[l][r][mb.i_mb_xy][0] = m.mv[0];
        mb.best_mv_16x16[l][r][mb.i_mb_xy][1] = m.mv[1];
        // Fast skip: both lists' reference-0 vectors agree with the direct prediction.
        if (r == 0 && a->b_try_skip) {
            const int16_t *d = mb.cache.direct_mv[l][0];
            if (abs(m.mv[0] - d[0]) + abs(m.mv[1] - d[1]) > 1)
                a->b_try_skip = 0;
            else if (l == 0) {
                mb.i_type = B_SKIP;
                vesk_analyse_update_cache(h, a);
                return;
            }
        }
    }

    a->l0.bi16x16 = a->l0.me16x16;
    a->l1.bi16x16 = a->l1.me16x16;
    vesk_me_t &m0 = a->l0.bi16x16, &m1 = a->l1.bi16x16;
    a->i_cost16x16bi = bi_cost(h, m0, m1);

    // The pair of zero vectors, when the searched pair is not already that.
    if (m0.mv[0] || m0.mv[1] || m1.mv[0] || m1.mv[1]) {
        const int z0 = a->p_cost_mv[-m0.mvp[0]] + a->p_cost_mv[-m0.mvp[1]];
        const int z1 = a->p_cost_mv[-m1.mvp[0]] + a->p_cost_mv[-m1.mvp[1]];
        alignas(16) pixel avg[16 * 16];
        h->mc_functions.bipred_avg[VESK_BLOCK_16X16](avg, 16, m0.p_fref[0], m0.i_stride[0], m1.p_fref[0],
                                                     m1.i_stride[0], bipred_weight(mb, m0.i_ref, m1.i_ref));
        int cost00 = pf.mode_cmp[VESK_BLOCK_16X16](mb.p_fenc[0], VESK_FENC_STRIDE, avg, 16) + m0.i_ref_cost +
                     m1.i_ref_cost + z0 + z1;
        if (mb.b_chroma_me) {
            static constexpr int16_t zero[2] = {0, 0};
            cost00 += bi_chroma_cost(h, m0, m1, zero, zero);
        }
        if (cost00 < a->i_cost16x16bi) {
            m0.mv[0] = m0.mv[1] = m1.mv[0] = m1.mv[1] = 0;
            m0.cost_mv = z0;
            m1.cost_mv = z1;
            a->i_cost16x16bi = cost00;
        }
    }
    a->i_cost16x16bi += 5 * a->i_lambda;
    a->l0.me16x16.cost += 3 * a->i_lambda;
    a->l1.me16x16.cost += 3 * a->i_lambda;
}

void vesk_analyse_b_8x8(vesk_encoder_t *h, vesk_mb_analysis_t *a)
{
    vesk_mb_t &mb = h->mb;
    const vesk_pixel_functions_t &pf = h->pixel_functions;
    vesk_mb_analysis_list_t *lists[2] = {&a->l0, &a->l1};
    // With mixed references, the last reference each list searches per quarter (-1: without,
    // only the 16x16 one): all of them, or up to the largest one around the macroblock when the
    // 16x16 search chose reference 0 and the left and top neighbours are not intra 4x4 or absent.
    int maxref[2] = {-1, -1};
    if (h->param.mixed_refs)
        for (int l = 0; l < 2; l++) {
            int n = mb.i_fref[l] - 1;
            if (n > 0 && lists[l]->me16x16.i_ref == 0 && mb.i_type_top > 0 && mb.i_type_left > 0) {
                const int8_t *ref = mb.cache.ref[l];
                const int e = cidx(0);
                n = 0;
                for (int pos : {e - 9, e - 8, e - 6, e - 4, e - 1, e + 15})
                    n = std::max(n, (int)ref[pos]);
            }
            maxref[l] = std::max(n, 0);
        }
    mb.i_partition = PART_8x8;
    a->i_cost8x8bi = 0;
    for (int i = 0; i < 4; i++) {
        const int x8 = 8 * (i & 1), y8 = 8 * (i >> 1);
        alignas(16) pixel pix[2][16 * 8];
        const pixel *src[2];
        intptr_t stride[2];
        for (int l = 0; l < 2; l++) {
            vesk_mb_analysis_list_t &L = *lists[l];
            vesk_me_t *m = &L.me8x8[i];
            if (maxref[l] < 0) {
                const int r = L.me16x16.i_ref;
                load_b(h, a, m, l, r, VESK_BLOCK_8X8, x8, y8);
                fill_ref(mb, l, 4 * i, 2, 2, r);
                vesk_mv_predict(h, l, 4 * i, 2, m->mvp);
                vesk_me_search(h, m, &L.me16x16.mv, 1, nullptr);
                a->i_satd8x8[l][i] = m->cost - m->cost_mv;
                m->cost += m->i_ref_cost;
                L.mvc[r][i + 1][0] = m->mv[0];
                L.mvc[r][i + 1][1] = m->mv[1];
            } else {
                // Mixed references: every reference up to maxref, the quarter keeps the cheapest.
                m->cost = INT_MAX;
                for (int r = 0; r <= maxref[l]; r++) {
                    vesk_me_t t;
                    load_b(h, a, &t, l, r, VESK_BLOCK_8X8, x8, y8);
                    fill_ref(mb, l, 4 * i, 2, 2, r);
                    vesk_mv_predict(h, l, 4 * i, 2, t.mvp);
                    vesk_me_search(h, &t, L.mvc[r], i + 1, nullptr);
                    t.cost += t.i_ref_cost;
                    if (t.cost < m->cost) {
                        *m = t;
                        a->i_satd8x8[l][i] = t.cost - t.i_ref_cost - t.cost_mv;
                    }
                    L.mvc[r][i + 1][0] = t.mv[0];
                    L.mvc[r][i + 1][1] = t.mv[1];
                }
                fill_ref(mb, l, 4 * i, 2, 2, m->i_ref);
            }
            fill_mv(mb, l, 4 * i, 2, 2, m->mv);
            src[l] = fetch_luma(h, *m, pix[l], &stride[l]);
        }
        const vesk_me_t &m0 = a->l0.me8x8[i], &m1 = a->l1.me8x8[i];
        alignas(16) pixel avg[8 * 8];
        h->mc_functions.bipred_avg[VESK_BLOCK_8X8](avg, 8, src[0], stride[0], src[1], stride[1],
                                                   bipred_weight(mb, m0.i_ref, m1.i_ref));
        // With chroma motion estimation the bi-predicted comparison cost holds chroma, as the
        // single-list ones do (the 16x8 and 8x16 estimates compare them).
        a->i_satd8x8[2][i] = pf.mode_cmp[VESK_BLOCK_8X8](m0.p_fenc[0], VESK_FENC_STRIDE, avg, 8);
        if (mb.b_chroma_me)
            a->i_satd8x8[2][i] += bi_chroma_cost(h, m0, m1, m0.mv, m1.mv);
        const int cbi = a->i_satd8x8[2][i] + m0.i_ref_cost + m1.i_ref_cost + m0.cost_mv + m1.cost_mv + 5 * a->i_lambda;
        a->l0.me8x8[i].cost += 3 * a->i_lambda;
        a->l1.me8x8[i].cost += 3 * a->i_lambda;
        int code = SUB_L0_8x8, c = a->l0.me8x8[i].cost;
        if (a->l1.me8x8[i].cost < c) {
            code = SUB_L1_8x8;
            c = a->l1.me8x8[i].cost;
        }
        if (cbi < c) {
            code = SUB_BI_8x8;
            c = cbi;
        }
        if (a->i_cost8x8direct[i] < c) {
            code = SUB_DIRECT_8x8;
            c = a->i_cost8x8direct[i];
        }
        a->i_cost8x8bi += c;
        mb.i_sub_partition[i] = code;
        store_b8x8_quarter(h, a, i, false);
    }
    a->i_cost8x8bi += 9 * a->i_lambda;
}

namespace {

// Estimated cost and code of the half made of quarters qa and qb, from the 8x8 results.
int estimate_b_half(const vesk_mb_analysis_t *a, int qa, int qb, int *code)
{
    int avg[2], best = VESK_COST_MAX;
    for (int l = 0; l < 2; l++) {
        const vesk_mb_analysis_list_t &L = l ? a->l1 : a->l0;
        avg[l] = (L.me8x8[qa].cost_mv + a->p_cost_ref[l][L.me8x8[qa].i_ref] + L.me8x8[qb].cost_mv +
                  a->p_cost_ref[l][L.me8x8[qb].i_ref] + 1) >>
                 1;
    }
    const int c[3] = {a->i_satd8x8[0][qa] + a->i_satd8x8[0][qb] + avg[0],
                      a->i_satd8x8[1][qa] + a->i_satd8x8[1][qb] + avg[1],
                      a->i_satd8x8[2][qa] + a->i_satd8x8[2][qb] + avg[0] + avg[1]};
    static constexpr int codes[3] = {SUB_L0_8x8, SUB_L1_8x8, SUB_BI_8x8};
    for (int k = 0; k < 3; k++)
        if (c[k] < best) {
            best = c[k];
            *code = codes[k];
        }
    return best;
}

// 16x8 (b16x8) or 8x16 halves, each list searched on the references of the half's quarters; each
// half takes list 0, list 1 or both. Abandoned after half 0 when the estimate exceeds best.
void analyse_b_half(vesk_encoder_t *h, vesk_mb_analysis_t *a, bool b16x8, int best)
{
    vesk_mb_t &mb = h->mb;
    int &total = b16x8 ? a->i_cost16x8bi : a->i_cost8x16bi;
    int *part = b16x8 ? a->i_part16x8 : a->i_part8x16;
    const int size = b16x8 ? VESK_BLOCK_16X8 : VESK_BLOCK_8X16;
    const int w = b16x8 ? 4 : 2, hgt = b16x8 ? 2 : 4;
    mb.i_partition = b16x8 ? PART_16x8 : PART_8x16;
    total = 0;
    for (int i = 0; i < 2; i++) {
        const int qa = b16x8 ? 2 * i : i, qb = b16x8 ? 2 * i + 1 : i + 2;
        const int i4 = b16x8 ? 8 * i : 4 * i;
        const int idx[3] = {0, b16x8 ? 2 * i + 1 : i + 1, b16x8 ? 2 * i + 2 : i + 3};
        for (int l = 0; l < 2; l++) {
            vesk_mb_analysis_list_t &L = l ? a->l1 : a->l0;
            vesk_me_t &rec = b16x8 ? L.me16x8[i] : L.me8x16[i];
            const int ra = L.me8x8[qa].i_ref, rb = L.me8x8[qb].i_ref;
            rec.cost = INT_MAX;
            for (int r : {std::min(ra, rb), std::max(ra, rb)}) {
                if (r == std::max(ra, rb) && ra == rb && rec.cost != INT_MAX)
                    break;
                vesk_me_t m;
                int16_t mvc[3][2];
                for (int k = 0; k < 3; k++) {
                    mvc[k][0] = L.mvc[r][idx[k]][0];
                    mvc[k][1] = L.mvc[r][idx[k]][1];
                }
                load_b(h, a, &m, l, r, size, b16x8 ? 0 : 8 * i, b16x8 ? 8 * i : 0);
                fill_ref(mb, l, i4, w, hgt, r);
                vesk_mv_predict(h, l, i4, w, m.mvp);
                vesk_me_search(h, &m, mvc, 3, nullptr);
                m.cost += m.i_ref_cost;
                if (m.cost < rec.cost)
                    rec = m;
            }
        }
        const vesk_me_t &m0 = b16x8 ? a->l0.me16x8[i] : a->l0.me8x16[i];
        const vesk_me_t &m1 = b16x8 ? a->l1.me16x8[i] : a->l1.me8x16[i];
        const int cbi = bi_cost(h, m0, m1);
        int code = SUB_L0_8x8, c = m0.cost;
        if (m1.cost < c) {
            code = SUB_L1_8x8;
            c = m1.cost;
        }
        if (cbi + a->i_lambda < c) {
            code = SUB_BI_8x8;
            c = cbi;
        }
        total += c;
        part[i] = code;
        const int est = b16x8 ? a->i_cost_est16x8[1] : a->i_cost_est8x16[1];
        if (i == 0 && (int64_t)c + est > (int64_t)best * (16 + (a->i_rd_level > 0) + (mb.i_psy_rd != 0)) / 16) {
            total = VESK_COST_MAX;
            return;
        }
        (b16x8 ? vesk_analyse_store_b16x8 : vesk_analyse_store_b8x16)(h, a, i, 0);
    }
    const int type = b_type_of_halves(part[0], part[1]);
    (b16x8 ? a->i_type16x8 : a->i_type8x16) = type;
    total += a->i_lambda * vesk_b_type_bits[type - B_L0_L0];
}

}  // namespace

void vesk_analyse_b_16x8(vesk_encoder_t *h, vesk_mb_analysis_t *a, int best) { analyse_b_half(h, a, true, best); }
void vesk_analyse_b_8x16(vesk_encoder_t *h, vesk_mb_analysis_t *a, int best) { analyse_b_half(h, a, false, best); }

void vesk_analyse_b_bidir_refine(vesk_encoder_t *h, vesk_mb_analysis_t *a)
{
    vesk_mb_t &mb = h->mb;
    if (vesk_is_intra(mb.i_type))
        return;
    auto refine = [&](vesk_me_t &m0, vesk_me_t &m1) {
        vesk_me_refine_bidir(h, &m0, &m1, bipred_weight(mb, m0.i_ref, m1.i_ref));
    };
    if (mb.i_partition == PART_8x8 && mb.i_type == B_8x8) {
        for (int i = 0; i < 4; i++)
            if (mb.i_sub_partition[i] == SUB_BI_8x8)
                refine(a->l0.me8x8[i], a->l1.me8x8[i]);
    } else if (mb.i_type >= B_L0_L0 && mb.i_type <= B_BI_BI &&
               (mb.i_partition == PART_16x8 || mb.i_partition == PART_8x16)) {
        const bool b16x8 = mb.i_partition == PART_16x8;
        for (int i = 0; i < 2; i++)
            if ((b16x8 ? a->i_part16x8[i] : a->i_part8x16[i]) == SUB_BI_8x8)
                refine(b16x8 ? a->l0.me16x8[i] : a->l0.me8x16[i], b16x8 ? a->l1.me16x8[i] : a->l1.me8x16[i]);
    } else if (mb.i_type == B_BI_BI)
        refine(a->l0.bi16x16, a->l1.bi16x16);
}

namespace {

// Quarter-pel refinement of the winner without rate-distortion.
void refine_b_qpel(vesk_encoder_t *h, vesk_mb_analysis_t *a, int &best)
{
    vesk_mb_t &mb = h->mb;
    if (mb.i_partition == PART_16x16 && mb.i_type >= B_L0_L0 && mb.i_type <= B_BI_BI) {
        a->l0.me16x16.cost -= 3 * a->i_lambda;
        a->l1.me16x16.cost -= 3 * a->i_lambda;
        if (mb.i_type == B_L0_L0) {
            vesk_me_refine_qpel(h, &a->l0.me16x16);
            best = a->l0.me16x16.cost + 3 * a->i_lambda;
        } else if (mb.i_type == B_L1_L1) {
            vesk_me_refine_qpel(h, &a->l1.me16x16);
            best = a->l1.me16x16.cost + 3 * a->i_lambda;
        } else {
            vesk_me_refine_qpel(h, &a->l0.bi16x16);
            vesk_me_refine_qpel(h, &a->l1.bi16x16);
        }
    } else if (mb.i_type == B_8x8) {
        for (int i = 0; i < 4; i++) {
            const int code = mb.i_sub_partition[i];
            if (code == SUB_DIRECT_8x8)
                continue;
            for (int l = 0; l < 2; l++)
                if (vesk_sub_list_use[code][l]) {
                    vesk_me_t &m = l ? a->l1.me8x8[i] : a->l0.me8x8[i];
                    const int old = m.cost;
                    m.cost -= 3 * a->i_lambda;
                    vesk_me_refine_qpel(h, &m);
                    if (code != SUB_BI_8x8)
                        a->i_cost8x8bi += m.cost + 3 * a->i_lambda - old;
                }
        }
        best = a->i_cost8x8bi;
    } else if (mb.i_type >= B_L0_L0 && mb.i_type <= B_BI_BI) {
        const bool b16x8 = mb.i_partition == PART_16x8;
        for (int i = 0; i < 2; i++) {
            const int code = b16x8 ? a->i_part16x8[i] : a->i_part8x16[i];
            if (code != SUB_L1_8x8)
                vesk_me_refine_qpel(h, b16x8 ? &a->l0.me16x8[i] : &a->l0.me8x16[i]);
            if (code != SUB_L0_8x8)
                vesk_me_refine_qpel(h, b16x8 ? &a->l1.me16x8[i] : &a->l1.me8x16[i]);
        }
    }
}

// Rate-distortion refinement of the decision's vectors (rate-distortion level 2 and above).
void refine_b_rd(vesk_encoder_t *h, vesk_mb_analysis_t *a, int best)
{
    vesk_mb_t &mb = h->mb;
    auto bidir = [&](vesk_me_t &m0, vesk_me_t &m1, int i8) {
        vesk_me_refine_bidir_rd(h, &m0, &m1, bipred_weight(mb, m0.i_ref, m1.i_ref), i8, a->i_lambda2);
    };
    vesk_analyse_update_cache(h, a);
    if (mb.i_partition == PART_16x16) {
        if (mb.i_type == B_L0_L0) {
            a->l0.me16x16.cost = best;
            vesk_me_refine_qpel_rd(h, &a->l0.me16x16, a->i_lambda2, 0, 0);
        } else if (mb.i_type == B_L1_L1) {
            a->l1.me16x16.cost = best;
            vesk_me_refine_qpel_rd(h, &a->l1.me16x16, a->i_lambda2, 0, 1);
        } else if (mb.i_type == B_BI_BI)
            bidir(a->l0.bi16x16, a->l1.bi16x16, 0);
    } else if (mb.i_type == B_8x8) {
        for (int i = 0; i < 4; i++) {
            const int code = mb.i_sub_partition[i];
            if (code == SUB_L0_8x8)
                vesk_me_refine_qpel_rd(h, &a->l0.me8x8[i], a->i_lambda2, 4 * i, 0);
            else if (code == SUB_L1_8x8)
                vesk_me_refine_qpel_rd(h, &a->l1.me8x8[i], a->i_lambda2, 4 * i, 1);
            else if (code == SUB_BI_8x8)
                bidir(a->l0.me8x8[i], a->l1.me8x8[i], i);
        }
    } else {
        const bool b16x8 = mb.i_partition == PART_16x8;
        for (int i = 0; i < 2; i++) {
            const int code = b16x8 ? a->i_part16x8[i] : a->i_part8x16[i];
            mb.i_sub_partition[b16x8 ? 2 * i : i] = mb.i_sub_partition[b16x8 ? 2 * i + 1 : i + 2] = code;
        }
        for (int i = 0; i < 2; i++) {
            const int code = b16x8 ? a->i_part16x8[i] : a->i_part8x16[i];
            vesk_me_t &m0 = b16x8 ? a->l0.me16x8[i] : a->l0.me8x16[i];
            vesk_me_t &m1 = b16x8 ? a->l1.me16x8[i] : a->l1.me8x16[i];
            const int i4 = b16x8 ? 8 * i : 4 * i;
            if (code == SUB_L0_8x8)
                vesk_me_refine_qpel_rd(h, &m0, a->i_lambda2, i4, 0);
            else if (code == SUB_L1_8x8)
                vesk_me_refine_qpel_rd(h, &m1, a->i_lambda2, i4, 1);
            else
                bidir(m0, m1, b16x8 ? 2 * i : i);
        }
    }
}

}  // namespace

// Reference costs and every candidate's cost "not yet found".
static void b_analysis_init(vesk_encoder_t *h, vesk_mb_analysis_t *a)
{
    for (int l = 0; l < 2; l++) {
        const int n = l ? h->i_ref1 : h->i_ref0;
        a->p_cost_ref[l] = vesk_ref_cost_tab[a->i_lambda][vesk_clip3(n - 1, 0, 2)];
    }
    for (vesk_mb_analysis_list_t *l : {&a->l0, &a->l1}) {
        l->i_cost8x16 = l->i_cost16x8 = l->i_cost8x8 = l->i_rd16x16 = VESK_COST_MAX;
        l->me16x16.cost = VESK_COST_MAX;
    }
    a->i_rd16x16bi = a->i_rd16x16direct = a->i_cost16x16bi = a->i_cost16x16direct = VESK_COST_MAX;
    a->i_cost8x8bi = a->i_cost16x8bi = a->i_cost8x16bi = VESK_COST_MAX;
    a->i_rd8x8bi = a->i_rd16x8bi = a->i_rd8x16bi = VESK_COST_MAX;
    for (int i = 0; i < 4; i++)
        a->i_cost8x8direct[i] = VESK_COST_MAX;
    a->i_type16x8 = a->i_type8x16 = B_L0_L0;
}

// Direct prediction and skip. Skip needs a usable direct prediction; its cost *S starts at
// "not available". Returns whether the macroblock is a skip.
static int b_direct_and_skip(vesk_encoder_t *h, vesk_mb_analysis_t *a, int64_t *S)
{
    vesk_mb_t &mb = h->mb;
    const vesk_pixel_functions_t &pf = h->pixel_functions;
    if (a->i_rd_level > 0)
        vesk_rd_mb_init(h, a->i_rd_level > 1);
    mb.i_type = B_SKIP;
    a->b_try_skip = 0;
    int b_skip = 0;
    if (mb.b_direct_auto_write) {
        // Automatic direct mode: both predictions are tried and each one's skips counted for
        // the choice of later frames; the slice's own mode comes second and stays in the cache.
        int avail0 = 0;
        for (int k = 0; k < 2; k++) {
            int changed = 1;
            h->sh.b_direct_spatial_mv_pred ^= 1;
            a->b_direct_available = vesk_mv_predict_direct(h, k == 1 && avail0 ? &changed : nullptr);
            if (k == 0)
                avail0 = a->b_direct_available;
            if (a->b_direct_available) {
                if (changed) {
                    vesk_analyse_update_cache(h, a);
                    vesk_mb_mc(h);
                    b_skip = vesk_mb_probe_pskip(h, 1);
                }
                h->stat.frame.i_direct_score[h->sh.b_direct_spatial_mv_pred] += b_skip;
            } else
                b_skip = 0;
        }
    } else
        a->b_direct_available = vesk_mv_predict_direct(h, nullptr);
    *S = VESK_COST_MAX;
    if (a->b_direct_available) {
        if (!mb.b_direct_auto_write) {
            vesk_analyse_update_cache(h, a);
            vesk_mb_mc(h);
        }
        if (a->i_rd_level > 0) {
            const int64_t uv =
                (int64_t)pf.ssd[VESK_BLOCK_8X8](mb.p_fenc[1], VESK_FENC_STRIDE, mb.p_fdec[1], VESK_FDEC_STRIDE) +
                pf.ssd[VESK_BLOCK_8X8](mb.p_fenc[2], VESK_FENC_STRIDE, mb.p_fdec[2], VESK_FDEC_STRIDE);
            *S = vesk_rd_distortion(h, VESK_BLOCK_16X16, 0, 0, 0) + ((uv * mb.i_chroma_lambda2_offset + 128) >> 8);
            b_skip = mb.b_mc_done = (((int64_t)6 * a->i_lambda2 + 128) >> 8) >= *S;
        } else if (!mb.b_direct_auto_write) {
            a->b_try_skip = vesk_mb_probe_pskip(h, 1);
            b_skip = mb.i_subpel_refine < 3 ? a->b_try_skip : 0;
        }
    } else
        b_skip = 0;
    return b_skip;
}

// Pixel cost of the direct prediction, whole and (with B 8x8 partitions) by quarter.
static void b_direct_cost(vesk_encoder_t *h, vesk_mb_analysis_t *a)
{
    vesk_mb_t &mb = h->mb;
    const vesk_pixel_functions_t &pf = h->pixel_functions;
    int c = 0;
    if (h->param.analyse & VESK_ANALYSE_B8X8) {
        for (int i = 0; i < 4; i++) {
            const int x = 8 * (i & 1), y = 8 * (i >> 1);
            int q = pf.mode_cmp[VESK_BLOCK_8X8](mb.p_fenc[0] + x + y * VESK_FENC_STRIDE, VESK_FENC_STRIDE,
                                                mb.p_fdec[0] + x + y * VESK_FDEC_STRIDE, VESK_FDEC_STRIDE);
            if (mb.b_chroma_me)
                for (int p = 1; p < 3; p++)
                    q += pf.mode_cmp[VESK_BLOCK_4X4](mb.p_fenc[p] + x / 2 + y / 2 * VESK_FENC_STRIDE, VESK_FENC_STRIDE,
                                                     mb.p_fdec[p] + x / 2 + y / 2 * VESK_FDEC_STRIDE, VESK_FDEC_STRIDE);
            c += q;
            a->i_cost8x8direct[i] = q + a->i_lambda;
        }
    } else {
        c = pf.mode_cmp[VESK_BLOCK_16X16](mb.p_fenc[0], VESK_FENC_STRIDE, mb.p_fdec[0], VESK_FDEC_STRIDE);
        if (mb.b_chroma_me)
            c += pf.mode_cmp[VESK_BLOCK_8X8](mb.p_fenc[1], VESK_FENC_STRIDE, mb.p_fdec[1], VESK_FDEC_STRIDE) +
                 pf.mode_cmp[VESK_BLOCK_8X8](mb.p_fenc[2], VESK_FENC_STRIDE, mb.p_fdec[2], VESK_FDEC_STRIDE);
    }
    a->i_cost16x16direct = a->i_lambda + c;
}

// 16x16 on each list and both, against direct; *best gets the cheapest. Returns whether the
// macroblock ends as a skip (found by the search itself, or by rate-distortion against S).
static bool b_16x16(vesk_encoder_t *h, vesk_mb_analysis_t *a, int64_t S, int *best)
{
    vesk_mb_t &mb = h->mb;
    vesk_analyse_b_16x16(h, a);
    if (mb.i_type == B_SKIP) {
        clear_saved_vectors(h, 0, 1);
        clear_saved_vectors(h, 1, 1);
        return true;
    }
    mb.i_partition = PART_16x16;
    mb.i_type = B_L1_L1;
    *best = a->l1.me16x16.cost;
    if (a->l0.me16x16.cost <= *best) {
        mb.i_type = B_L0_L0;
        *best = a->l0.me16x16.cost;
    }
    if (a->i_cost16x16bi < *best) {
        mb.i_type = B_BI_BI;
        *best = a->i_cost16x16bi;
    }
    if (a->i_cost16x16direct < *best) {
        mb.i_type = B_DIRECT;
        *best = a->i_cost16x16direct;
    }

    if (a->i_rd_level > 0 && (int64_t)a->i_cost16x16direct <= (int64_t)*best * 33 / 32) {
        vesk_analyse_b_rd(h, a, *best);
        if (S < a->i_rd16x16direct && S < a->i_rd16x16bi && S < a->l0.i_rd16x16 && S < a->l1.i_rd16x16) {
            mb.i_type = B_SKIP;
            vesk_analyse_update_cache(h, a);
            return true;
        }
    }
    return false;
}

// 8x8 quarters, then 16x8 and 8x16 in the order of their estimates.
static void b_partitions(vesk_encoder_t *h, vesk_mb_analysis_t *a, int *best_cost)
{
    vesk_mb_t &mb = h->mb;
    int &best = *best_cost;
    const int type = mb.i_type, partition = mb.i_partition;
    vesk_analyse_b_8x8(h, a);
    mb.i_type = type;
    mb.i_partition = partition;
    if (a->i_cost8x8bi < best) {
        mb.i_type = B_8x8;
        mb.i_partition = PART_8x8;
        best = a->i_cost8x8bi;
    }
    int total[2], codes[2][2];  // 16x8, 8x16
    for (int k = 0; k < 2; k++) {
        int *est = k ? a->i_cost_est8x16 : a->i_cost_est16x8;
        for (int i = 0; i < 2; i++)
            est[i] =
                k ? estimate_b_half(a, i, i + 2, &codes[k][i]) : estimate_b_half(a, 2 * i, 2 * i + 1, &codes[k][i]);
        est[1] += a->i_lambda * vesk_b_type_bits[b_type_of_halves(codes[k][0], codes[k][1]) - B_L0_L0];
        total[k] = est[0] + est[1];
    }
    auto try_half = [&](bool b16x8) {
        if ((b16x8 ? total[0] : total[1]) >= best)
            return;
        const int t = mb.i_type, p = mb.i_partition;
        (b16x8 ? vesk_analyse_b_16x8 : vesk_analyse_b_8x16)(h, a, best);
        mb.i_type = t;
        mb.i_partition = p;
        const int c = b16x8 ? a->i_cost16x8bi : a->i_cost8x16bi;
        if (c < best) {
            mb.i_type = b16x8 ? a->i_type16x8 : a->i_type8x16;
            mb.i_partition = b16x8 ? PART_16x8 : PART_8x16;
            best = c;
        }
    };
    const bool first16x8 = total[0] < total[1];
    try_half(first16x8);
    try_half(!first16x8);
}

// The best inter candidate: by pixel cost after the sub-pel refinement, or with
// rate-distortion by the candidates' RD costs (skip among them). Returns the pixel-cost best of
// the inter candidates: the bound of the intra search and, with rate-distortion, the ceiling of
// the intra re-pricing.
static int b_best_inter(vesk_encoder_t *h, vesk_mb_analysis_t *a, int64_t S, int *best_cost)
{
    vesk_mb_t &mb = h->mb;
    int &best = *best_cost;
    int satd_best = best;
    if (a->i_rd_level == 0 && mb.i_subpel_refine > 0) {
        refine_b_qpel(h, a, best);
        satd_best = best;
    } else if (a->i_rd_level > 0) {
        vesk_analyse_b_rd(h, a, best);
        mb.i_partition = PART_16x16;
        mb.i_type = B_L0_L0;
        best = a->l0.i_rd16x16;
        // No skip without a usable direct prediction (S is then "not available").
        if (a->b_direct_available && S <= best) {
            mb.i_type = B_SKIP;
            best = (int)std::min<int64_t>(S, VESK_COST_MAX);
        }
        struct
        {
            int type, partition, rd;
        } const cands[] = {
            {B_L1_L1, PART_16x16, a->l1.i_rd16x16},     {B_BI_BI, PART_16x16, a->i_rd16x16bi},
            {B_DIRECT, PART_16x16, a->i_rd16x16direct}, {a->i_type16x8, PART_16x8, a->i_rd16x8bi},
            {a->i_type8x16, PART_8x16, a->i_rd8x16bi},  {B_8x8, PART_8x8, a->i_rd8x8bi},
        };
        for (const auto &c : cands)
            if (c.rd < best) {
                mb.i_type = c.type;
                mb.i_partition = c.partition;
                best = c.rd;
            }
    }
    return satd_best;
}

// The inter choice against intra, with the transform size and intra re-priced by
// rate-distortion; *best_cost follows the choice.
static void b_against_intra(vesk_encoder_t *h, vesk_mb_analysis_t *a, int *best_cost, int satd_best)
{
    vesk_mb_t &mb = h->mb;
    int &best = *best_cost;
    int64_t inter = satd_best;
    analyse_intra_against(h, a, satd_best);
    if (a->i_rd_level > 0) {
        // A decision that was never priced (cost "not available") has no cost to compare with.
        if (mb.i_type != B_SKIP && h->pps->transform_8x8_mode_flag && h->param.transform_8x8 &&
            best < VESK_COST_MAX)
            try_transform_8x8_rd(h, a, best, inter);
        intra_rd_keeping_decision(h, a, (int)std::min<int64_t>(inter * 17 / 16, VESK_COST_MAX));
    }
    pick_intra(mb, a, best);
}

// The refinements of the chosen mode: intra modes by rate-distortion, bi-prediction, and the
// inter partitions' vectors by rate-distortion.
static void b_refine_choice(vesk_encoder_t *h, vesk_mb_analysis_t *a, int best)
{
    vesk_mb_t &mb = h->mb;
    if (vesk_is_intra(mb.i_type)) {
        if (a->i_rd_level > 1 && mb.i_type != I_PCM)
            vesk_analyse_intra_rd_refine(h, a);
    } else {
        if (mb.i_subpel_refine > 4)
            vesk_analyse_b_bidir_refine(h, a);
        if (a->i_rd_level > 1 && mb.i_type >= B_L0_L0 && mb.i_type <= B_8x8)
            refine_b_rd(h, a, best);
    }
}

int vesk_analyse_b(vesk_encoder_t *h, vesk_mb_analysis_t *a)
{
    vesk_mb_t &mb = h->mb;
    b_analysis_init(h, a);
    int64_t S;
    if (b_direct_and_skip(h, a, &S)) {
        mb.i_type = B_SKIP;
        clear_saved_vectors(h, 0, 0);
        clear_saved_vectors(h, 1, 0);
        return 0;
    }
    mb.b_mc_done = 0;
    mb.i_type = B_DIRECT;
    if (a->b_direct_available)
        b_direct_cost(h, a);

    int best;
    if (b_16x16(h, a, S, &best))
        return 1;
    if (h->param.analyse & VESK_ANALYSE_B8X8)
        b_partitions(h, a, &best);
    const int satd_best = b_best_inter(h, a, S, &best);
    b_against_intra(h, a, &best, satd_best);
    b_refine_choice(h, a, best);
    return 0;
}

void vesk_analyse_inter_final(vesk_encoder_t *h, const vesk_mb_analysis_t *a)
{
    vesk_mb_t &mb = h->mb;
    // Two partitions with one vector and reference are one 16x16 partition.
    if (a->i_rd_level >= 2 && (mb.i_type == P_L0 || mb.i_type == B_L0_L0 || mb.i_type == B_L1_L1) &&
        mb.i_partition != PART_16x16) {
        const int l = mb.i_type == B_L1_L1;
        const int e0 = cidx(0), e12 = cidx(12);
        if (mb.cache.ref[l][e0] == mb.cache.ref[l][e12] && mb.cache.mv[l][e0][0] == mb.cache.mv[l][e12][0] &&
            mb.cache.mv[l][e0][1] == mb.cache.mv[l][e12][1])
            mb.i_partition = PART_16x16;
    }
}
