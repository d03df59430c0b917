// SSSE3 picture-level kernels: byte shuffles for the chroma split, palignr for shifted vectors.
#include "common/simd/mc.h"
#include "common/simd/plane.h"

void vesk_mc_integral_v4_ssse3(uint16_t *sum8, uint16_t *sum4, intptr_t stride)
{
    integral_v4<FORM_SSSE3>(sum8, sum4, stride);
}

VESK_PLANE_KERNELS(FORM_SSSE3, ssse3)
