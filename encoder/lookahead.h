// Lookahead: frames wait here in display order until their types are decided, then leave in
// coding order, a group at a time. Runs on the caller's thread or on a thread of its own.
#ifndef VESK_ENCODER_LOOKAHEAD_H
#define VESK_ENCODER_LOOKAHEAD_H

#include <pthread.h>

#include "common/common.h"
#include "common/threadpool.h"

struct vesk_lookahead_t
{
    uint8_t b_exit_thread;      // guarded by ifbuf.mutex
    uint8_t b_thread_active;    // guarded by ofbuf.mutex
    uint8_t b_analyse_keyframe; // analyse again when an I or IDR frame leaves
    int i_last_keyframe;        // touched only by the thread that decides
    int i_slicetype_length;     // undecided frames the decision wants to see
    vesk_frame_t *last_nonb;    // past reference of the next group, held once more
    pthread_t thread_handle;
    // Lock order: ofbuf, ifbuf, next. The thread never holds ifbuf and ofbuf together.
    vesk_frame_queue_t ifbuf; // handed in, waiting for the thread
    vesk_frame_queue_t next;  // undecided frames in display order
    vesk_frame_queue_t ofbuf; // decided groups in coding order
};

int vesk_lookahead_init(vesk_encoder_t *h, int slicetype_length);
// Frames kept beyond the decision, 1 with variable-rate input whose durations the rate control or
// the buffer model use: the timestamp of the frame after the last one decided gives its duration.
int vesk_lookahead_timestamp_frames(const vesk_param_t *p);
void vesk_lookahead_put_frame(vesk_encoder_t *h, vesk_frame_t *frame);
void vesk_lookahead_get_frames(vesk_encoder_t *h);
bool vesk_lookahead_is_empty(vesk_encoder_t *h);
// Tells the thread to decide what is left and end (an encode call without a picture).
void vesk_lookahead_flush(vesk_encoder_t *h);
void vesk_lookahead_delete(vesk_encoder_t *h);
void vesk_lookahead_move_frames(vesk_encoder_t *h, vesk_frame_queue_t *dst, vesk_frame_queue_t *src, int count);
void vesk_lookahead_encoder_shift(vesk_encoder_t *h);
void vesk_lookahead_decide_step(vesk_encoder_t *h);
void *vesk_lookahead_thread(void *lookahead_context);

#endif
