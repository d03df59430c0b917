// MMX block copies: rows moved in 4- and 8-byte units.
#include "common/simd/mc_block.h"

void vesk_mc_copy_w4_mmx(pixel *dst, intptr_t dst_stride, const pixel *src, intptr_t src_stride, int height)
{
    // The block width is fixed at compile time by the first template argument, so callers choose
    // only the height.
    copy_rows<4, 8, false>(dst, dst_stride, src, src_stride, height);
}

void vesk_mc_copy_w8_mmx(pixel *dst, intptr_t dst_stride, const pixel *src, intptr_t src_stride, int height)
{
    copy_rows<8, 8, false>(dst, dst_stride, src, src_stride, height);
}

void vesk_mc_copy_w16_mmx(pixel *dst, intptr_t dst_stride, const pixel *src, intptr_t src_stride, int height)
{
    // Only the first template argument differs from the narrower copies; pointers and strides pass
    // through unchecked.
    copy_rows<16, 8, false>(dst, dst_stride, src, src_stride, height);
}
