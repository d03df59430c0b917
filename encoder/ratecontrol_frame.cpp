// Rate control per frame: the frame quantiser, the VBV plan and buffer, HRD timing, the row-level
// quantiser and the hand-over of the state between thread contexts.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "common/base.h"
#include "common/cpu.h"
#include "encoder/ratecontrol.h"
#include "encoder/slicetype.h"

// Values that other frame or slice threads read while their owner writes them: each is loaded
// and stored whole, without ordering.
float vesk_rc_load_estimate(vesk_ratecontrol_t *rc)
{
    // Relaxed order is enough because the estimate is a lone number fed into predictions: no
    // reader concludes from it that other data is ready.
    return std::atomic_ref<float>(rc->frame_bits_estimate).load(std::memory_order_relaxed);
}

void vesk_rc_store_estimate(vesk_ratecontrol_t *rc, float bits)
{
    std::atomic_ref<float>(rc->frame_bits_estimate).store(bits, std::memory_order_relaxed);
}

static double load_double(double &v) { return std::atomic_ref<double>(v).load(std::memory_order_relaxed); }

static void store_double(double &v, double x) { std::atomic_ref<double>(v).store(x, std::memory_order_relaxed); }

// Row quantisers and row bits of a frame: later frame threads read those of their references
// while the reference's own thread still codes it.
static float row_qp(const vesk_frame_t *f, int y)
{
    return std::atomic_ref<float>(f->f_row_qp[y]).load(std::memory_order_relaxed);
}

static int row_bits(const vesk_frame_t *f, int y)
{
    return std::atomic_ref<int>(f->i_row_bits[y]).load(std::memory_order_relaxed);
}

static int thread_active(vesk_encoder_t *t)
{
    return std::atomic_ref<int>(t->b_thread_active).load(std::memory_order_relaxed);
}

static int64_t load_fill_exact(vesk_ratecontrol_t *rc)
{
    return std::atomic_ref<int64_t>(rc->vbv_fill_exact).load(std::memory_order_relaxed);
}

static void store_fill_exact(vesk_ratecontrol_t *rc, int64_t v)
{
    std::atomic_ref<int64_t>(rc->vbv_fill_exact).store(v, std::memory_order_relaxed);
}

// The model is linear in the cost and inverse in the quantiser: with coeff 2, offset 0 and count
// 1, a cost of 1000 at q = 10 gives 200 bits, and doubling q halves that. coeff and offset are
// both divided by count, so they are read as sums over count. q and count must not be 0.
static inline double predict_size(const vesk_predictor_t *p, double q, double var)
{
    return (p->coeff * var + p->offset) / (q * p->count);
}

static vesk_encoder_t *frame_thread(vesk_encoder_t *h, int i)
{
    // An empty slot yields the context passed in, so callers pass the main context and compare the
    // result with their own before using it.
    vesk_encoder_t *t = h->thread[i];
    return t ? t : h;
}

// Index of this context among the frame-thread contexts.
static int frame_thread_index(vesk_encoder_t *h)
{
    vesk_encoder_t *main = h->thread[0] ? h->thread[0] : h;
    for (int i = 0; i < h->i_thread_frames; i++)
        if (frame_thread(main, i) == h)
            return i;
    // A context that is not in the table, or a thread count of 0, counts as the first one.
    return 0;
}

// The exact buffer fill is kept in this one context. Frame start, the HRD fullness and frame end
// all go through here, which is why vesk_ratecontrol_thread_sync does not hand the fill on.
static vesk_ratecontrol_t *first_rc(vesk_encoder_t *h) { return h->thread[0] ? h->thread[0]->rc : h->rc; }

// Visits the other frame threads still coding, in order from the one after this context.
template <class F>
static void for_each_other_active_frame_thread(vesk_encoder_t *h, F visit)
{
    vesk_encoder_t *main = h->thread[0] ? h->thread[0] : h;
    const int j = frame_thread_index(h);
    for (int i = 1; i < h->i_thread_frames; i++) {
        // With 4 contexts and this one at index 2, the visit goes 3, 0, 1. The order matters to
        // vbv_frame_start, which clamps the fill after each frame, so another order could give
        // another fill.
        vesk_encoder_t *t = frame_thread(main, (j + i) % h->i_thread_frames);
        if (t != h && thread_active(t))
            visit(t);
    }
}

// The bits a frame still being coded on context t is expected to take: its plan, or its estimate
// once that is larger. With `deterministic` the plan alone, which t's frame start fixed: the
// estimate follows t's progress, so the output would follow the threads' timing.
static double expected_frame_bits(vesk_encoder_t *h, vesk_encoder_t *t)
{
    const double plan = load_double(t->rc->frame_bits_plan);
    return h->param.deterministic ? plan : std::max(plan, (double)vesk_rc_load_estimate(t->rc));
}

/****************************************************************************
 * Frame quantiser
 ****************************************************************************/

double vesk_rc_get_qscale(vesk_encoder_t *h, vesk_ratecontrol_entry_t *rce, double rate_factor, int frame_num)
{
    // The base quantiser is the blurred complexity to the power 1 - qcompress, divided by the rate
    // factor. With qcompress at 1 the complexity has no effect. At 0.6 a complexity of 10000 gives
    // 10000^0.4, about 39.8, before the division.
    vesk_ratecontrol_t *rc = h->rc;
    vesk_zone_t *zone = vesk_rc_get_zone(h, frame_num);
    double q = pow(rce->blurred_cplx, 1.0 - rc->qcompress);
    // A frame with no texture and motion bits says nothing about complexity, so the last quantiser
    // of its slice type serves. last_rc_eq then keeps its earlier value, which
    // vesk_ratecontrol_end divides by.
    if (!std::isfinite(q) || rce->tex_bits + rce->mv_bits == 0)
        q = rc->prev_qscale_by_type[rce->slice_type];
    else {
        // Stored before the rate factor is applied: vesk_ratecontrol_end needs the pure complexity
        // term to relate the bits spent to it.
        rc->last_rc_eq = q;
        q /= rate_factor;
        rc->prev_qscale = q;
    }
    // A forced QP replaces the result. A bitrate factor divides it instead, so a factor of 2
    // halves the quantiser and asks for about twice the bits.
    if (zone) {
        if (zone->b_force_qp)
            q = vesk_qp2qscale(zone->qp);
        else
            q /= zone->bitrate_factor;
    }
    return q;
}

// Moves q until the predicted buffer fill is acceptable, then caps the frame's size, then keeps q
// within the range of the slice type. Without a VBV, or for a frame of zero cost, the range at the
// end is all that applies. It relies on vbv_frame_start having set the planned fill and the size
// cap.
double vesk_rc_clip_qscale(vesk_encoder_t *h, int pict_type, double q)
{
    vesk_ratecontrol_t *rc = h->rc;
    const vesk_param_t *p = &h->param;
    const double q0 = q;
    double lmin = rc->qscale_min[pict_type];
    double lmax = rc->qscale_max[pict_type];
    // The cap is relative to the QP chosen before the VBV had its say, so qp_no_vbv has to be set
    // before this call, as vesk_rc_rate_estimate_qscale does.
    if (rc->crf_max_step != 0)
        lmax = std::min(lmax, vesk_qp2qscale(rc->qp_no_vbv + rc->crf_max_step));
    vesk_predictor_t *preds = rc->frame_preds;
    const int s0 = h->sh.i_type;

    if (rc->is_vbv && rc->frame_cost > 0) {
        const double fill_plan = rc->vbv_fill_plan;
        const vesk_frame_t *fenc = h->fenc;
        if (p->rc.rc_lookahead > 0) {
            // Stepping up and down are inverse factors, so q could swing between two values for
            // good. The search ends once it has moved both ways, and 1000 steps bound it in any
            // case.
            int raised = 0, lowered = 0;
            for (int iter = 0; iter < 1000 && !(raised && lowered); iter++) {
                double fq[3];
                // q is first brought to the P-frame level and the other types follow from there.
                // With ipratio 1.4 and pbratio 1.3, an I-frame at q = 10 gives P 14, B 18.2 and I
                // 10.
                fq[VESK_SLICE_TYPE_P] = pict_type == VESK_SLICE_TYPE_I ? q * p->rc.ipratio : q;
                fq[VESK_SLICE_TYPE_B] = fq[VESK_SLICE_TYPE_P] * p->rc.pbratio;
                fq[VESK_SLICE_TYPE_I] = fq[VESK_SLICE_TYPE_P] / p->rc.ipratio;
                double fill = fill_plan - predict_size(&preds[s0], q, rc->frame_cost);
                double dur = 0;
                // Plays the planned frames through the buffer: the duration of an entry refills
                // it, then the predicted size of that entry drains it. The walk ends early when
                // the fill leaves the buffer at either side, since that alone settles the
                // direction of the next step.
                for (int j = 0; fill >= 0 && fill <= rc->vbv_size && j <= VESK_LOOKAHEAD_MAX; j++) {
                    dur += fenc->f_planned_cpb_duration[j];
                    fill += rc->vbv_rate * fenc->f_planned_cpb_duration[j];
                    const int type = fenc->i_planned_type[j];
                    // An undecided type marks the end of the plan. Its duration has already been
                    // added, so the refill counts although no frame is taken out for it.
                    if (type == VESK_TYPE_AUTO)
                        break;
                    const int u = type == VESK_TYPE_IDR || type == VESK_TYPE_I    ? VESK_SLICE_TYPE_I
                                  : type == VESK_TYPE_B || type == VESK_TYPE_BREF ? VESK_SLICE_TYPE_B
                                                                                  : VESK_SLICE_TYPE_P;
                    fill -= predict_size(&preds[u], fq[u], fenc->i_planned_satd[j]);
                }
                // The final fill should reach half the buffer, or the starting fill plus half of
                // what arrived if that is less. With a buffer of 1000, a start of 300 and 200
                // arriving, the goal is min(400, 500) = 400, so a low buffer recovers gradually.
                // With a minimum rate, q drops instead when the fill ends too high, at a threshold
                // no lower than 80% of the buffer.
                if (fill < std::min(fill_plan + dur * rc->vbv_rate * 0.5, rc->vbv_size * 0.5)) {
                    q *= 1.01;
                    raised = 1;
                } else if (rc->is_vbv_min_rate &&
                           fill > vesk_clip3(fill_plan - dur * rc->vbv_rate * 0.5, rc->vbv_size * 0.8, rc->vbv_size)) {
                    q *= 0.9900990099009901;
                    lowered = 1;
                } else
                    break;
            }
        } else {
            // Without lookahead the present fill is the guide. Below half full, q grows by the
            // missing share: a buffer 30% full divides q by 0.6, and the lower clamp of 0.5 limits
            // this step to doubling q. An I-frame that follows a P-frame is left out.
            if ((pict_type == VESK_SLICE_TYPE_P ||
                 (pict_type == VESK_SLICE_TYPE_I && rc->prev_non_b_type == VESK_SLICE_TYPE_I)) &&
                fill_plan / rc->vbv_size < 0.5)
                q /= vesk_clip3(2.0 * fill_plan / rc->vbv_size, 0.5, 1.0);
            double bits = predict_size(&preds[s0], q, rc->frame_cost);
            // A frame may take half the planned fill, or all of it when the buffer holds less than
            // five frames at the maximum rate. At rate 5000 and 25 fps, five frames take 1000, so
            // a buffer of 800 allows the whole fill.
            const double max_fill_factor = p->rc.vbv_maxrate * 5.0 / rc->fps > p->rc.vbv_bufsize ? 1 : 2;
            const double min_fill_factor = rc->vbv_single_frame ? 1 : 2;
            double qf = 1.0;
            // The factor is bounded at 0.2, so this step raises q at most fivefold even when the
            // fill is almost gone.
            if (bits > fill_plan / max_fill_factor)
                qf = vesk_clip3(fill_plan / (max_fill_factor * bits), 0.2, 1.0);
            q /= qf;
            bits *= qf;
            if (bits < rc->vbv_rate_per_frame / min_fill_factor)
                q *= bits * min_fill_factor / rc->vbv_rate_per_frame;
            // This branch can only raise q: the reduction just above, for a frame that would take
            // too little of its rate, gives back part of an earlier raise but does not go below
            // the value passed in.
            q = std::max(q0, q);
        }

        const double size = predict_size(&preds[s0], q, rc->frame_cost);
        // The predicted size is inverse to q, so this one multiplication lands on the limit: 1200
        // predicted bits against 1000 turn q = 10 into 12. An infinite limit leaves q as it is.
        if (size > rc->frame_bits_max)
            q *= size / rc->frame_bits_max;

        // Looks for the opposite danger, a P-frame and its B-frames so small that the buffer would
        // overflow before they are all removed. The B-frame sizes are predicted from the P-frame's
        // cost, since b_from_p_pred is trained on the cost of a reference.
        if (pict_type == VESK_SLICE_TYPE_P && !rc->vbv_single_frame) {
            int nb = rc->b_run;
            const double pbits = predict_size(&preds[VESK_SLICE_TYPE_P], q, rc->frame_cost);
            const double bbits = predict_size(rc->b_from_p_pred, q * p->rc.pbratio, rc->frame_cost);
            double bdur = 0;
            for (int i = 1; i <= nb && i <= VESK_LOOKAHEAD_MAX; i++)
                bdur += fenc->f_planned_cpb_duration[i];
            if (bbits * nb > bdur * rc->vbv_rate)
                nb = 0;
            const double pbbits = pbits + nb * bbits;
            const double space = fill_plan + (bdur + fenc->f_planned_cpb_duration[0]) * rc->vbv_rate - rc->vbv_size;
            // space is the number of bits that must leave to keep the buffer from overflowing.
            // With 400 predicted against 500 needed, q shrinks to 0.8 of itself. The second term
            // holds the P-frame to half the buffer: it limits the reduction and can even raise q
            // when the frame is larger than that.
            if (pbbits < space)
                q *= std::max(pbbits / space, pbits / (0.5 * rc->vbv_size));
            // However much space there is, this leaves q at no less than half the value passed in.
            q = std::max(q0 / 2, q);
        }
        // Without a minimum rate an overfull buffer is harmless, because filling simply pauses, so
        // the reductions above are undone here.
        if (!rc->is_vbv_min_rate)
            q = std::max(q0, q);
    }

    // Besides being the only possible answer, this keeps the logarithmic scale below from dividing
    // by zero.
    if (lmin == lmax)
        return lmin;
    if (rc->is_2pass) {
        // A soft clip: q is placed on a log scale between the bounds and sent through an S-curve.
        // A q midway between them on that scale stays there, while one at lmax maps to 1 / (1 +
        // e^-2), about 88% of the way up, so values near or past a bound are squeezed rather than
        // cut.
        const double min2 = log(lmin), max2 = log(lmax);
        q = (log(q) - min2) / (max2 - min2) - 0.5;
        q = 1.0 / (1.0 + exp(-4 * q));
        return exp(q * (max2 - min2) + min2);
    }
    return vesk_clip3(q, lmin, lmax);
}

// Bits of all I, P and B frames coded so far, without the filler.
static int64_t total_bits_so_far(vesk_encoder_t *h)
{
    vesk_encoder_t *main = h->thread[0] ? h->thread[0] : h;
    int64_t bytes = main->stat.i_frame_size[0] + main->stat.i_frame_size[1] + main->stat.i_frame_size[2];
    return 8 * bytes - h->rc->filler_bits_done;
}

// The bits a frame is planned to take at `qscale`, stored as its plan and first estimate: from the
// first pass's counts with two passes and a VBV, else from the predictors (a B-frame from its last
// list-1 reference's cost); a buffer of one frame plans every non-B frame at the rate per frame.
static double store_frame_plan(vesk_encoder_t *h, const vesk_ratecontrol_entry_t *rce, double qscale)
{
    vesk_ratecontrol_t *rc = h->rc;
    double plan;
    if (rc->is_2pass && rc->is_vbv)
        plan = vesk_rc_qscale2bits(rce, qscale);
    else if (h->sh.i_type == VESK_SLICE_TYPE_B)
        plan = predict_size(rc->b_from_p_pred, qscale, h->fref1[h->i_ref1 - 1]->i_satd);
    else
        plan = predict_size(&rc->frame_preds[h->sh.i_type], qscale, rc->frame_cost);
    if (rc->vbv_single_frame && h->sh.i_type != VESK_SLICE_TYPE_B)
        plan = rc->vbv_rate_per_frame;
    store_double(rc->frame_bits_plan, plan);
    // The estimate restarts at the plan, so other threads do not go on reading the previous
    // frame's figure until the first row is finished.
    vesk_rc_store_estimate(rc, (float)plan);
    return plan;
}

// Returns a quantiser scale, not a QP, for the current frame and leaves the plan and estimate
// stored. B-frames derive it from their references, a second pass from its statistics entry, and
// the remaining case from the blurred complexity followed by vesk_rc_clip_qscale.
// vesk_ratecontrol_start must have set cur_entry and the VBV plan first.
float vesk_rc_rate_estimate_qscale(vesk_encoder_t *h)
{
    vesk_ratecontrol_t *rcc = h->rc;
    const vesk_param_t *p = &h->param;
    const int pict_type = h->sh.i_type;
    const int64_t total_bits = total_bits_so_far(h);
    vesk_ratecontrol_entry_t rce{};
    double q;

    if (rcc->is_2pass) {
        rce = *rcc->cur_entry;
        if (pict_type != rce.slice_type)
            vesk_log(h, VESK_LOG_ERROR, "slice=%c but 2pass stats say %c\n", "PBI"[pict_type], "PBI"[rce.slice_type]);
    }

    if (pict_type == VESK_SLICE_TYPE_B) {
        // No rate control of its own: the QP follows the references around the frame.
        vesk_frame_t *ref0 = h->fref0[0], *ref1 = h->fref1[0];
        double q0 = ref0->f_qp_avg_rc, q1 = ref1->f_qp_avg_rc;
        // A B-frame kept as reference was itself given half the offset further down. Taking it off
        // brings its QP back to the P-frame level, so offsets do not pile up from one B-frame to
        // the next.
        if (ref0->i_type == VESK_TYPE_BREF)
            q0 -= rcc->pb_qp_offset / 2;
        if (ref1->i_type == VESK_TYPE_BREF)
            q1 -= rcc->pb_qp_offset / 2;
        const int i0 = ref0->i_type == VESK_TYPE_IDR || ref0->i_type == VESK_TYPE_I;
        const int i1 = ref1->i_type == VESK_TYPE_IDR || ref1->i_type == VESK_TYPE_I;
        // Intra references have a QP below the P level. When both are intra the offset lifts their
        // mean; when one is, the other alone counts.
        if (i0 && i1)
            q = (q0 + q1) / 2 + rcc->ip_qp_offset;
        else if (i0)
            q = q1;
        else if (i1)
            q = q0;
        else {
            const float d0 = (float)abs(h->fenc->i_poc - ref0->i_poc);
            const float d1 = (float)abs(h->fenc->i_poc - ref1->i_poc);
            // Each QP is weighted by the distance to the other reference, so the nearer frame
            // counts more: QPs 24 and 28 at distances 1 and 3 give (24 * 3 + 28 * 1) / 4 = 25.
            q = (q0 * d1 + q1 * d0) / (d0 + d1);
        }
        q += h->fenc->b_kept_as_ref ? rcc->pb_qp_offset / 2 : rcc->pb_qp_offset;
        store_frame_plan(h, &rce, vesk_qp2qscale(q));
        if (rcc->is_vbv)
            rcc->frame_cost = vesk_slicetype_rc_cost(h);
        // The row control uses this as its reference QP. The return below also skips the update of
        // the previous quantisers, so B-frames leave the history of the other types alone.
        rcc->qp_no_vbv = (float)q;
        return (float)vesk_qp2qscale(q);
    }

    // The tolerated drift, in bits: a tolerance of 1 at 1 Mbit/s gives 2 Mbit, or two seconds of
    // stream.
    double abr_buffer = 2 * rcc->rate_tolerance * rcc->bitrate;
    if (rcc->is_2pass) {
        const double lmin = rcc->qscale_min[pict_type], lmax = rcc->qscale_max[pict_type];
        // Bits finished so far plus those still being coded by other threads. With a VBV these
        // come from the threads' own figures, otherwise from the nominal rate: 4 frame threads at
        // 1 Mbit/s and 25 fps add up to 3 * 40000 bits.
        int64_t predicted = total_bits;
        if (rcc->is_vbv) {
            if (h->i_thread_frames > 1)
                for_each_other_active_frame_thread(
                    h, [&](vesk_encoder_t *t) { predicted += (int64_t)expected_frame_bits(h, t); });
        } else
            predicted += (int64_t)(rcc->bitrate * std::min(h->i_frame, h->i_thread_frames - 1) / rcc->fps);

        if (rcc->num_entries > h->i_frame) {
            const double last = (double)rcc->entries[rcc->num_entries - 1].planned_bits_before;
            // A plan whose last entry starts at 0 bits has no position to scale by.
            const double pos = last > 0 ? rce.planned_bits_before / last : 0.0;
            // The drift allowance tightens towards the end, where little is left to make up for
            // it. With 400 entries it is 10 times the base at the start, 5 times at three quarters
            // of the planned bits, and finally a quarter of it.
            abr_buffer *= 0.5 * std::max(sqrt((1 - pos) * rcc->num_entries), 0.5);
        }
        const int64_t diff = predicted - (int64_t)rce.planned_bits_before;
        // A positive diff means overspending. With an allowance of 2 Mbit, 0.5 Mbit too many gives
        // a divisor of 0.75 and raises the quantiser by a third; the clamp limits the correction
        // to a factor of 2 either way.
        q = rce.new_qscale / vesk_clip3((abr_buffer - diff) / abr_buffer, 0.5, 2.0);
        // Once about a second of frames is finished, the ratio of real to planned bits corrects a
        // systematic error of the size model. Its weight grows to 1 over the first hundredth of
        // the frames; at full weight, 10% too many bits raise q by 10%.
        if (h->i_frame + 1 - h->i_thread_frames >= rcc->fps && rcc->planned_bits_done > 0) {
            const double w = vesk_clip3(100.0 * h->i_frame / rcc->num_entries, 0.0, 1.0);
            q *= pow((double)total_bits / rcc->planned_bits_done, w);
        }
        if (rcc->is_vbv) {
            double size = vesk_rc_qscale2bits(&rce, q);
            double fill = rcc->vbv_fill_plan + rcc->vbv_rate_per_frame - size;
            const double fullness = rce.planned_vbv / rcc->vbv_size;
            // The emptier the first plan left the buffer, the further q may go: at fullness 0.5
            // the limit is 1.5 q, and the loop aims for the planned fill divided by 1.5. Below 5%
            // the type's maximum applies at once.
            double qmax = std::max(q * (2 - fullness), rce.new_qscale);
            if (fullness < 0.05)
                qmax = lmax;
            qmax = std::min(qmax, lmax);
            // Raises q in 5% steps while the buffer would end below that goal. A predicted
            // underflow may push q past qmax, up to lmax.
            while ((fill < rce.planned_vbv / (1 + fullness) && q < qmax) || (fill < 0 && q < lmax)) {
                q *= 1.05;
                size = vesk_rc_qscale2bits(&rce, q);
                fill = rcc->vbv_fill_plan + rcc->vbv_rate_per_frame - size;
            }
            rcc->frame_cost = vesk_slicetype_rc_cost(h);
        }
        q = vesk_clip3(q, lmin, lmax);
    } else {
        rcc->frame_cost = vesk_slicetype_rc_cost(h);
        // A mean whose older weights halve with each frame: costs of 100 and then 200, from an
        // empty state, give sums of 100 and 250 over counts of 1 and 1.5, so the second frame sees
        // about 167.
        rcc->cplx_short_sum = rcc->cplx_short_sum * 0.5 + rcc->frame_cost;
        rcc->cplx_short_count = rcc->cplx_short_count * 0.5 + 1;

        // The cost takes the place of texture bits, which a single pass does not know in advance.
        // A frame of zero cost therefore reaches the fallback in vesk_rc_get_qscale.
        rce.tex_bits = rcc->frame_cost;
        rce.blurred_cplx = (float)(rcc->cplx_short_sum / rcc->cplx_short_count);
        rce.mv_bits = 0;
        rce.inter_mbs = rcc->mb_count;
        rce.first_qscale = 1.0;
        rce.slice_type = pict_type;

        double overflow = 1.0;
        if (p->rc.rc_method == VESK_RC_CRF)
            q = vesk_rc_get_qscale(h, &rce, rcc->crf_factor, h->fenc->i_frame);
        else {
            // The rate factor is the bits wanted over the complexity-weighted bits spent, both
            // decaying sums kept by vesk_ratecontrol_end. Spending more than wanted lowers the
            // factor and so raises q.
            q = vesk_rc_get_qscale(h, &rce, rcc->target_bits_window / rcc->cplx_ratio_sum, h->fenc->i_frame);
            if (!rcc->is_vbv_min_rate && rcc->frame_cost) {
                // Frames still in other threads are not in total_bits, so they must not count as
                // elapsed time either. At the start the result is zero or negative, and the check
                // on wanted then skips the correction.
                const int done = h->i_frame + 1 - h->i_thread_frames;
                double time = done / rcc->fps;
                if (p->vfr_input && done > 0)
                    time = (double)(h->fenc->i_reordered_pts - h->i_reordered_pts_delay) * p->timebase_num /
                           p->timebase_den;
                const double wanted = time * rcc->bitrate;
                if (wanted > 0) {
                    // The allowance grows with the square root of time. At 1 Mbit/s and tolerance
                    // 1, after 4 seconds it is 4 Mbit; 5 Mbit spent instead of 4 gives an overflow
                    // of 1 + 1 / 4 = 1.25.
                    abr_buffer *= std::max(1.0, sqrt(time));
                    overflow = vesk_clip3(1.0 + (total_bits - wanted) / abr_buffer, 0.5, 2.0);
                    q *= overflow;
                }
            }
        }

        // An I-frame after P-frames takes its QP from their running average, lowered by the I/P
        // ratio, and drops the value computed above, so its quality stays in line with its
        // neighbours.
        if (pict_type == VESK_SLICE_TYPE_I && p->keyint > 1 && rcc->prev_non_b_type != VESK_SLICE_TYPE_I)
            q = vesk_qp2qscale(rcc->p_qp_accum / rcc->p_qp_norm) / fabsf(p->rc.ipratio);
        else if (h->i_frame > 0 && p->rc.rc_method != VESK_RC_CRF) {
            // Limits the change against the last frame of the same type to one step. A clear
            // overspend or underspend, beyond 10%, opens the range by one more step on the side
            // that corrects it.
            double lmin = rcc->prev_qscale_by_type[pict_type] / rcc->qscale_step;
            double lmax = rcc->prev_qscale_by_type[pict_type] * rcc->qscale_step;
            if (overflow > 1.1 && h->i_frame > 3)
                lmax *= rcc->qscale_step;
            else if (overflow < 0.9)
                lmin /= rcc->qscale_step;
            q = vesk_clip3(q, lmin, lmax);
        } else if (h->i_frame == 0 && p->rc.rc_method == VESK_RC_CRF && rcc->qcompress != 1)
            q = vesk_qp2qscale(p->rc.crf) / fabsf(p->rc.ipratio);

        // Must come before the clip, which reads it for its cap; the row control later compares
        // against this QP as well.
        rcc->qp_no_vbv = (float)vesk_qscale2qp(q);
        q = vesk_rc_clip_qscale(h, pict_type, q);
    }

    rcc->prev_qscale = rcc->prev_qscale_by_type[pict_type] = q;
    // After the first frame no P-frame has been seen, so its quantiser is moved to the P level and
    // stands in as the history that the next P-frame is limited against.
    if (!(rcc->is_2pass && !rcc->is_vbv) && h->fenc->i_frame == 0)
        rcc->prev_qscale_by_type[VESK_SLICE_TYPE_P] = q * fabsf(p->rc.ipratio);

    store_frame_plan(h, &rce, q);
    return (float)q;
}

/****************************************************************************
 * VBV frame start
 ****************************************************************************/

static void vbv_frame_start(vesk_encoder_t *h, int overhead)
{
    // Derives the fill this frame can plan with, the bits that arrive during its duration, and the
    // largest size the level allows. The estimators read all three, so this runs before them.
    vesk_ratecontrol_t *rc = h->rc;
    const auto &vui = h->sps->vui;
    vesk_frame_t *fenc = h->fenc;

    // vesk_ratecontrol_mb adds to these counts macroblock by macroblock, so they have to start at
    // zero.
    memset(h->fdec->i_row_bits, 0, sizeof(int) * h->mb.i_mb_height);
    rc->row_pred_pair = rc->row_preds[h->sh.i_type];

    // At 1,000,000 bits per second, a duration of 2 ticks of 1/50 s brings 40,000 bits.
    store_double(rc->vbv_rate_per_frame,
                 (double)fenc->i_cpb_duration * rc->vbv_rate * vui.num_units_in_tick / vui.time_scale);

    // The exact fill is stored multiplied by time_scale so that refills stay whole numbers; the
    // division returns it to bits.
    double fill = (double)(load_fill_exact(first_rc(h)) / (int64_t)vui.time_scale);
    if (h->i_thread_frames > 1)
        for_each_other_active_frame_thread(h, [&](vesk_encoder_t *t) {
            // Plays the unfinished frames through the buffer in turn: remove, floor at empty,
            // refill, cap at full. A fill of 500,000 with 600,000 expected and 40,000 arriving
            // leaves 40,000, so an underflow is not carried on as a debt, just as in
            // vesk_ratecontrol_end.
            fill -= expected_frame_bits(h, t);
            fill = std::max(fill, 0.0) + load_double(t->rc->vbv_rate_per_frame);
            fill = std::min(fill, rc->vbv_size);
        });
    // The overhead is taken off here, so the frame is not planned into space that these bits will
    // use.
    rc->vbv_fill_plan = std::min(fill, rc->vbv_size) - overhead;

    const vesk_level_t *l = vesk_levels;
    // The table ends with an entry whose level_idc is 0. A level that is not found therefore stops
    // there and gets no size limit.
    while (l->level_idc && l->level_idc != h->param.level)
        l++;
    if (!l->level_idc)
        rc->frame_bits_max = INFINITY;
    else if (h->sps->profile_idc == 110)
        rc->frame_bits_max = 1e9;
    else {
        const int mincr = l->level_idc == 41 && h->param.nal_hrd ? 4 : l->min_cr;
        // The first frame is limited by the picture size, or by a share of the level's macroblock
        // rate if that is larger; later ones by the macroblocks the level allows within their
        // duration. For 3600 macroblocks and a divisor of 2, the picture-size term is 3072 * 3600
        // / 2 = 5,529,600 bits.
        if (h->i_frame == 0)
            rc->frame_bits_max =
                384.0 * 8 * std::max((double)h->mb.i_mb_width * h->mb.i_mb_height, l->max_mb_rate / 172.0) / mincr;
        else
            rc->frame_bits_max = 384.0 * 8 * ((double)fenc->i_cpb_duration * vui.num_units_in_tick / vui.time_scale) *
                                 l->max_mb_rate / mincr;
    }
}

/****************************************************************************
 * Frame start and frame QP
 ****************************************************************************/

vesk_param_t *vesk_ratecontrol_zone_change(vesk_encoder_t *h)
{
    vesk_ratecontrol_t *rc = h->rc;
    vesk_zone_t *zone = vesk_rc_get_zone(h, h->fenc->i_frame);
    // Two neighbouring zones that share one parameter set do not count as a change. Leaving a zone
    // returns null but clears prev_zone, so entering the same zone again reports its parameters
    // anew.
    const bool changed = zone && (!rc->prev_zone || zone->param != rc->prev_zone->param);
    rc->prev_zone = zone;
    return changed ? zone->param : nullptr;
}

// Fixes the QP the frame starts with and resets the per-frame sums. The order is binding: the
// statistics entry first, then the VBV plan, then the estimator that reads both. i_force_qp is the
// wanted QP plus one, with 0 for none, so 25 forces QP 24 and 1 forces QP 0.
void vesk_ratecontrol_start(vesk_encoder_t *h, int i_force_qp, int overhead)
{
    vesk_ratecontrol_t *rc = h->rc;
    const vesk_param_t *p = &h->param;
    vesk_cpu_emms();
    const vesk_zone_t *zone = vesk_rc_get_zone(h, h->fenc->i_frame);

    vesk_ratecontrol_entry_t *rce = nullptr;
    if (p->rc.b_stat_read) {
        const int frame = h->fenc->i_frame;
        // The fallback stops reading before the statistics run out; should a frame still fall outside
        // them, the nearest entry serves rather than memory past the array.
        VESK_ASSERT(frame >= 0 && frame < rc->num_entries);
        if (rc->num_entries > 0)
            rce = rc->cur_entry = &rc->entries[vesk_clip3(frame, 0, rc->num_entries - 1)];
        if (rce && h->sh.i_type == VESK_SLICE_TYPE_B && p->direct == VESK_DIRECT_AUTO) {
            // The letter was written by write_stats. With '-' neither mode was preferred, so
            // b_direct_auto_read stays off.
            h->sh.b_direct_spatial_mv_pred = rce->direct_mode == 's';
            h->mb.b_direct_auto_read = rce->direct_mode == 's' || rce->direct_mode == 't';
        }
    }

    if (rc->is_vbv)
        vbv_frame_start(h, overhead);

    // B-frames keep the count from the frame that opened their run: the P-frame's VBV step and the
    // training of b_from_p_pred at the end of the run both rely on it.
    if (h->sh.i_type != VESK_SLICE_TYPE_B)
        rc->b_run = h->fenc->i_bframes;

    const bool estimated = !i_force_qp && (rc->is_abr || (rc->is_2pass && rce));
    float q;
    if (i_force_qp)
        q = (float)(i_force_qp - 1);
    else if (rc->is_abr)
        q = (float)vesk_qscale2qp(vesk_rc_rate_estimate_qscale(h));
    else if (rc->is_2pass && rce) {
        // The estimator starts from the entry's planned new_qscale, and the value in use replaces
        // it only after the call.
        rce->new_qscale = vesk_rc_rate_estimate_qscale(h);
        q = (float)vesk_qscale2qp(rce->new_qscale);
    } else {
        if (h->sh.i_type == VESK_SLICE_TYPE_B && h->fdec->b_kept_as_ref)
            q = (float)((rc->qp_const[VESK_SLICE_TYPE_B] + rc->qp_const[VESK_SLICE_TYPE_P]) / 2);
        else
            q = (float)rc->qp_const[h->sh.i_type];
        if (zone) {
            // A zone's QP is meant for P-frames and shifts the other types by the same amount:
            // with constants of 23 for P and 25 for B, zone QP 30 gives B-frames 32. A bitrate
            // factor of 2 lowers the QP by 6, which halves the quantiser.
            if (zone->b_force_qp)
                q += zone->qp - rc->qp_const[VESK_SLICE_TYPE_P];
            else
                q -= 6 * log2f(zone->bitrate_factor);
        }
    }
    q = vesk_clip3(q, (float)p->rc.qpmin, (float)p->rc.qpmax);
    if (!estimated && rc->is_vbv) {
        // The row control still steers a forced frame, and a constant-QP one (a second pass past
        // its statistics): it reads the frame's lookahead costs, which the estimators fetch
        // otherwise, and plans from that QP, below which it never goes unless a minimum rate asks
        // for it.
        rc->frame_cost = vesk_slicetype_rc_cost(h);
        rc->qp_no_vbv = q;
        // Without a statistics entry the plan is computed from a zeroed one rather than through a
        // null pointer.
        vesk_ratecontrol_entry_t none{};
        store_frame_plan(h, rce ? rce : &none, vesk_qp2qscale(q));
    }

    rc->qp_sum_rc = rc->qp_sum_aq = 0;
    rc->qp_mb = q;
    // Row 0 is coded at this QP. The bands of sliced threads below the first compare with it
    // before that row ends, so it stands from here (the row control writes the same value).
    if (rc->is_vbv)
        h->fdec->f_row_qp[0] = q;
    // Placeholders until vesk_ratecontrol_end stores the real averages: a B-frame may take its QP
    // from this frame while it is still being coded.
    h->fdec->f_qp_avg_rc = h->fdec->f_qp_avg_aq = q;
    rc->qp = vesk_clip3((int)(q + 0.5f), 0, 51);
    if (rce)
        rce->chosen_qp = rc->qp;

    // A decaying mean of QPs, with older frames losing 5% per step. I-frames are first lifted by
    // their offset, so that the mean stays near the level the next I-frame divides from.
    rc->p_qp_accum = rc->p_qp_accum * 0.95 + q + (h->sh.i_type == VESK_SLICE_TYPE_I ? rc->ip_qp_offset : 0);
    rc->p_qp_norm = rc->p_qp_norm * 0.95 + 1;
    if (h->sh.i_type != VESK_SLICE_TYPE_B)
        rc->prev_non_b_type = h->sh.i_type;
}

int vesk_ratecontrol_qp(vesk_encoder_t *h)
{
    vesk_cpu_emms();
    // qp_mb moves in fractions of a QP; the rounding happens here, at the point of use, so that
    // small steps add up over the rows.
    return vesk_clip3((int)(h->rc->qp_mb + 0.5f), h->param.rc.qpmin, h->param.rc.qpmax);
}

/****************************************************************************
 * Row-level control
 ****************************************************************************/

// The last row of a reference that a frame thread at row y is sure to find coded: analysing row y
// waited for the reference's lines up to 16 y + mvrange_thread, and a reference publishes lines up
// to 16 m - 24 once its rows above row m are coded. With `deterministic` the rows further down are
// not read, since whether they are coded yet depends on the threads' timing; without frame threads
// every row of a reference is coded.
static int reference_rows_known(vesk_encoder_t *h, int y)
{
    if (!h->param.deterministic || h->i_thread_frames <= 1)
        return h->mb.i_mb_height - 1;
    // For row 10 and a range of 48 this is 231 / 16 = 14. Lines up to 208 were waited for, and 16
    // m - 24 reaches that at m = 15, so rows 0 to 14 are coded.
    return std::min((16 * y + h->param.mvrange_thread + 23) / 16, h->mb.i_mb_height - 1);
}

// The size of this context's band if the rows after y are coded at qp: counted bits up to row y,
// predictions from there on. Trying several QPs changes no state, so vesk_ratecontrol_mb can call
// it in its search loops.
double vesk_ratecontrol_predict_row_size_sum(vesk_encoder_t *h, int y, double qp)
{
    vesk_ratecontrol_t *rc = h->rc;
    vesk_frame_t *fdec = h->fdec, *fenc = h->fenc;
    const double qscale = vesk_qp2qscale(qp);
    const int known = reference_rows_known(h, y);
    double bits = 0;
    for (int i = h->i_threadslice_start; i <= y; i++)
        bits += fdec->i_row_bits[i];
    for (int i = y + 1; i < h->i_threadslice_end; i++) {
        const double pred_s = predict_size(&rc->row_pred_pair[0], qscale, fenc->i_row_satd[i]);
        if (h->sh.i_type == VESK_SLICE_TYPE_I) {
            bits += pred_s;
            continue;
        }
        // A reference row not known yet: the quantiser of the last row known, and no bits.
        vesk_frame_t *ref = h->fref0[0];
        // Below the reference's QP the second predictor adds its share. It is trained in
        // vesk_ratecontrol_mb under the same comparison, so both places have to keep the same
        // condition.
        if (qp < row_qp(ref, std::min(i, known))) {
            bits += pred_s + predict_size(&rc->row_pred_pair[1], qscale, fenc->i_row_satds[0][0][i]);
            continue;
        }
        double pred_t = 0;
        const int ref_satd = ref->i_row_satd[i], cur_satd = fenc->i_row_satd[i];
        // The reference's row is a guide only if it has the same frame type, is known, and differs
        // in cost by less than half. A row of cost 1000 and 5000 bits at qscale 10 predicts, for
        // cost 1200 at qscale 12, 5000 * 1.2 * 10 / 12 = 5000 bits. The product is taken in 64
        // bits because cost times bits can exceed an int.
        if (h->sh.i_type == VESK_SLICE_TYPE_P && i <= known && ref->i_type == fenc->i_type && ref_satd > 0 &&
            abs(ref_satd - cur_satd) < cur_satd / 2)
            pred_t =
                (double)((int64_t)cur_satd * row_bits(ref, i) / ref_satd) * vesk_qp2qscale(row_qp(ref, i)) / qscale;
        // Without a usable reference row the mean below reduces to the first prediction alone.
        if (pred_t == 0)
            pred_t = pred_s;
        bits += (pred_s + pred_t) / 2;
    }
    return bits;
}

// Runs after each macroblock with its bits. Most calls just add to the sums; at the end of a row,
// with a VBV, it trains the row predictors, chooses the QP of the next row from the predicted
// frame size, and publishes a new estimate for the other threads.
void vesk_ratecontrol_mb(vesk_encoder_t *h, int bits)
{
    vesk_ratecontrol_t *rc = h->rc;
    const vesk_param_t *p = &h->param;
    const int y = h->mb.i_mb_y;
    vesk_frame_t *fdec = h->fdec, *fenc = h->fenc;
    vesk_cpu_emms();

    std::atomic_ref<int>(fdec->i_row_bits[y]).store(fdec->i_row_bits[y] + bits, std::memory_order_relaxed);
    rc->qp_sum_rc += rc->qp_mb;
    rc->qp_sum_aq += h->mb.i_qp;

    if (h->mb.i_mb_x != h->mb.i_mb_width - 1 || !rc->is_vbv)
        return;

    // With sliced threads the other bands read row 0 of this frame while it is written.
    std::atomic_ref<float>(fdec->f_row_qp[y]).store(rc->qp_mb, std::memory_order_relaxed);
    vesk_rc_predictor_update(&rc->row_pred_pair[0], vesk_qp2qscale(rc->qp_mb), fenc->i_row_satd[y],
                             fdec->i_row_bits[y]);
    if (h->sh.i_type == VESK_SLICE_TYPE_P && rc->qp_mb < row_qp(h->fref0[0], y))
        vesk_rc_predictor_update(&rc->row_pred_pair[1], vesk_qp2qscale(rc->qp_mb), fenc->i_row_satds[0][0][y],
                                 fdec->i_row_bits[y]);

    // The last row of a band has no successor to choose a QP for, but it was still counted and
    // used for training above.
    if (y >= h->i_threadslice_end - 1)
        return;

    const float prev_row_qp = fdec->f_row_qp[y];
    // The next row stays within qpstep of this one: with a step of 4 and a row at 26, between 22
    // and 30 before the other limits apply.
    float qp_min = std::max(prev_row_qp - p->rc.qpstep, (float)p->rc.qpmin);
    float qp_absolute_max = (float)p->rc.qpmax;
    if (rc->crf_max_step != 0)
        qp_absolute_max = std::min(qp_absolute_max, (float)(rc->qp_no_vbv + rc->crf_max_step));
    float qp_max = std::min(prev_row_qp + p->rc.qpstep, qp_absolute_max);
    float step_size = 0.5f;

    if (h->sh.i_type == VESK_SLICE_TYPE_B) {
        // A B-frame's row is not coded finer than the same row of either reference.
        qp_min = std::max(qp_min, std::max(row_qp(h->fref0[0], y + 1), row_qp(h->fref1[0], y + 1)));
        rc->qp_mb = std::max(rc->qp_mb, qp_min);
    }

    const double frame_bits_plan = rc->frame_bits_plan;
    const float buffer_left_planned = (float)(rc->vbv_fill_plan - frame_bits_plan);
    const double slice_size_planned = p->sliced_threads ? rc->slice_bits_plan : frame_bits_plan;
    const float max_frame_error = std::max(0.05f, 1.0f / h->mb.i_mb_height);
    float size_of_other_slices = 0;
    if (p->sliced_threads) {
        float others_estimate = 0, others_planned = 0;
        vesk_encoder_t *main = h->thread[0] ? h->thread[0] : h;
        for (int t = 0; t < p->threads; t++) {
            vesk_encoder_t *c = frame_thread(main, t);
            if (c == h)
                continue;
            // With `deterministic` a band counts as planned: its estimate follows its progress.
            others_planned += (float)c->rc->slice_bits_plan;
            others_estimate += p->deterministic ? (float)c->rc->slice_bits_plan : vesk_rc_load_estimate(c->rc);
        }
        // A frame planned at 0 bits gives the other bands no share.
        const float share = frame_bits_plan != 0 ? (float)(rc->slice_bits_plan / frame_bits_plan) : 0.f;
        // Other bands count as planned, plus this band's share of their joint deviation, so that
        // the bands do not all react in full to the same excess. Planned at 300,000, estimated at
        // 340,000 and with a share of 0.25, they count as 310,000.
        size_of_other_slices = (others_estimate - others_planned) * share + others_planned;
    }

    float rc_tol = buffer_left_planned / p->threads * (float)rc->rate_tolerance;
    // One band's prediction plus the others makes a size for the whole frame, which can be
    // compared with the frame's plan and buffer.
    auto predict = [&] { return (int)(vesk_ratecontrol_predict_row_size_sum(h, y, rc->qp_mb) + size_of_other_slices); };
    int b1 = predict();

    double bits_so_far = 0;
    for (int i = h->i_threadslice_start; i <= y; i++)
        bits_so_far += fdec->i_row_bits[i];
    // With under 5% of the planned bits coded, the rows say too little about the frame, so the QP
    // is left alone.
    if (bits_so_far < 0.05 * slice_size_planned)
        return;

    if (h->sh.i_type != VESK_SLICE_TYPE_I)
        rc_tol *= 0.5f;
    // Without a minimum rate the buffer may only make rows coarser than the QP chosen for the
    // frame, not finer.
    if (!rc->is_vbv_min_rate)
        qp_min = std::max(qp_min, rc->qp_no_vbv);

    // Each step stops at its bound: a QP off the half-step grid would step past it (below qpmin,
    // even below 0, into the statistics).
    while (rc->qp_mb < qp_max && (b1 > frame_bits_plan + rc_tol || rc->vbv_fill_plan - b1 < buffer_left_planned * 0.5 ||
                                  (b1 > frame_bits_plan && rc->qp_mb < rc->qp_no_vbv))) {
        // Coarser while the frame would exceed its plan by more than the tolerance, would use up
        // over half of the room planned to remain, or exceeds the plan at all while the QP is
        // still below qp_no_vbv.
        rc->qp_mb = std::min(rc->qp_mb + step_size, qp_max);
        b1 = predict();
    }
    const float first_row_qp = std::atomic_ref<float>(fdec->f_row_qp[0]).load(std::memory_order_relaxed);
    // Finer while the frame would fall under 80% of its plan, or be so small that the buffer
    // overflows. With a fill of 900,000, a size of 1,000,000 and 200,000 arriving, at least
    // 100,000 bits must leave, and the factor 1.1 asks for 110,000.
    while (rc->qp_mb > qp_min && (rc->qp_mb > first_row_qp || rc->vbv_single_frame) &&
           ((b1 < frame_bits_plan * 0.8f && rc->qp_mb <= prev_row_qp) ||
            b1 < (rc->vbv_fill_plan - rc->vbv_size + rc->vbv_rate_per_frame) * 1.1)) {
        rc->qp_mb = std::max(rc->qp_mb - step_size, qp_min);
        b1 = predict();
    }
    // Comes last because it must win: a near underflow or a frame close to its size limit raises
    // the QP past the qpstep limit. The margin is 5%, or one row's share where that is more, so
    // 10% for a frame of 10 rows.
    while (rc->qp_mb < qp_absolute_max && (rc->vbv_fill_plan - b1 < rc->vbv_rate_per_frame * max_frame_error ||
                                           rc->frame_bits_max - b1 < rc->frame_bits_max * max_frame_error)) {
        rc->qp_mb = std::min(rc->qp_mb + step_size, qp_absolute_max);
        b1 = predict();
    }

    // Stores this band without the others, because readers add up the bands themselves.
    vesk_rc_store_estimate(rc, (float)vesk_ratecontrol_predict_row_size_sum(h, y, rc->qp_mb));
}

/****************************************************************************
 * Frame end
 ****************************************************************************/

void vesk_ratecontrol_hrd_fullness(vesk_encoder_t *h)
{
    vesk_ratecontrol_t *rct = first_rc(h);
    const auto &hrd = h->sps->vui.hrd;
    // hrd_tick_denom divides both factors, so it cancels out and serves to keep the 64-bit
    // products small. The delay comes out as fill over rate in 90 kHz units: 500,000 bits at
    // 1,000,000 per second give 45000.
    const uint64_t denom = (uint64_t)hrd.bit_rate_unscaled * h->sps->vui.time_scale / rct->hrd_tick_denom;
    const uint64_t mult = 180000 / rct->hrd_tick_denom;
    const int64_t fill = load_fill_exact(rct);
    const uint64_t size = (uint64_t)hrd.cpb_size_unscaled * h->sps->vui.time_scale;
    if (fill < 0 || (uint64_t)fill > size)
        vesk_log(h, VESK_LOG_WARNING, "CPB %s: %.0lf bits in a %.0lf-bit buffer\n", fill < 0 ? "underflow" : "overflow",
                 (double)(float)fill / denom, (double)(float)size / denom);
    // A negative fullness counts as empty in the unsigned arithmetic.
    const uint64_t ufill = fill < 0 ? 0 : (uint64_t)fill;
    // Rounded down, both: a removal later than the buffer model's, or an arrival earlier, by a
    // fraction of a 90 kHz unit would let the decoder's buffer hold more than the model's, past
    // its size under a constant bitrate.
    h->initial_cpb_removal_delay = (int)(mult * ufill / (2 * denom));
    // Delay and offset together span the whole buffer: in that example, with a buffer of 1,000,000
    // bits, 90000 - 45000 leaves 45000.
    h->initial_cpb_removal_delay_offset = (int)(mult * size / (2 * denom) - h->initial_cpb_removal_delay);
}

static char stats_type_letter(vesk_encoder_t *h)
{
    const int t = h->sh.i_type;
    if (t == VESK_SLICE_TYPE_I)
        return h->fenc->i_poc == 0 ? 'I' : 'i';
    if (t == VESK_SLICE_TYPE_P)
        return 'P';
    return h->fenc->b_kept_as_ref ? 'B' : 'b';
}

static int write_stats(vesk_encoder_t *h)
{
    // The averages must be ready before this runs, since qp_sum_rc is written as the frame's mean
    // QP. A failed write returns -1, which vesk_ratecontrol_end passes on.
    vesk_ratecontrol_t *rc = h->rc;
    const vesk_param_t *p = &h->param;
    const auto &st = h->stat.frame;
    vesk_ratecontrol_entry_t e{};
    e.duration = h->fenc->i_duration;
    e.cpb_duration = h->fenc->i_cpb_duration;
    e.tex_bits = st.i_tex_bits;
    e.mv_bits = st.i_mv_bits;
    e.misc_bits = st.i_misc_bits;
    e.intra_mbs = st.i_mb_count_i;
    e.inter_mbs = st.i_mb_count_p;
    e.skip_mbs = st.i_mb_count_skip;
    e.direct_mode = '-';
    if (h->mb.b_direct_auto_write) {
        const int *f = st.i_direct_score, *tot = h->stat.i_direct_score;
        // The frame's own scores decide first, then the totals of the stream; if both tie, '-'
        // leaves the choice open for the next pass.
        if (f[1] != f[0])
            e.direct_mode = f[1] > f[0] ? 's' : 't';
        else if (tot[1] != tot[0])
            e.direct_mode = tot[1] > tot[0] ? 's' : 't';
    }
    e.ref_count = h->sh.i_type == VESK_SLICE_TYPE_I ? 0 : std::min(h->i_ref0, 16);
    // A pass that also reads statistics hands on the reference use it was given instead of its own
    // counts, as long as the entry had more than one reference. Places past the entry's count
    // become 0.
    const int use_read = p->rc.b_stat_read && rc->cur_entry && rc->cur_entry->ref_count > 1;
    for (int i = 0; i < e.ref_count; i++) {
        if (use_read)
            e.ref_use[i] = i < rc->cur_entry->ref_count ? rc->cur_entry->ref_use[i] : 0;
        else if (p->interlaced)
            e.ref_use[i] = st.i_mb_count_ref[0][2 * i] + st.i_mb_count_ref[0][2 * i + 1];
        else
            e.ref_use[i] = st.i_mb_count_ref[0][i];
    }
    // -1 marks the absence of weights. The chroma planes are stored together as soon as either has
    // a table, under the denominator of plane 1.
    e.weight_denom[0] = e.weight_denom[1] = -1;
    const vesk_weight_t *w = h->sh.weight[0];
    if (p->weightp > 0 && w[0].weight_table) {
        e.weight_denom[0] = (int16_t)w[0].i_denom;
        e.weights[0][0] = (int16_t)w[0].i_scale;
        e.weights[0][1] = (int16_t)w[0].i_offset;
        if (w[1].weight_table || w[2].weight_table) {
            e.weight_denom[1] = (int16_t)w[1].i_denom;
            for (int c = 1; c < 3; c++) {
                e.weights[c][0] = (int16_t)w[c].i_scale;
                e.weights[c][1] = (int16_t)w[c].i_offset;
            }
        }
    }
    if (vesk_rc_stats_write_entry(h, &e, h->fenc->i_frame, h->i_frame, stats_type_letter(h), rc->qp_sum_rc) < 0)
        return -1;
    if (p->rc.mbtree && h->fenc->b_kept_as_ref && !p->rc.b_stat_read &&
        vesk_rc_mbtree_write(h, h->sh.i_type, h->fenc->f_qp_offset) < 0)
        return -1;
    return 0;
}

// Closes the frame: averages, statistics, rate window, predictors, buffer and HRD times, in that
// order. bits is the coded size without filler; the filler bytes to add are returned through
// filler, which may be null. -1 means the statistics could not be written, and the state after
// them is then not updated.
int vesk_ratecontrol_end(vesk_encoder_t *h, int bits, int *filler)
{
    vesk_ratecontrol_t *rc = h->rc;
    const vesk_param_t *p = &h->param;
    auto &st = h->stat.frame;
    const auto &vui = h->sps->vui;
    vesk_cpu_emms();

    st.i_mb_count_skip = st.i_mb_count[P_SKIP] + st.i_mb_count[B_SKIP];
    st.i_mb_count_i = st.i_mb_count[I_16x16] + st.i_mb_count[I_8x8] + st.i_mb_count[I_4x4];
    st.i_mb_count_p = st.i_mb_count[P_L0] + st.i_mb_count[P_8x8];
    // Relies on the B types from B_DIRECT to B_BI_BI being consecutive values.
    for (int i = B_DIRECT; i <= B_BI_BI; i++)
        st.i_mb_count_p += st.i_mb_count[i];

    // From here on these two hold averages, and the code below uses them as such. With sliced
    // threads, vesk_ratecontrol_threads_merge has to add the bands first.
    rc->qp_sum_rc /= rc->mb_count;
    rc->qp_sum_aq /= rc->mb_count;
    h->fdec->f_qp_avg_rc = rc->qp_sum_rc;
    h->fdec->f_qp_avg_aq = rc->qp_sum_aq;

    if (p->rc.b_stat_write && write_stats(h) < 0)
        return -1;

    if (rc->is_abr) {
        if (h->sh.i_type != VESK_SLICE_TYPE_B)
            rc->cplx_ratio_sum += bits * vesk_qp2qscale(rc->qp_sum_rc) / rc->last_rc_eq;
        else
            rc->cplx_ratio_sum += bits * vesk_qp2qscale(rc->qp_sum_rc) / (rc->last_rc_eq * fabsf(p->rc.pbratio));
        rc->cplx_ratio_sum *= rc->window_decay;
        rc->target_bits_window += rc->bitrate * h->fenc->i_cpb_duration * vui.num_units_in_tick / vui.time_scale;
        // Both sums decay by the same factor, so their quotient, the rate factor, keeps its scale
        // while old frames fade out.
        rc->target_bits_window *= rc->window_decay;
    }
    if (rc->is_2pass)
        rc->planned_bits_done += vesk_rc_qscale2bits(rc->cur_entry, vesk_qp2qscale(rc->cur_entry->chosen_qp));

    if (h->mb.b_variable_qp && h->sh.i_type == VESK_SLICE_TYPE_B) {
        // The bits of a run are collected and the predictor learns their mean once, at the last
        // B-frame: runs of 3000, 4000 and 5000 bits teach 4000, against the cost of the reference.
        rc->b_run_bits += bits;
        if (h->fenc->b_last_minigop_bframe) {
            // A run of no B-frames has no average to learn.
            if (rc->b_run > 0)
                vesk_rc_predictor_update(rc->b_from_p_pred, vesk_qp2qscale(rc->qp_sum_rc),
                                         h->fref1[h->i_ref1 - 1]->i_satd, rc->b_run_bits / rc->b_run);
            rc->b_run_bits = 0;
        }
    }

    // Buffer update.
    if (rc->frame_cost >= rc->mb_count)
        vesk_rc_predictor_update(&rc->frame_preds[h->sh.i_type], vesk_qp2qscale(rc->qp_sum_rc), rc->frame_cost, bits);

    int fill_bytes = 0;
    const int min_filler = 6 - p->annexb;
    if (rc->is_vbv) {
        vesk_ratecontrol_t *rct = first_rc(h);
        const auto &hrd = vui.hrd;
        const int64_t ts = vui.time_scale;
        // Removes the frame from the exact fill, then refills for its duration. An underflow is
        // reported and reset to empty before the refill.
        int64_t fill = load_fill_exact(rct) - (int64_t)bits * ts;
        if (fill < 0)
            vesk_log(h, VESK_LOG_WARNING, "VBV underflow (frame %d, %.0f bits)\n", h->i_frame, (double)fill / ts);
        fill = std::max<int64_t>(fill, 0) +
               (int64_t)hrd.bit_rate_unscaled * vui.num_units_in_tick * h->fenc->i_cpb_duration;
        const int64_t size = (int64_t)hrd.cpb_size_unscaled * ts;
        if (hrd.cbr_flag && fill > size) {
            const int64_t excess = fill - size;
            // Under a constant rate the excess has to be sent as filler, rounded up to whole
            // bytes: 801 bits need 101 bytes. The buffer is charged at least min_filler bytes.
            // With a variable rate the fill just stops at full.
            fill_bytes = (int)((excess + 8 * ts - 1) / (8 * ts));
            fill -= (int64_t)std::max(fill_bytes, min_filler) * 8 * ts;
        } else
            fill = std::min(fill, size);
        store_fill_exact(rct, fill);
        rc->filler_bits_done += (int64_t)fill_bytes * 8;
    }
    if (filler)
        *filler = fill_bytes;

    if (h->sps->vui.nal_hrd_parameters_present_flag) {
        vesk_hrd_t &t = h->fenc->hrd_timing;
        const double tick = (double)vui.num_units_in_tick / vui.time_scale;
        if (h->fenc->i_frame == 0) {
            t.cpb_initial_arrival_time = 0;
            rc->cpb_delay_init = h->initial_cpb_removal_delay;
            rc->cpb_delay_init_offset = h->initial_cpb_removal_delay_offset;
            t.cpb_removal_time = rc->nominal_removal_first = rc->cpb_delay_init / 90000.0;
        } else {
            // Removal times are counted from the last keyframe's, in ticks, plus that keyframe's
            // own base time.
            t.cpb_removal_time = rc->nominal_removal_first + (h->fenc->i_cpb_delay - h->i_cpb_delay_pir_offset) * tick;
            double earliest = t.cpb_removal_time - rc->cpb_delay_init / 90000.0;
            if (h->fenc->b_keyframe) {
                // Set after this frame's removal time was computed from the old base; the
                // following frames count from the new one.
                rc->nominal_removal_first = t.cpb_removal_time;
                rc->cpb_delay_init = h->initial_cpb_removal_delay;
                rc->cpb_delay_init_offset = h->initial_cpb_removal_delay_offset;
            } else
                earliest -= rc->cpb_delay_init_offset / 90000.0;
            // Under a constant rate the bits arrive without a gap. Otherwise a frame's arrival may
            // wait until its earliest time, and the channel idles until then.
            t.cpb_initial_arrival_time =
                vui.hrd.cbr_flag ? rc->prev_final_arrival : std::max(rc->prev_final_arrival, earliest);
        }
        // The filler travels behind the frame, so it delays the final arrival and with it the next
        // frame's start.
        const int filler_bits = fill_bytes ? std::max(fill_bytes, min_filler) * 8 : 0;
        t.cpb_final_arrival_time = rc->prev_final_arrival =
            t.cpb_initial_arrival_time + (double)(bits + filler_bits) / vui.hrd.bit_rate_unscaled;
        t.dpb_output_time = h->fenc->i_dpb_output_delay * tick + t.cpb_removal_time;
    }
    return 0;
}

/****************************************************************************
 * Threads
 ****************************************************************************/

void vesk_ratecontrol_thread_sync(vesk_encoder_t *cur, vesk_encoder_t *prev, vesk_encoder_t *next)
{
    // State that a frame start settles comes from prev, and totals that vesk_ratecontrol_end
    // updates go to next. Keeping the two groups apart lets a frame start before its predecessor
    // has ended. A new field belongs to the group of the function that writes it. With one context
    // both copies are skipped.
    vesk_ratecontrol_t *rc = cur->rc;
    if (cur != prev) {
        const vesk_ratecontrol_t *src = prev->rc;
        rc->p_qp_accum = src->p_qp_accum;
        rc->p_qp_norm = src->p_qp_norm;
        rc->frame_cost = src->frame_cost;
        rc->last_rc_eq = src->last_rc_eq;
        memcpy(rc->prev_qscale_by_type, src->prev_qscale_by_type, sizeof(rc->prev_qscale_by_type));
        rc->prev_non_b_type = src->prev_non_b_type;
        rc->cplx_short_sum = src->cplx_short_sum;
        rc->cplx_short_count = src->cplx_short_count;
        rc->b_run = src->b_run;
        rc->prev_zone = src->prev_zone;
        rc->mbtree_buf_pos = src->mbtree_buf_pos;
        // cur runs no job now; other frame starts may read its rate per frame.
        store_double(rc->vbv_rate_per_frame, src->vbv_rate_per_frame);
        rc->vbv_size = src->vbv_size;
        rc->vbv_single_frame = src->vbv_single_frame;
        rc->window_decay = src->window_decay;
        rc->is_vbv_min_rate = src->is_vbv_min_rate;
        rc->crf_factor = src->crf_factor;
        rc->bitrate = src->bitrate;
    }
    if (cur != next) {
        vesk_ratecontrol_t *dst = next->rc;
        dst->cplx_ratio_sum = rc->cplx_ratio_sum;
        dst->planned_bits_done = rc->planned_bits_done;
        dst->filler_bits_done = rc->filler_bits_done;
        dst->target_bits_window = rc->target_bits_window;
        dst->b_run_bits = rc->b_run_bits;
        dst->cpb_delay_init = rc->cpb_delay_init;
        dst->cpb_delay_init_offset = rc->cpb_delay_init_offset;
        dst->nominal_removal_first = rc->nominal_removal_first;
        dst->prev_final_arrival = rc->prev_final_arrival;
    }
}

// Band 0 is coded by the context passed in, and an empty slot falls back to it too.
static vesk_encoder_t *slice_thread(vesk_encoder_t *h, int i) { return i == 0 || !h->thread[i] ? h : h->thread[i]; }

static double band_satd(vesk_encoder_t *t)
{
    double c = 0;
    for (int y = t->i_threadslice_start; y < t->i_threadslice_end; y++)
        c += t->fenc->i_row_satd[y];
    return c;
}

// Scales the band plans so that they add up to the frame's plan: bands of 100 and 300 in a frame
// of 200 become 50 and 150.
void vesk_ratecontrol_threads_normalize(vesk_encoder_t *h)
{
    const int n = std::max(h->param.threads, 1);
    double sum = 0;
    for (int i = 0; i < n; i++)
        sum += slice_thread(h, i)->rc->slice_bits_plan;
    // Bands that all predict 0 bits share the frame by nothing rather than by a division by 0.
    const double scale = sum > 0 ? h->rc->frame_bits_plan / sum : 0.0;
    for (int i = 0; i < n; i++)
        slice_thread(h, i)->rc->slice_bits_plan *= scale;
}

// Gives each band's context the frame's rate state and its part of the plan. It must follow
// vesk_ratecontrol_start, which sets the plan and the starting QP that are copied here.
void vesk_ratecontrol_threads_init(vesk_encoder_t *h)
{
    vesk_ratecontrol_t *rc = h->rc;
    const int n = std::max(h->param.threads, 1);
    const int type = h->sh.i_type;

    for (int i = 0; i < n; i++) {
        vesk_encoder_t *t = slice_thread(h, i);
        vesk_ratecontrol_t *trc = t->rc;
        if (trc != rc) {
            // On the first frame the bands take over the row predictors; after that each keeps
            // what it learned from its own rows.
            if (h->i_frame == 0)
                memcpy(trc->row_preds, rc->row_preds, sizeof(rc->row_preds));
            // Copies the members declared before row_pred_pair, so the order in the structure
            // decides what is shared and what stays with the thread. The pointer itself is set
            // just below, into the thread's own predictors.
            memcpy((void *)trc, (const void *)rc, offsetof(vesk_ratecontrol_t, row_pred_pair));
        }
        trc->row_pred_pair = trc->row_preds[type];
        if (rc->is_vbv && rc->frame_bits_plan != 0) {
            // The first five predictors serve whole frames, and each band has its own five after
            // them: band 0 uses 5 + type, band 1 uses 10 + type. The quantiser is left out because
            // the normalisation keeps just the proportions.
            const vesk_predictor_t *pred = &rc->frame_preds[type + 5 * (i + 1)];
            trc->slice_bits_plan = (pred->coeff * band_satd(t) + pred->offset) / pred->count;
        } else
            trc->slice_bits_plan = 0;
    }
    if (rc->is_vbv && rc->frame_bits_plan != 0) {
        vesk_ratecontrol_threads_normalize(h);
        if (rc->vbv_single_frame) {
            for (int i = 0; i < n; i++) {
                vesk_encoder_t *t = slice_thread(h, i);
                const float rows = (float)std::max(t->i_threadslice_end - t->i_threadslice_start, 1);
                const double err = std::max(0.05f, 1.0f / rows);
                // With a buffer of one frame, a fixed margin is added to each band and the total
                // scaled back, which evens out the shares. Bands of 20,000 and 80,000 with 20 rows
                // each gain 10,000 and end at 25,000 and 75,000.
                t->rc->slice_bits_plan += 2 * err * rc->frame_bits_plan;
            }
            vesk_ratecontrol_threads_normalize(h);
        }
        for (int i = 0; i < n; i++) {
            vesk_ratecontrol_t *trc = slice_thread(h, i)->rc;
            // Starting at the plan makes the deviation that other bands compute zero until a row
            // has been finished.
            vesk_rc_store_estimate(trc, (float)trc->slice_bits_plan);
        }
    }
}

// Trains each band's size predictor and gathers the QP sums in the first context. It has to run
// before vesk_ratecontrol_end turns those sums into averages.
void vesk_ratecontrol_threads_merge(vesk_encoder_t *h)
{
    vesk_ratecontrol_t *rc = h->rc;
    const int n = std::max(h->param.threads, 1);
    vesk_cpu_emms();
    for (int i = 0; i < n; i++) {
        vesk_encoder_t *t = slice_thread(h, i);
        vesk_ratecontrol_t *trc = t->rc;
        if (h->param.rc.vbv_bufsize) {
            const int rows = t->i_threadslice_end - t->i_threadslice_start;
            const double size = (double)t->stat.frame.i_mv_bits + t->stat.frame.i_tex_bits + t->stat.frame.i_misc_bits;
            const int mbs = rows * h->mb.i_mb_width;
            if (mbs > 0)
                vesk_rc_predictor_update(&rc->frame_preds[h->sh.i_type + 5 * (i + 1)],
                                         vesk_qp2qscale(trc->qp_sum_rc / mbs), band_satd(t), size);
        }
        // A slot that falls back to the first context is skipped, as its sums would otherwise be
        // counted twice.
        if (i && trc != rc) {
            rc->qp_sum_rc += trc->qp_sum_rc;
            rc->qp_sum_aq += trc->qp_sum_aq;
        }
    }
}
