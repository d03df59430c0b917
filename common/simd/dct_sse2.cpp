// SSE2 transform and scan kernels: two 4x4 blocks or a whole 8x8 row a register.
#include "common/simd/dct.h"
#include "common/simd/dct_tmpl.h"

void vesk_dct_forward_dc_8x8_sse2(int16_t dct[4], const pixel *pix1, const pixel *pix2)
{
    forward_dc_8x8<ISA_SSE2>(dct, pix1, pix2);
}
void vesk_dct_inverse_dc_16x16_sse2(pixel *p_dst, const int16_t dct[16]) { inverse_dc_16x16<ISA_SSE2>(p_dst, dct); }
VESK_DCT4_KERNELS(ISA_SSE2, sse2)
VESK_DCT8_KERNELS(ISA_SSE2, sse2)
VESK_IDCT8_KERNELS(ISA_SSE2, sse2)

void vesk_scan_frame_8x8_sse2(int16_t level[64], const int16_t dct[64]) { scan<ISA_SSE2, 64, frame8_plan>(level, dct); }
void vesk_scan_interleave_8x8_cavlc_sse2(int16_t dst[64], const int16_t src[64], uint8_t *nnz)
{
    interleave_8x8_cavlc(dst, src, nnz);
}
