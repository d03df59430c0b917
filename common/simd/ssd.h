// The measures without a transform (SSD, the SSD of interleaved chroma, variance, the variance
// of a difference, the SSIM sums and end step) as templates over the forms of the levels, for
// the pixel_<level>.cpp sources. Internal linkage, with the lane helpers of hadamard.h.
//
// Every sum is exact, so each kernel returns what its portable routine does for all 8-bit input:
// squares go through multiply-add into 32-bit lanes; sums of samples or of differences stay in
// 16-bit lanes only over at most 64 values of magnitude 255 a lane. The SSIM end step does the
// portable routine's single-precision operations lane by lane and adds the windows in its order.
#ifndef VESK_COMMON_SIMD_SSD_H
#define VESK_COMMON_SIMD_SSD_H

#include "common/simd/hadamard.h"

#include <algorithm>

namespace {

inline __m128i load16(const pixel *p) { return _mm_loadu_si128((const __m128i *)p); }

// Two 8-byte rows in one register; four 4-byte rows in one register.
inline __m128i join8(const pixel *a, const pixel *b) { return _mm_unpacklo_epi64(load8(a), load8(b)); }
inline __m128i join4(const pixel *p, intptr_t s)
{
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(load4(p), load4(p + s)),
                              _mm_unpacklo_epi32(load4(p + 2 * s), load4(p + 3 * s)));
}

// ---- SSD ----

// How an SSD kernel forms the differences of 16 byte pairs.
enum ssd_form
{
    SSD_SATURATE,  // |a - b| by saturating subtraction both ways, widened to words
    SSD_UNPACK,    // both blocks' bytes unpacked against the same register and subtracted as words
    SSD_MASKED,    // even and odd bytes split into words by the 0x00FF mask and a shift
    SSD_PAIRS,     // the bytes of both blocks interleaved, multiplied and added with (+1, -1)
};

// The squared differences of 16 byte pairs, added into four 32-bit lanes.
template <int F>
inline __m128i sqdiff16(__m128i a, __m128i b)
{
    __m128i lo, hi;
    if constexpr (F == SSD_SATURATE)
    {
        const __m128i d = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
        lo = _mm_unpacklo_epi8(d, _mm_setzero_si128());
        hi = _mm_unpackhi_epi8(d, _mm_setzero_si128());
    }
    else if constexpr (F == SSD_UNPACK)
    {
        lo = _mm_sub_epi16(_mm_unpacklo_epi8(a, b), _mm_unpacklo_epi8(b, b));
        hi = _mm_sub_epi16(_mm_unpackhi_epi8(a, b), _mm_unpackhi_epi8(b, b));
    }
    else if constexpr (F == SSD_MASKED)
    {
        const __m128i m = _mm_set1_epi16(0x00FF);
        lo = _mm_sub_epi16(_mm_and_si128(a, m), _mm_and_si128(b, m));
        hi = _mm_sub_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
    }
    else
    {
        const __m128i k = _mm_set1_epi16((short)0xFF01);
        lo = _mm_maddubs_epi16(_mm_unpacklo_epi8(a, b), k);
        hi = _mm_maddubs_epi16(_mm_unpackhi_epi8(a, b), k);
    }
    return _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi));
}

// 16 bytes a step: a 16-wide row, two 8-wide rows or four 4-wide rows.
template <int F, int W, int H>
int ssd(const pixel *p1, intptr_t s1, const pixel *p2, intptr_t s2)
{
    constexpr int rows = 16 / W;
    __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 4
    for (int y = 0; y < H; y += rows, p1 += rows * s1, p2 += rows * s2)
        if constexpr (W == 16)
            acc = _mm_add_epi32(acc, sqdiff16<F>(load16(p1), load16(p2)));
        else if constexpr (W == 8)
            acc = _mm_add_epi32(acc, sqdiff16<F>(join8(p1, p1 + s1), join8(p2, p2 + s2)));
        else
            acc = _mm_add_epi32(acc, sqdiff16<F>(join4(p1, s1), join4(p2, s2)));
    return hsum32(acc);
}

// ---- chroma SSD ----

// U in the even bytes, V in the odd: 4 pairs a step (MMX2) or 8. Each row's 32-bit lanes go into
// 64-bit sums, so any width and height give the portable routine's 64-bit results.
template <int L>
void ssd_uv_core(const pixel *p1, intptr_t s1, const pixel *p2, intptr_t s2, int width, int height,
                 uint64_t *ssd_u, uint64_t *ssd_v)
{
    constexpr int step = L == ISA_MMX2 ? 4 : 8;
    // A 32-bit lane takes two squares of at most 65,025 a step.
    constexpr int chunk = 1 << 14;
    const __m128i m = _mm_set1_epi16(0x00FF), z = _mm_setzero_si128();
    __m128i su = z, sv = z;
    for (int y = 0; y < height; y++, p1 += s1, p2 += s2)
        for (int x0 = 0; x0 < width; x0 += chunk * step)
        {
            const int x1 = std::min(width, x0 + chunk * step);
            __m128i ru = z, rv = z;
            for (int x = x0; x < x1; x += step)
            {
                const __m128i a = step == 4 ? load8(p1 + 2 * x) : load16(p1 + 2 * x);
                const __m128i b = step == 4 ? load8(p2 + 2 * x) : load16(p2 + 2 * x);
                const __m128i d = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
                const __m128i du = _mm_and_si128(d, m), dv = _mm_srli_epi16(d, 8);
                ru = _mm_add_epi32(ru, _mm_madd_epi16(du, du));
                rv = _mm_add_epi32(rv, _mm_madd_epi16(dv, dv));
            }
            su = _mm_add_epi64(su, _mm_add_epi64(_mm_unpacklo_epi32(ru, z), _mm_unpackhi_epi32(ru, z)));
            sv = _mm_add_epi64(sv, _mm_add_epi64(_mm_unpacklo_epi32(rv, z), _mm_unpackhi_epi32(rv, z)));
        }
    *ssd_u = (uint64_t)_mm_cvtsi128_si64(_mm_add_epi64(su, _mm_unpackhi_epi64(su, su)));
    *ssd_v = (uint64_t)_mm_cvtsi128_si64(_mm_add_epi64(sv, _mm_unpackhi_epi64(sv, sv)));
}

// ---- variance ----

// Sum low, sum of squares high, of an N x N block: 8 bytes a step (MMX2) or 16 (a 16-wide row
// or two 8-wide rows).
template <int L, int N>
uint64_t variance(const pixel *p, intptr_t stride)
{
    const __m128i z = _mm_setzero_si128();
    __m128i sum = z, sqr = z;
    auto add = [&](__m128i v) {
        sum = _mm_add_epi64(sum, _mm_sad_epu8(v, z));
        const __m128i lo = _mm_unpacklo_epi8(v, z), hi = _mm_unpackhi_epi8(v, z);
        sqr = _mm_add_epi32(sqr, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
    };
    if constexpr (L == ISA_MMX2)
        for (int y = 0; y < N; y++, p += stride)
            for (int x = 0; x < N; x += 8)
                add(load8(p + x));
    else if constexpr (N == 16)
        for (int y = 0; y < N; y++, p += stride)
            add(load16(p));
    else
        for (int y = 0; y < N; y += 2, p += 2 * stride)
            add(join8(p, p + stride));
    const uint32_t s = (uint32_t)_mm_cvtsi128_si32(_mm_add_epi64(sum, _mm_unpackhi_epi64(sum, sum)));
    return s + ((uint64_t)(uint32_t)hsum32(sqr) << 32);
}

// SSD - (sum of differences)^2 / 64 of an 8x8 block, the SSD stored: a row a step as words
// (MMX2, SSE2) or two rows by the (+1, -1) multiply-add (SSSE3).
template <int L>
int variance_diff_8x8(const pixel *p1, intptr_t s1, const pixel *p2, intptr_t s2, int *ssd_out)
{
    __m128i sum = _mm_setzero_si128(), sqr = _mm_setzero_si128();
    auto add = [&](__m128i d) {
        sum = _mm_add_epi16(sum, d);
        sqr = _mm_add_epi32(sqr, _mm_madd_epi16(d, d));
    };
    if constexpr (L < ISA_SSSE3)
        for (int y = 0; y < 8; y++, p1 += s1, p2 += s2)
            add(diff8(load8(p1), load8(p2)));
    else
    {
        const __m128i k = _mm_set1_epi16((short)0xFF01);
        for (int y = 0; y < 8; y += 2, p1 += 2 * s1, p2 += 2 * s2)
        {
            const __m128i a = join8(p1, p1 + s1), b = join8(p2, p2 + s2);
            add(_mm_maddubs_epi16(_mm_unpacklo_epi8(a, b), k));
            add(_mm_maddubs_epi16(_mm_unpackhi_epi8(a, b), k));
        }
    }
    const int ssd = hsum32(sqr);
    const uint32_t mag = (uint32_t)abs(hsum16(sum));
    *ssd_out = ssd;
    return ssd - (int)((mag * mag) >> 6);
}

// ---- SSIM ----

// Four vectors of per-lane partial sums [s1], [s2], [ss], [s12] (lanes 0-1 of the block at
// columns 0-3, lanes 2-3 of the one at 4-7) as the two records {s1, s2, ss, s12}.
inline void ssim_records(__m128i s1, __m128i s2, __m128i ss, __m128i s12, __m128i &rec0, __m128i &rec1)
{
    const __m128i t0 = _mm_unpacklo_epi32(s1, s2), t1 = _mm_unpackhi_epi32(s1, s2);
    const __m128i t2 = _mm_unpacklo_epi32(ss, s12), t3 = _mm_unpackhi_epi32(ss, s12);
    rec0 = _mm_add_epi32(_mm_unpacklo_epi64(t0, t2), _mm_unpackhi_epi64(t0, t2));
    rec1 = _mm_add_epi32(_mm_unpacklo_epi64(t1, t3), _mm_unpackhi_epi64(t1, t3));
}

// The sums of four rows of `width` columns (4 or 8) of both blocks: samples in words, squares
// and products in 32-bit lanes.
inline void ssim_sums(const pixel *p1, intptr_t s1, const pixel *p2, intptr_t s2, int width, __m128i &rec0,
                      __m128i &rec1)
{
    const __m128i z = _mm_setzero_si128();
    __m128i a1 = z, a2 = z, ss = z, s12 = z;
    for (int y = 0; y < 4; y++, p1 += s1, p2 += s2)
    {
        const __m128i a = _mm_unpacklo_epi8(width == 4 ? load4(p1) : load8(p1), z);
        const __m128i b = _mm_unpacklo_epi8(width == 4 ? load4(p2) : load8(p2), z);
        a1 = _mm_add_epi16(a1, a);
        a2 = _mm_add_epi16(a2, b);
        ss = _mm_add_epi32(ss, _mm_add_epi32(_mm_madd_epi16(a, a), _mm_madd_epi16(b, b)));
        s12 = _mm_add_epi32(s12, _mm_madd_epi16(a, b));
    }
    ssim_records(fold16(a1), fold16(a2), ss, s12, rec0, rec1);
}

// MMX2: one 4x4 block at a time, 4 bytes a row; SSE2: both blocks, 8 bytes a row.
template <int L>
void ssim_4x4x2_core(const pixel *p1, intptr_t s1, const pixel *p2, intptr_t s2, int sums[2][4])
{
    __m128i rec0, rec1;
    if constexpr (L == ISA_MMX2)
        for (int z = 1; z >= 0; z--)
        {
            ssim_sums(p1 + 4 * z, s1, p2 + 4 * z, s2, 4, rec0, rec1);
            _mm_storeu_si128((__m128i *)sums[z], rec0);
        }
    else
    {
        ssim_sums(p1, s1, p2, s2, 8, rec0, rec1);
        _mm_storeu_si128((__m128i *)sums[0], rec0);
        _mm_storeu_si128((__m128i *)sums[1], rec1);
    }
}

// The SSIM of `count` (1 to 4) windows, one a lane: window i adds records i and i + 1 of both
// rows. Five records of each row are read whatever the count; the lanes at or past the count are
// cleared before the windows are added, first to last from 0 as the portable routine does.
inline float ssim_end4(const int (*sum0)[4], const int (*sum1)[4], int count)
{
    __m128i r[5];
    for (int i = 0; i < 5; i++)
        r[i] = _mm_add_epi32(_mm_loadu_si128((const __m128i *)sum0[i]), _mm_loadu_si128((const __m128i *)sum1[i]));
    // Windows as rows [S1, S2, SS, S12], transposed into one vector per quantity.
    __m128i w0 = _mm_add_epi32(r[0], r[1]), w1 = _mm_add_epi32(r[1], r[2]);
    __m128i w2 = _mm_add_epi32(r[2], r[3]), w3 = _mm_add_epi32(r[3], r[4]);
    const __m128i t0 = _mm_unpacklo_epi32(w0, w1), t1 = _mm_unpacklo_epi32(w2, w3);
    const __m128i t2 = _mm_unpackhi_epi32(w0, w1), t3 = _mm_unpackhi_epi32(w2, w3);
    const __m128i S1 = _mm_unpacklo_epi64(t0, t1), S2 = _mm_unpackhi_epi64(t0, t1);
    const __m128i SS = _mm_unpacklo_epi64(t2, t3), S12 = _mm_unpackhi_epi64(t2, t3);
    // S1 and S2 are at most 16,320: products by multiply-add on words, S1^2 + S2^2 with both in
    // one lane.
    const __m128i s1s2 = _mm_madd_epi16(S1, S2);
    const __m128i pair = _mm_or_si128(S1, _mm_slli_epi32(S2, 16));
    const __m128i sq = _mm_madd_epi16(pair, pair);
    const __m128i vars = _mm_sub_epi32(_mm_slli_epi32(SS, 6), sq);
    const __m128i covar = _mm_sub_epi32(_mm_slli_epi32(S12, 6), s1s2);
    const __m128i c1 = _mm_set1_epi32(416), c2 = _mm_set1_epi32(235963);
    const __m128 num = _mm_mul_ps(_mm_cvtepi32_ps(_mm_add_epi32(_mm_slli_epi32(covar, 1), c2)),
                                  _mm_cvtepi32_ps(_mm_add_epi32(_mm_slli_epi32(s1s2, 1), c1)));
    const __m128 den = _mm_mul_ps(_mm_cvtepi32_ps(_mm_add_epi32(vars, c2)), _mm_cvtepi32_ps(_mm_add_epi32(sq, c1)));
    const __m128i keep = _mm_cmpgt_epi32(_mm_set1_epi32(count), _mm_setr_epi32(0, 1, 2, 3));
    const __m128 v = _mm_and_ps(_mm_div_ps(num, den), _mm_castsi128_ps(keep));
    float lane[4];
    _mm_storeu_ps(lane, v);
    float total = 0.0f;
    for (float x : lane)
        total += x;
    return total;
}

} // namespace

// ---- the kernels of a level ----

#define VESK_SSD_KERNEL(F, s, w, h)                                                                \
    int vesk_pixel_ssd_##w##x##h##_##s(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb) \
    {                                                                                              \
        return ssd<F, w, h>(a, sa, b, sb);                                                         \
    }
// The 16-wide, 8-wide and 4-wide sizes, each with its form.
#define VESK_SSD_KERNELS_W16(F, s) VESK_SSD_KERNEL(F, s, 16, 16) VESK_SSD_KERNEL(F, s, 16, 8)
#define VESK_SSD_KERNELS_W8(F, s) VESK_SSD_KERNEL(F, s, 8, 16) VESK_SSD_KERNEL(F, s, 8, 8) VESK_SSD_KERNEL(F, s, 8, 4)
#define VESK_SSD_KERNELS_W4(F, s) VESK_SSD_KERNEL(F, s, 4, 8) VESK_SSD_KERNEL(F, s, 4, 4)

#define VESK_VARIANCE_KERNEL(L, s, n)                                                  \
    uint64_t vesk_pixel_variance_##n##x##n##_##s(const pixel *p, intptr_t stride) \
    {                                                                                  \
        return variance<L, n>(p, stride);                                              \
    }
#define VESK_VARIANCE_DIFF_KERNEL(L, s)                                                                          \
    int vesk_pixel_variance_diff_8x8_##s(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int *ssd_out) \
    {                                                                                                            \
        return variance_diff_8x8<L>(a, sa, b, sb, ssd_out);                                                      \
    }
#define VESK_SSD_UV_KERNEL(L, s)                                                                               \
    void vesk_pixel_ssd_uv_core_##s(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int width,     \
                                    int height, uint64_t *ssd_u, uint64_t *ssd_v)                             \
    {                                                                                                          \
        ssd_uv_core<L>(a, sa, b, sb, width, height, ssd_u, ssd_v);                                             \
    }
#define VESK_SSIM_CORE_KERNEL(L, s)                                                                             \
    void vesk_pixel_ssim_4x4x2_core_##s(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int sums[2][4]) \
    {                                                                                                           \
        ssim_4x4x2_core<L>(a, sa, b, sb, sums);                                                                 \
    }
// What MMX2 and SSE2 both have: variance, the variance of a difference, chroma SSD, SSIM core.
#define VESK_MEASURE_KERNELS(L, s)     \
    VESK_VARIANCE_KERNEL(L, s, 16)     \
    VESK_VARIANCE_KERNEL(L, s, 8)      \
    VESK_VARIANCE_DIFF_KERNEL(L, s)    \
    VESK_SSD_UV_KERNEL(L, s)           \
    VESK_SSIM_CORE_KERNEL(L, s)

#endif
