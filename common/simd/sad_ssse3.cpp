// SSSE3 SAD kernels: the 64-byte-line variants by byte alignment of aligned 16-byte units, and
// the intra forms that broadcast neighbours by byte shuffles.
#include "common/simd/sad.h"
#include "common/simd/sad_blocks.h"

int vesk_pixel_sad_16x16_cache64_ssse3(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)
{
    return sad_cache64_w16<16, true, vesk_pixel_sad_16x16_sse2>(a, sa, b, sb);
}

int vesk_pixel_sad_16x8_cache64_ssse3(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)
{
    return sad_cache64_w16<8, true, vesk_pixel_sad_16x8_sse2>(a, sa, b, sb);
}

VESK_SAD_X_CACHE_KERNELS(cache64_ssse3, 16, 16, 64, 16, sse2, cache64_ssse3)
VESK_SAD_X_CACHE_KERNELS(cache64_ssse3, 16, 8, 64, 16, sse2, cache64_ssse3)

void vesk_pixel_intra_sad_x3_i16_ssse3(const pixel *fenc, pixel *fdec, int res[3])
{
    intra_sad_x3_16<INTRA_SSSE3>(fenc, fdec, res);
}

void vesk_pixel_intra_sad_x3_i8c_ssse3(const pixel *fenc, pixel *fdec, int res[3])
{
    intra_sad_x3_8c<INTRA_SSSE3>(fenc, fdec, res);
}
