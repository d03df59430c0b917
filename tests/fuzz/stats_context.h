// Shared by the statistics fuzz target and its seed writer: an encoder context prepared as an
// encoder open prepares it before rate control (validated parameters, SPS, picture size).
#ifndef VESK_TESTS_FUZZ_STATS_CONTEXT_H
#define VESK_TESTS_FUZZ_STATS_CONTEXT_H

#include <cstdarg>
#include <memory>

#include "common/cpu.h"
#include "common/frame.h"
#include "common/mc.h"
#include "common/pixel.h"
#include "encoder/ratecontrol.h"
#include "encoder/set.h"
#include "encoder/validate.h"

// 4x3 macroblocks: records stay small, so the fuzzer gets past the file-size check.
constexpr int kFuzzWidth = 64, kFuzzHeight = 48;

inline void vesk_fuzz_quiet(void *, int, const char *, va_list) {}

inline std::unique_ptr<vesk_encoder_t> vesk_fuzz_context()
{
    auto h = std::make_unique<vesk_encoder_t>();
    vesk_param_t *p = &h->param;
    vesk_param_default(p);
    p->width = kFuzzWidth;
    p->height = kFuzzHeight;
    p->log_callback = vesk_fuzz_quiet;
    p->log = VESK_LOG_DEBUG;
    p->threads = 1;
    p->fps_num = 25;
    p->fps_den = 1;
    return h;
}

// Validation, the SPS and the geometry; parameters set afterwards override validation's.
inline int vesk_fuzz_prepare(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    if (vesk_encoder_validate_parameters(h) < 0)
        return -1;
    h->mb.i_mb_width = (p->width + 15) / 16;
    h->mb.i_mb_height = (p->height + 15) / 16;
    h->mb.i_mb_count = h->mb.i_mb_width * h->mb.i_mb_height;
    h->mb.i_mb_stride = h->mb.i_mb_width;
    h->sps = &h->sps_array[0];
    h->pps = &h->pps_array[0];
    vesk_sps_init(h->sps, 0, p);
    h->thread[0] = h;
    h->i_thread_frames = 1;
    h->i_frame = -1;
    // The machine's kernels, as an open chooses them (weight set-up differs by level).
    vesk_pixel_init(vesk_cpu_detect(), &h->pixel_functions);
    vesk_mc_init(vesk_cpu_detect(), &h->mc_functions);
    return 0;
}

#endif
