// The kernel checker on the deblocking table: every edge filter on the checker's patterns and on
// edges built around the thresholds (alpha, beta, the intra filter's strong-filter bound, tc0 of
// every strength and the table ends), at row strides of frames and of field macroblocks; the
// strength kernel on neighbour caches whose vectors differ around the limits.
#include <gtest/gtest.h>

#include "common/deblock.h"
#include "tests/common/checkasm.h"

namespace {

using namespace vesk_check;
using table_t = vesk_deblock_functions_t;

// An input the routine does not read.
shape_t unused_input()
{
    shape_t s;
    s.width = s.height = 1;
    return s;
}
const shape_t unused = unused_input();

// The filter parameters of one call: alpha, beta and the four tc0 (luma: -1 a quarter of
// strength 0; chroma: tC0 + 1, 0 for strength 0).
struct params_t
{
    int alpha, beta;
    int8_t tc0[4];
};

// Alpha and beta of an index of the tables, tc0 of strength 0..3 at that index.
params_t table_params(int index, const int bs[4], bool chroma)
{
    params_t p{vesk_deblock_alpha[index], vesk_deblock_beta[index], {}};
    for (int i = 0; i < 4; i++)
        p.tc0[i] = (int8_t)(vesk_deblock_tc0[index][bs[i]] + (chroma ? 1 : 0));
    return p;
}

// The parameter sets of one run: the ends of the tables (the first index with a non-zero alpha
// and the last), every strength in every quarter, random indices and strengths, and alpha or
// beta 0.
std::vector<params_t> param_sets(Rng &rng, bool chroma)
{
    const int all[4] = {0, 1, 2, 3}, top[4] = {3, 3, 3, 3}, none[4] = {0, 0, 0, 0};
    std::vector<params_t> sets = {table_params(51, top, chroma), table_params(16, top, chroma),
                                  table_params(51, all, chroma), table_params(30, none, chroma)};
    for (int k = 0; k < 4; k++)
    {
        const int bs[4] = {rng.range(0, 3), rng.range(0, 3), rng.range(0, 3), rng.range(0, 3)};
        sets.push_back(table_params(rng.range(16, 51), bs, chroma));
    }
    sets.push_back({0, 10, {2, 2, 2, 2}});
    sets.push_back({40, 0, {2, 2, 2, 2}});
    return sets;
}

// Writes `sides` samples on each side of `lines` lines across an edge (sample k of line i,
// k = -sides..sides-1, at pix + k * across + i * along) so that the filters' tests fall on either
// side of their thresholds: steps from p0 to q0 around alpha and (alpha >> 2) + 2, within each
// side around beta, near 0 and 255 at times.
void edge_near_thresholds(pixel *pix, intptr_t across, intptr_t along, int lines, int sides, int alpha, int beta,
                          Rng &rng)
{
    auto near = [&](int t) {
        const int d = t + rng.range(-2, 1);
        return rng.next() & 1 ? d : -d;
    };
    for (int i = 0; i < lines; i++)
    {
        int v[8];  // p3, p2, p1, p0, q0, q1, q2, q3
        const int extreme = rng.next() & 1 ? 255 - rng.range(0, 3) : rng.range(0, 3);
        v[3] = rng.range(0, 7) == 0 ? extreme : rng.range(0, 255);
        v[4] = v[3] + near(rng.next() & 1 ? alpha : (alpha >> 2) + 2);
        v[2] = v[3] + near(beta);
        v[5] = v[4] + near(beta);
        v[1] = v[3] + near(beta);
        v[6] = v[4] + near(beta);
        v[0] = v[1] + rng.range(-20, 20);
        v[7] = v[6] + rng.range(-20, 20);
        for (int k = -sides; k < sides; k++)
            pix[k * across + i * along] = (pixel)vesk_clip3(v[4 + k], 0, 255);
    }
}

// The bytes of an input from its pointer to the end of what the shape reads.
std::vector<int64_t> region(const pixel *p, intptr_t stride, int width, int height)
{
    return std::vector<int64_t>(p, p + (height - 1) * stride + width);
}

// An edge filter's case: `depth` rows (horizontal edges) or bytes (vertical edges) on each side,
// `lines` lines along it.
struct edge_t
{
    bool vertical, chroma;
    int depth, lines;
};

shape_t edge_shape(const edge_t &e)
{
    shape_t s;
    s.width = e.vertical ? 2 * e.depth : 16;
    s.height = e.vertical ? e.lines : 2 * e.depth;
    s.strides = {16, 32, 17, 96};  // 96: the rows of one field of a 48-byte plane
    s.written = true;
    return s;
}

// Runs the filter on the pattern, then on edges near the thresholds, for every parameter set; the
// whole input after each call.
template <class Fn, class Call>
std::vector<int64_t> run_edge(const edge_t &e, Fn f, Inputs &in, Call call)
{
    const intptr_t stride = in.stride1;
    pixel *pix = e.vertical ? in.pix1 + e.depth : in.pix1 + e.depth * stride;
    const shape_t shape = edge_shape(e);
    std::vector<int64_t> out;
    const std::vector<params_t> sets = param_sets(in.rng, e.chroma);
    for (size_t k = 0; k < sets.size(); k++)
    {
        if (k > 0)
        {
            // Chroma across a vertical edge: U and V lines, each sample 2 bytes from the next.
            const int sides = e.vertical ? (e.chroma ? 2 : 4) : e.depth;
            if (e.chroma && e.vertical)
                for (int c = 0; c < 2; c++)
                    edge_near_thresholds(pix + c, 2, stride, e.lines, sides, sets[k].alpha, sets[k].beta, in.rng);
            else if (e.vertical)
                edge_near_thresholds(pix, 1, stride, e.lines, sides, sets[k].alpha, sets[k].beta, in.rng);
            else
                edge_near_thresholds(pix, stride, 1, 16, sides, sets[k].alpha, sets[k].beta, in.rng);
        }
        call(f, pix, (int)stride, sets[k]);
        const std::vector<int64_t> r = region(in.pix1, stride, shape.width, shape.height);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

template <class Get>
slot_t<table_t> inter_slot(const std::string &name, Get get, edge_t e)
{
    return slot<table_t>(
        name, get,
        [e](vesk_deblock_inter_t f, Inputs &in) {
            return run_edge(e, f, in, [](vesk_deblock_inter_t g, pixel *pix, int stride, const params_t &p) {
                g(pix, stride, p.alpha, p.beta, p.tc0);
            });
        },
        edge_shape(e), unused);
}

template <class Get>
slot_t<table_t> intra_slot(const std::string &name, Get get, edge_t e)
{
    return slot<table_t>(
        name, get,
        [e](vesk_deblock_intra_t f, Inputs &in) {
            return run_edge(e, f, in, [](vesk_deblock_intra_t g, pixel *pix, int stride, const params_t &p) {
                g(pix, stride, p.alpha, p.beta);
            });
        },
        edge_shape(e), unused);
}

// A neighbour cache for the strength kernel: reference indices that mostly agree, vectors whose
// neighbours differ by 0..8 and at times by 300 or the whole 16-bit range, and coefficients here
// and there (0x80 is the cache's "not available").
void fill_cache(uint8_t *nnz, int8_t *ref, int16_t *mv, Rng &rng)
{
    static const int8_t refs[] = {0, 0, 0, 0, 1, -1, -2};
    static const uint8_t counts[] = {0, 0, 0, 0, 0, 0, 1, 3, 0x80};
    for (int i = 0; i < 80; i++)
        ref[i] = refs[rng.range(0, 6)];
    for (int i = 0; i < 40; i++)
        nnz[i] = counts[rng.range(0, 8)];
    for (int i = 0; i < 160; i++)
    {
        const int r = rng.range(0, 31);
        mv[i] = (int16_t)(r < 27 ? rng.range(0, 8) : r < 29 ? 300 * (r & 1 ? 1 : -1) : r == 29 ? 32767 : -32768);
    }
}

std::vector<slot_t<table_t>> deblock_slots()
{
    const edge_t luma_h{false, false, 3, 16}, luma_v{true, false, 4, 16};
    const edge_t luma_ih{false, false, 4, 16}, luma_iv{true, false, 4, 16};
    const edge_t chroma_h{false, true, 2, 8}, chroma_v{true, true, 4, 8};
    std::vector<slot_t<table_t>> slots = {
        inter_slot("luma_vertical", VESK_SLOT(luma_vertical), luma_v),
        inter_slot("luma_horizontal", VESK_SLOT(luma_horizontal), luma_h),
        inter_slot("chroma_vertical", VESK_SLOT(chroma_vertical), chroma_v),
        inter_slot("chroma_horizontal", VESK_SLOT(chroma_horizontal), chroma_h),
        intra_slot("luma_intra_vertical", VESK_SLOT(luma_intra_vertical), luma_iv),
        intra_slot("luma_intra_horizontal", VESK_SLOT(luma_intra_horizontal), luma_ih),
        intra_slot("chroma_intra_vertical", VESK_SLOT(chroma_intra_vertical), chroma_v),
        intra_slot("chroma_intra_horizontal", VESK_SLOT(chroma_intra_horizontal), chroma_h),
    };
    // The strength kernel: reference indices (80 bytes) then coefficient flags (40) in the first
    // input, vectors (160 words, 16-byte aligned) in the second, strengths between canaries.
    shape_t caches;
    caches.width = 120;
    caches.height = 1;
    caches.align = 16;
    caches.strides = {128};
    caches.written = true;  // the run writes the cache it tests
    shape_t vectors = caches;
    vectors.width = 320;
    vectors.strides = {320};
    slots.push_back(slot<table_t>(
        "strength", VESK_SLOT(strength),
        [](decltype(table_t::strength) f, Inputs &in) {
            int8_t *ref = (int8_t *)in.pix1;
            uint8_t *nnz = in.pix1 + 80;
            int16_t *mv = (int16_t *)in.pix2;
            std::vector<int64_t> out;
            for (int limit : {4, 2, 1, 127, in.rng.range(1, 127)})
                for (int bframe = 0; bframe < 2; bframe++)
                {
                    fill_cache(nnz, ref, mv, in.rng);
                    canaries_t<uint8_t, 32, 16> bs;
                    f(nnz, (const int8_t(*)[40])ref, (const int16_t(*)[40][2])mv, (uint8_t(*)[4][4])bs.out(), limit,
                      bframe);
                    const std::vector<int64_t> v = bs.values();
                    out.insert(out.end(), v.begin(), v.end());
                }
            return out;
        },
        caches, vectors));
    return slots;
}

// What each level fills: everything from MMX2 on, the SSE2 filters only with an aligned stack.
std::vector<filled_t> deblock_filled()
{
    const std::vector<std::string> filters = {"luma_vertical",       "luma_horizontal",       "chroma_vertical",
                                              "chroma_horizontal",   "luma_intra_vertical",   "luma_intra_horizontal",
                                              "chroma_intra_vertical", "chroma_intra_horizontal"};
    std::vector<std::string> mmx2 = filters;
    mmx2.push_back("strength");
    std::vector<std::string> sse2 = filters;
    sse2.push_back("strength");
    return {{CPU_MMX2, CPU_MMX, mmx2},
            {CPU_SSE2, CPU_MMX2, sse2},
            {CPU_SSE2 | VESK_CPU_SLOW_MOD4_STACK, CPU_MMX2, {"strength"}},
            {CPU_SSSE3, CPU_SSE3, {"strength"}}};
}

TEST(Checkasm, DeblockKernelsEqualPortable)
{
    check_family<table_t>({"deblock", vesk_deblock_init, deblock_slots(), deblock_filled()});
}

} // namespace
