// fix_vfr_pts filter: variable-frame-rate timestamps become a running sum of frame durations,
// a missing duration taken from the next frame's timestamp.
#include <cstdlib>

#include "filters/video.h"

namespace {

struct fix_vfr_pts_hnd_t
{
    vesk_filter_chain_t chain;
    vesk_input_picture_t buffer;  // held copy of a frame whose duration needed the next one
    vesk_input_picture_t holder;  // look-ahead picture
    int buffer_allocated;
    // Number of the frame fetched ahead into holder, or -1 when there is none.
    // vesk_fix_vfr_pts_release_frame also reads it to tell whether a frame was already given back.
    int holder_frame;
    // Result of the look-ahead fetch, held back until that frame is itself asked for, so a failure
    // there does not spoil the frame before it.
    int holder_ret;
    int64_t pts;
    int64_t last_duration;
};

int vesk_fix_vfr_pts_init(vesk_filter_handle_t *handle, vesk_video_filter_t *filter, vesk_stream_info_t *info, vesk_param_t *, char *)
{
    // With a constant frame rate the filter stays out of the chain and the handle is left as it
    // was.
    if (!info->b_vfr)
        return 0;
    fix_vfr_pts_hnd_t *h = (fix_vfr_pts_hnd_t *)calloc(1, sizeof(fix_vfr_pts_hnd_t));
    if (!h)
        return vesk_filter_alloc_failed("fix_vfr_pts", "its handle");
    h->holder_frame = -1;
    vesk_filter_enter_chain(handle, filter, &h->chain, &vesk_filter_fix_vfr_pts);
    return 0;
}

int vesk_fix_vfr_pts_get_frame(vesk_filter_handle_t handle, vesk_input_picture_t *pic, int frame)
{
    fix_vfr_pts_hnd_t *h = (fix_vfr_pts_hnd_t *)handle;
    vesk_video_filter_t *prev = &h->chain.prev_filter;
    if (frame == h->holder_frame) {
        if (h->holder_ret)
            return h->holder_ret;
    } else {
        if (h->holder_frame > 0 && h->holder_frame < frame && prev->release_frame(h->chain.prev_hnd, &h->holder, h->holder_frame))
            return -1;
        h->holder_frame = -1;
        if (prev->get_frame(h->chain.prev_hnd, &h->holder, frame))
            return -1;
    }
    if (h->holder.i_duration)
        *pic = h->holder;
    else {
        if (!h->buffer_allocated) {
            if (vesk_filter_picture_alloc("fix_vfr_pts", &h->buffer, h->holder.i_csp, h->holder.i_width, h->holder.i_height))
                return -1;
            h->buffer_allocated = 1;
        }
        h->holder_frame = frame + 1;
        // The copy has to come first: the release gives up the source's picture, and the
        // look-ahead then overwrites holder.
        if (vesk_input_picture_copy(&h->buffer, &h->holder) || prev->release_frame(h->chain.prev_hnd, &h->holder, frame))
            return -1;
        h->holder_ret = prev->get_frame(h->chain.prev_hnd, &h->holder, h->holder_frame);
        if (!h->holder_ret) {
            // Timestamps 100 and 140 give a duration of 40; equal or falling ones give 1, so the
            // sum still advances. If the look-ahead failed, the previous computed duration is used
            // again.
            int64_t d = h->holder.i_pts - h->buffer.i_pts;
            h->last_duration = d > 1 ? d : 1;
        }
        h->buffer.i_duration = h->last_duration;
        *pic = h->buffer;
    }
    // The source timestamp is replaced by the sum of the durations handed out so far, starting at
    // 0. Asking for a frame twice would add its duration twice.
    pic->i_pts = h->pts;
    h->pts += pic->i_duration;
    return 0;
}

int vesk_fix_vfr_pts_release_frame(vesk_filter_handle_t handle, vesk_input_picture_t *pic, int frame)
{
    fix_vfr_pts_hnd_t *h = (fix_vfr_pts_hnd_t *)handle;
    // This frame was copied and released during get_frame, so a second release must not reach the
    // previous filter.
    if (h->holder_frame == frame + 1)
        return 0;
    return h->chain.prev_filter.release_frame(h->chain.prev_hnd, pic, frame);
}

void vesk_fix_vfr_pts_destroy(vesk_filter_handle_t handle)
{
    fix_vfr_pts_hnd_t *h = (fix_vfr_pts_hnd_t *)handle;
    h->chain.prev_filter.destroy(h->chain.prev_hnd);
    if (h->buffer_allocated)
        vesk_input_picture_clean(&h->buffer);
    free(h);
}

}  // namespace

vesk_video_filter_t vesk_filter_fix_vfr_pts = {"fix_vfr_pts", nullptr, vesk_fix_vfr_pts_init, vesk_fix_vfr_pts_get_frame, vesk_fix_vfr_pts_release_frame,
                                               vesk_fix_vfr_pts_destroy, nullptr};
