// Motion compensation, weighted prediction and plane-building primitives and their table.
#ifndef VESK_COMMON_MC_H
#define VESK_COMMON_MC_H

#include "common/pixel.h"

struct vesk_weight_t;

// Half-sample planes (0 full, 1 horizontal, 2 vertical, 3 centre) whose average gives the
// quarter-sample position ((mvy & 3) << 2) | (mvx & 3).
constexpr uint8_t vesk_hpel_ref0[16] = {0, 1, 1, 1, 0, 1, 1, 1, 2, 3, 3, 3, 0, 1, 1, 1};
constexpr uint8_t vesk_hpel_ref1[16] = {0, 0, 0, 0, 2, 2, 3, 2, 2, 2, 3, 2, 2, 2, 3, 2};

// A weighting function of one block width: entry width >> 2 of a six-entry table (2, 4, 8, 12, 16, 20).
typedef void (*vesk_weight_fn_t)(pixel *dst, intptr_t dst_stride, const pixel *src, intptr_t src_stride,
                                 const vesk_weight_t *weight, int height);
constexpr int VESK_WEIGHT_WIDTHS = 6;

// Explicit weighting of one reference plane. The two word groups are prepared by the weight_setup
// slot for the vector kernels, which load them with aligned loads.
struct alignas(16) vesk_weight_t
{
    int16_t scale_words[8];   // offset-only weighting: each of the 16 bytes holds |i_offset|
    int16_t offset_words[8];
    int i_denom;              // 0..7
    int i_scale;              // -128..127
    int i_offset;             // -128..127
    const vesk_weight_fn_t *weight_table;  // null: not weighted
};

struct vesk_mc_functions_t
{
    void (*luma)(pixel *dst, intptr_t dst_stride, pixel *const planes[4], intptr_t src_stride, int mvx, int mvy,
                 int width, int height, const vesk_weight_t *weight);
    // Returns the prediction: `dst`, or a pointer into the plane (then *dst_stride = src_stride).
    pixel *(*luma_reference)(pixel *dst, intptr_t *dst_stride, pixel *const planes[4], intptr_t src_stride,
                             int mvx, int mvy, int width, int height, const vesk_weight_t *weight);
    void (*chroma)(pixel *dst_u, pixel *dst_v, intptr_t dst_stride, const pixel *src, intptr_t src_stride,
                   int mvx, int mvy, int width, int height);
    void (*bipred_avg[VESK_BIPRED_SIZES])(pixel *dst, intptr_t dst_stride, const pixel *src1, intptr_t src1_stride,
                                          const pixel *src2, intptr_t src2_stride, int weight1);
    void (*copy[VESK_BLOCK_SIZES])(pixel *dst, intptr_t dst_stride, const pixel *src, intptr_t src_stride,
                                   int height);
    void (*copy_16x16_unaligned)(pixel *dst, intptr_t dst_stride, const pixel *src, intptr_t src_stride,
                                 int height);
    void (*uv_store_8x8x2)(pixel *dst, intptr_t dst_stride, const pixel *src_u, const pixel *src_v);
    void (*uv_load_fenc_8x8x2)(pixel *dst, const pixel *src, intptr_t src_stride);
    void (*uv_load_fdec_8x8x2)(pixel *dst, const pixel *src, intptr_t src_stride);
    void (*plane_copy)(pixel *dst, intptr_t dst_stride, const pixel *src, intptr_t src_stride, int width,
                       int height);
    void (*plane_interleave)(pixel *dst, intptr_t dst_stride, const pixel *src_u, intptr_t src_u_stride,
                             const pixel *src_v, intptr_t src_v_stride, int width, int height);
    void (*plane_deinterleave)(pixel *dst_u, intptr_t dst_u_stride, pixel *dst_v, intptr_t dst_v_stride,
                               const pixel *src, intptr_t src_stride, int width, int height);
    void (*halfpel_filter)(pixel *dsth, pixel *dstv, pixel *dstc, const pixel *src, intptr_t stride, int width,
                           int height, int16_t *buf);
    void (*prefetch_fenc)(const pixel *pix_y, intptr_t stride_y, const pixel *pix_uv, intptr_t stride_uv, int mb_x);
    void (*prefetch_reference)(const pixel *pix, intptr_t stride, int parity);
    void *(*copy_aligned)(void *dst, const void *src, size_t size);
    void (*zero_aligned)(void *dst, size_t size);
    void (*integral_h4)(uint16_t *sum, const pixel *pix, intptr_t stride);
    void (*integral_h8)(uint16_t *sum, const pixel *pix, intptr_t stride);
    void (*integral_v4)(uint16_t *sum8, uint16_t *sum4, intptr_t stride);
    void (*integral_v8)(uint16_t *sum8, intptr_t stride);
    void (*lowres_build)(const pixel *src0, pixel *dst0, pixel *dsth, pixel *dstv, pixel *dstc,
                         intptr_t src_stride, intptr_t dst_stride, int width, int height);
    const vesk_weight_fn_t *weight_table;
    const vesk_weight_fn_t *offset_add_table;
    const vesk_weight_fn_t *offset_sub_table;
    // Prepares `weight` (from i_denom, i_scale, i_offset) for the weighting functions of `mc`.
    void (*weight_setup)(const vesk_mc_functions_t *mc, vesk_weight_t *weight);
    void (*mbtree_propagate)(int *dst, const uint16_t *propagate_in, const uint16_t *intra_costs,
                             const uint16_t *inter_costs, const uint16_t *inv_qscales, int len);
};

// Fills every slot for the capability flags `cpu`, portable routines first.
void vesk_mc_init(uint32_t cpu, vesk_mc_functions_t *mc);

// The x86 part of the set-up (common/simd/mc.cpp).
void vesk_mc_init_x86(uint32_t cpu, vesk_mc_functions_t *mc);
// A pure offset (scale 1 << denom) takes the offset tables of `mc`: true when `w` is one, its
// words then hold |offset| for a saturating byte add or subtract.
bool vesk_mc_weight_setup_offset(const vesk_mc_functions_t *mc, vesk_weight_t *w);

// Prepare a record's words for the MMX2/SSE2 and for the SSSE3 weighting kernels.
void vesk_mc_weight_setup_mmx2(const vesk_mc_functions_t *mc, vesk_weight_t *weight);
void vesk_mc_weight_setup_ssse3(const vesk_mc_functions_t *mc, vesk_weight_t *weight);

// Portable weighting of a block of any width; dst may equal src.
void vesk_mc_weight_block(pixel *dst, intptr_t dst_stride, const pixel *src, intptr_t src_stride,
                          const vesk_weight_t *weight, int width, int height);

// Allowances that buffers handed to these slots must keep, so that vector kernels fit the same buffers:
// - plane_copy, plane_deinterleave and the half-pel rows may write up to this many bytes past
//   the width of a row (the frame planes' horizontal padding covers it);
constexpr int VESK_MC_ROW_OVERWRITE = 16;
// - mbtree_propagate works on whole groups of four: its arrays hold len + 3 entries;
constexpr int VESK_MBTREE_LEN_SLACK = 3;
// - the half-pel scratch for a picture `width` samples wide, in bytes (the filter runs from 8
//   columns left of the picture over width + 16 columns).
constexpr int vesk_halfpel_scratch_bytes(int width) { return (width + 48) * 2; }
//
// The block slots (the kernel checker holds each kernel to these, tests/common/checkasm_mc_block.h):
// - luma, luma_reference: widths 4, 8, 16 (luma_reference also 12 and 20); each source row may be
//   read up to 15 bytes before and after the block (the cache-line forms load aligned units), and
//   an odd row count reads and writes one row more; a 12-wide block is written 16 wide. The two
//   planes of an average must lie 0 or 1 byte apart modulo 64 with a stride that is a multiple of
//   the cache line (a frame's planes are allocated so).
// - chroma: the rows of the block and the one below, from 6 bytes before to 8 bytes past the
//   interleaved bytes a row needs; a 2-wide block may be written 4 wide. The source is an
//   interleaved row (even address, stride a multiple of 16).
// - bipred_avg: a 4-wide block's second prediction may be read 4 bytes past each row.
// - the weighting tables: entry 0 (2-wide) reads and writes 4 bytes a row, entry 3 (12-wide) 16,
//   and an odd row count one row more; source and destination may be the same block.
// - halfpel_filter: source and destinations share their alignment modulo 16 and the stride is a
//   multiple of 16; from the source rounded down to 16 bytes (A) over the width widened to whole
//   16-byte units (E), it reads rows -2 .. +3 from A - 16 to E + 16 and writes from A to E (and
//   the vertical plane from 2 columns left to 3 right of the span); the scratch holds the 16-bit
//   sums of E - A + 16 columns, 16-byte aligned. Centre values whose sums lie within 2 columns
//   of A or 3 of E are unspecified (the frame's filter span starts and ends 8 columns out).
// - copy[16x16]: source and destination 16-byte aligned; the other copies any alignment.

#endif
