// Trellis quantisation: levels of one transform block chosen by distortion plus lambda times the
// bits of the slice's entropy coder (a dynamic programme over the CABAC level-coding state, or a
// greedy search priced by CAVLC bit counting), with the psychovisual term.
#ifndef VESK_ENCODER_TRELLIS_H
#define VESK_ENCODER_TRELLIS_H

#include <cstdint>

#include "common/common.h"

// Psychovisual weights by coefficient index (4x4: 4x + y, 8x8: 8x + y).
extern const uint16_t vesk_psy_weight4_tab[16];
extern const uint16_t vesk_psy_weight8_tab[64];

// The entry points take unquantised transform coefficients in the coefficient layout and leave
// signed levels there; the matrix set is 0 intra luma, 1 inter luma, 2 intra chroma, 3 inter
// chroma (8x8: 0 intra, 1 inter) and qp indexes its multiplier and scale tables. They return 1
// when the block keeps a nonzero level; on 0 the block is all zero (the AC blocks included
// their DC position).
// Luma 8x8 (category 5), block 0..3 of the macroblock.
int vesk_trellis_quant_8x8(vesk_encoder_t *h, int16_t dct[64], int i_quant_cat, int i_qp, int b_intra, int idx);
// Luma 4x4 (category 2), intra 16x16 luma AC (1) or chroma AC (4); idx is the block's number in
// the neighbour cache (luma 0..15, chroma AC 16..23), whose neighbours give the CAVLC token
// class. Position 0 of an AC block is left as it is unless the result is 0.
int vesk_trellis_quant_4x4(vesk_encoder_t *h, int16_t dct[16], int i_quant_cat, int i_qp, int i_ctx_block_cat,
                           int b_intra, int b_chroma, int idx);
// Intra 16x16 luma DC (category 0, 16 values) or chroma DC (3, 4 values).
int vesk_trellis_quant_dc(vesk_encoder_t *h, int16_t *dct, int i_quant_cat, int i_qp, int i_ctx_block_cat,
                          int b_intra, int b_chroma);

// Source transforms of the psychovisual term: with b_both the 8x8 and the 4x4 transforms of the
// macroblock's luma, else only the size that mb.b_transform_8x8 selects.
void vesk_psy_trellis_init(vesk_encoder_t *h, int b_both);

#endif
