// Resize filter: target size, aspect ratio and colourspace from the option text, its
// refusals, and scaling real frames (YV12 chroma order, 16-bit output).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "feed.h"
#include "frontend.h"
#include "tests/frontend_util.h"

using namespace vesk_test;

// The resize filter exists only in builds with libswscale.
#ifdef VESK_HAVE_FFMPEG

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

vesk_stream_info_t stream(int csp, int w, int h, int sar_w = 1, int sar_h = 1)
{
    vesk_stream_info_t info = stream_info(csp, w, h);
    info.i_sar_width = sar_w;
    info.i_sar_height = sar_h;
    return info;
}

}  // namespace

TEST(ResizeFilter, TargetsFromOptions)
{
    struct Case { vesk_stream_info_t in; const char *opts; int w, h, sar_w, sar_h, csp; };
    const int I420 = VESK_CSP_I420, hi = VESK_CSP_HIGH_DEPTH;
    const Case cases[] = {
        {stream(I420, 1920, 1080), "1280,720", 1280, 720, 1, 1, I420},
        {stream(I420, 720, 576, 16, 15), "640,480", 640, 480, 1, 1, I420},  // display aspect 4:3 kept
        {stream(I420, 720, 576, 1, 1), "width=360,height=576", 360, 576, 2, 1, I420},
        {stream(I420, 1920, 800), "width=1280,height=720,fittobox=both", 1280, 532, 1, 1, I420},
        {stream(I420, 1920, 800), "width=960,fittobox=width", 960, 400, 1, 1, I420},
        {stream(I420, 1920, 800), "height=400,fittobox=HEIGHT", 960, 400, 1, 1, I420},
        {stream(I420, 720, 480, 10, 11), "sar=1:1", 654, 480, 1, 1, I420},
        {stream(I420, 720, 480, 1, 1), "sar=2/1", 360, 480, 2, 1, I420},  // wider pixels, fewer of them
        {stream(I420, 352, 288), "csp=i444:16", 352, 288, 1, 1, VESK_CSP_I444 | hi},
        {stream(I420, 352, 288), "csp=:16", 352, 288, 1, 1, I420 | hi},
        {stream(I420 | hi, 352, 288), "csp=nv12:8", 352, 288, 1, 1, VESK_CSP_NV12},
        {stream(I420, 352, 288), "method=lanczos", 352, 288, 1, 1, I420},
    };
    vesk_param_t param;
    vesk_param_default(&param);
    for (const Case &c : cases) {
        Feed feed;
        vesk_stream_info_t info = c.in;
        testing::internal::CaptureStderr();
        int ret = feed.init(vesk_filter_resize, &info, &param, c.opts);
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(ret, 0) << c.opts << ": " << log;
        EXPECT_EQ(info.i_width, c.w) << c.opts;
        EXPECT_EQ(info.i_height, c.h) << c.opts;
        EXPECT_EQ(info.i_sar_width, c.sar_w) << c.opts;
        EXPECT_EQ(info.i_sar_height, c.sar_h) << c.opts;
        EXPECT_EQ(info.i_csp, c.csp) << c.opts;
        ASSERT_NE(feed.handle, &feed);
        feed.head.destroy(feed.handle);
        EXPECT_EQ(feed.destroyed, 1);
    }
}

TEST(ResizeFilter, Refusals)
{
    struct Case { vesk_stream_info_t in; const char *opts; const char *message; };
    vesk_stream_info_t interlaced = stream(VESK_CSP_I420, 720, 576);
    interlaced.b_interlaced = 1;
    const Case cases[] = {
        {stream(VESK_CSP_I420, 720, 576), "640", "invalid resolution 640xunset"},
        {stream(VESK_CSP_I420, 720, 576), "0,480", "invalid resolution 0x480"},
        {stream(VESK_CSP_I420, 720, 576), "641,480", "resolution 641x480 is not compliant with colorspace i420"},
        {stream(VESK_CSP_I420, 720, 576), "100000,480", "resolution 100000x480 is outside"},
        {stream(VESK_CSP_I420, 720, 576), "width=1,height=1,fittobox=both", "resolution 0x0 is outside"},
        {stream(VESK_CSP_I420, 720, 576), "fittobox=both", "invalid box resolution unsetxunset"},
        {stream(VESK_CSP_I420, 720, 576), "width=0,fittobox=width", "invalid box width `0'"},
        {stream(VESK_CSP_I420, 720, 576), "width=10,fittobox=diagonal", "invalid fittobox mode `diagonal'"},
        {stream(VESK_CSP_I420, 720, 576), "sar=square", "invalid sar `square'"},
        {stream(VESK_CSP_I420, 720, 576), "csp=yuy2", "unsupported colorspace `yuy2'"},
        {stream(VESK_CSP_I420, 720, 576), "csp=i420:10", "unsupported bit depth 10"},
        {stream(VESK_CSP_I420, 720, 576), "csp=nv12:16", "input colorspace nv12 with bit depth 16 is not supported"},
        {stream(VESK_CSP_BGR | VESK_CSP_HIGH_DEPTH, 720, 576), "csp=i420", "input colorspace bgr24 with bit depth 16"},
        {interlaced, "720,288", "swscale is not compatible with interlaced vertical resizing"},
        {stream(VESK_CSP_I420, 720, 576), "height=480,640", "Ordered option given after named"},
        {stream(VESK_CSP_I420, 720, 576), "1,2,3,4,5,6,7", "Too many options given"},
        {stream(VESK_CSP_I420, 720, 576), "size=3", "Invalid option 'size'"},
    };
    vesk_param_t param;
    vesk_param_default(&param);
    for (const Case &c : cases) {
        Feed feed;
        vesk_stream_info_t info = c.in;
        testing::internal::CaptureStderr();
        int ret = feed.init(vesk_filter_resize, &info, &param, c.opts);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ret, -1) << c.opts;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.opts << ": " << log;
        EXPECT_EQ(feed.handle, &feed) << c.opts;
    }
}

// Without options the filter converts to the parameters' size and colourspace, or does nothing.
TEST(ResizeFilter, ToParameters)
{
    vesk_param_t param;
    vesk_param_default(&param);
    param.width = 352;
    param.height = 288;
    param.csp = VESK_CSP_I420;
    Feed same;
    vesk_stream_info_t info = stream(VESK_CSP_I420, 352, 288);
    ASSERT_EQ(same.init(vesk_filter_resize, &info, &param, nullptr), 0);
    EXPECT_EQ(same.handle, &same);
    Feed other;
    info = stream(VESK_CSP_I444, 704, 576);
    ASSERT_EQ(other.init(vesk_filter_resize, &info, &param, nullptr), 0);
    EXPECT_EQ(info.i_width, 352);
    EXPECT_EQ(info.i_csp, VESK_CSP_I420);
    other.head.destroy(other.handle);
    // normcsp: only pixel formats known by the scaler's number are changed.
    Feed norm;
    info = stream(VESK_CSP_I422, 352, 288);
    ASSERT_EQ(norm.init(vesk_filter_resize, &info, &param, "normcsp"), 0);
    EXPECT_EQ(norm.handle, &norm);
}

// A YV12 frame (V before U) scaled to i420 gives what the same frame stored as I420 gives:
// its chroma planes are exchanged before the scaler. At the input's size it passes unscaled.
TEST(ResizeFilter, Yv12ChromaOrderOnForeman)
{
    OpenedInput in(vesk_y4m_input, media("foreman_cif_60f.y4m"), input_opt());
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.read(30), 0);
    vesk_input_picture_t yv12 = in.pic;
    yv12.i_csp = VESK_CSP_YV12;
    std::swap(yv12.p_plane[1], yv12.p_plane[2]);
    vesk_param_t param;
    vesk_param_default(&param);

    std::vector<uint8_t> planes[2][3];
    const vesk_input_picture_t sources[2] = {in.pic, yv12};
    for (int s = 0; s < 2; s++) {
        Feed feed;
        feed.pics.push_back(sources[s]);
        vesk_stream_info_t info = stream(sources[s].i_csp, 352, 288);
        ASSERT_EQ(feed.init(vesk_filter_resize, &info, &param, "176,144,csp=i420,method=bilinear"), 0);
        vesk_input_picture_t out;
        ASSERT_EQ(feed.head.get_frame(feed.handle, &out, 0), 0);
        EXPECT_EQ(out.i_csp, VESK_CSP_I420);
        EXPECT_EQ(out.i_width, 176);
        EXPECT_EQ(out.i_height, 144);
        for (int p = 0; p < 3; p++) {
            int w = p ? 88 : 176, h = p ? 72 : 144;
            for (int y = 0; y < h; y++)
                planes[s][p].insert(planes[s][p].end(), out.p_plane[p] + y * out.i_stride[p],
                                    out.p_plane[p] + y * out.i_stride[p] + w);
        }
        feed.head.destroy(feed.handle);
    }
    for (int p = 0; p < 3; p++)
        EXPECT_TRUE(planes[0][p] == planes[1][p]) << "plane " << p;
    // U and V of foreman differ, so an exchange in the wrong place could not pass the check above.
    EXPECT_FALSE(planes[0][1] == planes[0][2]);

    // Unscaled: relabelled i420 it has U first again; kept yv12 it keeps V first.
    for (int csp : {VESK_CSP_I420, VESK_CSP_YV12}) {
        Feed pass;
        pass.pics.push_back(yv12);
        vesk_stream_info_t info = stream(VESK_CSP_YV12, 352, 288);
        const std::string opts = std::string("csp=") + vesk_csp_table[csp].name;
        ASSERT_EQ(pass.init(vesk_filter_resize, &info, &param, opts.c_str()), 0);
        vesk_input_picture_t out;
        ASSERT_EQ(pass.head.get_frame(pass.handle, &out, 0), 0);
        EXPECT_EQ(out.i_csp, csp);
        const vesk_input_picture_t &want = csp == VESK_CSP_I420 ? in.pic : yv12;
        EXPECT_EQ(out.p_plane[1], want.p_plane[1]) << opts;
        EXPECT_EQ(out.p_plane[2], want.p_plane[2]) << opts;
        pass.head.destroy(pass.handle);
    }
}

namespace {

// The scaler formats of the table's colourspaces (yv12 is yuv420p with V stored before U), and the
// scaler flags of the default method: bicubic with full chroma interpolation and input and
// accurate rounding.
AVPixelFormat scaler_format(int csp)
{
    switch (csp) {
    case VESK_CSP_I420: case VESK_CSP_YV12: return AV_PIX_FMT_YUV420P;
    case VESK_CSP_NV12: return AV_PIX_FMT_NV12;
    case VESK_CSP_I422: return AV_PIX_FMT_YUV422P;
    case VESK_CSP_I444: return AV_PIX_FMT_YUV444P;
    case VESK_CSP_BGR: return AV_PIX_FMT_BGR24;
    case VESK_CSP_BGRA: return AV_PIX_FMT_BGRA;
    case VESK_CSP_RGB: return AV_PIX_FMT_RGB24;
    default: return AV_PIX_FMT_NONE;
    }
}
constexpr int DEFAULT_FLAGS = SWS_BICUBIC | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP | SWS_ACCURATE_RND;

// The rows of each plane of a picture, without what lies between and after them.
using Planes = std::vector<std::vector<uint8_t>>;

// Bytes a row and rows of each plane of an 8-bit picture of the format, as FFmpeg lays it out.
void plane_layout(AVPixelFormat fmt, int w, int h, int *row_bytes, int *rows, int *planes)
{
    av_image_fill_linesizes(row_bytes, fmt, w);
    *planes = av_pix_fmt_count_planes(fmt);
    for (int p = 0; p < *planes; p++)
        rows[p] = p == 1 || p == 2 ? AV_CEIL_RSHIFT(h, av_pix_fmt_desc_get(fmt)->log2_chroma_h) : h;
}

Planes planes_of(uint8_t *const *data, const int *stride, AVPixelFormat fmt, int w, int h)
{
    int row_bytes[4], rows[4], planes;
    plane_layout(fmt, w, h, row_bytes, rows, &planes);
    Planes out(planes);
    for (int p = 0; p < planes; p++)
        for (int y = 0; y < rows[p]; y++)
            out[p].insert(out[p].end(), data[p] + (ptrdiff_t)y * stride[p], data[p] + (ptrdiff_t)y * stride[p] + row_bytes[p]);
    return out;
}

// libswscale's own conversion of the planes, in frames of FFmpeg's allocation.
Planes scaler_conversion(const Planes &src, AVPixelFormat src_fmt, int w, int h, AVPixelFormat dst_fmt, int dw, int dh)
{
    AVFrame *in = av_frame_alloc(), *out = av_frame_alloc();
    in->format = src_fmt;
    in->width = w;
    in->height = h;
    out->format = dst_fmt;
    out->width = dw;
    out->height = dh;
    EXPECT_EQ(av_frame_get_buffer(in, 0), 0);
    EXPECT_EQ(av_frame_get_buffer(out, 0), 0);
    int row_bytes[4], rows[4], planes;
    plane_layout(src_fmt, w, h, row_bytes, rows, &planes);
    for (int p = 0; p < planes; p++)
        for (int y = 0; y < rows[p]; y++)
            memcpy(in->data[p] + (ptrdiff_t)y * in->linesize[p], src[p].data() + (size_t)y * row_bytes[p], row_bytes[p]);
    SwsContext *ctx = sws_getContext(w, h, src_fmt, dw, dh, dst_fmt, DEFAULT_FLAGS, nullptr, nullptr, nullptr);
    EXPECT_NE(ctx, nullptr);
    sws_scale(ctx, in->data, in->linesize, 0, h, out->data, out->linesize);
    Planes result = planes_of(out->data, out->linesize, dst_fmt, dw, dh);
    sws_freeContext(ctx);
    av_frame_free(&in);
    av_frame_free(&out);
    return result;
}

}  // namespace

// Every colourspace of the table read by the raw input and put through the filter, at a width
// whose half is a multiple of 16 and one whose half is not: into another colourspace at the same
// size, and at its own colourspace down to 2 and 4 columns. The filter gives what libswscale gives
// for the same bytes in FFmpeg's own frames (the scaler's vector code loads and stores whole
// vectors and aligned ones: rows that do not allow it crashed or wrote past the picture).
TEST(ResizeFilter, EveryColourspaceAsTheScalerConvertsIt)
{
    TempDir dir;
    std::mt19937 rng(33);
    vesk_param_t param;
    vesk_param_default(&param);
    const int height = 16;
    for (int csp = 1; csp < VESK_CSP_MAX; csp++)
        for (int width : {192, 200}) {
            const AVPixelFormat src_fmt = scaler_format(csp);
            int row_bytes[4], rows[4], planes;
            plane_layout(src_fmt, width, height, row_bytes, rows, &planes);
            Planes file_planes(planes);
            std::vector<uint8_t> bytes;
            for (int p = 0; p < planes; p++) {
                for (int i = 0; i < row_bytes[p] * rows[p]; i++)
                    file_planes[p].push_back((uint8_t)rng());
                bytes.insert(bytes.end(), file_planes[p].begin(), file_planes[p].end());
            }
            // What the scaler sees of the file: yuv420p takes U before V.
            Planes src = file_planes;
            if (csp == VESK_CSP_YV12)
                std::swap(src[1], src[2]);
            const std::string name = dir.file("in.raw"), res = std::to_string(width) + "x" + std::to_string(height);
            write_bytes(name, bytes);
            OpenedInput in(vesk_raw_input, name, input_opt(res.c_str(), vesk_csp_table[csp].name));
            ASSERT_EQ(in.ret, 0) << in.log;
            ASSERT_EQ(in.read(0), 0) << in.log;

            // The next colourspace of the table (i420 to yv12 is a relabelling, no scaling).
            const int other = csp % (VESK_CSP_MAX - 1) + 1;
            const struct { int csp, w, h; } targets[] = {{other, width, height}, {csp, 2, height}, {csp, 4, height}};
            for (const auto &t : targets) {
                const std::string opts = std::to_string(t.w) + "," + std::to_string(t.h) + ",csp=" + vesk_csp_table[t.csp].name;
                const std::string where = std::string(vesk_csp_table[csp].name) + " " + res + " resize:" + opts;
                Feed feed;
                feed.pics.push_back(in.pic);
                vesk_stream_info_t info = in.info;
                testing::internal::CaptureStderr();
                int ret = feed.init(vesk_filter_resize, &info, &param, opts.c_str());
                std::string log = testing::internal::GetCapturedStderr();
                ASSERT_EQ(ret, 0) << where << ": " << log;
                vesk_input_picture_t out;
                ASSERT_EQ(feed.head.get_frame(feed.handle, &out, 0), 0) << where;
                ASSERT_EQ(out.i_csp, t.csp) << where;
                const AVPixelFormat dst_fmt = scaler_format(t.csp);
                Planes want = scaler_conversion(src, src_fmt, width, height, dst_fmt, t.w, t.h);
                if (t.csp == VESK_CSP_YV12)
                    std::swap(want[1], want[2]);  // the scaler writes U first; YV12 stores V first
                const Planes got = planes_of(out.p_plane, out.i_stride, dst_fmt, t.w, t.h);
                for (size_t p = 0; p < want.size(); p++)
                    EXPECT_TRUE(got[p] == want[p]) << where << ": plane " << p;
                feed.head.destroy(feed.handle);
            }
        }
}

// A frame the scaler cannot take, after one it took, is named and fails the run: without the mark
// the encode would stop there as at the end of the input and report success.
TEST(ResizeFilter, FailuresWhileScalingFailTheRun)
{
    vesk_input_picture_t pic;
    ASSERT_EQ(vesk_input_picture_alloc(&pic, VESK_CSP_I420, 16, 8), 0);
    for (int p = 0; p < 3; p++)
        memset(pic.p_plane[p], 128, (size_t)pic.i_stride[p] * (p ? 4 : 8));
    static_assert(AV_PIX_FMT_VAAPI <= VESK_CSP_MASK);
    struct Case { int csp; bool drop_plane; const char *message; };
    const Case cases[] = {
        {VESK_CSP_MAX, false, "resize [error]: swscale init failed\n"},                         // no scaler format
        {VESK_CSP_OTHER | AV_PIX_FMT_VAAPI, false, "resize [error]: swscale init failed\n"},    // not a scaler input
        {VESK_CSP_I420, true, "resize [error]: swscale failed at pts 1\n"},                     // a plane missing
    };
    vesk_param_t param;
    vesk_param_default(&param);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Feed feed;
        feed.pics = {pic, pic};
        feed.pics[1].i_csp = c.csp;
        feed.pics[1].i_pts = 1;
        if (c.drop_plane)
            feed.pics[1].p_plane[2] = nullptr;
        vesk_stream_info_t info = stream(VESK_CSP_I420, 16, 8);
        vesk_frontend_input_failed = 0;
        testing::internal::CaptureStderr();
        ASSERT_EQ(feed.init(vesk_filter_resize, &info, &param, "8,8"), 0);
        vesk_input_picture_t out;
        EXPECT_EQ(feed.head.get_frame(feed.handle, &out, 0), 0);
        EXPECT_EQ(vesk_frontend_input_failed, 0);
        EXPECT_EQ(feed.head.get_frame(feed.handle, &out, 1), -1);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_EQ(vesk_frontend_input_failed, 1);
        feed.head.destroy(feed.handle);
        vesk_frontend_input_failed = 0;
    }
    vesk_input_picture_clean(&pic);
}

// 8-bit foreman converted to 16-bit 4:2:0 and dithered back by the depth filter stays within 1.
TEST(ResizeFilter, SixteenBitOutputThroughDepth)
{
    OpenedInput in(vesk_y4m_input, media("foreman_cif_60f.y4m"), input_opt());
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.read(0), 0);
    vesk_param_t param;
    vesk_param_default(&param);
    Feed feed;
    feed.pics.push_back(in.pic);
    vesk_stream_info_t info = stream(VESK_CSP_I420, 352, 288);
    ASSERT_EQ(feed.init(vesk_filter_resize, &info, &param, "csp=:16"), 0);
    ASSERT_EQ(info.i_csp, VESK_CSP_I420 | VESK_CSP_HIGH_DEPTH);
    ASSERT_EQ(feed.init(vesk_filter_depth, &info, &param, "bit_depth=8"), 0);
    ASSERT_EQ(info.i_csp, VESK_CSP_I420);
    vesk_input_picture_t out;
    ASSERT_EQ(feed.head.get_frame(feed.handle, &out, 0), 0);
    ASSERT_EQ(out.i_csp, VESK_CSP_I420);
    int worst = 0;
    for (int p = 0; p < 3; p++) {
        int w = p ? 176 : 352, h = p ? 144 : 288;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                worst = std::max(worst, std::abs(out.p_plane[p][y * out.i_stride[p] + x] - in.pic.p_plane[p][y * in.pic.i_stride[p] + x]));
    }
    EXPECT_LE(worst, 1);
    feed.head.destroy(feed.handle);
}

#endif
