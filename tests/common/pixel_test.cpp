// Block comparisons against direct computations written from their definitions.
#include "common/pixel.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <vector>

#include "common/predict.h"
#include "tests/common/checkasm.h"

namespace {

using vesk_check::QCIF_W;
using vesk_check::QCIF_H;

// Checks the function table that vesk_pixel_init fills with flags 0 against slow reference
// versions of the same measures. The references read two blocks through Blocks, take differences
// sample by sample, and for the transform measures evaluate the Hadamard product term by term. The
// fixture PixelTest loads two luma frames and fills the table before each of its tests, which then
// run table entries and references on the same pixels and compare the results exactly. Other tests
// use constant blocks whose results can be worked out by hand, and the sizes table supplies the
// index and dimensions that pair a table slot with its reference loop.
struct Size
{
    int index, w, h;
};
constexpr Size sizes[] = {{VESK_BLOCK_16X16, 16, 16}, {VESK_BLOCK_16X8, 16, 8}, {VESK_BLOCK_8X16, 8, 16},
                          {VESK_BLOCK_8X8, 8, 8},     {VESK_BLOCK_8X4, 8, 4},   {VESK_BLOCK_4X8, 4, 8},
                          {VESK_BLOCK_4X4, 4, 4}};

// Sylvester Hadamard matrix entry of order 4 or 8: (-1)^popcount(i & j).
int hadamard_entry(int i, int j) { return __builtin_popcount(i & j) & 1 ? -1 : 1; }

// Sum of |H D H'| of an n x n block of values read through `at`.
template <class At>
int64_t hadamard_abs_sum(int n, At at)
{
    // The transform is left unscaled, so the callers do the halving or quartering. A 4x4 block of
    // constant c has a first coefficient of 16c and 15 zeros, giving 16|c|.
    int64_t sum = 0;
    for (int u = 0; u < n; u++)
        for (int v = 0; v < n; v++)
        {
            // Each coefficient is summed directly from all n * n samples instead of by
            // butterflies, so an ordering or sign mistake in a fast transform cannot be repeated
            // here.
            int64_t k = 0;
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++)
                    k += hadamard_entry(u, i) * at(i, j) * hadamard_entry(v, j);
            sum += llabs(k);
        }
    return sum;
}

// Views two blocks without owning them, so the buffers must outlive it. Strides count pixels, and
// the two may differ, as when a prediction at VESK_FDEC_STRIDE meets a source at stride 16.
struct Blocks
{
    const pixel *p1, *p2;
    intptr_t s1, s2;
    // Pixels promote to int before the subtraction, so the difference keeps its sign: 0 against
    // 255 gives -255, not a wrapped 1.
    int d(int x, int y) const { return p1[y * s1 + x] - p2[y * s2 + x]; }
};

// The four direct measures share one signature on purpose: the intra test stores direct_sad and
// direct_satd in a Measure pointer and pairs direct_satd8 with direct_sad in one list.
int64_t direct_sad(const Blocks &b, int w, int h)
{
    int64_t s = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            s += abs(b.d(x, y));
    return s;
}

int64_t direct_ssd(const Blocks &b, int w, int h)
{
    int64_t s = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            s += b.d(x, y) * b.d(x, y);
    return s;
}

// Width and height must be multiples of 4. Halving per 4x4 block loses nothing: its 16
// coefficients all have the parity of the sample sum, so their absolute values add up to an even
// number.
int64_t direct_satd(const Blocks &b, int w, int h)
{
    int64_t s = 0;
    for (int y = 0; y < h; y += 4)
        for (int x = 0; x < w; x += 4)
            s += hadamard_abs_sum(4, [&](int i, int j) { return b.d(x + j, y + i); }) / 2;
    return s;
}

// Width and height must be multiples of 8, otherwise the loops read past the block. The sum over
// the whole area is rounded once at the end; for a 16x16 difference of 255 it is (65280 + 2) >> 2
// = 16320.
int64_t direct_satd8(const Blocks &b, int w, int h)
{
    int64_t t = 0;
    for (int y = 0; y < h; y += 8)
        for (int x = 0; x < w; x += 8)
            t += hadamard_abs_sum(8, [&](int i, int j) { return b.d(x + j, y + i); });
    return (t + 2) >> 2;
}

// Low half: 4x4-transform AC energy / 2; high half: 8x8-transform AC energy / 4.
uint64_t direct_hadamard_ac(const pixel *p, intptr_t stride, int w, int h)
{
    uint64_t e4 = 0, e8 = 0;
    for (int y = 0; y < h; y += 8)
        for (int x = 0; x < w; x += 8)
        {
            // The sum of the 64 samples is the DC coefficient of the 8x8 transform and also the
            // total of the four 4x4 DC coefficients. Samples are not negative, so one subtraction
            // removes DC from either absolute sum.
            int64_t dc = 0;
            for (int i = 0; i < 64; i++)
                dc += p[(y + i / 8) * stride + x + i % 8];
            int64_t sum4 = 0;
            for (int b = 0; b < 4; b++)
            {
                // Bit 0 of b picks the column and bit 1 the row of the 4x4 quadrant: b = 2 gives
                // (x, y + 4), b = 3 gives (x + 4, y + 4).
                int bx = x + (b & 1) * 4, by = y + (b >> 1) * 4;
                sum4 += hadamard_abs_sum(4, [&](int i, int j) { return (int)p[(by + i) * stride + bx + j]; });
            }
            e4 += sum4 - dc;
            e8 += hadamard_abs_sum(8, [&](int i, int j) { return (int)p[(y + i) * stride + x + j]; }) - dc;
        }
    // Both energies travel in one 64-bit value. The 4x4 part has to stay below 2^32, or it would
    // carry into the 8x8 part above it.
    return (e4 >> 1) + ((e8 >> 2) << 32);
}

// Gives each test a freshly filled portable table and the first two luma frames. The frames are
// packed with no row padding, so QCIF_W is both width and stride.
class PixelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        vesk_pixel_init(0, &pf);
        f0 = vesk_check::read_luma(vesk_check::QCIF, QCIF_W, QCIF_H, 0);
        f1 = vesk_check::read_luma(vesk_check::QCIF, QCIF_W, QCIF_H, 1);
        // A fatal failure in SetUp keeps the test body from running, so the bodies can offset
        // f0.data() and f1.data() without checking for empty vectors.
        ASSERT_FALSE(f0.empty() || f1.empty()) << "media not readable from " << VESK_MEDIA_DIR;
    }
    vesk_pixel_functions_t pf;
    std::vector<pixel> f0, f1;
};

// The null checks mean something because the table starts filled with 0x5a bytes: a slot that the
// set-up neither assigns nor clears would be non-null and fail the EXPECT_FALSE lines.
TEST(PixelInit, PortableTableLayout)
{
    vesk_pixel_functions_t pf;
    memset(&pf, 0x5a, sizeof(pf));  // the set-up clears the table itself
    vesk_pixel_init(0, &pf);
    for (int i = 0; i < VESK_BLOCK_SIZES; i++)
    {
        EXPECT_TRUE(pf.sad[i] && pf.ssd[i] && pf.satd[i] && pf.sad_aligned[i] && pf.sad_x3[i] && pf.sad_x4[i] &&
                    pf.satd_x3[i] && pf.satd_x4[i] && pf.esa_filter[i])
            << "size " << i;
        // With no CPU flags there is one SAD per size, and the aligned slot points to the same
        // function.
        EXPECT_EQ(pf.sad[i], pf.sad_aligned[i]);
        // Filled by the encoder's comparison choice, not here.
        EXPECT_FALSE(pf.mode_cmp[i] || pf.mode_cmp_unaligned[i] || pf.fullpel_cmp[i] || pf.fullpel_cmp_x3[i] ||
                     pf.fullpel_cmp_x4[i]);
    }
    // Of the four larger sizes, satd8 and variance have entries for 16x16 and 8x8; the two
    // rectangular slots stay null, so code that loops over sizes has to test the pointer before
    // calling.
    EXPECT_TRUE(pf.satd8[VESK_BLOCK_16X16] && pf.satd8[VESK_BLOCK_8X8]);
    EXPECT_FALSE(pf.satd8[VESK_BLOCK_16X8] || pf.satd8[VESK_BLOCK_8X16]);
    EXPECT_TRUE(pf.variance[VESK_BLOCK_16X16] && pf.variance[VESK_BLOCK_8X8]);
    EXPECT_FALSE(pf.variance[VESK_BLOCK_16X8] || pf.variance[VESK_BLOCK_8X16]);
    for (int i = 0; i < 4; i++)
        EXPECT_TRUE(pf.hadamard_ac[i]);
    EXPECT_TRUE(pf.variance_diff_8x8 && pf.ssd_uv_core && pf.ssim_4x4x2_core && pf.ssim_end4);
    // The filter depends on how many block sums are compared, not on the size itself. The five
    // two-sum sizes... share one function and the one-sum sizes another, matching the terms column
    // in KeepsPositionsBelowThreshold.
    EXPECT_EQ(pf.esa_filter[VESK_BLOCK_8X16], pf.esa_filter[VESK_BLOCK_16X8]);
    EXPECT_EQ(pf.esa_filter[VESK_BLOCK_8X4], pf.esa_filter[VESK_BLOCK_16X8]);
    EXPECT_EQ(pf.esa_filter[VESK_BLOCK_4X8], pf.esa_filter[VESK_BLOCK_16X8]);
    EXPECT_EQ(pf.esa_filter[VESK_BLOCK_4X4], pf.esa_filter[VESK_BLOCK_8X8]);
    EXPECT_FALSE(pf.intra_mode_cmp_x3_i16 || pf.intra_mode_cmp_x3_i8c || pf.intra_mode_cmp_x3_i4 ||
                 pf.intra_mode_cmp_x3_i8);
    EXPECT_TRUE(pf.intra_satd_x3_i16 && pf.intra_sad_x3_i16 && pf.intra_satd_x3_i8c && pf.intra_sad_x3_i8c &&
                pf.intra_satd_x3_i4 && pf.intra_sad_x3_i4 && pf.intra_satd8_x3_i8 && pf.intra_sad_x3_i8);
}

TEST_F(PixelTest, MeasuresMatchDirectComputationOnRealPixels)
{
    // The last position is the limit for 16x16: the furthest reference ends at row 125 + 3 + 15 =
    // 143, the bottom row of the frame, and at column 157 + 2 + 15 = 174.
    const int positions[][2] = {{0, 0}, {37, 21}, {80, 64}, {144, 112}, {157, 125}};  // references reach 3 rows, 2 columns further
    for (const Size &sz : sizes)
        for (auto &pos : positions)
        {
            SCOPED_TRACE(testing::Message() << sz.w << "x" << sz.h << " at " << pos[0] << "," << pos[1]);
            const pixel *p1 = f0.data() + pos[1] * QCIF_W + pos[0];
            const pixel *p2 = f1.data() + pos[1] * QCIF_W + pos[0];
            Blocks b{p1, p2, QCIF_W, QCIF_W};
            EXPECT_EQ(pf.sad[sz.index](p1, QCIF_W, p2, QCIF_W), direct_sad(b, sz.w, sz.h));
            EXPECT_EQ(pf.ssd[sz.index](p1, QCIF_W, p2, QCIF_W), direct_ssd(b, sz.w, sz.h));
            EXPECT_EQ(pf.satd[sz.index](p1, QCIF_W, p2, QCIF_W), direct_satd(b, sz.w, sz.h));
            // The index test has to come first, since it keeps the small sizes from subscripting
            // satd8; the null test then skips 16x8 and 8x16.
            if (sz.index < 4 && pf.satd8[sz.index])
            {
                EXPECT_EQ(pf.satd8[sz.index](p1, QCIF_W, p2, QCIF_W), direct_satd8(b, sz.w, sz.h));
            }
            if (sz.index < 4)
            {
                EXPECT_EQ(pf.hadamard_ac[sz.index](p1, QCIF_W), direct_hadamard_ac(p1, QCIF_W, sz.w, sz.h));
            }
            if (sz.index < 4 && pf.variance[sz.index])
            {
                uint64_t sum = 0, sqr = 0;
                for (int y = 0; y < sz.h; y++)
                    for (int x = 0; x < sz.w; x++)
                    {
                        sum += p1[y * QCIF_W + x];
                        sqr += p1[y * QCIF_W + x] * p1[y * QCIF_W + x];
                    }
                // The pixel sum sits in the low 32 bits and the sum of squares in the high 32.
                // Even a full 16x16 block of 255 fits, with 65280 and 16646400.
                EXPECT_EQ(pf.variance[sz.index](p1, QCIF_W), sum + (sqr << 32));
            }

            // Candidate forms: the source at stride 16, references around the position.
            alignas(16) pixel fenc[16 * 16];
            // The multi-reference forms take no stride for the source, so it must first be copied
            // into a buffer laid out at VESK_FENC_STRIDE.
            for (int y = 0; y < sz.h; y++)
                memcpy(fenc + y * VESK_FENC_STRIDE, p1 + y * QCIF_W, sz.w);
            const pixel *refs[4] = {p2, p2 + 1, p2 + QCIF_W, p2 + 3 * QCIF_W + 2};
            int s3[3], s4[4];
            for (int form = 0; form < 2; form++)
            {
                // Form 0 is SAD and form 1 is SATD. The single-reference function serves as the
                // expected value here because it was compared with the direct computation just
                // above.
                vesk_pixel_cmp_t single = form ? pf.satd[sz.index] : pf.sad[sz.index];
                (form ? pf.satd_x3 : pf.sad_x3)[sz.index](fenc, refs[0], refs[1], refs[2], QCIF_W, s3);
                (form ? pf.satd_x4 : pf.sad_x4)[sz.index](fenc, refs[0], refs[1], refs[2], refs[3], QCIF_W, s4);
                for (int i = 0; i < 4; i++)
                {
                    // The x4 call covers all four references and the x3 call the first three, so
                    // s3 has no element for i = 3 and is guarded below.
                    int want = single(fenc, VESK_FENC_STRIDE, refs[i], QCIF_W);
                    if (i < 3)
                    {
                        EXPECT_EQ(s3[i], want) << "x3 form " << form << " ref " << i;
                    }
                    EXPECT_EQ(s4[i], want) << "x4 form " << form << " ref " << i;
                }
            }
        }

    // Variance of a difference: sum of squares stored, minus the squared sum / 64.
    const pixel *p1 = f0.data() + 50 * QCIF_W + 60, *p2 = f1.data() + 52 * QCIF_W + 57;
    int64_t s = 0, q = 0;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
        {
            int d = p1[y * QCIF_W + x] - p2[y * QCIF_W + x];
            s += d;
            q += d * d;
        }
    // Starts at -1, which no sum of squares can equal, so an output that is never stored fails the
    // comparison.
    int ssd = -1;
    // The shift by 6 divides by the 64 samples. With 64 differences of 1, q = 64 and s * s >> 6 =
    // 4096 >> 6 = 64, so a constant offset has variance 0.
    EXPECT_EQ(pf.variance_diff_8x8(p1, QCIF_W, p2, QCIF_W, &ssd), q - (s * s >> 6));
    EXPECT_EQ(ssd, q);
}

TEST_F(PixelTest, KnownValuesOfExtremeBlocks)
{
    alignas(16) pixel zero[16 * 16], full[16 * 16], one_off[16 * 16];
    memset(zero, 0, sizeof(zero));
    memset(full, 255, sizeof(full));
    memset(one_off, 0, sizeof(one_off));
    // Row 5, column 6 lies inside the first 8x8 block but outside its first 4x4 block, which
    // decides the sizes that can see this sample.
    one_off[5 * 16 + 6] = 1;
    for (const Size &sz : sizes)
    {
        SCOPED_TRACE(testing::Message() << sz.w << "x" << sz.h);
        int n = sz.w * sz.h;
        EXPECT_EQ(pf.sad[sz.index](zero, 16, full, 16), n * 255);
        EXPECT_EQ(pf.ssd[sz.index](full, 16, zero, 16), n * 65025);
        // Only the DC coefficient, 16 * 255, is non-zero in each 4x4 block.
        EXPECT_EQ(pf.satd[sz.index](zero, 16, full, 16), n / 16 * 8 * 255);
        // The three arrays decay to pointers to their first entries, so one loop can check that
        // identical blocks cost 0 in each measure.
        for (auto *cmp : {pf.sad, pf.ssd, pf.satd})
            EXPECT_EQ(cmp[sz.index](full, 16, full, 16), 0);
        // One sample differing by 1: all 16 coefficients are +-1 in that 4x4 block.
        if (sz.w > 6 && sz.h > 5)
        {
            // Sizes 4 wide or 4 high do not contain the sample and are left out. For the others
            // the 16 coefficients of magnitude 1 add up to 16, halved to 8.
            EXPECT_EQ(pf.satd[sz.index](one_off, 16, zero, 16), 8);
        }
    }
    EXPECT_EQ(pf.sad[VESK_BLOCK_16X16](zero, 16, full, 16), 65280);
    EXPECT_EQ(pf.ssd[VESK_BLOCK_16X16](zero, 16, full, 16), 16646400);
    EXPECT_EQ(pf.ssd[VESK_BLOCK_4X4](zero, 16, full, 16), 1040400);
    // The 8x8-transform SATD rounds once: (64 + 2) >> 2 for both sizes.
    EXPECT_EQ(pf.satd8[VESK_BLOCK_8X8](one_off, 16, zero, 16), 16);
    EXPECT_EQ(pf.satd8[VESK_BLOCK_16X16](one_off, 16, zero, 16), 16);
    EXPECT_EQ(pf.satd8[VESK_BLOCK_8X8](full, 16, zero, 16), (64 * 255 + 2) >> 2);
    // Four 8x8 blocks contribute 64 * 255 each before the single rounding: 65282 >> 2 = 16320.
    EXPECT_EQ(pf.satd8[VESK_BLOCK_16X16](full, 16, zero, 16), (4 * 64 * 255 + 2) >> 2);
    EXPECT_EQ(pf.satd8[VESK_BLOCK_16X16](full, 16, full, 16), 0);

    // A 4x4 block of equal differences c gives 8|c|.
    alignas(16) pixel c40[16 * 16];
    memset(c40, 40, sizeof(c40));
    // Both argument orders are tried because the result must not depend on the sign of the
    // difference: 8 * 40 = 320 either way.
    EXPECT_EQ(pf.satd[VESK_BLOCK_4X4](c40, 16, zero, 16), 320);
    EXPECT_EQ(pf.satd[VESK_BLOCK_4X4](zero, 16, c40, 16), 320);

    for (int i = 0; i < 4; i++)
    {
        EXPECT_EQ(pf.hadamard_ac[i](full, 16), 0u) << "flat block has no AC energy";
        EXPECT_EQ(pf.hadamard_ac[i](c40, 16), 0u);
    }
    int ssd = 0;
    alignas(16) pixel ones[16 * 16];
    memset(ones, 1, sizeof(ones));
    EXPECT_EQ(pf.variance_diff_8x8(ones, 16, zero, 16, &ssd), 0);
    EXPECT_EQ(ssd, 64);
    // All differences are -255, so the sum is -16320 and its square / 64 is 4161600, equal to 64 *
    // 65025. The variance cancels to 0 while the stored sum of squares does not.
    EXPECT_EQ(pf.variance_diff_8x8(zero, 16, full, 16, &ssd), 0);
    EXPECT_EQ(ssd, 64 * 65025);
    EXPECT_EQ(pf.variance[VESK_BLOCK_16X16](full, 16), 256u * 255 + ((uint64_t)256 * 65025 << 32));
}

TEST_F(PixelTest, PlaneSsdEqualsPlainSum)
{
    // Aligned frames in a 16-aligned buffer; a misaligned start or stride takes the 8x16 path.
    constexpr int stride = 192;
    // The 32 spare pixels cover up to 15 lost to alignment plus the largest start offset of 3. The
    // vectors start zeroed, so row padding is equal in both planes.
    std::vector<pixel> a(stride * QCIF_H + 32), b(stride * QCIF_H + 32);
    // Adding 15 and clearing the low four bits rounds the address up to a multiple of 16; an
    // address that is already aligned stays put.
    pixel *pa = (pixel *)(((uintptr_t)a.data() + 15) & ~(uintptr_t)15);
    pixel *pb = (pixel *)(((uintptr_t)b.data() + 15) & ~(uintptr_t)15);
    for (int y = 0; y < QCIF_H; y++)
    {
        memcpy(pa + y * stride, f0.data() + y * QCIF_W, QCIF_W);
        memcpy(pb + y * stride, f1.data() + y * QCIF_W, QCIF_W);
    }
    const struct
    {
        int w, h, offset;
        intptr_t stride;
    } cases[] = {{20, 20, 0, stride}, {24, 24, 0, stride}, {176, 144, 0, stride}, {176, 144, 1, stride},
                 {175, 143, 0, stride}, {7, 5, 0, stride},  {33, 17, 0, stride - 8}, {16, 16, 3, stride},
                 {0, 10, 0, stride}};
    // The cases mix whole blocks, leftover columns and rows, a shifted start, a stride of 184 and
    // an empty width, which must give 0. With width 176 and offset 1 the last column falls in the
    // padding and adds nothing.
    for (auto &c : cases)
    {
        uint64_t want = 0;
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < c.w; x++)
            {
                int d = pa[y * c.stride + x + c.offset] - pb[y * c.stride + x + c.offset];
                want += d * d;
            }
        EXPECT_EQ(vesk_pixel_ssd_plane(&pf, pa + c.offset, c.stride, pb + c.offset, c.stride, c.w, c.h), want)
            << c.w << "x" << c.h << " offset " << c.offset << " stride " << c.stride;
    }

    // Interleaved chroma: the core takes whole groups of 8 pairs, the rest is added.
    std::vector<pixel> uv0 = vesk_check::read_chroma_uv(vesk_check::QCIF, QCIF_W, QCIF_H, 0);
    std::vector<pixel> uv1 = vesk_check::read_chroma_uv(vesk_check::QCIF, QCIF_W, QCIF_H, 2);
    ASSERT_FALSE(uv0.empty() || uv1.empty());
    // The widths are one group and 3 left over, one exact group, no full group at all, and the
    // full chroma width of 11 groups.
    for (int w : {11, 8, 3, 88})
    {
        // The outputs start at 1 so that a function adding to them instead of storing into them
        // would be off by one.
        uint64_t want_u = 0, want_v = 0, u = 1, v = 1;
        for (int y = 0; y < 72; y++)
            for (int x = 0; x < w; x++)
            {
                int du = uv0[y * QCIF_W + 2 * x] - uv1[y * QCIF_W + 2 * x];
                int dv = uv0[y * QCIF_W + 2 * x + 1] - uv1[y * QCIF_W + 2 * x + 1];
                want_u += du * du;
                want_v += dv * dv;
            }
        vesk_pixel_ssd_uv_plane(&pf, uv0.data(), QCIF_W, uv1.data(), QCIF_W, w, 72, &u, &v);
        EXPECT_EQ(u, want_u) << w << " pairs";
        EXPECT_EQ(v, want_v) << w << " pairs";
    }
}

// SSIM of one 8x8 window from its samples, in the single-precision formula of the plane measure.
float window_ssim(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)
{
    int s1 = 0, s2 = 0, ss = 0, s12 = 0;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
        {
            int p = a[y * sa + x], q = b[y * sb + x];
            s1 += p;
            s2 += q;
            ss += p * p + q * q;
            s12 += p * q;
        }
    // Both terms are multiplied through by 64 to stay in exact integers. Even for samples of 255
    // the largest product is 64 * 64 * 2 * 65025 = 532684800, which fits an int.
    int vars = 64 * ss - s1 * s1 - s2 * s2, covar = 64 * s12 - s1 * s2;
    return ((float)(2 * covar + 235963) * (float)(2 * s1 * s2 + 416)) /
           ((float)(vars + 235963) * (float)(s1 * s1 + s2 * s2 + 416));
}

TEST_F(PixelTest, SsimOfPlanes)
{
    // Real frames, their darkest bits (where the stabilising constants weigh most) and the extremes.
    std::vector<pixel> dark0(f0.size()), dark1(f1.size()), zero(f0.size(), 0), full(f0.size(), 255);
    for (size_t i = 0; i < f0.size(); i++)
    {
        // The shift by 6 leaves values from 0 to 3.
        dark0[i] = f0[i] >> 6;
        dark1[i] = f1[i] >> 6;
    }
    const std::vector<pixel> *pairs[][2] = {{&f1, &f0}, {&dark1, &dark0}, {&zero, &full}};
    const struct
    {
        int w, h;
    } cases[] = {{176, 144}, {20, 16}, {24, 12}, {7, 64}, {64, 7}, {8, 8}, {172, 140}};
    for (auto &c : cases)
        for (auto &pair : pairs)
        {
            SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " pair " << (&pair - pairs));
            const pixel *a = pair[0]->data(), *b = pair[1]->data();
            std::vector<int> buf(vesk_ssim_scratch_ints(c.w));
            int w4 = c.w >> 2, h4 = c.h >> 2;
            // Windows are 8x8 and step by 4 samples, so there is one fewer than the 4-sample
            // columns or rows. 20x16 gives 4 * 3 = 12, while 7x64 has a single column and gives 0.
            int windows = w4 > 1 && h4 > 1 ? (w4 - 1) * (h4 - 1) : 0;
            // Identical planes: every window is exactly 1.
            EXPECT_EQ(vesk_pixel_ssim_plane(&pf, a, QCIF_W, a, QCIF_W, c.w, c.h, buf.data()), (float)windows);
            // Windows added in groups of up to four per window row, as the measure does.
            float want = 0.0f;
            for (int y = 0; y + 1 < h4; y++)
                for (int x = 0; x + 1 < w4; x += 4)
                {
                    // Float addition depends on order, and the result is compared for exact
                    // equality, so the partial sums must be grouped this way. With w4 = 6, windows
                    // 0 to 3 form one group and window 4 another.
                    float group = 0.0f;
                    for (int i = x; i < x + 4 && i + 1 < w4; i++)
                        group += window_ssim(a + 4 * (y * QCIF_W + i), QCIF_W, b + 4 * (y * QCIF_W + i), QCIF_W);
                    want += group;
                }
            float got = vesk_pixel_ssim_plane(&pf, a, QCIF_W, b, QCIF_W, c.w, c.h, buf.data());
            EXPECT_EQ(got, want);
            // Without a window both results are 0, and the strict comparison would fail.
            if (windows)
            {
                EXPECT_LT(got, (float)windows);
            }
        }
}

// Three-mode intra costs: each result is the measure of that mode's prediction.
TEST_F(PixelTest, IntraThreeModeCostsOnRealNeighbours)
{
    const int x0 = 64, y0 = 48;  // the block's position in the frames
    // The load also overwrites the 16x16 area itself, so it wipes an earlier prediction. Column 23
    // is the last one before the row of 32 ends, as the block starts at column 8.
    auto load_fdec = [&](pixel *fdec) {
        // Row above (with 16 above-right samples) and column left of the block from frame 0.
        for (int y = -1; y < 16; y++)
            for (int x = -1; x < 32 - 8; x++)
                fdec[y * VESK_FDEC_STRIDE + x] = f0[(y0 + y) * QCIF_W + x0 + x];
    };
    alignas(16) pixel buf[VESK_FDEC_STRIDE * 18], pred_buf[VESK_FDEC_STRIDE * 18], fenc[16 * 16];
    pixel *fdec = buf + VESK_FDEC_STRIDE + 8, *pred = pred_buf + VESK_FDEC_STRIDE + 8;
    for (int y = 0; y < 16; y++)
        memcpy(fenc + 16 * y, f1.data() + (y0 + y) * QCIF_W + x0, 16);

    using Measure = int64_t (*)(const Blocks &, int, int);
    // Results are matched by position, so modes must follow the order in which each function
    // stores its costs: chroma has DC first and vertical last, the luma kinds vertical first and
    // DC last.
    const struct
    {
        const char *name;
        vesk_pixel_intra_x3_t fn;
        vesk_predict_fn_t modes[3];
        int n;
        Measure measure;
    } kinds[] = {
        {"satd i16", pf.intra_satd_x3_i16, {vesk_predict_i16_v, vesk_predict_i16_h, vesk_predict_i16_dc}, 16, direct_satd},
        {"sad i16", pf.intra_sad_x3_i16, {vesk_predict_i16_v, vesk_predict_i16_h, vesk_predict_i16_dc}, 16, direct_sad},
        {"satd i8c", pf.intra_satd_x3_i8c, {vesk_predict_i8c_dc, vesk_predict_i8c_h, vesk_predict_i8c_v}, 8, direct_satd},
        {"sad i8c", pf.intra_sad_x3_i8c, {vesk_predict_i8c_dc, vesk_predict_i8c_h, vesk_predict_i8c_v}, 8, direct_sad},
        {"satd i4", pf.intra_satd_x3_i4, {vesk_predict_i4_v, vesk_predict_i4_h, vesk_predict_i4_dc}, 4, direct_satd},
        {"sad i4", pf.intra_sad_x3_i4, {vesk_predict_i4_v, vesk_predict_i4_h, vesk_predict_i4_dc}, 4, direct_sad},
    };
    for (auto &k : kinds)
        for (int same = -1; same < 3; same++)
        {
            SCOPED_TRACE(testing::Message() << k.name << " fenc equal to mode " << same);
            alignas(16) pixel src[16 * 16];
            memcpy(src, fenc, sizeof(src));
            int want[3];
            // Source changes must be finished before a cost is computed, because a new source
            // alters the costs of all three modes. This is why the expected values have their own
            // loop.
            for (int m = 0; m < 3; m++)
            {
                // A predictor overwrites the block, so the neighbourhood is reloaded before the
                // next mode runs.
                load_fdec(pred);
                k.modes[m](pred);
                if (m == same)
                    for (int y = 0; y < k.n; y++)
                        memcpy(src + 16 * y, pred + y * VESK_FDEC_STRIDE, k.n);
            }
            for (int m = 0; m < 3; m++)
            {
                load_fdec(pred);
                k.modes[m](pred);
                want[m] = (int)k.measure(Blocks{pred, src, VESK_FDEC_STRIDE, 16}, k.n, k.n);
            }
            load_fdec(fdec);
            int res[3] = {-1, -1, -1};
            k.fn(src, fdec, res);
            EXPECT_EQ(std::vector<int>(res, res + 3), std::vector<int>(want, want + 3));
            if (same >= 0)
            {
                // Copying a mode's prediction into the source must bring exactly that mode's cost
                // to 0, which also catches results stored in the wrong order.
                EXPECT_EQ(res[same], 0);
            }
        }

    // 8x8: predictions from the filtered edge, made outside the reconstruction buffer.
    load_fdec(fdec);
    alignas(16) uint8_t edge[36];
    vesk_predict_i8_filter(fdec, edge, 15, 7);
    const vesk_predict_i8_fn_t modes8[3] = {vesk_predict_i8_v, vesk_predict_i8_h, vesk_predict_i8_dc};
    for (auto [fn, measure] : {std::pair{pf.intra_satd8_x3_i8, &direct_satd8}, std::pair{pf.intra_sad_x3_i8, &direct_sad}})
    {
        int want[3], res[3];
        for (int m = 0; m < 3; m++)
        {
            modes8[m](pred, edge);
            want[m] = (int)measure(Blocks{pred, fenc, VESK_FDEC_STRIDE, 16}, 8, 8);
        }
        // The 8x8 functions receive the edge array and not the reconstruction buffer, so a
        // snapshot shows that buf stays unchanged. Using sizeof(buf) as an element count relies on
        // one-byte pixels.
        std::vector<pixel> before(buf, buf + sizeof(buf));
        fn(fenc, edge, res);
        EXPECT_EQ(std::vector<int>(res, res + 3), std::vector<int>(want, want + 3));
        EXPECT_EQ(std::vector<pixel>(buf, buf + sizeof(buf)), before);
    }
}

TEST(PixelEsa, KeepsPositionsBelowThreshold)
{
    vesk_pixel_functions_t pf;
    vesk_pixel_init(0, &pf);
    vesk_check::Rng rng;
    constexpr int width = 40, delta = 64;
    // The highest index read is delta + 8 + 39 = 111, the last of the 112 sums.
    uint16_t sums[delta + width + 8], cost[width];
    for (auto &s : sums)
        s = (uint16_t)rng.range(0, 16320);
    for (auto &c : cost)
        c = (uint16_t)rng.range(0, 300);
    int dc[4] = {8000, 9000, 7000, 12000};
    // The terms column tells how many block sums enter the cost for a size, and so which offsets
    // the reference loop adds.
    const struct
    {
        int index, terms;
    } members[] = {{VESK_BLOCK_16X16, 4}, {VESK_BLOCK_16X8, 2}, {VESK_BLOCK_8X16, 2}, {VESK_BLOCK_8X8, 1},
                   {VESK_BLOCK_8X4, 2},   {VESK_BLOCK_4X8, 2},  {VESK_BLOCK_4X4, 1}};
    for (auto &m : members)
        for (int thresh : {0, 5000, 12000, 30000})
        {
            std::vector<int16_t> want;
            for (int j = 0; j < width; j++)
            {
                // One sum compares position j alone, two add the sum delta further on, and four
                // also add those 8 entries to the right of both. The order of dc follows these
                // offsets.
                int cost_j = cost[j] + abs(dc[0] - sums[j]);
                if (m.terms == 2)
                    cost_j += abs(dc[1] - sums[j + delta]);
                if (m.terms == 4)
                    cost_j += abs(dc[1] - sums[j + 8]) + abs(dc[2] - sums[j + delta]) +
                              abs(dc[3] - sums[j + delta + 8]);
                // Positions are kept in rising order, and the comparison of the vectors checks
                // that order too. A threshold of 0 keeps nothing, since no cost is negative.
                if (cost_j < thresh)
                    want.push_back((int16_t)j);
            }
            int16_t mvs[vesk_esa_mvs_entries(width)];
            int n = pf.esa_filter[m.index](dc, sums, delta, cost, mvs, width, thresh);
            EXPECT_EQ(std::vector<int16_t>(mvs, mvs + n), want) << "size " << m.index << " thresh " << thresh;
        }
    // A cost equal to the threshold is dropped.
    uint16_t flat[80] = {}, zero_cost[8] = {};
    int dc1[4] = {100, 0, 0, 0};
    int16_t mvs[vesk_esa_mvs_entries(8)];
    // With zero sums and zero position costs, all eight positions cost |100 - 0| = 100: a
    // threshold of 100 keeps none and 101 keeps all eight.
    EXPECT_EQ(pf.esa_filter[VESK_BLOCK_8X8](dc1, flat, 0, zero_cost, mvs, 8, 100), 0);
    EXPECT_EQ(pf.esa_filter[VESK_BLOCK_8X8](dc1, flat, 0, zero_cost, mvs, 8, 101), 8);
}

} // namespace
