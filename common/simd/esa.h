// The successive-elimination candidate filter as a template over the level and the number of DC
// sums, for the pixel_<level>.cpp sources. Internal linkage, with the lane helpers of hadamard.h.
//
// The measure of a position (the DC differences, at most 65,280, plus the vector cost, at most
// 65,535) can pass 65,535, and the lanes are 16 bits. Two ranges of thresholds keep it exact:
// - thresh up to 65,535: the measure saturated at 65,535 is below thresh exactly when the measure is;
// - thresh above: the measure less 65,535 (saturated at 0) is below thresh - 65,535 (saturated at
//   65,535) exactly when the measure is below thresh.
// So the kernels keep the positions the portable filter keeps for every threshold. Steps of 4,
// 8 or 16 positions read `sums` and `cost_mvx` up to VESK_ESA_READ_PAST entries past `width` (a
// multiple of 4); the SSSE3 forms store up to 7 entries past the last kept index, at most 3 past
// the width, which the candidate array has room for (vesk_esa_mvs_entries).
#ifndef VESK_COMMON_SIMD_ESA_H
#define VESK_COMMON_SIMD_ESA_H

#include "common/simd/hadamard.h"

#include <algorithm>

namespace {

// LANES (4 or 8) consecutive 16-bit values.
template <int LANES>
inline __m128i load_words(const uint16_t *p)
{
    if constexpr (LANES == 4)
        return _mm_loadl_epi64((const __m128i *)p);
    else
        return _mm_loadu_si128((const __m128i *)p);
}

// The sum of the N DC differences at LANES positions from `sums` (values of at most 16,320, so
// the differences fit signed words and the sum fits unsigned ones).
template <int L, int N, int LANES>
inline __m128i esa_dc_differences(const uint16_t *sums, intptr_t delta, const __m128i dc[4])
{
    auto term = [](const uint16_t *p, __m128i d) { return abs16<L>(_mm_sub_epi16(d, load_words<LANES>(p))); };
    __m128i s = term(sums, dc[0]);
    if constexpr (N == 2)
        s = _mm_add_epi16(s, term(sums + delta, dc[1]));
    if constexpr (N == 4)
        s = _mm_add_epi16(_mm_add_epi16(s, term(sums + 8, dc[1])),
                          _mm_add_epi16(term(sums + delta, dc[2]), term(sums + delta + 8, dc[3])));
    return s;
}

// The word lanes whose measure (DC differences d plus cost) is below the threshold word t, as
// one bit each (see the top of the file for HIGH).
template <bool HIGH>
inline unsigned esa_kept(__m128i d, __m128i cost, __m128i t)
{
    const __m128i m = HIGH ? _mm_subs_epu16(d, _mm_xor_si128(cost, _mm_set1_epi32(-1))) : _mm_adds_epu16(d, cost);
    const __m128i rejected = _mm_cmpeq_epi16(_mm_subs_epu16(t, m), _mm_setzero_si128());
    return ~(unsigned)_mm_movemask_epi8(_mm_packs_epi16(rejected, rejected)) & 0xFF;
}

// Shuffles that pack the words of the kept lanes of a group of 8 to its front, and their counts.
struct esa_packing_t
{
    alignas(16) uint8_t shuffle[256][16];
    uint8_t count[256];
};
constexpr esa_packing_t esa_packing_make()
{
    esa_packing_t t{};
    for (int bits = 0; bits < 256; bits++)
    {
        int n = 0;
        for (int k = 0; k < 8; k++)
            if (bits >> k & 1)
            {
                t.shuffle[bits][2 * n] = (uint8_t)(2 * k);
                t.shuffle[bits][2 * n + 1] = (uint8_t)(2 * k + 1);
                n++;
            }
        for (int j = 2 * n; j < 16; j++)
            t.shuffle[bits][j] = 0x80;
        t.count[bits] = (uint8_t)n;
    }
    return t;
}
constexpr esa_packing_t esa_packing = esa_packing_make();

// Appends the kept positions of the group of 8 from `first` to mvs[n..] and returns the new
// count: by shuffle (SSSE3; the store reaches mvs[n + 7], at most 3 entries past the width) or
// one store a kept position.
template <int L>
inline int esa_compact(int16_t *mvs, int n, int first, unsigned bits)
{
    if constexpr (L >= ISA_SSSE3)
    {
        const __m128i index = _mm_add_epi16(_mm_set1_epi16((short)first), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
        const __m128i order = _mm_load_si128((const __m128i *)esa_packing.shuffle[bits]);
        _mm_storeu_si128((__m128i *)(mvs + n), _mm_shuffle_epi8(index, order));
        return n + esa_packing.count[bits];
    }
    else
    {
        for (; bits; bits &= bits - 1)
            mvs[n++] = (int16_t)(first + __builtin_ctz(bits));
        return n;
    }
}

// Steps of one or two vectors of LANES positions: MMX2 4 (8 with one DC), SSE2 and SSSE3 8 (16).
template <int L, int N, bool HIGH>
int esa_positions(const int enc_dc[4], const uint16_t *sums, intptr_t delta, const uint16_t *cost_mvx,
                  int16_t *mvs, int width, int t)
{
    constexpr int lanes = L == ISA_MMX2 && N > 1 ? 4 : 8;
    constexpr int vectors = L != ISA_MMX2 && N == 1 ? 2 : 1;
    constexpr int step = lanes * vectors;
    __m128i dc[4];
    for (int k = 0; k < N; k++)
        dc[k] = _mm_set1_epi16((short)enc_dc[k]);
    const __m128i tv = _mm_set1_epi16((short)t);
    int n = 0;
    for (int i = 0; i < width; i += step)
    {
        unsigned kept = 0;
        for (int v = 0; v < vectors; v++)
        {
            const int p = i + v * lanes;
            const __m128i d = esa_dc_differences<L, N, lanes>(sums + p, delta, dc);
            kept |= (esa_kept<HIGH>(d, load_words<lanes>(cost_mvx + p), tv) & ((1u << lanes) - 1)) << (v * lanes);
        }
        if (width - i < step)
            kept &= (1u << (width - i)) - 1;
        for (int g = 0; g < step; g += 8)
            if (const unsigned bits = (kept >> g) & 0xFF)
                n = esa_compact<L>(mvs, n, i + g, bits);
    }
    return n;
}

template <int L, int N>
int esa_filter(const int enc_dc[4], const uint16_t *sums, int delta, const uint16_t *cost_mvx, int16_t *mvs,
               int width, int thresh)
{
    if (thresh <= 0)
        return 0;
    if (thresh <= 65535)
        return esa_positions<L, N, false>(enc_dc, sums, delta, cost_mvx, mvs, width, thresh);
    return esa_positions<L, N, true>(enc_dc, sums, delta, cost_mvx, mvs, width, std::min(thresh - 65535, 65535));
}

} // namespace

// The filters of a level: four DC sums (16x16), two and one.
#define VESK_ESA_KERNEL(L, s, n)                                                                                  \
    int vesk_pixel_esa_filter_##n##dc_##s(const int enc_dc[4], const uint16_t *sums, int delta,                  \
                                          const uint16_t *cost_mvx, int16_t *mvs, int width, int thresh)         \
    {                                                                                                             \
        return esa_filter<L, n>(enc_dc, sums, delta, cost_mvx, mvs, width, thresh);                               \
    }
#define VESK_ESA_KERNELS(L, s) VESK_ESA_KERNEL(L, s, 4) VESK_ESA_KERNEL(L, s, 2) VESK_ESA_KERNEL(L, s, 1)

#endif
