// The vesk program's command line: a table of command lines against the parameter set and
// run options they give, the own options' messages, and the real program's exit status.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "cli.h"
#include "frontend.h"
#include "tests/frontend_util.h"

using namespace vesk_test;

namespace {

// Checks the command line at two levels. The CommandLine tests call the option parser in this
// process through parse, which returns the result, the parameters, the run options and the
// captured log; tables pair arguments with a check or with a message to find. The Program tests
// start the real executable through run and look at its exit status and output, making their
// damaged or odd inputs in a temporary directory.
struct Parsed
{
    int ret;
    vesk_param_t param;
    vesk_frontend_cli_t cli;
    std::string log;
    // The texts of the command line, which the run options point into.
    std::shared_ptr<std::vector<std::string>> args;
};

// Parses "vesk <args> -o out.264 in.y4m" (the file names added unless `files` is false).
Parsed parse(std::vector<std::string> list, bool files = true)
{
    Parsed p;
    p.args = std::make_shared<std::vector<std::string>>(std::move(list));
    // All strings are added before pointers to them are taken: growing the vector moves the
    // strings and would leave argv dangling. The shared pointer keeps them in place when Parsed is
    // copied.
    std::vector<std::string> &args = *p.args;
    args.insert(args.begin(), "vesk");
    if (files) {
        args.push_back("-o");
        args.push_back("out.264");
        args.push_back("in.y4m");
    }
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    // C code may rely on argv[argc] being null; the entry is not part of the count passed below.
    argv.push_back(nullptr);
    // Both streams are captured so that help text and errors stay out of the test's own output;
    // each capture is ended by its getter right after the parse.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    p.ret = vesk_frontend_parse_options((int)args.size(), argv.data(), &p.param, &p.cli);
    testing::internal::GetCapturedStdout();
    p.log = testing::internal::GetCapturedStderr();
    // Options such as --qpfile open files during parsing, and nothing here encodes and closes them
    // later. These pointers are read whatever the result, so the parser has to set them even when
    // it fails.
    if (p.cli.opt.p_qpfile)
        fclose(p.cli.opt.p_qpfile);
    if (p.cli.opt.p_tcfile_out)
        fclose(p.cli.opt.p_tcfile_out);
    p.cli.opt.p_qpfile = p.cli.opt.p_tcfile_out = nullptr;
    return p;
}

}  // namespace

// Each row is parsed alone into a fresh Parsed, so no setting carries over from one command line
// to the next.
TEST(CommandLine, OptionsReachTheParameterSet)
{
    using P = const Parsed &;
    struct Case { std::vector<std::string> args; std::function<void(P)> check; };
    const Case cases[] = {
        {{"-B", "1000"}, [](P p) { EXPECT_EQ(p.param.rc.bitrate, 1000); }},
        {{"--bitrate", "1200"}, [](P p) { EXPECT_EQ(p.param.rc.bitrate, 1200); }},
        {{"-b", "5", "-I", "100", "-i", "10"}, [](P p) {
            EXPECT_EQ(p.param.bframes, 5);
            EXPECT_EQ(p.param.keyint, 100);
            EXPECT_EQ(p.param.min_keyint, 10);
        }},
        {{"-q", "20", "-m", "5", "-t", "2"}, [](P p) {
            // One option, two effects: -q stores the QP and switches rate control to constant QP.
            EXPECT_EQ(p.param.rc.qp, 20);
            EXPECT_EQ(p.param.rc.rc_method, VESK_RC_CQP);
            EXPECT_EQ(p.param.subme, 5);
            EXPECT_EQ(p.param.trellis, 2);
        }},
        {{"-8", "-w", "--no-cabac"}, [](P p) {
            EXPECT_EQ(p.param.transform_8x8, 1);
            EXPECT_EQ(p.param.weightb, 1);
            EXPECT_EQ(p.param.cabac, 0);
        }},
        {{"-f", "-2:1", "--nf"}, [](P p) {
            // The value -2:1 begins with a dash yet must be taken as the argument of -f. Turning
            // the filter off with --nf leaves both offsets as they were set.
            EXPECT_EQ(p.param.deblock_alpha, -2);
            EXPECT_EQ(p.param.deblock_beta, 1);
            EXPECT_EQ(p.param.deblock_enabled, 0);
        }},
        {{"--filter", "1,1"}, [](P p) { EXPECT_EQ(p.param.deblock_alpha, 1); }},  // alias of deblock
        {{"-A", "none"}, [](P p) { EXPECT_EQ(p.param.analyse, 0u); }},
        {{"-r", "3"}, [](P p) {
            EXPECT_EQ(p.param.ref, 3);
            EXPECT_EQ(p.cli.b_user_ref, 1);
        }},
        {{"--ref", "2"}, [](P p) { EXPECT_EQ(p.param.ref, 2); }},
        {{"--tff"}, [](P p) {
            EXPECT_EQ(p.param.interlaced, 1);
            EXPECT_EQ(p.param.top_field_first, 1);
            EXPECT_EQ(p.cli.b_user_interlaced, 1);
        }},
        {{"--fps", "25"}, [](P p) {
            // Compared as a product, so 25/1 and 25000/1000 both pass.
            EXPECT_EQ(p.param.fps_num, 25 * p.param.fps_den);
            EXPECT_EQ(p.param.vfr_input, 0);
            EXPECT_EQ(p.cli.b_user_fps, 1);
        }},
        // Rates are reduced in 64 bits to fit the stream description.
        {{"--fps", "4294967294/2"}, [](P p) {
            // The numerator is above 31 bits as typed, but dividing both terms by 2 gives
            // 2147483647/1, the largest that fits; 2147483648/1 is refused in
            // BadValuesAndMissingFiles.
            EXPECT_EQ(p.param.fps_num, 2147483647u);
            EXPECT_EQ(p.param.fps_den, 1u);
        }},
        // The preset comes first whatever its place; options after or before it override it.
        {{"--cabac", "--preset", "ultrafast"}, [](P p) {
            // Given before the preset and still in force, while ref and bframes show that the
            // preset was applied.
            EXPECT_EQ(p.param.cabac, 1);
            EXPECT_EQ(p.param.ref, 1);
            EXPECT_EQ(p.param.bframes, 0);
        }},
        {{"--tune", "zerolatency"}, [](P p) { EXPECT_EQ(p.param.bframes, 0); }},
        {{"--profile", "baseline"}, [](P p) {
            EXPECT_EQ(p.param.cabac, 0);
            EXPECT_EQ(p.param.bframes, 0);
            EXPECT_STREQ(p.cli.profile, "baseline");
        }},
        {{"--frames", "50", "--seek", "7"}, [](P p) {
            EXPECT_EQ(p.param.frame_total, 50);
            // The run options and the input options each hold the seek, so both copies have to
            // agree.
            EXPECT_EQ(p.cli.opt.i_seek, 7);
            EXPECT_EQ(p.cli.input_opt.i_seek, 7);
        }},
        {{"--frames", "-3", "--seek", "-1"}, [](P p) {
            // Negative counts become 0 instead of failing the parse.
            EXPECT_EQ(p.param.frame_total, 0);
            EXPECT_EQ(p.cli.opt.i_seek, 0);
        }},
        {{"--quiet"}, [](P p) { EXPECT_EQ(p.param.log, VESK_LOG_NONE); }},
        {{"-v"}, [](P p) { EXPECT_EQ(p.param.log, VESK_LOG_DEBUG); }},
        {{"--log-level", "WARNING"}, [](P p) { EXPECT_EQ(p.param.log, VESK_LOG_WARNING); }},
        {{"--log-level", "0"}, [](P p) { EXPECT_EQ(p.param.log, VESK_LOG_ERROR); }},
        {{"--no-progress", "--dts-compress", "--thread-input"}, [](P p) {
            EXPECT_EQ(p.cli.opt.b_progress, 0);
            EXPECT_EQ(p.cli.output_opt.b_dts_compress, 1);
            EXPECT_EQ(p.cli.b_thread_input, 1);
        }},
        {{"--stdout", "MKV", "--stdin", "y4m"}, [](P p) {
            // Names are kept as typed, capitals included; no lower-casing is expected here.
            EXPECT_STREQ(p.cli.muxer, "MKV");
            EXPECT_STREQ(p.cli.demuxer, "y4m");
        }},
        {{"--pulldown", "Euro"}, [](P p) { EXPECT_EQ(p.cli.opt.i_pulldown, 6); }},
        {{"--vf", "crop:1,1,1,1", "--video-filter", "resize:640,480"}, [](P p) { EXPECT_STREQ(p.cli.vf, "resize:640,480"); }},
        {{"--input-res", "320x192", "--input-csp", "i422", "--input-depth", "10", "--timebase", "1/90000"}, [](P p) {
            // Resolution, colour space and time base stay text at this stage; only the depth is
            // already a number.
            EXPECT_STREQ(p.cli.input_opt.p_resolution, "320x192");
            EXPECT_STREQ(p.cli.input_opt.p_colorspace, "i422");
            EXPECT_EQ(p.cli.input_opt.i_bit_depth, 10);
            EXPECT_STREQ(p.cli.input_opt.p_timebase, "1/90000");
        }},
        {{"--tcfile-in", "tc.txt", "--index", "idx"}, [](P p) {
            EXPECT_STREQ(p.cli.tcfile_name, "tc.txt");
            EXPECT_STREQ(p.cli.input_opt.p_index_file, "idx");
        }},
        {{}, [](P p) {
            EXPECT_STREQ(p.cli.input_filename, "in.y4m");
            EXPECT_STREQ(p.cli.output_filename, "out.264");
            EXPECT_STREQ(p.cli.muxer, "auto");
            EXPECT_EQ(p.cli.opt.b_progress, 1);
            EXPECT_EQ(p.cli.input_opt.i_bit_depth, 8);
            EXPECT_EQ(p.cli.b_fast_first_pass, 1);
        }},
        {{"--preset", "PLACEBO"}, [](P p) { EXPECT_EQ(p.cli.b_fast_first_pass, 0); }},
    };
    for (const Case &c : cases) {
        Parsed p = parse(c.args);
        std::string line;
        for (const std::string &a : c.args)
            line += a + " ";
        // ASSERT rather than EXPECT: after a failed parse the checks would look at meaningless
        // values. It ends the whole test, so later rows are not run.
        ASSERT_EQ(p.ret, 0) << line << p.log;
        // The checks are lambdas whose failures do not say which row was running; the trace adds
        // the command line to them.
        SCOPED_TRACE(line);
        c.check(p);
    }
}

// The fast first pass lowers the settings of pass 1 unless slow-firstpass or placebo.
TEST(CommandLine, FastFirstPass)
{
    // The second command differs from the first only in --slow-firstpass, so its larger ref proves
    // that the 1 in the first comes from the fast pass and not from the preset.
    Parsed fast = parse({"--preset", "slow", "--pass", "1"});
    Parsed slow = parse({"--preset", "slow", "--pass", "1", "--slow-firstpass"});
    Parsed placebo = parse({"--preset", "placebo", "--pass", "1"});
    ASSERT_EQ(fast.ret, 0);
    ASSERT_EQ(slow.ret, 0);
    ASSERT_EQ(placebo.ret, 0);
    EXPECT_EQ(fast.param.ref, 1);
    EXPECT_GT(slow.param.ref, 1);
    EXPECT_GT(placebo.param.ref, 1);
}

TEST(CommandLine, BadValuesAndMissingFiles)
{
    // Supplies paths that do not exist: a missing file, and a file in a missing directory.
    TempDir dir;
    struct Case { std::vector<std::string> args; bool files; const char *message; };
    // The message needs only to occur somewhere in the log. An empty one, as for the unknown
    // preset, matches any log and leaves the result as the only check.
    const Case cases[] = {
        {{"--bframes", "x"}, true, "vesk [error]: invalid argument: bframes = x\n"},
        {{"-q", "abc"}, true, "vesk [error]: invalid argument: qp = abc\n"},
        {{"--me", "circle"}, true, "vesk [error]: invalid argument: me = circle\n"},
        {{"--preset", "warp"}, true, ""},
        {{"--muxer", "avi"}, true, "vesk [error]: Unknown muxer `avi'\n"},
        {{"--demuxer", "dv"}, true, "vesk [error]: Unknown demuxer `dv'\n"},
        {{"--pulldown", "23"}, true, "vesk [error]: Unknown pulldown `23'\n"},
        {{"--qpfile", dir.file("none.txt")}, true, "can't open qpfile `"},
        {{"--qpfile", "/dev/null"}, true, "vesk [error]: qpfile incompatible with non-regular file `/dev/null'\n"},
        {{"--tcfile-out", dir.file("no/such/dir")}, true, "vesk [error]: can't open `"},
        {{"--bogus"}, true, "unrecognized option '--bogus'"},
        {{"-z"}, true, "invalid option -- 'z'"},
        {{"-o", "out.264", "--bitrate"}, false, "requires an argument"},
        // No setting takes an infinity or NaN, in any real-valued form.
        {{"--crf", "inf"}, true, "vesk [error]: invalid argument: crf = inf\n"},
        {{"--ipratio", "nan"}, true, "vesk [error]: invalid argument: ipratio = nan\n"},
        {{"--aq-strength", "1e999"}, true, "vesk [error]: invalid argument: aq-strength = 1e999\n"},
        {{"--psy-rd", "1.0:nan"}, true, "vesk [error]: invalid argument: psy-rd = 1.0:nan\n"},
        // A rate whose terms do not fit 31 bits, even reduced.
        {{"--fps", "2147483648/1"}, true,
         "vesk [error]: invalid argument: fps = 2147483648/1 (the rate 2147483648/1 has a term above 2147483647)\n"},
        {{"--fps", "1/2147483648"}, true, "fps = 1/2147483648 (the rate 1/2147483648 has a term above 2147483647)\n"},
        {{"-o", "out.264"}, false, "vesk [error]: No input file. Run vesk --help for a list of options.\n"},
        {{"in.y4m"}, false, "vesk [error]: No output file. Run vesk --help for a list of options.\n"},
    };
    for (const Case &c : cases) {
        Parsed p = parse(c.args, c.files);
        EXPECT_EQ(p.ret, -1) << c.message;
        EXPECT_NE(p.log.find(c.message), std::string::npos) << c.message << " / " << p.log;
    }
}

TEST(CommandLine, HelpAndVersionEndWithoutFiles)
{
    // Parsed without file names: these options must end with VESK_CLI_DONE before the lack of an
    // input or output is treated as an error.
    for (const char *opt : {"--help", "-h", "--longhelp", "--fullhelp", "--version", "-V"}) {
        Parsed p = parse({opt}, false);
        EXPECT_EQ(p.ret, VESK_CLI_DONE) << opt;
    }
}

TEST(Program, HelpVersionAndRefusals)
{
    RunResult help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Syntax: vesk [options] -o outfile infile"), std::string::npos) << help.out;
    RunResult version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    // With position 0, rfind can match only at the start, so this tests the prefix; the rest of
    // the version is left open.
    EXPECT_EQ(version.out.rfind("vesk 0.110.", 0), 0u) << version.out;
    EXPECT_NE(version.out.find("configuration: --bit-depth=8"), std::string::npos);
#ifdef VESK_HAVE_FFMPEG
    EXPECT_NE(version.out.find("(libswscale "), std::string::npos) << version.out;
    EXPECT_EQ(version.out.find("(libswscale 0.12.0)"), std::string::npos) << version.out;
#endif
    RunResult unknown = run({"--bogus", "-o", "x.264", "in.y4m"});
    EXPECT_NE(unknown.status, 0);
    EXPECT_NE(unknown.err.find("--bogus"), std::string::npos);
    RunResult bad = run({"--subme", "many", "-o", "x.264", "in.y4m"});
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("vesk [error]: invalid argument: subme = many"), std::string::npos) << bad.err;
}

// Bad inputs through the real program: a message naming the problem, the exit status of a
// failure (-1), no summary as if the output were a result, and nothing left allocated (the
// sanitizer build reports leaks on standard error). A few values are taken with a warning.
TEST(Program, BadInputsFail)
{
    TempDir dir;
    // Nine 320x192 frames of 92160 bytes, 829440 in all. Read as 320x190 frames of 91200 bytes
    // they give nine frames and 8640 bytes over, the figure that one row expects in its warning.
    std::string people = media("people_320x192_9f.yuv");
    std::string foreman = media("foreman_cif_60f.y4m");
    std::vector<uint8_t> fm = read_bytes(foreman);
    // Must equal that line's length with its newline, because the frames are cut out of the file
    // from here.
    const size_t fm_header = 58;  // "YUV4MPEG2 W352 H288 F30:1 Ip A0:0 C420jpeg XYSCSS=420JPEG\n"
    // Foreman's frames under another stream header.
    auto y4m = [&](const std::string &name, const std::string &header) {
        std::vector<uint8_t> b(header.begin(), header.end());
        b.push_back('\n');
        // Three frames, each a 6-byte FRAME line and 352 * 288 * 3 / 2 = 152064 bytes of 4:2:0
        // picture. The data stays 8-bit whatever the new header claims.
        b.insert(b.end(), fm.begin() + fm_header, fm.begin() + fm_header + 3 * (6 + 352 * 288 * 3 / 2));
        write_bytes(dir.file(name), b);
        return dir.file(name);
    };
    write_text(dir.file("empty.y4m"), "");
    write_text(dir.file("header.y4m"), "YUV4MPEG2 W352 H288 F30:1 C420jpeg\n");
    write_text(dir.file("w0.y4m"), "YUV4MPEG2 W0 H288\nFRAME\n");
    write_text(dir.file("wneg.y4m"), "YUV4MPEG2 W-5 H288\nFRAME\n");
    // Each side fits 32 bits unsigned but not signed, and the area of 1.6e19 is beyond signed 64
    // bits, so the sides have to be refused by themselves, not by their product.
    write_text(dir.file("huge.y4m"), "YUV4MPEG2 W4000000000 H4000000000\nFRAME\n");
    write_text(dir.file("mono.y4m"), "YUV4MPEG2 W352 H288 Cmono\nFRAME\n");
    // The header, one whole frame of 152070 bytes and the first 1000 bytes of the next; counting
    // from 0, the message names frame 1.
    write_bytes(dir.file("cut.y4m"), std::vector<uint8_t>(fm.begin(), fm.begin() + 58 + 152070 + 1000));
    write_text(dir.file("empty.yuv"), "");
    write_text(dir.file("empty.bin"), "");
    // Less than one 320x192 frame of 92160 bytes, so the input counts as holding none.
    write_bytes(dir.file("short.yuv"), std::vector<uint8_t>(1000, 0x80));
    write_text(dir.file("nohead.log"),
               "in:0 out:0 type:I dur:2 cpbdur:2 q:20.00 tex:1 mv:0 misc:5 imb:6 pmb:0 smb:0 d:- ref:;\n");
    // A first pass whose macroblock-tree records then name the wrong frame types.
    const std::string stats = dir.file("mbtree.log");
    std::string clip = media("static_152x100_10f.yuv");
    // A real first pass over 4 frames writes the statistics and, beside them, the .mbtree file
    // altered below.
    RunResult first = run({"--no-progress", "--frames", "4", "--pass", "1", "--stats", stats, "--bitrate", "300", "-o",
                           dir.file("p1.264"), clip});
    ASSERT_EQ(first.status, 0) << first.err;
    std::vector<uint8_t> mbtree = read_bytes(stats + ".mbtree");
    // One type byte and two bytes for each macroblock; 152x100 rounds up to 10 by 7 macroblocks of
    // 16x16, giving 141 bytes.
    const size_t record = 1 + 2 * 10 * 7;
    // Confirms the assumed record size before bytes are changed at its multiples; a wrong size
    // would hit macroblock data instead of the types.
    ASSERT_EQ(mbtree.size() % record, 0u);
    for (size_t at = 0; at < mbtree.size(); at += record)
        mbtree[at] = 1;  // every record a B frame
    write_bytes(stats + ".mbtree", mbtree);
    struct Case
    {
        std::vector<std::string> args;
        const char *message;
        // Exit statuses are 8 bits wide, so -1 is seen as 255. Rows that only warn give 0.
        int status = 255;
        std::string stdin_file = "";
    };
    const Case cases[] = {
        {{dir.file("empty.y4m")}, "file is empty"},
        {{dir.file("w0.y4m")}, "resolution 0x288 is outside"},
        {{dir.file("wneg.y4m")}, "resolution -5x288 is outside"},
        {{dir.file("huge.y4m")}, "is outside 1x1..16384x16384"},
        {{dir.file("mono.y4m")}, "unsupported colorspace `mono'"},
        {{y4m("p10.y4m", "YUV4MPEG2 W352 H288 F30:1 C420p10")}, "unsupported bit depth 10 (`420p10')"},
        {{y4m("p12.y4m", "YUV4MPEG2 W352 H288 F30:1 XYSCSS=444P12")}, "unsupported bit depth 12 (`444P12')"},
        {{y4m("f300.y4m", "YUV4MPEG2 W352 H288 F30:0 C420jpeg")}, "invalid frame rate `F30:0'"},
        {{y4m("fneg.y4m", "YUV4MPEG2 W352 H288 F-30:1 C420jpeg")}, "invalid frame rate `F-30:1'"},
        {{"--frames", "2", "--input-res", "320x190", people}, "its last 8640 bytes are not a whole frame", 0},
        {{"--input-res", "320x192", dir.file("short.yuv")}, "no frames to encode: the input holds no frames"},
        {{"--input-res", "320x192", dir.file("empty.yuv")}, "is empty"},
        {{dir.file("nothere.y4m")}, "could not open input file `"},
        {{"--demuxer", "lavf", dir.file("empty.bin")}, "via any method!"},
        {{"--crf", "nan", foreman}, "invalid argument: crf = nan"},
        {{"--vf", "bogus", foreman}, "invalid filter `bogus'"},
        {{"--timebase", "1/90000", foreman}, "--timebase is incompatible with cfr input"},
        {{dir.file("header.y4m")}, "stream holds no frames"},
        {{dir.file("cut.y4m")}, "frame 1 is truncated"},
        {{"-o", "/dev/full", "--frames", "3", foreman}, "could not write the output file: No space left on device"},
        {{"--frames", "2", "--crf", "-1", foreman}, "crf -1.00 is outside 0..51, clamped to 0 (lossless)", 0},
        {{"--frames", "2", "--qp", "-1", foreman}, "qp -1 is outside 0..51, clamped to 0 (lossless)", 0},
        {{"--frames", "2", y4m("f00.y4m", "YUV4MPEG2 W352 H288 F0:0 C420jpeg")},
         "frame rate unknown (F0:0), assuming 25/1 fps", 0},
        {{"--bitrate", "-100", foreman}, "bitrate -100 is not positive"},
        {{"--qpmax", "-1", foreman}, "qpmax -1 is below 0"},
        {{"--zones", "0,3,q=99", foreman}, "invalid zone: q=99 is outside 0..51"},
        {{"--zones", "0,3,q=-5", foreman}, "invalid zone: q=-5 is outside 0..51"},
        {{"--zones", "0,3,q=20,b=2", foreman},
         "invalid zone: \"0,3,q=20,b=2\": a zone takes q= (a QP) or b= (a bitrate factor), not both"},
        {{"--seek", "99999", foreman}, "no frames to encode: the input ends before frame 99999 (--seek)"},
        {{"--input-res", "320x192", "-"}, "no frames to encode: the input holds no frames", 255, "/dev/null"},
        {{"--input-res", "320x192", "/dev/null"}, "no frames to encode: the input holds no frames"},
        {{"--pass", "2", "--stats", dir.file("nohead.log"), "--bitrate", "500", "--no-mbtree", foreman},
         "statistics are damaged: the #options line is missing"},
        {{"--pass", "2", "--stats", stats, "--bitrate", "300", "--frames", "4", clip},
         "MB-tree frametype 1 doesn't match actual frametype"},
        {{"--pulldown", "euro", foreman}, "unsupported framerate for chosen pulldown"},
    };
    for (const Case &c : cases) {
        // The common options come first so that a row's own -o, as with /dev/full, replaces this
        // one.
        std::vector<std::string> args = {"--no-progress", "-o", dir.file("out.264")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = run(args, c.stdin_file);
        EXPECT_EQ(r.status, c.status) << c.message << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << ": " << r.err;
        // The summary has to appear exactly when the run is meant to succeed, so both sides are
        // compared as booleans.
        EXPECT_EQ(r.err.find("encoded ") != std::string::npos, c.status == 0) << c.message << ": " << r.err;
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << c.message << ": " << r.err;
    }
}

// The output never overwrites the input, nor a path that is not a file, pipe or device.
TEST(Program, OutputDoesNotDestroyInput)
{
    TempDir dir;
    // Works on a copy, because a run that went wrong would empty the file.
    std::string in = dir.file("clip_320x192.yuv");
    std::vector<uint8_t> bytes = read_bytes(media("people_320x192_9f.yuv"));
    write_bytes(in, bytes);
    // Another name for the same file, with the extension of an ordinary output: comparing path
    // strings would miss it.
    std::string alias = dir.file("alias.264");
    ASSERT_EQ(symlink(in.c_str(), alias.c_str()), 0);
    for (const std::string &out : {in, alias}) {
        RunResult r = run({"-o", out, in});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("is the input file"), std::string::npos) << r.err;
        // Read again after the run, since merely opening the file for output would have emptied
        // it. EXPECT_TRUE keeps byte dumps out of the failure message.
        EXPECT_TRUE(read_bytes(in) == bytes);
    }
    // A directory exists but is none of the accepted kinds.
    RunResult d = run({"-o", dir.path.string(), in});
    EXPECT_NE(d.status, 0);
    EXPECT_NE(d.err.find("is not a regular file, pipe or device"), std::string::npos) << d.err;
    // The extension picks the container whatever its case.
    RunResult mkv = run({"--no-progress", "-o", dir.file("out.MKV"), in});
    EXPECT_EQ(mkv.status, 0) << mkv.err;
    const std::vector<uint8_t> ebml = {0x1a, 0x45, 0xdf, 0xa3};
    // The size test comes first because std::equal reads as many bytes as ebml holds without
    // looking at the file's end.
    EXPECT_TRUE(read_bytes(dir.file("out.MKV")).size() > 4 &&
                std::equal(ebml.begin(), ebml.end(), read_bytes(dir.file("out.MKV")).begin()));
}
