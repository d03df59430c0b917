// Rate control: state, set-up and teardown, zones, statistics files, macroblock quantiser and
// adaptive quantisation.
#ifndef VESK_ENCODER_RATECONTROL_H
#define VESK_ENCODER_RATECONTROL_H

#include <cstdio>

#include "common/common.h"
#include "common/frame.h"

// Bits of a frame, slice or row from a complexity c at scale s: (coeff * c + offset) / (s * count).
struct vesk_predictor_t
{
    double coeff;
    double count;
    double decay;
    double offset;
};

// What a later pass knows of one frame of the first pass.
struct vesk_ratecontrol_entry_t
{
    int slice_type;
    int frame_type;
    int is_ref;
    double first_qscale;
    int mv_bits;
    int tex_bits;
    int misc_bits;
    uint64_t planned_bits_before;
    double planned_vbv;
    double new_qscale;
    int chosen_qp;
    int intra_mbs;
    int inter_mbs;
    int skip_mbs;
    float blurred_cplx;
    char direct_mode;
    int16_t weights[3][2];
    int16_t weight_denom[2];  // luma, chroma; -1 = no such weights
    int ref_use[16];
    int ref_count;
    int duration;
    int cpb_duration;
};

// The field order matters: the slice-thread copy takes every field up to row_pred_pair.
struct vesk_ratecontrol_t
{
    int is_abr;
    int is_2pass;
    int is_vbv;
    int is_vbv_min_rate;
    double fps;
    double bitrate;
    double rate_tolerance;
    double qcompress;
    int mb_count;
    int qp_const[3];
    vesk_ratecontrol_entry_t *cur_entry;
    int qp;
    float qp_mb;
    float qp_sum_rc;
    float qp_sum_aq;
    float qp_no_vbv;

    double vbv_size;
    int64_t vbv_fill_exact;  // bits x time_scale
    double vbv_fill_plan;
    double vbv_rate_per_frame;
    double vbv_rate;
    vesk_predictor_t *frame_preds;
    int vbv_single_frame;
    double crf_max_step;

    int frame_cost;
    double last_rc_eq;
    double cplx_ratio_sum;
    double planned_bits_done;
    int64_t filler_bits_done;
    double target_bits_window;
    double window_decay;
    double cplx_short_sum;
    double cplx_short_count;
    double crf_factor;
    double ip_qp_offset;
    double pb_qp_offset;

    FILE *stats_out;
    char *stats_out_temp_name;
    FILE *mbtree_out;
    char *mbtree_out_temp_name;
    char *mbtree_out_name;
    FILE *mbtree_in;
    int b_stats_write_error;  // sticky: set by any failed write, flush or close of the outputs
    int b_direct_auto_afresh;  // the first pass made no direct=auto decision: this pass makes and writes it
    int num_entries;
    vesk_ratecontrol_entry_t *entries;

    double prev_qscale;
    double prev_qscale_by_type[3];
    int prev_non_b_type;
    double p_qp_accum;
    double p_qp_norm;
    double p_qp_norm_at_i;
    double qscale_min[3];
    double qscale_max[3];
    double qscale_step;

    uint16_t *mbtree_buf[2];
    int mbtree_buf_pos;

    float frame_bits_estimate;
    double frame_bits_max;
    double frame_bits_plan;
    double slice_bits_plan;
    vesk_predictor_t *row_pred_pair;
    vesk_predictor_t row_preds[3][2];
    vesk_predictor_t *b_from_p_pred;
    int b_run;
    int b_run_bits;

    int zone_total;
    vesk_zone_t *zone_table;
    vesk_zone_t *prev_zone;
    vesk_zone_t *zone_list_parsed;  // zone_list built from the zone text, owned here

    int cpb_delay_init;
    int cpb_delay_init_offset;
    double nominal_removal_first;
    double prev_final_arrival;
    uint64_t hrd_tick_denom;
};

// s = 0.85 * 2^((qp - 12) / 6) and its inverse.
double vesk_qp2qscale(double qp);
double vesk_qscale2qp(double qscale);
void vesk_rc_predictor_update(vesk_predictor_t *p, double q, double var, double bits);

int vesk_ratecontrol_init(vesk_encoder_t *h);
void vesk_ratecontrol_init_reconfigurable(vesk_encoder_t *h, int b_init);
void vesk_ratecontrol_summary(vesk_encoder_t *h);
void vesk_ratecontrol_delete(vesk_encoder_t *h);

// Two-pass planning of every entry's scale before the first frame.
int vesk_ratecontrol_init_pass2(vesk_encoder_t *h);
// Bits of an entry at scale q: texture bits scale with q^1.1, motion bits with sqrt(q).
double vesk_rc_qscale2bits(const vesk_ratecontrol_entry_t *rce, double qscale);
// Finds a stretch [t0, t1] that drains (over 0) or fills (over 1) the planned buffer from one
// tenth to nine tenths, from the fill before entry *t0; fills[i] gets the fill after entry i.
int vesk_rc_vbv_find_underflow(vesk_encoder_t *h, double *fills, int *t0, int *t1, int over);

// Frame quantiser. The zone the frame lies in is looked up first: when its parameter set is not
// the previous frame's, the caller applies it (vesk_encoder_reconfigure_apply) before the start.
vesk_param_t *vesk_ratecontrol_zone_change(vesk_encoder_t *h);
void vesk_ratecontrol_start(vesk_encoder_t *h, int i_force_qp, int overhead);
int vesk_ratecontrol_qp(vesk_encoder_t *h);
double vesk_rc_get_qscale(vesk_encoder_t *h, vesk_ratecontrol_entry_t *rce, double rate_factor, int frame_num);
float vesk_rc_rate_estimate_qscale(vesk_encoder_t *h);
double vesk_rc_clip_qscale(vesk_encoder_t *h, int pict_type, double q);

// VBV, HRD and the row-level quantiser. vesk_ratecontrol_end returns -1 only when the statistics
// cannot be written; *filler receives the filler bytes to append.
int vesk_ratecontrol_end(vesk_encoder_t *h, int bits, int *filler);
void vesk_ratecontrol_hrd_fullness(vesk_encoder_t *h);
void vesk_ratecontrol_mb(vesk_encoder_t *h, int bits);
double vesk_ratecontrol_predict_row_size_sum(vesk_encoder_t *h, int y, double qp);

// Threads. frame_bits_estimate is read by other threads while its owner writes it: go through
// these two.
float vesk_rc_load_estimate(vesk_ratecontrol_t *rc);
void vesk_rc_store_estimate(vesk_ratecontrol_t *rc, float bits);
void vesk_ratecontrol_thread_sync(vesk_encoder_t *cur, vesk_encoder_t *prev, vesk_encoder_t *next);
void vesk_ratecontrol_threads_init(vesk_encoder_t *h);
void vesk_ratecontrol_threads_normalize(vesk_encoder_t *h);
void vesk_ratecontrol_threads_merge(vesk_encoder_t *h);

// Zones, statistics and macroblock-tree files.
char *vesk_strcat_alloc(const char *text, const char *suffix);
int vesk_rc_parse_zones(vesk_encoder_t *h);
int vesk_rc_init_zones(vesk_encoder_t *h);
vesk_zone_t *vesk_rc_get_zone(vesk_encoder_t *h, int frame_num);
int vesk_rc_stats_read(vesk_encoder_t *h);
int vesk_rc_stats_open_outputs(vesk_encoder_t *h);
// Closes the outputs; they take their final names only when every write succeeded and the run
// covered the statistics it read. Otherwise the temporary files stay and a warning names them.
void vesk_rc_stats_close_outputs(vesk_encoder_t *h);

// One line of the statistics file: `type` is the letter (I i P B b), `qp` the average QP before
// adaptive quantisation; the entry supplies every other value. Returns 0 or -1 after logging.
int vesk_rc_stats_write_entry(vesk_encoder_t *h, const vesk_ratecontrol_entry_t *e, int in, int out, char type,
                              float qp);
// One macroblock-tree record: the slice type byte and mb_count offsets x 256, big-endian.
int vesk_rc_mbtree_write(vesk_encoder_t *h, int slice_type, const float *qp_offset);
int vesk_macroblock_tree_read(vesk_encoder_t *h, vesk_frame_t *frame, const float *quant_offsets);
void vesk_ratecontrol_set_weights(vesk_encoder_t *h, vesk_frame_t *frame);
// List 0 in the first pass's order of use (index 0 kept); -1 when the list sizes differ.
int vesk_ratecontrol_reorder_references(vesk_encoder_t *h);
// The statistics have run out: constant QP from the average QP of the P frames coded so far
// (24 before any), and every thread context stops reading statistics and planning frame types.
void vesk_rc_stats_fallback(vesk_encoder_t *h, int p_frames, double p_qp_sum);
// Picture type of frame n from the first pass, or 0 to leave it to the frame-type decision: always 0
// without statistics read, and 0 after switching to constant QP once n is past the entries.
int vesk_ratecontrol_slice_type(vesk_encoder_t *h, int n);

// Macroblock quantiser and adaptive quantisation.
int vesk_ratecontrol_mb_qp(vesk_encoder_t *h);
uint32_t vesk_ac_energy_mb(vesk_encoder_t *h, int mb_x, int mb_y, vesk_frame_t *frame);
void vesk_adaptive_quant_frame(vesk_encoder_t *h, vesk_frame_t *frame, const float *quant_offsets);

#endif
