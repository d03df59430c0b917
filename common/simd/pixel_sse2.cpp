// SSE2 comparison kernels: eight columns at a time, transposes by interleaving.
#include "common/simd/hadamard.h"
#include "common/simd/pixel.h"

VESK_TRANSFORM_KERNELS(LEVEL_SSE2, sse2)
