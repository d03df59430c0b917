// MMX2 NAL escaping kernel (SSE2 on XMM registers): 16-byte blocks.
#include "common/simd/nal.h"
#include "common/simd/nal_tmpl.h"

uint8_t *vesk_nal_escape_mmx2(uint8_t *dst, const uint8_t *src, const uint8_t *end) { return nal_escape<16>(dst, src, end); }
