// Quantisation primitives and their set-up.
#include "common/common.h"
#include "common/quant.h"

#include <cstdlib>


// Quantises one coefficient; magnitudes are multiplied unsigned so that even -32768 with
// the largest multiplier stays defined.
static inline int quant_one(int16_t &c, uint32_t mf, uint32_t bias)
{
    // Quantises the magnitude, then puts the sign back, so rounding is symmetric: with mf 13107
    // and bias 2, 100 gives 102 * 13107 >> 16 = 20 and -100 gives -20. Zero takes the second
    // branch and stays zero only while bias * mf is below 65536.
    if (c > 0)
        c = (int16_t)(((bias + (uint32_t)c) * mf) >> 16);
    else
        c = (int16_t)-(int32_t)(((bias + (uint32_t)-(int32_t)c) * mf) >> 16);
    return c;
}

template <int N>
static int quant(int16_t *dct, const uint16_t *mf, const uint16_t *bias)
{
    int nz = 0;
    // OR-ing the signed results cannot cancel as a sum could: 1 and -1 add to 0 but OR to -1.
    for (int i = 0; i < N; i++)
        nz |= quant_one(dct[i], mf[i], bias[i]);
    return nz != 0;
}

template <int N>
static int quant_dc(int16_t *dct, int mf, int bias)
{
    int nz = 0;
    for (int i = 0; i < N; i++)
        nz |= quant_one(dct[i], (uint32_t)mf, (uint32_t)bias);
    return nz != 0;
}

int vesk_quant_8x8(int16_t dct[64], const uint16_t mf[64], const uint16_t bias[64]) { return quant<64>(dct, mf, bias); }
int vesk_quant_4x4(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16]) { return quant<16>(dct, mf, bias); }
int vesk_quant_dc_4x4(int16_t dct[16], int mf, int bias) { return quant_dc<16>(dct, mf, bias); }
int vesk_quant_dc_2x2(int16_t dct[4], int mf, int bias) { return quant_dc<4>(dct, mf, bias); }

// coef * scale, scaled by 2^shift (rounded when shift < 0), in wrapping 32-bit arithmetic.
static inline int16_t dequant_one(int coef, int32_t scale, int shift)
{
    uint32_t product = (uint32_t)coef * (uint32_t)scale;
    if (shift >= 0)
        return (int16_t)(product << shift);
    // Adding half the divisor rounds to nearest, halves upwards: coef 3, scale 10, shift -2 gives
    // (30 + 2) >> 2 = 8, and coef -3 gives (-30 + 2) >> 2 = -7. The signed cast makes the shift
    // keep the sign.
    return (int16_t)((int32_t)(product + (1u << (-shift - 1))) >> -shift);
}

// BASE is the qp / 6 at which the shift turns from right to left: 4 for 4x4, 6 for 8x8.
template <int N, int BASE>
static void dequant(int16_t *dct, const int32_t (*dq)[N], int qp)
{
    // For 4x4, qp 20 uses row 2 with a rounding right shift by 1, and qp 30 uses row 0 with a left
    // shift by 1. A negative qp would index before the table.
    int shift = qp / 6 - BASE;
    const int32_t *scale = dq[qp % 6];
    for (int i = 0; i < N; i++)
        dct[i] = dequant_one(dct[i], scale[i], shift);
}

void vesk_dequant_8x8(int16_t dct[64], const int32_t dq[6][64], int qp) { dequant<64, 6>(dct, dq, qp); }
void vesk_dequant_4x4(int16_t dct[16], const int32_t dq[6][16], int qp) { dequant<16, 4>(dct, dq, qp); }

void vesk_dequant_dc_4x4(int16_t dct[16], const int32_t dq[6][16], int qp)
{
    // Entry 0 of the row scales all 16 values, shifted right by two more than in the 4x4 routine;
    // the left-shift path starts at qp 36.
    int shift = qp / 6 - 6;
    int32_t d = dq[qp % 6][0];
    if (shift >= 0)
    {
        uint32_t scale = (uint32_t)d << shift;
        for (int i = 0; i < 16; i++)
            dct[i] = (int16_t)((uint32_t)dct[i] * scale);
    }
    else
        for (int i = 0; i < 16; i++)
            dct[i] = dequant_one(dct[i], d, shift);
}

void vesk_quant_denoise(int16_t *dct, uint32_t *sum, const uint16_t *offset, int count)
{
    for (int i = 1; i < count; i++)
    {
        int level = dct[i];
        int a = abs(level);
        // Added before the offset comes off, so the sum gets the unshrunk magnitude.
        sum[i] += (uint32_t)a;
        a -= offset[i];
        // Stopping at 0 keeps the sign from flipping: -5 with offset 3 becomes -2, with offset 8
        // it becomes 0.
        dct[i] = (int16_t)(a < 0 ? 0 : level < 0 ? -a : a);
    }
}

// Walks down from the last non-zero level. Ones at positions 0 and 3 of a 4x4 block score table[2]
// + table[0] = 2 + 3 = 5; an all-zero block scores 0.
template <int N>
static int decimate_score(const int16_t *level)
{
    const uint8_t *table = N == 64 ? vesk_decimate_run8 : vesk_decimate_run4;
    int i = N - 1;
    while (i >= 0 && level[i] == 0)
        i--;
    int score = 0;
    while (i >= 0)
    {
        // One larger level ends the walk with 9, whatever the ones above it scored.
        if (abs(level[i]) > 1)
            return 9;
        i--;
        int run = 0;
        while (i >= 0 && level[i] == 0)
            i--, run++;
        score += table[run];
    }
    return score;
}

// Takes the address of level 0 and skips it here, unlike the 15-level last_nonzero and level_run
// routines, whose caller passes level 1.
int vesk_quant_decimate_score15(const int16_t *level) { return decimate_score<15>(level + 1); }
int vesk_quant_decimate_score16(const int16_t *level) { return decimate_score<16>(level); }
int vesk_quant_decimate_score64(const int16_t *level) { return decimate_score<64>(level); }

template <int N>
static int last_nonzero(const int16_t *level)
{
    int i = N - 1;
    while (i >= 0 && level[i] == 0)
        i--;
    // This is -1 when every level is zero.
    return i;
}

int vesk_quant_last_nonzero4(const int16_t *level) { return last_nonzero<4>(level); }
int vesk_quant_last_nonzero15(const int16_t *level) { return last_nonzero<15>(level); }
int vesk_quant_last_nonzero16(const int16_t *level) { return last_nonzero<16>(level); }
int vesk_quant_last_nonzero64(const int16_t *level) { return last_nonzero<64>(level); }

// For levels 5, 0, 0, -1 this stores last 3, level {-1, 5} and run {2, 0}, and returns 2. The
// record has room for 16 entries, so N must not exceed 16.
template <int N>
static int level_run(const int16_t *level, vesk_level_run_t *runlevel)
{
    int i = last_nonzero<N>(level);
    int k = 0;
    runlevel->last = i;
    while (i >= 0)
    {
        runlevel->level[k] = level[i];
        int run = 0;
        i--;
        while (i >= 0 && level[i] == 0)
            i--, run++;
        runlevel->run[k++] = (uint8_t)run;
    }
    return k;
}

int vesk_quant_level_run4(const int16_t *level, vesk_level_run_t *runlevel) { return level_run<4>(level, runlevel); }
int vesk_quant_level_run15(const int16_t *level, vesk_level_run_t *runlevel) { return level_run<15>(level, runlevel); }
int vesk_quant_level_run16(const int16_t *level, vesk_level_run_t *runlevel) { return level_run<16>(level, runlevel); }

void vesk_quant_init(vesk_encoder_t *h, uint32_t cpu, vesk_quant_functions_t *qf)
{
    qf->quant_8x8 = vesk_quant_8x8;
    qf->quant_4x4 = vesk_quant_4x4;
    qf->quant_dc_4x4 = vesk_quant_dc_4x4;
    qf->quant_dc_2x2 = vesk_quant_dc_2x2;
    qf->dequant_8x8 = vesk_dequant_8x8;
    qf->dequant_4x4 = vesk_dequant_4x4;
    qf->dequant_dc_4x4 = vesk_dequant_dc_4x4;
    qf->denoise = vesk_quant_denoise;
    qf->decimate_score15 = vesk_quant_decimate_score15;
    qf->decimate_score16 = vesk_quant_decimate_score16;
    qf->decimate_score64 = vesk_quant_decimate_score64;
    qf->last_nonzero[VESK_CAT_LUMA_AC] = vesk_quant_last_nonzero15;
    qf->last_nonzero[VESK_CAT_LUMA_4X4] = vesk_quant_last_nonzero16;
    qf->last_nonzero[VESK_CAT_CHROMA_DC] = vesk_quant_last_nonzero4;
    qf->last_nonzero[VESK_CAT_LUMA_8X8] = vesk_quant_last_nonzero64;
    qf->level_run[VESK_CAT_LUMA_AC] = vesk_quant_level_run15;
    qf->level_run[VESK_CAT_LUMA_4X4] = vesk_quant_level_run16;
    qf->level_run[VESK_CAT_CHROMA_DC] = vesk_quant_level_run4;

    // Runs after the portable pointers are in place, so a slot it leaves alone keeps a routine,
    // and before the copies below, so they pick up its choices.
    vesk_quant_init_x86(cpu, qf, h->param.cqm_preset == 0);

    // Categories that share a routine follow whatever was chosen above.
    qf->last_nonzero[VESK_CAT_LUMA_DC] = qf->last_nonzero[VESK_CAT_LUMA_4X4];
    qf->last_nonzero[VESK_CAT_CHROMA_AC] = qf->last_nonzero[VESK_CAT_LUMA_AC];
    qf->level_run[VESK_CAT_LUMA_DC] = qf->level_run[VESK_CAT_LUMA_4X4];
    qf->level_run[VESK_CAT_CHROMA_AC] = qf->level_run[VESK_CAT_LUMA_AC];
}
