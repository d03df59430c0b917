// The x86 part of the deblocking set-up (the ladder of common/simd/pixel.cpp).
#include "common/simd/deblock.h"

// Fills the function table in steps of rising CPU support, a later step overwriting pointers set
// by an earlier one. The order of the steps therefore matters. The first missing level ends the
// set-up and leaves the pointers chosen so far in place.
void vesk_deblock_init_x86(uint32_t cpu, vesk_deblock_functions_t *pf)
{
    // Without this flag the table is left untouched, so the caller's earlier entries remain.
    if (!(cpu & VESK_CPU_MMX2))
        return;
    pf->luma_horizontal = vesk_deblock_luma_horizontal_mmx2;
    pf->luma_vertical = vesk_deblock_luma_vertical_mmx2;
    pf->chroma_horizontal = vesk_deblock_chroma_horizontal_mmx2;
    pf->chroma_vertical = vesk_deblock_chroma_vertical_mmx2;
    pf->luma_intra_horizontal = vesk_deblock_luma_intra_horizontal_mmx2;
    pf->luma_intra_vertical = vesk_deblock_luma_intra_vertical_mmx2;
    pf->chroma_intra_horizontal = vesk_deblock_chroma_intra_horizontal_mmx2;
    pf->chroma_intra_vertical = vesk_deblock_chroma_intra_vertical_mmx2;
    pf->strength = vesk_deblock_strength_mmx2;

    if (!(cpu & VESK_CPU_SSE2))
        return;
    // Assigned outside the stack test below: a CPU with the slow-stack flag gets this kernel but
    // keeps the MMX2 edge filters.
    pf->strength = vesk_deblock_strength_sse2;
    // The SSE2 filters keep aligned temporaries on the stack.
    if (!(cpu & VESK_CPU_SLOW_MOD4_STACK))
    {
        pf->luma_horizontal = vesk_deblock_luma_horizontal_sse2;
        pf->luma_vertical = vesk_deblock_luma_vertical_sse2;
        pf->chroma_horizontal = vesk_deblock_chroma_horizontal_sse2;
        pf->chroma_vertical = vesk_deblock_chroma_vertical_sse2;
        pf->luma_intra_horizontal = vesk_deblock_luma_intra_horizontal_sse2;
        pf->luma_intra_vertical = vesk_deblock_luma_intra_vertical_sse2;
        pf->chroma_intra_horizontal = vesk_deblock_chroma_intra_horizontal_sse2;
        pf->chroma_intra_vertical = vesk_deblock_chroma_intra_vertical_sse2;
    }

    if (!(cpu & VESK_CPU_SSSE3))
        return;
    pf->strength = vesk_deblock_strength_ssse3;
}

