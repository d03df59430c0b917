// SSE2 SAD kernels: 16-wide blocks a row a register with the source (first) block aligned,
// 8-wide blocks two rows a register; the 64-byte-line variants rebuild straddling rows by byte
// shifts of aligned 16-byte units.
#include "common/simd/sad.h"
#include "common/simd/sad_blocks.h"

VESK_SAD_KERNEL(vesk_pixel_sad_16x16_sse2, 16, 16, ROW_ALIGNED, ROW_UNALIGNED)
VESK_SAD_KERNEL(vesk_pixel_sad_16x8_sse2, 16, 8, ROW_ALIGNED, ROW_UNALIGNED)
VESK_SAD_KERNEL(vesk_pixel_sad_8x16_sse2, 8, 16, ROW_UNALIGNED, ROW_UNALIGNED)
VESK_SAD_KERNEL(vesk_pixel_sad_aligned_16x16_sse2, 16, 16, ROW_ALIGNED, ROW_ALIGNED)
VESK_SAD_KERNEL(vesk_pixel_sad_aligned_16x8_sse2, 16, 8, ROW_ALIGNED, ROW_ALIGNED)

VESK_SAD_X_KERNELS(sse2, 16, 16, ROW_ALIGNED, ROW_UNALIGNED)
VESK_SAD_X_KERNELS(sse2, 16, 8, ROW_ALIGNED, ROW_UNALIGNED)
VESK_SAD_X_KERNELS(sse2, 8, 16, ROW_UNALIGNED, ROW_UNALIGNED)
VESK_SAD_X_KERNELS(sse2, 8, 8, ROW_UNALIGNED, ROW_UNALIGNED)
VESK_SAD_X_KERNELS(sse2, 8, 4, ROW_UNALIGNED, ROW_UNALIGNED)
// The misaligned-operand forms load the last candidate's rows unaligned like the others, so they
// need no MXCSR mode.
VESK_SAD_X_KERNELS(misalign_sse2, 16, 16, ROW_ALIGNED, ROW_UNALIGNED)
VESK_SAD_X_KERNELS(misalign_sse2, 16, 8, ROW_ALIGNED, ROW_UNALIGNED)

VESK_SAD_CACHE64_W16_KERNELS(sse2, false)
VESK_SAD_X_CACHE_KERNELS(cache64_sse2, 8, 16, 64, 8, sse2, cache64_mmx2)

void vesk_pixel_intra_sad_x3_i16_sse2(const pixel *fenc, pixel *fdec, int res[3])
{
    intra_sad_x3_16<ISA_SSE2>(fenc, fdec, res);
}
