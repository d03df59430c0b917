// Sequence and picture parameter sets, level limits and SEI messages.
#include "encoder/set.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/base.h"
#include "common/cqm.h"
#include "common/common.h"
#include "common/frame.h"
#include "common/param.h"
#include "common/revision.h"

// Builds the sequence and picture parameter sets from the encoder settings, checks them against
// the limits of the chosen level and writes them, together with SEI messages and filler, into a
// bit writer. vesk_sps_init has to run first: vesk_pps_init takes its id, and vesk_validate_levels
// and the SEI writers read the finished set through h->sps. The init functions decide every value,
// while the writers only follow the stored flags, so both sides must agree on what is present.
// Each writer realigns the stream, emits its fields in syntax order, then adds the trailing bits
// and flushes. The short SEI messages are first built in a local buffer, because their byte size
// has to precede them.
static constexpr auto zigzag4_t = vesk_zigzag_transposed<4>();
// Custom matrices are stored transposed by vesk_pps_init, so the scans that read the lists for
// writing are transposed too.
static constexpr auto zigzag8_t = vesk_zigzag_transposed<8>();

// The default lists in PPS order.
static const uint8_t *const cqm_jvt[6] = {vesk_cqm_jvt4i, vesk_cqm_jvt4p, vesk_cqm_jvt4i,
                                          vesk_cqm_jvt4p, vesk_cqm_jvt8i, vesk_cqm_jvt8p};

// ---- level limits ----

// H.264 Table A-1 (DPB in bytes), slice rate of Table A-4, restrictions of A.3.
const vesk_level_t vesk_levels[] = {
    {10, 1485, 99, 152064, 64, 175, 64, 64, 0, 2, 0, 0, 1},
    {9, 1485, 99, 152064, 128, 350, 64, 64, 0, 2, 0, 0, 1},  // 1b
    {11, 3000, 396, 345600, 192, 500, 128, 64, 0, 2, 0, 0, 1},
    {12, 6000, 396, 912384, 384, 1000, 128, 64, 0, 2, 0, 0, 1},
    {13, 11880, 396, 912384, 768, 2000, 128, 64, 0, 2, 0, 0, 1},
    {20, 11880, 396, 912384, 2000, 2000, 128, 64, 0, 2, 0, 0, 1},
    {21, 19800, 792, 1824768, 4000, 4000, 256, 64, 0, 2, 0, 0, 0},
    {22, 20250, 1620, 3110400, 4000, 4000, 256, 64, 0, 2, 0, 0, 0},
    {30, 40500, 1620, 3110400, 10000, 10000, 256, 32, 22, 2, 0, 1, 0},
    {31, 108000, 3600, 6912000, 14000, 14000, 512, 16, 60, 4, 1, 1, 0},
    {32, 216000, 5120, 7864320, 20000, 20000, 512, 16, 60, 4, 1, 1, 0},
    {40, 245760, 8192, 12582912, 20000, 25000, 512, 16, 60, 4, 1, 1, 0},
    {41, 245760, 8192, 12582912, 50000, 62500, 512, 16, 24, 2, 1, 1, 0},
    {42, 522240, 8704, 13369344, 50000, 62500, 512, 16, 24, 2, 1, 1, 1},
    {50, 589824, 22080, 42393600, 135000, 135000, 512, 16, 24, 2, 1, 1, 1},
    {51, 983040, 36864, 70778880, 240000, 240000, 512, 16, 24, 2, 1, 1, 1},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// ---- sequence parameter set ----

static int log2_above(int n, int from)
{
    // Finds the smallest v, not below from, with 1 << v greater than n, so that n itself still
    // fits in v bits: 9 from 4 gives 4, but 16 gives 5. The stop at 30 keeps the shift inside an
    // int.
    int v = from;
    while (v < 30 && (1 << v) <= n)
        v++;
    return v;
}

// The set is cleared first, so whatever is not assigned here is zero, including the HRD lengths
// and rates, which must be filled in before the set is written. The order matters: the profile
// feeds the constraint flags, the buffer size feeds the frame number range, and the final
// macroblock height feeds the cropping.
void vesk_sps_init(vesk_sps_t *sps, int i_id, const vesk_param_t *param)
{
    memset(sps, 0, sizeof(*sps));
    sps->i_id = i_id;
    // Rounded up to whole macroblocks: 1080 lines give 68 rows, and the surplus is cropped away
    // further down.
    sps->i_mb_width = (param->width + 15) / 16;
    sps->i_mb_height = (param->height + 15) / 16;

    // Constant QP 0 means lossless, which needs the transform bypass of profile 244. Otherwise the
    // lowest profile that has the requested tools is taken: 100 for the 8x8 transform or scaling
    // matrices, 77 for CABAC, B-frames, interlacing or weighted P prediction, else 66.
    if (param->rc.rc_method == VESK_RC_CQP && param->rc.qp == 0) {
        sps->profile_idc = 244;
        sps->qpprime_y_zero_transform_bypass_flag = 1;
    } else if (param->transform_8x8 || param->cqm_preset != VESK_CQM_FLAT)
        sps->profile_idc = 100;
    else if (param->cabac || param->bframes > 0 || param->interlaced || param->fake_interlaced || param->weightp > 0)
        sps->profile_idc = 77;
    else
        sps->profile_idc = 66;

    // A profile 66 stream sets both flags, and a profile 77 stream only the second.
    sps->constraint_set0_flag = sps->profile_idc == 66;
    sps->constraint_set1_flag = sps->profile_idc <= 77;
    sps->level_idc = param->level;
    // From profile 100 upwards level 9 is written as it is.
    if (param->level == 9 && sps->profile_idc <= 77) {
        // Level 1b in Baseline and Main is level 1.1 with constraint_set3_flag.
        sps->level_idc = 11;
        sps->constraint_set3_flag = 1;
    }

    // Pyramids hold back one more frame than plain B-frames, because a B-frame is itself a
    // reference for others.
    sps->vui.num_reorder_frames = param->b_pyramid ? 2 : param->bframes > 0 ? 1 : 0;
    int dpb = std::max(param->ref, param->dpb_size);
    // The buffer has to hold the reordered frames and one more, or four with a pyramid. With one
    // reference, a dpb_size of at most 2 and plain B-frames this gives 1 + 1 = 2.
    dpb = std::max(dpb, param->b_pyramid ? 4 : 1 + sps->vui.num_reorder_frames);
    // 16 frames is the most H.264 allows.
    sps->vui.max_dec_frame_buffering = std::min(16, dpb);
    // A strict pyramid gives up one reference, leaving one frame of the buffer that is not used
    // for prediction.
    sps->num_ref_frames = sps->vui.max_dec_frame_buffering - (param->b_pyramid == VESK_B_PYRAMID_STRICT);
    // With a key frame interval of 1 no frame predicts from another, so nothing has to be kept.
    if (param->keyint == 1) {
        sps->num_ref_frames = 0;
        sps->vui.max_dec_frame_buffering = 0;
    }

    // frame_num must not wrap within the frames still held. A pyramid doubles the distance, since
    // its B-frames may be references and advance the counter too: a buffer of 4 gives 2 * 4 + 1 =
    // 9, which fits the minimum of 4 bits.
    int max_frame_num = (param->b_pyramid ? 2 : 1) * sps->vui.max_dec_frame_buffering + 1;
    // A refresh wave runs over many frames, at most the key frame interval or the picture width in
    // macroblocks less one, and the counter has to span it as well.
    if (param->intra_refresh)
        max_frame_num = std::max(max_frame_num, param->bframes + std::min(param->keyint, sps->i_mb_width - 1));
    sps->log2_max_frame_num = log2_above(max_frame_num, 4);

    // Type 2 derives the output order from the decoding order and costs no bits in the slices, but
    // it cannot reorder, so B-frames need type 0. Three B-frames without a pyramid give 4 * 3 + 8
    // = 20, hence 5 bits.
    if (param->bframes > 0) {
        sps->pic_order_cnt_type = 0;
        int max_poc = (4 * param->bframes + 8) * (param->b_pyramid ? 2 : 1);
        sps->log2_max_pic_order_cnt_lsb = log2_above(max_poc, 4);
    } else
        sps->pic_order_cnt_type = 2;

    sps->gaps_in_frame_num_value_allowed_flag = 0;
    // H.264 requires this flag whenever frame_mbs_only_flag is 0; here it is set in both cases.
    sps->direct_8x8_inference_flag = 1;
    sps->vui_parameters_present_flag = 1;

    sps->frame_mbs_only_flag = !(param->interlaced || param->fake_interlaced);
    // Field coding works on pairs of macroblock rows, so the height must be even: 720 lines give
    // 45 rows, raised to 46. This has to happen before the bottom crop is computed.
    if (!sps->frame_mbs_only_flag)
        sps->i_mb_height = (sps->i_mb_height + 1) & ~1;
    // Fake interlacing uses the interlaced syntax but does not switch on adaptive field
    // macroblocks.
    sps->mb_adaptive_frame_field_flag = param->interlaced;

    sps->crop.left = (int)param->crop_left;
    sps->crop.top = (int)param->crop_top;
    // The padding is added to the crop the user asked for. For 1080 lines without one, the bottom
    // crop is 16 * 68 - 1080 = 8.
    sps->crop.right = 16 * sps->i_mb_width + (int)param->crop_right - param->width;
    sps->crop.bottom = 16 * sps->i_mb_height + (int)param->crop_bottom - param->height;
    // Vertical crop counts field lines in field coding. Together with the division in
    // vesk_sps_write, a crop of 8 lines is written as 2 instead of 4.
    if (!sps->frame_mbs_only_flag) {
        sps->crop.top /= 2;
        sps->crop.bottom /= 2;
    }
    sps->frame_cropping_flag = sps->crop.left || sps->crop.right || sps->crop.top || sps->crop.bottom;

    // A ratio whose parts do not fit their 16-bit fields is left out rather than written wrapped.
    sps->vui.aspect_ratio_info_present_flag =
        param->sar_width > 0 && param->sar_height > 0 && param->sar_width <= 65535 && param->sar_height <= 65535;
    if (sps->vui.aspect_ratio_info_present_flag) {
        sps->vui.sar_width = param->sar_width;
        sps->vui.sar_height = param->sar_height;
    }
    // 0 leaves the information out, 2 marks overscan as appropriate, and other values mark it as
    // not appropriate.
    sps->vui.overscan_info_present_flag = param->overscan != 0;
    sps->vui.overscan_appropriate_flag = param->overscan == 2;

    // Codes outside their tables fall back to "unspecified" so that every field fits its width.
    sps->vui.video_format = param->videoformat >= 0 && param->videoformat < 5 ? param->videoformat : 5;
    sps->vui.video_full_range_flag = param->fullrange != 0;
    sps->vui.colour_primaries = param->colorprim >= 0 && param->colorprim < 10 ? param->colorprim : 2;
    sps->vui.transfer_characteristics = param->transfer >= 0 && param->transfer < 12 ? param->transfer : 2;
    sps->vui.matrix_coefficients = param->colormatrix >= 0 && param->colormatrix < 10 ? param->colormatrix : 2;
    // 2 is the code for "unspecified", so the three colour fields are sent only if at least one of
    // them says something.
    sps->vui.colour_description_present_flag =
        sps->vui.colour_primaries != 2 || sps->vui.transfer_characteristics != 2 || sps->vui.matrix_coefficients != 2;
    sps->vui.video_signal_type_present_flag =
        sps->vui.video_format < 5 || sps->vui.video_full_range_flag || sps->vui.colour_description_present_flag;

    // Position 0 is what a decoder assumes without the field, so it is left out, and invalid
    // values are treated the same way.
    int chromaloc = param->chromaloc >= 0 && param->chromaloc <= 5 ? param->chromaloc : 0;
    sps->vui.chroma_loc_info_present_flag = chromaloc != 0;
    sps->vui.chroma_sample_loc_type_top_field = chromaloc;
    sps->vui.chroma_sample_loc_type_bottom_field = chromaloc;

    sps->vui.timing_info_present_flag = param->timebase_num && param->timebase_den;
    if (sps->vui.timing_info_present_flag) {
        sps->vui.num_units_in_tick = param->timebase_num;
        // H.264 counts two ticks per frame, one per field, so the scale is doubled: a time base of
        // 1/25 is written as 1 and 50, which is 25 frames per second.
        sps->vui.time_scale = 2 * param->timebase_den;
        sps->vui.fixed_frame_rate_flag = !param->vfr_input;
    }

    // Only the NAL variant of the HRD is ever signalled. The flag alone is set here, not the
    // values in vui.hrd.
    sps->vui.nal_hrd_parameters_present_flag = param->nal_hrd != 0;
    sps->vui.vcl_hrd_parameters_present_flag = 0;
    sps->vui.pic_struct_present_flag = param->pic_struct != 0;

    sps->vui.bitstream_restriction_flag = 1;
    sps->vui.motion_vectors_over_pic_boundaries_flag = 1;
    // Zero means that no limit is stated, for this field and the next.
    sps->vui.max_bytes_per_pic_denom = 0;
    sps->vui.max_bits_per_mb_denom = 0;
    // The range is converted to quarter pixels and then to a bit length. Subtracting 1 keeps exact
    // powers of two from taking an extra bit: 512 pixels are 2048 quarter pixels, and log2 of 2047
    // rounds down to 10, so the length is 11. A range of zero or less gives 1.
    int mv4 = 4 * param->mvrange;
    int mvlen = mv4 <= 0 ? 1 : (int)std::floor(std::log2((float)(mv4 - 1))) + 1;
    sps->vui.log2_max_mv_length_horizontal = mvlen;
    sps->vui.log2_max_mv_length_vertical = mvlen;
}

// A field of n bits; n is held to 1..32 and the value masked, so a length that rate control
// has not filled in cannot spill into the neighbouring fields.
static void write_field(vesk_bitwriter_t *s, int n, uint32_t v)
{
    n = std::min(std::max(n, 1), 32);
    // Shifting a 32-bit value by 32 is undefined, so the full width passes through without a mask.
    vesk_bitwriter_write(s, n, n == 32 ? v : v & ((1u << n) - 1));
}

// H.264 Table E-1, aspect_ratio_idc 1..13.
static constexpr int sar_table[13][2] = {{1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11},
                                         {32, 11}, {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}};

// Decoders find each field only by its position, so the order and the conditions here are fixed by
// the H.264 syntax. A flag that is written as 1 must be followed by its group and a 0 by nothing.
// If the HRD is signalled, its values must have been filled in by now.
void vesk_sps_write(vesk_bitwriter_t *s, const vesk_sps_t *sps)
{
    vesk_bitwriter_realign(s);
    vesk_bitwriter_write(s, 8, (uint32_t)sps->profile_idc);
    vesk_bitwriter_write1(s, sps->constraint_set0_flag);
    vesk_bitwriter_write1(s, sps->constraint_set1_flag);
    vesk_bitwriter_write1(s, sps->constraint_set2_flag);
    vesk_bitwriter_write1(s, sps->constraint_set3_flag);
    // The remaining constraint flags and the reserved bits, which complete the byte before the
    // level.
    vesk_bitwriter_write(s, 4, 0);
    write_field(s, 8, (uint32_t)sps->level_idc);
    vesk_bitwriter_write_ue(s, sps->i_id);

    // These fields exist only in the High family of profiles; a Baseline or Main decoder would
    // misread everything after them.
    if (sps->profile_idc >= 100) {
        vesk_bitwriter_write_ue(s, 1);  // chroma_format_idc 4:2:0
        vesk_bitwriter_write_ue(s, 0);  // bit_depth_luma_minus8
        vesk_bitwriter_write_ue(s, 0);  // bit_depth_chroma_minus8
        vesk_bitwriter_write1(s, sps->qpprime_y_zero_transform_bypass_flag);
        vesk_bitwriter_write1(s, 0);  // matrices travel in the PPS only
    }

    // Stored as an excess over 4, which is why vesk_sps_init never picks fewer than 4 bits; the
    // same goes for the picture order count below.
    vesk_bitwriter_write_ue(s, sps->log2_max_frame_num - 4);
    vesk_bitwriter_write_ue(s, sps->pic_order_cnt_type);
    if (sps->pic_order_cnt_type == 0)
        vesk_bitwriter_write_ue(s, sps->log2_max_pic_order_cnt_lsb - 4);
    else if (sps->pic_order_cnt_type == 1) {
        // vesk_sps_init chooses only types 0 and 2, so this branch serves sets that were filled in
        // another way.
        vesk_bitwriter_write1(s, sps->delta_pic_order_always_zero_flag);
        vesk_bitwriter_write_se(s, sps->offset_for_non_ref_pic);
        vesk_bitwriter_write_se(s, sps->offset_for_top_to_bottom_field);
        vesk_bitwriter_write_ue(s, sps->num_ref_frames_in_pic_order_cnt_cycle);
        for (int i = 0; i < sps->num_ref_frames_in_pic_order_cnt_cycle && i < 256; i++)
            vesk_bitwriter_write_se(s, sps->offset_for_ref_frame[i]);
    }
    vesk_bitwriter_write_ue(s, sps->num_ref_frames);
    vesk_bitwriter_write1(s, sps->gaps_in_frame_num_value_allowed_flag);
    vesk_bitwriter_write_ue(s, sps->i_mb_width - 1);
    // Without frame_mbs_only_flag the height is given in units of two macroblock rows: 46 rows are
    // 23 units, written as 22.
    vesk_bitwriter_write_ue(s, (sps->frame_mbs_only_flag ? sps->i_mb_height : sps->i_mb_height >> 1) - 1);
    vesk_bitwriter_write1(s, sps->frame_mbs_only_flag);
    if (!sps->frame_mbs_only_flag)
        vesk_bitwriter_write1(s, sps->mb_adaptive_frame_field_flag);
    vesk_bitwriter_write1(s, sps->direct_8x8_inference_flag);

    vesk_bitwriter_write1(s, sps->frame_cropping_flag);
    if (sps->frame_cropping_flag) {
        // 4:2:0 crop units are two pixels (two field lines for top and bottom in field coding).
        vesk_bitwriter_write_ue(s, sps->crop.left / 2);
        vesk_bitwriter_write_ue(s, sps->crop.right / 2);
        vesk_bitwriter_write_ue(s, sps->crop.top / 2);
        vesk_bitwriter_write_ue(s, sps->crop.bottom / 2);
    }

    vesk_bitwriter_write1(s, sps->vui_parameters_present_flag);
    if (sps->vui_parameters_present_flag) {
        const auto &vui = sps->vui;
        vesk_bitwriter_write1(s, vui.aspect_ratio_info_present_flag);
        if (vui.aspect_ratio_info_present_flag) {
            // 255 announces an explicit ratio. The table is compared by cross-multiplication, so
            // ratios that are not reduced match as well: 24:22 equals 12:11, since 12 * 22 = 11 *
            // 24, and is sent as code 2.
            int idc = 255;
            for (int i = 0; i < 13; i++)
                if ((int64_t)sar_table[i][0] * vui.sar_height == (int64_t)sar_table[i][1] * vui.sar_width) {
                    idc = i + 1;
                    break;
                }
            vesk_bitwriter_write(s, 8, (uint32_t)idc);
            if (idc == 255) {
                vesk_bitwriter_write(s, 16, (uint32_t)vui.sar_width);
                vesk_bitwriter_write(s, 16, (uint32_t)vui.sar_height);
            }
        }

        vesk_bitwriter_write1(s, vui.overscan_info_present_flag);
        if (vui.overscan_info_present_flag)
            vesk_bitwriter_write1(s, vui.overscan_appropriate_flag);

        vesk_bitwriter_write1(s, vui.video_signal_type_present_flag);
        if (vui.video_signal_type_present_flag) {
            vesk_bitwriter_write(s, 3, (uint32_t)vui.video_format);
            vesk_bitwriter_write1(s, vui.video_full_range_flag);
            vesk_bitwriter_write1(s, vui.colour_description_present_flag);
            if (vui.colour_description_present_flag) {
                vesk_bitwriter_write(s, 8, (uint32_t)vui.colour_primaries);
                vesk_bitwriter_write(s, 8, (uint32_t)vui.transfer_characteristics);
                vesk_bitwriter_write(s, 8, (uint32_t)vui.matrix_coefficients);
            }
        }

        vesk_bitwriter_write1(s, vui.chroma_loc_info_present_flag);
        if (vui.chroma_loc_info_present_flag) {
            vesk_bitwriter_write_ue(s, vui.chroma_sample_loc_type_top_field);
            vesk_bitwriter_write_ue(s, vui.chroma_sample_loc_type_bottom_field);
        }

        vesk_bitwriter_write1(s, vui.timing_info_present_flag);
        if (vui.timing_info_present_flag) {
            vesk_bitwriter_write32(s, vui.num_units_in_tick);
            vesk_bitwriter_write32(s, vui.time_scale);
            vesk_bitwriter_write1(s, vui.fixed_frame_rate_flag);
        }

        vesk_bitwriter_write1(s, vui.nal_hrd_parameters_present_flag);
        if (vui.nal_hrd_parameters_present_flag) {
            const auto &hrd = vui.hrd;
            // Counts and values are sent less one. Raising them to at least 1 first keeps an unset
            // 0 from turning into a huge unsigned number.
            vesk_bitwriter_write_ue(s, (uint32_t)std::max(hrd.cpb_cnt, 1) - 1);
            write_field(s, 4, (uint32_t)hrd.bit_rate_scale);
            write_field(s, 4, (uint32_t)hrd.cpb_size_scale);
            vesk_bitwriter_write_ue(s, (uint32_t)std::max(hrd.bit_rate_value, 1) - 1);
            vesk_bitwriter_write_ue(s, (uint32_t)std::max(hrd.cpb_size_value, 1) - 1);
            vesk_bitwriter_write1(s, hrd.cbr_flag != 0);
            // The five-bit fields hold the length less one, so 24 is sent as 23. The clamp to
            // 1..32 is the one write_field applies when the SEI messages use the same lengths; the
            // two must stay equal, or a decoder would read the delays at the wrong width.
            write_field(s, 5, (uint32_t)vesk_clip3(hrd.initial_cpb_removal_delay_length, 1, 32) - 1);
            write_field(s, 5, (uint32_t)vesk_clip3(hrd.cpb_removal_delay_length, 1, 32) - 1);
            write_field(s, 5, (uint32_t)vesk_clip3(hrd.dpb_output_delay_length, 1, 32) - 1);
            // This length is sent as it is, without subtracting one, so 0 is a valid value.
            write_field(s, 5, (uint32_t)vesk_clip3(hrd.time_offset_length, 0, 31));
        }
        vesk_bitwriter_write1(s, vui.vcl_hrd_parameters_present_flag);
        if (vui.nal_hrd_parameters_present_flag || vui.vcl_hrd_parameters_present_flag)
            vesk_bitwriter_write1(s, 0);  // low_delay_hrd_flag

        vesk_bitwriter_write1(s, vui.pic_struct_present_flag);
        vesk_bitwriter_write1(s, vui.bitstream_restriction_flag);
        if (vui.bitstream_restriction_flag) {
            vesk_bitwriter_write1(s, vui.motion_vectors_over_pic_boundaries_flag);
            vesk_bitwriter_write_ue(s, vui.max_bytes_per_pic_denom);
            vesk_bitwriter_write_ue(s, vui.max_bits_per_mb_denom);
            vesk_bitwriter_write_ue(s, vui.log2_max_mv_length_horizontal);
            vesk_bitwriter_write_ue(s, vui.log2_max_mv_length_vertical);
            vesk_bitwriter_write_ue(s, vui.num_reorder_frames);
            vesk_bitwriter_write_ue(s, vui.max_dec_frame_buffering);
        }
    }

    vesk_bitwriter_rbsp_trailing(s);
    vesk_bitwriter_flush(s);
}

// ---- picture parameter set ----

void vesk_matrix_transpose(uint8_t *matrix, int n)
{
    // Works in place. The inner loop stays below the diagonal so that each pair is swapped once; a
    // full square would swap everything back.
    for (int i = 0; i < n; i++)
        for (int j = 0; j < i; j++)
            std::swap(matrix[i * n + j], matrix[j * n + i]);
}

// The settings are not const for a reason: custom matrices are transposed inside param, and the
// picture set then points at them. param must therefore outlive pps, and a second call on the same
// param would turn the matrices back.
void vesk_pps_init(vesk_pps_t *pps, int i_id, vesk_param_t *param, const vesk_sps_t *sps)
{
    memset(pps, 0, sizeof(*pps));
    pps->i_id = i_id;
    pps->i_sps_id = sps->i_id;
    pps->entropy_coding_mode_flag = param->cabac;
    pps->bottom_field_pic_order_in_frame_present_flag = param->interlaced;
    pps->num_slice_groups = 1;
    // These are only defaults for the number of references. List 1 starts from a single one.
    pps->num_ref_idx_l0_default_active = param->ref;
    pps->num_ref_idx_l1_default_active = 1;
    pps->weighted_pred_flag = param->weightp > 0;
    // 2 selects implicit weights, which the decoder derives from the distances between pictures,
    // so no weights are sent for B-frames.
    pps->weighted_bipred_idc = param->weightb ? 2 : 0;
    // Slices send their QP as a difference from this value. Average bit rate control has no fixed
    // QP to start from and takes 26, the middle of the scale; other methods start from the
    // configured one.
    pps->pic_init_qp = param->rc.rc_method == VESK_RC_ABR ? 26 : param->rc.qp;
    pps->pic_init_qs = 26;
    pps->chroma_qp_index_offset = param->chroma_qp_offset;
    pps->deblocking_filter_control_present_flag = 1;
    pps->constrained_intra_pred_flag = param->constrained_intra;
    pps->redundant_pic_cnt_present_flag = 0;
    pps->transform_8x8_mode_flag = param->transform_8x8 != 0;
    pps->cqm_preset = param->cqm_preset;

    switch (pps->cqm_preset) {
    default:
        pps->cqm_preset = VESK_CQM_FLAT;  // validation allows no other value; never leave the lists unset
        [[fallthrough]];
    case VESK_CQM_FLAT:
        // Equal entries of 16 leave every coefficient with the same weight.
        for (int i = 0; i < 6; i++)
            pps->scaling_list[i] = vesk_cqm_flat16;
        break;
    case VESK_CQM_JVT:
        for (int i = 0; i < 6; i++)
            pps->scaling_list[i] = cqm_jvt[i];
        break;
    case VESK_CQM_CUSTOM: {
        vesk_matrix_transpose(param->cqm4iy, 4);
        vesk_matrix_transpose(param->cqm4py, 4);
        vesk_matrix_transpose(param->cqm4ic, 4);
        vesk_matrix_transpose(param->cqm4pc, 4);
        vesk_matrix_transpose(param->cqm8i, 8);
        vesk_matrix_transpose(param->cqm8p, 8);
        // The same order as cqm_jvt, so that index i names the same kind of list in both: four 4x4
        // lists, then two 8x8 lists.
        const uint8_t *lists[6] = {param->cqm4iy, param->cqm4py, param->cqm4ic,
                                   param->cqm4pc, param->cqm8i,  param->cqm8p};
        for (int i = 0; i < 6; i++) {
            int size = i < 4 ? 16 : 64;
            // A zero entry cannot be transmitted, since a next scale of 0 is a signal in the
            // syntax, so a list containing one is replaced by the default list as a whole.
            pps->scaling_list[i] = memchr(lists[i], 0, size) ? cqm_jvt[i] : lists[i];
        }
        break;
    }
    }
}

// Length in bits of v as a signed Exp-Golomb code. Positive v maps to 2v and the rest to 1 - 2v;
// the code takes twice the position of the top bit plus one. For -8 the value is 17, its top bit
// is bit 4, and the length is 9; for 0 it is 1.
static int se_size(int v)
{
    uint32_t c = v > 0 ? 2u * (uint32_t)v : 1u - 2u * (uint32_t)v;
    int k = 0;
    while (c >> (k + 1))
        k++;
    return 2 * k + 1;
}

// Brings a difference into -128..127 modulo 256, matching the decoder, which adds modulo 256. For
// -200 the result is 56, and 200 + 56 = 256 comes out as 0.
static int wrap8(int v) { return ((v + 128) & 255) - 128; }

// Chooses the shortest of three forms: a 0 flag if the list equals its fall-back, a single code
// for the default list, or the differences along the zigzag scan. The middle form is reached only
// by the chroma lists, because for the others the fall-back already is the default.
void vesk_scaling_list_write(vesk_bitwriter_t *s, const vesk_pps_t *pps, int idx)
{
    const int size = idx < 4 ? 16 : 64;
    const uint8_t *zigzag = idx < 4 ? zigzag4_t.data() : zigzag8_t.data();
    const uint8_t *list = pps->scaling_list[idx];
    // Fall-back rule A: chroma lists fall back to the luma list of the same kind.
    const uint8_t *fallback = idx == 2 ? pps->scaling_list[0] : idx == 3 ? pps->scaling_list[1] : cqm_jvt[idx];

    if (!memcmp(list, fallback, size)) {
        vesk_bitwriter_write1(s, 0);
        return;
    }
    vesk_bitwriter_write1(s, 1);
    if (!memcmp(list, cqm_jvt[idx], size)) {
        // Decoding starts from a scale of 8, so a first difference of -8 gives the 0 that selects
        // the default.
        vesk_bitwriter_write_se(s, -8);  // next scale 0: use the default list
        return;
    }

    // Trims the tail of equal values but keeps the first of them. If scan positions 11 to 15 of a
    // 4x4 list are equal, run becomes 12.
    int last = list[zigzag[size - 1]];
    int run = size;
    while (run > 1 && list[zigzag[run - 2]] == last)
        run--;
    // This difference makes the next scale 0, which tells the decoder to repeat the last value to
    // the end. Each dropped entry would have cost one bit as a zero difference, so ending early
    // pays only if the code is no longer than the tail. With a last value of 16 the code takes 11
    // bits: a tail of 4 is written out, while one of 20 is cut.
    int end_delta = wrap8(-last);
    if (run < size && size - run < se_size(end_delta))
        run = size;

    // The first entry is taken relative to 8, later ones to their predecessor: a list starting 6,
    // 13 is sent as -2, 7.
    for (int j = 0; j < run; j++)
        vesk_bitwriter_write_se(s, wrap8(list[zigzag[j]] - (j ? list[zigzag[j - 1]] : 8)));
    if (run < size)
        vesk_bitwriter_write_se(s, end_delta);
}

// Every list in pps->scaling_list that gets written must point at valid data at this time, as the
// picture set holds no copies of its own.
void vesk_pps_write(vesk_bitwriter_t *s, const vesk_pps_t *pps)
{
    vesk_bitwriter_realign(s);
    vesk_bitwriter_write_ue(s, pps->i_id);
    vesk_bitwriter_write_ue(s, pps->i_sps_id);
    vesk_bitwriter_write1(s, pps->entropy_coding_mode_flag);
    vesk_bitwriter_write1(s, pps->bottom_field_pic_order_in_frame_present_flag);
    vesk_bitwriter_write_ue(s, pps->num_slice_groups - 1);
    vesk_bitwriter_write_ue(s, pps->num_ref_idx_l0_default_active - 1);
    vesk_bitwriter_write_ue(s, pps->num_ref_idx_l1_default_active - 1);
    vesk_bitwriter_write1(s, pps->weighted_pred_flag);
    vesk_bitwriter_write(s, 2, (uint32_t)pps->weighted_bipred_idc);
    // Sent relative to 26, so the value chosen for average bit rate control costs a single bit.
    vesk_bitwriter_write_se(s, pps->pic_init_qp - 26);
    vesk_bitwriter_write_se(s, pps->pic_init_qs - 26);
    vesk_bitwriter_write_se(s, pps->chroma_qp_index_offset);
    vesk_bitwriter_write1(s, pps->deblocking_filter_control_present_flag);
    vesk_bitwriter_write1(s, pps->constrained_intra_pred_flag);
    vesk_bitwriter_write1(s, pps->redundant_pic_cnt_present_flag);

    int matrices = pps->cqm_preset != VESK_CQM_FLAT;
    // The part below is optional in H.264. Leaving it out when nothing needs it keeps the set
    // readable for Baseline and Main decoders.
    if (pps->transform_8x8_mode_flag || matrices) {
        vesk_bitwriter_write1(s, pps->transform_8x8_mode_flag);
        vesk_bitwriter_write1(s, matrices);
        if (matrices) {
            // The stream order is intra Y, Cb, Cr, then inter Y, Cb, Cr, which is not the order of
            // the array. Luma has to come before its chroma, because the chroma lists fall back to
            // it.
            vesk_scaling_list_write(s, pps, VESK_CQM_4IY);
            vesk_scaling_list_write(s, pps, VESK_CQM_4IC);
            vesk_bitwriter_write1(s, 0);  // intra Cr falls back to intra Cb
            vesk_scaling_list_write(s, pps, VESK_CQM_4PY);
            vesk_scaling_list_write(s, pps, VESK_CQM_4PC);
            vesk_bitwriter_write1(s, 0);  // inter Cr falls back to inter Cb
            // The syntax has places for the 8x8 lists only if the 8x8 transform is on.
            if (pps->transform_8x8_mode_flag) {
                vesk_scaling_list_write(s, pps, VESK_CQM_8IY);
                vesk_scaling_list_write(s, pps, VESK_CQM_8PY);
            }
        }
        // The offset for Cr, kept equal to the one for Cb sent earlier.
        vesk_bitwriter_write_se(s, pps->chroma_qp_index_offset);
    }

    vesk_bitwriter_rbsp_trailing(s);
    vesk_bitwriter_flush(s);
}

// ---- level check ----

int vesk_validate_levels(vesk_encoder_t *h, int verbose)
{
    // Returns 1 if any limit is exceeded and 0 otherwise. It goes on after a failure so that every
    // problem is logged; verbose affects only the messages, not the result.
    const vesk_param_t *p = &h->param;
    const vesk_sps_t *sps = h->sps;
    const vesk_level_t *l = vesk_levels;
    // Searched by the configured level, not by the one in the sequence set, which turns 1b into
    // 11. A level not in the table ends on the row of zeros, where the frame size test fails.
    while (l->level_idc && l->level_idc != p->level)
        l++;

    int mbw = sps->i_mb_width, mbh = sps->i_mb_height;
    int64_t fs = (int64_t)mbw * mbh;
    // A 4:2:0 macroblock takes 256 bytes of luma and 128 of chroma.
    int64_t dpb = (int64_t)sps->vui.max_dec_frame_buffering * fs * 384;
    // Bit rate and buffer factor of the profile in quarters: 5 stands for 1.25, so a table limit
    // of 20000 becomes 25000 in profile 100.
    int f = sps->profile_idc == 100 ? 5 : sps->profile_idc == 110 ? 12 : 4;
    int ret = 0;

// Expands in place and uses ret, verbose and h of this function. The arguments are evaluated more
// than once, so they must have no side effects.
#define CHECK(name, limit, val)                                                                                        \
    if ((int64_t)(val) > (int64_t)(limit)) {                                                                           \
        ret = 1;                                                                                                       \
        if (verbose)                                                                                                   \
            vesk_log(h, VESK_LOG_WARNING, name " (%d) > level limit (%d)\n", (int)(val), (int)(limit));                \
    }

    // Besides the area, H.264 bounds each side by the square root of 8 times the largest frame
    // size. With a limit of 1620 macroblocks no side may exceed 113.
    if (l->max_frame_mbs < fs || (int64_t)8 * l->max_frame_mbs < (int64_t)mbw * mbw ||
        (int64_t)8 * l->max_frame_mbs < (int64_t)mbh * mbh) {
        ret = 1;
        if (verbose)
            vesk_log(h, VESK_LOG_WARNING, "frame MB size (%dx%d) > level limit (%d)\n", mbw, mbh, l->max_frame_mbs);
    }
    if (dpb > l->max_dpb_bytes) {
        ret = 1;
        // The limit in frames is the byte limit divided by the frame size: 12582912 bytes hold 4
        // frames of 8160 macroblocks.
        if (verbose)
            vesk_log(h, VESK_LOG_WARNING, "DPB size (%d frames, %d bytes) > level limit (%d frames, %d bytes)\n",
                     sps->vui.max_dec_frame_buffering, (int)std::min<int64_t>(dpb, INT32_MAX),
                     (int)(l->max_dpb_bytes / std::max<int64_t>(fs * 384, 1)), l->max_dpb_bytes);
    }

    CHECK("VBV bitrate", (int64_t)f * l->max_bitrate / 4, p->rc.vbv_maxrate);
    CHECK("VBV buffer", (int64_t)f * l->max_cpb / 4, p->rc.vbv_bufsize);
    CHECK("MV range", l->max_mv_range, p->mvrange);
    // The limit is 0 for levels that allow frames only, so any interlacing exceeds it, and 1 for
    // the rest.
    CHECK("interlaced", 1 - l->frame_only, p->interlaced);
    CHECK("fake interlaced", 1 - l->frame_only, p->fake_interlaced);

    if (p->fps_den) {
        // Macroblocks per second, rounded down: 30000/1001 frames of 8160 macroblocks are 244555.
        // Without a frame rate denominator the test is left out.
        int64_t rate = (int64_t)p->fps_num * fs / p->fps_den;
        CHECK("MB rate", l->max_mb_rate, std::min<int64_t>(rate, INT32_MAX));
    }
#undef CHECK

    return ret;
}

// ---- SEI messages ----

// Bytes of a payload type or size coded as in H.264 7.3.2.3.1.
static int sei_value_bytes(int v) { return v / 255 + 1; }

static void sei_value_write(vesk_bitwriter_t *s, int v)
{
    // Each 0xff adds 255, and a byte below 255 ends the number: 300 is sent as 255 and 45, and
    // exactly 255 as 255 and 0, in line with sei_value_bytes.
    for (; v >= 255; v -= 255)
        vesk_bitwriter_write(s, 8, 0xff);
    vesk_bitwriter_write(s, 8, (uint32_t)v);
}

// Counts the type, the size and the payload, but not the trailing byte: type 5 with 300 bytes
// takes 1 + 2 + 300 = 303.
int64_t vesk_sei_message_size(int payload_size, int payload_type)
{
    return (int64_t)sei_value_bytes(payload_type) + sei_value_bytes(payload_size) + payload_size;
}

// Room from the current word to p_end: the cached word, the message, the trailing byte and the
// 3 bytes a flush may store past the end.
static bool sei_fits(const vesk_bitwriter_t *s, int64_t bytes) { return s->p_end - s->p >= 4 + bytes + 1 + 3; }

// Returns 0, or -1 for a negative size or type, a missing payload or too little room. The room is
// tested before the first byte, so a message is never left half written. An empty payload may come
// with a null pointer.
int vesk_sei_write(vesk_bitwriter_t *s, const uint8_t *payload, int payload_size, int payload_type)
{
    if (payload_size < 0 || payload_type < 0 || (payload_size && !payload))
        return -1;
    vesk_bitwriter_realign(s);
    if (!sei_fits(s, vesk_sei_message_size(payload_size, payload_type)))
        return -1;
    sei_value_write(s, payload_type);
    sei_value_write(s, payload_size);
    for (int i = 0; i < payload_size; i++)
        vesk_bitwriter_write(s, 8, payload[i]);
    vesk_bitwriter_rbsp_trailing(s);
    vesk_bitwriter_flush(s);
    return 0;
}

// The encoder's own payloads are built in a small local writer, then written as one message.
struct sei_payload_buffer
{
    // Ample for the messages built here: the largest fields are two delays of at most 32 bits,
    // next to an id or a few flags.
    alignas(4) uint8_t data[100];
    vesk_bitwriter_t q;
    // The writer points into data of this very object, so a copy of the buffer would still refer
    // to the original.
    sei_payload_buffer() { vesk_bitwriter_init(&q, data, sizeof(data)); }
    // Pads to whole bytes, because the message size is given in bytes, and flushes so that q.p
    // shows the true length. To be called once, after the last field.
    int finish(vesk_bitwriter_t *s, int type)
    {
        vesk_bitwriter_align_one(&q);
        vesk_bitwriter_flush(&q);
        return vesk_sei_write(s, data, (int)(q.p - q.p_start), type);
    }
};

enum
{
    SEI_BUFFERING_PERIOD = 0,
    SEI_PIC_TIMING = 1,
    SEI_USER_DATA_UNREGISTERED = 5,
    SEI_RECOVERY_POINT = 6,
};

// A count of 0 says that the picture is correct from this point on; negative counts are treated as
// 0, since the code is unsigned.
int vesk_sei_recovery_point_write(vesk_encoder_t *, vesk_bitwriter_t *s, int recovery_frame_count)
{
    sei_payload_buffer b;
    vesk_bitwriter_write_ue(&b.q, (uint32_t)std::max(recovery_frame_count, 0));
    vesk_bitwriter_write1(&b.q, 1);    // exact_match_flag
    vesk_bitwriter_write1(&b.q, 0);    // broken_link_flag
    vesk_bitwriter_write(&b.q, 2, 0);  // changing_slice_group_idc
    return b.finish(s, SEI_RECOVERY_POINT);
}

// Refers to the sequence set by id. The two delays follow only if the NAL HRD is signalled, and
// must have been stored in h before the call.
int vesk_sei_buffering_period_write(vesk_encoder_t *h, vesk_bitwriter_t *s)
{
    const vesk_sps_t *sps = h->sps;
    sei_payload_buffer b;
    vesk_bitwriter_write_ue(&b.q, sps->i_id);
    if (sps->vui.nal_hrd_parameters_present_flag) {
        // Both delays share the width announced in the sequence set; write_field brings an unset
        // length to 1, as vesk_sps_write does.
        int len = sps->vui.hrd.initial_cpb_removal_delay_length;
        write_field(&b.q, len, (uint32_t)h->initial_cpb_removal_delay);
        write_field(&b.q, len, (uint32_t)h->initial_cpb_removal_delay_offset);
    }
    return b.finish(s, SEI_BUFFERING_PERIOD);
}

// NumClockTS of H.264 Table D-1 by picture structure 1..9.
static constexpr int num_clock_ts[10] = {0, 1, 1, 1, 2, 2, 3, 3, 2, 3};

int vesk_sei_pic_timing_write_values(vesk_encoder_t *h, vesk_bitwriter_t *s, int cpb_delay, int dpb_output_delay,
                                     int pic_struct)
{
    const vesk_sps_t *sps = h->sps;
    sei_payload_buffer b;
    // The message does not say which parts it holds. A decoder concludes that from the sequence
    // set, so these conditions must mirror its flags.
    if (sps->vui.nal_hrd_parameters_present_flag || sps->vui.vcl_hrd_parameters_present_flag) {
        // The removal delay is counted from the offset kept in the encoder, and write_field keeps
        // only the low bits that the announced length allows.
        write_field(&b.q, sps->vui.hrd.cpb_removal_delay_length, (uint32_t)(cpb_delay - h->i_cpb_delay_pir_offset));
        write_field(&b.q, sps->vui.hrd.dpb_output_delay_length, (uint32_t)dpb_output_delay);
    }
    if (sps->vui.pic_struct_present_flag) {
        // Structures are numbered from 1 here and from 0 in the stream. Each clock timestamp of
        // the structure needs its own flag, even if none is sent: structure 6 is written as 5 and
        // followed by three zero flags.
        pic_struct = vesk_clip3(pic_struct, 1, 9);
        vesk_bitwriter_write(&b.q, 4, (uint32_t)(pic_struct - 1));
        for (int i = 0; i < num_clock_ts[pic_struct]; i++)
            vesk_bitwriter_write1(&b.q, 0);  // clock_timestamp_flag
    }
    return b.finish(s, SEI_PIC_TIMING);
}

// Takes the values from the frame being encoded, so h->fenc must already carry its delays.
int vesk_sei_pic_timing_write(vesk_encoder_t *h, vesk_bitwriter_t *s)
{
    return vesk_sei_pic_timing_write_values(h, s, h->fenc->i_cpb_delay, h->fenc->i_dpb_output_delay,
                                            h->fenc->i_pic_struct);
}

// Writes count bytes of 0xff and then the trailing byte, which is not included in count. Returns
// -1 without writing any filler if the room is too small; a negative count is treated as 0.
int vesk_filler_write(vesk_encoder_t *, vesk_bitwriter_t *s, int count)
{
    count = std::max(count, 0);
    vesk_bitwriter_realign(s);
    if (!sei_fits(s, count))
        return -1;
    for (int i = 0; i < count; i++)
        vesk_bitwriter_write(s, 8, 0xff);
    vesk_bitwriter_rbsp_trailing(s);
    vesk_bitwriter_flush(s);
    return 0;
}

// Identifies streams of this encoder in user_data_unregistered (chosen once, no zero bytes).
static const uint8_t vesk_sei_uuid[16] = {0x79, 0x72, 0x5d, 0x97, 0xd9, 0x1a, 0xd0, 0x8c,
                                          0xf8, 0xd0, 0x64, 0x4b, 0xef, 0x3d, 0xdf, 0x26};
static const int vesk_build = 110;
static const char vesk_revision[] = VESK_REVISION_TEXT;
static const char vesk_notice[] = "Free software by its contributors - https://vesk.invalid/";

// Sends the identifier followed by a text with the build and the options in use. Returns 0, or -1
// if memory runs out or the message does not fit; both temporary buffers are released on the way
// out.
int vesk_sei_version_write(vesk_encoder_t *h, vesk_bitwriter_t *s)
{
    char *opts = vesk_param_options_string(h, 0);
    if (!opts)
        return -1;
    int ret = -1;
    // The extra 200 bytes cover the 16-byte identifier, the fixed text around the options and the
    // terminator.
    int size = (int)strlen(opts) + 200;
    uint8_t *payload = (uint8_t *)vesk_malloc(size);
    if (payload) {
        memcpy(payload, vesk_sei_uuid, 16);
        int len = snprintf((char *)payload + 16, (size_t)(size - 16),
                           "vesk - core %d%s - H.264/MPEG-4 AVC codec - %s - options: %s", vesk_build, vesk_revision,
                           vesk_notice, opts);
        // A text that would not fit is a failure, never a cut message.
        if (len >= 0 && len < size - 16)
            ret = vesk_sei_write(s, payload, 16 + len + 1, SEI_USER_DATA_UNREGISTERED);
        // Reached after either failure, a text too long for the payload or an output buffer
        // without room.
        if (ret < 0)
            vesk_log(h, VESK_LOG_ERROR, "user data SEI does not fit\n");
    }
    vesk_free(payload);
    vesk_free(opts);
    return ret;
}
