// SSSE3 comparison kernels: first butterflies by multiply-add, absolute values by pabsw.
#include "common/simd/hadamard.h"
#include "common/simd/pixel.h"

VESK_TRANSFORM_KERNELS(LEVEL_SSSE3, ssse3)
VESK_SATD_KERNEL(LEVEL_SSSE3, ssse3, 4, 4)
VESK_INTRA_SATD_KERNELS(LEVEL_SSSE3, ssse3)
