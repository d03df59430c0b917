// Rate-control set-up for each method, zones, and adaptive quantisation on real pictures.
#include "encoder/ratecontrol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/log2exp2.h"
#include "ratecontrol_fixture.h"

namespace {

// Drives the encoder's rate-control set-up and its per-macroblock quantiser choice through small
// contexts, and compares the resulting state and log with values worked out by hand or recomputed
// in double precision. A set-up test fills the parameters and calls init(), or calls prepare() and
// then vesk_ratecontrol_init() when a value has to change after validation or thread contexts have
// to be added in between. The adaptive-quantisation tests stop at prepare(), fill the function
// tables themselves and hand over a picture whose arrays receive the offsets. Each test builds its
// own contexts, so no rate-control state passes from one test to another.
TEST(RateControlSetup, ScaleConversions)
{
    // The scale is 0.85 * 2^((qp - 12) / 6): it doubles every 6 QP, so QP 24 gives 0.85 * 4 = 3.4
    // and QP 26 gives 0.85 * 2^(14/6) = 4.2837.
    EXPECT_DOUBLE_EQ(vesk_qp2qscale(12), 0.85);
    EXPECT_DOUBLE_EQ(vesk_qp2qscale(24), 3.4);
    EXPECT_NEAR(vesk_qp2qscale(26), 4.2837, 1e-4);
    for (double qp : { 0.0, 17.5, 26.0, 51.0 })
        EXPECT_NEAR(vesk_qscale2qp(vesk_qp2qscale(qp)), qp, 1e-12);
}

// A predictor keeps decayed sums, not averages: the coefficient it stands for is coeff / count.
// Each accepted update multiplies the old sums by decay and then adds the new observation with
// weight 1.
TEST(RateControlSetup, PredictorLearnsWithinItsClip)
{
    // In field order: coeff 2, count 1, decay 0.5, offset 0, so the current average coefficient is
    // 2 / 1 = 2.
    vesk_predictor_t p = { 2.0, 1.0, 0.5, 0.0 };
    vesk_rc_predictor_update(&p, 1.0, 5, 1e6); // too little complexity: ignored
    EXPECT_EQ(p.count, 1.0);
    // bits * scale / complexity = 10, clipped to 2 * 1.5 = 3; the rest becomes the offset.
    vesk_rc_predictor_update(&p, 1.0, 100, 1000);
    // Count becomes 1 * 0.5 + 1 = 1.5. Coeff becomes 2 * 0.5 = 1 plus the clipped 3. The offset
    // takes the 1000 bits less the 3 * 100 = 300 which that coefficient accounts for.
    EXPECT_DOUBLE_EQ(p.count, 1.5);
    EXPECT_DOUBLE_EQ(p.coeff, 1.0 + 3.0);
    EXPECT_DOUBLE_EQ(p.offset, 1000 - 300);
    // Fewer bits than the clipped coefficient explains: the raw coefficient, no offset.
    p = { 2.0, 1.0, 0.5, 0.0 };
    // The raw coefficient is 100 * 1 / 100 = 1. Clipping it upwards would predict more bits than
    // were spent and call for a negative offset, so it is stored as it is: 2 * 0.5 + 1 = 2.
    vesk_rc_predictor_update(&p, 1.0, 100, 100);
    EXPECT_DOUBLE_EQ(p.coeff, 1.0 + 1.0);
    EXPECT_DOUBLE_EQ(p.offset, 0.0);
}

TEST(RateControlSetup, ConstantQuantiser)
{
    struct
    {
        int mbtree;
        int qp_p, qp_b, qp_i;
    } cases[] = { { 0, 23, 25, 20 }, { 1, 23, 23, 20 } };
    for (auto c : cases) {
        RcContext ctx;
        ctx.p().rc.rc_method = VESK_RC_CQP;
        ctx.p().rc.qp = 23;
        ctx.p().rc.ipratio = 1.4f;
        ctx.p().rc.pbratio = 1.3f;
        ctx.p().fps_num = 30000;
        ctx.p().fps_den = 1001;
        ASSERT_EQ(ctx.prepare(), 0);
        ctx.p().rc.mbtree = c.mbtree; // validation turns it off for constant QP
        ASSERT_EQ(vesk_ratecontrol_init(ctx.h.get()), 0) << ctx.all_log();
        vesk_ratecontrol_t *rc = ctx.rc();
        EXPECT_EQ(rc->qp_const[VESK_SLICE_TYPE_P], c.qp_p);
        EXPECT_EQ(rc->qp_const[VESK_SLICE_TYPE_B], c.qp_b);
        EXPECT_EQ(rc->qp_const[VESK_SLICE_TYPE_I], c.qp_i);
        EXPECT_EQ(ctx.h->mb.ip_offset, 3);
        // The single-precision quotient, widened.
        EXPECT_EQ(rc->fps, 29.970029830932617);
        EXPECT_FALSE(rc->is_abr);
        EXPECT_FALSE(rc->is_vbv);
        EXPECT_EQ(ctx.h->mb.b_variable_qp, 0);
        // 396 is 22 x 18 macroblocks, a 352x288 picture.
        EXPECT_EQ(rc->mb_count, 396);
        // No frame has been coded yet, so there is no previous non-B type; -1 stands for that.
        EXPECT_EQ(rc->prev_non_b_type, -1);
        // A limit given as a QP difference becomes a ratio in the scale domain, hence 2^(step / 6)
        // and not a scale value with the 0.85 factor in it.
        EXPECT_DOUBLE_EQ(rc->qscale_step, pow(2.0, ctx.p().rc.qpstep / 6.0));
        EXPECT_DOUBLE_EQ(rc->qscale_min[1], vesk_qp2qscale(ctx.p().rc.qpmin));
        EXPECT_EQ(rc->frame_preds[VESK_SLICE_TYPE_I].coeff, 2.0);
        EXPECT_EQ(rc->row_preds[VESK_SLICE_TYPE_B][1].coeff, 0.25);
        EXPECT_EQ(rc->b_from_p_pred->decay, 0.5);
    }
}

// Covers two corrections that only warn, a buffer that is too small and a CRF ceiling below the
// CRF, and then the starting state that constant quality derives from the corrected values.
TEST(RateControlSetup, ConstantRateFactorWithVbv)
{
    RcContext ctx;
    ctx.p().rc.rc_method = VESK_RC_CRF;
    ctx.p().rc.crf = 23;
    ctx.p().rc.crf_max = 20; // below crf: refused
    ctx.p().rc.mbtree = 1;
    // At 25 frames a second 10000 kbit/s brings 400 kbit a frame, so the 100 kbit buffer is raised
    // to 400. It then equals one frame's input exactly, which is why vbv_single_frame is expected
    // below.
    ctx.p().rc.vbv_maxrate = 10000;
    ctx.p().rc.vbv_bufsize = 100;
    ASSERT_EQ(ctx.init(), 0) << ctx.all_log();
    vesk_ratecontrol_t *rc = ctx.rc();
    EXPECT_TRUE(ctx.logged(VESK_LOG_WARNING, "VBV buffer size cannot be smaller than one frame, using 400 kbit\n"));
    EXPECT_TRUE(ctx.logged(VESK_LOG_WARNING, "CRF max must be greater than CRF\n"));
    EXPECT_EQ(ctx.p().rc.vbv_bufsize, 400);
    // The parameters are in kbit, the rate-control state in bits.
    EXPECT_EQ(rc->vbv_size, 400000);
    EXPECT_EQ(rc->vbv_rate_per_frame, 400000);
    // The refused ceiling leaves a step of 0, which means no CRF maximum is in force.
    EXPECT_EQ(rc->crf_max_step, 0);
    EXPECT_TRUE(rc->is_abr);
    EXPECT_TRUE(rc->is_vbv);
    EXPECT_TRUE(rc->vbv_single_frame);
    EXPECT_FALSE(rc->is_vbv_min_rate);
    EXPECT_TRUE(ctx.h->mb.b_variable_qp);
    // Macroblock-tree: qcompress 1, so the complexity term is 1 and the rate factor moves by
    // (1 - qcomp) * 13.5.
    EXPECT_EQ(rc->qcompress, 1.0);
    EXPECT_EQ(ctx.p().rc.pbratio, 1.0f);
    // The shift is (1 - 0.6) * 13.5 = 5.4 QP. It comes from the configured qcomp of 0.6, although
    // the qcompress in force has just been seen to be 1.
    EXPECT_NEAR(rc->crf_factor, 1.0 / vesk_qp2qscale(23 + 5.4), 1e-6);
    // The running P-frame QP is seeded with a weight of only 0.01, so the first real frames
    // outweigh it almost at once.
    EXPECT_DOUBLE_EQ(rc->p_qp_accum, 23 * 0.01);
    EXPECT_DOUBLE_EQ(rc->prev_qscale_by_type[0], vesk_qp2qscale(23));
    // A decay of 1 means past frames are not forgotten in the bitrate window.
    EXPECT_EQ(rc->window_decay, 1.0);
    // Constant quality has no closing rate factor.
    vesk_ratecontrol_summary(ctx.h.get());
    for (auto &l : ctx.log)
        EXPECT_EQ(l.text.find("final ratefactor"), std::string::npos);
}

// Bitrate, maximum rate and buffer are all 1000, so the stream is constant bitrate with a buffer
// of one second. The HRD fields must reproduce these numbers exactly, because the VBV model works
// with the signalled values.
TEST(RateControlSetup, AverageBitrateWithVbvAndHrd)
{
    RcContext ctx;
    ctx.p().rc.rc_method = VESK_RC_ABR;
    ctx.p().rc.bitrate = 1000;
    ctx.p().rc.vbv_maxrate = 1000;
    ctx.p().rc.vbv_bufsize = 1000;
    ctx.p().rc.vbv_init = 0.01f;
    ctx.p().nal_hrd = 2;
    ASSERT_EQ(ctx.init(), 0) << ctx.all_log();
    vesk_ratecontrol_t *rc = ctx.rc();
    const auto &hrd = ctx.h->sps->vui.hrd;
    // The start fullness is raised to one frame of input: 40000 of 1000000 bits.
    EXPECT_FLOAT_EQ(ctx.p().rc.vbv_init, 0.04f);
    // The exact fullness is an integer in units of bits times time_scale, so input for a frame can
    // be added without rounding drift. The expected value keeps the single-precision 0.04f because
    // that is how the parameter is stored.
    EXPECT_EQ(rc->vbv_fill_exact, (int64_t)(0.04f * 1e6 * ctx.h->sps->vui.time_scale));
    // The maximum rate equals the average bitrate, so the maximum is also the rate that has to be
    // kept up.
    EXPECT_TRUE(rc->is_vbv_min_rate);
    // r = 25 * 40000 / 10^6 = 1: decay 1 - 0.5 * 0.04 * 0.5
    EXPECT_DOUBLE_EQ(rc->window_decay, 0.99);
    EXPECT_EQ(hrd.cbr_flag, 1);
    // The rate is signalled as value << (scale + 6) and the size as value << (scale + 4): 15625 *
    // 64 is 1000000 in both cases, with scales 0 and 2.
    EXPECT_EQ(hrd.bit_rate_scale, 0);
    EXPECT_EQ(hrd.bit_rate_value, 15625);
    EXPECT_EQ(hrd.cpb_size_scale, 2);
    EXPECT_EQ(hrd.cpb_size_value, 15625);
    EXPECT_EQ(hrd.bit_rate_unscaled, 1000000);
    // A full buffer of one second lasts 90000 ticks of the 90 kHz clock. That lies between 2^16
    // and 2^17, hence 17 bits, plus 2.
    EXPECT_EQ(hrd.initial_cpb_removal_delay_length, 2 + 17); // 90000 needs 17 bits
    // 180000 is 2^5 * 3^2 * 5^4 and 5 * 10^7 is 2^7 * 5^8; the common part 2^5 * 5^4 is 20000.
    EXPECT_EQ(rc->hrd_tick_denom, 20000u);                    // gcd(180000, 10^6 * 50)
    EXPECT_DOUBLE_EQ(rc->target_bits_window, 1e6 / 25.0);

    // Reconfiguration cannot move the VBV while HRD is signalled.
    ctx.p().rc.vbv_bufsize = 2000;
    // Called on a context that is already set up, with the requested buffer doubled. The call
    // warns, and the size in force stays at 10^6 bits.
    vesk_ratecontrol_init_reconfigurable(ctx.h.get(), 0);
    EXPECT_TRUE(ctx.logged(VESK_LOG_WARNING, "VBV parameters cannot be changed when NAL HRD is in use\n"));
    EXPECT_EQ(rc->vbv_size, 1e6);
}

// A buffer of one frame or less holds a whole frame's input at the rate per frame, after the
// signalled sizes are scaled: the frames of such a buffer are planned at that size.
TEST(RateControlSetup, OneFrameBufferHoldsAFrame)
{
    struct
    {
        int maxrate, bufsize, hrd;
        const char *warning; // null: the buffer is kept
        int kbit;            // the buffer size in force
        int cpb_size;        // bits signalled (0: no HRD)
    } cases[] = {
        // 33.3 kbit a frame: 34 kbit, which the HRD signals exactly (2125 x 16).
        {1000, 10, 2, "VBV buffer size cannot be smaller than one frame, using 34 kbit\n", 34, 34000},
        {1000, 33, 2, "VBV buffer size cannot be smaller than one frame, using 34 kbit\n", 34, 34000},
        {1000, 33, 0, "VBV buffer size cannot be smaller than one frame, using 34 kbit\n", 34, 0},
        {1000, 34, 2, nullptr, 34, 34000},
        // 3 kbit a frame is one frame, but 3000 bits in units of 16 would be 2992, below the
        // 2999.5 bits a frame brings at the signalled 89984 bit/s: the size rounds up to 3008.
        {90, 3, 2, nullptr, 3, 3008},
        {90, 3, 1, nullptr, 3, 3008},
        // Sizes of whole units are not rounded up.
        {90, 4, 2, nullptr, 4, 4000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.maxrate) + " " + std::to_string(c.bufsize) + " " + std::to_string(c.hrd));
        RcContext ctx;
        // The expected sizes depend on 30 frames a second: 1000 / 30 = 33.3 kbit, so 33 is too
        // small and 34 is the first whole kbit that holds a frame.
        ctx.p().fps_num = 30;
        ctx.p().rc.rc_method = VESK_RC_ABR;
        ctx.p().rc.bitrate = c.maxrate;
        ctx.p().rc.vbv_maxrate = c.maxrate;
        ctx.p().rc.vbv_bufsize = c.bufsize;
        ctx.p().nal_hrd = c.hrd;
        ASSERT_EQ(ctx.init(), 0) << ctx.all_log();
        if (c.warning) {
            EXPECT_TRUE(ctx.logged(VESK_LOG_WARNING, c.warning)) << ctx.all_log();
        } else {
            // Only the constant part of the message is searched for, so a warning with any size in
            // it would fail the case.
            EXPECT_EQ(ctx.all_log().find("smaller than one frame"), std::string::npos) << ctx.all_log();
        }
        EXPECT_EQ(ctx.p().rc.vbv_bufsize, c.kbit);
        if (c.cpb_size) {
            const auto &hrd = ctx.h->sps->vui.hrd;
            // The unscaled size must be the one a decoder rebuilds from value and scale, and the
            // same one the model plans with. For 3 kbit that is 188 * 16 = 3008, not the 3000
            // requested.
            EXPECT_EQ(hrd.cpb_size_unscaled, c.cpb_size);
            EXPECT_EQ((int64_t)hrd.cpb_size_value << (hrd.cpb_size_scale + 4), c.cpb_size);
            EXPECT_EQ(ctx.rc()->vbv_size, c.cpb_size);
        } else {
            EXPECT_EQ(ctx.rc()->vbv_size, 1000.0 * c.kbit);
        }
        // The property behind the whole table: if the buffer were smaller than one frame's input,
        // it could not take in what arrives between two frames.
        EXPECT_GE(ctx.rc()->vbv_size, ctx.rc()->vbv_rate_per_frame);
    }
}

// The decay is 1 - 0.5 * (rate per frame / buffer) * (1.5 - r), where r is the maximum rate over
// the bitrate. It reaches 1 at r = 1.5. In these cases the closing rate factor is logged where the
// window does not decay, and left out where it does.
TEST(RateControlSetup, AverageBitrateWindowAndSummary)
{
    struct
    {
        int bitrate, maxrate, mbtree;
        double decay;
        const char *summary; // null: no closing line
    } cases[] = {
        // r = 25 * 60000 / 1200000 = 1.25: decay 1 - 0.5 * 0.06 * 0.25
        { 1200, 1500, 0, 1 - 0.5 * 0.06 * 0.25, nullptr },
        { 1000, 1500, 0, 1.0, "final ratefactor: 14.89\n" }, // r = 1.5: no decay
        // qscale2qp(7e5 * 0.01 * sqrt(396) / 40000) - 5.4
        { 1000, 0, 1, 1.0, "final ratefactor: 18.81\n" },
    };
    for (auto c : cases) {
        RcContext ctx;
        ctx.p().rc.rc_method = VESK_RC_ABR;
        ctx.p().rc.bitrate = c.bitrate;
        ctx.p().rc.vbv_maxrate = c.maxrate;
        // A maximum rate of 0 stands for no VBV, so the buffer is cleared with it.
        ctx.p().rc.vbv_bufsize = c.maxrate ? 1000 : 0;
        ctx.p().rc.mbtree = c.mbtree;
        ASSERT_EQ(ctx.init(), 0) << ctx.all_log();
        EXPECT_NEAR(ctx.rc()->window_decay, c.decay, 1e-12);
        // No frame has been coded, so the summary works on the seeded sums alone. For the
        // macroblock-tree case 7000 * 19.90 / 40000 = 3.48, which is QP 24.21, and less 5.4 that
        // is 18.81.
        vesk_ratecontrol_summary(ctx.h.get());
        bool found = false;
        for (auto &l : ctx.log)
            found |= l.text.find("final ratefactor") != std::string::npos;
        EXPECT_EQ(found, c.summary != nullptr);
        if (c.summary) {
            EXPECT_TRUE(ctx.logged(VESK_LOG_INFO, c.summary)) << ctx.all_log();
        }
    }
}

// An impossible combination stops the set-up with an error, while a value merely out of range is
// replaced and warned about.
TEST(RateControlSetup, RefusalsAndWarnings)
{
    RcContext crf2pass;
    crf2pass.p().rc.rc_method = VESK_RC_CRF;
    crf2pass.p().rc.b_stat_read = 1;
    crf2pass.p().rc.psz_stat_in = (char *)"/nonexistent";
    EXPECT_EQ(crf2pass.init(), -1);
    EXPECT_TRUE(crf2pass.logged(VESK_LOG_ERROR, "constant rate-factor is incompatible with 2pass.\n"));

    RcContext tol;
    ASSERT_EQ(tol.prepare(), 0);
    // Set after prepare(), so that the set-up itself meets the small value.
    tol.p().rc.ratetol = 0.001f;
    ASSERT_EQ(vesk_ratecontrol_init(tol.h.get()), 0);
    EXPECT_TRUE(tol.logged(VESK_LOG_WARNING, "bitrate tolerance too small, using .01\n"));
    EXPECT_EQ(tol.rc()->rate_tolerance, 0.01);
}

// With several threads the set-up allocates one rate-control record per context, side by side, and
// copies the main context's parameters and state to the others. It needs the thread array filled
// before it runs.
TEST(RateControlSetup, EveryThreadContextGetsItsElement)
{
    RcContext ctx;
    ctx.p().rc.rc_method = VESK_RC_CRF;
    ctx.p().rc.mbtree = 1;
    ctx.p().threads = 3;
    ASSERT_EQ(ctx.prepare(), 0);
    ASSERT_EQ(ctx.p().threads, 3);
    std::vector<std::unique_ptr<vesk_encoder_t>> workers;
    for (int i = 1; i < 3; i++) {
        // The workers start zeroed, so whatever is found in them afterwards was put there by the
        // set-up.
        workers.push_back(std::make_unique<vesk_encoder_t>());
        ctx.h->thread[i] = workers.back().get();
    }
    ASSERT_EQ(vesk_ratecontrol_init(ctx.h.get()), 0);
    for (int i = 1; i < 3; i++) {
        vesk_encoder_t *t = ctx.h->thread[i];
        EXPECT_EQ(t->rc, ctx.rc() + i);
        EXPECT_EQ(t->rc->crf_factor, ctx.rc()->crf_factor);
        // The pointers are compared, not the contents: all contexts learn into one set of frame
        // predictors.
        EXPECT_EQ(t->rc->frame_preds, ctx.rc()->frame_preds); // shared
        EXPECT_EQ(t->param.rc.pbratio, 1.0f);                 // the set-up's changes travel
        EXPECT_EQ(t->mb.b_variable_qp, 1);
    }
}

/****************************************************************************
 * Zones
 ****************************************************************************/

TEST(RateControlZones, Text)
{
    struct
    {
        const char *text;
        const char *error; // null: accepted
    } cases[] = {
        { "0,99,q=20/100,199,b=0.5,crf=30", nullptr },
        { "10,5", "invalid zone: start=10 end=5\n" },
        { "-5,10", "invalid zone: start=-5 end=10\n" }, // signed, not a huge unsigned
        { "0,10,b=0", "invalid zone: bitrate_factor=0.000000\n" },
        { "0,10,b=-2", "invalid zone: bitrate_factor=-2.000000\n" },
        { "0,10,b=inf", "invalid zone param: b = inf\n" },
        { "0,10,b=nan", "invalid zone param: b = nan\n" },
        { "0,10,q=51", nullptr },
        { "0,10,q=52", "invalid zone: q=52 is outside 0..51\n" },
        { "0,10,b=2,crf=20,q=20",
          "invalid zone: \"0,10,b=2,crf=20,q=20\": a zone takes q= (a QP) or b= (a bitrate factor), not both\n" },
        { "0,10,q=20,q=22", "invalid zone: \"0,10,q=20,q=22\": q= given twice\n" },
        { "abc", "invalid zone: \"abc\"\n" },
        { "0,10/", "invalid zone: \"\"\n" },
        { "0,10,nosuchoption=1", "invalid zone param: nosuchoption = 1\n" },
        { "0,10,crf=x", "invalid zone param: crf = x\n" },
        // Text options: the zone keeps none of the parser's copies (a leak under the sanitizers).
        { "0,10,stats=a.log,zones=0,cqmfile=m.cfg,dump-yuv=d.yuv,stats=b.log", nullptr },
        { "0,10,stats=a.log,nosuchoption=1", "invalid zone param: nosuchoption = 1\n" },
    };
    // Each text gets a fresh context, because an accepted text replaces the zone table and a
    // refused one leaves the set-up incomplete.
    for (auto c : cases) {
        SCOPED_TRACE(c.text);
        RcContext ctx;
        ctx.p().rc.rc_method = VESK_RC_CRF;
        ctx.p().rc.zones = (char *)c.text;
        int r = ctx.init();
        if (!c.error) {
            ASSERT_EQ(r, 0) << ctx.all_log();
            // Entry 0 is the default zone, so the zones from the text start at 1.
            for (int i = 1; i < ctx.rc()->zone_total; i++) {
                const vesk_param_t *zp = ctx.rc()->zone_table[i].param;
                // Pointers are compared: text options such as stats= inside a zone are parsed and
                // accepted, but the zone's parameters still refer to the main context's strings.
                EXPECT_EQ(zp->rc.psz_stat_in, ctx.p().rc.psz_stat_in);
                EXPECT_EQ(zp->rc.zones, ctx.p().rc.zones);
                EXPECT_EQ(zp->cqmfile, ctx.p().cqmfile);
            }
            continue;
        }
        EXPECT_EQ(r, -1);
        // Two errors are expected, the specific reason first and then the general failure.
        EXPECT_TRUE(ctx.logged(VESK_LOG_ERROR, c.error)) << ctx.all_log();
        EXPECT_TRUE(ctx.logged(VESK_LOG_ERROR, "failed to parse zones\n"));
    }
}

TEST(RateControlZones, TableAndLookup)
{
    RcContext ctx;
    ctx.p().rc.rc_method = VESK_RC_CRF;
    ctx.p().rc.crf = 20;
    ctx.p().rc.zones = (char *)"0,99,q=20/100,199,b=0.5,crf=30/40,60,b=2";
    ASSERT_EQ(ctx.init(), 0) << ctx.all_log();
    vesk_ratecontrol_t *rc = ctx.rc();
    // Three zones in the text plus the default one, which comes first and covers every frame.
    ASSERT_EQ(rc->zone_total, 4);
    const vesk_zone_t *z = rc->zone_table;
    EXPECT_EQ(z[0].end_frame, INT_MAX);
    EXPECT_EQ(z[0].param->rc.crf, 20.0f);
    EXPECT_TRUE(z[1].b_force_qp);
    EXPECT_EQ(z[1].qp, 20);
    // A zone that changes only the QP or the bitrate factor shares the default parameters. Zone 2
    // sets crf as well, so it has a parameter set of its own.
    EXPECT_EQ(z[1].param, z[0].param);
    EXPECT_FALSE(z[2].b_force_qp);
    EXPECT_EQ(z[2].bitrate_factor, 0.5f);
    EXPECT_NE(z[2].param, z[0].param);
    EXPECT_EQ(z[2].param->rc.crf, 30.0f);
    // Later zones win; frames outside every zone get the default one.
    EXPECT_EQ(vesk_rc_get_zone(ctx.h.get(), 50), &z[3]);
    EXPECT_EQ(vesk_rc_get_zone(ctx.h.get(), 61), &z[1]);
    EXPECT_EQ(vesk_rc_get_zone(ctx.h.get(), 150), &z[2]);
    EXPECT_EQ(vesk_rc_get_zone(ctx.h.get(), 500), &z[0]);

    RcContext none;
    ASSERT_EQ(none.init(), 0);
    // Without zones there is not even a default one, so callers have to expect null.
    EXPECT_EQ(vesk_rc_get_zone(none.h.get(), 0), nullptr);
}

// Zones passed as an array skip the text parser, so the set-up has to check them itself. The first
// record is valid and the second is not, which shows the check goes past the first entry.
TEST(RateControlZones, RecordsFromTheCallerAreValidated)
{
    vesk_zone_t bad[] = { { 0, 10, 0, 0, 1.0f, nullptr }, { 11, 20, 0, 0, INFINITY, nullptr } };
    RcContext ctx;
    ctx.p().rc.rc_method = VESK_RC_CRF;
    ASSERT_EQ(ctx.prepare(), 0);
    ctx.p().rc.zone_list = bad;
    ctx.p().rc.zone_count = 2;
    EXPECT_EQ(vesk_ratecontrol_init(ctx.h.get()), -1);
    EXPECT_TRUE(ctx.logged(VESK_LOG_ERROR, "invalid zone: bitrate_factor=inf\n")) << ctx.all_log();
}

/****************************************************************************
 * Logarithm and inverse scale
 ****************************************************************************/

TEST(RateControlNumeric, Exp2Fix8AndLog2)
{
    // The function gives 256 * 2^(-offset / 6) in 16 bits. An offset of 49 gives 0.89, cut to 0;
    // -48 would give 65536 and saturates at 65535. The exponent moves in steps of 1/64, so -47.9
    // uses 63/64 of an octave: (256 + 250) * 128 = 64768.
    struct
    {
        float offset;
        uint16_t fixed;
    } exp_cases[] = { { 0.f, 256 }, { 6.f, 128 }, { -6.f, 512 }, { 12.f, 64 }, { 48.f, 1 },
                      { 49.f, 0 },  { -48.f, 65535 }, { -48.1f, 65535 }, { -47.9f, 64768 } };
    for (auto c : exp_cases)
        EXPECT_EQ(vesk_exp2fix8(c.offset), c.fixed) << c.offset;

    // Only the seven bits below the top one select a table entry and lower bits are dropped, so
    // 0xffffffff gives 31 + log2(255 / 128) = 31.99435, not 32.
    struct
    {
        uint32_t x;
        float log;
    } log_cases[] = { { 1, 0.f }, { 2, 1.f }, { 3, 1.58496f }, { 1u << 31, 31.f }, { 0xffffffffu, 31.99435f },
                      { 1000, 9.0f + 0.96578f } };
    for (auto c : log_cases)
        EXPECT_FLOAT_EQ(vesk_log2(c.x), c.log) << c.x;
    // Within the table's resolution of the true logarithm.
    for (uint32_t x = 1; x < 5000000; x = x * 3 + 1)
        EXPECT_NEAR(vesk_log2(x), std::log2((double)x), 0.012) << x;
}

// The two tables behind them. An offset of -6j/64 reaches exponent entry j, giving 256 plus it;
// log2(128 + i) is 7 plus logarithm entry i, log2(1 + i/128) to five places.
TEST(RateControlNumeric, ExponentAndLogarithmTables)
{
    // The first 16 and last 5 entries are written out as literals, so they do not depend on the
    // math library as the formula below does.
    const int first[16] = {0, 3, 6, 8, 11, 14, 17, 20, 23, 26, 29, 32, 36, 39, 42, 45};
    const int last[5] = {229, 234, 240, 245, 250};
    for (int j = 0; j < 16; j++)
        EXPECT_EQ(vesk_exp2fix8(-6.f * j / 64), 256 + first[j]) << j;
    for (int j = 59; j < 64; j++)
        EXPECT_EQ(vesk_exp2fix8(-6.f * j / 64), 256 + last[j - 59]) << j;
    for (int j = 0; j < 64; j++) // every entry: round(256 (2^(j/64) - 1))
        EXPECT_EQ(vesk_exp2fix8(-6.f * j / 64), 256 + (int)std::lround(256 * (std::exp2(j / 64.0) - 1))) << j;
    for (uint32_t i = 0; i < 128; i++) {
        const float entry = (float)(std::round(std::log2(1 + i / 128.0) * 1e5) / 1e5);
        EXPECT_EQ(vesk_log2(128 + i), 7.f + entry) << i;
        // The shift moves the top bit from position 7 to 27 and leaves the table index unchanged,
        // so only the whole part of the result differs.
        EXPECT_EQ(vesk_log2((128 + i) << 20), 27.f + entry) << i; // the seven bits below the top one
    }
}

/****************************************************************************
 * Adaptive quantisation on real pictures
 ****************************************************************************/

struct AqContext : RcContext
{
    // Stops after prepare(), so no rate control is set up; the tests call the quantisation
    // functions directly.
    explicit AqContext(int w, int ht, int aq_mode, float strength) : RcContext(w, ht)
    {
        // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
        // constructor.
        EXPECT_EQ(prepare(), 0) << all_log();
        // Set after validation, which ties these to macroblock-tree.
        p().rc.aq_mode = aq_mode;
        p().rc.aq_strength = strength;
        // Weighted prediction is off by default here, so a test that wants the plane sums without
        // adaptive quantisation has to turn it on again.
        p().weightp = 0;
        vesk_pixel_init(0, &h->pixel_functions);
        vesk_mc_init(0, &h->mc_functions);
        h->frames.b_have_lowres = 1;
    }
};

// Mode 1 sets each offset from the macroblock's own energy alone: strength * 1.0397 *
// (log2(energy) - 14.427). Busy blocks get a higher QP and flat ones a lower.
TEST(AdaptiveQuant, VarianceModeOnRealPicture)
{
    auto pic = AqFrame::from_file("foreman_qcif_3f.yuv", 176, 144);
    ASSERT_TRUE(pic);
    for (float strength : { 1.0f, 0.6f }) {
        AqContext ctx(176, 144, 1, strength);
        vesk_adaptive_quant_frame(ctx.h.get(), pic->f.get(), nullptr);
        for (int my = 0; my < pic->mb_height; my++)
            for (int mx = 0; mx < pic->mb_width; mx++) {
                int xy = mx + my * pic->mb_width;
                // An energy of 0 is raised to 1, as its logarithm would be minus infinity.
                uint32_t e = std::max(pic->energy(mx, my, false), 1u);
                double want = strength * 1.0397 * (std::log2((double)e) - 14.427);
                // The tolerance follows from the table logarithm, which is up to 0.012 off: 0.012
                // * 1.0397 is about 0.0125 at strength 1.
                EXPECT_NEAR(pic->offset[xy], want, 0.015 * strength) << mx << "," << my;
                EXPECT_EQ(pic->offset_aq[xy], pic->offset[xy]);
                EXPECT_EQ(pic->inv[xy], vesk_exp2fix8(pic->offset[xy]));
            }
        // The plane sums behind weighted prediction, with the mean removed from the squares.
        uint64_t sum = 0, sqr = 0;
        for (uint8_t s : pic->y) {
            sum += s;
            sqr += (uint64_t)s * s;
        }
        EXPECT_EQ(pic->f->i_pixel_sum[0], sum);
        // This is the sum of squares less sum^2 / n, in integers; adding half of n first rounds
        // the quotient to nearest.
        EXPECT_EQ(pic->f->i_pixel_ssd[0], sqr - (sum * sum + pic->y.size() / 2) / pic->y.size());
        uint64_t vsum = 0;
        for (uint8_t s : pic->v)
            vsum += s;
        EXPECT_EQ(pic->f->i_pixel_sum[2], vsum);
    }
}

// Mode 2 measures each macroblock against the whole picture, so the offsets depend on averages
// that need a first pass over every block.
TEST(AdaptiveQuant, AutoVarianceModeOnRealPicture)
{
    auto pic = AqFrame::from_file("foreman_qcif_3f.yuv", 176, 144);
    ASSERT_TRUE(pic);
    AqContext ctx(176, 144, 2, 1.0f);
    std::vector<float> caller(pic->offset.size());
    // Values from -2 to 2 that differ between neighbours, so an offset added to the wrong
    // macroblock shows up.
    for (size_t i = 0; i < caller.size(); i++)
        caller[i] = (float)(i % 5) - 2.0f;
    vesk_adaptive_quant_frame(ctx.h.get(), pic->f.get(), caller.data());

    const int n = pic->mb_width * pic->mb_height;
    std::vector<double> a(n);
    double s1 = 0, s2 = 0;
    for (int i = 0; i < n; i++) {
        // The eighth root of energy + 1, which is at least 1, so the division by the average below
        // is always defined.
        a[i] = std::pow(pic->energy(i % pic->mb_width, i / pic->mb_width, false) + 1.0, 0.125);
        s1 += a[i];
        s2 += a[i] * a[i];
    }
    double avg = s1 / n, bias = avg - 0.5 * (s2 / n - 14) / avg;
    for (int i = 0; i < n; i++)
        EXPECT_NEAR(pic->offset[i], avg * (a[i] - bias) + caller[i], 1e-3) << i;
}

// With no texture the formulas collapse to constants. In mode 2 every root is 1, so the average is
// 1 and the bias 1 - 0.5 * (1 - 14) = 7.5; the offset 1 - 7.5 = -6.5 is then scaled by the
// strength.
TEST(AdaptiveQuant, FlatPictures)
{
    struct
    {
        int mode;
        float strength;
        float offset;
    } cases[] = {
        { 1, 1.0f, -14.427f * 1.0397f }, // every energy 0, log2 of 1
        { 2, 1.0f, 0.5f * (1.0f - 14.0f) },
        { 2, 0.5f, 0.25f * (1.0f - 14.0f) },
    };
    for (auto c : cases) {
        AqFrame pic(64, 48);
        std::fill(pic.y.begin(), pic.y.end(), 77);
        std::fill(pic.u.begin(), pic.u.end(), 128);
        std::fill(pic.v.begin(), pic.v.end(), 140);
        // Comes after the planes are filled, since it completes the frame from them.
        pic.finish();
        AqContext ctx(64, 48, c.mode, c.strength);
        vesk_adaptive_quant_frame(ctx.h.get(), pic.f.get(), nullptr);
        for (float o : pic.offset)
            EXPECT_NEAR(o, c.offset, 1e-4) << c.mode;
        // A constant plane has no energy once its mean is removed, whatever its level, while the
        // plain sum keeps the level: 128 over 32 x 24 chroma samples.
        EXPECT_EQ(pic.f->i_pixel_ssd[0], 0u);
        EXPECT_EQ(pic.f->i_pixel_sum[1], 128u * 32 * 24);
    }
}

// Zero strength and mode 0 are different cases: the first still writes the offsets, the second
// leaves them alone. The plane sums depend on weighted prediction, not on the offsets.
TEST(AdaptiveQuant, ZeroStrengthAndOff)
{
    auto pic = AqFrame::from_file("foreman_qcif_3f.yuv", 176, 144);
    ASSERT_TRUE(pic);
    {
        AqContext ctx(176, 144, 1, 0.0f);
        vesk_adaptive_quant_frame(ctx.h.get(), pic->f.get(), nullptr);
        for (size_t i = 0; i < pic->offset.size(); i++) {
            EXPECT_EQ(pic->offset[i], 0.f);
            EXPECT_EQ(pic->offset_aq[i], 0.f);
            EXPECT_EQ(pic->inv[i], 256);
        }
        EXPECT_EQ(pic->f->i_pixel_sum[0], 0u); // no weighted prediction: no sums
    }
    {
        AqContext ctx(176, 144, 1, 0.0f);
        // The caller's offsets apply even at zero strength: -6 QP doubles the inverse scale from
        // 256 to 512.
        std::vector<float> caller(pic->offset.size(), -6.0f);
        vesk_adaptive_quant_frame(ctx.h.get(), pic->f.get(), caller.data());
        EXPECT_EQ(pic->offset[7], -6.0f);
        EXPECT_EQ(pic->inv[7], 512);
    }
    {
        AqContext ctx(176, 144, 0, 1.0f);
        ctx.p().weightp = 2;
        // A marker value that no path would compute here, so it can only survive if nothing is
        // written.
        std::fill(pic->offset.begin(), pic->offset.end(), 5.f);
        vesk_adaptive_quant_frame(ctx.h.get(), pic->f.get(), nullptr);
        EXPECT_EQ(pic->offset[0], 5.f); // untouched with adaptive quantisation off
        uint64_t sum = 0;
        for (uint8_t s : pic->u)
            sum += s;
        EXPECT_EQ(pic->f->i_pixel_sum[1], sum);
    }
}

// In interlaced coding a macroblock's lines come from one field of a pair of rows, so its energy
// differs from that of the same position in a progressive picture. Even and odd rows are both
// tried, and columns up to the last of the 11.
TEST(AdaptiveQuant, FieldMacroblockRows)
{
    auto pic = AqFrame::from_file("foreman_qcif_3f.yuv", 176, 144);
    ASSERT_TRUE(pic);
    AqContext ctx(176, 144, 1, 1.0f);
    for (int interlaced : { 0, 1 }) {
        ctx.h->mb.b_interlaced = interlaced;
        for (int my : { 0, 1, 4, 7 })
            for (int mx : { 0, 5, 10 })
                EXPECT_EQ(vesk_ac_energy_mb(ctx.h.get(), mx, my, pic->f.get()), pic->energy(mx, my, interlaced))
                    << interlaced << " " << mx << "," << my;
    }
}

TEST(AdaptiveQuant, MacroblockQp)
{
    AqContext ctx(64, 48, 1, 1.0f);
    ctx.p().rc.qpmin = 15;
    ctx.p().rc.qpmax = 40;
    // Lives on the stack and replaces the context's own record, so that only qp_mb needs a value.
    vesk_ratecontrol_t rc = {};
    ctx.h->rc = &rc;
    vesk_frame_t fenc = {}, fdec = {};
    // One entry per macroblock: 64x48 is 4 x 3 = 12.
    float offset[12] = {}, offset_aq[12] = {};
    fenc.f_qp_offset = offset;
    fenc.f_qp_offset_aq = offset_aq;
    ctx.h->fenc = &fenc;
    ctx.h->fdec = &fdec;
    offset[5] = -3.6f;
    offset_aq[5] = 2.4f;
    offset[6] = -15.0f;
    offset_aq[6] = 30.f;
    // The offset is added to the row QP, the sum is rounded to nearest and kept within 15..40. So
    // 26 - 3.6 = 22.4 gives 22, 26 + 2.4 = 28.4 gives 28, 11 is raised to 15, 56 is lowered to 40,
    // and 26.5 without offsets rounds up to 27.
    struct
    {
        float row_qp;
        int xy, ref, aq_mode, qp;
    } cases[] = {
        { 26.0f, 5, 1, 1, 22 }, // reference: macroblock-tree offsets
        { 26.0f, 5, 0, 1, 28 }, // non-reference: adaptive quantisation alone
        { 26.0f, 6, 1, 1, 15 }, // limited to qpmin
        { 26.0f, 6, 0, 1, 40 }, // and qpmax
        { 26.4f, 5, 1, 0, 26 }, // offsets off
        { 26.5f, 0, 1, 0, 27 },
    };
    for (auto c : cases) {
        rc.qp_mb = c.row_qp;
        ctx.h->mb.i_mb_xy = c.xy;
        fdec.b_kept_as_ref = c.ref;
        ctx.p().rc.aq_mode = c.aq_mode;
        EXPECT_EQ(vesk_ratecontrol_mb_qp(ctx.h.get()), c.qp) << c.xy << " " << c.ref;
    }
    // The context outlives the local record, so the pointer is cleared before the record goes out
    // of scope.
    ctx.h->rc = nullptr;
}

} // namespace
