// Quantisation, dequantisation, noise reduction, decimation scores and coefficient runs.
//
// Quantisation and dequantisation work in the transform's coefficient layout; the
// multiplier (mf), bias and dequantisation (dq) tables are those the quantisation-matrix
// set-up builds per list and QP (quant4_mult / quant4_offset / dequant4_scale and their
// 8x8 twins). Decimation, last-nonzero and level/run work on levels in scan order.
#ifndef VESK_COMMON_QUANT_H
#define VESK_COMMON_QUANT_H

#include "common/defs.h"

// Residual block categories; they index last_nonzero and level_run.
enum
{
    VESK_CAT_LUMA_DC = 0,   // 16 levels
    VESK_CAT_LUMA_AC = 1,   // 15: levels 1..15 of a block whose DC is coded apart
    VESK_CAT_LUMA_4X4 = 2,  // 16
    VESK_CAT_CHROMA_DC = 3, // 4
    VESK_CAT_CHROMA_AC = 4, // 15
    VESK_CAT_LUMA_8X8 = 5,  // 64
};

// Non-zero levels of a block from the last one backwards, each with the number of zero
// levels directly below it in scan order.
struct vesk_level_run_t
{
    int32_t last;
    int16_t level[16];
    uint8_t run[16];
};

// Decimation score of a level of magnitude 1 by the number of zero levels below it (down to
// the next non-zero level or the start of the block), for 4x4 and 8x8 blocks.
inline constexpr uint8_t vesk_decimate_run4[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
inline constexpr uint8_t vesk_decimate_run8[64] = {3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1,
                                                   1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};

struct vesk_quant_functions_t
{
    // Return 1 when a quantised value is non-zero.
    int (*quant_8x8)(int16_t dct[64], const uint16_t mf[64], const uint16_t bias[64]);
    int (*quant_4x4)(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16]);
    int (*quant_dc_4x4)(int16_t dct[16], int mf, int bias);
    int (*quant_dc_2x2)(int16_t dct[4], int mf, int bias);
    // dq is indexed by qp % 6 and position.
    void (*dequant_8x8)(int16_t dct[64], const int32_t dq[6][64], int qp);
    void (*dequant_4x4)(int16_t dct[16], const int32_t dq[6][16], int qp);
    void (*dequant_dc_4x4)(int16_t dct[16], const int32_t dq[6][16], int qp);
    // Shrinks positions 1..count-1 by offset, adding their magnitudes into sum.
    void (*denoise)(int16_t *dct, uint32_t *sum, const uint16_t *offset, int count);
    int (*decimate_score15)(const int16_t *level);
    int (*decimate_score16)(const int16_t *level);
    int (*decimate_score64)(const int16_t *level);
    // By category; the 15-level categories are given the address of level 1.
    int (*last_nonzero[6])(const int16_t *level);
    // By category 0..4; at least one level must be non-zero. Returns the level count.
    int (*level_run[5])(const int16_t *level, vesk_level_run_t *runlevel);
};

void vesk_quant_init(vesk_encoder_t *h, uint32_t cpu, vesk_quant_functions_t *qf);
// The x86 part of the set-up (common/simd/quant.cpp); b_flat_matrices when the matrices are flat.
void vesk_quant_init_x86(uint32_t cpu, vesk_quant_functions_t *qf, int b_flat_matrices);

// Portable routines.
int vesk_quant_8x8(int16_t dct[64], const uint16_t mf[64], const uint16_t bias[64]);
int vesk_quant_4x4(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16]);
int vesk_quant_dc_4x4(int16_t dct[16], int mf, int bias);
int vesk_quant_dc_2x2(int16_t dct[4], int mf, int bias);
void vesk_dequant_8x8(int16_t dct[64], const int32_t dq[6][64], int qp);
void vesk_dequant_4x4(int16_t dct[16], const int32_t dq[6][16], int qp);
void vesk_dequant_dc_4x4(int16_t dct[16], const int32_t dq[6][16], int qp);
void vesk_quant_denoise(int16_t *dct, uint32_t *sum, const uint16_t *offset, int count);
int vesk_quant_decimate_score15(const int16_t *level);
int vesk_quant_decimate_score16(const int16_t *level);
int vesk_quant_decimate_score64(const int16_t *level);
int vesk_quant_last_nonzero4(const int16_t *level);
int vesk_quant_last_nonzero15(const int16_t *level);
int vesk_quant_last_nonzero16(const int16_t *level);
int vesk_quant_last_nonzero64(const int16_t *level);
int vesk_quant_level_run4(const int16_t *level, vesk_level_run_t *runlevel);
int vesk_quant_level_run15(const int16_t *level, vesk_level_run_t *runlevel);
int vesk_quant_level_run16(const int16_t *level, vesk_level_run_t *runlevel);

#endif
