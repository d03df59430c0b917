// Matroska output: EBML size and ID codes byte for byte, clusters and durations of the writer,
// and whole encodes that the decoder, ffprobe, mkvmerge and mkvinfo all read as the encoder meant.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "output/ebml.h"
#include "output/output.h"
#include "tests/common/invariant.h"
#include "tests/output/container_util.h"

using namespace vesk_test;

namespace {

std::vector<uint8_t> coded(int (*put)(vesk_ebml_context_t *, uint64_t), uint64_t v)
{
    vesk_ebml_context_t c = {};
    EXPECT_EQ(put(&c, v), 0);
    std::vector<uint8_t> out(c.data, c.data + c.length);
    free(c.data);
    return out;
}

int put_id(vesk_ebml_context_t *c, uint64_t id)
{
    return vesk_ebml_put_id(c, (uint32_t)id);
}

std::string hex(const std::vector<uint8_t> &b)
{
    std::string s;
    char x[3];
    for (uint8_t v : b) {
        snprintf(x, sizeof(x), "%02x", v);
        s += x;
    }
    return s;
}

// The value of a JSON field as mkvmerge -J prints it ("name": value), up to the comma or line end.
std::string json_field(const std::string &json, const std::string &name)
{
    size_t at = json.find("\"" + name + "\": ");
    if (at == std::string::npos)
        return "";
    at += name.size() + 4;
    size_t end = json.find_first_of(",\n", at);
    std::string v = json.substr(at, end - at);
    if (v.size() >= 2 && v.front() == '"')
        v = v.substr(1, v.size() - 2);
    return v;
}

RunResult mkvinfo(const std::string &file)
{
    return run({"-v", file}, "", VESK_MKVINFO);
}

// mkvinfo's verdict: exit 0 and no line that warns or reports an error.
void expect_clean(const RunResult &r)
{
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string &line : lines_of(r.out + r.err)) {
        EXPECT_EQ(line.find("arning"), std::string::npos) << line;
        EXPECT_EQ(line.find("rror"), std::string::npos) << line;
    }
}

}  // namespace

TEST(EbmlWriter, SizeAndIdCodes)
{
    struct Case { uint64_t n; std::vector<uint8_t> code; };
    const Case sizes[] = {
        {0, {0x80}},
        {126, {0xfe}},
        {127, {0x40, 0x7f}},
        {16382, {0x7f, 0xfe}},
        {16383, {0x20, 0x3f, 0xff}},
        {0x1ffffe, {0x3f, 0xff, 0xfe}},
        {0x1fffff, {0x10, 0x1f, 0xff, 0xff}},
        {0xffffffe, {0x1f, 0xff, 0xff, 0xfe}},
        {0xfffffff, {0x08, 0x0f, 0xff, 0xff, 0xff}},
        {0xffffffff, {0x08, 0xff, 0xff, 0xff, 0xff}},
        {(1ull << 35) - 2, {0x0f, 0xff, 0xff, 0xff, 0xfe}},
        {(1ull << 35) - 1, {0x04, 0x07, 0xff, 0xff, 0xff, 0xff}},
        {(1ull << 56) - 2, {0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}},
    };
    for (const Case &c : sizes)
        EXPECT_EQ(coded(vesk_ebml_put_size, c.n), c.code) << c.n;
    const Case ids[] = {
        {0xa3, {0xa3}},
        {0xff, {0xff}},
        {0x4286, {0x42, 0x86}},
        {0xffff, {0xff, 0xff}},
        {0x2ad7b1, {0x2a, 0xd7, 0xb1}},
        {0xffffff, {0xff, 0xff, 0xff}},
        {0x1000000, {0x01, 0x00, 0x00, 0x00}},
        {0x1a45dfa3, {0x1a, 0x45, 0xdf, 0xa3}},
    };
    for (const Case &c : ids)
        EXPECT_EQ(coded(put_id, c.n), c.code) << std::hex << c.n;
}

TEST(EbmlWriterDeathTest, SizeBeyondEightBytesIsAnInvariant)
{
    // Refused where it is not fatal, so without the helper's check of success.
    EXPECT_INVARIANT_FAILS(
        {
            vesk_ebml_context_t c = {};
            vesk_ebml_put_size(&c, (1ull << 56) - 1);
            free(c.data);
        },
        "n < \\(1ull << 56\\) - 1");
}

// The module driven directly: default duration, display size from the sample aspect ratio,
// clusters at the 16-bit relative time limit and past 1 MiB, Duration of a variable-rate run.
TEST(MkvOutput, ClustersDurationsAndDisplaySize)
{
    REQUIRE_INSPECTORS();
    TempDir dir;
    EncoderHeaders enc(720, 576);
    ASSERT_TRUE(enc.h);
    struct Case
    {
        const char *name;
        int sar_w, sar_h;
        bool vfr;
        std::vector<int64_t> pts;  // in the time base: 1/25 s, or 1/1000 s when vfr
        size_t frame_size;
        const char *display, *default_duration, *duration;
        std::vector<std::string> clusters;  // cluster timestamps mkvinfo lists
    };
    std::vector<int64_t> fifty;
    for (int i = 0; i < 50; i++)
        fifty.push_back(i);
    const Case cases[] = {
        // 25 fps: blocks 800 ticks apart; the frame 32768 ticks after the cluster start opens the next.
        {"25fps", 0, 0, false, fifty, 100, "720x576", "40000000", "00:00:02.000000000",
         {"00:00:00.000000000", "00:00:01.640000000"}},
        {"sar 4:3", 4, 3, false, {0, 1}, 100, "960x576", "40000000", "00:00:00.080000000", {"00:00:00.000000000"}},
        {"sar 8:9", 8, 9, false, {0, 1}, 100, "720x648", "40000000", "00:00:00.080000000", {"00:00:00.000000000"}},
        // More than 1 MiB of blocks closes the cluster after the block that passes it.
        {"1 MiB", 0, 0, false, {0, 1, 2, 3, 4}, 400000, "720x576", "40000000", "00:00:00.200000000",
         {"00:00:00.000000000", "00:00:00.120000000"}},
        // Variable rate: no default duration; the last frame lasts as long as the one before.
        {"vfr", 0, 0, true, {0, 40, 100}, 100, "720x576", "", "00:00:00.160000000", {"00:00:00.000000000"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vesk_param_t p = enc.param;
        p.sar_width = c.sar_w;
        p.sar_height = c.sar_h;
        p.vfr_input = c.vfr;
        p.timebase_num = 1;
        p.timebase_den = c.vfr ? 1000 : 25;
        const std::string file = dir.file("m.mkv");
        std::vector<uint8_t> frame(c.frame_size, 0);
        frame[3] = 1;  // one NAL unit of one byte, the rest of the frame is padding
        write_with_module(vesk_mkv_output, file, p, enc.nal, pictures_at(c.pts), frame);
        const size_t n = c.pts.size();

        RunResult info = mkvinfo(file);
        expect_clean(info);
        EXPECT_NE(info.out.find("Duration: " + std::string(c.duration)), std::string::npos) << info.out;
        std::vector<std::string> clusters;
        size_t blocks = 0;
        for (const std::string &line : lines_of(info.out)) {
            if (line.find("Cluster timestamp: ") != std::string::npos)
                clusters.push_back(line.substr(line.find(": ") + 2));
            blocks += line.find("Simple block:") != std::string::npos;
        }
        EXPECT_EQ(clusters, c.clusters);
        EXPECT_EQ(blocks, n);
        RunResult json = run({"-J", file}, "", VESK_MKVMERGE);
        EXPECT_EQ(json.status, 0) << json.out;
        EXPECT_EQ(json_field(json.out, "display_dimensions"), c.display);
        EXPECT_EQ(json_field(json.out, "default_duration"), c.default_duration);
    }
}

// Whole encodes: the decoder's frames, ffprobe's timestamps and flags, and what mkvmerge and
// mkvinfo report, against the encoder's timestamps and headers.
using MkvOutputOptions = ContainerMatrix;

TEST_P(MkvOutputOptions, DecodersAndInspectorsAgree)
{
    const OptionCase &oc = GetParam();
    if (!encode_case("mkv"))
        return;
    const int frames = oc.frames;
    auto ticks = [](int64_t frame) {  // presentation time in 50000 ns ticks, from the 1/30 s time base
        return (int64_t)(frame * 1000000000.0L / 30 + 0.5L) / 50000;
    };
    EXPECT_EQ(e.time_base, "1/20000");
    for (size_t k = 0; k < e.packets.size(); k++) {
        EXPECT_EQ(e.packets[k].pts, std::to_string(ticks(encoder_pts(e, k)))) << k;
        EXPECT_EQ(e.packets[k].flags[0] == 'K', e.frames[k].idr) << k;
    }

    RunResult json = run({"-J", e.file}, "", VESK_MKVMERGE);
    EXPECT_EQ(json.status, 0) << json.out;
    EXPECT_NE(json.out.find("\"errors\": []"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"warnings\": []"), std::string::npos) << json.out;
    EXPECT_EQ(json_field(json.out, "codec_id"), "V_MPEG4/ISO/AVC");
    EXPECT_EQ(json_field(json.out, "codec_private_data"), hex(e.avc_record));
    EXPECT_EQ(json_field(json.out, "default_duration"), "33333333");
    EXPECT_EQ(json_field(json.out, "pixel_dimensions"), "352x288");
    const std::string display = oc.name == std::string("sar_wide")   ? "384x288"   // 12:11
                                : oc.name == std::string("sar_tall") ? "352x316"   // 10:11
                                                                     : "352x288";
    EXPECT_EQ(json_field(json.out, "display_dimensions"), display);
    // Last presentation time plus one frame, stored in ticks as a float.
    const float duration = (float)((double)((frames - 1) * 1000000000LL / 30 + 33333333) / 50000);
    EXPECT_EQ(json_field(json.out, "duration"), std::to_string((int64_t)((double)duration * 50000)));

    RunResult info = mkvinfo(e.file);
    expect_clean(info);
    EXPECT_NE(info.out.find("Timestamp scale: 50000"), std::string::npos);
    size_t k = 0;
    for (const std::string &line : lines_of(info.out)) {
        if (line.find("Simple block:") == std::string::npos || k >= e.frames.size())
            continue;
        EXPECT_EQ(line.find(" key,") != std::string::npos, e.frames[k].idr) << line;
        EXPECT_EQ(line.find(" discardable,") != std::string::npos, e.frames[k].disposable_b) << line;
        k++;
    }
    EXPECT_EQ(k, (size_t)frames);
}

INSTANTIATE_TEST_SUITE_P(Matrix, MkvOutputOptions, testing::ValuesIn(option_cases(false)), option_case_name);

// No frame: a file with its header and tracks, no cluster, and a Duration of 0.
TEST(MkvOutput, RunWithoutFrames)
{
    REQUIRE_INSPECTORS();
    TempDir dir;
    ASSERT_FALSE(encode_nothing(dir, "mkv").empty());
    RunResult json = run({"-J", dir.file("empty.mkv")}, "", VESK_MKVMERGE);
    EXPECT_EQ(json.status, 0) << json.out;
    EXPECT_NE(json.out.find("\"errors\": []"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"warnings\": []"), std::string::npos) << json.out;
    RunResult info = mkvinfo(dir.file("empty.mkv"));
    expect_clean(info);
    EXPECT_NE(info.out.find("Duration: 00:00:00.000000000"), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find("Cluster"), std::string::npos) << info.out;
}

// On standard output everything goes out in order and nothing is rewritten: Duration stays 0.
TEST(MkvOutput, StandardOutput)
{
    REQUIRE_INSPECTORS();
    TempDir dir;
    RunResult r = run({"--no-progress", "--frames", "3", "--muxer", "mkv", "-o", "-", "--input-res", "176x144",
                       media("foreman_qcif_3f.yuv")});
    ASSERT_EQ(r.status, 0) << r.err;
    write_text(dir.file("out.mkv"), r.out);
    RunResult info = mkvinfo(dir.file("out.mkv"));
    expect_clean(info);
    EXPECT_NE(info.out.find("Duration: 00:00:00.000000000"), std::string::npos) << info.out;
    size_t blocks = 0;
    for (const std::string &line : lines_of(info.out))
        blocks += line.find("Simple block:") != std::string::npos;
    EXPECT_EQ(blocks, 3u);
}
