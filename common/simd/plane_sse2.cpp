// SSE2 picture-level kernels: 16-byte aligned accesses where the frame's rows are aligned.
#include "common/simd/mc.h"
#include "common/simd/plane.h"

void *vesk_mc_copy_aligned_sse2(void *dst, const void *src, size_t size) { return copy_aligned<64>(dst, src, size); }
void vesk_mc_zero_aligned_sse2(void *dst, size_t size) { zero_aligned<128>(dst, size); }

void vesk_mc_integral_v4_sse2(uint16_t *sum8, uint16_t *sum4, intptr_t stride)
{
    integral_v4<FORM_SSE2>(sum8, sum4, stride);
}
void vesk_mc_integral_v8_sse2(uint16_t *sum8, intptr_t stride) { integral_v8<16>(sum8, stride); }

void vesk_mc_plane_interleave_core_sse2(pixel *dst, intptr_t dst_stride, const pixel *u, intptr_t u_stride,
                                        const pixel *v, intptr_t v_stride, int width, int height)
{
    interleave_rows<16>(dst, dst_stride, u, u_stride, v, v_stride, width, height);
}

void vesk_mc_plane_interleave_sse2(pixel *dst, intptr_t dst_stride, const pixel *u, intptr_t u_stride, const pixel *v,
                                   intptr_t v_stride, int width, int height)
{
    if (width >= 16)
        return vesk_mc_plane_interleave_core_sse2(dst, dst_stride, u, u_stride, v, v_stride, width, height);
    vesk_mc_plane_interleave_mmx2(dst, dst_stride, u, u_stride, v, v_stride, width, height);
}

void vesk_mc_plane_deinterleave_sse2(pixel *dst_u, intptr_t u_stride, pixel *dst_v, intptr_t v_stride,
                                     const pixel *src, intptr_t src_stride, int width, int height)
{
    deinterleave<FORM_SSE2>(dst_u, u_stride, dst_v, v_stride, src, src_stride, width, height);
}

void vesk_mc_uv_store_8x8x2_sse2(pixel *dst, intptr_t dst_stride, const pixel *src_u, const pixel *src_v)
{
    uv_store<FORM_SSE2>(dst, dst_stride, src_u, src_v);
}
void vesk_mc_uv_load_fenc_8x8x2_sse2(pixel *dst, const pixel *src, intptr_t src_stride)
{
    uv_load<FORM_SSE2, VESK_FENC_STRIDE, 8>(dst, src, src_stride);
}
void vesk_mc_uv_load_fdec_8x8x2_sse2(pixel *dst, const pixel *src, intptr_t src_stride)
{
    uv_load<FORM_SSE2, VESK_FDEC_STRIDE, 16>(dst, src, src_stride);
}

void vesk_mc_lowres_build_sse2(const pixel *src0, pixel *dst0, pixel *dsth, pixel *dstv, pixel *dstc,
                               intptr_t src_stride, intptr_t dst_stride, int width, int height)
{
    lowres_build<FORM_SSE2>(src0, dst0, dsth, dstv, dstc, src_stride, dst_stride, width, height);
}
