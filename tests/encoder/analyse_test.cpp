// Macroblock analysis: the decision it leaves, the cheapest mode at every level, the saved
// intra reconstructions, the quantiser search.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "tests/encoder/rd_fixture.h"

namespace {

bool in_list(const int8_t *l, int mode)
{
    for (; *l >= 0; l++)
        if (*l == mode)
            return true;
    return false;
}

int ue_bits(int v)
{
    int n = 1;
    while (v + 1 >= (1 << ((n + 1) / 2)))
        n += 2;
    return n;
}

// An analysis record set up as the driver does it, for calling the intra steps directly.
vesk_mb_analysis_t record(vesk_encoder_t *h, int qp, int rd_level)
{
    vesk_mb_analysis_t a;
    memset(&a, 0x55, sizeof(a)); // anything the steps read without writing first shows up
    a.i_qp = qp;
    a.i_lambda = vesk_lambda_tab[qp];
    a.i_lambda2 = (int)vesk_lambda2_tab[qp];
    a.i_rd_level = rd_level;
    a.b_fast_intra = a.b_force_intra = a.b_avoid_topright = 0;
    a.i_cost_i16x16 = a.i_cost_i8x8 = a.i_cost_i4x4 = a.i_cost_chroma = a.i_cost_pcm = VESK_COST_MAX;
    h->mb.i_qp = qp;
    h->mb.i_chroma_qp = h->chroma_qp_table[qp];
    h->mb.i_reuse_intra = rd_level ? 2 : 1;
    return a;
}

struct level_case_t
{
    bool cabac;
    int subme;
    int qp;
    bool lossless = false;
    int slice_type = VESK_SLICE_TYPE_I;
};

} // namespace

// At every rate-distortion level (in P and B slices, whenever intra wins) the decision is an
// intra type whose modes are in the lists of
// their neighbours, with the QP, chroma QP and switches the encoder reads, and the saved
// reconstructions give the same macroblock as coding it afresh.
TEST(Analyse, DecisionFilledConsistentlyAtEveryLevel)
{
    const level_case_t cases[] = {{true, 1, 26}, {false, 3, 30}, {true, 6, 24}, {false, 7, 28},
                                  {true, 9, 20}, {false, 10, 32}, {true, 10, 40}, {true, 7, 0, true},
                                  {false, 2, 0, true}, {true, 7, 26, false, VESK_SLICE_TYPE_P},
                                  {false, 9, 30, false, VESK_SLICE_TYPE_B}, {true, 3, 28, false, VESK_SLICE_TYPE_P}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(testing::Message() << "cabac " << tc.cabac << " subme " << tc.subme << " lossless " << tc.lossless);
        rd_coder_t r(tc.slice_type, tc.cabac, tc.qp, tc.subme);
        if (!r.have_media)
            GTEST_SKIP() << "test media missing";
        vesk_encoder_t *h = r.h;
        vesk_mb_t &mb = h->mb;
        mb.b_lossless = tc.lossless;
        vesk_encoder_init_compare(h); // lossless decisions compare by SAD
        int types[4] = {0, 0, 0, 0};
        for (int y = 0; y < mb.i_mb_height; y++)
            for (int x = 0; x < mb.i_mb_width; x++) {
                r.load(x, y, tc.qp, tc.lossless);
                vesk_mb_analyse(h);
                if (!vesk_is_intra(mb.i_type)) { // P and B macroblocks may be inter
                    ASSERT_NE(tc.slice_type, VESK_SLICE_TYPE_I);
                    vesk_mb_encode(h);
                    vesk_mb_cache_save(h);
                    continue;
                }
                if (tc.lossless) {
                    EXPECT_EQ(mb.i_reuse_intra, 0);
                }
                types[mb.i_type]++;
                if (tc.subme < 10) {
                    EXPECT_EQ(mb.i_qp, tc.qp);
                }
                EXPECT_GE(mb.i_qp, 0);
                EXPECT_LE(mb.i_qp, 51);
                EXPECT_EQ(mb.i_chroma_qp, h->chroma_qp_table[mb.i_qp]);
                EXPECT_EQ(mb.b_trellis, 0);
                EXPECT_EQ(mb.b_noise_reduction, 0);
                EXPECT_EQ(mb.b_transform_8x8, mb.i_type == I_8x8);
                if (mb.i_type == I_PCM) {
                    vesk_mb_encode(h);
                    vesk_mb_cache_save(h);
                    continue;
                }
                EXPECT_TRUE(in_list(vesk_analyse_chroma_modes(mb.i_neighbour_intra), mb.i_chroma_mode));
                if (mb.i_type == I_16x16) {
                    EXPECT_TRUE(in_list(vesk_analyse_i16x16_modes(mb.i_neighbour_intra), mb.i_intra16x16_mode));
                }
                for (int b = 0; b < 16; b++) {
                    const int m = mb.cache.intra4x4_modes[vesk_block_cache_index[b]];
                    if (mb.i_type == I_4x4) {
                        EXPECT_TRUE(in_list(vesk_analyse_i4x4_modes(mb.i_neighbour4[b], 0), m)) << "block " << b;
                    }
                    if (mb.i_type == I_8x8) {
                        EXPECT_TRUE(in_list(vesk_analyse_i4x4_modes(mb.i_neighbour8[b >> 2], 0), m)) << "block " << b;
                        EXPECT_EQ(m, mb.cache.intra4x4_modes[vesk_block_cache_index[b & ~3]]);
                    }
                }
                // Coding with the saved reconstruction equals coding from scratch.
                alignas(16) pixel fdec[sizeof(mb.fdec_buf)];
                memcpy(fdec, mb.fdec_buf, sizeof(fdec));
                const vesk_mb_cache_t cache = mb.cache;
                const int reuse = mb.i_reuse_intra;
                vesk_mb_encode(h);
                alignas(16) pixel rec_reused[sizeof(mb.fdec_buf)];
                memcpy(rec_reused, mb.fdec_buf, sizeof(rec_reused));
                const int cbp = mb.i_cbp_luma | mb.i_cbp_chroma << 4;
                if (reuse) {
                    memcpy(mb.fdec_buf, fdec, sizeof(fdec));
                    mb.cache = cache;
                    mb.i_reuse_intra = 0;
                    vesk_mb_encode(h);
                    EXPECT_EQ(memcmp(rec_reused, mb.fdec_buf, sizeof(rec_reused)), 0) << "mb " << x << "," << y;
                    EXPECT_EQ(cbp, mb.i_cbp_luma | mb.i_cbp_chroma << 4);
                }
                if (tc.lossless)
                    for (int p = 0; p < 3; p++) {
                        EXPECT_EQ(plane_ssd(mb, p), 0) << "plane " << p << " mb " << x << "," << y;
                    }
                vesk_mb_cache_save(h);
            }
        // The picture is varied enough for more than one type.
        EXPECT_LT(std::max({types[0], types[1], types[2]}), mb.i_mb_width * mb.i_mb_height);
    }
}

// Without rate-distortion the 16x16 and chroma searches take the cheapest comparison cost plus
// lambda times the mode's code length, the first of equals; modes not tried read not available.
TEST(Analyse, SatdSearchTakesTheCheapestMode)
{
    for (int subme : {1, 4}) {
        rd_coder_t r(VESK_SLICE_TYPE_I, true, 28, subme);
        if (!r.have_media)
            GTEST_SKIP() << "test media missing";
        vesk_encoder_t *h = r.h;
        vesk_mb_t &mb = h->mb;
        const vesk_pixel_functions_t &pf = h->pixel_functions;
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < mb.i_mb_width; x++) {
                SCOPED_TRACE(testing::Message() << "subme " << subme << " mb " << x << "," << y);
                r.load(x, y, 28);
                vesk_mb_analysis_t a = record(h, 28, 0);
                const int lambda = a.i_lambda;
                vesk_analyse_intra_luma(h, &a, VESK_COST_MAX);
                vesk_analyse_intra_chroma(h, &a);

                int best = VESK_COST_MAX, best_mode = -1;
                const int8_t *list = vesk_analyse_i16x16_modes(mb.i_neighbour_intra);
                for (const int8_t *m = list; *m >= 0; m++) {
                    h->predict_functions.i16[*m](mb.p_fdec[0]);
                    const int c = pf.mode_cmp[0](mb.p_fenc[0], 16, mb.p_fdec[0], VESK_FDEC_STRIDE) +
                                  lambda * ue_bits(vesk_pred_mode_fix_i16(*m));
                    EXPECT_EQ(a.i_cost_i16x16_mode[*m], c) << "mode " << (int)*m;
                    if (c < best) {
                        best = c;
                        best_mode = *m;
                    }
                }
                for (int m = 0; m < 7; m++)
                    if (!in_list(list, m)) {
                        EXPECT_EQ(a.i_cost_i16x16_mode[m], VESK_COST_MAX);
                    }
                EXPECT_EQ(a.i_cost_i16x16, best);
                EXPECT_EQ(a.i_mode_i16x16, best_mode);
                // 8x8 modes outside a block's list were never tried: they read not available.
                if (a.i_cost_i8x8 < VESK_COST_MAX)
                    for (int i = 0; i < 4; i++)
                        for (int m = 0; m < 12; m++)
                            if (!in_list(vesk_analyse_i4x4_modes(mb.i_neighbour8[i], 0), m)) {
                                EXPECT_EQ(a.i_cost_i8x8_mode[m][i], VESK_COST_MAX) << "mode " << m;
                            }

                best = VESK_COST_MAX, best_mode = -1;
                const int8_t *clist = vesk_analyse_chroma_modes(mb.i_neighbour_intra);
                for (const int8_t *m = clist; *m >= 0; m++) {
                    h->predict_functions.i8c[*m](mb.p_fdec[1]);
                    h->predict_functions.i8c[*m](mb.p_fdec[2]);
                    const int c = pf.mode_cmp[3](mb.p_fenc[1], 16, mb.p_fdec[1], VESK_FDEC_STRIDE) +
                                  pf.mode_cmp[3](mb.p_fenc[2], 16, mb.p_fdec[2], VESK_FDEC_STRIDE) +
                                  lambda * ue_bits(vesk_pred_mode_fix_chroma(*m));
                    EXPECT_EQ(a.i_cost_chroma_mode[*m], c);
                    if (c < best) {
                        best = c;
                        best_mode = *m;
                    }
                }
                EXPECT_EQ(a.i_cost_chroma, best);
                EXPECT_EQ(mb.i_chroma_mode, best_mode);
                vesk_mb_cache_save(h);
            }
    }
}

// The rate-distortion re-pricing leaves each type's true cost (the same when priced from
// scratch, without the saved reconstructions), and the choice is the cheapest of them.
TEST(Analyse, RdRepricingGivesEachTypesCost)
{
    for (bool cabac : {true, false}) {
        rd_coder_t r(VESK_SLICE_TYPE_I, cabac, 26, 7);
        if (!r.have_media)
            GTEST_SKIP() << "test media missing";
        vesk_encoder_t *h = r.h;
        vesk_mb_t &mb = h->mb;
        int priced = 0;
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < mb.i_mb_width; x++) {
                SCOPED_TRACE(testing::Message() << "cabac " << cabac << " mb " << x << "," << y);
                r.load(x, y, 26);
                vesk_mb_analysis_t a = record(h, 26, 1);
                mb.b_deblock_rd = 0;
                vesk_analyse_intra_luma(h, &a, VESK_COST_MAX);
                vesk_analyse_intra_rd(h, &a, VESK_COST_MAX);
                mb.i_reuse_intra = 0;
                const int costs[3] = {a.i_cost_i4x4, a.i_cost_i8x8, a.i_cost_i16x16};
                for (int type : {I_4x4, I_8x8, I_16x16}) {
                    if (costs[type] == VESK_COST_MAX)
                        continue;
                    mb.i_type = type;
                    vesk_analyse_update_cache(h, &a);
                    EXPECT_EQ(vesk_rd_cost_mb(h, a.i_lambda2), costs[type]) << "type " << type;
                    priced++;
                }
                vesk_mb_analyse(h); // the driver's own choice at this level
                const int chosen = mb.i_type;
                ASSERT_NE(chosen, I_PCM); // not at this QP
                for (int type : {I_4x4, I_8x8, I_16x16})
                    if (costs[type] < VESK_COST_MAX) {
                        EXPECT_LE(costs[chosen], costs[type]);
                    }
                vesk_mb_encode(h);
                vesk_mb_cache_save(h);
            }
        EXPECT_GT(priced, 2 * 3 * mb.i_mb_width);
    }
}

// The 4x4 refinement keeps, block by block, the mode of lowest rate-distortion cost over the
// whole list, each block predicted from the chosen reconstruction of the blocks before it.
TEST(Analyse, RdRefinementOf4x4IsExhaustive)
{
    for (bool cabac : {true, false}) {
        rd_coder_t r(VESK_SLICE_TYPE_I, cabac, 24, 8);
        if (!r.have_media)
            GTEST_SKIP() << "test media missing";
        vesk_encoder_t *h = r.h;
        vesk_mb_t &mb = h->mb;
        int checked = 0;
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < mb.i_mb_width; x++) {
                SCOPED_TRACE(testing::Message() << "cabac " << cabac << " mb " << x << "," << y);
                r.load(x, y, 24);
                vesk_mb_analysis_t a = record(h, 24, 2);
                mb.b_deblock_rd = 0;
                vesk_analyse_intra_luma(h, &a, VESK_COST_MAX);
                if (a.i_cost_i4x4 == VESK_COST_MAX) {
                    vesk_mb_cache_save(h);
                    continue;
                }
                mb.i_type = I_4x4;
                vesk_analyse_update_cache(h, &a);
                vesk_mb_encode(h); // the state the refinement starts from
                alignas(16) pixel start[sizeof(mb.fdec_buf)];
                memcpy(start, mb.fdec_buf, sizeof(start));
                const vesk_mb_cache_t cache = mb.cache;
                vesk_analyse_intra_rd_refine(h, &a);
                alignas(16) pixel refined[sizeof(mb.fdec_buf)];
                memcpy(refined, mb.fdec_buf, sizeof(refined));
                int modes[16];
                for (int b = 0; b < 16; b++)
                    modes[b] = mb.cache.intra4x4_modes[vesk_block_cache_index[b]];

                memcpy(mb.fdec_buf, start, sizeof(start));
                mb.cache = cache;
                for (int b = 0; b < 16; b++) {
                    pixel *dst = mb.p_fdec[0] + 4 * vesk_block_x[b] + 4 * vesk_block_y[b] * VESK_FDEC_STRIDE;
                    if ((mb.i_neighbour4[b] & (VESK_NEIGHBOUR_TOP | VESK_NEIGHBOUR_TOPRIGHT)) == VESK_NEIGHBOUR_TOP)
                        memset(dst - VESK_FDEC_STRIDE + 4, dst[3 - VESK_FDEC_STRIDE], 4);
                    uint64_t best = UINT64_MAX, chosen = UINT64_MAX;
                    for (const int8_t *m = vesk_analyse_i4x4_modes(mb.i_neighbour4[b], 0); *m >= 0; m++) {
                        h->predict_functions.i4[*m](dst);
                        const uint64_t c = vesk_rd_cost_i4x4(h, a.i_lambda2, b, *m);
                        best = c < best ? c : best;
                        if (*m == modes[b])
                            chosen = c;
                    }
                    EXPECT_EQ(chosen, best) << "block " << b;
                    mb.cache.intra4x4_modes[vesk_block_cache_index[b]] = (int8_t)modes[b];
                    h->predict_functions.i4[modes[b]](dst);
                    vesk_rd_cost_i4x4(h, a.i_lambda2, b, modes[b]);
                }
                for (int row = 0; row < 16; row++)
                    EXPECT_EQ(memcmp(refined + (2 + row) * VESK_FDEC_STRIDE, mb.p_fdec[0] + row * VESK_FDEC_STRIDE, 16),
                              0);
                checked++;
                vesk_mb_encode(h);
                vesk_mb_cache_save(h);
            }
        EXPECT_GT(checked, 0);
    }
}

// Mode lists by neighbours, and the top-right-free lists of the right-edge blocks.
TEST(Analyse, ModeListsByNeighbours)
{
    const int L = VESK_NEIGHBOUR_LEFT, T = VESK_NEIGHBOUR_TOP, TL = VESK_NEIGHBOUR_TOPLEFT;
    EXPECT_EQ(vesk_analyse_i16x16_modes(0)[0], VESK_PRED_I16_DC_128);
    EXPECT_EQ(vesk_analyse_i16x16_modes(0)[1], -1);
    EXPECT_EQ(vesk_analyse_chroma_modes(L)[0], VESK_PRED_I8C_DC_LEFT);
    EXPECT_EQ(vesk_analyse_i16x16_modes(L | T | TL)[3], VESK_PRED_I16_P);
    EXPECT_EQ(vesk_analyse_i16x16_modes(L | T)[3], -1); // no plane without the top-left sample
    EXPECT_TRUE(in_list(vesk_analyse_i4x4_modes(L | T | TL, 0), VESK_PRED_I4_DDL));
    EXPECT_FALSE(in_list(vesk_analyse_i4x4_modes(L | T | TL, 1), VESK_PRED_I4_DDL));
    EXPECT_FALSE(in_list(vesk_analyse_i4x4_modes(L | T | TL, 1), VESK_PRED_I4_VL));
    EXPECT_FALSE(in_list(vesk_analyse_i4x4_modes(T, 1), VESK_PRED_I4_VL));
    EXPECT_EQ(vesk_analyse_i4x4_modes(T, 0)[0], VESK_PRED_I4_DC_TOP);
}

// The shortcut lists of the fast intra search are chosen by the macroblock's top-right flag and
// by whether the block's own list is the full nine-mode one: in a macroblock that avoids the
// top-right samples no block tries DDL or VL (the left blocks' full lists get the avoiding
// shortcuts DDR, HD, HU or DDR, VR), and the right blocks, whose lists lack the ninth entry, try
// at most HU beyond DC, H and V.
TEST(Analyse, ShortcutListsOfATopRightAvoidingMacroblock)
{
    rd_coder_t r(VESK_SLICE_TYPE_I, true, 26, 4);
    if (!r.have_media)
        GTEST_SKIP() << "test media missing";
    vesk_encoder_t *h = r.h;
    vesk_mb_t &mb = h->mb;
    h->param.analyse_intra = VESK_ANALYSE_I4X4 | VESK_ANALYSE_I8X8;
    const int untried = VESK_COST_MAX;
    for (int avoid : {0, 1}) {
        int ddl8 = 0, ddr8_left = 0, blocks4 = 0;
        for (int y = 1; y < mb.i_mb_height; y++)
            for (int x = 1; x < mb.i_mb_width; x++) {
                SCOPED_TRACE(testing::Message() << "avoid " << avoid << " mb " << x << "," << y);
                r.load(x, y, 26);
                vesk_mb_analysis_t a = record(h, 26, 0); // no rate-distortion: the shortcut lists
                a.b_avoid_topright = avoid;
                vesk_analyse_intra_luma(h, &a, VESK_COST_MAX);
                for (int i = 0; i < 4; i++) {
                    if (a.i_cost_i8x8_mode[VESK_PRED_I4_DC][i] == untried)
                        continue; // not reached
                    ddl8 += a.i_cost_i8x8_mode[VESK_PRED_I4_DDL][i] != untried;
                    if (!avoid)
                        continue;
                    EXPECT_EQ(a.i_cost_i8x8_mode[VESK_PRED_I4_DDL][i], untried) << "8x8 " << i;
                    EXPECT_EQ(a.i_cost_i8x8_mode[VESK_PRED_I4_VL][i], untried) << "8x8 " << i;
                    if (i & 1)
                        for (int m : {VESK_PRED_I4_DDR, VESK_PRED_I4_VR, VESK_PRED_I4_HD}) {
                            EXPECT_EQ(a.i_cost_i8x8_mode[m][i], untried) << "8x8 " << i << " mode " << m;
                        }
                    else
                        ddr8_left += a.i_cost_i8x8_mode[VESK_PRED_I4_DDR][i] != untried;
                }
                for (int b = 0; b < 16 && avoid; b++) {
                    const int m = a.i_mode_i4x4[b];
                    if (m == 0x55555555)
                        break; // not reached
                    blocks4++;
                    EXPECT_NE(m, VESK_PRED_I4_DDL) << "4x4 " << b;
                    EXPECT_NE(m, VESK_PRED_I4_VL) << "4x4 " << b;
                    if ((b & 5) == 5) {
                        EXPECT_TRUE(m == VESK_PRED_I4_DC || m == VESK_PRED_I4_H || m == VESK_PRED_I4_V ||
                                    m == VESK_PRED_I4_HU)
                            << "4x4 " << b << " mode " << m;
                    }
                }
                vesk_mb_cache_save(h);
            }
        if (avoid) {
            EXPECT_GT(ddr8_left, 0);
            EXPECT_GT(blocks4, 0);
        } else {
            EXPECT_GT(ddl8, 0); // without the flag the full lists' shortcut reaches DDL
        }
    }
}

// The quantiser search over a fixture cost curve (cost by QP, the QPs whose CBP is empty): the QP
// it keeps and the QPs it prices, in order. Each direction starts from the cost at the original
// QP; one failure more is allowed with psy-RD on (its strength, not the psy switch) and in the
// direction of the last macroblock's QP; an empty CBP at the original QP only searches down,
// jumping first; the last QP is priced at the end when no direction reached it.
namespace {

struct qp_curve_t
{
    const char *name;
    int orig, last, psy, psy_rd;
    std::map<int, int> cost; // QPs not listed cost 2000
    std::set<int> empty_cbp;
    int expected_qp;
    std::vector<int> expected_priced;
};

const qp_curve_t *curve;
std::vector<int> priced;

int curve_cost(vesk_encoder_t *h, int)
{
    const int qp = h->mb.i_qp;
    priced.push_back(qp);
    h->mb.cbp[h->mb.i_mb_xy] = curve->empty_cbp.count(qp) ? 0 : 0x2f;
    const auto c = curve->cost.find(qp);
    return c == curve->cost.end() ? 2000 : c->second;
}

} // namespace

TEST(Analyse, QuantiserSearchWalksFromTheOriginalCost)
{
    const qp_curve_t cases[] = {
        // Up finds 31 and stops at 32; down still walks 29, 28 (each below the cost at 30) to 27.
        {"down from orig", 30, 30, 0, 0, {{30, 1000}, {31, 900}, {32, 950}, {29, 980}, {28, 970}, {27, 850}, {26, 990}},
         {}, 27, {30, 31, 32, 29, 28, 27, 26, 30}},
        // psy on with strength 0: no failure allowed, 32 is never reached.
        {"psy without psy-RD", 30, 30, 1, 0, {{30, 1000}, {31, 1010}, {32, 900}, {29, 1005}, {28, 950}}, {}, 30,
         {30, 31, 29, 30}},
        {"psy-RD", 30, 30, 1, 256, {{30, 1000}, {31, 1010}, {32, 900}, {29, 1005}, {28, 950}}, {}, 32,
         {30, 31, 32, 33, 34, 29, 28, 27, 26, 30}},
        // Towards the last QP one failure more: 31 fails, 32 still priced and kept; 33 is last.
        {"towards last", 30, 33, 0, 0, {{30, 1000}, {31, 1010}, {32, 990}}, {}, 32, {30, 31, 32, 33, 34, 29}},
        // Empty CBP: the jump to 29 is empty too, which ends the search (31 counts as tried).
        {"empty jump", 30, 31, 0, 0, {{30, 1000}, {29, 990}}, {30, 29}, 30, {30, 29}},
        // Empty only at 30: down from 30, 29 reusing the jump's cost, then the last QP.
        {"coded jump", 30, 31, 0, 0, {{30, 1000}, {29, 990}, {28, 995}}, {30}, 29, {30, 29, 28, 31}},
        // Up stops at the first empty CBP even while improving.
        {"empty above", 30, 30, 0, 0, {{30, 1000}, {31, 900}, {32, 800}}, {31}, 31, {30, 31, 29, 30}},
    };
    rd_coder_t r(VESK_SLICE_TYPE_I, true, 30, 10);
    vesk_encoder_t *h = r.h;
    vesk_mb_t &mb = h->mb;
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        r.load(0, 0, tc.orig);
        vesk_mb_analysis_t a = record(h, tc.orig, 3);
        mb.i_type = I_16x16; // no transform choice to re-price
        mb.i_last_qp = tc.last;
        h->param.psy = tc.psy;
        mb.i_psy_rd = tc.psy_rd;
        curve = &tc;
        priced.clear();
        vesk_analyse_qp_search(h, &a, curve_cost);
        EXPECT_EQ(mb.i_qp, tc.expected_qp);
        EXPECT_EQ(mb.i_chroma_qp, (int)h->chroma_qp_table[tc.expected_qp]);
        EXPECT_EQ(priced, tc.expected_priced);
    }
}

// P macroblocks get the vector limits of their position: 24 pixels
// beyond each picture edge, within the vector range, the full-pel search 6 pixels inside.
TEST(Analyse, VectorLimitsOfTheRowStart)
{
    rd_coder_t r(VESK_SLICE_TYPE_P, true, 26, 5);
    if (!r.have_media)
        GTEST_SKIP() << "test media missing";
    vesk_encoder_t *h = r.h;
    vesk_mb_t &mb = h->mb;
    h->param.mvrange = 512;
    h->i_thread_frames = 1;
    r.load(0, 1, 26);
    const int width = mb.i_mb_width;
    mb.i_mb_width = 120; // a 1920-wide picture
    vesk_mb_analyse(h);
    mb.i_mb_width = width;
    EXPECT_EQ(mb.mv_min[0], -96);
    EXPECT_EQ(mb.mv_max[0], 7712);
    EXPECT_EQ(mb.mv_min_spel[0], -96);
    EXPECT_EQ(mb.mv_max_spel[0], 2047);
    EXPECT_EQ(mb.mv_min_fpel[0], -18);
    EXPECT_EQ(mb.mv_max_fpel[0], 505);
    EXPECT_EQ(mb.mv_min[1], -64 - 96);
    EXPECT_EQ(mb.mv_max[1], 64 * (mb.i_mb_height - 1) + 32);
    EXPECT_EQ(mb.mv_min_fpel[1], (mb.mv_min_spel[1] >> 2) + 6);
    // The vertical limits hold for the rest of the row.
    vesk_mb_encode(h);
    vesk_mb_cache_save(h);
    r.load(3, 1, 26);
    const int max1 = mb.mv_max[1];
    vesk_mb_analyse(h);
    EXPECT_EQ(mb.mv_max[1], max1);
    EXPECT_EQ(mb.mv_min[0], -64 * 3 - 96);
}

// The quantiser search of the highest level keeps a QP whose cost, at the lambda of the rate
// control's QP, is not above the cost at that QP, and it does move some macroblocks.
TEST(Analyse, QuantiserSearchNeverCostsMore)
{
    for (bool cabac : {true, false}) {
        rd_coder_t r(VESK_SLICE_TYPE_I, cabac, 36, 10);
        if (!r.have_media)
            GTEST_SKIP() << "test media missing";
        vesk_encoder_t *h = r.h;
        vesk_mb_t &mb = h->mb;
        const int lambda2 = (int)vesk_lambda2_tab[36];
        int moved = 0;
        for (int y = 0; y < mb.i_mb_height; y++)
            for (int x = 0; x < mb.i_mb_width; x++) {
                SCOPED_TRACE(testing::Message() << "cabac " << cabac << " mb " << x << "," << y);
                r.load(x, y, 36);
                vesk_mb_analyse(h);
                if (mb.i_type != I_PCM && mb.i_qp != 36) {
                    moved++;
                    const int qp = mb.i_qp;
                    const int chosen = vesk_rd_cost_mb(h, lambda2);
                    mb.i_qp = 36;
                    mb.i_chroma_qp = h->chroma_qp_table[36];
                    EXPECT_LE(chosen, vesk_rd_cost_mb(h, lambda2));
                    mb.i_qp = qp;
                    mb.i_chroma_qp = h->chroma_qp_table[qp];
                }
                vesk_mb_encode(h);
                vesk_mb_cache_save(h);
            }
        EXPECT_GT(moved, 0);
    }
}

// The weighted copy of a list-0 reference grows band by band down to the rows asked for (with the
// padding rows above and below), each row once.
TEST(Analyse, ReferenceRowsWeightedOnceEach)
{
    rd_coder_t r(VESK_SLICE_TYPE_P, true, 26, 5);
    if (!r.have_media)
        GTEST_SKIP() << "test media missing";
    vesk_encoder_t *h = r.h;
    vesk_frame_t *ref = h->fref0[0];
    const int stride = ref->i_stride[0], lines = ref->i_lines[0];
    std::vector<pixel> buf((size_t)stride * (lines + 64), 0);
    pixel *weighted = buf.data() + 32 * stride + 32;
    h->fenc->weighted[0] = weighted;
    h->fenc->i_lines_weighted = 0;
    vesk_weight_t &w = h->sh.weight[0][0];
    w.i_denom = 6;
    w.i_scale = 32;
    w.i_offset = 10;
    h->mc_functions.weight_setup(&h->mc_functions, &w);
    ASSERT_NE(w.weight_table, nullptr);
    auto expected = [&](int row, int col) {
        const int p = ref->filtered[0][row * stride + col];
        return vesk_clip3(((p * 32 + 32) >> 6) + 10, 0, 255);
    };
    auto row_done = [&](int row) {
        for (int x = -32; x < stride - 32; x++)
            if (weighted[row * stride + x] != expected(row, x))
                return false;
        return true;
    };

    vesk_analyse_weight_reference_rows(h, 16);
    EXPECT_EQ(h->fenc->i_lines_weighted, 64); // 32 rows of padding plus rows 0..31
    EXPECT_TRUE(row_done(-32));
    EXPECT_TRUE(row_done(31));
    EXPECT_FALSE(row_done(32));
    weighted[0] = 1; // a second call with the same end row leaves everything as it is
    vesk_analyse_weight_reference_rows(h, 16);
    EXPECT_EQ(weighted[0], 1);
    vesk_analyse_weight_reference_rows(h, 8); // nor does an end row above it
    EXPECT_EQ(h->fenc->i_lines_weighted, 64);
    vesk_analyse_weight_reference_rows(h, 100000); // the rest of the padded plane
    EXPECT_EQ(h->fenc->i_lines_weighted, lines + 64);
    EXPECT_EQ(weighted[0], 1);
    EXPECT_TRUE(row_done(32));
    EXPECT_TRUE(row_done(lines + 31));
}

// Intra refresh in a P slice: the macroblocks of the wave's columns are decided intra at the QP of
// I frames (with psy after coding their inter decision into the source, which the intra coding then
// follows), the others may stay inter, and left of the wave no vector reaches closer than 3 pixels
// to the right of the column where reference 0's wave ended.
TEST(Analyse, IntraRefreshColumnsAreIntra)
{
    for (bool psy : {false, true}) {
        SCOPED_TRACE(testing::Message() << "psy " << psy);
        rd_coder_t r(VESK_SLICE_TYPE_P, true, 26, 7);
        if (!r.have_media)
            GTEST_SKIP() << "test media missing";
        vesk_encoder_t *h = r.h;
        vesk_mb_t &mb = h->mb;
        h->param.intra_refresh = 1;
        h->param.psy = psy;
        h->fdec->i_pir_start_col = 4;
        h->fdec->i_pir_end_col = 5;
        h->fref0[0]->i_pir_end_col = 3;
        mb.ip_offset = 3;
        int inter = 0, masked_count = 0;
        for (int y = 0; y < mb.i_mb_height; y++)
            for (int x = 0; x < mb.i_mb_width; x++) {
                r.load(x, y, 26);
                pixel src[16 * VESK_FENC_STRIDE];
                memcpy(src, mb.p_fenc[0], sizeof(src));
                vesk_mb_analyse(h);
                const bool wave = x >= 4 && x <= 5;
                if (x < 4 && 64 * 3 - 64 * x - 12 > 0) {
                    EXPECT_LE(mb.mv_max_spel[0], 64 * 3 - 64 * x - 12);
                }
                if (wave) {
                    EXPECT_TRUE(vesk_is_intra(mb.i_type)) << "mb " << x << "," << y;
                    // Without psy the source stays; with it the source became an inter
                    // reconstruction unless intra had won the inter analysis already, which
                    // keeps the P QP.
                    const bool masked = memcmp(src, mb.p_fenc[0], sizeof(src)) != 0;
                    EXPECT_TRUE(psy || !masked);
                    EXPECT_EQ(mb.i_qp, psy && !masked ? 26 : 23);
                    masked_count += masked;
                } else
                    inter += !vesk_is_intra(mb.i_type);
                vesk_mb_encode(h);
                vesk_mb_cache_save(h);
            }
        EXPECT_GT(inter, 0);
        EXPECT_EQ(masked_count > 0, psy);
    }
}
