// Sequence and picture parameter set records (written by encoder/set.cpp) and the indices of
// their scaling lists.
#ifndef VESK_COMMON_SET_H
#define VESK_COMMON_SET_H

#include <cstdint>

struct vesk_sps_t
{
    int i_id;
    int profile_idc;
    int level_idc;
    int constraint_set0_flag;
    int constraint_set1_flag;
    int constraint_set2_flag;
    int constraint_set3_flag;

    int log2_max_frame_num;  // the value itself, not minus 4
    int pic_order_cnt_type;
    int log2_max_pic_order_cnt_lsb;
    int delta_pic_order_always_zero_flag;
    int offset_for_non_ref_pic;
    int offset_for_top_to_bottom_field;
    int num_ref_frames_in_pic_order_cnt_cycle;
    int offset_for_ref_frame[256];

    int num_ref_frames;
    int gaps_in_frame_num_value_allowed_flag;
    int i_mb_width;
    int i_mb_height;  // frame macroblock rows, even for field coding
    int frame_mbs_only_flag;
    int mb_adaptive_frame_field_flag;
    int direct_8x8_inference_flag;

    int frame_cropping_flag;
    struct
    {
        int left, right, top, bottom;  // pixels; top and bottom halved for field coding
    } crop;

    int vui_parameters_present_flag;
    struct
    {
        int aspect_ratio_info_present_flag;
        int sar_width;
        int sar_height;

        int overscan_info_present_flag;
        int overscan_appropriate_flag;

        int video_signal_type_present_flag;
        int video_format;
        int video_full_range_flag;
        int colour_description_present_flag;
        int colour_primaries;
        int transfer_characteristics;
        int matrix_coefficients;

        int chroma_loc_info_present_flag;
        int chroma_sample_loc_type_top_field;
        int chroma_sample_loc_type_bottom_field;

        int timing_info_present_flag;
        uint32_t num_units_in_tick;
        uint32_t time_scale;
        int fixed_frame_rate_flag;

        int nal_hrd_parameters_present_flag;
        int vcl_hrd_parameters_present_flag;
        struct
        {
            int cpb_cnt;
            int bit_rate_scale;
            int cpb_size_scale;
            int bit_rate_value;
            int cpb_size_value;
            int bit_rate_unscaled;  // bits per second
            int cpb_size_unscaled;  // bits
            int cbr_flag;
            int initial_cpb_removal_delay_length;
            int cpb_removal_delay_length;
            int dpb_output_delay_length;
            int time_offset_length;
        } hrd;

        int pic_struct_present_flag;
        int bitstream_restriction_flag;
        int motion_vectors_over_pic_boundaries_flag;
        int max_bytes_per_pic_denom;
        int max_bits_per_mb_denom;
        int log2_max_mv_length_horizontal;
        int log2_max_mv_length_vertical;
        int num_reorder_frames;
        int max_dec_frame_buffering;
    } vui;

    int qpprime_y_zero_transform_bypass_flag;
};

struct vesk_pps_t
{
    int i_id;
    int i_sps_id;
    int entropy_coding_mode_flag;
    int bottom_field_pic_order_in_frame_present_flag;
    int num_slice_groups;
    int num_ref_idx_l0_default_active;
    int num_ref_idx_l1_default_active;
    int weighted_pred_flag;
    int weighted_bipred_idc;
    int pic_init_qp;
    int pic_init_qs;
    int chroma_qp_index_offset;
    int deblocking_filter_control_present_flag;
    int constrained_intra_pred_flag;
    int redundant_pic_cnt_present_flag;
    int transform_8x8_mode_flag;
    int cqm_preset;
    // 4x4 intra luma, 4x4 inter luma, 4x4 intra chroma, 4x4 inter chroma, 8x8 intra, 8x8 inter;
    // each column by column (transposed raster), the layout of the quantisation tables.
    const uint8_t *scaling_list[6];
};

// Matrix presets of cqm_preset.
enum
{
    VESK_CQM_FLAT = 0,
    VESK_CQM_JVT = 1,
    VESK_CQM_CUSTOM = 2,
};

// List indices of vesk_pps_t.scaling_list and of the quantisation tables.
enum
{
    VESK_CQM_4IY = 0,
    VESK_CQM_4PY = 1,
    VESK_CQM_4IC = 2,
    VESK_CQM_4PC = 3,
    VESK_CQM_8IY = 4,
    VESK_CQM_8PY = 5,
};

#endif
