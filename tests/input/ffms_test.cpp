// FFMS2 input in the process: its index is written, reused only while it belongs to the source,
// and made again for a changed source or another file's index.
#include <gtest/gtest.h>

#ifdef VESK_HAVE_FFMS2
#include <fcntl.h>
#include <sys/stat.h>

#include "tests/input/containers.h"

using namespace vesk_test;

namespace {

bool indexed(const OpenedInput &in) { return in.log.find("indexing input file") != std::string::npos; }

// Sets the file's modification time `seconds` before now.
void age(const std::string &path, int seconds)
{
    struct timespec t[2];
    clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= seconds;
    t[1] = t[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

}  // namespace

TEST(FfmsInput, IndexWrittenReusedAndRebuilt)
{
    TempDir dir;
    std::string a = dir.file("a.mkv"), b = dir.file("b.mkv"), index = dir.file("a.ffindex");
    write_bytes(a, read_bytes(media("containers/foreman_cif_60f_bframes.mkv")));
    write_bytes(b, read_bytes(media("containers/foreman_cif_60f_vfr.mkv")));
    age(a, 60);
    age(b, 60);
    vesk_input_opt_t opt = input_opt();
    opt.p_index_file = index.c_str();
    vesk_stream_info_t vfr = {};
    vfr.b_vfr = 1;
    {
        OpenedInput in(vesk_ffms_input, a, opt, vfr);
        ASSERT_EQ(in.ret, 0) << in.log;
        EXPECT_TRUE(indexed(in)) << in.log;
        EXPECT_EQ(in.info.i_frame_count, CONTAINER_FRAMES);
        EXPECT_EQ(in.info.i_csp & VESK_CSP_OTHER, VESK_CSP_OTHER);
        EXPECT_EQ(in.info.i_timebase_num * 1000000LL, (long long)in.info.i_timebase_den * 1000);  // milliseconds
        ASSERT_EQ(in.read(CONTAINER_FRAMES - 1), 0);
        EXPECT_EQ(in.pic.i_pts, 1967);  // the last frame's display time in milliseconds
        EXPECT_EQ(in.read(CONTAINER_FRAMES), -1);  // past the end, without a message
        EXPECT_EQ(in.log, "");
    }
    struct stat st;
    ASSERT_EQ(stat(index.c_str(), &st), 0);
    {
        OpenedInput in(vesk_ffms_input, a, opt, vfr);
        ASSERT_EQ(in.ret, 0) << in.log;
        EXPECT_FALSE(indexed(in)) << in.log;  // reused
    }
    {
        // Another file's index: refused (it does not describe b), b is indexed into it.
        OpenedInput in(vesk_ffms_input, b, opt, vfr);
        ASSERT_EQ(in.ret, 0) << in.log;
        EXPECT_NE(in.log.find("does not belong to"), std::string::npos) << in.log;
        EXPECT_TRUE(indexed(in)) << in.log;
        EXPECT_EQ(in.info.i_fps_den, 23661);  // b's rate, not a's
    }
    {
        // A changed source whose time says it is older than the index: the index is still refused.
        write_bytes(a, read_bytes(media("containers/foreman_cif_60f_bframes.flv")));
        age(a, 60);
        OpenedInput in(vesk_ffms_input, a, opt, vfr);
        ASSERT_EQ(in.ret, 0) << in.log;
        EXPECT_NE(in.log.find("does not belong to"), std::string::npos) << in.log;
        EXPECT_TRUE(indexed(in)) << in.log;
    }
}
#endif
