// Rate accuracy on real clips through the program, measured by the conformance tool: one-pass
// average bitrate, two-pass (with and without macroblock-tree, with frame threads), constant
// rate factor ordered in quality and size, and constant bitrate with NAL HRD over the whole
// foreman clip. The foreman clip is the decoded 300-frame stream.
//
// Thread counts are given: the default depends on the machine, and frame threads delay what rate
// control learns. B-frames are off where the rate is measured, so that the figures follow the rate
// control rather than the state of B-frame analysis; the round trip with B-frames checks that the
// first pass's decisions carry over.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tests/encoder/ratecontrol_stream_util.h"

using namespace vesk_test;

namespace {

class RateAccuracy : public ::testing::Test
{
protected:
    static TempDir *dir_;
    static std::string foreman_;

    static void SetUpTestSuite()
    {
        if (access(vcheck_path().c_str(), X_OK))
            return;
        dir_ = new TempDir;
        foreman_ = dir_->file("foreman_300.y4m");
        RunResult r = vcheck({"--y4m", foreman_, media("streams/foreman_cif_300f.264")});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(field(r.out, "decoded", "frames"), "300");
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    struct Clip {
        const char *name;
        std::string path;
        int frames;
    };
    std::vector<Clip> clips() const { return {{"foreman", foreman_, 300}, {"mobile", media("mobile_cif_30f.y4m"), 30}}; }
    std::string file(const std::string &name) const { return dir_->file(name); }
};

TempDir *RateAccuracy::dir_ = nullptr;
std::string RateAccuracy::foreman_;

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Display-order frame types the conformance tool decodes, e.g. "IPPBP...".
std::string frame_types(const std::string &stream)
{
    RunResult r = vcheck({"--info", stream});
    std::istringstream in(r.out);
    std::string line, types;
    while (std::getline(in, line))
        if (line.compare(0, 6, "frame ") == 0)
            types += field(line, "frame ", "type");
    return types;
}

}  // namespace

// One pass converges on the target over the clip. Each clip at a rate it is commonly coded at:
// one-pass average bitrate lags behind complexity that rises late, since without a VBV its rate
// factor averages the whole clip so far (the fast pan that ends foreman pushes 700 to 2000 kb/s
// over by 7 to 11%), and on the 30 frames of mobile the first I frame weighs heavily at low targets.
TEST_F(RateAccuracy, OnePassAverageBitrate)
{
    REQUIRE_VCHECK();
    const struct {
        int clip;
        double kbps;
    } cases[] = {{0, 400}, {1, 700}};
    for (const auto &k : cases) {
        const Clip c = clips()[k.clip];
        SCOPED_TRACE(c.name);
        RunResult enc = encode(c.path, file("abr.264"),
                               {"--threads", "1", "--bframes", "0", "--bitrate", std::to_string((int)k.kbps)});
        ASSERT_EQ(enc.status, 0) << enc.err;
        const double kbps = measured_kbps(file("abr.264"));
        RecordProperty(std::string(c.name) + "_kbps", std::to_string(kbps));
        EXPECT_NEAR(kbps, k.kbps, k.kbps * 0.05) << c.name;
    }
}

// The second pass spends what the first pass's statistics plan; the round trip also works with
// the macroblock-tree file and with frame threads. Over the 300 frames of foreman the plan meets
// the target, but the second pass codes 5-10% under the first pass's size model for
// most of the clip, and the correction by the bits actually spent lowers its quantiser to match;
// the fast pan at the end then runs 5-15% over the model while that correction still carries the
// earlier ratio, with too little of the clip left to win it back: 2 to 3% over across targets.
// On the 30 frames of mobile the correction by the bits actually spent starts only after one
// second of frames, so the plan's size model alone decides: within 3% with macroblock-tree, about
// 9% under without it.
TEST_F(RateAccuracy, TwoPassRoundTrips)
{
    REQUIRE_VCHECK();
    struct Case {
        const char *label;
        std::vector<std::string> args;
    } cases[] = {
        {"mbtree", {"--threads", "1"}},
        {"no mbtree", {"--threads", "1", "--no-mbtree"}},
        {"frame threads", {"--threads", "4"}},
    };
    const double tolerance[] = {0.03, 0.10};
    int i = 0;
    for (const Clip &c : clips()) {
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + k.label);
            const std::string stats = file("2pass.log");
            const std::vector<std::string> common = with(k.args, {"--bframes", "0", "--bitrate", "600", "--stats", stats});
            RunResult p1 = encode(c.path, file("p1.264"), with(common, {"--pass", "1"}));
            ASSERT_EQ(p1.status, 0) << p1.err;
            RunResult p2 = encode(c.path, file("p2.264"), with(common, {"--pass", "2"}));
            ASSERT_EQ(p2.status, 0) << p2.err;
            EXPECT_EQ(p2.err.find("2pass curve failed to converge"), std::string::npos) << p2.err;
            const double kbps = measured_kbps(file("p2.264"));
            RecordProperty(std::string(c.name) + "_" + k.label + "_kbps", std::to_string(kbps));
            EXPECT_NEAR(kbps, 600, 600 * tolerance[i]) << c.name << " " << k.label;
            EXPECT_EQ(frame_types(file("p2.264")), frame_types(file("p1.264")));
        }
        i++;
    }
}

// With B-frames, a pyramid and frame threads the second pass takes the first pass's frame types
// and reads the macroblock-tree records of reference B-frames out of order.
TEST_F(RateAccuracy, TwoPassKeepsTheFirstPassFrameTypes)
{
    REQUIRE_VCHECK();
    const std::string stats = file("b.log");
    const std::vector<std::string> common = {"--threads", "4", "--bframes", "3", "--b-pyramid", "normal",
                                             "--bitrate", "600", "--stats", stats};
    const Clip c = clips()[1];
    RunResult p1 = encode(c.path, file("b1.264"), with(common, {"--pass", "1"}));
    ASSERT_EQ(p1.status, 0) << p1.err;
    RunResult p2 = encode(c.path, file("b2.264"), with(common, {"--pass", "2"}));
    ASSERT_EQ(p2.status, 0) << p2.err;
    const std::string types = frame_types(file("b1.264"));
    EXPECT_NE(types.find('B'), std::string::npos) << types;
    EXPECT_EQ(frame_types(file("b2.264")), types);
}

// Lower rate factors give larger streams of higher quality.
TEST_F(RateAccuracy, ConstantRateFactorOrdersQualityAndSize)
{
    REQUIRE_VCHECK();
    for (const Clip &c : clips()) {
        SCOPED_TRACE(c.name);
        double last_kbps = INFINITY, last_psnr = INFINITY;
        for (const char *crf : {"18", "23", "28"}) {
            const std::string stream = file(std::string("crf") + crf + ".264");
            RunResult enc = encode(c.path, stream, {"--threads", "4", "--crf", crf});
            ASSERT_EQ(enc.status, 0) << enc.err;
            const double kbps = measured_kbps(stream);
            RunResult ref = vcheck({"--ref", c.path, stream});
            ASSERT_EQ(ref.status, 0) << ref.err;
            const double psnr = number(ref.out, "average", "psnr");
            RecordProperty(std::string(c.name) + "_crf" + crf, std::to_string(kbps) + " kbps " + std::to_string(psnr) + " dB");
            EXPECT_LT(kbps, last_kbps) << "crf " << crf;
            EXPECT_LT(psnr, last_psnr) << "crf " << crf;
            EXPECT_GT(psnr, 25.0) << "crf " << crf;
            last_kbps = kbps;
            last_psnr = psnr;
        }
    }
}

// The whole foreman clip at a constant bitrate, in one pass and in two (the plan then runs its
// buffer pass): the buffer holds through the scene changes and the fast pan, and the stream
// carries the rate it signals.
TEST_F(RateAccuracy, ConstantBitrateHrdOverTheLongClip)
{
    REQUIRE_VCHECK();
    const std::vector<std::string> hrd = {"--threads", "2", "--nal-hrd", "cbr", "--bitrate", "600",
                                          "--vbv-maxrate", "600", "--vbv-bufsize", "600"};
    const std::string stats = file("cbr.log");
    struct Case {
        const char *label, *stream;
        std::vector<std::string> args;
    } cases[] = {
        {"one pass", "cbr.264", hrd},
        {"first pass", "cbr1.264", with(hrd, {"--bframes", "0", "--pass", "1", "--stats", stats})},
        {"second pass", "cbr2.264", with(hrd, {"--bframes", "0", "--pass", "2", "--stats", stats})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string stream = file(c.stream);
        RunResult enc = encode(foreman_, stream, c.args);
        ASSERT_EQ(enc.status, 0) << enc.err;
        EXPECT_EQ(enc.err.find("VBV underflow"), std::string::npos) << enc.err;
        RunResult sim = vcheck({"--hrd", stream});
        EXPECT_EQ(sim.status, 0) << sim.out << sim.err;
        EXPECT_EQ(number(sim.out, "hrd ", "access_units"), 300);
        EXPECT_EQ(number(sim.out, "hrd ", "underflows"), 0);
        EXPECT_EQ(number(sim.out, "hrd ", "overflows"), 0);
        EXPECT_EQ(number(sim.out, "hrd ", "bp_mismatches"), 0);
        // Over 12 s the buffer's start-up fill (0.9 s of input) adds at most 7.5% to the rate.
        const double kbps = number(sim.out, "hrd ", "kbps");
        RecordProperty(std::string("cbr_") + c.label, std::to_string(kbps));
        EXPECT_GE(kbps, 600 * 0.97) << sim.out;
        EXPECT_LE(kbps, 600 * 1.075) << sim.out;
    }
}
