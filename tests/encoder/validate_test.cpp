// Parameter validation: refusals, warnings and clamps with their exact messages.
#include "encoder/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "context_fixture.h"

namespace {

// Runs parameter validation over tables of cases. A case starts from a fresh encoder context of
// the stated picture size, edits its parameters, validates them, then compares the return code,
// the expected log lines and the settings left in the encoder. The tests group these tables by
// subject, and rows often come in near pairs that differ in one value, to pin where a rule begins.
// Aspect ratio is tested apart, with its own table and direct calls to the function that stores
// the ratio.
struct Case
{
    // Shown in the failure trace, so a failing row can be found in a long table.
    const char *name;
    // Edits the context's starting parameters in place. What a row leaves alone keeps the
    // fixture's value, and several rows depend on that: the interlace row expects a weightp
    // warning without setting weightp.
    std::function<void(vesk_param_t &)> set;
    int ret;
    // Lines that must appear in the log. Further lines are not an error, so an empty list does not
    // prove that validation was silent.
    std::vector<LogLine> messages;
    // The default does nothing and applies when a row stops before this field. A row that writes
    // {} here to reach the size fields gets an empty function instead, which would throw if
    // called.
    std::function<void(const vesk_encoder_t &)> check = [](const vesk_encoder_t &) {};
    // 640x480 is 40x30 macroblocks, and the slice clamp row counts on those 30 rows.
    // Initialisation is positional, so a row with its own size must also fill in check.
    int width = 640, height = 480;
};

// Takes the rows in order. The comparisons are EXPECTs, so one failing row does not hide the
// results of those after it.
void run(const std::vector<Case> &cases)
{
    for (auto &cs : cases) {
        // A new context for every row, because validation rewrites the parameters in place and a
        // clamped value would otherwise leak into the next case.
        Context c(cs.width, cs.height);
        cs.set(c.p());
        SCOPED_TRACE(cs.name);
        // The whole log is printed on a mismatch, since the message usually tells which rule gave
        // the unexpected result.
        EXPECT_EQ(vesk_encoder_validate_parameters(c.h.get()), cs.ret) << c.all_log();
        for (auto &m : cs.messages)
            EXPECT_TRUE(c.logged(m.level, m.text)) << "missing: " << m.text << "got:\n" << c.all_log();
        // Guards against the empty function left by rows that pass {} for check.
        if (cs.check)
            cs.check(*c.h);
    }
}

// Short level names keep the table rows readable.
constexpr int E = VESK_LOG_ERROR, W = VESK_LOG_WARNING, D = VESK_LOG_DEBUG;

// A refusal is -1 plus an error line. Two rows return 0 on purpose, as the accepted neighbours of
// refused ones: an interlaced height of 100 is 4 x 25 while 286 is 4 x 71 + 2, and four of the
// foreign default values pass while all five together are refused.
TEST(Validate, Refusals)
{
    // The crop rows guard against 32-bit wrap: 0xFFFFFFFF + 2 wraps to 1 and 8 + 0xFFFFFFFC wraps
    // to 4, both of which would look like small crops of a 640x480 picture. A sum of 320 + 320 is
    // refused too, as it leaves no columns. The messages print the crop as left, top, right,
    // bottom. The size rows separate two limits: 16400x64 fails on its width despite a small area,
    // 16384x16384 on its area.
    run({
        { "zero width", [](vesk_param_t &) {}, -1, { { E, "invalid width x height (0x480)\n" } }, {}, 0, 480 },
        { "too large to size buffers", [](vesk_param_t &) {}, -1, { { E, "invalid width x height (16400x64)\n" } }, {}, 16400, 64 },
        { "too large an area", [](vesk_param_t &) {}, -1, { { E, "invalid width x height (16384x16384)\n" } }, {}, 16384, 16384 },
        { "odd height", [](vesk_param_t &) {}, -1, { { E, "width or height not divisible by 2 (640x481)\n" } }, {}, 640, 481 },
        { "4:2:2 input", [](vesk_param_t &p) { p.csp = 4; }, -1, { { E, "invalid CSP (only I420/YV12/NV12 supported)\n" } } },
        { "crop sum equals the width", [](vesk_param_t &p) { p.crop_left = 320; p.crop_right = 320; }, -1,
          { { E, "invalid crop-rect 320,0,320,0\n" } } },
        { "crop sum wraps", [](vesk_param_t &p) { p.crop_left = 0xFFFFFFFFu; p.crop_right = 2; }, -1,
          { { E, "invalid crop-rect 4294967295,0,2,0\n" } } },
        { "crop bottom wraps", [](vesk_param_t &p) { p.crop_top = 8; p.crop_bottom = 0xFFFFFFFCu; }, -1,
          { { E, "invalid crop-rect 0,8,0,4294967292\n" } } },
        // Field coding crops in units of four rows: a height of 2 mod 4 would decode two rows taller.
        { "interlaced height of 2 mod 4", [](vesk_param_t &p) { p.interlaced = 1; }, -1,
          { { E, "height not divisible by 4 for interlaced coding (352x286)\n" } }, {}, 352, 286 },
        { "fake interlaced height of 2 mod 4", [](vesk_param_t &p) { p.fake_interlaced = 1; }, -1,
          { { E, "height not divisible by 4 for interlaced coding (176x142)\n" } }, {}, 176, 142 },
        { "interlaced height of 0 mod 4", [](vesk_param_t &p) { p.interlaced = 1; }, 0, {}, {}, 152, 100 },
        { "odd crop edge", [](vesk_param_t &p) { p.crop_left = 3; }, -1,
          { { E, "crop-rect 3,0,0,0 is not in whole crop units (2 pixels, 2 rows)\n" } } },
        { "interlaced crop of two rows", [](vesk_param_t &p) { p.interlaced = 1; p.crop_bottom = 2; }, -1,
          { { E, "crop-rect 0,0,0,2 is not in whole crop units (2 pixels, 4 rows)\n" } } },
        { "zero frame rate", [](vesk_param_t &p) { p.fps_num = 0; }, -1, { { E, "invalid framerate 0/1\n" } } },
        { "zero frame rate denominator", [](vesk_param_t &p) { p.fps_den = 0; }, -1, { { E, "invalid framerate 25/0\n" } } },
        { "foreign defaults",
          [](vesk_param_t &p) { p.rc.qpstep = 3; p.keyint = 12; p.rc.qpmin = 2; p.rc.qpmax = 31; p.rc.qcomp = 0.5f; }, -1,
          { { E, "broken ffmpeg default settings detected\n" }, { E, "use an encoding preset (e.g. -vpre medium)\n" },
            { E, "preset usage: -vpre <speed> -vpre <profile>\n" }, { E, "speed presets are listed in vesk --help\n" },
            { E, "profile is optional; vesk defaults to high\n" } } },
        { "four foreign defaults pass", [](vesk_param_t &p) { p.rc.qpstep = 3; p.keyint = 12; p.rc.qpmin = 2; p.rc.qpmax = 31; }, 0, {} },
        { "no rate control", [](vesk_param_t &p) { p.rc.rc_method = 3; }, -1, { { E, "no ratecontrol method specified\n" } } },
        { "level 3.5", [](vesk_param_t &p) { p.level = 35; }, -1, { { E, "invalid level_idc: 35\n" } } },
    });
}

// These conflicts are not fatal: validation returns 0, logs a warning and rewrites the setting.
// The checks therefore read the encoder's parameters after the call, since a warning without the
// change would leave the conflict in place.
TEST(Validate, WarningsAndWhatTheyChange)
{
    // The same gap is mended differently by rate control mode. With a buffer of 1000 and no
    // maxrate, average bitrate 800 gives a maxrate of 800, while constant rate factor drops the
    // buffer. A maxrate of 500 below bitrate 800 is raised to 800. With maxrate 1200 above bitrate
    // 800, HRD mode 2 falls back to 1, and with no VBV at all it becomes 0. For SSIM the sides
    // count rather than the area: 16x8 is rejected although it has more pixels than the accepted
    // 10x10.
    run({
        { "interlace + esa", [](vesk_param_t &p) { p.interlaced = 1; p.me = VESK_ME_TESA; }, 0,
          { { W, "interlace + me=esa is not implemented\n" }, { W, "interlace + weightp is not implemented\n" } },
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.me, VESK_ME_UMH); EXPECT_EQ(h.param.weightp, 0); EXPECT_EQ(h.param.pic_struct, 1); } },
        { "maxrate without buffer", [](vesk_param_t &p) { p.rc.vbv_maxrate = 1000; }, 0,
          { { W, "VBV maxrate specified, but no bufsize, ignored\n" } },
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.rc.vbv_maxrate, 0); } },
        { "vbv with cqp", [](vesk_param_t &p) { p.rc.rc_method = VESK_RC_CQP; p.rc.vbv_bufsize = 1000; p.rc.vbv_maxrate = 1000; }, 0,
          { { W, "VBV is incompatible with constant QP, ignored.\n" } },
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.rc.vbv_bufsize, 0); EXPECT_EQ(h.param.rc.vbv_maxrate, 0); } },
        { "abr buffer without maxrate", [](vesk_param_t &p) { p.rc.rc_method = VESK_RC_ABR; p.rc.bitrate = 800; p.rc.vbv_bufsize = 1000; }, 0,
          { { W, "VBV maxrate unspecified, assuming CBR\n" } },
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.rc.vbv_maxrate, 800); } },
        { "crf buffer without maxrate", [](vesk_param_t &p) { p.rc.vbv_bufsize = 1000; }, 0,
          { { W, "VBV bufsize set but maxrate unspecified, ignored\n" } },
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.rc.vbv_bufsize, 0); } },
        { "maxrate below bitrate", [](vesk_param_t &p) { p.rc.rc_method = VESK_RC_ABR; p.rc.bitrate = 800; p.rc.vbv_bufsize = 1000; p.rc.vbv_maxrate = 500; }, 0,
          { { W, "max bitrate less than average bitrate, assuming CBR\n" } },
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.rc.vbv_maxrate, 800); } },
        { "interlaced slice limits", [](vesk_param_t &p) { p.interlaced = 1; p.slice_max_size = 1500; p.slice_max_mbs = 100; p.slices = 4; }, 0,
          { { W, "interlaced + slice-max-size is not implemented\n" }, { W, "interlaced + slice-max-mbs is not implemented\n" } },
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.slice_max_size, 0); EXPECT_EQ(h.param.slice_max_mbs, 0); EXPECT_EQ(h.param.slices, 4); } },
        { "subme 0 with temporal direct", [](vesk_param_t &p) { p.subme = 0; p.direct = VESK_DIRECT_AUTO; }, 0,
          { { W, "subme=0 + direct=temporal is not supported\n" } },
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.direct, VESK_DIRECT_SPATIAL); } },
        { "intra refresh", [](vesk_param_t &p) { p.intra_refresh = 1; p.open_gop = 1; }, 0,
          { { W, "b-pyramid normal + intra-refresh is not supported\n" }, { W, "ref > 1 + intra-refresh is not supported\n" },
            { W, "intra-refresh is not compatible with open-gop\n" } },
          [](const vesk_encoder_t &h) {
              // The row sets neither b_pyramid nor ref, so it needs a starting state with the
              // normal pyramid and more than one reference. The pyramid is reduced to strict, not
              // switched off.
              EXPECT_EQ(h.param.b_pyramid, VESK_B_PYRAMID_STRICT); EXPECT_EQ(h.param.ref, 1);
              // dpb_size has to follow ref down to 1.
              EXPECT_EQ(h.param.dpb_size, 1); EXPECT_EQ(h.param.open_gop, 0); } },
        { "mbtree without lookahead", [](vesk_param_t &p) { p.rc.rc_lookahead = 0; }, 0,
          { { W, "lookaheadless mb-tree requires intra refresh or infinite keyint\n" } },
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.rc.mbtree, 0); } },
        { "mbtree without lookahead, infinite keyint", [](vesk_param_t &p) { p.rc.rc_lookahead = 0; p.keyint = 1 << 30; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.rc.mbtree, 1); } },
        { "hrd without vbv", [](vesk_param_t &p) { p.nal_hrd = 2; }, 0,
          { { W, "NAL HRD parameters require VBV parameters\n" } },
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.nal_hrd, 0); } },
        { "ssim without a window", [](vesk_param_t &p) { p.ssim = 1; }, 0,
          { { W, "picture too small for SSIM (16x8), ssim ignored\n" } },
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.ssim, 0); }, 16, 8 },
        { "ssim with one window", [](vesk_param_t &p) { p.ssim = 1; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.ssim, 1); }, 10, 10 },
        { "cbr hrd with variable rate",
          [](vesk_param_t &p) { p.nal_hrd = 2; p.rc.rc_method = VESK_RC_ABR; p.rc.bitrate = 800; p.rc.vbv_bufsize = 1000; p.rc.vbv_maxrate = 1200; }, 0,
          { { W, "CBR HRD requires constant bitrate\n" } },
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.nal_hrd, 1); } },
    });
}

// Covers the quantiser limits derived from each rate control mode, and the settings that must
// change together once the quantiser reaches 0 and coding becomes lossless.
TEST(Validate, QuantiserRangesAndLossless)
{
    // Constant QP 26 gives the range 23 to 29, three either side. QP 60 is first clamped to 51, so
    // the range is 48 to 51 with its upper end cut off. When qpmin 40 exceeds qpmax 30, the
    // minimum gives way and both end at 30.
    run({
        { "crf 0.5 is lossless", [](vesk_param_t &p) { p.rc.crf = 0.5f; p.psnr = 1; p.bframes = 3; }, 0, {},
          [](const vesk_encoder_t &h) {
              // A rate factor of 0.5 yields an integer QP of 0, so the mode is switched to
              // constant QP and the encoder is marked lossless.
              EXPECT_EQ(h.mb.b_lossless, 1); EXPECT_EQ(h.param.rc.rc_method, VESK_RC_CQP); EXPECT_EQ(h.param.rc.qp, 0);
              // B-frames were requested as 3 and PSNR as 1; lossless coding overrides both
              // requests.
              EXPECT_EQ(h.param.bframes, 0); EXPECT_EQ(h.param.psnr, 0); EXPECT_EQ(h.param.trellis, 0);
              EXPECT_EQ(h.param.psy, 0); EXPECT_EQ(h.param.cqm_preset, VESK_CQM_FLAT); EXPECT_EQ(h.param.cqmfile, nullptr);
              // The range collapses to the single value 0, and the ratio becomes exactly 1 so that
              // I-frames get no different quantiser.
              EXPECT_EQ(h.param.rc.qpmin, 0); EXPECT_EQ(h.param.rc.qpmax, 0); EXPECT_EQ(h.param.rc.ipratio, 1.0f);
              // The 8x8 transform survives here because CABAC is left on. The next row turns CABAC
              // off and loses both the transform and the I8X8 analysis bit.
              EXPECT_EQ(h.param.transform_8x8, 1); EXPECT_EQ(h.param.rc.mbtree, 0); EXPECT_EQ(h.param.rc.aq_mode, 0); } },
        { "lossless cavlc drops 8x8", [](vesk_param_t &p) { p.rc.rc_method = VESK_RC_CQP; p.rc.qp = 0; p.cabac = 0; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.transform_8x8, 0); EXPECT_EQ(h.param.analyse & VESK_ANALYSE_I8X8, 0u); } },
        { "constant qp range", [](vesk_param_t &p) { p.rc.rc_method = VESK_RC_CQP; p.rc.qp = 26; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.rc.qpmin, 23); EXPECT_EQ(h.param.rc.qpmax, 29); EXPECT_EQ(h.mb.b_lossless, 0); } },
        { "constant qp at the top", [](vesk_param_t &p) { p.rc.rc_method = VESK_RC_CQP; p.rc.qp = 60; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.rc.qp, 51); EXPECT_EQ(h.param.rc.qpmax, 51); EXPECT_EQ(h.param.rc.qpmin, 48); } },
        { "crf sets qp and drops the bitrate", [](vesk_param_t &p) { p.rc.crf = 60.0f; p.rc.bitrate = 500; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.rc.crf, 51.0f); EXPECT_EQ(h.param.rc.qp, 51); EXPECT_EQ(h.param.rc.bitrate, 0); } },
        { "qp range order", [](vesk_param_t &p) { p.rc.qpmin = 40; p.rc.qpmax = 30; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.rc.qpmax, 30); EXPECT_EQ(h.param.rc.qpmin, 30); } },
    });
}

// Thread, slice and keyframe settings limit one another, so many rows check a value that the row
// itself did not set.
TEST(Validate, ThreadsSlicesAndFrameStructure)
{
    // Automatic threading depends on the machine running the test, so the expected count is
    // computed from the same processor count instead of being fixed.
    int n = vesk_cpu_count();
    // 100 slices come down to 30, one for each macroblock row of 480 lines. A slice size limit
    // sets the slice count to 0, whereas the earlier interlaced row, whose limits are dropped,
    // keeps its 4 slices. B-frames must fit between keyframes, so keyint 4 allows 3. A minimum
    // interval of 15 with keyint 20 becomes 11, which is 20 / 2 + 1. At a fixed frame rate of
    // 30000/1001 the time base is its inverse, 1001/30000, replacing the given 1/90000.
    run({
        { "automatic frame threads", [](vesk_param_t &) {}, 0, {},
          [n](const vesk_encoder_t &h) {
              // With 8 processors this is 8 x 3 / 2 = 12 threads; with one, integer division gives
              // 1; from 86 upwards the cap of 128 applies. Without sliced threads, each thread
              // works on its own frame, so both counts agree.
              EXPECT_EQ(h.param.threads, vesk_clip3(n * 3 / 2, 1, 128)); EXPECT_EQ(h.i_thread_frames, h.param.threads); } },
        { "sliced threads on a short picture", [](vesk_param_t &p) { p.threads = 4; p.sliced_threads = 1; }, 0, {},
          [](const vesk_encoder_t &h) {
              // 240 lines are 15 macroblock rows, and four threads would get fewer than four rows
              // each, so three remain. They share one frame, hence one frame thread and one slice
              // per thread.
              EXPECT_EQ(h.param.threads, 3); EXPECT_EQ(h.i_thread_frames, 1); EXPECT_EQ(h.param.slices, 3);
              EXPECT_EQ(h.param.sync_lookahead, 0); }, 720, 240 },
        { "sliced threads on a tiny picture", [](vesk_param_t &p) { p.threads = 8; p.sliced_threads = 1; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.threads, 1); EXPECT_EQ(h.param.sliced_threads, 0); }, 64, 32 },
        { "one thread clears sliced threads", [](vesk_param_t &p) { p.threads = 1; p.sliced_threads = 1; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.sliced_threads, 0); EXPECT_EQ(h.param.sync_lookahead, 0); } },
        { "frame threads drop the nal callback", [](vesk_param_t &p) { p.threads = 2; p.nal_callback = [](vesk_encoder_t *, vesk_nal_t *) {}; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.nal_callback, nullptr); EXPECT_EQ(h.param.sync_lookahead, 4); } },
        { "slices clamp to rows", [](vesk_param_t &p) { p.slices = 100; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.slices, 30); } },
        { "slice size limit wins", [](vesk_param_t &p) { p.slices = 4; p.slice_max_mbs = 50; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.slices, 0); } },
        { "keyint 0", [](vesk_param_t &p) { p.keyint = 0; p.intra_refresh = 1; }, 0, {},
          [](const vesk_encoder_t &h) {
              // An interval of 0 is raised to 1, which makes every frame a keyframe. Intra refresh
              // and B-frames then have no room and are cleared.
              EXPECT_EQ(h.param.keyint, 1); EXPECT_EQ(h.param.intra_refresh, 0); EXPECT_EQ(h.param.bframes, 0);
              EXPECT_EQ(h.param.rc.mbtree, 0); EXPECT_EQ(h.param.min_keyint, 1); } },
        { "keyint above infinite", [](vesk_param_t &p) { p.keyint = 2000000000; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.keyint, 1 << 30); } },
        { "b-frames limited by keyint", [](vesk_param_t &p) { p.keyint = 4; p.bframes = 10; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.bframes, 3); EXPECT_EQ(h.param.min_keyint, 1); } },
        { "one b-frame drops the pyramid", [](vesk_param_t &p) { p.bframes = 1; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.b_pyramid, 0); } },
        { "no b-frames", [](vesk_param_t &p) { p.bframes = -2; p.open_gop = 1; }, 0, {},
          [](const vesk_encoder_t &h) {
              // A negative count is clamped to 0 first, and the settings that only matter with
              // B-frames are then cleared along with it.
              EXPECT_EQ(h.param.bframes, 0); EXPECT_EQ(h.param.b_adapt, 0); EXPECT_EQ(h.param.direct, 0);
              EXPECT_EQ(h.param.weightb, 0); EXPECT_EQ(h.param.open_gop, 0); } },
        { "references", [](vesk_param_t &p) { p.ref = 20; p.dpb_size = -3; p.scenecut = -1; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.ref, 16); EXPECT_EQ(h.param.dpb_size, 1); EXPECT_EQ(h.param.scenecut, 0); } },
        { "min keyint at 25 fps", [](vesk_param_t &) {}, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.min_keyint, 25); } },
        { "min keyint at 10 fps", [](vesk_param_t &p) { p.fps_num = 10; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.min_keyint, 10); } },
        { "min keyint above half", [](vesk_param_t &p) { p.keyint = 20; p.min_keyint = 15; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.min_keyint, 11); } },
        { "lookahead within the buffer", [](vesk_param_t &p) {
              // The buffer holds 2000 / 1000 = 2 seconds, or 50 frames at 25 fps. The lookahead of
              // 60 is still kept, because the starting keyint permits a longer one.
              p.rc.rc_method = VESK_RC_ABR; p.rc.bitrate = 1000; p.rc.vbv_maxrate = 1000; p.rc.vbv_bufsize = 2000; p.rc.rc_lookahead = 60; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.rc.rc_lookahead, 60); } },
        { "lookahead within keyint and buffer", [](vesk_param_t &p) {
              // Here keyint is 30, so the larger of 30 and the buffer's 50 frames is the cap, and
              // 60 comes down to 50.
              p.rc.rc_method = VESK_RC_ABR; p.rc.bitrate = 1000; p.rc.vbv_maxrate = 1000; p.rc.vbv_bufsize = 2000; p.rc.rc_lookahead = 60; p.keyint = 30; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.rc.rc_lookahead, 50); } },
        { "time base from the frame rate", [](vesk_param_t &p) { p.fps_num = 30000; p.fps_den = 1001; p.vfr_input = 0; p.timebase_num = 1; p.timebase_den = 90000; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.timebase_num, 1001u); EXPECT_EQ(h.param.timebase_den, 30000u); } },
        { "time base kept for variable rate", [](vesk_param_t &p) { p.timebase_num = 1; p.timebase_den = 90000; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.timebase_num, 1u); EXPECT_EQ(h.param.timebase_den, 90000u); } },
        { "stats read", [](vesk_param_t &p) { p.rc.b_stat_read = 2; p.threads = 4; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.rc.b_stat_read, 1); EXPECT_EQ(h.param.rc.rc_lookahead, 0); EXPECT_EQ(h.param.sync_lookahead, 0); } },
    });
}

// Covers analysis options that depend on one another, and the conversion of psychovisual strengths
// from floats to the integers used per macroblock.
TEST(Validate, AnalysisSettings)
{
    // An unknown motion search falls back to hexagon, where a range of 64 is cut to 16; UMH keeps
    // the 64, and a range of 1 is raised to 4. Subme 10 drops to 9 unless trellis is 2, so the
    // paired rows differ in trellis alone.
    run({
        { "motion search", [](vesk_param_t &p) { p.me = 9; p.merange = 64; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.me, VESK_ME_HEX); EXPECT_EQ(h.param.merange, 16); } },
        { "umh keeps a long range", [](vesk_param_t &p) { p.me = VESK_ME_UMH; p.merange = 64; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.merange, 64); } },
        { "short range", [](vesk_param_t &p) { p.merange = 1; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.merange, 4); } },
        { "tesa needs sub-pel", [](vesk_param_t &p) { p.me = VESK_ME_TESA; p.subme = 1; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.me, VESK_ME_ESA); } },
        { "mixed refs need refs", [](vesk_param_t &p) { p.ref = 1; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.mixed_refs, 0); } },
        { "partitions", [](vesk_param_t &p) { p.analyse = 0xFFFF & ~VESK_ANALYSE_P8X8; p.analyse_intra = 0xFF; p.transform_8x8 = 0; }, 0, {},
          [](const vesk_encoder_t &h) {
              // Bits that depend on a missing option are removed: without P8X8 its smaller
              // partitions go, and without the 8x8 transform I8X8 goes. Unknown bits of 0xFFFF
              // must not survive either.
              EXPECT_EQ(h.param.analyse, (uint32_t)(VESK_ANALYSE_I4X4 | VESK_ANALYSE_B8X8));
              EXPECT_EQ(h.param.analyse_intra, (uint32_t)VESK_ANALYSE_I4X4); } },
        { "psychovisual strengths", [](vesk_param_t &p) { p.psy_rd_strength = 1.0f; p.psy_trellis_strength = 0.2f; }, 0, {},
          [](const vesk_encoder_t &h) {
              // The RD strength is scaled by 256, so 1.0 becomes 256 and, in the next row, 0.1
              // becomes 25.6 and rounds to 26. The trellis strength of 0.2 becomes 13, which fits
              // a scale of 64 (12.8 rounded). Both strengths lower the chroma offset, though never
              // past the -12 checked below.
              EXPECT_EQ(h.mb.i_psy_rd, 256); EXPECT_EQ(h.mb.i_psy_trellis, 13); EXPECT_EQ(h.param.chroma_qp_offset, -3); } },
        { "small psy rd", [](vesk_param_t &p) { p.psy_rd_strength = 0.1f; p.chroma_qp_offset = -12; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.mb.i_psy_rd, 26); EXPECT_EQ(h.param.chroma_qp_offset, -12); } },
        { "psy rd needs subme 6", [](vesk_param_t &p) { p.subme = 5; }, 0, {},
          [](const vesk_encoder_t &h) {
              // The float strength is cleared as well as the integer, and the chroma offset stays
              // 0 because no psychovisual correction applies.
              EXPECT_EQ(h.mb.i_psy_rd, 0); EXPECT_EQ(h.param.psy_rd_strength, 0.0f); EXPECT_EQ(h.param.chroma_qp_offset, 0); } },
        { "psy trellis needs trellis", [](vesk_param_t &p) { p.trellis = 0; p.psy_trellis_strength = 1.0f; p.psy = 0; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.mb.i_psy_trellis, 0); EXPECT_EQ(h.mb.i_psy_rd, 0); } },
        { "subme 10 needs trellis 2", [](vesk_param_t &p) { p.subme = 10; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.subme, 9); } },
        { "subme 10 with trellis 2", [](vesk_param_t &p) { p.subme = 10; p.trellis = 2; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.subme, 10); } },
        { "aq strength 0 with mbtree", [](vesk_param_t &p) { p.rc.aq_strength = 0.0f; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.rc.aq_mode, 1); EXPECT_EQ(h.param.rc.aq_strength, 0.0f); } },
        { "fade weighting", [](vesk_param_t &p) { p.weightp = 0; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.weightp, -1); } },
        { "clamps", [](vesk_param_t &p) {
              // Independent fields are pushed out of range together, so one validation call covers
              // them.
              p.deblock_alpha = 9; p.deblock_beta = -9; p.deadzone_inter = 40; p.cabac_idc = 3; p.cqm_preset = -1; p.nr = 100000;
              // SSIM is requested with the log level at warning, a combination that turns it off.
              p.sps_id = 33; p.rc.qblur = -1.0f; p.log = VESK_LOG_WARNING; p.ssim = 1; p.cabac = 7; }, 0, {},
          [](const vesk_encoder_t &h) {
              EXPECT_EQ(h.param.deblock_alpha, 6); EXPECT_EQ(h.param.deblock_beta, -6); EXPECT_EQ(h.param.deadzone_inter, 32);
              EXPECT_EQ(h.param.cabac_idc, 2); EXPECT_EQ(h.param.cqm_preset, 0); EXPECT_EQ(h.param.nr, 65536);
              // The SPS id wraps instead of saturating: 33 modulo 32 is 1. A nonzero flag such as
              // cabac 7 is normalised to 1.
              EXPECT_EQ(h.param.sps_id, 1); EXPECT_EQ(h.param.rc.qblur, 0.0f); EXPECT_EQ(h.param.ssim, 0); EXPECT_EQ(h.param.cabac, 1); } },
    });
}

// Checks how the level is chosen from picture size, frame rate and bitrate, and how the vertical
// vector range then follows from it.
TEST(Validate, LevelAndVectorRanges)
{
    // 1080p is 120 x 68 = 8160 macroblocks, about 244,555 a second at 30000/1001, which gives
    // level 40. QCIF at 15 fps is 99 x 15 = 1485 a second and gives level 10. Average bitrate 100
    // counts as 200 for the choice and raises that to 11, yet vbv_maxrate must read 0 afterwards,
    // so the doubled figure does not leak into the settings. Interlacing halves level 40's range
    // of 512 to 256, even for an explicit 1000.
    run({
        { "automatic level for 1080p at ntsc rate", [](vesk_param_t &p) { p.fps_num = 30000; p.fps_den = 1001; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.level, 40); EXPECT_EQ(h.param.mvrange, 512); }, 1920, 1080 },
        { "automatic level for qcif", [](vesk_param_t &p) { p.fps_num = 15; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.level, 10); EXPECT_EQ(h.param.mvrange, 64); }, 176, 144 },
        { "automatic level counts abr twice", [](vesk_param_t &p) { p.rc.rc_method = VESK_RC_ABR; p.rc.bitrate = 100; p.fps_num = 15; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.level, 11); EXPECT_EQ(h.param.rc.vbv_maxrate, 0); }, 176, 144 },
        { "beyond every level takes the last", [](vesk_param_t &p) { p.fps_num = 120; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.level, 51); }, 8192, 4320 },
        { "interlaced halves the range", [](vesk_param_t &p) { p.interlaced = 1; p.level = 30; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.mvrange, 128); } },
        { "explicit range is clamped", [](vesk_param_t &p) { p.mvrange = 1000; p.interlaced = 1; p.level = 40; }, 0, {},
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.mvrange, 256); } },
        { "thread row distance", [](vesk_param_t &p) { p.threads = 4; p.mvrange = 512; p.level = 40; }, 0,
          { { D, "using mv_range_thread = 136\n" } },
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.mvrange_thread, 136); }, 1920, 1080 },
        { "thread row distance from the option", [](vesk_param_t &p) { p.threads = 2; p.mvrange_thread = 24; p.level = 40; }, 0,
          { { D, "using mv_range_thread = 24\n" } },
          [](const vesk_encoder_t &h) { EXPECT_EQ(h.param.mvrange_thread, 24); } },
    });
}

// Calls the aspect ratio function directly, without validation, since it takes a separate source
// parameter set and reports its outcome through the stored ratio and the log.
TEST(Validate, AspectRatio)
{
    // Hides the file-level type of the same name within this test, because these rows need a ratio
    // and a flag instead of a parameter editor.
    struct Case
    {
        // The source ratio and the flag passed on to the call. In the successful rows the flag
        // decides the log level: 1 reports at info, 0 at debug.
        int w, h, initial;
        // The ratio expected in the encoder: 200000/100000 reduces to 2/1. 100003/3 has no common
        // factor, so both terms are halved to 50001/1. 131072/3 halves to 65536/1, still too
        // large, and another halving would make the height 0, so the ratio stays 0/0 with a
        // warning.
        int out_w, out_h;
        LogLine message;
    } cases[] = {
        { 200000, 100000, 1, 2, 1, { VESK_LOG_INFO, "using SAR=2/1\n" } },
        { 40, 33, 0, 40, 33, { VESK_LOG_DEBUG, "using SAR=40/33\n" } },
        { 100003, 3, 1, 50001, 1, { VESK_LOG_INFO, "using SAR=50001/1\n" } },
        { 131072, 3, 1, 0, 0, { VESK_LOG_WARNING, "cannot create valid sample aspect ratio\n" } },
    };
    for (auto &cs : cases) {
        Context c;
        // A copy, so that changing the source ratio leaves the encoder's stored one untouched
        // until the call.
        vesk_param_t src = c.p();
        src.sar_width = cs.w;
        src.sar_height = cs.h;
        vesk_encoder_set_aspect_ratio(c.h.get(), &src, cs.initial);
        EXPECT_EQ(c.p().sar_width, cs.out_w);
        EXPECT_EQ(c.p().sar_height, cs.out_h);
        EXPECT_TRUE(c.logged(cs.message.level, cs.message.text)) << c.all_log();
    }

    // the same ratio again, not initial: nothing changes, nothing logged
    Context c;
    c.p().sar_width = 4;
    c.p().sar_height = 3;
    vesk_param_t src = c.p();
    // 8/6 equals the stored 4/3 once reduced, so the comparison must be between ratios and not raw
    // numbers.
    src.sar_width = 8;
    src.sar_height = 6;
    vesk_encoder_set_aspect_ratio(c.h.get(), &src, 0);
    EXPECT_TRUE(c.log.empty());
    // A zero width means no ratio is given: even with the initial flag set, the stored 4/3 must
    // not be overwritten.
    src.sar_width = 0;
    vesk_encoder_set_aspect_ratio(c.h.get(), &src, 1);
    EXPECT_EQ(c.p().sar_width, 4);
}

} // namespace
