// Frame quantiser: constant QP, zones, forced QPs, B-frames from their references, constant rate
// factor and average bitrate on stand-in frame sequences.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>

#include <unistd.h>

#include "ratecontrol_frame_fixture.h"

namespace {

// A frame start on a bare frame of the given kind; returns the slice QP.
int start_qp(RcContext &ctx, int slice_type, bool kept_as_ref, int forced_plus1 = 0, int input = 5)
{
    // Static because the context keeps pointing at these frames after the function returns. Their
    // 18 rows match the default 288-line picture.
    static Pic enc(18), dec(18);
    vesk_encoder_t *h = ctx.h.get();
    h->i_frame++;
    h->fenc = enc.f.get();
    h->fdec = dec.f.get();
    h->sh.i_type = slice_type;
    h->fenc->i_frame = input;
    h->fdec->b_kept_as_ref = kept_as_ref;
    vesk_ratecontrol_start(h, forced_plus1, 0);
    return vesk_ratecontrol_qp(h);
}

TEST(RateControlFrame, ConstantQuantiserByFrameType)
{
    RcContext ctx;
    ctx.p().rc.rc_method = VESK_RC_CQP;
    ctx.p().rc.qp = 23;
    ctx.p().rc.mbtree = 0;
    ASSERT_EQ(ctx.init(), 0) << ctx.all_log();
    struct
    {
        int type;
        bool ref;
        int qp;
    } cases[] = {
        {VESK_SLICE_TYPE_P, true, 23},
        {VESK_SLICE_TYPE_I, true, 20},
        {VESK_SLICE_TYPE_B, true, 24},  // (23 + 25) / 2
        {VESK_SLICE_TYPE_B, false, 25},
    };
    // The forced argument is the QP plus one, with 0 meaning none, so the 31 passed after this
    // loop asks for 30.
    for (auto &c : cases)
        EXPECT_EQ(start_qp(ctx, c.type, c.ref), c.qp) << "slice type " << c.type << " ref " << c.ref;
    // Validation narrowed the range to the three QPs: a forced QP is clipped into [20, 26].
    EXPECT_EQ(start_qp(ctx, VESK_SLICE_TYPE_P, true, 31), 26);
}

TEST(RateControlFrame, ForcedQuantiserWhateverTheMethod)
{
    // Neither method may alter a forced QP beyond clipping it to the limits.
    for (int method : {VESK_RC_CRF, VESK_RC_ABR}) {
        RcContext ctx;
        ctx.p().rc.rc_method = method;
        ctx.p().rc.bitrate = 500;
        ASSERT_EQ(ctx.init(), 0) << ctx.all_log();
        EXPECT_EQ(start_qp(ctx, VESK_SLICE_TYPE_P, true, 31), 30);
        EXPECT_EQ(ctx.rc()->qp, 30);
        // Lowered after set-up, so the new limit has to take effect at the next frame start: 61
        // asks for 60 and gets 40.
        ctx.p().rc.qpmax = 40;
        EXPECT_EQ(start_qp(ctx, VESK_SLICE_TYPE_P, true, 61), 40);
        EXPECT_FLOAT_EQ(ctx.rc()->qp_mb, 40.f);
    }
}

TEST(RateControlFrame, ZonesOverConstantQuantiser)
{
    RcContext ctx;
    ctx.p().rc.rc_method = VESK_RC_CQP;
    ctx.p().rc.qp = 23;
    ctx.p().rc.mbtree = 0;
    // The first zone gives input frames 10 to 19 half the bits, the second forces QP 35 on frames
    // 30 to 39. Inputs 5 and 45 below lie outside both and must keep the base QP.
    ctx.p().rc.zones = (char *)"10,19,b=0.5/30,39,q=35";
    // Wide ratios, so that validation's constant-QP range [11, 35] leaves the zones room.
    ctx.p().rc.ipratio = 4.0f;
    ctx.p().rc.pbratio = 4.0f;
    ASSERT_EQ(ctx.init(), 0) << ctx.all_log();
    EXPECT_EQ(start_qp(ctx, VESK_SLICE_TYPE_P, true, 0, 5), 23);
    EXPECT_EQ(start_qp(ctx, VESK_SLICE_TYPE_P, true, 0, 12), 29);  // 6 x log2(2) higher
    EXPECT_EQ(start_qp(ctx, VESK_SLICE_TYPE_I, true, 0, 33), 23);  // forced 35 shifts I (11) by the same 12
    EXPECT_EQ(start_qp(ctx, VESK_SLICE_TYPE_P, true, 0, 45), 23);
}

TEST(RateControlFrame, BFrameFollowsItsReferences)
{
    // Calls the estimate directly instead of going through a frame start, so each field it depends
    // on is set by hand: both references with their types, average QPs and POCs, then the current
    // frame.
    RcContext ctx;
    ctx.p().rc.rc_method = VESK_RC_CRF;
    ctx.p().rc.mbtree = 0;
    ASSERT_EQ(ctx.init(), 0) << ctx.all_log();
    vesk_ratecontrol_t *rc = ctx.rc();
    Pic r0(18), r1(18);
    ctx.h->fref0[0] = r0.f.get();
    ctx.h->fref1[0] = r1.f.get();
    ctx.h->i_ref0 = ctx.h->i_ref1 = 1;
    // Taken from the context after set-up, so the expected values follow whatever ratios are
    // configured.
    const double pb = rc->pb_qp_offset, ip = rc->ip_qp_offset;
    struct
    {
        int t0, t1;
        float q0, q1;
        bool ref;
        double want;
    } cases[] = {
        {VESK_TYPE_I, VESK_TYPE_P, 20.f, 30.f, false, 30 + pb},
        {VESK_TYPE_I, VESK_TYPE_P, 20.f, 30.f, true, 30 + pb / 2},
        {VESK_TYPE_P, VESK_TYPE_IDR, 28.f, 20.f, false, 28 + pb},
        {VESK_TYPE_I, VESK_TYPE_I, 20.f, 22.f, false, 21 + ip + pb},
        // Between two P frames: weighted by the other one's distance (POC 10 to 4 and 16: 6 and 6)
        {VESK_TYPE_P, VESK_TYPE_P, 26.f, 30.f, false, 28 + pb},
        {VESK_TYPE_BREF, VESK_TYPE_P, 26.f, 30.f, false, (26 - pb / 2 + 30) / 2 + pb},
    };
    for (auto &c : cases) {
        r0.f->i_type = c.t0;
        r1.f->i_type = c.t1;
        r0.f->f_qp_avg_rc = c.q0;
        r1.f->f_qp_avg_rc = c.q1;
        r0.f->i_poc = 4;
        r1.f->i_poc = 16;
        Pic enc(18), dec(18);
        ctx.h->fenc = enc.f.get();
        ctx.h->fenc->i_poc = 10;
        ctx.h->fenc->b_kept_as_ref = c.ref;
        ctx.h->sh.i_type = VESK_SLICE_TYPE_B;
        const double q = vesk_qscale2qp(vesk_rc_rate_estimate_qscale(ctx.h.get()));
        EXPECT_NEAR(q, c.want, 1e-4) << c.t0 << " " << c.t1 << " " << c.ref;
        EXPECT_NEAR(rc->qp_no_vbv, c.want, 1e-4);
    }
}

TEST(RateControlFrame, ConstantRateFactorFirstIntraFrame)
{
    RcContext ctx;
    ctx.p().rc.rc_method = VESK_RC_CRF;
    ctx.p().rc.crf = 23;
    ctx.p().rc.mbtree = 0;
    ASSERT_EQ(ctx.init(), 0) << ctx.all_log();
    Coder c(ctx.h.get());
    // Without row control each macroblock has the frame QP, so the frame average can be compared
    // with the formula directly.
    c.row_calls = false;
    // Frame end swaps the coded frame into ref, so its average QP is read from there and not from
    // dec.
    c.code({VESK_SLICE_TYPE_I, 5000, 1.0}, 0);
    // qp2qscale(crf) / 1.4: 23 - 6 x log2(1.4) = 20.09
    EXPECT_NEAR(c.ref.f->f_qp_avg_rc, 23 - 6 * log2(1.4), 1e-3);
    // The slice QP is the fractional value rounded: 20.09 becomes 20.
    EXPECT_EQ(c.qps[0], 20);
}

// Stand-in sequence: costs that swing slowly, an I frame every 50 frames.
std::vector<FrameSpec> sequence(int n, int base = 20000, double swing = 0.2)
{
    std::vector<FrameSpec> s;
    for (int i = 0; i < n; i++) {
        const int t = i % 50 == 0 ? VESK_SLICE_TYPE_I : VESK_SLICE_TYPE_P;
        const int cost = (int)(base * (1.0 + swing * sin(i / 15.0))) * (t == VESK_SLICE_TYPE_I ? 3 : 1);
        s.push_back({t, cost, 4.0});
    }
    return s;
}

// The list must not be empty, or the result is not a number. The 0.0 start keeps the sum in
// floating point.
double mean_qp(const std::vector<int> &qps) { return std::accumulate(qps.begin(), qps.end(), 0.0) / qps.size(); }

TEST(RateControlFrame, ConstantRateFactorIsMonotonic)
{
    // Starting values that the first rate factor passes whatever it yields; each later one is
    // compared with the factor before it.
    double last_qp = 0, last_bits = 1e300;
    for (float crf : {16.f, 23.f, 30.f}) {
        RcContext ctx;
        ctx.p().rc.rc_method = VESK_RC_CRF;
        ctx.p().rc.crf = crf;
        ASSERT_EQ(ctx.init(), 0) << ctx.all_log();
        Coder c(ctx.h.get());
        c.row_calls = false;
        auto seq = sequence(120);
        for (int i = 0; i < (int)seq.size(); i++)
            c.code(seq[i], i);
        const double qp = mean_qp(c.qps);
        const double bits = std::accumulate(c.sizes.begin(), c.sizes.end(), 0.0);
        EXPECT_GT(qp, last_qp) << crf;
        EXPECT_LT(bits, last_bits) << crf;
        last_qp = qp;
        last_bits = bits;
    }
}

// Average bitrate over 300 frames lands within a few percent of the target, with and without a
// VBV, whatever the cost-to-bits law of the content.
TEST(RateControlFrame, AverageBitrateMeetsTarget)
{
    struct
    {
        int bitrate;
        double k;
        int vbv;
    } cases[] = {
        {800, 4.0, 0},
        {300, 4.0, 0},
        {800, 12.0, 0},
        {800, 4.0, 1600},
    };
    for (auto &cs : cases) {
        RcContext ctx;
        ctx.p().rc.rc_method = VESK_RC_ABR;
        ctx.p().rc.bitrate = cs.bitrate;
        // Zero leaves the VBV off. The last case allows peaks of 1600 kbit/s, twice the average,
        // with a 1600 kbit buffer.
        ctx.p().rc.vbv_maxrate = cs.vbv ? cs.bitrate * 2 : 0;
        ctx.p().rc.vbv_bufsize = cs.vbv;
        ASSERT_EQ(ctx.init(), 0) << ctx.all_log();
        Coder c(ctx.h.get());
        // Row control is exercised only with a VBV; otherwise the whole frame is coded at its
        // frame QP.
        c.row_calls = cs.vbv != 0;
        auto seq = sequence(300);
        double bits = 0;
        for (int i = 0; i < (int)seq.size(); i++) {
            // Replaces the sequence's own factor. At 12 the content takes three times the bits at
            // the same scale, so rate control has to find a coarser quantiser for the same target.
            seq[i].k = cs.k;
            bits += c.code(seq[i], i);
        }
        // 300 frames at 25 fps last 12 s, so 800 kbit/s allows 9,600,000 bits.
        const double target = cs.bitrate * 1000.0 * 300 / 25;
        EXPECT_NEAR(bits / target, 1.0, 0.05) << cs.bitrate << " kbit/s, k " << cs.k << ", vbv " << cs.vbv;
        // The learning moved the window: the summary line has a rate factor.
        vesk_ratecontrol_summary(ctx.h.get());
    }
}

}  // namespace

namespace {

// The frame end writes the frame's statistics line from the frame statistics; a write error fails it.
TEST(RateControlFrame, StatisticsLineFromTheFrameEnd)
{
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char dir_template[] = "/tmp/vesk_rcf_XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    std::string name = dir + "/pass.log";
    {
        // The inner scope ends the context before the file is read back, while the name it points
        // to outlives it.
        RcContext ctx;
        ctx.p().rc.rc_method = VESK_RC_CRF;
        ctx.p().rc.mbtree = 0;
        ctx.p().rc.b_stat_write = 1;
        ctx.p().rc.psz_stat_out = name.data();
        ASSERT_EQ(ctx.init(), 0) << ctx.all_log();
        Coder c(ctx.h.get());
        c.row_calls = false;
        auto &st = ctx.h->stat.frame;
        const FrameSpec s{VESK_SLICE_TYPE_P, 8000, 1.0};
        // Split into begin and finish because the frame start clears the frame statistics; values
        // set any earlier would be lost.
        c.begin(s, 0);
        // The sum covers all macroblocks: 24.5 x 396 = 9702, which must come out in the line as an
        // average of 24.50.
        ctx.rc()->qp_sum_rc = ctx.rc()->qp_sum_aq = 24.5f * ctx.h->mb.i_mb_count;
        st.i_mb_count[P_L0] = 200;
        st.i_mb_count[B_DIRECT] = 1;  // counted with the inter types
        st.i_mb_count[P_SKIP] = 150;
        st.i_mb_count[I_16x16] = 30;
        st.i_mb_count[I_4x4] = 15;
        st.i_mv_bits = 300;
        st.i_misc_bits = 40;
        st.i_mb_count_ref[0][0] = 120;
        // Frame end groups the types: 30 + 15 = 45 intra and 200 + 1 = 201 inter, with skips kept
        // apart. The 5000 bits also become the texture bits.
        c.finish(s, 5000);
        EXPECT_EQ(st.i_mb_count_i, 45);
        EXPECT_EQ(st.i_mb_count_p, 201);
        EXPECT_EQ(st.i_mb_count_skip, 150);

        // A lost output: the frame end reports it.
        FILE *f = ctx.rc()->stats_out;
        ctx.rc()->stats_out = nullptr;
        c.begin(s, 1);
        EXPECT_EQ(vesk_ratecontrol_end(ctx.h.get(), 100, nullptr), -1);
        EXPECT_TRUE(ctx.logged(VESK_LOG_ERROR, "ratecontrol_end: stats file could not be written to\n"))
            << ctx.all_log();
        // Puts the saved file back and clears the error, so that the deletion below works on the
        // real output.
        ctx.rc()->stats_out = f;
        ctx.rc()->b_stats_write_error = 0;
        ctx.h->i_frame = 2;
        vesk_ratecontrol_delete(ctx.h.get());
    }
    std::ifstream in(name);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The leading newline ties the match to the start of a line, and the duration of 2 is the one
    // Coder gives each frame.
    EXPECT_NE(text.find("\nin:0 out:0 type:P dur:2 cpbdur:2 q:24.50 tex:5000 mv:300 misc:40 imb:45 pmb:201 smb:150 "
                        "d:- ref:120 ;\n"),
              std::string::npos)
        << text;
    std::filesystem::remove_all(dir);
}

}  // namespace
