// Mode decision of one macroblock: quantiser and multipliers, intra analysis at every
// rate-distortion level, the quantiser search and the write-back of the decision.
//
// P and B macroblocks are decided by the inter analysis (encoder/analyse_inter.h), which
// compares them with intra itself.
#ifndef VESK_ENCODER_ANALYSE_H
#define VESK_ENCODER_ANALYSE_H

#include <cstdint>

#include "common/common.h"
#include "encoder/rdcost.h"

// Results of one reference list's searches (inter analysis).
struct vesk_mb_analysis_list_t
{
    int i_rd16x16;
    vesk_me_t me16x16;
    vesk_me_t bi16x16;
    int i_cost8x8;
    alignas(4) int16_t mvc[32][5][2];  // per reference: the 16x16 vector, then those of the four 8x8
    vesk_me_t me8x8[4];
    int i_cost4x4[4];
    vesk_me_t me4x4[4][4];
    int i_cost8x4[4];
    vesk_me_t me8x4[4][2];
    int i_cost4x8[4];
    vesk_me_t me4x8[4][2];
    int i_cost16x8;
    vesk_me_t me16x8[2];
    int i_cost8x16;
    vesk_me_t me8x16[2];
};

// The analysis record of one macroblock (the intra part and the shared set-up; the inter
// results come with the inter analysis). Every cost starts at VESK_COST_MAX.
struct vesk_mb_analysis_t
{
    int i_lambda;
    int i_lambda2;
    int i_qp;
    const uint16_t *p_cost_mv;
    const int16_t *p_cost_ref[2];
    int i_rd_level;  // 0 none, 1 mode decision, 2 also refinement, 3 also the quantiser search
    int b_fast_intra;
    int b_force_intra;
    int b_avoid_topright;
    int b_try_skip;

    int i_cost_i16x16;
    int i_cost_i16x16_mode[7];
    int i_mode_i16x16;
    int i_cost_i8x8;
    int i_cbp_i8x8;
    int i_cost_i8x8_mode[12][4];
    int i_mode_i8x8[4];
    int i_cost_i4x4;
    int i_mode_i4x4[16];
    int i_cost_pcm;

    int i_cost_chroma;
    int i_cost_chroma_mode[7];
    int i_mode_chroma;

    // Inter results (encoder/analyse_inter.cpp).
    vesk_mb_analysis_list_t l0;
    vesk_mb_analysis_list_t l1;
    int i_satd8x8[3][4];
    int i_cost_est16x8[2];
    int i_cost_est8x16[2];
    int i_cost16x16bi;
    int i_cost16x16direct;
    int i_rd16x16bi;
    int i_rd16x16direct;
    int b_direct_available;
    // B partitions: 8x8 quarters (direct, list 0, list 1 or both), 16x8 and 8x16 halves.
    int i_cost8x8bi;
    int i_cost8x8direct[4];
    int i_cost16x8bi;
    int i_cost8x16bi;
    int i_rd8x8bi;
    int i_rd16x8bi;
    int i_rd8x16bi;
    int i_part16x8[2];  // sub-partition code of each half: SUB_L0_8x8, SUB_L1_8x8 or SUB_BI_8x8
    int i_part8x16[2];
    int i_type16x8;
    int i_type8x16;
};

// Prediction mode as coded: the DC variants code as DC.
int vesk_pred_mode_fix_i16(int mode);
int vesk_pred_mode_fix_chroma(int mode);
int vesk_pred_mode_fix_i4(int mode);

void vesk_mb_analyse(vesk_encoder_t *h);
// Weights the list-0 reference rows that the analysis may search, down to luma row `end`.
void vesk_analyse_weight_reference_rows(vesk_encoder_t *h, int end);
void vesk_analyse_update_cache(vesk_encoder_t *h, vesk_mb_analysis_t *a);

// Intra analysis. i_inter_cost is the best inter cost so far (VESK_COST_MAX when none).
void vesk_analyse_intra_luma(vesk_encoder_t *h, vesk_mb_analysis_t *a, int i_inter_cost);
void vesk_analyse_intra_chroma(vesk_encoder_t *h, vesk_mb_analysis_t *a);
void vesk_analyse_intra_rd(vesk_encoder_t *h, vesk_mb_analysis_t *a, int i_ceiling);
void vesk_analyse_intra_rd_refine(vesk_encoder_t *h, vesk_mb_analysis_t *a);

// Rate-distortion costs of one intra block or of the intra chroma, as distortion x 256 + bits x
// lambda2 (CABAC: (bits/256 x lambda2 + 128) >> 8). The prediction must be in place.
uint64_t vesk_rd_cost_i4x4(vesk_encoder_t *h, int lambda2, int block, int mode);
uint64_t vesk_rd_cost_i8x8(vesk_encoder_t *h, int lambda2, int block, int mode);
uint64_t vesk_rd_cost_chroma_intra(vesk_encoder_t *h, int lambda2, int mode, int b_dct);

// Quantiser search of the highest rate-distortion level around mb.i_qp; leaves the chosen QP
// (and transform size) in mb. `rd_cost` prices the macroblock at mb.i_qp and leaves its CBP.
void vesk_analyse_qp_search(vesk_encoder_t *h, vesk_mb_analysis_t *a,
                            int (*rd_cost)(vesk_encoder_t *, int) = vesk_rd_cost_mb);

// Mode lists by neighbour bits, each ended by -1 (exposed for the tests).
const int8_t *vesk_analyse_i16x16_modes(int neighbours);
const int8_t *vesk_analyse_chroma_modes(int neighbours);
const int8_t *vesk_analyse_i4x4_modes(int neighbours, int b_avoid_topright);

#endif
