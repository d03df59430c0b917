// SSE2 NAL escaping kernel: 32-byte blocks.
#include "common/simd/nal.h"
#include "common/simd/nal_tmpl.h"

uint8_t *vesk_nal_escape_sse2(uint8_t *dst, const uint8_t *src, const uint8_t *end) { return nal_escape<32>(dst, src, end); }
