// Frames: padded picture planes with everything kept per picture, pools, lists and row progress.
#ifndef VESK_COMMON_FRAME_H
#define VESK_COMMON_FRAME_H

#include <pthread.h>

#include "common/common.h"
#include "common/mc.h"

constexpr int VESK_BFRAME_MAX = 16;
constexpr int VESK_REF_MAX = 16;
constexpr int VESK_PADH = 32;  // horizontal padding of every plane, in bytes
constexpr int VESK_PADV = 32;  // vertical padding of luma, doubled for interlaced coding
constexpr int VESK_LOOKAHEAD_MAX = 250;

struct vesk_frame_t
{
    // Identity and timing
    int i_poc;
    int i_field_poc[2];  // POCs of the top and bottom field as coded (the field order of the frame's own slices)
    int i_type;
    int i_qpplus1;
    int64_t i_pts;
    int64_t i_dts;
    int64_t i_reordered_pts;
    int i_duration;    // in fields
    float f_duration;  // in seconds
    int i_cpb_duration;
    int i_cpb_delay;
    int i_dpb_output_delay;
    vesk_param_t *param;
    int i_frame;  // input order
    int i_coded;  // coding order
    int i_field_cnt;
    int i_frame_num;
    int b_kept_as_ref;
    int i_pic_struct;
    int b_keyframe;
    uint8_t b_fdec;              // 0 input frame, 1 reconstruction: selects the pool it returns to
    pthread_mutex_t *pool_lock;  // the frame-pool lock of the encoder that made the frame
    uint8_t b_last_minigop_bframe;
    uint8_t i_bframes;
    float f_qp_avg_rc;
    float f_qp_avg_aq;
    int i_poc_l0ref0;
    int i_ref[2];  // references this frame was coded with, and their POCs
    int ref_poc[2][VESK_REF_MAX];
    int16_t ref_poc_reciprocal[2];  // (256 + d/2) / d, d the POC distance to list-0 reference 0, per field

    // Planes
    int i_plane;
    int i_stride[2];
    int i_width[2];
    int i_lines[2];
    int i_stride_lowres;
    int i_width_lowres;
    int i_lines_lowres;
    pixel *plane[2];
    pixel *filtered[4];  // full-pel luma, then horizontal, vertical and centre half-pel
    pixel *lowres[4];    // quarter size: full-pel, then the three half-pel phases
    uint16_t *integral;
    pixel *buffer[4];
    pixel *buffer_lowres[4];

    // Weighting
    vesk_weight_t weight[16][3];
    pixel *weighted[16];
    int b_duplicate;
    vesk_frame_t *orig;

    // Per-macroblock arrays of a reconstruction
    int8_t *mb_type;
    uint8_t *mb_partition;
    int16_t (*mv[2])[2];
    int16_t (*mv16x16)[2];
    int8_t *ref[2];

    // Lookahead caches of an input frame
    int16_t (*lowres_mvs[2][VESK_BFRAME_MAX + 1])[2];
    uint16_t *lowres_costs[VESK_BFRAME_MAX + 2][VESK_BFRAME_MAX + 2];
    int *lowres_mv_costs[2][VESK_BFRAME_MAX + 1];
    int i_cost_est[VESK_BFRAME_MAX + 2][VESK_BFRAME_MAX + 2];
    int i_cost_est_aq[VESK_BFRAME_MAX + 2][VESK_BFRAME_MAX + 2];
    int i_satd;
    int i_intra_mbs[VESK_BFRAME_MAX + 2];
    int *i_row_satds[VESK_BFRAME_MAX + 2][VESK_BFRAME_MAX + 2];
    int *i_row_satd;

    // Rate control and macroblock-tree
    int *i_row_bits;
    float *f_row_qp;
    float *f_qp_offset;
    float *f_qp_offset_aq;
    int b_intra_calculated;
    uint16_t *i_intra_cost;
    uint16_t *i_propagate_cost;
    uint16_t *i_inv_qscale_factor;
    int b_scenecut;
    float f_weighted_cost_delta[VESK_BFRAME_MAX + 2];
    uint32_t i_pixel_sum[3];
    uint64_t i_pixel_ssd[3];

    // Output and VBV bookkeeping
    vesk_hrd_t hrd_timing;
    uint8_t i_planned_type[VESK_LOOKAHEAD_MAX + 1];
    int i_planned_satd[VESK_LOOKAHEAD_MAX + 1];
    double f_planned_cpb_duration[VESK_LOOKAHEAD_MAX + 1];
    int i_coded_fields_lookahead;
    int i_cpb_delay_lookahead;

    // Threading and control. i_lines_completed is shared between frame threads: write it only
    // through vesk_frame_publish_lines and read it through vesk_frame_lines_completed or
    // vesk_frame_wait_lines.
    int i_lines_completed;
    int i_lines_weighted;
    int i_reference_count;  // changed only through the pool functions below
    pthread_mutex_t mutex;
    pthread_cond_t cv;
    float f_pir_position;
    int i_pir_start_col;
    int i_pir_end_col;
    int i_frames_since_pir;
    int b_corrupt;
    vesk_sei_t extra_sei;
};

vesk_frame_t *vesk_frame_new(vesk_encoder_t *h, int b_fdec);
void vesk_frame_delete(vesk_frame_t *frame);

// Pools and reference counts. The main thread and the lookahead thread both use them, so every
// one of these takes the encoder's pool lock (frame_pool_lock of its main context).
vesk_frame_t *vesk_frame_take_unused(vesk_encoder_t *h, int b_fdec);
vesk_frame_t *vesk_frame_take_blank(vesk_encoder_t *h);
void vesk_frame_release(vesk_encoder_t *h, vesk_frame_t *frame);
void vesk_frame_release_blank(vesk_encoder_t *h, vesk_frame_t *frame);
// Adds a holder to a frame (the lookahead's last non-B frame, a frame thread, a reference list).
void vesk_frame_hold(vesk_frame_t *frame);
int vesk_frame_reference_count(vesk_frame_t *frame);

// Null-terminated frame lists; the owner sizes them for every frame they can hold.
void vesk_frame_list_append(vesk_frame_t **list, vesk_frame_t *frame);
void vesk_frame_list_prepend(vesk_frame_t **list, vesk_frame_t *frame);
vesk_frame_t *vesk_frame_list_take_first(vesk_frame_t **list);
vesk_frame_t *vesk_frame_list_take_last(vesk_frame_t **list);
void vesk_frame_list_delete(vesk_frame_t **list);
void vesk_frame_list_sort(vesk_frame_t **list, int b_by_type);

int vesk_frame_copy_picture(vesk_encoder_t *h, vesk_frame_t *frame, vesk_picture_t *picture);
void vesk_frame_pad_to_mod16(vesk_encoder_t *h, vesk_frame_t *frame);
void vesk_frame_init_lowres(vesk_encoder_t *h, vesk_frame_t *frame);
void vesk_frame_interpolate_rows(vesk_encoder_t *h, vesk_frame_t *frame, int mb_y, int b_end);
void vesk_frame_expand_border_fullpel(vesk_encoder_t *h, vesk_frame_t *frame, int mb_y, int b_end);
void vesk_frame_expand_border_hpel(vesk_encoder_t *h, vesk_frame_t *frame, int mb_y, int b_end);
void vesk_frame_expand_border_lowres(vesk_frame_t *frame);
// Fills the whole padding of an input frame's chroma plane from its macroblock grid, as a
// decoder's edge rule extends a reference, for analyses that predict from it with vectors that
// reach past the picture.
void vesk_frame_expand_border_chroma(vesk_encoder_t *h, vesk_frame_t *frame);
void vesk_plane_pad_borders(pixel *pix, int stride, int width, int height, int pad_width, int pad_rows, int b_top,
                            int b_bottom, int pixel_shift);
void vesk_frame_weight_plane(vesk_encoder_t *h, pixel *dst, int dst_stride, pixel *src, int src_stride, int width,
                             int height, vesk_weight_t *weight);

// Row progress of a reconstruction, published by the thread that builds it.
void vesk_frame_wait_lines(vesk_frame_t *frame, int lines);
void vesk_frame_publish_lines(vesk_frame_t *frame, int lines);
int vesk_frame_lines_completed(vesk_frame_t *frame);

// The POC a macroblock of the given field parity sees in a frame: the frame's own, or in an MBAFF
// slice that of the frame's field of that parity, as the frame was coded.
inline int vesk_frame_field_poc(const vesk_frame_t *frame, int b_mbaff, int parity)
{
    return b_mbaff ? frame->i_field_poc[parity] : frame->i_poc;
}

#endif
