// The transform-based comparisons (SATD, SA8D, Hadamard AC and the three-mode intra SATD) as
// templates over the instruction-set level, for the pixel_<level>.cpp sources. Every name here
// has internal linkage, so each source compiles its own copy with its own -m flags.
//
// Shared arithmetic:
// - Transforms are unnormalised Hadamard butterflies in 16-bit lanes; with differences of at
//   most 255 in magnitude no 4x4 value exceeds 16 x 255 and no 8x8 value 64 x 255.
// - The last butterfly of a pair (a, b) is not computed: |a + b| + |a - b| = 2 max(|a|, |b|),
//   so adding max(|a|, |b|) gives half the magnitudes of both coefficients. That makes SATD
//   (half the 4x4 sums) come out directly and SA8D cores return half of the 8x8 sum.
// - Word accumulators are folded into 32-bit lanes before any sum could pass 32,767, so every
//   kernel equals its portable routine for all 8-bit input (the 16x16 SA8D and Hadamard AC
//   fold each 8x8 block).
#ifndef VESK_COMMON_SIMD_HADAMARD_H
#define VESK_COMMON_SIMD_HADAMARD_H

#include <immintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/defs.h"
#include "common/simd/isa.h"

namespace {

// ---- lane helpers ----

inline __m128i load4(const pixel *p)
{
    int32_t v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

inline __m128i load8(const pixel *p) { return _mm_loadl_epi64((const __m128i *)p); }

// The eight bytes of a and b as words a - b: (a + 256 b) - (b + 256 b), no zero register.
inline __m128i diff8(__m128i a, __m128i b) { return _mm_sub_epi16(_mm_unpacklo_epi8(a, b), _mm_unpacklo_epi8(b, b)); }

inline __m128i widen8(__m128i a) { return _mm_unpacklo_epi8(a, _mm_setzero_si128()); }

// a, b <- a + b, a - b
inline void sumsub(__m128i &a, __m128i &b)
{
    __m128i t = a;
    a = _mm_add_epi16(a, b);
    b = _mm_sub_epi16(t, b);
}

// Adds the word lanes into 32-bit lanes (signed words, so lanes below 32,768).
inline __m128i fold16(__m128i x) { return _mm_madd_epi16(x, _mm_set1_epi16(1)); }

inline int hsum32(__m128i x)
{
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(x);
}

inline int hsum16(__m128i x) { return hsum32(fold16(x)); }

// Vertical 4-point transform across four rows.
inline void hadamard4_rows(__m128i &r0, __m128i &r1, __m128i &r2, __m128i &r3)
{
    sumsub(r0, r1);
    sumsub(r2, r3);
    sumsub(r0, r2);
    sumsub(r1, r3);
}

// Transposes the 4x4 word blocks of the four rows: lanes 0-3 (block A) and 4-7 (block B) of
// each row become columns: a01 = A [c0 | c1], a23 = A [c2 | c3], b01, b23 the same for B.
inline void transpose4x4x2(__m128i r0, __m128i r1, __m128i r2, __m128i r3, __m128i &a01, __m128i &a23,
                           __m128i &b01, __m128i &b23)
{
    __m128i u0 = _mm_unpacklo_epi16(r0, r1), u1 = _mm_unpackhi_epi16(r0, r1);
    __m128i u2 = _mm_unpacklo_epi16(r2, r3), u3 = _mm_unpackhi_epi16(r2, r3);
    a01 = _mm_unpacklo_epi32(u0, u2);
    a23 = _mm_unpackhi_epi32(u0, u2);
    b01 = _mm_unpacklo_epi32(u1, u3);
    b23 = _mm_unpackhi_epi32(u1, u3);
}

// ---- SATD ----

// One 4x4 block of differences in the low four words of four rows: the eight maxima of its
// last butterflies, whose sum is its SATD.
template <int L>
inline __m128i satd_4x4_rows(__m128i r0, __m128i r1, __m128i r2, __m128i r3)
{
    hadamard4_rows(r0, r1, r2, r3);
    __m128i u0 = _mm_unpacklo_epi16(r0, r1), u1 = _mm_unpacklo_epi16(r2, r3);
    __m128i c01 = _mm_unpacklo_epi32(u0, u1), c23 = _mm_unpackhi_epi32(u0, u1);
    sumsub(c01, c23);  // [c0 + c2 | c1 + c3], [c0 - c2 | c1 - c3]
    __m128i g = _mm_unpacklo_epi64(c01, c23), h = _mm_unpackhi_epi64(c01, c23);
    return _mm_max_epi16(abs16<L>(g), abs16<L>(h));
}

// Two 4x4 blocks side by side in the words 0-3 and 4-7 of four rows, by transposition.
template <int L>
inline __m128i satd_8x4_rows(__m128i r0, __m128i r1, __m128i r2, __m128i r3)
{
    hadamard4_rows(r0, r1, r2, r3);
    __m128i a01, a23, b01, b23;
    transpose4x4x2(r0, r1, r2, r3, a01, a23, b01, b23);
    sumsub(a01, a23);
    sumsub(b01, b23);
    __m128i g0 = _mm_unpacklo_epi64(a01, b01), h0 = _mm_unpackhi_epi64(a01, b01);
    __m128i g1 = _mm_unpacklo_epi64(a23, b23), h1 = _mm_unpackhi_epi64(a23, b23);
    return _mm_add_epi16(_mm_max_epi16(abs16<L>(g0), abs16<L>(h0)), _mm_max_epi16(abs16<L>(g1), abs16<L>(h1)));
}

// Even words of `even` and odd words of `odd`.
template <int L>
inline __m128i merge_even_odd(__m128i even, __m128i odd)
{
    if constexpr (L >= ISA_SSE4)
        return _mm_blend_epi16(even, odd, 0xAA);
    else
    {
        const __m128i lo = _mm_set1_epi32(0xFFFF);
        return _mm_or_si128(_mm_and_si128(even, lo), _mm_andnot_si128(lo, odd));
    }
}

// Rows whose adjacent words hold the two inputs of each last butterfly: the maxima of two rows
// packed into one register.
template <int L>
inline __m128i max_adjacent(__m128i x, __m128i y)
{
    x = abs16<L>(x);
    y = abs16<L>(y);
    __m128i mx = _mm_max_epi16(x, _mm_srli_epi32(x, 16));  // even words
    __m128i my = _mm_max_epi16(y, _mm_slli_epi32(y, 16));  // odd words
    return merge_even_odd<L>(mx, my);
}

// The multiply-add forms (SSSE3 and above) make the first horizontal butterflies of a row
// loaded twice side by side. Constants: 8 wide, four pair sums then four pair differences;
// 4 wide (two rows), sums then differences of each row.
inline __m128i first_stage8() { return _mm_setr_epi8(1, 1, 1, 1, 1, 1, 1, 1, 1, -1, 1, -1, 1, -1, 1, -1); }
inline __m128i first_stage4() { return _mm_setr_epi8(1, 1, 1, 1, 1, -1, 1, -1, 1, 1, 1, 1, 1, -1, 1, -1); }

// Eight columns of a row of each block after the first horizontal butterflies, as differences:
// [s01, s23, s45, s67, d01, d23, d45, d67] (s = sum, d = difference of a column pair).
template <int L>
inline __m128i row_pairs8(const pixel *p1, const pixel *p2, __m128i k)
{
    static_assert(L >= ISA_SSSE3);
    __m128i a = load8(p1), b = load8(p2);
    a = _mm_unpacklo_epi64(a, a);
    b = _mm_unpacklo_epi64(b, b);
    return _mm_sub_epi16(_mm_maddubs_epi16(a, k), _mm_maddubs_epi16(b, k));
}

// The same for two 4-wide rows: [s01, s23, d01, d23 | the next row's].
template <int L>
inline __m128i row_pairs4x2(const pixel *p1, intptr_t s1, const pixel *p2, intptr_t s2, __m128i k)
{
    static_assert(L >= ISA_SSSE3);
    __m128i a = _mm_unpacklo_epi32(load4(p1), load4(p1 + s1));
    __m128i b = _mm_unpacklo_epi32(load4(p2), load4(p2 + s2));
    a = _mm_unpacklo_epi32(a, a);
    b = _mm_unpacklo_epi32(b, b);
    return _mm_sub_epi16(_mm_maddubs_epi16(a, k), _mm_maddubs_epi16(b, k));
}

// 8x4 of the multiply-add forms: the vertical transform, then the last horizontal stage on
// adjacent words.
template <int L>
inline __m128i satd_8x4_pairs(const pixel *p1, intptr_t s1, const pixel *p2, intptr_t s2, __m128i k)
{
    __m128i r0 = row_pairs8<L>(p1, p2, k), r1 = row_pairs8<L>(p1 + s1, p2 + s2, k);
    __m128i r2 = row_pairs8<L>(p1 + 2 * s1, p2 + 2 * s2, k), r3 = row_pairs8<L>(p1 + 3 * s1, p2 + 3 * s2, k);
    hadamard4_rows(r0, r1, r2, r3);
    return _mm_add_epi16(max_adjacent<L>(r0, r1), max_adjacent<L>(r2, r3));
}

// 4x4 of the multiply-add forms: rows 0/1 and 2/3 share a register.
template <int L>
inline __m128i satd_4x4_pairs(const pixel *p1, intptr_t s1, const pixel *p2, intptr_t s2, __m128i k)
{
    __m128i r01 = row_pairs4x2<L>(p1, s1, p2, s2, k);
    __m128i r23 = row_pairs4x2<L>(p1 + 2 * s1, s1, p2 + 2 * s2, s2, k);
    sumsub(r01, r23);  // [r0 + r2 | r1 + r3], [r0 - r2 | r1 - r3]
    __m128i a = _mm_unpacklo_epi64(r01, r23), b = _mm_unpackhi_epi64(r01, r23);
    sumsub(a, b);
    return max_adjacent<L>(a, b);
}

// Four rows of differences of a 4-wide block at p1, p2, in the low words.
inline void diff_rows4(const pixel *p1, intptr_t s1, const pixel *p2, intptr_t s2, __m128i r[4])
{
    for (int y = 0; y < 4; y++)
        r[y] = diff8(load4(p1 + y * s1), load4(p2 + y * s2));
}

// SATD of a W x H block: the word lanes of every unit stay below 32,768 up to 16x16 (at most
// sixteen maxima of 2,040 a lane), folded once at the end.
// The MMX2 form works four columns at a time.
template <int L, int W, int H>
int satd(const pixel *p1, intptr_t s1, const pixel *p2, intptr_t s2)
{
    __m128i acc = _mm_setzero_si128();
    if constexpr (L == ISA_MMX2)
    {
        for (int y = 0; y < H; y += 4)
            for (int x = 0; x < W; x += 4)
            {
                __m128i r[4];
                diff_rows4(p1 + y * s1 + x, s1, p2 + y * s2 + x, s2, r);
                acc = _mm_add_epi16(acc, satd_4x4_rows<L>(r[0], r[1], r[2], r[3]));
            }
    }
    else if constexpr (L == ISA_SSE2)
    {
        static_assert(W > 4 || H == 8, "the 4-wide SSE2 form is 4x8");
        for (int y = 0; y < H; y += 4)
        {
            const pixel *a = p1 + y * s1, *b = p2 + y * s2;
            if constexpr (W == 4)
            {
                // 4x8: the lower block in the upper words.
                __m128i r[4];
                for (int i = 0; i < 4; i++)
                    r[i] = diff8(_mm_unpacklo_epi32(load4(a + i * s1), load4(a + (i + 4) * s1)),
                                 _mm_unpacklo_epi32(load4(b + i * s2), load4(b + (i + 4) * s2)));
                acc = _mm_add_epi16(acc, satd_8x4_rows<L>(r[0], r[1], r[2], r[3]));
                break;
            }
            else
                for (int x = 0; x < W; x += 8)
                {
                    __m128i r[4];
                    for (int i = 0; i < 4; i++)
                        r[i] = diff8(load8(a + i * s1 + x), load8(b + i * s2 + x));
                    acc = _mm_add_epi16(acc, satd_8x4_rows<L>(r[0], r[1], r[2], r[3]));
                }
        }
    }
    else
    {
        const __m128i k = W == 4 ? first_stage4() : first_stage8();
        for (int y = 0; y < H; y += 4)
            for (int x = 0; x < W; x += 8)
            {
                const pixel *a = p1 + y * s1 + x, *b = p2 + y * s2 + x;
                if constexpr (W == 4)
                    acc = _mm_add_epi16(acc, satd_4x4_pairs<L>(a, s1, b, s2, k));
                else
                    acc = _mm_add_epi16(acc, satd_8x4_pairs<L>(a, s1, b, s2, k));
            }
    }
    return hsum16(acc);
}

// ---- SA8D ----

// Vertical 8-point transform across eight rows.
inline void hadamard8_rows(__m128i r[8])
{
    for (int d = 1; d < 8; d <<= 1)
        for (int i = 0; i < 8; i += 2 * d)
            for (int j = i; j < i + d; j++)
                sumsub(r[j], r[j + d]);
}

inline void transpose8x8(__m128i r[8])
{
    __m128i a[8], b[8];
    for (int i = 0; i < 4; i++)
    {
        a[2 * i] = _mm_unpacklo_epi16(r[2 * i], r[2 * i + 1]);
        a[2 * i + 1] = _mm_unpackhi_epi16(r[2 * i], r[2 * i + 1]);
    }
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++)
        {
            b[4 * i + 2 * j] = _mm_unpacklo_epi32(a[4 * i + j], a[4 * i + j + 2]);
            b[4 * i + 2 * j + 1] = _mm_unpackhi_epi32(a[4 * i + j], a[4 * i + j + 2]);
        }
    for (int i = 0; i < 4; i++)
    {
        r[2 * i] = _mm_unpacklo_epi64(b[i], b[i + 4]);
        r[2 * i + 1] = _mm_unpackhi_epi64(b[i], b[i + 4]);
    }
}

// Half of the 8x8 sum of one block of differences in word lanes (each at most 4 x 8,160).
template <int L>
inline __m128i sa8d_8x8_core(const pixel *p1, intptr_t s1, const pixel *p2, intptr_t s2)
{
    if constexpr (L >= ISA_SSE4)
    {
        // First horizontal stage by multiply-add, the vertical transform, then the second
        // horizontal stage on adjacent words and the last on adjacent double words.
        const __m128i k = first_stage8();
        __m128i r[8];
        for (int y = 0; y < 8; y++)
            r[y] = row_pairs8<L>(p1 + y * s1, p2 + y * s2, k);
        hadamard8_rows(r);
        __m128i acc = _mm_setzero_si128();
        for (int y = 0; y < 8; y += 2)
        {
            __m128i e = _mm_blend_epi16(r[y], _mm_slli_epi32(r[y + 1], 16), 0xAA);
            __m128i o = _mm_blend_epi16(_mm_srli_epi32(r[y], 16), r[y + 1], 0xAA);
            sumsub(e, o);
            __m128i lo = _mm_blend_epi16(e, _mm_slli_epi64(o, 32), 0xCC);
            __m128i hi = _mm_blend_epi16(_mm_srli_epi64(e, 32), o, 0xCC);
            acc = _mm_add_epi16(acc, _mm_max_epi16(abs16<L>(lo), abs16<L>(hi)));
        }
        return acc;
    }
    else
    {
        __m128i r[8];
        for (int y = 0; y < 8; y++)
            r[y] = diff8(load8(p1 + y * s1), load8(p2 + y * s2));
        hadamard8_rows(r);
        transpose8x8(r);
        for (int i = 0; i < 8; i += 4)
            for (int j = i; j < i + 2; j++)
                sumsub(r[j], r[j + 2]);
        for (int j = 0; j < 8; j += 2)
            sumsub(r[j], r[j + 1]);
        // The last stage pairs columns four apart.
        __m128i acc = _mm_setzero_si128();
        for (int j = 0; j < 4; j++)
            acc = _mm_add_epi16(acc, _mm_max_epi16(abs16<L>(r[j]), abs16<L>(r[j + 4])));
        return acc;
    }
}

// (S8 + 2) >> 2 over the 8x8 blocks of W x H, S8 being the sum of all their magnitudes.
template <int L, int W, int H>
int sa8d(const pixel *p1, intptr_t s1, const pixel *p2, intptr_t s2)
{
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < H; y += 8)
        for (int x = 0; x < W; x += 8)
            acc = _mm_add_epi32(acc, fold16(sa8d_8x8_core<L>(p1 + y * s1 + x, s1, p2 + y * s2 + x, s2)));
    return (hsum32(acc) + 1) >> 1;
}

// ---- Hadamard AC ----

// The full 4x4 transforms of two quarters side by side in four rows of source words: t[k]
// holds horizontal frequency k, the upper words the right quarter.
inline void hadamard4x4x2(__m128i r0, __m128i r1, __m128i r2, __m128i r3, __m128i t[4])
{
    hadamard4_rows(r0, r1, r2, r3);
    __m128i a01, a23, b01, b23;
    transpose4x4x2(r0, r1, r2, r3, a01, a23, b01, b23);
    t[0] = _mm_unpacklo_epi64(a01, b01);
    t[1] = _mm_unpackhi_epi64(a01, b01);
    t[2] = _mm_unpacklo_epi64(a23, b23);
    t[3] = _mm_unpackhi_epi64(a23, b23);
    sumsub(t[0], t[1]);
    sumsub(t[2], t[3]);
    sumsub(t[0], t[2]);
    sumsub(t[1], t[3]);
}

struct ac_sums
{
    int e4, e8, dc;  // 4x4 magnitudes, 8x8 magnitudes, sum of the samples
};

// One 8x8 source block: its 4x4 quarters transformed in full, the 8x8 transform completed by a
// 2x2 butterfly across them (the last stage in max form).
template <int L>
inline ac_sums hadamard_ac_8x8(const pixel *p, intptr_t stride)
{
    __m128i top[4], bottom[4];
    hadamard4x4x2(widen8(load8(p)), widen8(load8(p + stride)), widen8(load8(p + 2 * stride)),
                  widen8(load8(p + 3 * stride)), top);
    hadamard4x4x2(widen8(load8(p + 4 * stride)), widen8(load8(p + 5 * stride)), widen8(load8(p + 6 * stride)),
                  widen8(load8(p + 7 * stride)), bottom);
    __m128i sum4 = _mm_setzero_si128(), sum8 = _mm_setzero_si128();
    int dc = 0;
    for (int k = 0; k < 4; k++)
    {
        sum4 = _mm_add_epi16(sum4, _mm_add_epi16(abs16<L>(top[k]), abs16<L>(bottom[k])));
        __m128i s = top[k], d = bottom[k];
        sumsub(s, d);  // [tl + bl | tr + br], [tl - bl | tr - br]
        if (k == 0)    // the quarters' DC coefficients are their sample sums
            dc = _mm_extract_epi16(s, 0) + _mm_extract_epi16(s, 4);
        s = abs16<L>(s);
        d = abs16<L>(d);
        sum8 = _mm_add_epi16(sum8, _mm_max_epi16(_mm_unpacklo_epi64(s, d), _mm_unpackhi_epi64(s, d)));
    }
    return {hsum16(sum4), 2 * hsum16(sum8), dc};
}

// Low half: the 4x4 AC magnitudes >> 1; high half: the 8x8 AC magnitudes >> 2. The DC
// coefficients are the sample sums, so subtracting those removes them.
template <int L, int W, int H>
uint64_t hadamard_ac(const pixel *p, intptr_t stride)
{
    int e4 = 0, e8 = 0;
    for (int y = 0; y < H; y += 8)
        for (int x = 0; x < W; x += 8)
        {
            ac_sums s = hadamard_ac_8x8<L>(p + y * stride + x, stride);
            e4 += s.e4 - s.dc;
            e8 += s.e8 - s.dc;
        }
    return (uint32_t)(e4 >> 1) | ((uint64_t)(uint32_t)(e8 >> 2) << 32);
}

// ---- three-mode intra SATD ----

// The full transform of one 4x4 block in the low words of four rows: x0 holds horizontal
// frequencies 0 and 1, x1 frequencies 2 and 3, each over the four vertical ones; word 0 of x0
// is the DC coefficient.
inline void hadamard4x4(__m128i r0, __m128i r1, __m128i r2, __m128i r3, __m128i &x0, __m128i &x1)
{
    hadamard4_rows(r0, r1, r2, r3);
    __m128i u0 = _mm_unpacklo_epi16(r0, r1), u1 = _mm_unpacklo_epi16(r2, r3);
    __m128i c01 = _mm_unpacklo_epi32(u0, u1), c23 = _mm_unpackhi_epi32(u0, u1);
    sumsub(c01, c23);
    x0 = _mm_unpacklo_epi64(c01, c23);
    x1 = _mm_unpackhi_epi64(c01, c23);
    sumsub(x0, x1);
}

struct block4_t
{
    __m128i x0, x1;
};

// Transform of the 4x4 source block at fenc.
inline block4_t source4x4(const pixel *fenc)
{
    block4_t b;
    hadamard4x4(widen8(load4(fenc)), widen8(load4(fenc + VESK_FENC_STRIDE)), widen8(load4(fenc + 2 * VESK_FENC_STRIDE)),
                widen8(load4(fenc + 3 * VESK_FENC_STRIDE)), b.x0, b.x1);
    return b;
}

// Transform of the vertical prediction from four top samples: every row equal.
inline block4_t vertical4x4(const pixel *top)
{
    __m128i t = widen8(load4(top));
    block4_t b;
    hadamard4x4(t, t, t, t, b.x0, b.x1);
    return b;
}

// Transform of the horizontal prediction from four left samples (stride of the reconstruction).
inline block4_t horizontal4x4(const pixel *left)
{
    block4_t b;
    hadamard4x4(_mm_set1_epi16(left[0]), _mm_set1_epi16(left[VESK_FDEC_STRIDE]),
                _mm_set1_epi16(left[2 * VESK_FDEC_STRIDE]), _mm_set1_epi16(left[3 * VESK_FDEC_STRIDE]), b.x0, b.x1);
    return b;
}

// Magnitudes of the source transform minus each prediction's, as word lanes (at most 2 x 8,160).
template <int L>
inline __m128i cost4(const block4_t &src, const block4_t &pred)
{
    return _mm_add_epi16(abs16<L>(_mm_sub_epi16(src.x0, pred.x0)), abs16<L>(_mm_sub_epi16(src.x1, pred.x1)));
}

// The DC prediction's transform is 16 x dc in the DC coefficient alone.
template <int L>
inline __m128i cost4_dc(const block4_t &src, __m128i abs_x1, int dc)
{
    return _mm_add_epi16(abs16<L>(_mm_sub_epi16(src.x0, _mm_cvtsi32_si128(16 * dc))), abs_x1);
}

inline int sum_top(const pixel *fdec, int x0, int n)
{
    int s = 0;
    for (int x = x0; x < x0 + n; x++)
        s += fdec[x - VESK_FDEC_STRIDE];
    return s;
}

inline int sum_left(const pixel *fdec, int y0, int n)
{
    int s = 0;
    for (int y = y0; y < y0 + n; y++)
        s += fdec[y * VESK_FDEC_STRIDE - 1];
    return s;
}

// V, H, DC over the N x N block of 4x4 blocks; dc(bx, by) gives each block's DC value.
template <int L, int N, class DC>
void intra_satd_x3(const pixel *fenc, const pixel *fdec, int res[3], DC dc)
{
    constexpr int B = N / 4;
    block4_t v[B], h[B];
    for (int i = 0; i < B; i++)
    {
        v[i] = vertical4x4(fdec - VESK_FDEC_STRIDE + 4 * i);
        h[i] = horizontal4x4(fdec - 1 + 4 * i * VESK_FDEC_STRIDE);
    }
    __m128i cv = _mm_setzero_si128(), ch = cv, cdc = cv;
    for (int by = 0; by < B; by++)
        for (int bx = 0; bx < B; bx++)
        {
            block4_t s = source4x4(fenc + 4 * by * VESK_FENC_STRIDE + 4 * bx);
            __m128i abs_x1 = abs16<L>(s.x1);
            cv = _mm_add_epi32(cv, fold16(cost4<L>(s, v[bx])));
            ch = _mm_add_epi32(ch, fold16(_mm_add_epi16(abs16<L>(_mm_sub_epi16(s.x0, h[by].x0)), abs_x1)));
            cdc = _mm_add_epi32(cdc, fold16(cost4_dc<L>(s, abs_x1, dc(bx, by))));
        }
    res[0] = hsum32(cv) >> 1;
    res[1] = hsum32(ch) >> 1;
    res[2] = hsum32(cdc) >> 1;
}

template <int L>
void intra_satd_x3_i16(const pixel *fenc, const pixel *fdec, int res[3])
{
    const int dc = (sum_top(fdec, 0, 16) + sum_left(fdec, 0, 16) + 16) >> 5;
    intra_satd_x3<L, 16>(fenc, fdec, res, [dc](int, int) { return dc; });
}

template <int L>
void intra_satd_x3_i4(const pixel *fenc, const pixel *fdec, int res[3])
{
    const int dc = (sum_top(fdec, 0, 4) + sum_left(fdec, 0, 4) + 4) >> 3;
    intra_satd_x3<L, 4>(fenc, fdec, res, [dc](int, int) { return dc; });
}

// Chroma: DC per quarter as the chroma DC prediction makes it; results DC, H, V.
template <int L>
void intra_satd_x3_i8c(const pixel *fenc, const pixel *fdec, int res[3])
{
    const int t0 = sum_top(fdec, 0, 4), t1 = sum_top(fdec, 4, 4);
    const int l0 = sum_left(fdec, 0, 4), l1 = sum_left(fdec, 4, 4);
    const int dc[2][2] = {{(t0 + l0 + 4) >> 3, (t1 + 2) >> 2}, {(l1 + 2) >> 2, (t1 + l1 + 4) >> 3}};
    int vhd[3];
    intra_satd_x3<L, 8>(fenc, fdec, vhd, [&dc](int bx, int by) { return dc[by][bx]; });
    res[0] = vhd[2];
    res[1] = vhd[1];
    res[2] = vhd[0];
}

// ---- three-mode intra SATD of 8x8 blocks, on the filtered edge ----

// a, b <- a + b, b - a: the butterfly of the edge transform that the 8x8 wrapper makes.
inline void sumsub_rev(__m128i &a, __m128i &b)
{
    __m128i t = a;
    a = _mm_add_epi16(a, b);
    b = _mm_sub_epi16(b, t);
}

// The 8-point transform of the edge coefficients (distances 4, 2, 1), across eight registers.
inline void edge_hadamard8(__m128i r[8])
{
    for (int d = 4; d >= 1; d >>= 1)
        for (int i = 0; i < 8; i += 2 * d)
            for (int j = i; j < i + d; j++)
                sumsub_rev(r[j], r[j + d]);
}

// V, H, DC costs of the 8x8 source block against the predictions whose edges are transformed in
// `edges` (left, then top). With T the 2-D transform of the source, the vertical prediction's
// transform is 8 x the top's in row 0 of T, the horizontal's 8 x the left's in column 0, the
// DC's 64 x dc in the DC coefficient; each cost is then the magnitudes of T corrected there.
template <int L>
void intra_satd8_x3_core(const pixel *fenc, const int16_t edges[16], int res[3])
{
    __m128i r[8];
    for (int y = 0; y < 8; y++)
        r[y] = widen8(load8(fenc + y * VESK_FENC_STRIDE));
    edge_hadamard8(r);
    transpose8x8(r);
    edge_hadamard8(r);  // r[j] word i: coefficient of vertical frequency i, horizontal j
    __m128i all = _mm_setzero_si128();
    for (int j = 0; j < 8; j += 2)
        all = _mm_add_epi32(all, fold16(_mm_add_epi16(abs16<L>(r[j]), abs16<L>(r[j + 1]))));
    const int total = hsum32(all);

    __m128i left = _mm_slli_epi16(_mm_load_si128((const __m128i *)edges), 3);
    const int h = total - hsum16(abs16<L>(r[0])) + hsum16(abs16<L>(_mm_sub_epi16(r[0], left)));
    int v = total;
    for (int j = 0; j < 8; j++)
    {
        const int t = (int16_t)_mm_extract_epi16(r[j], 0);
        v += abs(t - 8 * edges[8 + j]) - abs(t);
    }
    const int t00 = (int16_t)_mm_extract_epi16(r[0], 0);
    const int dc = 64 * ((edges[0] + edges[8] + 8) >> 4);
    const int d = total + abs(t00 - dc) - abs(t00);
    res[0] = (v + 2) >> 2;
    res[1] = (h + 2) >> 2;
    res[2] = (d + 2) >> 2;
}

// ---- the kernels of a level ----

#define VESK_SATD_KERNEL(L, s, w, h)                                                                \
    int vesk_pixel_satd_##w##x##h##_##s(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb) \
    {                                                                                               \
        return satd<L, w, h>(a, sa, b, sb);                                                         \
    }
#define VESK_SA8D_KERNEL(L, s, w, h)                                                                 \
    int vesk_pixel_satd8_##w##x##h##_##s(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb) \
    {                                                                                                \
        return sa8d<L, w, h>(a, sa, b, sb);                                                          \
    }
#define VESK_HADAMARD_AC_KERNEL(L, s, w, h)                                              \
    uint64_t vesk_pixel_hadamard_ac_##w##x##h##_##s(const pixel *p, intptr_t stride) \
    {                                                                                    \
        return hadamard_ac<L, w, h>(p, stride);                                          \
    }
// SATD 16x16 to 4x8, SA8D and Hadamard AC: what every level has.
#define VESK_TRANSFORM_KERNELS(L, s)                                                                                 \
    VESK_SATD_KERNEL(L, s, 16, 16)                                                                                   \
    VESK_SATD_KERNEL(L, s, 16, 8)                                                                                    \
    VESK_SATD_KERNEL(L, s, 8, 16)                                                                                    \
    VESK_SATD_KERNEL(L, s, 8, 8)                                                                                     \
    VESK_SATD_KERNEL(L, s, 8, 4)                                                                                     \
    VESK_SATD_KERNEL(L, s, 4, 8)                                                                                     \
    VESK_SA8D_KERNEL(L, s, 16, 16)                                                                                   \
    VESK_SA8D_KERNEL(L, s, 8, 8)                                                                                     \
    VESK_HADAMARD_AC_KERNEL(L, s, 16, 16)                                                                            \
    VESK_HADAMARD_AC_KERNEL(L, s, 16, 8)                                                                             \
    VESK_HADAMARD_AC_KERNEL(L, s, 8, 16)                                                                             \
    VESK_HADAMARD_AC_KERNEL(L, s, 8, 8)
#define VESK_INTRA_SATD_KERNELS(L, s)                                                                                \
    void vesk_pixel_intra_satd_x3_i16_##s(const pixel *fenc, pixel *fdec, int res[3])                                \
    {                                                                                                                \
        intra_satd_x3_i16<L>(fenc, fdec, res);                                                                       \
    }                                                                                                                \
    void vesk_pixel_intra_satd_x3_i8c_##s(const pixel *fenc, pixel *fdec, int res[3])                                \
    {                                                                                                                \
        intra_satd_x3_i8c<L>(fenc, fdec, res);                                                                       \
    }                                                                                                                \
    void vesk_pixel_intra_satd_x3_i4_##s(const pixel *fenc, pixel *fdec, int res[3])                                 \
    {                                                                                                                \
        intra_satd_x3_i4<L>(fenc, fdec, res);                                                                        \
    }

} // namespace

#endif
