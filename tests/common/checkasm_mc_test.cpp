// The kernel checker on the block-level slots of the motion-compensation table (the cases are in
// checkasm_mc_block.h); the picture-level slots have their checker of their own
// (checkasm_plane_test.cpp).
#include <gtest/gtest.h>

#include "common/mc.h"
#include "tests/common/checkasm.h"
#include "tests/common/checkasm_mc_block.h"
#include "tests/common/checkasm_plane.h"

namespace {

using namespace vesk_check;
using table_t = vesk_mc_functions_t;

TEST(Checkasm, McKernelsEqualPortable)
{
    check_family<table_t>({"mc", [](uint32_t cpu, table_t *t) { mc_init_split(cpu, t, false); },
                           vesk_mc_check::mc_block_slots(), vesk_mc_check::mc_block_filled()});
}

} // namespace
