// Rate-distortion cost of single inter partitions and the rate-distortion vector refinements, on
// real pictures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "common/cabac.h"
#include "common/mvpred.h"
#include "encoder/costs.h"
#include "encoder/macroblock.h"
#include "encoder/rdo.h"
#include "encoder/rdo_inter.h"
#include "tests/encoder/mb_coder_fixture.h"

namespace {

constexpr int QP = 24;

struct rd_coder_t : mb_coder_t
{
    explicit rd_coder_t(int slice_type, bool cabac = true) : mb_coder_t(slice_type, cabac, false)
    {
        memcpy(h->pixel_functions.mode_cmp, h->pixel_functions.satd, sizeof(h->pixel_functions.mode_cmp));
        vesk_rd_cabac_size_tables_init();
        vesk_cabac_context_init(&h->cabac, slice_type, QP, 0);
        h->cabac.i_bits_q8 = 0;
        EXPECT_EQ(vesk_analyse_cost_tables_init(h, QP), 0);
    }
    ~rd_coder_t() { vesk_analyse_cost_tables_free(h); }

    // Macroblock (x, y) at QP with psy off and its chroma weight neutral.
    void load_mb(int x, int y)
    {
        load(x, y, QP);
        vesk_mb_t &mb = h->mb;
        mb.mv_min_spel[0] = mb.mv_min[0];
        mb.mv_max_spel[0] = mb.mv_max[0];
        mb.mv_min_spel[1] = mb.mv_min[1];
        mb.mv_max_spel[1] = mb.mv_max[1];
        mb.i_psy_rd = 0;
        mb.i_psy_rd_lambda = vesk_lambda_tab[QP];
        mb.i_chroma_lambda2_offset = 256;
        memset(mb.psy_hadamard_cache, 0, sizeof(mb.psy_hadamard_cache));
        memset(mb.psy_satd_cache, 0, sizeof(mb.psy_satd_cache));
    }

    // Replaces the source macroblock by the list-0 reference at full-pel offset (dx, dy) (dx, dy
    // even, so chroma moves by whole samples too): that vector predicts it exactly.
    void source_from_reference(int dx, int dy)
    {
        vesk_mb_t &mb = h->mb;
        const pixel *ref = mb.p_fref[0][0][0] + dx + dy * mb.i_stride[0];
        for (int y = 0; y < 16; y++)
            memcpy(mb.p_fenc[0] + y * VESK_FENC_STRIDE, ref + y * mb.i_stride[0], 16);
        const pixel *c = mb.p_fref[0][0][4] + dx + (dy / 2) * mb.i_stride[1];
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) {
                mb.p_fenc[1][y * VESK_FENC_STRIDE + x] = c[y * mb.i_stride[1] + 2 * x];
                mb.p_fenc[2][y * VESK_FENC_STRIDE + x] = c[y * mb.i_stride[1] + 2 * x + 1];
            }
    }

    // A search record of list `list`, reference 0, for the block at pixel (bx, by) of the macroblock.
    vesk_me_t record(int list, int i_pixel, int bx, int by)
    {
        vesk_mb_t &mb = h->mb;
        vesk_me_t m;
        memset(&m, 0, sizeof(m));
        m.i_pixel = i_pixel;
        m.p_cost_mv = h->cost_mv[vesk_lambda_tab[QP]];
        for (int k = 0; k < 4; k++)
            m.p_fref[k] = mb.p_fref[list][0][k] + bx + by * mb.i_stride[0];
        m.p_fref[4] = mb.p_fref[list][0][4] + bx + (by / 2) * mb.i_stride[1];
        m.p_fenc[0] = mb.p_fenc[0] + bx + by * VESK_FENC_STRIDE;
        m.p_fenc[1] = mb.p_fenc[1] + bx / 2 + by / 2 * VESK_FENC_STRIDE;
        m.p_fenc[2] = mb.p_fenc[2] + bx / 2 + by / 2 * VESK_FENC_STRIDE;
        m.i_stride[0] = mb.i_stride[0];
        m.i_stride[1] = mb.i_stride[1];
        return m;
    }

    // P_8x8 with every quarter on reference 0, vector mv everywhere.
    void set_p8x8(int sub, const int16_t mv[2])
    {
        vesk_mb_t &mb = h->mb;
        set_inter_16x16(P_8x8, mv);
        mb.i_partition = PART_8x8;
        for (int i = 0; i < 4; i++)
            mb.i_sub_partition[i] = (uint8_t)sub;
    }
};

int se_bits(int v)
{
    const unsigned k = v > 0 ? 2u * v - 1 : 2u * -v;
    int n = 0;
    while ((k + 1) >> (n + 1))
        n++;
    return 2 * n + 1;
}

int64_t block_ssd(const pixel *a, int sa, const pixel *b, int sb, int w, int hgt)
{
    int64_t s = 0;
    for (int y = 0; y < hgt; y++)
        for (int x = 0; x < w; x++) {
            const int d = a[y * sa + x] - b[y * sb + x];
            s += d * d;
        }
    return s;
}

} // namespace

// A sub-8x8 partition predicted exactly and priced by CAVLC costs its vector difference and,
// per block, the zero-coefficient coeff_token of the block's nC, times lambda2; with CABAC only
// rate remains too, and the clipped difference lands in the cache over the sub-block.
TEST(RdCostPart, ExactSub8x8PredictionCostsOnlyItsSyntax)
{
    struct sub_case_t
    {
        int size, w, hgt;
        int second;        // second 4x4 block, -1 for 4x4
        int nnz_pos, nnz;  // a neighbour count set for the second block's nC (or the first's)
        int token_bits;    // zero-coefficient token lengths of the blocks, summed
    };
    // Block 0 has left count 3 (cache 11) and top count 5 (cache 4): nC 4, 4 bits.
    const sub_case_t cases[] = {
        {VESK_BLOCK_4X4, 1, 1, -1, 4, 5, 4},
        {VESK_BLOCK_8X4, 2, 1, 1, 5, 9, 4 + 4},  // block 1: left 0, top 9: nC 5
        {VESK_BLOCK_4X8, 1, 2, 2, 19, 1, 4 + 1}, // block 2: left 1, top 0: nC 1
    };
    for (bool cabac : {false, true})
        for (const auto &tc : cases) {
            SCOPED_TRACE(testing::Message() << "cabac " << cabac << " size " << tc.size);
            rd_coder_t rc(VESK_SLICE_TYPE_P, cabac);
            if (!rc.have_media)
                GTEST_SKIP() << "test media missing";
            vesk_encoder_t *h = rc.h;
            vesk_mb_t &mb = h->mb;
            rc.load_mb(4, 3);
            const int16_t mv[2] = {-9, 6};
            rc.set_p8x8(SUB_L0_4x4, mv);
            // The source takes the prediction of quarter 0, so no residual remains.
            h->mc_functions.luma(mb.p_fdec[0], VESK_FDEC_STRIDE, mb.p_fref[0][0], mb.i_stride[0], mv[0], mv[1], 8, 8,
                                 &vesk_weight_none);
            for (int y = 0; y < 8; y++)
                memcpy(mb.p_fenc[0] + y * VESK_FENC_STRIDE, mb.p_fdec[0] + y * VESK_FDEC_STRIDE, 8);
            mb.cache.nonzero_count[11] = 3;
            mb.cache.nonzero_count[4] = 5;
            mb.cache.nonzero_count[tc.nnz_pos] = (uint8_t)tc.nnz;
            int16_t mvp[2];
            vesk_mv_predict(h, 0, 0, tc.w, mvp);
            const int lambda2 = 1000;
            const uint64_t cost = vesk_rd_cost_part(h, lambda2, 0, tc.size);
            if (!cabac) {
                EXPECT_EQ(cost, (uint64_t)(se_bits(mv[0] - mvp[0]) + se_bits(mv[1] - mvp[1]) + tc.token_bits) * lambda2);
            } else {
                EXPECT_GT(cost, 0u);
                EXPECT_LT(cost, 24u * lambda2); // rate only: a vector difference and a few flags
                const int e = vesk_block_cache_index[0];
                for (int y = 0; y < tc.hgt; y++)
                    for (int x = 0; x < tc.w; x++) {
                        EXPECT_EQ(mb.cache.mvd[0][e + 8 * y + x][0], std::min(std::abs(mv[0] - mvp[0]), 33));
                        EXPECT_EQ(mb.cache.mvd[0][e + 8 * y + x][1], std::min(std::abs(mv[1] - mvp[1]), 33));
                    }
            }
        }
}

// At lambda2 0 the cost is the distortion of the partition's own area (luma SSD plus the
// weighted chroma SSD of its quarters) times 256; the residual of every quarter of the partition
// and of no other is coded; the psychovisual term only adds and fills the source cache.
TEST(RdCostPart, DistortionCoversThePartitionAndOnlyIt)
{
    struct part_case_t
    {
        int type, partition, size, i4;
        int x, y, w, hgt; // luma area
        int cbp_mask;     // quarters of the partition
        int psy_entry;
    };
    const part_case_t cases[] = {
        {P_L0, PART_16x8, VESK_BLOCK_16X8, 8, 0, 8, 16, 8, 0xC, 2},
        {P_L0, PART_8x16, VESK_BLOCK_8X16, 4, 8, 0, 8, 16, 0xA, 4},
        {P_8x8, PART_8x8, VESK_BLOCK_8X8, 12, 8, 8, 8, 8, 0x8, 8},
        {B_L1_BI, PART_16x8, VESK_BLOCK_16X8, 0, 0, 0, 16, 8, 0x3, 1},
    };
    for (bool cabac : {true, false})
        for (const auto &tc : cases) {
            SCOPED_TRACE(testing::Message() << "cabac " << cabac << " size " << tc.size << " i4 " << tc.i4);
            const bool b = tc.type >= B_DIRECT;
            rd_coder_t rc(b ? VESK_SLICE_TYPE_B : VESK_SLICE_TYPE_P, cabac);
            if (!rc.have_media)
                GTEST_SKIP() << "test media missing";
            vesk_encoder_t *h = rc.h;
            vesk_mb_t &mb = h->mb;
            rc.load_mb(5, 4);
            const int16_t mv[2] = {5, -3};
            rc.set_inter_16x16(b ? B_BI_BI : P_L0, mv, 0, b);
            vesk_mb_mc(h);
            mb.i_type = tc.type;
            mb.i_partition = tc.partition;
            for (int i = 0; i < 4; i++)
                mb.i_sub_partition[i] = SUB_L0_8x8;
            mb.i_qp = 12; // fine enough that every quarter keeps a residual
            mb.b_mc_done = 1;
            pixel pred[sizeof(mb.fdec_buf)];
            memcpy(pred, mb.fdec_buf, sizeof(pred));

            const uint64_t cost = vesk_rd_cost_part(h, 0, tc.i4, tc.size);
            EXPECT_EQ(mb.i_cbp_luma, tc.cbp_mask);
            const int64_t luma = block_ssd(mb.p_fenc[0] + tc.x + tc.y * VESK_FENC_STRIDE, VESK_FENC_STRIDE,
                                           mb.p_fdec[0] + tc.x + tc.y * VESK_FDEC_STRIDE, VESK_FDEC_STRIDE, tc.w, tc.hgt);
            int64_t chroma = 0;
            for (int p = 1; p < 3; p++)
                chroma += block_ssd(mb.p_fenc[p] + tc.x / 2 + tc.y / 2 * VESK_FENC_STRIDE, VESK_FENC_STRIDE,
                                    mb.p_fdec[p] + tc.x / 2 + tc.y / 2 * VESK_FDEC_STRIDE, VESK_FDEC_STRIDE, tc.w / 2,
                                    tc.hgt / 2);
            EXPECT_EQ(cost, (uint64_t)(luma + chroma) << 8);

            // Same reconstruction with psy on: a larger or equal cost, and the source energy cached.
            memcpy(mb.fdec_buf, pred, sizeof(pred));
            mb.i_psy_rd = 256;
            const uint64_t psy_cost = vesk_rd_cost_part(h, 0, tc.i4, tc.size);
            EXPECT_GE(psy_cost, cost);
            EXPECT_NE(mb.psy_hadamard_cache[tc.psy_entry], 0u);

            // Rate: a positive lambda adds bits.
            memcpy(mb.fdec_buf, pred, sizeof(pred));
            mb.i_psy_rd = 0;
            EXPECT_GT(vesk_rd_cost_part(h, 256, tc.i4, tc.size), cost);
        }
}

// The single-list refinement leaves a vector 2 quarter-pels from a limit, and its cost, alone;
// elsewhere it walks from a vector off by three quarter-pels to one that predicts the source
// exactly, and writes that vector and its difference over the partition in the cache.
TEST(RefineQpelRd, ReachesTheExactVectorAndRespectsTheLimits)
{
    for (bool cabac : {true, false}) {
        SCOPED_TRACE(testing::Message() << "cabac " << cabac);
        rd_coder_t rc(VESK_SLICE_TYPE_P, cabac);
        if (!rc.have_media)
            GTEST_SKIP() << "test media missing";
        vesk_encoder_t *h = rc.h;
        vesk_mb_t &mb = h->mb;
        rc.load_mb(5, 4);
        rc.source_from_reference(6, -4);
        const int16_t start[2] = {4 * 6 + 3, 4 * -4 - 3};
        rc.set_p8x8(SUB_L0_8x8, start);
        const int i8 = 3, bx = 8, by = 8;

        // Near the limit, with the predictor on the vector (quarter 0 keeps it): untouched.
        {
            vesk_me_t m = rc.record(0, VESK_BLOCK_8X8, 0, 0);
            m.mv[0] = m.mvp[0] = (int16_t)(mb.mv_max_spel[0] - 2);
            m.mv[1] = m.mvp[1] = start[1];
            m.cost = 12345;
            vesk_me_refine_qpel_rd(h, &m, vesk_lambda2_tab[QP], 0, 0);
            EXPECT_EQ(m.mv[0], mb.mv_max_spel[0] - 2);
            EXPECT_EQ(m.mv[1], start[1]);
            EXPECT_EQ(m.cost, 12345);
            EXPECT_EQ(mb.b_mc_done, 0);
        }

        vesk_me_t m = rc.record(0, VESK_BLOCK_8X8, bx, by);
        m.mv[0] = start[0];
        m.mv[1] = start[1];
        vesk_me_refine_qpel_rd(h, &m, vesk_lambda2_tab[QP], 4 * i8, 0);
        EXPECT_EQ(mb.b_mc_done, 0);
        // The prediction at the result reproduces the source quarter.
        alignas(16) pixel pred[8 * 8];
        h->mc_functions.luma(pred, 8, m.p_fref, m.i_stride[0], m.mv[0], m.mv[1], 8, 8, &vesk_weight_none);
        EXPECT_EQ(block_ssd(pred, 8, m.p_fenc[0], VESK_FENC_STRIDE, 8, 8), 0);
        const int e = vesk_block_cache_index[4 * i8];
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 2; x++) {
                EXPECT_EQ(mb.cache.mv[0][e + 8 * y + x][0], m.mv[0]);
                EXPECT_EQ(mb.cache.mv[0][e + 8 * y + x][1], m.mv[1]);
                EXPECT_EQ(mb.cache.mvd[0][e + 8 * y + x][0], std::min(std::abs(m.mv[0] - m.mvp[0]), 33));
                EXPECT_EQ(mb.cache.mvd[0][e + 8 * y + x][1], std::min(std::abs(m.mv[1] - m.mvp[1]), 33));
            }
    }
}

// The joint walk prices candidates from its first pair on (the pre-test starts at the "not
// available" cost) and walks a list-0 vector one pixel off back to a pair that predicts the
// source exactly; the final pair and its differences cover the quarter in the cache.
TEST(RefineBidirRd, WalksBackToTheExactPair)
{
    for (bool cabac : {true, false}) {
        SCOPED_TRACE(testing::Message() << "cabac " << cabac);
        rd_coder_t rc(VESK_SLICE_TYPE_B, cabac);
        if (!rc.have_media)
            GTEST_SKIP() << "test media missing";
        vesk_encoder_t *h = rc.h;
        vesk_mb_t &mb = h->mb;
        rc.load_mb(5, 4);
        rc.source_from_reference(-4, 2); // list 1 holds the same picture as list 0
        const int16_t exact[2] = {4 * -4, 4 * 2};
        rc.set_inter_16x16(B_8x8, exact, 0, true);
        for (int b = 0; b < 16; b++) {
            mb.cache.mv[1][vesk_block_cache_index[b]][0] = exact[0];
            mb.cache.mv[1][vesk_block_cache_index[b]][1] = exact[1];
        }
        mb.i_partition = PART_8x8;
        for (int i = 0; i < 4; i++)
            mb.i_sub_partition[i] = SUB_BI_8x8;
        const int i8 = 0;
        vesk_me_t m0 = rc.record(0, VESK_BLOCK_8X8, 0, 0), m1 = rc.record(1, VESK_BLOCK_8X8, 0, 0);
        vesk_mv_predict(h, 0, 0, 2, m0.mvp);
        vesk_mv_predict(h, 1, 0, 2, m1.mvp);
        m0.mv[0] = (int16_t)(exact[0] + 4);
        m0.mv[1] = exact[1];
        m1.mv[0] = exact[0];
        m1.mv[1] = exact[1];
        vesk_me_refine_bidir_rd(h, &m0, &m1, 32, i8, vesk_lambda2_tab[QP]);
        EXPECT_EQ(mb.b_mc_done, 0);
        EXPECT_LT(m0.mv[0], exact[0] + 4) << "the walk never moved";
        alignas(16) pixel p0[64], p1[64], avg[64];
        h->mc_functions.luma(p0, 8, m0.p_fref, m0.i_stride[0], m0.mv[0], m0.mv[1], 8, 8, &vesk_weight_none);
        h->mc_functions.luma(p1, 8, m1.p_fref, m1.i_stride[0], m1.mv[0], m1.mv[1], 8, 8, &vesk_weight_none);
        h->mc_functions.bipred_avg[VESK_BLOCK_8X8](avg, 8, p0, 8, p1, 8, 32);
        EXPECT_EQ(block_ssd(avg, 8, m0.p_fenc[0], VESK_FENC_STRIDE, 8, 8), 0);
        for (int l = 0; l < 2; l++) {
            const vesk_me_t &m = l ? m1 : m0;
            const int e = vesk_block_cache_index[0];
            for (int k : {0, 1, 8, 9}) {
                EXPECT_EQ(mb.cache.mv[l][e + k][0], m.mv[0]);
                EXPECT_EQ(mb.cache.mv[l][e + k][1], m.mv[1]);
                EXPECT_EQ(mb.cache.mvd[l][e + k][0], std::min(std::abs(m.mv[0] - m.mvp[0]), 33));
            }
        }
    }
}
