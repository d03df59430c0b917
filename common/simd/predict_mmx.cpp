// MMX intra-prediction kernels: the vertical modes (SSE2 on XMM registers).
#include "common/simd/predict.h"
#include "common/simd/predict_blocks.h"

void vesk_predict_i16_v_mmx(pixel *p) { i16_v(p); }
void vesk_predict_i8c_v_mmx(pixel *p) { fill8(p, 8, load8(p - FDEC)); }
