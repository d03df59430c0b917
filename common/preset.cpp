// Speed presets, tunings, profile limits and the fast first pass.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "common/base.h"
#include "common/common.h"

namespace {

using param_change = void (*)(vesk_param_t *p);

// Turns preset, tuning and profile names into changes to an encoder parameter structure. Presets
// and tunings are tables that pair a name with a function editing the structure. The combined
// entry point loads the defaults, applies the preset and then the tunings, in that order because
// some tunings adjust values they find, such as adding B-frames or doubling references. The
// first-pass reduction and the profile limits are separate calls that work on a structure already
// filled in. Failures are returned as -1, and changes made before a failure stay in the structure.
struct preset_entry
{
    const char *name;
    param_change apply;
};

// The lambdas capture nothing, so they convert to plain function pointers and can sit in constexpr
// tables.
#define CHANGE [](vesk_param_t *p)

// In speed order: a preset may also be named by its position.
constexpr preset_entry presets[] = {
    { "ultrafast", CHANGE {
          p->ref = 1;
          p->scenecut = 0;
          p->deblock_enabled = 0;
          p->cabac = 0;
          p->bframes = 0;
          p->analyse_intra = 0;
          p->analyse = 0;
          p->transform_8x8 = 0;
          p->me = VESK_ME_DIA;
          p->subme = 0;
          p->rc.aq_mode = 0;
          p->mixed_refs = 0;
          p->trellis = 0;
          p->b_adapt = 0;
          p->rc.mbtree = 0;
          p->weightp = 0;
          p->weightb = 0;
          p->rc.rc_lookahead = 0;
      } },
    { "superfast", CHANGE {
          p->analyse = VESK_ANALYSE_I4X4 | VESK_ANALYSE_I8X8;
          p->me = VESK_ME_DIA;
          p->subme = 1;
          p->ref = 1;
          p->mixed_refs = 0;
          p->trellis = 0;
          p->rc.mbtree = 0;
          p->weightp = 1;
          p->rc.rc_lookahead = 0;
      } },
    { "veryfast", CHANGE {
          p->me = VESK_ME_HEX;
          p->subme = 2;
          p->ref = 1;
          p->mixed_refs = 0;
          p->trellis = 0;
          p->weightp = 1;
          p->rc.rc_lookahead = 10;
      } },
    { "faster", CHANGE {
          p->mixed_refs = 0;
          p->ref = 2;
          p->subme = 4;
          p->weightp = 1;
          p->rc.rc_lookahead = 20;
      } },
    { "fast", CHANGE {
          p->ref = 2;
          p->subme = 6;
          p->weightp = 1;
          p->rc.rc_lookahead = 30;
      } },
    { "medium", CHANGE { (void)p; } },
    { "slow", CHANGE {
          p->me = VESK_ME_UMH;
          p->subme = 8;
          p->ref = 5;
          p->b_adapt = 2;
          p->direct = VESK_DIRECT_AUTO;
          p->rc.rc_lookahead = 50;
      } },
    { "slower", CHANGE {
          p->me = VESK_ME_UMH;
          p->subme = 9;
          p->ref = 8;
          p->b_adapt = 2;
          p->direct = VESK_DIRECT_AUTO;
          p->analyse |= VESK_ANALYSE_P4X4;
          p->trellis = 2;
          p->rc.rc_lookahead = 60;
      } },
    { "veryslow", CHANGE {
          p->me = VESK_ME_UMH;
          p->subme = 10;
          p->merange = 24;
          p->ref = 16;
          p->b_adapt = 2;
          p->direct = VESK_DIRECT_AUTO;
          p->analyse |= VESK_ANALYSE_P4X4;
          p->trellis = 2;
          p->bframes = 8;
          p->rc.rc_lookahead = 60;
      } },
    { "placebo", CHANGE {
          p->me = VESK_ME_TESA;
          p->subme = 10;
          p->merange = 24;
          p->ref = 16;
          p->b_adapt = 2;
          p->direct = VESK_DIRECT_AUTO;
          p->analyse |= VESK_ANALYSE_P4X4;
          p->fast_pskip = 0;
          p->trellis = 2;
          p->bframes = 16;
          p->rc.rc_lookahead = 60;
      } },
};

// Twice the reference count, but at least one.
void double_ref(vesk_param_t *p) { p->ref = p->ref > 1 ? p->ref * 2 : 1; }

// One tuning. Unlike presets, several can be applied in one call, and the fields below decide how
// a name is matched and which tunings exclude each other.
struct tune_entry
{
    const char *name;
    int compared;  // leading characters of the name a tuning must match; 0 = all
    bool b_psy;    // only one psychovisual tuning applies
    param_change apply;
};

// Entries are searched in order and the first match wins. The 5 on stillimage makes "still" enough
// to select it.
constexpr tune_entry tunings[] = {
    { "film", 0, true, CHANGE {
          p->deblock_alpha = -1;
          p->deblock_beta = -1;
          p->psy_trellis_strength = 0.15f;
      } },
    { "animation", 0, true, CHANGE {
          p->bframes += 2;
          p->deblock_alpha = 1;
          p->deblock_beta = 1;
          p->psy_rd_strength = 0.4f;
          p->rc.aq_strength = 0.6f;
          double_ref(p);
      } },
    { "grain", 0, true, CHANGE {
          p->deblock_alpha = -2;
          p->deblock_beta = -2;
          p->psy_trellis_strength = 0.25f;
          p->dct_decimate = 0;
          p->rc.pbratio = 1.1f;
          p->rc.ipratio = 1.1f;
          p->rc.aq_strength = 0.5f;
          p->deadzone_inter = 6;
          p->deadzone_intra = 6;
          p->rc.qcomp = 0.8f;
      } },
    { "stillimage", 5, true, CHANGE {
          p->deblock_alpha = -3;
          p->deblock_beta = -3;
          p->psy_rd_strength = 2.0f;
          p->psy_trellis_strength = 0.7f;
          p->rc.aq_strength = 1.2f;
      } },
    { "psnr", 0, true, CHANGE {
          p->rc.aq_mode = 0;
          p->psy = 0;
      } },
    { "ssim", 0, true, CHANGE {
          p->rc.aq_mode = 2;
          p->psy = 0;
      } },
    { "fastdecode", 0, false, CHANGE {
          p->deblock_enabled = 0;
          p->cabac = 0;
          p->weightb = 0;
          p->weightp = 0;
      } },
    { "zerolatency", 0, false, CHANGE {
          p->rc.rc_lookahead = 0;
          p->sync_lookahead = 0;
          p->bframes = 0;
          p->sliced_threads = 1;
          p->vfr_input = 0;
          p->rc.mbtree = 0;
      } },
    { "touhou", 0, true, CHANGE {
          p->deblock_alpha = -1;
          p->deblock_beta = -1;
          p->psy_trellis_strength = 0.2f;
          double_ref(p);
          p->rc.aq_strength = 1.3f;
          if (p->analyse & VESK_ANALYSE_P8X8)
              p->analyse |= VESK_ANALYSE_P4X4;
      } },
};

#undef CHANGE

int apply_preset(vesk_param_t *p, const char *preset)
{
    // A string that is wholly a number within the table becomes the name at that position, so "5"
    // means medium. Anything else, such as "3x" or "10", stays as text and then matches no entry.
    const char *name = preset;
    char *end;
    long i = strtol(preset, &end, 10);
    if (end != preset && !*end && i >= 0 && i < (long)(sizeof(presets) / sizeof(presets[0])))
        name = presets[i].name;
    // Numeric choices pass through this loop too, as their name has been replaced; the comparison
    // ignores case.
    for (const preset_entry &e : presets)
        if (!strcasecmp(name, e.name)) {
            e.apply(p);
            return 0;
        }
    // Logs the caller's own text rather than the looked-up name.
    vesk_log(nullptr, VESK_LOG_ERROR, "invalid preset '%s'\n", preset);
    return -1;
}

const tune_entry *find_tune(const char *piece)
{
    // Only the first e.compared characters count, or the length of the table name when that is 0.
    // A piece that continues past that point still matches, so "grainy" selects grain.
    for (const tune_entry &e : tunings)
        if (!strncasecmp(piece, e.name, e.compared ? e.compared : strlen(e.name)))
            return &e;
    // The caller treats this as an invalid tuning and stops.
    return nullptr;
}

int apply_tune(vesk_param_t *p, const char *tune)
{
    size_t len = strlen(tune);
    // The allocation size is passed as an int, so this bound keeps len + 1 from overflowing it.
    if (len >= INT_MAX)
        return -1;
    // strtok_r writes terminators into the string it splits, so it needs a private copy of the
    // caller's const text.
    char *copy = (char *)vesk_malloc((int)len + 1);
    if (!copy)
        return -1;
    memcpy(copy, tune, len + 1);

    int ret = 0;
    bool b_psy_applied = false;
    char *state;
    // Runs of separators count as one, so an empty list applies nothing and returns 0. For
    // "film,grain+zerolatency", film is applied, grain is skipped with a warning, and zerolatency
    // is still applied.
    for (char *piece = strtok_r(copy, ",./-+", &state); piece; piece = strtok_r(nullptr, ",./-+", &state)) {
        const tune_entry *e = find_tune(piece);
        if (!e) {
            vesk_log(nullptr, VESK_LOG_ERROR, "invalid tune '%s'\n", piece);
            ret = -1;
            // Leaves the loop instead of returning so that the copy is freed below. Tunings
            // applied before the bad piece remain in effect.
            break;
        }
        // The first psychovisual tuning in the list wins; a later one is ignored but is not an
        // error.
        if (e->b_psy && b_psy_applied) {
            vesk_log(nullptr, VESK_LOG_WARNING, "only 1 psy tuning can be used: ignoring tune %s\n", piece);
            continue;
        }
        // Accumulates with |= so that a following non-psychovisual tuning does not clear the flag.
        b_psy_applied |= e->b_psy;
        e->apply(p);
    }
    vesk_free(copy);
    return ret;
}

} // namespace

int vesk_param_default_preset(vesk_param_t *param, const char *preset, const char *tune)
{
    // Resets the structure first, so settings the caller made earlier are lost; custom values
    // belong after this call.
    vesk_param_default(param);
    // A null preset or tune skips that step, and a failed preset returns before any tuning is
    // tried.
    if (preset && apply_preset(param, preset) < 0)
        return -1;
    if (tune && apply_tune(param, tune) < 0)
        return -1;
    return 0;
}

void vesk_param_apply_fast_first_pass(vesk_param_t *param)
{
    // Only a pass that writes statistics without reading any is reduced; a pass that reads them
    // keeps its full settings.
    if (!param->rc.b_stat_write || param->rc.b_stat_read)
        return;
    param->ref = 1;
    param->transform_8x8 = 0;
    param->analyse = 0;
    param->me = VESK_ME_DIA;
    // A cap rather than an assignment, so a preset that chose 0 or 1 is not made slower.
    if (param->subme > 2)
        param->subme = 2;
    param->trellis = 0;
    param->fast_pskip = 1;
}

int vesk_param_apply_profile(vesk_param_t *param, const char *profile)
{
    // No profile means no limits, and the lossless check at the end is skipped too.
    if (!profile)
        return 0;

    if (!strcasecmp(profile, "baseline")) {
        param->transform_8x8 = 0;
        param->cabac = 0;
        param->cqm_preset = 0;
        param->cqmfile = nullptr; // a matrix file read at open would need High
        param->bframes = 0;
        param->weightp = 0;
        // Interlacing is refused rather than switched off, unlike the tools above, which are
        // silently disabled. Those fields have already changed when this returns -1.
        if (param->interlaced) {
            vesk_log(nullptr, VESK_LOG_ERROR, "baseline profile doesn't support interlacing\n");
            return -1;
        }
        if (param->fake_interlaced) {
            vesk_log(nullptr, VESK_LOG_ERROR, "baseline profile doesn't support fake interlacing\n");
            return -1;
        }
    } else if (!strcasecmp(profile, "main")) {
        // Main drops the 8x8 transform and custom matrices but, unlike baseline, leaves CABAC,
        // B-frames and weighted prediction alone.
        param->transform_8x8 = 0;
        param->cqm_preset = 0;
        param->cqmfile = nullptr;
    } else if (strcasecmp(profile, "high") && strcasecmp(profile, "high10")) {
        // strcasecmp returns nonzero on a mismatch, so this is reached only when the name is
        // neither high nor high10; those two change no fields.
        vesk_log(nullptr, VESK_LOG_ERROR, "invalid profile: %s\n", profile);
        return -1;
    }

    // Lossless coding needs High 4:4:4 Predictive. A rate factor below 1 truncates to 0.
    const auto &rc = param->rc;
    // Runs for every accepted profile. A constant QP of 0 or a rate factor of 0.9 is rejected,
    // while a rate factor of 1.0 passes; other rate control methods are not tested here.
    if ((rc.rc_method == VESK_RC_CQP && rc.qp <= 0) || (rc.rc_method == VESK_RC_CRF && rc.crf < 1.0f)) {
        vesk_log(nullptr, VESK_LOG_ERROR, "%s profile doesn't support lossless\n", profile);
        return -1;
    }
    return 0;
}
