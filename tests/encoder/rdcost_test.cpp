// Rate-distortion cost of a macroblock and the psychovisual distortion of blocks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "tests/encoder/rd_fixture.h"

namespace {

// An intra decision with the first mode of every list.
void set_intra(vesk_encoder_t *h, int type)
{
    vesk_mb_t &mb = h->mb;
    mb.i_type = type;
    mb.i_intra16x16_mode = vesk_analyse_i16x16_modes(mb.i_neighbour_intra)[0];
    mb.i_chroma_mode = vesk_analyse_chroma_modes(mb.i_neighbour_intra)[0];
    for (int b = 0; b < 16; b++) {
        const int n = type == I_8x8 ? mb.i_neighbour8[b >> 2] : mb.i_neighbour4[b];
        mb.cache.intra4x4_modes[vesk_block_cache_index[b]] = vesk_analyse_i4x4_modes(n, 0)[0];
    }
}

int64_t rate_term(vesk_encoder_t *h, int lambda2)
{
    if (h->param.cabac) {
        vesk_cabac_t cb = h->cabac;
        vesk_cabac_size_mb(h, &cb);
        return ((int64_t)cb.i_bits_q8 * lambda2 + 32768) >> 16;
    }
    return ((int64_t)vesk_cavlc_size_mb(h) * lambda2 + 128) >> 8;
}

// Bits the CABAC writer really spends on the macroblock.
int written_bits(vesk_encoder_t *h)
{
    std::vector<uint8_t> buf(4096);
    vesk_cabac_t w = h->cabac;
    vesk_cabac_coder_start(&w, buf.data(), buf.data() + buf.size());
    const int start = vesk_cabac_pos(&w);
    const int qp = h->mb.i_qp;
    vesk_cabac_write_mb(h, &w);
    h->mb.i_qp = qp;
    return vesk_cabac_pos(&w) - start;
}

struct cost_case_t
{
    bool cabac;
    int type;
    int qp;
    int chroma_weight;
};

} // namespace

// The cost is the luma SSD, the chroma SSD through its weight and the rate term of the counting
// coder in the units of each entropy coder; the type and transform flag come back unchanged.
TEST(RdCost, DistortionPlusRateOfTheCountingCoder)
{
    const cost_case_t cases[] = {
        {true, I_16x16, 26, 256}, {true, I_4x4, 30, 256}, {true, I_8x8, 22, 406},  {false, I_16x16, 26, 256},
        {false, I_4x4, 34, 161},  {false, I_8x8, 18, 256}, {true, I_4x4, 12, 1024},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(testing::Message() << "cabac " << tc.cabac << " type " << tc.type << " qp " << tc.qp);
        rd_coder_t r(VESK_SLICE_TYPE_I, tc.cabac, tc.qp);
        if (!r.have_media)
            GTEST_SKIP() << "test media missing";
        vesk_encoder_t *h = r.h;
        vesk_mb_t &mb = h->mb;
        const int lambda2 = (int)vesk_lambda2_tab[tc.qp];
        int64_t counted_q8 = 0, written = 0;
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < mb.i_mb_width; x++) {
                r.load(x, y, tc.qp);
                set_intra(h, tc.type);
                mb.b_deblock_rd = 0;
                mb.i_chroma_lambda2_offset = tc.chroma_weight;
                mb.b_transform_8x8 = tc.type == I_16x16; // to be restored, whatever the coding sets
                const int cost = vesk_rd_cost_mb(h, lambda2);
                EXPECT_EQ(mb.i_type, tc.type);
                EXPECT_EQ(mb.b_transform_8x8, tc.type == I_16x16 ? 1 : 0);
                mb.b_transform_8x8 = tc.type == I_8x8;
                const int64_t chroma = ((plane_ssd(mb, 1) + plane_ssd(mb, 2)) * tc.chroma_weight + 128) >> 8;
                EXPECT_EQ(cost, plane_ssd(mb, 0) + chroma + rate_term(h, lambda2));
                if (tc.cabac) {
                    vesk_cabac_t cb = h->cabac;
                    vesk_cabac_size_mb(h, &cb);
                    counted_q8 += cb.i_bits_q8;
                    written += written_bits(h);
                }
                vesk_mb_cache_save(h);
            }
        if (tc.cabac) {
            // The counting coder prices what the writer writes: the totals agree closely.
            const double counted = counted_q8 / 256.0;
            EXPECT_NEAR(counted, (double)written, 0.06 * written + 32);
        }
    }
}

// A P_L0 16x16 candidate on the skip vector that codes no residual becomes P_SKIP inside the
// cost and is charged a flat bit, with either entropy coder; the type reads P_L0 again after.
TEST(RdCost, SkipIsChargedOneBit)
{
    for (bool cabac : {true, false}) {
        SCOPED_TRACE(cabac ? "cabac" : "cavlc");
        rd_coder_t r(VESK_SLICE_TYPE_P, cabac, 51);
        if (!r.have_media)
            GTEST_SKIP() << "test media missing";
        vesk_encoder_t *h = r.h;
        vesk_mb_t &mb = h->mb;
        const int lambda2 = (int)vesk_lambda2_tab[51];
        int skipped = 0, coded = 0;
        for (int y = 0; y < mb.i_mb_height; y++)
            for (int x = 0; x < mb.i_mb_width; x++) {
                r.load(x, y, 51);
                r.set_inter_16x16(P_L0, mb.cache.pskip_mv);
                mb.b_deblock_rd = 0;
                mb.b_transform_8x8 = 0;
                const int cost = vesk_rd_cost_mb(h, lambda2);
                EXPECT_EQ(mb.i_type, P_L0);
                const int64_t dist = plane_ssd(mb, 0) + (((plane_ssd(mb, 1) + plane_ssd(mb, 2)) * 256 + 128) >> 8);
                if (!mb.i_cbp_luma && !mb.i_cbp_chroma) {
                    EXPECT_EQ(cost, dist + ((lambda2 + 128) >> 8));
                    skipped++;
                } else {
                    EXPECT_EQ(cost, dist + rate_term(h, lambda2));
                    coded++;
                }
                vesk_mb_cache_save(h);
            }
        EXPECT_GT(skipped, 0);
    }
}

// Deblock-aware costs filter the inner edges with the strengths the loop filter gives them: with
// the 8x8 transform a coded quarter counts as one block with coefficients, so the edge between two
// quarters of one vector and reference has strength 2 where either quarter is coded and 0 where
// neither is, with either entropy coder (CAVLC keeps per-4x4 counts only once it has counted).
TEST(RdCost, DeblockingStrengthsOf8x8TransformQuarters)
{
    for (bool cabac : {false, true}) {
        SCOPED_TRACE(cabac ? "cabac" : "cavlc");
        const int qp = 30;
        rd_coder_t r(VESK_SLICE_TYPE_P, cabac, qp);
        if (!r.have_media)
            GTEST_SKIP() << "test media missing";
        vesk_encoder_t *h = r.h;
        vesk_mb_t &mb = h->mb;
        const int lambda2 = (int)vesk_lambda2_tab[qp];
        int coded_edges = 0, checked = 0;
        for (int y = 0; y < mb.i_mb_height; y++)
            for (int x = 0; x < mb.i_mb_width; x++) {
                r.load(x, y, qp);
                const int16_t mv[2] = {(int16_t)(mb.cache.pskip_mv[0] + 6), (int16_t)(mb.cache.pskip_mv[1] - 3)};
                r.set_inter_16x16(P_L0, mv);
                mb.b_dct_decimate = 0;
                mb.b_deblock_rd = 1;
                mb.b_transform_8x8 = 1;
                vesk_rd_cost_mb(h, lambda2);
                const uint8_t(*bs)[4][4] =
                    reinterpret_cast<const uint8_t(*)[4][4]>(vesk_deblock_strength_row(h, mb.i_mb_y)[mb.i_mb_x]);
                const int cbp = mb.i_cbp_luma;
                for (int k = 0; k < 4; k++) {
                    const int row = k >> 1, col = k >> 1;
                    // Vertical edge 2: quarters 2 * row and 2 * row + 1; horizontal: col and 2 + col.
                    const bool v = (cbp >> (2 * row) & 1) || (cbp >> (2 * row + 1) & 1);
                    const bool hz = (cbp >> col & 1) || (cbp >> (2 + col) & 1);
                    EXPECT_EQ(bs[0][2][k], v ? 2 : 0) << "vertical, segment " << k << " mb " << x << "," << y;
                    EXPECT_EQ(bs[1][2][k], hz ? 2 : 0) << "horizontal, segment " << k << " mb " << x << "," << y;
                    coded_edges += v + hz;
                    checked += 2;
                }
                vesk_mb_cache_save(h);
            }
        EXPECT_GT(coded_edges, 0);
        EXPECT_LT(coded_edges, checked);
    }
}

TEST(RdPsy, ZeroForIdenticalBlocksAndAddedOtherwise)
{
    rd_coder_t r(VESK_SLICE_TYPE_I, true, 26);
    if (!r.have_media)
        GTEST_SKIP() << "test media missing";
    vesk_encoder_t *h = r.h;
    vesk_mb_t &mb = h->mb;
    r.load(4, 3, 26);
    mb.i_psy_rd = 2560; // the largest strength
    mb.i_psy_rd_lambda = 91;
    struct
    {
        int size, x, y;
    } blocks[] = {{VESK_BLOCK_16X16, 0, 0}, {VESK_BLOCK_16X8, 0, 8}, {VESK_BLOCK_8X16, 8, 0}, {VESK_BLOCK_8X8, 8, 8},
                  {VESK_BLOCK_8X4, 0, 4},   {VESK_BLOCK_4X8, 12, 8}, {VESK_BLOCK_4X4, 4, 12}};
    vesk_rd_mb_init(h, 1);
    for (int y = 0; y < 16; y++)
        memcpy(mb.p_fdec[0] + y * VESK_FDEC_STRIDE, mb.p_fenc[0] + y * VESK_FENC_STRIDE, 16);
    for (const auto &b : blocks)
        EXPECT_EQ(vesk_rd_distortion(h, b.size, 0, b.x, b.y), 0) << "size " << b.size;
    // A flattened reconstruction loses texture energy: the term adds to the SSD.
    for (int y = 0; y < 16; y++)
        memset(mb.p_fdec[0] + y * VESK_FDEC_STRIDE, 128, 16);
    for (const auto &b : blocks) {
        const int ssd = h->pixel_functions.ssd[b.size](mb.p_fenc[0] + b.x + b.y * 16, 16,
                                                       mb.p_fdec[0] + b.x + b.y * VESK_FDEC_STRIDE, VESK_FDEC_STRIDE);
        EXPECT_GT(vesk_rd_distortion(h, b.size, 0, b.x, b.y), ssd) << "size " << b.size;
    }
    // Chroma never carries the term.
    EXPECT_EQ(vesk_rd_distortion(h, VESK_BLOCK_8X8, 1, 0, 0),
              h->pixel_functions.ssd[VESK_BLOCK_8X8](mb.p_fenc[1], 16, mb.p_fdec[1], VESK_FDEC_STRIDE));
}

// Source energies are taken from the cache once computed (stored plus one, so a flat block's 0
// is a valid entry), and the macroblock start clears the cache.
TEST(RdPsy, SourceEnergyCachedOnce)
{
    rd_coder_t r(VESK_SLICE_TYPE_I, true, 26);
    vesk_encoder_t *h = r.h;
    vesk_mb_t &mb = h->mb;
    r.load(0, 0, 26);
    mb.i_psy_rd = 256;
    mb.i_psy_rd_lambda = 4;
    vesk_rd_mb_init(h, 1);
    for (int y = 0; y < 16; y++) {
        memset(mb.p_fenc[0] + y * VESK_FENC_STRIDE, 77, 16);
        memset(mb.p_fdec[0] + y * VESK_FDEC_STRIDE, 77, 16);
    }
    EXPECT_EQ(vesk_rd_distortion(h, VESK_BLOCK_16X16, 0, 0, 0), 0);
    EXPECT_EQ(mb.psy_hadamard_cache[0], 1u);
    EXPECT_EQ(vesk_rd_distortion(h, VESK_BLOCK_4X4, 0, 4, 4), 0);
    EXPECT_EQ(mb.psy_satd_cache[16 + 1 + 4], 1);
    // A cached entry is used as it stands: energy 1000 in both halves against a flat block.
    mb.psy_hadamard_cache[0] = ((uint64_t)1000 << 32 | 1000) + 1;
    EXPECT_EQ(vesk_rd_distortion(h, VESK_BLOCK_16X16, 0, 0, 0), (4 * 256 * 1000 + 128) >> 8);
    vesk_rd_mb_init(h, 0);
    EXPECT_EQ(mb.psy_hadamard_cache[0], 0u);
    EXPECT_EQ(mb.psy_satd_cache[21], 1); // the small-block cache is kept without the flag
    vesk_rd_mb_init(h, 1);
    EXPECT_EQ(mb.psy_satd_cache[21], 0);
}

// Strength x lambda x energy passes 2^31 at allowed settings: formed in 64 bits, saturated below
// the not-available cost.
TEST(RdPsy, ProductIn64BitsSaturated)
{
    EXPECT_EQ(vesk_rd_psy_term(91, 2560, 10000), (int)((91LL * 2560 * 10000 + 128) >> 8));
    EXPECT_EQ(vesk_rd_psy_term(91, 2560, 1 << 24), VESK_COST_MAX - 1);
    EXPECT_EQ(vesk_rd_psy_term(1, 256, 0), 0);

    rd_coder_t r(VESK_SLICE_TYPE_I, false, 51);
    if (!r.have_media)
        GTEST_SKIP() << "test media missing";
    vesk_encoder_t *h = r.h;
    vesk_mb_t &mb = h->mb;
    r.load(0, 0, 51); // no neighbours: nothing before it is coded here
    // A noise source of extreme samples: at QP 51 the reconstruction keeps little of its texture.
    uint32_t seed = 12345;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            seed = seed * 1664525u + 1013904223u;
            mb.p_fenc[0][x + y * VESK_FENC_STRIDE] = seed >> 31 ? 255 : 0;
        }
    set_intra(h, I_16x16);
    mb.b_deblock_rd = 0;
    mb.i_psy_rd = 2560;
    mb.i_psy_rd_lambda = 91;
    vesk_rd_mb_init(h, 1);
    const int lambda2 = (int)vesk_lambda2_tab[51];
    const int cost = vesk_rd_cost_mb(h, lambda2);
    const uint64_t a = h->pixel_functions.hadamard_ac[0](mb.p_fdec[0], VESK_FDEC_STRIDE);
    const uint64_t b = h->pixel_functions.hadamard_ac[0](mb.p_fenc[0], VESK_FENC_STRIDE);
    const int64_t diff = (std::llabs((int64_t)(uint32_t)a - (uint32_t)b) + std::llabs((int64_t)(a >> 32) - (int64_t)(b >> 32))) >> 1;
    ASSERT_GT(91LL * 2560 * diff, (int64_t)INT32_MAX); // the case that overflows 32 bits
    int64_t expected = plane_ssd(mb, 0) + ((91LL * 2560 * diff + 128) >> 8) +
                       (((plane_ssd(mb, 1) + plane_ssd(mb, 2)) * 256 + 128) >> 8) + rate_term(h, lambda2);
    if (expected > VESK_COST_MAX - 1)
        expected = VESK_COST_MAX - 1;
    EXPECT_EQ(cost, expected);
}
