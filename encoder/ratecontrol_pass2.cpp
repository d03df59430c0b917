// Two-pass planning: every entry's scale is chosen before the first frame so that the planned
// sizes add up to the target, then corrected where the buffer would under- or overflow.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/base.h"
#include "encoder/ratecontrol.h"

// Turns first-pass statistics into one quantiser scale per entry, using a bit model where texture
// falls with the scale to the power 1.1, motion with its square root, and the rest stays fixed.
// vesk_ratecontrol_init_pass2 blurs complexity, then searches for one rate factor: a trial
// computes raw scales, ties and limits them from last entry to first, smooths and clips them, and
// sums the modelled bits. With a buffer to respect, vbv_pass2 then reshapes new_qscale over
// intervals. The steps share the entries and the running frame-type state in h->rc, so their order
// matters.
double vesk_rc_qscale2bits(const vesk_ratecontrol_entry_t *rce, double qscale)
{
    if (qscale < 0.1)
        qscale = 0.1;
    return (rce->tex_bits + .1) * pow(rce->first_qscale / qscale, 1.1) +
           rce->mv_bits * pow(std::max(rce->first_qscale, 1.0) / std::max(qscale, 1.0), 0.5) + rce->misc_bits;
}

// The scale of an I or B frame tied to the P frames around it, and the step limit between frames
// of one type.
static double get_diff_limited_q(vesk_encoder_t *h, vesk_ratecontrol_entry_t *rce, double q)
{
    vesk_ratecontrol_t *rcc = h->rc;
    const vesk_param_t *p = &h->param;
    const int pict_type = rce->slice_type;
    const double last_p_q = rcc->prev_qscale_by_type[VESK_SLICE_TYPE_P];
    const double last_non_b_q =
        rcc->prev_non_b_type < 0 ? rcc->prev_qscale : rcc->prev_qscale_by_type[rcc->prev_non_b_type];

    if (pict_type == VESK_SLICE_TYPE_I) {
        const double iq = q;
        const double pq = vesk_qp2qscale(rcc->p_qp_accum / rcc->p_qp_norm);
        const double ip_factor = fabsf(p->rc.ipratio);
        if (rcc->p_qp_norm <= 0)
            q = iq;
        else if (p->rc.ipratio < 0)
            q = iq / ip_factor;
        else if (rcc->p_qp_norm >= 1)
            q = pq / ip_factor;
        else
            q = rcc->p_qp_norm * pq / ip_factor + (1 - rcc->p_qp_norm) * iq;
    } else if (pict_type == VESK_SLICE_TYPE_B) {
        // A negative pbratio keeps the B frame's own scale as the base; its magnitude still
        // applies to non-reference B frames.
        if (p->rc.pbratio > 0)
            q = last_non_b_q;
        if (!rce->is_ref)
            q *= fabsf(p->rc.pbratio);
    } else if (pict_type == VESK_SLICE_TYPE_P && rcc->prev_non_b_type == VESK_SLICE_TYPE_P && rce->tex_bits == 0)
        q = last_p_q;

    if (rcc->prev_non_b_type == pict_type && (pict_type != VESK_SLICE_TYPE_I || rcc->p_qp_norm_at_i < 1)) {
        const double prev = rcc->prev_qscale_by_type[pict_type];
        q = vesk_clip3(q, prev / rcc->qscale_step, prev * rcc->qscale_step);
    }

    rcc->prev_qscale_by_type[pict_type] = q;
    if (pict_type != VESK_SLICE_TYPE_B)
        rcc->prev_non_b_type = pict_type;
    if (pict_type == VESK_SLICE_TYPE_I) {
        rcc->p_qp_norm_at_i = rcc->p_qp_norm;
        rcc->p_qp_norm = 0;
        rcc->p_qp_accum = 0;
    } else if (pict_type == VESK_SLICE_TYPE_P) {
        // Intra-heavy P frames fade the history: half intra gives a mask of 0.75, and a fully
        // intra frame gives 0, which clears both sums as a scene change would. Sum and norm share
        // the mask, so their quotient stays a weighted mean QP.
        const float intra = (float)rce->intra_mbs / rcc->mb_count;
        const double mask = 1 - intra * intra;
        rcc->p_qp_accum = mask * (vesk_qscale2qp(q) + rcc->p_qp_accum);
        rcc->p_qp_norm = mask * (1 + rcc->p_qp_norm);
    }
    return q;
}

int vesk_rc_vbv_find_underflow(vesk_encoder_t *h, double *fills, int *t0, int *t1, int over)
{
    vesk_ratecontrol_t *rcc = h->rc;
    const auto &vui = h->sps->vui;
    const double buffer_min = 0.1 * rcc->vbv_size, buffer_max = 0.9 * rcc->vbv_size;
    const double parity = over ? 1.0 : -1.0;
    // The caller must have set fills[*t0 - 1], which for a start at 0 is the slot before the first
    // entry.
    double fill = fills[*t0 - 1];
    int start = -1, end = -1;
    for (int i = *t0; i < rcc->num_entries; i++) {
        const vesk_ratecontrol_entry_t *e = &rcc->entries[i];
        // Bits arriving during the entry's duration minus bits it spends. Parity flips the sign:
        // with over set, fill is the buffer's fullness, otherwise its empty space, so one scan for
        // a rise from 10% to 90% finds both overflow and underflow.
        fill += ((double)e->cpb_duration * vui.num_units_in_tick * rcc->vbv_rate / vui.time_scale -
                 vesk_rc_qscale2bits(e, e->new_qscale)) *
                parity;
        fill = vesk_clip3(fill, 0.0, rcc->vbv_size);
        fills[i] = fill;
        // The interval runs from the last low point to the last high point before the next low
        // one. Entry 0 opens an interval whatever its fill. If no interval is found, the scan has
        // refreshed fills to the last entry.
        if (fill <= buffer_min || i == 0) {
            if (end >= 0)
                break;
            start = i;
        } else if (fill >= buffer_max && start >= 0)
            end = i;
    }
    *t0 = start;
    *t1 = end;
    return start >= 0 && end >= 0;
}

static int fix_underflow(vesk_encoder_t *h, int t0, int t1, double adjustment, double qmin, double qmax)
{
    int adjusted = 0;
    // The start entry is still at the good end of the buffer, so it is left alone unless it is
    // entry 0.
    for (int i = t0 + (t0 > 0); i <= t1; i++) {
        vesk_ratecontrol_entry_t *e = &h->rc->entries[i];
        const double orig = vesk_clip3(e->new_qscale, qmin, qmax);
        const double q = vesk_clip3(orig * adjustment, qmin, qmax);
        e->new_qscale = q;
        // Comparing with the clipped scale makes an entry pinned at a limit count as unchanged; a
        // return of 0 tells the caller that nothing in the interval can move further.
        adjusted = adjusted || q != orig;
    }
    return adjusted;
}

// Sets every entry's planned_bits_before and returns the planned total.
static double count_expected_bits(vesk_encoder_t *h)
{
    vesk_ratecontrol_t *rcc = h->rc;
    double expected = 0;
    for (int i = 0; i < rcc->num_entries; i++) {
        vesk_ratecontrol_entry_t *e = &rcc->entries[i];
        // Stored before the addition, so the entry's own bits are not included.
        e->planned_bits_before = (uint64_t)expected;
        expected += vesk_rc_qscale2bits(e, e->new_qscale);
    }
    return expected;
}

static int vbv_pass2(vesk_encoder_t *h, double all_available_bits)
{
    vesk_ratecontrol_t *rcc = h->rc;
    const vesk_param_t *p = &h->param;
    const double qmin = vesk_qp2qscale(p->rc.qpmin), qmax = vesk_qp2qscale(p->rc.qpmax);
    std::vector<double> storage(rcc->num_entries + 1);
    double *fills = storage.data() + 1;  // fills[-1]: before entry 0
    double prev_bits = 0;
    int t0, t1, fixing = 1;

    for (;;) {
        // This search tracks empty space, hence the complement of the initial fullness.
        fills[-1] = (1 - p->rc.vbv_init) * rcc->vbv_size;
        t0 = 0;
        fixing = 1;
        // Scales rise by 0.1% at a time until no underflow is left or the interval is stuck at
        // qmax. Restarting at t0 is valid because entries before it did not change.
        while (fixing && vesk_rc_vbv_find_underflow(h, fills, &t0, &t1, 0))
            fixing = fix_underflow(h, t0, t1, 1.001, qmin, qmax);

        const double expected = count_expected_bits(h);
        // Stops at 99.5% of the budget, or when a round gained no whole bit. A zero budget also
        // stops here, before the division below.
        if (expected >= 0.995 * all_available_bits || (int64_t)(expected + .5) <= (int64_t)(prev_bits + .5))
            break;

        // Spending 97% of the budget lowers the scales by a factor of 0.97; at 80% the cut is held
        // to 0.9 per round. Spending more can cause new underflows, so the outer loop repairs
        // those next.
        const double adj = vesk_clip3(expected / all_available_bits, 0.9, 0.999);
        fills[-1] = p->rc.vbv_init * rcc->vbv_size;
        t0 = 0;
        while (vesk_rc_vbv_find_underflow(h, fills, &t0, &t1, 1)) {
            if (!fix_underflow(h, t0, t1, adj, qmin, qmax))
                break;
            // Moves on after one cut per interval; t1 is greater than the old t0, so the scan
            // advances.
            t0 = t1;
        }
        prev_bits = expected;
    }
    if (!fixing)
        vesk_log(h, VESK_LOG_WARNING, "vbv-maxrate issue, qpmax or vbv-maxrate too low\n");
    // The outer loop exits straight after the underflow search, so fills holds empty space here
    // and the subtraction gives fullness.
    for (int i = 0; i < rcc->num_entries; i++)
        rcc->entries[i].planned_vbv = rcc->vbv_size - fills[i];
    return 0;
}

int vesk_ratecontrol_init_pass2(vesk_encoder_t *h)
{
    vesk_ratecontrol_t *rcc = h->rc;
    const vesk_param_t *p = &h->param;
    const auto &vui = h->sps->vui;
    const int n = rcc->num_entries;
    if (n <= 0) {
        vesk_log(h, VESK_LOG_ERROR, "2pass statistics hold no frames\n");
        return -1;
    }

    uint64_t total_duration = 0;
    uint64_t all_const_bits = 0;
    for (int i = 0; i < n; i++) {
        total_duration += (uint64_t)std::max(rcc->entries[i].duration, 0);
        all_const_bits += (uint64_t)std::max(rcc->entries[i].misc_bits, 0);
    }
    const double seconds = total_duration * ((double)vui.num_units_in_tick / vui.time_scale);
    // Kilobits per second times seconds: 1000 over 10 s gives 10,000,000 bits.
    const uint64_t all_available_bits = (uint64_t)(p->rc.bitrate * 1000. * seconds);
    // misc_bits do not shrink with the scale, so no plan can go below their sum.
    if (all_available_bits < all_const_bits) {
        vesk_log(h, VESK_LOG_ERROR, "requested bitrate is too low. estimated minimum is %d kbps\n",
                 (int)(rcc->fps * all_const_bits / (n * 1000.)));
        return -1;
    }

    // Complexity blurred over the neighbours, cut off by frames that are mostly intra.
    const double cplxblur = p->rc.cplxblur;
    for (int i = 0; i < n; i++) {
        double weight_sum = 0, cplx_sum = 0, weight = 1.0;
        for (int j = 1; j < cplxblur * 2 && j < n - i; j++) {
            const vesk_ratecontrol_entry_t *e = &rcc->entries[i + j];
            const float frac = (float)e->intra_mbs / rcc->mb_count;
            // Looking ahead, the cut comes before the frame is counted, so a fully intra frame and
            // those after it stay out. Looking back, the frame is counted first and only older
            // ones are cut.
            weight *= 1 - frac * frac;
            if (weight < .0001)
                break;
            const double gauss = weight * exp(-j * j / 200.0);
            weight_sum += gauss;
            // Texture and motion bits at scale 1 give a complexity that does not depend on the
            // first pass's scale.
            cplx_sum += gauss * (vesk_rc_qscale2bits(e, 1.0) - e->misc_bits);
        }
        weight = 1.0;
        for (int j = 0; j <= cplxblur * 2 && j <= i; j++) {
            const vesk_ratecontrol_entry_t *e = &rcc->entries[i - j];
            const double gauss = weight * exp(-j * j / 200.0);
            weight_sum += gauss;
            cplx_sum += gauss * (vesk_rc_qscale2bits(e, 1.0) - e->misc_bits);
            const float frac = (float)e->intra_mbs / rcc->mb_count;
            weight *= 1 - frac * frac;
            if (weight < .0001)
                break;
        }
        rcc->entries[i].blurred_cplx = (float)(cplx_sum / weight_sum);
    }

    // A huge qblur would make the window wider than the stream: it cannot weigh more than every entry.
    const double qblur = p->rc.qblur;
    // Forced odd so the window has a centre: a qblur of 0.5 gives 3 taps, and 0 gives 1, which
    // turns smoothing off and makes blurred point at qscale itself.
    const int filter_size = (int)std::min(qblur * 4, 2.0 * n + 1) | 1;
    std::vector<double> qscale(n), blurred_qscale(filter_size > 1 ? n : 0);
    double *blurred = filter_size > 1 ? blurred_qscale.data() : qscale.data();

    // Starting at 1 keeps the division for step_mult away from zero.
    double expected_bits = 1;
    for (int i = 0; i < n; i++) {
        vesk_ratecontrol_entry_t *e = &rcc->entries[i];
        const double q = vesk_rc_get_qscale(h, e, 1.0, i);
        expected_bits += vesk_rc_qscale2bits(e, q);
        rcc->prev_qscale_by_type[e->slice_type] = q;
    }
    const double step_mult = all_available_bits / expected_bits;
    const double base_cplx = pow((double)rcc->mb_count * (p->bframes > 0 ? 120 : 80), 1.0 - rcc->qcompress);

    double rate_factor = 0;
    // Binary search: each step is added, tried, and taken back if the trial overspends. Halving
    // from 1E4 to 1E-7 takes 37 trials. The entries keep the scales of the last trial, even when
    // its tiny step is withdrawn.
    for (double step = 1E4 * step_mult; step > 1E-7 * step_mult; step *= 0.5) {
        expected_bits = 0;
        rate_factor += step;
        // Each trial starts with no previous non-B type, so the first frame handled meets no step
        // limit.
        rcc->prev_non_b_type = -1;
        rcc->p_qp_norm_at_i = 1;
        rcc->p_qp_norm = 0;
        for (int t = 0; t < 3; t++)
            rcc->prev_qscale_by_type[t] = base_cplx / rate_factor;

        for (int i = 0; i < n; i++) {
            qscale[i] = vesk_rc_get_qscale(h, &rcc->entries[i], rate_factor, i);
            rcc->prev_qscale_by_type[rcc->entries[i].slice_type] = qscale[i];
        }
        for (int i = n - 1; i >= 0; i--) {
            qscale[i] = get_diff_limited_q(h, &rcc->entries[i], qscale[i]);
            if (!VESK_ASSERT(qscale[i] >= 0))
                return -1;
        }

        if (filter_size > 1) {
            for (int i = 0; i < n; i++) {
                double q = 0, sum = 0;
                for (int k = 0; k < filter_size; k++) {
                    const int idx = i + k - filter_size / 2;
                    const double d = k - filter_size / 2;
                    const double coeff = qblur == 0 ? 1.0 : exp(-d * d / (qblur * qblur));
                    if (idx < 0 || idx >= n)
                        continue;
                    // Only frames of the same type are mixed, which keeps the I, P and B ratios.
                    // The entry itself has weight 1, so sum is never zero.
                    if (rcc->entries[i].slice_type != rcc->entries[idx].slice_type)
                        continue;
                    q += qscale[idx] * coeff;
                    sum += coeff;
                }
                blurred[i] = q / sum;
            }
        }

        for (int i = 0; i < n; i++) {
            vesk_ratecontrol_entry_t *e = &rcc->entries[i];
            e->new_qscale = vesk_rc_clip_qscale(h, e->slice_type, blurred[i]);
            if (!VESK_ASSERT(e->new_qscale >= 0))
                return -1;
            expected_bits += vesk_rc_qscale2bits(e, e->new_qscale);
        }
        if (expected_bits > all_available_bits)
            rate_factor -= step;
    }

    if (rcc->is_vbv && vbv_pass2(h, (double)all_available_bits) < 0)
        return -1;

    // Recounted because planned_bits_before must match the final scales.
    expected_bits = count_expected_bits(h);

    if (fabs(expected_bits / all_available_bits - 1.0) > 0.01) {
        double avgq = 0;
        for (int i = 0; i < n; i++)
            avgq += rcc->entries[i].new_qscale;
        avgq = vesk_qscale2qp(avgq / n);
        // With a buffer limit, falling short of the target can be its legitimate effect, so only
        // overspending counts as failed convergence.
        if (expected_bits > all_available_bits || !rcc->is_vbv)
            vesk_log(h, VESK_LOG_WARNING, "Error: 2pass curve failed to converge\n");
        vesk_log(h, VESK_LOG_WARNING, "target: %.2f kbit/s, expected: %.2f kbit/s, avg QP: %.4f\n",
                 (double)p->rc.bitrate, expected_bits * rcc->fps / (n * 1000.), avgq);
        // An average within 2 QP of a limit suggests the limit is holding the plan back. The
        // checks only warn; the plan is used anyway.
        if (expected_bits < all_available_bits && avgq < p->rc.qpmin + 2) {
            if (p->rc.qpmin > 0)
                vesk_log(h, VESK_LOG_WARNING, "try reducing target bitrate or reducing qp_min (currently %d)\n",
                         p->rc.qpmin);
            else
                vesk_log(h, VESK_LOG_WARNING, "try reducing target bitrate\n");
        } else if (expected_bits > all_available_bits && avgq > p->rc.qpmax - 2) {
            if (p->rc.qpmax < 51)
                vesk_log(h, VESK_LOG_WARNING, "try increasing target bitrate or increasing qp_max (currently %d)\n",
                         p->rc.qpmax);
            else
                vesk_log(h, VESK_LOG_WARNING, "try increasing target bitrate\n");
        } else if (!(rcc->is_2pass && rcc->is_vbv))
            vesk_log(h, VESK_LOG_WARNING, "internal error\n");
    }
    return 0;
}
