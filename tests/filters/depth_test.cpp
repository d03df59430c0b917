// Depth filter (16-bit to 8-bit dithering) and fix_vfr_pts timestamps.
#include <gtest/gtest.h>

#include <cstring>

#include "feed.h"
#include "frontend.h"
#include "tests/frontend_util.h"

using namespace vesk_test;

namespace {

// Dithers a w x h plane of one constant 16-bit value; the 8-bit result row by row.
std::vector<uint8_t> dither_constant(uint16_t value, int w, int h)
{
    std::vector<uint16_t> src(w * h, value);
    std::vector<uint8_t> dst(w * h);
    // The error row starts at zero for each plane, so no result depends on an earlier call.
    std::vector<int16_t> err(w + 1);
    vesk_depth_dither_plane(dst.data(), w, src.data(), w, w, h, 1, err.data());
    return dst;
}

}  // namespace

TEST(DepthFilter, DitherOfConstantPlanes)
{
    // 0x8080 is 128 * 257 and 0xFFFF is 255 * 257, so these values match an 8-bit level exactly
    // and every sample must come out at that level. The first element names the pair type for the
    // bare braces after it.
    for (auto [value, out] : {std::pair<uint16_t, int>{0x8080, 128}, {0xFFFF, 255}, {0, 0}})
        for (uint8_t v : dither_constant(value, 8, 4))
            ASSERT_EQ(v, out) << std::hex << value;
    // 0x8000 lies between 127 and 128: the first row rounds to 128, the error then mixes in 127s.
    std::vector<uint8_t> d = dither_constant(0x8000, 8, 4);
    // On the scale where level v is v * 257, 0x8000 is 129 above level 127 (32639) and 128 below
    // level 128 (32896), so 128 is nearer by one.
    for (int x = 0; x < 8; x++)
        EXPECT_EQ(d[x], 128) << x;
    // The last sample of the row has no error above-right of it, so it stays at 128.
    const uint8_t second[8] = {128, 127, 128, 127, 128, 127, 128, 128};
    EXPECT_EQ(memcmp(d.data() + 8, second, 8), 0);
    int n127 = 0;
    // The third and fourth rows are not tied to a pattern, only to the two neighbouring levels.
    for (uint8_t v : d) {
        EXPECT_TRUE(v == 127 || v == 128);
        n127 += v == 127;
    }
    EXPECT_GT(n127, 0);
}

TEST(DepthFilter, InitChoices)
{
    vesk_param_t param;
    vesk_param_default(&param);
    // The field enters tells whether init must put the filter into the chain; a return of 0 alone
    // does not, since 8-bit input also succeeds.
    struct Case { int csp; const char *opts; int ret; int enters; const char *message; };
    const int hi = VESK_CSP_HIGH_DEPTH;
    // Without options the target is 8 bits. An unknown option name gets the same refusal as a
    // depth out of range.
    const Case cases[] = {
        {VESK_CSP_I420 | hi, "bit_depth=8", 0, 1, ""},
        {VESK_CSP_NV12 | hi, "8", 0, 1, ""},
        {VESK_CSP_I420, "bit_depth=8", 0, 0, ""},  // already 8-bit: nothing to do
        {VESK_CSP_I420 | hi, nullptr, 0, 1, ""},
        {VESK_CSP_I420 | hi, "bit_depth=10", -1, 0, "this build supports only bit depth 8"},
        {VESK_CSP_I420 | hi, "bit_depth=20", -1, 0, "unsupported bit depth conversion."},
        {VESK_CSP_I420 | hi, "depth=8", -1, 0, "unsupported bit depth conversion."},
        {VESK_CSP_RGB | hi, "bit_depth=8", -1, 0, "unsupported colorspace."},
    };
    for (const Case &c : cases) {
        Feed feed;
        vesk_stream_info_t info = stream_info(c.csp, 16, 16);
        testing::internal::CaptureStderr();
        int ret = feed.init(vesk_filter_depth, &info, &param, c.opts);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ret, c.ret) << c.opts;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_EQ(feed.handle != &feed, (bool)c.enters) << (c.opts ? c.opts : "none");
        if (c.enters) {
            // Init clears the high depth flag in the shared info, so a filter set up next sees an
            // 8-bit stream.
            EXPECT_EQ(info.i_csp, c.csp & ~hi);
            feed.head.destroy(feed.handle);
            EXPECT_EQ(feed.destroyed, 1);
        }
    }
}

// Foreman frames made 16-bit (v * 257) dither back to exactly their 8-bit samples, also NV12.
TEST(DepthFilter, SixteenBitForemanBackToEightBits)
{
    OpenedInput in(vesk_y4m_input, media("foreman_cif_60f.y4m"), input_opt());
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.read(10), 0);
    const int w = 352, h = 288;
    const std::vector<uint8_t> i420 = samples(in.pic);
    for (int csp : {VESK_CSP_I420, VESK_CSP_NV12}) {
        // The same samples serve as the source of the 16-bit picture and as the expected result.
        std::vector<uint8_t> want = i420;
        if (csp == VESK_CSP_NV12) {  // U and V interleaved after the luma
            const size_t luma = (size_t)w * h, quarter = luma / 4;
            // With 352x288, luma is 101376 and quarter 25344: the first V sample moves from 126720
            // to 101377, right after the first U sample.
            for (size_t i = 0; i < quarter; i++) {
                want[luma + 2 * i] = i420[luma + i];
                want[luma + 2 * i + 1] = i420[luma + quarter + i];
            }
        }
        vesk_input_picture_t wide;
        ASSERT_EQ(vesk_input_picture_alloc(&wide, csp | VESK_CSP_HIGH_DEPTH, w, h), 0);
        size_t k = 0;
        // The index k runs on over rows and planes, so the rows must come in the plane order of
        // want. A row holds bytes / 2 samples, and 255 * 257 = 65535 still fits 16 bits.
        for_each_row(wide, [&](uint8_t *p, int bytes) {
            for (int x = 0; x < bytes / 2; x++)
                ((uint16_t *)p)[x] = (uint16_t)(want[k++] * 257);
        });
        Feed feed;
        feed.pics.push_back(wide);
        vesk_param_t param;
        vesk_param_default(&param);
        vesk_stream_info_t info = stream_info(wide.i_csp, w, h);
        ASSERT_EQ(feed.init(vesk_filter_depth, &info, &param, "bit_depth=8"), 0);
        vesk_input_picture_t out;
        ASSERT_EQ(feed.head.get_frame(feed.handle, &out, 0), 0);
        EXPECT_EQ(out.i_csp, csp);
        // The picture out is compared before the filter is destroyed and is not cleaned here; the
        // test cleans only its own wide.
        EXPECT_TRUE(samples(out) == want);
        feed.head.destroy(feed.handle);
        vesk_input_picture_clean(&wide);
    }
}

TEST(FixVfrPts, TimestampsFromDurations)
{
    struct Case { std::vector<int64_t> pts; std::vector<int64_t> out_pts, out_dur; };
    // Each output timestamp is the previous one plus its duration. For 0, 0, 5 the first gap is 0
    // and becomes 1, so the second frame moves to 1; its gap of 5 puts the third at 6, which
    // repeats the duration 5.
    const Case cases[] = {
        {{0, 3, 4, 10}, {0, 3, 4, 10}, {3, 1, 6, 6}},  // the last frame reuses the previous duration
        {{0, 0, 5}, {0, 1, 6}, {1, 5, 5}},             // a duration is at least 1
        {{100, 140, 150}, {0, 40, 50}, {40, 10, 10}},  // the output starts at 0
    };
    for (const Case &c : cases) {
        Feed feed;
        std::vector<vesk_input_picture_t> pics(c.pts.size());
        for (size_t i = 0; i < pics.size(); i++) {
            ASSERT_EQ(vesk_input_picture_alloc(&pics[i], VESK_CSP_I420, 4, 2), 0);
            // The timestamp has to be set before push_back, which copies the struct; a later
            // change to pics[i] would not reach the feed.
            pics[i].i_pts = c.pts[i];
            // The frame's index in its first luma sample identifies the picture when it comes out.
            pics[i].p_plane[0][0] = (uint8_t)i;
            feed.pics.push_back(pics[i]);
        }
        vesk_stream_info_t info = stream_info(VESK_CSP_I420, 4, 2);
        vesk_param_t param;
        vesk_param_default(&param);
        ASSERT_EQ(feed.init(vesk_filter_fix_vfr_pts, &info, &param, nullptr), 0);
        EXPECT_EQ(feed.handle, &feed);  // constant frame rate: nothing to do
        // The first init left the chain alone, so the same feed can be set up again, now with
        // variable frame rate.
        info.b_vfr = 1;
        ASSERT_EQ(feed.init(vesk_filter_fix_vfr_pts, &info, &param, nullptr), 0);
        ASSERT_NE(feed.handle, &feed);
        for (size_t i = 0; i < pics.size(); i++) {
            vesk_input_picture_t out;
            ASSERT_EQ(feed.head.get_frame(feed.handle, &out, (int)i), 0) << i;
            EXPECT_EQ(out.i_pts, c.out_pts[i]) << i;
            EXPECT_EQ(out.i_duration, c.out_dur[i]) << i;
            EXPECT_EQ(out.p_plane[0][0], i) << i;  // the frame's own samples, not the look-ahead's
            EXPECT_EQ(feed.head.release_frame(feed.handle, &out, (int)i), 0);
        }
        vesk_input_picture_t out;
        // A frame's duration needs the timestamp of the next one, so the filter has met the feed's
        // end while serving the last frame; a request past it must still fail.
        EXPECT_NE(feed.head.get_frame(feed.handle, &out, (int)pics.size()), 0);
        feed.head.destroy(feed.handle);
        EXPECT_EQ(feed.destroyed, 1);
        // The entries in feed.pics share these planes, so only the originals are cleaned, after
        // the filter is gone.
        for (auto &p : pics)
            vesk_input_picture_clean(&p);
    }
}
