// Rate-distortion cost of a macroblock: encode for real, measure SSD (with the psychovisual
// term and the chroma weight), price the syntax with the counting coders.
#include "encoder/rdcost.h"

#include <cstdlib>
#include <cstring>

#include "common/cabac.h"
#include "common/deblock.h"
#include "encoder/cabac.h"
#include "encoder/cavlc.h"
#include "encoder/macroblock.h"
#include "encoder/rdo.h"
#include "encoder/trellis.h"

namespace {

inline int cidx(int block) { return vesk_block_cache_index[block]; }

inline void bin(vesk_cabac_t *cb, int ctx, int b)
{
    const int s = cb->state[ctx];
    cb->i_bits_q8 += vesk_cabac_entropy[s ^ b];
    cb->state[ctx] = vesk_cabac_transition[s][b];
}

// Priced on the context's present state, which stays as it is.
inline void bin_noup(vesk_cabac_t *cb, int ctx, int b) { cb->i_bits_q8 += vesk_cabac_entropy[cb->state[ctx] ^ b]; }

inline int cbp_bit(int word, int n, int missing) { return word == -1 ? missing : (word >> n) & 1; }

// Zero samples at stride 16, the second operand of the small-block energies.
alignas(16) const pixel zero_block[16 * 16] = {};

// Source energies of the psychovisual term.
uint64_t source_hadamard(vesk_encoder_t *h, int entry, int size, const pixel *fenc)
{
    uint64_t &c = h->mb.psy_hadamard_cache[entry];
    if (!c)
        c = h->pixel_functions.hadamard_ac[size](fenc, VESK_FENC_STRIDE) + 1;
    return c - 1;
}

inline int64_t hadamard_diff(uint64_t a, uint64_t b)
{
    const int64_t lo = (int64_t)(uint32_t)a - (int64_t)(uint32_t)b;
    const int64_t hi = (int64_t)(a >> 32) - (int64_t)(b >> 32);
    return ((lo < 0 ? -lo : lo) + (hi < 0 ? -hi : hi)) >> 1;
}

// SATD against zero minus half the SAD against zero: the AC energy of a small block.
int small_energy(vesk_encoder_t *h, int size, const pixel *p, int stride)
{
    const vesk_pixel_functions_t &pf = h->pixel_functions;
    return pf.satd[size](p, stride, zero_block, VESK_FENC_STRIDE) -
           (pf.sad[size](p, stride, zero_block, VESK_FENC_STRIDE) >> 1);
}

// ---- the CABAC macroblock layer in counting mode ----

void size_intra_pred_modes(vesk_encoder_t *h, vesk_cabac_t *cb)
{
    const vesk_mb_cache_t &c = h->mb.cache;
    const int step = h->mb.i_type == I_8x8 ? 4 : 1;
    for (int b = 0; b < 16; b += step) {
        const int i = cidx(b);
        int left = c.intra4x4_modes[i - 1], top = c.intra4x4_modes[i - 8];
        left = left < 0 ? left : vesk_cabac_i4_mode_coded(left);
        top = top < 0 ? top : vesk_cabac_i4_mode_coded(top);
        int pred = left < top ? left : top;
        if (pred < 0)
            pred = 2;
        const int mode = vesk_cabac_i4_mode_coded(c.intra4x4_modes[i]);
        if (mode == pred)
            bin(cb, 68, 1);
        else {
            bin(cb, 68, 0);
            const int rem = mode - (mode > pred);
            bin(cb, 69, rem & 1);
            bin(cb, 69, (rem >> 1) & 1);
            bin(cb, 69, (rem >> 2) & 1);
        }
    }
}

void size_cbp(vesk_encoder_t *h, vesk_cabac_t *cb)
{
    const vesk_mb_t &mb = h->mb;
    const int cur = mb.i_cbp_luma, left = mb.cache.i_cbp_left, top = mb.cache.i_cbp_top;
    const int lw[4] = {left, cur, left, cur}, lb[4] = {1, 0, 3, 2};
    const int tw[4] = {top, top, cur, cur}, tb[4] = {2, 3, 0, 1};
    for (int k = 0; k < 4; k++) {
        const int a = cbp_bit(lw[k], lb[k], 1), b = cbp_bit(tw[k], tb[k], 1);
        if (k == 3)
            bin_noup(cb, 76 - a - 2 * b, (cur >> k) & 1);
        else
            bin(cb, 76 - a - 2 * b, (cur >> k) & 1);
    }
    const int lc = left == -1 ? 0 : (left >> 4) & 3, tc = top == -1 ? 0 : (top >> 4) & 3;
    const int chroma = mb.i_cbp_chroma;
    bin_noup(cb, 77 + (lc != 0) + 2 * (tc != 0), chroma != 0);
    if (chroma)
        bin_noup(cb, 81 + (lc == 2) + 2 * (tc == 2), chroma == 2);
}

// The QP delta as the writer would code it; an empty I_16x16 prices a delta of 0 and keeps its QP.
void size_qp_delta(vesk_encoder_t *h, vesk_cabac_t *cb)
{
    const vesk_mb_t &mb = h->mb;
    int delta = mb.i_qp - mb.i_last_qp;
    if (mb.i_type == I_16x16 && mb.cbp[mb.i_mb_xy] == 0)
        delta = 0;
    int val = delta > 0 ? 2 * delta - 1 : -2 * delta;
    if (val > 50 && val != 52)
        val = 103 - val;
    const int ctx0 = mb.i_last_dqp != 0 && mb.i_mb_prev_xy >= 0 && mb.cbp[mb.i_mb_prev_xy] != 0;
    int ctx = 60 + ctx0;
    for (int i = 0; i < val; i++) {
        bin(cb, ctx, 1);
        ctx = i == 0 ? 62 : 63;
    }
    bin_noup(cb, ctx, 0);
}

int cbf_ctx_nnz(const vesk_encoder_t *h, int cat, int block)
{
    const uint8_t *nnz = h->mb.cache.nonzero_count;
    const int i = cidx(block);
    const int intra = vesk_is_intra(h->mb.i_type);
    const int l = nnz[i - 1], t = nnz[i - 8];
    const int a = l == VESK_NNZ_UNAVAILABLE ? intra : l != 0;
    const int b = t == VESK_NNZ_UNAVAILABLE ? intra : t != 0;
    return vesk_cabac_coded_block_flag_base[cat] + a + 2 * b;
}

void size_block_cbf(vesk_encoder_t *h, vesk_cabac_t *cb, int cat, int block, const int16_t *l)
{
    const int coded = h->mb.cache.nonzero_count[cidx(block)] != 0;
    bin(cb, cbf_ctx_nnz(h, cat, block), coded);
    if (coded)
        vesk_cabac_size_residual(h, cb, cat, l);
}

void size_residual_all(vesk_encoder_t *h, vesk_cabac_t *cb)
{
    vesk_mb_t &mb = h->mb;
    const int intra = vesk_is_intra(mb.i_type);
    const int left = mb.cache.i_cbp_left, top = mb.cache.i_cbp_top;
    if (mb.i_type == I_16x16) {
        const int coded = mb.cache.nonzero_count[cidx(24)] != 0;
        bin(cb, 85 + cbp_bit(left, 8, 1) + 2 * cbp_bit(top, 8, 1), coded);
        if (coded)
            vesk_cabac_size_residual(h, cb, VESK_CAT_LUMA_DC, h->dct.luma16x16_dc);
        if (mb.i_cbp_luma)
            for (int b = 0; b < 16; b++)
                size_block_cbf(h, cb, VESK_CAT_LUMA_AC, b, h->dct.luma4x4[b] + 1);
    } else if (mb.b_transform_8x8) {
        for (int k = 0; k < 4; k++)
            if (mb.i_cbp_luma & (1 << k))
                vesk_cabac_size_residual_8x8(h, cb, h->dct.luma8x8[k]);
    } else {
        for (int b = 0; b < 16; b++)
            if (mb.i_cbp_luma & (1 << (b >> 2)))
                size_block_cbf(h, cb, VESK_CAT_LUMA_4X4, b, h->dct.luma4x4[b]);
    }
    if (mb.i_cbp_chroma) {
        for (int p = 0; p < 2; p++) {
            const int coded = mb.cache.nonzero_count[cidx(25 + p)] != 0;
            const int a = cbp_bit(left, 9 + p, intra), b = cbp_bit(top, 9 + p, intra);
            bin(cb, 97 + a + 2 * b, coded);
            if (coded)
                vesk_cabac_size_residual(h, cb, VESK_CAT_CHROMA_DC, h->dct.chroma_dc[p]);
        }
        if (mb.i_cbp_chroma == 2)
            for (int b = 16; b < 24; b++)
                size_block_cbf(h, cb, VESK_CAT_CHROMA_AC, b, h->dct.luma4x4[b] + 1);
    }
}

void size_mvd_part(vesk_encoder_t *h, vesk_cabac_t *cb, int list, int block, int w, int hgt)
{
    vesk_cabac_mvd_fill(h, list, block, w, hgt, vesk_cabac_size_mvd(h, cb, list, block, w));
}

void size_p8x8_mvds(vesk_encoder_t *h, vesk_cabac_t *cb, int k)
{
    const int b = 4 * k;
    switch (h->mb.i_sub_partition[k]) {
    case SUB_L0_8x8:
        size_mvd_part(h, cb, 0, b, 2, 2);
        break;
    case SUB_L0_8x4:
        size_mvd_part(h, cb, 0, b, 2, 1);
        size_mvd_part(h, cb, 0, b + 2, 2, 1);
        break;
    case SUB_L0_4x8:
        size_mvd_part(h, cb, 0, b, 1, 2);
        size_mvd_part(h, cb, 0, b + 1, 1, 2);
        break;
    default:
        for (int i = 0; i < 4; i++)
            size_mvd_part(h, cb, 0, b + i, 1, 1);
        break;
    }
}

void size_p_sub_type(vesk_cabac_t *cb, int sub)
{
    switch (sub) {
    case SUB_L0_8x8:
        bin(cb, 21, 1);
        break;
    case SUB_L0_8x4:
        bin(cb, 21, 0);
        bin(cb, 22, 0);
        break;
    case SUB_L0_4x8:
        bin(cb, 21, 0);
        bin(cb, 22, 1);
        bin(cb, 23, 1);
        break;
    default:
        bin(cb, 21, 0);
        bin(cb, 22, 1);
        bin(cb, 23, 0);
        break;
    }
}

void size_b_sub_type(vesk_cabac_t *cb, int sub)
{
    if (sub == SUB_DIRECT_8x8) {
        bin(cb, 36, 0);
        return;
    }
    bin(cb, 36, 1);
    if (sub == SUB_BI_8x8) {
        bin(cb, 37, 1);
        bin(cb, 38, 0);
        bin(cb, 39, 0);
        bin(cb, 39, 0);
        return;
    }
    bin(cb, 37, 0);
    bin(cb, 39, sub == SUB_L1_8x8);
}

int b_sub_lists(int sub) { return sub == SUB_L0_8x8 ? 1 : sub == SUB_L1_8x8 ? 2 : sub == SUB_BI_8x8 ? 3 : 0; }

int b_mb_type_value(int type, int partition)
{
    static constexpr uint8_t two_parts[3][3] = {{4, 8, 12}, {10, 6, 14}, {16, 18, 20}};
    const int a = (type - B_L0_L0) / 3, b = (type - B_L0_L0) % 3;
    if (partition == PART_16x16)
        return 1 + a;
    return two_parts[a][b] + (partition == PART_8x16);
}

constexpr uint8_t b_type_len[23] = {0, 3, 3, 6, 6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 6};

uint32_t b_type_bins(int v)
{
    uint32_t msb;
    if (v <= 2)
        msb = 0x4 | (v - 1);
    else if (v <= 10)
        msb = 0x30 | (v - 3);
    else if (v == 11)
        msb = 0x3E;
    else if (v == 22)
        msb = 0x3F;
    else
        msb = 0x70 | (v - 12);
    const int n = b_type_len[v];
    uint32_t bins = 0;
    for (int i = 0; i < n; i++)
        bins |= ((msb >> (n - 1 - i)) & 1) << i;
    return bins;
}

// kind 0: B_8x8, 1: intra prefix, 2: the other types. The first bin and the bin on 30 never
// move their contexts; which later ones do not depends on the kind.
void size_b_type_bins(vesk_cabac_t *cb, int ctx0, uint32_t bins, int n, int kind)
{
    bin_noup(cb, ctx0, bins & 1);
    const int b1 = (bins >> 1) & 1;
    bin_noup(cb, 30, b1);
    for (int i = 2; i < n; i++) {
        const int ctx = i == 2 && b1 ? 31 : 32;
        const int b = (bins >> i) & 1;
        const bool keep = (kind == 0 && (i == 2 || i == 5)) || (kind == 1 && i == 2) || (kind == 2 && i == 5);
        if (keep)
            bin_noup(cb, ctx, b);
        else
            bin(cb, ctx, b);
    }
}

void size_mb_type(vesk_encoder_t *h, vesk_cabac_t *cb)
{
    const vesk_mb_t &mb = h->mb;
    const int type = mb.i_type;
    const int left = mb.i_neighbour & VESK_NEIGHBOUR_LEFT, top = mb.i_neighbour & VESK_NEIGHBOUR_TOP;
    if (h->sh.i_type == VESK_SLICE_TYPE_I) {
        const int inc = (left && vesk_mb_stored_type(mb.i_type_left) != I_4x4) +
                        (top && vesk_mb_stored_type(mb.i_type_top) != I_4x4);
        vesk_cabac_size_intra_mb_type(h, cb, type, 3 + inc, 6, 7, 8, 9, 10);
    } else if (h->sh.i_type == VESK_SLICE_TYPE_P) {
        if (type == P_L0) {
            bin_noup(cb, 14, 0);
            bin_noup(cb, 15, mb.i_partition != PART_16x16);
            bin_noup(cb, mb.i_partition == PART_16x16 ? 16 : 17, mb.i_partition == PART_16x8);
        } else if (type == P_8x8) {
            bin_noup(cb, 14, 0);
            bin_noup(cb, 15, 0);
            bin_noup(cb, 16, 1);
        } else {
            bin_noup(cb, 14, 1);
            vesk_cabac_size_intra_mb_type(h, cb, type, 17, 18, 19, 19, 20, 20);
        }
    } else {
        auto counts = [](int t) { return t != B_SKIP && t != B_DIRECT; };
        const int ctx0 = 27 + (left && counts(mb.i_type_left)) + (top && counts(mb.i_type_top));
        if (type == B_DIRECT)
            bin_noup(cb, ctx0, 0);
        else if (type == B_8x8)
            size_b_type_bins(cb, ctx0, b_type_bins(22), 6, 0);
        else if (vesk_is_intra(type)) {
            size_b_type_bins(cb, ctx0, 0x2F, 6, 1);
            vesk_cabac_size_intra_mb_type(h, cb, type, 32, 33, 34, 34, 35, 35);
        } else {
            const int v = b_mb_type_value(type, mb.i_partition);
            size_b_type_bins(cb, ctx0, b_type_bins(v), b_type_len[v], 2);
        }
    }
}

void size_partition_motion(vesk_encoder_t *h, vesk_cabac_t *cb, const int lists[2])
{
    const vesk_mb_t &mb = h->mb;
    const int part = mb.i_partition;
    const int n = part == PART_16x16 ? 1 : 2;
    const int second = part == PART_16x8 ? 8 : 4;
    const int w = part == PART_8x16 ? 2 : 4, hgt = part == PART_16x8 ? 2 : 4;
    for (int list = 0; list < 2; list++)
        if (mb.i_fref[list] > 1)
            for (int p = 0; p < n; p++)
                if (lists[p] & (1 << list))
                    vesk_cabac_size_ref_idx(h, cb, list, p ? second : 0);
    for (int list = 0; list < 2; list++)
        for (int p = 0; p < n; p++)
            if (lists[p] & (1 << list))
                size_mvd_part(h, cb, list, p ? second : 0, w, hgt);
}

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
    default:
        return true;
    }
}

} // namespace

void vesk_cabac_size_mb(vesk_encoder_t *h, vesk_cabac_t *cb)
{
    vesk_mb_t &mb = h->mb;
    const int type = mb.i_type;

    if (h->sh.b_mbaff && (!(mb.i_mb_y & 1) || mb.type[mb.i_mb_xy - mb.i_mb_stride] == P_SKIP ||
                          mb.type[mb.i_mb_xy - mb.i_mb_stride] == B_SKIP))
        bin_noup(cb, 70 + mb.cache.i_neighbour_field_count, mb.b_interlaced);

    size_mb_type(h, cb);

    if (type == P_L0 || type == P_8x8 || (type >= B_L0_L0 && type <= B_8x8))
        for (int list = 0; list < 2; list++)
            for (int y = 0; y < 4; y++)
                memset(mb.cache.mvd[list][12 + 8 * y], 0, 8);

    if (type == I_4x4 || type == I_8x8) {
        if (h->pps->transform_8x8_mode_flag)
            bin_noup(cb, 399 + mb.cache.i_neighbour_8x8_count, mb.b_transform_8x8);
        size_intra_pred_modes(h, cb);
        vesk_cabac_size_chroma_mode(h, cb);
    } else if (type == I_16x16) {
        vesk_cabac_size_chroma_mode(h, cb);
    } else if (type == P_L0) {
        const int lists[2] = {1, 1};
        size_partition_motion(h, cb, lists);
    } else if (type == P_8x8) {
        for (int k = 0; k < 4; k++)
            size_p_sub_type(cb, mb.i_sub_partition[k]);
        if (mb.i_fref[0] > 1)
            for (int k = 0; k < 4; k++)
                vesk_cabac_size_ref_idx(h, cb, 0, 4 * k);
        for (int k = 0; k < 4; k++)
            size_p8x8_mvds(h, cb, k);
    } else if (type == B_8x8) {
        for (int k = 0; k < 4; k++) {
            size_b_sub_type(cb, mb.i_sub_partition[k]);
            int8_t *skip = &mb.cache.skip[cidx(4 * k)];
            skip[0] = skip[1] = skip[8] = skip[9] = mb.i_sub_partition[k] == SUB_DIRECT_8x8;
        }
        for (int list = 0; list < 2; list++)
            if (mb.i_fref[list] > 1)
                for (int k = 0; k < 4; k++)
                    if (b_sub_lists(mb.i_sub_partition[k]) & (1 << list))
                        vesk_cabac_size_ref_idx(h, cb, list, 4 * k);
        for (int list = 0; list < 2; list++)
            for (int k = 0; k < 4; k++)
                if (b_sub_lists(mb.i_sub_partition[k]) & (1 << list))
                    size_mvd_part(h, cb, list, 4 * k, 2, 2);
    } else if (type >= B_L0_L0 && type <= B_BI_BI) {
        const int lists[2] = {vesk_cabac_b_part_lists(type, 0), vesk_cabac_b_part_lists(type, 1)};
        size_partition_motion(h, cb, lists);
    }

    if (type != I_16x16) {
        size_cbp(h, cb);
        if (!vesk_is_intra(type) && h->pps->transform_8x8_mode_flag && transform_8x8_allowed(mb) && mb.i_cbp_luma)
            bin_noup(cb, 399 + mb.cache.i_neighbour_8x8_count, mb.b_transform_8x8);
    }

    if (mb.i_cbp_luma || mb.i_cbp_chroma || type == I_16x16) {
        size_qp_delta(h, cb);
        size_residual_all(h, cb);
    }
}

int vesk_rd_psy_term(int psy_lambda, int psy_strength, int64_t diff)
{
    // Up to 91 x 2560 x 2^24 for a 16x16 block: well past 32 bits, well inside 64.
    const int64_t v = ((int64_t)psy_lambda * psy_strength * diff + 128) >> 8;
    return v < VESK_COST_MAX - 1 ? (int)v : VESK_COST_MAX - 1;
}

int vesk_rd_distortion(vesk_encoder_t *h, int size, int p, int x, int y)
{
    vesk_mb_t &mb = h->mb;
    const pixel *fenc = mb.p_fenc[p] + x + y * VESK_FENC_STRIDE;
    const pixel *fdec = mb.p_fdec[p] + x + y * VESK_FDEC_STRIDE;
    int64_t d = h->pixel_functions.ssd[size](fenc, VESK_FENC_STRIDE, fdec, VESK_FDEC_STRIDE);
    if (p == 0 && mb.i_psy_rd) {
        int64_t f;
        if (size <= VESK_BLOCK_8X8) {
            // Entry of the block: 0 16x16, 1-2 16x8, 3-4 8x16, 5-8 8x8 in raster order.
            const int entry = size == VESK_BLOCK_16X16 ? 0
                              : size == VESK_BLOCK_16X8 ? 1 + (y >> 3)
                              : size == VESK_BLOCK_8X16 ? 3 + (x >> 3)
                                                        : 5 + (x >> 3) + 2 * (y >> 3);
            const uint64_t a = h->pixel_functions.hadamard_ac[size](fdec, VESK_FDEC_STRIDE);
            f = hadamard_diff(a, source_hadamard(h, entry, size, fenc));
        } else {
            const int entry = size == VESK_BLOCK_8X4 ? (x >> 3) + (y >> 1)
                              : size == VESK_BLOCK_4X8 ? 8 + (x >> 2) + (y >> 1)
                                                       : 16 + (x >> 2) + y;
            int &c = mb.psy_satd_cache[entry];
            if (!c)
                c = small_energy(h, size, fenc, VESK_FENC_STRIDE) + 1;
            const int a = small_energy(h, size, fdec, VESK_FDEC_STRIDE);
            f = a - (c - 1);
            if (f < 0)
                f = -f;
        }
        d += vesk_rd_psy_term(mb.i_psy_rd_lambda, mb.i_psy_rd, f);
    }
    return d < VESK_COST_MAX - 1 ? (int)d : VESK_COST_MAX - 1;
}

void vesk_rd_mb_init(vesk_encoder_t *h, int b_sub8x8)
{
    vesk_mb_t &mb = h->mb;
    if (h->param.trellis == 2 && mb.i_psy_trellis)
        vesk_psy_trellis_init(h, h->param.transform_8x8);
    if (mb.i_psy_rd) {
        h->mc_functions.zero_aligned(mb.psy_hadamard_cache, sizeof(mb.psy_hadamard_cache));
        if (b_sub8x8)
            h->mc_functions.zero_aligned(mb.psy_satd_cache, sizeof(mb.psy_satd_cache));
    }
}

int vesk_rd_cost_mb(vesk_encoder_t *h, int lambda2)
{
    vesk_mb_t &mb = h->mb;
    const vesk_pixel_functions_t &pf = h->pixel_functions;
    const int type = mb.i_type, transform_8x8 = mb.b_transform_8x8;

    vesk_mb_encode(h);
    if (mb.b_deblock_rd)
        vesk_deblock_macroblock_rd(h);

    const int64_t ssd_u = pf.ssd[VESK_BLOCK_8X8](mb.p_fenc[1], VESK_FENC_STRIDE, mb.p_fdec[1], VESK_FDEC_STRIDE);
    const int64_t ssd_v = pf.ssd[VESK_BLOCK_8X8](mb.p_fenc[2], VESK_FENC_STRIDE, mb.p_fdec[2], VESK_FDEC_STRIDE);
    int64_t psy = 0;
    if (mb.i_psy_rd) {
        const uint64_t a = pf.hadamard_ac[VESK_BLOCK_16X16](mb.p_fdec[0], VESK_FDEC_STRIDE);
        const uint64_t b = source_hadamard(h, 0, VESK_BLOCK_16X16, mb.p_fenc[0]);
        psy = vesk_rd_psy_term(mb.i_psy_rd_lambda, mb.i_psy_rd, hadamard_diff(a, b));
    }
    const int64_t ssd_y = pf.ssd[VESK_BLOCK_16X16](mb.p_fenc[0], VESK_FENC_STRIDE, mb.p_fdec[0], VESK_FDEC_STRIDE);

    int64_t bits;
    if (mb.i_type == P_SKIP || mb.i_type == B_SKIP)
        bits = ((int64_t)lambda2 + 128) >> 8;
    else if (h->param.cabac) {
        alignas(16) vesk_cabac_t cb;
        // The bit count and the states in one copy; they do not start 16-byte aligned in the
        // record, so a plain copy stands in for the aligned-copy primitive.
        memcpy(&cb.i_bits_q8, &h->cabac.i_bits_q8, sizeof(cb.i_bits_q8) + sizeof(cb.state));
        vesk_cabac_size_mb(h, &cb);
        bits = ((int64_t)cb.i_bits_q8 * lambda2 + 32768) >> 16;
    } else {
        bits = ((int64_t)vesk_cavlc_size_mb(h) * lambda2 + 128) >> 8;
    }

    mb.i_type = type;
    mb.b_transform_8x8 = transform_8x8;

    const int64_t cost = ssd_y + psy + (((ssd_u + ssd_v) * mb.i_chroma_lambda2_offset + 128) >> 8) + bits;
    return cost < VESK_COST_MAX - 1 ? (int)cost : VESK_COST_MAX - 1;
}
