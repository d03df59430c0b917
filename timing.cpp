// Timestamps, pulldown, qpfile and the progress line of the encode loop.
#include "timing.h"

#include <cinttypes>
#include <cstdio>

#include "frontend.h"

// Supplies the timing side of the encode loop. Before encoding, pulldown setup scales the frame
// rate by a factor from this table and sets the timebase, from which the ticks per frame follow.
// For each frame the loop can then repair its timestamp and take a forced type and quantiser from
// the qpfile, whose read position carries over between calls. The progress functions decide how
// often to report and print the line.
const vesk_pulldown_t vesk_pulldown_table[7] = {
    {0, {0}, 0.0f},
    {1, {VESK_PIC_STRUCT_TOP_BOTTOM}, 1.0f},
    {4, {VESK_PIC_STRUCT_TOP_BOTTOM_TOP, VESK_PIC_STRUCT_BOTTOM_TOP, VESK_PIC_STRUCT_BOTTOM_TOP_BOTTOM,
         VESK_PIC_STRUCT_TOP_BOTTOM}, 1.25f},
    {2, {VESK_PIC_STRUCT_DOUBLE, VESK_PIC_STRUCT_TRIPLE}, 1.0f},
    {1, {VESK_PIC_STRUCT_DOUBLE}, 2.0f},
    {1, {VESK_PIC_STRUCT_TRIPLE}, 3.0f},
    {24, {VESK_PIC_STRUCT_TOP_BOTTOM_TOP, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
          VESK_PIC_STRUCT_BOTTOM_TOP_BOTTOM, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, 25.0f / 24.0f},
};

// Indexed by picture structure, in frame times. In the table's last pattern 22 pictures of length
// 1 and two three-field ones of 1.5 fill 25 frame times with 24 pictures.
const float vesk_pic_struct_duration[10] = {0, 1, 0.5f, 0.5f, 1, 1, 1.5f, 1.5f, 2, 3};

int vesk_frontend_pulldown_setup(vesk_param_t *param, int i_pulldown)
{
    if (!i_pulldown || param->vfr_input)
        return 0;
    param->pulldown = 1;
    param->pic_struct = 1;
    param->timebase_num = param->fps_den;
    float f = (float)param->fps_num * vesk_pulldown_table[i_pulldown].fps_factor;
    // The cast drops any fraction, so only whole rates pass. Single precision matters: 25/24 is
    // inexact, yet 24 times it rounds to exactly 25.
    if (f != (float)(uint64_t)f) {
        vesk_frontend_log("vesk", VESK_LOG_ERROR, "unsupported framerate for chosen pulldown\n");
        return -1;
    }
    param->timebase_den = (uint32_t)f;
    return 0;
}

int vesk_frontend_ticks_per_frame(const vesk_param_t *param, int64_t *ticks)
{
    uint64_t t = 0;
    // Zero divisors leave t at 0 and take the path below. The 64-bit product comes before the
    // divisions so that no precision is lost early.
    if (param->timebase_num && param->fps_num)
        t = (uint64_t)param->timebase_den * param->fps_den / param->timebase_num / param->fps_num;
    if (!t) {
        if (!param->vfr_input) {
            vesk_frontend_log("vesk", VESK_LOG_ERROR, "ticks_per_frame invalid: %" PRId64 "\n", (int64_t)0);
            *ticks = 0;
            return -1;
        }
        t = 1;
    }
    *ticks = (int64_t)t;
    return 0;
}

int64_t vesk_frontend_repair_pts(vesk_pts_repair_t *r, int64_t pts, int64_t ticks_per_frame, int i_frame)
{
    // The caller must store the result in largest_pts before the next call.
    if (pts > r->largest_pts)
        return pts;
    if (vesk_frontend_log_level > VESK_LOG_INFO || r->count < 3)
        vesk_frontend_log("vesk", VESK_LOG_WARNING, "non-strictly-monotonic pts at frame %d (%" PRId64 " <= %" PRId64 ")\n",
                          i_frame, pts, r->largest_pts);
    else if (r->count == 3)
        vesk_frontend_log("vesk", VESK_LOG_WARNING, "too many nonmonotonic pts warnings, suppressing further ones\n");
    r->count++;
    return r->largest_pts + ticks_per_frame;
}

void vesk_frontend_parse_qpfile(vesk_frontend_opt_t *opt, vesk_picture_t *pic, int i_frame)
{
    pic->i_type = VESK_TYPE_AUTO;
    pic->i_qpplus1 = 0;
    for (;;) {
        // Remembered so that an entry for a later frame can be put back and read again.
        long pos = ftell(opt->p_qpfile);
        int num = -1, qp = -1;
        char type = 0;
        // "20 P 30" converts 3 items, "10 I" 2 and unreadable text 0. The skipped blanks are not
        // counted.
        int ret = fscanf(opt->p_qpfile, "%d %c%*[ \t]%d\n", &num, &type, &qp);
        if (ret == EOF || (ret >= 1 && num > i_frame)) {
            fseek(opt->p_qpfile, pos, SEEK_SET);
            return;
        }
        // Entries for frames already past are dropped.
        if (ret >= 2 && num < i_frame)
            continue;
        if (ret == 3 && qp >= 0)
            pic->i_qpplus1 = qp + 1;
        // A quantiser of -1 is accepted and means none is forced.
        int bad = ret < 2 || qp < -1 || qp > 51;
        switch (type) {
        case 'I': pic->i_type = VESK_TYPE_IDR; break;
        case 'i': pic->i_type = VESK_TYPE_I; break;
        case 'K': pic->i_type = VESK_TYPE_KEYFRAME; break;
        case 'P': pic->i_type = VESK_TYPE_P; break;
        case 'B': pic->i_type = VESK_TYPE_BREF; break;
        case 'b': pic->i_type = VESK_TYPE_B; break;
        default: bad = 1; break;
        }
        if (bad) {
            vesk_frontend_log("vesk", VESK_LOG_ERROR, "can't parse qpfile for frame %d\n", i_frame);
            fclose(opt->p_qpfile);
            // Callers must test the pointer before the next call, since reading ends for good
            // here.
            opt->p_qpfile = nullptr;
            if (qp > 51)
                pic->i_qpplus1 = 0;
        }
        return;
    }
}

int vesk_frontend_progress_interval(int frame_total)
{
    if (!frame_total)
        return 10;
    int n = frame_total / 1000;
    return n < 1 ? 1 : n > 10 ? 10 : n;
}

void vesk_frontend_print_progress(int64_t i_start, int64_t i_frame, int64_t i_frame_total, int64_t i_file,
                                  const vesk_param_t *param, int64_t last_ts)
{
    char buf[200];
    int64_t i_elapsed = vesk_time_us() - i_start;
    double fps = i_elapsed > 0 ? i_frame * 1000000. / i_elapsed : 0;
    double bitrate;
    // Without a timestamp the file size is taken as one frame's: 12500 bytes at 25 fps give 2500
    // kb/s.
    if (last_ts)
        bitrate = (double)i_file * 8 / ((double)last_ts * 1000 * param->timebase_num) * param->timebase_den;
    else
        bitrate = (double)i_file * 8 / ((double)1000 * param->fps_den) * param->fps_num;
    if (i_frame_total) {
        // After 100 of 300 frames in 4 s: 200 x 4000000 / 100000000 = 8 s left.
        int eta = i_frame ? (int)((i_frame_total - i_frame) * i_elapsed / (i_frame * 1000000)) : 0;
        snprintf(buf, sizeof(buf), "vesk [%.1f%%] %d/%d frames, %.2f fps, %.2f kb/s, eta %d:%02d:%02d",
                 100. * i_frame / i_frame_total, (int)i_frame, (int)i_frame_total, fps, bitrate, eta / 3600,
                 (eta / 60) % 60, eta % 60);
    } else
        snprintf(buf, sizeof(buf), "vesk %d frames: %.2f fps, %.2f kb/s", (int)i_frame, fps, bitrate);
    // Skips the five characters "vesk ", which only the window title shows. The carriage return
    // lets the next report overwrite this one.
    fprintf(stderr, "%s  \r", buf + 5);
    vesk_frontend_set_title(buf);
    fflush(stderr);
}
