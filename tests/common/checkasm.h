// Kernel checker: runs the routine that a table holds for some capability flags and the
// portable routine of the same slot on the same inputs (random, extreme, real pixels, and
// with the second block at every misalignment) and reports any difference.
#ifndef VESK_TESTS_COMMON_CHECKASM_H
#define VESK_TESTS_COMMON_CHECKASM_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/common.h"
#include "tests/common/media_frame.h"

namespace vesk_check {

// Every capability flag at once: all levels and all speed, cache and stack flags.
constexpr uint32_t all_cpu_flags = 0x03FFFFFF;

// Small deterministic generator, so a failure repeats.
struct Rng
{
    uint32_t state = 12345;
    uint32_t next()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    int range(int lo, int hi) { return lo + (int)(next() % (uint32_t)(hi - lo + 1)); }
};

// One luma frame of a raw I420 file of the media folder; empty when it cannot be read.
inline std::vector<pixel> read_luma(const char *name, int width, int height, int frame)
{
    media_frame_t f;
    return media_frame_load(name, width, height, frame, &f) ? f.y : std::vector<pixel>{};
}

// The chroma of one I420 frame as an interleaved U/V plane (width/2 pairs a row).
inline std::vector<pixel> read_chroma_uv(const char *name, int width, int height, int frame)
{
    media_frame_t f;
    if (!media_frame_load(name, width, height, frame, &f))
        return {};
    std::vector<pixel> uv(2 * f.u.size());
    for (size_t i = 0; i < f.u.size(); i++)
    {
        uv[2 * i] = f.u[i];
        uv[2 * i + 1] = f.v[i];
    }
    return uv;
}

constexpr int QCIF_W = 176, QCIF_H = 144;
constexpr const char *QCIF = "foreman_qcif_3f.yuv";

// Two input areas of STRIDE x ROWS samples, 64-byte aligned, filled by a named pattern.
struct Inputs
{
    static constexpr int STRIDE = 64, ROWS = 40, SIZE = STRIDE * ROWS;
    alignas(64) pixel a[SIZE + 64];
    alignas(64) pixel b[SIZE + 64];
    pixel *pix1 = a;  // always 16-byte aligned, as the source block of every kernel
    pixel *pix2 = b;  // moved by the misaligned patterns
    std::string name;
};

// Input patterns: random, the two extremes, real pixels, then random with pix2 at offsets 1..15.
inline int pattern_count() { return 4 + 15; }

inline void fill(Inputs &in, int pattern, Rng &rng)
{
    static const std::vector<pixel> f0 = read_luma(QCIF, QCIF_W, QCIF_H, 0);
    static const std::vector<pixel> f1 = read_luma(QCIF, QCIF_W, QCIF_H, 1);
    in.pix1 = in.a;
    in.pix2 = in.b;
    switch (pattern)
    {
    case 0:
        in.name = "random";
        break;
    case 1:
        in.name = "0 vs 255";
        memset(in.a, 0, sizeof(in.a));
        memset(in.b, 255, sizeof(in.b));
        return;
    case 2:
        in.name = "255 vs 0";
        memset(in.a, 255, sizeof(in.a));
        memset(in.b, 0, sizeof(in.b));
        return;
    case 3:
        in.name = "real pixels";
        if (f0.empty() || f1.empty())
            break;  // falls back to random
        for (int y = 0; y < Inputs::ROWS + 1; y++)
        {
            memcpy(in.a + y * Inputs::STRIDE, f0.data() + (40 + y) * QCIF_W + 40, Inputs::STRIDE);
            memcpy(in.b + y * Inputs::STRIDE, f1.data() + (40 + y) * QCIF_W + 41, Inputs::STRIDE);
        }
        return;
    default:
        in.name = "random, misaligned by " + std::to_string(pattern - 3);
        in.pix2 = in.b + (pattern - 3);
        break;
    }
    for (pixel &p : in.a)
        p = (pixel)rng.next();
    for (pixel &p : in.b)
        p = (pixel)rng.next();
}

// Calls run(fn, inputs) -> std::vector<int64_t> (results and output bytes) for the portable
// routine `ref` and the routine under test `tst` on every pattern and compares the two, value
// by value within `tolerance`. Returns false when they differ or only one slot is filled.
template <class Fn, class Run>
bool check(const std::string &slot, Fn ref, Fn tst, Run run, int64_t tolerance = 0)
{
    if (!ref || !tst)
    {
        EXPECT_EQ(ref == nullptr, tst == nullptr) << slot << ": filled in one table only";
        return ref == tst;
    }
    Rng rng;
    static Inputs in;
    for (int p = 0; p < pattern_count(); p++)
    {
        Rng start = rng;
        fill(in, p, rng);
        std::vector<int64_t> want = run(ref, in);
        rng = start;  // the same inputs again: the routine may have written to them
        fill(in, p, rng);
        std::vector<int64_t> got = run(tst, in);
        bool same = want.size() == got.size();
        for (size_t i = 0; same && i < want.size(); i++)
            same = (want[i] > got[i] ? want[i] - got[i] : got[i] - want[i]) <= tolerance;
        EXPECT_TRUE(same) << slot << " on " << in.name << ": " << ::testing::PrintToString(want) << " vs "
                          << ::testing::PrintToString(got);
        if (!same)
            return false;
    }
    return true;
}

// Appends a block of bytes to a result vector.
inline void append(std::vector<int64_t> &out, const pixel *p, intptr_t stride, int w, int h)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            out.push_back(p[y * stride + x]);
}

} // namespace vesk_check

#endif
