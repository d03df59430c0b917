// SSE3 SAD kernels: the SSE2 16-wide forms with the SSE3 unaligned load for the reference rows.
#include "common/simd/sad.h"
#include "common/simd/sad_blocks.h"

VESK_SAD_KERNEL(vesk_pixel_sad_16x16_sse3, 16, 16, ROW_ALIGNED, ROW_LDDQU)
VESK_SAD_KERNEL(vesk_pixel_sad_16x8_sse3, 16, 8, ROW_ALIGNED, ROW_LDDQU)
VESK_SAD_X_KERNELS(sse3, 16, 16, ROW_ALIGNED, ROW_LDDQU)
VESK_SAD_X_KERNELS(sse3, 16, 8, ROW_ALIGNED, ROW_LDDQU)
