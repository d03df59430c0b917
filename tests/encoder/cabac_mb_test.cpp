// CABAC macroblock writer and its counting twins, proved against a CABAC macroblock decoder
// written here from the standard's decoding rules (clause 9.3.3) on macroblocks built from the
// pixels of a real clip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/cabac.h"
#include "common/common.h"
#include "common/dct.h"
#include "common/mvpred.h"
#include "common/quant.h"
#include "encoder/cabac.h"
#include "encoder/rdo.h"
#include "tests/common/mb_fixture.h"
#include "tests/common/media_frame.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Arithmetic decoding engine (clause 9.3.3.2), with every bin's cost recorded at the state it
// was decoded with.

constexpr uint8_t trans_lps[64] = {0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12,
                                   13, 13, 15, 15, 16, 16, 18, 18, 19, 19, 21, 21, 22, 22, 23, 24,
                                   24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33,
                                   33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};

// The engine state is range, offset and the read position bit; the contexts are held apart from
// it. start() touches neither the contexts nor cost_q8, so a caller loads states with
// load_states() or init_states() and may do so before or after start(). decision(), bypass() and
// terminate() each add what they read to cost_q8.
struct decoder_t
{
    const uint8_t *buf = nullptr;
    // bit counts single bits from buf, most significant bit of a byte first. It is a plain
    // position, so the PCM path can round it up and step it by whole bytes.
    size_t size = 0, bit = 0;
    int range = 0, offset = 0;
    // pstate is the probability state 0..62, larger meaning a less probable LPS, and mps is the
    // more probable bin value. Both are indexed by the context number that decision() takes.
    uint8_t pstate[VESK_CABAC_CONTEXT_COUNT]{}, mps[VESK_CABAC_CONTEXT_COUNT]{};
    int64_t cost_q8 = 0; // sum of the recorded bin costs

    // Past the end of the buffer this yields zeros while bit keeps counting. The engine holds nine
    // bits ahead of the bin being decoded, so near the end of a slice it can ask for bits that
    // follow the last byte.
    int read_bit()
    {
        // For bit = 10 this takes byte 1 and shifts it right by 5, giving the third bit from the
        // top of that byte.
        int b = bit < 8 * size ? (buf[bit >> 3] >> (7 - (bit & 7))) & 1 : 0;
        bit++;
        return b;
    }
    // Used at the start of a stream and again after PCM samples. Contexts and cost_q8 survive it,
    // so adaptation continues across a PCM macroblock.
    void init_engine()
    {
        range = 510;
        offset = 0;
        for (int i = 0; i < 9; i++)
            offset = (offset << 1) | read_bit();
    }
    void start(const uint8_t *p, size_t n)
    {
        buf = p;
        size = n;
        bit = 0;
        init_engine();
    }
    // Context states from the encoder's stored form 2 * (63 - pStateIdx) + valMPS.
    void load_states(const uint8_t *state)
    {
        // The stored form keeps the inverted state above the MPS bit. A stored 107 gives 107 >> 1
        // = 53, so pstate is 10 and mps is 1.
        for (int i = 0; i < VESK_CABAC_CONTEXT_COUNT; i++) {
            pstate[i] = (uint8_t)(63 - (state[i] >> 1));
            mps[i] = state[i] & 1;
        }
    }
    // Clause 9.3.1.1 from the (m, n) pairs.
    void init_states(int slice_type, int qp, int model)
    {
        for (int i = 0; i < VESK_CABAC_CONTEXT_COUNT; i++) {
            const int8_t *mn =
                slice_type == VESK_SLICE_TYPE_I ? vesk_cabac_context_init_i[i] : vesk_cabac_context_init_pb[model][i];
            // The shift rounds a negative product downwards, unlike a division. With the pair (20,
            // -15) at QP 26 this is (520 >> 4) - 15 = 17, which gives pstate 46 and mps 0 below.
            int pre = ((mn[0] * qp) >> 4) + mn[1];
            // The clamp to 1..126 keeps pstate within 0..62: the ends 1 and 126 both land on 62,
            // and 63 and 64 both land on 0 with opposite MPS values.
            pre = pre < 1 ? 1 : pre > 126 ? 126 : pre;
            if (pre <= 63) {
                pstate[i] = (uint8_t)(63 - pre);
                mps[i] = 0;
            } else {
                pstate[i] = (uint8_t)(pre - 64);
                mps[i] = 1;
            }
        }
    }
    // Splits the range into an MPS part at the bottom and an LPS part at the top, picks the part
    // that holds offset, adapts the context and renormalises.
    int decision(int ctx)
    {
        // The stored form of the state is taken before the context adapts, because the bin has to
        // be priced at the probability it was decoded with.
        const int s = 2 * (63 - pstate[ctx]) + mps[ctx];
        // The table is ordered by inverted state. Renormalisation keeps range at 256 or more, so
        // bits 6 and 7 number its quarter: 400 >> 6 is 6, and 6 & 3 selects column 2.
        const int lps = vesk_cabac_range_lps[63 - pstate[ctx]][(range >> 6) & 3];
        range -= lps;
        int bin;
        // An offset in the upper part means the less probable bin. The offset is rebased to that
        // part and the part's width becomes the new range.
        if (offset >= range) {
            bin = !mps[ctx];
            offset -= range;
            range = lps;
            // An LPS in state 0 swaps the MPS value. This test must come before the transition,
            // since trans_lps[1] is 0 too and the swap belongs only to a context that was already
            // at 0.
            if (pstate[ctx] == 0)
                mps[ctx] = (uint8_t)(1 - mps[ctx]);
            pstate[ctx] = trans_lps[pstate[ctx]];
        } else {
            bin = mps[ctx];
            // The MPS side climbs one state at a time and stays at 62.
            if (pstate[ctx] < 62)
                pstate[ctx]++;
        }
        // Each doubling brings in one new bit. An LPS range of 6 takes six rounds to reach 384, so
        // an improbable bin uses up many bits of the stream at once.
        while (range < 256) {
            range <<= 1;
            offset = (offset << 1) | read_bit();
        }
        // The low bit of s is the MPS value, so s ^ bin ends in 0 for an MPS and in 1 for an LPS.
        // The entropy table thus has the two prices of a state side by side, in 1/256 bit.
        cost_q8 += vesk_cabac_entropy[s ^ bin];
        return bin;
    }
    // An equiprobable bin: doubling offset against an unchanged range has the effect of halving
    // the range, so no context and no renormalisation is involved and the price is exactly one
    // bit, 256.
    int bypass()
    {
        offset = (offset << 1) | read_bit();
        cost_q8 += 256;
        if (offset >= range) {
            offset -= range;
            return 1;
        }
        return 0;
    }
    // Decodes the bin that ends a slice or announces PCM. On a 1 it returns without renormalising
    // and without a price, leaving bit where it stands; the caller must then stop or restart the
    // engine.
    int terminate()
    {
        range -= 2;
        if (offset >= range)
            return 1;
        while (range < 256) {
            range <<= 1;
            offset = (offset << 1) | read_bit();
        }
        // A terminate bin of 0 narrows the range by just 2, so it is given a small fixed price of
        // 7/256 bit in place of a context lookup.
        cost_q8 += 7;
        return 0;
    }
    // The unary part adds 1 << k for each 1 bin and widens the suffix by a bit. For k = 3 and
    // value 8 the bins are 1 (v = 8, k = 4), 0, then four zero suffix bits: six bins in all.
    int exp_golomb(int k)
    {
        int v = 0;
        while (bypass()) {
            v += 1 << k;
            k++;
        }
        // The decrement happens before the body runs, so the suffix bits arrive from position k -
        // 1 down to 0.
        while (k--)
            v += bypass() << k;
        return v;
    }
};

// ---------------------------------------------------------------------------------------------
// Macroblock syntax decoder with its own neighbour model: per-picture 4x4 block records kept from
// decoded syntax alone (clause 9.3.3.1.1).

// Context offsets by block category (Table 9-34 and the ctxBlockCatOffset of Table 9-40).
constexpr int cat_offset_cbf[5] = {0, 4, 8, 12, 16};
// The gaps are one less than the coefficient counts: 15 contexts for 16 coefficients, 14 for 15
// and 3 for the four chroma DC levels. The last position has no flags of its own.
constexpr int cat_offset_map[5] = {0, 15, 29, 44, 47};
// A category takes ten level contexts except chroma DC, which takes nine because read_block() caps
// its second increment at 5 + 3.
constexpr int cat_offset_level[5] = {0, 10, 20, 30, 39};
// The AC categories 1 and 4 have 15 coefficients, as their DC is carried by a separate block. The
// sixth entry is the 8x8 luma block.
constexpr int cat_coeffs[6] = {16, 15, 16, 4, 15, 64};

// One macroblock's syntax. The same record serves as the decoder's output, as the neighbour model
// for later macroblocks and as the expectation built on the writing side, so a field left at its
// default has to mean the same in all three uses.
struct dec_mb_t
{
    // Set as soon as decoding of the macroblock begins. Until then mb_at() reports the macroblock
    // as missing, which is how blocks to come are kept out of the contexts.
    int avail = 0;
    // A type of -1 means nothing decoded yet, and is_intra() answers false for it.
    int skip = 0, type = -1, partition = PART_16x16, t8x8 = 0;
    int sub[4] = {};
    int cbp_luma = 0, cbp_chroma = 0, dqp = 0, chroma_mode = 0, i16 = 0;
    // Entry 0 is the flag of the I_16x16 luma DC block; entries 1 and 2 belong to the two chroma
    // planes.
    int dc_cbf[3] = {};
    int modes[16] = {};        // coded 4x4/8x8 modes by block
    int cbf[16] = {};          // luma 4x4 blocks by block index
    int cbf_c[2][4] = {};      // chroma AC
    int ref[2][16] = {};       // by block; -1 not used
    // Marks blocks whose motion is inferred. Their references and differences count as zero when a
    // neighbour picks its ref_idx and mvd contexts.
    int direct[16] = {};
    int mvd[2][16][2] = {};    // signed, as decoded
    // AC blocks are stored from index 1, so entry 0 of an I_16x16 luma block or a chroma AC block
    // stays zero and the DC is found in luma_dc or chroma_dc. The arrays hold levels in coded
    // order, not dequantised values.
    int16_t luma_dc[16] = {}, luma4x4[16][16] = {}, luma8x8[4][64] = {}, chroma_dc[2][4] = {}, chroma_ac[8][16] = {};
    uint8_t pcm[384] = {};
};

// Drives decoder_t through whole macroblocks. mbs must be sized mb_w * mb_h first, and decode_mb()
// has to be called in raster order, because contexts come from the records of the left, upper and
// previous macroblocks. The terminate bin after a macroblock is left to the caller. Single
// elements can also be read alone once the record they look at has been filled in.
struct syntax_decoder_t
{
    decoder_t d;
    // num_ref decides whether ref_idx is present at all: with a count of 1 no bins are read and
    // the index is 0. field switches just the significance and last tables in read_block(); the
    // neighbour geometry is unaffected.
    int slice_type = VESK_SLICE_TYPE_I, num_ref[2] = {1, 1}, t8x8_mode = 1, field = 0;
    int mb_w = 3, mb_h = 3;
    std::vector<dec_mb_t> mbs;
    int prev = -1; // previous macroblock in decoding order

    // Null stands for a macroblock outside the picture or not decoded yet; the context rules treat
    // both alike.
    dec_mb_t *mb_at(int x, int y)
    {
        if (x < 0 || y < 0 || x >= mb_w || y >= mb_h || !mbs[y * mb_w + x].avail)
            return nullptr;
        return &mbs[y * mb_w + x];
    }
    // Relies on the intra types being numbered from 0 up to I_PCM, with the inter types outside
    // that span.
    static bool is_intra(const dec_mb_t *m) { return m->type >= 0 && m->type <= I_PCM; }
    static bool is_nxn(const dec_mb_t *m) { return m->type == I_4x4 || m->type == I_8x8; }

    // Neighbour 4x4 block A (left) or B (top) of luma block b of macroblock (x, y).
    dec_mb_t *nb_block(int x, int y, int b, bool left, int *nb)
    {
        // Works on 4x4 coordinates: the bool subtracts one column for the left neighbour or one
        // row for the upper one. For block 0 and left, bx becomes -1 and wraps to 3 in macroblock
        // x - 1, which is block 5 there.
        int bx = vesk_block_x[b] - left, by = vesk_block_y[b] - !left;
        int mx = x, my = y;
        if (bx < 0) {
            bx += 4;
            mx--;
        }
        if (by < 0) {
            by += 4;
            my--;
        }
        // Blocks are numbered quarter by quarter, not in raster order, so the coordinates are
        // turned back into an index by search. After wrapping both lie in 0..3, so a match is
        // found and *nb is set even if the macroblock turns out to be missing.
        for (int k = 0; k < 16; k++)
            if (vesk_block_x[k] == bx && vesk_block_y[k] == by)
                *nb = k;
        // A neighbour inside the current macroblock is returned directly. Its fields are valid
        // only as far as decoding has got, so readers must store each result before moving to the
        // next block or partition.
        if (mx == x && my == y)
            return &mbs[y * mb_w + x];
        return mb_at(mx, my);
    }

    // I mb_type (Table 9-36) on the offset 3 of I slices (kind 0) or as the suffix of P (17, kind
    // 1) and B (32, kind 2) slices, with the bin contexts of Table 9-39.
    int decode_intra_type(int ctx0, int kind, dec_mb_t *m)
    {
        // I_4x4 is returned for both NxN kinds, since mb_type does not tell them apart.
        // decode_mb() turns it into I_8x8 once the transform size flag is read.
        if (!d.decision(ctx0))
            return I_4x4;
        // PCM is signalled through the terminate bin, so the engine must be restarted after it.
        if (d.terminate())
            return I_PCM;
        const int o = kind == 0 ? 3 : kind == 1 ? 17 : 32;
        // ctxIdxInc of bins 2..6, and of bins 4, 5 by the value of bin 3.
        auto inc = [&](int bin, int b3) {
            if (kind == 0) {
                static constexpr int t[7] = {0, 0, 3, 4, 0, 0, 7};
                return bin == 4 ? (b3 ? 5 : 6) : bin == 5 ? (b3 ? 6 : 7) : t[bin];
            }
            static constexpr int t[7] = {0, 0, 1, 2, 0, 3, 3};
            return bin == 4 ? (b3 ? 2 : 3) : t[bin];
        };
        // For I_16x16 the luma pattern is all or nothing, so a single bin gives 15 or 0.
        m->cbp_luma = d.decision(o + inc(2, 0)) ? 15 : 0;
        const int b3 = d.decision(o + inc(3, 0));
        int bin = 4;
        // A second chroma bin exists only when the first was 1; it separates DC only (1) from DC
        // and AC (2). Advancing bin here is what moves the contexts of the mode bins.
        if (b3)
            m->cbp_chroma = 1 + d.decision(o + inc(bin++, b3));
        const int hi = d.decision(o + inc(bin++, b3));
        m->i16 = 2 * hi + d.decision(o + inc(bin, b3));
        return I_16x16;
    }

    // Reads a unary reference index. The caller stores the result in the partition's blocks before
    // reading the next one, because the next partition's context may look at it.
    int read_ref(int x, int y, int list, int b)
    {
        int cond[2];
        for (int n = 0; n < 2; n++) {
            int nb = 0;
            dec_mb_t *m = nb_block(x, y, b, n == 0, &nb);
            // Only a neighbour that explicitly coded an index above 0 raises the context. Skipped,
            // intra and direct blocks are excluded even if a reference is recorded for them.
            cond[n] = m && !m->skip && !is_intra(m) && !m->direct[nb] && m->ref[list][nb] > 0;
        }
        int ctx = 54 + cond[0] + 2 * cond[1], r = 0;
        while (d.decision(ctx)) {
            r++;
            // The first bin uses one of 54..57, the second 58 and later ones 59. Index 2 is
            // therefore bins 1, 1, 0 on 54 + inc, 58 and 59.
            ctx = r == 1 ? 58 : 59;
        }
        return r;
    }

    // Reads both components for the w by hgt area, in 4x4 blocks, whose top left block is b, then
    // spreads them over that area so that later partitions and macroblocks find them from
    // whichever block they touch.
    void read_mvd(int x, int y, int list, int b, int w, int hgt)
    {
        dec_mb_t &cur = mbs[y * mb_w + x];
        int v[2];
        for (int c = 0; c < 2; c++) {
            int sum = 0;
            for (int n = 0; n < 2; n++) {
                int nb = 0;
                dec_mb_t *m = nb_block(x, y, b, n == 0, &nb);
                // No test for list use is needed: mvd entries of an unused list stay at zero and
                // add nothing to the sum.
                if (m && !m->skip && !is_intra(m) && !m->direct[nb])
                    sum += abs(m->mvd[list][nb][c]);
            }
            const int base = c ? 47 : 40;
            // The context depends on the summed magnitudes of left and top: below 3 gives 0, 3 to
            // 32 gives 1, above that 2. Magnitudes 20 and 15 sum to 35 and select 2.
            int inc = sum < 3 ? 0 : sum <= 32 ? 1 : 2;
            int a = 0;
            if (d.decision(base + inc)) {
                a = 1;
                // Entry a is the context step for the bin after a ones; from the fifth bin on they
                // share step 6.
                static constexpr int bin_inc[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
                while (a < 9 && d.decision(base + bin_inc[a]))
                    a++;
                // Nine ones are an escape. A magnitude of 12 is nine ones followed by an
                // Exp-Golomb suffix of order 3 with value 3, that is four bypass bins.
                if (a == 9)
                    a += d.exp_golomb(3);
                // The sign is present only for a nonzero magnitude, so a zero difference costs a
                // single context bin.
                if (d.bypass())
                    a = -a;
            }
            v[c] = a;
        }
        const int b0x = vesk_block_x[b], b0y = vesk_block_y[b];
        // The area is matched by coordinates because block indices of a partition need not be
        // contiguous: the right 8x16 half is blocks 4..7 and 12..15.
        for (int k = 0; k < 16; k++)
            if (vesk_block_x[k] >= b0x && vesk_block_x[k] < b0x + w && vesk_block_y[k] >= b0y &&
                vesk_block_y[k] < b0y + hgt) {
                cur.mvd[list][k][0] = v[0];
                cur.mvd[list][k][1] = v[1];
            }
    }

    // coded_block_flag condition of a neighbour block (clause 9.3.3.1.1.9) given whether its
    // transform block is available and, if so, its flag.
    static int cbf_cond(const dec_mb_t *m, bool cur_intra, bool block_avail, int flag)
    {
        // The order of these tests matters. A missing neighbour counts as coded for an intra
        // macroblock and as not coded for an inter one, PCM counts as coded, and only then does
        // the transform block's own presence decide.
        if (!m)
            return cur_intra;
        if (m->type == I_PCM)
            return 1;
        if (!block_avail)
            return 0;
        return flag;
    }

    int luma_block_cbf_cond(int x, int y, int b, bool left, bool cur_intra, int cat)
    {
        int nb = 0;
        dec_mb_t *m = nb_block(x, y, b, left, &nb);
        if (!m || m->type == I_PCM)
            return cbf_cond(m, cur_intra, false, 0);
        // A luma block is present only if its 8x8 quarter is set in the coded block pattern.
        // Blocks under an 8x8 transform have no flag of their own in this syntax, so a set quarter
        // counts as coded.
        bool avail = !m->skip && (m->cbp_luma >> (nb >> 2) & 1);
        int flag = m->t8x8 ? 1 : m->cbf[nb];
        if (cat == 1 || cat == 2)
            return cbf_cond(m, cur_intra, avail, flag);
        return 0;
    }

    // Reads the significance map forwards, then the levels backwards. Only nonzero positions are
    // written, so out must arrive zeroed and must have room for cat_coeffs[cat] entries.
    void read_block(int cat, int16_t *out)
    {
        const int n = cat_coeffs[cat];
        int sig_base, last_base, lev_base;
        // The 8x8 category has its contexts in a separate area. Its map contexts differ between
        // frame and field, while the level contexts at 426 are shared.
        if (cat == 5) {
            sig_base = field ? 436 : 402;
            last_base = field ? 451 : 417;
            lev_base = 426;
        } else {
            sig_base = (field ? 277 : 105) + cat_offset_map[cat];
            last_base = (field ? 338 : 166) + cat_offset_map[cat];
            lev_base = 227 + cat_offset_level[cat];
        }
        bool sig[64] = {};
        int num = 0;
        int i = 0;
        // Runs over the first n - 1 positions only. Leaving by break means the last coefficient
        // was found; running out means position n - 1 must be significant, since nothing else
        // ended the block.
        for (; i < n - 1; i++) {
            // An 8x8 block has more positions than contexts, so tables map positions to shared
            // contexts. Chroma DC uses its position directly up to 2; the other categories use the
            // position itself.
            int si = cat == 5 ? vesk_cabac_significant_8x8[field][i] : cat == 3 ? (i < 2 ? i : 2) : i;
            int li = cat == 5 ? vesk_cabac_last_8x8[i] : cat == 3 ? (i < 2 ? i : 2) : i;
            if (d.decision(sig_base + si)) {
                sig[i] = true;
                num++;
                if (d.decision(last_base + li))
                    break;
            }
        }
        // The inferred last coefficient: no significance or last flag is in the stream for it.
        if (i == n - 1) {
            sig[n - 1] = true;
            num++;
        }
        int eq1 = 0, gt1 = 0;
        // Levels are coded from the highest frequency down, where ones are frequent, and the
        // contexts follow how many ones and larger values have been met so far.
        for (int k = n - 1; k >= 0; k--) {
            if (!sig[k])
                continue;
            // While only ones have appeared the context climbs 1, 2, 3, 4 and stays there. The
            // first larger level sends it to 0 for the rest of the block.
            int inc0 = gt1 ? 0 : (1 + eq1 < 4 ? 1 + eq1 : 4);
            // The bins after the first use 5 plus the count of larger levels, capped at 4, or at 3
            // for chroma DC, whose context set is one shorter.
            int inc1 = 5 + (gt1 < 4 - (cat == 3) ? gt1 : 4 - (cat == 3));
            int prefix = d.decision(lev_base + inc0);
            if (prefix)
                while (prefix < 14 && d.decision(lev_base + inc1))
                    prefix++;
            int m = prefix;
            // Fourteen ones are the escape to an order 0 suffix. Level 15 is prefix 14 with suffix
            // 0, one extra bin; level 16 has suffix 1, three extra bins.
            if (prefix == 14)
                m += d.exp_golomb(0);
            if (m == 0)
                eq1++;
            else
                gt1++;
            // The stream holds magnitude minus one, as a coefficient in the map cannot be zero,
            // and the sign is the last bin of the level.
            out[k] = (int16_t)(d.bypass() ? -(m + 1) : m + 1);
        }
    }

    void read_cbf_block(int ctx, int cat, int16_t *out, int *flag)
    {
        *flag = d.decision(ctx);
        if (*flag)
            read_block(cat, out);
    }

    // Elements are read in stream order: skip flag, type, intra modes or references and motion
    // differences, coded block pattern, QP delta, residual. Each result is stored as it is read,
    // since later contexts within the same macroblock depend on it.
    void decode_mb(int x, int y)
    {
        dec_mb_t &m = mbs[y * mb_w + x];
        // The record is reset and marked available before anything is read. Blocks not coded later
        // on keep zero flags and levels, and references start at -1 for unused.
        m = dec_mb_t{};
        m.avail = 1;
        for (int l = 0; l < 2; l++)
            for (int b = 0; b < 16; b++)
                m.ref[l][b] = -1;
        dec_mb_t *A = mb_at(x - 1, y), *B = mb_at(x, y - 1);
        auto not_skip = [](dec_mb_t *n) { return n && !n->skip; };

        if (slice_type != VESK_SLICE_TYPE_I) {
            // The context counts neighbours that exist and are not skipped, from base 11 in P and
            // 24 in B slices.
            m.skip = d.decision((slice_type == VESK_SLICE_TYPE_P ? 11 : 24) + not_skip(A) + not_skip(B));
            if (m.skip) {
                m.type = slice_type == VESK_SLICE_TYPE_P ? P_SKIP : B_SKIP;
                for (int b = 0; b < 16; b++)
                    m.direct[b] = 1;
                m.ref[0][0] = 0;
                // The QP delta context looks at the previous macroblock in decoding order, skipped
                // and PCM ones included, so each exit from this function has to update prev.
                prev = y * mb_w + x;
                return;
            }
        }

        // mb_type
        int type;
        if (slice_type == VESK_SLICE_TYPE_I) {
            auto c = [&](dec_mb_t *n) { return n && !is_nxn(n); };
            type = decode_intra_type(3 + c(A) + c(B), 0, &m);
        } else if (slice_type == VESK_SLICE_TYPE_P) {
            // A leading 1 announces an intra type whose remaining bins form the suffix starting at
            // context 17. The choice between 16x8 and 8x16 uses the same context 17.
            if (d.decision(14))
                type = decode_intra_type(17, 1, &m);
            else if (!d.decision(15)) {
                if (d.decision(16))
                    type = P_8x8;
                else
                    type = P_L0, m.partition = PART_16x16;
            } else {
                type = P_L0;
                m.partition = d.decision(17) ? PART_16x8 : PART_8x16;
            }
        } else {
            // Intra neighbours count here too; just missing, skipped and direct ones leave the
            // context alone.
            auto c = [&](dec_mb_t *n) { return n && !n->skip && n->type != B_DIRECT; };
            if (!d.decision(27 + c(A) + c(B)))
                type = B_DIRECT;
            else {
                if (!d.decision(27 + 3))
                    type = 1 + d.decision(27 + 5); // B_L0_16x16 or B_L1_16x16
                else {
                    // Four bins pick the larger types. Values 0..7 stand for types 3..10 directly,
                    // 13 to 15 are special, and 8..12 need a fifth bin: 9 followed by 1 is 12 + 2
                    // + 1 = type 15.
                    int bits = d.decision(27 + 4);
                    for (int k = 0; k < 3; k++)
                        bits = bits * 2 + d.decision(27 + 5);
                    if (bits < 8)
                        type = 3 + bits;
                    else if (bits == 13)
                        type = 100; // intra prefix
                    else if (bits == 14)
                        type = 11;
                    else if (bits == 15)
                        type = 22;
                    else
                        type = 12 + ((bits - 8) << 1) + d.decision(27 + 5);
                }
                // type now holds the B mb_type value, or 100 for an intra macroblock.
                if (type == 100)
                    type = decode_intra_type(32, 2, &m);
                else if (type == 22)
                    type = B_8x8;
                else {
                    // Lists used by the first and second partition for each type number: 0 for
                    // list 0, 1 for list 1, 2 for both. Types 1..3 have one partition and repeat
                    // its kind; entries 0 and 22 are fillers.
                    static constexpr int l0[23] = {0, 0, 1, 2, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 2, 2, 2, 2, 0};
                    static constexpr int l1[23] = {0, 0, 1, 2, 0, 0, 1, 1, 1, 1, 0, 0, 2, 2, 2, 2, 0, 0, 1, 1, 2, 2, 0};
                    const int v = type;
                    // Above type 3 the shapes alternate, even numbers being 16x8 and odd ones
                    // 8x16.
                    m.partition = v <= 3 ? PART_16x16 : (v & 1) ? PART_8x16 : PART_16x8;
                    // The encoder's constants form a 3 by 3 grid of first and second kind. Type 12
                    // has kinds 0 and 2, which gives B_L0_L0 + 2 with partition 16x8.
                    type = B_L0_L0 + 3 * l0[v] + l1[v];
                }
            }
        }
        m.type = type;

        if (type == I_PCM) {
            // After the terminate bin of 1 the read position is rounded up to a byte, where the
            // raw samples begin. A position of 17 becomes 24, and 24 stays 24.
            d.bit = (d.bit + 7) & ~(size_t)7; // pcm_alignment_zero_bits
            for (int i = 0; i < 384; i++) {
                m.pcm[i] = d.buf[d.bit >> 3];
                d.bit += 8;
            }
            // The arithmetic coder starts afresh behind the samples, so nine new bits are read,
            // while the context states carry on.
            d.init_engine();
            // A PCM macroblock has no coded pattern, but neighbours must see it as fully coded.
            // Its QP delta and chroma mode stay at zero.
            m.cbp_luma = 15;
            m.cbp_chroma = 2;
            prev = y * mb_w + x;
            return;
        }
        const bool intra = is_intra(&m);

        if (type == I_4x4) {
            if (t8x8_mode) {
                auto c = [&](dec_mb_t *n) { return n && n->t8x8; };
                // The flag precedes the prediction modes in an intra macroblock because it decides
                // whether 4 or 16 of them follow.
                m.t8x8 = d.decision(399 + c(A) + c(B));
                if (m.t8x8)
                    m.type = type = I_8x8;
            }
            for (int b = 0; b < 16; b += m.t8x8 ? 4 : 1) {
                int pm[2];
                bool dc_pred = false;
                for (int n = 0; n < 2; n++) {
                    int nb = 0;
                    dec_mb_t *nm = nb_block(x, y, b, n == 0, &nb);
                    // One missing neighbour is enough to make the prediction 2. A neighbour that
                    // is present but not an NxN type contributes mode 2 to the minimum instead.
                    if (!nm)
                        dc_pred = true;
                    else
                        pm[n] = is_nxn(nm) ? nm->modes[nb] : 2;
                }
                int pred = dc_pred ? 2 : (pm[0] < pm[1] ? pm[0] : pm[1]);
                int mode;
                if (d.decision(68))
                    mode = pred;
                else {
                    // Three bins, lowest bit first, all on context 69.
                    int rem = d.decision(69);
                    rem |= d.decision(69) << 1;
                    rem |= d.decision(69) << 2;
                    // The remainder skips the predicted mode, which has its own flag. With
                    // prediction 2, remainder 1 is mode 1 and remainder 2 is mode 3.
                    mode = rem < pred ? rem : rem + 1;
                }
                // An 8x8 mode is copied to its four 4x4 blocks so that nb_block() lookups work
                // without knowing the neighbour's block size.
                for (int k = b; k < b + (m.t8x8 ? 4 : 1); k++)
                    m.modes[k] = mode;
            }
        }
        if (intra) {
            // Inter and PCM neighbours do not count, nor do those with chroma mode 0.
            auto c = [&](dec_mb_t *n) { return n && is_intra(n) && n->type != I_PCM && n->chroma_mode != 0; };
            int cm = 0;
            if (d.decision(64 + c(A) + c(B))) {
                cm = 1;
                // Truncated unary: mode 3 is three ones with no closing zero, so the loop must
                // stop at 3 by itself.
                while (cm < 3 && d.decision(67))
                    cm++;
            }
            m.chroma_mode = cm;
        } else if (type == P_L0 || (type >= B_L0_L0 && type <= B_BI_BI)) {
            const int n = m.partition == PART_16x16 ? 1 : 2;
            // The second partition starts at block 8 for 16x8 (lower half) and at block 4 for 8x16
            // (right half). Widths and heights below are in 4x4 blocks.
            const int second = m.partition == PART_16x8 ? 8 : 4;
            const int w = m.partition == PART_8x16 ? 2 : 4, hgt = m.partition == PART_16x8 ? 2 : 4;
            int uses[2][2];
            for (int p = 0; p < n; p++) {
                // Undoes the grid of B types: the quotient is the first partition's kind and the
                // remainder the second's. B_L1_BI lies 5 past B_L0_L0, so the kinds are 5 / 3 = 1
                // and 5 % 3 = 2, list 1 and then both.
                int kind = type == P_L0 ? 0 : p == 0 || n == 1 ? (type - B_L0_L0) / 3 : (type - B_L0_L0) % 3;
                if (type != P_L0 && n == 1)
                    kind = (type - B_L0_L0) / 3;
                uses[p][0] = kind != 1;
                uses[p][1] = kind != 0;
            }
            auto part_blocks = [&](int p, auto fn) {
                const int b0 = p ? second : 0;
                for (int k = 0; k < 16; k++)
                    if (vesk_block_x[k] >= vesk_block_x[b0] && vesk_block_x[k] < vesk_block_x[b0] + w &&
                        vesk_block_y[k] >= vesk_block_y[b0] && vesk_block_y[k] < vesk_block_y[b0] + hgt)
                        fn(k);
            };
            // The stream has all list 0 indices, then all list 1 indices, and only then the motion
            // differences in the same nesting, so these loops cannot be merged per partition.
            for (int l = 0; l < 2; l++)
                for (int p = 0; p < n; p++)
                    if (uses[p][l]) {
                        int r = num_ref[l] > 1 ? read_ref(x, y, l, p ? second : 0) : 0;
                        // The index is stored before the next partition is read, since that
                        // partition may have this one as its left or upper neighbour.
                        part_blocks(p, [&](int k) { m.ref[l][k] = r; });
                    }
            for (int l = 0; l < 2; l++)
                for (int p = 0; p < n; p++)
                    if (uses[p][l])
                        read_mvd(x, y, l, p ? second : 0, w, hgt);
        } else if (type == P_8x8) {
            // The four sub-types come first, then four references, then the differences. The bins
            // give 1 for 8x8, 00 for 8x4, 011 for 4x8 and 010 for 4x4.
            for (int k = 0; k < 4; k++) {
                if (d.decision(21))
                    m.sub[k] = SUB_L0_8x8;
                else if (!d.decision(22))
                    m.sub[k] = SUB_L0_8x4;
                else
                    m.sub[k] = d.decision(23) ? SUB_L0_4x8 : SUB_L0_4x4;
            }
            for (int k = 0; k < 4; k++) {
                // One index covers a whole 8x8 quarter, however finely the quarter is split for
                // motion.
                int r = num_ref[0] > 1 ? read_ref(x, y, 0, 4 * k) : 0;
                for (int j = 0; j < 4; j++)
                    m.ref[0][4 * k + j] = r;
            }
            for (int k = 0; k < 4; k++) {
                const int b = 4 * k;
                // Sub-partitions are read in coding order, and each read_mvd() stores its area, so
                // the second 8x4 finds the first one as its upper neighbour.
                switch (m.sub[k]) {
                case SUB_L0_8x8: read_mvd(x, y, 0, b, 2, 2); break;
                case SUB_L0_8x4: read_mvd(x, y, 0, b, 2, 1); read_mvd(x, y, 0, b + 2, 2, 1); break;
                case SUB_L0_4x8: read_mvd(x, y, 0, b, 1, 2); read_mvd(x, y, 0, b + 1, 1, 2); break;
                default:
                    for (int j = 0; j < 4; j++)
                        read_mvd(x, y, 0, b + j, 1, 1);
                }
            }
        } else if (type == B_8x8) {
            for (int k = 0; k < 4; k++) {
                if (!d.decision(36))
                    m.sub[k] = SUB_DIRECT_8x8;
                else if (!d.decision(37))
                    m.sub[k] = d.decision(39) ? SUB_L1_8x8 : SUB_L0_8x8;
                else {
                    int bits = 0;
                    bits = d.decision(38);
                    bits = bits * 2 + d.decision(39);
                    bits = bits * 2 + d.decision(39);
                    EXPECT_EQ(bits, 0) << "only the 8x8 kinds are written";
                    m.sub[k] = SUB_BI_8x8;
                }
                // The direct marks for the quarters are in place before the first reference is
                // read, as read_ref() and read_mvd() ignore direct neighbours inside this
                // macroblock too.
                for (int j = 0; j < 4; j++)
                    m.direct[4 * k + j] = m.sub[k] == SUB_DIRECT_8x8;
            }
            auto uses = [&](int k, int l) {
                return m.sub[k] == SUB_BI_8x8 || m.sub[k] == (l ? SUB_L1_8x8 : SUB_L0_8x8);
            };
            for (int l = 0; l < 2; l++)
                for (int k = 0; k < 4; k++)
                    if (uses(k, l)) {
                        int r = num_ref[l] > 1 ? read_ref(x, y, l, 4 * k) : 0;
                        for (int j = 0; j < 4; j++)
                            m.ref[l][4 * k + j] = r;
                    }
            for (int l = 0; l < 2; l++)
                for (int k = 0; k < 4; k++)
                    if (uses(k, l))
                        read_mvd(x, y, l, 4 * k, 2, 2);
        } else if (type == B_DIRECT) {
            for (int b = 0; b < 16; b++)
                m.direct[b] = 1;
        }

        // An I_16x16 macroblock has already received its coded block pattern as part of mb_type.
        if (type != I_16x16) {
            // coded_block_pattern prefix and suffix (clause 9.3.3.1.1.4)
            for (int k = 0; k < 4; k++) {
                // This condition is inverted compared with the others: it is 1 when the
                // neighbouring quarter has no levels. A missing or PCM neighbour gives 0, a
                // skipped one gives 1.
                int cond[2];
                for (int n = 0; n < 2; n++) {
                    int nb = 0;
                    dec_mb_t *nm = nb_block(x, y, 4 * k, n == 0, &nb);
                    if (!nm || nm->type == I_PCM)
                        cond[n] = 0;
                    else if (nm == &m)
                        cond[n] = !((m.cbp_luma >> (nb >> 2)) & 1);
                    else
                        cond[n] = nm->skip || !((nm->cbp_luma >> (nb >> 2)) & 1);
                }
                // With a missing left neighbour and an uncoded upper quarter the context is 73 + 0
                // + 2 = 75. The bit has to be merged at once for the next quarter's context.
                m.cbp_luma |= d.decision(73 + cond[0] + 2 * cond[1]) << k;
            }
            // Bin 0 asks whether the neighbour has chroma levels at all, bin 1 whether it has AC.
            // They use separate groups of four contexts, 77..80 and 81..84.
            auto cc = [&](dec_mb_t *n, int bin) {
                if (!n || n->skip)
                    return 0;
                if (n->type == I_PCM)
                    return 1;
                return (int)(bin ? n->cbp_chroma == 2 : n->cbp_chroma != 0);
            };
            if (d.decision(77 + cc(A, 0) + 2 * cc(B, 0)))
                m.cbp_chroma = 1 + d.decision(77 + 4 + cc(A, 1) + 2 * cc(B, 1));
            // For P_8x8 an 8x8 transform may not cross a motion boundary, so the flag is read only
            // if all four quarters are unsplit.
            bool allowed = type != P_8x8 || (m.sub[0] == SUB_L0_8x8 && m.sub[1] == SUB_L0_8x8 &&
                                             m.sub[2] == SUB_L0_8x8 && m.sub[3] == SUB_L0_8x8);
            // Inter macroblocks carry the flag after the pattern and only with luma levels
            // present. Otherwise t8x8 stays 0, which neighbours also see.
            if (!intra && t8x8_mode && m.cbp_luma && allowed) {
                auto c = [&](dec_mb_t *n) { return n && n->t8x8; };
                m.t8x8 = d.decision(399 + c(A) + c(B));
            }
        }

        // Without levels there is no QP delta. I_16x16 always has one, because its luma DC flag is
        // always in the stream.
        if (m.cbp_luma || m.cbp_chroma || type == I_16x16) {
            dec_mb_t *p = prev >= 0 ? &mbs[prev] : nullptr;
            // The context is raised if the previous macroblock in decoding order changed the QP.
            // This is not a spatial neighbour, hence prev rather than A or B.
            int inc = p && !p->skip && p->type != I_PCM && (p->type == I_16x16 || p->cbp_luma || p->cbp_chroma) &&
                      p->dqp != 0;
            int k = 0, ctx = 60 + inc;
            while (d.decision(ctx)) {
                k++;
                ctx = k == 1 ? 62 : 63;
            }
            // Unfolds the unary count into a signed delta: 1 is +1, 2 is -1, 3 is +2, and 52 is
            // -26.
            m.dqp = (k & 1) ? (k + 1) / 2 : -(k / 2);

            if (type == I_16x16) {
                auto c = [&](dec_mb_t *n) {
                    // The luma DC flag of a neighbour counts only if that neighbour is I_16x16 as
                    // well; another available type gives 0, and PCM gives 1 inside cbf_cond().
                    return cbf_cond(n, true, n && n->type == I_16x16, n ? n->dc_cbf[0] : 0);
                };
                read_cbf_block(85 + c(A) + 2 * c(B), 0, m.luma_dc, &m.dc_cbf[0]);
                if (m.cbp_luma)
                    for (int b = 0; b < 16; b++) {
                        int ctx1 = 85 + cat_offset_cbf[1] + luma_block_cbf_cond(x, y, b, true, true, 1) +
                                   2 * luma_block_cbf_cond(x, y, b, false, true, 1);
                        // Writing from entry 1 leaves the DC place at zero, matching how the
                        // encoder's coefficient block is laid out.
                        read_cbf_block(ctx1, 1, m.luma4x4[b] + 1, &m.cbf[b]);
                    }
            } else if (m.t8x8) {
                // An 8x8 block has no coded_block_flag here; its bit in the pattern is the only
                // signal.
                for (int k8 = 0; k8 < 4; k8++)
                    if (m.cbp_luma >> k8 & 1)
                        read_block(5, m.luma8x8[k8]);
            } else {
                for (int b = 0; b < 16; b++)
                    if (m.cbp_luma >> (b >> 2) & 1) {
                        int ctx1 = 85 + cat_offset_cbf[2] + luma_block_cbf_cond(x, y, b, true, intra, 2) +
                                   2 * luma_block_cbf_cond(x, y, b, false, intra, 2);
                        read_cbf_block(ctx1, 2, m.luma4x4[b], &m.cbf[b]);
                    }
            }
            if (m.cbp_chroma) {
                // The DC blocks of both planes precede the AC blocks of either, so the planes need
                // two loops.
                for (int pl = 0; pl < 2; pl++) {
                    auto c = [&](dec_mb_t *n) {
                        return cbf_cond(n, intra, n && !n->skip && n->cbp_chroma != 0, n ? n->dc_cbf[1 + pl] : 0);
                    };
                    read_cbf_block(85 + cat_offset_cbf[3] + c(A) + 2 * c(B), 3, m.chroma_dc[pl], &m.dc_cbf[1 + pl]);
                }
                if (m.cbp_chroma == 2)
                    for (int pl = 0; pl < 2; pl++)
                        for (int b = 0; b < 4; b++) {
                            // Chroma 4x4 blocks in 2x2 raster order.
                            int cond[2];
                            // Chroma neighbours are found on a 2x2 grid. For block 0 the left
                            // neighbour is block 1 of macroblock A and the upper one is block 2 of
                            // macroblock B; for block 3 both lie in this macroblock and were
                            // decoded just before.
                            for (int n = 0; n < 2; n++) {
                                int bx = (b & 1) - (n == 0), by = (b >> 1) - (n == 1);
                                dec_mb_t *nm = &m;
                                if (bx < 0) {
                                    bx += 2;
                                    nm = A;
                                }
                                if (by < 0) {
                                    by += 2;
                                    nm = B;
                                }
                                // Chroma AC exists only at pattern 2, so a neighbour with DC alone
                                // counts as present but without the block.
                                bool avail = nm && !nm->skip && nm->cbp_chroma == 2;
                                cond[n] = cbf_cond(nm, intra, avail, nm ? nm->cbf_c[pl][by * 2 + bx] : 0);
                            }
                            read_cbf_block(85 + cat_offset_cbf[4] + cond[0] + 2 * cond[1], 4,
                                           m.chroma_ac[4 * pl + b] + 1, &m.cbf_c[pl][b]);
                        }
            }
        }
        prev = y * mb_w + x;
    }
};

} // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Macroblocks built from the clip's pixels: levels are transforms of the difference between a
// block and a displaced block of the same picture, divided by a step; modes and vectors come from
// pixel values.

const media_frame_t &clip() { return foreman_qcif(); }

// Coordinates are clamped to the plane, so displaced blocks and vector samples may reach over the
// clip's edge and repeat its border pixels. Planes 1 and 2 are half size.
int px(int plane, int x, int y)
{
    const media_frame_t &f = clip();
    const int w = plane ? f.width / 2 : f.width, hgt = plane ? f.height / 2 : f.height;
    x = x < 0 ? 0 : x >= w ? w - 1 : x;
    y = y < 0 ? 0 : y >= hgt ? hgt - 1 : y;
    return (plane == 0 ? f.y : plane == 1 ? f.u : f.v)[y * w + x];
}

// Transform of the n x n difference at (x, y) against (x + 5, y + 3), levels = coefficient / step.
void levels_from_pixels(int plane, int n, int x, int y, int step, int16_t *out)
{
    // Sized for eight rows at the two fixed strides the transforms expect, so a 4x4 block uses
    // only part of them.
    alignas(16) pixel a[16 * 8], b[32 * 8];
    for (int j = 0; j < n; j++)
        for (int i = 0; i < n; i++) {
            // The displaced block stands in for a prediction, which gives levels with the
            // statistics of a real residual. A flat area yields few or no levels.
            a[j * VESK_FENC_STRIDE + i] = (pixel)px(plane, x + i, y + j);
            b[j * VESK_FDEC_STRIDE + i] = (pixel)px(plane, x + i + 5, y + j + 3);
        }
    if (n == 4)
        vesk_dct_forward_4x4(out, a, b);
    else
        vesk_dct_forward8_8x8(out, a, b);
    // The division truncates toward zero: a coefficient of -17 with step 6 becomes -2, and
    // anything smaller than the step vanishes. step must not be 0, which build_mb() checks before
    // calling.
    for (int i = 0; i < n * n; i++)
        out[i] = (int16_t)(out[i] / step);
}

// The plan of one macroblock. It fixes type, shape and limits, while the levels, modes and vectors
// come from pixels in build_mb(), so the coded pattern that results may be smaller than the plan
// allows.
struct mb_def_t
{
    // Has no default and must remain the first member, as def() initialises the plan with the type
    // alone.
    int type;
    int part = PART_16x16;
    uint8_t sub[4] = {SUB_L0_8x8, SUB_L0_8x8, SUB_L0_8x8, SUB_L0_8x8};
    int t8x8 = 0;
    int step = 6;       // 0: no residual at all
    int luma_mask = 15; // luma 8x8 blocks allowed to carry levels
    int chroma_max = 2;
    int qp = 26;
    // One index per 8x8 quarter and list. Quarters of the same partition must agree: the lower
    // half of a 16x8 needs entries 2 and 3 set alike.
    int8_t ref[2][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}};
};

int nonzero(const int16_t *l, int n)
{
    int c = 0;
    for (int i = 0; i < n; i++)
        c += l[i] != 0;
    return c;
}

// Lists used by 8x8 quarter k: bit 0 list 0, bit 1 list 1; 4 for direct.
int quarter_lists(const mb_def_t &d, int k)
{
    // Intra types and P_SKIP fall through to 0, meaning that no reference is coded for the
    // quarter.
    switch (d.type) {
    case P_L0:
    case P_8x8:
        return 1;
    case B_DIRECT:
    case B_SKIP:
        return 4;
    case B_8x8: {
        const int s = d.sub[k];
        return s == SUB_DIRECT_8x8 ? 4 : s == SUB_L0_8x8 ? 1 : s == SUB_L1_8x8 ? 2 : 3;
    }
    default:
        if (d.type >= B_L0_L0 && d.type <= B_BI_BI) {
            // Maps a quarter to its partition: quarter 2 is in partition 1 of a 16x8 but in
            // partition 0 of an 8x16.
            int p = d.part == PART_16x8 ? k >> 1 : d.part == PART_8x16 ? k & 1 : 0;
            return vesk_cabac_b_part_lists(d.type, p);
        }
        return 0;
    }
}

// Fills the decision, the cache and the coefficients of the macroblock at (mx, my) of the clip
// window starting at (ox, oy).
void build_mb(vesk_encoder_t *h, const mb_def_t &d, int ox, int oy)
{
    // Expects vesk_mb_cache_load() to have run for this macroblock, since the position, the
    // neighbours and the P_SKIP vector are taken from there.
    vesk_mb_t &mb = h->mb;
    vesk_mb_cache_t &c = mb.cache;
    const int X = ox + 16 * mb.i_mb_x, Y = oy + 16 * mb.i_mb_y;
    mb.i_type = d.type;
    mb.i_partition = d.part;
    memcpy(mb.i_sub_partition, d.sub, 4);
    mb.b_transform_8x8 = d.t8x8 || d.type == I_8x8;
    mb.i_qp = d.qp;
    // The modes are in the encoder's own numbering, which has more values than are coded. Both
    // sides go through the *_mode_coded tables before modes are compared.
    mb.i_intra16x16_mode = px(0, X + 1, Y + 2) % 7;
    mb.i_chroma_mode = px(1, X / 2 + 3, Y / 2) % 7;
    for (int b = 0; b < 16; b++) {
        // An 8x8 macroblock takes its mode from the first block of the quarter, so the four cache
        // entries agree.
        const int bb = d.type == I_8x8 ? b & ~3 : b;
        c.intra4x4_modes[vesk_block_cache_index[b]] =
            (int8_t)(px(0, X + 4 * vesk_block_x[bb], Y + 4 * vesk_block_y[bb]) % 12);
    }
    for (int b = 0; b < 16; b++) {
        const int i = vesk_block_cache_index[b], k = b >> 2;
        const int lists = quarter_lists(d, k);
        for (int l = 0; l < 2; l++) {
            int used = lists == 4 || (lists & (1 << l));
            if (d.type == P_SKIP)
                used = l == 0;
            // A direct part may carry a reference above 0: it must still not raise ref_idx contexts.
            c.ref[l][i] = (int8_t)(used ? (d.type == P_SKIP ? 0 : d.ref[l][k]) : VESK_REF_UNUSED);
            // One vector per partition (or sub-partition) from the pixels at its corner.
            int pb = b;
            if (d.type == P_8x8) {
                const int s = d.sub[k];
                // pb is the block at the corner of the partition that holds b. For an 8x4 split of
                // quarter 1, blocks 6 and 7 give 4 + 2 = 6 and so share the lower vector.
                pb = s == SUB_L0_8x8 ? 4 * k : s == SUB_L0_8x4 ? 4 * k + (b & 2) : s == SUB_L0_4x8 ? 4 * k + (b & 1) : b;
            } else if (d.type == B_8x8)
                pb = 4 * k;
            else if (d.part == PART_16x16)
                pb = 0;
            else if (d.part == PART_16x8)
                pb = b & 8;
            else if (d.part == PART_8x16)
                pb = b & 4;
            // The sampling point moves by 7 pixels for list 1, so the lists of a bi-predicted
            // partition get different vectors.
            const int sx = X + 4 * vesk_block_x[pb] + 7 * l, sy = Y + 4 * vesk_block_y[pb];
            int mx = used ? (px(0, sx, sy) - 128) / 3 : 0, my = used ? (px(0, sx + 2, sy + 1) - 128) / 5 : 0;
            // A skipped P macroblock transmits no motion, so it must carry exactly the derived
            // skip vector for later predictors to stay right.
            if (d.type == P_SKIP)
                mx = c.pskip_mv[0], my = c.pskip_mv[1];
            c.mv[l][i][0] = (int16_t)mx;
            c.mv[l][i][1] = (int16_t)my;
        }
    }

    // Residual
    vesk_dct_coeffs_t &dct = h->dct;
    // Coefficients of the previous macroblock are cleared first. Blocks left out by the masks
    // below are then truly empty, and the counts are taken from what remains.
    memset(&dct, 0, sizeof(dct));
    for (int b = 0; b < 24; b++)
        c.nonzero_count[vesk_block_cache_index[b]] = 0;
    // Entries 44, 46 and 47 hold the counts of the luma DC block and the two chroma DC blocks, as
    // the assignments further down show.
    c.nonzero_count[44] = c.nonzero_count[46] = c.nonzero_count[47] = 0;
    mb.i_cbp_luma = mb.i_cbp_chroma = 0;
    int dc_bits = 0;
    // For these cases the pattern and counts stay at zero and no levels are produced; PCM sends
    // samples instead.
    const bool coded = d.step && d.type != P_SKIP && d.type != B_SKIP && d.type != I_PCM;
    if (coded) {
        if (d.type == I_16x16) {
            int16_t blk[16];
            int ac = 0;
            for (int b = 0; b < 16; b++) {
                levels_from_pixels(0, 4, X + 4 * vesk_block_x[b], Y + 4 * vesk_block_y[b], d.step, blk);
                // The DC block is assembled from the first level of each 4x4 block, which is then
                // zeroed so that it is not coded twice.
                dct.luma16x16_dc[b] = (int16_t)(blk[0] / 4);
                blk[0] = 0;
                // With a mask of 0 the AC blocks remain empty while the DC block is kept, giving
                // an I_16x16 macroblock with a luma pattern of 0.
                if (d.luma_mask)
                    memcpy(dct.luma4x4[b], blk, sizeof(blk));
                ac += nonzero(dct.luma4x4[b], 16);
            }
            mb.i_cbp_luma = ac ? 15 : 0;
            // Counts for I_16x16 cover the 15 AC positions, because the writer codes these blocks
            // without entry 0.
            for (int b = 0; b < 16; b++)
                c.nonzero_count[vesk_block_cache_index[b]] = (uint8_t)nonzero(dct.luma4x4[b] + 1, 15);
            c.nonzero_count[44] = (uint8_t)nonzero(dct.luma16x16_dc, 16);
            dc_bits |= (c.nonzero_count[44] != 0) << 8;
        } else if (mb.b_transform_8x8) {
            for (int k = 0; k < 4; k++) {
                if (d.luma_mask & (1 << k))
                    levels_from_pixels(0, 8, X + 8 * (k & 1), Y + 8 * (k >> 1), d.step, dct.luma8x8[k]);
                const int n = nonzero(dct.luma8x8[k], 64);
                mb.i_cbp_luma |= (n != 0) << k;
                // The four 4x4 positions of an 8x8 block all carry its count, so a neighbour sees
                // it as coded from whichever side it looks.
                for (int j = 0; j < 4; j++)
                    c.nonzero_count[vesk_block_cache_index[4 * k + j]] = (uint8_t)n;
            }
        } else {
            for (int b = 0; b < 16; b++) {
                if (d.luma_mask & (1 << (b >> 2)))
                    levels_from_pixels(0, 4, X + 4 * vesk_block_x[b], Y + 4 * vesk_block_y[b], d.step, dct.luma4x4[b]);
                const int n = nonzero(dct.luma4x4[b], 16);
                c.nonzero_count[vesk_block_cache_index[b]] = (uint8_t)n;
                // The pattern bit of a quarter is set once one of its four blocks has a level. The
                // other blocks are then signalled by their own flags.
                mb.i_cbp_luma |= (n != 0) << (b >> 2);
            }
        }
        int ac = 0, dc = 0;
        for (int p = 0; p < 2; p++)
            for (int b = 0; b < 4; b++) {
                int16_t blk[16];
                levels_from_pixels(1 + p, 4, X / 2 + 4 * (b & 1), Y / 2 + 4 * (b >> 1), d.step, blk);
                dct.chroma_dc[p][b] = (int16_t)(blk[0] / 2);
                blk[0] = 0;
                memcpy(dct.luma4x4[16 + 4 * p + b], blk, sizeof(blk));
                ac += nonzero(blk, 16);
                dc += dct.chroma_dc[p][b] != 0;
            }
        // Pattern 2 needs AC levels and permission for them, pattern 1 needs some level and a
        // limit above 0. With AC present but chroma_max at 1 the pattern falls to 1 and the AC
        // blocks are cleared next.
        mb.i_cbp_chroma = ac && d.chroma_max == 2 ? 2 : (dc || ac) && d.chroma_max ? 1 : 0;
        if (mb.i_cbp_chroma < 2)
            for (int b = 16; b < 24; b++)
                memset(dct.luma4x4[b], 0, 32);
        if (mb.i_cbp_chroma == 0)
            memset(dct.chroma_dc, 0, sizeof(dct.chroma_dc));
        // Counted after the clearing above, so the counts agree with the pattern that is written.
        for (int b = 16; b < 24; b++)
            c.nonzero_count[vesk_block_cache_index[b]] = (uint8_t)nonzero(dct.luma4x4[b] + 1, 15);
        for (int p = 0; p < 2; p++) {
            c.nonzero_count[46 + p] = (uint8_t)nonzero(dct.chroma_dc[p], 4);
            dc_bits |= (c.nonzero_count[46 + p] != 0) << (9 + p);
        }
        if (mb.i_cbp_chroma == 0)
            dc_bits &= ~0x600;
    }
    // Bits 0..3 are the luma quarters, bits 4..5 the chroma pattern and bits 8..10 the coded flags
    // of luma DC and the two chroma DC blocks. Zero thus means no residual whatsoever.
    mb.cbp[mb.i_mb_xy] = (int16_t)(mb.i_cbp_luma | mb.i_cbp_chroma << 4 | dc_bits);
}

// What the decoder must find, taken from the macroblock state at writing time.
struct expected_t
{
    dec_mb_t m;
};

// exp has one entry per coded macroblock in raster order. bits counts whole bytes after the flush,
// so it includes PCM samples and the padding at the end.
struct coded_picture_t
{
    std::vector<uint8_t> bytes;
    std::vector<expected_t> exp;
    int64_t bits = 0;
};

constexpr int WIN_X = 48, WIN_Y = 32; // clip window of the 3x3 macroblocks

// Puts the same clip window into the encoder's source frame that build_mb() samples, so PCM
// macroblocks copy real pixels. The chroma of the frame is interleaved, with the first plane in
// even columns.
void load_window(mb_context_t &ctx)
{
    vesk_frame_t *f = ctx.h->fenc;
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 48; x++)
            f->plane[0][y * f->i_stride[0] + x] = (pixel)px(0, WIN_X + x, WIN_Y + y);
    for (int y = 0; y < 24; y++)
        for (int x = 0; x < 24; x++) {
            f->plane[1][y * f->i_stride[1] + 2 * x] = (pixel)px(1, WIN_X / 2 + x, WIN_Y / 2 + y);
            f->plane[1][y * f->i_stride[1] + 2 * x + 1] = (pixel)px(2, WIN_X / 2 + x, WIN_Y / 2 + y);
        }
}

// Prepares the encoder for a slice. The references are assigned after ctx.start(), and their
// counts have to match the num_ref values given to the decoder, or ref_idx would be read where
// none was written.
void set_up(mb_context_t &ctx, int slice_type, int refs0 = 3)
{
    vesk_encoder_t *h = ctx.h.get();
    h->pps = &h->pps_array[0];
    memset(h->pps, 0, sizeof(*h->pps));
    h->pps->transform_8x8_mode_flag = 1;
    vesk_quant_init(h, 0, &h->quant_functions);
    ctx.start(slice_type);
    load_window(ctx);
    if (slice_type != VESK_SLICE_TYPE_I) {
        h->fref0[1] = ctx.frame(2);
        h->fref0[2] = ctx.frame(0);
        h->i_ref0 = refs0;
    }
    // List 1 has two active references, which decode_and_compare() hard-codes as num_ref[1] = 2.
    if (slice_type == VESK_SLICE_TYPE_B) {
        h->fref1[1] = ctx.frame(10);
        h->i_ref1 = 2;
    }
    // The starting QP equals the default in mb_def_t and the QP of the context tables, so a first
    // macroblock with default settings has a delta of 0. The previous index of -1 corresponds to
    // prev in the decoder.
    h->mb.i_last_qp = 26;
    h->mb.i_last_dqp = 0;
    h->mb.i_mb_prev_xy = -1;
}

// The coded QP delta: the difference taken modulo 52 into -26..25.
int wrap_dqp(int delta)
{
    // Folds the sign as the unary code does: +1 is 1, -1 is 2, +2 is 3. A delta of +26 gives 51,
    // the lowest value that needs wrapping.
    int v = delta > 0 ? 2 * delta - 1 : -2 * delta;
    // Values above 50 are replaced by their equivalent modulo 52: 51 becomes 52, which is -26, and
    // -27 gives 54, then 49, which is +25. A 52 is already -26 and stays.
    if (v > 50 && v != 52)
        v = 103 - v;
    return (v & 1) ? (v + 1) / 2 : -(v / 2);
}

// Codes the nine macroblocks with the slice writer's calling order and records the expectations.
coded_picture_t code_picture(mb_context_t &ctx, int slice_type, const std::vector<mb_def_t> &defs, int field = 0,
                             int refs0 = 3)
{
    set_up(ctx, slice_type, refs0);
    vesk_encoder_t *h = ctx.h.get();
    vesk_mb_t &mb = h->mb;
    coded_picture_t out;
    out.bytes.assign(64 * 1024, 0);
    // The slice type, QP 26 and model 0 must match the init_states() call in decode_and_compare(),
    // or the two sides would drift apart from the first bin.
    vesk_cabac_context_init(&h->cabac, slice_type, 26, 0);
    vesk_cabac_coder_start(&h->cabac, out.bytes.data(), out.bytes.data() + out.bytes.size());
    for (size_t n = 0; n < defs.size(); n++) {
        const mb_def_t &d = defs[n];
        const int x = (int)n % 3, y = (int)n / 3;
        // Loading comes before build_mb(), which fills the cache that this call prepares, and
        // vesk_mb_cache_save() at the end of the loop passes the result on to the next
        // macroblocks.
        vesk_mb_cache_load(h, x, y);
        // The field flag picks the field tables of the residual syntax; the cache's neighbour
        // geometry stays that of a frame, which the decoder here models.
        mb.b_interlaced = field;
        build_mb(h, d, WIN_X, WIN_Y);
        expected_t e;
        dec_mb_t &m = e.m;
        // Kept before writing, because the expected delta is relative to the QP that was current
        // when the macroblock was coded.
        const int last_qp = mb.i_last_qp;

        // A terminate bin of 0 separates macroblocks. The closing 1 of the slice is produced by
        // the flush, so none is written after the last one.
        if (n > 0)
            vesk_cabac_encode_terminal(&h->cabac);
        const bool skip = d.type == P_SKIP || d.type == B_SKIP;
        if (slice_type != VESK_SLICE_TYPE_I)
            vesk_cabac_write_skip_flag(h, skip);
        if (!skip) {
            const int pos = vesk_cabac_pos(&h->cabac);
            const int mv = h->stat.frame.i_mv_bits, tex = h->stat.frame.i_tex_bits;
            vesk_cabac_write_mb(h, &h->cabac);
            // The frame statistics take every bit of the macroblock layer, the PCM samples as texture.
            if (d.type == I_PCM) {
                // PCM is checked apart because its 384 samples are 3072 bits outside the
                // arithmetic coder; the type bins still have to appear among the other bits.
                EXPECT_EQ(h->stat.frame.i_tex_bits - tex, 384 * 8);
                EXPECT_GT(h->stat.frame.i_mv_bits - mv, 0);
            } else {
                EXPECT_EQ(h->stat.frame.i_mv_bits - mv + h->stat.frame.i_tex_bits - tex, vesk_cabac_pos(&h->cabac) - pos);
                // Texture bits may appear only when there is residual syntax, which for I_16x16 is
                // the case even with an empty pattern.
                EXPECT_EQ(h->stat.frame.i_tex_bits > tex, mb.i_cbp_luma || mb.i_cbp_chroma || d.type == I_16x16);
            }
        }

        // The expectation is built after the writer has run, so that a change the writer makes to
        // the macroblock, such as the QP of an empty I_16x16, is taken into account.
        m.skip = skip;
        m.type = d.type;
        m.partition = (d.type == P_L0 || (d.type >= B_L0_L0 && d.type <= B_BI_BI)) ? d.part : PART_16x16;
        // An inter macroblock sends the transform flag only with luma levels, so a requested 8x8
        // transform with an empty pattern is expected back as 0. For I_8x8 the flag is part of the
        // type and always 1.
        m.t8x8 = mb.b_transform_8x8 && mb.i_cbp_luma ? 1 : d.type == I_8x8;
        if (d.type == P_8x8 || d.type == B_8x8)
            for (int k = 0; k < 4; k++)
                m.sub[k] = d.sub[k];
        for (int b = 0; b < 16; b++)
            m.modes[b] = vesk_cabac_i4_mode_coded(mb.cache.intra4x4_modes[vesk_block_cache_index[b]]);
        m.i16 = vesk_cabac_i16_mode_coded[mb.i_intra16x16_mode];
        m.chroma_mode = vesk_is_intra(d.type) && d.type != I_PCM ? vesk_cabac_chroma_mode_coded[mb.i_chroma_mode] : 0;
        m.cbp_luma = mb.i_cbp_luma;
        m.cbp_chroma = mb.i_cbp_chroma;
        if (d.type == I_PCM) {
            m.cbp_luma = 15;
            m.cbp_chroma = 2;
        }
        const bool dqp_coded = !skip && d.type != I_PCM && (m.cbp_luma || m.cbp_chroma || d.type == I_16x16);
        // Here a zero pattern word can occur only for an I_16x16 without a single level; its delta
        // is then 0 whatever QP was asked for.
        m.dqp = dqp_coded ? (mb.cbp[mb.i_mb_xy] == 0 ? 0 : wrap_dqp(d.qp - last_qp)) : 0;
        if (d.type == I_16x16 && mb.cbp[mb.i_mb_xy] == 0) {
            EXPECT_EQ(mb.i_qp, last_qp) << "an empty I_16x16 macroblock keeps the last QP";
        }
        // Coefficients as the decoder places them.
        memcpy(m.luma_dc, h->dct.luma16x16_dc, 32);
        memcpy(m.luma8x8, h->dct.luma8x8, sizeof(m.luma8x8));
        memcpy(m.chroma_dc, h->dct.chroma_dc, sizeof(m.chroma_dc));
        for (int b = 0; b < 16; b++)
            memcpy(m.luma4x4[b], h->dct.luma4x4[b], 32);
        for (int b = 0; b < 8; b++)
            memcpy(m.chroma_ac[b], h->dct.luma4x4[16 + b], 32);
        // The decoder fills one luma array according to the transform size, so the other one must
        // be zero for the plain memory comparison to work.
        if (m.t8x8 || !m.cbp_luma)
            memset(m.luma4x4, 0, sizeof(m.luma4x4));
        if (!m.t8x8)
            memset(m.luma8x8, 0, sizeof(m.luma8x8));
        if (d.type == I_PCM) {
            // Samples go out as 256 luma bytes followed by 64 for each chroma plane, row by row
            // from the source copy of the macroblock.
            for (int j = 0; j < 16; j++)
                memcpy(m.pcm + 16 * j, mb.p_fenc[0] + j * VESK_FENC_STRIDE, 16);
            for (int p = 0; p < 2; p++)
                for (int j = 0; j < 8; j++)
                    memcpy(m.pcm + 256 + 64 * p + 8 * j, mb.p_fenc[1 + p] + j * VESK_FENC_STRIDE, 8);
        }
        // Motion: references by block, differences from the predictor of each partition.
        for (int l = 0; l < 2; l++)
            for (int b = 0; b < 16; b++) {
                const int i = vesk_block_cache_index[b];
                const int lists = quarter_lists(d, b >> 2);
                // Direct quarters expect -1, since the decoder learns no reference from the
                // syntax, even where the cache holds one.
                m.ref[l][b] = lists != 4 && (lists & (1 << l)) && d.type != I_PCM ? mb.cache.ref[l][i] : -1;
                m.direct[b] = lists == 4;
            }
        // Recomputes the predictor from the cache for one partition and spreads the difference
        // over its blocks, as read_mvd() does on the other side. w and hgt are in 4x4 blocks.
        auto part_mvd = [&](int l, int b, int w, int hgt) {
            int16_t mvp[2];
            vesk_mv_predict(h, l, b, w, mvp);
            const int16_t *mv = mb.cache.mv[l][vesk_block_cache_index[b]];
            for (int k = 0; k < 16; k++)
                if (vesk_block_x[k] >= vesk_block_x[b] && vesk_block_x[k] < vesk_block_x[b] + w &&
                    vesk_block_y[k] >= vesk_block_y[b] && vesk_block_y[k] < vesk_block_y[b] + hgt) {
                    m.mvd[l][k][0] = mv[0] - mvp[0];
                    m.mvd[l][k][1] = mv[1] - mvp[1];
                    // The writer's cache entries hold the capped magnitudes.
                    EXPECT_EQ(mb.cache.mvd[l][vesk_block_cache_index[k]][0], std::min(abs(m.mvd[l][k][0]), 33));
                    // A cap of 33 cannot change a context: the highest class starts at a sum of
                    // 33, so one capped neighbour alone reaches it, and smaller magnitudes are
                    // kept exactly.
                    EXPECT_EQ(mb.cache.mvd[l][vesk_block_cache_index[k]][1], std::min(abs(m.mvd[l][k][1]), 33));
                }
        };
        if (d.type == P_L0 || (d.type >= B_L0_L0 && d.type <= B_BI_BI)) {
            const int np = d.part == PART_16x16 ? 1 : 2, second = d.part == PART_16x8 ? 8 : 4;
            const int w = d.part == PART_8x16 ? 2 : 4, hgt = d.part == PART_16x8 ? 2 : 4;
            for (int l = 0; l < 2; l++)
                for (int p = 0; p < np; p++) {
                    const int b = p ? second : 0;
                    // A negative reference marks a list the partition does not use, for which no
                    // difference is written.
                    if (mb.cache.ref[l][vesk_block_cache_index[b]] >= 0)
                        part_mvd(l, b, w, hgt);
                }
        } else if (d.type == P_8x8) {
            for (int k = 0; k < 4; k++) {
                const int b = 4 * k, s = d.sub[k];
                if (s == SUB_L0_8x8)
                    part_mvd(0, b, 2, 2);
                else if (s == SUB_L0_8x4)
                    part_mvd(0, b, 2, 1), part_mvd(0, b + 2, 2, 1);
                else if (s == SUB_L0_4x8)
                    part_mvd(0, b, 1, 2), part_mvd(0, b + 1, 1, 2);
                else
                    for (int j = 0; j < 4; j++)
                        part_mvd(0, b + j, 1, 1);
            }
        } else if (d.type == B_8x8) {
            for (int l = 0; l < 2; l++)
                for (int k = 0; k < 4; k++)
                    if (quarter_lists(d, k) != 4 && (quarter_lists(d, k) & (1 << l)))
                        part_mvd(l, 4 * k, 2, 2);
        }
        out.exp.push_back(e);
        // The field flag is taken back before saving, so that the neighbour data are stored and
        // loaded in frame geometry.
        mb.b_interlaced = 0;
        vesk_mb_cache_save(h);
    }
    vesk_cabac_coder_flush(h, &h->cabac);
    EXPECT_FALSE(h->cabac.b_overflow);
    out.bits = 8 * (int64_t)(h->cabac.p - h->cabac.p_start);
    // Trimmed to what the coder produced, so the decoder cannot read leftovers of the large buffer
    // beyond the slice.
    out.bytes.resize(h->cabac.p - h->cabac.p_start);
    return out;
}

// Decodes the picture and compares every macroblock with its expectation; returns the decoder's
// bin-by-bin price of the whole picture in 1/256 bit.
int64_t decode_and_compare(const coded_picture_t &pic, int slice_type, int field = 0, int refs0 = 3)
{
    // Repeats the writer's setup independently: nine empty records, the same contexts and the same
    // reference counts. None of the encoder's macroblock state is consulted beyond the
    // expectations.
    syntax_decoder_t sd;
    sd.slice_type = slice_type;
    sd.num_ref[0] = refs0;
    sd.num_ref[1] = 2;
    sd.field = field;
    sd.mbs.assign(9, dec_mb_t{});
    sd.d.init_states(slice_type, 26, 0);
    sd.d.start(pic.bytes.data(), pic.bytes.size());
    for (size_t n = 0; n < pic.exp.size(); n++) {
        SCOPED_TRACE("macroblock " + std::to_string(n));
        const int x = (int)n % 3, y = (int)n / 3;
        sd.decode_mb(x, y);
        const dec_mb_t &g = sd.mbs[y * 3 + x], &e = pic.exp[n].m;
        EXPECT_EQ(g.skip, e.skip);
        EXPECT_EQ(g.type, e.type);
        if (g.skip != e.skip || g.type != e.type)
            return sd.d.cost_q8; // the rest of the picture would not parse
        // A skipped macroblock has nothing further to compare, but the end-of-slice bin after it
        // must still be read, hence the jump to the common tail.
        if (g.skip)
            goto end;
        EXPECT_EQ(g.partition, e.partition);
        EXPECT_EQ(g.cbp_luma, e.cbp_luma);
        EXPECT_EQ(g.cbp_chroma, e.cbp_chroma);
        if (e.type == I_PCM) {
            EXPECT_EQ(0, memcmp(g.pcm, e.pcm, 384));
            goto end;
        }
        EXPECT_EQ(g.t8x8, e.t8x8);
        EXPECT_EQ(g.dqp, e.dqp);
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(g.sub[k], e.sub[k]) << k;
        if (e.type == I_4x4 || e.type == I_8x8) {
            for (int b = 0; b < 16; b++)
                EXPECT_EQ(g.modes[b], e.modes[b]) << "block " << b;
        }
        if (e.type == I_16x16) {
            EXPECT_EQ(g.i16, e.i16);
        }
        EXPECT_EQ(g.chroma_mode, e.chroma_mode);
        for (int l = 0; l < 2; l++)
            for (int b = 0; b < 16; b++) {
                EXPECT_EQ(g.ref[l][b], e.ref[l][b]) << "list " << l << " block " << b;
                EXPECT_EQ(g.mvd[l][b][0], e.mvd[l][b][0]) << "list " << l << " block " << b;
                EXPECT_EQ(g.mvd[l][b][1], e.mvd[l][b][1]) << "list " << l << " block " << b;
            }
        EXPECT_EQ(0, memcmp(g.luma_dc, e.luma_dc, 32));
        EXPECT_EQ(0, memcmp(g.luma4x4, e.luma4x4, sizeof(g.luma4x4)));
        EXPECT_EQ(0, memcmp(g.luma8x8, e.luma8x8, sizeof(g.luma8x8)));
        EXPECT_EQ(0, memcmp(g.chroma_dc, e.chroma_dc, sizeof(g.chroma_dc)));
        EXPECT_EQ(0, memcmp(g.chroma_ac, e.chroma_ac, sizeof(g.chroma_ac)));
    end:
        // Read once after each macroblock, and expected to be 1 after the last one only. It also
        // moves the engine to the start of the next macroblock.
        const int end_of_slice = sd.d.terminate();
        EXPECT_EQ(end_of_slice, n + 1 == pic.exp.size());
    }
    return sd.d.cost_q8;
}

// Records a failure, not a skip, so a missing clip cannot pass unnoticed. Callers return when it
// is false, before px() would index an empty plane.
bool have_clip()
{
    if (clip().y.empty()) {
        ADD_FAILURE() << "foreman_qcif_3f.yuv missing from " << VESK_MEDIA_DIR;
        return false;
    }
    return true;
}

mb_def_t def(int type) { return mb_def_t{type}; }
mb_def_t def(int type, int part) { mb_def_t d{type}; d.part = part; return d; }

// One slice of a test run. mbs lists the macroblocks in raster order of the 3x3 window, which
// makes their position decide which neighbours they meet.
struct picture_case_t
{
    const char *name;
    int slice_type;
    std::vector<mb_def_t> mbs;
    int field = 0;
    int refs0 = 3; // active list-0 references
};

// The intra and P pictures must stay at positions 0 and 1, because the field and single-reference
// variants at the end are copies of them.
std::vector<picture_case_t> picture_cases()
{
    std::vector<picture_case_t> cases;
    {
        picture_case_t c{"intra", VESK_SLICE_TYPE_I, {}};
        mb_def_t i16 = def(I_16x16), i16_dc = def(I_16x16), i16_empty = def(I_16x16), i8 = def(I_8x8);
        // No luma AC and at most chroma DC: the pattern in mb_type shows luma 0 while the DC
        // blocks are still coded.
        i16_dc.luma_mask = 0;
        i16_dc.chroma_max = 1;
        // An I_16x16 without a level that asks for QP 30. It follows a macroblock at QP 51, so the
        // writer has to drop the request and keep 51.
        i16_empty.step = 0;
        i16_empty.qp = 30;
        mb_def_t i4_small = def(I_4x4);
        i4_small.step = 1; // large levels: escapes of every size
        i4_small.qp = 25;
        mb_def_t i4 = def(I_4x4);
        // Only quarters 0 and 3 may have levels, which makes the pattern contexts see coded and
        // uncoded quarters side by side.
        i4.luma_mask = 0x9;
        i4.qp = 40;
        i4.step = 9;
        c.mbs = {i16, i4_small, i8, def(I_PCM), i16_dc, i16_empty, i4, i8, def(I_16x16)};
        c.mbs[2].qp = 25;
        // The last coded QP before this macroblock is 25, so 51 is a step of +26, just outside the
        // range of -26..25.
        c.mbs[4].qp = 51; // delta +26 (after the PCM macroblock) is coded as -26
        c.mbs[7].qp = 40;
        c.mbs[8].qp = 13; // -27 is coded as +25
        cases.push_back(c);
    }
    {
        picture_case_t c{"P", VESK_SLICE_TYPE_P, {}};
        mb_def_t p16 = def(P_L0, PART_16x16), p168 = def(P_L0, PART_16x8), p816 = def(P_L0, PART_8x16);
        // The reference of 2 on all quarters uses the longest index three references allow, and
        // raises the ref_idx contexts of neighbours.
        p16.ref[0][0] = p16.ref[0][1] = p16.ref[0][2] = p16.ref[0][3] = 2;
        p168.ref[0][2] = p168.ref[0][3] = 1;
        p816.t8x8 = 1;
        p816.ref[0][1] = p816.ref[0][3] = 2;
        mb_def_t p8 = def(P_8x8);
        // Covers the four splits in one macroblock. Being split, it carries no transform size
        // flag, while p8t below has unsplit quarters and does.
        p8.sub[0] = SUB_L0_8x8, p8.sub[1] = SUB_L0_8x4, p8.sub[2] = SUB_L0_4x8, p8.sub[3] = SUB_L0_4x4;
        p8.ref[0][1] = 1, p8.ref[0][2] = 2;
        mb_def_t p8t = def(P_8x8);
        p8t.t8x8 = 1;
        p8t.ref[0][3] = 1;
        mb_def_t i4 = def(I_4x4);
        i4.chroma_max = 0;
        c.mbs = {p16, def(P_SKIP), p168, p816, p8, i4, p8t, def(I_PCM), def(I_16x16)};
        cases.push_back(c);
    }
    {
        picture_case_t c{"B", VESK_SLICE_TYPE_B, {}};
        mb_def_t direct = def(B_DIRECT);
        direct.t8x8 = 1;
        mb_def_t l0 = def(B_L0_L0, PART_16x16), bi = def(B_BI_BI, PART_16x16), l1bi = def(B_L1_BI, PART_16x8);
        l0.ref[0][0] = l0.ref[0][1] = l0.ref[0][2] = l0.ref[0][3] = 1;
        bi.ref[1][0] = bi.ref[1][1] = bi.ref[1][2] = bi.ref[1][3] = 1;
        l1bi.ref[0][2] = l1bi.ref[0][3] = 2;
        mb_def_t bil0 = def(B_BI_L0, PART_8x16), l1l1 = def(B_L1_L1, PART_16x16);
        bil0.ref[1][0] = bil0.ref[1][2] = 1;
        bil0.t8x8 = 1;
        mb_def_t b8 = def(B_8x8);
        b8.sub[0] = SUB_DIRECT_8x8, b8.sub[1] = SUB_L0_8x8, b8.sub[2] = SUB_L1_8x8, b8.sub[3] = SUB_BI_8x8;
        // Quarter 0 is direct but has reference 2 in the cache. Quarters 1 and 2 have it as a
        // neighbour and must pick their ref_idx contexts as if it were 0.
        b8.ref[0][0] = 2, b8.ref[0][1] = 1, b8.ref[1][3] = 1;
        c.mbs = {direct, def(B_SKIP), l0, bi, l1bi, bil0, b8, l1l1, def(I_16x16)};
        cases.push_back(c);
    }
    {
        picture_case_t c{"B, two-partition types and intra", VESK_SLICE_TYPE_B, {}};
        const int types[9] = {B_L0_L1, B_L1_L0, B_L0_BI, B_BI_L1, B_L0_L0, B_L1_L1, B_BI_BI, I_8x8, I_4x4};
        // Shapes alternate with the index, even ones being 16x8. The shape given to the two intra
        // types at the end has no effect.
        for (int k = 0; k < 9; k++)
            c.mbs.push_back(def(types[k], k & 1 ? PART_8x16 : PART_16x8));
        c.mbs[4].t8x8 = 1;
        cases.push_back(c);
    }
    {
        picture_case_t c = cases[1];
        c.name = "P, field tables";
        c.field = 1;
        cases.push_back(c);
        c = cases[0];
        c.name = "intra, field tables";
        c.field = 1;
        cases.push_back(c);
        // One list-0 reference: no ref_idx is written at all.
        c = cases[1];
        c.name = "P, one reference";
        // With one active reference the index is implied to be 0, so the planned references are
        // zeroed as well.
        c.refs0 = 1;
        for (mb_def_t &d : c.mbs)
            memset(d.ref[0], 0, 4);
        cases.push_back(c);
    }
    return cases;
}

TEST(CabacMacroblock, DecoderReadsBackEveryMacroblockType)
{
    if (!have_clip())
        return;
    for (const picture_case_t &c : picture_cases()) {
        SCOPED_TRACE(c.name);
        // A new context per picture keeps neighbour data and statistics of one case out of the
        // next.
        mb_context_t ctx;
        coded_picture_t pic = code_picture(ctx, c.slice_type, c.mbs, c.field, c.refs0);
        const int64_t priced = decode_and_compare(pic, c.slice_type, c.field, c.refs0);
        if (std::string(c.name) == "intra") {
            EXPECT_EQ(pic.exp[4].m.dqp, -26);
            EXPECT_EQ(pic.exp[8].m.dqp, 25);
        }
        // Bin-by-bin pricing against what the coder spent (PCM bytes and alignment aside).
        int pcm = 0;
        // PCM samples pass outside the bins the decoder prices, so 3072 bits are taken off, plus 8
        // as an allowance for the alignment and restart.
        for (const mb_def_t &d : c.mbs)
            pcm += d.type == I_PCM ? 8 * 384 + 8 : 0;
        const double written = (double)(pic.bits - pcm), est = priced / 256.0;
        // The price is a sum of table values, while the coder spends real bits with rounding and a
        // flush. A margin of 2% plus 24 bits covers this also for short pictures.
        EXPECT_NEAR(est, written, 0.02 * written + 24) << "bits written " << written;
    }
}

} // namespace

namespace {

// A coder over a scratch buffer with the given context states, and a decoder that starts from the
// same states; the decoder's price of what it reads is the bin-by-bin price of the writer's bins.
struct element_bench_t
{
    std::vector<uint8_t> buf = std::vector<uint8_t>(8192);
    vesk_cabac_t cb{};
    vesk_cabac_t counter{};
    syntax_decoder_t sd;

    // A copy is needed because cb.state adapts as bins are written, and the decoder has to begin
    // from the states before the first bin.
    uint8_t initial[VESK_CABAC_CONTEXT_COUNT]{};

    void start(const uint8_t *state)
    {
        // The counting functions depend on these tables, which no encoder open has built in this
        // test.
        vesk_rd_cabac_size_tables_init(); // built by every encoder open
        memcpy(initial, state, sizeof(initial));
        memcpy(cb.state, state, sizeof(cb.state));
        vesk_cabac_coder_start(&cb, buf.data(), buf.data() + buf.size());
        memcpy(counter.state, state, sizeof(counter.state));
        counter.i_bits_q8 = 0;
    }
    // Ends the coded stretch and readies the decoder on it.
    void finish(int slice_type)
    {
        vesk_cabac_coder_flush(nullptr, &cb);
        sd.slice_type = slice_type;
        sd.mbs.assign(9, dec_mb_t{});
        sd.d.load_states(initial);
        // The length is what the coder has produced after the flush. States are loaded separately,
        // as start() leaves them alone.
        sd.d.start(buf.data(), cb.p - cb.p_start);
        sd.d.cost_q8 = 0;
    }
};

// Residual blocks of every category from the clip, at several steps, priced in sequence so that
// the states wander: the 4x4-family twin equals the writer's bins exactly and leaves the same
// states; the 8x8 twin stays close.
TEST(CabacTwins, ResidualTwinsPriceTheWritersBins)
{
    if (!have_clip())
        return;
    for (int field = 0; field < 2; field++) {
        mb_context_t ctx;
        vesk_encoder_t *h = ctx.h.get();
        vesk_quant_init(h, 0, &h->quant_functions);
        h->mb.b_interlaced = field;
        vesk_cabac_t init{};
        vesk_cabac_context_init(&init, VESK_SLICE_TYPE_P, 30, 1);
        uint8_t state[VESK_CABAC_CONTEXT_COUNT];
        memcpy(state, init.state, sizeof(state));
        int64_t total8 = 0, diff8 = 0;
        int blocks[6] = {};
        // Step 1 gives large levels with many escapes, step 20 sparse blocks of ones, so both ends
        // of the level contexts are exercised.
        for (int step : {1, 3, 8, 20})
            for (int y = 0; y + 8 <= 144; y += 24)
                for (int x = 0; x + 8 <= 176; x += 20)
                    for (int cat = 0; cat < 6; cat++) {
                        alignas(16) int16_t l[64] = {};
                        if (cat == VESK_CAT_LUMA_8X8)
                            levels_from_pixels(0, 8, x, y, step, l);
                        else {
                            levels_from_pixels(cat >= 3 ? 1 : 0, 4, x / (cat >= 3 ? 2 : 1), y / (cat >= 3 ? 2 : 1), step,
                                               l);
                            if (cat == VESK_CAT_CHROMA_DC)
                                for (int i = 1; i < 4; i++)
                                    l[i] = l[i * 4]; // four levels
                        }
                        // AC categories hand over 15 coefficients starting after the DC place, the
                        // same convention the macroblock writer uses.
                        const int16_t *block = (cat == 1 || cat == 4) ? l + 1 : l;
                        const int n = cat_coeffs[cat];
                        // An empty block is signalled by its coded_block_flag and has no map or
                        // levels, so there is nothing for the residual functions to code.
                        if (!nonzero(block, n))
                            continue;
                        blocks[cat]++;
                        element_bench_t e;
                        e.start(state);
                        vesk_cabac_write_residual(h, &e.cb, cat, block);
                        if (cat == VESK_CAT_LUMA_8X8)
                            vesk_cabac_size_residual_8x8(h, &e.counter, block);
                        else
                            vesk_cabac_size_residual(h, &e.counter, cat, block);
                        e.finish(VESK_SLICE_TYPE_P);
                        e.sd.field = field;
                        int16_t got[64] = {};
                        e.sd.read_block(cat, got);
                        ASSERT_EQ(0, memcmp(got, block, 2 * n)) << "category " << cat;
                        if (cat == VESK_CAT_LUMA_8X8) {
                            total8 += e.sd.d.cost_q8;
                            // Differences are summed as absolute values, so blocks priced too high
                            // cannot cancel blocks priced too low.
                            diff8 += std::abs(e.counter.i_bits_q8 - e.sd.d.cost_q8);
                        } else {
                            ASSERT_EQ(e.counter.i_bits_q8, e.sd.d.cost_q8) << "category " << cat << " step " << step;
                            ASSERT_EQ(0, memcmp(e.counter.state, e.cb.state, sizeof(state))) << "category " << cat;
                        }
                        // The writer's states feed the next block, so the twins are compared at
                        // adapted states and not just at the initial ones.
                        memcpy(state, e.cb.state, sizeof(state));
                    }
        // Guards against a run that proves nothing: each category must have contributed more than
        // 20 blocks.
        for (int cat = 0; cat < 6; cat++)
            EXPECT_GT(blocks[cat], 20) << "category " << cat;
        EXPECT_LT(diff8, total8 / 50) << "8x8 twin within 2% of the writer's bins";
    }
}

// Single-coefficient blocks at the edges of the level binarisation and the significance map.
TEST(CabacTwins, LevelAndMapEdges)
{
    mb_context_t ctx;
    vesk_encoder_t *h = ctx.h.get();
    vesk_quant_init(h, 0, &h->quant_functions);
    vesk_cabac_t init{};
    vesk_cabac_context_init(&init, VESK_SLICE_TYPE_I, 26, 0);
    const int base = vesk_cabac_level_base[VESK_CAT_LUMA_4X4];
    struct
    {
        // Level 16 leaves 15 after the minus one, 14 of it in the prefix and 1 in the suffix,
        // which takes three bins; with the sign that is 4. Position 15 is the last one, where the
        // map flags are inferred.
        int pos, level, bypass_bins; // bypass bins include the sign
    } cases[] = {
        {15, 1, 1}, {15, 14, 1}, {15, 15, 2}, {15, 16, 4}, {0, -17, 4}, {3, 2000, 1 + 2 * 10 + 1}, {15, -30000, 1 + 29},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.level);
        int16_t l[16] = {};
        l[c.pos] = (int16_t)c.level;
        element_bench_t e;
        e.start(init.state);
        vesk_cabac_write_residual(h, &e.cb, VESK_CAT_LUMA_4X4, l);
        vesk_cabac_size_residual(h, &e.counter, VESK_CAT_LUMA_4X4, l);
        e.finish(VESK_SLICE_TYPE_I);
        int16_t got[16] = {};
        e.sd.read_block(VESK_CAT_LUMA_4X4, got);
        EXPECT_EQ(0, memcmp(got, l, sizeof(l)));
        EXPECT_EQ(e.counter.i_bits_q8, e.sd.d.cost_q8);
        // The price splits into the context bins and 256 per bypass bin.
        const int a = std::abs(c.level), p = std::min(a - 1, 14);
        int expect = 256 * c.bypass_bins;
        const int sig = vesk_cabac_significant_base[0][VESK_CAT_LUMA_4X4],
                  last = vesk_cabac_last_base[0][VESK_CAT_LUMA_4X4];
        for (int i = 0; i < c.pos; i++)
            expect += vesk_cabac_entropy[init.state[sig + i]]; // zero flags
        // Below the last position a significance flag and a last flag, both 1, are coded for the
        // coefficient. At position 15 neither exists.
        if (c.pos < 15)
            expect += vesk_cabac_entropy[init.state[sig + c.pos] ^ 1] + vesk_cabac_entropy[init.state[last + c.pos] ^ 1];
        // The first prefix bin is on base + 1, as no other level has been seen. Level 1 is a
        // single 0 bin there.
        if (a == 1)
            expect += vesk_cabac_entropy[init.state[base + 1]];
        else
            expect += vesk_cabac_entropy[init.state[base + 1] ^ 1] + vesk_cabac_size_unary[p][init.state[base + 5]] - 256;
        EXPECT_EQ(e.counter.i_bits_q8, expect);
    }
}

// UEGk suffixes: bypass bin counts of the binarisation, and the decoder reading the coder's bins.
TEST(CabacTwins, ExpGolombSuffixSizes)
{
    struct
    {
        // bins counts the unary part, its closing zero and the suffix. For k = 3, value 24 passes
        // 8 and 16 with two ones, then has a zero and five suffix bits, 8 in all.
        int k, value, bins;
    } cases[] = {{0, 0, 1}, {0, 1, 3}, {0, 2, 3}, {0, 3, 5}, {0, 6, 5}, {0, 7, 7}, {0, 32752, 29},
                 {3, 0, 4}, {3, 7, 4}, {3, 8, 6},  {3, 23, 6}, {3, 24, 8}, {3, 60000, 28}};
    for (auto c : cases) {
        element_bench_t e;
        vesk_cabac_t init{};
        vesk_cabac_context_init(&init, VESK_SLICE_TYPE_I, 26, 0);
        e.start(init.state);
        vesk_cabac_encode_ueg_bypass(&e.cb, c.k, c.value);
        e.finish(VESK_SLICE_TYPE_I);
        EXPECT_EQ(e.sd.d.exp_golomb(c.k), c.value);
        EXPECT_EQ(e.sd.d.cost_q8, 256 * c.bins) << c.k << " " << c.value;
        // The twins' size rule: ue(value + 2^k - 1) less k bins.
        EXPECT_EQ(vesk_ue_size((uint32_t)(c.value + (1 << c.k) - 1)) - c.k, c.bins);
    }
}

// Motion-vector differences and reference indices of the first and second partitions of a 16x8
// macroblock (the second's contexts follow from the first's), over a table of differences.
TEST(CabacTwins, MvdAndRefIdxTwinsPriceTheWritersBins)
{
    // The values surround the points where the coding changes: 8 and 9 at the escape, 33 and 34 at
    // the cap of the stored magnitudes, and large ones for long suffixes.
    const int diffs[] = {0, 1, -2, 3, 4, -8, 9, 10, -16, 33, 34, -100, 2047, -8000};
    for (int dx : diffs)
        for (int dy : {0, -1, 9, 40}) {
            SCOPED_TRACE(std::to_string(dx) + "," + std::to_string(dy));
            mb_context_t ctx;
            set_up(ctx, VESK_SLICE_TYPE_P);
            vesk_encoder_t *h = ctx.h.get();
            vesk_mb_t &mb = h->mb;
            vesk_mb_cache_load(h, 0, 0);
            mb.i_type = P_L0;
            mb.i_partition = PART_16x8;
            const int refs[2] = {std::abs(dx) % 3, std::abs(dy + dx) % 3};
            for (int b = 0; b < 16; b++) {
                const int i = vesk_block_cache_index[b], p = b >> 3;
                mb.cache.ref[0][i] = (int8_t)refs[p];
                // The two partitions get different vectors, so the second has a nonzero difference
                // in general and contexts that depend on the first.
                mb.cache.mv[0][i][0] = (int16_t)(p ? dy : dx);
                mb.cache.mv[0][i][1] = (int16_t)(p ? dx / 2 : dy);
            }
            vesk_cabac_t init{};
            // Masking with 15 is nonnegative for negative differences too, so the QP varies within
            // 20..35 and the starting states differ from case to case.
            vesk_cabac_context_init(&init, VESK_SLICE_TYPE_P, 20 + (dx & 15), 2);
            element_bench_t e;
            e.start(init.state);
            // Both indices go first and the differences after them, the order in which they are
            // read back below.
            vesk_cabac_write_ref_idx(h, &e.cb, 0, 0);
            vesk_cabac_write_ref_idx(h, &e.cb, 0, 8);
            vesk_cabac_size_ref_idx(h, &e.counter, 0, 0);
            vesk_cabac_size_ref_idx(h, &e.counter, 0, 8);
            int written[2], counted[2];
            for (int p = 0; p < 2; p++) {
                written[p] = vesk_cabac_write_mvd(h, &e.cb, 0, 8 * p, 4);
                counted[p] = vesk_cabac_size_mvd(h, &e.counter, 0, 8 * p, 4);
                // Stores the magnitudes of this partition for the contexts of the next. It must
                // follow both calls above, so that the writer and the counter have seen the same
                // neighbours.
                vesk_cabac_mvd_fill(h, 0, 8 * p, 4, 2, written[p]);
                EXPECT_EQ(written[p], counted[p]);
            }
            e.finish(VESK_SLICE_TYPE_P);
            syntax_decoder_t &sd = e.sd;
            sd.num_ref[0] = 3;
            // decode_mb() is not used here, so the record is made ready by hand: available, of an
            // inter type and without references. Macroblock 0 has no outer neighbours, and
            // contexts come from its own blocks only.
            dec_mb_t &m = sd.mbs[0];
            m.avail = 1;
            m.type = P_L0;
            for (int b = 0; b < 16; b++)
                m.ref[0][b] = -1;
            for (int p = 0; p < 2; p++) {
                const int r = sd.read_ref(0, 0, 0, 8 * p);
                EXPECT_EQ(r, refs[p]);
                for (int b = 8 * p; b < 8 * p + 8; b++)
                    m.ref[0][b] = r;
            }
            for (int p = 0; p < 2; p++)
                sd.read_mvd(0, 0, 0, 8 * p, 4, 2);
            int16_t mvp[2];
            vesk_mv_predict(h, 0, 8, 4, mvp);
            // With no neighbours the first partition is predicted as zero, so its difference is
            // the vector itself. The second one is checked against the predictor computed from the
            // cache.
            EXPECT_EQ(m.mvd[0][0][0], dx);
            EXPECT_EQ(m.mvd[0][0][1], dy);
            EXPECT_EQ(m.mvd[0][8][0], dy - mvp[0]);
            EXPECT_EQ(m.mvd[0][8][1], dx / 2 - mvp[1]);
            // The return value packs the capped magnitudes, the horizontal one in the low byte: a
            // difference of (-100, 9) gives 33 + 256 * 9 = 2337.
            EXPECT_EQ(written[0], std::min(std::abs(dx), 33) + 256 * std::min(std::abs(dy), 33));
            EXPECT_EQ(e.counter.i_bits_q8, sd.d.cost_q8);
            EXPECT_EQ(0, memcmp(e.counter.state, e.cb.state, VESK_CABAC_CONTEXT_COUNT));
        }
}

// Intra mb_type in I slices and as the P and B suffix, and the chroma mode: the twins price the
// writer's bins; the bins the twins leave unmoved are those of contexts not used again.
TEST(CabacTwins, IntraTypeAndChromaModeTwins)
{
    struct
    {
        // Contexts for, in order, the NxN bin, luma, chroma present, chroma AC and the two mode
        // bits. They agree with what decode_intra_type() works out from the bin numbers.
        int slice, c[6];
    } slices[] = {{VESK_SLICE_TYPE_I, {3, 6, 7, 8, 9, 10}},
                  {VESK_SLICE_TYPE_P, {17, 18, 19, 19, 20, 20}},
                  {VESK_SLICE_TYPE_B, {32, 33, 34, 34, 35, 35}}};
    for (auto s : slices)
        for (int type : {I_4x4, I_8x8, I_16x16})
            for (int cbp = 0; cbp < 6; cbp++)
                for (int mode = 0; mode < 7; mode++) {
                    SCOPED_TRACE(std::to_string(s.slice) + " " + std::to_string(type) + " " + std::to_string(cbp) +
                                 " " + std::to_string(mode));
                    mb_context_t ctx;
                    set_up(ctx, s.slice);
                    vesk_encoder_t *h = ctx.h.get();
                    vesk_cabac_t init{};
                    vesk_cabac_context_init(&init, s.slice, 10 + 5 * mode, cbp % 3);
                    vesk_mb_cache_load(h, 0, 0);
                    h->mb.i_type = type;
                    // The six values combine a luma pattern of 0 or 15 from the low bit with
                    // chroma 0, 1 or 2 from the bits above it.
                    h->mb.i_cbp_luma = cbp & 1 ? 15 : 0;
                    h->mb.i_cbp_chroma = cbp >> 1;
                    h->mb.i_intra16x16_mode = mode;
                    h->mb.i_chroma_mode = (mode + cbp) % 7;
                    element_bench_t e;
                    e.start(init.state);
                    const int *c = s.c;
                    vesk_cabac_write_intra_mb_type(h, &e.cb, type, c[0], c[1], c[2], c[3], c[4], c[5]);
                    vesk_cabac_size_intra_mb_type(h, &e.counter, type, c[0], c[1], c[2], c[3], c[4], c[5]);
                    vesk_cabac_size_chroma_mode(h, &e.counter);
                    // The chroma mode goes on the element coder too.
                    const int cm = vesk_cabac_chroma_mode_coded[h->mb.i_chroma_mode];
                    {
                        vesk_cabac_t &cb = e.cb;
                        // Writes the mode as truncated unary on context 64 and then 67, with no
                        // closing zero after three ones. Macroblock 0 has no neighbours, so
                        // nothing raises the first context.
                        vesk_cabac_encode_decision(&cb, 64, cm != 0);
                        if (cm) {
                            vesk_cabac_encode_decision(&cb, 67, cm > 1);
                            if (cm > 1)
                                vesk_cabac_encode_decision(&cb, 67, cm > 2);
                        }
                    }
                    e.finish(s.slice);
                    dec_mb_t m;
                    const int got = e.sd.decode_intra_type(c[0], s.slice == VESK_SLICE_TYPE_I ? 0 : s.slice == VESK_SLICE_TYPE_P ? 1 : 2, &m);
                    // I_8x8 and I_4x4 share the same mb_type bin, so both are read back as I_4x4.
                    EXPECT_EQ(got, type == I_8x8 ? I_4x4 : type);
                    if (type == I_16x16) {
                        EXPECT_EQ(m.cbp_luma, h->mb.i_cbp_luma);
                        EXPECT_EQ(m.cbp_chroma, h->mb.i_cbp_chroma);
                        EXPECT_EQ(m.i16, vesk_cabac_i16_mode_coded[mode]);
                    }
                    int dcm = 0;
                    if (e.sd.d.decision(64)) {
                        dcm = 1;
                        while (dcm < 3 && e.sd.d.decision(67))
                            dcm++;
                    }
                    EXPECT_EQ(dcm, cm);
                    EXPECT_EQ(e.counter.i_bits_q8, e.sd.d.cost_q8);
                    if (type == I_16x16 && s.slice == VESK_SLICE_TYPE_I && h->mb.i_cbp_chroma == 0) {
                        for (int k : {0, 1, 2, 3, 5})
                            EXPECT_EQ(e.counter.state[c[k]], init.state[c[k]]) << "only c4 moves, not c" << k;
                    }
                }
}

} // namespace

namespace {

// MBAFF: the top macroblock of a pair codes mb_field_decoding_flag first, on 70 + the count of
// field-coded neighbouring pairs; the bottom one of a pair under a coded top macroblock does not.
TEST(CabacMacroblock, FieldDecodingFlagOfMacroblockPairs)
{
    if (!have_clip())
        return;
    for (int count = 0; count < 3; count++)
        for (int mb_y : {0, 1}) {
            SCOPED_TRACE(std::to_string(count) + " " + std::to_string(mb_y));
            std::vector<uint8_t> bytes[2];
            // The same macroblock is coded without and with MBAFF, so the streams can differ only
            // by what that switch adds.
            for (int mbaff = 0; mbaff < 2; mbaff++) {
                mb_context_t ctx;
                set_up(ctx, VESK_SLICE_TYPE_I);
                vesk_encoder_t *h = ctx.h.get();
                bytes[mbaff].assign(8192, 0);
                vesk_cabac_context_init(&h->cabac, VESK_SLICE_TYPE_I, 26, 0);
                vesk_cabac_coder_start(&h->cabac, bytes[mbaff].data(), bytes[mbaff].data() + 8192);
                if (mb_y) { // the coded top macroblock, alike in both streams
                    vesk_mb_cache_load(h, 0, 0);
                    build_mb(h, def(I_16x16), WIN_X, WIN_Y);
                    vesk_cabac_write_mb(h, &h->cabac);
                    vesk_mb_cache_save(h);
                    vesk_cabac_encode_terminal(&h->cabac);
                }
                vesk_mb_cache_load(h, 0, mb_y);
                // Set after the cache load, which would otherwise run with MBAFF on, and the count
                // of field neighbours is then overridden with the value under test.
                h->sh.b_mbaff = mbaff;
                h->mb.cache.i_neighbour_field_count = count;
                build_mb(h, def(I_4x4), WIN_X, WIN_Y);
                // The flag's value follows the count, giving 0, 1 and 0, so both values are seen.
                // It is set in both streams so that the field tables of the residual are no source
                // of difference.
                h->mb.b_interlaced = count & 1;
                vesk_cabac_write_mb(h, &h->cabac);
                vesk_cabac_coder_flush(h, &h->cabac);
                bytes[mbaff].resize(h->cabac.p - h->cabac.p_start);
            }
            if (mb_y == 1) {
                // Also holds for counts 1 and 2: the bottom macroblock has to ignore them, because
                // the pair's flag belongs to the top one.
                EXPECT_EQ(bytes[0], bytes[1]) << "no field flag for the bottom macroblock of a pair";
                continue;
            }
            decoder_t d;
            d.init_states(VESK_SLICE_TYPE_I, 26, 0);
            d.start(bytes[1].data(), bytes[1].size());
            // The flag must be the first bin of the slice. Reading it on context 70 + count checks
            // the context choice as well, since another context would generally decode
            // differently.
            EXPECT_EQ(d.decision(70 + count), count & 1);
            EXPECT_EQ(d.decision(3), 0) << "then mb_type I_4x4";
        }
}

} // namespace

namespace {

// PCM samples go out only when the coder's buffer holds them; otherwise the overflow flag is set
// and nothing is written past the end.
TEST(CabacMacroblock, PcmSamplesRespectTheOutputEnd)
{
    if (!have_clip())
        return;
    // Three sizes are too small, the last of them by one byte for the samples alone, and 400
    // leaves room for the type bins as well.
    for (int room : {40, 300, 383, 400}) {
        mb_context_t ctx;
        set_up(ctx, VESK_SLICE_TYPE_I);
        vesk_encoder_t *h = ctx.h.get();
        // The 64 bytes behind the usable room are a guard pattern that the coder is not told
        // about; a changed one shows a write beyond the end.
        std::vector<uint8_t> buf(room + 64, 0xA5);
        vesk_cabac_context_init(&h->cabac, VESK_SLICE_TYPE_I, 26, 0);
        vesk_cabac_coder_start(&h->cabac, buf.data(), buf.data() + room);
        vesk_mb_cache_load(h, 0, 0);
        build_mb(h, def(I_PCM), WIN_X, WIN_Y);
        vesk_cabac_write_mb(h, &h->cabac);
        // The threshold is the 384 samples plus two bytes for what precedes them in the stream.
        // The flag must be clear when they fit and set otherwise.
        EXPECT_EQ(h->cabac.b_overflow, room < 384 + 2) << room;
        EXPECT_LE(h->cabac.p, h->cabac.p_end);
        for (int i = room; i < room + 64; i++)
            ASSERT_EQ(buf[i], 0xA5) << "written past the end at " << i;
    }
}

} // namespace
