// Shared by the per-frame rate-control tests: pictures with the row arrays rate control reads, and a
// stand-in coder whose frame sizes follow bits = k x cost / scale, row by row.
#ifndef VESK_TESTS_ENCODER_RATECONTROL_FRAME_FIXTURE_H
#define VESK_TESTS_ENCODER_RATECONTROL_FRAME_FIXTURE_H

#include <cmath>
#include <memory>
#include <vector>

#include "ratecontrol_fixture.h"

struct Pic
{
    std::unique_ptr<vesk_frame_t> f = std::make_unique<vesk_frame_t>();
    std::vector<int> row_bits, row_satd, row_satd_intra;
    std::vector<float> row_qp, qp_offset;

    explicit Pic(int rows, int mbs = 1)
        : row_bits(rows), row_satd(rows), row_satd_intra(rows), row_qp(rows), qp_offset(mbs)
    {
        f->i_row_bits = row_bits.data();
        f->i_row_satd = row_satd.data();
        f->i_row_satds[0][0] = row_satd_intra.data();
        f->f_row_qp = row_qp.data();
        f->f_qp_offset = qp_offset.data();
    }
};

// One stand-in frame: its slice type, lowres cost and how many bits a unit of cost takes at scale 1.
struct FrameSpec
{
    int slice_type;
    int cost;
    double k;
};

static inline int picture_type_of(int slice_type, bool keyframe)
{
    return slice_type == VESK_SLICE_TYPE_I   ? (keyframe ? VESK_TYPE_IDR : VESK_TYPE_I)
           : slice_type == VESK_SLICE_TYPE_P ? VESK_TYPE_P
                                             : VESK_TYPE_B;
}

// Codes frames on a context as the pipeline would, without the pipeline: frame start, the row
// calls, frame end, and the frame statistics rate control reads.
struct Coder
{
    vesk_encoder_t *h;
    int rows, cols;
    Pic enc, dec, ref;
    std::vector<int> qps, sizes, fillers;
    bool row_calls = true;  // false: every macroblock at the frame QP, without the row control

    explicit Coder(vesk_encoder_t *e)
        : h(e), rows(e->mb.i_mb_height), cols(e->mb.i_mb_width), enc(rows, e->mb.i_mb_count), dec(rows), ref(rows)
    {
        // One band: the whole picture.
        h->i_threadslice_start = 0;
        h->i_threadslice_end = rows;
    }

    // A lookahead plan of `n` frames like the next one.
    void plan(const FrameSpec &s, int n)
    {
        vesk_frame_t *f = enc.f.get();
        const auto &vui = h->sps->vui;
        for (int j = 0; j <= n; j++) {
            f->i_planned_type[j] = j < n ? (uint8_t)picture_type_of(s.slice_type, false) : VESK_TYPE_AUTO;
            f->i_planned_satd[j] = s.cost;
            f->f_planned_cpb_duration[j] = 2.0 * vui.num_units_in_tick / vui.time_scale;
        }
    }

    // Returns the frame's size in bits (filler excluded).
    int code(const FrameSpec &s, int input_number, int lookahead = 10)
    {
        begin(s, input_number, lookahead);
        return finish(s, code_rows(s, 0, rows));
    }

    // Frame start: the frame, its references and its plan, then rate control's start.
    void begin(const FrameSpec &s, int input_number, int lookahead = 10)
    {
        vesk_frame_t *fenc = enc.f.get(), *fdec = dec.f.get();
        h->i_frame++;
        h->fenc = fenc;
        h->fdec = fdec;
        h->fref0[0] = ref.f.get();
        h->fref1[0] = ref.f.get();
        h->i_ref0 = h->i_ref1 = 1;
        h->sh.i_type = s.slice_type;
        fenc->i_frame = input_number;
        fenc->i_type = picture_type_of(s.slice_type, input_number == 0);
        fenc->b_keyframe = input_number == 0;
        fenc->i_poc = 2 * input_number;
        // Without lowres cost caches the lookahead's rate-control cost is the cost the frame carries.
        fenc->i_satd = s.cost;
        fenc->i_duration = fenc->i_cpb_duration = 2;
        fenc->i_cpb_delay = 2 * (h->i_frame);
        fenc->i_dpb_output_delay = 0;
        fdec->b_kept_as_ref = s.slice_type != VESK_SLICE_TYPE_B;
        for (int y = 0; y < rows; y++) {
            enc.row_satd[y] = s.cost / rows + (y < s.cost % rows);
            enc.row_satd_intra[y] = enc.row_satd[y] * 2;
        }
        plan(s, lookahead);
        memset(&h->stat.frame, 0, sizeof(h->stat.frame));

        vesk_ratecontrol_start(h, 0, 0);
        qps.push_back(vesk_ratecontrol_qp(h));
    }

    // The macroblocks of rows [first, end), each row's bits following the cost law at the row's QP.
    int code_rows(const FrameSpec &s, int first, int end)
    {
        vesk_ratecontrol_t *rc = h->rc;
        int bits = 0;
        if (row_calls) {
            for (int y = first; y < end; y++) {
                const double row = s.k * enc.row_satd[y] / vesk_qp2qscale(rc->qp_mb);
                for (int x = 0; x < cols; x++) {
                    h->mb.i_mb_x = x;
                    h->mb.i_mb_y = y;
                    h->mb.i_qp = vesk_ratecontrol_mb_qp(h);
                    const int b = (int)(row / cols);
                    bits += b;
                    vesk_ratecontrol_mb(h, b);
                }
            }
        } else {
            bits = (int)(s.k * s.cost / vesk_qp2qscale(rc->qp_mb));
            rc->qp_sum_rc = rc->qp_sum_aq = rc->qp_mb * h->mb.i_mb_count;
        }
        return bits;
    }

    // Frame end; the coded frame becomes the next one's reference.
    int finish(const FrameSpec &s, int bits)
    {
        vesk_frame_t *fenc = enc.f.get();
        h->stat.frame.i_tex_bits = bits;
        int filler = 0;
        EXPECT_EQ(vesk_ratecontrol_end(h, bits, &filler), 0);
        fillers.push_back(filler);
        sizes.push_back(bits);
        vesk_encoder_t *main = h->thread[0] ? h->thread[0] : h;
        main->stat.i_frame_size[s.slice_type] += (bits + 7) / 8 + filler;
        // The coded frame is the next one's reference.
        std::swap(ref.f, dec.f);
        std::swap(ref.row_bits, dec.row_bits);
        std::swap(ref.row_qp, dec.row_qp);
        std::swap(ref.row_satd, dec.row_satd);
        ref.f->i_row_satd = ref.row_satd.data();
        ref.row_satd = enc.row_satd;
        ref.f->i_row_satd = ref.row_satd.data();
        ref.f->i_type = fenc->i_type;
        ref.f->i_poc = fenc->i_poc;
        ref.f->i_satd = s.cost;
        dec.f->i_row_bits = dec.row_bits.data();
        dec.f->f_row_qp = dec.row_qp.data();
        dec.f->i_row_satd = dec.row_satd.data();
        return bits;
    }
};

#endif
