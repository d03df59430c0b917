// x86 quantisation and coefficient-analysis kernels (common/simd/quant_<level>.cpp).
#ifndef VESK_COMMON_SIMD_QUANT_H
#define VESK_COMMON_SIMD_QUANT_H

#include "common/quant.h"
#include "common/simd/kernel.h"

// Each macro fixes the signature shared by a family of kernels, and the lists below declare one
// function per kernel and instruction-set level. vesk_quant_init_x86 stores these in its function
// table, while macros in quant_tmpl.h define them by pasting the level suffix onto the name. A
// declaration therefore has to match a pasted name exactly, or its use fails to link.
#define VESK_QUANT8(name) VESK_KERNEL int name(int16_t dct[64], const uint16_t mf[64], const uint16_t bias[64])
// Works in place, and the result tells whether any level is non-zero. With c = -100, bias 20 and
// mf 6554, (120 * 6554) >> 16 = 12, stored as -12.
#define VESK_QUANT4(name) VESK_KERNEL int name(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16])
#define VESK_QUANT_DC4(name) VESK_KERNEL int name(int16_t dct[16], int mf, int bias)
#define VESK_QUANT_DC2(name) VESK_KERNEL int name(int16_t dct[4], int mf, int bias)
// qp % 6 picks the row of dq and qp / 6 the shift. At QP 28 that is row 4 and, for 8x8, a rounded
// right shift by 2.
#define VESK_DEQUANT8(name) VESK_KERNEL void name(int16_t dct[64], const int32_t dq[6][64], int qp)
#define VESK_DEQUANT4(name) VESK_KERNEL void name(int16_t dct[16], const int32_t dq[6][16], int qp)
// A coefficient of -7 with offset 3 adds 7 to its sum and becomes -4. Entry 0 of dct and sum is
// restored at the end.
#define VESK_DENOISE(name) VESK_KERNEL void name(int16_t *dct, uint32_t *sum, const uint16_t *offset, int count)
#define VESK_LEVELS(name) VESK_KERNEL int name(const int16_t *level)
// Returns the number of entries. Levels 5, 0, 0, -1 give last = 3, then (-1, run 2) and (5, run
// 0). An empty block gives last = -1 and returns 0.
#define VESK_LEVEL_RUN(name) VESK_KERNEL int name(const int16_t *level, vesk_level_run_t *runlevel)

VESK_QUANT4(vesk_quant_4x4_mmx);
VESK_QUANT8(vesk_quant_8x8_mmx);
VESK_DEQUANT4(vesk_dequant_4x4_mmx);
// Scales all sixteen coefficients by entry 0 of the chosen row.
VESK_DEQUANT4(vesk_dequant_dc_4x4_mmx);
VESK_DEQUANT8(vesk_dequant_8x8_mmx);
VESK_DEQUANT4(vesk_dequant_4x4_flat_mmx);
VESK_DEQUANT8(vesk_dequant_8x8_flat_mmx);
VESK_DENOISE(vesk_quant_denoise_mmx);

VESK_QUANT_DC2(vesk_quant_dc_2x2_mmx2);
VESK_QUANT_DC4(vesk_quant_dc_4x4_mmx2);
// Takes a pointer to level 0 of the block, unlike the other 15-level kernels.
VESK_LEVELS(vesk_quant_decimate_score15_mmx2);
VESK_LEVELS(vesk_quant_decimate_score16_mmx2);
VESK_LEVELS(vesk_quant_decimate_score15_slowctz_mmx2);
VESK_LEVELS(vesk_quant_decimate_score16_slowctz_mmx2);
VESK_LEVELS(vesk_quant_decimate_score64_mmx2);
// Takes a pointer to the first AC level and loads the level before it too, so that one must be
// readable. The returned index counts from the pointer, -1 when all are zero.
VESK_LEVELS(vesk_quant_last_nonzero15_mmx2);
VESK_LEVELS(vesk_quant_last_nonzero16_mmx2);
VESK_LEVELS(vesk_quant_last_nonzero64_mmx2);
VESK_LEVEL_RUN(vesk_quant_level_run15_mmx2);
VESK_LEVEL_RUN(vesk_quant_level_run16_mmx2);
VESK_LEVELS(vesk_quant_last_nonzero4_mmx2);
VESK_LEVEL_RUN(vesk_quant_level_run4_mmx2);
VESK_LEVELS(vesk_quant_last_nonzero4_lzcnt_mmx2);
VESK_LEVEL_RUN(vesk_quant_level_run4_lzcnt_mmx2);

VESK_QUANT_DC4(vesk_quant_dc_4x4_sse2);
VESK_QUANT4(vesk_quant_4x4_sse2);
VESK_QUANT8(vesk_quant_8x8_sse2);
VESK_DEQUANT4(vesk_dequant_4x4_sse2);
VESK_DEQUANT4(vesk_dequant_dc_4x4_sse2);
VESK_DEQUANT8(vesk_dequant_8x8_sse2);
VESK_DEQUANT4(vesk_dequant_4x4_flat_sse2);
VESK_DEQUANT8(vesk_dequant_8x8_flat_sse2);
VESK_DENOISE(vesk_quant_denoise_sse2);
VESK_LEVELS(vesk_quant_decimate_score15_sse2);
VESK_LEVELS(vesk_quant_decimate_score16_sse2);
VESK_LEVELS(vesk_quant_decimate_score64_sse2);
VESK_LEVELS(vesk_quant_decimate_score15_slowctz_sse2);
VESK_LEVELS(vesk_quant_decimate_score16_slowctz_sse2);
VESK_LEVELS(vesk_quant_last_nonzero15_sse2);
VESK_LEVELS(vesk_quant_last_nonzero16_sse2);
VESK_LEVELS(vesk_quant_last_nonzero64_sse2);
VESK_LEVEL_RUN(vesk_quant_level_run15_sse2);
VESK_LEVEL_RUN(vesk_quant_level_run16_sse2);
VESK_LEVELS(vesk_quant_last_nonzero15_lzcnt_sse2);
VESK_LEVELS(vesk_quant_last_nonzero16_lzcnt_sse2);
VESK_LEVELS(vesk_quant_last_nonzero64_lzcnt_sse2);
VESK_LEVEL_RUN(vesk_quant_level_run15_lzcnt_sse2);
VESK_LEVEL_RUN(vesk_quant_level_run16_lzcnt_sse2);

VESK_QUANT_DC2(vesk_quant_dc_2x2_ssse3);
VESK_QUANT_DC4(vesk_quant_dc_4x4_ssse3);
VESK_QUANT4(vesk_quant_4x4_ssse3);
VESK_QUANT8(vesk_quant_8x8_ssse3);
VESK_DENOISE(vesk_quant_denoise_ssse3);
VESK_LEVELS(vesk_quant_decimate_score15_ssse3);
VESK_LEVELS(vesk_quant_decimate_score16_ssse3);
VESK_LEVELS(vesk_quant_decimate_score15_slowctz_ssse3);
VESK_LEVELS(vesk_quant_decimate_score16_slowctz_ssse3);
VESK_LEVELS(vesk_quant_decimate_score64_ssse3);

VESK_QUANT_DC4(vesk_quant_dc_4x4_sse4);
VESK_QUANT4(vesk_quant_4x4_sse4);
VESK_QUANT8(vesk_quant_8x8_sse4);

#endif
