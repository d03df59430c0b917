// The intra predictors as templates over the instruction-set level, for the predict_<level>.cpp
// sources. Every name here has internal linkage, so each source compiles its own copy with its
// own -m flags.
//
// - Every three-tap (a + 2b + c + 2) >> 2 is lowpass(a, b, c) on bytes, every two-tap one byte
//   average; the vectors a, b, c are one load of neighbours shifted by a byte. Diagonal modes
//   take each row as eight (or four) bytes at some offset of one or two result vectors.
// - Levels differ in how they shift bytes across a register: MMX2 forms in 64-bit halves (shifts
//   and OR), SSE2 forms with 128-bit byte shifts, SSSE3 forms with byte alignment and shuffles.
// - The 8x8 predictors read the edge array only at index 7..32 (what the edge filter writes), so
//   no result depends on index 0..6.
// - Plane rows are 16-bit values i00 + b x + c y, whose magnitude stays below 20,000 for 8-bit
//   neighbours (the gradients are at most 2550 and 9180), then >> 5 and packed with unsigned
//   saturation: the clip to 0..255.
#ifndef VESK_COMMON_SIMD_PREDICT_BLOCKS_H
#define VESK_COMMON_SIMD_PREDICT_BLOCKS_H

#include <utility>

#include "common/simd/isa.h"

namespace {

constexpr intptr_t FDEC = VESK_FDEC_STRIDE;

// f(integral_constant<int, Y>) for Y = 0..N-1.
template <int N, class F>
inline void for_rows(F f)
{
    [&]<int... Y>(std::integer_sequence<int, Y...>) { (f(std::integral_constant<int, Y>{}), ...); }(
        std::make_integer_sequence<int, N>{});
}

// Bytes K..K+7 of the 32 bytes lo, hi (K + 8 <= 32), in the low half.
template <int L, int K>
inline __m128i bytes_at(__m128i lo, __m128i hi)
{
    static_assert(K >= 0 && K <= 24);
    if constexpr (K == 0)
        return lo;
    else if constexpr (K == 16)
        return hi;
    else if constexpr (K > 16)
        return _mm_srli_si128(hi, K - 16);
    else if constexpr (L == ISA_MMX2)
    {
        // The 64-bit words of lo, hi: word K / 8 shifted down, the next one shifted up.
        const __m128i words[4] = {lo, _mm_unpackhi_epi64(lo, lo), hi, _mm_unpackhi_epi64(hi, hi)};
        constexpr int q = K / 8, r = K % 8;
        if constexpr (r == 0)
            return words[q];
        else
            return _mm_or_si128(_mm_srli_epi64(words[q], 8 * r), _mm_slli_epi64(words[q + 1], 64 - 8 * r));
    }
    else if constexpr (L == ISA_SSSE3)
        return _mm_alignr_epi8(hi, lo, K);
    else
        return _mm_or_si128(_mm_srli_si128(lo, K), _mm_slli_si128(hi, 16 - K));
}

// v shifted up by one byte, with `first` (in byte 0 of its register) below it.
template <int L>
inline __m128i shift_in_first(__m128i v, __m128i first)
{
    if constexpr (L == ISA_SSSE3)
        return _mm_alignr_epi8(v, _mm_slli_si128(first, 15), 15);
    else
        return _mm_or_si128(_mm_slli_si128(v, 1), first);
}

// v shifted down by one byte, its byte 15 repeated.
template <int L>
inline __m128i shift_keep_last(__m128i v)
{
    if constexpr (L == ISA_SSSE3)
        return _mm_alignr_epi8(_mm_srli_si128(v, 15), v, 1);
    else
        return _mm_or_si128(_mm_srli_si128(v, 1), _mm_slli_si128(_mm_srli_si128(v, 15), 15));
}

// byte 0 of v in every byte
inline __m128i splat_byte0(__m128i v)
{
    const __m128i w = _mm_unpacklo_epi8(v, v);
    return _mm_shuffle_epi32(_mm_shufflelo_epi16(w, 0), 0);
}

inline __m128i splat(int v) { return bytes(v); }

// The left column of rows y0..y0+3 (y0 + 3 last when `descending`) in bytes 12..15, from 4-byte
// loads that end at each row's left neighbour.
inline __m128i left4(const pixel *p, int y0, bool descending)
{
    __m128i w[4];
    for (int i = 0; i < 4; i++)
        w[i] = load4(p + (y0 + (descending ? 3 - i : i)) * FDEC - 4);
    return _mm_unpacklo_epi16(_mm_unpacklo_epi8(w[0], w[1]), _mm_unpacklo_epi8(w[2], w[3]));
}

// The left column of rows 0..7 from the bottom up (l7 first) in bytes 0..7.
inline __m128i left8_up(const pixel *p)
{
    return _mm_srli_si128(_mm_unpackhi_epi32(left4(p, 4, true), left4(p, 0, true)), 8);
}

inline void fill4(pixel *p, int rows, uint32_t v)
{
    for (int y = 0; y < rows; y++)
        memcpy(p + y * FDEC, &v, 4);
}

inline void fill8(pixel *p, int rows, __m128i v)
{
    for (int y = 0; y < rows; y++)
        store8(p + y * FDEC, v);
}

inline void fill16(pixel *p, __m128i v)
{
    for (int y = 0; y < 16; y++)
        store16(p + y * FDEC, v);
}

// The sum of the bytes of v (both halves).
inline int sum_bytes(__m128i v)
{
    const __m128i s = _mm_sad_epu8(v, _mm_setzero_si128());
    return _mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(s, s));
}

inline int left_sum(const pixel *p, int n)
{
    int s = 0;
    for (int y = 0; y < n; y++)
        s += p[y * FDEC - 1];
    return s;
}

// ---- 4x4 ----

// [l3, l2, l1, l0, top-left, t0, t1, t2, t3] in bytes 0..8.
template <int L>
inline __m128i i4_edge(const pixel *p)
{
    const __m128i left = left4(p, 0, true), top = load8(p - FDEC - 1);
    if constexpr (L == ISA_SSSE3)
        return _mm_alignr_epi8(top, left, 12);
    else
        return _mm_or_si128(_mm_srli_si128(left, 12), _mm_slli_si128(top, 4));
}

inline uint32_t row32(__m128i v) { return (uint32_t)_mm_cvtsi128_si32(v); }

inline void i4_dc(pixel *p)
{
    const int dc = (sum_bytes(load4(p - FDEC)) + left_sum(p, 4) + 4) >> 3;
    fill4(p, 4, (uint32_t)dc * 0x01010101u);
}

inline void i4_ddl(pixel *p)
{
    const __m128i t = load8(p - FDEC);
    // t shifted down a byte with t7 kept as the right neighbour of t7
    const __m128i t1 = _mm_or_si128(_mm_srli_epi64(t, 8), _mm_and_si128(t, _mm_set_epi32(0, 0, (int)0xff000000, 0)));
    const __m128i lp = lowpass(t, t1, _mm_srli_epi64(t1, 8));
    for (int y = 0; y < 4; y++)
        store4(p + y * FDEC, _mm_srli_epi64(lp, 8 * y));
}

inline void i4_vl(pixel *p)
{
    const __m128i t = load8(p - FDEC), t1 = _mm_srli_epi64(t, 8);
    const __m128i avg = _mm_avg_epu8(t, t1), lp = lowpass(t, t1, _mm_srli_epi64(t, 16));
    store4(p, avg);
    store4(p + FDEC, lp);
    store4(p + 2 * FDEC, _mm_srli_epi64(avg, 8));
    store4(p + 3 * FDEC, _mm_srli_epi64(lp, 8));
}

// The three-tap and two-tap values over the nine-sample edge e: lp[j] centred on e[j + 1],
// avg[j] of e[j], e[j + 1].
inline void i4_taps(__m128i e, __m128i &lp, __m128i &avg)
{
    const __m128i e1 = _mm_srli_si128(e, 1);
    lp = lowpass(e, e1, _mm_srli_si128(e, 2));
    avg = _mm_avg_epu8(e, e1);
}

template <int L>
inline void i4_ddr(pixel *p)
{
    __m128i lp, avg;
    i4_taps(i4_edge<L>(p), lp, avg);
    store4(p, _mm_srli_si128(lp, 3));
    store4(p + FDEC, _mm_srli_si128(lp, 2));
    store4(p + 2 * FDEC, _mm_srli_si128(lp, 1));
    store4(p + 3 * FDEC, lp);
}

template <int L>
inline void i4_vr(pixel *p)
{
    __m128i lp, avg;
    i4_taps(i4_edge<L>(p), lp, avg);
    // Rows 2 and 3 are rows 0 and 1 a sample to the right, with a left-edge value in front.
    const uint32_t r0 = row32(_mm_srli_si128(avg, 4)), r1 = row32(_mm_srli_si128(lp, 3)), l = row32(lp);
    memcpy(p, &r0, 4);
    memcpy(p + FDEC, &r1, 4);
    const uint32_t r2 = (r0 << 8) | ((l >> 16) & 0xff), r3 = (r1 << 8) | ((l >> 8) & 0xff);
    memcpy(p + 2 * FDEC, &r2, 4);
    memcpy(p + 3 * FDEC, &r3, 4);
}

template <int L>
inline void i4_hd(pixel *p)
{
    __m128i lp, avg;
    i4_taps(i4_edge<L>(p), lp, avg);
    // Rows 3..1 are avg, lp interleaved from sample 0, 1, 2; row 0 ends with the top's values.
    const __m128i il = _mm_unpacklo_epi8(avg, lp);
    store4(p + 3 * FDEC, il);
    store4(p + 2 * FDEC, _mm_srli_si128(il, 2));
    store4(p + FDEC, _mm_srli_si128(il, 4));
    const uint32_t r0 = (row32(_mm_srli_si128(il, 4)) >> 16) | (row32(_mm_srli_si128(lp, 4)) << 16);
    memcpy(p, &r0, 4);
}

inline void i4_hu(pixel *p)
{
    // l0..l3, then l3 four times
    const __m128i u = _mm_unpacklo_epi32(_mm_srli_si128(left4(p, 0, false), 12), splat(p[3 * FDEC - 1]));
    const __m128i u1 = _mm_srli_si128(u, 1);
    const __m128i il = _mm_unpacklo_epi8(_mm_avg_epu8(u, u1), lowpass(u, u1, _mm_srli_si128(u, 2)));
    store4(p, il);
    store4(p + FDEC, _mm_srli_si128(il, 2));
    store4(p + 2 * FDEC, _mm_srli_si128(il, 4));
    store4(p + 3 * FDEC, _mm_srli_si128(il, 6));
}

// ---- 8x8 from the filtered edge (index 14 - y left sample y, 15 top-left, 16 + x top x) ----

inline void i8_v(pixel *p, const uint8_t *edge) { fill8(p, 8, load8(edge + 16)); }

inline void i8_h(pixel *p, const uint8_t *edge)
{
    const __m128i l = _mm_unpacklo_epi8(load8(edge + 7), load8(edge + 7));  // pairs of left 7..0
    const __m128i lo = _mm_unpacklo_epi16(l, l), hi = _mm_unpackhi_epi16(l, l);
    store8(p + 0 * FDEC, _mm_shuffle_epi32(hi, 0xff));
    store8(p + 1 * FDEC, _mm_shuffle_epi32(hi, 0xaa));
    store8(p + 2 * FDEC, _mm_shuffle_epi32(hi, 0x55));
    store8(p + 3 * FDEC, _mm_shuffle_epi32(hi, 0x00));
    store8(p + 4 * FDEC, _mm_shuffle_epi32(lo, 0xff));
    store8(p + 5 * FDEC, _mm_shuffle_epi32(lo, 0xaa));
    store8(p + 6 * FDEC, _mm_shuffle_epi32(lo, 0x55));
    store8(p + 7 * FDEC, _mm_shuffle_epi32(lo, 0x00));
}

inline void i8_dc(pixel *p, const uint8_t *edge)
{
    const int s = sum_bytes(_mm_unpacklo_epi64(load8(edge + 7), load8(edge + 16)));
    fill8(p, 8, splat((s + 8) >> 4));
}

inline void i8_dc_edge(pixel *p, const uint8_t *edge, int first)
{
    fill8(p, 8, splat((sum_bytes(load8(edge + first)) + 4) >> 3));
}

// The three-tap values centred on index 8..23 of the edge: byte j centred on index 8 + j.
inline __m128i i8_lowpass_left(const uint8_t *edge)
{
    return lowpass(load16(edge + 7), load16(edge + 8), load16(edge + 9));
}

template <int L>
inline void i8_ddl(pixel *p, const uint8_t *edge)
{
    // Centred on the top samples 0..15, t15 its own right neighbour.
    const __m128i t = load16(edge + 16), t1 = shift_keep_last<L>(t);
    const __m128i lp = lowpass(t, t1, shift_keep_last<L>(t1));
    const __m128i zero = _mm_setzero_si128();
    for_rows<8>([&](auto y) { store8(p + y * FDEC, bytes_at<L, y>(lp, zero)); });
}

template <int L>
inline void i8_ddr(pixel *p, const uint8_t *edge)
{
    const __m128i lp = i8_lowpass_left(edge), zero = _mm_setzero_si128();
    for_rows<8>([&](auto y) { store8(p + y * FDEC, bytes_at<L, 7 - y>(lp, zero)); });
}

template <int L>
inline void i8_vl(pixel *p, const uint8_t *edge)
{
    const __m128i t = load16(edge + 16), t1 = load16(edge + 17);
    const __m128i avg = _mm_avg_epu8(t, t1), lp = lowpass(t, t1, _mm_srli_si128(t1, 1));
    const __m128i zero = _mm_setzero_si128();
    for_rows<4>([&](auto m) {
        store8(p + 2 * m * FDEC, bytes_at<L, m>(avg, zero));
        store8(p + (2 * m + 1) * FDEC, bytes_at<L, m>(lp, zero));
    });
}

// VR in one pass: row 2m is bytes 4 - m.. of [lp at 8, 10, 12, 14 | avg of 15..22], row 2m + 1
// bytes 3 - m.. of [lp at 9, 11, 13 | lp at 15..22] (lp, avg indexed by the edge index centred on).
template <int L>
inline void i8_vr(pixel *p, const uint8_t *edge)
{
    const __m128i lp = i8_lowpass_left(edge);  // byte j centred on 8 + j
    const __m128i avg = _mm_avg_epu8(load16(edge + 15), load16(edge + 16));
    const __m128i low = _mm_set1_epi16(0xff);
    const __m128i evens = _mm_packus_epi16(_mm_and_si128(lp, low), _mm_and_si128(lp, low));
    const __m128i odds = _mm_packus_epi16(_mm_srli_epi16(lp, 8), _mm_srli_epi16(lp, 8));
    const __m128i m3 = _mm_set_epi32(0, 0, 0, 0xffffff), m4 = _mm_set_epi32(0, 0, 0, -1);
    const __m128i even_rows = select(m4, _mm_slli_si128(avg, 4), evens);
    const __m128i odd_rows = select(m3, _mm_srli_si128(lp, 4), odds);
    const __m128i zero = _mm_setzero_si128();
    for_rows<4>([&](auto m) {
        store8(p + 2 * m * FDEC, bytes_at<L, 4 - m>(even_rows, zero));
        store8(p + (2 * m + 1) * FDEC, bytes_at<L, 3 - m>(odd_rows, zero));
    });
}

// The MMX2 core of VR: rows 0 and 1 from the top, rows 2m and 2m + 1 as those shifted right by
// m samples; the 12 samples left of the diagonal are the wrapper's.
inline void i8_vr_core(pixel *p, const uint8_t *edge)
{
    const __m128i t = load16(edge + 15), t1 = load16(edge + 16);
    const __m128i r0 = _mm_avg_epu8(t, t1), r1 = lowpass(load16(edge + 14), t, t1);
    for (int m = 0; m < 4; m++)
    {
        const __m128i s = _mm_cvtsi32_si128(8 * m);
        store8(p + 2 * m * FDEC, _mm_sll_epi64(r0, s));
        store8(p + (2 * m + 1) * FDEC, _mm_sll_epi64(r1, s));
    }
}

// HD: row y is bytes 14 - 2y.. of the left edge's two-tap and three-tap values interleaved
// (from the bottom), followed by the three-tap values over the top.
template <int L>
inline void i8_hd(pixel *p, const uint8_t *edge)
{
    const __m128i lp = i8_lowpass_left(edge);  // byte j centred on 8 + j
    const __m128i avg = _mm_avg_epu8(load16(edge + 7), load16(edge + 8));
    const __m128i lo = _mm_unpacklo_epi8(avg, lp), hi = _mm_srli_si128(lp, 8);
    for_rows<8>([&](auto y) { store8(p + y * FDEC, bytes_at<L, 14 - 2 * y>(lo, hi)); });
}

// The left edge top down (l0..l7) in bytes 0..7, l7 in bytes 8..15.
template <int L>
inline __m128i i8_left_down(const uint8_t *edge)
{
    const __m128i up = load8(edge + 7);  // l7..l0
    if constexpr (L == ISA_SSSE3)
        return _mm_shuffle_epi8(up, _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    else
    {
        const __m128i w = _mm_shufflelo_epi16(up, _MM_SHUFFLE(0, 1, 2, 3));
        const __m128i down = _mm_or_si128(_mm_slli_epi16(w, 8), _mm_srli_epi16(w, 8));
        return _mm_unpacklo_epi64(down, splat_byte0(up));
    }
}

template <int L>
inline void i8_hu(pixel *p, const uint8_t *edge)
{
    const __m128i u = i8_left_down<L>(edge), u1 = _mm_srli_si128(u, 1);
    const __m128i avg = _mm_avg_epu8(u, u1), lp = lowpass(u, u1, _mm_srli_si128(u, 2));
    const __m128i lo = _mm_unpacklo_epi8(avg, lp), hi = _mm_unpackhi_epi8(avg, lp);
    for_rows<8>([&](auto y) { store8(p + y * FDEC, bytes_at<L, 2 * y>(lo, hi)); });
}

// The 8x8 edge filter.
template <int L>
inline void i8_filter(const pixel *p, uint8_t *edge, int neighbours, int filters)
{
    const int top_left = p[-FDEC - 1];
    const bool have_top_left = neighbours & 8, have_top_right = neighbours & 4;
    if (filters & 1)
    {
        // l7..l0 and the upper neighbour of l0; l7 is its own lower neighbour.
        const __m128i up = left8_up(p);
        const __m128i v = _mm_or_si128(up, _mm_slli_si128(_mm_cvtsi32_si128(have_top_left ? top_left : p[-1]), 8));
        const __m128i below = shift_in_first<L>(v, _mm_and_si128(v, _mm_cvtsi32_si128(0xff)));
        store8(edge + 7, lowpass(below, v, _mm_srli_si128(v, 1)));
        edge[15] = (uint8_t)((p[-1] + 2 * top_left + p[-FDEC] + 2) >> 2);
    }
    if (filters & 2)
    {
        // Without the top-right, t7 stands in for t8..t15 (its own right neighbour, and the
        // top-right entries unfiltered).
        __m128i t = load16(p - FDEC);
        if (!have_top_right)
            t = _mm_unpacklo_epi64(t, splat(p[-FDEC + 7]));
        const __m128i left = shift_in_first<L>(t, _mm_cvtsi32_si128(have_top_left ? top_left : p[-FDEC]));
        const __m128i lp = lowpass(left, t, shift_keep_last<L>(t));
        if (filters & 4)
        {
            store16(edge + 16, lp);
            edge[32] = edge[31];
        }
        else
            store8(edge + 16, lp);
    }
}

// ---- chroma 8x8 ----

template <int L>
inline __m128i splat_left(const pixel *p, int y)
{
    const __m128i w = load4(p + y * FDEC - 4);  // the left neighbour in byte 3
    if constexpr (L == ISA_SSSE3)
        return _mm_shuffle_epi8(w, bytes(3));
    else
        return _mm_unpacklo_epi64(_mm_shufflelo_epi16(_mm_unpacklo_epi8(w, w), 0xff),
                                  _mm_shufflelo_epi16(_mm_unpacklo_epi8(w, w), 0xff));
}

template <int L>
inline void i8c_h(pixel *p)
{
    for (int y = 0; y < 8; y++)
        store8(p + y * FDEC, splat_left<L>(p, y));
}

// The sums of t0..t3 and t4..t7.
inline void i8c_top_sums(const pixel *p, int &t0, int &t1)
{
    const __m128i s = _mm_sad_epu8(_mm_unpacklo_epi32(load8(p - FDEC), _mm_setzero_si128()), _mm_setzero_si128());
    t0 = _mm_cvtsi128_si32(s);
    t1 = _mm_cvtsi128_si32(_mm_unpackhi_epi64(s, s));
}

// Four values a | b in the two halves of eight bytes.
inline __m128i halves(int a, int b) { return _mm_unpacklo_epi32(splat(a), splat(b)); }

// s0 = l0 + l1 + l2 + l3 + 4, s1 = l4 + l5 + l6 + l7 + 2.
inline void i8c_dc_core(pixel *p, int s0, int s1)
{
    int t0, t1;
    i8c_top_sums(p, t0, t1);
    fill8(p, 4, halves((t0 + s0) >> 3, (t1 + 2) >> 2));
    fill8(p + 4 * FDEC, 4, halves(s1 >> 2, (t1 + s1 + 2) >> 3));
}

inline void i8c_dc_top(pixel *p)
{
    int t0, t1;
    i8c_top_sums(p, t0, t1);
    fill8(p, 8, halves((t0 + 2) >> 2, (t1 + 2) >> 2));
}

// Plane rows: the words i00 + b x for x = 0..N-1 in N / 8 registers.
template <int N>
inline void plane_start(int i00, int b, __m128i row[N / 8])
{
    const __m128i bx = _mm_mullo_epi16(_mm_set1_epi16((short)b), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
    row[0] = _mm_add_epi16(_mm_set1_epi16((short)i00), bx);
    if constexpr (N == 16)
        row[1] = _mm_add_epi16(row[0], _mm_set1_epi16((short)(8 * b)));
}

inline __m128i plane_pixels(__m128i a, __m128i b)
{
    return _mm_packus_epi16(_mm_srai_epi16(a, 5), _mm_srai_epi16(b, 5));
}

// The chroma plane core: a row a step (MMX2) or two rows a step (SSE2).
template <int L>
inline void i8c_p_core(pixel *p, int i00, int b, int c)
{
    __m128i row[1];
    plane_start<8>(i00, b, row);
    const __m128i cy = _mm_set1_epi16((short)c);
    if constexpr (L == ISA_MMX2)
        for (int y = 0; y < 8; y++, row[0] = _mm_add_epi16(row[0], cy))
            store8(p + y * FDEC, plane_pixels(row[0], row[0]));
    else
    {
        __m128i next = _mm_add_epi16(row[0], cy);
        const __m128i c2 = _mm_add_epi16(cy, cy);
        for (int y = 0; y < 8; y += 2, row[0] = _mm_add_epi16(row[0], c2), next = _mm_add_epi16(next, c2))
        {
            const __m128i v = plane_pixels(row[0], next);
            store8(p + y * FDEC, v);
            store8(p + (y + 1) * FDEC, _mm_unpackhi_epi64(v, v));
        }
    }
}

// The gradients of the top row: chroma sum_k k (t[3+k] - t[3-k]) for k = 1..4, 16x16 for
// k = 1..8, with t[-1] the top-left sample; by byte multiply-adds at SSSE3.
template <int L, int N>
inline int top_gradient(const pixel *p)
{
    const pixel *t = p - FDEC;
    if constexpr (L == ISA_SSSE3)
    {
        __m128i w, v;
        if constexpr (N == 8)
        {
            v = load16(t - 1);  // top-left, t0..t14: weights on t[-1..7]
            w = _mm_setr_epi8(-4, -3, -2, -1, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0);
        }
        else
        {
            v = _mm_unpacklo_epi64(load8(t - 1), load8(t + 8));  // t[-1..6], t[8..15]
            w = _mm_setr_epi8(-8, -7, -6, -5, -4, -3, -2, -1, 1, 2, 3, 4, 5, 6, 7, 8);
        }
        const __m128i s = _mm_madd_epi16(_mm_maddubs_epi16(v, w), _mm_set1_epi16(1));
        const __m128i s2 = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
        return _mm_cvtsi128_si32(_mm_add_epi32(s2, _mm_shuffle_epi32(s2, _MM_SHUFFLE(2, 3, 0, 1))));
    }
    else
    {
        int h = 0;
        for (int k = 1; k <= N / 2; k++)
            h += k * (t[N / 2 - 1 + k] - t[N / 2 - 1 - k]);
        return h;
    }
}

template <int N>
inline int left_gradient(const pixel *p)
{
    int v = 0;
    for (int k = 1; k <= N / 2; k++)
        v += k * (p[(N / 2 - 1 + k) * FDEC - 1] - p[(N / 2 - 1 - k) * FDEC - 1]);
    return v;
}

// The plane parameters i00, b, c of an N x N block.
template <int L, int N>
inline void plane_params(const pixel *p, int &i00, int &b, int &c)
{
    const int h = top_gradient<L, N>(p), v = left_gradient<N>(p);
    b = N == 16 ? (5 * h + 32) >> 6 : (17 * h + 16) >> 5;
    c = N == 16 ? (5 * v + 32) >> 6 : (17 * v + 16) >> 5;
    i00 = 16 * (p[(N - 1) * FDEC - 1] + p[N - 1 - FDEC]) - (N / 2 - 1) * (b + c) + 16;
}

// The plane wrappers: the parameters of an N x N block, then the core.
template <int L, int N>
inline void plane_wrapper(pixel *p, void (*core)(pixel *, int, int, int))
{
    int i00, b, c;
    plane_params<L, N>(p, i00, b, c);
    core(p, i00, b, c);
}

// ---- 16x16 ----

inline void i16_v(pixel *p) { fill16(p, load16(p - FDEC)); }

template <int L>
inline void i16_h(pixel *p)
{
    for (int y = 0; y < 16; y++)
        store16(p + y * FDEC, splat_left<L>(p, y));
}

inline int top_sum16(const pixel *p) { return sum_bytes(load16(p - FDEC)); }

// s = l0 + ... + l15 + 16
inline void i16_dc_core(pixel *p, int s)
{
    fill16(p, splat((top_sum16(p) + s) >> 5));
}

inline void i16_dc_top(pixel *p)
{
    fill16(p, splat((top_sum16(p) + 8) >> 4));
}

template <int L>
inline void i16_p_core(pixel *p, int i00, int b, int c)
{
    __m128i row[2];
    plane_start<16>(i00, b, row);
    const __m128i cy = _mm_set1_epi16((short)c);
    for (int y = 0; y < 16; y++)
    {
        store16(p + y * FDEC, plane_pixels(row[0], row[1]));
        row[0] = _mm_add_epi16(row[0], cy);
        row[1] = _mm_add_epi16(row[1], cy);
    }
}

} // namespace

#endif
