// Raw input and the colourspace table: sizes from the command line or the file name,
// colourspaces and depths, frame counts, and refusal of sizes that do not fit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/frontend_util.h"

using namespace vesk_test;

// Checks the size arithmetic that raw reading rests on, and that bad arguments come back as 0 or
// as invalid instead of a usable size.
TEST(CspTable, PlaneSizesAndStrides)
{
    // Luma takes 640 * 480 = 307200 bytes and the two chroma planes 320 * 240 = 76800 each, 460800
    // together; high depth doubles that, as a sample then takes two bytes.
    EXPECT_EQ(vesk_input_picture_size(VESK_CSP_I420, 640, 480), 460800u);
    EXPECT_EQ(vesk_input_picture_size(VESK_CSP_I420 | VESK_CSP_HIGH_DEPTH, 640, 480), 921600u);
    EXPECT_EQ(vesk_input_picture_size(VESK_CSP_NV12, 640, 480), 460800u);
    EXPECT_EQ(vesk_input_picture_size(VESK_CSP_I422, 640, 480), 614400u);
    EXPECT_EQ(vesk_input_picture_size(VESK_CSP_BGRA, 640, 480), 1228800u);
    // Packed RGB keeps three bytes per pixel in its one plane: 7 * 3 * 3 = 63, with no padding for
    // the odd width.
    EXPECT_EQ(vesk_csp_plane_size(VESK_CSP_RGB, 7, 3, 0), 63u);
    // I420 has planes 0 to 2, so an index on either side of that range has size 0.
    EXPECT_EQ(vesk_csp_plane_size(VESK_CSP_I420, 640, 480, 3), 0u);
    EXPECT_EQ(vesk_csp_plane_size(VESK_CSP_I420, 640, 480, -1), 0u);
    // Strides count bytes, not samples: a chroma row of 320 samples at two bytes each is 640.
    EXPECT_EQ(vesk_csp_plane_stride(VESK_CSP_I420 | VESK_CSP_HIGH_DEPTH, 640, 1), 640);
    EXPECT_EQ(vesk_csp_plane_stride(VESK_CSP_BGR, 640, 0), 1920);
    EXPECT_EQ(vesk_csp_is_invalid(0), 1);
    EXPECT_EQ(vesk_csp_is_invalid(9), 1);
    EXPECT_EQ(vesk_csp_is_invalid(VESK_CSP_I420 | VESK_CSP_OTHER), 1);
    EXPECT_EQ(vesk_csp_bytes_per_sample(VESK_CSP_I444 | VESK_CSP_HIGH_DEPTH), 2);
    EXPECT_EQ(vesk_csp_bytes_per_sample(VESK_CSP_MAX), 0);
    vesk_input_picture_t pic;
    EXPECT_EQ(vesk_input_picture_alloc(&pic, 0, 16, 16), 0);  // invalid colourspace: nothing allocated
    // The picture was never initialised, so this 0 must have been written by the failed call
    // itself.
    EXPECT_EQ(pic.i_plane_count, 0);
}

// Both links lead to the same clip. Only one carries the size in its name, so the other depends on
// the resolution option and both ways must give the same frames.
TEST(RawInput, PeopleSizeFromCommandLineAndFileName)
{
    std::string clip = media("people_320x192_9f.yuv");
    std::vector<uint8_t> file = read_bytes(clip);
    TempDir dir;
    std::string named = dir.file("call_320x192.yuv");
    ASSERT_EQ(symlink(clip.c_str(), named.c_str()), 0);
    std::string plain = dir.file("call.yuv");
    ASSERT_EQ(symlink(clip.c_str(), plain.c_str()), 0);
    struct Case { std::string name; const char *res; };
    for (const Case &c : {Case{plain, "320x192"}, Case{named, nullptr}}) {
        OpenedInput in(vesk_raw_input, c.name, input_opt(c.res));
        ASSERT_EQ(in.ret, 0) << c.name << in.log;
        EXPECT_EQ(in.info.i_width, 320);
        EXPECT_EQ(in.info.i_height, 192);
        EXPECT_EQ(in.info.i_csp, VESK_CSP_I420);
        EXPECT_EQ(in.info.i_frame_count, 9);
        EXPECT_EQ(in.info.b_thread_safe, 1);
        const size_t frame = 320 * 192 * 3 / 2;
        // The gaps between 0, 5 and 8 make the reader skip ahead; 8 is the last of the 9 frames.
        for (int n : {0, 5, 8}) {
            ASSERT_EQ(in.read(n), 0);
            const uint8_t *f = file.data() + n * frame;
            EXPECT_TRUE(samples(in.pic) == std::vector<uint8_t>(f, f + frame)) << n;
        }
        // Reading past the last frame returns an error, but it is a normal end, so the global
        // failure flag stays 0.
        EXPECT_NE(in.read(9), 0);
        EXPECT_EQ(vesk_frontend_input_failed, 0);
    }
    // The try at the first digit yields one number only; the scan goes on.
    std::string odd = dir.file("a2b152x100.yuv");
    ASSERT_EQ(symlink(media("static_152x100_10f.yuv").c_str(), odd.c_str()), 0);
    OpenedInput in(vesk_raw_input, odd, input_opt());
    ASSERT_EQ(in.ret, 0) << in.log;
    EXPECT_EQ(in.info.i_width, 152);
    EXPECT_EQ(in.info.i_height, 100);
    EXPECT_EQ(in.info.i_frame_count, 10);
}

TEST(RawInput, ColourspaceNamesAndDepth)
{
    TempDir dir;
    std::string name = dir.file("d.yuv");
    // Two 4x2 4:2:0 frames of 10-bit samples: 12 samples each.
    std::vector<uint8_t> bytes;
    // The pattern repeats every 4 samples and a frame holds 12, so each frame starts again at
    // 0x3FF.
    const uint16_t samples[] = {0x3FF, 0x200, 0, 1};
    for (int i = 0; i < 24; i++) {
        uint16_t v = samples[i % 4];
        // Samples are stored low byte first.
        bytes.push_back(v & 0xff);
        bytes.push_back(v >> 8);
    }
    write_bytes(name, bytes);
    OpenedInput in(vesk_raw_input, name, input_opt("4x2", "I420", 10));
    ASSERT_EQ(in.ret, 0) << in.log;
    EXPECT_EQ(in.info.i_csp, VESK_CSP_I420 | VESK_CSP_HIGH_DEPTH);
    EXPECT_EQ(in.info.i_frame_count, 2);
    ASSERT_EQ(in.read(1), 0);
    // Samples are widened to 16 bits with their top bits repeated below: 0x3FF gives 0xFFC0 | 0x3F
    // = 0xFFFF, and 0x200 gives 0x8000 | 0x20 = 0x8020. A plain shift by 6 would not reach full
    // white.
    const uint16_t *y = (const uint16_t *)in.pic.p_plane[0];
    EXPECT_EQ(y[0], 0xFFFF);
    EXPECT_EQ(y[1], 0x8020);
    EXPECT_EQ(y[2], 0);
    EXPECT_EQ(y[3], 0x40);

    // The same 48 bytes read as 8-bit 4:2:2 have frames of 8 + 4 + 4 = 16 bytes, hence 3 frames
    // instead of 2.
    OpenedInput i422(vesk_raw_input, name, input_opt("4x2", "I422", 8));
    ASSERT_EQ(i422.ret, 0) << i422.log;
    EXPECT_EQ(i422.info.i_csp, VESK_CSP_I422);
    EXPECT_EQ(i422.info.i_frame_count, 3);
}

// Sizes and files that cannot be read as raw frames: refused at open with a message.
TEST(RawInput, BadSizesAndFiles)
{
    TempDir dir;
    std::string people = media("people_320x192_9f.yuv");
    std::string empty = dir.file("empty.yuv");
    write_text(empty, "");
    std::string plain = dir.file("people.yuv");
    ASSERT_EQ(symlink(people.c_str(), plain.c_str()), 0);
    struct Case { std::string name; const char *res; const char *csp; int depth; const char *message; };
    // The people clip has a valid size in its name, so its malformed resolutions also show that a
    // bad option is refused, not replaced by the name's size. The bgra case passes the range check
    // on each side, but needs 16384 * 16384 * 4 * 2 = 2^31 bytes, one more than a signed 32-bit
    // int holds.
    const Case cases[] = {
        {plain, nullptr, nullptr, 8, "raw input requires a resolution."},
        {people, "320", nullptr, 8, "raw input requires a resolution."},
        {people, "0x192", nullptr, 8, "raw input requires a resolution."},
        {people, "-5x192", nullptr, 8, "raw input requires a resolution."},
        {people, "320x192", "yuy2", 8, "unsupported colorspace `yuy2'"},
        {people, "320x192", nullptr, 7, "unsupported bit depth `7'"},
        {people, "320x192", nullptr, 17, "unsupported bit depth `17'"},
        {people, "99999999999x99999999999", nullptr, 8, "is outside 1x1..16384x16384"},
        {people, "16384x16384", "bgra", 16, "is too large"},
        {people, "321x192", nullptr, 8, "not compliant with colorspace i420"},
        {empty, "320x192", nullptr, 8, "is empty"},
    };
    for (const Case &c : cases) {
        OpenedInput in(vesk_raw_input, c.name, input_opt(c.res, c.csp, c.depth));
        EXPECT_NE(in.ret, 0) << c.message;
        EXPECT_NE(in.log.find(c.message), std::string::npos) << c.message << ": " << in.log;
    }
    // Missing file: refused (main names the file).
    OpenedInput missing(vesk_raw_input, dir.file("none_16x16.yuv"), input_opt());
    // The name supplies 16x16, so this refusal cannot be due to an absent resolution.
    EXPECT_NE(missing.ret, 0);
}

// A regular file is read for its whole frames (size / frame size): bytes after them are named in
// one warning at open and reading ends cleanly before them; a file shorter than one frame has none.
TEST(RawInput, BytesAfterTheWholeFramesAreIgnored)
{
    TempDir dir;
    std::string people = media("people_320x192_9f.yuv");  // 829440 bytes: 9 frames of 320x190 and 8640 bytes
    std::string big = dir.file("big.yuv"), small = dir.file("small.yuv");
    write_bytes(big, std::vector<uint8_t>(460800 * 3 + 10, 0x80));
    write_bytes(small, std::vector<uint8_t>(1000, 0x80));
    struct Case { std::string name; const char *res; int frames; const char *warning; };
    const Case cases[] = {
        {people, "320x190", 9, "its last 8640 bytes are not a whole frame (91200 bytes of 320x190 i420) and are ignored"},
        {big, "640x480", 3, "its last 10 bytes are not a whole frame (460800 bytes of 640x480 i420) and are ignored"},
        {small, "640x480", 0, "its last 1000 bytes are not a whole frame (460800 bytes of 640x480 i420) and are ignored"},
        {people, "320x192", 9, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + " " + c.res);
        OpenedInput in(vesk_raw_input, c.name, input_opt(c.res));
        ASSERT_EQ(in.ret, 0) << in.log;
        EXPECT_EQ(in.info.i_frame_count, c.frames);
        // Compares the whole log, so a second message fails the test, as does any message when the
        // file divides evenly.
        EXPECT_EQ(in.log, c.warning ? "raw [warning]: `" + c.name + "': " + c.warning + "\n" : "");
        // With no whole frame there is no last one to read; the index would be -1.
        if (c.frames) {
            EXPECT_EQ(in.read(c.frames - 1), 0);
        }
        EXPECT_NE(in.read(c.frames), 0);
        // The opening warning is gone from the log by now, and reaching the end adds no message.
        EXPECT_EQ(in.log, "");
        EXPECT_EQ(vesk_frontend_input_failed, 0);
    }
}

// From a pipe, a seek reads and discards the frames before it; a cut frame is damage.
TEST(RawInput, PipeSeekAndTruncatedFrame)
{
    TempDir dir;
    std::string fifo = dir.file("pipe_4x2.yuv");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO blocks until its other end is opened too, so the writer needs a process of
    // its own.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        FILE *w = fopen(fifo.c_str(), "wb");
        // Each 4x2 I420 frame is 12 bytes of one letter, 'a' for frame 0, so frame 5 is recognised
        // by its 'f'.
        for (int f = 0; f < 7; f++)
            for (int i = 0; i < 12; i++)
                fputc('a' + f, w);
        fputs("cut", w);  // a frame of 3 bytes only
        fclose(w);
        // Leaves without returning into the test runner or running the exit handlers copied from
        // the parent; fclose has already flushed the data.
        _exit(0);
    }
    {
        OpenedInput in(vesk_raw_input, fifo, input_opt());
        ASSERT_EQ(in.ret, 0) << in.log;
        EXPECT_EQ(in.info.i_frame_count, 0);  // unknown for a pipe
        ASSERT_EQ(in.read(5), 0);
        EXPECT_EQ(in.pic.p_plane[0][0], 'f');
        EXPECT_EQ(in.read(6), 0);
        EXPECT_EQ(vesk_frontend_input_failed, 0);
        EXPECT_NE(in.read(7), 0);
        // The pipe ended 3 bytes into a 12-byte frame, which counts as a failure, unlike an end
        // between frames.
        EXPECT_EQ(vesk_frontend_input_failed, 1);
        EXPECT_NE(in.log.find("frame 7 is truncated"), std::string::npos) << in.log;
    }
    // Reaps the writer so that it does not stay behind as a zombie.
    int status;
    waitpid(pid, &status, 0);
}

// A regular file cut after opening: a frame reached by seeking is named by its own number.
TEST(RawInput, SeekToFrameCutAfterOpening)
{
    TempDir dir;
    std::string name = dir.file("cut_256x256.yuv");
    const long frame = 256 * 256 * 3 / 2;  // frames larger than the stream's buffer
    std::vector<uint8_t> bytes(3 * frame, 0x80);
    FILE *w = fopen(name.c_str(), "wb");
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), w), bytes.size());
    // Closing flushes the data, so all three frames are in the file when the input counts them.
    fclose(w);
    OpenedInput in(vesk_raw_input, name, input_opt());
    ASSERT_EQ(in.ret, 0) << in.log;
    EXPECT_EQ(in.info.i_frame_count, 3);
    // Leaves frames 0 and 1 whole and 5 bytes of frame 2. The count taken at open is still 3, so
    // the loss only shows when frame 2 is read.
    ASSERT_EQ(truncate(name.c_str(), 2 * frame + 5), 0);
    EXPECT_NE(in.read(2), 0);
    EXPECT_EQ(vesk_frontend_input_failed, 1);
    EXPECT_NE(in.log.find("frame 2 is truncated"), std::string::npos) << in.log;
}
