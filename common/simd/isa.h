// Instruction-set levels of the kernel templates, and the word helpers they share: each
// <family>_<level>.cpp instantiates its family's templates at its own level, with internal
// linkage, so no copy built for a higher level can reach portable code. MMX and MMX2 forms run
// SSE2 on XMM registers; some work on half a register at a time, as their family's header says.
#ifndef VESK_COMMON_SIMD_ISA_H
#define VESK_COMMON_SIMD_ISA_H

#include <immintrin.h>

#include <cstdint>

#include "common/simd/byte_lanes.h"

namespace {

enum isa_level
{
    ISA_MMX,
    ISA_MMX2,
    ISA_SSE2,
    ISA_SSSE3,
    ISA_SSE4,
};

// |x| of signed words as unsigned words (-32768 gives 32768).
template <int L>
inline __m128i abs16(__m128i x)
{
    if constexpr (L >= ISA_SSSE3)
        return _mm_abs_epi16(x);
    else
        return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x));
}

// Whether any bit of v is set.
template <int L>
inline bool any_bit(__m128i v)
{
    if constexpr (L >= ISA_SSE4)
        return !_mm_testz_si128(v, v);
    else
        return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) != 0xffff;
}

// Bit k set where byte k of v is non-zero.
inline uint32_t nonzero_bytes(__m128i v)
{
    return ~(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) & 0xffff;
}

// Bit k set where word k of a (k < 8) or b (k >= 8) is non-zero: the words packed to bytes with
// signed saturation keep a non-zero value non-zero (-32768 included).
inline uint32_t nonzero_words(__m128i a, __m128i b) { return nonzero_bytes(_mm_packs_epi16(a, b)); }

// The low 16 bits of each 32-bit lane of a and b, packed as eight words.
inline __m128i pack_low16(__m128i a, __m128i b)
{
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
}

} // namespace

#endif
