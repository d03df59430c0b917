// SSSE3 motion-compensation kernels: byte-align shifts, byte shuffles and byte multiply-adds.
#include "common/simd/mc_block.h"

// ---- the 64-byte-line average of widths 12 and 16 ----

namespace {

// 16 bytes from offset O of the aligned block at p (and the block after it).
template <int O>
inline __m128i aligned_at(const pixel *p)
{
    const __m128i lo = _mm_load_si128((const __m128i *)p);
    if constexpr (O == 0)
        return lo;
    else
        return _mm_alignr_epi8(_mm_load_si128((const __m128i *)(p + 16)), lo, O);
}

// Body K: the first source at offset K / 2 of its aligned block, the second at K / 2 + (K & 1)
// (the next block's start for K = 31); p1, p2 are the sources' aligned blocks.
template <int K>
void avg2_w16_body(pixel *dst, intptr_t dst_stride, const pixel *p1, intptr_t src_stride, const pixel *p2, int height)
{
    constexpr int O1 = K >> 1, O2 = (O1 + (K & 1)) & 15;
    for (int y = 0; y < height; y++, dst += dst_stride, p1 += src_stride, p2 += src_stride)
        store<16>(dst, _mm_avg_epu8(aligned_at<O1>(p1), aligned_at<O2>(p2)));
}

template <size_t... K>
constexpr std::array<vesk_mc_avg2_fn *, 32> avg2_w16_bodies(std::index_sequence<K...>)
{
    return {avg2_w16_body<(int)K>...};
}
constexpr std::array<vesk_mc_avg2_fn *, 32> avg2_w16_body_table = avg2_w16_bodies(std::make_index_sequence<32>());

} // namespace

// All loads aligned, none across a line. The sources lie 0 or 1 byte apart modulo 32 (planes of one
// frame a multiple of 64 bytes apart, the stride a multiple of 64), so k = (a1 + a2) mod 32 is
// twice the first source's offset in its block plus that difference; other pairs take the
// unaligned kernel.
void vesk_mc_avg2_w16_cache64_ssse3(pixel *dst, intptr_t dst_stride, const pixel *src1, intptr_t src_stride,
                                    const pixel *src2, int height)
{
    const uintptr_t a1 = (uintptr_t)src1, a2 = (uintptr_t)src2;
    if (((a2 - a1) & 31) > 1)
        return avg2_rows<16, 16>(dst, dst_stride, src1, src_stride, src2, height);
    avg2_w16_body_table[(a1 + a2) & 31](dst, dst_stride, src1 - (a1 & 15), src_stride, src2 - (a2 & 15), height);
}

// ---- luma wrappers ----

namespace {

const copy_table_t copy_sse2 = {nullptr, vesk_mc_copy_w4_mmx, vesk_mc_copy_w8_mmx, nullptr, vesk_mc_copy_w16_sse2,
                                nullptr};
const avg2_table_t avg2_cache64_ssse3 = {nullptr,
                                         vesk_mc_avg2_w4_mmx2,
                                         vesk_mc_avg2_w8_cache64_mmx2,
                                         vesk_mc_avg2_w16_cache64_ssse3,
                                         vesk_mc_avg2_w16_cache64_ssse3,
                                         vesk_mc_avg2_w20_cache64_sse2};

} // namespace

VESK_MC_LUMA(vesk_mc_luma_cache64_ssse3, avg2_cache64_ssse3, copy_sse2)
VESK_MC_LUMA_REFERENCE(vesk_mc_luma_reference_cache64_ssse3, avg2_cache64_ssse3)

// ---- bi-prediction ----

VESK_MC_BIPRED(vesk_mc_bipred_avg_16x16_ssse3, bipred_avg<16, 16, 16, 16, true>)
VESK_MC_BIPRED(vesk_mc_bipred_avg_16x8_ssse3, bipred_avg<16, 8, 16, 16, true>)
VESK_MC_BIPRED(vesk_mc_bipred_avg_8x16_ssse3, bipred_avg<8, 16, 8, 16, true>)
VESK_MC_BIPRED(vesk_mc_bipred_avg_8x8_ssse3, bipred_avg<8, 8, 8, 16, true>)
VESK_MC_BIPRED(vesk_mc_bipred_avg_8x4_ssse3, bipred_avg<8, 4, 8, 16, true>)
VESK_MC_BIPRED(vesk_mc_bipred_avg_4x8_ssse3, bipred_avg<4, 8, 8, 16, true>)
VESK_MC_BIPRED(vesk_mc_bipred_avg_4x4_ssse3, bipred_avg<4, 4, 8, 16, true>)
VESK_MC_BIPRED(vesk_mc_bipred_avg_4x2_ssse3, bipred_avg<4, 2, 8, 16, true>)

// ---- explicit weighting (the shifted-scale layout of vesk_mc_weight_setup_ssse3) ----

VESK_MC_WEIGHT(vesk_mc_weight_w4_ssse3, weight_rows<WEIGHT_SHIFTED, 4, 16>)
VESK_MC_WEIGHT(vesk_mc_weight_w8_ssse3, weight_rows<WEIGHT_SHIFTED, 8, 16>)
VESK_MC_WEIGHT(vesk_mc_weight_w16_ssse3, weight_rows<WEIGHT_SHIFTED, 16, 16>)
VESK_MC_WEIGHT(vesk_mc_weight_w20_ssse3, weight_rows<WEIGHT_SHIFTED, 20, 16>)

// ---- chroma ----

VESK_MC_CHROMA(vesk_mc_chroma_ssse3, CHROMA_PAIRS)
VESK_MC_CHROMA(vesk_mc_chroma_cache64_ssse3, CHROMA_PAIRS_CACHE64)

// ---- half-sample filter ----

void vesk_mc_halfpel_v_ssse3(pixel *dst, const pixel *src, int16_t *buf, intptr_t stride, int width)
{
    halfpel_vertical<16, true>(dst, src, buf, stride, width);
}

void vesk_mc_halfpel_c_ssse3(pixel *dst, const int16_t *buf, int width)
{
    halfpel_centre<16, CENTRE_ALIGNR>(dst, buf, width);
}

void vesk_mc_halfpel_h_ssse3(pixel *dst, const pixel *src, int width) { halfpel_horizontal<16, true>(dst, src, width); }

VESK_MC_HALFPEL(vesk_mc_halfpel_filter_ssse3,
                halfpel_driver<vesk_mc_halfpel_v_ssse3, vesk_mc_halfpel_c_ssse3, vesk_mc_halfpel_h_ssse3, 16>)
