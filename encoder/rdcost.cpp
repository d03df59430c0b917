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

} // namespace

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
