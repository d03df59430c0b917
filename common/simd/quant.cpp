// The x86 part of the quantisation set-up (the ladder of common/simd/pixel.cpp).
#include "common/simd/quant.h"

// Flat matrices allow the dequantisation kernels that assume them.
void vesk_quant_init_x86(uint32_t cpu, vesk_quant_functions_t *qf, int b_flat_matrices)
{
    // Levels are tested from lowest to highest and each overwrites slots set before it, so the
    // last assignment wins. A missing flag ends the ladder there, even if a higher flag is set,
    // and leaves the remaining slots as they were.
    if (!(cpu & VESK_CPU_MMX))
        return;
    qf->quant_4x4 = vesk_quant_4x4_mmx;
    qf->quant_8x8 = vesk_quant_8x8_mmx;
    qf->dequant_4x4 = vesk_dequant_4x4_mmx;
    qf->dequant_dc_4x4 = vesk_dequant_dc_4x4_mmx;
    qf->dequant_8x8 = vesk_dequant_8x8_mmx;
    // This has to follow the general assignments, which would otherwise replace it. The flat 4x4
    // kernel ignores the table passed to it and the flat 8x8 one reads it only below QP 12, so a
    // non-flat matrix would be scaled wrongly.
    if (b_flat_matrices)
    {
        qf->dequant_4x4 = vesk_dequant_4x4_flat_mmx;
        qf->dequant_8x8 = vesk_dequant_8x8_flat_mmx;
    }
    qf->denoise = vesk_quant_denoise_mmx;

    if (!(cpu & VESK_CPU_MMX2))
        return;
    qf->quant_dc_2x2 = vesk_quant_dc_2x2_mmx2;
    qf->quant_dc_4x4 = vesk_quant_dc_4x4_mmx2;
    qf->decimate_score15 = vesk_quant_decimate_score15_mmx2;
    qf->decimate_score16 = vesk_quant_decimate_score16_mmx2;
    // The slowctz forms look scores up by 8-bit mask halves, needing at most one trailing-zero
    // scan instead of one per non-zero level. Scores are the same either way. decimate_score64 has
    // no such form and keeps its scan loop.
    if (cpu & VESK_CPU_SLOW_CTZ)
    {
        qf->decimate_score15 = vesk_quant_decimate_score15_slowctz_mmx2;
        qf->decimate_score16 = vesk_quant_decimate_score16_slowctz_mmx2;
    }
    qf->decimate_score64 = vesk_quant_decimate_score64_mmx2;
    qf->last_nonzero[VESK_CAT_LUMA_AC] = vesk_quant_last_nonzero15_mmx2;
    qf->last_nonzero[VESK_CAT_LUMA_4X4] = vesk_quant_last_nonzero16_mmx2;
    qf->last_nonzero[VESK_CAT_LUMA_8X8] = vesk_quant_last_nonzero64_mmx2;
    qf->level_run[VESK_CAT_LUMA_AC] = vesk_quant_level_run15_mmx2;
    qf->level_run[VESK_CAT_LUMA_4X4] = vesk_quant_level_run16_mmx2;
    qf->last_nonzero[VESK_CAT_CHROMA_DC] = vesk_quant_last_nonzero4_mmx2;
    qf->level_run[VESK_CAT_CHROMA_DC] = vesk_quant_level_run4_mmx2;
    // The flag must be checked because a processor without LZCNT runs that encoding as BSR, which
    // returns the index of the top bit: for 1 it gives 0 instead of 31. No later level sets the
    // chroma DC slots, so this choice is final.
    if (cpu & VESK_CPU_LZCNT)
    {
        qf->last_nonzero[VESK_CAT_CHROMA_DC] = vesk_quant_last_nonzero4_lzcnt_mmx2;
        qf->level_run[VESK_CAT_CHROMA_DC] = vesk_quant_level_run4_lzcnt_mmx2;
    }

    if (!(cpu & VESK_CPU_SSE2))
        return;
    qf->quant_dc_4x4 = vesk_quant_dc_4x4_sse2;
    qf->quant_4x4 = vesk_quant_4x4_sse2;
    qf->quant_8x8 = vesk_quant_8x8_sse2;
    qf->dequant_4x4 = vesk_dequant_4x4_sse2;
    qf->dequant_dc_4x4 = vesk_dequant_dc_4x4_sse2;
    qf->dequant_8x8 = vesk_dequant_8x8_sse2;
    // Repeated because the SSE2 assignments just above replaced the flat MMX kernels with general
    // ones.
    if (b_flat_matrices)
    {
        qf->dequant_4x4 = vesk_dequant_4x4_flat_sse2;
        qf->dequant_8x8 = vesk_dequant_8x8_flat_sse2;
    }
    qf->denoise = vesk_quant_denoise_sse2;
    qf->decimate_score15 = vesk_quant_decimate_score15_sse2;
    qf->decimate_score16 = vesk_quant_decimate_score16_sse2;
    qf->decimate_score64 = vesk_quant_decimate_score64_sse2;
    if (cpu & VESK_CPU_SLOW_CTZ)
    {
        qf->decimate_score15 = vesk_quant_decimate_score15_slowctz_sse2;
        qf->decimate_score16 = vesk_quant_decimate_score16_slowctz_sse2;
    }
    qf->last_nonzero[VESK_CAT_LUMA_AC] = vesk_quant_last_nonzero15_sse2;
    qf->last_nonzero[VESK_CAT_LUMA_4X4] = vesk_quant_last_nonzero16_sse2;
    qf->last_nonzero[VESK_CAT_LUMA_8X8] = vesk_quant_last_nonzero64_sse2;
    qf->level_run[VESK_CAT_LUMA_AC] = vesk_quant_level_run15_sse2;
    qf->level_run[VESK_CAT_LUMA_4X4] = vesk_quant_level_run16_sse2;
    // These choices also hold on SSSE3 and SSE4 processors, since the later blocks leave
    // last_nonzero and level_run alone.
    if (cpu & VESK_CPU_LZCNT)
    {
        qf->last_nonzero[VESK_CAT_LUMA_AC] = vesk_quant_last_nonzero15_lzcnt_sse2;
        qf->last_nonzero[VESK_CAT_LUMA_4X4] = vesk_quant_last_nonzero16_lzcnt_sse2;
        qf->last_nonzero[VESK_CAT_LUMA_8X8] = vesk_quant_last_nonzero64_lzcnt_sse2;
        qf->level_run[VESK_CAT_LUMA_AC] = vesk_quant_level_run15_lzcnt_sse2;
        qf->level_run[VESK_CAT_LUMA_4X4] = vesk_quant_level_run16_lzcnt_sse2;
    }

    if (!(cpu & VESK_CPU_SSSE3))
        return;
    // Dequantisation slots are not touched from here on, so the flat or general SSE2 choice
    // stands.
    qf->quant_dc_2x2 = vesk_quant_dc_2x2_ssse3;
    qf->quant_dc_4x4 = vesk_quant_dc_4x4_ssse3;
    qf->quant_4x4 = vesk_quant_4x4_ssse3;
    qf->quant_8x8 = vesk_quant_8x8_ssse3;
    qf->denoise = vesk_quant_denoise_ssse3;
    qf->decimate_score15 = vesk_quant_decimate_score15_ssse3;
    qf->decimate_score16 = vesk_quant_decimate_score16_ssse3;
    // Needs its own test at this level, as the two plain SSSE3 scorers have just overwritten the
    // slowctz SSE2 ones.
    if (cpu & VESK_CPU_SLOW_CTZ)
    {
        qf->decimate_score15 = vesk_quant_decimate_score15_slowctz_ssse3;
        qf->decimate_score16 = vesk_quant_decimate_score16_slowctz_ssse3;
    }
    qf->decimate_score64 = vesk_quant_decimate_score64_ssse3;

    if (!(cpu & VESK_CPU_SSE4))
        return;
    // quant_dc_2x2, denoise and the decimation scorers keep their SSSE3 kernels.
    qf->quant_dc_4x4 = vesk_quant_dc_4x4_sse4;
    qf->quant_4x4 = vesk_quant_4x4_sse4;
    qf->quant_8x8 = vesk_quant_8x8_sse4;
}
