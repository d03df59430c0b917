// SSE2 quantisation kernels: sixteen coefficients a step, non-zero tests by byte masks.
#include "common/simd/quant.h"
#include "common/simd/quant_tmpl.h"

VESK_QUANT_KERNELS(ISA_SSE2, sse2)
VESK_QUANT_DC4_KERNEL(ISA_SSE2, sse2)
VESK_DEQUANT_KERNELS(ISA_SSE2, sse2)
VESK_DENOISE_KERNEL(ISA_SSE2, sse2)
VESK_DECIMATE_KERNELS(sse2)
VESK_LEVEL_KERNELS(, false, sse2)
VESK_LEVEL_KERNELS(lzcnt_, true, sse2)
