// Encode-loop timing without an encoder: pulldown, ticks per frame, timestamp repair,
// qpfile forcing and the progress interval.
#include <gtest/gtest.h>

#include "frontend.h"
#include "tests/frontend_util.h"
#include "timing.h"

using namespace vesk_test;

// Calls the encode loop's timing helpers directly and checks both their results and what they log.
// The pulldown, tick and progress tests pass in plain values, while the timestamp test carries the
// state from call to call itself, as a caller of the repair has to. The qpfile test goes through
// force(), which writes a file, asks the parser about one frame number after another and returns
// what was forced. Standard error is captured around the calls whose messages are checked.
TEST(Pulldown, TimebaseFromPattern)
{
    struct Case { uint32_t fps_num, fps_den; int pulldown; int ret; uint32_t tb_num, tb_den; };
    // First row traced: 24000 x 1.25 is 30000, so the timebase becomes 1001/30000. In the third
    // row 25 x 25/24 is about 26.04, which is refused.
    const Case cases[] = {
        {24000, 1001, 2, 0, 1001, 30000},  // 32
        {24, 1, 6, 0, 1, 25},              // euro: 24 x 25/24 is exactly 25 in single precision
        {25, 1, 6, -1, 0, 0},              // euro at 25 fps is not whole
        {30, 1, 4, 0, 1, 60},              // double
        {30, 1, 5, 0, 1, 90},              // triple
    };
    for (const Case &c : cases) {
        vesk_param_t param;
        vesk_param_default(&param);
        param.fps_num = c.fps_num;
        param.fps_den = c.fps_den;
        param.vfr_input = 0;
        testing::internal::CaptureStderr();
        int ret = vesk_frontend_pulldown_setup(&param, c.pulldown);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ret, c.ret) << c.fps_num << " " << c.pulldown;
        if (ret) {
            EXPECT_NE(log.find("unsupported framerate for chosen pulldown"), std::string::npos);
            // A refused setup has already written pulldown, pic_struct and timebase_num, so the
            // fields are not compared.
            continue;
        }
        EXPECT_EQ(param.pulldown, 1);
        EXPECT_EQ(param.pic_struct, 1);
        EXPECT_EQ(param.timebase_num, c.tb_num);
        EXPECT_EQ(param.timebase_den, c.tb_den);
    }
    vesk_param_t vfr;
    vesk_param_default(&vfr);
    vfr.vfr_input = 1;
    EXPECT_EQ(vesk_frontend_pulldown_setup(&vfr, 2), 0);
    EXPECT_EQ(vfr.pulldown, 0);  // variable frame rate: no pulldown
}

TEST(EncodeTiming, TicksPerFrame)
{
    struct Case { uint32_t tb_num, tb_den, fps_num, fps_den; int vfr; int ret; int64_t ticks; };
    // Ticks are tb_den x fps_den / tb_num / fps_num in whole numbers: 90000 / 25 is 3600, while 10
    // / 25 is 0, an error at constant rate but raised to 1 with vfr.
    const Case cases[] = {
        {1, 25, 25, 1, 0, 0, 1},
        {1001, 30000, 30000, 1001, 0, 0, 1},
        {1, 90000, 25, 1, 0, 0, 3600},
        {1, 10, 25, 1, 0, -1, 0},  // coarser than a frame
        {1, 10, 25, 1, 1, 0, 1},
        {4000000000u, 4000000000u, 4000000000u, 4000000000u, 0, 0, 1},  // 32 x 32-bit products
    };
    for (const Case &c : cases) {
        vesk_param_t param;
        vesk_param_default(&param);
        param.timebase_num = c.tb_num;
        param.timebase_den = c.tb_den;
        param.fps_num = c.fps_num;
        param.fps_den = c.fps_den;
        param.vfr_input = c.vfr;
        // A value no case expects, so the comparison also proves that *ticks is written on
        // failure.
        int64_t ticks = -5;
        testing::internal::CaptureStderr();
        EXPECT_EQ(vesk_frontend_ticks_per_frame(&param, &ticks), c.ret);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ticks, c.ticks);
        if (c.ret) {
            EXPECT_NE(log.find("ticks_per_frame invalid: 0"), std::string::npos);
        }
    }
}

TEST(EncodeTiming, NonMonotonicTimestampsRepaired)
{
    // Above this level every repair is logged, and the suppression checked below would not happen.
    vesk_frontend_log_level = VESK_LOG_INFO;
    vesk_pts_repair_t r = {-1, -1, 0};
    std::vector<int64_t> out;
    testing::internal::CaptureStderr();
    int i = 0;
    // The second 2 becomes 2 + 1 = 3, the four 1s become 4, 5, 6 and 7, and 9 passes unchanged:
    // five repairs.
    for (int64_t pts : {0, 2, 2, 1, 1, 1, 1, 9}) {
        int64_t p = vesk_frontend_repair_pts(&r, pts, 1, i++);
        out.push_back(p);
        // The repair function only reads largest_pts. Unless the returned value is stored here,
        // later timestamps would be compared with an old maximum.
        r.second_largest_pts = r.largest_pts;
        r.largest_pts = p;
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, (std::vector<int64_t>{0, 2, 3, 4, 5, 6, 7, 9}));
    EXPECT_EQ(r.count, 5);
    EXPECT_NE(log.find("non-strictly-monotonic pts at frame 2 (2 <= 2)"), std::string::npos) << log;
    EXPECT_NE(log.find("non-strictly-monotonic pts at frame 4 (1 <= 4)"), std::string::npos) << log;
    EXPECT_NE(log.find("too many nonmonotonic pts warnings, suppressing further ones"), std::string::npos) << log;
    // Frames 2, 3 and 4 use up the three warnings, frame 5 brings the suppression notice and frame
    // 6 is repaired silently.
    EXPECT_EQ(log.find("at frame 6"), std::string::npos) << log;
}

namespace {

// qpplus1 is the quantiser plus one, so that 0 can mean "not forced" and quantiser 0 is still
// expressible.
struct Forced { int type, qpplus1; };

// Forced types and quantisers for the frame numbers, from a qpfile of the given text.
std::vector<Forced> force(const std::string &text, const std::vector<int> &frames, std::string *log = nullptr)
{
    TempDir dir;
    write_text(dir.file("q.txt"), text);
    vesk_frontend_opt_t opt = {};
    opt.p_qpfile = fopen(dir.file("q.txt").c_str(), "rb");
    std::vector<Forced> out;
    testing::internal::CaptureStderr();
    // Frame numbers must ascend: the parser consumes entries as it goes and does not return to
    // earlier ones.
    for (int n : frames) {
        vesk_picture_t pic;
        vesk_picture_init(&pic);
        // The parser closes the file and clears the pointer on a bad line. Later frames then keep
        // the values from vesk_picture_init.
        if (opt.p_qpfile)
            vesk_frontend_parse_qpfile(&opt, &pic, n);
        out.push_back({pic.i_type, pic.i_qpplus1});
    }
    std::string l = testing::internal::GetCapturedStderr();
    if (log)
        *log = l;
    if (opt.p_qpfile)
        fclose(opt.p_qpfile);
    return out;
}

}  // namespace

TEST(Qpfile, ForcedTypesAndQuantisers)
{
    // Entry 15 stands behind entry 20, so at frame 15 the parser sees 20 and stops. At frame 21 it
    // reads 15, finds it past and drops it.
    std::vector<Forced> f = force("10 I\n20 P 30\n15 b\n", {9, 10, 11, 15, 20, 21, 22});
    const Forced expect[] = {{0, 0}, {VESK_TYPE_IDR, 0}, {0, 0}, {0, 0}, {VESK_TYPE_P, 31}, {0, 0}, {0, 0}};
    for (size_t i = 0; i < f.size(); i++) {
        EXPECT_EQ(f[i].type, expect[i].type) << i;
        EXPECT_EQ(f[i].qpplus1, expect[i].qpplus1) << i;
    }
    f = force("0 i\n1 K\n2 B 0\n3 b -1\n", {0, 1, 2, 3});
    EXPECT_EQ(f[0].type, VESK_TYPE_I);
    EXPECT_EQ(f[1].type, VESK_TYPE_KEYFRAME);
    EXPECT_EQ(f[2].type, VESK_TYPE_BREF);
    EXPECT_EQ(f[2].qpplus1, 1);
    EXPECT_EQ(f[3].type, VESK_TYPE_B);
    EXPECT_EQ(f[3].qpplus1, 0);

    std::string log;
    f = force("5 X\n6 I\n", {5, 6}, &log);
    EXPECT_NE(log.find("can't parse qpfile for frame 5"), std::string::npos) << log;
    EXPECT_EQ(f[1].type, 0);  // the qpfile is no longer read
    // The type is set before the line is rejected, so P survives while the quantiser is cleared.
    f = force("5 P 60\n", {5}, &log);
    EXPECT_NE(log.find("can't parse qpfile for frame 5"), std::string::npos) << log;
    EXPECT_EQ(f[0].type, VESK_TYPE_P);
    EXPECT_EQ(f[0].qpplus1, 0);  // a quantiser above 51 is not passed on
    f = force("garbage\n", {0}, &log);
    EXPECT_NE(log.find("can't parse qpfile for frame 0"), std::string::npos) << log;
}

// The interval is the total / 1000 held between 1 and 10: 50 gives 0 and is raised to 1, 20000
// gives 20 and is cut to 10. An unknown total of 0 uses 10.
TEST(EncodeTiming, ProgressInterval)
{
    EXPECT_EQ(vesk_frontend_progress_interval(0), 10);
    EXPECT_EQ(vesk_frontend_progress_interval(50), 1);
    EXPECT_EQ(vesk_frontend_progress_interval(5000), 5);
    EXPECT_EQ(vesk_frontend_progress_interval(20000), 10);
}
