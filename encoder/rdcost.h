// Rate-distortion cost of the current macroblock and the psychovisual distortion of its blocks.
#ifndef VESK_ENCODER_RDCOST_H
#define VESK_ENCODER_RDCOST_H

#include <cstdint>

#include "common/common.h"
#include "encoder/me.h" // VESK_COST_MAX, the cost that means "not available"

// A priced candidate is saturated below VESK_COST_MAX, so it always beats one not priced.

// (lambda * strength * energy difference + 128) >> 8 in 64 bits, saturated below VESK_COST_MAX:
// at the largest strengths and lambdas the product passes 2^31.
int vesk_rd_psy_term(int psy_lambda, int psy_strength, int64_t diff);

// SSD plus, for luma with psychovisual rate-distortion on, the texture-energy term of block
// size `size` (VESK_BLOCK_*) at pixel (x, y) of plane p (0 luma, 1 U, 2 V).
int vesk_rd_distortion(vesk_encoder_t *h, int size, int p, int x, int y);

// Start of a macroblock: clears the source-energy caches (the small-block one too with
// b_sub8x8) and, for the psychovisual trellis, builds the source transforms.
void vesk_rd_mb_init(vesk_encoder_t *h, int b_sub8x8);

// Encodes and reconstructs the macroblock as decided and returns distortion + rate:
// (bits x lambda2 + 128) >> 8 for CAVLC, (bits/256 x lambda2 + 32768) >> 16 for CABAC,
// (lambda2 + 128) >> 8 for a macroblock that became a skip. The type and transform flag are
// back to their values at entry; coefficients, CBP and reconstruction are those of this encode.
int vesk_rd_cost_mb(vesk_encoder_t *h, int lambda2);

// The CABAC macroblock layer priced on cb (no skip flag, no end of slice, no I_PCM): the same
// bins as the writer, some priced without moving their contexts. Adds to cb->i_bits_q8.
void vesk_cabac_size_mb(vesk_encoder_t *h, vesk_cabac_t *cb);

#endif
