// x86 deblocking kernels.
#ifndef VESK_COMMON_SIMD_DEBLOCK_H
#define VESK_COMMON_SIMD_DEBLOCK_H

#include "common/deblock.h"
#include "common/simd/kernel.h"

// Declares the x86 kernels through one macro per signature, so that versions for different
// instruction sets can share a function pointer. A parameter changed in a macro changes for each
// kernel declared with it, and the definitions must follow. The inter form alone carries tc0, the
// bounds that clip its changes.
#define VESK_DEBLOCK_INTER(name) VESK_KERNEL void name(pixel *pix, int stride, int alpha, int beta, const int8_t *tc0)
#define VESK_DEBLOCK_INTRA(name) VESK_KERNEL void name(pixel *pix, int stride, int alpha, int beta)
// Block (x, y) sits at position 12 + x + 8y of the 40-entry arrays: (0, 0) at 12, its left
// neighbour at 11, the one above at 4, and (3, 3) at 39, the last.
#define VESK_DEBLOCK_STRENGTH(name)                                                                           \
    VESK_KERNEL void name(const uint8_t nnz[40], const int8_t ref[2][40], const int16_t mv[2][40][2],        \
                          uint8_t bs[2][4][4], int mvy_limit, int bframe)

// The MMX2 luma horizontal forms are wrappers over eight-column kernels (tc0[0..1] for their
// eight columns).
VESK_DEBLOCK_INTER(vesk_deblock_luma_horizontal8_mmx2);
VESK_DEBLOCK_INTRA(vesk_deblock_luma_intra_horizontal8_mmx2);
VESK_DEBLOCK_INTER(vesk_deblock_luma_horizontal_mmx2);
VESK_DEBLOCK_INTER(vesk_deblock_luma_vertical_mmx2);
// Each tc0 byte covers four bytes of the edge, which is two interleaved U/V pairs.
VESK_DEBLOCK_INTER(vesk_deblock_chroma_horizontal_mmx2);
VESK_DEBLOCK_INTER(vesk_deblock_chroma_vertical_mmx2);
VESK_DEBLOCK_INTRA(vesk_deblock_luma_intra_horizontal_mmx2);
VESK_DEBLOCK_INTRA(vesk_deblock_luma_intra_vertical_mmx2);
VESK_DEBLOCK_INTRA(vesk_deblock_chroma_intra_horizontal_mmx2);
VESK_DEBLOCK_INTRA(vesk_deblock_chroma_intra_vertical_mmx2);
VESK_DEBLOCK_STRENGTH(vesk_deblock_strength_mmx2);
VESK_DEBLOCK_STRENGTH(vesk_deblock_strength_sse2);
VESK_DEBLOCK_INTER(vesk_deblock_luma_horizontal_sse2);
VESK_DEBLOCK_INTER(vesk_deblock_luma_vertical_sse2);
VESK_DEBLOCK_INTER(vesk_deblock_chroma_horizontal_sse2);
VESK_DEBLOCK_INTER(vesk_deblock_chroma_vertical_sse2);
VESK_DEBLOCK_INTRA(vesk_deblock_luma_intra_horizontal_sse2);
VESK_DEBLOCK_INTRA(vesk_deblock_luma_intra_vertical_sse2);
VESK_DEBLOCK_INTRA(vesk_deblock_chroma_intra_horizontal_sse2);
VESK_DEBLOCK_INTRA(vesk_deblock_chroma_intra_vertical_sse2);
VESK_DEBLOCK_STRENGTH(vesk_deblock_strength_ssse3);

#endif
