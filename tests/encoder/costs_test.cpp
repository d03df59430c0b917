// Lambda tables and the per-lambda vector and reference cost tables.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "encoder/costs.h"

namespace {

// Checks the fixed lambda tables against their formulas, then the cost tables that an encoder
// builds on demand for the lambda of a given QP. make_encoder() sets nothing but the motion search
// method, which decides whether the full-pel phase tables are built too. The vector tables belong
// to one encoder and are released by the deleter, while the reference costs are shared by the
// process. float_cost() is the reference for the vector tables, and double_cost() shows how many
// entries wider arithmetic would change.
struct encoder_deleter
{
    void operator()(vesk_encoder_t *h) const
    {
        // The tables hang off the encoder, so they must go before it does.
        vesk_analyse_cost_tables_free(h);
        delete h;
    }
};
using encoder_ptr = std::unique_ptr<vesk_encoder_t, encoder_deleter>;

encoder_ptr make_encoder(int me)
{
    encoder_ptr h(new vesk_encoder_t{});
    h->param.me = me;
    return h;
}

TEST(LambdaTables, RowsByQp)
{
    // First QP, last QP and the lambda they share.
    const int lambda_rows[][3] = {{0, 15, 1}, {16, 19, 2}, {20, 22, 3}, {23, 25, 4}, {26, 26, 5}, {27, 28, 6},
                                  {29, 29, 7}, {30, 30, 8}, {36, 36, 16}, {42, 42, 32}, {48, 48, 64}, {51, 51, 91},
                                  {63, 63, 362}};
    for (auto &r : lambda_rows)
        for (int qp = r[0]; qp <= r[1]; qp++)
            EXPECT_EQ(vesk_lambda_tab[qp], r[2]) << qp;
    for (int qp = 0; qp < 64; qp++)
    {
        // QP 0 gives 2^-2 = 0.25, which rounds to 0 and is raised to 1.
        EXPECT_EQ(vesk_lambda_tab[qp], std::max(1L, std::lround(std::pow(2.0, (qp - 12) / 6.0)))) << qp;
        EXPECT_EQ(vesk_lambda2_tab[qp], (uint32_t)std::floor(0.9 * 256 * std::pow(2.0, (qp - 12) / 3.0))) << qp;
        // Up to QP 51 lambda also indexes the cost tables, so it must stay below their count.
        EXPECT_LT(vesk_lambda_tab[qp], qp <= 51 ? VESK_LAMBDA_COUNT : 1000) << qp;
    }
    const int lambda2_rows[][2] = {{0, 14}, {12, 230}, {24, 3686}, {36, 58982}, {51, 1887436}, {63, 30198988}};
    for (auto &r : lambda2_rows)
        EXPECT_EQ(vesk_lambda2_tab[r[0]], (uint32_t)r[1]) << r[0];
    // The squared lambda comes from the unrounded power: squaring the rounded 91 would give
    // 1907942, not 1887436.
    EXPECT_NE(vesk_lambda2_tab[51], (uint32_t)(0.9 * 256 * 91 * 91));

    EXPECT_EQ(vesk_trellis_lambda2_tab[0][0], 46u);
    EXPECT_EQ(vesk_trellis_lambda2_tab[0][63], 96972308u);
    EXPECT_EQ(vesk_trellis_lambda2_tab[1][0], 27u);
    EXPECT_EQ(vesk_trellis_lambda2_tab[1][63], 56706990u);
    EXPECT_EQ(vesk_chroma_lambda2_offset_tab[12], 256);
    EXPECT_EQ(vesk_chroma_lambda2_offset_tab[0], 16);
    EXPECT_EQ(vesk_chroma_lambda2_offset_tab[36], 65535);
    // Twelve steps multiply by 16 (16 to 256), so each step is the cube root of 2; the tolerance
    // absorbs integer rounding.
    for (int i = 1; i < 37; i++)
        EXPECT_NEAR(vesk_chroma_lambda2_offset_tab[i] / (double)vesk_chroma_lambda2_offset_tab[i - 1], std::cbrt(2.0), 0.03) << i;
}

// The cost of one entry, computed one single-precision step at a time as the encoder must.
uint16_t float_cost(int lambda, int i)
{
    float l = (float)lambda;
    if (i == 0)
        return (uint16_t)(int)((0.0f + 0.718f) * l + 0.5f);
    // Each volatile store forces the step down to a float and keeps the compiler from fusing the
    // multiply and add. For lambda 1 and i = 2013: log2(2014) is about 10.976, doubled 21.952,
    // plus 1.718 is 23.670, plus 0.5 is 24.170, cut to 24.
    volatile float log = std::log2((float)(i + 1));
    volatile float twice = 2.0f * log;
    volatile float plus = twice + 0.718f;
    volatile float bits = plus + 1.0f;
    volatile float scaled = bits * l;
    volatile float rounded = scaled + 0.5f;
    return (uint16_t)(int)rounded;
}

uint16_t double_cost(int lambda, int i)
{
    if (i == 0)
        return (uint16_t)(int)(0.718 * lambda + 0.5);
    return (uint16_t)(int)(((2.0 * std::log2((double)(i + 1)) + 0.718) + 1.0) * lambda + 0.5);
}

uint64_t fnv1a(uint64_t hash, uint16_t v)
{
    // Low byte first, taken by shifts, so the hash does not depend on the host's byte order.
    for (int b = 0; b < 2; b++)
    {
        hash ^= (v >> (8 * b)) & 0xff;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

TEST(MvCostTables, SinglePrecisionToTheLastBit)
{
    encoder_ptr h = make_encoder(VESK_ME_HEX);
    // Several QPs share a lambda (0 to 15 all give 1), so many of these calls meet a table that
    // already exists.
    for (int qp = 0; qp <= 51; qp++)
        ASSERT_EQ(vesk_analyse_cost_tables_init(h.get(), qp), 0) << qp;

    // The values open's self-test and the lookahead rely on.
    EXPECT_EQ(h->cost_mv[1][0], 1);
    EXPECT_EQ(h->cost_mv[1][2013], 24);
    // The pointer addresses the entry for difference 0, so negative indices are valid.
    EXPECT_EQ(h->cost_mv[1][-2013], 24);

    // Every entry of every table against the stepwise single-precision formula; the same formula
    // in double precision differs in 132 entries over lambdas 0..91, so the tests below would see
    // a build that lets the compiler widen or fuse any step.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (int lambda = 0; lambda < VESK_LAMBDA_COUNT; lambda++)
    {
        // Lambdas that no QP in the loop maps to have no table and add nothing to the hash.
        if (!h->cost_mv[lambda])
            continue;
        for (int i = -VESK_COST_MV_RANGE; i <= VESK_COST_MV_RANGE; i++)
        {
            ASSERT_EQ(h->cost_mv[lambda][i], float_cost(lambda, std::abs(i))) << "lambda " << lambda << " difference " << i;
            // The hash depends on the order: lambdas ascending, and within each the differences
            // from negative to positive.
            hash = fnv1a(hash, h->cost_mv[lambda][i]);
        }
    }
    EXPECT_EQ(hash, 0x357e61a69518326aull) << "the tables of lambdas 1..91 reached by QP 0..51, in lambda order";

    // Compares the two formulas alone, without the encoder's tables, so it covers lambdas that no
    // QP reaches. Costs are symmetric, so non-negative differences are enough.
    int differ = 0;
    for (int lambda = 0; lambda < VESK_LAMBDA_COUNT; lambda++)
        for (int i = 0; i <= VESK_COST_MV_RANGE; i++)
            differ += float_cost(lambda, i) != double_cost(lambda, i);
    EXPECT_EQ(differ, 132);
}

TEST(MvCostTables, OneTablePerLambdaAndNoPhaseTablesWithoutExhaustiveSearch)
{
    encoder_ptr h = make_encoder(VESK_ME_HEX);
    std::set<int> lambdas;
    // QPs below 12 share lambda 1 with QP 12 and would add nothing to the set.
    for (int qp = 12; qp <= 51; qp++)
    {
        ASSERT_EQ(vesk_analyse_cost_tables_init(h.get(), qp), 0);
        lambdas.insert(vesk_lambda_tab[qp]);
    }
    // QP 26 is the one QP with lambda 5, so the loop has built this table and the next call must
    // leave its address alone.
    uint16_t *lambda5 = h->cost_mv[5];
    ASSERT_EQ(vesk_analyse_cost_tables_init(h.get(), 26), 0);
    EXPECT_EQ(h->cost_mv[5], lambda5) << "an existing table is kept";
    for (int lambda = 0; lambda < VESK_LAMBDA_COUNT; lambda++)
    {
        EXPECT_EQ(h->cost_mv[lambda] != nullptr, lambdas.count(lambda) == 1) << lambda;
        for (int j = 0; j < 4; j++)
            EXPECT_EQ(h->cost_mv_fpel[lambda][j], nullptr) << lambda;
    }
    // The deleter frees the tables again later, so this call has to leave null pointers behind.
    vesk_analyse_cost_tables_free(h.get());
    for (int lambda = 0; lambda < VESK_LAMBDA_COUNT; lambda++)
        EXPECT_EQ(h->cost_mv[lambda], nullptr);
}

TEST(MvCostTables, FullPelPhasesOfExhaustiveSearches)
{
    for (int me : {VESK_ME_ESA, VESK_ME_TESA})
    {
        encoder_ptr h = make_encoder(me);
        // Lambdas 1, 8 and 91: both ends and a middle value.
        for (int qp : {0, 30, 51})
        {
            ASSERT_EQ(vesk_analyse_cost_tables_init(h.get(), qp), 0);
            int lambda = vesk_lambda_tab[qp];
            for (int j = 0; j < 4; j++)
            {
                ASSERT_NE(h->cost_mv_fpel[lambda][j], nullptr);
                // Phase j holds every fourth entry of the quarter-pel table: j = 3, n = -1 is
                // difference -1. The upper end is excluded, unlike in the quarter-pel table.
                for (int n = -VESK_COST_MV_FPEL_RANGE; n < VESK_COST_MV_FPEL_RANGE; n++)
                    ASSERT_EQ(h->cost_mv_fpel[lambda][j][n], h->cost_mv[lambda][4 * n + j]) << lambda << " " << j << " " << n;
            }
        }
    }
}

TEST(RefCostTable, RowsByActiveReferences)
{
    encoder_ptr h = make_encoder(VESK_ME_HEX);
    for (int qp : {0, 20, 51})
    {
        ASSERT_EQ(vesk_analyse_cost_tables_init(h.get(), qp), 0);
        int lambda = vesk_lambda_tab[qp];
        // Exp-Golomb code lengths, 2 * floor(log2(i + 1)) + 1: index 3 takes 5 bits, index 31
        // takes 11.
        const int ue_bits[33] = {1, 3, 3, 5, 5, 5, 5, 7, 7, 7, 7, 7, 7, 7, 7, 9, 9, 9, 9, 9, 9, 9,
                                 9, 9, 9, 9, 9, 9, 9, 9, 9, 11, 11};
        for (int i = 0; i < 33; i++)
        {
            // With one reference no index is coded, with two it is a single bit, and beyond that
            // it is an Exp-Golomb code.
            EXPECT_EQ(vesk_ref_cost_tab[lambda][0][i], 0);
            EXPECT_EQ(vesk_ref_cost_tab[lambda][1][i], lambda);
            EXPECT_EQ(vesk_ref_cost_tab[lambda][2][i], lambda * ue_bits[i]) << i;
        }
    }
}

// Encoders opened at once share the process-wide reference rows; building them must not race
// with another encoder's analysis reading them (ThreadSanitizer watches this test).
TEST(RefCostTable, ConcurrentOpensShareIt)
{
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while the threads run.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            encoder_ptr h = make_encoder(t & 1 ? VESK_ME_ESA : VESK_ME_HEX);
            // The threads walk the QPs in the same order, so they tend to need the same shared row
            // at the same time.
            for (int qp = 51; qp >= 0; qp -= 3)
            {
                ASSERT_EQ(vesk_analyse_cost_tables_init(h.get(), qp), 0);
                int lambda = vesk_lambda_tab[qp];
                ASSERT_EQ(vesk_ref_cost_tab[lambda][2][3], 5 * lambda);
            }
        });
    // A failed ASSERT leaves just its own thread's lambda, so each thread can still be joined;
    // destroying an unjoined one would terminate the process.
    for (auto &t : threads)
        t.join();
}

} // namespace
