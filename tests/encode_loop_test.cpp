// The encode loop driven against a stand-in encoder (until the encoder library is built):
// timestamps, pulldown, qpfile, timecodes, flush, interrupt, and failures at the output's end.
#include <gtest/gtest.h>

#ifndef VESK_HAVE_ENCODER
#include <cstring>
#include <deque>

#include "encode_loop.cpp"
#include "tests/filters/feed.h"
#include "tests/frontend_util.h"

using namespace vesk_test;

// ---- stand-in encoder: one NAL per frame, "F" and the timestamp, after a set delay ----

namespace {

// One global instance holds the whole encoder state, and the functions below reach it directly,
// ignoring the handle they are given. The Loop constructor replaces it with a fresh one, so a test
// must set delay or fail_open after building its Loop, or the setting is lost.
struct FakeEncoder
{
    vesk_param_t param;  // the encoder's copy
    bool fail_open = false;
    size_t delay = 0;
    std::deque<vesk_picture_t> queue;
    std::vector<vesk_picture_t> seen;  // pictures as handed in
    // Three NALs back to back: start code and S, start code and P, then two bytes ending in E.
    // Their lengths are the sizes table in vesk_encoder_headers, 5 + 5 + 2 = 12.
    uint8_t headers[12] = {0, 0, 0, 1, 'S', 0, 0, 0, 1, 'P', 0, 'E'};
    vesk_nal_t header_nals[3];
    uint8_t frame[64];
    vesk_nal_t frame_nal;
    int closed = 0;
} fake;

}  // namespace

vesk_encoder_t *vesk_encoder_open(vesk_param_t *param)
{
    if (fake.fail_open)
        return nullptr;
    // Taken at open, so it holds the parameters after the loop has adjusted them; the pulldown
    // test reads the final timebase from here.
    fake.param = *param;
    return (vesk_encoder_t *)&fake;  // an opaque handle: the loop never looks inside
}

void vesk_encoder_parameters(vesk_encoder_t *, vesk_param_t *param)
{
    *param = fake.param;
}

int vesk_encoder_headers(vesk_encoder_t *, vesk_nal_t **pp_nal, int *pi_nal)
{
    const int sizes[3] = {5, 5, 2};
    uint8_t *p = fake.headers;
    for (int i = 0; i < 3; i++) {
        fake.header_nals[i] = {};
        fake.header_nals[i].p_payload = p;
        fake.header_nals[i].i_payload = sizes[i];
        p += sizes[i];
    }
    *pp_nal = fake.header_nals;
    *pi_nal = 3;
    return 12;
}

int vesk_encoder_encode(vesk_encoder_t *, vesk_nal_t **pp_nal, int *pi_nal, vesk_picture_t *in, vesk_picture_t *out)
{
    if (in) {
        fake.seen.push_back(*in);
        fake.queue.push_back(*in);
    }
    *pi_nal = 0;
    // With an input, a picture comes out only once more than delay are queued: at delay 2 the
    // first two calls return 0 and the third emits picture 0. Without an input the delay is
    // ignored and each call drains one picture, until an empty queue gives 0.
    if (fake.queue.empty() || (in && fake.queue.size() <= fake.delay))
        return 0;
    *out = fake.queue.front();
    fake.queue.pop_front();
    out->i_dts = out->i_pts;
    // The one buffer is rewritten for each frame, so a returned payload is valid only until the
    // next encode call.
    int n = snprintf((char *)fake.frame, sizeof(fake.frame), "F%lld", (long long)out->i_pts);
    fake.frame_nal = {};
    fake.frame_nal.p_payload = fake.frame;
    fake.frame_nal.i_payload = n;
    *pp_nal = &fake.frame_nal;
    *pi_nal = 1;
    return n;
}

int vesk_encoder_delayed_frames(vesk_encoder_t *)
{
    return (int)fake.queue.size();
}

void vesk_encoder_close(vesk_encoder_t *)
{
    // A count rather than a flag, so that a second close would fail the tests expecting exactly 1.
    fake.closed++;
}

namespace {

// A run of the loop over n pictures with the given timestamps (frame index when empty).
struct Loop
{
    TempDir dir;
    Feed feed;
    std::vector<vesk_input_picture_t> pics;
    vesk_param_t param;
    vesk_frontend_opt_t opt = {};
    std::string out_name, log;
    int ret = 0;
    int interrupt_at = -1;  // frame number at which SIGINT "arrives"

    // A non-empty pts must hold at least n entries. Building a Loop also resets the encoder record
    // and both frontend flags, so results of an earlier Loop have to be checked first.
    explicit Loop(int n, std::vector<int64_t> pts = {})
    {
        fake = FakeEncoder();
        vesk_frontend_interrupted = 0;
        vesk_frontend_input_failed = 0;
        vesk_param_default(&param);
        // Constant 25 fps with a timebase of 1/25 makes one frame one tick, so frame numbers and
        // timestamps coincide by default.
        param.vfr_input = 0;
        param.fps_num = 25;
        param.fps_den = 1;
        param.timebase_num = 1;
        param.timebase_den = 25;
        param.repeat_headers = 0;  // headers written once, before the frames
        pics.resize(n);
        for (int i = 0; i < n; i++) {
            vesk_input_picture_alloc(&pics[i], VESK_CSP_I420, 4, 2);
            pics[i].i_pts = pts.empty() ? i : pts[i];
            feed.pics.push_back(pics[i]);
        }
        opt.b_progress = 0;
        out_name = dir.file("out.264");
    }
    ~Loop()
    {
        for (auto &p : pics)
            vesk_input_picture_clean(&p);
    }
    static int get_interrupting(vesk_filter_handle_t h, vesk_input_picture_t *pic, int n);
    static Loop *current;
    int go(const char *output = nullptr)
    {
        vesk_active_output = vesk_raw_output;
        vesk_output_opt_t oopt = {};
        EXPECT_EQ(vesk_active_output.open(output ? output : out_name.c_str(), &opt.p_output_handle, &oopt), 0);
        vesk_active_filter = feed.head;
        // Only the read function is swapped; the handle stays the feed, which lets
        // get_interrupting pass the call on to Feed::get.
        if (interrupt_at >= 0)
            vesk_active_filter.get_frame = get_interrupting;
        opt.p_input_handle = &feed;
        // The read callback is a static function without a Loop argument, so this has to be set
        // before the encode starts.
        current = this;
        testing::internal::CaptureStderr();
        ret = vesk_frontend_encode(&param, &opt);
        log = testing::internal::GetCapturedStderr();
        return ret;
    }
    // Reads out_name, so it is of use only after go() without an output argument.
    std::string output() const
    {
        std::vector<uint8_t> b = read_bytes(out_name);
        return std::string(b.begin(), b.end());
    }
    std::vector<int64_t> pts_seen() const
    {
        std::vector<int64_t> v;
        for (const auto &p : fake.seen)
            v.push_back(p.i_pts);
        return v;
    }
};

Loop *Loop::current;

int Loop::get_interrupting(vesk_filter_handle_t h, vesk_input_picture_t *pic, int n)
{
    // The flag is raised but the picture is still delivered, so frame interrupt_at itself reaches
    // the encoder.
    if (n == current->interrupt_at)
        vesk_frontend_interrupted = 1;
    return Feed::get(h, pic, n);
}

}  // namespace

TEST(EncodeLoop, FramesHeadersAndSummary)
{
    Loop l(5);
    fake.delay = 2;  // two frames come out only in the flush
    ASSERT_EQ(l.go(), 0) << l.log;
    // The explicit length is needed because the literal contains zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(l.output(), std::string("\0\0\0\1S\0\0\0\1P\0E", 12) + "F0F1F2F3F4");
    EXPECT_EQ(l.pts_seen(), (std::vector<int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(l.feed.released, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(l.feed.destroyed, 1);
    EXPECT_EQ(fake.closed, 1);
    EXPECT_NE(l.log.find("encoded 5 frames, "), std::string::npos) << l.log;
    EXPECT_EQ(l.log.find("aborted"), std::string::npos);
}

// Progress every frame for a short known count, then blanked; no title escape off a terminal.
TEST(EncodeLoop, ProgressLine)
{
    Loop l(5);
    l.opt.b_progress = 1;
    l.param.frame_total = 5;
    ASSERT_EQ(l.go(), 0) << l.log;
    EXPECT_NE(l.log.find("[20.0%] 1/5 frames, "), std::string::npos) << l.log;
    EXPECT_NE(l.log.find("[100.0%] 5/5 frames, "), std::string::npos) << l.log;
    EXPECT_NE(l.log.find(" kb/s, eta 0:00:00  \r"), std::string::npos) << l.log;
    EXPECT_NE(l.log.find(std::string(79, ' ') + "\r"), std::string::npos);
    EXPECT_EQ(l.log.find("\033]0;"), std::string::npos);
    EXPECT_EQ(l.log.find("vesk ["), std::string::npos);  // the product name only in the title
}

TEST(EncodeLoop, SeekAndFrameLimit)
{
    Loop l(10);
    l.opt.i_seek = 3;
    l.param.frame_total = 4;
    ASSERT_EQ(l.go(), 0) << l.log;
    // The limit counts from the seek point: four frames starting at 3 are 3 to 6, and frame 7 is
    // never requested.
    EXPECT_EQ(l.feed.got, (std::vector<int>{3, 4, 5, 6}));
    EXPECT_EQ(l.pts_seen(), (std::vector<int64_t>{0, 1, 2, 3}));
}

TEST(EncodeLoop, PulldownPattern)
{
    Loop l(6);
    l.param.fps_num = 24000;
    l.param.fps_den = 1001;
    l.opt.i_pulldown = 2;  // 32
    ASSERT_EQ(l.go(), 0) << l.log;
    // Four film frames fill five ticks of 1001/30000 s. The steps 2, 1, 1, 1 bring frame 4 to tick
    // 5, where the pattern starts again with a step of 2 to tick 7.
    EXPECT_EQ(l.pts_seen(), (std::vector<int64_t>{0, 2, 3, 4, 5, 7}));
    std::vector<int> codes;
    for (const auto &p : fake.seen)
        codes.push_back(p.i_pic_struct);
    EXPECT_EQ(codes, (std::vector<int>{6, 5, 7, 4, 6, 5}));
    EXPECT_EQ(fake.param.timebase_num, 1001u);
    EXPECT_EQ(fake.param.timebase_den, 30000u);
}

TEST(EncodeLoop, VariableRateTimestampsRepairedAndScaled)
{
    Loop l(4, {0, 2, 2, 1});
    l.param.vfr_input = 1;
    ASSERT_EQ(l.go(), 0) << l.log;
    // A timestamp not above its predecessor becomes one tick more than it: the second 2 turns into
    // 3, and the final 1, now compared with 3, into 4.
    EXPECT_EQ(l.pts_seen(), (std::vector<int64_t>{0, 2, 3, 4}));
    EXPECT_NE(l.log.find("non-strictly-monotonic pts at frame 2 (2 <= 2)"), std::string::npos) << l.log;

    Loop s(3, {0, 10, 20});
    s.param.vfr_input = 1;
    s.opt.f_pts_scale = 0.25;
    ASSERT_EQ(s.go(), 0) << s.log;
    // 10 gives 2.5 + 0.5 = 3, and 20 gives 5.5, cut to 5.
    EXPECT_EQ(s.pts_seen(), (std::vector<int64_t>{0, 3, 5}));  // x 0.25 + 0.5, truncated
}

TEST(EncodeLoop, QpfileAndTimecodes)
{
    Loop l(3);
    write_text(l.dir.file("q.txt"), "1 P 30\n");
    write_text(l.dir.file("tc.txt"), "");
    l.opt.p_qpfile = fopen(l.dir.file("q.txt").c_str(), "rb");
    // The test closes neither handle itself; the text read back below is complete only if the loop
    // has flushed or closed this file by then.
    l.opt.p_tcfile_out = fopen(l.dir.file("tc.txt").c_str(), "wb");
    l.param.fps_num = 30000;
    l.param.fps_den = 1001;
    l.param.timebase_num = 1001;
    l.param.timebase_den = 30000;
    ASSERT_EQ(l.go(), 0) << l.log;
    EXPECT_EQ(fake.seen[1].i_type, VESK_TYPE_P);
    // The field holds the QP plus one, so 30 from the qpfile arrives as 31. Frame 2 has no line
    // there and keeps the automatic type.
    EXPECT_EQ(fake.seen[1].i_qpplus1, 31);
    EXPECT_EQ(fake.seen[2].i_type, VESK_TYPE_AUTO);
    std::vector<uint8_t> tc = read_bytes(l.dir.file("tc.txt"));
    // One tick is 1001/30000 s, or 33.366667 ms.
    EXPECT_EQ(std::string(tc.begin(), tc.end()), "# timecode format v2\n0.000000\n33.366667\n66.733333\n");
}

// An interrupt ends the loop before the next read; no flush; the output is closed; success.
TEST(EncodeLoop, InterruptSkipsFlush)
{
    Loop l(10);
    fake.delay = 2;
    l.interrupt_at = 5;
    ASSERT_EQ(l.go(), 0) << l.log;
    // Pictures 0 to 5 went in. With a delay of 2 the last two are still queued, so only F0 to F3
    // were written, and skipping the flush loses 4 and 5.
    EXPECT_EQ(fake.seen.size(), 6u);
    EXPECT_EQ(l.output().substr(12), "F0F1F2F3");
    EXPECT_NE(l.log.find("aborted at input frame 6, output frame 4\n"), std::string::npos) << l.log;
    EXPECT_NE(l.log.find("encoded 4 frames"), std::string::npos) << l.log;
    EXPECT_EQ(fake.closed, 1);
}

TEST(EncodeLoop, FailuresAreNotSuccesses)
{
    {
        Loop l(3);
        fake.fail_open = true;
        EXPECT_EQ(l.go(), -1);
        EXPECT_NE(l.log.find("vesk_encoder_open failed"), std::string::npos);
        // The input chain is torn down even though no encoder was ever opened.
        EXPECT_EQ(l.feed.destroyed, 1);
    }
    if (!access("/dev/full", W_OK)) {
        Loop l(3);
        EXPECT_EQ(l.go("/dev/full"), -1);  // the bytes reach the device only at close
        EXPECT_NE(l.log.find("could not finish writing the output file"), std::string::npos) << l.log;
        EXPECT_EQ(l.log.find("encoded "), std::string::npos) << l.log;
    }
    {
        Loop l(3);
        // Set after construction, since the constructor clears it.
        vesk_frontend_input_failed = 1;  // as after a damaged frame
        EXPECT_EQ(l.go(), -1);
        EXPECT_NE(l.log.find("the input is damaged"), std::string::npos) << l.log;
        EXPECT_EQ(l.log.find("encoded "), std::string::npos) << l.log;
    }
    {
        Loop l(3);
        // A frame lasts 1/25 s and a tick 1/10 s, so a frame is 10/25 of a tick, which truncates
        // to 0.
        l.param.timebase_den = 10;  // coarser than a frame at 25 fps
        EXPECT_EQ(l.go(), -1);
        EXPECT_NE(l.log.find("ticks_per_frame invalid: 0"), std::string::npos) << l.log;
    }
}
#endif
