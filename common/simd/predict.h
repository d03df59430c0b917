// x86 intra-prediction kernels.
#ifndef VESK_COMMON_SIMD_PREDICT_H
#define VESK_COMMON_SIMD_PREDICT_H

#include "common/predict.h"
#include "common/simd/kernel.h"

#define VESK_PREDICT(name) VESK_KERNEL void name(pixel *p_dst)
#define VESK_PREDICT_I8(name) VESK_KERNEL void name(pixel *p_dst, const uint8_t edge[33])
#define VESK_PREDICT_I8_FILTER(name) \
    VESK_KERNEL void name(const pixel *p_src, uint8_t edge[33], int i_neighbor, int i_filters)

// Several slots hold wrappers that compute sums or plane parameters and call a core:
// s = l0 + ... + l15 + 16 (16x16 DC), v a sample value (16x16 fill, the DC_LEFT wrappers' core),
// s0 = l0 + l1 + l2 + l3 + 4 and s1 = l4 + l5 + l6 + l7 + 2 (chroma DC), i00, b, c the plane
// parameters; the 8x8 VR core leaves the 12 samples left of its diagonal to its wrapper.
VESK_KERNEL void vesk_predict_i16_dc_core_mmx2(pixel *p_dst, int s);
VESK_KERNEL void vesk_predict_i16_dc_core_sse2(pixel *p_dst, int s);
VESK_KERNEL void vesk_predict_i16_fill_mmx2(pixel *p_dst, int v);
VESK_KERNEL void vesk_predict_i16_fill_sse2(pixel *p_dst, int v);
VESK_KERNEL void vesk_predict_i16_p_core_mmx2(pixel *p_dst, int i00, int b, int c);
VESK_KERNEL void vesk_predict_i16_p_core_sse2(pixel *p_dst, int i00, int b, int c);
VESK_KERNEL void vesk_predict_i8c_dc_core_mmx2(pixel *p_dst, int s0, int s1);
VESK_KERNEL void vesk_predict_i8c_p_core_mmx2(pixel *p_dst, int i00, int b, int c);
VESK_KERNEL void vesk_predict_i8c_p_core_sse2(pixel *p_dst, int i00, int b, int c);
VESK_PREDICT_I8(vesk_predict_i8_vr_core_mmx2);

VESK_PREDICT(vesk_predict_i16_v_mmx);
VESK_PREDICT(vesk_predict_i16_dc_mmx2);
VESK_PREDICT(vesk_predict_i16_dc_top_mmx2);
VESK_PREDICT(vesk_predict_i16_dc_left_mmx2);
VESK_PREDICT(vesk_predict_i16_p_mmx2);
VESK_PREDICT(vesk_predict_i16_h_mmx2);
VESK_PREDICT(vesk_predict_i16_dc_sse2);
VESK_PREDICT(vesk_predict_i16_v_sse2);
VESK_PREDICT(vesk_predict_i16_dc_top_sse2);
VESK_PREDICT(vesk_predict_i16_dc_left_sse2);
VESK_PREDICT(vesk_predict_i16_p_sse2);
VESK_PREDICT(vesk_predict_i16_h_ssse3);
VESK_PREDICT(vesk_predict_i16_p_ssse3);

VESK_PREDICT(vesk_predict_i8c_v_mmx);
VESK_PREDICT(vesk_predict_i8c_dc_top_mmx2);
VESK_PREDICT(vesk_predict_i8c_h_mmx2);
VESK_PREDICT(vesk_predict_i8c_p_mmx2);
VESK_PREDICT(vesk_predict_i8c_dc_mmx2);
VESK_PREDICT(vesk_predict_i8c_p_sse2);
VESK_PREDICT(vesk_predict_i8c_h_ssse3);
VESK_PREDICT(vesk_predict_i8c_p_ssse3);

VESK_PREDICT_I8(vesk_predict_i8_v_mmx2);
VESK_PREDICT_I8(vesk_predict_i8_h_mmx2);
VESK_PREDICT_I8(vesk_predict_i8_dc_mmx2);
VESK_PREDICT_I8(vesk_predict_i8_dc_top_mmx2);
VESK_PREDICT_I8(vesk_predict_i8_dc_left_mmx2);
VESK_PREDICT_I8(vesk_predict_i8_hd_mmx2);
VESK_PREDICT_I8_FILTER(vesk_predict_i8_filter_mmx2);
VESK_PREDICT_I8(vesk_predict_i8_ddl_mmx2);
VESK_PREDICT_I8(vesk_predict_i8_ddr_mmx2);
VESK_PREDICT_I8(vesk_predict_i8_vr_mmx2);
VESK_PREDICT_I8(vesk_predict_i8_hu_mmx2);
VESK_PREDICT_I8(vesk_predict_i8_ddl_sse2);
VESK_PREDICT_I8(vesk_predict_i8_vl_sse2);
VESK_PREDICT_I8(vesk_predict_i8_vr_sse2);
VESK_PREDICT_I8(vesk_predict_i8_ddr_sse2);
VESK_PREDICT_I8(vesk_predict_i8_hd_sse2);
VESK_PREDICT_I8(vesk_predict_i8_hu_sse2);
VESK_PREDICT_I8(vesk_predict_i8_hd_ssse3);
VESK_PREDICT_I8(vesk_predict_i8_hu_ssse3);
VESK_PREDICT_I8_FILTER(vesk_predict_i8_filter_ssse3);

VESK_PREDICT(vesk_predict_i4_vr_mmx2);
VESK_PREDICT(vesk_predict_i4_ddl_mmx2);
VESK_PREDICT(vesk_predict_i4_vl_mmx2);
VESK_PREDICT(vesk_predict_i4_dc_mmx2);
VESK_PREDICT(vesk_predict_i4_ddr_mmx2);
VESK_PREDICT(vesk_predict_i4_hd_mmx2);
VESK_PREDICT(vesk_predict_i4_hu_mmx2);
VESK_PREDICT(vesk_predict_i4_ddr_ssse3);
VESK_PREDICT(vesk_predict_i4_vr_ssse3);
VESK_PREDICT(vesk_predict_i4_hd_ssse3);

#endif
