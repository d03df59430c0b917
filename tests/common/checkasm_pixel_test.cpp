// The kernel checker on the comparison table: a case for every slot, and the slots each level
// fills.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/pixel.h"
#include "tests/common/checkasm.h"

namespace {

using namespace vesk_check;
using table_t = vesk_pixel_functions_t;

// A block read from its pointer on, at any stride unless `strides` fixes them.
shape_t block(int w, int h, int align = 1, std::vector<intptr_t> strides = {})
{
    shape_t s;
    s.width = w;
    s.height = h;
    s.align = align;
    s.strides = std::move(strides);
    return s;
}

// An input the routine does not read.
const shape_t unused = block(1, 1);

// A block of the macroblock source buffer (stride 16), aligned as blocks of its width are there.
shape_t fenc_block(int w, int h) { return block(w, h, w >= 16 ? 16 : w, {VESK_FENC_STRIDE}); }

// The neighbours of an N x N block of the reconstruction buffer: the row above and the column
// to the left, none of the block itself.
shape_t fdec_neighbours(int n)
{
    shape_t s = block(0, n, n == 4 ? 4 : 16, {VESK_FDEC_STRIDE});
    s.rows_before = 1;
    return s;
}

template <class Get, class Run>
slot_t<table_t> pixel_slot(const std::string &name, Get get, Run run, const shape_t &s1, const shape_t &s2,
                           int64_t tolerance = 0)
{
    return slot<table_t>(name, get, run, s1, s2, tolerance);
}

auto run_cmp = [](vesk_pixel_cmp_t f, Inputs &in) {
    return std::vector<int64_t>{f(in.pix1, in.stride1, in.pix2, in.stride2)};
};

// The candidates of the x3/x4 forms: the second input and three positions near it.
auto run_x3 = [](vesk_pixel_cmp_x3_t f, Inputs &in) {
    canaries_t<int, 3> s;
    const intptr_t st = in.stride2;
    f(in.pix1, in.pix2, in.pix2 + 1, in.pix2 + st, st, s.out());
    return s.values();
};
auto run_x4 = [](vesk_pixel_cmp_x4_t f, Inputs &in) {
    canaries_t<int, 4> s;
    const intptr_t st = in.stride2;
    f(in.pix1, in.pix2, in.pix2 + 1, in.pix2 + st, in.pix2 + st + 3, st, s.out());
    return s.values();
};

auto run_var = [](vesk_pixel_var_t f, Inputs &in) { return std::vector<int64_t>{(int64_t)f(in.pix1, in.stride1)}; };

// The portable intra forms predict into the reconstruction buffer: they get a private copy of
// the neighbours, the kernels the guarded buffer, which they must leave alone.
template <int N>
std::vector<int64_t> run_intra(vesk_pixel_intra_x3_t f, Inputs &in)
{
    canaries_t<int, 3> res;
    if (in.reference)
    {
        alignas(16) pixel buf[VESK_FDEC_STRIDE * (N + 2)] = {};
        pixel *q = buf + VESK_FDEC_STRIDE + 16;
        for (int x = 0; x < N; x++)
            q[x - VESK_FDEC_STRIDE] = in.pix2[x - VESK_FDEC_STRIDE];
        for (int y = 0; y < N; y++)
            q[y * VESK_FDEC_STRIDE - 1] = in.pix2[y * VESK_FDEC_STRIDE - 1];
        f(in.pix1, q, res.out());
    }
    else
        f(in.pix1, in.pix2, res.out());
    return res.values();
}

auto run_intra8 = [](vesk_pixel_intra_x3_8x8_t f, Inputs &in) {
    canaries_t<int, 3> res;
    f(in.pix1, in.pix2, res.out());
    return res.values();
};

// The candidate filter on values made from the inputs' bytes: the source's DC sums and the
// vector costs from the first input, the reference's sums from the second, so that 255 against
// 0 gives the largest measures (65,280 of DC differences plus costs of 65,535). Sums and costs
// end against a guard page VESK_ESA_READ_PAST entries past the width; each row runs at several
// widths, distances to the second sums and thresholds on both sides of 65,535. The result: the
// count, the kept positions and the guards around the room the candidate array gives for the
// width.
constexpr int ESA_MAX_WIDTH = 68, ESA_MAX_DELTA = 200;
constexpr int ESA_SOURCE_BYTES = 8 + ESA_MAX_WIDTH + VESK_ESA_READ_PAST + 1;
constexpr int ESA_SUMS_BYTES = ESA_MAX_WIDTH + VESK_ESA_READ_PAST + ESA_MAX_DELTA + 8 + 1;

std::vector<int64_t> run_esa(vesk_pixel_esa_filter_t f, Inputs &in, int dc_sums)
{
    static const guarded_t sums_mem(ESA_SUMS_BYTES * sizeof(uint16_t)), cost_mem(ESA_SOURCE_BYTES * sizeof(uint16_t));
    int dc[4];
    for (int k = 0; k < 4; k++)
        dc[k] = std::min(in.pix1[k] * 64 + (in.pix1[k + 4] & 63), 16320);
    std::vector<int> thresholds = {-1, 0, 1, 9000, 65535, 65536, 70000, 130815, 130816, INT_MAX};
    thresholds.push_back(in.rng.range(0, 140000));
    std::vector<int64_t> out;
    for (int width : {4, 8, 12, 16, 20, 36, ESA_MAX_WIDTH})
        for (int delta : {4, 8, ESA_MAX_DELTA})
        {
            // The farthest sum a position reads, and the costs at three magnitudes.
            const int extent = dc_sums == 4 ? delta + 8 : dc_sums == 2 ? delta : 0;
            const int entries = width + VESK_ESA_READ_PAST;
            uint16_t *sums = (uint16_t *)sums_mem.end() - (entries + extent);
            for (int k = 0; k < entries + extent; k++)
                sums[k] = (uint16_t)std::min(in.pix2[k] * 64 + (in.pix2[k + 1] & 63), 16320);
            uint16_t *cost = (uint16_t *)cost_mem.end() - entries;
            for (int k = 0; k < entries; k++)
                cost[k] = (uint16_t)((in.pix1[8 + k] << 8 | in.pix1[9 + k]) >> (k % 3 * 4));
            for (int thresh : thresholds)
            {
                canaries_t<int16_t, vesk_esa_mvs_entries(ESA_MAX_WIDTH)> mvs;
                const int count = f(dc, sums, delta, cost, mvs.out(), width, thresh);
                const std::vector<int64_t> all = mvs.values();
                out.push_back(count);
                out.insert(out.end(), all.begin(), all.begin() + 4 + std::clamp(count, 0, width));
                out.insert(out.end(), all.begin() + 4 + vesk_esa_mvs_entries(width), all.end());
            }
        }
    return out;
}

// The end step on two rows of five records from the core on both inputs, in memory that ends
// with the fifth; records past `count` + 1 get any values (no window added uses them). The sum
// must be the portable routine's to the bit.
std::vector<int64_t> run_ssim_end4(vesk_pixel_ssim_end_t f, Inputs &in)
{
    static const guarded_t mem[2] = {guarded_t(5 * sizeof(int[4])), guarded_t(5 * sizeof(int[4]))};
    table_t portable;
    vesk_pixel_init(0, &portable);
    int rows[2][6][4];
    for (int r = 0; r < 2; r++)
        for (int i = 0; i < 5; i += 2)
            portable.ssim_4x4x2_core(in.pix1 + 4 * (r * in.stride1 + i), in.stride1, in.pix2 + 4 * (r * in.stride2 + i),
                                     in.stride2, &rows[r][i]);
    int(*sums[2])[4];
    for (int r = 0; r < 2; r++)
        sums[r] = (int(*)[4])(mem[r].end() - 5 * sizeof(int[4]));
    std::vector<int64_t> out;
    for (int count = 1; count <= 4; count++)
    {
        for (int r = 0; r < 2; r++)
            for (int i = 0; i < 5; i++)
                for (int k = 0; k < 4; k++)
                    sums[r][i][k] = i <= count ? rows[r][i][k] : (int)(in.rng.next() << 8 ^ in.rng.next());
        const float total = f(sums[0], sums[1], count);
        uint32_t bits;
        memcpy(&bits, &total, sizeof(bits));
        out.push_back(bits);
    }
    return out;
}

std::vector<slot_t<table_t>> pixel_slots()
{
    std::vector<slot_t<table_t>> slots;
    for (const block_size_t &sz : block_sizes())
    {
        const int i = sz.index, w = sz.w, h = sz.h;
        const std::string n = sz.name();
        // The vector SAD kernels load the first block aligned; the 16-wide SSD kernels both.
        slots.push_back(pixel_slot("sad " + n, VESK_SLOT(sad[i]), run_cmp, block(w, h, 16, {16, 32}), block(w, h)));
        slots.push_back(pixel_slot("sad_aligned " + n, VESK_SLOT(sad_aligned[i]), run_cmp, block(w, h, 16, {16, 32}),
                                   block(w, h, 16, {16, 32})));
        const shape_t ssd = w == 16 ? block(w, h, 16, {16, 32}) : block(w, h);
        slots.push_back(pixel_slot("ssd " + n, VESK_SLOT(ssd[i]), run_cmp, ssd, ssd));
        slots.push_back(pixel_slot("satd " + n, VESK_SLOT(satd[i]), run_cmp, block(w, h), block(w, h)));
        const shape_t refs = block(w + 3, h + 1);
        slots.push_back(pixel_slot("sad_x3 " + n, VESK_SLOT(sad_x3[i]), run_x3, fenc_block(w, h), refs));
        slots.push_back(pixel_slot("sad_x4 " + n, VESK_SLOT(sad_x4[i]), run_x4, fenc_block(w, h), refs));
        slots.push_back(pixel_slot("satd_x3 " + n, VESK_SLOT(satd_x3[i]), run_x3, fenc_block(w, h), refs));
        slots.push_back(pixel_slot("satd_x4 " + n, VESK_SLOT(satd_x4[i]), run_x4, fenc_block(w, h), refs));
        const int dc_sums = i == VESK_BLOCK_16X16 ? 4 : i == VESK_BLOCK_8X8 || i == VESK_BLOCK_4X4 ? 1 : 2;
        slots.push_back(pixel_slot("esa_filter " + n, VESK_SLOT(esa_filter[i]),
                                   [dc_sums](vesk_pixel_esa_filter_t f, Inputs &in) { return run_esa(f, in, dc_sums); },
                                   block(ESA_SOURCE_BYTES, 1, 1, {ESA_SOURCE_BYTES}),
                                   block(ESA_SUMS_BYTES, 1, 1, {ESA_SUMS_BYTES})));
        if (i < 4)
        {
            if (i == VESK_BLOCK_16X16 || i == VESK_BLOCK_8X8)
            {
                slots.push_back(pixel_slot("satd8 " + n, VESK_SLOT(satd8[i]), run_cmp, block(w, h), block(w, h)));
                slots.push_back(pixel_slot("variance " + n, VESK_SLOT(variance[i]), run_var,
                                           block(w, h, 16, {16, 32}), unused));
            }
            slots.push_back(pixel_slot("hadamard_ac " + n, VESK_SLOT(hadamard_ac[i]), run_var, block(w, h), unused));
        }
    }
    // The three-mode intra forms, SATD and SAD, of each block kind.
    using intra_slot_t = vesk_pixel_intra_x3_t table_t::*;
    const struct
    {
        const char *kind;
        intra_slot_t satd, sad;
        int n;
        std::vector<int64_t> (*run)(vesk_pixel_intra_x3_t, Inputs &);
    } intra[] = {{"i16", &table_t::intra_satd_x3_i16, &table_t::intra_sad_x3_i16, 16, run_intra<16>},
                 {"i8c", &table_t::intra_satd_x3_i8c, &table_t::intra_sad_x3_i8c, 8, run_intra<8>},
                 {"i4", &table_t::intra_satd_x3_i4, &table_t::intra_sad_x3_i4, 4, run_intra<4>}};
    for (const auto &k : intra)
        for (auto [measure, member] : {std::pair{"satd", k.satd}, std::pair{"sad", k.sad}})
            slots.push_back(pixel_slot(std::string("intra_") + measure + "_x3_" + k.kind,
                                       [m = member](const auto &t) -> const auto & { return t.*m; }, k.run,
                                       fenc_block(k.n, k.n), fdec_neighbours(k.n)));
    // The filtered 8x8 edge: 33 bytes, 16-byte aligned.
    slots.push_back(pixel_slot("intra_satd8_x3_i8", VESK_SLOT(intra_satd8_x3_i8), run_intra8, fenc_block(8, 8),
                               block(33, 1, 16)));
    slots.push_back(pixel_slot("intra_sad_x3_i8", VESK_SLOT(intra_sad_x3_i8), run_intra8, fenc_block(8, 8),
                               block(33, 1, 16)));
    slots.push_back(pixel_slot(
        "variance_diff_8x8", VESK_SLOT(variance_diff_8x8),
        [](vesk_pixel_var_diff_t f, Inputs &in) {
            int ssd = -1;
            int r = f(in.pix1, in.stride1, in.pix2, in.stride2, &ssd);
            return std::vector<int64_t>{r, ssd};
        },
        block(8, 8), block(8, 8)));
    slots.push_back(pixel_slot(
        "ssd_uv_core", VESK_SLOT(ssd_uv_core),
        [](vesk_pixel_ssd_uv_t f, Inputs &in) {
            // Widths in pairs that the vector forms take whole, and none at all; then a region of
            // 66,560 pairs of the inputs' first bytes, whose sums pass 2^32 with 255 against 0.
            std::vector<int64_t> out;
            for (int width : {0, 8, 16})
            {
                uint64_t u = 7, v = 7;
                f(in.pix1, in.stride1, in.pix2, in.stride2, width, 8, &u, &v);
                out.insert(out.end(), {(int64_t)u, (int64_t)v});
            }
            static std::vector<pixel> wide[2] = {std::vector<pixel>(2048 * 65), std::vector<pixel>(2048 * 65)};
            memset(wide[0].data(), in.pix1[0], wide[0].size());
            memset(wide[1].data(), in.pix2[0], wide[1].size());
            uint64_t u = 7, v = 7;
            f(wide[0].data(), 2048, wide[1].data(), 2048, 1024, 65, &u, &v);
            out.insert(out.end(), {(int64_t)u, (int64_t)v});
            return out;
        },
        block(32, 8), block(32, 8)));
    slots.push_back(pixel_slot(
        "ssim_4x4x2_core", VESK_SLOT(ssim_4x4x2_core),
        [](vesk_pixel_ssim_core_t f, Inputs &in) {
            canaries_t<int, 8> sums;
            f(in.pix1, in.stride1, in.pix2, in.stride2, (int(*)[4])sums.out());
            return sums.values();
        },
        block(8, 4), block(8, 4)));
    slots.push_back(pixel_slot("ssim_end4", VESK_SLOT(ssim_end4), run_ssim_end4, block(24, 8), block(24, 8)));
    return slots;
}

// The slots the kernels fill at each level.
std::vector<filled_t> pixel_filled()
{
    auto sized = [](const std::vector<std::string> &kinds, int sizes) {
        std::vector<std::string> out;
        for (const std::string &k : kinds)
            for (int i = 0; i < sizes; i++)
                out.push_back(k + " " + block_sizes()[(size_t)i].name());
        return out;
    };
    auto join = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<std::string> ac = sized({"hadamard_ac"}, 4);
    const std::vector<std::string> sa8d = {"satd8 16x16", "satd8 8x8"};
    const std::vector<std::string> intra = {"intra_satd_x3_i16", "intra_satd_x3_i8c", "intra_satd_x3_i4"};
    const std::vector<std::string> measures = {"variance 16x16", "variance 8x8", "variance_diff_8x8", "ssd_uv_core",
                                               "ssim_4x4x2_core"};
    const std::vector<std::string> esa = sized({"esa_filter"}, 7);
    std::vector<filled_t> filled = {
        {CPU_MMX2, 0, join(join(join(sized({"satd", "satd_x3", "satd_x4"}, 7), ac), sa8d),
                           join(intra, {"intra_satd8_x3_i8"}))},
        {CPU_SSE2, CPU_MMX2, join(join(sized({"satd", "satd_x3", "satd_x4"}, 6), ac), sa8d)},
        {CPU_SSSE3, CPU_SSE3, join(join(join(sized({"satd", "satd_x3", "satd_x4"}, 7), ac), sa8d), intra)},
        {CPU_SSE4, CPU_SSSE3, join(join(sized({"satd", "satd_x3", "satd_x4"}, 7), ac), sa8d)},
        // The measures without a transform and the candidate filter.
        {CPU_MMX, 0, sized({"ssd"}, 7)},
        {CPU_MMX2, CPU_MMX, join(measures, esa)},
        {CPU_SSE2, CPU_MMX2, join(join(sized({"ssd"}, 5), measures), join(esa, {"ssim_end4"}))},
        {CPU_SSSE3, CPU_SSE3, join(sized({"ssd", "esa_filter"}, 7), {"variance_diff_8x8"})},
    };
    // The SAD kernels, with the tuning flags that choose among them.
    const uint32_t fast = VESK_CPU_SSE2_FAST, c32 = VESK_CPU_CACHE32, c64 = VESK_CPU_CACHE64;
    auto sizes_from = [&](const std::vector<std::string> &kinds, int first, int last) {
        std::vector<std::string> out;
        for (const std::string &k : kinds)
            for (int i = first; i <= last; i++)
                out.push_back(k + " " + block_sizes()[(size_t)i].name());
        return out;
    };
    const std::vector<std::string> cands = {"sad_x3", "sad_x4"};
    const std::vector<filled_t> sad = {
        {CPU_MMX2, 0,
         join(sized({"sad", "sad_aligned", "sad_x3", "sad_x4"}, 7),
              {"intra_sad_x3_i16", "intra_sad_x3_i8c", "intra_sad_x3_i4", "intra_sad_x3_i8"})},
        {CPU_SSE2, CPU_MMX2, join(sized({"sad", "sad_aligned", "sad_x3", "sad_x4"}, 2), {"intra_sad_x3_i16"})},
        {CPU_SSE2 | fast, CPU_SSE2, join({"sad 8x16", "sad_aligned 8x16"}, sizes_from(cands, 2, 4))},
        {CPU_SSE2 | VESK_CPU_SSE_MISALIGN, CPU_SSE2, sized(cands, 2)},
        {CPU_MMX2 | c32, CPU_MMX2, join(sizes_from({"sad"}, 0, 4), sized(cands, 4))},
        {CPU_MMX2 | c64, CPU_MMX2, join(sizes_from({"sad"}, 0, 4), sized(cands, 4))},
        {CPU_SSE2 | c64, CPU_SSE2, join(sizes_from({"sad"}, 0, 4), sized(cands, 4))},
        {CPU_SSE2 | c64 | fast, CPU_SSE2 | c64, sizes_from(cands, 2, 2)},
        {CPU_SSE3 | c64, CPU_SSE2 | c64, sized({"sad", "sad_x3", "sad_x4"}, 2)},
        {CPU_SSSE3 | c64, CPU_SSE3 | c64, sized({"sad", "sad_x3", "sad_x4"}, 2)},
        {CPU_SSSE3, CPU_SSE3, {"intra_sad_x3_i16", "intra_sad_x3_i8c"}},
        {CPU_SSE4, CPU_SSSE3, {"intra_sad_x3_i4", "intra_sad_x3_i8"}},
    };
    filled.insert(filled.end(), sad.begin(), sad.end());
    return filled;
}

TEST(Checkasm, PixelKernelsEqualPortable)
{
    check_family<table_t>({"pixel", vesk_pixel_init, pixel_slots(), pixel_filled()});
}

// ---- the checker itself ----

// Stand-ins of a 4x4 comparison: faithful, wrong for one input, over-reading, writing its input.
int faithful(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)
{
    int s = 0;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            s += abs(a[y * sa + x] - b[y * sb + x]);
    return s;
}
int wrong_when_misaligned(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)
{
    return faithful(a, sa, b, sb) + (((uintptr_t)b & 15) == 7);
}
int wrong_on_extremes(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)
{
    return std::min(faithful(a, sa, b, sb), 4000);  // a sum that saturates
}
int reads_a_row_too_many(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)
{
    volatile pixel past = b[4 * sb + 3];
    (void)past;
    return faithful(a, sa, b, sb);
}
int portable_satd_4x4(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)
{
    table_t pf;
    vesk_pixel_init(0, &pf);
    return pf.satd[VESK_BLOCK_4X4](a, sa, b, sb);
}
int writes_its_input(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)
{
    int s = faithful(a, sa, b, sb);
    const_cast<pixel *>(b)[0] ^= 1;
    return s;
}

TEST(KernelChecker, CatchesWrongKernels)
{
    const shape_t b4 = block(4, 4);
    EXPECT_TRUE(check_routine<vesk_pixel_cmp_t>("faithful", faithful, faithful, run_cmp, b4, b4));
    EXPECT_NONFATAL_FAILURE(
        check_routine<vesk_pixel_cmp_t>("stand-in", faithful, wrong_when_misaligned, run_cmp, b4, b4),
        "stand-in on random, strides 16/16, inputs at");
    EXPECT_NONFATAL_FAILURE(
        check_routine<vesk_pixel_cmp_t>("stand-in", faithful, wrong_on_extremes, run_cmp, b4, b4),
        "stand-in on 0 against 255");
    EXPECT_NONFATAL_FAILURE(
        check_routine<vesk_pixel_cmp_t>("stand-in", faithful, writes_its_input, run_cmp, b4, b4), "wrote into input 2");
}

TEST(KernelCheckerDeathTest, AReadPastTheBlockFaults)
{
    const shape_t b4 = block(4, 4);
    EXPECT_DEATH(check_routine<vesk_pixel_cmp_t>("stand-in", faithful, reads_a_row_too_many, run_cmp, b4, b4),
                 "stand-in faulted on");
}

// A slot that changes without a case is reported, and so is a level that leaves a listed slot.
TEST(KernelChecker, ReportsUncheckedAndUnfilledSlots)
{
    auto init = [](uint32_t cpu, table_t *pf) {
        vesk_pixel_init(0, pf);
        if (cpu & VESK_CPU_MMX2)
            pf->satd[VESK_BLOCK_4X4] = portable_satd_4x4;
    };
    EXPECT_NONFATAL_FAILURE(check_family<table_t>({"stand-in", init, {}, {}}), "has no checker case");
    EXPECT_NONFATAL_FAILURE(check_family<table_t>({"stand-in", init, pixel_slots(), {{CPU_MMX2, 0, {"satd 8x8"}}}}),
                            "satd 8x8 is not filled");
}

} // namespace
