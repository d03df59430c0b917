// VBV and HRD: the buffer under the plan over stand-in sequences, filler, underflow, the row-level
// quantiser's bounds, the level's size limit and the HRD timing of each frame.
#include <gtest/gtest.h>

#include <cmath>

#include "encode_fixture.h"
#include "ratecontrol_frame_fixture.h"

namespace {

// Constant bitrate with NAL HRD: 1000 kbit/s through a 1000 kbit buffer at 25 fps.
struct Cbr : RcContext
{
    explicit Cbr(int nal_hrd = 2, int lookahead = 40)
    {
        p().rc.rc_method = VESK_RC_ABR;
        p().rc.bitrate = 1000;
        p().rc.vbv_maxrate = 1000;
        p().rc.vbv_bufsize = 1000;
        p().rc.rc_lookahead = lookahead;
        p().nal_hrd = nal_hrd;
    }
};

// A buffer model from the frame sizes alone, as a decoder's buffer would see them.
struct BufferCheck
{
    double size, rate_per_frame, fill;
    int min_filler;
    bool underflow = false, overflow = false;
    void frame(int bits, int filler_bytes)
    {
        fill -= bits;
        underflow |= fill < 0;
        fill += rate_per_frame;
        if (filler_bytes)
            fill -= std::max(filler_bytes, min_filler) * 8.0;
        overflow |= fill > size + 1e-6;
        fill = std::min(fill, size);
    }
};

TEST(RateControlVbv, BufferHoldsUnderThePlan)
{
    // Calm content, a run of costly frames, then nearly static content that needs filler.
    for (int lookahead : {40, 0}) {
        Cbr ctx(2, lookahead);
        ASSERT_EQ(ctx.init(), 0) << ctx.all_log();
        const auto &vui = ctx.h->sps->vui;
        ASSERT_EQ(2.0 * vui.num_units_in_tick / vui.time_scale, 0.04);
        Coder c(ctx.h.get());
        BufferCheck b{1e6, 40000, ctx.p().rc.vbv_init * 1e6, 6 - ctx.p().annexb};
        double last_removal = -1;
        int filler_frames = 0;
        for (int i = 0; i < 240; i++) {
            const int cost = i < 60 ? 15000 : i < 120 ? 90000 : 400;
            const int t = i % 60 == 0 ? VESK_SLICE_TYPE_I : VESK_SLICE_TYPE_P;
            if (i % 60 == 0)
                vesk_ratecontrol_hrd_fullness(ctx.h.get());
            const int bits = c.code({t, cost * (t == VESK_SLICE_TYPE_I ? 3 : 1), 6.0}, i);
            b.frame(bits, c.fillers.back());
            filler_frames += c.fillers.back() > 0;
            // The row control keeps every row within the step of the previous one, going down.
            for (int y = 1; y < c.rows; y++)
                EXPECT_GE(c.ref.row_qp[y], c.ref.row_qp[y - 1] - ctx.p().rc.qpstep - 1e-4) << i << " " << y;
            const vesk_hrd_t &hrd = c.enc.f->hrd_timing;
            EXPECT_GT(hrd.cpb_removal_time, last_removal);
            EXPECT_LE(hrd.cpb_final_arrival_time, hrd.cpb_removal_time + 1e-9) << "late frame " << i;
            last_removal = hrd.cpb_removal_time;
        }
        EXPECT_FALSE(b.underflow) << "lookahead " << lookahead;
        EXPECT_FALSE(b.overflow) << "lookahead " << lookahead;
        EXPECT_GT(filler_frames, 60) << "static content keeps a constant-bitrate buffer full with filler";
        EXPECT_EQ(ctx.rc()->filler_bits_done % 8, 0);
        for (auto &l : ctx.log)
            EXPECT_EQ(l.text.find("VBV underflow"), std::string::npos) << l.text;
    }
}

TEST(RateControlVbv, FillerUnderflowAndTiming)
{
    Cbr ctx;
    ASSERT_EQ(ctx.init(), 0) << ctx.all_log();
    vesk_encoder_t *h = ctx.h.get();
    vesk_ratecontrol_t *rc = ctx.rc();
    const int64_t ts = h->sps->vui.time_scale;
    Pic enc(18), dec(18);
    h->fenc = enc.f.get();
    h->fdec = dec.f.get();
    h->sh.i_type = VESK_SLICE_TYPE_P;
    h->fenc->i_cpb_duration = 2;
    rc->mb_count = h->mb.i_mb_count;
    const int min_filler = 6 - ctx.p().annexb;

    // A full buffer and a 100-bit frame: 40000 - 100 bits too many, in whole bytes.
    rc->vbv_fill_exact = (int64_t)1e6 * ts;
    int filler = -1;
    h->i_frame = 0;
    h->fenc->i_frame = 0;
    h->initial_cpb_removal_delay = 90000;
    ASSERT_EQ(vesk_ratecontrol_end(h, 100, &filler), 0);
    EXPECT_EQ(filler, (40000 - 100 + 7) / 8);
    EXPECT_EQ(rc->vbv_fill_exact, (int64_t)1e6 * ts + (40000 - 100) * ts - filler * 8 * ts);
    EXPECT_EQ(rc->filler_bits_done, filler * 8);
    // The first frame's timing: removal after the initial delay, arrival of its bits and filler.
    EXPECT_DOUBLE_EQ(h->fenc->hrd_timing.cpb_removal_time, 1.0);
    EXPECT_DOUBLE_EQ(h->fenc->hrd_timing.cpb_final_arrival_time, (100 + filler * 8) / 1e6);

    // One bit too many still costs a whole filler unit in the timing.
    rc->vbv_fill_exact = (int64_t)1e6 * ts - 40000 * ts + 1 * ts + 100 * ts;
    const double arrival = rc->prev_final_arrival;
    h->i_frame = 1;
    h->fenc->i_frame = 1;
    h->fenc->i_cpb_delay = 2;
    ASSERT_EQ(vesk_ratecontrol_end(h, 100, &filler), 0);
    EXPECT_EQ(filler, 1);
    EXPECT_DOUBLE_EQ(h->fenc->hrd_timing.cpb_final_arrival_time, arrival + (100 + 8 * min_filler) / 1e6);
    EXPECT_DOUBLE_EQ(h->fenc->hrd_timing.cpb_initial_arrival_time, arrival);  // constant bitrate: back to back
    EXPECT_DOUBLE_EQ(h->fenc->hrd_timing.cpb_removal_time, 1.0 + 2.0 / ts);

    // A frame larger than the buffer holds: warning, empty, then one frame of input.
    rc->vbv_fill_exact = 500000 * ts;
    h->i_frame = 2;
    h->fenc->i_frame = 2;
    ASSERT_EQ(vesk_ratecontrol_end(h, 700000, &filler), 0);
    EXPECT_TRUE(ctx.logged(VESK_LOG_WARNING, "VBV underflow (frame 2, -200000 bits)\n")) << ctx.all_log();
    EXPECT_EQ(filler, 0);
    EXPECT_EQ(rc->vbv_fill_exact, 40000 * ts);
}

TEST(RateControlVbv, VariableBitrateTimingWaitsForTheEarliestArrival)
{
    Cbr ctx(1);
    ctx.p().rc.bitrate = 500;
    ASSERT_EQ(ctx.init(), 0) << ctx.all_log();
    vesk_encoder_t *h = ctx.h.get();
    vesk_ratecontrol_t *rc = ctx.rc();
    const double ts = h->sps->vui.time_scale;
    Pic enc(18), dec(18);
    h->fenc = enc.f.get();
    h->fdec = dec.f.get();
    h->sh.i_type = VESK_SLICE_TYPE_P;
    h->fenc->i_cpb_duration = 2;
    h->initial_cpb_removal_delay = 4500;
    h->initial_cpb_removal_delay_offset = 900;
    int filler;
    for (int i = 0; i < 3; i++) {
        h->i_frame = i;
        h->fenc->i_frame = i;
        h->fenc->i_cpb_delay = 2 * i;
        h->fenc->i_dpb_output_delay = 4;
        ASSERT_EQ(vesk_ratecontrol_end(h, 1000, &filler), 0);
        const vesk_hrd_t &t = h->fenc->hrd_timing;
        const double removal = 0.05 + 2 * i / ts;
        EXPECT_DOUBLE_EQ(t.cpb_removal_time, removal);
        // Small frames: each arrives no earlier than removal - (delay + offset) / 90 kHz.
        const double initial = i == 0 ? 0.0 : removal - (4500 + 900) / 90000.0;
        EXPECT_NEAR(t.cpb_initial_arrival_time, initial, 1e-12) << i;
        EXPECT_NEAR(t.cpb_final_arrival_time, initial + 1000 / 1e6, 1e-12);
        EXPECT_DOUBLE_EQ(t.dpb_output_time, removal + 4 / ts);
        EXPECT_EQ(filler, 0);  // no filler without the constant-bitrate flag
    }
    EXPECT_EQ(rc->filler_bits_done, 0);
}

TEST(RateControlVbv, BufferingPeriodDelay)
{
    Cbr ctx;
    ASSERT_EQ(ctx.init(), 0) << ctx.all_log();
    vesk_encoder_t *h = ctx.h.get();
    const int64_t ts = h->sps->vui.time_scale;
    // Half a second of input at 1 Mbit/s.
    ctx.rc()->vbv_fill_exact = 500000 * ts;
    vesk_ratecontrol_hrd_fullness(h);
    EXPECT_EQ(h->initial_cpb_removal_delay, 45000);
    EXPECT_EQ(h->initial_cpb_removal_delay_offset, 90000 - 45000);
    ctx.rc()->vbv_fill_exact = 2000000 * ts;
    vesk_ratecontrol_hrd_fullness(h);
    // The amounts are printed in units of the tick divisor: 2000000 x 20000 / 10^6.
    EXPECT_TRUE(ctx.logged(VESK_LOG_WARNING, "CPB overflow: 40000 bits in a 20000-bit buffer\n")) << ctx.all_log();
}

TEST(RateControlVbv, LevelSizeLimit)
{
    struct
    {
        int level;
        int nal_hrd;
        int profile;
        double first, later;
    } cases[] = {
        // Level 4.1 with HRD: MinCR 4 instead of 2; max_mb_rate 245760
        {41, 1, 0, 384 * 8 * (245760 / 172.0) / 4, 384 * 8 * 0.04 * 245760 / 4},
        {41, 0, 0, 384 * 8 * (245760 / 172.0) / 2, 384 * 8 * 0.04 * 245760 / 2},
        // Level 2: the picture (396 macroblocks) exceeds 11880 / 172
        {20, 0, 0, 384 * 8 * 396 / 2.0, 384 * 8 * 0.04 * 11880 / 2},
        {41, 0, 110, 1e9, 1e9},
    };
    for (auto &c : cases) {
        Cbr ctx(c.nal_hrd);
        ctx.p().level = c.level;
        ASSERT_EQ(ctx.init(), 0) << ctx.all_log();
        if (c.profile)
            ctx.h->sps->profile_idc = c.profile;
        Coder coder(ctx.h.get());
        coder.code({VESK_SLICE_TYPE_I, 10000, 1.0}, 0);
        EXPECT_DOUBLE_EQ(ctx.rc()->frame_bits_max, c.first) << c.level << " " << c.nal_hrd;
        coder.code({VESK_SLICE_TYPE_P, 10000, 1.0}, 1);
        EXPECT_NEAR(ctx.rc()->frame_bits_max, c.later, 1e-6 * c.later) << c.level << " " << c.nal_hrd;
    }
}

// Rows that come out far smaller than planned lower the QP, but never by more than the step per
// row nor below the frame's QP without the VBV; rows far larger raise it.
TEST(RateControlVbv, RowControlBounds)
{
    Cbr ctx;
    ctx.p().rc.vbv_maxrate = 2000;  // average bitrate below the maximum: no constant-bitrate lowering
    ctx.p().rc.vbv_bufsize = 300;   // under four frames of input
    ctx.p().nal_hrd = 0;
    ctx.p().rc.qpstep = 2;
    ASSERT_EQ(ctx.init(), 0) << ctx.all_log();
    ASSERT_FALSE(ctx.rc()->is_vbv_min_rate);
    Coder c(ctx.h.get());
    for (int i = 0; i < 20; i++)
        c.code({i ? VESK_SLICE_TYPE_P : VESK_SLICE_TYPE_I, 20000, 4.0}, i);
    // Now a frame of the same cost that takes a twentieth of the bits.
    c.code({VESK_SLICE_TYPE_P, 20000, 0.2}, 20);
    const float frame_qp = ctx.rc()->qp_no_vbv;
    for (int y = 1; y < c.rows; y++) {
        EXPECT_GE(c.ref.row_qp[y], c.ref.row_qp[y - 1] - 2 - 1e-4f) << y;
        EXPECT_GE(c.ref.row_qp[y], frame_qp - 1e-4f) << y;
    }
    // And one that takes ten times the bits: the QP climbs within the frame.
    c.code({VESK_SLICE_TYPE_P, 20000, 40.0}, 21);
    EXPECT_GT(c.ref.row_qp[c.rows - 1], c.ref.row_qp[0] + 2);
}

// The timing handed back with whole encodes of a clip at a constant frame rate: removals one
// frame apart in coding order through every buffering period (refresh keyframes, which start
// theirs inside the lookahead's count of delays, and IDR frames), every frame complete by its
// removal and output no earlier.
TEST(RateControlVbv, OutputTimingOfWholeEncodes)
{
    const Options vbv = {{"bitrate", "600"}, {"vbv-maxrate", "600"}, {"vbv-bufsize", "600"}, {"nal-hrd", "vbr"}};
    const std::pair<const char *, Options> cases[] = {
        {"keyframes", {{"keyint", "6"}}},
        {"intra refresh", {{"intra-refresh", "1"}, {"keyint", "6"}}},
        {"intra refresh, frame threads, constant bitrate",
         {{"intra-refresh", "1"}, {"keyint", "6"}, {"threads", "3"}, {"nal-hrd", "cbr"}}},
    };
    const std::vector<Yuv> pictures = media_pictures("mobile_cif_30f.y4m", 0, 20);
    ASSERT_EQ(pictures.size(), 20u);
    for (const auto &[label, extra] : cases) {
        SCOPED_TRACE(label);
        Options options = vbv;
        options.insert(options.end(), extra.begin(), extra.end());
        Encoded e;
        ASSERT_TRUE(encode_pictures(pictures, options, &e));
        ASSERT_EQ(e.output_timing.size(), pictures.size());
        for (size_t i = 0; i < e.output_timing.size(); i++) {
            const vesk_hrd_t &t = e.output_timing[i];
            if (i)
                EXPECT_NEAR(t.cpb_removal_time - e.output_timing[i - 1].cpb_removal_time, 1 / 30.0, 1e-9) << i;
            EXPECT_LE(t.cpb_final_arrival_time, t.cpb_removal_time + 1e-9) << i;
            EXPECT_GE(t.dpb_output_time, t.cpb_removal_time) << i;
        }
    }
}

}  // namespace
