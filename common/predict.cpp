// Intra predictors, the 8x8 reference filter and the prediction set-ups.
#include "common/predict.h"

#include <cstring>

// Builds intra predictions by filling a block of the reconstruction buffer from samples next to
// it: the row above, the column to the left and, for some directions, the corner and the
// above-right samples. Templates over the block size hold the arithmetic, and thin named wrappers
// fix the size and shift for each block kind. For 8x8 luma the work has two steps: the filter
// first writes smoothed neighbours into an edge array, then a predictor reads that array instead
// of the buffer. The set-ups store the wrappers in tables indexed by mode and then hand each table
// to its x86 routine.
constexpr int FDEC = VESK_FDEC_STRIDE;

// Availability bits of the edge filter.
constexpr int NEIGHBOR_TOPRIGHT = 4, NEIGHBOR_TOPLEFT = 8;
// These bits say what to produce, while the NEIGHBOR bits say what exists; the value 4 occurs in
// both masks, so the two arguments must not be swapped. FILTER_TOPRIGHT is tested only inside the
// FILTER_TOP branch, so on its own it produces nothing.
constexpr int FILTER_LEFT = 1, FILTER_TOP = 2, FILTER_TOPRIGHT = 4;

// memset keeps only the low byte of the value, so callers must pass something in 0..255; rounded
// averages of samples meet this.
template <int W, int H>
static inline void fill(pixel *p_dst, int value)
{
    for (int y = 0; y < H; y++)
        memset(p_dst + y * FDEC, value, W);
}

// The start offset lets chroma DC sum each half of the row above separately.
static inline int sum_top(const pixel *p_dst, int x0, int n)
{
    int s = 0;
    for (int x = x0; x < x0 + n; x++)
        s += p_dst[x - FDEC];
    return s;
}

// Steps by the stride through the column just left of the block, which prediction does not
// overwrite.
static inline int sum_left(const pixel *p_dst, int y0, int n)
{
    int s = 0;
    for (int y = y0; y < y0 + n; y++)
        s += p_dst[y * FDEC - 1];
    return s;
}

// ---- V, H, DC and plane of the square kinds (16x16, chroma 8x8, 4x4) ----

template <int N>
static void predict_v(pixel *p_dst)
{
    for (int y = 0; y < N; y++)
        memcpy(p_dst + y * FDEC, p_dst - FDEC, N);
}

// Each row repeats its own left neighbour, which lies outside the block and so survives the
// writes.
template <int N>
static void predict_h(pixel *p_dst)
{
    for (int y = 0; y < N; y++)
        memset(p_dst + y * FDEC, p_dst[y * FDEC - 1], N);
}

// DC over N top and N left samples: (sum + N) >> log2(2N).
template <int N, int SHIFT>
static void predict_dc(pixel *p_dst)
{
    // Both sums are finished before the fill. With N = 4, a top row of 100s and a left column of
    // 50s give (600 + 4) >> 3 = 75.
    fill<N, N>(p_dst, (sum_top(p_dst, 0, N) + sum_left(p_dst, 0, N) + N) >> SHIFT);
}

// Only N samples are averaged here, so SHIFT is log2(N), one less than in predict_dc for the same
// size, and the rounding term is N / 2.
template <int N, int SHIFT>
static void predict_dc_left(pixel *p_dst)
{
    fill<N, N>(p_dst, (sum_left(p_dst, 0, N) + N / 2) >> SHIFT);
}

template <int N, int SHIFT>
static void predict_dc_top(pixel *p_dst)
{
    fill<N, N>(p_dst, (sum_top(p_dst, 0, N) + N / 2) >> SHIFT);
}

// Reads no neighbours, so it works for a block that has none.
template <int N>
static void predict_dc_128(pixel *p_dst)
{
    fill<N, N>(p_dst, 128);
}

// Plane: gradients from the top row and left column around their centres; 16x16 scales
// them by 5/64, chroma by 17/32.
template <int N>
static void predict_p(pixel *p_dst)
{
    const pixel *top = p_dst - FDEC;
    auto left = [&](int y) { return (int)p_dst[y * FDEC - 1]; }; // left(-1) is the top-left
    int gh = 0, gv = 0;
    // Sample pairs are taken symmetrically about index N / 2 - 1 and weighted by their distance
    // from it. In the last round the lower index is -1, so both gradients use the top-left sample.
    for (int i = 0; i < N / 2; i++)
    {
        gh += (i + 1) * (top[N / 2 + i] - top[N / 2 - 2 - i]);
        gv += (i + 1) * (left(N / 2 + i) - left(N / 2 - 2 - i));
    }
    // b and c are slopes in 1/32 of a sample. A top row rising by 1 per column gives gh = 408 for
    // N = 16 and (2040 + 32) >> 6 = 32; for N = 8 it gives gh = 60 and (1020 + 16) >> 5 = 32.
    int b = N == 16 ? (5 * gh + 32) >> 6 : (17 * gh + 16) >> 5;
    int c = N == 16 ? (5 * gv + 32) >> 6 : (17 * gv + 16) >> 5;
    // The centre value is the mean of the two far-end samples scaled by 32. Stepping back N / 2 -
    // 1 columns and rows reaches the block's first sample, and the final 16 rounds the later shift
    // by 5.
    int i00 = 16 * (top[N - 1] + left(N - 1)) - (N / 2 - 1) * (b + c) + 16;
    for (int y = 0; y < N; y++, i00 += c)
    {
        int pix = i00;
        // The plane is extrapolated and can leave the sample range, hence the clip on each pixel.
        for (int x = 0; x < N; x++, pix += b)
            p_dst[y * FDEC + x] = vesk_clip_pixel(pix >> 5);
    }
}

void vesk_predict_i16_v(pixel *p_dst) { predict_v<16>(p_dst); }
void vesk_predict_i16_h(pixel *p_dst) { predict_h<16>(p_dst); }
// The second template argument is the log2 of the number of samples averaged: 32 here, but 16 for
// the left-only and top-only forms.
void vesk_predict_i16_dc(pixel *p_dst) { predict_dc<16, 5>(p_dst); }
void vesk_predict_i16_p(pixel *p_dst) { predict_p<16>(p_dst); }
void vesk_predict_i16_dc_left(pixel *p_dst) { predict_dc_left<16, 4>(p_dst); }
void vesk_predict_i16_dc_top(pixel *p_dst) { predict_dc_top<16, 4>(p_dst); }
void vesk_predict_i16_dc_128(pixel *p_dst) { predict_dc_128<16>(p_dst); }

// ---- chroma 8x8: DC by 4x4 quadrant ----

static void chroma_dc_fill(pixel *p_dst, int tl, int tr, int bl, int br)
{
    fill<4, 4>(p_dst, tl);
    fill<4, 4>(p_dst + 4, tr);
    fill<4, 4>(p_dst + 4 * FDEC, bl);
    fill<4, 4>(p_dst + 4 * FDEC + 4, br);
}

void vesk_predict_i8c_dc(pixel *p_dst)
{
    int s0 = sum_top(p_dst, 0, 4), s1 = sum_top(p_dst, 4, 4);
    int s2 = sum_left(p_dst, 0, 4), s3 = sum_left(p_dst, 4, 4);
    // The quadrants on the main diagonal average both edges, while top-right uses only the top and
    // bottom-left only the left. Sums s0 = 40, s1 = 80, s2 = 40, s3 = 120 give 10, 20, 30 and 25.
    chroma_dc_fill(p_dst, (s0 + s2 + 4) >> 3, (s1 + 2) >> 2, (s3 + 2) >> 2, (s1 + s3 + 4) >> 3);
}

void vesk_predict_i8c_dc_top(pixel *p_dst)
{
    // With only the top row, the upper and lower quadrants of each half get the same value.
    int s0 = (sum_top(p_dst, 0, 4) + 2) >> 2, s1 = (sum_top(p_dst, 4, 4) + 2) >> 2;
    chroma_dc_fill(p_dst, s0, s1, s0, s1);
}

void vesk_predict_i8c_dc_left(pixel *p_dst)
{
    // With only the left column, the two quadrants side by side get the same value.
    int s2 = (sum_left(p_dst, 0, 4) + 2) >> 2, s3 = (sum_left(p_dst, 4, 4) + 2) >> 2;
    chroma_dc_fill(p_dst, s2, s2, s3, s3);
}

void vesk_predict_i8c_h(pixel *p_dst) { predict_h<8>(p_dst); }
void vesk_predict_i8c_v(pixel *p_dst) { predict_v<8>(p_dst); }
void vesk_predict_i8c_p(pixel *p_dst) { predict_p<8>(p_dst); }
void vesk_predict_i8c_dc_128(pixel *p_dst) { predict_dc_128<8>(p_dst); }

// ---- directional modes of 4x4 and 8x8 luma ----
//
// Written once over the neighbour accessors top(x), x = -1..2N-1, and left(y), y = -1..N-1,
// where index -1 is the top-left sample: the 4x4 predictors read the reconstruction buffer,
// the 8x8 ones the filtered edge array.

struct fdec_neighbors
{
    // Points at the block's first sample. Down-left and vertical-left prediction read top(x)
    // beyond the block width, so the above-right samples must already be in the row above.
    const pixel *p;
    int top(int x) const { return p[x - FDEC]; }
    int left(int y) const { return p[y * FDEC - 1]; }
};

struct edge_neighbors
{
    // Left samples run backwards from edge[14], which makes top(-1) and left(-1) both land on the
    // corner at edge[15].
    const uint8_t *edge;
    int top(int x) const { return edge[16 + x]; }
    int left(int y) const { return edge[14 - y]; }
};

// Three-tap smoothing with rounding; repeating the last argument gives the (a + 3b + 2) >> 2 form
// used where a row or column ends.
static inline int f3(int a, int b, int c) { return (a + 2 * b + c + 2) >> 2; }
static inline int f2(int a, int b) { return (a + b + 1) >> 1; }

template <int N, typename P>
static void predict_ddl(pixel *p_dst, P p)
{
    // The value depends only on x + y. The last pixel would need top(2N), one past the available
    // row, so top(2N - 1) is counted again in its place.
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
            p_dst[y * FDEC + x] = (pixel)(x == N - 1 && y == N - 1
                                              ? (p.top(2 * N - 2) + 3 * p.top(2 * N - 1) + 2) >> 2
                                              : f3(p.top(x + y), p.top(x + y + 1), p.top(x + y + 2)));
}

template <int N, typename P>
static void predict_ddr(pixel *p_dst, P p)
{
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
        {
            // The value depends only on x - y: above the diagonal it comes from the top, below it
            // from the left, and on it from the corner. For x = 3, y = 1 it is f3 of top(0),
            // top(1) and top(2).
            int v;
            if (x > y)
                v = f3(p.top(x - y - 2), p.top(x - y - 1), p.top(x - y));
            else if (x < y)
                v = f3(p.left(y - x - 2), p.left(y - x - 1), p.left(y - x));
            else
                v = f3(p.top(0), p.top(-1), p.left(0));
            p_dst[y * FDEC + x] = (pixel)v;
        }
}

// The same neighbours seen across the block's diagonal: HD is VR transposed.
template <typename P>
struct transposed
{
    // Swapping the accessors is enough because index -1 names the corner on both sides.
    P p;
    int top(int x) const { return p.left(x); }
    int left(int y) const { return p.top(y); }
};

// VR, or HD when TRANSPOSE is set (computed as VR over the transposed neighbours and
// stored transposed).
template <int N, bool TRANSPOSE, typename P>
static void predict_vr_hd(pixel *p_dst, P p)
{
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
        {
            // z picks the case: even and non-negative averages two top samples, odd and positive
            // filters three, -1 filters around the corner, and lower values walk down the left
            // column. For x = 0, y = 3, z is -3 and the samples are left(2), left(1) and left(0).
            int z = 2 * x - y, v;
            int i = x - (y >> 1);
            if (z >= 0 && !(z & 1))
                v = f2(p.top(i - 1), p.top(i));
            else if (z >= 0)
                v = f3(p.top(i - 2), p.top(i - 1), p.top(i));
            else if (z == -1)
                v = f3(p.left(0), p.left(-1), p.top(0));
            else
                v = f3(p.left(y - 2 * x - 1), p.left(y - 2 * x - 2), p.left(y - 2 * x - 3));
            p_dst[TRANSPOSE ? x * FDEC + y : y * FDEC + x] = (pixel)v;
        }
}

template <int N, typename P>
static void predict_vr(pixel *p_dst, P p)
{
    predict_vr_hd<N, false>(p_dst, p);
}

template <int N, typename P>
static void predict_hd(pixel *p_dst, P p)
{
    predict_vr_hd<N, true>(p_dst, transposed<P>{p});
}

template <int N, typename P>
static void predict_vl(pixel *p_dst, P p)
{
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
        {
            // Every two rows move one sample to the right; even rows average two samples and odd
            // rows filter three. For N = 8 the highest index read is 7 + 3 + 2 = 12.
            int i = x + (y >> 1);
            p_dst[y * FDEC + x] =
                (pixel)(y & 1 ? f3(p.top(i), p.top(i + 1), p.top(i + 2)) : f2(p.top(i), p.top(i + 1)));
        }
}

template <int N, typename P>
static void predict_hu(pixel *p_dst, P p)
{
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
        {
            // Uses the left column only. For N = 4, z = 3 still filters left(1) to left(3), z = 5
            // counts left(3) three times, and larger z repeats left(3), so no index passes N - 1.
            int z = x + 2 * y, v;
            int i = y + (x >> 1);
            if (z > 2 * N - 3)
                v = p.left(N - 1);
            else if (z == 2 * N - 3)
                v = (p.left(N - 2) + 3 * p.left(N - 1) + 2) >> 2;
            else if (z & 1)
                v = f3(p.left(i), p.left(i + 1), p.left(i + 2));
            else
                v = f2(p.left(i), p.left(i + 1));
            p_dst[y * FDEC + x] = (pixel)v;
        }
}

// ---- 4x4 ----

void vesk_predict_i4_v(pixel *p_dst) { predict_v<4>(p_dst); }
void vesk_predict_i4_h(pixel *p_dst) { predict_h<4>(p_dst); }
void vesk_predict_i4_dc(pixel *p_dst) { predict_dc<4, 3>(p_dst); }
void vesk_predict_i4_dc_left(pixel *p_dst) { predict_dc_left<4, 2>(p_dst); }
void vesk_predict_i4_dc_top(pixel *p_dst) { predict_dc_top<4, 2>(p_dst); }
void vesk_predict_i4_dc_128(pixel *p_dst) { predict_dc_128<4>(p_dst); }
void vesk_predict_i4_ddl(pixel *p_dst) { predict_ddl<4>(p_dst, fdec_neighbors{p_dst}); }
void vesk_predict_i4_ddr(pixel *p_dst) { predict_ddr<4>(p_dst, fdec_neighbors{p_dst}); }
void vesk_predict_i4_vr(pixel *p_dst) { predict_vr<4>(p_dst, fdec_neighbors{p_dst}); }
void vesk_predict_i4_hd(pixel *p_dst) { predict_hd<4>(p_dst, fdec_neighbors{p_dst}); }
void vesk_predict_i4_vl(pixel *p_dst) { predict_vl<4>(p_dst, fdec_neighbors{p_dst}); }
void vesk_predict_i4_hu(pixel *p_dst) { predict_hu<4>(p_dst, fdec_neighbors{p_dst}); }

// ---- 8x8 ----

void vesk_predict_i8_filter(const pixel *p_src, uint8_t edge[33], int i_neighbor, int i_filters)
{
    auto t = [&](int x) { return (int)p_src[x - FDEC]; }; // t(-1) is the top-left
    auto l = [&](int y) { return (int)p_src[y * FDEC - 1]; };
    if (i_filters & FILTER_LEFT)
    {
        // The corner is computed without an availability test, so it has meaning only when the
        // left, top and corner samples are all present.
        edge[15] = (uint8_t)f3(t(0), t(-1), l(0));
        // Without a top-left sample, l(0) takes its place and ends up weighted three times.
        edge[14] = (uint8_t)f3(i_neighbor & NEIGHBOR_TOPLEFT ? t(-1) : l(0), l(0), l(1));
        for (int y = 1; y < 7; y++)
            edge[14 - y] = (uint8_t)f3(l(y - 1), l(y), l(y + 1));
        // No sample below the column is read, so l(7) fills that tap as well.
        edge[7] = (uint8_t)((l(6) + 3 * l(7) + 2) >> 2);
    }
    if (i_filters & FILTER_TOP)
    {
        edge[16] = (uint8_t)f3(i_neighbor & NEIGHBOR_TOPLEFT ? t(-1) : t(0), t(0), t(1));
        for (int x = 1; x < 7; x++)
            edge[16 + x] = (uint8_t)f3(t(x - 1), t(x), t(x + 1));
        edge[23] = (uint8_t)f3(t(6), t(7), i_neighbor & NEIGHBOR_TOPRIGHT ? t(8) : t(7));
        if (i_filters & FILTER_TOPRIGHT)
        {
            // When the above-right samples are missing, entries 24 to 32 all become the unfiltered
            // t(7); smoothing a constant run would give the same value.
            if (i_neighbor & NEIGHBOR_TOPRIGHT)
            {
                for (int x = 8; x < 15; x++)
                    edge[16 + x] = (uint8_t)f3(t(x - 1), t(x), t(x + 1));
                edge[31] = edge[32] = (uint8_t)((t(14) + 3 * t(15) + 2) >> 2);
            }
            else
                memset(edge + 24, t(7), 9);
        }
    }
}

template <int SHIFT>
static void predict8_dc_sum(pixel *p_dst, int sum)
{
    fill<8, 8>(p_dst, (sum + (1 << (SHIFT - 1))) >> SHIFT);
}

// Sums eight entries: first = 7 covers the left column and first = 16 the top row, so the corner
// at 15 is in neither.
static int edge_sum(const uint8_t *edge, int first)
{
    int s = 0;
    for (int i = first; i < first + 8; i++)
        s += edge[i];
    return s;
}

void vesk_predict_i8_v(pixel *p_dst, const uint8_t edge[33])
{
    for (int y = 0; y < 8; y++)
        memcpy(p_dst + y * FDEC, edge + 16, 8);
}

void vesk_predict_i8_h(pixel *p_dst, const uint8_t edge[33])
{
    for (int y = 0; y < 8; y++)
        memset(p_dst + y * FDEC, edge[14 - y], 8);
}

void vesk_predict_i8_dc(pixel *p_dst, const uint8_t edge[33]) { predict8_dc_sum<4>(p_dst, edge_sum(edge, 7) + edge_sum(edge, 16)); }
void vesk_predict_i8_dc_left(pixel *p_dst, const uint8_t edge[33]) { predict8_dc_sum<3>(p_dst, edge_sum(edge, 7)); }
void vesk_predict_i8_dc_top(pixel *p_dst, const uint8_t edge[33]) { predict8_dc_sum<3>(p_dst, edge_sum(edge, 16)); }
// Ignores the edge array, so it needs no filter pass beforehand.
void vesk_predict_i8_dc_128(pixel *p_dst, const uint8_t *) { fill<8, 8>(p_dst, 128); }
void vesk_predict_i8_ddl(pixel *p_dst, const uint8_t edge[33]) { predict_ddl<8>(p_dst, edge_neighbors{edge}); }
void vesk_predict_i8_ddr(pixel *p_dst, const uint8_t edge[33]) { predict_ddr<8>(p_dst, edge_neighbors{edge}); }
void vesk_predict_i8_vr(pixel *p_dst, const uint8_t edge[33]) { predict_vr<8>(p_dst, edge_neighbors{edge}); }
void vesk_predict_i8_hd(pixel *p_dst, const uint8_t edge[33]) { predict_hd<8>(p_dst, edge_neighbors{edge}); }
void vesk_predict_i8_vl(pixel *p_dst, const uint8_t edge[33]) { predict_vl<8>(p_dst, edge_neighbors{edge}); }
void vesk_predict_i8_hu(pixel *p_dst, const uint8_t edge[33]) { predict_hu<8>(p_dst, edge_neighbors{edge}); }

// ---- set-ups ----

void vesk_predict_i16_init(uint32_t cpu, vesk_predict_fn_t pf[7])
{
    pf[VESK_PRED_I16_V] = vesk_predict_i16_v;
    pf[VESK_PRED_I16_H] = vesk_predict_i16_h;
    pf[VESK_PRED_I16_DC] = vesk_predict_i16_dc;
    pf[VESK_PRED_I16_P] = vesk_predict_i16_p;
    pf[VESK_PRED_I16_DC_LEFT] = vesk_predict_i16_dc_left;
    pf[VESK_PRED_I16_DC_TOP] = vesk_predict_i16_dc_top;
    pf[VESK_PRED_I16_DC_128] = vesk_predict_i16_dc_128;
    // Must come after the assignments above; run earlier, any entry it installs would be
    // overwritten by the portable one.
    vesk_predict_i16_init_x86(cpu, pf);
}

void vesk_predict_i8c_init(uint32_t cpu, vesk_predict_fn_t pf[7])
{
    pf[VESK_PRED_I8C_DC] = vesk_predict_i8c_dc;
    pf[VESK_PRED_I8C_H] = vesk_predict_i8c_h;
    pf[VESK_PRED_I8C_V] = vesk_predict_i8c_v;
    pf[VESK_PRED_I8C_P] = vesk_predict_i8c_p;
    pf[VESK_PRED_I8C_DC_LEFT] = vesk_predict_i8c_dc_left;
    pf[VESK_PRED_I8C_DC_TOP] = vesk_predict_i8c_dc_top;
    pf[VESK_PRED_I8C_DC_128] = vesk_predict_i8c_dc_128;
    vesk_predict_i8c_init_x86(cpu, pf);
}

void vesk_predict_i8_init(uint32_t cpu, vesk_predict_i8_fn_t pf[12], vesk_predict_i8_filter_fn_t *predict_filter)
{
    // The 8x8 table shares the 4x4 mode numbers, so one mode index has the same meaning in both.
    pf[VESK_PRED_I4_V] = vesk_predict_i8_v;
    pf[VESK_PRED_I4_H] = vesk_predict_i8_h;
    pf[VESK_PRED_I4_DC] = vesk_predict_i8_dc;
    pf[VESK_PRED_I4_DDL] = vesk_predict_i8_ddl;
    pf[VESK_PRED_I4_DDR] = vesk_predict_i8_ddr;
    pf[VESK_PRED_I4_VR] = vesk_predict_i8_vr;
    pf[VESK_PRED_I4_HD] = vesk_predict_i8_hd;
    pf[VESK_PRED_I4_VL] = vesk_predict_i8_vl;
    pf[VESK_PRED_I4_HU] = vesk_predict_i8_hu;
    pf[VESK_PRED_I4_DC_LEFT] = vesk_predict_i8_dc_left;
    pf[VESK_PRED_I4_DC_TOP] = vesk_predict_i8_dc_top;
    pf[VESK_PRED_I4_DC_128] = vesk_predict_i8_dc_128;
    *predict_filter = vesk_predict_i8_filter;
    // The filter pointer is passed along with the table, so it too must already hold the portable
    // routine.
    vesk_predict_i8_init_x86(cpu, pf, predict_filter);
}

void vesk_predict_i4_init(uint32_t cpu, vesk_predict_fn_t pf[12])
{
    pf[VESK_PRED_I4_V] = vesk_predict_i4_v;
    pf[VESK_PRED_I4_H] = vesk_predict_i4_h;
    pf[VESK_PRED_I4_DC] = vesk_predict_i4_dc;
    pf[VESK_PRED_I4_DDL] = vesk_predict_i4_ddl;
    pf[VESK_PRED_I4_DDR] = vesk_predict_i4_ddr;
    pf[VESK_PRED_I4_VR] = vesk_predict_i4_vr;
    pf[VESK_PRED_I4_HD] = vesk_predict_i4_hd;
    pf[VESK_PRED_I4_VL] = vesk_predict_i4_vl;
    pf[VESK_PRED_I4_HU] = vesk_predict_i4_hu;
    pf[VESK_PRED_I4_DC_LEFT] = vesk_predict_i4_dc_left;
    pf[VESK_PRED_I4_DC_TOP] = vesk_predict_i4_dc_top;
    pf[VESK_PRED_I4_DC_128] = vesk_predict_i4_dc_128;
    vesk_predict_i4_init_x86(cpu, pf);
}
