// Byte-lane helpers of the deblocking and intra-prediction kernels (the loads and stores serve the
// coefficient kernels too). Every name here has internal linkage, so each kernel source compiles its
// own copy with its own -m flags.
#ifndef VESK_COMMON_SIMD_BYTE_LANES_H
#define VESK_COMMON_SIMD_BYTE_LANES_H

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "common/defs.h"

namespace {

inline __m128i bytes(int v) { return _mm_set1_epi8((char)v); }

inline __m128i load4(const void *p)
{
    int32_t v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

inline void store4(void *p, __m128i v)
{
    const int32_t w = _mm_cvtsi128_si32(v);
    memcpy(p, &w, 4);
}

inline __m128i load8(const void *p) { return _mm_loadl_epi64((const __m128i *)p); }
inline void store8(void *p, __m128i v) { _mm_storel_epi64((__m128i *)p, v); }
inline __m128i load16(const void *p) { return _mm_loadu_si128((const __m128i *)p); }
inline void store16(void *p, __m128i v) { _mm_storeu_si128((__m128i *)p, v); }

// floor((a + b) / 2): the rounding average less the lost low bit.
inline __m128i floor_avg(__m128i a, __m128i b)
{
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), bytes(1)));
}

// (a + 2b + c + 2) >> 2, exact for all bytes.
inline __m128i lowpass(__m128i a, __m128i b, __m128i c) { return _mm_avg_epu8(floor_avg(a, c), b); }

// b where m is set, else a.
inline __m128i select(__m128i m, __m128i a, __m128i b)
{
    return _mm_or_si128(_mm_and_si128(m, b), _mm_andnot_si128(m, a));
}

} // namespace

#endif
