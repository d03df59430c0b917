// A macroblock coder over real pictures with everything mode decision needs: the comparison
// sets, the CABAC contexts and cost tables, the CAVLC level table and a rate-control QP.
#ifndef VESK_TESTS_ENCODER_RD_FIXTURE_H
#define VESK_TESTS_ENCODER_RD_FIXTURE_H

#include <memory>

#include "common/cabac.h"
#include "encoder/analyse.h"
#include "encoder/cabac.h"
#include "encoder/cavlc.h"
#include "encoder/costs.h"
#include "encoder/encoder.h"
#include "encoder/macroblock.h"
#include "encoder/ratecontrol.h"
#include "encoder/rdcost.h"
#include "encoder/rdo.h"
#include "tests/encoder/mb_coder_fixture.h"

struct rd_coder_t : mb_coder_t
{
    std::unique_ptr<vesk_ratecontrol_t> rc{new vesk_ratecontrol_t()};

    rd_coder_t(int slice_type, bool cabac, int qp, int subme = 7) : mb_coder_t(slice_type, cabac)
    {
        h->param.subme = subme;
        h->param.rc.aq_mode = 0;
        h->param.rc.qpmin = 0;
        h->param.rc.qpmax = 51;
        h->param.trellis = 0;
        h->param.nr = 0;
        h->param.psy = 0;
        h->mb.i_psy_rd = 0;
        h->mb.i_psy_trellis = 0;
        h->mb.b_dct_decimate = 1;
        vesk_encoder_init_compare(h);
        vesk_rd_cabac_size_tables_init();
        vesk_cavlc_init_level_table();
        vesk_cabac_context_init(&h->cabac, slice_type, qp, 0);
        h->cabac.i_bits_q8 = 0;
        rc->qp_mb = (float)qp;
        h->rc = rc.get();
        h->mb.i_last_qp = qp;
        h->mb.i_chroma_lambda2_offset = 256;
    }
    ~rd_coder_t() { h->rc = nullptr; }
};

// Plain sums of squared differences of the macroblock's source and reconstruction buffers.
inline int64_t plane_ssd(const vesk_mb_t &mb, int p)
{
    const int n = p ? 8 : 16;
    int64_t s = 0;
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            const int d = mb.p_fenc[p][x + y * VESK_FENC_STRIDE] - mb.p_fdec[p][x + y * VESK_FDEC_STRIDE];
            s += d * d;
        }
    return s;
}

#endif
