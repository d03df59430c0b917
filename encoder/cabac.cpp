// CABAC macroblock layer (clause 7.3.5 with the binarisations and context increments of clause
// 9.3), written once for the bitstream writer and for the counting coder of the rate-distortion costs.
#include "encoder/cabac.h"

#include <cstdlib>
#include <cstring>

#include "common/base.h"
#include "common/cabac.h"
#include "common/mvpred.h"
#include "common/quant.h"
#include "encoder/rdcost.h"
#include "encoder/rdo.h"

namespace {

// Blocks 0..15 are luma, 16..23 chroma AC, 24 the luma DC and 25 and 26 the two chroma DC blocks.
// The caches are laid out in rows of eight, so the entry left of position i is i - 1 and the one
// above it is i - 8.
inline int cidx(int block) { return vesk_block_cache_index[block]; }

// Both the skip flag context and the field flag rule for the lower macroblock of a pair rest on
// this test, so P and B skips have to answer alike.
inline bool is_skip(int type) { return type == P_SKIP || type == B_SKIP; }

// Bit n of a neighbour's CBP word, or 'missing' when there is no neighbour (word -1).
inline int cbp_bit(int word, int n, int missing) { return word == -1 ? missing : (word >> n) & 1; }

// Each piece of the macroblock layer below is written once for both modes: C = false writes the
// bins, C = true prices them on a counting coder whose context states move as the writer's do.
// bin_kept is a bin that counting prices on the context's present state without moving it.
template <bool C>
inline void bin(vesk_cabac_t *cb, int ctx, int b)
{
    if constexpr (C) {
        // The price is taken from the state before this bin, with its low bit flipped when b is 1.
        // Only then does the state advance, so a later bin on the same context is priced on the
        // adapted state.
        const int s = cb->state[ctx];
        cb->i_bits_q8 += vesk_cabac_entropy[s ^ b];
        cb->state[ctx] = vesk_cabac_transition[s][b];
    } else
        vesk_cabac_encode_decision(cb, ctx, b);
}

// In writing mode this does the same as bin, so choosing one or the other changes an estimate but
// not the stream.
template <bool C>
inline void bin_kept(vesk_cabac_t *cb, int ctx, int b)
{
    if constexpr (C)
        cb->i_bits_q8 += vesk_cabac_entropy[cb->state[ctx] ^ b];
    else
        vesk_cabac_encode_decision(cb, ctx, b);
}

// The caller has already coded the coded_block_flag where the category has one, so this is reached
// only for a block with levels.
template <bool C>
inline void residual(vesk_encoder_t *h, vesk_cabac_t *cb, int cat, const int16_t *l)
{
    if constexpr (C)
        vesk_cabac_size_residual(h, cb, cat, l);
    else
        vesk_cabac_write_residual(h, cb, cat, l);
}

// Counting has a function of its own for 64 coefficients; writing goes through the general writer,
// where the category selects the position-mapped contexts.
template <bool C>
inline void residual_8x8(vesk_encoder_t *h, vesk_cabac_t *cb, const int16_t *l)
{
    if constexpr (C)
        vesk_cabac_size_residual_8x8(h, cb, l);
    else
        vesk_cabac_write_residual(h, cb, VESK_CAT_LUMA_8X8, l);
}

// Both forms return the packed pair that code_mvd_part stores in the cache. The contexts of later
// partitions are read from there, so the result must not be dropped.
template <bool C>
inline int mvd(vesk_encoder_t *h, vesk_cabac_t *cb, int list, int block, int width)
{
    if constexpr (C)
        return vesk_cabac_size_mvd(h, cb, list, block, width);
    else
        return vesk_cabac_write_mvd(h, cb, list, block, width);
}

template <bool C>
inline void ref_idx(vesk_encoder_t *h, vesk_cabac_t *cb, int list, int block)
{
    if constexpr (C)
        vesk_cabac_size_ref_idx(h, cb, list, block);
    else
        vesk_cabac_write_ref_idx(h, cb, list, block);
}

template <bool C>
inline void intra_mb_type(vesk_encoder_t *h, vesk_cabac_t *cb, int type, int c0, int c1, int c2, int c3, int c4, int c5)
{
    if constexpr (C)
        vesk_cabac_size_intra_mb_type(h, cb, type, c0, c1, c2, c3, c4, c5);
    else
        vesk_cabac_write_intra_mb_type(h, cb, type, c0, c1, c2, c3, c4, c5);
}

void write_chroma_mode(vesk_encoder_t *h, vesk_cabac_t *cb)
{
    // Truncated unary with at most three bins: 0 is 0, 1 is 10, 2 is 110 and 3 is 111, which needs
    // no closing zero. Only the first bin depends on the neighbours; the other two share context
    // 67.
    const int c = vesk_cabac_chroma_mode_coded[h->mb.i_chroma_mode];
    vesk_cabac_encode_decision(cb, 64 + vesk_cabac_chroma_mode_ctx(h), c != 0);
    if (c != 0) {
        vesk_cabac_encode_decision(cb, 67, c > 1);
        if (c > 1)
            vesk_cabac_encode_decision(cb, 67, c > 2);
    }
}

template <bool C>
void code_chroma_mode(vesk_encoder_t *h, vesk_cabac_t *cb)
{
    if constexpr (C)
        vesk_cabac_size_chroma_mode(h, cb);
    else
        write_chroma_mode(h, cb);
}

template <bool C>
void code_intra_pred_modes(vesk_encoder_t *h, vesk_cabac_t *cb)
{
    const vesk_mb_cache_t &c = h->mb.cache;
    // An I_8x8 macroblock has one mode per 8x8, read at its first 4x4 block, so the loop then
    // visits 0, 4, 8 and 12.
    const int step = h->mb.i_type == I_8x8 ? 4 : 1;
    for (int b = 0; b < 16; b += step) {
        const int i = cidx(b);
        int left = c.intra4x4_modes[i - 1], top = c.intra4x4_modes[i - 8];
        // Modes from 9 up are DC variants and count as plain DC (2) in the comparison. A negative
        // entry marks a neighbour without a mode and passes through unchanged.
        left = left < 0 ? left : vesk_cabac_i4_mode_coded(left);
        top = top < 0 ? top : vesk_cabac_i4_mode_coded(top);
        // One negative neighbour is enough to make the minimum negative, and the prediction is
        // then DC whatever the other neighbour holds.
        int pred = left < top ? left : top;
        if (pred < 0)
            pred = 2;
        const int mode = vesk_cabac_i4_mode_coded(c.intra4x4_modes[i]);
        if (mode == pred)
            bin<C>(cb, 68, 1);
        else {
            bin<C>(cb, 68, 0);
            // The mode differs from the prediction here, so modes above it move down by one and
            // nine modes fit in three bits: with pred 2, mode 8 is sent as 7 and mode 1 as 1. The
            // bits go out lowest first.
            const int rem = mode - (mode > pred);
            bin<C>(cb, 69, rem & 1);
            bin<C>(cb, 69, (rem >> 1) & 1);
            bin<C>(cb, 69, (rem >> 2) & 1);
        }
    }
}

// Codes the four luma bits, then the chroma value as one or two bins. The neighbour words hold
// luma in bits 0..3 and chroma in bits 4..5, with -1 for no neighbour.
template <bool C>
void code_cbp(vesk_encoder_t *h, vesk_cabac_t *cb)
{
    const vesk_mb_t &mb = h->mb;
    const int cur = mb.i_cbp_luma, left = mb.cache.i_cbp_left, top = mb.cache.i_cbp_top;
    // Left and top 8x8 of each luma 8x8: CBP word and bit.
    const int lw[4] = {left, cur, left, cur}, lb[4] = {1, 0, 3, 2};
    // Block 3, for instance, finds its left neighbour in bit 2 and its top neighbour in bit 1 of
    // this macroblock's own pattern, both coded before it.
    const int tw[4] = {top, top, cur, cur}, tb[4] = {2, 3, 0, 1};
    for (int k = 0; k < 4; k++) {
        // A missing neighbour counts as coded. The context is therefore 73 when both neighbours
        // are coded or missing, and 76 when both exist and are empty.
        const int a = cbp_bit(lw[k], lb[k], 1), b = cbp_bit(tw[k], tb[k], 1);
        if (k == 3)
            bin_kept<C>(cb, 76 - a - 2 * b, (cur >> k) & 1);
        else
            bin<C>(cb, 76 - a - 2 * b, (cur >> k) & 1);
    }
    // For chroma the default is the opposite one: a missing neighbour counts as having none.
    const int lc = left == -1 ? 0 : (left >> 4) & 3, tc = top == -1 ? 0 : (top >> 4) & 3;
    const int chroma = mb.i_cbp_chroma;
    // The first bin says whether there is any chroma, the second whether AC is sent as well as DC.
    // With left 2 and top 1 the contexts are 77 + 1 + 2 = 80 and 81 + 1 = 82.
    bin_kept<C>(cb, 77 + (lc != 0) + 2 * (tc != 0), chroma != 0);
    if (chroma)
        bin_kept<C>(cb, 81 + (lc == 2) + 2 * (tc == 2), chroma == 2);
}

// Codes the QP change as a unary string of a mapped value in which positive deltas are odd and the
// others even: 0 is 0, 1 is 1, -1 is 2, 2 is 3.
template <bool C>
void code_qp_delta(vesk_encoder_t *h, vesk_cabac_t *cb)
{
    vesk_mb_t &mb = h->mb;
    int delta = mb.i_qp - mb.i_last_qp;
    if (mb.i_type == I_16x16 && mb.cbp[mb.i_mb_xy] == 0) {
        // Nothing coded at all: delta 0, and the QP the decoder keeps is the last one (counting
        // prices the delta and leaves the QP alone).
        if constexpr (!C)
            mb.i_qp = mb.i_last_qp;
        delta = 0;
    }
    int val = delta > 0 ? 2 * delta - 1 : -2 * delta;
    // Example: delta 30 maps to 59, which becomes 44, the code of -22 = 30 - 52. The value 52 is
    // already the code of -26 and must stay as it is.
    if (val > 50 && val != 52)
        val = 103 - val;  // the delta taken modulo 52 into -26..25
    // The first context is raised only when a previous macroblock exists, had something coded and
    // changed the QP.
    const int ctx0 = mb.i_last_dqp != 0 && mb.i_mb_prev_xy >= 0 && mb.cbp[mb.i_mb_prev_xy] != 0;
    int ctx = 60 + ctx0;
    // val ones and a closing zero. The first bin uses 60 or 61, the second 62 and the later ones
    // 63; for val 0 the closing zero is itself the first bin.
    for (int i = 0; i < val; i++) {
        bin<C>(cb, ctx, 1);
        ctx = i == 0 ? 62 : 63;
    }
    bin_kept<C>(cb, ctx, 0);
}

// coded_block_flag of a 4x4-family block from the cached counts of its left and top blocks;
// an unavailable block counts as coded for intra macroblocks.
int cbf_ctx_nnz(const vesk_encoder_t *h, int cat, int block)
{
    const uint8_t *nnz = h->mb.cache.nonzero_count;
    const int i = cidx(block);
    const int intra = vesk_is_intra(h->mb.i_type);
    const int l = nnz[i - 1], t = nnz[i - 8];
    // Example with base 93: in an intra macroblock with no left block and a coded top block the
    // context is 93 + 1 + 2 = 96. In an inter macroblock the missing block adds nothing and it is
    // 95.
    const int a = l == VESK_NNZ_UNAVAILABLE ? intra : l != 0;
    const int b = t == VESK_NNZ_UNAVAILABLE ? intra : t != 0;
    return vesk_cabac_coded_block_flag_base[cat] + a + 2 * b;
}

// Only whether the cached count is zero matters here, and the entry is left alone. It must be set
// before this call, for this block as well as for its left and top neighbours.
template <bool C>
void code_block_cbf(vesk_encoder_t *h, vesk_cabac_t *cb, int cat, int block, const int16_t *l)
{
    const int coded = h->mb.cache.nonzero_count[cidx(block)] != 0;
    bin<C>(cb, cbf_ctx_nnz(h, cat, block), coded);
    if (coded)
        residual<C>(h, cb, cat, l);
}

// The order is fixed by the syntax: luma DC, luma blocks, the DC of both chroma planes, then all
// chroma AC. A block's flag directly precedes its levels.
template <bool C>
void code_residual_all(vesk_encoder_t *h, vesk_cabac_t *cb)
{
    vesk_mb_t &mb = h->mb;
    const int intra = vesk_is_intra(mb.i_type);
    const int left = mb.cache.i_cbp_left, top = mb.cache.i_cbp_top;
    if (mb.i_type == I_16x16) {
        // The DC flag of neighbouring macroblocks is kept in bit 8 of their CBP words. A missing
        // neighbour counts as coded because this type is intra.
        const int coded = mb.cache.nonzero_count[cidx(24)] != 0;
        bin<C>(cb, 85 + cbp_bit(left, 8, 1) + 2 * cbp_bit(top, 8, 1), coded);
        if (coded)
            residual<C>(h, cb, VESK_CAT_LUMA_DC, h->dct.luma16x16_dc);
        // Position 0 of each luma block travels in the DC block, so the AC lists start at element
        // 1 and hold 15 levels.
        if (mb.i_cbp_luma)
            for (int b = 0; b < 16; b++)
                code_block_cbf<C>(h, cb, VESK_CAT_LUMA_AC, b, h->dct.luma4x4[b] + 1);
    } else if (mb.b_transform_8x8) {
        // No coded_block_flag is sent for these blocks. The CBP bit alone announces levels, so it
        // must be set only for a list that has some.
        for (int k = 0; k < 4; k++)
            if (mb.i_cbp_luma & (1 << k))
                residual_8x8<C>(h, cb, h->dct.luma8x8[k]);
    } else {
        // b >> 2 is the 8x8 holding block b. Blocks of an 8x8 whose CBP bit is clear send no flag
        // at all.
        for (int b = 0; b < 16; b++)
            if (mb.i_cbp_luma & (1 << (b >> 2)))
                code_block_cbf<C>(h, cb, VESK_CAT_LUMA_4X4, b, h->dct.luma4x4[b]);
    }
    if (mb.i_cbp_chroma) {
        for (int p = 0; p < 2; p++) {
            const int coded = mb.cache.nonzero_count[cidx(25 + p)] != 0;
            // Bits 9 and 10 of the neighbours' CBP words hold the DC flags of the two chroma
            // planes; a missing neighbour counts as coded only for intra macroblocks.
            const int a = cbp_bit(left, 9 + p, intra), b = cbp_bit(top, 9 + p, intra);
            bin<C>(cb, 97 + a + 2 * b, coded);
            if (coded)
                residual<C>(h, cb, VESK_CAT_CHROMA_DC, h->dct.chroma_dc[p]);
        }
        if (mb.i_cbp_chroma == 2)
            for (int b = 16; b < 24; b++)
                code_block_cbf<C>(h, cb, VESK_CAT_CHROMA_AC, b, h->dct.luma4x4[b] + 1);
    }
}

// Codes one difference and then spreads it over the w x hgt 4x4 blocks it covers. The fill must
// come before the next partition, whose contexts add up the entries to its left and above it.
template <bool C>
void code_mvd_part(vesk_encoder_t *h, vesk_cabac_t *cb, int list, int block, int w, int hgt)
{
    vesk_cabac_mvd_fill(h, list, block, w, hgt, mvd<C>(h, cb, list, block, w));
}

// Block numbers run in 2x2 order, so b + 1 is the 4x4 block to the right and b + 2 the one below.
// Widths and heights are in 4x4 units.
template <bool C>
void code_p8x8_mvds(vesk_encoder_t *h, vesk_cabac_t *cb, int k)
{
    const int sub = h->mb.i_sub_partition[k], b = 4 * k;
    switch (sub) {
    case SUB_L0_8x8:
        code_mvd_part<C>(h, cb, 0, b, 2, 2);
        break;
    case SUB_L0_8x4:
        code_mvd_part<C>(h, cb, 0, b, 2, 1);
        code_mvd_part<C>(h, cb, 0, b + 2, 2, 1);
        break;
    case SUB_L0_4x8:
        code_mvd_part<C>(h, cb, 0, b, 1, 2);
        code_mvd_part<C>(h, cb, 0, b + 1, 1, 2);
        break;
    case SUB_L0_4x4:
        for (int i = 0; i < 4; i++)
            code_mvd_part<C>(h, cb, 0, b + i, 1, 1);
        break;
    default:
        VESK_ASSERT(sub == SUB_L0_8x8 || sub == SUB_L0_8x4 || sub == SUB_L0_4x8 || sub == SUB_L0_4x4);
    }
}

// The bin strings are 1 for 8x8, 00 for 8x4, 011 for 4x8 and 010 for 4x4.
template <bool C>
void code_p_sub_type(vesk_cabac_t *cb, int sub)
{
    switch (sub) {
    case SUB_L0_8x8:
        bin<C>(cb, 21, 1);
        break;
    case SUB_L0_8x4:
        bin<C>(cb, 21, 0);
        bin<C>(cb, 22, 0);
        break;
    case SUB_L0_4x8:
        bin<C>(cb, 21, 0);
        bin<C>(cb, 22, 1);
        bin<C>(cb, 23, 1);
        break;
    case SUB_L0_4x4:
        bin<C>(cb, 21, 0);
        bin<C>(cb, 22, 1);
        bin<C>(cb, 23, 0);
        break;
    default:
        VESK_ASSERT(sub == SUB_L0_8x8 || sub == SUB_L0_8x4 || sub == SUB_L0_4x8 || sub == SUB_L0_4x4);
    }
}

// B sub_mb_type of the 8x8 kinds (Table 9-38).
template <bool C>
void code_b_sub_type(vesk_cabac_t *cb, int sub)
{
    if (sub == SUB_DIRECT_8x8) {
        bin<C>(cb, 36, 0);
        return;
    }
    // After this bin, list 0 is 00, list 1 is 01 and both lists are 1000. The third bin of the
    // whole string uses context 38 when the second is 1 and context 39 when it is 0.
    bin<C>(cb, 36, 1);
    if (sub == SUB_BI_8x8) {
        bin<C>(cb, 37, 1);
        bin<C>(cb, 38, 0);
        bin<C>(cb, 39, 0);
        bin<C>(cb, 39, 0);
        return;
    }
    VESK_ASSERT(sub == SUB_L0_8x8 || sub == SUB_L1_8x8);
    bin<C>(cb, 37, 0);
    bin<C>(cb, 39, sub == SUB_L1_8x8);
}

// Bit 0 is list 0 and bit 1 is list 1. A direct part gives 0 and so sends neither a ref_idx nor an
// mvd.
int b_sub_lists(int sub) { return sub == SUB_L0_8x8 ? 1 : sub == SUB_L1_8x8 ? 2 : sub == SUB_BI_8x8 ? 3 : 0; }

// mb_type of the B 16x16/16x8/8x16 types in the numbering of Table 7-14.
int b_mb_type_value(int type, int partition)
{
    // The row is the first partition and the column the second, each 0 for list 0, 1 for list 1
    // and 2 for both. List 1 followed by both lists in 8x16 shape gives 14 + 1 = 15.
    static constexpr uint8_t two_parts[3][3] = {{4, 8, 12}, {10, 6, 14}, {16, 18, 20}};
    const int a = (type - B_L0_L0) / 3, b = (type - B_L0_L0) % 3;
    if (partition == PART_16x16)
        return 1 + a;
    return two_parts[a][b] + (partition == PART_8x16);
}

// Bin strings of B mb_type 1..22 (Table 9-37), first bin lowest; with their lengths.
constexpr uint8_t b_type_len[23] = {0, 3, 3, 6, 6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 6};

// v must be 1..22; value 0, direct, is a single zero bin that code_mb_type sends itself. Example:
// v = 4 is 110001 in six bins, reversed to 0x23, so that bins & 1 is the first bin to send.
uint32_t b_type_bins(int v)
{
    // Written most significant bin first, then reversed.
    uint32_t msb;
    if (v <= 2)
        msb = 0x4 | (v - 1);  // 1 0 x
    else if (v <= 10)
        msb = 0x30 | (v - 3);  // 1 1 0 x x x
    else if (v == 11)
        msb = 0x3E;  // 1 1 1 1 1 0
    else if (v == 22)
        msb = 0x3F;  // 1 1 1 1 1 1
    else
        msb = 0x70 | (v - 12);  // 1 1 1 x x x x
    const int n = b_type_len[v];
    uint32_t bins = 0;
    for (int i = 0; i < n; i++)
        bins |= ((msb >> (n - 1 - i)) & 1) << i;
    return bins;
}

template <bool C>
// kind 0: B_8x8, 1: intra prefix, 2: the other types. Counting keeps the contexts of the first
// bin and of the bin on 30; which later ones it keeps depends on the kind.
void code_b_type_bins(vesk_cabac_t *cb, int ctx0, uint32_t bins, int n, int kind)
{
    bin_kept<C>(cb, ctx0, bins & 1);
    const int b1 = (bins >> 1) & 1;
    bin_kept<C>(cb, 30, b1);
    for (int i = 2; i < n; i++) {
        // The third bin is on 31 when the second is 1 and on 32 otherwise; all bins after it share
        // 32.
        const int ctx = i == 2 && b1 ? 31 : 32;
        const int b = (bins >> i) & 1;
        const bool keep = (kind == 0 && (i == 2 || i == 5)) || (kind == 1 && i == 2) || (kind == 2 && i == 5);
        if (keep)
            bin_kept<C>(cb, ctx, b);
        else
            bin<C>(cb, ctx, b);
    }
}

template <bool C>
void code_mb_type(vesk_encoder_t *h, vesk_cabac_t *cb)
{
    const vesk_mb_t &mb = h->mb;
    const int type = mb.i_type;
    const int left = mb.i_neighbour & VESK_NEIGHBOUR_LEFT, top = mb.i_neighbour & VESK_NEIGHBOUR_TOP;
    if (h->sh.i_type == VESK_SLICE_TYPE_I) {
        // Each existing neighbour whose stored type is not I_4x4 adds 1, which gives contexts 3 to
        // 5.
        const int inc = (left && vesk_mb_stored_type(mb.i_type_left) != I_4x4) +
                        (top && vesk_mb_stored_type(mb.i_type_top) != I_4x4);
        intra_mb_type<C>(h, cb, type, 3 + inc, 6, 7, 8, 9, 10);
    } else if (h->sh.i_type == VESK_SLICE_TYPE_P) {
        // The strings are 000 for 16x16, 011 for 16x8 and 010 for 8x16, leaving 001 for P_8x8. The
        // third bin uses context 16 after a 0 and 17 after a 1.
        if (type == P_L0) {
            bin_kept<C>(cb, 14, 0);
            bin_kept<C>(cb, 15, mb.i_partition != PART_16x16);
            bin_kept<C>(cb, mb.i_partition == PART_16x16 ? 16 : 17, mb.i_partition == PART_16x8);
        } else if (type == P_8x8) {
            bin_kept<C>(cb, 14, 0);
            bin_kept<C>(cb, 15, 0);
            bin_kept<C>(cb, 16, 1);
        } else {
            bin_kept<C>(cb, 14, 1);
            intra_mb_type<C>(h, cb, type, 17, 18, 19, 19, 20, 20);
        }
    } else {
        // Skipped and direct neighbours do not raise the context, which therefore runs from 27 to
        // 29.
        auto counts = [](int t) { return t != B_SKIP && t != B_DIRECT; };
        const int ctx0 = 27 + (left && counts(mb.i_type_left)) + (top && counts(mb.i_type_top));
        if (type == B_DIRECT)
            bin_kept<C>(cb, ctx0, 0);
        else if (type == B_8x8)
            code_b_type_bins<C>(cb, ctx0, b_type_bins(22), 6, 0);
        else if (vesk_is_intra(type)) {
            code_b_type_bins<C>(cb, ctx0, 0x2F, 6, 1);  // 1 1 1 1 0 1
            intra_mb_type<C>(h, cb, type, 32, 33, 34, 34, 35, 35);
        } else {
            const int v = b_mb_type_value(type, mb.i_partition);
            code_b_type_bins<C>(cb, ctx0, b_type_bins(v), b_type_len[v], 2);
        }
    }
}

// ref_idx then mvd of each partition of a P_L0 or B 16x16/16x8/8x16 macroblock; lists[p] has bit
// 0 for list 0 and bit 1 for list 1.
template <bool C>
void code_partition_motion(vesk_encoder_t *h, vesk_cabac_t *cb, const int lists[2])
{
    const vesk_mb_t &mb = h->mb;
    const int part = mb.i_partition;
    const int n = part == PART_16x16 ? 1 : 2;
    // First 4x4 block of the second partition: 8 starts the lower half, 4 the right half. It is
    // not read for 16x16, where n is 1.
    const int second = part == PART_16x8 ? 8 : 4;
    const int w = part == PART_8x16 ? 2 : 4, hgt = part == PART_16x8 ? 2 : 4;
    // The syntax groups by element: all reference indices of list 0, then of list 1, then the
    // differences in the same order. With a single reference in a list the index is implied and
    // not sent.
    for (int list = 0; list < 2; list++)
        if (mb.i_fref[list] > 1)
            for (int p = 0; p < n; p++)
                if (lists[p] & (1 << list))
                    ref_idx<C>(h, cb, list, p ? second : 0);
    for (int list = 0; list < 2; list++)
        for (int p = 0; p < n; p++)
            if (lists[p] & (1 << list))
                code_mvd_part<C>(h, cb, list, p ? second : 0, w, hgt);
}

// Tells whether the transform flag may follow the CBP. I_4x4 and I_8x8 send it earlier, before
// their modes, and the other types refused here have none. P_8x8 needs four undivided parts, since
// an 8x8 transform must not cross a motion boundary.
bool transform_8x8_allowed(const vesk_mb_t &mb)
{
    switch (mb.i_type) {
    case I_4x4:
    case I_8x8:
    case I_16x16:
    case I_PCM:
    case P_SKIP:
    case B_SKIP:
        return false;
    case P_8x8:
        for (int k = 0; k < 4; k++)
            if (mb.i_sub_partition[k] != SUB_L0_8x8)
                return false;
        return true;
    case B_8x8:
        return true;  // only the 8x8 kinds occur in B_8x8
    default:
        return true;
    }
}

void write_pcm(vesk_encoder_t *h, vesk_cabac_t *cb, int start)
{
    // The flush ends the arithmetic codeword so that the samples can follow as plain bytes. The
    // bits up to here, counted from start, go to the motion statistics.
    vesk_cabac_coder_flush(h, cb);
    h->stat.frame.i_mv_bits += vesk_cabac_pos(cb) - start;
    // 256 luma and 2 x 64 chroma samples of one byte each make 384 bytes, or 3072 bits.
    h->stat.frame.i_tex_bits += 384 * 8;
    // The coder's output bound holds for the samples too: 384 bytes or the overflow flag.
    if (cb->b_overflow || cb->p_end - cb->p < 384) {
        // On overflow no sample is copied and p stays where it is; the flag alone reports it.
        cb->b_overflow = 1;
    } else {
        for (int y = 0; y < 16; y++, cb->p += 16)
            memcpy(cb->p, h->mb.p_fenc[0] + y * VESK_FENC_STRIDE, 16);
        for (int p = 1; p < 3; p++)
            for (int y = 0; y < 8; y++, cb->p += 8)
                memcpy(cb->p, h->mb.p_fenc[p] + y * VESK_FENC_STRIDE, 8);
    }
    // Arithmetic coding starts afresh after the samples, at the advanced p.
    vesk_cabac_coder_reset(cb);
}

}  // namespace

int vesk_cabac_last_nonzero(const vesk_encoder_t *h, int cat, const int16_t *l)
{
    return h->quant_functions.last_nonzero[cat](l);
}

// ue(x) takes twice the bit length of x + 1, less one. Shifting out 16 or 8 bits adds 32 or 16 to
// the size read from the table. For x = 255, v is 256, then 1, and the size is 16 + 1 = 17.
int vesk_ue_size(uint32_t x)
{
    uint32_t v = x + 1;
    int size = 0;
    if (v >= 0x10000) {
        size = 32;
        v >>= 16;
    }
    if (v >= 0x100) {
        size += 16;
        v >>= 8;
    }
    return size + vesk_ue_size_tab[v];
}

// A neighbour counts when its reference index is above 0 and it is not marked as skipped or
// direct, so the result lies in 54..57. Negative indices do not count.
int vesk_cabac_ref_idx_ctx(const vesk_encoder_t *h, int list, int idx)
{
    const vesk_mb_cache_t &c = h->mb.cache;
    const int i = cidx(idx);
    const int a = c.ref[list][i - 1] > 0 && !c.skip[i - 1];
    const int b = c.ref[list][i - 8] > 0 && !c.skip[i - 8];
    return 54 + a + 2 * b;
}

// Sums up to 2 give 0, 3 to 32 give 1 and larger ones 2. The writer clamps entries to 33, which
// loses nothing here: a single 33 already passes the upper limit.
int vesk_cabac_mvd_ctx(const vesk_encoder_t *h, int list, int idx, int comp)
{
    const vesk_mb_cache_t &c = h->mb.cache;
    const int i = cidx(idx);
    const int s = c.mvd[list][i - 1][comp] + c.mvd[list][i - 8][comp];
    return (s > 2) + (s > 32);
}

// The presence bit is tested first, so the mode array is not indexed with the position of a
// missing neighbour.
int vesk_cabac_chroma_mode_ctx(const vesk_encoder_t *h)
{
    const vesk_mb_t &mb = h->mb;
    return ((mb.i_neighbour & VESK_NEIGHBOUR_LEFT) && mb.chroma_mode[mb.i_xy_left] != 0) +
           ((mb.i_neighbour & VESK_NEIGHBOUR_TOP) && mb.chroma_mode[mb.i_xy_top] != 0);
}

// The low byte is the horizontal and the next byte the vertical magnitude: 5 and 33 arrive as 5 +
// 256 * 33 = 8453. Both are at most 33 and fit a byte each.
void vesk_cabac_mvd_fill(vesk_encoder_t *h, int list, int block, int w, int hgt, int mvd)
{
    uint8_t(*dst)[2] = h->mb.cache.mvd[list] + cidx(block);
    for (int y = 0; y < hgt; y++)
        for (int x = 0; x < w; x++) {
            dst[8 * y + x][0] = (uint8_t)(mvd & 0xFF);
            dst[8 * y + x][1] = (uint8_t)(mvd >> 8);
        }
}

// Each existing neighbour that is not skipped adds 1, giving contexts 11 to 13 in P slices and 24
// to 26 otherwise. The bin goes to the slice's own coder, not to one passed in.
void vesk_cabac_write_skip_flag(vesk_encoder_t *h, int b_skip)
{
    const vesk_mb_t &mb = h->mb;
    const int inc = ((mb.i_neighbour & VESK_NEIGHBOUR_LEFT) && !is_skip(mb.i_type_left)) +
                    ((mb.i_neighbour & VESK_NEIGHBOUR_TOP) && !is_skip(mb.i_type_top));
    const int base = h->sh.i_type == VESK_SLICE_TYPE_P ? 11 : 24;
    vesk_cabac_encode_decision(&h->cabac, base + inc, b_skip);
}

void vesk_cabac_write_intra_mb_type(vesk_encoder_t *h, vesk_cabac_t *cb, int type, int c0, int c1, int c2, int c3,
                                    int c4, int c5)
{
    // Both types send the same single zero; the transform flag that follows in code_mb tells them
    // apart.
    if (type == I_4x4 || type == I_8x8) {
        vesk_cabac_encode_decision(cb, c0, 0);
    } else if (type == I_PCM) {
        vesk_cabac_encode_decision(cb, c0, 1);  // the flush and the samples follow in write_pcm
    } else {
        const vesk_mb_t &mb = h->mb;
        const int m = vesk_cabac_i16_mode_coded[mb.i_intra16x16_mode];
        vesk_cabac_encode_decision(cb, c0, 1);
        // In the standard's binarisation the second bin is a terminate bin that separates I_16x16
        // from I_PCM, so it must stand between the first bin and the CBP bins.
        vesk_cabac_encode_terminal(cb);
        vesk_cabac_encode_decision(cb, c1, mb.i_cbp_luma != 0);
        // The type itself carries the coded block pattern of I_16x16: one bin for luma and one or
        // two for chroma. That is why code_mb sends no separate pattern for it.
        if (mb.i_cbp_chroma == 0)
            vesk_cabac_encode_decision(cb, c2, 0);
        else {
            vesk_cabac_encode_decision(cb, c2, 1);
            vesk_cabac_encode_decision(cb, c3, mb.i_cbp_chroma == 2);
        }
        vesk_cabac_encode_decision(cb, c4, m >> 1);
        vesk_cabac_encode_decision(cb, c5, m & 1);
    }
}

// Unary code: index 2 is a 1 on the neighbour context, a 1 on 58 and a closing 0 on 59.
void vesk_cabac_write_ref_idx(vesk_encoder_t *h, vesk_cabac_t *cb, int list, int block)
{
    int ctx = vesk_cabac_ref_idx_ctx(h, list, block);
    const int r = h->mb.cache.ref[list][cidx(block)];
    for (int i = 0; i < r; i++) {
        vesk_cabac_encode_decision(cb, ctx, 1);
        ctx = i == 0 ? 58 : 59;
    }
    vesk_cabac_encode_decision(cb, ctx, 0);
}

// The magnitude is a unary prefix of at most nine ones, then an order 3 Exp-Golomb remainder, then
// the sign. For -3 the bins are 1 on base + inc, 1 on base + 3, 1 on base + 4, 0 on base + 5 and
// the sign 1. Zero has no sign.
static void write_mvd_component(vesk_cabac_t *cb, int base, int inc, int d)
{
    const int a = abs(d);
    if (a == 0) {
        vesk_cabac_encode_decision(cb, base + inc, 0);
        return;
    }
    vesk_cabac_encode_decision(cb, base + inc, 1);
    if (a < 9) {
        for (int i = 1; i < a; i++)
            vesk_cabac_encode_decision(cb, base + vesk_cabac_mvd_inc[i - 1], 1);
        vesk_cabac_encode_decision(cb, base + vesk_cabac_mvd_inc[a - 1], 0);
    } else {
        for (int i = 1; i < 9; i++)
            vesk_cabac_encode_decision(cb, base + vesk_cabac_mvd_inc[i - 1], 1);
        vesk_cabac_encode_ueg_bypass(cb, 3, a - 9);
    }
    vesk_cabac_encode_bypass(cb, d < 0);
}

// The vectors of this block and of the partitions around it must be in the cache, since the
// prediction is derived from them. Horizontal bins use the contexts from 40, vertical ones those
// from 47.
int vesk_cabac_write_mvd(vesk_encoder_t *h, vesk_cabac_t *cb, int list, int block, int width)
{
    int16_t mvp[2];
    vesk_mv_predict(h, list, block, width, mvp);
    const int16_t *mv = h->mb.cache.mv[list][cidx(block)];
    const int dx = mv[0] - mvp[0], dy = mv[1] - mvp[1];
    write_mvd_component(cb, 40, vesk_cabac_mvd_ctx(h, list, block, 0), dx);
    write_mvd_component(cb, 47, vesk_cabac_mvd_ctx(h, list, block, 1), dy);
    const int ax = abs(dx) < 33 ? abs(dx) : 33, ay = abs(dy) < 33 ? abs(dy) : 33;
    return ax + 256 * ay;
}

void vesk_cabac_write_residual(vesk_encoder_t *h, vesk_cabac_t *cb, int cat, const int16_t *l)
{
    const int field = h->mb.b_interlaced;
    const int last = vesk_cabac_last_nonzero(h, cat, l);
    const int end = vesk_cabac_last_position[cat];
    const int sig = vesk_cabac_significant_base[field][cat], lst = vesk_cabac_last_base[field][cat];
    const bool b8 = cat == VESK_CAT_LUMA_8X8;
    // Goes up in scan order, with a significance bin per position and a last bin after each level.
    // Position end gets neither: when no earlier level was the last, a decoder infers the one
    // there.
    for (int i = 0; i < end; i++) {
        const int si = sig + (b8 ? vesk_cabac_significant_8x8[field][i] : i);
        if (l[i]) {
            vesk_cabac_encode_decision(cb, si, 1);
            vesk_cabac_encode_decision(cb, lst + (b8 ? vesk_cabac_last_8x8[i] : i), i == last);
            if (i == last)
                break;
        } else
            vesk_cabac_encode_decision(cb, si, 0);
    }
    const int base = vesk_cabac_level_base[cat];
    int node = 0;
    // Levels go from the highest position down. For 1, 1, 3 in that order the node moves 0, 1, 2,
    // 4, and the first bins use increments 1, 2 and 3.
    for (int i = last; i >= 0; i--) {
        if (!l[i])
            continue;
        const int m = abs(l[i]) - 1;
        // The prefix stops at 14 ones. Magnitude 15 gives m = 14: fourteen ones, no closing zero
        // and a remainder of 0 in bypass bins.
        const int p = m < 14 ? m : 14;
        vesk_cabac_encode_decision(cb, base + vesk_cabac_level_first_inc[node], p > 0);
        if (p > 0) {
            const int ctx = base + vesk_cabac_level_other_inc[node];
            for (int j = 1; j < p; j++)
                vesk_cabac_encode_decision(cb, ctx, 1);
            if (p < 14)
                vesk_cabac_encode_decision(cb, ctx, 0);
            else
                vesk_cabac_encode_ueg_bypass(cb, 0, m - 14);
            node = vesk_cabac_level_next_gt1[node];
        } else
            node = vesk_cabac_level_next_eq1[node];
        vesk_cabac_encode_bypass(cb, l[i] < 0);
    }
}

namespace {

// The macroblock layer, written (C = false, with the bit statistics and the PCM samples) or
// priced (C = true).
template <bool C>
void code_mb(vesk_encoder_t *h, vesk_cabac_t *cb)
{
    vesk_mb_t &mb = h->mb;
    const int type = mb.i_type;
    int pos = C ? 0 : vesk_cabac_pos(cb);

    // One field flag serves a macroblock pair. The upper macroblock sends it, and the lower one
    // does so only when the upper was skipped and could not.
    if (h->sh.b_mbaff && (!(mb.i_mb_y & 1) || is_skip(mb.type[mb.i_mb_xy - mb.i_mb_stride])))
        bin_kept<C>(cb, 70 + mb.cache.i_neighbour_field_count, mb.b_interlaced);

    code_mb_type<C>(h, cb);

    if (type == P_L0 || type == P_8x8 || (type >= B_L0_L0 && type <= B_8x8)) {
        // Parts that do not use a list (and direct parts) have no mvd there: their entries must
        // read 0 for the contexts of the parts after them and of the next macroblocks.
        for (int list = 0; list < 2; list++)
            for (int y = 0; y < 4; y++)
                memset(mb.cache.mvd[list][12 + 8 * y], 0, 8);
    }

    // PCM has no prediction, pattern or residual, so the macroblock ends with its samples.
    if (!C && type == I_PCM) {
        write_pcm(h, cb, pos);
        return;
    }

    if (type == I_4x4 || type == I_8x8) {
        // The flag comes before the modes because it tells a decoder whether sixteen or four of
        // them follow.
        if (h->pps->transform_8x8_mode_flag)
            bin_kept<C>(cb, 399 + mb.cache.i_neighbour_8x8_count, mb.b_transform_8x8);
        code_intra_pred_modes<C>(h, cb);
        code_chroma_mode<C>(h, cb);
    } else if (type == I_16x16) {
        code_chroma_mode<C>(h, cb);
    } else if (type == P_L0) {
        const int lists[2] = {1, 1};
        code_partition_motion<C>(h, cb, lists);
    } else if (type == P_8x8) {
        // All four sub types come first, as they determine how many differences follow; then the
        // references, then the differences.
        for (int k = 0; k < 4; k++)
            code_p_sub_type<C>(cb, mb.i_sub_partition[k]);
        if (mb.i_fref[0] > 1)
            for (int k = 0; k < 4; k++)
                ref_idx<C>(h, cb, 0, 4 * k);
        for (int k = 0; k < 4; k++)
            code_p8x8_mvds<C>(h, cb, k);
    } else if (type == B_8x8) {
        for (int k = 0; k < 4; k++) {
            code_b_sub_type<C>(cb, mb.i_sub_partition[k]);
            // A direct 8x8 part does not raise the ref_idx context of the parts after it.
            int8_t *skip = &mb.cache.skip[cidx(4 * k)];
            // These are the four 4x4 entries of the part. They are written for non-direct parts
            // too, which clears a mark left from before.
            skip[0] = skip[1] = skip[8] = skip[9] = mb.i_sub_partition[k] == SUB_DIRECT_8x8;
        }
        for (int list = 0; list < 2; list++)
            if (mb.i_fref[list] > 1)
                for (int k = 0; k < 4; k++)
                    if (b_sub_lists(mb.i_sub_partition[k]) & (1 << list))
                        ref_idx<C>(h, cb, list, 4 * k);
        for (int list = 0; list < 2; list++)
            for (int k = 0; k < 4; k++)
                if (b_sub_lists(mb.i_sub_partition[k]) & (1 << list))
                    code_mvd_part<C>(h, cb, list, 4 * k, 2, 2);
    } else if (type >= B_L0_L0 && type <= B_BI_BI) {
        // For 16x16 only the first entry is read.
        const int lists[2] = {vesk_cabac_b_part_lists(type, 0), vesk_cabac_b_part_lists(type, 1)};
        code_partition_motion<C>(h, cb, lists);
    }
    // B_DIRECT: no prediction syntax.

    if constexpr (!C) {
        // Everything from the field flag to the last vector counts as motion bits; the pattern, QP
        // change and residual below count as texture bits.
        const int pos_motion = vesk_cabac_pos(cb);
        h->stat.frame.i_mv_bits += pos_motion - pos;
        pos = pos_motion;
    }

    // I_16x16 already sent its pattern inside the type. For inter types the transform flag comes
    // after the pattern because it is sent only when luma is coded.
    if (type != I_16x16) {
        code_cbp<C>(h, cb);
        if (!vesk_is_intra(type) && h->pps->transform_8x8_mode_flag && transform_8x8_allowed(mb) && mb.i_cbp_luma)
            bin_kept<C>(cb, 399 + mb.cache.i_neighbour_8x8_count, mb.b_transform_8x8);
    }

    // I_16x16 sends a QP change even with an empty pattern, since its DC flag always follows. For
    // the other types an empty pattern ends the macroblock here.
    if (mb.i_cbp_luma || mb.i_cbp_chroma || type == I_16x16) {
        code_qp_delta<C>(h, cb);
        code_residual_all<C>(h, cb);
    }
    if constexpr (!C)
        h->stat.frame.i_tex_bits += vesk_cabac_pos(cb) - pos;
}

}  // namespace

void vesk_cabac_write_mb(vesk_encoder_t *h, vesk_cabac_t *cb) { code_mb<false>(h, cb); }

// The price is added to the counter in cb, which is not cleared here. Pricing also moves the
// contexts of cb and rewrites mvd and skip entries in the cache of h.
void vesk_cabac_size_mb(vesk_encoder_t *h, vesk_cabac_t *cb) { code_mb<true>(h, cb); }
