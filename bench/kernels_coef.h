// The coefficient kernels against their portable routines, for bench/kernels.cpp (included there
// after its helpers: level_t, blocks_t, make_blocks, table_slot_t, bench_table): transforms, scans
// in frame and field order, quantisation, dequantisation, noise reduction, the analysis slots and
// NAL escaping, at the capability words that choose among their forms and the detected one.
#ifndef VESK_BENCH_KERNELS_COEF_H
#define VESK_BENCH_KERNELS_COEF_H

#include <array>
#include <memory>

#include "common/bitstream.h"
#include "common/common.h"
#include "common/dct.h"
#include "common/quant.h"

namespace {

// ---- coefficient kernels ----

// The transforms, scans, quantisation and NAL escaping on blocks of the frame: the coefficients of
// their residuals against the neighbouring frame, quantised at QP 26 with flat matrices (the
// tables of an opened encoder). In-place routines work on a copy made in each call, for both.
struct coef_data_t
{
    // The first index is the block, the second the 4x4 or 8x8 block inside its 16x16 area, the
    // third the coefficient: 16 times 16 and 4 times 64 both give the 256 values of one block.
    // make_coef_data fills them once, and the slots then read the same values whichever form is
    // running.
    alignas(16) int16_t dct4[blocks_t::COUNT][16][16], dct8[blocks_t::COUNT][4][64];
    // Levels in frame scan order, and in dc the first coefficient of each of the sixteen 4x4
    // blocks. level8 feeds the interleave slot; dc feeds the DC transforms and the DC quantisers,
    // of which the 2x2 one copies just the first four values.
    alignas(16) int16_t level4[blocks_t::COUNT][16], level8[blocks_t::COUNT][64], dc[blocks_t::COUNT][16];
    // Sub-block 0 of each block after quantisation, still in coefficient order. The scan slots
    // reorder it and the dequantisation slots take it as their levels.
    alignas(16) int16_t quant4[blocks_t::COUNT][16], quant8[blocks_t::COUNT][64];
    alignas(16) uint8_t payload[blocks_t::COUNT][2048];
    // Escaping inserts at most one byte for every two it copies, so a payload of under 2000 bytes
    // grows to less than 3000 and fits.
    alignas(16) uint8_t escaped[4096];
    alignas(16) uint8_t dst[32 * 16];  // reconstruction the inverses and the difference scans write
    alignas(16) uint16_t nr_offset[64];
    // Handed to denoise directly, not as a copy, so whatever one call leaves in the sums is there
    // for the next. make_coef_data does not set it; it starts at zero because the object in
    // bench_coefficient_kernels is static.
    alignas(16) uint32_t nr_sum[64];
    int payload_size[blocks_t::COUNT];
    // The levels of every 4x4 and 8x8 block of the frame that has one (against the next frame at
    // the same place), in scan order: the analysis kernels walk through them, as unpredictable
    // as in an encode.
    std::vector<std::array<int16_t, 16>> pool4;
    std::vector<std::array<int16_t, 64>> pool8;
    vesk_encoder_t *h = nullptr;  // for its quantisation tables
    int qp = 26;
    // Prediction rows are 32 bytes apart, so 32 + 8 is one row down and 8 samples in. The fdec
    // lambda in bench_coefficient_kernels computes the same address; the two must agree, or the
    // timed forward transforms would see other residuals than those behind the stored
    // coefficients.
    const uint8_t *pred(const blocks_t *b, int i) const { return b->fdec[i] + 32 + 8; }
};

// Expects b already filled by make_blocks. The transforms, quantisers and scans are called
// directly and not through a table, so the inputs do not change with the capability word being
// timed. A false return means that the encoder did not open or that a pool stayed empty, and the
// caller then times nothing.
bool make_coef_data(const clip_t &clip, const blocks_t *b, coef_data_t *d)
{
    vesk_param_t param;
    // The defaults go in first, since they would overwrite the settings made below if they came
    // later.
    vesk_param_default(&param);
    param.width = clip.width;
    param.height = clip.height;
    param.log = VESK_LOG_ERROR;
    param.transform_8x8 = 1;
    if (!(d->h = vesk_encoder_open(&param)))
        return false;
    // The encoder stays open beyond this function: the quantisation slots read its tables on each
    // call, and bench_coefficient_kernels closes it at the end.
    vesk_encoder_t *h = d->h;
    for (int i = 0; i < blocks_t::COUNT; i++)
    {
        vesk_dct_forward_16x16(d->dct4[i], b->fenc[i], d->pred(b, i));
        vesk_dct_forward8_16x16(d->dct8[i], b->fenc[i], d->pred(b, i));
        // The quantiser overwrites its argument, so it gets a copy. dct4 and dct8 have to keep the
        // unquantised coefficients, because the inverse, quantisation and denoise slots start from
        // them.
        memcpy(d->quant4[i], d->dct4[i][0], sizeof(d->quant4[i]));
        vesk_quant_4x4(d->quant4[i], h->quant4_mult[1][d->qp], h->quant4_offset[1][d->qp]);
        memcpy(d->quant8[i], d->dct8[i][0], sizeof(d->quant8[i]));
        vesk_quant_8x8(d->quant8[i], h->quant8_mult[1][d->qp], h->quant8_offset[1][d->qp]);
        // The scans come after both quantisers because they read quant4 and quant8 as levels; run
        // earlier, they would reorder plain coefficients.
        vesk_scan_frame_4x4(d->level4[i], d->quant4[i]);
        vesk_scan_frame_8x8(d->level8[i], d->quant8[i]);
        for (int k = 0; k < 16; k++)
            d->dc[i][k] = d->dct4[i][k][0];
        // Entropy-coded bytes: uniform, so a zero pair is rare.
        uint32_t seed = 7u + (uint32_t)i;
        // Lengths run from 200 to at most 1999, inside the 2048 bytes of a row. Block 0 gets 200,
        // block 1 gets 229, and block 10 gets 490, so successive calls meet different lengths.
        d->payload_size[i] = 200 + (int)(i * 29 % 1800);
        for (int k = 0; k < 2048; k++)
        {
            // The top byte is taken because the low bits of a generator modulo a power of two
            // repeat after short periods. The seed depends on i alone, so the payloads are the
            // same in each run.
            seed = seed * 1664525u + 1013904223u;
            d->payload[i][k] = (uint8_t)(seed >> 24);
        }
    }
    // Offsets climb in steps of 3 and wrap below 40: k = 13 gives 39, k = 14 gives 42 % 40 = 2.
    // Small and large offsets are thus mixed over the 64 positions.
    for (int k = 0; k < 64; k++)
        d->nr_offset[k] = (uint16_t)(k * 3 % 40);
    // The comparison yields index 0 or 1, so a clip of one frame is compared with itself instead
    // of being read past its end.
    const uint8_t *cur = clip.frames[0].data(), *next = clip.frames[clip.frames.size() > 1].data();
    // Only whole 8x8 blocks are visited. With a width of 20, x takes 0 and 8; x = 16 would need 24
    // columns, so the last 4 are left out.
    for (int y = 0; y + 8 <= clip.height; y += 8)
        for (int x = 0; x + 8 <= clip.width; x += 8)
        {
            alignas(16) uint8_t src[16 * 8], pred[32 * 8];
            for (int r = 0; r < 8; r++)
            {
                // The transforms expect source rows 16 bytes apart and prediction rows 32 apart,
                // while the clip's rows are clip.width apart, so each block is first laid out in
                // that form.
                memcpy(src + 16 * r, cur + (size_t)(y + r) * clip.width + x, 8);
                memcpy(pred + 32 * r, next + (size_t)(y + r) * clip.width + x, 8);
            }
            alignas(16) int16_t c4[4][16], c8[64];
            std::array<int16_t, 64> l8;
            vesk_dct_forward_8x8(c4, src, pred);
            vesk_dct_forward8_8x8(c8, src, pred);
            // The quantiser both replaces the coefficients by levels and reports whether one is
            // non-zero. All-zero blocks are dropped here, so the routines that look for a last
            // non-zero level have one to find.
            for (int k = 0; k < 4; k++)
                if (vesk_quant_4x4(c4[k], h->quant4_mult[1][d->qp], h->quant4_offset[1][d->qp]))
                {
                    std::array<int16_t, 16> l4;
                    vesk_scan_frame_4x4(l4.data(), c4[k]);
                    d->pool4.push_back(l4);
                }
            // The 8x8 transform of the same pixels is judged separately, so a place can enter
            // pool8 without adding to pool4, or the other way round.
            if (vesk_quant_8x8(c8, h->quant8_mult[1][d->qp], h->quant8_offset[1][d->qp]))
            {
                vesk_scan_frame_8x8(l8.data(), c8);
                d->pool8.push_back(l8);
            }
        }
    // Both pools need an entry, as the analysis slots take their index modulo the pool size and an
    // empty pool would mean a division by zero.
    return !d->pool4.empty() && !d->pool8.empty();
}

// The words that choose among the coefficient kernels' forms, then the detected one.
std::vector<level_t> coef_words()
{
    // Each entry is a name for the printed row and the mask given to the table's set-up. The
    // tuning flags are combined with a full instruction set level, because they select between
    // forms and do not by themselves stand for one.
    return {{"MMX", VESK_CPU_MMX},
            {"MMX2", MMX2},
            {"SSE2", SSE2},
            {"SSE2Fast", SSE2 | VESK_CPU_SSE2_FAST},
            {"SSSE3", SSSE3},
            {"SSSE3,SlowCTZ", SSSE3 | VESK_CPU_SLOW_CTZ},
            {"SSSE3,FastShuffle", SSSE3 | VESK_CPU_FAST_SHUFFLE},
            {"SSE4.1", SSE4},
            {"detected", vesk_cpu_detect()}};
}

// A slot whose routine `call(f, i)` runs on block i, `get` giving the routine a table holds.
template <class Table, class Get, class Call>
table_slot_t<Table> coef_slot(const std::string &name, Get get, Call call)
{
    // The slot holds a maker and an address getter. The maker takes the routine out of the table
    // at once and stores only that pointer, so the callable does not depend on the table
    // afterwards. The getter returns the same routine as a plain address, by which two tables can
    // be compared.
    return {name,
            [get, call](const Table &t) {
                auto f = get(t);
                return std::function<int(int)>([f, call](int i) { return call(f, i); });
            },
            [get](const Table &t) { return (const void *)get(t); }, coef_words()};
}

// A slot given by member.
template <class Table, class M, class Call>
table_slot_t<Table> table_slot(const std::string &name, M member, Call call)
{
    // Turns a member pointer into the getter coef_slot wants. Entries that sit in an array member
    // cannot be named this way; the cat lambda below serves those.
    return coef_slot<Table>(name, [member](const Table &t) { return t.*member; }, call);
}

// The encoder whose quantisation tables the quantisation set-up is given.
vesk_encoder_t *coef_encoder;

void bench_coefficient_kernels(const clip_t &clip, int rounds)
{
    // Static storage keeps these large arrays off the stack and starts dst and nr_sum at zero,
    // which make_coef_data leaves to it.
    static blocks_t blocks;
    static coef_data_t data;
    make_blocks(clip, &blocks);
    if (!make_coef_data(clip, &blocks, &data))
    {
        fprintf(stderr, "bench_kernels: no encoder for the coefficient kernels\n");
        return;
    }
    blocks_t *b = &blocks;
    coef_data_t *d = &data;
    vesk_encoder_t *h = d->h;
    const int qp = d->qp;

    printf("\n%-26s %-16s %12s %12s %7s\n", "coefficient kernel", "word", "portable ns", "kernel ns", "ratio");
    using D = vesk_dct_functions_t;
    auto fdec = [b](int i) { return b->fdec[i] + 32 + 8; };
    // Each call returns an int taken from the output, as the slot's signature asks. Where a
    // routine returns nothing, the value is read after the call, in the next statement or behind a
    // comma operator, which finishes its left side first.
    bench_table<D>(vesk_dct_init,
                   {table_slot<D>("forward_4x4", &D::forward_4x4,
                                  [b, fdec](auto f, int i) {
                                      alignas(16) int16_t c[16];
                                      f(c, b->fenc[i], fdec(i));
                                      return (int)c[1];
                                  }),
                    table_slot<D>("forward_8x8", &D::forward_8x8,
                                  [b, fdec](auto f, int i) {
                                      alignas(16) int16_t c[4][16];
                                      f(c, b->fenc[i], fdec(i));
                                      return (int)c[1][1];
                                  }),
                    table_slot<D>("forward_16x16", &D::forward_16x16,
                                  [b, fdec](auto f, int i) {
                                      alignas(16) int16_t c[16][16];
                                      f(c, b->fenc[i], fdec(i));
                                      return (int)c[1][1];
                                  }),
                    table_slot<D>("forward_dc_8x8", &D::forward_dc_8x8,
                                  [b, fdec](auto f, int i) {
                                      alignas(16) int16_t c[4];
                                      f(c, b->fenc[i], fdec(i));
                                      return (int)c[1];
                                  }),
                    table_slot<D>("forward8_8x8", &D::forward8_8x8,
                                  [b, fdec](auto f, int i) {
                                      alignas(16) int16_t c[64];
                                      f(c, b->fenc[i], fdec(i));
                                      return (int)c[1];
                                  }),
                    table_slot<D>("forward8_16x16", &D::forward8_16x16,
                                  [b, fdec](auto f, int i) {
                                      alignas(16) int16_t c[4][64];
                                      f(c, b->fenc[i], fdec(i));
                                      return (int)c[1][1];
                                  }),
                    table_slot<D>("inverse_4x4", &D::inverse_4x4,
                                  [d](auto f, int i) { return f(d->dst, d->dct4[i][1]), (int)d->dst[1]; }),
                    table_slot<D>("inverse_8x8", &D::inverse_8x8,
                                  [d](auto f, int i) { return f(d->dst, d->dct4[i]), (int)d->dst[1]; }),
                    table_slot<D>("inverse_16x16", &D::inverse_16x16,
                                  [d](auto f, int i) { return f(d->dst, d->dct4[i]), (int)d->dst[1]; }),
                    table_slot<D>("inverse_dc_8x8", &D::inverse_dc_8x8,
                                  [d](auto f, int i) { return f(d->dst, d->dc[i]), (int)d->dst[1]; }),
                    table_slot<D>("inverse_dc_16x16", &D::inverse_dc_16x16,
                                  [d](auto f, int i) { return f(d->dst, d->dc[i]), (int)d->dst[1]; }),
                    table_slot<D>("inverse8_8x8", &D::inverse8_8x8,
                                  [d](auto f, int i) {
                                      // This inverse works in place. Without the copy, the first
                                      // call would spoil the stored coefficients of block i, and
                                      // later calls by the portable routine or another form would
                                      // start from different data. The copy is part of the
                                      // measured time on both sides.
                                      alignas(16) int16_t c[64];
                                      memcpy(c, d->dct8[i][0], sizeof(c));
                                      return f(d->dst, c), (int)d->dst[1];
                                  }),
                    table_slot<D>("inverse8_16x16", &D::inverse8_16x16,
                                  [d](auto f, int i) {
                                      alignas(16) int16_t c[4][64];
                                      memcpy(c, d->dct8[i], sizeof(c));
                                      return f(d->dst, c), (int)d->dst[1];
                                  }),
                    table_slot<D>("dc_hadamard_4x4", &D::dc_hadamard_4x4,
                                  [d](auto f, int i) {
                                      // The Hadamard transform replaces its input, so a second
                                      // call on the stored values would transform its own result.
                                      alignas(16) int16_t c[16];
                                      memcpy(c, d->dc[i], sizeof(c));
                                      return f(c), (int)c[1];
                                  }),
                    table_slot<D>("dc_hadamard_inverse_4x4", &D::dc_hadamard_inverse_4x4,
                                  [d](auto f, int i) {
                                      alignas(16) int16_t c[16];
                                      memcpy(c, d->dc[i], sizeof(c));
                                      return f(c), (int)c[1];
                                  })},
                   rounds);

    using S = vesk_scan_functions_t;
    for (int field : {0, 1})
    {
        // The set-up is passed as a plain function pointer with two arguments, and a lambda that
        // captures field could not convert to one. Hence there are two captureless lambdas, each
        // with its scan order fixed as a constant.
        void (*init)(uint32_t, S *) = field ? [](uint32_t cpu, S *sf) { vesk_scan_init(cpu, sf, 1); }
                                            : [](uint32_t cpu, S *sf) { vesk_scan_init(cpu, sf, 0); };
        const std::string order = field ? "field " : "";
        bench_table<S>(init,
                       {table_slot<S>(order + "scan_4x4", &S::scan_4x4,
                                      [d](auto f, int i) {
                                          alignas(16) int16_t l[16];
                                          return f(l, d->quant4[i]), (int)l[1];
                                      }),
                        table_slot<S>(order + "scan_8x8", &S::scan_8x8,
                                      [d](auto f, int i) {
                                          alignas(16) int16_t l[64];
                                          return f(l, d->quant8[i]), (int)l[1];
                                      }),
                        table_slot<S>(order + "diff_scan_4x4", &S::diff_scan_4x4,
                                      [b, d](auto f, int i) {
                                          // The difference scans write to dst as well as to l, so
                                          // the prediction a call sees is what the call before
                                          // left there. The returned int is the routine's own
                                          // result.
                                          alignas(16) int16_t l[16];
                                          return f(l, b->fenc[i], d->dst);
                                      }),
                        table_slot<S>(order + "diff_scan_ac_4x4", &S::diff_scan_ac_4x4,
                                      [b, d](auto f, int i) {
                                          alignas(16) int16_t l[16], dc;
                                          return f(l, b->fenc[i], d->dst, &dc);
                                      }),
                        table_slot<S>(order + "interleave_8x8_cavlc", &S::interleave_8x8_cavlc,
                                      [d](auto f, int i) {
                                          alignas(16) int16_t l[64];
                                          uint8_t nnz[16];
                                          return f(l, d->level8[i], nnz), (int)nnz[1];
                                      })},
                       rounds);
    }

    using Q = vesk_quant_functions_t;
    // Must be set before bench_table runs: quant_init has to be a plain function pointer, so it
    // cannot capture h and reads the encoder from this variable.
    coef_encoder = h;
    void (*quant_init)(uint32_t, Q *) = [](uint32_t cpu, Q *qf) { vesk_quant_init(coef_encoder, cpu, qf); };
    bench_table<Q>(
        quant_init,
        {table_slot<Q>("quant_4x4", &Q::quant_4x4,
                       [d, h, qp](auto f, int i) {
                           alignas(16) int16_t c[16];
                           memcpy(c, d->dct4[i][1], sizeof(c));
                           return f(c, h->quant4_mult[1][qp], h->quant4_offset[1][qp]);
                       }),
         table_slot<Q>("quant_8x8", &Q::quant_8x8,
                       [d, h, qp](auto f, int i) {
                           alignas(16) int16_t c[64];
                           memcpy(c, d->dct8[i][1], sizeof(c));
                           return f(c, h->quant8_mult[1][qp], h->quant8_offset[1][qp]);
                       }),
         table_slot<Q>("quant_dc_4x4", &Q::quant_dc_4x4,
                       [d, h, qp](auto f, int i) {
                           alignas(16) int16_t c[16];
                           memcpy(c, d->dc[i], sizeof(c));
                           // The multiplier is halved and the offset doubled, so their product
                           // stays the same apart from the low bit the shift drops. A multiplier
                           // of 1000 with an offset of 20 becomes 500 with 40, and both products
                           // are 20000.
                           return f(c, h->quant4_mult[0][qp][0] >> 1, h->quant4_offset[0][qp][0] << 1);
                       }),
         table_slot<Q>("quant_dc_2x2", &Q::quant_dc_2x2,
                       [d, h, qp](auto f, int i) {
                           alignas(16) int16_t c[4];
                           memcpy(c, d->dc[i], sizeof(c));
                           return f(c, h->quant4_mult[2][qp][0] >> 1, h->quant4_offset[2][qp][0] << 1);
                       }),
         table_slot<Q>("dequant_4x4", &Q::dequant_4x4,
                       [d, h, qp](auto f, int i) {
                           alignas(16) int16_t c[16];
                           memcpy(c, d->quant4[i], sizeof(c));
                           return f(c, h->dequant4_scale[1], qp), (int)c[1];
                       }),
         table_slot<Q>("dequant_8x8", &Q::dequant_8x8,
                       [d, h, qp](auto f, int i) {
                           alignas(16) int16_t c[64];
                           memcpy(c, d->quant8[i], sizeof(c));
                           return f(c, h->dequant8_scale[1], qp), (int)c[1];
                       }),
         table_slot<Q>("dequant_dc_4x4", &Q::dequant_dc_4x4,
                       [d, h, qp](auto f, int i) {
                           alignas(16) int16_t c[16];
                           memcpy(c, d->quant4[i], sizeof(c));
                           return f(c, h->dequant4_scale[0], qp), (int)c[1];
                       }),
         table_slot<Q>("denoise", &Q::denoise,
                       [d](auto f, int i) {
                           alignas(16) int16_t c[64];
                           memcpy(c, d->dct8[i][0], sizeof(c));
                           // Only the coefficients are copied. The sums and offsets are shared by
                           // all calls, and 64 is the number of entries in each of the three
                           // arrays.
                           return f(c, d->nr_sum, d->nr_offset, 64), (int)c[1];
                       }),
         },
        rounds);
    // The analysis slots on the pools; the 15-level forms of last non-zero and level/run are
    // given level 1, and their blocks have a non-zero level there.
    std::vector<std::array<int16_t, 16>> ac, dc;
    for (const std::array<int16_t, 16> &l : d->pool4)
    {
        // The levels are combined with OR and not added, because 1 and -1 would add up to zero. A
        // block with levels 0, 0, 0, 0, 5 goes to ac alone, one with just level 0 set goes to dc
        // alone, and one with level 1 set goes to both.
        if (l[1] | l[2] | l[3] | l[4] | l[5] | l[6] | l[7] | l[8] | l[9] | l[10] | l[11] | l[12] | l[13] | l[14] | l[15])
            ac.push_back(l);
        if (l[0] | l[1] | l[2] | l[3])
            dc.push_back(l);
    }
    auto from = [](const auto &pool, int offset) {
        // The counter is on the heap so that copies of the lambda, made when slots are built and
        // called, share one position and the walk goes on. A pool of three gives 0, 1, 2, 0
        // whatever block number is asked for. The pool itself is held by reference and must
        // outlive the slots.
        auto next = std::make_shared<size_t>(0);
        return [&pool, offset, next](int) { return pool[(*next)++ % pool.size()].data() + offset; };
    };
    auto on_levels = [](const std::string &name, auto slot, auto data) {
        return coef_slot<Q>(name, slot, [data](auto f, int i) { return f(data(i)); });
    };
    auto on_runs = [](const std::string &name, auto slot, auto data) {
        return coef_slot<Q>(name, slot, [data](auto f, int i) {
            vesk_level_run_t r;
            return f(data(i), &r);
        });
    };
    // Picks entry c of a table member that is an array of routines, where c selects the kind of
    // block. plain does the same job for a member that is a single routine.
    auto cat = [](auto member, int c) { return [member, c](const Q &t) { return (t.*member)[c]; }; };
    auto plain = [](auto member) { return [member](const Q &t) { return t.*member; }; };
    bench_table<Q>(quant_init,
                   {on_levels("decimate_score15", plain(&Q::decimate_score15), from(d->pool4, 0)),
                    on_levels("decimate_score16", plain(&Q::decimate_score16), from(d->pool4, 0)),
                    on_levels("decimate_score64", plain(&Q::decimate_score64), from(d->pool8, 0)),
                    on_levels("last_nonzero[1]", cat(&Q::last_nonzero, 1), from(ac, 1)),
                    on_levels("last_nonzero[2]", cat(&Q::last_nonzero, 2), from(d->pool4, 0)),
                    on_levels("last_nonzero[3]", cat(&Q::last_nonzero, 3), from(dc, 0)),
                    on_levels("last_nonzero[5]", cat(&Q::last_nonzero, 5), from(d->pool8, 0)),
                    on_runs("level_run[1]", cat(&Q::level_run, 1), from(ac, 1)),
                    on_runs("level_run[2]", cat(&Q::level_run, 2), from(d->pool4, 0)),
                    on_runs("level_run[3]", cat(&Q::level_run, 3), from(dc, 0))},
                   rounds);

    using N = vesk_bitstream_functions_t;
    // The routine gets the start and end of the payload and returns the end of what it wrote, so
    // subtracting the start of escaped gives the escaped length.
    bench_table<N>(vesk_nal_escape_init,
                   {table_slot<N>("nal_escape (200-2000 B)", &N::nal_escape,
                                  [d](auto f, int i) {
                                      return (int)(f(d->escaped, d->payload[i], d->payload[i] + d->payload_size[i]) -
                                                   d->escaped);
                                  })},
                   rounds);
    // Closed last, because the quantisation slots read h's tables on each call and quant_init
    // hands it to the set-up. Neither may run after this.
    vesk_encoder_close(h);
}


} // namespace

#endif
