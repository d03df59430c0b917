// The x86 part of the NAL escaping set-up (the ladder of common/simd/pixel.cpp).
#include "common/simd/nal.h"

void vesk_nal_escape_init_x86(uint32_t cpu, vesk_bitstream_functions_t *pf)
{
    if (!(cpu & VESK_CPU_MMX2))
        return;
    pf->nal_escape = vesk_nal_escape_mmx2;
    if ((cpu & VESK_CPU_SSE2) && (cpu & VESK_CPU_SSE2_FAST))
        pf->nal_escape = vesk_nal_escape_sse2;
}
