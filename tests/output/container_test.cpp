// What all container outputs share: the choice by --muxer or extension with the parameters it
// sets, failures to write reported by a message and the exit status, and no file left by a
// container closed before its headers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "output/output.h"
#include "tests/output/container_util.h"

using namespace vesk_test;

namespace {

// What a file is, by its first bytes.
std::string format_of(const std::vector<uint8_t> &b)
{
    if (b.size() >= 4 && b[0] == 0x1a && b[1] == 0x45 && b[2] == 0xdf && b[3] == 0xa3)
        return "mkv";
    if (b.size() >= 3 && std::string(b.begin(), b.begin() + 3) == "FLV")
        return "flv";
    if (b.size() >= 8 && std::string(b.begin() + 4, b.begin() + 8) == "ftyp")
        return "mp4";
    if (b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1)
        return "raw";
    return "?";
}

std::string text_of(const std::vector<uint8_t> &b)
{
    return std::string(b.begin(), b.end());
}

const char *const kContainers[] = {"mkv", "flv", "mp4"};

}  // namespace

// The muxer follows --muxer, else the extension in any case; MP4 turns a CBR HRD into VBR with a
// warning. (NAL units with sizes and headers kept out of the frames: the containers' walkers.)
TEST(Containers, MuxerChoiceAndItsParameters)
{
    TempDir dir;
    const std::string clip = media("foreman_qcif_3f.yuv");
    struct Case
    {
        std::vector<std::string> args;
        std::string out, format;
        const char *options;   // in the options text of the stream, when given
        const char *warning;   // logged, when given
    };
    const std::vector<std::string> cbr = {"--bitrate", "300", "--vbv-maxrate", "300", "--vbv-bufsize", "300", "--nal-hrd", "cbr"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {{}, "a.mkv", "mkv", nullptr, nullptr},
        {{}, "a.FLV", "flv", nullptr, nullptr},
        {{}, "a.Mp4", "mp4", nullptr, nullptr},
        {{}, "a.264", "raw", nullptr, nullptr},
        {{}, "noextension", "raw", nullptr, nullptr},
        {{"--muxer", "MKV"}, "a.264", "mkv", nullptr, nullptr},
        {{"--muxer", "raw"}, "a.mp4", "raw", nullptr, nullptr},
        {{"--muxer", "flv"}, "a.mkv", "flv", nullptr, nullptr},
        {with({"--muxer", "mp4"}, cbr), "a.out", "mp4", " nal_hrd=vbr", "cbr nal-hrd is not compatible with mp4"},
        {cbr, "a.flv", "flv", " nal_hrd=cbr", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out + " " + (c.args.empty() ? "" : c.args[0]));
        std::vector<std::string> args = {"--no-progress", "--input-res", "176x144", "-o", dir.file(c.out)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(clip);
        RunResult r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<uint8_t> bytes = read_bytes(dir.file(c.out));
        EXPECT_EQ(format_of(bytes), c.format);
        if (c.options) {
            EXPECT_NE(text_of(bytes).find(c.options), std::string::npos);
        }
        if (c.warning) {
            EXPECT_NE(r.err.find(std::string("vesk [warning]: ") + c.warning), std::string::npos) << r.err;
        }
    }
}

// Every way a container's file can fail: a message, a failing exit status, no summary of a
// success, and the input left alone.
TEST(Containers, FailuresAreReported)
{
    TempDir dir;
    const std::string clip = media("foreman_cif_60f.y4m");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const std::string vesk = std::string(VESK_BIN_DIR) + "/vesk";
    struct Case
    {
        std::string muxer, out;
        const char *message;
        int frames = 3;
        int file_limit_kib = 0;  // a file-size limit in place of a full disk
    };
    std::vector<Case> cases;
    for (const char *m : kContainers) {
        std::string mux = m;
        if (mux != "mp4" && !access("/dev/full", W_OK))
            cases.push_back({mux, "/dev/full", "could not write to `/dev/full': No space left on device"});
        cases.push_back({mux, dir.file("big." + mux), "File too large", 12, 16});
        cases.push_back({mux, "/proc/vesk." + mux, "could not open output file `/proc/vesk."});
        cases.push_back({mux, dir.file("no/such/dir/out." + mux), "could not open output file `"});
        cases.push_back({mux, clip, "is the input file"});
    }
    cases.push_back({"mp4", "/dev/full", "MP4 output is incompatible with non-regular file `/dev/full'"});
    cases.push_back({"mp4", dir.file("fifo"), "MP4 output is incompatible with non-regular file `"});
    cases.push_back({"mp4", "-", "MP4 output is incompatible with non-regular file `-'"});
    const std::vector<uint8_t> before = read_bytes(clip);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.muxer + " to " + c.out);
        std::string cmd = "exec " + vesk + " --no-progress --frames " + std::to_string(c.frames) + " --muxer " + c.muxer +
                          " -o '" + c.out + "' '" + clip + "'";
        if (c.file_limit_kib)  // writes past the limit fail with EFBIG, as on a full file system
            cmd = "ulimit -f " + std::to_string(c.file_limit_kib) + "; trap '' XFSZ; " + cmd;
        // A FIFO opened for writing would wait for a reader: the run must not get that far.
        RunResult r = run({"20", "/bin/sh", "-c", cmd}, "", "/usr/bin/timeout");
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_NE(r.status, 124) << "timed out";
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("encoded "), std::string::npos) << r.err;
    }
    EXPECT_TRUE(read_bytes(clip) == before);
}

// Closed before its headers (an encoder that could not be opened, a set-up that failed), a
// container leaves no file; closed after them without a frame, a well-formed empty one.
TEST(Containers, NoFileWithoutHeaders)
{
    TempDir dir;
    const vesk_output_t *modules[] = {&vesk_mkv_output, &vesk_flv_output, &vesk_mp4_output};
    EncoderHeaders enc(64, 48);
    ASSERT_TRUE(enc.h);
    for (const vesk_output_t *m : modules) {
        for (int stage = 0; stage < 2; stage++) {
            const std::string file = dir.file("x");
            vesk_output_handle_t h;
            vesk_output_opt_t opt = {};
            ASSERT_EQ(m->open(file.c_str(), &h, &opt), 0);
            if (stage) {
                ASSERT_EQ(m->set_param(h, &enc.param), 0);
            }
            EXPECT_EQ(m->close(h, -1, -1), 0);
            struct stat st;
            EXPECT_NE(stat(file.c_str(), &st), 0) << "stage " << stage;
        }
    }
    // A failing encoder set-up through the program.
    for (const char *m : kContainers) {
        const std::string out = dir.file(std::string("bad.") + m);
        RunResult r = run({"--no-progress", "--crop-rect", "400,0,0,0", "-o", out, media("foreman_cif_60f.y4m")});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("vesk_encoder_open failed"), std::string::npos) << r.err;
        struct stat st;
        EXPECT_NE(stat(out.c_str(), &st), 0) << out;
    }
}
