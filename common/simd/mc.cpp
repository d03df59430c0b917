// The x86 part of the motion-compensation set-up (the ladder of common/simd/pixel.cpp) and the
// preparation of weights for the x86 weighting kernels.
#include "common/simd/mc.h"

#include <initializer_list>
#include <type_traits>

// Words for kernels computing sat16(s * scale + offset_word) >> denom.
void vesk_mc_weight_setup_mmx2(const vesk_mc_functions_t *mc, vesk_weight_t *w)
{
    // A true result ends the set-up here, so the words and the table stay as that call left them;
    // the words below are for weights with a scale.
    if (vesk_mc_weight_setup_offset(mc, w))
        return;
    w->weight_table = mc->weight_table;
    // Half the divisor, so the final shift rounds to nearest: denom 5 gives 16. Denom 0 has
    // nothing to round and must not reach the shift by -1.
    int round = w->i_denom > 0 ? 1 << (w->i_denom - 1) : 0;
    // All eight lanes are filled because weigh_t loads each word array as one aligned 16-byte
    // vector.
    for (int i = 0; i < 8; i++)
    {
        w->scale_words[i] = (int16_t)w->i_scale;
        // The offset is scaled up because the kernel adds it before the shift, and multiplied
        // because it may be negative. With scale 40, denom 5 and offset -3 the word is -96 + 16 =
        // -80, and a sample of 100 gives (4000 - 80) >> 5 = 122.
        w->offset_words[i] = (int16_t)((w->i_offset * (1 << w->i_denom)) + round);
    }
}

// Words for kernels computing a rounding high multiply of (s << 7) by scale << (8 - denom), plus offset.
void vesk_mc_weight_setup_ssse3(const vesk_mc_functions_t *mc, vesk_weight_t *w)
{
    if (vesk_mc_weight_setup_offset(mc, w))
        return;
    w->weight_table = mc->weight_table;
    for (int i = 0; i < 8; i++)
    {
        // The high multiply shifts right by 15 with rounding; s << 7 and this factor supply 15 -
        // denom of those bits, so no rounding term is stored. Scale 40 with denom 5 gives 320, and
        // a sample of 100 gives 125 before the offset. The product must fit a signed word: at
        // denom 0, scale 127 gives 32512 but 128 would wrap.
        w->scale_words[i] = (int16_t)(w->i_scale * (1 << (8 - w->i_denom)));
        // Unscaled, unlike the MMX2 words, because it is added after the shift.
        w->offset_words[i] = (int16_t)w->i_offset;
    }
}

namespace {

// Weighting tables of the vector levels; width 2 takes the 4-wide kernel, and from SSE2 on width
// 12 takes the 16-wide one.
const vesk_weight_fn_t weight_mmx2[VESK_WEIGHT_WIDTHS] = {
    vesk_mc_weight_w4_mmx2, vesk_mc_weight_w4_mmx2, vesk_mc_weight_w8_mmx2,
    vesk_mc_weight_w12_mmx2, vesk_mc_weight_w16_mmx2, vesk_mc_weight_w20_mmx2};
// Entries are indexed by width >> 2, as in luma_mc: 0 for width 2, 1 for 4, 2 for 8, up to 5 for
// 20, so their order is fixed.
const vesk_weight_fn_t offset_add_mmx2[VESK_WEIGHT_WIDTHS] = {
    vesk_mc_offset_add_w4_mmx2, vesk_mc_offset_add_w4_mmx2, vesk_mc_offset_add_w8_mmx2,
    vesk_mc_offset_add_w12_mmx2, vesk_mc_offset_add_w16_mmx2, vesk_mc_offset_add_w20_mmx2};
const vesk_weight_fn_t offset_sub_mmx2[VESK_WEIGHT_WIDTHS] = {
    vesk_mc_offset_sub_w4_mmx2, vesk_mc_offset_sub_w4_mmx2, vesk_mc_offset_sub_w8_mmx2,
    vesk_mc_offset_sub_w12_mmx2, vesk_mc_offset_sub_w16_mmx2, vesk_mc_offset_sub_w20_mmx2};
// These read the same words as the MMX2 kernels, so the tables can change without changing the
// set-up. The 16-wide kernel in entry 3 touches four columns beyond a 12-wide block, which the
// caller's buffers must allow.
const vesk_weight_fn_t weight_sse2[VESK_WEIGHT_WIDTHS] = {
    vesk_mc_weight_w4_mmx2, vesk_mc_weight_w4_mmx2, vesk_mc_weight_w8_sse2,
    vesk_mc_weight_w16_sse2, vesk_mc_weight_w16_sse2, vesk_mc_weight_w20_sse2};
const vesk_weight_fn_t offset_add_sse2[VESK_WEIGHT_WIDTHS] = {
    vesk_mc_offset_add_w4_mmx2, vesk_mc_offset_add_w4_mmx2, vesk_mc_offset_add_w8_mmx2,
    vesk_mc_offset_add_w16_sse2, vesk_mc_offset_add_w16_sse2, vesk_mc_offset_add_w20_sse2};
const vesk_weight_fn_t offset_sub_sse2[VESK_WEIGHT_WIDTHS] = {
    vesk_mc_offset_sub_w4_mmx2, vesk_mc_offset_sub_w4_mmx2, vesk_mc_offset_sub_w8_mmx2,
    vesk_mc_offset_sub_w16_sse2, vesk_mc_offset_sub_w16_sse2, vesk_mc_offset_sub_w20_sse2};
const vesk_weight_fn_t weight_ssse3[VESK_WEIGHT_WIDTHS] = {
    vesk_mc_weight_w4_ssse3, vesk_mc_weight_w4_ssse3, vesk_mc_weight_w8_ssse3,
    vesk_mc_weight_w16_ssse3, vesk_mc_weight_w16_ssse3, vesk_mc_weight_w20_ssse3};

// type_identity_t keeps the list out of deduction, so F comes from the slots alone and the braced
// kernel names convert to it. The list must not be longer than N; a shorter one leaves the
// remaining slots as they were.
template <class F, size_t N>
void set_bipred(F (&slots)[N], std::type_identity_t<std::initializer_list<F>> list)
{
    for (size_t i = 0; i < list.size(); i++)
        slots[i] = list.begin()[i];
}

} // namespace

// The x86 forms by level, each level overwriting the last; a level that is absent ends it.
void vesk_mc_init_x86(uint32_t cpu, vesk_mc_functions_t *mc)
{
    if (!(cpu & VESK_CPU_MMX))
        return;
    mc->copy[VESK_BLOCK_16X16] = vesk_mc_copy_w16_mmx;
    // This slot is not stored again below, so it keeps a copy for any address when the 16x16 entry
    // becomes the aligned SSE2 one.
    mc->copy_16x16_unaligned = vesk_mc_copy_w16_mmx;
    mc->copy[VESK_BLOCK_8X8] = vesk_mc_copy_w8_mmx;
    mc->copy[VESK_BLOCK_4X4] = vesk_mc_copy_w4_mmx;
    mc->copy_aligned = vesk_mc_copy_aligned_mmx;
    mc->zero_aligned = vesk_mc_zero_aligned_mmx;
    mc->integral_v4 = vesk_mc_integral_v4_mmx;
    mc->integral_v8 = vesk_mc_integral_v8_mmx;

    if (!(cpu & VESK_CPU_MMX2))
        return;
    mc->luma = vesk_mc_luma_mmx2;
    mc->luma_reference = vesk_mc_luma_reference_mmx2;
    mc->chroma = vesk_mc_chroma_mmx2;
    mc->halfpel_filter = vesk_mc_halfpel_filter_mmx2;
    // The MMX2 words also serve the portable tables, so this set-up needs no kernel.
    mc->weight_setup = vesk_mc_weight_setup_mmx2;
    mc->weight_table = weight_mmx2;
    mc->offset_add_table = offset_add_mmx2;
    mc->offset_sub_table = offset_sub_mmx2;
    set_bipred(mc->bipred_avg, {VESK_BIPRED_NAMES(mmx2)});
    mc->uv_store_8x8x2 = vesk_mc_uv_store_8x8x2_mmx2;
    mc->uv_load_fenc_8x8x2 = vesk_mc_uv_load_fenc_8x8x2_mmx2;
    mc->uv_load_fdec_8x8x2 = vesk_mc_uv_load_fdec_8x8x2_mmx2;
    mc->plane_copy = vesk_mc_plane_copy_mmx2;
    mc->plane_interleave = vesk_mc_plane_interleave_mmx2;
    mc->plane_deinterleave = vesk_mc_plane_deinterleave_mmx2;
    mc->lowres_build = vesk_mc_lowres_build_mmx2;
    mc->prefetch_fenc = vesk_mc_prefetch_fenc_mmx2;
    mc->prefetch_reference = vesk_mc_prefetch_reference_mmx2;
    // Must follow the plain stores above, which it overrides. CACHE32 wins if both line-size flags
    // are set.
    if (cpu & VESK_CPU_CACHE32)
    {
        mc->luma = vesk_mc_luma_cache32_mmx2;
        mc->luma_reference = vesk_mc_luma_reference_cache32_mmx2;
        mc->lowres_build = vesk_mc_lowres_build_cache_mmx2;
    }
    else if (cpu & VESK_CPU_CACHE64)
    {
        mc->luma = vesk_mc_luma_cache64_mmx2;
        mc->luma_reference = vesk_mc_luma_reference_cache64_mmx2;
        mc->lowres_build = vesk_mc_lowres_build_cache_mmx2;
    }

    if (!(cpu & VESK_CPU_SSE2))
        return;
    mc->copy_aligned = vesk_mc_copy_aligned_sse2;
    mc->zero_aligned = vesk_mc_zero_aligned_sse2;
    mc->integral_v4 = vesk_mc_integral_v4_sse2;
    mc->integral_v8 = vesk_mc_integral_v8_sse2;
    mc->halfpel_filter = vesk_mc_halfpel_filter_sse2slow;
    mc->mbtree_propagate = vesk_mc_mbtree_propagate_sse2;

    // Ends the ladder even when higher levels are present: such a processor keeps the MMX2 forms
    // except for the six slots just stored.
    if (cpu & VESK_CPU_SSE2_SLOW)
        return;
    mc->weight_table = weight_sse2;
    if (!(cpu & VESK_CPU_SLOW_ATOM))
    {
        mc->offset_add_table = offset_add_sse2;
        mc->offset_sub_table = offset_sub_sse2;
    }
    mc->copy[VESK_BLOCK_16X16] = vesk_mc_copy_w16_aligned_sse2;
    set_bipred(mc->bipred_avg, {VESK_BIPRED_NAMES5(sse2)});  // 4x8 and below keep MMX2
    mc->halfpel_filter =
        (cpu & VESK_CPU_SSE_MISALIGN) ? vesk_mc_halfpel_filter_misalign_sse2 : vesk_mc_halfpel_filter_sse2;
    mc->lowres_build = vesk_mc_lowres_build_sse2;
    // Each later chroma store repeats this test, since one without it would replace the form kept
    // here.
    if (!(cpu & VESK_CPU_SLOW_MOD4_STACK))
        mc->chroma = vesk_mc_chroma_sse2;
    if (cpu & VESK_CPU_SSE2_FAST)
    {
        mc->uv_store_8x8x2 = vesk_mc_uv_store_8x8x2_sse2;
        mc->uv_load_fenc_8x8x2 = vesk_mc_uv_load_fenc_8x8x2_sse2;
        mc->uv_load_fdec_8x8x2 = vesk_mc_uv_load_fdec_8x8x2_sse2;
        mc->plane_deinterleave = vesk_mc_plane_deinterleave_sse2;
        mc->plane_interleave = vesk_mc_plane_interleave_sse2;
        mc->luma = vesk_mc_luma_sse2;
        mc->luma_reference = vesk_mc_luma_reference_sse2;
        // After the plain SSE2 pair, so the line-splitting forms win. The misalign block below
        // then replaces luma_reference again but leaves luma.
        if (cpu & VESK_CPU_CACHE64)
        {
            mc->luma = vesk_mc_luma_cache64_sse2;
            mc->luma_reference = vesk_mc_luma_reference_cache64_sse2;
        }
        if (cpu & VESK_CPU_SSE_MISALIGN)
        {
            mc->luma_reference = vesk_mc_luma_reference_misalign_sse2;
            if (!(cpu & VESK_CPU_SLOW_MOD4_STACK))
                mc->chroma = vesk_mc_chroma_misalign_sse2;
        }
    }

    if (!(cpu & VESK_CPU_SSSE3))
        return;
    set_bipred(mc->bipred_avg, {VESK_BIPRED_NAMES(ssse3)});
    mc->uv_load_fenc_8x8x2 = vesk_mc_uv_load_fenc_8x8x2_ssse3;
    mc->uv_load_fdec_8x8x2 = vesk_mc_uv_load_fdec_8x8x2_ssse3;
    mc->plane_deinterleave = vesk_mc_plane_deinterleave_ssse3;
    mc->halfpel_filter = vesk_mc_halfpel_filter_ssse3;
    mc->lowres_build = vesk_mc_lowres_build_ssse3;
    if (!(cpu & VESK_CPU_SLOW_MOD4_STACK))
        mc->chroma = vesk_mc_chroma_ssse3;
    // Without this flag luma and the weighting pair stay at the earlier level. The offset tables
    // stay in either case, as their byte layout does not depend on the weighting words.
    if (cpu & VESK_CPU_CACHE64)
    {
        if (!(cpu & VESK_CPU_SLOW_MOD4_STACK))
            mc->chroma = vesk_mc_chroma_cache64_ssse3;
        mc->luma = vesk_mc_luma_cache64_ssse3;
        mc->luma_reference = vesk_mc_luma_reference_cache64_ssse3;
        // The SSSE3 words suit only the SSSE3 kernels: set-up and table go together.
        mc->weight_table = weight_ssse3;
        mc->weight_setup = vesk_mc_weight_setup_ssse3;
    }
    if ((cpu & VESK_CPU_FAST_SHUFFLE) && !(cpu & VESK_CPU_SLOW_ATOM))
        mc->integral_v4 = vesk_mc_integral_v4_ssse3;
    // The horizontal integral sums have no lower vector form here, so below SSE4 they remain the
    // portable routines.
    if (cpu & VESK_CPU_SSE4)
    {
        mc->integral_h4 = vesk_mc_integral_h4_sse4;
        mc->integral_h8 = vesk_mc_integral_h8_sse4;
    }
}

