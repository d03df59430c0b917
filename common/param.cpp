// Parameter defaults, setting parameters by name and the options string.
#include "common/param.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "common/base.h"
#include "common/common.h"
#include "common/cpu.h"

// Fills a parameter set with defaults, changes single fields from name and value text, and prints
// the settings back as one line of text. vesk_param_parse normalises the name, finds it in a table
// and calls that row's handler, which reads the value through small parsers and reports trouble in
// a shared parse_state. Errors accumulate there and become the return code at the end, so a
// refused option may already have changed its field. Defaults must be set first, because some
// handlers keep or compare with the existing values. The name lists serve both directions, with a
// name's position being the stored number.
const char *const vesk_b_pyramid_names[] = { "none", "strict", "normal", nullptr };
const char *const vesk_direct_pred_names[] = { "none", "spatial", "temporal", "auto", nullptr };
const char *const vesk_motion_est_names[] = { "dia", "hex", "umh", "esa", "tesa", nullptr };
const char *const vesk_overscan_names[] = { "undef", "show", "crop", nullptr };
const char *const vesk_vidformat_names[] = { "component", "pal", "ntsc", "secam", "mac", "undef", nullptr };
const char *const vesk_fullrange_names[] = { "off", "on", nullptr };
// H.264 Annex E, Tables E-3, E-4 and E-5
const char *const vesk_colorprim_names[] = { "", "bt709", "undef", "", "bt470m", "bt470bg", "smpte170m",
                                             "smpte240m", "film", nullptr };
// The position is the stored code, so "linear" gives 8. Inserting or reordering names would change
// what existing numbers mean, and the closing null ends the search.
const char *const vesk_transfer_names[] = { "", "bt709", "undef", "", "bt470m", "bt470bg", "smpte170m",
                                            "smpte240m", "linear", "log100", "log316", nullptr };
const char *const vesk_colmatrix_names[] = { "GBR", "bt709", "undef", "", "fcc", "bt470bg", "smpte170m",
                                             "smpte240m", "YCgCo", nullptr };
const char *const vesk_open_gop_names[] = { "none", "normal", "bluray", nullptr };
const char *const vesk_nal_hrd_names[] = { "none", "vbr", "cbr", nullptr };

/****************************************************************************
 * Parameter defaults
 ****************************************************************************/

void vesk_param_default(vesk_param_t *param)
{
    // Clearing comes first so that fields not set below are zero or null, among them threads,
    // where 0 is also what "auto" stores.
    memset(param, 0, sizeof(*param));

    // CPU and threads
    param->cpu = vesk_cpu_detect();
    param->deterministic = 1;
    // The same value that the text "auto" gives this option.
    param->sync_lookahead = -1;

    // Video properties
    param->csp = VESK_CSP_I420;
    param->level = -1;

    // Video usability information
    param->videoformat = 5; // undef
    // Index 2 is "undef" in each of the three colour name lists.
    param->colorprim = 2;
    param->transfer = 2;
    param->colormatrix = 2;

    // Bitstream
    param->ref = 3;
    param->keyint = 250;
    param->scenecut = 40;
    param->bframes = 3;
    param->b_adapt = 1;
    param->b_pyramid = VESK_B_PYRAMID_NORMAL;
    param->deblock_enabled = 1;
    param->cabac = 1;
    // The matrix entries are single bytes, so memset can give each coefficient the value 16, which
    // makes the matrices flat.
    memset(param->cqm4iy, 16, sizeof(param->cqm4iy));
    memset(param->cqm4ic, 16, sizeof(param->cqm4ic));
    memset(param->cqm4py, 16, sizeof(param->cqm4py));
    memset(param->cqm4pc, 16, sizeof(param->cqm4pc));
    memset(param->cqm8i, 16, sizeof(param->cqm8i));
    memset(param->cqm8p, 16, sizeof(param->cqm8p));

    // Logging
    param->log_callback = vesk_log_default;
    param->log = VESK_LOG_INFO;

    // Analysis
    param->analyse_intra = VESK_ANALYSE_I4X4 | VESK_ANALYSE_I8X8;
    param->analyse = VESK_ANALYSE_I4X4 | VESK_ANALYSE_I8X8 | VESK_ANALYSE_P8X8 | VESK_ANALYSE_B8X8;
    param->transform_8x8 = 1;
    param->weightp = 2;
    param->weightb = 1;
    param->direct = VESK_DIRECT_SPATIAL;
    param->me = VESK_ME_HEX;
    param->merange = 16;
    param->mvrange = -1;
    param->mvrange_thread = -1;
    param->subme = 7;
    param->chroma_me = 1;
    param->mixed_refs = 1;
    param->trellis = 1;
    param->fast_pskip = 1;
    param->dct_decimate = 1;
    param->psy_rd_strength = 1.0f;
    param->psy_trellis_strength = 0.0f;
    param->psy = 1;
    param->deadzone_inter = 21;
    param->deadzone_intra = 11;

    // Rate control; the statistics names point at constant text, never released.
    param->rc.rc_method = VESK_RC_CRF;
    param->rc.qp = 23;
    param->rc.qpmin = 0;
    param->rc.qpmax = 51;
    param->rc.qpstep = 4;
    param->rc.crf = 23.0f;
    param->rc.crf_max = 0.0f;
    param->rc.ratetol = 1.0f;
    param->rc.vbv_init = 0.9f;
    param->rc.ipratio = 1.4f;
    param->rc.pbratio = 1.3f;
    param->rc.aq_mode = 1;
    param->rc.aq_strength = 1.0f;
    param->rc.mbtree = 1;
    param->rc.rc_lookahead = 40;
    param->rc.psz_stat_out = const_cast<char *>("vesk_2pass.log");
    param->rc.psz_stat_in = const_cast<char *>("vesk_2pass.log");
    param->rc.qcomp = 0.6f;
    param->rc.qblur = 0.5f;
    param->rc.cplxblur = 20.0f;

    // Muxing and timing
    param->repeat_headers = 1;
    param->annexb = 1;
    param->vfr_input = 1;
    param->fps_num = 25;
    param->fps_den = 1;
    param->top_field_first = 1;
}

/****************************************************************************
 * Value parsers
 ****************************************************************************/

int vesk_parse_int(const char *arg, int *b_error)
{
    // Base 0 accepts hexadecimal and octal forms: "0x10" is 16 and "010" is 8. Trailing text is an
    // error, yet the number before it is still returned, so "12abc" gives 12 with the flag set.
    // The flag is not cleared here, so callers start it at zero and may share it between calls.
    char *end;
    errno = 0;
    long v = strtol(arg, &end, 0);
    if (end == arg || *end)
        *b_error = 1;
    // strtol returns its own limit on overflow with the sign kept, so the clamp can pick the right
    // end. 3000000000 becomes INT_MAX with the error set.
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN) {
        *b_error = 1;
        v = v < 0 ? INT_MIN : INT_MAX;
    }
    return (int)v;
}

double vesk_parse_real(const char *arg, int *b_error)
{
    // Unlike the integer parser this does not clamp: "1e999" returns infinity with the error set,
    // and callers that go on to convert the value must check its range themselves.
    char *end;
    errno = 0;
    double v = strtod(arg, &end);
    if (end == arg || *end)
        *b_error = 1;
    // Infinities and NaN (strtod reads "inf" and "nan", and overflows to infinity) are no values
    // of any setting.
    if (!std::isfinite(v))
        *b_error = 1;
    return v;
}

int vesk_parse_bool(const char *arg, int *b_error)
{
    // The match is exact and case-sensitive, so "True" or "2" is an error. The result 0 is then no
    // answer in itself, and the flag must be looked at.
    if (!strcmp(arg, "1") || !strcmp(arg, "true") || !strcmp(arg, "yes"))
        return 1;
    if (!strcmp(arg, "0") || !strcmp(arg, "false") || !strcmp(arg, "no"))
        return 0;
    *b_error = 1;
    return 0;
}

int vesk_parse_enum(const char *arg, const char *const *names, int *dst)
{
    // The first match wins, and without a match dst keeps its old value, which callers rely on to
    // leave a setting alone. The return value is 0 for success, the reverse of a truth value.
    for (int i = 0; names[i]; i++)
        if (!strcmp(arg, names[i])) {
            *dst = i;
            return 0;
        }
    return -1;
}

// Conversions of one number the way sscanf's "%d", "%u" and "%f" read it (leading
// blanks skipped), except that a number out of the destination's range, or a
// negative one for "%u", is not read at all. Advance s past the number on success.
static bool scan_one(const char *&s, int *v)
{
    // Base 10 is fixed here, so "010" reads as 10, unlike in vesk_parse_int. On failure neither s
    // nor the destination changes.
    char *end;
    errno = 0;
    long x = strtol(s, &end, 10);
    if (end == s || errno == ERANGE || x > INT_MAX || x < INT_MIN)
        return false;
    *v = (int)x;
    s = end;
    return true;
}

static bool scan_one(const char *&s, uint32_t *v)
{
    // strtoul would accept "-1" and wrap it to a huge number, so the blanks are skipped by hand to
    // find a minus sign first.
    const char *t = s;
    while (isspace((unsigned char)*t))
        t++;
    if (*t == '-')
        return false;
    char *end;
    errno = 0;
    unsigned long x = strtoul(t, &end, 10);
    if (end == t || errno == ERANGE || x > UINT32_MAX)
        return false;
    *v = (uint32_t)x;
    s = end;
    return true;
}

static bool scan_one(const char *&s, float *v)
{
    char *end;
    errno = 0;
    // Overflow is refused, but a result too small for a float is kept even though it may also
    // report ERANGE. The words "inf" and "nan" convert without a range error, so callers that need
    // finite values must test for them.
    float x = strtof(s, &end);
    if (end == s || (errno == ERANGE && std::fabs(x) == HUGE_VALF))
        return false;
    *v = x;
    s = end;
    return true;
}

// Reads numbers separated by sep into the destinations in turn, as sscanf does
// with a format such as "%d:%d": returns how many were stored, or -1 (sscanf's
// EOF) when the text holds nothing but blanks.
template <typename T>
static int scan_numbers(const char *s, char sep, std::initializer_list<T *> dst)
{
    // A separate pointer looks for blank text, so that s still begins at the original text for the
    // conversions.
    const char *t = s;
    while (isspace((unsigned char)*t))
        t++;
    if (!*t)
        return -1;
    int count = 0;
    for (T *d : dst) {
        // The separator must directly follow the previous number, while blanks after it are
        // skipped by the next conversion. Reading "5,3" with ':' stores 5 and returns 1, so
        // destinations can change even when the caller rejects the count. A separator of 0 suits a
        // single destination, since matching the terminator would move s past the end of the text.
        if (count && *s++ != sep)
            break;
        if (!scan_one(s, d))
            break;
        count++;
    }
    return count;
}

int vesk_parse_cqm_list(const char *arg, uint8_t *cqm, int n)
{
    const char *p = arg;
    for (int i = 0; i < n; i++) {
        // The scan works on a copy, because p is advanced by searching for the next comma. Entries
        // stored before a bad one stay changed when -1 is returned.
        const char *q = p;
        int v;
        if (!scan_one(q, &v) || v < 1 || v > 255)
            return -1;
        cqm[i] = (uint8_t)v;
        // The last number needs no comma after it, and text following it is not examined.
        if (i == n - 1)
            break;
        p = strchr(p, ',');
        if (!p)
            return -1;
        p++;
    }
    return 0;
}

/****************************************************************************
 * Options by name
 ****************************************************************************/

namespace {

// Travels through the handler of one option and collects its outcome. Helpers set b_error but do
// not clear it, so an early failure survives later successful steps.
struct parse_state
{
    const char *value;
    int b_error;
    int b_value_missing; // cleared by the options that accept a boolean
};

int boolean(parse_state &s)
{
    // An option named without a value arrives here as "true", and clearing the mark makes that
    // legal. Options that do not pass through a boolean keep the mark and are refused.
    s.b_value_missing = 0;
    return vesk_parse_bool(s.value, &s.b_error);
}

int integer(parse_state &s) { return vesk_parse_int(s.value, &s.b_error); }

// A real stored in single precision; a value beyond its range is refused.
float real(parse_state &s)
{
    // Converting a finite double beyond the float range is undefined, so a value such as 1e39 is
    // turned into an infinity explicitly. Infinities and NaN were already flagged by the parser.
    double v = vesk_parse_real(s.value, &s.b_error);
    if (std::isfinite(v) && std::fabs(v) > FLT_MAX) {
        s.b_error = 1;
        return v > 0 ? HUGE_VALF : -HUGE_VALF;
    }
    return (float)v;
}

void list(parse_state &s, const char *const *names, int *dst)
{
    // An unknown name leaves the setting as it was and flags the error.
    if (vesk_parse_enum(s.value, names, dst))
        s.b_error = 1;
}

// A list name, or else an integer.
int list_or_int(parse_state &s, const char *const *names)
{
    // Left unset on purpose: it is read just when the name matched and the lookup stored an index.
    int v;
    return vesk_parse_enum(s.value, names, &v) ? integer(s) : v;
}

// A boolean, or else an integer; *b_bool tells which it was.
int bool_or_int(parse_state &s, int *b_bool)
{
    // A local flag keeps a failed boolean attempt from counting as an error, since the text may
    // still be an integer. "1" and "0" are taken as booleans, giving the same numbers either way.
    int b_not_bool = 0;
    int v = vesk_parse_bool(s.value, &b_not_bool);
    s.b_value_missing = 0;
    *b_bool = !b_not_bool;
    return b_not_bool ? integer(s) : v;
}

// A copy of the text; a copy that cannot be allocated fails the option.
char *text(parse_state &s)
{
    // The copy comes from the heap, so the setting does not depend on the caller's text staying
    // alive.
    char *t = strdup(s.value);
    if (!t)
        s.b_error = 1;
    return t;
}

// "auto" or an integer.
int auto_or_int(parse_state &s, int automatic) { return !strcmp(s.value, "auto") ? automatic : integer(s); }

// Every matrix option marks the matrices custom, also when its list is refused.
void cqm(vesk_param_t *p, parse_state &s, int n, std::initializer_list<uint8_t *> matrices)
{
    p->cqm_preset = 2;
    // Every matrix is parsed even after one fails, and the results are merged into one error.
    int r = 0;
    for (uint8_t *m : matrices)
        r |= vesk_parse_cqm_list(s.value, m, n);
    if (r)
        s.b_error = 1;
}

void parse_asm(vesk_param_t *p, parse_state &s)
{
    // Failures go into a local flag first, because text that is neither a number nor a boolean may
    // still be a list of names. Without a value the option arrives as "true" and selects the
    // detected capabilities.
    int b_error = 0;
    if (isdigit((unsigned char)s.value[0]))
        p->cpu = (uint32_t)vesk_parse_int(s.value, &b_error);
    else if (!strcmp(s.value, "auto"))
        p->cpu = vesk_cpu_detect();
    else {
        int b = vesk_parse_bool(s.value, &b_error);
        s.b_value_missing = 0;
        if (!b_error)
            p->cpu = b ? vesk_cpu_detect() : 0;
    }
    if (!b_error)
        return;

    // A comma-separated list of capability names.
    p->cpu = 0;
    for (const char *name = s.value;;) {
        // The item runs up to the next comma or the end. The row matches if the letters agree
        // regardless of case and its name ends at the same length, so a mere prefix is not
        // accepted; the size test comes first to keep row->name[len] inside the array. A row with
        // zero flags ends the table.
        size_t len = strcspn(name, ",");
        const vesk_cpu_name_t *row = vesk_cpu_names;
        while (row->flags && !(len < sizeof(row->name) && !strncasecmp(name, row->name, len) && !row->name[len]))
            row++;
        if (row->flags)
            p->cpu |= row->flags;
        else
            s.b_error = 1;
        // An unknown name does not stop the loop, so the known ones are still collected although
        // the option fails.
        if (!name[len])
            break;
        name += len + 1;
    }
}

void parse_level(vesk_param_t *p, parse_state &s)
{
    // This spelling is no number, so it must be recognised before the real parser, which would
    // refuse it.
    if (!strcmp(s.value, "1b")) {
        p->level = 9;
        return;
    }
    double v = vesk_parse_real(s.value, &s.b_error);
    if (v < 6) {
        // Values below 6 are read as a dotted level and rounded to tenths: "4.1" gives 41.5,
        // truncated to 41. Text such as "41" goes to the integer branch and also gives 41.
        double level = v * 10 + 0.5;
        // A cast from double to int is undefined outside the int range. The upper side is bounded
        // by the test against 6, and this covers very negative numbers and minus infinity.
        if (level > INT_MIN - 1.0)
            p->level = (int)level;
        else
            s.b_error = 1;
    } else
        p->level = integer(s);
}

void parse_fps(vesk_param_t *p, parse_state &s)
{
    // "30000/1001" stores both parts exactly. For "29.97" the scan stores 29 and stops at the dot,
    // and the code below then replaces that partial numerator.
    if (scan_numbers<uint32_t>(s.value, '/', { &p->fps_num, &p->fps_den }) == 2)
        return;
    // A single rate becomes thousandths: 29.97 gives 29970.5, truncated to 29970 over 1000.
    float num = real(s) * 1000.0f + 0.5f;
    // The bound is two to the power 32, the first value that no longer fits the numerator. NaN
    // fails both comparisons, so it lands in the error branch too.
    if (num >= 0.0f && num < 4294967296.0f) {
        p->fps_num = (uint32_t)num;
        p->fps_den = 1000;
    } else
        s.b_error = 1;
}

void parse_deblock(vesk_param_t *p, parse_state &s)
{
    // The numeric forms are tried before the boolean one, so "0" means strengths of zero with the
    // filter on, and "1" means strength 1 for both fields. Turning the filter off takes a word
    // such as "false", which is also what a "no-" prefix supplies.
    if (scan_numbers<int>(s.value, ':', { &p->deblock_alpha, &p->deblock_beta }) == 2 ||
        scan_numbers<int>(s.value, ',', { &p->deblock_alpha, &p->deblock_beta }) == 2)
        p->deblock_enabled = 1;
    else if (scan_numbers<int>(s.value, 0, { &p->deblock_alpha }) == 1) {
        // The failed pair scans may have stored a first number already; this scan reads it again
        // and then mirrors it into beta.
        p->deblock_beta = p->deblock_alpha;
        p->deblock_enabled = 1;
    } else
        p->deblock_enabled = boolean(s);
}

void parse_analyse(vesk_param_t *p, parse_state &s)
{
    // Names are searched for anywhere in the value, so any separator between them works. Unknown
    // words are ignored without an error.
    static constexpr struct { const char *name; uint32_t flag; } partitions[] = {
        { "i4x4", VESK_ANALYSE_I4X4 }, { "i8x8", VESK_ANALYSE_I8X8 }, { "p8x8", VESK_ANALYSE_P8X8 },
        { "p4x4", VESK_ANALYSE_P4X4 }, { "b8x8", VESK_ANALYSE_B8X8 },
    };
    // The mask is rebuilt from nothing, replacing the defaults, so a value that contains none of
    // the names switches these partitions off.
    p->analyse = strstr(s.value, "all") ? ~0u : 0;
    for (const auto &part : partitions)
        if (strstr(s.value, part.name))
            p->analyse |= part.flag;
}

void parse_psy_rd(vesk_param_t *p, parse_state &s)
{
    // The scans write straight into the parameters, so "0.8" reaches the single-number form with
    // rd already stored, and the trellis strength then becomes 0. A word such as "false" is no
    // number and sets both strengths to 0.
    float *rd = &p->psy_rd_strength, *trellis = &p->psy_trellis_strength;
    if (scan_numbers<float>(s.value, ':', { rd, trellis }) != 2 &&
        scan_numbers<float>(s.value, ',', { rd, trellis }) != 2 &&
        scan_numbers<float>(s.value, '|', { rd, trellis }) != 2) {
        // An empty value keeps the rate-distortion strength.
        if (!scan_numbers<float>(s.value, 0, { rd }))
            *rd = 0.0f;
        *trellis = 0.0f;
    }
    // Any form is taken, but not an infinite or NaN strength.
    if (!std::isfinite(*rd) || !std::isfinite(*trellis))
        s.b_error = 1;
}

void parse_pass(vesk_param_t *p, parse_state &s)
{
    // The number is a pair of bits after clamping: 1 writes statistics, 2 reads them and 3 does
    // both. A larger value such as 7 becomes 3.
    int pass = vesk_clip3(integer(s), 0, 3);
    p->rc.b_stat_write = pass & 1;
    // This stores 2 and not 1 when set, so test the field for being non-zero and do not compare it
    // with 1.
    p->rc.b_stat_read = pass & 2;
}

using option_handler = void (*)(vesk_param_t *p, parse_state &s);

// One row of the option table. The second name is an alias and stays null when a row gives just
// one.
struct option_entry
{
    const char *names[2];
    option_handler set;
};

// Each use begins a lambda without captures, which converts to the plain function pointer the
// table holds. Handlers therefore keep their state in the two arguments.
#define SET [](vesk_param_t *p, parse_state &s)

// In the order names are looked up; every name has its dashes where the caller
// may have written underscores.
constexpr option_entry options[] = {
    { { "asm" }, parse_asm },
    { { "threads" }, SET { p->threads = auto_or_int(s, 0); } },
    { { "sliced-threads" }, SET { p->sliced_threads = boolean(s); } },
    { { "sync-lookahead" }, SET { p->sync_lookahead = auto_or_int(s, -1); } },
    { { "deterministic", "n-deterministic" }, SET { p->deterministic = boolean(s); } },
    { { "level", "level-idc" }, parse_level },
    { { "sar" }, SET {
          if (scan_numbers<int>(s.value, ':', { &p->sar_width, &p->sar_height }) != 2 &&
              scan_numbers<int>(s.value, '/', { &p->sar_width, &p->sar_height }) != 2)
              s.b_error = 1;
      } },
    { { "overscan" }, SET { list(s, vesk_overscan_names, &p->overscan); } },
    { { "videoformat" }, SET { list(s, vesk_vidformat_names, &p->videoformat); } },
    { { "fullrange" }, SET { list(s, vesk_fullrange_names, &p->fullrange); } },
    { { "colorprim" }, SET { list(s, vesk_colorprim_names, &p->colorprim); } },
    { { "transfer" }, SET { list(s, vesk_transfer_names, &p->transfer); } },
    { { "colormatrix" }, SET { list(s, vesk_colmatrix_names, &p->colormatrix); } },
    { { "chromaloc" }, SET {
          p->chromaloc = integer(s);
          if (p->chromaloc < 0 || p->chromaloc > 5)
              s.b_error = 1;
      } },
    { { "fps" }, parse_fps },
    { { "ref", "frameref" }, SET { p->ref = integer(s); } },
    { { "dpb-size" }, SET { p->dpb_size = integer(s); } },
    { { "keyint" }, SET { p->keyint = strstr(s.value, "infinite") ? 1 << 30 : integer(s); } },
    { { "min-keyint", "keyint-min" }, SET {
          p->min_keyint = integer(s);
          if (p->keyint < p->min_keyint)
              p->keyint = p->min_keyint;
      } },
    { { "scenecut" }, SET {
          // Only a false boolean turns scene cuts off; a true one must be a threshold.
          int b_bool, v = bool_or_int(s, &b_bool);
          p->scenecut = b_bool && v ? integer(s) : v;
      } },
    { { "intra-refresh" }, SET { p->intra_refresh = boolean(s); } },
    { { "bframes" }, SET { p->bframes = integer(s); } },
    { { "b-adapt" }, SET {
          int b_bool;
          p->b_adapt = bool_or_int(s, &b_bool);
      } },
    { { "b-bias" }, SET { p->b_bias = integer(s); } },
    { { "b-pyramid" }, SET { p->b_pyramid = list_or_int(s, vesk_b_pyramid_names); } },
    { { "open-gop" }, SET { p->open_gop = list_or_int(s, vesk_open_gop_names); } },
    { { "nf" }, SET { p->deblock_enabled = !boolean(s); } },
    { { "filter", "deblock" }, parse_deblock },
    { { "slice-max-size" }, SET { p->slice_max_size = integer(s); } },
    { { "slice-max-mbs" }, SET { p->slice_max_mbs = integer(s); } },
    { { "slices" }, SET { p->slices = integer(s); } },
    { { "cabac" }, SET { p->cabac = boolean(s); } },
    { { "cabac-idc" }, SET { p->cabac_idc = integer(s); } },
    { { "interlaced" }, SET { p->interlaced = boolean(s); } },
    { { "tff" }, SET { p->interlaced = p->top_field_first = boolean(s); } },
    { { "bff" }, SET {
          p->interlaced = boolean(s);
          p->top_field_first = !p->interlaced;
      } },
    { { "constrained-intra" }, SET { p->constrained_intra = boolean(s); } },
    { { "cqm" }, SET {
          if (strstr(s.value, "flat"))
              p->cqm_preset = 0;
          else if (strstr(s.value, "jvt"))
              p->cqm_preset = 1;
          else
              p->cqmfile = text(s);
      } },
    { { "cqmfile" }, SET { p->cqmfile = text(s); } },
    { { "cqm4" }, SET { cqm(p, s, 16, { p->cqm4iy, p->cqm4ic, p->cqm4py, p->cqm4pc }); } },
    { { "cqm8" }, SET { cqm(p, s, 64, { p->cqm8i, p->cqm8p }); } },
    { { "cqm4i" }, SET { cqm(p, s, 16, { p->cqm4iy, p->cqm4ic }); } },
    { { "cqm4p" }, SET { cqm(p, s, 16, { p->cqm4py, p->cqm4pc }); } },
    { { "cqm4iy" }, SET { cqm(p, s, 16, { p->cqm4iy }); } },
    { { "cqm4ic" }, SET { cqm(p, s, 16, { p->cqm4ic }); } },
    { { "cqm4py" }, SET { cqm(p, s, 16, { p->cqm4py }); } },
    { { "cqm4pc" }, SET { cqm(p, s, 16, { p->cqm4pc }); } },
    { { "cqm8i" }, SET { cqm(p, s, 64, { p->cqm8i }); } },
    { { "cqm8p" }, SET { cqm(p, s, 64, { p->cqm8p }); } },
    { { "log" }, SET { p->log = integer(s); } },
    { { "dump-yuv" }, SET { p->dump_yuv = text(s); } },
    { { "analyse", "partitions" }, parse_analyse },
    { { "8x8dct" }, SET { p->transform_8x8 = boolean(s); } },
    { { "weightb", "weight-b" }, SET { p->weightb = boolean(s); } },
    { { "weightp" }, SET { p->weightp = integer(s); } },
    { { "direct", "direct-pred" }, SET { list(s, vesk_direct_pred_names, &p->direct); } },
    { { "chroma-qp-offset" }, SET { p->chroma_qp_offset = integer(s); } },
    { { "me" }, SET { list(s, vesk_motion_est_names, &p->me); } },
    { { "merange", "me-range" }, SET { p->merange = integer(s); } },
    { { "mvrange", "mv-range" }, SET { p->mvrange = integer(s); } },
    { { "mvrange-thread", "mv-range-thread" }, SET { p->mvrange_thread = integer(s); } },
    { { "subme", "subq" }, SET { p->subme = integer(s); } },
    { { "psy-rd" }, parse_psy_rd },
    { { "psy" }, SET { p->psy = boolean(s); } },
    { { "chroma-me" }, SET { p->chroma_me = boolean(s); } },
    { { "mixed-refs" }, SET { p->mixed_refs = boolean(s); } },
    { { "trellis" }, SET { p->trellis = integer(s); } },
    { { "fast-pskip" }, SET { p->fast_pskip = boolean(s); } },
    { { "dct-decimate" }, SET { p->dct_decimate = boolean(s); } },
    { { "deadzone-inter" }, SET { p->deadzone_inter = integer(s); } },
    { { "deadzone-intra" }, SET { p->deadzone_intra = integer(s); } },
    { { "nr" }, SET { p->nr = integer(s); } },
    { { "bitrate" }, SET {
          p->rc.bitrate = integer(s);
          p->rc.rc_method = VESK_RC_ABR;
      } },
    { { "qp", "qp-constant" }, SET {
          p->rc.qp = integer(s);
          p->rc.rc_method = VESK_RC_CQP;
      } },
    { { "crf" }, SET {
          p->rc.crf = real(s);
          p->rc.rc_method = VESK_RC_CRF;
      } },
    { { "crf-max" }, SET { p->rc.crf_max = real(s); } },
    { { "rc-lookahead" }, SET { p->rc.rc_lookahead = integer(s); } },
    { { "qpmin", "qp-min" }, SET { p->rc.qpmin = integer(s); } },
    { { "qpmax", "qp-max" }, SET { p->rc.qpmax = integer(s); } },
    { { "qpstep", "qp-step" }, SET { p->rc.qpstep = integer(s); } },
    { { "ratetol" }, SET { p->rc.ratetol = !strncmp(s.value, "inf", 3) ? 1e9f : real(s); } },
    { { "vbv-maxrate" }, SET { p->rc.vbv_maxrate = integer(s); } },
    { { "vbv-bufsize" }, SET { p->rc.vbv_bufsize = integer(s); } },
    { { "vbv-init" }, SET { p->rc.vbv_init = real(s); } },
    { { "ipratio", "ip-factor" }, SET { p->rc.ipratio = real(s); } },
    { { "pbratio", "pb-factor" }, SET { p->rc.pbratio = real(s); } },
    { { "aq-mode" }, SET { p->rc.aq_mode = integer(s); } },
    { { "aq-strength" }, SET { p->rc.aq_strength = real(s); } },
    { { "pass" }, parse_pass },
    { { "stats" }, SET {
          p->rc.psz_stat_out = text(s);
          p->rc.psz_stat_in = text(s);
      } },
    { { "qcomp" }, SET { p->rc.qcomp = real(s); } },
    { { "mbtree" }, SET { p->rc.mbtree = boolean(s); } },
    { { "qblur" }, SET { p->rc.qblur = real(s); } },
    { { "cplxblur", "cplx-blur" }, SET { p->rc.cplxblur = real(s); } },
    { { "zones" }, SET { p->rc.zones = text(s); } },
    { { "crop-rect" }, SET {
          if (scan_numbers<uint32_t>(s.value, ',', { &p->crop_left, &p->crop_top, &p->crop_right, &p->crop_bottom }) != 4)
              s.b_error = 1;
      } },
    { { "psnr" }, SET { p->psnr = boolean(s); } },
    { { "ssim" }, SET { p->ssim = boolean(s); } },
    { { "aud" }, SET { p->aud = boolean(s); } },
    { { "sps-id" }, SET { p->sps_id = integer(s); } },
    { { "global-header" }, SET { p->repeat_headers = !boolean(s); } },
    { { "repeat-headers" }, SET { p->repeat_headers = boolean(s); } },
    { { "annexb" }, SET { p->annexb = boolean(s); } },
    { { "force-cfr" }, SET { p->vfr_input = !boolean(s); } },
    { { "nal-hrd" }, SET { list(s, vesk_nal_hrd_names, &p->nal_hrd); } },
    { { "pic-struct" }, SET { p->pic_struct = boolean(s); } },
    { { "fake-interlaced" }, SET { p->fake_interlaced = boolean(s); } },
};

#undef SET

// Longer names than this hold no option of the table, even with a negation prefix.
constexpr size_t OPTION_NAME_MAX = 32;

// Searches row by row for an exact match of the normalised name and skips the null alias slots.
// The returned pointer refers to the static table and stays valid.
const option_entry *find_option(const char *name)
{
    for (const option_entry &o : options)
        for (const char *n : o.names)
            if (n && !strcmp(n, name))
                return &o;
    return nullptr;
}

} // namespace

// Returns 0 on success, -1 for a null, overlong or unknown name, and -2 for a value that is bad or
// missing. With -1 no parameter has changed; with -2 the handler has already run.
int vesk_param_parse(vesk_param_t *p, const char *name, const char *value)
{
    if (!name)
        return -1;

    parse_state s = {};
    if (!value) {
        value = "true";
        s.b_value_missing = 1;
    }
    // One leading equals sign is dropped, so text cut from a "name=value" argument at the sign can
    // be passed directly.
    if (value[0] == '=')
        value++;

    size_t len = strlen(name);
    // Names of up to 31 characters fit together with the terminator, which the loop below copies
    // as well because it runs to i == len.
    if (len >= OPTION_NAME_MAX)
        return -1;
    char buf[OPTION_NAME_MAX];
    for (size_t i = 0; i <= len; i++)
        buf[i] = name[i] == '_' ? '-' : name[i];

    const char *key = buf;
    bool b_negate = false;
    // The longer prefix is tested first, or "no-cabac" would leave "-cabac". The bare "no" form
    // also turns "non-deterministic" into "n-deterministic", an alias in the table, with the value
    // negated. An option whose own name began with "no" could not be found.
    if (!strncmp(key, "no-", 3)) {
        key += 3;
        b_negate = true;
    } else if (!strncmp(key, "no", 2)) {
        key += 2;
        b_negate = true;
    }
    // The value is inverted before the handler sees it: "no-cabac" without a value becomes
    // "false", and "no-cabac=0" becomes "true". A value that is no boolean sets the error here,
    // and the handler still runs.
    if (b_negate)
        value = vesk_parse_bool(value, &s.b_error) ? "false" : "true";

    const option_entry *o = find_option(key);
    if (!o)
        return -1;
    s.value = value;
    // The handler writes directly into p, so a caller that must not keep a half-applied option has
    // to work on a copy.
    o->set(p, s);
    return s.b_error || s.b_value_missing ? -2 : 0;
}

/****************************************************************************
 * Options string
 ****************************************************************************/

namespace {

// Appends formatted items to a fixed buffer; an item that does not fit marks the
// whole text as failed instead of being cut.
struct text_writer
{
    char *buf;
    size_t size;
    // Characters written so far, without the terminator. It stays below size, so size - len leaves
    // room for at least the terminator.
    size_t len;
    bool b_overflow;

    // The attribute counts the hidden object pointer as argument 1, so the format is 2 and its
    // values start at 3.
    __attribute__((format(printf, 2, 3))) void add(const char *fmt, ...)
    {
        // Once an item has failed, later ones are dropped too, even short ones that would fit, so
        // the text cannot have a gap in the middle.
        if (b_overflow)
            return;
        va_list arg;
        va_start(arg, fmt);
        int n = vsnprintf(buf + len, size - len, fmt, arg);
        va_end(arg);
        // vsnprintf returns the length it needed, not what it wrote. With 10 bytes left, 9
        // characters fit beside the terminator and a result of 10 means the item was cut.
        if (n < 0 || (size_t)n >= size - len)
            b_overflow = true;
        else
            len += (size_t)n;
    }
};

// The name of a list value; a value outside the list prints as its number.
void add_name(text_writer &w, const char *key, const char *const *names, int count, int v)
{
    // The count leaves out the closing null entry, so an integer setting outside the list is
    // neither used as an index nor printed as a null name.
    if (v >= 0 && v < count)
        w.add(" %s=%s", key, names[v]);
    else
        w.add(" %s=%d", key, v);
}

} // namespace

// Builds the text in a newly allocated buffer that the caller releases with vesk_free. Null means
// that the allocation failed, the zones text was too long or the result did not fit.
char *vesk_param_options_string(vesk_encoder_t *h, int b_res)
{
    const vesk_param_t *p = &h->param;
    size_t zones_len = p->rc.zones ? strlen(p->rc.zones) : 0;
    // The buffer size is an int, so the limit keeps the addition below from overflowing.
    if (zones_len > (size_t)INT_MAX - 1000) {
        vesk_log(h, VESK_LOG_ERROR, "zones text too long for the options string\n");
        return nullptr;
    }
    // The fixed 1000 bytes must hold everything but the zones text. New items draw on the same
    // allowance, and exceeding it makes the call fail instead of shortening the text.
    int size = 1000 + (int)zones_len;
    char *buf = (char *)vesk_malloc(size);
    if (!buf)
        return nullptr;
    text_writer w = { buf, (size_t)size, 0, false };
    buf[0] = 0;

    if (b_res) {
        w.add("%dx%d ", p->width, p->height);
        w.add("fps=%u/%u ", p->fps_num, p->fps_den);
        w.add("timebase=%u/%u ", p->timebase_num, p->timebase_den);
        w.add("bitdepth=%d", 8);
    }

    w.add("cabac=%d", p->cabac);
    w.add(" ref=%d", p->ref);
    w.add(" deblock=%d:%d:%d", p->deblock_enabled, p->deblock_alpha, p->deblock_beta);
    w.add(" analyse=%#x:%#x", p->analyse_intra, p->analyse);
    add_name(w, "me", vesk_motion_est_names, VESK_ME_TESA + 1, p->me);
    w.add(" subme=%d", p->subme);
    w.add(" psy=%d", p->psy);
    if (p->psy)
        w.add(" psy_rd=%.2f:%.2f", p->psy_rd_strength, p->psy_trellis_strength);
    w.add(" mixed_ref=%d", p->mixed_refs);
    w.add(" me_range=%d", p->merange);
    w.add(" chroma_me=%d", p->chroma_me);
    w.add(" trellis=%d", p->trellis);
    w.add(" 8x8dct=%d", p->transform_8x8);
    w.add(" cqm=%d", p->cqm_preset);
    w.add(" deadzone=%d,%d", p->deadzone_inter, p->deadzone_intra);
    w.add(" fast_pskip=%d", p->fast_pskip);
    w.add(" chroma_qp_offset=%d", p->chroma_qp_offset);
    w.add(" threads=%d", p->threads);
    w.add(" sliced_threads=%d", p->sliced_threads);
    if (p->slices)
        w.add(" slices=%d", p->slices);
    if (p->slice_max_size)
        w.add(" slice_max_size=%d", p->slice_max_size);
    if (p->slice_max_mbs)
        w.add(" slice_max_mbs=%d", p->slice_max_mbs);
    w.add(" nr=%d", p->nr);
    w.add(" decimate=%d", p->dct_decimate);
    // Real interlacing takes precedence, with the field order choosing "tff" or "bff"; the fake
    // form shows just when real interlacing is off.
    w.add(" interlaced=%s", p->interlaced ? p->top_field_first ? "tff" : "bff" : p->fake_interlaced ? "fake" : "0");
    w.add(" constrained_intra=%d", p->constrained_intra);
    w.add(" bframes=%d", p->bframes);
    // These settings matter just when B-frames are in use, so with bframes at 0 they are left out.
    if (p->bframes > 0)
        w.add(" b_pyramid=%d b_adapt=%d b_bias=%d direct=%d weightb=%d open_gop=%d", p->b_pyramid, p->b_adapt,
              p->b_bias, p->direct, p->weightb, p->open_gop);
    w.add(" weightp=%d", p->weightp > 0 ? p->weightp : 0);

    // The number 1 << 30 is what the text "infinite" stores for this option, so the word is
    // printed back in its place.
    if (p->keyint == 1 << 30)
        w.add(" keyint=infinite");
    else
        w.add(" keyint=%d", p->keyint);
    w.add(" keyint_min=%d scenecut=%d intra_refresh=%d", p->min_keyint, p->scenecut, p->intra_refresh);

    // The lookahead length is printed if macroblock-tree or a VBV buffer makes use of it.
    bool b_lookahead = p->rc.mbtree || p->rc.vbv_bufsize;
    if (b_lookahead)
        w.add(" rc_lookahead=%d", p->rc.rc_lookahead);

    const auto &rc = p->rc;
    // The order decides the name, since several conditions can hold together. Under average
    // bitrate, reading statistics gives "2pass" even if the maximum rate equals the bitrate;
    // without statistics, equal rates such as 2000 and 2000 give "cbr".
    const char *method = rc.rc_method == VESK_RC_CQP   ? "cqp"
                         : rc.rc_method == VESK_RC_CRF ? "crf"
                         : rc.b_stat_read              ? "2pass"
                         : rc.vbv_maxrate == rc.bitrate ? "cbr"
                                                       : "abr";
    w.add(" rc=%s mbtree=%d", method, b_lookahead ? rc.mbtree : 0);
    if (rc.rc_method == VESK_RC_CQP)
        w.add(" qp=%d", rc.qp);
    else {
        if (rc.rc_method == VESK_RC_CRF)
            w.add(" crf=%.1f", rc.crf);
        else
            w.add(" bitrate=%d ratetol=%.1f", rc.bitrate, rc.ratetol);
        w.add(" qcomp=%.2f qpmin=%d qpmax=%d qpstep=%d", rc.qcomp, rc.qpmin, rc.qpmax, rc.qpstep);
        if (rc.b_stat_read)
            w.add(" cplxblur=%.1f qblur=%.1f", rc.cplxblur, rc.qblur);
        // The maximum rate is shown just with a buffer size, and crf_max is added for CRF alone.
        if (rc.vbv_bufsize) {
            w.add(" vbv_maxrate=%d vbv_bufsize=%d", rc.vbv_maxrate, rc.vbv_bufsize);
            if (rc.rc_method == VESK_RC_CRF)
                w.add(" crf_max=%.1f", rc.crf_max);
        }
    }

    // Lossless coding has no ratios, adaptive quantisation or zones.
    if (!(rc.rc_method == VESK_RC_CQP && rc.qp == 0)) {
        w.add(" ip_ratio=%.2f", rc.ipratio);
        // The B-frame ratio is left out when macroblock-tree is on, even with B-frames in use.
        if (p->bframes > 0 && !rc.mbtree)
            w.add(" pb_ratio=%.2f", rc.pbratio);
        w.add(" aq=%d", rc.aq_mode);
        // The strength joins the mode as one item, for example "aq=1:1.00" with the defaults; mode
        // 0 prints alone.
        if (rc.aq_mode)
            w.add(":%.2f", rc.aq_strength);
        // Zones given as text are printed in full, which is why their length was added to the
        // buffer size. Zones present just as a count leave the bare word.
        if (rc.zones)
            w.add(" zones=%s", rc.zones);
        else if (rc.zone_count)
            w.add(" zones");
    }

    // The setting is printed under its name, or as a number if it is outside the three listed
    // values, and is skipped without a VBV buffer.
    if (rc.vbv_bufsize)
        add_name(w, "nal_hrd", vesk_nal_hrd_names, 3, p->nal_hrd);

    // One check at the end is enough, because the writer remembers the first failure. The buffer
    // is released here since the caller gets null and could not do so.
    if (w.b_overflow) {
        vesk_log(h, VESK_LOG_ERROR, "options string does not fit in %d bytes\n", size);
        vesk_free(buf);
        return nullptr;
    }
    return buf;
}
