// Quantisation against the standard's scaling: dequantisation formulas, round trips through
// the transforms on real pixels, and the level services of the residual coders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "common/cqm.h"
#include "common/dct.h"
#include "common/quant.h"
#include "common/simd/quant.h"
#include "encoder/set.h"
#include "tests/common/media_frame.h"
#include "tests/common/standard_transform.h"
#include "tests/common/standin.h"
#include "tests/encoder/context_fixture.h"

namespace {

// normAdjust4x4 and normAdjust8x8 of the standard: v[m][class].
constexpr int V4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
// A row is chosen by QP % 6 and a column by class8. The remaining QP / 6 never enters the table;
// it becomes a shift in standard_scale.
constexpr int V8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                          {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

// Class of position (i, j) as the standard assigns it (i row, j column).
int class4(int i, int j) { return i % 2 == 0 && j % 2 == 0 ? 0 : i % 2 == 1 && j % 2 == 1 ? 1 : 2; }
// Works on the position modulo 4, so the pattern repeats in each quarter of the block. For example
// (0, 1) is class 3, (0, 2) is class 4, and (2, 1) reaches the final return as class 5.
int class8(int i, int j)
{
    if (i % 4 == 0 && j % 4 == 0)
        return 0;
    if (i % 2 == 1 && j % 2 == 1)
        return 1;
    if (i % 4 == 2 && j % 4 == 2)
        return 2;
    if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0))
        return 3;
    if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0))
        return 4;
    return 5;
}

// LevelScale of the standard for a weight matrix w given row by row (w[i*N + j]), stored in
// the coefficient layout (position u*N + v is row v, column u).
template <int N>
void level_scale(int32_t dq[6][N * N], const int *w)
{
    // The weight is read with row and column exchanged, because the list runs row by row while the
    // table runs column by column. For N = 4, u = 1, v = 0, entry 4 takes weight w[1]. The classes
    // are symmetric in their arguments, so only an asymmetric weight list would reveal a mix-up.
    for (int m = 0; m < 6; m++)
        for (int u = 0; u < N; u++)
            for (int v = 0; v < N; v++)
                dq[m][u * N + v] = w[v * N + u] * (N == 4 ? V4[m][class4(v, u)] : V8[m][class8(v, u)]);
}

// The forward tables the quantisation-matrix set-up derives for a flat list and dead zone 21.
struct flat_quant
{
    // The dequantisation tables need only the six remainders of QP, since the routines shift by QP
    // / 6 themselves. The forward tables already contain that scaling and therefore have one entry
    // for each of the 52 QPs.
    int32_t dq4[6][16], dq8[6][64];
    uint16_t mf4[52][16], bias4[52][16], mf8[52][64], bias8[52][64];
    flat_quant()
    {
        // The columns of F4 are ordered differently from V4: the second belongs to class 2 and the
        // third to class 1. F8 follows the class8 numbering directly.
        static const int F4[6][3] = {{13107, 8066, 5243}, {11916, 7490, 4660}, {10082, 6554, 4194},
                                     {9362, 5825, 3647},  {8192, 5243, 3355},  {7282, 4559, 2893}};
        static const int F8[6][6] = {{13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
                                     {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
                                     {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640}};
        int flat[64];
        for (int &w : flat)
            w = 16;
        // All weights are 16, so at QP % 6 = 0 the entry for position 0 is 16 * 10 = 160 for 4x4
        // and 16 * 20 = 320 for 8x8.
        level_scale<4>(dq4, flat);
        level_scale<8>(dq8, flat);
        for (int q = 0; q < 52; q++)
        {
            int s = q / 6, m = q % 6;
            for (int k = 0; k < 16; k++)
            {
                int u = k / 4, v = k % 4;
                // Translates the class numbers of class4 into the column order of F4, exchanging 1
                // and 2.
                int c = class4(v, u) == 0 ? 0 : class4(v, u) == 2 ? 1 : 2;
                int mf = F4[m][c];
                // Each six QPs halve the multiplier. For 13107 this gives 26214 at QP 0, 13107 at
                // QP 6 and (13107 + 1) >> 1 = 6554 at QP 12. The two branches keep the shift
                // counts from going negative, and the left shift still fits in 16 bits.
                int j = q >= 12 ? (mf + (1 << (s - 2))) >> (s - 1) : mf << (1 - s);
                mf4[q][k] = (uint16_t)j;
                // The bias is in coefficient units, so that bias * j comes close to 21 * 1024,
                // about a third of the 65536 that make one level. The cap keeps the product at no
                // more than half a level. At QP 0 with j = 26214 both terms give 1.
                bias4[q][k] = (uint16_t)std::min((21 * 1024 + j / 2) / j, 32768 / j);
            }
            for (int k = 0; k < 64; k++)
            {
                int u = k / 8, v = k % 8;
                int mf = F8[m][class8(v, u)];
                // The 8x8 multiplier is halved from QP 6 on, without the extra doubling that the
                // 4x4 tables have below it: 13107 stays as it is up to QP 5 and becomes 6554 at QP
                // 6.
                int j = q >= 6 ? (mf + (1 << (s - 1))) >> s : mf;
                mf8[q][k] = (uint16_t)j;
                bias8[q][k] = (uint16_t)std::min((21 * 1024 + j / 2) / j, 32768 / j);
            }
        }
    }
};

const flat_quant &flat()
{
    // Built once, on the first call, and then shared by all tests, which only read it.
    static flat_quant f;
    return f;
}

// The standard's scaling of one level (clause 8.5.12.1 for 4x4, 8.5.13.1 for 8x8, 8.5.10 for
// the Intra16x16 DC; base 4, 6 and 6).
int standard_scale(int c, int ls, int qp, int base)
{
    // From QP / 6 = base on the scaling is exact; below that it rounds and shifts right. With c =
    // 3 and ls = 288 at QP 23, base 4 gives (864 + 1) >> 1 = 432, and base 6 gives (864 + 4) >> 3
    // = 108.
    if (qp / 6 >= base)
        return (c * ls) << (qp / 6 - base);
    return (c * ls + (1 << (base - 1 - qp / 6))) >> (base - qp / 6);
}

TEST(Quant, DequantisationIsTheStandardsScaling)
{
    // The fixed seed makes the weights and levels the same on each run, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    int custom4[16], custom8[64];
    for (int &w : custom4)
        w = 1 + (int)(rng() % 60);
    for (int &w : custom8)
        w = 1 + (int)(rng() % 60);
    alignas(16) int32_t dq4[6][16], dq8[6][64];
    // The first round uses the flat tables and the second uses random weights from 1 to 60, which
    // show whether each position really uses its own entry.
    for (int matrix = 0; matrix < 2; matrix++)
    {
        if (matrix == 0)
        {
            memcpy(dq4, flat().dq4, sizeof(dq4));
            memcpy(dq8, flat().dq8, sizeof(dq8));
        }
        else
        {
            level_scale<4>(dq4, custom4);
            level_scale<8>(dq8, custom8);
        }
        for (int qp = 0; qp <= 51; qp++)
        {
            // Levels up to 20, or smaller where the scaled value would leave 16 bits (which
            // no valid stream asks for).
            auto random_level = [&](int scale, int base) {
                // At QP 51 the flat scale for position 0 is 16 * 14 = 224, shifted left by 4 to
                // 3584. Then 32767 / 3584 = 9, so levels run from -9 to 9 instead of -20 to 20.
                int limit = std::min(20, std::max(1, 32767 / (scale << std::max(0, qp / 6 - base))));
                return (int16_t)((int)(rng() % (2 * limit + 1)) - limit);
            };
            alignas(16) int16_t c4[16], c8[64], dc[16];
            // The routines work in place, so the original levels are kept in these arrays for the
            // comparison.
            int l4[16], l8[64], ldc[16];
            for (int i = 0; i < 16; i++)
                l4[i] = c4[i] = random_level(dq4[qp % 6][i], 4);
            for (int i = 0; i < 64; i++)
                l8[i] = c8[i] = random_level(dq8[qp % 6][i], 6);
            // All sixteen DC levels share the scale of position 0, unlike the AC levels above, and
            // they use base 6 although the block is 4x4.
            for (int i = 0; i < 16; i++)
                ldc[i] = dc[i] = random_level(dq4[qp % 6][0], 6);
            vesk_dequant_4x4(c4, dq4, qp);
            vesk_dequant_8x8(c8, dq8, qp);
            vesk_dequant_dc_4x4(dc, dq4, qp);
            for (int k = 0; k < 16; k++)
            {
                ASSERT_EQ(c4[k], standard_scale(l4[k], dq4[qp % 6][k], qp, 4)) << "qp " << qp << " k " << k;
                ASSERT_EQ(dc[k], standard_scale(ldc[k], dq4[qp % 6][0], qp, 6)) << "qp " << qp << " k " << k;
            }
            for (int k = 0; k < 64; k++)
                ASSERT_EQ(c8[k], standard_scale(l8[k], dq8[qp % 6][k], qp, 6)) << "qp " << qp << " k " << k;
        }
    }
    // The change-overs: QP 23 rounds and halves, QP 24 is the plain product, QP 51 shifts by 4.
    alignas(16) int16_t c[16] = {3};
    vesk_dequant_4x4(c, flat().dq4, 23);
    EXPECT_EQ(c[0], (3 * 16 * 18 + 1) >> 1);
    c[0] = 3;
    vesk_dequant_4x4(c, flat().dq4, 24);
    EXPECT_EQ(c[0], 3 * 16 * 10);
    c[0] = -3;
    vesk_dequant_4x4(c, flat().dq4, 51);
    EXPECT_EQ(c[0], (-3 * 16 * 14) << 4);
}

TEST(Quant, QuantisationRoundsMagnitudesSymmetrically)
{
    // ((bias + |c|) * mf) >> 16 with the sign of c.
    struct quant_case
    {
        // The product is truncated: 100 * 26214 is just under 40 * 65536 and gives 39. The pair
        // 32767 and 32768 with c = 2 sits on either side of exactly one level. For c = -32768 the
        // magnitude 32768 does not fit a signed 16-bit value, yet the result must be -32767.
        int c, mf, bias, level;
    } cases[] = {
        {0, 65535, 0, 0},        {100, 26214, 0, 39},      {-100, 26214, 0, -39},  {101, 26214, 0, 40},
        {163, 26214, 1, 65},     {2, 32767, 0, 0},          {-2, 32767, 0, 0},      {2, 32768, 0, 1},
        {32767, 65535, 0, 32766}, {-32768, 65535, 0, -32767}, {-32767, 1024, 32, -512},
    };
    for (const quant_case &t : cases)
    {
        alignas(16) int16_t dct[16] = {}, dc[16] = {}, dc2[4] = {};
        alignas(16) uint16_t mf[16], bias[16];
        for (int i = 0; i < 16; i++)
            mf[i] = (uint16_t)t.mf, bias[i] = (uint16_t)t.bias;
        // A single coefficient is placed at a different position for each routine, and all others
        // stay zero.
        dct[5] = dc[9] = dc2[3] = (int16_t)t.c;
        // The return value tells whether any level is left, so an input that is quantised away
        // must give 0 even though it was not zero before.
        EXPECT_EQ(vesk_quant_4x4(dct, mf, bias), t.level != 0) << t.c;
        EXPECT_EQ(dct[5], t.level) << t.c;
        // The DC routines take one multiplier and one bias for the whole block instead of a table.
        EXPECT_EQ(vesk_quant_dc_4x4(dc, t.mf, t.bias), t.level != 0) << t.c;
        EXPECT_EQ(dc[9], t.level) << t.c;
        EXPECT_EQ(vesk_quant_dc_2x2(dc2, t.mf, t.bias), t.level != 0) << t.c;
        EXPECT_EQ(dc2[3], t.level) << t.c;
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(dct[i], i == 5 ? t.level : 0);
    }
    // 8x8: every position uses its own multiplier and bias.
    alignas(16) int16_t d8[64];
    alignas(16) uint16_t mf8[64], bias8[64];
    // Multiplier and bias both change with the position, so taking a neighbour's entry gives a
    // different level. At position 63 the result is -((1063 * 6300) >> 16) = -102, and at position
    // 0 the zero multiplier gives 0.
    for (int i = 0; i < 64; i++)
        d8[i] = (int16_t)(i % 2 ? -1000 : 1000), mf8[i] = (uint16_t)(100 * i), bias8[i] = (uint16_t)i;
    EXPECT_EQ(vesk_quant_8x8(d8, mf8, bias8), 1);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(d8[i], (i % 2 ? -1 : 1) * (((1000 + i) * 100 * i) >> 16)) << i;
}

// The tables the quantisation-matrix set-up builds are the ones these routines expect: flat
// lists give the fixture above, and a custom list (given row by row) scales each position by
// its own weight in the coefficient layout.
TEST(Quant, MatrixTablesFitTheRoutines)
{
    Context flat_ctx, custom_ctx;
    int w4[16], w8[64];
    // The largest weights are 8 + 3 * 15 = 53 here and 4 + 2 * 63 + 7 = 137 below, so both lists
    // survive the cast to 8 bits.
    for (int i = 0; i < 16; i++)
        w4[i] = 8 + 3 * i; // row by row, no symmetry
    for (int i = 0; i < 64; i++)
        w8[i] = 4 + 2 * i + (i & 7);
    vesk_param_t &cp = custom_ctx.p();
    // The same list goes into the intra and inter entries for luma and chroma, though only the
    // intra luma and the first 8x8 table are checked below.
    cp.cqm_preset = VESK_CQM_CUSTOM;
    for (int i = 0; i < 16; i++)
        cp.cqm4iy[i] = cp.cqm4py[i] = cp.cqm4ic[i] = cp.cqm4pc[i] = (uint8_t)w4[i];
    for (int i = 0; i < 64; i++)
        cp.cqm8i[i] = cp.cqm8p[i] = (uint8_t)w8[i];
    for (Context *c : {&flat_ctx, &custom_ctx})
    {
        c->p().transform_8x8 = 1;
        c->p().rc.qpmin = 20; // the custom list does not fit the lowest QPs
        // The pointers must be set before anything is filled in through them, and the sequence set
        // comes before the picture set because vesk_pps_init takes it as an argument. The matrix
        // tables are built last.
        c->h->sps = c->h->sps_array;
        c->h->pps = c->h->pps_array;
        vesk_sps_init(c->h->sps, 0, &c->p());
        vesk_pps_init(c->h->pps, 0, &c->p(), c->h->sps);
        ASSERT_EQ(vesk_cqm_init(c->h.get()), 0) << c->all_log();
    }
    vesk_encoder_t *f = flat_ctx.h.get(), *h = custom_ctx.h.get();
    for (int q = 0; q < 52; q++)
    {
        // The sizes are in bytes: 32 covers sixteen 16-bit entries and 128 covers sixty-four.
        EXPECT_EQ(memcmp(f->quant4_mult[VESK_CQM_4IY][q], flat().mf4[q], 32), 0) << q;
        EXPECT_EQ(memcmp(f->quant4_offset[VESK_CQM_4IY][q], flat().bias4[q], 32), 0) << q;
        EXPECT_EQ(memcmp(f->quant8_mult[0][q], flat().mf8[q], 128), 0) << q;
        EXPECT_EQ(memcmp(f->quant8_offset[0][q], flat().bias8[q], 128), 0) << q;
    }
    EXPECT_EQ(memcmp(f->dequant4_scale[VESK_CQM_4IY], flat().dq4, sizeof(flat().dq4)), 0);
    EXPECT_EQ(memcmp(f->dequant8_scale[0], flat().dq8, sizeof(flat().dq8)), 0);

    int32_t dq4[6][16], dq8[6][64];
    // The expected tables come from level_scale and so from the standard's formula. With these
    // asymmetric weights they match only if the set-up exchanges rows and columns in the same way.
    level_scale<4>(dq4, w4);
    level_scale<8>(dq8, w8);
    EXPECT_EQ(memcmp(h->dequant4_scale[VESK_CQM_4IY], dq4, sizeof(dq4)), 0);
    EXPECT_EQ(memcmp(h->dequant8_scale[0], dq8, sizeof(dq8)), 0);
    // One level at position (u = 1, v = 0), the first horizontal frequency: row 0, column 1.
    alignas(16) int16_t c[16] = {};
    c[4] = 1;
    vesk_dequant_4x4(c, h->dequant4_scale[VESK_CQM_4IY], 24);
    // At QP 24 there is no shift, so the result is 11 * 13 = 143. A transposed list would pick
    // w4[4] = 20 and give 260.
    EXPECT_EQ(c[4], w4[1] * 13);
    // The tables are released while both contexts still exist, since f and h only point into them.
    vesk_cqm_delete(f);
    vesk_cqm_delete(h);
}

struct round_trip_error
{
    double mse;
    // Largest absolute difference of a single sample, which catches a local error that the mean
    // would hide.
    int max;
};

enum transform_kind
{
    KIND_4X4,
    KIND_8X8,
    KIND_I16, // 4x4 AC with the luma DC through the Hadamard pair
};

// Position of 4x4 block k (luma4x4BlkIdx order) in 4x4 blocks.
int block_x(int k) { return 2 * ((k >> 2) & 1) + (k & 1); }
// The bits of k alternate between x and y, first within an 8x8 quarter and then between quarters.
// Block 6 has x = 2 * 1 + 0 = 2 and y = 2 * 0 + 1 = 1.
int block_y(int k) { return 2 * (k >> 3) + ((k >> 1) & 1); }

// The levels of a 16x16 region as the bitstream would carry them.
struct region_levels
{
    int16_t ac[16][16]; // 4x4 blocks (position 0 unused for KIND_I16)
    int16_t dc[16];     // luma DC in the coefficient layout
    // The four 8x8 blocks are in raster order, each in the coefficient layout.
    int16_t l8[4][64];
};

// The decoder's reconstruction of a region from its levels: scaling (clauses 8.5.10,
// 8.5.12.1, 8.5.13.1) and transform decoding, added to the prediction and clipped.
void standard_reconstruct(int kind, int qp, const region_levels &lv, const pixel *pred, int out[16][16])
{
    constexpr int H[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
    // Stays zero and unused for the other kinds. For KIND_I16 it holds the finished DC values by
    // block row and column.
    int dc_y[4][4] = {};
    if (kind == KIND_I16)
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
            {
                int f = 0; // f = H c H with c[i][j] the level of vertical frequency i, horizontal j
                for (int a = 0; a < 4; a++)
                    for (int b = 0; b < 4; b++)
                        f += H[i][a] * lv.dc[b * 4 + a] * H[b][j];
                // The DC levels are transformed first and scaled afterwards, so the rounding
                // applies to the sum f and not to the single levels.
                dc_y[i][j] = standard_scale(f, flat().dq4[qp % 6][0], qp, 6);
            }
    int n = kind == KIND_8X8 ? 8 : 4;
    for (int k = 0; k < (kind == KIND_8X8 ? 4 : 16); k++)
    {
        // 8x8 blocks are placed in raster order, while 4x4 blocks follow the nested order of
        // block_x and block_y.
        int x0 = kind == KIND_8X8 ? 8 * (k & 1) : 4 * block_x(k), y0 = kind == KIND_8X8 ? 8 * (k >> 1) : 4 * block_y(k);
        int d4[4][4], r4[4][4], d8[8][8], r8[8][8];
        // Changes from the coefficient layout to row and column: u is the column and v the row, so
        // index u * n + v lands in [v][u].
        for (int u = 0; u < n; u++)
            for (int v = 0; v < n; v++)
                if (n == 8)
                    d8[v][u] = standard_scale(lv.l8[k][u * 8 + v], flat().dq8[qp % 6][u * 8 + v], qp, 6);
                else
                    d4[v][u] = standard_scale(lv.ac[k][u * 4 + v], flat().dq4[qp % 6][u * 4 + v], qp, 4);
        // This has to follow the scaling loop. The DC value is already scaled, and putting it in
        // earlier would let the loop overwrite it with the scaled level of the unused position 0.
        if (kind == KIND_I16)
            d4[0][0] = dc_y[block_y(k)][block_x(k)];
        if (n == 8)
            standard_inverse8(d8, r8);
        else
            standard_inverse4(d4, r4);
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++)
                out[y0 + y][x0 + x] = std::clamp(pred[(y0 + y) * VESK_FDEC_STRIDE + x0 + x] + (n == 8 ? r8[y][x] : r4[y][x]), 0, 255);
    }
}

// forward -> quant -> dequant -> inverse over the macroblocks of a clip region, the
// prediction being the clip shifted by a few samples. The reconstruction must be the
// decoder's, exactly; the error against the source is returned.
round_trip_error round_trip(int kind, int qp)
{
    const media_frame_t &f = foreman_qcif();
    EXPECT_FALSE(f.y.empty()) << "missing foreman_qcif_3f.yuv";
    // The huge error makes the caller's limits fail too, and returning early avoids reading from
    // an empty picture.
    if (f.y.empty())
        return {1e9, 255};
    // The literals 16 and 32 used as strides below have to agree with these two constants, as the
    // library routines and standard_reconstruct rely on the constants.
    alignas(16) pixel fenc[16 * VESK_FENC_STRIDE], fdec[16 * VESK_FDEC_STRIDE], pred[16 * VESK_FDEC_STRIDE];
    double sse = 0;
    int max = 0, count = 0;
    for (int mb = 0; mb < 12; mb++)
    {
        // Twelve macroblocks in two rows of six, covering columns 16 to 111 and rows 32 to 63. The
        // shifted prediction reaches two columns and one row further, which is still inside a QCIF
        // picture of 176x144.
        int x0 = 16 + 16 * (mb % 6), y0 = 32 + 16 * (mb / 6);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
            {
                fenc[y * 16 + x] = f.y[(y0 + y) * f.width + x0 + x];
                // Shifting by two columns and one row leaves a residual like that of a slightly
                // wrong motion vector, so there is something to transform even in smooth areas.
                fdec[y * 32 + x] = f.y[(y0 + y + 1) * f.width + x0 + x + 2];
            }
        // The inverse transform adds its result onto fdec, so the untouched prediction is saved
        // for the reference reconstruction.
        memcpy(pred, fdec, sizeof(pred));
        region_levels lv = {};
        if (kind == KIND_8X8)
        {
            alignas(16) int16_t dct[4][64];
            vesk_dct_forward8_16x16(dct, fenc, fdec);
            for (int k = 0; k < 4; k++)
            {
                vesk_quant_8x8(dct[k], flat().mf8[qp], flat().bias8[qp]);
                // The levels must be copied between the two calls, because dequantisation
                // overwrites them in place.
                memcpy(lv.l8[k], dct[k], sizeof(lv.l8[k]));
                vesk_dequant_8x8(dct[k], flat().dq8, qp);
            }
            vesk_dct_inverse8_16x16(fdec, dct);
        }
        else
        {
            alignas(16) int16_t dct[16][16], dc[16];
            vesk_dct_forward_16x16(dct, fenc, fdec);
            for (int k = 0; k < 16; k++)
            {
                if (kind == KIND_I16) // the DC goes to the DC array in raster order of blocks
                {
                    dc[4 * block_y(k) + block_x(k)] = dct[k][0];
                    // With the DC moved out, position 0 must be zero so that it is not quantised a
                    // second time with the AC coefficients.
                    dct[k][0] = 0;
                }
                vesk_quant_4x4(dct[k], flat().mf4[qp], flat().bias4[qp]);
                memcpy(lv.ac[k], dct[k], sizeof(lv.ac[k]));
                vesk_dequant_4x4(dct[k], flat().dq4, qp);
            }
            if (kind == KIND_I16)
            {
                vesk_dct_dc_hadamard_4x4(dc);
                // Halving the multiplier and doubling the bias keeps their product, so the
                // rounding stays the same fraction of a level. At QP 0 the pair 26214 and 1
                // becomes 13107 and 2.
                vesk_quant_dc_4x4(dc, flat().mf4[qp][0] >> 1, flat().bias4[qp][0] << 1);
                memcpy(lv.dc, dc, sizeof(lv.dc));
                // The inverse Hadamard comes before the scaling, in the same order as in
                // standard_reconstruct. Exchanging the two would round at another point and break
                // the exact match.
                vesk_dct_dc_hadamard_inverse_4x4(dc);
                vesk_dequant_dc_4x4(dc, flat().dq4, qp);
                // Returns each DC to its block, undoing the raster order used when it was
                // collected. It must come after the AC dequantisation, or the DC would be scaled
                // twice.
                for (int k = 0; k < 16; k++)
                    dct[k][0] = dc[4 * block_y(k) + block_x(k)];
            }
            vesk_dct_inverse_16x16(fdec, dct);
        }
        int want[16][16];
        standard_reconstruct(kind, qp, lv, pred, want);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
            {
                // The comparison with the reference is exact, with no tolerance. Loss against the
                // source is measured separately in e.
                EXPECT_EQ(fdec[y * 32 + x], want[y][x]) << "kind " << kind << " qp " << qp << " mb " << mb;
                int e = fdec[y * 32 + x] - fenc[y * 16 + x];
                sse += e * e;
                max = std::max(max, std::abs(e));
                count++;
            }
    }
    return {sse / count, max};
}

TEST(Quant, RoundTripThroughTheTransformsOnRealPixels)
{
    for (int kind : {KIND_4X4, KIND_8X8, KIND_I16})
    {
        // At QP 0 the step is smaller than one sample value, so no sample may be off by more than
        // 1.
        EXPECT_LE(round_trip(kind, 0).max, 1) << "kind " << kind;
        double last = 0;
        for (int qp = 0; qp <= 51; qp += 3)
        {
            round_trip_error e = round_trip(kind, qp);
            // The step is 0.625 at QP 0 and doubles every six QPs, so at QP 24 it is 10 and the
            // limit below is 100 / 4 + 0.5 = 25.5.
            double qstep = 0.625 * std::pow(2.0, qp / 6.0);
            // Dead-zone quantisation stays well below (step / 2)^2 on average on real content,
            // and the error grows with the step.
            EXPECT_LE(e.mse, qstep * qstep / 4 + 0.5) << "kind " << kind << " qp " << qp;
            // Growth is checked with some slack, since on real content a coarser step can by
            // chance do slightly better. The first round compares with 0 and always passes.
            EXPECT_GE(e.mse * 1.25 + 0.5, last) << "kind " << kind << " qp " << qp;
            last = e.mse;
        }
    }
}

TEST(Quant, Denoise)
{
    alignas(16) int16_t dct[16] = {-50, 10, -10, 3, -3, 0, 7, -8, 1, 1, 1, 1, 1, 1, 1, 1};
    uint32_t sum[16] = {};
    uint16_t offset[16];
    for (auto &o : offset)
        o = 0;
    int16_t copy[16];
    memcpy(copy, dct, sizeof(copy));
    // With offsets of zero this call only gathers statistics: magnitudes are added to sum, and the
    // coefficients stay as they are.
    vesk_quant_denoise(dct, sum, offset, 16);
    EXPECT_EQ(memcmp(copy, dct, sizeof(copy)), 0) << "zero offsets change nothing";
    EXPECT_EQ(sum[0], 0u) << "the DC is not counted";
    for (int i = 1; i < 16; i++)
        EXPECT_EQ(sum[i], (uint32_t)std::abs(copy[i]));

    for (auto &o : offset)
        o = 4;
    // The count of 8 limits this second call to the first half of the block, while sum carries on
    // from the first call.
    vesk_quant_denoise(dct, sum, offset, 8);
    // Magnitudes shrink by 4 and stop at zero instead of changing sign: 10 becomes 6, -8 becomes
    // -4, and both 3 and -3 become 0. The DC of -50 is left alone.
    const int16_t want[16] = {-50, 6, -6, 0, 0, 0, 3, -4, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(memcmp(want, dct, sizeof(want)), 0);
    // Both calls added 10, so the magnitude is counted before the offset is taken off.
    EXPECT_EQ(sum[1], 20u);
    EXPECT_EQ(sum[8], 1u) << "positions from count on are untouched";
}

TEST(Quant, DecimationScores)
{
    struct decimate_case
    {
        // Selects the routine: 64, 16 or 15 coefficients.
        int n;
        std::vector<std::pair<int, int>> levels; // position, level
        // Each level of magnitude 1 adds points according to the run of zeros below it, with short
        // runs scoring more. In a 4x4 block, runs of 0 and 2 give 3 + 2 = 5. A larger magnitude
        // gives 9 at once, as in the row with a level of 2.
        int score;
    } cases[] = {
        {16, {}, 0},
        {16, {{7, 2}}, 9},
        {16, {{0, 1}, {3, 1}}, 5},         // run 0 below position 0, run 2 below position 3
        {16, {{15, -1}}, 0},               // run 15 scores nothing
        {16, {{5, 1}}, 1},
        {16, {{0, -1}, {1, 1}, {2, 1}}, 9}, // three runs of 0
        {15, {{0, 1}}, 0},                 // level 0 of the block is not scored
        {15, {{1, 1}}, 3},
        {15, {{0, 5}, {4, -1}}, 1},        // run 3 below position 4 (level 0 skipped)
        {64, {}, 0},
        {64, {{63, 1}}, 0},
        {64, {{3, 1}}, 3},
        {64, {{4, 1}}, 2},
        {64, {{23, -1}}, 1},
        {64, {{24, 1}}, 0},
        {64, {{0, 1}, {12, 1}, {40, -3}}, 9},
        {64, {{0, 1}, {12, 1}}, 5},         // run 11 scores 2, run 0 scores 3
    };
    for (const decimate_case &c : cases)
    {
        // Sized for the largest case and zeroed for each one, so the shorter routines see only the
        // levels of their own case.
        alignas(16) int16_t level[64] = {};
        for (auto [pos, value] : c.levels)
            level[pos] = (int16_t)value;
        // The 15-coefficient routine also gets the start of the block and skips position 0 itself.
        // The last_nonzero and level_run routines for AC categories instead count their 15 levels
        // from the pointer they are given.
        int score = c.n == 64   ? vesk_quant_decimate_score64(level)
                    : c.n == 16 ? vesk_quant_decimate_score16(level)
                                : vesk_quant_decimate_score15(level);
        EXPECT_EQ(score, c.score) << "n " << c.n << " first level at " << (c.levels.empty() ? -1 : c.levels[0].first);
    }
}

TEST(Quant, LastNonzeroAndLevelRun)
{
    vesk_encoder_t h = {};
    vesk_quant_functions_t qf;
    vesk_quant_init(&h, 0, &qf);
    // Number of levels per category, indexed by category number. The AC categories have 15 because
    // their DC is coded elsewhere.
    const int counts[6] = {16, 15, 16, 4, 15, 64};
    for (int cat = 0; cat < 6; cat++)
    {
        // One element more than the largest category, so that a level can be placed just beyond
        // the end even for 64.
        alignas(16) int16_t level[65] = {};
        // A block without levels gives -1, which keeps it apart from a block whose only level is
        // at position 0.
        EXPECT_EQ(qf.last_nonzero[cat](level), -1) << cat;
        level[counts[cat] - 1] = 1;
        EXPECT_EQ(qf.last_nonzero[cat](level), counts[cat] - 1) << cat;
        level[counts[cat]] = 1; // beyond the category: ignored
        EXPECT_EQ(qf.last_nonzero[cat](level), counts[cat] - 1) << cat;
    }

    // Levels 5 at position 0 and -1 at position 3.
    alignas(16) int16_t level[16] = {5, 0, 0, -1};
    vesk_level_run_t rl;
    // The fill pattern makes writes past the returned count visible in the last check of this
    // block.
    memset(&rl, 0xee, sizeof(rl));
    // The list runs from the highest position down. Level -1 at position 3 comes first with the
    // two zeros below it as its run, then level 5 at position 0 with a run of 0.
    EXPECT_EQ(qf.level_run[VESK_CAT_LUMA_4X4](level, &rl), 2);
    EXPECT_EQ(rl.last, 3);
    EXPECT_EQ(rl.level[0], -1);
    EXPECT_EQ(rl.level[1], 5);
    EXPECT_EQ(rl.run[0], 2);
    EXPECT_EQ(rl.run[1], 0);
    EXPECT_EQ(rl.run[2], 0xee) << "entries beyond the count are not written";

    struct run_case
    {
        int cat;
        // Levels as laid out in memory. The LUMA_AC row has a 9 at index 15, which lies outside
        // the category and must not be counted, so last is 14.
        std::vector<int> levels;
        int count, last;
        // In the LUMA_DC row, -2 at position 15 has thirteen zeros down to position 2, and the 2
        // at position 1 has one zero below it, which gives runs of 13 and 1.
        std::vector<int> want_level, want_run;
    } cases[] = {
        {VESK_CAT_CHROMA_DC, {0, 0, 0, 7}, 1, 3, {7}, {3}},
        {VESK_CAT_CHROMA_DC, {1, -1, 1, -1}, 4, 3, {-1, 1, -1, 1}, {0, 0, 0, 0}},
        {VESK_CAT_LUMA_AC, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 9}, 1, 14, {2}, {14}},
        {VESK_CAT_CHROMA_AC, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 0, {3}, {0}},
        {VESK_CAT_LUMA_DC, {0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -2}, 2, 15, {-2, 2}, {13, 1}},
    };
    for (const run_case &c : cases)
    {
        alignas(16) int16_t lv[16] = {};
        for (size_t i = 0; i < c.levels.size(); i++)
            lv[i] = (int16_t)c.levels[i];
        EXPECT_EQ(qf.level_run[c.cat](lv, &rl), c.count) << c.cat;
        EXPECT_EQ(rl.last, c.last) << c.cat;
        // Only the first count entries are compared, as rl is reused and later ones may still hold
        // values from an earlier case.
        for (int k = 0; k < c.count; k++)
        {
            EXPECT_EQ(rl.level[k], c.want_level[k]) << c.cat << " " << k;
            EXPECT_EQ(rl.run[k], c.want_run[k]) << c.cat << " " << k;
        }
    }
}

// ---- set-up: which kernel each slot ends with ----

TEST(QuantSetup, PortableWithoutFlagsAndAliasesFollowTheirSource)
{
    vesk_encoder_t h = {};
    vesk_quant_functions_t qf;
    // Starting from null pointers means that a slot the set-up forgot would fail its comparison.
    memset(&qf, 0, sizeof(qf));
    vesk_quant_init(&h, 0, &qf);
    EXPECT_EQ(qf.quant_8x8, vesk_quant_8x8);
    EXPECT_EQ(qf.quant_4x4, vesk_quant_4x4);
    EXPECT_EQ(qf.quant_dc_4x4, vesk_quant_dc_4x4);
    EXPECT_EQ(qf.quant_dc_2x2, vesk_quant_dc_2x2);
    EXPECT_EQ(qf.dequant_8x8, vesk_dequant_8x8);
    EXPECT_EQ(qf.dequant_4x4, vesk_dequant_4x4);
    EXPECT_EQ(qf.dequant_dc_4x4, vesk_dequant_dc_4x4);
    EXPECT_EQ(qf.denoise, vesk_quant_denoise);
    EXPECT_EQ(qf.decimate_score15, vesk_quant_decimate_score15);
    EXPECT_EQ(qf.decimate_score16, vesk_quant_decimate_score16);
    EXPECT_EQ(qf.decimate_score64, vesk_quant_decimate_score64);
    // Categories of equal length share a kernel: luma DC uses that of the 4x4 blocks, and chroma
    // AC uses that of luma AC.
    EXPECT_EQ(qf.last_nonzero[VESK_CAT_LUMA_DC], vesk_quant_last_nonzero16);
    EXPECT_EQ(qf.last_nonzero[VESK_CAT_LUMA_AC], vesk_quant_last_nonzero15);
    EXPECT_EQ(qf.last_nonzero[VESK_CAT_LUMA_4X4], vesk_quant_last_nonzero16);
    EXPECT_EQ(qf.last_nonzero[VESK_CAT_CHROMA_DC], vesk_quant_last_nonzero4);
    EXPECT_EQ(qf.last_nonzero[VESK_CAT_CHROMA_AC], vesk_quant_last_nonzero15);
    EXPECT_EQ(qf.last_nonzero[VESK_CAT_LUMA_8X8], vesk_quant_last_nonzero64);
    EXPECT_EQ(qf.level_run[VESK_CAT_LUMA_DC], vesk_quant_level_run16);
    EXPECT_EQ(qf.level_run[VESK_CAT_LUMA_AC], vesk_quant_level_run15);
    EXPECT_EQ(qf.level_run[VESK_CAT_LUMA_4X4], vesk_quant_level_run16);
    EXPECT_EQ(qf.level_run[VESK_CAT_CHROMA_DC], vesk_quant_level_run4);
    EXPECT_EQ(qf.level_run[VESK_CAT_CHROMA_AC], vesk_quant_level_run15);

    // Sets up the same table again with more flags. The shared slots must now point to the faster
    // kernels too, so they may not be left with the portable ones.
    vesk_quant_init(&h, CPU_SSE2 | VESK_CPU_LZCNT, &qf);
    EXPECT_EQ(qf.last_nonzero[VESK_CAT_LUMA_DC], vesk_quant_last_nonzero16_lzcnt_sse2);
    EXPECT_EQ(qf.last_nonzero[VESK_CAT_CHROMA_AC], vesk_quant_last_nonzero15_lzcnt_sse2);
    EXPECT_EQ(qf.level_run[VESK_CAT_LUMA_DC], vesk_quant_level_run16_lzcnt_sse2);
    EXPECT_EQ(qf.level_run[VESK_CAT_CHROMA_AC], vesk_quant_level_run15_lzcnt_sse2);
    // The four chroma DC levels use an MMX2 kernel even when SSE2 is available.
    EXPECT_EQ(qf.last_nonzero[VESK_CAT_CHROMA_DC], vesk_quant_last_nonzero4_lzcnt_mmx2);
}

TEST(QuantSetup, FlatMatricesAndCapabilities)
{
    vesk_encoder_t flat_h = {}, custom_h = {};
    // A non-zero preset is all the set-up needs to rule out the flat kernels. No matrix tables are
    // built, since the test compares pointers and runs none of the kernels.
    custom_h.param.cqm_preset = 2;
    vesk_quant_functions_t qf;

    vesk_quant_init(&flat_h, CPU_MMX, &qf);
    EXPECT_EQ(qf.dequant_4x4, vesk_dequant_4x4_flat_mmx);
    EXPECT_EQ(qf.dequant_8x8, vesk_dequant_8x8_flat_mmx);
    EXPECT_EQ(qf.dequant_dc_4x4, vesk_dequant_dc_4x4_mmx);
    EXPECT_EQ(qf.quant_dc_4x4, vesk_quant_dc_4x4) << "the DC forms start at MMX2";
    // The same flags with a custom matrix must select the general kernels, because the flat ones
    // do not fit weights that differ by position.
    vesk_quant_init(&custom_h, CPU_MMX, &qf);
    EXPECT_EQ(qf.dequant_4x4, vesk_dequant_4x4_mmx);
    EXPECT_EQ(qf.dequant_8x8, vesk_dequant_8x8_mmx);

    // Each slot takes the highest level that has a kernel for it, so one set of flags yields a
    // mixture of SSE4, SSSE3, SSE2 and MMX2 routines.
    vesk_quant_init(&custom_h, CPU_SSE4 | VESK_CPU_SLOW_CTZ, &qf);
    EXPECT_EQ(qf.quant_4x4, vesk_quant_4x4_sse4);
    EXPECT_EQ(qf.quant_8x8, vesk_quant_8x8_sse4);
    EXPECT_EQ(qf.quant_dc_4x4, vesk_quant_dc_4x4_sse4);
    EXPECT_EQ(qf.quant_dc_2x2, vesk_quant_dc_2x2_ssse3);
    EXPECT_EQ(qf.dequant_4x4, vesk_dequant_4x4_sse2);
    EXPECT_EQ(qf.dequant_8x8, vesk_dequant_8x8_sse2);
    EXPECT_EQ(qf.dequant_dc_4x4, vesk_dequant_dc_4x4_sse2);
    EXPECT_EQ(qf.denoise, vesk_quant_denoise_ssse3);
    // The slow bit-scan flag changes the 15 and 16 coefficient scores but not the 64 coefficient
    // one.
    EXPECT_EQ(qf.decimate_score15, vesk_quant_decimate_score15_slowctz_ssse3);
    EXPECT_EQ(qf.decimate_score16, vesk_quant_decimate_score16_slowctz_ssse3);
    EXPECT_EQ(qf.decimate_score64, vesk_quant_decimate_score64_ssse3);
    EXPECT_EQ(qf.last_nonzero[VESK_CAT_LUMA_8X8], vesk_quant_last_nonzero64_sse2);
    EXPECT_EQ(qf.last_nonzero[VESK_CAT_CHROMA_DC], vesk_quant_last_nonzero4_mmx2);
    EXPECT_EQ(qf.level_run[VESK_CAT_CHROMA_DC], vesk_quant_level_run4_mmx2);
    EXPECT_EQ(qf.level_run[VESK_CAT_LUMA_AC], vesk_quant_level_run15_sse2);

    // Without the slow bit-scan flag the ordinary SSSE3 score is chosen, and the zeroed preset
    // brings back the flat dequantisation, now in its SSE2 form.
    vesk_quant_init(&flat_h, CPU_SSSE3, &qf);
    EXPECT_EQ(qf.dequant_4x4, vesk_dequant_4x4_flat_sse2);
    EXPECT_EQ(qf.decimate_score15, vesk_quant_decimate_score15_ssse3);
    EXPECT_EQ(qf.quant_4x4, vesk_quant_4x4_ssse3);
}

} // namespace
