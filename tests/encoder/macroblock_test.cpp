// Macroblock coding: every coded macroblock must reconstruct to what a decoder computes from the
// levels it leaves, lossless macroblocks to the source, and the skip probe must agree with coding.
#include "encoder/macroblock.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "encoder/cavlc.h"
#include "tests/common/standard_transform.h"
#include "tests/encoder/mb_coder_fixture.h"

namespace {

// Row stride of the reconstruction layout. `decoder_t` uses it too, so an offset from
// `mb.p_fdec[0]` means the same pixel when taken from `d.y()`. Buffers sized 27 * 32 below hold 27
// rows only while this is 32.
constexpr int FDEC = VESK_FDEC_STRIDE;

// The standard's zig-zag scan: position k holds the coefficient of column zx[k], row zy[k].
template <int N>
struct zigzag_t
{
    // Column and row are kept apart because the level arrays are in scan order, while the
    // dequantised blocks are indexed [row][column].
    int zx[N * N], zy[N * N];
    constexpr zigzag_t() : zx(), zy()
    {
        // k moves on only for positions inside the block, so it ends at N * N with both arrays
        // full.
        int k = 0;
        // s is the sum of column and row, constant along an anti-diagonal, and t steps along it.
        // For N = 4 and s = 2 the steps give (0,2), (1,1), (2,0) as (column, row), then (3,-1),
        // which is outside and skipped.
        for (int s = 0; s < 2 * N - 1; s++)
            for (int t = 0; t < N; t++) {
                // Odd diagonals run down to the left, even ones up to the right.
                const int x = (s & 1) ? std::min(s, N - 1) - t : s - std::min(s, N - 1) + t;
                const int y = s - x;
                // Diagonals shorter than N produce positions outside the block. For N = 4 and s =
                // 4, x runs 1, 2, 3, 4 and the last is dropped here, so k is not spent on it.
                if (x < 0 || x >= N || y < 0 || y >= N)
                    continue;
                zx[k] = x, zy[k] = y, k++;
            }
    }
};
// Built at compile time, so an index past the end of the arrays would be a compile error and not a
// wrong expectation in a test.
constexpr zigzag_t<4> zz4;
constexpr zigzag_t<8> zz8;

// Dequantisation factor for m = qp % 6 (0 to 5) at row i, column j of a 4x4 block. Only the parity
// of the two positions counts, so swapping i and j changes nothing. For m = 0, (0,0) gives 10,
// (1,1) gives 16 and (0,1) gives 13.
int norm4(int m, int i, int j)
{
    static const int v[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
    if (!(i & 1) && !(j & 1))
        return v[m][0];
    if ((i & 1) && (j & 1))
        return v[m][1];
    return v[m][2];
}

// The 8x8 counterpart of `norm4`, with six position classes. The conditions exclude one another,
// so their order is free; what reaches the last return has one odd index and the other equal to 2
// modulo 4. For m = 0, (1,2) gives 24.
int norm8(int m, int i, int j)
{
    static const int v[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                                {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};
    if (i % 4 == 0 && j % 4 == 0)
        return v[m][0];
    if (i % 2 == 1 && j % 2 == 1)
        return v[m][1];
    if (i % 4 == 2 && j % 4 == 2)
        return v[m][2];
    if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0))
        return v[m][3];
    if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0))
        return v[m][4];
    return v[m][5];
}

// Scaling of clause 8.5.12.1 / 8.5.13.1 with flat matrices (weight 16).
int scale4(int c, int qp, int i, int j)
{
    const int ls = 16 * norm4(qp % 6, i, j);
    // From qp 24 the shift is to the left and exact; below it is a right shift with half the
    // divisor added first. A level of 1 at (0,0) gives (160 + 2) >> 2 = 40 at qp 12 and 160 at qp
    // 24. The split also keeps both shift counts from going negative.
    return qp >= 24 ? (c * ls) << (qp / 6 - 4) : (c * ls + (1 << (3 - qp / 6))) >> (4 - qp / 6);
}
int scale8(int c, int qp, int i, int j)
{
    const int ls = 16 * norm8(qp % 6, i, j);
    // Same form as `scale4`, but the 8x8 transform has two more bits of scale, so the switch to a
    // left shift comes at qp 36. A level of 1 at (0,0) gives (320 + 1) >> 1 = 160 at qp 30 and 320
    // at qp 36.
    return qp >= 36 ? (c * ls) << (qp / 6 - 6) : (c * ls + (1 << (5 - qp / 6))) >> (6 - qp / 6);
}

// Saturates to the 8-bit sample range. It is applied after prediction and residual have been
// added, since clamping the residual alone would give other results.
pixel clip(int v) { return (pixel)std::clamp(v, 0, 255); }

// A decoder's picture of the macroblock: the reconstruction-buffer layout, neighbours included.
struct decoder_t
{
    // Luma takes rows 2 to 17 from column 0, chroma rows 19 to 26 with the second plane 16 columns
    // further on. As luma starts at column 0, the pixel to the left of a row is column 31 of the
    // buffer row before it. Copy the whole buffer, not just the blocks, or the prediction loses
    // its neighbours.
    alignas(16) pixel buf[27 * 32];
    pixel *y() { return buf + 2 * FDEC; }
    pixel *c(int ch) { return buf + 19 * FDEC + 16 * ch; }
};

// Residual of a 4x4 block from its levels; dc >= INT32_MIN + 1 replaces the scaled DC.
void residual4(const int16_t *level, bool coded, int qp, bool lossless, int r[4][4], const int *dc = nullptr)
{
    // Starts at zero, so a block that is not coded contributes no residual whatever its level
    // array still holds.
    int d[4][4] = {};
    for (int k = 0; k < 16 && coded; k++)
        d[zz4.zy[k]][zz4.zx[k]] = lossless ? level[k] : scale4(level[k], qp, zz4.zy[k], zz4.zx[k]);
    // Blocks whose DC is coded separately (16x16 intra luma and chroma) pass it in already scaled.
    // It is applied even when `coded` is false, because such a block can have a DC and no AC
    // levels.
    if (dc)
        d[0][0] = *dc;
    // Lossless coding has no transform: the levels, put back from scan order, are the sample
    // differences themselves.
    if (lossless) {
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                r[i][j] = d[i][j];
        return;
    }
    standard_inverse4(d, r);
}

// No separate DC here, unlike `residual4`: an 8x8 block carries its DC as level 0 of its own 64.
// `coded` comes from the quarter's bit in the coded block pattern alone.
void residual8(const int16_t *level, bool coded, int qp, bool lossless, int r[8][8])
{
    int d[8][8] = {};
    for (int k = 0; k < 64 && coded; k++)
        d[zz8.zy[k]][zz8.zx[k]] = lossless ? level[k] : scale8(level[k], qp, zz8.zy[k], zz8.zx[k]);
    if (lossless) {
        for (int i = 0; i < 8; i++)
            for (int j = 0; j < 8; j++)
                r[i][j] = d[i][j];
        return;
    }
    standard_inverse8(d, r);
}

// Transform-bypass vertical / horizontal prediction adds the residual cumulatively.
template <int N>
void bypass_dpcm(int (*r)[N], int n, bool vertical)
{
    // j has to rise, since each step adds a neighbour that already holds its own running sum:
    // differences 1, 2, 3 become 1, 3, 6. The first row (vertical) or column (horizontal) stays as
    // it is.
    for (int i = 0; i < n; i++)
        for (int j = 1; j < n; j++) {
            if (vertical)
                r[j][i] += r[j - 1][i];
            else
                r[i][j] += r[i][j - 1];
        }
}

// Adds a residual to the prediction already standing in `dst`, in place. Later blocks of the
// macroblock are then predicted from these finished samples.
template <int N>
void add_block(pixel *dst, int (*r)[N], int n)
{
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            dst[i * FDEC + j] = clip(dst[i * FDEC + j] + r[i][j]);
}

// The index is the coding-order block number: 0 to 15 luma, 16 to 23 chroma (four for each plane),
// 24 the luma DC of a 16x16 intra macroblock, 25 and 26 the chroma DCs.
uint8_t nz(vesk_encoder_t *h, int block) { return h->mb.cache.nonzero_count[vesk_block_cache_index[block]]; }

// Choice of an intra mode that the available neighbours allow; otherwise the fitting DC form.
int pick_mode(int seed, int avail, int kind)
{
    // kind 0: 4x4/8x8 luma, 1: 16x16 luma, 2: chroma
    static const int need4[9] = {2, 1, 3, 2, 11, 11, 11, 2, 1};
    // The tables hold the neighbour bits a mode needs: bit 1 is left and bit 2 is above, as the DC
    // fallbacks below show, and 11 asks for bit 8 as well. They are indexed by mode number, so
    // they must follow the order of the mode constants.
    static const int need16[4] = {2, 1, 3, 11};
    static const int need_c[4] = {3, 1, 2, 11};
    const int n = kind == 0 ? 9 : 4;
    const int m = seed % n;
    const int need = kind == 0 ? need4[m] : kind == 1 ? need16[m] : need_c[m];
    // Zero means that nothing needed is missing. With left and above available (avail 3), a mode
    // that needs 11 leaves 11 & ~3 = 8 and falls back to plain DC; with the left alone, it falls
    // back to the left DC.
    if (!(need & ~avail))
        return m;
    const int lt = avail & 3;
    if (kind == 0)
        return lt == 3 ? VESK_PRED_I4_DC : lt == 1 ? VESK_PRED_I4_DC_LEFT : lt == 2 ? VESK_PRED_I4_DC_TOP : VESK_PRED_I4_DC_128;
    if (kind == 1)
        return lt == 3 ? VESK_PRED_I16_DC : lt == 1 ? VESK_PRED_I16_DC_LEFT : lt == 2 ? VESK_PRED_I16_DC_TOP : VESK_PRED_I16_DC_128;
    return lt == 3 ? VESK_PRED_I8C_DC : lt == 1 ? VESK_PRED_I8C_DC_LEFT : lt == 2 ? VESK_PRED_I8C_DC_TOP : VESK_PRED_I8C_DC_128;
}

// Luma of an intra macroblock as a decoder rebuilds it from the levels, on `d`.
void decode_intra_luma(vesk_encoder_t *h, decoder_t &d, int qp)
{
    const vesk_mb_t &mb = h->mb;
    const vesk_predict_functions_t &pf = h->predict_functions;
    const bool ll = mb.b_lossless;
    // Blocks are predicted from the ones rebuilt before them, so prediction, residual and addition
    // must be finished for one block before the next begins. Predicting the whole macroblock first
    // would read samples that do not exist yet.
    if (mb.i_type == I_4x4) {
        for (int b = 0; b < 16; b++) {
            pixel *dst = d.y() + 4 * vesk_block_x[b] + 4 * vesk_block_y[b] * FDEC;
            const int m = mb.cache.intra4x4_modes[vesk_block_cache_index[b]];
            // When the samples above are there but those above right are not, a decoder repeats
            // the last sample above four times. `pick_mode` asks only for the row above in modes 3
            // and 7, which read that far, so the repetition has to be made here before predicting.
            if ((mb.i_neighbour4[b] & (VESK_NEIGHBOUR_TOP | VESK_NEIGHBOUR_TOPRIGHT)) == VESK_NEIGHBOUR_TOP)
                for (int k = 4; k < 8; k++)
                    dst[k - FDEC] = dst[3 - FDEC];
            pf.i4[m](dst);
            int r[4][4];
            // A block has levels only if its quarter's bit in the coded block pattern is set and
            // its own cache entry is not 0. Block 13, for example, belongs to quarter 13 >> 2 = 3.
            // Without both tests, levels that the encoder dropped would be added back.
            residual4(h->dct.luma4x4[b], (mb.i_cbp_luma >> (b >> 2) & 1) && nz(h, b), qp, ll, r);
            // In lossless coding with these two modes each level is the difference from the
            // neighbouring sample and not from the block's edge, so the differences are summed up
            // before they are added.
            if (ll && (m == VESK_PRED_I4_V || m == VESK_PRED_I4_H))
                bypass_dpcm<4>(r, 4, m == VESK_PRED_I4_V);
            add_block<4>(dst, r, 4);
        }
    } else if (mb.i_type == I_8x8) {
        for (int i = 0; i < 4; i++) {
            pixel *dst = d.y() + 8 * (i & 1) + 8 * (i >> 1) * FDEC;
            // The four cache entries of a quarter hold the same mode, so the first one, block 4 *
            // i, stands for it.
            const int m = mb.cache.intra4x4_modes[vesk_block_cache_index[4 * i]];
            alignas(16) uint8_t edge[36];
            // 8x8 prediction works from a smoothed copy of the neighbours. The copy is taken from
            // `d` after the earlier quarters are rebuilt, so it has to be made anew inside the
            // loop.
            pf.i8_filter(dst, edge, mb.i_neighbour8[i], 15);
            pf.i8[m](dst, edge);
            int r[8][8];
            residual8(h->dct.luma8x8[i], mb.i_cbp_luma >> i & 1, qp, ll, r);
            if (ll && (m == VESK_PRED_I4_V || m == VESK_PRED_I4_H))
                bypass_dpcm<8>(r, 8, m == VESK_PRED_I4_V);
            add_block<8>(dst, r, 8);
        }
    } else {
        const int m = mb.i_intra16x16_mode;
        pf.i16[m](d.y());
        int c[4][4] = {}, dcy[4][4];
        // Entry 24 tells whether the DC levels were coded; if not, `c` stays 0 and stale values in
        // the array are ignored.
        for (int k = 0; k < 16 && nz(h, 24); k++)
            c[zz4.zy[k]][zz4.zx[k]] = h->dct.luma16x16_dc[k];
        if (ll) {
            memcpy(dcy, c, sizeof(c));
        } else {
            // The 4x4 Hadamard matrix. It is symmetric, so the same table serves for both passes:
            // t = H * c over the columns, then f = t * H over the rows.
            static const int H[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
            int t[4][4] = {}, f[4][4] = {};
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++)
                    for (int k = 0; k < 4; k++)
                        t[i][j] += H[i][k] * c[k][j];
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++)
                    for (int k = 0; k < 4; k++)
                        f[i][j] += t[i][k] * H[k][j];
            const int ls = 16 * norm4(qp % 6, 0, 0);
            // The block DCs use the DC factor of `norm4` but switch shift direction at qp 36, as
            // the second transform adds gain. A single DC level of 1 at qp 12 makes f equal to 1
            // everywhere, and each of the 16 blocks gets (160 + 8) >> 4 = 10.
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++)
                    dcy[i][j] = qp >= 36 ? (f[i][j] * ls) << (qp / 6 - 6)
                                         : (f[i][j] * ls + (1 << (5 - qp / 6))) >> (6 - qp / 6);
        }
        // The residual is gathered for the whole macroblock before being added, because lossless
        // vertical or horizontal accumulation runs across all 16 samples and not within single 4x4
        // blocks.
        int r16[16][16];
        for (int b = 0; b < 16; b++) {
            const int bx = vesk_block_x[b], by = vesk_block_y[b];
            int16_t ac[16];
            // A copy, so that clearing the DC position leaves the encoder's levels untouched for
            // the checks that follow.
            memcpy(ac, h->dct.luma4x4[b], sizeof(ac));
            ac[0] = 0;
            int r[4][4];
            // The coded block pattern is tested as a whole, not by quarter: a 16x16 intra
            // macroblock codes its AC levels for all of luma or for none. The DC is looked up by
            // block position, since `dcy` is a raster of blocks while b is in coding order.
            residual4(ac, mb.i_cbp_luma && nz(h, b), qp, ll, r, &dcy[by][bx]);
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++)
                    r16[4 * by + i][4 * bx + j] = r[i][j];
        }
        if (ll && (m == VESK_PRED_I16_V || m == VESK_PRED_I16_H))
            bypass_dpcm<16>(r16, 16, m == VESK_PRED_I16_V);
        add_block<16>(d.y(), r16, 16);
    }
}

// Adds the residual only. `d` must already hold the motion-compensated prediction, captured after
// `vesk_mb_mc` and before the encoder writes its reconstruction over it.
void decode_inter_luma(vesk_encoder_t *h, decoder_t &d, int qp)
{
    const vesk_mb_t &mb = h->mb;
    for (int i = 0; i < 4; i++) {
        pixel *q = d.y() + 8 * (i & 1) + 8 * (i >> 1) * FDEC;
        // With the 8x8 transform a quarter has a single residual and its pattern bit decides; the
        // 4x4 path below also looks at the entry of each block.
        if (mb.b_transform_8x8) {
            int r[8][8];
            residual8(h->dct.luma8x8[i], mb.i_cbp_luma >> i & 1, qp, mb.b_lossless, r);
            add_block<8>(q, r, 8);
            continue;
        }
        for (int b = 4 * i; b < 4 * i + 4; b++) {
            int r[4][4];
            residual4(h->dct.luma4x4[b], (mb.i_cbp_luma >> i & 1) && nz(h, b), qp, mb.b_lossless, r);
            add_block<4>(d.y() + 4 * vesk_block_x[b] + 4 * vesk_block_y[b] * FDEC, r, 4);
        }
    }
}

// Chroma residual of both planes onto the prediction in `d`; dpcm_mode 1/2 for bypass H / V.
void decode_chroma(vesk_encoder_t *h, decoder_t &d, int dpcm_mode)
{
    const vesk_mb_t &mb = h->mb;
    // Read from the macroblock and not passed in, so a test that calls the chroma coder directly
    // has to set this field itself.
    const int qp = mb.i_chroma_qp;
    const bool ll = mb.b_lossless;
    for (int ch = 0; ch < 2; ch++) {
        int c[4] = {};
        // The DC levels count for a chroma pattern of 1 or 2, while the AC levels further down
        // need 2. Entries 25 and 26 tell the planes apart.
        for (int k = 0; k < 4 && mb.i_cbp_chroma && nz(h, 25 + ch); k++)
            c[k] = h->dct.chroma_dc[ch][k];
        int dcc[4];
        if (ll)
            memcpy(dcc, c, sizeof(c));
        else {
            // The 2x2 transform of the DCs, with k in raster order: top left, top right, bottom
            // left, bottom right.
            const int f[4] = {c[0] + c[1] + c[2] + c[3], c[0] - c[1] + c[2] - c[3], c[0] + c[1] - c[2] - c[3],
                              c[0] - c[1] - c[2] + c[3]};
            const int ls = 16 * norm4(qp % 6, 0, 0);
            // At chroma qp 15 the factor is 16 * 14 = 224. A lone level of 1 gives (224 << 2) >> 5
            // = 28, which the inverse transform rounds to (28 + 32) >> 6 = 0 and so moves no
            // sample; a level of 2 gives 56 and moves the samples by 1.
            for (int k = 0; k < 4; k++)
                dcc[k] = ((f[k] * ls) << (qp / 6)) >> 5;
        }
        int r8[8][8];
        for (int k = 0; k < 4; k++) {
            int16_t ac[16];
            memcpy(ac, h->dct.luma4x4[16 + 4 * ch + k], sizeof(ac));
            ac[0] = 0;
            int r[4][4];
            residual4(ac, mb.i_cbp_chroma == 2 && nz(h, 16 + 4 * ch + k), qp, ll, r, &dcc[k]);
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++)
                    r8[4 * (k >> 1) + i][4 * (k & 1) + j] = r[i][j];
        }
        // The accumulation crosses the 4x4 blocks of the plane, so it waits until all four are in
        // `r8`.
        if (ll && dpcm_mode)
            bypass_dpcm<8>(r8, 8, dpcm_mode == 2);
        add_block<8>(d.c(ch), r8, 8);
    }
}

// Expects the encoder's reconstruction to equal the decoder's (and, lossless, the source).
void expect_reconstruction(vesk_encoder_t *h, decoder_t &d, const char *what)
{
    const vesk_mb_t &mb = h->mb;
    int luma_diff = 0, chroma_diff = 0, src_diff = 0;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            // Differing samples are counted and checked once per plane group, so a broken
            // macroblock gives one readable failure instead of hundreds.
            luma_diff += d.y()[y * FDEC + x] != mb.p_fdec[0][y * FDEC + x];
            // The source has its own stride. For lossy macroblocks this adds nothing, so the third
            // expectation below holds without a comparison.
            src_diff += mb.b_lossless && d.y()[y * FDEC + x] != mb.p_fenc[0][y * VESK_FENC_STRIDE + x];
        }
    for (int ch = 0; ch < 2; ch++)
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) {
                chroma_diff += d.c(ch)[y * FDEC + x] != mb.p_fdec[1 + ch][y * FDEC + x];
                src_diff += mb.b_lossless && d.c(ch)[y * FDEC + x] != mb.p_fenc[1 + ch][y * VESK_FENC_STRIDE + x];
            }
    EXPECT_EQ(luma_diff, 0) << what << " mb " << mb.i_mb_x << "," << mb.i_mb_y << " qp " << mb.i_qp;
    EXPECT_EQ(chroma_diff, 0) << what << " mb " << mb.i_mb_x << "," << mb.i_mb_y << " qp " << mb.i_qp;
    EXPECT_EQ(src_diff, 0) << what << " mb " << mb.i_mb_x << "," << mb.i_mb_y;
}

struct intra_case_t
{
    int type;
    bool lossless;
    // The base value: `run_intra` adds 0, 4, 8, 12 or 16 by macroblock position. Lossless cases
    // ignore it and run at 0.
    int qp;
    bool cabac;
};

// Codes every macroblock of a picture as one intra type with varied modes and checks each.
void run_intra(const intra_case_t &tc, int *coded_out = nullptr)
{
    mb_coder_t mc(VESK_SLICE_TYPE_I, tc.cabac);
    if (!mc.have_media)
        GTEST_SKIP() << "test media missing";
    vesk_encoder_t *h = mc.h;
    vesk_mb_t &mb = h->mb;
    int coded = 0;
    for (int y = 0; y < mb.i_mb_height; y++)
        for (int x = 0; x < mb.i_mb_width; x++) {
            // Varying the QP over the picture covers several remainders and shifts of the
            // dequantisation in one pass: a base of 28 gives 28, 32, 36, 40 and 44.
            const int qp = tc.lossless ? 0 : tc.qp + (x + y) % 5 * 4;
            mc.load(x, y, qp, tc.lossless);
            mb.i_type = tc.type;
            // Derived from the position, so runs are repeatable. The per-block steps of 5 added
            // below give the blocks of one macroblock different modes.
            const int seed = 7 * x + 3 * y;
            if (tc.type == I_4x4)
                for (int b = 0; b < 16; b++)
                    mb.cache.intra4x4_modes[vesk_block_cache_index[b]] =
                        (int8_t)pick_mode(seed + 5 * b, mb.i_neighbour4[b], 0);
            if (tc.type == I_8x8)
                for (int i = 0; i < 4; i++) {
                    // An 8x8 quarter has one mode but fills four cache entries, as
                    // `decode_intra_luma` and the prediction of neighbouring modes look it up by
                    // 4x4 block.
                    const int m = pick_mode(seed + 5 * i, mb.i_neighbour8[i], 0);
                    for (int k = 0; k < 4; k++)
                        mb.cache.intra4x4_modes[vesk_block_cache_index[4 * i + k]] = (int8_t)m;
                }
            mb.i_intra16x16_mode = pick_mode(seed, mb.i_neighbour_intra, 1);
            mb.i_chroma_mode = pick_mode(seed + 1, mb.i_neighbour_intra, 2);

            decoder_t d;
            // Taken before coding: the decoder model starts from the same neighbours as the
            // encoder but sees none of its output. Copying after `vesk_mb_encode` would compare
            // the encoder with itself.
            memcpy(d.buf, mb.fdec_buf, sizeof(d.buf));
            vesk_mb_encode(h);

            if (tc.type == I_PCM) {
                memcpy(d.buf, mb.fdec_buf, sizeof(d.buf));
                // PCM has no levels to decode, so the luma reconstruction is compared with the
                // source row by row.
                for (int r = 0; r < 16; r++)
                    EXPECT_EQ(memcmp(mb.p_fdec[0] + r * FDEC, mb.p_fenc[0] + r * 16, 16), 0);
            } else {
                decode_intra_luma(h, d, qp);
                // Chroma is predicted first, for both planes, as `decode_chroma` just adds the
                // residual to what `d` holds.
                h->predict_functions.i8c[mb.i_chroma_mode](d.c(0));
                h->predict_functions.i8c[mb.i_chroma_mode](d.c(1));
                // Maps the chroma mode to the accumulation direction of `decode_chroma`. It has an
                // effect in lossless coding only.
                const int dpcm = mb.i_chroma_mode == VESK_PRED_I8C_H ? 1 : mb.i_chroma_mode == VESK_PRED_I8C_V ? 2 : 0;
                decode_chroma(h, d, dpcm);
                expect_reconstruction(h, d, "intra");
            }
            // Counted so that the caller can tell that luma levels were really exercised; with no
            // residual at all, the comparison would prove little.
            coded += mb.i_cbp_luma != 0;
            // Comes after the checks, which still read this macroblock's cache entries, and before
            // the next load, whose neighbour data depends on it.
            vesk_mb_cache_save(h);
        }
    if (coded_out)
        *coded_out = coded;
}

} // namespace

// Every intra kind, lossy at QPs 12..44 and lossless; the lossless cases include vertical and
// horizontal 8x8 prediction, which a decoder forms from the filtered edge.
TEST(MacroblockEncode, IntraReconstructsAsADecoder)
{
    const intra_case_t cases[] = {
        {I_4x4, false, 12, true},  {I_4x4, false, 28, false}, {I_8x8, false, 16, true},  {I_8x8, false, 30, true},
        {I_16x16, false, 12, true}, {I_16x16, false, 28, false}, {I_4x4, true, 0, true}, {I_8x8, true, 0, true},
        {I_16x16, true, 0, true},  {I_PCM, false, 26, true},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(testing::Message() << "type " << tc.type << " lossless " << tc.lossless << " qp " << tc.qp);
        int coded = 0;
        run_intra(tc, &coded);
        if (tc.type != I_PCM) {
            EXPECT_GT(coded, 0); // the picture does code luma residual
        }
    }
}

namespace {

struct inter_case_t
{
    int slice_type;
    bool transform_8x8;
    // The base value: 0, 3, 6 or 9 is added by position, so 32 runs from 32 to 41.
    int qp;
    bool lossless;
    bool decimate;
};

// A quarter-sample vector that varies over the picture.
void test_mv(int x, int y, int16_t mv[2])
{
    // Stays within -9 to 9 across and -7 to 7 down, mostly at fractional positions, so
    // interpolation takes part. Macroblock (5,4) gets 47 % 19 - 9 = 0 and 69 % 15 - 7 = 2.
    mv[0] = (int16_t)((x * 7 + y * 3) % 19 - 9);
    mv[1] = (int16_t)((x * 5 + y * 11) % 15 - 7);
}

} // namespace

// Inter macroblocks with both transform sizes, decimation on and off, CAVLC and CABAC QPs and
// lossless: the reconstruction is the captured prediction plus the decoded levels.
TEST(MacroblockEncode, InterReconstructsAsADecoder)
{
    const inter_case_t cases[] = {
        {VESK_SLICE_TYPE_P, false, 20, false, true},  {VESK_SLICE_TYPE_P, false, 32, false, false},
        {VESK_SLICE_TYPE_P, true, 18, false, true},   {VESK_SLICE_TYPE_P, true, 34, false, false},
        {VESK_SLICE_TYPE_B, false, 26, false, true},  {VESK_SLICE_TYPE_B, true, 26, false, true},
        {VESK_SLICE_TYPE_P, false, 0, true, false},   {VESK_SLICE_TYPE_P, true, 0, true, false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(testing::Message() << "slice " << tc.slice_type << " 8x8 " << tc.transform_8x8 << " qp " << tc.qp
                                        << " lossless " << tc.lossless);
        mb_coder_t mc(tc.slice_type);
        if (!mc.have_media)
            GTEST_SKIP() << "test media missing";
        vesk_encoder_t *h = mc.h;
        vesk_mb_t &mb = h->mb;
        int coded = 0;
        for (int y = 0; y < mb.i_mb_height; y++)
            for (int x = 0; x < mb.i_mb_width; x++) {
                const int qp = tc.lossless ? 0 : tc.qp + (x + 2 * y) % 4 * 3;
                mc.load(x, y, qp, tc.lossless);
                mb.b_dct_decimate = tc.decimate;
                int16_t mv[2];
                test_mv(x, y, mv);
                const bool b = tc.slice_type == VESK_SLICE_TYPE_B;
                mc.set_inter_16x16(b ? B_BI_BI : P_L0, mv, 0, b);
                mb.b_transform_8x8 = tc.transform_8x8;
                // The prediction is made separately so that it can be copied into `d` while the
                // buffer still holds nothing else. Setting `b_mc_done` afterwards tells the
                // encoder that it is in place.
                vesk_mb_mc(h);
                decoder_t d;
                memcpy(d.buf, mb.fdec_buf, sizeof(d.buf));
                mb.b_mc_done = 1;
                vesk_mb_encode(h);
                decode_inter_luma(h, d, qp);
                // Inter residuals are not accumulated, even in lossless coding, hence mode 0.
                decode_chroma(h, d, 0);
                expect_reconstruction(h, d, "inter");
                coded += mb.i_cbp_luma != 0;
                vesk_mb_cache_save(h);
            }
        EXPECT_GT(coded, 0);
    }
}

// The probe says a P macroblock codes without residual exactly when coding it as P_L0 with
// the skip vector ends as P_SKIP.
TEST(MacroblockEncode, SkipProbeAgreesWithCoding)
{
    for (int qp : {22, 30, 38}) {
        SCOPED_TRACE(testing::Message() << "qp " << qp);
        mb_coder_t mc(VESK_SLICE_TYPE_P);
        if (!mc.have_media)
            GTEST_SKIP() << "test media missing";
        vesk_encoder_t *h = mc.h;
        vesk_mb_t &mb = h->mb;
        int skips = 0, disagree = 0;
        for (int y = 0; y < mb.i_mb_height; y++)
            for (int x = 0; x < mb.i_mb_width; x++) {
                mc.load(x, y, qp);
                // The vector a skipped macroblock would have. Coding with another one could not
                // end as P_SKIP, however small the residual.
                const int16_t pskip[2] = {mb.cache.pskip_mv[0], mb.cache.pskip_mv[1]};
                mc.set_inter_16x16(P_L0, pskip);
                const int probe = vesk_mb_probe_pskip(h, 0);
                // The probe leaves its prediction marked as done exactly when it reports a skip.
                EXPECT_EQ(mb.b_mc_done, probe);
                // Cleared so that coding makes its own prediction and the two answers are reached
                // independently.
                mb.b_mc_done = 0;
                vesk_mb_encode(h);
                const int skipped = mb.i_type == P_SKIP;
                skips += skipped;
                // Counts disagreement in both directions: a skip promised but not coded, and a
                // skip coded but not foreseen.
                disagree += probe != skipped;
                vesk_mb_cache_save(h);
            }
        EXPECT_EQ(disagree, 0);
        // Without a skip somewhere the agreement would be empty; the coarsest of the three QPs is
        // where one is demanded.
        if (qp == 38) {
            EXPECT_GT(skips, 0);
        }
    }
}

namespace {

// The list-1 vector of a block is its list-0 vector turned by a quarter.
int mv_of(const int16_t mv[2], int list, int comp)
{
    if (!list)
        return mv[comp];
    // (8, -16) in list 0 becomes (16, 8) in list 1. The two lists then point to different places,
    // so using the wrong list shows up in the average.
    return comp ? mv[0] : -mv[1];
}

// Full-sample vectors (multiples of 8 quarter samples, so whole chroma samples too): the
// prediction is the reference shifted by the clamped vector.
void expect_shifted(vesk_encoder_t *h, const int16_t (*mvs)[2], bool bi, const char *what)
{
    const vesk_mb_t &mb = h->mb;
    // `r1` stays null for P, and the loops below then take list 0 alone and skip the averaging.
    const vesk_frame_t *r0 = h->fref0[0], *r1 = bi ? h->fref1[0] : nullptr;
    const int s = r0->i_stride[0], cs = r0->i_stride[1];
    int bad = 0;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            const int b = (y / 4) * 4 + x / 4; // raster 4x4 block
            int want = 0;
            for (int list = 0; list < (r1 ? 2 : 1); list++) {
                // The clamp comes before the division to whole samples, as the limits are in
                // quarter samples like the vectors.
                const int mvx = vesk_clip3<int>(mv_of(mvs[b], list, 0), mb.mv_min[0], mb.mv_max[0]) / 4;
                const int mvy = vesk_clip3<int>(mv_of(mvs[b], list, 1), mb.mv_min[1], mb.mv_max[1]) / 4;
                const int X = 16 * mb.i_mb_x + x + mvx, Y = 16 * mb.i_mb_y + y + mvy;
                want += (list ? r1 : r0)->plane[0][Y * s + X];
            }
            // The average rounds up: 3 and 4 give 4.
            if (r1)
                want = (want + 1) >> 1;
            bad += mb.p_fdec[0][y * FDEC + x] != want;
        }
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            // A 4x4 luma block covers 2x2 chroma samples, so chroma sample (5,3) takes the vector
            // of raster block 1 * 4 + 2 = 6.
            const int b = (y / 2) * 4 + x / 2;
            for (int ch = 0; ch < 2; ch++) {
                int want = 0;
                for (int list = 0; list < (r1 ? 2 : 1); list++) {
                    // One chroma sample is 8 units of the vector. The division is exact only if
                    // the limits, like the vectors, are multiples of 8; otherwise the true
                    // prediction would be interpolated.
                    const int mvx = vesk_clip3<int>(mv_of(mvs[b], list, 0), mb.mv_min[0], mb.mv_max[0]) / 8;
                    const int mvy = vesk_clip3<int>(mv_of(mvs[b], list, 1), mb.mv_min[1], mb.mv_max[1]) / 8;
                    const int X = 8 * mb.i_mb_x + x + mvx, Y = 8 * mb.i_mb_y + y + mvy;
                    // The reference keeps both chroma planes interleaved in plane 1, hence 2 * X +
                    // ch, while the reconstruction has them side by side.
                    want += (list ? r1 : r0)->plane[1][Y * cs + 2 * X + ch];
                }
                if (r1)
                    want = (want + 1) >> 1;
                bad += mb.p_fdec[1 + ch][y * FDEC + x] != want;
            }
        }
    EXPECT_EQ(bad, 0) << what;
}

} // namespace

// Every partition and sub-partition shape takes its own vector, clamped to the limits before
// the partition's offset is added; bi-prediction at weight 32 averages the two lists.
TEST(MacroblockMc, PartitionsTakeTheirOwnClampedVectors)
{
    struct shape_t
    {
        const char *name;
        int partition;
        uint8_t sub[4];
    };
    const shape_t shapes[] = {
        {"16x16", PART_16x16, {}},
        {"16x8", PART_16x8, {}},
        {"8x16", PART_8x16, {}},
        {"8x8 subs", PART_8x8, {SUB_L0_4x4, SUB_L0_8x4, SUB_L0_4x8, SUB_L0_8x8}},
        {"8x8 4x4", PART_8x8, {SUB_L0_4x4, SUB_L0_4x4, SUB_L0_4x4, SUB_L0_4x4}},
    };
    for (int slice : {VESK_SLICE_TYPE_P, VESK_SLICE_TYPE_B})
        for (const auto &sh : shapes) {
            // Matches the last shape only, as the mixed one has an 8x4 in its second quarter. The
            // mixed shape does run for B, with whole 8x8 vectors.
            if (slice == VESK_SLICE_TYPE_B && sh.partition == PART_8x8 && sh.sub[0] == SUB_L0_4x4 && sh.sub[1] == SUB_L0_4x4)
                continue; // B sub-macroblocks are predicted as whole 8x8 blocks
            mb_coder_t mc(slice);
            if (!mc.have_media)
                GTEST_SKIP() << "test media missing";
            vesk_encoder_t *h = mc.h;
            vesk_mb_t &mb = h->mb;
            const bool bi = slice == VESK_SLICE_TYPE_B;
            mc.load(5, 4, 26);
            // Equal weights, which is what the plain average in `expect_shifted` assumes.
            if (bi)
                mb.bipred_weight[0][0] = 32;
            mb.i_type = bi ? B_8x8 : P_8x8;
            mb.i_partition = sh.partition;
            memcpy(mb.i_sub_partition, sh.sub, 4);
            // Vector of each 4x4 block (raster), constant over the block's partition.
            int16_t mvs[16][2];
            for (int b = 0; b < 16; b++) {
                const int bx = b % 4, by = b / 4;
                // Masking with 2 moves a block coordinate to the start of its 8-sample half, and 0
                // moves it to the macroblock's edge. Blocks that end at the same (px, py) share a
                // partition.
                int px = bx, py = by; // the partition's top-left block
                if (sh.partition == PART_16x16)
                    px = py = 0;
                else if (sh.partition == PART_16x8)
                    px = 0, py &= 2;
                else if (sh.partition == PART_8x16)
                    px &= 2, py = 0;
                else {
                    // Quarter number from the block position. Block 7 (column 3, row 1) is in
                    // quarter 1; an 8x4 sub-partition there makes px = 2 and leaves py = 1.
                    const int q = (by >> 1) * 2 + (bx >> 1);
                    const int sub = bi ? (int)SUB_L0_8x8 : sh.sub[q];
                    if (sub == SUB_L0_8x8)
                        px &= 2, py &= 2;
                    else if (sub == SUB_L0_8x4)
                        px &= 2;
                    else if (sub == SUB_L0_4x8)
                        py &= 2;
                }
                // The partition's first block seeds the vector, so partitions mostly differ while
                // blocks within one agree. p = 6 gives 8 * (30 % 7 - 3) = -8 and 8 * (18 % 5 - 2)
                // = 8.
                const int p = py * 4 + px;
                mvs[b][0] = (int16_t)(8 * ((p * 5) % 7 - 3));
                mvs[b][1] = (int16_t)(8 * ((p * 3) % 5 - 2));
                // For B, list 1 takes this value as its vertical component, so the vertical limit
                // is tested as well.
                if (p == 0)
                    mvs[b][0] = 4000; // beyond the limit: clamped
            }
            for (int b = 0; b < 16; b++) {
                // The cache is 8 entries wide and the macroblock's first block sits at 12, so a
                // step down is 8 and a step right is 1.
                const int e = 12 + b % 4 + 8 * (b / 4);
                mb.cache.ref[0][e] = 0;
                mb.cache.mv[0][e][0] = mvs[b][0];
                mb.cache.mv[0][e][1] = mvs[b][1];
                mb.cache.ref[1][e] = bi ? 0 : VESK_REF_UNAVAILABLE;
                // Must be the same quarter turn as in `mv_of`, or the expected samples would come
                // from another place than the prediction.
                mb.cache.mv[1][e][0] = (int16_t)-mvs[b][1];
                mb.cache.mv[1][e][1] = mvs[b][0];
            }
            vesk_mb_mc(h);
            expect_shifted(h, mvs, bi, sh.name);
        }
}

// Below High profile CAVLC cannot code every level: a white macroblock predicted from a black
// row at QP 0 keeps its luma DC levels within the escape's reach, and the reconstruction still
// follows the levels written. High profile keeps the full levels.
TEST(MacroblockEncode, CavlcLevelsLimitedBelowHigh)
{
    for (int profile : {77, 100}) {
        SCOPED_TRACE(testing::Message() << "profile " << profile);
        mb_coder_t mc(VESK_SLICE_TYPE_I, false);
        if (!mc.have_media)
            GTEST_SKIP() << "test media missing";
        vesk_encoder_t *h = mc.h;
        vesk_mb_t &mb = h->mb;
        h->sps->profile_idc = profile;
        mc.load(1, 1, 0);
        memset(mb.fenc_buf, 255, 16 * VESK_FENC_STRIDE);
        // Vertical prediction copies this row, so the residual is 255 at every luma sample and
        // gathers in a single DC level. Both fills have to follow `load` and precede the copy into
        // `d`.
        memset(mb.p_fdec[0] - VESK_FDEC_STRIDE, 0, 16);
        mb.i_type = I_16x16;
        mb.i_intra16x16_mode = VESK_PRED_I16_V;
        mb.i_chroma_mode = VESK_PRED_I8C_DC;
        decoder_t d;
        memcpy(d.buf, mb.fdec_buf, sizeof(d.buf));
        vesk_mb_encode(h);
        int largest = 0;
        for (int k = 0; k < 16; k++)
            largest = std::max(largest, std::abs(h->dct.luma16x16_dc[k]));
        // Reaching 255 takes a level of about 6528: (6528 * 160 + 32) >> 6 = 16320, and (16320 +
        // 32) >> 6 = 255. Held at 2063, the DC is 5158 and the samples come out at 81, far from
        // the source, but encoder and decoder must still agree.
        if (profile < 100)
            EXPECT_EQ(largest, 2063);
        else
            EXPECT_GT(largest, 2063);
        decode_intra_luma(h, d, 0);
        h->predict_functions.i8c[mb.i_chroma_mode](d.c(0));
        h->predict_functions.i8c[mb.i_chroma_mode](d.c(1));
        decode_chroma(h, d, 0);
        expect_reconstruction(h, d, "clamped");
    }
}

// A chroma DC whose dequantised value moves no sample is dropped although its level is not 0
// (a difference of 1 on every second sample at chroma QP 15); a difference of 1 everywhere moves
// the samples and is coded.
TEST(MacroblockEncode, ChromaDcThatChangesNothingIsDropped)
{
    for (bool everywhere : {false, true}) {
        SCOPED_TRACE(testing::Message() << "everywhere " << everywhere);
        mb_coder_t mc(VESK_SLICE_TYPE_P);
        if (!mc.have_media)
            GTEST_SKIP() << "test media missing";
        vesk_encoder_t *h = mc.h;
        vesk_mb_t &mb = h->mb;
        const int qpc = 15;
        mc.load(3, 3, qpc);
        mb.b_dct_decimate = 1;
        for (int ch = 0; ch < 2; ch++)
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) {
                    pixel &s = mb.p_fenc[1 + ch][y * VESK_FENC_STRIDE + x];
                    // Kept away from the ends of the range, so that the subtraction below cannot
                    // wrap around.
                    s = (pixel)std::clamp<int>(s, 8, 247);
                    // Only the first plane differs from its prediction; the second has no residual
                    // and must stay uncoded. The checkerboard gives half the DC of the uniform
                    // difference.
                    const int delta = ch == 0 && (everywhere || ((x + y) & 1));
                    mb.p_fdec[1 + ch][y * FDEC + x] = (pixel)(s - delta);
                }
        // The plane's quantised DC is not 0 in either case.
        alignas(16) int16_t dc[4];
        // Done on a scratch array ahead of the real coding. It shows that quantisation alone does
        // not remove the DC, so an empty result later has to come from the dropping step.
        h->dct_functions.forward_dc_8x8(dc, mb.p_fenc[1], mb.p_fdec[1]);
        ASSERT_TRUE(h->quant_functions.quant_dc_2x2(dc, h->quant4_mult[3][qpc][0] >> 1, h->quant4_offset[3][qpc][0] << 1));
        decoder_t d;
        memcpy(d.buf, mb.fdec_buf, sizeof(d.buf));
        vesk_mb_encode_chroma(h, 1, qpc);
        EXPECT_EQ(nz(h, 25), everywhere);
        EXPECT_EQ(mb.i_cbp_chroma, everywhere ? 1 : 0);
        // `vesk_mb_encode_chroma` was given the QP as an argument, but `decode_chroma` reads this
        // field.
        mb.i_chroma_qp = qpc;
        decode_chroma(h, d, 0);
        int diff = 0;
        for (int ch = 0; ch < 2; ch++)
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    diff += d.c(ch)[y * FDEC + x] != mb.p_fdec[1 + ch][y * FDEC + x];
        EXPECT_EQ(diff, 0);
    }
}

// The same for B: with the direct prediction in place, a macroblock the probe calls skippable
// codes as B_DIRECT without residual and ends as B_SKIP. (The probe may refuse one that coding
// would drop: it sums the luma scores over the macroblock, where coding drops each 8x8 quarter
// scoring below 4 on its own.)
TEST(MacroblockEncode, BidirectionalSkipProbeAgreesWithCoding)
{
    for (int qp : {24, 36}) {
        SCOPED_TRACE(testing::Message() << "qp " << qp);
        mb_coder_t mc(VESK_SLICE_TYPE_B);
        if (!mc.have_media)
            GTEST_SKIP() << "test media missing";
        vesk_encoder_t *h = mc.h;
        vesk_mb_t &mb = h->mb;
        int skips = 0, disagree = 0;
        for (int y = 0; y < mb.i_mb_height; y++)
            for (int x = 0; x < mb.i_mb_width; x++) {
                mc.load(x, y, qp);
                int16_t mv[2];
                test_mv(x, y, mv);
                mc.set_inter_16x16(B_DIRECT, mv, 0, true);
                vesk_mb_mc(h);
                // The probe and the coding both use the prediction just made. Here it is not made
                // again between them, unlike in the P test.
                mb.b_mc_done = 1;
                const int probe = vesk_mb_probe_pskip(h, 1);
                vesk_mb_encode(h);
                const int skipped = mb.i_type == B_SKIP;
                skips += skipped;
                // Counts one direction only: a promised skip that coding does not deliver. A
                // refusal where coding ends as B_SKIP is allowed.
                disagree += probe && !skipped;
                vesk_mb_cache_save(h);
            }
        EXPECT_EQ(disagree, 0);
        // Wanted at both QPs, since without skips the zero above could simply mean that the probe
        // never said yes.
        EXPECT_GT(skips, 0);
    }
}

// Taking back what mode decision saved of an I_4x4 or I_8x8 coding gives the same macroblock as
// coding it again from the start.
TEST(MacroblockEncode, ReusedIntraCodingEqualsFreshCoding)
{
    for (int type : {I_4x4, I_8x8}) {
        SCOPED_TRACE(testing::Message() << "type " << type);
        mb_coder_t mc(VESK_SLICE_TYPE_I);
        if (!mc.have_media)
            GTEST_SKIP() << "test media missing";
        vesk_encoder_t *h = mc.h;
        vesk_mb_t &mb = h->mb;
        alignas(16) pixel before[27 * 32];
        memcpy(before, mb.fdec_buf, sizeof(before));
        auto setup = [&](int reuse) {
            memcpy(mb.fdec_buf, before, sizeof(before)); // the same left neighbours both times
            // A macroblock of the top row, with nothing above it, which is why the chroma mode set
            // below is the DC of the left neighbour.
            mc.load(4, 0, 24);
            mb.i_type = type;
            for (int b = 0; b < 16; b++)
                mb.cache.intra4x4_modes[vesk_block_cache_index[b]] =
                    (int8_t)pick_mode(type == I_8x8 ? 3 * (b >> 2) : 3 * b, type == I_8x8 ? mb.i_neighbour8[b >> 2] : mb.i_neighbour4[b], 0);
            mb.i_chroma_mode = VESK_PRED_I8C_DC_LEFT;
            mb.i_reuse_intra = reuse;
        };
        // The first, fresh coding gives the reference. What it leaves is copied out and then
        // planted in the saved-state fields, as mode decision would have done.
        setup(0);
        vesk_mb_encode(h);
        alignas(16) pixel rec[27 * 32];
        memcpy(rec, mb.fdec_buf, sizeof(rec));
        const vesk_dct_coeffs_t coefs = h->dct;
        uint32_t rows[4];
        // The four luma entries of a block row lie together, so a row is copied as one 32-bit
        // word.
        for (int y = 0; y < 4; y++)
            memcpy(&rows[y], &mb.cache.nonzero_count[12 + 8 * y], 4);
        const int cbp = mb.i_cbp_luma;
        // If nothing were coded, restoring the levels could not be told from leaving them at zero.
        ASSERT_NE(cbp, 0);

        setup(2);
        pixel *saved_rec = type == I_8x8 ? mb.saved_i8x8_rec : mb.saved_i4x4_rec;
        for (int y = 0; y < 16; y++)
            memcpy(saved_rec + 16 * y, rec + 2 * FDEC + y * FDEC, 16);
        memcpy(type == I_8x8 ? mb.saved_i8x8_nnz : mb.saved_i4x4_nnz, rows, sizeof(rows));
        (type == I_8x8 ? mb.saved_i8x8_cbp : mb.saved_i4x4_cbp) = cbp;
        // Both sets of levels are filled whichever type is tested; the reconstruction, flags and
        // pattern go to the fields of the type alone.
        memcpy(mb.saved_i8x8_coefs, coefs.luma8x8, sizeof(coefs.luma8x8));
        memcpy(mb.saved_i4x4_coefs, coefs.luma4x4, sizeof(mb.saved_i4x4_coefs));
        // Clears the levels of the first coding, so that the comparison below passes only if the
        // second run puts them back.
        memset(&h->dct, 0, sizeof(h->dct));
        vesk_mb_encode(h);
        int diff = 0;
        for (int y = 0; y < 16; y++)
            diff += memcmp(rec + 2 * FDEC + y * FDEC, mb.p_fdec[0] + y * FDEC, 16) != 0;
        // 24 bytes span both chroma planes, columns 0 to 7 and 16 to 23, with the gap between
        // them.
        for (int y = 0; y < 8; y++)
            diff += memcmp(rec + 19 * FDEC + y * FDEC, mb.p_fdec[1] + y * FDEC, 24) != 0;
        EXPECT_EQ(diff, 0);
        EXPECT_EQ(memcmp(&coefs, &h->dct, sizeof(coefs)), 0);
        EXPECT_EQ(mb.i_cbp_luma, cbp);
        for (int y = 0; y < 4; y++)
            EXPECT_EQ(memcmp(&rows[y], &mb.cache.nonzero_count[12 + 8 * y], 4), 0);
    }
}

// Under CAVLC, coding a macroblock (whole, or one quarter at a time as a rate estimate codes it)
// leaves 0/1 flags in the cache entries of its blocks, all four entries of a coded 8x8-transform
// quarter 1; the counting coder then replaces the entries of the blocks it counts by their numbers
// of coefficients (per 4x4 share of an 8x8 transform, as the writer interleaves it).
TEST(MacroblockEncode, CavlcCacheHoldsFlagsUntilCounted)
{
    struct count_case_t
    {
        int type;
        bool transform_8x8;
        bool quarters; // each quarter alone, as a rate estimate codes it
    };
    const count_case_t cases[] = {{P_L0, true, false}, {P_L0, false, false}, {P_8x8, true, true},
                                  {P_8x8, false, true}, {I_8x8, true, false}, {I_4x4, false, false}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(testing::Message() << "type " << tc.type << " 8x8 " << tc.transform_8x8);
        mb_coder_t mc(VESK_SLICE_TYPE_P, false);
        if (!mc.have_media)
            GTEST_SKIP() << "test media missing";
        vesk_encoder_t *h = mc.h;
        vesk_mb_t &mb = h->mb;
        int above_one = 0, coded_quarters = 0;
        for (int y = 0; y < mb.i_mb_height; y++)
            for (int x = 0; x < mb.i_mb_width; x++) {
                mc.load(x, y, 16);
                // Decimation off, so small levels are kept and more blocks have something to
                // count.
                mb.b_dct_decimate = 0;
                int16_t mv[2];
                test_mv(x, y, mv);
                mc.set_inter_16x16(P_L0, mv);
                // Set after `set_inter_16x16`, which has put the vectors in place; the case's own
                // type then replaces P_L0. The intra modes below are filled in for inter types
                // too, where they go unused.
                mb.i_type = tc.type;
                for (int i = 0; i < 4; i++)
                    mb.i_sub_partition[i] = SUB_L0_8x8;
                for (int b = 0; b < 16; b++)
                    mb.cache.intra4x4_modes[vesk_block_cache_index[b]] = (int8_t)pick_mode(
                        3 * (tc.type == I_8x8 ? b >> 2 : b), tc.type == I_8x8 ? mb.i_neighbour8[b >> 2] : mb.i_neighbour4[b], 0);
                mb.i_chroma_mode = VESK_PRED_I8C_DC_LEFT;
                mb.b_transform_8x8 = tc.transform_8x8;
                if (tc.quarters) {
                    // Reset by hand, as coding quarter by quarter has no whole-macroblock step
                    // before it and the checks below read the pattern the four calls leave.
                    mb.i_cbp_luma = 0;
                    for (int i = 0; i < 4; i++)
                        vesk_mb_encode_inter8x8_rd(h, i);
                } else
                    vesk_mb_encode(h);
                // Copied before counting, because the counting coder overwrites these entries and
                // the flags decide which blocks may have a count.
                uint8_t seen[24];
                for (int b = 0; b < 24; b++) {
                    seen[b] = nz(h, b);
                    EXPECT_LE(seen[b], 1) << "block " << b << " mb " << x << "," << y;
                }
                if (tc.transform_8x8) {
                    for (int b = 0; b < 16; b++)
                        EXPECT_EQ(seen[b], (mb.i_cbp_luma >> (b >> 2)) & 1) << "block " << b << " mb " << x << "," << y;
                }
                for (int i = 0; i < 4; i++)
                    coded_quarters += (mb.i_cbp_luma >> i) & 1;
                // Counting follows the way the macroblock was coded, by quarters or as a whole.
                if (tc.quarters)
                    for (int i = 0; i < 4; i++)
                        vesk_cavlc_size_partition(h, i, VESK_BLOCK_8X8);
                else
                    vesk_cavlc_size_mb(h);
                for (int b = 0; b < 24; b++) {
                    int count = 0;
                    if (seen[b])
                        for (int k = b < 16 ? 0 : 1; k < 16; k++)
                            count += (tc.transform_8x8 && b < 16 ? h->dct.luma8x8[b >> 2][(b & 3) + 4 * k]
                                                                  : h->dct.luma4x4[b][k]) != 0;
                    EXPECT_EQ(nz(h, b), count) << "block " << b << " mb " << x << "," << y;
                    // A count above 1 cannot be mistaken for a flag, so at least one is needed to
                    // show that the entries were really replaced.
                    above_one += count > 1;
                }
                // With quarters the macroblock was coded only piecewise, as for an estimate, so it
                // is not stored as a finished one.
                if (!tc.quarters)
                    vesk_mb_cache_save(h);
            }
        EXPECT_GT(above_one, 0);
        EXPECT_GT(coded_quarters, 0);
    }
}
