// Frames: layout, picture import into padded planes, lowres and reconstruction rows, pools, lists.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/frame.h"
#include "tests/common/invariant.h"

namespace {

// Drives the frame code through its public functions and compares the results with reference
// formulas written out in the tests. Encoder builds the smallest context those functions accept
// and frees what is left in its pools. Yuv reads one raw picture, Picture wraps it as an input
// record, and vesk_frame_copy_picture brings it into a frame whose samples the tests read back
// through at or View. Log output is gathered in the one global string g_log, which Encoder clears
// at the end of its construction, so a test that compares messages clears it again before the call
// it checks.
std::string g_log;

// Appends rather than replaces, so several messages from one call end up joined in g_log.
// vsnprintf cuts a message at 511 characters plus the terminator.
void capture_log(void *, int, const char *fmt, va_list arg)
{
    char line[512];
    vsnprintf(line, sizeof(line), fmt, arg);
    g_log += line;
}

// A zeroed encoder context with just what frames need: parameters, geometry, pools, primitives.
struct Encoder
{
    // Owned by this struct: made with calloc and freed last in the destructor, because the pool
    // lists and scratch are reached through it.
    vesk_encoder_t *h;
    // The order matters. setup runs after the defaults, so it can override them, but before
    // vesk_mc_init, so a changed param.cpu also selects the motion compensation functions. The
    // macroblock geometry comes from the constructor arguments, so a width or height written by
    // setup would not reach it.
    explicit Encoder(int width, int height, const std::function<void(vesk_encoder_t *)> &setup = {})
    {
        h = (vesk_encoder_t *)calloc(1, sizeof(vesk_encoder_t));
        vesk_param_default(&h->param);
        h->param.cpu = VESK_CPU_MMX | VESK_CPU_MMX2 | VESK_CPU_SSE | VESK_CPU_SSE2 | VESK_CPU_CACHE64;
        h->param.width = width;
        h->param.height = height;
        h->param.log_callback = capture_log;
        h->param.log = VESK_LOG_DEBUG;
        h->frames.b_have_lowres = 1;
        if (setup)
            setup(h);
        // Rounds up to whole macroblocks: 152x100 gives (152 + 15) / 16 = 10 columns and (100 +
        // 15) / 16 = 7 rows, a 160x112 grid.
        h->mb.i_mb_width = (width + 15) / 16;
        h->mb.i_mb_height = (height + 15) / 16;
        h->mb.i_mb_count = h->mb.i_mb_width * h->mb.i_mb_height;
        // The lists are null-terminated arrays, so the zeroes from calloc make them empty. 64
        // slots leave room for 63 frames and the terminator.
        for (auto **list : {&h->frames.unused[0], &h->frames.unused[1], &h->frames.blank_unused})
            *list = (vesk_frame_t **)calloc(64, sizeof(vesk_frame_t *));
        vesk_mc_init(h->param.cpu, &h->mc_functions);
        h->scratch = (uint8_t *)malloc(vesk_halfpel_scratch_bytes(16 * h->mb.i_mb_width));
        // Drops whatever was logged during construction, so a test starts from an empty log.
        g_log.clear();
    }
    // Reaches only frames that were released to a pool. A frame a test still holds, or made with
    // vesk_frame_new, has to be released or deleted by that test before the Encoder goes out of
    // scope.
    ~Encoder()
    {
        // Lists were made with calloc here, so empty them by hand before freeing.
        for (auto *list : {h->frames.unused[0], h->frames.unused[1]}) {
            for (int i = 0; list[i]; i++)
                vesk_frame_delete(list[i]);
            free(list);
        }
        // Blank records are freed as bare memory, without vesk_frame_delete, since the plane
        // pointers copied into them belong to another frame.
        for (int i = 0; h->frames.blank_unused[i]; i++)
            vesk_free(h->frames.blank_unused[i]);
        free(h->frames.blank_unused);
        free(h->scratch);
        free(h);
    }
};

// One picture of a raw I420 file, planes held by the test.
struct Yuv
{
    int width = 0, height = 0;
    std::vector<uint8_t> y, u, v;
    // Seeks straight to picture number index. At 176x144 a picture takes 25344 + 2 * 6336 = 38016
    // bytes, so index 1 starts at byte 38016. luma / 4 is the exact chroma size only for even
    // dimensions.
    Yuv(const char *name, int w, int hgt, int index = 0) : width(w), height(hgt)
    {
        std::string path = std::string(VESK_MEDIA_DIR) + "/" + name;
        FILE *f = fopen(path.c_str(), "rb");
        EXPECT_NE(f, nullptr) << path;
        size_t luma = (size_t)w * hgt, chroma = luma / 4;
        // The planes get their size before the file check, so when the file is missing the test is
        // marked failed but later code can still index zero-filled planes.
        y.resize(luma);
        u.resize(chroma);
        v.resize(chroma);
        if (!f)
            return;
        fseek(f, (long)(index * (luma + 2 * chroma)), SEEK_SET);
        EXPECT_EQ(fread(y.data(), 1, luma, f), luma);
        EXPECT_EQ(fread(u.data(), 1, chroma, f), chroma);
        EXPECT_EQ(fread(v.data(), 1, chroma, f), chroma);
        fclose(f);
    }
};

// Picture records of one image in the three colourspaces, optionally stored bottom row first.
struct Picture
{
    // The plane pointers in pic lead into the vectors p below, so the Picture has to stay alive,
    // unmoved, for as long as pic is in use.
    vesk_picture_t pic;
    std::vector<uint8_t> p[3];
    // With vflip the rows are stored in reverse and the flag is set in i_csp as well. The two
    // cancel out on import, so the resulting frame must equal the one from the upright picture.
    Picture(const Yuv &src, int csp, bool vflip = false)
    {
        vesk_picture_init(&pic);
        const int w = src.width, h = src.height, cw = w / 2, ch = h / 2;
        // Copies a plane row by row, taking source row height - 1 - r for row r when flipped. The
        // width is in bytes, so the same lambda serves the interleaved NV12 chroma, whose rows are
        // w bytes long.
        auto rows = [&](const std::vector<uint8_t> &plane, int width, int height) {
            std::vector<uint8_t> out(plane.size());
            for (int r = 0; r < height; r++)
                memcpy(&out[(size_t)r * width], &plane[(size_t)(vflip ? height - 1 - r : r) * width], width);
            return out;
        };
        pic.img.i_csp = csp | (vflip ? VESK_CSP_VFLIP : 0);
        p[0] = rows(src.y, w, h);
        // NV12 keeps chroma in one plane of U/V pairs: sample i goes to bytes 2 * i and 2 * i + 1.
        // p[2] stays empty, which turns into a null third plane pointer below.
        if (csp == VESK_CSP_NV12) {
            std::vector<uint8_t> uv((size_t)w * ch);
            for (size_t i = 0; i < src.u.size(); i++) {
                uv[2 * i] = src.u[i];
                uv[2 * i + 1] = src.v[i];
            }
            p[1] = rows(uv, w, ch);
            pic.img.i_plane = 2;
            pic.img.i_stride[1] = w;
        } else {
            // I420 and YV12 differ only in which chroma plane comes first, so U and V swap places
            // here for YV12.
            p[1] = rows(csp == VESK_CSP_I420 ? src.u : src.v, cw, ch);
            p[2] = rows(csp == VESK_CSP_I420 ? src.v : src.u, cw, ch);
            pic.img.i_plane = 3;
            pic.img.i_stride[1] = pic.img.i_stride[2] = cw;
        }
        pic.img.i_stride[0] = w;
        for (int i = 0; i < 3; i++)
            pic.img.plane[i] = p[i].empty() ? nullptr : p[i].data();
        // Recognisable values that the import test looks for in the frame afterwards.
        pic.i_pts = 42;
        pic.i_type = VESK_TYPE_P;
    }
};

// x counts stored samples, not chroma positions: in plane 1 the U of chroma column x is at 2 * x
// and its V at 2 * x + 1. The row offset is computed as intptr_t.
pixel at(const vesk_frame_t *f, int plane, int x, int y)
{
    return f->plane[plane][(intptr_t)y * f->i_stride[plane] + x];
}

// ---- Layout ----

struct LayoutCase
{
    // Expected luma and half-resolution strides for one width and one set of CPU flags. The flags
    // matter because they decide the alignment the strides are rounded to.
    int width;
    uint32_t cpu;
    int stride, stride_lowres;
};

// A stride starts as the width plus 32 samples of padding on both sides. For width 960 that is
// 1024, and the expected 1088 is one 64-byte step further. The half-resolution stride has a larger
// unit to avoid: for width 1920 it is 960 + 64 = 1024 and stays, while for 3968 it is 1984 + 64 =
// 2048 and moves on to 2112.
TEST(FrameLayout, StridesAvoidMultiplesOfTheDisalignUnit)
{
    const LayoutCase cases[] = {
        {1920, VESK_CPU_CACHE64, 1984, 1024}, {960, VESK_CPU_CACHE64, 1088, 576}, {3968, VESK_CPU_CACHE64, 4032, 2112},
        {176, VESK_CPU_CACHE64, 256, 192},    {176, VESK_CPU_CACHE32, 256, 160},  {176, 0, 240, 160},
        {960, VESK_CPU_ALTIVEC, 1040, 544},
    };
    for (const LayoutCase &c : cases) {
        // The CPU flags go in through setup so that they replace the constructor's defaults before
        // anything reads them.
        Encoder e(c.width, 32, [&](vesk_encoder_t *h) { h->param.cpu = c.cpu; });
        vesk_frame_t *f = vesk_frame_new(e.h, 0);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->i_stride[0], c.stride) << c.width << " cpu " << c.cpu;
        EXPECT_EQ(f->i_stride[1], c.stride);
        EXPECT_EQ(f->i_stride_lowres, c.stride_lowres) << c.width << " cpu " << c.cpu;
        EXPECT_EQ(f->i_width[0], c.width);
        EXPECT_EQ(f->i_width[1], c.width / 2);
        EXPECT_EQ(f->i_lines[1], 16);
        EXPECT_EQ(f->i_width_lowres, c.width / 2);
        EXPECT_EQ(f->i_lines_lowres, 16);
        // The frame came from vesk_frame_new, not from a pool, so the Encoder's destructor would
        // not find it.
        vesk_frame_delete(f);
    }
}

// Creates an input frame and a reconstruction from the same context, checks what they have in
// common, then what only one of them has. With bframes at 0 the list 1 arrays must be absent, and
// exhaustive search with sub8x8 makes the reconstruction carry integral planes.
TEST(FrameLayout, NewFrameFieldsAndPlanesOfEachKind)
{
    Encoder e(352, 288, [](vesk_encoder_t *h) {
        h->param.bframes = 0;
        h->param.me = VESK_ME_ESA;
        h->frames.b_have_sub8x8_esa = 1;
    });
    vesk_frame_t *in = vesk_frame_new(e.h, 0);
    vesk_frame_t *rec = vesk_frame_new(e.h, 1);
    ASSERT_TRUE(in && rec);
    const int stride = in->i_stride[0];
    for (vesk_frame_t *f : {in, rec}) {
        EXPECT_EQ(f->i_poc, -1);
        EXPECT_EQ(f->i_pts, -1);
        EXPECT_EQ(f->i_frame, -1);
        EXPECT_EQ(f->i_field_cnt, -1);
        EXPECT_EQ(f->i_frame_num, -1);
        EXPECT_EQ(f->i_lines_completed, -1);
        EXPECT_EQ(f->i_coded_fields_lookahead, -1);
        EXPECT_EQ(f->i_cpb_delay_lookahead, -1);
        EXPECT_EQ(f->orig, f);
        EXPECT_EQ(f->i_plane, 2);
        // plane points past the padding in buffer: 32 rows and 32 columns for luma. Chroma has
        // half the rows, so 16 rows of padding, but still 32 bytes sideways, which is 16 U/V
        // pairs.
        EXPECT_EQ(f->plane[0], f->buffer[0] + 32 * stride + 32);
        EXPECT_EQ(f->plane[1], f->buffer[1] + 16 * stride + 32);
        EXPECT_EQ(f->filtered[0], f->plane[0]);
        EXPECT_NE(f->i_row_satds[1][1], nullptr);
        EXPECT_EQ(f->i_row_satds[2][0], nullptr) << "only distances up to bframes + 1";
    }
    EXPECT_EQ(in->b_fdec, 0);
    EXPECT_EQ(rec->b_fdec, 1);

    // Input frame: lowres planes and caches, no reconstruction arrays.
    EXPECT_EQ(in->filtered[1], nullptr);
    EXPECT_EQ(in->mb_type, nullptr);
    // i_intra_cost is an alias of the first cost array, not an allocation of its own. 352x288 has
    // 22 * 18 = 396 macroblocks, so index 395 below is the last entry.
    EXPECT_EQ(in->i_intra_cost, in->lowres_costs[0][0]);
    EXPECT_EQ(in->i_intra_cost[0], 0xFFFF);
    EXPECT_EQ(in->i_intra_cost[395], 0xFFFF);
    EXPECT_NE(in->lowres_mvs[0][0], nullptr);
    EXPECT_EQ(in->lowres_mvs[1][0], nullptr);
    EXPECT_NE(in->f_qp_offset, nullptr);
    EXPECT_NE(in->i_inv_qscale_factor, nullptr);
    // Plane sizes that are multiples of 1024 bytes get 128 more: 208 x 256 and 352 x 448 here.
    int lowres_size = (in->i_lines_lowres + 64) * in->i_stride_lowres + 128;
    EXPECT_EQ(in->lowres[0], in->buffer_lowres[0] + 32 * in->i_stride_lowres + 32);
    EXPECT_EQ(in->lowres[3] - in->lowres[0], 3 * lowres_size);

    // Reconstruction: four luma planes in one buffer, per-macroblock arrays, integral planes.
    int luma_size = (288 + 64) * stride + 128;
    // The four planes lie at equal distances, so a single offset leads from one to the next. With
    // a stride of 448 a padded plane is 352 * 448 = 157696 bytes, or 154 * 1024, and the extra 128
    // make it 157824.
    EXPECT_EQ(rec->filtered[3] - rec->filtered[0], 3 * luma_size);
    EXPECT_NE(rec->mv[0], nullptr);
    EXPECT_EQ(rec->mv[1], nullptr);
    EXPECT_EQ(rec->ref[1], nullptr);
    // One entry in front of the array must be readable and zero, so code may index mv16x16 with -1
    // as a neighbour that does not exist.
    EXPECT_EQ(rec->mv16x16[-1][0], 0);
    EXPECT_EQ(rec->mv16x16[-1][1], 0);
    // The cast comes before the additions, so the padding offset counts 16-bit sums and not bytes.
    EXPECT_EQ(rec->integral, (uint16_t *)rec->buffer[3] + 32 * stride + 32);
    EXPECT_EQ(rec->lowres[0], nullptr);
    vesk_frame_delete(in);
    vesk_frame_delete(rec);
}

// The row bits and row QPs of a fresh reconstruction are 0 whatever the heap held (here the
// allocator fills new blocks with a pattern): a frame thread's row control may read rows of a
// reference that its own thread has not written yet.
TEST(FrameLayout, NewReconstructionRowsReadZero)
{
    Encoder e(352, 288, [](vesk_encoder_t *) {});
    // M_PERTURB makes glibc fill newly allocated blocks with a nonzero pattern, so a field reads 0
    // only if vesk_frame_new cleared it. The setting holds for the whole process.
    mallopt(M_PERTURB, 0x55);
    vesk_frame_t *rec = vesk_frame_new(e.h, 1);
    // Switched off before the assertion, which could otherwise leave the test with the pattern
    // still on for the tests that follow.
    mallopt(M_PERTURB, 0);
    ASSERT_TRUE(rec);
    // 288 lines make 18 macroblock rows, so these are the rows of the picture from first to last.
    for (int y = 0; y < 18; y++) {
        EXPECT_EQ(rec->i_row_bits[y], 0) << y;
        EXPECT_EQ(rec->f_row_qp[y], 0.0f) << y;
    }
    vesk_frame_delete(rec);
}

// Expects a null return for both kinds of frame. 2^20 by 2^12 macroblocks is 2^32 in all, more
// than a 32-bit int can hold, and the luma plane alone would need 2^40 bytes.
TEST(FrameLayout, ImpossibleSizesFailInsteadOfOverflowing)
{
    Encoder e(32, 32);
    // The geometry is overwritten only after construction, so the scratch buffer was still sized
    // for the small picture.
    e.h->mb.i_mb_width = 1 << 20;
    e.h->mb.i_mb_height = 1 << 12;
    e.h->mb.i_mb_count = 1 << 30;
    EXPECT_EQ(vesk_frame_new(e.h, 0), nullptr);
    EXPECT_EQ(vesk_frame_new(e.h, 1), nullptr);
}

// ---- Import ----

TEST(FrameImport, AllColourspacesAndBottomUpGiveTheSameFrame)
{
    // Picture 1 rather than 0, so the seek in Yuv is exercised too.
    Yuv src("foreman_qcif_3f.yuv", 176, 144, 1);
    Encoder e(176, 144);
    const struct
    {
        int csp;
        bool vflip;
    } cases[] = {{VESK_CSP_I420, false}, {VESK_CSP_YV12, false}, {VESK_CSP_NV12, false},
                 {VESK_CSP_I420, true},  {VESK_CSP_YV12, true},  {VESK_CSP_NV12, true}};
    for (auto c : cases) {
        Picture pic(src, c.csp, c.vflip);
        vesk_frame_t *f = vesk_frame_new(e.h, 0);
        ASSERT_EQ(vesk_frame_copy_picture(e.h, f, &pic.pic), 0) << g_log;
        EXPECT_EQ(f->i_pts, 42);
        EXPECT_EQ(f->i_reordered_pts, 42);
        EXPECT_EQ(f->i_type, VESK_TYPE_P);
        // One flag collects the comparison of every sample, and a single expectation reports the
        // case. The outer loops stop at the first row with a difference.
        bool same = true;
        for (int y = 0; y < 144 && same; y++)
            for (int x = 0; x < 176; x++)
                same &= at(f, 0, x, y) == src.y[y * 176 + x];
        for (int y = 0; y < 72 && same; y++)
            for (int x = 0; x < 88; x++)
                same &= at(f, 1, 2 * x, y) == src.u[y * 88 + x] && at(f, 1, 2 * x + 1, y) == src.v[y * 88 + x];
        EXPECT_TRUE(same) << "csp " << c.csp << " vflip " << c.vflip;
        vesk_frame_delete(f);
    }
}

TEST(FrameImport, RefusesBadColourspacesAndShortStrides)
{
    Yuv src("foreman_qcif_3f.yuv", 176, 144);
    Encoder e(176, 144);
    vesk_frame_t *f = vesk_frame_new(e.h, 0);
    const struct
    {
        int csp;
        bool vflip;
        int luma_stride;
        const char *message;
    } cases[] = {
        {4, false, 176, "Invalid input colorspace\n"},
        {0, false, 176, "Invalid input colorspace\n"},
        {VESK_CSP_I420 | VESK_CSP_HIGH_DEPTH, false, 176,
         "This build of vesk requires 8-bit input. Rebuild to support high depth input.\n"},
        {VESK_CSP_I420, false, 160, "Input picture width (176) is greater than stride (160)\n"},
        {VESK_CSP_I420, true, 160, "Input picture width (176) is greater than stride (-160)\n"},
    };
    for (auto c : cases) {
        // The picture is built as valid I420 and then only i_csp and the luma stride are
        // overwritten, so a refusal can come from nothing but those two fields.
        Picture pic(src, VESK_CSP_I420, c.vflip);
        pic.pic.img.i_csp = c.csp | (c.vflip ? VESK_CSP_VFLIP : 0);
        pic.pic.img.i_stride[0] = c.luma_stride;
        // g_log accumulates, so without this the exact comparison below would also see the message
        // of the previous case.
        g_log.clear();
        EXPECT_EQ(vesk_frame_copy_picture(e.h, f, &pic.pic), -1);
        EXPECT_EQ(g_log, c.message);
    }
    // A chroma stride below half the width is refused too.
    Picture nv12(src, VESK_CSP_NV12);
    // An NV12 chroma row holds 88 U/V pairs, 176 bytes, which is why a stride of 100 is too short
    // and why the message names the full width of 176.
    nv12.pic.img.i_stride[1] = 100;
    g_log.clear();
    EXPECT_EQ(vesk_frame_copy_picture(e.h, f, &nv12.pic), -1);
    EXPECT_EQ(g_log, "Input picture width (176) is greater than stride (100)\n");
    vesk_frame_delete(f);
}

TEST(FrameImport, PadToMod16RepeatsTheLastColumnAndRow)
{
    // 152x100 fills a 160x112 macroblock grid.
    Yuv src("static_152x100_10f.yuv", 152, 100, 3);
    for (int interlaced : {0, 1}) {
        Encoder e(152, 100, [&](vesk_encoder_t *h) { h->param.interlaced = interlaced; });
        Picture pic(src, VESK_CSP_I420);
        vesk_frame_t *f = vesk_frame_new(e.h, 0);
        ASSERT_EQ(vesk_frame_copy_picture(e.h, f, &pic.pic), 0);
        // Only the visible 152x100 samples came from the import. This call fills columns 152 to
        // 159 and rows 100 to 111 of luma, and the matching chroma.
        vesk_frame_pad_to_mod16(e.h, f);
        bool ok = true;
        for (int y = 0; y < 100; y++)
            for (int x = 152; x < 160; x++)
                ok &= at(f, 0, x, y) == at(f, 0, 151, y);
        for (int y = 100; y < 112; y++) {
            // Interlaced padding repeats the last row of the same field: row 100 copies row 98 and
            // row 101 copies row 99. Progressive padding copies row 99 throughout. The comparison
            // runs over all 160 columns, so the padded columns of the source row have to be
            // carried down as well.
            int from = interlaced ? 98 + (y & 1) : 99;
            for (int x = 0; x < 160; x++)
                ok &= at(f, 0, x, y) == at(f, 0, x, from);
        }
        // Chroma columns are padded by pair: even x repeats the U at 150 and odd x the V at 151.
        // Copying only the last byte would put V values into U.
        for (int y = 0; y < 50; y++)
            for (int x = 152; x < 160; x++)
                ok &= at(f, 1, x, y) == at(f, 1, 150 + (x & 1), y);
        for (int y = 50; y < 56; y++) {
            int from = interlaced ? 48 + (y & 1) : 49;
            for (int x = 0; x < 160; x++)
                ok &= at(f, 1, x, y) == at(f, 1, x, from);
        }
        EXPECT_TRUE(ok) << "interlaced " << interlaced;
        vesk_frame_delete(f);
    }
}

TEST(FrameImport, InterlacedPaddingKeepsFieldParityForAnOddChromaHeight)
{
    // 64x54: chroma has 27 rows, so its last row (26) belongs to the even field.
    Encoder e(64, 54, [](vesk_encoder_t *h) { h->param.interlaced = 1; });
    // No picture is imported here. The rows are filled with their own row number, so a padded
    // sample tells directly which row it was copied from.
    vesk_frame_t *f = vesk_frame_new(e.h, 0);
    for (int y = 0; y < 27; y++)
        memset(f->plane[1] + y * f->i_stride[1], y, 64);
    for (int y = 0; y < 54; y++)
        memset(f->plane[0] + y * f->i_stride[0], y, 64);
    vesk_frame_pad_to_mod16(e.h, f);
    // Row 27 is odd and must take 25, the last odd row, while row 28 is even and takes 26.
    // Choosing the source by its distance from the end, as works for an even height, would swap
    // the fields.
    for (int y = 27; y < 32; y++)
        EXPECT_EQ(at(f, 1, 0, y), (y & 1) ? 25 : 26) << "row " << y;
    for (int y = 54; y < 64; y++)
        EXPECT_EQ(at(f, 0, 0, y), (y & 1) ? 53 : 52) << "row " << y;
    vesk_frame_delete(f);
}

// ---- Lowres ----

TEST(FrameLowres, HalfResolutionPlanesBordersAndCacheReset)
{
    Yuv src("foreman_qcif_3f.yuv", 176, 144, 2);
    Encoder e(176, 144, [](vesk_encoder_t *h) { h->param.bframes = 2; });
    Picture pic(src, VESK_CSP_I420);
    vesk_frame_t *f = vesk_frame_new(e.h, 0);
    ASSERT_EQ(vesk_frame_copy_picture(e.h, f, &pic.pic), 0);
    vesk_frame_pad_to_mod16(e.h, f);
    // A stale cost, planted so that the check for -1 further down proves that
    // vesk_frame_init_lowres clears the table.
    f->i_cost_est[3][1] = 1234;
    vesk_frame_init_lowres(e.h, f);

    // The luma plane was extended by one column and one row for the filter.
    for (int y = 0; y < 144; y++)
        ASSERT_EQ(at(f, 0, 176, y), at(f, 0, 175, y));
    for (int x = 0; x <= 176; x++)
        ASSERT_EQ(at(f, 0, x, 144), at(f, 0, x, 143));

    auto px = [&](int x, int y) { return (int)at(f, 0, x, y); };
    // Rounds up, and it is applied in two stages below. That is not the same as one rounded mean
    // of four: for samples 1, 0, 0, 0 it gives avg(1, 0) = 1, while (1 + 2) >> 2 is 0. The
    // nesting, rows first and then columns, is part of the expected result.
    auto avg = [](int a, int b) { return (a + b + 1) >> 1; };
    const int ls = f->i_stride_lowres, lw = f->i_width_lowres, lh = f->i_lines_lowres;
    ASSERT_EQ(lw, 88);
    ASSERT_EQ(lh, 72);
    bool ok = true;
    for (int y = 0; y < lh; y++)
        for (int x = 0; x < lw; x++) {
            // The four planes are the same 2x2 average taken at (X, Y), one sample to the right,
            // one down, and both. At x = 87 the shifted ones read column X + 2 = 176, and at y =
            // 71 row 144, which is why the luma plane had to be extended first.
            int X = 2 * x, Y = 2 * y;
            ok &= f->lowres[0][y * ls + x] == avg(avg(px(X, Y), px(X, Y + 1)), avg(px(X + 1, Y), px(X + 1, Y + 1)));
            ok &= f->lowres[1][y * ls + x] ==
                  avg(avg(px(X + 1, Y), px(X + 1, Y + 1)), avg(px(X + 2, Y), px(X + 2, Y + 1)));
            ok &= f->lowres[2][y * ls + x] ==
                  avg(avg(px(X, Y + 1), px(X, Y + 2)), avg(px(X + 1, Y + 1), px(X + 1, Y + 2)));
            ok &= f->lowres[3][y * ls + x] ==
                  avg(avg(px(X + 1, Y + 1), px(X + 1, Y + 2)), avg(px(X + 2, Y + 1), px(X + 2, Y + 2)));
        }
    EXPECT_TRUE(ok) << "half-resolution planes";

    // Every lowres plane is padded by 32 samples and rows with its nearest edge sample.
    for (int i = 0; i < 4; i++) {
        pixel *p = f->lowres[i];
        bool pad = true;
        for (int y = -32; y < lh + 32; y++)
            for (int x = -32; x < lw + 32; x++) {
                // Clamping the position to the plane gives the nearest edge sample, corners
                // included. Inside the plane a sample is compared with itself.
                int cx = x < 0 ? 0 : x >= lw ? lw - 1 : x, cy = y < 0 ? 0 : y >= lh ? lh - 1 : y;
                pad &= p[y * ls + x] == p[cy * ls + cx];
            }
        EXPECT_TRUE(pad) << "lowres plane " << i;
    }

    EXPECT_EQ(f->i_cost_est[3][1], -1);
    // The far corner of the table is cleared too, although bframes is 2 here, so the reset does
    // not depend on the configured distance.
    EXPECT_EQ(f->i_cost_est[17][17], -1);
    // Distances run to bframes + 1 = 3 on both sides, the same bound as in the layout test.
    for (int a = 0; a <= 3; a++)
        for (int b = 0; b <= 3; b++)
            EXPECT_EQ(f->i_row_satds[a][b][0], -1);
    // The horizontal component of the first vector carries the reset mark 0x7FFF. Index d goes up
    // to bframes, so there are three vector arrays per list.
    for (int list = 0; list < 2; list++)
        for (int d = 0; d <= 2; d++)
            EXPECT_EQ(f->lowres_mvs[list][d][0][0], 0x7FFF);
    vesk_frame_delete(f);
}

// ---- Rows of a reconstruction ----

int tap(int a, int b, int c, int d, int e, int f) { return a - 5 * b + 20 * c + 20 * d - 5 * e + f; }
// Limits a filter result to the 8-bit sample range. The 6-tap filter has negative weights, so its
// result can fall below 0 as well as exceed 255.
int clip(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// One field of a plane (or the whole plane when progressive): rows at a doubled stride.
struct View
{
    // Points at row 0, column 0 of the field inside the padding, so negative coordinates are valid
    // within the border.
    pixel *base;
    int stride, rows;
    pixel &at(int x, int y) const { return base[(intptr_t)y * stride + x]; }
};

View view(vesk_frame_t *f, pixel *plane, int i, int interlaced, int field)
{
    return {plane + field * f->i_stride[i], f->i_stride[i] << interlaced, f->i_lines[i] >> interlaced};
}

// Runs the row operations as the row filter does and checks borders, half-pel and integral planes.
void check_reconstruction(const Yuv &src, int interlaced, int sub8x8)
{
    SCOPED_TRACE(testing::Message() << "interlaced " << interlaced << " sub8x8 " << sub8x8);
    const int w = src.width, hgt = src.height;
    // Exhaustive search is chosen only for progressive pictures, as it brings in the integral
    // planes. The interlaced run uses another search and later expects integral to be null.
    Encoder e(w, hgt, [&](vesk_encoder_t *h) {
        h->param.subme = 7;
        h->param.interlaced = interlaced;
        h->param.me = interlaced ? VESK_ME_UMH : VESK_ME_ESA;
        h->frames.b_have_sub8x8_esa = sub8x8;
    });
    Picture pic(src, VESK_CSP_I420);
    // A reconstruction is normally written by the encoder. Here the source picture is copied in
    // instead, so the full-pel samples are known exactly.
    vesk_frame_t *f = vesk_frame_new(e.h, 1);
    ASSERT_EQ(vesk_frame_copy_picture(e.h, f, &pic.pic), 0);
    // An interlaced picture is processed two macroblock rows at a time, so that a step covers 16
    // lines of both fields.
    const int step = 1 << interlaced;
    for (int mb_y = 0; mb_y < e.h->mb.i_mb_height; mb_y += step) {
        // Marks the last step, which also has to deal with the bottom border. With 12 rows and a
        // step of 2 that is mb_y = 10.
        int b_end = mb_y + step >= e.h->mb.i_mb_height;
        // The order is needed. The half-pel filter reads samples outside the picture, so the
        // full-pel border of these rows comes first, and the half-pel border can be repeated only
        // once the interpolated samples exist.
        vesk_frame_expand_border_fullpel(e.h, f, mb_y, b_end);
        vesk_frame_interpolate_rows(e.h, f, mb_y, b_end);
        vesk_frame_expand_border_hpel(e.h, f, mb_y, b_end);
    }

    for (int field = 0; field <= interlaced; field++) {
        // Full-pel planes: every border sample repeats the nearest sample of its field (chroma by U/V pair).
        View y = view(f, f->plane[0], 0, interlaced, field);
        View c = view(f, f->plane[1], 1, interlaced, field);
        bool ok = true;
        for (int r = -32; r < y.rows + 32; r++)
            for (int x = -32; x < w + 32; x++) {
                int sy = 2 * vesk_clip3(r, 0, y.rows - 1) + field;
                ok &=
                    y.at(x, r) == src.y[(interlaced ? sy : vesk_clip3(r, 0, y.rows - 1)) * w + vesk_clip3(x, 0, w - 1)];
            }
        for (int r = -16; r < c.rows + 16; r++)
            for (int x = -16; x < w / 2 + 16; x++) {
                int cr = vesk_clip3(r, 0, c.rows - 1), sy = interlaced ? 2 * cr + field : cr;
                int sx = vesk_clip3(x, 0, w / 2 - 1);
                ok &= c.at(2 * x, r) == src.u[sy * (w / 2) + sx] && c.at(2 * x + 1, r) == src.v[sy * (w / 2) + sx];
            }
        EXPECT_TRUE(ok) << "full-pel borders of field " << field;

        // Half-pel planes against the 6-tap filter on the padded field, borders included.
        auto p = [&](int x, int r) { return (int)y.at(vesk_clip3(x, -32, w + 31), vesk_clip3(r, -32, y.rows + 31)); };
        // Sample halfway between x and x + 1, left as an unscaled sum. The weights 1, -5, 20, 20,
        // -5, 1 add up to 32, so the result is rounded with + 16 and >> 5 later on.
        auto hpel_h = [&](int x, int r) {
            return tap(p(x - 2, r), p(x - 1, r), p(x, r), p(x + 1, r), p(x + 2, r), p(x + 3, r));
        };
        auto hpel_v = [&](int x, int r) {
            return tap(p(x, r - 2), p(x, r - 1), p(x, r), p(x, r + 1), p(x, r + 2), p(x, r + 3));
        };
        View fh = view(f, f->filtered[1], 0, interlaced, field), fv = view(f, f->filtered[2], 0, interlaced, field),
             fc = view(f, f->filtered[3], 0, interlaced, field);
        for (int r = -4; r < y.rows + 4 && ok; r++)
            for (int x = -2; x < w + 2; x++) {
                // The centre sample filters six unrounded vertical sums horizontally, so the total
                // weight is 32 * 32 = 1024 and rounding happens once, with + 512 and >> 10.
                // Rounding the vertical values first would give slightly different results. A flat
                // area of 100 gives (102400 + 512) >> 10 = 100.
                int cc = tap(hpel_v(x - 2, r), hpel_v(x - 1, r), hpel_v(x, r), hpel_v(x + 1, r), hpel_v(x + 2, r),
                             hpel_v(x + 3, r));
                ok &= fh.at(x, r) == clip((hpel_h(x, r) + 16) >> 5);
                ok &= fv.at(x, r) == clip((hpel_v(x, r) + 16) >> 5);
                ok &= fc.at(x, r) == clip((cc + 512) >> 10);
                // ok stays false after the first mismatch, so the remaining columns of that row
                // are reported as well, and then the row loop ends.
                if (!ok)
                    ADD_FAILURE() << "half-pel sample at " << x << "," << r;
            }
        // Half-pel borders repeat the samples 4 columns and 8 rows outside the picture.
        for (const View &v : {fh, fv, fc})
            for (int r = -32; r < v.rows + 32; r++)
                for (int x = -32; x < w + 32; x++)
                    ok &= v.at(x, r) == v.at(vesk_clip3(x, -4, w + 3), vesk_clip3(r, -8, v.rows + 7));
        EXPECT_TRUE(ok) << "half-pel planes of field " << field;

        if (interlaced) {
            EXPECT_EQ(f->integral, nullptr);
            continue;
        }
        // Integral planes: box sums of the padded picture at every position the search reaches.
        const int s = f->i_stride[0];
        // The sums fit into 16 bits: an 8x8 box is at most 64 * 255 = 16320.
        const uint16_t *sum8 = f->integral;
        // The 4x4 sums form a second plane straight after the first, hgt + 64 rows further on,
        // that is the picture height plus both borders.
        const uint16_t *sum4 = f->integral + s * (hgt + 64);
        // Reference sum of an n x n box whose top left sample is (x0, y0), added up sample by
        // sample.
        auto box = [&](int x0, int y0, int n) {
            int sum = 0;
            for (int r = y0; r < y0 + n; r++)
                for (int x = x0; x < x0 + n; x++)
                    sum += p(x, r);
            return sum;
        };
        // Checks every third row and fifth column to save time. The upper limits leave 8 samples
        // of room, so a box stays inside the 32-sample border.
        for (int r = -31; r < hgt + 32 - 8 && ok; r += 3)
            for (int x = -32; x < w + 32 - 8; x += 5) {
                ok &= sum8[r * s + x] == box(x, r, 8);
                if (sub8x8)
                    ok &= sum4[r * s + x] == box(x, r, 4);
                if (!ok)
                    ADD_FAILURE() << "integral at " << x << "," << r;
            }
    }
    vesk_frame_delete(f);
}

TEST(FrameRows, ReconstructionBordersHalfPelAndIntegralPlanes)
{
    Yuv qcif("foreman_qcif_3f.yuv", 176, 144, 0);
    check_reconstruction(qcif, 0, 0);
    check_reconstruction(qcif, 0, 1);
    // 192 lines make 12 macroblock rows, which divide into the two-row steps of the interlaced
    // run. The 144 lines of the other clip make 9.
    Yuv people("people_320x192_9f.yuv", 320, 192, 4);
    check_reconstruction(people, 1, 0);
}

TEST(FrameRows, PlanePadBordersRepeatsPixelsOfEitherSize)
{
    // 4 pixels of 2 bytes over 3 rows, padded 4 bytes and 2 rows on every side.
    const int stride = 16;
    uint8_t buf[stride * 7] = {};
    // Skips two padding rows and four padding bytes. The buffer has 2 + 3 + 2 rows, and a row of 4
    // + 8 + 4 bytes fills the stride exactly.
    uint8_t *pix = buf + 2 * stride + 4;
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 8; x++)
            pix[y * stride + x] = (uint8_t)(10 * y + x);
    // The last argument selects padding by pairs of bytes. The two before it ask for the top
    // border and leave out the bottom one.
    vesk_plane_pad_borders(pix, stride, 8, 3, 4, 2, 1, 0, 1);
    // Left pads repeat the first pair, right pads the last pair.
    EXPECT_EQ(std::vector<uint8_t>(pix + stride - 4, pix + stride + 12),
              (std::vector<uint8_t>{10, 11, 10, 11, 10, 11, 12, 13, 14, 15, 16, 17, 16, 17, 16, 17}));
    // Both rows above must equal row 0 together with its side pads, so the corners are filled too.
    for (int y = -2; y < 0; y++)
        EXPECT_EQ(memcmp(pix + y * stride - 4, pix - 4, 16), 0);
    // No bottom padding was asked for.
    for (int x = 0; x < 16; x++)
        EXPECT_EQ(buf[5 * stride + x], 0);
}

TEST(FrameRows, WeightPlaneWeightsEveryStripAndColumn)
{
    Encoder e(64, 32);
    // Neither 40 nor 20 is a multiple of 16, so the last column block and the last row strip are
    // partial ones.
    const int w = 40, hgt = 20, stride = 64;
    std::vector<uint8_t> src(stride * hgt), dst(stride * hgt, 0);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (uint8_t)(i * 7);
    vesk_weight_t weight = {};
    weight.i_denom = 5;
    weight.i_scale = 40;
    weight.i_offset = -3;
    // Called once scale, denominator and offset are set, and before the weight is used on the
    // plane.
    e.h->mc_functions.weight_setup(&e.h->mc_functions, &weight);
    vesk_frame_weight_plane(e.h, dst.data(), stride, src.data(), stride, w, hgt, &weight);
    bool ok = true;
    // Scale 40 over 2^5 is a factor of 1.25. A sample of 7 gives (280 + 16) >> 5 = 9, and 6 after
    // the offset. Sample 0 would become -3 and is clipped to 0, and 255 gives 316 and is clipped
    // to 255.
    for (int y = 0; y < hgt; y++)
        for (int x = 0; x < w; x++)
            ok &= dst[y * stride + x] == clip(((src[y * stride + x] * 40 + 16) >> 5) - 3);
    EXPECT_TRUE(ok);
}

// ---- Pools and reference counts ----

TEST(FramePool, ReleasedFramesAreReusedAndReset)
{
    Encoder e(64, 48);
    vesk_frame_t *a = vesk_frame_take_unused(e.h, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->i_reference_count, 1);
    EXPECT_EQ(a->b_scenecut, 1);
    // Dirties fields that a reused frame must not carry over. b_scenecut is set to 0, since 1 is
    // its value in a freshly taken frame.
    a->b_keyframe = a->b_corrupt = a->b_intra_calculated = 1;
    a->b_last_minigop_bframe = 1;
    a->weight[3][1].i_scale = 9;
    a->f_weighted_cost_delta[2] = 1.5f;
    a->b_scenecut = 0;

    // Raises the count to 2, so the first release only drops it to 1 and the frame must stay out
    // of the pool. The second release brings it to 0 and puts it there.
    vesk_frame_hold(a);
    vesk_frame_release(e.h, a);
    EXPECT_EQ(e.h->frames.unused[0][0], nullptr) << "a frame with a holder left went to the pool";
    vesk_frame_release(e.h, a);
    EXPECT_EQ(e.h->frames.unused[0][0], a);
    EXPECT_EQ(e.h->frames.unused[1][0], nullptr);

    // The pool holds one frame, so taking must return that same frame and leave the pool empty
    // instead of allocating another.
    vesk_frame_t *b = vesk_frame_take_unused(e.h, 0);
    EXPECT_EQ(b, a);
    EXPECT_EQ(e.h->frames.unused[0][0], nullptr);
    EXPECT_EQ(b->i_reference_count, 1);
    EXPECT_EQ(b->b_keyframe, 0);
    EXPECT_EQ(b->b_corrupt, 0);
    EXPECT_EQ(b->b_intra_calculated, 0);
    EXPECT_EQ(b->b_last_minigop_bframe, 0);
    EXPECT_EQ(b->b_scenecut, 1);
    EXPECT_EQ(b->weight[3][1].i_scale, 0);
    EXPECT_EQ(b->f_weighted_cost_delta[2], 0.0f);

    // Reconstructions go back to their own pool.
    vesk_frame_t *r = vesk_frame_take_unused(e.h, 1);
    EXPECT_EQ(r->b_fdec, 1);
    vesk_frame_release(e.h, r);
    vesk_frame_release(e.h, b);
    EXPECT_EQ(e.h->frames.unused[1][0], r);
    EXPECT_EQ(e.h->frames.unused[0][0], b);
}

TEST(FramePool, BlankRecordsForDuplicates)
{
    Encoder e(64, 48);
    vesk_frame_t *orig = vesk_frame_take_unused(e.h, 1);
    vesk_frame_t *dup = vesk_frame_take_blank(e.h);
    ASSERT_NE(dup, nullptr);
    // Copies the whole record, including the plane pointers and the reference count of 1. The
    // count is what lets the release below bring the record back to 0.
    memcpy((void *)dup, orig, sizeof(*dup));
    dup->b_duplicate = 1;
    dup->orig = orig;
    vesk_frame_release_blank(e.h, dup);
    EXPECT_EQ(e.h->frames.blank_unused[0], dup);
    vesk_frame_t *again = vesk_frame_take_blank(e.h);
    EXPECT_EQ(again, dup);
    // Unlike the frames of the other pools, a blank record keeps its old contents. The flag still
    // being set is also what makes the delete below spare the shared buffers.
    EXPECT_EQ(again->b_duplicate, 1);
    EXPECT_EQ(again->i_reference_count, 1);
    // Deleting a duplicate frees only its record, not the buffers it shares.
    vesk_frame_delete(again);
    // Writes to the original's plane after the duplicate is gone. Had the buffer been freed with
    // it, a memory checker would stop here.
    orig->plane[0][0] = 7;
    EXPECT_EQ(orig->plane[0][0], 7);
    vesk_frame_release(e.h, orig);
}

TEST(FramePoolDeathTest, ReleasingMoreThanTakenTripsTheAssertion)
{
    // The threadsafe style starts the test again in a child process for the death check, instead
    // of continuing in a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Encoder e(32, 32);
    vesk_frame_t *f = vesk_frame_take_unused(e.h, 0);
    // Brings the count from 1 to 0 and pools the frame, so the next release has no holder left to
    // drop.
    vesk_frame_release(e.h, f);
    EXPECT_INVARIANT_FAILS(vesk_frame_release(e.h, f), "frame->i_reference_count > 0");
}

TEST(FramePool, MainAndLookaheadThreadsShareThePools)
{
    // The lookahead releases frames and takes holders while the main thread takes and releases.
    Encoder e(32, 32);
    // Stays held by the test throughout, so the balanced hold and release calls of the two threads
    // never bring it to 0 or into the pool.
    vesk_frame_t *shared = vesk_frame_take_unused(e.h, 0);
    auto churn = [&] {
        for (int i = 0; i < 500; i++) {
            vesk_frame_t *f = vesk_frame_take_unused(e.h, 0);
            vesk_frame_hold(shared);
            vesk_frame_release(e.h, f);
            vesk_frame_release(e.h, shared);
        }
    };
    std::thread lookahead(churn);
    churn();
    lookahead.join();
    // Any lost update of the counter in the 1000 pairs of hold and release would leave a value
    // other than 1.
    EXPECT_EQ(vesk_frame_reference_count(shared), 1);
    // Every pooled frame is there exactly once and unheld.
    vesk_frame_t **pool = e.h->frames.unused[0];
    int n = 0;
    for (; pool[n]; n++) {
        EXPECT_EQ(pool[n]->i_reference_count, 0);
        for (int j = 0; j < n; j++)
            EXPECT_NE(pool[j], pool[n]);
    }
    // A thread holds at most one frame of its own at a time, so two frames are enough for both.
    // Just one is created if the threads do not overlap.
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 2);
    vesk_frame_release(e.h, shared);
}

// ---- Lists ----

vesk_frame_t *mark(vesk_frame_t *frames, int i, int type, int number)
{
    // Sets only the two fields the sort looks at. The rest of the record is left uninitialised.
    frames[i].i_type = type;
    frames[i].i_frame = number;
    return &frames[i];
}

TEST(FrameList, AppendPrependTakeFirstAndLast)
{
    vesk_frame_t fr[4];
    vesk_frame_t *list[6];
    for (auto &p : list)
        p = (vesk_frame_t *)&fr;  // garbage after the terminator must not matter
    // Only this terminator makes the list empty. The six slots are enough for four frames and the
    // null behind them.
    list[0] = nullptr;
    vesk_frame_list_append(list, &fr[1]);
    vesk_frame_list_append(list, &fr[2]);
    vesk_frame_list_prepend(list, &fr[0]);
    vesk_frame_list_append(list, &fr[3]);
    // Five entries are compared, so the check includes the terminator, which every insertion has
    // to move along.
    EXPECT_EQ(std::vector<vesk_frame_t *>(list, list + 5),
              (std::vector<vesk_frame_t *>{&fr[0], &fr[1], &fr[2], &fr[3], nullptr}));
    EXPECT_EQ(vesk_frame_list_take_last(list), &fr[3]);
    EXPECT_EQ(vesk_frame_list_take_first(list), &fr[0]);
    EXPECT_EQ(std::vector<vesk_frame_t *>(list, list + 3), (std::vector<vesk_frame_t *>{&fr[1], &fr[2], nullptr}));
    EXPECT_EQ(vesk_frame_list_take_first(list), &fr[1]);
    EXPECT_EQ(vesk_frame_list_take_first(list), &fr[2]);
    EXPECT_EQ(list[0], nullptr);
    vesk_frame_list_prepend(list, &fr[3]);
    EXPECT_EQ(list[0], &fr[3]);
    EXPECT_EQ(list[1], nullptr);
}

TEST(FrameListDeathTest, TakingFromAnEmptyListTripsTheAssertion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    vesk_frame_t *list[2] = {nullptr, nullptr};
    EXPECT_INVARIANT_FAILS(vesk_frame_list_take_first(list), "frame");
    // The expected text is a regular expression, so the brackets are escaped to match literally.
    EXPECT_INVARIANT_FAILS(vesk_frame_list_take_last(list), "list\\[0\\]");
}

TEST(FrameList, SortByFrameNumberOrByTypeThenNumber)
{
    vesk_frame_t fr[5];
    vesk_frame_t *list[6] = {mark(fr, 0, VESK_TYPE_B, 4), mark(fr, 1, VESK_TYPE_P, 3), mark(fr, 2, VESK_TYPE_B, 1),
                             mark(fr, 3, VESK_TYPE_I, 5), mark(fr, 4, VESK_TYPE_P, 0), nullptr};
    auto numbers = [&] {
        std::vector<int> v;
        for (int i = 0; list[i]; i++)
            v.push_back(list[i]->i_frame);
        return v;
    };
    vesk_frame_list_sort(list, 0);
    EXPECT_EQ(numbers(), (std::vector<int>{0, 1, 3, 4, 5}));
    vesk_frame_list_sort(list, 1);
    EXPECT_EQ(numbers(), (std::vector<int>{5, 0, 3, 1, 4}));
    EXPECT_EQ(list[5], nullptr);
}

TEST(FrameList, DeleteFreesEveryFrameAndIgnoresNull)
{
    Encoder e(32, 32);
    // Allocated with vesk_malloc because vesk_frame_list_delete frees the array along with its
    // frames. The Encoder's own lists come from calloc and so cannot go through it.
    vesk_frame_t **list = (vesk_frame_t **)vesk_malloc(4 * sizeof(vesk_frame_t *));
    memset(list, 0, 4 * sizeof(vesk_frame_t *));
    vesk_frame_list_append(list, vesk_frame_new(e.h, 0));
    vesk_frame_list_append(list, vesk_frame_new(e.h, 1));
    vesk_frame_list_delete(list);  // leaks show under the sanitizers
    vesk_frame_list_delete(nullptr);
}

}  // namespace
