// Streams do not depend on the kernels: over a matrix of presets, clips and option sets, the
// encoder writes the same bytes (and with --tune ssim logs the same SSIM) with no capability,
// with the detected ones and with forced capability words. A family of kernels adds the options
// that reach it to `option_sets` (the whole matrix) or to `family_sets` (a preset and a clip with
// the few words that choose among its forms), and words every set should meet to `words`.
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
    bool fade = false;  // the clip faded out to black, for weighted prediction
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

// Encodes the clip with every word and expects the stream and the quality lines of the first.
void expect_same_streams(const char *preset, const clip_t &clip, const option_set_t &set,
                         const std::vector<const char *> &asm_words)
{
    std::vector<Yuv> pictures =
        read_pictures(std::string(VESK_MEDIA_DIR) + "/" + clip.name, clip.width, clip.height, 0, clip.frames);
    ASSERT_EQ((int)pictures.size(), clip.frames) << clip.name;
    if (set.fade)
        fade_out(&pictures, clip.width, clip.height);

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
            if (std::any_of(set.options.begin(), set.options.end(),
                            [](const auto &o) { return std::string(o.first) == "psnr"; }))
            {
                ASSERT_FALSE(quality_lines(reference).empty());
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

// Option sets that reach one family's kernels, each at one preset on one clip with the words that
// choose among that family's forms.
struct family_set_t
{
    const char *preset;
    int clip;
    option_set_t set;
    std::vector<const char *> words;
};

std::vector<family_set_t> family_sets()
{
    // None, the detected ones and a lower level.
    const std::vector<const char *> lower = {"0", "auto", "SSE2"};
    // The cache-line-split and SSE3 SAD forms, which only forced flags reach on most processors.
    const std::vector<const char *> cache = {"0", "auto", "SSE2", "MMX2,Cache32", "SSE2Fast,Cache64", "SSE3,Cache64"};
    // The deblocking and intra-prediction forms.
    const std::vector<const char *> filter = {"0", "auto", "MMX2", "SSE2", "SSE2Slow,Slow_mod4_stack"};
    const option_set_t tesa = {"me_tesa_merange_32", nullptr, {{"me", "tesa"}, {"merange", "32"}}};
    const option_set_t psnr = {"psnr", nullptr, {{"psnr", "1"}}};
    // The transformed exhaustive search and its candidate filter; the plane SSD of the statistics,
    // also on a picture whose width leaves columns to the portable remainder.
    std::vector<family_set_t> sets = {
        {"medium", 0, tesa, cache},  {"medium", 1, tesa, cache},   {"veryslow", 1, tesa, lower},
        {"medium", 0, psnr, cache},  {"medium", 1, psnr, cache},   {"veryslow", 1, psnr, lower},
        {"ultrafast", 2, psnr, lower},
    };
    // The deblocking filter's offsets at both ends and field coding (which deblocks field
    // macroblocks).
    const option_set_t filter_sets[] = {
        {"deblock_6_6", nullptr, {{"deblock", "6:6"}}},
        {"deblock_m6_m6", nullptr, {{"deblock", "-6:-6"}}},
        {"interlaced", nullptr, {{"interlaced", "1"}}},
    };
    for (const char *preset : {"medium", "veryslow"})
        for (int clip : {0, 1})
            for (const option_set_t &set : filter_sets)
                sets.push_back({preset, clip, set, filter});
    // Macroblock-tree rate control: its propagation kernel gives the portable quotient for all
    // inputs, so the streams match too; with adaptive quantisation the inverse scales move off
    // 256. Slow SSE2 keeps the kernel, MMX2 has none.
    const std::vector<const char *> mbtree = {"0", "auto", "SSE2Slow", "MMX2"};
    sets.push_back({"medium", 0, {"mbtree", nullptr, {{"mbtree", "1"}, {"bframes", "3"}}}, mbtree});
    sets.push_back({"medium", 1,
                    {"mbtree_aq_strong", nullptr, {{"mbtree", "1"}, {"aq-mode", "2"}, {"aq-strength", "2.5"}, {"crf", "30"}}},
                    mbtree});
    // Motion compensation: weighted prediction on a fade, B-pyramids, the deepest sub-sample
    // refinement, the transformed exhaustive search and interlaced coding, with the cache-line
    // and SSSE3 forms of the luma fetch.
    const std::vector<const char *> mc = {"0", "auto", "MMX2,Cache32", "SSSE3,Cache64"};
    const option_set_t mc_sets[] = {
        {"weightp_2_fade", nullptr, {{"weightp", "2"}, {"ref", "3"}, {"bframes", "0"}}, true},
        {"bframes_3_pyramid", nullptr, {{"bframes", "3"}, {"b-pyramid", "normal"}}},
        {"subme_10", nullptr, {{"subme", "10"}, {"trellis", "2"}}},
        {"me_tesa", nullptr, {{"me", "tesa"}}},
        {"tff_bframes_2", nullptr, {{"tff", "1"}, {"bframes", "2"}}},
    };
    for (int clip : {0, 1})
        for (const option_set_t &set : mc_sets)
            sets.push_back({"medium", clip, set, mc});
    // Quantisation, transforms, scans and NAL escaping: the matrices and dead zones that bound the
    // quantisers, trellis, noise reduction and CAVLC's field scans and 8x8 interleave, with the
    // table-driven decimation forms (lossless coding and field coding with CABAC are in the sets above).
    const std::vector<const char *> coef = {"0", "auto", "MMX2,SlowCTZ", "SSE2"};
    const option_set_t coef_sets[] = {
        {"cqm_jvt_qpmin_6", nullptr, {{"cqm", "jvt"}, {"qpmin", "6"}}},
        {"trellis_2", nullptr, {{"trellis", "2"}}},
        {"nr_500", nullptr, {{"nr", "500"}}},
        {"deadzone_0", nullptr, {{"deadzone-inter", "0"}, {"deadzone-intra", "0"}}},
        {"no_cabac_interlaced", nullptr, {{"cabac", "0"}, {"interlaced", "1"}}},
    };
    for (const option_set_t &set : coef_sets)
        sets.push_back({"medium", 0, set, coef});
    return sets;
}

class KernelStreamsOfFamilies : public ::testing::TestWithParam<int>
{
};

TEST_P(KernelStreamsOfFamilies, EveryWordOfTheFamilyCodesTheSameStream)
{
    const family_set_t f = family_sets()[(size_t)GetParam()];
    expect_same_streams(f.preset, clips[f.clip], f.set, f.words);
}

INSTANTIATE_TEST_SUITE_P(Families, KernelStreamsOfFamilies, ::testing::Range(0, (int)family_sets().size()),
                         [](const ::testing::TestParamInfo<int> &info) {
                             const family_set_t f = family_sets()[(size_t)info.param];
                             return case_name(f.preset, clips[f.clip], f.set);
                         });

} // namespace
