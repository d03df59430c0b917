// The x86 parts of the transform and scan set-ups (the ladder of common/simd/pixel.cpp).
#include "common/simd/dct.h"

// Picks x86 kernels by CPU flags for the transform and scan tables. Both functions climb the
// instruction levels in order, later assignments replacing earlier ones, and return at a missing
// level, so a slot ends up with the last kernel assigned to it. A slot that is never assigned
// keeps what it held before the call, so the caller has to fill the tables with fallbacks first.
// The scan set-up also chooses between frame and field order.
void vesk_dct_init_x86(uint32_t cpu, vesk_dct_functions_t *dctf)
{
    if (!(cpu & VESK_CPU_MMX))
        return;
    dctf->forward_4x4 = vesk_dct_forward_4x4_mmx;
    dctf->inverse_4x4 = vesk_dct_inverse_4x4_mmx;
    dctf->inverse_dc_8x8 = vesk_dct_inverse_dc_8x8_mmx;
    dctf->inverse_dc_16x16 = vesk_dct_inverse_dc_16x16_mmx;
    dctf->dc_hadamard_4x4 = vesk_dct_dc_hadamard_4x4_mmx;
    dctf->dc_hadamard_inverse_4x4 = vesk_dct_dc_hadamard_inverse_4x4_mmx;
    dctf->forward_dc_8x8 = vesk_dct_forward_dc_8x8_mmx;
    dctf->forward_8x8 = vesk_dct_forward_8x8_mmx;
    dctf->forward_16x16 = vesk_dct_forward_16x16_mmx;
    dctf->inverse_8x8 = vesk_dct_inverse_8x8_mmx;
    dctf->inverse_16x16 = vesk_dct_inverse_16x16_mmx;
    dctf->forward8_8x8 = vesk_dct_forward8_8x8_mmx;
    dctf->forward8_16x16 = vesk_dct_forward8_16x16_mmx;
    dctf->inverse8_8x8 = vesk_dct_inverse8_8x8_mmx;
    dctf->inverse8_16x16 = vesk_dct_inverse8_16x16_mmx;

    if (!(cpu & VESK_CPU_SSE2))
        return;
    dctf->forward8_8x8 = vesk_dct_forward8_8x8_sse2;
    dctf->forward8_16x16 = vesk_dct_forward8_16x16_sse2;
    dctf->forward_dc_8x8 = vesk_dct_forward_dc_8x8_sse2;
    dctf->inverse8_8x8 = vesk_dct_inverse8_8x8_sse2;
    dctf->inverse8_16x16 = vesk_dct_inverse8_16x16_sse2;
    dctf->forward_8x8 = vesk_dct_forward_8x8_sse2;
    dctf->forward_16x16 = vesk_dct_forward_16x16_sse2;
    dctf->inverse_8x8 = vesk_dct_inverse_8x8_sse2;
    dctf->inverse_16x16 = vesk_dct_inverse_16x16_sse2;
    dctf->inverse_dc_16x16 = vesk_dct_inverse_dc_16x16_sse2;

    if (!(cpu & VESK_CPU_SSSE3))
        return;
    // A CPU flagged as slow Atom keeps its MMX and SSE2 kernels here but does not return, so the
    // SSE4 step below still applies to it.
    if (!(cpu & VESK_CPU_SLOW_ATOM))
    {
        dctf->forward_4x4 = vesk_dct_forward_4x4_ssse3;
        dctf->forward_8x8 = vesk_dct_forward_8x8_ssse3;
        dctf->forward_16x16 = vesk_dct_forward_16x16_ssse3;
        dctf->forward8_8x8 = vesk_dct_forward8_8x8_ssse3;
        dctf->forward8_16x16 = vesk_dct_forward8_16x16_ssse3;
        dctf->inverse_dc_8x8 = vesk_dct_inverse_dc_8x8_ssse3;
        dctf->inverse_dc_16x16 = vesk_dct_inverse_dc_16x16_ssse3;
    }

    if (!(cpu & VESK_CPU_SSE4))
        return;
    // This slot has no step between MMX and SSE4.
    dctf->inverse_4x4 = vesk_dct_inverse_4x4_sse4;
}

void vesk_scan_init_x86(uint32_t cpu, vesk_scan_functions_t *sf, int b_interlaced)
{
    // The interleave of CAVLC takes the SSE2 form where shuffles are fast, else the MMX one.
    if (cpu & VESK_CPU_FAST_SHUFFLE)
        sf->interleave_8x8_cavlc = vesk_scan_interleave_8x8_cavlc_sse2;
    else if (cpu & VESK_CPU_MMX)
        sf->interleave_8x8_cavlc = vesk_scan_interleave_8x8_cavlc_mmx;

    // The interleave above serves both orders, so it is set ahead of this split and its early
    // returns.
    if (!b_interlaced)
    {
        if (!(cpu & VESK_CPU_MMX))
            return;
        sf->scan_4x4 = vesk_scan_frame_4x4_mmx;
        if (!(cpu & VESK_CPU_MMX2))
            return;
        sf->scan_8x8 = vesk_scan_frame_8x8_mmx2;
        if (cpu & VESK_CPU_SSE2_FAST)
            sf->scan_8x8 = vesk_scan_frame_8x8_sse2;
        if (!(cpu & VESK_CPU_SSSE3))
            return;
        sf->diff_scan_4x4 = vesk_scan_frame_diff_4x4_ssse3;
        sf->diff_scan_ac_4x4 = vesk_scan_frame_diff_ac_4x4_ssse3;
        sf->scan_8x8 = vesk_scan_frame_8x8_ssse3;
        // Only the 4x4 scan waits for fast shuffles; the 8x8 scan takes its SSSE3 form without
        // that flag.
        if (cpu & VESK_CPU_FAST_SHUFFLE)
            sf->scan_4x4 = vesk_scan_frame_4x4_ssse3;
    }
    else
    {
        // Field order has no plain MMX kernel, so a CPU with MMX but not MMX2 keeps the scan
        // pointers it came with.
        if (!(cpu & VESK_CPU_MMX2))
            return;
        sf->scan_4x4 = vesk_scan_field_4x4_mmx2;
        sf->scan_8x8 = vesk_scan_field_8x8_mmx2;
        if (!(cpu & VESK_CPU_SSSE3))
            return;
        sf->diff_scan_4x4 = vesk_scan_field_diff_4x4_ssse3;
        sf->diff_scan_ac_4x4 = vesk_scan_field_diff_ac_4x4_ssse3;
    }
}
