// Mode decision of one macroblock: quantiser and multipliers, intra analysis at every
// rate-distortion level, the quantiser search and the write-back of the decision.
//
// P and B macroblocks are decided by the inter analysis, which is not built yet: until then
// they are analysed and coded as intra macroblocks, which every slice type allows.
#ifndef VESK_ENCODER_ANALYSE_H
#define VESK_ENCODER_ANALYSE_H

#include <cstdint>

#include "common/common.h"
#include "encoder/rdcost.h"

// The analysis record of one macroblock (the intra part and the shared set-up; the inter
// results come with the inter analysis). Every cost starts at VESK_COST_MAX.
struct vesk_mb_analysis_t
{
    int i_lambda;
    int i_lambda2;
    int i_qp;
    const uint16_t *p_cost_mv;
    const int16_t *p_cost_ref[2];
    int i_rd_level; // 0 none, 1 mode decision, 2 also refinement, 3 also the quantiser search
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

// Mode lists by neighbour bits, each ended by -1 (exposed for the tests).
const int8_t *vesk_analyse_i16x16_modes(int neighbours);
const int8_t *vesk_analyse_chroma_modes(int neighbours);
const int8_t *vesk_analyse_i4x4_modes(int neighbours, int b_avoid_topright);

#endif
