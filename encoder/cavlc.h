// CAVLC macroblock writer and its bit-counting twins.
#ifndef VESK_ENCODER_CAVLC_H
#define VESK_ENCODER_CAVLC_H

#include <cstdint>

#include "common/common.h"

// One precomputed level code: the code value and length at a suffix length, and the suffix
// length that follows the level.
struct vesk_level_token_t
{
    uint16_t i_bits;
    uint8_t i_size;
    uint8_t i_next;
};

// [suffix length 0..6][level + 64] for levels -64..63; built by vesk_cavlc_init_level_table.
extern vesk_level_token_t vesk_cavlc_level_token[7][128];

// (code, length) pairs of the standard's variable-length tables.
struct vesk_vlc_t
{
    uint8_t i_bits;
    uint8_t i_size;
};
// [nC class 0..4][total coefficients 0..16][trailing ones 0..3]; class 4 is chroma DC.
extern const vesk_vlc_t vesk_cavlc_coeff_token[5][17][4];
// [total coefficients - 1][total zeros]
extern const vesk_vlc_t vesk_cavlc_total_zeros[15][16];
extern const vesk_vlc_t vesk_cavlc_total_zeros_2x2_dc[3][4];
// [min(zeros left, 7) - 1][run]
extern const vesk_vlc_t vesk_cavlc_run_before[7][16];
// Code number of a coded_block_pattern (chroma * 16 + luma): [0] intra 4x4/8x8, [1] inter.
extern const uint8_t vesk_cavlc_cbp_to_code[2][48];
// Class of an nC value 0..16.
extern const uint8_t vesk_cavlc_nc_class[17];

void vesk_cavlc_init_level_table();

// Largest level magnitude the quantisation may leave in a block of a stream with this
// profile_idc. Below High profile a level escape has only 12 suffix bits, which every level of
// magnitude up to 2063 fits at any suffix length; macroblock encoding clamps levels to this bound
// before it reconstructs, so the writer never has to alter a level.
int vesk_cavlc_max_level(int profile_idc);
// Limits the n levels of a block to +-max_level in place; 1 when one was changed. Applied
// after quantisation and before dequantisation, so the reconstruction uses the levels written.
int vesk_cavlc_clamp_levels(int16_t *l, int n, int max_level);

// Writer. All but vesk_cavlc_write_mb expect the caller to have checked that the block has
// coefficients (vesk_cavlc_write_residual) or that the element is present.
void vesk_cavlc_write_mb(vesk_encoder_t *h);
int vesk_cavlc_write_residual(vesk_encoder_t *h, int i_cat, const int16_t *l, int i_nc_class);
int vesk_cavlc_write_level_escape(vesk_encoder_t *h, int i_suffix_length, int level);
void vesk_cavlc_write_qp_delta(vesk_encoder_t *h);
void vesk_cavlc_write_mvd(vesk_encoder_t *h, int i_list, int idx, int i_width);

// Counting twins: they add code lengths to h->out.bs.i_bits_encoded and store nothing.
// vesk_cavlc_size_partition takes a VESK_BLOCK_* size: 16x8, 8x16, or 8x8 and below.
int vesk_cavlc_size_mb(vesk_encoder_t *h);
int vesk_cavlc_size_partition(vesk_encoder_t *h, int i8, int i_pixel);
int vesk_cavlc_size_luma8x8(vesk_encoder_t *h, int i8_first, int i8_last);
int vesk_cavlc_size_residual(vesk_encoder_t *h, int i_cat, const int16_t *l, int i_nc_class);
int vesk_cavlc_size_level_escape(vesk_encoder_t *h, int i_suffix_length, int level);
void vesk_cavlc_size_qp_delta(vesk_encoder_t *h);
void vesk_cavlc_size_mvd(vesk_encoder_t *h, int i_list, int idx, int i_width);
void vesk_cavlc_size_sub8x8_mvd(vesk_encoder_t *h, int i8);

#endif
