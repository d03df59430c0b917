// The kernel checker on the intra prediction tables (all four kinds and the 8x8 edge filter as
// one table): every predictor on blocks of the reconstruction buffer whose neighbours are the
// checker's patterns and steep ramps that drive the plane modes into their clip, the 8x8 ones on
// edge arrays of which only the entries the edge filter writes (index 7..32) are readable, and
// the edge filter with every availability and every mask of edges.
#include <gtest/gtest.h>

#include "common/predict.h"
#include "tests/common/checkasm.h"

namespace {

using namespace vesk_check;
using table_t = vesk_predict_functions_t;

constexpr int FDEC = VESK_FDEC_STRIDE;

void predict_init(uint32_t cpu, table_t *pf)
{
    vesk_predict_i16_init(cpu, pf->i16);
    vesk_predict_i8c_init(cpu, pf->i8c);
    vesk_predict_i8_init(cpu, pf->i8, &pf->i8_filter);
    vesk_predict_i4_init(cpu, pf->i4);
}

// An N x N block of the reconstruction buffer with its neighbours: the input's pointer is the
// left neighbour of the block's first row, so the row above (top-left, top and top-right) is the
// row before it and the guard pages sit right against the top-left sample and the block's last
// sample. Any alignment: the kernels assume none.
shape_t fdec_block(int n)
{
    shape_t s;
    s.width = n + 1;
    s.height = n;
    s.rows_before = 1;
    s.strides = {FDEC};
    s.written = true;
    return s;
}

// The bytes of the top-right-to-bottom block region, from the row above on.
std::vector<int64_t> block_region(const pixel *left, int n)
{
    return std::vector<int64_t>(left - FDEC, left + (n - 1) * FDEC + n + 1);
}

// Steep neighbours: the top row and the left column rising from 0 to 255 halfway (from 255 to 0
// when `down`) and the top-left the low end, so the plane modes take their largest gradients and
// clip.
void steep_neighbours(pixel *block, int n, bool down)
{
    const int lo = down ? 255 : 0, hi = 255 - lo;
    for (int x = -1; x < std::min(2 * n, 16); x++)
        block[x - FDEC] = (pixel)(x < n / 2 ? lo : hi);
    for (int y = 0; y < n; y++)
        block[y * FDEC - 1] = (pixel)(y < n / 2 ? lo : hi);
}

// Runs a predictor of an N x N block on the pattern's neighbours and on both steep sets; the
// region after each.
template <int N, class Call>
std::vector<int64_t> run_block(Inputs &in, Call call)
{
    pixel *block = in.pix1 + 1;
    std::vector<int64_t> out;
    for (int k = 0; k < 3; k++)
    {
        if (k > 0)
            steep_neighbours(block, N, k == 2);
        call(block);
        const std::vector<int64_t> r = block_region(in.pix1, N);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// The entries 7..32 of an edge array, the only ones the edge filter writes: the predictors get
// the pointer 7 bytes before, so a read of index 0..6 or past 32 faults at a guard page.
shape_t edge_entries()
{
    shape_t s;
    s.width = 26;
    s.height = 1;
    s.strides = {32};
    return s;
}

const shape_t unused = [] {
    shape_t s;
    s.width = s.height = 1;
    s.strides = {16};
    return s;
}();

std::vector<slot_t<table_t>> predict_slots()
{
    std::vector<slot_t<table_t>> slots;
    static const char *const i16_names[7] = {"V", "H", "DC", "P", "DC_LEFT", "DC_TOP", "DC_128"};
    static const char *const i8c_names[7] = {"DC", "H", "V", "P", "DC_LEFT", "DC_TOP", "DC_128"};
    static const char *const i4_names[12] = {"V",  "H",  "DC", "DDL",     "DDR",    "VR",
                                             "HD", "VL", "HU", "DC_LEFT", "DC_TOP", "DC_128"};
    auto run_16 = [](vesk_predict_fn_t f, Inputs &in) { return run_block<16>(in, f); };
    auto run_8 = [](vesk_predict_fn_t f, Inputs &in) { return run_block<8>(in, f); };
    auto run_4 = [](vesk_predict_fn_t f, Inputs &in) { return run_block<4>(in, f); };
    auto run_i8 = [](vesk_predict_i8_fn_t f, Inputs &in) {
        const uint8_t *edge = in.pix2 - 7;
        return run_block<8>(in, [&](pixel *block) { f(block, edge); });
    };
    for (int k = 0; k < 7; k++)
    {
        slots.push_back(slot<table_t>(std::string("i16 ") + i16_names[k], VESK_SLOT(i16[k]), run_16, fdec_block(16),
                                      unused));
        slots.push_back(slot<table_t>(std::string("i8c ") + i8c_names[k], VESK_SLOT(i8c[k]), run_8, fdec_block(8),
                                      unused));
    }
    for (int k = 0; k < 12; k++)
    {
        slots.push_back(slot<table_t>(std::string("i8 ") + i4_names[k], VESK_SLOT(i8[k]), run_i8, fdec_block(8),
                                      edge_entries()));
        slots.push_back(slot<table_t>(std::string("i4 ") + i4_names[k], VESK_SLOT(i4[k]), run_4, fdec_block(4),
                                      unused));
    }
    // The edge filter: every combination of the top-right and top-left availability with every
    // mask of edges, each into a fresh array between canaries.
    slots.push_back(slot<table_t>(
        "i8_filter", VESK_SLOT(i8_filter),
        [](vesk_predict_i8_filter_fn_t f, Inputs &in) {
            std::vector<int64_t> out;
            for (int k = 0; k < 3; k++)
            {
                if (k > 0)
                    steep_neighbours(in.pix1 + 1, 8, k == 2);
                for (int neighbours : {0, 4, 8, 12, 1 | 2 | 4 | 8})
                    for (int filters = 1; filters < 8; filters++)
                    {
                        canaries_t<uint8_t, 33, 16> edge;
                        f(in.pix1 + 1, edge.out(), neighbours, filters);
                        const std::vector<int64_t> v = edge.values();
                        out.insert(out.end(), v.begin(), v.end());
                    }
            }
            return out;
        },
        fdec_block(8), unused));
    return slots;
}

// What each level fills (the set-ups' member lists).
std::vector<filled_t> predict_filled()
{
    auto names = [](const char *kind, std::initializer_list<const char *> modes) {
        std::vector<std::string> out;
        for (const char *m : modes)
            out.push_back(std::string(kind) + " " + m);
        return out;
    };
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (const auto &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    return {
        {CPU_MMX, 0, join({names("i16", {"V"}), names("i8c", {"V"})})},
        {CPU_MMX2, CPU_MMX,
         join({names("i16", {"H", "DC", "P", "DC_LEFT", "DC_TOP"}), names("i8c", {"DC", "H", "P", "DC_TOP"}),
               names("i8", {"V", "H", "DC", "DDL", "DDR", "VR", "HD", "HU", "DC_LEFT", "DC_TOP"}),
               names("i4", {"DC", "DDL", "DDR", "VR", "HD", "VL", "HU"}), {"i8_filter"}})},
        {CPU_SSE2, CPU_MMX2,
         join({names("i16", {"V", "DC", "P", "DC_LEFT", "DC_TOP"}), names("i8c", {"P"}),
               names("i8", {"DDL", "DDR", "VR", "HD", "VL", "HU"})})},
        {CPU_SSE2 | VESK_CPU_SSE2_SLOW, CPU_MMX2, names("i16", {"V", "DC"})},
        {CPU_SSSE3, CPU_SSE3,
         join({names("i16", {"H", "P"}), names("i8c", {"H", "P"}), names("i8", {"HD", "HU"}),
               names("i4", {"DDR", "VR", "HD"}), {"i8_filter"}})},
    };
}

TEST(Checkasm, PredictKernelsEqualPortable)
{
    check_family<table_t>({"predict", predict_init, predict_slots(), predict_filled()});
}

} // namespace
