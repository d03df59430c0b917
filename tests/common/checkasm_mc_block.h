// The kernel checker's cases for the block-level motion-compensation slots: luma prediction and
// fetch, chroma, bi-prediction, explicit weighting, copies, the half-sample filter and the
// prefetches, each held to what common/mc.h allows it to read and write beyond its block.
//
// How a case runs (check_block): its sources lie in guarded memory, placed so that what the slot
// may read of each starts at every offset modulo 64 and also right against either guard page (a
// read past the allowance there faults); every pattern of the checker fills them. Outputs go into
// blocks with canary bytes around them: the portable routine and the kernel must write the same
// bytes where the portable one writes, nothing outside what the slot allows, and leave their
// sources as they were. Guard pages hold the read extents at the offsets their page boundary
// gives; canaries hold the writes at every offset.
#ifndef VESK_TESTS_COMMON_CHECKASM_MC_BLOCK_H
#define VESK_TESTS_COMMON_CHECKASM_MC_BLOCK_H

#include <memory>

#include "common/mc.h"
#include "common/simd/mc.h"
#include "tests/common/checkasm.h"

namespace vesk_mc_check {

using namespace vesk_check;
using table_t = vesk_mc_functions_t;

// ---- the harness ----

// What a routine may read of a source, from the pointer it is given: `width` columns with `before`
// bytes left and `after` bytes right of them, in `rows` rows from `rows_before` rows above.
struct area_t
{
    int width = 16, rows = 16;
    int before = 0, after = 0, rows_before = 0;
    intptr_t stride = 64;
    int align = 1;  // of the pointer
    intptr_t first() const { return -(intptr_t)rows_before * stride - before; }
    intptr_t end() const { return (intptr_t)(rows - 1) * stride + width + after; }
};

struct source_t
{
    area_t area;
    guarded_t mem;
    pixel *p = nullptr;
    std::vector<uint8_t> filled;

    explicit source_t(const area_t &a) : area(a), mem((size_t)(a.end() - a.first() + 128)) {}
    // where: 0..63 the pointer at that offset modulo 64; -1 the area's end against the guard page
    // after it; -2 the area's start against the one before it.
    bool place(int where)
    {
        p = place_between((uintptr_t)mem.begin() - (uintptr_t)area.first(), (uintptr_t)mem.end() - (uintptr_t)area.end(),
                          (uintptr_t)area.align, where < 0 ? where : where - where % area.align);
        return p != nullptr;
    }
    void fill(int pattern, int k, Rng &rng)
    {
        vesk_check::fill(mem, p, area.stride, area.rows_before, pattern, k, rng);
        filled.assign(mem.begin(), mem.end());
    }
    // Sets every byte from `rows_before` rows above the pointer on from f(x, y), relative to it.
    template <class F>
    void paint(F f)
    {
        const intptr_t s = area.stride;
        for (pixel *q = std::max(mem.begin(), p - area.rows_before * s); q < mem.end(); q++)
        {
            const intptr_t pos = q - p;
            const intptr_t y = pos >= 0 ? pos / s : -((-pos + s - 1) / s);
            *q = (pixel)f((int)(pos - y * s), (int)y);
        }
        filled.assign(mem.begin(), mem.end());
    }
    void restore() { memcpy(mem.begin(), filled.data(), mem.size()); }
    bool untouched() const { return !memcmp(filled.data(), mem.begin(), mem.size()); }
};

// What a case's run gets: the sources, whether this placement is against a guard page (the case
// runs its whole set there, elsewhere a share of it chosen by the placement's number).
struct run_t
{
    std::vector<std::unique_ptr<source_t>> *sources;
    bool full;
    int round;
    Rng rng;
    pixel *src(int k) const { return (*sources)[(size_t)k]->p; }
    intptr_t stride(int k) const { return (*sources)[(size_t)k]->area.stride; }
};

// Results of a run: values, and the calls they came from (four numbers a case names).
struct results_t
{
    struct call_t
    {
        size_t at;
        int tag[4];
    };
    std::vector<int64_t> values;
    std::vector<call_t> calls;
    void call(int a, int b = 0, int c = 0, int d = 0) { calls.push_back({values.size(), {a, b, c, d}}); }
    void push(int64_t v) { values.push_back(v); }
    void clear()
    {
        values.clear();
        calls.clear();
    }
};

// An output block with canary bytes around it: a routine may write the columns
// [-allow_before, allow_width) of `allow_rows` rows from the pointer, at the block's stride.
class out_t
{
public:
    static constexpr pixel CANARY = 0xa5;
    out_t(intptr_t stride, int allow_width, int allow_rows, int allow_before = 0, int phase = 0)
        : stride_(stride), allow_width_(allow_width), allow_rows_(allow_rows), allow_before_(allow_before)
    {
        constexpr int margin = 64;
        buf_.resize((size_t)(2 * margin + 16 + stride * (allow_rows + 2)));
        uintptr_t a = (uintptr_t)buf_.data() + margin + (uintptr_t)stride;
        p_ = (pixel *)(((a + 15) & ~(uintptr_t)15) + (uintptr_t)phase);
        reset();
    }
    pixel *p() const { return p_; }
    intptr_t stride() const { return stride_; }
    void reset() { std::fill(buf_.begin(), buf_.end(), CANARY); }
    // Columns [x0, x1) of `rows` rows, then whether every byte the routine may not write holds its
    // canary (the count of those that do not).
    void take(results_t &r, int x0, int x1, int rows) const
    {
        for (int y = 0; y < rows; y++)
            for (int x = x0; x < x1; x++)
                r.push(p_[y * stride_ + x]);
        r.push(broken_canaries());
    }
    void take(results_t &r, int width, int rows) const { take(r, 0, width, rows); }
    int broken_canaries() const
    {
        int broken = 0;
        intptr_t pos = (intptr_t)(buf_.data() - p_);
        intptr_t y = -((-pos + stride_ - 1) / stride_), x = pos - y * stride_;
        for (size_t i = 0; i < buf_.size(); i++)
        {
            // The allowance of a row may reach into the row before (allow_before) and after.
            bool allowed = false;
            for (intptr_t row : {y, y + 1})
            {
                const intptr_t col = row == y ? x : x - stride_;
                allowed |= row >= 0 && row < allow_rows_ && col >= -allow_before_ && col < allow_width_;
            }
            broken += !allowed && buf_[i] != CANARY;
            if (++x == stride_)
            {
                x = 0;
                y++;
            }
        }
        return broken;
    }

private:
    intptr_t stride_;
    int allow_width_, allow_rows_, allow_before_;
    std::vector<pixel> buf_;
    pixel *p_;
};

// Extra fillers of a case's sources beside the checker's patterns.
typedef std::function<void(source_t &src, int k)> painter_t;

// Runs run(fn, run_t &, results_t &) for the portable routine `ref` and the kernel `tst` over the
// placements and patterns of the sources of `areas` and compares the results; describe(tag)
// names a call in a failure.
template <class Fn, class Run, class Describe>
bool check_block(const std::string &name, Fn ref, Fn tst, const std::vector<area_t> &areas, Run run,
                 Describe describe, const std::vector<std::pair<const char *, painter_t>> &painters = {})
{
    std::vector<std::unique_ptr<source_t>> sources;
    for (const area_t &a : areas)
    {
        sources.push_back(std::make_unique<source_t>(a));
        if (!sources.back()->mem.begin())
        {
            ADD_FAILURE() << name << ": no memory for the inputs";
            return false;
        }
    }
    catch_faults();
    std::vector<std::vector<int>> placements;
    for (int o = 0; o < 64; o++)
        placements.push_back({o, (o * 37 + 11) & 63});
    placements.push_back({-1, -1});
    placements.push_back({-2, -2});
    placements.push_back({-1, -2});
    placements.push_back({-2, -1});
    Rng rng;
    results_t want, got;
    for (size_t round = 0; round < placements.size(); round++)
    {
        const std::vector<int> &where = placements[round];
        bool placed = true;
        for (size_t k = 0; k < sources.size(); k++)
            placed &= sources[k]->place(where[k]);
        if (!placed || (sources.size() == 1 && round >= 66))
            continue;
        const bool full = where[0] < 0;
        const int patterns = pattern_count() + (int)painters.size();
        for (int pattern = 0; pattern < patterns; pattern++)
        {
            // Away from the guard pages one pattern a placement, in turn.
            if (!full && pattern != (int)round % patterns)
                continue;
            for (size_t k = 0; k < sources.size(); k++)
            {
                if (pattern < pattern_count())
                    sources[k]->fill(pattern, (int)k, rng);
                else
                    painters[(size_t)(pattern - pattern_count())].second(*sources[k], (int)k);
            }
            const char *pattern_text =
                pattern < pattern_count() ? pattern_name(pattern) : painters[(size_t)(pattern - pattern_count())].first;
            const Rng draws{rng.next()};
            run_t r{&sources, full, (int)round, draws};
            want.clear();
            run(ref, r, want);
            for (auto &s : sources)
                s->restore();
            snprintf(fault_note(), 512,
                     "kernel checker: %s faulted on %s, inputs at %d/%d (-1: against the guard page after, -2: "
                     "before, else the offset modulo 64)\n",
                     name.c_str(), pattern_text, where[0] < 0 ? where[0] : (int)((uintptr_t)sources[0]->p & 63),
                     sources.size() < 2 || where[1] < 0 ? where[1] : (int)((uintptr_t)sources[1]->p & 63));
            r.rng = draws;
            got.clear();
            run(tst, r, got);
            fault_note()[0] = 0;
            auto at = [&] {
                std::ostringstream w;
                w << pattern_text << ", inputs at ";
                for (size_t k = 0; k < sources.size(); k++)
                    w << (k ? "/" : "")
                      << (where[k] == -1   ? std::string("the end")
                          : where[k] == -2 ? std::string("the start")
                                           : std::to_string((uintptr_t)sources[k]->p & 63));
                return w.str();
            };
            if (want.values != got.values)
            {
                size_t i = 0;
                while (i < want.values.size() && i < got.values.size() && want.values[i] == got.values[i])
                    i++;
                size_t c = 0;
                while (c + 1 < want.calls.size() && want.calls[c + 1].at <= i)
                    c++;
                std::ostringstream msg;
                msg << name << " on " << at() << ": ";
                if (c < want.calls.size())
                {
                    const results_t::call_t &call = want.calls[c];
                    msg << describe(call.tag) << ", value " << i - call.at << ": ";
                }
                msg << (i < want.values.size() ? std::to_string(want.values[i]) : "none") << " vs "
                    << (i < got.values.size() ? std::to_string(got.values[i]) : "none")
                    << " (the last value of a block counts its broken canaries)";
                ADD_FAILURE() << msg.str();
                return false;
            }
            for (size_t k = 0; k < sources.size(); k++)
                if (!sources[k]->untouched())
                {
                    ADD_FAILURE() << name << " on " << at() << ": wrote into input " << k + 1;
                    return false;
                }
        }
    }
    return true;
}

inline std::string describe_size(const int *tag)
{
    return std::to_string(tag[0]) + "x" + std::to_string(tag[1]);
}

// A slot's case with a check of its own: check(portable table, tested table, portable routine,
// kernel); `get` picks the slot (VESK_SLOT).
template <class Get, class Check>
slot_t<table_t> custom_slot(const std::string &name, Get get, Check check)
{
    static const table_t probe{};
    return {name, offset_of(probe, get(probe)), [=](const table_t &portable, const table_t &tested) {
                return check(portable, tested, get(portable), get(tested));
            }};
}

template <class T>
const void *address(T f)
{
    return (const void *)f;
}

// ---- weights ----

// A weight record prepared by a table's set-up.
inline vesk_weight_t weight_of(const table_t &t, int denom, int scale, int offset)
{
    alignas(16) vesk_weight_t w{};
    w.i_denom = denom;
    w.i_scale = scale;
    w.i_offset = offset;
    t.weight_setup(&t, &w);
    return w;
}

// A weight of the standard's ranges from a draw: a pure offset one time in three.
inline void draw_weight(Rng &rng, int *denom, int *scale, int *offset)
{
    *denom = rng.range(0, 7);
    *scale = rng.range(-128, 127);
    *offset = rng.range(-128, 127);
    if (rng.next() % 3 == 0)
        *scale = 1 << *denom;
}

// ---- luma prediction and fetch ----

struct luma_size_t
{
    int w, h;
};
// The partitions (the `luma` slot's sizes), and for `luma_reference` also blocks of the sub-sample
// refinement, one row taller or 4 columns wider: every average kernel with odd and even heights.
constexpr luma_size_t partitions[] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
constexpr luma_size_t refinement[] = {{16, 17}, {8, 9}, {4, 5}, {20, 16}, {20, 8}, {12, 8}, {12, 4}};
inline std::vector<luma_size_t> reference_sizes()
{
    std::vector<luma_size_t> out(std::begin(partitions), std::end(partitions));
    out.insert(out.end(), std::begin(refinement), std::end(refinement));
    return out;
}

// What the wrappers' kernels read around each source row (columns before and after the block):
// the word loops of the cache-line forms up to 7 before and 12 after, the aligned SSSE3 form a
// whole 16-byte block on either side, the plain forms up to 4 after.
inline std::pair<int, int> luma_reads(const void *fn)
{
    for (const void *k : {address(vesk_mc_luma_cache64_ssse3), address(vesk_mc_luma_reference_cache64_ssse3)})
        if (fn == k)
            return {15, 15};
    for (const void *k : {address(vesk_mc_luma_cache32_mmx2), address(vesk_mc_luma_cache64_mmx2),
                          address(vesk_mc_luma_cache64_sse2), address(vesk_mc_luma_reference_cache32_mmx2),
                          address(vesk_mc_luma_reference_cache64_mmx2), address(vesk_mc_luma_reference_cache64_sse2)})
        if (fn == k)
            return {7, 12};
    return {0, 4};
}

// A luma call's planes. The frame's four planes are one allocation a multiple of 64 bytes apart,
// so the two sources of an average lie 0 or 1 byte apart modulo 64. The source area holds the
// block at the pointer (the first source in layout 1, the second in layout 0, or the only one)
// and, `apart` bytes above it, the other source's block. Unused planes point at the first.
struct luma_planes_t
{
    pixel *planes[4];
};

inline luma_planes_t luma_planes(pixel *p, intptr_t stride, intptr_t apart, int mvx, int mvy, int layout)
{
    const int q = ((mvy & 3) << 2) + (mvx & 3);
    const intptr_t offset = (intptr_t)(mvy >> 2) * stride + (mvx >> 2);
    const intptr_t down = ((mvy & 3) == 3) * stride, right = (mvx & 3) == 3;
    pixel *src1 = p, *src2 = p;
    if (q & 5)
    {
        if (layout)
            src2 = p - apart + right;
        else
            src1 = p - apart - right;
    }
    else if (!layout)
        src1 = p - apart;
    luma_planes_t out;
    pixel *first = src1 - offset - down, *second = src2 - offset - right;
    for (pixel *&pl : out.planes)
        pl = first;
    if (q & 5)
        out.planes[vesk_hpel_ref1[q]] = second;
    out.planes[vesk_hpel_ref0[q]] = first;
    return out;
}

// The weights a luma call is made with: none, scaled, a pure offset.
inline vesk_weight_t luma_weight(const table_t &t, int kind)
{
    if (kind == 1)
        return weight_of(t, 5, -37, 21);
    if (kind == 2)
        return weight_of(t, 3, 8, -20);
    alignas(16) vesk_weight_t none{};
    return none;
}

template <bool REFERENCE, class F>
bool check_luma(const std::string &name, const table_t &portable, const table_t &tested, F ref, F tst)
{
    const auto [before, after] = luma_reads(address(tst));
    const std::vector<luma_size_t> sizes =
        REFERENCE ? reference_sizes() : std::vector<luma_size_t>(std::begin(partitions), std::end(partitions));
    for (const luma_size_t &size : sizes)
    {
        const int rows = size.h + (size.h & 1);  // plain forms take rows in pairs
        area_t area;
        area.width = size.w;
        area.rows = rows;
        area.rows_before = rows + 1;  // the other source's block
        area.before = before + 1;     // which may lie a byte to the left
        area.after = after;
        const intptr_t apart = area.rows_before * area.stride;
        const intptr_t out_stride = REFERENCE ? 64 : VESK_FDEC_STRIDE;
        out_t out(out_stride, size.w == 12 ? 16 : size.w, rows);
        auto run = [&](F f, run_t &r, results_t &res) {
            const table_t &t = f == ref ? portable : tested;
            const vesk_weight_t weights[3] = {luma_weight(t, 0), luma_weight(t, 1), luma_weight(t, 2)};
            for (int frac = 0; frac < 16; frac++)
                for (int layout = 0; layout < 2; layout++)
                    for (int kind = 0; kind < 3; kind++)
                    {
                        if (!r.full && (frac * 6 + layout * 3 + kind) % 8 != r.round % 8)
                            continue;
                        const int mvx = 4 * r.rng.range(-3, 3) + (frac & 3), mvy = 4 * r.rng.range(-3, 3) + (frac >> 2);
                        const luma_planes_t pl = luma_planes(r.src(0), r.stride(0), apart, mvx, mvy, layout);
                        res.call(frac, layout, kind);
                        out.reset();
                        if constexpr (REFERENCE)
                        {
                            intptr_t stride = out.stride();
                            const pixel *p = f(out.p(), &stride, pl.planes, r.stride(0), mvx, mvy, size.w, size.h,
                                               &weights[kind]);
                            // Straight from a plane: where in it, and the plane's stride.
                            res.push(p == out.p() ? -1 : p - pl.planes[0]);
                            res.push(stride);
                            for (int y = 0; y < size.h; y++)
                                for (int x = 0; x < size.w; x++)
                                    res.push(p[y * stride + x]);
                            res.push(out.broken_canaries());
                        }
                        else
                        {
                            f(out.p(), out.stride(), pl.planes, r.stride(0), mvx, mvy, size.w, size.h, &weights[kind]);
                            out.take(res, size.w, size.h);
                        }
                    }
        };
        const std::string n = name + " " + std::to_string(size.w) + "x" + std::to_string(size.h);
        if (!check_block(n, ref, tst, {area}, run, [](const int *tag) {
                return "quarter-sample position " + std::to_string(tag[0]) + ", layout " + std::to_string(tag[1]) +
                       ", weight " + std::to_string(tag[2]);
            }))
            return false;
    }
    return true;
}

// ---- chroma ----

struct chroma_size_t
{
    int w, h;
};
constexpr chroma_size_t chroma_sizes[] = {{8, 8}, {8, 4}, {4, 8}, {4, 4}, {4, 2}, {2, 4}, {2, 2}};

// Bytes the chroma kernels read before and after those a row needs (2 w + 2 interleaved bytes).
inline std::pair<int, int> chroma_reads(const void *fn)
{
    if (fn == address(vesk_mc_chroma_mmx2))
        return {0, 2};
    if (fn == address(vesk_mc_chroma_misalign_sse2))
        return {0, 8};
    if (fn == address(vesk_mc_chroma_cache64_ssse3))
        return {6, 6};
    if (fn == address(vesk_mc_chroma_sse2) || fn == address(vesk_mc_chroma_ssse3))
        return {0, 6};
    return {0, 0};
}

template <class F>
bool check_chroma(const std::string &name, const table_t &, const table_t &, F ref, F tst)
{
    const auto [before, after] = chroma_reads(address(tst));
    for (const chroma_size_t &size : chroma_sizes)
    {
        // Strides of interleaved planes, a multiple of 16 (64-byte lines or not).
        const intptr_t stride = (&size - chroma_sizes) & 1 ? 48 : 64;
        area_t area;
        area.width = 2 * size.w + 2;
        area.rows = size.h + 1;
        area.before = before;
        area.after = after;
        area.stride = stride;
        area.align = 2;  // interleaved pairs
        // 2-wide blocks may be written 4 wide.
        out_t u(VESK_FDEC_STRIDE, size.w == 2 ? 4 : size.w, size.h), v(VESK_FDEC_STRIDE, size.w == 2 ? 4 : size.w, size.h);
        auto run = [&](F f, run_t &r, results_t &res) {
            for (int frac = 0; frac < 64; frac++)
                for (int whole = 0; whole < 3; whole++)
                {
                    if (!r.full && (frac + 64 * whole) % 24 != r.round % 24)
                        continue;
                    // Whole steps of -1, 0, 1 with the source moved against them, so the block
                    // stays where the area is.
                    const int ix = whole - 1, iy = 1 - whole;
                    const int mvx = 8 * ix + (frac & 7), mvy = 8 * iy + (frac >> 3);
                    res.call(frac, whole);
                    u.reset();
                    v.reset();
                    f(u.p(), v.p(), VESK_FDEC_STRIDE, r.src(0) - iy * stride - 2 * ix, stride, mvx, mvy, size.w,
                      size.h);
                    u.take(res, size.w, size.h);
                    v.take(res, size.w, size.h);
                }
        };
        const std::string n = name + " " + std::to_string(size.w) + "x" + std::to_string(size.h) + ", stride " +
                              std::to_string(stride);
        if (!check_block(n, ref, tst, {area}, run, [](const int *tag) {
                return "eighth-sample position (" + std::to_string(tag[0] & 7) + ", " + std::to_string(tag[0] >> 3) +
                       "), whole step " + std::to_string(tag[1] - 1);
            }))
            return false;
    }
    return true;
}

// ---- bi-prediction ----

template <class F>
bool check_bipred(const std::string &name, int size, F ref, F tst)
{
    const int w = vesk_block_width[size], h = vesk_block_height[size];
    for (intptr_t stride : {16, 40})
    {
        area_t first, second;
        first.width = second.width = w;
        first.rows = second.rows = h;
        first.stride = second.stride = stride;
        second.after = w == 4 ? 4 : 0;  // the 4-wide average reads 8 bytes of the second
        out_t out(VESK_FDEC_STRIDE, w, h);
        auto run = [&](F f, run_t &r, results_t &res) {
            const int weights[] = {32, 31, 33, -63, 127, 0, 64, r.rng.range(-63, 127)};
            for (int i = 0; i < 8; i++)
            {
                res.call(weights[i]);
                out.reset();
                f(out.p(), VESK_FDEC_STRIDE, r.src(0), stride, r.src(1), stride, weights[i]);
                out.take(res, w, h);
            }
        };
        if (!check_block(name + ", stride " + std::to_string(stride), ref, tst, {first, second}, run,
                         [](const int *tag) { return "weight " + std::to_string(tag[0]); }))
            return false;
    }
    // Every pair of samples at every weight the bi-prediction table holds: block j pairs each
    // first sample with the second j further.
    alignas(16) pixel a[16 * 16], b[16 * 16], want[16 * 16], got[16 * 16];
    for (int base = 0; base < 256; base += w * h)
        for (int j = 0; j < 256; j++)
        {
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                {
                    a[16 * y + x] = (pixel)(base + w * y + x);
                    b[16 * y + x] = (pixel)(base + w * y + x + j);
                }
            for (int weight = -63; weight <= 127; weight++)
            {
                ref(want, 16, a, 16, b, 16, weight);
                tst(got, 16, a, 16, b, 16, weight);
                for (int y = 0; y < h; y++)
                    if (memcmp(want + 16 * y, got + 16 * y, (size_t)w))
                    {
                        ADD_FAILURE() << name << " at weight " << weight << ", samples " << (int)a[16 * y] << " and "
                                      << (int)b[16 * y] << " .. of row " << y;
                        return false;
                    }
            }
        }
    return true;
}

// ---- explicit weighting ----

// The bytes a weighting kernel of table entry e may read and write a row: 2-wide blocks 4, 12-wide
// blocks 16 (the 16-wide kernel stands in), else the width; odd row counts one row more.
inline int weight_width(int e) { return e == 0 ? 2 : 4 * e; }
inline int weight_allowed(int e) { return e == 0 ? 4 : e == 3 ? 16 : 4 * e; }

// A table (set-up and kernel tables) against the portable one: weighted blocks of every width
// and odd and even heights, from a source and in place, then every weight of the standard's
// ranges on every sample value.
inline bool check_weighting(const std::string &name, const table_t &portable, const table_t &tested, bool offsets,
                            bool sweep)
{
    for (int e = 0; e < VESK_WEIGHT_WIDTHS; e++)
        for (int h : {8, 5})
        {
            const int w = weight_width(e), allowed = weight_allowed(e), rows = h + (h & 1);
            area_t area;
            area.width = w;
            area.after = allowed - w;
            area.rows = rows;
            area.stride = 40;
            out_t out(VESK_FDEC_STRIDE, allowed, rows);
            auto run = [&](const table_t *t, run_t &r, results_t &res) {
                for (int k = 0; k < 6; k++)
                {
                    int denom, scale, offset;
                    draw_weight(r.rng, &denom, &scale, &offset);
                    const vesk_weight_t wt = weight_of(*t, denom, scale, offset);
                    res.call(denom, scale, offset, k & 1);
                    out.reset();
                    if (k & 1)
                    {
                        // In place, as after an interpolation.
                        for (int y = 0; y < rows; y++)
                            memcpy(out.p() + y * out.stride(), r.src(0) + y * r.stride(0), (size_t)allowed);
                        wt.weight_table[e](out.p(), out.stride(), out.p(), out.stride(), &wt, h);
                    }
                    else
                        wt.weight_table[e](out.p(), out.stride(), r.src(0), r.stride(0), &wt, h);
                    out.take(res, w, h);
                }
            };
            if (!check_block(name + " width " + std::to_string(w) + "x" + std::to_string(h), &portable, &tested, {area},
                             run, [](const int *tag) {
                                 return "denominator " + std::to_string(tag[0]) + ", scale " + std::to_string(tag[1]) +
                                        ", offset " + std::to_string(tag[2]) + (tag[3] ? ", in place" : "");
                             }))
                return false;
        }
    if (!sweep)
        return true;
    // Every weight on every sample: each value 0..255 once in a block of each width; the portable
    // weighting of one 16x16 block gives the value each sample must become. The offset tables
    // serve the pure offsets (scale 1 << denom), the weight table every other scale. Widths 4 and
    // 16 take every weight (their chunks are those of every kernel: 4-wide rows in pairs, 8 and
    // 16 bytes), the others a share of them.
    constexpr int STRIDE = 24, ROWS = 130;
    alignas(16) pixel all[256], want[256], src[VESK_WEIGHT_WIDTHS][STRIDE * ROWS], got[STRIDE * ROWS];
    for (int i = 0; i < 256; i++)
        all[i] = (pixel)i;
    int rows[VESK_WEIGHT_WIDTHS];
    for (int e = 0; e < VESK_WEIGHT_WIDTHS; e++)
    {
        const int w = weight_width(e);
        rows[e] = (256 + w - 1) / w + 1;
        for (int i = 0; i < w * rows[e]; i++)
            src[e][(i / w) * STRIDE + i % w] = (pixel)i;
    }
    for (int denom = 0; denom < 8; denom++)
        for (int scale = offsets ? 1 << denom : -128; scale < (offsets ? (1 << denom) + 1 : 128); scale++)
            for (int offset = -128; offset < 128; offset++)
            {
                if (!offsets && scale == 1 << denom)
                    continue;
                const vesk_weight_t wp = weight_of(portable, denom, scale, offset);
                const vesk_weight_t wt = weight_of(tested, denom, scale, offset);
                wp.weight_table[4](want, 16, all, 16, &wp, 16);
                for (int e = 0; e < VESK_WEIGHT_WIDTHS; e++)
                {
                    if (e != 1 && e != 4 && !offsets && (scale * 3 + offset) % 17)
                        continue;
                    const int w = weight_width(e);
                    wt.weight_table[e](got, STRIDE, src[e], STRIDE, &wt, rows[e]);
                    for (int y = 0; y < rows[e]; y++)
                        for (int x = 0; x < w; x++)
                        {
                            const pixel s = src[e][y * STRIDE + x], g = got[y * STRIDE + x];
                            if (g != want[s])
                            {
                                ADD_FAILURE() << name << " width " << w << ": denominator " << denom << ", scale "
                                              << scale << ", offset " << offset << ", sample " << (int)s << ": "
                                              << (int)want[s] << " vs " << (int)g;
                                return false;
                            }
                        }
                }
            }
    return true;
}

// ---- half-sample filter ----

// The sample pattern whose vertical sums alternate between their extremes column by column: rows
// white, black, white, white, black, white (period 6), inverted in every column of the same shape.
// With `lo`/`hi` near black and white instead of at them.
inline painter_t halfpel_extreme(int lo, int hi, bool inverse)
{
    return [=](source_t &s, int) {
        static const bool shape[6] = {true, false, true, true, false, true};
        s.paint([=](int x, int y) {
            const bool white = shape[((x % 6) + 6) % 6] == shape[((y % 6) + 6) % 6];
            return white != inverse ? hi : lo;
        });
    };
}

template <class F>
bool check_halfpel(const std::string &name, const table_t &, const table_t &, F ref, F tst)
{
    // The driver's alignment and the steps of its vertical and centre kernels.
    const bool mmx2 = address(tst) == address(vesk_mc_halfpel_filter_mmx2);
    const bool slow = address(tst) == address(vesk_mc_halfpel_filter_sse2slow);
    const int align = mmx2 ? 8 : 16, step_v = mmx2 || slow ? 8 : 16, step_h = mmx2 ? 8 : 16;
    const std::vector<std::pair<const char *, painter_t>> painters = {
        {"the half-sample extreme", halfpel_extreme(0, 255, false)},
        {"the half-sample extreme inverted", halfpel_extreme(0, 255, true)},
        {"near the half-sample extreme", halfpel_extreme(3, 252, false)}};
    constexpr intptr_t S = 128;
    constexpr int H = 5;
    auto up = [](int v, int unit) { return (v + unit - 1) / unit * unit; };
    for (int r = 0; r < 16; r++)
        for (int width : {8, 21, 40})
        {
            // Columns relative to the span's first: the aligned start (-r16), what the drivers
            // may read and write (common/mc.h), what each writes.
            const int aligned = up(width + r, 16);
            area_t area;
            area.width = aligned;
            area.before = 16;
            area.after = 16;
            area.rows_before = 2;
            area.rows = H + 3;
            area.stride = S;
            area.align = 16;
            const int ra = r % align, start_v = -ra, end_v = -ra + up(width + ra, step_v);
            const int end_h = -ra + up(width + ra, step_h);
            const int allow_before = std::max(r, 2), allow_after = std::max(aligned - r, width + 3);
            out_t oh(S, allow_after, H, allow_before, r), ov(S, allow_after, H, allow_before, r),
                oc(S, allow_after, H, allow_before, r);
            const int scratch = 16 + aligned;  // entries
            guarded_t buf_mem((size_t)scratch * 2);
            auto run = [&](F f, run_t &run_args, results_t &res) {
                int16_t *buf = run_args.round & 1 ? (int16_t *)buf_mem.begin()
                                                  : (int16_t *)(buf_mem.end() - (size_t)scratch * 2);
                for (out_t *o : {&oh, &ov, &oc})
                    o->reset();
                res.call(r, width);
                f(oh.p(), ov.p(), oc.p(), run_args.src(0) + r, S, width, H, buf);
                oh.take(res, 0, std::min(width, end_h + 0), H);
                ov.take(res, std::max(-2, start_v), std::min(width + 3, end_v), H);
                // The centre where the sums it takes were written for the row.
                oc.take(res, std::max(0, start_v + 2), std::min(width, end_v - 3), H);
            };
            const std::string n = name + " width " + std::to_string(width) + " at " + std::to_string(r) + " mod 16";
            if (!check_block(n, ref, tst, {area}, run,
                             [](const int *tag) { return "width " + std::to_string(tag[1]); }, painters))
                return false;
        }
    return true;
}

// ---- copies and prefetches ----

template <class F>
bool check_copy(const std::string &name, int w, int h, int align, F ref, F tst)
{
    for (intptr_t stride : {32, 64})
    {
        area_t area;
        area.width = w;
        area.rows = h;
        area.stride = stride;
        area.align = align;
        out_t out(VESK_FDEC_STRIDE, w, h);
        auto run = [&](F f, run_t &r, results_t &res) {
            res.call(w, h);
            f(out.p(), VESK_FDEC_STRIDE, r.src(0), stride, h);
            out.take(res, w, h);
        };
        if (!check_block(name + ", stride " + std::to_string(stride), ref, tst, {area}, run, describe_size))
            return false;
    }
    return true;
}

// The prefetches read nothing that could fault and write nothing: their sources allow no byte,
// and lie against the guard pages while the hints point past them.
template <class F, class Call>
bool check_prefetch(const std::string &name, int sources, F ref, F tst, Call call)
{
    area_t none;
    none.width = 0;
    none.rows = 1;
    auto run = [&](F f, run_t &r, results_t &res) {
        for (int mb_x = 0; mb_x < 4; mb_x++)
            for (intptr_t stride : {64, 416})
            {
                res.call(mb_x, (int)stride);
                call(f, r.src(0), r.src(sources - 1), stride, mb_x);
            }
    };
    return check_block(name, ref, tst, std::vector<area_t>((size_t)sources, none), run,
                       [](const int *tag) { return "column " + std::to_string(tag[0]) + ", stride " + std::to_string(tag[1]); });
}

// ---- the slots ----

inline std::vector<slot_t<table_t>> mc_block_slots()
{
    std::vector<slot_t<table_t>> slots;
    slots.push_back(custom_slot("luma", VESK_SLOT(luma), [](const table_t &p, const table_t &t, auto ref, auto tst) {
        return check_luma<false>("luma", p, t, ref, tst);
    }));
    slots.push_back(custom_slot("luma_reference", VESK_SLOT(luma_reference),
                                [](const table_t &p, const table_t &t, auto ref, auto tst) {
                                    return check_luma<true>("luma_reference", p, t, ref, tst);
                                }));
    slots.push_back(custom_slot("chroma", VESK_SLOT(chroma), [](const table_t &p, const table_t &t, auto ref, auto tst) {
        return check_chroma("chroma", p, t, ref, tst);
    }));
    slots.push_back(custom_slot("halfpel_filter", VESK_SLOT(halfpel_filter),
                                [](const table_t &p, const table_t &t, auto ref, auto tst) {
                                    return check_halfpel("halfpel_filter", p, t, ref, tst);
                                }));
    for (int size = 0; size < VESK_BIPRED_SIZES; size++)
    {
        const std::string n = "bipred_avg " + std::to_string(vesk_block_width[size]) + "x" +
                              std::to_string(vesk_block_height[size]);
        slots.push_back(custom_slot(n, VESK_SLOT(bipred_avg[size]), [n, size](const table_t &, const table_t &,
                                                                           auto ref, auto tst) {
            return check_bipred(n, size, ref, tst);
        }));
    }
    for (int size : {VESK_BLOCK_16X16, VESK_BLOCK_8X8, VESK_BLOCK_4X4})
    {
        const int w = vesk_block_width[size], h = vesk_block_height[size];
        const std::string n = "copy " + std::to_string(w) + "x" + std::to_string(h);
        // The 16x16 copy runs between macroblock buffers and frame rows at macroblock positions.
        slots.push_back(custom_slot(n, VESK_SLOT(copy[size]), [=](const table_t &, const table_t &, auto ref, auto tst) {
            return check_copy(n, w, h, w == 16 ? 16 : 1, ref, tst);
        }));
    }
    slots.push_back(custom_slot("copy_16x16_unaligned", VESK_SLOT(copy_16x16_unaligned),
                                [](const table_t &, const table_t &, auto ref, auto tst) {
                                    return check_copy("copy_16x16_unaligned", 16, 16, 1, ref, tst);
                                }));
    slots.push_back(custom_slot("prefetch_fenc", VESK_SLOT(prefetch_fenc),
                                [](const table_t &, const table_t &, auto ref, auto tst) {
                                    return check_prefetch("prefetch_fenc", 2, ref, tst,
                                                          [](auto f, pixel *y, pixel *uv, intptr_t s, int mb_x) {
                                                              f(y, s, uv, s / 2, mb_x);
                                                          });
                                }));
    slots.push_back(custom_slot("prefetch_reference", VESK_SLOT(prefetch_reference),
                                [](const table_t &, const table_t &, auto ref, auto tst) {
                                    return check_prefetch("prefetch_reference", 1, ref, tst,
                                                          [](auto f, pixel *p, pixel *, intptr_t s, int mb_x) {
                                                              f(p, s, mb_x & 1);
                                                          });
                                }));
    // The weighting set-up and the three tables go together: each table prepares its own words.
    const table_t probe{};
    const std::pair<const char *, size_t> weighting[] = {
        {"weight_setup", offset_of(probe, probe.weight_setup)},
        {"weight_table", offset_of(probe, probe.weight_table)},
        {"offset_add_table", offset_of(probe, probe.offset_add_table)},
        {"offset_sub_table", offset_of(probe, probe.offset_sub_table)}};
    for (auto [name, offset] : weighting)
    {
        // A new set-up comes with a new weight table, whose check sweeps every weight.
        const bool offsets = name[0] == 'o', sweep = name != std::string("weight_setup");
        slots.push_back({name, offset, [name, offsets, sweep](const table_t &portable, const table_t &tested) {
                             return check_weighting(name, portable, tested, offsets, sweep);
                         }});
    }
    return slots;
}

// The slots each level fills.
inline std::vector<filled_t> mc_block_filled()
{
    std::vector<std::string> bipred8, bipred5;
    for (int size = 0; size < 8; size++)
        (size < 5 ? bipred5 : bipred8)
            .push_back("bipred_avg " + std::to_string(vesk_block_width[size]) + "x" + std::to_string(vesk_block_height[size]));
    bipred8.insert(bipred8.begin(), bipred5.begin(), bipred5.end());
    auto join = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const uint32_t FAST = CPU_SSE2 | VESK_CPU_SSE2_FAST;
    return {
        {CPU_MMX, 0, {"copy 16x16", "copy 8x8", "copy 4x4", "copy_16x16_unaligned"}},
        {CPU_MMX2, CPU_MMX,
         join(bipred8, {"luma", "luma_reference", "chroma", "halfpel_filter", "weight_setup", "weight_table",
                        "offset_add_table", "offset_sub_table", "prefetch_fenc", "prefetch_reference"})},
        {CPU_MMX2 | VESK_CPU_CACHE32, CPU_MMX2, {"luma", "luma_reference"}},
        {CPU_MMX2 | VESK_CPU_CACHE64, CPU_MMX2, {"luma", "luma_reference"}},
        {CPU_SSE2 | VESK_CPU_SSE2_SLOW, CPU_MMX2, {"halfpel_filter"}},
        {CPU_SSE2, CPU_SSE2 | VESK_CPU_SSE2_SLOW,
         join(bipred5, {"copy 16x16", "chroma", "halfpel_filter", "weight_table", "offset_add_table", "offset_sub_table"})},
        {FAST, CPU_SSE2, {"luma", "luma_reference"}},
        {FAST | VESK_CPU_CACHE64, FAST, {"luma", "luma_reference"}},
        {FAST | VESK_CPU_SSE_MISALIGN, FAST, {"luma_reference", "chroma", "halfpel_filter"}},
        {CPU_SSSE3, CPU_SSE3, join(bipred8, {"chroma", "halfpel_filter"})},
        {CPU_SSSE3 | VESK_CPU_CACHE64, CPU_SSSE3, {"luma", "luma_reference", "chroma", "weight_setup", "weight_table"}},
    };
}

} // namespace vesk_mc_check

#endif
