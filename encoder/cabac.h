// CABAC macroblock writer: the macroblock layer as context-coded bins on the slice's coder.
#ifndef VESK_ENCODER_CABAC_H
#define VESK_ENCODER_CABAC_H

#include <cstdint>

#include "common/common.h"

// Context bases of the residual syntax by block category 0..5; [0] frame, [1] field coded.
inline constexpr int vesk_cabac_significant_base[2][6] = {{105, 120, 134, 149, 152, 402},
                                                         {277, 292, 306, 321, 324, 436}};
inline constexpr int vesk_cabac_last_base[2][6] = {{166, 181, 195, 210, 213, 417},
                                                  {338, 353, 367, 382, 385, 451}};
inline constexpr int vesk_cabac_level_base[6] = {227, 237, 247, 257, 266, 426};
inline constexpr int vesk_cabac_coded_block_flag_base[5] = {85, 89, 93, 97, 101};
// Last scan position of each category: its coefficient is never flagged.
inline constexpr int vesk_cabac_last_position[6] = {15, 14, 15, 3, 14, 63};

// Table 9-43: significance increments of 8x8 positions (frame, field) and last increments.
inline constexpr uint8_t vesk_cabac_significant_8x8[2][63] = {
    {0,  1,  2,  3,  4,  5,  5,  4,  4,  3,  3,  4,  4,  4,  5,  5,  4,  4,  4,  4,  3,
     3,  6,  7,  7,  7,  8,  9,  10, 9,  8,  7,  7,  6,  11, 12, 13, 11, 6,  7,  8,  9,
     14, 10, 9,  8,  6,  11, 12, 13, 11, 6,  9,  14, 10, 9,  11, 12, 13, 11, 14, 10, 12},
    {0,  1,  1,  2,  2,  3,  3,  4,  5,  6,  7,  7,  7,  8,  4,  5,  6,  9,  10, 10, 8,
     11, 12, 11, 9,  9,  10, 10, 8,  11, 12, 11, 9,  9,  10, 10, 8,  11, 12, 11, 9,  9,
     10, 10, 8,  13, 13, 9,  9,  10, 10, 8,  13, 13, 9,  9,  10, 10, 14, 14, 14, 14, 14},
};
inline constexpr uint8_t vesk_cabac_last_8x8[63] = {
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8,
};

// Level coder nodes: 0..3 no level above 1 yet and that many levels of 1 (3 meaning 3 or
// more); 4..7 one, two, three, four or more levels above 1.
inline constexpr uint8_t vesk_cabac_level_first_inc[8] = {1, 2, 3, 4, 0, 0, 0, 0};
inline constexpr uint8_t vesk_cabac_level_other_inc[8] = {5, 5, 5, 5, 6, 7, 8, 9};
inline constexpr uint8_t vesk_cabac_level_next_eq1[8] = {1, 2, 3, 3, 4, 5, 6, 7};
inline constexpr uint8_t vesk_cabac_level_next_gt1[8] = {4, 4, 4, 4, 5, 6, 7, 7};
// Context increments of the mvd bins 1..8.
inline constexpr uint8_t vesk_cabac_mvd_inc[8] = {3, 4, 5, 6, 6, 6, 6, 6};

// Prediction modes as coded: the DC variants (left only, top only, 128) become DC.
inline constexpr uint8_t vesk_cabac_i16_mode_coded[7] = {0, 1, 2, 3, 2, 2, 2};
inline constexpr uint8_t vesk_cabac_chroma_mode_coded[7] = {0, 1, 2, 3, 0, 0, 0};
static inline int vesk_cabac_i4_mode_coded(int mode) { return mode >= 9 ? 2 : mode; }

// Partition used by each list for the B 16x16/16x8/8x16 types: bit 0 list 0, bit 1 list 1.
static inline int vesk_cabac_b_part_lists(int type, int part)
{
    int kind = part ? (type - B_L0_L0) % 3 : (type - B_L0_L0) / 3; // 0 L0, 1 L1, 2 both
    return kind == 0 ? 1 : kind == 1 ? 2 : 3;
}

// Last non-zero position of a block of the category; AC blocks are given the address of level 1.
int vesk_cabac_last_nonzero(const vesk_encoder_t *h, int cat, const int16_t *l);

// Context increments from the neighbour cache, shared with the counting twins.
int vesk_cabac_ref_idx_ctx(const vesk_encoder_t *h, int list, int idx);
int vesk_cabac_mvd_ctx(const vesk_encoder_t *h, int list, int idx, int comp);
int vesk_cabac_chroma_mode_ctx(const vesk_encoder_t *h);
// Size of ue(x) in bits for any x >= 0.
int vesk_ue_size(uint32_t x);

void vesk_cabac_write_skip_flag(vesk_encoder_t *h, int b_skip);
void vesk_cabac_write_mb(vesk_encoder_t *h, vesk_cabac_t *cb);
void vesk_cabac_write_intra_mb_type(vesk_encoder_t *h, vesk_cabac_t *cb, int type, int c0, int c1, int c2, int c3,
                                    int c4, int c5);
void vesk_cabac_write_ref_idx(vesk_encoder_t *h, vesk_cabac_t *cb, int list, int block);
// Returns min(|mvd x|, 33) + 256 * min(|mvd y|, 33) for the cache.
int vesk_cabac_write_mvd(vesk_encoder_t *h, vesk_cabac_t *cb, int list, int block, int width);
void vesk_cabac_write_residual(vesk_encoder_t *h, vesk_cabac_t *cb, int cat, const int16_t *l);

// Stores a packed mvd pair into the cache for a partition of w x hgt 4x4 blocks from block.
void vesk_cabac_mvd_fill(vesk_encoder_t *h, int list, int block, int w, int hgt, int mvd);

#endif
