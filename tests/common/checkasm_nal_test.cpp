// The kernel checker on the NAL escaping table. Its kernels are not written yet: the walk makes
// sure the slot does not change without a case.
#include <gtest/gtest.h>

#include "common/bitstream.h"
#include "tests/common/checkasm.h"

namespace {

using namespace vesk_check;

TEST(Checkasm, NalKernelsEqualPortable)
{
    check_family<vesk_bitstream_functions_t>({"nal", vesk_nal_escape_init, {}, {}});
}

} // namespace
