// Kernels against their portable routines, and a whole encode without kernels against one with them.
//   bench_kernels [--rounds N] [--encode-runs N] [--preset P] [--frames N] [--no-encode] [CLIP.y4m]
// Kernels: each slot of the transform-based comparisons, of the measures without a transform
// (SSD, variance, SSIM, the candidate filter), of the deblocking table and of the intra prediction
// tables, at every level this processor has that puts its own kernel there, timed in rounds that
// alternate the portable routine and the kernel on the same blocks of a real frame; the figures
// are the medians over the rounds, in nanoseconds a call, and their ratio; then the block-level
// motion-compensation slots (bench/kernels_mc.h) on a reference frame built from the clip, for the
// capability words that choose among their forms, the picture-level ones (bench/kernels_plane.h)
// and the coefficient kernels (bench/kernels_coef.h). Encode: the clip
// (default the shared foreman CIF) at the preset (default
// medium), one thread, without macroblock-tree, runs alternating --asm 0 and the detected
// capabilities in this process; the medians of the frame rates and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/cpu.h"
#include "common/deblock.h"
#include "common/pixel.h"
#include "common/predict.h"
#include "vesk.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Takes the vector by value, so sorting leaves the caller's round order alone. With an even count
// the upper of the two middle values is returned: four samples give index 2, the third smallest.
// An empty vector gives 0, which bench_encode tests before it divides.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A clip held wholly in memory, so no file reading falls inside a timed section. Blocks and
// encoder pictures point straight into these vectors, so the clip has to outlive them and must not
// be resized while they are in use.
struct clip_t
{
    int width = 0, height = 0;
    // Each vector holds width * height * 3 / 2 bytes: the luma plane, then U and V at a quarter of
    // its size each.
    std::vector<std::vector<uint8_t>> frames;  // planar I420
};

// The frames of a YUV4MPEG2 file (4:2:0, its size from the header).
bool read_y4m(const char *path, int max_frames, clip_t *clip)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    char line[256];
    bool ok = fgets(line, sizeof(line), f) && !strncmp(line, "YUV4MPEG2 ", 10);
    // Header fields are separated by spaces and known by their first letter: "W352" gives a width
    // of 352. Fields other than W and H are skipped, the chroma format among them, so the frame
    // size computed next relies on the file being 4:2:0.
    for (char *t = strtok(line + 10, " \n"); ok && t; t = strtok(nullptr, " \n"))
        if (t[0] == 'W')
            clip->width = atoi(t + 1);
        else if (t[0] == 'H')
            clip->height = atoi(t + 1);
    // A 352x288 clip gives 101376 luma bytes and 152064 bytes a frame.
    const size_t size = (size_t)clip->width * clip->height * 3 / 2;
    // The frame limit is tested before fgets, so reading stops without consuming a further marker
    // line. The text line ahead of each frame is read merely to step over it; its content isn't
    // checked.
    while (ok && (int)clip->frames.size() < max_frames && fgets(line, sizeof(line), f))
    {
        std::vector<uint8_t> frame(size);
        // A truncated last frame is dropped and the complete ones before it stay usable.
        if (fread(frame.data(), 1, size, f) != size)
            break;
        clip->frames.push_back(std::move(frame));
    }
    fclose(f);
    // A good header with no complete frame counts as a failure, because the block builders index
    // frames[0] without a test. A frame limit of 0 ends here too.
    return ok && clip->width > 0 && !clip->frames.empty();
}

// ---- kernels ----

struct level_t
{
    const char *name;
    // The capability word handed to a table's init function. It is cumulative, as a processor with
    // a later instruction set has the earlier ones as well.
    uint32_t cpu;
};
// Each word is built from the one before, so a level differs from its predecessor by the sets it
// adds, and bench_table can credit a kernel to the first level that brings it in.
constexpr uint32_t MMX2 = VESK_CPU_MMX | VESK_CPU_MMX2 | VESK_CPU_SSE, SSE2 = MMX2 | VESK_CPU_SSE2;
constexpr uint32_t SSSE3 = SSE2 | VESK_CPU_SSE3 | VESK_CPU_SSSE3, SSE4 = SSSE3 | VESK_CPU_SSE4;
// MMX has the SSD kernels; fast shuffles choose the SSSE3 SSD forms (this processor's detection sets them).
const level_t levels[] = {{"MMX", VESK_CPU_MMX},  {"MMX2", MMX2},   {"SSE2", SSE2},
                          {"SSSE3", SSSE3},       {"SSE4.1", SSE4}, {"SSE4.1,FastShuffle", SSE4 | VESK_CPU_FAST_SHUFFLE}};

// Blocks of the frame at 64 positions, the source copied to a macroblock buffer as the encoder has it.
struct blocks_t
{
    static constexpr int COUNT = 64;
    // Points into a frame of the clip instead of a copy, so these blocks have the picture's own
    // stride and varying alignment, as motion search candidates do.
    const uint8_t *ref[COUNT];
    // A stride of 16. The element sizes of fenc, fdec and edge (256, 544 and 48 bytes) are
    // multiples of 16, so the alignment of the first element holds for all 64.
    alignas(16) uint8_t fenc[COUNT][16 * 16];
    // A stride of 32. Bytes 0 to 31 are the row above, and a block at column x starts at 32 + x:
    // column 8 gives offset 40, with its left neighbours in column 7 and its upper ones from
    // offset 8.
    alignas(16) uint8_t fdec[COUNT][32 * 17];  // one row of neighbours above, a column left
    alignas(16) uint8_t edge[COUNT][48];
    intptr_t stride;
};

// Fills the buffers from a fixed seed, so repeated runs on the same clip time the same positions.
// The clip must be more than 24 samples wide and high, since the position ranges below are taken
// modulo the size less 24.
void make_blocks(const clip_t &clip, blocks_t *b)
{
    // The comparison yields 0 or 1 as an index: the second frame serves as reference when there is
    // one, otherwise the first frame serves as both.
    const uint8_t *y0 = clip.frames[0].data(), *y1 = clip.frames[clip.frames.size() > 1].data();
    b->stride = clip.width;
    uint32_t seed = 1;
    for (int i = 0; i < blocks_t::COUNT; i++)
    {
        // A linear congruential step; the unsigned product wraps modulo 2^32 by definition.
        // Positions are drawn from bit 8 and bit 20 upwards because the low bits of such a
        // generator repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        // For a width of 352 this gives 1 to 328. A 16-sample block with the few columns of offset
        // that the multi-candidate slots add then still ends inside its row.
        const int x = 1 + (int)((seed >> 8) % (uint32_t)(clip.width - 24));
        const int y = 1 + (int)((seed >> 20) % (uint32_t)(clip.height - 24));
        // One sample to the right of the source position, so the comparison isn't of identical
        // blocks even when a single-frame clip supplies both sides.
        b->ref[i] = y1 + (size_t)y * clip.width + x + 1;
        for (int r = 0; r < 16; r++)
            memcpy(b->fenc[i] + 16 * r, y0 + (size_t)(y + r) * clip.width + x, 16);
        for (int r = 0; r < 17; r++)
            memcpy(b->fdec[i] + 32 * r, y1 + (size_t)(y - 1 + r) * clip.width + x - 8, 32);
        // Plain picture samples stand in for a prepared edge array; the predictors need realistic
        // values here, not a true neighbourhood. The 48 bytes may run on into the next row, which
        // exists because y stops 24 rows short of the bottom.
        memcpy(b->edge[i], y1 + (size_t)y * clip.width + x, 48);
    }
}

// One timed batch: the routine over every block, `repeat` times; nanoseconds a call.
double time_batch(const std::function<int(int)> &call, int repeat)
{
    // Adding each result to a volatile keeps the calls and their results from being optimised
    // away.
    volatile unsigned sink = 0;  // unsigned: the sum wraps
    const auto t0 = clock_type::now();
    for (int r = 0; r < repeat; r++)
        for (int i = 0; i < blocks_t::COUNT; i++)
            sink = sink + (unsigned)call(i);
    const double ns = std::chrono::duration<double, std::nano>(clock_type::now() - t0).count();
    // The figure includes the std::function dispatch and the volatile addition. Both sides of a
    // comparison carry that same cost, which pulls the ratio of very short routines towards 1.
    return ns / (repeat * blocks_t::COUNT);
}

// One line of the benchmark, described apart from any particular table: bench_table fills a table
// for a capability word and then asks the slot for that table's routine. Whatever the callables
// capture must stay alive until the timing is done.
template <class Table>
struct table_slot_t
{
    std::string name;
    // A call of the routine the table holds, on block i.
    std::function<std::function<int(int)>(const Table &)> bind;
    // The routine's address serves as its identity: two capability words that yield the same
    // address have the same kernel, which is then timed once.
    std::function<const void *(const Table &)> address;
    std::vector<level_t> words = {};  // the capability words to time it at; empty: `levels`
};
using slot_t = table_slot_t<vesk_pixel_functions_t>;

// A slot whose routine `call(f, i)` runs on block i.
template <class Get, class Call>
slot_t bound_slot(const std::string &name, Get get, Call call)
{
    // Both callables are built on the same `get`, so the routine that is timed and the address
    // that identifies it can't come from different slots.
    return {name,
            [get, call](const vesk_pixel_functions_t &pf) {
                // The pointer is read from the table here, once, so the lookup stays out of the
                // timed call and the returned callable no longer depends on the table.
                auto f = get(pf);
                return std::function<int(int)>([f, call](int i) { return call(f, i); });
            },
            [get](const vesk_pixel_functions_t &pf) { return (const void *)get(pf); }};
}

// Inputs of the candidate filter and of the SSIM end step, made from the blocks.
struct measure_inputs_t
{
    static constexpr int ESA_WIDTH = 36;  // the window of --merange 16
    // The two rows lie one after the other, so an offset of 64 from a position in the first row
    // reaches the same column 8 picture rows lower. A sum is at most 64 * 255 = 16320 and fits 16
    // bits.
    uint16_t sums[blocks_t::COUNT][2][64];  // 8x8 box sums along the reference row, and 8 rows down
    uint16_t cost[64];                      // vector costs growing from the window's middle
    int dc[blocks_t::COUNT][4];             // the source's 8x8 sums
    int thresh[blocks_t::COUNT][3];         // by form (4, 2, 1 sums): keeps about four positions
    // Each call of the core fills two records of four sums, so three calls at k = 0, 2 and 4 fill
    // the six records of a row.
    int ssim[blocks_t::COUNT][2][6][4];     // core records of two block rows
};

// Derives the inputs the same way for each level under test, from blocks that make_blocks has
// already filled. They are computed once, outside the timed section.
void make_measure_inputs(const blocks_t &b, measure_inputs_t *m)
{
    vesk_pixel_functions_t pf;
    // Capability word 0 selects the portable routines, so the SSIM records made below don't depend
    // on a kernel that is itself being measured.
    vesk_pixel_init(0, &pf);
    const intptr_t s = b.stride;
    // Lowest at the middle of the window: k = 18 costs 6, k = 0 costs 6 + 4 * 18 = 78.
    for (int k = 0; k < 64; k++)
        m->cost[k] = (uint16_t)(6 + 4 * abs(k - measure_inputs_t::ESA_WIDTH / 2));
    for (int i = 0; i < blocks_t::COUNT; i++)
    {
        for (int r = 0; r < 2; r++)
            for (int k = 0; k < 64; k++)
            {
                // The boxes start 18 columns left of the block, so that it sits in the middle of
                // the window. Near the left border this reaches back into the end of the previous
                // row, which is within the frame because y is at least 1.
                const uint8_t *p = b.ref[i] + 8 * r * s + k - measure_inputs_t::ESA_WIDTH / 2;
                int sum = 0;
                for (int y = 0; y < 8; y++)
                    for (int x = 0; x < 8; x++)
                        sum += p[y * s + x];
                m->sums[i][r][k] = (uint16_t)sum;
            }
        // Bit 0 of q picks the column and bit 1 the row of the 8x8 quarter: q = 3 starts at 8 * 16
        // + 8 = 136 in the source buffer.
        for (int q = 0; q < 4; q++)
        {
            m->dc[i][q] = 0;
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    m->dc[i][q] += b.fenc[i][(8 * (q >> 1) + y) * 16 + 8 * (q & 1) + x];
        }
        const int terms[3] = {4, 2, 1};
        for (int form = 0; form < 3; form++)
        {
            // Computes by hand the measure of each window position, vector cost plus absolute
            // differences of the box sums, so that a threshold can be set from the real
            // distribution for this block. A fixed threshold would keep none of the positions of
            // one block and all of another's.
            std::vector<int> measure;
            for (int k = 0; k < measure_inputs_t::ESA_WIDTH; k++)
            {
                // Offsets 8, 64 and 72 from here are the boxes to the right, below and diagonally
                // below. The largest k is 35, so k + 8 = 43 stays within a row of 64.
                const uint16_t *row = m->sums[i][0] + k;
                int v = m->cost[k] + abs(m->dc[i][0] - row[0]);
                if (terms[form] == 2)
                    v += abs(m->dc[i][1] - row[8]);
                if (terms[form] == 4)
                    v += abs(m->dc[i][1] - row[8]) + abs(m->dc[i][2] - row[64]) + abs(m->dc[i][3] - row[72]);
                measure.push_back(v);
            }
            std::sort(measure.begin(), measure.end());
            // With sorted measures 40, 52, 60, 71, 80 the threshold is 72, and four positions lie
            // below it. Equal values at the fourth place let more through.
            m->thresh[i][form] = measure[3] + 1;
        }
        // The second picture is the same block taken two rows lower, so the two sides are similar
        // but not equal. 4 * (r * s + k) moves down four rows for each r and right four samples
        // for each k.
        for (int r = 0; r < 2; r++)
            for (int k = 0; k < 6; k += 2)
                pf.ssim_4x4x2_core(b.ref[i] + 4 * (r * s + k), s, b.ref[i] + 2 * s + 4 * (r * s + k), s,
                                   &m->ssim[i][r][k]);
    }
}

// The measures without a transform and the candidate filter.
void measure_slots(blocks_t *b, std::vector<slot_t> &out)
{
    // Static because the slots returned through `out` read it long after this function has ended.
    // A second call would refill it under the slots made by the first.
    static measure_inputs_t m;
    make_measure_inputs(*b, &m);
    // Indexed by the VESK_BLOCK_ constants, so the order here has to match theirs or results would
    // be printed under the wrong size.
    const char *names[] = {"16x16", "16x8", "8x16", "8x8", "8x4", "4x8", "4x4"};
    // The reconstruction side of the SSD: 16-byte aligned rows of the reconstruction buffer.
    for (int s = 0; s < VESK_BLOCK_SIZES; s++)
        out.push_back(bound_slot(std::string("ssd ") + names[s], [s](const vesk_pixel_functions_t &pf) { return pf.ssd[s]; },
                                 [b](vesk_pixel_cmp_t f, int i) { return f(b->fenc[i], 16, b->fdec[i] + 48, 32); }));
    for (int s : {VESK_BLOCK_16X16, VESK_BLOCK_8X8})
        out.push_back(bound_slot(std::string("variance ") + names[s],
                                 [s](const vesk_pixel_functions_t &pf) { return pf.variance[s]; },
                                 [b](vesk_pixel_var_t f, int i) { return (int)f(b->fenc[i], 16); }));
    out.push_back(bound_slot("variance_diff_8x8", [](const vesk_pixel_functions_t &pf) { return pf.variance_diff_8x8; },
                             [b](vesk_pixel_var_diff_t f, int i) {
                                 int ssd;
                                 return f(b->fenc[i], 16, b->fdec[i] + 48, 32, &ssd) + ssd;
                             }));
    // Eight rows of a whole picture row of pairs, as the statistics take them.
    out.push_back(bound_slot("ssd_uv_core", [](const vesk_pixel_functions_t &pf) { return pf.ssd_uv_core; },
                             [b](vesk_pixel_ssd_uv_t f, int i) {
                                 uint64_t u, v;
                                 // Moves back by up to 15 bytes to an address that is a multiple
                                 // of 16, as the start of a picture row would be.
                                 const uint8_t *row = b->ref[i] - ((uintptr_t)b->ref[i] & 15);
                                 // Compares the picture with itself one row lower. The width
                                 // counts pairs and is rounded down to a multiple of 8: a stride
                                 // of 352 gives 176 pairs, one of 360 gives 180 and thus 176 as
                                 // well.
                                 f(row, b->stride, row + b->stride, b->stride, (int)(b->stride / 2) & ~7, 8, &u, &v);
                                 return (int)(u + v);
                             }));
    out.push_back(bound_slot("ssim_4x4x2_core", [](const vesk_pixel_functions_t &pf) { return pf.ssim_4x4x2_core; },
                             [b](vesk_pixel_ssim_core_t f, int i) {
                                 int sums[2][4];
                                 f(b->fenc[i], 16, b->fdec[i] + 48, 32, sums);
                                 // One value from each of the two records goes to the sink, so
                                 // neither half of the result is unused.
                                 return sums[0][3] + sums[1][2];
                             }));
    // The result is scaled by 1000 before the conversion to int, which would otherwise cut a
    // fractional score down to a few whole values.
    out.push_back(bound_slot("ssim_end4", [](const vesk_pixel_functions_t &pf) { return pf.ssim_end4; },
                             [](vesk_pixel_ssim_end_t f, int i) { return (int)(1000 * f(m.ssim[i][0], m.ssim[i][1], 4)); }));
    const struct
    {
        // `form` indexes the thresholds made for 4, 2 and 1 sums, and `delta` is the distance in
        // the sums array to the second row of boxes: 64 for the full-size block, 8 for the
        // neighbouring box, 0 where one sum is enough. The two must be changed together with the
        // size.
        int size, form, delta;
    } esa[] = {{VESK_BLOCK_16X16, 0, 64}, {VESK_BLOCK_16X8, 1, 8}, {VESK_BLOCK_8X8, 2, 0}};
    for (auto e : esa)
        out.push_back(bound_slot(std::string("esa_filter ") + names[e.size],
                                 [e](const vesk_pixel_functions_t &pf) { return pf.esa_filter[e.size]; },
                                 [e](vesk_pixel_esa_filter_t f, int i) {
                                     // Room for the kept positions, sized through the library's
                                     // own helper because that is the count the filter's contract
                                     // sets, which need not equal the window width.
                                     int16_t mvs[vesk_esa_mvs_entries(measure_inputs_t::ESA_WIDTH)];
                                     return f(m.dc[i], m.sums[i][0], e.delta, m.cost, mvs, measure_inputs_t::ESA_WIDTH,
                                              m.thresh[i][e.form]);
                                 }));
}

// Gathers the slots timed at the common `levels`; their order here is the order of the printed
// lines. The callables hold `b` by pointer, so the blocks have to stay in place until bench_table
// is finished.
std::vector<slot_t> slots(blocks_t *b)
{
    std::vector<slot_t> out;
    const char *names[] = {"16x16", "16x8", "8x16", "8x8", "8x4", "4x8", "4x4"};
    for (int s = 0; s < VESK_BLOCK_SIZES; s++)
        out.push_back({std::string("satd ") + names[s],
                       [b, s](const vesk_pixel_functions_t &pf) {
                           vesk_pixel_cmp_t f = pf.satd[s];
                           return std::function<int(int)>(
                               [b, f](int i) { return f(b->fenc[i], 16, b->ref[i], b->stride); });
                       },
                       [s](const vesk_pixel_functions_t &pf) { return (const void *)pf.satd[s]; }});
    for (int s : {VESK_BLOCK_16X16, VESK_BLOCK_8X8})
        out.push_back({std::string("satd8 ") + names[s],
                       [b, s](const vesk_pixel_functions_t &pf) {
                           vesk_pixel_cmp_t f = pf.satd8[s];
                           return std::function<int(int)>(
                               [b, f](int i) { return f(b->fenc[i], 16, b->ref[i], b->stride); });
                       },
                       [s](const vesk_pixel_functions_t &pf) { return (const void *)pf.satd8[s]; }});
    // Covers the first four sizes, 16x16 down to 8x8. The measure needs one block, so it runs on
    // the reference samples at the picture's stride.
    for (int s = 0; s < 4; s++)
        out.push_back({std::string("hadamard_ac ") + names[s],
                       [b, s](const vesk_pixel_functions_t &pf) {
                           vesk_pixel_var_t f = pf.hadamard_ac[s];
                           return std::function<int(int)>([b, f](int i) { return (int)f(b->ref[i], b->stride); });
                       },
                       [s](const vesk_pixel_functions_t &pf) { return (const void *)pf.hadamard_ac[s]; }});
    struct intra_t
    {
        const char *name;
        // A pointer to member, so that one pair of lambdas serves the three slots, which share a
        // signature but are separate fields of the table.
        vesk_pixel_intra_x3_t vesk_pixel_functions_t::*slot;
        int x;  // the block's column in the reconstruction buffer
    };
    for (intra_t k : {intra_t{"intra_satd_x3_i16", &vesk_pixel_functions_t::intra_satd_x3_i16, 8},
                      intra_t{"intra_satd_x3_i8c", &vesk_pixel_functions_t::intra_satd_x3_i8c, 8},
                      intra_t{"intra_satd_x3_i4", &vesk_pixel_functions_t::intra_satd_x3_i4, 12}})
        out.push_back({k.name,
                       [b, k](const vesk_pixel_functions_t &pf) {
                           vesk_pixel_intra_x3_t f = pf.*k.slot;
                           return std::function<int(int)>([b, f, k](int i) {
                               int res[3];
                               // The routine finds its neighbours around the block itself: offset
                               // 32 + 8 = 40 for column 8, with the row above 32 bytes earlier and
                               // the left column one byte earlier.
                               f(b->fenc[i], b->fdec[i] + 32 + k.x, res);
                               return res[0] + res[1] + res[2];
                           });
                       },
                       [k](const vesk_pixel_functions_t &pf) { return (const void *)(pf.*k.slot); }});
    // Kept apart from the three slots above because this one takes its neighbours from an edge
    // array instead of the buffer around the block, and so has another signature.
    out.push_back({"intra_satd8_x3_i8",
                   [b](const vesk_pixel_functions_t &pf) {
                       vesk_pixel_intra_x3_8x8_t f = pf.intra_satd8_x3_i8;
                       return std::function<int(int)>([b, f](int i) {
                           int res[3];
                           f(b->fenc[i], b->edge[i], res);
                           return res[0] + res[1] + res[2];
                       });
                   },
                   [](const vesk_pixel_functions_t &pf) { return (const void *)pf.intra_satd8_x3_i8; }});
    measure_slots(b, out);
    return out;
}

// The SAD slots, at the words that put each of their kernels there (tuning flags included).
constexpr uint32_t SSE2FAST = VESK_CPU_SSE2_FAST, MISALIGN = VESK_CPU_SSE_MISALIGN;
constexpr uint32_t CACHE32 = VESK_CPU_CACHE32, CACHE64 = VESK_CPU_CACHE64;
// Ordered from the plainest word to the richest, since a kernel is reported under the first word
// that selects it. The SSE3 entry clears the SSSE3 bit from the cumulative word, leaving SSE2 with
// SSE3. A new entry placed too early would take over kernels that belong to a later name.
const std::vector<level_t> sad_words = {
    {"MMX2", MMX2},
    {"MMX2,Cache32", MMX2 | CACHE32},
    {"MMX2,Cache64", MMX2 | CACHE64},
    {"SSE2", SSE2},
    {"SSE2Fast", SSE2 | SSE2FAST},
    {"SSE2,SSEMisalign", SSE2 | MISALIGN},
    {"SSE2,Cache64", SSE2 | CACHE64},
    {"SSE2Fast,Cache64", SSE2 | SSE2FAST | CACHE64},
    {"SSE3,Cache64", (SSSE3 & ~VESK_CPU_SSSE3) | CACHE64},
    {"SSSE3", SSSE3},
    {"SSSE3,Cache64", SSSE3 | CACHE64},
    {"SSE4.1", SSE4},
};

// These slots carry their own word list because flags for cache lines and fast or misaligned loads
// choose among several kernels of one instruction set, which the common levels would miss.
std::vector<slot_t> sad_slots(blocks_t *b)
{
    std::vector<slot_t> out;
    const char *names[] = {"16x16", "16x8", "8x16", "8x8", "8x4", "4x8", "4x4"};
    using table_t = vesk_pixel_functions_t;
    for (int s = 0; s < VESK_BLOCK_SIZES; s++)
    {
        out.push_back({std::string("sad ") + names[s],
                       [b, s](const table_t &pf) {
                           vesk_pixel_cmp_t f = pf.sad[s];
                           return std::function<int(int)>(
                               [b, f](int i) { return f(b->fenc[i], 16, b->ref[i], b->stride); });
                       },
                       [s](const table_t &pf) { return (const void *)pf.sad[s]; }, sad_words});
        // Both blocks aligned: the source against the reconstruction buffer.
        out.push_back({std::string("sad_aligned ") + names[s],
                       [b, s](const table_t &pf) {
                           vesk_pixel_cmp_t f = pf.sad_aligned[s];
                           return std::function<int(int)>(
                               [b, f](int i) { return f(b->fenc[i], 16, b->fdec[i] + 32, 32); });
                       },
                       [s](const table_t &pf) { return (const void *)pf.sad_aligned[s]; }, sad_words});
        out.push_back({std::string("sad_x3 ") + names[s],
                       [b, s](const table_t &pf) {
                           vesk_pixel_cmp_x3_t f = pf.sad_x3[s];
                           return std::function<int(int)>([b, f](int i) {
                               int c[3];
                               const uint8_t *r = b->ref[i];
                               // Three candidates close together, as in a small search pattern:
                               // the block, one sample right, one row down. They differ in
                               // alignment, and the costs are summed so that the three outputs are
                               // used.
                               f(b->fenc[i], r, r + 1, r + b->stride, b->stride, c);
                               return c[0] + c[1] + c[2];
                           });
                       },
                       [s](const table_t &pf) { return (const void *)pf.sad_x3[s]; }, sad_words});
        out.push_back({std::string("sad_x4 ") + names[s],
                       [b, s](const table_t &pf) {
                           vesk_pixel_cmp_x4_t f = pf.sad_x4[s];
                           return std::function<int(int)>([b, f](int i) {
                               int c[4];
                               const uint8_t *r = b->ref[i];
                               // The fourth candidate lies one row down and three columns right,
                               // within the margin that make_blocks leaves at the right and
                               // bottom.
                               f(b->fenc[i], r, r + 1, r + b->stride, r + b->stride + 3, b->stride, c);
                               return c[0] + c[1] + c[2] + c[3];
                           });
                       },
                       [s](const table_t &pf) { return (const void *)pf.sad_x4[s]; }, sad_words});
    }
    struct intra_t
    {
        const char *name;
        vesk_pixel_intra_x3_t table_t::*slot;
        int x;  // the block's column in the reconstruction buffer
    };
    // Column 16 puts the 16-wide block at offset 48, where its rows are aligned to 16 bytes; it
    // occupies columns 16 to 31, exactly up to the end of the 32-byte row. The smaller blocks need
    // less room and sit further left.
    for (intra_t k : {intra_t{"intra_sad_x3_i16", &table_t::intra_sad_x3_i16, 16},
                      intra_t{"intra_sad_x3_i8c", &table_t::intra_sad_x3_i8c, 8},
                      intra_t{"intra_sad_x3_i4", &table_t::intra_sad_x3_i4, 12}})
        out.push_back({k.name,
                       [b, k](const table_t &pf) {
                           vesk_pixel_intra_x3_t f = pf.*k.slot;
                           return std::function<int(int)>([b, f, k](int i) {
                               int res[3];
                               f(b->fenc[i], b->fdec[i] + 32 + k.x, res);
                               return res[0] + res[1] + res[2];
                           });
                       },
                       [k](const table_t &pf) { return (const void *)(pf.*k.slot); }, sad_words});
    out.push_back({"intra_sad_x3_i8",
                   [b](const table_t &pf) {
                       vesk_pixel_intra_x3_8x8_t f = pf.intra_sad_x3_i8;
                       return std::function<int(int)>([b, f](int i) {
                           int res[3];
                           f(b->fenc[i], b->edge[i], res);
                           return res[0] + res[1] + res[2];
                       });
                   },
                   [](const table_t &pf) { return (const void *)pf.intra_sad_x3_i8; }, sad_words});
    return out;
}

// ---- deblocking and intra prediction ----

// Edges of the clip's first frame (luma and interleaved chroma planes), filtered in place at a
// QP of 28 with strengths 1..3; the blocks' reconstruction buffers and edge arrays for the
// predictors, in copies of their own.
struct filter_blocks_t
{
    // Copies of the planes, because the deblocking routines write to them and the clip is still
    // needed unchanged for the encodes.
    std::vector<uint8_t> luma, chroma;
    int stride = 0, chroma_stride = 0;
    // Offsets instead of pointers; the slots add them to the plane's start when they are called.
    // The filters also touch samples on the other side of the edge, before this offset.
    size_t edge[blocks_t::COUNT], chroma_edge[blocks_t::COUNT];  // offsets of the first q0 sample
    blocks_t blocks;
};

// Needs at least three macroblocks in each direction, because the edge positions are taken modulo
// the macroblock count less 2.
void make_filter_blocks(const clip_t &clip, filter_blocks_t *f)
{
    const int w = clip.width, h = clip.height;
    f->stride = w;
    // Interleaving puts w / 2 pairs in a chroma row, which is w bytes again.
    f->chroma_stride = w;
    f->luma.assign(clip.frames[0].begin(), clip.frames[0].begin() + (size_t)w * h);
    f->chroma.resize((size_t)w * h / 2);
    const uint8_t *u = clip.frames[0].data() + (size_t)w * h, *v = u + (size_t)w * h / 4;
    // Sample i of the two chroma planes becomes the byte pair at 2 * i and 2 * i + 1, U first.
    for (size_t i = 0; i < (size_t)w * h / 4; i++)
    {
        f->chroma[2 * i] = u[i];
        f->chroma[2 * i + 1] = v[i];
    }
    uint32_t seed = 7;
    for (int i = 0; i < blocks_t::COUNT; i++)
    {
        seed = seed * 1664525u + 1013904223u;
        // Edges lie on macroblock boundaries and skip the first one, so there are samples on both
        // sides of them. For a width of 352, w / 16 - 2 is 20 and x runs from 16 to 320.
        const int x = 16 * (1 + (int)((seed >> 8) % (uint32_t)(w / 16 - 2)));
        const int y = 16 * (1 + (int)((seed >> 20) % (uint32_t)(h / 16 - 2)));
        f->edge[i] = (size_t)y * w + x;
        // Half the rows, but the same byte column: luma position (32, 48) is chroma row 24, pair
        // 16, byte 32.
        f->chroma_edge[i] = (size_t)(y / 2) * w + x;
    }
    make_blocks(clip, &f->blocks);
}

// Filtering happens in place and the planes aren't restored between calls, so the portable routine
// and the kernel take turns on the same, already filtered samples.
std::vector<table_slot_t<vesk_deblock_functions_t>> deblock_slots(filter_blocks_t *f)
{
    using table_t = vesk_deblock_functions_t;
    constexpr int INDEX = 28;
    const int alpha = vesk_deblock_alpha[INDEX], beta = vesk_deblock_beta[INDEX];
    // Static because the callables keep just a pointer to these thresholds and run after this
    // function has returned.
    static int8_t tc_luma[4], tc_chroma[4];
    for (int i = 0; i < 4; i++)
    {
        // 1 + i % 3 gives strengths 1, 2, 3, 1 over the four segments of an edge, so the
        // thresholds vary along it.
        tc_luma[i] = vesk_deblock_tc0[INDEX][1 + i % 3];
        tc_chroma[i] = (int8_t)(tc_luma[i] + 1);
    }
    std::vector<table_slot_t<table_t>> out;
    // Exactly one of `inter` and `intra` is set in each entry; the null one tells the lambdas
    // below which signature applies.
    struct edge_t
    {
        const char *name;
        vesk_deblock_inter_t table_t::*inter;
        vesk_deblock_intra_t table_t::*intra;
        bool chroma;
    };
    for (edge_t e : {edge_t{"luma_vertical", &table_t::luma_vertical, nullptr, false},
                     edge_t{"luma_horizontal", &table_t::luma_horizontal, nullptr, false},
                     edge_t{"chroma_vertical", &table_t::chroma_vertical, nullptr, true},
                     edge_t{"chroma_horizontal", &table_t::chroma_horizontal, nullptr, true},
                     edge_t{"luma_intra_vertical", nullptr, &table_t::luma_intra_vertical, false},
                     edge_t{"luma_intra_horizontal", nullptr, &table_t::luma_intra_horizontal, false},
                     edge_t{"chroma_intra_vertical", nullptr, &table_t::chroma_intra_vertical, true},
                     edge_t{"chroma_intra_horizontal", nullptr, &table_t::chroma_intra_horizontal, true}})
        out.push_back({std::string("deblock ") + e.name,
                       [f, e, alpha, beta](const table_t &t) {
                           // The address is taken when the slot is bound, so the two plane vectors
                           // must not be resized once the slots exist.
                           uint8_t *plane = e.chroma ? f->chroma.data() : f->luma.data();
                           const size_t *at = e.chroma ? f->chroma_edge : f->edge;
                           const int stride = e.chroma ? f->chroma_stride : f->stride;
                           const int8_t *tc = e.chroma ? tc_chroma : tc_luma;
                           if (e.inter)
                           {
                               vesk_deblock_inter_t fn = t.*e.inter;
                               return std::function<int(int)>([=](int i) {
                                   // The result is in the plane, so a constant goes to the sink;
                                   // the call stays because the compiler can't see through the
                                   // function pointer.
                                   fn(plane + at[i], stride, alpha, beta, tc);
                                   return 0;
                               });
                           }
                           vesk_deblock_intra_t fn = t.*e.intra;
                           return std::function<int(int)>([=](int i) {
                               fn(plane + at[i], stride, alpha, beta);
                               return 0;
                           });
                       },
                       [e](const table_t &t) {
                           return e.inter ? (const void *)(t.*e.inter) : (const void *)(t.*e.intra);
                       }});
    // Strengths of a P macroblock's cache: a few coded blocks, vectors differing here and there.
    struct cache_t
    {
        uint8_t nnz[40];
        alignas(16) int8_t ref[2][40];
        alignas(16) int16_t mv[2][40][2];
        alignas(16) uint8_t bs[2][4][4];
    };
    // Static storage lets the strength lambdas use the caches without a capture and keeps them
    // valid after this function returns.
    static cache_t caches[blocks_t::COUNT];
    uint32_t seed = 3;
    for (cache_t &c : caches)
        for (int k = 0; k < 40; k++)
        {
            seed = seed * 1664525u + 1013904223u;
            // True when the top four bits are zero, about one entry in 16. The reference index
            // below is 1 for about one in 8 and 0 otherwise, and vector components range from 0 to
            // 8, so both equal and differing neighbours occur.
            c.nnz[k] = (seed >> 28) == 0;
            c.ref[0][k] = c.ref[1][k] = (int8_t)((seed >> 24) % 8 == 0);
            c.mv[0][k][0] = c.mv[1][k][0] = (int16_t)((seed >> 8) % 9);
            c.mv[0][k][1] = c.mv[1][k][1] = (int16_t)((seed >> 12) % 9);
        }
    out.push_back({"deblock strength",
                   [](const table_t &t) {
                       auto fn = t.strength;
                       return std::function<int(int)>([fn](int i) {
                           cache_t &c = caches[i];
                           fn(c.nnz, c.ref, c.mv, c.bs, 4, 0);
                           // One of the strengths just written is passed on, so the sink depends
                           // on the routine's output.
                           return (int)c.bs[0][1][1];
                       });
                   },
                   [](const table_t &t) { return (const void *)t.strength; }});
    return out;
}

// Joins the four predictor init functions under the one signature that bench_table takes. They
// must all receive the same word, or a table would mix levels.
void predict_init(uint32_t cpu, vesk_predict_functions_t *pf)
{
    vesk_predict_i16_init(cpu, pf->i16);
    vesk_predict_i8c_init(cpu, pf->i8c);
    vesk_predict_i8_init(cpu, pf->i8, &pf->i8_filter);
    vesk_predict_i4_init(cpu, pf->i4);
}

std::vector<table_slot_t<vesk_predict_functions_t>> predict_slots(filter_blocks_t *f)
{
    using table_t = vesk_predict_functions_t;
    static const char *const i16_names[7] = {"V", "H", "DC", "P", "DC_LEFT", "DC_TOP", "DC_128"};
    // The order differs from the 16x16 table above: index 0 is "V" there and "DC" here. Each list
    // has to follow its own table's mode numbers.
    static const char *const i8c_names[7] = {"DC", "H", "V", "P", "DC_LEFT", "DC_TOP", "DC_128"};
    static const char *const i4_names[12] = {"V",  "H",  "DC", "DDL",     "DDR",    "VR",
                                             "HD", "VL", "HU", "DC_LEFT", "DC_TOP", "DC_128"};
    // The predictors overwrite blocks in this buffer. It belongs to the filter benchmark, so the
    // blocks used by the pixel comparisons aren't disturbed.
    blocks_t *b = &f->blocks;
    std::vector<table_slot_t<table_t>> out;
    // The block at column x of the buffer's first row below its row of neighbours.
    auto block = [b](int i, int x) { return b->fdec[i] + 32 + x; };
    // A slot of one of the tables of single-argument predictors, on the block at column x.
    using kind_t = const vesk_predict_fn_t *(*)(const table_t &);
    // Captures `out` by reference, which is sound because it is called only while this function
    // runs. The slot itself copies `kind`, k and x, since it outlives the call.
    auto block_slot = [&out, block](std::string name, kind_t kind, int k, int x) {
        out.push_back({std::move(name),
                       [block, kind, k, x](const table_t &t) {
                           vesk_predict_fn_t fn = kind(t)[k];
                           return std::function<int(int)>([=](int i) {
                               fn(block(i, x));
                               return 0;
                           });
                       },
                       [kind, k](const table_t &t) { return (const void *)kind(t)[k]; }});
    };
    // Lambdas without captures convert to the plain function pointer kind_t, so a table is picked
    // by a small function and not by its length, which differs between 7 and 12 entries.
    const kind_t i16 = [](const table_t &t) { return (const vesk_predict_fn_t *)t.i16; };
    const kind_t i8c = [](const table_t &t) { return (const vesk_predict_fn_t *)t.i8c; };
    const kind_t i4 = [](const table_t &t) { return (const vesk_predict_fn_t *)t.i4; };
    for (int k = 0; k < 7; k++)
    {
        block_slot(std::string("predict i16 ") + i16_names[k], i16, k, 8);
        block_slot(std::string("predict i8c ") + i8c_names[k], i8c, k, 8);
    }
    for (int k = 0; k < 12; k++)
    {
        out.push_back({std::string("predict i8 ") + i4_names[k],
                       [b, block, k](const table_t &t) {
                           vesk_predict_i8_fn_t fn = t.i8[k];
                           return std::function<int(int)>([=](int i) {
                               // The samples are predicted from the separate edge array, so unlike
                               // the other predictors this one doesn't depend on what surrounds
                               // the block.
                               fn(block(i, 8), b->edge[i]);
                               return 0;
                           });
                       },
                       [k](const table_t &t) { return (const void *)t.i8[k]; }});
        block_slot(std::string("predict i4 ") + i4_names[k], i4, k, 12);
    }
    out.push_back({"predict i8_filter",
                   [block](const table_t &t) {
                       vesk_predict_i8_filter_fn_t fn = t.i8_filter;
                       return std::function<int(int)>([=](int i) {
                           // The filtered edge goes to a local array, leaving the stored edges
                           // that the 8x8 predictors read as they were.
                           alignas(16) uint8_t edge[36];
                           fn(block(i, 8), edge, 1 | 2 | 4 | 8, 1 | 2 | 4);
                           return (int)edge[20];
                       });
                   },
                   [](const table_t &t) { return (const void *)t.i8_filter; }});
    return out;
}

// Every slot of a table at each level that puts a kernel of its own there, against the portable
// routine.
template <class Table>
void bench_table(void (*init)(uint32_t, Table *), const std::vector<table_slot_t<Table>> &table_slots, int rounds)
{
    Table portable;
    init(0, &portable);
    const uint32_t have = vesk_cpu_instruction_sets();
    for (const table_slot_t<Table> &s : table_slots)
    {
        // Starting the set with the portable address means that a level which leaves the slot
        // portable is skipped like a repeated kernel.
        std::set<const void *> seen = {s.address(portable)};
        for (const level_t &l : s.words.empty() ? std::vector<level_t>(std::begin(levels), std::end(levels)) : s.words)
        {
            // Running an instruction the processor lacks would end the program. Bits outside
            // VESK_CPU_INSTRUCTION_SETS are masked off first, so a word isn't skipped for them and
            // kernels meant for other cache line sizes are timed too.
            if (l.cpu & VESK_CPU_INSTRUCTION_SETS & ~have)
                continue;
            Table table;
            init(l.cpu, &table);
            const void *kernel = s.address(table);
            // insert reports false for an address already met. A kernel chosen at SSE2 and kept at
            // SSSE3 is thus printed once, under SSE2, which works because the lists run from
            // weaker to stronger words.
            if (!seen.insert(kernel).second)
                continue;  // no kernel of its own at this level
            const std::function<int(int)> ref = s.bind(portable), tst = s.bind(table);
            // A batch of about a millisecond of the portable routine.
            int repeat = 1;
            // time_batch returns nanoseconds a call, so the product is the length of the whole
            // batch. At 50 ns a call one repeat takes 3200 ns; doubling passes 819200 ns at 256
            // and stops at 512 with about 1.6 ms. The cap of 2^20 bounds the loop for routines too
            // short to measure.
            while (time_batch(ref, repeat) * repeat * blocks_t::COUNT < 1e6 && repeat < (1 << 20))
                repeat *= 2;
            std::vector<double> a, b;
            // Batches of the two routines alternate, so a slow change in clock speed or machine
            // load falls on both, and the medians discard single disturbed rounds. Both use the
            // repeat count found with the portable routine.
            for (int r = 0; r < rounds; r++)
            {
                a.push_back(time_batch(ref, repeat));
                b.push_back(time_batch(tst, repeat));
            }
            // Portable time over kernel time: 120 ns against 30 ns prints 4.00, and a value below
            // 1 means the kernel is slower.
            printf("%-26s %-16s %12.1f %12.1f %7.2f\n", s.name.c_str(), l.name, median(a), median(b),
                   median(a) / median(b));
        }
    }
}

void bench_filter_kernels(const clip_t &clip, int rounds)
{
    // Static, as the slots point into it and its buffers would take tens of kilobytes of stack.
    static filter_blocks_t f;
    make_filter_blocks(clip, &f);
    bench_table(vesk_deblock_init, deblock_slots(&f), rounds);
    bench_table(predict_init, predict_slots(&f), rounds);
}

void bench_kernels(const clip_t &clip, int rounds)
{
    static blocks_t blocks;
    make_blocks(clip, &blocks);
    // The column widths match those of the result lines in bench_table and have to be changed with
    // them.
    printf("%-26s %-16s %12s %12s %7s\n", "kernel", "level", "portable ns", "kernel ns", "ratio");
    std::vector<slot_t> all = slots(&blocks);
    // The comparison slots and the SAD slots share one table type, so they go through bench_table
    // in a single run; their differing word lists travel with each slot.
    for (slot_t &s : sad_slots(&blocks))
        all.push_back(std::move(s));
    bench_table(vesk_pixel_init, all, rounds);
    bench_filter_kernels(clip, rounds);
}

} // namespace

#include "bench/kernels_coef.h"
#include "bench/kernels_mc.h"
#include "bench/kernels_plane.h"

namespace {

// ---- whole encode ----

// Frames a second of one encode of the clip, or 0 when it fails.
double encode_fps(const clip_t &clip, const char *preset, const char *asm_word)
{
    vesk_param_t param;
    // The preset comes first because it fills the whole parameter structure; the settings after it
    // would be lost the other way round. An unknown preset name ends in a result of 0.
    if (vesk_param_default_preset(&param, preset, nullptr) < 0)
        return 0;
    param.width = clip.width;
    param.height = clip.height;
    param.fps_num = 30;
    param.fps_den = 1;
    // One thread makes the figure reflect the work done and not how it is spread over cores.
    param.threads = 1;
    param.log = VESK_LOG_ERROR;
    param.rc.mbtree = 0;
    if (vesk_param_parse(&param, "asm", asm_word) < 0)
        return 0;
    // The time covers opening the encoder, all frames, the flush and closing, so a short clip
    // weighs the setup more heavily.
    const auto t0 = clock_type::now();
    vesk_encoder_t *h = vesk_encoder_open(&param);
    if (!h)
        return 0;
    vesk_picture_t pic, out;
    vesk_picture_init(&pic);
    pic.img.i_csp = VESK_CSP_I420;
    pic.img.i_plane = 3;
    pic.img.i_stride[0] = clip.width;
    pic.img.i_stride[1] = pic.img.i_stride[2] = clip.width / 2;
    vesk_nal_t *nal;
    int n;
    bool ok = true;
    for (size_t i = 0; i < clip.frames.size() && ok; i++)
    {
        // The picture structure takes non-const pointers. The same frames feed the later runs, so
        // the comparison relies on the encoder leaving its input unchanged.
        uint8_t *p = const_cast<uint8_t *>(clip.frames[i].data());
        pic.img.plane[0] = p;
        pic.img.plane[1] = p + clip.width * clip.height;
        // V follows luma and U: 5/4 of 101376 is offset 126720 for a 352x288 clip.
        pic.img.plane[2] = p + clip.width * clip.height * 5 / 4;
        pic.i_pts = (int64_t)i;
        ok = vesk_encoder_encode(h, &nal, &n, &pic, &out) >= 0;
    }
    // Frames held back for lookahead or reordering come out when a null picture is passed. Without
    // this loop their work would be missing from the time while they still counted in the frame
    // rate.
    while (ok && vesk_encoder_delayed_frames(h) > 0)
        ok = vesk_encoder_encode(h, &nal, &n, nullptr, &out) >= 0;
    // Reached after a failed encode as well, so the encoder is released on both paths.
    vesk_encoder_close(h);
    const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    return ok ? clip.frames.size() / s : 0;
}

// Alternates the two settings so that warming up or a change in load affects both. A failed run
// enters its list as 0 and so lowers the median instead of stopping the benchmark.
void bench_encode(const clip_t &clip, const char *preset, int runs)
{
    std::vector<double> plain, kernels;
    for (int r = 0; r < runs; r++)
    {
        plain.push_back(encode_fps(clip, preset, "0"));
        kernels.push_back(encode_fps(clip, preset, "auto"));
    }
    printf("\nencode %dx%d, %zu frames, --preset %s, one thread, no mbtree, %d runs each, alternating\n",
           clip.width, clip.height, clip.frames.size(), preset, runs);
    // When the median without kernels is 0 the ratio is printed as 0, which avoids a division by
    // zero after failed encodes.
    printf("  --asm 0:   %.2f fps (median)\n  detected:  %.2f fps (median)\n  ratio:     %.2f\n", median(plain),
           median(kernels), median(plain) > 0 ? median(kernels) / median(plain) : 0);
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 15, runs = 5, frames = 60;
    const char *preset = "medium";
    bool encode = true;
    std::string path = std::string(VESK_BENCH_MEDIA_DIR) + "/foreman_cif_60f.y4m";
    for (int i = 1; i < argc; i++)
    {
        std::string a = argv[i];
        // An option that takes a value is matched only if another argument follows. Given last, it
        // falls through to the final branch, since it starts with a dash, and prints the usage
        // text.
        if (a == "--rounds" && i + 1 < argc)
            rounds = atoi(argv[++i]);
        else if (a == "--encode-runs" && i + 1 < argc)
            runs = atoi(argv[++i]);
        else if (a == "--preset" && i + 1 < argc)
            preset = argv[++i];
        else if (a == "--frames" && i + 1 < argc)
            frames = atoi(argv[++i]);
        else if (a == "--no-encode")
            encode = false;
        else if (a[0] != '-')
            path = a;
        else
        {
            fprintf(stderr, "usage: bench_kernels [--rounds N] [--encode-runs N] [--preset P] [--frames N] "
                            "[--no-encode] [CLIP.y4m]\n");
            // A usage error returns 2, an unreadable clip returns 1, so scripts can tell them
            // apart.
            return 2;
        }
    }
    // Lives until main returns, as the static block buffers in the benchmarks keep pointers into
    // its frames.
    clip_t clip;
    if (!read_y4m(path.c_str(), frames, &clip))
    {
        fprintf(stderr, "bench_kernels: cannot read %s\n", path.c_str());
        return 1;
    }
    // The kernel timings come before the encodes, and --no-encode leaves out just the latter,
    // which is useful when a single kernel is being worked on.
    bench_kernels(clip, rounds);
    bench_mc_kernels(clip, rounds);
    bench_coefficient_kernels(clip, rounds);
    plane_bench::bench(clip, rounds);
    if (encode)
        bench_encode(clip, preset, runs);
    return 0;
}
