// Helpers of the container tests: an encode through the program with its reconstruction checked
// by the decoder, the frames as the decoder saw them, the packets as ffprobe reads them, and the
// decoder configuration record built from the SPS and PPS of the same options' raw stream.
#ifndef VESK_TESTS_OUTPUT_CONTAINER_UTIL_H
#define VESK_TESTS_OUTPUT_CONTAINER_UTIL_H

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "output/output.h"
#include "tests/frontend_util.h"
#include "vesk.h"

namespace vesk_test {

inline bool have_inspectors()
{
    return VESK_FFPROBE[0] && VESK_MKVMERGE[0] && VESK_MKVINFO[0];
}
#define REQUIRE_INSPECTORS()                                                                   \
    do {                                                                                       \
        if (!have_inspectors())                                                                \
            GTEST_SKIP() << "built without the dependency prefix: no decoder or inspectors";   \
    } while (0)

inline uint32_t be16(const uint8_t *p) { return (uint32_t)p[0] << 8 | p[1]; }
inline uint32_t be24(const uint8_t *p) { return (uint32_t)p[0] << 16 | be16(p + 1); }
inline uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | be24(p + 1); }
inline uint64_t be64(const uint8_t *p) { return (uint64_t)be32(p) << 32 | be32(p + 4); }

inline std::vector<uint8_t> bytes_of(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// NAL units of a payload of units with four-byte sizes that fill it exactly: their types, with
// kOptionsSei for an SEI whose first message is user data unregistered (the options text).
constexpr int kOptionsSei = 100;
inline std::vector<int> nal_types(const uint8_t *p, size_t size)
{
    std::vector<int> types;
    size_t at = 0;
    while (at + 5 <= size) {
        uint32_t n = be32(p + at);
        if (!n || at + 4 + n > size)
            break;
        int type = p[at + 4] & 31;
        types.push_back(type == 6 && n > 1 && p[at + 5] == 5 ? kOptionsSei : type);
        at += 4 + n;
    }
    EXPECT_EQ(at, size) << "NAL unit sizes do not fill the payload";
    return types;
}

// A coded frame as the decoder reports it, in decoding order.
struct CodedFrame
{
    int display = 0;  // position in display order
    bool idr = false;
    bool disposable_b = false;  // a B picture no other picture refers to
};

// A packet as ffprobe reads it; "N/A" fields are kept as text.
struct Packet
{
    std::string pts, dts, flags;
};

struct Encoded
{
    std::string file;
    std::vector<uint8_t> bytes;
    std::vector<CodedFrame> frames;
    std::vector<Packet> packets;
    std::string time_base;             // of the stream, as ffprobe gives it
    std::vector<uint8_t> avc_record;   // built from the raw stream's SPS and PPS
    std::vector<uint8_t> sps;          // without start code
    bool ok = false;
};

// The SPS and PPS NAL units of an Annex B stream.
inline void parameter_sets(const std::vector<uint8_t> &s, std::vector<uint8_t> *sps, std::vector<uint8_t> *pps)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= s.size(); i++)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)
            starts.push_back(i + 3);
    for (size_t k = 0; k < starts.size(); k++) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
        while (end > starts[k] && s[end - 1] == 0)
            end--;
        std::vector<uint8_t> nal(s.begin() + (long)starts[k], s.begin() + (long)end);
        if (!nal.empty() && (nal[0] & 31) == 7 && sps->empty())
            *sps = nal;
        if (!nal.empty() && (nal[0] & 31) == 8 && pps->empty())
            *pps = nal;
    }
}

inline std::vector<uint8_t> avc_record(const std::vector<uint8_t> &sps, const std::vector<uint8_t> &pps)
{
    std::vector<uint8_t> r = {1, sps[1], sps[2], sps[3], 0xff, 0xe1, (uint8_t)(sps.size() >> 8), (uint8_t)sps.size()};
    r.insert(r.end(), sps.begin(), sps.end());
    r.insert(r.end(), {1, (uint8_t)(pps.size() >> 8), (uint8_t)pps.size()});
    r.insert(r.end(), pps.begin(), pps.end());
    return r;
}

inline std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

inline std::vector<std::string> split(const std::string &line, char sep)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, sep);)
        out.push_back(f);
    if (!line.empty() && line.back() == sep)
        out.push_back("");
    return out;
}

// Encodes `frames` frames of foreman with the options into dir/out.EXT (and, for the record, into
// a raw stream); checks that the program succeeds, that the decoder turns the file into exactly
// the reconstruction, and that ffprobe reads it without a warning.
inline Encoded encode(const TempDir &dir, const std::string &ext, const std::vector<std::string> &options, int frames = 12)
{
    Encoded e;
    e.file = dir.file("out." + ext);
    const std::string clip = media("foreman_cif_60f.y4m"), recon = dir.file("recon.yuv"), raw = dir.file("raw.264");
    const std::string n = std::to_string(frames);
    std::vector<std::string> args = {"--no-progress", "--frames", n, "-o", e.file, "--dump-yuv", recon};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(clip);
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("encoded " + n + " frames"), std::string::npos) << r.err;
    if (r.status)
        return e;
    e.bytes = read_bytes(e.file);

    const std::string vcheck = std::string(VESK_TOOLS_DIR) + "/vcheck";
    RunResult check = run({"--recon", recon, e.file}, "", vcheck);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("match frames=" + n), std::string::npos) << check.out;
    RunResult info = run({"--info", e.file}, "", vcheck);
    EXPECT_EQ(info.status, 0) << info.err;
    e.frames.resize((size_t)frames);
    int seen = 0;
    for (const std::string &line : lines_of(info.out)) {
        int display, key, idr, ref, au;
        char type;
        if (sscanf(line.c_str(), "frame %d type=%c key=%d idr=%d ref=%d au=%d", &display, &type, &key, &idr, &ref, &au) == 6 &&
            au >= 0 && au < frames) {
            e.frames[(size_t)au] = {display, idr != 0, type == 'B' && ref == 0};
            seen++;
        }
    }
    EXPECT_EQ(seen, frames) << info.out;

    RunResult probe = run({"-v", "warning", "-show_entries", "packet=pts,dts,flags:stream=time_base", "-of", "csv", e.file},
                          "", VESK_FFPROBE);
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.err, "") << "ffprobe warns about " << e.file;
    for (const std::string &line : lines_of(probe.out)) {
        std::vector<std::string> f = split(line, ',');
        if (f.size() == 4 && f[0] == "packet")
            e.packets.push_back({f[1], f[2], f[3]});
        else if (f.size() == 2 && f[0] == "stream")
            e.time_base = f[1];
    }
    EXPECT_EQ(e.packets.size(), (size_t)frames) << probe.out;

    std::vector<std::string> raw_args = {"--no-progress", "--frames", n, "-o", raw};
    raw_args.insert(raw_args.end(), options.begin(), options.end());
    raw_args.push_back(clip);
    EXPECT_EQ(run(raw_args).status, 0);
    std::vector<uint8_t> pps;
    parameter_sets(read_bytes(raw), &e.sps, &pps);
    EXPECT_FALSE(e.sps.empty() || pps.empty());
    if (e.sps.size() < 4 || pps.empty())
        return e;
    e.avc_record = avc_record(e.sps, pps);
    e.ok = !testing::Test::HasFailure();
    return e;
}

// The encoder's timestamps at a constant rate, in frames: a frame's PTS is its display position,
// the DTS of the k-th coded frame is k minus the B-frame delay (0 without B-frames, 1 with, 2
// with a pyramid).
inline int64_t encoder_pts(const Encoded &e, size_t k) { return e.frames[k].display; }
inline int64_t encoder_dts(size_t k, int delay) { return (int64_t)k - delay; }

// The options cases of the container matrix; `delay` is the B-frame delay they give.
struct OptionCase
{
    const char *name;
    std::vector<std::string> options;
    int delay;
    bool dts_compress;
    int frames = 12;
};

inline std::vector<OptionCase> option_cases(bool with_dts_compress = true)
{
    const std::vector<OptionCase> cases = {
        {"no_bframes", {"--bframes", "0"}, 0, false},
        {"bframes", {"--bframes", "3", "--b-pyramid", "normal", "--b-adapt", "0"}, 2, false},
        {"bframes_no_pyramid", {"--bframes", "1", "--b-pyramid", "none", "--b-adapt", "0"}, 1, false},
        {"dts_compress", {"--bframes", "3", "--b-pyramid", "normal", "--b-adapt", "0", "--dts-compress"}, 2, true},
        {"dts_compress_no_bframes", {"--bframes", "0", "--dts-compress"}, 0, true},
        {"interlaced", {"--interlaced", "--bframes", "2", "--b-pyramid", "normal", "--b-adapt", "0"}, 2, false},
        {"sar_wide", {"--sar", "12:11", "--bframes", "0"}, 0, false},
        {"sar_tall", {"--sar", "10:11"}, 2, false},  // the preset's adaptive B-frames with a pyramid
        {"single_frame", {"--bframes", "0"}, 0, false, 1},
        {"single_frame_dts_compress", {"--bframes", "0", "--dts-compress"}, 0, true, 1},
    };
    std::vector<OptionCase> out;
    for (const OptionCase &c : cases)
        if (with_dts_compress || !c.dts_compress)
            out.push_back(c);
    return out;
}

// One option case over one container, a test of its own: the case's encode, checked by the
// decoder and ffprobe, for the container's own checks.
class ContainerMatrix : public testing::TestWithParam<OptionCase>
{
protected:
    void SetUp() override
    {
        if (!have_inspectors())
            GTEST_SKIP() << "built without the dependency prefix: no decoder or inspectors";
    }
    // Encodes the case into a file of this extension; false when that already failed.
    bool encode_case(const std::string &ext)
    {
        e = encode(dir, ext, GetParam().options, GetParam().frames);
        return e.ok;
    }
    TempDir dir;
    Encoded e;
};

inline void PrintTo(const OptionCase &c, std::ostream *os)
{
    *os << c.name;
}

inline std::string option_case_name(const testing::TestParamInfo<OptionCase> &info)
{
    return info.param.name;
}

// A run that encodes no frame (the seek is past the end of the clip) fails, says why, and prints no
// summary of a success. The file it leaves is the caller's to judge.
inline std::vector<uint8_t> encode_nothing(const TempDir &dir, const std::string &ext)
{
    const std::string out = dir.file("empty." + ext);
    RunResult r = run({"--no-progress", "--seek", "99999", "-o", out, media("foreman_cif_60f.y4m")});
    EXPECT_EQ(r.err.find("encoded "), std::string::npos) << r.err;
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("no frames to encode"), std::string::npos) << r.err;
    return read_bytes(out);
}

// An open encoder's parameters and headers, the way a container's set_param and write_headers
// get them (NAL units with four-byte sizes), for driving an output module directly.
struct EncoderHeaders
{
    vesk_encoder_t *h = nullptr;
    vesk_param_t param;
    vesk_nal_t *nal = nullptr;
    int i_nal = 0;
    EncoderHeaders(int width, int height, uint32_t fps_num = 25, uint32_t fps_den = 1)
    {
        vesk_param_default_preset(&param, "ultrafast", nullptr);
        param.width = width;
        param.height = height;
        param.fps_num = fps_num;
        param.fps_den = fps_den;
        param.annexb = 0;
        param.repeat_headers = 0;
        param.log = VESK_LOG_NONE;
        param.threads = 1;
        h = vesk_encoder_open(&param);
        EXPECT_TRUE(h);
        if (!h)
            return;
        vesk_encoder_parameters(h, &param);
        EXPECT_GE(vesk_encoder_headers(h, &nal, &i_nal), 0);
    }
    ~EncoderHeaders()
    {
        if (h)
            vesk_encoder_close(h);
    }
};

// A picture record as the encoder hands it to write_frame.
inline vesk_picture_t coded_picture(int64_t pts, int64_t dts, bool key, int type = VESK_TYPE_P)
{
    vesk_picture_t pic;
    vesk_picture_init(&pic);
    pic.i_pts = pts;
    pic.i_dts = dts;
    pic.b_keyframe = key;
    pic.i_type = key ? VESK_TYPE_IDR : type;
    return pic;
}

// An output module driven as the encode loop drives it: open, set_param, write_headers, each
// picture with the same frame bytes, close with the two largest presentation times.
inline void write_with_module(const vesk_output_t &m, const std::string &file, vesk_param_t p, vesk_nal_t *headers,
                              const std::vector<vesk_picture_t> &pics, std::vector<uint8_t> frame)
{
    vesk_output_handle_t h;
    vesk_output_opt_t opt = {};
    ASSERT_EQ(m.open(file.c_str(), &h, &opt), 0);
    ASSERT_EQ(m.set_param(h, &p), 0);
    ASSERT_GT(m.write_headers(h, headers), 0);
    int64_t largest = -1, second = -1;
    for (vesk_picture_t pic : pics) {
        ASSERT_EQ(m.write_frame(h, frame.data(), (int)frame.size(), &pic), (int)frame.size());
        if (pic.i_pts > largest) {
            second = largest;
            largest = pic.i_pts;
        } else if (pic.i_pts > second)
            second = pic.i_pts;
    }
    ASSERT_EQ(m.close(h, largest, second), 0);
}

// Pictures at the given presentation times, decoded at the same time, the first a keyframe.
inline std::vector<vesk_picture_t> pictures_at(const std::vector<int64_t> &pts)
{
    std::vector<vesk_picture_t> pics;
    for (size_t i = 0; i < pts.size(); i++)
        pics.push_back(coded_picture(pts[i], pts[i], i == 0));
    return pics;
}

}  // namespace vesk_test

#endif
