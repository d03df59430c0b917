// Integer transforms and coefficient scans.
//
// Coefficient layout: an N x N block holds the coefficient of horizontal frequency u and
// vertical frequency v at index u*N + v (column by column); coefficients are int16.
// Source pointers address the macroblock source buffer (stride VESK_FENC_STRIDE),
// reconstruction pointers the reconstruction buffer (stride VESK_FDEC_STRIDE).
// Coefficient arrays passed to these routines are 16-byte aligned.
#ifndef VESK_COMMON_DCT_H
#define VESK_COMMON_DCT_H

#include "common/defs.h"

struct vesk_dct_functions_t
{
    void (*forward_4x4)(int16_t dct[16], const pixel *pix1, const pixel *pix2);
    void (*inverse_4x4)(pixel *p_dst, const int16_t dct[16]);
    void (*forward_8x8)(int16_t dct[4][16], const pixel *pix1, const pixel *pix2);
    void (*forward_dc_8x8)(int16_t dct[4], const pixel *pix1, const pixel *pix2);
    void (*inverse_8x8)(pixel *p_dst, const int16_t dct[4][16]);
    void (*inverse_dc_8x8)(pixel *p_dst, const int16_t dct[4]);
    void (*forward_16x16)(int16_t dct[16][16], const pixel *pix1, const pixel *pix2);
    void (*inverse_16x16)(pixel *p_dst, const int16_t dct[16][16]);
    // DC values of the sixteen 4x4 blocks in raster order (row of blocks by row).
    void (*inverse_dc_16x16)(pixel *p_dst, const int16_t dct[16]);
    void (*forward8_8x8)(int16_t dct[64], const pixel *pix1, const pixel *pix2);
    // Overwrites its coefficients.
    void (*inverse8_8x8)(pixel *p_dst, int16_t dct[64]);
    void (*forward8_16x16)(int16_t dct[4][64], const pixel *pix1, const pixel *pix2);
    void (*inverse8_16x16)(pixel *p_dst, int16_t dct[4][64]);
    // Luma DC: the forward form takes the block DCs in raster order and returns the
    // coefficient layout (halved, rounded); the inverse goes back, unscaled.
    void (*dc_hadamard_4x4)(int16_t d[16]);
    void (*dc_hadamard_inverse_4x4)(int16_t d[16]);
};

struct vesk_scan_functions_t
{
    void (*scan_8x8)(int16_t level[64], const int16_t dct[64]);
    void (*scan_4x4)(int16_t level[16], const int16_t dct[16]);
    // Lossless forms: scan source minus prediction, copy the source into the
    // reconstruction, return 1 when a scanned difference is non-zero.
    int (*diff_scan_8x8)(int16_t level[64], const pixel *p_src, pixel *p_dst);
    int (*diff_scan_4x4)(int16_t level[16], const pixel *p_src, pixel *p_dst);
    // As diff_scan_4x4 with the DC difference stored apart and left out of the result.
    int (*diff_scan_ac_4x4)(int16_t level[16], const pixel *p_src, pixel *p_dst, int16_t *dc);
    // Splits 64 scanned levels into the four interleaved 4x4 blocks of CAVLC and sets
    // their 0/1 non-zero flags in a cache of eight entries a row.
    void (*interleave_8x8_cavlc)(int16_t dst[64], const int16_t src[64], uint8_t *nnz);
};

// Frame (0) and field (1) scan orders as coefficient indices: H.264 Tables 8-13 and 8-14,
// position (x, y) written as x*N + y.
inline constexpr uint8_t vesk_scan4_order[2][16] = {
    {0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15},
    {0, 1, 4, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
};
inline constexpr uint8_t vesk_scan8_order[2][64] = {
    {0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40, 33, 26, 19, 12, 5,  6,
     13, 20, 27, 34, 41, 48, 56, 49, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58,
     51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63},
    {0,  1,  2,  8,  9,  3,  4,  10, 16, 11, 5,  6,  7,  12, 17, 24, 18, 13, 14, 15, 19, 25,
     32, 26, 20, 21, 22, 23, 27, 33, 40, 34, 28, 29, 30, 31, 35, 41, 48, 42, 36, 37, 38, 39,
     43, 49, 50, 44, 45, 46, 47, 51, 56, 57, 52, 53, 54, 55, 58, 59, 60, 61, 62, 63},
};

// Coefficient weights of the trellis, by position and in scan order.
extern const uint16_t vesk_dct4_weight[16];
extern const uint16_t vesk_dct8_weight[64];
extern int32_t vesk_dct4_weight_scan[2][16];
extern int32_t vesk_dct8_weight_scan[2][64];

void vesk_dct_init(uint32_t cpu, vesk_dct_functions_t *dctf);
void vesk_dct_weight_scan_init();
void vesk_scan_init(uint32_t cpu, vesk_scan_functions_t *sf, int b_interlaced);
// The x86 parts of the set-ups (common/simd/dct.cpp).
void vesk_dct_init_x86(uint32_t cpu, vesk_dct_functions_t *dctf);
void vesk_scan_init_x86(uint32_t cpu, vesk_scan_functions_t *sf, int b_interlaced);

// Portable routines.
void vesk_dct_forward_4x4(int16_t dct[16], const pixel *pix1, const pixel *pix2);
void vesk_dct_inverse_4x4(pixel *p_dst, const int16_t dct[16]);
void vesk_dct_forward_8x8(int16_t dct[4][16], const pixel *pix1, const pixel *pix2);
void vesk_dct_forward_dc_8x8(int16_t dct[4], const pixel *pix1, const pixel *pix2);
void vesk_dct_inverse_8x8(pixel *p_dst, const int16_t dct[4][16]);
void vesk_dct_inverse_dc_8x8(pixel *p_dst, const int16_t dct[4]);
void vesk_dct_forward_16x16(int16_t dct[16][16], const pixel *pix1, const pixel *pix2);
void vesk_dct_inverse_16x16(pixel *p_dst, const int16_t dct[16][16]);
void vesk_dct_inverse_dc_16x16(pixel *p_dst, const int16_t dct[16]);
void vesk_dct_forward8_8x8(int16_t dct[64], const pixel *pix1, const pixel *pix2);
void vesk_dct_inverse8_8x8(pixel *p_dst, int16_t dct[64]);
void vesk_dct_forward8_16x16(int16_t dct[4][64], const pixel *pix1, const pixel *pix2);
void vesk_dct_inverse8_16x16(pixel *p_dst, int16_t dct[4][64]);
void vesk_dct_dc_hadamard_4x4(int16_t d[16]);
void vesk_dct_dc_hadamard_inverse_4x4(int16_t d[16]);

void vesk_scan_frame_8x8(int16_t level[64], const int16_t dct[64]);
void vesk_scan_frame_4x4(int16_t level[16], const int16_t dct[16]);
int vesk_scan_frame_diff_8x8(int16_t level[64], const pixel *p_src, pixel *p_dst);
int vesk_scan_frame_diff_4x4(int16_t level[16], const pixel *p_src, pixel *p_dst);
int vesk_scan_frame_diff_ac_4x4(int16_t level[16], const pixel *p_src, pixel *p_dst, int16_t *dc);
void vesk_scan_field_8x8(int16_t level[64], const int16_t dct[64]);
void vesk_scan_field_4x4(int16_t level[16], const int16_t dct[16]);
int vesk_scan_field_diff_8x8(int16_t level[64], const pixel *p_src, pixel *p_dst);
int vesk_scan_field_diff_4x4(int16_t level[16], const pixel *p_src, pixel *p_dst);
int vesk_scan_field_diff_ac_4x4(int16_t level[16], const pixel *p_src, pixel *p_dst, int16_t *dc);
void vesk_scan_interleave_8x8_cavlc(int16_t dst[64], const int16_t src[64], uint8_t *nnz);

#endif
