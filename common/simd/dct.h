// x86 transform and scan kernels (common/simd/dct_<level>.cpp).
#ifndef VESK_COMMON_SIMD_DCT_H
#define VESK_COMMON_SIMD_DCT_H

#include "common/dct.h"
#include "common/simd/kernel.h"

// Declares the transform and scan kernels that common/simd/dct.cpp stores in its function tables.
// Each macro fixes the signature for one kind of kernel, and each use declares one kernel for the
// instruction level named by its suffix. A signature has to match both the table slot it is
// assigned to and the kernel's definition, so a change to one must be made in all three places.
#define VESK_DCT_FORWARD4(name) VESK_KERNEL void name(int16_t dct[16], const pixel *pix1, const pixel *pix2)
#define VESK_DCT_FORWARD8(name) VESK_KERNEL void name(int16_t dct[4][16], const pixel *pix1, const pixel *pix2)
// The 16x16 shapes hold 256 coefficients either way: 16 blocks of 16 here, 4 blocks of 64 for the
// 8x8 transform.
#define VESK_DCT_FORWARD16(name) VESK_KERNEL void name(int16_t dct[16][16], const pixel *pix1, const pixel *pix2)
// Yields 4 values for an 8x8 area, against the 64 of VESK_DCT_FORWARD8.
#define VESK_DCT_FORWARD_DC8(name) VESK_KERNEL void name(int16_t dct[4], const pixel *pix1, const pixel *pix2)
#define VESK_DCT_INVERSE4(name) VESK_KERNEL void name(pixel *p_dst, const int16_t dct[16])
#define VESK_DCT_INVERSE8(name) VESK_KERNEL void name(pixel *p_dst, const int16_t dct[4][16])
#define VESK_DCT_INVERSE16(name) VESK_KERNEL void name(pixel *p_dst, const int16_t dct[16][16])
#define VESK_DCT_INVERSE_DC8(name) VESK_KERNEL void name(pixel *p_dst, const int16_t dct[4])
#define VESK_DCT_INVERSE_DC16(name) VESK_KERNEL void name(pixel *p_dst, const int16_t dct[16])
#define VESK_DCT8_FORWARD8(name) VESK_KERNEL void name(int16_t dct[64], const pixel *pix1, const pixel *pix2)
#define VESK_DCT8_FORWARD16(name) VESK_KERNEL void name(int16_t dct[4][64], const pixel *pix1, const pixel *pix2)
// dct is not const here, unlike in the 4x4 inverses, so a kernel may overwrite the coefficients
// and a caller must not count on them afterwards.
#define VESK_DCT8_INVERSE8(name) VESK_KERNEL void name(pixel *p_dst, int16_t dct[64])
#define VESK_DCT8_INVERSE16(name) VESK_KERNEL void name(pixel *p_dst, int16_t dct[4][64])
// Works in place: the 16 values are both input and output.
#define VESK_DCT_HADAMARD(name) VESK_KERNEL void name(int16_t d[16])

VESK_DCT_FORWARD4(vesk_dct_forward_4x4_mmx);
VESK_DCT_INVERSE4(vesk_dct_inverse_4x4_mmx);
VESK_DCT_INVERSE_DC8(vesk_dct_inverse_dc_8x8_mmx);
VESK_DCT_INVERSE_DC16(vesk_dct_inverse_dc_16x16_mmx);
VESK_DCT_HADAMARD(vesk_dct_dc_hadamard_4x4_mmx);
VESK_DCT_HADAMARD(vesk_dct_dc_hadamard_inverse_4x4_mmx);
VESK_DCT_FORWARD_DC8(vesk_dct_forward_dc_8x8_mmx);
VESK_DCT_FORWARD8(vesk_dct_forward_8x8_mmx);
VESK_DCT_FORWARD16(vesk_dct_forward_16x16_mmx);
VESK_DCT_INVERSE8(vesk_dct_inverse_8x8_mmx);
VESK_DCT_INVERSE16(vesk_dct_inverse_16x16_mmx);
VESK_DCT8_FORWARD8(vesk_dct_forward8_8x8_mmx);
VESK_DCT8_FORWARD16(vesk_dct_forward8_16x16_mmx);
VESK_DCT8_INVERSE8(vesk_dct_inverse8_8x8_mmx);
VESK_DCT8_INVERSE16(vesk_dct_inverse8_16x16_mmx);

// Slots without an SSE2 kernel, such as forward_4x4 and both Hadamards, stay on their MMX one at
// this level.
VESK_DCT8_FORWARD8(vesk_dct_forward8_8x8_sse2);
VESK_DCT8_FORWARD16(vesk_dct_forward8_16x16_sse2);
VESK_DCT_FORWARD_DC8(vesk_dct_forward_dc_8x8_sse2);
VESK_DCT8_INVERSE8(vesk_dct_inverse8_8x8_sse2);
VESK_DCT8_INVERSE16(vesk_dct_inverse8_16x16_sse2);
VESK_DCT_FORWARD8(vesk_dct_forward_8x8_sse2);
VESK_DCT_FORWARD16(vesk_dct_forward_16x16_sse2);
VESK_DCT_INVERSE8(vesk_dct_inverse_8x8_sse2);
VESK_DCT_INVERSE16(vesk_dct_inverse_16x16_sse2);
VESK_DCT_INVERSE_DC16(vesk_dct_inverse_dc_16x16_sse2);

VESK_DCT_FORWARD4(vesk_dct_forward_4x4_ssse3);
VESK_DCT_FORWARD8(vesk_dct_forward_8x8_ssse3);
VESK_DCT_FORWARD16(vesk_dct_forward_16x16_ssse3);
VESK_DCT8_FORWARD8(vesk_dct_forward8_8x8_ssse3);
VESK_DCT8_FORWARD16(vesk_dct_forward8_16x16_ssse3);
VESK_DCT_INVERSE_DC8(vesk_dct_inverse_dc_8x8_ssse3);
VESK_DCT_INVERSE_DC16(vesk_dct_inverse_dc_16x16_ssse3);

VESK_DCT_INVERSE4(vesk_dct_inverse_4x4_sse4);

#define VESK_SCAN8(name) VESK_KERNEL void name(int16_t level[64], const int16_t dct[64])
#define VESK_SCAN4(name) VESK_KERNEL void name(int16_t level[16], const int16_t dct[16])
// Takes pixels instead of coefficients and can write p_dst as well as level; the AC form below
// also hands a separate value back through dc.
#define VESK_SCAN_DIFF4(name) VESK_KERNEL int name(int16_t level[16], const pixel *p_src, pixel *p_dst)
#define VESK_SCAN_DIFF_AC4(name) \
    VESK_KERNEL int name(int16_t level[16], const pixel *p_src, pixel *p_dst, int16_t *dc)
#define VESK_SCAN_INTERLEAVE(name) VESK_KERNEL void name(int16_t dst[64], const int16_t src[64], uint8_t *nnz)

// Frame and field kernels share a signature, so the compiler cannot catch one assigned in place of
// the other.
VESK_SCAN4(vesk_scan_frame_4x4_mmx);
VESK_SCAN4(vesk_scan_frame_4x4_ssse3);
VESK_SCAN8(vesk_scan_frame_8x8_mmx2);
VESK_SCAN8(vesk_scan_frame_8x8_sse2);
VESK_SCAN8(vesk_scan_frame_8x8_ssse3);
VESK_SCAN4(vesk_scan_field_4x4_mmx2);
VESK_SCAN8(vesk_scan_field_8x8_mmx2);
VESK_SCAN_DIFF4(vesk_scan_frame_diff_4x4_ssse3);
VESK_SCAN_DIFF_AC4(vesk_scan_frame_diff_ac_4x4_ssse3);
VESK_SCAN_DIFF4(vesk_scan_field_diff_4x4_ssse3);
VESK_SCAN_DIFF_AC4(vesk_scan_field_diff_ac_4x4_ssse3);
VESK_SCAN_INTERLEAVE(vesk_scan_interleave_8x8_cavlc_mmx);
VESK_SCAN_INTERLEAVE(vesk_scan_interleave_8x8_cavlc_sse2);

#endif
