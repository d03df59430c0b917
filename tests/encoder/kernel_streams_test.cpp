// Streams do not depend on the kernels: over a matrix of presets, clips and option sets, the
// encoder writes the same bytes (and with --tune ssim logs the same SSIM) with no capability,
// with the detected ones and with forced capability words. A family of kernels adds the options
// that reach it to `option_sets` and the words that choose among its forms to `words`; a set
// marked focused runs at one preset on two clips with the few `focused_words` instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "tests/encoder/encode_fixture.h"

namespace {

struct clip_t
{
    const char *name;
    int width, height, frames;
};
const clip_t clips[] = {
    {"foreman_cif_60f.y4m", 352, 288, 6},
    {"mobile_cif_30f.y4m", 352, 288, 5},
    {"static_152x100_10f.yuv", 152, 100, 10},
};

const char *const presets[] = {"ultrafast", "medium", "veryslow"};

struct option_set_t
{
    const char *label;
    const char *tune;
    Options options;
    bool focused = false;  // only at medium on the first two clips, with `focused_words`
};
const option_set_t option_sets[] = {
    {"plain", nullptr, {}},
    {"no_cabac", nullptr, {{"cabac", "0"}}},
    {"qp_0", nullptr, {{"qp", "0"}}},
    {"tff", nullptr, {{"tff", "1"}}},
    {"me_esa", nullptr, {{"me", "esa"}}},
    {"weightp_2", nullptr, {{"weightp", "2"}}},
    {"threads_4", nullptr, {{"threads", "4"}}},
    {"tune_ssim", "ssim", {{"ssim", "1"}}},
    {"me_tesa_merange_32", nullptr, {{"me", "tesa"}, {"merange", "32"}}, true},
    {"psnr", nullptr, {{"psnr", "1"}}, true},
};
constexpr int FOCUSED_PRESET = 1, FOCUSED_CLIPS = 2;

// The capability words: none first (the reference), the detected ones, then forced words that
// put the levels' kernels in the slots in different mixes. Instruction sets the processor lacks
// are dropped at open, so every word is safe to give.
const char *const words[] = {
    "0",
    "auto",
    "MMX2",
    "SSE2Slow,Slow_mod4_stack",
    "SSE2",
    "SSSE3,SlowAtom",
    "SSSE3",
    "SSE4.1,Slow_mod4_stack,Cache64,SSEMisalign",
};
// The words of the focused sets: none, the detected ones, and the cache-line and SSE3 forms that
// only forced flags reach on most processors.
const char *const focused_words[] = {"0", "auto", "MMX2,Cache32", "SSE2Fast,Cache64", "SSE3,Cache64"};

using param_t = std::tuple<int, int, int>;  // preset, clip, option set

class KernelStreams : public ::testing::TestWithParam<param_t>
{
};

// The logged measures of the whole stream.
std::vector<std::string> measure_lines(const Encoded &e, const char *name)
{
    std::vector<std::string> lines;
    for (const std::string &l : e.log)
        if (l.rfind(name, 0) == 0)
            lines.push_back(l);
    return lines;
}
std::vector<std::string> ssim_lines(const Encoded &e) { return measure_lines(e, "SSIM Mean"); }
std::vector<std::string> psnr_lines(const Encoded &e) { return measure_lines(e, "PSNR Mean"); }

TEST_P(KernelStreams, EveryCapabilityWordCodesTheSameStream)
{
    const auto [preset, clip_index, set_index] = GetParam();
    const clip_t &clip = clips[clip_index];
    const option_set_t &set = option_sets[set_index];
    const std::vector<Yuv> pictures =
        read_pictures(std::string(VESK_MEDIA_DIR) + "/" + clip.name, clip.width, clip.height, 0, clip.frames);
    ASSERT_EQ((int)pictures.size(), clip.frames) << clip.name;

    Encoded reference;
    const std::vector<const char *> word_list =
        set.focused ? std::vector<const char *>(std::begin(focused_words), std::end(focused_words))
                    : std::vector<const char *>(std::begin(words), std::end(words));
    for (const char *word : word_list)
    {
        SCOPED_TRACE(std::string("asm ") + word);
        Options options = {{"mbtree", "0"}, {"threads", "1"}};
        options.insert(options.end(), set.options.begin(), set.options.end());
        options.push_back({"asm", word});
        Encoded e;
        ASSERT_TRUE(encode_pictures(pictures, options, &e, {clip.width, clip.height, presets[preset], set.tune}));
        ASSERT_FALSE(e.stream.empty());
        if (reference.stream.empty())
        {
            reference = std::move(e);
            if (set.tune)
            {
                ASSERT_EQ(ssim_lines(reference).size(), 1u);
            }
            if (std::any_of(set.options.begin(), set.options.end(),
                            [](const auto &o) { return std::string(o.first) == "psnr"; }))
            {
                ASSERT_EQ(psnr_lines(reference).size(), 1u);
            }
            continue;
        }
        EXPECT_TRUE(e.stream == reference.stream) << "the stream differs from the one without kernels";
        EXPECT_EQ(ssim_lines(e), ssim_lines(reference));
        EXPECT_EQ(psnr_lines(e), psnr_lines(reference));
    }
}

std::string case_name(const ::testing::TestParamInfo<param_t> &info)
{
    const auto [preset, clip, set] = info.param;
    std::string name = std::string(presets[preset]) + "_" + clips[clip].name + "_" + option_sets[set].label;
    for (char &c : name)
        if (!isalnum((unsigned char)c))
            c = '_';
    return name;
}

// Every preset, clip and option set, the focused sets only at their preset and clips.
std::vector<param_t> matrix()
{
    std::vector<param_t> out;
    for (int preset = 0; preset < (int)std::size(presets); preset++)
        for (int clip = 0; clip < (int)std::size(clips); clip++)
            for (int set = 0; set < (int)std::size(option_sets); set++)
                if (!option_sets[set].focused || (preset == FOCUSED_PRESET && clip < FOCUSED_CLIPS))
                    out.push_back({preset, clip, set});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Matrix, KernelStreams, ::testing::ValuesIn(matrix()), case_name);

} // namespace
