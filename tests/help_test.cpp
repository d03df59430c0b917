// The help text: which entries each level shows, its bracketed defaults, the header, the
// pixel formats of the linked libavutil, line widths, and every option it names accepted by
// the option parser.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "cli.h"
#include "frontend.h"
#include "tests/common/param_fixture.h"
#include "tests/frontend_util.h"

#ifdef VESK_HAVE_FFMPEG
extern "C" {
#include <libavutil/pixdesc.h>
}
#endif

using namespace vesk_test;

namespace {

// Checks the help text from two sides: most tests run the program with a help option and search
// its standard output, while two call the frontend's help or option parser in this process, to set
// odd defaults or to read the parser's messages. help_of fetches the text of one level, lines_of
// splits it, and has_entry looks for an option's own entry rather than a mention of it. In-process
// calls share global state and the output capture with later tests, so each capture is ended and
// the log level is put back.
std::string help_of(const char *option)
{
    RunResult r = run({option});
    EXPECT_EQ(r.status, 0) << option << ": " << r.err;
    return r.out;
}

// Blank lines inside the text are kept as empty strings, but the newline that ends the text adds
// no extra line.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Whether the text has an entry for the option: a line that begins with its head, two blanks
// and the short letter, or six blanks, before the long name.
bool has_entry(const std::string &text, const std::string &name)
{
    // The blank, comma or line end after the name keeps a prefix from matching: "qp" doesn't find
    // "--qpmin", while "vf" does find "--vf, --video-filter".
    std::regex head("^(  -., |      )--" + name + "([ ,]|$)");
    for (const std::string &line : lines_of(text))
        if (std::regex_search(line, head))
            return true;
    return false;
}

}  // namespace

TEST(HelpText, EntriesByLevel)
{
    // The index is the help level, 0 to 2, that the expectations below compare with.
    const std::string text[3] = {help_of("--help"), help_of("--longhelp"), help_of("--fullhelp")};
    struct Entry { const char *name; int level; };
    // Each number is the lowest level that shows the entry.
    const Entry entries[] = {
        {"help", 0}, {"profile", 0}, {"preset", 0}, {"tune", 0}, {"slow-firstpass", 1},
        {"keyint", 0}, {"min-keyint", 2}, {"no-scenecut", 2}, {"bframes", 1}, {"b-adapt", 1}, {"b-bias", 2},
        {"b-pyramid", 1}, {"open-gop", 1}, {"ref", 1}, {"deblock", 1}, {"slices", 1}, {"slice-max-size", 2},
        {"tff", 0}, {"bff", 0}, {"constrained-intra", 2}, {"pulldown", 0}, {"fake-interlaced", 2},
        {"qp", 1}, {"bitrate", 0}, {"crf", 0}, {"rc-lookahead", 1}, {"vbv-maxrate", 0}, {"vbv-bufsize", 0},
        {"vbv-init", 2}, {"crf-max", 2}, {"qpmin", 2}, {"aq-mode", 2}, {"aq-strength", 1}, {"pass", 0},
        {"stats", 1}, {"no-mbtree", 2}, {"zones", 2}, {"qpfile", 2},
        {"partitions", 1}, {"direct", 1}, {"no-weightb", 2}, {"weightp", 1}, {"me", 1}, {"merange", 2},
        {"subme", 1}, {"psy-rd", 1}, {"no-psy", 2}, {"no-8x8dct", 1}, {"trellis", 1}, {"nr", 1},
        {"deadzone-inter", 2}, {"cqm", 2}, {"cqmfile", 1}, {"cqm4iy", 2},
        {"overscan", 2}, {"colormatrix", 2}, {"chromaloc", 2}, {"nal-hrd", 2}, {"crop-rect", 2},
        {"output", 0}, {"muxer", 1}, {"demuxer", 1}, {"input-csp", 1}, {"index", 1}, {"sar", 0}, {"fps", 0},
        {"seek", 0}, {"frames", 0}, {"level", 0}, {"verbose", 1}, {"quiet", 0}, {"log-level", 1}, {"threads", 1},
        {"thread-input", 2}, {"sps-id", 2}, {"tcfile-in", 2}, {"timebase", 2}, {"dts-compress", 2}, {"vf", 0},
    };
    // Checks absence as well as presence: "min-keyint", at level 2, must be missing from texts 0
    // and 1 and present in text 2.
    for (const Entry &e : entries)
        for (int level = 0; level < 3; level++)
            EXPECT_EQ(has_entry(text[level], e.name), level >= e.level) << "--" << e.name << " at level " << level;
    const char *sections[] = {"Frame-type options:", "Ratecontrol:", "Analysis:", "Video Usability Info (Annex E):",
                              "Input/Output:", "Filtering:"};
    // Runs parallel to sections, and the loop below has their length, 6, written out; a new
    // section needs all three changed.
    const int section_level[] = {0, 0, 1, 2, 0, 0};
    for (int s = 0; s < 6; s++)
        for (int level = 0; level < 3; level++)
            EXPECT_EQ(text[level].find(std::string("\n") + sections[s] + "\n") != std::string::npos, level >= section_level[s])
                << sections[s] << " at level " << level;
    // Short and long forms: the filters' long help and the presets' settings.
    EXPECT_EQ(text[0].find("removes pixels from the edges"), std::string::npos);
    // The blanks are part of the expectation, so a change of indentation fails here too.
    EXPECT_NE(text[1].find("            removes pixels from the edges of the frame\n"), std::string::npos);
    // The long help groups preset names on one line; the full help replaces that line with each
    // preset's settings.
    EXPECT_NE(text[1].find("- ultrafast,superfast,veryfast,faster,fast\n"), std::string::npos);
    EXPECT_EQ(text[2].find("- ultrafast,superfast"), std::string::npos);
    EXPECT_NE(text[2].find("                                  - ultrafast:\n"
                           "                                    --no-8x8dct --aq-mode 0 --b-adapt 0\n"),
              std::string::npos);
    EXPECT_NE(text[2].find("                                  - film (psy tuning):\n"
                           "                                    --deblock -1:-1 --psy-rd <unset>:0.15\n"),
              std::string::npos);
}

TEST(HelpText, HeaderDefaultsAndFilters)
{
    std::string text = help_of("--longhelp");
    // Searching backwards from position 0 can only match at the start, so this is a test for a
    // prefix.
    EXPECT_EQ(text.rfind("vesk core:110 r", 0), 0u) << text.substr(0, 40);
    EXPECT_NE(text.find("\n .mp4 -> MP4 (built in)\n"), std::string::npos);
    EXPECT_EQ(text.find("GPAC"), std::string::npos);
    EXPECT_NE(text.find("\nOutput bit depth: 8 (configured at compile time)\n"), std::string::npos);
    EXPECT_NE(text.find("  -I, --keyint <integer or \"infinite\"> Maximum GOP size [250]\n"), std::string::npos);
    EXPECT_NE(text.find("Quality-based VBR (0-51) [23.0]\n"), std::string::npos);
    EXPECT_NE(text.find("[\"vesk_2pass.log\"]\n"), std::string::npos);
    EXPECT_NE(text.find("                                  - auto, raw, mkv, flv, mp4\n"), std::string::npos);
    EXPECT_NE(text.find("                                  - auto, raw, y4m, avs, lavf, ffms\n"), std::string::npos);
    // The filters with a help of their own, in registry order.
    size_t crop = text.find("\n      crop:left,top,right,bottom\n"), select = text.find("\n      select_every:step,offset1[,...]\n");
    ASSERT_NE(crop, std::string::npos);
    ASSERT_NE(select, std::string::npos);
    EXPECT_LT(crop, select);
#ifdef VESK_HAVE_FFMPEG
    size_t resize = text.find("\n      resize:[width,height][,sar][,fittobox][,csp][,method]\n");
    // No separate check that resize was found is needed: npos would pass this comparison but fail
    // the next one.
    EXPECT_LT(crop, resize);
    EXPECT_LT(resize, select);
#endif

    // A default outside its name list shows as "???".
    vesk_param_t param;
    vesk_param_default(&param);
    // One value below the name list and one past its end, so both bounds of the lookup are
    // exercised.
    param.direct = -1;
    param.me = 99;
    // The help is called directly because the altered defaults exist only in this struct; level 1
    // is the first that shows both entries.
    testing::internal::CaptureStdout();
    vesk_frontend_help(&param, 1);
    std::string odd = testing::internal::GetCapturedStdout();
    EXPECT_NE(odd.find("Direct MV prediction mode [\"???\"]\n"), std::string::npos);
    EXPECT_NE(odd.find("Integer pixel motion estimation method [\"???\"]\n"), std::string::npos);
}

// The log level in brackets is the one in force when the help option is handled.
TEST(HelpText, LogLevelAtTheHelpOption)
{
    struct Case { std::vector<std::string> args; const char *level; };
    // The third case is the telling one: --quiet comes after --longhelp, so the level printed is
    // still "info".
    for (const Case &c : {Case{{"--longhelp"}, "info"}, Case{{"--quiet", "--longhelp"}, "none"},
                          Case{{"--longhelp", "--quiet"}, "info"}, Case{{"--log-level", "debug", "--longhelp"}, "debug"}}) {
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(std::string("Specify the maximum level of logging [\"") + c.level + "\"]"), std::string::npos)
            << c.args[0];
    }
}

TEST(HelpText, LinesFitEightyColumns)
{
    // Three lines are wider by their fixed layout: an entry head and two value lines.
    const std::set<std::string> wide = {
        "      --vf, --video-filter <filter0>/<filter1>/... Apply video filtering to the input file",
        "                                  - none, 22, 32, 64, double, triple, euro (requires cfr input)",
        "                              QP is optional (none lets vesk choose). Frametypes: I,i,K,P,B,b.",
    };
    for (const std::string &line : lines_of(help_of("--fullhelp")))
        if (!wide.count(line)) {
            EXPECT_LE(line.size(), 80u) << line;
        }
}

#ifdef VESK_HAVE_FFMPEG
// The lavf pixel formats are those of the linked libavutil, in its order; a name never ends
// past column 78 (the ", " after it may).
TEST(HelpText, PixelFormatsOfTheLinkedLibavutil)
{
    std::string text = help_of("--fullhelp");
    // The list is taken as the text between its heading and the next option's entry; moving either
    // one in the help breaks this.
    size_t from = text.find("- valid csps for `lavf' demuxer:\n"), to = text.find("      --input-depth");
    ASSERT_NE(from, std::string::npos);
    ASSERT_LT(from, to);
    std::vector<std::string> listed;
    for (const std::string &line : lines_of(text.substr(from, to - from))) {
        if (line.find("valid csps") != std::string::npos)
            continue;
        EXPECT_EQ(line.compare(0, 32, std::string(32, ' ')), 0) << line;
        std::string names = line.substr(32);
        // A trailing ", " is not counted: 48 characters after the 32 blanks make 80 columns, but
        // only 78 if they end in that separator.
        EXPECT_LE(32 + names.size() - (names.size() >= 2 && names.substr(names.size() - 2) == ", " ? 2 : 0), 78u) << line;
        std::istringstream in(names);
        for (std::string name; std::getline(in, name, ',');) {
            // The piece after a trailing comma is a lone blank. The search then gives npos, erase
            // clears the whole string, and the empty name is dropped below.
            name.erase(0, name.find_first_not_of(' '));
            if (!name.empty())
                listed.push_back(name);
        }
    }
    std::vector<std::string> formats;
    // Passing null gives the first descriptor, and a null result ends the walk.
    for (const AVPixFmtDescriptor *d = av_pix_fmt_desc_next(nullptr); d; d = av_pix_fmt_desc_next(d))
        formats.push_back(d->name);
    // Comparing the vectors catches a missing, extra, repeated or misplaced name.
    EXPECT_EQ(listed, formats);
}
#endif

// Every --name that the full help prints is a row of the option table and passes the option
// parser (its value may still be refused).
TEST(HelpText, EveryOptionNamedIsAccepted)
{
    std::string text = help_of("--fullhelp");
    std::set<std::string> names;
    // The first character after the dashes can't be another dash. Names are taken from anywhere in
    // the text, including the options quoted in the preset and tune settings.
    std::regex option("--([a-z0-9][a-z0-9-]*)");
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
        names.insert((*it)[1]);
    // Guards against a pattern or help text that yields few names, which would let the loop below
    // pass while checking little.
    EXPECT_GT(names.size(), 120u);
    TempDir dir;
    for (const std::string &name : names) {
        const struct option *row = vesk_long_options;
        // The table ends with a row whose name is null, so an unknown name stops there and fails
        // the assertion.
        while (row->name && name != row->name)
            row++;
        ASSERT_TRUE(row->name) << "--" << name << " is not in the option table";
        std::vector<std::string> args = {"vesk", "--" + name};
        // One value serves every option that takes an argument. It is a path in the temporary
        // directory, so a file created under that name stays inside it.
        if (row->has_arg)
            args.push_back(dir.file("value"));
        std::vector<char *> argv;
        // The pointers lead into the strings of args, which must not be changed or added to from
        // here on. The closing null is not part of the count passed to the parser.
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // A fresh set of parameters for each name keeps one option's settings from affecting the
        // next.
        param_fixture param;
        vesk_frontend_cli_t cli;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The result is ignored, since a path is a bad value for many options; only the messages
        // below count as a refusal of the option itself.
        vesk_frontend_parse_options((int)args.size(), argv.data(), &param.p, &cli);
        std::string log = testing::internal::GetCapturedStderr();
        // The text is thrown away, but the capture has to be ended before the next round can start
        // another.
        testing::internal::GetCapturedStdout();
        for (const char *refusal : {"unrecognized option", "invalid option", "requires an argument", "doesn't allow"})
            EXPECT_EQ(log.find(refusal), std::string::npos) << "--" << name << ": " << log;
        // The parser hands back open files in cli, and closing them is left to the caller.
        if (cli.opt.p_qpfile)
            fclose(cli.opt.p_qpfile);
        if (cli.opt.p_tcfile_out)
            fclose(cli.opt.p_tcfile_out);
    }
    // The log level is global, and parsing names such as quiet can change it, so it is reset for
    // the tests that follow in this process.
    vesk_frontend_log_level = VESK_LOG_INFO;
}
