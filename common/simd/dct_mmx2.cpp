// MMX2 scan kernels (SSE2 on XMM registers): word shifts and shuffles.
#include "common/simd/dct.h"
#include "common/simd/dct_tmpl.h"

void vesk_scan_frame_8x8_mmx2(int16_t level[64], const int16_t dct[64]) { scan<ISA_MMX2, 64, frame8_plan>(level, dct); }
void vesk_scan_field_4x4_mmx2(int16_t level[16], const int16_t dct[16]) { scan_field_4x4(level, dct); }
void vesk_scan_field_8x8_mmx2(int16_t level[64], const int16_t dct[64]) { scan<ISA_MMX2, 64, field8_plan>(level, dct); }
