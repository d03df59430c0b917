// SSE2 comparison kernels: eight columns at a time, transposes by interleaving.
#include "common/simd/esa.h"
#include "common/simd/hadamard.h"
#include "common/simd/pixel.h"
#include "common/simd/ssd.h"

VESK_TRANSFORM_KERNELS(ISA_SSE2, sse2)
VESK_SSD_KERNELS_W16(SSD_SATURATE, sse2)
VESK_SSD_KERNELS_W8(SSD_UNPACK, sse2)
VESK_SSD_KERNELS_W16(SSD_MASKED, masked_sse2)
VESK_SSD_KERNELS_W8(SSD_MASKED, masked_sse2)
VESK_MEASURE_KERNELS(ISA_SSE2, sse2)
VESK_ESA_KERNELS(ISA_SSE2, sse2)

float vesk_pixel_ssim_end4_sse2(const int (*sum0)[4], const int (*sum1)[4], int count)
{
    return ssim_end4(sum0, sum1, count);
}
