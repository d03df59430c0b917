// SSE4.1 comparison kernels: the SSSE3 forms with word blends in place of shifts and masks.
#include "common/simd/hadamard.h"
#include "common/simd/pixel.h"

VESK_TRANSFORM_KERNELS(ISA_SSE4, sse4)
VESK_SATD_KERNEL(ISA_SSE4, sse4, 4, 4)
