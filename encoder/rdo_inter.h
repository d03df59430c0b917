// Rate-distortion pricing of single inter partitions and the refinements of motion vectors that
// use it: encode the partition from the prediction in the reconstruction buffer, measure it and
// count its bits with the counting twins of the entropy writers.
#ifndef VESK_ENCODER_RDO_INTER_H
#define VESK_ENCODER_RDO_INTER_H

#include <cstdint>

#include "common/common.h"
#include "encoder/me.h"

// Starting best of the 64-bit partition costs.
constexpr uint64_t VESK_COST_MAX64 = 1ull << 60;

// Per macroblock type, list and partition: whether the partition predicts from that list
// (zero for the types whose lists come per 8x8 quarter).
extern const uint8_t vesk_mb_type_list_use[19][2][2];
// Per sub-partition code 0..16: whether list 0 and whether list 1 is used.
extern const uint8_t vesk_sub_list_use[17][2];
// Luma reconstruction-buffer offset of each 4x4 block.
extern const int vesk_block_fdec_offset[16];

// Cost of the partition of size i_pixel whose first 4x4 block is i4, its prediction already in
// the reconstruction buffer. 16x16: the macroblock cost; other sizes: distortion x 256 plus bits
// times i_lambda2 (8 fractional bits).
uint64_t vesk_rd_cost_part(vesk_encoder_t *h, int i_lambda2, int i4, int i_pixel);
// One 8x8 quarter (first 4x4 block i4) of a P_8x8 candidate with its sub-partition: the same
// measure as the 8x8 partition cost.
uint64_t vesk_rd_cost_8x8(vesk_encoder_t *h, int i_lambda2, int i4);

// Quarter-pel refinement of one list's vector of a partition by rate-distortion cost; leaves the
// vector and its difference in the cache.
void vesk_me_refine_qpel_rd(vesk_encoder_t *h, vesk_me_t *m, int i_lambda2, int i4, int i_list);
// Joint refinement of both vectors of the bi-predicted partition with first quarter i8.
void vesk_me_refine_bidir_rd(vesk_encoder_t *h, vesk_me_t *m0, vesk_me_t *m1, int i_weight, int i8, int i_lambda2);

#endif
