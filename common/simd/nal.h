// x86 NAL escaping kernels.
#ifndef VESK_COMMON_SIMD_NAL_H
#define VESK_COMMON_SIMD_NAL_H

#include "common/bitstream.h"
#include "common/simd/kernel.h"

VESK_KERNEL_PENDING uint8_t *vesk_nal_escape_mmx2(uint8_t *dst, const uint8_t *src, const uint8_t *end);
VESK_KERNEL_PENDING uint8_t *vesk_nal_escape_sse2(uint8_t *dst, const uint8_t *src, const uint8_t *end);

#endif
