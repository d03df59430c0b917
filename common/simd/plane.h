// The picture-level kernels of the motion-compensation table (plane copy and chroma
// interleaving, the chroma blocks of a macroblock, aligned copies and clears, integral images and
// half-resolution planes) as templates over the instruction-set level, for the plane_<level>.cpp
// sources. Every name here has internal linkage, so each source compiles its own copy with its
// own -m flags.
//
// Bounds: each kernel reads and writes exactly the bytes its portable routine does. A row that
// is not a whole number of vectors ends with one vector taken over the row's last bytes,
// overlapping the one before it (the overlap is written twice with the same values), so no
// kernel depends on padding after a row, a plane or a record.
#ifndef VESK_COMMON_SIMD_PLANE_H
#define VESK_COMMON_SIMD_PLANE_H

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/defs.h"

namespace {

// The forms of a kernel; those registered under MMX and MMX2 run SSE2 on XMM registers, with
// unaligned accesses.
enum plane_form
{
    FORM_MMX,
    FORM_MMX2,
    FORM_CACHE,  // MMX2 without loads that cross a cache line
    FORM_SSE2,   // 16-byte aligned accesses where the buffers are aligned
    FORM_SSSE3,  // byte shuffles and palignr
};

inline __m128i load8(const void *p) { return _mm_loadl_epi64((const __m128i *)p); }
inline __m128i loadu(const void *p) { return _mm_loadu_si128((const __m128i *)p); }
inline __m128i loada(const void *p) { return _mm_load_si128((const __m128i *)p); }
inline void store8(void *p, __m128i v) { _mm_storel_epi64((__m128i *)p, v); }
inline void storeu(void *p, __m128i v) { _mm_storeu_si128((__m128i *)p, v); }
inline void storea(void *p, __m128i v) { _mm_store_si128((__m128i *)p, v); }

template <int F>
inline __m128i load16(const void *p)
{
    return F >= FORM_SSE2 ? loada(p) : loadu(p);
}

inline bool aligned16(const void *p, intptr_t stride) { return !(((uintptr_t)p | (uintptr_t)stride) & 15); }

// ---- aligned copy and clear ----

// step(N) for N = HALF, HALF / 2, .. 16 while N bytes from `i` fit before `end`; each N
// a compile-time constant, so every step is unrolled.
template <size_t HALF, class Step>
inline void by_halves(size_t end, size_t &i, Step step)
{
    if constexpr (HALF >= 16)
    {
        if (i + HALF <= end)
            step(std::integral_constant<size_t, HALF>{});
        by_halves<HALF / 2>(end, i, step);
    }
}

// BLOCK bytes a step (32 for MMX, 64 for SSE2), then the halves of a block down to 16 bytes
// that the rest still holds, then the bytes of a count that is no multiple of 16.
template <int BLOCK>
void *copy_aligned(void *dst, const void *src, size_t size)
{
    uint8_t *d = (uint8_t *)dst;
    const uint8_t *s = (const uint8_t *)src;
    size_t i = 0;
    auto copy = [&](auto n) {
        for (size_t k = 0; k < n; k += 16)
            storea(d + i + k, loada(s + i + k));
        i += n;
    };
    while (i + BLOCK <= size)
        copy(std::integral_constant<size_t, BLOCK>{});
    by_halves<BLOCK / 2>(size, i, copy);
    if (i < size)
        memcpy(d + i, s + i, size - i);
    return dst;
}

// Clears exactly `size` bytes: BLOCK bytes a step, then halves of a block down to 16 bytes, then
// 8 and single bytes.
template <int BLOCK>
void zero_aligned(void *dst, size_t size)
{
    uint8_t *d = (uint8_t *)dst;
    const __m128i z = _mm_setzero_si128();
    size_t i = 0;
    auto clear = [&](auto n) {
        for (size_t k = 0; k < n; k += 16)
            storea(d + i + k, z);
        i += n;
    };
    while (i + BLOCK <= size)
        clear(std::integral_constant<size_t, BLOCK>{});
    by_halves<BLOCK / 2>(size, i, clear);
    if (i + 8 <= size)
    {
        store8(d + i, z);
        i += 8;
    }
    for (; i < size; i++)
        d[i] = 0;
}

// ---- plane copy and chroma interleave ----

// Stores 16 bytes of an imported picture, aligned where the destination row is. Ordinary stores,
// not ones around the cache: the lookahead's half-resolution planes or the first macroblock row
// read the picture right after its import, and from memory they would wait for it.
inline void store_row(pixel *p, __m128i v, bool aligned)
{
    if (aligned)
        storea(p, v);
    else
        storeu(p, v);
}

// One row of at least 16 bytes: 64-byte blocks, each after a prefetch of the source 256 bytes
// ahead, then 16-byte pieces, then the last 16 bytes of the row.
inline void copy_row(pixel *dst, const pixel *src, int width)
{
    const bool aligned = !((uintptr_t)dst & 15);
    int x = 0;
    for (; x + 64 <= width; x += 64)
    {
        _mm_prefetch((const char *)src + x + 256, _MM_HINT_NTA);
        const __m128i a = loadu(src + x), b = loadu(src + x + 16), c = loadu(src + x + 32), d = loadu(src + x + 48);
        store_row(dst + x, a, aligned);
        store_row(dst + x + 16, b, aligned);
        store_row(dst + x + 32, c, aligned);
        store_row(dst + x + 48, d, aligned);
    }
    for (; x + 16 <= width; x += 16)
        store_row(dst + x, loadu(src + x), aligned);
    if (x < width)
        storeu(dst + width - 16, loadu(src + width - 16));
}

// Rows of `width` U/V pairs, width at least 16, 16 pairs a step: MMX2 from four 8-byte loads,
// SSE2 from two 16-byte loads (unpacking their low and high halves).
template <int F>
void interleave_rows(pixel *dst, intptr_t dst_stride, const pixel *u, intptr_t u_stride, const pixel *v,
                     intptr_t v_stride, int width, int height)
{
    auto step = [](pixel *d, const pixel *pu, const pixel *pv, bool aligned) {
        __m128i lo, hi;
        if constexpr (F >= FORM_SSE2)
        {
            const __m128i a = loadu(pu), b = loadu(pv);
            lo = _mm_unpacklo_epi8(a, b);
            hi = _mm_unpackhi_epi8(a, b);
        }
        else
        {
            lo = _mm_unpacklo_epi8(load8(pu), load8(pv));
            hi = _mm_unpacklo_epi8(load8(pu + 8), load8(pv + 8));
        }
        store_row(d, lo, aligned);
        store_row(d + 16, hi, aligned);
    };
    for (int y = 0; y < height; y++, dst += dst_stride, u += u_stride, v += v_stride)
    {
        const bool aligned = !((uintptr_t)dst & 15);
        int x = 0;
        for (; x + 16 <= width; x += 16)
            step(dst + 2 * x, u + x, v + x, aligned);
        // The last pairs again over the step before, at whatever alignment that gives.
        if (x < width)
            step(dst + 2 * (width - 16), u + width - 16, v + width - 16, false);
    }
}

// Rows narrower than 16 pairs, pair by pair.
inline void interleave_pairs(pixel *dst, intptr_t dst_stride, const pixel *u, intptr_t u_stride, const pixel *v,
                             intptr_t v_stride, int width, int height)
{
    for (int y = 0; y < height; y++, dst += dst_stride, u += u_stride, v += v_stride)
        for (int x = 0; x < width; x++)
        {
            dst[2 * x] = u[x];
            dst[2 * x + 1] = v[x];
        }
}

// ---- chroma deinterleave ----

// The U bytes of 16 interleaved bytes in the low half, the V bytes in the high half.
template <int F>
inline __m128i split_uv(__m128i x)
{
    if constexpr (F >= FORM_SSSE3)
        return _mm_shuffle_epi8(x, _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
    else
    {
        const __m128i lo = _mm_and_si128(x, _mm_set1_epi16(0x00ff)), hi = _mm_srli_epi16(x, 8);
        return _mm_unpacklo_epi64(_mm_packus_epi16(lo, lo), _mm_packus_epi16(hi, hi));
    }
}

// Eight pairs of 16 interleaved bytes to the two destinations.
template <int F>
inline void split8(pixel *u, pixel *v, __m128i x)
{
    const __m128i s = split_uv<F>(x);
    store8(u, s);
    store8(v, _mm_unpackhi_epi64(s, s));
}

// 16 pairs of 32 interleaved bytes to 16 bytes of each destination.
template <int F>
inline void split16(pixel *u, pixel *v, __m128i a, __m128i b)
{
    if constexpr (F >= FORM_SSSE3)
    {
        const __m128i sa = split_uv<F>(a), sb = split_uv<F>(b);
        storeu(u, _mm_unpacklo_epi64(sa, sb));
        storeu(v, _mm_unpackhi_epi64(sa, sb));
    }
    else
    {
        const __m128i mask = _mm_set1_epi16(0x00ff);
        storeu(u, _mm_packus_epi16(_mm_and_si128(a, mask), _mm_and_si128(b, mask)));
        storeu(v, _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
    }
}

// 16 pairs a step (aligned loads from SSE2 on, where the source rows are aligned); the last 16
// pairs of a row that is no multiple of 16 again over the step before; rows of 8 to 15 pairs as
// two overlapping halves, narrower rows pair by pair.
template <int F>
void deinterleave(pixel *dst_u, intptr_t u_stride, pixel *dst_v, intptr_t v_stride, const pixel *src,
                  intptr_t src_stride, int width, int height)
{
    const bool aligned = aligned16(src, src_stride);
    for (int y = 0; y < height; y++, dst_u += u_stride, dst_v += v_stride, src += src_stride)
    {
        if (width >= 16)
        {
            int x = 0;
            for (; x + 16 <= width; x += 16)
            {
                const pixel *s = src + 2 * x;
                if (aligned)
                    split16<F>(dst_u + x, dst_v + x, load16<F>(s), load16<F>(s + 16));
                else
                    split16<F>(dst_u + x, dst_v + x, loadu(s), loadu(s + 16));
            }
            if (x < width)
            {
                const pixel *s = src + 2 * (width - 16);
                split16<F>(dst_u + width - 16, dst_v + width - 16, loadu(s), loadu(s + 16));
            }
        }
        else if (width >= 8)
        {
            split8<F>(dst_u, dst_v, loadu(src));
            split8<F>(dst_u + width - 8, dst_v + width - 8, loadu(src + 2 * (width - 8)));
        }
        else
            for (int x = 0; x < width; x++)
            {
                dst_u[x] = src[2 * x];
                dst_v[x] = src[2 * x + 1];
            }
    }
}

// ---- chroma blocks of a macroblock ----

// The U and V blocks of the reconstruction buffer (stride 32) into 8 interleaved frame rows.
template <int F>
void uv_store(pixel *dst, intptr_t dst_stride, const pixel *src_u, const pixel *src_v)
{
    for (int y = 0; y < 8; y++, dst += dst_stride)
    {
        const __m128i row = _mm_unpacklo_epi8(load8(src_u + y * VESK_FDEC_STRIDE), load8(src_v + y * VESK_FDEC_STRIDE));
        if constexpr (F >= FORM_SSE2)
            storea(dst, row);
        else
            storeu(dst, row);
    }
}

// 8 interleaved frame rows into U and V blocks side by side, HALF bytes apart in rows of STRIDE.
template <int F, int STRIDE, int HALF>
void uv_load(pixel *dst, const pixel *src, intptr_t src_stride)
{
    for (int y = 0; y < 8; y++, src += src_stride)
    {
        const __m128i s = split_uv<F>(load16<F>(src));
        if constexpr (HALF == 8 && F >= FORM_SSE2)
            storea(dst + y * STRIDE, s);
        else
        {
            store8(dst + y * STRIDE, s);
            store8(dst + y * STRIDE + HALF, _mm_unpackhi_epi64(s, s));
        }
    }
}

// ---- integral images ----

// sum8[x] = sum8[x + 8 stride] - sum8[x] for x < stride - 8; COLS columns a step (8 for MMX, 16
// for SSE2), and a last step of 8.
template <int COLS>
void integral_v8(uint16_t *sum8, intptr_t stride)
{
    const intptr_t n = stride - 8;
    intptr_t x = 0;
    for (; x + COLS <= n; x += COLS)
        for (int k = 0; k < COLS; k += 8)
            storea(sum8 + x + k, _mm_sub_epi16(loada(sum8 + x + k + 8 * stride), loada(sum8 + x + k)));
    for (; x + 8 <= n; x += 8)
        storea(sum8 + x, _mm_sub_epi16(loada(sum8 + x + 8 * stride), loada(sum8 + x)));
    for (; x < n; x++)
        sum8[x] = (uint16_t)(sum8[x + 8 * stride] - sum8[x]);
}

// Entries x + 4 .. x + 11 from the vectors of x .. x + 7 and x + 8 .. x + 15.
template <int F>
inline __m128i right4(__m128i a, __m128i b)
{
    if constexpr (F >= FORM_SSSE3)
        return _mm_alignr_epi8(b, a, 8);
    else
        return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(a), _mm_castsi128_pd(b), 1));
}

// The 4x4 box sums and, in place, the 8x8 box sums from running sums 4 wide, x < stride - 8.
// SSE2 and SSSE3 walk forward 8 columns a step, reading sum8[x + 8 ..] before writing
// sum8[x .. x + 7]; MMX walks back from the row end, carrying the old values of the 8 columns
// to its right.
template <int F>
void integral_v4(uint16_t *sum8, uint16_t *sum4, intptr_t stride)
{
    const intptr_t n = stride - 8;
    const uint16_t *below = sum8 + 8 * stride, *mid = sum8 + 4 * stride;
    if constexpr (F == FORM_MMX)
    {
        if (n <= 0 || n % 8)
            return integral_v4<FORM_SSE2>(sum8, sum4, stride);
        __m128i right = loadu(sum8 + n);
        for (intptr_t x = n - 8; x >= 0; x -= 8)
        {
            const __m128i c = loadu(sum8 + x), c4 = right4<F>(c, right);
            const __m128i b = loadu(below + x), b4 = right4<F>(b, loadu(below + x + 8));
            storeu(sum4 + x, _mm_sub_epi16(loadu(mid + x), c));
            storeu(sum8 + x, _mm_sub_epi16(_mm_add_epi16(b, b4), _mm_add_epi16(c, c4)));
            right = c;
        }
    }
    else
    {
        intptr_t x = 0;
        for (; x + 8 <= n; x += 8)
        {
            const __m128i c = loada(sum8 + x), c4 = right4<F>(c, loada(sum8 + x + 8));
            const __m128i b = loada(below + x), b4 = right4<F>(b, loada(below + x + 8));
            storea(sum4 + x, _mm_sub_epi16(loada(mid + x), c));
            storea(sum8 + x, _mm_sub_epi16(_mm_add_epi16(b, b4), _mm_add_epi16(c, c4)));
        }
        for (; x < n; x++)
        {
            sum4[x] = (uint16_t)(mid[x] - sum8[x]);
            sum8[x] = (uint16_t)(below[x] + below[x + 4] - sum8[x] - sum8[x + 4]);
        }
    }
}

// ---- half-resolution planes ----

inline __m128i byte_at(const pixel *p) { return _mm_cvtsi32_si128(*p); }

// Where a row of output goes: the even averages (the full or the vertical phase) and the odd
// ones (the horizontal or the centre phase).
struct lowres_out_t
{
    pixel *even, *odd;
};

// 8 output pixels at x from the vertically averaged vector v (source columns 2x .. 2x + 15) and
// its one-byte shift s.
inline void lowres_store8(lowres_out_t o, int x, __m128i v, __m128i s)
{
    const __m128i h = _mm_avg_epu8(v, s), z = _mm_setzero_si128();
    store8(o.even + x, _mm_packus_epi16(_mm_and_si128(h, _mm_set1_epi16(0x00ff)), z));
    store8(o.odd + x, _mm_packus_epi16(_mm_srli_epi16(h, 8), z));
}

// 16 output pixels at x from v0, v1 (source columns 2x .. 2x + 31) and their shifts.
inline void lowres_store16(lowres_out_t o, int x, __m128i v0, __m128i v1, __m128i s0, __m128i s1)
{
    const __m128i mask = _mm_set1_epi16(0x00ff);
    const __m128i h0 = _mm_avg_epu8(v0, s0), h1 = _mm_avg_epu8(v1, s1);
    storea(o.even + x, _mm_packus_epi16(_mm_and_si128(h0, mask), _mm_and_si128(h1, mask)));
    storea(o.odd + x, _mm_packus_epi16(_mm_srli_epi16(h0, 8), _mm_srli_epi16(h1, 8)));
}

// v shifted down by one byte, the byte of `next` (its lowest) coming in at the top.
template <int F>
inline __m128i shift_in(__m128i v, __m128i next)
{
    if constexpr (F >= FORM_SSSE3)
        return _mm_alignr_epi8(next, v, 1);
    else
        return _mm_or_si128(_mm_srli_si128(v, 1), _mm_slli_si128(next, 15));
}

// One output row from source rows r0, r1 (and r1, r2 for the vertical phases), from the right end
// towards column 0. The MMX2 form takes 8 pixels a step with the shifted vectors loaded one byte
// further; the others carry the vertically averaged vector of the unit to their right, which for
// the first unit is the single column after the row.
template <int F>
void lowres_row(const pixel *r0, const pixel *r1, const pixel *r2, lowres_out_t a, lowres_out_t b, int width)
{
    if constexpr (F == FORM_MMX2)
    {
        for (int x = width - 8; x >= 0; x -= 8)
        {
            const int i = 2 * x;
            const __m128i s1 = loadu(r1 + i), s1n = loadu(r1 + i + 1);
            const __m128i v01 = _mm_avg_epu8(loadu(r0 + i), s1), v01n = _mm_avg_epu8(loadu(r0 + i + 1), s1n);
            const __m128i v12 = _mm_avg_epu8(s1, loadu(r2 + i)), v12n = _mm_avg_epu8(s1n, loadu(r2 + i + 1));
            lowres_store8(a, x, v01, v01n);
            lowres_store8(b, x, v12, v12n);
        }
    }
    else
    {
        const int i = 2 * width;
        __m128i c01 = _mm_avg_epu8(byte_at(r0 + i), byte_at(r1 + i));
        __m128i c12 = _mm_avg_epu8(byte_at(r1 + i), byte_at(r2 + i));
        int x = width;
        constexpr int UNIT = F == FORM_CACHE ? 8 : 16;
        if (UNIT == 16 && (width & 8))
        {
            // A width of 8 modulo 16: one step of 8 at the right end first.
            x -= 8;
            const __m128i s1 = loada(r1 + 2 * x);
            const __m128i v01 = _mm_avg_epu8(loada(r0 + 2 * x), s1), v12 = _mm_avg_epu8(s1, loada(r2 + 2 * x));
            lowres_store8(a, x, v01, shift_in<F>(v01, c01));
            lowres_store8(b, x, v12, shift_in<F>(v12, c12));
            c01 = v01;
            c12 = v12;
        }
        for (x -= UNIT; x >= 0; x -= UNIT)
        {
            const int j = 2 * x;
            if constexpr (UNIT == 8)
            {
                // Two aligned 8-byte loads a row, joined into one vector.
                auto load = [](const pixel *p) { return _mm_unpacklo_epi64(load8(p), load8(p + 8)); };
                const __m128i s1 = load(r1 + j);
                const __m128i v01 = _mm_avg_epu8(load(r0 + j), s1), v12 = _mm_avg_epu8(s1, load(r2 + j));
                lowres_store8(a, x, v01, shift_in<FORM_SSE2>(v01, c01));
                lowres_store8(b, x, v12, shift_in<FORM_SSE2>(v12, c12));
                c01 = v01;
                c12 = v12;
            }
            else
            {
                const __m128i s10 = loada(r1 + j), s11 = loada(r1 + j + 16);
                const __m128i v010 = _mm_avg_epu8(loada(r0 + j), s10), v011 = _mm_avg_epu8(loada(r0 + j + 16), s11);
                const __m128i v120 = _mm_avg_epu8(s10, loada(r2 + j)), v121 = _mm_avg_epu8(s11, loada(r2 + j + 16));
                lowres_store16(a, x, v010, v011, shift_in<F>(v010, v011), shift_in<F>(v011, c01));
                lowres_store16(b, x, v120, v121, shift_in<F>(v120, v121), shift_in<F>(v121, c12));
                c01 = v010;
                c12 = v120;
            }
        }
    }
}

// The rows from the last to the first.
template <int F>
void lowres_build(const pixel *src0, pixel *dst0, pixel *dsth, pixel *dstv, pixel *dstc, intptr_t src_stride,
                  intptr_t dst_stride, int width, int height)
{
    for (int y = height - 1; y >= 0; y--)
    {
        const pixel *r0 = src0 + 2 * y * src_stride;
        const intptr_t o = y * dst_stride;
        lowres_row<F>(r0, r0 + src_stride, r0 + 2 * src_stride, {dst0 + o, dsth + o}, {dstv + o, dstc + o}, width);
    }
}

} // namespace

// The interleave core of the form F with the suffix s, and the slot's form over it (rows of 16
// pairs or more through the core).
#define VESK_PLANE_INTERLEAVE(F, s)                                                                              \
    void vesk_mc_plane_interleave_core_##s(pixel *dst, intptr_t dst_stride, const pixel *u, intptr_t u_stride,  \
                                           const pixel *v, intptr_t v_stride, int width, int height)            \
    {                                                                                                            \
        interleave_rows<F>(dst, dst_stride, u, u_stride, v, v_stride, width, height);                           \
    }                                                                                                            \
    void vesk_mc_plane_interleave_##s(pixel *dst, intptr_t dst_stride, const pixel *u, intptr_t u_stride,       \
                                      const pixel *v, intptr_t v_stride, int width, int height)                 \
    {                                                                                                            \
        if (width >= 16)                                                                                         \
            return vesk_mc_plane_interleave_core_##s(dst, dst_stride, u, u_stride, v, v_stride, width, height); \
        interleave_pairs(dst, dst_stride, u, u_stride, v, v_stride, width, height);                              \
    }

// The kernels of every level from MMX2 on, over the form F, with the suffix s.
#define VESK_PLANE_KERNELS(F, s)                                                                                 \
    void vesk_mc_plane_deinterleave_##s(pixel *dst_u, intptr_t u_stride, pixel *dst_v, intptr_t v_stride,       \
                                        const pixel *src, intptr_t src_stride, int width, int height)            \
    {                                                                                                            \
        deinterleave<F>(dst_u, u_stride, dst_v, v_stride, src, src_stride, width, height);                      \
    }                                                                                                            \
    void vesk_mc_uv_load_fenc_8x8x2_##s(pixel *dst, const pixel *src, intptr_t src_stride)                      \
    {                                                                                                            \
        uv_load<F, VESK_FENC_STRIDE, 8>(dst, src, src_stride);                                                   \
    }                                                                                                            \
    void vesk_mc_uv_load_fdec_8x8x2_##s(pixel *dst, const pixel *src, intptr_t src_stride)                      \
    {                                                                                                            \
        uv_load<F, VESK_FDEC_STRIDE, 16>(dst, src, src_stride);                                                  \
    }                                                                                                            \
    void vesk_mc_lowres_build_##s(const pixel *src0, pixel *dst0, pixel *dsth, pixel *dstv, pixel *dstc,         \
                                  intptr_t src_stride, intptr_t dst_stride, int width, int height)               \
    {                                                                                                            \
        lowres_build<F>(src0, dst0, dsth, dstv, dstc, src_stride, dst_stride, width, height);                   \
    }

#endif
