// Rate-distortion CABAC cost tables and the counting twins of the CABAC writer.
#include "encoder/rdo.h"

#include <cstdlib>
#include <mutex>

#include "common/cabac.h"
#include "common/common.h"
#include "common/mvpred.h"
#include "common/quant.h"
#include "encoder/cabac.h"

// Prices CABAC syntax in 1/256 bit without writing a stream: entropy-table entries are summed bin
// by bin while a caller-owned copy of the context states moves along. A price depends on the state
// left by earlier bins, so callers must price elements in coding order. Long runs on one context
// come from four tables indexed by run and start state, which vesk_rd_cabac_size_tables_init must
// fill before a vector difference or a coefficient is priced. Macroblock type, chroma mode and
// reference index are priced without those tables.
uint16_t vesk_cabac_size_unary[15][128];
uint8_t vesk_cabac_transition_unary[15][128];
uint16_t vesk_cabac_size_5ones[128];
uint8_t vesk_cabac_transition_5ones[128];

static void rd_cabac_size_tables_build(void)
{
    for (int k = 0; k < 15; k++)
        for (int s = 0; s < 128; s++)
        {
            int cost = 0;
            int state = s;
            for (int i = 1; i < k; i++)
            {
                // The entropy table is indexed by state XOR bin, so state ^ 1 prices a one-bin and
                // plain state a zero-bin. The price must be read before the state moves.
                cost += vesk_cabac_entropy[state ^ 1];
                state = vesk_cabac_transition[state][1];
            }
            // Row 14 is the escape prefix, thirteen ones with no closing zero because a truncated
            // prefix ends at its maximum. Row 0 has no bins and keeps the start state.
            if (k >= 1 && k <= 13)
            {
                cost += vesk_cabac_entropy[state];
                state = vesk_cabac_transition[state][0];
            }
            // 256 is one whole bypass bit, so users of a row must not add the sign again.
            vesk_cabac_size_unary[k][s] = (uint16_t)(cost + 256);
            vesk_cabac_transition_unary[k][s] = (uint8_t)state;
        }
    for (int s = 0; s < 128; s++)
    {
        int cost = 0;
        int state = s;
        for (int i = 0; i < 5; i++)
        {
            cost += vesk_cabac_entropy[state ^ 1];
            state = vesk_cabac_transition[state][1];
        }
        vesk_cabac_size_5ones[s] = (uint16_t)(cost + 256);
        vesk_cabac_transition_5ones[s] = (uint8_t)state;
    }
}

// Every open calls this; the tables are written once so that an encoder opened while another
// one encodes never writes under its readers.
void vesk_rd_cabac_size_tables_init(void)
{
    // Concurrent callers wait in call_once until the tables are complete.
    static std::once_flag built;
    std::call_once(built, rd_cabac_size_tables_build);
}

// ---- counting twins of the CABAC writer ----

static inline void size_decision(vesk_cabac_t *cb, int ctx, int b)
{
    const int s = cb->state[ctx];
    cb->i_bits_q8 += vesk_cabac_entropy[s ^ b];
    cb->state[ctx] = vesk_cabac_transition[s][b];
}

static inline void size_decision_noup(vesk_cabac_t *cb, int ctx, int b)
{
    cb->i_bits_q8 += vesk_cabac_entropy[cb->state[ctx] ^ b];
}

// A run of bins on one context folded by table: unary[p] or the five-ones run.
static inline void size_unary(vesk_cabac_t *cb, int ctx, int p)
{
    const int s = cb->state[ctx];
    cb->i_bits_q8 += vesk_cabac_size_unary[p][s];
    cb->state[ctx] = vesk_cabac_transition_unary[p][s];
}

void vesk_cabac_size_intra_mb_type(vesk_encoder_t *h, vesk_cabac_t *cb, int type, int c0, int c1, int c2, int c3,
                                   int c4, int c5)
{
    if (type != I_16x16) {
        size_decision_noup(cb, c0, type == I_PCM); // I_PCM is priced by its caller
        return;
    }
    const vesk_mb_t &mb = h->mb;
    const int m = vesk_cabac_i16_mode_coded[mb.i_intra16x16_mode];
    size_decision_noup(cb, c0, 1);
    cb->i_bits_q8 += 7; // terminal bin 0
    size_decision_noup(cb, c1, mb.i_cbp_luma != 0);
    if (mb.i_cbp_chroma == 0)
        size_decision_noup(cb, c2, 0);
    else {
        // In inter slices the standard gives both chroma bins one context, so the first bin must
        // move it before the second is priced. The same holds for the two mode bins below.
        size_decision(cb, c2, 1);
        size_decision_noup(cb, c3, mb.i_cbp_chroma == 2);
    }
    size_decision(cb, c4, m >> 1);
    size_decision_noup(cb, c5, m & 1);
}

void vesk_cabac_size_chroma_mode(vesk_encoder_t *h, vesk_cabac_t *cb)
{
    const int c = vesk_cabac_chroma_mode_coded[h->mb.i_chroma_mode];
    size_decision_noup(cb, 64 + vesk_cabac_chroma_mode_ctx(h), c != 0);
    if (c != 0) {
        size_decision(cb, 67, c > 1);
        if (c > 1)
            size_decision_noup(cb, 67, c > 2);
    }
}

void vesk_cabac_size_ref_idx(vesk_encoder_t *h, vesk_cabac_t *cb, int list, int block)
{
    int ctx = vesk_cabac_ref_idx_ctx(h, list, block);
    const int r = h->mb.cache.ref[list][vesk_block_cache_index[block]];
    // Unary code: r = 2 prices a one on the neighbour-derived context, a one on 58 and a zero on
    // 59.
    for (int i = 0; i < r; i++) {
        size_decision(cb, ctx, 1);
        ctx = i == 0 ? 58 : 59;
    }
    size_decision(cb, ctx, 0);
}

static void size_mvd_component(vesk_cabac_t *cb, int base, int inc, int d)
{
    const int a = abs(d);
    if (a == 0) {
        size_decision(cb, base + inc, 0);
        return;
    }
    size_decision(cb, base + inc, 1);
    // Small magnitudes use a separate context per bin: a = 2 is a one at base + inc, a one at base
    // + 3, a zero at base + 4, then the sign bit.
    if (a < 4) {
        for (int i = 1; i < a; i++)
            size_decision(cb, base + 2 + i, 1);
        size_decision(cb, base + 2 + a, 0);
        cb->i_bits_q8 += 256;
        return;
    }
    size_decision(cb, base + 3, 1);
    size_decision(cb, base + 4, 1);
    size_decision(cb, base + 5, 1);
    // Four ones are already priced here. Magnitude 6 leaves two ones and a zero on base + 6, which
    // is row 3.
    if (a < 9)
        size_unary(cb, base + 6, a - 3);
    else {
        const int s = cb->state[base + 6];
        cb->i_bits_q8 += vesk_cabac_size_5ones[s];
        cb->state[base + 6] = vesk_cabac_transition_5ones[s];
        // With n = floor(log2(a - 1)) the suffix takes 2n - 2 bits, which is the ue size of a - 2
        // less 3. For a = 9 that is 7 - 3 = 4 bits.
        cb->i_bits_q8 += 256 * (vesk_ue_size((uint32_t)(a - 2)) - 3); // UEG3 suffix of a - 9
    }
}

int vesk_cabac_size_mvd(vesk_encoder_t *h, vesk_cabac_t *cb, int list, int block, int width)
{
    int16_t mvp[2];
    vesk_mv_predict(h, list, block, width, mvp);
    const int16_t *mv = h->mb.cache.mv[list][vesk_block_cache_index[block]];
    const int dx = mv[0] - mvp[0], dy = mv[1] - mvp[1];
    size_mvd_component(cb, 40, vesk_cabac_mvd_ctx(h, list, block, 0), dx);
    size_mvd_component(cb, 47, vesk_cabac_mvd_ctx(h, list, block, 1), dy);
    const int ax = abs(dx) < 33 ? abs(dx) : 33, ay = abs(dy) < 33 ? abs(dy) : 33;
    return ax + 256 * ay;
}

// Level of magnitude a at node 'node' on the category's level contexts; returns the next node.
static inline int size_level(vesk_cabac_t *cb, int base, int node, int a)
{
    if (a == 1) {
        size_decision(cb, base + vesk_cabac_level_first_inc[node], 0);
        cb->i_bits_q8 += 256;
        return vesk_cabac_level_next_eq1[node];
    }
    size_decision(cb, base + vesk_cabac_level_first_inc[node], 1);
    // The bin above already counted one of the a - 1 ones, so a = 4 takes row 3, two ones and a
    // zero. From a = 15 the prefix is full and a suffix follows.
    size_unary(cb, base + vesk_cabac_level_other_inc[node], a - 1 < 14 ? a - 1 : 14);
    if (a >= 15)
        cb->i_bits_q8 += 256 * vesk_ue_size((uint32_t)(a - 15)); // UEG0 suffix
    return vesk_cabac_level_next_gt1[node];
}

template <bool b8x8>
static void size_residual(vesk_encoder_t *h, vesk_cabac_t *cb, int cat, const int16_t *l)
{
    const int field = h->mb.b_interlaced;
    const int sig = vesk_cabac_significant_base[field][cat], lst = vesk_cabac_last_base[field][cat];
    const int base = vesk_cabac_level_base[cat];
    auto sig_ctx = [&](int i) { return sig + (b8x8 ? vesk_cabac_significant_8x8[field][i] : i); };
    auto last_ctx = [&](int i) { return lst + (b8x8 ? vesk_cabac_last_8x8[i] : i); };

    const int last = vesk_cabac_last_nonzero(h, cat, l);
    // At the final scan position neither flag is coded, since the decoder infers that coefficient
    // when no earlier one was marked last.
    if (last < vesk_cabac_last_position[cat]) {
        size_decision(cb, sig_ctx(last), 1);
        size_decision(cb, last_ctx(last), 1);
    }
    int node = size_level(cb, base, 0, abs(l[last]));
    // Levels are coded from the last coefficient back, and node carries the level contexts from
    // one to the next, so this direction must stay.
    for (int i = last - 1; i >= 0; i--) {
        if (!l[i]) {
            size_decision(cb, sig_ctx(i), 0);
            continue;
        }
        size_decision(cb, sig_ctx(i), 1);
        size_decision(cb, last_ctx(i), 0);
        node = size_level(cb, base, node, abs(l[i]));
    }
}

void vesk_cabac_size_residual(vesk_encoder_t *h, vesk_cabac_t *cb, int cat, const int16_t *l)
{
    size_residual<false>(h, cb, cat, l);
}

void vesk_cabac_size_residual_8x8(vesk_encoder_t *h, vesk_cabac_t *cb, const int16_t *l)
{
    size_residual<true>(h, cb, VESK_CAT_LUMA_8X8, l);
}
