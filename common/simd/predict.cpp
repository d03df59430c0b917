// The x86 parts of the intra-prediction set-ups (the ladder of common/simd/pixel.cpp): each step
// runs only after the one before it.
#include "common/simd/predict.h"

// Fills tables of intra-prediction function pointers according to CPU flags, one function per
// block type. Each climbs from older to newer instruction sets and returns at the first missing
// flag, so a later assignment to a slot replaces an earlier one and the order of the steps decides
// which kernel wins. A slot that no reached step assigns keeps what the caller had put there, so
// the tables need usable entries beforehand.
void vesk_predict_i16_init_x86(uint32_t cpu, vesk_predict_fn_t pf[7])
{
    if (!(cpu & VESK_CPU_MMX))
        return;
    pf[VESK_PRED_I16_V] = vesk_predict_i16_v_mmx;
    if (!(cpu & VESK_CPU_MMX2))
        return;
    pf[VESK_PRED_I16_DC] = vesk_predict_i16_dc_mmx2;
    pf[VESK_PRED_I16_DC_TOP] = vesk_predict_i16_dc_top_mmx2;
    pf[VESK_PRED_I16_DC_LEFT] = vesk_predict_i16_dc_left_mmx2;
    pf[VESK_PRED_I16_P] = vesk_predict_i16_p_mmx2;
    pf[VESK_PRED_I16_H] = vesk_predict_i16_h_mmx2;
    if (!(cpu & VESK_CPU_SSE2))
        return;
    pf[VESK_PRED_I16_DC] = vesk_predict_i16_dc_sse2;
    pf[VESK_PRED_I16_V] = vesk_predict_i16_v_sse2;
    // With this flag DC and V are already SSE2, while DC_TOP, DC_LEFT and P stay MMX2. The return
    // also skips the SSSE3 step, even when that flag is set.
    if (cpu & VESK_CPU_SSE2_SLOW)
        return;
    pf[VESK_PRED_I16_DC_TOP] = vesk_predict_i16_dc_top_sse2;
    pf[VESK_PRED_I16_DC_LEFT] = vesk_predict_i16_dc_left_sse2;
    pf[VESK_PRED_I16_P] = vesk_predict_i16_p_sse2;
    if (!(cpu & VESK_CPU_SSSE3))
        return;
    pf[VESK_PRED_I16_H] = vesk_predict_i16_h_ssse3;
    pf[VESK_PRED_I16_P] = vesk_predict_i16_p_ssse3;
}

// Unlike the 16x16 ladder, this one ignores VESK_CPU_SSE2_SLOW. DC and DC_TOP stay MMX2 at the
// higher levels.
void vesk_predict_i8c_init_x86(uint32_t cpu, vesk_predict_fn_t pf[7])
{
    if (!(cpu & VESK_CPU_MMX))
        return;
    pf[VESK_PRED_I8C_V] = vesk_predict_i8c_v_mmx;
    if (!(cpu & VESK_CPU_MMX2))
        return;
    pf[VESK_PRED_I8C_DC_TOP] = vesk_predict_i8c_dc_top_mmx2;
    pf[VESK_PRED_I8C_H] = vesk_predict_i8c_h_mmx2;
    pf[VESK_PRED_I8C_P] = vesk_predict_i8c_p_mmx2;
    pf[VESK_PRED_I8C_DC] = vesk_predict_i8c_dc_mmx2;
    if (!(cpu & VESK_CPU_SSE2))
        return;
    pf[VESK_PRED_I8C_P] = vesk_predict_i8c_p_sse2;
    if (!(cpu & VESK_CPU_SSSE3))
        return;
    pf[VESK_PRED_I8C_H] = vesk_predict_i8c_h_ssse3;
    pf[VESK_PRED_I8C_P] = vesk_predict_i8c_p_ssse3;
}

// The edge filter is switched alongside the predictors that read its output. There is no MMX-only
// step.
void vesk_predict_i8_init_x86(uint32_t cpu, vesk_predict_i8_fn_t pf[12], vesk_predict_i8_filter_fn_t *predict_filter)
{
    if (!(cpu & VESK_CPU_MMX2))
        return;
    pf[VESK_PRED_I4_V] = vesk_predict_i8_v_mmx2;
    pf[VESK_PRED_I4_H] = vesk_predict_i8_h_mmx2;
    pf[VESK_PRED_I4_DC] = vesk_predict_i8_dc_mmx2;
    pf[VESK_PRED_I4_DC_TOP] = vesk_predict_i8_dc_top_mmx2;
    pf[VESK_PRED_I4_DC_LEFT] = vesk_predict_i8_dc_left_mmx2;
    pf[VESK_PRED_I4_HD] = vesk_predict_i8_hd_mmx2;
    *predict_filter = vesk_predict_i8_filter_mmx2;
    pf[VESK_PRED_I4_DDL] = vesk_predict_i8_ddl_mmx2;
    pf[VESK_PRED_I4_DDR] = vesk_predict_i8_ddr_mmx2;
    pf[VESK_PRED_I4_VR] = vesk_predict_i8_vr_mmx2;
    pf[VESK_PRED_I4_HU] = vesk_predict_i8_hu_mmx2;
    if (!(cpu & VESK_CPU_SSE2))
        return;
    pf[VESK_PRED_I4_DDL] = vesk_predict_i8_ddl_sse2;
    // VL has no MMX2 kernel here, so below SSE2 its slot keeps the caller's entry.
    pf[VESK_PRED_I4_VL] = vesk_predict_i8_vl_sse2;
    pf[VESK_PRED_I4_VR] = vesk_predict_i8_vr_sse2;
    pf[VESK_PRED_I4_DDR] = vesk_predict_i8_ddr_sse2;
    pf[VESK_PRED_I4_HD] = vesk_predict_i8_hd_sse2;
    pf[VESK_PRED_I4_HU] = vesk_predict_i8_hu_sse2;
    if (!(cpu & VESK_CPU_SSSE3))
        return;
    pf[VESK_PRED_I4_HD] = vesk_predict_i8_hd_ssse3;
    pf[VESK_PRED_I4_HU] = vesk_predict_i8_hu_ssse3;
    *predict_filter = vesk_predict_i8_filter_ssse3;
}

void vesk_predict_i4_init_x86(uint32_t cpu, vesk_predict_fn_t pf[12])
{
    if (!(cpu & VESK_CPU_MMX2))
        return;
    pf[VESK_PRED_I4_VR] = vesk_predict_i4_vr_mmx2;
    pf[VESK_PRED_I4_DDL] = vesk_predict_i4_ddl_mmx2;
    pf[VESK_PRED_I4_VL] = vesk_predict_i4_vl_mmx2;
    pf[VESK_PRED_I4_DC] = vesk_predict_i4_dc_mmx2;
    pf[VESK_PRED_I4_DDR] = vesk_predict_i4_ddr_mmx2;
    pf[VESK_PRED_I4_HD] = vesk_predict_i4_hd_mmx2;
    pf[VESK_PRED_I4_HU] = vesk_predict_i4_hu_mmx2;
    // SSE2 has no step of its own: such a CPU keeps the MMX2 kernels. The three modes replaced
    // below are those whose templates join left and top samples through i4_edge, which depends on
    // the level.
    if (!(cpu & VESK_CPU_SSSE3))
        return;
    pf[VESK_PRED_I4_DDR] = vesk_predict_i4_ddr_ssse3;
    pf[VESK_PRED_I4_VR] = vesk_predict_i4_vr_ssse3;
    pf[VESK_PRED_I4_HD] = vesk_predict_i4_hd_ssse3;
}
