// MMX2 deblocking kernels: SSE2 on XMM registers, eight lines of an edge at a time.
#include "common/simd/deblock.h"
#include "common/simd/deblock_filters.h"

// Alpha or beta 0 filters nothing (no difference is below it); the byte masks would take 0 - 1
// as 255, so these kernels return first.

void vesk_deblock_luma_horizontal8_mmx2(pixel *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    if (alpha && beta)
        luma_horizontal<8>(pix, stride, alpha, beta, spread_tc<2>(tc0));
}

void vesk_deblock_luma_horizontal_mmx2(pixel *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    vesk_deblock_luma_horizontal8_mmx2(pix, stride, alpha, beta, tc0);
    vesk_deblock_luma_horizontal8_mmx2(pix + 8, stride, alpha, beta, tc0 + 2);
}

void vesk_deblock_luma_intra_horizontal8_mmx2(pixel *pix, int stride, int alpha, int beta)
{
    if (alpha && beta)
        luma_intra_horizontal<8>(pix, stride, alpha, beta);
}

void vesk_deblock_luma_intra_horizontal_mmx2(pixel *pix, int stride, int alpha, int beta)
{
    vesk_deblock_luma_intra_horizontal8_mmx2(pix, stride, alpha, beta);
    vesk_deblock_luma_intra_horizontal8_mmx2(pix + 8, stride, alpha, beta);
}

// The vertical forms: two halves of eight rows.
void vesk_deblock_luma_vertical_mmx2(pixel *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    if (!alpha || !beta)
        return;
    for (int h = 0; h < 2; h++)
        luma_vertical<8>(pix + 8 * h * stride, stride, alpha, beta, spread_tc<2>(tc0 + 2 * h));
}

void vesk_deblock_luma_intra_vertical_mmx2(pixel *pix, int stride, int alpha, int beta)
{
    if (!alpha || !beta)
        return;
    for (int h = 0; h < 2; h++)
        luma_intra_vertical<8>(pix + 8 * h * stride, stride, alpha, beta);
}

// Chroma: two halves of eight bytes (horizontal edges) or four rows (vertical edges).
void vesk_deblock_chroma_horizontal_mmx2(pixel *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    if (!alpha || !beta)
        return;
    for (int h = 0; h < 2; h++)
        chroma_horizontal<8>(pix + 8 * h, stride, alpha, beta, spread_tc<2>(tc0 + 2 * h));
}

void vesk_deblock_chroma_vertical_mmx2(pixel *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    if (!alpha || !beta)
        return;
    for (int h = 0; h < 2; h++)
        chroma_vertical<4>(pix + 4 * h * stride, stride, alpha, beta, spread_tc<2>(tc0 + 2 * h));
}

void vesk_deblock_chroma_intra_horizontal_mmx2(pixel *pix, int stride, int alpha, int beta)
{
    if (!alpha || !beta)
        return;
    for (int h = 0; h < 2; h++)
        chroma_intra_horizontal<8>(pix + 8 * h, stride, alpha, beta);
}

void vesk_deblock_chroma_intra_vertical_mmx2(pixel *pix, int stride, int alpha, int beta)
{
    if (!alpha || !beta)
        return;
    for (int h = 0; h < 2; h++)
        chroma_intra_vertical<4>(pix + 4 * h * stride, stride, alpha, beta);
}

void vesk_deblock_strength_mmx2(const uint8_t nnz[40], const int8_t ref[2][40], const int16_t mv[2][40][2],
                                uint8_t bs[2][4][4], int mvy_limit, int bframe)
{
    strengths<STRENGTH_ROWS>(nnz, ref, mv, bs, mvy_limit, bframe);
}
