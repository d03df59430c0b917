// Filter framework: option texts, the registry, and the source filter's frame order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base.h"
#include "feed.h"
#include "filters/video.h"
#include "tests/frontend_util.h"

using namespace vesk_test;

namespace {

// The pairs as "name=value" texts; "FAIL" when splitting fails.
std::vector<std::string> pairs_of(const char *text, const std::vector<const char *> &names)
{
    std::vector<const char *> list = names;
    // The splitter gets no count, so the name list must end in a null pointer; it is added to a
    // copy to leave the caller's list as it is.
    list.push_back(nullptr);
    testing::internal::CaptureStderr();
    char **pairs = vesk_filter_split_options(text, list.data());
    testing::internal::GetCapturedStderr();
    if (!pairs)
        return {"FAIL"};
    std::vector<std::string> out;
    // Names and values alternate in one flat array that ends in a null: "640,480" gives width,
    // 640, height, 480, null. Hence the step of two and the read of pairs[i + 1].
    for (int i = 0; pairs[i]; i += 2)
        out.push_back(std::string(pairs[i]) + "=" + pairs[i + 1]);
    vesk_string_array_free(pairs);
    return out;
}

}  // namespace

TEST(FilterOptions, SplitAndLookup)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(pairs_of("640,480", {"width", "height"}), (V{"width=640", "height=480"}));
    // A value without a name may not follow a named one, even though width is still free.
    EXPECT_EQ(pairs_of("height=480,640", {"width", "height"}), V{"FAIL"});
    EXPECT_EQ(pairs_of("640,480,1,2,3", {"width", "height"}), V{"FAIL"});
    // Only the first equals sign separates name from value, so the value here is "b=c".
    EXPECT_EQ(pairs_of("a=b=c", {"a"}), V{"a=b=c"});
    // The splitter sees a backslash before the comma: the comma then belongs to the value and the
    // backslash is dropped.
    EXPECT_EQ(pairs_of("csp=i420\\,x", {"csp"}), V{"csp=i420,x"});
    // An empty field still uses up its position: h gets an empty value and does not shift the
    // fields after it.
    EXPECT_EQ(pairs_of("640,,x=1", {"w", "h", "x"}), (V{"w=640", "h=", "x=1"}));
    // Option names are case-sensitive, unlike the filter names looked up in the registry test
    // below.
    EXPECT_EQ(pairs_of("Width=3", {"width"}), V{"FAIL"});

    // With a limit of 2 the last piece keeps the rest of the text, separators included.
    char **p = vesk_string_split("a,b,c,d", ',', 2);
    ASSERT_TRUE(p[0] && p[1] && !p[2]);
    EXPECT_STREQ(p[1], "b,c,d");
    vesk_string_array_free(p);

    static const char *const w[] = {"w", nullptr};
    char **twice = vesk_filter_split_options("w=1,w=2", w);
    // When a name is given twice, the later value wins.
    EXPECT_STREQ(vesk_filter_opt_lookup("w", twice), "2");
    vesk_string_array_free(twice);
    char **empty = vesk_filter_split_options("w=", w);
    // An empty value is looked up as null, which the typed readers can turn into their default.
    EXPECT_EQ(vesk_filter_opt_lookup("w", empty), nullptr);
    vesk_string_array_free(empty);

    // The base follows the C prefixes: 0x10 is hexadecimal 16 and 010 is octal 8.
    EXPECT_EQ(vesk_filter_opt_int("0x10", 7), 16);
    EXPECT_EQ(vesk_filter_opt_int("010", 7), 8);
    // Text that is not a whole number in range gives the default 7, not the leading 12 or a
    // clipped value.
    EXPECT_EQ(vesk_filter_opt_int("12px", 7), 7);
    EXPECT_EQ(vesk_filter_opt_int("99999999999", 7), 7);
    EXPECT_EQ(vesk_filter_opt_bool("YES", 0), 1);
    // Unrecognised text counts as false even with a default of 1, while null returns the default
    // itself, 5, without reducing it to 1.
    EXPECT_EQ(vesk_filter_opt_bool("2", 1), 0);
    EXPECT_EQ(vesk_filter_opt_bool(nullptr, 5), 5);
    EXPECT_DOUBLE_EQ(vesk_filter_opt_real("1.5", 0), 1.5);
    EXPECT_DOUBLE_EQ(vesk_filter_opt_real("1.5x", 2), 2);
}

TEST(FilterRegistry, ByNameAndSourceFrameOrder)
{
    vesk_filter_register_all();
    vesk_filter_register_all();  // again: the same list, no loop
    int n = 0;
    for (vesk_video_filter_t *f = vesk_filter_list; f; f = f->next)
        ASSERT_LT(++n, 10);
    EXPECT_STREQ(vesk_filter_list->name, "source");

    OpenedInput in(vesk_raw_input, media("static_152x100_10f.yuv"), input_opt());
    ASSERT_EQ(in.ret, 0);
    vesk_active_input = vesk_raw_input;
    vesk_filter_handle_t handle = in.handle;
    vesk_video_filter_t head = {};
    vesk_param_t param;
    vesk_param_default(&param);
    // Filter names match without regard to case. On success the handle and head stand for the
    // filter, no longer for the raw input.
    ASSERT_EQ(vesk_filter_init_by_name("SOURCE", &handle, &head, &in.info, &param, nullptr), 0);
    testing::internal::CaptureStderr();
    // A failed lookup must leave handle and head as they were, since the reads below still go
    // through them.
    EXPECT_EQ(vesk_filter_init_by_name("sharpen", &handle, &head, &in.info, &param, nullptr), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("invalid filter `sharpen'"), std::string::npos);
    vesk_input_picture_t pic;
    // Frames may be skipped but not repeated: 5 and then 7 succeed, while asking for 5 again fails
    // both right after it was delivered and after 7.
    EXPECT_EQ(head.get_frame(handle, &pic, 5), 0);
    EXPECT_EQ(pic.i_width, 152);
    EXPECT_NE(head.get_frame(handle, &pic, 5), 0);  // frames are asked in ascending order
    EXPECT_EQ(head.get_frame(handle, &pic, 7), 0);
    EXPECT_NE(head.get_frame(handle, &pic, 5), 0);
    EXPECT_EQ(head.release_frame(handle, &pic, 7), 0);
    EXPECT_NE(head.get_frame(handle, &pic, 10), 0);  // past the end
    head.destroy(handle);  // closes the input
    // With ret at -1 the destructor skips closing the handle a second time, but it skips the
    // picture too, so that is cleaned by hand.
    in.ret = -1;           // already closed
    in.module->clean_picture(&in.pic);
}

// A filter that cannot allocate says so under its own name and marks the run failed: a failure
// while frames are read must not pass for the end of the input.
TEST(FilterAllocation, FailuresAreNamedAndFailTheRun)
{
    struct Case
    {
        vesk_video_filter_t *filter;
        int csp, vfr;
        const char *opts;
        int fail_at;    // the vesk_malloc call that fails
        bool at_frame;  // in get_frame (else in init)
        const char *message;
    };
    const int hi = VESK_CSP_HIGH_DEPTH;
    const Case cases[] = {
        {&vesk_filter_depth, VESK_CSP_I420 | hi, 0, "bit_depth=8", 1, false, "depth [error]: cannot allocate its handle\n"},
        {&vesk_filter_depth, VESK_CSP_I420 | hi, 0, "bit_depth=8", 2, false, "depth [error]: cannot allocate a 16x8 picture\n"},
        {&vesk_filter_cache, VESK_CSP_I420, 0, "2", 4, false, "cache [error]: cannot allocate 2 frames\n"},
        {&vesk_filter_fix_vfr_pts, VESK_CSP_I420, 1, nullptr, 2, true, "fix_vfr_pts [error]: cannot allocate a 16x8 picture\n"},
#ifdef VESK_HAVE_FFMPEG
        {&vesk_filter_resize, VESK_CSP_I420, 0, "8,8", 3, true, "resize [error]: cannot allocate a 8x8 picture\n"},
#endif
    };
    vesk_param_t param;
    vesk_param_default(&param);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        vesk_input_picture_t pic;
        ASSERT_EQ(vesk_input_picture_alloc(&pic, c.csp, 16, 8), 0);
        Feed feed;
        // Both entries share the planes of one allocation, so the single clean at the end of the
        // loop frees them.
        feed.pics = {pic, pic};  // durations 0: fix_vfr_pts copies the frame to learn its duration
        vesk_stream_info_t info = stream_info(c.csp, 16, 8);
        info.b_vfr = c.vfr;
        vesk_frontend_input_failed = 0;
        testing::internal::CaptureStderr();
        // For the get_frame cases the failure is armed only after init has succeeded, so that
        // init's own allocations cannot trip it.
        if (!c.at_frame)
            vesk_malloc_fail_at(c.fail_at);
        int ret = feed.init(*c.filter, &info, &param, c.opts);
        if (c.at_frame) {
            ASSERT_EQ(ret, 0);
            vesk_malloc_fail_at(c.fail_at);
            vesk_input_picture_t out;
            ret = feed.head.get_frame(feed.handle, &out, 0);
        }
        // Disarmed at once, so that the next case's allocations are not affected.
        vesk_malloc_fail_at(0);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ret, -1);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_EQ(vesk_frontend_input_failed, 1);
        // If init failed before a filter joined the chain, the handle is still the feed itself and
        // there is nothing to destroy.
        if (feed.handle != &feed)
            feed.head.destroy(feed.handle);
        vesk_input_picture_clean(&pic);
        vesk_frontend_input_failed = 0;
    }
}

// A frame whose layout differs from the frames before it cannot be copied into their buffer: the
// copy fails the run rather than passing for the end of the input (here in fix_vfr_pts, which
// copies frames of unknown duration while it reads the next one).
TEST(FilterPictureCopy, ChangedLayoutFailsTheRun)
{
    vesk_input_picture_t first, wider;
    ASSERT_EQ(vesk_input_picture_alloc(&first, VESK_CSP_I420, 16, 8), 0);
    ASSERT_EQ(vesk_input_picture_alloc(&wider, VESK_CSP_I420, 32, 8), 0);
    Feed feed;
    feed.pics = {first, wider, wider};  // durations 0
    vesk_stream_info_t info = stream_info(VESK_CSP_I420, 16, 8);
    info.b_vfr = 1;
    vesk_param_t param;
    vesk_param_default(&param);
    ASSERT_EQ(feed.init(vesk_filter_fix_vfr_pts, &info, &param, nullptr), 0);
    vesk_frontend_input_failed = 0;
    vesk_input_picture_t out;
    testing::internal::CaptureStderr();
    // Frame 0 is 16x8 and sets the layout of the copy. Frame 1 is 32x8, so the error appears only
    // at the second request, not while the first frame is served.
    EXPECT_EQ(feed.head.get_frame(feed.handle, &out, 0), 0);
    EXPECT_EQ(feed.head.release_frame(feed.handle, &out, 0), 0);
    EXPECT_EQ(feed.head.get_frame(feed.handle, &out, 1), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("incompatible frame properties"), std::string::npos) << log;
    EXPECT_EQ(vesk_frontend_input_failed, 1);
    // The flag is global and would otherwise carry over into later tests.
    vesk_frontend_input_failed = 0;
    feed.head.destroy(feed.handle);
    vesk_input_picture_clean(&first);
    vesk_input_picture_clean(&wider);
}
