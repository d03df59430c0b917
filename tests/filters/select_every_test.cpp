// select_every filter: patterns against the frames they ask for, the rate, count and time-base
// products (in 64 bits, reduced, refused when too large), rebuilt timestamps, and a lossless
// encode that decodes to the selected frames.
#include <gtest/gtest.h>

#include "feed.h"
#include "lossless.h"

using namespace vesk_test;

namespace {

struct Selected
{
    int ret;
    std::string log;
    vesk_stream_info_t info;
    std::vector<int> frames;  // the first sample of each frame that came out
    std::vector<int64_t> pts;
};

// select_every over a feed of `count` numbered 4x2 frames (durations 1, 2, 3, ...), asked for
// `want` output frames.
Selected select(const char *opts, vesk_stream_info_t info, int count, int want)
{
    vesk_filter_register_all();
    Feed feed;
    for (int i = 0; i < count; i++) {
        vesk_input_picture_t pic;
        EXPECT_EQ(vesk_input_picture_alloc(&pic, VESK_CSP_I420, 4, 2), 0);
        pic.p_plane[0][0] = (uint8_t)i;
        pic.i_duration = i + 1;
        feed.pics.push_back(pic);
    }
    vesk_param_t param;
    vesk_param_default(&param);
    Selected s;
    testing::internal::CaptureStderr();
    s.ret = feed.init(vesk_filter_select_every, &info, &param, opts);
    s.log = testing::internal::GetCapturedStderr();
    s.info = info;
    if (!s.ret) {
        for (int n = 0; n < want; n++) {
            vesk_input_picture_t out;
            if (feed.head.get_frame(feed.handle, &out, n))
                break;
            s.frames.push_back(out.p_plane[0][0]);
            s.pts.push_back(out.i_pts);
            EXPECT_EQ(feed.head.release_frame(feed.handle, &out, n), 0);
        }
    }
    // A refusal after the cache was set up leaves the cache in the chain.
    if (feed.handle != &feed) {
        feed.head.destroy(feed.handle);
        EXPECT_EQ(feed.destroyed, 1);
    }
    for (vesk_input_picture_t &p : feed.pics)
        vesk_input_picture_clean(&p);
    return s;
}

vesk_stream_info_t stream(uint32_t fps_num, uint32_t fps_den, int frame_count, int vfr = 0, uint32_t tb_num = 0,
                          uint32_t tb_den = 0)
{
    vesk_stream_info_t info = {};
    info.i_csp = VESK_CSP_I420;
    info.i_width = 4;
    info.i_height = 2;
    info.i_fps_num = (int)fps_num;
    info.i_fps_den = (int)fps_den;
    info.i_frame_count = frame_count;
    info.b_vfr = vfr;
    info.i_timebase_num = (int)tb_num;
    info.i_timebase_den = (int)tb_den;
    return info;
}

}  // namespace

TEST(SelectEvery, PatternsRatesAndCounts)
{
    using V = std::vector<int>;
    struct Case { const char *opts; vesk_stream_info_t in; uint32_t fps_num, fps_den; int count; V frames; };
    const Case cases[] = {
        {"2,0", stream(30, 1, 20), 15, 1, 10, {0, 2, 4, 6, 8}},
        // Inverse telecine: 4 of 5 frames, the rate times 4/5, reduced.
        {"5,0,1,3,4", stream(30000, 1001, 20), 24000, 1001, 16, {0, 1, 3, 4, 5, 6, 8, 9}},
        {"4,0,2", stream(30, 1, 9), 15, 1, 4, {0, 2, 4, 6, 8}},
        // Reversal asks for frames backwards: a cache of 4 frames lies in front.
        {"4,3,2,1,0", stream(30, 1, 8), 30, 1, 8, {3, 2, 1, 0, 7, 6, 5, 4}},
        {"3,0,2", stream(30, 1, 9), 20, 1, 6, {0, 2, 3, 5, 6, 8}},
        // Every frame twice: the rate doubles; the repeated frame comes from a cache of 1.
        {"1,0,0", stream(25, 1, 3), 50, 1, 6, {0, 0, 1, 1, 2, 2}},
        // Products of 64 bits reduced back into 32.
        {"3000000,0,1", stream(3000000000u, 1001, 0), 2000, 1001, 0, {0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts);
        Selected s = select(c.opts, c.in, 20, 8);
        ASSERT_EQ(s.ret, 0) << s.log;
        EXPECT_EQ((uint32_t)s.info.i_fps_num, c.fps_num);
        EXPECT_EQ((uint32_t)s.info.i_fps_den, c.fps_den);
        EXPECT_EQ(s.info.i_frame_count, c.count);
        ASSERT_GE(s.frames.size(), c.frames.size());
        EXPECT_EQ(V(s.frames.begin(), s.frames.begin() + c.frames.size()), c.frames);
    }
}

TEST(SelectEvery, RefusedPatternsAndProducts)
{
    std::string many = "2";
    for (int i = 0; i < 101; i++)
        many += ",0";
    struct Case { std::string opts; vesk_stream_info_t in; const char *message; };
    const Case cases[] = {
        {"", stream(30, 1, 0), "no step size provided"},
        {"0,0", stream(30, 1, 0), "invalid step `0'"},
        {"x,0", stream(30, 1, 0), "invalid step `x'"},
        {"3", stream(30, 1, 0), "no offsets supplied"},
        {"3,3", stream(30, 1, 0), "invalid offset `3'"},
        {"3,-1", stream(30, 1, 0), "invalid offset `-1'"},
        {many, stream(30, 1, 0), "max pattern size 100 reached"},
        {"1,0,0", stream(3000000000u, 1, 0), "frame rate 6000000000/1 does not fit 32 bits"},
        {"1,0,0", stream(25, 1, 0, 1, 1, 3000000000u), "timebase 1/6000000000 does not fit 32 bits"},
        {"1,0,0,0", stream(25, 1, 2000000000), "frame count 6000000000 is too large"},
        // A pattern that jumps back 2*10^9 frames: its cache would take all memory.
        {"2000000000,1999999999,0", stream(30, 1, 0),
         "pattern `2000000000,1999999999,0' needs a cache of 2000000000 frames of 4x2 ("},
    };
    for (const Case &c : cases) {
        Selected s = select(c.opts.c_str(), c.in, 4, 0);
        EXPECT_EQ(s.ret, -1) << c.message;
        EXPECT_NE(s.log.find(std::string("select_every [error]: ") + c.message), std::string::npos) << s.log;
    }
    Selected big = select("2000000000,1999999999,0", stream(30, 1, 0), 4, 0);
    EXPECT_NE(big.log.find("MiB), more than the limit of 4096 MiB\n"), std::string::npos) << big.log;
}

// With variable-frame-rate input the timestamps become the running sum of the kept frames'
// durations, and the time base grows by step / length.
TEST(SelectEvery, TimestampsOfVariableRateInput)
{
    Selected s = select("3,0,2", stream(30, 1, 9, 1, 1, 90), 9, 6);
    ASSERT_EQ(s.ret, 0) << s.log;
    EXPECT_EQ(s.frames, (std::vector<int>{0, 2, 3, 5, 6, 8}));
    // Durations are frame number + 1: 1, 3, 4, 6, 7.
    EXPECT_EQ(s.pts, (std::vector<int64_t>{0, 1, 4, 8, 14, 21}));
    EXPECT_EQ(s.info.i_timebase_num, 1);
    EXPECT_EQ(s.info.i_timebase_den, 60);
}

TEST(SelectEvery, LosslessEncodeDecodesToTheSelectedFrames)
{
    std::string clip = media("foreman_cif_60f.y4m");
    std::vector<Frame> all = y4m_frames(clip, 352, 288, 9), expect;
    for (int n : {0, 2, 3, 5, 6, 8})
        expect.push_back(all[n]);
    std::vector<uint8_t> decoded = lossless_decode({"--frames", "6", "--vf", "select_every:3,0,2", clip});
    EXPECT_EQ(decoded.size(), 6u * 352 * 288 * 3 / 2);
    EXPECT_TRUE(decoded == planar_bytes(expect));
}
