// SSE4.1-level SAD kernels: the 4x4 and 8x8 intra forms with their H patterns and the left
// neighbours gathered by byte shuffles (no instruction beyond SSSE3).
#include "common/simd/sad.h"
#include "common/simd/sad_blocks.h"

void vesk_pixel_intra_sad_x3_i4_sse4(const pixel *fenc, pixel *fdec, int res[3])
{
    intra_sad_x3_4<ISA_SSE4>(fenc, fdec, res);
}

void vesk_pixel_intra_sad_x3_i8_sse4(const pixel *fenc, const pixel edge[33], int res[3])
{
    intra_sad_x3_8<ISA_SSE4>(fenc, edge, res);
}
