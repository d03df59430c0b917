// The quantisation and coefficient-analysis kernels as templates over the instruction-set level,
// for the quant_<level>.cpp sources (internal linkage, see common/simd/isa.h).
//
// Every kernel gives its portable routine's result for every input the encoder can give it:
// - Quantisation: ((|c| + bias) * mf) >> 16 in unsigned 16-bit lanes, |c| + bias saturating.
//   The portable routine works in 32 bits; the two agree while |c| + bias <= 65535, which the
//   encoder keeps (its biases are at most 32768 and its coefficients at most 32767 in
//   magnitude). A coefficient of 0 is negated as in the portable routine, whatever bias * mf is.
//   The DC forms take the low 16 bits of the multiplier and bias they are given (the encoder's
//   doubled DC bias reaches 65536 only where its halved multiplier is 0).
// - Dequantisation keeps the low 16 bits of every result, as the portable routine does; the
//   32-bit scales must be below 32768 (a matrix entry of 255 gives at most 255 * 58).
// - Decimation, last non-zero and level/run agree for every 16-bit level, -32768 and empty
//   blocks included; decimate_score15 looks only at levels 1..15 of the block it is given.
#ifndef VESK_COMMON_SIMD_QUANT_TMPL_H
#define VESK_COMMON_SIMD_QUANT_TMPL_H

#include "common/cqm.h"
#include "common/quant.h"
#include "common/simd/isa.h"

namespace {

// ---- quantisation ----

// Eight coefficients: ((|c| + bias) * mf) >> 16, negated where c <= 0.
template <int L>
inline __m128i quant_lanes(__m128i c, __m128i mf, __m128i bias)
{
    const __m128i negate = _mm_cmplt_epi16(c, _mm_set1_epi16(1));
    const __m128i level = _mm_mulhi_epu16(_mm_adds_epu16(abs16<L>(c), bias), mf);
    return _mm_sub_epi16(_mm_xor_si128(level, negate), negate);
}

template <int L, int N>
inline int quant(int16_t *dct, const uint16_t *mf, const uint16_t *bias)
{
    __m128i nz = _mm_setzero_si128();
    for (int i = 0; i < N; i += 8)
    {
        const __m128i q = quant_lanes<L>(load16(dct + i), load16(mf + i), load16(bias + i));
        store16(dct + i, q);
        nz = _mm_or_si128(nz, q);
    }
    return any_bit<L>(nz);
}

template <int L, int N>
inline int quant_dc(int16_t *dct, int mf, int bias)
{
    const __m128i m = _mm_set1_epi16((int16_t)mf), b = _mm_set1_epi16((int16_t)bias);
    if constexpr (N == 4)
    {
        const __m128i q = _mm_move_epi64(quant_lanes<L>(load8(dct), m, b));
        store8(dct, q);
        return any_bit<L>(q);
    }
    else
    {
        const __m128i q0 = quant_lanes<L>(load16(dct), m, b), q1 = quant_lanes<L>(load16(dct + 8), m, b);
        store16(dct, q0);
        store16(dct + 8, q1);
        return any_bit<L>(_mm_or_si128(q0, q1));
    }
}

// ---- dequantisation ----

// qp / 6 without a division, exact for QP 0..51.
inline int qp_div6(int qp) { return (qp * 43) >> 8; }

// Eight coefficients times their scales (a pair of four-lane registers), plus the rounding
// term, shifted right in 32 bits; the low 16 bits of each result.
inline __m128i scale_round(__m128i c, __m128i scale_lo, __m128i scale_hi, __m128i round, __m128i shift)
{
    const __m128i one = _mm_set1_epi16(1);
    // (c, 1) pairs against (scale, round) pairs: c * scale + round in every 32-bit lane.
    const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(c, one), _mm_or_si128(scale_lo, round));
    const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(c, one), _mm_or_si128(scale_hi, round));
    return pack_low16(_mm_sra_epi32(lo, shift), _mm_sra_epi32(hi, shift));
}

// BASE is the qp / 6 at which the shift turns from right to left: 4 for 4x4, 6 for 8x8.
template <int L, int N, int BASE>
inline void dequant(int16_t *dct, const int32_t (*dq)[N], int qp)
{
    const int g = qp_div6(qp), shift = g - BASE;
    const int32_t *scale = dq[qp - 6 * g];
    if (shift >= 0)
    {
        const __m128i s = _mm_cvtsi32_si128(shift);
        for (int i = 0; i < N; i += 8)
        {
            const __m128i sc = _mm_packs_epi32(load16(scale + i), load16(scale + i + 4));
            store16(dct + i, _mm_sll_epi16(_mm_mullo_epi16(load16(dct + i), sc), s));
        }
    }
    else
    {
        const __m128i s = _mm_cvtsi32_si128(-shift), round = _mm_set1_epi32(1 << (15 - shift));
        for (int i = 0; i < N; i += 8)
            store16(dct + i, scale_round(load16(dct + i), load16(scale + i), load16(scale + i + 4), round, s));
    }
}

// The dequantisation values of a flat matrix by position, over 16 (its first 8 repeat) or 64.
template <int N>
struct flat_scales
{
    alignas(16) int16_t v[6][N == 16 ? 8 : 64];
    constexpr flat_scales() : v{}
    {
        for (int m = 0; m < 6; m++)
            for (int k = 0; k < (N == 16 ? 8 : 64); k++)
                v[m][k] = (int16_t)(N == 16 ? vesk_dequant4_norm[m][vesk_cqm_class4(k)]
                                            : vesk_dequant8_norm[m][vesk_cqm_class8(k)]);
    }
};
constexpr flat_scales<16> flat4;
constexpr flat_scales<64> flat8;

// Flat matrices scale every position by 16 times its value, which no right shift of the
// general rule leaves a remainder of (from QP 12 on for 8x8): a product and a left shift.
template <int L>
inline void dequant_4x4_flat(int16_t *dct, const int32_t (*)[16], int qp)
{
    const int g = qp_div6(qp);
    const __m128i v = _mm_sll_epi16(_mm_load_si128((const __m128i *)flat4.v[qp - 6 * g]), _mm_cvtsi32_si128(g));
    store16(dct, _mm_mullo_epi16(load16(dct), v));
    store16(dct + 8, _mm_mullo_epi16(load16(dct + 8), v));
}

template <int L>
inline void dequant_8x8_flat(int16_t *dct, const int32_t (*dq)[64], int qp)
{
    if (qp < 12)
        return dequant<L, 64, 6>(dct, dq, qp);
    const int g = qp_div6(qp);
    const __m128i s = _mm_cvtsi32_si128(g - 2);
    const int16_t *v = flat8.v[qp - 6 * g];
    for (int i = 0; i < 64; i += 8)
        store16(dct + i, _mm_mullo_epi16(load16(dct + i), _mm_sll_epi16(_mm_load_si128((const __m128i *)(v + i)), s)));
}

template <int L>
inline void dequant_dc(int16_t *dct, const int32_t (*dq)[16], int qp)
{
    const int g = qp_div6(qp), shift = g - 6;
    const int32_t scale = dq[qp - 6 * g][0];
    const __m128i c0 = load16(dct), c1 = load16(dct + 8);
    if (shift >= 0)
    {
        const __m128i v = _mm_set1_epi16((int16_t)((uint32_t)scale << shift));
        store16(dct, _mm_mullo_epi16(c0, v));
        store16(dct + 8, _mm_mullo_epi16(c1, v));
        return;
    }
    const __m128i s = _mm_cvtsi32_si128(-shift), sc = _mm_set1_epi32(scale), round = _mm_set1_epi32(1 << (15 - shift));
    store16(dct, scale_round(c0, sc, sc, round, s));
    store16(dct + 8, scale_round(c1, sc, sc, round, s));
}

// ---- noise reduction ----

// Positions 1..count-1 (count a multiple of 8): sum += |c|, c keeps its sign and loses offset
// of its magnitude, down to 0.
template <int L>
inline void denoise(int16_t *dct, uint32_t *sum, const uint16_t *offset, int count)
{
    const int16_t dc = dct[0];
    const uint32_t dc_sum = sum[0];
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < count; i += 8)
    {
        const __m128i c = load16(dct + i), a = abs16<L>(c);
        store16(sum + i, _mm_add_epi32(load16(sum + i), _mm_unpacklo_epi16(a, zero)));
        store16(sum + i + 4, _mm_add_epi32(load16(sum + i + 4), _mm_unpackhi_epi16(a, zero)));
        __m128i r = _mm_subs_epu16(a, load16(offset + i));
        if constexpr (L >= ISA_SSSE3)
            r = _mm_sign_epi16(r, c);
        else
        {
            const __m128i negative = _mm_cmplt_epi16(c, zero);
            r = _mm_sub_epi16(_mm_xor_si128(r, negative), negative);
        }
        store16(dct + i, r);
    }
    dct[0] = dc;
    sum[0] = dc_sum;
}

// ---- masks and bit scans ----

// Non-zero levels (bit k for level k) and levels of magnitude above 1 among 16 levels: c + 1
// above 2 as unsigned words is |c| > 1 for every 16-bit c.
inline void level_masks16(const int16_t *level, uint32_t *nz, uint32_t *big)
{
    const __m128i a = load16(level), b = load16(level + 8);
    const __m128i one = _mm_set1_epi16(1), two = _mm_set1_epi16(2);
    *nz = nonzero_words(a, b);
    *big = nonzero_words(_mm_subs_epu16(_mm_add_epi16(a, one), two), _mm_subs_epu16(_mm_add_epi16(b, one), two));
}

inline uint32_t nonzero_mask16(const int16_t *level) { return nonzero_words(load16(level), load16(level + 8)); }

// Leading zeros of a non-zero word, by bit scan or by the LZCNT instruction.
template <bool LZCNT>
inline int clz32(uint32_t x)
{
    if constexpr (LZCNT)
    {
        uint32_t r;
        __asm__("lzcnt %1, %0" : "=r"(r) : "rm"(x) : "cc");
        return (int)r;
    }
    else
        return __builtin_clz(x);
}

// Index of the highest set bit of m, -1 when m is 0 (m below 2^31).
template <bool LZCNT>
inline int highest_bit(uint32_t m)
{
    return 30 - clz32<LZCNT>(2 * m + 1);
}

// ---- decimation ----

// The score of the non-zero levels of mask m (bit k for level k), each scoring the run of
// zeros below it; bit scans, or (SLOW_CTZ) the score table of 8-level masks.
struct mask_scores
{
    uint8_t v[256];
    constexpr mask_scores() : v{}
    {
        for (int m = 0; m < 256; m++)
            for (int k = 0, below = -1; k < 8; k++)
                if (m & (1 << k))
                {
                    v[m] = (uint8_t)(v[m] + vesk_decimate_run4[k - below - 1]);
                    below = k;
                }
    }
};
constexpr mask_scores mask_score;

template <bool SLOW_CTZ>
inline int run_score16(uint32_t m)
{
    int score = 0;
    if constexpr (SLOW_CTZ)
    {
        const uint32_t low = m & 255, high = m >> 8;
        score = mask_score.v[low];
        if (!high)
            return score;
        // The lowest level above the first eight, with the zeros down to the highest below.
        const int q = __builtin_ctz(high);
        const int p = highest_bit<false>(low);
        return score + vesk_decimate_run4[8 + q - p - 1] + mask_score.v[high >> (q + 1)];
    }
    // From the lowest level up: each clears its bit, so the scans do not wait on each other.
    for (int below = -1; m; m &= m - 1)
    {
        const int k = __builtin_ctz(m);
        score += vesk_decimate_run4[k - below - 1];
        below = k;
    }
    return score;
}

// decimate_score15 is given the block, whose level 0 it leaves out; decimate_score16 the block.
template <int N, bool SLOW_CTZ>
inline int decimate_score(const int16_t *level)
{
    uint32_t nz, big;
    level_masks16(level, &nz, &big);
    if constexpr (N == 15)
        nz >>= 1, big >>= 1;
    if (!nz)
        return 0;
    if (big)
        return 9;
    return run_score16<SLOW_CTZ>(nz);
}

inline int decimate_score64(const int16_t *level)
{
    uint64_t nz = 0;
    uint32_t big = 0;
    for (int i = 0; i < 4; i++)
    {
        uint32_t n, b;
        level_masks16(level + 16 * i, &n, &b);
        nz |= (uint64_t)n << (16 * i);
        big |= b;
    }
    if (!nz)
        return 0;
    if (big)
        return 9;
    int score = 0;
    for (int below = -1; nz; nz &= nz - 1)
    {
        const int k = __builtin_ctzll(nz);
        score += vesk_decimate_run8[k - below - 1];
        below = k;
    }
    return score;
}

// ---- last non-zero and level/run ----

// The non-zero mask of an N-level block: 15-level blocks are read from the level before the
// pointer (their DC position) and that bit dropped.
template <int N>
inline uint32_t block_mask(const int16_t *level)
{
    if constexpr (N == 4)
        return nonzero_words(load8(level), _mm_setzero_si128()) & 15;
    else if constexpr (N == 15)
        return nonzero_mask16(level - 1) >> 1;
    else
        return nonzero_mask16(level);
}

template <int N, bool LZCNT>
inline int last_nonzero(const int16_t *level)
{
    if constexpr (N == 64)
    {
        const uint32_t high = nonzero_mask16(level + 32) | nonzero_mask16(level + 48) << 16;
        if (high)
            return 63 - clz32<LZCNT>(high);
        const uint32_t low = nonzero_mask16(level) | nonzero_mask16(level + 16) << 16;
        return low ? 31 - clz32<LZCNT>(low) : -1;
    }
    else
        return highest_bit<LZCNT>(block_mask<N>(level));
}

// Bits set in a mask of up to 16 bits.
struct bit_counts
{
    uint8_t v[256];
    constexpr bit_counts() : v{}
    {
        for (int m = 0; m < 256; m++)
            for (int k = 0; k < 8; k++)
                v[m] = (uint8_t)(v[m] + (m >> k & 1));
    }
};
constexpr bit_counts bit_count;

// The non-zero levels from the last one down, each with its run of zeros below.
// - LZCNT: from the top, the mask at the top of a word with a marker bit for position -1 below
//   it, so that the leading zeros left after shifting out a level are its run (down to the
//   marker for the last one).
// - Otherwise from the bottom, entry count - 1 first, each level clearing its bit: the bit scans,
//   slow on some processors, then do not wait on each other.
template <int N, bool LZCNT>
inline int level_run(const int16_t *level, vesk_level_run_t *runlevel)
{
    uint32_t m = block_mask<N>(level);
    if constexpr (LZCNT)
    {
        uint32_t w = m << (32 - N) | 1u << (31 - N);
        int z = clz32<true>(w);
        int i = N - 1 - z;
        runlevel->last = i;
        w = w << z << 1;
        int count = 0;
        while (i >= 0)
        {
            runlevel->level[count] = level[i];
            z = clz32<true>(w);
            runlevel->run[count++] = (uint8_t)z;
            w = w << z << 1;
            i -= z + 1;
        }
        return count;
    }
    else
    {
        runlevel->last = highest_bit<false>(m);
        const int count = bit_count.v[m & 255] + bit_count.v[m >> 8];
        int e = count - 1;
        for (int below = -1; m; m &= m - 1, e--)
        {
            const int k = __builtin_ctz(m);
            runlevel->level[e] = level[k];
            runlevel->run[e] = (uint8_t)(k - below - 1);
            below = k;
        }
        return count;
    }
}

} // namespace

// The kernels of one level, by group (the slots' signatures are those of common/simd/quant.h).
#define VESK_QUANT_KERNELS(L, isa)                                                                          \
    int vesk_quant_4x4_##isa(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16])                \
    {                                                                                                        \
        return quant<L, 16>(dct, mf, bias);                                                                  \
    }                                                                                                        \
    int vesk_quant_8x8_##isa(int16_t dct[64], const uint16_t mf[64], const uint16_t bias[64])                \
    {                                                                                                        \
        return quant<L, 64>(dct, mf, bias);                                                                  \
    }
#define VESK_QUANT_DC4_KERNEL(L, isa) \
    int vesk_quant_dc_4x4_##isa(int16_t dct[16], int mf, int bias) { return quant_dc<L, 16>(dct, mf, bias); }
#define VESK_QUANT_DC2_KERNEL(L, isa) \
    int vesk_quant_dc_2x2_##isa(int16_t dct[4], int mf, int bias) { return quant_dc<L, 4>(dct, mf, bias); }
#define VESK_DEQUANT_KERNELS(L, isa)                                                                                \
    void vesk_dequant_4x4_##isa(int16_t dct[16], const int32_t dq[6][16], int qp) { dequant<L, 16, 4>(dct, dq, qp); } \
    void vesk_dequant_8x8_##isa(int16_t dct[64], const int32_t dq[6][64], int qp) { dequant<L, 64, 6>(dct, dq, qp); } \
    void vesk_dequant_4x4_flat_##isa(int16_t dct[16], const int32_t dq[6][16], int qp)                              \
    {                                                                                                                \
        dequant_4x4_flat<L>(dct, dq, qp);                                                                            \
    }                                                                                                                \
    void vesk_dequant_8x8_flat_##isa(int16_t dct[64], const int32_t dq[6][64], int qp)                              \
    {                                                                                                                \
        dequant_8x8_flat<L>(dct, dq, qp);                                                                            \
    }                                                                                                                \
    void vesk_dequant_dc_4x4_##isa(int16_t dct[16], const int32_t dq[6][16], int qp) { dequant_dc<L>(dct, dq, qp); }
#define VESK_DENOISE_KERNEL(L, isa)                                                             \
    void vesk_quant_denoise_##isa(int16_t *dct, uint32_t *sum, const uint16_t *offset, int count) \
    {                                                                                           \
        denoise<L>(dct, sum, offset, count);                                                    \
    }
#define VESK_DECIMATE_KERNELS(isa)                                                                               \
    int vesk_quant_decimate_score15_##isa(const int16_t *level) { return decimate_score<15, false>(level); }     \
    int vesk_quant_decimate_score16_##isa(const int16_t *level) { return decimate_score<16, false>(level); }     \
    int vesk_quant_decimate_score15_slowctz_##isa(const int16_t *level) { return decimate_score<15, true>(level); } \
    int vesk_quant_decimate_score16_slowctz_##isa(const int16_t *level) { return decimate_score<16, true>(level); } \
    int vesk_quant_decimate_score64_##isa(const int16_t *level) { return decimate_score64(level); }
// Last non-zero and level/run of the 15-, 16- and 64-level blocks; lz is "" or "lzcnt_".
#define VESK_LEVEL_KERNELS(lz, LZCNT, isa)                                                                          \
    int vesk_quant_last_nonzero15_##lz##isa(const int16_t *level) { return last_nonzero<15, LZCNT>(level); }        \
    int vesk_quant_last_nonzero16_##lz##isa(const int16_t *level) { return last_nonzero<16, LZCNT>(level); }        \
    int vesk_quant_last_nonzero64_##lz##isa(const int16_t *level) { return last_nonzero<64, LZCNT>(level); }        \
    int vesk_quant_level_run15_##lz##isa(const int16_t *level, vesk_level_run_t *r) { return level_run<15, LZCNT>(level, r); } \
    int vesk_quant_level_run16_##lz##isa(const int16_t *level, vesk_level_run_t *r) { return level_run<16, LZCNT>(level, r); }
#define VESK_LEVEL4_KERNELS(lz, LZCNT, isa)                                                                         \
    int vesk_quant_last_nonzero4_##lz##isa(const int16_t *level) { return last_nonzero<4, LZCNT>(level); }          \
    int vesk_quant_level_run4_##lz##isa(const int16_t *level, vesk_level_run_t *r) { return level_run<4, LZCNT>(level, r); }

#endif
