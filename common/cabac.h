// CABAC arithmetic coder: context initialisation, decisions, bypass and terminating bins, flush.
// The low register is kept wide so that finished bits wait in it; whole bytes are emitted and
// carries resolved through a count of held-back 0xFF bytes. The same record, used on a copy,
// prices bins in 1/256 bit for rate-distortion decisions (i_bits_q8 and state only).
#ifndef VESK_COMMON_CABAC_H
#define VESK_COMMON_CABAC_H

#include <cstdint>

struct vesk_encoder_t;

constexpr int VESK_CABAC_CONTEXT_COUNT = 460;

struct vesk_cabac_t
{
    int32_t i_low;               // low 10 bits: codILow; above them the bits not yet emitted and a carry
    int32_t i_range;             // codIRange, 256..510 between operations
    int32_t i_queue;             // waiting bits above the register minus 8; a byte goes out at 0 or more
    int32_t i_bytes_outstanding; // 0xFF bytes held back until a carry is ruled out
    uint8_t *p_start;
    uint8_t *p;
    uint8_t *p_end;
    int32_t b_overflow;          // set when output would pass p_end; that output is dropped

    // Counting copies take both of these from the slice coder in one block copy: keep them adjacent.
    int32_t i_bits_q8;
    uint8_t state[VESK_CABAC_CONTEXT_COUNT]; // 2 * (63 - pStateIdx) + valMPS per ctxIdx
};

// Table 9-44, rows reversed so that state >> 1 indexes them.
inline constexpr uint8_t vesk_cabac_range_lps[64][4] = {
    {2, 2, 2, 2},
    {6, 7, 8, 9},
    {6, 7, 9, 10},
    {6, 8, 9, 11},
    {7, 8, 10, 11},
    {7, 9, 10, 12},
    {7, 9, 11, 12},
    {8, 9, 11, 13},
    {8, 10, 12, 14},
    {9, 11, 12, 14},
    {9, 11, 13, 15},
    {10, 12, 14, 16},
    {10, 12, 15, 17},
    {11, 13, 15, 18},
    {11, 14, 16, 19},
    {12, 14, 17, 20},
    {12, 15, 18, 21},
    {13, 16, 19, 22},
    {14, 17, 20, 23},
    {14, 18, 21, 24},
    {15, 19, 22, 25},
    {16, 20, 23, 27},
    {17, 21, 25, 28},
    {18, 22, 26, 30},
    {19, 23, 27, 31},
    {20, 24, 29, 33},
    {21, 26, 30, 35},
    {22, 27, 32, 37},
    {23, 28, 33, 39},
    {24, 30, 35, 41},
    {26, 31, 37, 43},
    {27, 33, 39, 45},
    {29, 35, 41, 48},
    {30, 37, 43, 50},
    {32, 39, 46, 53},
    {33, 41, 48, 56},
    {35, 43, 51, 59},
    {37, 45, 54, 62},
    {39, 48, 56, 65},
    {41, 50, 59, 69},
    {43, 53, 63, 72},
    {46, 56, 66, 76},
    {48, 59, 69, 80},
    {51, 62, 73, 85},
    {53, 65, 77, 89},
    {56, 69, 81, 94},
    {59, 72, 86, 99},
    {62, 76, 90, 104},
    {66, 80, 95, 110},
    {69, 85, 100, 116},
    {73, 89, 105, 122},
    {77, 94, 111, 128},
    {81, 99, 117, 135},
    {85, 104, 123, 142},
    {90, 110, 130, 150},
    {95, 116, 137, 158},
    {100, 122, 144, 166},
    {105, 128, 152, 175},
    {111, 135, 160, 185},
    {116, 142, 169, 195},
    {123, 150, 178, 205},
    {128, 158, 187, 216},
    {128, 167, 197, 227},
    {128, 176, 208, 240},
};

// Table 9-45 in the stored numbering; [state][bin].
inline constexpr uint8_t vesk_cabac_transition[128][2] = {
    {0, 0}, {1, 1}, {2, 50}, {51, 3}, {2, 50}, {51, 3}, {4, 52}, {53, 5},
    {6, 52}, {53, 7}, {8, 52}, {53, 9}, {10, 54}, {55, 11}, {12, 54}, {55, 13},
    {14, 54}, {55, 15}, {16, 56}, {57, 17}, {18, 56}, {57, 19}, {20, 56}, {57, 21},
    {22, 58}, {59, 23}, {24, 58}, {59, 25}, {26, 60}, {61, 27}, {28, 60}, {61, 29},
    {30, 60}, {61, 31}, {32, 62}, {63, 33}, {34, 62}, {63, 35}, {36, 64}, {65, 37},
    {38, 66}, {67, 39}, {40, 66}, {67, 41}, {42, 66}, {67, 43}, {44, 68}, {69, 45},
    {46, 68}, {69, 47}, {48, 70}, {71, 49}, {50, 72}, {73, 51}, {52, 72}, {73, 53},
    {54, 74}, {75, 55}, {56, 74}, {75, 57}, {58, 76}, {77, 59}, {60, 78}, {79, 61},
    {62, 78}, {79, 63}, {64, 80}, {81, 65}, {66, 82}, {83, 67}, {68, 82}, {83, 69},
    {70, 84}, {85, 71}, {72, 84}, {85, 73}, {74, 88}, {89, 75}, {76, 88}, {89, 77},
    {78, 90}, {91, 79}, {80, 90}, {91, 81}, {82, 94}, {95, 83}, {84, 94}, {95, 85},
    {86, 96}, {97, 87}, {88, 96}, {97, 89}, {90, 100}, {101, 91}, {92, 100}, {101, 93},
    {94, 102}, {103, 95}, {96, 104}, {105, 97}, {98, 104}, {105, 99}, {100, 108}, {109, 101},
    {102, 108}, {109, 103}, {104, 110}, {111, 105}, {106, 112}, {113, 107}, {108, 114}, {115, 109},
    {110, 116}, {117, 111}, {112, 118}, {119, 113}, {114, 118}, {119, 115}, {116, 122}, {123, 117},
    {118, 122}, {123, 119}, {120, 124}, {125, 121}, {122, 126}, {127, 123}, {124, 127}, {126, 125},
};

// Smallest shift that lifts the range back to 256 or more, by range >> 3.
inline constexpr uint8_t vesk_cabac_renorm_shift[64] = {
    6, 5, 4, 4, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

// Cost of a bin in 1/256 bit by state XOR bin: even indices price the MPS, odd ones the LPS.
inline constexpr uint16_t vesk_cabac_entropy[128] = {
    7, 1469, 7, 1449, 8, 1430, 8, 1411, 9, 1392, 9, 1372, 10, 1353, 10, 1334,
    11, 1315, 11, 1295, 12, 1276, 12, 1257, 13, 1238, 14, 1218, 15, 1199, 15, 1180,
    16, 1161, 17, 1141, 18, 1122, 19, 1103, 20, 1084, 21, 1064, 22, 1045, 24, 1026,
    25, 1007, 26, 987, 28, 968, 29, 949, 31, 930, 33, 910, 35, 891, 37, 872,
    39, 853, 41, 833, 43, 814, 46, 795, 48, 776, 51, 756, 54, 737, 57, 718,
    60, 699, 64, 679, 68, 660, 72, 641, 76, 622, 80, 602, 85, 583, 90, 564,
    96, 545, 102, 525, 108, 506, 115, 487, 122, 468, 130, 448, 139, 429, 148, 410,
    157, 391, 168, 371, 180, 352, 192, 333, 206, 314, 221, 295, 238, 275, 256, 256,
};

// Exp-Golomb prefix patterns: entry m is 2^(2m+1) - 3 * 2^m modulo 2^32.
inline constexpr uint32_t vesk_cabac_ueg_prefix[16] = {
    0xFFFFFFFF, 0x00000002, 0x00000014, 0x00000068, 0x000001D0, 0x000007A0, 0x00001F40, 0x00007E80,
    0x0001FD00, 0x0007FA00, 0x001FF400, 0x007FE800, 0x01FFD000, 0x07FFA000, 0x1FFF4000, 0x7FFE8000,
};

extern const int8_t vesk_cabac_context_init_i[VESK_CABAC_CONTEXT_COUNT][2];
extern const int8_t vesk_cabac_context_init_pb[3][VESK_CABAC_CONTEXT_COUNT][2];

// slice_type in the H.264 numbering (P 0, B 1, I 2); qp already clipped to 0..51; model = cabac_init_idc.
void vesk_cabac_context_init(vesk_cabac_t *cb, int slice_type, int qp, int model);
void vesk_cabac_coder_start(vesk_cabac_t *cb, uint8_t *start, uint8_t *end);
void vesk_cabac_coder_reset(vesk_cabac_t *cb);
void vesk_cabac_encode_ueg_bypass(vesk_cabac_t *cb, int k, int value);
void vesk_cabac_coder_flush(vesk_encoder_t *h, vesk_cabac_t *cb);

// Emits the waiting byte (call only with i_queue >= 0). A carry goes into the last byte written,
// which after start or reset is never needed: the first byte of a coded stretch cannot carry.
static inline void vesk_cabac_put_byte(vesk_cabac_t *cb)
{
    int out = cb->i_low >> (cb->i_queue + 10);
    cb->i_low &= (0x400 << cb->i_queue) - 1;
    cb->i_queue -= 8;

    if ((out & 0xff) == 0xff)
    {
        cb->i_bytes_outstanding++;
        return;
    }
    int carry = out >> 8;
    // Once output has been dropped nothing more is written: a later carry would belong to a
    // dropped byte, and the slice writer re-encodes into a larger buffer anyway.
    if (cb->b_overflow || cb->p_end - cb->p < cb->i_bytes_outstanding + 1)
    {
        cb->b_overflow = 1;
        cb->i_bytes_outstanding = 0;
        return;
    }
    if (carry)
        cb->p[-1]++;
    uint8_t fill = (uint8_t)(carry - 1);
    for (; cb->i_bytes_outstanding > 0; cb->i_bytes_outstanding--)
        *cb->p++ = fill;
    *cb->p++ = (uint8_t)out;
}

static inline void vesk_cabac_encode_decision(vesk_cabac_t *cb, int ctx, int b)
{
    int s = cb->state[ctx];
    int lps = vesk_cabac_range_lps[s >> 1][(cb->i_range >> 6) - 4];
    cb->i_range -= lps;
    if (b != (s & 1))
    {
        cb->i_low += cb->i_range;
        cb->i_range = lps;
    }
    cb->state[ctx] = vesk_cabac_transition[s][b];
    int shift = vesk_cabac_renorm_shift[cb->i_range >> 3];
    cb->i_range <<= shift;
    cb->i_low <<= shift;
    cb->i_queue += shift;
    if (cb->i_queue >= 0)
        vesk_cabac_put_byte(cb);
}

static inline void vesk_cabac_encode_bypass(vesk_cabac_t *cb, int b)
{
    cb->i_low = (cb->i_low << 1) + (b ? cb->i_range : 0);
    cb->i_queue += 1;
    if (cb->i_queue >= 0)
        vesk_cabac_put_byte(cb);
}

// Bin 0 of the terminating context; the usual case needs no renormalisation.
static inline void vesk_cabac_encode_terminal(vesk_cabac_t *cb)
{
    cb->i_range -= 2;
    if (cb->i_range >= 256)
        return;
    cb->i_low <<= 1;
    cb->i_range <<= 1;
    cb->i_queue += 1;
    if (cb->i_queue >= 0)
        vesk_cabac_put_byte(cb);
}

// Bits spent so far; differences of it measure stretches of syntax.
static inline int vesk_cabac_pos(const vesk_cabac_t *cb)
{
    return cb->i_queue + 8 * (int)(cb->p - cb->p_start + cb->i_bytes_outstanding);
}

#endif
