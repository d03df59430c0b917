// Internal definitions shared by every part of the library, and the encoder context.
// The primitive-table and other family headers include common/defs.h only; this header
// includes them all and then declares the context, which holds their tables by value.
#ifndef VESK_COMMON_COMMON_H
#define VESK_COMMON_COMMON_H

#include <cstdio>
#include <pthread.h>

#include "common/defs.h"

#include "common/bitstream.h"
#include "common/set.h"
#include "common/pixel.h"
#include "common/mc.h"
#include "common/macroblock.h"
#include "common/cabac.h"
#include "common/predict.h"
#include "common/dct.h"
#include "common/quant.h"
#include "common/deblock.h"

struct vesk_frame_t;

// Slice types of vesk_slice_header_t.i_type.
enum
{
    VESK_SLICE_TYPE_P = 0,
    VESK_SLICE_TYPE_B = 1,
    VESK_SLICE_TYPE_I = 2,
};

// The current slice header, filled by the slice writer.
struct vesk_slice_header_t
{
    vesk_sps_t *sps;
    vesk_pps_t *pps;
    int i_type;
    int i_first_mb;
    int i_last_mb;
    int i_pps_id;
    int i_frame_num;
    int b_mbaff;
    int b_field_pic;
    int b_bottom_field;
    int i_idr_pic_id;
    int i_poc;
    int i_delta_poc_bottom;
    int i_delta_poc[2];
    int i_redundant_pic_cnt;
    int b_direct_spatial_mv_pred;
    int b_num_ref_idx_override;
    int i_num_ref_idx_l0_active;
    int i_num_ref_idx_l1_active;
    int b_ref_pic_list_reordering[2];
    struct
    {
        int idc;
        int arg;
    } ref_pic_list_order[2][16];
    alignas(16) vesk_weight_t weight[32][3];
    int i_mmco_remove_from_end;
    int i_mmco_command_count;
    struct
    {
        int i_difference_of_pic_nums;
        int i_poc;
    } mmco[16];
    int i_cabac_init_idc;
    int i_qp;
    int i_qp_delta;
    int b_sp_for_switch;
    int i_qs_delta;
    int i_disable_deblocking_filter_idc;
    int i_alpha_c0_offset;
    int i_beta_offset;
};

struct vesk_encoder_t
{
    vesk_param_t param;

    // thread[0] is the main context; it alone owns out.nal_buffer.
    vesk_encoder_t *thread[129];

    struct
    {
        int i_nal;
        int i_nals_allocated;
        vesk_nal_t *nal;
        int i_bitstream;
        uint8_t *p_bitstream;
        vesk_bitwriter_t bs;
        uint8_t *nal_buffer;
        int nal_buffer_size;
    } out;

    int i_thread_frames;

    // Parameter sets: the pointers name the one entry of each array.
    vesk_sps_t *sps;
    vesk_sps_t sps_array[1];
    vesk_pps_t *pps;
    vesk_pps_t pps_array[1];
    int i_idr_pic_id;

    // Quantisation tables per list (built by common/cqm.cpp): [list][qp or qp class][position].
    uint16_t (*quant4_mult[4])[16];
    uint16_t (*quant8_mult[2])[64];
    int (*dequant4_scale[4])[16];
    int (*dequant8_scale[2])[64];
    int (*unquant4_scale[4])[16];
    int (*unquant8_scale[2])[64];
    uint16_t (*quant4_offset[4])[16];
    uint16_t (*quant8_offset[2])[64];

    // Cost tables (encoder/costs.cpp): one per lambda 0..91, pointers at the entry for 0,
    // built in the main context before the thread copies, so every copy shares them.
    uint16_t *cost_mv[92];
    uint16_t *cost_mv_fpel[92][4];

    const uint8_t *chroma_qp_table;  // indexed by luma QP, chroma offset applied

    // HRD state of the current buffering period, written by rate control.
    int initial_cpb_removal_delay;
    int initial_cpb_removal_delay_offset;
    // With intra refresh, the CPB delay that the removal delays of this frame count from, and
    // the one that frames from the next on count from (a refresh keyframe moves it).
    int i_cpb_delay_pir_offset;
    int i_cpb_delay_pir_offset_next;

    struct vesk_frame_t *fenc;

    // Macroblock context: slice header, current frame and references, macroblock state.
    vesk_slice_header_t sh;
    int i_threadslice_start;  // band of macroblock rows of a slice-thread context, end exclusive
    int i_threadslice_end;
    struct vesk_frame_t *fdec;
    int i_ref0;
    struct vesk_frame_t *fref0[18];
    int i_ref1;
    struct vesk_frame_t *fref1[18];
    vesk_dct_coeffs_t dct;
    vesk_mb_t mb;  // also carries the picture size in macroblocks and the lossless flag
    // Noise reduction per transform size (4x4, 8x8).
    uint32_t nr_residual_sums[2][64];
    uint32_t nr_counts[2];
    uint16_t nr_offsets[2][64];
    // Per-thread buffers: bottom rows of the previous macroblock row (luma, chroma) and boundary
    // strengths of one row, by row parity.
    pixel *intra_border[2][2];
    uint8_t (*deblock_strength[2])[32];

    vesk_bitstream_functions_t bitstream_functions;

    vesk_cabac_t cabac;  // the slice's CABAC coder

    // Frames: lists, pools and the primitives frames are built with.
    struct
    {
        vesk_frame_t **current;           // decided frames in coding order
        vesk_frame_t **unused[2];         // free input frames, free reconstructions
        vesk_frame_t **blank_unused;      // free records for weighted duplicates
        vesk_frame_t *reference[16 + 2];  // VESK_REF_MAX + 2 slots, null-terminated
        int i_last_keyframe;
        int i_last_idr;
        int i_poc_last_open_gop;
        int i_input;
        int i_max_dpb;
        int i_max_ref0;
        int i_max_ref1;
        int i_delay;
        int i_bframe_delay;
        int64_t i_bframe_delay_time;
        int64_t i_first_pts;
        int64_t i_prev_reordered_pts[2];
        int64_t i_largest_pts;
        int64_t i_second_largest_pts;
        int b_have_lowres;
        int b_have_sub8x8_esa;
    } frames;

    // Guards the reference counts of this encoder's frames and its pools of unused frames, which
    // the main thread and the lookahead thread share. Only the main context's (thread[0]) is
    // used: the copies in the other contexts are never locked.
    pthread_mutex_t frame_pool_lock;

    vesk_mc_functions_t mc_functions;
    uint8_t *scratch;  // per-thread work memory (half-pel filter, motion search)

    // Open, close, controls and statistics (encoder/encoder.cpp).
    int b_thread_active;                   // a frame-thread job runs on this context
    int i_thread_phase;                    // context that takes the next frame
    struct vesk_threadpool_t *threadpool;  // null with one thread
    struct vesk_lookahead_t *lookahead;
    struct vesk_ratecontrol_t *rc;
    int i_frame;  // frames taken for coding, -1 after open
    int i_frame_num;
    int i_nal_type;
    int i_nal_ref_idc;
    // Picture-timing counters.
    int64_t i_cpb_delay;
    int64_t i_coded_fields;
    int64_t i_disp_fields;
    int64_t i_disp_fields_last_frame;  // -1 after open
    int64_t i_prev_duration;           // clock ticks
    int64_t i_largest_duration;        // clock ticks of the longest frame decided so far
    int64_t i_cpb_delay_lookahead;     // i_cpb_delay and i_coded_fields as the lookahead's VBV plan runs them
    int64_t i_coded_fields_lookahead;
    int b_queued_intra_refresh;
    int64_t i_last_idr_pts;         // references older than this cannot be invalidated
    int64_t i_reordered_pts_delay;  // reordering delay of the timestamps, for rate control's clock
    // The encoder's own copies of what the caller's parameter set points at (main context only;
    // param points at them).
    char *psz_cqmfile;
    char *psz_dump_yuv;
    char *psz_stat_out;
    char *psz_stat_in;
    char *psz_zones;
    vesk_zone_t *zone_list;  // with a copy of each zone's parameter set
    int i_zone_list;
    FILE *dump_yuv_file;  // open for the whole run when a dump file is named
    // Frames written into the dump (a bit per frame number), so that a run that ends with frames
    // still in flight can close the gaps they leave.
    uint8_t *dump_written;
    int i_dump_written_bytes;
    int i_dump_count;  // frames written
    int i_dump_end;    // highest frame number written + 1
    // What the pool workers read when they start, fixed before the pool exists: reconfiguration
    // rewrites param while a worker may still be starting.
    int b_worker_sync_lookahead;

    // The primitive tables.
    vesk_predict_functions_t predict_functions;
    vesk_pixel_functions_t pixel_functions;
    vesk_dct_functions_t dct_functions;
    vesk_scan_functions_t scan_functions;
    vesk_quant_functions_t quant_functions;
    vesk_deblock_functions_t deblock_functions;

    // Statistics: the per-frame half is cleared for every frame; the totals, by slice type
    // (P, B, I), live in thread[0].
    struct
    {
        struct
        {
            int i_mv_bits;
            int i_tex_bits;
            int i_misc_bits;
            int i_mb_count[19];
            int i_mb_count_i;
            int i_mb_count_p;
            int i_mb_count_skip;
            int i_mb_count_8x8dct[2];  // eligible, used
            int i_mb_count_ref[2][32];
            int i_mb_partition[17];
            int i_mb_cbp[6];
            int i_mb_pred_mode[4][13];
            int i_direct_score[2];
            int64_t i_ssd[3];
            double f_ssim;
        } frame;

        int i_frame_count[3];
        int64_t i_frame_size[3];
        double f_frame_qp[3];
        int i_consecutive_bframes[16 + 1];
        double f_ssd_global[3];
        double f_psnr_average[3];
        double f_psnr_mean_y[3];
        double f_psnr_mean_u[3];
        double f_psnr_mean_v[3];
        double f_ssim_mean_y[3];
        double f_frame_duration[3];
        int64_t i_mb_count[3][19];
        int64_t i_mb_partition[2][17];
        int64_t i_mb_count_8x8dct[2];
        int64_t i_mb_count_ref[2][2][32];
        int64_t i_mb_cbp[6];
        int64_t i_mb_pred_mode[4][13];
        int i_direct_score[2];
        int i_direct_frames[2];  // temporal, spatial
        int i_wpred[2];          // luma, chroma
    } stat;

    // Frame pipeline and slice writer (encoder/pipeline.cpp, encoder/slice.cpp).
    int b_ref_reorder[2];                 // list reordering of the current frame (only list 0 is ever set)
    int i_blind_duplicate;                // index of the blind weighted duplicate in list 0, -1 when none
    int b_reencode_mb;                    // a slice ended before this macroblock: code it again in the next one
    int i_skip_run;                       // CAVLC: skipped macroblocks not yet written as mb_skip_run
    int64_t i_bframe_delay_ring[16 + 1];  // reordered PTS values of recent frames, for the DTS
};

#endif
