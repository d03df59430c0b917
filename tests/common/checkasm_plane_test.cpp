// The kernel checker on the picture-level slots of the motion-compensation table: every kernel
// against its portable routine over the sizes the encoder meets and the edges of its buffers.
// Each source and destination lies in memory between inaccessible pages, against the page after
// it as far as its alignment allows (a read past what the routine reads faults), and every byte
// of that memory is compared after the call (a write past the destination, or into a source,
// differs). Widths run 2..64 (pairs, bytes or columns) with heights up to 1080.
#include <gtest/gtest.h>

#include "tests/common/checkasm.h"
#include "tests/common/checkasm_plane.h"

namespace {

using namespace vesk_check;
using table_t = vesk_mc_functions_t;

intptr_t round16(intptr_t x) { return (x + 15) & ~(intptr_t)15; }

// ---- memory ----

// The bytes that `rows` rows of `width` bytes at `stride` cover, from the first row's start.
struct span_t
{
    intptr_t lo, hi;
};
span_t span(intptr_t width, int rows, intptr_t stride)
{
    const intptr_t last = (intptr_t)(rows - 1) * stride;
    return {std::min<intptr_t>(0, last), std::max<intptr_t>(0, last) + width};
}

// An area in guarded memory, aligned to `align`: against the page after it, or `offset` bytes
// after the page before it. The bytes from 64 before it to 64 after it take the patterns, the
// rest of the memory a constant.
struct area_t
{
    guarded_t mem;
    pixel *p;
    pixel *lo, *hi;  // the patterned bytes
    area_t(span_t s, int align, bool at_end = true, int offset = 0) : mem((size_t)(s.hi - s.lo + 128))
    {
        const uintptr_t first = (uintptr_t)mem.begin() - s.lo + offset, last = (uintptr_t)mem.end() - s.hi;
        const uintptr_t a = (uintptr_t)align;
        p = (pixel *)(at_end ? last / a * a : (first + a - 1) / a * a);
        lo = std::max(mem.begin(), p + s.lo - 64);
        hi = std::min(mem.end(), p + s.hi + 64);
    }
    template <class T>
    T *as() const
    {
        return (T *)p;
    }
};

// Byte patterns: random, all 255, 0 and 255 alternating, real pixels.
constexpr int PATTERNS = 4;
void fill(area_t &a, int pattern, uint32_t seed)
{
    static const std::vector<pixel> real = read_luma(QCIF, QCIF_W, QCIF_H, 0);
    Rng rng{seed};
    memset(a.mem.begin(), 0x5a, a.mem.size());
    for (pixel *m = a.lo; m < a.hi; m++)
    {
        const size_t i = (size_t)(m - a.mem.begin());
        *m = (pixel)(pattern == 1   ? 255
                     : pattern == 2 ? (i & 1) * 255
                     : pattern == 3 && !real.empty() ? real[i % real.size()]
                                                      : rng.next());
    }
}

// Calls `call(kernel)` for the portable routine (false) and the kernel (true) on the same
// contents of `areas` (filled by each pattern below `patterns`, or by `prepare`) and compares
// every byte of them afterwards; reports the first difference.
template <class Call>
bool same(const std::string &what, const std::vector<area_t *> &areas, Call call, int patterns = PATTERNS,
          const std::function<void(int pattern)> &prepare = nullptr)
{
    catch_faults();
    for (int pattern = 0; pattern < patterns; pattern++)
    {
        std::vector<uint8_t> out[2];
        for (int k = 0; k < 2; k++)
        {
            uint32_t seed = 7;
            for (area_t *a : areas)
                fill(*a, pattern, seed++);
            if (prepare)
                prepare(pattern);
            snprintf(fault_note(), 512, "kernel checker: %s faulted (%s, pattern %d)\n", what.c_str(),
                     k ? "kernel" : "portable", pattern);
            call(k == 1);
            fault_note()[0] = 0;
            for (area_t *a : areas)
                out[k].insert(out[k].end(), a->mem.begin(), a->mem.end());
        }
        if (out[0] != out[1])
        {
            size_t i = 0;
            while (out[0][i] == out[1][i])
                i++;
            size_t area = 0, at = i;
            while (at >= areas[area]->mem.size())
                at -= areas[area++]->mem.size();
            ADD_FAILURE() << what << ", pattern " << pattern << ": area " << area << " byte "
                          << (intptr_t)(areas[area]->mem.begin() + at - areas[area]->p) << " from its pointer is "
                          << (int)out[1][i] << ", the portable routine leaves " << (int)out[0][i];
            return false;
        }
    }
    return true;
}

template <class F>
F pick(const table_t &portable, const table_t &tested, F table_t::*member, bool kernel)
{
    return (kernel ? tested : portable).*member;
}

std::string size_name(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

std::vector<int> widths_2_to_64(std::initializer_list<int> more)
{
    std::vector<int> w;
    for (int i = 2; i <= 64; i++)
        w.push_back(i);
    w.insert(w.end(), more);
    return w;
}

// Heights: a few short ones with every pattern and every pair of strides, and 1080 with random
// bytes and every third pair.
struct height_t
{
    int rows, patterns;
    bool takes(int strides_index) const { return rows <= 17 || strides_index % 3 == 0; }
};
const height_t heights[] = {{1, PATTERNS}, {2, PATTERNS}, {3, PATTERNS}, {17, PATTERNS}, {1080, 1}};

// ---- plane copy and chroma interleave (imported pictures), deinterleave ----

bool check_plane_copy(const table_t &portable, const table_t &tested)
{
    for (int w : widths_2_to_64({255, 256, 257, 271, 272, 300, 719}))
        for (const height_t &h : heights)
        {
            if (w > 64 && h.rows > 17)
                continue;
            // Source: packed, odd, padded, bottom row first; destination: frame rows or any.
            int pair = 0;
            for (intptr_t ss : {(intptr_t)w, (intptr_t)w + 1, round16(w) + 16, -(intptr_t)w - 3})
                for (intptr_t ds : {round16(w + 64), (intptr_t)w + 7})
                {
                    if (!h.takes(pair++))
                        continue;
                    area_t src(span(w, h.rows, ss), 1), dst(span(w, h.rows, ds), ds % 16 ? 1 : 16, ds % 16 == 0, 5);
                    const std::string what = "plane_copy " + size_name(w, h.rows) + ", strides " +
                                             std::to_string(ds) + "/" + std::to_string(ss);
                    if (!same(what, {&src, &dst}, [&](bool k) {
                            pick(portable, tested, &table_t::plane_copy, k)(dst.p, ds, src.p, ss, w, h.rows);
                        }, h.patterns))
                        return false;
                }
        }
    area_t src(span(1927, 1080, 1927), 1), dst(span(1927, 1080, 2000), 16);
    return same("plane_copy 1927x1080", {&src, &dst}, [&](bool k) {
        pick(portable, tested, &table_t::plane_copy, k)(dst.p, 2000, src.p, 1927, 1927, 1080);
    }, 1);
}

bool check_plane_interleave(const table_t &portable, const table_t &tested)
{
    struct strides_t
    {
        intptr_t u, v;
    };
    for (int w : widths_2_to_64({100, 176, 960}))
        for (const height_t &h : heights)
        {
            if (w > 64 && h.rows > 17)
                continue;
            const intptr_t r = round16(w) + 16;
            int pair = 0;
            for (strides_t s : {strides_t{w, w}, strides_t{w + 1, w + 9}, strides_t{r, r}, strides_t{-w - 2, -w - 2}})
                for (intptr_t ds : {round16(2 * w + 64), 2 * (intptr_t)w + 3})
                {
                    if (!h.takes(pair++))
                        continue;
                    area_t u(span(w, h.rows, s.u), 1), v(span(w, h.rows, s.v), 1);
                    area_t dst(span(2 * w, h.rows, ds), ds % 16 ? 1 : 16, ds % 16 == 0, 3);
                    const std::string what = "plane_interleave " + size_name(w, h.rows) + ", strides " +
                                             std::to_string(ds) + "/" + std::to_string(s.u) + "/" +
                                             std::to_string(s.v);
                    if (!same(what, {&u, &v, &dst}, [&](bool k) {
                            pick(portable, tested, &table_t::plane_interleave, k)(dst.p, ds, u.p, s.u, v.p, s.v, w,
                                                                                  h.rows);
                        }, h.patterns))
                        return false;
                }
        }
    return true;
}

bool check_plane_deinterleave(const table_t &portable, const table_t &tested)
{
    for (int w : widths_2_to_64({176, 960}))
        for (const height_t &h : heights)
        {
            if (w > 64 && h.rows > 17)
                continue;
            // Source: frame rows (16-byte aligned), or any.
            int pair = 0;
            for (intptr_t ss : {round16(2 * w + 64), 2 * (intptr_t)w + 1})
                for (intptr_t ds : {(intptr_t)w, (intptr_t)w + 5})
                {
                    if (!h.takes(pair++))
                        continue;
                    area_t src(span(2 * w, h.rows, ss), ss % 16 ? 1 : 16);
                    area_t u(span(w, h.rows, ds), 1), v(span(w, h.rows, ds), 1, false, 1);
                    const std::string what = "plane_deinterleave " + size_name(w, h.rows) + ", strides " +
                                             std::to_string(ds) + "/" + std::to_string(ss);
                    if (!same(what, {&src, &u, &v}, [&](bool k) {
                            pick(portable, tested, &table_t::plane_deinterleave, k)(u.p, ds, v.p, ds, src.p, ss, w,
                                                                                    h.rows);
                        }, h.patterns))
                        return false;
                }
        }
    return true;
}

// ---- chroma blocks of a macroblock ----

// Frame chroma rows at a macroblock are 16-byte aligned; the blocks of the buffers are too.
const intptr_t frame_strides[] = {16, 32, 48, 416};

bool check_uv_store(const table_t &portable, const table_t &tested)
{
    for (intptr_t ds : frame_strides)
        for (bool end : {true, false})
        {
            area_t fdec(span(32, 8, VESK_FDEC_STRIDE), 16), dst(span(16, 8, ds), 16, end);
            if (!same("uv_store_8x8x2, stride " + std::to_string(ds), {&fdec, &dst}, [&](bool k) {
                    pick(portable, tested, &table_t::uv_store_8x8x2, k)(dst.p, ds, fdec.p, fdec.p + 16);
                }))
                return false;
        }
    return true;
}

bool check_uv_load(const char *name, decltype(&table_t::uv_load_fenc_8x8x2) member, const table_t &portable,
                   const table_t &tested)
{
    const int stride = member == &table_t::uv_load_fenc_8x8x2 ? VESK_FENC_STRIDE : VESK_FDEC_STRIDE;
    for (intptr_t ss : frame_strides)
        for (bool end : {true, false})
        {
            area_t src(span(16, 8, ss), 16, end), dst(span(stride, 8, stride), 16);
            if (!same(std::string(name) + ", stride " + std::to_string(ss), {&src, &dst}, [&](bool k) {
                    pick(portable, tested, member, k)(dst.p, src.p, ss);
                }))
                return false;
        }
    return true;
}

// ---- aligned copy and clear ----

std::vector<size_t> aligned_sizes()
{
    std::vector<size_t> sizes;
    for (size_t s = 0; s <= 520; s++)
        sizes.push_back(s);
    sizes.insert(sizes.end(), {4096 + 48, 100000});
    return sizes;
}

bool check_copy_aligned(const table_t &portable, const table_t &tested)
{
    for (size_t size : aligned_sizes())
    {
        area_t src(span((intptr_t)size, 1, 0), 16), dst(span((intptr_t)size, 1, 0), 16);
        bool returned = true;
        if (!same("copy_aligned of " + std::to_string(size), {&src, &dst}, [&](bool k) {
                returned &= pick(portable, tested, &table_t::copy_aligned, k)(dst.p, src.p, size) == dst.p;
            }, 2))
            return false;
        if (!returned)
        {
            ADD_FAILURE() << "copy_aligned of " << size << " does not return its destination";
            return false;
        }
    }
    return true;
}

bool check_zero_aligned(const table_t &portable, const table_t &tested)
{
    for (size_t size : aligned_sizes())
    {
        area_t dst(span((intptr_t)size, 1, 0), 16);
        if (!same("zero_aligned of " + std::to_string(size), {&dst}, [&](bool k) {
                pick(portable, tested, &table_t::zero_aligned, k)(dst.p, size);
            }, 1))
            return false;
    }
    return true;
}

// ---- integral images ----

// Strides in entries (and pixel bytes): multiples of 16, as the frame's are; the last one a
// frame's of 352 columns.
const intptr_t integral_strides[] = {16, 32, 48, 64, 416};

// The horizontal form over every row of a plane, onto running sums starting from a random row.
// White rows wrap the 16-bit running sums after 33 (8 wide) or 65 rows (4 wide).
bool check_integral_h(const char *name, decltype(&table_t::integral_h4) member, const table_t &portable,
                      const table_t &tested)
{
    for (intptr_t s : integral_strides)
        for (const height_t &h : heights)
        {
            if (s > 64 && h.rows > 17)
                continue;
            for (int rows : {h.rows, h.rows == 17 ? 70 : 0})
            {
                if (!rows)
                    continue;
                area_t pix(span(s, rows, s), 16), sums(span(2 * s, rows + 1, 2 * s), 16);
                const std::string what = std::string(name) + " " + size_name((int)s, rows);
                if (!same(what, {&pix, &sums}, [&](bool k) {
                        auto f = pick(portable, tested, member, k);
                        for (int y = 0; y < rows; y++)
                            f(sums.as<uint16_t>() + (y + 1) * s, pix.p + y * s, s);
                    }, rows > 70 ? 2 : PATTERNS))
                    return false;
            }
        }
    return true;
}

// The vertical forms on rows of random running sums, 8 rows behind as the frame calls them.
bool check_integral_v(bool four, const table_t &portable, const table_t &tested)
{
    for (intptr_t s : integral_strides)
        for (int rows : {9, 12, 40})
        {
            area_t sum8(span(2 * s, rows, 2 * s), 16), sum4(span(2 * s, rows, 2 * s), 16);
            const std::string what = std::string(four ? "integral_v4 " : "integral_v8 ") + size_name((int)s, rows);
            if (!same(what, {&sum8, &sum4}, [&](bool k) {
                    for (int y = 0; y + 8 < rows; y++)
                        if (four)
                            pick(portable, tested, &table_t::integral_v4, k)(sum8.as<uint16_t>() + y * s,
                                                                             sum4.as<uint16_t>() + y * s, s);
                        else
                            pick(portable, tested, &table_t::integral_v8, k)(sum8.as<uint16_t>() + y * s, s);
                }))
                return false;
        }
    return true;
}

// ---- half-resolution planes ----

// Widths are multiples of 8 (half a luma width of whole macroblocks); the source holds rows
// 0 .. 2 height and columns 0 .. 2 width, as the frame provides them.
bool check_lowres(const table_t &portable, const table_t &tested)
{
    std::vector<int> widths;
    for (int w = 8; w <= 64; w += 8)
        widths.push_back(w);
    widths.insert(widths.end(), {176, 360});
    for (int w : widths)
        for (int h : {1, 2, 3, 9, 36})
            for (intptr_t extra : {0, 16, 48})
            {
                const intptr_t ss = round16(2 * w + 1) + extra, ds = round16(w) + 2 * extra;
                area_t src(span(2 * w + 1, 2 * h + 1, ss), 16);
                area_t d0(span(w, h, ds), 16), dh(span(w, h, ds), 16), dv(span(w, h, ds), 16), dc(span(w, h, ds), 16);
                const std::string what = "lowres_build " + size_name(w, h) + ", strides " + std::to_string(ss) +
                                         "/" + std::to_string(ds);
                if (!same(what, {&src, &d0, &dh, &dv, &dc}, [&](bool k) {
                        pick(portable, tested, &table_t::lowres_build, k)(src.p, d0.p, dh.p, dv.p, dc.p, ss, ds, w, h);
                    }))
                    return false;
            }
    return true;
}

// ---- macroblock-tree propagation ----

// Inputs of a row of `len` macroblocks, each array with the 3 entries of slack after it that
// the slot allows to be read; kinds of values by `kind`.
struct mbtree_row_t
{
    int len;
    area_t in[4];  // propagate_in, intra, inter, inv_qscale
    area_t out;
    explicit mbtree_row_t(int n)
        : len(n), in{area_t(span(2 * (n + 3), 1, 0), 2), area_t(span(2 * (n + 3), 1, 0), 2),
                     area_t(span(2 * (n + 3), 1, 0), 2), area_t(span(2 * (n + 3), 1, 0), 2)},
          out(span(4 * (n + 3), 1, 0), 16)
    {
    }
    void prepare(int kind)
    {
        Rng rng{(uint32_t)(kind * 977 + len)};
        uint16_t *prop = in[0].as<uint16_t>(), *intra = in[1].as<uint16_t>(), *inter = in[2].as<uint16_t>(),
                 *inv = in[3].as<uint16_t>();
        for (int i = 0; i < len + 3; i++)
        {
            const uint16_t r = (uint16_t)rng.next(), flags = (uint16_t)(rng.next() << 14);
            switch (kind)
            {
            case 0:  // anything the types hold
                prop[i] = r;
                intra[i] = (uint16_t)std::max<uint32_t>(rng.next() & 0xffff, 1);
                inter[i] = (uint16_t)rng.next();
                inv[i] = (uint16_t)rng.next();
                break;
            case 1:  // the ends: the clipped intra cost, the largest scale, no inter cost
                prop[i] = 0xffff;
                intra[i] = 0xffff;
                inter[i] = (uint16_t)(i % 3 ? flags : 0);
                inv[i] = (uint16_t)(i & 1 ? 0xffff : 0xfffe);
                break;
            case 2:  // around 32768, where a signed multiply turns negative
                prop[i] = r;
                intra[i] = (uint16_t)(32766 + r % 4);
                inter[i] = (uint16_t)(flags | (r % 3 ? r % 0x4000 : 0));
                inv[i] = (uint16_t)(32766 + (r >> 4) % 4);
                break;
            case 3:  // inter cost equal to the intra cost, or above it (a negative result)
                intra[i] = (uint16_t)(1 + r % 0x3fff);
                inter[i] = (uint16_t)(flags | (i & 1 ? intra[i] : 0x3fff));
                prop[i] = (uint16_t)rng.next();
                inv[i] = (uint16_t)rng.next();
                break;
            default:  // the usual: costs of a few thousand, inter below intra, scales near 256
                intra[i] = (uint16_t)(1 + r % 20000);
                inter[i] = (uint16_t)(flags | (rng.next() % intra[i]));
                prop[i] = (uint16_t)(rng.next() % 4000);
                inv[i] = (uint16_t)(150 + rng.next() % 300);
                break;
            }
        }
    }
};

bool check_mbtree(const table_t &portable, const table_t &tested)
{
    std::vector<int> lens;
    for (int n = 1; n <= 40; n++)
        lens.push_back(n);
    lens.push_back(120);
    for (int n : lens)
    {
        mbtree_row_t row(n);
        for (int kind = 0; kind < 5; kind++)
        {
            const std::string what = "mbtree_propagate of " + std::to_string(n) + ", values " + std::to_string(kind);
            int *out = row.out.as<int>();
            if (!same(what, {&row.in[0], &row.in[1], &row.in[2], &row.in[3], &row.out}, [&](bool k) {
                    pick(portable, tested, &table_t::mbtree_propagate, k)(
                        out, row.in[0].as<uint16_t>(), row.in[1].as<uint16_t>(), row.in[2].as<uint16_t>(),
                        row.in[3].as<uint16_t>(), n);
                    // The slack after the row may hold anything.
                    for (int i = n; i < n + 3; i++)
                        out[i] = 0;
                }, 1, [&](int) { row.prepare(kind); }))
                return false;
        }
    }
    return true;
}

// ---- the family ----

template <class F>
slot_t<table_t> plane_slot(const char *name, F table_t::*member,
                           std::function<bool(const table_t &, const table_t &)> check)
{
    static const table_t probe{};
    return {name, offset_of(probe, probe.*member), std::move(check)};
}

// A slot whose check is given the slot's name and member.
template <class F, class Check>
slot_t<table_t> named_slot(const char *name, F table_t::*member, Check check)
{
    return plane_slot(name, member, [=](const table_t &p, const table_t &t) { return check(name, member, p, t); });
}

std::vector<slot_t<table_t>> plane_slots()
{
    return {
        plane_slot("plane_copy", &table_t::plane_copy, check_plane_copy),
        plane_slot("plane_interleave", &table_t::plane_interleave, check_plane_interleave),
        plane_slot("plane_deinterleave", &table_t::plane_deinterleave, check_plane_deinterleave),
        plane_slot("uv_store_8x8x2", &table_t::uv_store_8x8x2, check_uv_store),
        named_slot("uv_load_fenc_8x8x2", &table_t::uv_load_fenc_8x8x2, check_uv_load),
        named_slot("uv_load_fdec_8x8x2", &table_t::uv_load_fdec_8x8x2, check_uv_load),
        plane_slot("copy_aligned", &table_t::copy_aligned, check_copy_aligned),
        plane_slot("zero_aligned", &table_t::zero_aligned, check_zero_aligned),
        named_slot("integral_h4", &table_t::integral_h4, check_integral_h),
        named_slot("integral_h8", &table_t::integral_h8, check_integral_h),
        plane_slot("integral_v4", &table_t::integral_v4,
                   [](const table_t &p, const table_t &t) { return check_integral_v(true, p, t); }),
        plane_slot("integral_v8", &table_t::integral_v8,
                   [](const table_t &p, const table_t &t) { return check_integral_v(false, p, t); }),
        plane_slot("lowres_build", &table_t::lowres_build, check_lowres),
        plane_slot("mbtree_propagate", &table_t::mbtree_propagate, check_mbtree),
    };
}

// The slots each level fills, by the registration list.
std::vector<filled_t> plane_filled()
{
    const uint32_t fast = CPU_SSE2 | VESK_CPU_SSE2_FAST;
    return {
        {CPU_MMX, 0, {"copy_aligned", "zero_aligned", "integral_v4", "integral_v8"}},
        {CPU_MMX2, CPU_MMX,
         {"uv_store_8x8x2", "uv_load_fenc_8x8x2", "uv_load_fdec_8x8x2", "plane_copy", "plane_interleave",
          "plane_deinterleave", "lowres_build"}},
        {CPU_MMX2 | VESK_CPU_CACHE64, CPU_MMX2, {"lowres_build"}},
        {CPU_SSE2, CPU_MMX2,
         {"copy_aligned", "zero_aligned", "integral_v4", "integral_v8", "lowres_build", "mbtree_propagate"}},
        {fast, CPU_SSE2,
         {"uv_store_8x8x2", "uv_load_fenc_8x8x2", "uv_load_fdec_8x8x2", "plane_interleave", "plane_deinterleave"}},
        {CPU_SSSE3 | VESK_CPU_SSE2_FAST, CPU_SSE3 | VESK_CPU_SSE2_FAST,
         {"uv_load_fenc_8x8x2", "uv_load_fdec_8x8x2", "plane_deinterleave", "lowres_build"}},
        {CPU_SSSE3 | VESK_CPU_FAST_SHUFFLE, CPU_SSSE3, {"integral_v4"}},
        {CPU_SSE4, CPU_SSSE3, {"integral_h4", "integral_h8"}},
    };
}

TEST(Checkasm, PlaneKernelsEqualPortable)
{
    check_family<table_t>(
        {"mc plane", [](uint32_t cpu, table_t *t) { mc_init_split(cpu, t, true); }, plane_slots(), plane_filled()});
}

} // namespace
