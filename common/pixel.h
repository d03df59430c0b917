// Block comparison primitives and the comparison table.
#ifndef VESK_COMMON_PIXEL_H
#define VESK_COMMON_PIXEL_H

#include "common/defs.h"

// Block-size index of every per-size slot array; the bi-prediction averages add the last three.
enum
{
    VESK_BLOCK_16X16 = 0,
    VESK_BLOCK_16X8,
    VESK_BLOCK_8X16,
    VESK_BLOCK_8X8,
    VESK_BLOCK_8X4,
    VESK_BLOCK_4X8,
    VESK_BLOCK_4X4,
    VESK_BLOCK_4X2,
    VESK_BLOCK_2X4,
    VESK_BLOCK_2X2,
};
constexpr int VESK_BLOCK_SIZES = 7;     // sizes of the comparison slots
constexpr int VESK_BIPRED_SIZES = 10;   // sizes of the bi-prediction averages

// Width and height of each block-size index.
constexpr uint8_t vesk_block_width[VESK_BIPRED_SIZES] = {16, 16, 8, 8, 8, 4, 4, 4, 2, 2};
constexpr uint8_t vesk_block_height[VESK_BIPRED_SIZES] = {16, 8, 16, 8, 4, 8, 4, 2, 4, 2};

typedef int (*vesk_pixel_cmp_t)(const pixel *pix1, intptr_t stride1, const pixel *pix2, intptr_t stride2);
typedef void (*vesk_pixel_cmp_x3_t)(const pixel *fenc, const pixel *ref0, const pixel *ref1, const pixel *ref2,
                                    intptr_t ref_stride, int scores[3]);
typedef void (*vesk_pixel_cmp_x4_t)(const pixel *fenc, const pixel *ref0, const pixel *ref1, const pixel *ref2,
                                    const pixel *ref3, intptr_t ref_stride, int scores[4]);
typedef uint64_t (*vesk_pixel_var_t)(const pixel *pix, intptr_t stride);
typedef int (*vesk_pixel_var_diff_t)(const pixel *pix1, intptr_t stride1, const pixel *pix2, intptr_t stride2,
                                     int *ssd);
typedef void (*vesk_pixel_ssd_uv_t)(const pixel *pix1, intptr_t stride1, const pixel *pix2, intptr_t stride2,
                                    int width, int height, uint64_t *ssd_u, uint64_t *ssd_v);
typedef void (*vesk_pixel_ssim_core_t)(const pixel *pix1, intptr_t stride1, const pixel *pix2, intptr_t stride2,
                                       int sums[2][4]);
typedef float (*vesk_pixel_ssim_end_t)(const int (*sum0)[4], const int (*sum1)[4], int count);
typedef int (*vesk_pixel_esa_filter_t)(const int enc_dc[4], const uint16_t *sums, int delta,
                                       const uint16_t *cost_mvx, int16_t *mvs, int width, int thresh);
typedef void (*vesk_pixel_intra_x3_t)(const pixel *fenc, pixel *fdec, int res[3]);
typedef void (*vesk_pixel_intra_x3_8x8_t)(const pixel *fenc, const pixel edge[33], int res[3]);

struct vesk_pixel_functions_t
{
    vesk_pixel_cmp_t sad[VESK_BLOCK_SIZES];
    vesk_pixel_cmp_t ssd[VESK_BLOCK_SIZES];
    vesk_pixel_cmp_t satd[VESK_BLOCK_SIZES];
    vesk_pixel_cmp_t satd8[4];
    vesk_pixel_cmp_t mode_cmp[VESK_BLOCK_SIZES];
    vesk_pixel_cmp_t mode_cmp_unaligned[VESK_BLOCK_SIZES];
    vesk_pixel_cmp_t fullpel_cmp[VESK_BLOCK_SIZES];
    vesk_pixel_cmp_x3_t fullpel_cmp_x3[VESK_BLOCK_SIZES];
    vesk_pixel_cmp_x4_t fullpel_cmp_x4[VESK_BLOCK_SIZES];
    vesk_pixel_cmp_t sad_aligned[VESK_BLOCK_SIZES];  // reference 16-byte aligned
    vesk_pixel_var_diff_t variance_diff_8x8;
    vesk_pixel_var_t variance[4];
    vesk_pixel_var_t hadamard_ac[4];
    vesk_pixel_ssd_uv_t ssd_uv_core;
    vesk_pixel_ssim_core_t ssim_4x4x2_core;
    vesk_pixel_ssim_end_t ssim_end4;
    vesk_pixel_cmp_x3_t sad_x3[VESK_BLOCK_SIZES];
    vesk_pixel_cmp_x4_t sad_x4[VESK_BLOCK_SIZES];
    vesk_pixel_cmp_x3_t satd_x3[VESK_BLOCK_SIZES];
    vesk_pixel_cmp_x4_t satd_x4[VESK_BLOCK_SIZES];
    vesk_pixel_esa_filter_t esa_filter[VESK_BLOCK_SIZES];
    vesk_pixel_intra_x3_t intra_mode_cmp_x3_i16;
    vesk_pixel_intra_x3_t intra_satd_x3_i16;
    vesk_pixel_intra_x3_t intra_sad_x3_i16;
    vesk_pixel_intra_x3_t intra_mode_cmp_x3_i8c;
    vesk_pixel_intra_x3_t intra_satd_x3_i8c;
    vesk_pixel_intra_x3_t intra_sad_x3_i8c;
    vesk_pixel_intra_x3_t intra_mode_cmp_x3_i4;
    vesk_pixel_intra_x3_t intra_satd_x3_i4;
    vesk_pixel_intra_x3_t intra_sad_x3_i4;
    vesk_pixel_intra_x3_8x8_t intra_mode_cmp_x3_i8;
    vesk_pixel_intra_x3_8x8_t intra_satd8_x3_i8;
    vesk_pixel_intra_x3_8x8_t intra_sad_x3_i8;
};

// Fills every slot for the capability flags `cpu`: portable routines first, then the kernels
// each capability level allows, in ascending order, then the aliases between slots.
void vesk_pixel_init(uint32_t cpu, vesk_pixel_functions_t *pf);
// The x86 part of the set-up (common/simd/pixel.cpp).
void vesk_pixel_init_x86(uint32_t cpu, vesk_pixel_functions_t *pf);

// The three- and four-candidate form of a comparison: one call per reference, the source block
// at the fixed stride of the macroblock source buffer.
template <vesk_pixel_cmp_t CMP>
void vesk_pixel_cmp_x3(const pixel *fenc, const pixel *ref0, const pixel *ref1, const pixel *ref2,
                       intptr_t ref_stride, int scores[3])
{
    scores[0] = CMP(fenc, VESK_FENC_STRIDE, ref0, ref_stride);
    scores[1] = CMP(fenc, VESK_FENC_STRIDE, ref1, ref_stride);
    scores[2] = CMP(fenc, VESK_FENC_STRIDE, ref2, ref_stride);
}

template <vesk_pixel_cmp_t CMP>
void vesk_pixel_cmp_x4(const pixel *fenc, const pixel *ref0, const pixel *ref1, const pixel *ref2,
                       const pixel *ref3, intptr_t ref_stride, int scores[4])
{
    scores[0] = CMP(fenc, VESK_FENC_STRIDE, ref0, ref_stride);
    scores[1] = CMP(fenc, VESK_FENC_STRIDE, ref1, ref_stride);
    scores[2] = CMP(fenc, VESK_FENC_STRIDE, ref2, ref_stride);
    scores[3] = CMP(fenc, VESK_FENC_STRIDE, ref3, ref_stride);
}

// Plane-wide measures called by the frame statistics.
uint64_t vesk_pixel_ssd_plane(const vesk_pixel_functions_t *pf, const pixel *pix1, intptr_t stride1,
                              const pixel *pix2, intptr_t stride2, int width, int height);
void vesk_pixel_ssd_uv_plane(const vesk_pixel_functions_t *pf, const pixel *pix1, intptr_t stride1,
                             const pixel *pix2, intptr_t stride2, int width, int height,
                             uint64_t *ssd_u, uint64_t *ssd_v);
// Sum of the SSIM of every 8x8 window at 4-sample steps; `buf` is scratch of
// vesk_ssim_scratch_ints(width) ints. Rows are read 4 columns beyond 4*(width/4) when width/4 is odd.
float vesk_pixel_ssim_plane(const vesk_pixel_functions_t *pf, const pixel *pix1, intptr_t stride1,
                            const pixel *pix2, intptr_t stride2, int width, int height, int *buf);

// Allowances of the comparison slots that callers size their buffers by.
// Scratch of the plane SSIM: two rows of (width / 4 + 3) groups of four sums.
constexpr int vesk_ssim_scratch_ints(int width) { return 2 * ((width >> 2) + 3) * 4; }
// Entries of the candidate array of esa_filter: room for a byte mask of `width` bytes (rounded to
// 16) plus a 4-byte terminator from the first 16-byte boundary after mvs + width bytes, which a
// filter may keep there as scratch.
constexpr int vesk_esa_mvs_entries(int width) { return (width + 15 + ((width + 15) & ~15) + 4 + 1) / 2; }
// Entries of `sums` and `cost_mvx` past `width` that esa_filter may read: the vector filters
// run whole steps of up to 16 positions over a width that is a multiple of 4.
constexpr int VESK_ESA_READ_PAST = 12;

#endif
