// MMX picture-level kernels: aligned copies and clears, integral-image box sums.
#include "common/simd/mc.h"
#include "common/simd/plane.h"

// Both pointers must be 16-byte aligned; 100 bytes go as three 32-byte steps and a 4-byte memcpy.
void *vesk_mc_copy_aligned_mmx(void *dst, const void *src, size_t size) { return copy_aligned<32>(dst, src, size); }
void vesk_mc_zero_aligned_mmx(void *dst, size_t size) { zero_aligned<64>(dst, size); }

void vesk_mc_integral_v4_mmx(uint16_t *sum8, uint16_t *sum4, intptr_t stride)
{
    // Strides other than multiples of 8 above 8 take the aligned FORM_SSE2 body.
    integral_v4<FORM_MMX>(sum8, sum4, stride);
}
void vesk_mc_integral_v8_mmx(uint16_t *sum8, intptr_t stride) { integral_v8<8>(sum8, stride); }
