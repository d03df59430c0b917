// Shared by the rate-control tests: an encoder context with validated parameters, its SPS and
// picture size in macroblocks, ready for the rate-control set-up.
#ifndef VESK_TESTS_ENCODER_RATECONTROL_FIXTURE_H
#define VESK_TESTS_ENCODER_RATECONTROL_FIXTURE_H

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/frame.h"
#include "context_fixture.h"
#include "encoder/ratecontrol.h"
#include "encoder/set.h"
#include "encoder/validate.h"

// Brings an encoder context far enough up for rate control to run without opening a whole encoder,
// and supplies pictures for testing adaptive quantisation. A test changes parameters through p()
// first, then calls init(), which validates, builds the SPS and geometry through prepare(), and
// creates the rate control that rc() returns. AqFrame is separate: its planes are filled, then
// finish() points the frame structure at them, and energy() computes a reference value from the
// planar samples.
struct RcContext : Context
{
    explicit RcContext(int width = 352, int height = 288) : Context(width, height)
    {
        p().threads = 1;
        p().fps_num = 25;
        p().fps_den = 1;
    }
    ~RcContext()
    {
        // A test that stopped at prepare(), or whose validation failed, may have no rate control
        // to free.
        if (h->rc)
            vesk_ratecontrol_delete(h.get());
    }

    // Validation, the SPS and the geometry that open builds before rate control.
    int prepare()
    {
        // Validation can change the parameters, so it has to precede the geometry and SPS derived
        // from them.
        if (vesk_encoder_validate_parameters(h.get()) < 0)
            return -1;
        // Rounds up so that a partial macroblock counts: 352x288 gives 22 x 18 = 396.
        h->mb.i_mb_width = (p().width + 15) / 16;
        h->mb.i_mb_height = (p().height + 15) / 16;
        h->mb.i_mb_count = h->mb.i_mb_width * h->mb.i_mb_height;
        h->mb.i_mb_stride = h->mb.i_mb_width;
        h->mb.b_interlaced = p().interlaced;
        h->sps = &h->sps_array[0];
        h->pps = &h->pps_array[0];
        vesk_sps_init(h->sps, 0, &p());
        h->thread[0] = h.get();
        h->i_thread_frames = 1;
        // Frame starts increment this first, so the first frame becomes number 0.
        h->i_frame = -1;
        return 0;
    }
    int init()
    {
        if (prepare() < 0)
            return -1;
        return vesk_ratecontrol_init(h.get());
    }
    vesk_ratecontrol_t *rc() { return h->rc; }
};

// A picture with the planes and per-macroblock arrays adaptive quantisation works on.
struct AqFrame
{
    int width, height, mb_width, mb_height;
    std::vector<uint8_t> y, u, v, uv;
    std::vector<float> offset, offset_aq;
    std::vector<uint16_t> inv;
    // Holds pointers into the vectors above, so these must not be resized after finish().
    std::unique_ptr<vesk_frame_t> f = std::make_unique<vesk_frame_t>();

    // The divisions by 16 drop a partial macroblock, so both dimensions should be multiples of 16.
    AqFrame(int w, int ht) : width(w), height(ht), mb_width(w / 16), mb_height(ht / 16)
    {
        y.resize(w * ht);
        u.resize(w * ht / 4);
        v.resize(w * ht / 4);
        uv.resize(w * ht / 2);
        offset.assign(mb_width * mb_height, 99.f);
        offset_aq.assign(mb_width * mb_height, 99.f);
        inv.assign(mb_width * mb_height, 0);
    }
    static std::unique_ptr<AqFrame> from_file(const char *name, int w, int ht)
    {
        auto a = std::make_unique<AqFrame>(w, ht);
        std::ifstream in(std::string(VESK_MEDIA_DIR) + "/" + name, std::ios::binary);
        in.read((char *)a->y.data(), a->y.size());
        in.read((char *)a->u.data(), a->u.size());
        in.read((char *)a->v.data(), a->v.size());
        // A missing file, or one shorter than one 4:2:0 picture, gives null, which the caller must
        // check.
        if (!in)
            return nullptr;
        a->finish();
        return a;
    }
    void finish()
    {
        for (size_t i = 0; i < u.size(); i++) {
            uv[2 * i] = u[i];
            uv[2 * i + 1] = v[i];
        }
        f->plane[0] = y.data();
        f->plane[1] = uv.data();
        // Interleaved chroma has width / 2 pairs per row, hence the same stride as luma.
        f->i_stride[0] = f->i_stride[1] = width;
        f->f_qp_offset = offset.data();
        f->f_qp_offset_aq = offset_aq.data();
        f->i_inv_qscale_factor = inv.data();
    }
    // AC energy of a macroblock straight from the planar samples; rows of luma and chroma
    // blocks as the picture is coded (field macroblock pairs when interlaced).
    uint32_t energy(int mx, int my, bool interlaced) const
    {
        auto block = [&](const std::vector<uint8_t> &plane, int stride, int size, int x0, int first, int step) {
            uint64_t sum = 0, sqr = 0;
            for (int r = 0; r < size; r++)
                for (int c = 0; c < size; c++) {
                    uint64_t s = plane[(first + r * step) * stride + x0 + c];
                    sum += s;
                    sqr += s * s;
                }
            // The shift divides by the sample count, 256 or 64. A flat luma block of value 10
            // gives 25600 - (2560 x 2560 >> 8) = 0.
            return sqr - (sum * sum >> (size == 16 ? 8 : 6));
        };
        // For interlaced my = 3, luma starts at row 16 x 2 + 1 = 33 and takes every second row up
        // to 63; chroma starts at row 17.
        int ly = interlaced ? 16 * (my & ~1) + (my & 1) : 16 * my;
        int cy = interlaced ? 16 * (my >> 1) + (my & 1) : 8 * my;
        int step = interlaced ? 2 : 1;
        return (uint32_t)(block(y, width, 16, 16 * mx, ly, step) + block(u, width / 2, 8, 8 * mx, cy, step) +
                          block(v, width / 2, 8, 8 * mx, cy, step));
    }
};

#endif
