// The NAL escaping kernels as a template over the block size, for the nal_<level>.cpp sources
// (internal linkage, see common/simd/isa.h).
//
// The escaping rule works on the output: a byte of 0..3 after two written zeros gets a 0x03 in
// front. Until the first escape the output is the input, so a block of the input that has no
// byte of 0..3 after two zero bytes is copied whole; the first such byte is escaped and the
// blocks go on from it, its own position and the next one exempt (the 0x03 now stands between
// them and the zeros). The kernels read only the payload, from src to end, and write only the
// output they return (no byte past it); the tail shorter than a block goes byte by byte.
#ifndef VESK_COMMON_SIMD_NAL_TMPL_H
#define VESK_COMMON_SIMD_NAL_TMPL_H

#include "common/simd/isa.h"

namespace {

// Bit k set where byte k of the 16 at p is 0..3 and the two bytes before it are zero.
inline uint32_t escape_candidates(const uint8_t *p)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_cmpeq_epi8(_mm_subs_epu8(load16(p), _mm_set1_epi8(3)), zero);
    const __m128i pair = _mm_and_si128(_mm_cmpeq_epi8(load16(p - 1), zero), _mm_cmpeq_epi8(load16(p - 2), zero));
    return (uint32_t)_mm_movemask_epi8(_mm_and_si128(low, pair));
}

template <int B>
inline uint8_t *nal_escape(uint8_t *dst, const uint8_t *src, const uint8_t *end)
{
    const intptr_t n = end - src;
    if (n <= 2)
    {
        for (intptr_t i = 0; i < n; i++)
            dst[i] = src[i];
        return dst + (n > 0 ? n : 0);
    }
    dst[0] = src[0];
    dst[1] = src[1];
    dst += 2;
    intptr_t i = 2;
    uint32_t exempt = 0;
    while (i + B <= n)
    {
        uint32_t m = 0;
        for (int h = 0; h < B; h += 16)
        {
            m |= escape_candidates(src + i + h) << h;
            store16(dst + h, load16(src + i + h));
        }
        m &= ~exempt;
        if (!m)
        {
            dst += B;
            i += B;
            exempt = 0;
            continue;
        }
        const int k = __builtin_ctz(m);
        dst += k;
        *dst++ = 0x03;
        i += k;
        exempt = 3;
    }
    for (; i < n; i++)
    {
        if (src[i] <= 3 && !dst[-2] && !dst[-1])
            *dst++ = 0x03;
        *dst++ = src[i];
    }
    return dst;
}

} // namespace

#endif
