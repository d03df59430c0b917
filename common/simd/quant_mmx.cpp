// MMX quantisation kernels (SSE2 on XMM registers): quantisers, dequantisers, noise reduction.
#include "common/simd/quant.h"
#include "common/simd/quant_tmpl.h"

VESK_QUANT_KERNELS(ISA_MMX, mmx)
VESK_DEQUANT_KERNELS(ISA_MMX, mmx)
VESK_DENOISE_KERNEL(ISA_MMX, mmx)
