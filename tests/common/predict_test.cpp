// Intra predictors against the standard's prediction equations, written out here in the
// standard's own p[x, y] form, on real, random and extreme neighbourhoods.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "common/predict.h"
#include "common/simd/predict.h"
#include "tests/common/media_frame.h"
#include "tests/common/standin.h"

namespace {

// Compares intra predictors with equations evaluated sample by sample, then checks which kernel
// each set-up function stores for given CPU flags. The prediction tests build neighbourhoods from
// clip regions, random samples and extreme patterns, run a table entry on a copy, and let
// expect_prediction compare the block with a formula that reads the untouched original. For 8x8
// blocks the neighbours first pass through an edge filter, so standard_filter8 produces the
// reference edge and the filter and the predictors are tested apart. The set-up tests at the end
// compare function pointers and run no prediction.
constexpr int FDEC = VESK_FDEC_STRIDE;

// A reconstruction buffer with a block at row 1, column 8: one row above, eight columns to
// the left and the above-right samples all inside the buffer.
struct neighbourhood
{
    // Row 0 is the row above, rows 1 to 16 hold the largest block, and one more row follows. With
    // 8 columns to the left, 24 remain from the block's first column to the end of the row.
    alignas(16) pixel buf[18 * FDEC];
    pixel *block() { return buf + FDEC + 8; }
    // p[x, y] of the standard around the block (x or y = -1 for the neighbours).
    int p(int x, int y) { return block()[y * FDEC + x]; }
};

// Neighbourhoods: clip regions, random samples, and extreme patterns.
std::vector<neighbourhood> neighbourhoods()
{
    std::vector<neighbourhood> out;
    const media_frame_t &f = foreman_qcif();
    // A missing clip is reported without ending the function, and the loop below is then skipped.
    // The random and patterned neighbourhoods are still returned, but move to lower indices.
    EXPECT_FALSE(f.y.empty()) << "missing foreman_qcif_3f.yuv";
    for (int k = 0; k < 12 && !f.y.empty(); k++)
    {
        neighbourhood n;
        // The last region, k = 11, starts at (140, 119) and ends at column 171 and row 136, inside
        // a 176x144 frame.
        int x0 = 8 + 12 * k, y0 = 20 + 9 * k;
        for (int y = 0; y < 18; y++)
            for (int x = 0; x < FDEC; x++)
                n.buf[y * FDEC + x] = f.y[(y0 + y) * f.width + x0 + x];
        out.push_back(n);
    }
    // The fixed seed and the standardised generator give the same samples on each run, so a
    // failing index can be reproduced.
    std::mt19937 rng(11);
    for (int k = 0; k < 12; k++)
    {
        neighbourhood n;
        for (auto &s : n.buf)
            s = (pixel)rng();
        out.push_back(n);
    }
    // The patterns are all 255, all 0, a checkerboard of 0 and 255, and a black row above with 255
    // elsewhere. They push sums, gradients and clipping to their limits.
    for (int k = 0; k < 4; k++)
    {
        neighbourhood n;
        for (int y = 0; y < 18; y++)
            for (int x = 0; x < FDEC; x++)
                n.buf[y * FDEC + x] = k == 0 ? 255 : k == 1 ? 0 : k == 2 ? ((x + y) & 1) * 255 : (y == 0 ? 0 : 255);
        out.push_back(n);
    }
    return out;
}

// Runs a predictor on a copy and compares its N x N block with pred(x, y).
template <int N>
void expect_prediction(neighbourhood n, const std::function<void(pixel *)> &predict,
                       const std::function<int(int, int)> &pred, const char *what, int index)
{
    // The argument n is a copy, so pred can still read the caller's original neighbours after the
    // prediction has overwritten the block here.
    predict(n.block());
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
            ASSERT_EQ(n.block()[y * FDEC + x], pred(x, y)) << what << " neighbourhood " << index << " x " << x << " y " << y;
}

int clip1(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// ---- 16x16 and chroma, clauses 8.3.3 and 8.3.4 ----

TEST(Predict, Luma16x16MatchesTheStandard)
{
    vesk_predict_functions_t pf = {};
    vesk_predict_i16_init(0, pf.i16);
    std::vector<neighbourhood> all = neighbourhoods();
    for (size_t k = 0; k < all.size(); k++)
    {
        // The formulas below capture n and the sums by reference, so they are valid just within
        // this loop pass.
        neighbourhood &n = all[k];
        int st = 0, sl = 0;
        for (int i = 0; i < 16; i++)
            st += n.p(i, -1), sl += n.p(-1, i);
        int hh = 0, vv = 0;
        // At i = 7 the index 6 - i becomes -1, so both gradients take the corner sample p[-1, -1]
        // as their outermost point.
        for (int i = 0; i <= 7; i++)
        {
            hh += (i + 1) * (n.p(8 + i, -1) - n.p(6 - i, -1));
            vv += (i + 1) * (n.p(-1, 8 + i) - n.p(-1, 6 - i));
        }
        // The gradients are negative when samples fall to the right or downwards, so the shifts
        // must be arithmetic and round towards minus infinity.
        int a = 16 * (n.p(-1, 15) + n.p(15, -1)), b = (5 * hh + 32) >> 6, c = (5 * vv + 32) >> 6;
        struct mode_case
        {
            int mode;
            std::function<int(int, int)> pred;
        } cases[] = {
            {VESK_PRED_I16_V, [&](int x, int) { return n.p(x, -1); }},
            {VESK_PRED_I16_H, [&](int, int y) { return n.p(-1, y); }},
            {VESK_PRED_I16_DC, [&](int, int) { return (st + sl + 16) >> 5; }},
            {VESK_PRED_I16_DC_LEFT, [&](int, int) { return (sl + 8) >> 4; }},
            {VESK_PRED_I16_DC_TOP, [&](int, int) { return (st + 8) >> 4; }},
            {VESK_PRED_I16_DC_128, [&](int, int) { return 128; }},
            {VESK_PRED_I16_P, [&](int x, int y) { return clip1((a + b * (x - 7) + c * (y - 7) + 16) >> 5); }},
        };
        // The index packs both parts for the failure message: 1203 means neighbourhood 12, mode 3.
        for (const mode_case &m : cases)
            expect_prediction<16>(n, pf.i16[m.mode], m.pred, "i16 mode", (int)k * 100 + m.mode);
    }
}

TEST(Predict, Chroma8x8MatchesTheStandard)
{
    vesk_predict_functions_t pf = {};
    vesk_predict_i8c_init(0, pf.i8c);
    std::vector<neighbourhood> all = neighbourhoods();
    for (size_t k = 0; k < all.size(); k++)
    {
        neighbourhood &n = all[k];
        // DC of the 4x4 chroma block at (xO, yO) for the given availability.
        auto dc = [&](int xo, int yo, bool top, bool left) {
            // Sums the four samples above and the four left of this 4x4 block, even for an edge
            // marked unavailable; the choice below decides which sums count.
            int s_top = 0, s_left = 0;
            for (int i = 0; i < 4; i++)
                s_top += n.p(xo + i, -1), s_left += n.p(-1, yo + i);
            // The two blocks on the diagonal average both edges when they can: eight samples, so +
            // 4 and >> 3. With one edge there are four samples, so + 2 and >> 2.
            if ((xo == 0 && yo == 0) || (xo > 0 && yo > 0))
                return top && left ? (s_top + s_left + 4) >> 3 : left ? (s_left + 2) >> 2 : top ? (s_top + 2) >> 2 : 128;
            // The upper right block prefers the row above even when the left column is available,
            // and falls back to the left, then to 128.
            if (xo > 0)
                return top ? (s_top + 2) >> 2 : left ? (s_left + 2) >> 2 : 128;
            // What remains is the lower left block, with the preference turned round: left column
            // first, then the row above.
            return left ? (s_left + 2) >> 2 : top ? (s_top + 2) >> 2 : 128;
        };
        int hh = 0, vv = 0;
        for (int i = 0; i <= 3; i++)
        {
            // At i = 3 the index 2 - i reaches -1, the corner sample, just as in the 16x16 case.
            hh += (i + 1) * (n.p(4 + i, -1) - n.p(2 - i, -1));
            vv += (i + 1) * (n.p(-1, 4 + i) - n.p(-1, 2 - i));
        }
        int a = 16 * (n.p(-1, 7) + n.p(7, -1)), b = (34 * hh + 32) >> 6, c = (34 * vv + 32) >> 6;
        // In the DC cases, x & 4 and y & 4 turn a sample position into the origin of its 4x4
        // block: sample (6, 3) belongs to block (4, 0).
        struct mode_case
        {
            int mode;
            std::function<int(int, int)> pred;
        } cases[] = {
            {VESK_PRED_I8C_DC, [&](int x, int y) { return dc(x & 4, y & 4, true, true); }},
            {VESK_PRED_I8C_DC_LEFT, [&](int x, int y) { return dc(x & 4, y & 4, false, true); }},
            {VESK_PRED_I8C_DC_TOP, [&](int x, int y) { return dc(x & 4, y & 4, true, false); }},
            {VESK_PRED_I8C_DC_128, [&](int x, int y) { return dc(x & 4, y & 4, false, false); }},
            {VESK_PRED_I8C_H, [&](int, int y) { return n.p(-1, y); }},
            {VESK_PRED_I8C_V, [&](int x, int) { return n.p(x, -1); }},
            {VESK_PRED_I8C_P, [&](int x, int y) { return clip1((a + b * (x - 3) + c * (y - 3) + 16) >> 5); }},
        };
        for (const mode_case &m : cases)
            expect_prediction<8>(n, pf.i8c[m.mode], m.pred, "i8c mode", (int)k * 100 + m.mode);
    }
}

TEST(Predict, KnownValues)
{
    vesk_predict_functions_t pf = {};
    vesk_predict_i16_init(0, pf.i16);
    vesk_predict_i8c_init(0, pf.i8c);

    // Chroma DC with the top row 0 and the left column 255.
    neighbourhood n;
    memset(n.buf, 0, sizeof(n.buf));
    for (int y = 0; y < 16; y++)
        n.block()[y * FDEC - 1] = 255;
    pf.i8c[VESK_PRED_I8C_DC](n.block());
    // Both edges count here: (4 * 0 + 4 * 255 + 4) >> 3 = 1024 >> 3 = 128.
    EXPECT_EQ(n.p(0, 0), 128);
    // The upper right block takes the zero row above and the lower left block takes the left
    // column of 255, so a swapped preference shows at once.
    EXPECT_EQ(n.p(4, 0), 0);
    EXPECT_EQ(n.p(0, 4), 255);
    EXPECT_EQ(n.p(7, 7), 128);

    // Plane over equal neighbours predicts them; 0 above and 255 at the left stays in range.
    memset(n.buf, 77, sizeof(n.buf));
    // With equal neighbours both gradients are 0 and a = 16 * 154 = 2464, so each sample is (2464
    // + 16) >> 5 = 77.
    pf.i16[VESK_PRED_I16_P](n.block());
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            ASSERT_EQ(n.p(x, y), 77);
    pf.i8c[VESK_PRED_I8C_P](n.block());
    EXPECT_EQ(n.p(7, 7), 77);
    // A steep horizontal gradient clips at both ends: top 0 then 255, left and corner 0.
    memset(n.buf, 0, sizeof(n.buf));
    // The gradient sum is 255 * (1 + 2 + ... + 8) = 9180, so b = (5 * 9180 + 32) >> 6 = 717. The
    // vertical gradient is 0 and a = 16 * 255 = 4080.
    memset(n.block() - FDEC + 8, 255, 8);
    pf.i16[VESK_PRED_I16_P](n.block());
    EXPECT_EQ(n.p(0, 0), 0);   // (4080 - 7 * 717 + 16) >> 5 < 0
    EXPECT_EQ(n.p(15, 9), 255); // (4080 + 8 * 717 + 16) >> 5 > 255
    EXPECT_EQ(n.p(7, 3), (4080 + 16) >> 5);

    // DC_128 reads nothing: it also works at the very start of a buffer.
    alignas(16) pixel lone[16 * FDEC];
    memset(lone, 1, sizeof(lone));
    pf.i16[VESK_PRED_I16_DC_128](lone);
    EXPECT_EQ(lone[15 * FDEC + 15], 128);
    // The sample just right of the block on its last row must keep its old value, so a store wider
    // than 16 pixels there would be noticed.
    EXPECT_EQ(lone[15 * FDEC + 16], 1);
}

// ---- 4x4 and 8x8, clauses 8.3.1.2 and 8.3.2.2 ----

// The standard's Intra_4x4 and Intra_8x8 equations (clauses 8.3.1.2 and 8.3.2.2), which
// differ only in the block size, over p(x, y) with x or y = -1 for the neighbours.
template <int N>
int standard_pred(int mode, const std::function<int(int, int)> &p, int x, int y)
{
    int sum_t = 0, sum_l = 0;
    for (int i = 0; i < N; i++)
        sum_t += p(i, -1), sum_l += p(-1, i);
    // Turns the block size into a shift. Averaging both edges divides by 2N, hence log2n + 1; one
    // edge divides by N.
    int log2n = N == 4 ? 2 : 3;
    // The Intra_4x4 mode constants serve both sizes, so the same number has to select the same
    // direction in the i4 and i8 tables.
    switch (mode)
    {
    case VESK_PRED_I4_V:
        return p(x, -1);
    case VESK_PRED_I4_H:
        return p(-1, y);
    case VESK_PRED_I4_DC:
        return (sum_t + sum_l + N) >> (log2n + 1);
    case VESK_PRED_I4_DC_LEFT:
        return (sum_l + N / 2) >> log2n;
    case VESK_PRED_I4_DC_TOP:
        return (sum_t + N / 2) >> log2n;
    case VESK_PRED_I4_DC_128:
        return 128;
    case VESK_PRED_I4_DDL:
        // The bottom right sample would need p[2N, -1], one past the last neighbour, so the last
        // one is weighted 3 instead. For N = 4 it uses p[6, -1] and p[7, -1].
        if (x == N - 1 && y == N - 1)
            return (p(2 * N - 2, -1) + 3 * p(2 * N - 1, -1) + 2) >> 2;
        return (p(x + y, -1) + 2 * p(x + y + 1, -1) + p(x + y + 2, -1) + 2) >> 2;
    case VESK_PRED_I4_DDR:
        // Above the diagonal the samples come from the row above, below it from the left column.
        // One step off the diagonal, either branch reaches the corner through index -1.
        if (x > y)
            return (p(x - y - 2, -1) + 2 * p(x - y - 1, -1) + p(x - y, -1) + 2) >> 2;
        if (x < y)
            return (p(-1, y - x - 2) + 2 * p(-1, y - x - 1) + p(-1, y - x) + 2) >> 2;
        return (p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2;
    case VESK_PRED_I4_VR:
    {
        // z tells where the direction meets the edge: even values average two samples from above,
        // odd ones filter three. At -1 the filter is centred on the corner, and below that it
        // moves down the left column: x = 0, y = 2 reads p[-1, 1], p[-1, 0] and p[-1, -1].
        int z = 2 * x - y;
        if (z >= 0 && z % 2 == 0)
            return (p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 1) >> 1;
        if (z >= 0)
            return (p(x - (y >> 1) - 2, -1) + 2 * p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 2) >> 2;
        if (z == -1)
            return (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
        return (p(-1, y - 2 * x - 1) + 2 * p(-1, y - 2 * x - 2) + p(-1, y - 2 * x - 3) + 2) >> 2;
    }
    case VESK_PRED_I4_HD:
    {
        // This is the vertical-right case with x and y exchanged, so the left column plays the
        // part of the row above.
        int z = 2 * y - x;
        if (z >= 0 && z % 2 == 0)
            return (p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 1) >> 1;
        if (z >= 0)
            return (p(-1, y - (x >> 1) - 2) + 2 * p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 2) >> 2;
        if (z == -1)
            return (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
        return (p(x - 2 * y - 1, -1) + 2 * p(x - 2 * y - 2, -1) + p(x - 2 * y - 3, -1) + 2) >> 2;
    }
    case VESK_PRED_I4_VL:
        // Even rows average two samples and odd rows filter three. The reads go past the block's
        // width, up to p[6, -1] for N = 4, so above-right samples are needed.
        if (y % 2 == 0)
            return (p(x + (y >> 1), -1) + p(x + (y >> 1) + 1, -1) + 1) >> 1;
        return (p(x + (y >> 1), -1) + 2 * p(x + (y >> 1) + 1, -1) + p(x + (y >> 1) + 2, -1) + 2) >> 2;
    case VESK_PRED_I4_HU:
    {
        // The direction runs off the bottom of the left column at z = 2N - 3, which is 5 for N = 4
        // and 13 for N = 8. There the last sample is weighted 3, and beyond it the last sample is
        // repeated.
        int z = x + 2 * y;
        if (z < 2 * N - 3 && z % 2 == 0)
            return (p(-1, y + (x >> 1)) + p(-1, y + (x >> 1) + 1) + 1) >> 1;
        if (z < 2 * N - 3)
            return (p(-1, y + (x >> 1)) + 2 * p(-1, y + (x >> 1) + 1) + p(-1, y + (x >> 1) + 2) + 2) >> 2;
        if (z == 2 * N - 3)
            return (p(-1, N - 2) + 3 * p(-1, N - 1) + 2) >> 2;
        return p(-1, N - 1);
    }
    }
    // No pixel equals -1, so a mode without a case fails the comparison instead of passing by
    // chance.
    return -1;
}

TEST(Predict, Luma4x4MatchesTheStandard)
{
    vesk_predict_functions_t pf = {};
    vesk_predict_i4_init(0, pf.i4);
    std::vector<neighbourhood> all = neighbourhoods();
    for (size_t k = 0; k < all.size(); k++)
        for (int mode = 0; mode < 12; mode++)
        {
            // Reads the original in all, not the copy being predicted, so the expected values see
            // unmodified neighbours.
            auto pixels = [&](int x, int y) { return all[k].p(x, y); };
            expect_prediction<4>(all[k], pf.i4[mode], [&](int x, int y) { return standard_pred<4>(mode, pixels, x, y); },
                                 "i4 mode", (int)k * 100 + mode);
        }

    // Without above-right samples the caller replicates T3 and DDL becomes the standard's
    // prediction for that case.
    neighbourhood n = all[0];
    // Only the copy n is changed. With T4 to T7 equal to T3, the bottom right DDL sample becomes
    // (T3 + 3 * T3 + 2) >> 2 = T3.
    for (int x = 4; x < 8; x++)
        n.block()[x - FDEC] = n.block()[3 - FDEC];
    expect_prediction<4>(n, pf.i4[VESK_PRED_I4_DDL], [&](int x, int y) {
        return standard_pred<4>(VESK_PRED_I4_DDL, [&](int px, int py) { return n.p(px, py); }, x, y); },
                         "ddl replicated", 0);
}

// The reference samples of an 8x8 block, p[x, -1] for x = -1..15 and p[-1, y] for y = 0..7,
// with their availability, filtered as clause 8.3.2.2.1 says.
struct filtered8
{
    // The array is shifted by one so that top[0] can hold the filtered corner p[-1, -1].
    int top[17], left[8]; // top[x + 1]
    int t(int x) const { return top[x + 1]; }
    // A negative y returns the same corner entry as t(-1), so either accessor can step onto the
    // corner.
    int l(int y) const { return y < 0 ? top[0] : left[y]; }
};

filtered8 standard_filter8(neighbourhood &n, bool has_left, bool has_top, bool has_topright, bool has_topleft)
{
    int pt[16], pl[8], ptl = n.p(-1, -1);
    // Substitution happens before filtering, so the filter at x = 7 already sees the repeated
    // sample as its right-hand neighbour.
    for (int x = 0; x < 16; x++)
        pt[x] = x < 8 || has_topright ? n.p(x, -1) : n.p(7, -1); // substitution of p[7, -1]
    for (int y = 0; y < 8; y++)
        pl[y] = n.p(-1, y);
    // Parts that are not available stay 0, so callers should compare just the parts whose
    // neighbours they declared present.
    filtered8 f = {};
    if (has_top)
    {
        // Without the corner, the first sample takes over its weight: 1-2-1 becomes 3-1, still
        // adding up to 4.
        f.top[1] = has_topleft ? (ptl + 2 * pt[0] + pt[1] + 2) >> 2 : (3 * pt[0] + pt[1] + 2) >> 2;
        for (int x = 1; x <= 14; x++)
            f.top[x + 1] = (pt[x - 1] + 2 * pt[x] + pt[x + 1] + 2) >> 2;
        f.top[16] = (pt[14] + 3 * pt[15] + 2) >> 2;
    }
    if (has_topleft)
    {
        // The corner needs both edges for the full filter. With one edge it takes weight 3 against
        // that edge's first sample, and with neither it passes through unfiltered.
        if (!has_top || !has_left)
            f.top[0] = has_top ? (3 * ptl + pt[0] + 2) >> 2 : has_left ? (3 * ptl + pl[0] + 2) >> 2 : ptl;
        else
            f.top[0] = (pt[0] + 2 * ptl + pl[0] + 2) >> 2;
    }
    if (has_left)
    {
        f.left[0] = has_topleft ? (ptl + 2 * pl[0] + pl[1] + 2) >> 2 : (3 * pl[0] + pl[1] + 2) >> 2;
        for (int y = 1; y <= 6; y++)
            f.left[y] = (pl[y - 1] + 2 * pl[y] + pl[y + 1] + 2) >> 2;
        f.left[7] = (pl[6] + 3 * pl[7] + 2) >> 2;
    }
    return f;
}

TEST(Predict, EdgeFilterMatchesTheStandard)
{
    std::vector<neighbourhood> all = neighbourhoods();
    // In neighbours, bits 1, 2, 4 and 8 mean left, top, top-right and top-left available. In
    // needed, bits 1, 2 and 4 ask for the left, top and top-right parts of the output.
    struct filter_case
    {
        int neighbours, needed;
    } cases[] = {{15, 7}, {1 | 2 | 8, 7}, {1 | 2 | 4, 7}, {1 | 2, 7}, {1, 1}, {2 | 4, 6}, {2, 6}, {2 | 4 | 8, 6}, {15, 1}, {15, 2}};
    for (size_t k = 0; k < all.size(); k++)
        for (const filter_case &c : cases)
        {
            bool left = c.neighbours & 1, top = c.neighbours & 2, tr = c.neighbours & 4, tl = c.neighbours & 8;
            filtered8 f = standard_filter8(all[k], left, top, tr, tl);
            uint8_t edge[33];
            // The filler value reveals writes outside the requested parts, since the checks below
            // expect it wherever nothing was asked for.
            memset(edge, 0xA5, sizeof(edge));
            vesk_predict_i8_filter(all[k].block(), edge, c.neighbours, c.needed);
            std::string what = "neighbourhood " + std::to_string(k) + " bits " + std::to_string(c.neighbours) + "/" +
                               std::to_string(c.needed);
            for (int i = 0; i < 7; i++)
                ASSERT_EQ(edge[i], 0xA5) << what;
            // The left column is stored upwards: L0 at edge[14] down to L7 at edge[7], so that
            // edge[15] is the corner and the top row starts at edge[16].
            for (int y = 0; y < 8; y++)
                ASSERT_EQ(edge[14 - y], c.needed & 1 ? f.l(y) : 0xA5) << what << " left " << y;
            if ((c.needed & 1) && left && top && tl) // the entry only DDR, VR and HD read
            {
                EXPECT_EQ(edge[15], f.t(-1)) << what;
            }
            for (int x = 0; x < 8; x++)
                ASSERT_EQ(edge[16 + x], c.needed & 2 ? f.t(x) : 0xA5) << what << " top " << x;
            // The right half is expected when both the top and top-right bits are set in needed,
            // even if the neighbour itself is absent; the samples then come from the substitution.
            for (int x = 8; x < 16; x++)
                ASSERT_EQ(edge[16 + x], (c.needed & 6) == 6 ? f.t(x) : 0xA5) << what << " top " << x;
            // One further entry repeats the last filtered sample, so that a three-sample filter at
            // the end of the row has something to read.
            EXPECT_EQ(edge[32], (c.needed & 6) == 6 ? edge[31] : 0xA5) << what;
        }

    // Without the top-right: edge[24..32] repeat T7 and edge[23] = (T6 + 3 T7 + 2) >> 2;
    // without the top-left: (3 L0 + L1 + 2) >> 2 and (3 T0 + T1 + 2) >> 2.
    neighbourhood &n = all[0];
    uint8_t edge[33];
    vesk_predict_i8_filter(n.block(), edge, 1 | 2, 7);
    // Past x = 7 the three inputs are all T7, so filtering gives (4 * T7 + 2) >> 2 = T7.
    for (int i = 24; i <= 32; i++)
        EXPECT_EQ(edge[i], n.p(7, -1));
    EXPECT_EQ(edge[23], (n.p(6, -1) + 3 * n.p(7, -1) + 2) >> 2);
    EXPECT_EQ(edge[14], (3 * n.p(-1, 0) + n.p(-1, 1) + 2) >> 2);
    EXPECT_EQ(edge[16], (3 * n.p(0, -1) + n.p(1, -1) + 2) >> 2);
}

TEST(Predict, Luma8x8MatchesTheStandard)
{
    vesk_predict_functions_t pf = {};
    vesk_predict_i8_init(0, pf.i8, &pf.i8_filter);
    std::vector<neighbourhood> all = neighbourhoods();
    for (size_t k = 0; k < all.size(); k++)
        for (int tr = 0; tr < 2; tr++)
        {
            // Runs with and without the top-right samples; the other neighbours stay available so
            // that each of the 12 modes has its inputs.
            filtered8 f = standard_filter8(all[k], true, true, tr, true);
            // The edge array built from the standard's samples alone.
            uint8_t edge[33] = {};
            // Filling the edge from the reference filter keeps the two tests apart: a fault in the
            // edge filter cannot show up here as a wrong predictor.
            for (int y = 0; y < 8; y++)
                edge[14 - y] = (uint8_t)f.l(y);
            for (int x = -1; x < 16; x++)
                edge[16 + x] = (uint8_t)f.t(x);
            edge[32] = edge[31];
            // Presents the filtered edge in p[x, y] form, so standard_pred works for 8x8 without
            // knowing that its neighbours were filtered.
            auto filtered = [&](int px, int py) { return py < 0 ? f.t(px) : f.l(py); };
            for (int mode = 0; mode < 12; mode++)
                expect_prediction<8>(all[k], [&](pixel *dst) { pf.i8[mode](dst, edge); },
                                     [&](int x, int y) { return standard_pred<8>(mode, filtered, x, y); }, "i8 mode",
                                     (int)k * 100 + tr * 20 + mode);
        }
}

} // namespace

// ---- set-ups: which kernel each slot ends with ----

namespace {

TEST(PredictSetup, PortableWithoutFlags)
{
    vesk_predict_functions_t pf = {};
    vesk_predict_i16_init(0, pf.i16);
    vesk_predict_i8c_init(0, pf.i8c);
    vesk_predict_i8_init(0, pf.i8, &pf.i8_filter);
    vesk_predict_i4_init(0, pf.i4);
    // The position in each array is the mode number, so these lists also fix the order of the mode
    // constants. Chroma begins with DC where 16x16 luma begins with vertical.
    const vesk_predict_fn_t i16[7] = {vesk_predict_i16_v,       vesk_predict_i16_h,      vesk_predict_i16_dc,
                                      vesk_predict_i16_p,       vesk_predict_i16_dc_left, vesk_predict_i16_dc_top,
                                      vesk_predict_i16_dc_128};
    const vesk_predict_fn_t i8c[7] = {vesk_predict_i8c_dc,       vesk_predict_i8c_h,      vesk_predict_i8c_v,
                                      vesk_predict_i8c_p,        vesk_predict_i8c_dc_left, vesk_predict_i8c_dc_top,
                                      vesk_predict_i8c_dc_128};
    const vesk_predict_i8_fn_t i8[12] = {vesk_predict_i8_v,   vesk_predict_i8_h,       vesk_predict_i8_dc,
                                         vesk_predict_i8_ddl, vesk_predict_i8_ddr,     vesk_predict_i8_vr,
                                         vesk_predict_i8_hd,  vesk_predict_i8_vl,      vesk_predict_i8_hu,
                                         vesk_predict_i8_dc_left, vesk_predict_i8_dc_top, vesk_predict_i8_dc_128};
    const vesk_predict_fn_t i4[12] = {vesk_predict_i4_v,   vesk_predict_i4_h,       vesk_predict_i4_dc,
                                      vesk_predict_i4_ddl, vesk_predict_i4_ddr,     vesk_predict_i4_vr,
                                      vesk_predict_i4_hd,  vesk_predict_i4_vl,      vesk_predict_i4_hu,
                                      vesk_predict_i4_dc_left, vesk_predict_i4_dc_top, vesk_predict_i4_dc_128};
    for (int i = 0; i < 7; i++)
    {
        EXPECT_EQ(pf.i16[i], i16[i]) << i;
        EXPECT_EQ(pf.i8c[i], i8c[i]) << i;
    }
    for (int i = 0; i < 12; i++)
    {
        EXPECT_EQ(pf.i8[i], i8[i]) << i;
        EXPECT_EQ(pf.i4[i], i4[i]) << i;
    }
    EXPECT_EQ(pf.i8_filter, vesk_predict_i8_filter);
}

TEST(PredictSetup, NestedSteps)
{
    vesk_predict_functions_t pf = {};
    // A set-up applies its levels in turn and later ones replace earlier ones, so a slot ends with
    // the highest level that supplies a kernel. Here vertical stays at SSE2 while horizontal moves
    // on to SSSE3.
    vesk_predict_i16_init(CPU_SSSE3, pf.i16);
    EXPECT_EQ(pf.i16[VESK_PRED_I16_V], vesk_predict_i16_v_sse2);
    EXPECT_EQ(pf.i16[VESK_PRED_I16_H], vesk_predict_i16_h_ssse3);
    EXPECT_EQ(pf.i16[VESK_PRED_I16_DC], vesk_predict_i16_dc_sse2);
    EXPECT_EQ(pf.i16[VESK_PRED_I16_P], vesk_predict_i16_p_ssse3);
    EXPECT_EQ(pf.i16[VESK_PRED_I16_DC_LEFT], vesk_predict_i16_dc_left_sse2);
    EXPECT_EQ(pf.i16[VESK_PRED_I16_DC_TOP], vesk_predict_i16_dc_top_sse2);
    EXPECT_EQ(pf.i16[VESK_PRED_I16_DC_128], vesk_predict_i16_dc_128);
    // A slow SSE2 stops after the SSE2 step, SSSE3 included.
    vesk_predict_i16_init(CPU_SSSE3 | VESK_CPU_SSE2_SLOW, pf.i16);
    EXPECT_EQ(pf.i16[VESK_PRED_I16_H], vesk_predict_i16_h_mmx2);
    EXPECT_EQ(pf.i16[VESK_PRED_I16_P], vesk_predict_i16_p_mmx2);
    EXPECT_EQ(pf.i16[VESK_PRED_I16_DC], vesk_predict_i16_dc_sse2);
    // A missing level ends the chain: SSSE3 without MMX2 keeps the MMX step only.
    vesk_predict_i16_init(CPU_MMX | VESK_CPU_SSSE3, pf.i16);
    EXPECT_EQ(pf.i16[VESK_PRED_I16_V], vesk_predict_i16_v_mmx);
    EXPECT_EQ(pf.i16[VESK_PRED_I16_H], vesk_predict_i16_h);

    vesk_predict_i8c_init(CPU_SSSE3, pf.i8c);
    // The chroma slots end at different levels: DC stays at MMX2, vertical at MMX, and left-only
    // DC remains portable.
    EXPECT_EQ(pf.i8c[VESK_PRED_I8C_DC], vesk_predict_i8c_dc_mmx2);
    EXPECT_EQ(pf.i8c[VESK_PRED_I8C_H], vesk_predict_i8c_h_ssse3);
    EXPECT_EQ(pf.i8c[VESK_PRED_I8C_V], vesk_predict_i8c_v_mmx);
    EXPECT_EQ(pf.i8c[VESK_PRED_I8C_P], vesk_predict_i8c_p_ssse3);
    EXPECT_EQ(pf.i8c[VESK_PRED_I8C_DC_LEFT], vesk_predict_i8c_dc_left);
    EXPECT_EQ(pf.i8c[VESK_PRED_I8C_DC_TOP], vesk_predict_i8c_dc_top_mmx2);

    // At SSE2 the directional kernels have moved on, while the vertical predictor and the edge
    // filter are still the MMX2 ones.
    vesk_predict_i8_init(CPU_SSE2, pf.i8, &pf.i8_filter);
    EXPECT_EQ(pf.i8[VESK_PRED_I4_V], vesk_predict_i8_v_mmx2);
    EXPECT_EQ(pf.i8[VESK_PRED_I4_HD], vesk_predict_i8_hd_sse2);
    EXPECT_EQ(pf.i8[VESK_PRED_I4_VL], vesk_predict_i8_vl_sse2);
    EXPECT_EQ(pf.i8[VESK_PRED_I4_DC_128], vesk_predict_i8_dc_128);
    EXPECT_EQ(pf.i8_filter, vesk_predict_i8_filter_mmx2);
    vesk_predict_i8_init(CPU_SSSE3, pf.i8, &pf.i8_filter);
    EXPECT_EQ(pf.i8[VESK_PRED_I4_HU], vesk_predict_i8_hu_ssse3);
    EXPECT_EQ(pf.i8[VESK_PRED_I4_DDL], vesk_predict_i8_ddl_sse2);
    EXPECT_EQ(pf.i8_filter, vesk_predict_i8_filter_ssse3);
    // MMX alone must bring the vertical predictor and the filter back to the portable functions,
    // although the table held faster ones a moment ago.
    vesk_predict_i8_init(CPU_MMX, pf.i8, &pf.i8_filter);
    EXPECT_EQ(pf.i8[VESK_PRED_I4_V], vesk_predict_i8_v);
    EXPECT_EQ(pf.i8_filter, vesk_predict_i8_filter);

    vesk_predict_i4_init(CPU_SSSE3, pf.i4);
    // Of the 4x4 slots checked, down-right reaches SSSE3, down-left and DC stop at MMX2, and
    // vertical keeps the portable function.
    EXPECT_EQ(pf.i4[VESK_PRED_I4_DDR], vesk_predict_i4_ddr_ssse3);
    EXPECT_EQ(pf.i4[VESK_PRED_I4_DDL], vesk_predict_i4_ddl_mmx2);
    EXPECT_EQ(pf.i4[VESK_PRED_I4_DC], vesk_predict_i4_dc_mmx2);
    EXPECT_EQ(pf.i4[VESK_PRED_I4_V], vesk_predict_i4_v);
}

} // namespace
