// Rate-distortion CABAC run tables against bin-by-bin pricing on a counting coder.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "common/cabac.h"
#include "encoder/rdo.h"

namespace {

// Prices a run bin by bin, the way the counting copies do: cost added, state moved.
struct counted
{
    int cost;
    int state;
};
counted price(int state, int ones, bool zero)
{
    int cost = 0;
    for (int i = 0; i < ones; i++)
    {
        cost += vesk_cabac_entropy[state ^ 1];
        state = vesk_cabac_transition[state][1];
    }
    if (zero)
    {
        cost += vesk_cabac_entropy[state];
        state = vesk_cabac_transition[state][0];
    }
    return {cost, state};
}

TEST(RdCabacSizeTables, RowsAreTheirRunsPlusTheSign)
{
    vesk_rd_cabac_size_tables_init();
    // Every start state the coder can hold, including the two never reached by initialisation.
    for (int s = 0; s < 128; s++)
    {
        EXPECT_EQ(vesk_cabac_size_unary[0][s], 256) << s;
        EXPECT_EQ(vesk_cabac_transition_unary[0][s], s) << s;
        for (int k = 1; k <= 14; k++)
        {
            counted c = price(s, k - 1, k <= 13);
            ASSERT_EQ(vesk_cabac_size_unary[k][s], c.cost + 256) << "row " << k << " state " << s;
            ASSERT_EQ(vesk_cabac_transition_unary[k][s], c.state) << "row " << k << " state " << s;
        }
        counted five = price(s, 5, false);
        EXPECT_EQ(vesk_cabac_size_5ones[s], five.cost + 256) << s;
        EXPECT_EQ(vesk_cabac_transition_5ones[s], five.state) << s;
    }
    // Row 14 from the worst start state is the largest entry.
    int largest = 0;
    for (auto &row : vesk_cabac_size_unary)
        for (uint16_t v : row)
            largest = std::max<int>(largest, v);
    EXPECT_EQ(largest, 19353);
}

// Every open builds them; concurrent opens must neither race nor change a value.
TEST(RdCabacSizeTables, RepeatedAndConcurrentInitGiveTheSameTables)
{
    vesk_rd_cabac_size_tables_init();
    std::vector<uint16_t> before(&vesk_cabac_size_unary[0][0], &vesk_cabac_size_unary[0][0] + 15 * 128);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([] { vesk_rd_cabac_size_tables_init(); });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(0, std::memcmp(before.data(), vesk_cabac_size_unary, sizeof vesk_cabac_size_unary));
}

} // namespace
