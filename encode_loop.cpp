// The encode loop: pictures from the filter chain through the encoder into the output.
// Built only together with the encoder library (see CMakeLists.txt).
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "filters/video.h"
#include "frontend.h"
#include "timing.h"

// Encodes one picture, or with a null pic fetches a delayed one, and hands the result to the
// output. Returns what write_frame returned, 0 when the encoder gave nothing out yet, or -1 when
// encoding failed.
static int vesk_frontend_encode_frame(vesk_encoder_t *h, void *handle, vesk_picture_t *pic, int64_t *last_dts)
{
    vesk_picture_t pic_out;
    vesk_nal_t *nal;
    int i_nal;
    int frame_size = vesk_encoder_encode(h, &nal, &i_nal, pic, &pic_out);
    if (frame_size < 0) {
        vesk_frontend_log("vesk", VESK_LOG_ERROR, "vesk_encoder_encode failed\n");
        return -1;
    }
    if (frame_size) {
        // The size covers the whole encoded picture, so this one call, starting at the first
        // payload, writes its NAL units as a single block.
        frame_size = vesk_active_output.write_frame(handle, nal[0].p_payload, frame_size, &pic_out);
        *last_dts = pic_out.i_dts;
    }
    return frame_size;
}

// Returns 0 on success and -1 on failure. A full run opens the encoder, sets up the output, feeds
// the filtered pictures, drains the delayed ones, then closes everything and prints the
// statistics. The handles and side files in opt can't be used again after that.
int vesk_frontend_encode(vesk_param_t *param, vesk_frontend_opt_t *opt)
{
    int64_t i_file = 0;
    int i_frame_output = 0;
    int64_t last_dts = 0, prev_dts = 0, first_dts = 0;
    double pulldown_pts = 0;
    int64_t ticks_per_frame;
    vesk_pts_repair_t repair = {-1, -1, 0};
    int b_ctrl_c = 0;

    if (param->log >= VESK_LOG_DEBUG)
        opt->b_progress = 0;
    int interval = vesk_frontend_progress_interval(param->frame_total);
    int b_pulldown = opt->i_pulldown && !param->vfr_input;
    const vesk_pulldown_t *pulldown = &vesk_pulldown_table[opt->i_pulldown];
    if (vesk_frontend_pulldown_setup(param, opt->i_pulldown))
        return -1;

    vesk_encoder_t *h = vesk_encoder_open(param);
    if (!h) {
        vesk_frontend_log("vesk", VESK_LOG_ERROR, "vesk_encoder_open failed\n");
        vesk_active_filter.destroy(opt->p_input_handle);
        // Closed before its headers, a container leaves no file that only looks like one.
        vesk_active_output.close(opt->p_output_handle, -1, -1);
        return -1;
    }
    // This sits between the open and set_param, so the output is set up with param as it stands
    // once the encoder is open.
    vesk_encoder_parameters(h, param);
    if (vesk_active_output.set_param(opt->p_output_handle, param)) {
        vesk_frontend_log("vesk", VESK_LOG_ERROR, "can't set outfile param\n");
        vesk_active_filter.destroy(opt->p_input_handle);
        vesk_active_output.close(opt->p_output_handle, -1, -1);
        vesk_encoder_close(h);
        return -1;
    }
    int64_t i_start = vesk_time_us();
    if (vesk_frontend_ticks_per_frame(param, &ticks_per_frame))
        return -1;
    if (!param->repeat_headers) {
        vesk_nal_t *headers;
        int i_nal;
        if (vesk_encoder_headers(h, &headers, &i_nal) < 0) {
            vesk_frontend_log("vesk", VESK_LOG_ERROR, "vesk_encoder_headers failed\n");
            return -1;
        }
        int n = vesk_active_output.write_headers(opt->p_output_handle, headers);
        if (n < 0)
            return -1;
        // The header bytes count towards the bit rate printed at the end.
        i_file = n;
    }
    if (opt->p_tcfile_out)
        fprintf(opt->p_tcfile_out, "# timecode format v2\n");

    // Encodes one picture (nullptr: a delayed frame) and counts what it wrote; false on a failure.
    auto encode_and_count = [&](vesk_picture_t *p) {
        // Saved before the call, so that prev_dts is the dts before the newest one. With dts -1
        // and then 0, the progress line gets 2 * 0 + 1 + 1 = 2 ticks: the newest frame is counted
        // as long as the step before it.
        prev_dts = last_dts;
        int i_frame_size = vesk_frontend_encode_frame(h, opt->p_output_handle, p, &last_dts);
        if (i_frame_size < 0)
            return false;
        i_file += i_frame_size;
        if (i_frame_size) {
            i_frame_output++;
            // The first output has no earlier dts. Setting the three equal makes the elapsed time
            // 0 instead of a difference from the initial zeros.
            if (i_frame_output == 1)
                first_dts = prev_dts = last_dts;
        }
        return true;
    };
    auto show_progress = [&] {
        if (opt->b_progress && i_frame_output && i_frame_output % interval == 0)
            vesk_frontend_print_progress(i_start, i_frame_output, param->frame_total, i_file, param,
                                         2 * last_dts - prev_dts - first_dts);
    };

    int i_frame = 0;
    // A frame_total of 0 means no limit; the loop then runs until the filter has no more frames or
    // the user interrupts.
    for (; !vesk_frontend_interrupted && (!param->frame_total || i_frame < param->frame_total); i_frame++) {
        vesk_input_picture_t cli_pic;
        if (vesk_active_filter.get_frame(opt->p_input_handle, &cli_pic, opt->i_seek + i_frame))
            break;
        vesk_picture_t pic;
        vesk_picture_init(&pic);
        pic.img.i_csp = cli_pic.i_csp;
        pic.img.i_plane = cli_pic.i_plane_count;
        for (int i = 0; i < 4; i++) {
            // The planes are borrowed from cli_pic, not copied, so release_frame has to come after
            // the encode call.
            pic.img.plane[i] = cli_pic.p_plane[i];
            pic.img.i_stride[i] = cli_pic.i_stride[i];
        }
        pic.i_pts = cli_pic.i_pts;
        // At a constant frame rate the frame number is the timestamp, counted from 0 even after a
        // seek.
        if (!param->vfr_input)
            pic.i_pts = i_frame;
        if (b_pulldown) {
            pic.i_pic_struct = pulldown->pattern[i_frame % pulldown->mod];
            // Only the coded value is rounded: a sum of 2.5 is coded as 3 while pulldown_pts goes
            // on from 2.5, so rounding errors don't add up.
            pic.i_pts = (int64_t)(pulldown_pts + 0.5);
            pulldown_pts += vesk_pic_struct_duration[pic.i_pic_struct];
        } else if (opt->f_pts_scale)
            pic.i_pts = (int64_t)(pic.i_pts * opt->f_pts_scale + 0.5);
        pic.i_pts = vesk_frontend_repair_pts(&repair, pic.i_pts, ticks_per_frame, i_frame);
        // Ticks to milliseconds: pts 3 at a time base of 1/25 is written as 120.000000.
        if (opt->p_tcfile_out)
            fprintf(opt->p_tcfile_out, "%.6f\n", pic.i_pts * ((double)param->timebase_num / param->timebase_den) * 1e3);
        if (opt->p_qpfile)
            vesk_frontend_parse_qpfile(opt, &pic, opt->i_seek + i_frame);

        if (!encode_and_count(&pic))
            return -1;
        const int b_release_failed =
            vesk_active_filter.release_frame(opt->p_input_handle, &cli_pic, opt->i_seek + i_frame);
        // The old largest value moves down before it is replaced. This happens even when the
        // release failed, because the picture is already encoded and its time counts for the
        // duration.
        repair.second_largest_pts = repair.largest_pts;
        repair.largest_pts = pic.i_pts;
        if (b_release_failed)
            break;
        show_progress();
    }
    b_ctrl_c = vesk_frontend_interrupted;
    // A null picture asks for a delayed frame. An interruption ends this loop too and drops what
    // is still held back.
    while (!vesk_frontend_interrupted && vesk_encoder_delayed_frames(h)) {
        if (!encode_and_count(nullptr))
            return -1;
        show_progress();
    }
    b_ctrl_c |= vesk_frontend_interrupted;

    if (repair.count >= 3 && vesk_frontend_log_level <= VESK_LOG_INFO)
        vesk_frontend_log("vesk", VESK_LOG_WARNING, "%d suppressed nonmonotonic pts warnings\n", repair.count - 3);
    // The two largest timestamps give the length including the last frame: at a time base of 1/25,
    // 99 and 98 make 2 * 99 - 98 = 100 ticks, or 4 seconds. After an abort the output's dts are
    // used instead, since pictures still inside the encoder never reached the file. A single frame
    // has no step to measure, so the nominal frame rate serves.
    double duration;
    if (i_frame_output == 1)
        duration = (double)param->fps_den / param->fps_num;
    else if (b_ctrl_c)
        duration = (double)(2 * last_dts - prev_dts - first_dts) * param->timebase_num / param->timebase_den;
    else
        duration = (double)(2 * repair.largest_pts - repair.second_largest_pts) * param->timebase_num / param->timebase_den;

    int64_t i_end = vesk_time_us();
    if (opt->b_progress)
        fprintf(stderr, "                                                                               \r");
    vesk_encoder_close(h);
    fprintf(stderr, "\n");
    if (b_ctrl_c)
        fprintf(stderr, "aborted at input frame %d, output frame %d\n", opt->i_seek + i_frame, i_frame_output);
    int ret = 0;
    // fclose flushes the buffer, so a write error may show up only here. It is kept in ret so that
    // the closing below still runs.
    if (opt->p_tcfile_out && fclose(opt->p_tcfile_out)) {
        vesk_frontend_log("vesk", VESK_LOG_ERROR, "could not write the timecode file\n");
        ret = -1;
    }
    opt->p_tcfile_out = nullptr;
    if (opt->p_qpfile)
        fclose(opt->p_qpfile);
    opt->p_qpfile = nullptr;
    vesk_active_filter.destroy(opt->p_input_handle);
    // The end of the stream is written only when the output closes: a failure there means a
    // truncated file, never a success.
    if (vesk_active_output.close(opt->p_output_handle, repair.largest_pts, repair.second_largest_pts)) {
        vesk_frontend_log("vesk", VESK_LOG_ERROR, "could not finish writing the output file\n");
        return -1;
    }
    if (vesk_frontend_input_failed) {
        vesk_frontend_log("vesk", VESK_LOG_ERROR, "the input is damaged; the output holds the frames before the damage\n");
        return -1;
    }
    if (i_frame_output > 0)
        fprintf(stderr, "encoded %d frames, %.2f fps, %.2f kb/s\n", i_frame_output,
                (double)i_frame_output * 1000000 / (double)(i_end - i_start), (double)i_file * 8 / (1000 * duration));
    return ret;
}
