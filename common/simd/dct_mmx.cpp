// MMX transform and scan kernels (SSE2 on XMM registers).
#include "common/simd/dct.h"
#include "common/simd/dct_tmpl.h"

// Gives the MMX instances of the shared transform and scan templates plain function names, which
// the set-up in common/simd/dct.cpp can store in its tables. The wrappers only forward their
// arguments, so the arithmetic is changed in the templates.
void vesk_dct_forward_4x4_mmx(int16_t dct[16], const pixel *pix1, const pixel *pix2) { forward_4x4<ISA_MMX>(dct, pix1, pix2); }
void vesk_dct_inverse_4x4_mmx(pixel *p_dst, const int16_t dct[16]) { inverse_4x4<ISA_MMX>(p_dst, dct); }
void vesk_dct_forward_dc_8x8_mmx(int16_t dct[4], const pixel *pix1, const pixel *pix2)
{
    forward_dc_8x8<ISA_MMX>(dct, pix1, pix2);
}
void vesk_dct_inverse_dc_8x8_mmx(pixel *p_dst, const int16_t dct[4]) { inverse_dc_8x8<ISA_MMX>(p_dst, dct); }
void vesk_dct_inverse_dc_16x16_mmx(pixel *p_dst, const int16_t dct[16]) { inverse_dc_16x16<ISA_MMX>(p_dst, dct); }
// The flag alone separates the two directions: true is forward, false inverse.
void vesk_dct_dc_hadamard_4x4_mmx(int16_t d[16]) { dc_hadamard<true>(d); }
void vesk_dct_dc_hadamard_inverse_4x4_mmx(int16_t d[16]) { dc_hadamard<false>(d); }
VESK_DCT4_KERNELS(ISA_MMX, mmx)
VESK_DCT8_KERNELS(ISA_MMX, mmx)
VESK_IDCT8_KERNELS(ISA_MMX, mmx)

void vesk_scan_frame_4x4_mmx(int16_t level[16], const int16_t dct[16]) { scan<ISA_MMX, 16, frame4_plan>(level, dct); }
// The helper takes no instruction-level argument, unlike the scan above.
void vesk_scan_interleave_8x8_cavlc_mmx(int16_t dst[64], const int16_t src[64], uint8_t *nnz)
{
    interleave_8x8_cavlc(dst, src, nnz);
}
