// SSSE3 intra-prediction kernels: byte alignment for shifted vectors, byte shuffles for splats
// and the reversed left edge, byte multiply-adds for the plane gradients.
#include "common/simd/predict.h"
#include "common/simd/predict_blocks.h"

constexpr int L = ISA_SSSE3;

void vesk_predict_i16_h_ssse3(pixel *p) { i16_h<L>(p); }

void vesk_predict_i16_p_ssse3(pixel *p) { plane_wrapper<L, 16>(p, vesk_predict_i16_p_core_sse2); }

void vesk_predict_i8c_h_ssse3(pixel *p) { i8c_h<L>(p); }

void vesk_predict_i8c_p_ssse3(pixel *p) { plane_wrapper<L, 8>(p, vesk_predict_i8c_p_core_sse2); }

void vesk_predict_i8_filter_ssse3(const pixel *p, uint8_t edge[33], int neighbours, int filters)
{
    i8_filter<L>(p, edge, neighbours, filters);
}

void vesk_predict_i8_hd_ssse3(pixel *p, const uint8_t edge[33]) { i8_hd<L>(p, edge); }
void vesk_predict_i8_hu_ssse3(pixel *p, const uint8_t edge[33]) { i8_hu<L>(p, edge); }

void vesk_predict_i4_ddr_ssse3(pixel *p) { i4_ddr<L>(p); }
void vesk_predict_i4_vr_ssse3(pixel *p) { i4_vr<L>(p); }
void vesk_predict_i4_hd_ssse3(pixel *p) { i4_hd<L>(p); }
