// Parameter validation and the sample aspect ratio.
#ifndef VESK_ENCODER_VALIDATE_H
#define VESK_ENCODER_VALIDATE_H

#include "vesk.h"

// Checks and completes h->param; also sets h->i_thread_frames, h->mb.b_lossless and the
// fixed-point psychovisual strengths. 0, or -1 after logging the reason.
int vesk_encoder_validate_parameters(vesk_encoder_t *h);
void vesk_encoder_set_aspect_ratio(vesk_encoder_t *h, const vesk_param_t *param, int initial);

#endif
