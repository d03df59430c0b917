// The kernel checker on the intra prediction tables (all four kinds and the 8x8 edge filter as
// one table). Their kernels are not written yet: the walk makes sure no slot changes without a
// case.
#include <gtest/gtest.h>

#include "common/predict.h"
#include "tests/common/checkasm.h"

namespace {

using namespace vesk_check;

void predict_init(uint32_t cpu, vesk_predict_functions_t *pf)
{
    vesk_predict_i16_init(cpu, pf->i16);
    vesk_predict_i8c_init(cpu, pf->i8c);
    vesk_predict_i8_init(cpu, pf->i8, &pf->i8_filter);
    vesk_predict_i4_init(cpu, pf->i4);
}

TEST(Checkasm, PredictKernelsEqualPortable)
{
    check_family<vesk_predict_functions_t>({"predict", predict_init, {}, {}});
}

} // namespace
