// Trellis quantisation for CABAC (dynamic programme over the level-coding state) and CAVLC
// (greedy rounding search priced by bit counting).
//
// Every distortion and psychovisual product is formed in 64 bits: at QP 51 with large custom
// matrix entries one reconstruction step of a level is over 10^4, its square times a weight of
// 800 is past 2^31, and so is the psychovisual strength times weight times a coefficient.
#include "encoder/trellis.h"

#include <cstdlib>
#include <cstring>

#include "common/cabac.h"
#include "common/dct.h"
#include "encoder/cabac.h"
#include "encoder/cavlc.h"
#include "encoder/rdo.h"

#define P4(a, b) a, b, a, b
constexpr uint16_t vesk_psy_weight4_tab[16] = {
    P4(453, 286), P4(286, 181), P4(453, 286), P4(286, 181),
};
#undef P4
#define R0 256, 241, 324, 241, 256, 241, 324, 241
#define R1 241, 227, 305, 227, 241, 227, 305, 227
#define R2 324, 305, 410, 305, 324, 305, 410, 305
constexpr uint16_t vesk_psy_weight8_tab[64] = {R0, R1, R2, R1, R0, R1, R2, R1};
#undef R0
#undef R1
#undef R2

namespace
{

constexpr int64_t TRELLIS_UNREACHED = int64_t(1) << 50;
constexpr uint8_t chroma_dc_scan[4] = {0, 1, 2, 3};

// Everything one block's search reads besides the coefficients.
struct trellis_block_t
{
    int n;                   // coefficients in the block (16, 64 or 4)
    int b_ac;                // first scan position coded
    int cat;                 // residual block category
    const uint8_t *scan;     // scan position -> coefficient index
    const uint16_t *mult;    // by coefficient index
    const int *unquant;      // by coefficient index
    bool b_dc;               // DC block: multiplier element 0 halved, scale doubled, weight 256
    const uint16_t *weight;  // by coefficient index (not for DC blocks)
    int lambda;
    int psy;                 // psychovisual strength, 0 when the term is off for this block
    const int16_t *psy_src;  // source transform by coefficient index
    const uint16_t *psy_weight;
    int field;
};

inline int64_t mult_of(const trellis_block_t &b, int idx) { return b.b_dc ? b.mult[0] >> 1 : b.mult[idx]; }
inline int64_t unquant_of(const trellis_block_t &b, int idx) { return b.b_dc ? (int64_t)b.unquant[0] * 2 : b.unquant[idx]; }
inline int64_t weight_of(const trellis_block_t &b, int idx) { return b.b_dc ? 256 : b.weight[idx]; }

// The coefficient passes when c * m rounds to at least one: c * m >= 0x8001 or <= -0x8000.
inline bool passes_threshold(int c, int64_t m) { return (uint32_t)((int64_t)c * m + 0x7FFF) > 0xFFFF; }

inline int64_t reconstruct(int64_t u, int level) { return (u * level + 128) >> 8; }

// Squared weighted error of the reconstruction r of |c|, less the psychovisual reward for the
// reconstructed coefficient's energy when the term applies at this position.
inline int64_t distortion(const trellis_block_t &b, int idx, int scan_pos, int abs_c, int sign, int64_t r)
{
    int64_t d = abs_c - r;
    int64_t dist = d * d * weight_of(b, idx);
    if (b.psy && scan_pos != 0) {
        int64_t rec = (int64_t)b.psy_src[idx] - (int64_t)sign * abs_c + (int64_t)sign * r;
        dist -= (int64_t)b.psy * b.psy_weight[idx] * (rec < 0 ? -rec : rec);
    }
    return dist;
}

inline int ue_length(uint32_t v)
{
    int bits = 1;
    for (uint64_t x = (uint64_t)v + 1; x > 1; x >>= 1)
        bits += 2;
    return bits;
}

int significance_ctx(const trellis_block_t &b, int i)
{
    int inc = b.cat == VESK_CAT_LUMA_8X8 ? vesk_cabac_significant_8x8[b.field][i] : i - b.b_ac;
    return vesk_cabac_significant_base[b.field][b.cat] + inc;
}

int last_ctx(const trellis_block_t &b, int i)
{
    int inc = b.cat == VESK_CAT_LUMA_8X8 ? vesk_cabac_last_8x8[i] : i - b.b_ac;
    return vesk_cabac_last_base[b.field][b.cat] + inc;
}

struct trellis_node_t
{
    int64_t score;
    int path_idx;
    uint8_t level_states[10];
};

struct level_entry_t
{
    uint16_t level;
    uint16_t next_idx;
};

// Result 0: a 4x4 block comes back cleared; an 8x8 or DC block is left as it was, its caller
// treating it as empty by the result.
int empty_block(int16_t *dct, const trellis_block_t &b)
{
    if (b.n == 16 && !b.b_dc)
        memset(dct, 0, 16 * sizeof(*dct));
    return 0;
}

int trellis_cabac(vesk_encoder_t *h, int16_t *dct, const trellis_block_t &b)
{
    const int n = b.n;
    int last = -1;
    for (int i = n - 1; i >= b.b_ac; i--)
        if (passes_threshold(dct[b.scan[i]], mult_of(b, b.scan[i]))) {
            last = i;
            break;
        }
    if (last < 0)
        return empty_block(dct, b);

    int abs_c[64];
    int8_t sign[64];
    for (int i = b.b_ac; i <= last; i++) {
        int c = dct[b.scan[i]];
        abs_c[i] = std::abs(c);
        sign[i] = c < 0 ? -1 : 1;
    }

    const uint8_t *states = h->cabac.state;
    const int level_ctx = vesk_cabac_level_base[b.cat];
    trellis_node_t sets[2][8];
    trellis_node_t *cur = sets[0], *prev = sets[1];
    for (int j = 0; j < 8; j++) {
        cur[j].score = TRELLIS_UNREACHED;
        cur[j].path_idx = 0;
    }
    cur[0].score = 0;
    memcpy(cur[0].level_states, states + level_ctx, 10);

    level_entry_t level_list[1024];
    level_list[0] = {0, 0};
    int next_free = 1;
    const uint64_t lambda = (uint64_t)b.lambda;

    for (int i = last; i >= b.b_ac; i--) {
        const int idx = b.scan[i];
        const int q = (int)(((int64_t)abs_c[i] * mult_of(b, idx) + 0x8000) >> 16);
        const bool b_flags = i < n - 1;

        if (q == 0) {
            int sig0 = b_flags ? vesk_cabac_entropy[states[significance_ctx(b, i)]] : 0;
            int64_t cost0 = (int64_t)(((uint64_t)sig0 * lambda) >> 4);
            for (int j = 1; j < 8; j++)
                if (cur[j].score < TRELLIS_UNREACHED) {
                    level_list[next_free] = {0, (uint16_t)cur[j].path_idx};
                    cur[j].path_idx = next_free++;
                    cur[j].score += cost0;
                }
            continue;
        }

        std::swap(cur, prev);
        for (int j = 0; j < 8; j++)
            cur[j].score = TRELLIS_UNREACHED;

        int sig[2] = {0, 0}, lst[2] = {0, 0};
        if (b_flags) {
            int s = states[significance_ctx(b, i)], l = states[last_ctx(b, i)];
            sig[0] = vesk_cabac_entropy[s];
            sig[1] = vesk_cabac_entropy[s ^ 1];
            lst[0] = vesk_cabac_entropy[l];
            lst[1] = vesk_cabac_entropy[l ^ 1];
        }

        const int64_t u = unquant_of(b, idx);
        for (int level = q; level >= q - 1; level--) {
            const int64_t r = reconstruct(u, level);
            const int64_t dist = distortion(b, idx, i, abs_c[i], sign[i], r);
            // A block holding only this DC coefficient reconstructs through the rounded DC path.
            int64_t dist_dc_only = dist;
            if (i == 0 && !b.b_dc) {
                int64_t d0 = (int64_t)sign[i] * abs_c[i] - (((int64_t)sign[i] * r + 8) & ~(int64_t)15);
                dist_dc_only = d0 * d0 * weight_of(b, idx);
            }
            for (int j = 0; j < 8; j++) {
                if (prev[j].score >= TRELLIS_UNREACHED)
                    continue;
                trellis_node_t cand = prev[j];
                int node = j;
                if (level != 0 || j != 0) {
                    int bits = sig[level != 0];
                    if (level != 0) {
                        bits += lst[j == 0];
                        const int first = vesk_cabac_level_first_inc[j];
                        const int bin = level > 1;
                        const int st = cand.level_states[first];
                        bits += vesk_cabac_entropy[st ^ bin];
                        cand.level_states[first] = vesk_cabac_transition[st][bin];
                        if (level > 1) {
                            const int p = level - 1 < 14 ? level - 1 : 14;
                            const int other = vesk_cabac_level_other_inc[j];
                            const int st2 = cand.level_states[other];
                            bits += vesk_cabac_size_unary[p][st2];
                            cand.level_states[other] = vesk_cabac_transition_unary[p][st2];
                            if (level >= 15)
                                bits += 256 * ue_length((uint32_t)(level - 15));
                            node = vesk_cabac_level_next_gt1[j];
                        } else {
                            bits += 256;
                            node = vesk_cabac_level_next_eq1[j];
                        }
                    }
                    cand.score += (int64_t)(((uint64_t)bits * lambda) >> 4);
                }
                cand.score += j == 0 ? dist_dc_only : dist;
                if (cand.score < cur[node].score) {
                    level_list[next_free] = {(uint16_t)level, (uint16_t)cand.path_idx};
                    cand.path_idx = next_free++;
                    cur[node] = cand;
                }
            }
        }
    }

    int best = 0;
    for (int j = 1; j < 8; j++)
        if (cur[j].score < cur[best].score)
            best = j;
    if (best == 0)
        return empty_block(dct, b);

    int i = b.b_ac;
    for (int e = cur[best].path_idx; e != 0; e = level_list[e].next_idx, i++)
        dct[b.scan[i]] = (int16_t)(sign[i] * level_list[e].level);
    for (; i < n; i++)
        dct[b.scan[i]] = 0;
    return 1;
}

// One CAVLC list of at most 16 coefficients: idx[k] is the coefficient index of list entry k,
// scan_pos[k] its scan position in the block (for the psychovisual term).
struct cavlc_list_t
{
    int first; // first coded list entry (1 for the AC categories)
    int count; // entries in the list, DC position included
    int cat;
    int nc_class;
    uint8_t idx[16];
    uint8_t scan_pos[16];
};

int cavlc_bits(vesk_encoder_t *h, const cavlc_list_t &l, const int16_t *levels, uint32_t nonzero)
{
    static const uint8_t empty_size[5] = {1, 2, 4, 6, 2};
    if (!nonzero)
        return empty_size[l.nc_class];
    h->out.bs.i_bits_encoded = 0;
    vesk_cavlc_size_residual(h, l.cat, levels + l.first, l.nc_class);
    return h->out.bs.i_bits_encoded;
}

// Returns 1 and writes the chosen levels when some level is nonzero; 0 leaves dct untouched.
int trellis_cavlc_list(vesk_encoder_t *h, int16_t *dct, const trellis_block_t &b, const cavlc_list_t &l)
{
    int last = -1;
    for (int k = l.count - 1; k >= l.first; k--)
        if (passes_threshold(dct[l.idx[k]], mult_of(b, l.idx[k]))) {
            last = k;
            break;
        }
    if (last < 0)
        return 0;

    alignas(16) int16_t cur[16] = {};
    int16_t near_level[16], low_level[16];
    // Distortion of the lower rounding less that of the nearer one; 0 marks an entry that is not
    // tried: nearest level 0, already changed, or two roundings that distort alike.
    int64_t delta[16] = {};
    uint32_t round_mask = 0, nonzero = 0;
    for (int k = l.first; k <= last; k++) {
        const int idx = l.idx[k];
        const int c = dct[idx];
        const int a = std::abs(c), sign = c < 0 ? -1 : 1;
        const int64_t m = mult_of(b, idx);
        const int q = (int)(((int64_t)a * m + 0x8000) >> 16);
        near_level[k] = low_level[k] = cur[k] = (int16_t)(sign * q);
        if (q != 0) {
            const int dz = (int)(((int64_t)a * m + 0x4000) >> 16);
            const int64_t u = unquant_of(b, idx);
            // The psychovisual term enters as the distortion at r0 less that at r1, so the search
            // keeps the CABAC programme's reward for reconstructed AC energy; the opposite sign
            // (|rec0| - |rec1| added) would reward losing that energy, against the term's purpose.
            delta[k] = distortion(b, idx, l.scan_pos[k], a, sign, reconstruct(u, q - 1)) -
                       distortion(b, idx, l.scan_pos[k], a, sign, reconstruct(u, q));
            low_level[k] = (int16_t)(sign * (q - 1));
            if (dz == q)
                round_mask |= 1u << k;
            else
                cur[k] = low_level[k];
        }
        if (cur[k])
            nonzero |= 1u << k;
    }

    const int64_t lambda = (int64_t)b.lambda * 16;
    int64_t score = (int64_t)cavlc_bits(h, l, cur, nonzero) * lambda;
    for (;;) {
        int64_t best = score, best_change = 0;
        int best_k = -1;
        uint32_t best_round = 0, best_nonzero = 0;
        int16_t best_level = 0;
        for (int k = l.first; k <= last; k++) {
            if (!delta[k])
                continue;
            const uint32_t round = round_mask ^ (1u << k);
            const bool up = round >> k & 1;
            const int16_t level = up ? near_level[k] : low_level[k];
            const uint32_t nz = level ? nonzero | 1u << k : nonzero & ~(1u << k);
            const int16_t old = cur[k];
            cur[k] = level;
            const int64_t change = up ? -delta[k] : delta[k];
            const int64_t trial = (int64_t)cavlc_bits(h, l, cur, nz) * lambda + change;
            cur[k] = old;
            if (trial < best) {
                best = trial;
                best_k = k;
                best_change = change;
                best_round = round;
                best_nonzero = nz;
                best_level = level;
            }
        }
        if (best_k < 0)
            break;
        score = best - best_change;
        round_mask = best_round;
        nonzero = best_nonzero;
        cur[best_k] = best_level;
        delta[best_k] = 0;
    }
    if (!nonzero)
        return 0;
    for (int k = l.first; k < l.count; k++)
        dct[l.idx[k]] = cur[k];
    return 1;
}

// Token class of a block from the counts left of and above it in the neighbour cache.
int cavlc_nc_class(const vesk_encoder_t *h, int block)
{
    const uint8_t *nnz = h->mb.cache.nonzero_count;
    const int c = vesk_block_cache_index[block];
    const int sum = nnz[c - 1] + nnz[c - 8];
    const int nc = (sum < 0x80 ? (sum + 1) >> 1 : sum) & 0x7F;
    return vesk_cavlc_nc_class[nc < 16 ? nc : 16];
}

int trellis_cavlc(vesk_encoder_t *h, int16_t *dct, const trellis_block_t &b, int block)
{
    // The search owns the bit writer's count while it prices; the caller's count is kept.
    const int saved_bits = h->out.bs.i_bits_encoded;
    cavlc_list_t l;
    l.first = b.b_ac;
    l.count = b.n;
    l.cat = b.cat;
    l.nc_class = b.cat == VESK_CAT_CHROMA_DC ? 4 : cavlc_nc_class(h, block);
    for (int k = 0; k < b.n; k++) {
        l.idx[k] = b.scan[k];
        l.scan_pos[k] = (uint8_t)k;
    }
    const int nz = trellis_cavlc_list(h, dct, b, l);
    h->out.bs.i_bits_encoded = saved_bits;
    return nz ? 1 : empty_block(dct, b);
}

int trellis_cavlc_8x8(vesk_encoder_t *h, int16_t *dct, const trellis_block_t &b, int i8)
{
    const int saved_bits = h->out.bs.i_bits_encoded;
    int nz_any = 0;
    for (int q = 0; q < 4; q++) {
        const int block = 4 * i8 + q;
        cavlc_list_t l;
        l.first = 0;
        l.count = 16;
        l.cat = VESK_CAT_LUMA_4X4;
        l.nc_class = cavlc_nc_class(h, block);
        for (int k = 0; k < 16; k++) {
            l.scan_pos[k] = (uint8_t)(q + 4 * k);
            l.idx[k] = b.scan[q + 4 * k];
        }
        int nz = trellis_cavlc_list(h, dct, b, l);
        if (!nz)
            for (int k = 0; k < 16; k++)
                dct[l.idx[k]] = 0;
        h->mb.cache.nonzero_count[vesk_block_cache_index[block]] = (uint8_t)nz;
        nz_any |= nz;
    }
    h->out.bs.i_bits_encoded = saved_bits;
    return nz_any;
}

} // namespace

int vesk_trellis_quant_8x8(vesk_encoder_t *h, int16_t dct[64], int i_quant_cat, int i_qp, int b_intra, int idx)
{
    const vesk_mb_t &mb = h->mb;
    trellis_block_t b;
    b.n = 64;
    b.b_ac = 0;
    b.cat = VESK_CAT_LUMA_8X8;
    b.field = mb.b_interlaced ? 1 : 0;
    b.scan = vesk_scan8_order[b.field];
    b.mult = h->quant8_mult[i_quant_cat][i_qp];
    b.unquant = h->unquant8_scale[i_quant_cat][i_qp];
    b.b_dc = false;
    b.weight = vesk_dct8_weight;
    b.lambda = mb.i_trellis_lambda2[0][b_intra ? 1 : 0];
    b.psy = mb.i_psy_trellis;
    b.psy_src = mb.fenc_dct8x8[idx];
    b.psy_weight = vesk_psy_weight8_tab;
    if (h->param.cabac)
        return trellis_cabac(h, dct, b);
    return trellis_cavlc_8x8(h, dct, b, idx);
}

int vesk_trellis_quant_4x4(vesk_encoder_t *h, int16_t dct[16], int i_quant_cat, int i_qp, int i_ctx_block_cat,
                           int b_intra, int b_chroma, int idx)
{
    const vesk_mb_t &mb = h->mb;
    trellis_block_t b;
    b.n = 16;
    b.b_ac = i_ctx_block_cat == VESK_CAT_LUMA_AC || i_ctx_block_cat == VESK_CAT_CHROMA_AC;
    b.cat = i_ctx_block_cat;
    b.field = mb.b_interlaced ? 1 : 0;
    b.scan = vesk_scan4_order[b.field];
    b.mult = h->quant4_mult[i_quant_cat][i_qp];
    b.unquant = h->unquant4_scale[i_quant_cat][i_qp];
    b.b_dc = false;
    b.weight = vesk_dct4_weight;
    b.lambda = mb.i_trellis_lambda2[b_chroma ? 1 : 0][b_intra ? 1 : 0];
    b.psy = i_ctx_block_cat == VESK_CAT_CHROMA_AC ? 0 : mb.i_psy_trellis;
    b.psy_src = mb.fenc_dct4x4[idx & 15];
    b.psy_weight = vesk_psy_weight4_tab;
    if (h->param.cabac)
        return trellis_cabac(h, dct, b);
    return trellis_cavlc(h, dct, b, idx);
}

int vesk_trellis_quant_dc(vesk_encoder_t *h, int16_t *dct, int i_quant_cat, int i_qp, int i_ctx_block_cat,
                          int b_intra, int b_chroma)
{
    const vesk_mb_t &mb = h->mb;
    trellis_block_t b;
    b.cat = i_ctx_block_cat;
    b.n = i_ctx_block_cat == VESK_CAT_CHROMA_DC ? 4 : 16;
    b.b_ac = 0;
    b.field = mb.b_interlaced ? 1 : 0;
    b.scan = i_ctx_block_cat == VESK_CAT_CHROMA_DC ? chroma_dc_scan : vesk_scan4_order[b.field];
    b.mult = h->quant4_mult[i_quant_cat][i_qp];
    b.unquant = h->unquant4_scale[i_quant_cat][i_qp];
    b.b_dc = true;
    b.weight = nullptr;
    b.lambda = mb.i_trellis_lambda2[b_chroma ? 1 : 0][b_intra ? 1 : 0];
    b.psy = 0;
    b.psy_src = nullptr;
    b.psy_weight = nullptr;
    if (h->param.cabac)
        return trellis_cabac(h, dct, b);
    return trellis_cavlc(h, dct, b, 0);
}

void vesk_psy_trellis_init(vesk_encoder_t *h, int b_both)
{
    // Read as a prediction at the reconstruction stride: 16 rows of it.
    alignas(16) static const pixel zero[16 * VESK_FDEC_STRIDE] = {};
    vesk_mb_t &mb = h->mb;
    if (b_both || mb.b_transform_8x8)
        h->dct_functions.forward8_16x16(mb.fenc_dct8x8, mb.p_fenc[0], zero);
    if (b_both || !mb.b_transform_8x8)
        h->dct_functions.forward_16x16(mb.fenc_dct4x4, mb.p_fenc[0], zero);
}
