// SSSE3 quantisation kernels: magnitudes by pabsw, signs by psignw.
#include "common/simd/quant.h"
#include "common/simd/quant_tmpl.h"

VESK_QUANT_KERNELS(ISA_SSSE3, ssse3)
VESK_QUANT_DC4_KERNEL(ISA_SSSE3, ssse3)
VESK_QUANT_DC2_KERNEL(ISA_SSSE3, ssse3)
VESK_DENOISE_KERNEL(ISA_SSSE3, ssse3)
VESK_DECIMATE_KERNELS(ssse3)
