// select_every filter: keeps a repeating pattern of frames and adjusts the frame rate, frame
// count and timestamps to it.
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "filters/video.h"
#include "frontend.h"

namespace {

// Length of the allocated pattern array; parse_pattern refuses further offsets once it is full.
constexpr int MAX_PATTERN_SIZE = 100;

// The pattern is a separate allocation owned by the handle, so failures in init have to free both.
struct selvry_hnd_t
{
    vesk_filter_chain_t chain;
    int *pattern;
    int pattern_len;
    int step_size;
    int vfr;
    // Running sum of the durations handed out, used when the frame rate is variable.
    int64_t pts;
};

void vesk_select_every_help(int longhelp)
{
    printf("      select_every:step,offset1[,...]\n");
    if (longhelp)
        printf("            apply a selection pattern to input frames\n"
               "            step: the number of frames in the pattern\n"
               "            offsets: the offset into the step to select a frame\n"
               "            see: http://avisynth.nl/index.php/Select\n");
}

// Reads the step and the offsets; 0 or -1 (logged).
int parse_pattern(const char *opt_string, selvry_hnd_t *h)
{
    // Missing option text is read as an empty string, so it goes through the same checks and
    // messages.
    char **pieces = vesk_string_split(opt_string ? opt_string : "", ',', 0);
    int ret = 0;
    if (!pieces[0])
        ret = vesk_frontend_error("select_every", "no step size provided\n");
    else if ((h->step_size = vesk_filter_opt_int(pieces[0], 0)) <= 0)
        ret = vesk_frontend_error("select_every", "invalid step `%s'\n", pieces[0]);
    // Offsets must lie in 0 to step - 1. They may repeat or run backwards, and the first bad one
    // ends the loop through ret.
    for (int i = 1; !ret && pieces[i]; i++) {
        int offset = vesk_filter_opt_int(pieces[i], -1);
        if (offset < 0 || offset >= h->step_size)
            ret = vesk_frontend_error("select_every", "invalid offset `%s'\n", pieces[i]);
        else if (h->pattern_len == MAX_PATTERN_SIZE)
            ret = vesk_frontend_error("select_every", "max pattern size %d reached\n", MAX_PATTERN_SIZE);
        else
            h->pattern[h->pattern_len++] = offset;
    }
    if (!ret && pieces[0] && !h->pattern_len)
        ret = vesk_frontend_error("select_every", "no offsets supplied\n");
    vesk_string_array_free(pieces);
    return ret;
}

// Frames the pattern asks for backwards need a cache: the widest such jump back, up to the step.
int cache_size(const selvry_hnd_t *h)
{
    int size = 0;
    // Each offset is compared with the lowest one still to come. For 3,0 that is 3 - 0 + 1 = 4
    // frames; for the rising 0,1,2 it is 0. Jumps between repeats need no check, because the next
    // repeat lies wholly after this one. As no jump spans more than the step, the search can stop
    // there.
    for (int i = 0; i < h->pattern_len - 1 && size < h->step_size; i++) {
        int lowest = h->pattern[i + 1];
        for (int j = i + 2; j < h->pattern_len; j++)
            if (h->pattern[j] < lowest)
                lowest = h->pattern[j];
        if (h->pattern[i] - lowest + 1 > size)
            size = h->pattern[i] - lowest + 1;
    }
    return size;
}

// a × b / (c × d), reduced, into *num and *den; -1 when either does not fit 32 bits.
int scale_ratio(uint32_t a, uint64_t b, uint32_t c, uint64_t d, uint64_t *num, uint64_t *den)
{
    *num = a * b;
    *den = c * d;
    // Reducing first lets common factors cancel, so large products are refused only if the reduced
    // ratio is still too big.
    vesk_fraction_reduce64(num, den);
    return *num > UINT32_MAX || *den > UINT32_MAX ? -1 : 0;
}

int vesk_select_every_init(vesk_filter_handle_t *handle, vesk_video_filter_t *filter, vesk_stream_info_t *info,
                           vesk_param_t *param, char *opt_string)
{
    selvry_hnd_t *h = (selvry_hnd_t *)calloc(1, sizeof(selvry_hnd_t));
    if (!h)
        return vesk_filter_alloc_failed("select_every", "its handle");
    h->pattern = (int *)calloc(MAX_PATTERN_SIZE, sizeof(int));
    if (!h->pattern) {
        free(h);
        return vesk_filter_alloc_failed("select_every", "its pattern");
    }
    if (parse_pattern(opt_string, h)) {
        free(h->pattern);
        free(h);
        return -1;
    }
    // Remembered because get_frame no longer has the stream info at hand.
    h->vfr = info->b_vfr;

    // The cache would refuse such a window too, but it could not name the pattern.
    int frames = cache_size(h);
    uint64_t bytes = vesk_cache_bytes(info, frames);
    if (bytes > VESK_CACHE_MAX_BYTES) {
        vesk_frontend_error("select_every", "pattern `%s' needs a cache of %d frames of %dx%d (%" PRIu64
                            " MiB), more than the limit of %" PRIu64 " MiB\n", opt_string, frames, info->i_width,
                            info->i_height, bytes >> 20, VESK_CACHE_MAX_BYTES >> 20);
        free(h->pattern);
        free(h);
        return -1;
    }
    char size_text[16];
    snprintf(size_text, sizeof(size_text), "%d", frames);
    // The cache is set up before this filter enters the chain, so it sits between the previous
    // filter and this one and can serve the backward requests. It takes its size as option text.
    if (vesk_filter_init_by_name("cache", handle, filter, info, param, size_text)) {
        free(h->pattern);
        free(h);
        return -1;
    }

    // With as many offsets as the step has frames, the ratios below would all be 1. For step 4
    // with offsets 0,2, 100 frames at 30000/1001 become 50 at 15000/1001, and a timebase of 1/1000
    // becomes 1/500, so half the durations still span the same time.
    if (h->pattern_len != h->step_size) {
        // Products in 64 bits: the step and the pattern length reach 2^31 and 100.
        uint64_t count = (uint64_t)(uint32_t)info->i_frame_count * h->pattern_len / h->step_size;
        uint64_t fps_num, fps_den, tb_num, tb_den;
        int ret = 0;
        // Repeated offsets can make the pattern longer than the step, and the frame count then
        // grows.
        if (count > INT_MAX)
            ret = vesk_frontend_error("select_every", "frame count %" PRIu64 " is too large\n", count);
        else if (scale_ratio((uint32_t)info->i_fps_num, h->pattern_len, (uint32_t)info->i_fps_den, h->step_size,
                             &fps_num, &fps_den))
            ret = vesk_frontend_error("select_every", "frame rate %" PRIu64 "/%" PRIu64 " does not fit 32 bits\n",
                                      fps_num, fps_den);
        else if (h->vfr && scale_ratio((uint32_t)info->i_timebase_num, h->step_size, (uint32_t)info->i_timebase_den,
                                       h->pattern_len, &tb_num, &tb_den))
            ret = vesk_frontend_error("select_every", "timebase %" PRIu64 "/%" PRIu64 " does not fit 32 bits\n", tb_num,
                                      tb_den);
        if (ret) {
            // The cache, if one was set up, stays in the chain and goes with it.
            free(h->pattern);
            free(h);
            return -1;
        }
        // The checks on count, rate and timebase come before these writes, so a refusal does not
        // leave them half changed.
        info->i_frame_count = (int)count;
        info->i_fps_num = (int)(uint32_t)fps_num;
        info->i_fps_den = (int)(uint32_t)fps_den;
        // The timebase pair was computed only for a variable frame rate and has no value
        // otherwise.
        if (h->vfr) {
            info->i_timebase_num = (int)(uint32_t)tb_num;
            info->i_timebase_den = (int)(uint32_t)tb_den;
        }
    }
    vesk_filter_enter_chain(handle, filter, &h->chain, &vesk_filter_select_every);
    return 0;
}

// The previous filter's number of output frame n, or -1 past what a frame number holds.
int source_frame(const selvry_hnd_t *h, int n)
{
    // Whole repeats advance by the step and the remainder picks the offset. With step 4 and
    // offsets 0,2, frame 5 gives 2 * 4 + 2 = 10. parse_pattern guarantees at least one offset, so
    // the division is defined; the sum is 64-bit because it can exceed an int.
    int64_t frame = (int64_t)(n / h->pattern_len) * h->step_size + h->pattern[n % h->pattern_len];
    return frame > INT_MAX ? -1 : (int)frame;
}

int vesk_select_every_get_frame(vesk_filter_handle_t handle, vesk_input_picture_t *pic, int frame)
{
    selvry_hnd_t *h = (selvry_hnd_t *)handle;
    int source = source_frame(h, frame);
    if (source < 0 || h->chain.prev_filter.get_frame(h->chain.prev_hnd, pic, source))
        return -1;
    // Dropped or repeated frames make the source timestamps unfit, so they are rebuilt from
    // durations. This counts on frames being asked for once and in order.
    if (h->vfr) {
        pic->i_pts = h->pts;
        h->pts += pic->i_duration;
    }
    return 0;
}

int vesk_select_every_release_frame(vesk_filter_handle_t handle, vesk_input_picture_t *pic, int frame)
{
    selvry_hnd_t *h = (selvry_hnd_t *)handle;
    // Uses the same mapping as get_frame, so the previous filter is given back the number it
    // handed out.
    int source = source_frame(h, frame);
    return source < 0 ? -1 : h->chain.prev_filter.release_frame(h->chain.prev_hnd, pic, source);
}

void vesk_select_every_destroy(vesk_filter_handle_t handle)
{
    selvry_hnd_t *h = (selvry_hnd_t *)handle;
    vesk_filter_destroy_prev(handle);
    free(h->pattern);
    free(h);
}

}  // namespace

vesk_video_filter_t vesk_filter_select_every = {"select_every", vesk_select_every_help, vesk_select_every_init,
                                                vesk_select_every_get_frame, vesk_select_every_release_frame,
                                                vesk_select_every_destroy, nullptr};
