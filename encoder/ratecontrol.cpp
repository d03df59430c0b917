// Rate control: state set-up and teardown, and the macroblock quantiser with adaptive quantisation.
#include "encoder/ratecontrol.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <numeric>

#include "common/base.h"
#include "common/cpu.h"
#include "common/log2exp2.h"

// Builds and frees the rate-control state and turns per-macroblock offsets into quantisers. Set-up
// allocates one state per thread in a single array, fills the first, lets the reconfigurable part
// add the rate factor and buffer model, and copies the result to the other contexts last. Those
// copies share the first state's pointers, so teardown releases them once. Adaptive quantisation
// fills a frame's offset arrays and plane sums; the macroblock quantiser later adds one of those
// offsets to the current QP.
double vesk_qp2qscale(double qp) { return 0.85 * pow(2.0, (qp - 12.0) / 6.0); }

// The factor is 1 / 0.85, which makes this the inverse of vesk_qp2qscale: 0.85 gives QP 12, and
// each doubling of the scale adds 6.
double vesk_qscale2qp(double qscale) { return 12.0 + 6.0 * log2(qscale * 1.1764705882352942); }

// Blends one measured sample into the decayed sums; coeff / count and offset / count are then
// weighted averages that favour recent samples. From {2, 1, 0.5, 0}, a sample with var 1000, q 1
// and 6000 bits suggests a coefficient of 6, limited to 3. The other 3000 bits go to the offset,
// leaving coeff 4, count 1.5 and offset 3000.
void vesk_rc_predictor_update(vesk_predictor_t *p, double q, double var, double bits)
{
    // Keeps the division by var away from zero and stops nearly empty samples from producing wild
    // coefficients.
    if (var < 10)
        return;
    double old_coeff = p->coeff / p->count;
    double new_coeff = bits * q / var;
    // One sample may move the coefficient by at most a factor of 1.5 either way; what the limited
    // slope cannot explain goes to the offset.
    double new_coeff_clipped = vesk_clip3(new_coeff, old_coeff / 1.5, old_coeff * 1.5);
    double new_offset = bits * q - new_coeff_clipped * var;
    // A coefficient held up by the limit can overshoot the sample and call for a negative offset.
    // The unlimited coefficient is then used with offset 0: an average of 2, var 1000 and bits * q
    // of 500 store 0.5, not 1.33.
    if (new_offset >= 0)
        new_coeff = new_coeff_clipped;
    else
        new_offset = 0;
    // All three sums must decay together, since readers divide by count. With a decay of 0.5 the
    // count approaches 2.
    p->count = p->count * p->decay + 1;
    p->coeff = p->coeff * p->decay + new_coeff;
    p->offset = p->offset * p->decay + new_offset;
}

// Number of significant bits; 0 for 0.
static int bit_length(uint64_t v) { return v ? 64 - __builtin_clzll(v) : 0; }

// Both callers raise this to the power 1 - qcompress, so it has no effect when qcompress is 1.
static double base_complexity(vesk_encoder_t *h)
{
    return (double)h->mb.i_mb_count * (h->param.bframes > 0 ? 120 : 80);
}

// QP shift of the rate factor that macroblock-tree's lower average QP calls for.
static double mbtree_rate_factor_offset(vesk_encoder_t *h)
{
    // Reads qcomp from the parameters because rc->qcompress is forced to 1 under macroblock-tree.
    // A qcomp of 0.6 gives 5.4 QP.
    return h->param.rc.mbtree ? (1.0 - h->param.rc.qcomp) * 13.5 : 0.0;
}

// Runs once from set-up with b_init 1, after fps, qcompress and bitrate are in the state, and
// again for later parameter changes. The rate factor is refreshed first; without both a buffer
// size and a maximum rate, the buffer model is left as it was.
void vesk_ratecontrol_init_reconfigurable(vesk_encoder_t *h, int b_init)
{
    vesk_ratecontrol_t *rc = h->rc;
    vesk_param_t *p = &h->param;
    if (!b_init && rc->is_2pass)
        return;

    // The factor is an inverse scale: raising the CRF by 6 halves it.
    if (p->rc.rc_method == VESK_RC_CRF)
        rc->crf_factor =
            pow(base_complexity(h), 1.0 - rc->qcompress) / vesk_qp2qscale(p->rc.crf + mbtree_rate_factor_offset(h));

    if (p->rc.vbv_maxrate <= 0 || p->rc.vbv_bufsize <= 0)
        return;

    // Rounded up: a buffer a fraction of a kbit short of one frame could never hold a frame
    // planned at the rate per frame.
    int one_frame = (int)ceil(p->rc.vbv_maxrate / rc->fps);
    if (p->rc.vbv_bufsize < one_frame) {
        p->rc.vbv_bufsize = one_frame;
        vesk_log(h, VESK_LOG_WARNING, "VBV buffer size cannot be smaller than one frame, using %d kbit\n", one_frame);
    }
    // Still 0 during set-up, because the flag is assigned at the very end. On later calls it makes
    // the maximum rate follow a changed bitrate.
    if (rc->is_vbv_min_rate)
        p->rc.vbv_maxrate = p->rc.bitrate;

    // The HRD fields stay as set-up fixed them. Returning here also keeps the buffer model in rc
    // in step with them.
    if (p->nal_hrd && !b_init) {
        vesk_log(h, VESK_LOG_WARNING, "VBV parameters cannot be changed when NAL HRD is in use\n");
        return;
    }
    // In 64 bits: a buffer above 2 Gbit would overflow the int product; the SPS fields saturate.
    int64_t size = (int64_t)p->rc.vbv_bufsize * 1000;
    int64_t rate = (int64_t)p->rc.vbv_maxrate * 1000;
    auto &hrd = h->sps->vui.hrd;
    hrd.cpb_size_unscaled = (int)std::min<int64_t>(size, INT_MAX);
    hrd.bit_rate_unscaled = (int)std::min<int64_t>(rate, INT_MAX);

    if (p->nal_hrd) {
        const auto &vui = h->sps->vui;
        // Keeps the divisions below defined when the tick length is 0.
        const double tick = std::max(vui.num_units_in_tick, 1u);
        hrd.cpb_cnt = 1;
        hrd.cbr_flag = p->nal_hrd == 2;
        hrd.time_offset_length = 0;

        const int64_t brate = hrd.bit_rate_unscaled, bsize = hrd.cpb_size_unscaled;
        // The rate is coded as value << (scale + 6), so trailing zero bits move into the scale.
        // 5000000 is 78125 * 64 and is kept exactly with scale 0; 1500000 has only five zero bits
        // and becomes 23437 * 64 = 1499968. The rate must not be 0, for which the bit count is
        // undefined; the early return above ensures that.
        hrd.bit_rate_scale = vesk_clip3(__builtin_ctzll((uint64_t)brate) - 6, 0, 15);
        hrd.bit_rate_value = (int)(brate >> (hrd.bit_rate_scale + 6));
        hrd.bit_rate_unscaled = hrd.bit_rate_value << (hrd.bit_rate_scale + 6);
        // Same scheme with a base shift of 4: 10000000 bits gives scale 3 and value 78125.
        hrd.cpb_size_scale = vesk_clip3(__builtin_ctzll((uint64_t)bsize) - 4, 0, 15);
        hrd.cpb_size_value = (int)(bsize >> (hrd.cpb_size_scale + 4));
        // The scaling rounds down; where that leaves less than one frame's input at the signalled
        // rate it rounds up instead, so that a frame planned at the rate per frame still fits.
        if ((double)((int64_t)hrd.cpb_size_value << (hrd.cpb_size_scale + 4)) < hrd.bit_rate_unscaled / rc->fps)
            hrd.cpb_size_value++;
        hrd.cpb_size_unscaled = hrd.cpb_size_value << (hrd.cpb_size_scale + 4);

        // Time to fill the whole buffer, in 90 kHz units. 10000000 bits at 5000000 bit/s take
        // 180000 units, which need 18 bits; with the two spare bits the length is 20.
        int delay = (int)(90000.0 * hrd.cpb_size_unscaled / hrd.bit_rate_unscaled + 0.5);
        hrd.initial_cpb_removal_delay_length = 2 + vesk_clip3(bit_length((uint32_t)delay), 4, 22);
        // Ticks in keyint frames of half a second each. With keyint 250, time scale 50 and tick 1
        // that is 6250, or 13 bits.
        double ticks = std::min(p->keyint * 0.5 * vui.time_scale / tick, 2147483647.0);
        hrd.cpb_removal_delay_length = vesk_clip3(bit_length((uint64_t)ticks), 4, 31);
        // Saturated like the removal delay: a huge time scale must not overflow the conversion.
        double dpb = std::min(vui.max_dec_frame_buffering * 0.5 * vui.time_scale / tick, 2147483647.0);
        hrd.dpb_output_delay_length = vesk_clip3(bit_length((uint64_t)dpb), 4, 31);

        // Continue with the rounded values, so that the buffer model matches the signalled one.
        size = hrd.cpb_size_unscaled;
        rate = hrd.bit_rate_unscaled;
    }

    rc->vbv_rate_per_frame = rate / rc->fps;
    rc->vbv_rate = (double)rate;
    rc->vbv_size = (double)size;
    rc->vbv_single_frame = rc->vbv_size < 1.1 * rc->vbv_rate_per_frame;
    // Without a target bitrate (constant rate factor) there is no window to decay.
    double r = rc->bitrate > 0 ? rc->fps * rc->vbv_rate_per_frame / rc->bitrate : INFINITY;
    // r is the maximum rate over the target bitrate. From 1.5 upwards nothing decays; the closer
    // the two rates and the smaller the buffer, the faster old frames fade. With equal rates and a
    // buffer of 25 frames the result is 1 - 0.5 * 0.04 * 0.5 = 0.99.
    rc->window_decay = r <= 1.5 ? 1.0 - 0.5 * (rc->vbv_rate_per_frame / rc->vbv_size) * (1.5 - r) : 1.0;

    if (p->rc.rc_method == VESK_RC_CRF && p->rc.crf_max != 0.0f) {
        rc->crf_max_step = (double)p->rc.crf_max - p->rc.crf;
        if (rc->crf_max_step <= 0) {
            vesk_log(h, VESK_LOG_WARNING, "CRF max must be greater than CRF\n");
            rc->crf_max_step = 0;
        }
    }

    if (b_init) {
        // Values above 1 are an amount in kbit and become a fraction: 4500 of a 5000 kbit buffer
        // is 0.9.
        if (p->rc.vbv_init > 1.0f)
            p->rc.vbv_init = vesk_clip3(p->rc.vbv_init / p->rc.vbv_bufsize, 0.0f, 1.0f);
        // The starting fill covers at least one frame's input at the maximum rate.
        p->rc.vbv_init =
            (float)vesk_clip3(std::max((double)p->rc.vbv_init, rc->vbv_rate_per_frame / rc->vbv_size), 0.0, 1.0);
        // Scaled by time_scale to match the unit of vbv_fill_exact.
        double fill = p->rc.vbv_init * rc->vbv_size * h->sps->vui.time_scale;
        rc->vbv_fill_exact = fill < 9.2e18 ? (int64_t)fill : INT64_MAX;  // saturated, not undefined
        rc->is_vbv = 1;
        // Must stay after the maximum-rate adjustment above, which would otherwise already act
        // during set-up.
        rc->is_vbv_min_rate = !rc->is_2pass && p->rc.rc_method == VESK_RC_ABR && p->rc.bitrate >= p->rc.vbv_maxrate;
    }
}

// Needs the SPS, the macroblock count and the thread contexts in place, and adjusts h->param as it
// goes. Returns 0, or -1 with whatever was allocated still held by h->rc for
// vesk_ratecontrol_delete to release.
int vesk_ratecontrol_init(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    const int threads = std::max(p->threads, 1);

    vesk_cpu_emms();
    vesk_ratecontrol_t *rc = (vesk_ratecontrol_t *)vesk_malloc((int)sizeof(vesk_ratecontrol_t) * threads);
    if (!rc)
        return -1;
    // Teardown tests several pointers for null, so they must be null before the first step that
    // can fail.
    memset(rc, 0, sizeof(vesk_ratecontrol_t) * threads);
    h->rc = rc;

    // Covers constant rate factor as well as average bitrate; only constant QP and runs that read
    // statistics are excluded.
    rc->is_abr = p->rc.rc_method != VESK_RC_CQP && !p->rc.b_stat_read;
    rc->is_2pass = p->rc.rc_method == VESK_RC_ABR && p->rc.b_stat_read;

    if (p->fps_num && p->fps_den)
        rc->fps = (float)((double)p->fps_num / p->fps_den);
    else
        rc->fps = 25.0;

    // The pbratio of 1 makes pb_qp_offset 0 below. The configured qcomp is kept in the parameters,
    // where mbtree_rate_factor_offset still needs it.
    if (p->rc.mbtree) {
        p->rc.pbratio = 1.0f;
        rc->qcompress = 1.0;
    } else
        rc->qcompress = p->rc.qcomp;

    rc->bitrate = p->rc.bitrate * 1000.0;
    rc->rate_tolerance = p->rc.ratetol;
    rc->mb_count = h->mb.i_mb_count;
    rc->qp_const[VESK_SLICE_TYPE_P] = p->rc.qp;
    rc->prev_non_b_type = -1;
    rc->window_decay = 1.0;

    if (p->rc.rc_method == VESK_RC_CRF && p->rc.b_stat_read) {
        vesk_log(h, VESK_LOG_ERROR, "constant rate-factor is incompatible with 2pass.\n");
        return -1;
    }

    // The default window_decay has to be set before this call, which leaves it alone when there is
    // no VBV.
    vesk_ratecontrol_init_reconfigurable(h, 1);

    if (p->nal_hrd) {
        // Common divisor used to reduce 180000 / (bit rate * time scale). For 5000000 bit/s and
        // time scale 50 it is 20000, which leaves a numerator of 9.
        const uint64_t denom = (uint64_t)h->sps->vui.hrd.bit_rate_unscaled * h->sps->vui.time_scale;
        rc->hrd_tick_denom = std::gcd((uint64_t)180000, denom);
        // Tests whether buffer size * reduced numerator * time scale stays below 2^63. Adding
        // logarithms keeps the test itself from overflowing.
        if (log2((double)h->sps->vui.hrd.cpb_size_unscaled) + log2(180000.0 / rc->hrd_tick_denom) +
                log2((double)h->sps->vui.time_scale) >=
            63) {
            vesk_log(h, VESK_LOG_ERROR, "HRD with very large timescale and bufsize not supported\n");
            return -1;
        }
    }

    if (rc->rate_tolerance < 0.01) {
        vesk_log(h, VESK_LOG_WARNING, "bitrate tolerance too small, using .01\n");
        rc->rate_tolerance = 0.01;
    }

    h->mb.b_variable_qp = rc->is_vbv || p->rc.aq_mode;

    const double q0 = p->rc.rc_method == VESK_RC_CRF ? p->rc.crf : 24.0;
    if (rc->is_abr) {
        // The running P-frame QP average starts at q0 with a weight of only 0.01, so the first
        // real frames soon outweigh it.
        rc->p_qp_norm = 0.01;
        rc->p_qp_accum = q0 * 0.01;
        rc->prev_non_b_type = VESK_SLICE_TYPE_I;
        rc->cplx_ratio_sum = 0.01 * pow(7.0e5, rc->qcompress) * pow(h->mb.i_mb_count, 0.5);
        rc->target_bits_window = rc->bitrate / rc->fps;
    }

    // Ratios become QP distances: an ipratio of 1.4 is about 2.91 QP.
    rc->ip_qp_offset = 6.0 * log2f(p->rc.ipratio);
    rc->pb_qp_offset = 6.0 * log2f(p->rc.pbratio);
    rc->qp_const[VESK_SLICE_TYPE_I] = vesk_clip3((int)(p->rc.qp - rc->ip_qp_offset + 0.5), 0, 51);
    rc->qp_const[VESK_SLICE_TYPE_B] = vesk_clip3((int)(p->rc.qp + rc->pb_qp_offset + 0.5), 0, 51);
    h->mb.ip_offset = (int)(rc->ip_qp_offset + 0.5);

    rc->qscale_step = pow(2.0, p->rc.qpstep / 6.0);
    rc->prev_qscale = vesk_qp2qscale(26);

    // One set of five predictors for the frame, plus one per thread with sliced threads: 4 threads
    // make 5 sets. The loop below fills only the first three of each set, one per slice type.
    const int pred_sets = threads * p->sliced_threads + 1;
    rc->frame_preds = (vesk_predictor_t *)vesk_malloc((int)sizeof(vesk_predictor_t) * 5 * pred_sets);
    rc->b_from_p_pred = (vesk_predictor_t *)vesk_malloc((int)sizeof(vesk_predictor_t));
    if (!rc->frame_preds || !rc->b_from_p_pred)
        return -1;
    memset(rc->frame_preds, 0, sizeof(vesk_predictor_t) * 5 * pred_sets);
    for (int t = 0; t < 3; t++) {
        rc->prev_qscale_by_type[t] = vesk_qp2qscale(q0);
        rc->qscale_min[t] = vesk_qp2qscale(p->rc.qpmin);
        rc->qscale_max[t] = vesk_qp2qscale(p->rc.qpmax);
        for (int set = 0; set < pred_sets; set++)
            rc->frame_preds[t + 5 * set] = {2.0, 1.0, 0.5, 0.0};
        rc->row_preds[t][0] = rc->row_preds[t][1] = {0.25, 1.0, 0.5, 0.0};
    }
    *rc->b_from_p_pred = rc->frame_preds[0];

    if (vesk_rc_init_zones(h) < 0) {
        vesk_log(h, VESK_LOG_ERROR, "failed to parse zones\n");
        return -1;
    }

    if (p->rc.b_stat_read) {
        // The entries must be read before the two-pass planning that works on them.
        if (vesk_rc_stats_read(h) < 0)
            return -1;
        if (p->rc.rc_method == VESK_RC_ABR && vesk_ratecontrol_init_pass2(h) < 0)
            return -1;
    }

    if (p->rc.b_stat_write && vesk_rc_stats_open_outputs(h) < 0)
        return -1;

    if (p->rc.mbtree && (p->rc.b_stat_read || p->rc.b_stat_write)) {
        rc->mbtree_buf[0] = (uint16_t *)vesk_malloc((int)sizeof(uint16_t) * h->mb.i_mb_count);
        if (!rc->mbtree_buf[0])
            return -1;
        if (p->b_pyramid && p->rc.b_stat_read) {
            rc->mbtree_buf[1] = (uint16_t *)vesk_malloc((int)sizeof(uint16_t) * h->mb.i_mb_count);
            if (!rc->mbtree_buf[1])
                return -1;
        }
        rc->mbtree_buf_pos = -1;
    }

    // Copies the finished state, so a field set after this loop would reach the first context
    // only. Pointers are copied as they are: predictors, entries and buffers stay shared and
    // belong to the first state.
    for (int i = 0; i < threads; i++) {
        vesk_encoder_t *t = i == 0 ? h : h->thread[i];
        if (!t)
            continue;
        t->rc = &rc[i];
        if (i) {
            rc[i] = *rc;
            t->param = h->param;
            t->mb.b_variable_qp = h->mb.b_variable_qp;
            t->mb.ip_offset = h->mb.ip_offset;  // forced-intra macroblocks on every context
        }
    }
    return 0;
}

// Solves the crf_factor relation for the QP, giving a figure comparable to a CRF setting. It is
// logged only for one-pass average bitrate without window decay, since decayed sums no longer
// represent the whole run.
void vesk_ratecontrol_summary(vesk_encoder_t *h)
{
    vesk_ratecontrol_t *rc = h->rc;
    if (rc->is_abr && h->param.rc.rc_method == VESK_RC_ABR && rc->window_decay > 0.9999) {
        double base_cplx = pow(base_complexity(h), 1.0 - rc->qcompress);
        vesk_log(h, VESK_LOG_INFO, "final ratefactor: %.2f\n",
                 vesk_qscale2qp(base_cplx * rc->cplx_ratio_sum / rc->target_bits_window) -
                     mbtree_rate_factor_offset(h));
    }
}

// Call it once, on the context that owns the array: freeing rc also ends the states of the other
// threads, whose pointers are not cleared here. It also handles a set-up that stopped halfway.
void vesk_ratecontrol_delete(vesk_encoder_t *h)
{
    vesk_ratecontrol_t *rc = h->rc;
    if (!rc)
        return;
    // Comes first, while the entries and output fields still exist.
    vesk_rc_stats_close_outputs(h);
    if (rc->mbtree_in)
        fclose(rc->mbtree_in);
    rc->mbtree_in = nullptr;
    vesk_free(rc->frame_preds);
    vesk_free(rc->b_from_p_pred);
    vesk_free(rc->entries);
    vesk_free(rc->mbtree_buf[0]);
    vesk_free(rc->mbtree_buf[1]);
    if (rc->zone_table) {
        // Several zones may share entry 0's parameter set. The loop skips it and it is freed once
        // afterwards; the other sets go through their own param_free.
        vesk_param_t *default_param = rc->zone_table[0].param;
        for (int i = 1; i < rc->zone_total; i++) {
            vesk_param_t *zp = rc->zone_table[i].param;
            if (zp && zp != default_param && zp->param_free)
                zp->param_free(zp);
        }
        vesk_free(default_param);
        vesk_free(rc->zone_table);
    }
    if (rc->zone_list_parsed) {
        // A set-up that failed before the table was built still owns the zones' parameter copies.
        if (!rc->zone_table && h->param.rc.zone_list == rc->zone_list_parsed)
            for (int i = 0; i < h->param.rc.zone_count; i++) {
                vesk_param_t *zp = rc->zone_list_parsed[i].param;
                if (zp && zp->param_free)
                    zp->param_free(zp);
            }
        // Clears the parameters only if they still point at the list about to be freed; a
        // different list there is left untouched.
        if (h->param.rc.zone_list == rc->zone_list_parsed) {
            h->param.rc.zone_list = nullptr;
            h->param.rc.zone_count = 0;
        }
        vesk_free(rc->zone_list_parsed);
    }
    vesk_free(rc);
    h->rc = nullptr;
}

/****************************************************************************
 * Macroblock quantiser and adaptive quantisation
 ****************************************************************************/

int vesk_ratecontrol_mb_qp(vesk_encoder_t *h)
{
    vesk_cpu_emms();
    float qp = h->rc->qp_mb;
    if (h->param.rc.aq_mode) {
        // Macroblock-tree offsets are for references only.
        const float *offsets = h->fdec->b_kept_as_ref ? h->fenc->f_qp_offset : h->fenc->f_qp_offset_aq;
        qp += offsets[h->mb.i_mb_xy];
    }
    // Adding 0.5 before the cut rounds to nearest: 26.4 with an offset of 1.3 gives 27.7 and QP
    // 28.
    return vesk_clip3((int)(qp + 0.5f), h->param.rc.qpmin, h->param.rc.qpmax);
}

// AC energy of one block, adding its sums to the plane's accumulators.
static uint32_t ac_energy_var(uint64_t sum_sqr, int shift, vesk_frame_t *frame, int plane)
{
    // The variance functions pack two results in one value: the pixel sum in the low half, the sum
    // of squares in the high half.
    uint32_t sum = (uint32_t)sum_sqr;
    uint32_t sqr = (uint32_t)(sum_sqr >> 32);
    frame->i_pixel_sum[plane] += sum;
    frame->i_pixel_ssd[plane] += sqr;
    // Sum of squares minus sum² / pixel count, where shift is log2 of that count. For 256 pixels,
    // half 0 and half 16, that is 32768 - 2048² / 256 = 16384; a flat block gives 0.
    return (uint32_t)(sqr - ((uint64_t)sum * sum >> shift));
}

// Returns the luma and chroma energy together. Each call also adds to the frame's plane sums, so a
// macroblock must be measured only once after they are reset.
uint32_t vesk_ac_energy_mb(vesk_encoder_t *h, int mb_x, int mb_y, vesk_frame_t *frame)
{
    const int s = frame->i_stride[0], c = frame->i_stride[1];
    const int interlaced = h->mb.b_interlaced;
    const vesk_pixel_functions_t &pf = h->pixel_functions;

    const pixel *luma = interlaced ? frame->plane[0] + 16 * mb_x + 16 * (mb_y & ~1) * s + (mb_y & 1) * s
                                   : frame->plane[0] + 16 * mb_x + 16 * mb_y * s;
    uint32_t var = ac_energy_var(pf.variance[VESK_BLOCK_16X16](luma, s << interlaced), 8, frame, 0);

    // Both chroma components share one plane, so a macroblock is 16 samples wide here but only 8
    // lines high.
    const pixel *chroma = interlaced ? frame->plane[1] + 16 * mb_x + c * (16 * (mb_y >> 1) + (mb_y & 1))
                                     : frame->plane[1] + 16 * mb_x + 8 * mb_y * c;
    alignas(16) pixel uv[8 * VESK_FENC_STRIDE];
    // Separates the components into two 8x8 blocks side by side, the second starting at column 8.
    h->mc_functions.uv_load_fenc_8x8x2(uv, chroma, c << interlaced);
    var += ac_energy_var(pf.variance[VESK_BLOCK_8X8](uv, VESK_FENC_STRIDE), 6, frame, 1);
    var += ac_energy_var(pf.variance[VESK_BLOCK_8X8](uv + 8, VESK_FENC_STRIDE), 6, frame, 2);
    vesk_cpu_emms();
    return var;
}

// quant_offsets may be null; otherwise it is indexed like the frame's offset arrays. Depending on
// mode and strength, the offsets come from block energy, from quant_offsets alone, or are not
// written at all.
void vesk_adaptive_quant_frame(vesk_encoder_t *h, vesk_frame_t *frame, const float *quant_offsets)
{
    const vesk_param_t *p = &h->param;
    const int mb_width = h->mb.i_mb_width, mb_height = h->mb.i_mb_height;
    const int mb_stride = h->mb.i_mb_stride;
    const int b_lowres = h->frames.b_have_lowres;

    for (int i = 0; i < 3; i++) {
        frame->i_pixel_sum[i] = 0;
        frame->i_pixel_ssd[i] = 0;
    }

    if (p->rc.aq_mode && p->rc.aq_strength != 0.0f) {
        float strength, bias = 0.f;
        // Mode 2 adapts to the frame and needs two passes. The first keeps the eighth root of each
        // energy in f_qp_offset as scratch; the second replaces it with the real offset and does
        // not measure again, which would double the plane sums.
        if (p->rc.aq_mode == 2) {
            float sum1 = 0.f, sum2 = 0.f;
            for (int y = 0; y < mb_height; y++)
                for (int x = 0; x < mb_width; x++) {
                    uint32_t energy = vesk_ac_energy_mb(h, x, y, frame);
                    float a = powf((float)energy + 1.f, 0.125f);
                    frame->f_qp_offset[x + y * mb_stride] = a;
                    sum1 += a;
                    sum2 += a * a;
                }
            const float n = (float)h->mb.i_mb_count;
            float avg = sum1 / n;
            strength = p->rc.aq_strength * avg;
            // Equals the average when the mean square is 14. If every value is 4, the bias is 4 -
            // 0.5 * 2 / 4 = 3.75, and strength 1 gives each block an offset of 4 * 0.25 = 1.
            bias = avg - 0.5f * (sum2 / n - 14.f) / avg;
        } else
            strength = p->rc.aq_strength * 1.0397f;

        for (int y = 0; y < mb_height; y++)
            for (int x = 0; x < mb_width; x++) {
                const int xy = x + y * mb_stride;
                float offset;
                if (p->rc.aq_mode == 2)
                    offset = strength * (frame->f_qp_offset[xy] - bias);
                else {
                    // The floor of 1 keeps a flat block out of the logarithm of 0.
                    uint32_t energy = std::max(vesk_ac_energy_mb(h, x, y, frame), 1u);
                    // Energy near 2^14.427 is neutral. At strength 1, an energy of 65536 gives
                    // 1.0397 * (16 - 14.427), about +1.64, while flatter blocks get negative
                    // offsets and a finer quantiser.
                    offset = strength * ((vesk_log2_integer(energy) - 14.427f) + vesk_log2_fraction(energy));
                }
                if (quant_offsets)
                    offset += quant_offsets[xy];
                frame->f_qp_offset[xy] = frame->f_qp_offset_aq[xy] = offset;
                if (b_lowres)
                    frame->i_inv_qscale_factor[xy] = vesk_exp2fix8(offset);
            }
    } else {
        if (p->rc.aq_mode) {
            // Zero strength: the macroblock-tree still needs offsets.
            for (int xy = 0; xy < h->mb.i_mb_count; xy++) {
                float offset = quant_offsets ? quant_offsets[xy] : 0.f;
                frame->f_qp_offset[xy] = frame->f_qp_offset_aq[xy] = offset;
                if (b_lowres)
                    frame->i_inv_qscale_factor[xy] = quant_offsets ? vesk_exp2fix8(offset) : 256;
            }
        }
        // The plane sums remain zero on this return, as nothing has been measured.
        if (!p->weightp)
            return;
        // Weighted-prediction analysis reads the plane sums.
        for (int y = 0; y < mb_height; y++)
            for (int x = 0; x < mb_width; x++)
                vesk_ac_energy_mb(h, x, y, frame);
    }

    // Turns the raw sums of squares into each plane's energy around its mean; area / 2 rounds the
    // division. Chroma planes are half as wide and half as high.
    for (int i = 0; i < 3; i++) {
        uint64_t ssd = frame->i_pixel_ssd[i];
        uint64_t sum = frame->i_pixel_sum[i];
        int width = 16 * mb_width >> !!i;
        int height = 16 * mb_height >> !!i;
        uint64_t area = (uint64_t)width * height;
        frame->i_pixel_ssd[i] = ssd - (sum * sum + area / 2) / area;
    }
}
