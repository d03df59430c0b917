// Rate-distortion cost of one inter partition and the rate-distortion refinements of motion vectors.
#include "encoder/rdo_inter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/base.h"
#include "common/mc.h"
#include "common/mvpred.h"
#include "common/pixel.h"
#include "common/quant.h"
#include "encoder/cabac.h"
#include "encoder/cavlc.h"
#include "encoder/macroblock.h"
#include "encoder/rdcost.h"
#include "encoder/rdo.h"

namespace {

// Prices partitions of an inter macroblock by encoding them, adding distortion to the bit cost of
// vectors and coefficients, and uses that price to refine motion vectors. vesk_rd_cost_part picks
// the method by block size, and both refinements call it for candidates that pass a cheaper SATD
// test. A candidate travels through shared state in h: its prediction goes to the reconstruction
// buffer and its vector to the cache, then pricing encodes it and replaces coefficients and
// reconstruction. Each candidate needs that order. CABAC pricing works on a copy, so the slice
// coder keeps its state.
const vesk_weight_t weight_none[3] = {};

// half_code is 0 for list 0, 1 for list 1 and 2 for both, so code 2 passes either test.
constexpr uint8_t list_use_b(int half_code, int list) { return list == 0 ? half_code != 1 : half_code != 0; }

constexpr auto build_type_list_use()
{
    struct table_t
    {
        uint8_t v[19][2][2];
    } t{};
    // Types not filled in below stay zero, among them P_8x8 and B_8x8, whose vectors are priced by
    // sub-partition instead.
    for (int p = 0; p < 2; p++) {
        t.v[P_L0][0][p] = 1;
        t.v[P_SKIP][0][p] = 1;
    }
    // The nine two-partition B types are consecutive, three second halves for each first half:
    // offset 5 is a = 1, b = 2, list 1 followed by both lists.
    for (int a = 0; a < 3; a++)
        for (int b = 0; b < 3; b++)
            for (int l = 0; l < 2; l++) {
                t.v[B_L0_L0 + 3 * a + b][l][0] = list_use_b(a, l);
                t.v[B_L0_L0 + 3 * a + b][l][1] = list_use_b(b, l);
            }
    return t;
}
constexpr auto type_list_use = build_type_list_use();

inline int cidx(int block) { return vesk_block_cache_index[block]; }

inline void size_bin(vesk_cabac_t *cb, int ctx, int b)
{
    const int s = cb->state[ctx];
    cb->i_bits_q8 += vesk_cabac_entropy[s ^ b];
    cb->state[ctx] = vesk_cabac_transition[s][b];
}

// coded_block_flag context of a block in an inter macroblock: unavailable neighbours count as 0.
inline int cbf_ctx(const vesk_encoder_t *h, int cat, int block)
{
    const uint8_t *nnz = h->mb.cache.nonzero_count;
    const int i = cidx(block);
    // Cache rows are 8 entries apart, so these are the left and upper blocks. A coded left block
    // adds 1 to the context and a coded upper one adds 2.
    const int l = nnz[i - 1], t = nnz[i - 8];
    return vesk_cabac_coded_block_flag_base[cat] + (l != VESK_NNZ_UNAVAILABLE && l != 0) +
           2 * (t != VESK_NNZ_UNAVAILABLE && t != 0);
}

void size_block_cbf(vesk_encoder_t *h, vesk_cabac_t *cb, int cat, int block, const int16_t *l)
{
    // The count must already be that of the current encode. A block without coefficients costs
    // just its flag.
    const int coded = h->mb.cache.nonzero_count[cidx(block)] != 0;
    size_bin(cb, cbf_ctx(h, cat, block), coded);
    if (coded)
        vesk_cabac_size_residual(h, cb, cat, l);
}

void size_mvd(vesk_encoder_t *h, vesk_cabac_t *cb, int list, int block, int w, int hgt)
{
    // The clipped difference is stored as soon as it is priced, because the next vector of the
    // macroblock may take its contexts from it.
    vesk_cabac_mvd_fill(h, list, block, w, hgt, vesk_cabac_size_mvd(h, cb, list, block, w));
}

// Counting copy of the slice coder: its bit count (zero) and context states.
void coder_copy(vesk_cabac_t *cb, const vesk_cabac_t *src)
{
    // One copy spans both members, so i_bits_q8 and state must stay adjacent and in this order in
    // vesk_cabac_t.
    memcpy(&cb->i_bits_q8, &src->i_bits_q8, sizeof(cb->i_bits_q8) + sizeof(cb->state));
    cb->i_bits_q8 = 0;
}

inline uint64_t cabac_rate(const vesk_cabac_t &cb, int i_lambda2)
{
    // Dividing by 256 removes the fraction of the bit count and leaves bits * lambda2, to be added
    // to distortion << 8. A count of 640, or 2.5 bits, at lambda2 100 gives 250.
    return ((uint64_t)(uint32_t)cb.i_bits_q8 * (uint64_t)(int64_t)i_lambda2 + 128) >> 8;
}

// Partitions of 16x8, 8x16 and 8x8.
uint64_t rd_cost_part_8x8_and_up(vesk_encoder_t *h, int i_lambda2, int i4, int size)
{
    vesk_mb_t &mb = h->mb;
    const vesk_pixel_functions_t &pf = h->pixel_functions;
    const int i8 = i4 >> 2;
    const int n = size == VESK_BLOCK_8X8 ? 1 : 2;
    // The second quarter lies to the right for 16x8 and below for 8x16. For 8x8 n is 1 and the
    // second entry is not read.
    const int quads[2] = {i8, i8 + (size == VESK_BLOCK_16X8 ? 1 : 2)};

    // Cleared first so that the pattern bits tested further down belong to the quarters encoded
    // here.
    mb.i_cbp_luma = 0;
    for (int k = 0; k < n; k++)
        vesk_mb_encode_inter8x8_rd(h, quads[k]);

    const int coff_enc = 4 * (i8 & 1) + 4 * (i8 >> 1) * VESK_FENC_STRIDE;
    const int coff_dec = 4 * (i8 & 1) + 4 * (i8 >> 1) * VESK_FDEC_STRIDE;
    // Three steps on in the block-size enumeration halve both sides: 16x8 luma goes with 8x4
    // chroma.
    const uint64_t ssd_uv = (uint64_t)pf.ssd[size + 3](mb.p_fenc[1] + coff_enc, VESK_FENC_STRIDE,
                                                       mb.p_fdec[1] + coff_dec, VESK_FDEC_STRIDE) +
                            (uint64_t)pf.ssd[size + 3](mb.p_fenc[2] + coff_enc, VESK_FENC_STRIDE,
                                                       mb.p_fdec[2] + coff_dec, VESK_FDEC_STRIDE);
    const uint64_t chroma = (ssd_uv * (uint64_t)mb.i_chroma_lambda2_offset + 128) >> 8;
    const uint64_t distortion = (uint64_t)vesk_rd_distortion(h, size, 0, 8 * (i8 & 1), 8 * (i8 >> 1)) + chroma;

    uint64_t rate;
    if (!h->param.cabac) {
        // The counter restarts so that it covers this partition alone.
        h->out.bs.i_bits_encoded = 0;
        rate = (uint64_t)vesk_cavlc_size_partition(h, i8, size) * (uint64_t)(int64_t)i_lambda2;
    } else {
        vesk_cabac_t cb;
        coder_copy(&cb, &h->cabac);
        const int type = mb.i_type;
        if (type == P_8x8) {
            const int b = 4 * i8;
            switch (mb.i_sub_partition[i8]) {
            case SUB_L0_8x8:
                size_mvd(h, &cb, 0, b, 2, 2);
                size_bin(&cb, 21, 1);
                break;
            case SUB_L0_8x4:
                // Blocks in a quarter are numbered in 2x2 raster order, so b + 2 starts the lower
                // 8x4 half and, in the next case, b + 1 the right 4x8 half.
                size_mvd(h, &cb, 0, b, 2, 1);
                size_mvd(h, &cb, 0, b + 2, 2, 1);
                size_bin(&cb, 21, 0);
                size_bin(&cb, 22, 0);
                break;
            case SUB_L0_4x8:
                size_mvd(h, &cb, 0, b, 1, 2);
                size_mvd(h, &cb, 0, b + 1, 1, 2);
                size_bin(&cb, 21, 0);
                size_bin(&cb, 22, 1);
                size_bin(&cb, 23, 1);
                break;
            case SUB_L0_4x4:
                for (int k = 0; k < 4; k++)
                    size_mvd(h, &cb, 0, b + k, 1, 1);
                size_bin(&cb, 21, 0);
                size_bin(&cb, 22, 1);
                size_bin(&cb, 23, 0);
                break;
            default:
                VESK_ASSERT(mb.i_sub_partition[i8] == SUB_L0_8x8 || mb.i_sub_partition[i8] == SUB_L0_8x4 ||
                            mb.i_sub_partition[i8] == SUB_L0_4x8 || mb.i_sub_partition[i8] == SUB_L0_4x4);
            }
        } else if (type == P_L0) {
            if (mb.i_partition == PART_8x16)
                size_mvd(h, &cb, 0, 4 * i8, 2, 4);
            else
                size_mvd(h, &cb, 0, 4 * i8, 4, 2);
        } else if (type >= B_L0_L0 && type <= B_BI_BI) {
            const bool tall = mb.i_partition == PART_8x16;
            // The second partition starts at quarter 1 for 16x8 and quarter 2 for 8x16, so i8 != 0
            // selects the second half of the type for both shapes.
            for (int l = 0; l < 2; l++)
                if (type_list_use.v[type][l][i8 != 0])
                    size_mvd(h, &cb, l, 4 * i8, tall ? 2 : 4, tall ? 4 : 2);
        } else if (type == B_8x8) {
            // A sub-partition whose table row is zero for both lists adds no vector cost.
            for (int l = 0; l < 2; l++)
                if (vesk_sub_list_use[mb.i_sub_partition[i8]][l])
                    size_mvd(h, &cb, l, 4 * i8, 2, 2);
        }
        for (int k = 0; k < n; k++) {
            const int q = quads[k];
            // A quarter whose pattern bit is clear prices no luma flags either. With the 8x8
            // transform that bit also stands in for the coded_block_flag, so the residual is
            // priced directly.
            if (mb.i_cbp_luma & (1 << q)) {
                if (mb.b_transform_8x8)
                    vesk_cabac_size_residual_8x8(h, &cb, h->dct.luma8x8[q]);
                else
                    for (int b = 4 * q; b < 4 * q + 4; b++)
                        size_block_cbf(h, &cb, VESK_CAT_LUMA_4X4, b, h->dct.luma4x4[b]);
            }
            for (int ch = 0; ch < 2; ch++) {
                // Chroma blocks follow the sixteen luma ones, 16 to 19 for U and 20 to 23 for V,
                // one per quarter. The + 1 below steps over the DC coefficient, which is outside
                // the AC category and not priced here.
                const int b = 16 + 4 * ch + q;
                size_block_cbf(h, &cb, VESK_CAT_CHROMA_AC, b, h->dct.luma4x4[b] + 1);
            }
        }
        rate = cabac_rate(cb, i_lambda2);
    }
    // Scaling the distortion up, rather than the rate down, keeps fractions of a cost unit when
    // close candidates are compared.
    return (distortion << 8) + rate;
}

// nC class of a luma block from the cached counts of its left and top blocks.
int cavlc_nc_class(const vesk_encoder_t *h, int block)
{
    const uint8_t *nnz = h->mb.cache.nonzero_count;
    const int i = cidx(block);
    const int a = nnz[i - 1], b = nnz[i - 8];
    const bool ha = a != VESK_NNZ_UNAVAILABLE, hb = b != VESK_NNZ_UNAVAILABLE;
    // Two available neighbours are averaged with rounding up, so counts 1 and 2 give 2 and class
    // 1. A single one is taken as it is, and none gives 0.
    const int nc = ha && hb ? (a + b + 1) >> 1 : ha ? a : hb ? b : 0;
    return nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3;
}

// Partitions of 8x4, 4x8 and 4x4 (luma only).
uint64_t rd_cost_part_sub8x8(vesk_encoder_t *h, int i_lambda2, int i4, int size)
{
    vesk_mb_t &mb = h->mb;
    // The second 4x4 block is the right one for 8x4 and the lower one for 4x8; -1 marks a lone
    // 4x4.
    const int second = size == VESK_BLOCK_8X4 ? i4 + 1 : size == VESK_BLOCK_4X8 ? i4 + 2 : -1;
    vesk_mb_encode_inter4x4(h, i4);
    if (second >= 0)
        vesk_mb_encode_inter4x4(h, second);
    const uint64_t distortion = (uint64_t)vesk_rd_distortion(h, size, 0, 4 * vesk_block_x[i4], 4 * vesk_block_y[i4]);
    const int w = size == VESK_BLOCK_8X4 ? 2 : 1;

    uint64_t rate;
    if (h->param.cabac) {
        vesk_cabac_t cb;
        coder_copy(&cb, &h->cabac);
        // Both blocks are encoded by now, so the flag context of the second can already read the
        // count of the first.
        size_block_cbf(h, &cb, VESK_CAT_LUMA_4X4, i4, h->dct.luma4x4[i4]);
        size_mvd(h, &cb, 0, i4, w, size == VESK_BLOCK_4X8 ? 2 : 1);
        if (second >= 0)
            size_block_cbf(h, &cb, VESK_CAT_LUMA_4X4, second, h->dct.luma4x4[second]);
        rate = cabac_rate(cb, i_lambda2);
    } else {
        // Length of the coeff_token that says "no coefficients" in each nC class.
        static constexpr int zero_token_bits[4] = {1, 2, 4, 6};
        h->out.bs.i_bits_encoded = 0;
        vesk_cavlc_size_mvd(h, 0, i4, w);
        for (int b : {i4, second}) {
            if (b < 0)
                continue;
            // Taken by reference because the value returned by the sizing call replaces the entry,
            // and the second block then reads it as its left or upper neighbour.
            uint8_t &nz = mb.cache.nonzero_count[cidx(b)];
            const int cls = cavlc_nc_class(h, b);
            if (!nz)
                h->out.bs.i_bits_encoded += zero_token_bits[cls];
            else
                nz = (uint8_t)vesk_cavlc_size_residual(h, VESK_CAT_LUMA_4X4, h->dct.luma4x4[b], cls);
        }
        rate = (uint64_t)h->out.bs.i_bits_encoded * (uint64_t)(int64_t)i_lambda2;
    }
    return (distortion << 8) + rate;
}

inline uint16_t mvd_pair(int dx, int dy)
{
    // The context choice has its top threshold at 32, so 33 from one neighbour is enough to pass
    // it, and each half fits a byte. A difference of (-40, 5) packs to 33 + 256 * 5 = 1313.
    return (uint16_t)(std::min(std::abs(dx), 33) + 256 * std::min(std::abs(dy), 33));
}

// w and hgt count 4x4 blocks. Vector and difference are written together so that later predictions
// and contexts see the same choice.
void fill_rect_mv(vesk_encoder_t *h, int list, int i4, int w, int hgt, int mx, int my, uint16_t mvd)
{
    vesk_mb_cache_t &c = h->mb.cache;
    const int e = cidx(i4);
    for (int y = 0; y < hgt; y++)
        for (int x = 0; x < w; x++) {
            c.mv[list][e + 8 * y + x][0] = (int16_t)mx;
            c.mv[list][e + 8 * y + x][1] = (int16_t)my;
            c.mvd[list][e + 8 * y + x][0] = (uint8_t)(mvd & 0xFF);
            c.mvd[list][e + 8 * y + x][1] = (uint8_t)(mvd >> 8);
        }
}

}  // namespace

const uint8_t vesk_mb_type_list_use[19][2][2] = {
#define ROW(t)                                                                                                         \
    {                                                                                                                  \
        {type_list_use.v[t][0][0], type_list_use.v[t][0][1]}, { type_list_use.v[t][1][0], type_list_use.v[t][1][1] }   \
    }
    ROW(0),  ROW(1),  ROW(2),  ROW(3),  ROW(4),  ROW(5),  ROW(6),  ROW(7),  ROW(8),  ROW(9),
    ROW(10), ROW(11), ROW(12), ROW(13), ROW(14), ROW(15), ROW(16), ROW(17), ROW(18),
#undef ROW
};

// Rows come in fours for list 0, list 1 and both lists; the last five have no coded vector.
const uint8_t vesk_sub_list_use[17][2] = {
    {1, 0}, {1, 0}, {1, 0}, {1, 0}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 1},
    {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},
};

// Sample offset of each 4x4 block in the luma reconstruction plane.
const int vesk_block_fdec_offset[16] = {
#define OFF(b) 4 * vesk_block_x[b] + 4 * VESK_FDEC_STRIDE *vesk_block_y[b]
    OFF(0), OFF(1), OFF(2),  OFF(3),  OFF(4),  OFF(5),  OFF(6),  OFF(7),
    OFF(8), OFF(9), OFF(10), OFF(11), OFF(12), OFF(13), OFF(14), OFF(15),
#undef OFF
};

uint64_t vesk_rd_cost_part(vesk_encoder_t *h, int i_lambda2, int i4, int i_pixel)
{
    // The 16x16 cost is in whole units while the other sizes return 1/256 units. Distortion 100
    // with bits * lambda2 = 512 gives 102 here and 26112 below, so costs of different sizes must
    // be rescaled before they are compared.
    if (i_pixel == VESK_BLOCK_16X16)
        return (uint64_t)(uint32_t)vesk_rd_cost_mb(h, i_lambda2);
    if (i_pixel <= VESK_BLOCK_8X8)
        return rd_cost_part_8x8_and_up(h, i_lambda2, i4, i_pixel);
    return rd_cost_part_sub8x8(h, i_lambda2, i4, i_pixel);
}

uint64_t vesk_rd_cost_8x8(vesk_encoder_t *h, int i_lambda2, int i4)
{
    return rd_cost_part_8x8_and_up(h, i_lambda2, i4, VESK_BLOCK_8X8);
}

void vesk_me_refine_qpel_rd(vesk_encoder_t *h, vesk_me_t *m, int i_lambda2, int i4, int i_list)
{
    vesk_mb_t &mb = h->mb;
    const vesk_mc_functions_t &mc = h->mc_functions;
    const vesk_pixel_functions_t &pf = h->pixel_functions;
    const int i_pixel = m->i_pixel;
    const int bw = vesk_block_width[i_pixel], bh = vesk_block_height[i_pixel];
    const int i8 = i4 >> 2;
    const vesk_weight_t *w = m->p_weight ? m->p_weight : weight_none;

    // Set while candidates are predicted straight into the reconstruction buffer; each exit must
    // clear it again.
    mb.b_mc_done = 1;
    pixel *pix = mb.p_fdec[0] + vesk_block_fdec_offset[i4];
    pixel *pixu = mb.p_fdec[1] + (i8 >> 1) * 4 * VESK_FDEC_STRIDE + (i8 & 1) * 4;
    pixel *pixv = mb.p_fdec[2] + (i8 >> 1) * 4 * VESK_FDEC_STRIDE + (i8 & 1) * 4;
    // Applies to odd reference indices in interlaced macroblocks: the vertical chroma vector
    // shifts by -2 in even macroblock rows and +2 in odd ones.
    const int mvy_offset = (mb.b_interlaced & m->i_ref) ? (mb.i_mb_y & 1) * 4 - 2 : 0;

    // Later partitions are predicted from earlier ones, whose vectors may have been refined since
    // m->mvp was set. The first partition depends on neighbours outside the macroblock and keeps
    // its predictor.
    if (i_pixel != VESK_BLOCK_16X16 && i4 != 0)
        vesk_mv_predict(h, i_list, i4, bw >> 2, m->mvp);
    const int pmx = m->mvp[0], pmy = m->mvp[1];
    // Shifting the table by the predictor lets it be indexed with the absolute vector: costx[x] is
    // the cost of x - pmx. The table must therefore accept negative indices.
    const uint16_t *costx = m->p_cost_mv - pmx, *costy = m->p_cost_mv - pmy;
    // Candidates update just the first cache entry of the partition, the one read when its vector
    // is priced. The whole rectangle is filled at the end.
    int16_t(*cache_mv)[2] = &mb.cache.mv[i_list][cidx(i4)];

    int bsatd = VESK_COST_MAX;
    uint64_t bcost = VESK_COST_MAX64;
    // dir is the last winning hexagon direction, with -2 for none. Passing -3 to rd accepts a win
    // without recording a direction.
    int bmx = m->mv[0], bmy = m->mv[1], dir = -2;
    int avoid_x = pmx, avoid_y = pmy;

    // Prediction of (x, y) into the reconstruction buffer and its SATD pre-cost; -1 when avoided.
    auto satd = [&](int x, int y, bool avoid) {
        if (avoid && x == avoid_x && y == avoid_y)
            return -1;
        mc.luma(pix, VESK_FDEC_STRIDE, m->p_fref, m->i_stride[0], x, y, bw, bh, &w[0]);
        const int s = pf.mode_cmp[i_pixel](m->p_fenc[0], VESK_FENC_STRIDE, pix, VESK_FDEC_STRIDE) + costx[x] + costy[y];
        bsatd = std::min(bsatd, s);
        return s;
    };
    auto rd = [&](int x, int y, int s, int d) {
        // Drops avoided vectors and those more than 1/16 above the best SATD, which already
        // includes this candidate. With a best of 1600, 1700 is still encoded and 1701 is not.
        if (s < 0 || (uint32_t)s > (((uint32_t)bsatd * 17) >> 4))
            return;
        (*cache_mv)[0] = (int16_t)x;
        (*cache_mv)[1] = (int16_t)y;
        // Smaller blocks are priced on luma alone, so their chroma need not be predicted.
        if (i_pixel <= VESK_BLOCK_8X8) {
            const int cw = bw >> 1, ch = bh >> 1;
            mc.chroma(pixu, pixv, VESK_FDEC_STRIDE, m->p_fref[4], m->i_stride[1], x, y + mvy_offset, cw, ch);
            if (w[1].weight_table)
                w[1].weight_table[cw >> 2](pixu, VESK_FDEC_STRIDE, pixu, VESK_FDEC_STRIDE, &w[1], ch);
            if (w[2].weight_table)
                w[2].weight_table[cw >> 2](pixv, VESK_FDEC_STRIDE, pixv, VESK_FDEC_STRIDE, &w[2], ch);
        }
        const uint64_t cost = vesk_rd_cost_part(h, i_lambda2, i4, i_pixel);
        if (cost < bcost) {
            bcost = cost;
            bmx = x;
            bmy = y;
            if (d != -3)
                dir = d;
        }
    };

    // Sets the SATD reference and leaves the start prediction in the buffer for rd, which gets 0
    // as SATD so that the threshold cannot reject it.
    satd(bmx, bmy, false);
    // For 16x16 the incoming m->cost must already be a rate-distortion cost on the scale of
    // vesk_rd_cost_mb; it saves encoding the start vector again.
    if (i_pixel == VESK_BLOCK_16X16)
        bcost = (uint64_t)(uint32_t)m->cost;
    else
        rd(bmx, bmy, 0, -3);

    if ((pmx != bmx || pmy != bmy) && pmx >= mb.mv_min_spel[0] && pmx <= mb.mv_max_spel[0] &&
        pmy >= mb.mv_min_spel[1] && pmy <= mb.mv_max_spel[1]) {
        rd(pmx, pmy, satd(pmx, pmy, false), -3);
        // The predictor has become the centre, so the vector to skip from now on is the start
        // vector, which was priced above.
        if (bmx == pmx && bmy == pmy) {
            avoid_x = m->mv[0];
            avoid_y = m->mv[1];
        }
    }

    // Close to a limit of the vector range no pattern is walked, and m keeps its incoming cost and
    // vector.
    if (bmy <= mb.mv_min_spel[1] + 2 || bmy >= mb.mv_max_spel[1] - 2 || bmx <= mb.mv_min_spel[0] + 2 ||
        bmx >= mb.mv_max_spel[0] - 2) {
        mb.b_mc_done = 0;
        return;
    }

    {
        // The centre is frozen for the round, so a win midway does not shift the points still to
        // be tried.
        const int ox = bmx, oy = bmy;
        for (int j = 0; j < 6; j++) {
            const int x = ox + vesk_me_hex_pattern[j + 1][0], y = oy + vesk_me_hex_pattern[j + 1][1];
            rd(x, y, satd(x, y, true), j);
        }
    }
    if (dir != -2)
        for (int i = 0; i < 9 && bmy > mb.mv_min_spel[1] + 2 && bmy < mb.mv_max_spel[1] - 2; i++) {
            // Direction d sits at pattern index d + 1, so indices o to o + 2 are directions o - 1
            // to o + 1: the last winner and its two neighbours. The other points lie behind the
            // move. The table brings a direction of -1 or 6 back into range.
            const int o = vesk_me_mod6[dir + 1];
            dir = -2;
            const int ox = bmx, oy = bmy;
            for (int j = 0; j < 3; j++) {
                const int x = ox + vesk_me_hex_pattern[o + j][0], y = oy + vesk_me_hex_pattern[o + j][1];
                rd(x, y, satd(x, y, true), o - 1 + j);
            }
            if (dir == -2)
                break;
        }
    {
        const int ox = bmx, oy = bmy;
        for (int j = 1; j <= 8; j++) {
            const int x = ox + vesk_me_square_pattern[j][0], y = oy + vesk_me_square_pattern[j][1];
            rd(x, y, satd(x, y, true), -3);
        }
    }

    m->cost = (int)(uint32_t)bcost;
    m->mv[0] = (int16_t)bmx;
    m->mv[1] = (int16_t)bmy;
    // Candidates tried after the winner left their own vector in the cache, so the final one has
    // to be written over the whole partition.
    fill_rect_mv(h, i_list, i4, bw >> 2, bh >> 2, bmx, bmy, mvd_pair(bmx - pmx, bmy - pmy));
    mb.b_mc_done = 0;
}

void vesk_me_refine_bidir_rd(vesk_encoder_t *h, vesk_me_t *m0, vesk_me_t *m1, int i_weight, int i8, int i_lambda2)
{
    vesk_mb_t &mb = h->mb;
    const vesk_mc_functions_t &mc = h->mc_functions;
    const vesk_pixel_functions_t &pf = h->pixel_functions;
    const int i_pixel = m0->i_pixel;
    const int bw = vesk_block_width[i_pixel], bh = vesk_block_height[i_pixel];
    const int cw = bw >> 1, ch = bh >> 1;
    vesk_me_t *const me[2] = {m0, m1};
    const int s8 = cidx(4 * i8);

    mb.b_mc_done = 1;
    // The walk moves both vectors, so either one within 7 units of a limit cancels the refinement
    // and leaves both unchanged.
    for (vesk_me_t *m : me)
        if (!(m->mv[1] > mb.mv_min_spel[1] + 7 && m->mv[1] < mb.mv_max_spel[1] - 7 &&
              m->mv[0] > mb.mv_min_spel[0] + 7 && m->mv[0] < mb.mv_max_spel[0] - 7)) {
            mb.b_mc_done = 0;
            return;
        }

    pixel *pix = mb.p_fdec[0] + (i8 >> 1) * 8 * VESK_FDEC_STRIDE + (i8 & 1) * 8;
    pixel *pixu = mb.p_fdec[1] + (i8 >> 1) * 4 * VESK_FDEC_STRIDE + (i8 & 1) * 4;
    pixel *pixv = mb.p_fdec[2] + (i8 >> 1) * 4 * VESK_FDEC_STRIDE + (i8 & 1) * 4;
    const pixel *fenc = m0->p_fenc[0];

    if (i8 != 0 && i_pixel != VESK_BLOCK_16X16)
        for (int l = 0; l < 2; l++)
            vesk_mv_predict(h, l, 4 * i8, bw >> 2, me[l]->mvp);

    const uint16_t *costx[2], *costy[2];
    int cur[2][2], mvy_offset[2];
    for (int l = 0; l < 2; l++) {
        costx[l] = me[l]->p_cost_mv - me[l]->mvp[0];
        costy[l] = me[l]->p_cost_mv - me[l]->mvp[1];
        cur[l][0] = me[l]->mv[0];
        cur[l][1] = me[l]->mv[1];
        mvy_offset[l] = (mb.b_interlaced & mb.cache.ref[l][s8]) ? (mb.i_mb_y & 1) * 4 - 2 : 0;
    }

    // Per list the nine blocks around its vector, at index 3 * (dx + 1) + (dy + 1), luma and chroma.
    alignas(16) pixel buf[2][9][16 * 16];
    alignas(16) pixel bufu[2][9][8 * 8], bufv[2][9][8 * 8];
    // Luma predictions are read through src and stride, since the reference call returns its own
    // pointer and may change the stride. Keeping nine blocks per list lets pairings share them
    // without predicting again.
    const pixel *src[2][9];
    intptr_t stride[2][9];
    int bcost = VESK_COST_MAX;
    uint64_t bcost_rd = VESK_COST_MAX64;

    vesk_me_bidir_walk(
        cur,
        [&](int l, int idx, int x, int y) {
            stride[l][idx] = bw;
            src[l][idx] = mc.luma_reference(buf[l][idx], &stride[l][idx], me[l]->p_fref, me[l]->i_stride[0], x, y, bw,
                                            bh, weight_none);
            mc.chroma(bufu[l][idx], bufv[l][idx], 8, me[l]->p_fref[4], me[l]->i_stride[1], x, y + mvy_offset[l], cw,
                      ch);
        },
        [&](int m0x, int m0y, int m1x, int m1y, int i0, int i1) {
            // Averages one stored block of each list into the reconstruction buffer, where both
            // the SATD and the encode expect the prediction.
            mc.bipred_avg[i_pixel](pix, VESK_FDEC_STRIDE, src[0][i0], stride[0][i0], src[1][i1], stride[1][i1],
                                   i_weight);
            const int cost = pf.mode_cmp[i_pixel](fenc, VESK_FENC_STRIDE, pix, VESK_FDEC_STRIDE) + costx[0][m0x] +
                             costy[0][m0y] + costx[1][m1x] + costy[1][m1y];
            // The threshold starts from the "not available" cost, whose 17/16 passes 32 bits.
            if ((int64_t)cost >= (int64_t)bcost * 17 / 16)
                return false;
            bcost = std::min(bcost, cost);
            mb.cache.mv[0][s8][0] = (int16_t)m0x;
            mb.cache.mv[0][s8][1] = (int16_t)m0y;
            mb.cache.mv[1][s8][0] = (int16_t)m1x;
            mb.cache.mv[1][s8][1] = (int16_t)m1y;
            // Chroma is averaged after the SATD test, so rejected pairings do not pay for it. The
            // + 3 selects the half-size block.
            mc.bipred_avg[i_pixel + 3](pixu, VESK_FDEC_STRIDE, bufu[0][i0], 8, bufu[1][i1], 8, i_weight);
            mc.bipred_avg[i_pixel + 3](pixv, VESK_FDEC_STRIDE, bufv[0][i0], 8, bufv[1][i1], 8, i_weight);
            const uint64_t rd = vesk_rd_cost_part(h, i_lambda2, 4 * i8, i_pixel);
            if (rd >= bcost_rd)
                return false;
            // Returning true reports this pairing to the walk as the new best; a tie counts as no
            // gain.
            bcost_rd = rd;
            return true;
        });
    // The cache may hold a losing pairing, so the vectors in cur are written back for both lists.
    // The cost fields of m0 and m1 are not updated.
    for (int l = 0; l < 2; l++) {
        fill_rect_mv(h, l, 4 * i8, bw >> 2, bh >> 2, cur[l][0], cur[l][1],
                     mvd_pair(cur[l][0] - me[l]->mvp[0], cur[l][1] - me[l]->mvp[1]));
        me[l]->mv[0] = (int16_t)cur[l][0];
        me[l]->mv[1] = (int16_t)cur[l][1];
    }
    mb.b_mc_done = 0;
}
