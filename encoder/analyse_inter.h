// Inter analysis of P and B macroblocks: skip detection, the 16x16 search over every list-0 reference,
// the 8x8 partitions, quarter-pel and rate-distortion refinement, and the comparison with intra.
#ifndef VESK_ENCODER_ANALYSE_INTER_H
#define VESK_ENCODER_ANALYSE_INTER_H

#include "encoder/analyse.h"

// The P-slice branch of the macroblock analysis after the driver's set-up (vector limits
// included). Returns 1 when the
// decision is final and written (an early skip: the driver's final steps are not run), 0 when
// the driver goes on with its final steps, 2 when a forced-intra macroblock has been masked (its
// source replaced by the reconstruction of its inter decision) and goes to the intra path.
int vesk_analyse_p(vesk_encoder_t *h, vesk_mb_analysis_t *a);

// The B-slice branch (direct and skip, 16x16 from list 0, list 1 or both, 8x8, 16x8 and 8x16,
// against intra); same result as vesk_analyse_p.
int vesk_analyse_b(vesk_encoder_t *h, vesk_mb_analysis_t *a);
// Rate-distortion re-pricing of the B candidates whose cost lies within the bound.
void vesk_analyse_b_rd(vesk_encoder_t *h, vesk_mb_analysis_t *a, int i_satd_bound);
// B pieces: the 16x16 search of both lists with the bi-predicted pair (leaves type B_SKIP when the
// fast skip decided); the 8x8 quarters; the 16x8 and 8x16 halves against the best cost so far;
// the cache write of one half (with b_clear_mvd the unused list's vector differences are
// cleared); the joint refinement of the decision's bi-predicted partitions.
void vesk_analyse_b_16x16(vesk_encoder_t *h, vesk_mb_analysis_t *a);
void vesk_analyse_b_8x8(vesk_encoder_t *h, vesk_mb_analysis_t *a);
void vesk_analyse_b_16x8(vesk_encoder_t *h, vesk_mb_analysis_t *a, int best);
void vesk_analyse_b_8x16(vesk_encoder_t *h, vesk_mb_analysis_t *a, int best);
void vesk_analyse_store_b16x8(vesk_encoder_t *h, const vesk_mb_analysis_t *a, int i, int b_clear_mvd);
void vesk_analyse_store_b8x16(vesk_encoder_t *h, const vesk_mb_analysis_t *a, int i, int b_clear_mvd);
void vesk_analyse_b_bidir_refine(vesk_encoder_t *h, vesk_mb_analysis_t *a);

// Chroma cost (mode-decision comparison of U and V) of the sub-8x8 partition i_pixel
// (VESK_BLOCK_8X4, VESK_BLOCK_4X8 or VESK_BLOCK_4X4) of 8x8 block i8, predicted by the list-0
// records of that shape from the reference's interleaved chroma plane p_fref (at the macroblock).
int vesk_analyse_sub8x8_chroma_cost(vesk_encoder_t *h, vesk_mb_analysis_t *a, pixel *p_fref, int i8, int i_pixel);

// Rate-distortion re-pricing of the P candidates whose cost lies within the bound (the sub-8x8
// choice of each 8x8 block included).
void vesk_analyse_p_rd(vesk_encoder_t *h, vesk_mb_analysis_t *a, int i_satd_bound);

// Writes an inter decision (P_L0, P_8x8, P_SKIP, B_DIRECT, B_SKIP, the B 16x16, 16x8, 8x16 and
// 8x8 types) into the cache; 0 for any other type.
int vesk_analyse_update_cache_inter(vesk_encoder_t *h, vesk_mb_analysis_t *a);

// Final step of an inter decision after its write-back: halves with one vector and reference
// become one 16x16 partition (rate-distortion level 2 and above).
void vesk_analyse_inter_final(vesk_encoder_t *h, const vesk_mb_analysis_t *a);

#endif
