// Opening and closing an encoder, the controls of a running one, and the end-of-encode report.
// The public entry points are declared in vesk.h.
#ifndef VESK_ENCODER_ENCODER_H
#define VESK_ENCODER_ENCODER_H

#include <cstddef>
#include <cstdint>

#include "vesk.h"

// Fills the comparison slots of mode decision and full-pel search from the parameters.
void vesk_encoder_init_compare(vesk_encoder_t *h);
// Takes the reconfigurable settings of `param` into the context `t` that codes the next frame
// (vesk_encoder_reconfigure's work, for the pipeline's per-frame parameters and zones). 0; -1
// when the result fails validation (logged, nothing taken); VESK_NO_MEMORY when the working
// copy cannot be allocated.
int vesk_encoder_reconfigure_apply(vesk_encoder_t *t, vesk_param_t *param);
// Result of an internal step that could not allocate, where -1 means a refusal.
constexpr int VESK_NO_MEMORY = -2;
// Start callback of every pool worker; `h` is the main context.
void vesk_encoder_thread_init(vesk_encoder_t *h);

// PSNR in dB of a sum of squared errors over `count` samples (100 for a perfect match).
double vesk_psnr(double sse, double count);

// "I16..4: ..." with the I_16x16, I_8x8 and I_4x4 (and, with b_pcm, I_PCM) shares of
// mb_count over `count` (macroblocks / 100).
void vesk_print_intra_stats(const int64_t mb_count[19], double count, int b_pcm, char *text, size_t size);
// The end-of-encode report from the totals of the main context, at info level.
void vesk_encoder_report(vesk_encoder_t *h);

#endif
