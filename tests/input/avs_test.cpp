// Avisynth input, against a stand-in of Avisynth's library built by the tests (avisynth_double.cpp):
// scripts and their errors, the source filters' try order, packed RGB stored bottom first, fields
// woven into frames, a failed frame read, and the program without the library. This shows the
// input's behaviour against the interface, not compatibility with a real Avisynth.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "tests/frontend_util.h"

using namespace vesk_test;

namespace {

constexpr int QCIF_W = 176, QCIF_H = 144, QCIF_FRAME = QCIF_W * QCIF_H * 3 / 2;

[[maybe_unused]] std::string vcheck() { return std::string(VESK_TOOLS_DIR) + "/vcheck"; }

// Objects of the stand-in (clips, frames, environments) not yet released.
int live_objects()
{
    // The test's own reference keeps the library loaded when the input closes it.
    static void *lib = dlopen("libavisynth.so", RTLD_NOW);
    auto fn = lib ? (int (*)(void))dlsym(lib, "avs_double_live_objects") : nullptr;
    return fn ? fn() : -1;
}

// `rows` rows of `bytes` bytes of a plane, read through its stride.
std::vector<uint8_t> plane_bytes(const vesk_input_picture_t &pic, int plane, int bytes, int rows)
{
    std::vector<uint8_t> out;
    for (int y = 0; y < rows; y++)
        out.insert(out.end(), pic.p_plane[plane] + (ptrdiff_t)y * pic.i_stride[plane],
                   pic.p_plane[plane] + (ptrdiff_t)y * pic.i_stride[plane] + bytes);
    return out;
}

std::vector<uint8_t> slice(const std::vector<uint8_t> &v, size_t at, size_t n)
{
    return std::vector<uint8_t>(v.begin() + at, v.begin() + at + n);
}

}  // namespace

TEST(AvsInput, ScriptFramesAsTheFileHoldsThem)
{
    TempDir dir;
    std::string clip = media("foreman_qcif_3f.yuv");
    write_text(dir.file("s.avs"), "file=" + clip + " size=176x144 fps=30000/1001\n");
    std::vector<uint8_t> file = read_bytes(clip);
    {
        OpenedInput in(vesk_avs_input, dir.file("s.avs"), input_opt());
        ASSERT_EQ(in.ret, 0) << in.log;
        EXPECT_EQ(in.info.i_width, QCIF_W);
        EXPECT_EQ(in.info.i_height, QCIF_H);
        EXPECT_EQ(in.info.i_csp, VESK_CSP_I420);
        EXPECT_EQ(in.info.i_fps_num, 30000);
        EXPECT_EQ(in.info.i_fps_den, 1001);
        EXPECT_EQ(in.info.i_frame_count, 3);
        EXPECT_EQ(in.info.b_interlaced, 0);
        for (int n : {0, 2}) {
            ASSERT_EQ(in.read(n), 0) << in.log;
            size_t at = (size_t)n * QCIF_FRAME;
            EXPECT_TRUE(plane_bytes(in.pic, 0, QCIF_W, QCIF_H) == slice(file, at, QCIF_W * QCIF_H)) << n;
            EXPECT_TRUE(plane_bytes(in.pic, 1, QCIF_W / 2, QCIF_H / 2) ==
                        slice(file, at + QCIF_W * QCIF_H, QCIF_FRAME / 6))
                << n;
            EXPECT_TRUE(plane_bytes(in.pic, 2, QCIF_W / 2, QCIF_H / 2) ==
                        slice(file, at + QCIF_W * QCIF_H * 5 / 4, QCIF_FRAME / 6))
                << n;
            EXPECT_EQ(vesk_avs_release_frame(&in.pic, in.handle), 0);
        }
        EXPECT_NE(in.read(3), 0);  // past the end
    }
    EXPECT_EQ(live_objects(), 0);
}

TEST(AvsInput, ScriptsThatGiveNoClip)
{
    TempDir dir;
    struct Case
    {
        const char *name, *script, *message;
    };
    const Case cases[] = {
        {"err.avs", "error=Script error: there is no function named \"Foo\"\n",
         "avs [error]: Script error: there is no function named \"Foo\"\n"},
        {"int.avs", "notclip\n", "didn't return a video clip\n"},
        {"empty.avs", "size=0x0\n", "has no video data\n"},
    };
    for (const Case &c : cases) {
        write_text(dir.file(c.name), c.script);
        OpenedInput in(vesk_avs_input, dir.file(c.name), input_opt());
        EXPECT_NE(in.ret, 0) << c.name;
        EXPECT_NE(in.log.find(c.message), std::string::npos) << c.name << ": " << in.log;
        EXPECT_EQ(live_objects(), 0) << c.name;
    }
}

// Files other than scripts go through the source filters in their order: the extension's own
// first, then FFmpegSource2 (which indexes), DSS2 and DirectShowSource.
TEST(AvsInput, SourceFilterTryOrder)
{
    TempDir dir;
    std::string clip = "file=" + media("foreman_qcif_3f.yuv") + " size=176x144";
    struct Case
    {
        const char *name, *sources;
        int ok;
        const char *log;
    };
    const Case cases[] = {
        {"a.d2v", "MPEG2Source", 1, "avs [info]: trying MPEG2Source... succeeded\n"},
        {"b.d2v", "FFmpegSource2", 1,
         "avs [info]: trying MPEG2Source... failed\navs [info]: trying FFmpegSource2... indexing... succeeded\n"},
        {"c.d2v", "none", 0,
         "avs [info]: trying MPEG2Source... failed\navs [info]: trying FFmpegSource2... indexing... failed\n"
         "avs [info]: trying DSS2... not found\navs [info]: trying DirectShowSource... not found\n"
         "avs [error]: unable to find source filter to open `"},
        {"d.dga", "FFmpegSource2", 1,
         "avs [info]: trying AVCSource... not found\navs [info]: trying FFmpegSource2... indexing... succeeded\n"},
        {"e.mkv", "none", 0, "avs [info]: trying FFmpegSource2... indexing... failed\navs [info]: trying DSS2..."},
    };
    for (const Case &c : cases) {
        write_text(dir.file(c.name), clip + " sources=" + c.sources + "\n");
        OpenedInput in(vesk_avs_input, dir.file(c.name), input_opt());
        EXPECT_EQ(in.ret == 0, c.ok) << c.name << ": " << in.log;
        EXPECT_EQ(in.log.rfind(c.log, 0), 0u) << c.name << ": " << in.log;
    }
}

// Avisynth keeps packed RGB bottom row first: the picture says so and its planes are as stored.
TEST(AvsInput, PackedRgbIsFlipped)
{
    TempDir dir;
    std::vector<uint8_t> y = slice(read_bytes(media("foreman_qcif_3f.yuv")), 0, QCIF_W * QCIF_H);
    std::vector<uint8_t> bgra;
    for (size_t i = 0; i < y.size(); i++)
        bgra.insert(bgra.end(), {y[i], (uint8_t)(255 - y[i]), (uint8_t)(i % 251), 255});
    write_bytes(dir.file("rgb_176x144.bgra"), bgra);
    write_text(dir.file("rgb.avs"), "file=" + dir.file("rgb_176x144.bgra") + " size=176x144 type=rgb32\n");
    {
        OpenedInput in(vesk_avs_input, dir.file("rgb.avs"), input_opt());
        ASSERT_EQ(in.ret, 0) << in.log;
        EXPECT_EQ(in.info.i_csp, VESK_CSP_BGRA | VESK_CSP_VFLIP);
        ASSERT_EQ(in.read(0), 0);
        EXPECT_EQ(in.pic.i_plane_count, 1);
        std::vector<uint8_t> stored = plane_bytes(in.pic, 0, QCIF_W * 4, QCIF_H);
        for (int r : {0, 1, QCIF_H - 1})
            EXPECT_TRUE(slice(stored, (size_t)r * QCIF_W * 4, QCIF_W * 4) ==
                        slice(bgra, (size_t)(QCIF_H - 1 - r) * QCIF_W * 4, QCIF_W * 4))
                << "row " << r;
        vesk_avs_release_frame(&in.pic, in.handle);
    }
#ifdef VESK_HAVE_FFMPEG
    // Through the whole program (its conversion to 4:2:0 and the conformance tool need FFmpeg)
    // the flipped picture encodes as the same picture read top first.
    const std::vector<std::string> env = {std::string("LD_LIBRARY_PATH=") + VESK_AVS_DOUBLE_DIR};
    RunResult a = run({"--no-progress", "--qp", "0", "-o", dir.file("a.264"), dir.file("rgb.avs")}, "", "", env);
    ASSERT_EQ(a.status, 0) << a.err;
    RunResult b = run({"--no-progress", "--qp", "0", "--demuxer", "raw", "--input-csp", "bgra", "-o", dir.file("b.264"),
                       dir.file("rgb_176x144.bgra")});
    ASSERT_EQ(b.status, 0) << b.err;
    ASSERT_EQ(run({"--yuv", dir.file("a.yuv"), dir.file("a.264")}, "", vcheck()).status, 0);
    ASSERT_EQ(run({"--yuv", dir.file("b.yuv"), dir.file("b.264")}, "", vcheck()).status, 0);
    EXPECT_TRUE(read_bytes(dir.file("a.yuv")) == read_bytes(dir.file("b.yuv")));
#endif
}

// A field-based clip is woven: 50 fields of 720x288 give 25 interlaced frames of 720x576.
TEST(AvsInput, FieldsAreWovenIntoFrames)
{
    TempDir dir;
    for (int tff : {1, 0}) {
        std::string name = dir.file(tff ? "t.avs" : "b.avs");
        write_text(name, std::string("size=720x288 frames=50 fps=50/1 fields=") + (tff ? "tff" : "bff") + "\n");
        OpenedInput in(vesk_avs_input, name, input_opt());
        ASSERT_EQ(in.ret, 0) << in.log;
        EXPECT_NE(in.log.find("avs [warning]: detected fieldbased (separated) input, weaving to frames\n"),
                  std::string::npos)
            << in.log;
        EXPECT_EQ(in.info.i_width, 720);
        EXPECT_EQ(in.info.i_height, 576);
        EXPECT_EQ(in.info.i_frame_count, 25);
        EXPECT_EQ(in.info.b_interlaced, 1);
        EXPECT_EQ(in.info.b_tff, tff);
        EXPECT_EQ((double)in.info.i_fps_num / in.info.i_fps_den, 25.0);
        ASSERT_EQ(in.read(3), 0);
        // Rows of frame 3 alternate between fields 6 and 7 (the stand-in's pattern names both).
        for (int row : {0, 1, 2, 575}) {
            int field = 6 + ((row & 1) ^ !tff), y = row / 2;
            EXPECT_EQ(in.pic.p_plane[0][(ptrdiff_t)row * in.pic.i_stride[0] + 5], (uint8_t)(field * 16 + y * 3 + 5))
                << "row " << row;
        }
        vesk_avs_release_frame(&in.pic, in.handle);
    }
    EXPECT_EQ(live_objects(), 0);
}

// A frame the library cannot give: its error text, a failure the run counts, and no frame kept.
TEST(AvsInput, FailedReadReleasesTheFrame)
{
    TempDir dir;
    write_text(dir.file("f.avs"), "file=" + media("foreman_qcif_3f.yuv") + " size=176x144 fail=1\n");
    {
        OpenedInput in(vesk_avs_input, dir.file("f.avs"), input_opt());
        ASSERT_EQ(in.ret, 0) << in.log;
        ASSERT_EQ(in.read(0), 0);
        int held = live_objects();
        vesk_avs_release_frame(&in.pic, in.handle);
        EXPECT_EQ(live_objects(), held - 1);
        EXPECT_NE(in.read(1), 0);
        EXPECT_NE(in.log.find("avs [error]: a simulated read failure occurred while reading frame 1\n"),
                  std::string::npos)
            << in.log;
        EXPECT_EQ(vesk_frontend_input_failed, 1);
        EXPECT_EQ(live_objects(), held - 1);  // the failed frame is not kept
    }
    EXPECT_EQ(live_objects(), 0);
}

// Through the program: with the library, a lossless encode of a script decodes to its frames;
// without it the Avisynth input says so, and automatic probing goes on to the raw input.
TEST(AvsInput, ProgramWithAndWithoutTheLibrary)
{
    TempDir dir;
    std::string clip = media("foreman_qcif_3f.yuv");
    write_text(dir.file("s.avs"), "file=" + clip + " size=176x144\n");
    const std::vector<std::string> env = {std::string("LD_LIBRARY_PATH=") + VESK_AVS_DOUBLE_DIR};
    RunResult with = run({"--no-progress", "--qp", "0", "-o", dir.file("s.264"), dir.file("s.avs")}, "", "", env);
    ASSERT_EQ(with.status, 0) << with.err;
    EXPECT_NE(with.err.find("avs [info]: 176x144p"), std::string::npos) << with.err;
#ifdef VESK_HAVE_FFMPEG
    ASSERT_EQ(run({"--yuv", dir.file("s.yuv"), dir.file("s.264")}, "", vcheck()).status, 0);
    EXPECT_TRUE(read_bytes(dir.file("s.yuv")) == read_bytes(clip));
#endif

    RunResult without = run({"--no-progress", "-o", dir.file("s.264"), dir.file("s.avs")});
    EXPECT_NE(without.status, 0);
    EXPECT_NE(without.err.find("avs [error]: failed to load avisynth\n"), std::string::npos) << without.err;
    EXPECT_NE(without.err.find("could not open input file `"), std::string::npos) << without.err;

    std::string raw = dir.file("clip_176x144.i420");
    ASSERT_EQ(symlink(clip.c_str(), raw.c_str()), 0);
    RunResult probed = run({"--no-progress", "--frames", "1", "-o", dir.file("r.264"), raw});
    EXPECT_EQ(probed.status, 0) << probed.err;
    EXPECT_NE(probed.err.find("avs [error]: failed to load avisynth\n"), std::string::npos) << probed.err;
    EXPECT_NE(probed.err.find("raw [info]: 176x144p"), std::string::npos) << probed.err;
}
