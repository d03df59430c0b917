// The picture-level slots of the motion-compensation table (plane copy and chroma interleave,
// the chroma blocks of a macroblock, aligned copy and clear, integral images, half-resolution
// planes, macroblock-tree propagation). tests/common/checkasm_plane_test.cpp checks them; the
// checker of the block-level slots (checkasm_mc_test.cpp) leaves them to it.
#ifndef VESK_TESTS_COMMON_CHECKASM_PLANE_H
#define VESK_TESTS_COMMON_CHECKASM_PLANE_H

#include "common/mc.h"

namespace vesk_check {

template <class F>
void for_plane_slots(F f)
{
    using t = vesk_mc_functions_t;
    f(&t::uv_store_8x8x2);
    f(&t::uv_load_fenc_8x8x2);
    f(&t::uv_load_fdec_8x8x2);
    f(&t::plane_copy);
    f(&t::plane_interleave);
    f(&t::plane_deinterleave);
    f(&t::copy_aligned);
    f(&t::zero_aligned);
    f(&t::integral_h4);
    f(&t::integral_h8);
    f(&t::integral_v4);
    f(&t::integral_v8);
    f(&t::lowres_build);
    f(&t::mbtree_propagate);
}

// The table of `cpu` with only the plane slots (plane) or all but them (!plane) taken from the
// kernels, the rest portable.
inline void mc_init_split(uint32_t cpu, vesk_mc_functions_t *mc, bool plane)
{
    vesk_mc_functions_t portable{}, kernels{};
    vesk_mc_init(0, &portable);
    vesk_mc_init(cpu, &kernels);
    *mc = plane ? portable : kernels;
    for_plane_slots([&](auto member) { mc->*member = (plane ? kernels : portable).*member; });
}

} // namespace vesk_check

#endif
