// Randomised option sets through the program: each set draws options from the table below and
// encodes a short real clip (at its own size, an odd one among them, or resized to a random even
// size); every stream decodes to the reconstruction it dumps, and with NAL HRD signalling (unless
// the encoder warned that it dropped it or that its buffer ran dry) passes the buffer simulation.
// One in four sets on threads (more than one, or the automatic count) without --non-deterministic
// is encoded a second time and gives the same bytes. A set the program refuses must be refused
// with a message, never by a crash.
//
// The sets follow from a fixed seed, so a failure names the set and its command line, and the
// same run repeats it. VESK_RANDOM_SEED picks another seed and VESK_RANDOM_SETS another number of
// sets, to explore further than CI does.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "tests/encoder/ratecontrol_stream_util.h"

using namespace vesk_test;

namespace {

constexpr uint64_t kDefaultSeed = 18;
constexpr int kDefaultSets = 600;
constexpr int kShards = 16; // tests, run in parallel; set i belongs to shard i % kShards

uint64_t env_number(const char *name, uint64_t fallback)
{
    const char *v = getenv(name);
    return v && *v ? strtoull(v, nullptr, 0) : fallback;
}

// Draws from one set's own generator: the set's seed and index alone decide it.
struct Draw
{
    std::mt19937_64 rng;
    Draw(uint64_t seed, int index) : rng(seed * 0x9E3779B97F4A7C15ull + (uint64_t)index) {}
    int range(int lo, int hi) { return lo + (int)(rng() % (uint64_t)(hi - lo + 1)); }
    bool chance(int percent) { return range(1, 100) <= percent; }
    std::string number(int lo, int hi) { return std::to_string(range(lo, hi)); }
    // A real in [lo, hi] with two decimals.
    std::string real(double lo, double hi)
    {
        char s[32];
        snprintf(s, sizeof(s), "%.2f", lo + (hi - lo) * (double)range(0, 1000) / 1000.0);
        return s;
    }
    std::string one(const std::vector<std::string> &choices) { return choices[(size_t)range(0, (int)choices.size() - 1)]; }
    // Draws joined by `sep`, drawn in order (the operands of + have none).
    std::string join(const char *sep, std::initializer_list<std::function<std::string()>> parts)
    {
        std::string s;
        for (const auto &part : parts)
            s += (s.empty() ? "" : sep) + part();
        return s;
    }
};

using Args = std::vector<std::string>;

struct Clip
{
    const char *name;
    int width, height, frames;
};

// Real clips of several sizes: CIF, a 320x192 call, QCIF, and 152x100 (neither a multiple of 16).
const Clip kClips[] = {
    {"foreman_cif_60f.y4m", 352, 288, 60},     {"mobile_cif_30f.y4m", 352, 288, 30},
    {"people_320x192_9f.yuv", 320, 192, 9},    {"foreman_qcif_3f.yuv", 176, 144, 3},
    {"static_152x100_10f.yuv", 152, 100, 10},
};

// The encoder's options with the values a set may give them (flags give no value). Rate control,
// interlacing, presets and two passes are drawn apart, below.
const std::vector<std::pair<const char *, std::function<Args(Draw &)>>> kOptionTable = {
    {"bframes", [](Draw &d) { return Args{"--bframes", d.chance(70) ? d.number(0, 4) : d.number(0, 16)}; }},
    {"b-adapt", [](Draw &d) { return Args{"--b-adapt", d.number(0, 2)}; }},
    {"b-bias", [](Draw &d) { return Args{"--b-bias", d.number(-100, 100)}; }},
    {"b-pyramid", [](Draw &d) { return Args{"--b-pyramid", d.one({"none", "strict", "normal"})}; }},
    {"open-gop", [](Draw &d) { return Args{"--open-gop", d.one({"none", "normal", "bluray"})}; }},
    {"keyint", [](Draw &d) { return Args{"--keyint", d.chance(80) ? d.number(1, 12) : d.number(13, 300)}; }},
    {"min-keyint", [](Draw &d) { return Args{"--min-keyint", d.number(1, 8)}; }},
    {"intra-refresh", [](Draw &) { return Args{"--intra-refresh"}; }},
    {"scenecut", [](Draw &d) { return d.chance(20) ? Args{"--no-scenecut"} : Args{"--scenecut", d.number(0, 100)}; }},
    {"deblock", [](Draw &d) {
         auto offset = [&] { return d.number(-6, 6); };
         return d.chance(20) ? Args{"--no-deblock"} : Args{"--deblock", d.join(":", {offset, offset})};
     }},
    {"constrained-intra", [](Draw &) { return Args{"--constrained-intra"}; }},
    {"cabac", [](Draw &) { return Args{"--no-cabac"}; }},
    {"qpmin", [](Draw &d) { return Args{"--qpmin", d.number(0, 30)}; }},
    {"qpmax", [](Draw &d) { return Args{"--qpmax", d.number(30, 51)}; }},
    {"qpstep", [](Draw &d) { return Args{"--qpstep", d.number(1, 10)}; }},
    {"rc-lookahead", [](Draw &d) { return Args{"--rc-lookahead", d.number(0, 60)}; }},
    {"ref", [](Draw &d) { return Args{"--ref", d.chance(70) ? d.number(1, 4) : d.number(5, 16)}; }},
    {"partitions", [](Draw &d) {
         return Args{"--partitions", d.one({"none", "all", "p8x8,b8x8,i8x8,i4x4", "i4x4", "p8x8,p4x4,i8x8", "b8x8,i4x4"})};
     }},
    {"direct", [](Draw &d) { return Args{"--direct", d.one({"none", "spatial", "temporal", "auto"})}; }},
    {"weightb", [](Draw &d) { return Args{d.chance(50) ? "--weightb" : "--no-weightb"}; }},
    {"weightp", [](Draw &d) { return Args{"--weightp", d.number(0, 2)}; }},
    {"me", [](Draw &d) { return Args{"--me", d.one({"dia", "hex", "umh", "esa", "tesa"})}; }},
    {"merange", [](Draw &d) { return Args{"--merange", d.number(4, 64)}; }},
    {"mvrange", [](Draw &d) { return Args{"--mvrange", d.number(16, 512)}; }},
    {"subme", [](Draw &d) { return Args{"--subme", d.number(0, 11)}; }},
    {"psy-rd", [](Draw &d) { return Args{"--psy-rd", d.join(":", {[&] { return d.real(0, 2); }, [&] { return d.real(0, 1); }})}; }},
    {"psy", [](Draw &) { return Args{"--no-psy"}; }},
    {"mixed-refs", [](Draw &) { return Args{"--no-mixed-refs"}; }},
    {"chroma-me", [](Draw &) { return Args{"--no-chroma-me"}; }},
    {"8x8dct", [](Draw &d) { return Args{d.chance(50) ? "--8x8dct" : "--no-8x8dct"}; }},
    {"trellis", [](Draw &d) { return Args{"--trellis", d.number(0, 2)}; }},
    {"fast-pskip", [](Draw &) { return Args{"--no-fast-pskip"}; }},
    {"dct-decimate", [](Draw &) { return Args{"--no-dct-decimate"}; }},
    {"aq-mode", [](Draw &d) { return Args{"--aq-mode", d.number(0, 2)}; }},
    {"aq-strength", [](Draw &d) { return Args{"--aq-strength", d.real(0, 2)}; }},
    {"deadzone-inter", [](Draw &d) { return Args{"--deadzone-inter", d.number(0, 32)}; }},
    {"deadzone-intra", [](Draw &d) { return Args{"--deadzone-intra", d.number(0, 32)}; }},
    {"level", [](Draw &d) { return Args{"--level", d.one({"1.3", "2.1", "3", "3.1", "4", "4.1", "5.1"})}; }},
    {"ipratio", [](Draw &d) { return Args{"--ipratio", d.real(1, 3)}; }},
    {"pbratio", [](Draw &d) { return Args{"--pbratio", d.real(1, 2)}; }},
    {"chroma-qp-offset", [](Draw &d) { return Args{"--chroma-qp-offset", d.number(-12, 12)}; }},
    {"qcomp", [](Draw &d) { return Args{"--qcomp", d.real(0, 1)}; }},
    {"mbtree", [](Draw &) { return Args{"--no-mbtree"}; }},
    {"qblur", [](Draw &d) { return Args{"--qblur", d.real(0, 2)}; }},
    {"cplxblur", [](Draw &d) { return Args{"--cplxblur", d.real(0, 40)}; }},
    {"threads", [](Draw &d) { return Args{"--threads", d.number(1, 8)}; }},
    {"sliced-threads", [](Draw &) { return Args{"--sliced-threads"}; }},
    {"slice-max-size", [](Draw &d) { return Args{"--slice-max-size", d.number(200, 3000)}; }},
    {"slice-max-mbs", [](Draw &d) { return Args{"--slice-max-mbs", d.number(8, 400)}; }},
    {"slices", [](Draw &d) { return Args{"--slices", d.number(1, 8)}; }},
    {"sync-lookahead", [](Draw &d) { return Args{"--sync-lookahead", d.number(0, 8)}; }},
    {"non-deterministic", [](Draw &) { return Args{"--non-deterministic"}; }},
    {"aud", [](Draw &) { return Args{"--aud"}; }},
    {"nr", [](Draw &d) { return Args{"--nr", d.number(0, 1000)}; }},
    {"cqm", [](Draw &d) { return Args{"--cqm", d.one({"flat", "jvt"})}; }},
    {"pic-struct", [](Draw &) { return Args{"--pic-struct"}; }},
    {"pulldown", [](Draw &d) {
         // 32 and euro pulldown turn 24 frames a second into 30 and 25.
         const std::string pattern = d.one({"22", "32", "64", "double", "triple", "euro"});
         return pattern == "32" || pattern == "euro" ? Args{"--pulldown", pattern, "--fps", "24"} : Args{"--pulldown", pattern};
     }},
    {"fps", [](Draw &d) { return Args{"--fps", d.one({"24", "25", "30", "30000/1001", "50"})}; }},
    {"crop-rect", [](Draw &d) {
         auto side = [&] { return std::to_string(2 * d.range(0, 4)); };
         auto edge = [&] { return std::to_string(4 * d.range(0, 2)); };
         return Args{"--crop-rect", d.join(",", {side, edge, side, edge})};
     }},
    {"sar", [](Draw &d) { return Args{"--sar", d.one({"1:1", "12:11", "16:11", "40:33"})}; }},
    {"colorprim", [](Draw &d) { return Args{"--colorprim", d.one({"bt709", "bt470bg", "smpte170m", "undef"})}; }},
    {"psnr", [](Draw &) { return Args{"--psnr"}; }},
    {"ssim", [](Draw &) { return Args{"--ssim"}; }},
    {"zones", [](Draw &d) {
         const int start = d.range(0, 4), end = start + d.range(0, 4);
         const std::string what = d.chance(50) ? "q=" + d.number(0, 51) : "b=" + d.real(0.2, 3);
         return Args{"--zones", std::to_string(start) + "," + std::to_string(end) + "," + what};
     }},
    {"profile", [](Draw &d) { return Args{"--profile", d.one({"baseline", "main", "high"})}; }},
    {"sps-id", [](Draw &d) { return Args{"--sps-id", d.number(0, 31)}; }},
};

struct Set
{
    Args args;           // everything but -o, --dump-yuv, --stats, --pass and the input
    const Clip *clip;
    int width, height;   // of the pictures coded
    int frames;          // frames the stream must hold
    bool two_pass;
    std::string qpfile;  // text of a qpfile, or empty
    bool hrd;
};

Set draw_set(uint64_t seed, int index)
{
    Draw d(seed, index);
    Set s;
    s.clip = &kClips[d.range(0, (int)(sizeof(kClips) / sizeof(kClips[0])) - 1)];
    s.frames = d.chance(75) ? d.range(1, std::min(s.clip->frames, 8)) : d.range(1, std::min(s.clip->frames, 30));
    s.args = {"--frames", std::to_string(s.frames)};
    if (!strstr(s.clip->name, ".y4m"))
        s.args.insert(s.args.end(), {"--input-res", std::to_string(s.clip->width) + "x" + std::to_string(s.clip->height)});
    s.width = s.clip->width;
    s.height = s.clip->height;
    if (d.chance(25)) { // an even size, mostly not a multiple of 16
        s.width = 2 * d.range(8, 200);
        s.height = 2 * d.range(8, 150);
        s.args.insert(s.args.end(), {"--vf", "resize:" + std::to_string(s.width) + "," + std::to_string(s.height)});
    }
    if (d.chance(70))
        s.args.insert(s.args.end(),
                      {"--preset", d.chance(3) ? "placebo"
                                               : d.one({"ultrafast", "superfast", "veryfast", "faster", "fast",
                                                        "medium", "slow", "slower", "veryslow"})});
    if (d.chance(30))
        s.args.insert(s.args.end(), {"--tune", d.one({"film", "animation", "grain", "stillimage", "psnr", "ssim",
                                                      "fastdecode", "zerolatency"})});

    // Rate control: a constant QP, a constant quality or a bitrate, with or without a VBV.
    const int method = d.range(0, 2);
    int rate = 0;
    if (method == 0)
        s.args.insert(s.args.end(), {"--qp", d.chance(10) ? "0" : d.number(1, 51)});
    else if (method == 1)
        s.args.insert(s.args.end(), {"--crf", d.real(0, 51)});
    else {
        rate = d.range(50, 6000);
        s.args.insert(s.args.end(), {"--bitrate", std::to_string(rate)});
    }
    s.hrd = false;
    if (method && d.chance(60)) {
        const int maxrate = rate && d.chance(50) ? rate : d.range(std::max(rate, 100), 8000);
        s.args.insert(s.args.end(), {"--vbv-maxrate", std::to_string(maxrate), "--vbv-bufsize",
                                     std::to_string(d.range(maxrate / 8 + 1, 2 * maxrate))});
        if (d.chance(60)) {
            s.hrd = true;
            s.args.insert(s.args.end(), {"--nal-hrd", rate == maxrate && d.chance(70) ? "cbr" : "vbr"});
        }
    }
    s.two_pass = rate && d.chance(12);
    if (s.two_pass && d.chance(50))
        s.args.push_back("--slow-firstpass");

    switch (d.range(0, 9)) { // interlacing, one in five sets
    case 0: s.args.push_back("--tff"); break;
    case 1: s.args.push_back(d.chance(50) ? "--bff" : "--fake-interlaced"); break;
    default: break;
    }
    for (const auto &[name, values] : kOptionTable)
        if (d.chance(12)) {
            Args a = values(d);
            s.args.insert(s.args.end(), a.begin(), a.end());
        }
    if (d.chance(10)) {
        for (int f = d.range(0, 3); f < s.frames; f += d.range(1, 4)) {
            const char type = d.one({"I", "i", "K", "P", "B", "b"})[0];
            const std::string qp = d.chance(50) ? "-1" : d.number(0, 51);
            s.qpfile += std::to_string(f) + " " + type + " " + qp + "\n";
        }
    }
    return s;
}

std::string command_line(const Args &args)
{
    std::string s = "vesk";
    for (const std::string &a : args)
        s += " " + a;
    return s;
}

// Sets whose second encode must repeat the first: every fourth set that runs on threads, unless
// it gives up repeatability.
bool checks_repeatability(const Set &s, int index)
{
    const auto threads = std::find(s.args.begin(), s.args.end(), "--threads");
    const bool threaded = threads == s.args.end() || threads[1] != "1";
    return index % 4 == 0 && threaded &&
           std::find(s.args.begin(), s.args.end(), "--non-deterministic") == s.args.end();
}

bool exited_with_message(const RunResult &r)
{
    return r.status > 0 && r.err.find("[error]") != std::string::npos;
}

// The reconstruction dump holds whole pictures, the decoder shows them cropped: the dump cut to
// the --crop-rect of the arguments (written beside it), or the dump itself without one.
std::string cropped(const std::string &recon, const Set &s, const Args &args)
{
    const auto at = std::find(args.begin(), args.end(), "--crop-rect");
    if (at == args.end())
        return recon;
    unsigned left, top, right, bottom;
    if (sscanf(at[1].c_str(), "%u,%u,%u,%u", &left, &top, &right, &bottom) != 4)
        return recon;
    const std::vector<uint8_t> in = read_bytes(recon);
    const size_t w = (size_t)s.width, h = (size_t)s.height, frame = w * h * 3 / 2;
    std::vector<uint8_t> out;
    for (size_t f = 0; f + frame <= in.size(); f += frame)
        for (int plane = 0; plane < 3; plane++) {
            const int sh = plane ? 1 : 0;
            const size_t pw = w >> sh, base = f + (plane ? w * h + (plane - 1) * (w / 2) * (h / 2) : 0);
            for (size_t y = top >> sh; y < (h - bottom) >> sh; y++) {
                const uint8_t *row = in.data() + base + y * pw;
                out.insert(out.end(), row + (left >> sh), row + pw - (right >> sh));
            }
        }
    const std::string path = recon + ".cropped";
    write_bytes(path, out);
    return path;
}

class RandomOptions : public ::testing::TestWithParam<int>
{
};

TEST_P(RandomOptions, StreamsDecodeToTheirReconstruction)
{
    REQUIRE_VCHECK();
    const uint64_t seed = env_number("VESK_RANDOM_SEED", kDefaultSeed);
    const int sets = (int)env_number("VESK_RANDOM_SETS", kDefaultSets);
    int encoded = 0, refused = 0;
    for (int index = GetParam(); index < sets; index += kShards) {
        const Set s = draw_set(seed, index);
        TempDir dir;
        const std::string stream = dir.file("out.264"), recon = dir.file("recon.yuv"), input = media(s.clip->name);
        Args args = s.args;
        if (!s.qpfile.empty()) {
            write_text(dir.file("qpfile.txt"), s.qpfile);
            args.insert(args.end(), {"--qpfile", dir.file("qpfile.txt")});
        }
        std::string trace = "set " + std::to_string(index) + " of seed " + std::to_string(seed) + ": " +
                            command_line(args) + " -o out.264 " + input;
        if (s.two_pass)
            trace += "\nin two passes: --pass 1 --stats stats.log, then --pass 2 --stats stats.log";
        if (!s.qpfile.empty())
            trace += "\nqpfile:\n" + s.qpfile;
        SCOPED_TRACE(trace);
        if (s.two_pass) {
            RunResult first = encode(input, dir.file("p1.264"), [&] {
                Args a = args;
                a.insert(a.end(), {"--pass", "1", "--stats", dir.file("stats.log")});
                return a;
            }());
            if (first.status) {
                EXPECT_TRUE(exited_with_message(first)) << "first pass: status " << first.status << "\n" << first.err;
                refused++;
                continue;
            }
            args.insert(args.end(), {"--pass", "2", "--stats", dir.file("stats.log")});
        }
        args.insert(args.end(), {"--dump-yuv", recon});
        RunResult enc = encode(input, stream, args);
        if (enc.status) {
            EXPECT_TRUE(exited_with_message(enc)) << "status " << enc.status << "\n" << enc.err;
            refused++;
            continue;
        }
        encoded++;
        RunResult dec = vcheck({"--recon", cropped(recon, s, args), stream});
        EXPECT_EQ(dec.status, 0) << dec.out << dec.err;
        EXPECT_EQ(number(dec.out, "match", "frames"), s.frames) << dec.out;
        // Constant QP (a constant quality below 1 is lossless) drops the VBV and with it the HRD,
        // saying so; a buffer too small for a frame at the largest QP is said to run dry.
        if (s.hrd && enc.err.find("NAL HRD parameters require VBV parameters") == std::string::npos &&
            enc.err.find("VBV underflow") == std::string::npos) {
            RunResult hrd = vcheck({"--hrd", stream});
            EXPECT_EQ(hrd.status, 0) << hrd.out << hrd.err;
        }
        if (checks_repeatability(s, index)) {
            const std::string again = dir.file("again.264");
            RunResult second = encode(input, again, args);
            EXPECT_EQ(second.status, 0) << second.err;
            EXPECT_TRUE(read_bytes(stream) == read_bytes(again)) << "a second encode gave other bytes";
        }
    }
    // Refusals are the exception: the sets are drawn to be encodable.
    EXPECT_GE(encoded, 3 * refused) << encoded << " sets encoded, " << refused << " refused";
}

INSTANTIATE_TEST_SUITE_P(Shards, RandomOptions, ::testing::Range(0, kShards));

} // namespace
