// The kernel checker on the quantisation table, with flat and with custom matrices (the flat
// dequantisation kernels take only the first). Its kernels are not written yet: the walk makes
// sure no slot changes without a case.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "common/common.h"
#include "common/quant.h"
#include "tests/common/checkasm.h"

namespace {

using namespace vesk_check;

TEST(Checkasm, QuantKernelsEqualPortable)
{
    std::unique_ptr<vesk_encoder_t, decltype(&free)> h((vesk_encoder_t *)calloc(1, sizeof(vesk_encoder_t)), free);
    ASSERT_TRUE(h);
    for (int cqm : {0, 2})
    {
        h->param.cqm_preset = cqm;
        vesk_encoder_t *ctx = h.get();
        check_family<vesk_quant_functions_t>(
            {cqm ? "quant, custom matrices" : "quant, flat matrices",
             [ctx](uint32_t cpu, vesk_quant_functions_t *qf) { vesk_quant_init(ctx, cpu, qf); }, {}, {}});
    }
}

} // namespace
