// Shared by the rate-control tests: an encoder context with validated parameters, its SPS and
// picture size in macroblocks, ready for the rate-control set-up.
#ifndef VESK_TESTS_ENCODER_RATECONTROL_FIXTURE_H
#define VESK_TESTS_ENCODER_RATECONTROL_FIXTURE_H

#include <functional>

#include "common/set.h"
#include "context_fixture.h"
#include "encoder/ratecontrol.h"
#include "encoder/validate.h"

struct RcContext : Context
{
    explicit RcContext(int width = 352, int height = 288) : Context(width, height)
    {
        p().threads = 1;
        p().fps_num = 25;
        p().fps_den = 1;
    }
    ~RcContext()
    {
        if (h->rc)
            vesk_ratecontrol_delete(h.get());
    }

    // Validation, the SPS and the geometry that open builds before rate control.
    int prepare()
    {
        if (vesk_encoder_validate_parameters(h.get()) < 0)
            return -1;
        h->mb.i_mb_width = (p().width + 15) / 16;
        h->mb.i_mb_height = (p().height + 15) / 16;
        h->mb.i_mb_count = h->mb.i_mb_width * h->mb.i_mb_height;
        h->sps = &h->sps_array[0];
        h->pps = &h->pps_array[0];
        vesk_sps_init(h->sps, 0, &p());
        h->thread[0] = h.get();
        h->i_frame = -1;
        return 0;
    }
    int init()
    {
        if (prepare() < 0)
            return -1;
        return ratecontrol_init(h.get());
    }
    vesk_ratecontrol_t *rc() { return h->rc; }
};

#endif
