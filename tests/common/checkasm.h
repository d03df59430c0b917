// The kernel checker: every kernel against the portable routine of its slot.
//
// How it works (check_family):
// - It walks the capability levels in the order the ladders test them (plain, MMX, MMX2, SSE2,
//   SSE3, SSSE3, SSE4.1, SSE4.2), as far as this processor goes, and at every level every
//   combination of the tuning flags (slow or fast SSE2, fast shuffles, stack alignment, cache
//   lines, misaligned operands, slow bit scans, Atom, and LZCNT where the processor has it).
// - For each capability word it fills the family's table and looks at the slots whose pointer
//   differs from the portable table's. A slot is checked once per kernel, by its case: a run
//   function calls the routine on placed inputs and returns what it produced, and the kernel's
//   results must equal the portable routine's on every input. A changed slot without a case
//   fails, so a new kernel cannot go unchecked.
// - Inputs: every case names the shape of what its routine reads of each of its two inputs
//   (shape_t). Each input lives in memory between two inaccessible pages (mprotect PROT_NONE)
//   and is placed at every offset 0..63 (as far as its alignment allows) and also right against
//   either guard page, so a read past what the contract allows faults; the strides are 16, 32
//   and an odd one unless the case fixes them. Patterns: random, all 0 against all 255 and the
//   reverse, +-255 differences in checkerboard, row and column order and at random, random
//   extremes, and real pixels.
// - The kernel's run must leave its inputs as it found them unless the case says it writes them;
//   outputs go into canaries (canaries_t) so a write past them shows in the results.
// - Each family may also list the slots each level must fill (filled_t): a kernel the ladder
//   forgets fails there.
//
// Extending it to a family: the family's test file (tests/common/checkasm_<family>_test.cpp)
// builds a family_t with its set-up, a case per slot (slot(...) with a run function and the
// shapes of its inputs) and its filled_t list, and calls check_family. A family with slots that
// are not pointers to functions (tables of them) gives those slots a custom check.
#ifndef VESK_TESTS_COMMON_CHECKASM_H
#define VESK_TESTS_COMMON_CHECKASM_H

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/cpu.h"
#include "tests/common/media_frame.h"

namespace vesk_check {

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

// ---- capability words ----

struct level_t
{
    const char *name;
    uint32_t cpu;  // with every level below it
};

constexpr uint32_t CPU_MMX = VESK_CPU_MMX, CPU_MMX2 = CPU_MMX | VESK_CPU_MMX2 | VESK_CPU_SSE;
constexpr uint32_t CPU_SSE2 = CPU_MMX2 | VESK_CPU_SSE2, CPU_SSE3 = CPU_SSE2 | VESK_CPU_SSE3;
constexpr uint32_t CPU_SSSE3 = CPU_SSE3 | VESK_CPU_SSSE3, CPU_SSE4 = CPU_SSSE3 | VESK_CPU_SSE4;
constexpr uint32_t CPU_SSE42 = CPU_SSE4 | VESK_CPU_SSE42;

// The levels this processor has, lowest first.
inline std::vector<level_t> levels()
{
    static const level_t all[] = {{"plain", 0},         {"MMX", CPU_MMX},     {"MMX2", CPU_MMX2},
                                  {"SSE2", CPU_SSE2},   {"SSE3", CPU_SSE3},   {"SSSE3", CPU_SSSE3},
                                  {"SSE4.1", CPU_SSE4}, {"SSE4.2", CPU_SSE42}};
    const uint32_t have = vesk_cpu_instruction_sets();
    std::vector<level_t> out;
    for (const level_t &l : all)
        if (!(l.cpu & ~have))
            out.push_back(l);
    return out;
}

// The flags that choose among the kernels of a level; LZCNT only where the processor has it.
inline std::vector<uint32_t> tuning_flags()
{
    std::vector<uint32_t> flags = {VESK_CPU_CACHE32,  VESK_CPU_CACHE64,         VESK_CPU_SSE2_SLOW,
                                   VESK_CPU_SSE2_FAST, VESK_CPU_FAST_SHUFFLE,   VESK_CPU_SLOW_MOD4_STACK,
                                   VESK_CPU_SSE_MISALIGN, VESK_CPU_SLOW_CTZ, VESK_CPU_SLOW_ATOM};
    if (vesk_cpu_instruction_sets() & VESK_CPU_LZCNT)
        flags.push_back(VESK_CPU_LZCNT);
    return flags;
}

inline std::string hex(uint32_t v)
{
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// ---- inputs ----

// What a routine reads of one input, from the pointer it is given: rows of `width` bytes down
// `height` rows at the stride, and `rows_before` whole rows above it (neighbours). A width of 0
// means the last row is read only up to its start (the left neighbours of a block).
struct shape_t
{
    int width = 16, height = 16;
    int rows_before = 0;
    int align = 1;                  // the pointer's required alignment
    std::vector<intptr_t> strides;  // fixed strides; empty: 16, 32 and an odd one (for width <= 16)
    bool written = false;           // the routine writes this input (else it must leave it alone)

    std::vector<intptr_t> stride_list() const
    {
        if (!strides.empty())
            return strides;
        intptr_t s = (std::max(width, 1) + 15) & ~15;
        return {s, s + 16, s + 1};
    }
    intptr_t after(intptr_t stride) const { return (height - 1) * stride + width; }
    intptr_t before(intptr_t stride) const { return rows_before * stride; }
};

// Memory of `size` bytes between two inaccessible pages.
class guarded_t
{
public:
    explicit guarded_t(size_t size)
    {
        const size_t page = (size_t)sysconf(_SC_PAGESIZE);
        data_ = (size + page - 1) / page * page;
        map_ = (uint8_t *)mmap(nullptr, data_ + 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map_ == MAP_FAILED)
        {
            map_ = nullptr;
            return;
        }
        mprotect(map_, page, PROT_NONE);
        mprotect(map_ + page + data_, page, PROT_NONE);
        begin_ = map_ + page;
        page_ = page;
    }
    ~guarded_t()
    {
        if (map_)
            munmap(map_, data_ + 2 * page_);
    }
    guarded_t(const guarded_t &) = delete;
    guarded_t &operator=(const guarded_t &) = delete;
    uint8_t *begin() const { return begin_; }
    uint8_t *end() const { return begin_ + data_; }
    size_t size() const { return data_; }

private:
    uint8_t *map_ = nullptr, *begin_ = nullptr;
    size_t data_ = 0, page_ = 0;
};

// One input of a run: where the routine's pointer is and the stride it is given.
struct plane_t
{
    pixel *p;
    intptr_t stride;
};

// The inputs of one run. `reference` is set while the portable routine runs (a case whose
// portable routine writes where the kernel may not read gives it a private copy).
struct Inputs
{
    plane_t in[2];
    pixel *pix1, *pix2;  // in[0].p, in[1].p
    intptr_t stride1, stride2;
    bool reference = false;
    std::string name;
    Rng rng;  // for cases that draw further values of their own
};

// Appends a block of bytes to a result vector.
inline void append(std::vector<int64_t> &out, const pixel *p, intptr_t stride, int w, int h)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            out.push_back(p[y * stride + x]);
}

// An output array with guard values on both sides; values() gives the array and the guards, so
// a routine that writes past its output differs from the portable one.
template <class T, int N, int GUARD = 4>
struct canaries_t
{
    T data[GUARD + N + GUARD];
    canaries_t()
    {
        for (T &v : data)
            v = (T)0x5a5a5a5a;
    }
    T *out() { return data + GUARD; }
    std::vector<int64_t> values() const { return std::vector<int64_t>(data, data + GUARD + N + GUARD); }
};

// Pattern `pattern` for input `k` in the rows the routine reads, from `rows_before` rows above
// the pointer to the end of `mem`; positions are taken relative to the pointer, so the
// alternating patterns line up with the block in both inputs. The bytes before those rows get a
// constant.
inline int pattern_count() { return 9; }
inline const char *pattern_name(int pattern)
{
    static const char *names[] = {"random",           "0 against 255",       "255 against 0",
                                  "+-255 checkerboard", "+-255 rows",         "+-255 columns",
                                  "+-255 at random",  "0 or 255 at random", "real pixels"};
    return names[pattern];
}

inline void fill(const guarded_t &mem, pixel *origin, intptr_t stride, int rows_before, int pattern, int k, Rng &rng)
{
    static const std::vector<pixel> frames[2] = {read_luma(QCIF, QCIF_W, QCIF_H, 0), read_luma(QCIF, QCIF_W, QCIF_H, 1)};
    const std::vector<pixel> &frame = frames[k];
    pixel *start = std::max(mem.begin(), origin - rows_before * stride);
    memset(mem.begin(), 0x55 + k, (size_t)(start - mem.begin()));
    for (pixel *p = start; p < mem.end();)
    {
        const intptr_t pos = p - origin;
        const int y = (int)(pos >= 0 ? pos / stride : -((-pos + stride - 1) / stride));
        const int x0 = (int)(pos - (intptr_t)y * stride);
        const int n = (int)std::min<intptr_t>(stride - x0, mem.end() - p);
        for (int x = x0; x < x0 + n; x++, p++)
        {
            int v;
            switch (pattern)
            {
            case 1: v = k ? 255 : 0; break;
            case 2: v = k ? 0 : 255; break;
            case 3: v = ((x + y) & 1) ^ k ? 255 : 0; break;
            case 4: v = (y & 1) ^ k ? 255 : 0; break;
            case 5: v = (x & 1) ^ k ? 255 : 0; break;
            case 6:
            {
                // +-255 at random: the same draw, by position, decides both inputs.
                Rng at{(uint32_t)(x * 7919 + y * 104729 + 17)};
                v = (at.next() & 1) ^ k ? 255 : 0;
                break;
            }
            case 7: v = rng.next() & 1 ? 255 : 0; break;
            case 8:
                if (!frame.empty())
                {
                    v = frame[(size_t)(((y % 128) + 128) % 128 + 8) * QCIF_W + ((x % 160) + 160) % 160 + k];
                    break;
                }
                [[fallthrough]];
            default: v = (int)(rng.next() & 255); break;
            }
            *p = (pixel)v;
        }
    }
}

// Placements of the two inputs: every offset 0..63 modulo 64 that their alignments allow (the
// second input at another offset than the first), then both against the guard page after them,
// then both against the one before them.
struct placement_t
{
    int offset[2];  // -1: against the page after, -2: against the page before
    bool operator<(const placement_t &o) const
    {
        return offset[0] != o.offset[0] ? offset[0] < o.offset[0] : offset[1] < o.offset[1];
    }
};

inline std::vector<placement_t> placements(int align1, int align2)
{
    std::set<placement_t> offsets;
    for (int o = 0; o < 64; o++)
    {
        int o2 = (o * 37 + 11) & 63;
        offsets.insert({{o - o % align1, o2 - o2 % align2}});
    }
    std::vector<placement_t> out(offsets.begin(), offsets.end());
    out.push_back({{-1, -1}});
    out.push_back({{-2, -2}});
    return out;
}

// A pointer between `lo` and `hi` aligned to `a`: offset -1 the highest (the input's end against
// the guard page after it), -2 the lowest (its start against the one before it), 0..63 the highest
// at that offset modulo 64; null when there is none.
inline pixel *place_between(uintptr_t lo, uintptr_t hi, uintptr_t a, int offset)
{
    uintptr_t p;
    if (offset == -1)
        p = hi / a * a;
    else if (offset == -2)
        p = (lo + a - 1) / a * a;
    else
        p = hi - ((hi - (uintptr_t)offset) & 63);
    return p >= lo && p <= hi ? (pixel *)p : nullptr;
}

// The pointer for a placement of one input in `mem`, or null when there is none.
inline pixel *place(const guarded_t &mem, const shape_t &shape, intptr_t stride, int offset)
{
    return place_between((uintptr_t)mem.begin() + (uintptr_t)shape.before(stride),
                         (uintptr_t)mem.end() - (uintptr_t)shape.after(stride), (uintptr_t)shape.align, offset);
}

// A kernel that reads past its inputs faults on a guard page; the handler names the run first.
inline char *fault_note()
{
    static char note[512];
    return note;
}

inline void on_fault(int sig)
{
    const char *note = fault_note();
    [[maybe_unused]] ssize_t written = write(2, note, strlen(note));
    signal(sig, SIG_DFL);
    raise(sig);
}

inline void catch_faults()
{
    static bool installed = [] {
        signal(SIGSEGV, on_fault);
        signal(SIGBUS, on_fault);
        return true;
    }();
    (void)installed;
}

// Runs `run(fn, inputs)` -> std::vector<int64_t> for the portable routine `ref` and the kernel
// `tst` on every pattern, stride and placement of the two inputs and compares the results value
// by value within `tolerance`. The first difference is reported; returns whether there was none.
template <class Fn, class Run>
bool check_routine(const std::string &slot, Fn ref, Fn tst, Run run, const shape_t &shape1,
                   const shape_t &shape2, int64_t tolerance = 0)
{
    const shape_t *shapes[2] = {&shape1, &shape2};
    size_t need[2];
    for (int k = 0; k < 2; k++)
    {
        const std::vector<intptr_t> strides = shapes[k]->stride_list();
        const intptr_t s = *std::max_element(strides.begin(), strides.end());
        need[k] = (size_t)(shapes[k]->before(s) + shapes[k]->after(s) + 64 + 64);
    }
    guarded_t mem[2] = {guarded_t(need[0]), guarded_t(need[1])};
    if (!mem[0].begin() || !mem[1].begin())
    {
        ADD_FAILURE() << slot << ": no memory for the inputs";
        return false;
    }
    catch_faults();
    std::vector<uint8_t> filled[2];
    Rng rng;
    // Strides: each of the first input's with the second's of the same rank, and the first with
    // the last.
    const std::vector<intptr_t> strides1 = shape1.stride_list(), strides2 = shape2.stride_list();
    std::vector<std::pair<intptr_t, intptr_t>> stride_pairs;
    for (size_t i = 0; i < std::max(strides1.size(), strides2.size()); i++)
        stride_pairs.push_back({strides1[std::min(i, strides1.size() - 1)], strides2[std::min(i, strides2.size() - 1)]});
    if (strides1.size() > 1 || strides2.size() > 1)
        stride_pairs.push_back({strides1.front(), strides2.back()});
    for (auto [s1, s2] : stride_pairs)
        for (const placement_t &pl : placements(shape1.align, shape2.align))
        {
            pixel *p[2];
            const intptr_t stride[2] = {s1, s2};
            for (int k = 0; k < 2; k++)
                p[k] = place(mem[k], *shapes[k], stride[k], pl.offset[k]);
            if (!p[0] || !p[1])
                continue;
            for (int pattern = 0; pattern < pattern_count(); pattern++)
            {
                for (int k = 0; k < 2; k++)
                {
                    fill(mem[k], p[k], stride[k], shapes[k]->rows_before, pattern, k, rng);
                    filled[k].assign(mem[k].begin(), mem[k].end());
                }
                Inputs in;
                in.in[0] = {p[0], s1};
                in.in[1] = {p[1], s2};
                in.pix1 = p[0];
                in.pix2 = p[1];
                in.stride1 = s1;
                in.stride2 = s2;
                const Rng draws{rng.next()};
                in.rng = draws;
                in.reference = true;
                const std::vector<int64_t> want = run(ref, in);
                for (int k = 0; k < 2; k++)
                    memcpy(mem[k].begin(), filled[k].data(), mem[k].size());
                in.rng = draws;
                in.reference = false;
                snprintf(fault_note(), 512, "kernel checker: %s faulted on %s, strides %ld/%ld, inputs at %d/%d "
                         "(-1: against the guard page after, -2: before)\n", slot.c_str(), pattern_name(pattern),
                         (long)s1, (long)s2, pl.offset[0], pl.offset[1]);
                const std::vector<int64_t> got = run(tst, in);
                fault_note()[0] = 0;
                bool same = want.size() == got.size();
                for (size_t i = 0; same && i < want.size(); i++)
                    same = (want[i] > got[i] ? want[i] - got[i] : got[i] - want[i]) <= tolerance;
                auto where = [&] {
                    std::ostringstream w;
                    w << pattern_name(pattern) << ", strides " << s1 << "/" << s2 << ", inputs at ";
                    for (int k = 0; k < 2; k++)
                        w << (k ? "/" : "")
                          << (pl.offset[k] == -1   ? std::string("the end")
                              : pl.offset[k] == -2 ? std::string("the start")
                                                   : std::to_string(pl.offset[k]));
                    return w.str();
                };
                if (!same)
                {
                    ADD_FAILURE() << slot << " on " << where() << ": " << ::testing::PrintToString(want) << " vs "
                                  << ::testing::PrintToString(got);
                    return false;
                }
                for (int k = 0; k < 2; k++)
                    if (!shapes[k]->written && memcmp(filled[k].data(), mem[k].begin(), mem[k].size()))
                    {
                        ADD_FAILURE() << slot << " on " << where() << ": wrote into input " << k + 1;
                        return false;
                    }
            }
        }
    return true;
}

// ---- families ----

// One slot of a table and how to check the routine it holds against the portable one.
template <class Table>
struct slot_t
{
    std::string name;
    size_t offset;  // of the slot in the table
    std::function<bool(const Table &portable, const Table &tested)> check;
};

// The slots that a level must fill: at `cpu`, each differs from what it holds at `below`.
struct filled_t
{
    uint32_t cpu, below;
    std::vector<std::string> slots;
};

template <class Table>
struct family_t
{
    const char *name;
    std::function<void(uint32_t cpu, Table *table)> init;
    std::vector<slot_t<Table>> slots;
    std::vector<filled_t> filled;
};

template <class Table>
const void *word_at(const Table &t, size_t offset)
{
    const void *w;
    memcpy(&w, (const char *)&t + offset, sizeof(w));
    return w;
}

template <class Table, class F>
size_t offset_of(const Table &t, const F &member)
{
    return (size_t)((const char *)&member - (const char *)&t);
}

// The case of a slot that holds a function pointer: `get` picks the slot of a table (by
// reference: VESK_SLOT(satd[0])).
#define VESK_SLOT(member) [=](const auto &t) -> const auto & { return t.member; }
template <class Table, class Get, class Run>
slot_t<Table> slot(const std::string &name, Get get, Run run, const shape_t &shape1, const shape_t &shape2,
                   int64_t tolerance = 0)
{
    static const Table probe{};
    return {name, offset_of(probe, get(probe)),
            [=](const Table &portable, const Table &tested) {
                return check_routine(name, get(portable), get(tested), run, shape1, shape2, tolerance);
            }};
}

// Walks the levels and tuning flags (see the top of this file). Every slot is checked once per
// kernel it receives; a slot that changes without a case, or a level that leaves a listed slot
// as it was, fails.
template <class Table>
void check_family(const family_t<Table> &family)
{
    static_assert(sizeof(Table) % sizeof(void *) == 0, "a table is a record of pointers");
    Table portable{};
    family.init(0, &portable);
    std::map<size_t, const slot_t<Table> *> by_offset;
    for (const slot_t<Table> &s : family.slots)
        by_offset[s.offset] = &s;
    std::set<std::pair<size_t, const void *>> checked;
    std::set<size_t> unknown;
    const std::vector<uint32_t> tuning = tuning_flags();
    int kernels = 0;
    for (const level_t &level : levels())
    {
        for (uint32_t combo = 0; combo < (1u << tuning.size()); combo++)
        {
            uint32_t cpu = level.cpu;
            for (size_t i = 0; i < tuning.size(); i++)
                if (combo & (1u << i))
                    cpu |= tuning[i];
            Table table{};
            family.init(cpu, &table);
            for (size_t off = 0; off < sizeof(Table); off += sizeof(void *))
            {
                const void *fn = word_at(table, off);
                if (fn == word_at(portable, off) || !checked.insert({off, fn}).second)
                    continue;
                auto it = by_offset.find(off);
                if (it == by_offset.end())
                {
                    if (unknown.insert(off).second)
                        ADD_FAILURE() << family.name << ": the slot at byte " << off << " changed at "
                                      << level.name << " (cpu " << hex(cpu) << ") but has no checker case";
                    continue;
                }
                SCOPED_TRACE(std::string(family.name) + " at " + level.name + ", cpu " + hex(cpu));
                it->second->check(portable, table);
                kernels++;
            }
        }
    }
    // Slots each level must fill, as far as this processor has the level (tuning flags may be forced).
    uint32_t have = vesk_cpu_instruction_sets();
    for (uint32_t flag : tuning)
        have |= flag;
    for (const filled_t &f : family.filled)
    {
        if (f.cpu & ~have)
            continue;
        Table at{}, below{};
        family.init(f.cpu, &at);
        family.init(f.below, &below);
        for (const std::string &name : f.slots)
        {
            auto s = std::find_if(family.slots.begin(), family.slots.end(),
                                  [&](const slot_t<Table> &c) { return c.name == name; });
            if (s == family.slots.end())
            {
                ADD_FAILURE() << family.name << ": no slot named " << name;
                continue;
            }
            EXPECT_NE(word_at(at, s->offset), word_at(below, s->offset))
                << family.name << ": " << name << " is not filled at cpu " << hex(f.cpu);
        }
    }
    ::testing::Test::RecordProperty("kernels_checked", kernels);
}

// The block sizes of the per-size slots, with their names.
struct block_size_t
{
    int index, w, h;
    std::string name() const { return std::to_string(w) + "x" + std::to_string(h); }
};
inline const std::vector<block_size_t> &block_sizes()
{
    static const std::vector<block_size_t> sizes = {{VESK_BLOCK_16X16, 16, 16}, {VESK_BLOCK_16X8, 16, 8},
                                               {VESK_BLOCK_8X16, 8, 16},   {VESK_BLOCK_8X8, 8, 8},
                                               {VESK_BLOCK_8X4, 8, 4},     {VESK_BLOCK_4X8, 4, 8},
                                               {VESK_BLOCK_4X4, 4, 4}};
    return sizes;
}

} // namespace vesk_check

#endif
