// SSSE3 transform and scan kernels: differences by multiply-add, byte shuffles for scans and DCs.
#include "common/simd/dct.h"
#include "common/simd/dct_tmpl.h"

// Instantiates the template kernels at the SSSE3 level, which selects their multiply-add and
// byte-shuffle branches at compile time. The forward transforms subtract pix2 from pix1, each read
// at its own fixed stride. The difference scans also overwrite p_dst with the source.
void vesk_dct_forward_4x4_ssse3(int16_t dct[16], const pixel *pix1, const pixel *pix2)
{
    forward_4x4<ISA_SSSE3>(dct, pix1, pix2);
}
void vesk_dct_forward_8x8_ssse3(int16_t dct[4][16], const pixel *pix1, const pixel *pix2)
{
    forward_8x8<ISA_SSSE3>(dct, pix1, pix2);
}
void vesk_dct_forward_16x16_ssse3(int16_t dct[16][16], const pixel *pix1, const pixel *pix2)
{
    forward_16x16<ISA_SSSE3>(dct, pix1, pix2);
}
void vesk_dct_inverse_dc_8x8_ssse3(pixel *p_dst, const int16_t dct[4]) { inverse_dc_8x8<ISA_SSSE3>(p_dst, dct); }
void vesk_dct_inverse_dc_16x16_ssse3(pixel *p_dst, const int16_t dct[16]) { inverse_dc_16x16<ISA_SSSE3>(p_dst, dct); }
VESK_DCT8_KERNELS(ISA_SSSE3, ssse3)

void vesk_scan_frame_4x4_ssse3(int16_t level[16], const int16_t dct[16]) { scan<ISA_SSSE3, 16, frame4_plan>(level, dct); }
void vesk_scan_frame_8x8_ssse3(int16_t level[64], const int16_t dct[64]) { scan<ISA_SSSE3, 64, frame8_plan>(level, dct); }
int vesk_scan_frame_diff_4x4_ssse3(int16_t level[16], const pixel *p_src, pixel *p_dst)
{
    // The null dc is never dereferenced: with AC false its store is compiled out.
    return diff_scan_4x4<0, false>(level, p_src, p_dst, nullptr);
}
// If only the first scanned sample differs, 9 against 4, *dc is 5, level[0] is 0 and the result is
// 0.
int vesk_scan_frame_diff_ac_4x4_ssse3(int16_t level[16], const pixel *p_src, pixel *p_dst, int16_t *dc)
{
    return diff_scan_4x4<0, true>(level, p_src, p_dst, dc);
}
int vesk_scan_field_diff_4x4_ssse3(int16_t level[16], const pixel *p_src, pixel *p_dst)
{
    return diff_scan_4x4<1, false>(level, p_src, p_dst, nullptr);
}
int vesk_scan_field_diff_ac_4x4_ssse3(int16_t level[16], const pixel *p_src, pixel *p_dst, int16_t *dc)
{
    // Index 1 picks the field order, transposed for samples: entry 1 reads raster position 4, row
    // 1, column 0.
    return diff_scan_4x4<1, true>(level, p_src, p_dst, dc);
}
