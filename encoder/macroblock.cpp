// Macroblock coding: prediction, transform, quantisation, scan and reconstruction.
#include "encoder/macroblock.h"

#include <cstring>

#include "encoder/cavlc.h"
#include "encoder/costs.h"
#include "encoder/trellis.h"

// Codes one macroblock: each path puts the prediction in p_fdec, transforms and quantises its
// difference from p_fenc, leaves scanned levels in h->dct, and adds the dequantised residual back
// onto p_fdec. vesk_mb_encode runs the whole sequence by macroblock type, while the single-block
// methods do one block's share of it. The results are shared through h->mb: non-zero flags in the
// cache, i_cbp_luma and i_cbp_chroma. The prediction must be complete before the transform, and
// intra blocks go in order because later ones predict from earlier reconstructions. b_mc_done says
// that p_fdec already holds the inter prediction, so it is not built again.
const vesk_weight_t vesk_weight_none = {};

namespace {

// Lists of the quantisation tables.
enum { LIST_INTRA_Y = 0, LIST_INTER_Y = 1, LIST_INTRA_C = 2, LIST_INTER_C = 3 };

// Block-size index by (height, width) in 4x4 blocks.
constexpr uint8_t size_index[5][5] = {
    {0, 0, 0, 0, 0}, {0, 6, 4, 0, 0}, {0, 5, 3, 0, 1}, {0, 0, 0, 0, 0}, {0, 0, 2, 0, 0},
};

// Neighbours each 4x4 / 8x8 luma mode needs (bits: 1 left, 2 top, 4 top-right, 8 top-left).
constexpr int i8_needed[12] = {2, 1, 3, 6, 11, 11, 11, 6, 1, 1, 2, 0};

// Block numbers follow the residual layout: 0..15 are luma, 16..19 and 20..23 the AC blocks of the
// two chroma planes, 24 the luma DC, 25 and 26 the chroma DCs. A zero entry means the block's
// levels in h->dct are not to be used, even if old values are still there.
inline uint8_t *nnz(vesk_encoder_t *h, int block) { return &h->mb.cache.nonzero_count[vesk_block_cache_index[block]]; }

// Luma blocks are numbered quarter by quarter, so quarter 2 owns blocks 8..11. An 8x8 transform
// has one result, but it is spread over four entries because the cache is kept per 4x4 block.
inline void set_quarter_nnz(vesk_encoder_t *h, int i, uint8_t v)
{
    for (int k = 0; k < 4; k++)
        *nnz(h, 4 * i + k) = v;
}

// Entry 24 is left alone, so an Intra 16x16 macroblock can drop its AC levels and still code its
// DC.
inline void clear_luma_nnz(vesk_encoder_t *h)
{
    for (int b = 0; b < 16; b++)
        *nnz(h, b) = 0;
}

// x and y are in samples. Source and reconstruction buffers have different strides, so each needs
// its own offset; the chroma planes use the same two helpers.
inline int luma_offset_enc(int x, int y) { return x + y * VESK_FENC_STRIDE; }
inline int luma_offset_dec(int x, int y) { return x + y * VESK_FDEC_STRIDE; }

// Below High profile a CAVLC level escape cannot code every level: the levels are limited
// right after quantisation, so the reconstruction uses the levels that are written. (Clamping
// only when writing, as the writer's escape could, would leave stream and reconstruction apart.)
inline void limit_levels(vesk_encoder_t *h, int16_t *dct, int n)
{
    // CABAC needs no limit, and without a parameter set there is no profile to take one from.
    if (h->param.cabac || !h->sps)
        return;
    const int max_level = vesk_cavlc_max_level(h->sps->profile_idc);
    if (max_level < 32767)
        vesk_cavlc_clamp_levels(dct, n, max_level);
}

// nz, after limiting the N levels of a block that has any.
template <int N>
inline int limited(vesk_encoder_t *h, int16_t *levels, int nz)
{
    // An all-zero block has nothing to limit. The flag is passed on unchanged because limiting
    // reduces magnitudes and does not turn a coded level into zero.
    if (nz)
        limit_levels(h, levels, N);
    return nz;
}

// Quantisation of one block with list l at qp: plain, or by trellis when the macroblock's
// trellis switch is on. cat is the block's residual category and idx its block number in the
// neighbour cache (luma 0..15, chroma AC 16..23), which the CAVLC trellis prices against.
inline int quant4(vesk_encoder_t *h, int16_t dct[16], int l, int qp)
{
    return limited<16>(h, dct, h->quant_functions.quant_4x4(dct, h->quant4_mult[l][qp], h->quant4_offset[l][qp]));
}
inline int quant4t(vesk_encoder_t *h, int16_t dct[16], int l, int qp, int cat, int idx)
{
    // Callers can pass cat and idx in both cases; they matter only to the trellis, as does the
    // intra or chroma nature of the block, which is derived here from the list number.
    if (!h->mb.b_trellis)
        return quant4(h, dct, l, qp);
    return limited<16>(h, dct,
                       vesk_trellis_quant_4x4(h, dct, l, qp, cat, l == LIST_INTRA_Y || l == LIST_INTRA_C,
                                              l >= LIST_INTRA_C, idx));
}
inline int quant8(vesk_encoder_t *h, int16_t dct[64], int l, int qp, int idx)
{
    // The 8x8 tables are used for luma only, with list 0 for intra and 1 for inter, hence the test
    // l == 0 for the trellis.
    return limited<64>(h, dct,
                       h->mb.b_trellis ? vesk_trellis_quant_8x8(h, dct, l, qp, l == 0, idx)
                                       : h->quant_functions.quant_8x8(dct, h->quant8_mult[l][qp], h->quant8_offset[l][qp]));
}
// DC quantisers: the position-0 multiplier halved and its bias doubled.
inline int quant_dc4(vesk_encoder_t *h, int16_t dc[16], int l, int qp)
{
    return limited<16>(h, dc,
                       h->mb.b_trellis
                           ? vesk_trellis_quant_dc(h, dc, l, qp, VESK_CAT_LUMA_DC, l == LIST_INTRA_Y, 0)
                           : h->quant_functions.quant_dc_4x4(dc, h->quant4_mult[l][qp][0] >> 1, h->quant4_offset[l][qp][0] << 1));
}
inline int quant_dc2(vesk_encoder_t *h, int16_t dc[4], int l, int qp)
{
    return limited<4>(h, dc,
                      h->mb.b_trellis
                          ? vesk_trellis_quant_dc(h, dc, l, qp, VESK_CAT_CHROMA_DC, l == LIST_INTRA_C, 1)
                          : h->quant_functions.quant_dc_2x2(dc, h->quant4_mult[l][qp][0] >> 1, h->quant4_offset[l][qp][0] << 1));
}

// The limits apply to the macroblock's vector, so clamping comes before a partition's own offset
// is added. Clamping the sum instead would cut vectors of the right and lower partitions
// differently from those at the origin.
void clamp_mv(const vesk_mb_t &mb, const int16_t mv[2], int &mvx, int &mvy)
{
    mvx = vesk_clip3<int>(mv[0], mb.mv_min[0], mb.mv_max[0]);
    mvy = vesk_clip3<int>(mv[1], mb.mv_min[1], mb.mv_max[1]);
}

// Chroma vertical offset of an opposite-parity field reference.
inline int chroma_mvy(const vesk_mb_t &mb, int mvy, int ref)
{
    // In a field macroblock an odd reference index means the field of opposite parity, whose
    // chroma lines sit at a different height. The correction is -2 on an even macroblock row and
    // +2 on an odd one. Luma vectors are not changed.
    if (mb.b_interlaced && (ref & 1))
        return mvy + 4 * (mb.i_mb_y & 1) - 2;
    return mvy;
}

// Predicts one partition from one list straight into p_fdec, luma and both chroma planes. x, y, w
// and hgt count 4x4 blocks, so luma sizes are multiplied by 4 and chroma sizes by 2.
void mc_one_list(vesk_encoder_t *h, int list, int x, int y, int w, int hgt)
{
    vesk_mb_t &mb = h->mb;
    // The cache has rows of 8 entries with the macroblock's first block at 12. The block at x = 2,
    // y = 2 is therefore entry 12 + 2 + 16 = 30.
    const int e = 12 + x + 8 * y;
    const int r = mb.cache.ref[list][e];
    int mvx, mvy;
    clamp_mv(mb, mb.cache.mv[list][e], mvx, mvy);
    // Vectors are in quarter samples, so one 4x4 block of offset is 4 * 4 = 16 units. The
    // reference pointers stay at the macroblock's origin and the vector carries the partition's
    // position.
    mvx += 16 * x;
    mvy += 16 * y;
    const vesk_mc_functions_t &mc = h->mc_functions;
    const vesk_weight_t *wl = list ? &vesk_weight_none : &h->sh.weight[r][0];
    mc.luma(mb.p_fdec[0] + 4 * x + 4 * y * VESK_FDEC_STRIDE, VESK_FDEC_STRIDE, mb.p_fref[list][r], mb.i_stride[0], mvx,
            mvy, 4 * w, 4 * hgt, wl);
    pixel *u = mb.p_fdec[1] + 2 * x + 2 * y * VESK_FDEC_STRIDE;
    pixel *v = mb.p_fdec[2] + 2 * x + 2 * y * VESK_FDEC_STRIDE;
    mc.chroma(u, v, VESK_FDEC_STRIDE, mb.p_fref[list][r][4], mb.i_stride[1], mvx, chroma_mvy(mb, mvy, r), 2 * w,
              2 * hgt);
    // Explicit weights are read for list 0 only. Luma was weighted inside mc.luma, but mc.chroma
    // takes no weight, so chroma is weighted afterwards in place.
    if (list)
        return;
    for (int p = 1; p < 3; p++) {
        const vesk_weight_t &wt = h->sh.weight[r][p];
        if (wt.weight_table) {
            pixel *d = p == 1 ? u : v;
            // The table is indexed by width: w of 1, 2 or 4 blocks gives entry 0, 1 or 2, for 2, 4
            // or 8 chroma samples.
            wt.weight_table[w >> 1](d, VESK_FDEC_STRIDE, d, VESK_FDEC_STRIDE, &wt, 2 * hgt);
        }
    }
}

// Classifies a partition by its cache entry: list 1, both, or list 0.
void mc_classified(vesk_encoder_t *h, int e, int x, int y, int w, int hgt)
{
    const vesk_mb_cache_t &c = h->mb.cache;
    // A negative reference index means the list is not used. When list 0 is unused the partition
    // is taken as list 1 without a further test, so the cache must hold a valid list 1 index
    // there.
    if (c.ref[0][e] < 0)
        vesk_mb_mc_list1(h, x, y, w, hgt);
    else if (c.ref[1][e] >= 0)
        vesk_mb_mc_bi(h, x, y, w, hgt);
    else
        vesk_mb_mc_list0(h, x, y, w, hgt);
}

// P_SKIP prediction with vector mv from reference 0.
void pskip_mc(vesk_encoder_t *h, const int16_t mv[2])
{
    vesk_mb_t &mb = h->mb;
    const vesk_mc_functions_t &mc = h->mc_functions;
    int mvx, mvy;
    clamp_mv(mb, mv, mvx, mvy);
    mc.luma(mb.p_fdec[0], VESK_FDEC_STRIDE, mb.p_fref[0][0], mb.i_stride[0], mvx, mvy, 16, 16, &h->sh.weight[0][0]);
    // A zero vector needs no interpolation, so the chroma is only split from the reference's
    // combined plane into the two destination planes. Neither branch applies chroma weights;
    // callers follow up with pskip_chroma_weight for each plane.
    if (!mvx && !mvy)
        mc.uv_load_fdec_8x8x2(mb.p_fdec[1], mb.p_fref[0][0][4], mb.i_stride[1]);
    else
        mc.chroma(mb.p_fdec[1], mb.p_fdec[2], VESK_FDEC_STRIDE, mb.p_fref[0][0][4], mb.i_stride[1], mvx, mvy, 8, 8);
}

void pskip_chroma_weight(vesk_encoder_t *h, int p)
{
    const vesk_weight_t &wt = h->sh.weight[0][p];
    if (wt.weight_table)
        wt.weight_table[2](h->mb.p_fdec[p], VESK_FDEC_STRIDE, h->mb.p_fdec[p], VESK_FDEC_STRIDE, &wt, 8);
}

// Drops the DC of a chroma plane when it changes no reconstructed sample, and shrinks the
// levels as far as the reconstruction allows. Returns 1 when the DC is still coded.
int chroma_dc_optimise(vesk_encoder_t *h, int16_t dc[4], const int (*dq)[16], int qp)
{
    // Changing one level by 1 moves each of the four products by dmf. Above 2048 that is at least
    // 64 after the shift by 5, which moves each rounded result by at least one. No level can then
    // shrink unnoticed, so the search is skipped. Callers pass only a DC that has non-zero levels.
    const int dmf = dq[qp % 6][0] << (qp / 6);
    if (dmf > 32 * 64)
        return 1;
    int16_t out[4];
    vesk_mb_chroma_dc_inverse(out, dc, dq, qp);
    int r[4];
    for (int k = 0; k < 4; k++)
        r[k] = out[k] + 32;
    // With every value in 0..63 after rounding, the shift by 6 gives zero everywhere and the DC
    // adds nothing. dc itself is not cleared, so the caller must leave or set the non-zero flag at
    // 0.
    if (((r[0] | r[1] | r[2] | r[3]) >> 6) == 0)
        return 0;
    int coded = 0;
    // Lowers levels one step at a time towards zero, last one first, while the rounded results
    // stay the same. With dmf 512 and dc {3, 0, 0, 0} the outputs are 48, which round to 1. Level
    // 2 gives 32, still 1; level 1 gives 16, which rounds to 0, so level 2 is restored and kept.
    for (int i = h->quant_functions.last_nonzero[VESK_CAT_CHROMA_DC](dc); i >= 0; i--) {
        while (dc[i]) {
            const int16_t old = dc[i];
            dc[i] = (int16_t)(old > 0 ? old - 1 : old + 1);
            vesk_mb_chroma_dc_inverse(out, dc, dq, qp);
            bool differs = false;
            for (int k = 0; k < 4; k++)
                differs |= ((out[k] + 32) >> 6) != (r[k] >> 6);
            if (differs) {
                dc[i] = old;
                coded = 1;
                break;
            }
        }
    }
    return coded;
}

// The transform puts the top-minus-bottom term at 1 and the left-minus-right term at 2, while the
// levels are stored with the horizontal term first. Inverse transforms here take the order before
// this swap, so pass them d and not the stored levels.
inline void store_chroma_dc(vesk_encoder_t *h, int ch, const int16_t d[4])
{
    int16_t *c = h->dct.chroma_dc[ch];
    c[0] = d[0];
    c[1] = d[2];
    c[2] = d[1];
    c[3] = d[3];
}

// Ends a skipped macroblock: p_fdec already holds its prediction, which becomes the
// reconstruction. The flags and the stored CBP are cleared because later macroblocks use this one
// as a neighbour.
void encode_skip_end(vesk_encoder_t *h)
{
    vesk_mb_t &mb = h->mb;
    clear_luma_nnz(h);
    for (int b = 16; b < 24; b++)
        *nnz(h, b) = 0;
    mb.i_cbp_luma = mb.i_cbp_chroma = 0;
    mb.cbp[mb.i_mb_xy] = 0;
}

// Codes Intra 16x16 luma, whose prediction must already be in p_fdec. The 16 DC values leave their
// blocks and get a transform and quantisation of their own, so AC and DC can be coded
// independently.
void encode_i16x16(vesk_encoder_t *h, int qp)
{
    vesk_mb_t &mb = h->mb;
    const vesk_dct_functions_t &dctf = h->dct_functions;
    const vesk_quant_functions_t &qf = h->quant_functions;
    const vesk_scan_functions_t &sf = h->scan_functions;
    pixel *src = mb.p_fenc[0], *dst = mb.p_fdec[0];
    alignas(16) int16_t dc[16];

    if (mb.b_lossless) {
        for (int b = 0; b < 16; b++) {
            const int x = vesk_block_x[b], y = vesk_block_y[b];
            const int nz = sf.diff_scan_ac_4x4(h->dct.luma4x4[b], src + luma_offset_enc(4 * x, 4 * y),
                                               dst + luma_offset_dec(4 * x, 4 * y), &dc[4 * x + y]);
            *nnz(h, b) = (uint8_t)nz;
            mb.i_cbp_luma |= nz;
        }
        // The loop leaves 0 or 1 here and the CBP of this type has no per-quarter choice: it
        // becomes 0 or 15.
        mb.i_cbp_luma *= 15;
        int any = 0;
        for (int k = 0; k < 16; k++)
            any |= dc[k];
        *nnz(h, 24) = any != 0;
        sf.scan_4x4(h->dct.luma16x16_dc, dc);
        return;
    }

    // Starting at 9 keeps the score past the limit of 6, which turns off both the scoring and the
    // dropping below when decimation is off.
    int score = mb.b_dct_decimate ? 0 : 9;
    alignas(16) int16_t dct4[16][16];
    dctf.forward_16x16(dct4, src, dst);
    for (int b = 0; b < 16; b++) {
        dc[vesk_block_raster[b]] = dct4[b][0];
        // The DC is saved in dc first, then cleared so that the AC quantiser does not see it. If
        // the DC later quantises to nothing, this zero is what the inverse transform needs.
        dct4[b][0] = 0;
        const int nz = quant4t(h, dct4[b], LIST_INTRA_Y, qp, VESK_CAT_LUMA_AC, b);
        *nnz(h, b) = (uint8_t)nz;
        if (nz) {
            sf.scan_4x4(h->dct.luma4x4[b], dct4[b]);
            qf.dequant_4x4(dct4[b], h->dequant4_scale[LIST_INTRA_Y], qp);
            if (score < 6)
                score += qf.decimate_score15(h->dct.luma4x4[b]);
            mb.i_cbp_luma = 15;
        }
    }
    // A few small AC levels cost more than they give, so all AC blocks are dropped together. When
    // no block had levels the score is still 0 and this changes nothing.
    if (score < 6) {
        mb.i_cbp_luma = 0;
        clear_luma_nnz(h);
    }

    dctf.dc_hadamard_4x4(dc);
    const int nz_dc = quant_dc4(h, dc, LIST_INTRA_Y, qp);
    *nnz(h, 24) = (uint8_t)nz_dc;
    if (nz_dc) {
        sf.scan_4x4(h->dct.luma16x16_dc, dc);
        dctf.dc_hadamard_inverse_4x4(dc);
        qf.dequant_dc_4x4(dc, h->dequant4_scale[LIST_INTRA_Y], qp);
        if (mb.i_cbp_luma)
            for (int b = 0; b < 16; b++)
                dct4[b][0] = dc[vesk_block_raster[b]];
    }
    // With AC coded, the DC has been put back into the blocks and the full inverse transform
    // handles both. With DC alone the cheaper DC inverse is enough, and with neither the
    // prediction is left as it is.
    if (mb.i_cbp_luma)
        dctf.inverse_16x16(dst, dct4);
    else if (nz_dc)
        dctf.inverse_dc_16x16(dst, dc);
}

// Takes back the reconstruction, non-zero rows and CBP that mode decision saved for the chosen
// intra type, and with reuse 2 the coefficients of every block but the last, which is coded
// again; returns that last block.
int restore_saved_intra(vesk_encoder_t *h, const pixel *rec, const uint32_t nnz_rows[4], int cbp, void *coefs,
                        const void *saved_coefs, size_t coef_bytes, int last)
{
    vesk_mb_t &mb = h->mb;
    h->mc_functions.copy[VESK_BLOCK_16X16](mb.p_fdec[0], VESK_FDEC_STRIDE, rec, 16, 16);
    // Each copy restores the four flags of one row of blocks; rows start at entries 12, 20, 28 and
    // 36.
    for (int y = 0; y < 4; y++)
        memcpy(&mb.cache.nonzero_count[12 + 8 * y], &nnz_rows[y], 4);
    mb.i_cbp_luma = cbp;
    // For another non-zero reuse value the levels already in h->dct are left as they are.
    if (mb.i_reuse_intra == 2)
        h->mc_functions.copy_aligned(coefs, saved_coefs, coef_bytes);
    return last;
}

// Predicts and codes the four blocks one after the other, since each prediction reads
// reconstructed samples of earlier blocks. When mode decision's results are reused, the loop
// starts at 3 and only the last block is coded; its CBP bit is added to the restored ones.
void encode_i8x8(vesk_encoder_t *h, int qp)
{
    vesk_mb_t &mb = h->mb;
    const int start = mb.i_reuse_intra
                          ? restore_saved_intra(h, mb.saved_i8x8_rec, mb.saved_i8x8_nnz, mb.saved_i8x8_cbp, h->dct.luma8x8,
                                                mb.saved_i8x8_coefs, sizeof(h->dct.luma8x8[0]) * 3, 3)
                          : 0;
    for (int i = start; i < 4; i++) {
        pixel *dst = mb.p_fdec[0] + luma_offset_dec(8 * (i & 1), 8 * (i >> 1));
        const int m = mb.cache.intra4x4_modes[vesk_block_cache_index[4 * i]];
        alignas(16) uint8_t edge[36];
        // The 8x8 modes predict from a filtered copy of the edge. It must be built after the
        // neighbouring blocks are reconstructed, and only the neighbours named by i8_needed for
        // this mode are asked for.
        h->predict_functions.i8_filter(dst, edge, mb.i_neighbour8[i], i8_needed[m]);
        if (mb.b_lossless)
            vesk_mb_lossless_predict_8x8(h, dst, i, m, edge);
        else
            h->predict_functions.i8[m](dst, edge);
        vesk_mb_encode_intra8x8(h, i, qp);
    }
}

void encode_i4x4(vesk_encoder_t *h, int qp)
{
    vesk_mb_t &mb = h->mb;
    const int start = mb.i_reuse_intra
                          ? restore_saved_intra(h, mb.saved_i4x4_rec, mb.saved_i4x4_nnz, mb.saved_i4x4_cbp, h->dct.luma4x4,
                                                mb.saved_i4x4_coefs, sizeof(h->dct.luma4x4[0]) * 15, 15)
                          : 0;
    for (int b = start; b < 16; b++) {
        pixel *dst = mb.p_fdec[0] + luma_offset_dec(4 * vesk_block_x[b], 4 * vesk_block_y[b]);
        const int m = mb.cache.intra4x4_modes[vesk_block_cache_index[b]];
        // When the row above exists but its top-right part does not, the last sample above the
        // block is repeated four times in its place. Modes that read past the block's right edge
        // depend on this, so it comes before the prediction.
        if ((mb.i_neighbour4[b] & (VESK_NEIGHBOUR_TOP | VESK_NEIGHBOUR_TOPRIGHT)) == VESK_NEIGHBOUR_TOP)
            memset(dst - VESK_FDEC_STRIDE + 4, dst[3 - VESK_FDEC_STRIDE], 4);
        if (mb.b_lossless)
            vesk_mb_lossless_predict_4x4(h, dst, b, m);
        else
            h->predict_functions.i4[m](dst);
        vesk_mb_encode_intra4x4(h, b, qp);
    }
}

// Codes the luma residual of an inter macroblock with either transform size. The prediction must
// be in p_fdec and i_cbp_luma must be 0 on entry, since bits are only added while the quarters are
// coded.
void encode_inter_luma(vesk_encoder_t *h, int qp)
{
    vesk_mb_t &mb = h->mb;
    const vesk_dct_functions_t &dctf = h->dct_functions;
    const vesk_quant_functions_t &qf = h->quant_functions;
    const vesk_scan_functions_t &sf = h->scan_functions;
    pixel *src = mb.p_fenc[0], *dst = mb.p_fdec[0];
    const int d = mb.b_dct_decimate;

    if (mb.b_lossless) {
        if (mb.b_transform_8x8) {
            for (int i = 0; i < 4; i++) {
                const int x = 8 * (i & 1), y = 8 * (i >> 1);
                const int nz = sf.diff_scan_8x8(h->dct.luma8x8[i], src + luma_offset_enc(x, y), dst + luma_offset_dec(x, y));
                set_quarter_nnz(h, i, (uint8_t)nz);
                mb.i_cbp_luma |= nz << i;
            }
        } else {
            for (int b = 0; b < 16; b++) {
                const int x = 4 * vesk_block_x[b], y = 4 * vesk_block_y[b];
                const int nz = sf.diff_scan_4x4(h->dct.luma4x4[b], src + luma_offset_enc(x, y), dst + luma_offset_dec(x, y));
                *nnz(h, b) = (uint8_t)nz;
                mb.i_cbp_luma |= nz << (b >> 2);
            }
        }
        return;
    }

    if (mb.b_transform_8x8) {
        // With CABAC and trellis the 8x8 luma is never decimated.
        const int d8 = d && (!mb.b_trellis || !h->param.cabac);
        alignas(16) int16_t dct8[4][64];
        dctf.forward8_16x16(dct8, src, dst);
        // The counts go up by the number of transformed blocks, 4 here and 16 for the 4x4
        // transform, to match the residual sums gathered in denoise. Denoising changes the
        // coefficients, so it must precede quantisation.
        if (mb.b_noise_reduction)
            h->nr_counts[1] += 4;
        int total = 0;
        for (int i = 0; i < 4; i++) {
            if (mb.b_noise_reduction)
                qf.denoise(dct8[i], h->nr_residual_sums[1], h->nr_offsets[1], 64);
            const int nz = quant8(h, dct8[i], 1, qp, i);
            if (nz) {
                sf.scan_8x8(h->dct.luma8x8[i], dct8[i]);
                if (d8) {
                    const int s = qf.decimate_score64(h->dct.luma8x8[i]);
                    total += s;
                    if (s >= 4)
                        mb.i_cbp_luma |= 1 << i;
                } else
                    mb.i_cbp_luma |= 1 << i;
            }
        }
        // Two limits apply: a quarter needs a score of 4, the macroblock a total of 6. Scores 4,
        // 0, 0, 0 drop everything; scores 4, 3, 0, 0 total 7 and keep only the first quarter. That
        // is why no quarter is reconstructed before the total is known.
        if (d8 && total < 6) {
            mb.i_cbp_luma = 0;
            clear_luma_nnz(h);
            return;
        }
        for (int i = 0; i < 4; i++) {
            if (mb.i_cbp_luma & (1 << i)) {
                qf.dequant_8x8(dct8[i], h->dequant8_scale[1], qp);
                dctf.inverse8_8x8(dst + luma_offset_dec(8 * (i & 1), 8 * (i >> 1)), dct8[i]);
                set_quarter_nnz(h, i, 1);
            } else
                set_quarter_nnz(h, i, 0);
        }
        return;
    }

    alignas(16) int16_t dct4[16][16];
    dctf.forward_16x16(dct4, src, dst);
    if (mb.b_noise_reduction)
        h->nr_counts[0] += 16;
    int total = 0;
    for (int i = 0; i < 4; i++) {
        int s = 0, any = 0;
        for (int b = 4 * i; b < 4 * i + 4; b++) {
            if (mb.b_noise_reduction)
                qf.denoise(dct4[b], h->nr_residual_sums[0], h->nr_offsets[0], 16);
            const int nz = quant4t(h, dct4[b], LIST_INTER_Y, qp, VESK_CAT_LUMA_4X4, b);
            *nnz(h, b) = (uint8_t)nz;
            if (nz) {
                any = 1;
                sf.scan_4x4(h->dct.luma4x4[b], dct4[b]);
                qf.dequant_4x4(dct4[b], h->dequant4_scale[LIST_INTER_Y], qp);
                // Scoring stops at 6 because both limits are then met and more blocks cannot
                // change the outcome.
                if (d && s < 6)
                    s += qf.decimate_score16(h->dct.luma4x4[b]);
            }
        }
        total += s;
        pixel *q = dst + luma_offset_dec(8 * (i & 1), 8 * (i >> 1));
        if (d) {
            // Clearing the flags is enough to drop a weak quarter. A strong one only gets its CBP
            // bit here, as the total may still drop it; without decimation the quarter is
            // reconstructed at once.
            if (s < 4)
                set_quarter_nnz(h, i, 0);
            else
                mb.i_cbp_luma |= 1 << i;
        } else if (any) {
            dctf.inverse_8x8(q, &dct4[4 * i]);
            mb.i_cbp_luma |= 1 << i;
        }
    }
    if (d) {
        if (total < 6) {
            mb.i_cbp_luma = 0;
            clear_luma_nnz(h);
        } else
            for (int i = 0; i < 4; i++)
                if (mb.i_cbp_luma & (1 << i))
                    dctf.inverse_8x8(dst + luma_offset_dec(8 * (i & 1), 8 * (i >> 1)), &dct4[4 * i]);
    }
}

} // namespace

// ---- motion compensation ----

void vesk_mb_mc_list0(vesk_encoder_t *h, int x, int y, int w, int hgt) { mc_one_list(h, 0, x, y, w, hgt); }
void vesk_mb_mc_list1(vesk_encoder_t *h, int x, int y, int w, int hgt) { mc_one_list(h, 1, x, y, w, hgt); }

// Predicts one partition as the weighted average of a list 0 and a list 1 block. The weight comes
// from the pair of reference indices, so the per-list weights are not applied and vesk_weight_none
// is passed.
void vesk_mb_mc_bi(vesk_encoder_t *h, int x, int y, int w, int hgt)
{
    vesk_mb_t &mb = h->mb;
    const vesk_mc_functions_t &mc = h->mc_functions;
    const int e = 12 + x + 8 * y;
    const int r0 = mb.cache.ref[0][e], r1 = mb.cache.ref[1][e];
    const int weight = mb.bipred_weight[r0][r1];
    const int size = size_index[hgt][w];
    int mvx0, mvy0, mvx1, mvy1;
    clamp_mv(mb, mb.cache.mv[0][e], mvx0, mvy0);
    clamp_mv(mb, mb.cache.mv[1][e], mvx1, mvy1);
    mvx0 += 16 * x, mvy0 += 16 * y, mvx1 += 16 * x, mvy1 += 16 * y;

    alignas(16) pixel tmp0[16 * 16], tmp1[16 * 16];
    intptr_t s0 = 16, s1 = 16;
    // The returned pointer and the stride passed by address are what the average must use: the
    // call may give a block elsewhere than in tmp0 with its own stride.
    pixel *p0 = mc.luma_reference(tmp0, &s0, mb.p_fref[0][r0], mb.i_stride[0], mvx0, mvy0, 4 * w, 4 * hgt, &vesk_weight_none);
    pixel *p1 = mc.luma_reference(tmp1, &s1, mb.p_fref[1][r1], mb.i_stride[0], mvx1, mvy1, 4 * w, 4 * hgt, &vesk_weight_none);
    mc.bipred_avg[size](mb.p_fdec[0] + 4 * x + 4 * y * VESK_FDEC_STRIDE, VESK_FDEC_STRIDE, p0, s0, p1, s1, weight);

    // The luma average is finished, so the buffers are used again for chroma, with U in columns
    // 0..7 and V in columns 8..15.
    mc.chroma(tmp0, tmp0 + 8, 16, mb.p_fref[0][r0][4], mb.i_stride[1], mvx0, chroma_mvy(mb, mvy0, r0), 2 * w, 2 * hgt);
    mc.chroma(tmp1, tmp1 + 8, 16, mb.p_fref[1][r1][4], mb.i_stride[1], mvx1, chroma_mvy(mb, mvy1, r1), 2 * w, 2 * hgt);
    const int off = 2 * x + 2 * y * VESK_FDEC_STRIDE;
    // Chroma blocks are half as wide and high, which is 3 entries further on: 16x16 luma is size 0
    // and its 8x8 chroma is size 3.
    mc.bipred_avg[size + 3](mb.p_fdec[1] + off, VESK_FDEC_STRIDE, tmp0, 16, tmp1, 16, weight);
    mc.bipred_avg[size + 3](mb.p_fdec[2] + off, VESK_FDEC_STRIDE, tmp0 + 8, 16, tmp1 + 8, 16, weight);
}

void vesk_mb_mc_8x8(vesk_encoder_t *h, int i8)
{
    vesk_mb_t &mb = h->mb;
    const int x = 2 * (i8 & 1), y = 2 * (i8 >> 1);
    // Outside P slices an 8x8 quarter has one vector per list and is predicted whole. In P slices
    // it may be split further, and the smaller parts use list 0 only.
    if (h->sh.i_type != VESK_SLICE_TYPE_P) {
        mc_classified(h, 12 + x + 8 * y, x, y, 2, 2);
        return;
    }
    switch (mb.i_sub_partition[i8]) {
    case SUB_L0_4x4:
        vesk_mb_mc_list0(h, x, y, 1, 1);
        vesk_mb_mc_list0(h, x + 1, y, 1, 1);
        vesk_mb_mc_list0(h, x, y + 1, 1, 1);
        vesk_mb_mc_list0(h, x + 1, y + 1, 1, 1);
        break;
    case SUB_L0_8x4:
        vesk_mb_mc_list0(h, x, y, 2, 1);
        vesk_mb_mc_list0(h, x, y + 1, 2, 1);
        break;
    case SUB_L0_4x8:
        vesk_mb_mc_list0(h, x, y, 1, 2);
        vesk_mb_mc_list0(h, x + 1, y, 1, 2);
        break;
    case SUB_L0_8x8:
        vesk_mb_mc_list0(h, x, y, 2, 2);
        break;
    default:
        break;
    }
}

void vesk_mb_mc(vesk_encoder_t *h)
{
    switch (h->mb.i_partition) {
    case PART_8x8:
        for (int i = 0; i < 4; i++)
            vesk_mb_mc_8x8(h, i);
        break;
    case PART_16x16:
        mc_classified(h, 12, 0, 0, 4, 4);
        break;
    case PART_16x8:
        mc_classified(h, 12, 0, 0, 4, 2);
        // Entry 30 is the block at x = 2, y = 2. It lies in the lower half of a 16x8 split and in
        // the right half of an 8x16 split, so it serves to classify the second partition of both.
        mc_classified(h, 30, 0, 2, 4, 2);
        break;
    case PART_8x16:
        mc_classified(h, 12, 0, 0, 2, 4);
        mc_classified(h, 30, 2, 0, 2, 4);
        break;
    default:
        break;
    }
}

// ---- intra ----

void vesk_mb_encode_intra4x4(vesk_encoder_t *h, int b, int qp)
{
    vesk_mb_t &mb = h->mb;
    const int x = 4 * vesk_block_x[b], y = 4 * vesk_block_y[b];
    pixel *src = mb.p_fenc[0] + luma_offset_enc(x, y);
    pixel *dst = mb.p_fdec[0] + luma_offset_dec(x, y);
    // In lossless mode the scanned source-minus-prediction differences are the levels themselves,
    // so there is no transform or quantiser.
    if (mb.b_lossless) {
        const int nz = h->scan_functions.diff_scan_4x4(h->dct.luma4x4[b], src, dst);
        *nnz(h, b) = (uint8_t)nz;
        mb.i_cbp_luma |= nz << (b >> 2);
        return;
    }
    alignas(16) int16_t dct[16];
    h->dct_functions.forward_4x4(dct, src, dst);
    const int nz = quant4t(h, dct, LIST_INTRA_Y, qp, VESK_CAT_LUMA_4X4, b);
    *nnz(h, b) = (uint8_t)nz;
    // If all levels are zero, the prediction stays in p_fdec as the reconstruction and the CBP bit
    // of the quarter, b >> 2, is not touched.
    if (nz) {
        mb.i_cbp_luma |= 1 << (b >> 2);
        h->scan_functions.scan_4x4(h->dct.luma4x4[b], dct);
        h->quant_functions.dequant_4x4(dct, h->dequant4_scale[LIST_INTRA_Y], qp);
        h->dct_functions.inverse_4x4(dst, dct);
    }
}

// Codes one intra 8x8 luma block over a prediction already in p_fdec. Its CBP bit is only set,
// never cleared, so the caller must start from a clean i_cbp_luma.
void vesk_mb_encode_intra8x8(vesk_encoder_t *h, int i, int qp)
{
    vesk_mb_t &mb = h->mb;
    const int x = 8 * (i & 1), y = 8 * (i >> 1);
    pixel *src = mb.p_fenc[0] + luma_offset_enc(x, y);
    pixel *dst = mb.p_fdec[0] + luma_offset_dec(x, y);
    if (mb.b_lossless) {
        const int nz = h->scan_functions.diff_scan_8x8(h->dct.luma8x8[i], src, dst);
        set_quarter_nnz(h, i, (uint8_t)nz);
        mb.i_cbp_luma |= nz << i;
        return;
    }
    alignas(16) int16_t dct[64];
    h->dct_functions.forward8_8x8(dct, src, dst);
    const int nz = quant8(h, dct, 0, qp, i);
    if (nz) {
        mb.i_cbp_luma |= 1 << i;
        h->scan_functions.scan_8x8(h->dct.luma8x8[i], dct);
        h->quant_functions.dequant_8x8(dct, h->dequant8_scale[0], qp);
        h->dct_functions.inverse8_8x8(dst, dct);
    }
    set_quarter_nnz(h, i, (uint8_t)nz);
}

void vesk_mb_lossless_predict_4x4(vesk_encoder_t *h, pixel *dst, int b, int mode)
{
    const vesk_mb_t &mb = h->mb;
    const int stride = mb.i_stride[0];
    // Vertical and horizontal prediction read the source plane one row up or one column left. Each
    // sample is thus predicted from its direct source neighbour, which equals the decoded one when
    // coding is lossless; other modes use the normal predictor.
    const pixel *p = mb.p_fenc_plane[0] + 4 * vesk_block_y[b] * stride + 4 * vesk_block_x[b];
    if (mode == VESK_PRED_I4_V)
        h->mc_functions.copy[VESK_BLOCK_4X4](dst, VESK_FDEC_STRIDE, p - stride, stride, 4);
    else if (mode == VESK_PRED_I4_H)
        h->mc_functions.copy[VESK_BLOCK_4X4](dst, VESK_FDEC_STRIDE, p - 1, stride, 4);
    else
        h->predict_functions.i4[mode](dst);
}

// In transform bypass a decoder predicts vertical and horizontal 8x8 blocks from the filtered
// edge and adds the residual cumulatively, so the first row (column) is predicted from the
// filtered edge and the others from the source row above (column left). Copying the unfiltered
// source row above (column left) into the first row too would not decode to the source.
void vesk_mb_lossless_predict_8x8(vesk_encoder_t *h, pixel *dst, int i, int mode, const uint8_t edge[33])
{
    const vesk_mb_t &mb = h->mb;
    const int stride = mb.i_stride[0];
    const pixel *p = mb.p_fenc_plane[0] + 8 * (i >> 1) * stride + 8 * (i & 1);
    // The copy fills all rows first and the filtered edge then replaces row 0, so the order
    // matters. In edge, the top row starts at 16 and the left column runs backwards from 14 for
    // row 0 to 7 for row 7.
    if (mode == VESK_PRED_I4_V) {
        h->mc_functions.copy[VESK_BLOCK_8X8](dst, VESK_FDEC_STRIDE, p - stride, stride, 8);
        memcpy(dst, edge + 16, 8);
    } else if (mode == VESK_PRED_I4_H) {
        h->mc_functions.copy[VESK_BLOCK_8X8](dst, VESK_FDEC_STRIDE, p - 1, stride, 8);
        for (int y = 0; y < 8; y++)
            dst[y * VESK_FDEC_STRIDE] = edge[14 - y];
    } else
        h->predict_functions.i8[mode](dst, edge);
}

void vesk_mb_lossless_predict_16x16(vesk_encoder_t *h, int mode)
{
    const vesk_mb_t &mb = h->mb;
    const int stride = mb.i_stride[0];
    const pixel *p = mb.p_fenc_plane[0];
    if (mode == VESK_PRED_I16_V)
        h->mc_functions.copy[VESK_BLOCK_16X16](mb.p_fdec[0], VESK_FDEC_STRIDE, p - stride, stride, 16);
    else if (mode == VESK_PRED_I16_H)
        h->mc_functions.copy_16x16_unaligned(mb.p_fdec[0], VESK_FDEC_STRIDE, p - 1, stride, 16);
    else
        h->predict_functions.i16[mode](mb.p_fdec[0]);
}

// Unlike the luma versions this reads the macroblock's own source buffer p_fenc. That buffer
// supplies the neighbours inside the block only; the first row or column is taken from the
// reconstruction around p_fdec.
void vesk_mb_lossless_predict_chroma(vesk_encoder_t *h, int mode)
{
    const vesk_mb_t &mb = h->mb;
    for (int p = 1; p < 3; p++) {
        pixel *dst = mb.p_fdec[p];
        const pixel *src = mb.p_fenc[p];
        if (mode == VESK_PRED_I8C_V) {
            h->mc_functions.copy[VESK_BLOCK_8X8](dst, VESK_FDEC_STRIDE, src - VESK_FENC_STRIDE, VESK_FENC_STRIDE, 8);
            memcpy(dst, dst - VESK_FDEC_STRIDE, 8);
        } else if (mode == VESK_PRED_I8C_H) {
            h->mc_functions.copy[VESK_BLOCK_8X8](dst, VESK_FDEC_STRIDE, src - 1, VESK_FENC_STRIDE, 8);
            // Both pointers are given at row 4 of the column, its middle, and not at its top.
            vesk_copy_column8(dst + 4 * VESK_FDEC_STRIDE, dst - 1 + 4 * VESK_FDEC_STRIDE);
        } else
            h->predict_functions.i8c[mode](dst);
    }
}

// ---- chroma ----

void vesk_mb_chroma_dc_inverse(int16_t out[4], const int16_t dc[4], const int (*dq)[16], int qp)
{
    // dc is in transform order, not in the order of the stored levels, and out[k] is the DC of 4x4
    // block k, counted left to right and then down. With dmf 512, dc {3, 0, 0, 0} gives 3 * 512 >>
    // 5 = 48 for all four blocks.
    const int dmf = dq[qp % 6][0] << (qp / 6);
    const int c0 = dc[0], c1 = dc[1], c2 = dc[2], c3 = dc[3];
    out[0] = (int16_t)(((c0 + c1 + c2 + c3) * dmf) >> 5);
    out[1] = (int16_t)(((c0 + c1 - c2 - c3) * dmf) >> 5);
    out[2] = (int16_t)(((c0 - c1 + c2 - c3) * dmf) >> 5);
    out[3] = (int16_t)(((c0 - c1 - c2 + c3) * dmf) >> 5);
}

// Codes both chroma planes over their prediction, each with four AC blocks and one 2x2 DC. b_inter
// selects the quantisation list and allows decimation. i_cbp_chroma ends as 0 for nothing coded, 1
// for DC only and 2 when AC is present.
void vesk_mb_encode_chroma(vesk_encoder_t *h, int b_inter, int qp)
{
    vesk_mb_t &mb = h->mb;
    const vesk_dct_functions_t &dctf = h->dct_functions;
    const vesk_quant_functions_t &qf = h->quant_functions;
    const vesk_scan_functions_t &sf = h->scan_functions;
    const int l = 2 + b_inter;
    const int (*dq)[16] = h->dequant4_scale[l];
    // Decimation would drop lossless residual; lossless never decimates.
    const int decimate = b_inter && mb.b_dct_decimate && !mb.b_lossless;
    mb.i_cbp_chroma = 0;

    // At higher quantisers a small difference seldom leaves any AC levels. If the two planes'
    // summed variance score is low, AC is given up without transforming it and only the DC of a
    // plane with enough squared error is tried.
    if (decimate && qp > (mb.b_trellis ? 11 : 17)) {
        const int thresh = (int)((vesk_lambda2_tab[qp] + 32) >> 6);
        int ssd[2] = {0, 0};
        int score = h->pixel_functions.variance_diff_8x8(mb.p_fenc[1], VESK_FENC_STRIDE, mb.p_fdec[1], VESK_FDEC_STRIDE, &ssd[0]);
        // The second plane is measured only while the first is under the limit; otherwise the
        // result is already decided.
        if (score < 4 * thresh)
            score += h->pixel_functions.variance_diff_8x8(mb.p_fenc[2], VESK_FENC_STRIDE, mb.p_fdec[2], VESK_FDEC_STRIDE, &ssd[1]);
        if (score < 4 * thresh) {
            for (int b = 16; b < 24; b++)
                *nnz(h, b) = 0;
            *nnz(h, 25) = *nnz(h, 26) = 0;
            for (int ch = 0; ch < 2; ch++) {
                if (ssd[ch] <= thresh)
                    continue;
                alignas(16) int16_t dc[4];
                dctf.forward_dc_8x8(dc, mb.p_fenc[1 + ch], mb.p_fdec[1 + ch]);
                const int nz = quant_dc2(h, dc, l, qp);
                // The DC is coded only if it survives both the quantiser and the check that it
                // changes a sample. The flags were cleared above, so a failed test needs no
                // clean-up.
                if (nz && chroma_dc_optimise(h, dc, dq, qp)) {
                    *nnz(h, 25 + ch) = 1;
                    store_chroma_dc(h, ch, dc);
                    alignas(16) int16_t out[4];
                    vesk_mb_chroma_dc_inverse(out, dc, dq, qp);
                    dctf.inverse_dc_8x8(mb.p_fdec[1 + ch], out);
                    mb.i_cbp_chroma = 1;
                }
            }
            return;
        }
    }

    for (int ch = 0; ch < 2; ch++) {
        pixel *src = mb.p_fenc[1 + ch], *dst = mb.p_fdec[1 + ch];
        // Chroma AC levels share the luma array, after its 16 blocks: 16..19 for the first plane
        // and 20..23 for the second.
        int16_t (*ac)[16] = &h->dct.luma4x4[16 + 4 * ch];
        if (mb.b_lossless) {
            int any_dc = 0;
            for (int k = 0; k < 4; k++) {
                const int x = 4 * (k & 1), y = 4 * (k >> 1);
                const int nz = sf.diff_scan_ac_4x4(ac[k], src + luma_offset_enc(x, y), dst + luma_offset_dec(x, y),
                                                   &h->dct.chroma_dc[ch][k]);
                *nnz(h, 16 + 4 * ch + k) = (uint8_t)nz;
                mb.i_cbp_chroma |= nz;
                any_dc |= h->dct.chroma_dc[ch][k];
            }
            *nnz(h, 25 + ch) = any_dc != 0;
            continue;
        }
        alignas(16) int16_t dct4[4][16];
        alignas(16) int16_t d[4];
        dctf.forward_8x8(dct4, src, dst);
        const int c0 = dct4[0][0], c1 = dct4[1][0], c2 = dct4[2][0], c3 = dct4[3][0];
        // Forward 2x2 transform of the four DCs: sum, top minus bottom, left minus right, and the
        // diagonal difference. It must read the DCs before the loop below clears them for the AC
        // quantiser.
        d[0] = (int16_t)(c0 + c1 + c2 + c3);
        d[1] = (int16_t)((c0 + c1) - (c2 + c3));
        d[2] = (int16_t)((c0 - c1) + (c2 - c3));
        d[3] = (int16_t)((c0 - c1) - (c2 - c3));
        int score = 0, has_ac = 0;
        for (int k = 0; k < 4; k++) {
            dct4[k][0] = 0;
            // The CAVLC trellis prices with the chroma block's own number, so that its token class
            // comes from the neighbours the writer codes it with (block 0 would give luma's).
            const int nz = quant4t(h, dct4[k], l, qp, VESK_CAT_CHROMA_AC, 16 + 4 * ch + k);
            *nnz(h, 16 + 4 * ch + k) = (uint8_t)nz;
            if (nz) {
                sf.scan_4x4(ac[k], dct4[k]);
                qf.dequant_4x4(dct4[k], dq, qp);
                if (decimate)
                    score += qf.decimate_score15(ac[k]);
                has_ac = 1;
            }
        }
        const int nz_dc = quant_dc2(h, d, l, qp);
        *nnz(h, 25 + ch) = (uint8_t)nz_dc;
        // A plane with no AC, or with too little to be worth coding, is reconstructed from DC
        // alone. Only here is the DC optimised, since its test looks at the DC contribution by
        // itself and would not hold once AC is added.
        if ((decimate && score < 7) || !has_ac) {
            for (int k = 0; k < 4; k++)
                *nnz(h, 16 + 4 * ch + k) = 0;
            if (nz_dc) {
                if (!chroma_dc_optimise(h, d, dq, qp))
                    *nnz(h, 25 + ch) = 0;
                else {
                    store_chroma_dc(h, ch, d);
                    alignas(16) int16_t out[4];
                    vesk_mb_chroma_dc_inverse(out, d, dq, qp);
                    dctf.inverse_dc_8x8(dst, out);
                }
            }
            continue;
        }
        // Within the loop 1 only marks that some plane has AC; the final value is set after both
        // planes are done.
        mb.i_cbp_chroma = 1;
        if (nz_dc) {
            store_chroma_dc(h, ch, d);
            alignas(16) int16_t out[4];
            vesk_mb_chroma_dc_inverse(out, d, dq, qp);
            for (int k = 0; k < 4; k++)
                dct4[k][0] = out[k];
        }
        dctf.inverse_8x8(dst, dct4);
    }

    // The AC mark becomes 2, which also covers DC. Otherwise one coded DC in either plane gives 1.
    if (mb.i_cbp_chroma)
        mb.i_cbp_chroma = 2;
    else if (*nnz(h, 25) || *nnz(h, 26))
        mb.i_cbp_chroma = 1;
}

// ---- whole macroblock ----

void vesk_mb_encode(vesk_encoder_t *h)
{
    vesk_mb_t &mb = h->mb;
    const int qp = mb.i_qp;
    mb.i_cbp_luma = 0;
    *nnz(h, 24) = 0;

    // PCM carries the samples themselves, so the source is copied as the reconstruction and
    // nothing is predicted or quantised.
    if (mb.i_type == I_PCM) {
        h->mc_functions.copy[VESK_BLOCK_16X16](mb.p_fdec[0], VESK_FDEC_STRIDE, mb.p_fenc[0], VESK_FENC_STRIDE, 16);
        h->mc_functions.copy[VESK_BLOCK_8X8](mb.p_fdec[1], VESK_FDEC_STRIDE, mb.p_fenc[1], VESK_FENC_STRIDE, 8);
        h->mc_functions.copy[VESK_BLOCK_8X8](mb.p_fdec[2], VESK_FDEC_STRIDE, mb.p_fenc[2], VESK_FENC_STRIDE, 8);
        return;
    }

    // In MBAFF the macroblock below a skipped first macroblock of the slice must be coded.
    bool force_coded = false;
    if (h->sh.b_mbaff && mb.i_mb_xy == h->sh.i_first_mb + mb.i_mb_stride) {
        const int first = mb.type[h->sh.i_first_mb];
        if (first == P_SKIP || first == B_SKIP) {
            force_coded = true;
            if (mb.i_type == P_SKIP)
                mb.i_type = P_L0;
            else if (mb.i_type == B_SKIP)
                mb.i_type = B_DIRECT;
        }
    }

    // A skip has no residual: the prediction is all there is to make, and not even that if a
    // successful vesk_mb_probe_pskip has left it in p_fdec.
    if (mb.i_type == P_SKIP) {
        if (!mb.b_mc_done) {
            pskip_mc(h, mb.cache.mv[0][12]);
            pskip_chroma_weight(h, 1);
            pskip_chroma_weight(h, 2);
        }
        encode_skip_end(h);
        return;
    }
    if (mb.i_type == B_SKIP) {
        if (!mb.b_mc_done)
            vesk_mb_mc(h);
        encode_skip_end(h);
        return;
    }

    // The psychovisual trellis term reads the source transforms of this macroblock: build them
    // here for the transform size in use, so that they are current whatever the analysis
    // prepared (at rate-distortion level 0 with trellis 2 it prepares none).
    if (mb.b_trellis && mb.i_psy_trellis && !mb.b_lossless)
        vesk_psy_trellis_init(h, 0);

    if (vesk_is_intra(mb.i_type)) {
        if (mb.i_type == I_16x16) {
            mb.b_transform_8x8 = 0;
            if (mb.b_lossless)
                vesk_mb_lossless_predict_16x16(h, mb.i_intra16x16_mode);
            else
                h->predict_functions.i16[mb.i_intra16x16_mode](mb.p_fdec[0]);
            encode_i16x16(h, qp);
        } else if (mb.i_type == I_8x8) {
            mb.b_transform_8x8 = 1;
            encode_i8x8(h, qp);
        } else {
            mb.b_transform_8x8 = 0;
            encode_i4x4(h, qp);
        }
        if (mb.b_lossless)
            vesk_mb_lossless_predict_chroma(h, mb.i_chroma_mode);
        else {
            h->predict_functions.i8c[mb.i_chroma_mode](mb.p_fdec[1]);
            h->predict_functions.i8c[mb.i_chroma_mode](mb.p_fdec[2]);
        }
        vesk_mb_encode_chroma(h, 0, mb.i_chroma_qp);
    } else {
        if (!mb.b_mc_done)
            vesk_mb_mc(h);
        encode_inter_luma(h, qp);
        vesk_mb_encode_chroma(h, 1, mb.i_chroma_qp);
    }

    // Chroma takes bits 4 and 5 above the four luma bits. CABAC also needs to know which DC blocks
    // neighbours coded, so these go in bits 8 to 10: luma 15, chroma 2 and all three DCs give 47 +
    // 1792 = 1839.
    int cbp = mb.i_cbp_chroma << 4 | mb.i_cbp_luma;
    if (h->param.cabac)
        cbp |= *nnz(h, 24) << 8 | *nnz(h, 25) << 9 | *nnz(h, 26) << 10;
    mb.cbp[mb.i_mb_xy] = (int16_t)cbp;

    // A macroblock without residual can become a skip if a decoder would derive the same
    // prediction: for P the whole block from reference 0 with the predicted skip vector, for B the
    // direct mode. A macroblock that had to be coded keeps its type.
    if (force_coded || mb.i_cbp_luma || mb.i_cbp_chroma)
        return;
    if (mb.i_type == P_L0 && mb.i_partition == PART_16x16 && mb.cache.ref[0][12] == 0 &&
        mb.cache.mv[0][12][0] == mb.cache.pskip_mv[0] && mb.cache.mv[0][12][1] == mb.cache.pskip_mv[1])
        mb.i_type = P_SKIP;
    else if (mb.i_type == B_DIRECT)
        mb.i_type = B_SKIP;
}

// Tests whether the macroblock can be skipped, giving 1 if its residual would be dropped anyway.
// It uses plain quantisation and returns at the first sign of residual worth coding. With b_bidir
// set no prediction is made here, so the caller must have put it in p_fdec.
int vesk_mb_probe_pskip(vesk_encoder_t *h, int b_bidir)
{
    vesk_mb_t &mb = h->mb;
    const vesk_dct_functions_t &dctf = h->dct_functions;
    const vesk_quant_functions_t &qf = h->quant_functions;
    const vesk_scan_functions_t &sf = h->scan_functions;
    const int qp = mb.i_qp;
    alignas(16) int16_t dct4[4][16];
    alignas(16) int16_t dc[4];
    alignas(16) int16_t level[16];
    int mvx = 0, mvy = 0;

    if (!b_bidir) {
        clamp_mv(mb, mb.cache.pskip_mv, mvx, mvy);
        h->mc_functions.luma(mb.p_fdec[0], VESK_FDEC_STRIDE, mb.p_fref[0][0], mb.i_stride[0], mvx, mvy, 16, 16,
                             &h->sh.weight[0][0]);
    }

    int score = 0;
    for (int i = 0; i < 4; i++) {
        const int x = 8 * (i & 1), y = 8 * (i >> 1);
        dctf.forward_8x8(dct4, mb.p_fenc[0] + luma_offset_enc(x, y), mb.p_fdec[0] + luma_offset_dec(x, y));
        for (int k = 0; k < 4; k++) {
            if (!quant4(h, dct4[k], LIST_INTER_Y, qp))
                continue;
            sf.scan_4x4(level, dct4[k]);
            score += qf.decimate_score16(level);
            // More than 5 is the same limit as the total of 6 in encode_inter_luma, so the probe
            // and the real coding agree on what is negligible.
            if (score > 5)
                return 0;
        }
    }

    const int qpc = mb.i_chroma_qp;
    const int thresh = (int)((vesk_lambda2_tab[qpc] + 32) >> 6);
    const uint16_t *mf = h->quant4_mult[LIST_INTER_C][qpc], *bias = h->quant4_offset[LIST_INTER_C][qpc];
    if (!b_bidir) {
        if (!mvx && !mvy)
            h->mc_functions.uv_load_fdec_8x8x2(mb.p_fdec[1], mb.p_fref[0][0][4], mb.i_stride[1]);
        else
            h->mc_functions.chroma(mb.p_fdec[1], mb.p_fdec[2], VESK_FDEC_STRIDE, mb.p_fref[0][0][4], mb.i_stride[1], mvx,
                                   mvy, 8, 8);
    }
    for (int p = 1; p < 3; p++) {
        if (!b_bidir)
            pskip_chroma_weight(h, p);
        const int ssd = h->pixel_functions.ssd[VESK_BLOCK_8X8](mb.p_fdec[p], VESK_FDEC_STRIDE, mb.p_fenc[p], VESK_FENC_STRIDE);
        // Chroma is checked in steps of rising cost: a tiny error passes at once, any DC level
        // refuses the skip, and AC is transformed only when the error reaches 4 * thresh.
        if (ssd < thresh)
            continue;
        dctf.forward_dc_8x8(dc, mb.p_fenc[p], mb.p_fdec[p]);
        if (qf.quant_dc_2x2(dc, mf[0] >> 1, bias[0] << 1))
            return 0;
        if (ssd < 4 * thresh)
            continue;
        dctf.forward_8x8(dct4, mb.p_fenc[p], mb.p_fdec[p]);
        int plane_score = 0;
        for (int k = 0; k < 4; k++) {
            dct4[k][0] = 0;
            if (!quant4(h, dct4[k], LIST_INTER_C, qpc))
                continue;
            sf.scan_4x4(level, dct4[k]);
            plane_score += qf.decimate_score15(level);
            if (plane_score > 6)
                return 0;
        }
    }
    // The tested prediction stays in p_fdec, and this flag lets vesk_mb_encode use it as it is.
    // After a refusal p_fdec may hold the skip prediction while the flag is left unchanged.
    mb.b_mc_done = 1;
    return 1;
}

// Codes one inter 4x4 luma block over the prediction in p_fdec. Unlike the intra version it does
// not touch i_cbp_luma, which is left to the caller.
void vesk_mb_encode_inter4x4(vesk_encoder_t *h, int b)
{
    vesk_mb_t &mb = h->mb;
    const int x = 4 * vesk_block_x[b], y = 4 * vesk_block_y[b];
    pixel *src = mb.p_fenc[0] + luma_offset_enc(x, y);
    pixel *dst = mb.p_fdec[0] + luma_offset_dec(x, y);
    if (mb.b_lossless) {
        *nnz(h, b) = (uint8_t)h->scan_functions.diff_scan_4x4(h->dct.luma4x4[b], src, dst);
        return;
    }
    alignas(16) int16_t dct[16];
    h->dct_functions.forward_4x4(dct, src, dst);
    const int nz = quant4t(h, dct, LIST_INTER_Y, mb.i_qp, VESK_CAT_LUMA_4X4, b);
    *nnz(h, b) = (uint8_t)nz;
    if (nz) {
        h->scan_functions.scan_4x4(h->dct.luma4x4[b], dct);
        h->quant_functions.dequant_4x4(dct, h->dequant4_scale[LIST_INTER_Y], mb.i_qp);
        h->dct_functions.inverse_4x4(dst, dct);
    }
}

// Codes one luma quarter with the matching 4x4 block of each chroma plane, so that a single 8x8
// part can be tried alone. It predicts the quarter first unless b_mc_done is set, and applies only
// the quarter's decimation limit, as the macroblock total is not known.
void vesk_mb_encode_inter8x8_rd(vesk_encoder_t *h, int i)
{
    vesk_mb_t &mb = h->mb;
    const vesk_dct_functions_t &dctf = h->dct_functions;
    const vesk_quant_functions_t &qf = h->quant_functions;
    const vesk_scan_functions_t &sf = h->scan_functions;
    const int qp = mb.i_qp, d = mb.b_dct_decimate;
    const int x = 8 * (i & 1), y = 8 * (i >> 1);
    pixel *src = mb.p_fenc[0] + luma_offset_enc(x, y);
    pixel *dst = mb.p_fdec[0] + luma_offset_dec(x, y);
    const int coff_enc = luma_offset_enc(4 * (i & 1), 4 * (i >> 1));
    const int coff_dec = luma_offset_dec(4 * (i & 1), 4 * (i >> 1));
    int nz8 = 0;

    if (!mb.b_mc_done)
        vesk_mb_mc_8x8(h, i);

    if (mb.b_lossless) {
        if (mb.b_transform_8x8) {
            nz8 = sf.diff_scan_8x8(h->dct.luma8x8[i], src, dst);
            set_quarter_nnz(h, i, (uint8_t)nz8);
        } else
            for (int k = 0; k < 4; k++) {
                const int b = 4 * i + k;
                const int bx = 4 * vesk_block_x[b], by = 4 * vesk_block_y[b];
                const int nz = sf.diff_scan_4x4(h->dct.luma4x4[b], mb.p_fenc[0] + luma_offset_enc(bx, by),
                                                mb.p_fdec[0] + luma_offset_dec(bx, by));
                *nnz(h, b) = (uint8_t)nz;
                nz8 |= nz;
            }
        for (int ch = 0; ch < 2; ch++) {
            // The chroma DC is coded jointly over four blocks and cannot be had from one quarter,
            // so it is received and thrown away.
            int16_t dc_discard;
            *nnz(h, 16 + 4 * ch + i) = (uint8_t)sf.diff_scan_ac_4x4(
                h->dct.luma4x4[16 + 4 * ch + i], mb.p_fenc[1 + ch] + coff_enc, mb.p_fdec[1 + ch] + coff_dec, &dc_discard);
        }
    } else {
        if (mb.b_transform_8x8) {
            alignas(16) int16_t dct8[64];
            dctf.forward8_8x8(dct8, src, dst);
            nz8 = quant8(h, dct8, 1, qp, i);
            if (nz8) {
                sf.scan_8x8(h->dct.luma8x8[i], dct8);
                // The score replaces the flag with 0 or 1. Below 4 the quarter counts as empty,
                // and the prediction is kept without an inverse transform.
                if (d && !mb.b_trellis)
                    nz8 = qf.decimate_score64(h->dct.luma8x8[i]) >= 4;
            }
            if (nz8) {
                qf.dequant_8x8(dct8, h->dequant8_scale[1], qp);
                dctf.inverse8_8x8(dst, dct8);
            }
            set_quarter_nnz(h, i, (uint8_t)nz8);
        } else {
            alignas(16) int16_t dct4[4][16];
            dctf.forward_8x8(dct4, src, dst);
            int score = 0;
            for (int k = 0; k < 4; k++) {
                const int b = 4 * i + k;
                const int nz = quant4t(h, dct4[k], LIST_INTER_Y, qp, VESK_CAT_LUMA_4X4, 4 * i + k);
                *nnz(h, b) = (uint8_t)nz;
                if (nz) {
                    sf.scan_4x4(h->dct.luma4x4[b], dct4[k]);
                    qf.dequant_4x4(dct4[k], h->dequant4_scale[LIST_INTER_Y], qp);
                    if (d)
                        score += qf.decimate_score16(h->dct.luma4x4[b]);
                    nz8 = 1;
                }
            }
            if (d && score < 4)
                nz8 = 0;
            if (nz8)
                dctf.inverse_8x8(dst, dct4);
            else
                set_quarter_nnz(h, i, 0);
        }
        const int qpc = mb.i_chroma_qp;
        for (int ch = 0; ch < 2; ch++) {
            alignas(16) int16_t dct[16];
            pixel *cdst = mb.p_fdec[1 + ch] + coff_dec;
            dctf.forward_4x4(dct, mb.p_fenc[1 + ch] + coff_enc, cdst);
            // As in the lossless branch, the DC belongs to the 2x2 transform of the whole plane,
            // so only AC is coded here.
            dct[0] = 0;
            // The chroma block's own number, as in vesk_mb_encode_chroma (not block 0's neighbours).
            const int nz = quant4t(h, dct, LIST_INTER_C, qpc, VESK_CAT_CHROMA_AC, 16 + 4 * ch + i);
            *nnz(h, 16 + 4 * ch + i) = (uint8_t)nz;
            if (nz) {
                sf.scan_4x4(h->dct.luma4x4[16 + 4 * ch + i], dct);
                qf.dequant_4x4(dct, h->dequant4_scale[LIST_INTER_C], qpc);
                dctf.inverse_4x4(cdst, dct);
            }
        }
    }
    // The quarter's bit is replaced rather than added, so repeated trials of the same quarter do
    // not keep a bit from an earlier one; the other three quarters keep theirs.
    mb.i_cbp_luma = (mb.i_cbp_luma & ~(1 << i)) | nz8 << i;
    // Set to 2 even when both chroma blocks are empty, which marks chroma AC as present whatever
    // the flags say.
    mb.i_cbp_chroma = 2;
}
