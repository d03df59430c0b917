// MMX2 quantisation kernels (SSE2 on XMM registers): DC quantisers and the coefficient analysis.
#include "common/simd/quant.h"
#include "common/simd/quant_tmpl.h"

VESK_QUANT_DC4_KERNEL(ISA_MMX2, mmx2)
VESK_QUANT_DC2_KERNEL(ISA_MMX2, mmx2)
VESK_DECIMATE_KERNELS(mmx2)
VESK_LEVEL_KERNELS(, false, mmx2)
VESK_LEVEL4_KERNELS(, false, mmx2)
VESK_LEVEL4_KERNELS(lzcnt_, true, mmx2)
