// Streams do not depend on the kernels: over a matrix of presets, clips and option sets, the
// encoder writes the same bytes (and with --tune ssim logs the same SSIM) with no capability,
// with the detected ones and with forced capability words. A family of kernels adds the options
// that reach it to `option_sets` (the whole matrix) or `family_sets` (one preset and clip, a few
// words) and the words that choose among its forms to `words`.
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

// The lines that report the measured quality, per frame and overall.
std::vector<std::string> quality_lines(const Encoded &e)
{
    std::vector<std::string> lines;
    for (const std::string &l : e.log)
        if (l.find("SSIM") != std::string::npos || l.find("PSNR") != std::string::npos)
            lines.push_back(l);
    return lines;
}

// Encodes the clip with every word and expects the stream and the quality lines of the first.
void expect_same_streams(const char *preset, const clip_t &clip, const option_set_t &set,
                         const std::vector<const char *> &asm_words)
{
    const std::vector<Yuv> pictures =
        read_pictures(std::string(VESK_MEDIA_DIR) + "/" + clip.name, clip.width, clip.height, 0, clip.frames);
    ASSERT_EQ((int)pictures.size(), clip.frames) << clip.name;

    Encoded reference;
    for (const char *word : asm_words)
    {
        SCOPED_TRACE(std::string("asm ") + word);
        Options options = {{"mbtree", "0"}, {"threads", "1"}};
        options.insert(options.end(), set.options.begin(), set.options.end());
        options.push_back({"asm", word});
        Encoded e;
        ASSERT_TRUE(encode_pictures(pictures, options, &e, {clip.width, clip.height, preset, set.tune}));
        ASSERT_FALSE(e.stream.empty());
        if (reference.stream.empty())
        {
            reference = std::move(e);
            if (set.tune)
            {
                ASSERT_EQ(ssim_lines(reference).size(), 1u);
            }
            continue;
        }
        EXPECT_TRUE(e.stream == reference.stream) << "the stream differs from the one without kernels";
        EXPECT_EQ(quality_lines(e), quality_lines(reference));
    }
}

TEST_P(KernelStreams, EveryCapabilityWordCodesTheSameStream)
{
    const auto [preset, clip_index, set_index] = GetParam();
    expect_same_streams(presets[preset], clips[clip_index], option_sets[set_index],
                        std::vector<const char *>(std::begin(words), std::end(words)));
}

// preset_clip_options, as a test name.
std::string case_name(const char *preset, const clip_t &clip, const option_set_t &set)
{
    std::string name = std::string(preset) + "_" + clip.name + "_" + set.label;
    for (char &c : name)
        if (!isalnum((unsigned char)c))
            c = '_';
    return name;
}

std::string matrix_case_name(const ::testing::TestParamInfo<param_t> &info)
{
    const auto [preset, clip, set] = info.param;
    return case_name(presets[preset], clips[clip], option_sets[set]);
}

INSTANTIATE_TEST_SUITE_P(Matrix, KernelStreams,
                         ::testing::Combine(::testing::Range(0, (int)std::size(presets)),
                                            ::testing::Range(0, (int)std::size(clips)),
                                            ::testing::Range(0, (int)std::size(option_sets))),
                         matrix_case_name);

// Option sets that reach one family's kernels, each at one preset on one clip with a few words:
// none, the detected ones and a lower level.
struct family_set_t
{
    const char *preset;
    int clip;
    option_set_t set;
};
const family_set_t family_sets[] = {
    // The transformed exhaustive search; the plane SSD of the statistics, also on a picture whose
    // width leaves columns to the portable remainder.
    {"medium", 0, {"me_tesa_merange_32", nullptr, {{"me", "tesa"}, {"merange", "32"}}}},
    {"veryslow", 1, {"me_tesa_merange_32", nullptr, {{"me", "tesa"}, {"merange", "32"}}}},
    {"veryslow", 1, {"psnr", nullptr, {{"psnr", "1"}}}},
    {"ultrafast", 2, {"psnr", nullptr, {{"psnr", "1"}}}},
};

class KernelStreamsOfFamilies : public ::testing::TestWithParam<int>
{
};

TEST_P(KernelStreamsOfFamilies, DetectedAndLowerLevelsCodeTheSameStream)
{
    const family_set_t &f = family_sets[GetParam()];
    expect_same_streams(f.preset, clips[f.clip], f.set, {"0", "auto", "SSE2"});
}

INSTANTIATE_TEST_SUITE_P(Families, KernelStreamsOfFamilies, ::testing::Range(0, (int)std::size(family_sets)),
                         [](const ::testing::TestParamInfo<int> &info) {
                             const family_set_t &f = family_sets[info.param];
                             return case_name(f.preset, clips[f.clip], f.set);
                         });

// The deblocking filter's offsets at both ends and field coding (which deblocks field
// macroblocks) at two presets on two clips, with the words that change the deblocking and
// intra-prediction forms.
const option_set_t filter_sets[] = {
    {"deblock_6_6", nullptr, {{"deblock", "6:6"}}},
    {"deblock_m6_m6", nullptr, {{"deblock", "-6:-6"}}},
    {"interlaced", nullptr, {{"interlaced", "1"}}},
};
const char *const filter_words[] = {"0", "auto", "MMX2", "SSE2", "SSE2Slow,Slow_mod4_stack"};

const char *const filter_presets[] = {"medium", "veryslow"};

class FilterStreams : public ::testing::TestWithParam<std::tuple<int, int, int>>
{
};

TEST_P(FilterStreams, EveryCapabilityWordCodesTheSameStream)
{
    const auto [preset, clip_index, set_index] = GetParam();
    const clip_t &clip = clips[clip_index];
    const std::vector<Yuv> pictures =
        read_pictures(std::string(VESK_MEDIA_DIR) + "/" + clip.name, clip.width, clip.height, 0, clip.frames);
    ASSERT_EQ((int)pictures.size(), clip.frames) << clip.name;
    Encoded reference;
    for (const char *word : filter_words)
    {
        SCOPED_TRACE(std::string("asm ") + word);
        Options options = {{"mbtree", "0"}, {"threads", "1"}};
        options.insert(options.end(), filter_sets[set_index].options.begin(), filter_sets[set_index].options.end());
        options.push_back({"asm", word});
        Encoded e;
        ASSERT_TRUE(encode_pictures(pictures, options, &e, {clip.width, clip.height, filter_presets[preset], nullptr}));
        ASSERT_FALSE(e.stream.empty());
        if (reference.stream.empty())
            reference = std::move(e);
        else
            EXPECT_TRUE(e.stream == reference.stream) << "the stream differs from the one without kernels";
    }
}

std::string filter_case_name(const ::testing::TestParamInfo<std::tuple<int, int, int>> &info)
{
    const auto [preset, clip, set] = info.param;
    std::string name = std::string(filter_presets[preset]) + "_" + clips[clip].name + "_" + filter_sets[set].label;
    for (char &c : name)
        if (!isalnum((unsigned char)c))
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Filters, FilterStreams,
                         ::testing::Combine(::testing::Range(0, 2), ::testing::Range(0, 2),
                                            ::testing::Range(0, (int)std::size(filter_sets))),
                         filter_case_name);

} // namespace
