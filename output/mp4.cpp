// MP4 output: one AVC video track written by the ISO base media writer.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "frontend.h"
#include "output/file.h"
#include "output/isom.h"
#include "output/output.h"

// Collects each coded frame into a sample and hands it to the ISO media writer with timestamps
// converted to track units. The parameter call fixes the time scale and picture geometry, the
// header call stores the AVC record and puts the SEI at the head of the first sample, and frame
// calls then append, stamp and reset the sample buffer. Closing works out the last duration, the
// edit and the bit rates before the writer completes the file, or drops everything if no headers
// were written.
typedef struct
{
    vesk_output_file_t file;
    vesk_isom_writer_t w;
    uint8_t *sample;          // the sample under construction: the SEI (first only) and a frame
    uint64_t i_sample_size, i_sample_capacity;
    uint64_t i_timescale;
    int64_t i_time_inc;       // track units per time-base unit
    int64_t i_delay_time;     // time-base units: minus the first frame's DTS
    // Track units: the second frame's DTS counted from the first's, used only with DTS
    // compression.
    int64_t i_init_delta;
    int64_t i_frame;
    int i_delay_frames;
    int b_dts_compress;
    int i_dts_compress_multiplier;
    int b_headers_written;
} mp4_handle_t;

static int sink_write(void *opaque, const void *data, size_t size)
{
    return vesk_output_file_write((vesk_output_file_t *)opaque, data, size);
}

static int sink_rewrite(void *opaque, uint64_t offset, const void *data, size_t size)
{
    return vesk_output_file_rewrite((vesk_output_file_t *)opaque, offset, data, size);
}

static int refuse_non_regular(const char *psz_filename)
{
    vesk_frontend_log("mp4", VESK_LOG_ERROR, "MP4 output is incompatible with non-regular file `%s'\n", psz_filename);
    return -1;
}

int vesk_mp4_open(const char *psz_filename, vesk_output_handle_t *p_handle, vesk_output_opt_t *opt)
{
    *p_handle = nullptr;
    // The movie box goes after the samples and the mdat size before them: the file must seek.
    // Checked before opening, which on a FIFO would wait for a reader.
    struct stat st;
    if (!strcmp(psz_filename, "-") || (!stat(psz_filename, &st) && !S_ISREG(st.st_mode)))
        return refuse_non_regular(psz_filename);
    mp4_handle_t *h = (mp4_handle_t *)calloc(1, sizeof(*h));
    if (!h)
        return -1;
    if (vesk_output_file_open(&h->file, psz_filename, "mp4")) {
        free(h);
        return -1;
    }
    if (!h->file.b_seekable) {
        vesk_output_file_close(&h->file, 0);
        free(h);
        return refuse_non_regular(psz_filename);
    }
    h->b_dts_compress = opt->b_dts_compress;
    // The sink points into the handle, so the handle has to outlive the writer.
    const vesk_isom_sink_t sink = {&h->file, sink_write, sink_rewrite};
    if (vesk_isom_writer_open(&h->w, &sink)) {
        vesk_output_file_close(&h->file, 1);
        free(h);
        return -1;
    }
    *p_handle = h;
    return 0;
}

int vesk_mp4_set_param(vesk_output_handle_t handle, vesk_param_t *p)
{
    mp4_handle_t *h = (mp4_handle_t *)handle;
    h->i_delay_frames = p->bframes ? (p->b_pyramid ? 2 : 1) : 0;
    // B-pyramid with DTS compression gives 2 * 1 + 1 = 3, so a 1/25 time base becomes 3/75: the
    // same time, with room for extra DTS values between frames.
    h->i_dts_compress_multiplier = h->i_delay_frames * h->b_dts_compress + 1;
    h->i_time_inc = (int64_t)h->i_dts_compress_multiplier * p->timebase_num;
    h->i_timescale = (uint64_t)h->i_dts_compress_multiplier * p->timebase_den;
    // The product is taken in 64 bits first, so that 3 * 2000000000 is refused instead of
    // wrapping.
    if (!h->i_timescale || h->i_timescale > UINT32_MAX) {
        vesk_frontend_log("mp4", VESK_LOG_ERROR, "time scale %llu does not fit MP4's 32 bits\n",
                          (unsigned long long)h->i_timescale);
        return -1;
    }
    vesk_isom_writer_t *w = &h->w;
    w->i_timescale = (uint32_t)h->i_timescale;
    w->i_width = p->width;
    w->i_height = p->height;
    // Only one side grows: 640x480 at 4:3 gets a width of 853.33 in 16.16. The later fmin is
    // needed because converting a double beyond the range of uint32_t is undefined.
    double layout_w = p->width * 65536.0, layout_h = p->height * 65536.0;
    if (p->sar_width && p->sar_height) {
        double r = (double)p->sar_width / p->sar_height;
        if (r <= 1)
            layout_h /= r;
        else
            layout_w *= r;
        w->i_sar_width = (uint32_t)p->sar_width;
        w->i_sar_height = (uint32_t)p->sar_height;
    }
    w->i_layout_width = (uint32_t)fmin(layout_w, UINT32_MAX);
    w->i_layout_height = (uint32_t)fmin(layout_h, UINT32_MAX);
    // Room for one 4:2:0 frame to begin with; sample_append grows it when a sample needs more.
    return vesk_output_reserve(&h->sample, &h->i_sample_capacity, (uint64_t)p->width * p->height * 3 / 2, "mp4");
}

// Appends to the sample under construction, growing its buffer first.
static int sample_append(mp4_handle_t *h, const uint8_t *data, int size)
{
    if (vesk_output_reserve(&h->sample, &h->i_sample_capacity, h->i_sample_size + (uint64_t)size, "mp4"))
        return -1;
    memcpy(h->sample + h->i_sample_size, data, (size_t)size);
    h->i_sample_size += (uint64_t)size;
    return 0;
}

int vesk_mp4_write_headers(vesk_output_handle_t handle, vesk_nal_t *p_nal)
{
    mp4_handle_t *h = (mp4_handle_t *)handle;
    int record_size;
    uint8_t *record = vesk_output_avc_record(&p_nal[0], &p_nal[1], &record_size, "mp4");
    if (!record)
        return -1;
    int ret = vesk_isom_set_avc_record(&h->w, record, record_size);
    free(record);
    // The SEI begins the first sample.
    if (ret || sample_append(h, p_nal[2].p_payload, p_nal[2].i_payload))
        return -1;
    // Set only once the record and the SEI are stored: close uses it to choose between finishing
    // the file and dropping it.
    h->b_headers_written = 1;
    return p_nal[0].i_payload - 4 + p_nal[1].i_payload - 4 + p_nal[2].i_payload;
}

int vesk_mp4_write_frame(vesk_output_handle_t handle, uint8_t *p_nal, int i_size, vesk_picture_t *pic)
{
    mp4_handle_t *h = (mp4_handle_t *)handle;
    if (sample_append(h, p_nal, i_size))
        return -1;
    if (!h->i_frame)
        h->i_delay_time = -pic->i_dts;
    int64_t dts, cts;
    // Compression squeezes the start-up frames into the first interval instead of delaying the
    // presentation. With pyramid at 1/25, source DTS of -2, -1, 0, 1, 2 and i_time_inc 3 give
    // i_init_delta 3, so frames 0 to 2 get 0, 1, 2 and the next two 3 and 6. Without it, DTS and
    // PTS both move by i_delay_time, which puts the first DTS at 0.
    if (h->b_dts_compress) {
        if (h->i_frame == 1)
            h->i_init_delta = (pic->i_dts + h->i_delay_time) * h->i_time_inc;
        dts = h->i_frame <= h->i_delay_frames ? h->i_frame * (h->i_init_delta / h->i_dts_compress_multiplier)
                                              : pic->i_dts * h->i_time_inc;
        cts = pic->i_pts * h->i_time_inc;
    } else {
        dts = (pic->i_dts + h->i_delay_time) * h->i_time_inc;
        cts = (pic->i_pts + h->i_delay_time) * h->i_time_inc;
    }
    // The range checks come first, so the two narrowing casts in the call lose nothing.
    if (cts - dts < INT32_MIN || cts - dts > INT32_MAX || h->i_sample_size > UINT32_MAX ||
        vesk_isom_add_sample(&h->w, h->sample, (uint32_t)h->i_sample_size, dts, (int32_t)(cts - dts), pic->b_keyframe)) {
        vesk_frontend_log("mp4", VESK_LOG_ERROR, "could not add frame %lld\n", (long long)h->i_frame);
        return -1;
    }
    h->i_sample_size = 0;
    h->i_frame++;
    return i_size;
}

// Buffer size, maximum and average bit rate of the bitrate record, from the samples: the
// maximum over windows of about a second (the last, shorter one included), the average over
// the whole track's duration.
static void set_bitrates(vesk_isom_writer_t *w)
{
    uint64_t total = 0, window_sum = 0, max_window = 0;
    int64_t window_start = 0;
    w->i_buffer_size = 0;
    for (uint32_t i = 0; i < w->i_samples; i++) {
        const vesk_isom_sample_t *s = &w->samples[i];
        if (s->i_size > w->i_buffer_size)
            w->i_buffer_size = s->i_size;
        total += s->i_size;
        window_sum += s->i_size;
        // A window closes with the first sample more than one second after its start, and that
        // sample still counts in it. At 25 units a second and one unit per frame, the first window
        // holds DTS 0 to 26, the next 27 to 52.
        if (s->i_dts > window_start + (int64_t)w->i_timescale) {
            if (window_sum > max_window)
                max_window = window_sum;
            window_start = s->i_dts;
            window_sum = 0;
        }
    }
    if (window_sum > max_window)
        max_window = window_sum;
    const uint64_t duration = vesk_isom_media_duration(w);
    // Bytes times 8 times the time scale can pass 64 bits, hence the wider type. 100000 bytes over
    // 50 units at scale 25 give 400000 bit/s.
    const unsigned __int128 avg = duration ? (unsigned __int128)total * 8 * w->i_timescale / duration : 0;
    w->i_avg_bitrate = avg > UINT32_MAX ? UINT32_MAX : (uint32_t)avg;
    w->i_max_bitrate = max_window * 8 > UINT32_MAX ? UINT32_MAX : (uint32_t)(max_window * 8);
}

int vesk_mp4_close(vesk_output_handle_t handle, int64_t largest_pts, int64_t second_largest_pts)
{
    mp4_handle_t *h = (mp4_handle_t *)handle;
    if (!h)
        return 0;
    vesk_isom_writer_t *w = &h->w;
    int ret = 0;
    if (h->b_headers_written) {
        if (w->i_samples) {
            // The end of the last shown frame, taking the gap before it as its duration:
            // timestamps 9 and 8 give 10 time-base units.
            const int64_t total = (2 * largest_pts - second_largest_pts) * h->i_time_inc;
            const int64_t last_dts = w->samples[w->i_samples - 1].i_dts;
            w->i_last_duration = total > last_dts ? total - last_dts : (largest_pts - second_largest_pts) * h->i_time_inc;
            // Zero would tell the writer to reuse the duration of the sample before.
            if (w->i_last_duration < 1)
                w->i_last_duration = 1;
            // A first sample shown after its decoding time: the presentation starts there.
            if (w->samples[0].i_cts_offset && total > 0) {
                w->b_edit = 1;
                w->i_edit_duration = (uint64_t)total;  // the movie time scale is the track's
                w->i_edit_media_time = w->samples[0].i_cts_offset;
            }
        }
        // Needs the last duration set above and the samples, which closing the writer frees.
        set_bitrates(w);
        w->i_visual_profile_level = 0x15;
        ret = vesk_isom_writer_close(w);
    } else
        vesk_isom_writer_free(w);
    // Comes after the writer is done, since the movie box and mdat header go through this file.
    if (vesk_output_file_close(&h->file, !h->b_headers_written))
        ret = -1;
    free(h->sample);
    free(h);
    return ret;
}

const vesk_output_t vesk_mp4_output = {vesk_mp4_open, vesk_mp4_set_param, vesk_mp4_write_headers, vesk_mp4_write_frame,
                                       vesk_mp4_close};
