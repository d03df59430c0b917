// The kernel checker on the deblocking table. Its kernels are not written yet: the walk makes
// sure no slot changes without a case.
#include <gtest/gtest.h>

#include "common/deblock.h"
#include "tests/common/checkasm.h"

namespace {

using namespace vesk_check;

TEST(Checkasm, DeblockKernelsEqualPortable)
{
    check_family<vesk_deblock_functions_t>({"deblock", vesk_deblock_init, {}, {}});
}

} // namespace
