// MMX comparison kernels: SSE2 on XMM registers.
#include "common/simd/pixel.h"
#include "common/simd/ssd.h"

VESK_SSD_KERNELS_W16(SSD_SATURATE, mmx)
VESK_SSD_KERNELS_W8(SSD_SATURATE, mmx)
VESK_SSD_KERNELS_W4(SSD_UNPACK, mmx)
