// The help text of --help, --longhelp and --fullhelp: levels 0, 1 and 2, each holding the one
// before. The bracketed defaults come from a parameter set of library defaults.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "common/param.h"
#include "common/revision.h"
#include "filters/video.h"
#include "frontend.h"

#ifdef VESK_HAVE_FFMPEG
extern "C" {
#include <libavutil/pixdesc.h>
}
#endif

namespace {

// Columns of the layout: descriptions at 30, value lists at 34 ("- " after the blanks), the
// settings under a profile, preset or tuning name at 36; lists wrap before column 78.
#define DESC "                              "
// A macro and not a constant, so that it can be pasted into the format strings at compile time.
// With the hyphen and the blank after it, the text of an item starts at column 36, in line with
// SUB.
#define LIST "                                  - "
// Its length must equal SUB_COLUMN: print_wrapped counts from that number and cannot see what has
// really been printed.
#define SUB "                                    "
constexpr int SUB_COLUMN = 36;
// Compared with the count of characters on the line, so a line of exactly 78 is still accepted.
// After SUB that leaves 42 characters for words.
constexpr int WRAP_COLUMN = 78;

// One profile, preset or tuning as the full help describes it.
struct help_value_t
{
    // Printed as the heading of the entry by print_values. The short lists in help_presets repeat
    // these names by hand, so a new entry or a changed name has to be entered there too.
    const char *name;
    // Adds "(psy tuning)" to the heading. The help tells the user that one such tuning can be used
    // at a time, so the mark shows which names exclude each other.
    int b_psy;                   // a psy tuning
    // Unused slots are null and end the list. The longest entry, ultrafast, fills 17 of the 24;
    // print_values also stops at 24, so a full array would need no null. That bound is a number of
    // its own there and has to follow a change of this size.
    const char *settings[24];    // option settings, wrapped to fit
    // Unused slots are null and are skipped one by one. Notes are not wrapped, so a sentence
    // should fit in the 42 characters that remain after SUB.
    const char *notes[3];        // sentences, one line each
};

// The full help prints the entries in this order, from the most restricted profile upward. An
// entry with an empty settings list, such as high, shows its notes alone.
const help_value_t profiles[] = {
    {"baseline", 0, {"--no-8x8dct", "--bframes 0", "--no-cabac", "--cqm flat", "--weightp 0"},
     {"No interlaced.", "No lossless."}},
    {"main", 0, {"--no-8x8dct", "--cqm flat"}, {"No lossless."}},
    {"high", 0, {}, {"No lossless."}},
    {"high10", 0, {}, {"No lossless.", "Support for bit depth 8-10."}},
};

// Texts for display: nothing in this table sets a parameter. An option and its value form one
// string, so print_wrapped cannot part them at the end of a line. The entry medium has a note in
// place of settings, because it stands for the defaults.
const help_value_t presets[] = {
    {"ultrafast", 0, {"--no-8x8dct", "--aq-mode 0", "--b-adapt 0", "--bframes 0", "--no-cabac", "--no-deblock",
                      "--no-mbtree", "--me dia", "--no-mixed-refs", "--partitions none", "--rc-lookahead 0", "--ref 1",
                      "--scenecut 0", "--subme 0", "--trellis 0", "--no-weightb", "--weightp 0"}, {}},
    {"superfast", 0, {"--no-mbtree", "--me dia", "--no-mixed-refs", "--partitions i8x8,i4x4", "--rc-lookahead 0",
                      "--ref 1", "--subme 1", "--trellis 0", "--weightp 1"}, {}},
    {"veryfast", 0, {"--no-mixed-refs", "--rc-lookahead 10", "--ref 1", "--subme 2", "--trellis 0", "--weightp 1"}, {}},
    {"faster", 0, {"--no-mixed-refs", "--rc-lookahead 20", "--ref 2", "--subme 4", "--weightp 1"}, {}},
    {"fast", 0, {"--rc-lookahead 30", "--ref 2", "--subme 6", "--weightp 1"}, {}},
    {"medium", 0, {}, {"Default settings apply."}},
    {"slow", 0, {"--b-adapt 2", "--direct auto", "--me umh", "--rc-lookahead 50", "--ref 5", "--subme 8"}, {}},
    {"slower", 0, {"--b-adapt 2", "--direct auto", "--me umh", "--partitions all", "--rc-lookahead 60", "--ref 8",
                   "--subme 9", "--trellis 2"}, {}},
    {"veryslow", 0, {"--b-adapt 2", "--bframes 8", "--direct auto", "--me umh", "--merange 24", "--partitions all",
                     "--ref 16", "--subme 10", "--trellis 2", "--rc-lookahead 60"}, {}},
    {"placebo", 0, {"--bframes 16", "--b-adapt 2", "--direct auto", "--slow-firstpass", "--no-fast-pskip", "--me tesa",
                    "--merange 24", "--partitions all", "--rc-lookahead 60", "--ref 16", "--subme 10", "--trellis 2"}, {}},
};

// Some values are not literal ones: <unset> marks the half of a pair that the tuning leaves alone,
// and braces hold a rule, as in {+2} for two more than before. Each such text is a single string
// and stays on one line even where it contains blanks.
const help_value_t tunings[] = {
    {"film", 1, {"--deblock -1:-1", "--psy-rd <unset>:0.15"}, {}},
    {"animation", 1, {"--bframes {+2}", "--deblock 1:1", "--psy-rd 0.4:<unset>", "--aq-strength 0.6",
                      "--ref {Double if >1 else 1}"}, {}},
    {"grain", 1, {"--aq-strength 0.5", "--no-dct-decimate", "--deadzone-inter 6", "--deadzone-intra 6",
                  "--deblock -2:-2", "--ipratio 1.1", "--pbratio 1.1", "--psy-rd <unset>:0.25", "--qcomp 0.8"}, {}},
    {"stillimage", 1, {"--aq-strength 1.2", "--deblock -3:-3", "--psy-rd 2.0:0.7"}, {}},
    {"psnr", 1, {"--aq-mode 0", "--no-psy"}, {}},
    {"ssim", 1, {"--aq-mode 2", "--no-psy"}, {}},
    {"fastdecode", 0, {"--no-cabac", "--no-deblock", "--no-weightb", "--weightp 0"}, {}},
    {"zerolatency", 0, {"--bframes 0", "--force-cfr", "--no-mbtree", "--sync-lookahead 0", "--sliced-threads",
                        "--rc-lookahead 0"}, {}},
};

// Ends with a null because count_of measures it, unlike the fixed arrays in help_value_t, which
// are filled up with nulls.
const char *const fast_first_pass_settings[] = {"--no-8x8dct", "--me dia", "--partitions none", "--ref 1",
                                                "--subme {2 if >2 else unchanged}", "--trellis 0", "--fast-pskip",
                                                nullptr};

// Words laid out from column 36 with a blank between two, wrapped before column 78; `after`
// follows every word but the last (a comma for a list of names).
void print_wrapped(const char *const *words, int n, const char *after)
{
    // The caller must already have moved the cursor to column 36, with SUB or LIST. For baseline
    // the first three settings bring the count to 47, 59 and 70; "--cqm flat" would need 70 + 1 +
    // 10 = 81, so it starts a new line and the count goes on from 46.
    int col = SUB_COLUMN;
    for (int i = 0; i < n; i++) {
        // The tail is counted with its word, so that a comma cannot stand beyond the last column.
        const char *tail = i + 1 < n ? after : "";
        int len = (int)(strlen(words[i]) + strlen(tail));
        // The first word is exempt, since a break before it would leave an empty line. The 1 is
        // the blank that would come before the word; when the line breaks, that blank is not
        // printed, so no line ends in one.
        if (i && col + 1 + len > WRAP_COLUMN) {
            printf("\n" SUB);
            col = SUB_COLUMN;
        } else if (i) {
            printf(" ");
            col++;
        }
        printf("%s%s", words[i], tail);
        col += len;
    }
    printf("\n");
}

// Counts up to the null that must end the list; the null is not included. An empty string counts
// as an entry, which keeps the result usable as a bound for indexes in name_of.
int count_of(const char *const *list)
{
    int n = 0;
    while (list[n])
        n++;
    return n;
}

void print_values(const help_value_t *values, int n)
{
    for (int i = 0; i < n; i++) {
        const help_value_t &v = values[i];
        printf(LIST "%s%s:\n", v.name, v.b_psy ? " (psy tuning)" : "");
        int settings = 0;
        // The bound is tested before the slot is read, so a completely filled array is not read
        // past its end.
        while (settings < 24 && v.settings[settings])
            settings++;
        // Without this test an entry such as medium would get a line of blanks before its note.
        if (settings) {
            printf(SUB);
            print_wrapped(v.settings, settings, "");
        }
        for (const char *note : v.notes)
            if (note)
                printf(SUB "%s\n", note);
    }
}

// A value list of a name list under an entry: its non-empty names, wrapped.
void print_name_list(const char *const *names)
{
    // Holds pointers to the names, not copies. At most 32 non-empty names are shown, and a longer
    // list is cut there without a message.
    const char *words[32];
    int n = 0;
    // An empty name keeps the position of a value that has no name to show. It is left out of the
    // printed list, yet must stay in the table, because name_of takes the value as an index and
    // later names would move.
    for (int i = 0; names[i] && n < 32; i++)
        if (*names[i])
            words[n++] = names[i];
    // LIST ends at column 36, the same as SUB, so print_wrapped can count on from here and its
    // further lines stand under the first name.
    printf(LIST);
    print_wrapped(words, n, ",");
}

// The entry of a name list at the value, "???" outside the list.
const char *name_of(const char *const *names, int value)
{
    return value < 0 || value >= count_of(names) ? "???" : names[value];
}

#ifdef VESK_HAVE_FFMPEG
// String literals, since they fill a %s in the header. The macro is the one that also decides
// whether help_input_output can list pixel formats.
#define HAVE_LAVF "yes"
#else
#define HAVE_LAVF "no"
#endif
#ifdef VESK_HAVE_FFMS2
// Independent of the lavf answer: the two build macros are tested separately, so the header can
// say yes to one and no to the other.
#define HAVE_FFMS "yes"
#else
#define HAVE_FFMS "no"
#endif

void help_header(void)
{
    // The arguments after the text fill its conversions in order: core number, revision text,
    // three answers on input support and the bit depth. The Avisynth answer is fixed, while the
    // other two follow the build. The revision text follows the number directly, so a separator
    // has to be part of that text.
    printf("vesk core:%d%s\n"
           "Syntax: vesk [options] -o outfile infile\n"
           "Infile can be raw (in which case resolution is required),\n"
           "  or YUV4MPEG (*.y4m),\n"
           "  or Avisynth if compiled with support (%s).\n"
           "  or libav* formats if compiled with lavf support (%s) or ffms support (%s).\n"
           "Outfile type is selected by filename:\n"
           " .264 -> Raw bytestream\n"
           " .mkv -> Matroska\n"
           " .flv -> Flash Video\n"
           " .mp4 -> MP4 (built in)\n"
           "Output bit depth: %d (configured at compile time)\n"
           "\n"
           "Options:\n"
           "\n"
           "  -h, --help                  List basic options\n"
           "      --longhelp              List more options\n"
           "      --fullhelp              List all options\n"
           "\n",
           110, VESK_REVISION_TEXT, "yes", HAVE_LAVF, HAVE_FFMS, 8);
    // Printed at every level, and without arguments: a percent sign added to this text would have
    // to be doubled.
    printf("Example usage:\n"
           "\n"
           "      Constant quality mode:\n"
           "            vesk --crf 24 -o <output> <input>\n"
           "\n"
           "      Two-pass with a bitrate of 1000kbps:\n"
           "            vesk --pass 1 --bitrate 1000 -o <output> <input>\n"
           "            vesk --pass 2 --bitrate 1000 -o <output> <input>\n"
           "\n"
           "      Lossless:\n"
           "            vesk --qp 0 -o <output> <input>\n"
           "\n"
           "      Maximum PSNR at the cost of speed and visual quality:\n"
           "            vesk --preset placebo --tune psnr -o <output> <input>\n"
           "\n"
           "      Constant bitrate at 1000kbps with a 2 second-buffer:\n"
           "            vesk --vbv-bufsize 2000 --bitrate 1000 -o <output> <input>\n"
           "\n");
}

// Below level 2 the profiles, presets and tunings appear as short lists of names; from level 2 on
// the tables above are printed with their settings. The descriptions before them are the same at
// each level.
void help_presets(int level)
{
    printf("Presets:\n\n");
    printf("      --profile <string>      Force the limits of an H.264 profile\n"
           DESC "Overrides all settings.\n");
    // The names are written out here and not taken from the table, so both places have to be
    // changed together.
    if (level < 2)
        printf(LIST "baseline,main,high,high10\n");
    else
        print_values(profiles, sizeof(profiles) / sizeof(profiles[0]));
    printf("      --preset <string>       Use a preset to select encoding settings [medium]\n"
           DESC "Overridden by user settings.\n");
    // Broken into two items by hand, since this text does not pass through print_wrapped and would
    // not be wrapped.
    if (level < 2)
        printf(LIST "ultrafast,superfast,veryfast,faster,fast\n"
               LIST "medium,slow,slower,veryslow,placebo\n");
    else
        print_values(presets, sizeof(presets) / sizeof(presets[0]));
    printf("      --tune <string>         Tune the settings for a particular type of source\n"
           DESC "or situation\n"
           DESC "Overridden by user settings.\n"
           DESC "Multiple tunings are separated by commas.\n"
           DESC "Only one psy tuning can be used at a time.\n");
    // The split into psy and other tunings repeats the b_psy flags of the table; the two must
    // agree, or the short and the full help would contradict each other.
    if (level < 2)
        printf(LIST "psy tunings: film,animation,grain,\n"
               SUB "stillimage,psnr,ssim\n"
               LIST "other tunings: fastdecode,zerolatency\n");
    else
        print_values(tunings, sizeof(tunings) / sizeof(tunings[0]));
    // Level 0 leaves the option out, level 1 names it in one line, and level 2 adds the settings
    // it concerns. The wording differs because the full form ends in a colon and needs the list
    // after it.
    if (level == 1)
        printf("      --slow-firstpass        Don't force faster settings with --pass 1\n");
    else if (level >= 2) {
        printf("      --slow-firstpass        Don't force these faster settings with --pass 1:\n");
        printf(SUB);
        print_wrapped(fast_first_pass_settings, count_of(fast_first_pass_settings), "");
    }
    printf("\n");
}

// The options keep one order at each level, so the tests on the level are spread between them and
// not gathered into one block. Bracketed defaults come from d, which must not be null even at
// level 0, since the keyint line reads it.
void help_frame_types(const vesk_param_t *d, int level)
{
    printf("Frame-type options:\n\n");
    printf("  -I, --keyint <integer or \"infinite\"> Maximum GOP size [%d]\n", d->keyint);
    // Four options share one call with a single argument, the default of scenecut. The default of
    // min-keyint is given as the word auto in the text and is not read from d.
    if (level >= 2)
        printf("  -i, --min-keyint <integer>  Minimum GOP size [auto]\n"
               "      --no-scenecut           Disable adaptive I-frame decision\n"
               "      --scenecut <integer>    How aggressively to insert extra I-frames [%d]\n"
               "      --intra-refresh         Periodic intra refresh in place of IDR frames\n",
               d->scenecut);
    if (level >= 1) {
        printf("  -b, --bframes <integer>     Number of B-frames between I and P [%d]\n"
               "      --b-adapt <integer>     Adaptive B-frame decision method [%d]\n"
               DESC "Higher values may lower threading efficiency.\n"
               LIST "0: Disabled\n"
               LIST "1: Fast\n"
               LIST "2: Optimal (slow with high --bframes)\n",
               d->bframes, d->b_adapt);
        // Nested here so that b-bias stands between b-adapt and b-pyramid in the full help.
        if (level >= 2)
            printf("      --b-bias <integer>      Influences how often B-frames are used [%d]\n", d->b_bias);
        printf("      --b-pyramid <string>    Keep some B-frames as references [%s]\n"
               LIST "none: Disabled\n"
               LIST "strict: Strictly hierarchical pyramid\n"
               LIST "normal: Non-strict (not Blu-ray compatible)\n",
               name_of(vesk_b_pyramid_names, d->b_pyramid));
        // The default "none" is part of the text, unlike that of b-pyramid above, which is looked
        // up. A changed default in the parameter set would not show up here.
        printf("      --open-gop <string>     Use recovery points to close GOPs [none]\n"
               LIST "none: closed GOPs only\n"
               LIST "normal: Open GOPs\n"
               LIST "bluray: Open GOPs that Blu-ray accepts\n"
               DESC "Only available with b-frames\n");
        printf("      --no-cabac              Disable CABAC\n"
               "  -r, --ref <integer>         Number of reference frames [%d]\n"
               "      --no-deblock            Disable loop filter\n"
               "  -f, --deblock <alpha:beta>  Loop filter parameters [%d:%d]\n",
               d->ref, d->deblock_alpha, d->deblock_beta);
        // The same option in two wordings: the full help adds how it relates to the other slicing
        // options, which level 1 does not list.
        if (level >= 2)
            printf("      --slices <integer>      Number of slices per frame; forces rectangular\n"
                   DESC "slices and is overridden by other slicing options\n");
        else
            printf("      --slices <integer>      Number of slices per frame\n");
    }
    // Stands outside the level 1 block but still follows the slices line, as level 2 has passed
    // through that block too.
    if (level >= 2)
        printf("      --slice-max-size <integer> Limit the size of each slice in bytes\n"
               "      --slice-max-mbs <integer> Limit the size of each slice in macroblocks\n");
    printf("      --tff                   Enable interlaced mode (top field first)\n"
           "      --bff                   Enable interlaced mode (bottom field first)\n");
    if (level >= 2)
        printf("      --constrained-intra     Enable constrained intra prediction.\n");
    // Shown at each level, with the interlacing options before it; the values are written by hand
    // and not taken from a name list.
    printf("      --pulldown <string>     Use soft pulldown to change frame rate\n"
           LIST "none, 22, 32, 64, double, triple, euro (requires cfr input)\n");
    if (level >= 2)
        printf("      --fake-interlaced       Flag stream as interlaced but encode progressive.\n");
    printf("\n");
}

// Grows with the level in steps between the lines, as in help_frame_types. At level 0 bitrate,
// crf, the two main VBV settings and the first two passes remain.
void help_ratecontrol(const vesk_param_t *d, int level)
{
    printf("Ratecontrol:\n\n");
    // The upper limit is a literal passed as an argument; the crf line below has the same 51
    // inside its text, so a change of the range touches both.
    if (level >= 1)
        printf("  -q, --qp <integer>          Force constant QP (0-%d, 0=lossless)\n", 51);
    printf("  -B, --bitrate <integer>     Set bitrate (kbit/s)\n"
           "      --crf <float>           Quality-based VBR (%d-51) [%.1f]\n",
           0, d->rc.crf);
    if (level >= 1)
        printf("      --rc-lookahead <integer> Number of frames for frametype lookahead [%d]\n", d->rc.rc_lookahead);
    printf("      --vbv-maxrate <integer> Max local bitrate (kbit/s) [%d]\n"
           "      --vbv-bufsize <integer> Set size of the VBV buffer (kbit) [%d]\n",
           d->rc.vbv_maxrate, d->rc.vbv_bufsize);
    // Nine conversions take the nine arguments in the order of the text. crf-max has no
    // conversion, as it shows no default, so an argument for it would shift those after it. The
    // format must match the type of each field, with %.1f or %.2f for the real ones.
    if (level >= 2) {
        printf("      --vbv-init <float>      Initial VBV buffer occupancy [%.1f]\n"
               "      --crf-max <float>       With CRF+VBV, limit RF to this value\n"
               DESC "May cause VBV underflows!\n"
               "      --qpmin <integer>       Set min QP [%d]\n"
               "      --qpmax <integer>       Set max QP [%d]\n"
               "      --qpstep <integer>      Set max QP step [%d]\n"
               "      --ratetol <float>       Tolerance of ABR ratecontrol and VBV [%.1f]\n"
               "      --ipratio <float>       QP factor between I and P [%.2f]\n"
               "      --pbratio <float>       QP factor between P and B [%.2f]\n"
               "      --chroma-qp-offset <integer> QP difference between chroma and luma [%d]\n"
               "      --aq-mode <integer>     AQ method [%d]\n"
               LIST "0: Disabled\n"
               LIST "1: Variance AQ (complexity mask)\n"
               LIST "2: Auto-variance AQ (experimental)\n",
               d->rc.vbv_init, d->rc.qpmin, d->rc.qpmax, d->rc.qpstep, d->rc.ratetol, d->rc.ipratio, d->rc.pbratio,
               d->chroma_qp_offset, d->rc.aq_mode);
    }
    // Ends with an empty line that sets the pass options apart. At level 0 neither this option nor
    // the gap is printed.
    if (level >= 1)
        printf("      --aq-strength <float>   Strength of adaptive quantization [%.1f]\n\n", d->rc.aq_strength);
    printf("  -p, --pass <integer>        Enable multipass ratecontrol\n"
           LIST "1: First pass, creates stats file\n"
           LIST "2: Last pass, does not overwrite stats file\n");
    // Continues the value list of --pass, so it has to follow directly; an option printed in
    // between would take this line as its own value.
    if (level >= 2)
        printf(LIST "3: Nth pass, overwrites stats file\n");
    // The default file name is printed as a string, so d->rc.psz_stat_out must point to one when
    // the level is 1 or more.
    if (level >= 1)
        printf("      --stats <string>        Filename for 2 pass stats [\"%s\"]\n", d->rc.psz_stat_out);
    // Only three of these options show a default: qcomp, cplxblur and qblur, in that order. The
    // lines for zones and qpfile explain the format of their values, with further blanks inside
    // the text for the parts that belong together.
    if (level >= 2)
        printf("      --no-mbtree             Disable mb-tree ratecontrol.\n"
               "      --qcomp <float>         QP curve compression [%.2f]\n"
               "      --cplxblur <float>      QP smoothing before curve compression [%.1f]\n"
               "      --qblur <float>         QP smoothing after curve compression [%.1f]\n"
               "      --zones <zone0>/<zone1>/... Tweak the bitrate of regions of the video\n"
               DESC "Each zone is of the form\n"
               DESC "    <start frame>,<end frame>,<option>\n"
               DESC "    where <option> is either\n"
               DESC "        q=<integer> (force QP)\n"
               DESC "    or  b=<float> (bitrate multiplier)\n"
               "      --qpfile <string>       Force frametypes and QPs for some or all frames\n"
               DESC "Format of each line: framenumber frametype QP\n"
               DESC "QP is optional (none lets vesk choose). Frametypes: I,i,K,P,B,b.\n"
               DESC "    K=<I or i> depending on open-gop setting\n"
               DESC "QPs are restricted by qpmin/qpmax.\n",
               d->rc.qcomp, d->rc.cplxblur, d->rc.qblur);
    printf("\n");
}

// Called from level 1 on, so the else branches below are the text of level 1 and are not reached
// by the basic help.
void help_analysis(const vesk_param_t *d, int level)
{
    printf("Analysis:\n\n");
    printf("  -A, --partitions <string>   Partitions to consider [\"p8x8,b8x8,i8x8,i4x4\"]\n"
           LIST "p8x8, p4x4, b8x8, i8x8, i4x4\n"
           LIST "none, all\n"
           DESC "(p4x4 requires p8x8. i8x8 requires --8x8dct.)\n"
           "      --direct <string>       Direct MV prediction mode [\"%s\"]\n"
           LIST "none, spatial, temporal, auto\n",
           name_of(vesk_direct_pred_names, d->direct));
    if (level >= 2)
        printf("      --no-weightb            Disable weighted prediction for B-frames\n");
    // Ends with the --me line, whose values follow in the next step. Nothing may be printed
    // between the two calls.
    printf("      --weightp <integer>     Weighted prediction for P-frames [%d]\n"
           LIST "0: Disabled\n"
           LIST "1: Weighted refs\n"
           LIST "2: Weighted refs + Duplicates\n"
           "      --me <string>           Integer pixel motion estimation method [\"%s\"]\n",
           d->weightp, name_of(vesk_motion_est_names, d->me));
    // The full help describes five search methods and goes on with the range options; level 1
    // names three on one line and leaves out the exhaustive ones. The default of mvrange and
    // mvrange-thread is part of the text, so merange is the one argument.
    if (level >= 2)
        printf(LIST "dia: diamond search, radius 1 (fast)\n"
               LIST "hex: hexagonal search, radius 2\n"
               LIST "umh: uneven multi-hexagon search\n"
               LIST "esa: exhaustive search\n"
               LIST "tesa: hadamard exhaustive search (slow)\n"
               "      --merange <integer>     Maximum motion vector search range [%d]\n"
               "      --mvrange <integer>     Maximum motion vector length [-1 (auto)]\n"
               "      --mvrange-thread <int>  Minimum buffer between threads [-1 (auto)]\n",
               d->merange);
    else
        printf(LIST "dia, hex, umh\n");
    // Both forms show the same default. The full one lists the modes 0 to 10, while the short one
    // gives the direction of the scale, so that level 1 still tells which end is the fast one.
    if (level >= 2)
        printf("  -m, --subme <integer>       Subpixel motion estimation and mode decision [%d]\n"
               LIST "0: fullpel only (not recommended)\n"
               LIST "1: SAD mode decision, one qpel iteration\n"
               LIST "2: SATD mode decision\n"
               LIST "3: SATD mode decision, more qpel iterations\n"
               LIST "4: as 3, refining more candidates\n"
               LIST "5: as 4, with bidirectional refinement\n"
               LIST "6: RD mode decision for I/P-frames\n"
               LIST "7: RD mode decision for all frames\n"
               LIST "8: RD refinement for I/P-frames\n"
               LIST "9: RD refinement for all frames\n"
               LIST "10: QP-RD - requires trellis=2, aq-mode>0\n",
               d->subme);
    else
        printf("  -m, --subme <integer>       Subpixel motion estimation and mode [%d]\n"
               DESC "decision quality: 1=fast, 10=best.\n",
               d->subme);
    // One option with two values, so two arguments fill its brackets: the RD strength first, then
    // the trellis strength, in the order the user writes them.
    printf("      --psy-rd <float:float>  Strength of psychovisual optimization [\"%.1f:%.1f\"]\n"
           DESC "    #1: RD (requires subme>=6)\n"
           DESC "    #2: Trellis (requires trellis, experimental)\n",
           d->psy_rd_strength, d->psy_trellis_strength);
    if (level >= 2)
        printf("      --no-psy                Disable all visual optimizations that worsen\n"
               DESC "both PSNR and SSIM.\n"
               "      --no-mixed-refs         Don't decide references on a per partition basis\n"
               "      --no-chroma-me          Ignore chroma in motion estimation\n");
    printf("      --no-8x8dct             Disable adaptive spatial transform size\n"
           "  -t, --trellis <integer>     Trellis RD quantization [%d]\n"
           LIST "0: disabled\n"
           LIST "1: enabled only on the final encode of a MB\n"
           LIST "2: enabled on all mode decisions\n",
           d->trellis);
    if (level >= 2)
        printf("      --no-fast-pskip         Disables early SKIP detection on P-frames\n"
               "      --no-dct-decimate       Disables coefficient thresholding on P-frames\n");
    printf("      --nr <integer>          Noise reduction [%d]\n", d->nr);
    // Starts with an empty line to set the quantization options apart. At level 1 that gap is
    // missing, and cqmfile follows the noise reduction line directly.
    if (level >= 2)
        printf("\n"
               "      --deadzone-inter <int>  Inter luma quantization deadzone [%d]\n"
               "      --deadzone-intra <int>  Intra luma quantization deadzone [%d]\n"
               DESC "Deadzones should be in the range 0 - 32.\n"
               "      --cqm <string>          Preset quant matrices [\"flat\"]\n"
               LIST "jvt, flat\n",
               d->deadzone_inter, d->deadzone_intra);
    printf("      --cqmfile <string>      Read custom quant matrices from a JM-style file\n");
    // Begins with a further description line for --cqmfile, which was printed just before at both
    // levels, and then goes on with options of its own. The order of these two calls therefore
    // matters.
    if (level >= 2)
        printf(DESC "Overrides any other --cqm* options.\n"
               "      --cqm4 <list>           Set all 4x4 quant matrices\n"
               DESC "Takes a comma-separated list of 16 integers.\n"
               "      --cqm8 <list>           Set all 8x8 quant matrices\n"
               DESC "Takes a comma-separated list of 64 integers.\n"
               "      --cqm4i, --cqm4p, --cqm8i, --cqm8p Set both luma and chroma quant matrices\n"
               "      --cqm4iy, --cqm4ic, --cqm4py, --cqm4pc Set individual quant matrices\n");
    printf("\n");
}

// Has no level parameter, because it is called for the full help alone. The first six settings
// follow one pattern: the default by name through name_of, then the possible names from the same
// list, so that the two cannot disagree.
void help_vui(const vesk_param_t *d)
{
    printf("Video Usability Info (Annex E):\n"
           "The VUI settings are not used by the encoder but are merely suggestions to\n"
           "the playback equipment. See doc/vui.txt for details. Use at your own risk.\n"
           "\n");
    printf("      --overscan <string>     Specify crop overscan setting [\"%s\"]\n",
           name_of(vesk_overscan_names, d->overscan));
    // Prints the list the default above was looked up in; a name added to that table appears here
    // without a change to this file.
    print_name_list(vesk_overscan_names);
    printf("      --videoformat <string>  Specify video format [\"%s\"]\n", name_of(vesk_vidformat_names, d->videoformat));
    print_name_list(vesk_vidformat_names);
    printf("      --fullrange <string>    Specify full range samples setting [\"%s\"]\n",
           name_of(vesk_fullrange_names, d->fullrange));
    print_name_list(vesk_fullrange_names);
    printf("      --colorprim <string>    Specify color primaries [\"%s\"]\n", name_of(vesk_colorprim_names, d->colorprim));
    print_name_list(vesk_colorprim_names);
    printf("      --transfer <string>     Specify transfer characteristics [\"%s\"]\n",
           name_of(vesk_transfer_names, d->transfer));
    print_name_list(vesk_transfer_names);
    printf("      --colormatrix <string>  Specify color matrix setting [\"%s\"]\n",
           name_of(vesk_colmatrix_names, d->colormatrix));
    print_name_list(vesk_colmatrix_names);
    // The chroma location is shown as a number, as it has no name list here. The remaining options
    // have no default in brackets and so take no argument.
    printf("      --chromaloc <integer>   Specify chroma sample location (0 to 5) [%d]\n"
           "      --nal-hrd <string>      Signal HRD information (requires vbv-bufsize)\n"
           LIST "none, vbr, cbr (cbr not allowed in .mp4)\n"
           "      --pic-struct            Force pic_struct in Picture Timing SEI\n"
           "      --crop-rect <string>    Add 'left,top,right,bottom' to the bitstream-level\n"
           DESC "cropping rectangle\n"
           "\n",
           d->chromaloc);
}

// The names after 32 blanks, a new line started before a name that would end past column 78.
void print_csp_names(const char *const *names, int n)
{
    // Starts at 32 and not at 36, so print_wrapped does not fit here. An empty list gives a line
    // of 32 blanks, which is what the lavf list looks like in a build without FFmpeg.
    int col = 32;
    printf("%32s", "");
    for (int i = 0; i < n; i++) {
        int len = (int)strlen(names[i]);
        // The comma and blank after a name are not part of the test, unlike in print_wrapped. A
        // name of 8 characters at column 70 ends at 78 and stays, and its comma goes one further.
        if (col + len > WRAP_COLUMN) {
            printf("\n%32s", "");
            col = 32;
        }
        printf("%s%s", names[i], i + 1 < n ? ", " : "");
        // Counts the separator after the last name too, which has no effect because the loop ends
        // there.
        col += len + 2;
    }
    printf("\n");
}

void help_input_output(const vesk_param_t *d, int level)
{
    // Shared by the lists of muxers, demuxers and log levels. Each is printed before the next is
    // built; two joins into this buffer within one printf would show the same text twice.
    char buf[256];
    printf("Input/Output:\n\n");
    printf("  -o, --output <string>       Specify output file\n");
    if (level >= 1) {
        // The default is the literal "auto", passed as an argument. The join returns the buffer,
        // so it can stand among the arguments directly.
        printf("      --muxer <string>        Specify output container format [\"%s\"]\n"
               LIST "%s\n",
               "auto", vesk_frontend_join_names(buf, sizeof(buf), vesk_muxer_names));
        printf("      --demuxer <string>      Specify input container format [\"%s\"]\n"
               LIST "%s\n",
               "auto", vesk_frontend_join_names(buf, sizeof(buf), vesk_demuxer_names));
        printf("      --input-csp <string>    Specify input colorspace format for raw input\n");
        if (level >= 2) {
            // Entry 0 of the table is left out, so entry i goes to slot i - 1 and the array holds
            // VESK_CSP_MAX - 1 names.
            const char *csps[VESK_CSP_MAX - 1];
            for (int i = 1; i < VESK_CSP_MAX; i++)
                csps[i - 1] = vesk_csp_table[i].name;
            printf(DESC "- valid csps for `raw' demuxer:\n");
            print_csp_names(csps, VESK_CSP_MAX - 1);
            printf(DESC "- valid csps for `lavf' demuxer:\n");
            // Takes pointers to the names kept by libavutil. At most 1024 are listed; the loop
            // tests the count before it stores, so further formats are dropped and the array is
            // not overrun.
            const char *formats[1024];
            int n = 0;
#ifdef VESK_HAVE_FFMPEG
            // The library's iterator starts when given null and returns null after the last
            // descriptor, which ends the loop.
            for (const AVPixFmtDescriptor *p = av_pix_fmt_desc_next(nullptr); p && n < 1024; p = av_pix_fmt_desc_next(p))
                formats[n++] = p->name;
#endif
            print_csp_names(formats, n);
        }
        printf("      --input-depth <integer> Specify input bit depth for raw input\n"
               "      --input-res <intxint>   Specify input resolution (width x height)\n"
               "      --index <string>        Filename for input index file\n");
    }
    printf("      --sar width:height      Specify Sample Aspect Ratio\n"
           "      --fps <float|rational>  Specify framerate\n"
           "      --seek <integer>        First frame to encode\n"
           "      --frames <integer>      Maximum number of frames to encode\n"
           "      --level <string>        Specify level (as defined by Annex A)\n");
    // The leading newline separates these options from the stream options above. Without it, at
    // level 0, --quiet follows them directly.
    if (level >= 1)
        printf("\n"
               "  -v, --verbose               Print stats for each frame\n"
               "      --no-progress           Don't show the progress indicator while encoding\n");
    printf("      --quiet                 Quiet Mode\n");
    if (level >= 1) {
        // Levels start at -1 for none, while the name list starts at 0, hence the shift: -1 gives
        // entry 0 and 3 gives entry 4. This is the level in force when the help is printed, not a
        // value from the parameter set d.
        const int log = vesk_frontend_log_level + 1;
        printf("      --log-level <string>    Specify the maximum level of logging [\"%s\"]\n"
               LIST "%s\n",
               name_of(vesk_log_level_names, log), vesk_frontend_join_names(buf, sizeof(buf), vesk_log_level_names));
        printf("      --psnr                  Enable PSNR computation\n"
               "      --ssim                  Enable SSIM computation\n"
               "      --threads <integer>     Force a specific number of threads\n");
    }
    // One argument, the default of sps-id, serves the whole block. The timebase option has a
    // second form on a line of its own, indented to stand under the first.
    if (level >= 2)
        printf("      --sliced-threads        Low-latency but lower-efficiency threading\n"
               "      --thread-input          Read input frames ahead on a thread of their own\n"
               "      --sync-lookahead <integer> Number of buffer frames for threaded lookahead\n"
               "      --non-deterministic     Better threaded quality, not repeatable\n"
               "      --asm <integer>         Override CPU detection\n"
               "      --no-asm                Disable all CPU optimizations\n"
               "      --visualize             Show MB types overlayed on the encoded video\n"
               "      --dump-yuv <string>     Save reconstructed frames\n"
               "      --sps-id <integer>      Set SPS and PPS id numbers [%d]\n"
               "      --aud                   Use access unit delimiters\n"
               "      --force-cfr             Force constant framerate timestamp generation\n"
               "      --tcfile-in <string>    Force timestamp generation with timecode file\n"
               "      --tcfile-out <string>   Output timecode v2 file from input timestamps\n"
               "      --timebase <int/int>    Specify timebase numerator and denominator\n"
               "                 <integer>    Specify timebase numerator for input timecode file\n"
               DESC "or specify timebase denominator for other input\n"
               "      --dts-compress          Eliminate initial delay with container DTS hack\n",
               d->sps_id);
    printf("\n");
}

// Prints the general syntax and leaves the description of each filter to the filter's own
// print_help, which receives the level and can decide how much to say.
void help_filters(int level)
{
    printf("Filtering:\n"
           "\n"
           "      --vf, --video-filter <filter0>/<filter1>/... Apply video filtering to the input file\n"
           "\n"
           "      Filter options may be specified in <filter>:<option>=<value> format.\n"
           "\n"
           "      Available filters:\n");
    // vesk_filter_print_help walks the registered list, so it has to be filled first. Registration
    // starts from an empty list, so calling it here is harmless if it has already run.
    vesk_filter_register_all();
    vesk_filter_print_help(level);
    printf("\n");
}

}  // namespace

// Joins the names with a comma and a blank into buf and returns buf. The size must be at least 1,
// since the ending zero is written even for an empty list. Names that do not fit are cut off
// without a sign to the caller.
char *vesk_frontend_join_names(char *buf, size_t size, const char *const *list)
{
    size_t used = 0;
    buf[0] = 0;
    // snprintf returns the length it wanted, so used can pass size when text is cut, and the loop
    // must stop before size - used wraps around. With size 8 and the names none and error, used
    // becomes 4 and then 11; buf holds "none, e" and the loop ends.
    for (int i = 0; list[i] && used < size; i++)
        used += (size_t)snprintf(buf + used, size - used, "%s%s", i ? ", " : "", list[i]);
    return buf;
}

// Prints the sections in a fixed order on standard output, unlike the log lines, which go to
// standard error. Sections that have something to say at each level take the level and choose
// their lines; analysis starts at level 1 and VUI at level 2. The parameter set is only read, but
// must be filled with defaults before the call.
void vesk_frontend_help(const vesk_param_t *defaults, int level)
{
    help_header();
    help_presets(level);
    help_frame_types(defaults, level);
    help_ratecontrol(defaults, level);
    if (level >= 1)
        help_analysis(defaults, level);
    if (level >= 2)
        help_vui(defaults);
    help_input_output(defaults, level);
    help_filters(level);
}
