// The lookahead on the caller's thread and on its own: the same decisions, every frame out once.
#include "tests/common/invariant.h"
#include "tests/encoder/encode_fixture.h"
#include "tests/encoder/lookahead_fixture.h"

namespace {

const char *const FOREMAN = "foreman_cif_60f.y4m";
const char *const MOBILE = "mobile_cif_30f.y4m";

void adaptive(vesk_param_t &p)
{
    p.bframes = 3;
    p.b_adapt = 2;
    p.b_pyramid = VESK_B_PYRAMID_NORMAL;
    p.scenecut = 40;
    p.keyint = 250;
    p.min_keyint = 5;
    p.rc.aq_mode = 1;
    p.rc.mbtree = 1;
    p.rc.rc_lookahead = 10;
    p.weightp = 0;
}

struct Outcome
{
    std::vector<Decided> decided;
    std::vector<float> offsets; // macroblock-tree offsets of the frames, in output order
};

Outcome run(int sync_lookahead, const std::vector<const Picture *> &pics)
{
    LookaheadContext c(352, 288, [&](vesk_param_t &p) {
        adaptive(p);
        p.sync_lookahead = sync_lookahead;
    });
    c.open();
    std::vector<vesk_frame_t *> frames;
    Outcome r;
    r.decided = run_lookahead(c, pics, {}, &frames);
    for (auto *f : frames)
        for (int i = 0; i < c.h->mb.i_mb_count; i++)
            r.offsets.push_back(f->f_qp_offset[i]);
    return r;
}

TEST(Lookahead, OwnThreadDecidesAsTheCallersThread)
{
    auto pics = clip(FOREMAN, 0, 20);
    for (auto *m : clip(MOBILE, 0, 8))
        pics.push_back(m);
    const Outcome sync = run(0, pics);
    ASSERT_EQ(pics.size(), sync.decided.size());
    // Every frame leaves once; the splice starts a new GOP.
    std::vector<int> seen(pics.size());
    for (auto &d : sync.decided)
        seen[d.frame]++;
    for (int s : seen)
        EXPECT_EQ(1, s);
    EXPECT_EQ('K', display_types(sync.decided)[20]);

    for (int sync_lookahead : {1, 4}) {
        const Outcome threaded = run(sync_lookahead, pics);
        EXPECT_EQ(sync.decided, threaded.decided) << sync_lookahead;
        EXPECT_EQ(sync.offsets, threaded.offsets) << sync_lookahead;
    }
}

// Whole encodes with frame threads: the lookahead on its own thread decides as on the caller's,
// and the streams are the same byte for byte. Under a VBV the frame threads' rate control reads
// the row estimates of frames still being coded, which makes the bytes depend on timing whichever
// thread decides: only the types are compared then.
TEST(Lookahead, EncodesWithTheThreadEqualThoseWithout)
{
    struct Case
    {
        const char *label;
        Options options;
        bool same_bytes;
    };
    const Case cases[] = {
        {"trellis_pyramid_tree",
         {{"threads", "2"}, {"bframes", "3"}, {"b-adapt", "2"}, {"b-pyramid", "normal"}, {"rc-lookahead", "8"},
          {"crf", "24"}},
         true},
        {"fast_weights_abr",
         {{"threads", "3"}, {"bframes", "2"}, {"b-adapt", "1"}, {"weightp", "2"}, {"bitrate", "600"}},
         true},
        {"vbv_plan",
         {{"threads", "3"}, {"bframes", "2"}, {"b-adapt", "1"}, {"bitrate", "600"}, {"vbv-maxrate", "800"},
          {"vbv-bufsize", "800"}},
         false},
    };
    std::vector<Yuv> pics = media_pictures(FOREMAN, 0, 8);
    for (Yuv &m : media_pictures(MOBILE, 0, 4))
        pics.push_back(std::move(m));
    ASSERT_EQ(12u, pics.size());
    for (const Case &k : cases) {
        Encoded on_caller;
        Options sync = k.options;
        sync.push_back({"sync-lookahead", "0"});
        ASSERT_TRUE(encode_pictures(pics, sync, &on_caller)) << k.label;
        ASSERT_EQ(12u, on_caller.output_types.size()) << k.label;
        for (const char *depth : {"1", "auto"}) {
            Encoded threaded;
            Options opts = k.options;
            opts.push_back({"sync-lookahead", depth});
            ASSERT_TRUE(encode_pictures(pics, opts, &threaded)) << k.label;
            EXPECT_EQ(on_caller.output_types, threaded.output_types) << k.label << " " << depth;
            if (k.same_bytes) {
                EXPECT_TRUE(on_caller.stream == threaded.stream) << k.label << " " << depth;
            }
        }
    }
}

// Fewer frames than the decision wants: the flush makes the thread decide them all and end; asking
// again afterwards returns at once with nothing.
TEST(Lookahead, FlushDecidesWhatIsLeftAndEndsTheThread)
{
    LookaheadContext c(352, 288, [](vesk_param_t &p) {
        adaptive(p);
        p.sync_lookahead = 2;
    });
    c.open();
    vesk_encoder_t *h = c.h.get();
    ASSERT_NE(nullptr, h->thread[h->param.threads]);
    EXPECT_EQ(h->lookahead, h->thread[h->param.threads]->lookahead);
    for (int i = 0; i < 3; i++)
        vesk_lookahead_put_frame(h, c.frame(clip_frame(FOREMAN, i), i));
    vesk_lookahead_flush(h);
    std::vector<int> out;
    for (;;) {
        vesk_lookahead_get_frames(h);
        if (!h->frames.current[0])
            break;
        while (h->frames.current[0])
            out.push_back(vesk_frame_list_take_first(h->frames.current)->i_frame);
    }
    ASSERT_EQ(3u, out.size());
    EXPECT_EQ(0, out[0]);
    EXPECT_EQ(3, out[1] + out[2]);
    EXPECT_TRUE(vesk_lookahead_is_empty(h));
    vesk_lookahead_flush(h);
    vesk_lookahead_get_frames(h);
    EXPECT_EQ(nullptr, h->frames.current[0]);
}

TEST(Lookahead, SynchronousDecidesOnlyIntoAnEmptyList)
{
    LookaheadContext c(352, 288, [](vesk_param_t &p) {
        adaptive(p);
        p.bframes = 0;
    });
    c.open();
    vesk_encoder_t *h = c.h.get();
    EXPECT_EQ(nullptr, h->thread[h->param.threads]);
    for (int i = 0; i < 2; i++)
        vesk_lookahead_put_frame(h, c.frame(clip_frame(FOREMAN, i), i));
    vesk_lookahead_get_frames(h);
    ASSERT_NE(nullptr, h->frames.current[0]);
    EXPECT_EQ(nullptr, h->frames.current[1]);
    vesk_lookahead_get_frames(h); // the list still holds a frame: nothing is decided
    EXPECT_EQ(nullptr, h->frames.current[1]);
    EXPECT_FALSE(vesk_lookahead_is_empty(h));
    vesk_frame_list_take_first(h->frames.current);
    vesk_lookahead_get_frames(h);
    EXPECT_EQ(1, h->frames.current[0]->i_frame);
    vesk_frame_list_take_first(h->frames.current);
    EXPECT_TRUE(vesk_lookahead_is_empty(h));
    // The last non-B frame stays held as the past reference of the next group.
    EXPECT_EQ(2, vesk_frame_reference_count(h->lookahead->last_nonb));
}

// The second analysis for a leaving keyframe is wanted with the macroblock-tree or a VBV
// lookahead, never when an earlier pass supplies the statistics.
TEST(Lookahead, KeyframeAnalysisFlag)
{
    struct Case
    {
        int mbtree, vbv_bufsize, rc_lookahead, stat_read, expect;
    };
    for (Case k : {Case{1, 0, 10, 0, 1}, Case{0, 1000, 10, 0, 1}, Case{0, 1000, 0, 0, 0}, Case{1, 0, 10, 1, 0},
                   Case{0, 0, 10, 0, 0}}) {
        LookaheadContext c(64, 64, [&](vesk_param_t &p) {
            p.rc.mbtree = k.mbtree;
            p.rc.vbv_bufsize = k.vbv_bufsize;
            p.rc.rc_lookahead = k.rc_lookahead;
            p.rc.b_stat_read = k.stat_read;
        });
        c.open();
        EXPECT_EQ(k.expect, c.h->lookahead->b_analyse_keyframe) << k.mbtree << k.vbv_bufsize << k.stat_read;
        EXPECT_EQ(-c.h->param.keyint, c.h->lookahead->i_last_keyframe);
    }
}

TEST(LookaheadDeathTest, MovingPastAQueueIsAnAssertion)
{
    vesk_frame_queue_t a, b, e;
    ASSERT_EQ(0, vesk_frame_queue_init(&a, 2));
    ASSERT_EQ(0, vesk_frame_queue_init(&b, 1));
    ASSERT_EQ(0, vesk_frame_queue_init(&e, 3));
    vesk_frame_t *dummy[2] = {reinterpret_cast<vesk_frame_t *>(&a), reinterpret_cast<vesk_frame_t *>(&b)};
    a.list[0] = dummy[0];
    a.list[1] = dummy[1];
    a.i_size = 2;
    EXPECT_INVARIANT_FAILS(vesk_lookahead_move_frames(nullptr, &b, &a, 2), "dst->i_size < dst->i_max_size");
    EXPECT_INVARIANT_FAILS(vesk_lookahead_move_frames(nullptr, &e, &b, 1), "src->i_size");
    vesk_lookahead_move_frames(nullptr, &b, &a, 1);
    EXPECT_EQ(dummy[0], b.list[0]);
    EXPECT_EQ(dummy[1], a.list[0]);
    EXPECT_EQ(1, a.i_size);
    a.list[0] = b.list[0] = nullptr; // not frames: nothing to delete
    vesk_frame_queue_delete(&a);
    vesk_frame_queue_delete(&b);
    vesk_frame_queue_delete(&e);
}

} // namespace
