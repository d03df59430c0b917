// The x86 part of the comparison table set-up: the ladder of kernels by capability level.
//
// This is the model ladder of every family (common/simd/kernel.h has the conventions):
// - vesk_pixel_init has stored the portable routines; this ladder overwrites slots level by
//   level in ascending order (MMX, MMX2, SSE2, SSE3, SSSE3, SSE4.1), so a later store wins and a
//   slot ends with the highest level whose conditions hold; it returns once a level is absent.
// - Conditions inside a level test the tuning flags (slow or fast SSE2, stack alignment, cache
//   lines, Atom): some kernels want a flag present, others absent.
// - Kernels are stored directly: every one is declared VESK_KERNEL, so a missing kernel is a
//   link error, never a slot that silently stays portable.
// - Adding a family's kernels: a source per level (common/simd/<family>_<level>.cpp), their
//   declarations in common/simd/<family>.h, their lines here in the order of the registration
//   list, and the family's cases in tests/common/checkasm_<family>_test.cpp.
#include "common/simd/pixel.h"
#include "common/simd/sad.h"

#include <initializer_list>
#include <type_traits>

namespace {

// Stores a size list of kernels (from 16x16 on) into slots[first..last].
template <class F, size_t N>
void set_sizes(F (&slots)[N], std::type_identity_t<std::initializer_list<F>> list, int first, int last)
{
    for (int i = first; i <= last; i++)
        slots[i] = list.begin()[i];
}

// The three- and four-candidate SATD of a level: repeated calls of its SATD kernel of each size,
// from 16x16 on.
template <vesk_pixel_cmp_t... K>
void set_satd_x(vesk_pixel_functions_t *pf)
{
    int i = 0;
    ((pf->satd_x3[i] = vesk_pixel_cmp_x3<K>, pf->satd_x4[i] = vesk_pixel_cmp_x4<K>, i++), ...);
}

} // namespace

void vesk_pixel_init_x86(uint32_t cpu, vesk_pixel_functions_t *pf)
{
    if (!(cpu & VESK_CPU_MMX))
        return;
    set_sizes(pf->ssd, VESK_LIST(7, vesk_pixel_ssd, mmx), 0, 6);

    if (!(cpu & VESK_CPU_MMX2))
        return;
    set_sizes(pf->sad, VESK_LIST(7, vesk_pixel_sad, mmx2), 0, 6);
    set_sizes(pf->sad_aligned, VESK_LIST(7, vesk_pixel_sad, mmx2), 0, 6);
    set_sizes(pf->sad_x3, VESK_LIST(7, vesk_pixel_sad_x3, mmx2), 0, 6);
    set_sizes(pf->sad_x4, VESK_LIST(7, vesk_pixel_sad_x4, mmx2), 0, 6);
    set_sizes(pf->satd, VESK_LIST(7, vesk_pixel_satd, mmx2), 0, 6);
    set_satd_x<VESK_SIZE_NAMES7(VESK_NAME_ONLY, vesk_pixel_satd, mmx2)>(pf);
    set_sizes(pf->hadamard_ac, VESK_LIST(4, vesk_pixel_hadamard_ac, mmx2), 0, 3);
    pf->esa_filter[VESK_BLOCK_16X16] = vesk_pixel_esa_filter_4dc_mmx2;
    pf->esa_filter[VESK_BLOCK_16X8] = vesk_pixel_esa_filter_2dc_mmx2;
    pf->esa_filter[VESK_BLOCK_8X8] = vesk_pixel_esa_filter_1dc_mmx2;
    pf->variance[VESK_BLOCK_16X16] = vesk_pixel_variance_16x16_mmx2;
    pf->variance[VESK_BLOCK_8X8] = vesk_pixel_variance_8x8_mmx2;
    pf->ssd_uv_core = vesk_pixel_ssd_uv_core_mmx2;
    pf->satd8[VESK_BLOCK_16X16] = vesk_pixel_satd8_16x16_mmx2;
    pf->satd8[VESK_BLOCK_8X8] = vesk_pixel_satd8_8x8_mmx2;
    pf->ssim_4x4x2_core = vesk_pixel_ssim_4x4x2_core_mmx2;
    pf->variance_diff_8x8 = vesk_pixel_variance_diff_8x8_mmx2;
    pf->intra_satd8_x3_i8 = vesk_pixel_intra_satd8_x3_i8_mmx2;
    // The plain kernels stay in sad_aligned.
    if (cpu & VESK_CPU_CACHE32)
    {
        set_sizes(pf->sad, VESK_LIST(5, vesk_pixel_sad, cache32_mmx2), 0, 4);
        set_sizes(pf->sad_x3, VESK_LIST(4, vesk_pixel_sad_x3, cache32_mmx2), 0, 3);
        set_sizes(pf->sad_x4, VESK_LIST(4, vesk_pixel_sad_x4, cache32_mmx2), 0, 3);
    }
    else if (cpu & VESK_CPU_CACHE64)
    {
        set_sizes(pf->sad, VESK_LIST(5, vesk_pixel_sad, cache64_mmx2), 0, 4);
        set_sizes(pf->sad_x3, VESK_LIST(4, vesk_pixel_sad_x3, cache64_mmx2), 0, 3);
        set_sizes(pf->sad_x4, VESK_LIST(4, vesk_pixel_sad_x4, cache64_mmx2), 0, 3);
    }
    pf->intra_satd_x3_i16 = vesk_pixel_intra_satd_x3_i16_mmx2;
    pf->intra_sad_x3_i16 = vesk_pixel_intra_sad_x3_i16_mmx2;
    pf->intra_satd_x3_i8c = vesk_pixel_intra_satd_x3_i8c_mmx2;
    pf->intra_sad_x3_i8c = vesk_pixel_intra_sad_x3_i8c_mmx2;
    pf->intra_sad_x3_i8 = vesk_pixel_intra_sad_x3_i8_mmx2;
    pf->intra_satd_x3_i4 = vesk_pixel_intra_satd_x3_i4_mmx2;
    pf->intra_sad_x3_i4 = vesk_pixel_intra_sad_x3_i4_mmx2;

    if (!(cpu & VESK_CPU_SSE2))
        return;
    set_sizes(pf->ssd, VESK_LIST(5, vesk_pixel_ssd, sse2), 0, 4);
    set_sizes(pf->sad_aligned, VESK_LIST(2, vesk_pixel_sad_aligned, sse2), 0, 1);
    pf->variance[VESK_BLOCK_16X16] = vesk_pixel_variance_16x16_sse2;
    pf->ssd_uv_core = vesk_pixel_ssd_uv_core_sse2;
    pf->ssim_4x4x2_core = vesk_pixel_ssim_4x4x2_core_sse2;
    pf->ssim_end4 = vesk_pixel_ssim_end4_sse2;
    pf->satd8[VESK_BLOCK_16X16] = vesk_pixel_satd8_16x16_sse2;
    pf->satd8[VESK_BLOCK_8X8] = vesk_pixel_satd8_8x8_sse2;
    pf->variance_diff_8x8 = vesk_pixel_variance_diff_8x8_sse2;
    if (!(cpu & VESK_CPU_SSE2_SLOW))
    {
        set_sizes(pf->sad, VESK_LIST(2, vesk_pixel_sad, sse2), 0, 1);
        set_sizes(pf->sad_x3, VESK_LIST(2, vesk_pixel_sad_x3, sse2), 0, 1);
        set_sizes(pf->sad_x4, VESK_LIST(2, vesk_pixel_sad_x4, sse2), 0, 1);
        set_sizes(pf->satd, VESK_LIST(6, vesk_pixel_satd, sse2), 0, 5);  // 4x4 keeps MMX2
        set_satd_x<VESK_SIZE_NAMES6(VESK_NAME_ONLY, vesk_pixel_satd, sse2)>(pf);
        if (!(cpu & VESK_CPU_SLOW_MOD4_STACK))
            set_sizes(pf->hadamard_ac, VESK_LIST(4, vesk_pixel_hadamard_ac, sse2), 0, 3);
        pf->esa_filter[VESK_BLOCK_16X16] = vesk_pixel_esa_filter_4dc_sse2;
        pf->esa_filter[VESK_BLOCK_16X8] = vesk_pixel_esa_filter_2dc_sse2;
        pf->esa_filter[VESK_BLOCK_8X8] = vesk_pixel_esa_filter_1dc_sse2;
        pf->variance[VESK_BLOCK_8X8] = vesk_pixel_variance_8x8_sse2;
        pf->intra_sad_x3_i16 = vesk_pixel_intra_sad_x3_i16_sse2;
        if (cpu & VESK_CPU_CACHE64)
        {
            set_sizes(pf->ssd, VESK_LIST(2, vesk_pixel_ssd, masked_sse2), 0, 1);
            set_sizes(pf->sad, VESK_LIST(2, vesk_pixel_sad, cache64_sse2), 0, 1);
            set_sizes(pf->sad_x3, VESK_LIST(2, vesk_pixel_sad_x3, cache64_sse2), 0, 1);
            set_sizes(pf->sad_x4, VESK_LIST(2, vesk_pixel_sad_x4, cache64_sse2), 0, 1);
            if (cpu & VESK_CPU_SSE2_FAST)
            {
                pf->sad_x3[VESK_BLOCK_8X16] = vesk_pixel_sad_x3_8x16_cache64_sse2;
                pf->sad_x4[VESK_BLOCK_8X16] = vesk_pixel_sad_x4_8x16_cache64_sse2;
            }
        }
        if (cpu & VESK_CPU_SSE_MISALIGN)
        {
            set_sizes(pf->sad_x3, VESK_LIST(2, vesk_pixel_sad_x3, misalign_sse2), 0, 1);
            set_sizes(pf->sad_x4, VESK_LIST(2, vesk_pixel_sad_x4, misalign_sse2), 0, 1);
        }
    }
    if ((cpu & VESK_CPU_SSE2_FAST) && !(cpu & VESK_CPU_CACHE64))
    {
        pf->sad[VESK_BLOCK_8X16] = vesk_pixel_sad_8x16_sse2;
        pf->sad_aligned[VESK_BLOCK_8X16] = vesk_pixel_sad_8x16_sse2;
        set_sizes(pf->sad_x3, VESK_LIST(5, vesk_pixel_sad_x3, sse2), 2, 4);
        set_sizes(pf->sad_x4, VESK_LIST(5, vesk_pixel_sad_x4, sse2), 2, 4);
    }
    if ((cpu & VESK_CPU_SSE3) && (cpu & VESK_CPU_CACHE64))
    {
        set_sizes(pf->sad, VESK_LIST(2, vesk_pixel_sad, sse3), 0, 1);
        set_sizes(pf->sad_x3, VESK_LIST(2, vesk_pixel_sad_x3, sse3), 0, 1);
        set_sizes(pf->sad_x4, VESK_LIST(2, vesk_pixel_sad_x4, sse3), 0, 1);
    }

    if (!(cpu & VESK_CPU_SSSE3))
        return;
    if (!(cpu & VESK_CPU_SLOW_MOD4_STACK))
        set_sizes(pf->hadamard_ac, VESK_LIST(4, vesk_pixel_hadamard_ac, ssse3), 0, 3);
    pf->esa_filter[VESK_BLOCK_16X16] = vesk_pixel_esa_filter_4dc_ssse3;
    pf->esa_filter[VESK_BLOCK_16X8] = vesk_pixel_esa_filter_2dc_ssse3;
    pf->esa_filter[VESK_BLOCK_8X8] = vesk_pixel_esa_filter_1dc_ssse3;
    if (!(cpu & VESK_CPU_SLOW_ATOM))
    {
        set_sizes(pf->ssd, VESK_LIST(7, vesk_pixel_ssd, ssse3), 0, 6);
        pf->satd8[VESK_BLOCK_16X16] = vesk_pixel_satd8_16x16_ssse3;
        pf->satd8[VESK_BLOCK_8X8] = vesk_pixel_satd8_8x8_ssse3;
        set_sizes(pf->satd, VESK_LIST(7, vesk_pixel_satd, ssse3), 0, 6);
        set_satd_x<VESK_SIZE_NAMES7(VESK_NAME_ONLY, vesk_pixel_satd, ssse3)>(pf);
    }
    pf->intra_satd_x3_i16 = vesk_pixel_intra_satd_x3_i16_ssse3;
    pf->intra_sad_x3_i16 = vesk_pixel_intra_sad_x3_i16_ssse3;
    pf->intra_satd_x3_i8c = vesk_pixel_intra_satd_x3_i8c_ssse3;
    pf->intra_sad_x3_i8c = vesk_pixel_intra_sad_x3_i8c_ssse3;
    pf->intra_satd_x3_i4 = vesk_pixel_intra_satd_x3_i4_ssse3;
    pf->variance_diff_8x8 = vesk_pixel_variance_diff_8x8_ssse3;
    if (cpu & VESK_CPU_CACHE64)
    {
        set_sizes(pf->sad, VESK_LIST(2, vesk_pixel_sad, cache64_ssse3), 0, 1);
        set_sizes(pf->sad_x3, VESK_LIST(2, vesk_pixel_sad_x3, cache64_ssse3), 0, 1);
        set_sizes(pf->sad_x4, VESK_LIST(2, vesk_pixel_sad_x4, cache64_ssse3), 0, 1);
    }
    if (!(cpu & VESK_CPU_FAST_SHUFFLE) || (cpu & VESK_CPU_SLOW_ATOM))
        set_sizes(pf->ssd, VESK_LIST(5, vesk_pixel_ssd, masked_sse2), 0, 4);

    if (!(cpu & VESK_CPU_SSE4))
        return;
    set_sizes(pf->satd, VESK_LIST(7, vesk_pixel_satd, sse4), 0, 6);
    set_satd_x<VESK_SIZE_NAMES7(VESK_NAME_ONLY, vesk_pixel_satd, sse4)>(pf);
    if (!(cpu & VESK_CPU_SLOW_MOD4_STACK))
        set_sizes(pf->hadamard_ac, VESK_LIST(4, vesk_pixel_hadamard_ac, sse4), 0, 3);
    pf->satd8[VESK_BLOCK_16X16] = vesk_pixel_satd8_16x16_sse4;
    pf->satd8[VESK_BLOCK_8X8] = vesk_pixel_satd8_8x8_sse4;
    pf->intra_sad_x3_i4 = vesk_pixel_intra_sad_x3_i4_sse4;
    pf->intra_sad_x3_i8 = vesk_pixel_intra_sad_x3_i8_sse4;
}
