// SSSE3 boundary strengths: neighbours by byte alignment, absolute values and the final
// transpose by byte instructions.
#include "common/simd/deblock.h"
#include "common/simd/deblock_filters.h"

void vesk_deblock_strength_ssse3(const uint8_t nnz[40], const int8_t ref[2][40], const int16_t mv[2][40][2],
                                 uint8_t bs[2][4][4], int mvy_limit, int bframe)
{
    strengths<STRENGTH_SSSE3>(nnz, ref, mv, bs, mvy_limit, bframe);
}
