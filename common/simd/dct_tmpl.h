// The transform and scan kernels as templates over the instruction-set level, for the
// dct_<level>.cpp sources (internal linkage, see common/simd/isa.h).
//
// Arithmetic is in 16-bit lanes, in the portable routines' order of passes:
// - The 4x4 transforms and the luma DC pair give the portable result for every input: their
//   butterflies shift only the inputs of a pass, so 16-bit lanes give the portable values
//   modulo 2^16, and the inverse adds its rounding term 32 with saturation after the second pass
//   (the portable routine adds it to the truncated value in 32 bits: both clip alike). The DC
//   pair's second pass runs in 32 bits, where its halving needs the 17th bit.
// - The 8x8 transform shifts partial sums, which 16-bit lanes give exactly while they fit: the
//   forward transform's always do for 8-bit samples; the inverse checks the inputs of each pass
//   and takes the quarters of its shifted sums from their terms where they might not (blocks
//   that no conforming stream has, as H.264 requires the values to fit, but that extreme
//   custom matrices can make at high QPs).
// - No kernel writes its coefficient input, the 8x8-transform inverses included.
#ifndef VESK_COMMON_SIMD_DCT_TMPL_H
#define VESK_COMMON_SIMD_DCT_TMPL_H

#include <utility>

#include "common/dct.h"
#include "common/simd/isa.h"

namespace {

constexpr int FENC = VESK_FENC_STRIDE, FDEC = VESK_FDEC_STRIDE;

// ---- lanes ----

inline __m128i swap64(__m128i x) { return _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)); }

// Source minus prediction of eight (or, from 4-byte loads, four) samples as words.
template <int L>
inline __m128i diff_words(__m128i src, __m128i pred)
{
    if constexpr (L >= ISA_SSSE3)
        return _mm_maddubs_epi16(_mm_unpacklo_epi8(src, pred), _mm_set1_epi16((int16_t)0xff01));
    else  // (s + 256 p) - (p + 256 p): the high bytes cancel
        return _mm_sub_epi16(_mm_unpacklo_epi8(src, pred), _mm_unpacklo_epi8(pred, pred));
}

template <int L>
inline __m128i diff8(const pixel *src, const pixel *pred)
{
    return diff_words<L>(load8(src), load8(pred));
}

// Rows y and y + 1 of a 4-wide block as eight bytes.
inline __m128i load4x2(const pixel *p, int stride) { return _mm_unpacklo_epi32(load4(p), load4(p + stride)); }

// 8x8 words: rows become columns.
inline void transpose8(__m128i r[8])
{
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

// Two 4x4 word blocks side by side (words 0-3 and 4-7 of four registers): each transposed in place.
inline void transpose4x4x2(__m128i &r0, __m128i &r1, __m128i &r2, __m128i &r3)
{
    const __m128i u0 = _mm_unpacklo_epi16(r0, r1), u1 = _mm_unpackhi_epi16(r0, r1);
    const __m128i u2 = _mm_unpacklo_epi16(r2, r3), u3 = _mm_unpackhi_epi16(r2, r3);
    const __m128i w0 = _mm_unpacklo_epi32(u0, u2), w1 = _mm_unpackhi_epi32(u0, u2);
    const __m128i w2 = _mm_unpacklo_epi32(u1, u3), w3 = _mm_unpackhi_epi32(u1, u3);
    r0 = _mm_unpacklo_epi64(w0, w2);
    r1 = _mm_unpackhi_epi64(w0, w2);
    r2 = _mm_unpacklo_epi64(w1, w3);
    r3 = _mm_unpackhi_epi64(w1, w3);
}

// Adds rows of residual words to the prediction rows at p, stride 32: (r + 32) >> 6 with the
// rounding term saturating, then clipped to 0..255 by the pack. Two 8-wide rows.
inline void add_rows8(pixel *p, __m128i r0, __m128i r1)
{
    const __m128i round = _mm_set1_epi16(32), zero = _mm_setzero_si128();
    r0 = _mm_srai_epi16(_mm_adds_epi16(r0, round), 6);
    r1 = _mm_srai_epi16(_mm_adds_epi16(r1, round), 6);
    const __m128i p0 = _mm_unpacklo_epi8(load8(p), zero), p1 = _mm_unpacklo_epi8(load8(p + FDEC), zero);
    const __m128i out = _mm_packus_epi16(_mm_adds_epi16(p0, r0), _mm_adds_epi16(p1, r1));
    store8(p, out);
    store8(p + FDEC, swap64(out));
}

// ---- 4x4 transform ----

// Forward butterflies across four registers, lane by lane.
inline void forward4(__m128i &r0, __m128i &r1, __m128i &r2, __m128i &r3)
{
    const __m128i s03 = _mm_add_epi16(r0, r3), d03 = _mm_sub_epi16(r0, r3);
    const __m128i s12 = _mm_add_epi16(r1, r2), d12 = _mm_sub_epi16(r1, r2);
    r0 = _mm_add_epi16(s03, s12);
    r2 = _mm_sub_epi16(s03, s12);
    r1 = _mm_add_epi16(_mm_add_epi16(d03, d03), d12);
    r3 = _mm_sub_epi16(d03, _mm_add_epi16(d12, d12));
}

// Inverse butterflies across four registers, lane by lane.
inline void inverse4(__m128i &c0, __m128i &c1, __m128i &c2, __m128i &c3)
{
    const __m128i s02 = _mm_add_epi16(c0, c2), d02 = _mm_sub_epi16(c0, c2);
    const __m128i s13 = _mm_add_epi16(c1, _mm_srai_epi16(c3, 1)), d13 = _mm_sub_epi16(_mm_srai_epi16(c1, 1), c3);
    c0 = _mm_add_epi16(s02, s13);
    c1 = _mm_add_epi16(d02, d13);
    c2 = _mm_sub_epi16(d02, d13);
    c3 = _mm_sub_epi16(s02, s13);
}

// Forward butterflies on four 4-lane vectors held in pairs: a = [v0 | v1], b = [v3 | v2] become
// a = [o0 | o1], b = [o2 | o3].
inline void forward4_pairs(__m128i &a, __m128i &b)
{
    const __m128i s = _mm_add_epi16(a, b), d = _mm_sub_epi16(a, b);  // [s03 | s12], [d03 | d12]
    const __m128i sw = swap64(s), dw = swap64(d);
    const __m128i o0 = _mm_add_epi16(s, sw), o2 = _mm_sub_epi16(s, sw);
    const __m128i o1 = _mm_add_epi16(_mm_add_epi16(d, d), dw), o3 = _mm_sub_epi16(d, _mm_add_epi16(dw, dw));
    a = _mm_unpacklo_epi64(o0, o1);
    b = _mm_unpacklo_epi64(o2, o3);
}

// Rows of a pair form [x0 | x1], [x2 | x3] (4 lanes each) from the pair form of the columns.
inline void transpose4_pairs(__m128i &a, __m128i &b)
{
    const __m128i u = _mm_unpacklo_epi16(a, b), w = _mm_unpackhi_epi16(a, b);
    a = _mm_unpacklo_epi16(u, w);
    b = _mm_unpackhi_epi16(u, w);
}

template <int L>
inline void forward_4x4(int16_t *dct, const pixel *src, const pixel *pred)
{
    __m128i a = diff_words<L>(load4x2(src, FENC), load4x2(pred, FDEC));                      // rows 0, 1
    __m128i b = diff_words<L>(load4x2(src + 3 * FENC, -FENC), load4x2(pred + 3 * FDEC, -FDEC));  // rows 3, 2
    forward4_pairs(a, b);  // vertical: [v0 | v1], [v2 | v3] over x
    transpose4_pairs(a, b);
    b = swap64(b);
    forward4_pairs(a, b);  // horizontal
    store16(dct, a);
    store16(dct + 8, b);
}

// Inverse butterflies in pairs: a = [c0 | c1], b = [c2 | c3] become a = [o0 | o1], b = [o3 | o2].
template <int L>
inline void inverse4_pairs(__m128i &a, __m128i &b)
{
    const __m128i ha = _mm_srai_epi16(a, 1), hb = _mm_srai_epi16(b, 1);
    __m128i a_half, b_half;  // [c0 | c1 >> 1], [c2 | c3 >> 1]
    if constexpr (L >= ISA_SSE4)
    {
        a_half = _mm_blend_epi16(a, ha, 0xf0);
        b_half = _mm_blend_epi16(b, hb, 0xf0);
    }
    else
    {
        a_half = _mm_castpd_si128(_mm_move_sd(_mm_castsi128_pd(ha), _mm_castsi128_pd(a)));
        b_half = _mm_castpd_si128(_mm_move_sd(_mm_castsi128_pd(hb), _mm_castsi128_pd(b)));
    }
    const __m128i s = _mm_add_epi16(a, b_half), d = _mm_sub_epi16(a_half, b);  // [s02 | s13], [d02 | d13]
    const __m128i lo = _mm_unpacklo_epi64(s, d), hi = _mm_unpackhi_epi64(s, d);
    a = _mm_add_epi16(lo, hi);
    b = _mm_sub_epi16(lo, hi);
}

template <int L>
inline void inverse_4x4(pixel *dst, const int16_t *dct)
{
    __m128i a = load16(dct), b = load16(dct + 8);
    inverse4_pairs<L>(a, b);  // over u: [t0 | t1], [t3 | t2] over v
    b = swap64(b);
    transpose4_pairs(a, b);   // [v0 | v1], [v2 | v3] over x
    inverse4_pairs<L>(a, b);  // over v: rows [y0 | y1], [y3 | y2]
    const __m128i round = _mm_set1_epi16(32), zero = _mm_setzero_si128();
    a = _mm_srai_epi16(_mm_adds_epi16(a, round), 6);
    b = _mm_srai_epi16(_mm_adds_epi16(b, round), 6);
    const __m128i p01 = _mm_unpacklo_epi8(load4x2(dst, FDEC), zero);
    const __m128i p32 = _mm_unpacklo_epi8(load4x2(dst + 3 * FDEC, -FDEC), zero);
    const __m128i out = _mm_packus_epi16(_mm_adds_epi16(p01, a), _mm_adds_epi16(p32, b));
    if constexpr (L >= ISA_SSE4)
    {
        const int32_t rows[4] = {_mm_cvtsi128_si32(out), _mm_extract_epi32(out, 1), _mm_extract_epi32(out, 3),
                                 _mm_extract_epi32(out, 2)};
        for (int y = 0; y < 4; y++)
            memcpy(dst + y * FDEC, &rows[y], 4);
    }
    else
    {
        store4(dst, out);
        store4(dst + FDEC, _mm_srli_si128(out, 4));
        store4(dst + 2 * FDEC, _mm_srli_si128(out, 12));
        store4(dst + 3 * FDEC, _mm_srli_si128(out, 8));
    }
}

// Two side-by-side 4x4 blocks of four rows: their coefficients into left and right.
template <int L>
inline void forward_4x4x2(int16_t *left, int16_t *right, const pixel *src, const pixel *pred)
{
    __m128i r0 = diff8<L>(src, pred), r1 = diff8<L>(src + FENC, pred + FDEC);
    __m128i r2 = diff8<L>(src + 2 * FENC, pred + 2 * FDEC), r3 = diff8<L>(src + 3 * FENC, pred + 3 * FDEC);
    forward4(r0, r1, r2, r3);        // vertical: v over x
    transpose4x4x2(r0, r1, r2, r3);  // x over v, both blocks
    forward4(r0, r1, r2, r3);        // horizontal: u over v
    store16(left, _mm_unpacklo_epi64(r0, r1));
    store16(left + 8, _mm_unpacklo_epi64(r2, r3));
    store16(right, _mm_unpackhi_epi64(r0, r1));
    store16(right + 8, _mm_unpackhi_epi64(r2, r3));
}

template <int L>
inline void inverse_4x4x2(pixel *dst, const int16_t *left, const int16_t *right)
{
    const __m128i l01 = load16(left), l23 = load16(left + 8), r01 = load16(right), r23 = load16(right + 8);
    __m128i c0 = _mm_unpacklo_epi64(l01, r01), c1 = _mm_unpackhi_epi64(l01, r01);
    __m128i c2 = _mm_unpacklo_epi64(l23, r23), c3 = _mm_unpackhi_epi64(l23, r23);
    inverse4(c0, c1, c2, c3);        // over u: x over v
    transpose4x4x2(c0, c1, c2, c3);  // v over x
    inverse4(c0, c1, c2, c3);        // over v: rows
    add_rows8(dst, c0, c1);
    add_rows8(dst + 2 * FDEC, c2, c3);
}

// An 8x8 region by 4x4 blocks (top-left, top-right, bottom-left, bottom-right).
template <int L>
inline void forward_8x8(int16_t (*dct)[16], const pixel *src, const pixel *pred)
{
    forward_4x4x2<L>(dct[0], dct[1], src, pred);
    forward_4x4x2<L>(dct[2], dct[3], src + 4 * FENC, pred + 4 * FDEC);
}

template <int L>
inline void inverse_8x8(pixel *dst, const int16_t (*dct)[16])
{
    inverse_4x4x2<L>(dst, dct[0], dct[1]);
    inverse_4x4x2<L>(dst + 4 * FDEC, dct[2], dct[3]);
}

template <int L>
inline void forward_16x16(int16_t (*dct)[16], const pixel *src, const pixel *pred)
{
    for (int k = 0; k < 4; k++)
        forward_8x8<L>(dct + 4 * k, src + 8 * (k & 1) + 8 * (k >> 1) * FENC, pred + 8 * (k & 1) + 8 * (k >> 1) * FDEC);
}

template <int L>
inline void inverse_16x16(pixel *dst, const int16_t (*dct)[16])
{
    for (int k = 0; k < 4; k++)
        inverse_8x8<L>(dst + 8 * (k & 1) + 8 * (k >> 1) * FDEC, dct + 4 * k);
}

// ---- DC-only forms ----

template <int L>
inline void forward_dc_8x8(int16_t *dct, const pixel *src, const pixel *pred)
{
    // Sums of rows y and y + 1 of the left and right 4x4 blocks, in the two 64-bit lanes.
    const __m128i zero = _mm_setzero_si128();
    auto sums = [zero](const pixel *p, int stride) {
        auto pair = [&](int y) {
            return _mm_sad_epu8(_mm_unpacklo_epi32(load8(p + y * stride), load8(p + (y + 1) * stride)), zero);
        };
        return _mm_add_epi64(pair(0), pair(2));
    };
    const __m128i top = _mm_sub_epi32(sums(src, FENC), sums(pred, FDEC));
    const __m128i bottom = _mm_sub_epi32(sums(src + 4 * FENC, FENC), sums(pred + 4 * FDEC, FDEC));
    const int tl = _mm_cvtsi128_si32(top), tr = _mm_cvtsi128_si32(_mm_srli_si128(top, 8));
    const int bl = _mm_cvtsi128_si32(bottom), br = _mm_cvtsi128_si32(_mm_srli_si128(bottom, 8));
    dct[0] = (int16_t)(tl + tr + bl + br);
    dct[1] = (int16_t)(tl + tr - bl - br);
    dct[2] = (int16_t)(tl - tr + bl - br);
    dct[3] = (int16_t)(tl - tr - bl + br);
}

// The DC additions (dc + 32) >> 6 as byte pairs: pos = max(d, 0), neg = max(-d, 0), saturated to
// 255 (a sample plus or minus 255 clips whatever it was). Each of the four words of dc is
// replicated over four bytes: bytes 4k..4k+3 of pos and neg belong to word k.
template <int L>
inline void dc_bytes(__m128i dc, __m128i &pos, __m128i &neg)
{
    const __m128i d = _mm_srai_epi16(_mm_adds_epi16(dc, _mm_set1_epi16(32)), 6);
    __m128i p = _mm_packus_epi16(d, d), n = _mm_packus_epi16(_mm_sub_epi16(_mm_setzero_si128(), d), d);
    if constexpr (L >= ISA_SSSE3)
    {
        const __m128i spread = _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
        pos = _mm_shuffle_epi8(p, spread);
        neg = _mm_shuffle_epi8(n, spread);
    }
    else
    {
        p = _mm_unpacklo_epi8(p, p);
        n = _mm_unpacklo_epi8(n, n);
        pos = _mm_unpacklo_epi16(p, p);
        neg = _mm_unpacklo_epi16(n, n);
    }
}

inline __m128i add_dc(__m128i pixels, __m128i pos, __m128i neg) { return _mm_subs_epu8(_mm_adds_epu8(pixels, pos), neg); }

template <int L>
inline void inverse_dc_8x8(pixel *dst, const int16_t *dct)
{
    __m128i pos, neg;
    dc_bytes<L>(load8(dct), pos, neg);
    for (int y = 0; y < 8; y++)
    {
        const __m128i p = y < 4 ? pos : _mm_srli_si128(pos, 8), n = y < 4 ? neg : _mm_srli_si128(neg, 8);
        store8(dst + y * FDEC, add_dc(load8(dst + y * FDEC), p, n));
    }
}

template <int L>
inline void inverse_dc_16x16(pixel *dst, const int16_t *dct)
{
    for (int band = 0; band < 4; band++)
    {
        __m128i pos, neg;
        dc_bytes<L>(load8(dct + 4 * band), pos, neg);
        for (int y = 4 * band; y < 4 * band + 4; y++)
            store16(dst + y * FDEC, add_dc(load16(dst + y * FDEC), pos, neg));
    }
}

// ---- luma DC Hadamard pair ----

// Four 32-bit lanes of each register: rows become columns.
inline void transpose4_32(__m128i &r0, __m128i &r1, __m128i &r2, __m128i &r3)
{
    const __m128i a = _mm_unpacklo_epi32(r0, r1), b = _mm_unpackhi_epi32(r0, r1);
    const __m128i c = _mm_unpacklo_epi32(r2, r3), d = _mm_unpackhi_epi32(r2, r3);
    r0 = _mm_unpacklo_epi64(a, c);
    r1 = _mm_unpackhi_epi64(a, c);
    r2 = _mm_unpacklo_epi64(b, d);
    r3 = _mm_unpackhi_epi64(b, d);
}

inline __m128i widen_words(__m128i x) { return _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16); }
inline __m128i low16(__m128i x) { return _mm_srai_epi32(_mm_slli_epi32(x, 16), 16); }

// The butterflies of the pair across four registers: s01 + s23, s01 - s23, t01 - t23, t01 + t23.
inline void hadamard4_32(__m128i &d0, __m128i &d1, __m128i &d2, __m128i &d3)
{
    const __m128i s01 = _mm_add_epi32(d0, d1), t01 = _mm_sub_epi32(d0, d1);
    const __m128i s23 = _mm_add_epi32(d2, d3), t23 = _mm_sub_epi32(d2, d3);
    d0 = _mm_add_epi32(s01, s23);
    d1 = _mm_sub_epi32(s01, s23);
    d2 = _mm_sub_epi32(t01, t23);
    d3 = _mm_add_epi32(t01, t23);
}

// Each group of four values (d[4g..4g+3]) transformed, the results kept as 16 bits; then across
// the groups in 32 bits, halved with rounding in the forward form.
template <bool FORWARD>
inline void dc_hadamard(int16_t *d)
{
    __m128i r0 = widen_words(load8(d)), r1 = widen_words(load8(d + 4));
    __m128i r2 = widen_words(load8(d + 8)), r3 = widen_words(load8(d + 12));
    transpose4_32(r0, r1, r2, r3);
    hadamard4_32(r0, r1, r2, r3);
    r0 = low16(r0), r1 = low16(r1), r2 = low16(r2), r3 = low16(r3);
    transpose4_32(r0, r1, r2, r3);
    hadamard4_32(r0, r1, r2, r3);
    if constexpr (FORWARD)
    {
        const __m128i one = _mm_set1_epi32(1);
        r0 = _mm_srai_epi32(_mm_add_epi32(r0, one), 1);
        r1 = _mm_srai_epi32(_mm_add_epi32(r1, one), 1);
        r2 = _mm_srai_epi32(_mm_add_epi32(r2, one), 1);
        r3 = _mm_srai_epi32(_mm_add_epi32(r3, one), 1);
    }
    transpose4_32(r0, r1, r2, r3);
    store16(d, pack_low16(r0, r1));
    store16(d + 8, pack_low16(r2, r3));
}

// ---- 8x8 transform ----

inline __m128i add(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }
inline __m128i sub(__m128i a, __m128i b) { return _mm_sub_epi16(a, b); }
template <int S>
inline __m128i sra(__m128i a)
{
    return _mm_srai_epi16(a, S);
}

// The 8-point forward butterflies across eight registers, lane by lane.
inline void forward8(__m128i s[8])
{
    const __m128i s07 = add(s[0], s[7]), s16 = add(s[1], s[6]), s25 = add(s[2], s[5]), s34 = add(s[3], s[4]);
    const __m128i a0 = add(s07, s34), a1 = add(s16, s25), a2 = sub(s07, s34), a3 = sub(s16, s25);
    const __m128i e0 = sub(s[0], s[7]), e1 = sub(s[1], s[6]), e2 = sub(s[2], s[5]), e3 = sub(s[3], s[4]);
    const __m128i a4 = add(add(e1, e2), add(e0, sra<1>(e0)));
    const __m128i a5 = sub(sub(e0, e3), add(e2, sra<1>(e2)));
    const __m128i a6 = sub(add(e0, e3), add(e1, sra<1>(e1)));
    const __m128i a7 = add(sub(e1, e2), add(e3, sra<1>(e3)));
    s[0] = add(a0, a1);
    s[1] = add(a4, sra<2>(a7));
    s[2] = add(a2, sra<1>(a3));
    s[3] = add(a5, sra<2>(a6));
    s[4] = sub(a0, a1);
    s[5] = sub(a6, sra<2>(a5));
    s[6] = sub(sra<1>(a2), a3);
    s[7] = sub(sra<2>(a4), a7);
}

// A value 4q + r (r = 0..4) split for an exact quarter of a sum of such values.
struct quarters_t
{
    __m128i q, r;
};
inline quarters_t plus(__m128i t) { return {sra<2>(t), _mm_and_si128(t, _mm_set1_epi16(3))}; }
inline quarters_t minus(__m128i t)  // -t = 4 (-q - 1) + (4 - r)
{
    return {_mm_xor_si128(sra<2>(t), _mm_set1_epi16(-1)), sub(_mm_set1_epi16(4), _mm_and_si128(t, _mm_set1_epi16(3)))};
}
// (a + b + c + d) >> 2 of the terms' true sum, which may need 18 bits, modulo 2^16.
inline __m128i quarter(quarters_t a, quarters_t b, quarters_t c, quarters_t d)
{
    return add(add(add(a.q, b.q), add(c.q, d.q)), sra<2>(add(add(a.r, b.r), add(c.r, d.r))));
}

// The standard's 8-point inverse butterflies across eight registers, lane by lane. Its four
// sums that are shifted (e1, e3, e5, e7) may leave 16 bits where the portable routine's do not;
// EXACT takes their quarters from the terms.
template <bool EXACT>
inline void inverse8(__m128i d[8])
{
    const __m128i e0 = add(d[0], d[4]), e2 = sub(d[0], d[4]);
    const __m128i e4 = sub(sra<1>(d[2]), d[6]), e6 = add(d[2], sra<1>(d[6]));
    const __m128i h1 = sra<1>(d[1]), h3 = sra<1>(d[3]), h5 = sra<1>(d[5]), h7 = sra<1>(d[7]);
    const __m128i e1 = sub(sub(d[5], d[3]), add(d[7], h7));
    const __m128i e3 = sub(add(d[1], d[7]), add(d[3], h3));
    const __m128i e5 = add(sub(d[7], d[1]), add(d[5], h5));
    const __m128i e7 = add(add(d[3], d[5]), add(d[1], h1));
    __m128i q1 = sra<2>(e1), q3 = sra<2>(e3), q5 = sra<2>(e5), q7 = sra<2>(e7);
    if constexpr (EXACT)
    {
        q1 = quarter(plus(d[5]), minus(d[3]), minus(d[7]), minus(h7));
        q3 = quarter(plus(d[1]), plus(d[7]), minus(d[3]), minus(h3));
        q5 = quarter(plus(d[7]), minus(d[1]), plus(d[5]), plus(h5));
        q7 = quarter(plus(d[3]), plus(d[5]), plus(d[1]), plus(h1));
    }
    const __m128i f0 = add(e0, e6), f2 = add(e2, e4), f4 = sub(e2, e4), f6 = sub(e0, e6);
    const __m128i f1 = add(e1, q7), f3 = add(e3, q5), f5 = sub(q3, e5), f7 = sub(e7, q1);
    d[0] = add(f0, f7);
    d[1] = add(f2, f5);
    d[2] = add(f4, f3);
    d[3] = add(f6, f1);
    d[4] = sub(f6, f1);
    d[5] = sub(f4, f3);
    d[6] = sub(f2, f5);
    d[7] = sub(f0, f7);
}

// Whether the odd inputs of a pass are at most 9360 in magnitude, which keeps its shifted sums
// (at most 3.5 times that, plus one half) within 16 bits.
inline bool odd_inputs_small(const __m128i d[8])
{
    const __m128i bias = _mm_set1_epi16(9360), range = _mm_set1_epi16(2 * 9360);
    __m128i out = _mm_setzero_si128();
    for (int k = 1; k < 8; k += 2)
        out = _mm_or_si128(out, _mm_subs_epu16(_mm_add_epi16(d[k], bias), range));
    return !any_bit<ISA_SSE2>(out);
}

template <int L>
inline void forward8_8x8(int16_t *dct, const pixel *src, const pixel *pred)
{
    __m128i r[8];
    for (int y = 0; y < 8; y++)
        r[y] = diff8<L>(src + y * FENC, pred + y * FDEC);
    forward8(r);  // vertical
    transpose8(r);
    forward8(r);  // horizontal: register u holds v = 0..7
    for (int u = 0; u < 8; u++)
        store16(dct + 8 * u, r[u]);
}

// Both passes in 16-bit lanes where the odd inputs of each are small, as in every block of
// real video; otherwise again with the exact quarters.
template <int L>
inline void inverse8_8x8(pixel *dst, const int16_t *dct)
{
    __m128i r[8];
    for (int u = 0; u < 8; u++)
        r[u] = load16(dct + 8 * u);
    r[0] = _mm_add_epi16(r[0], _mm_cvtsi32_si128(32));  // the rounding term, through coefficient 0
    __m128i t[8];
    memcpy(t, r, sizeof(t));
    bool fast = odd_inputs_small(t);
    if (fast)
    {
        inverse8<false>(t);  // over u: register x holds v = 0..7
        transpose8(t);
        fast = odd_inputs_small(t);
        if (fast)
            inverse8<false>(t);  // over v: rows
    }
    if (!fast)
    {
        memcpy(t, r, sizeof(t));
        inverse8<true>(t);
        transpose8(t);
        inverse8<true>(t);
    }
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < 8; y += 2)
    {
        const __m128i p0 = _mm_unpacklo_epi8(load8(dst + y * FDEC), zero);
        const __m128i p1 = _mm_unpacklo_epi8(load8(dst + (y + 1) * FDEC), zero);
        const __m128i out = _mm_packus_epi16(_mm_adds_epi16(p0, sra<6>(t[y])), _mm_adds_epi16(p1, sra<6>(t[y + 1])));
        store8(dst + y * FDEC, out);
        store8(dst + (y + 1) * FDEC, swap64(out));
    }
}

template <int L>
inline void forward8_16x16(int16_t (*dct)[64], const pixel *src, const pixel *pred)
{
    for (int k = 0; k < 4; k++)
        forward8_8x8<L>(dct[k], src + 8 * (k & 1) + 8 * (k >> 1) * FENC, pred + 8 * (k & 1) + 8 * (k >> 1) * FDEC);
}

template <int L>
inline void inverse8_16x16(pixel *dst, const int16_t (*dct)[64])
{
    for (int k = 0; k < 4; k++)
        inverse8_8x8<L>(dst + 8 * (k & 1) + 8 * (k >> 1) * FDEC, dct[k]);
}

// ---- scans ----

// A permutation of N words: out[i] = in[from[i]].
template <int N>
struct permutation_t
{
    uint8_t from[N];
};

template <int N>
constexpr permutation_t<N> scan_order(const uint8_t (&order)[N])
{
    permutation_t<N> p{};
    for (int i = 0; i < N; i++)
        p.from[i] = order[i];
    return p;
}

// Byte shuffles (SSSE3): output register k takes from input register r the words that
// masks[k][r] selects (-128 elsewhere).
template <int N>
struct shuffle_plan_t
{
    static constexpr int R = N / 8;
    alignas(16) int8_t masks[R][R][16];
    bool used[R][R];
    constexpr explicit shuffle_plan_t(const permutation_t<N> &p) : masks{}, used{}
    {
        for (int k = 0; k < R; k++)
            for (int r = 0; r < R; r++)
                for (int j = 0; j < 16; j++)
                    masks[k][r][j] = -128;
        for (int i = 0; i < N; i++)
        {
            const int k = i / 8, r = p.from[i] / 8, lane = p.from[i] % 8;
            masks[k][r][2 * (i % 8)] = (int8_t)(2 * lane);
            masks[k][r][2 * (i % 8) + 1] = (int8_t)(2 * lane + 1);
            used[k][r] = true;
        }
    }
};

// PLANS is the scan's scan_plans_t (below), whose byte shuffles this uses.
template <const auto &PLANS, int K, int... R>
inline __m128i shuffled(const __m128i *in, std::integer_sequence<int, R...>)
{
    constexpr auto &plan = PLANS.shuffles;
    __m128i acc = _mm_setzero_si128();
    ((plan.used[K][R] ? acc = _mm_or_si128(acc, _mm_shuffle_epi8(in[R], _mm_load_si128((const __m128i *)plan.masks[K][R])))
                      : acc),
     ...);
    return acc;
}

template <const auto &PLANS, int... K>
inline void permute_by_shuffles(int16_t *out, const __m128i *in, std::integer_sequence<int, K...>)
{
    constexpr int R = sizeof...(K);
    ((store16(out + 8 * K, shuffled<PLANS, K>(in, std::make_integer_sequence<int, R>()))), ...);
}

// Byte shifts (SSE2): a step moves input register `src` by `shift` words (positive: to higher
// lanes) and puts the words of `mask` into output register `out`.
struct shift_step_t
{
    int8_t out, src, shift;
    alignas(16) int16_t mask[8];
};

template <int N>
struct shift_plan_t
{
    int count;
    shift_step_t steps[N];
    constexpr explicit shift_plan_t(const permutation_t<N> &p) : count(0), steps{}
    {
        for (int i = 0; i < N; i++)
        {
            const int out = i / 8, src = p.from[i] / 8, shift = i % 8 - p.from[i] % 8;
            int s = 0;
            while (s < count && !(steps[s].out == out && steps[s].src == src && steps[s].shift == shift))
                s++;
            if (s == count)
                steps[count++] = {(int8_t)out, (int8_t)src, (int8_t)shift, {}};
            steps[s].mask[i % 8] = -1;
        }
    }
};

template <int S>
inline __m128i shift_words(__m128i x)
{
    if constexpr (S > 0)
        return _mm_slli_si128(x, 2 * S);
    else if constexpr (S < 0)
        return _mm_srli_si128(x, -2 * S);
    else
        return x;
}

// PLANS is the scan's scan_plans_t (below), whose shift steps this uses.
template <const auto &PLANS, int... S>
inline void permute_by_shifts(int16_t *out, const __m128i *in, std::integer_sequence<int, S...>)
{
    constexpr auto &plan = PLANS.shifts;
    constexpr int R = (int)(sizeof(plan.steps) / sizeof(plan.steps[0])) / 8;
    __m128i acc[R];
    for (int k = 0; k < R; k++)
        acc[k] = _mm_setzero_si128();
    ((S < plan.count ? acc[plan.steps[S].out] = _mm_or_si128(
                           acc[plan.steps[S].out], _mm_and_si128(shift_words<plan.steps[S].shift>(in[plan.steps[S].src]),
                                                                 _mm_load_si128((const __m128i *)plan.steps[S].mask)))
                     : acc[0]),
     ...);
    for (int k = 0; k < R; k++)
        store16(out + 8 * k, acc[k]);
}

template <int N>
struct scan_plans_t
{
    shuffle_plan_t<N> shuffles;
    shift_plan_t<N> shifts;
    constexpr explicit scan_plans_t(const permutation_t<N> &p) : shuffles(p), shifts(p) {}
};

constexpr scan_plans_t<16> frame4_plan{scan_order(vesk_scan4_order[0])};
constexpr scan_plans_t<64> frame8_plan{scan_order(vesk_scan8_order[0])};
constexpr scan_plans_t<64> field8_plan{scan_order(vesk_scan8_order[1])};

// A scan by byte shuffles from SSSE3 on, else by byte shifts and masks.
template <int L, int N, const scan_plans_t<N> &PLANS>
inline void scan(int16_t *level, const int16_t *dct)
{
    __m128i in[N / 8];
    for (int r = 0; r < N / 8; r++)
        in[r] = load16(dct + 8 * r);
    if constexpr (L >= ISA_SSSE3)
        permute_by_shuffles<PLANS>(level, in, std::make_integer_sequence<int, N / 8>());
    else
        permute_by_shifts<PLANS>(level, in, std::make_integer_sequence<int, N>());
}

// The 4x4 field scan moves only positions 2..5 (to 4, 2, 3, 5): one word shuffle.
inline void scan_field_4x4(int16_t *level, const int16_t *dct)
{
    store16(level, load16(dct));
    store16(level + 8, load16(dct + 8));
    store8(level + 2, _mm_shufflelo_epi16(load8(dct + 2), _MM_SHUFFLE(3, 1, 0, 2)));
}

// ---- lossless difference scans ----

// The scan order over raster positions 4y + x of the samples.
template <int FIELD>
struct raster_order_t
{
    alignas(16) int8_t v[16];
    constexpr raster_order_t() : v{}
    {
        for (int i = 0; i < 16; i++)
            v[i] = (int8_t)(vesk_scan4_order[FIELD][i] % 4 * 4 + vesk_scan4_order[FIELD][i] / 4);
    }
};
template <int FIELD>
constexpr raster_order_t<FIELD> raster_order;

// Levels of source minus prediction in scan order; the source replaces the prediction. The AC
// form stores the DC difference apart and level 0 as 0, and tells only of levels 1..15.
template <int FIELD, bool AC>
inline int diff_scan_4x4(int16_t *level, const pixel *src, pixel *dst, int16_t *dc)
{
    const __m128i s = _mm_unpacklo_epi64(load4x2(src, FENC), load4x2(src + 2 * FENC, FENC));
    const __m128i p = _mm_unpacklo_epi64(load4x2(dst, FDEC), load4x2(dst + 2 * FDEC, FDEC));
    for (int y = 0; y < 4; y++)
        memcpy(dst + y * FDEC, src + y * FENC, 4);
    const __m128i order = _mm_load_si128((const __m128i *)raster_order<FIELD>.v), zero = _mm_setzero_si128();
    const __m128i ss = _mm_shuffle_epi8(s, order), ps = _mm_shuffle_epi8(p, order);
    __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(ss, zero), _mm_unpacklo_epi8(ps, zero));
    const __m128i hi = _mm_sub_epi16(_mm_unpackhi_epi8(ss, zero), _mm_unpackhi_epi8(ps, zero));
    if constexpr (AC)
    {
        *dc = (int16_t)_mm_cvtsi128_si32(lo);
        lo = _mm_and_si128(lo, _mm_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1));
    }
    store16(level, lo);
    store16(level + 8, hi);
    return any_bit<ISA_SSSE3>(_mm_or_si128(lo, hi));
}

// ---- CAVLC interleave ----

// Block k takes levels k, k + 4, ..., k + 60; its flag (1 when any is non-zero) goes to nnz at
// +0, +1, +8, +9.
inline void interleave_8x8_cavlc(int16_t *dst, const int16_t *src, uint8_t *nnz)
{
    // Rows of four levels: register i holds rows 2i and 2i + 1. Interleave each pair's rows so
    // that column c of both rows is one 32-bit lane, then transpose those lanes four by four.
    __m128i a[8];
    for (int i = 0; i < 8; i++)
    {
        const __m128i r = load16(src + 8 * i);
        a[i] = _mm_unpacklo_epi16(r, _mm_srli_si128(r, 8));
    }
    __m128i block[4][2];
    for (int half = 0; half < 2; half++)
    {
        __m128i r0 = a[4 * half], r1 = a[4 * half + 1], r2 = a[4 * half + 2], r3 = a[4 * half + 3];
        transpose4_32(r0, r1, r2, r3);
        block[0][half] = r0, block[1][half] = r1, block[2][half] = r2, block[3][half] = r3;
    }
    __m128i any[4];
    for (int k = 0; k < 4; k++)
    {
        store16(dst + 16 * k, block[k][0]);
        store16(dst + 16 * k + 8, block[k][1]);
        any[k] = _mm_or_si128(block[k][0], block[k][1]);
    }
    // A byte a block: non-zero words stay non-zero through the signed packs.
    const __m128i flags = _mm_packs_epi16(_mm_packs_epi16(any[0], any[1]), _mm_packs_epi16(any[2], any[3]));
    const uint32_t zero = (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(flags, _mm_setzero_si128()));
    nnz[0] = (zero & 0x000f) != 0x000f;
    nnz[1] = (zero & 0x00f0) != 0x00f0;
    nnz[8] = (zero & 0x0f00) != 0x0f00;
    nnz[9] = (zero & 0xf000) != 0xf000;
}

} // namespace

// The transform kernels of one level over the 4x4 transform, and over the 8x8 one.
#define VESK_DCT4_KERNELS(L, isa)                                                                        \
    void vesk_dct_forward_8x8_##isa(int16_t dct[4][16], const pixel *pix1, const pixel *pix2)            \
    {                                                                                                    \
        forward_8x8<L>(dct, pix1, pix2);                                                                 \
    }                                                                                                    \
    void vesk_dct_forward_16x16_##isa(int16_t dct[16][16], const pixel *pix1, const pixel *pix2)         \
    {                                                                                                    \
        forward_16x16<L>(dct, pix1, pix2);                                                               \
    }                                                                                                    \
    void vesk_dct_inverse_8x8_##isa(pixel *p_dst, const int16_t dct[4][16]) { inverse_8x8<L>(p_dst, dct); } \
    void vesk_dct_inverse_16x16_##isa(pixel *p_dst, const int16_t dct[16][16]) { inverse_16x16<L>(p_dst, dct); }
#define VESK_DCT8_KERNELS(L, isa)                                                                        \
    void vesk_dct_forward8_8x8_##isa(int16_t dct[64], const pixel *pix1, const pixel *pix2)              \
    {                                                                                                    \
        forward8_8x8<L>(dct, pix1, pix2);                                                                \
    }                                                                                                    \
    void vesk_dct_forward8_16x16_##isa(int16_t dct[4][64], const pixel *pix1, const pixel *pix2)         \
    {                                                                                                    \
        forward8_16x16<L>(dct, pix1, pix2);                                                              \
    }
#define VESK_IDCT8_KERNELS(L, isa)                                                                       \
    void vesk_dct_inverse8_8x8_##isa(pixel *p_dst, int16_t dct[64]) { inverse8_8x8<L>(p_dst, dct); }     \
    void vesk_dct_inverse8_16x16_##isa(pixel *p_dst, int16_t dct[4][64]) { inverse8_16x16<L>(p_dst, dct); }

#endif
