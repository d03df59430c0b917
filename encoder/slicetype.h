// Frame-type decision and the lookahead measurements behind it: lowres macroblock costs, frame
// costs and scene cuts, B-frame placement, weighted-prediction analysis and the macroblock-tree.
#ifndef VESK_ENCODER_SLICETYPE_H
#define VESK_ENCODER_SLICETYPE_H

#include "common/common.h"
#include "common/frame.h"
#include "common/predict.h"

// A lowres cost entry: the cost in the low 14 bits (saturating), the lists used above them.
constexpr int VESK_LOWRES_COST_MASK = 0x3FFF;
constexpr int VESK_LOWRES_COST_SHIFT = 14;

// What the lowres measurement keeps of the analysis: lambda 1 at quantiser 12, its cost tables,
// and the intra predictors of the estimate.
struct vesk_lowres_analysis_t
{
    int i_qp;
    int i_lambda;
    const uint16_t *p_cost_mv;
    const int16_t *p_cost_ref[2];
    vesk_predict_functions_t predict;
};

// Lowres macroblock cost
void vesk_lowres_context_init(vesk_encoder_t *h, vesk_lowres_analysis_t *a);
void vesk_slicetype_mb_cost(vesk_encoder_t *h, vesk_lowres_analysis_t *a, vesk_frame_t **frames, int p0, int p1, int b,
                            int dist_scale_factor, const int do_search[2], const vesk_weight_t *w);
int vesk_slicetype_frame_cost_recalculate(vesk_encoder_t *h, vesk_frame_t **frames, int p0, int p1, int b);

// Frame costs and frame-type decision
int vesk_slicetype_frame_cost(vesk_encoder_t *h, vesk_lowres_analysis_t *a, vesk_frame_t **frames, int p0, int p1,
                              int b, int b_intra_penalty);
bool vesk_scenecut_test(vesk_encoder_t *h, vesk_lowres_analysis_t *a, vesk_frame_t **frames, int p0, int p1,
                        int b_real_scenecut);
bool vesk_scenecut(vesk_encoder_t *h, vesk_lowres_analysis_t *a, vesk_frame_t **frames, int p0, int p1,
                   int b_real_scenecut, int num_frames, int max_search);
void vesk_slicetype_analyse(vesk_encoder_t *h, int b_keyframe);
void vesk_slicetype_decide(vesk_encoder_t *h);
void vesk_slicetype_calculate_durations(vesk_encoder_t *h, vesk_frame_t *frame, int64_t *cpb_delay,
                                        int64_t *coded_fields);
int vesk_slicetype_frame_cost_vbv(vesk_encoder_t *h, vesk_lowres_analysis_t *a, vesk_frame_t **frames, int p0, int p1,
                                  int b);
// Cost of the frame being coded, from the lookahead (rate control reads it).
int vesk_slicetype_rc_cost(vesk_encoder_t *h);

// Weighted-prediction analysis
void vesk_weights_analyse(vesk_encoder_t *h, vesk_frame_t *fenc, vesk_frame_t *ref, int b_lookahead);
int vesk_weight_cost_header(vesk_encoder_t *h, const vesk_weight_t *w, int b_chroma);

// Macroblock-tree
void vesk_macroblock_tree(vesk_encoder_t *h, vesk_lowres_analysis_t *a, vesk_frame_t **frames, int num_frames,
                          int b_intra);
void vesk_macroblock_tree_propagate(vesk_encoder_t *h, vesk_frame_t **frames, int p0, int p1, int b, int b_referenced);
void vesk_macroblock_tree_finish(vesk_encoder_t *h, vesk_frame_t *frame, int ref0_distance);

#endif
