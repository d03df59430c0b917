// SSSE3 comparison kernels: first butterflies by multiply-add, absolute values by pabsw.
#include "common/simd/esa.h"
#include "common/simd/hadamard.h"
#include "common/simd/pixel.h"
#include "common/simd/ssd.h"

VESK_TRANSFORM_KERNELS(ISA_SSSE3, ssse3)
VESK_SATD_KERNEL(ISA_SSSE3, ssse3, 4, 4)
VESK_INTRA_SATD_KERNELS(ISA_SSSE3, ssse3)
VESK_SSD_KERNELS_W16(SSD_PAIRS, ssse3)
VESK_SSD_KERNELS_W8(SSD_PAIRS, ssse3)
VESK_SSD_KERNELS_W4(SSD_PAIRS, ssse3)
VESK_VARIANCE_DIFF_KERNEL(ISA_SSSE3, ssse3)
VESK_ESA_KERNELS(ISA_SSSE3, ssse3)
