// MMX2 SAD kernels: SSE2 on XMM registers, no alignment demand on any block; the cache-line
// variants rebuild straddling rows from aligned 8-byte units.
#include "common/simd/sad.h"
#include "common/simd/sad_blocks.h"

// Turns the shared templates into named kernels, with block size, load mode and level fixed at
// compile time. A cache-line kernel tests only the first reference row's address: if that row
// crosses no line, the plain kernel of the same size runs, otherwise each row is rebuilt from its
// own address, so both paths give the same sum at any stride. The intra functions each pass
// straight to one template and share no state.
VESK_SAD_KERNEL(vesk_pixel_sad_16x16_mmx2, 16, 16, ROW_UNALIGNED, ROW_UNALIGNED)
VESK_SAD_KERNEL(vesk_pixel_sad_16x8_mmx2, 16, 8, ROW_UNALIGNED, ROW_UNALIGNED)
VESK_SAD_KERNEL(vesk_pixel_sad_8x16_mmx2, 8, 16, ROW_UNALIGNED, ROW_UNALIGNED)
VESK_SAD_KERNEL(vesk_pixel_sad_8x8_mmx2, 8, 8, ROW_UNALIGNED, ROW_UNALIGNED)
VESK_SAD_KERNEL(vesk_pixel_sad_8x4_mmx2, 8, 4, ROW_UNALIGNED, ROW_UNALIGNED)
VESK_SAD_KERNEL(vesk_pixel_sad_4x8_mmx2, 4, 8, ROW_UNALIGNED, ROW_UNALIGNED)
VESK_SAD_KERNEL(vesk_pixel_sad_4x4_mmx2, 4, 4, ROW_UNALIGNED, ROW_UNALIGNED)

VESK_SAD_X_KERNELS(mmx2, 16, 16, ROW_UNALIGNED, ROW_UNALIGNED)
VESK_SAD_X_KERNELS(mmx2, 16, 8, ROW_UNALIGNED, ROW_UNALIGNED)
VESK_SAD_X_KERNELS(mmx2, 8, 16, ROW_UNALIGNED, ROW_UNALIGNED)
VESK_SAD_X_KERNELS(mmx2, 8, 8, ROW_UNALIGNED, ROW_UNALIGNED)
VESK_SAD_X_KERNELS(mmx2, 8, 4, ROW_UNALIGNED, ROW_UNALIGNED)
VESK_SAD_X_KERNELS(mmx2, 4, 8, ROW_UNALIGNED, ROW_UNALIGNED)
VESK_SAD_X_KERNELS(mmx2, 4, 4, ROW_UNALIGNED, ROW_UNALIGNED)

#define VESK_SAD_CACHE_UNITS(line, w, h)                                                                    \
    int vesk_pixel_sad_##w##x##h##_cache##line##_mmx2(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb) \
    {                                                                                                       \
        return sad_cache_units<w, h, line, vesk_pixel_sad_##w##x##h##_mmx2>(a, sa, b, sb);                  \
    }
#define VESK_SAD_CACHE_UNITS_SIZES(line) \
    VESK_SAD_CACHE_UNITS(line, 16, 16)   \
    VESK_SAD_CACHE_UNITS(line, 16, 8)    \
    VESK_SAD_CACHE_UNITS(line, 8, 16)    \
    VESK_SAD_CACHE_UNITS(line, 8, 8)     \
    VESK_SAD_CACHE_UNITS(line, 8, 4)     \
    VESK_SAD_X_CACHE_KERNELS(cache##line##_mmx2, 16, 16, line, 16, mmx2, cache##line##_mmx2) \
    VESK_SAD_X_CACHE_KERNELS(cache##line##_mmx2, 16, 8, line, 16, mmx2, cache##line##_mmx2)  \
    VESK_SAD_X_CACHE_KERNELS(cache##line##_mmx2, 8, 16, line, 8, mmx2, cache##line##_mmx2)  \
    VESK_SAD_X_CACHE_KERNELS(cache##line##_mmx2, 8, 8, line, 8, mmx2, cache##line##_mmx2)
VESK_SAD_CACHE_UNITS_SIZES(32)
VESK_SAD_CACHE_UNITS_SIZES(64)

void vesk_pixel_intra_sad_x3_i16_mmx2(const pixel *fenc, pixel *fdec, int res[3])
{
    // DC is (top sum + left sum + 16) >> 5: a top row of 100s and a left column of 50s give 2,416
    // >> 5 = 75.
    intra_sad_x3_16<ISA_MMX2>(fenc, fdec, res);
}

void vesk_pixel_intra_sad_x3_i8c_mmx2(const pixel *fenc, pixel *fdec, int res[3])
{
    // The upper-right quarter takes its DC from the top alone and the lower-left from the left
    // alone; the other two average both edges.
    intra_sad_x3_8c<ISA_MMX2>(fenc, fdec, res);
}

void vesk_pixel_intra_sad_x3_i4_mmx2(const pixel *fenc, pixel *fdec, int res[3])
{
    // At this level the left neighbours are read one byte at a time, so nothing further left is
    // touched.
    intra_sad_x3_4<ISA_MMX2>(fenc, fdec, res);
}

void vesk_pixel_intra_sad_x3_i8_mmx2(const pixel *fenc, const pixel edge[33], int res[3])
{
    // The left edge is stored bottom up: row 0 predicts from edge[14], row 7 from edge[7]. The
    // corner, edge[15], is not read.
    intra_sad_x3_8<ISA_MMX2>(fenc, edge, res);
}
