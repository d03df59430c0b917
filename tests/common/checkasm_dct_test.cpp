// The kernel checker on the transform and scan tables. Forward transforms run on the checker's
// sample patterns; inverse transforms on coefficients as the encoder makes them (transformed,
// quantised and dequantised at every QP with flat, jvt and custom matrices), on small and
// full-range random ones, extremes and lone DCs, over predictions of every pattern. The
// inverses must leave their coefficients as they were. Scans run in frame and field order.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "common/dct.h"
#include "common/quant.h"
#include "tests/common/checkasm_coef.h"

namespace {

using namespace vesk_check;
using table_t = vesk_dct_functions_t;

// A block of the macroblock source (stride 16) or reconstruction (stride 32) buffer.
shape_t mb_block(int w, int h, intptr_t stride, bool written = false)
{
    shape_t s;
    s.width = w;
    s.height = h;
    s.strides = {stride};
    s.written = written;
    return s;
}

// ---- coefficients ----

const std::vector<std::unique_ptr<matrices_t>> &tables()
{
    static const std::vector<std::unique_ptr<matrices_t>> sets = [] {
        static const uint8_t custom[80] = {6,  12, 20, 28, 12, 18, 28, 36, 20, 28, 36, 44, 28, 36, 44, 52, 7,   9,
                                           11, 14, 17, 20, 24, 28, 9,  11, 14, 17, 20, 24, 28, 33, 11, 14, 17, 20,
                                           24, 28, 33, 38, 14, 17, 20, 24, 28, 33, 38, 44, 17, 20, 24, 28, 33, 38,
                                           44, 51, 20, 24, 28, 33, 38, 44, 51, 58, 24, 28, 33, 38, 44, 51, 58, 66,
                                           28, 33, 38, 44, 51, 58, 66, 255};
        std::vector<std::unique_ptr<matrices_t>> v;
        v.push_back(std::make_unique<matrices_t>("flat", VESK_CQM_FLAT, 11, 21));
        v.push_back(std::make_unique<matrices_t>("jvt", VESK_CQM_JVT, 11, 21));
        v.push_back(std::make_unique<matrices_t>("custom", VESK_CQM_CUSTOM, 0, 32, custom));
        return v;
    }();
    return sets;
}

// Samples of a source and a prediction block (8x8 at strides 16 and 32), often +-255 apart.
void residual_blocks(Rng &rng, pixel *src, pixel *pred)
{
    const int mode = (int)(rng.next() % 3);
    for (int i = 0; i < 16 * 8; i++)
        src[i] = (pixel)(mode == 0 ? rng.next() : mode == 1 ? (rng.next() & 1) * 255 : 128 + rng.range(-8, 8));
    for (int i = 0; i < 32 * 8; i++)
        pred[i] = (pixel)(mode == 0 ? rng.next() : mode == 1 ? (rng.next() & 1) * 255 : 128);
}

// A 4x4 block (n = 16) or 8x8 block (n = 64) as the encoder reconstructs it: the transform of a
// residual, quantised and dequantised at a QP with one of the matrix sets.
void encoder_coefficients(Rng &rng, int16_t *c, int n)
{
    alignas(16) pixel src[16 * 8], pred[32 * 8];
    residual_blocks(rng, src, pred);
    const matrices_t &m = *tables()[rng.next() % tables().size()];
    const int qp = rng.range(0, 51), list = (int)(rng.next() % 2);
    if (n == 64)
    {
        vesk_dct_forward8_8x8(c, src, pred);
        vesk_quant_8x8(c, m.h->quant8_mult[list][qp], m.h->quant8_offset[list][qp]);
        vesk_dequant_8x8(c, m.h->dequant8_scale[list], qp);
    }
    else
    {
        vesk_dct_forward_4x4(c, src, pred);
        vesk_quant_4x4(c, m.h->quant4_mult[list][qp], m.h->quant4_offset[list][qp]);
        vesk_dequant_4x4(c, m.h->dequant4_scale[list], qp);
    }
}

// Coefficients for an inverse transform of n values (several blocks of `block` values): the
// encoder's, small, full-range, extreme, or a lone DC per block.
void inverse_coefficients(Rng &rng, int16_t *c, int n, int block)
{
    static const int16_t dcs[] = {31, 32, -32, -33, 64, 640, -6400, 32767, -32768};
    static const int16_t extremes[] = {0, 1, -1, 32767, -32767, -32768, 16384, -16385};
    const int mode = (int)(rng.next() % 5);
    for (int b = 0; b < n; b += block)
    {
        int16_t *p = c + b;
        const int range = 1 << rng.range(1, 12);
        for (int i = 0; i < block; i++)
            switch (mode)
            {
            case 1: p[i] = (int16_t)rng.range(-range, range); break;
            case 2: p[i] = (int16_t)rng.range(-32768, 32767); break;
            case 3: p[i] = extremes[rng.next() % std::size(extremes)]; break;
            case 4: p[i] = i ? 0 : dcs[rng.next() % std::size(dcs)]; break;
            default: break;
            }
        if (mode == 0)
            encoder_coefficients(rng, p, block);
    }
}

// ---- cases ----

// Forward transforms: coefficients of the source (input 1) minus the prediction (input 2).
template <int N, class C>
auto run_forward = [](auto f, Inputs &in) {
    canaries_t<int16_t, N> out;
    f((C)out.out(), in.pix1, in.pix2);
    return out.values();
};

// Inverse transforms: the prediction (input 1) plus the inverse of the coefficients placed in
// input 2, which must be as they were (for the 8x8 transform only the kernel is asked: the
// portable routine uses them as its scratch).
template <int N, int BLOCK, int W, class C>
auto run_inverse = [](auto f, Inputs &in) {
    int16_t *dct = (int16_t *)in.pix2;
    inverse_coefficients(in.rng, dct, N, BLOCK);
    const std::vector<int16_t> given(dct, dct + N);
    f(in.pix1, (C)dct);
    std::vector<int64_t> out;
    append(out, in.pix1, VESK_FDEC_STRIDE, W, W);
    const bool intact = !memcmp(given.data(), dct, sizeof(int16_t) * N);
    out.push_back(BLOCK == 64 && in.reference ? 1 : intact);
    return out;
};

// The DC forms and the Hadamard pair on n values of any magnitude.
void dc_values(Rng &rng, int16_t *d, int n)
{
    const int mode = (int)(rng.next() % 3), range = mode == 1 ? 4080 : 600;
    for (int i = 0; i < n; i++)
        d[i] = (int16_t)(mode == 0 ? rng.range(-32768, 32767) : rng.range(-range, range));
}

template <int N, int W>
auto run_inverse_dc = [](auto f, Inputs &in) {
    int16_t *dc = (int16_t *)in.pix2;
    dc_values(in.rng, dc, N);
    const std::vector<int16_t> given(dc, dc + N);
    f(in.pix1, dc);
    std::vector<int64_t> out;
    append(out, in.pix1, VESK_FDEC_STRIDE, W, W);
    out.push_back(!memcmp(given.data(), dc, sizeof(int16_t) * N));
    return out;
};

auto run_hadamard = [](auto f, Inputs &in) {
    int16_t *d = (int16_t *)in.pix1;
    dc_values(in.rng, d, 16);
    f(d);
    std::vector<int64_t> out;
    push(out, d, 16);
    return out;
};

std::vector<slot_t<table_t>> dct_slots()
{
    const shape_t fenc4 = mb_block(4, 4, VESK_FENC_STRIDE), fdec4 = mb_block(4, 4, VESK_FDEC_STRIDE);
    const shape_t fenc8 = mb_block(8, 8, VESK_FENC_STRIDE), fdec8 = mb_block(8, 8, VESK_FDEC_STRIDE);
    const shape_t fenc16 = mb_block(16, 16, VESK_FENC_STRIDE), fdec16 = mb_block(16, 16, VESK_FDEC_STRIDE);
    const shape_t dst4 = mb_block(4, 4, VESK_FDEC_STRIDE, true), dst8 = mb_block(8, 8, VESK_FDEC_STRIDE, true);
    const shape_t dst16 = mb_block(16, 16, VESK_FDEC_STRIDE, true);
    using c4 = int16_t(*)[16];
    using c8 = int16_t(*)[64];
    return {
        slot<table_t>("forward_4x4", VESK_SLOT(forward_4x4), run_forward<16, int16_t *>, fenc4, fdec4),
        slot<table_t>("forward_8x8", VESK_SLOT(forward_8x8), run_forward<64, c4>, fenc8, fdec8),
        slot<table_t>("forward_16x16", VESK_SLOT(forward_16x16), run_forward<256, c4>, fenc16, fdec16),
        slot<table_t>("forward_dc_8x8", VESK_SLOT(forward_dc_8x8), run_forward<4, int16_t *>, fenc8, fdec8),
        slot<table_t>("forward8_8x8", VESK_SLOT(forward8_8x8), run_forward<64, int16_t *>, fenc8, fdec8),
        slot<table_t>("forward8_16x16", VESK_SLOT(forward8_16x16), run_forward<256, c8>, fenc16, fdec16),
        slot<table_t>("inverse_4x4", VESK_SLOT(inverse_4x4), run_inverse<16, 16, 4, const int16_t *>, dst4, array(32, 2)),
        slot<table_t>("inverse_8x8", VESK_SLOT(inverse_8x8), run_inverse<64, 16, 8, const int16_t(*)[16]>, dst8,
                      array(128, 2)),
        slot<table_t>("inverse_16x16", VESK_SLOT(inverse_16x16), run_inverse<256, 16, 16, const int16_t(*)[16]>, dst16,
                      array(512, 2)),
        slot<table_t>("inverse8_8x8", VESK_SLOT(inverse8_8x8), run_inverse<64, 64, 8, int16_t *>, dst8, array(128, 2)),
        slot<table_t>("inverse8_16x16", VESK_SLOT(inverse8_16x16), run_inverse<256, 64, 16, c8>, dst16, array(512, 2)),
        slot<table_t>("inverse_dc_8x8", VESK_SLOT(inverse_dc_8x8), run_inverse_dc<4, 8>, dst8, array(8, 2)),
        slot<table_t>("inverse_dc_16x16", VESK_SLOT(inverse_dc_16x16), run_inverse_dc<16, 16>, dst16, array(32, 2)),
        slot<table_t>("dc_hadamard_4x4", VESK_SLOT(dc_hadamard_4x4), run_hadamard, array(32, 2), unused),
        slot<table_t>("dc_hadamard_inverse_4x4", VESK_SLOT(dc_hadamard_inverse_4x4), run_hadamard, array(32, 2),
                      unused),
    };
}

std::vector<filled_t> dct_filled()
{
    return {
        {CPU_MMX, 0,
         {"forward_4x4", "inverse_4x4", "forward_8x8", "forward_dc_8x8", "inverse_8x8", "inverse_dc_8x8", "forward_16x16",
          "inverse_16x16", "inverse_dc_16x16", "forward8_8x8", "inverse8_8x8", "forward8_16x16", "inverse8_16x16",
          "dc_hadamard_4x4", "dc_hadamard_inverse_4x4"}},
        {CPU_SSE2, CPU_MMX2,
         {"forward8_8x8", "forward8_16x16", "forward_dc_8x8", "inverse8_8x8", "inverse8_16x16", "forward_8x8",
          "forward_16x16", "inverse_8x8", "inverse_16x16", "inverse_dc_16x16"}},
        {CPU_SSSE3, CPU_SSE3,
         {"forward_4x4", "forward_8x8", "forward_16x16", "forward8_8x8", "forward8_16x16", "inverse_dc_8x8",
          "inverse_dc_16x16"}},
        {CPU_SSE4, CPU_SSSE3, {"inverse_4x4"}},
    };
}

TEST(Checkasm, DctKernelsEqualPortable)
{
    check_family<table_t>({"dct", vesk_dct_init, dct_slots(), dct_filled()});
}

// ---- scans ----

using scan_table_t = vesk_scan_functions_t;

template <int N>
auto run_scan = [](auto f, Inputs &in) {
    int16_t *dct = (int16_t *)in.pix1;
    for (int i = 0; i < N; i++)
        dct[i] = (int16_t)in.rng.range(-32768, 32767);
    canaries_t<int16_t, N> out;
    f(out.out(), dct);
    return out.values();
};

// Lossless forms: levels of the source (input 1) minus the prediction (input 2), which becomes
// the source.
template <bool AC>
std::vector<int64_t> run_diff_scan(auto f, Inputs &in)
{
    canaries_t<int16_t, 16> levels;
    int16_t dc = 0x5a5a;
    int r;
    if constexpr (AC)
        r = f(levels.out(), in.pix1, in.pix2, &dc);
    else
        r = f(levels.out(), in.pix1, in.pix2);
    std::vector<int64_t> out = levels.values();
    out.push_back(r);
    out.push_back(dc);
    append(out, in.pix2, VESK_FDEC_STRIDE, 4, 4);
    return out;
}

// Each block of the split is empty or not, at random.
auto run_interleave = [](auto f, Inputs &in) {
    int16_t *src = (int16_t *)in.pix1;
    const uint32_t empty = in.rng.next();
    for (int i = 0; i < 64; i++)
        src[i] = (int16_t)(empty >> (i & 3) & 1 ? 0 : in.rng.next() % 3 ? 0 : in.rng.range(-32768, 32767));
    canaries_t<int16_t, 64> out;
    canaries_t<uint8_t, 16> nnz;
    f(out.out(), src, nnz.out());
    std::vector<int64_t> v = out.values(), flags = nnz.values();
    v.insert(v.end(), flags.begin(), flags.end());
    return v;
};

std::vector<slot_t<scan_table_t>> scan_slots()
{
    const shape_t fenc4 = mb_block(4, 4, VESK_FENC_STRIDE), dst4 = mb_block(4, 4, VESK_FDEC_STRIDE, true);
    return {
        slot<scan_table_t>("scan_4x4", VESK_SLOT(scan_4x4), run_scan<16>, array(32, 2), unused),
        slot<scan_table_t>("scan_8x8", VESK_SLOT(scan_8x8), run_scan<64>, array(128, 2), unused),
        slot<scan_table_t>("diff_scan_4x4", VESK_SLOT(diff_scan_4x4), [](auto f, Inputs &in) { return run_diff_scan<false>(f, in); },
                           fenc4, dst4),
        slot<scan_table_t>("diff_scan_ac_4x4", VESK_SLOT(diff_scan_ac_4x4),
                           [](auto f, Inputs &in) { return run_diff_scan<true>(f, in); }, fenc4, dst4),
        slot<scan_table_t>("interleave_8x8_cavlc", VESK_SLOT(interleave_8x8_cavlc), run_interleave, array(128, 2), unused),
    };
}

std::vector<filled_t> scan_filled(bool field)
{
    if (field)
        return {{CPU_MMX, 0, {"interleave_8x8_cavlc"}},
                {CPU_MMX2, CPU_MMX, {"scan_4x4", "scan_8x8"}},
                {CPU_SSSE3, CPU_SSE3, {"diff_scan_4x4", "diff_scan_ac_4x4"}},
                {CPU_SSE2 | VESK_CPU_FAST_SHUFFLE, CPU_SSE2, {"interleave_8x8_cavlc"}}};
    return {{CPU_MMX, 0, {"scan_4x4", "interleave_8x8_cavlc"}},
            {CPU_MMX2, CPU_MMX, {"scan_8x8"}},
            {CPU_SSE2 | VESK_CPU_SSE2_FAST, CPU_SSE2, {"scan_8x8"}},
            {CPU_SSSE3, CPU_SSE3, {"scan_8x8", "diff_scan_4x4", "diff_scan_ac_4x4"}},
            {CPU_SSSE3 | VESK_CPU_FAST_SHUFFLE, CPU_SSSE3, {"scan_4x4", "interleave_8x8_cavlc"}}};
}

TEST(Checkasm, ScanKernelsEqualPortable)
{
    for (int interlaced : {0, 1})
        check_family<scan_table_t>(
            {interlaced ? "field scan" : "frame scan",
             [interlaced](uint32_t cpu, scan_table_t *sf) { vesk_scan_init(cpu, sf, interlaced); }, scan_slots(),
             scan_filled(interlaced)});
}

} // namespace
