// Two-pass statistics and macroblock-tree files: round trip, malformed input, and the rules that
// keep an earlier result safe (temporary names, exclusive creation, renaming only after a full run).
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "common/log2exp2.h"
#include "ratecontrol_fixture.h"

namespace {

namespace fs = std::filesystem;

// The constructor makes a fresh directory and the destructor removes it with whatever it still
// holds. Declare it ahead of the Writer or Reader using it: locals are destroyed in reverse order,
// so their streams close and their renames run while the directory still exists.
struct TempDir
{
    fs::path path;
    TempDir()
    {
        // mkdtemp overwrites the six X characters in place, so the template has to be a mutable
        // string. The path then takes its own copy, since t ends with the constructor.
        std::string t = (fs::temp_directory_path() / "vesk_rc_XXXXXX").string();
        path = mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
    std::string operator/(const char *name) const { return (path / name).string(); }
};

// lstat looks at the name itself and does not follow a link, so a dangling symbolic link counts as
// existing. fs::exists would follow it and say no.
bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// Binary mode keeps the bytes of a macroblock-tree file unchanged. A file that can't be opened
// gives an empty string, so a missing file shows up as a failed comparison and not as an error
// here.
std::string slurp(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces any earlier content. The stream is a temporary that ends with the statement, so the
// text is flushed and the file closed before a test opens it again.
void spill(const std::string &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; }

// The options line a first pass writes before its entries, as little of it as a later pass needs.
const std::string kOptions = "#options: 352x288 b_adapt=1\n";

// A first pass: CRF with macroblock-tree, writing to `name`.
struct Writer : RcContext
{
    // psz_stat_out points into this string's own buffer, so the object must stay where it was
    // built and the name must not change while rate control is open.
    std::string name;
    explicit Writer(const std::string &n, int mbtree = 1) : name(n)
    {
        p().rc.rc_method = VESK_RC_CRF;
        p().rc.mbtree = mbtree;
        p().rc.b_stat_write = 1;
        p().rc.psz_stat_out = name.data();
    }
    // Closes while the name is still alive.
    ~Writer()
    {
        // Many tests close by hand to look at the result while the log is still there. They rely
        // on that call leaving h->rc null, or the close would run a second time here.
        if (h->rc)
            vesk_ratecontrol_delete(h.get());
    }
};

// A later pass reading `name`: constant QP, which reads the statistics without planning bits.
struct Reader : RcContext
{
    std::string name;
    // Validation runs here, but the statistics are not opened until open(). Parameters a test sets
    // between the two therefore reach rate control exactly as given, which several cases need.
    explicit Reader(const std::string &n, int mbtree = 1) : name(n)
    {
        p().rc.rc_method = VESK_RC_CQP;
        p().rc.b_stat_read = 1;
        p().rc.psz_stat_in = name.data();
        // EXPECT, because the ASSERT macros return from the function and so can't be used in a
        // constructor.
        EXPECT_EQ(prepare(), 0) << all_log();
        p().rc.mbtree = mbtree;  // validation drops it for constant QP
        vesk_pixel_init(0, &h->pixel_functions);
        vesk_mc_init(0, &h->mc_functions);
    }
    int open() { return vesk_ratecontrol_init(h.get()); }
    ~Reader()
    {
        if (h->rc)
            vesk_ratecontrol_delete(h.get());
    }
};

// The macroblock counts add up to 100 + 200 + 96 = 396, the whole of a 352x288 frame (22 x 18),
// which the parser checks on reading. A weight denominator of -1 means no weights, so no w: field
// is written.
vesk_ratecontrol_entry_t entry(int frame_type, int slice_type)
{
    vesk_ratecontrol_entry_t e = {};
    e.frame_type = frame_type;
    e.slice_type = slice_type;
    e.duration = e.cpb_duration = 2;
    // Makes the texture bits differ by frame type, so that records placed under the wrong frame
    // are noticed: the IDR frame gives 10001 and the P frame 10003.
    e.tex_bits = 10000 + frame_type;
    e.mv_bits = 300;
    e.misc_bits = 40;
    e.intra_mbs = 100;
    e.inter_mbs = 200;
    e.skip_mbs = 96;
    e.direct_mode = '-';
    e.weight_denom[0] = e.weight_denom[1] = -1;
    return e;
}

// Offsets for frame k: the base k - 1 tells the frames apart, and the sine adds fractions and both
// signs. For frames 0 to 2 the values stay within about -4.3 to 4.3, so storage does not clamp
// them.
std::vector<float> offsets_of(int k, int n)
{
    std::vector<float> v(n);
    for (int i = 0; i < n; i++)
        v[i] = (float)(k - 1) + 3.3f * std::sin(0.1f * i);
    return v;
}

// Writes frames 0 (I), 2 (P, luma weights), 1 (reference B, chroma weights too) in coding order.
void write_first_pass(Writer &w)
{
    // Needs a Writer whose init() succeeded. The ASSERTs leave this helper but not the calling
    // test. Callers set h->i_frame to 3 themselves before closing.
    vesk_encoder_t *h = w.h.get();
    auto e0 = entry(VESK_TYPE_IDR, VESK_SLICE_TYPE_I);
    auto e2 = entry(VESK_TYPE_P, VESK_SLICE_TYPE_P);
    e2.ref_count = 1;
    e2.ref_use[0] = 250;
    e2.weight_denom[0] = 6;
    e2.weights[0][0] = 70;
    e2.weights[0][1] = -3;
    auto e1 = entry(VESK_TYPE_BREF, VESK_SLICE_TYPE_B);
    e1.direct_mode = 't';
    e1.ref_count = 2;
    e1.ref_use[0] = 120;
    // A reference that was not used still takes its place in the list: the line reads "ref:120 0",
    // and the reader must find two references.
    e1.ref_use[1] = 0;
    e1.weight_denom[0] = 5;
    e1.weights[0][0] = 33;
    e1.weights[0][1] = 4;
    // One denominator serves both chroma planes, so the field has eight numbers: luma denominator,
    // scale and offset, chroma denominator, then scale and offset for each chroma plane. Here that
    // is 5,33,4,7,-128,127,1,-2, with the two ends of a signed byte among them.
    e1.weight_denom[1] = 7;
    e1.weights[1][0] = -128;
    e1.weights[1][1] = 127;
    e1.weights[2][0] = 1;
    e1.weights[2][1] = -2;
    const int n = h->mb.i_mb_count;
    // Follows whether the writer opened a tree file, so the same helper serves runs without one.
    // With one, the records go out in the same coding order as the entries.
    const bool mbtree = w.rc()->mbtree_out;
    // The QP has more decimals than the file keeps: 21.004 is written as 21.00, and 27.996 below
    // as 28.00.
    ASSERT_EQ(vesk_rc_stats_write_entry(h, &e0, 0, 0, 'I', 21.004f), 0);
    if (mbtree) {
        ASSERT_EQ(vesk_rc_mbtree_write(h, VESK_SLICE_TYPE_I, offsets_of(0, n).data()), 0);
    }
    ASSERT_EQ(vesk_rc_stats_write_entry(h, &e2, 2, 1, 'P', 24.5f), 0);
    if (mbtree) {
        ASSERT_EQ(vesk_rc_mbtree_write(h, VESK_SLICE_TYPE_P, offsets_of(2, n).data()), 0);
    }
    ASSERT_EQ(vesk_rc_stats_write_entry(h, &e1, 1, 2, 'B', 27.996f), 0);
    if (mbtree) {
        ASSERT_EQ(vesk_rc_mbtree_write(h, VESK_SLICE_TYPE_B, offsets_of(1, n).data()), 0);
    }
}

// Offsets are stored as 8.8 fixed point in 16 bits: larger ones (a caller's offsets may be
// anything) are clamped, not wrapped.
TEST(RateControlStats, MacroblockTreeOffsetsAreClampedIntoTheirStorage)
{
    // Each offset is multiplied by 256 and cut to a 16-bit integer. 200 gives 51200, beyond the
    // range, so 32767 is stored; 1.5 gives 384; 127.99 gives 32765.44 and is stored as 32765,
    // truncated and not rounded.
    TempDir dir;
    const std::string name = dir / "pass.log";
    {
        Writer w(name);
        ASSERT_EQ(w.init(), 0) << w.all_log();
        std::vector<float> offsets(w.h->mb.i_mb_count, 0.f);
        const float given[5] = {200.f, -200.f, 1.5f, -0.25f, 127.99f};
        std::copy(given, given + 5, offsets.begin());
        ASSERT_EQ(vesk_rc_mbtree_write(w.h.get(), VESK_SLICE_TYPE_P, offsets.data()), 0);
        w.h->i_frame = 1;
        // Closing renames the file to its final name, which is the one read below.
        vesk_ratecontrol_delete(w.h.get());
    }
    const std::string data = slurp(name + ".mbtree");
    // One byte for the slice type, then two bytes for each of the 396 macroblocks: 793 in all.
    ASSERT_EQ(data.size(), 1u + 2 * 396);
    // The high byte comes first. The casts to uint8_t stop a char with its top bit set from being
    // sign-extended and spoiling the other byte.
    auto stored = [&](int i) { return (int16_t)((uint8_t)data[1 + 2 * i] << 8 | (uint8_t)data[2 + 2 * i]); };
    const int16_t expect[5] = {32767, -32768, 384, -64, 32765};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(expect[i], stored(i)) << i;
}

TEST(RateControlStats, RoundTripWithMacroblockTree)
{
    // Writes a small first pass, checks the text and size of both files, then reads them back
    // through the entries, the tree records and the weights. The inner scope ends the writer
    // before the reader opens the same names.
    TempDir dir;
    const std::string name = dir / "pass.log";
    {
        Writer w(name);
        ASSERT_EQ(w.init(), 0) << w.all_log();
        write_first_pass(w);
        // Under the temporary names while the encode runs.
        EXPECT_TRUE(exists(name + ".temp"));
        EXPECT_TRUE(exists(name + ".mbtree.temp"));
        EXPECT_FALSE(exists(name));
        EXPECT_FALSE(exists(name + ".mbtree"));
        w.h->i_frame = 3;
        vesk_ratecontrol_delete(w.h.get());
        EXPECT_FALSE(exists(name + ".temp"));
        EXPECT_FALSE(exists(name + ".mbtree.temp"));
    }
    const std::string text = slurp(name);
    EXPECT_EQ(text.substr(0, 18), "#options: 352x288 ");
    EXPECT_NE(text.find("\nin:0 out:0 type:I dur:2 cpbdur:2 q:21.00 tex:10001 mv:300 misc:40 imb:100 pmb:200 "
                        "smb:96 d:- ref:;\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("in:2 out:1 type:P dur:2 cpbdur:2 q:24.50 tex:10003 mv:300 misc:40 imb:100 pmb:200 "
                        "smb:96 d:- ref:250 w:6,70,-3\n;\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("q:28.00"), std::string::npos);
    EXPECT_NE(text.find("ref:120 0 w:5,33,4,7,-128,127,1,-2\n;\n"), std::string::npos) << text;
    EXPECT_EQ(fs::file_size(name + ".mbtree"), 3u * (1 + 2 * 396));

    Reader r(name);
    // Any pyramid setting will do, but it must not be 0: the tree reader needs its second buffer
    // to read ahead, as the loop further down makes it do.
    r.p().b_pyramid = r.p().b_pyramid ? r.p().b_pyramid : 2;
    ASSERT_EQ(r.open(), 0) << r.all_log();
    vesk_ratecontrol_t *rc = r.rc();
    ASSERT_EQ(rc->num_entries, 3);
    // Entries are placed by input frame number and not by file order, so e[2] holds the P frame
    // although its line is the second in the file.
    const vesk_ratecontrol_entry_t *e = rc->entries;
    EXPECT_EQ(e[0].frame_type, VESK_TYPE_IDR);
    EXPECT_EQ(e[0].slice_type, VESK_SLICE_TYPE_I);
    // 21.004 went in, but the two decimals of the file bring back exactly 21.0.
    EXPECT_DOUBLE_EQ(e[0].first_qscale, vesk_qp2qscale(21.0));
    EXPECT_EQ(e[0].tex_bits, 10001);
    EXPECT_EQ(e[0].ref_count, 0);
    EXPECT_EQ(e[0].weight_denom[0], -1);
    EXPECT_EQ(e[2].frame_type, VESK_TYPE_P);
    EXPECT_EQ(e[2].ref_count, 1);
    EXPECT_EQ(e[2].ref_use[0], 250);
    EXPECT_EQ(e[2].weight_denom[0], 6);
    EXPECT_EQ(e[2].weights[0][0], 70);
    EXPECT_EQ(e[2].weights[0][1], -3);
    EXPECT_EQ(e[2].weight_denom[1], -1);  // three numbers: luma only
    EXPECT_EQ(e[1].frame_type, VESK_TYPE_BREF);
    EXPECT_TRUE(e[1].is_ref);
    EXPECT_EQ(e[1].direct_mode, 't');
    EXPECT_EQ(e[1].ref_count, 2);
    EXPECT_EQ(e[1].weight_denom[1], 7);
    EXPECT_EQ(e[1].weights[1][0], -128);
    EXPECT_EQ(e[1].weights[2][1], -2);
    EXPECT_DOUBLE_EQ(e[1].first_qscale, vesk_qp2qscale(28.0));
    EXPECT_EQ(e[1].duration, 2);

    // Pyramid: the P record (frame 2) precedes the reference B record (frame 1) in the file.
    AqFrame pic(352, 288);
    pic.finish();
    r.h->frames.b_have_lowres = 1;
    // Asked for in input order while the file holds I, P, B. For frame 1 the next record is the P
    // one, so it is put aside and the B record after it is read; frame 2 is then served from the
    // buffer.
    for (int frame : {0, 1, 2}) {
        pic.f->i_frame = frame;
        ASSERT_EQ(vesk_macroblock_tree_read(r.h.get(), pic.f.get(), nullptr), 0) << r.all_log();
        auto want = offsets_of(frame, 396);
        for (int i = 0; i < 396; i += 37) {
            // Repeats the storage conversion, which truncates towards zero. For frame 2 at i = 37
            // the offset is about -0.7485, times 256 is -191.6, kept as -191 and read back as
            // about -0.7461; rounding would give -0.75.
            EXPECT_EQ(pic.offset[i], (int)(want[i] * 256) / 256.0f) << frame << " " << i;
            EXPECT_EQ(pic.inv[i], vesk_exp2fix8(pic.offset[i]));
        }
    }
    // -1 means that nothing is waiting in the read-ahead buffer: the P record put aside earlier
    // has been used.
    EXPECT_EQ(rc->mbtree_buf_pos, -1);

    // Weights for the P frame come from its entry.
    vesk_frame_t f = {};
    // The frame number picks the entry. Its weights have a luma part alone, so plane 0 gets a
    // weight table and plane 1 must not.
    f.i_frame = 2;
    r.p().weightp = 2;
    vesk_ratecontrol_set_weights(r.h.get(), &f);
    EXPECT_EQ(f.weight[0][0].i_scale, 70);
    EXPECT_EQ(f.weight[0][0].i_denom, 6);
    EXPECT_EQ(f.weight[0][0].i_offset, -3);
    EXPECT_NE(f.weight[0][0].weight_table, nullptr);
    EXPECT_EQ(f.weight[0][1].weight_table, nullptr);
}

// The tree file has records for reference frames only. Frame 1 is a non-reference B frame and
// frame 2 lies past the two entries, so both must take the adaptive quantisation path without
// touching the file.
TEST(RateControlStats, NonReferencesAndFramesPastTheStatisticsTakeAdaptiveQuant)
{
    TempDir dir;
    const std::string name = dir / "pass.log";
    spill(name, kOptions +
                    "in:0 out:0 type:I dur:2 cpbdur:2 q:20.00 tex:1 mv:0 misc:5 imb:6 pmb:0 smb:0 d:- ref:;\n"
                    "in:1 out:1 type:b dur:2 cpbdur:2 q:20.00 tex:1 mv:0 misc:5 imb:6 pmb:0 smb:0 d:- ref:3 ;\n");
    std::vector<char> record(1 + 2 * 396, 0);
    record[0] = VESK_SLICE_TYPE_I;
    spill(name + ".mbtree", std::string(record.begin(), record.end()));
    Reader r(name);
    ASSERT_EQ(r.open(), 0) << r.all_log();
    r.p().rc.aq_mode = 1;
    r.p().rc.aq_strength = 0.0f;
    AqFrame pic(352, 288);
    pic.finish();
    for (int frame : {1, 2}) {
        pic.f->i_frame = frame;
        // A value adaptive quantisation at zero strength would not give, so offsets left untouched
        // fail the check below.
        std::fill(pic.offset.begin(), pic.offset.end(), 9.f);
        EXPECT_EQ(vesk_macroblock_tree_read(r.h.get(), pic.f.get(), nullptr), 0);
        EXPECT_EQ(pic.offset[10], 0.f);  // adaptive quantisation at zero strength
    }
    EXPECT_EQ(r.rc()->mbtree_buf_pos, -1);  // no record read
}

// Each case writes one damaged file, or a sound one that clashes with the reader's parameters, and
// expects open() to fail with a given message. Entry lines are counted from 0 and the options line
// is not counted.
TEST(RateControlStats, MalformedFiles)
{
    // Sound lines for frames 0 and 1. The cases made of them fail through their combination, such
    // as a repeated frame or a cut second line, and not through a field.
    const std::string ok0 = "in:0 out:0 type:I dur:2 cpbdur:2 q:20.00 tex:1 mv:0 misc:5 imb:6 pmb:0 smb:0 d:- ref:;\n";
    const std::string ok1 =
        "in:1 out:1 type:P dur:2 cpbdur:2 q:20.00 tex:1 mv:0 misc:5 imb:6 pmb:0 smb:0 d:- ref:3 ;\n";
    // Supplies the fields up to cpbdur and the closing semicolon, so that a case spells out no
    // more than the part it damages.
    auto line = [](const char *middle) { return std::string("in:0 out:0 type:P dur:2 cpbdur:2 ") + middle + ";\n"; };
    // Stops right after "ref:" so that a case can add reference counts, weights or stray text.
    const std::string tail = "tex:1 mv:0 misc:5 imb:6 pmb:0 smb:0 d:- ref:";
    struct
    {
        const char *what;
        std::string text;
        // In the parser messages, out= gives the numeric fields accepted before the fault, without
        // the type letter. A zero duration gives 2 (in, out). A missing misc gives 7: in, out,
        // dur, cpbdur, q, tex, mv. "q:20,5" gives 5, because 20 is accepted and the comma then
        // stops the next field. A bad type letter gives -1.
        const char *error;
        // Frames the reader expects to code. One case sets it to 3 against two entries; the others
        // leave it at 0 and the count is not what fails them.
        int frame_total = 0;
        bool options_line = true;  // written before the text unless the text has its own
    } cases[] = {
        {"no options line", ok0, "statistics are damaged: the #options line is missing\n", 0, false},
        {"bad frame number", "in:5 out:0 type:I dur:2 cpbdur:2 q:20.00 " + tail + ";\n",
         "bad frame number (5) at stats line 0\n"},
        {"negative frame number", "in:-1 out:0 type:I dur:2 cpbdur:2 q:20.00 " + tail + ";\n",
         "bad frame number (-1) at stats line 0\n"},
        {"frame number does not fit", "in:99999999999 out:0 type:I " + tail + ";\n",
         "statistics are damaged at line 0, parser out=0\n"},
        {"missing field", "in:0 out:0 type:I dur:2 cpbdur:2 q:20.00 tex:1 mv:0 imb:6 pmb:0 smb:0 d:- ref:;\n",
         "statistics are damaged at line 0, parser out=7\n"},
        {"missing ref", line("q:20.00 tex:1 mv:0 misc:5 imb:6 pmb:0 smb:0 d:-"),
         "statistics are damaged at line 0, parser out=11\n"},
        {"bad type letter", "in:0 out:0 type:X " + tail + ";\n", "statistics are damaged at line 0, parser out=-1\n"},
        {"QP not a number", line(("q:nan " + tail).c_str()), "statistics are damaged at line 0, parser out=4\n"},
        {"QP out of range", line(("q:60 " + tail).c_str()), "statistics are damaged at line 0, parser out=4\n"},
        {"decimal comma", line(("q:20,5 " + tail).c_str()), "statistics are damaged at line 0, parser out=5\n"},
        {"zero duration", "in:0 out:0 type:P dur:0 cpbdur:2 q:20 " + tail + ";\n",
         "statistics are damaged at line 0, parser out=2\n"},
        {"negative bits", line("q:20 tex:-1 mv:0 misc:5 imb:6 pmb:0 smb:0 d:- ref:"),
         "statistics are damaged at line 0, parser out=5\n"},
        {"more macroblocks than the frame", line("q:20 tex:1 mv:0 misc:5 imb:6 pmb:400 smb:0 d:- ref:"),
         "statistics are damaged at line 0, parser out=10\n"},
        {"negative reference count", line(("q:20 " + tail + "3 -1 ").c_str()),
         "statistics are damaged at line 0, parser out=11\n"},
        {"bad weight denominator", line(("q:20 " + tail + "3 w:8,1,1\n").c_str()),
         "statistics are damaged at line 0, parser out=11\n"},
        {"bad weight scale", line(("q:20 " + tail + "3 w:6,1,1,2,200,0,1,1\n").c_str()),
         "statistics are damaged at line 0, parser out=11\n"},
        {"text after the fields", line(("q:20 " + tail + "3 junk").c_str()),
         "statistics are damaged at line 0, parser out=11\n"},
        {"duplicate frame", ok0 + ok0, "statistics are damaged at line 1: frame 0 given twice\n"},
        {"truncated", ok0 + ok1.substr(0, 40), "statistics are damaged at line 1: truncated entry\n"},
        {"too few entries", ok0 + ok1, "2nd pass has more frames than 1st pass (3 vs 2)\n", 3},
        {"empty", "", "ratecontrol_init: can't open stats file\n"},
        {"header alone", "#options: 352x288 b_adapt=1\n", "empty stats file\n"},
        {"header without a line end", "#options: 352x288 b_adapt=1", "empty stats file\n"},
        {"header resolution", "#options: bframes=0\n" + ok0, "resolution specified in stats file not valid\n"},
        {"header bframes", "#options: 352x288 bframes=5 b_adapt=1\n" + ok0,
         "different bframes setting than first pass (3 vs 5)\n"},
        // The size is read before the settings: no overflow of its rounding (under the sanitizers).
        {"header size at the int limit", "#options: 2147483647x2147483647 bframes=5 b_adapt=1\n" + ok0,
         "different bframes setting than first pass (3 vs 5)\n"},
        {"header timebase", "#options: 352x288 timebase=1/30\n" + ok0,
         "timebase mismatch with 1st pass (1/25 vs 1/30)\n"},
        {"header keyint", "#options: 352x288 keyint=infinite keyint_min=25\n" + ok0,
         "different keyint setting than first pass (250 vs infinite)\n"},
        {"header b_adapt", "#options: 352x288 bframes=3 b_adapt=7\n" + ok0,
         "b_adapt method specified in stats file not valid\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string name = dir / "bad.log";
        // An empty text must stay an empty file, and a text that starts with its own header must
        // not get a second one.
        const bool own = c.text.empty() || c.text.rfind("#options:", 0) == 0;
        spill(name, (c.options_line && !own ? kOptions : "") + c.text);
        // Without macroblock-tree, so that the absence of a tree file can't be the reason for the
        // failure.
        Reader r(name, 0);
        r.p().frame_total = c.frame_total;
        EXPECT_EQ(r.open(), -1);
        EXPECT_TRUE(r.logged(VESK_LOG_ERROR, c.error)) << r.all_log();
    }
}

TEST(RateControlStats, MalformedMacroblockTreeFiles)
{
    const std::string stats =
        kOptions + "in:0 out:0 type:I dur:2 cpbdur:2 q:20.00 tex:1 mv:0 misc:5 imb:6 pmb:0 smb:0 d:- ref:;\n"
                   "in:1 out:1 type:P dur:2 cpbdur:2 q:20.00 tex:1 mv:0 misc:5 imb:6 pmb:0 smb:0 d:- ref:3 ;\n"
                   "in:2 out:2 type:b dur:2 cpbdur:2 q:20.00 tex:1 mv:0 misc:5 imb:6 pmb:0 smb:0 d:- ref:3 ;\n";
    auto record = [](int type) {
        std::string r(1 + 2 * 396, '\0');
        r[0] = (char)type;
        return r;
    };
    struct
    {
        const char *what;
        // Non-null just says that a file is to be written; what goes into it is in content.
        const char *mbtree;  // null: no file
        std::string content;
        const char *error;
    } cases[] = {
        {"missing", nullptr, "", "ratecontrol_init: can't open mbtree stats file\n"},
        {"one record short", "", record(2),
         "MB-tree stats file does not match the statistics (793 bytes, expected 1586)\n"},
        {"one byte long", "", record(2) + record(0) + "x",
         "MB-tree stats file does not match the statistics (1587 bytes, expected 1586)\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string name = dir / "s.log";
        spill(name, stats);
        if (c.mbtree)
            spill(name + ".mbtree", c.content);
        Reader r(name);
        EXPECT_EQ(r.open(), -1);
        EXPECT_TRUE(r.logged(VESK_LOG_ERROR, c.error)) << r.all_log();
    }

    // Records of the right size whose types do not follow the statistics.
    TempDir dir;
    const std::string name = dir / "s.log";
    spill(name, stats);
    spill(name + ".mbtree", record(0) + record(2));
    Reader r(name);
    r.p().b_pyramid = 0;  // no second buffer to read ahead into
    ASSERT_EQ(r.open(), 0) << r.all_log();
    AqFrame pic(352, 288);
    pic.finish();
    pic.f->i_frame = 0;
    EXPECT_EQ(vesk_macroblock_tree_read(r.h.get(), pic.f.get(), nullptr), -1);
    EXPECT_TRUE(r.logged(VESK_LOG_ERROR, "MB-tree frametype 0 doesn't match actual frametype 2.\n")) << r.all_log();
}

TEST(RateControlStats, HeaderValuesTakenOver)
{
    TempDir dir;
    const std::string name = dir / "s.log";
    spill(name, "#options: 352x288 bframes=3 b_adapt=2 direct=1 rc_lookahead=100000\n"
                "in:0 out:0 type:I dur:2 cpbdur:2 q:20.00 tex:1 mv:0 misc:5 imb:6 pmb:0 smb:0 d:- ref:;\n");
    spill(name + ".mbtree", std::string(1 + 2 * 396, '\2'));
    Reader r(name);
    // The reader asks for automatic direct mode while the header says direct=1. That draws the
    // warning, and the choice has to be gathered during this pass, hence b_direct_auto_write.
    r.p().direct = 3;
    ASSERT_EQ(r.open(), 0) << r.all_log();
    EXPECT_EQ(r.p().rc.rc_lookahead, 250);  // clamped as validation would
    EXPECT_EQ(r.p().b_adapt, 2);
    EXPECT_TRUE(r.logged(VESK_LOG_WARNING, "direct=auto not used on the first pass\n"));
    EXPECT_EQ(r.h->mb.b_direct_auto_write, 1);
}

// The first pass's QP is a single-precision value: 28.63 read as a double would plan each frame
// from a slightly different scale.
TEST(RateControlStats, QuantiserIsReadInSinglePrecision)
{
    TempDir dir;
    const std::string name = dir / "s.log";
    spill(name, kOptions + "in:0 out:0 type:I dur:2 cpbdur:2 q:28.63 tex:1 mv:0 misc:5 imb:6 pmb:0 smb:0 d:- ref:;\n");
    Reader r(name, 0);
    ASSERT_EQ(r.open(), 0) << r.all_log();
    // Guards the test itself: if both scales were equal, the exact comparison below would pass
    // with either precision.
    ASSERT_NE(vesk_qp2qscale(28.63f), vesk_qp2qscale(28.63));
    EXPECT_EQ(r.rc()->entries[0].first_qscale, vesk_qp2qscale(28.63f));
}

// When a frame has no entry, the encoder goes on at constant QP. The expected values fit one plus
// the mean P-frame QP, truncated: 51.2 over 2 frames is 25.6, giving 26. With no P frames coded
// the QP is 24.
TEST(RateControlStats, RunningOutOfStatisticsFallsBackToConstantQp)
{
    TempDir dir;
    const std::string name = dir / "s.log";
    spill(name, kOptions + "in:0 out:0 type:I dur:2 cpbdur:2 q:20.00 tex:1 mv:0 misc:5 imb:6 pmb:0 smb:0 d:- ref:;\n");
    struct
    {
        int p_frames;
        double qp_sum;
        int qp, qp_i, qp_b;
    } cases[] = {{0, 0.0, 24, 21, 26}, {2, 51.2, 26, 23, 28}, {1, 60.0, 61, 51, 51}};
    for (auto c : cases) {
        Reader r(name, 0);
        r.p().rc.ipratio = 1.4f;
        r.p().rc.pbratio = 1.3f;
        r.p().bframes = 3;
        r.p().b_adapt = 2;
        ASSERT_EQ(r.open(), 0) << r.all_log();
        r.h->stat.i_frame_count[VESK_SLICE_TYPE_P] = c.p_frames;
        r.h->stat.f_frame_qp[VESK_SLICE_TYPE_P] = c.qp_sum;
        // Frame 0 has an entry, so its type is returned and reading stays on. The next call, for
        // frame 1, is the one that triggers the fallback.
        EXPECT_EQ(vesk_ratecontrol_slice_type(r.h.get(), 0), VESK_TYPE_IDR);
        EXPECT_EQ(r.p().rc.b_stat_read, 1);
        EXPECT_EQ(vesk_ratecontrol_slice_type(r.h.get(), 1), 0);  // past the only entry
        EXPECT_EQ(r.p().rc.qp, c.qp);                             // not clipped
        EXPECT_EQ(r.rc()->qp_const[VESK_SLICE_TYPE_P], std::min(c.qp, 51));
        EXPECT_EQ(r.rc()->qp_const[VESK_SLICE_TYPE_I], c.qp_i);
        EXPECT_EQ(r.rc()->qp_const[VESK_SLICE_TYPE_B], c.qp_b);
        EXPECT_EQ(r.p().rc.b_stat_read, 0);
        EXPECT_EQ(r.p().rc.rc_method, VESK_RC_CQP);
        EXPECT_EQ(r.p().bframes, 1);
        EXPECT_EQ(r.p().b_adapt, 0);
        EXPECT_TRUE(r.logged(VESK_LOG_ERROR, "2nd pass has more frames than 1st pass (1)\n"));
        EXPECT_TRUE(r.logged(VESK_LOG_ERROR, "continuing anyway, at constant QP=" + std::to_string(c.qp) + "\n"));
        EXPECT_TRUE(r.logged(VESK_LOG_ERROR, "disabling adaptive B-frames\n"));
    }
}

// Every letter gives its picture type, placed by input number; without statistics read no type is given.
TEST(RateControlStats, SliceTypesFromTheFirstPass)
{
    TempDir dir;
    const std::string name = dir / "s.log";
    const char *letters = "IPbBbPi";
    const int types[] = {VESK_TYPE_IDR, VESK_TYPE_P, VESK_TYPE_B, VESK_TYPE_BREF,
                         VESK_TYPE_B,   VESK_TYPE_P, VESK_TYPE_I};
    const int in[] = {0, 4, 1, 2, 3, 6, 5};  // coding order
    std::string text;
    for (int i = 0; i < 7; i++)
        text += "in:" + std::to_string(in[i]) + " out:" + std::to_string(i) + " type:" + letters[i] +
                " dur:2 cpbdur:2 q:20.00 tex:1 mv:0 misc:5 imb:6 pmb:0 smb:0 d:- ref:;\n";
    spill(name, kOptions + text);
    Reader r(name, 0);
    ASSERT_EQ(r.open(), 0) << r.all_log();
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(vesk_ratecontrol_slice_type(r.h.get(), in[i]), types[i]) << i;
    EXPECT_FALSE(r.logged(VESK_LOG_ERROR, "2nd pass has more frames than 1st pass (7)\n"));
    // With reading turned off, frame 7, which is past the last entry, must give 0 without the
    // error or the switch to constant QP that it would cause otherwise.
    r.p().rc.b_stat_read = 0;
    EXPECT_EQ(vesk_ratecontrol_slice_type(r.h.get(), 0), 0);
    EXPECT_EQ(vesk_ratecontrol_slice_type(r.h.get(), 7), 0);
    EXPECT_FALSE(r.logged(VESK_LOG_ERROR, "2nd pass has more frames than 1st pass (7)\n"));  // no fallback
}

TEST(RateControlStats, ReferencesFollowTheFirstPassUse)
{
    // Uses a bare encoder, not the fixture: rc, the entry and the frames belong to this test, and
    // h just points at them, so nothing here may go through vesk_ratecontrol_delete.
    vesk_ratecontrol_t rc = {};
    vesk_ratecontrol_entry_t e = {};
    e.ref_count = 4;
    int use[4] = {10, 5, 30, 5};
    memcpy(e.ref_use, use, sizeof(use));
    rc.cur_entry = &e;
    auto h = std::make_unique<vesk_encoder_t>();
    h->rc = &rc;
    std::unique_ptr<vesk_frame_t> fenc = std::make_unique<vesk_frame_t>(), refs[4];
    h->fenc = fenc.get();
    for (int i = 0; i < 4; i++) {
        refs[i] = std::make_unique<vesk_frame_t>();
        h->fref0[i] = refs[i].get();
        // Marks each reference's weights with its old index, so the check below can tell that
        // weights move together with their frame.
        fenc->weight[i][0].i_scale = 10 + i;
    }
    // A list length that differs from the entry's would pair counts with the wrong frames, so the
    // call returns -1 and leaves the list as it was.
    h->i_ref0 = 3;  // the entry has 4: nothing changes
    EXPECT_EQ(vesk_ratecontrol_reorder_references(h.get()), -1);
    EXPECT_EQ(h->fref0[1], refs[1].get());
    h->i_ref0 = 4;
    ASSERT_EQ(vesk_ratecontrol_reorder_references(h.get()), 0);
    // Index 0 stays, then by use: 30 (index 2), 5 (index 1, the lower of a tie), 5 (index 3).
    const int order[4] = {0, 2, 1, 3};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(h->fref0[i], refs[order[i]].get()) << i;
        EXPECT_EQ(fenc->weight[i][0].i_scale, 10 + order[i]) << i;
    }
    EXPECT_EQ(e.ref_use[2], 30);  // the entry keeps its counts
}

// The first pass leaves three entries; a second pass reads them while writing its own statistics
// and stops after two frames. Such statistics would be too short for a later pass, so they must
// not take the final name.
TEST(RateControlStats, ShortRunKeepsTheTemporaryName)
{
    TempDir dir;
    const std::string first = dir / "first.log", second = dir / "second.log";
    {
        Writer w(first, 0);
        ASSERT_EQ(w.init(), 0);
        write_first_pass(w);
        w.h->i_frame = 3;
    }
    ASSERT_TRUE(exists(first));
    Reader r(first, 0);
    r.p().rc.b_stat_write = 1;
    // The string is declared before r and so outlives it. The parameter is a plain char pointer,
    // hence the cast.
    r.p().rc.psz_stat_out = (char *)second.c_str();
    ASSERT_EQ(r.open(), 0) << r.all_log();
    r.h->i_frame = 2;  // stopped before the last frame the statistics hold
    vesk_ratecontrol_delete(r.h.get());
    EXPECT_TRUE(exists(second + ".temp"));
    EXPECT_FALSE(exists(second));
    EXPECT_TRUE(r.logged(VESK_LOG_WARNING, "encode ended before the statistics it read; new statistics left in \"" +
                                               second + ".temp\"\n"))
        << r.all_log();
}

TEST(RateControlStats, WriteErrorKeepsTheEarlierResult)
{
    TempDir dir;
    const std::string name = dir / "pass.log";
    spill(name, "earlier result\n");
    {
        Writer w(name, 0);
        ASSERT_EQ(w.init(), 0);
        // The disk fills up: every flush of the statistics fails from here on.
        fclose(w.rc()->stats_out);
        // Writes to /dev/full fail with "no space left", but stdio holds the entry in memory
        // first. The write call therefore still returns 0, and the error can surface no earlier
        // than the flush when the file is closed.
        w.rc()->stats_out = fopen("/dev/full", "wb");
        ASSERT_TRUE(w.rc()->stats_out);
        auto e = entry(VESK_TYPE_IDR, VESK_SLICE_TYPE_I);
        EXPECT_EQ(vesk_rc_stats_write_entry(w.h.get(), &e, 0, 0, 'I', 20.f), 0);  // buffered
        w.h->i_frame = 1;
        vesk_ratecontrol_delete(w.h.get());
        EXPECT_TRUE(
            w.logged(VESK_LOG_WARNING, "statistics could not be written completely; left in \"" + name + ".temp\"\n"))
            << w.all_log();
    }
    EXPECT_EQ(slurp(name), "earlier result\n");
    EXPECT_TRUE(exists(name + ".temp"));

    // A complete run replaces it in one rename; a stale regular temporary file is replaced too.
    {
        // The .temp file left by the failed run above is still there, so this init() also shows
        // that a regular leftover does not block a new run.
        Writer w(name, 0);
        ASSERT_EQ(w.init(), 0) << w.all_log();
        auto e = entry(VESK_TYPE_IDR, VESK_SLICE_TYPE_I);
        ASSERT_EQ(vesk_rc_stats_write_entry(w.h.get(), &e, 0, 0, 'I', 20.f), 0);
        w.h->i_frame = 1;
    }
    EXPECT_EQ(slurp(name).substr(0, 10), "#options: ");
    EXPECT_FALSE(exists(name + ".temp"));
}

// A macroblock-tree file whose close fails (a write error the system reports only then) keeps the
// statistics beside it under their temporary name too: the earlier pair stays a pair.
TEST(RateControlStats, FailedMacroblockTreeKeepsBothTemporaryNames)
{
    TempDir dir;
    const std::string name = dir / "pass.log";
    spill(name, "earlier statistics\n");
    spill(name + ".mbtree", "earlier tree");
    {
        Writer w(name);
        ASSERT_EQ(w.init(), 0) << w.all_log();
        fclose(w.rc()->mbtree_out);
        // A GNU C library stream with its own callbacks: write accepts everything, so no error
        // shows during the run, and close returns -1, so fclose is the first call to report a
        // failure.
        cookie_io_functions_t io = {};
        io.write = [](void *, const char *, size_t n) -> ssize_t { return (ssize_t)n; };
        io.close = [](void *) { return -1; };
        w.rc()->mbtree_out = fopencookie(nullptr, "wb", io);
        ASSERT_TRUE(w.rc()->mbtree_out);
        write_first_pass(w);
        w.h->i_frame = 3;
        vesk_ratecontrol_delete(w.h.get());
        // The statistics themselves were written without error, yet both files are reported and
        // keep their temporary names. Renaming one alone would pair new statistics with the old
        // tree.
        for (const char *temp : {".temp", ".mbtree.temp"})
            EXPECT_TRUE(w.logged(VESK_LOG_WARNING,
                                 "statistics could not be written completely; left in \"" + name + temp + "\"\n"))
                << w.all_log();
    }
    EXPECT_EQ(slurp(name), "earlier statistics\n");
    EXPECT_EQ(slurp(name + ".mbtree"), "earlier tree");
    EXPECT_TRUE(exists(name + ".temp"));
}

TEST(RateControlStats, LinksAtTheTemporaryNameAreNotFollowed)
{
    for (const char *temp : {".temp", ".mbtree.temp"}) {
        SCOPED_TRACE(temp);
        TempDir dir;
        const std::string name = dir / "pass.log", victim = dir / "victim";
        // The link's target does not exist. An open that followed the link would create it, which
        // is what the check on victim looks for.
        ASSERT_EQ(symlink(victim.c_str(), (name + temp).c_str()), 0);  // dangling: would be created
        Writer w(name);
        EXPECT_EQ(w.init(), -1);
        EXPECT_TRUE(w.logged(VESK_LOG_ERROR, "\"" + name + temp + "\" exists and is not a regular file\n"))
            << w.all_log();
        EXPECT_FALSE(exists(victim));
        EXPECT_FALSE(exists(name));
    }
}

// A statistics or macroblock-tree name that is a pipe or a directory (or a device) is refused before
// anything is created, and a rename at close never replaces one that appeared during the run.
TEST(RateControlStats, FinalNamesThatAreNotRegularFilesAreRefused)
{
    struct Case
    {
        const char *suffix;  // of the statistics name
        bool fifo;           // else a directory
        // The first four cases must fail in init(). The last two let init() succeed and put a pipe
        // in the way before closing, so the check has to be made again at that point.
        bool at_close;       // made after the open, before the close
    };
    const Case cases[] = {
        {"", true, false}, {"", false, false}, {".mbtree", true, false}, {".mbtree", false, false},
        {"", true, true},  {".mbtree", true, true},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(testing::Message() << t.suffix << (t.fifo ? " fifo" : " directory") << (t.at_close ? " at close" : ""));
        TempDir dir;
        const std::string name = dir / "pass.log", special = name + t.suffix;
        auto make = [&] { ASSERT_EQ(t.fifo ? mkfifo(special.c_str(), 0600) : mkdir(special.c_str(), 0700), 0); };
        // Looks at the kind of file and not just at the name: if a rename had replaced the pipe,
        // the name would still exist, but as a regular file.
        auto intact = [&] {
            struct stat st;
            return lstat(special.c_str(), &st) == 0 && (t.fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode));
        };
        const std::string message = "\"" + special + "\" exists and is not a regular file";
        Writer w(name);
        if (!t.at_close) {
            make();
            EXPECT_EQ(w.init(), -1);
            EXPECT_TRUE(w.logged(VESK_LOG_ERROR, message + "\n")) << w.all_log();
            // Both temporary names are checked whichever final name is blocked, since a refusal of
            // one must come before either file is created.
            for (const char *temp : {".temp", ".mbtree.temp"})
                EXPECT_FALSE(exists(name + temp)) << temp;
        } else {
            ASSERT_EQ(w.init(), 0) << w.all_log();
            write_first_pass(w);
            w.h->i_frame = 3;
            make();
            // rename() would replace a pipe without any error, so the close has to look at the
            // final name itself before renaming.
            vesk_ratecontrol_delete(w.h.get());
            EXPECT_TRUE(w.logged(VESK_LOG_ERROR, message + "; statistics left in \"" + special + ".temp\"\n"))
                << w.all_log();
            EXPECT_TRUE(exists(special + ".temp"));
            // When the tree's name is the blocked one, the statistics stay under their temporary
            // name as well, so the two files remain a pair. With an empty suffix this is the same
            // file as in the line above.
            EXPECT_TRUE(exists(name + ".temp"));
        }
        EXPECT_TRUE(intact());
    }
}

}  // namespace
