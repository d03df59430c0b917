// A small encoder context with hand-made frames for the macroblock-layer tests.
#ifndef VESK_TESTS_COMMON_MB_FIXTURE_H
#define VESK_TESTS_COMMON_MB_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/common.h"
#include "common/dct.h"
#include "common/frame.h"
#include "common/macroblock.h"
#include "common/quant.h"

// A frame with padded planes and the per-macroblock arrays of a reconstruction.
struct test_frame_t
{
    // Apart from the scalar fields, f holds raw pointers into the vectors below. A copy of this
    // struct would keep pointing at the original's storage, and resizing a vector after
    // construction would leave its pointer dangling.
    vesk_frame_t f{};
    std::vector<pixel> luma, chroma;
    std::vector<int8_t> type, ref0, ref1;
    std::vector<uint8_t> partition;
    std::vector<int16_t> mv0, mv1, mv16;

    test_frame_t(int mb_w, int mb_h, int poc)
    {
        const int n = mb_w * mb_h;
        f.i_poc = poc;
        // Each row has 32 samples of padding on both sides. Three macroblocks give 48 + 64 = 112.
        f.i_stride[0] = f.i_stride[1] = 16 * mb_w + 64;
        f.i_width[0] = 16 * mb_w;
        f.i_lines[0] = 16 * mb_h;
        luma.assign((size_t)f.i_stride[0] * (16 * mb_h + 64), 0);
        // Chroma has half the luma rows, with 16 rows of padding above and below, but the same row
        // length.
        chroma.assign((size_t)f.i_stride[1] * (8 * mb_h + 32), 0);
        f.plane[0] = f.filtered[0] = luma.data() + 32 * f.i_stride[0] + 32;
        f.plane[1] = chroma.data() + 16 * f.i_stride[1] + 32;
        // By default the frame looks like a finished P picture: 16x16 macroblocks on reference 0
        // with zero vectors, and list 1 unused (-1).
        type.assign(n, P_L0);
        partition.assign(n, PART_16x16);
        // There are four references and sixteen vectors for each macroblock, and a vector is two
        // int16_t, hence 2 * 16 * n.
        ref0.assign(4 * n, 0);
        ref1.assign(4 * n, -1);
        mv0.assign(2 * 16 * n, 0);
        mv1.assign(2 * 16 * n, 0);
        // The one extra vector goes in front: f.mv16x16 starts at the second pair, so index -1 is
        // still inside the storage.
        mv16.assign(2 * (n + 1), 0);
        f.mb_type = type.data();
        f.mb_partition = partition.data();
        f.ref[0] = ref0.data();
        f.ref[1] = ref1.data();
        f.mv[0] = reinterpret_cast<int16_t(*)[2]>(mv0.data());
        f.mv[1] = reinterpret_cast<int16_t(*)[2]>(mv1.data());
        f.mv16x16 = reinterpret_cast<int16_t(*)[2]>(mv16.data()) + 1;
    }
};

struct mb_context_t
{
    std::unique_ptr<vesk_encoder_t> h{new vesk_encoder_t()};
    // The unique_ptr keeps a frame at its address when the vector grows, because h holds plain
    // pointers to frames made earlier.
    std::vector<std::unique_ptr<test_frame_t>> frames;
    // Set after the matching allocation succeeded, so the destructor frees nothing that start()
    // did not get.
    bool arrays = false, buffers = false;

    explicit mb_context_t(int mb_w = 3, int mb_h = 3, bool cabac = true)
    {
        vesk_param_default(&h->param);
        h->param.cabac = cabac;
        h->param.weightp = 0;
        h->param.ref = 4;
        h->param.threads = 1;
        h->param.rc.mbtree = 0;
        h->mb.i_mb_width = mb_w;
        h->mb.i_mb_height = mb_h;
        h->mb.i_mb_count = mb_w * mb_h;
        h->thread[0] = h.get();
        vesk_mc_init(0, &h->mc_functions);
        vesk_quant_init(h.get(), 0, &h->quant_functions);  // the residual writers' level/run
        vesk_scan_init(0, &h->scan_functions, 0);
    }
    ~mb_context_t()
    {
        if (buffers)
            vesk_mb_thread_free(h.get(), 0);
        if (arrays)
            vesk_mb_arrays_free(h.get());
    }
    // The frame belongs to this context and lives as long as it does, so callers must not free it.
    vesk_frame_t *frame(int poc)
    {
        frames.push_back(std::make_unique<test_frame_t>(h->mb.i_mb_width, h->mb.i_mb_height, poc));
        return &frames.back()->f;
    }
    // Arrays, buffers, the frames being coded and built, and the slice set-up for one slice type.
    void start(int slice_type, int first_mb = 0)
    {
        h->fenc = frame(8);
        h->fdec = frame(8);
        // A failed ASSERT returns from start() only. The calling test runs on unless it checks for
        // a fatal failure itself.
        ASSERT_EQ(vesk_mb_arrays_alloc(h.get()), 0);
        arrays = true;
        ASSERT_EQ(vesk_mb_thread_alloc(h.get(), 0), 0);
        buffers = true;
        h->sh.i_type = slice_type;
        h->sh.i_first_mb = first_mb;
        if (slice_type != VESK_SLICE_TYPE_I) {
            h->fref0[0] = frame(4);
            h->i_ref0 = 1;
        }
        // A B slice moves the coded picture to 6, midway between its references at 4 and 8.
        if (slice_type == VESK_SLICE_TYPE_B) {
            h->fdec->i_poc = h->fenc->i_poc = 6;
            h->fref1[0] = frame(8);
            h->i_ref1 = 1;
        }
        vesk_mb_frame_init(h.get());
        vesk_mb_slice_init(h.get());
    }
};

// Packs both components into one word, so two vectors compare in one step. memcpy avoids an
// aligned or aliased read; the order of the halves follows the machine's byte order.
inline uint32_t mv_word(const int16_t mv[2])
{
    uint32_t v;
    memcpy(&v, mv, 4);
    return v;
}

#endif
