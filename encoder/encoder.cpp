// The encoder context: open and close, the public queries, the controls of a running encoder
// and the end-of-encode report.
#include "encoder/encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>

#include "common/base.h"
#include "common/common.h"
#include "common/cpu.h"
#include "common/cqm.h"
#include "common/frame.h"
#include "common/threadpool.h"
#include "encoder/cavlc.h"
#include "encoder/costs.h"
#include "encoder/lookahead.h"
#include "encoder/nal.h"
#include "encoder/pipeline.h"
#include "encoder/ratecontrol.h"
#include "encoder/rdo.h"
#include "encoder/set.h"
#include "encoder/validate.h"

/****************************************************************************
 * Parameter texts
 ****************************************************************************/

static char *duplicate_text(const char *text, int *b_error)
{
    // A missing text is not an error: it yields null and leaves b_error alone, so null with
    // b_error set means a failed copy and null without it an option the caller never gave.
    if (!text)
        return nullptr;
    size_t n = strlen(text) + 1;
    // vesk_malloc takes an int, so a length that would not survive the cast is reported like a
    // failed allocation. The count includes the terminator.
    if (n > (size_t)INT32_MAX) {
        *b_error = 1;
        return nullptr;
    }
    char *copy = (char *)vesk_malloc((int)n);
    if (!copy) {
        *b_error = 1;
        return nullptr;
    }
    memcpy(copy, text, n);
    return copy;
}

// Releases the zones' own parameter sets through their callbacks, as the caller's set is
// released: each set once, even when zones share it.
static void release_zone_sets(const vesk_param_t *param)
{
    const vesk_zone_t *zones = param->rc.zone_list;
    for (int i = 0; zones && i < param->rc.zone_count; i++) {
        vesk_param_t *zp = zones[i].param;
        bool seen = false;
        // Looks back over the earlier zones for the same pointer. With sets A, B, A the third zone
        // finds A at j = 0 and skips it, so the callback runs once for A and once for B.
        for (int j = 0; j < i && !seen; j++)
            seen = zones[j].param == zp;
        if (zp && zp->param_free && !seen)
            zp->param_free(zp);
    }
}

// Points every text and the zone list of h->param at copies the encoder owns, so that the
// caller may release its set as soon as open has read it. The zones' own parameter sets are
// copied with them. 0, or -1 when an allocation failed (the copies made so far stay owned).
static int take_parameter_copies(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    int b_error = 0;
    // The psz_ fields hold ownership and the fields of h->param only borrow the same pointers.
    // b_error collects over all five calls without stopping early, so even after a failure each of
    // these fields holds a copy or null, never the caller's memory.
    p->cqmfile = h->psz_cqmfile = duplicate_text(p->cqmfile, &b_error);
    p->dump_yuv = h->psz_dump_yuv = duplicate_text(p->dump_yuv, &b_error);
    p->rc.psz_stat_out = h->psz_stat_out = duplicate_text(p->rc.psz_stat_out, &b_error);
    p->rc.psz_stat_in = h->psz_stat_in = duplicate_text(p->rc.psz_stat_in, &b_error);
    p->rc.zones = h->psz_zones = duplicate_text(p->rc.zones, &b_error);

    const vesk_zone_t *zones = p->rc.zone_list;
    // The struct copy in open left this pointing at the caller's array. It is cleared first, so a
    // failure below cannot leave the encoder with a list it does not own.
    p->rc.zone_list = nullptr;
    if (!zones || p->rc.zone_count <= 0)
        return b_error ? -1 : 0;
    vesk_zone_t *copy = nullptr;
    // The bound keeps the int product of count and element size below from overflowing. A list
    // that is too long takes the same error path as a failed allocation.
    if (!b_error && (size_t)p->rc.zone_count <= (size_t)INT32_MAX / sizeof(vesk_zone_t))
        copy = (vesk_zone_t *)vesk_malloc(p->rc.zone_count * (int)sizeof(vesk_zone_t));
    if (copy) {
        memcpy(copy, zones, (size_t)p->rc.zone_count * sizeof(vesk_zone_t));
        // memcpy also brought over the pointers to the caller's parameter sets. They are cleared
        // before the list is stored in h, because free_parameter_copies frees the param of each
        // entry and would otherwise free the caller's sets after a failure halfway through the
        // loop below.
        for (int i = 0; i < p->rc.zone_count; i++)
            copy[i].param = nullptr;
        h->zone_list = copy;
        h->i_zone_list = p->rc.zone_count;
        p->rc.zone_list = copy;
    } else
        b_error = 1;
    // Zones that share one set each get a copy of their own here, so teardown can free entry by
    // entry without looking for duplicates as release_zone_sets must.
    for (int i = 0; i < p->rc.zone_count && !b_error; i++) {
        if (!zones[i].param)
            continue;
        vesk_param_t *zp = (vesk_param_t *)vesk_malloc(sizeof(vesk_param_t));
        if (!zp) {
            b_error = 1;
            break;
        }
        memcpy(zp, zones[i].param, sizeof(vesk_param_t));
        zp->param_free = nullptr;  // the encoder frees its copy itself
        copy[i].param = zp;
    }
    return b_error ? -1 : 0;
}

// Frees through the owning psz_ fields and h->zone_list, not through h->param. Each zone's param
// is by then either null or a private copy.
static void free_parameter_copies(vesk_encoder_t *h)
{
    vesk_free(h->psz_cqmfile);
    vesk_free(h->psz_dump_yuv);
    vesk_free(h->psz_stat_out);
    vesk_free(h->psz_stat_in);
    vesk_free(h->psz_zones);
    h->psz_cqmfile = h->psz_dump_yuv = h->psz_stat_out = h->psz_stat_in = h->psz_zones = nullptr;
    if (h->zone_list) {
        for (int i = 0; i < h->i_zone_list; i++)
            vesk_free(h->zone_list[i].param);
        vesk_free(h->zone_list);
        h->zone_list = nullptr;
    }
}

/****************************************************************************
 * Comparison choice and worker start
 ****************************************************************************/

void vesk_encoder_init_compare(vesk_encoder_t *h)
{
    // Runs in open once vesk_pixel_init has filled the SAD and SATD tables, and again after a
    // reconfigure, since subme, me and the lossless state decide which of them are copied. The
    // generic entries are copies, so a change of those inputs has no effect until this runs again.
    vesk_pixel_functions_t &pf = h->pixel_functions;
    const bool satd = !h->mb.b_lossless && h->param.subme > 1;
    if (satd) {
        memcpy(pf.mode_cmp, pf.satd, sizeof(pf.mode_cmp));
        memcpy(pf.mode_cmp_unaligned, pf.satd, sizeof(pf.mode_cmp_unaligned));
        pf.intra_mode_cmp_x3_i16 = pf.intra_satd_x3_i16;
        pf.intra_mode_cmp_x3_i8c = pf.intra_satd_x3_i8c;
        pf.intra_mode_cmp_x3_i4 = pf.intra_satd_x3_i4;
        pf.intra_mode_cmp_x3_i8 = pf.intra_satd8_x3_i8;
    } else {
        memcpy(pf.mode_cmp, pf.sad_aligned, sizeof(pf.mode_cmp));
        memcpy(pf.mode_cmp_unaligned, pf.sad, sizeof(pf.mode_cmp_unaligned));
        pf.intra_mode_cmp_x3_i16 = pf.intra_sad_x3_i16;
        pf.intra_mode_cmp_x3_i8c = pf.intra_sad_x3_i8c;
        pf.intra_mode_cmp_x3_i4 = pf.intra_sad_x3_i4;
        pf.intra_mode_cmp_x3_i8 = pf.intra_sad_x3_i8;
    }
    // Only TESA compares full-pel candidates by SATD, and only when SATD is in use at all: TESA
    // with subme 1, or in lossless mode, still searches by SAD, as the other motion searches do.
    if (satd && h->param.me == VESK_ME_TESA) {
        memcpy(pf.fullpel_cmp, pf.satd, sizeof(pf.fullpel_cmp));
        memcpy(pf.fullpel_cmp_x3, pf.satd_x3, sizeof(pf.fullpel_cmp_x3));
        memcpy(pf.fullpel_cmp_x4, pf.satd_x4, sizeof(pf.fullpel_cmp_x4));
    } else {
        memcpy(pf.fullpel_cmp, pf.sad, sizeof(pf.fullpel_cmp));
        memcpy(pf.fullpel_cmp_x3, pf.sad_x3, sizeof(pf.fullpel_cmp_x3));
        memcpy(pf.fullpel_cmp_x4, pf.sad_x4, sizeof(pf.fullpel_cmp_x4));
    }
}

void vesk_encoder_thread_init(vesk_encoder_t *h)
{
    if (h->b_worker_sync_lookahead) {
        // Lower this worker below the lookahead; refused changes are harmless.
        int policy;
        sched_param param;
        // The call returns 0 on success, so the priority is changed only when the current policy
        // could be read. On Linux a thread under the default policy has priority 0; the request
        // for -10 is refused and the thread goes on unchanged.
        if (!pthread_getschedparam(pthread_self(), &policy, &param)) {
            param.sched_priority -= 10;
            pthread_setschedparam(pthread_self(), policy, &param);
        }
    }
}

static void thread_init_callback(void *arg) { vesk_encoder_thread_init((vesk_encoder_t *)arg); }

/****************************************************************************
 * Teardown
 ****************************************************************************/

// Stops every thread the context started: the lookahead first, then the pool, which joins the
// workers. Safe on a context that got only part of the way through open.
static void stop_threads(vesk_encoder_t *h)
{
    if (h->lookahead)
        vesk_lookahead_delete(h);
    if (h->threadpool) {
        vesk_threadpool_delete(h->threadpool);
        h->threadpool = nullptr;
    }
}

// Frees everything open built, in whatever state open left it; the threads must be stopped.
static void free_context(vesk_encoder_t *h)
{
    // Validation may have failed before it bounded the thread count.
    const int threads = vesk_clip3(h->param.threads, 1, VESK_THREAD_MAX);
    const bool sliced = h->param.sliced_threads;

    // Also moves the statistics files to their final names.
    vesk_ratecontrol_delete(h);
    vesk_cqm_delete(h);
    vesk_free(h->out.nal_buffer);
    h->out.nal_buffer = nullptr;
    vesk_analyse_cost_tables_free(h);

    // Holders of the thread contexts: their references and reconstructions go back to the pool
    // of unused frames, which is deleted below with every frame in it. So do the weighted
    // duplicates of frames whose end never came (an encode given up with frames in flight).
    for (int i = threads - 1; i >= 0; i--) {
        vesk_encoder_t *t = h->thread[i];
        // A slot is null when open failed before filling it. Slice contexts past the first hold
        // the same fdec pointer as context 0, so releasing it through them too would drop the
        // reference count once too often.
        if (!t || (sliced && i > 0))
            continue;
        // The list exists only when open ran with weightp above 0.
        if (t->frames.blank_unused)
            vesk_reference_release_duplicates(t);
        for (vesk_frame_t **frame = t->frames.reference; *frame; frame++) {
            VESK_ASSERT((*frame)->i_reference_count > 0);
            vesk_frame_release(t, *frame);
            *frame = nullptr;
        }
        if (t->fdec) {
            VESK_ASSERT(t->fdec->i_reference_count > 0);
            vesk_frame_release(t, t->fdec);
            t->fdec = nullptr;
        }
    }

    // The lists are allocated once, before the worker contexts are copied from the main one, so
    // the contexts start out with the same list pointers. They are therefore deleted through a
    // single context, the one at the current thread phase.
    vesk_encoder_t *p = h->thread[h->i_thread_phase] ? h->thread[h->i_thread_phase] : h;
    vesk_frame_list_delete(p->frames.unused[0]);
    vesk_frame_list_delete(p->frames.unused[1]);
    vesk_frame_list_delete(p->frames.current);
    vesk_frame_list_delete(p->frames.blank_unused);

    // Counts down so that context 0, which is h itself, comes last. It is not freed in the loop,
    // because the dump file, the parameter copies and the frame pool lock below still hang on it.
    for (int i = threads - 1; i >= 0; i--) {
        vesk_encoder_t *t = h->thread[i];
        if (!t)
            continue;
        // Slice contexts borrow the macroblock arrays of context 0, so the arrays are freed once,
        // under the same condition that open uses to allocate them.
        if (!(sliced && i > 0))
            vesk_mb_arrays_free(t);
        vesk_mb_thread_free(t, 0);
        vesk_free(t->out.p_bitstream);
        vesk_free(t->out.nal);
        t->out.p_bitstream = nullptr;
        t->out.nal = nullptr;
        if (i > 0)
            vesk_free(t);
    }
    if (h->dump_yuv_file)
        fclose(h->dump_yuv_file);
    vesk_free(h->dump_written);
    free_parameter_copies(h);
    pthread_mutex_destroy(&h->frame_pool_lock);
    vesk_free(h);
}

// The way out of a failed open. vesk_encoder_close takes the same two steps but puts the rate
// control handover, the report and the end of the dump between them, which need a fully opened
// context.
static void teardown(vesk_encoder_t *h)
{
    stop_threads(h);
    free_context(h);
}

/****************************************************************************
 * Open
 ****************************************************************************/

static void log_cpu_capabilities(vesk_encoder_t *h)
{
    const uint32_t cpu = h->param.cpu;
    char text[400] = "using cpu capabilities:";
    size_t len = strlen(text);
    if (!cpu)
        snprintf(text + len, sizeof(text) - len, " none!");
    else
        for (int i = 0; vesk_cpu_names[i].flags; i++) {
            const vesk_cpu_name_t &row = vesk_cpu_names[i];
            // A row counts only when all of its flag bits are present, not just some. A row with
            // the same flags as the one before it is another name for the same set and is passed
            // over, so the first name wins.
            if ((cpu & row.flags) != row.flags || (i && row.flags == vesk_cpu_names[i - 1].flags))
                continue;
            // These three tests drop a name that a more specific flag makes redundant: SSE2 when
            // its slow or fast flag is set, SSE3 unless CACHE64 is set without SSSE3, and SSE4.1
            // when SSE4.2 is there.
            if (!strcmp(row.name, "SSE2") && (cpu & (VESK_CPU_SSE2_SLOW | VESK_CPU_SSE2_FAST)))
                continue;
            if (!strcmp(row.name, "SSE3") && (!(cpu & VESK_CPU_CACHE64) || (cpu & VESK_CPU_SSSE3)))
                continue;
            if (!strcmp(row.name, "SSE4.1") && (cpu & VESK_CPU_SSE42))
                continue;
            // snprintf returns the length it wanted to write, so len can run past the buffer when
            // the text is cut. The check below must stop the loop then, because sizeof(text) - len
            // is unsigned and would wrap to a huge size on the next round.
            len += (size_t)snprintf(text + len, sizeof(text) - len, " %s", row.name);
            if (len >= sizeof(text))
                break;
        }
    vesk_log(h, VESK_LOG_INFO, "%s\n", text);
}

static void log_profile(vesk_encoder_t *h)
{
    const vesk_sps_t *sps = h->sps;
    const char *profile = sps->profile_idc == 66    ? "Constrained Baseline"
                          : sps->profile_idc == 77  ? "Main"
                          : sps->profile_idc == 100 ? "High"
                          : sps->profile_idc == 110 ? (sps->constraint_set3_flag ? "High 10 Intra" : "High 10")
                                                    : "High 4:4:4 Predictive";
    char level[16];
    // Level 1b has no number of its own in the tens and units scheme, so it is picked out before
    // the division. Other values split into digits: 41 prints as 4.1 and 10 as 1.0.
    if (sps->level_idc == 9 || (sps->level_idc == 11 && sps->constraint_set3_flag))
        snprintf(level, sizeof(level), "1b");
    else
        snprintf(level, sizeof(level), "%d.%d", sps->level_idc / 10, sps->level_idc % 10);
    if (sps->profile_idc < 110)
        vesk_log(h, VESK_LOG_INFO, "profile %s, level %s\n", profile, level);
    else
        vesk_log(h, VESK_LOG_INFO, "profile %s, level %s, bit depth %d\n", profile, level, 8);
}

static vesk_frame_t **alloc_frame_list(int slots)
{
    // The extra slot holds the null that ends the list. Walkers stop at the first null instead of
    // keeping a count, so the whole array is zeroed and a new list reads as empty.
    vesk_frame_t **list = (vesk_frame_t **)vesk_malloc((slots + 1) * (int)sizeof(vesk_frame_t *));
    if (list)
        memset(list, 0, (size_t)(slots + 1) * sizeof(vesk_frame_t *));
    return list;
}

// Creates or truncates the reconstruction dump and keeps it open for the run. A path that names
// anything but a regular file is refused before it is touched.
static int open_dump_file(vesk_encoder_t *h)
{
    const char *name = h->param.dump_yuv;
    struct stat st;
    // A failing stat is let through, since the usual cause is a file that does not exist yet; any
    // other trouble shows up in fopen.
    if (!stat(name, &st) && !S_ISREG(st.st_mode)) {
        vesk_log(h, VESK_LOG_ERROR, "dump_yuv: incompatible with non-regular file %s\n", name);
        return -1;
    }
    FILE *f = fopen(name, "w+b");  // read back when gaps are closed at the end
    if (!f) {
        vesk_log(h, VESK_LOG_ERROR, "dump_yuv: can't write to %s\n", name);
        return -1;
    }
    // The name may have been replaced between the two looks.
    if (!fstat(fileno(f), &st) && !S_ISREG(st.st_mode)) {
        // The stream is not in h yet, so free_context would not close it.
        fclose(f);
        vesk_log(h, VESK_LOG_ERROR, "dump_yuv: incompatible with non-regular file %s\n", name);
        return -1;
    }
    h->dump_yuv_file = f;
    return 0;
}

// Builds the context up to the thread contexts; -1 leaves it for teardown.
static int open_steps(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;

    // Comes first because the steps below size lists, buffers and threads from h->param, and
    // validation may rewrite those values.
    if (vesk_encoder_validate_parameters(h) < 0)
        return -1;
    if (p->cqmfile && vesk_cqm_parse_file(h, p->cqmfile) < 0)
        return -1;

    vesk_encoder_set_aspect_ratio(h, p, 1);
    vesk_fraction_reduce(&p->fps_num, &p->fps_den);
    vesk_fraction_reduce(&p->timebase_num, &p->timebase_den);

    h->i_frame = -1;
    h->i_frame_num = 0;
    h->i_idr_pic_id = 0;

    // Tested after the fraction is reduced, so only the lowest terms count. The product is formed
    // in 64 bits, where it cannot wrap: a denominator of 2147483647 doubles to 4294967294 and
    // passes, while 2147483648 doubles to 4294967296 and is refused.
    if ((uint64_t)p->timebase_den * 2 > UINT32_MAX) {
        vesk_log(h, VESK_LOG_ERROR, "Effective timebase denominator %u exceeds H.264 maximum\n", p->timebase_den);
        return -1;
    }

    h->sps = &h->sps_array[0];
    // The order matters: vesk_pps_init reads the finished SPS, and the chroma table below needs
    // the offset stored in the PPS.
    vesk_sps_init(h->sps, p->sps_id, p);
    h->pps = &h->pps_array[0];
    vesk_pps_init(h->pps, p->sps_id, p, h->sps);
    vesk_validate_levels(h, 1);
    // Shifts the base so that a plain QP can be used as index with the chroma offset already
    // applied. With an offset of -2 the pointer sits at entry 10, and QP 26 reads entry 36. The 12
    // leading entries keep the lowest offset H.264 allows, -12, inside the table.
    h->chroma_qp_table = vesk_chroma_qp_table + 12 + h->pps->chroma_qp_index_offset;

    if (vesk_cqm_init(h) < 0)
        return -1;

    h->mb.i_mb_width = h->sps->i_mb_width;
    h->mb.i_mb_height = h->sps->i_mb_height;
    h->mb.i_mb_count = h->mb.i_mb_width * h->mb.i_mb_height;

    // Frame delay and list limits.
    int delay = p->bframes;
    // The adaptive search looks several B-frame runs ahead and treats short runs as 3: bframes 1
    // gives 12 frames, bframes 5 gives 20. With mbtree or VBV and rc_lookahead 40, either becomes
    // 40.
    if (p->b_adapt == 2 && !p->rc.b_stat_read)
        delay = std::max(p->bframes, 3) * 4;
    if (p->rc.mbtree || p->rc.vbv_bufsize)
        delay = std::max(delay, p->rc.rc_lookahead);
    // Taken before the additions below, which cover frames held in worker threads, in the
    // lookahead's buffer and for timestamps. Those delay the output but add nothing to what a
    // slice-type decision can see.
    const int decision_length = delay;  // the lookahead's slice-type decision length
    delay += h->i_thread_frames - 1 + p->sync_lookahead + vesk_lookahead_timestamp_frames(p);
    h->frames.i_delay = delay;
    h->frames.i_bframe_delay = p->bframes ? (p->b_pyramid ? 2 : 1) : 0;
    h->frames.i_max_ref0 = p->ref;
    h->frames.i_max_ref1 = std::min(p->ref, h->sps->vui.num_reorder_frames);
    h->frames.i_max_dpb = h->sps->vui.max_dec_frame_buffering;
    // Low-resolution frames serve the analysis of a pass that makes its own decisions. A pass that
    // reads statistics has them already and, by the next statement, needs these frames only for
    // VBV.
    h->frames.b_have_lowres = !p->rc.b_stat_read && (p->rc.rc_method == VESK_RC_CRF || p->rc.rc_method == VESK_RC_ABR ||
                                                     p->b_adapt || p->scenecut || p->rc.mbtree || p->weightp);
    h->frames.b_have_lowres |= p->rc.b_stat_read && p->rc.vbv_bufsize > 0;
    h->frames.i_input = 0;
    h->frames.b_have_sub8x8_esa = !!(p->analyse & VESK_ANALYSE_P4X4);
    // Puts the last keyframe a full interval before the start. With keyint 250 the distance at
    // frame 0 is 0 - (-250) = 250, so the limit is already reached there.
    h->frames.i_last_keyframe = h->frames.i_last_idr = -p->keyint;
    h->frames.i_largest_pts = h->frames.i_second_largest_pts = -1;
    h->frames.i_poc_last_open_gop = -1;

    if (!(h->frames.unused[0] = alloc_frame_list(delay + 3)) ||
        !(h->frames.unused[1] = alloc_frame_list(h->i_thread_frames + 16 + 4)) ||
        !(h->frames.current = alloc_frame_list(p->sync_lookahead + p->bframes + h->i_thread_frames + 3)))
        return -1;
    if (p->weightp > 0 && !(h->frames.blank_unused = alloc_frame_list(4 * h->i_thread_frames)))
        return -1;

    h->i_ref0 = h->i_ref1 = 0;
    h->i_cpb_delay = h->i_coded_fields = h->i_disp_fields = 0;
    h->i_disp_fields_last_frame = -1;
    // The duration of one frame in ticks, formed in 64 bits. At 25/1 fps with num_units_in_tick 1
    // and time_scale 50 it is 1 * 50 / 25 = 2. A zero divisor gives duration 0.
    const uint64_t tick = (uint64_t)p->fps_num * h->sps->vui.num_units_in_tick;
    h->i_prev_duration = tick ? (int64_t)((uint64_t)p->fps_den * h->sps->vui.time_scale / tick) : 0;
    h->i_largest_duration = 0;

    vesk_rd_cabac_size_tables_init();

    // Primitive tables.
    const uint32_t cpu = p->cpu;
    vesk_predict_i16_init(cpu, h->predict_functions.i16);
    vesk_predict_i8c_init(cpu, h->predict_functions.i8c);
    vesk_predict_i8_init(cpu, h->predict_functions.i8, &h->predict_functions.i8_filter);
    vesk_predict_i4_init(cpu, h->predict_functions.i4);
    // The level table serves CAVLC alone. vesk_encoder_reconfigure_apply does not take cabac from
    // its argument, so a caller cannot switch to CAVLC later and find the table missing.
    if (!p->cabac)
        vesk_cavlc_init_level_table();
    vesk_pixel_init(cpu, &h->pixel_functions);
    vesk_dct_init(cpu, &h->dct_functions);
    vesk_scan_init(cpu, &h->scan_functions, p->interlaced);
    vesk_mc_init(cpu, &h->mc_functions);
    vesk_quant_init(h, cpu, &h->quant_functions);
    vesk_deblock_init(cpu, &h->deblock_functions);
    vesk_nal_escape_init(cpu, &h->bitstream_functions);
    vesk_dct_weight_scan_init();
    // Must follow vesk_pixel_init, whose tables it copies, and precede the copying of the contexts
    // below, so that the workers inherit the choice.
    vesk_encoder_init_compare(h);

    log_cpu_capabilities(h);

    // Many QPs share a lambda, and a table that exists is kept: QPs 0 to 15 all have lambda 1 and
    // build one table between them. The tables are made before the worker contexts are copied, so
    // all contexts read the same ones, and free_context frees them through h alone.
    for (int qp = p->rc.qpmin; qp <= p->rc.qpmax; qp++)
        if (vesk_analyse_cost_tables_init(h, qp) < 0)
            return -1;
    // QP 12 may lie outside qpmin..qpmax, and the check below reads its table.
    if (vesk_analyse_cost_tables_init(h, 12) < 0)
        return -1;
    // QP 12 has lambda 1, so the entry is 2 * log2(2014) + 0.718 + 1 + 0.5, about 24.17, which
    // truncates to 24. Another value means the float arithmetic does not behave as the tables
    // require.
    if (h->cost_mv[vesk_lambda_tab[12]][2013] != 24) {
        vesk_log(h, VESK_LOG_ERROR, "MV cost test failed: vesk has been miscompiled!\n");
        return -1;
    }
    // volatile keeps the compiler from working out the result itself, so the instruction really
    // runs on this CPU. The top set bit of 392 is bit 8, which leaves 31 - 8 = 23 leading zeros; a
    // CPU that does not know lzcnt executes it as bsr and returns 8.
    volatile uint32_t clz_probe = 392;
    if (__builtin_clz(clz_probe) != 23) {
        vesk_log(h, VESK_LOG_ERROR, "CLZ test failed: vesk has been miscompiled!\n");
        vesk_log(h, VESK_LOG_ERROR, "Are you attempting to run an SSE4a-targeted build on a CPU that\n");
        vesk_log(h, VESK_LOG_ERROR, "doesn't support it?\n");
        return -1;
    }

    // Output buffers.
    h->out.i_nal = 0;
    // Each QP step is taken to shrink the output by 5 percent. ABR may go down to qpmin, so that
    // QP sets the size; the other modes start from qp and allow for larger I-frames through
    // ipratio. At 1920x1080 with ABR and qpmin 0 the factor is 1 and the payload gets 8294400
    // bytes; small pictures still get 1000000.
    const double f = p->rc.rc_method == VESK_RC_ABR ? pow(0.95, p->rc.qpmin)
                                                    : pow(0.95, p->rc.qp) * std::max((double)p->rc.ipratio, 1.0);
    const double bitstream = std::max(1000000.0, (double)p->width * p->height * 4 * f);
    // The payload buffer, its encapsulation (3/2 for escaping) and the writers' slack must fit in int.
    if (bitstream > (INT32_MAX - 64) / 3 * 2 - 4) {
        vesk_log(h, VESK_LOG_ERROR, "picture too large for the output buffers\n");
        return -1;
    }
    h->out.i_bitstream = (int)bitstream;
    h->out.nal_buffer_size = h->out.i_bitstream * 3 / 2 + 4;
    if (!(h->out.nal_buffer = (uint8_t *)vesk_malloc(h->out.nal_buffer_size)))
        return -1;

    // Set before the pool starts, because thread_init_callback reads it from h.
    h->b_worker_sync_lookahead = p->sync_lookahead != 0;
    if (p->threads > 1 && vesk_threadpool_init(&h->threadpool, p->threads, thread_init_callback, h) < 0)
        return -1;

    // Thread contexts: every worker context starts as a copy of the main context taken before any
    // per-thread buffer exists, so a copy never holds a pointer it does not own.
    const int threads = std::max(p->threads, 1);
    h->thread[0] = h;
    // (The lookahead makes its own context, thread[threads], when it runs on a thread.)
    for (int i = 1; i < threads; i++) {
        if (!(h->thread[i] = (vesk_encoder_t *)vesk_malloc(sizeof(vesk_encoder_t))))
            return -1;
        // Zeroed at once: should a later allocation in this loop fail, free_context visits this
        // context and must find an empty reference list and null pointers.
        memset(h->thread[i], 0, sizeof(vesk_encoder_t));
    }
    // A second loop, so that h->thread is complete when it is copied and each worker sees the
    // contexts of all the others.
    for (int i = 1; i < threads; i++)
        memcpy(h->thread[i], h, sizeof(vesk_encoder_t));
    for (int i = 0; i < threads; i++) {
        vesk_encoder_t *t = h->thread[i];
        // Relies on context 0 being handled first: by the time a slice context gets here, h->fdec
        // is taken and the arrays in h->mb are allocated. The bitstream and NAL buffers below are
        // still separate for each context, as slices are written in parallel.
        if (p->sliced_threads && i > 0) {
            t->fdec = h->fdec;
            t->mb = h->mb;  // slice threads share the frame-level macroblock arrays
        } else if (!(t->fdec = vesk_frame_take_unused(h, 1)))
            return -1;
        // Slack past the payload for the bit writer's whole-word stores and the escaping kernels.
        if (!(t->out.p_bitstream = (uint8_t *)vesk_malloc(h->out.i_bitstream + VESK_NAL_ESCAPE_SLACK)))
            return -1;
        const int nals = p->slices + 3;
        if (!(t->out.nal = (vesk_nal_t *)vesk_malloc(nals * (int)sizeof(vesk_nal_t))))
            return -1;
        t->out.i_nals_allocated = nals;
        if (!(p->sliced_threads && i > 0) && vesk_mb_arrays_alloc(t) < 0)
            return -1;
    }

    if (vesk_lookahead_init(h, decision_length) < 0)
        return -1;

    for (int i = 0; i < threads; i++)
        if (vesk_mb_thread_alloc(h->thread[i], 0) < 0)
            return -1;

    // Follows the thread contexts and the lookahead; the one step left that can fail is opening
    // the dump.
    if (vesk_ratecontrol_init(h) < 0)
        return -1;

    if (p->nal_hrd) {
        vesk_log(h, VESK_LOG_DEBUG, "HRD bitrate: %i bits/sec\n", h->sps->vui.hrd.bit_rate_unscaled);
        vesk_log(h, VESK_LOG_DEBUG, "CPB size: %i bits\n", h->sps->vui.hrd.cpb_size_unscaled);
    }

    // Opening truncates the file, so it waits until everything else has succeeded: an open that
    // fails earlier leaves an existing dump as it was.
    if (p->dump_yuv && open_dump_file(h) < 0)
        return -1;

    log_profile(h);
    return 0;
}

// The caller's parameter set is released on each path, success or failure, even when the context
// itself cannot be allocated. A caller that sets param_free must not touch the set after this
// call.
vesk_encoder_t *vesk_encoder_open(vesk_param_t *param)
{
    vesk_encoder_t *h = (vesk_encoder_t *)vesk_malloc(sizeof(vesk_encoder_t));
    if (!h) {
        release_zone_sets(param);
        if (param->param_free)
            param->param_free(param);
        return nullptr;
    }
    memset(h, 0, sizeof(vesk_encoder_t));
    memcpy(&h->param, param, sizeof(vesk_param_t));
    // Set before anything can fail, because free_context reaches the main context through this
    // array.
    h->thread[0] = h;
    const int lock = pthread_mutex_init(&h->frame_pool_lock, nullptr) ? -1 : 0;
    // Everything the caller's set points at is copied before the caller may release it.
    const int copies = take_parameter_copies(h);
    // Cleared in the encoder's copy, so that the callback belongs to the caller's set alone and
    // cannot run a second time through h->param.
    h->param.param_free = nullptr;
    // The zone sets go first, since finding them means reading the zone list of the set that the
    // next call may free.
    release_zone_sets(param);
    if (param->param_free)
        param->param_free(param);
    if (lock < 0 || copies < 0 || open_steps(h) < 0) {
        teardown(h);
        return nullptr;
    }
    return h;
}

/****************************************************************************
 * Close and the public queries
 ****************************************************************************/

void vesk_encoder_close(vesk_encoder_t *h)
{
    // Workers must be finished before their contexts are read and their source frames deleted
    // below.
    stop_threads(h);

    if (h->i_thread_frames > 1) {
        for (int i = 0; i < h->param.threads; i++) {
            vesk_encoder_t *t = h->thread[i];
            // A frame that was started but never collected still owns its source frame. Nobody
            // else holds it, so it is deleted outright instead of going back to the pool.
            if (t->b_thread_active) {
                VESK_ASSERT(t->fenc->i_reference_count == 1);
                vesk_frame_delete(t->fenc);
                t->fenc = nullptr;
            }
        }
        vesk_encoder_t *p = h->thread[h->i_thread_phase];
        // The context of the last started frame hands its rate control to the main one.
        vesk_ratecontrol_thread_sync(h, p, h);
        vesk_ratecontrol_thread_sync(p, p, h);
        // Moves from the last started frame back to the last finished one. With p->i_frame at 99
        // and 4 frame threads this gives 96, and the increment below makes it 97, which leaves out
        // three frames.
        h->i_frame = p->i_frame + 1 - h->i_thread_frames;
    }
    // Turns the index of the last frame into a count. i_frame starts at -1, so an encoder closed
    // before its first frame reports 0.
    h->i_frame++;

    // The report and the end of the dump come before free_context, which deletes the rate control
    // and closes the dump file.
    vesk_encoder_report(h);
    vesk_dump_finish(h);
    free_context(h);
}

void vesk_encoder_parameters(vesk_encoder_t *h, vesk_param_t *param)
{
    // Reads the context that vesk_encoder_reconfigure writes to, so accepted changes show up. The
    // copy is shallow: its texts and zone list still belong to the encoder and are gone after
    // close.
    memcpy(param, &h->thread[h->i_thread_phase]->param, sizeof(vesk_param_t));
}

int vesk_encoder_delayed_frames(vesk_encoder_t *h)
{
    int frames = 0;
    if (h->i_thread_frames > 1) {
        // Each active worker holds exactly one frame, so the flags add up to a count. From here on
        // h stands for the context at the current phase, whose list of current frames is counted
        // next.
        for (int i = 0; i < h->i_thread_frames; i++)
            frames += h->thread[i]->b_thread_active;
        h = h->thread[h->i_thread_phase];
    }
    for (int i = 0; h->frames.current[i]; i++)
        frames++;
    if (vesk_lookahead_t *look = h->lookahead) {
        // All three locks are held together. Read one by one, a frame moving between two queues
        // could be counted twice or missed.
        pthread_mutex_lock(&look->ofbuf.mutex);
        pthread_mutex_lock(&look->ifbuf.mutex);
        pthread_mutex_lock(&look->next.mutex);
        frames += look->ifbuf.i_size + look->next.i_size + look->ofbuf.i_size;
        pthread_mutex_unlock(&look->next.mutex);
        pthread_mutex_unlock(&look->ifbuf.mutex);
        pthread_mutex_unlock(&look->ofbuf.mutex);
    }
    return frames;
}

int vesk_encoder_maximum_delayed_frames(vesk_encoder_t *h) { return h->frames.i_delay; }

/****************************************************************************
 * Controls of a running encoder
 ****************************************************************************/

int vesk_encoder_headers(vesk_encoder_t *h, vesk_nal_t **pp_nal, int *pi_nal)
{
    // Starts the output afresh in the main context's own buffers, so any NAL left there is
    // discarded. The SPS goes before the PPS that refers to it.
    h->out.i_nal = 0;
    vesk_bitwriter_init(&h->out.bs, h->out.p_bitstream, h->out.i_bitstream);

    vesk_nal_start(h, VESK_NAL_SPS, VESK_NAL_PRIORITY_HIGHEST);
    vesk_sps_write(&h->out.bs, h->sps);
    if (vesk_nal_end(h) < 0)
        return -1;
    vesk_nal_start(h, VESK_NAL_PPS, VESK_NAL_PRIORITY_HIGHEST);
    vesk_pps_write(&h->out.bs, h->pps);
    if (vesk_nal_end(h) < 0)
        return -1;
    vesk_nal_start(h, VESK_NAL_SEI, VESK_NAL_PRIORITY_DISPOSABLE);
    if (vesk_sei_version_write(h, &h->out.bs) < 0 || vesk_nal_end(h) < 0)
        return -1;

    int size = vesk_encoder_encapsulate_nals(h, 0);
    if (size < 0)
        return -1;
    *pi_nal = h->out.i_nal;
    *pp_nal = h->out.nal;
    // The caller already has the count. The NALs stay in h->out, where the next call overwrites
    // them, so they must be used before that.
    h->out.i_nal = 0;
    return size;
}

int vesk_encoder_reconfigure(vesk_encoder_t *h, vesk_param_t *param)
{
    return vesk_encoder_reconfigure_apply(h->thread[h->thread[0]->i_thread_phase], param) < 0 ? -1 : 0;
}

int vesk_encoder_reconfigure_apply(vesk_encoder_t *t, vesk_param_t *param)
{
    // The changes are made and validated on a copy of the context; only a valid result is taken.
    vesk_encoder_t *c = (vesk_encoder_t *)vesk_malloc(sizeof(vesk_encoder_t));
    if (!c)
        return VESK_NO_MEMORY;
    // A shallow copy: c shares its buffers and tables with t. That is why it is given back with a
    // plain vesk_free below and must never go through teardown.
    memcpy(c, t, sizeof(vesk_encoder_t));
    vesk_param_t *cp = &c->param;

    vesk_encoder_set_aspect_ratio(c, param, 0);
    // Only fields assigned in this function can change; a difference in any other field of param
    // is ignored without an error.
    cp->ref = param->ref;
    cp->b_bias = param->b_bias;
    cp->deblock_enabled = param->deblock_enabled;
    cp->deblock_alpha = param->deblock_alpha;
    cp->deblock_beta = param->deblock_beta;
    cp->analyse = param->analyse;
    cp->analyse_intra = param->analyse_intra;
    cp->direct = param->direct;
    cp->nr = param->nr;
    cp->trellis = param->trellis;
    cp->chroma_me = param->chroma_me;
    cp->dct_decimate = param->dct_decimate;
    cp->fast_pskip = param->fast_pskip;
    cp->mixed_refs = param->mixed_refs;
    cp->psy_rd_strength = param->psy_rd_strength;
    cp->psy_trellis_strength = param->psy_trellis_strength;
    cp->crop_left = param->crop_left;
    cp->crop_top = param->crop_top;
    cp->crop_right = param->crop_right;
    cp->crop_bottom = param->crop_bottom;
    cp->slice_max_size = param->slice_max_size;
    cp->slice_max_mbs = param->slice_max_mbs;
    cp->slices = param->slices;
    cp->top_field_first = param->top_field_first;

    // A one-way switch: once scenecut is 0 it stays 0. Whether low-resolution frames exist was
    // settled at open, partly from this option.
    if (cp->scenecut)
        cp->scenecut = param->scenecut;
    // Exhaustive searches may only shrink their range: with ESA at 24, a request for 16 is taken
    // and one for 32 is ignored. The test must see the method in force so far, so it stands before
    // the change of me below.
    if (cp->me < VESK_ME_ESA || param->merange < cp->merange)
        cp->merange = param->merange;
    if (cp->subme)
        cp->subme = param->subme;
    // ESA and TESA can be chosen only from one another, because the full-pel cost tables are built
    // at open for these two alone. After a change to a simpler search there is no way back.
    if (cp->me >= VESK_ME_ESA || param->me < VESK_ME_ESA)
        cp->me = param->me;
    // Whether the exhaustive search has data for blocks below 8x8 was fixed at open, so P4x4 is
    // masked out when it does not.
    if (cp->me >= VESK_ME_ESA && !c->frames.b_have_sub8x8_esa)
        cp->analyse &= ~(uint32_t)VESK_ANALYSE_P4X4;
    // The PPS is not rewritten here, so the 8x8 transform can be turned on only if the PPS already
    // announces it.
    if (c->pps->transform_8x8_mode_flag)
        cp->transform_8x8 = param->transform_8x8;
    if (c->frames.i_max_ref1 > 1)
        cp->b_pyramid = param->b_pyramid;

    int rc_reconfig = 0;
    // VBV can be retuned but not switched on or off, as both the old and the new values must be
    // positive. The bitrate is taken only along with them: without VBV a new bitrate has no
    // effect.
    if (cp->rc.vbv_maxrate > 0 && cp->rc.vbv_bufsize > 0 && param->rc.vbv_maxrate > 0 && param->rc.vbv_bufsize > 0) {
        cp->rc.vbv_maxrate = param->rc.vbv_maxrate;
        cp->rc.vbv_bufsize = param->rc.vbv_bufsize;
        cp->rc.bitrate = param->rc.bitrate;
        rc_reconfig = 1;
    }
    if (cp->rc.crf != param->rc.crf) {
        cp->rc.crf = param->rc.crf;
        rc_reconfig = 1;
    }
    if (cp->rc.crf_max != param->rc.crf_max) {
        cp->rc.crf_max = param->rc.crf_max;
        rc_reconfig = 1;
    }

    // Works on the copy, so a refused set leaves t exactly as it was.
    int ret = vesk_encoder_validate_parameters(c);
    if (ret >= 0) {
        // Validation writes the parameters and these derived values.
        t->param = c->param;
        t->mb.b_lossless = c->mb.b_lossless;
        t->mb.i_psy_rd = c->mb.i_psy_rd;
        t->mb.i_psy_trellis = c->mb.i_psy_trellis;
        // Comes after the parameters and b_lossless are stored, since both steer the choice.
        vesk_encoder_init_compare(t);
        if (rc_reconfig && t->rc)
            vesk_ratecontrol_init_reconfigurable(t, 0);
    }
    vesk_free(c);
    return ret < 0 ? -1 : 0;
}

void vesk_encoder_request_intra_refresh(vesk_encoder_t *h) { h->thread[h->i_thread_phase]->b_queued_intra_refresh = 1; }

int vesk_encoder_invalidate_reference(vesk_encoder_t *h, int64_t pts)
{
    if (h->param.bframes) {
        vesk_log(h, VESK_LOG_ERROR, "vesk_encoder_invalidate_reference is not supported with B-frames enabled\n");
        return -1;
    }
    if (h->param.intra_refresh) {
        vesk_log(h, VESK_LOG_ERROR, "vesk_encoder_invalidate_reference is not supported with intra refresh enabled\n");
        return -1;
    }
    vesk_encoder_t *t = h->thread[h->i_thread_phase];
    // An IDR picture cuts off references to anything before it, so a loss older than the last one
    // needs no action and counts as success.
    if (pts < t->i_last_idr_pts)
        return 0;
    // Later frames may have been predicted from the lost one, so they are marked too. With
    // references at pts 8, 9 and 10 and a loss at 9, both 9 and 10 become corrupt while 8 stays
    // usable.
    for (vesk_frame_t **frame = t->frames.reference; *frame; frame++)
        if ((*frame)->i_pts >= pts)
            (*frame)->b_corrupt = 1;
    // The reconstruction frame is held apart from the reference list, so the loop above does not
    // reach it.
    if (t->fdec && t->fdec->i_pts >= pts)
        t->fdec->b_corrupt = 1;
    return 0;
}
