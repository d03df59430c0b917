// MP4 output: a box walker over whole encodes (brand, sample timing, composition offsets, sync
// samples, decoder configuration, sizes and aspect ratio, edit, bitrate record, profile level,
// chunk offsets into the mdat) against the encoder's timestamps and ffprobe's reading; chunk
// offsets and the mdat size past 4 GiB at the writer's level; the sample buffer at 16x16.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "output/isom.h"
#include "output/output.h"
#include "tests/output/container_util.h"

using namespace vesk_test;

namespace {

struct Box
{
    std::string type;
    uint64_t begin = 0, end = 0;  // the payload, after the header
    bool found = false;
};

// The boxes between begin and end, which they must fill exactly.
std::vector<Box> boxes(const std::vector<uint8_t> &f, uint64_t begin, uint64_t end)
{
    std::vector<Box> out;
    uint64_t at = begin;
    while (at + 8 <= end) {
        uint64_t size = be32(&f[at]), header = 8;
        if (size == 1) {
            size = be64(&f[at + 8]);
            header = 16;
        }
        if (size < header || at + size > end)
            break;
        out.push_back({std::string(f.begin() + (long)at + 4, f.begin() + (long)at + 8), at + header, at + size, true});
        at += size;
    }
    EXPECT_EQ(at, end) << "boxes do not fill their parent";
    return out;
}

// The child box of the given type; `skip` bytes of the parent's payload come before its children.
Box child(const std::vector<uint8_t> &f, const Box &parent, const std::string &type, uint64_t skip = 0)
{
    if (parent.found)
        for (const Box &b : boxes(f, parent.begin + skip, parent.end))
            if (b.type == type)
                return b;
    return {};
}

// A path of boxes from the top level, e.g. "moov/trak/mdia".
Box path(const std::vector<uint8_t> &f, const std::string &p)
{
    Box b = {"", 0, f.size(), true};
    for (const std::string &type : split(p, '/')) {
        const uint64_t skip = b.type == "stsd" ? 8 : b.type == "avc1" ? 78 : 0;
        b = child(f, b, type, skip);
        if (!b.found)
            break;
    }
    EXPECT_TRUE(b.found) << p;
    return b;
}

struct Sample
{
    uint64_t offset = 0;
    uint32_t size = 0;
    int64_t dts = 0, cts = 0;
    bool sync = true;
};

// The sample table read back from stts, ctts, stss, stsz and stco/co64.
std::vector<Sample> samples(const std::vector<uint8_t> &f, int64_t *last_delta)
{
    std::vector<Sample> s;
    const Box stbl = path(f, "moov/trak/mdia/minf/stbl");
    const Box stsz = child(f, stbl, "stsz");
    if (!stsz.found)
        return s;
    EXPECT_EQ(be32(&f[stsz.begin + 4]), 0u);  // sizes one by one
    s.resize(be32(&f[stsz.begin + 8]));
    for (size_t i = 0; i < s.size(); i++)
        s[i].size = be32(&f[stsz.begin + 12 + 4 * i]);
    const Box stts = child(f, stbl, "stts");
    int64_t t = 0;
    size_t i = 0;
    for (uint32_t e = 0, n = be32(&f[stts.begin + 4]); e < n; e++)
        for (uint32_t c = 0; c < be32(&f[stts.begin + 8 + 8 * e]) && i < s.size(); c++, i++) {
            s[i].dts = t;
            *last_delta = be32(&f[stts.begin + 12 + 8 * e]);
            t += *last_delta;
        }
    EXPECT_EQ(i, s.size());
    for (Sample &x : s)
        x.cts = x.dts;
    const Box ctts = child(f, stbl, "ctts");
    if (ctts.found) {
        i = 0;
        for (uint32_t e = 0, n = be32(&f[ctts.begin + 4]); e < n; e++)
            for (uint32_t c = 0; c < be32(&f[ctts.begin + 8 + 8 * e]) && i < s.size(); c++, i++)
                s[i].cts += (int32_t)be32(&f[ctts.begin + 12 + 8 * e]);
    }
    const Box stss = child(f, stbl, "stss");
    if (stss.found) {
        for (Sample &x : s)
            x.sync = false;
        for (uint32_t e = 0, n = be32(&f[stss.begin + 4]); e < n; e++)
            s[be32(&f[stss.begin + 8 + 4 * e]) - 1].sync = true;
    }
    // One sample per chunk (or no entry without samples).
    const Box stsc = child(f, stbl, "stsc");
    std::vector<uint8_t> one_per_chunk = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    if (s.empty())
        one_per_chunk = std::vector<uint8_t>(8, 0);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + (long)stsc.begin, f.begin() + (long)stsc.end), one_per_chunk);
    const Box stco = child(f, stbl, "stco"), co64 = child(f, stbl, "co64");
    EXPECT_NE(stco.found, co64.found);
    const Box &chunks = stco.found ? stco : co64;
    EXPECT_EQ(be32(&f[chunks.begin + 4]), s.size());
    for (i = 0; i < s.size(); i++)
        s[i].offset = stco.found ? be32(&f[stco.begin + 8 + 4 * i]) : be64(&f[co64.begin + 8 + 8 * i]);
    return s;
}

std::vector<uint8_t> payload(const std::vector<uint8_t> &f, const Box &b, uint64_t skip = 0)
{
    return std::vector<uint8_t>(f.begin() + (long)(b.begin + skip), f.begin() + (long)b.end);
}

}  // namespace

using Mp4OutputOptions = ContainerMatrix;

TEST_P(Mp4OutputOptions, BoxesAgreeWithTheEncoder)
{
    const OptionCase &oc = GetParam();
    if (!encode_case("mp4"))
        return;
    const int frames = oc.frames;
    const std::vector<uint8_t> &f = e.bytes;
    std::vector<Box> top = boxes(f, 0, f.size());
    std::vector<std::string> order;
    for (const Box &b : top)
        order.push_back(b.type);
    ASSERT_EQ(order, (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
    EXPECT_EQ(payload(f, top[0]), bytes_of(std::string("avc1\0\0\0\0avc1isom", 16)));
    const Box mdat = top[2];

    const int d = oc.delay, mult = oc.dts_compress ? d + 1 : 1;
    const uint32_t timescale = 30 * (uint32_t)mult;
    const Box mdhd = path(f, "moov/trak/mdia/mdhd");
    EXPECT_EQ(be32(&f[mdhd.begin + 12]), timescale);
    EXPECT_EQ(be32(&f[mdhd.begin + 16]), (uint32_t)(frames * mult));  // the last sample lasts up to the end
    EXPECT_EQ(be32(&f[path(f, "moov/mvhd").begin + 12]), timescale);
    const Box hdlr = path(f, "moov/trak/mdia/hdlr");
    EXPECT_EQ(std::string(f.begin() + (long)hdlr.begin + 8, f.begin() + (long)hdlr.begin + 12), "vide");
    const Box iods = path(f, "moov/iods");
    EXPECT_EQ(f[iods.begin + 11], 0x15) << "visual profile-level indication";

    const Box avc1 = path(f, "moov/trak/mdia/minf/stbl/stsd/avc1");
    EXPECT_EQ(be16(&f[avc1.begin + 24]), 352u);
    EXPECT_EQ(be16(&f[avc1.begin + 26]), 288u);
    EXPECT_EQ(payload(f, path(f, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC")), e.avc_record);
    const Box tkhd = path(f, "moov/trak/tkhd");
    uint32_t layout_w = 352 << 16, layout_h = 288 << 16;
    Box pasp = child(f, avc1, "pasp", 78);
    if (oc.name == std::string("sar_wide")) {
        layout_w = 384 << 16;  // 352 x 12 / 11
        EXPECT_EQ(payload(f, pasp), (std::vector<uint8_t>{0, 0, 0, 12, 0, 0, 0, 11}));
    } else if (oc.name == std::string("sar_tall")) {
        layout_h = (uint32_t)(288 * 65536.0 / (10.0 / 11));
        EXPECT_EQ(payload(f, pasp), (std::vector<uint8_t>{0, 0, 0, 10, 0, 0, 0, 11}));
    } else
        EXPECT_FALSE(pasp.found);
    EXPECT_EQ(be32(&f[tkhd.end - 8]), layout_w);
    EXPECT_EQ(be32(&f[tkhd.end - 4]), layout_h);

    int64_t last_delta = 0;
    std::vector<Sample> s = samples(f, &last_delta);
    ASSERT_EQ(s.size(), (size_t)frames);
    uint64_t total = 0, largest = 0;
    for (size_t k = 0; k < s.size(); k++) {
        SCOPED_TRACE(k);
        int64_t dts, cts;
        if (oc.dts_compress) {
            // The first frames spread evenly up to the second frame's shifted time.
            const int64_t init_delta = (encoder_dts(1, d) + d) * mult;
            dts = (int64_t)k <= d ? (int64_t)k * (init_delta / mult) : encoder_dts(k, d) * mult;
            cts = encoder_pts(e, k) * mult;
        } else {
            dts = (encoder_dts(k, d) + d) * mult;
            cts = (encoder_pts(e, k) + d) * mult;
        }
        EXPECT_EQ(s[k].dts, dts);
        EXPECT_EQ(s[k].cts, cts);
        EXPECT_EQ(s[k].sync, e.frames[k].idr);
        // Samples lie back to back in the mdat, each whole NAL units with four-byte sizes.
        EXPECT_EQ(s[k].offset, k ? s[k - 1].offset + s[k - 1].size : mdat.begin);
        ASSERT_LE(s[k].offset + s[k].size, mdat.end);
        std::vector<int> types = nal_types(&f[s[k].offset], s[k].size);
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types[0] == kOptionsSei, k == 0) << "the options SEI begins the first sample";
        for (int t : types)
            EXPECT_TRUE(t != 7 && t != 8) << "headers repeated in sample " << k;
        total += s[k].size;
        largest = std::max<uint64_t>(largest, s[k].size);
    }
    EXPECT_EQ(s.back().offset + s.back().size, mdat.end);
    EXPECT_EQ(s.back().dts + last_delta, frames * mult);

    // An edit starts the presentation at the first sample's composition time.
    const Box elst = path(f, "moov/trak").found ? child(f, child(f, path(f, "moov/trak"), "edts"), "elst") : Box{};
    EXPECT_EQ(elst.found, s[0].cts != s[0].dts);
    int64_t shift = 0;
    if (elst.found) {
        EXPECT_EQ(payload(f, elst), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, (uint8_t)(frames * mult), 0, 0, 0,
                                                          (uint8_t)(s[0].cts - s[0].dts), 0, 1, 0, 0}));
        shift = s[0].cts - s[0].dts;
    }

    // The bitrate record: largest sample, and for a clip shorter than a second a maximum of
    // all its bits and an average over its duration.
    const Box btrt = child(f, avc1, "btrt", 78);
    ASSERT_TRUE(btrt.found);
    EXPECT_EQ(be32(&f[btrt.begin]), largest);
    EXPECT_EQ(be32(&f[btrt.begin + 4]), total * 8);
    EXPECT_EQ(be32(&f[btrt.begin + 8]), total * 8 * timescale / (uint64_t)(frames * mult));

    EXPECT_EQ(e.time_base, "1/" + std::to_string(timescale));
    for (size_t k = 0; k < s.size(); k++) {
        EXPECT_EQ(e.packets[k].dts, std::to_string(s[k].dts - shift)) << k;
        EXPECT_EQ(e.packets[k].pts, std::to_string(s[k].cts - shift)) << k;
        EXPECT_EQ(e.packets[k].flags[0] == 'K', e.frames[k].idr) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Matrix, Mp4OutputOptions, testing::ValuesIn(option_cases(true)), option_case_name);

namespace {

// A sink that counts every byte and keeps all but the samples' payload.
struct CountingSink
{
    uint64_t size = 0;
    const uint8_t *payload = nullptr;
    std::map<uint64_t, std::vector<uint8_t>> kept;

    static int write(void *opaque, const void *data, size_t n)
    {
        CountingSink *s = (CountingSink *)opaque;
        if (data != s->payload)
            s->kept[s->size].assign((const uint8_t *)data, (const uint8_t *)data + n);
        s->size += n;
        return 0;
    }
    static int rewrite(void *opaque, uint64_t offset, const void *data, size_t n)
    {
        CountingSink *s = (CountingSink *)opaque;
        auto it = s->kept.upper_bound(offset);
        if (it == s->kept.begin() || (--it)->first + it->second.size() < offset + n)
            return -1;
        memcpy(it->second.data() + (offset - it->first), data, n);
        return 0;
    }
};

}  // namespace

// Offsets past 4 GiB without writing 4 GiB: 64-bit chunk offsets and a 64-bit mdat size only
// once the data passes 4 GiB.
TEST(IsomWriter, OffsetsPastFourGiB)
{
    const uint32_t mib = 1 << 20;
    std::vector<uint8_t> sample(mib, 0);
    const uint8_t record[] = {1, 0x42, 0, 0x1e, 0xff, 0xe1, 0, 1, 0x67, 1, 0, 1, 0x68};
    for (uint32_t count : {3u, 4200u}) {
        SCOPED_TRACE(count);
        CountingSink sink;
        sink.payload = sample.data();
        vesk_isom_writer_t w;
        const vesk_isom_sink_t s = {&sink, CountingSink::write, CountingSink::rewrite};
        ASSERT_EQ(vesk_isom_writer_open(&w, &s), 0);
        w.i_timescale = 25;
        w.i_width = 16;
        w.i_height = 16;
        ASSERT_EQ(vesk_isom_set_avc_record(&w, record, sizeof(record)), 0);
        for (uint32_t i = 0; i < count; i++)
            ASSERT_EQ(vesk_isom_add_sample(&w, sample.data(), mib, i, 0, i == 0), 0);
        ASSERT_EQ(vesk_isom_writer_close(&w), 0);

        // The head (ftyp and the mdat header) and the movie box at the end, as written.
        ASSERT_EQ(sink.kept.size(), 2u);
        const std::vector<uint8_t> &head = sink.kept.begin()->second;
        const uint64_t moov_at = sink.kept.rbegin()->first;
        const std::vector<uint8_t> &moov = sink.kept.rbegin()->second;
        const uint64_t data = (uint64_t)count * mib, data_at = 40;
        EXPECT_EQ(moov_at, data_at + data);
        EXPECT_EQ(sink.size, moov_at + moov.size());
        ASSERT_EQ(head.size(), data_at);
        const bool wide = data + 8 > UINT32_MAX;
        if (wide) {  // the free box became the first half of a 64-bit mdat header
            EXPECT_EQ(be32(&head[24]), 1u);
            EXPECT_EQ(std::string(head.begin() + 28, head.begin() + 32), "mdat");
            EXPECT_EQ(be64(&head[32]), data + 16);
        } else {
            EXPECT_EQ(std::string(head.begin() + 28, head.begin() + 32), "free");
            EXPECT_EQ(be32(&head[32]), data + 8);
            EXPECT_EQ(std::string(head.begin() + 36, head.begin() + 40), "mdat");
        }

        // The movie box read as a file of its own (offsets stay those of the whole file).
        const Box stbl = path(moov, "moov/trak/mdia/minf/stbl");
        const Box co64 = child(moov, stbl, "co64"), stco = child(moov, stbl, "stco");
        EXPECT_EQ(co64.found, data_at + (uint64_t)(count - 1) * mib > UINT32_MAX);
        EXPECT_EQ(stco.found, !co64.found);
        const Box &chunks = co64.found ? co64 : stco;
        ASSERT_EQ(be32(&moov[chunks.begin + 4]), count);
        for (uint32_t i = 0; i < count; i++) {
            uint64_t off = co64.found ? be64(&moov[chunks.begin + 8 + 8 * i]) : be32(&moov[chunks.begin + 8 + 4 * i]);
            ASSERT_EQ(off, data_at + (uint64_t)i * mib) << i;
        }
    }
}

// The sample buffer starts at the picture size, less than the SEI with the whole options text
// at 16x16: it must grow before the SEI is copied (the sanitizer build sees an overflow).
TEST(Mp4Output, TinyPicturesDecode)
{
    REQUIRE_INSPECTORS();
    TempDir dir;
    // 16x16 frames cut from the top left corner of a real clip.
    const std::vector<uint8_t> people = read_bytes(media("people_320x192_9f.yuv"));
    std::vector<uint8_t> tiny;
    const size_t w = 320, h = 192, frame = w * h * 3 / 2;
    for (size_t n = 0; n < 4; n++) {
        const uint8_t *src = &people[n * frame];
        for (size_t y = 0; y < 16; y++)
            tiny.insert(tiny.end(), src + y * w, src + y * w + 16);
        for (size_t plane = 0; plane < 2; plane++)
            for (size_t y = 0; y < 8; y++) {
                const uint8_t *row = src + w * h + plane * (w / 2) * (h / 2) + y * (w / 2);
                tiny.insert(tiny.end(), row, row + 8);
            }
    }
    write_bytes(dir.file("tiny.yuv"), tiny);
    RunResult r = run({"--no-progress", "--input-res", "16x16", "-o", dir.file("t.mp4"), "--dump-yuv", dir.file("t.yuv"),
                       dir.file("tiny.yuv")});
    ASSERT_EQ(r.status, 0) << r.err;
    RunResult check = run({"--recon", dir.file("t.yuv"), dir.file("t.mp4")}, "", std::string(VESK_TOOLS_DIR) + "/vcheck");
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("match frames=4"), std::string::npos) << check.out;
}

// No frame through the program: every box in place, an empty sample table, rates of 0.
TEST(Mp4Output, RunWithoutFrames)
{
    TempDir dir;
    const std::vector<uint8_t> f = encode_nothing(dir, "mp4");
    std::vector<std::string> order;
    for (const Box &b : boxes(f, 0, f.size()))
        order.push_back(b.type);
    ASSERT_EQ(order, (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
    int64_t last_delta = 0;
    EXPECT_TRUE(samples(f, &last_delta).empty());
    EXPECT_EQ(be32(&f[path(f, "moov/trak/mdia/mdhd").begin + 16]), 0u);
    const Box btrt = path(f, "moov/trak/mdia/minf/stbl/stsd/avc1/btrt");
    EXPECT_EQ(payload(f, btrt), std::vector<uint8_t>(12, 0));
}

// Durations past 32 bits (6e9 ticks of 1 ms, 70 days): the boxes that hold them switch to their
// 64-bit versions, the edit included.
TEST(Mp4Output, DurationsPastThirtyTwoBits)
{
    TempDir dir;
    EncoderHeaders enc(64, 48);
    ASSERT_TRUE(enc.h);
    vesk_param_t p = enc.param;
    p.bframes = 0;
    p.timebase_num = 1;
    p.timebase_den = 1000;
    const std::string file = dir.file("long.mp4");
    const int64_t step = 2000000000;
    std::vector<vesk_picture_t> pics;
    for (int i = 0; i < 3; i++)  // each shown one tick after its decoding time
        pics.push_back(coded_picture(i * step, i * step - 1, i == 0));
    write_with_module(vesk_mp4_output, file, p, enc.nal, pics, {0, 0, 0, 1, 0x41});

    const std::vector<uint8_t> f = read_bytes(file);
    const uint64_t total = 3 * (uint64_t)step;
    for (const char *b : {"moov/mvhd", "moov/trak/tkhd", "moov/trak/mdia/mdhd"}) {
        const Box box = path(f, b);
        EXPECT_EQ(f[box.begin], 1) << b << " version";
    }
    EXPECT_EQ(be64(&f[path(f, "moov/mvhd").begin + 24]), total);
    EXPECT_EQ(be64(&f[path(f, "moov/trak/mdia/mdhd").begin + 24]), total);
    const Box elst = path(f, "moov/trak/edts/elst");
    ASSERT_EQ(elst.end - elst.begin, 28u);
    EXPECT_EQ(f[elst.begin], 1);
    EXPECT_EQ(be64(&f[elst.begin + 8]), total);
    EXPECT_EQ(be64(&f[elst.begin + 16]), 1u);
    int64_t last_delta = 0;
    std::vector<Sample> s = samples(f, &last_delta);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[2].dts, 2 * step);
    EXPECT_EQ(last_delta, step);
}
