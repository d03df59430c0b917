// MMX2 intra-prediction kernels: SSE2 on XMM registers, bytes shifted across 64-bit halves.
#include "common/simd/predict.h"
#include "common/simd/predict_blocks.h"

// Instantiates the shared predictor templates at the MMX2 level and gives them external names for
// the set-up tables. The 16x16, chroma and 4x4 kernels read their neighbours from the row above
// and the column left of the block, whereas the 8x8 predictors read an edge array that the filter
// must have written first. Some kernels are wrappers that do the left-column or plane arithmetic
// in scalar code, then call a core that writes the rows.
constexpr int L = ISA_MMX2;

// ---- 16x16 ----

void vesk_predict_i16_h_mmx2(pixel *p) { i16_h<L>(p); }
void vesk_predict_i16_dc_core_mmx2(pixel *p, int s) { i16_dc_core(p, s); }
// The 16 rounds the core's division by 32. With every neighbour at 100, s is 1616, the top adds
// 1600, and 3216 >> 5 gives 100.
void vesk_predict_i16_dc_mmx2(pixel *p) { vesk_predict_i16_dc_core_mmx2(p, left_sum(p, 16) + 16); }
void vesk_predict_i16_dc_top_mmx2(pixel *p) { i16_dc_top(p); }
void vesk_predict_i16_fill_mmx2(pixel *p, int v) { fill16(p, splat(v)); }
void vesk_predict_i16_dc_left_mmx2(pixel *p) { vesk_predict_i16_fill_mmx2(p, (left_sum(p, 16) + 8) >> 4); }
void vesk_predict_i16_p_core_mmx2(pixel *p, int i00, int b, int c) { i16_p_core<L>(p, i00, b, c); }

void vesk_predict_i16_p_mmx2(pixel *p) { plane_wrapper<L, 16>(p, vesk_predict_i16_p_core_mmx2); }

// ---- chroma ----

void vesk_predict_i8c_h_mmx2(pixel *p) { i8c_h<L>(p); }
void vesk_predict_i8c_dc_top_mmx2(pixel *p) { i8c_dc_top(p); }
void vesk_predict_i8c_dc_core_mmx2(pixel *p, int s0, int s1) { i8c_dc_core(p, s0, s1); }

void vesk_predict_i8c_dc_mmx2(pixel *p)
{
    // The top-left quadrant averages eight samples, hence 4; the bottom-left averages only l4..l7,
    // hence 2, and the core adds 2 more for the bottom-right. With l4..l7 at 10 and t4..t7 at 20,
    // s1 is 42, giving 42 >> 2 = 10 and (80 + 42 + 2) >> 3 = 15.
    vesk_predict_i8c_dc_core_mmx2(p, left_sum(p, 4) + 4, left_sum(p + 4 * FDEC, 4) + 2);
}

void vesk_predict_i8c_p_core_mmx2(pixel *p, int i00, int b, int c) { i8c_p_core<L>(p, i00, b, c); }

void vesk_predict_i8c_p_mmx2(pixel *p) { plane_wrapper<L, 8>(p, vesk_predict_i8c_p_core_mmx2); }

// ---- 8x8 ----

void vesk_predict_i8_filter_mmx2(const pixel *p, uint8_t edge[33], int neighbours, int filters)
{
    // Bit 1 of filters writes edge 7..15, bit 2 writes 16..23, and bit 4 extends that to 32 but
    // only together with bit 2. Other entries stay untouched, so request what the predictor reads.
    i8_filter<L>(p, edge, neighbours, filters);
}

void vesk_predict_i8_v_mmx2(pixel *p, const uint8_t edge[33]) { i8_v(p, edge); }
void vesk_predict_i8_h_mmx2(pixel *p, const uint8_t edge[33]) { i8_h(p, edge); }
void vesk_predict_i8_dc_mmx2(pixel *p, const uint8_t edge[33]) { i8_dc(p, edge); }
void vesk_predict_i8_dc_top_mmx2(pixel *p, const uint8_t edge[33]) { i8_dc_edge(p, edge, 16); }
void vesk_predict_i8_dc_left_mmx2(pixel *p, const uint8_t edge[33]) { i8_dc_edge(p, edge, 7); }
void vesk_predict_i8_ddl_mmx2(pixel *p, const uint8_t edge[33]) { i8_ddl<L>(p, edge); }
void vesk_predict_i8_ddr_mmx2(pixel *p, const uint8_t edge[33]) { i8_ddr<L>(p, edge); }
void vesk_predict_i8_hd_mmx2(pixel *p, const uint8_t edge[33]) { i8_hd<L>(p, edge); }
void vesk_predict_i8_hu_mmx2(pixel *p, const uint8_t edge[33]) { i8_hu<L>(p, edge); }
void vesk_predict_i8_vr_core_mmx2(pixel *p, const uint8_t edge[33]) { i8_vr_core(p, edge); }

// The samples with 2x - y below -1 come from the left edge: (L[k-1] + 2 L[k] + L[k+1] + 2) >> 2
// with k = y - 2x - 2, L[k] being edge index 14 - k (L[-1] the top-left).
void vesk_predict_i8_vr_mmx2(pixel *p, const uint8_t edge[33])
{
    // The core must run first: its shifts leave zeros left of the diagonal, which the loop then
    // overwrites.
    vesk_predict_i8_vr_core_mmx2(p, edge);
    for (int y = 2; y < 8; y++)
        for (int x = 0; 2 * x - y < -1; x++)
        {
            // k runs from 0 to 5: y = 2, x = 0 gives k = 0 and reads edge 15, 14 and 13.
            const int k = y - 2 * x - 2;
            p[y * FDEC + x] = (pixel)((edge[15 - k] + 2 * edge[14 - k] + edge[13 - k] + 2) >> 2);
        }
}

// ---- 4x4 ----

void vesk_predict_i4_dc_mmx2(pixel *p) { i4_dc(p); }
void vesk_predict_i4_ddl_mmx2(pixel *p) { i4_ddl(p); }
void vesk_predict_i4_vl_mmx2(pixel *p) { i4_vl(p); }
void vesk_predict_i4_ddr_mmx2(pixel *p) { i4_ddr<L>(p); }
void vesk_predict_i4_vr_mmx2(pixel *p) { i4_vr<L>(p); }
void vesk_predict_i4_hd_mmx2(pixel *p) { i4_hd<L>(p); }
void vesk_predict_i4_hu_mmx2(pixel *p) { i4_hu(p); }
