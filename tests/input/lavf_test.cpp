// libavformat input in the process: what it makes of each shared container file, the frame
// decoded during open, skipping ahead, and raw video described by the format parameters.
#include <gtest/gtest.h>

#ifdef VESK_HAVE_FFMPEG
extern "C" {
#include <libavutil/pixfmt.h>
}

#include "tests/input/containers.h"

using namespace vesk_test;

namespace {

// The picture's I420 planes, row by row through their strides.
std::vector<uint8_t> i420_bytes(const vesk_input_picture_t &pic)
{
    std::vector<uint8_t> out;
    for (int p = 0; p < 3; p++) {
        int w = p ? pic.i_width / 2 : pic.i_width, h = p ? pic.i_height / 2 : pic.i_height;
        for (int y = 0; y < h; y++)
            out.insert(out.end(), pic.p_plane[p] + (ptrdiff_t)y * pic.i_stride[p], pic.p_plane[p] + (ptrdiff_t)y * pic.i_stride[p] + w);
    }
    return out;
}

std::vector<uint8_t> frame_of(const std::vector<uint8_t> &frames, int n, int size)
{
    return std::vector<uint8_t>(frames.begin() + (size_t)n * size, frames.begin() + (size_t)(n + 1) * size);
}

}  // namespace

TEST(LavfInput, ContainersOpenAndDecode)
{
    TempDir dir;
    std::vector<uint8_t> ref = decoded_frames(media("containers/foreman_cif_60f_bframes.264"), dir.file("ref.yuv"));
    ASSERT_EQ(ref.size(), (size_t)CIF_FRAME * CONTAINER_FRAMES);
    for (const std::string &file : container_files()) {
        SCOPED_TRACE(file);
        bool raw = file.substr(file.size() - 4) == ".264", mp4 = file.substr(file.size() - 4) == ".mp4";
        vesk_input_opt_t opt = input_opt();
        vesk_stream_info_t vfr = {};
        vfr.b_vfr = 1;  // timestamps are taken from the stream unless --fps is given
        OpenedInput first(vesk_lavf_input, file, opt, vfr);
        ASSERT_EQ(first.ret, 0) << first.log;
        const vesk_stream_info_t &info = first.info;
        EXPECT_EQ(info.i_width, CIF_W);
        EXPECT_EQ(info.i_height, CIF_H);
        EXPECT_EQ(info.i_csp, VESK_CSP_OTHER | AV_PIX_FMT_YUV420P);
        EXPECT_EQ(info.b_thread_safe, 0);
        EXPECT_EQ(info.b_interlaced, 0);
        EXPECT_EQ(info.i_fps_num, raw ? 25 : 30);  // the raw stream signals no rate
        EXPECT_EQ(info.i_fps_den, 1);
        EXPECT_EQ(info.i_frame_count, mp4 ? CONTAINER_FRAMES : 0);
        // The raw stream carries no timestamps: it falls back to constant frame rate.
        EXPECT_EQ(info.b_vfr, raw ? 0 : 1);
        // Frame 0 is the one decoded during open; then decoding goes on.
        for (int n : {0, 1}) {
            ASSERT_EQ(first.read(n), 0) << n;
            EXPECT_TRUE(i420_bytes(first.pic) == frame_of(ref, n, CIF_FRAME)) << "frame " << n;
            EXPECT_EQ(vesk_lavf_release_frame(&first.pic, first.handle), 0);
        }
        EXPECT_NE(first.read(0), 0);  // gone: frames come in ascending order

        // Frame 5 asked first: frame 0 is dropped, 1..4 decoded and dropped.
        OpenedInput skip(vesk_lavf_input, file, opt, vfr);
        ASSERT_EQ(skip.ret, 0) << skip.log;
        int64_t pts5 = 0;
        for (int n : {5, 6}) {
            ASSERT_EQ(skip.read(n), 0) << n;
            EXPECT_TRUE(i420_bytes(skip.pic) == frame_of(ref, n, CIF_FRAME)) << "frame " << n;
            if (!raw && n == 6) {
                EXPECT_GT(skip.pic.i_pts, pts5);  // display order: increasing timestamps
            }
            pts5 = skip.pic.i_pts;
        }
        EXPECT_EQ(skip.read(CONTAINER_FRAMES), -1);
        EXPECT_EQ(vesk_frontend_input_failed, 0);  // a clean end
    }
}

// A raw file is described by the format parameters: size and pixel format by libavutil's name.
TEST(LavfInput, RawVideoByFormatParameters)
{
    std::string clip = media("people_320x192_9f.yuv");
    std::vector<uint8_t> file = read_bytes(clip);
    const int size = 320 * 192 * 3 / 2;
    OpenedInput in(vesk_lavf_input, clip, input_opt("320x192", "yuv420p"));
    ASSERT_EQ(in.ret, 0) << in.log;
    EXPECT_EQ(in.info.i_width, 320);
    EXPECT_EQ(in.info.i_height, 192);
    for (int n : {0, 8}) {
        ASSERT_EQ(in.read(n), 0) << n;
        EXPECT_TRUE(i420_bytes(in.pic) == frame_of(file, n, size)) << "frame " << n;
    }
    EXPECT_NE(in.read(9), 0);

    struct Case { const char *res, *csp, *message; };
    const Case bad[] = {
        {"320x192", "y400a", "lavf [error]: unsupported colorspace `y400a'\n"},  // FFmpeg 5.1 names it ya8
        {"320by192", "yuv420p", "lavf [error]: invalid resolution `320by192'\n"},
        {"320x190", "yuv420p", nullptr},  // opens; the file then ends in a part of a frame
    };
    for (const Case &c : bad) {
        OpenedInput b(vesk_lavf_input, clip, input_opt(c.res, c.csp));
        if (c.message) {
            EXPECT_NE(b.ret, 0) << c.csp;
            EXPECT_NE(b.log.find(c.message), std::string::npos) << b.log;
        }
    }
}
#endif
