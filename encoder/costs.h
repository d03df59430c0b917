// Lagrange multipliers by QP and the per-lambda cost tables of vectors and reference indices.
#ifndef VESK_ENCODER_COSTS_H
#define VESK_ENCODER_COSTS_H

#include <cstdint>

#include "common/common.h"

// Lambdas reach 91 at QP 51, so every per-lambda array has 92 rows.
constexpr int VESK_LAMBDA_COUNT = 92;
// Vector-component differences priced by a cost_mv table: -16384..16384 quarter pels.
constexpr int VESK_COST_MV_RANGE = 16384;
// Full-pel offsets of a cost_mv_fpel phase table: -4096..4095.
constexpr int VESK_COST_MV_FPEL_RANGE = 4096;

// round(2^((qp - 12) / 6)), at least 1: the lambda of SAD/SATD decisions.
inline constexpr uint16_t vesk_lambda_tab[64] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 6, 6, 7, 8, 9,
    10, 11, 13, 14, 16, 18, 20, 23, 25, 29, 32, 36, 40, 45, 51, 57,
    64, 72, 81, 91, 102, 114, 128, 144, 161, 181, 203, 228, 256, 287, 323, 362,
};

// floor(0.9 * 256 * 2^((qp - 12) / 3)): lambda squared in 8.8 fixed point for rate-distortion decisions.
inline constexpr uint32_t vesk_lambda2_tab[64] = {
    14, 18, 22, 28, 36, 45, 57, 72,
    91, 115, 145, 182, 230, 290, 365, 460,
    580, 731, 921, 1161, 1462, 1843, 2322, 2925,
    3686, 4644, 5851, 7372, 9289, 11703, 14745, 18578,
    23407, 29491, 37156, 46814, 58982, 74313, 93628, 117964,
    148626, 187257, 235929, 297252, 374514, 471859, 594505, 749029,
    943718, 1189010, 1498059, 1887436, 2378021, 2996119, 3774873, 4756042,
    5992238, 7549747, 9512085, 11984476, 15099494, 19024170, 23968953, 30198988,
};

// Trellis lambdas by QP: row 0 inter blocks, row 1 intra blocks.
inline constexpr uint32_t vesk_trellis_lambda2_tab[2][64] = {
    {
        46, 58, 73, 92, 117, 147, 185, 233,
        294, 370, 466, 587, 740, 932, 1174, 1480,
        1864, 2349, 2959, 3728, 4697, 5918, 7457, 9395,
        11837, 14914, 18790, 23674, 29828, 37581, 47349, 59656,
        75163, 94699, 119313, 150326, 189399, 238627, 300652, 378798,
        477255, 601304, 757596, 954511, 1202608, 1515192, 1909022, 2405217,
        3030384, 3818045, 4810435, 6060769, 7636091, 9620872, 12121539, 15272182,
        19241743, 24243077, 30544363, 38483486, 48486154, 61088726, 76966972, 96972308,
    },
    {
        27, 34, 43, 54, 68, 86, 108, 136,
        172, 216, 273, 343, 433, 545, 687, 865,
        1090, 1374, 1731, 2180, 2747, 3461, 4361, 5494,
        6922, 8721, 10988, 13844, 17442, 21976, 27688, 34885,
        43953, 55377, 69771, 87906, 110755, 139543, 175813, 221511,
        279087, 351627, 443023, 558174, 703255, 886046, 1116348, 1406511,
        1772093, 2232697, 2813022, 3544186, 4465396, 5626046, 7088374, 8930791,
        11252092, 14176748, 17861583, 22504184, 28353495, 35723165, 45008368, 56706990,
    },
};

// Chroma distortion weight in 8.8 fixed point by luma QP - chroma QP + 12 (256 at equal QPs).
inline constexpr uint16_t vesk_chroma_lambda2_offset_tab[37] = {
    16, 20, 25, 32, 40, 50, 64, 80, 101, 128, 161, 203, 256,
    322, 406, 512, 645, 812, 1024, 1290, 1625, 2048, 2580, 3250, 4096, 5160,
    6501, 8192, 10321, 13003, 16384, 20642, 26007, 32768, 41285, 52015, 65535,
};

// [lambda][row][ref_idx]: row 0 one active reference (free), row 1 two (one bit), row 2 three
// or more (the ue(v) length). The row is clip3(active references - 1, 0, 2).
extern int16_t vesk_ref_cost_tab[VESK_LAMBDA_COUNT][3][33];

// Builds the tables of lambda vesk_lambda_tab[qp] unless they exist: 0, or -1 when an allocation fails.
int vesk_analyse_cost_tables_init(vesk_encoder_t *h, int qp);
void vesk_analyse_cost_tables_free(vesk_encoder_t *h);

#endif
