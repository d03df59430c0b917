// MMX2 picture-level kernels: plane copy and chroma interleave of imported pictures, chroma
// deinterleave, the chroma blocks of a macroblock and the half-resolution planes.
#include "common/simd/mc.h"
#include "common/simd/plane.h"

// Rows of at least 16 bytes.
void vesk_mc_plane_copy_core_mmx2(pixel *dst, intptr_t dst_stride, const pixel *src, intptr_t src_stride, int width,
                                  int height)
{
    for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride)
        copy_row(dst, src, width);
}

// Rows narrower than 256 bytes by the portable copy.
void vesk_mc_plane_copy_mmx2(pixel *dst, intptr_t dst_stride, const pixel *src, intptr_t src_stride, int width,
                             int height)
{
    if (width >= 256)
        return vesk_mc_plane_copy_core_mmx2(dst, dst_stride, src, src_stride, width, height);
    for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride)
        memcpy(dst, src, width);
}

VESK_PLANE_INTERLEAVE(FORM_MMX2, mmx2)
VESK_PLANE_KERNELS(FORM_MMX2, mmx2)

void vesk_mc_uv_store_8x8x2_mmx2(pixel *dst, intptr_t dst_stride, const pixel *src_u, const pixel *src_v)
{
    uv_store<FORM_MMX2>(dst, dst_stride, src_u, src_v);
}

void vesk_mc_lowres_build_cache_mmx2(const pixel *src0, pixel *dst0, pixel *dsth, pixel *dstv, pixel *dstc,
                                     intptr_t src_stride, intptr_t dst_stride, int width, int height)
{
    lowres_build<FORM_CACHE>(src0, dst0, dsth, dstv, dstc, src_stride, dst_stride, width, height);
}
