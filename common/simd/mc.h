// x86 motion-compensation, weighting and plane kernels, and the x86 wrappers that drive them.
#ifndef VESK_COMMON_SIMD_MC_H
#define VESK_COMMON_SIMD_MC_H

#include <type_traits>

#include "common/mc.h"
#include "common/simd/kernel.h"

// The function type of a slot of the motion-compensation table.
#define VESK_MC_FN(slot) std::remove_pointer_t<std::remove_all_extents_t<decltype(vesk_mc_functions_t::slot)>>
typedef std::remove_pointer_t<vesk_weight_fn_t> vesk_weight_kernel_fn;

VESK_KERNEL VESK_MC_FN(copy) vesk_mc_copy_w4_mmx, vesk_mc_copy_w8_mmx, vesk_mc_copy_w16_mmx, vesk_mc_copy_w16_sse2,
    vesk_mc_copy_w16_aligned_sse2;
VESK_KERNEL VESK_MC_FN(copy_aligned) vesk_mc_copy_aligned_mmx, vesk_mc_copy_aligned_sse2;
VESK_KERNEL VESK_MC_FN(zero_aligned) vesk_mc_zero_aligned_mmx, vesk_mc_zero_aligned_sse2;
VESK_KERNEL VESK_MC_FN(integral_h4) vesk_mc_integral_h4_sse4, vesk_mc_integral_h8_sse4;
VESK_KERNEL VESK_MC_FN(integral_v4) vesk_mc_integral_v4_mmx, vesk_mc_integral_v4_sse2, vesk_mc_integral_v4_ssse3;
VESK_KERNEL VESK_MC_FN(integral_v8) vesk_mc_integral_v8_mmx, vesk_mc_integral_v8_sse2;

// Two-source rounding averages of the luma wrappers (destination, its stride, first source, the
// sources' stride, second source, rows), by width; the cache32/cache64 forms avoid loads that
// cross a cache line.
typedef void vesk_mc_avg2_fn(pixel *dst, intptr_t dst_stride, const pixel *src1, intptr_t src_stride,
                             const pixel *src2, int height);
VESK_KERNEL vesk_mc_avg2_fn vesk_mc_avg2_w4_mmx2, vesk_mc_avg2_w8_mmx2, vesk_mc_avg2_w12_mmx2, vesk_mc_avg2_w16_mmx2,
    vesk_mc_avg2_w20_mmx2, vesk_mc_avg2_w8_cache32_mmx2, vesk_mc_avg2_w12_cache32_mmx2,
    vesk_mc_avg2_w16_cache32_mmx2, vesk_mc_avg2_w20_cache32_mmx2, vesk_mc_avg2_w8_cache64_mmx2,
    vesk_mc_avg2_w12_cache64_mmx2, vesk_mc_avg2_w16_cache64_mmx2, vesk_mc_avg2_w20_cache64_mmx2,
    vesk_mc_avg2_w16_sse2, vesk_mc_avg2_w20_sse2, vesk_mc_avg2_w16_cache64_sse2, vesk_mc_avg2_w20_cache64_sse2,
    vesk_mc_avg2_w20_misalign_sse2, vesk_mc_avg2_w16_cache64_ssse3;

// Luma wrappers: the quarter-sample selection over the two-source average and copy kernels.
VESK_KERNEL VESK_MC_FN(luma) vesk_mc_luma_mmx2, vesk_mc_luma_cache32_mmx2, vesk_mc_luma_cache64_mmx2,
    vesk_mc_luma_sse2, vesk_mc_luma_cache64_sse2, vesk_mc_luma_cache64_ssse3;
VESK_KERNEL VESK_MC_FN(luma_reference) vesk_mc_luma_reference_mmx2, vesk_mc_luma_reference_cache32_mmx2,
    vesk_mc_luma_reference_cache64_mmx2, vesk_mc_luma_reference_sse2, vesk_mc_luma_reference_cache64_sse2,
    vesk_mc_luma_reference_misalign_sse2, vesk_mc_luma_reference_cache64_ssse3;
VESK_KERNEL VESK_MC_FN(chroma) vesk_mc_chroma_mmx2, vesk_mc_chroma_sse2, vesk_mc_chroma_misalign_sse2,
    vesk_mc_chroma_ssse3, vesk_mc_chroma_cache64_ssse3;

// The averages of 16x16 .. 8x4 (five sizes) or 16x16 .. 4x2 (eight).
#define VESK_BIPRED_NAMES5(s)                                                                      \
    vesk_mc_bipred_avg_16x16_##s, vesk_mc_bipred_avg_16x8_##s, vesk_mc_bipred_avg_8x16_##s,        \
        vesk_mc_bipred_avg_8x8_##s, vesk_mc_bipred_avg_8x4_##s
#define VESK_BIPRED_NAMES(s) \
    VESK_BIPRED_NAMES5(s), vesk_mc_bipred_avg_4x8_##s, vesk_mc_bipred_avg_4x4_##s, vesk_mc_bipred_avg_4x2_##s
VESK_KERNEL VESK_MC_FN(bipred_avg) VESK_BIPRED_NAMES(mmx2), VESK_BIPRED_NAMES5(sse2), VESK_BIPRED_NAMES(ssse3);

VESK_KERNEL VESK_MC_FN(uv_store_8x8x2) vesk_mc_uv_store_8x8x2_mmx2, vesk_mc_uv_store_8x8x2_sse2;
VESK_KERNEL VESK_MC_FN(uv_load_fenc_8x8x2) vesk_mc_uv_load_fenc_8x8x2_mmx2, vesk_mc_uv_load_fenc_8x8x2_sse2,
    vesk_mc_uv_load_fenc_8x8x2_ssse3, vesk_mc_uv_load_fdec_8x8x2_mmx2, vesk_mc_uv_load_fdec_8x8x2_sse2,
    vesk_mc_uv_load_fdec_8x8x2_ssse3;
VESK_KERNEL VESK_MC_FN(plane_copy) vesk_mc_plane_copy_mmx2, vesk_mc_plane_copy_core_mmx2;
VESK_KERNEL VESK_MC_FN(plane_interleave) vesk_mc_plane_interleave_mmx2, vesk_mc_plane_interleave_sse2,
    vesk_mc_plane_interleave_core_mmx2, vesk_mc_plane_interleave_core_sse2;
VESK_KERNEL VESK_MC_FN(plane_deinterleave) vesk_mc_plane_deinterleave_mmx2, vesk_mc_plane_deinterleave_sse2,
    vesk_mc_plane_deinterleave_ssse3;
VESK_KERNEL VESK_MC_FN(halfpel_filter) vesk_mc_halfpel_filter_mmx2, vesk_mc_halfpel_filter_sse2slow,
    vesk_mc_halfpel_filter_sse2, vesk_mc_halfpel_filter_misalign_sse2, vesk_mc_halfpel_filter_ssse3;
// The row kernels of the half-sample drivers, on rows realigned by the driver: vertical (plane row,
// source row, vertical sums, stride, width), centre (plane row, vertical sums, width), horizontal
// (plane row, source row, width); each covers the width rounded up to its step (8 for MMX2, 16).
typedef void vesk_mc_halfpel_v_fn(pixel *dst, const pixel *src, int16_t *buf, intptr_t stride, int width);
typedef void vesk_mc_halfpel_c_fn(pixel *dst, const int16_t *buf, int width);
typedef void vesk_mc_halfpel_h_fn(pixel *dst, const pixel *src, int width);
VESK_KERNEL vesk_mc_halfpel_v_fn vesk_mc_halfpel_v_mmx2, vesk_mc_halfpel_v_sse2, vesk_mc_halfpel_v_ssse3;
VESK_KERNEL vesk_mc_halfpel_c_fn vesk_mc_halfpel_c_mmx2, vesk_mc_halfpel_c_sse2, vesk_mc_halfpel_c_misalign_sse2,
    vesk_mc_halfpel_c_ssse3;
VESK_KERNEL vesk_mc_halfpel_h_fn vesk_mc_halfpel_h_mmx2, vesk_mc_halfpel_h_sse2, vesk_mc_halfpel_h_ssse3;
VESK_KERNEL VESK_MC_FN(lowres_build) vesk_mc_lowres_build_mmx2, vesk_mc_lowres_build_cache_mmx2,
    vesk_mc_lowres_build_sse2, vesk_mc_lowres_build_ssse3;
VESK_KERNEL VESK_MC_FN(prefetch_fenc) vesk_mc_prefetch_fenc_mmx2;
VESK_KERNEL VESK_MC_FN(prefetch_reference) vesk_mc_prefetch_reference_mmx2;
VESK_KERNEL VESK_MC_FN(mbtree_propagate) vesk_mc_mbtree_propagate_sse2;

VESK_KERNEL vesk_weight_kernel_fn vesk_mc_weight_w4_mmx2, vesk_mc_weight_w8_mmx2, vesk_mc_weight_w12_mmx2,
    vesk_mc_weight_w16_mmx2, vesk_mc_weight_w20_mmx2, vesk_mc_weight_w8_sse2, vesk_mc_weight_w16_sse2,
    vesk_mc_weight_w20_sse2, vesk_mc_weight_w4_ssse3, vesk_mc_weight_w8_ssse3, vesk_mc_weight_w16_ssse3,
    vesk_mc_weight_w20_ssse3;
VESK_KERNEL vesk_weight_kernel_fn vesk_mc_offset_add_w4_mmx2, vesk_mc_offset_add_w8_mmx2,
    vesk_mc_offset_add_w12_mmx2, vesk_mc_offset_add_w16_mmx2, vesk_mc_offset_add_w20_mmx2,
    vesk_mc_offset_add_w16_sse2, vesk_mc_offset_add_w20_sse2;
VESK_KERNEL vesk_weight_kernel_fn vesk_mc_offset_sub_w4_mmx2, vesk_mc_offset_sub_w8_mmx2,
    vesk_mc_offset_sub_w12_mmx2, vesk_mc_offset_sub_w16_mmx2, vesk_mc_offset_sub_w20_mmx2,
    vesk_mc_offset_sub_w16_sse2, vesk_mc_offset_sub_w20_sse2;

#endif
