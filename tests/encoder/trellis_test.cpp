// Trellis quantisation: the CABAC programme against a brute-force minimum of its cost model,
// coded bin by bin; the CAVLC search against single-coefficient changes; 64-bit costs at QP 51
// with large matrix entries; empty results clear the block.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "common/cabac.h"
#include "common/cqm.h"
#include "common/dct.h"
#include "common/quant.h"
#include "encoder/cabac.h"
#include "encoder/cavlc.h"
#include "encoder/costs.h"
#include "encoder/macroblock.h"
#include "encoder/rdo.h"
#include "encoder/set.h"
#include "encoder/trellis.h"
#include "tests/common/media_frame.h"
#include "tests/encoder/context_fixture.h"
#include "tests/encoder/mb_coder_fixture.h"

namespace
{

// An encoder context with quantisation tables, slice contexts and the portable transforms.
struct TrellisContext
{
    Context ctx;
    vesk_encoder_t *h;

    explicit TrellisContext(bool custom_255 = false)
    {
        vesk_param_t &p = ctx.p();
        p.transform_8x8 = 1;
        if (custom_255) {
            p.cqm_preset = VESK_CQM_CUSTOM;
            memset(p.cqm4iy, 255, 16);
            memset(p.cqm4py, 255, 16);
            memset(p.cqm4ic, 255, 16);
            memset(p.cqm4pc, 255, 16);
            memset(p.cqm8i, 255, 64);
            memset(p.cqm8p, 255, 64);
            p.rc.qpmin = 40; // such a matrix does not fit the lowest QPs
        }
        h = ctx.h.get();
        h->sps = h->sps_array;
        h->pps = h->pps_array;
        vesk_sps_init(h->sps, 0, &p);
        vesk_pps_init(h->pps, 0, &p, h->sps);
        EXPECT_EQ(vesk_cqm_init(h), 0) << ctx.all_log();
        vesk_rd_cabac_size_tables_init();
        vesk_cavlc_init_level_table();
        vesk_dct_init(0, &h->dct_functions);
        vesk_quant_init(h, 0, &h->quant_functions);
        memset(&h->mb.cache, 0, sizeof(h->mb.cache));
        h->mb.b_interlaced = 0;
        h->mb.i_psy_trellis = 0;
        set_qp(26);
    }
    ~TrellisContext() { vesk_cqm_delete(h); }

    void set_qp(int qp, int slice_type = VESK_SLICE_TYPE_P, int idc = 0)
    {
        vesk_cabac_context_init(&h->cabac, slice_type, qp, idc);
        for (int c = 0; c < 2; c++)
            for (int i = 0; i < 2; i++)
                h->mb.i_trellis_lambda2[c][i] = (int)vesk_trellis_lambda2_tab[i][qp];
    }
};

// What one block's search reads, for the reference models below.
struct BlockModel
{
    int n, b_ac, cat, field;
    const uint8_t *scan;
    const uint16_t *mult;
    const int *unquant;
    bool b_dc;
    const uint16_t *weight;
    int64_t lambda;
    int psy;
    const int16_t *psy_src;
    const uint16_t *psy_weight;

    int64_t m(int idx) const { return b_dc ? mult[0] >> 1 : mult[idx]; }
    int64_t u(int idx) const { return b_dc ? (int64_t)unquant[0] * 2 : unquant[idx]; }
    int64_t w(int idx) const { return b_dc ? 256 : weight[idx]; }
    int q(int idx, int c) const { return (int)(((int64_t)std::abs(c) * m(idx) + 0x8000) >> 16); }
    bool passes(int idx, int c) const
    {
        int64_t v = (int64_t)c * m(idx);
        return v >= 0x8001 || v <= -0x8000;
    }
    // Distortion of level magnitude L at scan position i (coefficient c), 64-bit throughout.
    int64_t dist(int i, int c, int L, bool dc_only) const
    {
        const int idx = scan[i];
        const int64_t a = std::abs(c), sign = c < 0 ? -1 : 1;
        const int64_t r = (u(idx) * L + 128) >> 8;
        if (dc_only) {
            const int64_t d0 = sign * a - ((sign * r + 8) & ~(int64_t)15);
            return d0 * d0 * w(idx);
        }
        int64_t d = (a - r) * (a - r) * w(idx);
        if (psy && i != 0) {
            const int64_t rec = psy_src[idx] - sign * a + sign * r;
            d -= (int64_t)psy * psy_weight[idx] * std::llabs(rec);
        }
        return d;
    }
};

const uint8_t chroma_dc_scan[4] = {0, 1, 2, 3};

BlockModel model_4x4(vesk_encoder_t *h, int set, int qp, int cat, int intra, int chroma, int idx)
{
    const int field = h->mb.b_interlaced;
    return {16, cat == VESK_CAT_LUMA_AC || cat == VESK_CAT_CHROMA_AC, cat, field,
            vesk_scan4_order[field], h->quant4_mult[set][qp], h->unquant4_scale[set][qp], false,
            vesk_dct4_weight, h->mb.i_trellis_lambda2[chroma][intra],
            cat == VESK_CAT_CHROMA_AC ? 0 : h->mb.i_psy_trellis, h->mb.fenc_dct4x4[idx], vesk_psy_weight4_tab};
}

BlockModel model_8x8(vesk_encoder_t *h, int set, int qp, int intra, int idx)
{
    const int field = h->mb.b_interlaced;
    return {64, 0, VESK_CAT_LUMA_8X8, field, vesk_scan8_order[field], h->quant8_mult[set][qp],
            h->unquant8_scale[set][qp], false, vesk_dct8_weight, h->mb.i_trellis_lambda2[0][intra],
            h->mb.i_psy_trellis, h->mb.fenc_dct8x8[idx], vesk_psy_weight8_tab};
}

BlockModel model_dc(vesk_encoder_t *h, int set, int qp, int cat, int intra, int chroma)
{
    const int field = h->mb.b_interlaced;
    return {cat == VESK_CAT_CHROMA_DC ? 4 : 16, 0, cat, field,
            cat == VESK_CAT_CHROMA_DC ? chroma_dc_scan : vesk_scan4_order[field], h->quant4_mult[set][qp],
            h->unquant4_scale[set][qp], true, nullptr, h->mb.i_trellis_lambda2[chroma][intra], 0, nullptr,
            nullptr};
}

// How the bins of a block are priced.
enum class Pricing
{
    // The trellis's model: significance and last flags in the slice's states (not moved within
    // the block), coeff_abs_level_minus1 bins moving their contexts from the highest level down.
    model,
    // As the coder codes the block: the significance map in increasing scan order, then the
    // levels from the highest down, every context moved by its bins. It differs from the model
    // only where flag contexts repeat within a block (8x8 blocks).
    coded,
};

// The CABAC cost, coded bin by bin with the standard's context increments: bits of every coded
// position times lambda >> 4, plus the distortion of every position that rounds to a nonzero
// level. Positions that round to 0 carry only their significance flag. The coded_block_flag is
// outside (the trellis does not price it).
int64_t cabac_cost(const BlockModel &b, const uint8_t *slice_states, const int16_t *coef, const int *level, int last,
                   Pricing pricing = Pricing::model)
{
    uint8_t st[VESK_CABAC_CONTEXT_COUNT];
    memcpy(st, slice_states, sizeof(st));
    auto bin = [&](int ctx, int v) {
        int c = st[ctx] ^ v;
        st[ctx] = vesk_cabac_transition[st[ctx]][v];
        return (int)vesk_cabac_entropy[c];
    };
    const int sig_base = vesk_cabac_significant_base[b.field][b.cat];
    const int last_base = vesk_cabac_last_base[b.field][b.cat];
    const int lvl_base = vesk_cabac_level_base[b.cat];
    const bool b8 = b.cat == VESK_CAT_LUMA_8X8;
    auto sig_ctx_of = [&](int i) { return sig_base + (b8 ? vesk_cabac_significant_8x8[b.field][i] : i - b.b_ac); };
    auto last_ctx_of = [&](int i) { return last_base + (b8 ? vesk_cabac_last_8x8[i] : i - b.b_ac); };
    // Coded pricing: the flags of every position in coding order, the contexts moving.
    int flag_bits[64] = {};
    if (pricing == Pricing::coded) {
        int top = -1;
        for (int i = last; i >= b.b_ac && top < 0; i--)
            if (level[i] && b.q(b.scan[i], coef[b.scan[i]]))
                top = i;
        for (int i = b.b_ac; i <= top && i < b.n - 1; i++) {
            const bool nz = level[i] && b.q(b.scan[i], coef[b.scan[i]]);
            flag_bits[i] = bin(sig_ctx_of(i), nz);
            if (nz)
                flag_bits[i] += bin(last_ctx_of(i), i == top);
        }
    }
    int64_t score = 0;
    int eq1 = 0, gt1 = 0;
    bool coded = false;
    for (int i = last; i >= b.b_ac; i--) {
        const int idx = b.scan[i];
        const int L = std::abs(level[i]);
        const bool flags = i < b.n - 1;
        // Model pricing: flags in the slice's states, not moved within the block.
        const bool model = pricing == Pricing::model;
        const int sig_ctx = flags ? sig_ctx_of(i) : 0, last_ctx = flags ? last_ctx_of(i) : 0;
        const int sig0 = !flags ? 0 : model ? vesk_cabac_entropy[slice_states[sig_ctx]] : flag_bits[i];
        const int sig1 = !flags ? 0 : model ? vesk_cabac_entropy[slice_states[sig_ctx] ^ 1] : flag_bits[i];
        if (b.q(idx, coef[idx]) == 0) {
            if (coded)
                score += (int64_t)(((uint64_t)sig0 * (uint64_t)b.lambda) >> 4);
            continue;
        }
        int bits = 0;
        if (L == 0) {
            if (coded)
                bits = sig0;
        } else {
            bits = sig1;
            if (flags && model)
                bits += vesk_cabac_entropy[slice_states[last_ctx] ^ (coded ? 0 : 1)];
            const int first = lvl_base + (gt1 ? 0 : std::min(4, 1 + eq1));
            const int other = lvl_base + 5 + std::min(4, gt1);
            const int ones = std::min(L - 1, 14);
            for (int t = 0; t < ones; t++)
                bits += bin(t == 0 ? first : other, 1);
            if (L - 1 < 14)
                bits += bin(ones == 0 ? first : other, 0);
            else {
                int k = 0; // Exp-Golomb order 0 of L - 15, bypass bins
                for (uint32_t v = (uint32_t)(L - 15) + 1; v > 1; v >>= 1)
                    k++;
                bits += 256 * (2 * k + 1);
            }
            bits += 256; // sign
            if (L == 1)
                eq1++;
            else
                gt1++;
        }
        score += (int64_t)(((uint64_t)bits * (uint64_t)b.lambda) >> 4);
        score += b.dist(i, coef[idx], L, i == 0 && !coded && !b.b_dc);
        if (L)
            coded = true;
    }
    return score;
}

int last_candidate(const BlockModel &b, const int16_t *coef)
{
    for (int i = b.n - 1; i >= b.b_ac; i--)
        if (b.passes(b.scan[i], coef[b.scan[i]]))
            return i;
    return -1;
}

// Brute force over q and q - 1 at every position that rounds to a nonzero level.
int64_t cabac_brute_force_min(const BlockModel &b, const uint8_t *states, const int16_t *coef, int last,
                              Pricing pricing = Pricing::model)
{
    std::vector<int> free_pos;
    int level[64] = {};
    for (int i = b.b_ac; i <= last; i++)
        if (b.q(b.scan[i], coef[b.scan[i]]))
            free_pos.push_back(i);
    int64_t best = INT64_MAX;
    for (uint32_t mask = 0; mask < 1u << free_pos.size(); mask++) {
        for (size_t k = 0; k < free_pos.size(); k++) {
            int i = free_pos[k];
            level[i] = b.q(b.scan[i], coef[b.scan[i]]) - (int)(mask >> k & 1);
        }
        best = std::min(best, cabac_cost(b, states, coef, level, last, pricing));
    }
    return best;
}

int rounding_candidates(const BlockModel &b, const int16_t *coef)
{
    int count = 0;
    for (int i = b.b_ac; i < b.n; i++)
        count += b.q(b.scan[i], coef[b.scan[i]]) != 0;
    return count;
}

// Checks one block: the trellis output's levels are q or q - 1 where the coefficient rounds
// to q, 0 elsewhere, and its model cost is the brute-force minimum (which holds only where the
// model is exact: see the test below). Returns false when the block has no candidates or more
// than max_cands.
template <typename Call>
bool check_cabac_block(const BlockModel &b, vesk_encoder_t *h, const int16_t *coef, int max_cands, Call call)
{
    const int cands = rounding_candidates(b, coef);
    if (cands == 0 || cands > max_cands)
        return false;
    int16_t out[64];
    memcpy(out, coef, (size_t)b.n * sizeof(int16_t));
    const int nz = call(out);
    const int last = last_candidate(b, coef);
    int level[64] = {};
    bool any = false;
    for (int i = b.b_ac; i < b.n; i++) {
        const int idx = b.scan[i];
        const int q = i <= last ? b.q(idx, coef[idx]) : 0;
        // An empty result is read by the result alone (8x8 and DC blocks keep their input).
        const int v = nz || (b.n == 16 && !b.b_dc) ? out[idx] : 0;
        if (v != 0) {
            EXPECT_EQ(v < 0, coef[idx] < 0) << "sign at " << i;
        }
        EXPECT_TRUE(std::abs(v) == q || std::abs(v) == q - 1) << "level " << v << " at " << i << ", q " << q;
        level[i] = std::abs(v);
        any |= v != 0;
    }
    EXPECT_EQ(nz, any ? 1 : 0);
    if (b.b_ac && nz) {
        EXPECT_EQ(out[0], coef[0]) << "the DC position of an AC block";
    }
    if (last >= 0) {
        EXPECT_EQ(cabac_cost(b, h->cabac.state, coef, level, last), cabac_brute_force_min(b, h->cabac.state, coef, last));
    }
    return true;
}

// Source and prediction blocks from two frames of a real clip: the residual of the co-located
// block of the next frame, displaced by a few pixels so that the residual has texture.
struct Residuals
{
    media_frame_t f0, f1;
    bool ok;
    Residuals()
    {
        ok = media_frame_load("foreman_qcif_3f.yuv", 176, 144, 0, &f0) &&
             media_frame_load("foreman_qcif_3f.yuv", 176, 144, 2, &f1);
    }
    // Loads the 16x16 source at macroblock (x, y) into the encoder's source buffer and returns
    // the prediction at stride 32.
    void load(vesk_encoder_t *h, int mx, int my, pixel pred[16 * VESK_FDEC_STRIDE], int dx)
    {
        h->mb.p_fenc[0] = h->mb.fenc_buf;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) {
                int sx = mx * 16 + x, sy = my * 16 + y;
                h->mb.fenc_buf[y * VESK_FENC_STRIDE + x] = f0.y[sy * 176 + sx];
                int px = std::min(175, std::max(0, sx + dx)), py = std::min(143, sy + 1);
                pred[y * VESK_FDEC_STRIDE + x] = f1.y[py * 176 + px];
            }
    }
};

// Slice and macroblock settings of the CABAC tests on real blocks.
struct CabacSetting
{
    int qp, psy, field, slice_type, intra, idc;
};
constexpr CabacSetting cabac_settings[] = {
    {24, 0, 0, VESK_SLICE_TYPE_P, 0, 0},  {30, 64, 0, VESK_SLICE_TYPE_P, 0, 1}, {36, 64, 1, VESK_SLICE_TYPE_B, 0, 2},
    {28, 128, 0, VESK_SLICE_TYPE_I, 1, 0}, {40, 0, 1, VESK_SLICE_TYPE_I, 1, 0},
};

enum BlockKind
{
    KIND_4X4,
    KIND_AC,
    KIND_8X8,
    KIND_DC,
    KIND_COUNT
};

// One block of a real residual: its model, its coefficients, the trellis and the plain dead-zone
// quantiser on a copy.
struct RealBlock
{
    BlockKind kind;
    BlockModel model;
    const int16_t *coef;
    std::function<int(int16_t *)> trellis, deadzone;
};

// Every kind of block from macroblocks of the clip, with the slice's states and the setting's
// macroblock fields already in place; visit returns false to stop.
void for_each_real_block(TrellisContext &t, Residuals &res, const CabacSetting &s,
                         const std::function<bool(const RealBlock &)> &visit)
{
    vesk_encoder_t *h = t.h;
    h->mb.i_psy_trellis = s.psy;
    h->mb.b_interlaced = s.field;
    const int qp = s.qp, intra = s.intra;
    const int set4 = intra ? VESK_CQM_4IY : VESK_CQM_4PY, setc = intra ? VESK_CQM_4IC : VESK_CQM_4PC;
    const int set8 = intra ? 0 : 1;
    alignas(16) pixel pred[16 * VESK_FDEC_STRIDE];
    for (int my = 0; my < 9; my += 2)
        for (int mx = 0; mx < 11; mx += 2) {
            res.load(h, mx, my, pred, (mx + my) % 5 - 2);
            vesk_psy_trellis_init(h, 1);
            alignas(16) int16_t dct4[16][16], dct8[4][64];
            vesk_dct_forward_16x16(dct4, h->mb.p_fenc[0], pred);
            vesk_dct_forward8_16x16(dct8, h->mb.p_fenc[0], pred);
            for (int b = 0; b < 16; b++) {
                RealBlock r{KIND_4X4, model_4x4(h, set4, qp, VESK_CAT_LUMA_4X4, intra, 0, b), dct4[b],
                            [&](int16_t *o) { return vesk_trellis_quant_4x4(h, o, set4, qp, VESK_CAT_LUMA_4X4, intra, 0, b); },
                            [&](int16_t *o) { return vesk_quant_4x4(o, h->quant4_mult[set4][qp], h->quant4_offset[set4][qp]); }};
                if (!visit(r))
                    return;
                // The same residual as an AC block: luma AC of intra 16x16 and chroma AC.
                for (int cat : {VESK_CAT_LUMA_AC, VESK_CAT_CHROMA_AC}) {
                    const int chroma = cat == VESK_CAT_CHROMA_AC;
                    const int set = chroma ? setc : set4, blk = chroma ? 0 : b;
                    RealBlock a{KIND_AC, model_4x4(h, set, qp, cat, intra, chroma, blk), dct4[b],
                                [&](int16_t *o) { return vesk_trellis_quant_4x4(h, o, set, qp, cat, intra, chroma, blk); },
                                [&](int16_t *o) { return vesk_quant_4x4(o, h->quant4_mult[set][qp], h->quant4_offset[set][qp]); }};
                    if (!visit(a))
                        return;
                }
            }
            for (int b = 0; b < 4; b++) {
                RealBlock r{KIND_8X8, model_8x8(h, set8, qp, intra, b), dct8[b],
                            [&](int16_t *o) { return vesk_trellis_quant_8x8(h, o, set8, qp, intra, b); },
                            [&](int16_t *o) { return vesk_quant_8x8(o, h->quant8_mult[set8][qp], h->quant8_offset[set8][qp]); }};
                if (!visit(r))
                    return;
            }
            // Luma DC: the 4x4 DCs through the Hadamard transform; chroma DC: four of them.
            alignas(16) int16_t dc[16];
            for (int b = 0; b < 16; b++)
                dc[vesk_block_raster[b]] = dct4[b][0];
            vesk_dct_dc_hadamard_4x4(dc);
            RealBlock d{KIND_DC, model_dc(h, set4, qp, VESK_CAT_LUMA_DC, intra, 0), dc,
                        [&](int16_t *o) { return vesk_trellis_quant_dc(h, o, set4, qp, VESK_CAT_LUMA_DC, intra, 0); },
                        [&](int16_t *o) {
                            return vesk_quant_dc_4x4(o, h->quant4_mult[set4][qp][0] >> 1, h->quant4_offset[set4][qp][0] << 1);
                        }};
            if (!visit(d))
                return;
            int16_t cdc[4] = {dct4[0][0], dct4[1][0], dct4[2][0], dct4[3][0]};
            int16_t chroma_dc[4] = {(int16_t)(cdc[0] + cdc[1] + cdc[2] + cdc[3]),
                                    (int16_t)(cdc[0] - cdc[1] + cdc[2] - cdc[3]),
                                    (int16_t)(cdc[0] + cdc[1] - cdc[2] - cdc[3]),
                                    (int16_t)(cdc[0] - cdc[1] - cdc[2] + cdc[3])};
            RealBlock c{KIND_DC, model_dc(h, setc, qp, VESK_CAT_CHROMA_DC, intra, 1), chroma_dc,
                        [&](int16_t *o) { return vesk_trellis_quant_dc(h, o, setc, qp, VESK_CAT_CHROMA_DC, intra, 1); },
                        [&](int16_t *o) {
                            return vesk_quant_dc_2x2(o, h->quant4_mult[setc][qp][0] >> 1, h->quant4_offset[setc][qp][0] << 1);
                        }};
            if (!visit(c))
                return;
        }
}

// Levels by scan position (magnitudes) of a quantised block; false when one is not q or q - 1 of
// its coefficient (0 where it rounds to 0 or beyond the last candidate).
bool block_levels(const BlockModel &b, const int16_t *coef, const int16_t *out, int *level)
{
    const int last = last_candidate(b, coef);
    bool ok = true;
    for (int i = b.b_ac; i < b.n; i++) {
        const int idx = b.scan[i];
        const int q = i <= last ? b.q(idx, coef[idx]) : 0;
        level[i] = std::abs(out[idx]);
        ok &= (level[i] == q || level[i] == q - 1) && (out[idx] == 0 || (out[idx] < 0) == (coef[idx] < 0));
    }
    return ok;
}

// The trellis against the brute force, under the cost model in which it is exact.
//
// The programme keeps one path per level-coding node (the count of levels equal to 1 and above 1
// coded so far), and of the paths that meet in a node it keeps the cheaper. That is exact when
// what is still to be priced after a node depends on the node alone. The flags do (they are
// priced in the slice's states by position); the coeff_abs_level_minus1 bins do for a context
// that no path into the node has moved. Numbering a category's ten level contexts as the node
// table does, contexts 1, 2, 3 (first bin in nodes 0..2), 5 (further bins in nodes 0..3) and
// 6, 7, 8 (further bins in nodes 4..6) serve one level at most on any path, and from a node on
// only contexts that no path into it has used are read again; contexts 0 (first bin in nodes
// 4..7), 4 (first bin in node 3) and 9 (further bins in node 7) serve any number of levels. So
// the result is the brute-force minimum of the model cost (Pricing::model) exactly when:
//  - contexts 0, 4 and 9 of the category are in state 0 or 1 (the one state pair that no bin
//    moves), the other level contexts and the flags in any states; or
//  - at most two positions are candidates (paths meet only at the second, and nothing but flags of
//    zeros is priced after it).
// Both are checked here on blocks of real frames: the first with contexts 0, 4 and 9 in random
// non-moving states, the rest in the slice's own, and up to 12 candidates; the second with the
// slice's own states throughout.
TEST(TrellisCabac, EqualsTheBruteForceMinimumWhereTheModelIsExact)
{
    Residuals res;
    if (!res.ok)
        GTEST_SKIP() << "test clip missing";
    TrellisContext t;
    vesk_encoder_t *h = t.h;
    h->param.cabac = 1;
    int checked[KIND_COUNT] = {};
    std::mt19937 rng(3);
    for (int pinned : {1, 0})
        for (const CabacSetting &s : cabac_settings) {
            t.set_qp(s.qp, s.slice_type, s.idc);
            if (pinned)
                for (int ctx : {227, 237, 247, 257, 266, 426})
                    for (int k : {0, 4, 9})
                        h->cabac.state[ctx + k] = (uint8_t)(rng() & 1);
            const int max_cands = pinned ? 12 : 2;
            for_each_real_block(t, res, s, [&](const RealBlock &r) {
                checked[r.kind] += check_cabac_block(r.model, h, r.coef, max_cands, r.trellis);
                return !::testing::Test::HasFailure();
            });
            if (::testing::Test::HasFailure())
                return;
        }
    // The clip must have given every kind of block a fair share of enumerable cases.
    EXPECT_GE(checked[KIND_4X4], 100);
    EXPECT_GE(checked[KIND_AC], 100);
    EXPECT_GE(checked[KIND_8X8], 20);
    EXPECT_GE(checked[KIND_DC], 20);
}

// With the slice's own, moving level contexts the trellis is an approximation: a path it drops
// at a node may have left the level contexts cheaper for what follows. On blocks of real frames
// (3 to 12 candidates) it must stay close to the brute-force minimum of both pricings, and under
// the coder's own pricing (Pricing::coded, every context moving) it must beat the plain dead-zone
// quantiser on most blocks; it can lose to it, rarely and by a fraction of a bit, where its pick
// misses the minimum. The figures (how often, by how much, in bits) are printed.
TEST(TrellisCabac, MovingContextsStayCloseToTheMinimumAndBeatTheDeadZone)
{
    Residuals res;
    if (!res.ok)
        GTEST_SKIP() << "test clip missing";
    TrellisContext t;
    vesk_encoder_t *h = t.h;
    h->param.cabac = 1;
    struct Figures
    {
        int blocks = 0, model_misses = 0, coded_misses = 0, worse = 0, better = 0;
        double model_excess = 0, coded_excess = 0, model_max = 0, coded_max = 0, worse_max = 0, gain = 0; // bits
    } fig[KIND_COUNT];
    for (const CabacSetting &s : cabac_settings) {
        t.set_qp(s.qp, s.slice_type, s.idc);
        for_each_real_block(t, res, s, [&](const RealBlock &r) {
            const BlockModel &b = r.model;
            const int cands = rounding_candidates(b, r.coef);
            if (cands < 3 || cands > 12)
                return true; // fewer are exact (above)
            int16_t trellis_out[64], deadzone_out[64];
            memcpy(trellis_out, r.coef, (size_t)b.n * sizeof(int16_t));
            memcpy(deadzone_out, r.coef, (size_t)b.n * sizeof(int16_t));
            // An empty result is read by the result (8x8 and DC blocks keep their input).
            if (!r.trellis(trellis_out))
                memset(trellis_out, 0, sizeof(trellis_out));
            r.deadzone(deadzone_out);
            int tl[64] = {}, dl[64] = {};
            EXPECT_TRUE(block_levels(b, r.coef, trellis_out, tl));
            EXPECT_TRUE(block_levels(b, r.coef, deadzone_out, dl)) << "the dead zone lies between q - 1 and q";
            const int last = last_candidate(b, r.coef);
            const uint8_t *st = h->cabac.state;
            const int64_t tm = cabac_cost(b, st, r.coef, tl, last), tc = cabac_cost(b, st, r.coef, tl, last, Pricing::coded);
            const int64_t dc = cabac_cost(b, st, r.coef, dl, last, Pricing::coded);
            const int64_t bm = cabac_brute_force_min(b, st, r.coef, last);
            const int64_t bc = cabac_brute_force_min(b, st, r.coef, last, Pricing::coded);
            EXPECT_GE(tm, bm);
            const double to_bits = 16.0 / 256.0 / (double)b.lambda;
            Figures &f = fig[r.kind];
            f.blocks++;
            f.worse += tc > dc;
            f.worse_max = std::max(f.worse_max, (double)(tc - dc) * to_bits);
            f.gain += (double)(dc - tc) * to_bits;
            f.better += tc < dc;
            f.model_misses += tm > bm;
            f.coded_misses += tc > bc;
            f.model_excess += (double)(tm - bm) * to_bits;
            f.coded_excess += (double)(tc - bc) * to_bits;
            f.model_max = std::max(f.model_max, (double)(tm - bm) * to_bits);
            f.coded_max = std::max(f.coded_max, (double)(tc - bc) * to_bits);
            return !::testing::Test::HasFailure();
        });
        if (::testing::Test::HasFailure())
            return;
    }
    const char *names[KIND_COUNT] = {"4x4", "AC", "8x8", "DC"};
    int blocks = 0, model_misses = 0;
    for (int k = 0; k < KIND_COUNT; k++) {
        const Figures &f = fig[k];
        SCOPED_TRACE(names[k]);
        ASSERT_GE(f.blocks, 100);
        blocks += f.blocks;
        model_misses += f.model_misses;
        EXPECT_GE(f.better, f.blocks / 2);
        EXPECT_LE(f.worse, f.blocks / 50);
        EXPECT_LT(f.worse_max, 0.5);
        EXPECT_LT(f.model_excess / f.blocks, 0.01);
        EXPECT_LT(f.coded_excess / f.blocks, 0.05);
        printf("%-3s blocks %4d  better than dead zone %4d (mean gain %.2f bits), worse %d (max %.2f bits) |  misses the minimum: model %3d (%.2f%%, mean "
               "%.3f, max %.2f bits)  coded %3d (%.2f%%, mean %.3f, max %.2f bits)\n",
               names[k], f.blocks, f.better, f.gain / f.blocks, f.worse, f.worse_max, f.model_misses, 100.0 * f.model_misses / f.blocks,
               f.model_excess / f.blocks, f.model_max, f.coded_misses, 100.0 * f.coded_misses / f.blocks,
               f.coded_excess / f.blocks, f.coded_max);
    }
    // About 1 block in 100 here; twice as many when the paths stop moving their level contexts.
    EXPECT_LE(model_misses * 1000, blocks * 15);
}

// ---- CAVLC ----

// Bits of a list of levels in scan order, as the search prices it.
int cavlc_list_bits(vesk_encoder_t *h, int cat, const int16_t *list, int first, int count, int nc_class)
{
    static const int empty[5] = {1, 2, 4, 6, 2};
    bool any = false;
    for (int k = first; k < count; k++)
        any |= list[k] != 0;
    if (!any)
        return empty[nc_class];
    h->out.bs.i_bits_encoded = 0;
    vesk_cavlc_size_residual(h, cat, list + first, nc_class);
    return h->out.bs.i_bits_encoded;
}

// The CAVLC cost of a list: whole bits times lambda * 16, plus the distortion of its nonzero-
// rounding entries. pos[k] is the scan position of entry k.
int64_t cavlc_cost(vesk_encoder_t *h, const BlockModel &b, const int16_t *coef, const int *pos, int first, int count,
                   int cat, int nc_class, const int16_t *list)
{
    int64_t d = 0;
    for (int k = first; k < count; k++) {
        int idx = b.scan[pos[k]];
        if (b.q(idx, coef[idx]))
            d += b.dist(pos[k], coef[idx], std::abs(list[k]), false);
    }
    return (int64_t)cavlc_list_bits(h, cat, list, first, count, nc_class) * b.lambda * 16 + d;
}

// Moved levels of the CAVLC search whose move back would lower the cost.
struct CavlcFigures
{
    int lists = 0, moved = 0, better_back = 0, ties = 0;
};

// Checks one list of the search's output: levels are q or q - 1 of their coefficient (0 beyond
// the last candidate), the result is no dearer than the starting rounding, an entry whose two
// roundings distort alike (delta 0) is never tried and keeps its starting rounding, and changing
// any other level that the search left at its starting rounding to its other rounding does not
// lower the cost. (The search moves a level once at most, so moving a moved level back may pay;
// fig counts it.) Ties counts the entries of delta 0.
void check_cavlc_list(vesk_encoder_t *h, const BlockModel &b, const int16_t *coef, const int16_t *out, const int *pos,
                      int first, int count, int cat, int nc_class, CavlcFigures *fig = nullptr)
{
    int last = -1;
    for (int k = count - 1; k >= first && last < 0; k--)
        if (b.passes(b.scan[pos[k]], coef[b.scan[pos[k]]]))
            last = k;
    int16_t start[16] = {}, final_list[16] = {};
    for (int k = first; k < count; k++) {
        const int idx = b.scan[pos[k]];
        final_list[k] = out[idx];
        if (k > last) {
            EXPECT_EQ(out[idx], 0) << k;
            continue;
        }
        const int64_t a = std::abs(coef[idx]);
        const int q = b.q(idx, coef[idx]);
        const int dz = (int)((a * b.m(idx) + 0x4000) >> 16);
        const int sign = coef[idx] < 0 ? -1 : 1;
        start[k] = (int16_t)(sign * (q != 0 && dz != q ? q - 1 : q));
        EXPECT_TRUE(std::abs(out[idx]) == q || std::abs(out[idx]) == q - 1) << "entry " << k << " q " << q;
        if (out[idx]) {
            EXPECT_EQ(out[idx] < 0, coef[idx] < 0);
        }
    }
    const int64_t cost = cavlc_cost(h, b, coef, pos, first, count, cat, nc_class, final_list);
    if (fig)
        fig->lists++;
    EXPECT_LE(cost, cavlc_cost(h, b, coef, pos, first, count, cat, nc_class, start));
    for (int k = first; k <= last; k++) {
        const int idx = b.scan[pos[k]];
        const int q = b.q(idx, coef[idx]);
        if (q == 0)
            continue;
        if (b.dist(pos[k], coef[idx], q - 1, false) == b.dist(pos[k], coef[idx], q, false)) {
            EXPECT_EQ(final_list[k], start[k]) << "entry " << k << " of delta 0 moved, cat " << cat;
            if (fig)
                fig->ties++;
            continue;
        }
        if (final_list[k] != start[k]) {
            if (fig) {
                int16_t back[16];
                memcpy(back, final_list, sizeof(back));
                back[k] = start[k];
                fig->moved++;
                fig->better_back += cavlc_cost(h, b, coef, pos, first, count, cat, nc_class, back) < cost;
            }
            continue;
        }
        int16_t trial[16];
        memcpy(trial, final_list, sizeof(trial));
        const int sign = coef[idx] < 0 ? -1 : 1;
        trial[k] = (int16_t)(std::abs(trial[k]) == q ? sign * (q - 1) : sign * q);
        EXPECT_GE(cavlc_cost(h, b, coef, pos, first, count, cat, nc_class, trial), cost) << "entry " << k << " cat " << cat << " class " << nc_class << " psy " << b.psy;
    }
}

int nc_class_at(vesk_encoder_t *h, int block)
{
    const uint8_t *nnz = h->mb.cache.nonzero_count;
    int c = vesk_block_cache_index[block];
    int sum = nnz[c - 1] + nnz[c - 8];
    int nc = (sum < 0x80 ? (sum + 1) >> 1 : sum) & 0x7f;
    return vesk_cavlc_nc_class[std::min(nc, 16)];
}

// The CAVLC search on blocks of real frames (4x4, AC, 8x8 quarters, DC; empty results included):
// from its result no single change of a level it did not move lowers the cost.
TEST(TrellisCavlc, NoSingleLevelChangeLowersTheCost)
{
    Residuals res;
    if (!res.ok)
        GTEST_SKIP() << "test clip missing";
    TrellisContext t;
    vesk_encoder_t *h = t.h;
    h->param.cabac = 0;
    alignas(16) pixel pred[16 * VESK_FDEC_STRIDE];
    std::mt19937 rng(7);
    int lists = 0;
    CavlcFigures fig;
    for (int qp : {18, 26, 34}) {
        t.set_qp(qp);
        for (int psy : {0, 96}) {
            h->mb.i_psy_trellis = psy;
            for (int mb = 0; mb < 12; mb++) {
                const int mx = (mb * 5) % 11, my = (mb * 3) % 9;
                res.load(h, mx, my, pred, mb % 3 - 1);
                vesk_psy_trellis_init(h, 1);
                // Neighbour counts of every token class, some neighbours unavailable.
                for (int i = 0; i < 48; i++)
                    h->mb.cache.nonzero_count[i] = rng() % 5 == 0 ? 0x80 : (uint8_t)(rng() % 17);
                alignas(16) int16_t dct4[16][16], dct8[4][64];
                vesk_dct_forward_16x16(dct4, h->mb.p_fenc[0], pred);
                vesk_dct_forward8_16x16(dct8, h->mb.p_fenc[0], pred);
                int pos16[16];
                for (int k = 0; k < 16; k++)
                    pos16[k] = k;
                for (int b = 0; b < 16; b++) {
                    for (int cat : {VESK_CAT_LUMA_4X4, VESK_CAT_LUMA_AC}) {
                        BlockModel m = model_4x4(h, VESK_CQM_4PY, qp, cat, 0, 0, b);
                        int16_t out[16];
                        memcpy(out, dct4[b], sizeof(out));
                        const int cls = nc_class_at(h, b);
                        const int nz = vesk_trellis_quant_4x4(h, out, VESK_CQM_4PY, qp, cat, 0, 0, b);
                        if (!nz) {
                            for (int k = 0; k < 16; k++)
                                EXPECT_EQ(out[k], 0);
                        } else if (m.b_ac) {
                            EXPECT_EQ(out[0], dct4[b][0]) << "the DC position of an AC block";
                        }
                        // An empty result too: no single level raised from it may pay.
                        check_cavlc_list(h, m, dct4[b], out, pos16, m.b_ac, 16, cat, cls, &fig);
                        lists++;
                    }
                }
                for (int b = 0; b < 4; b++) {
                    BlockModel m = model_8x8(h, 1, qp, 0, b);
                    int16_t out[64];
                    memcpy(out, dct8[b], sizeof(out));
                    // Classes as the search sees them: each quarter's result enters the cache
                    // before the next quarter is priced.
                    uint8_t saved[48];
                    memcpy(saved, h->mb.cache.nonzero_count, sizeof(saved));
                    const int nz = vesk_trellis_quant_8x8(h, out, 1, qp, 0, b);
                    uint8_t after[48];
                    memcpy(after, h->mb.cache.nonzero_count, sizeof(after));
                    memcpy(h->mb.cache.nonzero_count, saved, sizeof(saved));
                    int any = 0;
                    for (int q = 0; q < 4; q++) {
                        const int blk = 4 * b + q;
                        const int cls = nc_class_at(h, blk);
                        int pos[16];
                        bool quarter_nz = false;
                        for (int k = 0; k < 16; k++) {
                            pos[k] = q + 4 * k;
                            quarter_nz |= out[m.scan[pos[k]]] != 0;
                        }
                        EXPECT_EQ(after[vesk_block_cache_index[blk]], quarter_nz ? 1 : 0);
                        h->mb.cache.nonzero_count[vesk_block_cache_index[blk]] = quarter_nz;
                        check_cavlc_list(h, m, dct8[b], out, pos, 0, 16, VESK_CAT_LUMA_4X4, cls, &fig);
                        lists++;
                        any |= quarter_nz;
                    }
                    EXPECT_EQ(nz, any);
                    EXPECT_EQ(memcmp(after, h->mb.cache.nonzero_count, sizeof(after)), 0);
                }
                alignas(16) int16_t dc[16];
                for (int b = 0; b < 16; b++)
                    dc[vesk_block_raster[b]] = dct4[b][0];
                vesk_dct_dc_hadamard_4x4(dc);
                BlockModel md = model_dc(h, VESK_CQM_4IY, qp, VESK_CAT_LUMA_DC, 1, 0);
                int16_t out[16];
                memcpy(out, dc, sizeof(out));
                // An empty DC result leaves the block as it was: its levels are zeros.
                if (!vesk_trellis_quant_dc(h, out, VESK_CQM_4IY, qp, VESK_CAT_LUMA_DC, 1, 0))
                    memset(out, 0, sizeof(out));
                check_cavlc_list(h, md, dc, out, pos16, 0, 16, VESK_CAT_LUMA_DC, nc_class_at(h, 0), &fig);
                int16_t cdc[4] = {dc[0], dc[1], dc[4], dc[5]};
                BlockModel mc = model_dc(h, VESK_CQM_4IC, qp, VESK_CAT_CHROMA_DC, 1, 1);
                memcpy(out, cdc, sizeof(cdc));
                if (!vesk_trellis_quant_dc(h, out, VESK_CQM_4IC, qp, VESK_CAT_CHROMA_DC, 1, 1))
                    memset(out, 0, sizeof(out));
                check_cavlc_list(h, mc, cdc, out, pos16, 0, 4, VESK_CAT_CHROMA_DC, 4, &fig);
                lists += 2;
                if (::testing::Test::HasFailure())
                    return;
            }
        }
    }
    EXPECT_GE(lists, 300);
    printf("CAVLC lists %d, levels moved %d, of which moving back would pay %d; entries of delta 0: %d\n", fig.lists,
           fig.moved, fig.better_back, fig.ties);
}

TEST(TrellisCavlc, KeepsTheCallersBitCount)
{
    TrellisContext t;
    vesk_encoder_t *h = t.h;
    h->param.cabac = 0;
    h->out.bs.i_bits_encoded = 1234;
    int16_t dct[16] = {900, -400, 300, 0, 120, 0, 0, 80, 0, 0, 0, 0, 0, 0, 0, 60};
    EXPECT_EQ(vesk_trellis_quant_4x4(h, dct, VESK_CQM_4PY, 26, VESK_CAT_LUMA_4X4, 0, 0, 5), 1);
    EXPECT_EQ(h->out.bs.i_bits_encoded, 1234);
}

// ---- 64-bit costs ----

// At QP 51 with matrix entries of 255 one level step reconstructs to over 10^4, so squared
// errors times weights and the psychovisual products pass 2^31; both trellises must still find
// the cheapest levels of their cost models.
TEST(TrellisOverflow, LargeMatrixEntriesAtQp51)
{
    for (int cabac : {1, 0}) {
        TrellisContext t(true);
        vesk_encoder_t *h = t.h;
        h->param.cabac = cabac;
        const int qp = 51;
        t.set_qp(qp);
        // Non-adapting level contexts, so that the brute force is the programme's exact optimum.
        for (int ctx : {227, 237, 247, 257, 266, 426})
            for (int k = 0; k < 10; k++)
                h->cabac.state[ctx + k] = (uint8_t)(k & 1);
        h->mb.i_psy_trellis = 640; // strength 10, the largest
        for (int b = 0; b < 16; b++)
            for (int k = 0; k < 16; k++)
                h->mb.fenc_dct4x4[b][k] = (int16_t)((k & 1 ? -1 : 1) * (20000 - 500 * k));
        for (int b = 0; b < 4; b++)
            for (int k = 0; k < 64; k++)
                h->mb.fenc_dct8x8[b][k] = (int16_t)((k % 3 ? -1 : 1) * (24000 - 200 * k));
        int16_t blocks4[4][16] = {
            {32767, -32768, 30000, 0, -25000, 0, 0, 20000, 0, 0, 0, 0, 0, 0, 0, 0},
            {-32768, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32767},
            {0, 18000, -26000, 31000, 0, 0, 0, 0, 0, 0, -29000, 0, 0, 0, 0, 0},
            {},
        };
        // Coefficients halfway between the reconstructions of levels 0 and 1: the squared
        // errors tie and the psychovisual products, far past 2^31, decide.
        for (int k : {1, 4, 6, 9, 14}) {
            const int64_t u = h->unquant4_scale[VESK_CQM_4IY][qp][k];
            const int sign = k & 2 ? -1 : 1;
            blocks4[3][k] = (int16_t)(sign * (((u + 128) >> 8) / 2));
            h->mb.fenc_dct4x4[3][k] = (int16_t)(sign * (k & 1 ? 30000 : -30000));
        }
        int pos16[16];
        for (int k = 0; k < 16; k++)
            pos16[k] = k;
        for (const auto &blk : blocks4)
            for (int cat : {VESK_CAT_LUMA_4X4, VESK_CAT_LUMA_AC}) {
                BlockModel m = model_4x4(h, VESK_CQM_4IY, qp, cat, 1, 0, 3);
                int16_t out[16];
                memcpy(out, blk, sizeof(out));
                if (cabac)
                    EXPECT_TRUE(check_cabac_block(m, h, blk, 12, [&](int16_t *o) {
                        return vesk_trellis_quant_4x4(h, o, VESK_CQM_4IY, qp, cat, 1, 0, 3);
                    }));
                else if (vesk_trellis_quant_4x4(h, out, VESK_CQM_4IY, qp, cat, 1, 0, 3))
                    check_cavlc_list(h, m, blk, out, pos16, m.b_ac, 16, cat, nc_class_at(h, 3));
                else
                    ADD_FAILURE() << "large coefficients quantised to nothing";
            }
        int16_t blk8[64] = {};
        const int at[] = {0, 1, 8, 9, 17, 30, 45, 63};
        for (int i = 0; i < 8; i++)
            blk8[at[i]] = (int16_t)(i & 1 ? -32768 + 1000 * i : 32767 - 1500 * i);
        BlockModel m8 = model_8x8(h, 0, qp, 1, 2);
        if (cabac)
            EXPECT_TRUE(check_cabac_block(m8, h, blk8, 12, [&](int16_t *o) { return vesk_trellis_quant_8x8(h, o, 0, qp, 1, 2); }));
        else {
            int16_t out[64];
            memcpy(out, blk8, sizeof(out));
            EXPECT_EQ(vesk_trellis_quant_8x8(h, out, 0, qp, 1, 2), 1);
            memset(h->mb.cache.nonzero_count, 0, sizeof(h->mb.cache.nonzero_count));
            for (int q = 0; q < 4; q++) {
                int pos[16];
                for (int k = 0; k < 16; k++)
                    pos[k] = q + 4 * k;
                bool nz = false;
                for (int k = 0; k < 16; k++)
                    nz |= out[m8.scan[pos[k]]] != 0;
                if (nz)
                    check_cavlc_list(h, m8, blk8, out, pos, 0, 16, VESK_CAT_LUMA_4X4, nc_class_at(h, 8 + q));
                h->mb.cache.nonzero_count[vesk_block_cache_index[8 + q]] = nz;
            }
        }
        int16_t dc[4] = {32767, -32768, 31000, -30000};
        BlockModel mc = model_dc(h, VESK_CQM_4IC, qp, VESK_CAT_CHROMA_DC, 1, 1);
        if (cabac)
            EXPECT_TRUE(check_cabac_block(mc, h, dc, 12, [&](int16_t *o) {
                return vesk_trellis_quant_dc(h, o, VESK_CQM_4IC, qp, VESK_CAT_CHROMA_DC, 1, 1);
            }));
        else {
            int16_t out[4];
            memcpy(out, dc, sizeof(out));
            EXPECT_EQ(vesk_trellis_quant_dc(h, out, VESK_CQM_4IC, qp, VESK_CAT_CHROMA_DC, 1, 1), 1);
            check_cavlc_list(h, mc, dc, out, pos16, 0, 4, VESK_CAT_CHROMA_DC, 4);
        }
    }
}

// ---- empty results ----

// A result of 0 clears a 4x4 block (AC blocks included, DC position too); an 8x8 block keeps its
// coefficients with CABAC and has every quarter cleared with CAVLC; a DC block is left as it was.
TEST(TrellisEmpty, NoCoefficientsClearsOnly4x4BlocksAndCavlcQuarters)
{
    struct Case
    {
        const char *name;
        int kind; // 0 4x4, 1 8x8, 2 DC
        int cat;
        int n;
        bool below_threshold; // else: one coefficient that a huge lambda drops
    };
    const Case cases[] = {
        {"4x4 below threshold", 0, VESK_CAT_LUMA_4X4, 16, true},
        {"luma AC below threshold", 0, VESK_CAT_LUMA_AC, 16, true},
        {"chroma AC dropped", 0, VESK_CAT_CHROMA_AC, 16, false},
        {"4x4 dropped", 0, VESK_CAT_LUMA_4X4, 16, false},
        {"8x8 below threshold", 1, VESK_CAT_LUMA_8X8, 64, true},
        {"8x8 dropped", 1, VESK_CAT_LUMA_8X8, 64, false},
        {"luma DC below threshold", 2, VESK_CAT_LUMA_DC, 16, true},
        {"luma DC dropped", 2, VESK_CAT_LUMA_DC, 16, false},
        {"chroma DC below threshold", 2, VESK_CAT_CHROMA_DC, 4, true},
        {"chroma DC dropped", 2, VESK_CAT_CHROMA_DC, 4, false},
    };
    for (int cabac : {1, 0})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (cabac ? " CABAC" : " CAVLC"));
            TrellisContext t;
            vesk_encoder_t *h = t.h;
            h->param.cabac = cabac;
            const int qp = 30;
            t.set_qp(qp);
            if (!c.below_threshold)
                for (auto &row : h->mb.i_trellis_lambda2)
                    row[0] = row[1] = 1 << 24;
            const bool chroma = c.cat == VESK_CAT_CHROMA_AC || c.cat == VESK_CAT_CHROMA_DC;
            const int set = chroma ? VESK_CQM_4PC : VESK_CQM_4PY;
            int16_t blk[64];
            const int64_t m = c.kind == 1 ? h->quant8_mult[1][qp][0] : h->quant4_mult[set][qp][0];
            // Just below the rounding threshold everywhere (DC position included), or one
            // coefficient that rounds to 1 at the highest frequency.
            for (int k = 0; k < c.n; k++)
                blk[k] = (int16_t)(c.below_threshold ? (k & 1 ? -1 : 1) * (0x7FFF / (c.kind == 2 ? m : 4 * m)) : 0);
            if (!c.below_threshold) {
                const int hi = c.kind == 1 ? 63 : c.n - 1;
                const int idx = c.kind == 1 ? vesk_scan8_order[0][hi] : c.kind == 2 ? (c.n == 4 ? 3 : 15) : 15;
                const int64_t mi = c.kind == 1 ? h->quant8_mult[1][qp][idx] : c.kind == 2 ? m / 2 : h->quant4_mult[set][qp][idx];
                blk[idx] = (int16_t)(0x9000 / mi + 1);
                if (c.cat == VESK_CAT_LUMA_AC || c.cat == VESK_CAT_CHROMA_AC)
                    blk[0] = 500; // the DC position of an AC block goes too
            }
            int16_t given[64];
            memcpy(given, blk, sizeof(given));
            int nz;
            if (c.kind == 0)
                nz = vesk_trellis_quant_4x4(h, blk, set, qp, c.cat, 0, chroma, 0);
            else if (c.kind == 1)
                nz = vesk_trellis_quant_8x8(h, blk, 1, qp, 0, 0);
            else
                nz = vesk_trellis_quant_dc(h, blk, set, qp, c.cat, 0, chroma);
            EXPECT_EQ(nz, 0);
            const bool cleared = c.kind == 0 || (c.kind == 1 && !cabac);
            for (int k = 0; k < c.n; k++)
                EXPECT_EQ(blk[k], cleared ? 0 : given[k]) << k;
        }
}

TEST(TrellisPsy, SourceTransformsOfTheChosenSizes)
{
    TrellisContext t;
    vesk_encoder_t *h = t.h;
    h->mb.p_fenc[0] = h->mb.fenc_buf;
    for (int i = 0; i < 16 * 16; i++)
        h->mb.fenc_buf[i] = (pixel)(i * 7 + (i >> 4) * 13);
    alignas(16) static const pixel zero[16 * VESK_FDEC_STRIDE] = {};
    alignas(16) int16_t want4[16][16], want8[4][64];
    vesk_dct_forward_16x16(want4, h->mb.fenc_buf, zero);
    vesk_dct_forward8_16x16(want8, h->mb.fenc_buf, zero);
    struct Case
    {
        int b_both, b_8x8;
        bool want_4x4, want_8x8;
    };
    for (Case c : {Case{1, 0, true, true}, Case{0, 0, true, false}, Case{0, 1, false, true}}) {
        memset(h->mb.fenc_dct4x4, 0x55, sizeof(h->mb.fenc_dct4x4));
        memset(h->mb.fenc_dct8x8, 0x55, sizeof(h->mb.fenc_dct8x8));
        h->mb.b_transform_8x8 = c.b_8x8;
        vesk_psy_trellis_init(h, c.b_both);
        EXPECT_EQ(memcmp(h->mb.fenc_dct4x4, want4, sizeof(want4)) == 0, c.want_4x4);
        EXPECT_EQ(memcmp(h->mb.fenc_dct8x8, want8, sizeof(want8)) == 0, c.want_8x8);
    }
}

} // namespace

// ---- through macroblock coding ----

namespace
{

// Inter macroblocks coded with the trellis switch on: the luma reconstruction is the captured
// prediction plus the dequantised levels the macroblock keeps, the trellis chose other levels
// than the plain quantiser somewhere, and the psychovisual source transforms are those of the
// macroblock being coded (no analysis prepared them here).
TEST(TrellisMacroblock, InterLumaReconstructsFromTheTrellisLevels)
{
    struct Case
    {
        bool cabac, transform_8x8;
        int psy, trellis;
    };
    const Case cases[] = {{true, false, 64, 2}, {true, true, 64, 1}, {false, false, 0, 1}, {false, true, 96, 2}};
    for (const Case &tc : cases) {
        SCOPED_TRACE(testing::Message() << "cabac " << tc.cabac << " 8x8 " << tc.transform_8x8 << " psy " << tc.psy);
        mb_coder_t mc(VESK_SLICE_TYPE_P, tc.cabac);
        if (!mc.have_media)
            GTEST_SKIP() << "test media missing";
        vesk_encoder_t *h = mc.h;
        vesk_mb_t &mb = h->mb;
        vesk_rd_cabac_size_tables_init();
        vesk_cavlc_init_level_table();
        int differing = 0;
        for (int y = 0; y < mb.i_mb_height; y++)
            for (int x = 0; x < mb.i_mb_width; x++) {
                const int qp = 22 + (x + y) % 4 * 4;
                mc.load(x, y, qp);
                vesk_cabac_context_init(&h->cabac, VESK_SLICE_TYPE_P, qp, 0);
                for (int c = 0; c < 2; c++)
                    for (int i = 0; i < 2; i++)
                        mb.i_trellis_lambda2[c][i] = (int)vesk_trellis_lambda2_tab[i][qp];
                mb.i_psy_trellis = tc.psy;
                mb.b_dct_decimate = 0;
                const int16_t mv[2] = {(int16_t)((x * 7 + y * 3) % 19 - 9), (int16_t)((x * 5 + y * 11) % 15 - 7)};
                mc.set_inter_16x16(P_L0, mv);
                mb.b_transform_8x8 = tc.transform_8x8;
                vesk_mb_mc(h);
                mb.b_mc_done = 1;
                alignas(16) pixel pred[sizeof(mb.fdec_buf)];
                memcpy(pred, mb.fdec_buf, sizeof(pred));
                const vesk_mb_cache_t cache = mb.cache;

                vesk_mb_encode(h); // plain quantisation
                const vesk_dct_coeffs_t plain = h->dct;
                memcpy(mb.fdec_buf, pred, sizeof(pred));
                mb.cache = cache;
                memset(mb.fenc_dct4x4, 0, sizeof(mb.fenc_dct4x4));
                memset(mb.fenc_dct8x8, 0, sizeof(mb.fenc_dct8x8));
                mb.b_trellis = tc.trellis;
                vesk_mb_encode(h);

                if (tc.psy) {
                    alignas(16) static const pixel zero[16 * VESK_FDEC_STRIDE] = {};
                    alignas(16) int16_t want4[16][16], want8[4][64];
                    vesk_dct_forward_16x16(want4, mb.p_fenc[0], zero);
                    vesk_dct_forward8_16x16(want8, mb.p_fenc[0], zero);
                    if (tc.transform_8x8)
                        EXPECT_EQ(memcmp(mb.fenc_dct8x8, want8, sizeof(want8)), 0);
                    else
                        EXPECT_EQ(memcmp(mb.fenc_dct4x4, want4, sizeof(want4)), 0);
                }

                // Decode the luma levels onto the prediction.
                pixel *dec = pred + (mb.p_fdec[0] - mb.fdec_buf);
                if (tc.transform_8x8) {
                    differing += memcmp(plain.luma8x8, h->dct.luma8x8, sizeof(plain.luma8x8)) != 0;
                    for (int i = 0; i < 4; i++) {
                        if (!(mb.i_cbp_luma >> i & 1))
                            continue;
                        alignas(16) int16_t c[64];
                        for (int k = 0; k < 64; k++)
                            c[vesk_scan8_order[0][k]] = h->dct.luma8x8[i][k];
                        h->quant_functions.dequant_8x8(c, h->dequant8_scale[1], qp);
                        h->dct_functions.inverse8_8x8(dec + 8 * (i & 1) + 8 * (i >> 1) * VESK_FDEC_STRIDE, c);
                    }
                } else {
                    differing += memcmp(plain.luma4x4, h->dct.luma4x4, 16 * sizeof(plain.luma4x4[0])) != 0;
                    for (int b = 0; b < 16; b++) {
                        if (!mb.cache.nonzero_count[vesk_block_cache_index[b]])
                            continue;
                        alignas(16) int16_t c[16];
                        for (int k = 0; k < 16; k++)
                            c[vesk_scan4_order[0][k]] = h->dct.luma4x4[b][k];
                        h->quant_functions.dequant_4x4(c, h->dequant4_scale[1], qp);
                        h->dct_functions.inverse_4x4(dec + 4 * vesk_block_x[b] + 4 * vesk_block_y[b] * VESK_FDEC_STRIDE, c);
                    }
                }
                int wrong = 0;
                for (int r = 0; r < 16; r++)
                    wrong += memcmp(dec + r * VESK_FDEC_STRIDE, mb.p_fdec[0] + r * VESK_FDEC_STRIDE, 16) != 0;
                EXPECT_EQ(wrong, 0) << "mb " << x << "," << y;
                vesk_mb_cache_save(h);
            }
        EXPECT_GT(differing, 0);
    }
}

} // namespace
