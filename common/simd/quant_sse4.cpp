// SSE4.1 quantisation kernels: non-zero tests by ptest.
#include "common/simd/quant.h"
#include "common/simd/quant_tmpl.h"

VESK_QUANT_KERNELS(ISA_SSE4, sse4)
VESK_QUANT_DC4_KERNEL(ISA_SSE4, sse4)
