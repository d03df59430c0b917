// SSE2 macroblock-tree propagation: four macroblocks a step.
#include "common/simd/mc.h"

#include <immintrin.h>

// amount = propagate_in + ((intra · inv_qscale + 128) >> 8) from unsigned 32-bit products, exact
// for all 16-bit inputs; out = amount · (intra − inter cost) / intra in double precision. The
// product is exact there (below 2^42), and the rounded quotient cannot reach the next whole
// number: a quotient that is not whole lies at least 1/intra >= 2^-16 below it, the rounding
// error is below 2^-26. So the truncation gives the portable routine's quotient, and with it the
// same streams. Reads up to 3 entries after each input and writes up to 3 after `dst`.
void vesk_mc_mbtree_propagate_sse2(int *dst, const uint16_t *propagate_in, const uint16_t *intra_costs,
                                   const uint16_t *inter_costs, const uint16_t *inv_qscales, int len)
{
    const __m128i z = _mm_setzero_si128(), cost_mask = _mm_set1_epi16(0x3fff), round = _mm_set1_epi32(128);
    auto load4 = [](const uint16_t *p) { return _mm_loadl_epi64((const __m128i *)p); };
    for (int i = 0; i < len; i += 4)
    {
        const __m128i intra = load4(intra_costs + i), inv = load4(inv_qscales + i);
        const __m128i product = _mm_unpacklo_epi16(_mm_mullo_epi16(intra, inv), _mm_mulhi_epu16(intra, inv));
        const __m128i amount = _mm_add_epi32(_mm_srli_epi32(_mm_add_epi32(product, round), 8),
                                             _mm_unpacklo_epi16(load4(propagate_in + i), z));
        const __m128i intra32 = _mm_unpacklo_epi16(intra, z);
        const __m128i diff =
            _mm_sub_epi32(intra32, _mm_unpacklo_epi16(_mm_and_si128(load4(inter_costs + i), cost_mask), z));
        auto quotient = [](__m128i a, __m128i d, __m128i c) {
            return _mm_cvttpd_epi32(_mm_div_pd(_mm_mul_pd(_mm_cvtepi32_pd(a), _mm_cvtepi32_pd(d)), _mm_cvtepi32_pd(c)));
        };
        auto high = [](__m128i x) { return _mm_unpackhi_epi64(x, x); };
        const __m128i lo = quotient(amount, diff, intra32), hi = quotient(high(amount), high(diff), high(intra32));
        _mm_storeu_si128((__m128i *)(dst + i), _mm_unpacklo_epi64(lo, hi));
    }
}
