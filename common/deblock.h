// Deblocking filter primitives: edge filters, boundary strengths and the filter tables.
//
// The pixel pointer of an edge filter is the first q sample (right of or below the edge, on
// its first line). Luma edges are 16 lines long; chroma filters work on the interleaved U/V
// plane and cover 8 lines of both planes. tc0[i] clips the i-th quarter of the edge; a
// negative tc0 (luma) or one of 0 or less (chroma) leaves that quarter alone.
#ifndef VESK_COMMON_DEBLOCK_H
#define VESK_COMMON_DEBLOCK_H

#include "common/defs.h"

typedef void (*vesk_deblock_inter_t)(pixel *pix, int stride, int alpha, int beta, const int8_t *tc0);
typedef void (*vesk_deblock_intra_t)(pixel *pix, int stride, int alpha, int beta);

// Vertical slots filter across a vertical edge (p and q side by side in a row), horizontal
// slots across a horizontal edge (p above q).
struct vesk_deblock_functions_t
{
    vesk_deblock_inter_t luma_vertical;
    vesk_deblock_inter_t luma_horizontal;
    vesk_deblock_inter_t chroma_vertical;
    vesk_deblock_inter_t chroma_horizontal;
    vesk_deblock_intra_t luma_intra_vertical;
    vesk_deblock_intra_t luma_intra_horizontal;
    vesk_deblock_intra_t chroma_intra_vertical;
    vesk_deblock_intra_t chroma_intra_horizontal;
    // bs[dir][edge][i] from the neighbour cache (eight entries a row, the macroblock's 4x4
    // block x, y at 12 + x + 8y); dir 0 vertical edges, edge 0 the macroblock's own boundary.
    void (*strength)(const uint8_t nnz[40], const int8_t ref[2][40], const int16_t mv[2][40][2],
                     uint8_t bs[2][4][4], int mvy_limit, int bframe);
};

// alpha, beta and tC0 by index; valid for indices -24..63 so that QP 0..51 plus an offset of
// -12..12 (held doubled) needs no clipping. vesk_deblock_tc0[index][bS] for bS 0..3.
extern const uint8_t *const vesk_deblock_alpha;
extern const uint8_t *const vesk_deblock_beta;
extern const int8_t (*const vesk_deblock_tc0)[4];

void vesk_deblock_init(uint32_t cpu, vesk_deblock_functions_t *pf);
// The x86 part of the set-up (common/simd/deblock.cpp).
void vesk_deblock_init_x86(uint32_t cpu, vesk_deblock_functions_t *pf);

// The edge step with the slice's alpha and beta offsets: alpha, beta and tC0 (plus one for
// chroma) of qp for four strengths below 4, then the normal filter; nothing when all
// strengths are 0 or alpha or beta is 0.
void vesk_deblock_edge_offsets(pixel *pix, int stride, const uint8_t bs[4], int qp, int alpha_offset,
                               int beta_offset, int b_chroma, vesk_deblock_inter_t pf_inter);

// ---- deblocking of rows and macroblocks ----
// The edge step with the current slice header's offsets.
void vesk_deblock_edge(vesk_encoder_t *h, pixel *pix, int stride, const uint8_t bs[4], int qp, int b_chroma,
                       vesk_deblock_inter_t pf_inter);
// Filters every edge of macroblock row mb_y of the reconstruction frame (with interlaced coding
// rows mb_y and mb_y + 1, mb_y even), except the bottom edge.
void vesk_deblock_row(vesk_encoder_t *h, int mb_y);
// Filters the inner luma edges of the current macroblock in the reconstruction buffer.
void vesk_deblock_macroblock_rd(vesk_encoder_t *h);
// ---- end of deblocking of rows and macroblocks ----

// Portable routines.
void vesk_deblock_luma_vertical(pixel *pix, int stride, int alpha, int beta, const int8_t *tc0);
void vesk_deblock_luma_horizontal(pixel *pix, int stride, int alpha, int beta, const int8_t *tc0);
void vesk_deblock_chroma_vertical(pixel *pix, int stride, int alpha, int beta, const int8_t *tc0);
void vesk_deblock_chroma_horizontal(pixel *pix, int stride, int alpha, int beta, const int8_t *tc0);
void vesk_deblock_luma_intra_vertical(pixel *pix, int stride, int alpha, int beta);
void vesk_deblock_luma_intra_horizontal(pixel *pix, int stride, int alpha, int beta);
void vesk_deblock_chroma_intra_vertical(pixel *pix, int stride, int alpha, int beta);
void vesk_deblock_chroma_intra_horizontal(pixel *pix, int stride, int alpha, int beta);
void vesk_deblock_strength(const uint8_t nnz[40], const int8_t ref[2][40], const int16_t mv[2][40][2],
                           uint8_t bs[2][4][4], int mvy_limit, int bframe);

#endif
