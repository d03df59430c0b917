// Streams do not depend on the kernels: over a matrix of presets, clips and option sets, the
// encoder writes the same bytes (and with --tune ssim logs the same SSIM) with no capability,
// with the detected ones and with forced capability words. A family of kernels adds the options
// that reach it to `option_sets` and the words that choose among its forms to `words`.
#include <gtest/gtest.h>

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

// Encodes the clip's pictures with each word and expects the first word's stream (and SSIM line) from all.
void expect_same_streams(const char *preset, const clip_t &clip, const char *tune, const Options &set_options,
                         const std::vector<const char *> &word_list)
{
    const std::vector<Yuv> pictures =
        read_pictures(std::string(VESK_MEDIA_DIR) + "/" + clip.name, clip.width, clip.height, 0, clip.frames);
    ASSERT_EQ((int)pictures.size(), clip.frames) << clip.name;

    Encoded reference;
    for (const char *word : word_list)
    {
        SCOPED_TRACE(std::string("asm ") + word);
        Options options = {{"mbtree", "0"}, {"threads", "1"}};
        options.insert(options.end(), set_options.begin(), set_options.end());
        options.push_back({"asm", word});
        Encoded e;
        ASSERT_TRUE(encode_pictures(pictures, options, &e, {clip.width, clip.height, preset, tune}));
        ASSERT_FALSE(e.stream.empty());
        if (reference.stream.empty())
        {
            reference = std::move(e);
            if (tune)
            {
                ASSERT_EQ(ssim_lines(reference).size(), 1u);
            }
            continue;
        }
        EXPECT_TRUE(e.stream == reference.stream) << "the stream differs from the one without kernels";
        EXPECT_EQ(ssim_lines(e), ssim_lines(reference));
    }
}

TEST_P(KernelStreams, EveryCapabilityWordCodesTheSameStream)
{
    const auto [preset, clip_index, set_index] = GetParam();
    const option_set_t &set = option_sets[set_index];
    expect_same_streams(presets[preset], clips[clip_index], set.tune, set.options,
                        std::vector<const char *>(std::begin(words), std::end(words)));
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

// Macroblock-tree rate control: its propagation kernel gives the portable quotient for all
// inputs, so the streams match too; with adaptive quantisation the inverse scales move off 256.
// One preset, a few words: none, the detected ones, slow SSE2 (which keeps the kernel) and MMX2
// (which has none).
const struct
{
    const char *label;
    int clip;
    Options options;
} mbtree_sets[] = {
    {"mbtree", 0, {{"mbtree", "1"}, {"bframes", "3"}}},
    {"mbtree_aq_strong", 1, {{"mbtree", "1"}, {"aq-mode", "2"}, {"aq-strength", "2.5"}, {"crf", "30"}}},
};

class KernelStreamsMbtree : public ::testing::TestWithParam<int>
{
};

TEST_P(KernelStreamsMbtree, EveryCapabilityWordCodesTheSameStream)
{
    const auto &set = mbtree_sets[GetParam()];
    expect_same_streams("medium", clips[set.clip], nullptr, set.options, {"0", "auto", "SSE2Slow", "MMX2"});
}

INSTANTIATE_TEST_SUITE_P(Matrix, KernelStreamsMbtree, ::testing::Range(0, (int)std::size(mbtree_sets)),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(mbtree_sets[info.param].label);
                         });

} // namespace
