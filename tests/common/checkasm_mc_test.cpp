// The kernel checker on the motion-compensation table: a case for every slot.
#include <gtest/gtest.h>

#include <cstring>

#include "common/mc.h"
#include "tests/common/checkasm.h"
#include "tests/common/checkasm_mc_block.h"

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

template <class Get, class Run>
slot_t<table_t> mc_slot(const std::string &name, Get get, Run run, const shape_t &s1 = first,
                        const shape_t &s2 = second)
{
    return slot<table_t>(name, get, run, s1, s2);
}

std::vector<slot_t<table_t>> mc_slots()
{
    std::vector<slot_t<table_t>> slots = vesk_mc_check::mc_block_slots();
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
    return slots;
}

TEST(Checkasm, McKernelsEqualPortable)
{
    check_family<table_t>({"mc", vesk_mc_init, mc_slots(), vesk_mc_check::mc_block_filled()});
}

} // namespace
