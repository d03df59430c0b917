// FLV output: a tag walker over whole encodes (every previous-tag size, the sequence header, the
// onMetaData values, each frame's times and NAL units) against the encoder's timestamps and
// ffprobe's reading; the metadata of runs without a rewrite or without frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "output/output.h"
#include "tests/output/container_util.h"

using namespace vesk_test;

namespace {

// One tag with its framing removed: `data` is the body alone, without the 11-byte tag header or
// the four-byte previous tag size that follows it. `timestamp` is the decoding time in
// milliseconds.
struct FlvTag
{
    int type = 0;
    int64_t timestamp = 0;
    std::vector<uint8_t> data;
};

// Walks the file header and every tag; a broken structure fails the test.
std::vector<FlvTag> walk_flv(const std::vector<uint8_t> &f)
{
    std::vector<FlvTag> tags;
    EXPECT_GE(f.size(), 13u);
    if (f.size() < 13)
        return tags;
    EXPECT_EQ(std::string(f.begin(), f.begin() + 3), "FLV");
    EXPECT_EQ(f[3], 1);           // version
    EXPECT_EQ(f[4], 1);           // video only
    EXPECT_EQ(be32(&f[5]), 9u);   // header size
    EXPECT_EQ(be32(&f[9]), 0u);   // previous tag size
    // The nine header bytes and the four-byte previous tag size, which is 0 because no tag comes
    // before it.
    size_t at = 13;
    while (at < f.size()) {
        EXPECT_LE(at + 11, f.size());
        // EXPECT only records a failure and goes on, so this break is what keeps the reads below
        // inside the file. The tags read so far are still returned.
        if (at + 11 > f.size())
            break;
        FlvTag t;
        t.type = f[at];
        uint32_t size = be24(&f[at + 1]);
        // The low 24 bits come first and the top eight bits follow in a byte of their own: 00 00
        // 28 00 is 40, and 00 00 00 01 is 16777216.
        t.timestamp = (int64_t)(be24(&f[at + 4]) | (uint32_t)f[at + 7] << 24);
        EXPECT_EQ(be24(&f[at + 8]), 0u);  // stream id
        EXPECT_LE(at + 11 + size + 4, f.size());
        if (at + 11 + size + 4 > f.size())
            break;
        t.data.assign(f.begin() + (long)(at + 11), f.begin() + (long)(at + 11 + size));
        // The trailing size counts the tag header and the body but not its own four bytes.
        EXPECT_EQ(be32(&f[at + 11 + size]), size + 11) << "previous tag size after the tag at " << at;
        tags.push_back(t);
        at += 11 + size + 4;
    }
    return tags;
}

// The onMetaData array of a script tag.
std::map<std::string, double> metadata(const FlvTag &t)
{
    std::map<std::string, double> m;
    const std::vector<uint8_t> &d = t.data;
    EXPECT_EQ(t.type, 18);
    const std::string name = "onMetaData";
    // 18 bytes are the string marker, its two-byte length, the ten letters of the name, the array
    // marker 8 and the four-byte count. The size is tested first because the other conditions
    // index into those bytes.
    if (d.size() < 18 || d[0] != 2 || be16(&d[1]) != name.size() || std::string(d.begin() + 3, d.begin() + 13) != name ||
        d[13] != 8) {
        ADD_FAILURE() << "no onMetaData array";
        return m;
    }
    uint32_t count = be32(&d[14]);
    size_t at = 18;
    for (uint32_t i = 0; i < count && at + 2 <= d.size(); i++) {
        uint32_t len = be16(&d[at]);
        std::string key(d.begin() + (long)at + 2, d.begin() + (long)(at + 2 + len));
        at += 2 + len;
        EXPECT_EQ(d[at], 0) << key << " is not a number";
        uint64_t bits = be64(&d[at + 1]);
        double v;
        // be64 has already put the big-endian bytes in order, so the bit pattern can be copied
        // straight into the double.
        memcpy(&v, &bits, 8);
        m[key] = v;
        at += 9;
    }
    // Entries with the same key collapse in the map, so a repeated key lowers this count. Callers
    // read with operator[], which gives 0 for an absent key; the matrix test expects a non-zero
    // value for all seven names.
    EXPECT_EQ(m.size(), 7u);
    // The end marker of the array must be the last thing in the tag, with no bytes after it.
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + (long)at, d.end()), (std::vector<uint8_t>{0, 0, 9}));
    return m;
}

int64_t si24(const uint8_t *p)
{
    // Sign extension from 24 bits: 0xffffff is 16777215, less 16777216 gives -1.
    int32_t v = (int32_t)be24(p);
    return v & 0x800000 ? v - 0x1000000 : v;
}

struct Written
{
    std::vector<uint8_t> bytes;
    std::string log;
};

// The module driven directly: headers, frames at the given timestamps (time base 1/den), close.
Written write_flv(const TempDir &dir, const EncoderHeaders &enc, uint32_t den, const std::vector<int64_t> &pts)
{
    Written w;
    vesk_param_t p = enc.param;
    p.timebase_num = 1;
    p.timebase_den = den;
    p.vfr_input = 1;
    const std::string file = dir.file("m.flv");
    testing::internal::CaptureStderr();
    // The frame is one NAL unit with a four-byte size of 1 and the single byte 0x41 (type 1); 0,
    // 0, 0, 1 is that size, not a start code. An ASSERT failing in the helper returns from the
    // helper only, so the capture is still ended below.
    write_with_module(vesk_flv_output, file, p, enc.nal, pictures_at(pts), {0, 0, 0, 1, 0x41});
    w.log = testing::internal::GetCapturedStderr();
    w.bytes = read_bytes(file);
    return w;
}

}  // namespace

using FlvOutputOptions = ContainerMatrix;

TEST_P(FlvOutputOptions, TagsAndMetadataAgreeWithTheEncoder)
{
    // Rounds to the nearest millisecond at 30 fps: 1 gives 33, 2 gives 67. The truncating cast
    // does this only for values that are not negative, and all the calls below pass such values.
    auto ms = [](int64_t frames_time) { return (int64_t)(frames_time * (1.0 / 30) * 1000 + 0.5); };
    const OptionCase &oc = GetParam();
    // A true result means that the encode recorded no failure, so e.frames and e.packets both have
    // one entry per frame and can be indexed by k below.
    if (!encode_case("flv"))
        return;
    const int frames = oc.frames;
    std::vector<FlvTag> tags = walk_flv(e.bytes);
    ASSERT_EQ(tags.size(), (size_t)frames + 2);

    std::map<std::string, double> m = metadata(tags[0]);
    // Twice the largest PTS less the second largest, so the last frame lasts as long as the gap
    // before it: 12 frames give (22 - 10) / 30 = 0.4 s. For a single frame the second largest is
    // -1, which gives 1/30 s.
    const double duration = (2.0 * (frames - 1) - (frames - 2)) / 30;
    EXPECT_EQ(m["width"], 352);
    EXPECT_EQ(m["height"], 288);
    EXPECT_EQ(m["framerate"], 30);
    EXPECT_EQ(m["videocodecid"], 7);
    EXPECT_DOUBLE_EQ(m["duration"], duration);
    EXPECT_EQ(m["filesize"], (double)e.bytes.size());
    // In kilobits per second, over the whole file with its headers and tag framing.
    EXPECT_DOUBLE_EQ(m["videodatarate"], e.bytes.size() * 8 / (duration * 1000));

    const FlvTag &seq = tags[1];
    EXPECT_EQ(seq.type, 9);
    EXPECT_EQ(seq.timestamp, 0);
    ASSERT_GE(seq.data.size(), 5u);
    // 0x17 is a keyframe (1) in AVC (7); the next 0 marks a sequence header, and the last three
    // bytes are a zero composition offset.
    EXPECT_EQ(std::vector<uint8_t>(seq.data.begin(), seq.data.begin() + 5), (std::vector<uint8_t>{0x17, 0, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(seq.data.begin() + 5, seq.data.end()), e.avc_record);

    EXPECT_EQ(e.time_base, "1/1000");
    const int d = oc.delay;
    for (size_t k = 0; k < (size_t)frames; k++) {
        SCOPED_TRACE(k);
        const FlvTag &t = tags[k + 2];
        int64_t dts, cts;
        if (oc.dts_compress) {
            // Compression keeps each PTS and squeezes the first DTS values into the first frame
            // interval. With a delay of 2, frames 0 to 2 get 0, 11 and 22 ms (k * 33 / 3), and
            // frame 3 goes on at 33 ms.
            dts = (int64_t)k <= d ? (int64_t)k * ms(encoder_dts(1, d) + d) / (d + 1) : ms(encoder_dts(k, d));
            cts = ms(encoder_pts(e, k));
        } else {
            // Without compression both times move later by the delay, so the first DTS is 0
            // instead of negative. With a delay of 2, a first frame displayed at 0 has DTS 0 and
            // PTS 67 ms.
            dts = ms(encoder_dts(k, d) + d);
            cts = ms(encoder_pts(e, k) + d);
        }
        EXPECT_EQ(t.type, 9);
        EXPECT_EQ(t.timestamp, dts);
        // Five bytes of video header, then at least one NAL unit of a four-byte size and one byte.
        ASSERT_GE(t.data.size(), 10u);
        EXPECT_EQ(t.data[0], e.frames[k].idr ? 0x17 : 0x27);
        EXPECT_EQ(t.data[1], 1);
        EXPECT_EQ(si24(&t.data[2]), cts - dts);
        std::vector<int> types = nal_types(&t.data[5], t.data.size() - 5);
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types[0] == kOptionsSei, k == 0) << "the options SEI opens the first frame";
        for (size_t i = 0; i < types.size(); i++) {
            EXPECT_TRUE(types[i] != 7 && types[i] != 8) << "headers repeated in frame " << k;
            EXPECT_TRUE(types[i] != kOptionsSei || (k == 0 && i == 0)) << "options SEI repeated in frame " << k;
        }
        EXPECT_EQ(e.packets[k].dts, std::to_string(dts));
        EXPECT_EQ(e.packets[k].pts, std::to_string(cts));
        EXPECT_EQ(e.packets[k].flags[0] == 'K', e.frames[k].idr);
    }
}

INSTANTIATE_TEST_SUITE_P(Matrix, FlvOutputOptions, testing::ValuesIn(option_cases(true)), option_case_name);

// Metadata that no frame (or no seekable file) can fill keeps finite zeros; rates above 1000 fps
// collide in milliseconds and say so.
TEST(FlvOutput, MetadataOfDegenerateRuns)
{
    TempDir dir;
    EncoderHeaders enc(64, 48);
    ASSERT_TRUE(enc.h);
    struct Case
    {
        const char *name;
        uint32_t den;
        std::vector<int64_t> pts;
        double duration, framerate;
        const char *warning;
    };
    // The durations follow the same rule as above, in ticks of 1/den: 2 * 80 - 40 = 120 ticks is
    // 0.12 s, and three frames in that time are 25 fps. At 2000 fps the times 0, 0.5, 1 and 1.5 ms
    // round to 0, 1, 1 and 2, hence the duplicate 1.
    const Case cases[] = {
        {"no frame", 1000, {}, 0, 0, nullptr},
        {"one frame", 1000, {0}, 0.001, 1000, nullptr},
        {"three frames", 1000, {0, 40, 80}, 0.12, 25, nullptr},
        {"2000 fps", 2000, {0, 1, 2, 3}, 0.002, 2000, "duplicate DTS 1 generated by rounding"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Written w = write_flv(dir, enc, c.den, c.pts);
        std::vector<FlvTag> tags = walk_flv(w.bytes);
        ASSERT_EQ(tags.size(), c.pts.size() + 2);
        std::map<std::string, double> m = metadata(tags[0]);
        for (const auto &kv : m)
            EXPECT_TRUE(std::isfinite(kv.second) && kv.second >= 0) << kv.first << " = " << kv.second;
        EXPECT_EQ(m["filesize"], (double)w.bytes.size());
        EXPECT_DOUBLE_EQ(m["duration"], c.duration);
        EXPECT_DOUBLE_EQ(m["framerate"], c.framerate);
        // The rate must be zero without frames and non-zero with them.
        EXPECT_EQ(m["videodatarate"] == 0, c.pts.empty());
        if (c.warning) {
            EXPECT_NE(w.log.find(c.warning), std::string::npos) << w.log;
        } else {
            EXPECT_EQ(w.log, "");
        }
    }
}

// On standard output (a pipe or not) nothing is rewritten: the metadata keep their zeros, the
// tags are whole.
TEST(FlvOutput, StandardOutputKeepsPlaceholders)
{
    RunResult r = run({"--no-progress", "--frames", "3", "--muxer", "flv", "-o", "-", media("foreman_qcif_3f.yuv"),
                       "--input-res", "176x144"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<FlvTag> tags = walk_flv(bytes_of(r.out));
    ASSERT_EQ(tags.size(), 5u);
    std::map<std::string, double> m = metadata(tags[0]);
    EXPECT_EQ(m["duration"], 0);
    EXPECT_EQ(m["filesize"], 0);
    EXPECT_EQ(m["videodatarate"], 0);
    // Unlike the three values above, the frame rate does not depend on a rewrite at the end, so it
    // is expected even here.
    EXPECT_EQ(m["framerate"], 25);
}

// No frame through the program: the header, the metadata and the sequence header, all whole.
TEST(FlvOutput, RunWithoutFrames)
{
    TempDir dir;
    const std::vector<uint8_t> bytes = encode_nothing(dir, "flv");
    std::vector<FlvTag> tags = walk_flv(bytes);
    ASSERT_EQ(tags.size(), 2u);
    std::map<std::string, double> m = metadata(tags[0]);
    // A regular file does get its size filled in at close, even though no frame was written.
    EXPECT_EQ(m["filesize"], (double)bytes.size());
    EXPECT_EQ(m["duration"], 0);
    EXPECT_EQ(m["videodatarate"], 0);
    EXPECT_EQ(tags[1].type, 9);
}
