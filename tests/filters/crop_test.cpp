// Crop filter: option checks, the new size (in 64 bits), plane offsets for every layout and for
// flipped pictures, and a lossless encode that decodes to the frames cut by the test.
#include <gtest/gtest.h>

#include "feed.h"
#include "lossless.h"

using namespace vesk_test;

namespace {

// Runs the crop filter behind a Feed, then once through a whole encode. Init reports through its
// return value, its log and the stream info it rewrites; when the filter enters the chain it also
// replaces feed.handle and the calls in feed.head. Frames are therefore fetched, released and
// destroyed through feed.head with feed.handle, and only after init. The offset test compares
// pointers, because the picture handed out points into the source's own memory.
vesk_stream_info_t stream(int csp, int w, int h, int interlaced = 0)
{
    vesk_stream_info_t info = stream_info(csp, w, h);
    // For I420, interlaced input raises the step of the top and bottom crop from 2 to 4, so this
    // flag decides whether the same option text is accepted.
    info.b_interlaced = interlaced;
    return info;
}

}  // namespace

TEST(CropFilter, OptionsAndSizes)
{
    struct Case { int csp, w, h, interlaced; const char *opts; int ret, out_w, out_h; const char *message; };
    const int i420 = VESK_CSP_I420;
    // Values are in the order left, top, right, bottom: 8,0,8,0 on 720x576 leaves 720 - 8 - 8 =
    // 704 columns.
    const Case cases[] = {
        {i420, 720, 576, 0, "8,0,8,0", 0, 704, 576, "crop [info]: cropping to 704x576\n"},
        {i420, 720, 576, 0, "left=8,top=2,right=8,bottom=4", 0, 704, 570, ""},
        {VESK_CSP_I444, 7, 5, 0, "1,1,1,1", 0, 5, 3, ""},
        {i420, 720, 576, 1, "0,4,0,4", 0, 720, 568, ""},
        {i420, 720, 576, 0, "0,0,0,0", 0, 720, 576, ""},  // nothing to do: the chain stays
        {i420, 720, 576, 0, "7,0,8,0", -1, 0, 0, "crop [error]: left crop value `7' is not a multiple of 2\n"},
        {i420, 720, 576, 1, "0,2,0,4", -1, 0, 0, "crop [error]: top crop value `2' is not a multiple of 4\n"},
        {i420, 720, 576, 0, "8,0,8", -1, 0, 0, "crop [error]: bottom crop value not specified\n"},
        {i420, 720, 576, 0, "-2,0,0,0", -1, 0, 0, "crop [error]: left crop value `-2' is less than 0\n"},
        {i420, 720, 576, 0, "0,x,0,0", -1, 0, 0, "crop [error]: top crop value `x' is less than 0\n"},
        {i420, 720, 576, 0, "0,0,0,0,0", -1, 0, 0, "options [error]: Too many options given\n"},
        {i420, 16, 16, 0, "8,0,8,0", -1, 0, 0, "crop [error]: invalid output resolution 0x16\n"},
        // Values near 2^31 wrap a 32-bit width back to 356; in 64 bits they are far below 0.
        {i420, 352, 288, 0, "2147483646,0,2147483646,0", -1, 0, 0,
         "crop [error]: invalid output resolution -4294966940x288\n"},
        {i420 | VESK_CSP_OTHER, 16, 16, 0, "0,0,0,0", -1, 0, 0, "crop [error]: invalid csp"},
    };
    vesk_param_t param;
    vesk_param_default(&param);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts);
        Feed feed;
        vesk_stream_info_t info = stream(c.csp, c.w, c.h, c.interlaced);
        // The capture must end before the next case starts one, as googletest allows a single
        // stderr capture at a time.
        testing::internal::CaptureStderr();
        int ret = feed.init(vesk_filter_crop, &info, &param, c.opts);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ret, c.ret);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        // With 0,0,0,0 init succeeds but keeps the size, so feed.handle still has to be the feed's
        // own address.
        bool changed = !c.ret && (c.out_w != c.w || c.out_h != c.h);
        EXPECT_EQ(feed.handle != &feed, changed);
        if (!c.ret) {
            EXPECT_EQ(info.i_width, c.out_w);
            EXPECT_EQ(info.i_height, c.out_h);
        }
        if (changed) {
            // Destroying the filter must pass on to the feed behind it, exactly once.
            feed.head.destroy(feed.handle);
            EXPECT_EQ(feed.destroyed, 1);
        }
    }
}

// crop:8,16,24,8 moves each plane by its rows times the stride in bytes plus its columns times
// the bytes per sample; flipped pictures are stored bottom row first, so their first rows are
// the picture's bottom.
TEST(CropFilter, PlaneOffsets)
{
    // For I420, top 16 and left 8 skip 16 rows and 8 bytes of luma, but 8 rows and 4 bytes of each
    // chroma plane. NV12 chroma skips 4 columns of 2 bytes each, which is 8 again. A flipped
    // picture skips the bottom crop of 8 rows instead of the top one.
    struct Case { int csp; int rows[3], bytes[3]; };
    const int hi = VESK_CSP_HIGH_DEPTH;
    const int w = 64, h = 48;
    const Case cases[] = {
        {VESK_CSP_I420, {16, 8, 8}, {8, 4, 4}},
        {VESK_CSP_YV12, {16, 8, 8}, {8, 4, 4}},
        {VESK_CSP_I420 | hi, {16, 8, 8}, {16, 8, 8}},
        {VESK_CSP_NV12, {16, 8, 0}, {8, 8, 0}},
        {VESK_CSP_I422, {16, 16, 16}, {8, 4, 4}},
        {VESK_CSP_I444 | hi, {16, 16, 16}, {16, 16, 16}},
        {VESK_CSP_BGR, {16, 0, 0}, {24, 0, 0}},
        {VESK_CSP_BGRA, {16, 0, 0}, {32, 0, 0}},
        {VESK_CSP_I420 | VESK_CSP_VFLIP, {8, 4, 4}, {8, 4, 4}},
        {VESK_CSP_RGB | VESK_CSP_VFLIP, {8, 0, 0}, {24, 0, 0}},
    };
    vesk_param_t param;
    vesk_param_default(&param);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.csp);
        vesk_input_picture_t pic;
        ASSERT_EQ(vesk_input_picture_alloc(&pic, c.csp, w, h), 0);
        Feed feed;
        // This copies the struct but not the samples: the feed's entry shares its planes with pic,
        // which must stay allocated until the filter is done and is cleaned once.
        feed.pics.push_back(pic);
        vesk_stream_info_t info = stream(c.csp, w, h);
        ASSERT_EQ(feed.init(vesk_filter_crop, &info, &param, "8,16,24,8"), 0);
        vesk_input_picture_t out;
        ASSERT_EQ(feed.head.get_frame(feed.handle, &out, 0), 0);
        EXPECT_EQ(out.i_width, 32);
        EXPECT_EQ(out.i_height, 24);
        // Table entries past i_plane_count are not compared.
        for (int i = 0; i < pic.i_plane_count; i++) {
            EXPECT_EQ(out.i_stride[i], pic.i_stride[i]);
            EXPECT_EQ(out.p_plane[i] - pic.p_plane[i], (ptrdiff_t)c.rows[i] * pic.i_stride[i] + c.bytes[i]) << "plane " << i;
        }
        EXPECT_EQ(feed.head.release_frame(feed.handle, &out, 0), 0);
        EXPECT_EQ(feed.released, std::vector<int>{0});
        feed.head.destroy(feed.handle);
        vesk_input_picture_clean(&pic);
    }
}

TEST(CropFilter, LosslessEncodeDecodesToTheCutFrames)
{
    std::string clip = media("foreman_cif_60f.y4m");
    std::vector<Frame> expect;
    for (const Frame &f : y4m_frames(clip, 352, 288, 5))
        expect.push_back(crop(f, 8, 16, 24, 8));
    // The frame count and the four crop values must stay equal to those used for expect above.
    std::vector<uint8_t> decoded = lossless_decode({"--frames", "5", "--vf", "crop:8,16,24,8", clip});
    // A frame has 320 * 264 = 84480 luma samples and half as many chroma samples, so five frames
    // take 633600 bytes. A failed encode returns no bytes and is caught here too.
    EXPECT_EQ(decoded.size(), 5u * 320 * 264 * 3 / 2);
    EXPECT_TRUE(decoded == planar_bytes(expect));
}
