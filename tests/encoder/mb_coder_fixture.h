// An encoder context over real pictures, with every primitive table and the quantisation
// tables, for tests that code macroblocks.
#ifndef VESK_TESTS_ENCODER_MB_CODER_FIXTURE_H
#define VESK_TESTS_ENCODER_MB_CODER_FIXTURE_H

#include <algorithm>

#include "common/cqm.h"
#include "common/dct.h"
#include "common/deblock.h"
#include "common/predict.h"
#include "common/quant.h"
#include "encoder/set.h"
#include "tests/common/mb_fixture.h"
#include "tests/common/media_frame.h"

// Fills a fixture frame with a planar I420 picture (chroma interleaved as the frames keep it).
inline void frame_fill(vesk_frame_t *f, const media_frame_t &m)
{
    for (int y = 0; y < m.height; y++)
        memcpy(f->plane[0] + y * f->i_stride[0], &m.y[y * m.width], m.width);
    for (int y = 0; y < m.height / 2; y++)
        for (int x = 0; x < m.width / 2; x++) {
            f->plane[1][y * f->i_stride[1] + 2 * x] = m.u[y * m.width / 2 + x];
            f->plane[1][y * f->i_stride[1] + 2 * x + 1] = m.v[y * m.width / 2 + x];
        }
}

struct mb_coder_t
{
    mb_context_t c;
    vesk_encoder_t *h;
    bool have_media = false;

    // QCIF foreman: the current picture is frame 2, the list-0 and list-1 reference frame 0. With
    // field, every macroblock is a field macroblock (interlaced coding).
    explicit mb_coder_t(int slice_type, bool cabac = true, bool transform_8x8 = true, bool field = false)
        : c(11, 9, cabac), h(c.h.get())
    {
        h->param.interlaced = field;
        h->sh.b_mbaff = field;
        media_frame_t cur, ref;
        have_media = media_frame_load("foreman_qcif_3f.yuv", 176, 144, 2, &cur) &&
                     media_frame_load("foreman_qcif_3f.yuv", 176, 144, 0, &ref);
        h->param.width = 176;
        h->param.height = 144;
        h->param.transform_8x8 = transform_8x8;
        h->sps = h->sps_array;
        h->pps = h->pps_array;
        vesk_sps_init(h->sps, 0, &h->param);
        vesk_pps_init(h->pps, 0, &h->param, h->sps);
        h->chroma_qp_table = vesk_chroma_qp_table + 12;
        EXPECT_EQ(vesk_cqm_init(h), 0);
        vesk_pixel_init(0, &h->pixel_functions);
        vesk_dct_init(0, &h->dct_functions);
        vesk_scan_init(0, &h->scan_functions, 0);
        vesk_quant_init(h, 0, &h->quant_functions);
        vesk_predict_i16_init(0, h->predict_functions.i16);
        vesk_predict_i8c_init(0, h->predict_functions.i8c);
        vesk_predict_i8_init(0, h->predict_functions.i8, &h->predict_functions.i8_filter);
        vesk_predict_i4_init(0, h->predict_functions.i4);
        vesk_deblock_init(0, &h->deblock_functions);
        c.start(slice_type);
        if (!have_media)
            return;
        frame_fill(h->fenc, cur);
        for (vesk_frame_t *r : {h->fref0[0], h->fref1[0]})
            if (r) {
                frame_fill(r, ref);
                // No half-sample planes: the fractional positions average the full-sample plane
                // with itself, which keeps every read inside the padded plane.
                r->filtered[1] = r->filtered[2] = r->filtered[3] = r->filtered[0];
            }
    }
    ~mb_coder_t() { vesk_cqm_delete(h); }

    // Loads macroblock (x, y) with the QP and vector limits that keep predictions in the padding.
    void load(int x, int y, int qp, bool lossless = false)
    {
        vesk_mb_t &mb = h->mb;
        vesk_mb_cache_load(h, x, y);
        mb.i_qp = qp;
        mb.i_chroma_qp = h->chroma_qp_table[qp];
        mb.b_lossless = lossless;
        mb.b_mc_done = 0;
        mb.i_reuse_intra = 0;
        mb.b_trellis = 0;
        mb.b_noise_reduction = 0;
        mb.mv_min[0] = -4 * (16 * x + 20);
        mb.mv_max[0] = 4 * (16 * (mb.i_mb_width - 1 - x) + 20);
        mb.mv_min[1] = -4 * (16 * y + 20);
        mb.mv_max[1] = 4 * (16 * (mb.i_mb_height - 1 - y) + 20);
    }

    // One list-0 (or bi-predicted) 16x16 decision with vector mv.
    void set_inter_16x16(int type, const int16_t mv[2], int ref = 0, bool bi = false)
    {
        vesk_mb_t &mb = h->mb;
        mb.i_type = type;
        mb.i_partition = PART_16x16;
        for (int b = 0; b < 16; b++) {
            const int e = vesk_block_cache_index[b];
            mb.cache.ref[0][e] = (int8_t)ref;
            mb.cache.mv[0][e][0] = mv[0];
            mb.cache.mv[0][e][1] = mv[1];
            mb.cache.ref[1][e] = bi ? 0 : -1;
            mb.cache.mv[1][e][0] = (int16_t)-mv[1];
            mb.cache.mv[1][e][1] = mv[0];
        }
    }
};

#endif
