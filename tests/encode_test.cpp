// Whole encodes through the program: streams that the
// decoder turns into exactly the reconstruction, standard output, the options text, the
// progress line on a terminal, an interrupt, and failures at the end of the output.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

#include "tests/frontend_util.h"

using namespace vesk_test;

namespace {

std::string vcheck() { return std::string(VESK_TOOLS_DIR) + "/vcheck"; }

std::string text_of(const std::string &path)
{
    std::vector<uint8_t> b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

}  // namespace

TEST(Encode, DecodesToReconstruction)
{
    TempDir dir;
    std::string named = dir.file("call_320x192.yuv");
    ASSERT_EQ(symlink(media("people_320x192_9f.yuv").c_str(), named.c_str()), 0);
    struct Case
    {
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {{"--frames", "10", media("foreman_cif_60f.y4m")}},
        {{"--input-res", "320x192", "--demuxer", "raw", media("people_320x192_9f.yuv")}},
        {{named}},
        {{"--preset", "ultrafast", media("static_152x100_10f.yuv")}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--no-progress", "-o", dir.file("out.264"), "--dump-yuv",
                                         dir.file("recon.yuv")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = run(args);
        ASSERT_EQ(r.status, 0) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find("encoded "), std::string::npos) << r.err;
        RunResult check = run({"--recon", dir.file("recon.yuv"), dir.file("out.264")}, "", vcheck());
        EXPECT_EQ(check.status, 0) << c.args.back() << ": " << check.out << check.err;
        EXPECT_NE(check.out.find("match frames="), std::string::npos) << check.out;
    }
}

TEST(Encode, StandardOutputAndOptionsText)
{
    TempDir dir;
    std::string clip = media("static_152x100_10f.yuv");
    RunResult file =
        run({"--no-progress", "--bframes", "2", "--no-cabac", "--ref", "2", "-o", dir.file("a.264"), clip});
    ASSERT_EQ(file.status, 0) << file.err;
    RunResult out = run({"--no-progress", "--bframes", "2", "--no-cabac", "--ref", "2", "-o", "-", clip});
    ASSERT_EQ(out.status, 0) << out.err;
    std::string stream = text_of(dir.file("a.264"));
    EXPECT_TRUE(out.out == stream);
    // The stream's user-data SEI carries the parameter set as text.
    size_t at = stream.find("options: ");
    ASSERT_NE(at, std::string::npos);
    std::string options = stream.substr(at, stream.find('\0', at) - at);
    for (const char *field : {" bframes=2", " cabac=0", " ref=2"})
        EXPECT_NE(options.find(field), std::string::npos) << field << " in " << options;
}

// On a terminal the progress line and the window title appear; the summary line always.
TEST(Encode, ProgressOnTerminal)
{
    TempDir dir;
    std::string cmd = std::string(VESK_BIN_DIR) + "/vesk --frames 20 -o " + dir.file("p.264") + " " +
                      media("foreman_cif_60f.y4m") + " 2>&1";
    RunResult r = run({"-qec", cmd, dir.file("typescript")}, "", "/usr/bin/script");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("frames, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\033]0;vesk ["), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("encoded 20 frames"), std::string::npos) << r.out;
    RunResult plain = run({"--frames", "20", "-o", dir.file("p.264"), media("foreman_cif_60f.y4m")});
    EXPECT_EQ(plain.err.find("\033]0;"), std::string::npos);  // no title escape off a terminal
}

// SIGINT in the middle: the loop ends, the output is closed, the stream decodes, exit 0, and the
// reconstruction dump holds exactly the frames of the stream. With B-frames and frame threads the
// frames in flight at the interrupt leave gaps in display order that the dump must not keep.
TEST(Encode, InterruptLeavesDecodableStream)
{
    std::vector<uint8_t> clip = read_bytes(media("foreman_cif_60f.y4m"));
    const size_t header = 58, frame = 6 + 352 * 288 * 3 / 2;
    // 50 frames, more than either encoder holds back, so that coded frames are out before the
    // interrupt (the frames still held are not flushed after one).
    const size_t fed = 50;
    const std::vector<std::vector<std::string>> option_sets = {
        {"--tune", "zerolatency"},
        {"--preset", "faster", "--bframes", "8", "--b-adapt", "0", "--threads", "8"},
    };
    for (const auto &options : option_sets) {
        SCOPED_TRACE(options.back());
        TempDir dir;
        std::string fifo = dir.file("in.y4m");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::vector<std::string> args = {"--no-progress", "-o", dir.file("i.264"), "--dump-yuv", dir.file("i.yuv")};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(fifo);
        pid_t pid = spawn(args, dir.file("err"));
        ASSERT_GE(pid, 0);
        FILE *w = fopen(fifo.c_str(), "wb");
        ASSERT_TRUE(w);
        fwrite(clip.data(), 1, header + fed * frame, w);
        fflush(w);
        // The handler is in place once the first coded frame is written.
        struct stat st;
        for (int i = 0; i < 1000 && (stat(dir.file("i.264").c_str(), &st) || st.st_size == 0); i++)
            usleep(10000);
        kill(pid, SIGINT);
        // One more frame lets the reader return; the loop then sees the interrupt. The program may
        // already have stopped reading, so a broken pipe is no failure here.
        signal(SIGPIPE, SIG_IGN);
        fwrite(clip.data() + header + fed * frame, 1, frame, w);
        fclose(w);
        int status;
        waitpid(pid, &status, 0);
        std::string err = text_of(dir.file("err"));
        ASSERT_TRUE(WIFEXITED(status)) << err;
        EXPECT_EQ(WEXITSTATUS(status), 0) << err;
        EXPECT_NE(err.find("aborted at input frame"), std::string::npos) << err;
        RunResult check = run({"--recon", dir.file("i.yuv"), dir.file("i.264")}, "", vcheck());
        EXPECT_EQ(check.status, 0) << check.out << check.err;
    }
}

// An output whose last bytes cannot be written is a failure, not a summary.
TEST(Encode, FailedOutputCloseFails)
{
    if (access("/dev/full", W_OK))
        GTEST_SKIP() << "no /dev/full";
    RunResult r = run({"--no-progress", "--frames", "2", "-o", "/dev/full", media("static_152x100_10f.yuv")});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("could not finish writing the output file: No space left on device"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("encoded "), std::string::npos) << r.err;
}

// Quality sanity: at a fixed quantiser the slowest useful preset codes the shared clips in fewer
// bits than the fastest, at no worse PSNR (measured by the conformance tool against the source).
TEST(Encode, VeryslowNeedsFewerBitsThanUltrafastAtFixedQp)
{
    TempDir dir;
    struct Clip
    {
        const char *name;
        int frames;
    };
    for (const Clip &clip : {Clip{"foreman_cif_60f.y4m", 15}, Clip{"mobile_cif_30f.y4m", 10}}) {
        SCOPED_TRACE(clip.name);
        struct Result
        {
            size_t bytes = 0;
            double psnr = 0;
        };
        auto encode = [&](std::vector<std::string> args) {
            Result res;
            const std::string out = dir.file("q.264"), frames = std::to_string(clip.frames);
            args.insert(args.end(), {"--qp", "26", "--frames", frames, "--no-progress", "-o", out, media(clip.name)});
            RunResult r = run(args);
            EXPECT_EQ(r.status, 0) << r.err;
            res.bytes = read_bytes(out).size();
            RunResult check = run({"--ref", media(clip.name), "--frames", frames, out}, "", vcheck());
            EXPECT_EQ(check.status, 0) << check.out << check.err;
            const size_t at = check.out.find(" psnr=", check.out.find("average "));
            EXPECT_NE(at, std::string::npos) << check.out;
            if (at != std::string::npos)
                res.psnr = atof(check.out.c_str() + at + 6);
            return res;
        };
        const Result fast = encode({"--preset", "ultrafast"});
        const Result slow = encode({"--preset", "veryslow"});
        EXPECT_LT(slow.bytes, fast.bytes);
        EXPECT_GE(slow.psnr, fast.psnr);
        EXPECT_GT(fast.psnr, 30.0);  // a real measurement, not an empty one
    }
}
