// Pieces of the encode loop that need no encoder: pulldown, timestamp repair, qpfile, progress line.
#ifndef VESK_TIMING_H
#define VESK_TIMING_H

#include <cstdint>

#include "cli.h"
#include "vesk.h"

typedef struct vesk_pulldown_t
{
    int mod;
    uint8_t pattern[24];
    float fps_factor;
} vesk_pulldown_t;

extern const vesk_pulldown_t vesk_pulldown_table[7];
extern const float vesk_pic_struct_duration[10];

// Switches the parameters to the pulldown's picture structures and time base; 0, or -1
// (logged) when the frame rate times the pattern's factor is not whole.
int vesk_frontend_pulldown_setup(vesk_param_t *param, int i_pulldown);

// Ticks of the time base per frame; 0 with -1 returned (logged) when a constant-rate
// stream has a time base coarser than one frame.
int vesk_frontend_ticks_per_frame(const vesk_param_t *param, int64_t *ticks);

// Timestamp repair state of the encode loop.
typedef struct vesk_pts_repair_t
{
    int64_t largest_pts;
    int64_t second_largest_pts;
    int count;
} vesk_pts_repair_t;

// The timestamp, raised above the largest so far when it does not increase (with warnings).
int64_t vesk_frontend_repair_pts(vesk_pts_repair_t *r, int64_t pts, int64_t ticks_per_frame, int i_frame);

void vesk_frontend_print_progress(int64_t i_start, int64_t i_frame, int64_t i_frame_total, int64_t i_file,
                                  const vesk_param_t *param, int64_t last_ts);
// Progress interval: 10 for an unknown frame count, else frame_total / 1000 within 1..10.
int vesk_frontend_progress_interval(int frame_total);

#endif
