// Frame end, row filter and frame statistics: the reconstruction rows behind the slice writer,
// and the finishing of the oldest frame in flight.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "common/base.h"
#include "common/common.h"
#include "common/cpu.h"
#include "common/deblock.h"
#include "common/frame.h"
#include "common/macroblock.h"
#include "common/pixel.h"
#include "common/threadpool.h"
#include "encoder/encoder.h"
#include "encoder/nal.h"
#include "encoder/pipeline.h"
#include "encoder/ratecontrol.h"
#include "encoder/set.h"

/****************************************************************************
 * Row filter
 ****************************************************************************/

void vesk_fdec_filter_rows(vesk_encoder_t *h, int mb_y, int b_inloop)
{
    vesk_frame_t *fdec = h->fdec;
    const int b_mbaff = h->sh.b_mbaff;
    const int b_hpel = fdec->b_kept_as_ref;
    // Also deblocked when quality is measured, so that PSNR and SSIM are those of the decoded picture.
    int b_deblock =
        h->sh.i_disable_deblocking_filter_idc != 1 && (b_hpel || h->param.dump_yuv || h->param.psnr || h->param.ssim);
    // mb_y is the row about to start, so the rows handled are those above it: row 4 for mb_y 5,
    // rows 4 and 5 for mb_y 6 with MBAFF. The closing call of a band has mb_y equal to
    // i_threadslice_end.
    const int b_end = mb_y == h->i_threadslice_end;
    const int min_y = mb_y - (1 << b_mbaff);
    const int b_start = min_y == h->i_threadslice_start;
    const int max_y = b_end ? h->i_threadslice_end : mb_y;
    // Deblocking runs in macroblock order over the whole picture: the first row of a slice-thread
    // band needs the band above deblocked to its end, and every later row needs the row before it.
    // So the bands below the first filter none of their rows in the loop; the pass after the join
    // filters them band by band, in picture order.
    if (h->param.sliced_threads && b_inloop && h->i_threadslice_start > 0)
        return;
    // With MBAFF an odd mb_y is the middle of a row pair, and at the first row of a band nothing
    // above belongs to this band.
    if ((mb_y & b_mbaff) || min_y < h->i_threadslice_start)
        return;

    if (b_deblock)
        for (int y = min_y; y < max_y; y += 1 << b_mbaff)
            vesk_deblock_row(h, y);

    if (b_hpel) {
        const int b_last = mb_y == h->mb.i_mb_height;
        // The half-pel filters read samples beyond the picture edge, so the full-pel border has to
        // exist first; the half-pel planes get their own border once they are interpolated.
        vesk_frame_expand_border_fullpel(h, fdec, min_y, b_last);
        // The exhaustive searches read the integral image also without sub-pixel refinement.
        if (h->param.subme || fdec->integral)
            vesk_frame_interpolate_rows(h, fdec, min_y, b_last);
        if (h->param.subme)
            vesk_frame_expand_border_hpel(h, fdec, min_y, b_last);
    }

    // Raised only after the filters above, since other frame threads may read up to the published
    // line. The lines nearest the bottom are held back because the next row can still change them:
    // mb_y 5 publishes 80 - 24 = 56. At the end, 10000 extra lines satisfy references below the
    // picture.
    if (h->i_thread_frames > 1 && fdec->b_kept_as_ref)
        vesk_frame_publish_lines(fdec, mb_y * 16 + (b_end ? 10000 : -(24 << b_mbaff)));

    const int width = h->param.width;
    int top = min_y * 16 - (b_start ? 0 : 8);
    const int bottom = b_end ? std::min(h->i_threadslice_end * 16, h->param.height) : mb_y * 16 - 8;
    if (bottom <= top)
        return;
    if (h->param.psnr) {
        const vesk_frame_t *fenc = h->fenc;
        h->stat.frame.i_ssd[0] += (int64_t)vesk_pixel_ssd_plane(
            &h->pixel_functions, fdec->plane[0] + (intptr_t)top * fdec->i_stride[0], fdec->i_stride[0],
            fenc->plane[0] + (intptr_t)top * fenc->i_stride[0], fenc->i_stride[0], width, bottom - top);
        uint64_t ssd_u = 0, ssd_v = 0;
        vesk_pixel_ssd_uv_plane(&h->pixel_functions, fdec->plane[1] + (intptr_t)(top >> 1) * fdec->i_stride[1],
                                fdec->i_stride[1], fenc->plane[1] + (intptr_t)(top >> 1) * fenc->i_stride[1],
                                fenc->i_stride[1], width >> 1, (bottom - top) >> 1, &ssd_u, &ssd_v);
        h->stat.frame.i_ssd[1] += (int64_t)ssd_u;
        h->stat.frame.i_ssd[2] += (int64_t)ssd_v;
    }
    if (h->param.ssim) {
        vesk_cpu_emms();
        // Windows on a 4-row grid from row 2, overlapping the rows measured before by 6. A slice-thread
        // band below the first is measured after the join, when the band above is final, so its
        // first windows reach over the border like those of any other row.
        top += b_start && min_y == 0 ? 2 : -6;
        if (bottom > top) {
            const vesk_frame_t *fenc = h->fenc;
            h->stat.frame.f_ssim +=
                vesk_pixel_ssim_plane(&h->pixel_functions, fdec->plane[0] + 2 + (intptr_t)top * fdec->i_stride[0],
                                      fdec->i_stride[0], fenc->plane[0] + 2 + (intptr_t)top * fenc->i_stride[0],
                                      fenc->i_stride[0], width - 2, bottom - top, (int *)h->scratch);
        }
    }
}

/****************************************************************************
 * Reconstruction dump
 ****************************************************************************/

// Writes the reconstruction at its display position in the dump file: the luma rows, then the
// U and V planes split from the interleaved chroma. 0, or -1 when a seek or a write fails.
int vesk_dump_frame(vesk_encoder_t *h, FILE *f, const vesk_frame_t *fdec)
{
    const int width = h->param.width;
    const int height = h->param.height;
    const int64_t frame_size = (int64_t)width * height * 3 / 2;
    // Frames finish in coding order, so the position comes from i_frame and not from the end of
    // the file. A display number that is never coded leaves a gap, which vesk_dump_finish closes.
    if (fseeko(f, (off_t)(fdec->i_frame * frame_size), SEEK_SET) != 0)
        return -1;
    for (int y = 0; y < height; y++)
        if (fwrite(fdec->plane[0] + (intptr_t)y * fdec->i_stride[0], 1, (size_t)width, f) != (size_t)width)
            return -1;
    const int cw = width / 2, ch = height / 2;
    pixel *buf = (pixel *)vesk_malloc(2 * cw * ch + 1);
    if (!buf)
        return 0;  // the chroma of this frame is left out
    // U fills the first cw * ch bytes and V the rest: at 1280x720, V starts at byte 640 * 360 =
    // 230400 of the buffer.
    for (int y = 0; y < ch; y++) {
        const pixel *src = fdec->plane[1] + (intptr_t)y * fdec->i_stride[1];
        for (int x = 0; x < cw; x++) {
            buf[y * cw + x] = src[2 * x];
            buf[cw * ch + y * cw + x] = src[2 * x + 1];
        }
    }
    const size_t n = (size_t)2 * cw * ch;
    // Flushing here makes a write error that stdio had buffered show up as the failure of this
    // frame.
    const int ok = fwrite(buf, 1, n, f) == n && fflush(f) == 0;
    vesk_free(buf);
    return ok ? 0 : -1;
}

// Notes in a bitmap, one bit per display number, that a frame is in the dump. i_dump_count counts
// distinct frames and i_dump_end is one past the highest, so the two differ exactly when there are
// gaps. Returns -1 when the map cannot grow, with the old map left intact.
int vesk_dump_mark(vesk_encoder_t *dump, int i_frame)
{
    const int byte = i_frame >> 3;
    if (byte >= dump->i_dump_written_bytes) {
        // Keeps 2 * byte below the range limit of int.
        if (byte >= INT_MAX / 2)
            return -1;
        // The first map has 1024 bytes, enough for frames 0 to 8191; frame 8192 needs byte 1024
        // and doubles it to 2048. The new size always exceeds byte, so the access below is in
        // range.
        const int size = std::max(2 * byte, 1024);
        uint8_t *bits = (uint8_t *)vesk_malloc(size);
        if (!bits)
            return -1;
        memset(bits, 0, (size_t)size);
        if (dump->dump_written)
            memcpy(bits, dump->dump_written, (size_t)dump->i_dump_written_bytes);
        vesk_free(dump->dump_written);
        dump->dump_written = bits;
        dump->i_dump_written_bytes = size;
    }
    const uint8_t bit = (uint8_t)(1 << (i_frame & 7));
    // Frame 19 is bit 3 of byte 2. A frame marked twice is counted once, or the comparison with
    // i_dump_end would fail to see a gap.
    if (!(dump->dump_written[byte] & bit))
        dump->i_dump_count++;
    dump->dump_written[byte] |= bit;
    dump->i_dump_end = std::max(dump->i_dump_end, i_frame + 1);
    return 0;
}

// Copies dumped frame `from` to position `to` of the file; 0 or -1.
static int move_dump_frame(FILE *f, uint8_t *buf, int64_t frame_size, int64_t from, int64_t to)
{
    const size_t n = (size_t)frame_size;
    // The file must be open for both reading and writing. C streams need a seek between a read and
    // a write, which the seeks here also provide. A short read counts as a failure.
    if (fseeko(f, (off_t)(from * frame_size), SEEK_SET) || fread(buf, 1, n, f) != n)
        return -1;
    if (fseeko(f, (off_t)(to * frame_size), SEEK_SET) || fwrite(buf, 1, n, f) != n)
        return -1;
    return 0;
}

// Closes the gaps in the dump by moving the marked frames together in display order and cutting
// off the tail. Frames moved before a failure stay moved.
int vesk_dump_finish(vesk_encoder_t *h)
{
    FILE *f = h->dump_yuv_file;
    if (!f || h->i_dump_count == h->i_dump_end)
        return 0;
    const int64_t frame_size = (int64_t)h->param.width * h->param.height * 3 / 2;
    uint8_t *buf = (uint8_t *)vesk_malloc((int)frame_size);
    int ret = buf ? 0 : -1;
    // Frames only move towards the start, so each is read before anything overwrites it.
    int64_t k = 0;
    for (int i = 0; i < h->i_dump_end && !ret; i++) {
        if (!(h->dump_written[i >> 3] & (1 << (i & 7))))
            continue;
        // With frames 0, 1 and 3 marked, frame 3 moves to position 2 and k ends at 3, the number
        // of frames the file keeps.
        if (i != k)
            ret = move_dump_frame(f, buf, frame_size, i, k);
        k++;
    }
    // ftruncate works on the descriptor beneath the stream, so buffered writes have to reach the
    // file first.
    if (!ret && (fflush(f) || ftruncate(fileno(f), (off_t)(k * frame_size))))
        ret = -1;
    vesk_free(buf);
    if (ret)
        vesk_log(h, VESK_LOG_ERROR, "dump_yuv: can't remove the frames that were never coded\n");
    return ret;
}

/****************************************************************************
 * Frame end
 ****************************************************************************/

static int slice_type_index(int type) { return type; }  // P 0, B 1, I 2

// Adds the per-frame half of h->stat to the totals half under the slice type, and logs the frame.
// The PSNR and SSIM sums must be complete, so the filtering of the whole picture has to be over.
// The totals in h must be the newest ones, which vesk_encoder_frame_end sees to.
static void add_frame_statistics(vesk_encoder_t *h, int frame_size)
{
    auto &st = h->stat;
    const int t = slice_type_index(h->sh.i_type);
    const vesk_frame_t *fenc = h->fenc, *fdec = h->fdec;
    const double dur = fenc->f_duration;

    st.i_frame_count[t]++;
    st.i_frame_size[t] += frame_size;
    st.f_frame_qp[t] += fdec->f_qp_avg_aq;
    for (int i = 0; i < 19; i++)
        st.i_mb_count[t][i] += st.frame.i_mb_count[i];
    for (int i = 0; i < 2; i++)
        st.i_mb_count_8x8dct[i] += st.frame.i_mb_count_8x8dct[i];
    for (int i = 0; i < 6; i++)
        st.i_mb_cbp[i] += st.frame.i_mb_cbp[i];
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 13; j++)
            st.i_mb_pred_mode[i][j] += st.frame.i_mb_pred_mode[i][j];
    if (h->sh.i_type != VESK_SLICE_TYPE_I) {
        for (int i = 0; i < 17; i++)
            st.i_mb_partition[t][i] += st.frame.i_mb_partition[i];
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < 32; i++)
                st.i_mb_count_ref[t][l][i] += st.frame.i_mb_count_ref[l][i];
    }
    if (h->sh.i_type == VESK_SLICE_TYPE_P) {
        // Counts the display positions between this P-frame and its first list 0 reference: frame
        // 8 referring to frame 4 gives a run of 3. The range check keeps the index within the
        // table, for instance when the reference is displayed later.
        const int run = fdec->i_frame - h->fref0[0]->i_frame - 1;
        if (run >= 0 && run <= 16)
            st.i_consecutive_bframes[run]++;
        if (h->param.weightp > 0) {
            st.i_wpred[0] += h->sh.weight[0][0].weight_table != nullptr;
            // Weighting of U, V or both counts as one frame.
            st.i_wpred[1] += h->sh.weight[0][1].weight_table || h->sh.weight[0][2].weight_table;
        }
    } else if (h->sh.i_type == VESK_SLICE_TYPE_B) {
        st.i_direct_frames[h->sh.b_direct_spatial_mv_pred]++;
        if (h->mb.b_direct_auto_write) {
            // Ages the history once it outweighs one frame of macroblocks, so recent frames count
            // for more. With 3600 macroblocks, scores of 2000 and 1800 become 1800 and 1620 before
            // this frame is added.
            if (st.i_direct_score[0] + st.i_direct_score[1] > h->mb.i_mb_count) {
                st.i_direct_score[0] = st.i_direct_score[0] * 9 / 10;
                st.i_direct_score[1] = st.i_direct_score[1] * 9 / 10;
            }
            st.i_direct_score[0] += st.frame.i_direct_score[0];
            st.i_direct_score[1] += st.frame.i_direct_score[1];
        }
    }
    // The quality sums below are weighted by duration too, so this is the total weight to divide
    // them by.
    st.f_frame_duration[t] += dur;

    char text[80] = "";
    int used = 0;
    const double pixels = (double)h->param.width * h->param.height;
    if (h->param.psnr) {
        const int64_t *sse = st.frame.i_ssd;
        const double y = vesk_psnr((double)sse[0], pixels);
        const double u = vesk_psnr((double)sse[1], pixels / 4);
        const double v = vesk_psnr((double)sse[2], pixels / 4);
        st.f_ssd_global[t] += dur * (double)(sse[0] + sse[1] + sse[2]);
        st.f_psnr_average[t] += dur * vesk_psnr((double)(sse[0] + sse[1] + sse[2]), pixels * 3 / 2);
        st.f_psnr_mean_y[t] += dur * y;
        st.f_psnr_mean_u[t] += dur * u;
        st.f_psnr_mean_v[t] += dur * v;
        used += snprintf(text, sizeof(text), " PSNR Y:%5.2f U:%5.2f V:%5.2f", y, u, v);
    }
    if (h->param.ssim) {
        // The divisor is the number of windows on the grid used by vesk_fdec_filter_rows: at
        // 1280x720, 318 across and 178 down. It has to change together with the offsets there.
        const float s = (float)st.frame.f_ssim / (float)(((h->param.width - 6) >> 2) * ((h->param.height - 6) >> 2));
        st.f_ssim_mean_y[t] += dur * s;
        // snprintf returns the length it needed, not what fitted, so without this test the
        // remaining size could wrap to a huge value.
        if (used < (int)sizeof(text))
            snprintf(text + used, sizeof(text) - used, " SSIM Y:%.5f", s);
    }
    const char type_char = h->sh.i_type == VESK_SLICE_TYPE_I ? 'I' : h->sh.i_type == VESK_SLICE_TYPE_P ? 'P' : 'B';
    vesk_log(h, VESK_LOG_DEBUG, "frame=%4d QP=%.2f NAL=%d Slice:%c Poc:%-3d I:%-4d P:%-4d SKIP:%-4d size=%d bytes%s\n",
             fdec->i_frame, fdec->f_qp_avg_aq, h->i_nal_ref_idc, type_char, fdec->i_poc, st.frame.i_mb_count_i,
             st.frame.i_mb_count_p, st.frame.i_mb_count_skip, frame_size, text);
}

// Copies the totals half of stat (everything after the per-frame half).
static void copy_totals(vesk_encoder_t *dst, const vesk_encoder_t *src)
{
    // Depends on i_frame_count being the first member of the totals: a counter declared before it
    // stays with its context, one declared after it is carried along.
    const size_t offset = offsetof(decltype(src->stat), i_frame_count);
    memcpy((char *)&dst->stat + offset, (const char *)&src->stat + offset, sizeof(src->stat) - offset);
}

// Shared exit for a frame that failed: lets go of its source picture and duplicate references and
// drops its units, then returns -1 for the caller to pass on. b_fenc_released must be set once the
// source picture has been released, or it would be released twice.
int vesk_encoder_frame_abandon(vesk_encoder_t *h, vesk_encoder_t *current, int b_fenc_released)
{
    if (h->fenc && !b_fenc_released)
        vesk_frame_release(current, h->fenc);
    h->fenc = nullptr;
    vesk_reference_release_duplicates(h);
    h->out.i_nal = 0;
    return -1;
}

// Waits for the frame coded in h, completes its units, runs rate control on the final size, and
// passes the totals to the context `current`. Returns the size in bytes, 0 when h holds no frame,
// or -1. The units handed out stay in the buffers of h, so they last only until h is used again.
int vesk_encoder_frame_end(vesk_encoder_t *h, vesk_encoder_t *current, vesk_nal_t **pp_nal, int *pi_nal,
                           vesk_picture_t *pic_out)
{
    if (h->b_thread_active) {
        // Cleared before the wait so that the same job is not waited for twice, even when it
        // failed. A non-null job result means failure.
        h->b_thread_active = 0;
        if ((intptr_t)vesk_threadpool_wait(h->threadpool, h))
            return vesk_encoder_frame_abandon(h, current, 0);
    }
    if (!h->out.i_nal) {
        pic_out->i_type = VESK_TYPE_AUTO;
        return 0;
    }
    vesk_cpu_emms();

    // This message depends on the buffer fullness computed here, so it is written after the slices
    // although it has to precede them in the stream.
    if (h->fenc->b_keyframe && h->sps->vui.nal_hrd_parameters_present_flag) {
        vesk_ratecontrol_hrd_fullness(h);
        // Its payload is built in a 100-byte buffer first.
        if (vesk_bitstream_reserve(h, vesk_sei_message_size(100, 0)) < 0)
            return vesk_encoder_frame_abandon(h, current, 0);
        vesk_nal_start(h, 6, 0);
        if (vesk_sei_buffering_period_write(h, &h->out.bs) < 0 || vesk_nal_end(h) < 0)
            return vesk_encoder_frame_abandon(h, current, 0);
        // Move it in front of the first unit that is not an AUD, SPS or PPS.
        int idx = 0;
        while (h->out.nal[idx].i_type == 9 || h->out.nal[idx].i_type == 7 || h->out.nal[idx].i_type == 8)
            idx++;
        // The new unit sits in the last slot, which memmove overwrites, so it is copied out first.
        // Types 9, 7, 8, 5, 6 give idx 3 and one unit to shift, ending as 9, 7, 8, 6, 5. The
        // search for idx stops at the SEI itself at the latest.
        vesk_nal_t sei = h->out.nal[h->out.i_nal - 1];
        memmove(&h->out.nal[idx + 1], &h->out.nal[idx], (size_t)(h->out.i_nal - 1 - idx) * sizeof(vesk_nal_t));
        h->out.nal[idx] = sei;
    }

    int frame_size = vesk_encoder_encapsulate_nals(h, 0);
    if (frame_size < 0)
        return vesk_encoder_frame_abandon(h, current, 0);

    pic_out->i_type = h->fenc->i_type;
    pic_out->b_keyframe = h->fenc->b_keyframe;
    pic_out->i_pic_struct = h->fenc->i_pic_struct;
    pic_out->i_pts = h->fdec->i_pts;
    pic_out->i_dts = h->fdec->i_dts;
    if (pic_out->i_pts < pic_out->i_dts)
        vesk_log(h, VESK_LOG_WARNING, "invalid DTS: PTS is less than DTS\n");
    pic_out->img.i_csp = VESK_CSP_NV12;
    pic_out->img.i_plane = h->fdec->i_plane;
    // The planes are lent, not copied: they show the reconstruction only until that frame is
    // reused.
    for (int i = 0; i < 2; i++) {
        pic_out->img.i_stride[i] = h->fdec->i_stride[i];
        pic_out->img.plane[i] = h->fdec->plane[i];
    }

    // From here on, failures pass 1 to vesk_encoder_frame_abandon. h->fenc stays set because its
    // timing and duration are read below.
    vesk_frame_release(current, h->fenc);

    int filler = 0;
    if (vesk_ratecontrol_end(h, frame_size * 8, &filler) < 0)
        return vesk_encoder_frame_abandon(h, current, 1);
    pic_out->hrd_timing = h->fenc->hrd_timing;

    while (filler > 0) {
        const int overhead = 6 - (h->param.annexb ? 1 : 0);
        int f;
        // A filler above the limit is split so that the remainder can still hold a whole unit.
        // With annexb, filler 1503 and limit 1500, f is 1500 - 5 - 2 = 1493; that unit takes 1498
        // bytes and leaves 5, exactly an empty unit.
        if (h->param.slice_max_size && filler > h->param.slice_max_size)
            f = h->param.slice_max_size - overhead - std::max(overhead - (filler - h->param.slice_max_size), 0);
        else
            f = std::max(0, filler - overhead);
        const int start = h->out.i_nal;
        if (vesk_bitstream_reserve(h, f) < 0)
            return vesk_encoder_frame_abandon(h, current, 1);
        vesk_nal_start(h, 12, 0);
        if (vesk_filler_write(h, &h->out.bs, f) < 0 || vesk_nal_end(h) < 0)
            return vesk_encoder_frame_abandon(h, current, 1);
        const int packed = vesk_encoder_encapsulate_nals(h, start);
        if (packed < 0)
            return vesk_encoder_frame_abandon(h, current, 1);
        frame_size += packed;
        // Subtracts the real packed size. A filler smaller than the overhead still costs one empty
        // unit, so the count can go below zero, which ends the loop.
        filler -= packed;
    }

    *pi_nal = h->out.i_nal;
    *pp_nal = h->out.nal;
    // The caller has its pointers now; with the count at zero, another call on this context
    // returns 0 instead of delivering the frame again.
    h->out.i_nal = 0;

    vesk_noise_reduction_update(h);

    // The main context holds the newest totals: they are fetched, this frame is added, and the
    // result goes back there and to the context that codes next. The per-frame half stays with its
    // own context.
    if (h != h->thread[0])
        copy_totals(h, h->thread[0]);
    add_frame_statistics(h, frame_size);
    if (h != h->thread[0])
        copy_totals(h->thread[0], h);
    if (current != h)
        copy_totals(current, h);

    vesk_reference_release_duplicates(h);

    // The dump file and its bitmap belong to the main context, whichever context coded the frame.
    // The frame's resources are already released here, so a failure returns directly.
    FILE *dump = h->thread[0]->dump_yuv_file;
    if (h->param.dump_yuv && dump &&
        (vesk_dump_frame(h, dump, h->fdec) < 0 || vesk_dump_mark(h->thread[0], h->fdec->i_frame) < 0)) {
        vesk_log(h, VESK_LOG_ERROR, "dump_yuv: can't write frame %d\n", h->fdec->i_frame);
        return -1;
    }

    vesk_cpu_emms();
    return frame_size;
}
