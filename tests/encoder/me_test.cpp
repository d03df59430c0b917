// Motion search: limit test and step decoding, recovery of known vectors on real pictures by every
// method, precision by subme, half-pel threshold, chroma cost, joint bi-predicted refinement.
#include <gtest/gtest.h>

#include <malloc.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/frame.h"
#include "common/macroblock.h"
#include "common/mc.h"
#include "common/pixel.h"
#include "encoder/costs.h"
#include "encoder/me.h"

namespace {

// ---- Packed limit test and diamond step decoding ----

TEST(MeLimits, PackedTestAgreesWithBoundsOverTheWholeRange)
{
    struct Limits { int x_min, x_max, y_min, y_max; };
    const Limits cases[] = {
        {-8191, 8191, -8191, 8191}, {-24, 24, -24, 24}, {-40, -8, 5, 90},
        {3, 3, -3, -3}, {-8191, -8000, 8000, 8191}, {-2100, 2300, -600, 400},
    };
    const int edges[] = {-8191, -8190, -4500, -1, 0, 1, 3500, 8190, 8191};
    for (const Limits &l : cases) {
        const uint32_t lo = vesk_me_pack_min(l.x_min, l.y_min), hi = vesk_me_pack_max(l.x_max, l.y_max);
        auto naive = [&](int x, int y) { return x >= l.x_min && x <= l.x_max && y >= l.y_min && y <= l.y_max; };
        std::vector<int> fixed(std::begin(edges), std::end(edges));
        for (int v : {l.x_min - 1, l.x_min, l.x_max, l.x_max + 1, l.y_min - 1, l.y_min, l.y_max, l.y_max + 1})
            if (v >= -8191 && v <= 8191)
                fixed.push_back(v);
        int wrong = 0;
        for (int a = -8191; a <= 8191; a++)
            for (int b : fixed) {
                wrong += vesk_me_in_limits(vesk_me_pack(a, b), lo, hi) != naive(a, b);
                wrong += vesk_me_in_limits(vesk_me_pack(b, a), lo, hi) != naive(b, a);
            }
        for (int x = -8191; x <= 8191; x += 37)
            for (int y = -8191; y <= 8191; y += 31)
                wrong += vesk_me_in_limits(vesk_me_pack(x, y), lo, hi) != naive(x, y);
        EXPECT_EQ(wrong, 0) << l.x_min << ".." << l.x_max << " x " << l.y_min << ".." << l.y_max;
    }
}

TEST(MeLimits, DiamondCodesDecodeToTheirSteps)
{
    // The centre moves by minus the decoded amounts.
    const int codes[4][3] = {{1, 0, -1}, {3, 0, 1}, {4, -1, 0}, {12, 1, 0}};
    for (auto &c : codes) {
        EXPECT_EQ(-vesk_me_dia_dx(c[0]), c[1]) << c[0];
        EXPECT_EQ(-vesk_me_dia_dy(c[0]), c[2]) << c[0];
    }
}

// ---- Fixture: real pictures as padded references with half-pel and integral planes ----

struct Y4m {
    int width = 0, height = 0;
    std::vector<std::vector<uint8_t>> frames; // I420 each
    Y4m(const char *name, std::initializer_list<int> wanted)
    {
        std::string path = std::string(VESK_MEDIA_DIR) + "/" + name;
        FILE *f = fopen(path.c_str(), "rb");
        if (!f)
            return;
        char line[256];
        if (!fgets(line, sizeof(line), f) || sscanf(strstr(line, " W") ? strstr(line, " W") : "", " W%d", &width) != 1 ||
            !strstr(line, " H") || sscanf(strstr(line, " H"), " H%d", &height) != 1) {
            fclose(f);
            return;
        }
        const size_t size = (size_t)width * height * 3 / 2;
        int last = 0;
        for (int w : wanted)
            last = std::max(last, w);
        std::vector<uint8_t> buf(size);
        frames.resize(last + 1);
        for (int i = 0; i <= last; i++) {
            if (!fgets(line, sizeof(line), f) || strncmp(line, "FRAME", 5) || fread(buf.data(), 1, size, f) != size)
                break;
            for (int w : wanted)
                if (w == i)
                    frames[i] = buf;
        }
        fclose(f);
    }
};

// Comparison sets as the encoder derives them for subme 2 and above: SATD for mode decision,
// SAD for the full-pel search (SATD for tesa).
void set_compare(vesk_pixel_functions_t &pf, bool tesa)
{
    for (int i = 0; i < VESK_BLOCK_SIZES; i++) {
        pf.mode_cmp[i] = pf.mode_cmp_unaligned[i] = pf.satd[i];
        pf.fullpel_cmp[i] = tesa ? pf.satd[i] : pf.sad[i];
        pf.fullpel_cmp_x3[i] = tesa ? pf.satd_x3[i] : pf.sad_x3[i];
        pf.fullpel_cmp_x4[i] = tesa ? pf.satd_x4[i] : pf.sad_x4[i];
    }
}

const vesk_weight_t no_weight[3] = {};

struct Encoder {
    vesk_encoder_t *h;
    std::vector<vesk_frame_t *> refs;
    explicit Encoder(int width, int height, int merange = 16)
    {
        h = (vesk_encoder_t *)calloc(1, sizeof(vesk_encoder_t));
        vesk_param_default(&h->param);
        h->param.cpu = 0;
        h->param.width = width;
        h->param.height = height;
        h->param.subme = 7;
        h->param.me = VESK_ME_ESA; // keeps the integral planes and the full-pel cost rows
        h->param.merange = merange;
        h->frames.b_have_sub8x8_esa = 1;
        h->mb.i_mb_width = width / 16;
        h->mb.i_mb_height = height / 16;
        h->mb.i_mb_count = h->mb.i_mb_width * h->mb.i_mb_height;
        vesk_mc_init(0, &h->mc_functions);
        vesk_pixel_init(0, &h->pixel_functions);
        set_compare(h->pixel_functions, false);
        const size_t scratch = std::max<size_t>(vesk_halfpel_scratch_bytes(width), vesk_me_scratch_size(merange));
        h->scratch = (uint8_t *)vesk_malloc((int)scratch);
        for (int qp : {12, 20, 30})
            EXPECT_EQ(vesk_analyse_cost_tables_init(h, qp), 0);
        h->mb.i_qp = 12;
        h->mb.p_fdec[0] = h->mb.fdec_buf + 2 * VESK_FDEC_STRIDE;
        for (int i = 0; i < 3; i++)
            h->mb.p_fenc[i] = h->mb.fenc_buf + (i ? 16 * VESK_FENC_STRIDE + 8 * (i - 1) : 0);
        set_limits(24);
    }
    ~Encoder()
    {
        for (vesk_frame_t *f : refs)
            vesk_frame_delete(f);
        vesk_analyse_cost_tables_free(h);
        vesk_free(h->scratch);
        free(h);
    }
    void set_limits(int r)
    {
        for (int i = 0; i < 2; i++) {
            h->mb.mv_min_fpel[i] = -r;
            h->mb.mv_max_fpel[i] = r;
            h->mb.mv_min_spel[i] = -4 * r;
            h->mb.mv_max_spel[i] = 4 * r;
        }
    }
    // A reconstruction-like frame: padded planes, half-pel planes and integral sums of the picture.
    vesk_frame_t *add_ref(const std::vector<uint8_t> &i420)
    {
        vesk_frame_t *f = vesk_frame_new(h, 1);
        EXPECT_NE(f, nullptr);
        const int w = h->param.width, hh = h->param.height;
        const uint8_t *y = i420.data(), *u = y + w * hh, *v = u + w * hh / 4;
        h->mc_functions.plane_copy(f->plane[0], f->i_stride[0], y, w, w, hh);
        h->mc_functions.plane_interleave(f->plane[1], f->i_stride[1], u, w / 2, v, w / 2, w / 2, hh / 2);
        vesk_frame_expand_border_fullpel(h, f, 0, 1);
        vesk_frame_interpolate_rows(h, f, 0, 1);
        vesk_frame_expand_border_hpel(h, f, 0, 1);
        refs.push_back(f);
        h->fenc = f; // the integral layout follows the current frame's line count
        return f;
    }
};

// The search record of block (x, y) of size i_pixel against `ref`.
vesk_me_t me_record(Encoder &e, vesk_frame_t *ref, int x, int y, int i_pixel, int lambda_qp = 12)
{
    vesk_me_t m;
    memset(&m, 0, sizeof(m));
    m.i_pixel = i_pixel;
    m.p_cost_mv = e.h->cost_mv[vesk_lambda_tab[lambda_qp]];
    m.p_weight = no_weight;
    const int s = ref->i_stride[0];
    for (int i = 0; i < 4; i++)
        m.p_fref[i] = ref->filtered[i] + y * s + x;
    m.p_fref[4] = ref->plane[1] + (y / 2) * ref->i_stride[1] + x;
    m.p_fref_w = m.p_fref[0];
    for (int i = 0; i < 3; i++)
        m.p_fenc[i] = e.h->mb.p_fenc[i];
    m.p_integral = ref->integral + y * s + x;
    m.i_stride[0] = s;
    m.i_stride[1] = ref->i_stride[1];
    return m;
}

// Source block = the reference's prediction at quarter-pel (mvx, mvy), through the encoder's own
// motion compensation; chroma likewise at (cmx, cmy).
void make_source(Encoder &e, const vesk_me_t &m, int mvx, int mvy, int cmx, int cmy)
{
    const int bw = vesk_block_width[m.i_pixel], bh = vesk_block_height[m.i_pixel];
    e.h->mc_functions.luma(e.h->mb.p_fenc[0], VESK_FENC_STRIDE, m.p_fref, m.i_stride[0], mvx, mvy, bw, bh, no_weight);
    e.h->mc_functions.chroma(e.h->mb.p_fenc[1], e.h->mb.p_fenc[2], VESK_FENC_STRIDE, m.p_fref[4], m.i_stride[1], cmx,
                             cmy, bw / 2, bh / 2);
}

struct Clips {
    Y4m foreman{"foreman_cif_60f.y4m", {10, 12}};
    Y4m mobile{"mobile_cif_30f.y4m", {5, 7}};
    bool ok() const
    {
        return foreman.width == 352 && mobile.width == 352 && !foreman.frames[10].empty() &&
               !foreman.frames[12].empty() && !mobile.frames[5].empty() && !mobile.frames[7].empty();
    }
};
const Clips &clips()
{
    static Clips c;
    return c;
}

struct Block { int x, y; };
const Block blocks[] = {{96, 80}, {176, 144}, {240, 192}, {64, 208}, {144, 64}, {208, 112}, {112, 160}, {256, 80}};

// ---- Recovery of known vectors by every method ----

// Textured blocks of a picture without repeats nearby: a full-pel shift of up to 2 pixels changes
// the block by at least `near` per sample on average, one of up to 16 pixels by at least `far`, so
// that a shifted copy has one clear best match and a basin around it.
std::vector<Block> textured_blocks(const Encoder &e, const vesk_frame_t *ref, int i_pixel, size_t count, int near = 4,
                                   int far = 3)
{
    const int bw = vesk_block_width[i_pixel], bh = vesk_block_height[i_pixel];
    const int s = ref->i_stride[0];
    std::vector<Block> out;
    for (int y = 64; y + bh <= e.h->param.height - 64 && out.size() < count; y += 24)
        for (int x = 64; x + bw <= e.h->param.width - 64 && out.size() < count; x += 40) {
            const pixel *blk = ref->plane[0] + y * s + x;
            bool ok = true;
            for (int dy = -16; dy <= 16 && ok; dy++)
                for (int dx = -16; dx <= 16 && ok; dx++)
                    if (dx || dy) {
                        const int sad = e.h->pixel_functions.sad[i_pixel](blk, s, blk + dy * s + dx, s);
                        ok = sad >= (std::abs(dx) <= 2 && std::abs(dy) <= 2 ? near : far) * bw * bh;
                    }
            if (ok)
                out.push_back({x, y});
        }
    return out;
}

struct RecoveryCase {
    int method;
    int vectors[4][2]; // quarter-pel, within what the method reaches from (0, 0)
    int largest_size[2]; // block sizes 16x16 .. this one, on mobile and on foreman (-1: none)
};

TEST(MeSearch, EveryMethodRecoversKnownQuarterPelVectorsWithinItsReach)
{
    ASSERT_TRUE(clips().ok());
    // At most one component off the half-pel grid: the sub-pel stages step along one axis at a
    // time and may stop one diagonal step short of two quarter-pel components. Sharp pictures have
    // narrow basins, so the local methods get vectors near their own patterns: the hexagon, the
    // arms of the cross and the rings of the grid.
    const RecoveryCase cases[] = {
        // On smaller blocks the cross and the rings find rival matches in sharp pictures. The smooth
        // picture's blocks are mostly edges, along which the local methods slide: there only the
        // exhaustive methods, on whole macroblocks, have one clear answer.
        {VESK_ME_DIA, {{4, -3}, {-2, 5}, {5, 2}, {-3, -4}}, {VESK_BLOCK_8X8, -1}},
        {VESK_ME_HEX, {{8, 1}, {-4, 9}, {5, -8}, {-9, 0}}, {VESK_BLOCK_8X8, -1}},
        {VESK_ME_UMH, {{36, 1}, {-2, -28}, {-8, 9}, {16, -9}}, {VESK_BLOCK_16X16, -1}},
        {VESK_ME_ESA, {{49, -42}, {-52, 33}, {14, 55}, {-45, -48}}, {VESK_BLOCK_8X8, VESK_BLOCK_16X16}},
        {VESK_ME_TESA, {{49, -42}, {-52, 33}, {14, 55}, {-45, -48}}, {VESK_BLOCK_8X8, VESK_BLOCK_16X16}},
    };
    for (const Y4m *clip : {&clips().foreman, &clips().mobile}) {
        Encoder e(352, 288);
        vesk_frame_t *ref = e.add_ref(clip->frames[clip == &clips().foreman ? 10 : 5]);
        for (const RecoveryCase &c : cases) {
            set_compare(e.h->pixel_functions, c.method == VESK_ME_TESA);
            e.h->mb.i_me_method = c.method;
            e.h->mb.i_subpel_refine = 9; // sub-pel iterations enough to finish from any nearby full-pel point
            for (int i_pixel : {VESK_BLOCK_16X16, VESK_BLOCK_16X8, VESK_BLOCK_8X8})
                for (const Block &b : i_pixel <= c.largest_size[clip == &clips().foreman]
                                          ? textured_blocks(e, ref, i_pixel, 6)
                                          : std::vector<Block>())
                    for (auto &v : c.vectors) {
                        vesk_me_t m = me_record(e, ref, b.x, b.y, i_pixel);
                        make_source(e, m, v[0], v[1], v[0], v[1]);
                        vesk_me_search(e.h, &m, nullptr, 0, nullptr);
                        EXPECT_TRUE(m.mv[0] == v[0] && m.mv[1] == v[1])
                            << (clip == &clips().foreman ? "foreman" : "mobile") << " method " << c.method << " size "
                            << i_pixel << " at " << b.x << "," << b.y << " vector " << v[0] << "," << v[1]
                            << " found " << m.mv[0] << "," << m.mv[1];
                        // An exact match costs its vector bits only.
                        EXPECT_EQ(m.cost, m.cost_mv);
                        EXPECT_EQ(m.cost_mv, m.p_cost_mv[m.mv[0]] + m.p_cost_mv[m.mv[1]]);
                    }
        }
    }
}

TEST(MeSearch, CandidatesStartTheSearchNearFarVectors)
{
    ASSERT_TRUE(clips().ok());
    Encoder e(352, 288);
    vesk_frame_t *ref = e.add_ref(clips().foreman.frames[10]);
    e.h->mb.i_me_method = VESK_ME_DIA;
    const int v[2] = {-69, 52}; // far beyond what dia reaches from (0, 0)
    for (int subme : {1, 7}) {
        e.h->mb.i_subpel_refine = subme;
        for (const Block &b : textured_blocks(e, ref, VESK_BLOCK_16X16, 6)) {
            vesk_me_t m = me_record(e, ref, b.x, b.y, VESK_BLOCK_16X16);
            make_source(e, m, v[0], v[1], v[0], v[1]);
            const int16_t mvc[3][2] = {{0, 0}, {8, 8}, {-72, 52}};
            vesk_me_search(e.h, &m, mvc, 3, nullptr);
            // Full pel only at subme 1: the nearest full-pel point; quarter pel at subme 7.
            const int want[2] = {subme == 1 ? -68 : v[0], v[1]};
            EXPECT_EQ(m.mv[0], want[0]) << "subme " << subme << " at " << b.x << "," << b.y;
            EXPECT_EQ(m.mv[1], want[1]) << "subme " << subme << " at " << b.x << "," << b.y;
        }
    }
}

TEST(MeSearch, ExhaustiveSearchFindsTheCheapestFullPelPointOfItsWindow)
{
    ASSERT_TRUE(clips().ok());
    // Full-pel only (subme 1): the start at the predictor is priced without its vector cost, (0, 0)
    // with it, then every point of the window around the better of the two.
    for (const Y4m *clip : {&clips().foreman, &clips().mobile}) {
        Encoder e(352, 288);
        vesk_frame_t *ref = e.add_ref(clip->frames[clip == &clips().foreman ? 10 : 5]);
        e.h->mb.i_me_method = VESK_ME_ESA;
        e.h->mb.i_subpel_refine = 1;
        const vesk_pixel_functions_t &pf = e.h->pixel_functions;
        for (int i_pixel = 0; i_pixel < VESK_BLOCK_SIZES; i_pixel++)
            for (const Block &b : blocks)
                for (auto &v : {std::array<int, 2>{-53, -45}, std::array<int, 2>{30, 61}}) {
                    vesk_me_t m = me_record(e, ref, b.x, b.y, i_pixel);
                    make_source(e, m, v[0], v[1], 0, 0);
                    m.mvp[0] = 3;
                    m.mvp[1] = -2; // full-pel predictor (1, 0)
                    vesk_me_search(e.h, &m, nullptr, 0, nullptr);

                    const intptr_t st = m.i_stride[0];
                    auto sad = [&](int x, int y) { return pf.sad[i_pixel](m.p_fenc[0], 16, m.p_fref[0] + y * st + x, st); };
                    auto full = [&](int x, int y) { return sad(x, y) + m.p_cost_mv[4 * x - 3] + m.p_cost_mv[4 * y + 2]; };
                    int best = sad(1, 0), wx = 1, wy = 0;
                    if (full(0, 0) < best)
                        best = full(0, 0), wx = 0, wy = 0;
                    const int r = e.h->param.merange, lim = 24;
                    const int min_x = std::max(wx - r, -lim), max_x = std::min(wx + r, lim);
                    const int min_y = std::max(wy - r, -lim), max_y = std::min(wy + r, lim);
                    const int width = (max_x - min_x + 4) & ~3;
                    for (int y = min_y; y <= max_y; y++)
                        for (int x = min_x; x < min_x + width; x++)
                            if (full(x, y) < best)
                                best = full(x, y), wx = x, wy = y;
                    const int expected = best + (wx == 1 && wy == 0 ? m.p_cost_mv[4 - 3] + m.p_cost_mv[0 + 2] : 0);
                    EXPECT_EQ(m.cost, expected) << "size " << i_pixel << " at " << b.x << "," << b.y;
                    EXPECT_EQ(m.mv[0] % 4 | m.mv[1] % 4, 0);
                }
    }
}

TEST(MeSearch, ExhaustiveWindowsReachTheirLastColumn)
{
    ASSERT_TRUE(clips().ok());
    // From (0, 0) with range 16 and limits of 16 the window is 33 columns, -16 to 16: a copy of
    // the block 16 columns to the right is found only if its last column is searched.
    Encoder e(352, 288);
    e.set_limits(16);
    vesk_frame_t *ref = e.add_ref(clips().foreman.frames[10]);
    e.h->mb.i_subpel_refine = 1;
    for (int method : {VESK_ME_ESA, VESK_ME_TESA}) {
        set_compare(e.h->pixel_functions, method == VESK_ME_TESA);
        e.h->mb.i_me_method = method;
        for (int i_pixel : {VESK_BLOCK_16X16, VESK_BLOCK_16X8, VESK_BLOCK_8X8, VESK_BLOCK_4X4})
            for (const Block &b : textured_blocks(e, ref, i_pixel, 4)) {
                vesk_me_t m = me_record(e, ref, b.x, b.y, i_pixel);
                make_source(e, m, 4 * 16, 4 * 5, 0, 0);
                vesk_me_search(e.h, &m, nullptr, 0, nullptr);
                EXPECT_TRUE(m.mv[0] == 4 * 16 && m.mv[1] == 4 * 5)
                    << "method " << method << " size " << i_pixel << " at " << b.x << "," << b.y << " found "
                    << m.mv[0] << "," << m.mv[1];
            }
    }
}

TEST(MeSearch, ThreadScratchHoldsTheWidestWindowOfTheSearchRange)
{
    ASSERT_TRUE(clips().ok());
    // A search range above the vector range: the window is still 2 x merange + 1 columns wide.
    Encoder e(352, 288, 64);
    e.h->param.mvrange = 32;
    e.h->param.me = VESK_ME_TESA;
    vesk_free(e.h->scratch);
    e.h->scratch = nullptr;
    ASSERT_EQ(vesk_mb_thread_alloc(e.h, 0), 0);
    uint8_t *block;
    memcpy(&block, e.h->scratch - sizeof(void *), sizeof(block));
    EXPECT_GE(malloc_usable_size(block) - (size_t)(e.h->scratch - block), vesk_me_scratch_size(64));

    // And both exhaustive searches run over the widest window inside it.
    vesk_frame_t *ref = e.add_ref(clips().mobile.frames[5]);
    e.h->mb.mv_min_fpel[0] = -64;
    e.h->mb.mv_max_fpel[0] = 64;
    for (int method : {VESK_ME_ESA, VESK_ME_TESA}) {
        set_compare(e.h->pixel_functions, method == VESK_ME_TESA);
        e.h->mb.i_me_method = method;
        e.h->mb.i_subpel_refine = 7;
        vesk_me_t m = me_record(e, ref, 144, 128, VESK_BLOCK_4X4);
        make_source(e, m, 160, -40, 0, 0);
        vesk_me_search(e.h, &m, nullptr, 0, nullptr);
        EXPECT_EQ(m.mv[0], 160) << method;
        EXPECT_EQ(m.mv[1], -40) << method;
    }
    vesk_mb_thread_free(e.h, 0);
}

// Calls of the full-pel comparison forms during one search.
int g_x3_calls, g_x4_calls;
vesk_pixel_cmp_x3_t g_real_x3;
vesk_pixel_cmp_x4_t g_real_x4;
void counting_x3(const pixel *f, const pixel *a, const pixel *b, const pixel *c, intptr_t s, int r[3])
{
    g_x3_calls++;
    g_real_x3(f, a, b, c, s, r);
}
void counting_x4(const pixel *f, const pixel *a, const pixel *b, const pixel *c, const pixel *d, intptr_t s, int r[4])
{
    g_x4_calls++;
    g_real_x4(f, a, b, c, d, s, r);
}

TEST(MeSearch, TheSearchRangeBoundsTheSteps)
{
    ASSERT_TRUE(clips().ok());
    struct Case { int method, merange, max_x3, max_x4, max_move; };
    const Case cases[] = {
        {VESK_ME_DIA, 1, 0, 1, 1},     // one step at most
        {VESK_ME_DIA, 3, 0, 3, 3},
        {VESK_ME_HEX, 16, 2 + 7, 2, 2 * 8 + 1}, // eight moves at most, then the square
        {VESK_ME_HEX, 4, 2 + 1, 2, 2 * 2 + 1},
    };
    Encoder e(352, 288);
    vesk_frame_t *ref = e.add_ref(clips().foreman.frames[10]); // smooth: long walks
    e.h->mb.i_subpel_refine = 0; // no sub-pel stage, whose half-pel diamond also calls x4
    vesk_pixel_functions_t &pf = e.h->pixel_functions;
    const int i_pixel = VESK_BLOCK_16X16;
    g_real_x3 = pf.fullpel_cmp_x3[i_pixel];
    g_real_x4 = pf.fullpel_cmp_x4[i_pixel];
    pf.fullpel_cmp_x3[i_pixel] = counting_x3;
    pf.fullpel_cmp_x4[i_pixel] = counting_x4;
    for (const Case &c : cases) {
        e.h->mb.i_me_method = c.method;
        e.h->param.merange = c.merange;
        int most_x3 = 0, most_x4 = 0;
        for (const Block &b : blocks)
            for (auto &v : {std::array<int, 2>{80, -60}, std::array<int, 2>{-12, 4}, std::array<int, 2>{4, 8}}) {
                vesk_me_t m = me_record(e, ref, b.x, b.y, i_pixel);
                make_source(e, m, v[0], v[1], 0, 0);
                g_x3_calls = g_x4_calls = 0;
                vesk_me_search(e.h, &m, nullptr, 0, nullptr);
                EXPECT_LE(g_x3_calls, c.max_x3);
                EXPECT_LE(g_x4_calls, c.max_x4);
                EXPECT_LE(std::max(std::abs(m.mv[0]), std::abs(m.mv[1])), 4 * c.max_move) << c.method << " " << c.merange;
                most_x3 = std::max(most_x3, g_x3_calls);
                most_x4 = std::max(most_x4, g_x4_calls);
            }
        // The far vector makes the walk use all of its steps.
        EXPECT_EQ(most_x3, c.max_x3) << c.method << " " << c.merange;
        EXPECT_EQ(most_x4, c.max_x4) << c.method << " " << c.merange;
    }
    pf.fullpel_cmp_x3[i_pixel] = g_real_x3;
    pf.fullpel_cmp_x4[i_pixel] = g_real_x4;
}

// ---- Precision by subme ----

TEST(MeSearch, SubmeRaisesPrecisionAsItsIterationsSay)
{
    ASSERT_TRUE(clips().ok());
    // Both components on the half-pel grid: full-pel ends 2 off in each; every half-pel iteration
    // fixes one component, every quarter-pel iteration removes one quarter.
    const int expected_l1[11] = {4, 4, 2, 2, 1, 0, 0, 0, 0, 0, 0};
    const int vectors[3][2] = {{22, -14}, {-34, 10}, {6, 30}};
    {
        Encoder e(352, 288);
        vesk_frame_t *ref = e.add_ref(clips().mobile.frames[5]);
        e.h->mb.i_me_method = VESK_ME_ESA; // exhaustive at full pel, so only the sub-pel stages differ
        for (int subme = 0; subme <= 10; subme++) {
            e.h->mb.i_subpel_refine = subme;
            for (const Block &b : textured_blocks(e, ref, VESK_BLOCK_16X16, 6))
                for (auto &v : vectors) {
                    vesk_me_t m = me_record(e, ref, b.x, b.y, VESK_BLOCK_16X16);
                    make_source(e, m, v[0], v[1], v[0], v[1]);
                    vesk_me_search(e.h, &m, nullptr, 0, nullptr);
                    const int l1 = std::abs(m.mv[0] - v[0]) + std::abs(m.mv[1] - v[1]);
                    EXPECT_EQ(l1, expected_l1[subme]) << "subme " << subme << " at " << b.x << "," << b.y
                                                      << " found " << m.mv[0] << "," << m.mv[1];
                    if (subme < 2) {
                        EXPECT_EQ(m.mv[0] % 4 | m.mv[1] % 4, 0);
                    } else if (subme < 4) {
                        EXPECT_EQ(m.mv[0] % 2 | m.mv[1] % 2, 0);
                    }

                    // The refinement after mode decision: subme 1 one half-pel and one quarter-pel
                    // diamond, subme 2-5 one or two quarter-pel steps, subme 6 and above none.
                    if (subme >= 1 && subme <= 3) {
                        vesk_me_refine_qpel(e.h, &m);
                        const int after = std::abs(m.mv[0] - v[0]) + std::abs(m.mv[1] - v[1]);
                        const int want[4] = {0, 1, 1, 0};
                        EXPECT_EQ(after, want[subme]) << "refine at subme " << subme;
                        EXPECT_EQ(m.cost_mv, m.p_cost_mv[m.mv[0]] + m.p_cost_mv[m.mv[1]]);
                    }
                }
        }
    }
}

// Calls of the quarter-pel comparison.
int g_qpel_calls;
vesk_pixel_cmp_t g_real_qpel;
int counting_qpel(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)
{
    g_qpel_calls++;
    return g_real_qpel(a, sa, b, sb);
}

TEST(MeSearch, QuickRefinementOfADuplicateRunsAtMostTwoQuarterPelIterations)
{
    ASSERT_TRUE(clips().ok());
    Encoder e(352, 288);
    vesk_frame_t *ref = e.add_ref(clips().mobile.frames[5]);
    const Block b = textured_blocks(e, ref, VESK_BLOCK_16X16, 1).at(0);
    const int v[2] = {22, -13};
    // The start is two quarter pels left of the vector, so every iteration moves one step right:
    // the start itself, then four points, then three (the previous centre is skipped). Subme 1
    // makes its one SAD diamond whatever the iteration count.
    const int calls[11] = {1, 1, 1, 1, 5, 8, 8, 8, 8, 8, 8};
    const int reached[11] = {20, 21, 20, 20, 21, 22, 22, 22, 22, 22, 22};
    vesk_pixel_functions_t &pf = e.h->pixel_functions;
    g_real_qpel = pf.mode_cmp_unaligned[VESK_BLOCK_16X16];
    pf.mode_cmp_unaligned[VESK_BLOCK_16X16] = counting_qpel;
    for (int subme = 0; subme <= 10; subme++) {
        e.h->mb.i_subpel_refine = subme;
        vesk_me_t m = me_record(e, ref, b.x, b.y, VESK_BLOCK_16X16);
        make_source(e, m, v[0], v[1], v[0], v[1]);
        m.mv[0] = (int16_t)(v[0] - 2);
        m.mv[1] = (int16_t)v[1];
        m.cost = VESK_COST_MAX;
        g_qpel_calls = 0;
        vesk_me_refine_qpel_quick(e.h, &m, nullptr);
        EXPECT_EQ(g_qpel_calls, calls[subme]) << "subme " << subme;
        EXPECT_EQ(m.mv[0], reached[subme]) << "subme " << subme;
        EXPECT_EQ(m.mv[1], v[1]);
    }
    pf.mode_cmp_unaligned[VESK_BLOCK_16X16] = g_real_qpel;
}

TEST(MeSearch, HalfPelThresholdStopsAWorseReferenceBeforeQuarterPel)
{
    ASSERT_TRUE(clips().ok());
    Encoder e(352, 288);
    vesk_frame_t *ref = e.add_ref(clips().mobile.frames[5]);
    e.h->mb.i_me_method = VESK_ME_HEX;
    e.h->mb.i_subpel_refine = 7;
    const Block b = blocks[1];
    const int v[2] = {13, -7};

    vesk_me_t m = me_record(e, ref, b.x, b.y, VESK_BLOCK_16X16);
    make_source(e, m, v[0], v[1], v[0], v[1]);
    int thresh = VESK_COST_MAX;
    vesk_me_search(e.h, &m, nullptr, 0, &thresh);
    EXPECT_EQ(m.mv[0], v[0]);
    EXPECT_EQ(m.mv[1], v[1]);
    // The half-pel cost became the threshold.
    EXPECT_LT(thresh, VESK_COST_MAX);
    EXPECT_GT(thresh, m.cost);

    // A threshold far below: the refinement stops on the half-pel grid, the threshold stays and
    // cost_mv keeps the value it had.
    vesk_me_t n = me_record(e, ref, b.x, b.y, VESK_BLOCK_16X16);
    n.mv[0] = 12;
    n.mv[1] = -8;
    n.cost = VESK_COST_MAX - 1;
    n.cost_mv = -12345;
    int low = 1;
    vesk_me_refine_subpel(e.h, &n, 2, 2, &low, 0);
    EXPECT_EQ(low, 1);
    EXPECT_EQ(n.cost_mv, -12345);
    EXPECT_EQ(n.mv[0] % 2 | n.mv[1] % 2, 0);
    EXPECT_LE(std::abs(n.mv[0] - 12) + std::abs(n.mv[1] + 8), 4); // at most two half-pel steps
    EXPECT_GT(n.cost, 1);
}

// ---- Chroma cost of the quarter-pel stage ----

TEST(MeSearch, ChromaCostCountsForBlocksOf8x8AndLargerAtTheFieldParityOffset)
{
    ASSERT_TRUE(clips().ok());
    Encoder e(352, 288);
    vesk_frame_t *ref = e.add_ref(clips().foreman.frames[10]);
    e.h->mb.i_me_method = VESK_ME_HEX;
    e.h->mb.i_subpel_refine = 7;
    e.h->mb.b_chroma_me = 1;
    const vesk_pixel_functions_t &pf = e.h->pixel_functions;
    const std::vector<Block> tb = textured_blocks(e, ref, VESK_BLOCK_16X16, 1);
    ASSERT_FALSE(tb.empty());
    const Block b = tb[0];
    const int v[2] = {10, -6};
    // Field macroblocks fetch chroma of a reference of the other parity (odd index) two quarter
    // pels lower on odd rows, two higher on even rows.
    struct Case { int i_pixel, interlaced, i_ref, mb_y, chroma_dy; };
    const Case cases[] = {
        {VESK_BLOCK_16X16, 0, 1, 1, 0}, {VESK_BLOCK_8X16, 0, 0, 0, 0}, {VESK_BLOCK_8X8, 0, 0, 0, 0},
        {VESK_BLOCK_4X8, 0, 0, 0, 0},   {VESK_BLOCK_16X16, 1, 1, 1, 2}, {VESK_BLOCK_16X16, 1, 1, 2, -2},
        {VESK_BLOCK_16X8, 1, 0, 1, 0},  {VESK_BLOCK_8X8, 1, 3, 3, 2},
    };
    for (const Case &c : cases) {
        e.h->mb.b_interlaced = c.interlaced;
        e.h->mb.i_mb_y = c.mb_y;
        const int i_pixel = c.i_pixel;
        vesk_me_t m = me_record(e, ref, b.x, b.y, i_pixel);
        m.i_ref = c.i_ref;
        // Chroma of the source taken 6 eighth-pels away, so that chroma costs something at v.
        make_source(e, m, v[0], v[1], v[0] + 6, v[1]);
        vesk_me_search(e.h, &m, nullptr, 0, nullptr);
        const int bw = vesk_block_width[i_pixel], bh = vesk_block_height[i_pixel];
        alignas(16) pixel pix[16 * 8];
        e.h->mc_functions.chroma(pix, pix + 8, 16, m.p_fref[4], m.i_stride[1], m.mv[0], m.mv[1] + c.chroma_dy, bw / 2,
                                 bh / 2);
        intptr_t stride = 16;
        alignas(16) pixel luma[16 * 16];
        const pixel *l = e.h->mc_functions.luma_reference(luma, &stride, m.p_fref, m.i_stride[0], m.mv[0], m.mv[1], bw,
                                                          bh, no_weight);
        int expected = pf.satd[i_pixel](m.p_fenc[0], 16, l, stride) + m.cost_mv;
        if (i_pixel <= VESK_BLOCK_8X8) {
            const int cu = pf.satd[i_pixel + 3](m.p_fenc[1], 16, pix, 16);
            const int cv = pf.satd[i_pixel + 3](m.p_fenc[2], 16, pix + 8, 16);
            EXPECT_GT(cu + cv, 0);
            expected += cu + cv;
        }
        EXPECT_EQ(m.cost, expected) << "size " << i_pixel << " interlaced " << c.interlaced << " ref " << c.i_ref
                                    << " row " << c.mb_y;
    }
}

// ---- Joint refinement of bi-predicted pairs ----

// Counts pricings and records the interpolations (planes, vector) of the refinement.
struct Recorder {
    int prices = 0;
    std::vector<int> prices_by_pass;
    struct Interp { pixel *const *planes; int mvx, mvy; };
    std::vector<std::vector<Interp>> groups; // interpolations before each run of pricings
    bool last_was_price = true;
};
Recorder *g_rec;
vesk_pixel_cmp_t g_real_cmp;
decltype(vesk_mc_functions_t::luma_reference) g_real_ref;

int counting_cmp(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)
{
    if (!g_rec->last_was_price)
        g_rec->prices_by_pass.push_back(0);
    g_rec->last_was_price = true;
    g_rec->prices++;
    g_rec->prices_by_pass.back()++;
    return g_real_cmp(a, sa, b, sb);
}

pixel *recording_ref(pixel *dst, intptr_t *dst_stride, pixel *const planes[4], intptr_t src_stride, int mvx, int mvy,
                     int width, int height, const vesk_weight_t *weight)
{
    if (g_rec->last_was_price)
        g_rec->groups.emplace_back();
    g_rec->last_was_price = false;
    g_rec->groups.back().push_back({planes, mvx, mvy});
    return g_real_ref(dst, dst_stride, planes, src_stride, mvx, mvy, width, height, weight);
}

struct BidirSetup {
    Encoder e{352, 288};
    vesk_frame_t *ref0, *ref1;
    explicit BidirSetup(const Y4m &clip, int f0, int f1)
    {
        ref0 = e.add_ref(clip.frames[f0]);
        ref1 = e.add_ref(clip.frames[f1]);
    }
    // Cost of a pair as the refinement defines it.
    int pair_cost(const vesk_me_t &m0, const vesk_me_t &m1, const int a[2], const int b[2], int weight)
    {
        const int bw = vesk_block_width[m0.i_pixel], bh = vesk_block_height[m0.i_pixel];
        alignas(16) pixel p0[256], p1[256], avg[16 * 32];
        e.h->mc_functions.luma(p0, 16, m0.p_fref, m0.i_stride[0], a[0], a[1], bw, bh, no_weight);
        e.h->mc_functions.luma(p1, 16, m1.p_fref, m1.i_stride[0], b[0], b[1], bw, bh, no_weight);
        e.h->mc_functions.bipred_avg[m0.i_pixel](avg, 32, p0, 16, p1, 16, weight);
        return e.h->pixel_functions.satd[m0.i_pixel](m0.p_fenc[0], 16, avg, 32) + m0.p_cost_mv[a[0] - m0.mvp[0]] +
               m0.p_cost_mv[a[1] - m0.mvp[1]] + m1.p_cost_mv[b[0] - m1.mvp[0]] + m1.p_cost_mv[b[1] - m1.mvp[1]];
    }
};

// The pricings each pass must make when a pair seen before (by the low three bits of every
// component) is never priced again, given the vectors the refinement moved through.
std::vector<int> expected_prices(const std::vector<std::array<int, 4>> &centres)
{
    std::set<std::tuple<int, int, int, int>> seen;
    std::vector<int> out;
    for (size_t p = 0; p < centres.size(); p++) {
        int n = 0;
        for (int j = p ? 1 : 0; j < 33; j++) {
            const int8_t *mv = vesk_me_bidir_moves[j];
            auto key = std::make_tuple((centres[p][0] + mv[0]) & 7, (centres[p][1] + mv[1]) & 7,
                                       (centres[p][2] + mv[2]) & 7, (centres[p][3] + mv[3]) & 7);
            if (p && seen.count(key))
                continue;
            seen.insert(key);
            n++;
        }
        out.push_back(n);
    }
    return out;
}

TEST(MeBidir, NeverEndsAboveItsStartAndNeverPricesAPairTwice)
{
    ASSERT_TRUE(clips().ok());
    struct Case { const Y4m *clip; int f0, f1; int v0[2], v1[2], d0[2], d1[2]; int weight; int i_pixel; };
    const Case cases[] = {
        {&clips().foreman, 10, 12, {9, -5}, {-7, 3}, {2, -1}, {-1, 2}, 32, VESK_BLOCK_16X16},
        {&clips().mobile, 5, 7, {-13, 6}, {5, 11}, {-1, -1}, {1, 1}, 32, VESK_BLOCK_16X8},
        {&clips().mobile, 5, 7, {3, 2}, {-2, -9}, {0, 3}, {-3, 0}, 40, VESK_BLOCK_8X8},
        {&clips().foreman, 10, 12, {0, 0}, {4, -4}, {1, 0}, {0, 1}, 20, VESK_BLOCK_8X16},
    };
    for (const Case &c : cases) {
        BidirSetup s(*c.clip, c.f0, c.f1);
        const Block b = blocks[1];
        vesk_me_t m0 = me_record(s.e, s.ref0, b.x, b.y, c.i_pixel);
        vesk_me_t m1 = me_record(s.e, s.ref1, b.x, b.y, c.i_pixel);
        m0.mvp[0] = 4;
        m1.mvp[1] = -4;
        // Source: the weighted average of the two predictions at the true vectors.
        const int bw = vesk_block_width[c.i_pixel], bh = vesk_block_height[c.i_pixel];
        alignas(16) pixel p0[256], p1[256];
        s.e.h->mc_functions.luma(p0, 16, m0.p_fref, m0.i_stride[0], c.v0[0], c.v0[1], bw, bh, no_weight);
        s.e.h->mc_functions.luma(p1, 16, m1.p_fref, m1.i_stride[0], c.v1[0], c.v1[1], bw, bh, no_weight);
        s.e.h->mc_functions.bipred_avg[c.i_pixel](s.e.h->mb.p_fenc[0], 16, p0, 16, p1, 16, c.weight);

        const int a[2] = {c.v0[0] + c.d0[0], c.v0[1] + c.d0[1]}, bb[2] = {c.v1[0] + c.d1[0], c.v1[1] + c.d1[1]};
        m0.mv[0] = (int16_t)a[0], m0.mv[1] = (int16_t)a[1];
        m1.mv[0] = (int16_t)bb[0], m1.mv[1] = (int16_t)bb[1];
        const int start = s.pair_cost(m0, m1, a, bb, c.weight);

        Recorder rec;
        g_rec = &rec;
        g_real_cmp = s.e.h->pixel_functions.mode_cmp[c.i_pixel];
        g_real_ref = s.e.h->mc_functions.luma_reference;
        s.e.h->pixel_functions.mode_cmp[c.i_pixel] = counting_cmp;
        s.e.h->mc_functions.luma_reference = recording_ref;
        m0.cost = 777;
        m1.cost_mv = 888;
        vesk_me_refine_bidir(s.e.h, &m0, &m1, c.weight);
        s.e.h->pixel_functions.mode_cmp[c.i_pixel] = g_real_cmp;
        s.e.h->mc_functions.luma_reference = g_real_ref;

        const int fa[2] = {m0.mv[0], m0.mv[1]}, fb[2] = {m1.mv[0], m1.mv[1]};
        EXPECT_LE(s.pair_cost(m0, m1, fa, fb, c.weight), start);
        EXPECT_EQ(m0.cost, 777); // only the vectors are written
        EXPECT_EQ(m1.cost_mv, 888);

        // Rebuild the centres of every pass from the interpolations: nine per moved list, centre first.
        ASSERT_EQ(rec.groups.size(), rec.prices_by_pass.size());
        std::vector<std::array<int, 4>> centres;
        std::array<int, 4> cur = {a[0], a[1], bb[0], bb[1]};
        for (size_t p = 0; p < rec.groups.size(); p++) {
            const auto &g = rec.groups[p];
            ASSERT_TRUE(g.size() == 9 || g.size() == 18) << g.size();
            for (size_t k = 0; k < g.size(); k += 9) {
                const int l = g[k].planes == m0.p_fref ? 0 : 1;
                cur[2 * l] = g[k].mvx;
                cur[2 * l + 1] = g[k].mvy;
            }
            if (p == 0) {
                EXPECT_EQ(g.size(), 18u);
            }
            centres.push_back(cur);
        }
        EXPECT_EQ(rec.prices_by_pass, expected_prices(centres));
        EXPECT_EQ(rec.prices_by_pass[0], 33);
        for (size_t p = 1; p < rec.prices_by_pass.size(); p++)
            EXPECT_LT(rec.prices_by_pass[p], 32) << "pass " << p; // some pairs were seen the pass before
        EXPECT_LE(rec.prices_by_pass.size(), 8u);
        EXPECT_GT(rec.prices_by_pass.size(), 1u) << "the perturbed start should move";
    }
}

TEST(MeBidir, CheapestStartStaysAndVectorsNearTheLimitsAreLeftAlone)
{
    ASSERT_TRUE(clips().ok());
    BidirSetup s(clips().foreman, 10, 12);
    const Block b = blocks[2];
    vesk_me_t m0 = me_record(s.e, s.ref0, b.x, b.y, VESK_BLOCK_16X16);
    vesk_me_t m1 = me_record(s.e, s.ref1, b.x, b.y, VESK_BLOCK_16X16);
    const int v0[2] = {6, -10}, v1[2] = {-3, 5};
    alignas(16) pixel p0[256], p1[256];
    s.e.h->mc_functions.luma(p0, 16, m0.p_fref, m0.i_stride[0], v0[0], v0[1], 16, 16, no_weight);
    s.e.h->mc_functions.luma(p1, 16, m1.p_fref, m1.i_stride[0], v1[0], v1[1], 16, 16, no_weight);
    s.e.h->mc_functions.bipred_avg[VESK_BLOCK_16X16](s.e.h->mb.p_fenc[0], 16, p0, 16, p1, 16, 32);
    m0.mvp[0] = (int16_t)v0[0], m0.mvp[1] = (int16_t)v0[1];
    m1.mvp[0] = (int16_t)v1[0], m1.mvp[1] = (int16_t)v1[1];

    Recorder rec;
    g_rec = &rec;
    g_real_cmp = s.e.h->pixel_functions.mode_cmp[VESK_BLOCK_16X16];
    g_real_ref = s.e.h->mc_functions.luma_reference;
    s.e.h->pixel_functions.mode_cmp[VESK_BLOCK_16X16] = counting_cmp;
    s.e.h->mc_functions.luma_reference = recording_ref;

    m0.mv[0] = (int16_t)v0[0], m0.mv[1] = (int16_t)v0[1];
    m1.mv[0] = (int16_t)v1[0], m1.mv[1] = (int16_t)v1[1];
    vesk_me_refine_bidir(s.e.h, &m0, &m1, 32);
    EXPECT_EQ(rec.prices, 33);
    EXPECT_EQ(m0.mv[0], v0[0]);
    EXPECT_EQ(m0.mv[1], v0[1]);
    EXPECT_EQ(m1.mv[0], v1[0]);
    EXPECT_EQ(m1.mv[1], v1[1]);

    // Within 7 quarter-pels of a limit (any component of either list): nothing is priced or written.
    const int lim = 4 * 24;
    const int near[4][4] = {{lim - 7, 0, 0, 0}, {0, -lim + 7, 0, 0}, {0, 0, -lim + 7, 0}, {0, 0, 0, lim - 7}};
    for (auto &n : near) {
        rec.prices = 0;
        m0.mv[0] = (int16_t)(n[0] ? n[0] : 1), m0.mv[1] = (int16_t)(n[1] ? n[1] : 1);
        m1.mv[0] = (int16_t)(n[2] ? n[2] : 1), m1.mv[1] = (int16_t)(n[3] ? n[3] : 1);
        const int16_t k[4] = {m0.mv[0], m0.mv[1], m1.mv[0], m1.mv[1]};
        vesk_me_refine_bidir(s.e.h, &m0, &m1, 32);
        EXPECT_EQ(rec.prices, 0);
        const int16_t after[4] = {m0.mv[0], m0.mv[1], m1.mv[0], m1.mv[1]};
        EXPECT_EQ(memcmp(k, after, sizeof(k)), 0);
    }
    s.e.h->pixel_functions.mode_cmp[VESK_BLOCK_16X16] = g_real_cmp;
    s.e.h->mc_functions.luma_reference = g_real_ref;
}

} // namespace
