// The kernel checker on the motion-compensation table: a case for every slot.
#include <gtest/gtest.h>

#include <cstring>

#include "common/mc.h"
#include "tests/common/checkasm.h"
#include "tests/common/checkasm_plane.h"

namespace {

using namespace vesk_check;
using table_t = vesk_mc_functions_t;

// Both inputs are planes of 40 rows at a stride of 64; the cases take blocks and reference
// positions inside them. The first starts 16-byte aligned, as a macroblock row of a frame does.
constexpr int S = 64, ROWS = 40;
shape_t plane(int align)
{
    shape_t s;
    s.width = S;
    s.height = ROWS;
    s.align = align;
    s.strides = {S};
    return s;
}
const shape_t first = plane(16), second = plane(1);

const vesk_weight_t &no_weight()
{
    static const vesk_weight_t none{};
    return none;
}

struct block_t
{
    int w, h;
};
constexpr block_t luma_blocks[] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}, {12, 8}, {20, 4}};

void planes_of(Inputs &in, pixel *at[4])
{
    at[0] = in.pix1 + 8 * S + 16;
    at[1] = in.pix2 + 8 * S + 16;
    at[2] = in.pix2 + 16 * S + 8;
    at[3] = in.pix1 + 20 * S + 20;
}

template <class Get, class Run>
slot_t<table_t> mc_slot(const std::string &name, Get get, Run run, const shape_t &s1 = first,
                        const shape_t &s2 = second)
{
    return slot<table_t>(name, get, run, s1, s2);
}

// The weighting set-up and the weighting tables go together: each table prepares its own words,
// and the weighted blocks must agree.
std::vector<int64_t> run_weighting(const table_t *table, Inputs &in)
{
    std::vector<int64_t> out;
    alignas(16) pixel dst[24 * 8];
    for (int k = 0; k < 40; k++)
    {
        alignas(16) vesk_weight_t w{};
        w.i_denom = in.pix1[k] & 7;
        w.i_scale = (int8_t)in.pix1[k + 40];
        w.i_offset = (int8_t)in.pix2[k];
        if (k & 1)
            w.i_scale = 1 << w.i_denom;
        table->weight_setup(table, &w);
        for (int e = 0; e < VESK_WEIGHT_WIDTHS; e++)
        {
            w.weight_table[e](dst, 24, in.pix2 + S, S, &w, 8);
            append(out, dst, 24, e ? 4 * e : 2, 8);
        }
    }
    return out;
}

slot_t<table_t> weighting_slot(const std::string &name, size_t offset)
{
    return {name, offset, [name](const table_t &portable, const table_t &tested) {
                return check_routine<const table_t *>(name, &portable, &tested, run_weighting, first, second);
            }};
}

std::vector<slot_t<table_t>> mc_slots()
{
    std::vector<slot_t<table_t>> slots;
    slots.push_back(mc_slot("luma", VESK_SLOT(luma), [](decltype(table_t::luma) f, Inputs &in) {
        pixel *at[4];
        planes_of(in, at);
        std::vector<int64_t> out;
        alignas(16) pixel dst[32 * 16];
        for (const block_t &b : luma_blocks)
            for (int mv = -9; mv < 9; mv++)
            {
                f(dst, 32, at, S, mv, 3 - mv, b.w, b.h, &no_weight());
                append(out, dst, 32, b.w, b.h);
            }
        return out;
    }));
    slots.push_back(
        mc_slot("luma_reference", VESK_SLOT(luma_reference), [](decltype(table_t::luma_reference) f, Inputs &in) {
            pixel *at[4];
            planes_of(in, at);
            std::vector<int64_t> out;
            alignas(16) pixel dst[32 * 16];
            for (const block_t &b : luma_blocks)
                for (int mv = -9; mv < 9; mv++)
                {
                    intptr_t stride = 32;
                    pixel *p = f(dst, &stride, at, S, 2 * mv, mv, b.w, b.h, &no_weight());
                    append(out, p, stride, b.w, b.h);
                }
            return out;
        }));
    slots.push_back(mc_slot("chroma", VESK_SLOT(chroma), [](decltype(table_t::chroma) f, Inputs &in) {
        std::vector<int64_t> out;
        alignas(16) pixel u[16 * 8], v[16 * 8];
        for (int mv = 0; mv < 64; mv += 3)
            for (int wh : {8, 4, 2})
            {
                f(u, v, 16, in.pix2 + 4 * S, S, mv, 40 - mv, wh, wh);
                append(out, u, 16, wh, wh);
                append(out, v, 16, wh, wh);
            }
        return out;
    }));
    for (int size = 0; size < VESK_BIPRED_SIZES; size++)
        slots.push_back(mc_slot("bipred_avg " + std::to_string(size), VESK_SLOT(bipred_avg[size]),
                                [size](decltype(table_t::bipred_avg[0]) f, Inputs &in) {
                                    std::vector<int64_t> out;
                                    alignas(16) pixel dst[16 * 16];
                                    for (int weight : {32, 16, 0, 64, -16, 80})
                                    {
                                        f(dst, 16, in.pix1, S, in.pix2, S, weight);
                                        append(out, dst, 16, vesk_block_width[size], vesk_block_height[size]);
                                    }
                                    return out;
                                }));
    for (int i : {VESK_BLOCK_16X16, VESK_BLOCK_8X8, VESK_BLOCK_4X4})
        slots.push_back(mc_slot("copy " + std::to_string(i), VESK_SLOT(copy[i]), [i](decltype(table_t::copy[0]) f, Inputs &in) {
            std::vector<int64_t> out;
            alignas(16) pixel dst[16 * 16];
            f(dst, 16, in.pix1 + i * S, S, vesk_block_height[i]);
            append(out, dst, 16, vesk_block_width[i], vesk_block_height[i]);
            return out;
        }));
    slots.push_back(mc_slot("copy_16x16_unaligned", VESK_SLOT(copy_16x16_unaligned),
                            [](decltype(table_t::copy[0]) f, Inputs &in) {
                                std::vector<int64_t> out;
                                alignas(16) pixel dst[16 * 16];
                                f(dst, 16, in.pix2, S, 16);
                                append(out, dst, 16, 16, 16);
                                return out;
                            }));
    slots.push_back(
        mc_slot("halfpel_filter", VESK_SLOT(halfpel_filter), [](decltype(table_t::halfpel_filter) f, Inputs &in) {
            std::vector<int64_t> out;
            std::vector<pixel> h(S * 40), v(S * 40), c(S * 40);
            int16_t buf[vesk_halfpel_scratch_bytes(S) / 2];
            int off = 8 * S + 16;
            f(h.data() + off, v.data() + off, c.data() + off, in.pix2 + off, S, 24, 16, buf);
            for (auto *p : {&h, &v, &c})
                append(out, p->data() + off, S, 24, 16);
            return out;
        }));
    const table_t probe{};
    slots.push_back(weighting_slot("weight_setup", offset_of(probe, probe.weight_setup)));
    slots.push_back(weighting_slot("weight_table", offset_of(probe, probe.weight_table)));
    slots.push_back(weighting_slot("offset_add_table", offset_of(probe, probe.offset_add_table)));
    slots.push_back(weighting_slot("offset_sub_table", offset_of(probe, probe.offset_sub_table)));
    return slots;
}

TEST(Checkasm, McKernelsEqualPortable)
{
    // The picture-level slots have their checker of their own (checkasm_plane_test.cpp).
    check_family<table_t>({"mc", [](uint32_t cpu, table_t *t) { mc_init_split(cpu, t, false); }, mc_slots(), {}});
}

} // namespace
