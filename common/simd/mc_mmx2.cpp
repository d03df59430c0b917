// MMX2 motion-compensation kernels: SSE2 on XMM registers in 8-byte units, the luma wrappers of
// the MMX2 tables and the prefetches.
#include "common/simd/mc_block.h"

// ---- two-source averages ----

VESK_MC_AVG2(vesk_mc_avg2_w4_mmx2, avg2_rows<4, 8>)
VESK_MC_AVG2(vesk_mc_avg2_w8_mmx2, avg2_rows<8, 8>)
VESK_MC_AVG2(vesk_mc_avg2_w12_mmx2, avg2_rows<12, 8>)
VESK_MC_AVG2(vesk_mc_avg2_w16_mmx2, avg2_rows<16, 8>)
VESK_MC_AVG2(vesk_mc_avg2_w20_mmx2, avg2_rows<20, 8>)
// The plain kernel while the first row stays in its line (or both sources are 8-byte aligned).
VESK_MC_AVG2(vesk_mc_avg2_w8_cache32_mmx2, avg2_cache<32, 23, 8, 8>)
VESK_MC_AVG2(vesk_mc_avg2_w12_cache32_mmx2, avg2_cache<32, 16, 12, 8>)
VESK_MC_AVG2(vesk_mc_avg2_w16_cache32_mmx2, avg2_cache<32, 15, 16, 8>)
VESK_MC_AVG2(vesk_mc_avg2_w20_cache32_mmx2, avg2_cache<32, 24, 20, 8>)
VESK_MC_AVG2(vesk_mc_avg2_w8_cache64_mmx2, avg2_cache<64, 55, 8, 8>)
VESK_MC_AVG2(vesk_mc_avg2_w12_cache64_mmx2, avg2_cache<64, 48, 12, 8>)
VESK_MC_AVG2(vesk_mc_avg2_w16_cache64_mmx2, avg2_cache<64, 47, 16, 8>)
VESK_MC_AVG2(vesk_mc_avg2_w20_cache64_mmx2, avg2_cache<64, 40, 20, 8>)

// ---- luma wrappers ----

namespace {

// Slot i holds the kernel of width 4 * i, so a 16-wide block uses slot 4. Slots 0, 3 and 5 are
// null: a copy through this table must be 4, 8 or 16 wide, as 12 or 20 would call a null pointer.
const copy_table_t copy_mmx = {nullptr, vesk_mc_copy_w4_mmx, vesk_mc_copy_w8_mmx, nullptr, vesk_mc_copy_w16_mmx,
                               nullptr};
// Same slot layout as copy_mmx, with widths 12 and 20 filled in as well; only slot 0 is null.
const avg2_table_t avg2_mmx2 = {nullptr,
                                vesk_mc_avg2_w4_mmx2,
                                vesk_mc_avg2_w8_mmx2,
                                vesk_mc_avg2_w12_mmx2,
                                vesk_mc_avg2_w16_mmx2,
                                vesk_mc_avg2_w20_mmx2};
// Width 4 keeps the plain kernel; slots 2 to 5 take the kernels built for a 32-byte line. Mixing
// in a 64-byte one would test for the wrong boundary.
const avg2_table_t avg2_cache32 = {nullptr,
                                   vesk_mc_avg2_w4_mmx2,
                                   vesk_mc_avg2_w8_cache32_mmx2,
                                   vesk_mc_avg2_w12_cache32_mmx2,
                                   vesk_mc_avg2_w16_cache32_mmx2,
                                   vesk_mc_avg2_w20_cache32_mmx2};
// Mirrors avg2_cache32 for 64-byte lines. The width-8 kernel here also fills slot 2 of the 64-byte
// tables in mc_sse2.cpp and mc_ssse3.cpp, so a change to it reaches their wrappers too.
const avg2_table_t avg2_cache64 = {nullptr,
                                   vesk_mc_avg2_w4_mmx2,
                                   vesk_mc_avg2_w8_cache64_mmx2,
                                   vesk_mc_avg2_w12_cache64_mmx2,
                                   vesk_mc_avg2_w16_cache64_mmx2,
                                   vesk_mc_avg2_w20_cache64_mmx2};

} // namespace

// All three luma wrappers share copy_mmx, since only the averages have line-size variants. The
// reference wrappers are given no copy table.
VESK_MC_LUMA(vesk_mc_luma_mmx2, avg2_mmx2, copy_mmx)
VESK_MC_LUMA(vesk_mc_luma_cache32_mmx2, avg2_cache32, copy_mmx)
VESK_MC_LUMA(vesk_mc_luma_cache64_mmx2, avg2_cache64, copy_mmx)
VESK_MC_LUMA_REFERENCE(vesk_mc_luma_reference_mmx2, avg2_mmx2)
VESK_MC_LUMA_REFERENCE(vesk_mc_luma_reference_cache32_mmx2, avg2_cache32)
VESK_MC_LUMA_REFERENCE(vesk_mc_luma_reference_cache64_mmx2, avg2_cache64)

// ---- bi-prediction ----

VESK_MC_BIPRED(vesk_mc_bipred_avg_16x16_mmx2, bipred_avg<16, 16, 8, 8, false>)
VESK_MC_BIPRED(vesk_mc_bipred_avg_16x8_mmx2, bipred_avg<16, 8, 8, 8, false>)
VESK_MC_BIPRED(vesk_mc_bipred_avg_8x16_mmx2, bipred_avg<8, 16, 8, 8, false>)
VESK_MC_BIPRED(vesk_mc_bipred_avg_8x8_mmx2, bipred_avg<8, 8, 8, 8, false>)
VESK_MC_BIPRED(vesk_mc_bipred_avg_8x4_mmx2, bipred_avg<8, 4, 8, 8, false>)
VESK_MC_BIPRED(vesk_mc_bipred_avg_4x8_mmx2, bipred_avg<4, 8, 8, 8, false>)
VESK_MC_BIPRED(vesk_mc_bipred_avg_4x4_mmx2, bipred_avg<4, 4, 8, 8, false>)
VESK_MC_BIPRED(vesk_mc_bipred_avg_4x2_mmx2, bipred_avg<4, 2, 8, 8, false>)

// ---- explicit weighting ----

VESK_MC_WEIGHT(vesk_mc_weight_w4_mmx2, weight_rows<WEIGHT_WORDS, 4, 8>)
VESK_MC_WEIGHT(vesk_mc_weight_w8_mmx2, weight_rows<WEIGHT_WORDS, 8, 8>)
VESK_MC_WEIGHT(vesk_mc_weight_w12_mmx2, weight_rows<WEIGHT_WORDS, 12, 8>)
VESK_MC_WEIGHT(vesk_mc_weight_w16_mmx2, weight_rows<WEIGHT_WORDS, 16, 8>)
VESK_MC_WEIGHT(vesk_mc_weight_w20_mmx2, weight_rows<WEIGHT_WORDS, 20, 8>)
VESK_MC_WEIGHT(vesk_mc_offset_add_w4_mmx2, weight_rows<OFFSET_ADD, 4, 8>)
VESK_MC_WEIGHT(vesk_mc_offset_add_w8_mmx2, weight_rows<OFFSET_ADD, 8, 8>)
VESK_MC_WEIGHT(vesk_mc_offset_add_w12_mmx2, weight_rows<OFFSET_ADD, 12, 8>)
VESK_MC_WEIGHT(vesk_mc_offset_add_w16_mmx2, weight_rows<OFFSET_ADD, 16, 8>)
VESK_MC_WEIGHT(vesk_mc_offset_add_w20_mmx2, weight_rows<OFFSET_ADD, 20, 8>)
VESK_MC_WEIGHT(vesk_mc_offset_sub_w4_mmx2, weight_rows<OFFSET_SUB, 4, 8>)
VESK_MC_WEIGHT(vesk_mc_offset_sub_w8_mmx2, weight_rows<OFFSET_SUB, 8, 8>)
VESK_MC_WEIGHT(vesk_mc_offset_sub_w12_mmx2, weight_rows<OFFSET_SUB, 12, 8>)
VESK_MC_WEIGHT(vesk_mc_offset_sub_w16_mmx2, weight_rows<OFFSET_SUB, 16, 8>)
VESK_MC_WEIGHT(vesk_mc_offset_sub_w20_mmx2, weight_rows<OFFSET_SUB, 20, 8>)

// ---- chroma ----

VESK_MC_CHROMA(vesk_mc_chroma_mmx2, CHROMA_SEPARABLE8)

// ---- half-sample filter ----

void vesk_mc_halfpel_v_mmx2(pixel *dst, const pixel *src, int16_t *buf, intptr_t stride, int width)
{
    // buf is writable here and const in vesk_mc_halfpel_c_mmx2: this pass supplies the centre
    // pass's input, so it has to run first.
    halfpel_vertical<8, false>(dst, src, buf, stride, width);
}

void vesk_mc_halfpel_c_mmx2(pixel *dst, const int16_t *buf, int width)
{
    // Takes its input from buf alone, not from source pixels.
    halfpel_centre<8, CENTRE_UNALIGNED>(dst, buf, width);
}

// Needs no buf, so it does not depend on the vertical pass.
void vesk_mc_halfpel_h_mmx2(pixel *dst, const pixel *src, int width) { halfpel_horizontal<8, false>(dst, src, width); }

// The 8-byte vertical and centre passes also serve vesk_mc_halfpel_filter_sse2slow, whose driver
// ends in 16 instead of 8; a change to them must hold under both drivers.
VESK_MC_HALFPEL(vesk_mc_halfpel_filter_mmx2,
                halfpel_driver<vesk_mc_halfpel_v_mmx2, vesk_mc_halfpel_c_mmx2, vesk_mc_halfpel_h_mmx2, 8>)

// ---- prefetches (hints: they read and write nothing) ----

// Rows 4k .. 4k + 3 of luma and 2k, 2k + 1 of chroma, k = column mod 4, 64 bytes to the right: four
// macroblocks in a row bring in the area four macroblocks ahead.
void vesk_mc_prefetch_fenc_mmx2(const pixel *pix_y, intptr_t stride_y, const pixel *pix_uv, intptr_t stride_uv,
                                int mb_x)
{
    // For mb_x = 6, k is 2: luma rows 8 to 11 and chroma rows 4 and 5 are fetched. Four successive
    // columns cover luma rows 0 to 15 and chroma rows 0 to 7.
    const intptr_t k = mb_x & 3;
    // Integer arithmetic, because the address may lie outside the plane, where forming a pointer
    // would be undefined. A negative offset wraps and still gives the right address.
    const uintptr_t y = (uintptr_t)pix_y + 64 + (uintptr_t)(4 * k * stride_y);
    for (int i = 0; i < 4; i++)
        _mm_prefetch((const char *)(y + (uintptr_t)(i * stride_y)), _MM_HINT_T0);
    const uintptr_t uv = (uintptr_t)pix_uv + 64 + (uintptr_t)(2 * k * stride_uv);
    _mm_prefetch((const char *)uv, _MM_HINT_T0);
    _mm_prefetch((const char *)(uv + (uintptr_t)stride_uv), _MM_HINT_T0);
}

// Eight rows 64 bytes to the right, from row 0 (parity 1) or row 8 (parity 0).
void vesk_mc_prefetch_reference_mmx2(const pixel *pix, intptr_t stride, int parity)
{
    // parity - 1 serves as a mask: parity 1 gives 0 and no offset, parity 0 gives all ones and 8 *
    // stride. With a stride of 64, parity 0 starts at pix + 64 + 512. Any other parity would keep
    // stray bits of the stride, so it must be 0 or 1.
    const uintptr_t p = (uintptr_t)pix + 64 + (uintptr_t)(((intptr_t)(parity - 1) & stride) * 8);
    // A prefetch does not fault on an unmapped address, so blocks at the picture's edge need no
    // bounds check.
    for (int i = 0; i < 8; i++)
        _mm_prefetch((const char *)(p + (uintptr_t)(i * stride)), _MM_HINT_T0);
}
