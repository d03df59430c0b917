// The block-level motion-compensation kernels (luma averages and copies, bi-prediction, weighting,
// chroma, the half-sample filter rows) as templates, for the mc_<level>.cpp sources. Every name
// here has internal linkage, so each source compiles its own copy with its own -m flags.
//
// Forms by level: MMX and MMX2 kernels run SSE2 on XMM registers in 8-byte units, SSE2 kernels
// in 16-byte units, SSSE3 kernels with byte shuffles, byte-align shifts and byte multiply-adds.
// Extents: every kernel reads and writes only what common/mc.h allows its slot; where a slot's
// portable routine writes exact rows, the kernels do too (no extra row on odd heights).
#ifndef VESK_COMMON_SIMD_MC_BLOCK_H
#define VESK_COMMON_SIMD_MC_BLOCK_H

#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/simd/mc.h"

namespace {

// ---- loads and stores of 2, 4, 8 or 16 bytes at any address ----

template <int N>
inline __m128i load(const pixel *p)
{
    if constexpr (N == 16)
        return _mm_loadu_si128((const __m128i *)p);
    else if constexpr (N == 8)
        return _mm_loadl_epi64((const __m128i *)p);
    else
    {
        static_assert(N == 4);
        int32_t v;
        memcpy(&v, p, 4);
        return _mm_cvtsi32_si128(v);
    }
}

template <int N>
inline void store(pixel *p, __m128i x)
{
    if constexpr (N == 16)
        _mm_storeu_si128((__m128i *)p, x);
    else if constexpr (N == 8)
        _mm_storel_epi64((__m128i *)p, x);
    else if constexpr (N == 4)
    {
        const int32_t v = _mm_cvtsi128_si32(x);
        memcpy(p, &v, 4);
    }
    else
    {
        static_assert(N == 2);
        const uint16_t v = (uint16_t)_mm_cvtsi128_si32(x);
        memcpy(p, &v, 2);
    }
}

inline __m128i widen(__m128i x) { return _mm_unpacklo_epi8(x, _mm_setzero_si128()); }
inline __m128i widen_high(__m128i x) { return _mm_unpackhi_epi8(x, _mm_setzero_si128()); }

// Calls op.template operator()<X, N>() for the chunks of a row of W bytes: N = U bytes while they
// fit, then 8, then 4.
template <int W, int U, int X = 0, class Op>
inline void row_chunks(Op &op)
{
    if constexpr (X < W)
    {
        constexpr int n = W - X >= U ? U : W - X >= 8 ? 8 : 4;
        op.template operator()<X, n>();
        row_chunks<W, U, X + n>(op);
    }
}

// A chunk of N bytes (4, 8 or 16) as words: the low and, for 16, the high eight.
template <int N, class F>
inline __m128i per_half(__m128i x, F f)
{
    if constexpr (N == 16)
        return _mm_packus_epi16(f(widen(x)), f(widen_high(x)));
    else
        return _mm_packus_epi16(f(widen(x)), _mm_setzero_si128());
}

// ---- block copies ----

template <int W, int U, bool ALIGNED>
void copy_rows(pixel *dst, intptr_t dst_stride, const pixel *src, intptr_t src_stride, int height)
{
    for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride)
    {
        if constexpr (ALIGNED)
            _mm_store_si128((__m128i *)dst, _mm_load_si128((const __m128i *)src));
        else
        {
            auto chunk = [&]<int X, int N>() { store<N>(dst + X, load<N>(src + X)); };
            row_chunks<W, U>(chunk);
        }
    }
}

// ---- two-source rounding averages of the luma half-sample planes ----

template <int W, int U>
void avg_rows(pixel *dst, intptr_t dst_stride, const pixel *src1, intptr_t stride1, const pixel *src2,
              intptr_t stride2, int height)
{
    for (int y = 0; y < height; y++, dst += dst_stride, src1 += stride1, src2 += stride2)
    {
        auto chunk = [&]<int X, int N>() { store<N>(dst + X, _mm_avg_epu8(load<N>(src1 + X), load<N>(src2 + X))); };
        row_chunks<W, U>(chunk);
    }
}

template <int W, int U>
void avg2_rows(pixel *dst, intptr_t dst_stride, const pixel *src1, intptr_t src_stride, const pixel *src2, int height)
{
    avg_rows<W, U>(dst, dst_stride, src1, src_stride, src2, src_stride, height);
}

// A source read in aligned 8-byte words only, so no load crosses a cache line: the 8 bytes at
// `at` from the row start are (word[at] >> s) | (word[at + 8] << (64 - s)), s = 8 (address & 7); a
// shift by 64 gives 0, so an aligned source needs no case of its own. Reads up to 7 bytes before
// and 15 - the row's last chunk after the bytes it returns.
struct word_source_t
{
    const pixel *base;  // the row start with its low three bits cleared
    __m128i right, left;
};

inline word_source_t word_source(const pixel *p)
{
    const uintptr_t a = (uintptr_t)p;
    const int s = 8 * (int)(a & 7);
    return {p - (a & 7), _mm_cvtsi32_si128(s), _mm_cvtsi32_si128(64 - s)};
}

inline __m128i word_load(const word_source_t &s, intptr_t at)
{
    return _mm_or_si128(_mm_srl_epi64(load<8>(s.base + at), s.right), _mm_sll_epi64(load<8>(s.base + at + 8), s.left));
}

template <int W>
void avg2_words(pixel *dst, intptr_t dst_stride, const pixel *src1, intptr_t src_stride, const pixel *src2,
                int height)
{
    word_source_t a = word_source(src1), b = word_source(src2);
    for (int y = 0; y < height; y++, dst += dst_stride, a.base += src_stride, b.base += src_stride)
    {
        auto chunk = [&]<int X, int N>() { store<N>(dst + X, _mm_avg_epu8(word_load(a, X), word_load(b, X))); };
        row_chunks<W, 8>(chunk);
    }
}

// The cache-line forms: the plain kernel when the first source's row starts at most LAST_PLAIN
// bytes into its line of LINE bytes, or when both sources are 8-byte aligned; else the word loop.
// The line position of the first row holds for all rows, the stride being a multiple of LINE.
template <int LINE, int LAST_PLAIN, int W, int U>
void avg2_cache(pixel *dst, intptr_t dst_stride, const pixel *src1, intptr_t src_stride, const pixel *src2,
                int height)
{
    const uintptr_t a1 = (uintptr_t)src1, a2 = (uintptr_t)src2;
    if ((int)(a1 & (LINE - 1)) <= LAST_PLAIN || !((a1 | a2) & 7))
        avg2_rows<W, U>(dst, dst_stride, src1, src_stride, src2, height);
    else
        avg2_words<W>(dst, dst_stride, src1, src_stride, src2, height);
}

// ---- the luma wrappers: the quarter-sample selection over average and copy tables ----

// Kernel tables by width / 4 (entry 0 unused; the copy tables hold the partition widths 4, 8, 16).
typedef vesk_mc_avg2_fn *const avg2_table_t[6];
typedef VESK_MC_FN(copy) *const copy_table_t[6];

// The two sources of a quarter-sample vector: first = its plane + offset (one row lower when
// mvy & 3 is 3); second, when q & 5, = its plane + offset (one byte further when mvx & 3 is 3).
struct luma_sources_t
{
    const pixel *first, *second;
};

inline luma_sources_t luma_sources(pixel *const planes[4], intptr_t stride, int mvx, int mvy)
{
    const int q = ((mvy & 3) << 2) + (mvx & 3);
    const intptr_t offset = (intptr_t)(mvy >> 2) * stride + (mvx >> 2);
    const pixel *first = planes[vesk_hpel_ref0[q]] + offset + ((mvy & 3) == 3) * stride;
    const pixel *second = q & 5 ? planes[vesk_hpel_ref1[q]] + offset + ((mvx & 3) == 3) : nullptr;
    return {first, second};
}

inline void luma_mc(const avg2_table_t &avg, const copy_table_t &copy, pixel *dst, intptr_t dst_stride,
                    pixel *const planes[4], intptr_t stride, int mvx, int mvy, int width, int height,
                    const vesk_weight_t *weight)
{
    const luma_sources_t s = luma_sources(planes, stride, mvx, mvy);
    const int i = width >> 2;
    if (s.second)
    {
        avg[i](dst, dst_stride, s.first, stride, s.second, height);
        if (weight->weight_table)
            weight->weight_table[i](dst, dst_stride, dst, dst_stride, weight, height);
    }
    else if (weight->weight_table)
        weight->weight_table[i](dst, dst_stride, s.first, stride, weight, height);
    else
        copy[i](dst, dst_stride, s.first, stride, height);
}

inline pixel *luma_reference_mc(const avg2_table_t &avg, pixel *dst, intptr_t *dst_stride, pixel *const planes[4],
                                intptr_t stride, int mvx, int mvy, int width, int height, const vesk_weight_t *weight)
{
    const luma_sources_t s = luma_sources(planes, stride, mvx, mvy);
    const int i = width >> 2;
    if (s.second)
    {
        avg[i](dst, *dst_stride, s.first, stride, s.second, height);
        if (weight->weight_table)
            weight->weight_table[i](dst, *dst_stride, dst, *dst_stride, weight, height);
        return dst;
    }
    if (weight->weight_table)
    {
        weight->weight_table[i](dst, *dst_stride, s.first, stride, weight, height);
        return dst;
    }
    *dst_stride = stride;
    return const_cast<pixel *>(s.first);
}

// ---- bi-prediction averages ----

// (a w + b (64 - w) + 32) >> 6 of words, with 16-bit products (exact for -63 <= w <= 127).
struct bipred_words_t
{
    __m128i w1, w2;
    __m128i operator()(__m128i a, __m128i b) const
    {
        const __m128i s = _mm_add_epi16(_mm_mullo_epi16(a, w1), _mm_mullo_epi16(b, w2));
        return _mm_srai_epi16(_mm_add_epi16(s, _mm_set1_epi16(32)), 6);
    }
};

// The same from interleaved bytes (a0, b0, a1, b1, ...) by one byte multiply-add with the byte
// pair (w, 64 - w); both fit a signed byte for -63 <= w <= 127.
struct bipred_pairs_t
{
    __m128i w;
    __m128i operator()(__m128i ab) const
    {
        return _mm_srai_epi16(_mm_add_epi16(_mm_maddubs_epi16(ab, w), _mm_set1_epi16(32)), 6);
    }
};

// Rows of a weighted average, chunks of U bytes (4-wide blocks two rows at a time; the heights of
// the bi-prediction sizes are even).
template <int W, int U, bool PAIRS>
void bipred_weighted(pixel *dst, intptr_t dst_stride, const pixel *src1, intptr_t stride1, const pixel *src2,
                     intptr_t stride2, int weight, int height)
{
    const bipred_words_t words{_mm_set1_epi16((int16_t)weight), _mm_set1_epi16((int16_t)(64 - weight))};
    const bipred_pairs_t pairs{_mm_set1_epi16((int16_t)((weight & 255) | ((64 - weight) << 8)))};
    // Up to 8 bytes of each prediction, weighted.
    auto eight = [&](__m128i a, __m128i b) {
        if constexpr (PAIRS)
            return _mm_packus_epi16(pairs(_mm_unpacklo_epi8(a, b)), _mm_setzero_si128());
        else
            return _mm_packus_epi16(words(widen(a), widen(b)), _mm_setzero_si128());
    };
    if constexpr (W == 4)
    {
        for (int y = 0; y < height; y += 2, dst += 2 * dst_stride, src1 += 2 * stride1, src2 += 2 * stride2)
        {
            const __m128i a = _mm_unpacklo_epi32(load<4>(src1), load<4>(src1 + stride1));
            const __m128i b = _mm_unpacklo_epi32(load<4>(src2), load<4>(src2 + stride2));
            const __m128i r = eight(a, b);
            store<4>(dst, r);
            store<4>(dst + dst_stride, _mm_srli_si128(r, 4));
        }
        return;
    }
    for (int y = 0; y < height; y++, dst += dst_stride, src1 += stride1, src2 += stride2)
    {
        auto chunk = [&]<int X, int N>() {
            const __m128i a = load<N>(src1 + X), b = load<N>(src2 + X);
            if constexpr (N == 16)
            {
                if constexpr (PAIRS)
                    store<16>(dst + X, _mm_packus_epi16(pairs(_mm_unpacklo_epi8(a, b)), pairs(_mm_unpackhi_epi8(a, b))));
                else
                    store<16>(dst + X, _mm_packus_epi16(words(widen(a), widen(b)), words(widen_high(a), widen_high(b))));
            }
            else
                store<N>(dst + X, eight(a, b));
        };
        row_chunks<W, U>(chunk);
    }
}

// A bi-prediction entry of one size: weight 32 is the plain average.
template <int W, int H, int PLAIN_U, int WEIGHTED_U, bool PAIRS>
void bipred_avg(pixel *dst, intptr_t dst_stride, const pixel *src1, intptr_t stride1, const pixel *src2,
                intptr_t stride2, int weight)
{
    if (weight == 32)
        avg_rows<W, PLAIN_U>(dst, dst_stride, src1, stride1, src2, stride2, H);
    else
        bipred_weighted<W, WEIGHTED_U, PAIRS>(dst, dst_stride, src1, stride1, src2, stride2, weight, H);
}

// ---- explicit weighting ----

// The three layouts of the weight record (common/simd/mc.cpp prepares them):
// - scaled words: sat16(s * scale + offset_word) >> denom, offset_word = (offset << denom) + round;
//   a saturated sum is already beyond the clipping bounds;
// - shifted scale: rounding high multiply of s << 7 by scale << (8 - denom), plus offset;
// - offset only: |offset| in every byte, added or subtracted with unsigned saturation.
enum weight_kind
{
    WEIGHT_WORDS,
    WEIGHT_SHIFTED,
    OFFSET_ADD,
    OFFSET_SUB,
};

template <weight_kind K>
struct weigh_t
{
    __m128i scale, offset, shift;
    explicit weigh_t(const vesk_weight_t *w)
        : scale(_mm_load_si128((const __m128i *)w->scale_words)),
          offset(_mm_load_si128((const __m128i *)w->offset_words)), shift(_mm_cvtsi32_si128(w->i_denom))
    {
    }
    // The weighted bytes of a chunk of N bytes.
    template <int N>
    __m128i operator()(__m128i x) const
    {
        if constexpr (K == OFFSET_ADD)
            return _mm_adds_epu8(x, scale);
        else if constexpr (K == OFFSET_SUB)
            return _mm_subs_epu8(x, scale);
        else
            return per_half<N>(x, [this](__m128i s) {
                if constexpr (K == WEIGHT_WORDS)
                    return _mm_sra_epi16(_mm_adds_epi16(_mm_mullo_epi16(s, scale), offset), shift);
                else
                    return _mm_add_epi16(_mm_mulhrs_epi16(_mm_slli_epi16(s, 7), scale), offset);
            });
    }
};

// Weighting of W columns in chunks of U bytes, exact rows; 4-wide rows two at a time. The
// destination may be the source.
template <weight_kind K, int W, int U>
void weight_rows(pixel *dst, intptr_t dst_stride, const pixel *src, intptr_t src_stride, const vesk_weight_t *w,
                 int height)
{
    const weigh_t<K> weigh(w);
    int y = 0;
    if constexpr (W == 4)
        for (; y + 2 <= height; y += 2, dst += 2 * dst_stride, src += 2 * src_stride)
        {
            const __m128i r = weigh.template operator()<8>(_mm_unpacklo_epi32(load<4>(src), load<4>(src + src_stride)));
            store<4>(dst, r);
            store<4>(dst + dst_stride, _mm_srli_si128(r, 4));
        }
    for (; y < height; y++, dst += dst_stride, src += src_stride)
    {
        auto chunk = [&]<int X, int N>() { store<N>(dst + X, weigh.template operator()<N>(load<N>(src + X))); };
        row_chunks<W, U>(chunk);
    }
}

// ---- chroma: eighth-sample bilinear prediction of an interleaved U/V plane ----

// Interleaved output bytes U0 V0 U1 V1 ... as U0 U1 ... in the low half and V0 V1 ... in the high.
inline __m128i split_uv(__m128i uv)
{
    const __m128i u = _mm_and_si128(uv, _mm_set1_epi16(0x00ff)), v = _mm_srli_epi16(uv, 8);
    return _mm_packus_epi16(u, v);
}

// Stores W U bytes from the low half of `r` and W V bytes from byte 8 on.
template <int W>
inline void store_uv(pixel *dst_u, pixel *dst_v, __m128i r)
{
    store<W>(dst_u, r);
    store<W>(dst_v, _mm_srli_si128(r, 8));
}

// The rows of a chroma block: each source row prepared once (prepare(row, chunks)), every output
// row filtered from its source row and the one below (filter(above, below) a chunk of four U/V
// pairs as words), packed, put in the order U0 .. U7, V0 .. V7 (order) and stored.
template <int W, class Prepare, class Filter, class Order>
inline void chroma_rows(pixel *dst_u, pixel *dst_v, intptr_t dst_stride, const pixel *src, intptr_t src_stride,
                        int height, Prepare prepare, Filter filter, Order order)
{
    constexpr int CHUNKS = W == 8 ? 2 : 1;
    __m128i above[CHUNKS], below[CHUNKS];
    prepare(src, above);
    for (int y = 0; y < height; y++, dst_u += dst_stride, dst_v += dst_stride)
    {
        src += src_stride;
        prepare(src, below);
        const __m128i hi = W == 8 ? filter(above[CHUNKS - 1], below[CHUNKS - 1]) : _mm_setzero_si128();
        store_uv<W>(dst_u, dst_v, order(_mm_packus_epi16(filter(above[0], below[0]), hi)));
        for (int k = 0; k < CHUNKS; k++)
            above[k] = below[k];
    }
}

// The separable form: horizontal pass (8 - dx) p + dx q of each pixel p and its right neighbour q
// as words, vertical pass ((8 - dy) H(row) + dy H(row + 1) + 32) >> 6; every source row is filtered
// horizontally once. UNIT 8 reads a row in 8-byte chunks (2 bytes beyond the needed ones for
// width 2, none otherwise); UNIT 16 in 16-byte chunks (6 beyond for width 4, none for 8).
template <int W, int UNIT>
void chroma_separable(pixel *dst_u, pixel *dst_v, intptr_t dst_stride, const pixel *src, intptr_t src_stride, int dx,
                      int dy, int height)
{
    const __m128i wx0 = _mm_set1_epi16((int16_t)(8 - dx)), wx1 = _mm_set1_epi16((int16_t)dx);
    const __m128i wy0 = _mm_set1_epi16((int16_t)(8 - dy)), wy1 = _mm_set1_epi16((int16_t)dy);
    constexpr int CHUNKS = W == 8 ? 2 : 1;  // four U/V pairs a chunk
    auto horizontal = [&](const pixel *row, __m128i h[CHUNKS]) {
        auto pass = [&](__m128i p, __m128i q) { return _mm_add_epi16(_mm_mullo_epi16(p, wx0), _mm_mullo_epi16(q, wx1)); };
        if constexpr (W == 8 && UNIT == 16)
        {
            const __m128i a = load<16>(row), b = load<16>(row + 2);
            h[0] = pass(widen(a), widen(b));
            h[1] = pass(widen_high(a), widen_high(b));
        }
        else if constexpr (W == 8)
        {
            h[0] = pass(widen(load<8>(row)), widen(load<8>(row + 2)));
            h[1] = pass(widen(load<8>(row + 8)), widen(load<8>(row + 10)));
        }
        else if constexpr (W == 4 && UNIT == 16)
        {
            const __m128i a = load<16>(row);
            h[0] = pass(widen(a), widen(_mm_srli_si128(a, 2)));
        }
        else if constexpr (W == 4)
            h[0] = pass(widen(load<8>(row)), widen(load<8>(row + 2)));
        else
        {
            const __m128i a = load<8>(row);
            h[0] = pass(widen(a), widen(_mm_srli_si128(a, 2)));
        }
    };
    auto vertical = [&](__m128i h0, __m128i h1) {
        const __m128i s = _mm_add_epi16(_mm_mullo_epi16(h0, wy0), _mm_mullo_epi16(h1, wy1));
        return _mm_srli_epi16(_mm_add_epi16(s, _mm_set1_epi16(32)), 6);
    };
    chroma_rows<W>(dst_u, dst_v, dst_stride, src, src_stride, height, horizontal, vertical, split_uv);
}

// The byte multiply-add form: each row shuffled into the pairs (U0, U1) .. (U3, U4), (V0, V1) ..
// (V3, V4), out = (row (W00, W01) + next row (W10, W11) + 32) >> 6 with the four bilinear weights
// as byte pairs. CACHE64 loads rows from their address rounded down to 8 and raises the shuffle by
// the remainder (an interleaved row starts at an even address and its stride is a multiple of 8).
// Reads 16 bytes from the load address a row chunk (width 2: 8 bytes at the row).
template <int W, bool CACHE64>
void chroma_pairs(pixel *dst_u, pixel *dst_v, intptr_t dst_stride, const pixel *src, intptr_t src_stride, int dx,
                  int dy, int height)
{
    const int upper = (dx * 255 + 8) * (8 - dy), lower = (dx * 255 + 8) * dy;
    const __m128i w0 = _mm_set1_epi16((int16_t)upper), w1 = _mm_set1_epi16((int16_t)lower);
    __m128i pairs = _mm_setr_epi8(0, 2, 2, 4, 4, 6, 6, 8, 1, 3, 3, 5, 5, 7, 7, 9);
    intptr_t back = 0;
    if constexpr (CACHE64 && W > 2)
    {
        back = (intptr_t)((uintptr_t)src & 7);
        pairs = _mm_add_epi8(pairs, _mm_set1_epi8((char)back));
    }
    constexpr int CHUNKS = W == 8 ? 2 : 1;
    auto shuffled = [&](const pixel *row, __m128i r[CHUNKS]) {
        if constexpr (W == 2)
            r[0] = _mm_shuffle_epi8(load<8>(row), pairs);
        else
            for (int k = 0; k < CHUNKS; k++)
                r[k] = _mm_shuffle_epi8(load<16>(row - back + 8 * k), pairs);
    };
    auto filter = [&](__m128i a, __m128i b) {
        const __m128i s = _mm_add_epi16(_mm_maddubs_epi16(a, w0), _mm_maddubs_epi16(b, w1));
        return _mm_srli_epi16(_mm_add_epi16(s, _mm_set1_epi16(32)), 6);
    };
    // Chunks of U0..U3 V0..V3 (U4..U7 V4..V7), as U0..U7 V0..V7.
    auto order = [](__m128i r) { return _mm_shuffle_epi32(r, _MM_SHUFFLE(3, 1, 2, 0)); };
    chroma_rows<W>(dst_u, dst_v, dst_stride, src, src_stride, height, shuffled, filter, order);
}

enum chroma_form
{
    CHROMA_SEPARABLE8,   // MMX2: 8-byte chunks
    CHROMA_SEPARABLE16,  // SSE2: 16-byte chunks, width 2 as MMX2
    CHROMA_PAIRS,        // SSSE3
    CHROMA_PAIRS_CACHE64,
};

template <chroma_form F, int W>
void chroma_block(pixel *dst_u, pixel *dst_v, intptr_t dst_stride, const pixel *src, intptr_t src_stride, int dx,
                  int dy, int height)
{
    if constexpr (F == CHROMA_SEPARABLE8 || F == CHROMA_SEPARABLE16)
        chroma_separable<W, F == CHROMA_SEPARABLE8 ? 8 : 16>(dst_u, dst_v, dst_stride, src, src_stride, dx, dy, height);
    else
        chroma_pairs<W, F == CHROMA_PAIRS_CACHE64>(dst_u, dst_v, dst_stride, src, src_stride, dx, dy, height);
}

// A chroma entry: the position and fractions of the vector, then the form of the block's width.
template <chroma_form F>
void chroma_mc(pixel *dst_u, pixel *dst_v, intptr_t dst_stride, const pixel *src, intptr_t src_stride, int mvx,
               int mvy, int width, int height)
{
    src += (intptr_t)(mvy >> 3) * src_stride + (mvx >> 3) * 2;
    const int dx = mvx & 7, dy = mvy & 7;
    if (width == 8)
        chroma_block<F, 8>(dst_u, dst_v, dst_stride, src, src_stride, dx, dy, height);
    else if (width == 4)
        chroma_block<F, 4>(dst_u, dst_v, dst_stride, src, src_stride, dx, dy, height);
    else
        chroma_block<F, 2>(dst_u, dst_v, dst_stride, src, src_stride, dx, dy, height);
}

// ---- half-sample filter rows (common/mc.h gives the driver's realignment) ----

// The 6-tap sums of six word vectors as t = ((((a - b) >> 2) - b + c) >> 2) + c with a = s0 + s5,
// b = s1 + s4, c = s2 + s3: a - 5b + 20c = 16 t + r with 0 <= r <= 15, so (t + 1) >> 1 is the
// rounded (tap + 16) >> 5 for 8-bit samples, all in 16 bits.
inline __m128i tap_sixteenths(__m128i a, __m128i b, __m128i c)
{
    const __m128i d = _mm_srai_epi16(_mm_sub_epi16(a, b), 2);
    return _mm_add_epi16(_mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(d, b), c), 2), c);
}

inline __m128i halfpel_round(__m128i a, __m128i b, __m128i c)
{
    return _mm_srai_epi16(_mm_add_epi16(tap_sixteenths(a, b, c), _mm_set1_epi16(1)), 1);
}

// The centre value clip((a - 5b + 20c + 512) >> 10) of vertical sums (a, b, c within -5100 ..
// 21420) in 16-bit lanes that cannot wrap: with d = (a - b) >> 2 and e = c - b, the step
// (d + e) >> 2 of the 16-bit form is taken as ((d >> 1) + (e >> 1) + (d & e & 1)) >> 1, whose terms
// stay within 16 bits where d + e does not; then t = that + c and the result (t + 32) >> 6 as in
// tap_sixteenths (with 2^10 for 2^5).
inline __m128i centre_value(__m128i a, __m128i b, __m128i c)
{
    const __m128i d = _mm_srai_epi16(_mm_sub_epi16(a, b), 2), e = _mm_sub_epi16(c, b);
    const __m128i carry = _mm_and_si128(_mm_and_si128(d, e), _mm_set1_epi16(1));
    const __m128i q = _mm_add_epi16(_mm_add_epi16(_mm_srai_epi16(d, 1), _mm_srai_epi16(e, 1)), carry);
    const __m128i t = _mm_add_epi16(_mm_srai_epi16(q, 1), c);
    return _mm_srai_epi16(_mm_add_epi16(t, _mm_set1_epi16(32)), 6);
}

// Non-temporal stores of the planes: 8 bytes through a general register, 16 from an XMM register
// (16-byte aligned).
template <int N>
inline void stream(pixel *p, __m128i x)
{
    if constexpr (N == 16)
        _mm_stream_si128((__m128i *)p, x);
    else
        _mm_stream_si64((long long *)p, _mm_cvtsi128_si64(x));
}

// Vertical: the tap of rows -2 .. +3 of each column into the buffer, (tap + 16) >> 5 into the
// plane; U columns a step (8 or 16) from aligned rows. PAIRS: byte multiply-adds of interleaved
// rows with (1, -5), (1, -5), (20, 20); else word sums (a - b) - 4 (b - c) + 16 c.
template <int U, bool PAIRS>
void halfpel_vertical(pixel *dst, const pixel *src, int16_t *buf, intptr_t stride, int width)
{
    for (int x = 0; x < width; x += U)
    {
        const pixel *p = src + x;
        __m128i r[6];
        for (int k = 0; k < 6; k++)
        {
            if constexpr (U == 16)
                r[k] = _mm_load_si128((const __m128i *)(p + (k - 2) * stride));
            else
                r[k] = load<8>(p + (k - 2) * stride);
        }
        __m128i tap[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
        for (int half = 0; half < U / 8; half++)
        {
            if constexpr (PAIRS)
            {
                auto mix = [half](__m128i a, __m128i b) {
                    return half ? _mm_unpackhi_epi8(a, b) : _mm_unpacklo_epi8(a, b);
                };
                const __m128i m15 = _mm_set1_epi16((int16_t)0xfb01), p20 = _mm_set1_epi16(0x1414);  // (1, -5), (20, 20)
                tap[half] = _mm_add_epi16(
                    _mm_add_epi16(_mm_maddubs_epi16(mix(r[0], r[1]), m15), _mm_maddubs_epi16(mix(r[5], r[4]), m15)),
                    _mm_maddubs_epi16(mix(r[2], r[3]), p20));
            }
            else
            {
                __m128i w[6];
                for (int k = 0; k < 6; k++)
                    w[k] = half ? widen_high(r[k]) : widen(r[k]);
                const __m128i a = _mm_add_epi16(w[0], w[5]), b = _mm_add_epi16(w[1], w[4]), c = _mm_add_epi16(w[2], w[3]);
                const __m128i ab = _mm_sub_epi16(a, b), bc = _mm_sub_epi16(b, c);
                tap[half] = _mm_add_epi16(_mm_sub_epi16(ab, _mm_slli_epi16(bc, 2)), _mm_slli_epi16(c, 4));
            }
            _mm_store_si128((__m128i *)(buf + x + 8 * half), tap[half]);
        }
        auto round = [](__m128i t) { return _mm_srai_epi16(_mm_add_epi16(t, _mm_set1_epi16(16)), 5); };
        stream<U>(dst + x, _mm_packus_epi16(round(tap[0]), round(tap[1])));
    }
}

// Horizontal: (tap + 16) >> 5 of columns -2 .. +3 of each column. U 8 or 16: word sums of loads
// at offsets -2 .. +3; PAIRS (U 16): aligned loads of the unit and 16 bytes on either side, the
// shifted rows by byte-align, even and odd outputs by byte multiply-adds, then interleaved.
template <int U, bool PAIRS>
void halfpel_horizontal(pixel *dst, const pixel *src, int width)
{
    for (int x = 0; x < width; x += U)
    {
        const pixel *p = src + x;
        if constexpr (PAIRS)
        {
            const __m128i left = _mm_load_si128((const __m128i *)(p - 16)), mid = _mm_load_si128((const __m128i *)p),
                          right = _mm_load_si128((const __m128i *)(p + 16));
            const __m128i m15 = _mm_set1_epi16((int16_t)0xfb01), m51 = _mm_set1_epi16(0x01fb),
                          p20 = _mm_set1_epi16(0x1414);
            const __m128i s_2 = _mm_alignr_epi8(mid, left, 14), s_1 = _mm_alignr_epi8(mid, left, 15);
            const __m128i s1 = _mm_alignr_epi8(right, mid, 1), s2 = _mm_alignr_epi8(right, mid, 2),
                          s3 = _mm_alignr_epi8(right, mid, 3);
            auto taps = [&](__m128i a, __m128i b, __m128i c) {
                const __m128i t = _mm_add_epi16(_mm_add_epi16(_mm_maddubs_epi16(a, m15), _mm_maddubs_epi16(b, p20)),
                                                _mm_maddubs_epi16(c, m51));
                return _mm_srai_epi16(_mm_add_epi16(t, _mm_set1_epi16(16)), 5);
            };
            const __m128i even = taps(s_2, mid, s2), odd = taps(s_1, s1, s3);
            const __m128i order = _mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
            stream<16>(dst + x, _mm_shuffle_epi8(_mm_packus_epi16(even, odd), order));
        }
        else
        {
            __m128i s[6];
            for (int k = 0; k < 6; k++)
                s[k] = load<U>(p + k - 2);
            auto half = [&](auto part) {
                return halfpel_round(_mm_add_epi16(part(s[0]), part(s[5])), _mm_add_epi16(part(s[1]), part(s[4])),
                                     _mm_add_epi16(part(s[2]), part(s[3])));
            };
            const __m128i lo = half([](__m128i v) { return widen(v); });
            const __m128i hi = U == 16 ? half([](__m128i v) { return widen_high(v); }) : _mm_setzero_si128();
            stream<U>(dst + x, _mm_packus_epi16(lo, hi));
        }
    }
}

// The eight buffered sums from word x + K of the aligned vectors lo (words -8 .. -1), mid (0 .. 7)
// and hi (8 .. 15), K in -2 .. 3: byte shifts and OR, or byte-align with SSSE3.
template <int K, bool ALIGNR>
inline __m128i sums_at(__m128i lo, __m128i mid, __m128i hi)
{
    if constexpr (K == 0)
        return mid;
    else if constexpr (K < 0)
    {
        if constexpr (ALIGNR)
            return _mm_alignr_epi8(mid, lo, 16 + 2 * K);
        else
            return _mm_or_si128(_mm_srli_si128(lo, 16 + 2 * K), _mm_slli_si128(mid, -2 * K));
    }
    else
    {
        if constexpr (ALIGNR)
            return _mm_alignr_epi8(hi, mid, 2 * K);
        else
            return _mm_or_si128(_mm_srli_si128(mid, 2 * K), _mm_slli_si128(hi, 16 - 2 * K));
    }
}

enum centre_loads
{
    CENTRE_UNALIGNED,  // eight sums at any word offset
    CENTRE_SHIFTS,     // aligned vectors, byte shifts and OR
    CENTRE_ALIGNR,     // aligned vectors, byte-align
};

// Centre: the 6-tap of the buffered vertical sums at x - 2 .. x + 3 (centre_value), U columns a
// step; the aligned forms read the buffer from 8 sums before to 23 after the step's first.
template <int U, centre_loads LOADS>
void halfpel_centre(pixel *dst, const int16_t *buf, int width)
{
    for (int x = 0; x < width; x += U)
    {
        __m128i out[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
        for (int g = 0; g < U / 8; g++)
        {
            const int16_t *b = buf + x + 8 * g;
            __m128i v[6];
            if constexpr (LOADS == CENTRE_UNALIGNED)
                for (int k = 0; k < 6; k++)
                    v[k] = _mm_loadu_si128((const __m128i *)(b + k - 2));
            else
            {
                constexpr bool A = LOADS == CENTRE_ALIGNR;
                const __m128i lo = _mm_load_si128((const __m128i *)(b - 8)), mid = _mm_load_si128((const __m128i *)b),
                              hi = _mm_load_si128((const __m128i *)(b + 8));
                v[0] = sums_at<-2, A>(lo, mid, hi);
                v[1] = sums_at<-1, A>(lo, mid, hi);
                v[2] = mid;
                v[3] = sums_at<1, A>(lo, mid, hi);
                v[4] = sums_at<2, A>(lo, mid, hi);
                v[5] = sums_at<3, A>(lo, mid, hi);
            }
            out[g] = centre_value(_mm_add_epi16(v[0], v[5]), _mm_add_epi16(v[1], v[4]), _mm_add_epi16(v[2], v[3]));
        }
        stream<U>(dst + x, _mm_packus_epi16(out[0], out[1]));
    }
}

// The half-sample driver: source and destinations rounded down to ALIGN bytes (they share their
// alignment), the width widened by as much; per row the vertical, centre and horizontal kernels,
// the vertical sums 8 entries into the scratch; one store fence after the last row.
template <vesk_mc_halfpel_v_fn *V, vesk_mc_halfpel_c_fn *C, vesk_mc_halfpel_h_fn *H, int ALIGN>
void halfpel_driver(pixel *dsth, pixel *dstv, pixel *dstc, const pixel *src, intptr_t stride, int width, int height,
                    int16_t *buf)
{
    const int r = (int)((uintptr_t)src & (ALIGN - 1));
    src -= r;
    dsth -= r;
    dstv -= r;
    dstc -= r;
    width += r;
    for (int y = 0; y < height; y++, src += stride, dsth += stride, dstv += stride, dstc += stride)
    {
        V(dstv, src, buf + 8, stride, width);
        C(dstc, buf + 8, width);
        H(dsth, src, width);
    }
    _mm_sfence();
}

} // namespace

// ---- the kernels' definitions in the level sources: each a call of one of the templates above ----

#define VESK_MC_AVG2(name, ...)                                                                                \
    void name(pixel *dst, intptr_t dst_stride, const pixel *src1, intptr_t src_stride, const pixel *src2,     \
              int height)                                                                                     \
    {                                                                                                         \
        __VA_ARGS__(dst, dst_stride, src1, src_stride, src2, height);                                         \
    }
#define VESK_MC_LUMA(name, avg, copy)                                                                          \
    void name(pixel *dst, intptr_t dst_stride, pixel *const planes[4], intptr_t stride, int mvx, int mvy,      \
              int width, int height, const vesk_weight_t *weight)                                             \
    {                                                                                                         \
        luma_mc(avg, copy, dst, dst_stride, planes, stride, mvx, mvy, width, height, weight);                 \
    }
#define VESK_MC_LUMA_REFERENCE(name, avg)                                                                      \
    pixel *name(pixel *dst, intptr_t *dst_stride, pixel *const planes[4], intptr_t stride, int mvx, int mvy,   \
                int width, int height, const vesk_weight_t *weight)                                           \
    {                                                                                                         \
        return luma_reference_mc(avg, dst, dst_stride, planes, stride, mvx, mvy, width, height, weight);      \
    }
#define VESK_MC_BIPRED(name, ...)                                                                              \
    void name(pixel *dst, intptr_t dst_stride, const pixel *src1, intptr_t stride1, const pixel *src2,        \
              intptr_t stride2, int weight)                                                                   \
    {                                                                                                         \
        __VA_ARGS__(dst, dst_stride, src1, stride1, src2, stride2, weight);                                   \
    }
#define VESK_MC_WEIGHT(name, ...)                                                                              \
    void name(pixel *dst, intptr_t dst_stride, const pixel *src, intptr_t src_stride, const vesk_weight_t *w,   \
              int height)                                                                                     \
    {                                                                                                         \
        __VA_ARGS__(dst, dst_stride, src, src_stride, w, height);                                             \
    }
#define VESK_MC_CHROMA(name, form)                                                                             \
    void name(pixel *dst_u, pixel *dst_v, intptr_t dst_stride, const pixel *src, intptr_t src_stride, int mvx, \
              int mvy, int width, int height)                                                                 \
    {                                                                                                         \
        chroma_mc<form>(dst_u, dst_v, dst_stride, src, src_stride, mvx, mvy, width, height);                  \
    }
#define VESK_MC_HALFPEL(name, ...)                                                                             \
    void name(pixel *dsth, pixel *dstv, pixel *dstc, const pixel *src, intptr_t stride, int width, int height, \
              int16_t *buf)                                                                                   \
    {                                                                                                         \
        __VA_ARGS__(dsth, dstv, dstc, src, stride, width, height, buf);                                       \
    }

#endif
