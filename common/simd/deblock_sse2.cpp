// SSE2 deblocking kernels: all sixteen lines of an edge at once.
#include "common/simd/deblock.h"
#include "common/simd/deblock_filters.h"

// Alpha or beta 0 filters nothing; the byte masks would take 0 - 1 as 255, so each returns first.

void vesk_deblock_luma_horizontal_sse2(pixel *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    // Both thresholds must be nonzero: alpha 40 with beta 0 skips the call, so pix stays as it was
    // and tc0 is not even read, because spread_tc runs only inside the branch.
    if (alpha && beta)
        luma_horizontal<16>(pix, stride, alpha, beta, spread_tc<4>(tc0));
}

void vesk_deblock_luma_vertical_sse2(pixel *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    if (alpha && beta)
        luma_vertical<16>(pix, stride, alpha, beta, spread_tc<4>(tc0));
}

void vesk_deblock_chroma_horizontal_sse2(pixel *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    if (alpha && beta)
        chroma_horizontal<16>(pix, stride, alpha, beta, spread_tc<4>(tc0));
}

void vesk_deblock_chroma_vertical_sse2(pixel *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    // The count here is 8, against 16 in the horizontal chroma kernel, while tc0 is still spread
    // with 4; the two chroma directions are therefore not interchangeable.
    if (alpha && beta)
        chroma_vertical<8>(pix, stride, alpha, beta, spread_tc<4>(tc0));
}

void vesk_deblock_luma_intra_horizontal_sse2(pixel *pix, int stride, int alpha, int beta)
{
    // The intra kernels take no tc0, so alpha and beta are the only limits passed on to the
    // filter.
    if (alpha && beta)
        luma_intra_horizontal<16>(pix, stride, alpha, beta);
}

void vesk_deblock_luma_intra_vertical_sse2(pixel *pix, int stride, int alpha, int beta)
{
    if (alpha && beta)
        luma_intra_vertical<16>(pix, stride, alpha, beta);
}

void vesk_deblock_chroma_intra_horizontal_sse2(pixel *pix, int stride, int alpha, int beta)
{
    if (alpha && beta)
        chroma_intra_horizontal<16>(pix, stride, alpha, beta);
}

void vesk_deblock_chroma_intra_vertical_sse2(pixel *pix, int stride, int alpha, int beta)
{
    // As with the other chroma pair, the vertical form uses 8 where the horizontal one uses 16.
    if (alpha && beta)
        chroma_intra_vertical<8>(pix, stride, alpha, beta);
}

// There is no alpha or beta here, hence no early return: the strengths are computed on every call.
// The SSSE3 kernel instantiates the same template with another tag, so a change to strengths
// affects both.
void vesk_deblock_strength_sse2(const uint8_t nnz[40], const int8_t ref[2][40], const int16_t mv[2][40][2],
                                uint8_t bs[2][4][4], int mvy_limit, int bframe)
{
    strengths<STRENGTH_SSE2>(nnz, ref, mv, bs, mvy_limit, bframe);
}
