// The deblocking filters and boundary strengths as templates, for the deblock_<level>.cpp
// sources. Every name here has internal linkage, so each source compiles its own copy with its
// own -m flags.
//
// The filters work on whole edges in unsigned bytes, one lane per line of samples, without
// widening: W lanes at a time (8 for the MMX2 forms, in the low half of an XMM register; 16 for
// the SSE2 forms). Every decision is a byte mask, so no line takes a branch.
// - |a - b| < t is (|a - b| -sat (t - 1)) == 0, with |a - b| from two saturating differences.
// - floor((a + b) / 2) is avg(a, b) - ((a ^ b) & 1), avg being the rounding byte average.
// - The normal filter's delta d = (4(q0 - p0) + (p1 - q1) + 4) >> 3 comes out biased:
//   avg(avg(avg(~q1, p1), 3), (p0 ^ q0) & 1) + avg(~p0, q0) = 161 + d exactly, added with unsigned
//   saturation, which caps d at 94; the clip bounds tc never pass 27.
// - The intra filter's sums are approximated by nested averages that are exact or one too high,
//   then corrected by the low bit of the exact result taken from the same sum wrapped modulo 256.
#ifndef VESK_COMMON_SIMD_DEBLOCK_FILTERS_H
#define VESK_COMMON_SIMD_DEBLOCK_FILTERS_H

#include "common/simd/byte_lanes.h"

namespace {

// ---- byte lanes ----

template <int W>
inline __m128i load_row(const pixel *p)
{
    return W == 8 ? load8(p) : load16(p);
}

template <int W>
inline void store_row(pixel *p, __m128i v)
{
    if constexpr (W == 8)
        store8(p, v);
    else
        store16(p, v);
}

inline __m128i absdiff(__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }

// All-ones where d < t, given t - 1.
inline __m128i below(__m128i d, __m128i t_minus_1)
{
    return _mm_cmpeq_epi8(_mm_subs_epu8(d, t_minus_1), _mm_setzero_si128());
}

// approx - 1 where the low bit of approx differs from bit BIT of `sum`: the correction of an
// average that is exact or one too high, `sum` being its exact numerator modulo 256.
template <int BIT>
inline __m128i correct(__m128i approx, __m128i sum)
{
    const __m128i bit = _mm_and_si128(_mm_srli_epi16(sum, BIT), bytes(1));
    return _mm_sub_epi8(approx, _mm_and_si128(_mm_xor_si128(approx, bit), bytes(1)));
}

// Each of the N bytes of tc (2 or 4) repeated four times: one per line of its quarter of the edge.
template <int N>
inline __m128i spread_tc(const int8_t *tc)
{
    int32_t v = 0;
    memcpy(&v, tc, N);
    const __m128i t = _mm_cvtsi32_si128(v);
    const __m128i t2 = _mm_unpacklo_epi8(t, t);
    return _mm_unpacklo_epi16(t2, t2);
}

// Lines where |p0 - q0| < alpha, |p1 - p0| < beta and |q1 - q0| < beta.
inline __m128i edge_mask(__m128i p1, __m128i p0, __m128i q0, __m128i q1, __m128i alpha1, __m128i beta1)
{
    const __m128i over = _mm_or_si128(_mm_subs_epu8(absdiff(p0, q0), alpha1),
                                      _mm_or_si128(_mm_subs_epu8(absdiff(p1, p0), beta1),
                                                   _mm_subs_epu8(absdiff(q1, q0), beta1)));
    return _mm_cmpeq_epi8(over, _mm_setzero_si128());
}

// p0 + d and q0 - d, clipped, with d clipped to [-tc, tc] (tc 0 leaves the line alone).
inline void apply_delta(__m128i p1, __m128i &p0, __m128i &q0, __m128i q1, __m128i tc)
{
    const __m128i ones = _mm_cmpeq_epi8(p0, p0);
    __m128i t = _mm_avg_epu8(_mm_avg_epu8(_mm_xor_si128(q1, ones), p1), bytes(3));
    t = _mm_avg_epu8(t, _mm_and_si128(_mm_xor_si128(p0, q0), bytes(1)));
    const __m128i s = _mm_adds_epu8(t, _mm_avg_epu8(_mm_xor_si128(p0, ones), q0));
    const __m128i pos = _mm_min_epu8(_mm_subs_epu8(s, bytes(161)), tc);
    const __m128i neg = _mm_min_epu8(_mm_subs_epu8(bytes(161), s), tc);
    p0 = _mm_adds_epu8(_mm_subs_epu8(p0, neg), pos);
    q0 = _mm_adds_epu8(_mm_subs_epu8(q0, pos), neg);
}

// ---- the filters of one edge, on rows of lanes ----

// The normal luma filter (boundary strengths 1 to 3): updates p1, p0, q0, q1.
inline void luma_normal(__m128i p2, __m128i &p1, __m128i &p0, __m128i &q0, __m128i &q1, __m128i q2, int alpha,
                        int beta, __m128i tc0)
{
    const __m128i beta1 = bytes(beta - 1);
    const __m128i mask = _mm_and_si128(edge_mask(p1, p0, q0, q1, bytes(alpha - 1), beta1),
                                       _mm_cmpgt_epi8(tc0, _mm_set1_epi8(-1)));
    const __m128i ap = _mm_and_si128(below(absdiff(p2, p0), beta1), mask);
    const __m128i aq = _mm_and_si128(below(absdiff(q2, q0), beta1), mask);
    const __m128i tc0m = _mm_and_si128(tc0, mask);
    const __m128i tc = _mm_sub_epi8(_mm_sub_epi8(tc0m, ap), aq);
    // p1 + clip3(-tc0, tc0, ((p2 + ((p0 + q0 + 1) >> 1)) >> 1) - p1) where ap, q1 likewise.
    const __m128i avg_pq = _mm_avg_epu8(p0, q0);
    const __m128i bound_p = _mm_and_si128(tc0m, ap), bound_q = _mm_and_si128(tc0m, aq);
    const __m128i new_p1 = _mm_max_epu8(_mm_min_epu8(floor_avg(p2, avg_pq), _mm_adds_epu8(p1, bound_p)),
                                        _mm_subs_epu8(p1, bound_p));
    const __m128i new_q1 = _mm_max_epu8(_mm_min_epu8(floor_avg(q2, avg_pq), _mm_adds_epu8(q1, bound_q)),
                                        _mm_subs_epu8(q1, bound_q));
    apply_delta(p1, p0, q0, q1, tc);
    p1 = new_p1;
    q1 = new_q1;
}

// The normal chroma filter: updates p0 and q0; tc is the standard's chroma tC (0 or below: left
// alone).
inline void chroma_normal(__m128i p1, __m128i &p0, __m128i &q0, __m128i q1, int alpha, int beta, __m128i tc)
{
    const __m128i mask = _mm_and_si128(edge_mask(p1, p0, q0, q1, bytes(alpha - 1), bytes(beta - 1)),
                                       _mm_cmpgt_epi8(tc, _mm_setzero_si128()));
    apply_delta(p1, p0, q0, q1, _mm_and_si128(tc, mask));
}

// The intra chroma filter: p0' = (2p1 + p0 + q1 + 2) >> 2, q0' likewise.
inline void chroma_intra(__m128i p1, __m128i &p0, __m128i &q0, __m128i q1, int alpha, int beta)
{
    const __m128i mask = edge_mask(p1, p0, q0, q1, bytes(alpha - 1), bytes(beta - 1));
    const __m128i new_p0 = lowpass(p0, p1, q1), new_q0 = lowpass(q0, q1, p1);
    p0 = select(mask, p0, new_p0);
    q0 = select(mask, q0, new_q0);
}

// One side of the intra luma filter (the p side; the q side swaps p and q): x0..x3 are the side's
// samples from the edge outwards, y0, y1 the other side's.
inline void luma_intra_side(__m128i &x0, __m128i &x1, __m128i &x2, __m128i x3, __m128i y0, __m128i y1,
                            __m128i filtered, __m128i strong, __m128i avg_xy)
{
    // x1' = (x2 + x1 + x0 + y0 + 2) >> 2
    const __m128i s4 = _mm_add_epi8(_mm_add_epi8(x2, x1), _mm_add_epi8(x0, y0));
    const __m128i n1 = correct<2>(_mm_avg_epu8(_mm_avg_epu8(x2, x1), avg_xy), _mm_add_epi8(s4, bytes(2)));
    // x0' = (x2 + 2x1 + 2x0 + 2y0 + y1 + 4) >> 3
    const __m128i s8 = _mm_sub_epi8(_mm_add_epi8(_mm_add_epi8(s4, s4), y1), x2);
    const __m128i n0 = correct<3>(_mm_avg_epu8(n1, _mm_avg_epu8(_mm_avg_epu8(x1, y1), avg_xy)),
                                  _mm_add_epi8(s8, bytes(4)));
    // x2' = (2x3 + 3x2 + x1 + x0 + y0 + 4) >> 3
    const __m128i x32 = _mm_add_epi8(x3, x2);
    const __m128i s2 = _mm_add_epi8(_mm_add_epi8(x32, x32), s4);
    const __m128i n2 = correct<3>(_mm_avg_epu8(_mm_avg_epu8(x3, x2), n1), _mm_add_epi8(s2, bytes(4)));
    // Weak: x0' = (2x1 + x0 + y1 + 2) >> 2.
    const __m128i weak = lowpass(x0, x1, y1);
    x0 = select(strong, select(filtered, x0, weak), n0);
    x1 = select(strong, x1, n1);
    x2 = select(strong, x2, n2);
}

// The intra luma filter (boundary strength 4): updates p2..q2.
inline void luma_intra(__m128i p3, __m128i &p2, __m128i &p1, __m128i &p0, __m128i &q0, __m128i &q1, __m128i &q2,
                       __m128i q3, int alpha, int beta)
{
    const __m128i beta1 = bytes(beta - 1);
    const __m128i filtered = edge_mask(p1, p0, q0, q1, bytes(alpha - 1), beta1);
    // |p0 - q0| < (alpha >> 2) + 2 allows the strong filter on either side.
    const __m128i close = _mm_and_si128(filtered, below(absdiff(p0, q0), bytes((alpha >> 2) + 1)));
    const __m128i strong_p = _mm_and_si128(close, below(absdiff(p2, p0), beta1));
    const __m128i strong_q = _mm_and_si128(close, below(absdiff(q2, q0), beta1));
    const __m128i avg_pq = _mm_avg_epu8(p0, q0);
    const __m128i old_p0 = p0, old_p1 = p1;
    luma_intra_side(p0, p1, p2, p3, q0, q1, filtered, strong_p, avg_pq);
    luma_intra_side(q0, q1, q2, q3, old_p0, old_p1, filtered, strong_q, avg_pq);
}

// ---- horizontal edges: W columns, rows `stride` apart ----

template <int W>
void luma_horizontal(pixel *pix, intptr_t stride, int alpha, int beta, __m128i tc0)
{
    __m128i p2 = load_row<W>(pix - 3 * stride), p1 = load_row<W>(pix - 2 * stride), p0 = load_row<W>(pix - stride);
    __m128i q0 = load_row<W>(pix), q1 = load_row<W>(pix + stride), q2 = load_row<W>(pix + 2 * stride);
    luma_normal(p2, p1, p0, q0, q1, q2, alpha, beta, tc0);
    store_row<W>(pix - 2 * stride, p1);
    store_row<W>(pix - stride, p0);
    store_row<W>(pix, q0);
    store_row<W>(pix + stride, q1);
}

template <int W>
void luma_intra_horizontal(pixel *pix, intptr_t stride, int alpha, int beta)
{
    __m128i p3 = load_row<W>(pix - 4 * stride), p2 = load_row<W>(pix - 3 * stride);
    __m128i p1 = load_row<W>(pix - 2 * stride), p0 = load_row<W>(pix - stride);
    __m128i q0 = load_row<W>(pix), q1 = load_row<W>(pix + stride);
    __m128i q2 = load_row<W>(pix + 2 * stride), q3 = load_row<W>(pix + 3 * stride);
    luma_intra(p3, p2, p1, p0, q0, q1, q2, q3, alpha, beta);
    store_row<W>(pix - 3 * stride, p2);
    store_row<W>(pix - 2 * stride, p1);
    store_row<W>(pix - stride, p0);
    store_row<W>(pix, q0);
    store_row<W>(pix + stride, q1);
    store_row<W>(pix + 2 * stride, q2);
}

// Chroma: W bytes of interleaved U/V pairs.
template <int W>
void chroma_horizontal(pixel *pix, intptr_t stride, int alpha, int beta, __m128i tc)
{
    const __m128i p1 = load_row<W>(pix - 2 * stride), q1 = load_row<W>(pix + stride);
    __m128i p0 = load_row<W>(pix - stride), q0 = load_row<W>(pix);
    chroma_normal(p1, p0, q0, q1, alpha, beta, tc);
    store_row<W>(pix - stride, p0);
    store_row<W>(pix, q0);
}

template <int W>
void chroma_intra_horizontal(pixel *pix, intptr_t stride, int alpha, int beta)
{
    const __m128i p1 = load_row<W>(pix - 2 * stride), q1 = load_row<W>(pix + stride);
    __m128i p0 = load_row<W>(pix - stride), q0 = load_row<W>(pix);
    chroma_intra(p1, p0, q0, q1, alpha, beta);
    store_row<W>(pix - stride, p0);
    store_row<W>(pix, q0);
}

// ---- vertical edges: the samples across the edge transposed into lanes ----

// N rows (8 or 16) of the 8 bytes p3..q3 at pix - 4 into c[0..7] (c[k]: byte k of every row).
template <int N>
void gather_columns(const pixel *pix, intptr_t stride, __m128i c[8])
{
    // a[i]: rows 2i and 2i+1 interleaved; b[4j], b[4j+1]: bytes 0-3 and 4-7 of rows 4j..4j+3
    __m128i a[N / 2], b[N];
    for (int i = 0; i < N / 2; i++)
        a[i] = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(pix - 4 + 2 * i * stride)),
                                 _mm_loadl_epi64((const __m128i *)(pix - 4 + (2 * i + 1) * stride)));
    for (int j = 0; j < N / 4; j++)
    {
        b[4 * j] = _mm_unpacklo_epi16(a[2 * j], a[2 * j + 1]);
        b[4 * j + 1] = _mm_unpackhi_epi16(a[2 * j], a[2 * j + 1]);
    }
    for (int h = 0; h < 2; h++)
    {
        // Bytes 4h..4h+3 of rows 0-7 (and 8-15), two bytes to a register.
        const __m128i lo0 = _mm_unpacklo_epi32(b[h], b[4 + h]), hi0 = _mm_unpackhi_epi32(b[h], b[4 + h]);
        if constexpr (N == 8)
        {
            c[4 * h] = lo0;
            c[4 * h + 1] = _mm_unpackhi_epi64(lo0, lo0);
            c[4 * h + 2] = hi0;
            c[4 * h + 3] = _mm_unpackhi_epi64(hi0, hi0);
        }
        else
        {
            const __m128i lo1 = _mm_unpacklo_epi32(b[8 + h], b[12 + h]), hi1 = _mm_unpackhi_epi32(b[8 + h], b[12 + h]);
            c[4 * h] = _mm_unpacklo_epi64(lo0, lo1);
            c[4 * h + 1] = _mm_unpackhi_epi64(lo0, lo1);
            c[4 * h + 2] = _mm_unpacklo_epi64(hi0, hi1);
            c[4 * h + 3] = _mm_unpackhi_epi64(hi0, hi1);
        }
    }
}

// Four rows of four bytes, from the four 32-bit lanes of v.
inline void store_4x4(pixel *p, intptr_t stride, __m128i v)
{
    store4(p, v);
    store4(p + stride, _mm_srli_si128(v, 4));
    store4(p + 2 * stride, _mm_srli_si128(v, 8));
    store4(p + 3 * stride, _mm_srli_si128(v, 12));
}

// Two rows of eight bytes, from the two halves of v.
inline void store_2x8(pixel *p, intptr_t stride, __m128i v)
{
    _mm_storel_epi64((__m128i *)p, v);
    _mm_storel_epi64((__m128i *)(p + stride), _mm_unpackhi_epi64(v, v));
}

// The four columns p1, p0, q0, q1 (N lanes) back into N rows at pix - 2.
template <int N>
void scatter4(pixel *pix, intptr_t stride, __m128i p1, __m128i p0, __m128i q0, __m128i q1)
{
    for (int half = 0; half < N / 8; half++)
    {
        const __m128i x = half ? _mm_unpackhi_epi8(p1, p0) : _mm_unpacklo_epi8(p1, p0);
        const __m128i y = half ? _mm_unpackhi_epi8(q0, q1) : _mm_unpacklo_epi8(q0, q1);
        pixel *row = pix - 2 + 8 * half * stride;
        store_4x4(row, stride, _mm_unpacklo_epi16(x, y));
        store_4x4(row + 4 * stride, stride, _mm_unpackhi_epi16(x, y));
    }
}

// The eight columns c[0..7] (N lanes) back into N rows at pix - 4.
template <int N>
void scatter8(pixel *pix, intptr_t stride, const __m128i c[8])
{
    for (int half = 0; half < N / 8; half++)
    {
        __m128i d[4];
        for (int k = 0; k < 4; k++)
            d[k] = half ? _mm_unpackhi_epi8(c[2 * k], c[2 * k + 1]) : _mm_unpacklo_epi8(c[2 * k], c[2 * k + 1]);
        pixel *row = pix - 4 + 8 * half * stride;
        const __m128i l0 = _mm_unpacklo_epi16(d[0], d[1]), l1 = _mm_unpacklo_epi16(d[2], d[3]);
        const __m128i h0 = _mm_unpackhi_epi16(d[0], d[1]), h1 = _mm_unpackhi_epi16(d[2], d[3]);
        store_2x8(row, stride, _mm_unpacklo_epi32(l0, l1));
        store_2x8(row + 2 * stride, stride, _mm_unpackhi_epi32(l0, l1));
        store_2x8(row + 4 * stride, stride, _mm_unpacklo_epi32(h0, h1));
        store_2x8(row + 6 * stride, stride, _mm_unpackhi_epi32(h0, h1));
    }
}

// N rows of luma across a vertical edge; tc0 holds one byte per row.
template <int N>
void luma_vertical(pixel *pix, intptr_t stride, int alpha, int beta, __m128i tc0)
{
    __m128i c[8];
    gather_columns<N>(pix, stride, c);
    luma_normal(c[1], c[2], c[3], c[4], c[5], c[6], alpha, beta, tc0);
    scatter4<N>(pix, stride, c[2], c[3], c[4], c[5]);
}

template <int N>
void luma_intra_vertical(pixel *pix, intptr_t stride, int alpha, int beta)
{
    __m128i c[8];
    gather_columns<N>(pix, stride, c);
    luma_intra(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], alpha, beta);
    scatter8<N>(pix, stride, c);
}

// Chroma across a vertical edge: N rows (4 or 8) of the pairs p1, p0, q0, q1 at pix - 4,
// transposed by pairs so that each register holds one of them for every row (U and V
// interleaved).
template <int N>
void chroma_gather(const pixel *pix, intptr_t stride, __m128i &p1, __m128i &p0, __m128i &q0, __m128i &q1)
{
    __m128i a[N / 2];
    for (int i = 0; i < N / 2; i++)
        a[i] = _mm_unpacklo_epi16(_mm_loadl_epi64((const __m128i *)(pix - 4 + 2 * i * stride)),
                                  _mm_loadl_epi64((const __m128i *)(pix - 4 + (2 * i + 1) * stride)));
    const __m128i lo0 = _mm_unpacklo_epi32(a[0], a[1]), hi0 = _mm_unpackhi_epi32(a[0], a[1]);
    if constexpr (N == 4)
    {
        p1 = lo0;
        p0 = _mm_unpackhi_epi64(lo0, lo0);
        q0 = hi0;
        q1 = _mm_unpackhi_epi64(hi0, hi0);
    }
    else
    {
        const __m128i lo1 = _mm_unpacklo_epi32(a[2], a[3]), hi1 = _mm_unpackhi_epi32(a[2], a[3]);
        p1 = _mm_unpacklo_epi64(lo0, lo1);
        p0 = _mm_unpackhi_epi64(lo0, lo1);
        q0 = _mm_unpacklo_epi64(hi0, hi1);
        q1 = _mm_unpackhi_epi64(hi0, hi1);
    }
}

// The pairs p0 and q0 of N rows back at pix - 2.
template <int N>
void chroma_scatter(pixel *pix, intptr_t stride, __m128i p0, __m128i q0)
{
    store_4x4(pix - 2, stride, _mm_unpacklo_epi16(p0, q0));
    if constexpr (N == 8)
        store_4x4(pix - 2 + 4 * stride, stride, _mm_unpackhi_epi16(p0, q0));
}

template <int N>
void chroma_vertical(pixel *pix, intptr_t stride, int alpha, int beta, __m128i tc)
{
    __m128i p1, p0, q0, q1;
    chroma_gather<N>(pix, stride, p1, p0, q0, q1);
    chroma_normal(p1, p0, q0, q1, alpha, beta, tc);
    chroma_scatter<N>(pix, stride, p0, q0);
}

template <int N>
void chroma_intra_vertical(pixel *pix, intptr_t stride, int alpha, int beta)
{
    __m128i p1, p0, q0, q1;
    chroma_gather<N>(pix, stride, p1, p0, q0, q1);
    chroma_intra(p1, p0, q0, q1, alpha, beta);
    chroma_scatter<N>(pix, stride, p0, q0);
}

// ---- boundary strengths ----
//
// A position of the neighbour cache's arrays is 12 + x + 8y for the macroblock's block (x, y);
// a row of four positions starts at 12 + 8y. The block before a vertical edge is one position
// to the left, before a horizontal edge one row up.

enum strength_level
{
    STRENGTH_ROWS,    // one row of four positions at a time
    STRENGTH_SSE2,    // all sixteen positions of a direction at once
    STRENGTH_SSSE3,   // the same, neighbours by byte alignment, absolute values by pabsb
};

template <int L>
inline __m128i abs8(__m128i x)
{
    if constexpr (L == STRENGTH_SSSE3)
        return _mm_abs_epi8(x);
    else
        return _mm_min_epu8(x, _mm_sub_epi8(_mm_setzero_si128(), x));  // -128 stays 128
}

// The vectors of row y (four positions) and of the blocks before them in direction d.
template <int L>
inline void mv_rows(const int16_t (*mv)[2], int d, int y, __m128i &b, __m128i &a)
{
    const int row = 12 + 8 * y;
    b = load16(mv[row]);
    if (d == 1)
        a = load16(mv[row - 8]);
    else if constexpr (L == STRENGTH_SSSE3)
        a = _mm_alignr_epi8(b, _mm_load_si128((const __m128i *)mv[row - 4]), 12);
    else
        a = load16(mv[row - 1]);
}

// Byte masks of the sixteen positions of four rows, from each row's 16-bit differences of
// (x, y) pairs: all ones where neither |dx| >= 4 nor |dy| >= mvy_limit. The differences saturate
// in 16 and then in 8 bits, which keeps large ones large.
template <int L>
inline __m128i same_motion(const __m128i diff[4], __m128i limits)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i over01 = _mm_subs_epu8(abs8<L>(_mm_packs_epi16(diff[0], diff[1])), limits);
    const __m128i over23 = _mm_subs_epu8(abs8<L>(_mm_packs_epi16(diff[2], diff[3])), limits);
    return _mm_packs_epi16(_mm_cmpeq_epi16(over01, zero), _mm_cmpeq_epi16(over23, zero));
}

// Four bytes of the rows y = 0..3 of a byte array of the cache (positions start + 8y .. + 3),
// gathered into one register.
inline __m128i gather_rows(const uint8_t *base, int start)
{
    const __m128i lo = load16(base + start - 4), hi = load16(base + start + 12);
    // lanes 1 and 3 of each load are rows 0, 1 and 2, 3
    return _mm_unpacklo_epi64(_mm_shuffle_epi32(lo, _MM_SHUFFLE(3, 1, 3, 1)),
                              _mm_shuffle_epi32(hi, _MM_SHUFFLE(3, 1, 3, 1)));
}

// The 4x4 bytes of v transposed (rows become columns).
template <int L>
inline __m128i transpose4x4(__m128i v)
{
    if constexpr (L == STRENGTH_SSSE3)
        return _mm_shuffle_epi8(v, _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
    else
    {
        const __m128i x = _mm_unpacklo_epi8(v, _mm_srli_si128(v, 4));   // rows 0 and 1
        const __m128i y = _mm_unpacklo_epi8(_mm_srli_si128(v, 8), _mm_srli_si128(v, 12));  // rows 2 and 3
        return _mm_unpacklo_epi16(x, y);
    }
}

// max(2 where either block has coefficients, 1 where the motion differs).
inline __m128i strength_of(__m128i nnz_b, __m128i nnz_a, __m128i same)
{
    const __m128i coded = _mm_cmpeq_epi8(_mm_or_si128(nnz_b, nnz_a), _mm_setzero_si128());
    return _mm_max_epu8(_mm_andnot_si128(same, bytes(1)), _mm_andnot_si128(coded, bytes(2)));
}

// The sixteen strengths of direction d in row order (row y, then its four positions).
template <int L>
__m128i direction_strengths(const uint8_t nnz[40], const int8_t ref[2][40], const int16_t mv[2][40][2], int d,
                            __m128i limits, int lists)
{
    const int before = d == 0 ? 1 : 8;
    __m128i same = _mm_cmpeq_epi8(limits, limits);
    for (int l = 0; l < lists; l++)
    {
        const uint8_t *r = (const uint8_t *)ref[l];
        __m128i diff[4];
        for (int y = 0; y < 4; y++)
        {
            __m128i b, a;
            mv_rows<L>(mv[l], d, y, b, a);
            diff[y] = _mm_subs_epi16(b, a);
        }
        const __m128i same_ref = _mm_cmpeq_epi8(gather_rows(r, 12), gather_rows(r, 12 - before));
        same = _mm_and_si128(same, _mm_and_si128(same_ref, same_motion<L>(diff, limits)));
    }
    return strength_of(gather_rows(nnz, 12), gather_rows(nnz, 12 - before), same);
}

// Row by row, into bs itself: direction 0 is computed with rows and positions swapped and
// transposed at the end.
inline void strengths_by_rows(const uint8_t nnz[40], const int8_t ref[2][40], const int16_t mv[2][40][2],
                              uint8_t bs[2][4][4], __m128i limits, int lists)
{
    const __m128i zero = _mm_setzero_si128();
    for (int d = 0; d < 2; d++)
    {
        const int before = d == 0 ? 1 : 8;
        for (int y = 0; y < 4; y++)
        {
            const int row = 12 + 8 * y;
            __m128i same = _mm_cmpeq_epi8(zero, zero);
            for (int l = 0; l < lists; l++)
            {
                __m128i b, a;
                mv_rows<STRENGTH_ROWS>(mv[l], d, y, b, a);
                const __m128i over = _mm_subs_epu8(abs8<STRENGTH_ROWS>(_mm_packs_epi16(_mm_subs_epi16(b, a), zero)),
                                                   limits);
                const __m128i motion = _mm_packs_epi16(_mm_cmpeq_epi16(over, zero), zero);
                same = _mm_and_si128(same, _mm_and_si128(motion, _mm_cmpeq_epi8(load4(ref[l] + row),
                                                                                 load4(ref[l] + row - before))));
            }
            store4(bs[d][y], strength_of(load4(nnz + row), load4(nnz + row - before), same));
        }
    }
    _mm_storeu_si128((__m128i *)bs[0], transpose4x4<STRENGTH_ROWS>(_mm_loadu_si128((const __m128i *)bs[0])));
}

template <int L>
void strengths(const uint8_t nnz[40], const int8_t ref[2][40], const int16_t mv[2][40][2], uint8_t bs[2][4][4],
               int mvy_limit, int bframe)
{
    const __m128i limits = _mm_set1_epi16((short)(((mvy_limit - 1) << 8) | 3));
    const int lists = bframe ? 2 : 1;
    if constexpr (L == STRENGTH_ROWS)
        strengths_by_rows(nnz, ref, mv, bs, limits, lists);
    else
    {
        _mm_storeu_si128((__m128i *)bs[0], transpose4x4<L>(direction_strengths<L>(nnz, ref, mv, 0, limits, lists)));
        _mm_storeu_si128((__m128i *)bs[1], direction_strengths<L>(nnz, ref, mv, 1, limits, lists));
    }
}

} // namespace

#endif
