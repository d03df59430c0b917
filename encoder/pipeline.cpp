// Frame encoding pipeline: references of the decoded picture buffer, the reference lists of a
// frame, and the encode call that takes pictures and returns coded frames.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/base.h"
#include "common/common.h"
#include "common/cpu.h"
#include "common/frame.h"
#include "common/macroblock.h"
#include "common/threadpool.h"
#include "encoder/analyse.h"
#include "encoder/encoder.h"
#include "encoder/lookahead.h"
#include "encoder/nal.h"
#include "encoder/pipeline.h"
#include "encoder/ratecontrol.h"
#include "encoder/set.h"

/****************************************************************************
 * Reference management
 ****************************************************************************/

static int list_count(vesk_frame_t *const *list)
{
    int n = 0;
    while (list[n])
        n++;
    return n;
}

// Takes entry i out of a null-terminated list, closing the gap.
static vesk_frame_t *list_remove(vesk_frame_t **list, int i)
{
    vesk_frame_t *frame = list[i];
    for (; list[i]; i++)
        list[i] = list[i + 1];
    return frame;
}

int vesk_reference_update(vesk_encoder_t *h)
{
    if (!h->fdec->b_kept_as_ref) {
        if (h->i_thread_frames > 1) {
            vesk_frame_release(h, h->fdec);
            if (!(h->fdec = vesk_frame_take_unused(h, 1)))
                return -1;
        }
        h->fdec->i_lines_completed = -1;  // not yet shared: no other thread reads it
        return 0;
    }

    // Memory-management commands of the previous frame.
    for (int i = 0; i < h->sh.i_mmco_command_count; i++)
        for (int j = 0; h->frames.reference[j]; j++)
            if (h->frames.reference[j]->i_poc == h->sh.mmco[i].i_poc) {
                vesk_frame_release(h, list_remove(h->frames.reference, j));
                break;
            }

    vesk_frame_list_append(h->frames.reference, h->fdec);
    if (list_count(h->frames.reference) > h->sps->num_ref_frames)
        vesk_frame_release(h, list_remove(h->frames.reference, 0));
    if (!(h->fdec = vesk_frame_take_unused(h, 1)))
        return -1;
    h->fdec->i_lines_completed = -1;
    return 0;
}

// An IDR empties the buffer.
void vesk_reference_reset(vesk_encoder_t *h)
{
    while (h->frames.reference[0])
        vesk_frame_release(h, list_remove(h->frames.reference, 0));
    h->fdec->i_poc = h->fenc->i_poc = 0;
}

void vesk_reference_hierarchy_reset(vesk_encoder_t *h)
{
    int b_has_delay_frame = 0;
    // A delay frame exists when a leading B frame is not in its usual coding position.
    for (int i = 0; h->frames.current[i] && h->frames.current[i]->i_type == VESK_TYPE_B; i++)
        if (h->frames.current[i]->i_coded != h->i_frame + h->sps->vui.num_reorder_frames) {
            b_has_delay_frame = 1;
            break;
        }
    if (h->param.b_pyramid != VESK_B_PYRAMID_STRICT && !b_has_delay_frame && h->frames.i_poc_last_open_gop == -1)
        return;

    for (int i = 0; h->frames.reference[i];) {
        vesk_frame_t *ref = h->frames.reference[i];
        const int b_remove = (h->param.b_pyramid == VESK_B_PYRAMID_STRICT && ref->i_type == VESK_TYPE_BREF) ||
                             (ref->i_poc < h->frames.i_poc_last_open_gop && h->sh.i_type != VESK_SLICE_TYPE_B);
        if (!b_remove) {
            i++;
            continue;
        }
        if (h->sh.i_mmco_command_count < 16) {
            h->sh.mmco[h->sh.i_mmco_command_count].i_difference_of_pic_nums = h->i_frame_num - ref->i_frame_num;
            h->sh.mmco[h->sh.i_mmco_command_count].i_poc = ref->i_poc;
            h->sh.i_mmco_command_count++;
        }
        vesk_frame_release(h, list_remove(h->frames.reference, i));
        h->b_ref_reorder[0] = 1;
    }
    if (h->param.b_pyramid)
        h->sh.i_mmco_remove_from_end = std::max(list_count(h->frames.reference) + 2 - h->frames.i_max_dpb, 0);
}

// Exchange sort, stable for equal keys.
static void sort_list(vesk_frame_t **list, int n, int b_descending)
{
    for (int done = 0; !done;) {
        done = 1;
        for (int i = 0; i + 1 < n; i++) {
            const int swap = b_descending ? list[i]->i_poc < list[i + 1]->i_poc : list[i]->i_poc > list[i + 1]->i_poc;
            if (swap) {
                std::swap(list[i], list[i + 1]);
                done = 0;
            }
        }
    }
}

void vesk_reference_check_reorder(vesk_encoder_t *h)
{
    for (int i = 0; h->frames.reference[i]; i++)
        if (h->frames.reference[i]->b_corrupt) {
            h->b_ref_reorder[0] = 1;
            return;
        }
    for (int i = 0; i + 1 < h->i_ref0; i++) {
        const int out_of_order = h->sh.i_type == VESK_SLICE_TYPE_P
                                     ? h->fref0[i + 1]->i_frame_num > h->fref0[i]->i_frame_num
                                     : h->fref0[i + 1]->i_poc > h->fref0[i]->i_poc;
        if (out_of_order) {
            h->b_ref_reorder[0] = 1;
            return;
        }
    }
}

void vesk_reference_build_list(vesk_encoder_t *h, int i_poc)
{
    h->i_ref0 = h->i_ref1 = 0;
    for (int i = 0; h->frames.reference[i]; i++) {
        vesk_frame_t *ref = h->frames.reference[i];
        if (ref->b_corrupt)
            continue;
        if (ref->i_poc < i_poc)
            h->fref0[h->i_ref0++] = ref;
        else if (ref->i_poc > i_poc)
            h->fref1[h->i_ref1++] = ref;
    }
    sort_list(h->fref0, h->i_ref0, 1);
    sort_list(h->fref1, h->i_ref1, 0);

    const int n = h->sh.i_mmco_remove_from_end;
    for (int i = 0; i < n && i < h->i_ref0 && h->sh.i_mmco_command_count < 16; i++) {
        const vesk_frame_t *ref = h->fref0[h->i_ref0 - 1 - i];
        h->sh.mmco[h->sh.i_mmco_command_count].i_difference_of_pic_nums = h->i_frame_num - ref->i_frame_num;
        h->sh.mmco[h->sh.i_mmco_command_count].i_poc = ref->i_poc;
        h->sh.i_mmco_command_count++;
    }

    vesk_reference_check_reorder(h);

    h->i_ref1 = std::min(h->i_ref1, h->frames.i_max_ref1);
    h->i_ref0 = std::min(std::min(h->i_ref0, h->frames.i_max_ref0), h->param.ref);
}

int vesk_reference_duplicate_weighted(vesk_encoder_t *h, int i_ref, const vesk_weight_t *w)
{
    if (h->i_ref0 < 2 || h->param.weightp != 2)
        return -1;
    vesk_frame_t *dup = vesk_frame_take_blank(h);
    if (!dup)
        return VESK_NO_MEMORY;
    vesk_frame_t *ref = h->fref0[i_ref];
    // The whole record but its row progress, holder count and locks: other threads use those of
    // the reference itself (the duplicate waits through orig).
    const size_t head = offsetof(vesk_frame_t, i_lines_completed);
    const size_t tail = offsetof(vesk_frame_t, f_pir_position);
    memcpy(dup, ref, head);
    memcpy((char *)dup + tail, (const char *)ref + tail, sizeof(vesk_frame_t) - tail);
    dup->i_lines_weighted = ref->i_lines_weighted;
    dup->b_duplicate = 1;
    dup->orig = ref;
    h->b_ref_reorder[0] = 1;
    if (h->i_ref0 < 16)
        h->i_ref0++;
    // The weights move with their references: an earlier duplicate keeps its own.
    h->fref0[15] = nullptr;
    memmove(&h->fref0[2], &h->fref0[1], 14 * sizeof(vesk_frame_t *));
    memmove(&h->fenc->weight[2], &h->fenc->weight[1], 14 * sizeof(h->fenc->weight[0]));
    h->fref0[1] = dup;
    memcpy(h->fenc->weight[1], w, 3 * sizeof(vesk_weight_t));
    return 1;
}

void vesk_reference_release_duplicates(vesk_encoder_t *h)
{
    for (int i = 0; i < h->i_ref0; i++)
        if (h->fref0[i] && h->fref0[i]->b_duplicate) {
            vesk_frame_release_blank(h, h->fref0[i]);
            h->fref0[i] = nullptr;
        }
}

// 0, or -1 when a duplicate's record cannot be allocated.
static int weighted_duplicates(vesk_encoder_t *h)
{
    h->i_blind_duplicate = -1;
    if (h->sh.i_type != VESK_SLICE_TYPE_P || h->param.weightp < 1)
        return 0;
    // Only reference 0 has weights of this frame yet; the other entries are a reused record's.
    memset(&h->fenc->weight[1], 0, sizeof(h->fenc->weight) - sizeof(h->fenc->weight[0]));
    if (h->param.rc.b_stat_read)
        vesk_ratecontrol_set_weights(h, h->fenc);
    vesk_weight_t *w = h->fenc->weight[0];
    int idx = -1;
    if (!w[0].weight_table) {
        vesk_weight_t blind = w[0];
        w[0].i_denom = 0;
        blind.i_scale = 1;
        blind.i_denom = 0;
        blind.i_offset = -1;
        h->mc_functions.weight_setup(&h->mc_functions, &blind);
        vesk_weight_t dup[3] = {blind, w[1], w[2]};
        idx = vesk_reference_duplicate_weighted(h, 0, dup);
        if (idx == VESK_NO_MEMORY)
            return -1;
    } else {
        if (w[0].i_scale == 1 << w[0].i_denom) {
            w[0].i_scale = 1;
            w[0].i_denom = 0;
            h->mc_functions.weight_setup(&h->mc_functions, &w[0]);
        }
        // Reference 0 as it is, without any of the three weights.
        vesk_weight_t plain[3] = {w[0], w[1], w[2]};
        for (vesk_weight_t &pw : plain)
            pw.weight_table = nullptr;
        if (vesk_reference_duplicate_weighted(h, 0, plain) == VESK_NO_MEMORY)
            return -1;
        if (w[0].i_offset > -128) {
            vesk_weight_t lower[3] = {w[0], w[1], w[2]};
            lower[0].i_offset--;
            h->mc_functions.weight_setup(&h->mc_functions, &lower[0]);
            idx = vesk_reference_duplicate_weighted(h, 0, lower);
            if (idx == VESK_NO_MEMORY)
                return -1;
        }
    }
    h->i_blind_duplicate = idx;
    return 0;
}

static void weighted_prediction_init(vesk_encoder_t *h)
{
    vesk_frame_t *fenc = h->fenc;
    for (int i = 0; i < h->i_ref0; i++)
        fenc->weighted[i] = h->fref0[i]->filtered[0] ? h->fref0[i]->filtered[0] : h->fref0[i]->plane[0];
    fenc->i_lines_weighted = 0;
    for (int i = 0; i < (h->i_ref0 << h->param.interlaced) && i < 32; i++)
        for (int j = 0; j < 3; j++)
            h->sh.weight[i][j].weight_table = nullptr;

    if (h->sh.i_type != VESK_SLICE_TYPE_P || h->param.weightp < 1)
        return;
    const int padv = VESK_PADV << h->param.interlaced;
    int denom[2] = {-1, -1};
    int b_chroma = 0;
    int buffers = 0;  // weight buffers given out, in list order: the weighted entries may lie anywhere in it
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < h->i_ref0 && j < 16; j++) {
            if (!fenc->weight[j][i].weight_table)
                continue;
            h->sh.weight[j][i] = fenc->weight[j][i];
            vesk_weight_t &w = h->sh.weight[j][i];
            if (w.i_scale == 1 << w.i_denom && w.i_offset == 0) {
                w.weight_table = nullptr;
                continue;
            }
            const int kind = i > 0;
            if (denom[kind] == -1) {
                denom[kind] = w.i_denom;
                VESK_ASSERT(vesk_clip3(denom[kind], 0, 7) == denom[kind]);
            }
            VESK_ASSERT(w.i_denom == denom[kind]);
            b_chroma |= kind;
            if (i == 0 && buffers < 16 && h->mb.weighted_planes[buffers]) {
                vesk_frame_t *ref = h->fref0[j];
                const int stride = ref->i_stride[0];
                const int width = ref->i_width[0] + 2 * VESK_PADH;
                const int height = ref->i_lines[0] + 2 * padv;
                const intptr_t offset = (intptr_t)padv * stride + VESK_PADH;
                pixel *buffer = h->mb.weighted_planes[buffers++];
                fenc->weighted[j] = buffer + offset;
                if (h->param.threads == 1) {
                    vesk_frame_weight_plane(h, buffer, stride, ref->plane[0] - offset, stride, width, height, &w);
                    fenc->i_lines_weighted = height;
                }
            }
        }
    if (b_chroma)
        for (int j = 0; j < h->i_ref0 && j < 16; j++)
            for (int i = 1; i < 3; i++)
                if (!h->sh.weight[j][i].weight_table && h->sh.weight[j][3 - i].weight_table) {
                    vesk_weight_t &w = h->sh.weight[j][i];
                    w.i_denom = denom[1];
                    w.i_scale = 1 << denom[1];
                    w.i_offset = 0;
                    h->mc_functions.weight_setup(&h->mc_functions, &w);
                }
    if (denom[0] < 0)
        h->sh.weight[0][0].i_denom = 0;
    else
        h->sh.weight[0][0].i_denom = denom[0];
    h->sh.weight[0][1].i_denom = denom[1] < 0 ? 0 : denom[1];
    h->sh.weight[0][2].i_denom = h->sh.weight[0][1].i_denom;
}

/****************************************************************************
 * Intra refresh
 ****************************************************************************/

// Where the refresh wave of this frame stands. The position is a real number so that the wave
// reaches the right edge within keyint frames whatever the width.
void vesk_intra_refresh_position(vesk_encoder_t *h)
{
    vesk_frame_t *fdec = h->fdec;
    const int mb_width = h->mb.i_mb_width;
    if (h->sh.i_type == VESK_SLICE_TYPE_I) {
        fdec->i_frames_since_pir = 0;
        h->b_queued_intra_refresh = 0;
        fdec->f_pir_position = (float)mb_width;
        return;
    }
    if (h->sh.i_type != VESK_SLICE_TYPE_P)
        return;
    const int d = (fdec->i_poc - h->fref0[0]->i_poc) / 2;
    fdec->f_pir_position = h->fref0[0]->f_pir_position;
    fdec->i_frames_since_pir = h->fref0[0]->i_frames_since_pir + d;
    if (fdec->i_frames_since_pir >= h->param.keyint ||
        (h->b_queued_intra_refresh && fdec->f_pir_position + 0.5f >= mb_width)) {
        fdec->f_pir_position = 0;
        fdec->i_frames_since_pir = 0;
        h->b_queued_intra_refresh = 0;
        h->fenc->b_keyframe = 1;
    }
    fdec->i_pir_start_col = (int)(fdec->f_pir_position + 0.5f);
    const float step = std::max((float)(mb_width - 1) / (float)h->param.keyint, 1.0f);
    fdec->f_pir_position += step * (float)d;
    fdec->i_pir_end_col = (int)(fdec->f_pir_position + 0.5f);
    if (fdec->i_pir_end_col >= mb_width - 1)
        fdec->f_pir_position = (float)mb_width;
}

/****************************************************************************
 * Encode
 ****************************************************************************/

namespace {

// The slices of a frame-thread context as a pool job. A failed job still publishes the end of
// its reconstruction, so that no frame thread waits forever for rows that will not come.
void *slices_write_job(void *arg)
{
    vesk_encoder_t *h = (vesk_encoder_t *)arg;
    const int ret = vesk_slices_write(h);
    if (ret < 0 && h->i_thread_frames > 1)
        vesk_frame_publish_lines(h->fdec, h->mb.i_mb_height * 16 + 10000);
    return (void *)(intptr_t)ret;
}

// Brings a frame-thread context up to date with the context that took the previous frame.
void thread_sync_context(vesk_encoder_t *dst, vesk_encoder_t *src)
{
    if (dst == src)
        return;
    for (int i = 0; src->frames.reference[i]; i++)
        vesk_frame_hold(src->frames.reference[i]);
    for (int i = 0; dst->frames.reference[i]; i++)
        vesk_frame_release(dst, dst->frames.reference[i]);
    vesk_frame_hold(src->fdec);
    vesk_frame_release(dst, dst->fdec);

    // The counters, headers, frame lists and references of the encode.
    dst->i_frame = src->i_frame;
    dst->frames = src->frames;
    dst->fdec = src->fdec;
    // The previous frame's memory-management commands (the rest of the slice header is set up
    // again for every frame; its slice bounds may still be changing in the previous job).
    dst->sh.i_mmco_command_count = src->sh.i_mmco_command_count;
    memcpy(dst->sh.mmco, src->sh.mmco, sizeof(src->sh.mmco));
    dst->i_frame_num = src->i_frame_num;
    dst->i_idr_pic_id = src->i_idr_pic_id;
    dst->b_queued_intra_refresh = src->b_queued_intra_refresh;
    dst->i_last_idr_pts = src->i_last_idr_pts;
    dst->i_reordered_pts_delay = src->i_reordered_pts_delay;
    dst->i_disp_fields = src->i_disp_fields;
    dst->i_disp_fields_last_frame = src->i_disp_fields_last_frame;
    dst->i_prev_duration = src->i_prev_duration;
    dst->i_largest_duration = src->i_largest_duration;
    dst->i_cpb_delay = src->i_cpb_delay;
    dst->i_coded_fields = src->i_coded_fields;
    dst->i_cpb_delay_lookahead = src->i_cpb_delay_lookahead;
    dst->i_coded_fields_lookahead = src->i_coded_fields_lookahead;
    dst->i_cpb_delay_pir_offset = src->i_cpb_delay_pir_offset;
    dst->i_cpb_delay_pir_offset_next = src->i_cpb_delay_pir_offset_next;
    dst->initial_cpb_removal_delay = src->initial_cpb_removal_delay;
    dst->initial_cpb_removal_delay_offset = src->initial_cpb_removal_delay_offset;
    memcpy(dst->i_bframe_delay_ring, src->i_bframe_delay_ring, sizeof(dst->i_bframe_delay_ring));
    // The fixed-point psy strengths that validation derives from param: a zone or a picture's own
    // parameters reconfigure only the context that takes them.
    dst->mb.i_psy_rd = src->mb.i_psy_rd;
    dst->mb.i_psy_trellis = src->mb.i_psy_trellis;
    dst->param = src->param;
    // The totals half of the statistics: the per-frame half belongs to the job still running.
    const size_t totals = offsetof(decltype(src->stat), i_frame_count);
    memcpy((char *)&dst->stat + totals, (const char *)&src->stat + totals, sizeof(src->stat) - totals);
}

// Header units ahead of the slices; returns the overhead in bytes, or -1.
int write_headers(vesk_encoder_t *h, int b_keyframe)
{
    const vesk_param_t *p = &h->param;
    vesk_frame_t *fenc = h->fenc;
    int overhead = 5;
    auto grow_overhead = [&](int first) {
        const vesk_nal_t &nal = h->out.nal[h->out.i_nal - 1];
        overhead += nal.i_payload + 5 - (p->annexb && !first);
    };

    if (p->aud) {
        vesk_nal_start(h, VESK_NAL_AUD, VESK_NAL_PRIORITY_DISPOSABLE);
        const int pic_type = h->sh.i_type == VESK_SLICE_TYPE_I ? 0 : h->sh.i_type == VESK_SLICE_TYPE_P ? 1 : 2;
        vesk_bitwriter_write(&h->out.bs, 3, (uint32_t)pic_type);
        vesk_bitwriter_rbsp_trailing(&h->out.bs);
        vesk_bitwriter_flush(&h->out.bs);
        if (vesk_nal_end(h) < 0)
            return -1;
        overhead = h->out.nal[h->out.i_nal - 1].i_payload + 10;
    }

    // The lookahead counts the CPB delays from its own keyframes; a keyframe that only the
    // refresh wave makes leaves that count running.
    h->i_cpb_delay_pir_offset = h->i_cpb_delay_pir_offset_next;
    const int b_delays_restart = fenc->b_keyframe;
    if (p->intra_refresh)
        vesk_intra_refresh_position(h);
    b_keyframe = fenc->b_keyframe;

    if (b_keyframe && p->repeat_headers) {
        vesk_nal_start(h, VESK_NAL_SPS, VESK_NAL_PRIORITY_HIGHEST);
        vesk_sps_write(&h->out.bs, h->sps);
        if (vesk_nal_end(h) < 0)
            return -1;
        const int sps_size = h->out.nal[h->out.i_nal - 1].i_payload;
        vesk_nal_start(h, VESK_NAL_PPS, VESK_NAL_PRIORITY_HIGHEST);
        vesk_pps_write(&h->out.bs, h->pps);
        if (vesk_nal_end(h) < 0)
            return -1;
        overhead += sps_size + h->out.nal[h->out.i_nal - 1].i_payload + 10;
    }

    // The caller's SEI, each message in a unit of its own; the payload buffer grows for a large
    // one. Its payloads are released whether or not they could be written.
    vesk_sei_t &sei = fenc->extra_sei;
    int sei_failed = 0;
    for (int i = 0; i < sei.num_payloads && !sei_failed; i++) {
        const vesk_sei_payload_t &pl = sei.payloads[i];
        if (vesk_bitstream_reserve(h, vesk_sei_message_size(pl.payload_size, pl.payload_type)) < 0)
            sei_failed = 1;
        else {
            vesk_nal_start(h, VESK_NAL_SEI, VESK_NAL_PRIORITY_DISPOSABLE);
            if (vesk_sei_write(&h->out.bs, pl.payload, pl.payload_size, pl.payload_type) < 0) {
                vesk_log(h, VESK_LOG_ERROR, "SEI payload %d of frame %d (type %d, %d bytes) cannot be written\n", i,
                         fenc->i_frame, pl.payload_type, pl.payload_size);
                sei_failed = 1;
            } else if (vesk_nal_end(h) < 0)
                sei_failed = 1;
            else
                grow_overhead(0);
        }
    }
    if (sei.sei_free) {
        for (int i = 0; i < sei.num_payloads; i++)
            if (sei.payloads[i].payload)
                sei.sei_free(sei.payloads[i].payload);
        if (sei.payloads)
            sei.sei_free(sei.payloads);
        sei.payloads = nullptr;
    }
    sei.num_payloads = 0;
    if (sei_failed)
        return -1;

    if (b_keyframe) {
        if (p->repeat_headers && fenc->i_frame == 0) {
            vesk_nal_start(h, VESK_NAL_SEI, VESK_NAL_PRIORITY_DISPOSABLE);
            if (vesk_sei_version_write(h, &h->out.bs) < 0 || vesk_nal_end(h) < 0)
                return -1;
            grow_overhead(0);
        }
        if (fenc->i_type != VESK_TYPE_IDR) {
            const int count = p->open_gop ? 0 : std::min(h->mb.i_mb_width - 1, p->keyint) + p->bframes - 1;
            vesk_nal_start(h, VESK_NAL_SEI, VESK_NAL_PRIORITY_DISPOSABLE);
            if (vesk_sei_recovery_point_write(h, &h->out.bs, count) < 0 || vesk_nal_end(h) < 0)
                return -1;
            grow_overhead(0);
        }
    }

    if (h->sps->vui.pic_struct_present_flag || h->sps->vui.nal_hrd_parameters_present_flag) {
        vesk_nal_start(h, VESK_NAL_SEI, VESK_NAL_PRIORITY_DISPOSABLE);
        if (vesk_sei_pic_timing_write(h, &h->out.bs) < 0 || vesk_nal_end(h) < 0)
            return -1;
        grow_overhead(0);
    }

    if (b_keyframe && p->intra_refresh)
        h->i_cpb_delay_pir_offset_next = b_delays_restart ? 0 : fenc->i_cpb_delay;
    return overhead;
}

// Sliced threads: one job per band of macroblock rows; every band is joined before a failure is
// returned, so that no job still writes into the frame afterwards.
int write_sliced(vesk_encoder_t *h)
{
    const int n = h->param.threads;
    const int rows = h->mb.i_mb_height >> h->param.interlaced;
    for (int i = 0; i < n; i++) {
        vesk_encoder_t *t = h->thread[i];
        if (i > 0) {
            t->param = h->param;
            t->i_frame = h->i_frame;
            t->sh = h->sh;
            t->fenc = h->fenc;
            t->fdec = h->fdec;
            t->i_ref0 = h->i_ref0;
            t->i_ref1 = h->i_ref1;
            memcpy(t->fref0, h->fref0, sizeof(h->fref0));
            memcpy(t->fref1, h->fref1, sizeof(h->fref1));
            t->i_nal_type = h->i_nal_type;
            t->i_nal_ref_idc = h->i_nal_ref_idc;
            t->i_frame_num = h->i_frame_num;
            t->mb.i_psy_rd = h->mb.i_psy_rd;
            t->mb.i_psy_trellis = h->mb.i_psy_trellis;
            t->mb.b_lossless = h->mb.b_lossless;
            t->mb.b_variable_qp = h->mb.b_variable_qp;
            t->mb.b_direct_auto_write = h->mb.b_direct_auto_write;
            t->mb.i_fref[0] = h->mb.i_fref[0];
            t->mb.i_fref[1] = h->mb.i_fref[1];
            t->b_ref_reorder[0] = h->b_ref_reorder[0];
            t->b_ref_reorder[1] = h->b_ref_reorder[1];
            t->i_blind_duplicate = h->i_blind_duplicate;
            // The band's own view of the frame: its macroblock arrays and reference tables.
            if (h->sh.i_type == VESK_SLICE_TYPE_B)
                vesk_mb_bipred_init(t);
            vesk_mb_frame_init(t);
        }
        t->i_threadslice_start = ((i * rows + h->param.slices / 2) / n) << h->param.interlaced;
        t->i_threadslice_end = (((i + 1) * rows + h->param.slices / 2) / n) << h->param.interlaced;
        t->sh.i_first_mb = t->i_threadslice_start * h->mb.i_mb_width;
        t->sh.i_last_mb = t->i_threadslice_end * h->mb.i_mb_width - 1;
    }
    vesk_ratecontrol_threads_init(h);
    for (int i = 0; i < n; i++) {
        h->thread[i]->b_thread_active = 1;
        vesk_threadpool_run(h->threadpool, slices_write_job, h->thread[i]);
    }
    int ret = 0;
    for (int i = 0; i < n; i++) {
        h->thread[i]->b_thread_active = 0;
        if ((intptr_t)vesk_threadpool_wait(h->threadpool, h->thread[i]))
            ret = -1;
    }
    if (ret < 0)
        return -1;
    // The bands below the first are deblocked, padded and interpolated here, in picture order.
    for (int i = 1; i < n; i++) {
        vesk_encoder_t *t = h->thread[i];
        for (int mb_y = t->i_threadslice_start + 1; mb_y <= t->i_threadslice_end; mb_y++)
            vesk_fdec_filter_rows(t, mb_y, 0);
    }
    vesk_ratecontrol_threads_merge(h);
    for (int i = 1; i < n; i++) {
        vesk_encoder_t *t = h->thread[i];
        for (int j = 0; j < t->out.i_nal; j++) {
            h->out.nal[h->out.i_nal] = t->out.nal[j];
            h->out.i_nal++;
            if (vesk_nal_array_grow(h) < 0)
                return -1;
        }
        auto &a = h->stat.frame;
        const auto &b = t->stat.frame;
        a.i_mv_bits += b.i_mv_bits;
        a.i_tex_bits += b.i_tex_bits;
        a.i_misc_bits += b.i_misc_bits;
        for (int k = 0; k < 19; k++)
            a.i_mb_count[k] += b.i_mb_count[k];
        a.i_mb_count_i += b.i_mb_count_i;
        a.i_mb_count_p += b.i_mb_count_p;
        a.i_mb_count_skip += b.i_mb_count_skip;
        for (int k = 0; k < 2; k++)
            a.i_mb_count_8x8dct[k] += b.i_mb_count_8x8dct[k];
        for (int l = 0; l < 2; l++)
            for (int k = 0; k < 32; k++)
                a.i_mb_count_ref[l][k] += b.i_mb_count_ref[l][k];
        for (int k = 0; k < 17; k++)
            a.i_mb_partition[k] += b.i_mb_partition[k];
        for (int k = 0; k < 6; k++)
            a.i_mb_cbp[k] += b.i_mb_cbp[k];
        for (int m = 0; m < 4; m++)
            for (int k = 0; k < 13; k++)
                a.i_mb_pred_mode[m][k] += b.i_mb_pred_mode[m][k];
        for (int k = 0; k < 2; k++)
            a.i_direct_score[k] += b.i_direct_score[k];
        for (int k = 0; k < 3; k++)
            a.i_ssd[k] += b.i_ssd[k];
        a.f_ssim += b.f_ssim;
    }
    return 0;
}

// The context that takes the next frame, brought up to date: frame threads rotate through
// theirs; *oldest is the context whose frame is finished next.
vesk_encoder_t *rotate_context(vesk_encoder_t *h, vesk_encoder_t **oldest)
{
    if (h->i_thread_frames <= 1) {
        *oldest = h;
        return h;
    }
    vesk_encoder_t *prev = h->thread[h->i_thread_phase];
    h->i_thread_phase = (h->i_thread_phase + 1) % h->i_thread_frames;
    vesk_encoder_t *current = h->thread[h->i_thread_phase];
    *oldest = h->thread[(h->i_thread_phase + 1) % h->i_thread_frames];
    thread_sync_context(current, prev);
    vesk_ratecontrol_thread_sync(current, prev, *oldest);
    return current;
}

// Input number, timestamps and picture structure of a frame just taken in.
void number_input_frame(vesk_encoder_t *h, vesk_frame_t *fenc)
{
    fenc->i_frame = h->frames.i_input++;
    if (fenc->i_frame == 0)
        h->frames.i_first_pts = fenc->i_pts;
    if (h->frames.i_bframe_delay && fenc->i_frame == h->frames.i_bframe_delay)
        h->frames.i_bframe_delay_time = fenc->i_pts - h->frames.i_first_pts;
    if (h->param.vfr_input && fenc->i_pts <= h->frames.i_largest_pts)
        vesk_log(h, VESK_LOG_WARNING, "non-strictly-monotonic PTS\n");
    h->frames.i_second_largest_pts = h->frames.i_largest_pts;
    h->frames.i_largest_pts = fenc->i_pts;

    if (fenc->i_pic_struct < 0 || fenc->i_pic_struct >= 10)
        fenc->i_pic_struct = 0;
    if (fenc->i_pic_struct == VESK_PIC_STRUCT_AUTO) {
        // The picture's own parameters, when it carries them, say how it is interlaced.
        const vesk_param_t *p = fenc->param ? fenc->param : &h->param;
        fenc->i_pic_struct = !p->interlaced       ? VESK_PIC_STRUCT_PROGRESSIVE
                             : p->top_field_first ? VESK_PIC_STRUCT_TOP_BOTTOM
                                                  : VESK_PIC_STRUCT_BOTTOM_TOP;
    }
}

// The frame's quantiser offsets: the first pass's macroblock tree, or adaptive quantisation; the
// caller's offsets are released here. -1 when the tree's record cannot be read.
int quantiser_offsets(vesk_encoder_t *h, vesk_frame_t *fenc, vesk_picture_t *pic_in)
{
    const float *quant_offsets = pic_in->prop.quant_offsets;
    int b_mbtree_failed = 0;
    if (h->param.rc.mbtree && h->param.rc.b_stat_read)
        b_mbtree_failed = vesk_macroblock_tree_read(h, fenc, quant_offsets) < 0;
    else
        vesk_adaptive_quant_frame(h, fenc, quant_offsets);
    if (pic_in->prop.quant_offsets_free && pic_in->prop.quant_offsets)
        pic_in->prop.quant_offsets_free(pic_in->prop.quant_offsets);
    return b_mbtree_failed ? -1 : 0;
}

// The picture into a frame of the lookahead: 1 when a frame is due for coding, 0 while the
// delay still fills, -1 on failure.
int take_picture(vesk_encoder_t *h, vesk_picture_t *pic_in)
{
    vesk_frame_t *fenc = vesk_frame_take_unused(h, 0);
    if (!fenc)
        return -1;
    if (vesk_frame_copy_picture(h, fenc, pic_in) < 0) {
        vesk_frame_release(h, fenc);
        return -1;
    }
    if (h->param.width % 16 || h->param.height % 16)
        vesk_frame_pad_to_mod16(h, fenc);
    // The chroma weight analysis predicts from this frame with unclipped lowres vectors, which
    // reach a few samples past its macroblock grid.
    if (h->param.weightp > 0)
        vesk_frame_expand_border_chroma(h, fenc);
    number_input_frame(h, fenc);
    if (quantiser_offsets(h, fenc, pic_in) < 0) {
        vesk_frame_release(h, fenc);  // not yet in any list
        return -1;
    }
    if (h->frames.b_have_lowres)
        vesk_frame_init_lowres(h, fenc);
    vesk_lookahead_put_frame(h, fenc);
    return h->frames.i_input > h->frames.i_delay + 1 - h->i_thread_frames;
}

// The next frame in coding order becomes fenc, with the parameters it carries applied: 1; 0
// when the lookahead has none left; -1 when its parameters cannot be applied for want of memory
// (parameters that fail validation are refused and the frame goes on without them).
int next_frame(vesk_encoder_t *h)
{
    h->i_frame++;
    if (!h->frames.current[0])
        vesk_lookahead_get_frames(h);
    if (!h->frames.current[0] && vesk_lookahead_is_empty(h))
        return 0;

    h->fenc = vesk_frame_list_take_first(h->frames.current);
    if (h->i_frame == h->i_thread_frames - 1)
        h->i_reordered_pts_delay = h->fenc->i_reordered_pts;
    int ret = 1;
    if (h->fenc->param) {
        if (vesk_encoder_reconfigure_apply(h, h->fenc->param) == VESK_NO_MEMORY)
            ret = -1;
        if (h->fenc->param->param_free)
            h->fenc->param->param_free(h->fenc->param);
        h->fenc->param = nullptr;
    }
    return ret;
}

// A frame whose references are all corrupt becomes an IDR frame; keyframes restart the counts
// they start, and the frame's POC follows from the last IDR frame.
void keyframe_and_poc(vesk_encoder_t *h)
{
    vesk_frame_t *fenc = h->fenc, *fdec = h->fdec;
    if (fenc->i_type != VESK_TYPE_IDR && fenc->i_type != VESK_TYPE_I) {
        int b_all_corrupt = 1;
        for (int i = 0; h->frames.reference[i]; i++)
            b_all_corrupt &= h->frames.reference[i]->b_corrupt;
        if (b_all_corrupt) {
            fenc->i_type = VESK_TYPE_IDR;
            fenc->b_keyframe = 1;
        }
    }
    if (fenc->b_keyframe) {
        h->frames.i_last_keyframe = fenc->i_frame;
        if (fenc->i_type == VESK_TYPE_IDR) {
            h->i_frame_num = 0;
            h->frames.i_last_idr = fenc->i_frame;
        }
    }
    h->sh.i_mmco_command_count = 0;
    h->sh.i_mmco_remove_from_end = 0;
    h->b_ref_reorder[0] = h->b_ref_reorder[1] = 0;
    fenc->i_poc = fdec->i_poc = 2 * (fenc->i_frame - std::max(h->frames.i_last_idr, 0));
}

// Slice type, NAL unit type and reference priority by frame type; resets the reference
// hierarchy (or all references, for IDR) that the frame type ends.
void slice_and_nal_type(vesk_encoder_t *h)
{
    vesk_frame_t *fenc = h->fenc;
    int i_nal_type, i_nal_ref_idc;
    switch (fenc->i_type) {
    case VESK_TYPE_IDR:
        i_nal_type = VESK_NAL_SLICE_IDR;
        i_nal_ref_idc = VESK_NAL_PRIORITY_HIGHEST;
        h->sh.i_type = VESK_SLICE_TYPE_I;
        vesk_reference_reset(h);
        h->frames.i_poc_last_open_gop = -1;
        break;
    case VESK_TYPE_I:
        i_nal_type = VESK_NAL_SLICE;
        i_nal_ref_idc = VESK_NAL_PRIORITY_HIGH;
        h->sh.i_type = VESK_SLICE_TYPE_I;
        vesk_reference_hierarchy_reset(h);
        if (h->param.open_gop)
            h->frames.i_poc_last_open_gop = fenc->b_keyframe ? fenc->i_poc : -1;
        break;
    case VESK_TYPE_P:
        i_nal_type = VESK_NAL_SLICE;
        i_nal_ref_idc = VESK_NAL_PRIORITY_HIGH;
        h->sh.i_type = VESK_SLICE_TYPE_P;
        vesk_reference_hierarchy_reset(h);
        h->frames.i_poc_last_open_gop = -1;
        break;
    case VESK_TYPE_BREF:
        i_nal_type = VESK_NAL_SLICE;
        i_nal_ref_idc = h->param.b_pyramid == VESK_B_PYRAMID_STRICT ? VESK_NAL_PRIORITY_LOW : VESK_NAL_PRIORITY_HIGH;
        h->sh.i_type = VESK_SLICE_TYPE_B;
        vesk_reference_hierarchy_reset(h);
        break;
    default:  // B
        i_nal_type = VESK_NAL_SLICE;
        i_nal_ref_idc = VESK_NAL_PRIORITY_DISPOSABLE;
        h->sh.i_type = VESK_SLICE_TYPE_B;
        break;
    }
    h->i_nal_type = i_nal_type;
    h->i_nal_ref_idc = i_nal_ref_idc;
}

// The reconstruction's type, number, reference use and timestamps; the DTS runs the B-frame
// delay behind the reordered PTS.
void reconstruction_timing(vesk_encoder_t *h)
{
    vesk_frame_t *fenc = h->fenc, *fdec = h->fdec;
    fdec->i_type = fenc->i_type;
    fdec->i_frame = fenc->i_frame;
    fenc->b_kept_as_ref = fdec->b_kept_as_ref = h->i_nal_ref_idc != VESK_NAL_PRIORITY_DISPOSABLE && h->param.keyint > 1;
    fdec->i_pts = fenc->i_pts;
    if (h->frames.i_bframe_delay) {
        const int delay = h->frames.i_bframe_delay;
        int64_t *ring = h->i_bframe_delay_ring;
        fdec->i_dts = h->i_frame > delay ? ring[(h->i_frame - delay) % delay]
                                         : fenc->i_reordered_pts - h->frames.i_bframe_delay_time;
        ring[h->i_frame % delay] = fenc->i_reordered_pts;
    } else
        fdec->i_dts = fenc->i_reordered_pts;
    if (fenc->i_type == VESK_TYPE_IDR)
        h->i_last_idr_pts = fdec->i_pts;
}

// Reference lists of a P or B frame, with the weighted duplicates; -1 when a duplicate's record
// cannot be allocated.
int reference_lists(vesk_encoder_t *h)
{
    if (h->sh.i_type != VESK_SLICE_TYPE_I) {
        vesk_reference_build_list(h, h->fdec->i_poc);
        if (weighted_duplicates(h) < 0)
            return -1;
    } else
        h->i_ref0 = h->i_ref1 = 0;
    VESK_ASSERT(h->i_ref0 + h->i_ref1 <= VESK_REF_MAX);
    h->mb.i_fref[0] = h->i_ref0;
    h->mb.i_fref[1] = h->i_ref1;
    return 0;
}

// Empty bit writers and NAL arrays for the frame (every band's with sliced threads).
void start_output(vesk_encoder_t *h)
{
    const int writers = h->param.sliced_threads ? h->param.threads : 1;
    for (int i = 0; i < writers; i++) {
        vesk_encoder_t *t = h->param.sliced_threads ? h->thread[i] : h;
        vesk_bitwriter_init(&t->out.bs, t->out.p_bitstream, t->out.i_bitstream);
        t->out.i_nal = 0;
    }
}

// Rate control's start of the frame, after the parameters of the zone the frame enters; the
// frame's QP, and list 0 in the first pass's order when statistics are read. -1 when the zone's
// parameters cannot be applied for want of memory.
int start_rate_control(vesk_encoder_t *h, int overhead, vesk_picture_t *pic_out)
{
    vesk_frame_t *fenc = h->fenc, *fdec = h->fdec;
    if (vesk_param_t *zone_param = vesk_ratecontrol_zone_change(h))
        if (vesk_encoder_reconfigure_apply(h, zone_param) == VESK_NO_MEMORY)
            return -1;
    vesk_ratecontrol_start(h, fenc->i_qpplus1, overhead * 8);
    const int i_global_qp = vesk_ratecontrol_qp(h);
    pic_out->i_qpplus1 = fdec->i_qpplus1 = i_global_qp + 1;
    if (h->param.rc.b_stat_read && h->sh.i_type != VESK_SLICE_TYPE_I) {
        vesk_ratecontrol_reorder_references(h);
        vesk_reference_check_reorder(h);
    }
    if (h->i_ref0)
        fdec->i_poc_l0ref0 = h->fref0[0]->i_poc;
    return i_global_qp;
}

// The frame's slice header (reference counts, POC, frame number) and the macroblock tables
// that read it.
void slice_header(vesk_encoder_t *h, int i_global_qp)
{
    vesk_frame_t *fdec = h->fdec;
    const int idr_pic_id = h->i_nal_type == VESK_NAL_SLICE_IDR ? h->i_idr_pic_id : -1;
    if (idr_pic_id >= 0)
        h->i_idr_pic_id ^= 1;
    vesk_slice_header_init(h, &h->sh, h->sps, h->pps, idr_pic_id, h->i_frame_num, i_global_qp);
    if (h->i_nal_type != VESK_NAL_SLICE_IDR) {
        h->sh.i_num_ref_idx_l0_active = std::max(h->i_ref0, 1);
        h->sh.i_num_ref_idx_l1_active = std::max(h->i_ref1, 1);
        h->sh.b_num_ref_idx_override = h->sh.i_num_ref_idx_l0_active != h->pps->num_ref_idx_l0_default_active ||
                                       (h->sh.i_type == VESK_SLICE_TYPE_B &&
                                        h->sh.i_num_ref_idx_l1_active != h->pps->num_ref_idx_l1_default_active);
    }
    fdec->i_frame_num = h->sh.i_frame_num;
    if (h->sps->pic_order_cnt_type == 0) {
        h->sh.i_poc = fdec->i_poc;
        if (h->param.interlaced) {
            h->sh.i_delta_poc_bottom = h->param.top_field_first ? 1 : -1;
            if (h->sh.i_delta_poc_bottom == -1)
                h->sh.i_poc = fdec->i_poc + 1;
        } else
            h->sh.i_delta_poc_bottom = 0;
    }
    // A zone may change the field order: later frames read this frame's field POCs from here.
    fdec->i_field_poc[0] = h->sh.i_poc;
    fdec->i_field_poc[1] = h->sh.i_poc + h->sh.i_delta_poc_bottom;
    // The bi-prediction tables read the slice header's MBAFF flag and bottom-field POC delta: a
    // frame thread's first frame has them only from here on.
    if (h->sh.i_type == VESK_SLICE_TYPE_B)
        vesk_mb_bipred_init(h);
    vesk_mb_frame_init(h);
    if (h->i_nal_ref_idc != VESK_NAL_PRIORITY_DISPOSABLE)
        h->i_frame_num++;
}

// The slices: as a frame-thread job, as one job per band of sliced threads, or here.
int write_slices(vesk_encoder_t *h)
{
    h->i_threadslice_start = 0;
    h->i_threadslice_end = h->mb.i_mb_height;
    if (h->i_thread_frames > 1) {
        h->b_thread_active = 1;
        vesk_threadpool_run(h->threadpool, slices_write_job, h);
        return 0;
    }
    if (h->param.sliced_threads) {
        // Reference rows are weighted for the whole frame before the bands start.
        vesk_stack_align_call(
            [](void *a, void *b, void *) -> intptr_t {
                vesk_analyse_weight_reference_rows((vesk_encoder_t *)a, (int)(intptr_t)b);
                return 0;
            },
            h, (void *)(intptr_t)((h->mb.i_mb_height + 1) * 16), nullptr);
        return write_sliced(h);
    }
    return vesk_slices_write(h);
}

}  // namespace

int vesk_encoder_encode(vesk_encoder_t *h, vesk_nal_t **pp_nal, int *pi_nal, vesk_picture_t *pic_in,
                        vesk_picture_t *pic_out)
{
    *pi_nal = 0;
    *pp_nal = nullptr;
    vesk_encoder_t *thread_oldest;
    vesk_encoder_t *thread_current = rotate_context(h, &thread_oldest);
    h = thread_current;

    if (vesk_reference_update(h) < 0)
        return -1;
    if (pic_in) {
        const int due = take_picture(h, pic_in);
        if (due < 0)
            return -1;
        if (!due) {
            pic_out->i_type = VESK_TYPE_AUTO;
            return 0;
        }
    } else
        vesk_lookahead_flush(h);

    // A failure from here on gives up the frame taken, so that close finds every frame.
    const int next = next_frame(h);
    if (next < 0)
        return vesk_encoder_frame_abandon(h, h, 0);
    if (!next)
        return vesk_encoder_frame_end(thread_oldest, thread_current, pp_nal, pi_nal, pic_out);
    keyframe_and_poc(h);
    slice_and_nal_type(h);
    reconstruction_timing(h);
    if (reference_lists(h) < 0)
        return vesk_encoder_frame_abandon(h, h, 0);
    start_output(h);
    const int overhead = write_headers(h, h->fenc->b_keyframe);
    if (overhead < 0)
        return vesk_encoder_frame_abandon(h, h, 0);
    const int i_global_qp = start_rate_control(h, overhead, pic_out);
    if (i_global_qp < 0)
        return vesk_encoder_frame_abandon(h, h, 0);
    weighted_prediction_init(h);
    slice_header(h, i_global_qp);
    if (write_slices(h) < 0)
        return vesk_encoder_frame_abandon(h, h, 0);

    // Finish the oldest frame in flight.
    return vesk_encoder_frame_end(thread_oldest, thread_current, pp_nal, pi_nal, pic_out);
}
