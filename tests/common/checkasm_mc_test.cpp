// The kernel checker on the motion-compensation table: a case for every slot.
#include <gtest/gtest.h>

#include <cstring>

#include "common/mc.h"
#include "tests/common/checkasm.h"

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

shape_t written(shape_t s)
{
    s.written = true;
    return s;
}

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
    slots.push_back(mc_slot(
        "uv_store_8x8x2", VESK_SLOT(uv_store_8x8x2),
        [](decltype(table_t::uv_store_8x8x2) f, Inputs &in) {
            std::vector<int64_t> out;
            f(in.pix2, S, in.pix1, in.pix1 + 16);
            append(out, in.pix2, S, 16, 8);
            return out;
        },
        first, written(second)));
    auto load = [](decltype(table_t::uv_load_fenc_8x8x2) f, Inputs &in) {
        std::vector<int64_t> out;
        alignas(16) pixel dst[32 * 8];
        memset(dst, 0, sizeof(dst));
        f(dst, in.pix2, S);
        append(out, dst, 32, 32, 8);
        return out;
    };
    slots.push_back(mc_slot("uv_load_fenc_8x8x2", VESK_SLOT(uv_load_fenc_8x8x2), load));
    slots.push_back(mc_slot("uv_load_fdec_8x8x2", VESK_SLOT(uv_load_fdec_8x8x2), load));
    slots.push_back(mc_slot("plane_copy", VESK_SLOT(plane_copy), [](decltype(table_t::plane_copy) f, Inputs &in) {
        std::vector<int64_t> out;
        std::vector<pixel> dst(64 * 20);
        for (int w : {64, 37})
        {
            f(dst.data(), 64, in.pix2, S, w, 20);
            append(out, dst.data(), 64, w, 20);
        }
        return out;
    }));
    slots.push_back(
        mc_slot("plane_interleave", VESK_SLOT(plane_interleave), [](decltype(table_t::plane_interleave) f, Inputs &in) {
            std::vector<int64_t> out;
            std::vector<pixel> dst(64 * 20);
            for (int w : {32, 19})
            {
                f(dst.data(), 64, in.pix1, S, in.pix2, S, w, 20);
                append(out, dst.data(), 64, 2 * w, 20);
            }
            return out;
        }));
    slots.push_back(mc_slot("plane_deinterleave", VESK_SLOT(plane_deinterleave),
                            [](decltype(table_t::plane_deinterleave) f, Inputs &in) {
                                std::vector<int64_t> out;
                                std::vector<pixel> u(48 * 20), v(48 * 20);
                                for (int w : {32, 19})
                                {
                                    f(u.data(), 48, v.data(), 48, in.pix2, S, w, 20);
                                    append(out, u.data(), 48, w, 20);
                                    append(out, v.data(), 48, w, 20);
                                }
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
    // The integral rows: the horizontal forms over every row, then the portable vertical form.
    auto integral = [](bool four) {
        return [four](void (*h)(uint16_t *, const pixel *, intptr_t), Inputs &in) {
            table_t portable{};
            vesk_mc_init(0, &portable);
            std::vector<uint16_t> s8(S * 41, 0), s4(S * 41, 0);
            for (int y = 0; y < 40; y++)
                h(&s8[(y + 1) * S], in.pix2 + y * S, S);
            for (int y = 0; y + 8 <= 40; y++)
            {
                if (four)
                    portable.integral_v4(&s8[y * S], &s4[y * S], S);
                else
                    portable.integral_v8(&s8[y * S], S);
            }
            std::vector<int64_t> out(s8.begin(), s8.end());
            out.insert(out.end(), s4.begin(), s4.end());
            return out;
        };
    };
    slots.push_back(mc_slot("integral_h4", VESK_SLOT(integral_h4), integral(true)));
    slots.push_back(mc_slot("integral_h8", VESK_SLOT(integral_h8), integral(false)));
    slots.push_back(mc_slot("integral_v4", VESK_SLOT(integral_v4), [](decltype(table_t::integral_v4) f, Inputs &in) {
        std::vector<uint16_t> s8(S * 20), s4(S * 20);
        memcpy(s8.data(), in.pix2, s8.size());
        f(s8.data(), s4.data(), S);
        std::vector<int64_t> out(s8.begin(), s8.begin() + S);
        out.insert(out.end(), s4.begin(), s4.begin() + S - 8);
        return out;
    }));
    slots.push_back(mc_slot("integral_v8", VESK_SLOT(integral_v8), [](decltype(table_t::integral_v8) f, Inputs &in) {
        std::vector<uint16_t> s8(S * 20);
        memcpy(s8.data(), in.pix2, s8.size());
        f(s8.data(), S);
        return std::vector<int64_t>(s8.begin(), s8.begin() + S);
    }));
    slots.push_back(mc_slot("lowres_build", VESK_SLOT(lowres_build), [](decltype(table_t::lowres_build) f, Inputs &in) {
        std::vector<pixel> d(4 * 32 * 16);
        f(in.pix2, &d[0], &d[512], &d[1024], &d[1536], S, 32, 31, 16);
        return std::vector<int64_t>(d.begin(), d.end());
    }));
    slots.push_back(mc_slot("mbtree_propagate", VESK_SLOT(mbtree_propagate),
                            [](decltype(table_t::mbtree_propagate) f, Inputs &in) {
                                constexpr int N = 32 + VESK_MBTREE_LEN_SLACK;
                                uint16_t a[N], b[N], c[N], d[N];
                                for (int i = 0; i < N; i++)
                                {
                                    a[i] = (uint16_t)(in.pix1[i] * 60);
                                    b[i] = (uint16_t)(in.pix2[i] * 30 + 1);
                                    c[i] = (uint16_t)(in.pix2[i + S] * 20);
                                    d[i] = (uint16_t)(in.pix1[i + S] * 3);
                                }
                                alignas(16) int dst[N];
                                f(dst, a, b, c, d, 29);
                                return std::vector<int64_t>(dst, dst + 29);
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
    check_family<table_t>({"mc", vesk_mc_init, mc_slots(), {}});
}

} // namespace
