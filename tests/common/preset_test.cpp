// Presets, tunings, profile limits and the fast first pass.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "common/common.h"

namespace {

// The comparison covers each byte of the struct, so a pointer member such as cqmfile counts by its
// address and not by the text it points to. One field changed by mistake is enough to make a test
// fail.
bool same(const vesk_param_t &a, const vesk_param_t &b) { return !memcmp(&a, &b, sizeof(a)); }

// Gives the common starting point for expected values. Tests alter a copy of this and compare it
// whole, which also proves that the fields they did not alter kept their defaults.
vesk_param_t defaults()
{
    vesk_param_t p;
    vesk_param_default(&p);
    return p;
}

// Runs f with standard error captured and returns what it printed.
template <typename F>
std::string logged(F f)
{
    // GoogleTest allows one standard error capture at a time, so f must not call logged itself.
    // Failed expectations inside f go to standard output and do not end up in the returned text.
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// Every field a preset touches, in one row per preset.
struct preset_row
{
    // The rows of preset_rows are initialised by position, so the members below must stay in the
    // order of the table's columns. A new field needs its place here, a value in each row and an
    // assignment in apply_row.
    const char *name;
    int ref, scenecut, deblock, cabac, bframes;
    uint32_t analyse_intra, analyse;
    int transform_8x8, me, subme, aq_mode, mixed_refs, trellis, b_adapt, mbtree, weightp, weightb, lookahead,
        direct, merange, fast_pskip;
};

// ANA leaves out the P4x4 bit, which the rows from slower on add with ANA | P4. The superfast row
// uses a plain 3, the two lowest bits of ANA.
constexpr uint32_t P4 = VESK_ANALYSE_P4X4, ANA = 0x113;
constexpr int SP = VESK_DIRECT_SPATIAL, AU = VESK_DIRECT_AUTO;

// clang-format off
const preset_row preset_rows[] = {
    //            ref cut dbk cab  bf ana_i ana     8x8 me            sub aq mix tre bad mbt wp wb la  dir mer fps
    { "ultrafast",  1,  0, 0,  0,  0, 0,    0,        0, VESK_ME_DIA,   0, 0,  0,  0,  0,  0, 0, 0,  0, SP, 16, 1 },
    { "superfast",  1, 40, 1,  1,  3, 3,    3,        1, VESK_ME_DIA,   1, 1,  0,  0,  1,  0, 1, 1,  0, SP, 16, 1 },
    { "veryfast",   1, 40, 1,  1,  3, 3,    ANA,      1, VESK_ME_HEX,   2, 1,  0,  0,  1,  1, 1, 1, 10, SP, 16, 1 },
    { "faster",     2, 40, 1,  1,  3, 3,    ANA,      1, VESK_ME_HEX,   4, 1,  0,  1,  1,  1, 1, 1, 20, SP, 16, 1 },
    { "fast",       2, 40, 1,  1,  3, 3,    ANA,      1, VESK_ME_HEX,   6, 1,  1,  1,  1,  1, 1, 1, 30, SP, 16, 1 },
    { "medium",     3, 40, 1,  1,  3, 3,    ANA,      1, VESK_ME_HEX,   7, 1,  1,  1,  1,  1, 2, 1, 40, SP, 16, 1 },
    { "slow",       5, 40, 1,  1,  3, 3,    ANA,      1, VESK_ME_UMH,   8, 1,  1,  1,  2,  1, 2, 1, 50, AU, 16, 1 },
    { "slower",     8, 40, 1,  1,  3, 3,    ANA | P4, 1, VESK_ME_UMH,   9, 1,  1,  2,  2,  1, 2, 1, 60, AU, 16, 1 },
    { "veryslow",  16, 40, 1,  1,  8, 3,    ANA | P4, 1, VESK_ME_UMH,  10, 1,  1,  2,  2,  1, 2, 1, 60, AU, 24, 1 },
    { "placebo",   16, 40, 1,  1, 16, 3,    ANA | P4, 1, VESK_ME_TESA, 10, 1,  1,  2,  2,  1, 2, 1, 60, AU, 24, 0 },
};
// clang-format on

void apply_row(vesk_param_t &p, const preset_row &r)
{
    // The row is written over the defaults, so a preset that changed a field outside this list
    // would make the comparison in same fail.
    p.ref = r.ref;
    p.scenecut = r.scenecut;
    p.deblock_enabled = r.deblock;
    p.cabac = r.cabac;
    p.bframes = r.bframes;
    p.analyse_intra = r.analyse_intra;
    p.analyse = r.analyse;
    p.transform_8x8 = r.transform_8x8;
    p.me = r.me;
    p.subme = r.subme;
    p.rc.aq_mode = r.aq_mode;
    p.mixed_refs = r.mixed_refs;
    p.trellis = r.trellis;
    p.b_adapt = r.b_adapt;
    p.rc.mbtree = r.mbtree;
    p.weightp = r.weightp;
    p.weightb = r.weightb;
    p.rc.rc_lookahead = r.lookahead;
    p.direct = r.direct;
    p.merange = r.merange;
    p.fast_pskip = r.fast_pskip;
}

TEST(preset, every_preset_by_name_and_number)
{
    // The index doubles as the preset's number, so the order of the rows is under test too: "0"
    // must give ultrafast, "5" medium and "9" placebo.
    for (int i = 0; i < 10; i++) {
        const preset_row &r = preset_rows[i];
        SCOPED_TRACE(r.name);
        vesk_param_t expected = defaults();
        apply_row(expected, r);

        // Upper-case spellings such as "ULTRAFAST" check that case does not matter. The string
        // lives outside the inner loop because that loop holds only a pointer to its characters.
        std::string upper = r.name;
        for (char &c : upper)
            c = (char)toupper(c);
        const std::string number = std::to_string(i);
        for (const char *name : { r.name, upper.c_str(), number.c_str() }) {
            // Nothing is set here before the call, so the call has to fill in the defaults itself
            // before it applies the preset.
            vesk_param_t p;
            EXPECT_EQ(vesk_param_default_preset(&p, name, nullptr), 0) << name;
            EXPECT_TRUE(same(p, expected)) << name;
        }
    }
}

TEST(preset, refused_names)
{
    // "10" is one past the last number, "7x" is a number with a tail, and "mediumm" shows that
    // preset names match in full, unlike tunings. An empty name is refused, while a null one
    // further down is accepted.
    for (const char *name : { "10", "-1", "mediumm", "", "7x", "fastest" }) {
        SCOPED_TRACE(name);
        vesk_param_t p;
        std::string log = logged([&] { EXPECT_EQ(vesk_param_default_preset(&p, name, nullptr), -1); });
        EXPECT_EQ(log, "vesk [error]: invalid preset '" + std::string(name) + "'\n");
        // Even a refused name leaves a complete set of defaults behind, although p held nothing
        // defined before the call.
        EXPECT_TRUE(same(p, defaults()));
    }
    vesk_param_t p;
    EXPECT_EQ(vesk_param_default_preset(&p, nullptr, nullptr), 0);
    EXPECT_TRUE(same(p, defaults()));
}

struct tune_case
{
    const char *tune;
    // The lambdas in the table capture nothing, which is what lets them convert to this plain
    // function pointer.
    void (*expect)(vesk_param_t &p); // the changes to the medium preset
};

const tune_case tune_cases[] = {
    { "film", [](vesk_param_t &p) {
          p.deblock_alpha = p.deblock_beta = -1;
          p.psy_trellis_strength = 0.15f;
      } },
    { "animation", [](vesk_param_t &p) {
          // Relative to medium this is two more B-frames (3 + 2) and twice the references (3 * 2).
          // The test stacks_on_the_preset shows the same rule on placebo.
          p.bframes = 5;
          p.deblock_alpha = p.deblock_beta = 1;
          p.psy_rd_strength = 0.4f;
          p.rc.aq_strength = 0.6f;
          p.ref = 6;
      } },
    { "grain", [](vesk_param_t &p) {
          p.deblock_alpha = p.deblock_beta = -2;
          p.psy_trellis_strength = 0.25f;
          p.dct_decimate = 0;
          p.rc.pbratio = 1.1f;
          p.rc.ipratio = 1.1f;
          p.rc.aq_strength = 0.5f;
          p.deadzone_inter = p.deadzone_intra = 6;
          p.rc.qcomp = 0.8f;
      } },
    { "stillimage", [](vesk_param_t &p) {
          p.deblock_alpha = p.deblock_beta = -3;
          p.psy_rd_strength = 2.0f;
          p.psy_trellis_strength = 0.7f;
          p.rc.aq_strength = 1.2f;
      } },
    { "psnr", [](vesk_param_t &p) {
          p.rc.aq_mode = 0;
          p.psy = 0;
      } },
    { "ssim", [](vesk_param_t &p) {
          p.rc.aq_mode = 2;
          p.psy = 0;
      } },
    { "fastdecode", [](vesk_param_t &p) {
          p.deblock_enabled = p.cabac = p.weightb = p.weightp = 0;
      } },
    { "zerolatency", [](vesk_param_t &p) {
          p.rc.rc_lookahead = p.sync_lookahead = p.bframes = 0;
          p.sliced_threads = 1;
          p.vfr_input = p.rc.mbtree = 0;
      } },
    { "touhou", [](vesk_param_t &p) {
          p.deblock_alpha = p.deblock_beta = -1;
          p.psy_trellis_strength = 0.2f;
          // The 6 is medium's 3 references doubled, not a fixed number: ultrafast with this tuning
          // keeps its single reference.
          p.ref = 6;
          p.rc.aq_strength = 1.3f;
          p.analyse |= VESK_ANALYSE_P4X4;
      } },
};

TEST(tune, each_tuning_on_medium)
{
    for (const tune_case &c : tune_cases) {
        SCOPED_TRACE(c.tune);
        // The defaults can stand for medium here, because the medium row of preset_rows yields the
        // same values.
        vesk_param_t expected = defaults();
        c.expect(expected);
        vesk_param_t p;
        std::string log = logged([&] { EXPECT_EQ(vesk_param_default_preset(&p, "medium", c.tune), 0); });
        EXPECT_EQ(log, "");
        EXPECT_TRUE(same(p, expected));
    }
}

const tune_case &tune_named(const char *name)
{
    for (const tune_case &c : tune_cases)
        if (!strcmp(c.tune, name))
            return c;
    // An unknown name fails the running test, but a valid reference must still be returned, so the
    // first entry serves as a filler.
    ADD_FAILURE() << name;
    return tune_cases[0];
}

TEST(tune, lists_of_tunings)
{
    struct {
        const char *tune;
        // Entries left out of the initialiser are null, and the loop below skips them. In
        // "FilmGrain" the whole piece is matched by its beginning, so it selects film and not
        // grain.
        const char *applied[2];
    } cases[] = {
        // Pieces match by their beginning; "still" is enough for stillimage.
        { "FilmGrain", { "film" } },
        { "stillness", { "stillimage" } },
        // Non-psychovisual tunings combine with one psychovisual tuning; empty pieces are skipped.
        { "grain+fastdecode", { "grain", "fastdecode" } },
        { "zerolatency.psnr", { "zerolatency", "psnr" } },
        { ",,/PSNR-+", { "psnr" } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tune);
        vesk_param_t expected = defaults();
        for (const char *name : c.applied)
            if (name)
                tune_named(name).expect(expected);
        vesk_param_t p;
        // With a null preset the tunings are applied directly to the defaults.
        std::string log = logged([&] { EXPECT_EQ(vesk_param_default_preset(&p, nullptr, c.tune), 0); });
        EXPECT_EQ(log, "");
        EXPECT_TRUE(same(p, expected));
    }
}

TEST(tune, stacks_on_the_preset)
{
    // The same p goes through all three calls. Each must start again from the defaults, otherwise
    // the 32 references left by placebo would show up in the ultrafast result.
    vesk_param_t p;
    EXPECT_EQ(vesk_param_default_preset(&p, "placebo", "animation"), 0);
    // Placebo has 16 B-frames and 16 references, so animation gives 16 + 2 = 18 and 16 * 2 = 32.
    EXPECT_EQ(p.bframes, 18);
    EXPECT_EQ(p.ref, 32);

    // A single reference stays single; touhou adds P4x4 only where P8x8 is searched.
    EXPECT_EQ(vesk_param_default_preset(&p, "ultrafast", "touhou"), 0);
    EXPECT_EQ(p.ref, 1);
    EXPECT_EQ(p.analyse, 0u);
    EXPECT_EQ(vesk_param_default_preset(&p, "superfast", "touhou"), 0);
    // Superfast's analyse value of 3 has no P8x8 search, so touhou's extra bit is withheld and the
    // value stays as the preset set it.
    EXPECT_EQ(p.analyse, 3u);
}

TEST(tune, second_psy_tuning_is_ignored_with_a_warning)
{
    vesk_param_t p, film;
    EXPECT_EQ(vesk_param_default_preset(&film, nullptr, "film"), 0);
    // The first psychovisual tuning in the list wins. The second costs a warning but not the call,
    // which still returns 0.
    std::string log = logged([&] { EXPECT_EQ(vesk_param_default_preset(&p, nullptr, "film,grain"), 0); });
    EXPECT_EQ(log, "vesk [warning]: only 1 psy tuning can be used: ignoring tune grain\n");
    EXPECT_TRUE(same(p, film));
}

TEST(tune, refused_pieces)
{
    // "fast" is only the beginning of fastdecode.
    for (const char *tune : { "fast", "films,bogus", "stil" }) {
        // "stil" falls one letter short of the accepted "still". In "films,bogus" the first piece
        // passes as film, so the error has to name only the second one.
        SCOPED_TRACE(tune);
        vesk_param_t p;
        std::string log = logged([&] { EXPECT_EQ(vesk_param_default_preset(&p, "medium", tune), -1); });
        std::string piece = strchr(tune, ',') ? "bogus" : tune;
        EXPECT_EQ(log, "vesk [error]: invalid tune '" + piece + "'\n");
    }
    // Tunings before the refused piece stay applied.
    vesk_param_t p;
    logged([&] { EXPECT_EQ(vesk_param_default_preset(&p, nullptr, "psnr,bogus"), -1); });
    EXPECT_EQ(p.psy, 0);
    EXPECT_EQ(p.rc.aq_mode, 0);
}

TEST(profile, limits)
{
    vesk_param_t p = defaults();
    // A null profile means no limit: the call succeeds and changes nothing.
    EXPECT_EQ(vesk_param_apply_profile(&p, nullptr), 0);
    EXPECT_TRUE(same(p, defaults()));

    // Neither High nor High 10 restricts anything the defaults use, so the settings must come back
    // unchanged, whatever the case of the name.
    for (const char *name : { "high", "High", "high10", "HIGH10" }) {
        p = defaults();
        EXPECT_EQ(vesk_param_apply_profile(&p, name), 0) << name;
        EXPECT_TRUE(same(p, defaults())) << name;
    }

    p = defaults();
    p.cqm_preset = 1;
    EXPECT_EQ(vesk_param_apply_profile(&p, "Main"), 0);
    // Only transform_8x8 differs from the defaults here, so the comparison also demands that
    // cqm_preset was put back from 1 to its default.
    vesk_param_t expected = defaults();
    expected.transform_8x8 = 0;
    EXPECT_TRUE(same(p, expected));

    // A matrix file named on the command line must not lift the stream to High either.
    char file[] = "matrices.cfg";
    p = defaults();
    // Because same compares addresses, the check passes only if the pointer to this local array
    // has been removed from the settings.
    p.cqmfile = file;
    EXPECT_EQ(vesk_param_apply_profile(&p, "main"), 0);
    EXPECT_TRUE(same(p, expected));

    p = defaults();
    p.cqm_preset = 2;
    p.cqmfile = file;
    EXPECT_EQ(vesk_param_apply_profile(&p, "baseline"), 0);
    // Baseline's limits come on top of Main's: expected already has transform_8x8 off and now
    // loses cabac, B-frames and weighted P prediction as well.
    expected.cabac = expected.bframes = expected.weightp = 0;
    EXPECT_TRUE(same(p, expected));
}

TEST(profile, refusals)
{
    struct {
        const char *profile;
        void (*configure)(vesk_param_t &p);
        // The profile name is printed as the caller typed it, hence "High" with a capital. For
        // constant QP, 0 and negative values both count as lossless; for the rate factor it is
        // anything below 1, such as 0.999.
        const char *message;
    } cases[] = {
        { "baseline", [](vesk_param_t &p) { p.interlaced = 1; }, "baseline profile doesn't support interlacing\n" },
        { "baseline", [](vesk_param_t &p) { p.fake_interlaced = 1; },
          "baseline profile doesn't support fake interlacing\n" },
        { "main444", [](vesk_param_t &) {}, "invalid profile: main444\n" },
        { "main", [](vesk_param_t &p) { p.rc.crf = 0.5f; }, "main profile doesn't support lossless\n" },
        { "High", [](vesk_param_t &p) { p.rc.crf = 0.999f; }, "High profile doesn't support lossless\n" },
        { "high10", [](vesk_param_t &p) {
              p.rc.rc_method = VESK_RC_CQP;
              p.rc.qp = 0;
          }, "high10 profile doesn't support lossless\n" },
        { "baseline", [](vesk_param_t &p) {
              p.rc.rc_method = VESK_RC_CQP;
              p.rc.qp = -3;
          }, "baseline profile doesn't support lossless\n" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        vesk_param_t p = defaults();
        c.configure(p);
        std::string log = logged([&] { EXPECT_EQ(vesk_param_apply_profile(&p, c.profile), -1); });
        EXPECT_EQ(log, std::string("vesk [error]: ") + c.message);
    }

    // The settings made before the refusal stay.
    vesk_param_t p = defaults();
    p.interlaced = 1;
    logged([&] { vesk_param_apply_profile(&p, "baseline"); });
    // The defaults have cabac on and 3 B-frames, so these zeros can only come from the refused
    // call.
    EXPECT_EQ(p.cabac, 0);
    EXPECT_EQ(p.bframes, 0);
}

TEST(profile, lossy_settings_pass)
{
    struct {
        // The qp and crf values that a method does not use must be ignored. The bitrate row has
        // both at 0 and still passes, and the QP row passes with a crf of 0.
        int method, qp;
        float crf;
    } cases[] = {
        { VESK_RC_ABR, 0, 0.0f },  // the bitrate method is never lossless
        { VESK_RC_CRF, 0, 1.0f },  // a rate factor of 1 is not below 1
        { VESK_RC_CQP, 1, 0.0f },
    };
    for (const auto &c : cases) {
        vesk_param_t p = defaults();
        p.rc.rc_method = c.method;
        p.rc.qp = c.qp;
        p.rc.crf = c.crf;
        EXPECT_EQ(vesk_param_apply_profile(&p, "high"), 0) << c.method;
    }
}

TEST(fast_first_pass, only_for_a_writing_first_pass)
{
    vesk_param_t p;
    EXPECT_EQ(vesk_param_default_preset(&p, "placebo", nullptr), 0);
    vesk_param_t placebo = p;

    // No statistics are being written yet, so the call must leave the placebo settings alone.
    vesk_param_apply_fast_first_pass(&p);
    EXPECT_TRUE(same(p, placebo));

    p.rc.b_stat_write = 1;
    // A pass that reads statistics as well as writing them is not a first pass, so it keeps its
    // full settings.
    p.rc.b_stat_read = 2;
    vesk_param_t reading = p;
    vesk_param_apply_fast_first_pass(&p);
    EXPECT_TRUE(same(p, reading));

    p.rc.b_stat_read = 0;
    // Copied from the placebo settings, so whatever is not overridden below, such as merange 24,
    // must survive the call.
    vesk_param_t expected = p;
    expected.ref = 1;
    expected.transform_8x8 = 0;
    expected.analyse = 0;
    expected.me = VESK_ME_DIA;
    expected.subme = 2;
    expected.trellis = 0;
    expected.fast_pskip = 1;
    vesk_param_apply_fast_first_pass(&p);
    EXPECT_TRUE(same(p, expected));

    // The sub-pixel level is capped at 2, not set to 2: placebo's 10 came down to 2 above, while a
    // level of 1 stays 1.
    p.subme = 1;
    vesk_param_apply_fast_first_pass(&p);
    EXPECT_EQ(p.subme, 1);
}

} // namespace
