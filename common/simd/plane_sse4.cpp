// SSE4.1 integral-image rows: sums of 4 consecutive pixels at 8 columns by one mpsadbw against zero.
#include "common/simd/mc.h"
#include "common/simd/plane.h"

namespace {

// sum[x] = sum[x - stride] + pix[x] + .. + pix[x + N - 1] for x < stride - N, as the portable
// routine: the last vector of the row gives the last 8 (and for N = 4, 12) columns, so nothing
// after the row is read.
template <int N>
void integral_h(uint16_t *sum, const pixel *pix, intptr_t stride)
{
    if (stride < 16 || stride % 16)
    {
        int v = 0;
        for (int i = 0; i < N; i++)
            v += pix[i];
        for (intptr_t x = 0; x < stride - N; x++)
        {
            sum[x] = (uint16_t)(v + sum[x - stride]);
            v += pix[x + N] - pix[x];
        }
        return;
    }
    const __m128i z = _mm_setzero_si128();
    auto sums = [z](__m128i a) {
        const __m128i s = _mm_mpsadbw_epu8(a, z, 0);
        return N == 8 ? _mm_add_epi16(s, _mm_mpsadbw_epu8(a, z, 4)) : s;
    };
    const uint16_t *above = sum - stride;
    intptr_t x = 0;
    __m128i a = loada(pix);
    for (; x + 32 <= stride; x += 16)
    {
        const __m128i b = loada(pix + x + 16);
        storea(sum + x, _mm_add_epi16(sums(a), loada(above + x)));
        storea(sum + x + 8, _mm_add_epi16(sums(_mm_alignr_epi8(b, a, 8)), loada(above + x + 8)));
        a = b;
    }
    storea(sum + x, _mm_add_epi16(sums(a), loada(above + x)));
    if (N == 4)
        store8(sum + x + 8, _mm_add_epi16(sums(_mm_srli_si128(a, 8)), load8(above + x + 8)));
}

} // namespace

void vesk_mc_integral_h4_sse4(uint16_t *sum, const pixel *pix, intptr_t stride) { integral_h<4>(sum, pix, stride); }
void vesk_mc_integral_h8_sse4(uint16_t *sum, const pixel *pix, intptr_t stride) { integral_h<8>(sum, pix, stride); }
