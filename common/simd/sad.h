// x86 SAD kernels: single-block, multi-candidate, cache-line-split and three-mode intra SAD.
// They fill slots of the comparison table (common/pixel.h) from its ladder, common/simd/pixel.cpp.
#ifndef VESK_COMMON_SIMD_SAD_H
#define VESK_COMMON_SIMD_SAD_H

#include "common/simd/pixel.h"

// Single-block SAD. The 16-wide SSE2 and SSE3 kernels read the first block as aligned rows.
VESK_CMP_KERNELS(7, vesk_pixel_sad, mmx2);
VESK_CMP_KERNELS(3, vesk_pixel_sad, sse2);
VESK_CMP_KERNELS(2, vesk_pixel_sad_aligned, sse2);
VESK_CMP_KERNELS(2, vesk_pixel_sad, sse3);

// One source block (stride 16) against three or four candidates at one stride.
VESK_X3_KERNELS(7, vesk_pixel_sad_x3, mmx2);
VESK_X4_KERNELS(7, vesk_pixel_sad_x4, mmx2);
VESK_X3_KERNELS(5, vesk_pixel_sad_x3, sse2);
VESK_X4_KERNELS(5, vesk_pixel_sad_x4, sse2);
VESK_X3_KERNELS(2, vesk_pixel_sad_x3, misalign_sse2);
VESK_X4_KERNELS(2, vesk_pixel_sad_x4, misalign_sse2);
VESK_X3_KERNELS(2, vesk_pixel_sad_x3, sse3);
VESK_X4_KERNELS(2, vesk_pixel_sad_x4, sse3);

// Variants for processors with 32- or 64-byte cache lines: a reference whose rows straddle a line
// is read as whole aligned units (8 bytes for MMX2, 16 for SSE2 and SSSE3) and rebuilt in
// registers; any other goes to the plain kernel of the slot.
VESK_CMP_KERNELS(5, vesk_pixel_sad, cache32_mmx2);
VESK_CMP_KERNELS(5, vesk_pixel_sad, cache64_mmx2);
VESK_CMP_KERNELS(2, vesk_pixel_sad, cache64_sse2);
VESK_CMP_KERNELS(2, vesk_pixel_sad, cache64_ssse3);
VESK_X3_KERNELS(4, vesk_pixel_sad_x3, cache32_mmx2);
VESK_X4_KERNELS(4, vesk_pixel_sad_x4, cache32_mmx2);
VESK_X3_KERNELS(4, vesk_pixel_sad_x3, cache64_mmx2);
VESK_X4_KERNELS(4, vesk_pixel_sad_x4, cache64_mmx2);
VESK_X3_KERNELS(3, vesk_pixel_sad_x3, cache64_sse2);
VESK_X4_KERNELS(3, vesk_pixel_sad_x4, cache64_sse2);
VESK_X3_KERNELS(2, vesk_pixel_sad_x3, cache64_ssse3);
VESK_X4_KERNELS(2, vesk_pixel_sad_x4, cache64_ssse3);

// SAD against the V, H and DC predictions (chroma: DC, H, V), built in registers from the
// neighbours; the reconstruction buffer is left as it is.
VESK_KERNEL vesk_pixel_intra_x3_fn vesk_pixel_intra_sad_x3_i16_mmx2, vesk_pixel_intra_sad_x3_i16_sse2,
    vesk_pixel_intra_sad_x3_i16_ssse3, vesk_pixel_intra_sad_x3_i8c_mmx2, vesk_pixel_intra_sad_x3_i8c_ssse3,
    vesk_pixel_intra_sad_x3_i4_mmx2, vesk_pixel_intra_sad_x3_i4_sse4;
VESK_KERNEL vesk_pixel_intra_x3_8x8_fn vesk_pixel_intra_sad_x3_i8_mmx2, vesk_pixel_intra_sad_x3_i8_sse4;

#endif
