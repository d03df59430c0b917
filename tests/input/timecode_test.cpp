// Timecode input: v1 and v2 files against the timestamps they give, refusals of bad files and
// time bases (the ones that once hung among them), and the timestamps that reach --tcfile-out
// against mkvmerge's own reading of the same files.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "input/timecode.h"
#include "stub_input.h"
#include "tests/frontend_util.h"

using namespace vesk_test;

namespace {

struct Opened
{
    int ret;
    std::string log;
    vesk_stream_info_t info;
    std::vector<int64_t> pts, durations;
};

// Opens the timecode text over a stub input of `frames` frames and reads `reads` frames.
Opened open_and_read(const std::string &text, const char *timebase, int frames, int reads)
{
    TempDir dir;
    std::string file = dir.file("tc.txt");
    write_text(file, text);
    StubInput stub;
    stub.frames = frames;
    vesk_active_input = stub.table;
    vesk_input_handle_t handle = &stub;
    Opened o;
    o.info = stub.info(frames);
    vesk_input_opt_t opt = {};
    opt.p_timebase = timebase;
    testing::internal::CaptureStderr();
    o.ret = vesk_timecode_open(file.c_str(), &handle, &o.info, &opt);
    if (!o.ret) {
        EXPECT_EQ(vesk_active_input.read_frame, stub.table.read_frame);  // the wrapped table is left alone
        vesk_input_picture_t pic;
        EXPECT_EQ(vesk_timecode_input.alloc_picture(&pic, o.info.i_csp, 16, 16), 0);
        for (int i = 0; i < reads && !vesk_timecode_input.read_frame(&pic, handle, i); i++) {
            o.pts.push_back(pic.i_pts);
            o.durations.push_back(pic.i_duration);
        }
        vesk_timecode_input.clean_picture(&pic);
        vesk_timecode_input.close(handle);
        EXPECT_EQ(stub.closed, 1);
    } else
        EXPECT_EQ(handle, (vesk_input_handle_t)&stub);  // a failed open leaves the input's handle
    o.log = testing::internal::GetCapturedStderr();
    return o;
}

std::vector<int64_t> steps(int64_t start, int64_t step, int n)
{
    std::vector<int64_t> v;
    for (int i = 0; i < n; i++)
        v.push_back(start + i * step);
    return v;
}

std::vector<int64_t> operator+(std::vector<int64_t> a, const std::vector<int64_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(TimecodeInput, FilesGiveTheirTimestamps)
{
    struct Case
    {
        const char *what;
        std::string text;
        const char *timebase;
        int frames;
        int tb_num, tb_den;
        std::vector<int64_t> pts;
        const char *log;  // expected in the log, or null
    };
    const Case cases[] = {
        // 25 corrects to 50/2, 50 to 50/1: time base 1/50; the range frames last 1 tick, the
        // last of them too, and frame 20 on goes at the assumed rate again.
        {"v1 range and assumed rate", "# timecode format v1\nassume 25\n10,19,50\n", nullptr, 22, 1, 50,
         steps(0, 2, 10) + steps(20, 1, 10) + std::vector<int64_t>{30, 32}, "missing data for frame 20"},
        // Overlapping ranges: the later wins; frame 5 is at 5/30 s, then every step is 1/25 s.
        {"v1 overlapping ranges", "# timecode format v1\nassume 25\n0,10,30\n5,20,25\n", nullptr, 21, 1, 150,
         steps(0, 5, 6) + steps(31, 6, 15), nullptr},
        {"v1 comments, blank lines, capital Assume, TDecimate count",
         "# timecode format v1\n# made by hand\n\nAssume 30\n\r\n# TDecimate Mode 3:  Last Frame = 2\n1,1,15\n", nullptr,
         5, 1, 30, {0, 1, 3, 4, 5}, "missing data for frame 3"},
        {"v1 with a given time base", "# timecode format v1\nassume 30\n", "1/1000", 4, 1, 1000, {0, 33, 67, 100},
         "missing data for frame 1"},
        // Ranges far past the input's end: the table stops with the input.
        {"v1 frame numbers near 2^31", "# timecode format v1\nassume 30\n0,2147483640,30\n", nullptr, 3, 1, 30, {0, 1, 2},
         nullptr},
        {"v2 of one frame time base", "# timecode format v2\n0\n33.333333\n66.666667\n", nullptr, 4, 1, 30, {0, 1, 2, 3},
         "missing data for frame 3"},
        {"v2 first time not 0", "# timecode format v2\n1000\n1040\n1080\n", nullptr, 3, 1, 50, {0, 52, 54}, nullptr},
        {"v2 shorter than the input", "# timecode format v2\n0\n40\n80\n120\n", nullptr, 8, 1, 50, steps(0, 2, 8),
         "missing data for frame 4 and later\n                 assuming constant fps 25.000000"},
        {"v2 comments and blank lines", "# timecode format v2\n# c\n0\n\n40\n\r\n80\n", nullptr, 3, 1, 50, {0, 2, 4}, nullptr},
        {"v2 under mkvtoolnix's header", "# timestamp format v2\n0\n50\n", nullptr, 2, 1, 20, {0, 1}, nullptr},
        {"v2 with a given numerator", "# timecode format v2\n0\n33.366667\n66.733333\n", "1001", 3, 1001, 30000, {0, 1, 2},
         nullptr},
        {"v2 of one time", "# timecode format v2\n0\n", nullptr, 3, 1, 25, {0, 1, 2}, "missing data for frame 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Opened o = open_and_read(c.text, c.timebase, c.frames, c.frames + 1);
        ASSERT_EQ(o.ret, 0) << o.log;
        EXPECT_EQ(o.info.b_vfr, 1);
        EXPECT_EQ(o.info.i_timebase_num, c.tb_num);
        EXPECT_EQ(o.info.i_timebase_den, c.tb_den);
        EXPECT_EQ(o.pts, c.pts);
        for (size_t i = 0; i + 1 < o.pts.size(); i++)
            EXPECT_EQ(o.durations[i], o.pts[i + 1] - o.pts[i]) << i;
        if (c.log)
            EXPECT_NE(o.log.find(c.log), std::string::npos) << o.log;
        else
            EXPECT_EQ(o.log.find("missing data"), std::string::npos) << o.log;
    }
}

TEST(TimecodeInput, BadFilesAndTimeBasesAreRefused)
{
    struct Case { std::string text; const char *timebase; const char *message; };
    const std::string v1 = "# timecode format v1\nassume 25\n", v2 = "# timecode format v2\n";
    const Case cases[] = {
        {"# timecode format v3\n0\n", nullptr, "unsupported timecode format"},
        {"0\n40\n", nullptr, "unsupported timecode format"},
        {"", nullptr, "unsupported timecode format"},
        {"# timecode format v1\n# nothing\n", nullptr, "tcfile parsing error: assumed fps not found"},
        {"# timecode format v1\nassume 0\n", nullptr, "invalid assumed fps 0.000000"},
        {"# timecode format v1\nassume inf\n", nullptr, "invalid assumed fps inf"},
        {v1 + "5,3,30\n", nullptr, "invalid input tcfile at line 3: 5,3,30\n"},
        {v1 + "0,3,30\n0,5,30\n", nullptr, "invalid input tcfile at line 4: 0,5,30\n"},
        {v1 + "0,3,nan\n", nullptr, "invalid input tcfile at line 3: 0,3,nan\n"},
        {v1 + "0,3,inf\n", nullptr, "invalid input tcfile at line 3: 0,3,inf\n"},
        {v1 + "0,3,-30\n", nullptr, "invalid input tcfile at line 3: 0,3,-30\n"},
        {v1 + "0,2147483647,30\n", nullptr, "invalid input tcfile at line 3: 0,2147483647,30\n"},
        {v1 + "# TDecimate Mode 3:  Last Frame = -7\n", nullptr, "invalid input tcfile at line 3"},
        {v1 + "zero to ten\n", nullptr, "invalid input tcfile\n"},
        {v2, nullptr, "input tcfile doesn't have any timecodes!"},
        {v2 + "# only comments\n\n", nullptr, "input tcfile doesn't have any timecodes!"},
        {v2 + "zero\n", nullptr, "invalid input tcfile for frame 0\n"},
        {v2 + "0\n40\n20\n", nullptr, "invalid input tcfile for frame 2\n"},
        {v2 + "0\n40\n40\n", nullptr, "invalid input tcfile for frame 2\n"},
        {v2 + "0\ninf\n", nullptr, "invalid input tcfile for frame 1\n"},
        {v2 + "nan\n40\n", nullptr, "invalid input tcfile for frame 0\n"},
        {v2 + "-40\n-80\n", nullptr, "invalid input tcfile for frame 1\n"},
        // A time so late that no time base holds both it and its neighbour.
        {v2 + "0\n1e300\n", nullptr, "automatic timebase generation failed.\n                  Specify timebase manually."},
        // A time that the given time base scales beyond 64 bits.
        {v2 + "0\n1e20\n", "1/90000", "timecode for frame 1 does not fit the timestamp range"},
        {v2 + "0\n40\n", "0/1000", "timebase numerator must be above 0"},
        {v2 + "0\n40\n", "4294967296", "timebase you specified exceeds H.264 maximum"},
        {v2 + "0\n40\n", "1/4294967296", "timebase you specified exceeds H.264 maximum"},
        {v2 + "0\n40\n", "-1/1000", "timebase you specified exceeds H.264 maximum"},
        {v2 + "0\n40\n", "1001/0", "automatic timebase generation failed.\n                  Specify an appropriate timebase manually."},
        // A numerator so large that no rate fits under it.
        {v2 + "0\n40\n", "4294967295", "automatic timebase generation failed"},
        {v1, "4294967295", "tcfile fps correction failed.\n                  Specify an appropriate timebase manually or remake tcfile."},
        {v2 + "0\n" + std::string(300, '4') + "\n", nullptr, "tcfile line 3 is longer than 255 characters"},
    };
    for (const Case &c : cases) {
        Opened o = open_and_read(c.text, c.timebase, 10, 0);
        EXPECT_EQ(o.ret, -1) << c.message;
        EXPECT_NE(o.log.find(std::string("timecode [error]: ") + c.message), std::string::npos) << c.message << ": " << o.log;
    }
    // Over an input of unknown length a range to frame 2^31 would want a table of gigabytes.
    Opened far = open_and_read(v1 + "0,2147483640,30\n", nullptr, 0, 0);
    EXPECT_EQ(far.ret, -1);
    EXPECT_NE(far.log.find("input tcfile covers 2147483641 frames, more than the 67108864 an input of unknown length"),
              std::string::npos)
        << far.log;
    // A file that is missing or not a regular file.
    vesk_input_opt_t opt = {};
    StubInput stub;
    vesk_active_input = stub.table;
    for (auto [name, message] : {std::pair<const char *, const char *>{"/no/such/tc.txt", "can't open `/no/such/tc.txt'"},
                                 {"/dev/null", "tcfile input incompatible with non-regular file `/dev/null'"}}) {
        vesk_input_handle_t handle = &stub;
        vesk_stream_info_t info = stub.info(10);
        testing::internal::CaptureStderr();
        EXPECT_EQ(vesk_timecode_open(name, &handle, &info, &opt), -1);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(message), std::string::npos) << log;
    }
}

TEST(TimecodeInput, DecimalSplit)
{
    struct Case { double x, significand, exponent; };
    for (const Case &c : {Case{25, 2.5, 10}, Case{29.97, 2.997, 10}, Case{0.5, 5, 0.1}, Case{1000, 1, 1000}, Case{7, 7, 1}}) {
        double s, e;
        vesk_decimal_split(c.x, &s, &e);
        EXPECT_DOUBLE_EQ(s, c.significand) << c.x;
        EXPECT_DOUBLE_EQ(e, c.exponent) << c.x;
    }
}

namespace {

std::string text_of(const std::string &path)
{
    std::vector<uint8_t> bytes = read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// The timestamps of a v2 file in milliseconds, its header line left out.
std::vector<double> v2_times(const std::string &path)
{
    std::istringstream in(text_of(path));
    std::vector<double> times;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line))
        times.push_back(std::stod(line));
    return times;
}

}  // namespace

// The timestamps written to --tcfile-out are those mkvmerge derives from the same timecode file
// for the encoded stream, read back with mkvextract (nanosecond timestamps in the Matroska file).
TEST(TimecodeInput, TimestampsMatchMkvmerge)
{
    TempDir dir;
    struct Case { const char *what; std::string clip; std::string text; };
    const Case cases[] = {
        {"shared VFR file", media("foreman_cif_60f.y4m"), text_of(media("containers/foreman_cif_60f_vfr.tc.txt"))},
        {"v1 ranges, assumed rate, comments", media("static_152x100_10f.yuv"),
         "# timecode format v1\nassume 25\n# a comment\n\n2,4,50\n6,7,12.5\n"},
        {"v1 NTSC rates", media("static_152x100_10f.yuv"), "# timecode format v1\nassume 29.97\n3,5,23.976\n"},
        {"v2 comments and blank lines", media("static_152x100_10f.yuv"),
         "# timestamp format v2\n# comment\n0\n\n40\n80.5\n\r\n120\n200\n240\n280\n320\n360\n400\n"},
        {"v2 uneven times", media("static_152x100_10f.yuv"),
         "# timecode format v2\n0\n33.4\n66.9\n100.1\n133.5\n170\n200.25\n233.3\n266.7\n300\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string tc = dir.file("in.tc"), out = dir.file("out.tc"), stream = dir.file("out.264");
        write_text(tc, c.text);
        RunResult r = run({"--preset", "ultrafast", "--no-progress", "--tcfile-in", tc, "--tcfile-out", out, "-o", stream, c.clip});
        ASSERT_EQ(r.status, 0) << r.err;
        RunResult mux = run({"-q", "--timestamp-scale", "1", "-o", dir.file("out.mkv"), "--timestamps", "0:" + tc, stream}, "",
                            "/usr/bin/mkvmerge");
        ASSERT_EQ(mux.status, 0) << mux.out << mux.err;
        RunResult ext = run({"-q", dir.file("out.mkv"), "timestamps_v2", "0:" + dir.file("mkv.tc")}, "", "/usr/bin/mkvextract");
        ASSERT_EQ(ext.status, 0) << ext.out << ext.err;
        std::vector<double> ours = v2_times(out), theirs = v2_times(dir.file("mkv.tc"));
        // mkvextract adds the end of the last frame.
        ASSERT_GE(theirs.size(), ours.size());
        ASSERT_GT(ours.size(), 1u);
        for (size_t i = 0; i < ours.size(); i++)
            // The automatic time base holds each rate to within the search's precision
            // (29.97 becomes 9980/333): over these clips that stays below a microsecond.
            EXPECT_NEAR(ours[i], theirs[i], 0.001) << "frame " << i;
    }
}

// Through the program: the time bases that once never ended the search fail at once, and a
// timecode file does not go with --fps.
TEST(TimecodeInput, ProgramRefusals)
{
    TempDir dir;
    std::string tc = dir.file("tc.txt"), clip = media("static_152x100_10f.yuv");
    write_text(tc, "# timecode format v2\n0\n40\n80\n");
    struct Case { std::vector<std::string> args; const char *message; };
    const Case cases[] = {
        {{"--timebase", "0/1000", "--tcfile-in", tc}, "timecode [error]: timebase numerator must be above 0"},
        {{"--timebase", "4294967296", "--tcfile-in", tc}, "timecode [error]: timebase you specified exceeds H.264 maximum"},
        {{"--fps", "25", "--tcfile-in", tc}, "vesk [error]: --fps + --tcfile-in is incompatible."},
        {{"--tcfile-in", dir.file("none.txt")}, "vesk [error]: timecode input failed"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"20", std::string(VESK_BIN_DIR) + "/vesk", "-o", dir.file("out.264")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(clip);
        RunResult r = run(args, "", "/usr/bin/timeout");
        EXPECT_NE(r.status, 124) << "timed out: " << c.message;
        EXPECT_NE(r.status, 0) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << ": " << r.err;
    }
}
