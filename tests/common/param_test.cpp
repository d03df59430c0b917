// Setting parameters by name and the options string.
#include "common/param.h"

#include <gtest/gtest.h>

#include <climits>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base.h"
#include "common/common.h"
#include "common/cpu.h"
#include "tests/common/param_fixture.h"

namespace {

// Checks parameter setting by name, the value parsers under it and the text that lists an
// encoder's options. The name tests start from a default parameter set, call the parser and
// compare both its return code and the fields: 0 is success, -1 an unknown name, -2 a bad or
// missing value. A refused value may still have changed its field, so many cases pin what is left
// behind. A replacement strdup, switched by a global flag, drives the copy-failure path. The
// options-string tests edit the parameters inside a zeroed encoder and compare the whole text, so
// order and spacing count.
struct field_case
{
    // Dashes and underscores are interchangeable, as qp-constant and qp_constant show, and several
    // names can share one field: ref and frameref both set p.ref.
    const char *name;
    const char *value; // null: no value given
    // Rows use only 0 and -2; unknown names, which give -1, have their own test.
    int ret;
    double (*get)(const vesk_param_t &p);
    // Compared exactly, with no tolerance. Fractions that binary cannot hold must therefore carry
    // the f suffix: 0.7f widened to double equals the stored float, while plain 0.7 does not. 18.5
    // and 1.25 are exact either way.
    double expected;
};

// A lambda without captures converts to the plain function pointer in field_case. Double is wide
// enough to hold each int, 32-bit unsigned and float value without loss, so one getter type serves
// every field.
#define F(expr) [](const vesk_param_t &p) -> double { return (double)(expr); }

// Where one row checks several fields, the getter packs them into decimal digits: "tff" expects 11
// for interlaced 1 and top field first 1, while "bff" = "0" expects 01. On a -2 row the expected
// value is what the failed parse leaves: "4x" stores 4 and "99999999999" stores INT_MAX, but an
// unmatched list name such as "UMH" leaves the default. A bad boolean reads as 0 before negation,
// so "no-cabac" = "maybe" ends as 1.
const field_case field_cases[] = {
    // Integers: base 0, strict about what follows, overflow refused.
    { "ref", "5", 0, F(p.ref), 5 },
    { "frameref", "0x10", 0, F(p.ref), 16 },
    { "ref", "010", 0, F(p.ref), 8 },
    { "ref", nullptr, -2, F(p.ref), 0 },
    { "ref", "abc", -2, F(p.ref), 0 },
    { "ref", "4x", -2, F(p.ref), 4 },
    { "ref", "", -2, F(p.ref), 0 },
    { "bframes", "99999999999", -2, F(p.bframes), INT_MAX },
    { "bframes", "-99999999999", -2, F(p.bframes), INT_MIN },
    { "bframes", "=7", 0, F(p.bframes), 7 },
    { "subq", "9", 0, F(p.subme), 9 },
    { "me-range", "32", 0, F(p.merange), 32 },
    { "mv_range_thread", "24", 0, F(p.mvrange_thread), 24 },
    { "qp-min", "10", 0, F(p.rc.qpmin), 10 },
    { "keyint-min", "5", 0, F(p.min_keyint), 5 },
    // Reals, single precision.
    { "crf", "18.5", 0, F(p.rc.crf), 18.5 },
    { "crf", "1e999", -2, F(p.rc.crf), HUGE_VALF },
    { "crf", "1e300", -2, F(p.rc.crf), HUGE_VALF },
    { "qcomp", "0.7x", -2, F(p.rc.qcomp), 0.7f },
    { "ip-factor", "1.25", 0, F(p.rc.ipratio), 1.25 },
    { "ratetol", "inf", 0, F(p.rc.ratetol), 1e9f },
    { "ratetol", "infinity", 0, F(p.rc.ratetol), 1e9f },
    { "aq-strength", "0.8", 0, F(p.rc.aq_strength), 0.8f },
    // Booleans, their negations and a missing value.
    { "cabac", "0", 0, F(p.cabac), 0 },
    { "cabac", "=false", 0, F(p.cabac), 0 },
    { "cabac", "no", 0, F(p.cabac), 0 },
    { "cabac", "TRUE", -2, F(p.cabac), 0 },
    { "no-cabac", nullptr, 0, F(p.cabac), 0 },
    { "nocabac", nullptr, 0, F(p.cabac), 0 },
    { "no_cabac", "yes", 0, F(p.cabac), 0 },
    { "no-cabac", "0", 0, F(p.cabac), 1 },
    { "no-cabac", "maybe", -2, F(p.cabac), 1 },
    { "sliced_threads", nullptr, 0, F(p.sliced_threads), 1 },
    { "non-deterministic", nullptr, 0, F(p.deterministic), 0 },
    { "n-deterministic", "0", 0, F(p.deterministic), 0 },
    { "nf", nullptr, 0, F(p.deblock_enabled), 0 },
    { "global-header", nullptr, 0, F(p.repeat_headers), 0 },
    { "no-repeat-headers", nullptr, 0, F(p.repeat_headers), 0 },
    { "force-cfr", "1", 0, F(p.vfr_input), 0 },
    { "weight-b", "0", 0, F(p.weightb), 0 },
    { "no-8x8dct", nullptr, 0, F(p.transform_8x8), 0 },
    { "no-mbtree", nullptr, 0, F(p.rc.mbtree), 0 },
    { "tff", nullptr, 0, F(p.interlaced * 10 + p.top_field_first), 11 },
    { "bff", nullptr, 0, F(p.interlaced * 10 + p.top_field_first), 10 },
    { "bff", "0", 0, F(p.interlaced * 10 + p.top_field_first), 1 },
    // "auto" or a number.
    { "threads", "auto", 0, F(p.threads), 0 },
    { "threads", "6", 0, F(p.threads), 6 },
    { "sync-lookahead", "auto", 0, F(p.sync_lookahead), -1 },
    { "sync-lookahead", "10", 0, F(p.sync_lookahead), 10 },
    // Level.
    { "level", "3.1", 0, F(p.level), 31 },
    { "level", "1b", 0, F(p.level), 9 },
    { "level", "31", 0, F(p.level), 31 },
    { "level-idc", "5.1", 0, F(p.level), 51 },
    { "level", "4", 0, F(p.level), 40 },
    { "level", "-inf", -2, F(p.level), -1 },
    { "level", "4.1.2", -2, F(p.level), 41 },
    // Lists: exact and case-sensitive; empty names hold reserved codes.
    { "overscan", "crop", 0, F(p.overscan), 2 },
    { "videoformat", "ntsc", 0, F(p.videoformat), 2 },
    { "fullrange", "on", 0, F(p.fullrange), 1 },
    { "colorprim", "bt709", 0, F(p.colorprim), 1 },
    { "colorprim", "film", 0, F(p.colorprim), 8 },
    { "colorprim", "", 0, F(p.colorprim), 0 },
    { "colorprim", "BT709", -2, F(p.colorprim), 2 },
    { "transfer", "log316", 0, F(p.transfer), 10 },
    { "colormatrix", "YCgCo", 0, F(p.colormatrix), 8 },
    { "colormatrix", "", 0, F(p.colormatrix), 3 },
    { "me", "umh", 0, F(p.me), VESK_ME_UMH },
    { "me", "UMH", -2, F(p.me), VESK_ME_HEX },
    { "me", nullptr, -2, F(p.me), VESK_ME_HEX },
    { "direct-pred", "auto", 0, F(p.direct), VESK_DIRECT_AUTO },
    { "nal-hrd", "cbr", 0, F(p.nal_hrd), 2 },
    { "b-pyramid", "strict", 0, F(p.b_pyramid), VESK_B_PYRAMID_STRICT },
    { "b-pyramid", "0", 0, F(p.b_pyramid), VESK_B_PYRAMID_NONE },
    { "b-pyramid", "bogus", -2, F(p.b_pyramid), 0 },
    { "open-gop", "bluray", 0, F(p.open_gop), 2 },
    { "open-gop", "1", 0, F(p.open_gop), 1 },
    // Booleans or numbers.
    { "scenecut", "false", 0, F(p.scenecut), 0 },
    { "scenecut", "0", 0, F(p.scenecut), 0 },
    { "scenecut", "55", 0, F(p.scenecut), 55 },
    { "scenecut", "1", 0, F(p.scenecut), 1 },
    { "scenecut", "true", -2, F(p.scenecut), 0 },
    { "no-scenecut", nullptr, 0, F(p.scenecut), 0 },
    { "b-adapt", "2", 0, F(p.b_adapt), 2 },
    { "b-adapt", "false", 0, F(p.b_adapt), 0 },
    { "b-adapt", nullptr, 0, F(p.b_adapt), 1 },
    { "chromaloc", "5", 0, F(p.chromaloc), 5 },
    { "chromaloc", "6", -2, F(p.chromaloc), 6 },
    { "chromaloc", "abc", -2, F(p.chromaloc), 0 },
    // Rate-control options choose their method.
    { "bitrate", "1000", 0, F(p.rc.bitrate * 10 + p.rc.rc_method), 10000 + VESK_RC_ABR },
    { "qp", "20", 0, F(p.rc.qp * 10 + p.rc.rc_method), 200 + VESK_RC_CQP },
    { "qp_constant", "0", 0, F(p.rc.qp * 10 + p.rc.rc_method), VESK_RC_CQP },
    { "qp-constant", "30", 0, F(p.rc.qp * 10 + p.rc.rc_method), 300 + VESK_RC_CQP },
    // Passes: bit 0 writes, bit 1 reads.
    { "pass", "1", 0, F(p.rc.b_stat_write * 10 + p.rc.b_stat_read), 10 },
    { "pass", "2", 0, F(p.rc.b_stat_write * 10 + p.rc.b_stat_read), 2 },
    { "pass", "3", 0, F(p.rc.b_stat_write * 10 + p.rc.b_stat_read), 12 },
    { "pass", "7", 0, F(p.rc.b_stat_write * 10 + p.rc.b_stat_read), 12 },
    { "pass", "-1", 0, F(p.rc.b_stat_write * 10 + p.rc.b_stat_read), 0 },
    // Partitions: tokens anywhere in the text.
    { "partitions", "p8x8,b8x8,i4x4", 0, F(p.analyse), 0x111 },
    { "analyse", "i8x8+p4x4", 0, F(p.analyse), 0x22 },
    { "partitions", "all", 0, F(p.analyse), 0xFFFFFFFFu },
    { "partitions", "none", 0, F(p.analyse), 0 },
    { "partitions", "anything", 0, F(p.analyse), 0 },
    // Matrices by name.
    { "cqm", "flat", 0, F(p.cqm_preset), 0 },
    { "cqm", "jvt", 0, F(p.cqm_preset), 1 },
    { "cqm4iy", "3,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16", 0, F(p.cqm_preset * 1000 + p.cqm4iy[0] * 100 + p.cqm4ic[0]),
      2000 + 300 + 16 },
    { "cqm4p", "0,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16", -2, F(p.cqm_preset), 2 },
    { "cqm4ic", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,256", -2, F(p.cqm4ic[14]), 15 },
    { "cqm4iy", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", -2, F(p.cqm4iy[0] * 100 + p.cqm4iy[1]), 116 },
};

#undef F

TEST(param_parse, sets_fields)
{
    for (const field_case &c : field_cases) {
        // The null check is needed because appending a null char pointer to a std::string is
        // undefined.
        SCOPED_TRACE(std::string(c.name) + " = " + (c.value ? c.value : "(none)"));
        // A new fixture for each row keeps values set by one row from hiding a failure in the
        // next.
        param_fixture f;
        EXPECT_EQ(f.parse(c.name, c.value), c.ret);
        // EXPECT rather than ASSERT, so the field is still checked when the return code is wrong.
        EXPECT_EQ(c.get(f.p), c.expected);
    }
}

TEST(param_parse, unknown_names_change_nothing)
{
    // Near misses of accepted names: "CABAC" differs only in case, "no" and "no-" have nothing
    // left after the negation prefix, "qp constant" has a space where a dash or underscore is
    // accepted, and "cabac " has a trailing space.
    const char *names[] = { "CABAC", "foo", "", "no", "no-", "qp constant", "nonexistent-option", "cabac ",
                            "a-name-much-longer-than-any-option-in-the-table" };
    for (const char *name : names) {
        SCOPED_TRACE(name);
        param_fixture f;
        EXPECT_EQ(f.parse(name, "1"), -1);
        // Compares raw bytes, so a write to any field shows up. It also needs vesk_param_default
        // to fill both sets identically, padding included.
        EXPECT_EQ(memcmp(&f.p, &f.defaults, sizeof(f.p)), 0);
    }
    param_fixture f;
    EXPECT_EQ(f.parse(nullptr, "1"), -1);
}

TEST(param_parse, pairs_and_rates)
{
    param_fixture f;
    EXPECT_EQ(f.parse("sar", "16:9"), 0);
    EXPECT_EQ(f.p.sar_width, 16);
    EXPECT_EQ(f.p.sar_height, 9);
    EXPECT_EQ(f.parse("sar", "40/33"), 0);
    EXPECT_EQ(f.p.sar_width, 40);
    EXPECT_EQ(f.p.sar_height, 33);
    // Only ':' and '/' are shown to separate the two numbers; an 'x' is refused. In the next case
    // the separator is right but the second number overflows an int.
    EXPECT_EQ(f.parse("sar", "16x9"), -2);
    EXPECT_EQ(f.parse("sar", "1:99999999999"), -2);

    // A single number is stored in thousandths: 29.97 * 1000 gives 29970 over 1000. A fraction is
    // kept as written, and 25 becomes 25000/1000 without being reduced.
    EXPECT_EQ(f.parse("fps", "29.97"), 0);
    EXPECT_EQ(f.p.fps_num, 29970u);
    EXPECT_EQ(f.p.fps_den, 1000u);
    EXPECT_EQ(f.parse("fps", "30000/1001"), 0);
    EXPECT_EQ(f.p.fps_num, 30000u);
    EXPECT_EQ(f.p.fps_den, 1001u);
    EXPECT_EQ(f.parse("fps", "25"), 0);
    EXPECT_EQ(f.p.fps_num, 25000u);
    EXPECT_EQ(f.p.fps_den, 1000u);
    // Negative or out-of-range rates are refused rather than wrapped.
    EXPECT_EQ(f.parse("fps", "-25/1"), -2);
    // 1e10 is already above the 32-bit unsigned maximum of about 4.29e9, before any scaling by
    // 1000.
    EXPECT_EQ(f.parse("fps", "1e10"), -2);
    EXPECT_EQ(f.parse("fps", "-1"), -2);
    // NaN compares false with every limit, so a check that only looks for values outside the range
    // would let it through.
    EXPECT_EQ(f.parse("fps", "nan"), -2);

    // The order is left, top, right, bottom, and all four are required: three values are refused,
    // and so is a negative one, which the unsigned fields could not hold.
    EXPECT_EQ(f.parse("crop-rect", "1,2,3,4"), 0);
    EXPECT_EQ(f.p.crop_left, 1u);
    EXPECT_EQ(f.p.crop_top, 2u);
    EXPECT_EQ(f.p.crop_right, 3u);
    EXPECT_EQ(f.p.crop_bottom, 4u);
    EXPECT_EQ(f.parse("crop-rect", "5,6,7"), -2);
    EXPECT_EQ(f.parse("crop-rect", "1,2,3,-4"), -2);
}

TEST(param_parse, deblock_forms)
{
    param_fixture f;
    // The steps share one fixture on purpose: each later form has to switch the filter back on, or
    // leave alone what an earlier one stored.
    EXPECT_EQ(f.parse("no-deblock", nullptr), 0);
    EXPECT_EQ(f.p.deblock_enabled, 0);
    // One number sets both offsets and enables the filter again after no-deblock.
    EXPECT_EQ(f.parse("deblock", "-1"), 0);
    EXPECT_EQ(f.p.deblock_enabled, 1);
    EXPECT_EQ(f.p.deblock_alpha, -1);
    EXPECT_EQ(f.p.deblock_beta, -1);
    // A boolean word changes only the enable flag; the -1 offsets from the previous step survive.
    EXPECT_EQ(f.parse("filter", "false"), 0);
    EXPECT_EQ(f.p.deblock_enabled, 0);
    EXPECT_EQ(f.p.deblock_alpha, -1);
    EXPECT_EQ(f.parse("deblock", "1:2"), 0);
    EXPECT_EQ(f.p.deblock_enabled, 1);
    EXPECT_EQ(f.p.deblock_alpha, 1);
    EXPECT_EQ(f.p.deblock_beta, 2);
    EXPECT_EQ(f.parse("deblock", "-3,4"), 0);
    EXPECT_EQ(f.p.deblock_alpha, -3);
    EXPECT_EQ(f.p.deblock_beta, 4);
    // A single number is an offset, not a boolean.
    EXPECT_EQ(f.parse("deblock", "0"), 0);
    EXPECT_EQ(f.p.deblock_enabled, 1);
    EXPECT_EQ(f.p.deblock_alpha, 0);
    // Neither a number, a pair nor a boolean word, so nothing is left to try.
    EXPECT_EQ(f.parse("deblock", "maybe"), -2);
}

TEST(param_parse, keyint_and_min_keyint)
{
    param_fixture f;
    EXPECT_EQ(f.parse("keyint", "infinite"), 0);
    EXPECT_EQ(f.p.keyint, 1 << 30);
    // The maximum is raised only when the minimum exceeds it; 300 is below 1 << 30, so keyint
    // stays infinite.
    EXPECT_EQ(f.parse("min-keyint", "300"), 0);
    EXPECT_EQ(f.p.min_keyint, 300);
    EXPECT_EQ(f.p.keyint, 1 << 30);
    EXPECT_EQ(f.parse("keyint", "250"), 0);
    // Now the minimum of 300 exceeds the maximum of 250 just set, and setting it lifts keyint to
    // 300.
    EXPECT_EQ(f.parse("keyint-min", "300"), 0);
    EXPECT_EQ(f.p.keyint, 300);
    // The word "infinite" is found anywhere in the text, not only as the whole value.
    EXPECT_EQ(f.parse("keyint", "an infinite gop"), 0);
    EXPECT_EQ(f.p.keyint, 1 << 30);
}

TEST(param_parse, psy_rd_forms)
{
    // Every row succeeds, even "abc", which stores zero for both strengths. ':', ',' and '|' all
    // separate the pair, and a missing or unreadable second number means zero.
    struct {
        const char *value;
        float rd, trellis;
    } cases[] = {
        { "1.0:0.15", 1.0f, 0.15f }, { "0.5,0.2", 0.5f, 0.2f }, { "0.8|0.1", 0.8f, 0.1f },
        { "0.7", 0.7f, 0.0f },       { "0.6:x", 0.6f, 0.0f },   { "abc", 0.0f, 0.0f },
        { "", 1.0f, 0.0f }, // an empty value keeps the rate-distortion strength
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        param_fixture f;
        // The default trellis strength is already zero, so it is first set to 0.5; otherwise a
        // parser that left the field alone would pass the rows expecting 0.
        f.p.psy_trellis_strength = 0.5f;
        EXPECT_EQ(f.parse("psy-rd", c.value), 0);
        EXPECT_EQ(f.p.psy_rd_strength, c.rd);
        EXPECT_EQ(f.p.psy_trellis_strength, c.trellis);
    }
}

TEST(param_parse, asm_flags)
{
    const uint32_t detected = vesk_cpu_detect();
    // A level name brings its lower levels with it: SSE2 alone gives 0x78, and adding SSSE3 gives
    // 0x678. A number replaces the whole mask, in decimal or hex, so "120" equals 0x78. When a
    // token fails, including the empty one after a trailing comma, the flags gathered so far stay
    // in p.cpu although the result is -2.
    struct {
        const char *value;
        int ret;
        uint32_t cpu;
    } cases[] = {
        { "0x78", 0, 0x78 },
        { "120", 0, 120 },
        { "SSE2,SSSE3", 0, 0x678 },
        { "sse4.1,cache64", 0, 0x2678 | VESK_CPU_CACHE64 },
        { "mmxext", 0, 0x18 },
        { "Slow_mod4_stack", 0, VESK_CPU_SLOW_MOD4_STACK },
        { "auto", 0, detected },
        { "true", 0, detected },
        { nullptr, 0, detected },
        { "false", 0, 0 },
        { "SSE2,bogus", -2, 0x78 },
        { "SSE2,", -2, 0x78 },
        { "1x", -2, 0 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(none)");
        param_fixture f;
        EXPECT_EQ(f.parse("asm", c.value), c.ret);
        EXPECT_EQ(f.p.cpu, c.cpu);
    }
    param_fixture f;
    EXPECT_EQ(f.parse("no-asm", nullptr), 0);
    EXPECT_EQ(f.p.cpu, 0u);
}

TEST(param_parse, matrix_lists)
{
    // Builds "1,2,...,16," first and the values 17 to 64 separately, then joins them. Both lists
    // end with a comma, which is accepted once enough values have been read.
    std::string list16, list64;
    for (int i = 1; i <= 64; i++)
        (i <= 16 ? list16 : list64) += std::to_string(i) + ",";
    list64 = list16 + list64;

    param_fixture f;
    EXPECT_EQ(f.parse("cqm4", list16.c_str()), 0);
    EXPECT_EQ(f.p.cqm_preset, 2);
    // One cqm4 list must fill all four 4x4 matrices, and cqm8 likewise both 8x8 ones.
    for (const uint8_t *m : { f.p.cqm4iy, f.p.cqm4ic, f.p.cqm4py, f.p.cqm4pc })
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(m[i], i + 1);
    EXPECT_EQ(f.parse("cqm8", list64.c_str()), 0);
    for (const uint8_t *m : { f.p.cqm8i, f.p.cqm8p })
        for (int i = 0; i < 64; i++)
            EXPECT_EQ(m[i], i + 1);

    // Fifteen values: refused, with fifteen bytes of every matrix already written.
    param_fixture g;
    EXPECT_EQ(g.parse("cqm4", "2,2,2,2,2,2,2,2,2,2,2,2,2,2,2"), -2);
    EXPECT_EQ(g.p.cqm_preset, 2);
    for (const uint8_t *m : { g.p.cqm4iy, g.p.cqm4ic, g.p.cqm4py, g.p.cqm4pc }) {
        for (int i = 0; i < 15; i++)
            EXPECT_EQ(m[i], 2);
        // The sixteenth entry was never reached, so it still holds its default of 16.
        EXPECT_EQ(m[15], 16);
    }
    // Sixteen values are enough for a 4x4 matrix but not for the 64 entries of an 8x8 one.
    EXPECT_EQ(g.parse("cqm8i", list16.c_str()), -2);

    uint8_t m[4] = {};
    // Spaces around a number are skipped, and text after the last wanted value is ignored. Here
    // the count is 4, so reading stops after 10. With "7,8," the third value is missing, which
    // fails.
    EXPECT_EQ(vesk_parse_cqm_list("7, 8 ,9,10 trailing", m, 4), 0);
    EXPECT_EQ(m[0], 7);
    EXPECT_EQ(m[1], 8);
    EXPECT_EQ(m[2], 9);
    EXPECT_EQ(m[3], 10);
    EXPECT_EQ(vesk_parse_cqm_list("7,8,", m, 4), -1);
    EXPECT_EQ(vesk_parse_cqm_list("7,99999999999,1,1", m, 4), -1);
}

TEST(param_parse, texts_are_copies)
{
    param_fixture f;
    std::string name = "first.log";
    EXPECT_EQ(f.parse("stats", name.c_str()), 0);
    // Changing the source after the parse exposes a parser that kept the caller's pointer.
    name[0] = 'X';
    EXPECT_STREQ(f.p.rc.psz_stat_out, "first.log");
    EXPECT_STREQ(f.p.rc.psz_stat_in, "first.log");
    // Both fields need their own allocation because the fixture frees each of them; one shared
    // copy would be freed twice.
    EXPECT_NE(f.p.rc.psz_stat_out, f.p.rc.psz_stat_in);

    // A name that is not a preset is taken as a file name, and the preset keeps its default of 0.
    EXPECT_EQ(f.parse("cqm", "my.cfg"), 0);
    EXPECT_STREQ(f.p.cqmfile, "my.cfg");
    EXPECT_EQ(f.p.cqm_preset, 0);
    EXPECT_EQ(f.parse("dump_yuv", "rec.yuv"), 0);
    EXPECT_STREQ(f.p.dump_yuv, "rec.yuv");
    EXPECT_EQ(f.parse("zones", "0,100,q=20"), 0);
    EXPECT_STREQ(f.p.rc.zones, "0,100,q=20");
    free(f.p.rc.zones);
    EXPECT_EQ(f.parse("zones", nullptr), -2);
}

} // namespace

// The options' texts are copied with strdup; this one, linked ahead of the C library's, fails
// while a test asks it to.
static bool g_strdup_fails = false;
// C linkage gives this the name the library's callers link to. It must allocate with malloc, since
// the fixture releases the copies with free.
extern "C" char *strdup(const char *s) noexcept
{
    if (g_strdup_fails)
        return nullptr;
    // Counts the terminating zero, so memcpy copies it too.
    const size_t n = strlen(s) + 1;
    char *copy = (char *)malloc(n);
    return copy ? (char *)memcpy(copy, s, n) : nullptr;
}

namespace {

// A text that cannot be copied fails the option instead of leaving it unset behind a success.
TEST(param_parse, text_that_cannot_be_copied_fails)
{
    for (const char *name : {"stats", "cqmfile", "dump-yuv", "zones"}) {
        param_fixture f;
        // The flag is raised only around the parse, so a strdup call made while reporting a result
        // still works.
        g_strdup_fails = true;
        // The value itself is acceptable to all four options, which leaves the failed copy as the
        // only reason for -2.
        const int r = f.parse(name, "x.txt");
        g_strdup_fails = false;
        EXPECT_EQ(r, -2) << name;
    }
}

TEST(param_parse, value_parsers)
{
    int err = 0;
    EXPECT_EQ(vesk_parse_int(" 12", &err), 12);
    EXPECT_EQ(err, 0);
    // Leading blanks are skipped but trailing ones are an error, and the number read so far is
    // still returned.
    EXPECT_EQ(vesk_parse_int("12 ", &err), 12);
    EXPECT_EQ(err, 1);
    // Cleared by hand after each expected failure, so the next zero check does not depend on a
    // successful parse clearing it.
    err = 0;
    EXPECT_EQ(vesk_parse_int("-0x10", &err), -16);
    EXPECT_EQ(err, 0);
    // One above INT_MAX: the result is clamped and the error flag raised.
    EXPECT_EQ(vesk_parse_int("2147483648", &err), INT_MAX);
    EXPECT_EQ(err, 1);
    err = 0;
    EXPECT_EQ(vesk_parse_real("2.5e1", &err), 25.0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(vesk_parse_real("", &err), 0.0);
    EXPECT_EQ(err, 1);
    err = 0;
    EXPECT_EQ(vesk_parse_bool("yes", &err), 1);
    EXPECT_EQ(vesk_parse_bool("no", &err), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(vesk_parse_bool("Yes", &err), 0);
    EXPECT_EQ(err, 1);

    // Starts at a value the lookup would not give, so the write is visible. Unlike the number
    // parsers, a failed lookup must leave the target untouched.
    int dst = 7;
    EXPECT_EQ(vesk_parse_enum("pal", vesk_vidformat_names, &dst), 0);
    EXPECT_EQ(dst, 1);
    EXPECT_EQ(vesk_parse_enum("Pal", vesk_vidformat_names, &dst), -1);
    EXPECT_EQ(dst, 1);
}

/****************************************************************************
 * Options string
 ****************************************************************************/

struct encoder_fixture
{
    vesk_encoder_t *h;
    vesk_param_t &p;

    // Members are initialised in declaration order, so h must stay declared before p, which binds
    // to storage inside it. The zeroed block gives every encoder field outside the parameters a
    // known value.
    encoder_fixture() : h((vesk_encoder_t *)calloc(1, sizeof(vesk_encoder_t))), p(h->param) { vesk_param_default(&p); }
    // Frees only the block itself, not texts the parameters point to. Tests may therefore aim
    // p.rc.zones at a literal or at a string they own.
    ~encoder_fixture() { free(h); }

    std::string options(int b_res = 0)
    {
        char *s = vesk_param_options_string(h, b_res);
        EXPECT_NE(s, nullptr);
        // A failed EXPECT does not stop the function, and building a std::string from null is
        // undefined, hence the fallback to an empty text.
        std::string r = s ? s : "";
        vesk_free(s);
        return r;
    }
};

// The pieces join into one line, so each ends with the space that separates it from the next. A
// changed default must be changed here as well.
const char default_options[] =
    "cabac=1 ref=3 deblock=1:0:0 analyse=0x3:0x113 me=hex subme=7 psy=1 psy_rd=1.00:0.00 mixed_ref=1 "
    "me_range=16 chroma_me=1 trellis=1 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 "
    "threads=0 sliced_threads=0 nr=0 decimate=1 interlaced=0 constrained_intra=0 bframes=3 b_pyramid=2 "
    "b_adapt=1 b_bias=0 direct=1 weightb=1 open_gop=0 weightp=2 keyint=250 keyint_min=0 scenecut=40 "
    "intra_refresh=0 rc_lookahead=40 rc=crf mbtree=1 crf=23.0 qcomp=0.60 qpmin=0 qpmax=51 qpstep=4 "
    "ip_ratio=1.40 aq=1:1.00";

TEST(param_options_string, defaults)
{
    encoder_fixture e;
    EXPECT_EQ(e.options(), default_options);

    e.p.width = 1920;
    e.p.height = 1080;
    e.p.timebase_num = 1;
    e.p.timebase_den = 25;
    // A nonzero argument puts the picture size, rates and bit depth in front of the same option
    // list.
    EXPECT_EQ(e.options(1), std::string("1920x1080 fps=25/1 timebase=1/25 bitdepth=8") + default_options);
}

TEST(param_options_string, configured_sets)
{
    // Options that do not apply are left out entirely, so each expected text also pins what must
    // be absent.
    struct {
        const char *what;
        void (*configure)(vesk_param_t &p);
        const char *expected;
    } cases[] = {
        { "lossless, no B-frames, no psy, infinite keyint",
          [](vesk_param_t &p) {
              p.rc.rc_method = VESK_RC_CQP;
              p.rc.qp = 0;
              p.rc.mbtree = 0;
              // Without B-frames the list goes straight from bframes=0 to weightp, skipping
              // b_pyramid through open_gop. Likewise psy=0 drops psy_rd.
              p.bframes = 0;
              p.psy = 0;
              p.analyse = 0;
              p.me = VESK_ME_TESA;
              // A negative setting is printed as weightp=0.
              p.weightp = -1;
              p.keyint = 1 << 30;
              // The expected text ends at qp=0: with a constant quantiser of 0, the zones, ratios
              // and AQ settings are not printed. The cast is needed because the field is not
              // const.
              p.rc.zones = (char *)"0,10,q=1";
          },
          "cabac=1 ref=3 deblock=1:0:0 analyse=0x3:0 me=tesa subme=7 psy=0 mixed_ref=1 me_range=16 chroma_me=1 "
          "trellis=1 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 threads=0 sliced_threads=0 "
          "nr=0 decimate=1 interlaced=0 constrained_intra=0 bframes=0 weightp=0 keyint=infinite keyint_min=0 "
          "scenecut=40 intra_refresh=0 rc=cqp mbtree=0 qp=0" },
        { "constant bitrate with VBV, slices, interlaced",
          [](vesk_param_t &p) {
              p.rc.rc_method = VESK_RC_ABR;
              p.rc.bitrate = 1000;
              // Equal to the bitrate, which is what turns the method's text from abr into cbr. A
              // nonzero maxrate also keeps rc_lookahead in the text although mbtree is off.
              p.rc.vbv_maxrate = 1000;
              p.rc.vbv_bufsize = 2000;
              // With mbtree off and B-frames in use, pb_ratio appears; the sets with mbtree on
              // omit it.
              p.rc.mbtree = 0;
              p.rc.rc_lookahead = 20;
              p.rc.aq_mode = 0;
              p.nal_hrd = 2;
              p.slices = 4;
              p.slice_max_mbs = 99;
              p.interlaced = 1;
              p.top_field_first = 0;
              p.threads = 6;
              // A zone count without a zone text prints the bare word "zones".
              p.rc.zone_count = 1;
          },
          "cabac=1 ref=3 deblock=1:0:0 analyse=0x3:0x113 me=hex subme=7 psy=1 psy_rd=1.00:0.00 mixed_ref=1 "
          "me_range=16 chroma_me=1 trellis=1 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 "
          "threads=6 sliced_threads=0 slices=4 slice_max_mbs=99 nr=0 decimate=1 interlaced=bff "
          "constrained_intra=0 bframes=3 b_pyramid=2 b_adapt=1 b_bias=0 direct=1 weightb=1 open_gop=0 "
          "weightp=2 keyint=250 keyint_min=0 scenecut=40 intra_refresh=0 rc_lookahead=20 rc=cbr mbtree=0 "
          "bitrate=1000 ratetol=1.0 qcomp=0.60 qpmin=0 qpmax=51 qpstep=4 vbv_maxrate=1000 vbv_bufsize=2000 "
          "ip_ratio=1.40 pb_ratio=1.30 aq=0 zones nal_hrd=cbr" },
        { "second pass, average bitrate",
          [](vesk_param_t &p) {
              p.rc.rc_method = VESK_RC_ABR;
              p.rc.bitrate = 500;
              // Reading statistics changes the method's text to 2pass and adds cplxblur and qblur.
              p.rc.b_stat_read = 2;
              p.fake_interlaced = 1;
              p.slice_max_size = 1500;
          },
          "cabac=1 ref=3 deblock=1:0:0 analyse=0x3:0x113 me=hex subme=7 psy=1 psy_rd=1.00:0.00 mixed_ref=1 "
          "me_range=16 chroma_me=1 trellis=1 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 "
          "threads=0 sliced_threads=0 slice_max_size=1500 nr=0 decimate=1 interlaced=fake constrained_intra=0 "
          "bframes=3 b_pyramid=2 b_adapt=1 b_bias=0 direct=1 weightb=1 open_gop=0 weightp=2 keyint=250 "
          "keyint_min=0 scenecut=40 intra_refresh=0 rc_lookahead=40 rc=2pass mbtree=1 bitrate=500 ratetol=1.0 "
          "qcomp=0.60 qpmin=0 qpmax=51 qpstep=4 cplxblur=20.0 qblur=0.5 ip_ratio=1.40 aq=1:1.00" },
        { "constant quality with VBV, tff",
          [](vesk_param_t &p) {
              p.rc.crf = 18.5f;
              p.rc.crf_max = 30.0f;
              // A VBV limit brings in crf_max and nal_hrd too, the latter printed as none because
              // it was left at its default.
              p.rc.vbv_maxrate = 5000;
              p.rc.vbv_bufsize = 5000;
              // top_field_first keeps its default of 1, so this prints tff.
              p.interlaced = 1;
              p.cabac = 0;
              p.deblock_alpha = -2;
              p.deblock_beta = 1;
              p.psy_trellis_strength = 0.15f;
          },
          "cabac=0 ref=3 deblock=1:-2:1 analyse=0x3:0x113 me=hex subme=7 psy=1 psy_rd=1.00:0.15 mixed_ref=1 "
          "me_range=16 chroma_me=1 trellis=1 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 "
          "threads=0 sliced_threads=0 nr=0 decimate=1 interlaced=tff constrained_intra=0 bframes=3 b_pyramid=2 "
          "b_adapt=1 b_bias=0 direct=1 weightb=1 open_gop=0 weightp=2 keyint=250 keyint_min=0 scenecut=40 "
          "intra_refresh=0 rc_lookahead=40 rc=crf mbtree=1 crf=18.5 qcomp=0.60 qpmin=0 qpmax=51 qpstep=4 "
          "vbv_maxrate=5000 vbv_bufsize=5000 crf_max=30.0 ip_ratio=1.40 aq=1:1.00 nal_hrd=none" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        encoder_fixture e;
        c.configure(e.p);
        EXPECT_EQ(e.options(), c.expected);
    }
}

TEST(param_options_string, long_zones_fit_and_oversized_text_fails)
{
    encoder_fixture e;
    std::string zones(5000, 'z');
    e.p.rc.zones = zones.data();
    std::string s = e.options();
    // 7 is the length of " zones=". The text exceeds 1000 bytes and still succeeds, so the room
    // provided must grow with the zones text.
    EXPECT_EQ(s.size(), strlen(default_options) + 7 + zones.size());
    EXPECT_EQ(s.compare(s.size() - zones.size() - 7, std::string::npos, " zones=" + zones), 0);

    // Values no validated set holds: the text does not fit its buffer and is refused whole.
    encoder_fixture big;
    vesk_param_t &p = big.p;
    p.rc.rc_method = VESK_RC_ABR;
    p.rc.b_stat_read = 2;
    p.rc.mbtree = 0;
    // Positive, so that the B-frame options stay in the text; the settings above likewise keep the
    // rate-control options in.
    p.bframes = INT_MAX;
    for (float *v : { &p.psy_rd_strength, &p.psy_trellis_strength, &p.rc.ratetol, &p.rc.qcomp, &p.rc.cplxblur,
                      &p.rc.qblur, &p.rc.ipratio, &p.rc.pbratio, &p.rc.aq_strength })
        *v = -FLT_MAX;
    // INT_MIN takes 11 characters, the most an int can need. The floats above are wider still:
    // -FLT_MAX with two decimals takes 43.
    for (int *v : { &p.ref, &p.subme, &p.merange, &p.trellis, &p.deadzone_inter, &p.deadzone_intra,
                    &p.chroma_qp_offset, &p.threads, &p.nr, &p.keyint, &p.min_keyint, &p.scenecut, &p.b_bias,
                    &p.rc.rc_lookahead, &p.rc.qpmin, &p.rc.qpmax, &p.rc.qpstep, &p.rc.bitrate,
                    &p.rc.vbv_maxrate, &p.rc.vbv_bufsize, &p.deblock_alpha, &p.deblock_beta })
        *v = INT_MIN;
    // Capture must begin before the call and end before the checks, so that the log holds this
    // call's message alone.
    testing::internal::CaptureStderr();
    char *t = vesk_param_options_string(big.h, 1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(t, nullptr);
    vesk_free(t);
    EXPECT_EQ(log, "vesk [error]: options string does not fit in 1000 bytes\n");
}

} // namespace
