// Quantisation matrices: the default lists, the matrix file and the per-QP quantisation tables.
#ifndef VESK_COMMON_CQM_H
#define VESK_COMMON_CQM_H

#include <array>
#include <cstdint>

#include "vesk.h"

// Chroma QP by luma QP (H.264 Table 8-15) for indices -12..63, stored from index 0:
// vesk_chroma_qp_table[qp + 12]; below 0 gives 0, above 51 gives 39.
extern const uint8_t vesk_chroma_qp_table[76];

// Dequantisation values by QP class and position class (H.264 8.5.9); a flat matrix scales
// them by 16. The position classes of coefficient k (layout u*N + v): 4x4 0 where u and v are
// even, 1 where one is odd, 2 where both are; 8x8 as the columns of vesk_dequant8_norm.
inline constexpr int vesk_dequant4_norm[6][3] = {{10, 13, 16}, {11, 14, 18}, {13, 16, 20},
                                                 {14, 18, 23}, {16, 20, 25}, {18, 23, 29}};
inline constexpr int vesk_dequant8_norm[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26},
                                                 {26, 23, 42, 24, 33, 31}, {28, 25, 45, 26, 35, 33},
                                                 {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};
constexpr int vesk_cqm_class4(int k) { return (k & 1) + ((k >> 2) & 1); }
constexpr int vesk_cqm_class8(int k)
{
    constexpr uint8_t classes[16] = {0, 3, 4, 3, 3, 1, 5, 1, 4, 5, 2, 5, 3, 1, 5, 1};
    return classes[((k >> 1) & 12) | (k & 3)];
}

// H.264 8.5.6, the frame zigzag scans as (x, y) positions, stored transposed (x * n + y)
// to match the column-by-column layout of the lists.
template <int N>
constexpr std::array<uint8_t, N * N> vesk_zigzag_transposed()
{
    std::array<uint8_t, N * N> z{};
    int i = 0;
    for (int s = 0; s <= 2 * (N - 1); s++) {
        for (int t = 0; t <= s; t++) {
            int x = (s & 1) ? s - t : t;
            int y = s - x;
            if (x < N && y < N)
                z[i++] = (uint8_t)(x * N + y);
        }
    }
    return z;
}

// Default scaling lists (H.264 Tables 7-3 and 7-4) and the flat ones, column by column.
extern const uint8_t vesk_cqm_jvt4i[16], vesk_cqm_jvt4p[16];
extern const uint8_t vesk_cqm_jvt8i[64], vesk_cqm_jvt8p[64];
extern const uint8_t vesk_cqm_flat16[64];

int vesk_cqm_parse_file(vesk_encoder_t *h, const char *filename);
int vesk_cqm_parse_list(vesk_encoder_t *h, const char *buf, const char *name, uint8_t *cqm, const uint8_t *jvt,
                        int length);

// Builds from h->pps->scaling_list (column by column), for the lists in PPS order
// (4x4: intra Y, inter Y, intra C, inter C; 8x8: intra Y, inter Y):
//   quant4_mult[list][qp 0..51][16]     uint16 forward multiplier
//   quant4_offset[list][qp 0..51][16]   uint16 rounding offset (dead zone)
//   dequant4_scale[list][qp % 6][16]    int    dequantisation scale
//   unquant4_scale[list][qp 0..51][16]  int    2^(qp/6 + 23) / multiplier base, for trellis
// and the same with 64 positions for quant8_*, dequant8_scale, unquant8_scale (2^(qp/6 + 24)).
// Positions are column by column, the coefficient layout of the transforms.
int vesk_cqm_init(vesk_encoder_t *h);
void vesk_cqm_delete(vesk_encoder_t *h);

#endif
