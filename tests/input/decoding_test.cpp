// The decoding inputs (libavformat, FFMS2) through the program: lossless round trips from every
// shared container file, the variable frame rate reaching the timecode output, exact --seek and
// --frames, and damaged or unusable inputs refused with a message and a failing exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unistd.h>

#include "tests/frontend_util.h"

using namespace vesk_test;

#ifndef VESK_HAVE_FFMPEG
// Without FFmpeg's libraries the decoding inputs are left out, and asking for one says so.
TEST(DecodingInputs, AbsentFromThisBuild)
{
    for (const char *demuxer : {"lavf", "ffms"}) {
        RunResult r = run({"--demuxer", demuxer, "-o", "/dev/null", media("containers/foreman_cif_60f_bframes.mkv")});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("input is not available in this build"), std::string::npos) << r.err;
    }
}
#else
#include "tests/input/containers.h"

namespace {

// Encodes losslessly through the program; the decoded frames, empty after a failure.
std::vector<uint8_t> lossless(const TempDir &dir, std::vector<std::string> args)
{
    std::vector<std::string> all = {"--no-progress", "--preset", "ultrafast", "--qp", "0", "-o", dir.file("out.264")};
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = run(all);
    EXPECT_EQ(r.status, 0) << args.back() << ": " << r.err;
    if (r.status)
        return {};
    return decoded_frames(dir.file("out.264"), dir.file("out.yuv"));
}

// Display times in milliseconds of a timecode file (format v2: one per line after the header).
std::vector<double> times_of(const std::string &path)
{
    std::vector<uint8_t> b = read_bytes(path);
    std::string text(b.begin(), b.end());
    std::vector<double> t;
    size_t at = text.find('\n');
    while (at != std::string::npos && at + 1 < text.size()) {
        t.push_back(atof(text.c_str() + at + 1));
        at = text.find('\n', at + 1);
    }
    return t;
}

}  // namespace

// Each case runs with one decoding input chosen by --demuxer.
class DecodingInputs : public testing::TestWithParam<const char *>
{};

INSTANTIATE_TEST_SUITE_P(Demuxer, DecodingInputs,
                         testing::Values("lavf"
#ifdef VESK_HAVE_FFMS2
                                         ,
                                         "ffms"
#endif
                                         ),
                         [](const testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

TEST_P(DecodingInputs, LosslessRoundTrips)
{
    TempDir dir;
    for (const std::string &file : container_files())
        EXPECT_EQ(md5_hex(lossless(dir, {"--demuxer", GetParam(), file})), CONTAINERS_MD5) << file;
}

// Automatic probing takes the raw stream, and libavformat reads standard input.
TEST(DecodingInputsProgram, ProbedAndPipedRoundTrips)
{
    TempDir dir;
    EXPECT_EQ(md5_hex(lossless(dir, {media("containers/foreman_cif_60f_bframes.264")})), CONTAINERS_MD5);
    RunResult piped = run(
        {"--no-progress", "--preset", "ultrafast", "--qp", "0", "--demuxer", "lavf", "-o", dir.file("pipe.264"), "-"},
        media("containers/foreman_cif_60f_bframes.mkv"));
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(md5_hex(decoded_frames(dir.file("pipe.264"), dir.file("pipe.yuv"))), CONTAINERS_MD5);
}

// The variable-frame-rate file's display times reach the timecode output (Matroska keeps whole
// milliseconds, so each is within half a millisecond of the file it was made with).
TEST_P(DecodingInputs, VariableFrameRateTimestamps)
{
    TempDir dir;
    std::vector<double> made = times_of(media("containers/foreman_cif_60f_vfr.tc.txt"));
    ASSERT_EQ(made.size(), (size_t)CONTAINER_FRAMES);
    RunResult r = run({"--no-progress", "--preset", "ultrafast", "--demuxer", GetParam(), "--tcfile-out",
                       dir.file("tc.txt"), "-o", dir.file("out.264"), media("containers/foreman_cif_60f_vfr.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("fps (vfr)"), std::string::npos) << r.err;
    std::vector<double> got = times_of(dir.file("tc.txt"));
    ASSERT_EQ(got.size(), made.size());
    for (size_t i = 0; i < made.size(); i++)
        EXPECT_LE(std::fabs(got[i] - made[i]), 0.5 + 1e-6) << "frame " << i;
}

// The same display times reach a Matroska output: its blocks' times, as libavformat reads them
// back in display order, are the file's within the millisecond rounding of both files.
TEST_P(DecodingInputs, VariableFrameRateReachesMatroska)
{
    if (!VESK_FFPROBE[0])
        GTEST_SKIP() << "no ffprobe in this build";
    TempDir dir;
    std::vector<double> made = times_of(media("containers/foreman_cif_60f_vfr.tc.txt"));
    RunResult r = run({"--no-progress", "--preset", "ultrafast", "--bframes", "3", "--demuxer", GetParam(), "-o",
                       dir.file("out.mkv"), media("containers/foreman_cif_60f_vfr.mkv")});
    ASSERT_EQ(r.status, 0) << r.err;
    RunResult probe = run({"-v", "warning", "-show_entries", "packet=pts_time", "-of", "csv=p=0", dir.file("out.mkv")},
                          "", VESK_FFPROBE);
    ASSERT_EQ(probe.status, 0) << probe.err;
    std::vector<double> got;
    for (size_t at = 0; at < probe.out.size();) {
        got.push_back(atof(probe.out.c_str() + at) * 1000);
        size_t nl = probe.out.find('\n', at);
        at = nl == std::string::npos ? probe.out.size() : nl + 1;
    }
    ASSERT_EQ(got.size(), made.size()) << probe.out;
    std::sort(got.begin(), got.end());
    for (size_t i = 0; i < made.size(); i++)
        EXPECT_LE(std::fabs(got[i] - made[i]), 0.5 + 1e-6) << "frame " << i;
}

// --seek and --frames give exactly the frames asked for, also past the end of the input.
TEST_P(DecodingInputs, SeekAndFramesAreExact)
{
    TempDir dir;
    std::vector<uint8_t> all = decoded_frames(media("containers/foreman_cif_60f_bframes.264"), dir.file("ref.yuv"));
    ASSERT_EQ(all.size(), (size_t)CIF_FRAME * CONTAINER_FRAMES);
    struct Case
    {
        int seek, frames, expect;
    };
    for (const Case &c : {Case{7, 11, 11}, Case{55, 10, 5}})
        for (const char *file : {"containers/foreman_cif_60f_bframes.mkv", "containers/foreman_cif_60f_bframes.mp4"}) {
            std::vector<uint8_t> got = lossless(dir, {"--seek", std::to_string(c.seek), "--frames",
                                                      std::to_string(c.frames), "--demuxer", GetParam(), media(file)});
            EXPECT_EQ(md5_hex(got), md5_hex(all.data() + (size_t)c.seek * CIF_FRAME, (size_t)c.expect * CIF_FRAME))
                << file << " --seek " << c.seek;
        }
}

// A .yuv file is raw input whatever decoding input --demuxer names (the log lines keep that
// name): the stream of --demuxer raw, at a constant rate.
TEST_P(DecodingInputs, YuvFileIsReadRaw)
{
    TempDir dir;
    const std::string clip = media("foreman_qcif_3f.yuv");
    RunResult raw = run({"--no-progress", "--demuxer", "raw", "--input-res", "176x144", "-o", dir.file("raw.264"), clip});
    ASSERT_EQ(raw.status, 0) << raw.err;
    RunResult r = run({"--no-progress", "--demuxer", GetParam(), "--input-res", "176x144", "-o", dir.file("out.264"), clip});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(std::string(GetParam()) + " [info]: 176x144p 0:0 @ 25/1 fps (cfr)"), std::string::npos) << r.err;
    EXPECT_TRUE(read_bytes(dir.file("out.264")) == read_bytes(dir.file("raw.264")));
}

// Under a name of libavformat's raw video format, --demuxer lavf takes the format parameters.
TEST(DecodingInputsProgram, LavfRawVideoFromFormatParameters)
{
    TempDir dir;
    const std::string cif = dir.file("people.cif");
    ASSERT_EQ(symlink(media("people_320x192_9f.yuv").c_str(), cif.c_str()), 0);
    RunResult r = run({"--no-progress", "--frames", "2", "--demuxer", "lavf", "--input-res", "320x192", "--input-csp",
                       "yuv420p", "-o", dir.file("out.264"), cif});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("lavf [info]: 320x192p"), std::string::npos) << r.err;
}

// Bytes overwritten in the middle of a frame: warnings name the damage, decoding goes on to the
// end of the input, and the run fails.
TEST_P(DecodingInputs, DamagedFrameWarnsAndDecodingGoesOn)
{
    TempDir dir;
    std::vector<uint8_t> mkv = read_bytes(media("containers/foreman_cif_60f_bframes.mkv"));
    for (size_t i = 60000; i < 60300; i++)
        mkv[i] = (uint8_t)(i * 37);
    write_bytes(dir.file("damaged.mkv"), mkv);
    RunResult r = run({"--no-progress", "--preset", "ultrafast", "--demuxer", GetParam(), "-o", dir.file("out.264"),
                       dir.file("damaged.mkv")});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(std::string(GetParam()) + " [warning]: damaged input met while reading frame "),
              std::string::npos)
        << r.err;
    if (!strcmp(GetParam(), "lavf")) {  // the decoder's flags name the frame that holds the damage
        EXPECT_NE(r.err.find("lavf [warning]: frame 28 is damaged (decoded with errors)\n"), std::string::npos)
            << r.err;
    }
    EXPECT_NE(r.err.find("vesk [error]: the input is damaged"), std::string::npos) << r.err;
    EXPECT_EQ(decoded_frames(dir.file("out.264"), dir.file("out.yuv")).size(), (size_t)CIF_FRAME * CONTAINER_FRAMES);
}

// Inputs no module opens, a file cut short, a file without video, crafted pictures too large or
// of a size the chroma layout cannot have: a message, a failing exit status, no summary.
TEST(DecodingInputsProgram, BadInputsFail)
{
    TempDir dir;
    write_text(dir.file("junk.mkv"), "this is not a video file\n");
    write_cut_mkv(dir.file("cut.mkv"), 60000);
    write_mkv_without_video(dir.file("novideo.mkv"));
    std::string big = "YUV4MPEG2 W20000 H16 F25:1 C420jpeg\nFRAME\n",
                odd = "YUV4MPEG2 W351 H288 F25:1 C420jpeg\nFRAME\n";
    write_text(dir.file("big.y4m"), big + std::string(20000 * 16 * 3 / 2, '\x80'));
    write_text(dir.file("odd.y4m"), odd + std::string(351 * 288 + 2 * 176 * 144, '\x80'));  // chroma rounds up
    struct Case
    {
        const char *demuxer, *file, *message;
    };
    const Case cases[] = {
        {"lavf", "junk.mkv", "lavf [error]: could not open input file\n"},
        {"auto", "junk.mkv", "could not open input file `"},
        {"lavf", "cut.mkv", "lavf [warning]: damaged input met while reading frame "},
        {"lavf", "novideo.mkv", "lavf [error]: could not find video stream\n"},
        {"auto", "novideo.mkv", "via any method!"},
        {"lavf", "big.y4m", "resolution 20000x16 is outside 1x1..16384x16384"},
        {"lavf", "odd.y4m", "resolution 351x288 is not compliant with colorspace yuv420p"},
#ifdef VESK_HAVE_FFMS2
        {"ffms", "junk.mkv", "ffms [error]: could not create index\n"},
        {"ffms", "cut.mkv", "ffms [warning]: damaged input met while reading frame "},
        {"ffms", "novideo.mkv", "ffms [error]: could not find video track\n"},
        {"ffms", "big.y4m", "resolution 20000x16 is outside 1x1..16384x16384"},
        {"ffms", "odd.y4m", "resolution 351x288 is not compliant with colorspace yuv420p"},
#endif
    };
    for (const Case &c : cases) {
        RunResult r = run({"--no-progress", "--demuxer", c.demuxer, "-o", dir.file("out.264"), dir.file(c.file)});
        EXPECT_NE(r.status, 0) << c.demuxer << " " << c.file;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.demuxer << " " << c.file << ": " << r.err;
        EXPECT_EQ(r.err.find("encoded "), std::string::npos) << c.demuxer << " " << c.file << ": " << r.err;
    }
}
#endif
