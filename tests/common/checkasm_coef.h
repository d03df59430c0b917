// Shared by the kernel checkers of the coefficient families (quantisation, transforms and
// scans): the encoder's quantisation tables and 1-D coefficient arrays as checker inputs.
#ifndef VESK_TESTS_COMMON_CHECKASM_COEF_H
#define VESK_TESTS_COMMON_CHECKASM_COEF_H

#include <string>
#include <vector>

#include "common/common.h"
#include "common/cqm.h"
#include "encoder/set.h"
#include "tests/common/checkasm.h"
#include "tests/encoder/context_fixture.h"

namespace vesk_check {

// The quantisation tables of one matrix preset and pair of dead zones, as the encoder builds them,
// for every QP (the context is lossless, so no QP range is refused).
struct matrices_t
{
    std::string name;
    Context ctx;
    vesk_encoder_t *h = ctx.h.get();
    matrices_t(const std::string &label, int preset, int deadzone_intra, int deadzone_inter, const uint8_t *custom = nullptr)
        : name(label)
    {
        vesk_param_t &p = ctx.p();
        p.cqm_preset = preset;
        p.deadzone_intra = deadzone_intra;
        p.deadzone_inter = deadzone_inter;
        p.transform_8x8 = 1;
        if (custom)
        {
            for (int i = 0; i < 16; i++)
                p.cqm4iy[i] = p.cqm4py[i] = p.cqm4ic[i] = p.cqm4pc[i] = custom[i];
            for (int i = 0; i < 64; i++)
                p.cqm8i[i] = p.cqm8p[i] = custom[16 + i];
        }
        h->mb.b_lossless = 1;
        h->sps = h->sps_array;
        h->pps = h->pps_array;
        vesk_sps_init(h->sps, 0, &p);
        vesk_pps_init(h->pps, 0, &p, h->sps);
        EXPECT_EQ(vesk_cqm_init(h), 0) << name << ": " << ctx.all_log();
    }
    ~matrices_t() { vesk_cqm_delete(h); }
};

// A 1-D array of `bytes` bytes at one stride, at every offset its alignment allows.
inline shape_t array(int bytes, int align)
{
    shape_t s;
    s.width = bytes;
    s.height = 1;
    s.align = align;
    s.strides = {(intptr_t)((bytes + 15) & ~15)};
    s.written = true;  // the run places its values there
    return s;
}
inline const shape_t unused = [] {
    shape_t s;
    s.width = s.height = 1;
    s.strides = {16};
    return s;
}();

template <class T>
inline void push(std::vector<int64_t> &out, const T *p, int n)
{
    out.insert(out.end(), p, p + n);
}

} // namespace vesk_check

#endif
