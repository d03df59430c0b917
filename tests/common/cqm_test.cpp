// Quantisation matrices: the matrix file and the per-QP tables.
#include "common/cqm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "../encoder/context_fixture.h"
#include "../encoder/encode_fixture.h"
#include "encoder/set.h"

namespace {

namespace fs = std::filesystem;

// Owns a file on disk for the length of a scope. The process id and a counter go into its name, so
// parallel test processes and several files in one test do not collide. Copying an object would
// give the file two owners, the first of which deletes it.
struct TempFile
{
    fs::path path;
    explicit TempFile(const std::string &text)
    {
        path = fs::temp_directory_path() / ("vesk_cqm_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before the constructor returns. Binary mode keeps the line ends as
        // given.
        std::ofstream(path, std::ios::binary) << text;
    }
    ~TempFile() { fs::remove(path); }
    static inline int counter = 0;
};

// Produces count values that cycle through value to value + 6, with a line break after each fourth
// one: numbers(16, 10) starts "10, 11, 12, 13", then "14, 15, 16, 10". The period of 7 does not
// fit rows of 4 or 8, so a shifted or transposed list shows up. A count that is no multiple of 4
// ends in a comma.
std::string numbers(int count, int value)
{
    std::string s;
    for (int i = 0; i < count; i++)
        s += std::to_string(value + i % 7) + (i % 4 == 3 ? "\n" : ", ");
    return s;
}

TEST(CqmFile, ParsesListsWithCommentsAndSuffixes)
{
    // Mixes the accepted forms: a name followed by "=", by a line break or by a tab, chroma names
    // ending in U or V, and comments that contain a list name or numbers, neither of which may be
    // taken as data.
    std::string text = "# a matrix file; INTER8X8_LUMA in a comment is ignored\n"
                       "INTRA4X4_LUMA =\n" +
                       numbers(16, 10) + "INTRA4X4_CHROMAU\n" + numbers(16, 20) +
                       "# trailing comment 99 99\n"
                       "INTER4X4_LUMA\t" +
                       numbers(16, 30) +
                       "INTER4X4_CHROMAV\n0\n"  // the default list
                       "INTRA8X8_LUMA\n" +
                       numbers(64, 40);
    TempFile f(text);
    Context c;
    ASSERT_EQ(vesk_cqm_parse_file(c.h.get(), f.path.c_str()), 0) << c.all_log();
    const vesk_param_t &p = c.p();
    EXPECT_EQ(p.cqm_preset, VESK_CQM_CUSTOM);
    // The expected values repeat the i % 7 pattern of numbers(). Each list has its own start
    // value, so lists stored in each other's place would be found.
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(p.cqm4iy[i], 10 + i % 7);
        EXPECT_EQ(p.cqm4ic[i], 20 + i % 7);
        EXPECT_EQ(p.cqm4py[i], 30 + i % 7);
        // A list whose first value is 0 takes the default matrix, which for this list is
        // vesk_cqm_jvt4p.
        EXPECT_EQ(p.cqm4pc[i], vesk_cqm_jvt4p[i]);
    }
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(p.cqm8i[i], 40 + i % 7);
        EXPECT_EQ(p.cqm8p[i], 16);  // absent: flat
    }
    // A well-formed file must be accepted without a single log message.
    EXPECT_TRUE(c.log.empty()) << c.all_log();
}

TEST(CqmFile, MalformedFilesFailWithAMessage)
{
    struct Case
    {
        const char *name;
        std::string text;
        // The expected log text. "%s" marks the place of the path, which is known only once the
        // temporary file exists. An empty file is reported in the same words as one that cannot be
        // opened, and 0 is an error here because it is not the first value of its list.
        const char *message;
    } cases[] = {
        {"empty", "", "can't open file '%s'\n"},
        {"15 values before the next list", "INTRA4X4_LUMA " + numbers(15, 10) + "INTRA4X4_CHROMA " + numbers(16, 10),
         "not enough coefficients in list 'INTRA4X4_LUMA'\n"},
        {"truncated at the end", "INTRA8X8_LUMA " + numbers(63, 10),
         "not enough coefficients in list 'INTRA8X8_LUMA'\n"},
        {"value 0 inside a list", "INTER4X4_LUMA 5 0 " + numbers(14, 10), "bad coefficient in list 'INTER4X4_LUMA'\n"},
        {"value 256", "INTRA4X4_LUMA " + numbers(3, 10) + "256 " + numbers(12, 10),
         "bad coefficient in list 'INTRA4X4_LUMA'\n"},
        {"value 300", "INTRA4X4_CHROMA 300 " + numbers(15, 10), "bad coefficient in list 'INTRA4X4_CHROMA'\n"},
        {"huge digit run", "INTRA4X4_LUMA 99999999999999999999999999 " + numbers(15, 10),
         "bad coefficient in list 'INTRA4X4_LUMA'\n"},
    };
    for (auto &cs : cases) {
        TempFile f(cs.text);
        Context c;
        SCOPED_TRACE(cs.name);
        EXPECT_EQ(vesk_cqm_parse_file(c.h.get(), f.path.c_str()), -1);
        std::string expect = cs.message;
        // Only the message about opening contains a placeholder; the others are compared as they
        // stand.
        if (expect.find("%s") != std::string::npos)
            expect.replace(expect.find("%s"), 2, f.path.string());
        EXPECT_TRUE(c.logged(VESK_LOG_ERROR, expect)) << c.all_log();
    }

    Context c;
    EXPECT_EQ(vesk_cqm_parse_file(c.h.get(), "/nonexistent/vesk.cqm"), -1);
    EXPECT_TRUE(c.logged(VESK_LOG_ERROR, "can't open file '/nonexistent/vesk.cqm'\n"));
}

// Matrix files as people keep them, with a title and notes around the lists: the lists are found
// by their names and every other word is left alone, so the encoder opens and codes such a file
// exactly as it codes the bare lists.
TEST(CqmFile, TitleAndNotesAroundTheListsCodeAsTheBareLists)
{
    // The three lists start at 10, 14 and 12, so assigning one to the wrong name would change the
    // matrices.
    const std::string intra4 = numbers(16, 10), inter4 = numbers(16, 14), intra8 = numbers(64, 12);
    const std::string bare = "INTRA4X4_LUMA\n" + intra4 + "INTER4X4_LUMA\n" + inter4 + "INTRA8X8_LUMA\n" + intra8;
    const std::string titled = "Custom matrix for tests\n"
                               "made by hand; chroma and inter eight by eight stay flat\n\n"
                               "INTRA4X4_LUMA = (intra luma, row by row)\n" +
                               intra4 + "INTER4X4_LUMA = (inter luma)\n" + inter4 +
                               "INTRA8X8_LUMA = (intra luma of the large transform)\n" + intra8 + "end of the lists\n";
    const std::vector<Yuv> pictures = media_pictures("foreman_cif_60f.y4m", 0, 2);
    // Stops on missing media; without pictures there would be nothing to compare.
    ASSERT_EQ(pictures.size(), 2u);
    std::string streams[2];
    for (int i = 0; i < 2; i++) {
        TempFile f(i ? titled : bare);
        Encoded out;
        // Pictures, QP and thread count are the same in both runs, which leaves the matrix file as
        // the only input that differs. The file has to exist until this call returns, so f lives
        // in the loop body.
        ASSERT_TRUE(encode_pictures(pictures, {{"cqmfile", f.path.c_str()}, {"qp", "26"}, {"threads", "1"}}, &out))
            << (i ? "titled" : "bare");
        streams[i] = out.stream;
    }
    // Two empty streams would also compare equal, so the comparison below needs this check first.
    EXPECT_FALSE(streams[0].empty());
    // Written as a plain truth test so that a failure does not print two binary streams.
    EXPECT_TRUE(streams[0] == streams[1]);
}

TEST(CqmFile, HugeFileIsRefusedWithoutReading)
{
    TempFile f("");
    std::error_code ec;
    // Extends the empty file to one byte more than 1 GiB without writing data. The error code
    // overload does not throw, so a file system that refuses this size leads to a skip, not a
    // failure.
    fs::resize_file(f.path, (1ull << 30) + 1, ec);  // sparse
    if (ec)
        GTEST_SKIP() << "cannot make a sparse file here";
    Context c;
    EXPECT_EQ(vesk_cqm_parse_file(c.h.get(), f.path.c_str()), -1);
    EXPECT_TRUE(c.logged(VESK_LOG_ERROR, "can't open file '" + f.path.string() + "'\n"));
}

// ---- tables ----

// A context whose PPS holds the given matrices (row by row) or a preset.
struct CqmContext : Context
{
    // Points the encoder's parameter set pointers at the first array entries, because init()
    // writes through them.
    explicit CqmContext(int preset = VESK_CQM_FLAT)
    {
        p().cqm_preset = preset;
        h->sps = h->sps_array;
        h->pps = h->pps_array;
    }
    // Runs while the base class still holds the encoder. It also runs after a failed init() and
    // after a test has released the tables itself, so releasing has to work in those states too.
    ~CqmContext() { vesk_cqm_delete(h.get()); }
    // The order is fixed: the PPS is built from the SPS, and the tables from both. Changes to the
    // parameters must be made before this call to have an effect.
    int init()
    {
        vesk_sps_init(h->sps, 0, &p());
        vesk_pps_init(h->pps, 0, &p(), h->sps);
        return vesk_cqm_init(h.get());
    }
    // Fills all six lists with one weight. The entries are single bytes, so memset sets each to v,
    // which must lie within 1 to 255.
    void fill_all(int v)
    {
        p().cqm_preset = VESK_CQM_CUSTOM;
        for (uint8_t *m : {p().cqm4iy, p().cqm4ic, p().cqm4py, p().cqm4pc})
            memset(m, v, 16);
        memset(p().cqm8i, v, 64);
        memset(p().cqm8p, v, 64);
    }
};

TEST(CqmTables, FlatMatricesGiveThePlainMultipliers)
{
    CqmContext c;
    ASSERT_EQ(c.init(), 0) << c.all_log();
    vesk_encoder_t *h = c.h.get();
    // Indexed by list, QP and coefficient. The base multiplier is shifted right by QP / 6 - 1,
    // which for QP 0 to 5 means one shift to the left.
    EXPECT_EQ(h->quant4_mult[0][0][0], 26214);      // 13107 << 1
    EXPECT_EQ(h->quant4_mult[0][0][5], 5243 << 1);  // odd row and column
    EXPECT_EQ(h->quant4_mult[0][0][1], 8066 << 1);
    EXPECT_EQ(h->quant4_mult[0][6][0], 13107);
    // 51 is 6 * 8 + 3, so the shift is 7 and (9362 + 64) >> 7 gives 73.
    EXPECT_EQ(h->quant4_mult[0][51][0], (9362 + 64) >> 7);  // QP class 3
    EXPECT_EQ(h->dequant4_scale[0][0][0], 160);
    EXPECT_EQ(h->dequant4_scale[0][5][15], 29 * 16);
    EXPECT_EQ(h->unquant4_scale[0][0][0], (1 << 23) / 13107);
    // dead zones: intra luma 32 - 11 = 21, inter luma 32 - 21 = 11
    int j = h->quant4_mult[0][51][0];
    // With j at 73 the dead zone term is (21504 + 36) / 73 = 295 and the upper bound 32768 / 73 =
    // 448, so the dead zone decides; the inter case below gives 154.
    EXPECT_EQ(h->quant4_offset[0][51][0], std::min((21 * 1024 + j / 2) / j, 32768 / j));
    EXPECT_EQ(h->quant4_offset[1][51][0], std::min((11 * 1024 + j / 2) / j, 32768 / j));
    // Here the multiplier is 26214, and both the dead zone term and the bound round down to 1.
    EXPECT_EQ(h->quant4_offset[0][0][0], 1);
    EXPECT_EQ(h->quant8_mult[0][0][0], 13107);
    // The 8x8 multipliers start one step later than the 4x4 ones: no shift at QP 0, one at QP 6.
    EXPECT_EQ(h->quant8_mult[0][6][0], (13107 + 1) >> 1);
    EXPECT_EQ(h->dequant8_scale[1][0][0], 20 * 16);
    EXPECT_EQ(h->unquant8_scale[0][0][0], (1 << 24) / 13107);

    // from QP 12 on each step of 6 halves the multiplier (rounded)
    for (int q = 12; q < 46; q++)
        for (int k = 0; k < 16; k++)
            EXPECT_NEAR(h->quant4_mult[2][q + 6][k], h->quant4_mult[2][q][k] / 2.0, 1.0);
}

TEST(CqmTables, SharingFollowsListsAndDeadZones)
{
    {
        CqmContext c;  // all flat; dead zones 21, 11, 21, 11
        ASSERT_EQ(c.init(), 0);
        vesk_encoder_t *h = c.h.get();
        // These members are pointers, so equality means that the lists share one table, not merely
        // that their contents agree.
        for (int i = 1; i < 4; i++) {
            EXPECT_EQ(h->quant4_mult[i], h->quant4_mult[0]);
            EXPECT_EQ(h->dequant4_scale[i], h->dequant4_scale[0]);
            EXPECT_EQ(h->unquant4_scale[i], h->unquant4_scale[0]);
        }
        // Offsets depend on the dead zone as well as the list. With 21, 11, 21, 11 the first and
        // third share a table, and so do the second and fourth.
        EXPECT_NE(h->quant4_offset[1], h->quant4_offset[0]);
        EXPECT_EQ(h->quant4_offset[2], h->quant4_offset[0]);
        EXPECT_EQ(h->quant4_offset[3], h->quant4_offset[1]);
        EXPECT_EQ(h->quant8_mult[1], h->quant8_mult[0]);
        EXPECT_NE(h->quant8_offset[1], h->quant8_offset[0]);
    }
    {
        CqmContext c(VESK_CQM_JVT);
        c.p().deadzone_inter = 11;  // equal dead zones share offsets too
        // At QP 0 a weight of 6 would give 26214 * 16 / 6 = 69904, which no longer fits in 16
        // bits; from QP 6 on the value is halved.
        c.p().rc.qpmin = 6;         // a list value of 6 overflows the multipliers below QP 6
        ASSERT_EQ(c.init(), 0) << c.all_log();
        vesk_encoder_t *h = c.h.get();
        EXPECT_NE(h->quant4_mult[1], h->quant4_mult[0]);
        EXPECT_EQ(h->quant4_mult[2], h->quant4_mult[0]);
        EXPECT_EQ(h->quant4_offset[2], h->quant4_offset[0]);
        EXPECT_NE(h->quant4_offset[3], h->quant4_offset[1]);  // 11 against 32 - 11
        EXPECT_NE(h->quant8_mult[1], h->quant8_mult[0]);
        // a scaling list value of 6 gives the 16/6 scaled multiplier
        EXPECT_EQ(h->quant4_mult[0][6][0], (13107 * 16 + 3) / 6);
    }
    // the released tables leave no pointers behind
    CqmContext c;
    ASSERT_EQ(c.init(), 0);
    // Releases the tables by hand, after which the destructor of c does so again; the cleared
    // pointers are what lets the second call find nothing to free.
    vesk_cqm_delete(c.h.get());
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(c.h->quant4_offset[i], nullptr);
}

TEST(CqmTables, RangeChecks)
{
    {
        CqmContext c;
        // The largest weight at the highest QP leads to very small multipliers, which must still
        // be accepted: 9362 * 16 / 255 is 587, and (587 + 64) >> 7 leaves 5.
        c.fill_all(255);
        c.p().rc.qpmax = 51;
        EXPECT_EQ(c.init(), 0) << c.all_log();
    }
    {
        CqmContext c;
        // A weight of 1 multiplies the flat value by 16. At QP 16 the base 8192 becomes 8192 * 16
        // >> 1 = 65536, just past 16 bits, while QP 17 gives 7282 * 16 >> 1 = 58256. That is where
        // the limit in the message comes from.
        c.fill_all(1);
        c.p().rc.qpmin = 0;
        EXPECT_EQ(c.init(), -1);
        EXPECT_TRUE(c.logged(VESK_LOG_ERROR, "Quantization overflow.  Your CQM is incompatible with QP < 17,\n"))
            << c.all_log();
        EXPECT_TRUE(c.logged(VESK_LOG_ERROR, "but min QP is set to 0.\n"));
    }
    {
        CqmContext c;
        c.fill_all(1);
        c.p().rc.qpmin = 17;
        EXPECT_EQ(c.init(), 0) << c.all_log();
    }
    {
        // flat luma; chroma lists of 1 overflow below chroma QP 17
        CqmContext c;
        c.fill_all(16);
        memset(c.p().cqm4ic, 1, 16);
        memset(c.p().cqm4pc, 1, 16);
        // Chroma QP equals luma QP in this low range, so a minimum of 10 for luma also implies 10
        // for chroma.
        c.p().rc.qpmin = 10;
        EXPECT_EQ(c.init(), -1);
        EXPECT_TRUE(c.logged(VESK_LOG_ERROR, "Quantization overflow.  Your CQM is incompatible with QP < 17,\n"))
            << c.all_log();
        EXPECT_TRUE(c.logged(VESK_LOG_ERROR, "but min chroma QP is implied to be 10.\n"));
    }
    {
        CqmContext c;
        c.fill_all(1);
        // In lossless mode the same overflowing lists must not make the set-up fail.
        c.h->mb.b_lossless = 1;
        EXPECT_EQ(c.init(), 0);
    }
}

TEST(CqmTables, ChromaQpTable)
{
    // The index is the luma QP plus 12, which leaves room for negative values. Chroma follows luma
    // up to 29, then rises more slowly, reaches 39 at luma 51 and stays there for the entries
    // beyond.
    EXPECT_EQ(vesk_chroma_qp_table[0], 0);  // luma -12
    EXPECT_EQ(vesk_chroma_qp_table[12 + 29], 29);
    EXPECT_EQ(vesk_chroma_qp_table[12 + 30], 29);
    EXPECT_EQ(vesk_chroma_qp_table[12 + 34], 32);
    EXPECT_EQ(vesk_chroma_qp_table[12 + 51], 39);
    EXPECT_EQ(vesk_chroma_qp_table[75], 39);  // luma 63
}

}  // namespace
