// SSE2 picture-level kernels: 16-byte aligned accesses where the frame's rows are aligned.
#include "common/simd/mc.h"
#include "common/simd/plane.h"

void *vesk_mc_copy_aligned_sse2(void *dst, const void *src, size_t size) { return copy_aligned<64>(dst, src, size); }
// Clears 200 bytes as 128, 64 and 8; dst must be 16-byte aligned.
void vesk_mc_zero_aligned_sse2(void *dst, size_t size) { zero_aligned<128>(dst, size); }

void vesk_mc_integral_v4_sse2(uint16_t *sum8, uint16_t *sum4, intptr_t stride)
{
    // Vector steps need sum8 and sum4 16-byte aligned and an even stride, since the middle row
    // lies 8 * stride bytes on.
    integral_v4<FORM_SSE2>(sum8, sum4, stride);
}
void vesk_mc_integral_v8_sse2(uint16_t *sum8, intptr_t stride) { integral_v8<16>(sum8, stride); }

VESK_PLANE_INTERLEAVE(FORM_SSE2, sse2)
VESK_PLANE_KERNELS(FORM_SSE2, sse2)

void vesk_mc_uv_store_8x8x2_sse2(pixel *dst, intptr_t dst_stride, const pixel *src_u, const pixel *src_v)
{
    // Stores are aligned, so dst and dst_stride must be multiples of 16.
    uv_store<FORM_SSE2>(dst, dst_stride, src_u, src_v);
}
