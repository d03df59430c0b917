// P-slice inter analysis on real pictures: skips, vectors of known shifts and partition choices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/cabac.h"
#include "common/mvpred.h"
#include "encoder/analyse_inter.h"
#include "encoder/costs.h"
#include "encoder/macroblock.h"
#include "encoder/rdo.h"
#include "encoder/rdo_inter.h"
#include "tests/encoder/mb_coder_fixture.h"

namespace {

constexpr int QP = 26;

// The standard's six-tap half-sample planes of a luma plane (whole padded area but its outer
// three samples), so that sub-pel positions predict differently from full-pel ones.
struct hpel_planes_t
{
    std::vector<pixel> buf[3];

    void build(vesk_frame_t *f, size_t size)
    {
        const int s = f->i_stride[0];
        const pixel *base = f->filtered[0] - 32 * s - 32;
        const int rows = (int)(size / s);
        auto tap = [](int a, int b, int c, int d, int e, int g) { return a - 5 * b + 20 * c + 20 * d - 5 * e + g; };
        auto clip = [](int v) { return (pixel)std::min(255, std::max(0, v)); };
        std::vector<int> mid(size, 0);
        for (auto &b : buf)
            b.assign(size, 0);
        for (int y = 3; y < rows - 3; y++)
            for (int x = 3; x < s - 3; x++) {
                const pixel *p = base + y * s + x;
                buf[0][y * s + x] = clip((tap(p[-2], p[-1], p[0], p[1], p[2], p[3]) + 16) >> 5);
                mid[y * s + x] = tap(p[-2 * s], p[-s], p[0], p[s], p[2 * s], p[3 * s]);
                buf[1][y * s + x] = clip((mid[y * s + x] + 16) >> 5);
            }
        for (int y = 3; y < rows - 3; y++)
            for (int x = 6; x < s - 6; x++) {
                const int *m = &mid[y * s + x];
                buf[2][y * s + x] = clip((tap(m[-2], m[-1], m[0], m[1], m[2], m[3]) + 512) >> 10);
            }
        for (int k = 0; k < 3; k++)
            f->filtered[k + 1] = buf[k].data() + 32 * s + 32;
    }
};

struct p_analyser_t : mb_coder_t
{
    vesk_mb_analysis_t a;
    hpel_planes_t hpel, hpel1;
    int slice;
    int qp = QP;

    explicit p_analyser_t(int subme, bool cabac = true, int slice_type = VESK_SLICE_TYPE_P, bool field = false)
        : mb_coder_t(slice_type, cabac, true, field), slice(slice_type)
    {
        vesk_param_t &p = h->param;
        p.subme = subme;
        p.mvrange = 512;
        p.fast_pskip = 1;
        p.analyse = VESK_ANALYSE_P8X8;
        p.trellis = 0;
        p.psy = 0;
        h->i_thread_frames = 1;
        vesk_mb_slice_init(h);
        vesk_pixel_functions_t &pf = h->pixel_functions;
        memcpy(pf.mode_cmp, pf.satd, sizeof(pf.mode_cmp));
        memcpy(pf.mode_cmp_unaligned, pf.satd, sizeof(pf.mode_cmp_unaligned));
        memcpy(pf.fullpel_cmp, pf.sad, sizeof(pf.fullpel_cmp));
        memcpy(pf.fullpel_cmp_x3, pf.sad_x3, sizeof(pf.fullpel_cmp_x3));
        memcpy(pf.fullpel_cmp_x4, pf.sad_x4, sizeof(pf.fullpel_cmp_x4));
        pf.intra_mode_cmp_x3_i16 = pf.intra_satd_x3_i16;
        pf.intra_mode_cmp_x3_i8c = pf.intra_satd_x3_i8c;
        pf.intra_mode_cmp_x3_i4 = pf.intra_satd_x3_i4;
        vesk_rd_cabac_size_tables_init();
        vesk_cabac_context_init(&h->cabac, slice_type, QP, 0);
        h->cabac.i_bits_q8 = 0;
        EXPECT_EQ(vesk_analyse_cost_tables_init(h, QP), 0);
        if (have_media) {
            hpel.build(h->fref0[0], c.frames[2]->luma.size());
            if (h->fref1[0])
                hpel1.build(h->fref1[0], c.frames[3]->luma.size());
        }
    }
    ~p_analyser_t() { vesk_analyse_cost_tables_free(h); }

    // The driver's set-up of the record at QP, then the P branch; returns its result. A shift
    // (dx, dy) replaces the source by the reference moved that far.
    int analyse(int x, int y, bool shifted = false, int dx = 0, int dy = 0)
    {
        load(x, y, qp);
        if (shifted)
            source_from_reference(dx, dy);
        return run();
    }

    // Analysis at another QP: its cost tables and contexts.
    void set_qp(int q)
    {
        qp = q;
        EXPECT_EQ(vesk_analyse_cost_tables_init(h, q), 0);
        vesk_cabac_context_init(&h->cabac, slice, q, 0);
        h->cabac.i_bits_q8 = 0;
    }

    // The P or B branch on the loaded macroblock.
    int run()
    {
        vesk_mb_t &mb = h->mb;
        mb.i_psy_rd = 0;
        mb.i_psy_rd_lambda = vesk_lambda_tab[qp];
        mb.i_chroma_lambda2_offset = 256;
        memset(&a, 0, sizeof(a));
        const int s = h->param.subme - (slice == VESK_SLICE_TYPE_B);
        a.i_rd_level = (s > 5) + (s > 7) + (h->param.subme > 9);
        a.i_qp = qp;
        a.i_lambda = vesk_lambda_tab[qp];
        a.i_lambda2 = (int)vesk_lambda2_tab[qp];
        a.p_cost_mv = h->cost_mv[a.i_lambda];
        a.i_cost_i16x16 = a.i_cost_i8x8 = a.i_cost_i4x4 = a.i_cost_chroma = a.i_cost_pcm = VESK_COST_MAX;
        for (int m = 0; m < 7; m++)
            a.i_cost_i16x16_mode[m] = a.i_cost_chroma_mode[m] = VESK_COST_MAX;
        for (int m = 0; m < 12; m++)
            for (int i = 0; i < 4; i++)
                a.i_cost_i8x8_mode[m][i] = VESK_COST_MAX;
        mb.b_transform_8x8 = 0;
        // Vector limits that keep every prediction inside the padded planes.
        for (int i = 0; i < 2; i++) {
            mb.mv_min_spel[i] = mb.mv_min[i];
            mb.mv_max_spel[i] = mb.mv_max[i];
            mb.mv_min_fpel[i] = (mb.mv_min_spel[i] >> 2) + 6;
            mb.mv_max_fpel[i] = (mb.mv_max_spel[i] >> 2) - 6;
        }
        return slice == VESK_SLICE_TYPE_B ? vesk_analyse_b(h, &a) : vesk_analyse_p(h, &a);
    }

    // Source rows y0 .. y0 + rows - 1 of the macroblock = the reference at full-pel offset
    // (dx, dy) (even), luma and chroma.
    void source_from_reference(int dx, int dy, int y0 = 0, int rows = 16)
    {
        vesk_mb_t &mb = h->mb;
        const pixel *ref = mb.p_fref[0][0][0] + dx + dy * mb.i_stride[0];
        for (int y = y0; y < y0 + rows; y++)
            memcpy(mb.p_fenc[0] + y * VESK_FENC_STRIDE, ref + y * mb.i_stride[0], 16);
        const pixel *c = mb.p_fref[0][0][4] + dx + (dy / 2) * mb.i_stride[1];
        for (int y = y0 / 2; y < (y0 + rows) / 2; y++)
            for (int x = 0; x < 8; x++) {
                mb.p_fenc[1][y * VESK_FENC_STRIDE + x] = c[y * mb.i_stride[1] + 2 * x];
                mb.p_fenc[2][y * VESK_FENC_STRIDE + x] = c[y * mb.i_stride[1] + 2 * x + 1];
            }
    }
};

} // namespace

// An area that did not change is a skip, by the early skip of the 16x16 search (subme >= 3),
// by the skip check of rate-distortion, and with its saved vectors cleared.
TEST(AnalyseP, UnchangedAreaIsSkipped)
{
    for (int subme : {3, 7})
        for (bool cabac : {true, false}) {
            SCOPED_TRACE(testing::Message() << "subme " << subme << " cabac " << cabac);
            p_analyser_t pa(subme, cabac);
            if (!pa.have_media)
                GTEST_SKIP() << "test media missing";
            vesk_mb_t &mb = pa.h->mb;
            vesk_mb_cache_load(pa.h, 4, 3);
            ASSERT_EQ(mb.cache.pskip_mv[0], 0);
            ASSERT_EQ(mb.cache.pskip_mv[1], 0);
            EXPECT_EQ(pa.analyse(4, 3, true, 0, 0), 1);
            EXPECT_EQ(mb.i_type, P_SKIP);
            EXPECT_EQ(mb.best_mv_16x16[0][0][mb.i_mb_xy][0], 0);
            EXPECT_EQ(mb.best_mv_16x16[0][0][mb.i_mb_xy][1], 0);
            for (int b = 0; b < 16; b++) {
                EXPECT_EQ(mb.cache.ref[0][vesk_block_cache_index[b]], 0);
                EXPECT_EQ(mb.cache.mv[0][vesk_block_cache_index[b]][0], 0);
            }
        }
}

// A macroblock moved by a known whole-pixel shift, as its neighbours did, gets that vector on
// reference 0 (from the search, or as the skip vector), and the decision written back predicts
// the source exactly.
TEST(AnalyseP, KnownShiftGivesItsVector)
{
    struct shift_case_t
    {
        int subme, dx, dy;
    };
    const shift_case_t cases[] = {{1, 6, -4}, {2, 6, -4}, {3, 6, -4}, {5, -8, 2}, {7, 4, 6}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(testing::Message() << "subme " << tc.subme << " shift " << tc.dx << "," << tc.dy);
        p_analyser_t pa(tc.subme);
        if (!pa.have_media)
            GTEST_SKIP() << "test media missing";
        vesk_encoder_t *h = pa.h;
        vesk_mb_t &mb = h->mb;
        const int16_t mv[2] = {(int16_t)(4 * tc.dx), (int16_t)(4 * tc.dy)};
        // The left, top and top-right neighbours moved alike: their vectors give the predictor
        // and the search candidates.
        static constexpr int neighbours[3][2] = {{4, 4}, {5, 3}, {6, 3}};
        for (const auto &n : neighbours) {
            const int nxy = n[1] * mb.i_mb_stride + n[0];
            for (int k = 0; k < 2; k++)
                mb.best_mv_16x16[0][0][nxy][k] = mv[k];
            for (int b = 0; b < 16; b++) {
                const int b4 = (4 * n[1] + b / 4) * mb.i_b4_stride + 4 * n[0] + b % 4;
                mb.mv[0][b4][0] = mv[0];
                mb.mv[0][b4][1] = mv[1];
            }
        }
        pa.analyse(5, 4, true, tc.dx, tc.dy);
        // Found either by the 16x16 search or, when the skip vector is the shift, as a skip.
        const bool skip = mb.i_type == P_SKIP;
        const int16_t *found = skip ? mb.cache.pskip_mv : pa.a.l0.me16x16.mv;
        if (!skip) {
            EXPECT_EQ(pa.a.l0.me16x16.i_ref, 0);
        }
        EXPECT_EQ(found[0], mv[0]);
        EXPECT_EQ(found[1], mv[1]);
        EXPECT_EQ(mb.best_mv_16x16[0][0][mb.i_mb_xy][0], mv[0]);
        EXPECT_EQ(mb.best_mv_16x16[0][0][mb.i_mb_xy][1], mv[1]);
        ASSERT_FALSE(vesk_is_intra(mb.i_type));
        vesk_analyse_update_cache(h, &pa.a);
        mb.b_mc_done = 0;
        vesk_mb_mc(h);
        for (int y = 0; y < 16; y++)
            EXPECT_EQ(memcmp(mb.p_fenc[0] + y * VESK_FENC_STRIDE, mb.p_fdec[0] + y * VESK_FDEC_STRIDE, 16), 0)
                << "row " << y;
    }
}

// Over a whole picture of real motion: a partition other than 16x16 is taken only when its own
// cost is below the 16x16 cost, some macroblock takes one, and every decision codes.
TEST(AnalyseP, SmallerPartitionsOnlyWhenCheaper)
{
    for (int subme : {2, 6}) {
        SCOPED_TRACE(testing::Message() << "subme " << subme);
        p_analyser_t pa(subme);
        if (!pa.have_media)
            GTEST_SKIP() << "test media missing";
        vesk_encoder_t *h = pa.h;
        vesk_mb_t &mb = h->mb;
        int smaller = 0, inter = 0;
        for (int y = 0; y < mb.i_mb_height; y++)
            for (int x = 0; x < mb.i_mb_width; x++) {
                if (pa.analyse(x, y))
                    continue;
                const vesk_mb_analysis_t &a = pa.a;
                const int c16 = a.i_rd_level ? a.l0.i_rd16x16 : a.l0.me16x16.cost;
                if (mb.i_type == P_8x8) {
                    EXPECT_LT(a.l0.i_cost8x8, c16);
                    smaller++;
                } else if (mb.i_type == P_L0 && mb.i_partition == PART_16x8) {
                    EXPECT_LT(a.l0.i_cost16x8, c16);
                    smaller++;
                } else if (mb.i_type == P_L0 && mb.i_partition == PART_8x16) {
                    EXPECT_LT(a.l0.i_cost8x16, c16);
                    smaller++;
                }
                inter += !vesk_is_intra(mb.i_type);
                vesk_analyse_update_cache(h, &pa.a);
                vesk_mb_encode(h);
                vesk_mb_cache_save(h);
            }
        EXPECT_GT(smaller, 0);
        EXPECT_GT(inter, mb.i_mb_count / 2);
    }
}

// 16x8 and 8x16 are tried whenever the 8x8 cost lies below the 16x16 cost plus the vector costs
// of 8x8 blocks 1 and 2, also when the 8x8 partition lost. The fixture: the source is the
// reference with its lower half moved by (2, 2) pixels, over a flat wall where four vectors cost
// more than the 16x16 residual, so 8x8 loses while 16x8 copies both halves exactly.
TEST(AnalyseP, HalvesTriedWhenEightByEightLoses)
{
    struct halves_case_t
    {
        int subme;
        bool cabac;
    };
    for (const halves_case_t &tc : {halves_case_t{5, true}, halves_case_t{5, false}, halves_case_t{7, true}}) {
        SCOPED_TRACE(testing::Message() << "subme " << tc.subme << " cabac " << tc.cabac);
        p_analyser_t pa(tc.subme, tc.cabac);
        if (!pa.have_media)
            GTEST_SKIP() << "test media missing";
        pa.set_qp(34);
        pa.load(6, 2, pa.qp);
        pa.source_from_reference(0, 0, 0, 8);
        pa.source_from_reference(2, 2, 8, 8);
        ASSERT_EQ(pa.run(), 0);
        const vesk_mb_analysis_list_t &l0 = pa.a.l0;
        // The fixture is what it claims: 8x8 lost, by less than the two vector costs (read before
        // rate-distortion re-prices the candidates).
        if (pa.a.i_rd_level == 0) {
            ASSERT_GE(l0.i_cost8x8, l0.me16x16.cost);
            ASSERT_LT(l0.i_cost8x8, l0.me16x16.cost + l0.me8x8[1].cost_mv + l0.me8x8[2].cost_mv);
        }
        EXPECT_EQ(pa.h->mb.i_type, P_L0);
        EXPECT_EQ(pa.h->mb.i_partition, PART_16x8);
        EXPECT_EQ(mv_word(l0.me16x8[0].mv), 0u);
        EXPECT_EQ(l0.me16x8[1].mv[0], 8);
        EXPECT_EQ(l0.me16x8[1].mv[1], 8);
    }
}

// Lossless coding keeps the transform-size test of rate-distortion: over a whole picture every
// inter decision that allows the 8x8 transform has the size whose cost is not higher (the 8x8
// one on a tie), and some take the 8x8 transform.
TEST(AnalyseP, LosslessInterKeepsTheCheaperTransform)
{
    p_analyser_t pa(6);
    if (!pa.have_media)
        GTEST_SKIP() << "test media missing";
    vesk_encoder_t *h = pa.h;
    vesk_mb_t &mb = h->mb;
    pa.set_qp(0);
    int t8x8 = 0, tested = 0;
    for (int y = 0; y < mb.i_mb_height; y++)
        for (int x = 0; x < mb.i_mb_width; x++) {
            pa.load(x, y, 0, true);
            const int done = pa.run();
            ASSERT_EQ(pa.a.i_rd_level, 1);
            if (!done && !vesk_is_intra(mb.i_type) && mb.i_type != P_SKIP &&
                (mb.i_type != P_8x8 || std::all_of(mb.i_sub_partition, mb.i_sub_partition + 4,
                                                   [](uint8_t s) { return s == SUB_L0_8x8; }))) {
                vesk_analyse_update_cache(h, &pa.a);
                const int chosen = mb.b_transform_8x8;
                const int cost_chosen = vesk_rd_cost_mb(h, pa.a.i_lambda2);
                mb.b_transform_8x8 ^= 1;
                const int cost_other = vesk_rd_cost_mb(h, pa.a.i_lambda2);
                mb.b_transform_8x8 ^= 1;
                if (chosen)
                    EXPECT_LE(cost_chosen, cost_other) << "macroblock " << x << "," << y;
                else
                    EXPECT_LT(cost_chosen, cost_other) << "macroblock " << x << "," << y;
                t8x8 += chosen;
                tested++;
            }
            if (mb.i_type != P_SKIP)
                vesk_mb_encode(h);
            vesk_mb_cache_save(h);
        }
    EXPECT_GT(tested, 0);
    EXPECT_GT(t8x8, 0);
}

// With rate-distortion on, pricing the intra types must not decide the macroblock: over a whole
// picture of P and of B macroblocks an intra type comes out only when its rate-distortion cost is
// below every inter cost that was priced, and the inter decisions stay the majority.
TEST(AnalyseInter, RateDistortionIntraOnlyWhenCheaper)
{
    struct rd_case_t
    {
        int slice, subme;
    };
    for (const rd_case_t &tc : {rd_case_t{VESK_SLICE_TYPE_P, 7}, rd_case_t{VESK_SLICE_TYPE_B, 8}}) {
        SCOPED_TRACE(testing::Message() << "slice " << tc.slice << " subme " << tc.subme);
        p_analyser_t pa(tc.subme, true, tc.slice);
        if (!pa.have_media)
            GTEST_SKIP() << "test media missing";
        vesk_encoder_t *h = pa.h;
        vesk_mb_t &mb = h->mb;
        int intra = 0, decided = 0;
        for (int y = 0; y < mb.i_mb_height; y++)
            for (int x = 0; x < mb.i_mb_width; x++) {
                const int done = pa.analyse(x, y);
                ASSERT_GT(pa.a.i_rd_level, 0);
                const vesk_mb_analysis_t &a = pa.a;
                if (!done) {
                    decided++;
                    const int inter = tc.slice == VESK_SLICE_TYPE_P
                                          ? std::min({a.l0.i_rd16x16, a.l0.i_cost16x8, a.l0.i_cost8x16, a.l0.i_cost8x8})
                                          : std::min({a.l0.i_rd16x16, a.l1.i_rd16x16, a.i_rd16x16bi, a.i_rd16x16direct});
                    const int cost = mb.i_type == I_16x16 ? a.i_cost_i16x16
                                     : mb.i_type == I_8x8 ? a.i_cost_i8x8
                                     : mb.i_type == I_4x4 ? a.i_cost_i4x4
                                                          : -1;
                    if (vesk_is_intra(mb.i_type)) {
                        intra++;
                        EXPECT_LT(cost, inter) << "macroblock " << x << "," << y << " type " << mb.i_type;
                    }
                    vesk_analyse_update_cache(h, &pa.a);
                }
                if (mb.i_type != B_SKIP && mb.i_type != P_SKIP)
                    vesk_mb_encode(h);
                vesk_mb_cache_save(h);
            }
        EXPECT_GT(decided, 0);
        EXPECT_LT(intra, decided / 4);
    }
}

namespace {
std::vector<std::pair<int, std::string>> log_lines;
void log_capture(void *, int level, const char *fmt, va_list arg)
{
    char buf[256];
    vsnprintf(buf, sizeof(buf), fmt, arg);
    log_lines.emplace_back(level, buf);
}
} // namespace

// A weighted duplicate of reference 0 is never searched from scratch: its vector is reference
// 0's vector refined by at most two quarter-pel steps. The duplicate here holds another picture,
// which a search of its own would give other vectors.
TEST(AnalyseP, WeightedDuplicateStartsFromReferenceZero)
{
    for (bool mixed : {false, true}) {
        SCOPED_TRACE(testing::Message() << "mixed refs " << mixed);
        p_analyser_t pa(7);
        media_frame_t other;
        if (!pa.have_media || !media_frame_load("foreman_qcif_3f.yuv", 176, 144, 1, &other))
            GTEST_SKIP() << "test media missing";
        vesk_encoder_t *h = pa.h;
        vesk_mb_t &mb = h->mb;
        h->param.mixed_refs = mixed;
        vesk_frame_t *f1 = pa.c.frame(6);
        frame_fill(f1, other);
        f1->filtered[1] = f1->filtered[2] = f1->filtered[3] = f1->filtered[0];
        h->fref0[1] = f1;
        h->i_ref0 = 2;
        int far = 0, searched = 0;
        for (int dup : {1, -1}) {
            h->i_blind_duplicate = dup;
            for (int y = 0; y < mb.i_mb_height; y++)
                for (int x = 0; x < mb.i_mb_width; x++) {
                    if (pa.analyse(x, y))
                        continue;
                    if (mb.i_type == P_SKIP)
                        continue;
                    const int16_t *v0 = mb.best_mv_16x16[0][0][mb.i_mb_xy], *v1 = mb.best_mv_16x16[0][1][mb.i_mb_xy];
                    const int d = abs(v0[0] - v1[0]) + abs(v0[1] - v1[1]);
                    if (dup == 1) {
                        EXPECT_LE(d, 2) << "mb " << x << "," << y;
                        if (mixed && mb.i_type == P_8x8)
                            for (int i = 0; i < 4; i++)
                                if (pa.a.l0.me8x8[i].i_ref == 1) {
                                    const int16_t *c = pa.a.l0.mvc[0][i + 1];
                                    EXPECT_LE(abs(c[0] - pa.a.l0.me8x8[i].mv[0]) + abs(c[1] - pa.a.l0.me8x8[i].mv[1]), 2);
                                }
                    } else {
                        far += d > 2;
                        searched++;
                    }
                    vesk_analyse_update_cache(h, &pa.a);
                    vesk_mb_cache_save(h);
                }
        }
        EXPECT_GT(searched, 0);
        EXPECT_GT(far, 0); // a search of its own would have moved further
    }
}

// Mixed references: each 8x8 block takes a reference of its own, but when the 16x16 search chose
// reference 0 and the left and top neighbours are inter, no reference beyond the largest that the
// neighbours use around the macroblock is tried.
TEST(AnalyseP, MixedReferencesBoundedByTheNeighbours)
{
    p_analyser_t pa(6);
    media_frame_t other;
    if (!pa.have_media || !media_frame_load("foreman_qcif_3f.yuv", 176, 144, 1, &other))
        GTEST_SKIP() << "test media missing";
    vesk_encoder_t *h = pa.h;
    vesk_mb_t &mb = h->mb;
    h->param.mixed_refs = 1;
    h->i_blind_duplicate = -1;
    for (int r = 1; r < 3; r++) {
        vesk_frame_t *f = pa.c.frame(4 + r);
        frame_fill(f, other);
        f->filtered[1] = f->filtered[2] = f->filtered[3] = f->filtered[0];
        h->fref0[r] = f;
    }
    h->i_ref0 = 3;
    int bounded = 0, mixed = 0;
    for (int y = 0; y < mb.i_mb_height; y++)
        for (int x = 0; x < mb.i_mb_width; x++) {
            if (pa.analyse(x, y))
                continue;
            const vesk_mb_analysis_list_t &l0 = pa.a.l0;
            const int8_t *ref = mb.cache.ref[0];
            const int e = vesk_block_cache_index[0];
            int maxref = 2;
            if (l0.me16x16.i_ref == 0 && mb.i_type_left > 0 && mb.i_type_top > 0) {
                maxref = 0;
                for (int pos : {e - 9, e - 8, e - 6, e - 4, e - 1, e + 15})
                    maxref = std::max<int>(maxref, ref[pos]);
                bounded += maxref < 2;
            }
            if (l0.i_cost8x8 < VESK_COST_MAX)
                for (int i = 0; i < 4; i++) {
                    EXPECT_LE(l0.me8x8[i].i_ref, maxref) << "mb " << x << "," << y << " block " << i;
                    mixed += l0.me8x8[i].i_ref != l0.me8x8[0].i_ref;
                }
            vesk_analyse_update_cache(h, &pa.a);
            vesk_mb_cache_save(h);
        }
    EXPECT_GT(bounded, 0);
    EXPECT_GT(mixed, 0);
}

// Sub-8x8 partitions: 8x4 and 4x8 are tried only for an 8x8 block whose 4x4 cost is below its
// 8x8 cost; a sub-partition other than 8x8 is taken only when cheaper (by search cost without
// rate-distortion, from the shapes within 5/4 of the cheapest with it); some block takes one,
// and every decision codes with both entropy coders without an internal error.
TEST(AnalyseP, SubPartitionsOnlyWhereCheaper)
{
    for (int subme : {5, 8})
        for (bool cabac : {true, false}) {
            SCOPED_TRACE(testing::Message() << "subme " << subme << " cabac " << cabac);
            p_analyser_t pa(subme, cabac);
            if (!pa.have_media)
                GTEST_SKIP() << "test media missing";
            vesk_encoder_t *h = pa.h;
            vesk_mb_t &mb = h->mb;
            h->param.analyse = VESK_ANALYSE_P8X8 | VESK_ANALYSE_P4X4;
            h->param.log = VESK_LOG_ERROR;
            h->param.log_callback = log_capture;
            log_lines.clear();
            int sub = 0;
            for (int y = 0; y < mb.i_mb_height; y++)
                for (int x = 0; x < mb.i_mb_width; x++) {
                    if (pa.analyse(x, y))
                        continue;
                    const vesk_mb_analysis_list_t &l0 = pa.a.l0;
                    for (int i = 0; i < 4; i++) {
                        if (l0.i_cost4x4[i] >= l0.me8x8[i].cost) {
                            EXPECT_EQ(l0.i_cost8x4[i], VESK_COST_MAX);
                            EXPECT_EQ(l0.i_cost4x8[i], VESK_COST_MAX);
                        }
                        if (mb.i_type != P_8x8 || mb.i_sub_partition[i] == SUB_L0_8x8)
                            continue;
                        sub++;
                        const int c[4] = {l0.i_cost4x4[i], l0.i_cost8x4[i], l0.i_cost4x8[i], l0.me8x8[i].cost};
                        const int code = mb.i_sub_partition[i];
                        ASSERT_LT(code, 3);
                        if (pa.a.i_rd_level == 0)
                            EXPECT_LT(c[code], c[3]);
                        else
                            EXPECT_LE((int64_t)c[code], (int64_t)std::min({c[0], c[1], c[2], c[3]}) * 5 / 4);
                    }
                    vesk_analyse_update_cache(h, &pa.a);
                    vesk_mb_encode(h);
                    vesk_rd_cost_mb(h, pa.a.i_lambda2);
                    vesk_mb_cache_save(h);
                }
            EXPECT_GT(sub, 0);
            EXPECT_TRUE(log_lines.empty()) << log_lines[0].second;
        }
}

// Under frame threads a written decision whose vector reaches below the rows the reference has
// finished is decided again as intra 16x16, with the warning and debug lines in order; one that
// stays inside the finished rows is kept.
TEST(AnalyseP, VectorBeyondFinishedRowsTurnsIntra)
{
    p_analyser_t pa(5);
    if (!pa.have_media)
        GTEST_SKIP() << "test media missing";
    vesk_encoder_t *h = pa.h;
    vesk_mb_t &mb = h->mb;
    h->param.log = VESK_LOG_DEBUG;
    h->param.log_callback = log_capture;
    ASSERT_EQ(pa.analyse(5, 4), 0);
    h->i_thread_frames = 2;
    for (int dy : {8, 9}) {
        SCOPED_TRACE(testing::Message() << "vector row offset " << dy);
        log_lines.clear();
        mb.i_type = P_L0;
        mb.i_partition = PART_16x16;
        pa.a.l0.me16x16.i_ref = 0;
        pa.a.l0.me16x16.mv[0] = 0;
        pa.a.l0.me16x16.mv[1] = (int16_t)(4 * dy);
        // The vector's row plus 16 x mb_y against the finished rows: 8 fits, 9 does not.
        h->fref0[0]->i_lines_completed = 16 * 4 + 8;
        vesk_analyse_update_cache(h, &pa.a);
        if (dy == 8) {
            EXPECT_EQ(mb.i_type, P_L0);
            EXPECT_TRUE(log_lines.empty());
            continue;
        }
        EXPECT_EQ(mb.i_type, I_16x16);
        EXPECT_EQ(mb.i_intra16x16_mode, pa.a.i_mode_i16x16);
        const std::vector<std::pair<int, std::string>> expected = {
            {VESK_LOG_WARNING, "internal error (MV out of thread range)\n"},
            {VESK_LOG_DEBUG, "mb type: 4 \n"},
            {VESK_LOG_DEBUG, "mv: l0r0 (0,36) \n"},
            {VESK_LOG_DEBUG, "limit: " + std::to_string(mb.mv_max_spel[1]) + " \n"},
            {VESK_LOG_DEBUG, "mb_xy: 5,4 \n"},
            {VESK_LOG_DEBUG, "completed: 72 \n"},
            {VESK_LOG_WARNING, "recovering by using intra mode\n"},
        };
        EXPECT_EQ(log_lines, expected);
    }
}

// B macroblocks: an unchanged area with a usable direct prediction is a skip; without a usable
// direct prediction no macroblock is a skip or direct, whatever the rate-distortion level, and
// every decision codes.
TEST(AnalyseB, SkipAndDirectOnlyWithDirectAvailable)
{
    for (int subme : {2, 8, 9})
        for (int direct : {1, 0}) {
            SCOPED_TRACE(testing::Message() << "subme " << subme << " direct " << direct);
            p_analyser_t pa(subme, true, VESK_SLICE_TYPE_B);
            if (!pa.have_media)
                GTEST_SKIP() << "test media missing";
            vesk_encoder_t *h = pa.h;
            vesk_mb_t &mb = h->mb;
            if (!direct)
                h->param.direct = 0;
            int skips = 0;
            for (int y = 0; y < mb.i_mb_height; y++)
                for (int x = 0; x < mb.i_mb_width; x++) {
                    const bool still = (x + y) % 3 == 0;
                    const int done = pa.analyse(x, y, still, 0, 0);
                    EXPECT_EQ(pa.a.b_direct_available, direct);
                    if (!direct) {
                        EXPECT_NE(mb.i_type, B_SKIP);
                        EXPECT_NE(mb.i_type, B_DIRECT);
                        EXPECT_EQ(pa.a.i_cost16x16direct, VESK_COST_MAX);
                    }
                    skips += mb.i_type == B_SKIP;
                    if (!done)
                        vesk_analyse_update_cache(h, &pa.a);
                    if (mb.i_type != B_SKIP)
                        vesk_mb_encode(h);
                    vesk_mb_cache_save(h);
                }
            if (direct) {
                EXPECT_GT(skips, 0);
            }
        }
}

namespace {

// A B-slice analyser of field macroblocks: its list-0 reference and the top field of its list-1
// reference hold the mirror image of the reference picture; the bottom field of the list-1
// reference holds the top field of the current picture.
struct field_b_analyser_t : p_analyser_t
{
    explicit field_b_analyser_t(int subme) : p_analyser_t(subme, true, VESK_SLICE_TYPE_B, true)
    {
        if (!have_media)
            return;
        vesk_frame_t *f0 = h->fref0[0], *f1 = h->fref1[0], *cur = h->fenc;
        const int s = f0->i_stride[0], sc = f0->i_stride[1];
        for (int y = 0; y < 144; y++) {
            pixel *r0 = f0->plane[0] + y * s, *r1 = f1->plane[0] + y * s;
            std::reverse(r0, r0 + 176);
            if (y & 1)
                memcpy(r1, cur->plane[0] + (y - 1) * s, 176);
            else
                memcpy(r1, r0, 176);
        }
        for (int y = 0; y < 72; y++) {
            pixel *c0 = f0->plane[1] + y * sc, *c1 = f1->plane[1] + y * sc;
            for (int x = 0; x < 44; x++)  // mirror by U, V pairs
                for (int k = 0; k < 2; k++)
                    std::swap(c0[2 * x + k], c0[2 * (87 - x) + k]);
            memcpy(c1, y & 1 ? cur->plane[1] + (y - 1) * sc : c0, 176);
        }
        for (vesk_frame_t *f : {f0, f1})
            f->filtered[1] = f->filtered[2] = f->filtered[3] = f->filtered[0];
        vesk_mb_bipred_init(h);
    }

    // Loads top-field macroblock (x, y), y even, with vertical limits inside the padding.
    void load_field(int x, int y)
    {
        load(x, y, qp);
        h->mb.mv_min[1] = -4 * 16;
        h->mb.mv_max[1] = 4 * 16;
    }
};

} // namespace

// A field macroblock of a B slice searches every field of both lists: a source that only the
// opposite-parity field of the list-1 reference holds (list-1 field 1) is predicted from it at
// vector 0.
TEST(AnalyseB, FieldMacroblockSearchesBothFieldsOfTheReferences)
{
    for (int subme : {5, 7}) {
        SCOPED_TRACE(testing::Message() << "subme " << subme);
        field_b_analyser_t pa(subme);
        if (!pa.have_media)
            GTEST_SKIP() << "test media missing";
        vesk_mb_t &mb = pa.h->mb;
        pa.load_field(5, 4);
        ASSERT_EQ(mb.b_interlaced, 1);
        ASSERT_EQ(mb.i_fref[1], 2);
        ASSERT_EQ(pa.run(), 0);
        EXPECT_EQ(pa.a.l1.me16x16.i_ref, 1);
        EXPECT_EQ(mv_word(pa.a.l1.me16x16.mv), 0u);
        EXPECT_EQ(mb.i_type, B_L1_L1);
        vesk_analyse_update_cache(pa.h, &pa.a);
        EXPECT_EQ(mb.cache.ref[1][vesk_block_cache_index[0]], 1);
    }
}

// A skipped field macroblock zeroes the saved vectors of every field of both lists, whether the
// skip comes from the direct prediction's probe (subme 2), the fast skip of the 16x16 search
// (subme 5) or its rate-distortion cost (subme 8).
TEST(AnalyseB, FieldSkipClearsTheVectorsOfEveryField)
{
    for (int subme : {2, 5, 8}) {
        SCOPED_TRACE(testing::Message() << "subme " << subme);
        field_b_analyser_t pa(subme);
        if (!pa.have_media)
            GTEST_SKIP() << "test media missing";
        vesk_mb_t &mb = pa.h->mb;
        pa.load_field(5, 4);
        for (int l = 0; l < 2; l++)
            for (int r = 0; r < mb.i_fref[l]; r++)
                mb.best_mv_16x16[l][r][mb.i_mb_xy][0] = mb.best_mv_16x16[l][r][mb.i_mb_xy][1] = 7;
        // The direct prediction (reference 0 of both lists, vector 0): the mirrored picture.
        pa.source_from_reference(0, 0);
        pa.run();
        ASSERT_EQ(mb.i_type, B_SKIP);
        for (int l = 0; l < 2; l++)
            for (int r = 0; r < mb.i_fref[l]; r++)
                EXPECT_EQ(mv_word(mb.best_mv_16x16[l][r][mb.i_mb_xy]), 0u) << "list " << l << " field " << r;
    }
}

// Over a whole picture of B macroblocks with the 8x8 option: an 8x8, 16x8 or 8x16 decision is
// taken only below every 16x16 cost of the same kind (pixel costs without rate-distortion,
// rate-distortion costs with it), some macroblock takes one, the cache holds what each quarter or
// half uses, and every decision codes.
TEST(AnalyseB, PartitionsOnlyWhenCheaper)
{
    for (int subme : {5, 8})
        for (bool cabac : {true, false}) {
            SCOPED_TRACE(testing::Message() << "subme " << subme << " cabac " << cabac);
            p_analyser_t pa(subme, cabac, VESK_SLICE_TYPE_B);
            if (!pa.have_media)
                GTEST_SKIP() << "test media missing";
            vesk_encoder_t *h = pa.h;
            vesk_mb_t &mb = h->mb;
            h->param.analyse |= VESK_ANALYSE_B8X8;
            int parts = 0;
            for (int y = 0; y < mb.i_mb_height; y++)
                for (int x = 0; x < mb.i_mb_width; x++) {
                    const int done = pa.analyse(x, y);
                    const vesk_mb_analysis_t &a = pa.a;
                    const bool rd = a.i_rd_level > 0;
                    const int c16 = rd ? std::min({a.l0.i_rd16x16, a.l1.i_rd16x16, a.i_rd16x16bi})
                                       : std::min({a.l0.me16x16.cost, a.l1.me16x16.cost, a.i_cost16x16bi});
                    if (!done && mb.i_type == B_8x8) {
                        EXPECT_LT(rd ? a.i_rd8x8bi : a.i_cost8x8bi, c16);
                        parts++;
                    } else if (!done && mb.i_type >= B_L0_L0 && mb.i_type <= B_BI_BI && mb.i_partition != PART_16x16) {
                        const bool b16x8 = mb.i_partition == PART_16x8;
                        EXPECT_LT(rd ? (b16x8 ? a.i_rd16x8bi : a.i_rd8x16bi) : (b16x8 ? a.i_cost16x8bi : a.i_cost8x16bi),
                                  c16);
                        EXPECT_EQ(mb.i_type, b16x8 ? a.i_type16x8 : a.i_type8x16);
                        parts++;
                    }
                    if (!done)
                        vesk_analyse_update_cache(h, &pa.a);
                    if (mb.i_type == B_8x8)
                        for (int i = 0; i < 4; i++) {
                            const int code = mb.i_sub_partition[i];
                            const int e = vesk_block_cache_index[4 * i];
                            for (int l = 0; l < 2; l++)
                                if (code != SUB_DIRECT_8x8) {
                                    EXPECT_EQ(mb.cache.ref[l][e] >= 0, vesk_sub_list_use[code][l] != 0);
                                }
                        }
                    if (mb.i_type != B_SKIP)
                        vesk_mb_encode(h);
                    vesk_mb_cache_save(h);
                }
            EXPECT_GT(parts, 0);
        }
}

// With chroma motion estimation every 8x8 comparison cost holds chroma, the bi-predicted one too.
// Fixture: both lists' references are the same picture and predict the luma exactly at vector 0,
// the source chroma lies 20 below theirs: the average of the two predictions is each of them, so
// the three comparison costs of every quarter are equal and not zero.
TEST(AnalyseB, BiPredictedQuarterCostHoldsChroma)
{
    p_analyser_t pa(9, true, VESK_SLICE_TYPE_B);
    if (!pa.have_media)
        GTEST_SKIP() << "test media missing";
    vesk_encoder_t *h = pa.h;
    vesk_mb_t &mb = h->mb;
    h->param.analyse |= VESK_ANALYSE_B8X8;
    ASSERT_EQ(mb.b_chroma_me, 1);
    pa.load(5, 4, pa.qp);
    pa.source_from_reference(0, 0);
    for (int p = 1; p < 3; p++)
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) {
                pixel &c = mb.p_fenc[p][y * VESK_FENC_STRIDE + x];
                c = (pixel)std::max(0, c - 20);
            }
    ASSERT_EQ(pa.run(), 0);
    ASSERT_NE(mb.i_type, B_SKIP);
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(testing::Message() << "quarter " << i);
        ASSERT_EQ(mv_word(pa.a.l0.me8x8[i].mv), 0u);
        ASSERT_EQ(mv_word(pa.a.l1.me8x8[i].mv), 0u);
        EXPECT_GT(pa.a.i_satd8x8[0][i], 0);
        EXPECT_EQ(pa.a.i_satd8x8[1][i], pa.a.i_satd8x8[0][i]);
        EXPECT_EQ(pa.a.i_satd8x8[2][i], pa.a.i_satd8x8[0][i]);
    }
}

// Automatic direct mode: both predictions are tried on every macroblock and the skips they give
// are counted per mode; afterwards the slice keeps its own mode and the cache holds that mode's
// prediction, so the decision codes.
TEST(AnalyseB, AutomaticDirectCountsBothModes)
{
    for (int subme : {2, 7}) {
        SCOPED_TRACE(testing::Message() << "subme " << subme);
        p_analyser_t pa(subme, true, VESK_SLICE_TYPE_B);
        if (!pa.have_media)
            GTEST_SKIP() << "test media missing";
        vesk_encoder_t *h = pa.h;
        vesk_mb_t &mb = h->mb;
        mb.b_direct_auto_write = 1;
        const int spatial = h->sh.b_direct_spatial_mv_pred;
        h->stat.frame.i_direct_score[0] = h->stat.frame.i_direct_score[1] = 0;
        for (int y = 0; y < mb.i_mb_height; y++)
            for (int x = 0; x < mb.i_mb_width; x++) {
                const int done = pa.analyse(x, y, (x + y) % 2 == 0, 0, 0);
                EXPECT_EQ(h->sh.b_direct_spatial_mv_pred, spatial);
                if (pa.a.b_direct_available) {
                    // The cached direct prediction is the slice mode's own.
                    vesk_mb_cache_t saved = mb.cache;
                    const int partition = mb.i_partition;
                    ASSERT_TRUE(vesk_mv_predict_direct(h, nullptr));
                    mb.i_partition = partition;
                    EXPECT_EQ(memcmp(saved.direct_mv, mb.cache.direct_mv, sizeof(saved.direct_mv)), 0);
                    EXPECT_EQ(memcmp(saved.direct_ref, mb.cache.direct_ref, sizeof(saved.direct_ref)), 0);
                    mb.cache = saved;
                }
                if (!done)
                    vesk_analyse_update_cache(h, &pa.a);
                if (mb.i_type != B_SKIP)
                    vesk_mb_encode(h);
                vesk_mb_cache_save(h);
            }
        EXPECT_GT(h->stat.frame.i_direct_score[0] + h->stat.frame.i_direct_score[1], 0);
    }
}

// The re-pricing bound may be the "not available" cost itself: every 16x16 candidate and the
// direct one are then priced, and the partitions that were not analysed are not.
TEST(AnalyseB, RepricingFromTheNotAvailableBound)
{
    p_analyser_t pa(8, true, VESK_SLICE_TYPE_B);
    if (!pa.have_media)
        GTEST_SKIP() << "test media missing";
    vesk_mb_t &mb = pa.h->mb;
    pa.analyse(5, 4);
    ASSERT_EQ(pa.a.b_direct_available, 1);
    pa.a.l0.i_rd16x16 = pa.a.l1.i_rd16x16 = pa.a.i_rd16x16bi = pa.a.i_rd16x16direct = VESK_COST_MAX;
    vesk_analyse_update_cache(pa.h, &pa.a);
    mb.i_type = B_DIRECT;
    vesk_analyse_update_cache(pa.h, &pa.a);
    vesk_mb_mc(pa.h);
    vesk_analyse_b_rd(pa.h, &pa.a, VESK_COST_MAX);
    EXPECT_LT(pa.a.l0.i_rd16x16, VESK_COST_MAX);
    EXPECT_LT(pa.a.l1.i_rd16x16, VESK_COST_MAX);
    EXPECT_LT(pa.a.i_rd16x16bi, VESK_COST_MAX);
    EXPECT_LT(pa.a.i_rd16x16direct, VESK_COST_MAX);
    // Partitions that were not analysed stay unpriced.
    EXPECT_EQ(pa.a.i_rd8x8bi, VESK_COST_MAX);
    EXPECT_EQ(pa.a.i_rd16x8bi, VESK_COST_MAX);
    EXPECT_EQ(pa.a.i_rd8x16bi, VESK_COST_MAX);
}

// Halves that ended with the same vector and reference become one 16x16 partition, from
// rate-distortion level 2 on and for single-list types only.
TEST(AnalyseInterFinal, EqualHalvesMergeInto16x16)
{
    struct merge_case_t
    {
        int type, partition, rd_level, list;
        bool same;
        int expected;
    };
    const merge_case_t cases[] = {
        {P_L0, PART_16x8, 2, 0, true, PART_16x16},     {P_L0, PART_8x16, 3, 0, true, PART_16x16},
        {P_L0, PART_16x8, 2, 0, false, PART_16x8},     {P_L0, PART_16x8, 1, 0, true, PART_16x8},
        {B_L1_L1, PART_8x16, 2, 1, true, PART_16x16},  {B_L0_L0, PART_16x8, 2, 0, true, PART_16x16},
        {B_BI_BI, PART_16x8, 2, 0, true, PART_16x8},   {P_8x8, PART_8x8, 2, 0, true, PART_8x8},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(testing::Message() << "type " << tc.type << " partition " << tc.partition << " rd " << tc.rd_level);
        std::unique_ptr<vesk_encoder_t> h(new vesk_encoder_t());
        vesk_mb_t &mb = h->mb;
        vesk_mb_analysis_t a;
        memset(&a, 0, sizeof(a));
        a.i_rd_level = tc.rd_level;
        mb.i_type = tc.type;
        mb.i_partition = tc.partition;
        for (int b = 0; b < 16; b++) {
            const int e = vesk_block_cache_index[b];
            mb.cache.ref[tc.list][e] = 1;
            mb.cache.mv[tc.list][e][0] = 7;
            mb.cache.mv[tc.list][e][1] = (int16_t)(tc.same || b < 8 ? -3 : -2);
        }
        vesk_analyse_inter_final(h.get(), &a);
        EXPECT_EQ(mb.i_partition, tc.expected);
    }
}
