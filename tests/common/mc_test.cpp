// Motion compensation, weighting and plane building against the standard's formulas and
// direct computations written in the test.
#include "common/mc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/common/checkasm.h"  // reading the shared frames

namespace {

using vesk_check::QCIF_H;
using vesk_check::QCIF_W;

constexpr int PAD = 32;
// 176 + 64 = 240 samples, so a row that starts on a 16-byte boundary is followed by rows that do
// too.
constexpr int STRIDE = QCIF_W + 2 * PAD;  // a multiple of 16
constexpr int LINES = QCIF_H + 2 * PAD;

int clip(int v) { return std::clamp(v, 0, 255); }
// The six-tap filter without rounding. The weights add up to 32, so a flat area of 100 gives 3200,
// and (3200 + 16) >> 5 returns 100. Applied twice the gain is 1024, which is why j shifts by 10.
int tap(int a, int b, int c, int d, int e, int f) { return a - 5 * b + 20 * c + 20 * d - 5 * e + f; }

// Full-sample luma with the edges repeated outwards, and the standard's half-sample values.
struct Picture
{
    std::vector<pixel> luma;
    // Coordinates outside the picture are clamped to the nearest edge sample, so F(-3, 5) equals
    // F(0, 5). The other methods read samples through this one and therefore accept positions in
    // the padding too.
    int F(int x, int y) const
    {
        return luma[std::clamp(y, 0, QCIF_H - 1) * QCIF_W + std::clamp(x, 0, QCIF_W - 1)];
    }
    // Lies between columns x and x + 1. The result is neither rounded nor clipped, with a range of
    // -2550 to 10710, because j must filter these raw sums.
    int b1(int x, int y) const
    {
        return tap(F(x - 2, y), F(x - 1, y), F(x, y), F(x + 1, y), F(x + 2, y), F(x + 3, y));
    }
    // The same filter down a column, for the position between rows y and y + 1.
    int h1(int x, int y) const
    {
        return tap(F(x, y - 2), F(x, y - 1), F(x, y), F(x, y + 1), F(x, y + 2), F(x, y + 3));
    }
    int b(int x, int y) const { return clip((b1(x, y) + 16) >> 5); }
    int h(int x, int y) const { return clip((h1(x, y) + 16) >> 5); }
    // j from the horizontal intermediates (the filter itself works from the vertical ones).
    int j(int x, int y) const
    {
        // Both passes are linear and nothing is rounded between them, so filtering rows first or
        // columns first gives the same sum. Rounding or clipping b1 beforehand would break that
        // equality.
        int j1 = tap(b1(x, y - 2), b1(x, y - 1), b1(x, y), b1(x, y + 1), b1(x, y + 2), b1(x, y + 3));
        return clip((j1 + 512) >> 10);
    }
    // The standard's quarter-sample luma value at full position (x, y) plus fraction (fx, fy).
    int quarter(int x, int y, int fx, int fy) const
    {
        // G is the sample itself, H its right neighbour and M the one below. s is the horizontal
        // half sample one row down, and m the vertical half sample one column to the right.
        int G = F(x, y), H = F(x + 1, y), M = F(x, y + 1);
        int bb = b(x, y), hh = h(x, y), jj = j(x, y), s = b(x, y + 1), m = h(x + 1, y);
        auto av = [](int p, int q) { return (p + q + 1) >> 1; };
        // Rows are fy and columns fx. Quarter positions average the two nearest whole or half
        // samples, rounding up: G = 10 and bb = 13 give (10 + 13 + 1) >> 1 = 12.
        const int table[4][4] = {
            {G, av(G, bb), bb, av(H, bb)},                     // fy 0
            {av(G, hh), av(bb, hh), av(bb, jj), av(bb, m)},    // fy 1: d e f g
            {hh, av(hh, jj), jj, av(jj, m)},                   // fy 2: h i j k
            {av(M, hh), av(hh, s), av(jj, s), av(m, s)},       // fy 3: n p q r
        };
        return table[fy][fx];
    }
};

// Prepares the four planes that interpolation reads: whole samples from the first QCIF frame, then
// the horizontal, vertical and centre half samples computed by the portable filter. Tests compare
// kernel output with pic, which computes the same values independently.
class McTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        vesk_mc_init(0, &mc);
        pic.luma = vesk_check::read_luma(vesk_check::QCIF, QCIF_W, QCIF_H, 0);
        // A fatal failure in SetUp makes gtest skip the test body, so the planes are not used
        // without a picture.
        ASSERT_FALSE(pic.luma.empty()) << "media not readable from " << VESK_MEDIA_DIR;
        // Four padded planes in one buffer, the full-sample one with its borders repeated.
        buffer.assign(4 * STRIDE * LINES + 16, 0);
        // Rounds the start up to a 16-byte boundary, skipping at most 15 bytes, which the 16 spare
        // bytes of the buffer cover. PAD, STRIDE and the plane size are multiples of 16, so each
        // plane's origin is aligned as well.
        pixel *base = (pixel *)(((uintptr_t)buffer.data() + 15) & ~(uintptr_t)15);
        for (int i = 0; i < 4; i++)
            planes[i] = base + i * STRIDE * LINES + PAD * STRIDE + PAD;
        for (int y = -PAD; y < QCIF_H + PAD; y++)
            for (int x = -PAD; x < QCIF_W + PAD; x++)
                planes[0][y * STRIDE + x] = (pixel)pic.F(x, y);
        // The region the frames interpolate: from 8 columns and rows outside the picture.
        std::vector<int16_t> scratch(vesk_halfpel_scratch_bytes(QCIF_W) / 2);
        // The filter starts 8 samples up and left and covers 192 x 160. Its taps reach at most
        // three samples further out, which the 32 samples of repeated border supply.
        mc.halfpel_filter(planes[1] - 8 * STRIDE - 8, planes[2] - 8 * STRIDE - 8, planes[3] - 8 * STRIDE - 8,
                          planes[0] - 8 * STRIDE - 8, STRIDE, QCIF_W + 16, QCIF_H + 16, scratch.data());
    }
    vesk_mc_functions_t mc{};
    Picture pic;
    std::vector<pixel> buffer;
    // Whole, horizontal (b), vertical (h) and centre (j) samples, each pointer at picture position
    // (0, 0). Negative offsets down to -PAD stay inside the buffer.
    pixel *planes[4];
    // Passed where a prediction must stay unweighted; no set-up is ever run on it.
    vesk_weight_t none{};
};

// Checks the region that SetUp filtered, including the 8 samples outside the picture on each side.
TEST_F(McTest, HalfpelPlanesAreTheStandardValues)
{
    for (int y = -8; y < QCIF_H + 8; y++)
        for (int x = -8; x < QCIF_W + 8; x++)
        {
            ASSERT_EQ(planes[1][y * STRIDE + x], pic.b(x, y)) << "b at " << x << "," << y;
            ASSERT_EQ(planes[2][y * STRIDE + x], pic.h(x, y)) << "h at " << x << "," << y;
            ASSERT_EQ(planes[3][y * STRIDE + x], pic.j(x, y)) << "j at " << x << "," << y;
        }
    // The vertical plane also gets two columns left and three right of the region.
    for (int y = -8; y < QCIF_H + 8; y++)
        for (int x : {-10, -9, QCIF_W + 8, QCIF_W + 9, QCIF_W + 10})
            ASSERT_EQ(planes[2][y * STRIDE + x], pic.h(x, y)) << "h at " << x << "," << y;
}

TEST(McHalfpel, FlatAndClippedRows)
{
    vesk_mc_functions_t mc{};
    vesk_mc_init(0, &mc);
    constexpr int S = 48;
    std::vector<pixel> src(S * 16, 100);
    std::vector<pixel> h(S * 16), v(S * 16), c(S * 16);
    int16_t buf[32];
    // Row 6, column 8. The four filtered rows are 6 to 9 of 16, which leaves room above and below
    // for the vertical taps.
    int off = 6 * S + 8;
    mc.halfpel_filter(h.data() + off, v.data() + off, c.data() + off, src.data() + off, S, 16, 4, buf);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 16; x++)
        {
            EXPECT_EQ(h[off + y * S + x], 100);
            EXPECT_EQ(v[off + y * S + x], 100);
            EXPECT_EQ(c[off + y * S + x], 100);
        }
    // 0, 0, 255, 255, 0, 0 around a position: 20 * 255 * 2 = 10200, (10200 + 16) >> 5 = 319 -> 255.
    for (int y = 0; y < 16; y++)
    {
        pixel *row = src.data() + y * S;
        memset(row, 0, S);
        // Columns 10 and 11 of the buffer are columns 2 and 3 of the filtered block, because off
        // starts at column 8.
        row[10] = row[11] = 255;
    }
    mc.halfpel_filter(h.data() + off, v.data() + off, c.data() + off, src.data() + off, S, 16, 4, buf);
    EXPECT_EQ(h[off + 2], 255);  // between columns 10 and 11
    // Between columns 9 and 10: column 10 has weight 20 and column 11 has weight -5, and (3825 +
    // 16) >> 5 = 120. The next line is the mirror image on the other side of the bright pair.
    EXPECT_EQ(h[off + 1], 120);  // 20 * 255 - 5 * 255 = 3825 -> 120
    EXPECT_EQ(h[off + 3], 120);
    EXPECT_EQ(h[off + 0], 0);    // -5 * 255 + 255 = -1020 clips to 0
    // Vertically flat columns give 32 times the sample, so the horizontal pass reaches 32 * 10200,
    // and (326400 + 512) >> 10 = 319, which clips to 255 as in h.
    EXPECT_EQ(c[off + 2], 255);  // the vertical sums are flat, so the centre gets the same row
}

struct Block
{
    int w, h;
};
// Besides the partition sizes there are widths 12 and 20, which the weighting tables also have
// entries for.
constexpr Block luma_blocks[] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}, {12, 8}, {20, 4}};

// Runs both entry points, luma and luma_reference, over the same blocks and vectors and holds them
// to the same expected samples.
TEST_F(McTest, LumaAtEveryQuarterPositionIsTheStandardValue)
{
    // Block positions and whole-sample vector parts, some reaching into the padding.
    const int where[][4] = {{0, 0, -3, -2}, {48, 32, 0, 0}, {80, 64, 5, -7}, {160, 128, 2, 3}, {96, 16, -1, 0}};
    // Rows are 32 apart while the widest block is 20, so a column to the right of the block stays
    // free for the overrun check.
    alignas(16) pixel dst[32 * 32], ref_dst[32 * 32];
    for (const Block &blk : luma_blocks)
        for (auto &w : where)
            for (int q = 0; q < 16; q++)
            {
                // q numbers the sixteen fractions: the low two bits are fx and the high two are
                // fy, so q = 6 is fx 2, fy 1.
                int fx = q & 3, fy = q >> 2;
                // Whole-sample parts are scaled to quarter units before the fraction is added. For
                // -3 and fx 1 this gives -11, which splits back into -11 >> 2 = -3 and -11 & 3 =
                // 1.
                int mvx = 4 * w[2] + fx, mvy = 4 * w[3] + fy;
                SCOPED_TRACE(testing::Message() << blk.w << "x" << blk.h << " at " << w[0] << "," << w[1]
                                                << " mv " << mvx << "," << mvy);
                // All four planes are offset to the same block position, and the vector is applied
                // by the kernel.
                pixel *const at[4] = {planes[0] + w[1] * STRIDE + w[0], planes[1] + w[1] * STRIDE + w[0],
                                      planes[2] + w[1] * STRIDE + w[0], planes[3] + w[1] * STRIDE + w[0]};
                memset(dst, 0, sizeof(dst));
                mc.luma(dst, 32, at, STRIDE, mvx, mvy, blk.w, blk.h, &none);
                // The stride goes both ways: the caller passes that of ref_dst and gets back that
                // of the returned pointer. Reading got with a fixed 32 would be wrong whenever it
                // points into a plane.
                intptr_t stride = 32;
                pixel *got = mc.luma_reference(ref_dst, &stride, at, STRIDE, mvx, mvy, blk.w, blk.h, &none);
                // Whole and half positions are read from the planes in place.
                bool in_place = !(q & 5);
                // q & 5 tests the low bits of fx and fy, so only q = 0, 2, 8 and 10 qualify: the
                // whole, b, h and j positions, which the planes already contain.
                EXPECT_EQ(got == ref_dst, !in_place);
                EXPECT_EQ(stride, in_place ? STRIDE : 32);
                for (int y = 0; y < blk.h; y++)
                    for (int x = 0; x < blk.w; x++)
                    {
                        int want = pic.quarter(w[0] + x + w[2], w[1] + y + w[3], fx, fy);
                        ASSERT_EQ(dst[y * 32 + x], want) << "luma at " << x << "," << y;
                        ASSERT_EQ(got[y * stride + x], want) << "luma_reference at " << x << "," << y;
                    }
                // Nothing written right of the block.
                EXPECT_EQ(dst[blk.w], 0);
            }
    // A negative quarter vector: -1 is one sample left at fraction 3.
    pixel *const at[4] = {planes[0] + 50 * STRIDE + 50, planes[1] + 50 * STRIDE + 50,
                          planes[2] + 50 * STRIDE + 50, planes[3] + 50 * STRIDE + 50};
    // Vertically, -6 >> 2 = -2 and -6 & 3 = 2. From (50, 50) the block therefore starts at (49,
    // 48) with fraction (3, 2).
    mc.luma(dst, 32, at, STRIDE, -1, -6, 4, 4, &none);
    EXPECT_EQ(dst[0], pic.quarter(49, 48, 3, 2));
}

// Uses the unweighted prediction as the reference, so this test checks only that weighting is
// applied after interpolation. The interpolation itself is covered above.
TEST_F(McTest, WeightedLumaWeightsThePrediction)
{
    alignas(16) vesk_weight_t w{};
    w.i_denom = 5;
    w.i_scale = 41;
    w.i_offset = -7;
    // The fields must be filled in first, because the set-up derives the table from them. 41 is
    // not 1 << 5, so this is a true scale and gets the general weight table, not an offset table.
    mc.weight_setup(&mc, &w);
    ASSERT_EQ(w.weight_table, mc.weight_table);
    pixel *const at[4] = {planes[0] + 40 * STRIDE + 40, planes[1] + 40 * STRIDE + 40,
                          planes[2] + 40 * STRIDE + 40, planes[3] + 40 * STRIDE + 40};
    alignas(16) pixel plain[16 * 16], weighted[16 * 16], by_ref[16 * 16];
    for (int q = 0; q < 16; q++)
    {
        // The whole parts are fixed at 1 and -2, and q supplies the sixteen fractions.
        int mvx = 4 + (q & 3), mvy = -8 + (q >> 2);
        mc.luma(plain, 16, at, STRIDE, mvx, mvy, 16, 16, &none);
        mc.luma(weighted, 16, at, STRIDE, mvx, mvy, 16, 16, &w);
        intptr_t stride = 16;
        pixel *got = mc.luma_reference(by_ref, &stride, at, STRIDE, mvx, mvy, 16, 16, &w);
        // This includes q = 0, 2, 8 and 10, where the unweighted call would return a pointer into
        // a plane.
        EXPECT_EQ(got, by_ref) << "a weighted prediction is never read in place";
        EXPECT_EQ(stride, 16);
        for (int i = 0; i < 256; i++)
        {
            // A prediction of 100 gives (4100 + 16) >> 5 = 128, then 128 - 7 = 121. The offset is
            // added after the shift, and clipping comes last.
            int want = clip(((plain[i] * 41 + 16) >> 5) - 7);
            ASSERT_EQ(weighted[i], want) << "q " << q << " sample " << i;
            ASSERT_EQ(by_ref[i], want) << "q " << q << " sample " << i;
        }
    }
}

// The source holds U and V interleaved, and the kernel writes them to two separate outputs, so the
// component index c selects both the source byte and the destination.
TEST(McChroma, EveryEighthPositionIsTheStandardValue)
{
    vesk_mc_functions_t mc{};
    vesk_mc_init(0, &mc);
    // Positions are absolute here: uv.data() is the plane's origin, and the vectors alone move the
    // block to about pair 30, row 20, well inside the plane.
    std::vector<pixel> uv = vesk_check::read_chroma_uv(vesk_check::QCIF, QCIF_W, QCIF_H, 1);
    ASSERT_FALSE(uv.empty());
    const intptr_t stride = QCIF_W;  // 88 pairs a row
    const Block blocks[] = {{8, 8}, {8, 4}, {4, 8}, {4, 4}, {4, 2}, {2, 4}, {2, 2}};
    alignas(16) pixel du[16 * 8], dv[16 * 8];
    for (const Block &blk : blocks)
        for (int mvy = 8 * 20 - 3; mvy < 8 * 20 + 13; mvy++)
            for (int mvx = 8 * 30 - 5; mvx < 8 * 30 + 11; mvx++)
            {
                // Each component runs over sixteen successive values, so all eight fractions occur
                // twice and the whole part changes on the way. The first mvy, 157, is row 19 with
                // fraction 5.
                mc.chroma(du, dv, 16, uv.data(), stride, mvx, mvy, blk.w, blk.h);
                int dx = mvx & 7, dy = mvy & 7;
                for (int y = 0; y < blk.h; y++)
                    for (int x = 0; x < blk.w; x++)
                        for (int c = 0; c < 2; c++)
                        {
                            int xi = (mvx >> 3) + x, yi = (mvy >> 3) + y;
                            auto s = [&](int px, int py) { return uv[py * stride + 2 * px + c]; };
                            // The four weights add up to 64. With dx = 2 and dy = 4 they are 24,
                            // 8, 24 and 8.
                            int want = ((8 - dx) * (8 - dy) * s(xi, yi) + dx * (8 - dy) * s(xi + 1, yi) +
                                        (8 - dx) * dy * s(xi, yi + 1) + dx * dy * s(xi + 1, yi + 1) + 32) >> 6;
                            ASSERT_EQ((c ? dv : du)[y * 16 + x], want)
                                << blk.w << "x" << blk.h << " mv " << mvx << "," << mvy << " plane " << c;
                        }
            }
}

TEST(McBipred, AveragesAndClippedWeights)
{
    vesk_mc_functions_t mc{};
    vesk_mc_init(0, &mc);
    std::vector<pixel> f0 = vesk_check::read_luma(vesk_check::QCIF, QCIF_W, QCIF_H, 0);
    std::vector<pixel> f2 = vesk_check::read_luma(vesk_check::QCIF, QCIF_W, QCIF_H, 2);
    ASSERT_FALSE(f0.empty() || f2.empty());
    alignas(16) pixel dst[16 * 16];
    // Two different frames at different positions, so swapping the sources or their weights
    // changes the result. The odd offset also makes the second source unaligned.
    const pixel *s1 = f0.data() + 30 * QCIF_W + 20, *s2 = f2.data() + 33 * QCIF_W + 17;
    for (int size = 0; size < VESK_BIPRED_SIZES; size++)
        for (int weight : {32, 0, 64, 20, 44, -16, 80})
        {
            // 0xee marks untouched samples. The comparison covers all 16x16 of dst, so a write
            // outside a smaller block shows up.
            memset(dst, 0xee, sizeof(dst));
            mc.bipred_avg[size](dst, 16, s1, QCIF_W, s2, QCIF_W, weight);
            int w = vesk_block_width[size], h = vesk_block_height[size];
            for (int y = 0; y < 16; y++)
                for (int x = 0; x < 16; x++)
                {
                    int a = s1[y * QCIF_W + x], b = s2[y * QCIF_W + x];
                    // weight belongs to the first source, and the second gets 64 minus it. At 32
                    // the general formula reduces to the rounded average.
                    int want = x >= w || y >= h ? 0xee
                               : weight == 32   ? (a + b + 1) >> 1
                                                : clip((a * weight + b * (64 - weight) + 32) >> 6);
                    ASSERT_EQ(dst[y * 16 + x], want) << "size " << size << " weight " << weight;
                }
        }
    // Extremes: weights outside 0..64 leave the range and clip.
    alignas(16) pixel full[16 * 16], zero[16 * 16];
    memset(full, 255, sizeof(full));
    memset(zero, 0, sizeof(zero));
    // (255 * -16 + 32) >> 6 = -64, which clips to 0. The next call reaches (255 * 80 + 32) >> 6 =
    // 319 and clips to 255.
    mc.bipred_avg[VESK_BLOCK_4X4](dst, 16, full, 16, zero, 16, -16);
    EXPECT_EQ(dst[0], 0);
    mc.bipred_avg[VESK_BLOCK_4X4](dst, 16, full, 16, zero, 16, 80);
    EXPECT_EQ(dst[0], 255);
    // An odd sum rounds up: (255 + 0 + 1) >> 1 = 128.
    mc.bipred_avg[VESK_BLOCK_4X4](dst, 16, full, 16, zero, 16, 32);
    EXPECT_EQ(dst[0], 128);
}

// Weighting: the portable formula, and the words each set-up prepares, run through the
// arithmetic of the vector kernels that read them.
TEST(McWeight, FormulaEdgeCasesAndPreparedWords)
{
    struct Case
    {
        int denom, scale, offset, in, out;
    };
    // Most cases end at a limit: 6/96/3 turns 200 into 300 + 3 and clips. 3/5/-2 stays in range
    // with (500 + 4) >> 3 = 63, minus 2 = 61, and 1/3/0 shows the rounding with (3 + 1) >> 1 = 2.
    const Case cases[] = {{0, 1, 0, 77, 77},   {5, 32, -128, 100, 0}, {6, 96, 3, 200, 255}, {0, -1, 0, 200, 0},
                          {0, -1, 0, 0, 0},    {7, 127, 127, 255, 255}, {3, 5, -2, 100, 61}, {1, 3, 0, 1, 2}};
    // Every set-up with the portable tables, which ignore the prepared words.
    vesk_mc_functions_t mc{};
    vesk_mc_init(0, &mc);
    using Setup = void (*)(const vesk_mc_functions_t *, vesk_weight_t *);
    // The set-ups take the tables from the mc passed in, so all three hand back portable kernels
    // here and must agree on the output.
    const Setup setups[] = {mc.weight_setup, vesk_mc_weight_setup_mmx2, vesk_mc_weight_setup_ssse3};
    for (Setup setup : setups)
    {
        for (const Case &c : cases)
        {
            alignas(16) vesk_weight_t w{};
            w.i_denom = c.denom;
            w.i_scale = c.scale;
            w.i_offset = c.offset;
            setup(&mc, &w);
            ASSERT_NE(w.weight_table, nullptr);
            for (int entry = 0; entry < VESK_WEIGHT_WIDTHS; entry++)
            {
                // Entry 0 is 2 samples wide and the others are 4 * entry. The destination rows are
                // 24 wide, so samples beyond the block can be checked for the 0xee fill.
                int width = entry ? 4 * entry : 2;
                alignas(16) pixel src[20 * 4], dst[24 * 4];
                memset(src, c.in, sizeof(src));
                memset(dst, 0xee, sizeof(dst));
                w.weight_table[entry](dst, 24, src, 20, &w, 4);
                for (int y = 0; y < 4; y++)
                    for (int x = 0; x < 24; x++)
                        ASSERT_EQ(dst[y * 24 + x], x < width ? c.out : 0xee)
                            << "set-up " << (&setup - setups) << " case " << c.denom << "/" << c.scale << "/" << c.offset
                            << " width " << width;
            }
        }
    }

    // Pure offsets take the offset tables with |offset| in every byte.
    vesk_mc_functions_t mmx2 = mc;
    // Two separate arrays of null entries, which serve only to tell the two tables apart by
    // address. Nothing may be called through them.
    static const vesk_weight_fn_t add[VESK_WEIGHT_WIDTHS] = {}, sub[VESK_WEIGHT_WIDTHS] = {};
    mmx2.offset_add_table = add;
    mmx2.offset_sub_table = sub;
    mmx2.weight_setup = vesk_mc_weight_setup_mmx2;
    alignas(16) vesk_weight_t w{};
    // 32 equals 1 << 5, so scaling changes nothing and only the offset remains. The magnitude 128
    // fits an unsigned byte but not a signed one.
    w.i_denom = 5;
    w.i_scale = 32;
    w.i_offset = -128;
    mmx2.weight_setup(&mmx2, &w);
    EXPECT_EQ(w.weight_table, mmx2.offset_sub_table);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(((const uint8_t *)w.scale_words)[i], 128);
    // Clearing w removes the words of the previous set-up. With denominator 0 and scale 1 this is
    // the identity, and the zero offset counts as non-negative, so the add table is expected.
    w = {};
    w.i_scale = 1;
    mmx2.weight_setup(&mmx2, &w);
    EXPECT_EQ(w.weight_table, mmx2.offset_add_table);
    EXPECT_EQ(w.scale_words[0], 0);
    // At denominator 0 only scale 1 is a pure offset, so scale 2 goes to the general table.
    w = {};
    w.i_scale = 2;
    w.i_offset = -9;
    mmx2.weight_setup(&mmx2, &w);
    EXPECT_EQ(w.weight_table, mmx2.weight_table);
    EXPECT_EQ(w.offset_words[7], -9) << "no rounding term at denominator 0";

    // Every denominator, scale and offset: the kernels' arithmetic on the words equals the formula.
    vesk_mc_functions_t ssse3 = mmx2;
    ssse3.weight_setup = vesk_mc_weight_setup_ssse3;
    // Models the saturating 16-bit addition of the vector kernels. It does no harm to the result:
    // even at denominator 7, 32767 >> 7 is 255, so a sum that saturates was going to clip anyway.
    auto sat16 = [](int v) { return std::clamp(v, -32768, 32767); };
    // The steps still hit both ends, -128 and 127, of scale and offset. Among the scales, 1, 4, 16
    // and 64 are on the grid, so the pure-offset branch below runs for denominators 0, 2, 4 and 6.
    for (int denom = 0; denom < 8; denom++)
        for (int scale = -128; scale < 128; scale += 3)
            for (int offset = -128; offset < 128; offset += 5)
            {
                alignas(16) vesk_weight_t a{}, b{};
                a.i_denom = b.i_denom = denom;
                a.i_scale = b.i_scale = scale;
                a.i_offset = b.i_offset = offset;
                mmx2.weight_setup(&mmx2, &a);
                ssse3.weight_setup(&ssse3, &b);
                // Half of the divisor. Denominator 0 needs its own case because a shift by -1 is
                // undefined.
                int round = denom ? 1 << (denom - 1) : 0;
                for (int s = 0; s < 256; s += 3)
                {
                    int want = clip(((s * scale + round) >> denom) + offset);
                    // Meaningful only for a pure offset, where the words are filled with copies of
                    // one byte; any index would do.
                    int byte = ((const uint8_t *)a.scale_words)[5];
                    int got_mmx2, got_ssse3;
                    if (scale == 1 << denom)
                    {
                        ASSERT_EQ(((const uint8_t *)b.scale_words)[11], byte);
                        // Unsigned saturating addition or subtraction replaces the signed offset
                        // and the clip: s = 10 with offset -128 gives max(10 - 128, 0) = 0.
                        got_mmx2 = got_ssse3 = offset < 0 ? std::max(s - byte, 0) : std::min(s + byte, 255);
                    }
                    else
                    {
                        // Keeps the low 16 bits of the product, adds the offset word and shifts
                        // last. The offset word must therefore already contain the offset scaled
                        // by 1 << denom plus the rounding term.
                        got_mmx2 = clip(sat16((int16_t)(s * a.scale_words[3]) + a.offset_words[3]) >> denom);
                        // A rounding high multiply: the fixed shift by 15 takes the place of the
                        // shift by denom, so the scale word carries the denominator. With 5/41 and
                        // a scale word of 41 << 3 = 328, s = 100 gives (12800 * 328 + 16384) >> 15
                        // = 128, the same as (4100 + 16) >> 5.
                        int mul = ((s << 7) * b.scale_words[3] + 0x4000) >> 15;
                        // The division has already happened in the multiply, so the offset word is
                        // added unscaled.
                        got_ssse3 = clip(sat16(mul + b.offset_words[3]));
                    }
                    ASSERT_EQ(got_mmx2, want) << denom << "/" << scale << "/" << offset << " s " << s;
                    ASSERT_EQ(got_ssse3, want) << denom << "/" << scale << "/" << offset << " s " << s;
                }
            }
}

TEST(McCopy, BlockCopiesAndChromaMacroblockTransfers)
{
    vesk_mc_functions_t mc{};
    vesk_mc_init(0, &mc);
    std::vector<pixel> f0 = vesk_check::read_luma(vesk_check::QCIF, QCIF_W, QCIF_H, 0);
    ASSERT_FALSE(f0.empty());
    // Column 13 makes the source unaligned, while dst is aligned.
    const pixel *src = f0.data() + 20 * QCIF_W + 13;
    const struct
    {
        int slot, width;
    } copies[] = {{0, 16}, {3, 8}, {6, 4}};
    alignas(16) pixel dst[32 * 16];
    // Slot 0 is tested together with the separate unaligned 16-wide copy; the other slots put null
    // in its place, and the loop skips it.
    for (auto &c : copies)
        for (auto fn : {mc.copy[c.slot], c.slot ? nullptr : mc.copy_16x16_unaligned})
        {
            if (!fn)
                continue;
            memset(dst, 0xee, sizeof(dst));
            // Seven rows, an odd count, so a kernel that copied rows in larger groups would
            // overwrite the 0xee of row 7.
            fn(dst, 32, src, QCIF_W, 7);
            for (int y = 0; y < 16; y++)
                for (int x = 0; x < 32; x++)
                    ASSERT_EQ(dst[y * 32 + x], x < c.width && y < 7 ? src[y * QCIF_W + x] : 0xee);
        }
    // mc started zeroed, and the portable set-up leaves these sizes null, so callers must not use
    // them without a check.
    EXPECT_FALSE(mc.copy[1] || mc.copy[2] || mc.copy[4] || mc.copy[5]);

    // Load a macroblock's chroma pairs into both buffers and store it back.
    std::vector<pixel> uv = vesk_check::read_chroma_uv(vesk_check::QCIF, QCIF_W, QCIF_H, 0);
    ASSERT_FALSE(uv.empty());
    const pixel *pairs = uv.data() + 24 * QCIF_W + 32;
    // In fenc, rows are 16 apart with U in the first 8 samples and V in the next 8. In fdec, rows
    // are 32 apart and V starts at 16.
    alignas(16) pixel fenc[16 * 8], fdec[32 * 8], back[16 * 8];
    mc.uv_load_fenc_8x8x2(fenc, pairs, QCIF_W);
    mc.uv_load_fdec_8x8x2(fdec, pairs, QCIF_W);
    // Takes U and V as separate pointers into fdec, so a correct load and store bring back the
    // original pairs.
    mc.uv_store_8x8x2(back, 16, fdec, fdec + 16);
    for (int y = 0; y < 8; y++)
        for (int i = 0; i < 8; i++)
        {
            ASSERT_EQ(fenc[y * 16 + i], pairs[y * QCIF_W + 2 * i]);
            ASSERT_EQ(fenc[y * 16 + 8 + i], pairs[y * QCIF_W + 2 * i + 1]);
            ASSERT_EQ(fdec[y * 32 + i], pairs[y * QCIF_W + 2 * i]);
            ASSERT_EQ(fdec[y * 32 + 16 + i], pairs[y * QCIF_W + 2 * i + 1]);
            ASSERT_EQ(back[y * 16 + 2 * i], pairs[y * QCIF_W + 2 * i]);
            ASSERT_EQ(back[y * 16 + 2 * i + 1], pairs[y * QCIF_W + 2 * i + 1]);
        }

    alignas(16) uint8_t big[256];
    memset(big, 1, sizeof(big));
    mc.zero_aligned(big, 128);
    // Byte 128 is the first one past the cleared length and must keep its 1.
    EXPECT_TRUE(std::all_of(big, big + 128, [](uint8_t v) { return v == 0; }) && big[128] == 1);
    alignas(16) uint8_t copy[64];
    mc.copy_aligned(copy, f0.data(), 64);
    EXPECT_EQ(memcmp(copy, f0.data(), 64), 0);
}

TEST(McPlane, CopyInterleaveAndSplit)
{
    vesk_mc_functions_t mc{};
    vesk_mc_init(0, &mc);
    std::vector<pixel> uv = vesk_check::read_chroma_uv(vesk_check::QCIF, QCIF_W, QCIF_H, 2);
    ASSERT_FALSE(uv.empty());
    // Widths count pairs: a full row, an odd width, and one too short to fill a vector.
    for (int width : {88, 87, 5})
    {
        const int rows = 72, dstride = 96;
        std::vector<pixel> u(dstride * rows, 0xee), v(dstride * rows, 0xee), inter(2 * dstride * rows, 0xee),
            copy(2 * dstride * rows, 0xee);
        // The order matters: interleaving reads the u and v just produced, so inter must reproduce
        // the source. plane_copy counts single samples, hence 2 * width.
        mc.plane_deinterleave(u.data(), dstride, v.data(), dstride, uv.data(), QCIF_W, width, rows);
        mc.plane_interleave(inter.data(), 2 * dstride, u.data(), dstride, v.data(), dstride, width, rows);
        mc.plane_copy(copy.data(), 2 * dstride, uv.data(), QCIF_W, 2 * width, rows);
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < width; x++)
            {
                ASSERT_EQ(u[y * dstride + x], uv[y * QCIF_W + 2 * x]);
                ASSERT_EQ(v[y * dstride + x], uv[y * QCIF_W + 2 * x + 1]);
                ASSERT_EQ(inter[y * 2 * dstride + 2 * x], uv[y * QCIF_W + 2 * x]);
                ASSERT_EQ(inter[y * 2 * dstride + 2 * x + 1], uv[y * QCIF_W + 2 * x + 1]);
                ASSERT_EQ(copy[y * 2 * dstride + 2 * x], uv[y * QCIF_W + 2 * x]);
                ASSERT_EQ(copy[y * 2 * dstride + 2 * x + 1], uv[y * QCIF_W + 2 * x + 1]);
            }
    }
}

// Integral rows driven as the frames drive them: horizontal sums into row y + 1, then the
// vertical pass 8 rows behind.
TEST(McIntegral, BoxSumsOfRealAndExtremePlanes)
{
    vesk_mc_functions_t mc{};
    vesk_mc_init(0, &mc);
    std::vector<pixel> f0 = vesk_check::read_luma(vesk_check::QCIF, QCIF_W, QCIF_H, 0);
    ASSERT_FALSE(f0.empty());
    const int W = QCIF_W, R = QCIF_H;
    for (int kind = 0; kind < 3; kind++)
    {
        // The frame, a plane of ones whose sums equal the box area, and a plane of 255 with the
        // largest sums. A box of 8x8 reaches at most 64 * 255 = 16320 and fits 16 bits.
        std::vector<pixel> pix = kind == 0 ? f0 : std::vector<pixel>(W * R, kind == 1 ? 1 : 255);
        for (bool four : {true, false})
        {
            SCOPED_TRACE(testing::Message() << "plane " << kind << (four ? " with 4x4 sums" : " 8x8 only"));
            // sum8 has one row more than the plane and row 0 stays zero, because plane row y is
            // summed into row y + 1. The fill value in sum4 exposes entries that the vertical pass
            // did not write.
            std::vector<uint16_t> sum8((R + 1) * W, 0), sum4((R + 1) * W, 0xdead);
            for (int y = 0; y < R; y++)
                (four ? mc.integral_h4 : mc.integral_h8)(&sum8[(y + 1) * W], &pix[y * W], W);
            // Goes from top to bottom because the box sums replace the horizontal sums in place.
            // Row y may be overwritten only while the rows below it still hold their unprocessed
            // values.
            for (int y = 0; y + 8 <= R; y++)
            {
                // With 4-wide horizontal sums, one vertical pass yields both sizes: the 8x8 sums
                // stay in sum8 and the 4x4 sums go to sum4.
                if (four)
                    mc.integral_v4(&sum8[y * W], &sum4[y * W], W);
                else
                    mc.integral_v8(&sum8[y * W], W);
            }
            auto box = [&](int x, int y, int n) {
                int s = 0;
                for (int j = 0; j < n; j++)
                    for (int i = 0; i < n; i++)
                        s += pix[(y + j) * W + x + i];
                return (uint16_t)s;
            };
            // Stops short of the right and bottom edges, so the boxes compared lie fully inside
            // the plane.
            for (int y = 0; y + 8 <= R; y++)
                for (int x = 0; x < W - 8; x++)
                {
                    ASSERT_EQ(sum8[y * W + x], box(x, y, 8)) << x << "," << y;
                    if (four)
                    {
                        ASSERT_EQ(sum4[y * W + x], box(x, y, 4)) << x << "," << y;
                    }
                }
            if (kind == 1)
            {
                EXPECT_EQ(sum8[10 * W + 10], 64);
                EXPECT_EQ(four ? sum4[10 * W + 10] : 16, 16);
            }
        }
    }
}

TEST(McLowres, HalfResolutionPlanes)
{
    vesk_mc_functions_t mc{};
    vesk_mc_init(0, &mc);
    std::vector<pixel> f0 = vesk_check::read_luma(vesk_check::QCIF, QCIF_W, QCIF_H, 1);
    ASSERT_FALSE(f0.empty());
    const int w = QCIF_W / 2 - 1, h = QCIF_H / 2 - 1, ds = 96;  // one spare column and row in the source
    std::vector<pixel> d0(ds * h), dh(ds * h), dv(ds * h), dc(ds * h);
    mc.lowres_build(f0.data(), d0.data(), dh.data(), dv.data(), dc.data(), QCIF_W, ds, w, h);
    // Returns int so that the sums in av are plain integer arithmetic.
    auto p = [&](int x, int y) { return (int)f0[y * QCIF_W + x]; };
    auto av = [](int a, int b) { return (a + b + 1) >> 1; };
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
        {
            int X = 2 * x, Y = 2 * y;
            // Averages vertically first and then across, rounding up each time, which is not the
            // same as one rounded mean. A lone 1 among three zeros gives av(1, 0) = 1, whereas (1
            // + 2) >> 2 would be 0.
            ASSERT_EQ(d0[y * ds + x], av(av(p(X, Y), p(X, Y + 1)), av(p(X + 1, Y), p(X + 1, Y + 1))));
            // One source column to the right is half a sample at low resolution, so this is the
            // horizontal half-sample plane. dv moves one row down instead, and dc moves both ways.
            ASSERT_EQ(dh[y * ds + x], av(av(p(X + 1, Y), p(X + 1, Y + 1)), av(p(X + 2, Y), p(X + 2, Y + 1))));
            ASSERT_EQ(dv[y * ds + x], av(av(p(X, Y + 1), p(X, Y + 2)), av(p(X + 1, Y + 1), p(X + 1, Y + 2))));
            ASSERT_EQ(dc[y * ds + x],
                      av(av(p(X + 1, Y + 1), p(X + 1, Y + 2)), av(p(X + 2, Y + 1), p(X + 2, Y + 2))));
        }
}

TEST(McMbtree, PropagationAmounts)
{
    vesk_mc_functions_t mc{};
    vesk_mc_init(0, &mc);
    const struct
    {
        // The macroblock's own cost, intra * inv_qscale / 256, is added to in, and the sum is
        // scaled by (intra - inter) / intra. An inv_qscale of 256 therefore leaves intra as it is;
        // in the fifth case 3 * 100 / 256 contributes 1.
        uint16_t in, intra, inter, inv_qscale;
        int64_t want;
    } cases[] = {
        {0, 100, 100, 256, 0},
        {0, 100, 25 | 0x4000, 256, 75},     // list bits above the cost are ignored
        {1000, 100, 25, 256, 825},          // (1000 + 100) * 75 / 100
        {0, 100, 300, 256, -200},           // truncation toward zero of a negative gain
        {7, 3, 4, 100, -2},                 // (7 + 1) * -1 / 3 = -2.67 -> -2
        {65535, 65535, 1, 65535, 16841982}, // intra * inv_qscale exceeds a signed 32-bit product
    };
    int dst[8];
    for (auto &c : cases)
    {
        // Each input is an array with one element per macroblock, so the address of a single field
        // with a count of 1 is enough.
        mc.mbtree_propagate(dst, &c.in, &c.intra, &c.inter, &c.inv_qscale, 1);
        EXPECT_EQ(dst[0], c.want) << c.in << " " << c.intra << " " << c.inter << " " << c.inv_qscale;
    }
}

} // namespace
