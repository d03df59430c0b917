// Rate control across threads: the frame shared among slice threads, the hand-over between
// frame-thread contexts in coding order, and concurrent row control and frame starts.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ratecontrol_frame_fixture.h"
#include "tests/encoder/encode_fixture.h"

namespace {

// A main context with `n` - 1 further thread contexts, copies of it as the open makes them.
struct Threaded : RcContext
{
    std::vector<std::unique_ptr<vesk_encoder_t>> extra;
    explicit Threaded(int n, int sliced, int width = 352, int height = 288) : RcContext(width, height)
    {
        p().threads = n;
        p().sliced_threads = sliced;
    }
    int open(int frame_threads)
    {
        if (prepare() < 0)
            return -1;
        for (int i = 1; i < p().threads; i++) {
            extra.push_back(std::make_unique<vesk_encoder_t>());
            memcpy((void *)extra.back().get(), (const void *)h.get(), sizeof(vesk_encoder_t));
            h->thread[i] = extra.back().get();
        }
        for (int i = 1; i < p().threads; i++)
            memcpy(h->thread[i]->thread, h->thread, sizeof(h->thread));
        for (int i = 0; i < p().threads; i++)
            h->thread[i]->i_thread_frames = frame_threads;
        return vesk_ratecontrol_init(h.get());
    }
    vesk_encoder_t *t(int i) { return h->thread[i]; }
    // Average bitrate of 1000 under a VBV of that rate and the given buffer.
    void abr_vbv(int bufsize)
    {
        p().rc.rc_method = VESK_RC_ABR;
        p().rc.bitrate = 1000;
        p().rc.vbv_maxrate = 1000;
        p().rc.vbv_bufsize = bufsize;
    }
};

void set_active(vesk_encoder_t *t, int on)
{
    std::atomic_ref<int>(t->b_thread_active).store(on, std::memory_order_relaxed);
}

// Two bands of 9 rows (or 10 on a 320-line picture) with the given costs.
void assign_bands(Threaded &ctx, Pic &enc, int cost0, int cost1)
{
    const int rows = ctx.h->mb.i_mb_height, half = rows / 2;
    for (int y = 0; y < rows; y++)
        enc.row_satd[y] = y < half ? cost0 / half + (y < cost0 % half) : cost1 / half + (y - half < cost1 % half);
    for (int i = 0; i < 2; i++) {
        vesk_encoder_t *t = ctx.t(i);
        t->fenc = enc.f.get();
        t->i_threadslice_start = i ? half : 0;
        t->i_threadslice_end = i ? rows : half;
        t->sh.i_type = VESK_SLICE_TYPE_P;
    }
}

TEST(RateControlThreads, SliceShares)
{
    struct
    {
        int height;
        bool single;
        double plan;
        double want0, want1;
    } cases[] = {
        {288, false, 40000, 30000, 10000},
        // Bands of 10 rows gain 2 x 0.1 x 40000 each (38000 and 18000), then the total is 40000 again.
        {320, true, 40000, 40000 * 38.0 / 56, 40000 * 18.0 / 56},
        {288, false, 0, 0, 0},
    };
    for (auto &c : cases) {
        Threaded ctx(2, 1, 352, c.height);
        ctx.abr_vbv(1000);
        ASSERT_EQ(ctx.open(1), 0) << ctx.all_log();
        Pic enc(ctx.h->mb.i_mb_height);
        assign_bands(ctx, enc, 300, 100);
        vesk_ratecontrol_t *m = ctx.rc();
        m->frame_bits_plan = c.plan;
        m->vbv_single_frame = c.single;
        ctx.t(1)->rc->frame_bits_estimate = 1234.f;
        ctx.h->i_frame = 0;
        vesk_ratecontrol_threads_init(ctx.h.get());
        EXPECT_NEAR(ctx.t(0)->rc->slice_bits_plan, c.want0, 1e-3) << c.height;
        EXPECT_NEAR(ctx.t(1)->rc->slice_bits_plan, c.want1, 1e-3) << c.height;
        if (c.plan)
            EXPECT_FLOAT_EQ(ctx.t(1)->rc->frame_bits_estimate, (float)c.want1);
        else
            EXPECT_FLOAT_EQ(ctx.t(1)->rc->frame_bits_estimate, 0.f);  // copied from the main record
        // Each band's row predictors are its own.
        EXPECT_EQ(ctx.t(1)->rc->row_pred_pair, ctx.t(1)->rc->row_preds[VESK_SLICE_TYPE_P]);
    }
}

TEST(RateControlThreads, SliceBandsThatPredictNothingShareNothing)
{
    Threaded ctx(2, 1);
    ctx.abr_vbv(1000);
    ASSERT_EQ(ctx.open(1), 0) << ctx.all_log();
    Pic enc(ctx.h->mb.i_mb_height);
    assign_bands(ctx, enc, 0, 0);
    ctx.rc()->frame_bits_plan = 40000;
    vesk_ratecontrol_threads_init(ctx.h.get());
    EXPECT_EQ(ctx.t(0)->rc->slice_bits_plan, 0.0);
    EXPECT_EQ(ctx.t(1)->rc->slice_bits_plan, 0.0);
}

TEST(RateControlThreads, MergeAddsTheBands)
{
    Threaded ctx(2, 1);
    ctx.abr_vbv(1000);
    ASSERT_EQ(ctx.open(1), 0) << ctx.all_log();
    Pic enc(ctx.h->mb.i_mb_height);
    assign_bands(ctx, enc, 3000, 1000);
    const int band_mbs = 9 * ctx.h->mb.i_mb_width;
    ctx.t(0)->rc->qp_sum_rc = 20.f * band_mbs;
    ctx.t(1)->rc->qp_sum_rc = 30.f * band_mbs;
    ctx.t(0)->rc->qp_sum_aq = ctx.t(1)->rc->qp_sum_aq = 1.f;
    ctx.t(0)->stat.frame = {};
    ctx.t(1)->stat.frame = {};
    ctx.t(0)->stat.frame.i_tex_bits = 90000;
    ctx.t(1)->stat.frame.i_tex_bits = 10000;
    const vesk_predictor_t before = ctx.rc()->frame_preds[VESK_SLICE_TYPE_P + 5];
    vesk_ratecontrol_threads_merge(ctx.h.get());
    EXPECT_FLOAT_EQ(ctx.rc()->qp_sum_rc, 50.f * band_mbs);
    EXPECT_FLOAT_EQ(ctx.rc()->qp_sum_aq, 2.f);
    vesk_predictor_t want = before;
    vesk_rc_predictor_update(&want, vesk_qp2qscale(20), 3000, 90000);
    EXPECT_DOUBLE_EQ(ctx.rc()->frame_preds[VESK_SLICE_TYPE_P + 5].coeff, want.coeff);
    EXPECT_DOUBLE_EQ(ctx.rc()->frame_preds[VESK_SLICE_TYPE_P + 5].offset, want.offset);
}

// Frames coded on alternating contexts, with the hand-over before each start and after each end,
// choose what one context choosing alone chooses.
TEST(RateControlThreads, HandOverMatchesOneContext)
{
    struct
    {
        int method;
        int vbv;
        int mbtree;
    } cases[] = {
        {VESK_RC_ABR, 0, 1},
        {VESK_RC_ABR, 0, 0},
        {VESK_RC_ABR, 1500, 0},
        {VESK_RC_CRF, 1500, 0},
    };
    for (auto &cs : cases) {
        auto setup = [&](RcContext &ctx) {
            ctx.p().rc.rc_method = cs.method;
            ctx.p().rc.bitrate = 800;
            ctx.p().rc.vbv_maxrate = cs.vbv ? 1200 : 0;
            ctx.p().rc.vbv_bufsize = cs.vbv;
            ctx.p().rc.mbtree = cs.mbtree;  // without it the complexity history matters
        };
        auto frame = [](int i) {
            const int t = i % 30 == 0 ? VESK_SLICE_TYPE_I : VESK_SLICE_TYPE_P;
            return FrameSpec{t, 15000 + 400 * (i % 7) + (t == VESK_SLICE_TYPE_I ? 30000 : 0), i < 50 ? 4.0 : 9.0};
        };
        RcContext one;
        setup(one);
        ASSERT_EQ(one.init(), 0) << one.all_log();
        Coder a(one.h.get());
        a.row_calls = false;
        for (int i = 0; i < 90; i++)
            a.code(frame(i), i);

        Threaded two(2, 0);
        setup(two);
        ASSERT_EQ(two.open(1), 0) << two.all_log();
        Coder b(two.h.get());
        b.row_calls = false;
        for (int i = 0; i < 90; i++) {
            vesk_encoder_t *cur = two.t(i % 2), *prev = two.t((i + 1) % 2);
            vesk_ratecontrol_thread_sync(cur, i ? prev : cur, cur);
            cur->i_frame = i - 1;
            b.h = cur;
            b.code(frame(i), i);
            vesk_ratecontrol_thread_sync(cur, cur, prev);
        }
        EXPECT_EQ(a.qps, b.qps) << "method " << cs.method << " vbv " << cs.vbv;
        EXPECT_EQ(a.sizes, b.sizes);
        // At close the main context takes the last started frame's values: (main, p, main), (p, p, main).
        vesk_encoder_t *p = two.t(1);
        vesk_ratecontrol_thread_sync(two.h.get(), p, two.h.get());
        vesk_ratecontrol_thread_sync(p, p, two.h.get());
        EXPECT_EQ(two.rc()->cplx_ratio_sum, one.rc()->cplx_ratio_sum);
        EXPECT_EQ(two.rc()->p_qp_accum, one.rc()->p_qp_accum);
        EXPECT_EQ(two.rc()->target_bits_window, one.rc()->target_bits_window);
    }
}

// Slice threads run their row control at once, each reading the other's estimate; a frame thread
// starts a frame while another codes its rows. Run under ThreadSanitizer this shows every shared
// value goes through atomics.
TEST(RateControlThreads, ConcurrentRowControlAndFrameStart)
{
    {
        Threaded ctx(2, 1);
        ctx.abr_vbv(600);
        ASSERT_EQ(ctx.open(1), 0) << ctx.all_log();
        Coder c(ctx.h.get());
        c.code({VESK_SLICE_TYPE_I, 40000, 4.0}, 0);
        const FrameSpec s{VESK_SLICE_TYPE_P, 30000, 8.0};
        c.begin(s, 1);
        assign_bands(ctx, c.enc, 15000, 15000);
        for (int i = 0; i < 2; i++) {
            vesk_encoder_t *t = ctx.t(i);
            t->fdec = ctx.h->fdec;
            t->fref0[0] = t->fref1[0] = ctx.h->fref0[0];
            t->i_ref0 = t->i_ref1 = 1;
        }
        vesk_ratecontrol_threads_init(ctx.h.get());
        std::atomic<int> bits[2] = {0, 0};
        std::vector<std::thread> jobs;
        for (int i = 0; i < 2; i++)
            jobs.emplace_back([&, i] {
                vesk_encoder_t *t = ctx.t(i);
                vesk_ratecontrol_t *rc = t->rc;
                const int cols = t->mb.i_mb_width;
                int sum = 0;
                for (int y = t->i_threadslice_start; y < t->i_threadslice_end; y++) {
                    const double row = s.k * c.enc.row_satd[y] / vesk_qp2qscale(rc->qp_mb);
                    for (int x = 0; x < cols; x++) {
                        t->mb.i_mb_x = x;
                        t->mb.i_mb_y = y;
                        t->mb.i_qp = (int)rc->qp_mb;
                        sum += (int)(row / cols);
                        vesk_ratecontrol_mb(t, (int)(row / cols));
                    }
                }
                bits[i] = sum;
            });
        for (auto &j : jobs)
            j.join();
        vesk_ratecontrol_threads_merge(ctx.h.get());
        c.finish(s, bits[0] + bits[1]);
        EXPECT_GT(ctx.rc()->qp_sum_rc, 0.f);
    }
    {
        Threaded ctx(2, 0);
        ctx.abr_vbv(600);
        ASSERT_EQ(ctx.open(2), 0) << ctx.all_log();
        ctx.h->i_thread_phase = 1;
        Coder a(ctx.t(0)), b(ctx.t(1));
        a.code({VESK_SLICE_TYPE_I, 40000, 4.0}, 0);
        const FrameSpec s{VESK_SLICE_TYPE_P, 30000, 8.0};
        a.begin(s, 1);
        set_active(ctx.t(0), 1);
        std::thread job([&] { a.code_rows(s, 0, a.rows); });
        // Frame 2 starts on the other context while frame 1's rows are coded.
        for (int k = 0; k < 20; k++) {
            b.h->i_frame = 1;
            b.begin(s, 2);
        }
        job.join();
        set_active(ctx.t(0), 0);
        EXPECT_GT(ctx.t(1)->rc->frame_bits_plan, 0.0);
        EXPECT_LE(ctx.t(1)->rc->vbv_fill_plan, ctx.t(1)->rc->vbv_size);
    }
    {
        // Frame 2 codes its rows while frame 1, its reference, still codes its own: the row
        // predictions of frame 2 read the reference's row QPs and bits as they are written.
        Threaded ctx(2, 0);
        ctx.abr_vbv(600);
        ASSERT_EQ(ctx.open(2), 0) << ctx.all_log();
        ctx.h->i_thread_phase = 1;
        Coder a(ctx.t(0)), b(ctx.t(1));
        a.code({VESK_SLICE_TYPE_I, 40000, 4.0}, 0);
        const FrameSpec s{VESK_SLICE_TYPE_P, 30000, 8.0};
        a.begin(s, 1);
        set_active(ctx.t(0), 1);
        b.h->i_frame = 1;
        b.begin(s, 2);
        b.h->fref0[0] = b.h->fref1[0] = a.dec.f.get();
        int bits_b = 0;
        std::thread job([&] { a.code_rows(s, 0, a.rows); });
        bits_b = b.code_rows(s, 0, b.rows);
        job.join();
        set_active(ctx.t(0), 0);
        EXPECT_GT(bits_b, 0);
    }
}

// Forced-intra macroblocks are coded at the QP of I frames on every context: with intra refresh on
// four frame threads at constant QP 26, the decoder finds each P frame's refresh band at
// 26 - (int)(6 log2 1.4 + 0.5) = 23 and nothing else below 26. The wave restarts at the
// keyframe interval, so the eight P frames from frame 8 on carry a band.
TEST(RateControlThreads, ForcedIntraMacroblocksTakeTheIpOffsetOnEveryContext)
{
    if (!VESK_FFPROBE[0])
        GTEST_SKIP() << "no ffprobe in this build";
    const std::vector<Yuv> pictures = media_pictures("foreman_cif_60f.y4m", 0, 16);
    ASSERT_EQ(pictures.size(), 16u);
    Encoded out;
    ASSERT_TRUE(encode_pictures(pictures,
                                {{"intra-refresh", "1"}, {"keyint", "8"}, {"threads", "4"}, {"qp", "26"}, {"bframes", "0"}},
                                &out));
    const std::string dir = make_temp_dir("ipoffset");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/out.264";
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(out.stream.data(), 1, out.stream.size(), f);
    fclose(f);
    // The decoder's table of macroblock QPs, two digits each, a line per row, after each
    // "New frame, type: X" line.
    std::string log;
    ASSERT_EQ(run_program({VESK_FFPROBE, "-probesize", "32", "-threads", "1", "-debug", "qp", "-show_frames", path}, &log), 0)
        << log;
    std::remove(path.c_str());
    rmdir(dir.c_str());
    int banded = 0, p_frames = 0;
    char type = 0;
    bool lowered = false;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (const size_t at = line.find("New frame, type: "); at != std::string::npos) {
            banded += type == 'P' && lowered;
            type = line[at + 17];
            p_frames += type == 'P';
            lowered = false;
            continue;
        }
        const size_t at = line.rfind("] ");
        if (type != 'P' || at == std::string::npos || line.size() - at - 2 != 2 * 22)
            continue;
        for (size_t i = at + 2; i + 1 < line.size(); i += 2) {
            const int qp = std::stoi(line.substr(i, 2));
            EXPECT_TRUE(qp == 26 || qp == 23) << line;
            lowered |= qp == 23;
        }
    }
    banded += type == 'P' && lowered;
    EXPECT_GE(p_frames, 15);
    EXPECT_GE(banded, 8);
}

}  // namespace
