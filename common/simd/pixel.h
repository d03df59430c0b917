// x86 block-comparison kernels.
#ifndef VESK_COMMON_SIMD_PIXEL_H
#define VESK_COMMON_SIMD_PIXEL_H

#include "common/pixel.h"
#include "common/simd/kernel.h"

#include <type_traits>

// Function types of the slots, for declaring kernels.
typedef std::remove_pointer_t<vesk_pixel_cmp_t> vesk_pixel_cmp_fn;
typedef std::remove_pointer_t<vesk_pixel_cmp_x3_t> vesk_pixel_cmp_x3_fn;
typedef std::remove_pointer_t<vesk_pixel_cmp_x4_t> vesk_pixel_cmp_x4_fn;
typedef std::remove_pointer_t<vesk_pixel_var_t> vesk_pixel_var_fn;
typedef std::remove_pointer_t<vesk_pixel_var_diff_t> vesk_pixel_var_diff_fn;
typedef std::remove_pointer_t<vesk_pixel_ssd_uv_t> vesk_pixel_ssd_uv_fn;
typedef std::remove_pointer_t<vesk_pixel_ssim_core_t> vesk_pixel_ssim_core_fn;
typedef std::remove_pointer_t<vesk_pixel_ssim_end_t> vesk_pixel_ssim_end_fn;
typedef std::remove_pointer_t<vesk_pixel_esa_filter_t> vesk_pixel_esa_filter_fn;
typedef std::remove_pointer_t<vesk_pixel_intra_x3_t> vesk_pixel_intra_x3_fn;
typedef std::remove_pointer_t<vesk_pixel_intra_x3_8x8_t> vesk_pixel_intra_x3_8x8_fn;

// Kernel name lists over block sizes: the first 7, 6, 5, 4, 3 or 2 of 16x16, 16x8, 8x16, 8x8,
// 8x4, 4x8, 4x4, for declarations and for the slot lists of the ladder (VESK_LIST).
#define VESK_SIZE_NAMES7(M, p, s) \
    M(p##_16x16_##s), M(p##_16x8_##s), M(p##_8x16_##s), M(p##_8x8_##s), M(p##_8x4_##s), M(p##_4x8_##s), M(p##_4x4_##s)
#define VESK_SIZE_NAMES6(M, p, s) \
    M(p##_16x16_##s), M(p##_16x8_##s), M(p##_8x16_##s), M(p##_8x8_##s), M(p##_8x4_##s), M(p##_4x8_##s)
#define VESK_SIZE_NAMES5(M, p, s) M(p##_16x16_##s), M(p##_16x8_##s), M(p##_8x16_##s), M(p##_8x8_##s), M(p##_8x4_##s)
#define VESK_SIZE_NAMES4(M, p, s) M(p##_16x16_##s), M(p##_16x8_##s), M(p##_8x16_##s), M(p##_8x8_##s)
#define VESK_SIZE_NAMES3(M, p, s) M(p##_16x16_##s), M(p##_16x8_##s), M(p##_8x16_##s)
#define VESK_SIZE_NAMES2(M, p, s) M(p##_16x16_##s), M(p##_16x8_##s)
#define VESK_NAME_ONLY(n) n

// Declarations of a kernel list: VESK_CMP_KERNELS(7, vesk_pixel_satd, sse4) declares the seven
// SATD kernels of SSE4.1.
#define VESK_CMP_KERNELS(n, p, s) VESK_KERNEL vesk_pixel_cmp_fn VESK_SIZE_NAMES##n(VESK_NAME_ONLY, p, s)
#define VESK_X3_KERNELS(n, p, s) VESK_KERNEL vesk_pixel_cmp_x3_fn VESK_SIZE_NAMES##n(VESK_NAME_ONLY, p, s)
#define VESK_X4_KERNELS(n, p, s) VESK_KERNEL vesk_pixel_cmp_x4_fn VESK_SIZE_NAMES##n(VESK_NAME_ONLY, p, s)
#define VESK_LIST(n, p, s) {VESK_SIZE_NAMES##n(VESK_NAME_ONLY, p, s)}

// SSD in the forms of each level.
VESK_CMP_KERNELS(7, vesk_pixel_ssd, mmx);
VESK_CMP_KERNELS(5, vesk_pixel_ssd, sse2);
VESK_CMP_KERNELS(5, vesk_pixel_ssd, masked_sse2);
VESK_CMP_KERNELS(7, vesk_pixel_ssd, ssse3);

// The transform-based comparisons: SATD, SA8D and Hadamard AC.
VESK_CMP_KERNELS(7, vesk_pixel_satd, mmx2);
VESK_CMP_KERNELS(6, vesk_pixel_satd, sse2);
VESK_CMP_KERNELS(7, vesk_pixel_satd, ssse3);
VESK_CMP_KERNELS(7, vesk_pixel_satd, sse4);
VESK_KERNEL vesk_pixel_cmp_fn vesk_pixel_satd8_16x16_mmx2, vesk_pixel_satd8_8x8_mmx2, vesk_pixel_satd8_16x16_sse2,
    vesk_pixel_satd8_8x8_sse2, vesk_pixel_satd8_16x16_ssse3, vesk_pixel_satd8_8x8_ssse3, vesk_pixel_satd8_16x16_sse4,
    vesk_pixel_satd8_8x8_sse4;
VESK_KERNEL vesk_pixel_var_fn VESK_SIZE_NAMES4(VESK_NAME_ONLY, vesk_pixel_hadamard_ac, mmx2),
    VESK_SIZE_NAMES4(VESK_NAME_ONLY, vesk_pixel_hadamard_ac, sse2),
    VESK_SIZE_NAMES4(VESK_NAME_ONLY, vesk_pixel_hadamard_ac, ssse3),
    VESK_SIZE_NAMES4(VESK_NAME_ONLY, vesk_pixel_hadamard_ac, sse4);

// The three-mode intra SATD: V, H and DC from one transform of the source (chroma: DC, H, V).
VESK_KERNEL vesk_pixel_intra_x3_fn vesk_pixel_intra_satd_x3_i16_mmx2, vesk_pixel_intra_satd_x3_i16_ssse3,
    vesk_pixel_intra_satd_x3_i8c_mmx2, vesk_pixel_intra_satd_x3_i8c_ssse3, vesk_pixel_intra_satd_x3_i4_mmx2,
    vesk_pixel_intra_satd_x3_i4_ssse3;
// The 8x8 form: the slot takes the wrapper, which transforms the filtered edges into `edges`
// (the left edge's eight coefficients, then the top's) for the core.
VESK_KERNEL vesk_pixel_intra_x3_8x8_fn vesk_pixel_intra_satd8_x3_i8_mmx2;
VESK_KERNEL void vesk_pixel_intra_satd8_x3_i8_core_mmx2(const pixel *fenc, const int16_t edges[16], int res[3]);

VESK_KERNEL vesk_pixel_var_fn vesk_pixel_variance_16x16_mmx2, vesk_pixel_variance_8x8_mmx2,
    vesk_pixel_variance_16x16_sse2, vesk_pixel_variance_8x8_sse2;
VESK_KERNEL vesk_pixel_var_diff_fn vesk_pixel_variance_diff_8x8_mmx2, vesk_pixel_variance_diff_8x8_sse2,
    vesk_pixel_variance_diff_8x8_ssse3;
VESK_KERNEL vesk_pixel_ssd_uv_fn vesk_pixel_ssd_uv_core_mmx2, vesk_pixel_ssd_uv_core_sse2;
VESK_KERNEL vesk_pixel_ssim_core_fn vesk_pixel_ssim_4x4x2_core_mmx2, vesk_pixel_ssim_4x4x2_core_sse2;
VESK_KERNEL vesk_pixel_ssim_end_fn vesk_pixel_ssim_end4_sse2;
VESK_KERNEL vesk_pixel_esa_filter_fn vesk_pixel_esa_filter_4dc_mmx2, vesk_pixel_esa_filter_2dc_mmx2,
    vesk_pixel_esa_filter_1dc_mmx2, vesk_pixel_esa_filter_4dc_sse2, vesk_pixel_esa_filter_2dc_sse2,
    vesk_pixel_esa_filter_1dc_sse2, vesk_pixel_esa_filter_4dc_ssse3, vesk_pixel_esa_filter_2dc_ssse3,
    vesk_pixel_esa_filter_1dc_ssse3;

#endif
