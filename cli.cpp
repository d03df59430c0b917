// The vesk program: options, set-up of the output, input and filter chain, and the run.
#include "cli.h"

#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>

#include "common/revision.h"
#include "filters/video.h"
#include "frontend.h"
#include "input/thread.h"
#include "input/timecode.h"

#ifdef VESK_HAVE_FFMPEG
extern "C" {
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}
#endif
#ifdef VESK_HAVE_FFMS2
#include <ffms.h>
#endif


// Turns the command line into an encoder parameter record and a front-end record, then opens
// everything the encode loop needs. Control runs from vesk_frontend_main through two option passes
// into set_up, which opens the output, then the input, wraps the input where needed and stacks the
// filters. A stream description starts from the parameters, is updated by the input and the
// filters, and is copied back into the parameters at the end. Flags in the front-end record note
// what has been opened, and close_set_up reads them when set-up fails or stops early. The active
// input, output and filter are globals that these steps assign.
volatile sig_atomic_t vesk_frontend_interrupted;

void vesk_frontend_sigint(int)
{
    // The handler does nothing but store a flag, because little else is permitted inside a signal
    // handler; code that wants to stop on Ctrl-C has to poll it.
    vesk_frontend_interrupted = 1;
}

// These lists end in nullptr because name_index stops there. The muxer and demuxer lists only
// validate an argument, but the positions in the pulldown and log level lists become stored
// values, so reordering those two changes what an option means.
const char *const vesk_muxer_names[] = {"auto", "raw", "mkv", "flv", "mp4", nullptr};
const char *const vesk_demuxer_names[] = {"auto", "raw", "y4m", "avs", "lavf", "ffms", nullptr};
const char *const vesk_pulldown_names[] = {"none", "22", "32", "64", "double", "triple", "euro", nullptr};
const char *const vesk_log_level_names[] = {"none", "error", "warning", "info", "debug", nullptr};

// A letter followed by a colon takes an argument. Each letter here also needs an entry in
// vesk_long_options with that letter as its value, since the second pass finds the option's full
// name through it.
const char vesk_short_options[] = "8A:B:b:f:hI:i:m:o:p:q:r:t:Vvw";

// Codes of the front end's own options without a short letter.
enum {
    // Numbering starts at 256 so that no code can equal a short option's character or the 0 that
    // marks options passed straight to the library.
    OPT_FRAMES = 256, OPT_SEEK, OPT_QPFILE, OPT_THREAD_INPUT, OPT_QUIET, OPT_NOPROGRESS, OPT_VISUALIZE,
    OPT_LONGHELP, OPT_PROFILE, OPT_PRESET, OPT_TUNE, OPT_SLOWFIRSTPASS, OPT_FULLHELP, OPT_FPS, OPT_MUXER,
    OPT_DEMUXER, OPT_INDEX, OPT_INTERLACED, OPT_TCFILE_IN, OPT_TCFILE_OUT, OPT_TIMEBASE, OPT_PULLDOWN,
    OPT_LOG_LEVEL, OPT_VIDEO_FILTER, OPT_INPUT_RES, OPT_INPUT_CSP, OPT_INPUT_DEPTH, OPT_DTS_COMPRESS,
};
// Twenty-eight codes counted from 256 end at 283, so adding or removing one stops the build until
// this number is updated.
static_assert(OPT_DTS_COMPRESS == 283);

#define N no_argument
#define R required_argument
// The last field selects the route. A value of 0 means the option is handed by name to
// vesk_param_parse, while a letter or OPT_ code is first offered to own_option. Several names may
// share one code: --tff, --bff and --no-interlaced all return OPT_INTERLACED, and the entry's
// index then tells them apart.
const struct option vesk_long_options[] = {
    {"help", N, nullptr, 'h'}, {"longhelp", N, nullptr, OPT_LONGHELP}, {"fullhelp", N, nullptr, OPT_FULLHELP},
    {"version", N, nullptr, 'V'}, {"profile", R, nullptr, OPT_PROFILE}, {"preset", R, nullptr, OPT_PRESET},
    {"tune", R, nullptr, OPT_TUNE}, {"slow-firstpass", N, nullptr, OPT_SLOWFIRSTPASS}, {"bitrate", R, nullptr, 'B'},
    {"bframes", R, nullptr, 'b'}, {"b-adapt", R, nullptr, 0}, {"no-b-adapt", N, nullptr, 0}, {"b-bias", R, nullptr, 0},
    {"b-pyramid", R, nullptr, 0}, {"open-gop", R, nullptr, 0}, {"min-keyint", R, nullptr, 'i'},
    {"keyint", R, nullptr, 'I'}, {"intra-refresh", N, nullptr, 0}, {"scenecut", R, nullptr, 0},
    {"no-scenecut", N, nullptr, 0}, {"nf", N, nullptr, 0}, {"no-deblock", N, nullptr, 0}, {"filter", R, nullptr, 0},
    {"deblock", R, nullptr, 'f'}, {"interlaced", N, nullptr, OPT_INTERLACED}, {"tff", N, nullptr, OPT_INTERLACED},
    {"bff", N, nullptr, OPT_INTERLACED}, {"no-interlaced", N, nullptr, OPT_INTERLACED},
    {"constrained-intra", N, nullptr, 0}, {"cabac", N, nullptr, 0}, {"no-cabac", N, nullptr, 0},
    {"qp", R, nullptr, 'q'}, {"qpmin", R, nullptr, 0}, {"qpmax", R, nullptr, 0}, {"qpstep", R, nullptr, 0},
    {"crf", R, nullptr, 0}, {"rc-lookahead", R, nullptr, 0}, {"ref", R, nullptr, 'r'}, {"asm", R, nullptr, 0},
    {"no-asm", N, nullptr, 0}, {"sar", R, nullptr, 0}, {"fps", R, nullptr, OPT_FPS}, {"frames", R, nullptr, OPT_FRAMES},
    {"seek", R, nullptr, OPT_SEEK}, {"output", R, nullptr, 'o'}, {"muxer", R, nullptr, OPT_MUXER},
    {"demuxer", R, nullptr, OPT_DEMUXER}, {"stdout", R, nullptr, OPT_MUXER}, {"stdin", R, nullptr, OPT_DEMUXER},
    {"index", R, nullptr, OPT_INDEX}, {"analyse", R, nullptr, 0}, {"partitions", R, nullptr, 'A'},
    {"direct", R, nullptr, 0}, {"weightb", N, nullptr, 'w'}, {"no-weightb", N, nullptr, 0}, {"weightp", R, nullptr, 0},
    {"me", R, nullptr, 0}, {"merange", R, nullptr, 0}, {"mvrange", R, nullptr, 0}, {"mvrange-thread", R, nullptr, 0},
    {"subme", R, nullptr, 'm'}, {"psy-rd", R, nullptr, 0}, {"no-psy", N, nullptr, 0}, {"psy", N, nullptr, 0},
    {"mixed-refs", N, nullptr, 0}, {"no-mixed-refs", N, nullptr, 0}, {"no-chroma-me", N, nullptr, 0},
    {"8x8dct", N, nullptr, '8'}, {"no-8x8dct", N, nullptr, 0}, {"trellis", R, nullptr, 't'},
    {"fast-pskip", N, nullptr, 0}, {"no-fast-pskip", N, nullptr, 0}, {"no-dct-decimate", N, nullptr, 0},
    {"aq-strength", R, nullptr, 0}, {"aq-mode", R, nullptr, 0}, {"deadzone-inter", R, nullptr, 0},
    {"deadzone-intra", R, nullptr, 0}, {"level", R, nullptr, 0}, {"ratetol", R, nullptr, 0},
    {"vbv-maxrate", R, nullptr, 0}, {"vbv-bufsize", R, nullptr, 0}, {"vbv-init", R, nullptr, 0},
    {"crf-max", R, nullptr, 0}, {"ipratio", R, nullptr, 0}, {"pbratio", R, nullptr, 0},
    {"chroma-qp-offset", R, nullptr, 0}, {"pass", R, nullptr, 'p'}, {"stats", R, nullptr, 0}, {"qcomp", R, nullptr, 0},
    {"mbtree", N, nullptr, 0}, {"no-mbtree", N, nullptr, 0}, {"qblur", R, nullptr, 0}, {"cplxblur", R, nullptr, 0},
    {"zones", R, nullptr, 0}, {"qpfile", R, nullptr, OPT_QPFILE}, {"threads", R, nullptr, 0},
    {"sliced-threads", N, nullptr, 0}, {"no-sliced-threads", N, nullptr, 0}, {"slice-max-size", R, nullptr, 0},
    {"slice-max-mbs", R, nullptr, 0}, {"slices", R, nullptr, 0}, {"thread-input", N, nullptr, OPT_THREAD_INPUT},
    {"sync-lookahead", R, nullptr, 0}, {"non-deterministic", N, nullptr, 0}, {"psnr", N, nullptr, 0},
    {"ssim", N, nullptr, 0}, {"quiet", N, nullptr, OPT_QUIET}, {"verbose", N, nullptr, 'v'},
    {"log-level", R, nullptr, OPT_LOG_LEVEL}, {"no-progress", N, nullptr, OPT_NOPROGRESS},
    {"visualize", N, nullptr, OPT_VISUALIZE}, {"dump-yuv", R, nullptr, 0}, {"sps-id", R, nullptr, 0},
    {"aud", N, nullptr, 0}, {"nr", R, nullptr, 0}, {"cqm", R, nullptr, 0}, {"cqmfile", R, nullptr, 0},
    {"cqm4", R, nullptr, 0}, {"cqm4i", R, nullptr, 0}, {"cqm4iy", R, nullptr, 0}, {"cqm4ic", R, nullptr, 0},
    {"cqm4p", R, nullptr, 0}, {"cqm4py", R, nullptr, 0}, {"cqm4pc", R, nullptr, 0}, {"cqm8", R, nullptr, 0},
    {"cqm8i", R, nullptr, 0}, {"cqm8p", R, nullptr, 0}, {"overscan", R, nullptr, 0}, {"videoformat", R, nullptr, 0},
    {"fullrange", R, nullptr, 0}, {"colorprim", R, nullptr, 0}, {"transfer", R, nullptr, 0},
    {"colormatrix", R, nullptr, 0}, {"chromaloc", R, nullptr, 0}, {"force-cfr", N, nullptr, 0},
    {"tcfile-in", R, nullptr, OPT_TCFILE_IN}, {"tcfile-out", R, nullptr, OPT_TCFILE_OUT},
    {"timebase", R, nullptr, OPT_TIMEBASE}, {"pic-struct", N, nullptr, 0}, {"crop-rect", R, nullptr, 0},
    {"nal-hrd", R, nullptr, 0}, {"pulldown", R, nullptr, OPT_PULLDOWN}, {"fake-interlaced", N, nullptr, 0},
    {"vf", R, nullptr, OPT_VIDEO_FILTER}, {"video-filter", R, nullptr, OPT_VIDEO_FILTER},
    {"input-res", R, nullptr, OPT_INPUT_RES}, {"input-csp", R, nullptr, OPT_INPUT_CSP},
    {"input-depth", R, nullptr, OPT_INPUT_DEPTH}, {"dts-compress", N, nullptr, OPT_DTS_COMPRESS},
    {nullptr, 0, nullptr, 0},
};
#undef N
#undef R
// The count includes the all-null terminator that getopt_long needs, so 150 entries are 149 option
// names.
static_assert(sizeof(vesk_long_options) / sizeof(vesk_long_options[0]) == 150);

// Compares without regard to case and returns the position in the list, so "Triple" in the
// pulldown list gives 5. A name that is not in the list gives -1, which callers treat as an error
// or as a cue to try another reading.
static int name_index(const char *const *names, const char *value)
{
    for (int i = 0; names[i]; i++)
        if (!strcasecmp(names[i], value))
            return i;
    return -1;
}

static void print_version(void)
{
    printf("vesk 0.110.%d %s\n", VESK_REVISION_COUNT, VESK_REVISION_HASH);
#ifdef VESK_HAVE_FFMPEG
    // These are the versions of the libraries loaded at run time, which may differ from the
    // headers the program was built with.
    unsigned sws = swscale_version(), lavf = avformat_version();
    printf("(libswscale %u.%u.%u)\n", AV_VERSION_MAJOR(sws), AV_VERSION_MINOR(sws), AV_VERSION_MICRO(sws));
    printf("(libavformat %u.%u.%u)\n", AV_VERSION_MAJOR(lavf), AV_VERSION_MINOR(lavf), AV_VERSION_MICRO(lavf));
#endif
#ifdef VESK_HAVE_FFMS2
    int ffms = FFMS_GetVersion();
    // The version is packed one byte per part, highest first: 0x02170000 prints as 2.23.0.0.
    printf("(ffmpegsource %d.%d.%d.%d)\n", ffms >> 24, (ffms >> 16) & 0xff, (ffms >> 8) & 0xff, ffms & 0xff);
#endif
    printf("built on " __DATE__ ", gcc: " __VERSION__ "\n");
    printf("configuration: --bit-depth=%d\n", 8);
#ifdef VESK_HAVE_FFMPEG
    const char *license = swscale_license();
    printf("libswscale%s%s license: %s\n", "/libavformat",
#ifdef VESK_HAVE_FFMS2
           "/ffmpegsource",
#else
           "",
#endif
           license);
    if (!strcmp(license, "nonfree and unredistributable"))
        printf("WARNING: This binary is unredistributable!\n");
#endif
}

// Sets the front end's own threshold and the library's together, so that messages from both sides
// are filtered alike.
static void set_log_level(vesk_param_t *param, int level)
{
    vesk_frontend_log_level = level;
    param->log = level;
}

// Handles one of the front end's own options; 0, VESK_CLI_DONE or -1, or OPT_NOT_OWN
// for an option that goes to the library.
constexpr int OPT_NOT_OWN = 2;
// Options that take effect at once are handled here, and the rest are stored for set_up. String
// arguments are kept as pointers into argv, not copied, so they stay valid for the whole run and
// must not be freed. OPT_NOT_OWN has to differ from 0, -1 and VESK_CLI_DONE, because the caller
// passes any other non-zero result straight up as the end of parsing.
static int own_option(int c, const char *arg, vesk_param_t *param, vesk_frontend_cli_t *cli)
{
    vesk_frontend_opt_t *opt = &cli->opt;
    switch (c) {
    case 'h':
        vesk_frontend_help(&cli->defaults, 0);
        return VESK_CLI_DONE;
    case OPT_LONGHELP:
        vesk_frontend_help(&cli->defaults, 1);
        return VESK_CLI_DONE;
    case OPT_FULLHELP:
        vesk_frontend_help(&cli->defaults, 2);
        return VESK_CLI_DONE;
    case 'V':
        print_version();
        return VESK_CLI_DONE;
    case OPT_PROFILE:
        cli->profile = arg;
        return 0;
    case OPT_PRESET:
    case OPT_TUNE:
        // The first pass has already collected both values and applied them. Applying them again
        // here would overwrite options that came earlier on the command line.
        return 0;
    case OPT_SLOWFIRSTPASS:
        cli->b_slow_firstpass = 1;
        return 0;
    case OPT_FRAMES: {
        // Zero, negative and non-numeric arguments all become 0, which set_up treats as no limit.
        int n = atoi(arg);
        param->frame_total = n < 1 ? 0 : n;
        return 0;
    }
    case OPT_SEEK: {
        int n = atoi(arg);
        // The input module and the front end each get their own copy of the seek position; set_up
        // uses the front end's copy to shorten the frame count.
        opt->i_seek = cli->input_opt.i_seek = n < 1 ? 0 : n;
        return 0;
    }
    case 'o':
        cli->output_filename = arg;
        return 0;
    case OPT_MUXER:
        if (name_index(vesk_muxer_names, arg) < 0) {
            vesk_frontend_log("vesk", VESK_LOG_ERROR, "Unknown muxer `%s'\n", arg);
            return -1;
        }
        cli->muxer = arg;
        return 0;
    case OPT_DEMUXER:
        if (name_index(vesk_demuxer_names, arg) < 0) {
            vesk_frontend_log("vesk", VESK_LOG_ERROR, "Unknown demuxer `%s'\n", arg);
            return -1;
        }
        cli->demuxer = arg;
        return 0;
    case OPT_INDEX:
        cli->input_opt.p_index_file = arg;
        return 0;
    case OPT_QPFILE: {
        // A repeated --qpfile replaces the earlier one, so the earlier handle is closed first to
        // avoid leaking it.
        if (opt->p_qpfile)
            fclose(opt->p_qpfile);
        opt->p_qpfile = fopen(arg, "rb");
        if (!opt->p_qpfile) {
            vesk_frontend_log("vesk", VESK_LOG_ERROR, "can't open qpfile `%s'\n", arg);
            return -1;
        }
        if (!vesk_file_is_regular(opt->p_qpfile)) {
            vesk_frontend_log("vesk", VESK_LOG_ERROR, "qpfile incompatible with non-regular file `%s'\n", arg);
            fclose(opt->p_qpfile);
            // Clearing the pointer after fclose matters, because close_set_up runs after this
            // failure and would otherwise close the same file twice.
            opt->p_qpfile = nullptr;
            return -1;
        }
        return 0;
    }
    case OPT_THREAD_INPUT:
        cli->b_thread_input = 1;
        return 0;
    case OPT_QUIET:
        set_log_level(param, VESK_LOG_NONE);
        return 0;
    case 'v':
        set_log_level(param, VESK_LOG_DEBUG);
        return 0;
    case OPT_LOG_LEVEL: {
        int i = name_index(vesk_log_level_names, arg);
        // The list starts with "none", so the level is the position less one: "none" gives -1,
        // "error" 0 and "debug" 3. Text that is not in the list is read as a number, so "2" gives
        // level 2, the same as "info".
        set_log_level(param, i >= 0 ? i - 1 : atoi(arg));
        return 0;
    }
    case OPT_NOPROGRESS:
        opt->b_progress = 0;
        return 0;
    case OPT_VISUALIZE:
        vesk_frontend_log("vesk", VESK_LOG_WARNING, "not compiled with visualization support\n");
        return 0;
    case OPT_TCFILE_IN:
        cli->tcfile_name = arg;
        return 0;
    case OPT_TCFILE_OUT:
        // As with the qpfile, the last --tcfile-out wins and the earlier file is closed. That
        // earlier file has already been created or truncated by then.
        if (opt->p_tcfile_out)
            fclose(opt->p_tcfile_out);
        opt->p_tcfile_out = fopen(arg, "wb");
        if (!opt->p_tcfile_out) {
            vesk_frontend_log("vesk", VESK_LOG_ERROR, "can't open `%s'\n", arg);
            return -1;
        }
        return 0;
    case OPT_TIMEBASE:
        cli->input_opt.p_timebase = arg;
        return 0;
    case OPT_PULLDOWN: {
        int i = name_index(vesk_pulldown_names, arg);
        if (i < 0) {
            vesk_frontend_log("vesk", VESK_LOG_ERROR, "Unknown pulldown `%s'\n", arg);
            return -1;
        }
        // The stored value is the position in vesk_pulldown_names, so "none" is 0 and "32" is 2.
        opt->i_pulldown = i;
        return 0;
    }
    case OPT_VIDEO_FILTER:
        cli->vf = arg;
        return 0;
    case OPT_INPUT_RES:
        cli->input_opt.p_resolution = arg;
        return 0;
    case OPT_INPUT_CSP:
        cli->input_opt.p_colorspace = arg;
        return 0;
    case OPT_INPUT_DEPTH:
        cli->input_opt.i_bit_depth = atoi(arg);
        return 0;
    case OPT_DTS_COMPRESS:
        cli->output_opt.b_dts_compress = 1;
        return 0;
    }
    // Reached for codes without a case above, including 0 and the '?' that getopt_long returns for
    // an error.
    return OPT_NOT_OWN;
}

// The rate given by --fps, reduced in 64 bits, must fit the stream description's signed 32-bit
// fields (and the time base made from it); 0, or -1 with a message.
static int fit_user_fps(vesk_param_t *param, const char *text)
{
    uint64_t num = param->fps_num, den = param->fps_den;
    // Reducing before the test accepts rates whose terms only look too large: 4000000000/100
    // becomes 40000000/1 and passes. A term still above 2147483647 would turn negative in the
    // signed fields of the stream description.
    vesk_fraction_reduce64(&num, &den);
    if (num > INT_MAX || den > INT_MAX) {
        vesk_frontend_log("vesk", VESK_LOG_ERROR,
                          "invalid argument: fps = %s (the rate %" PRIu64 "/%" PRIu64 " has a term above %d)\n", text, num,
                          den, INT_MAX);
        return -1;
    }
    param->fps_num = (uint32_t)num;
    param->fps_den = (uint32_t)den;
    return 0;
}

int vesk_frontend_parse_options(int argc, char **argv, vesk_param_t *param, vesk_frontend_cli_t *cli)
{
    // Every flag and pointer has to be zero before the first return, because vesk_frontend_main
    // calls close_set_up even when parsing fails, and that function decides what to close from
    // these fields.
    memset(cli, 0, sizeof(*cli));
    vesk_param_default(&cli->defaults);
    // Set before any option is read, so that messages printed during parsing already follow the
    // default level.
    vesk_frontend_log_level = cli->defaults.log;
    cli->opt.b_progress = 1;
    cli->input_opt.i_bit_depth = 8;
    cli->muxer = cli->demuxer = "auto";

    // First pass: only the preset and the tuning, which the other options then override.
    const char *preset = nullptr, *tune = nullptr;
    // With opterr set, getopt_long prints its own message for an unknown option or a missing
    // argument, which is why the '?' case below returns without logging anything.
    opterr = 1;
    // Zero, rather than 1, makes the GNU getopt restart completely. The second pass depends on
    // this too, as it walks the same argv again.
    optind = 0;
    for (int c; (c = getopt_long(argc, argv, vesk_short_options, vesk_long_options, nullptr)) != -1;) {
        if (c == OPT_PRESET)
            preset = optarg;
        else if (c == OPT_TUNE)
            tune = optarg;
        else if (c == '?')
            return -1;
    }
    // The "placebo" preset keeps its full first pass. With any other preset, or none, the faster
    // first pass stays allowed unless --slow-firstpass is given.
    cli->b_fast_first_pass = !(preset && !strcasecmp(preset, "placebo"));
    // The preset writes its values into the record before the second pass, so an explicit option
    // overrides it wherever it stands: "--ref 5 --preset X" and "--preset X --ref 5" both leave
    // the reference count to --ref.
    if (vesk_param_default_preset(param, preset, tune) < 0)
        return -1;

    // Second pass: everything else, in order.
    optind = 0;
    for (;;) {
        // getopt_long writes the index only for a long option, so -1 after the call means that a
        // short letter was used. It must be reset on each round, or a short option would take the
        // name of the long option before it.
        int long_index = -1;
        int c = getopt_long(argc, argv, vesk_short_options, vesk_long_options, &long_index);
        if (c == -1)
            break;
        // These three options still go on to the library's parser; only the fact that the user
        // gave them is noted here. set_up later uses the flags to decide whether the stream's
        // values or the user's win.
        if (c == OPT_INTERLACED)
            cli->b_user_interlaced = 1;
        else if (c == 'r')
            cli->b_user_ref = 1;
        else if (c == OPT_FPS) {
            // An explicit rate means constant frame rate input, so the timestamps are to follow
            // from the rate.
            param->vfr_input = 0;
            cli->b_user_fps = 1;
        } else {
            int ret = own_option(c, optarg, param, cli);
            if (ret != OPT_NOT_OWN) {
                // Both an error and VESK_CLI_DONE end parsing here, so anything after --help or
                // --version is not looked at.
                if (ret)
                    return ret;
                continue;
            }
        }
        const char *name = nullptr;
        // The table's name is used rather than the typed text, so an abbreviated long option still
        // reaches the library under its full name. A short letter is looked up by value: -m finds
        // "subme" and -r finds "ref".
        if (long_index >= 0)
            name = vesk_long_options[long_index].name;
        else
            for (const struct option *o = vesk_long_options; o->name; o++)
                if (o->val == c) {
                    name = o->name;
                    break;
                }
        // No entry carries '?', so a getopt error in this pass also ends here.
        if (!name)
            return -1;
        if (vesk_param_parse(param, name, optarg)) {
            vesk_frontend_log("vesk", VESK_LOG_ERROR, "invalid argument: %s = %s\n", name, optarg ? optarg : "(null)");
            return -1;
        }
        // Runs directly after the library has parsed the rate, so the error can quote the user's
        // own text and nothing later sees the unreduced terms.
        if (c == OPT_FPS && fit_user_fps(param, optarg))
            return -1;
    }

    // Both calls wait until all options are in, so that they work on the final values. The profile
    // comes last and therefore also covers what the first-pass adjustment changed.
    if (cli->b_fast_first_pass && !cli->b_slow_firstpass)
        vesk_param_apply_fast_first_pass(param);
    if (vesk_param_apply_profile(param, cli->profile) < 0)
        return -1;

    // GNU getopt moves the arguments that are not options to the end of argv, so optind now points
    // at the first of them wherever the user put it. Further names are ignored.
    if (optind >= argc) {
        vesk_frontend_log("vesk", VESK_LOG_ERROR, "No %s file. Run vesk --help for a list of options.\n", "input");
        return -1;
    }
    cli->input_filename = argv[optind];
    if (!cli->output_filename) {
        vesk_frontend_log("vesk", VESK_LOG_ERROR, "No %s file. Run vesk --help for a list of options.\n", "output");
        return -1;
    }
    return 0;
}

// Text after the last '.', or the whole name.
static const char *extension(const char *name)
{
    // The search covers the whole path. A name without a dot is returned entire, so an output
    // called just "mkv" selects that container.
    const char *dot = strrchr(name, '.');
    return dot ? dot + 1 : name;
}

// Whether the input is a regular file: "-" is not; a name whose status says otherwise is not.
static int input_is_regular(const char *name)
{
    if (!strcmp(name, "-"))
        return 0;
    struct stat st;
    // The type is checked before opening, because opening a named pipe can block or disturb its
    // writer.
    if (!stat(name, &st) && !S_ISREG(st.st_mode))
        return 0;
    FILE *f = fopen(name, "rb");
    // A name that cannot be opened counts as regular, so automatic probing still offers it to the
    // modules that are limited to regular files.
    if (!f)
        return 1;
    int regular = vesk_file_is_regular(f);
    fclose(f);
    return regular;
}

static int open_output(vesk_param_t *param, vesk_frontend_cli_t *cli)
{
    // With "auto" the file extension picks the module, and anything unrecognised falls through to
    // the raw stream. For standard output there is no extension, so "auto" itself falls through
    // and also gives raw.
    const char *muxer = cli->muxer;
    if (strcmp(cli->output_filename, "-") && !strcasecmp(muxer, "auto"))
        muxer = extension(cli->output_filename);
    int b_container = 1;
    if (!strcasecmp(muxer, "mp4")) {
        vesk_active_output = vesk_mp4_output;
        // Value 2 is the cbr mode named in the warning; it is lowered to 1 here, before the
        // encoder is set up from the record.
        if (param->nal_hrd == 2) {
            vesk_frontend_log("vesk", VESK_LOG_WARNING, "cbr nal-hrd is not compatible with mp4\n");
            param->nal_hrd = 1;
        }
    } else if (!strcasecmp(muxer, "mkv"))
        vesk_active_output = vesk_mkv_output;
    else if (!strcasecmp(muxer, "flv"))
        vesk_active_output = vesk_flv_output;
    else {
        vesk_active_output = vesk_raw_output;
        b_container = 0;
    }
    // Containers carry NAL units with their sizes, and the headers once in their own record.
    if (b_container) {
        param->annexb = 0;
        param->repeat_headers = 0;
    }
    // The path check must come first: the || skips the open when it fails, so the output is not
    // opened over a path that was refused.
    if (vesk_output_check_path(cli->output_filename, cli->input_filename) ||
        vesk_active_output.open(cli->output_filename, &cli->opt.p_output_handle, &cli->output_opt)) {
        vesk_frontend_log("vesk", VESK_LOG_ERROR, "could not open output file `%s'\n", cli->output_filename);
        return -1;
    }
    // Set only after a successful open, so close_set_up does not call close on a handle that never
    // existed.
    cli->b_output_open = 1;
    return 0;
}

// One try of automatic probing: the module's open on a fresh copy of the pre-filled stream
// description, so that a failed try leaves nothing behind. 0 when it opened the input.
static int try_input(const vesk_input_t *input, vesk_frontend_cli_t *cli, vesk_stream_info_t *info)
{
    vesk_stream_info_t tried = *info;
    vesk_frontend_input_failed = 0;
    if (input->open(cli->input_filename, &cli->opt.p_input_handle, &tried, &cli->input_opt))
        return -1;
    *info = tried;
    // The global changes only on success, so a failed probe does not leave its module selected.
    vesk_active_input = *input;
    return 0;
}

// A decoding input this build has, by its demuxer name; none (after a message when the user
// asked for it by name) for one it was built without.
static const vesk_input_t *decoding_input(const char *name, int b_asked)
{
#ifdef VESK_HAVE_FFMS2
    if (!strcmp(name, "ffms"))
        return &vesk_ffms_input;
#endif
#ifdef VESK_HAVE_FFMPEG
    if (!strcmp(name, "lavf"))
        return &vesk_lavf_input;
#endif
    // During automatic probing a missing decoder is no error, and the null result simply makes
    // open_input go on to the next module.
    if (b_asked)
        vesk_frontend_log(name, VESK_LOG_ERROR, "%s input is not available in this build (no FFmpeg libraries)\n",
                          !strcmp(name, "ffms") ? "FFMS2" : "libavformat");
    return nullptr;
}

// The input module: by --demuxer, by the input's extension, or the first of FFMS2, libavformat,
// Avisynth and raw that opens it. *module is its name for the log lines. 0 or -1.
static int open_input(vesk_frontend_cli_t *cli, vesk_stream_info_t *info, const char **module)
{
    const char *name = cli->input_filename;
    int b_auto = !strcasecmp(cli->demuxer, "auto");
    // Standard input has no extension to judge by and is treated as raw unless --demuxer says
    // otherwise.
    const char *ext = !strcmp(name, "-") ? "raw" : extension(name);
    *module = b_auto ? ext : cli->demuxer;
    const vesk_input_t *chosen = nullptr;
    // An explicit demuxer name decides through *module, while the d2v and dga extensions select
    // Avisynth only under "auto". For example, "clip.y4m" under "auto" sets *module to "y4m" and
    // takes the next branch, whereas "clip.mkv" matches none and goes to probing.
    if (!strcasecmp(*module, "avs") || (b_auto && (!strcasecmp(ext, "d2v") || !strcasecmp(ext, "dga")))) {
        chosen = &vesk_avs_input;
        *module = "avs";
    } else if (!strcasecmp(*module, "y4m"))
        chosen = &vesk_y4m_input;
    else if (!strcasecmp(*module, "raw") || !strcasecmp(ext, "yuv"))  // also under --demuxer lavf or ffms
        chosen = &vesk_raw_input;
    else {
        // An explicit "ffms" or "lavf" tries that module alone.
        int b_regular = input_is_regular(name);
        int b_ffms = !strcasecmp(cli->demuxer, "ffms"), b_lavf = !strcasecmp(cli->demuxer, "lavf");
        // FFMS2 is offered only regular files, while libavformat also gets pipes and the like. A
        // module that was neither asked for nor allowed by "auto" stays null and is skipped below.
        const vesk_input_t *ffms = b_regular && (b_auto || b_ffms) ? decoding_input("ffms", b_ffms) : nullptr;
        const vesk_input_t *lavf = b_auto || b_lavf ? decoding_input("lavf", b_lavf) : nullptr;
        // The order of the tests is the order of preference, and the first success ends the chain.
        // Raw comes last and only under "auto", so an explicit choice that fails is reported as an
        // error instead of being read as raw frames.
        if (ffms && !try_input(ffms, cli, info))
            *module = "ffms";
        else if (lavf && !try_input(lavf, cli, info))
            *module = "lavf";
        else if (b_auto && b_regular && !try_input(&vesk_avs_input, cli, info))
            *module = "avs";
        else if (b_auto && !try_input(&vesk_raw_input, cli, info))
            *module = "raw";
        else {
            vesk_frontend_log("vesk", VESK_LOG_ERROR, "could not open input file `%s' via any method!\n", name);
            return -1;
        }
        return 0;
    }
    vesk_active_input = *chosen;
    if (vesk_active_input.open(name, &cli->opt.p_input_handle, info, &cli->input_opt)) {
        vesk_frontend_log("vesk", VESK_LOG_ERROR, "could not open input file `%s'\n", name);
        return -1;
    }
    cli->b_input_open = 1;
    return 0;
}

// Hands over the addresses of the handle and of the active filter, so each new filter can put
// itself on top of the chain. After the first call the input handle stands for the chain and no
// longer for the bare input.
static int init_filter(const char *name, vesk_stream_info_t *info, vesk_param_t *param, char *opts, vesk_frontend_cli_t *cli)
{
    return vesk_filter_init_by_name(name, &cli->opt.p_input_handle, &vesk_active_filter, info, param, opts);
}

// Order matters: the source comes first, the colour space is normalised and timestamps are
// repaired before the user's filters see a frame, and the conversions to the encoder's size,
// format and depth come last so that they apply to whatever those filters produce.
static int build_filters(vesk_param_t *param, vesk_frontend_cli_t *cli, vesk_stream_info_t *info)
{
    vesk_filter_register_all();
    if (init_filter("source", info, param, nullptr, cli))
        return -1;
    // From here on the chain is what has to be torn down. Setting the flag before the next filter
    // means a later failure destroys the chain instead of closing the input directly.
    cli->b_chain = 1;
#ifdef VESK_HAVE_FFMPEG
    if (init_filter("resize", info, param, (char *)"normcsp", cli))
        return -1;
#endif
    if (init_filter("fix_vfr_pts", info, param, nullptr, cli))
        return -1;
    if (cli->vf) {
        // strtok_r and the colon split write into the text, so they work on a copy and leave the
        // argv string intact.
        char *text = strdup(cli->vf);
        if (!text)
            return -1;
        int ret = 0;
        char *save = nullptr;
        // Filters are separated by '/' and options follow the first ':' of a piece. "a:x=1/b"
        // starts a with "x=1", then b with an empty string rather than null. Empty pieces, as in
        // "a//b", are skipped, and the first failure stops the loop.
        for (char *piece = strtok_r(text, "/", &save); piece && !ret; piece = strtok_r(nullptr, "/", &save)) {
            char *colon = strchr(piece, ':');
            char empty[1] = "";
            char *opts = empty;
            if (colon) {
                *colon = 0;
                opts = colon + 1;
            }
            ret = init_filter(piece, info, param, opts, cli);
        }
        free(text);
        if (ret)
            return -1;
    }
    // Without a size from the user, the encoder takes the size after the user's filters, so a
    // filter that changes it is respected.
    if (!param->width && !param->height) {
        param->width = info->i_width;
        param->height = info->i_height;
    }
    int low = info->i_csp & VESK_CSP_MASK;
    // Formats from I420 to NV12 that are not flagged as VESK_CSP_OTHER are kept as they are.
    // Everything else is converted to I420, carrying over the high-depth flag so that the depth
    // step still knows the sample size.
    param->csp = !(info->i_csp & VESK_CSP_OTHER) && low >= VESK_CSP_I420 && low <= VESK_CSP_NV12
                     ? info->i_csp
                     : VESK_CSP_I420 | (info->i_csp & VESK_CSP_HIGH_DEPTH);
#ifdef VESK_HAVE_FFMPEG
    if (init_filter("resize", info, param, nullptr, cli))
        return -1;
#else
    // Without the resize filter nothing can convert, so a mismatch is an error. Depth is masked
    // out of the comparison because the depth filter below deals with it.
    if (info->i_width != param->width || info->i_height != param->height ||
        (info->i_csp & ~VESK_CSP_HIGH_DEPTH) != (param->csp & ~VESK_CSP_HIGH_DEPTH)) {
        vesk_frontend_log("vesk", VESK_LOG_ERROR, "this build cannot convert %dx%d to %dx%d\n", info->i_width,
                          info->i_height, param->width, param->height);
        return -1;
    }
#endif
    char depth_opts[32];
    snprintf(depth_opts, sizeof(depth_opts), "bit_depth=%d", 8);
    return init_filter("depth", info, param, depth_opts, cli);
}

// Timebase given on the command line for a stream without a timecode file; 0 or -1.
static int apply_timebase(const char *text, vesk_frontend_opt_t *opt, vesk_stream_info_t *info)
{
    uint64_t num = 0, den = 0;
    // Accepts "num/den" or a single number. The count of values read tells the two forms apart,
    // and a single number is the denominator, with the numerator taken from the stream.
    int n = sscanf(text, "%" SCNu64 "/%" SCNu64, &num, &den);
    if (n < 1) {
        vesk_frontend_log("vesk", VESK_LOG_ERROR, "invalid argument: timebase = %s\n", text);
        return -1;
    }
    if (n == 1) {
        den = num;
        num = (uint32_t)info->i_timebase_num;
    }
    if (num >= 1ULL << 32 || den >= 1ULL << 32) {
        vesk_frontend_log("vesk", VESK_LOG_ERROR, "timebase you specified exceeds H.264 maximum\n");
        return -1;
    }
    // All four terms act as divisors or scale factors below, so a zero in any of them is refused
    // first.
    if (!num || !den || !info->i_timebase_num || !info->i_timebase_den) {
        vesk_frontend_log("vesk", VESK_LOG_ERROR, "invalid argument: timebase = %s\n", text);
        return -1;
    }
    // Rescales timestamps so that they keep their time in seconds. Going from 1/25 to 1/50 gives
    // (1/1) * (50/25) = 2, so timestamp 3, at 3/25 s, becomes 6, at 6/50 s. It must be computed
    // before the stream's old time base is overwritten.
    opt->f_pts_scale = ((double)(uint32_t)info->i_timebase_num / num) * ((double)den / (uint32_t)info->i_timebase_den);
    info->i_timebase_num = (int)num;
    info->i_timebase_den = (int)den;
    info->b_vfr = 1;
    return 0;
}

// Everything between the options and the encode loop; 0 or -1.
static int set_up(vesk_param_t *param, vesk_frontend_cli_t *cli)
{
    if (open_output(param, cli))
        return -1;

    // The description is filled from the options first, so an input that cannot tell a property
    // itself still starts from a usable value.
    vesk_stream_info_t info = {};
    info.i_csp = param->csp;
    info.i_fps_num = (int)param->fps_num;
    info.i_fps_den = (int)param->fps_den;
    info.b_interlaced = param->interlaced;
    info.i_sar_width = param->sar_width;
    info.i_sar_height = param->sar_height;
    info.b_tff = param->top_field_first;
    info.b_vfr = param->vfr_input;
    const char *module;
    if (open_input(cli, &info, &module))
        return -1;

    uint32_t a = (uint32_t)info.i_sar_width, b = (uint32_t)info.i_sar_height;
    // Reduces both ratios for the log line and for later use: 50/2 frames per second becomes 25/1.
    vesk_fraction_reduce(&a, &b);
    info.i_sar_width = (int)a;
    info.i_sar_height = (int)b;
    a = (uint32_t)info.i_fps_num;
    b = (uint32_t)info.i_fps_den;
    vesk_fraction_reduce(&a, &b);
    info.i_fps_num = (int)a;
    info.i_fps_den = (int)b;
    vesk_frontend_log(module, VESK_LOG_INFO, "%dx%d%c %d:%d @ %d/%d fps (%cfr)\n", info.i_width, info.i_height,
                      info.b_interlaced ? 'i' : 'p', info.i_sar_width, info.i_sar_height, info.i_fps_num,
                      info.i_fps_den, info.b_vfr ? 'v' : 'c');

    if (cli->tcfile_name) {
        if (cli->b_user_fps) {
            vesk_frontend_log("vesk", VESK_LOG_ERROR, "--fps + --tcfile-in is incompatible.\n");
            return -1;
        }
        // The timecode reader takes over the handle already opened and becomes the active input
        // only after its open succeeds. During that call the global still names the module being
        // wrapped. A --timebase given as well reaches it through input_opt, so it is not applied
        // again below.
        if (vesk_timecode_input.open(cli->tcfile_name, &cli->opt.p_input_handle, &info, &cli->input_opt)) {
            vesk_frontend_log("vesk", VESK_LOG_ERROR, "timecode input failed\n");
            return -1;
        }
        vesk_active_input = vesk_timecode_input;
    } else if (cli->input_opt.p_timebase && !info.b_vfr) {
        vesk_frontend_log("vesk", VESK_LOG_ERROR, "--timebase is incompatible with cfr input\n");
        return -1;
    }
    // Reading ahead in a thread requires the input's consent, then either the option or more than
    // one encoder thread. A thread count of 0 is judged by the number of processors.
    if (info.b_thread_safe &&
        (cli->b_thread_input || param->threads > 1 || (param->threads == 0 && vesk_cpu_count() > 1))) {
        if (vesk_thread_input.open(nullptr, &cli->opt.p_input_handle, &info, nullptr)) {
            fprintf(stderr, "vesk [error]: threaded input failed\n");
            return -1;
        }
        vesk_active_input = vesk_thread_input;
    }

    // Opening the input may have replaced the values that were filled in at the start, so the
    // user's aspect ratio, and below it the frame rate, are put back.
    if (param->sar_width && param->sar_height) {
        info.i_sar_width = param->sar_width;
        info.i_sar_height = param->sar_height;
    }
    if (cli->b_user_fps) {
        info.i_fps_num = (int)param->fps_num;
        info.i_fps_den = (int)param->fps_den;
    }
    // At a constant rate one tick lasts one frame: 30000/1001 fps gives a time base of 1001/30000.
    // This has to follow the frame rate override above and precede apply_timebase, which scales
    // from this value.
    if (!info.b_vfr) {
        info.i_timebase_num = info.i_fps_den;
        info.i_timebase_den = info.i_fps_num;
    }
    if (!cli->tcfile_name && cli->input_opt.p_timebase && apply_timebase(cli->input_opt.p_timebase, &cli->opt, &info))
        return -1;
    // The user's field settings must be in the description before the filters are built, since
    // they receive it.
    if (cli->b_user_interlaced) {
        info.b_interlaced = param->interlaced;
        info.b_tff = param->top_field_first;
    }

    if (build_filters(param, cli, &info))
        return -1;

    // The description is now final, after the input, the overrides and the filters, so the
    // encoder's record is brought into line with it.
    param->timebase_num = (uint32_t)info.i_timebase_num;
    param->timebase_den = (uint32_t)info.i_timebase_den;
    param->vfr_input = info.b_vfr;
    param->fps_num = (uint32_t)info.i_fps_num;
    param->fps_den = (uint32_t)info.i_fps_den;
    param->sar_width = info.i_sar_width;
    param->sar_height = info.i_sar_height;

    // Frames left after the seek, cut to --frames. With 300 frames, a seek of 100 and --frames 50,
    // n goes from 200 to 50; with --frames 500 it stays 200. If the input reports no count, n is 0
    // and the user's limit is used, or 0 remains when there is none.
    int n = info.i_frame_count - cli->opt.i_seek;
    if (n < 0)
        n = 0;
    if (param->frame_total > 0 && (n == 0 || n > param->frame_total))
        n = param->frame_total;
    info.i_frame_count = param->frame_total = n;

    // Follows the stream only when the user gave none of the interlacing options; an explicit
    // --no-interlaced is therefore respected.
    if (!cli->b_user_interlaced && info.b_interlaced) {
        vesk_frontend_log("vesk", VESK_LOG_WARNING,
                          "input appears to be interlaced, enabling %cff interlaced mode.\n"
                          "                If you want otherwise, use --no-interlaced or --%cff\n",
                          info.b_tff ? 't' : 'b', info.b_tff ? 'b' : 't');
        param->interlaced = 1;
        param->top_field_first = info.b_tff != 0;
    }
    if (!cli->b_user_ref)
        vesk_frontend_level_ref_limit(param);
    return 0;
}

// The texts that the by-name parser duplicated belong to its caller. They are taken as the
// options left them: vesk_encoder_parameters later points the record at the encoder's copies.
// The default statistics names are constant text.
struct param_texts_t
{
    // Any entry may be null, which free accepts, so the caller can release all five without
    // testing them.
    char *p[5];
};

static param_texts_t param_texts(const vesk_param_t *param)
{
    vesk_param_t defaults;
    vesk_param_default(&defaults);
    // Compares pointers, not text: a name still pointing at the library's constant default was
    // never allocated and must not be freed. Only a name that an option replaced is returned.
    char *out = param->rc.psz_stat_out != defaults.rc.psz_stat_out ? param->rc.psz_stat_out : nullptr;
    char *in = param->rc.psz_stat_in != defaults.rc.psz_stat_in ? param->rc.psz_stat_in : nullptr;
    return {{param->dump_yuv, param->cqmfile, param->rc.zones, out, in}};
}

// After a failed set-up: closes what it opened, the filter chain (and with it the input), the
// input alone, the output and the option files.
static void close_set_up(vesk_frontend_cli_t *cli)
{
    vesk_frontend_opt_t *opt = &cli->opt;
    // Destroying the chain also closes the input beneath it, so the two are alternatives; doing
    // both would close the input twice.
    if (cli->b_chain)
        vesk_active_filter.destroy(opt->p_input_handle);
    else if (cli->b_input_open)
        vesk_active_input.close(opt->p_input_handle);
    if (cli->b_output_open)
        vesk_active_output.close(opt->p_output_handle, -1, -1);
    if (opt->p_qpfile)
        fclose(opt->p_qpfile);
    if (opt->p_tcfile_out)
        fclose(opt->p_tcfile_out);
    // Cleared so that no later use of the record can reach the closed files.
    opt->p_qpfile = opt->p_tcfile_out = nullptr;
}

int vesk_frontend_main(int argc, char **argv)
{
    vesk_param_t param;
    vesk_param_default(&param); // holds no texts yet, whatever the option parsing reaches
    vesk_frontend_cli_t cli;
    int ret = vesk_frontend_parse_options(argc, argv, &param, &cli);
    // Taken even when parsing failed, because options read before the error may already have
    // allocated texts.
    const param_texts_t texts = param_texts(&param);
    // set_up runs only after clean parsing. If it fails, ret is still 0, so control passes the
    // VESK_CLI_DONE test and reaches the last branch, which turns it into -1.
    if (!ret && !set_up(&param, &cli)) {
        // Installed only once set-up is complete, so Ctrl-C during a slow open or probe still ends
        // the program in the default way.
        signal(SIGINT, vesk_frontend_sigint);
        ret = vesk_frontend_encode(&param, &cli.opt);
    } else if (ret == VESK_CLI_DONE) {
        // Help and version requests count as success, but an earlier option may already have
        // opened a qpfile or timecode file, so clean-up is still needed.
        close_set_up(&cli);
        ret = 0;
    } else {
        close_set_up(&cli);
        ret = -1;
    }
    // Released only after the encode has returned, so nothing that reads these texts during the
    // run is left with a dangling pointer.
    for (char *text : texts.p)
        free(text);
    return ret;
}

