// Frame types of whole encodes of real clips, as the conformance tool decodes them: B-frame
// placement, pyramids, keyframe intervals and scene cuts (inside foreman and at a splice of two clips).
#include <algorithm>
#include <set>

#include "tests/encoder/encode_fixture.h"

namespace {

enum Source { FOREMAN, MOBILE, FOREMAN_300 };

struct Segment
{
    Source source;
    int first, count;
};

struct TypeCase
{
    const char *label;
    std::vector<Segment> segments; // played one after the other
    int bframes, b_adapt;
    const char *pyramid;
    int scenecut, keyint, min_keyint, open_gop;
    std::string pattern; // display order, K I P B R as pattern_of() writes them; '.' any of P, B, R;
                         // empty: only the rules below are checked
    int cuts, cut_lo, cut_hi; // scene cuts the lookahead logs, and the range they fall in
};

class FrameTypes : public ::testing::TestWithParam<TypeCase>
{
  protected:
    static void SetUpTestSuite()
    {
        dir_ = make_temp_dir("frame_types");
        if (!have_vcheck())
            return;
        // The whole foreman clip comes as a stream only: the tool decodes the part the cases use.
        std::string out;
        foreman_300_ = dir_ + "/foreman_300.yuv";
        EXPECT_EQ(0, run_program({VESK_TOOLS_DIR "/vcheck", "--yuv", foreman_300_, "--frames", "250",
                                  std::string(VESK_MEDIA_DIR) + "/streams/foreman_cif_300f.264"},
                                 &out))
            << out;
    }
    static void TearDownTestSuite()
    {
        if (!foreman_300_.empty())
            remove(foreman_300_.c_str());
        rmdir(dir_.c_str());
    }

    static std::vector<Yuv> pictures(const Segment &s)
    {
        if (s.source == FOREMAN_300)
            return read_pictures(foreman_300_, 352, 288, s.first, s.count);
        return media_pictures(s.source == FOREMAN ? "foreman_cif_60f.y4m" : "mobile_cif_30f.y4m", s.first, s.count);
    }

    static inline std::string dir_, foreman_300_;
};

bool matches(const std::string &pattern, const std::string &types)
{
    if (pattern.size() != types.size())
        return false;
    for (size_t i = 0; i < types.size(); i++)
        if (pattern[i] == '.' ? types[i] == 'K' || types[i] == 'I' : pattern[i] != types[i])
            return false;
    return true;
}

TEST_P(FrameTypes, AsTheToolDecodesThem)
{
    const TypeCase &t = GetParam();
    if (!have_vcheck())
        GTEST_SKIP() << "no conformance tool in this build";
    std::vector<Yuv> pics;
    for (const Segment &s : t.segments) {
        std::vector<Yuv> part = pictures(s);
        ASSERT_EQ((size_t)s.count, part.size()) << "source " << s.source;
        for (auto &p : part)
            pics.push_back(std::move(p));
    }
    std::vector<std::string> values = {std::to_string(t.bframes),  std::to_string(t.b_adapt),
                                       std::to_string(t.scenecut), std::to_string(t.keyint),
                                       std::to_string(t.min_keyint), std::to_string(t.open_gop)};
    const Options options = {{"bframes", values[0].c_str()},  {"b-adapt", values[1].c_str()},
                             {"b-pyramid", t.pyramid},        {"scenecut", values[2].c_str()},
                             {"keyint", values[3].c_str()},   {"min-keyint", values[4].c_str()},
                             {"open-gop", values[5].c_str()}, {"threads", "1"}};
    Encoded enc;
    ASSERT_TRUE(encode_pictures(pics, options, &enc));
    const std::string path = dir_ + "/" + t.label + ".264";
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fwrite(enc.stream.data(), 1, enc.stream.size(), f);
    fclose(f);
    std::string failure;
    const std::vector<FrameReport> frames = frame_report(path, &failure);
    remove(path.c_str());
    ASSERT_EQ(pics.size(), frames.size()) << failure;
    const std::string types = pattern_of(frames);
    if (!t.pattern.empty()) {
        EXPECT_TRUE(matches(t.pattern, types)) << types;
    }

    std::set<int> cuts;
    for (const auto &line : enc.log) {
        int frame;
        if (sscanf(line.c_str(), "scene cut at %d ", &frame) == 1)
            cuts.insert(frame);
    }
    EXPECT_EQ((size_t)t.cuts, cuts.size()) << types;
    for (int c : cuts) {
        EXPECT_GE(c, t.cut_lo) << types;
        EXPECT_LE(c, t.cut_hi) << types;
    }

    // Keyframes: the first frame, every cut at least min-keyint after the last keyframe, and
    // otherwise the frame keyint after it; a closer cut is an intra frame that is no keyframe.
    // With open-gop 2 a keyframe counts from the first of the B-frames directly in front of it.
    const char key = t.open_gop ? 'I' : 'K';
    ASSERT_EQ('K', types[0]);
    auto keyframe_at = [&](int i) {
        while (t.open_gop == 2 && i > 0 && (types[i - 1] == 'B' || types[i - 1] == 'R'))
            i--;
        return i;
    };
    for (int i = 1, last_key = 0; i < (int)types.size(); i++) {
        const bool cut = cuts.count(i) > 0;
        if (cut && i - last_key >= t.min_keyint) {
            EXPECT_EQ(key, types[i]) << "cut at " << i << ": " << types;
            last_key = keyframe_at(i);
        } else if (cut) {
            EXPECT_EQ('I', types[i]) << "cut at " << i << " close to the keyframe " << last_key << ": " << types;
        } else if (i - last_key == t.keyint) {
            EXPECT_EQ(key, types[i]) << "interval at " << i << ": " << types;
            last_key = keyframe_at(i);
        } else {
            EXPECT_TRUE(types[i] != 'K' && types[i] != 'I') << i << ": " << types;
        }
    }

    // Each run of B-frames is one group: with a pyramid, two or more get a referenced B in their
    // middle, coded after the group's last frame and before the other B-frames of the group.
    const bool pyramid = strcmp(t.pyramid, "none") != 0;
    for (size_t i = 0; i < types.size();) {
        if (types[i] != 'B' && types[i] != 'R') {
            i++;
            continue;
        }
        size_t end = i;
        while (end < types.size() && (types[end] == 'B' || types[end] == 'R'))
            end++;
        const size_t run = end - i;
        for (size_t k = i; k < end; k++) {
            const bool middle = pyramid && run > 1 && k == i + run / 2;
            EXPECT_EQ(middle ? 'R' : 'B', types[k]) << k << ": " << types;
            if (end < types.size()) {
                EXPECT_LT(frames[end].au, frames[k].au) << k << ": " << types;
            }
            for (size_t o = i; middle && o < end; o++) {
                if (o != k) {
                    EXPECT_LT(frames[k].au, frames[o].au) << k << ": " << types;
                }
            }
        }
        i = end;
    }
}

void PrintTo(const TypeCase &c, std::ostream *os) { *os << c.label; }

std::string any(size_t n) { return std::string(n, '.'); }

const std::string splice = "K" + any(29) + "K" + any(19);

INSTANTIATE_TEST_SUITE_P(
    Clips, FrameTypes,
    ::testing::Values(
        // Fixed placement, without and with the analysis (scene cuts on): B B P.
        TypeCase{"fixed", {{FOREMAN, 0, 10}}, 2, 0, "none", 0, 250, 25, 0, "KBBPBBPBBP", 0, 0, 0},
        TypeCase{"fixed_analysed", {{FOREMAN, 0, 10}}, 2, 0, "none", 40, 250, 25, 0, "KBBPBBPBBP", 0, 0, 0},
        // Pyramids: the middle B of each group is a reference.
        TypeCase{"pyramid_normal", {{FOREMAN, 0, 9}}, 3, 0, "normal", 0, 250, 25, 0, "KBRBPBRBP", 0, 0, 0},
        TypeCase{"pyramid_strict", {{FOREMAN, 0, 9}}, 3, 0, "strict", 0, 250, 25, 0, "KBRBPBRBP", 0, 0, 0},
        TypeCase{"pyramid_trellis", {{FOREMAN, 0, 30}}, 3, 2, "normal", 40, 250, 25, 0, "K" + any(29),
                 0, 0, 0},
        // Keyframe interval: the frame in front of a forced IDR closes its group as a P frame.
        TypeCase{"keyint", {{FOREMAN, 0, 25}}, 2, 0, "none", 0, 10, 2, 0, "KBBPBBPBBPKBBPBBPBBPKBBPP", 0, 0, 0},
        // Open GOPs: the later keyframes are I frames, which the B-frames shown in front of them
        // refer to; with open-gop 2 the interval counts from the first of those B-frames.
        TypeCase{"keyint_open_gop", {{FOREMAN, 0, 30}}, 2, 0, "none", 0, 9, 2, 1, "KBBPBBPBBIBBPBBPBBIBBPBBPBBIBP", 0,
                 0, 0},
        TypeCase{"keyint_open_gop_bluray", {{FOREMAN, 0, 30}}, 2, 0, "none", 0, 9, 2, 2,
                 "KBBPBBPBBIBBPBBPIBBPBBPBBIBBPP", 0, 0, 0},
        // The splice of two clips is a cut for every placement method.
        TypeCase{"splice", {{FOREMAN, 0, 30}, {MOBILE, 0, 20}}, 0, 0, "none", 40, 250, 25, 0, splice, 1, 30,
                 30},
        TypeCase{"splice_fast", {{FOREMAN, 0, 30}, {MOBILE, 0, 20}}, 3, 1, "none", 40, 250, 25, 0, splice, 1,
                 30, 30},
        TypeCase{"splice_trellis", {{FOREMAN, 0, 30}, {MOBILE, 0, 20}}, 3, 2, "normal", 40, 250, 25, 0,
                 splice, 1, 30, 30},
        // A cut inside min-keyint is a plain intra frame; after a cut the interval counts from it.
        TypeCase{"splice_inside_min_keyint", {{FOREMAN, 0, 6}, {MOBILE, 0, 10}}, 0, 0, "none", 40, 250, 20, 0,
                 "KPPPPPIPPPPPPPPP", 1, 6, 6},
        TypeCase{"splice_then_keyint", {{FOREMAN, 0, 10}, {MOBILE, 0, 30}}, 0, 0, "none", 40, 12, 2, 0,
                 "KPPPPPPPPPKPPPPPPPPPPPKPPPPPPPPPPPKPPPPP", 1, 10, 10},
        // The 60 frames of foreman hold no cut at the usual threshold; the pan of the whole clip
        // (frames 140 to 170) is one at a higher threshold, with and without B-frames.
        TypeCase{"foreman_no_cut", {{FOREMAN, 0, 60}}, 3, 1, "none", 40, 250, 25, 0, "K" + any(59), 0, 0, 0},
        TypeCase{"foreman_pan_cut", {{FOREMAN_300, 0, 180}}, 0, 0, "none", 80, 250, 25, 0, "", 1, 140, 170},
        TypeCase{"foreman_pan_cut_bframes", {{FOREMAN_300, 0, 180}}, 3, 1, "none", 80, 250, 25, 0, "", 1, 140,
                 170},
        // The fast pan at the end of the clip is no cut; some of its frames change V but not U.
        TypeCase{"foreman_fast_pan", {{FOREMAN_300, 200, 50}}, 3, 1, "none", 40, 250, 25, 0, "K" + any(49), 0, 0,
                 0}),
    [](const ::testing::TestParamInfo<TypeCase> &i) { return std::string(i.param.label); });

// A first frame the caller asks to be a P or B frame has nothing to predict from: it is coded as
// the IDR frame, with intra refresh as without (where a B frame once stayed one and had no
// references at all).
TEST(FrameTypesForced, FirstFrameIsAnIdrFrameWhateverItIsAskedToBe)
{
    if (!have_vcheck())
        GTEST_SKIP() << "no conformance tool in this build";
    const std::string dir = make_temp_dir("first_frame");
    const std::vector<Yuv> pics = media_pictures("foreman_cif_60f.y4m", 0, 5);
    for (const int type : {VESK_TYPE_P, VESK_TYPE_BREF, VESK_TYPE_B})
        for (const char *refresh : {"0", "1"}) {
            SCOPED_TRACE(std::to_string(type) + " intra refresh " + refresh);
            Encoded enc;
            ASSERT_TRUE(encode_pictures(pics, {{"intra-refresh", refresh}, {"bframes", "2"}}, &enc, {}, {type}));
            const std::string path = dir + "/first.264";
            FILE *f = fopen(path.c_str(), "wb");
            ASSERT_NE(nullptr, f);
            fwrite(enc.stream.data(), 1, enc.stream.size(), f);
            fclose(f);
            std::string failure;
            const std::string types = pattern_of(frame_report(path, &failure));
            remove(path.c_str());
            ASSERT_EQ(types.size(), pics.size()) << failure;
            EXPECT_EQ(types[0], 'K') << types;
            EXPECT_EQ(std::count(types.begin(), types.end(), 'K'), 1) << types;
            bool warned = false;
            for (const std::string &line : enc.log)
                warned |= line.find("specified frame type (" + std::to_string(type) + ") at 0 ") != std::string::npos;
            EXPECT_TRUE(warned);
        }
    rmdir(dir.c_str());
}

} // namespace
