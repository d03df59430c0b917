// Rate control seen from outside, on a real clip through the program: constant-bitrate streams
// with NAL HRD signalling pass the conformance tool's coded-picture buffer simulation, the
// simulation itself catches streams that break the buffer, and statistics files keep their
// temporary names until a complete run ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/encoder/ratecontrol_stream_util.h"
#include "tests/encoder/stream_reader.h"

using namespace vesk_test;

namespace {

const std::string kMobile = media("mobile_cif_30f.y4m");

bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// NAL units of a raw Annex B stream, each with its start code.
std::vector<std::string> nal_units(const std::string &s)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= s.size(); i++)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            size_t b = i;
            while (b > 0 && s[b - 1] == 0 && (starts.empty() || b - 1 > starts.back() + 3))
                b--;
            starts.push_back(b);
            i += 2;
        }
    std::vector<std::string> units;
    for (size_t k = 0; k < starts.size(); k++)
        units.push_back(s.substr(starts[k], (k + 1 < starts.size() ? starts[k + 1] : s.size()) - starts[k]));
    return units;
}

int nal_type(const std::string &unit)
{
    size_t i = unit.find('\x01');
    return i == std::string::npos || i + 1 >= unit.size() ? -1 : unit[i + 1] & 0x1f;
}

std::string text_of(const std::string &path)
{
    std::vector<uint8_t> b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

const std::vector<std::string> kCbr800 = {"--nal-hrd", "cbr", "--bitrate", "800", "--vbv-maxrate", "800",
                                          "--vbv-bufsize", "1000"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A test name from a row's label: its letters and digits, anything else as '_'.
template <class Row>
std::string row_name(const ::testing::TestParamInfo<Row> &info)
{
    std::string name;
    for (const char *p = info.param.label; *p; p++)
        name += isalnum((unsigned char)*p) ? *p : '_';
    return name;
}

// Streams with NAL HRD signalling through the program, each row decoded to its reconstruction
// and passed through the buffer simulation; one test per row, so that the rows run in parallel.
struct HrdCase {
    const char *label;
    std::vector<std::string> args;
    int cbr;
    bool filler;                  // filler data must be present
    int periods;                  // at least this many buffering periods
    const char *qpfile;           // frame types and quantisers forced by a qpfile, or none
    const char *input = nullptr;  // of the media folder; mobile without
    int frames = 30;              // access units of the stream
};

const std::vector<std::string> kVbr600 = {"--nal-hrd", "vbr", "--bitrate", "600", "--vbv-maxrate", "600",
                                          "--vbv-bufsize", "600"};

// The Matroska inputs' rows: 30 frames with B-frames; 40 frames decided one at a time.
const std::vector<std::string> kVbr928 = {"--frames", "30", "--bitrate", "928", "--vbv-maxrate", "928",
                                          "--vbv-bufsize", "480", "--nal-hrd", "vbr"};
const std::vector<std::string> kVbr1500 = {"--frames", "40", "--bframes", "0", "--bitrate", "1000",
                                           "--vbv-maxrate", "1500", "--vbv-bufsize", "300", "--nal-hrd", "vbr"};
const std::vector<std::string> kCbr1000 = {"--frames", "27", "--bitrate", "1000", "--vbv-maxrate", "1000",
                                           "--nal-hrd", "cbr"};

const HrdCase kHrdCases[] = {
    {"constant bitrate", with(kCbr800, {"--threads", "2"}), 1, false, 1, nullptr},
    // Frames far below the rate: only filler data keeps the buffer from overflowing.
    {"minimum quantiser", {"--nal-hrd", "cbr", "--bitrate", "800", "--vbv-maxrate", "800", "--vbv-bufsize", "100",
                           "--threads", "2", "--bframes", "0", "--qpmin", "40"}, 1, true, 1, nullptr},
    {"small buffer", {"--nal-hrd", "cbr", "--bitrate", "800", "--vbv-maxrate", "800", "--vbv-bufsize", "200",
                      "--threads", "1", "--bframes", "0"}, 1, true, 1, nullptr},
    // Rates whose bits per 90 kHz unit are fractions: the initial removal delays are rounded
    // to whole units, never so that the decoder's buffer holds more than it may.
    {"small buffer, fractional bits per unit", {"--nal-hrd", "cbr", "--bitrate", "512", "--vbv-maxrate", "512",
                                                "--vbv-bufsize", "220"}, 1, true, 1, nullptr},
    {"high rate, small buffer", {"--nal-hrd", "cbr", "--bitrate", "28000", "--vbv-maxrate", "28000",
                                 "--vbv-bufsize", "2000"}, 1, true, 1, nullptr},
    {"keyframes", with(kCbr800, {"--threads", "1", "--keyint", "8", "--bframes", "0"}), 1, false, 4, nullptr},
    {"frame threads", with(kCbr800, {"--threads", "4", "--bframes", "0"}), 1, false, 1, nullptr},
    {"sliced threads", with(kCbr800, {"--threads", "3", "--sliced-threads"}), 1, false, 1, nullptr},
    {"variable bitrate", {"--nal-hrd", "vbr", "--bitrate", "800", "--vbv-maxrate", "1200", "--vbv-bufsize",
                          "1000", "--threads", "2"}, 0, false, 1, nullptr},
    // Forced quantisers under the VBV, with constant quality and with average bitrate.
    {"forced quantisers, constant quality", {"--nal-hrd", "vbr", "--crf", "23", "--vbv-maxrate", "2000",
                                             "--vbv-bufsize", "2000"}, 0, false, 1, "5 I 13\n7 P 13\n"},
    {"forced quantiser, average bitrate", with(kVbr600, {"--threads", "2"}), 0, false, 1, "5 P 13\n"},
    // Intra refresh with I frames the lookahead places: the IDR frame restarts the delays the
    // refresh keyframes count on from.
    {"intra refresh, forced I frame", with(kVbr600, {"--intra-refresh"}), 0, false, 2, "12 I -1\n"},
    {"intra refresh, forced I frame, constant bitrate",
     {"--nal-hrd", "cbr", "--bitrate", "600", "--vbv-maxrate", "600", "--vbv-bufsize", "600", "--intra-refresh",
      "--keyint", "10", "--threads", "3"}, 1, false, 4, "12 I -1\n"},
    // Pulldown repeats frames for up to six fields: B-frames must wait that long to be output.
    {"pulldown triple, B-frames", with(kVbr600, {"--b-adapt", "0", "--bframes", "2", "--pulldown", "triple"}), 0,
     false, 1, nullptr},
    {"pulldown 64, B-frames, small buffer",
     {"--nal-hrd", "vbr", "--bitrate", "600", "--vbv-maxrate", "600", "--vbv-bufsize", "300", "--b-adapt", "0",
      "--bframes", "2", "--pulldown", "64"}, 0, false, 1, nullptr},
    // Containers' millisecond time bases: a frame lasts some 66 ticks, which B-frames must wait
    // for in the output delay.
    {"container time base, B-frames", kVbr928, 0, false, 1, nullptr, "containers/foreman_cif_60f_bframes.mkv", 30},
    {"variable frame rate, B-frames", kVbr928, 0, false, 1, nullptr, "containers/foreman_cif_60f_vfr.mkv", 30},
    // A lookahead thread deciding one frame at a time for frame threads: each frame's duration
    // comes from the timestamp after it.
    {"container time base, frame threads, no lookahead", with(kVbr1500, {"--threads", "4", "--rc-lookahead", "0"}),
     0, false, 1, nullptr, "containers/foreman_cif_60f_bframes.mkv", 40},
    {"container time base, superfast", with(kVbr1500, {"--preset", "superfast"}), 0, false, 1, nullptr,
     "containers/foreman_cif_60f_bframes.mkv", 40},
    {"variable frame rate, frame threads, no lookahead", with(kVbr1500, {"--threads", "4", "--rc-lookahead", "0"}),
     0, false, 1, nullptr, "containers/foreman_cif_60f_vfr.mkv", 40},
    // Buffers of one frame (33.3 kbit at 1 Mbit/s and 30 frames a second) or less: raised to hold
    // a whole frame as signalled.
    {"one-frame buffer, constant bitrate", with(kCbr1000, {"--vbv-bufsize", "10"}), 1, true, 1, nullptr,
     "foreman_cif_60f.y4m", 27},
    {"one-frame buffer of 33 kbit, constant bitrate", with(kCbr1000, {"--vbv-bufsize", "33"}), 1, true, 1, nullptr,
     "foreman_cif_60f.y4m", 27},
};

void PrintTo(const HrdCase &c, std::ostream *os) { *os << c.label; }

}  // namespace

class RateControlHrd : public ::testing::TestWithParam<HrdCase>
{
};

TEST_P(RateControlHrd, BufferedStreamPassesTheSimulation)
{
    REQUIRE_VCHECK();
    TempDir dir;
    const HrdCase &c = GetParam();
    const std::string stream = dir.file("hrd.264"), recon = dir.file("hrd.yuv");
    std::vector<std::string> args = with(c.args, {"--dump-yuv", recon});
    if (c.qpfile) {
        write_text(dir.file("qpfile.txt"), c.qpfile);
        args = with(args, {"--qpfile", dir.file("qpfile.txt")});
    }
    RunResult enc = encode(c.input ? media(c.input) : kMobile, stream, args);
    ASSERT_EQ(enc.status, 0) << enc.err;
    EXPECT_EQ(enc.err.find("VBV underflow"), std::string::npos) << enc.err;
    RunResult sim = vcheck({"--hrd", stream});
    EXPECT_EQ(sim.status, 0) << sim.out << sim.err;
    const std::string h = "hrd ";
    EXPECT_EQ(number(sim.out, h, "access_units"), c.frames);
    EXPECT_EQ(number(sim.out, h, "underflows"), 0);
    EXPECT_EQ(number(sim.out, h, "overflows"), 0);
    EXPECT_EQ(number(sim.out, h, "bp_mismatches"), 0);
    EXPECT_GE(number(sim.out, h, "buffering_periods"), c.periods);
    EXPECT_EQ(number(sim.out, h, "cbr"), c.cbr);
    // The rate as signalled: in units of 64 bit/s at least, rounded down.
    const double maxrate = 1000 * std::stod(*(std::find(c.args.begin(), c.args.end(), "--vbv-maxrate") + 1));
    EXPECT_LE(number(sim.out, h, "bit_rate"), maxrate);
    EXPECT_GT(number(sim.out, h, "bit_rate"), maxrate - 64);
    if (c.filler) {
        EXPECT_GT(number(sim.out, h, "filler_units"), 0) << sim.out;
    }
    EXPECT_LE(number(sim.out, h, "max_fill"), number(sim.out, h, "cpb_size"));
    RunResult dec = vcheck({"--recon", recon, stream});
    EXPECT_EQ(dec.status, 0) << dec.out << dec.err;
}

INSTANTIATE_TEST_SUITE_P(Rows, RateControlHrd, ::testing::ValuesIn(kHrdCases), row_name<HrdCase>);

// One second a frame at 20 Mbit/s through a 20 Mbit buffer: a nearly static picture leaves
// about 2.5 MB of filler a frame, more than the payload buffer holds at open. Each frame still
// takes exactly its share of the constant rate, as well-formed filler units: one a frame, or
// units of at most the slice size when one is set.
TEST(RateControlHrdFiller, FillerLargerThanThePayloadBuffer)
{
    REQUIRE_VCHECK();
    const struct {
        std::vector<std::string> args;
        int frames, max_units;
    } cases[] = {{{}, 1, 1}, {{"--slice-max-size", "1000"}, 2, 2 * 2500}};
    for (const auto &c : cases) {
        TempDir dir;
        const std::string stream = dir.file("filler.264"), recon = dir.file("filler.yuv");
        RunResult enc = encode(media("static_152x100_10f.yuv"), stream,
                               with({"--input-res", "152x100", "--fps", "1", "--frames", std::to_string(c.frames),
                                     "--bitrate", "20000", "--vbv-maxrate", "20000", "--vbv-bufsize", "20000",
                                     "--nal-hrd", "cbr", "--dump-yuv", recon},
                                    c.args));
        ASSERT_EQ(enc.status, 0) << enc.err;
        RunResult sim = vcheck({"--hrd", stream});
        EXPECT_EQ(sim.status, 0) << sim.out << sim.err;
        const std::string h = "hrd ";
        EXPECT_EQ(number(sim.out, h, "access_units"), c.frames) << sim.out;
        EXPECT_EQ(number(sim.out, h, "bytes"), 2500000.0 * c.frames) << sim.out;
        EXPECT_GT(number(sim.out, h, "filler_bytes"), 2400000.0 * c.frames) << sim.out;
        EXPECT_GE(number(sim.out, h, "filler_units"), c.frames) << sim.out;
        EXPECT_LE(number(sim.out, h, "filler_units"), c.max_units) << sim.out;
        RunResult dec = vcheck({"--recon", recon, stream});
        EXPECT_EQ(dec.status, 0) << dec.out << dec.err;
    }
}

TEST(RateControlHrdSimulation, FindsStreamsThatBreakTheBuffer)
{
    REQUIRE_VCHECK();
    TempDir dir;
    const std::string good = dir.file("good.264");
    RunResult enc = encode(kMobile, good, {"--nal-hrd", "cbr", "--bitrate", "800", "--vbv-maxrate", "800",
                                           "--vbv-bufsize", "100", "--threads", "1", "--bframes", "0", "--qpmin", "40"});
    ASSERT_EQ(enc.status, 0) << enc.err;
    const std::vector<std::string> units = nal_units(text_of(good));

    // Without its filler data the constant-rate input piles up in the buffer: the frames are far
    // smaller than what arrives between two removals.
    std::string stripped;
    int fillers = 0;
    for (const std::string &u : units) {
        if (nal_type(u) == 12)
            fillers++;
        else
            stripped += u;
    }
    ASSERT_GT(fillers, 0);
    write_text(dir.file("stripped.264"), stripped);
    RunResult over = vcheck({"--hrd", dir.file("stripped.264")});
    EXPECT_EQ(over.status, 1) << over.out;
    EXPECT_GT(number(over.out, "hrd ", "overflows"), 0) << over.out;
    EXPECT_NE(over.out.find("overflow au="), std::string::npos) << over.out;
    EXPECT_EQ(number(over.out, "hrd ", "filler_units"), 0);

    // A second picture 2 Mbit larger than coded cannot have arrived by its removal time.
    std::string late;
    int slices = 0;
    for (const std::string &u : units) {
        late += u;
        int t = nal_type(u);
        if ((t == 1 || t == 5) && ++slices == 2)
            late += std::string("\0\0\0\1\x0c", 5) + std::string(250000, '\xff') + "\x80";
    }
    write_text(dir.file("late.264"), late);
    RunResult under = vcheck({"--hrd", dir.file("late.264")});
    EXPECT_EQ(under.status, 1) << under.out;
    EXPECT_NE(under.out.find("underflow au=1 "), std::string::npos) << under.out;

    // Streams cut inside their parameter sets, SEI or slices are refused or simulated as far as
    // they go, never read past their end.
    const std::string whole = text_of(good);
    for (size_t cut : {5, 12, 20, 30, 45, 70, 120, 700, 5000}) {
        write_text(dir.file("cut.264"), whole.substr(0, cut));
        RunResult r = vcheck({"--hrd", dir.file("cut.264")});
        EXPECT_TRUE(r.status == 0 || r.status == 1) << cut << ": " << r.status << r.err;
        if (r.status) {
            EXPECT_NE(r.err.find("vcheck: error: "), std::string::npos) << cut << ": " << r.err;
        }
    }
    write_text(dir.file("garbage.264"), std::string(1000, '\x5a'));
    RunResult garbage = vcheck({"--hrd", dir.file("garbage.264")});
    EXPECT_EQ(garbage.status, 1);
    EXPECT_NE(garbage.err.find("not a raw Annex B stream"), std::string::npos) << garbage.err;

    // A stream without HRD signalling cannot be simulated.
    RunResult plain = vcheck({"--hrd", media("streams/mobile_cif_30f.264")});
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.err.find("no NAL HRD parameters"), std::string::npos) << plain.err;
}

// While the encode runs, the statistics and macroblock-tree files exist only under their
// temporary names; a complete run moves them to the final names; a later run that stops short of
// the statistics it read leaves its new files under the temporary names and the earlier ones intact.
TEST(RateControlStatsFiles, TemporaryNamesUntilACompleteRun)
{
    REQUIRE_VCHECK();
    TempDir dir;
    const std::string stats = dir.file("pass.log"), fifo = dir.file("in.y4m");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<uint8_t> clip = read_bytes(kMobile);
    const size_t header = 58, frame = 6 + 352 * 288 * 3 / 2;
    ASSERT_EQ(clip.size(), header + 30 * frame);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int e = open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(e, 2);
        std::string prog = std::string(VESK_BIN_DIR) + "/vesk";
        std::string out = dir.file("p1.264");
        execl(prog.c_str(), prog.c_str(), "--no-progress", "--threads", "1", "--pass", "1", "--stats",
              stats.c_str(), "--bitrate", "700", "-o", out.c_str(), fifo.c_str(), (char *)nullptr);
        _exit(127);
    }
    FILE *w = fopen(fifo.c_str(), "wb");
    ASSERT_TRUE(w);
    fwrite(clip.data(), 1, header + 12 * frame, w);
    fflush(w);
    for (int i = 0; i < 1000 && !exists(stats + ".mbtree.temp"); i++)
        usleep(10000);
    EXPECT_TRUE(exists(stats + ".temp"));
    EXPECT_TRUE(exists(stats + ".mbtree.temp"));
    EXPECT_FALSE(exists(stats));
    EXPECT_FALSE(exists(stats + ".mbtree"));
    fwrite(clip.data() + header + 12 * frame, 1, 18 * frame, w);
    fclose(w);
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text_of(dir.file("err"));
    EXPECT_TRUE(exists(stats));
    EXPECT_TRUE(exists(stats + ".mbtree"));
    EXPECT_FALSE(exists(stats + ".temp"));
    EXPECT_FALSE(exists(stats + ".mbtree.temp"));
    const std::string first = text_of(stats), first_tree = text_of(stats + ".mbtree");

    // A pass that reads and writes the statistics but codes only 10 of the 30 frames.
    RunResult shortrun = encode(kMobile, dir.file("p3.264"),
                                {"--threads", "1", "--pass", "3", "--stats", stats, "--bitrate", "700", "--frames", "10"});
    ASSERT_EQ(shortrun.status, 0) << shortrun.err;
    EXPECT_NE(shortrun.err.find("2nd pass has fewer frames than 1st pass (10 vs 30)"), std::string::npos)
        << shortrun.err;
    EXPECT_NE(shortrun.err.find("new statistics left in \"" + stats + ".temp\""), std::string::npos) << shortrun.err;
    EXPECT_TRUE(exists(stats + ".temp"));
    EXPECT_EQ(text_of(stats), first);
    EXPECT_EQ(text_of(stats + ".mbtree"), first_tree);

    // The earlier statistics still drive a full second pass; its stream decodes.
    RunResult second = encode(kMobile, dir.file("p2.264"), {"--threads", "1", "--pass", "2", "--stats", stats,
                                                            "--bitrate", "700"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(vcheck({dir.file("p2.264")}).status, 0);
}

// A first pass at a rate the clip cannot use, through a small buffer, lowers its rows' quantisers
// to the minimum: every quantiser it writes is one the second pass reads back.
TEST(RateControlStatsFiles, FirstPassAtTheMinimumQuantiserIsReadBack)
{
    TempDir dir;
    const std::string stats = dir.file("pass.log");
    const std::vector<std::string> rate = {"--frames", "10", "--bitrate", "30000", "--vbv-maxrate", "30000",
                                           "--vbv-bufsize", "1000", "--stats", stats};
    RunResult first = encode(media("foreman_cif_60f.y4m"), dir.file("p1.264"), with(rate, {"--pass", "1"}));
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string text = text_of(stats);
    int entries = 0;
    for (size_t at = text.find(" q:"); at != std::string::npos; at = text.find(" q:", at + 1), entries++) {
        const double q = std::stod(text.substr(at + 3));
        EXPECT_GE(q, 0) << text.substr(at, 10);
        EXPECT_LE(q, 51) << text.substr(at, 10);
    }
    EXPECT_EQ(entries, 10);
    RunResult second = encode(media("foreman_cif_60f.y4m"), dir.file("p2.264"), with(rate, {"--pass", "2"}));
    EXPECT_EQ(second.status, 0) << second.err;
}

// A first pass without the automatic direct decision leaves it to the second: a second pass with
// direct=auto makes the decision afresh from its own spatial and temporal scores, so on foreman's
// B-frames it does not take temporal prediction for every one of them. (Without a pyramid every
// B-frame's list-1 reference was coded from the B-frame's list-0 reference, which is what allows
// temporal prediction at all.)
TEST(RateControlStatsFiles, SecondPassMakesTheAutomaticDirectDecisionTheFirstDidNot)
{
    TempDir dir;
    const std::string stats = dir.file("pass.log");
    const std::vector<std::string> rate = {"--threads", "1", "--frames", "16", "--bframes", "3", "--b-adapt", "0",
                                           "--b-pyramid", "none", "--bitrate", "600", "--stats", stats};
    RunResult first = encode(media("foreman_cif_60f.y4m"), dir.file("p1.264"),
                             with(rate, {"--pass", "1", "--direct", "spatial"}));
    ASSERT_EQ(first.status, 0) << first.err;
    RunResult second = encode(media("foreman_cif_60f.y4m"), dir.file("p2.264"),
                              with(rate, {"--pass", "2", "--direct", "auto"}));
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.err.find("direct=auto not used on the first pass"), std::string::npos) << second.err;
    int spatial = 0, b_slices = 0;
    for (const StreamSlice &sl : read_stream(text_of(dir.file("p2.264"))).slices)
        if (sl.slice_type == 1) {
            b_slices++;
            spatial += sl.direct_spatial;
        }
    EXPECT_GE(b_slices, 8);
    EXPECT_GT(spatial, 0);
}

// A second pass given more frames than its first pass had (through a pipe, so that the program
// cannot count them beforehand) falls back to constant QP for the rest and still ends with a
// whole stream that decodes to its reconstruction. Each row reaches one way the fallback
// used to crash: weights analysed on frames without lowres planes; more frame threads than
// entries, so that the first context, which the fallback missed, had never read one; a VBV
// whose row control found no row costs. Without a VBV (and without adaptive quantisation)
// every P frame past the statistics has the QP the fallback announces, on every frame thread.
namespace {

struct FallbackCase {
    const char *label;
    std::vector<std::string> args;
    bool vbv;  // the row control may raise the QP
    bool hrd;  // the stream carries NAL HRD parameters and must pass the buffer simulation
};

const FallbackCase kFallbackCases[] = {
    {"weights", {"--no-mbtree", "--aq-mode", "0", "--threads", "1"}, false, false},
    {"frame threads", {"--no-mbtree", "--aq-mode", "0", "--weightp", "0", "--threads", "12"}, false, false},
    {"vbv", {"--no-mbtree", "--weightp", "0", "--threads", "1", "--vbv-maxrate", "400", "--vbv-bufsize", "400"},
     true, false},
    {"hrd, frame threads, weights, tree",
     {"--threads", "3", "--nal-hrd", "cbr", "--vbv-maxrate", "400", "--vbv-bufsize", "400"}, true, true},
};

void PrintTo(const FallbackCase &c, std::ostream *os) { *os << c.label; }

// The first `frames` pictures of a YUV4MPEG2 clip of CIF pictures.
std::string y4m_head(const std::string &clip, int frames)
{
    const std::string all = text_of(clip);
    const size_t header = all.find('\n') + 1, frame = 6 + 352 * 288 * 3 / 2;
    return all.substr(0, header + frames * frame);
}

}  // namespace

class RateControlFallback : public ::testing::TestWithParam<FallbackCase>
{
};

TEST_P(RateControlFallback, SecondPassLongerThanItsFirstEndsWithAWholeStream)
{
    REQUIRE_VCHECK();
    TempDir dir;
    const FallbackCase &c = GetParam();
    const std::string clip = dir.file("clip.y4m"), stats = dir.file("pass.log");
    write_text(clip, y4m_head(media("foreman_cif_60f.y4m"), 14));
    const std::vector<std::string> rate = with({"--bitrate", "400", "--bframes", "2", "--stats", stats}, c.args);
    RunResult first = encode(clip, dir.file("p1.264"), with(rate, {"--pass", "1", "--frames", "6"}));
    ASSERT_EQ(first.status, 0) << first.err;

    const std::string stream = dir.file("p2.264"), recon = dir.file("p2.yuv");
    std::string cmd = "cat";
    for (const std::string &a : with({clip, "|", std::string(VESK_BIN_DIR) + "/vesk", "--no-progress", "--demuxer",
                                      "y4m", "--pass", "2", "--dump-yuv", recon, "-o", stream},
                                     with(rate, {"--log-level", "debug", "-"})))
        cmd += a == "|" ? " |" : " '" + a + "'";
    RunResult second = run({"-c", cmd}, "", "/bin/sh");
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.err.find("2nd pass has more frames than 1st pass (6)"), std::string::npos) << second.err;
    const std::string announced = "continuing anyway, at constant QP=";
    const size_t at = second.err.find(announced);
    ASSERT_NE(at, std::string::npos) << second.err;
    const int qp = std::stoi(second.err.substr(at + announced.size()));
    int past = 0;
    for (size_t f = second.err.find("frame="); !c.vbv && f != std::string::npos; f = second.err.find("frame=", f + 1)) {
        const std::string line = second.err.substr(f, second.err.find('\n', f) - f);
        if (std::stoi(line.substr(6)) >= 6 && line.find("Slice:P") != std::string::npos) {
            EXPECT_EQ(std::stod(line.substr(line.find("QP=") + 3)), qp) << line;
            past++;
        }
    }
    EXPECT_TRUE(c.vbv || past >= 3) << second.err;
    RunResult dec = vcheck({"--recon", recon, stream});
    EXPECT_EQ(dec.status, 0) << dec.out << dec.err;
    EXPECT_EQ(number(dec.out, "match", "frames"), 14) << dec.out;
    if (c.hrd) {
        RunResult sim = vcheck({"--hrd", stream});
        EXPECT_EQ(sim.status, 0) << sim.out << sim.err;
        EXPECT_EQ(number(sim.out, "hrd ", "access_units"), 14) << sim.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, RateControlFallback, ::testing::ValuesIn(kFallbackCases), row_name<FallbackCase>);
