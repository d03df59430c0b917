// YUV4MPEG2 input: stream header tags, frame headers, seeking, and refusal of damaged streams.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/frontend_util.h"

using namespace vesk_test;

namespace {

constexpr int FOREMAN_HEADER = 58;  // "YUV4MPEG2 W352 H288 F30:1 Ip A0:0 C420jpeg XYSCSS=420JPEG\n"
constexpr int FOREMAN_FRAME = 352 * 288 * 3 / 2;

std::vector<uint8_t> bytes_of(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

TEST(Y4mInput, ForemanHeaderFramesAndSeek)
{
    std::string name = media("foreman_cif_60f.y4m");
    std::vector<uint8_t> file = read_bytes(name);
    OpenedInput in(vesk_y4m_input, name, input_opt());
    ASSERT_EQ(in.ret, 0) << in.log;
    EXPECT_EQ(in.info.i_width, 352);
    EXPECT_EQ(in.info.i_height, 288);
    EXPECT_EQ(in.info.i_fps_num, 30);
    EXPECT_EQ(in.info.i_fps_den, 1);
    EXPECT_EQ(in.info.i_csp, VESK_CSP_I420);
    EXPECT_EQ(in.info.i_frame_count, 60);
    EXPECT_EQ(in.info.b_interlaced, 0);
    EXPECT_EQ(in.info.i_sar_width, 0);  // A0:0 leaves the ratio unknown
    // Frame 0, then a jump to frame 42 (a seek), then the last frame; each equals the file's bytes.
    for (int n : {0, 42, 59}) {
        ASSERT_EQ(in.read(n), 0) << n;
        size_t off = FOREMAN_HEADER + (size_t)n * (6 + FOREMAN_FRAME) + 6;
        std::vector<uint8_t> expect(file.begin() + off, file.begin() + off + FOREMAN_FRAME);
        EXPECT_TRUE(samples(in.pic) == expect) << "frame " << n;
    }
    EXPECT_NE(in.read(60), 0);
    EXPECT_EQ(vesk_frontend_input_failed, 0);  // a clean end, not damage
}

TEST(Y4mInput, HeaderTags)
{
    struct Case { const char *header; int w, h, fps_num, fps_den, sar_w, sar_h, interlaced, tff, csp; };
    const Case cases[] = {
        {"YUV4MPEG2 W640 H480 F30000:1001 Ip A1:1 C420jpeg", 640, 480, 30000, 1001, 1, 1, 0, 0, VESK_CSP_I420},
        {"YUV4MPEG2 W16 H8 F0:0 It A10:11 C444", 16, 8, 25, 1, 10, 11, 1, 1, VESK_CSP_I444},
        {"YUV4MPEG2 W16 H8 Ib XYSCSS=444", 16, 8, 25, 1, 0, 0, 1, 0, VESK_CSP_I444},
        {"YUV4MPEG2 W16 H8 F50:2 C422 XYSCSS=444", 16, 8, 25, 1, 0, 0, 0, 0, VESK_CSP_I422},
        {"YUV4MPEG2 H8 W16", 16, 8, 25, 1, 0, 0, 0, 0, VESK_CSP_I420},
        {"YUV4MPEG2 W16 H8 F30:1 A-1:-1", 16, 8, 30, 1, 0, 0, 0, 0, VESK_CSP_I420},  // a negative ratio ignored
        // Ratios are read in 64 bits and reduced; a sample aspect ratio that does not fit is ignored.
        {"YUV4MPEG2 W16 H8 F6000000000:3000 A4294967297:1", 16, 8, 2000000, 1, 0, 0, 0, 0, VESK_CSP_I420},
    };
    TempDir dir;
    for (const Case &c : cases) {
        std::string name = dir.file("t.y4m");
        std::vector<uint8_t> bytes = bytes_of(std::string(c.header) + "\n");
        write_bytes(name, bytes);
        vesk_input_handle_t h;
        vesk_stream_info_t info = {};
        info.i_fps_num = 25;  // pre-filled from the parameters
        info.i_fps_den = 1;
        vesk_input_opt_t opt = input_opt();
        ASSERT_EQ(vesk_y4m_open(name.c_str(), &h, &info, &opt), 0) << c.header;
        EXPECT_EQ(info.i_width, c.w) << c.header;
        EXPECT_EQ(info.i_height, c.h) << c.header;
        EXPECT_EQ(info.i_fps_num, c.fps_num) << c.header;
        EXPECT_EQ(info.i_fps_den, c.fps_den) << c.header;
        EXPECT_EQ(info.i_sar_width, c.sar_w) << c.header;
        EXPECT_EQ(info.i_sar_height, c.sar_h) << c.header;
        EXPECT_EQ(info.b_interlaced, c.interlaced) << c.header;
        EXPECT_EQ(info.b_tff, c.tff) << c.header;
        EXPECT_EQ(info.i_csp, c.csp) << c.header;
        vesk_y4m_close(h);
    }
}

// Frame headers with parameters: accepted, and the seek after them uses their length.
TEST(Y4mInput, FrameHeaderParametersAndSeek)
{
    TempDir dir;
    std::string name = dir.file("p.y4m");
    std::string s = "YUV4MPEG2 W4 H2 C420\n";
    for (int f = 0; f < 4; f++) {
        s += "FRAME Ixyz\n";
        s += std::string(12, (char)('a' + f));
    }
    write_text(name, s);
    OpenedInput in(vesk_y4m_input, name, input_opt());
    ASSERT_EQ(in.ret, 0) << in.log;
    ASSERT_EQ(in.read(0), 0);
    EXPECT_EQ(in.pic.p_plane[0][0], 'a');
    ASSERT_EQ(in.read(2), 0);  // seek by the header length seen on frame 0
    EXPECT_EQ(in.pic.p_plane[0][0], 'c');
    EXPECT_EQ(in.pic.p_plane[2][0], 'c');
    ASSERT_EQ(in.read(3), 0);
    EXPECT_EQ(in.pic.p_plane[1][0], 'd');
}

// Damaged or hostile streams: refused at open, or the frame read fails, with a message
// naming the file, and the damage recorded so that the run fails.
TEST(Y4mInput, DamagedStreams)
{
    const std::string frame(6 + 12, 'x');
    struct Case { const char *what; std::string bytes; int open_fails; const char *message; };
    const std::string good = "YUV4MPEG2 W4 H2\n";
    const Case cases[] = {
        {"empty file", "", 1, "file is empty"},
        {"not y4m", "RIFF....\n", 1, "not a YUV4MPEG2 stream"},
        {"header without newline", "YUV4MPEG2 W4 H2", 1, "stream header is truncated"},
        {"header too long", "YUV4MPEG2 W4 H2" + std::string(80, ' ') + "\n", 1, "stream header is too long"},
        {"W0", "YUV4MPEG2 W0 H2\n", 1, "resolution 0x2 is outside"},
        {"W-5", "YUV4MPEG2 W-5 H2\n", 1, "resolution -5x2 is outside"},
        {"no size", "YUV4MPEG2 F25:1\n", 1, "resolution 0x0 is outside"},
        {"rate of 2^32 + 1", "YUV4MPEG2 W4 H2 F4294967297:1\n", 1, "invalid frame rate `F4294967297:1'"},
        {"rate above 2^31 - 1", "YUV4MPEG2 W4 H2 F1:2147483648\n", 1, "invalid frame rate `F1:2147483648'"},
        {"huge W/H", "YUV4MPEG2 W99999999999 H99999999999\n", 1, "is outside 1x1..16384x16384"},
        {"largest size", "YUV4MPEG2 W16384 H16386\n", 1, "16384x16386 is outside"},
        {"odd 4:2:0 width", "YUV4MPEG2 W5 H2\n", 1, "not compliant with colorspace i420"},
        {"unknown colourspace", "YUV4MPEG2 W4 H2 Cmono\n", 1, "unsupported colorspace `mono'"},
        {"4:4:4 with alpha", "YUV4MPEG2 W4 H2 C444alpha\n", 1, "unsupported colorspace `444alpha'"},
        {"header only", good, 0, "stream holds no frames"},
        {"garbage frame header", good + "FRAMX\n" + std::string(12, 0), 0, "bad header magic (4d415246 <=> FRAMX)"},
        {"frame header too long", good + "FRAME" + std::string(100, ' ') + "\n", 0, "bad frame header!"},
        {"frame header cut", good + "FRA", 0, "frame 0 is truncated"},
        {"truncated frame", good + "FRAME\n" + std::string(7, 0), 0, "frame 0 is truncated"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        std::string name = dir.file("bad.y4m");
        write_text(name, c.bytes);
        OpenedInput in(vesk_y4m_input, name, input_opt());
        std::string log = in.log;
        if (c.open_fails)
            EXPECT_NE(in.ret, 0) << c.what;
        else {
            ASSERT_EQ(in.ret, 0) << c.what << ": " << in.log;
            EXPECT_NE(in.read(0), 0) << c.what;
            log = in.log;
            EXPECT_EQ(vesk_frontend_input_failed, 1) << c.what;
        }
        EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
        if (strcmp(c.what, "frame header too long")) {
            EXPECT_NE(log.find(name), std::string::npos) << c.what << ": " << log;
        }
    }
}

// A truncated last frame ends the input after the whole frames and marks the run failed.
TEST(Y4mInput, TruncatedLastFrameOfForeman)
{
    TempDir dir;
    std::string name = dir.file("cut.y4m");
    std::vector<uint8_t> file = read_bytes(media("foreman_cif_60f.y4m"));
    file.resize(FOREMAN_HEADER + 3 * (6 + FOREMAN_FRAME) - 100);
    write_bytes(name, file);
    OpenedInput in(vesk_y4m_input, name, input_opt());
    ASSERT_EQ(in.ret, 0);
    EXPECT_EQ(in.info.i_frame_count, 0);  // unknown: the reader must meet the cut frame
    EXPECT_EQ(in.read(0), 0);
    EXPECT_EQ(in.read(1), 0);
    EXPECT_EQ(vesk_frontend_input_failed, 0);
    EXPECT_NE(in.read(2), 0);
    EXPECT_EQ(vesk_frontend_input_failed, 1);
    EXPECT_NE(in.log.find("frame 2 is truncated"), std::string::npos) << in.log;
}
