// Cache filter: the window of frames it keeps and refills, the end of the previous filter, and
// frames passed on unchanged whatever their layout and size.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "feed.h"
#include "tests/frontend_util.h"

using namespace vesk_test;

namespace {

struct Cached
{
    Feed feed;
    std::vector<vesk_input_picture_t> pics;

    // `count` frames of the layout whose bytes are random, seeded by the frame number.
    Cached(int csp, int w, int h, int count, const char *size)
    {
        for (int n = 0; n < count; n++) {
            vesk_input_picture_t pic;
            EXPECT_EQ(vesk_input_picture_alloc(&pic, csp, w, h), 0);
            std::mt19937 rng(n);
            for_each_row(pic, [&rng](uint8_t *p, int bytes) {
                for (int k = 0; k < bytes; k++)
                    p[k] = (uint8_t)rng();
            });
            pic.i_pts = 100 + n;
            pic.i_duration = n + 1;
            pics.push_back(pic);
        }
        feed.pics = pics;
        vesk_stream_info_t info = stream_info(csp, w, h);
        vesk_param_t param;
        vesk_param_default(&param);
        EXPECT_EQ(feed.init(vesk_filter_cache, &info, &param, size), 0);
    }
    // Whether frame n comes out with the feed's bytes and timing (-1 when it does not come out).
    int get(int n, std::string *log = nullptr)
    {
        vesk_input_picture_t out;
        testing::internal::CaptureStderr();
        int ret = feed.head.get_frame(feed.handle, &out, n);
        std::string err = testing::internal::GetCapturedStderr();
        if (log)
            *log = err;
        if (ret)
            return -1;
        const vesk_input_picture_t &in = pics[n];
        int same = out.i_csp == in.i_csp && out.i_width == in.i_width && out.i_height == in.i_height &&
                   out.i_pts == in.i_pts && out.i_duration == in.i_duration && samples(out) == samples(in);
        EXPECT_EQ(feed.head.release_frame(feed.handle, &out, n), 0);
        return same;
    }
    ~Cached()
    {
        if (feed.handle != &feed)
            feed.head.destroy(feed.handle);
        for (vesk_input_picture_t &p : pics)
            vesk_input_picture_clean(&p);
    }
};

}  // namespace

TEST(CacheFilter, WindowAndRefill)
{
    Cached c(VESK_CSP_I420, 16, 8, 12, "4");
    ASSERT_NE(c.feed.handle, &c.feed);
    for (int n = 0; n < 3; n++)
        EXPECT_EQ(c.get(n), 1) << n;
    EXPECT_EQ(c.get(1), 1);  // backwards within the window
    EXPECT_EQ(c.feed.got, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(c.feed.released, (std::vector<int>{0, 1, 2, 3}));
    c.feed.got.clear();
    EXPECT_EQ(c.get(10), 1);
    EXPECT_EQ(c.feed.got, (std::vector<int>{7, 8, 9, 10}));
    std::string log;
    vesk_frontend_input_failed = 0;
    EXPECT_EQ(c.get(6, &log), -1);
    EXPECT_EQ(log, "cache [error]: frame 6 is before first cached frame 7 \n");
    EXPECT_EQ(vesk_frontend_input_failed, 1);  // a failure, not the end of the input
    vesk_frontend_input_failed = 0;
    for (int n = 7; n <= 10; n++)
        EXPECT_EQ(c.get(n), 1) << n;
    c.feed.got.clear();
    EXPECT_EQ(c.get(11), 1);  // one step on: one frame read
    EXPECT_EQ(c.feed.got, std::vector<int>{11});
}

// When the previous filter ends, the frames before its end stay available; nothing is read again.
TEST(CacheFilter, EndOfThePreviousFilter)
{
    Cached c(VESK_CSP_I420, 16, 8, 5, "4");
    EXPECT_EQ(c.get(3), 1);
    EXPECT_EQ(c.get(6), -1);
    EXPECT_EQ(c.feed.got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    for (int n = 3; n <= 4; n++)
        EXPECT_EQ(c.get(n), 1) << n;
    EXPECT_EQ(c.get(5), -1);
    EXPECT_EQ(c.feed.got.size(), 6u);
}

TEST(CacheFilter, FramesPassUnchanged)
{
    struct Case { int csp, w, h; };
    const int hi = VESK_CSP_HIGH_DEPTH;
    for (const Case &k : {Case{VESK_CSP_I420, 152, 100}, Case{VESK_CSP_I420, 2, 2}, Case{VESK_CSP_I420 | hi, 6, 4},
                          Case{VESK_CSP_NV12, 4, 2}, Case{VESK_CSP_I422, 10, 3}, Case{VESK_CSP_I444, 7, 5},
                          Case{VESK_CSP_BGR, 5, 1}, Case{VESK_CSP_BGRA | VESK_CSP_VFLIP, 3, 3},
                          Case{VESK_CSP_YV12, 352, 288}}) {
        SCOPED_TRACE(testing::Message() << k.csp << " " << k.w << "x" << k.h);
        Cached c(k.csp, k.w, k.h, 6, "3");
        for (int n : {0, 2, 1, 4, 3, 5})
            EXPECT_EQ(c.get(n), 1) << n;
    }
}

// A window whose pictures would take more than 4 GiB is refused before anything is allocated.
TEST(CacheFilter, WindowBeyondTheMemoryLimit)
{
    for (const char *size : {"100000", "2000000000"}) {
        Feed feed;
        vesk_stream_info_t info = stream_info(VESK_CSP_I420, 352, 288);
        vesk_param_t param;
        vesk_param_default(&param);
        testing::internal::CaptureStderr();
        EXPECT_EQ(feed.init(vesk_filter_cache, &info, &param, size), -1) << size;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.rfind(std::string("cache [error]: a cache of ") + size + " frames of 352x288 takes ", 0), 0u) << log;
        EXPECT_NE(log.find(" MiB, more than the limit of 4096 MiB\n"), std::string::npos) << log;
        EXPECT_EQ(feed.handle, &feed);
    }
}

TEST(CacheFilter, NoWindowNoFilter)
{
    for (const char *size : {"0", "-3", "", "x"}) {
        Cached c(VESK_CSP_I420, 4, 2, 1, size);
        EXPECT_EQ(c.feed.handle, &c.feed) << size;
    }
}
