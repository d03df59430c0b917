// x86 NAL escaping kernels (common/simd/nal_<level>.cpp).
#ifndef VESK_COMMON_SIMD_NAL_H
#define VESK_COMMON_SIMD_NAL_H

#include "common/bitstream.h"
#include "common/simd/kernel.h"

// Declares two kernels that copy a payload to dst, escaping it on the way, and return the output's
// end.
VESK_KERNEL uint8_t *vesk_nal_escape_mmx2(uint8_t *dst, const uint8_t *src, const uint8_t *end);
VESK_KERNEL uint8_t *vesk_nal_escape_sse2(uint8_t *dst, const uint8_t *src, const uint8_t *end);

#endif
