// Library utilities, parameter defaults and picture records.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>

#include "common/base.h"
#include "common/common.h"
#include "common/cpu.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Fills one record with vesk_param_default and compares it in four groups: integers, floats,
// scaling matrices and pointers. A changed default has to be changed in these tables too.
TEST(ParamDefault, KeyFieldsAndMatrices)
{
    vesk_param_t p;
    memset(&p, 0x5a, sizeof(p)); // fields without a default must be cleared, not left over
    vesk_param_default(&p);

    // Widening to long long lets fields of different integer types share one table, and a default
    // of -1 stays -1. The cpu row has no constant: it is compared with a second vesk_cpu_detect()
    // call, so the row holds on any machine as long as detection gives the same answer twice.
    struct { const char *name; long long got, want; } ints[] = {
        { "cpu", p.cpu, vesk_cpu_detect() },
        { "threads", p.threads, 0 },
        { "deterministic", p.deterministic, 1 },
        { "sync_lookahead", p.sync_lookahead, -1 },
        { "csp", p.csp, VESK_CSP_I420 },
        { "level", p.level, -1 },
        { "videoformat", p.videoformat, 5 },
        { "colorprim", p.colorprim, 2 },
        { "transfer", p.transfer, 2 },
        { "colormatrix", p.colormatrix, 2 },
        { "ref", p.ref, 3 },
        { "keyint", p.keyint, 250 },
        { "min_keyint", p.min_keyint, 0 },
        { "scenecut", p.scenecut, 40 },
        { "bframes", p.bframes, 3 },
        { "b_pyramid", p.b_pyramid, VESK_B_PYRAMID_NORMAL },
        { "deblock_enabled", p.deblock_enabled, 1 },
        { "cabac", p.cabac, 1 },
        { "cqm_preset", p.cqm_preset, 0 },
        { "log", p.log, VESK_LOG_INFO },
        { "analyse_intra", p.analyse_intra, 0x3 },
        { "analyse", p.analyse, 0x113 },
        { "weightp", p.weightp, 2 },
        { "direct", p.direct, VESK_DIRECT_SPATIAL },
        { "me", p.me, VESK_ME_HEX },
        { "merange", p.merange, 16 },
        { "mvrange", p.mvrange, -1 },
        { "mvrange_thread", p.mvrange_thread, -1 },
        { "subme", p.subme, 7 },
        { "deadzone_inter", p.deadzone_inter, 21 },
        { "deadzone_intra", p.deadzone_intra, 11 },
        { "rc_method", p.rc.rc_method, VESK_RC_CRF },
        { "qp", p.rc.qp, 23 },
        { "qpmax", p.rc.qpmax, 51 },
        { "qpstep", p.rc.qpstep, 4 },
        { "bitrate", p.rc.bitrate, 0 },
        { "aq_mode", p.rc.aq_mode, 1 },
        { "mbtree", p.rc.mbtree, 1 },
        { "rc_lookahead", p.rc.rc_lookahead, 40 },
        { "b_stat_read", p.rc.b_stat_read, 0 },
        { "zone_count", p.rc.zone_count, 0 },
        { "crop_bottom", p.crop_bottom, 0 },
        { "repeat_headers", p.repeat_headers, 1 },
        { "annexb", p.annexb, 1 },
        { "vfr_input", p.vfr_input, 1 },
        { "fps_num", p.fps_num, 25 },
        { "fps_den", p.fps_den, 1 },
        { "timebase_den", p.timebase_den, 0 },
        { "top_field_first", p.top_field_first, 1 },
        { "slices", p.slices, 0 },
    };
    // EXPECT rather than ASSERT lets the loop run on, so one run names each wrong field.
    for (auto &c : ints)
        EXPECT_EQ(c.got, c.want) << c.name;

    // Exact comparison works because want is a float as well: 0.6f here rounds to the same bits as
    // 0.6f in the defaults. A double 0.6 in the table would not compare equal to it.
    struct { const char *name; float got, want; } reals[] = {
        { "psy_rd_strength", p.psy_rd_strength, 1.0f }, { "psy_trellis_strength", p.psy_trellis_strength, 0.0f },
        { "crf", p.rc.crf, 23.0f },      { "crf_max", p.rc.crf_max, 0.0f },
        { "ratetol", p.rc.ratetol, 1.0f }, { "vbv_init", p.rc.vbv_init, 0.9f },
        { "ipratio", p.rc.ipratio, 1.4f }, { "pbratio", p.rc.pbratio, 1.3f },
        { "aq_strength", p.rc.aq_strength, 1.0f }, { "qcomp", p.rc.qcomp, 0.6f },
        { "qblur", p.rc.qblur, 0.5f },   { "cplxblur", p.rc.cplxblur, 20.0f },
    };
    for (auto &c : reals)
        EXPECT_EQ(c.got, c.want) << c.name;

    // mats and sizes run in parallel: four lists of 16 entries, then two of 64. Reordering one
    // without the other would read past a 16-entry matrix.
    const uint8_t *mats[] = { p.cqm4iy, p.cqm4ic, p.cqm4py, p.cqm4pc, p.cqm8i, p.cqm8p };
    const int sizes[] = { 16, 16, 16, 16, 64, 64 };
    // ASSERT stops at the first wrong entry, where EXPECT could print up to 4 * 16 + 2 * 64 = 192
    // failures.
    for (int m = 0; m < 6; m++)
        for (int i = 0; i < sizes[m]; i++)
            ASSERT_EQ(mats[m][i], 16) << "matrix " << m << " entry " << i;

    // The callback is compared by address, while the two statistics names below are compared by
    // content, so those may point to any copy of the text.
    EXPECT_EQ(p.log_callback, &vesk_log_default);
    EXPECT_EQ(p.log_private, nullptr);
    EXPECT_STREQ(p.rc.psz_stat_out, "vesk_2pass.log");
    EXPECT_STREQ(p.rc.psz_stat_in, "vesk_2pass.log");
    // The 0x5a fill above makes these checks count: a pointer that nobody set would hold 0x5a5a...
    // and not null.
    EXPECT_EQ(p.cqmfile, nullptr);
    EXPECT_EQ(p.dump_yuv, nullptr);
    EXPECT_EQ(p.rc.zone_list, nullptr);
    EXPECT_EQ(p.rc.zones, nullptr);
    EXPECT_EQ(p.param_free, nullptr);
    EXPECT_EQ(p.nal_callback, nullptr);
}

// The planes of a picture lie back to back in one buffer, so each layout is described by offsets
// from plane 0 and by strides, both in bytes.
TEST(Picture, AllocLayouts)
{
    // A 2x2 I420 picture has 4 luma bytes and 1 byte for each chroma plane, giving offsets 4 and
    // 5. High depth doubles offsets and strides alike: 8, 10 and 4, 2, 2. NV12 interleaves its
    // chroma, so it has two planes and the second keeps the full stride of 2.
    struct Case {
        int csp, w, h;
        int planes;
        ptrdiff_t off1, off2; // plane offsets from plane 0 (off2 -1: no third plane)
        int stride0, stride1, stride2;
    } cases[] = {
        { VESK_CSP_I420, 2, 2, 3, 4, 5, 2, 1, 1 },
        { VESK_CSP_YV12, 2, 2, 3, 4, 5, 2, 1, 1 },
        { VESK_CSP_NV12, 2, 2, 2, 4, -1, 2, 2, 0 },
        { VESK_CSP_I420 | VESK_CSP_HIGH_DEPTH, 2, 2, 3, 8, 10, 4, 2, 2 },
        { VESK_CSP_NV12 | VESK_CSP_HIGH_DEPTH, 2, 2, 2, 8, -1, 4, 4, 0 },
        { VESK_CSP_I420 | VESK_CSP_VFLIP, 352, 288, 3, 352 * 288, 352 * 288 * 5 / 4, 352, 176, 176 },
    };
    for (const Case &c : cases) {
        // The failing row is named by its colourspace value, since offsets such as 4 and 5 occur
        // in several rows.
        SCOPED_TRACE(c.csp);
        vesk_picture_t pic;
        // The checks below subtract and write through the plane pointers, so a failed allocation
        // has to end the test here.
        ASSERT_EQ(vesk_picture_alloc(&pic, c.csp, c.w, c.h), 0);
        // The value is stored whole, flag bits such as VESK_CSP_HIGH_DEPTH and VESK_CSP_VFLIP
        // included.
        EXPECT_EQ(pic.img.i_csp, c.csp);
        EXPECT_EQ(pic.img.i_plane, c.planes);
        EXPECT_EQ((uintptr_t)pic.img.plane[0] % 16, 0u);
        EXPECT_EQ(pic.img.plane[1] - pic.img.plane[0], c.off1);
        // Formats without a third plane must give a null pointer there, and a difference from null
        // would mean nothing, hence the separate branch.
        if (c.off2 >= 0)
            EXPECT_EQ(pic.img.plane[2] - pic.img.plane[0], c.off2);
        else
            EXPECT_EQ(pic.img.plane[2], nullptr);
        EXPECT_EQ(pic.img.plane[3], nullptr);
        EXPECT_EQ(pic.img.i_stride[0], c.stride0);
        EXPECT_EQ(pic.img.i_stride[1], c.stride1);
        EXPECT_EQ(pic.img.i_stride[2], c.stride2);
        // The whole buffer is writable (checked by the sanitizer build).
        int d = c.csp & VESK_CSP_HIGH_DEPTH ? 2 : 1;
        // Multiplying before halving keeps the size exact: 2 * 3 * 2 / 2 = 6 bytes for a 2x2
        // picture, 12 with high depth.
        memset(pic.img.plane[0], 1, (size_t)d * (c.w * 3 * c.h / 2));
        EXPECT_EQ(pic.i_type, VESK_TYPE_AUTO);
        // Besides releasing the buffer, cleaning resets the record, which the next two checks see
        // in the plane pointer and the colourspace.
        vesk_picture_clean(&pic);
        EXPECT_EQ(pic.img.plane[0], nullptr);
        EXPECT_EQ(pic.img.i_csp, 0);
    }
}

// An unknown colourspace is turned down before the record is touched. This differs from a size
// failure, where ImpossibleSizesFailCleanly expects the record to be filled in already.
TEST(Picture, RefusedColourspaceLeavesRecord)
{
    vesk_picture_t pic, before;
    // A non-zero pattern shows both kinds of damage: a cleared record and a partly written one.
    memset(&pic, 0x77, sizeof(pic));
    before = pic;
    // The same record goes through all four calls, so the single comparison after the loop covers
    // each of them.
    for (int csp : { 0, 4, 0x2004, 0xff })
        EXPECT_EQ(vesk_picture_alloc(&pic, csp, 16, 16), -1);
    EXPECT_EQ(memcmp(&pic, &before, sizeof(pic)), 0);
}

// With a valid colourspace and an unusable size, the call reports an error yet leaves a record
// that vesk_picture_clean accepts.
TEST(Picture, ImpossibleSizesFailCleanly)
{
    // In numbers: 65536 * 32768 * 3 / 2 is 3221225472, above INT_MAX. 40000 * 20000 * 3 / 2 is
    // 1200000000 and would fit, but doubled for high depth it is 2400000000. The row with height 0
    // needs no bytes at all, so it fails only if the stride of 2 * INT_MAX is checked as well.
    struct { int csp, w, h; } cases[] = {
        { VESK_CSP_I420, INT_MAX, INT_MAX },                 // overflows 32 bits many times over
        { VESK_CSP_I420, 65536, 32768 },                      // 3 GiB: beyond what vesk_malloc takes
        { VESK_CSP_NV12 | VESK_CSP_HIGH_DEPTH, 40000, 20000 }, // fits only before the depth doubling
        { VESK_CSP_I420 | VESK_CSP_HIGH_DEPTH, INT_MAX, 0 },   // empty, but the stride overflows
        { VESK_CSP_I420, -16, 16 },
        { VESK_CSP_I420, 16, -16 },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        // Left uninitialised, so the null plane and the colourspace seen below must have been
        // written by the failing call itself.
        vesk_picture_t pic;
        // Capturing has to start before the call, and GetCapturedStderr ends it, so each round
        // needs its own pair. Only the message prefix is matched, which leaves the wording free to
        // change.
        CaptureStderr();
        EXPECT_EQ(vesk_picture_alloc(&pic, c.csp, c.w, c.h), -1);
        EXPECT_NE(GetCapturedStderr().find("vesk [error]: "), std::string::npos);
        EXPECT_EQ(pic.img.plane[0], nullptr);
        EXPECT_EQ(pic.img.i_csp, c.csp);
        vesk_picture_clean(&pic); // a picture without buffer is only cleared
        EXPECT_EQ(pic.img.i_csp, 0);
    }
}

// All blocks are allocated and filled before the first is checked, so a block that overlaps
// another is found by its overwritten contents. Size 0 must also give an aligned, non-null
// pointer.
TEST(Malloc, AlignedAndIndependentBlocks)
{
    const int sizes[] = { 0, 1, 3, 7, 8, 15, 16, 17, 31, 100, 4096, 1 << 20 };
    void *p[std::size(sizes)];
    for (size_t i = 0; i < std::size(sizes); i++) {
        p[i] = vesk_malloc(sizes[i]);
        ASSERT_NE(p[i], nullptr) << sizes[i];
        EXPECT_EQ((uintptr_t)p[i] % 16, 0u) << sizes[i];
        // Each block is filled with its own index, which tells the blocks apart in the second
        // loop.
        memset(p[i], (int)i, (size_t)sizes[i]);
    }
    for (size_t i = 0; i < std::size(sizes); i++) {
        // Earlier blocks are already freed when later ones are read, so this also shows that
        // freeing one block leaves the others intact.
        for (int j = 0; j < sizes[i]; j++)
            ASSERT_EQ(((uint8_t *)p[i])[j], (uint8_t)i);
        vesk_free(p[i]); // a truncated stored address would crash or leak here
    }
    vesk_free(nullptr);
}

// The whole message is compared, so the size must be printed as a signed number: "malloc of size
// -1 failed".
TEST(Malloc, NegativeSizeRefused)
{
    for (int size : { -1, INT_MIN }) {
        CaptureStderr();
        EXPECT_EQ(vesk_malloc(size), nullptr);
        EXPECT_EQ(GetCapturedStderr(), "vesk [error]: malloc of size " + std::to_string(size) + " failed\n");
    }
}

namespace {
// Records the last message and the number of calls, so that a dropped message can be told from one
// that arrived empty.
struct LogSink {
    int calls = 0;
    int level = -9;
    std::string text;
};

// Has the signature of log_callback; priv is the pointer stored in log_private, here a LogSink.
// The text is copied into a std::string because buf ends with the call, and it is cut at 255
// characters.
void sink_callback(void *priv, int level, const char *fmt, va_list arg)
{
    LogSink *s = (LogSink *)priv;
    char buf[256];
    vsnprintf(buf, sizeof(buf), fmt, arg);
    s->calls++;
    s->level = level;
    s->text = buf;
}
} // namespace

TEST(Log, EncoderFilterAndCallback)
{
    // make_unique value-initialises the encoder and only param is filled afterwards, so logging
    // has to work from the parameters alone.
    auto h = std::make_unique<vesk_encoder_t>();
    vesk_param_default(&h->param);
    LogSink sink;
    // Must follow vesk_param_default, which would put vesk_log_default back in this field.
    h->param.log_callback = sink_callback;
    h->param.log_private = &sink;

    // With VESK_LOG_NONE even an error is held back.
    h->param.log = VESK_LOG_NONE;
    vesk_log(h.get(), VESK_LOG_ERROR, "dropped %d\n", 1);
    EXPECT_EQ(sink.calls, 0);

    // The limit is inclusive: at VESK_LOG_INFO a debug message is dropped and an info message
    // passes.
    h->param.log = VESK_LOG_INFO;
    vesk_log(h.get(), VESK_LOG_DEBUG, "dropped\n");
    EXPECT_EQ(sink.calls, 0);
    vesk_log(h.get(), VESK_LOG_INFO, "frame %d of %s\n", 7, "clip");
    EXPECT_EQ(sink.calls, 1);
    EXPECT_EQ(sink.level, VESK_LOG_INFO);
    // The callback gets the bare text; the "vesk [info]: " prefix is added by the default sink, as
    // the next test shows.
    EXPECT_EQ(sink.text, "frame 7 of clip\n");
}

// Without an encoder there is no level to filter by and no callback to ask, so messages go to
// stderr in the default format. Levels outside the known ones, 7 and -1, are still printed,
// labelled "unknown".
TEST(Log, DefaultSinkWithoutEncoder)
{
    struct { int level; const char *want; } cases[] = {
        { VESK_LOG_ERROR, "vesk [error]: x=5\n" },
        { VESK_LOG_WARNING, "vesk [warning]: x=5\n" },
        { VESK_LOG_INFO, "vesk [info]: x=5\n" },
        { VESK_LOG_DEBUG, "vesk [debug]: x=5\n" }, // printed whatever the level
        { 7, "vesk [unknown]: x=5\n" },
        { -1, "vesk [unknown]: x=5\n" },
    };
    for (auto &c : cases) {
        CaptureStderr();
        vesk_log(nullptr, c.level, "x=%d\n", 5);
        EXPECT_EQ(GetCapturedStderr(), c.want);
    }
}

TEST(Fraction, Reduce)
{
    // A zero on either side leaves both numbers as they are: 0/5 does not become 0/1. The largest
    // values check that the arithmetic is unsigned: 4294967294/6 shares the factor 2 and gives
    // 2147483647/3.
    struct { uint32_t n, d, rn, rd; } cases[] = {
        { 48000, 1001, 48000, 1001 }, { 50, 2, 25, 1 },     { 0, 5, 0, 5 },
        { 5, 0, 5, 0 },               { 30000, 1000, 30, 1 }, { 4294967295u, 4294967295u, 1, 1 },
        { 4294967294u, 6, 2147483647u, 3 },
    };
    for (auto &c : cases) {
        uint32_t n = c.n, d = c.d;
        vesk_fraction_reduce(&n, &d);
        EXPECT_EQ(n, c.rn) << c.n << "/" << c.d;
        EXPECT_EQ(d, c.rd) << c.n << "/" << c.d;

        // Scaling both sides by 2^20 adds only a common factor, so the 64-bit version must reach
        // the same result as the 32-bit one. The cast comes before the shift to keep the upper
        // bits.
        uint64_t n64 = (uint64_t)c.n << 20, d64 = (uint64_t)c.d << 20;
        vesk_fraction_reduce64(&n64, &d64);
        // Rows with a zero are left out because their expected columns hold the unscaled numbers,
        // which fit only if the factor 2^20 is divided out.
        if (c.n && c.d) {
            EXPECT_EQ(n64, c.rn);
            EXPECT_EQ(d64, c.rd);
        }
    }
    // The low 32 bits of both numbers are zero, so a version that cut them to 32 bits would see
    // 0/0 instead of 1/3.
    uint64_t n = 3ull << 40, d = 9ull << 40;
    vesk_fraction_reduce64(&n, &d);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(d, 3u);
}

TEST(Utilities, ClockAndProcessors)
{
    int64_t t = vesk_time_us();
    EXPECT_GT(t, 1577836800LL * 1000000); // after 2020, so the unit is microseconds
    // The clock ticks in whole milliseconds, so its value in microseconds is a multiple of 1000.
    EXPECT_EQ(t % 1000, 0);
    EXPECT_GE(vesk_cpu_count(), 1);
}

// Gives each test a fresh temporary directory, removed with its contents afterwards. GoogleTest
// builds a new fixture object per test, so no files carry over.
class ReadFile : public testing::Test {
protected:
    std::filesystem::path dir;
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char tmpl[] = "/tmp/vesk_read_file_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string write(const char *name, const std::string &text)
    {
        std::string path = (dir / name).string();
        // Binary mode stores line feeds unchanged, and opening for writing empties an existing
        // file, so a test can reuse a name.
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return path;
    }
};

// A missing final line feed is added and an existing one is not doubled. The string comparison
// also relies on the buffer being null-terminated.
TEST_F(ReadFile, TextEndsWithLineFeed)
{
    struct { const char *in, *out; } cases[] = {
        { "a\nb", "a\nb\n" },
        { "a\nb\n", "a\nb\n" },
        { "x", "x\n" },
    };
    for (auto &c : cases) {
        // The temporary path string lives until the end of the full expression, so c_str() stays
        // valid during the call.
        char *buf = vesk_read_file(write("f", c.in).c_str());
        ASSERT_NE(buf, nullptr);
        EXPECT_STREQ(buf, c.out);
        vesk_free(buf);
    }
}

// An empty file is refused and does not turn into a lone line feed.
TEST_F(ReadFile, RefusedFiles)
{
    EXPECT_EQ(vesk_read_file(write("empty", "").c_str()), nullptr);
    EXPECT_EQ(vesk_read_file((dir / "missing").c_str()), nullptr);
    EXPECT_EQ(vesk_read_file(dir.c_str()), nullptr); // a directory has no readable contents

    // Sparse files: sizes whose 32-bit value would be small or negative are refused, never read.
    for (long long size : { VESK_READ_FILE_MAX + 1, (1LL << 32) + 10, (1LL << 31) + 10 }) {
        // The file is created empty and then extended by truncate, so gigabytes of size need no
        // data written. Cut to 32 bits, (1LL << 32) + 10 would look like 10 bytes and (1LL << 31)
        // + 10 like -2147483638.
        std::string path = write("big", "");
        ASSERT_EQ(truncate(path.c_str(), (off_t)size), 0);
        EXPECT_EQ(vesk_read_file(path.c_str()), nullptr) << size;
    }
}
