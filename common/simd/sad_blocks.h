// SAD kernels as templates over the block size and the way rows are loaded, for the
// sad_<level>.cpp sources. Every name here has internal linkage, so each source compiles its own
// copy with its own -m flags (common/simd/kernel.h).
//
// Sums: the packed SAD instruction leaves the sum of each 8-byte half (at most 2,040) in a 64-bit
// lane, and the lanes are added as 64-bit values, so no score (at most 65,280 for 16x16) can
// overflow. Blocks narrower than 16 share a register: two 8-wide rows or four 4-wide rows.
#ifndef VESK_COMMON_SIMD_SAD_BLOCKS_H
#define VESK_COMMON_SIMD_SAD_BLOCKS_H

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "common/pixel.h"
#include "common/simd/isa.h"

namespace {

// How the 16-byte rows of a block are loaded.
enum row_load_t
{
    ROW_UNALIGNED,
    ROW_ALIGNED,
    ROW_LDDQU,  // the SSE3 unaligned load
};

template <int LOAD>
inline __m128i sad_load16(const pixel *p)
{
    if constexpr (LOAD == ROW_ALIGNED)
        return _mm_load_si128((const __m128i *)p);
    else if constexpr (LOAD == ROW_LDDQU)
        return _mm_lddqu_si128((const __m128i *)p);
    else
        return _mm_loadu_si128((const __m128i *)p);
}

inline __m128i sad_load8(const pixel *p) { return _mm_loadl_epi64((const __m128i *)p); }

inline __m128i sad_load4(const pixel *p)
{
    int32_t v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

// The next 16 bytes of a W-wide block at p: one row, two rows or four rows.
template <int W, int LOAD>
inline __m128i sad_piece(const pixel *p, intptr_t stride)
{
    if constexpr (W == 16)
        return sad_load16<LOAD>(p);
    else if constexpr (W == 8)
        return _mm_unpacklo_epi64(sad_load8(p), sad_load8(p + stride));
    else
        return _mm_unpacklo_epi64(_mm_unpacklo_epi32(sad_load4(p), sad_load4(p + stride)),
                                  _mm_unpacklo_epi32(sad_load4(p + 2 * stride), sad_load4(p + 3 * stride)));
}

// acc + SAD(a, b). The SAD instruction overwrites its first operand and takes an aligned memory
// operand second, so callers give the freshly loaded block first and an aligned one second.
inline __m128i sad_add(__m128i acc, __m128i a, __m128i b) { return _mm_add_epi64(acc, _mm_sad_epu8(a, b)); }

// The two lanes of an accumulator added.
inline int sad_fold(__m128i acc) { return _mm_cvtsi128_si32(_mm_add_epi64(acc, _mm_unpackhi_epi64(acc, acc))); }

// ---- single blocks ----

template <int W, int H, int LA, int LB>
inline int sad_block(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)
{
    constexpr int R = 16 / W;  // rows a piece
    __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 16
    for (int y = 0; y < H; y += R)
        acc = sad_add(acc, sad_piece<W, LB>(b + y * sb, sb), sad_piece<W, LA>(a + y * sa, sa));
    return sad_fold(acc);
}

// ---- several candidates ----

// Scores of three or four accumulators; four go out as one 16-byte store.
template <int N>
inline void sad_store(const __m128i acc[N], int *scores)
{
    const __m128i x = _mm_or_si128(acc[0], _mm_slli_epi64(acc[1], 32));  // scores fit 32 bits
    const __m128i y = N == 4 ? _mm_or_si128(acc[2], _mm_slli_epi64(acc[3], 32)) : acc[2];
    const __m128i sum = _mm_add_epi32(_mm_unpacklo_epi64(x, y), _mm_unpackhi_epi64(x, y));
    if constexpr (N == 4)
        _mm_storeu_si128((__m128i *)scores, sum);
    else
    {
        _mm_storel_epi64((__m128i *)scores, sum);
        scores[2] = _mm_cvtsi128_si32(_mm_unpackhi_epi64(sum, sum));
    }
}

// The source block (stride 16) against N candidates at one stride; each source piece is loaded once.
template <int W, int H, int N, int LF, int LR>
inline void sad_xn(const pixel *fenc, const pixel *const ref[N], intptr_t stride, int *scores)
{
    constexpr int R = 16 / W;
    __m128i acc[N];
    for (int k = 0; k < N; k++)
        acc[k] = _mm_setzero_si128();
    // Unrolled by four: wholly unrolled, the compiler reorders the sums into a tree that spills.
#pragma GCC unroll 4
    for (int y = 0; y < H; y += R)
    {
        const __m128i f = sad_piece<W, LF>(fenc + y * VESK_FENC_STRIDE, VESK_FENC_STRIDE);
        for (int k = 0; k < N; k++)
            acc[k] = sad_add(acc[k], sad_piece<W, LR>(ref[k] + y * stride, stride), f);
    }
    sad_store<N>(acc, scores);
}

// ---- cache-line splits ----

// Whether a W-wide row at p crosses a LINE-byte line: for width 16, whether either 8-byte half does.
template <int W, int LINE>
inline bool sad_straddles(const pixel *p)
{
    const unsigned a = (unsigned)(uintptr_t)p;
    if constexpr (W == 16)
        return (a & (LINE - 1) & ~8u) > LINE - 16;
    else
        return (a & (LINE - 1)) > LINE - 8;
}

inline const pixel *sad_unit8(const pixel *p) { return (const pixel *)((uintptr_t)p & ~(uintptr_t)7); }

// The 8 or 16 bytes at p, rebuilt in the low lane (16: both lanes) from the aligned 8-byte units
// that hold them, so no load crosses a line and none touches a unit without a byte of the row.
template <int W>
inline __m128i sad_row_from_units(const pixel *p)
{
    const int shift = 8 * (int)((uintptr_t)p & 7);
    const pixel *u = sad_unit8(p), *last = sad_unit8(p + W - 1);
    __m128i lo, hi;
    if constexpr (W == 16)
    {
        lo = _mm_unpacklo_epi64(sad_load8(u), sad_load8(u + 8));
        hi = _mm_unpacklo_epi64(sad_load8(u + 8), sad_load8(last));
    }
    else
    {
        lo = sad_load8(u);
        hi = sad_load8(last);
    }
    // A shift by 64 clears the lane, which is what an aligned row (shift 0) wants of `hi`.
    return _mm_or_si128(_mm_srl_epi64(lo, _mm_cvtsi32_si128(shift)), _mm_sll_epi64(hi, _mm_cvtsi32_si128(64 - shift)));
}

// Single-block SAD for LINE-byte lines, 8-byte units (the MMX2 members); any stride.
template <int W, int H, int LINE, vesk_pixel_cmp_t PLAIN>
int sad_cache_units(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)
{
    if (!sad_straddles<W, LINE>(b))
        return PLAIN(a, sa, b, sb);
    constexpr int R = 16 / W;
    __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 16
    for (int y = 0; y < H; y += R)
    {
        const pixel *row = b + y * sb;
        __m128i ref = sad_row_from_units<W>(row);
        if constexpr (W == 8)
            ref = _mm_unpacklo_epi64(ref, sad_row_from_units<8>(row + sb));
        acc = sad_add(acc, sad_piece<W, ROW_UNALIGNED>(a + y * sa, sa), ref);
    }
    return sad_fold(acc);
}

// Two rows of a 16-wide block whose first row lies k bytes past the aligned address p, rebuilt
// from aligned 16-byte units by byte shifts (SSE2) or byte alignment (SSSE3, ALIGNR); the block
// to compare is aligned. The count is an immediate, hence one body per k.
using sad_body_t = __m128i (*)(const pixel *a, intptr_t sa, const pixel *p, intptr_t sb, int pairs);

template <int K, bool ALIGNR>
inline __m128i sad_rebuild(const pixel *p)
{
    const __m128i lo = _mm_load_si128((const __m128i *)p), hi = _mm_load_si128((const __m128i *)(p + 16));
    if constexpr (ALIGNR)
        return _mm_alignr_epi8(hi, lo, K);
    else
        return _mm_or_si128(_mm_srli_si128(lo, K), _mm_slli_si128(hi, 16 - K));
}

template <int K, bool ALIGNR>
__m128i sad_w16_body(const pixel *a, intptr_t sa, const pixel *p, intptr_t sb, int pairs)
{
    __m128i acc = _mm_setzero_si128();
    for (; pairs; pairs--, a += 2 * sa, p += 2 * sb)
    {
        acc = sad_add(acc, _mm_load_si128((const __m128i *)a), sad_rebuild<K, ALIGNR>(p));
        acc = sad_add(acc, _mm_load_si128((const __m128i *)(a + sa)), sad_rebuild<K, ALIGNR>(p + sb));
    }
    return acc;
}

// Body k of the family, by a table of the bodies' addresses.
template <bool ALIGNR, size_t... K>
inline __m128i sad_w16_split(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb, int pairs,
                             std::index_sequence<K...>)
{
    static constexpr sad_body_t bodies[] = {sad_w16_body<(int)K, ALIGNR>...};
    const uintptr_t k = (uintptr_t)b & 15;
    return bodies[k](a, sa, b - k, sb, pairs);
}

// Single-block 16-wide SAD for 64-byte lines by aligned 16-byte units. Every row is read from the
// first row's aligned address plus whole strides, so a stride that is not a multiple of 16 takes
// the plain path as well.
template <int H, bool ALIGNR, vesk_pixel_cmp_t PLAIN>
int sad_cache64_w16(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)
{
    if (!sad_straddles<16, 64>(b) || (sb & 15))
        return PLAIN(a, sa, b, sb);
    return sad_fold(sad_w16_split<ALIGNR>(a, sa, b, sb, H / 2, std::make_index_sequence<16>()));
}

// The multi-candidate forms: the plain kernel when no candidate straddles a line, else the
// single-block variant once per candidate.
template <int W, int LINE, vesk_pixel_cmp_x3_t PLAIN, vesk_pixel_cmp_t SINGLE>
void sad_x3_cache(const pixel *fenc, const pixel *r0, const pixel *r1, const pixel *r2, intptr_t stride,
                  int scores[3])
{
    if (!sad_straddles<W, LINE>(r0) && !sad_straddles<W, LINE>(r1) && !sad_straddles<W, LINE>(r2))
        return PLAIN(fenc, r0, r1, r2, stride, scores);
    scores[0] = SINGLE(fenc, VESK_FENC_STRIDE, r0, stride);
    scores[1] = SINGLE(fenc, VESK_FENC_STRIDE, r1, stride);
    scores[2] = SINGLE(fenc, VESK_FENC_STRIDE, r2, stride);
}

template <int W, int LINE, vesk_pixel_cmp_x4_t PLAIN, vesk_pixel_cmp_t SINGLE>
void sad_x4_cache(const pixel *fenc, const pixel *r0, const pixel *r1, const pixel *r2, const pixel *r3,
                  intptr_t stride, int scores[4])
{
    if (!sad_straddles<W, LINE>(r0) && !sad_straddles<W, LINE>(r1) && !sad_straddles<W, LINE>(r2) &&
        !sad_straddles<W, LINE>(r3))
        return PLAIN(fenc, r0, r1, r2, r3, stride, scores);
    scores[0] = SINGLE(fenc, VESK_FENC_STRIDE, r0, stride);
    scores[1] = SINGLE(fenc, VESK_FENC_STRIDE, r1, stride);
    scores[2] = SINGLE(fenc, VESK_FENC_STRIDE, r2, stride);
    scores[3] = SINGLE(fenc, VESK_FENC_STRIDE, r3, stride);
}

// ---- three-mode intra SAD ----

// By level (isa.h): byte shuffles from SSSE3 on for the H patterns and the left-neighbour gather;
// aligned source and top rows in every form but MMX2's.

// Two 8-byte source rows of the macroblock source buffer in one register.
inline __m128i fenc_rows8(const pixel *fenc) { return _mm_unpacklo_epi64(sad_load8(fenc), sad_load8(fenc + VESK_FENC_STRIDE)); }

// The sums against the V, H and DC predictions.
struct intra_sums_t
{
    __m128i v = _mm_setzero_si128(), h = v, d = v;
    void add(__m128i src, __m128i vp, __m128i hp, __m128i dp)
    {
        // The pattern first (the instruction overwrites it), the source serves three times.
        v = sad_add(v, vp, src);
        h = sad_add(h, hp, src);
        d = sad_add(d, dp, src);
    }
    void store_vhd(int res[3]) const
    {
        res[0] = sad_fold(v);
        res[1] = sad_fold(h);
        res[2] = sad_fold(d);
    }
};

inline int left_sum(const pixel *fdec, int y0, int n)
{
    int s = 0;
    for (int y = y0; y < y0 + n; y++)
        s += fdec[y * VESK_FDEC_STRIDE - 1];
    return s;
}

// 16x16: V, H, DC.
template <int L>
inline void intra_sad_x3_16(const pixel *fenc, const pixel *fdec, int res[3])
{
    constexpr int LOAD = L == ISA_MMX2 ? ROW_UNALIGNED : ROW_ALIGNED;
    const __m128i zero = _mm_setzero_si128();
    const __m128i top = sad_load16<LOAD>(fdec - VESK_FDEC_STRIDE);
    const __m128i dc = bytes((sad_fold(_mm_sad_epu8(top, zero)) + left_sum(fdec, 0, 16) + 16) >> 5);
    intra_sums_t sums;
#pragma GCC unroll 16
    for (int y = 0; y < 16; y++)
    {
        const __m128i src = sad_load16<LOAD>(fenc + y * VESK_FENC_STRIDE);
        const pixel *left = fdec + y * VESK_FDEC_STRIDE - 1;
        __m128i hp;
        if constexpr (L >= ISA_SSSE3)
            hp = _mm_shuffle_epi8(sad_load4(left - 3), _mm_set1_epi8(3));
        else
            hp = bytes(*left);
        sums.add(src, top, hp, dc);
    }
    sums.store_vhd(res);
}

// Chroma 8x8, one plane: DC (one value a quarter), H, V; rows in pairs.
template <int L>
inline void intra_sad_x3_8c(const pixel *fenc, const pixel *fdec, int res[3])
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i top8 = sad_load8(fdec - VESK_FDEC_STRIDE);
    const __m128i top = _mm_unpacklo_epi64(top8, top8);
    // The sums of T0..T3 and T4..T7 in the two lanes.
    const __m128i st = _mm_sad_epu8(_mm_unpacklo_epi32(top8, zero), zero);
    const int t0 = _mm_cvtsi128_si32(st), t1 = _mm_extract_epi16(st, 4);
    const int l0 = left_sum(fdec, 0, 4), l1 = left_sum(fdec, 4, 4);
    auto quads = [](int a, int b) {
        const int x = (int)(a * 0x01010101u), y = (int)(b * 0x01010101u);
        return _mm_setr_epi32(x, y, x, y);
    };
    const __m128i dc_upper = quads((t0 + l0 + 4) >> 3, (t1 + 2) >> 2);
    const __m128i dc_lower = quads((l1 + 2) >> 2, (t1 + l1 + 4) >> 3);
    intra_sums_t sums;
#pragma GCC unroll 4
    for (int y = 0; y < 8; y += 2)
    {
        const __m128i src = fenc_rows8(fenc + y * VESK_FENC_STRIDE);
        const pixel *left = fdec + y * VESK_FDEC_STRIDE - 1;
        __m128i hp;
        if constexpr (L >= ISA_SSSE3)
            hp = _mm_shuffle_epi8(_mm_unpacklo_epi32(sad_load4(left - 3), sad_load4(left + VESK_FDEC_STRIDE - 3)),
                                  _mm_setr_epi8(3, 3, 3, 3, 3, 3, 3, 3, 7, 7, 7, 7, 7, 7, 7, 7));
        else
            hp = _mm_unpacklo_epi64(bytes(left[0]), bytes(left[VESK_FDEC_STRIDE]));
        sums.add(src, top, hp, y < 4 ? dc_upper : dc_lower);
    }
    res[0] = sad_fold(sums.d);
    res[1] = sad_fold(sums.h);
    res[2] = sad_fold(sums.v);
}

// 4x4: V, H, DC, the whole block in one register.
template <int L>
inline void intra_sad_x3_4(const pixel *fenc, const pixel *fdec, int res[3])
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i src = sad_piece<4, ROW_UNALIGNED>(fenc, VESK_FENC_STRIDE);
    const __m128i top4 = sad_load4(fdec - VESK_FDEC_STRIDE);
    const pixel *left = fdec - 1;
    __m128i hp, edges;  // H prediction; T0..T3 then L0..L3
    if constexpr (L >= ISA_SSSE3)
    {
        // The 4-byte loads ending at each left neighbour, then their last bytes.
        const __m128i g = sad_piece<4, ROW_UNALIGNED>(left - 3, VESK_FDEC_STRIDE);
        hp = _mm_shuffle_epi8(g, _mm_setr_epi8(3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15));
        edges = _mm_unpacklo_epi32(top4, _mm_shuffle_epi8(g, _mm_setr_epi8(3, 7, 11, 15, -1, -1, -1, -1, -1, -1, -1,
                                                                           -1, -1, -1, -1, -1)));
    }
    else
    {
        int l[4];
        for (int y = 0; y < 4; y++)
            l[y] = left[y * VESK_FDEC_STRIDE];
        auto splat4 = [](unsigned v) { return (int)(v * 0x01010101u); };
        hp = _mm_setr_epi32(splat4(l[0]), splat4(l[1]), splat4(l[2]), splat4(l[3]));
        edges = _mm_unpacklo_epi32(top4, _mm_cvtsi32_si128((int)(l[0] | l[1] << 8 | l[2] << 16 | (unsigned)l[3] << 24)));
    }
    const __m128i dc = bytes((sad_fold(_mm_sad_epu8(edges, zero)) + 4) >> 3);
    res[0] = sad_fold(_mm_sad_epu8(src, _mm_shuffle_epi32(top4, 0)));
    res[1] = sad_fold(_mm_sad_epu8(src, hp));
    res[2] = sad_fold(_mm_sad_epu8(src, dc));
}

// 8x8 luma from the filtered edge: top edge[16..23], row y's left edge[14 - y]; V, H, DC.
template <int L>
inline void intra_sad_x3_8(const pixel *fenc, const pixel edge[33], int res[3])
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i top8 = sad_load8(edge + 16), left8 = sad_load8(edge + 7);
    const __m128i top = _mm_unpacklo_epi64(top8, top8);
    const __m128i dc = bytes((sad_fold(_mm_sad_epu8(_mm_unpacklo_epi64(top8, left8), zero)) + 8) >> 4);
    intra_sums_t sums;
#pragma GCC unroll 4
    for (int y = 0; y < 8; y += 2)
    {
        const __m128i src = fenc_rows8(fenc + y * VESK_FENC_STRIDE);
        __m128i hp;
        if constexpr (L >= ISA_SSSE3)
        {
            const char i = (char)(7 - y), j = (char)(6 - y);  // edge[14 - y] is byte 7 - y of left8
            hp = _mm_shuffle_epi8(left8, _mm_setr_epi8(i, i, i, i, i, i, i, i, j, j, j, j, j, j, j, j));
        }
        else
            hp = _mm_unpacklo_epi64(bytes(edge[14 - y]), bytes(edge[13 - y]));
        sums.add(src, top, hp, dc);
    }
    sums.store_vhd(res);
}

// ---- kernel definitions ----

#define VESK_SAD_KERNEL(name, w, h, la, lb)                                 \
    int name(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)      \
    {                                                                       \
        return sad_block<w, h, la, lb>(a, sa, b, sb);                       \
    }
#define VESK_SAD_X_KERNELS(s, w, h, lf, lr)                                                                  \
    void vesk_pixel_sad_x3_##w##x##h##_##s(const pixel *fenc, const pixel *r0, const pixel *r1,            \
                                           const pixel *r2, intptr_t stride, int scores[3])                \
    {                                                                                                        \
        const pixel *const ref[3] = {r0, r1, r2};                                                            \
        sad_xn<w, h, 3, lf, lr>(fenc, ref, stride, scores);                                                  \
    }                                                                                                        \
    void vesk_pixel_sad_x4_##w##x##h##_##s(const pixel *fenc, const pixel *r0, const pixel *r1,            \
                                           const pixel *r2, const pixel *r3, intptr_t stride, int scores[4]) \
    {                                                                                                        \
        const pixel *const ref[4] = {r0, r1, r2, r3};                                                        \
        sad_xn<w, h, 4, lf, lr>(fenc, ref, stride, scores);                                                  \
    }
// The multi-candidate split forms of one size: PLAIN and SINGLE name the kernels by their suffix.
#define VESK_SAD_X_CACHE_KERNELS(s, w, h, line, test_w, plain, single)                                        \
    void vesk_pixel_sad_x3_##w##x##h##_##s(const pixel *fenc, const pixel *r0, const pixel *r1,             \
                                           const pixel *r2, intptr_t stride, int scores[3])                 \
    {                                                                                                         \
        sad_x3_cache<test_w, line, vesk_pixel_sad_x3_##w##x##h##_##plain, vesk_pixel_sad_##w##x##h##_##single>( \
            fenc, r0, r1, r2, stride, scores);                                                                \
    }                                                                                                         \
    void vesk_pixel_sad_x4_##w##x##h##_##s(const pixel *fenc, const pixel *r0, const pixel *r1,             \
                                           const pixel *r2, const pixel *r3, intptr_t stride, int scores[4])  \
    {                                                                                                         \
        sad_x4_cache<test_w, line, vesk_pixel_sad_x4_##w##x##h##_##plain, vesk_pixel_sad_##w##x##h##_##single>( \
            fenc, r0, r1, r2, r3, stride, scores);                                                            \
    }

// The 64-byte-line 16-wide kernels of a level (s: its suffix, ALIGNR: byte alignment in place of
// shifts); their plain paths are the SSE2 kernels.
#define VESK_SAD_CACHE64_W16_KERNELS(s, alignr)                                                      \
    int vesk_pixel_sad_16x16_cache64_##s(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb) \
    {                                                                                                \
        return sad_cache64_w16<16, alignr, vesk_pixel_sad_16x16_sse2>(a, sa, b, sb);                 \
    }                                                                                                \
    int vesk_pixel_sad_16x8_cache64_##s(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)  \
    {                                                                                                \
        return sad_cache64_w16<8, alignr, vesk_pixel_sad_16x8_sse2>(a, sa, b, sb);                   \
    }                                                                                                \
    VESK_SAD_X_CACHE_KERNELS(cache64_##s, 16, 16, 64, 16, sse2, cache64_##s)                          \
    VESK_SAD_X_CACHE_KERNELS(cache64_##s, 16, 8, 64, 16, sse2, cache64_##s)

} // namespace

#endif
