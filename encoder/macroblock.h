// Coding of the current macroblock once its mode is chosen: motion compensation, intra and
// inter residual coding with reconstruction, chroma residual coding and the skip probe.
#ifndef VESK_ENCODER_MACROBLOCK_H
#define VESK_ENCODER_MACROBLOCK_H

#include "common/common.h"

// A weight record with no weighting function, for predictions without explicit weights.
extern const vesk_weight_t vesk_weight_none;

// Motion compensation into the reconstruction buffer from the decision in the cache.
void vesk_mb_mc_list0(vesk_encoder_t *h, int x, int y, int w, int hgt);
void vesk_mb_mc_list1(vesk_encoder_t *h, int x, int y, int w, int hgt);
void vesk_mb_mc_bi(vesk_encoder_t *h, int x, int y, int w, int hgt);
void vesk_mb_mc_8x8(vesk_encoder_t *h, int i8);
void vesk_mb_mc(vesk_encoder_t *h);

// Intra luma blocks whose prediction is already in the reconstruction buffer.
void vesk_mb_encode_intra4x4(vesk_encoder_t *h, int b, int qp);
void vesk_mb_encode_intra8x8(vesk_encoder_t *h, int i, int qp);
// Transform-bypass predictions; `edge` is the filtered 8x8 edge of quarter i.
void vesk_mb_lossless_predict_4x4(vesk_encoder_t *h, pixel *dst, int b, int mode);
void vesk_mb_lossless_predict_8x8(vesk_encoder_t *h, pixel *dst, int i, int mode, const uint8_t edge[33]);
void vesk_mb_lossless_predict_16x16(vesk_encoder_t *h, int mode);
void vesk_mb_lossless_predict_chroma(vesk_encoder_t *h, int mode);

// Chroma of any macroblock whose chroma prediction is in place; qp is the chroma QP.
void vesk_mb_encode_chroma(vesk_encoder_t *h, int b_inter, int qp);
// out = dequantised inverse 2x2 transform of dc (d0, d1, d2, d3 of the forward transform).
void vesk_mb_chroma_dc_inverse(int16_t out[4], const int16_t dc[4], const int (*dq)[16], int qp);

// The whole macroblock by its type; may turn P_L0 / B_DIRECT without residual into skips.
void vesk_mb_encode(vesk_encoder_t *h);
// 1 when the macroblock codes without residual as P_SKIP (b_bidir 0, predicts here) or as
// B_SKIP (b_bidir 1, direct prediction already in place).
int vesk_mb_probe_pskip(vesk_encoder_t *h, int b_bidir);
// Partial encoders for rate-distortion of single partitions.
void vesk_mb_encode_inter4x4(vesk_encoder_t *h, int b);
void vesk_mb_encode_inter8x8_rd(vesk_encoder_t *h, int i);

#endif
