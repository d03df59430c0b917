// SSE2 motion-compensation kernels: 16-byte units, the luma wrappers of the SSE2 tables and the
// half-sample drivers of SSE2 processors.
#include "common/simd/mc_block.h"

// ---- copies ----

void vesk_mc_copy_w16_sse2(pixel *dst, intptr_t dst_stride, const pixel *src, intptr_t src_stride, int height)
{
    // The false argument drops the alignment demand that vesk_mc_copy_w16_aligned_sse2 makes; the
    // luma tables need this form, as a motion vector can point at any column.
    copy_rows<16, 16, false>(dst, dst_stride, src, src_stride, height);
}

// Source and destination 16-byte aligned: the copies between macroblock buffers and frame rows.
void vesk_mc_copy_w16_aligned_sse2(pixel *dst, intptr_t dst_stride, const pixel *src, intptr_t src_stride,
                                   int height)
{
    // Differs from vesk_mc_copy_w16_sse2 only in the true argument. Both strides must be multiples
    // of 16 too, or the rows after the first lose the alignment, and aligned SSE2 loads and stores
    // fault on a misaligned address.
    copy_rows<16, 16, true>(dst, dst_stride, src, src_stride, height);
}

// ---- two-source averages ----

VESK_MC_AVG2(vesk_mc_avg2_w16_sse2, avg2_rows<16, 16>)
VESK_MC_AVG2(vesk_mc_avg2_w20_sse2, avg2_rows<20, 16>)
// Misaligned operands are unaligned loads: the same kernel under its own registration.
VESK_MC_AVG2(vesk_mc_avg2_w20_misalign_sse2, avg2_rows<20, 16>)
VESK_MC_AVG2(vesk_mc_avg2_w16_cache64_sse2, avg2_cache<64, 47, 16, 16>)
VESK_MC_AVG2(vesk_mc_avg2_w20_cache64_sse2, avg2_cache<64, 40, 20, 16>)

// ---- luma wrappers ----

namespace {

// Laid out as copy_mmx, with only width 16 moved to SSE2. The table is local to this source:
// mc_ssse3.cpp defines its own copy_sse2 with the same entries, so a change here has to be
// repeated there.
const copy_table_t copy_sse2 = {nullptr, vesk_mc_copy_w4_mmx, vesk_mc_copy_w8_mmx, nullptr, vesk_mc_copy_w16_sse2,
                                nullptr};
// Slot 3, for width 12, holds the 16-wide kernel: one full register per row in place of an 8 + 4
// split. Such a block gets 16 columns written, four past its width, so the destination must have
// room for them and nothing there that is still needed.
const avg2_table_t avg2_sse2 = {nullptr,
                                vesk_mc_avg2_w4_mmx2,
                                vesk_mc_avg2_w8_mmx2,
                                vesk_mc_avg2_w16_sse2,
                                vesk_mc_avg2_w16_sse2,
                                vesk_mc_avg2_w20_sse2};
// Slot 3 again runs the 16-wide kernel, so a 12-wide block is tested against that kernel's limit
// of 47, not the 48 of the MMX2 width-12 kernel.
const avg2_table_t avg2_cache64_sse2 = {nullptr,
                                        vesk_mc_avg2_w4_mmx2,
                                        vesk_mc_avg2_w8_cache64_mmx2,
                                        vesk_mc_avg2_w16_cache64_sse2,
                                        vesk_mc_avg2_w16_cache64_sse2,
                                        vesk_mc_avg2_w20_cache64_sse2};
// Differs from avg2_sse2 in slot 5 alone, and that kernel is the same avg2_rows<20, 16>, so both
// tables give equal results.
const avg2_table_t avg2_misalign = {nullptr,
                                    vesk_mc_avg2_w4_mmx2,
                                    vesk_mc_avg2_w8_mmx2,
                                    vesk_mc_avg2_w16_sse2,
                                    vesk_mc_avg2_w16_sse2,
                                    vesk_mc_avg2_w20_misalign_sse2};

} // namespace

VESK_MC_LUMA(vesk_mc_luma_sse2, avg2_sse2, copy_sse2)
VESK_MC_LUMA(vesk_mc_luma_cache64_sse2, avg2_cache64_sse2, copy_sse2)
VESK_MC_LUMA_REFERENCE(vesk_mc_luma_reference_sse2, avg2_sse2)
VESK_MC_LUMA_REFERENCE(vesk_mc_luma_reference_cache64_sse2, avg2_cache64_sse2)
VESK_MC_LUMA_REFERENCE(vesk_mc_luma_reference_misalign_sse2, avg2_misalign)

// ---- bi-prediction ----

VESK_MC_BIPRED(vesk_mc_bipred_avg_16x16_sse2, bipred_avg<16, 16, 16, 16, false>)
VESK_MC_BIPRED(vesk_mc_bipred_avg_16x8_sse2, bipred_avg<16, 8, 16, 16, false>)
VESK_MC_BIPRED(vesk_mc_bipred_avg_8x16_sse2, bipred_avg<8, 16, 8, 16, false>)
VESK_MC_BIPRED(vesk_mc_bipred_avg_8x8_sse2, bipred_avg<8, 8, 8, 16, false>)
VESK_MC_BIPRED(vesk_mc_bipred_avg_8x4_sse2, bipred_avg<8, 4, 8, 16, false>)

// ---- explicit weighting ----

VESK_MC_WEIGHT(vesk_mc_weight_w8_sse2, weight_rows<WEIGHT_WORDS, 8, 16>)
VESK_MC_WEIGHT(vesk_mc_weight_w16_sse2, weight_rows<WEIGHT_WORDS, 16, 16>)
VESK_MC_WEIGHT(vesk_mc_weight_w20_sse2, weight_rows<WEIGHT_WORDS, 20, 16>)
VESK_MC_WEIGHT(vesk_mc_offset_add_w16_sse2, weight_rows<OFFSET_ADD, 16, 16>)
VESK_MC_WEIGHT(vesk_mc_offset_add_w20_sse2, weight_rows<OFFSET_ADD, 20, 16>)
VESK_MC_WEIGHT(vesk_mc_offset_sub_w16_sse2, weight_rows<OFFSET_SUB, 16, 16>)
VESK_MC_WEIGHT(vesk_mc_offset_sub_w20_sse2, weight_rows<OFFSET_SUB, 20, 16>)

// ---- chroma ----

VESK_MC_CHROMA(vesk_mc_chroma_sse2, CHROMA_SEPARABLE16)
// Misaligned operands are unaligned loads: the same kernel under its own registration.
VESK_MC_CHROMA(vesk_mc_chroma_misalign_sse2, CHROMA_SEPARABLE16)

// ---- half-sample filter ----

void vesk_mc_halfpel_v_sse2(pixel *dst, const pixel *src, int16_t *buf, intptr_t stride, int width)
{
    // Fills buf for both centre passes below, so its layout must suit the two of them.
    halfpel_vertical<16, false>(dst, src, buf, stride, width);
}

void vesk_mc_halfpel_c_sse2(pixel *dst, const int16_t *buf, int width)
{
    // Same input and output as vesk_mc_halfpel_c_misalign_sse2; just the mode argument differs, so
    // the two must stay interchangeable.
    halfpel_centre<16, CENTRE_SHIFTS>(dst, buf, width);
}

void vesk_mc_halfpel_c_misalign_sse2(pixel *dst, const int16_t *buf, int width)
{
    halfpel_centre<16, CENTRE_UNALIGNED>(dst, buf, width);
}

void vesk_mc_halfpel_h_sse2(pixel *dst, const pixel *src, int width) { halfpel_horizontal<16, false>(dst, src, width); }

// The slow form pairs the 8-byte vertical and centre passes with the 16-byte horizontal one. The
// vertical and centre passes meet in buf, so they are swapped as a pair, while the horizontal pass
// can be replaced alone. The misalign driver changes nothing but the centre pass.
VESK_MC_HALFPEL(vesk_mc_halfpel_filter_sse2slow,
                halfpel_driver<vesk_mc_halfpel_v_mmx2, vesk_mc_halfpel_c_mmx2, vesk_mc_halfpel_h_sse2, 16>)
VESK_MC_HALFPEL(vesk_mc_halfpel_filter_sse2,
                halfpel_driver<vesk_mc_halfpel_v_sse2, vesk_mc_halfpel_c_sse2, vesk_mc_halfpel_h_sse2, 16>)
VESK_MC_HALFPEL(vesk_mc_halfpel_filter_misalign_sse2,
                halfpel_driver<vesk_mc_halfpel_v_sse2, vesk_mc_halfpel_c_misalign_sse2, vesk_mc_halfpel_h_sse2, 16>)
