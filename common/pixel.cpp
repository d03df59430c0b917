// Portable block comparisons, plane measures and the comparison table set-up.
#include "common/pixel.h"

#include "common/predict.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace {

// Sum of absolute differences over a W by H block. Strides count samples and are added after each
// row, so the two blocks may lie in buffers of different widths.
template <int W, int H>
int sad(const pixel *pix1, intptr_t stride1, const pixel *pix2, intptr_t stride2)
{
    int sum = 0;
    for (int y = 0; y < H; y++, pix1 += stride1, pix2 += stride2)
        for (int x = 0; x < W; x++)
            sum += abs(pix1[x] - pix2[x]);
    return sum;
}

// Sum of squared differences. For 8-bit samples a 16x16 block reaches at most 256 * 255 * 255 =
// 16646400, well inside an int; plane-sized totals need the 64-bit sum kept by
// vesk_pixel_ssd_plane.
template <int W, int H>
int ssd(const pixel *pix1, intptr_t stride1, const pixel *pix2, intptr_t stride2)
{
    int sum = 0;
    for (int y = 0; y < H; y++, pix1 += stride1, pix2 += stride2)
        for (int x = 0; x < W; x++)
        {
            int d = pix1[x] - pix2[x];
            sum += d * d;
        }
    return sum;
}

// One 4-point Hadamard butterfly over a[0], a[s], a[2s], a[3s].
inline void hadamard4(int *a, int s)
{
    // The transform runs in place, so both half-sums and half-differences must be taken before
    // a[0] is overwritten. Inputs 1, 2, 3, 4 give t0 = 3, t1 = -1, t2 = 7, t3 = -1 and leave 10,
    // -2, -4, 0; a[0] ends as the plain sum, which hadamard_ac_core relies on for its DC.
    int t0 = a[0] + a[s], t1 = a[0] - a[s];
    int t2 = a[2 * s] + a[3 * s], t3 = a[2 * s] - a[3 * s];
    a[0] = t0 + t2;
    a[s] = t1 + t3;
    a[2 * s] = t0 - t2;
    a[3 * s] = t1 - t3;
}

// Sum of |H D H'| over the 4x4 block d (row stride 4); changes d.
int hadamard4x4_abs_sum(int d[16])
{
    // All four rows must be transformed before a column is touched, since each column takes one
    // value from every row.
    for (int i = 0; i < 4; i++)
        hadamard4(d + 4 * i, 1);
    int sum = 0;
    for (int i = 0; i < 4; i++)
    {
        // Column i is final after this call and later columns don't change it, so its magnitudes
        // can be added in the same pass.
        hadamard4(d + i, 4);
        sum += abs(d[i]) + abs(d[i + 4]) + abs(d[i + 8]) + abs(d[i + 12]);
    }
    return sum;
}

// Transforms the difference of the blocks and returns the sum unhalved, leaving the scaling to
// satd.
int satd_4x4_block(const pixel *pix1, intptr_t stride1, const pixel *pix2, intptr_t stride2)
{
    int d[16];
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            d[4 * y + x] = pix1[y * stride1 + x] - pix2[y * stride2 + x];
    return hadamard4x4_abs_sum(d);
}

// SATD is half of the Hadamard sum of every 4x4 sub-block; the sums are even, so halving the
// total equals halving each.
template <int W, int H>
int satd(const pixel *pix1, intptr_t stride1, const pixel *pix2, intptr_t stride2)
{
    // W and H must be multiples of 4. A flat difference of 1 over a 4x4 block puts 16 in the DC
    // coefficient and 0 elsewhere, giving 8 after halving; a difference of 1 in a single sample
    // gives sixteen coefficients of magnitude 1, also 8.
    int sum = 0;
    for (int y = 0; y < H; y += 4)
        for (int x = 0; x < W; x += 4)
            sum += satd_4x4_block(pix1 + y * stride1 + x, stride1, pix2 + y * stride2 + x, stride2);
    return sum >> 1;
}

// One 8-point Hadamard over a[0], a[s] .. a[7s].
inline void hadamard8(int *a, int s)
{
    // Three passes with h = 1, 2, 4 combine entries h apart, each pass working on the results of
    // the one before. The coefficients come out in natural rather than frequency order, which
    // doesn't matter to satd8_core because it adds magnitudes.
    for (int h = 1; h < 8; h <<= 1)
        for (int i = 0; i < 8; i += 2 * h)
            for (int j = i; j < i + h; j++)
            {
                int u = a[j * s], v = a[(j + h) * s];
                a[j * s] = u + v;
                a[(j + h) * s] = u - v;
            }
}

// Same scheme as the 4x4 path with an 8x8 transform: rows first, then each column transformed and
// summed at once. The sum is returned unscaled so that satd8 can add several cores before it
// rounds.
int satd8_core(const pixel *pix1, intptr_t stride1, const pixel *pix2, intptr_t stride2)
{
    int d[64];
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            d[8 * y + x] = pix1[y * stride1 + x] - pix2[y * stride2 + x];
    for (int i = 0; i < 8; i++)
        hadamard8(d + 8 * i, 1);
    int sum = 0;
    for (int i = 0; i < 8; i++)
    {
        hadamard8(d + i, 8);
        for (int j = 0; j < 8; j++)
            sum += abs(d[i + 8 * j]);
    }
    return sum;
}

// The 8x8-transform SATD rounds once over all the 8x8 cores of the block.
template <int W, int H>
int satd8(const pixel *pix1, intptr_t stride1, const pixel *pix2, intptr_t stride2)
{
    int sum = 0;
    for (int y = 0; y < H; y += 8)
        for (int x = 0; x < W; x += 8)
            sum += satd8_core(pix1 + y * stride1 + x, stride1, pix2 + y * stride2 + x, stride2);
    // A flat difference of 1 over 8x8 gives a core sum of 64 and a result of 16. Moving the
    // rounding into the core could change the result for 16x16 blocks.
    return (sum + 2) >> 2;
}

// Returns the raw material of a variance, not the variance: the sample sum in the low 32 bits and
// the sum of squares in the high 32. The block's AC energy is then sqr - sum * sum / (N * N).
template <int N>
uint64_t variance(const pixel *pix, intptr_t stride)
{
    uint32_t sum = 0, sqr = 0;
    for (int y = 0; y < N; y++, pix += stride)
        for (int x = 0; x < N; x++)
        {
            sum += pix[x];
            sqr += pix[x] * pix[x];
        }
    // Addition packs the halves without a carry, because the sum has its own 32 bits; at 16x16
    // with 8-bit samples it is at most 65280.
    return sum + ((uint64_t)sqr << 32);
}

// Energy of the difference block with its mean removed, while ssd_out receives the energy with the
// mean still in it.
int variance_diff_8x8(const pixel *pix1, intptr_t stride1, const pixel *pix2, intptr_t stride2, int *ssd_out)
{
    int sum = 0, sqr = 0;
    for (int y = 0; y < 8; y++, pix1 += stride1, pix2 += stride2)
        for (int x = 0; x < 8; x++)
        {
            int d = pix1[x] - pix2[x];
            sum += d;
            sqr += d * d;
        }
    *ssd_out = sqr;
    uint32_t mag = (uint32_t)abs(sum);
    // The shift divides by the 64 samples. If every difference is 3, sum is 192 and sqr is 576;
    // 192 * 192 >> 6 is also 576, so a pure brightness offset yields 0.
    return sqr - (int)((mag * mag) >> 6);
}

// (4x4 AC energy) + ((8x8 AC energy) << 32) of one 8x8 source block.
uint64_t hadamard_ac_core(const pixel *pix, intptr_t stride)
{
    int blk[4][16];
    int e4 = 0;
    for (int b = 0; b < 4; b++)
    {
        // Bit 1 of b picks the lower half and bit 0 the right half, so the order is top-left,
        // top-right, bottom-left, bottom-right. The sign patterns of the later 2x2 step depend on
        // it.
        const pixel *p = pix + (b >> 1) * 4 * stride + (b & 1) * 4;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                blk[b][4 * y + x] = p[y * stride + x];
        int d[16];
        memcpy(d, blk[b], sizeof(d));
        for (int i = 0; i < 4; i++)
            hadamard4(d + 4 * i, 1);
        for (int i = 0; i < 4; i++)
            hadamard4(d + i, 4);
        for (int i = 0; i < 16; i++)
            e4 += abs(d[i]);
        memcpy(blk[b], d, sizeof(d));
    }
    // Each sub-block's entry 0 is its sample sum, so dc is the sum of all 64 samples. Samples are
    // not negative, so this value sits unchanged inside both e4 and e8 and can be subtracted from
    // each. A flat block of 10 gives dc = e4 = e8 = 640, and both energies become 0.
    int dc = blk[0][0] + blk[1][0] + blk[2][0] + blk[3][0];
    int e8 = 0;
    for (int i = 0; i < 16; i++)
    {
        // 2x2 Hadamard across the four sub-block transforms completes the 8x8 Hadamard.
        int a = blk[0][i], b = blk[1][i], c = blk[2][i], d = blk[3][i];
        e8 += abs(a + b + c + d) + abs(a - b + c - d) + abs(a + b - c - d) + abs(a - b - c + d);
    }
    return (uint32_t)(e4 - dc) + ((uint64_t)(uint32_t)(e8 - dc) << 32);
}

// Adds the packed pairs of all 8x8 cores in one 64-bit sum. With 8-bit samples and at most four
// cores the low half stays far below 32 bits, so it can't carry into the high half.
template <int W, int H>
uint64_t hadamard_ac(const pixel *pix, intptr_t stride)
{
    uint64_t sum = 0;
    for (int y = 0; y < H; y += 8)
        for (int x = 0; x < W; x += 8)
            sum += hadamard_ac_core(pix + y * stride + x, stride);
    // The halves are scaled separately, the 4x4 energy by 2 as in satd and the 8x8 energy by 4 as
    // in satd8 but without rounding. Shifting the packed value as a whole would push bits of the
    // high half into the low one.
    return ((uint32_t)sum >> 1) + ((uint64_t)((uint32_t)(sum >> 32) >> 2) << 32);
}

// U and V samples alternate in a row, so width counts pairs and a row spans 2 * width samples. The
// outputs are reset first, so a caller adding up several calls must keep its own totals.
void ssd_uv_core(const pixel *pix1, intptr_t stride1, const pixel *pix2, intptr_t stride2, int width,
                 int height, uint64_t *ssd_u, uint64_t *ssd_v)
{
    *ssd_u = 0;
    *ssd_v = 0;
    for (int y = 0; y < height; y++, pix1 += stride1, pix2 += stride2)
        for (int x = 0; x < width; x++)
        {
            int du = pix1[2 * x] - pix2[2 * x];
            int dv = pix1[2 * x + 1] - pix2[2 * x + 1];
            *ssd_u += du * du;
            *ssd_v += dv * dv;
        }
}

// Gathers the sums for two 4x4 blocks lying side by side. Entry order is sum of pix1, sum of pix2,
// sum of both squares, sum of products; ssim_end4 passes them on to ssim_end1 by position.
void ssim_4x4x2_core(const pixel *pix1, intptr_t stride1, const pixel *pix2, intptr_t stride2, int sums[2][4])
{
    for (int z = 0; z < 2; z++)
    {
        int s1 = 0, s2 = 0, ss = 0, s12 = 0;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
            {
                int a = pix1[y * stride1 + 4 * z + x];
                int b = pix2[y * stride2 + 4 * z + x];
                s1 += a;
                s2 += b;
                ss += a * a + b * b;
                s12 += a * b;
            }
        sums[z][0] = s1;
        sums[z][1] = s2;
        sums[z][2] = ss;
        sums[z][3] = s12;
    }
}

// SSIM constants for 8-bit samples scaled to 64-sample windows: C1 = (0.01*255)^2*64,
// C2 = (0.03*255)^2*64*63, rounded.
constexpr int SSIM_C1 = 416;
constexpr int SSIM_C2 = 235963;

// SSIM of one 64-sample window from its raw sums. Scaling by 64 keeps the variance and covariance
// in integers; with 8-bit samples the largest term, 64 * 8323200 = 532684800, fits an int. For
// identical blocks vars equals 2 * covar and the result is 1.
float ssim_end1(int s1, int s2, int ss, int s12)
{
    int vars = ss * 64 - s1 * s1 - s2 * s2;
    int covar = s12 * 64 - s1 * s2;
    return ((float)(2 * covar + SSIM_C2) * (float)(2 * s1 * s2 + SSIM_C1)) /
           ((float)(vars + SSIM_C2) * (float)(s1 * s1 + s2 * s2 + SSIM_C1));
}

// Window i joins blocks i and i + 1 of two adjacent block rows into an 8x8 area, so neighbouring
// windows overlap by four samples. For count windows, count + 1 entries are read from each row.
float ssim_end4(const int (*sum0)[4], const int (*sum1)[4], int count)
{
    float total = 0.0f;
    for (int i = 0; i < count; i++)
    {
        int s[4];
        for (int k = 0; k < 4; k++)
            s[k] = sum0[i][k] + sum0[i + 1][k] + sum1[i][k] + sum1[i + 1][k];
        total += ssim_end1(s[0], s[1], s[2], s[3]);
    }
    return total;
}

// Screens a row of candidate positions by comparing N block sums plus the vector cost. The
// absolute difference of two sample sums can't exceed the SAD of those samples, so a position
// rejected here couldn't have met the threshold with its full SAD either.
template <int N>
int esa_filter(const int enc_dc[4], const uint16_t *sums, int delta, const uint16_t *cost_mvx, int16_t *mvs,
               int width, int thresh)
{
    int count = 0;
    for (int j = 0; j < width; j++)
    {
        int cost = cost_mvx[j] + abs(enc_dc[0] - sums[j]);
        if (N == 2)
            cost += abs(enc_dc[1] - sums[j + delta]);
        if (N == 4)
            cost += abs(enc_dc[1] - sums[j + 8]) + abs(enc_dc[2] - sums[j + delta]) +
                    abs(enc_dc[3] - sums[j + delta + 8]);
        // Survivors are written in ascending order and the comparison is strict. Costs 50, 30, 60,
        // 10 against a threshold of 40 store 1 and 3 and return 2. mvs needs room for width
        // entries, as all may pass.
        if (cost < thresh)
            mvs[count++] = (int16_t)j;
    }
    return count;
}

// Costs of three intra predictions made in the reconstruction buffer, in result order.
template <vesk_predict_fn_t P0, vesk_predict_fn_t P1, vesk_predict_fn_t P2, vesk_pixel_cmp_t CMP>
void intra_x3(const pixel *fenc, pixel *fdec, int res[3])
{
    // Each predictor overwrites the same block, so its cost must be taken before the next one
    // runs. On return fdec holds the prediction of P2.
    P0(fdec);
    res[0] = CMP(fdec, VESK_FDEC_STRIDE, fenc, VESK_FENC_STRIDE);
    P1(fdec);
    res[1] = CMP(fdec, VESK_FDEC_STRIDE, fenc, VESK_FENC_STRIDE);
    P2(fdec);
    res[2] = CMP(fdec, VESK_FDEC_STRIDE, fenc, VESK_FENC_STRIDE);
}

// The 8x8 forms predict from the filtered edge into a private block, leaving fdec alone.
template <vesk_pixel_cmp_t CMP>
void intra_x3_i8(const pixel *fenc, const pixel edge[33], int res[3])
{
    // The block uses VESK_FDEC_STRIDE because the predictors write with that row spacing. Results
    // are in the order vertical, horizontal, DC.
    alignas(16) pixel pred[8 * VESK_FDEC_STRIDE];
    vesk_predict_i8_v(pred, edge);
    res[0] = CMP(pred, VESK_FDEC_STRIDE, fenc, VESK_FENC_STRIDE);
    vesk_predict_i8_h(pred, edge);
    res[1] = CMP(pred, VESK_FDEC_STRIDE, fenc, VESK_FENC_STRIDE);
    vesk_predict_i8_dc(pred, edge);
    res[2] = CMP(pred, VESK_FDEC_STRIDE, fenc, VESK_FENC_STRIDE);
}

// Stores SLOT<W, H> in every entry of a per-size slot array.
template <template <int, int> class SLOT, class T, size_t... I>
void fill_sizes(T (&slots)[VESK_BLOCK_SIZES], std::index_sequence<I...>)
{
    ((slots[I] = SLOT<vesk_block_width[I], vesk_block_height[I]>::fn), ...);
}

// A function template can't be passed as a template argument, but a class template can; these
// wrappers let fill_sizes pick the instance for each block size.
template <int W, int H> struct sad_slot { static constexpr vesk_pixel_cmp_t fn = sad<W, H>; };
template <int W, int H> struct ssd_slot { static constexpr vesk_pixel_cmp_t fn = ssd<W, H>; };
template <int W, int H> struct satd_slot { static constexpr vesk_pixel_cmp_t fn = satd<W, H>; };
// The x3 and x4 forms are bound to the portable comparison at compile time, so replacing a sad or
// satd table entry later does not change them.
template <int W, int H> struct sad_x3_slot { static constexpr vesk_pixel_cmp_x3_t fn = vesk_pixel_cmp_x3<sad<W, H>>; };
template <int W, int H> struct sad_x4_slot { static constexpr vesk_pixel_cmp_x4_t fn = vesk_pixel_cmp_x4<sad<W, H>>; };
template <int W, int H> struct satd_x3_slot { static constexpr vesk_pixel_cmp_x3_t fn = vesk_pixel_cmp_x3<satd<W, H>>; };
template <int W, int H> struct satd_x4_slot { static constexpr vesk_pixel_cmp_x4_t fn = vesk_pixel_cmp_x4<satd<W, H>>; };

} // namespace

void vesk_pixel_init(uint32_t cpu, vesk_pixel_functions_t *pf)
{
    // Entries with no portable version, such as satd8 for sizes other than 16x16 and 8x8, stay
    // null unless a later step fills them.
    memset(pf, 0, sizeof(*pf));

    constexpr auto sizes = std::make_index_sequence<VESK_BLOCK_SIZES>();
    fill_sizes<sad_slot>(pf->sad, sizes);
    fill_sizes<sad_slot>(pf->sad_aligned, sizes);
    fill_sizes<ssd_slot>(pf->ssd, sizes);
    fill_sizes<satd_slot>(pf->satd, sizes);
    fill_sizes<sad_x3_slot>(pf->sad_x3, sizes);
    fill_sizes<sad_x4_slot>(pf->sad_x4, sizes);
    fill_sizes<satd_x3_slot>(pf->satd_x3, sizes);
    fill_sizes<satd_x4_slot>(pf->satd_x4, sizes);
    pf->satd8[VESK_BLOCK_16X16] = satd8<16, 16>;
    pf->satd8[VESK_BLOCK_8X8] = satd8<8, 8>;
    pf->variance[VESK_BLOCK_16X16] = variance<16>;
    pf->variance[VESK_BLOCK_8X8] = variance<8>;
    pf->variance_diff_8x8 = variance_diff_8x8;
    pf->hadamard_ac[VESK_BLOCK_16X16] = hadamard_ac<16, 16>;
    pf->hadamard_ac[VESK_BLOCK_16X8] = hadamard_ac<16, 8>;
    pf->hadamard_ac[VESK_BLOCK_8X16] = hadamard_ac<8, 16>;
    pf->hadamard_ac[VESK_BLOCK_8X8] = hadamard_ac<8, 8>;
    pf->ssd_uv_core = ssd_uv_core;
    pf->ssim_4x4x2_core = ssim_4x4x2_core;
    pf->ssim_end4 = ssim_end4;
    // The template argument is the number of block sums compared: four for 16x16, two for 16x8,
    // one for 8x8.
    pf->esa_filter[VESK_BLOCK_16X16] = esa_filter<4>;
    pf->esa_filter[VESK_BLOCK_16X8] = esa_filter<2>;
    pf->esa_filter[VESK_BLOCK_8X8] = esa_filter<1>;
    pf->intra_satd_x3_i16 = intra_x3<vesk_predict_i16_v, vesk_predict_i16_h, vesk_predict_i16_dc, satd<16, 16>>;
    pf->intra_sad_x3_i16 = intra_x3<vesk_predict_i16_v, vesk_predict_i16_h, vesk_predict_i16_dc, sad<16, 16>>;
    // Chroma results come in the order DC, horizontal, vertical, unlike the luma entries, which
    // start with vertical and end with DC.
    pf->intra_satd_x3_i8c = intra_x3<vesk_predict_i8c_dc, vesk_predict_i8c_h, vesk_predict_i8c_v, satd<8, 8>>;
    pf->intra_sad_x3_i8c = intra_x3<vesk_predict_i8c_dc, vesk_predict_i8c_h, vesk_predict_i8c_v, sad<8, 8>>;
    pf->intra_satd_x3_i4 = intra_x3<vesk_predict_i4_v, vesk_predict_i4_h, vesk_predict_i4_dc, satd<4, 4>>;
    pf->intra_sad_x3_i4 = intra_x3<vesk_predict_i4_v, vesk_predict_i4_h, vesk_predict_i4_dc, sad<4, 4>>;
    pf->intra_satd8_x3_i8 = intra_x3_i8<satd8<8, 8>>;
    pf->intra_sad_x3_i8 = intra_x3_i8<sad<8, 8>>;

    // Must follow the portable assignments, or they would overwrite the entries chosen for this
    // cpu.
    vesk_pixel_init_x86(cpu, pf);

    // Aliases last, so that they follow whatever the levels chose.
    pf->esa_filter[VESK_BLOCK_8X16] = pf->esa_filter[VESK_BLOCK_16X8];
    pf->esa_filter[VESK_BLOCK_8X4] = pf->esa_filter[VESK_BLOCK_16X8];
    // The halved sizes share the two-sum filter, since the distance between the two sums is the
    // caller's delta argument and not part of the filter.
    pf->esa_filter[VESK_BLOCK_4X8] = pf->esa_filter[VESK_BLOCK_16X8];
    pf->esa_filter[VESK_BLOCK_4X4] = pf->esa_filter[VESK_BLOCK_8X8];
}

uint64_t vesk_pixel_ssd_plane(const vesk_pixel_functions_t *pf, const pixel *pix1, intptr_t stride1,
                              const pixel *pix2, intptr_t stride2, int width, int height)
{
    uint64_t total = 0;
    // Any low bit set in a pointer or stride survives the OR. The strides count too, because a
    // misaligned stride would break alignment from the second row on.
    bool aligned = !(((intptr_t)pix1 | stride1 | (intptr_t)pix2 | stride2) & 15);
    int x = 0, y = 0;
    // Aligned-load 16x16 kernels only where both blocks are aligned; 8x16 otherwise.
    for (; y < height - 15; y += 16)
    {
        x = 0;
        if (aligned)
            for (; x < width - 15; x += 16)
                total += pf->ssd[VESK_BLOCK_16X16](pix1 + y * stride1 + x, stride1, pix2 + y * stride2 + x, stride2);
        // Continues from the x where the 16-wide loop stopped, or covers the row from 0 when the
        // planes are not aligned.
        for (; x < width - 7; x += 8)
            total += pf->ssd[VESK_BLOCK_8X16](pix1 + y * stride1 + x, stride1, pix2 + y * stride2 + x, stride2);
    }
    // After the 16-row bands fewer than 16 rows remain, so at most one 8-row band fits.
    if (y < height - 7)
        for (x = 0; x < width - 7; x += 8)
            total += pf->ssd[VESK_BLOCK_8X8](pix1 + y * stride1 + x, stride1, pix2 + y * stride2 + x, stride2);

    auto direct = [&](int x0, int x1, int y0, int y1) {
        for (int j = y0; j < y1; j++)
            for (int i = x0; i < x1; i++)
            {
                int d = pix1[j * stride1 + i] - pix2[j * stride2 + i];
                total += d * d;
            }
    };
    // The two strips complete the block area without overlap: the right one stops at the last
    // multiple of 8 rows and the bottom one takes the full width. For 21x13 the blocks cover 16x8
    // = 128 samples, the right strip 5x8 = 40 and the bottom strip 21x5 = 105, together 273.
    if (width & 7)
        direct(width & ~7, width, 0, height & ~7);
    if (height & 7)
        direct(0, width, height & ~7, height);
    return total;
}

void vesk_pixel_ssd_uv_plane(const vesk_pixel_functions_t *pf, const pixel *pix1, intptr_t stride1,
                             const pixel *pix2, intptr_t stride2, int width, int height,
                             uint64_t *ssd_u, uint64_t *ssd_v)
{
    // The table kernel is handed only widths that are multiples of 8; the remaining 1 to 7 pairs
    // go to the portable function by direct call. A width of 13 splits into 8 and 5.
    pf->ssd_uv_core(pix1, stride1, pix2, stride2, width & ~7, height, ssd_u, ssd_v);
    if (width & 7)
    {
        // Separate variables are needed because ssd_uv_core clears its outputs and would erase the
        // first part's totals.
        uint64_t u, v;
        // Doubled because a pair takes two samples.
        int x = 2 * (width & ~7);
        ssd_uv_core(pix1 + x, stride1, pix2 + x, stride2, width & 7, height, &u, &v);
        *ssd_u += u;
        *ssd_v += v;
    }
}

// Returns the sum of the window scores, not their mean; there are (w4 - 1) * (h4 - 1) windows. A
// plane less than 8 samples wide or high has none and gives 0.
float vesk_pixel_ssim_plane(const vesk_pixel_functions_t *pf, const pixel *pix1, intptr_t stride1,
                            const pixel *pix2, intptr_t stride2, int width, int height, int *buf)
{
    int w4 = width >> 2, h4 = height >> 2;
    int (*sum0)[4] = (int (*)[4])buf;
    // buf holds two rows of w4 + 3 entries with four ints each. The spare entries matter when w4
    // is odd, because the last two-block call then also writes entry w4.
    int (*sum1)[4] = sum0 + w4 + 3;
    float total = 0.0f;
    int z = 0;
    // z carries over between iterations: the first pass fills block rows 0 and 1, later passes add
    // one row and reuse the other, so each row is summed once.
    for (int y = 1; y < h4; y++)
    {
        // sum0 always holds the newest block row, sum1 the one above it.
        for (; z <= y; z++)
        {
            int (*t)[4] = sum0;
            sum0 = sum1;
            sum1 = t;
            for (int x = 0; x < w4; x += 2)
                pf->ssim_4x4x2_core(pix1 + 4 * (x + z * stride1), stride1, pix2 + 4 * (x + z * stride2), stride2,
                                    &sum0[x]);
        }
        // Scores the w4 - 1 windows of this row pair in batches of up to four. With w4 = 8 the
        // batches are 4 and 3.
        for (int x = 0; x < w4 - 1; x += 4)
            total += pf->ssim_end4(sum0 + x, sum1 + x, w4 - x - 1 < 4 ? w4 - x - 1 : 4);
    }
    return total;
}
