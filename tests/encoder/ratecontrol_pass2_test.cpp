// Two-pass planning from a first-pass statistics file written through the statistics writer: the
// plan meets the target and follows the complexity, the buffer pass keeps the plan inside the
// VBV, the second pass lands on the target, and the refusals and warnings.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "ratecontrol_frame_fixture.h"

namespace {

namespace fs = std::filesystem;

struct TempDir
{
    fs::path path;
    TempDir()
    {
        std::string t = (fs::temp_directory_path() / "vesk_rc2_XXXXXX").string();
        path = mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
    std::string operator/(const char *name) const { return (path / name).string(); }
};

constexpr int N = 200;

// Texture bits of the first pass at QP 23: a calm stretch, a complex one (frames 80..119) four
// times as costly, calm again; an I frame every 50 frames.
int first_pass_tex(int i)
{
    int tex = 30000 + 1500 * (i % 5);
    if (i >= 80 && i < 120)
        tex *= 4;
    if (i % 50 == 0)
        tex *= 3;
    return tex;
}

int first_pass_type(int i)
{
    return i % 50 == 0 ? VESK_SLICE_TYPE_I : VESK_SLICE_TYPE_P;
}

void write_first_pass(const std::string &name, int misc_bits = 400)
{
    RcContext w;
    std::string n = name;
    w.p().rc.rc_method = VESK_RC_CRF;
    w.p().rc.mbtree = 0;
    w.p().rc.b_stat_write = 1;
    w.p().rc.psz_stat_out = n.data();
    ASSERT_EQ(w.init(), 0) << w.all_log();
    for (int i = 0; i < N; i++) {
        vesk_ratecontrol_entry_t e = {};
        e.slice_type = first_pass_type(i);
        e.duration = e.cpb_duration = 2;
        e.tex_bits = first_pass_tex(i);
        e.mv_bits = e.slice_type == VESK_SLICE_TYPE_I ? 0 : 3000;
        e.misc_bits = misc_bits;
        e.intra_mbs = e.slice_type == VESK_SLICE_TYPE_I ? 396 : 40;
        e.inter_mbs = 396 - e.intra_mbs;
        e.direct_mode = '-';
        e.weight_denom[0] = e.weight_denom[1] = -1;
        e.ref_count = e.slice_type == VESK_SLICE_TYPE_I ? 0 : 1;
        e.ref_use[0] = e.inter_mbs;
        const char type = e.slice_type == VESK_SLICE_TYPE_I ? (i ? 'i' : 'I') : 'P';
        ASSERT_EQ(vesk_rc_stats_write_entry(w.h.get(), &e, i, i, type, 23.0f), 0);
    }
    w.h->i_frame = N;
    vesk_ratecontrol_delete(w.h.get());
    ASSERT_TRUE(fs::exists(name));
}

// The second pass: average bitrate reading `name`.
struct Pass2 : RcContext
{
    std::string name;
    explicit Pass2(const std::string &n, int bitrate) : name(n)
    {
        p().rc.rc_method = VESK_RC_ABR;
        p().rc.bitrate = bitrate;
        p().rc.mbtree = 0;
        p().rc.b_stat_read = 1;
        p().rc.psz_stat_in = name.data();
    }
    double planned_total()
    {
        double bits = 0;
        for (int i = 0; i < rc()->num_entries; i++)
            bits += vesk_rc_qscale2bits(&rc()->entries[i], rc()->entries[i].new_qscale);
        return bits;
    }
    double available() const { return h->param.rc.bitrate * 1000.0 * N / 25; }
};

// Bits the first pass spent in all (at its own quantiser), in kbit/s.
double first_pass_kbps()
{
    double bits = 0;
    for (int i = 0; i < N; i++)
        bits += first_pass_tex(i) + (first_pass_type(i) == VESK_SLICE_TYPE_I ? 0 : 3000) + 400;
    return bits * 25 / N / 1000;
}

double mean_scale(const vesk_ratecontrol_t *rc, int from, int to)
{
    double s = 0;
    int n = 0;
    for (int i = from; i < to; i++)
        if (rc->entries[i].slice_type == VESK_SLICE_TYPE_P) {
            s += rc->entries[i].new_qscale;
            n++;
        }
    return s / n;
}

TEST(RateControlPass2, PlanMeetsTargetAndFollowsComplexity)
{
    TempDir dir;
    const std::string name = dir / "first.log";
    write_first_pass(name);
    for (double share : { 0.4, 0.7, 1.5 }) {
        Pass2 ctx(name, (int)(first_pass_kbps() * share));
        ASSERT_EQ(ctx.init(), 0) << ctx.all_log();
        vesk_ratecontrol_t *rc = ctx.rc();
        ASSERT_EQ(rc->num_entries, N);
        EXPECT_NEAR(ctx.planned_total() / ctx.available(), 1.0, 0.02) << share;
        // Complex frames get a coarser scale: with qcomp 0.6 about 4^0.4 = 1.74 times the calm ones'.
        const double ratio = mean_scale(rc, 85, 115) / mean_scale(rc, 10, 50);
        EXPECT_GT(ratio, 1.4) << share;
        EXPECT_LT(ratio, 2.0) << share;
        // A smaller share takes a coarser plan; bits before each entry only grow.
        EXPECT_EQ(rc->entries[0].planned_bits_before, 0u);
        for (int i = 1; i < N; i++)
            EXPECT_GT(rc->entries[i].planned_bits_before, rc->entries[i - 1].planned_bits_before);
        for (auto &l : ctx.log)
            EXPECT_NE(l.level, VESK_LOG_WARNING) << l.text;
    }
}

// The second pass codes every frame at the plan's QP with sizes from the first pass's counts
// scaled to that QP, and ends within 2% of the target.
TEST(RateControlPass2, SecondPassLandsOnTarget)
{
    TempDir dir;
    const std::string name = dir / "first.log";
    write_first_pass(name);
    for (int vbv : { 0, 1 }) {
        const int kbps = (int)(first_pass_kbps() * 0.6);
        Pass2 ctx(name, kbps);
        if (vbv) {
            ctx.p().rc.vbv_maxrate = kbps * 3 / 2;
            ctx.p().rc.vbv_bufsize = kbps;
        }
        ASSERT_EQ(ctx.init(), 0) << ctx.all_log();
        vesk_ratecontrol_t *rc = ctx.rc();
        Coder c(ctx.h.get());
        c.row_calls = false;
        double bits = 0;
        for (int i = 0; i < N; i++) {
            const FrameSpec s{ first_pass_type(i), first_pass_tex(i) / 10, 1.0 };
            c.begin(s, i);
            ASSERT_EQ(rc->cur_entry, &rc->entries[i]);
            rc->qp_sum_rc = rc->qp_sum_aq = rc->qp_mb * ctx.h->mb.i_mb_count;
            const int b = (int)vesk_rc_qscale2bits(rc->cur_entry, vesk_qp2qscale(rc->qp_mb));
            bits += b;
            c.finish(s, b);
        }
        EXPECT_NEAR(bits / ctx.available(), 1.0, 0.02) << "vbv " << vbv;
        EXPECT_GT(rc->planned_bits_done, 0);
        for (auto &l : ctx.log)
            EXPECT_EQ(l.text.find("VBV underflow"), std::string::npos) << l.text;
    }
}

TEST(RateControlPass2, BufferPassKeepsThePlanInsideTheVbv)
{
    TempDir dir;
    const std::string name = dir / "first.log";
    write_first_pass(name);
    for (float init : { 0.9f, 0.5f }) {
        const int kbps = (int)(first_pass_kbps() * 0.6);
        Pass2 ctx(name, kbps);
        ctx.p().rc.vbv_maxrate = kbps;
        ctx.p().rc.vbv_bufsize = kbps / 2; // half a second: the complex stretch cannot borrow much
        ctx.p().rc.vbv_init = init;
        ASSERT_EQ(ctx.init(), 0) << ctx.all_log();
        vesk_ratecontrol_t *rc = ctx.rc();
        double fill = ctx.p().rc.vbv_init * rc->vbv_size;
        const double rate = rc->vbv_rate / 25;
        for (int i = 0; i < N; i++) {
            fill -= vesk_rc_qscale2bits(&rc->entries[i], rc->entries[i].new_qscale);
            EXPECT_GE(fill, -0.02 * rc->vbv_size) << "planned underflow at " << i << " start " << init;
            fill = std::min(fill + rate, rc->vbv_size);
            EXPECT_GE(rc->entries[i].planned_vbv, 0.0);
            EXPECT_LE(rc->entries[i].planned_vbv, rc->vbv_size);
        }
        // The buffer, not the average, limits the plan: it stays at or under the target.
        EXPECT_LT(ctx.planned_total() / ctx.available(), 1.005);
    }
}

TEST(RateControlPass2, RefusalsAndWarnings)
{
    TempDir dir;
    const std::string heavy = dir / "heavy.log";
    write_first_pass(heavy, 2000000); // other bits alone: 50 Mbit/s
    {
        Pass2 ctx(heavy, 1000);
        EXPECT_EQ(ctx.init(), -1);
        EXPECT_TRUE(ctx.logged(VESK_LOG_ERROR, "requested bitrate is too low. estimated minimum is 50000 kbps\n"))
            << ctx.all_log();
    }
    const std::string name = dir / "first.log";
    write_first_pass(name);
    struct { int qpmin, qpmax; double share; const char *advice; } cases[] = {
        { 30, 30, 0.2, "try increasing target bitrate or increasing qp_max (currently 30)\n" },
        { 0, 25, 0.05, "try increasing target bitrate or increasing qp_max (currently 25)\n" },
        { 30, 51, 4.0, "try reducing target bitrate or reducing qp_min (currently 30)\n" },
    };
    for (auto &c : cases) {
        Pass2 ctx(name, (int)(first_pass_kbps() * c.share));
        ctx.p().rc.qpmin = c.qpmin;
        ctx.p().rc.qpmax = c.qpmax;
        ASSERT_EQ(ctx.init(), 0) << ctx.all_log();
        EXPECT_TRUE(ctx.logged(VESK_LOG_WARNING, c.advice)) << ctx.all_log();
        if (c.share < 1) {
            EXPECT_TRUE(ctx.logged(VESK_LOG_WARNING, "Error: 2pass curve failed to converge\n"));
        }
        if (c.qpmin == c.qpmax) {
            for (int i = 0; i < N; i++)
                EXPECT_DOUBLE_EQ(ctx.rc()->entries[i].new_qscale, vesk_qp2qscale(30)) << i;
        }
    }
}

TEST(RateControlPass2, BlurWidths)
{
    TempDir dir;
    const std::string name = dir / "first.log";
    write_first_pass(name);
    // No complexity blur: each frame's own; no scale blur: no smoothing; a huge blur: a safe window.
    struct { float cplxblur, qblur; } cases[] = { { 0.f, 0.f }, { 20.f, 0.5f }, { 20.f, 1e6f } };
    for (auto &c : cases) {
        Pass2 ctx(name, (int)(first_pass_kbps() * 0.5));
        ctx.p().rc.cplxblur = c.cplxblur;
        ctx.p().rc.qblur = c.qblur;
        ASSERT_EQ(ctx.init(), 0) << ctx.all_log();
        const vesk_ratecontrol_entry_t *e = ctx.rc()->entries;
        if (c.cplxblur == 0) {
            for (int i = 0; i < N; i++)
                EXPECT_FLOAT_EQ(e[i].blurred_cplx, (float)(vesk_rc_qscale2bits(&e[i], 1.0) - e[i].misc_bits)) << i;
        }
        for (int i = 0; i < N; i++)
            EXPECT_TRUE(std::isfinite(e[i].new_qscale) && e[i].new_qscale > 0) << i;
        EXPECT_NEAR(ctx.planned_total() / ctx.available(), 1.0, 0.02) << c.qblur;
    }
}

} // namespace
