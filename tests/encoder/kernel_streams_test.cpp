// Streams do not depend on the kernels: over a matrix of presets, clips and option sets, the
// encoder writes the same bytes (and with --tune ssim logs the same SSIM) with no capability,
// with the detected ones and with forced capability words. A family of kernels adds the options
// that reach it to `option_sets` and the words that choose among its forms to `words`.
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
};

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

using param_t = std::tuple<int, int, int>;  // preset, clip, option set

class KernelStreams : public ::testing::TestWithParam<param_t>
{
};

std::vector<std::string> ssim_lines(const Encoded &e)
{
    std::vector<std::string> lines;
    for (const std::string &l : e.log)
        if (l.rfind("SSIM Mean", 0) == 0)
            lines.push_back(l);
    return lines;
}

TEST_P(KernelStreams, EveryCapabilityWordCodesTheSameStream)
{
    const auto [preset, clip_index, set_index] = GetParam();
    const clip_t &clip = clips[clip_index];
    const option_set_t &set = option_sets[set_index];
    const std::vector<Yuv> pictures =
        read_pictures(std::string(VESK_MEDIA_DIR) + "/" + clip.name, clip.width, clip.height, 0, clip.frames);
    ASSERT_EQ((int)pictures.size(), clip.frames) << clip.name;

    Encoded reference;
    for (const char *word : words)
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
                ASSERT_EQ(ssim_lines(reference).size(), 1u);
            continue;
        }
        EXPECT_TRUE(e.stream == reference.stream) << "the stream differs from the one without kernels";
        EXPECT_EQ(ssim_lines(e), ssim_lines(reference));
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

INSTANTIATE_TEST_SUITE_P(Matrix, KernelStreams,
                         ::testing::Combine(::testing::Range(0, (int)std::size(presets)),
                                            ::testing::Range(0, (int)std::size(clips)),
                                            ::testing::Range(0, (int)std::size(option_sets))),
                         case_name);

// The motion-compensation kernels' option sets, at one preset over foreman and mobile with a few
// words: weighted prediction on a fade, B-pyramids, the deepest sub-sample refinement, the
// transformed exhaustive search and interlaced coding.
struct mc_set_t
{
    const char *label;
    bool fade;
    Options options;
};
const mc_set_t mc_sets[] = {
    {"weightp_2_fade", true, {{"weightp", "2"}, {"ref", "3"}, {"bframes", "0"}}},
    {"bframes_3_pyramid", false, {{"bframes", "3"}, {"b-pyramid", "normal"}}},
    {"subme_10", false, {{"subme", "10"}, {"trellis", "2"}}},
    {"me_tesa", false, {{"me", "tesa"}}},
    {"interlaced", false, {{"tff", "1"}, {"bframes", "2"}}},
};
const char *const mc_words[] = {"0", "auto", "MMX2,Cache32", "SSSE3,Cache64"};

// Each picture's samples moved towards black (16, chroma 128) in equal steps, black at the last.
void fade_out(std::vector<Yuv> *pictures, int width, int height)
{
    const size_t luma = (size_t)width * height;
    const int steps = (int)pictures->size();
    for (int i = 0; i < steps; i++)
        for (size_t k = 0; k < (*pictures)[(size_t)i].size(); k++)
        {
            uint8_t &v = (*pictures)[(size_t)i][k];
            const int black = k < luma ? 16 : 128;
            v = (uint8_t)(black + (v - black) * (steps - 1 - i) / std::max(steps - 1, 1));
        }
}

class McKernelStreams : public ::testing::TestWithParam<std::tuple<int, int>>
{
};

TEST_P(McKernelStreams, EveryCapabilityWordCodesTheSameStream)
{
    const auto [clip_index, set_index] = GetParam();
    const clip_t &clip = clips[clip_index];
    const mc_set_t &set = mc_sets[set_index];
    std::vector<Yuv> pictures =
        read_pictures(std::string(VESK_MEDIA_DIR) + "/" + clip.name, clip.width, clip.height, 0, 8);
    ASSERT_GE((int)pictures.size(), 5) << clip.name;
    if (set.fade)
        fade_out(&pictures, clip.width, clip.height);
    std::string reference;
    for (const char *word : mc_words)
    {
        SCOPED_TRACE(std::string("asm ") + word);
        Options options = {{"mbtree", "0"}, {"threads", "1"}};
        options.insert(options.end(), set.options.begin(), set.options.end());
        options.push_back({"asm", word});
        Encoded e;
        ASSERT_TRUE(encode_pictures(pictures, options, &e, {clip.width, clip.height, "medium", nullptr}));
        ASSERT_FALSE(e.stream.empty());
        if (reference.empty())
            reference = e.stream;
        else
            EXPECT_TRUE(e.stream == reference) << "the stream differs from the one without kernels";
    }
}

INSTANTIATE_TEST_SUITE_P(Options, McKernelStreams,
                         ::testing::Combine(::testing::Range(0, 2), ::testing::Range(0, (int)std::size(mc_sets))),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>> &info) {
                             std::string name = std::string(clips[std::get<0>(info.param)].name) + "_" +
                                                mc_sets[std::get<1>(info.param)].label;
                             for (char &c : name)
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             return name;
                         });

} // namespace
