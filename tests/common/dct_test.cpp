// Transforms and scans against the H.264 integer transforms and scan tables written out here.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "common/dct.h"
#include "common/simd/dct.h"
#include "tests/common/media_frame.h"
#include "tests/common/standard_transform.h"
#include "tests/common/standin.h"

namespace {

// Macroblock-sized source (stride 16) and reconstruction (stride 32) buffers.
struct mb_buffers
{
    // The source block. Several tests write its stride as a plain 16 and that of fdec as 32, so
    // these sizes cannot change on their own. The alignment suits vector loads.
    alignas(16) pixel fenc[16 * VESK_FENC_STRIDE];
    // Holds the prediction on input and the reconstruction on output: the inverse transforms add
    // to it in place, so a test that needs the old pixels must copy them first.
    alignas(16) pixel fdec[16 * VESK_FDEC_STRIDE];
};

// Source from the clip at (x0, y0), prediction from it shifted by (dx, dy): real residuals.
void fill_from_clip(mb_buffers *b, int x0, int y0, int dx, int dy)
{
    const media_frame_t &f = foreman_qcif();
    // A fatal check inside a helper leaves only the helper. The calling test goes on with buffers
    // that were not filled, though it is already marked as failed.
    ASSERT_FALSE(f.y.empty()) << "missing foreman_qcif_3f.yuv";
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
        {
            // No bounds are checked. The caller has to choose x0, y0, dx and dy so that both 16x16
            // squares lie inside the frame.
            b->fenc[y * VESK_FENC_STRIDE + x] = f.y[(y0 + y) * f.width + x0 + x];
            b->fdec[y * VESK_FDEC_STRIDE + x] = f.y[(y0 + y + dy) * f.width + x0 + x + dx];
        }
}

// The generator is passed by reference, so successive calls continue one sequence. The seeds in
// the tests are fixed, which makes a failing trial repeatable.
void fill_random(mb_buffers *b, std::mt19937 &rng)
{
    for (auto &p : b->fenc)
        p = (pixel)rng();
    for (auto &p : b->fdec)
        p = (pixel)rng();
}

// The H.264 forward core transform Cf·X·Cfᵀ (rows of Cf as in the standard).
constexpr int CF[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};

// The 8x8 transform matrix (times 8) whose forward butterflies are exact when no shift loses bits.
constexpr int T8[8][8] = {
    {8, 8, 8, 8, 8, 8, 8, 8},         {12, 10, 6, 3, -3, -6, -10, -12},
    {8, 4, -4, -8, -8, -4, 4, 8},     {10, -3, -12, -6, 6, 12, 3, -10},
    {8, -8, -8, 8, 8, -8, -8, 8},     {6, -12, 3, 10, -10, -3, 12, -6},
    {4, -8, 8, -4, -4, 8, -8, 4},     {3, -6, 10, -12, 12, -10, 6, -3},
};

int clip255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Expected reconstruction of an N x N block: prediction plus r, clipped.
template <int N>
void expect_added(const pixel *before, const pixel *after, const int r[N][N])
{
    // Looks at the N x N block alone and stops at the first wrong pixel; pixels outside the block
    // are not compared.
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
            ASSERT_EQ(after[y * VESK_FDEC_STRIDE + x], clip255(before[y * VESK_FDEC_STRIDE + x] + r[y][x]))
                << "x " << x << " y " << y;
}

TEST(Transform, Forward4x4IsTheCoreTransformInColumnLayout)
{
    std::mt19937 rng(1);
    // Trials 0 to 19 use picture content, 20 to 38 noise, and the last one a pattern built for the
    // largest residuals.
    for (int trial = 0; trial < 40; trial++)
    {
        mb_buffers b;
        if (trial < 20)
            fill_from_clip(&b, 16 + 4 * trial, 40 + 2 * trial, 1, 2);
        else
            fill_random(&b, rng);
        // Overwrites the noise in the 4x4 corner, so it must follow the filling. The last row of
        // CF against this pattern sums to 6 in each direction, so the highest coefficient becomes
        // -255 * 6 * 6 = -9180.
        if (trial == 39) // extreme residual: +255 and -255 in a checkerboard
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                {
                    b.fenc[y * 16 + x] = (x + y) & 1 ? 255 : 0;
                    b.fdec[y * 32 + x] = (x + y) & 1 ? 0 : 255;
                }
        alignas(16) int16_t dct[16];
        vesk_dct_forward_4x4(dct, b.fenc, b.fdec);
        for (int i = 0; i < 4; i++) // i vertical, j horizontal frequency
            for (int j = 0; j < 4; j++)
            {
                // Evaluates the matrix product directly, without butterflies, so it shares no
                // steps with the function under test.
                int sum = 0;
                for (int y = 0; y < 4; y++)
                    for (int x = 0; x < 4; x++)
                        sum += CF[i][y] * (b.fenc[y * 16 + x] - b.fdec[y * 32 + x]) * CF[j][x];
                // Coefficients are stored by columns: the horizontal frequency j picks the group
                // of four and the vertical one the place in it. Horizontal frequency 1 with
                // vertical 0 is therefore index 4, not 1.
                ASSERT_EQ(dct[j * 4 + i], sum) << "trial " << trial;
            }
    }
}

TEST(Transform, Forward8x8IsTheExactTransformWhenNoShiftLosesBits)
{
    // Differences that are multiples of 64 keep every >> of the butterflies exact, so the
    // result is T8·X·T8ᵀ / 64 exactly.
    std::mt19937 rng(3);
    for (int trial = 0; trial < 50; trial++)
    {
        mb_buffers b;
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
            {
                // The pixels are 0, 64, 128 or 192, which makes the residual a multiple of 64
                // between -192 and 192.
                b.fenc[y * 16 + x] = (pixel)(64 * (rng() % 4));
                b.fdec[y * 32 + x] = (pixel)(64 * (rng() % 4));
            }
        alignas(16) int16_t dct[64];
        vesk_dct_forward8_8x8(dct, b.fenc, b.fdec);
        for (int i = 0; i < 8; i++)
            for (int j = 0; j < 8; j++)
            {
                int sum = 0;
                for (int y = 0; y < 8; y++)
                    for (int x = 0; x < 8; x++)
                        sum += T8[i][y] * (b.fenc[y * 16 + x] - b.fdec[y * 32 + x]) * T8[j][x];
                // Holds for any such residual, as each term of the sum has a factor of 64. It
                // guards the division below against hiding a remainder.
                ASSERT_EQ(sum % 64, 0);
                // T8 is scaled by 8 and applied twice, hence the 64. A constant residual of 64
                // gives a sum of 64 * 64 * 64 for the DC, which leaves 4096, the sum of the
                // residuals.
                ASSERT_EQ(dct[j * 8 + i], sum / 64) << "trial " << trial;
            }
    }
}

// Random coefficients on random predictions; the large ones exercise the clipping while every
// intermediate stays in 16 bits, as the standard requires of a stream.
template <int N>
void check_inverse(std::mt19937 &rng, int small_range, int large_range)
{
    // The first hundred trials draw from the small range and the rest from the large one; both
    // include -range but stop short of +range.
    for (int trial = 0; trial < 200; trial++)
    {
        mb_buffers b;
        fill_random(&b, rng);
        alignas(16) int16_t dct[N * N], copy[N * N];
        int d[N][N], r[N][N];
        int range = trial < 100 ? small_range : large_range;
        // Fills the same coefficients twice: dct in the column layout of the functions under test,
        // and d as ordinary rows with the vertical frequency first, as the reference transform
        // takes them.
        for (int u = 0; u < N; u++)
            for (int v = 0; v < N; v++)
                d[v][u] = dct[u * N + v] = (int16_t)((int)(rng() % (2 * range)) - range);
        // Kept to find out whether the inverse changed its input.
        memcpy(copy, dct, sizeof(copy));
        pixel before[16 * VESK_FDEC_STRIDE];
        // The inverse writes over the prediction, so the expected result needs this copy.
        memcpy(before, b.fdec, sizeof(before));
        // The branch must be chosen at compile time: the two reference transforms work on arrays
        // of different sizes, so the branch not taken would not compile.
        if constexpr (N == 4)
        {
            vesk_dct_inverse_4x4(b.fdec, dct);
            standard_inverse4(d, r);
            // Checked for the 4x4 form alone; callers must not conclude that the 8x8 form keeps
            // its coefficients.
            EXPECT_EQ(memcmp(copy, dct, sizeof(copy)), 0) << "the 4x4 inverse keeps its coefficients";
        }
        else
        {
            vesk_dct_inverse8_8x8(b.fdec, dct);
            standard_inverse8(d, r);
        }
        expect_added<N>(before, b.fdec, r);
    }
}

TEST(Transform, InversesMatchTheStandard)
{
    std::mt19937 rng(2);
    // The arguments are the small and the large range. The 8x8 form gets lower ones because each
    // of its pixels sums 64 coefficients, not 16.
    check_inverse<4>(rng, 256, 2048);
    check_inverse<8>(rng, 128, 512);
}

TEST(Transform, DcOnlyFormsEqualTheFullTransforms)
{
    std::mt19937 rng(5);
    // The values sit on both sides of the steps of (dc + 32) >> 6: -33 gives -1, -32 and 31 give
    // 0, 32 and 95 give 1, 96 gives 2. The two large ones add about 62 in either direction and so
    // bring in clipping.
    for (int dc : {-4000, -33, -32, -31, 0, 31, 32, 95, 96, 4000})
    {
        mb_buffers b, full;
        fill_random(&b, rng);
        // Both forms must start from the same prediction for their results to be comparable.
        full = b;
        // 16x16: DC values in raster order of 4x4 blocks, full form in 8x8-region order.
        alignas(16) int16_t dcs[16];
        // Zeroed so that each block carries nothing but its DC.
        alignas(16) int16_t blocks[16][16] = {};
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++)
            {
                // Neighbouring blocks differ by 7, so that most of them add different amounts and
                // a block in the wrong place is noticed.
                dcs[r * 4 + c] = (int16_t)(dc + 7 * (r * 4 + c));
                // Turns row and column into region order: r = 1, c = 2 gives 2 + 4 = 6, which is
                // block 2 of the upper right 8x8 region.
                int k = (c & 1) + 2 * (r & 1) + 4 * (c >> 1) + 8 * (r >> 1);
                blocks[k][0] = dcs[r * 4 + c];
            }
        vesk_dct_inverse_dc_16x16(b.fdec, dcs);
        vesk_dct_inverse_16x16(full.fdec, blocks);
        // Compares the whole buffer including the columns beyond the macroblock, so a write
        // outside the block fails as well.
        ASSERT_EQ(memcmp(b.fdec, full.fdec, sizeof(b.fdec)), 0) << "dc " << dc;

        alignas(16) int16_t dc4[4] = {(int16_t)dc, (int16_t)(dc + 1), (int16_t)(-dc), 5};
        alignas(16) int16_t blocks4[4][16] = {};
        for (int k = 0; k < 4; k++)
            blocks4[k][0] = dc4[k];
        // Works on the buffers as the 16x16 step left them. They were just found equal, so they
        // still form a common starting point.
        vesk_dct_inverse_dc_8x8(b.fdec, dc4);
        vesk_dct_inverse_8x8(full.fdec, blocks4);
        ASSERT_EQ(memcmp(b.fdec, full.fdec, sizeof(b.fdec)), 0) << "dc " << dc;

        // The 8x8 transform with only a DC adds (dc + 32) >> 6 too.
        alignas(16) int16_t dct8[64] = {(int16_t)dc};
        // Applied to one buffer only. The other one, equal up to here, serves as the picture
        // before the transform in the loop below.
        vesk_dct_inverse8_8x8(full.fdec, dct8);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                ASSERT_EQ(full.fdec[y * 32 + x], clip255(b.fdec[y * 32 + x] + ((dc + 32) >> 6)));
    }
}

TEST(Transform, RegionFormsFollowBlockOrder)
{
    mb_buffers b;
    fill_from_clip(&b, 48, 64, -2, 1);
    alignas(16) int16_t d16[16][16], d8[4][16], d88[4][64], one[64];
    // The transforms of the whole macroblock are the reference for the smaller forms, which are
    // called below at each block's position.
    vesk_dct_forward_16x16(d16, b.fenc, b.fdec);
    vesk_dct_forward8_16x16(d88, b.fenc, b.fdec);
    for (int k = 0; k < 16; k++)
    {
        // luma4x4BlkIdx: 8x8 region k/4, block k%4 within it.
        int x = 8 * ((k >> 2) & 1) + 4 * (k & 1), y = 8 * (k >> 3) + 4 * ((k >> 1) & 1);
        vesk_dct_forward_4x4(one, b.fenc + y * 16 + x, b.fdec + y * 32 + x);
        // A 4x4 block fills only the first 16 entries of the shared buffer, which is 32 bytes.
        ASSERT_EQ(memcmp(one, d16[k], 32), 0) << "block " << k;
    }
    for (int k = 0; k < 4; k++)
    {
        int x = 8 * (k & 1), y = 8 * (k >> 1);
        vesk_dct_forward8_8x8(one, b.fenc + y * 16 + x, b.fdec + y * 32 + x);
        ASSERT_EQ(memcmp(one, d88[k], 128), 0) << "region " << k;
        vesk_dct_forward_8x8(d8, b.fenc + y * 16 + x, b.fdec + y * 32 + x);
        // The 8x8 form gives four consecutive blocks, so region k must match blocks 4 * k to 4 * k
        // + 3 of the macroblock form.
        ASSERT_EQ(memcmp(d8, d16[4 * k], sizeof(d8)), 0) << "region " << k;

        // The forward DC of a region is the 2x2 transform of its four block DCs.
        alignas(16) int16_t dc[4];
        vesk_dct_forward_dc_8x8(dc, b.fenc + y * 16 + x, b.fdec + y * 32 + x);
        int s[4];
        // The order is upper left, upper right, lower left, lower right; index 0 of each block is
        // its DC.
        for (int j = 0; j < 4; j++)
            s[j] = d16[4 * k + j][0];
        EXPECT_EQ(dc[0], s[0] + s[1] + s[2] + s[3]);
        // The column layout applies here too: index 1 holds top minus bottom and index 2 left
        // minus right, the reverse of a layout by rows.
        EXPECT_EQ(dc[1], s[0] + s[1] - s[2] - s[3]) << "vertical difference";
        EXPECT_EQ(dc[2], s[0] - s[1] + s[2] - s[3]) << "horizontal difference";
        EXPECT_EQ(dc[3], s[0] - s[1] - s[2] + s[3]);
    }

    // Inverse region forms: each block lands at its own position.
    mb_buffers a = b, c = b;
    // Made-up coefficients from -100 to 99 that differ from block to block, such as -100 at the
    // start of block 0 and -63 at that of block 1, so that exchanged blocks give another picture.
    for (int k = 0; k < 16; k++)
        for (int i = 0; i < 16; i++)
            d16[k][i] = (int16_t)(((k * 37 + i * 11) % 200) - 100);
    // The same coefficients are used again below, so the comparison also relies on this call
    // leaving them as they are.
    vesk_dct_inverse_16x16(a.fdec, d16);
    for (int k = 0; k < 16; k++)
    {
        int x = 8 * ((k >> 2) & 1) + 4 * (k & 1), y = 8 * (k >> 3) + 4 * ((k >> 1) & 1);
        // Places each block by hand on an equal copy of the prediction.
        vesk_dct_inverse_4x4(c.fdec + y * 32 + x, d16[k]);
    }
    ASSERT_EQ(memcmp(a.fdec, c.fdec, sizeof(a.fdec)), 0);
}

TEST(Transform, EqualSourceAndPredictionGiveZeros)
{
    mb_buffers b;
    // With no shift the prediction is an exact copy of the source, so each difference is zero.
    fill_from_clip(&b, 32, 32, 0, 0);
    alignas(16) int16_t d16[16][16], d88[4][64], dc[4];
    vesk_dct_forward_16x16(d16, b.fenc, b.fdec);
    vesk_dct_forward8_16x16(d88, b.fenc, b.fdec);
    vesk_dct_forward_dc_8x8(dc, b.fenc, b.fdec);
    // Both arrays hold 256 coefficients, so one running index is split into block and position.
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(d16[i / 16][i % 16], 0);
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(d88[i / 64][i % 64], 0);
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(dc[i], 0);
}

TEST(Transform, LumaDcHadamard)
{
    // The rows are ordered by their number of sign changes, from 0 to 3. The matrix is symmetric,
    // so it serves the forward and the inverse direction alike.
    constexpr int H[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
    std::mt19937 rng(6);
    for (int trial = 0; trial < 100; trial++)
    {
        // Input: the block DCs in raster order (row r, column c at r*4 + c), once at the
        // largest 4x4 DC (16 * 255), else small enough for the inverse to stay in 16 bits.
        alignas(16) int16_t d[16], in[16];
        // In trial 0 the DC sum is 16 * 4080 = 65280, which halves to 32640 and just fits in 16
        // bits. The input is kept in a second array because the transform works in place.
        for (int i = 0; i < 16; i++)
            in[i] = d[i] = (int16_t)(trial == 0 ? 4080 : (int)(rng() % 2001) - 1000);
        vesk_dct_dc_hadamard_4x4(d);
        for (int fy = 0; fy < 4; fy++)
            for (int fx = 0; fx < 4; fx++)
            {
                int sum = 0;
                for (int r = 0; r < 4; r++)
                    for (int c = 0; c < 4; c++)
                        sum += H[fy][r] * in[r * 4 + c] * H[fx][c];
                // The forward form halves its result with rounding and stores it by columns,
                // although its input is in raster order.
                ASSERT_EQ(d[fx * 4 + fy], (sum + 1) >> 1) << "coefficient layout, trial " << trial;
            }
        // The inverse undoes it up to the scale 8 (and the forward rounding).
        int16_t back[16];
        // The inverse works in place too, and d is still needed below to compute the expected
        // values.
        memcpy(back, d, sizeof(back));
        vesk_dct_dc_hadamard_inverse_4x4(back);
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++)
            {
                // The inverse neither rounds nor scales, so the plain matrix product has to match
                // exactly; the output is back in raster order.
                int sum = 0;
                for (int fx = 0; fx < 4; fx++)
                    for (int fy = 0; fy < 4; fy++)
                        sum += H[fy][r] * d[fx * 4 + fy] * H[fx][c];
                ASSERT_EQ(back[r * 4 + c], sum);
                if (trial == 0)
                {
                    // The sum of trial 0 is even, so the forward rounding loses nothing and the
                    // factor is exact: 8 * 4080 is 32640 again.
                    ASSERT_EQ(back[r * 4 + c], 8 * in[r * 4 + c]);
                }
            }
    }
}

// ---- scans ----

// Positions (x, y) of H.264 Table 8-13 (4x4) and Table 8-14 (8x8).
constexpr int FIELD4[16][2] = {{0, 0}, {0, 1}, {1, 0}, {0, 2}, {0, 3}, {1, 1}, {1, 2}, {1, 3},
                               {2, 0}, {2, 1}, {2, 2}, {2, 3}, {3, 0}, {3, 1}, {3, 2}, {3, 3}};
// The pairs are (x, y), while the scan tables hold x * 8 + y. Entry 3, (1, 0), therefore
// corresponds to coefficient 8.
constexpr int FIELD8[64][2] = {
    {0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {0, 3}, {0, 4}, {1, 2}, {2, 0}, {1, 3}, {0, 5},
    {0, 6}, {0, 7}, {1, 4}, {2, 1}, {3, 0}, {2, 2}, {1, 5}, {1, 6}, {1, 7}, {2, 3}, {3, 1},
    {4, 0}, {3, 2}, {2, 4}, {2, 5}, {2, 6}, {2, 7}, {3, 3}, {4, 1}, {5, 0}, {4, 2}, {3, 4},
    {3, 5}, {3, 6}, {3, 7}, {4, 3}, {5, 1}, {6, 0}, {5, 2}, {4, 4}, {4, 5}, {4, 6}, {4, 7},
    {5, 3}, {6, 1}, {6, 2}, {5, 4}, {5, 5}, {5, 6}, {5, 7}, {6, 3}, {7, 0}, {7, 1}, {6, 4},
    {6, 5}, {6, 6}, {6, 7}, {7, 2}, {7, 3}, {7, 4}, {7, 5}, {7, 6}, {7, 7}};

// The zig-zag: anti-diagonals x + y = s, walked up-right on even s and down-left on odd s.
std::vector<int> zigzag(int n)
{
    std::vector<int> order;
    // A square of side n has 2 * n - 1 anti-diagonals.
    for (int s = 0; s < 2 * n - 1; s++)
        for (int t = 0; t <= s; t++)
        {
            // On odd s the walk starts at x = s and moves left. For s = 1 this gives (1, 0) and
            // then (0, 1), stored as 4 and 1 when n is 4.
            int x = s & 1 ? s - t : t, y = s - x;
            // From s = n on, the diagonals reach beyond the square; those positions are skipped
            // without upsetting the order of the rest.
            if (x < n && y < n)
                order.push_back(x * n + y);
        }
    return order;
}

TEST(Scan, OrdersAreTheStandardsTables)
{
    std::vector<int> z4 = zigzag(4), z8 = zigzag(8);
    for (int i = 0; i < 16; i++)
    {
        // The first index selects the frame scan with 0 and the field scan with 1.
        EXPECT_EQ(vesk_scan4_order[0][i], z4[i]) << i;
        EXPECT_EQ(vesk_scan4_order[1][i], FIELD4[i][0] * 4 + FIELD4[i][1]) << i;
    }
    for (int i = 0; i < 64; i++)
    {
        EXPECT_EQ(vesk_scan8_order[0][i], z8[i]) << i;
        EXPECT_EQ(vesk_scan8_order[1][i], FIELD8[i][0] * 8 + FIELD8[i][1]) << i;
    }
    // The zig-zag starts to the right: (1, 0) then (0, 1).
    EXPECT_EQ(z4[1], 4);
    EXPECT_EQ(z4[2], 1);
}

TEST(Scan, TablesScanInTheirOrder)
{
    struct scan_case
    {
        int interlaced, n;
        // The order table that the functions under test are expected to follow. Its length is n *
        // n, so it must belong to the same size as n.
        const uint8_t *order;
    } cases[] = {{0, 4, vesk_scan4_order[0]}, {1, 4, vesk_scan4_order[1]},
                 {0, 8, vesk_scan8_order[0]}, {1, 8, vesk_scan8_order[1]}};
    for (const scan_case &c : cases)
    {
        vesk_scan_functions_t sf = {};
        // Zero capabilities select the portable functions, so the order is checked without vector
        // code.
        vesk_scan_init(0, &sf, c.interlaced);
        alignas(16) int16_t dct[64], level[64];
        // Each value tells its own index, so a level of 1004 shows that coefficient 4 was read.
        for (int i = 0; i < 64; i++)
            dct[i] = (int16_t)(1000 + i);
        if (c.n == 4)
            sf.scan_4x4(level, dct);
        else
            sf.scan_8x8(level, dct);
        for (int i = 0; i < c.n * c.n; i++)
            ASSERT_EQ(level[i], 1000 + c.order[i]) << "interlaced " << c.interlaced << " n " << c.n;

        // Lossless: source minus prediction in the same order, reconstruction becomes the source.
        mb_buffers b;
        fill_from_clip(&b, 80, 48, 3, -1);
        // Saved because the difference scan replaces the prediction, while the checks below need
        // the pixels from before.
        mb_buffers before = b;
        // The return value tells whether any difference was found, not how many; picture content
        // displaced by (3, -1) is expected to contain some.
        int nz = c.n == 4 ? sf.diff_scan_4x4(level, b.fenc, b.fdec) : sf.diff_scan_8x8(level, b.fenc, b.fdec);
        EXPECT_EQ(nz, 1);
        for (int i = 0; i < c.n * c.n; i++)
        {
            // Undoes the column layout: the quotient is x and the remainder y.
            int x = c.order[i] / c.n, y = c.order[i] % c.n;
            ASSERT_EQ(level[i], before.fenc[y * 16 + x] - before.fdec[y * 32 + x]);
        }
        // Runs over the whole macroblock to show that the block took on the source pixels and that
        // its surroundings were left alone.
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                ASSERT_EQ(b.fdec[y * 32 + x], x < c.n && y < c.n ? b.fenc[y * 16 + x] : before.fdec[y * 32 + x]);
        // A second pass finds no difference left.
        EXPECT_EQ(c.n == 4 ? sf.diff_scan_4x4(level, b.fenc, b.fdec) : sf.diff_scan_8x8(level, b.fenc, b.fdec), 0);
    }
}

TEST(Scan, DiffScanAcLeavesTheDcOut)
{
    for (int interlaced = 0; interlaced < 2; interlaced++)
    {
        vesk_scan_functions_t sf = {};
        vesk_scan_init(0, &sf, interlaced);
        mb_buffers b = {};
        memset(b.fenc, 100, sizeof(b.fenc));
        memset(b.fdec, 100, sizeof(b.fdec));
        // Only the first pixel differs, by 90 - 100 = -10.
        b.fenc[0] = 90;
        alignas(16) int16_t level[16];
        int16_t dc = 0;
        // That difference goes to dc and is left out of the return value, which covers the other
        // 15 positions.
        EXPECT_EQ(sf.diff_scan_ac_4x4(level, b.fenc, b.fdec, &dc), 0);
        EXPECT_EQ(dc, -10);
        // The reconstruction takes the pixel over even though the block was reported as empty.
        EXPECT_EQ(b.fdec[0], 90);
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(level[i], 0);
        b.fenc[1] = 101; // x = 1, y = 0: coefficient index 4
        EXPECT_EQ(sf.diff_scan_ac_4x4(level, b.fenc, b.fdec, &dc), 1);
        // The field scan goes down the first column before it reaches (1, 0), so the value comes
        // one place later than in the zig-zag.
        EXPECT_EQ(level[interlaced ? 2 : 1], 1);
        // The first call already made this pixel equal to the source, so the second finds no DC
        // difference.
        EXPECT_EQ(dc, 0);
    }
}

TEST(Scan, CavlcInterleave)
{
    alignas(16) int16_t src[64] = {}, dst[64];
    uint8_t nnz[24];
    // A filler that lets the check on nnz[2] notice a write to a neighbouring entry.
    memset(nnz, 0x55, sizeof(nnz));
    // Coefficient 5 goes to block 5 % 4 = 1 at position 5 / 4 = 1, which is dst[17].
    src[5] = -3;
    vesk_scan_interleave_8x8_cavlc(dst, src, nnz);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(dst[i], i == 1 * 16 + 1 ? -3 : 0) << i;
    EXPECT_EQ(nnz[0], 0);
    // The entries form a grid 8 wide: 0 and 1 are the upper two blocks, 8 and 9 the lower two.
    // Block 1 is the one that received the value.
    EXPECT_EQ(nnz[1], 1);
    EXPECT_EQ(nnz[8], 0);
    EXPECT_EQ(nnz[9], 0);
    EXPECT_EQ(nnz[2], 0x55) << "only the four entries of the 8x8 block are written";

    for (int i = 0; i < 64; i++)
        src[i] = (int16_t)i;
    vesk_scan_interleave_8x8_cavlc(dst, src, nnz);
    // Each block takes every fourth coefficient: block 2 at position 3 holds number 2 + 4 * 3 =
    // 14.
    for (int k = 0; k < 4; k++)
        for (int j = 0; j < 16; j++)
            ASSERT_EQ(dst[k * 16 + j], k + 4 * j);
}

TEST(Transform, WeightTablesInScanOrder)
{
    // Called twice because a repeated set-up must leave the same tables, not permute them a second
    // time.
    vesk_dct_weight_scan_init();
    vesk_dct_weight_scan_init();
    // Weight by position class: both frequencies even, one odd, both odd.
    for (int u = 0; u < 4; u++)
        for (int v = 0; v < 4; v++)
            EXPECT_EQ(vesk_dct4_weight[u * 4 + v], (u | v) & 1 ? (u & v & 1 ? 128 : 320) : 800);
    EXPECT_EQ(vesk_dct8_weight[0], 256);
    EXPECT_EQ(vesk_dct8_weight[2 * 8 + 2], 656);
    EXPECT_EQ(vesk_dct8_weight[7 * 8 + 7], 201);
    for (int k = 0; k < 2; k++)
    {
        // The scan tables hold the same weights reordered, so that a loop over scanned levels can
        // use them with its own index.
        for (int j = 0; j < 16; j++)
            EXPECT_EQ(vesk_dct4_weight_scan[k][j], vesk_dct4_weight[vesk_scan4_order[k][j]]);
        for (int j = 0; j < 64; j++)
            EXPECT_EQ(vesk_dct8_weight_scan[k][j], vesk_dct8_weight[vesk_scan8_order[k][j]]);
    }
    // Position 1 of the zig-zag is coefficient 4, with one odd frequency, which gives 320.
    EXPECT_EQ(vesk_dct4_weight_scan[0][1], 320);
    // Position 3 of the field scan is (1, 0), coefficient 8.
    EXPECT_EQ(vesk_dct8_weight_scan[1][3], 227);
}

// ---- set-up: which kernel each slot ends with ----

TEST(TransformSetup, PortableWithoutFlags)
{
    vesk_dct_functions_t d;
    // Cleared first, so a slot that the set-up forgets compares as null instead of holding a
    // leftover value.
    memset(&d, 0, sizeof(d));
    vesk_dct_init(0, &d);
    EXPECT_EQ(d.forward_4x4, vesk_dct_forward_4x4);
    EXPECT_EQ(d.inverse_4x4, vesk_dct_inverse_4x4);
    EXPECT_EQ(d.forward_8x8, vesk_dct_forward_8x8);
    EXPECT_EQ(d.forward_dc_8x8, vesk_dct_forward_dc_8x8);
    EXPECT_EQ(d.inverse_8x8, vesk_dct_inverse_8x8);
    EXPECT_EQ(d.inverse_dc_8x8, vesk_dct_inverse_dc_8x8);
    EXPECT_EQ(d.forward_16x16, vesk_dct_forward_16x16);
    EXPECT_EQ(d.inverse_16x16, vesk_dct_inverse_16x16);
    EXPECT_EQ(d.inverse_dc_16x16, vesk_dct_inverse_dc_16x16);
    EXPECT_EQ(d.forward8_8x8, vesk_dct_forward8_8x8);
    EXPECT_EQ(d.inverse8_8x8, vesk_dct_inverse8_8x8);
    EXPECT_EQ(d.forward8_16x16, vesk_dct_forward8_16x16);
    EXPECT_EQ(d.inverse8_16x16, vesk_dct_inverse8_16x16);
    EXPECT_EQ(d.dc_hadamard_4x4, vesk_dct_dc_hadamard_4x4);
    EXPECT_EQ(d.dc_hadamard_inverse_4x4, vesk_dct_dc_hadamard_inverse_4x4);

    vesk_scan_functions_t s;
    vesk_scan_init(0, &s, 0);
    EXPECT_EQ(s.scan_8x8, vesk_scan_frame_8x8);
    EXPECT_EQ(s.scan_4x4, vesk_scan_frame_4x4);
    EXPECT_EQ(s.diff_scan_8x8, vesk_scan_frame_diff_8x8);
    EXPECT_EQ(s.diff_scan_4x4, vesk_scan_frame_diff_4x4);
    EXPECT_EQ(s.diff_scan_ac_4x4, vesk_scan_frame_diff_ac_4x4);
    EXPECT_EQ(s.interleave_8x8_cavlc, vesk_scan_interleave_8x8_cavlc);
    // Reuses the structure filled for frames, so a slot that the field set-up did not replace
    // would still hold the frame function and fail.
    vesk_scan_init(0, &s, 1);
    EXPECT_EQ(s.scan_8x8, vesk_scan_field_8x8);
    EXPECT_EQ(s.scan_4x4, vesk_scan_field_4x4);
    EXPECT_EQ(s.diff_scan_8x8, vesk_scan_field_diff_8x8);
    EXPECT_EQ(s.diff_scan_4x4, vesk_scan_field_diff_4x4);
    EXPECT_EQ(s.diff_scan_ac_4x4, vesk_scan_field_diff_ac_4x4);
}

TEST(TransformSetup, LaterCapabilitiesWin)
{
    vesk_dct_functions_t d;
    vesk_dct_init(CPU_MMX, &d);
    EXPECT_EQ(d.forward8_16x16, vesk_dct_forward8_16x16_mmx);
    EXPECT_EQ(d.inverse_dc_8x8, vesk_dct_inverse_dc_8x8_mmx);

    // Each slot ends with the most advanced kernel available for it, not with one common level:
    // SSE4 for the 4x4 inverse, SSSE3 for the forward transforms, SSE2 for the 8x8 inverse, and
    // MMX for the Hadamard pair.
    vesk_dct_init(CPU_SSE4, &d);
    EXPECT_EQ(d.forward_4x4, vesk_dct_forward_4x4_ssse3);
    EXPECT_EQ(d.inverse_4x4, vesk_dct_inverse_4x4_sse4);
    EXPECT_EQ(d.forward_8x8, vesk_dct_forward_8x8_ssse3);
    EXPECT_EQ(d.forward_dc_8x8, vesk_dct_forward_dc_8x8_sse2);
    EXPECT_EQ(d.inverse_8x8, vesk_dct_inverse_8x8_sse2);
    EXPECT_EQ(d.inverse_dc_8x8, vesk_dct_inverse_dc_8x8_ssse3);
    EXPECT_EQ(d.forward_16x16, vesk_dct_forward_16x16_ssse3);
    EXPECT_EQ(d.inverse_16x16, vesk_dct_inverse_16x16_sse2);
    EXPECT_EQ(d.inverse_dc_16x16, vesk_dct_inverse_dc_16x16_ssse3);
    EXPECT_EQ(d.forward8_8x8, vesk_dct_forward8_8x8_ssse3);
    EXPECT_EQ(d.inverse8_8x8, vesk_dct_inverse8_8x8_sse2);
    EXPECT_EQ(d.forward8_16x16, vesk_dct_forward8_16x16_ssse3);
    EXPECT_EQ(d.inverse8_16x16, vesk_dct_inverse8_16x16_sse2);
    EXPECT_EQ(d.dc_hadamard_4x4, vesk_dct_dc_hadamard_4x4_mmx);
    EXPECT_EQ(d.dc_hadamard_inverse_4x4, vesk_dct_dc_hadamard_inverse_4x4_mmx);

    // A slow Atom keeps the SSE2 forms (and the MMX ones below them).
    vesk_dct_init(CPU_SSSE3 | VESK_CPU_SLOW_ATOM, &d);
    // The structure still held the SSSE3 kernel from the set-up above, so this also shows that it
    // is replaced. This slot falls back to MMX, while the 8x8 one below finds an SSE2 form.
    EXPECT_EQ(d.forward_4x4, vesk_dct_forward_4x4_mmx);
    EXPECT_EQ(d.forward_8x8, vesk_dct_forward_8x8_sse2);
    EXPECT_EQ(d.inverse_dc_16x16, vesk_dct_inverse_dc_16x16_sse2);
    EXPECT_EQ(d.inverse_4x4, vesk_dct_inverse_4x4_mmx);

    struct scan_case
    {
        int cpu, interlaced;
        // Taking the types from the structure's own members keeps these fields in step with its
        // function signatures.
        decltype(vesk_scan_functions_t::scan_8x8) scan_8x8;
        decltype(vesk_scan_functions_t::scan_4x4) scan_4x4;
        decltype(vesk_scan_functions_t::diff_scan_4x4) diff_scan_4x4;
        decltype(vesk_scan_functions_t::interleave_8x8_cavlc) interleave;
    } cases[] = {
        {CPU_MMX, 0, vesk_scan_frame_8x8, vesk_scan_frame_4x4_mmx, vesk_scan_frame_diff_4x4,
         vesk_scan_interleave_8x8_cavlc_mmx},
        {CPU_SSE2 | VESK_CPU_SSE2_FAST, 0, vesk_scan_frame_8x8_sse2, vesk_scan_frame_4x4_mmx,
         vesk_scan_frame_diff_4x4, vesk_scan_interleave_8x8_cavlc_mmx},
        {CPU_SSSE3, 0, vesk_scan_frame_8x8_ssse3, vesk_scan_frame_4x4_mmx, vesk_scan_frame_diff_4x4_ssse3,
         vesk_scan_interleave_8x8_cavlc_mmx},
        {CPU_SSSE3 | VESK_CPU_FAST_SHUFFLE, 0, vesk_scan_frame_8x8_ssse3, vesk_scan_frame_4x4_ssse3,
         vesk_scan_frame_diff_4x4_ssse3, vesk_scan_interleave_8x8_cavlc_sse2},
        {CPU_MMX2, 1, vesk_scan_field_8x8_mmx2, vesk_scan_field_4x4_mmx2, vesk_scan_field_diff_4x4,
         vesk_scan_interleave_8x8_cavlc_mmx},
        {CPU_SSE4 | VESK_CPU_FAST_SHUFFLE, 1, vesk_scan_field_8x8_mmx2, vesk_scan_field_4x4_mmx2,
         vesk_scan_field_diff_4x4_ssse3, vesk_scan_interleave_8x8_cavlc_sse2},
    };
    // Rows three and four differ only in the fast shuffle flag, which moves the 4x4 scan from MMX
    // to SSSE3 and the interleave from MMX to SSE2. In the field rows the plain scans stay with
    // their MMX2 forms even when SSE4 is present.
    for (const scan_case &c : cases)
    {
        vesk_scan_functions_t s;
        vesk_scan_init(c.cpu, &s, c.interlaced);
        EXPECT_EQ(s.scan_8x8, c.scan_8x8) << std::hex << c.cpu;
        EXPECT_EQ(s.scan_4x4, c.scan_4x4) << std::hex << c.cpu;
        EXPECT_EQ(s.diff_scan_4x4, c.diff_scan_4x4) << std::hex << c.cpu;
        EXPECT_EQ(s.interleave_8x8_cavlc, c.interleave) << std::hex << c.cpu;
        // In these cases the 8x8 difference scan stays portable whatever the capabilities, so it
        // depends on interlacing alone and needs no column in the table.
        EXPECT_EQ(s.diff_scan_8x8, c.interlaced ? vesk_scan_field_diff_8x8 : vesk_scan_frame_diff_8x8);
    }
}

} // namespace
