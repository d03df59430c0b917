// Motion-vector prediction: partition predictors, the 16x16 predictor and its search candidates,
// direct prediction (spatial and temporal) and the P_SKIP vector. Vectors are (x, y) int16 pairs in
// quarter-pel units.
#ifndef VESK_COMMON_MVPRED_H
#define VESK_COMMON_MVPRED_H

#include <cstdint>

struct vesk_encoder_t;

// Predictor of the partition whose first 4x4 block is idx (0..15) and that is i_width blocks wide,
// against the reference already in the partition's cache entry.
void vesk_mv_predict(vesk_encoder_t *h, int i_list, int idx, int i_width, int16_t mvp[2]);
void vesk_mv_predict_16x16(vesk_encoder_t *h, int i_list, int i_ref, int16_t mvp[2]);
// Up to nine start vectors for the 16x16 search besides the predictor.
void vesk_mv_candidates_16x16(vesk_encoder_t *h, int i_list, int i_ref, int16_t mvc[9][2], int *i_mvc);
// 1 when direct prediction is usable (the cache then holds it for both lists), 0 when not.
int vesk_mv_predict_direct(vesk_encoder_t *h, int *b_changed);
void vesk_mv_predict_pskip(vesk_encoder_t *h, int16_t mv[2]);

#endif
