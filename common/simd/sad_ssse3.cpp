// SSSE3 SAD kernels: the 64-byte-line variants by byte alignment of aligned 16-byte units, and
// the intra forms that broadcast neighbours by byte shuffles.
#include "common/simd/sad.h"
#include "common/simd/sad_blocks.h"

VESK_SAD_CACHE64_W16_KERNELS(ssse3, true)

void vesk_pixel_intra_sad_x3_i16_ssse3(const pixel *fenc, pixel *fdec, int res[3])
{
    intra_sad_x3_16<ISA_SSSE3>(fenc, fdec, res);
}

void vesk_pixel_intra_sad_x3_i8c_ssse3(const pixel *fenc, pixel *fdec, int res[3])
{
    intra_sad_x3_8c<ISA_SSSE3>(fenc, fdec, res);
}
