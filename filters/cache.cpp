// Cache filter: keeps a window of the most recent frames, so that a later filter may ask for
// frames out of order.
#include <algorithm>
#include <cinttypes>
#include <cstdlib>

#include "common/frame.h"
#include "filters/video.h"
#include "frontend.h"

uint64_t vesk_cache_bytes(const vesk_stream_info_t *info, int64_t frames)
{
    uint64_t frame = vesk_input_picture_alloc_size(info->i_csp, info->i_width, info->i_height) +
                     sizeof(vesk_input_picture_t) + sizeof(vesk_input_picture_t *);
    return frames > 0 ? (uint64_t)frames * frame : 0;
}

namespace {

struct cache_hnd_t
{
    vesk_filter_chain_t chain;
    int max_size;
    int first_frame;                // first cached frame
    int cur_size;                   // frames cached
    int b_failed;                   // the previous filter failed at frame eof
    int eof;
    vesk_input_picture_t **cache;   // max_size pictures and a null entry, oldest first once full
};

// The window is kept with the frame lists of the encoder library.
vesk_frame_t **as_list(vesk_input_picture_t **cache)
{
    return reinterpret_cast<vesk_frame_t **>(cache);
}

void free_cache(cache_hnd_t *h)
{
    for (int i = 0; h->cache && h->cache[i]; i++) {
        vesk_input_picture_clean(h->cache[i]);
        free(h->cache[i]);
    }
    free(h->cache);
    free(h);
}

// Option text: the window size in frames; none or below 1 inserts nothing.
int vesk_cache_init(vesk_filter_handle_t *handle, vesk_video_filter_t *filter, vesk_stream_info_t *info, vesk_param_t *,
                    char *opt_string)
{
    int size = vesk_filter_opt_int(opt_string, 0);
    if (size <= 0)
        return 0;
    uint64_t bytes = vesk_cache_bytes(info, size);
    if (bytes > VESK_CACHE_MAX_BYTES)
        return vesk_frontend_error("cache", "a cache of %d frames of %dx%d takes %" PRIu64 " MiB, more than the limit of %" PRIu64
                                   " MiB\n", size, info->i_width, info->i_height, bytes >> 20, VESK_CACHE_MAX_BYTES >> 20);
    cache_hnd_t *h = (cache_hnd_t *)calloc(1, sizeof(cache_hnd_t));
    if (!h)
        return vesk_filter_alloc_failed("cache", "its handle");
    h->max_size = size;
    h->cache = (vesk_input_picture_t **)calloc((size_t)size + 1, sizeof(vesk_input_picture_t *));
    if (!h->cache) {
        free_cache(h);
        return vesk_filter_alloc_failed("cache", "%d frames", size);
    }
    for (int i = 0; i < size; i++) {
        vesk_input_picture_t *pic = (vesk_input_picture_t *)calloc(1, sizeof(vesk_input_picture_t));
        if (pic)
            h->cache[i] = pic;
        if (!pic || vesk_input_picture_alloc(pic, info->i_csp, info->i_width, info->i_height)) {
            free_cache(h);
            return vesk_filter_alloc_failed("cache", "%d frames", size);
        }
    }
    vesk_filter_enter_chain(handle, filter, &h->chain, &vesk_filter_cache);
    return 0;
}

// Reads frames from `next` on until the window is full; a failure ends the filling for good.
void fill_cache(cache_hnd_t *h, int64_t next)
{
    vesk_video_filter_t *prev = &h->chain.prev_filter;
    while (h->cur_size < h->max_size) {
        vesk_input_picture_t in;
        int frame = (int)next;
        if (prev->get_frame(h->chain.prev_hnd, &in, frame)) {
            h->b_failed = 1;
            h->eof = frame;
            return;
        }
        vesk_input_picture_t *slot = h->cache[0];  // the oldest frame's, or an unused one
        int copy_failed = vesk_input_picture_copy(slot, &in);
        if (prev->release_frame(h->chain.prev_hnd, &in, frame) || copy_failed) {
            h->b_failed = 1;
            h->eof = frame;
            return;
        }
        vesk_frame_list_append(as_list(h->cache), vesk_frame_list_take_first(as_list(h->cache)));
        h->cur_size++;
        next++;
    }
}

int vesk_cache_get_frame(vesk_filter_handle_t handle, vesk_input_picture_t *pic, int frame)
{
    cache_hnd_t *h = (cache_hnd_t *)handle;
    if (frame < h->first_frame)
        return vesk_filter_failed("cache", "frame %d is before first cached frame %d \n", frame, h->first_frame);
    int64_t first = h->first_frame, size = h->cur_size;
    int64_t shift = frame - (first + size - 1);
    if (shift > 0 && !h->b_failed) {
        int64_t next = std::max(first + size, (int64_t)frame - h->max_size + 1);
        h->first_frame = (int)std::min(first + shift, next);
        h->cur_size = (int)std::max(size - shift, (int64_t)0);
        fill_cache(h, next);
    }
    if (frame >= (int64_t)h->first_frame + h->cur_size)
        return -1;
    // The cached frames are the last cur_size entries of the window.
    int64_t base = h->b_failed ? (int64_t)h->eof - h->max_size : h->first_frame;
    *pic = *h->cache[frame - base];
    return 0;
}

int vesk_cache_release_frame(vesk_filter_handle_t, vesk_input_picture_t *, int)
{
    return 0;
}

void vesk_cache_destroy(vesk_filter_handle_t handle)
{
    vesk_filter_destroy_prev(handle);
    free_cache((cache_hnd_t *)handle);
}

}  // namespace

vesk_video_filter_t vesk_filter_cache = {"cache", nullptr, vesk_cache_init, vesk_cache_get_frame, vesk_cache_release_frame,
                                         vesk_cache_destroy, nullptr};
