// SSE4.1 transform kernel: the 4x4 inverse with word blends and 4-byte extractions.
#include "common/simd/dct.h"
#include "common/simd/dct_tmpl.h"

void vesk_dct_inverse_4x4_sse4(pixel *p_dst, const int16_t dct[16]) { inverse_4x4<ISA_SSE4>(p_dst, dct); }
