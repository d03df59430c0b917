// Sequence and picture parameter sets, level limits and SEI messages, checked by decoding the
// written bits as a decoder would.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/cqm.h"
#include "common/frame.h"
#include "common/param.h"
#include "context_fixture.h"
#include "encoder/set.h"
#include "encoder/validate.h"

namespace {

// The buffer a test lets the library write into. size is filled in by write_sps and write_pps;
// tests that set up their own bit writer leave it 0 and take the length from the writer's pointer
// instead.
struct Written
{
    alignas(16) uint8_t buf[4096];
    int size = 0;
};

// Members with an initial value belong to syntax elements that may be absent from the stream. Of
// these, chroma_format_idc 1, video_format 5 and the colour codes 2 are what H.264 infers in that
// case; the zeros elsewhere just show that nothing was read. Members without one are read from
// every SPS.
struct DecodedSps
{
    int profile_idc, c0, c1, c2, c3, level_idc, id;
    int chroma_format_idc = 1, bypass = 0, seq_scaling = 0;
    int log2_max_frame_num, poc_type, log2_max_poc_lsb = 0;
    int num_ref_frames, gaps, mb_width, map_height, frame_mbs_only, mbaff = 0, direct8x8;
    // Left, right, top and bottom, in crop units rather than pixels. For 4:2:0 a unit is 2 pixels,
    // and vertically 4 lines when frame_mbs_only is 0.
    int cropping, crop[4] = {};
    int vui;
    int ar_present = 0, ar_idc = 0, sar_w = 0, sar_h = 0;
    int overscan_present = 0, overscan_appropriate = 0;
    int signal_present = 0, video_format = 5, full_range = 0, colour_present = 0, prim = 2, trc = 2, matrix = 2;
    int chroma_loc_present = 0, loc_top = 0, loc_bottom = 0;
    int timing_present = 0;
    // Unsigned because both are full 32-bit elements: the large time base case expects 0x89ABCDEF,
    // which an int cannot hold.
    uint32_t num_units = 0, time_scale = 0;
    int fixed_rate = 0;
    int nal_hrd = 0, cpb_cnt = 0, br_scale = 0, cpb_scale = 0, br_value = 0, cpb_value = 0, cbr = 0;
    // The first three are coded minus one and hold the real length here; offset_len is coded as it
    // is, so 0 is a legal value.
    int init_len = 0, removal_len = 0, output_len = 0, offset_len = 0;
    int vcl_hrd = 0, low_delay = 0, pic_struct = 0, restriction = 0;
    int mv_over = 0, max_bytes = 0, max_bits = 0, mvlen_h = 0, mvlen_v = 0, reorder = 0, max_dec = 0;
    bool trailing_ok = false;
};

// Reads the elements strictly in stream order, since each position depends on the lengths before
// it. One element of the wrong length shifts all that follow, which is why the check of the
// trailing bits comes last and each test expects it to hold. No VCL HRD block, sequence scaling
// lists or separate-plane flag are read, so the stream must have vcl_hrd 0, seq_scaling 0 and a
// chroma format below 3.
DecodedSps decode_sps(const uint8_t *p, int size)
{
    BitReader r(p, (size_t)size);
    DecodedSps d;
    d.profile_idc = (int)r.u(8);
    d.c0 = (int)r.u(1);
    d.c1 = (int)r.u(1);
    d.c2 = (int)r.u(1);
    d.c3 = (int)r.u(1);
    // Constraint flags 4 and 5 and the two reserved bits, all expected to be zero.
    EXPECT_EQ(r.u(4), 0u);
    d.level_idc = (int)r.u(8);
    d.id = (int)r.ue();
    // Baseline (66) and Main (77) have no chroma format, bit depth, bypass or scaling elements.
    // Reading them there would eat the bits of the frame number length.
    if (d.profile_idc >= 100) {
        d.chroma_format_idc = (int)r.ue();
        // Luma and chroma bit depth, each coded minus 8, so two zeros mean 8-bit video.
        EXPECT_EQ(r.ue(), 0u);
        EXPECT_EQ(r.ue(), 0u);
        d.bypass = (int)r.u(1);
        d.seq_scaling = (int)r.u(1);
    }
    d.log2_max_frame_num = (int)r.ue() + 4;
    d.poc_type = (int)r.ue();
    // Type 2 has no further elements, so the length stays 0. Type 1 would bring a list of offsets
    // that is not read here.
    if (d.poc_type == 0)
        d.log2_max_poc_lsb = (int)r.ue() + 4;
    d.num_ref_frames = (int)r.ue();
    d.gaps = (int)r.u(1);
    d.mb_width = (int)r.ue() + 1;
    d.map_height = (int)r.ue() + 1;
    d.frame_mbs_only = (int)r.u(1);
    // The flag is in the stream only when field coding is allowed; otherwise mbaff keeps its 0.
    if (!d.frame_mbs_only)
        d.mbaff = (int)r.u(1);
    d.direct8x8 = (int)r.u(1);
    d.cropping = (int)r.u(1);
    if (d.cropping)
        for (int &c : d.crop)
            c = (int)r.ue();
    d.vui = (int)r.u(1);
    if (d.vui) {
        if ((d.ar_present = (int)r.u(1))) {
            d.ar_idc = (int)r.u(8);
            // 255 means that the ratio follows as two 16-bit numbers. Any other code is an index
            // into the standard's table of ratios and has nothing after it.
            if (d.ar_idc == 255) {
                d.sar_w = (int)r.u(16);
                d.sar_h = (int)r.u(16);
            }
        }
        if ((d.overscan_present = (int)r.u(1)))
            d.overscan_appropriate = (int)r.u(1);
        if ((d.signal_present = (int)r.u(1))) {
            d.video_format = (int)r.u(3);
            d.full_range = (int)r.u(1);
            if ((d.colour_present = (int)r.u(1))) {
                d.prim = (int)r.u(8);
                d.trc = (int)r.u(8);
                d.matrix = (int)r.u(8);
            }
        }
        if ((d.chroma_loc_present = (int)r.u(1))) {
            d.loc_top = (int)r.ue();
            d.loc_bottom = (int)r.ue();
        }
        if ((d.timing_present = (int)r.u(1))) {
            d.num_units = r.u(32);
            d.time_scale = r.u(32);
            d.fixed_rate = (int)r.u(1);
        }
        if ((d.nal_hrd = (int)r.u(1))) {
            d.cpb_cnt = (int)r.ue() + 1;
            d.br_scale = (int)r.u(4);
            d.cpb_scale = (int)r.u(4);
            // Each turn overwrites the values of the one before, so with more than one buffer only
            // the last entry would remain. HrdParameters writes a single one.
            for (int i = 0; i < d.cpb_cnt; i++) {
                d.br_value = (int)r.ue() + 1;
                d.cpb_value = (int)r.ue() + 1;
                d.cbr = (int)r.u(1);
            }
            d.init_len = (int)r.u(5) + 1;
            d.removal_len = (int)r.u(5) + 1;
            d.output_len = (int)r.u(5) + 1;
            d.offset_len = (int)r.u(5);
        }
        d.vcl_hrd = (int)r.u(1);
        // The flag is shared by both kinds of HRD and is present when either of them is.
        if (d.nal_hrd || d.vcl_hrd)
            d.low_delay = (int)r.u(1);
        d.pic_struct = (int)r.u(1);
        if ((d.restriction = (int)r.u(1))) {
            d.mv_over = (int)r.u(1);
            d.max_bytes = (int)r.ue();
            d.max_bits = (int)r.ue();
            d.mvlen_h = (int)r.ue();
            d.mvlen_v = (int)r.ue();
            d.reorder = (int)r.ue();
            d.max_dec = (int)r.ue();
        }
    }
    d.trailing_ok = r.trailing_ok();
    return d;
}

// Fills the SPS from the context's parameters and writes it.
DecodedSps write_sps(Context &c, Written &w)
{
    // vesk_sps_init fills whatever c.h->sps points at, so the pointer has to be set to the
    // context's own storage first. Tests also look at c.h->sps afterwards to compare the struct
    // with the decoded bits.
    c.h->sps = c.h->sps_array;
    vesk_sps_init(c.h->sps, c.p().sps_id, &c.p());
    vesk_bitwriter_t s;
    // The writer starts at the beginning of the buffer each time, so one Written can serve several
    // calls; the later SPS replaces the earlier one.
    vesk_bitwriter_init(&s, w.buf, sizeof(w.buf));
    vesk_sps_write(&s, c.h->sps);
    w.size = (int)(s.p - w.buf);
    return decode_sps(w.buf, w.size);
}

TEST(Sps, DefaultsAt1080pCropTheBottomEightLines)
{
    Context c(1920, 1080);
    // Fixes the lengths of the motion vector elements checked at the end. The default is not
    // relied on, since an automatic range gives a length of 1 here.
    c.p().mvrange = 512;
    // Timing information is written only when there is a time base, as the "no time base" case
    // shows.
    c.p().timebase_num = 1;
    c.p().timebase_den = 25;
    Written w;
    DecodedSps d = write_sps(c, w);
    EXPECT_TRUE(d.trailing_ok);
    EXPECT_EQ(d.profile_idc, 100);
    // None of the flags can be negative, so a sum of 0 means that all four are off.
    EXPECT_EQ(d.c0 + d.c1 + d.c2 + d.c3, 0);
    EXPECT_EQ(d.chroma_format_idc, 1);
    EXPECT_EQ(d.seq_scaling, 0);
    EXPECT_EQ(d.mb_width, 120);
    // 1080 / 16 = 67.5 rounds up to 68 rows, which is 1088 lines. The surplus of 8 lines, at 2
    // lines for each crop unit, gives the bottom crop of 4.
    EXPECT_EQ(d.map_height, 68);
    EXPECT_EQ(d.frame_mbs_only, 1);
    EXPECT_EQ(d.direct8x8, 1);
    ASSERT_EQ(d.cropping, 1);
    EXPECT_EQ(d.crop[0], 0);
    EXPECT_EQ(d.crop[1], 0);
    EXPECT_EQ(d.crop[2], 0);
    EXPECT_EQ(d.crop[3], 4);
    // bframes 3 with the normal pyramid, ref 3
    EXPECT_EQ(d.reorder, 2);
    EXPECT_EQ(d.max_dec, 4);
    EXPECT_EQ(d.num_ref_frames, 4);
    EXPECT_EQ(d.log2_max_frame_num, 4);
    EXPECT_EQ(d.poc_type, 0);
    EXPECT_EQ(d.log2_max_poc_lsb, 6);
    EXPECT_EQ(d.timing_present, 1);
    EXPECT_EQ(d.num_units, 1u);
    // H.264 counts time in fields, two for a frame, so the denominator 25 is doubled while the
    // numerator stays 1.
    EXPECT_EQ(d.time_scale, 50u);
    EXPECT_EQ(d.fixed_rate, 0); // vfr_input
    EXPECT_EQ(d.signal_present, 0);
    EXPECT_EQ(d.restriction, 1);
    EXPECT_EQ(d.mv_over, 1);
    EXPECT_EQ(d.mvlen_h, 11); // 4 * 512 - 1 = 2047
    EXPECT_EQ(d.mvlen_v, 11);
}

// With field coding the height is counted in pairs of macroblock rows, so 68 becomes 34. A
// vertical crop unit then spans 4 lines, so the same 8 surplus lines become 2 instead of 4.
TEST(Sps, Interlaced1080HalvesHeightAndCropInFieldUnits)
{
    Context c(1920, 1080);
    c.p().interlaced = 1;
    Written w;
    DecodedSps d = write_sps(c, w);
    EXPECT_TRUE(d.trailing_ok);
    EXPECT_EQ(c.h->sps->i_mb_height, 68);
    EXPECT_EQ(d.frame_mbs_only, 0);
    EXPECT_EQ(d.mbaff, 1);
    EXPECT_EQ(d.map_height, 34);
    EXPECT_EQ(d.crop[3], 2);

    Context odd(720, 496); // 31 macroblock rows become 32 for field coding
    // Fake interlacing takes the same height and crop rules as real interlacing but leaves the
    // adaptive frame/field flag off, which tells the two apart in the decoded SPS.
    odd.p().fake_interlaced = 1;
    d = write_sps(odd, w);
    EXPECT_EQ(odd.h->sps->i_mb_height, 32);
    EXPECT_EQ(d.mbaff, 0);
    EXPECT_EQ(d.map_height, 16);
    EXPECT_EQ(d.crop[3], 4); // 16 pixels / 2 for fields / 2 per crop unit
}

// The profile follows from the tools in use: the 8x8 transform or custom matrices need High (100),
// CABAC, B-frames or explicit weighting need at least Main (77), and a constant quantizer of 0
// selects 244 with the lossless bypass flag. Baseline remains when none of these is on.
TEST(Sps, ProfilesAndLevel1b)
{
    struct Case
    {
        const char *name;
        // Lambdas without captures convert to plain function pointers, so each row can carry its
        // own parameter changes.
        void (*set)(vesk_param_t &);
        // Level 1b has two codings. Baseline and Main write level_idc 11 and set constraint flag 3
        // to tell it from level 1.1; High writes level_idc 9 and leaves the flag at 0. Both start
        // from a level parameter of 9.
        int profile, c0, c1, c3, level_idc, bypass;
    } cases[] = {
        { "defaults", [](vesk_param_t &) {}, 100, 0, 0, 0, 31, 0 },
        { "no 8x8 with cabac", [](vesk_param_t &p) { p.transform_8x8 = 0; }, 77, 0, 1, 0, 31, 0 },
        { "jvt matrices", [](vesk_param_t &p) { p.transform_8x8 = 0; p.cqm_preset = VESK_CQM_JVT; }, 100, 0, 0, 0, 31, 0 },
        { "baseline", [](vesk_param_t &p) { p.transform_8x8 = 0; p.cabac = 0; p.bframes = 0; p.weightp = 0; }, 66, 1, 1, 0, 31, 0 },
        { "baseline with weightp", [](vesk_param_t &p) { p.transform_8x8 = 0; p.cabac = 0; p.bframes = 0; }, 77, 0, 1, 0, 31, 0 },
        { "lossless", [](vesk_param_t &p) { p.rc.rc_method = VESK_RC_CQP; p.rc.qp = 0; }, 244, 0, 0, 0, 31, 1 },
        { "1b main", [](vesk_param_t &p) { p.transform_8x8 = 0; p.level = 9; }, 77, 0, 1, 1, 11, 0 },
        { "1b baseline", [](vesk_param_t &p) { p.transform_8x8 = 0; p.cabac = 0; p.bframes = 0; p.weightp = 0; p.level = 9; }, 66, 1, 1, 1, 11, 0 },
        { "1b high", [](vesk_param_t &p) { p.level = 9; }, 100, 0, 0, 0, 9, 0 },
    };
    for (auto &cs : cases) {
        Context c(352, 288);
        // Set before the row's own changes, so that the 1b rows can replace it with 9 while the
        // others expect 31.
        c.p().level = 31;
        cs.set(c.p());
        Written w;
        DecodedSps d = write_sps(c, w);
        EXPECT_TRUE(d.trailing_ok) << cs.name;
        EXPECT_EQ(d.profile_idc, cs.profile) << cs.name;
        EXPECT_EQ(d.c0, cs.c0) << cs.name;
        EXPECT_EQ(d.c1, cs.c1) << cs.name;
        EXPECT_EQ(d.c3, cs.c3) << cs.name;
        EXPECT_EQ(d.level_idc, cs.level_idc) << cs.name;
        EXPECT_EQ(d.bypass, cs.bypass) << cs.name;
    }
}

TEST(Sps, ReferencesFrameNumbersAndPictureOrder)
{
    struct Case
    {
        // The inputs, given to the parameters of the same meaning; the next line holds what the
        // decoder must find.
        int ref, bframes, pyramid, keyint, intra_refresh, dpb_size;
        // The bit lengths are the smallest that can hold the number above them, but at least 4. In
        // the row with 16 references, 33 is over 32 and needs 6 bits, and 144 lies between 128 and
        // 256 and needs 8. Rows without B-frames output frames in coding order, so they use
        // picture order type 2 and log2_poc is only a filler there.
        int reorder, max_dec, num_ref, log2_frame_num, poc_type, log2_poc;
    } cases[] = {
        { 3, 3, VESK_B_PYRAMID_NORMAL, 250, 0, 0, 2, 4, 4, 4, 0, 6 },
        { 3, 3, VESK_B_PYRAMID_STRICT, 250, 0, 0, 2, 4, 3, 4, 0, 6 },
        { 1, 2, VESK_B_PYRAMID_NONE, 250, 0, 0, 1, 2, 2, 4, 0, 5 },   // (4*2+8) = 16 needs 5 bits
        { 5, 0, VESK_B_PYRAMID_NONE, 250, 0, 0, 0, 5, 5, 4, 2, 0 },
        { 16, 16, VESK_B_PYRAMID_NORMAL, 250, 0, 0, 2, 16, 16, 6, 0, 8 }, // 2*16+1 = 33; 72*2 = 144
        { 2, 0, VESK_B_PYRAMID_NONE, 250, 0, 9, 0, 9, 9, 4, 2, 0 },
        { 3, 0, VESK_B_PYRAMID_NONE, 1, 0, 0, 0, 0, 0, 4, 2, 0 },
        // intra refresh: n = max(2*1+1, 0 + min(250, 40 - 1)) = 39 needs 6 bits
        { 1, 0, VESK_B_PYRAMID_NONE, 250, 1, 0, 0, 1, 1, 6, 2, 0 },
    };
    for (auto &cs : cases) {
        // 640 pixels are 40 macroblock columns, the 40 in the intra refresh row. Another width
        // would change the frame number length expected there.
        Context c(640, 480);
        c.p().ref = cs.ref;
        c.p().bframes = cs.bframes;
        c.p().b_pyramid = cs.pyramid;
        c.p().keyint = cs.keyint;
        c.p().intra_refresh = cs.intra_refresh;
        c.p().dpb_size = cs.dpb_size;
        Written w;
        DecodedSps d = write_sps(c, w);
        SCOPED_TRACE("ref " + std::to_string(cs.ref) + " bframes " + std::to_string(cs.bframes));
        EXPECT_TRUE(d.trailing_ok);
        EXPECT_EQ(d.reorder, cs.reorder);
        EXPECT_EQ(d.max_dec, cs.max_dec);
        EXPECT_EQ(d.num_ref_frames, cs.num_ref);
        EXPECT_EQ(d.log2_max_frame_num, cs.log2_frame_num);
        EXPECT_EQ(d.poc_type, cs.poc_type);
        // The length is in the stream only for type 0.
        if (cs.poc_type == 0) {
            EXPECT_EQ(d.log2_max_poc_lsb, cs.log2_poc);
        }
    }
}

// Optional elements must appear only when a parameter asks for them, with the right value. Sizes
// at the edges are covered too: 65535 is the largest sample aspect term that 16 bits hold, so
// 70000 drops the ratio altogether, and the denominator 0x7FFFFFFF is the largest whose double,
// 0xFFFFFFFE, still fits 32 bits.
TEST(Sps, UsabilityInformation)
{
    struct Case
    {
        const char *name;
        void (*set)(vesk_param_t &);
        // Looks only at the elements its row is about; the trailing bits are checked for every row
        // in the loop below.
        void (*check)(const DecodedSps &);
    } cases[] = {
        { "sar 12:11", [](vesk_param_t &p) { p.sar_width = 12; p.sar_height = 11; },
          [](const DecodedSps &d) { EXPECT_EQ(d.ar_present, 1); EXPECT_EQ(d.ar_idc, 2); } },
        { "sar 160:99", [](vesk_param_t &p) { p.sar_width = 160; p.sar_height = 99; },
          [](const DecodedSps &d) { EXPECT_EQ(d.ar_idc, 13); } },
        { "sar 4:3", [](vesk_param_t &p) { p.sar_width = 4; p.sar_height = 3; },
          [](const DecodedSps &d) { EXPECT_EQ(d.ar_idc, 255); EXPECT_EQ(d.sar_w, 4); EXPECT_EQ(d.sar_h, 3); } },
        { "sar 65535:1", [](vesk_param_t &p) { p.sar_width = 65535; p.sar_height = 1; },
          [](const DecodedSps &d) { EXPECT_EQ(d.ar_idc, 255); EXPECT_EQ(d.sar_w, 65535); } },
        { "sar too large is left out", [](vesk_param_t &p) { p.sar_width = 70000; p.sar_height = 1; },
          [](const DecodedSps &d) { EXPECT_EQ(d.ar_present, 0); } },
        { "overscan crop", [](vesk_param_t &p) { p.overscan = 2; },
          [](const DecodedSps &d) { EXPECT_EQ(d.overscan_present, 1); EXPECT_EQ(d.overscan_appropriate, 1); } },
        { "overscan show", [](vesk_param_t &p) { p.overscan = 1; },
          [](const DecodedSps &d) { EXPECT_EQ(d.overscan_present, 1); EXPECT_EQ(d.overscan_appropriate, 0); } },
        { "bt709 full range pal", [](vesk_param_t &p) { p.colorprim = 1; p.transfer = 1; p.colormatrix = 1; p.fullrange = 1; p.videoformat = 1; },
          [](const DecodedSps &d) {
              // Format, range and colours share one block, so all of them have to come out of it
              // together.
              EXPECT_EQ(d.signal_present, 1); EXPECT_EQ(d.video_format, 1); EXPECT_EQ(d.full_range, 1);
              EXPECT_EQ(d.colour_present, 1); EXPECT_EQ(d.prim, 1); EXPECT_EQ(d.trc, 1); EXPECT_EQ(d.matrix, 1); } },
        { "only a transfer", [](vesk_param_t &p) { p.transfer = 11; },
          [](const DecodedSps &d) {
              // One known code brings in the whole block. The parts that were not given are
              // written as unspecified, which is 5 for the video format and 2 for the primaries
              // and the matrix.
              EXPECT_EQ(d.signal_present, 1); EXPECT_EQ(d.video_format, 5); EXPECT_EQ(d.colour_present, 1);
              EXPECT_EQ(d.prim, 2); EXPECT_EQ(d.trc, 11); EXPECT_EQ(d.matrix, 2); } },
        { "codes outside their tables", [](vesk_param_t &p) { p.colorprim = -3; p.transfer = 12; p.colormatrix = 300; p.videoformat = -1; p.chromaloc = -2; },
          [](const DecodedSps &d) { EXPECT_EQ(d.signal_present, 0); EXPECT_EQ(d.chroma_loc_present, 0); } },
        { "chroma location", [](vesk_param_t &p) { p.chromaloc = 3; },
          [](const DecodedSps &d) { EXPECT_EQ(d.chroma_loc_present, 1); EXPECT_EQ(d.loc_top, 3); EXPECT_EQ(d.loc_bottom, 3); } },
        { "ntsc timing, constant rate", [](vesk_param_t &p) { p.timebase_num = 1001; p.timebase_den = 30000; p.vfr_input = 0; },
          [](const DecodedSps &d) { EXPECT_EQ(d.timing_present, 1); EXPECT_EQ(d.num_units, 1001u); EXPECT_EQ(d.time_scale, 60000u); EXPECT_EQ(d.fixed_rate, 1); } },
        { "large time base", [](vesk_param_t &p) { p.timebase_num = 0x89ABCDEF; p.timebase_den = 0x7FFFFFFF; },
          [](const DecodedSps &d) { EXPECT_EQ(d.num_units, 0x89ABCDEFu); EXPECT_EQ(d.time_scale, 0xFFFFFFFEu); } },
        { "no time base", [](vesk_param_t &) {},
          [](const DecodedSps &d) { EXPECT_EQ(d.timing_present, 0); } },
        { "pic struct", [](vesk_param_t &p) { p.pic_struct = 1; },
          [](const DecodedSps &d) { EXPECT_EQ(d.pic_struct, 1); EXPECT_EQ(d.nal_hrd, 0); } },
        { "automatic mv range", [](vesk_param_t &p) { p.mvrange = -1; },
          [](const DecodedSps &d) { EXPECT_EQ(d.mvlen_v, 1); } },
        { "mv range 128", [](vesk_param_t &p) { p.mvrange = 128; },
          [](const DecodedSps &d) { EXPECT_EQ(d.mvlen_v, 9); } },
    };
    for (auto &cs : cases) {
        Context c(640, 480);
        // No parameter validation runs between this and the writing, so a range of -1 reaches the
        // SPS unresolved and gives the shortest length, 1. A range of 128 gives 4 * 128 - 1 = 511,
        // which needs 9 bits.
        cs.set(c.p());
        Written w;
        DecodedSps d = write_sps(c, w);
        SCOPED_TRACE(cs.name);
        EXPECT_TRUE(d.trailing_ok);
        cs.check(d);
    }
}

// The rate and buffer numbers are set by hand to check only how they are written. They must be set
// after vesk_sps_init, which fills the SPS; the presence flag itself comes from the nal_hrd
// parameter.
TEST(Sps, HrdParameters)
{
    Context c(640, 480);
    c.p().nal_hrd = 2;
    c.h->sps = c.h->sps_array;
    vesk_sps_init(c.h->sps, 0, &c.p());
    auto &hrd = c.h->sps->vui.hrd;
    hrd.cpb_cnt = 1;
    // The scales are exponents: the rate is 15625 * 2^(6 + 2) = 4000000 bit/s and the buffer 62500
    // * 2^(4 + 3) = 8000000 bits. The test expects scale and value to come back separately and
    // unchanged.
    hrd.bit_rate_scale = 2;
    hrd.cpb_size_scale = 3;
    hrd.bit_rate_value = 15625;
    hrd.cpb_size_value = 62500;
    hrd.cbr_flag = 1;
    hrd.initial_cpb_removal_delay_length = 24;
    // The longest length possible: it is coded minus one in 5 bits, so 32 is written as 31.
    hrd.cpb_removal_delay_length = 32;
    hrd.dpb_output_delay_length = 6;
    hrd.time_offset_length = 0;
    Written w;
    vesk_bitwriter_t s;
    vesk_bitwriter_init(&s, w.buf, sizeof(w.buf));
    vesk_sps_write(&s, c.h->sps);
    DecodedSps d = decode_sps(w.buf, (int)(s.p - w.buf));
    EXPECT_TRUE(d.trailing_ok);
    EXPECT_EQ(d.nal_hrd, 1);
    EXPECT_EQ(d.vcl_hrd, 0);
    EXPECT_EQ(d.cpb_cnt, 1);
    EXPECT_EQ(d.br_scale, 2);
    EXPECT_EQ(d.cpb_scale, 3);
    EXPECT_EQ(d.br_value, 15625);
    EXPECT_EQ(d.cpb_value, 62500);
    EXPECT_EQ(d.cbr, 1);
    EXPECT_EQ(d.init_len, 24);
    EXPECT_EQ(d.removal_len, 32);
    EXPECT_EQ(d.output_len, 6);
    EXPECT_EQ(d.offset_len, 0);
    EXPECT_EQ(d.low_delay, 0);
}

// ---- PPS ----

// H.264 frame zigzag scans as raster indices (y * n + x).
constexpr int zigzag4[16] = { 0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15 };
// The entry at k is the place of the k-th coefficient in a matrix stored row by row. Entry 2 is 8,
// for example: column 0 of the second row.
constexpr int zigzag8[64] = { 0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                              12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                              35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                              58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63 };
// H.264 Tables 7-3 and 7-4, in zigzag order.
constexpr int default4i[16] = { 6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42 };
// The inter counterparts are the ones ending in p, the intra ones end in i.
constexpr int default4p[16] = { 10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34 };
constexpr int default8i[64] = { 6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23,
                                23, 23, 23, 23, 23, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27,
                                27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31, 31, 31, 31, 31,
                                31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42 };
constexpr int default8p[64] = { 9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21,
                                21, 21, 21, 21, 21, 22, 22, 22, 22, 22, 22, 22, 24, 24, 24, 24,
                                24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27,
                                27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35 };

// A decoded scaling list in zigzag order, or how it was signalled.
struct DecodedList
{
    // When 0, the list takes its fall-back and zz stays empty.
    int present = 0;
    // Set when the list is present but consists only of the code for the standard's default
    // matrix; zz is empty then too.
    int use_default = 0;
    std::vector<int> zz;
};

// Values are coded as differences from the one before, starting from 8. A value that comes out as
// 0 is never a matrix entry: at the first position it selects the default matrix, later it ends
// the coded part and the last value fills the rest. If 20 is followed by a difference of -20, all
// remaining entries are 20 and no more bits are read.
DecodedList read_scaling_list(BitReader &r, int size)
{
    DecodedList l;
    l.present = (int)r.u(1);
    if (!l.present)
        return l;
    int last = 8, next = 8;
    for (int j = 0; j < size; j++) {
        if (next) {
            int delta = r.se();
            EXPECT_GE(delta, -128);
            EXPECT_LE(delta, 127);
            // Values wrap at 256, and adding 256 keeps the remainder from going negative. From 250
            // a difference of 10 gives 516 % 256 = 4.
            next = (last + delta + 256) % 256;
            l.use_default = j == 0 && next == 0;
            if (l.use_default)
                return l;
        }
        // next stays 0 once the coded part has ended, so from there on each turn repeats last and
        // skips the read above.
        l.zz.push_back(next ? next : last);
        last = l.zz.back();
    }
    return l;
}

// Counts and quantizers are held with their coded offsets undone, so a test can compare them with
// the parameters directly.
struct DecodedPps
{
    int id, sps_id, cabac, bottom_field, slice_groups, l0, l1, weighted, bipred, qp, qs, cqo;
    int deblock_ctrl, constrained, redundant;
    // These come from the optional end of the PPS. In the short form they stay 0, including cqo2,
    // although a decoder would then take the second chroma offset from the first.
    int more = 0, t8x8 = 0, matrices = 0, cqo2 = 0;
    DecodedList lists[8]; // H.264 order: 4x4 Y, Cb, Cr intra, Y, Cb, Cr inter, 8x8 intra, inter
    bool trailing_ok = false;
};

DecodedPps decode_pps(const uint8_t *p, int size)
{
    BitReader r(p, (size_t)size);
    DecodedPps d;
    d.id = (int)r.ue();
    d.sps_id = (int)r.ue();
    d.cabac = (int)r.u(1);
    d.bottom_field = (int)r.u(1);
    // More than one slice group would bring a map that is not read here, so the stream must have
    // exactly one.
    d.slice_groups = (int)r.ue() + 1;
    d.l0 = (int)r.ue() + 1;
    d.l1 = (int)r.ue() + 1;
    d.weighted = (int)r.u(1);
    d.bipred = (int)r.u(2);
    d.qp = r.se() + 26;
    d.qs = r.se() + 26;
    d.cqo = r.se();
    d.deblock_ctrl = (int)r.u(1);
    d.constrained = (int)r.u(1);
    d.redundant = (int)r.u(1);
    // more_rbsp_data: anything before the trailing bits
    size_t end = (size_t)size * 8 - 1;
    // Walks back from the last bit to the last 1, which is the stop bit. For two bytes ending in
    // 0x80 it starts at bit 15 and ends at bit 8. The limit of 0 ends the walk when no bit is set.
    while (end > 0 && !((p[end / 8] >> (7 - end % 8)) & 1))
        end--;
    // Unread bits before the stop bit mean that the optional elements are there. There is no flag
    // for this, so it has to be derived from the length.
    if (r.pos < end) {
        d.more = 1;
        d.t8x8 = (int)r.u(1);
        d.matrices = (int)r.u(1);
        // Six 4x4 lists come first, and the two 8x8 lists follow only when the 8x8 transform is
        // on: 6 + 2 * 1 = 8. The 4:4:4 format would have more 8x8 lists.
        if (d.matrices)
            for (int i = 0; i < 6 + 2 * d.t8x8; i++)
                d.lists[i] = read_scaling_list(r, i < 6 ? 16 : 64);
        d.cqo2 = r.se();
    }
    d.trailing_ok = r.trailing_ok();
    return d;
}

// Bundles the written bytes with their decoded form so that write_pps can return both.
struct PpsWritten : Written
{
    DecodedPps d;
};

PpsWritten write_pps(Context &c)
{
    PpsWritten w;
    c.h->sps = c.h->sps_array;
    c.h->pps = c.h->pps_array;
    // The SPS has to be filled first because vesk_pps_init is given it.
    vesk_sps_init(c.h->sps, c.p().sps_id, &c.p());
    // The PPS takes the SPS id as its own id as well, which is why a test that sets sps_id to 5
    // expects 5 in both places.
    vesk_pps_init(c.h->pps, c.p().sps_id, &c.p(), c.h->sps);
    vesk_bitwriter_t s;
    vesk_bitwriter_init(&s, w.buf, sizeof(w.buf));
    vesk_pps_write(&s, c.h->pps);
    w.size = (int)(s.p - w.buf);
    w.d = decode_pps(w.buf, w.size);
    return w;
}

// Nearly every parameter gets a value that differs from what an untouched field would hold, so a
// swapped or missing element shows up. The second half checks the short form with the optional
// tools off.
TEST(Pps, FieldsFromTheParameters)
{
    Context c;
    c.p().sps_id = 5;
    c.p().ref = 4;
    c.p().chroma_qp_offset = -3;
    c.p().constrained_intra = 1;
    c.p().interlaced = 1;
    c.p().rc.rc_method = VESK_RC_CQP;
    c.p().rc.qp = 30;
    PpsWritten w = write_pps(c);
    EXPECT_TRUE(w.d.trailing_ok);
    EXPECT_EQ(w.d.id, 5);
    EXPECT_EQ(w.d.sps_id, 5);
    EXPECT_EQ(w.d.cabac, 1);
    EXPECT_EQ(w.d.bottom_field, 1);
    EXPECT_EQ(w.d.slice_groups, 1);
    EXPECT_EQ(w.d.l0, 4);
    EXPECT_EQ(w.d.l1, 1);
    EXPECT_EQ(w.d.weighted, 1);
    EXPECT_EQ(w.d.bipred, 2);
    // Coded as the difference from 26, here 4. The constant quantizer is used as the starting
    // point so that slices need little correction.
    EXPECT_EQ(w.d.qp, 30);
    EXPECT_EQ(w.d.qs, 26);
    EXPECT_EQ(w.d.cqo, -3);
    EXPECT_EQ(w.d.deblock_ctrl, 1);
    EXPECT_EQ(w.d.constrained, 1);
    EXPECT_EQ(w.d.redundant, 0);
    EXPECT_EQ(w.d.more, 1);
    EXPECT_EQ(w.d.t8x8, 1);
    EXPECT_EQ(w.d.matrices, 0);
    // The second chroma offset is written separately but has the same value as the first.
    EXPECT_EQ(w.d.cqo2, -3);

    Context abr;
    abr.p().rc.rc_method = VESK_RC_ABR;
    abr.p().transform_8x8 = 0;
    abr.p().weightp = 0;
    abr.p().weightb = 0;
    abr.p().cabac = 0;
    w = write_pps(abr);
    EXPECT_TRUE(w.d.trailing_ok);
    // Without a constant quantizer the PPS starts from the middle value 26, coded as 0.
    EXPECT_EQ(w.d.qp, 26);
    EXPECT_EQ(w.d.cabac, 0);
    EXPECT_EQ(w.d.weighted, 0);
    EXPECT_EQ(w.d.bipred, 0);
    EXPECT_EQ(w.d.more, 0); // no 8x8 transform and flat matrices: the short form
}

TEST(Pps, JvtMatricesAreSignalledAsDefaults)
{
    Context c;
    // The matrix flag is set, yet no list is sent. With no matrices in the SPS, an absent first
    // list of each kind means the standard's default, and an absent chroma list repeats the one
    // before it, so a decoder arrives at the same matrices.
    c.p().cqm_preset = VESK_CQM_JVT;
    PpsWritten w = write_pps(c);
    ASSERT_TRUE(w.d.trailing_ok);
    ASSERT_EQ(w.d.matrices, 1);
    // intra Y, intra Cb; intra Cr falls back; inter Y, inter Cb; inter Cr falls back
    const int present[8] = { 0, 0, 0, 0, 0, 0, 0, 0 };
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(w.d.lists[i].present, present[i]) << i; // the defaults are the fall-backs
}

// Custom matrices, given row by row, must decode to the same matrices in zigzag order.
TEST(Pps, CustomMatricesDecodeToTheGivenMatrices)
{
    // The fixed seed gives the same matrices on every run, so a failing round can be repeated.
    std::mt19937 rng(3);
    for (int round = 0; round < 20; round++) {
        Context c;
        c.p().cqm_preset = VESK_CQM_CUSTOM;
        uint8_t given[6][64];
        // The order here sets the numbering used by given and by src below: 0 to 3 are the 4x4
        // matrices, 4 and 5 the 8x8 ones.
        uint8_t *dst[6] = { c.p().cqm4iy, c.p().cqm4ic, c.p().cqm4py, c.p().cqm4pc, c.p().cqm8i, c.p().cqm8p };
        for (int l = 0; l < 6; l++) {
            int n = l < 4 ? 16 : 64;
            // Every third round, starting with round 0, has no flat part. The others get an equal
            // run from a random position on, in row order.
            int flat_tail = round % 3 ? (int)(rng() % n) : n; // exercise the run of equal values
            for (int k = 0; k < n; k++) {
                // Entries stay between 1 and 255 because a 0 would replace the matrix by the
                // default. The flat value reaches at most 19 * 7 + 1 = 134.
                given[l][k] = k < flat_tail ? (uint8_t)(1 + rng() % 255) : (uint8_t)(round * 7 + 1);
            }
            memcpy(dst[l], given[l], n);
        }
        PpsWritten w = write_pps(c);
        ASSERT_TRUE(w.d.trailing_ok) << round;
        ASSERT_EQ(w.d.matrices, 1);
        ASSERT_EQ(w.d.t8x8, 1);
        // H.264 order and the given matrix each decoded list stands for
        const int src[8] = { 0, 1, -1, 2, 3, -1, 4, 5 };
        // Cb and Cr share one parameter, so the Cr lists, marked -1, equal the Cb list before them
        // and must be left out as fall-backs.
        for (int i = 0; i < 8; i++) {
            if (src[i] < 0) {
                EXPECT_EQ(w.d.lists[i].present, 0);
                continue;
            }
            int n = i < 6 ? 16 : 64;
            const int *zz = n == 16 ? zigzag4 : zigzag8;
            const DecodedList &l = w.d.lists[i];
            ASSERT_EQ(l.present, 1) << round << " list " << i;
            ASSERT_EQ(l.use_default, 0);
            ASSERT_EQ((int)l.zz.size(), n);
            // The parameters hold the matrix row by row while the stream holds it in zigzag order,
            // so the position has to be mapped before comparing.
            for (int j = 0; j < n; j++)
                EXPECT_EQ(l.zz[j], given[src[i]][zz[j]]) << round << " list " << i << " pos " << j;
        }
    }
}

// A list is left out when it equals its fall-back, coded as one difference when it equals its
// default, and sent in full otherwise. The matrices are chosen so that each of these outcomes
// occurs.
TEST(Pps, ListsEqualToDefaultOrFallBackAreCodedShort)
{
    Context c;
    c.p().cqm_preset = VESK_CQM_CUSTOM;
    uint8_t intra[16], inter[16];
    for (int j = 0; j < 16; j++) {
        // The tables above are in zigzag order and the parameters are in row order, so each value
        // is put at its scanned position.
        intra[zigzag4[j]] = (uint8_t)default4i[j];
        inter[zigzag4[j]] = (uint8_t)(10 + j);
    }
    memcpy(c.p().cqm4iy, intra, 16); // equal to the default, which is its fall-back
    memcpy(c.p().cqm4ic, inter, 16); // not the default
    memcpy(c.p().cqm4py, inter, 16);
    memcpy(c.p().cqm4pc, inter, 16); // equal to inter luma: its fall-back
    for (int j = 0; j < 64; j++) {
        // It matches a default, but the inter one, so neither the intra fall-back nor the intra
        // default code can stand for it and all 64 values must be recoverable.
        c.p().cqm8i[zigzag8[j]] = (uint8_t)default8p[j]; // default of the other kind
        c.p().cqm8p[zigzag8[j]] = 0;                     // a 0 selects the default
    }
    c.p().cqm8p[5] = 0;
    PpsWritten w = write_pps(c);
    ASSERT_TRUE(w.d.trailing_ok);
    EXPECT_EQ(w.d.lists[0].present, 0);
    EXPECT_EQ(w.d.lists[1].present, 1); // intra Cb differs from intra Y
    EXPECT_EQ(w.d.lists[3].present, 1);
    EXPECT_EQ(w.d.lists[4].present, 0); // inter Cb equals inter Y
    ASSERT_EQ(w.d.lists[6].present, 1);
    EXPECT_EQ(w.d.lists[6].zz, std::vector<int>(default8p, default8p + 64));
    EXPECT_EQ(w.d.lists[7].present, 0); // replaced by the default, which is the fall-back
    // Compares addresses, not contents: the PPS must point at the shared default matrix itself
    // instead of at the custom one with its zeros.
    EXPECT_EQ(c.h->pps->scaling_list[VESK_CQM_8PY], vesk_cqm_jvt8p);

    // A custom list equal to the default of its kind where the fall-back differs: se(-8).
    Context d;
    d.p().cqm_preset = VESK_CQM_CUSTOM;
    // A flat intra luma matrix differs from its default and is sent. Chroma would then fall back
    // to flat 16, so wanting the default there needs the explicit code: 8 - 8 = 0 at the first
    // position.
    memset(d.p().cqm4iy, 16, 16);
    memcpy(d.p().cqm4ic, intra, 16);
    PpsWritten v = write_pps(d);
    ASSERT_TRUE(v.d.trailing_ok);
    EXPECT_EQ(v.d.lists[0].present, 1);
    EXPECT_EQ(v.d.lists[1].present, 1);
    EXPECT_EQ(v.d.lists[1].use_default, 1);
}

TEST(Pps, DefaultListsMatchTheStandard)
{
    for (int j = 0; j < 16; j++) {
        EXPECT_EQ(vesk_cqm_jvt4i[zigzag4[j]], default4i[j]);
        EXPECT_EQ(vesk_cqm_jvt4p[zigzag4[j]], default4p[j]);
    }
    // column by column in memory: (x, y) at x * 8 + y
    for (int j = 0; j < 64; j++) {
        // For j = 1 the scan index is 1, so x is 1 and y is 0, and the value is looked up at 8
        // instead of 1.
        int x = zigzag8[j] % 8, y = zigzag8[j] / 8;
        EXPECT_EQ(vesk_cqm_jvt8i[x * 8 + y], default8i[j]);
        EXPECT_EQ(vesk_cqm_jvt8p[x * 8 + y], default8p[j]);
    }
}

// Uses the numbers 0 to 15, so every entry shows where it came from: 4, the start of the second
// row, has to land at index 1.
TEST(Pps, MatrixTranspose)
{
    uint8_t m[16];
    for (int i = 0; i < 16; i++)
        m[i] = (uint8_t)i;
    vesk_matrix_transpose(m, 4);
    const uint8_t expect[16] = { 0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15 };
    EXPECT_EQ(memcmp(m, expect, 16), 0);
}

// ---- levels ----

TEST(Levels, TableMatchesTheStandardRowByRow)
{
    // H.264 Table A-1: MaxMBPS, MaxFS, MaxDpbMbs, MaxBR, MaxCPB, MaxVmvR (upper bound, rounded),
    // MinCR; and the restrictions of A.3.
    struct Row
    {
        int idc, mbps, fs, dpb_mbs, br, cpb, vmv, mvs, mincr;
    } rows[] = {
        { 10, 1485, 99, 396, 64, 175, 64, 64, 2 },
        { 9, 1485, 99, 396, 128, 350, 64, 64, 2 },
        { 11, 3000, 396, 900, 192, 500, 128, 64, 2 },
        { 12, 6000, 396, 2376, 384, 1000, 128, 64, 2 },
        { 13, 11880, 396, 2376, 768, 2000, 128, 64, 2 },
        { 20, 11880, 396, 2376, 2000, 2000, 128, 64, 2 },
        { 21, 19800, 792, 4752, 4000, 4000, 256, 64, 2 },
        { 22, 20250, 1620, 8100, 4000, 4000, 256, 64, 2 },
        { 30, 40500, 1620, 8100, 10000, 10000, 256, 32, 2 },
        { 31, 108000, 3600, 18000, 14000, 14000, 512, 16, 4 },
        { 32, 216000, 5120, 20480, 20000, 20000, 512, 16, 4 },
        { 40, 245760, 8192, 32768, 20000, 25000, 512, 16, 4 },
        { 41, 245760, 8192, 32768, 50000, 62500, 512, 16, 2 },
        { 42, 522240, 8704, 34816, 50000, 62500, 512, 16, 2 },
        { 50, 589824, 22080, 110400, 135000, 135000, 512, 16, 2 },
        { 51, 983040, 36864, 184320, 240000, 240000, 512, 16, 2 },
    };
    int i = 0;
    for (auto &r : rows) {
        // The rows are compared by position, so both tables must keep the same order. Level 1b,
        // with level_idc 9, stands second and not first.
        const vesk_level_t &l = vesk_levels[i++];
        SCOPED_TRACE(r.idc);
        EXPECT_EQ(l.level_idc, r.idc);
        EXPECT_EQ(l.max_mb_rate, r.mbps);
        EXPECT_EQ(l.max_frame_mbs, r.fs);
        // The library counts the picture buffer in bytes. A 4:2:0 macroblock has 256 luma and 128
        // chroma bytes, so level 4 gives 32768 * 384 = 12582912, the number seen again in the
        // buffer size warning below.
        EXPECT_EQ(l.max_dpb_bytes, r.dpb_mbs * 384);
        EXPECT_EQ(l.max_bitrate, r.br);
        EXPECT_EQ(l.max_cpb, r.cpb);
        EXPECT_EQ(l.max_mv_range, r.vmv);
        EXPECT_EQ(l.max_mvs_per_2mb, r.mvs);
        EXPECT_EQ(l.min_cr, r.mincr);
        EXPECT_EQ(l.frame_only, r.idc <= 20 || r.idc >= 42);
        EXPECT_EQ(l.direct_8x8_required, r.idc >= 30);
        EXPECT_EQ(l.bipred_8x8_only, r.idc >= 31);
    }
    // The table ends with a row of zeros. A level that is not listed runs into it and so is held
    // to a limit of 0, as the "unknown level" case shows.
    EXPECT_EQ(vesk_levels[i].level_idc, 0);
    EXPECT_EQ(vesk_levels[i].max_frame_mbs, 0);
}

// A context with a chosen level whose SPS is ready to be checked against that level.
struct LevelContext : Context
{
    LevelContext(int w, int h, int level) : Context(w, h)
    {
        p().level = level;
        // The highest range in the table. It is over the limit at the levels below 31, so tests
        // there get a range warning unless they set a smaller one.
        p().mvrange = 512;
        this->h->sps = this->h->sps_array;
    }
    int check()
    {
        // Filled again on each call, so a test can change a parameter and check once more with the
        // same context.
        vesk_sps_init(h->sps, 0, &p());
        return vesk_validate_levels(h.get(), 1);
    }
};

// A frame has 120 * 68 = 8160 macroblocks, and 8160 * 30000 / 1001 is 244555. That is just under
// the 245760 of level 4 and over the 216000 of level 3.2, whose frame size limit of 5120 is
// exceeded too.
TEST(Levels, MacroblockRateOf1080pAtNtscRate)
{
    LevelContext c(1920, 1080, 40);
    c.p().fps_num = 30000;
    c.p().fps_den = 1001;
    EXPECT_EQ(c.check(), 0) << c.all_log();
    EXPECT_TRUE(c.log.empty());

    LevelContext d(1920, 1080, 32);
    d.p().fps_num = 30000;
    d.p().fps_den = 1001;
    EXPECT_EQ(d.check(), 1);
    EXPECT_TRUE(d.logged(VESK_LOG_WARNING, "MB rate (244555) > level limit (216000)\n")) << d.all_log();
    EXPECT_TRUE(d.logged(VESK_LOG_WARNING, "frame MB size (120x68) > level limit (5120)\n")) << d.all_log();
}

// Each row must draw its own warning with the exact numbers. Other limits may be exceeded as well,
// so the log is searched for one message and not compared as a whole.
TEST(Levels, EachViolationWarns)
{
    struct Case
    {
        const char *name;
        // The width matters apart from the area: 264 * 2 = 528 macroblocks are far below 8704, but
        // H.264 limits each side to the square root of 8 * 8704, about 263.9, and 264 is just over
        // it.
        int w, h, level;
        void (*set)(vesk_param_t &);
        // The buffer case counts 8160 * 384 = 3133440 bytes for a frame: 16 of them are 50135040,
        // and 12582912 has room for 4. For the rate case, High may use 5/4 of the table value, so
        // 10000 becomes 12500, while Main stays at 10000.
        const char *warning;
    } cases[] = {
        { "frame size", 1920, 1088, 31, [](vesk_param_t &) {}, "frame MB size (120x68) > level limit (3600)\n" },
        { "too wide for its area", 4224, 32, 42, [](vesk_param_t &) {}, "frame MB size (264x2) > level limit (8704)\n" },
        { "dpb", 1920, 1080, 40, [](vesk_param_t &p) { p.ref = 16; },
          "DPB size (16 frames, 50135040 bytes) > level limit (4 frames, 12582912 bytes)\n" },
        { "vbv rate high profile", 640, 480, 30, [](vesk_param_t &p) { p.rc.vbv_maxrate = 12501; },
          "VBV bitrate (12501) > level limit (12500)\n" },
        { "vbv buffer main profile", 640, 480, 30, [](vesk_param_t &p) { p.transform_8x8 = 0; p.rc.vbv_bufsize = 10001; },
          "VBV buffer (10001) > level limit (10000)\n" },
        { "mv range", 640, 480, 30, [](vesk_param_t &p) { p.mvrange = 257; }, "MV range (257) > level limit (256)\n" },
        { "interlaced", 640, 480, 20, [](vesk_param_t &p) { p.interlaced = 1; }, "interlaced (1) > level limit (0)\n" },
        { "fake interlaced", 640, 480, 42, [](vesk_param_t &p) { p.fake_interlaced = 1; }, "fake interlaced (1) > level limit (0)\n" },
        { "unknown level", 64, 64, 35, [](vesk_param_t &) {}, "frame MB size (4x4) > level limit (0)\n" },
    };
    for (auto &cs : cases) {
        LevelContext c(cs.w, cs.h, cs.level);
        // One frame per second keeps the macroblock rate far below the limits, so it does not add
        // to the violations.
        c.p().fps_num = 1;
        c.p().fps_den = 1;
        cs.set(c.p());
        SCOPED_TRACE(cs.name);
        EXPECT_EQ(c.check(), 1);
        EXPECT_TRUE(c.logged(VESK_LOG_WARNING, cs.warning)) << c.all_log();
    }

    // Level 1b: its own row, 128 kbit/s (times 5/4 for High)
    LevelContext b(176, 144, 9);
    // Brings the profile down to Main. With High the limit would be 128 * 5 / 4 = 160 and a rate
    // of 129 would pass.
    b.p().transform_8x8 = 0;
    // 11 * 9 = 99 macroblocks at 15 frames per second are 1485, exactly the limit. The values
    // below sit on their limits too, which shows that a limit itself is still allowed.
    b.p().fps_num = 15;
    b.p().rc.vbv_maxrate = 128;
    b.p().rc.vbv_bufsize = 350;
    b.p().mvrange = 64;
    EXPECT_EQ(b.check(), 0) << b.all_log();
    b.p().rc.vbv_maxrate = 129;
    EXPECT_EQ(b.check(), 1);
    // Main codes level 1b as 11, but the limit applied was that of 1b: the level 1.1 row allows
    // 192 and would have accepted 129.
    EXPECT_EQ(b.h->sps->level_idc, 11);
}

// ---- SEI ----

std::vector<uint8_t> bytes_written(const Written &w, const vesk_bitwriter_t &s)
{
    // The end comes from the writer, not from w.size, so s must have been set up on the buffer of
    // this same w.
    return std::vector<uint8_t>(w.buf, w.buf + (s.p - w.buf));
}

// Type and size are each coded as a run of 0xFF bytes worth 255 apiece and a last byte below 255.
// 300 is 255 + 45, so FF 2D, and 255 needs a closing 00, since FF alone would announce another
// byte.
TEST(Sei, PayloadTypeAndSizeCoding)
{
    struct Case
    {
        int type, size;
        std::vector<uint8_t> head;
    } cases[] = {
        { 5, 300, { 0x05, 0xFF, 0x2D } },
        { 5, 254, { 0x05, 0xFE } },
        { 5, 255, { 0x05, 0xFF, 0x00 } },
        { 256, 0, { 0xFF, 0x01, 0x00 } },
        { 0, 510, { 0x00, 0xFF, 0xFF, 0x00 } },
    };
    for (auto &c : cases) {
        Written w;
        vesk_bitwriter_t s;
        vesk_bitwriter_init(&s, w.buf, sizeof(w.buf));
        std::vector<uint8_t> payload(c.size, 0x5A);
        ASSERT_EQ(vesk_sei_write(&s, payload.data(), c.size, c.type), 0);
        std::vector<uint8_t> out = bytes_written(w, s);
        std::vector<uint8_t> expect = c.head;
        expect.insert(expect.end(), payload.begin(), payload.end());
        // The payload ends on a byte boundary, so the stop bit and its zeros form a byte of their
        // own.
        expect.push_back(0x80);
        EXPECT_EQ(out, expect) << "type " << c.type << " size " << c.size;
    }
}

TEST(Sei, RefusesAPayloadThatDoesNotFit)
{
    Written w;
    // A pattern the payload byte 0x5A cannot be mistaken for, so that any write past the announced
    // end shows up.
    memset(w.buf, 0xCC, sizeof(w.buf));
    vesk_bitwriter_t s;
    vesk_bitwriter_init(&s, w.buf, 100);
    std::vector<uint8_t> payload(300, 0x5A);
    EXPECT_EQ(vesk_sei_write(&s, payload.data(), 300, 5), -1);
    // With 2 bytes of head and 1 at the end, 91 would make 94 of the 100 bytes, yet it is refused:
    // the writer wants ten bytes beyond the payload, and 90 is the most it takes.
    EXPECT_EQ(vesk_sei_write(&s, payload.data(), 91, 5), -1);
    for (size_t i = 100; i < sizeof(w.buf); i++)
        ASSERT_EQ(w.buf[i], 0xCC) << "written past the end at " << i;
    // The same writer is used after two refusals, so a failed call must not have moved it forward;
    // otherwise this payload would no longer fit.
    EXPECT_EQ(vesk_sei_write(&s, payload.data(), 90, 5), 0);
    for (size_t i = 100; i < sizeof(w.buf); i++)
        ASSERT_EQ(w.buf[i], 0xCC) << "written past the end at " << i;
    EXPECT_EQ(vesk_sei_write(&s, nullptr, 4, 5), -1);
    EXPECT_EQ(vesk_sei_write(&s, payload.data(), -1, 5), -1);

    Context c;
    vesk_bitwriter_init(&s, w.buf, 20);
    EXPECT_EQ(vesk_filler_write(c.h.get(), &s, 100), -1);
}

// A context with a filled SPS and a writer ready for one message. The tests switch on single SPS
// fields afterwards, because those decide which elements a message has. The writer points into
// this object's own buffer, so a copy of the object would still write into the original.
struct SeiContext : Context
{
    Written w;
    vesk_bitwriter_t s;
    SeiContext()
    {
        h->sps = h->sps_array;
        vesk_sps_init(h->sps, 0, &p());
        vesk_bitwriter_init(&s, w.buf, sizeof(w.buf));
    }
    std::vector<uint8_t> out() const { return bytes_written(w, s); }
};

TEST(Sei, OwnPayloads)
{
    {
        SeiContext c;
        // recovery_frame_cnt ue(5) = 00110, exact match 1, broken link 0, 00; then 1000000
        ASSERT_EQ(vesk_sei_recovery_point_write(c.h.get(), &c.s, 5), 0);
        // The first two bytes are the payload type and size, and the last is the stop bit after
        // the message. A payload that ends inside a byte is filled up with a 1 and zeros.
        EXPECT_EQ(c.out(), (std::vector<uint8_t>{ 0x06, 0x02, 0x34, 0x40, 0x80 }));
    }
    {
        SeiContext c;
        // Without an HRD there are no delays in the message. The structure argument is one higher
        // than the coded value, so 4 is written as 3.
        c.h->sps->vui.pic_struct_present_flag = 1;
        // pic_struct 3 (top-bottom), two clock_timestamp_flag zeros, alignment 10
        ASSERT_EQ(vesk_sei_pic_timing_write_values(c.h.get(), &c.s, 0, 0, 4), 0);
        EXPECT_EQ(c.out(), (std::vector<uint8_t>{ 0x01, 0x01, 0x32, 0x80 }));
    }
    {
        SeiContext c;
        auto &vui = c.h->sps->vui;
        vui.pic_struct_present_flag = 1;
        vui.nal_hrd_parameters_present_flag = 1;
        vui.hrd.cpb_removal_delay_length = 1;
        vui.hrd.dpb_output_delay_length = 1;
        // Subtracted from the removal delay before writing. The result has to fit the field, which
        // is a single bit here.
        c.h->i_cpb_delay_pir_offset = 6;
        // delay 7 - 6 = 1, output 0, pic_struct 3, 00: a whole byte, so no alignment bits
        ASSERT_EQ(vesk_sei_pic_timing_write_values(c.h.get(), &c.s, 7, 0, 4), 0);
        EXPECT_EQ(c.out(), (std::vector<uint8_t>{ 0x01, 0x01, 0x8C, 0x80 }));
    }
    {
        SeiContext c;
        auto &vui = c.h->sps->vui;
        vui.pic_struct_present_flag = 1;
        vui.nal_hrd_parameters_present_flag = 1;
        vui.hrd.cpb_removal_delay_length = 4;
        vui.hrd.dpb_output_delay_length = 3;
        // Unlike the calls above, the writer is given no values and takes them from h->fenc. The
        // frame lives on the stack, so the pointer holds only until this block ends.
        vesk_frame_t fenc{};
        fenc.i_cpb_delay = 9;
        fenc.i_dpb_output_delay = 5;
        fenc.i_pic_struct = 1;
        c.h->fenc = &fenc;
        c.h->i_cpb_delay_pir_offset = 2;
        // the coded frame's values: delay 9 - 2 = 0111, output 101, pic_struct 0000, one flag 0, then 1000
        ASSERT_EQ(vesk_sei_pic_timing_write(c.h.get(), &c.s), 0);
        EXPECT_EQ(c.out(), (std::vector<uint8_t>{ 0x01, 0x02, 0x7A, 0x08, 0x80 }));
    }
    {
        SeiContext c;
        c.h->sps->vui.pic_struct_present_flag = 1;
        // triple frame: pic_struct 8 and three flags: 1000 000, then 1
        ASSERT_EQ(vesk_sei_pic_timing_write_values(c.h.get(), &c.s, 0, 0, 9), 0);
        EXPECT_EQ(c.out(), (std::vector<uint8_t>{ 0x01, 0x01, 0x81, 0x80 }));
    }
    {
        SeiContext c;
        c.h->sps->i_id = 3;
        auto &vui = c.h->sps->vui;
        vui.nal_hrd_parameters_present_flag = 1;
        // Each of the two values takes 24 bits. With 5 bits for the id that makes 53, and 3
        // alignment bits fill 7 bytes.
        vui.hrd.initial_cpb_removal_delay_length = 24;
        c.h->initial_cpb_removal_delay = 0x123456;
        c.h->initial_cpb_removal_delay_offset = 0xABCDEF;
        // ue(3) = 00100, then the two 24-bit values, then 100
        ASSERT_EQ(vesk_sei_buffering_period_write(c.h.get(), &c.s), 0);
        std::vector<uint8_t> out = c.out();
        ASSERT_EQ(out.size(), 10u);
        EXPECT_EQ(out[0], 0x00);
        EXPECT_EQ(out[1], 7);
        BitReader r(out.data() + 2, 7);
        EXPECT_EQ(r.ue(), 3u);
        EXPECT_EQ(r.u(24), 0x123456u);
        EXPECT_EQ(r.u(24), 0xABCDEFu);
        EXPECT_EQ(r.u(3), 4u);
        EXPECT_EQ(out[9], 0x80);
    }
    {
        SeiContext c;
        // Without an HRD only the SPS id is left: id 0 is a single 1 bit, and the alignment
        // 1000000 completes the byte 0xC0.
        ASSERT_EQ(vesk_sei_buffering_period_write(c.h.get(), &c.s), 0);
        EXPECT_EQ(c.out(), (std::vector<uint8_t>{ 0x00, 0x01, 0xC0, 0x80 }));
    }
    {
        SeiContext c;
        // Filler data is not an SEI message, so there is no type or size in front, just the 0xFF
        // bytes and the stop bit.
        ASSERT_EQ(vesk_filler_write(c.h.get(), &c.s, 3), 0);
        EXPECT_EQ(c.out(), (std::vector<uint8_t>{ 0xFF, 0xFF, 0xFF, 0x80 }));
    }
}

TEST(Sei, UserDataCarriesTheOptionsString)
{
    Context c(1280, 720);
    // The text lists the settings in force, so the parameters are validated first, as they would
    // be when an encoder is opened.
    ASSERT_EQ(vesk_encoder_validate_parameters(c.h.get()), 0) << c.all_log();
    Written w;
    vesk_bitwriter_t s;
    vesk_bitwriter_init(&s, w.buf, sizeof(w.buf));
    ASSERT_EQ(vesk_sei_version_write(c.h.get(), &s), 0);
    std::vector<uint8_t> out = bytes_written(w, s);

    ASSERT_GT(out.size(), 20u);
    EXPECT_EQ(out[0], 5);
    // Decodes the size the way a decoder would; afterwards i is the index of the first payload
    // byte.
    size_t i = 1, size = 0;
    while (out[i] == 0xFF)
        size += 255, i++;
    size += out[i++];
    ASSERT_EQ(out.size(), i + size + 1);
    EXPECT_EQ(out.back(), 0x80);
    for (int k = 0; k < 16; k++)
        EXPECT_NE(out[i + k], 0) << "uuid byte " << k;
    const char *text = (const char *)&out[i + 16];
    // The payload is a 16-byte identifier, the text and one zero byte, hence 17. An earlier zero
    // in the text would make strlen shorter and fail here.
    ASSERT_EQ(strlen(text), size - 17); // the zero byte ends the payload
    std::string t(text);
    EXPECT_EQ(t.rfind("vesk - core 110 r", 0), 0u) << t;
    EXPECT_NE(t.find(" - H.264/MPEG-4 AVC codec - "), std::string::npos);
    char *opts = vesk_param_options_string(c.h.get(), 0);
    ASSERT_NE(opts, nullptr);
    size_t at = t.find(" - options: ");
    ASSERT_NE(at, std::string::npos);
    // 12 is the length of the marker. The options have to run to the end of the text, with nothing
    // after them.
    EXPECT_EQ(t.substr(at + 12), opts);
    // The string belongs to the caller, so it is released here with the library's own function.
    vesk_free(opts);

    // the same identifier in every stream
    Written w2;
    // The head has the same length as before because the parameters are unchanged, so i still
    // marks the identifier in the second buffer.
    vesk_bitwriter_init(&s, w2.buf, sizeof(w2.buf));
    ASSERT_EQ(vesk_sei_version_write(c.h.get(), &s), 0);
    EXPECT_EQ(memcmp(w.buf + i, w2.buf + i, 16), 0);

    // no room: a failure, nothing written past the end
    Written small;
    memset(small.buf, 0xCC, sizeof(small.buf));
    // 200 bytes cannot hold the identifier, the version text and the options, so the call has to
    // fail.
    vesk_bitwriter_init(&s, small.buf, 200);
    EXPECT_EQ(vesk_sei_version_write(c.h.get(), &s), -1);
    for (size_t k = 200; k < sizeof(small.buf); k++)
        ASSERT_EQ(small.buf[k], 0xCC);
}

} // namespace
