// SSE2 intra-prediction kernels: 16-byte rows and vectors, 128-bit byte shifts.
#include "common/simd/predict.h"
#include "common/simd/predict_blocks.h"

// Exports the SSE2 intra predictors as thin wrappers that forward to shared block routines, with L
// selecting the instruction-set variant where the routine is a template. The 16x16 and i8c plane
// predictors pass their own core function to plane_wrapper, and the SSSE3 plane predictors pass
// these same cores, so changing one affects both levels.
constexpr int L = ISA_SSE2;

void vesk_predict_i16_v_sse2(pixel *p) { i16_v(p); }
void vesk_predict_i16_dc_core_sse2(pixel *p, int s) { i16_dc_core(p, s); }
void vesk_predict_i16_dc_sse2(pixel *p) { vesk_predict_i16_dc_core_sse2(p, left_sum(p, 16) + 16); }
void vesk_predict_i16_dc_top_sse2(pixel *p) { i16_dc_top(p); }
void vesk_predict_i16_fill_sse2(pixel *p, int v) { fill16(p, splat(v)); }
// Adding 8 before the shift rounds the mean of sixteen samples to nearest: a left sum of 1000
// gives 1008 >> 4 = 63.
void vesk_predict_i16_dc_left_sse2(pixel *p) { vesk_predict_i16_fill_sse2(p, (left_sum(p, 16) + 8) >> 4); }
void vesk_predict_i16_p_core_sse2(pixel *p, int i00, int b, int c) { i16_p_core<L>(p, i00, b, c); }

void vesk_predict_i16_p_sse2(pixel *p) { plane_wrapper<L, 16>(p, vesk_predict_i16_p_core_sse2); }

void vesk_predict_i8c_p_core_sse2(pixel *p, int i00, int b, int c) { i8c_p_core<L>(p, i00, b, c); }

void vesk_predict_i8c_p_sse2(pixel *p) { plane_wrapper<L, 8>(p, vesk_predict_i8c_p_core_sse2); }

void vesk_predict_i8_ddl_sse2(pixel *p, const uint8_t edge[33]) { i8_ddl<L>(p, edge); }
void vesk_predict_i8_ddr_sse2(pixel *p, const uint8_t edge[33]) { i8_ddr<L>(p, edge); }
void vesk_predict_i8_vl_sse2(pixel *p, const uint8_t edge[33]) { i8_vl<L>(p, edge); }
void vesk_predict_i8_vr_sse2(pixel *p, const uint8_t edge[33]) { i8_vr<L>(p, edge); }
void vesk_predict_i8_hd_sse2(pixel *p, const uint8_t edge[33]) { i8_hd<L>(p, edge); }
void vesk_predict_i8_hu_sse2(pixel *p, const uint8_t edge[33]) { i8_hu<L>(p, edge); }
