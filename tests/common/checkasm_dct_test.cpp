// The kernel checker on the transform and scan tables. Their kernels are not written yet: the
// walk makes sure no slot changes without a case.
#include <gtest/gtest.h>

#include "common/dct.h"
#include "tests/common/checkasm.h"

namespace {

using namespace vesk_check;

TEST(Checkasm, DctKernelsEqualPortable)
{
    check_family<vesk_dct_functions_t>({"dct", vesk_dct_init, {}, {}});
}

TEST(Checkasm, ScanKernelsEqualPortable)
{
    for (int interlaced : {0, 1})
        check_family<vesk_scan_functions_t>(
            {interlaced ? "field scan" : "frame scan",
             [interlaced](uint32_t cpu, vesk_scan_functions_t *sf) { vesk_scan_init(cpu, sf, interlaced); }, {}, {}});
}

} // namespace
