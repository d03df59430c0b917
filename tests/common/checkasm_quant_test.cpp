// The kernel checker on the quantisation table. The quantisers and dequantisers run at every QP
// on the tables the encoder builds for flat, jvt and custom matrices with the default and the
// extreme dead zones; the analysis slots on level blocks from empty to full, with levels at
// +-32767 and -32768, and on every mask of +-1 levels a 16-level block can have.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>

#include "common/common.h"
#include "common/cqm.h"
#include "common/dct.h"
#include "common/quant.h"
#include "encoder/set.h"
#include "tests/common/checkasm_coef.h"

namespace {

using namespace vesk_check;
using table_t = vesk_quant_functions_t;

// Custom matrices: typical weights, and one of the extremes 1 and 255 (multipliers that leave 16
// bits at low QPs, multipliers of 1 and 2 and biases of 32768 at high ones).
std::vector<uint8_t> custom_weights(bool extremes)
{
    std::vector<uint8_t> w(80);
    Rng rng{extremes ? 91u : 17u};
    for (uint8_t &v : w)
        v = (uint8_t)(extremes ? (rng.next() & 1 ? 255 : 1 + (int)(rng.next() % 3)) : rng.range(4, 80));
    return w;
}

using sets_t = std::vector<std::unique_ptr<matrices_t>>;

// The table sets a family's kernels are checked on: flat matrices for the flat family (its
// dequantisers assume them), every matrix for the others.
sets_t matrix_sets(int preset)
{
    static const std::vector<uint8_t> typical = custom_weights(false), extreme = custom_weights(true);
    sets_t sets;
    auto add = [&](const char *name, int p, int intra, int inter, const uint8_t *w = nullptr) {
        sets.push_back(std::make_unique<matrices_t>(name, p, intra, inter, w));
    };
    add("flat", VESK_CQM_FLAT, 11, 21);
    add("flat, dead zones 0 and 32", VESK_CQM_FLAT, 0, 32);
    if (preset == VESK_CQM_FLAT)
        return sets;
    add("jvt", VESK_CQM_JVT, 11, 21);
    add("jvt, dead zones 32 and 0", VESK_CQM_JVT, 32, 0);
    add("custom", VESK_CQM_CUSTOM, 11, 21, typical.data());
    add("custom 1 and 255, dead zones 0", VESK_CQM_CUSTOM, 0, 0, extreme.data());
    return sets;
}

// ---- inputs ----

int16_t extreme(Rng &rng)
{
    static const int16_t v[] = {0, 1, -1, 2, -2, 127, -128, 128, 255, -255, 16384, -16384, 32767, -32767, -32768};
    return v[rng.next() % std::size(v)];
}

// n coefficients of a block: full-range, small, extreme, transform outputs of +-255 residuals,
// or sparse.
void coefficients(Rng &rng, int16_t *c, int n)
{
    const int mode = (int)(rng.next() % 5);
    if (mode == 3)
    {
        alignas(16) pixel a[16 * 8], b[32 * 8];
        for (int i = 0; i < 16 * 8; i++)
            a[i] = (pixel)(rng.next() & 1 ? 255 : rng.next());
        for (int i = 0; i < 32 * 8; i++)
            b[i] = (pixel)(rng.next() & 1 ? 0 : rng.next());
        alignas(16) int16_t t[64];
        if (n == 64)
            vesk_dct_forward8_8x8(t, a, b);
        else
            vesk_dct_forward_8x8((int16_t(*)[16])t, a, b);
        for (int i = 0; i < n; i++)
            c[i] = t[i];
        return;
    }
    for (int i = 0; i < n; i++)
        switch (mode)
        {
        case 0: c[i] = (int16_t)rng.range(-32768, 32767); break;
        case 1: c[i] = (int16_t)rng.range(-64, 64); break;
        case 2: c[i] = extreme(rng); break;
        default: c[i] = (int16_t)(rng.next() % 4 ? 0 : rng.range(-3, 3)); break;
        }
}

// The encoder's domain of the quantisers: |c| + bias stays within 16 bits (its biases are at
// most 32768, its coefficients at most 32767 in magnitude).
void fit_bias(int16_t *c, int n, const uint16_t *bias)
{
    for (int i = 0; i < n; i++)
        if (abs(c[i]) + bias[i] > 65535)
            c[i] = (int16_t)(c[i] < 0 ? bias[i] - 65535 : 65535 - bias[i]);
}

// ---- quantisation cases ----

// The QPs of one run: a quarter of them (every QP over the runs), the change-overs of the shifts
// (11/12, 23/24, 35/36) among them in turn.
template <class F>
void some_qps(Rng &rng, F f)
{
    const int first = (int)(rng.next() % 4);
    for (int qp = first; qp < 52; qp += 4)
        f(qp);
}

// QPs of one run, with a list of a table set drawn at random. The DC forms (DC) take position
// 0's multiplier halved and its bias doubled, as the encoder gives them.
template <int N, bool DC = false>
auto run_quant(const sets_t *sets)
{
    return [sets](auto f, Inputs &in) {
        std::vector<int64_t> out;
        int16_t *dct = (int16_t *)in.pix1;
        const matrices_t &m = *(*sets)[in.rng.next() % sets->size()];
        const int list = (int)(in.rng.next() % (N == 64 ? 2 : 4));
        some_qps(in.rng, [&](int qp) {
            const uint16_t *mf = N == 64 ? m.h->quant8_mult[list][qp] : m.h->quant4_mult[list][qp];
            const uint16_t *bias = N == 64 ? m.h->quant8_offset[list][qp] : m.h->quant4_offset[list][qp];
            const int dc_mf = mf[0] >> 1, dc_bias = bias[0] << 1;
            uint16_t dc_biases[16];
            for (uint16_t &b : dc_biases)
                b = (uint16_t)(dc_mf ? dc_bias : 0);  // a multiplier of 0 takes any bias to 0
            coefficients(in.rng, dct, N);
            fit_bias(dct, N, DC ? dc_biases : bias);
            if constexpr (DC)
                out.push_back(f(dct, dc_mf, dc_bias));
            else
                out.push_back(f(dct, mf, bias));
            push(out, dct, N);
        });
        return out;
    };
}

// N = 16 for the 4x4 form, 64 for 8x8, 0 for the luma DC form.
template <int N>
auto run_dequant(const sets_t *sets)
{
    return [sets](auto f, Inputs &in) {
        std::vector<int64_t> out;
        constexpr int n = N ? N : 16;
        int16_t *dct = (int16_t *)in.pix1;
        const matrices_t &m = *(*sets)[in.rng.next() % sets->size()];
        const int list = (int)(in.rng.next() % (N == 64 ? 2 : 4));
        some_qps(in.rng, [&](int qp) {
            coefficients(in.rng, dct, n);
            if constexpr (N == 64)
                f(dct, m.h->dequant8_scale[list], qp);
            else
                f(dct, m.h->dequant4_scale[list], qp);
            push(out, dct, n);
        });
        return out;
    };
}

auto run_denoise = [](auto f, Inputs &in) {
    std::vector<int64_t> out;
    int16_t *dct = (int16_t *)in.pix1;
    for (int count : {16, 64})
    {
        alignas(16) uint32_t sum[64];
        alignas(16) uint16_t offset[64];
        const bool small = in.rng.next() & 1;
        for (int i = 0; i < 64; i++)
        {
            sum[i] = in.rng.next() << 8 ^ in.rng.next();
            offset[i] = (uint16_t)(small ? in.rng.range(0, 64) : in.rng.next());
        }
        coefficients(in.rng, dct, 64);
        f(dct, sum, offset, count);
        push(out, dct, 64);
        push(out, sum, 64);
    }
    return out;
};

// ---- analysis cases ----

// n levels: empty, sparse +-1, sparse with larger magnitudes, extremes, or dense.
void levels(Rng &rng, int16_t *l, int n)
{
    const int mode = (int)(rng.next() % 6);
    const uint32_t density = 1 + rng.next() % 8;  // in eighths
    for (int i = 0; i < n; i++)
    {
        const bool set = mode != 0 && rng.next() % 8 < density;
        switch (mode)
        {
        case 1: l[i] = (int16_t)(set ? (rng.next() & 1 ? 1 : -1) : 0); break;
        case 2: l[i] = (int16_t)(set ? rng.range(-3, 3) : 0); break;
        case 3: l[i] = set ? extreme(rng) : 0; break;
        case 4: l[i] = (int16_t)rng.range(-32768, 32767); break;
        default: l[i] = (int16_t)(set && rng.next() % 4 == 0 ? rng.range(-300, 300) : 0); break;
        }
    }
}

// The block of n levels starts at the input; 15-level forms are given its level 1.
template <int N>
int16_t *level_block(Inputs &in)
{
    int16_t *l = (int16_t *)in.pix1;
    levels(in.rng, l, N == 15 ? 16 : N);
    return N == 15 ? l + 1 : l;
}

template <int N>
auto run_levels = [](auto f, Inputs &in) {
    std::vector<int64_t> out;
    for (int k = 0; k < 8; k++)
        out.push_back(f(level_block<N>(in)));
    return out;
};

std::vector<int64_t> record(const vesk_level_run_t &r)
{
    std::vector<int64_t> out = {r.last};
    push(out, r.level, 16);
    push(out, r.run, 16);
    return out;
}

template <int N>
auto run_level_run = [](auto f, Inputs &in) {
    std::vector<int64_t> out;
    for (int k = 0; k < 8; k++)
    {
        vesk_level_run_t r;
        memset(&r, 0x5a, sizeof(r));
        const int16_t *l = level_block<N>(in);
        out.push_back(f(l, &r));
        const std::vector<int64_t> rec = record(r);
        out.insert(out.end(), rec.begin(), rec.end());
    }
    return out;
};

// Every mask of +-1 levels of a 16-level block (for the 15-level forms, of its levels 1..15,
// level 0 drawn at random), and each mask with one larger level: `call` gives a routine's
// results for a block. The 15-level forms are given level 1, decimate_score15 the block (AT 0).
template <int N, int AT, class Fn, class Call>
bool sweep_masks(const std::string &name, Fn ref, Fn tst, Call call)
{
    alignas(16) int16_t block[N == 4 ? 4 : 16];
    Rng rng;
    constexpr int bits = N == 15 ? 15 : N;
    for (uint32_t m = 0; m < (1u << bits); m++)
        for (int big = 0; big < 2; big++)
        {
            for (int i = 0; i < bits; i++)
                block[i + (N == 15)] = (int16_t)(m >> i & 1 ? (rng.next() & 1 ? 1 : -1) : 0);
            if (N == 15)
                block[0] = (int16_t)rng.range(-40, 40);
            if (big && m)
                block[(N == 15) + __builtin_ctz(m)] = (int16_t)(rng.next() & 1 ? 2 : -32768);
            const int16_t *p = block + AT;
            if (call(ref, p) != call(tst, p))
            {
                ADD_FAILURE() << name << " differs on the mask " << hex(m) << (big ? " with a larger level" : "");
                return false;
            }
        }
    return true;
}

// A slot checked on placed blocks and then on every mask.
template <int N, int AT = N == 15, class Get, class Run, class Call>
slot_t<table_t> swept_slot(const std::string &name, Get get, Run run, Call call)
{
    slot_t<table_t> s = slot<table_t>(name, get, run, array(N == 64 ? 128 : N == 4 ? 8 : 32, 2), unused);
    if constexpr (N != 64)
        s.check = [check = s.check, get, call, name](const table_t &portable, const table_t &tested) {
            return check(portable, tested) && sweep_masks<N, AT>(name, get(portable), get(tested), call);
        };
    return s;
}

// The results of one call, compared as bytes (the sweeps make many).
auto call_levels = [](auto f, const int16_t *l) { return f(l); };
struct level_run_result_t
{
    int count;
    vesk_level_run_t record;
    bool operator!=(const level_run_result_t &o) const { return count != o.count || memcmp(&record, &o.record, sizeof(record)); }
};
auto call_level_run = [](auto f, const int16_t *l) {
    level_run_result_t r;
    memset(&r.record, 0x5a, sizeof(r.record));
    r.count = f(l, &r.record);
    return r;
};

// ---- the family ----

// A slot whose kernels do not depend on the matrices: each is checked in the first family that
// has it.
slot_t<table_t> once(slot_t<table_t> s)
{
    s.check = [check = s.check, offset = s.offset](const table_t &portable, const table_t &tested) {
        static std::set<std::pair<size_t, const void *>> done;
        return !done.insert({offset, word_at(tested, offset)}).second || check(portable, tested);
    };
    return s;
}

// Levels of the categories: 16, 15, 16, 4, 15 and 64.
constexpr int category_levels[6] = {16, 15, 16, 4, 15, 64};

template <int C>
void add_category_slots(std::vector<slot_t<table_t>> &slots)
{
    constexpr int n = category_levels[C];
    const std::string c = std::to_string(C);
    slots.push_back(once(swept_slot<n>("last_nonzero[" + c + "]", VESK_SLOT(last_nonzero[C]), run_levels<n>, call_levels)));
    if constexpr (C < 5)
        slots.push_back(
            once(swept_slot<n>("level_run[" + c + "]", VESK_SLOT(level_run[C]), run_level_run<n>, call_level_run)));
}

// The quantisers run on every table set (they are the same kernels in every family), the
// dequantisers on their family's.
std::vector<slot_t<table_t>> quant_slots(const sets_t *all, const sets_t *sets)
{
    const shape_t a16 = array(32, 2), a64 = array(128, 2), a4 = array(8, 2);
    std::vector<slot_t<table_t>> slots = {
        once(slot<table_t>("quant_4x4", VESK_SLOT(quant_4x4), run_quant<16>(all), a16, unused)),
        once(slot<table_t>("quant_8x8", VESK_SLOT(quant_8x8), run_quant<64>(all), a64, unused)),
        once(slot<table_t>("quant_dc_4x4", VESK_SLOT(quant_dc_4x4), run_quant<16, true>(all), a16, unused)),
        once(slot<table_t>("quant_dc_2x2", VESK_SLOT(quant_dc_2x2), run_quant<4, true>(all), a4, unused)),
        slot<table_t>("dequant_4x4", VESK_SLOT(dequant_4x4), run_dequant<16>(sets), a16, unused),
        slot<table_t>("dequant_8x8", VESK_SLOT(dequant_8x8), run_dequant<64>(sets), a64, unused),
        slot<table_t>("dequant_dc_4x4", VESK_SLOT(dequant_dc_4x4), run_dequant<0>(sets), a16, unused),
        once(slot<table_t>("denoise", VESK_SLOT(denoise), run_denoise, a64, unused)),
        once(swept_slot<15, 0>("decimate_score15", VESK_SLOT(decimate_score15), run_levels<16>, call_levels)),
        once(swept_slot<16>("decimate_score16", VESK_SLOT(decimate_score16), run_levels<16>, call_levels)),
        once(swept_slot<64>("decimate_score64", VESK_SLOT(decimate_score64), run_levels<64>, call_levels)),
    };
    add_category_slots<0>(slots);
    add_category_slots<1>(slots);
    add_category_slots<2>(slots);
    add_category_slots<3>(slots);
    add_category_slots<4>(slots);
    add_category_slots<5>(slots);
    return slots;
}

std::vector<filled_t> quant_filled()
{
    const std::vector<std::string> levels15 = {"last_nonzero[1]", "last_nonzero[4]", "level_run[1]", "level_run[4]"};
    const std::vector<std::string> levels16 = {"last_nonzero[0]", "last_nonzero[2]", "level_run[0]", "level_run[2]"};
    auto join = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<std::string> levels = join(join(levels15, levels16), {"last_nonzero[5]"});
    const std::vector<std::string> decimate = {"decimate_score15", "decimate_score16", "decimate_score64"};
    const std::vector<std::string> quant = {"quant_4x4", "quant_8x8", "quant_dc_4x4"};
    return {
        {CPU_MMX, 0, {"quant_4x4", "quant_8x8", "dequant_4x4", "dequant_8x8", "dequant_dc_4x4", "denoise"}},
        {CPU_MMX2, CPU_MMX, join(join(levels, decimate), {"quant_dc_2x2", "quant_dc_4x4", "last_nonzero[3]", "level_run[3]"})},
        {CPU_MMX2 | VESK_CPU_LZCNT, CPU_MMX2, {"last_nonzero[3]", "level_run[3]"}},
        {CPU_MMX2 | VESK_CPU_SLOW_CTZ, CPU_MMX2, {"decimate_score15", "decimate_score16"}},
        {CPU_SSE2, CPU_MMX2, join(join(join(quant, levels), decimate), {"dequant_4x4", "dequant_8x8", "dequant_dc_4x4", "denoise"})},
        {CPU_SSE2 | VESK_CPU_LZCNT, CPU_SSE2, levels},
        {CPU_SSE2 | VESK_CPU_SLOW_CTZ, CPU_SSE2, {"decimate_score15", "decimate_score16"}},
        {CPU_SSSE3, CPU_SSE3, join(join(quant, decimate), {"quant_dc_2x2", "denoise"})},
        {CPU_SSSE3 | VESK_CPU_SLOW_CTZ, CPU_SSSE3, {"decimate_score15", "decimate_score16"}},
        {CPU_SSE4, CPU_SSSE3, quant},
    };
}

TEST(Checkasm, QuantKernelsEqualPortable)
{
    for (int preset : {VESK_CQM_FLAT, VESK_CQM_JVT, VESK_CQM_CUSTOM})
    {
        static const sets_t all = matrix_sets(VESK_CQM_CUSTOM);
        const sets_t sets = matrix_sets(preset);
        Context ctx;
        ctx.p().cqm_preset = preset;
        vesk_encoder_t *h = ctx.h.get();
        const char *name = preset == VESK_CQM_FLAT ? "quant, flat matrices"
                           : preset == VESK_CQM_JVT ? "quant, jvt matrices"
                                                    : "quant, custom matrices";
        check_family<table_t>({name, [h](uint32_t cpu, table_t *qf) { vesk_quant_init(h, cpu, qf); },
                               quant_slots(&all, &sets), quant_filled()});
    }
}

// The encoder's tables keep the quantisers in the domain above for every matrix and dead zone:
// bias * multiplier at most 32768 (so a zero coefficient gives 0), a bias of 32768 only with a
// multiplier of 1, whose DC form then has a multiplier of 0. Its coefficients stay below 32768 in
// magnitude: the largest, the luma DC of sixteen 4x4 blocks of 255 against 0, is 32640.
TEST(Checkasm, QuantTablesStayInTheKernelsDomain)
{
    for (const std::unique_ptr<matrices_t> &m : matrix_sets(VESK_CQM_CUSTOM))
        for (int qp = 0; qp < 52; qp++)
        {
            for (int list = 0; list < 4; list++)
                for (int k = 0; k < 16; k++)
                {
                    const uint32_t mf = m->h->quant4_mult[list][qp][k], bias = m->h->quant4_offset[list][qp][k];
                    ASSERT_LE(mf * bias, 32768u) << m->name << ", qp " << qp << ", list " << list << ", " << k;
                    ASSERT_TRUE(bias < 32768 || mf == 1) << m->name << ", qp " << qp;
                }
            for (int list = 0; list < 2; list++)
                for (int k = 0; k < 64; k++)
                    ASSERT_LE((uint32_t)m->h->quant8_mult[list][qp][k] * m->h->quant8_offset[list][qp][k], 32768u)
                        << m->name << ", qp " << qp << ", list " << list << ", " << k;
        }
    alignas(16) pixel white[16 * 16], black[32 * 16];
    memset(white, 255, sizeof(white));
    memset(black, 0, sizeof(black));
    alignas(16) int16_t dct4[16][16], dc[16];
    vesk_dct_forward_16x16(dct4, white, black);
    for (int b = 0; b < 16; b++)
        dc[b] = dct4[b][0];
    vesk_dct_dc_hadamard_4x4(dc);
    EXPECT_EQ(dc[0], 32640);
}

} // namespace
