// Frame-type decision, lowres costs, macroblock-tree and weights on frames of the shared clips.
#include <malloc.h>

#include <cmath>

#include "tests/encoder/encode_fixture.h"
#include "tests/encoder/lookahead_fixture.h"

namespace {

const char *const FOREMAN = "foreman_cif_60f.y4m";
const char *const MOBILE = "mobile_cif_30f.y4m";

void no_tree(vesk_param_t &p)
{
    p.rc.mbtree = 0;
    p.rc.rc_lookahead = 0;
    p.rc.vbv_bufsize = 0;
    p.weightp = 0;
}

struct PatternCase
{
    const char *name;
    int bframes, b_adapt, b_pyramid, scenecut, keyint, min_keyint, open_gop;
    int frames;
    const char *types; // display order: K IDR, I, P, B, R reference B
};

class DecisionPattern : public ::testing::TestWithParam<PatternCase>
{
};

TEST_P(DecisionPattern, OnForeman)
{
    const PatternCase &t = GetParam();
    LookaheadContext c(352, 288, [&](vesk_param_t &p) {
        no_tree(p);
        p.bframes = t.bframes;
        p.b_adapt = t.b_adapt;
        p.b_pyramid = t.b_pyramid;
        p.scenecut = t.scenecut;
        p.keyint = t.keyint;
        p.min_keyint = t.min_keyint;
        p.open_gop = t.open_gop;
    });
    c.open();
    auto out = run_lookahead(c, clip(FOREMAN, 0, t.frames));
    ASSERT_EQ((size_t)t.frames, out.size());
    EXPECT_EQ(t.types, display_types(out));
    // Coding order numbers count up as the frames leave.
    for (size_t i = 0; i < out.size(); i++)
        EXPECT_EQ((int)i, out[i].coded) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, DecisionPattern,
    ::testing::Values(
        // Fixed placement, with and without the analysis (scene cuts on), gives B B P.
        PatternCase{"fixed", 2, 0, 0, 0, 250, 25, 0, 10, "KBBPBBPBBP"},
        PatternCase{"fixed_analysed", 2, 0, 0, 40, 250, 25, 0, 10, "KBBPBBPBBP"},
        // Groups of three B-frames get a reference B in the middle.
        PatternCase{"pyramid", 3, 0, 2, 0, 250, 25, 0, 9, "KBRBPBRBP"},
        // No B-frames: keyframes every keyint frames.
        PatternCase{"keyint", 0, 0, 0, 0, 4, 2, 0, 9, "KPPPKPPPK"},
        // Open GOP: the later keyframes are I frames.
        PatternCase{"open_gop", 0, 0, 0, 0, 4, 2, 1, 9, "KPPPIPPPI"}),
    [](const ::testing::TestParamInfo<PatternCase> &i) { return std::string(i.param.name); });

TEST(Decision, OpenGopKeyframesAndCodingOrder)
{
    LookaheadContext c(352, 288, [](vesk_param_t &p) {
        no_tree(p);
        p.bframes = 2;
        p.b_adapt = 0;
        p.scenecut = 0;
        p.keyint = 6;
        p.min_keyint = 2;
        p.open_gop = 1;
        p.b_pyramid = 0;
    });
    c.open();
    auto out = run_lookahead(c, clip(FOREMAN, 0, 10));
    // Coding order: each non-B frame leaves before the B-frames shown ahead of it.
    std::vector<int> order;
    for (auto &d : out)
        order.push_back(d.frame);
    EXPECT_EQ((std::vector<int>{0, 3, 1, 2, 6, 4, 5, 9, 7, 8}), order);
    for (auto &d : out)
        EXPECT_EQ(d.frame == 0 || d.frame == 6, (bool)d.keyframe) << d.frame;
    EXPECT_EQ(VESK_TYPE_I, out[4].type);
}

// The splice of two clips is a scene cut; with each adaptive method it becomes the keyframe.
TEST(Decision, SceneCutAtSplice)
{
    for (int b_adapt : {0, 1, 2}) {
        LookaheadContext c(352, 288, [&](vesk_param_t &p) {
            no_tree(p);
            p.bframes = 3;
            p.b_adapt = b_adapt;
            p.scenecut = 40;
            p.keyint = 250;
            p.min_keyint = 5;
        });
        c.open();
        auto pics = clip(FOREMAN, 0, 12);
        for (auto *m : clip(MOBILE, 0, 10))
            pics.push_back(m);
        auto out = run_lookahead(c, pics);
        const std::string types = display_types(out);
        EXPECT_EQ('K', types[0]) << b_adapt << " " << types;
        EXPECT_EQ('K', types[12]) << b_adapt << " " << types;
        EXPECT_EQ(2u, (size_t)std::count(types.begin(), types.end(), 'K')) << b_adapt << " " << types;
    }
}

// One frame of another clip inside a steady scene is a flash: with B-frames it starts no GOP;
// without them (no flash test) it does.
TEST(Decision, FlashIsNoSceneCut)
{
    for (int b_adapt : {0, 1, 2}) {
        LookaheadContext c(352, 288, [&](vesk_param_t &p) {
            no_tree(p);
            p.bframes = b_adapt ? 3 : 0;
            p.b_adapt = b_adapt;
            p.scenecut = 40;
            p.keyint = 250;
            p.min_keyint = 5;
        });
        c.open();
        auto pics = clip(FOREMAN, 0, 16);
        pics[8] = &clip_frame(MOBILE, 0);
        const std::string types = display_types(run_lookahead(c, pics));
        if (!b_adapt) {
            EXPECT_EQ('K', types[8]) << types;
            continue;
        }
        EXPECT_EQ(1u, (size_t)std::count(types.begin(), types.end(), 'K')) << b_adapt << " " << types;
        EXPECT_EQ(0u, (size_t)std::count(types.begin(), types.end(), 'I')) << b_adapt << " " << types;
    }
}

// With a VBV lookahead every decided non-B frame carries the plan of the frames after it.
TEST(Decision, VbvPlan)
{
    LookaheadContext c(352, 288, [](vesk_param_t &p) {
        no_tree(p);
        p.bframes = 2;
        p.b_adapt = 1;
        p.b_pyramid = 0;
        p.scenecut = 40;
        p.rc.aq_mode = 1;
        p.rc.vbv_bufsize = 1000;
        p.rc.rc_lookahead = 8;
    });
    c.open();
    std::vector<vesk_frame_t *> frames;
    run_lookahead(c, clip(FOREMAN, 0, 20), {}, &frames);
    int planned = 0;
    for (auto *f : frames) {
        if (f->i_type == VESK_TYPE_B || f->i_frame == 0 || f->i_frame > 10)
            continue;
        int n = 0;
        while (n <= VESK_LOOKAHEAD_MAX && f->i_planned_type[n] != VESK_TYPE_AUTO) {
            EXPECT_TRUE(f->i_planned_type[n] == VESK_TYPE_P || f->i_planned_type[n] == VESK_TYPE_B) << f->i_frame;
            EXPECT_GT(f->i_planned_satd[n], 0) << f->i_frame;
            EXPECT_NEAR(0.04, f->f_planned_cpb_duration[n], 1e-9) << f->i_frame; // two fields at 50 per second
            n++;
        }
        EXPECT_GE(n, 4) << f->i_frame;
        EXPECT_LE(n, 8) << f->i_frame;
        planned++;
        // Row costs of the frame's own measurement are in place for rate control.
        EXPECT_NE(-1, f->i_row_satds[0][0][0]);
    }
    EXPECT_GT(planned, 2);
}

// A cut closer than min-keyint to the last keyframe gives a plain I frame that is no keyframe.
TEST(Decision, SceneCutInsideMinKeyint)
{
    LookaheadContext c(352, 288, [](vesk_param_t &p) {
        no_tree(p);
        p.bframes = 0;
        p.scenecut = 40;
        p.keyint = 250;
        p.min_keyint = 20;
    });
    c.open();
    auto pics = clip(FOREMAN, 0, 6);
    for (auto *m : clip(MOBILE, 0, 4))
        pics.push_back(m);
    auto out = run_lookahead(c, pics);
    EXPECT_EQ("KPPPPPIPPP", display_types(out));
    for (auto &d : out)
        EXPECT_EQ(d.frame == 0, (bool)d.keyframe) << d.frame;
}

// A frame forced to P at the keyframe interval keeps its type with a warning; the decision then
// makes the next frame the keyframe instead of reaching before its frame array.
TEST(Decision, ForcedTypeAtKeyintMovesTheKeyframe)
{
    struct Case
    {
        int b_adapt, mbtree, psy;
    };
    for (Case k : {Case{1, 0, 0}, Case{2, 1, 1}}) {
        LookaheadContext c(352, 288, [&](vesk_param_t &p) {
            no_tree(p);
            p.bframes = 2;
            p.b_adapt = k.b_adapt;
            p.scenecut = 40;
            p.keyint = 5;
            p.min_keyint = 1;
            p.psy = k.psy;
            p.rc.aq_mode = 1;
            p.rc.mbtree = k.mbtree;
            p.rc.rc_lookahead = k.mbtree ? 8 : 0;
        });
        c.open();
        std::vector<int> forced(12, VESK_TYPE_AUTO);
        forced[5] = VESK_TYPE_P;
        auto out = run_lookahead(c, clip(FOREMAN, 0, 12), forced);
        ASSERT_EQ(12u, out.size());
        const std::string types = display_types(out);
        EXPECT_EQ('P', types[5]) << types;
        EXPECT_EQ('K', types[6]) << types;
        EXPECT_TRUE(c.logged(VESK_LOG_WARNING, "specified frame type (3) at 5 is not compatible with keyframe interval\n"))
            << c.all_log();
        for (int i = 7; i < 11; i++)
            EXPECT_NE('K', types[i]) << types;
        EXPECT_EQ('K', types[11]) << types;
    }
}

// Caller-forced P frames bound the groups: without the analysis the frame between two of them is
// a B-frame; the analysis sees that frame alone and, as the last frame it places, makes it P.
TEST(Decision, ForcedPEverySecondFrame)
{
    struct Case
    {
        int b_adapt, scenecut;
        const char *types;
    };
    for (Case k : {Case{0, 0, "KBPBPBPBPBP"}, Case{2, 40, "KPPPPPPPPPP"}}) {
        LookaheadContext c(352, 288, [&](vesk_param_t &p) {
            no_tree(p);
            p.bframes = 3;
            p.b_adapt = k.b_adapt;
            p.scenecut = k.scenecut;
        });
        c.open();
        std::vector<int> forced(11, VESK_TYPE_AUTO);
        for (int i = 2; i < 11; i += 2)
            forced[i] = VESK_TYPE_P;
        EXPECT_EQ(k.types, display_types(run_lookahead(c, clip(FOREMAN, 0, 11), forced))) << k.b_adapt;
    }
}

TEST(Decision, ForcedBrefUnderStrictPyramidBecomesB)
{
    LookaheadContext c(352, 288, [](vesk_param_t &p) {
        no_tree(p);
        p.bframes = 3;
        p.b_adapt = 0;
        p.b_pyramid = VESK_B_PYRAMID_STRICT;
        p.scenecut = 0;
    });
    c.open();
    std::vector<int> forced(5, VESK_TYPE_AUTO);
    forced[1] = forced[2] = VESK_TYPE_BREF;
    auto out = run_lookahead(c, clip(FOREMAN, 0, 5), forced);
    EXPECT_EQ("KRBBP", display_types(out));
    EXPECT_TRUE(c.logged(VESK_LOG_WARNING, "B-ref at frame 2 incompatible with B-pyramid strict \n")) << c.all_log();
}

// Durations follow the picture structures (fields 2, 4, 6); the CPB delay counts coded fields from
// the keyframe and the display delay stays at 0 without reordering.
TEST(Decision, DurationsAndDelays)
{
    LookaheadContext c(64, 64, [](vesk_param_t &p) {
        no_tree(p);
        p.bframes = 0;
        p.scenecut = 0;
        p.vfr_input = 0;
    });
    c.open();
    vesk_encoder_t *h = c.h.get();
    const int pic_struct[4] = {1, 8, 9, 1};
    const Picture &pic = clip_frame(FOREMAN, 0);
    Picture small;
    small.width = small.height = 64;
    for (int y = 0; y < 64; y++)
        small.y.insert(small.y.end(), pic.y.begin() + y * pic.width, pic.y.begin() + y * pic.width + 64);
    small.u.assign(32 * 32, 128);
    small.v = small.u;
    std::vector<vesk_frame_t *> out;
    for (int i = 0; i < 4; i++) {
        vesk_frame_t *f = c.frame(small, i);
        f->i_pic_struct = pic_struct[i];
        vesk_lookahead_put_frame(h, f);
        if (i < 2)
            continue; // two frames stay queued, as the encoder's delay would keep them
        vesk_lookahead_get_frames(h);
        while (h->frames.current[0])
            out.push_back(vesk_frame_list_take_first(h->frames.current));
    }
    while (!vesk_lookahead_is_empty(h)) {
        vesk_lookahead_get_frames(h);
        while (h->frames.current[0])
            out.push_back(vesk_frame_list_take_first(h->frames.current));
    }
    ASSERT_EQ(4u, out.size());
    const int fields[4] = {2, 4, 6, 2}, field_cnt[4] = {0, 2, 6, 12};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(fields[i], out[i]->i_duration) << i;
        EXPECT_EQ((float)fields[i] * 1.0f / 50.0f, out[i]->f_duration) << i;
        EXPECT_EQ(field_cnt[i], out[i]->i_field_cnt) << i;
        EXPECT_EQ(field_cnt[i], out[i]->i_cpb_delay) << i;
        EXPECT_EQ(0, out[i]->i_dpb_output_delay) << i;
        EXPECT_EQ(fields[i], out[i]->i_cpb_duration) << i;
    }
    EXPECT_EQ(14, h->i_coded_fields);
}

// Timestamps in milliseconds (a container's time base: 2000 ticks a second, a frame some 66 of
// them): 30, then 15, then 24 frames a second. With B-frames the output waits for the reordered
// frames in these ticks, so no removal is pulled forward and the output times keep display order;
// display times follow the timestamps where the lookahead keeps the next timestamp (rate control
// by bitrate), also when its thread decides one frame at a time, and else tile by the durations
// the frames left with.
TEST(Decision, DelaysInAContainerTimeBase)
{
    struct Case
    {
        const char *name;
        int rc_method, bframes, sync_lookahead;
        bool real_durations;
    } cases[] = {
        {"bitrate, B-pyramid", VESK_RC_ABR, 3, 0, true},
        {"constant quality, B-pyramid", VESK_RC_CRF, 3, 0, false},
        {"bitrate, lookahead thread, a frame a decision", VESK_RC_ABR, 0, 2, true},
    };
    const std::vector<int64_t> pts = {0,   33,  67,  100, 133, 167, 200, 233, 267, 300, 367, 433,
                                      500, 567, 633, 700, 742, 783, 825, 867, 908, 950, 992, 1033};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        LookaheadContext c(64, 64, [&](vesk_param_t &p) {
            no_tree(p);
            p.rc.rc_method = k.rc_method;
            p.rc.bitrate = 500;
            p.bframes = k.bframes;
            p.b_adapt = 0;
            p.b_pyramid = VESK_B_PYRAMID_NORMAL;
            p.scenecut = 0;
            p.vfr_input = 1;
            p.sync_lookahead = k.sync_lookahead;
        });
        c.h->sps->vui.time_scale = 2000;
        c.open();
        std::vector<vesk_frame_t *> coded;
        run_lookahead(c, clip(FOREMAN, 0, (int)pts.size()), {}, &coded, pts);
        ASSERT_EQ(pts.size(), coded.size());
        if (k.bframes) {
            ASSERT_EQ(2, c.h->sps->vui.num_reorder_frames);
        }
        // Removal: the ticks of the frames coded before, from the keyframe.
        int64_t ticks = 0;
        for (const vesk_frame_t *f : coded) {
            SCOPED_TRACE(f->i_frame);
            EXPECT_EQ(ticks, f->i_cpb_delay);
            EXPECT_EQ(f->i_duration, f->i_cpb_duration);
            ticks += f->i_duration;
        }
        std::vector<const vesk_frame_t *> shown(coded.begin(), coded.end());
        std::sort(shown.begin(), shown.end(), [](auto *a, auto *b) { return a->i_frame < b->i_frame; });
        for (size_t i = 0; i < shown.size(); i++) {
            SCOPED_TRACE(i);
            const vesk_frame_t *f = shown[i];
            EXPECT_GE(f->i_dpb_output_delay, 0);
            if (k.real_durations) {
                EXPECT_EQ(2 * pts[i], f->i_field_cnt);
                if (i + 1 < shown.size()) {
                    EXPECT_EQ(2 * (pts[i + 1] - pts[i]), f->i_duration);
                }
            }
            if (i == 0)
                continue;
            const vesk_frame_t *prev = shown[i - 1];
            EXPECT_EQ(prev->i_field_cnt + prev->i_duration, f->i_field_cnt);
            // Shown no earlier than the frame before ends.
            EXPECT_GE(f->i_cpb_delay + f->i_dpb_output_delay,
                      prev->i_cpb_delay + prev->i_dpb_output_delay + prev->i_duration);
        }
    }
}

// With first-pass statistics every frame takes its recorded type, whatever the analysis would
// choose; past the last entry the encoder falls back to constant QP and decides the rest itself.
TEST(Decision, FirstPassTypes)
{
    LookaheadContext c(352, 288, [](vesk_param_t &p) {
        no_tree(p);
        p.bframes = 3;
        p.b_adapt = 0; // a short lookahead: the frames past the statistics arrive after the first groups
        p.b_pyramid = VESK_B_PYRAMID_NORMAL;
        p.ref = 6;
        p.scenecut = 40;
        p.keyint = 250;
        p.min_keyint = 25;
    });
    vesk_encoder_t *h = c.h.get();
    // First pass in display order: K B R B P B P I P, an I frame too close to the keyframe to be one.
    const int first[] = { VESK_TYPE_IDR, VESK_TYPE_B, VESK_TYPE_BREF, VESK_TYPE_B, VESK_TYPE_P,
                          VESK_TYPE_B,   VESK_TYPE_P, VESK_TYPE_I,    VESK_TYPE_P };
    std::vector<vesk_ratecontrol_entry_t> entries(9);
    for (int i = 0; i < 9; i++)
        entries[i].frame_type = first[i];
    vesk_ratecontrol_t rc{};
    rc.entries = entries.data();
    rc.num_entries = 9;
    h->rc = &rc;
    h->param.rc.b_stat_read = 1;
    h->stat.i_frame_count[VESK_SLICE_TYPE_P] = 2;
    h->stat.f_frame_qp[VESK_SLICE_TYPE_P] = 51.2;
    c.open();
    auto out = run_lookahead(c, clip(FOREMAN, 0, 11));
    h->rc = nullptr;
    ASSERT_EQ(11u, out.size());
    const std::string types = display_types(out);
    EXPECT_EQ("KBRBPBPIP", types.substr(0, 9)) << types;
    // The two frames past the statistics: constant QP from the P frames' average, no B-frames
    // planned beyond one, and no more reading.
    EXPECT_TRUE(c.logged(VESK_LOG_ERROR, "2nd pass has more frames than 1st pass (9)\n")) << c.all_log();
    EXPECT_TRUE(c.logged(VESK_LOG_ERROR, "continuing anyway, at constant QP=26\n")) << c.all_log();
    EXPECT_EQ(0, h->param.rc.b_stat_read);
    EXPECT_EQ(VESK_RC_CQP, h->param.rc.rc_method);
    EXPECT_EQ(26, rc.qp_const[VESK_SLICE_TYPE_P]);
    EXPECT_EQ(1, h->param.bframes);
    for (int i = 9; i < 11; i++)
        EXPECT_NE('K', types[i]) << types;
}

// Frame sums count only macroblocks off the border, unless the frame is at most two wide or high.
TEST(LowresCost, ScoredMacroblocks)
{
    struct Case
    {
        int width, height;
        bool centre_only;
    };
    for (Case k : {Case{48, 48, true}, Case{32, 48, false}}) {
        LookaheadContext c(k.width, k.height, no_tree);
        Picture pic;
        pic.width = k.width;
        pic.height = k.height;
        const Picture &src = clip_frame(FOREMAN, 0);
        for (int y = 0; y < k.height; y++)
            for (int x = 0; x < k.width; x++)
                pic.y.push_back(src.y[(size_t)(100 + y) * src.width + 150 + x]);
        pic.u.assign((size_t)k.width * k.height / 4, 128);
        pic.v = pic.u;
        vesk_frame_t *f = c.frame(pic, 0);
        vesk_lowres_analysis_t a;
        vesk_lowres_context_init(c.h.get(), &a);
        vesk_frame_t *frames[1] = {f};
        // Measured as for the macroblock-tree: every macroblock, with its row sums.
        c.h->param.rc.mbtree = 1;
        const int cost = vesk_slicetype_frame_cost(c.h.get(), &a, frames, 0, 0, 0, 0);
        int expect = 0;
        for (int i = 0; i < c.h->mb.i_mb_count; i++)
            if (!k.centre_only || i == 4)
                expect += f->i_intra_cost[i];
        EXPECT_EQ(expect, cost) << k.width;
        EXPECT_TRUE(f->b_intra_calculated);
    }
}

// B measurements never record intra; P measurements against a cut do; costs carry their lists.
TEST(LowresCost, ListBitsOfBAndPMeasurements)
{
    LookaheadContext c(352, 288, no_tree);
    vesk_frame_t *frames[3] = {c.frame(clip_frame(FOREMAN, 0), 0), c.frame(clip_frame(FOREMAN, 1), 1),
                               c.frame(clip_frame(MOBILE, 0), 2)};
    vesk_lowres_analysis_t a;
    vesk_lowres_context_init(c.h.get(), &a);
    c.h->param.rc.mbtree = 1; // every macroblock
    const int p_cut = vesk_slicetype_frame_cost(c.h.get(), &a, frames, 1, 2, 2, 0);
    const int p_same = vesk_slicetype_frame_cost(c.h.get(), &a, frames, 0, 1, 1, 0);
    vesk_slicetype_frame_cost(c.h.get(), &a, frames, 0, 2, 2, 0);
    vesk_slicetype_frame_cost(c.h.get(), &a, frames, 0, 2, 1, 0);
    EXPECT_LT(p_same * 3, p_cut);
    EXPECT_GT(frames[2]->i_intra_mbs[1], c.h->mb.i_mb_count / 4);
    int intra_in_b = 0, intra_in_p = 0;
    for (int i = 0; i < c.h->mb.i_mb_count; i++) {
        intra_in_b += (frames[1]->lowres_costs[1][1][i] >> VESK_LOWRES_COST_SHIFT) == 0;
        intra_in_p += (frames[2]->lowres_costs[1][0][i] >> VESK_LOWRES_COST_SHIFT) == 0;
        EXPECT_NE(2, frames[2]->lowres_costs[1][0][i] >> VESK_LOWRES_COST_SHIFT); // P uses list 0 or intra
    }
    EXPECT_EQ(0, intra_in_b);
    EXPECT_GT(intra_in_p, 0);
    EXPECT_EQ(p_same, vesk_slicetype_frame_cost(c.h.get(), &a, frames, 0, 1, 1, 0)); // from the cache
}

// Propagation along a vector spreads by area; shares outside the frame are dropped, and the 16-bit
// costs saturate.
TEST(MacroblockTree, PropagateSharesAndSaturation)
{
    LookaheadContext c(48, 48, [](vesk_param_t &p) {
        no_tree(p);
        p.rc.aq_mode = 0;
    });
    vesk_frame_t *ref = c.frame(clip_frame(FOREMAN, 0), 0);
    vesk_frame_t *cur = c.frame(clip_frame(FOREMAN, 1), 1);
    const int n = c.h->mb.i_mb_count;
    for (int i = 0; i < n; i++) {
        cur->i_intra_cost[i] = 100;
        cur->lowres_costs[1][0][i] = 1 << VESK_LOWRES_COST_SHIFT; // list 0, cost 0
        cur->lowres_mvs[0][0][i][0] = cur->lowres_mvs[0][0][i][1] = 0;
        cur->i_propagate_cost[i] = 0;
        ref->i_propagate_cost[i] = 0;
    }
    cur->lowres_mvs[0][0][0][0] = -16; // half a macroblock left of the frame
    cur->lowres_mvs[0][0][4][0] = 16;  // half into the right neighbour
    cur->lowres_mvs[0][0][4][1] = 16;  // and half down
    vesk_frame_t *frames[2] = {ref, cur};
    vesk_macroblock_tree_propagate(c.h.get(), frames, 0, 1, 1, 1);
    EXPECT_EQ(50, ref->i_propagate_cost[0]);     // the other half falls outside
    EXPECT_EQ(25, ref->i_propagate_cost[4]); // a quarter of its own amount; nobody else points here
    EXPECT_EQ(100 + 25, ref->i_propagate_cost[5]);
    EXPECT_EQ(100 + 25, ref->i_propagate_cost[7]);
    EXPECT_EQ(100 + 25, ref->i_propagate_cost[8]);
    EXPECT_EQ(100, ref->i_propagate_cost[1]);

    for (int i = 0; i < n; i++)
        cur->i_propagate_cost[i] = 0xFFFF;
    ref->i_propagate_cost[2] = 0xFFF0;
    vesk_macroblock_tree_propagate(c.h.get(), frames, 0, 1, 1, 1);
    EXPECT_EQ(0xFFFF, ref->i_propagate_cost[2]);
}

// On real frames the offsets stay finite and bounded, the referenced frames of a slow scene get
// lower quantisers, and with qcomp 1 the tree leaves the adaptive-quantisation offsets alone.
TEST(MacroblockTree, OffsetsOnRealFrames)
{
    for (float qcomp : {0.6f, 1.0f}) {
        LookaheadContext c(352, 288, [&](vesk_param_t &p) {
            p.bframes = 3;
            p.b_adapt = 1;
            p.scenecut = 40;
            p.rc.aq_mode = 1;
            p.rc.mbtree = 1;
            p.rc.rc_lookahead = 10;
            p.rc.qcomp = qcomp;
            p.weightp = 0;
        });
        c.open();
        std::vector<vesk_frame_t *> frames;
        auto out = run_lookahead(c, clip(FOREMAN, 0, 16), {}, &frames);
        ASSERT_EQ(16u, frames.size());
        const float strength = 5.0f * (1.0f - qcomp);
        int lowered = 0, refs = 0;
        for (auto *f : frames) {
            if (f->i_type == VESK_TYPE_B || f->i_type == VESK_TYPE_BREF || f->i_frame > 10)
                continue;
            double sum = 0;
            for (int i = 0; i < c.h->mb.i_mb_count; i++) {
                const float delta = f->f_qp_offset[i] - f->f_qp_offset_aq[i];
                ASSERT_TRUE(std::isfinite(f->f_qp_offset[i]));
                ASSERT_LE(delta, 0.f);
                ASSERT_GE(delta, -strength * 17.f - 0.01f);
                sum += delta;
            }
            refs++;
            lowered += sum / c.h->mb.i_mb_count < -0.5;
        }
        EXPECT_GT(refs, 2);
        if (qcomp < 1)
            EXPECT_EQ(refs, lowered);
        else
            EXPECT_EQ(0, lowered);
    }
}

// A fade made from one real frame: the reference is the frame, the coded frame is brighter.
struct Fade
{
    LookaheadContext c;
    vesk_frame_t *ref, *fenc;
    Fade(int brighten, float gain, bool flat_ref = false, float u_gain = 1.0f, float v_gain = 1.0f)
        : c(352, 288, [](vesk_param_t &p) {
              no_tree(p);
              p.weightp = 1;
              p.rc.aq_mode = 1;
          })
    {
        Picture a = clip_frame(FOREMAN, 0), b = a;
        if (flat_ref) {
            std::fill(a.y.begin(), a.y.end(), 0);
        }
        for (auto &px : b.y)
            px = (uint8_t)vesk_clip3((int)std::lround(px * gain) + brighten, 0, 255);
        // Chroma gains scale the colours' distance from grey.
        for (auto &px : b.u)
            px = (uint8_t)vesk_clip3(128 + (int)std::lround((px - 128) * u_gain), 0, 255);
        for (auto &px : b.v)
            px = (uint8_t)vesk_clip3(128 + (int)std::lround((px - 128) * v_gain), 0, 255);
        ref = c.frame(a, 0);
        fenc = c.frame(b, 1);
    }
};

TEST(Weights, FadeOfARealFrame)
{
    // Brighter by 12: an offset-only weight; darker by 30 %: a scaled weight.
    {
        Fade f(12, 1.0f);
        vesk_weights_analyse(f.c.h.get(), f.fenc, f.ref, 0);
        const vesk_weight_t &w = f.fenc->weight[0][0];
        ASSERT_NE(nullptr, w.weight_table);
        EXPECT_EQ(1 << w.i_denom, w.i_scale);
        EXPECT_NEAR(12, w.i_offset, 1);
        EXPECT_EQ(nullptr, f.fenc->weight[0][1].weight_table); // chroma unchanged
    }
    {
        Fade f(0, 0.7f);
        vesk_weights_analyse(f.c.h.get(), f.fenc, f.ref, 1);
        const vesk_weight_t &w = f.fenc->weight[0][0];
        ASSERT_NE(nullptr, w.weight_table);
        EXPECT_NEAR(0.7, (double)w.i_scale / (1 << w.i_denom), 0.03);
        // The lookahead's weighted plane of the reference is in place for the lowres search.
        ASSERT_NE(nullptr, f.fenc->weighted[0]);
        const int s = f.ref->i_stride_lowres;
        const int x = 40, y = 30;
        const int expect = vesk_clip3(((f.ref->lowres[0][y * s + x] * w.i_scale + (1 << (w.i_denom - 1))) >> w.i_denom) + w.i_offset, 0, 255);
        EXPECT_NEAR(expect, f.fenc->weighted[0][y * s + x], 1);
    }
}

// Chroma weights, after a luma weight and outside the lookahead only: a change of V alone weights
// V; a gain above 127/64 leaves both chroma planes unweighted but keeps the luma weight; both
// planes weighted share one denominator.
TEST(Weights, ChromaPlanesOfAFade)
{
    struct Case
    {
        float u_gain, v_gain;
        int lookahead;
        bool u_weighted, v_weighted;
    };
    for (Case k : {Case{1.0f, 0.8f, 0, false, true}, Case{2.5f, 2.5f, 0, false, false},
                   Case{0.8f, 0.6f, 0, true, true}, Case{0.8f, 0.6f, 1, false, false}}) {
        Fade f(0, 0.7f, false, k.u_gain, k.v_gain);
        vesk_weights_analyse(f.c.h.get(), f.fenc, f.ref, k.lookahead);
        const vesk_weight_t *w = f.fenc->weight[0];
        ASSERT_NE(nullptr, w[0].weight_table) << k.u_gain << " " << k.v_gain;
        EXPECT_EQ(k.u_weighted, w[1].weight_table != nullptr) << k.u_gain << " " << k.v_gain << " " << k.lookahead;
        EXPECT_EQ(k.v_weighted, w[2].weight_table != nullptr) << k.u_gain << " " << k.v_gain << " " << k.lookahead;
        if (k.v_weighted) { // the ratio of the deviations, in 64ths
            EXPECT_NEAR(k.v_gain * 64, w[2].i_scale * 64.0 / (1 << w[2].i_denom), 3) << k.v_gain;
        }
        if (k.u_weighted && k.v_weighted) {
            EXPECT_EQ(w[1].i_denom, w[2].i_denom);
        }
    }
}

TEST(Weights, NoWeightWithoutChangeOrFromAFlatReference)
{
    {
        Fade f(0, 1.0f);
        vesk_weights_analyse(f.c.h.get(), f.fenc, f.ref, 0);
        for (int p = 0; p < 3; p++)
            EXPECT_EQ(nullptr, f.fenc->weight[0][p].weight_table);
    }
    {
        Fade f(0, 1.0f, true); // black reference: no variance to divide by
        vesk_weights_analyse(f.c.h.get(), f.fenc, f.ref, 1);
        EXPECT_EQ(0u, f.ref->i_pixel_ssd[0]);
        const vesk_weight_t &w = f.fenc->weight[0][0];
        EXPECT_LE(w.i_scale, 127);
    }
}

// The same input gives the same stream whatever the heap held: the chroma analysis of a fade with
// motion predicts from the reference with lowres vectors that reach past its picture, and reads
// only samples the encoder wrote. glibc fills every fresh allocation with the complement of the
// perturb byte, here 0xfe and then 0x00.
TEST(Weights, StreamDoesNotDependOnWhatTheHeapHeld)
{
    for (int first : {10, 11}) {
        SCOPED_TRACE(first);
        const std::vector<Yuv> pictures = fading_foreman(first, 3);
        ASSERT_EQ(pictures.size(), 3u);
        std::string streams[2];
        for (int i = 0; i < 2; i++) {
            mallopt(M_PERTURB, i ? 0xff : 0x01);
            Encoded out;
            const bool ok = encode_pictures(pictures, {{"weightp", "2"}, {"crf", "22"}, {"bframes", "0"}, {"threads", "1"}},
                                            &out, {352, 288, "medium"});
            mallopt(M_PERTURB, 0);
            ASSERT_TRUE(ok);
            streams[i] = out.stream;
        }
        EXPECT_TRUE(streams[0] == streams[1]) << streams[0].size() << " and " << streams[1].size() << " bytes";
    }
}

TEST(Weights, HeaderCostCountsSlices)
{
    LookaheadContext c(352, 288, no_tree); // 396 macroblocks
    vesk_weight_t w = {};
    w.i_denom = 6;
    w.i_scale = 45;
    w.i_offset = -3;
    // ue(6) 5 bits; se(45) 13 bits; se(-3) 5 bits: 2*5 + 2*(13+5) + 10 for luma.
    EXPECT_EQ(56, vesk_weight_cost_header(c.h.get(), &w, 0));
    EXPECT_EQ(51, vesk_weight_cost_header(c.h.get(), &w, 1));
    c.h->param.slice_max_mbs = 100;
    EXPECT_EQ(4 * 56, vesk_weight_cost_header(c.h.get(), &w, 0));
    c.h->param.slices = 3;
    EXPECT_EQ(3 * 56, vesk_weight_cost_header(c.h.get(), &w, 0));
}

} // namespace
