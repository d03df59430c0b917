// Intra prediction of 16x16 luma, 8x8 chroma, 8x8 luma and 4x4 luma blocks.
//
// Predictors write into the reconstruction buffer (stride VESK_FDEC_STRIDE) at the block and
// read the row above and the column to the left from it; 8x8 luma predictors read the
// filtered edge array instead. Besides the standard's modes each kind has DC from the left
// only, DC from the top only and DC of 128, which are coded as DC.
#ifndef VESK_COMMON_PREDICT_H
#define VESK_COMMON_PREDICT_H

#include "common/defs.h"

enum
{
    VESK_PRED_I16_V = 0,
    VESK_PRED_I16_H = 1,
    VESK_PRED_I16_DC = 2,
    VESK_PRED_I16_P = 3,
    VESK_PRED_I16_DC_LEFT = 4,
    VESK_PRED_I16_DC_TOP = 5,
    VESK_PRED_I16_DC_128 = 6,
};

enum
{
    VESK_PRED_I8C_DC = 0,
    VESK_PRED_I8C_H = 1,
    VESK_PRED_I8C_V = 2,
    VESK_PRED_I8C_P = 3,
    VESK_PRED_I8C_DC_LEFT = 4,
    VESK_PRED_I8C_DC_TOP = 5,
    VESK_PRED_I8C_DC_128 = 6,
};

// 4x4 and 8x8 luma.
enum
{
    VESK_PRED_I4_V = 0,
    VESK_PRED_I4_H = 1,
    VESK_PRED_I4_DC = 2,
    VESK_PRED_I4_DDL = 3,
    VESK_PRED_I4_DDR = 4,
    VESK_PRED_I4_VR = 5,
    VESK_PRED_I4_HD = 6,
    VESK_PRED_I4_VL = 7,
    VESK_PRED_I4_HU = 8,
    VESK_PRED_I4_DC_LEFT = 9,
    VESK_PRED_I4_DC_TOP = 10,
    VESK_PRED_I4_DC_128 = 11,
};

// The 8x8 edge array: edge[14 - y] left sample y, edge[15] top-left, edge[16 + x] top
// sample x (x = 8..15 above-right), edge[32] a copy of edge[31]; all filtered.
typedef void (*vesk_predict_fn_t)(pixel *p_dst);
typedef void (*vesk_predict_i8_fn_t)(pixel *p_dst, const uint8_t edge[33]);
// (block, edge, neighbour bits of the macroblock context: 1 left, 2 top, 4 top-right,
// 8 top-left; needed bits: 1 left and top-left, 2 top, 4 top-right together with 2)
typedef void (*vesk_predict_i8_filter_fn_t)(const pixel *p_src, uint8_t edge[33], int i_neighbor, int i_filters);

struct vesk_predict_functions_t
{
    vesk_predict_fn_t i16[7];
    vesk_predict_fn_t i8c[7];
    vesk_predict_i8_fn_t i8[12];
    vesk_predict_fn_t i4[12];
    vesk_predict_i8_filter_fn_t i8_filter;
};

void vesk_predict_i16_init(uint32_t cpu, vesk_predict_fn_t pf[7]);
void vesk_predict_i8c_init(uint32_t cpu, vesk_predict_fn_t pf[7]);
void vesk_predict_i8_init(uint32_t cpu, vesk_predict_i8_fn_t pf[12], vesk_predict_i8_filter_fn_t *predict_filter);
void vesk_predict_i4_init(uint32_t cpu, vesk_predict_fn_t pf[12]);

// The x86 parts of the set-ups (common/simd/predict.cpp).
void vesk_predict_i16_init_x86(uint32_t cpu, vesk_predict_fn_t pf[7]);
void vesk_predict_i8c_init_x86(uint32_t cpu, vesk_predict_fn_t pf[7]);
void vesk_predict_i8_init_x86(uint32_t cpu, vesk_predict_i8_fn_t pf[12], vesk_predict_i8_filter_fn_t *predict_filter);
void vesk_predict_i4_init_x86(uint32_t cpu, vesk_predict_fn_t pf[12]);

void vesk_predict_i8_filter(const pixel *p_src, uint8_t edge[33], int i_neighbor, int i_filters);

// Portable predictors.
void vesk_predict_i16_v(pixel *p_dst);
void vesk_predict_i16_h(pixel *p_dst);
void vesk_predict_i16_dc(pixel *p_dst);
void vesk_predict_i16_p(pixel *p_dst);
void vesk_predict_i16_dc_left(pixel *p_dst);
void vesk_predict_i16_dc_top(pixel *p_dst);
void vesk_predict_i16_dc_128(pixel *p_dst);

void vesk_predict_i8c_dc(pixel *p_dst);
void vesk_predict_i8c_h(pixel *p_dst);
void vesk_predict_i8c_v(pixel *p_dst);
void vesk_predict_i8c_p(pixel *p_dst);
void vesk_predict_i8c_dc_left(pixel *p_dst);
void vesk_predict_i8c_dc_top(pixel *p_dst);
void vesk_predict_i8c_dc_128(pixel *p_dst);

void vesk_predict_i8_v(pixel *p_dst, const uint8_t edge[33]);
void vesk_predict_i8_h(pixel *p_dst, const uint8_t edge[33]);
void vesk_predict_i8_dc(pixel *p_dst, const uint8_t edge[33]);
void vesk_predict_i8_ddl(pixel *p_dst, const uint8_t edge[33]);
void vesk_predict_i8_ddr(pixel *p_dst, const uint8_t edge[33]);
void vesk_predict_i8_vr(pixel *p_dst, const uint8_t edge[33]);
void vesk_predict_i8_hd(pixel *p_dst, const uint8_t edge[33]);
void vesk_predict_i8_vl(pixel *p_dst, const uint8_t edge[33]);
void vesk_predict_i8_hu(pixel *p_dst, const uint8_t edge[33]);
void vesk_predict_i8_dc_left(pixel *p_dst, const uint8_t edge[33]);
void vesk_predict_i8_dc_top(pixel *p_dst, const uint8_t edge[33]);
void vesk_predict_i8_dc_128(pixel *p_dst, const uint8_t edge[33]);

void vesk_predict_i4_v(pixel *p_dst);
void vesk_predict_i4_h(pixel *p_dst);
void vesk_predict_i4_dc(pixel *p_dst);
void vesk_predict_i4_ddl(pixel *p_dst);
void vesk_predict_i4_ddr(pixel *p_dst);
void vesk_predict_i4_vr(pixel *p_dst);
void vesk_predict_i4_hd(pixel *p_dst);
void vesk_predict_i4_vl(pixel *p_dst);
void vesk_predict_i4_hu(pixel *p_dst);
void vesk_predict_i4_dc_left(pixel *p_dst);
void vesk_predict_i4_dc_top(pixel *p_dst);
void vesk_predict_i4_dc_128(pixel *p_dst);

#endif
