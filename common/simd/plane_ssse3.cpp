// SSSE3 picture-level kernels: byte shuffles for the chroma split, palignr for shifted vectors.
#include "common/simd/mc.h"
#include "common/simd/plane.h"

void vesk_mc_integral_v4_ssse3(uint16_t *sum8, uint16_t *sum4, intptr_t stride)
{
    integral_v4<FORM_SSSE3>(sum8, sum4, stride);
}

void vesk_mc_plane_deinterleave_ssse3(pixel *dst_u, intptr_t u_stride, pixel *dst_v, intptr_t v_stride,
                                      const pixel *src, intptr_t src_stride, int width, int height)
{
    deinterleave<FORM_SSSE3>(dst_u, u_stride, dst_v, v_stride, src, src_stride, width, height);
}

void vesk_mc_uv_load_fenc_8x8x2_ssse3(pixel *dst, const pixel *src, intptr_t src_stride)
{
    uv_load<FORM_SSSE3, VESK_FENC_STRIDE, 8>(dst, src, src_stride);
}
void vesk_mc_uv_load_fdec_8x8x2_ssse3(pixel *dst, const pixel *src, intptr_t src_stride)
{
    uv_load<FORM_SSSE3, VESK_FDEC_STRIDE, 16>(dst, src, src_stride);
}

void vesk_mc_lowres_build_ssse3(const pixel *src0, pixel *dst0, pixel *dsth, pixel *dstv, pixel *dstc,
                                intptr_t src_stride, intptr_t dst_stride, int width, int height)
{
    lowres_build<FORM_SSSE3>(src0, dst0, dsth, dstv, dstc, src_stride, dst_stride, width, height);
}
