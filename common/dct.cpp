// Integer transforms, coefficient scans and their set-ups.
#include "common/dct.h"

#include <cstring>
#include <mutex>


// Turns residuals, source minus prediction, into 4x4 or 8x8 integer transform coefficients, and
// adds inverse-transformed coefficients back onto the prediction. The region functions walk their
// sub-blocks and call the single-block transforms, while DC values have Hadamard steps of their
// own. Coefficients lie column by column, horizontal frequency times N plus vertical, and the scan
// functions reorder them into frame or field order or, with no transform at all, scan the sample
// differences. Function tables are filled by vesk_dct_init and vesk_scan_init;
// vesk_dct_weight_scan_init must run before the scan-ordered weights are read.
constexpr uint16_t vesk_dct4_weight[16] = {
    800, 320, 800, 320, 320, 128, 320, 128, 800, 320, 800, 320, 320, 128, 320, 128,
};

// The 8x8 weights repeat every four positions in both directions, so three distinct rows suffice.
// The table is symmetric and reads the same by rows or columns.
#define W0 256, 227, 410, 227, 256, 227, 410, 227
#define W1 227, 201, 363, 201, 227, 201, 363, 201
#define W2 410, 363, 656, 363, 410, 363, 656, 363
constexpr uint16_t vesk_dct8_weight[64] = {W0, W1, W2, W1, W0, W1, W2, W1};
#undef W0
#undef W1
#undef W2

// The first index is the scan kind, 0 for frame and 1 for field; the second is the position in
// that scan. Both tables hold zeros until vesk_dct_weight_scan_init has run.
int32_t vesk_dct4_weight_scan[2][16];
int32_t vesk_dct8_weight_scan[2][64];

// Filled once per process: encoders may be opened on several threads at once.
void vesk_dct_weight_scan_init()
{
    static std::once_flag once;
    // A caller that arrives during the fill waits for it to end, so on return the tables are
    // complete for every thread.
    std::call_once(once, [] {
        for (int k = 0; k < 2; k++)
        {
            for (int j = 0; j < 16; j++)
                vesk_dct4_weight_scan[k][j] = vesk_dct4_weight[vesk_scan4_order[k][j]];
            for (int j = 0; j < 64; j++)
                vesk_dct8_weight_scan[k][j] = vesk_dct8_weight[vesk_scan8_order[k][j]];
        }
    });
}

// ---- 4x4 transforms ----

template <int N>
static void pixel_sub(int16_t d[N][N], const pixel *pix1, const pixel *pix2)
{
    // Source and prediction sit in buffers with different strides, so the two pointers can't be
    // swapped.
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
            d[y][x] = (int16_t)(pix1[y * VESK_FENC_STRIDE + x] - pix2[y * VESK_FDEC_STRIDE + x]);
}

// The first pass transforms rows and stores them transposed in t, so the second can run along t[u]
// and write column by column. Nothing is normalised: a residual of 1 everywhere gives 4 in each
// t[0][y] and 16 in dct[0].
void vesk_dct_forward_4x4(int16_t dct[16], const pixel *pix1, const pixel *pix2)
{
    int16_t d[4][4];
    int16_t t[4][4];
    pixel_sub<4>(d, pix1, pix2);
    for (int y = 0; y < 4; y++)
    {
        int s03 = d[y][0] + d[y][3], s12 = d[y][1] + d[y][2];
        int t03 = d[y][0] - d[y][3], t12 = d[y][1] - d[y][2];
        t[0][y] = (int16_t)(s03 + s12);
        t[1][y] = (int16_t)(2 * t03 + t12);
        t[2][y] = (int16_t)(s03 - s12);
        t[3][y] = (int16_t)(t03 - 2 * t12);
    }
    for (int u = 0; u < 4; u++)
    {
        int s03 = t[u][0] + t[u][3], s12 = t[u][1] + t[u][2];
        int t03 = t[u][0] - t[u][3], t12 = t[u][1] - t[u][2];
        dct[u * 4 + 0] = (int16_t)(s03 + s12);
        dct[u * 4 + 1] = (int16_t)(2 * t03 + t12);
        dct[u * 4 + 2] = (int16_t)(s03 - s12);
        dct[u * 4 + 3] = (int16_t)(t03 - 2 * t12);
    }
}

// The horizontal pass runs first, then the vertical. The halvings drop bits, so swapping the
// passes could change the result and break the match with a decoder.
void vesk_dct_inverse_4x4(pixel *p_dst, const int16_t dct[16])
{
    int16_t t[4][4]; // t[v][x]
    for (int v = 0; v < 4; v++)
    {
        int c0 = dct[0 + v], c1 = dct[4 + v], c2 = dct[8 + v], c3 = dct[12 + v];
        int s02 = c0 + c2, t02 = c0 - c2;
        int s13 = c1 + (c3 >> 1), t13 = (c1 >> 1) - c3;
        t[v][0] = (int16_t)(s02 + s13);
        t[v][1] = (int16_t)(t02 + t13);
        t[v][2] = (int16_t)(t02 - t13);
        t[v][3] = (int16_t)(s02 - s13);
    }
    for (int x = 0; x < 4; x++)
    {
        int c0 = t[0][x], c1 = t[1][x], c2 = t[2][x], c3 = t[3][x];
        int s02 = c0 + c2, t02 = c0 - c2;
        int s13 = c1 + (c3 >> 1), t13 = (c1 >> 1) - c3;
        int r[4] = {s02 + s13, t02 + t13, t02 - t13, s02 - s13};
        for (int y = 0; y < 4; y++)
        {
            // p_dst holds the prediction on entry and the reconstruction on return. Adding 32
            // before the shift by 6 rounds to nearest, and the clip keeps the sum in the sample
            // range.
            pixel *p = &p_dst[y * VESK_FDEC_STRIDE + x];
            *p = vesk_clip_pixel(*p + (((int16_t)r[y] + 32) >> 6));
        }
    }
}

// Gives the same result as vesk_dct_inverse_4x4 with all other coefficients zero, since the DC
// then reaches each sample unchanged. The shift rounds down after the bias: dc 100 adds 132 >> 6 =
// 2, and dc -100 adds -68 >> 6 = -2.
static void dc_add_4x4(pixel *p_dst, int dc)
{
    int add = (dc + 32) >> 6;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            p_dst[y * VESK_FDEC_STRIDE + x] = vesk_clip_pixel(p_dst[y * VESK_FDEC_STRIDE + x] + add);
}

void vesk_dct_forward_dc_8x8(int16_t dct[4], const pixel *pix1, const pixel *pix2)
{
    int s[4];
    for (int k = 0; k < 4; k++)
    {
        // The plain sum of a 4x4 residual equals dct[0] of vesk_dct_forward_4x4, so no full
        // transform is needed.
        int sum = 0;
        const pixel *a = pix1 + 4 * (k & 1) + 4 * (k >> 1) * VESK_FENC_STRIDE;
        const pixel *b = pix2 + 4 * (k & 1) + 4 * (k >> 1) * VESK_FDEC_STRIDE;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                sum += a[y * VESK_FENC_STRIDE + x] - b[y * VESK_FDEC_STRIDE + x];
        s[k] = sum;
    }
    // A 2x2 Hadamard over the four sums, stored column by column: dct[1] is top minus bottom and
    // dct[2] left minus right. Sums of 1, 2, 3, 4 give 10, -4, -2, 0.
    int a = s[0] + s[1], b = s[2] + s[3], c = s[0] - s[1], e = s[2] - s[3];
    dct[0] = (int16_t)(a + b);
    dct[1] = (int16_t)(a - b);
    dct[2] = (int16_t)(c + e);
    dct[3] = (int16_t)(c - e);
}

// Expects one finished DC per 4x4 block, in raster order; no Hadamard is undone here.
void vesk_dct_inverse_dc_8x8(pixel *p_dst, const int16_t dct[4])
{
    for (int k = 0; k < 4; k++)
        dc_add_4x4(p_dst + 4 * (k & 1) + 4 * (k >> 1) * VESK_FDEC_STRIDE, dct[k]);
}

// The DCs are read row by row, the order in which vesk_dct_dc_hadamard_inverse_4x4 leaves them,
// and not in the 8x8-region order of the block functions.
void vesk_dct_inverse_dc_16x16(pixel *p_dst, const int16_t dct[16])
{
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            dc_add_4x4(p_dst + 4 * c + 4 * r * VESK_FDEC_STRIDE, dct[r * 4 + c]);
}

// Region forms: a B x B block of sub-blocks of S x S samples, in 8x8-region order
// (block k of four at horizontal offset S*(k&1), vertical S*(k>>1); sixteen by region).
template <int S>
static inline int sub_block_x(int k) { return S * ((k & 1) | ((k >> 1) & 2)); }
// Bits 0 and 2 of k select the column, bits 1 and 3 the row. With S = 4, block 6 is the third
// block of the top right region, at x = 8 and y = 4.
template <int S>
static inline int sub_block_y(int k) { return S * (((k >> 1) & 1) | ((k >> 2) & 2)); }

// The transform is a template argument, so each region function has its callee fixed at compile
// time. NC is the number of coefficients per block and must match what FORWARD writes.
template <int S, int COUNT, int NC, void (*FORWARD)(int16_t *, const pixel *, const pixel *)>
static void forward_region(int16_t (*dct)[NC], const pixel *pix1, const pixel *pix2)
{
    for (int k = 0; k < COUNT; k++)
        FORWARD(dct[k], pix1 + sub_block_x<S>(k) + sub_block_y<S>(k) * VESK_FENC_STRIDE,
                pix2 + sub_block_x<S>(k) + sub_block_y<S>(k) * VESK_FDEC_STRIDE);
}

// C is const int16_t for the 4x4 inverse and plain int16_t for the 8x8 one, which uses its
// coefficients as working space.
template <int S, int COUNT, int NC, typename C, void (*INVERSE)(pixel *, C *)>
static void inverse_region(pixel *p_dst, C (*dct)[NC])
{
    for (int k = 0; k < COUNT; k++)
        INVERSE(p_dst + sub_block_x<S>(k) + sub_block_y<S>(k) * VESK_FDEC_STRIDE, dct[k]);
}

void vesk_dct_forward_8x8(int16_t dct[4][16], const pixel *pix1, const pixel *pix2)
{
    forward_region<4, 4, 16, vesk_dct_forward_4x4>(dct, pix1, pix2);
}

void vesk_dct_forward_16x16(int16_t dct[16][16], const pixel *pix1, const pixel *pix2)
{
    forward_region<4, 16, 16, vesk_dct_forward_4x4>(dct, pix1, pix2);
}

void vesk_dct_inverse_8x8(pixel *p_dst, const int16_t dct[4][16])
{
    inverse_region<4, 4, 16, const int16_t, vesk_dct_inverse_4x4>(p_dst, dct);
}

void vesk_dct_inverse_16x16(pixel *p_dst, const int16_t dct[16][16])
{
    inverse_region<4, 16, 16, const int16_t, vesk_dct_inverse_4x4>(p_dst, dct);
}

// ---- 8x8 transform ----

// One-dimensional forward 8-point butterflies; in and out may be strided views.
static inline void forward8_1d(int s[8], int o[8])
{
    // Even outputs come from the sums of mirrored samples (a0 to a3), odd ones from their
    // differences (e0 to e3). The gain isn't normalised: eight inputs of 1 give o[0] = 8, so a
    // flat 8x8 residual of 1 ends as dct[0] = 64.
    int a0 = (s[0] + s[7]) + (s[3] + s[4]);
    int a1 = (s[1] + s[6]) + (s[2] + s[5]);
    int a2 = (s[0] + s[7]) - (s[3] + s[4]);
    int a3 = (s[1] + s[6]) - (s[2] + s[5]);
    int e0 = s[0] - s[7], e1 = s[1] - s[6], e2 = s[2] - s[5], e3 = s[3] - s[4];
    int a4 = e1 + e2 + e0 + (e0 >> 1);
    int a5 = e0 - e3 - (e2 + (e2 >> 1));
    int a6 = e0 + e3 - (e1 + (e1 >> 1));
    int a7 = e1 - e2 + e3 + (e3 >> 1);
    o[0] = a0 + a1;
    o[1] = a4 + (a7 >> 2);
    o[2] = a2 + (a3 >> 1);
    o[3] = a5 + (a6 >> 2);
    o[4] = a0 - a1;
    o[5] = a6 - (a5 >> 2);
    o[6] = (a2 >> 1) - a3;
    o[7] = (a4 >> 2) - a7;
}

// The standard's 8-point inverse butterflies (clause 8.5.13.2).
static inline void inverse8_1d(int d[8], int o[8])
{
    int e0 = d[0] + d[4];
    int e1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
    int e2 = d[0] - d[4];
    int e3 = d[1] + d[7] - d[3] - (d[3] >> 1);
    int e4 = (d[2] >> 1) - d[6];
    int e5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
    int e6 = d[2] + (d[6] >> 1);
    int e7 = d[3] + d[5] + d[1] + (d[1] >> 1);
    // Outputs k and 7 - k below are the sum and difference of the same even part (f0, f2, f4, f6)
    // and odd part (f7, f5, f3, f1).
    int f0 = e0 + e6, f1 = e1 + (e7 >> 2), f2 = e2 + e4, f3 = e3 + (e5 >> 2);
    int f4 = e2 - e4, f5 = (e3 >> 2) - e5, f6 = e0 - e6, f7 = e7 - (e1 >> 2);
    o[0] = f0 + f7;
    o[1] = f2 + f5;
    o[2] = f4 + f3;
    o[3] = f6 + f1;
    o[4] = f6 - f1;
    o[5] = f4 - f3;
    o[6] = f2 - f5;
    o[7] = f0 - f7;
}

void vesk_dct_forward8_8x8(int16_t dct[64], const pixel *pix1, const pixel *pix2)
{
    int16_t d[8][8];
    pixel_sub<8>(d, pix1, pix2);
    int s[8], o[8];
    // Each column is copied to s before it is overwritten, so the pass can work in place in d.
    for (int x = 0; x < 8; x++) // vertical pass: d[v][x]
    {
        for (int y = 0; y < 8; y++)
            s[y] = d[y][x];
        forward8_1d(s, o);
        for (int v = 0; v < 8; v++)
            d[v][x] = (int16_t)o[v];
    }
    for (int v = 0; v < 8; v++) // horizontal pass
    {
        for (int x = 0; x < 8; x++)
            s[x] = d[v][x];
        forward8_1d(s, o);
        // Transposed on output, which gives the same column-by-column layout as the 4x4 transform.
        for (int u = 0; u < 8; u++)
            dct[u * 8 + v] = (int16_t)o[u];
    }
}

// Overwrites dct with the rounding bias and the intermediate results, so the caller can't use the
// coefficients afterwards.
void vesk_dct_inverse8_8x8(pixel *p_dst, int16_t dct[64])
{
    int s[8], o[8];
    // The DC reaches each of the 64 outputs with weight one and no shift, so adding 32 here once
    // rounds them all; the final step then needs only >> 6. For dct[0] = 64 alone, each sample
    // gains 96 >> 6 = 1.
    dct[0] = (int16_t)(dct[0] + 32);
    for (int v = 0; v < 8; v++) // rows of the standard: over u, result over x into dct[x*8+v]
    {
        for (int u = 0; u < 8; u++)
            s[u] = dct[u * 8 + v];
        inverse8_1d(s, o);
        for (int x = 0; x < 8; x++)
            dct[x * 8 + v] = (int16_t)o[x];
    }
    for (int x = 0; x < 8; x++)
    {
        for (int v = 0; v < 8; v++)
            s[v] = dct[x * 8 + v];
        inverse8_1d(s, o);
        for (int y = 0; y < 8; y++)
        {
            pixel *p = &p_dst[y * VESK_FDEC_STRIDE + x];
            *p = vesk_clip_pixel(*p + ((int16_t)o[y] >> 6));
        }
    }
}

void vesk_dct_forward8_16x16(int16_t dct[4][64], const pixel *pix1, const pixel *pix2)
{
    forward_region<8, 4, 64, vesk_dct_forward8_8x8>(dct, pix1, pix2);
}

void vesk_dct_inverse8_16x16(pixel *p_dst, int16_t dct[4][64])
{
    inverse_region<8, 4, 64, int16_t, vesk_dct_inverse8_8x8>(p_dst, dct);
}

// ---- luma DC Hadamard ----

template <bool FORWARD>
static void dc_hadamard(int16_t d[16])
{
    // The first pass writes its results transposed, so the output is transposed relative to the
    // input. The forward call takes DCs in raster order and yields them column by column, and the
    // inverse call turns them back to raster order.
    int16_t tmp[16];
    for (int g = 0; g < 4; g++)
    {
        int s01 = d[4 * g + 0] + d[4 * g + 1], t01 = d[4 * g + 0] - d[4 * g + 1];
        int s23 = d[4 * g + 2] + d[4 * g + 3], t23 = d[4 * g + 2] - d[4 * g + 3];
        tmp[0 * 4 + g] = (int16_t)(s01 + s23);
        tmp[1 * 4 + g] = (int16_t)(s01 - s23);
        tmp[2 * 4 + g] = (int16_t)(t01 - t23);
        tmp[3 * 4 + g] = (int16_t)(t01 + t23);
    }
    for (int g = 0; g < 4; g++)
    {
        int s01 = tmp[4 * g + 0] + tmp[4 * g + 1], t01 = tmp[4 * g + 0] - tmp[4 * g + 1];
        int s23 = tmp[4 * g + 2] + tmp[4 * g + 3], t23 = tmp[4 * g + 2] - tmp[4 * g + 3];
        // The signs are ordered by rising frequency: ++++, ++--, +--+, +-+-.
        int r[4] = {s01 + s23, s01 - s23, t01 - t23, t01 + t23};
        // Only the forward direction halves, with rounding. Sixteen DCs of 4080, the largest from
        // differences of 255, sum to 65280, which fits int16_t only once halved to 32640. Forward
        // followed by inverse scales by 8 in all: sixteen inputs of 16 become a single 128, then
        // sixteen values of 128.
        for (int k = 0; k < 4; k++)
            d[4 * g + k] = (int16_t)(FORWARD ? (r[k] + 1) >> 1 : r[k]);
    }
}

void vesk_dct_dc_hadamard_4x4(int16_t d[16]) { dc_hadamard<true>(d); }
void vesk_dct_dc_hadamard_inverse_4x4(int16_t d[16]) { dc_hadamard<false>(d); }

void vesk_dct_init(uint32_t cpu, vesk_dct_functions_t *dctf)
{
    dctf->forward_4x4 = vesk_dct_forward_4x4;
    dctf->inverse_4x4 = vesk_dct_inverse_4x4;
    dctf->forward_8x8 = vesk_dct_forward_8x8;
    dctf->forward_dc_8x8 = vesk_dct_forward_dc_8x8;
    dctf->inverse_8x8 = vesk_dct_inverse_8x8;
    dctf->inverse_dc_8x8 = vesk_dct_inverse_dc_8x8;
    dctf->forward_16x16 = vesk_dct_forward_16x16;
    dctf->inverse_16x16 = vesk_dct_inverse_16x16;
    dctf->inverse_dc_16x16 = vesk_dct_inverse_dc_16x16;
    dctf->forward8_8x8 = vesk_dct_forward8_8x8;
    dctf->inverse8_8x8 = vesk_dct_inverse8_8x8;
    dctf->forward8_16x16 = vesk_dct_forward8_16x16;
    dctf->inverse8_16x16 = vesk_dct_inverse8_16x16;
    dctf->dc_hadamard_4x4 = vesk_dct_dc_hadamard_4x4;
    dctf->dc_hadamard_inverse_4x4 = vesk_dct_dc_hadamard_inverse_4x4;

    // Must stay last, so that the portable functions assigned above can't overwrite an entry it
    // sets.
    vesk_dct_init_x86(cpu, dctf);
}

// ---- scans ----

template <int N, int FIELD>
static void scan(int16_t *level, const int16_t *dct)
{
    // The order tables hold positions in the column-by-column layout, so dct must not be passed in
    // row order.
    const uint8_t *order = N == 4 ? vesk_scan4_order[FIELD] : vesk_scan8_order[FIELD];
    for (int i = 0; i < N * N; i++)
        level[i] = dct[order[i]];
}

// Levels from 'first' on are source minus prediction in scan order; the source block is
// then copied into the reconstruction. Returns whether any of those levels is non-zero.
template <int N, int FIELD>
static int diff_scan(int16_t *level, const pixel *p_src, pixel *p_dst, int first)
{
    const uint8_t *order = N == 4 ? vesk_scan4_order[FIELD] : vesk_scan8_order[FIELD];
    int nz = 0;
    for (int i = first; i < N * N; i++)
    {
        // Splits a column-by-column position back into coordinates: with N = 4, position 4 is x =
        // 1, y = 0.
        int x = order[i] / N, y = order[i] % N;
        level[i] = (int16_t)(p_src[y * VESK_FENC_STRIDE + x] - p_dst[y * VESK_FDEC_STRIDE + x]);
        nz |= level[i];
    }
    // Must follow the loop above, which still needs the prediction in p_dst. The copy makes the
    // reconstruction equal to the source; its length of N bytes relies on one-byte samples.
    for (int y = 0; y < N; y++)
        memcpy(p_dst + y * VESK_FDEC_STRIDE, p_src + y * VESK_FENC_STRIDE, N);
    return nz != 0;
}

// The DC difference is taken before diff_scan replaces p_dst with the source. It goes out through
// dc and level[0] is set to zero, so the return value speaks for the other fifteen levels only.
template <int FIELD>
static int diff_scan_ac(int16_t level[16], const pixel *p_src, pixel *p_dst, int16_t *dc)
{
    *dc = (int16_t)(p_src[0] - p_dst[0]);
    level[0] = 0;
    return diff_scan<4, FIELD>(level, p_src, p_dst, 1);
}

void vesk_scan_frame_8x8(int16_t level[64], const int16_t dct[64]) { scan<8, 0>(level, dct); }
void vesk_scan_frame_4x4(int16_t level[16], const int16_t dct[16]) { scan<4, 0>(level, dct); }
void vesk_scan_field_8x8(int16_t level[64], const int16_t dct[64]) { scan<8, 1>(level, dct); }
void vesk_scan_field_4x4(int16_t level[16], const int16_t dct[16]) { scan<4, 1>(level, dct); }

int vesk_scan_frame_diff_8x8(int16_t level[64], const pixel *p_src, pixel *p_dst)
{
    return diff_scan<8, 0>(level, p_src, p_dst, 0);
}
int vesk_scan_frame_diff_4x4(int16_t level[16], const pixel *p_src, pixel *p_dst)
{
    return diff_scan<4, 0>(level, p_src, p_dst, 0);
}
int vesk_scan_field_diff_8x8(int16_t level[64], const pixel *p_src, pixel *p_dst)
{
    return diff_scan<8, 1>(level, p_src, p_dst, 0);
}
int vesk_scan_field_diff_4x4(int16_t level[16], const pixel *p_src, pixel *p_dst)
{
    return diff_scan<4, 1>(level, p_src, p_dst, 0);
}
int vesk_scan_frame_diff_ac_4x4(int16_t level[16], const pixel *p_src, pixel *p_dst, int16_t *dc)
{
    return diff_scan_ac<0>(level, p_src, p_dst, dc);
}
int vesk_scan_field_diff_ac_4x4(int16_t level[16], const pixel *p_src, pixel *p_dst, int16_t *dc)
{
    return diff_scan_ac<1>(level, p_src, p_dst, dc);
}

// Deals the 64 levels out in turn to four blocks of 16: block 1 gets source levels 1, 5, 9 and so
// on up to 61. Each block keeps scan order, with its low frequencies first.
void vesk_scan_interleave_8x8_cavlc(int16_t dst[64], const int16_t src[64], uint8_t *nnz)
{
    for (int k = 0; k < 4; k++)
    {
        int nz = 0;
        for (int j = 0; j < 16; j++)
        {
            dst[k * 16 + j] = src[k + 4 * j];
            nz |= src[k + 4 * j];
        }
        // Stores a 0 or 1 flag, not a count, in a map with eight entries per row: blocks 0 to 3 go
        // to nnz[0], nnz[1], nnz[8] and nnz[9].
        nnz[(k & 1) + 8 * (k >> 1)] = nz != 0;
    }
}

// Frame and field scans are chosen as a whole set, so the transform and no-transform paths agree
// on the order. A change of b_interlaced needs a new call.
void vesk_scan_init(uint32_t cpu, vesk_scan_functions_t *sf, int b_interlaced)
{
    if (!b_interlaced)
    {
        sf->scan_8x8 = vesk_scan_frame_8x8;
        sf->scan_4x4 = vesk_scan_frame_4x4;
        sf->diff_scan_8x8 = vesk_scan_frame_diff_8x8;
        sf->diff_scan_4x4 = vesk_scan_frame_diff_4x4;
        sf->diff_scan_ac_4x4 = vesk_scan_frame_diff_ac_4x4;
    }
    else
    {
        sf->scan_8x8 = vesk_scan_field_8x8;
        sf->scan_4x4 = vesk_scan_field_4x4;
        sf->diff_scan_8x8 = vesk_scan_field_diff_8x8;
        sf->diff_scan_4x4 = vesk_scan_field_diff_4x4;
        sf->diff_scan_ac_4x4 = vesk_scan_field_diff_ac_4x4;
    }
    // Works on levels already in scan order, so one version serves both frame and field.
    sf->interleave_8x8_cavlc = vesk_scan_interleave_8x8_cavlc;
    vesk_scan_init_x86(cpu, sf, b_interlaced);
}
