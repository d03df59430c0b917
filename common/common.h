// Internal definitions shared by every part of the library.
#ifndef VESK_COMMON_COMMON_H
#define VESK_COMMON_COMMON_H
#ifdef VESK_COMMON_PIXEL_H
// Read first from a primitive-table header: the encoder context, which holds those tables by
// value, is declared at the next inclusion, once the tables are.
#define VESK_COMMON_CONTEXT_DEFERRED
#endif

#include <cstddef>
#include <cstdint>

#include "vesk.h"

typedef uint8_t pixel;

// Row strides of the macroblock source and reconstruction buffers.
constexpr int VESK_FENC_STRIDE = 16;
constexpr int VESK_FDEC_STRIDE = 32;

template <typename T>
constexpr T vesk_clip3(T v, T lo, T hi) { return v < lo ? lo : v > hi ? hi : v; }

static inline uint8_t vesk_clip_pixel(int v) { return (uint8_t)(v & ~255 ? (-v) >> 31 & 255 : v); }

#endif

#if !defined(VESK_COMMON_CONTEXT_H) && !defined(VESK_COMMON_CONTEXT_DEFERRED)
#define VESK_COMMON_CONTEXT_H
// ---- encoder context (grows as the encoder does; keep additions inside this block) ----
#include "common/bitstream.h"
#include "common/set.h"
#include "common/pixel.h"
#include "common/mc.h"

struct vesk_frame_t;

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

    // ---- cost tables (encoder/costs.cpp): one per lambda 0..91, pointers at the entry for 0,
    // built in the main context before the thread copies, so every copy shares them ----
    uint16_t *cost_mv[92];
    uint16_t *cost_mv_fpel[92][4];
    // ---- end of cost tables ----

    const uint8_t *chroma_qp_table; // indexed by luma QP, chroma offset applied

    // HRD state of the current buffering period, written by rate control.
    int initial_cpb_removal_delay;
    int initial_cpb_removal_delay_offset;
    int i_cpb_delay_pir_offset; // CPB delay of the last keyframe coded with intra refresh

    struct vesk_frame_t *fenc;

    struct
    {
        int i_mb_width;
        int i_mb_height;
        int i_mb_count;
        int b_lossless;
        int i_psy_rd;      // psychovisual RD strength, 8.8 fixed point
        int i_psy_trellis; // psychovisual trellis strength, 2.6 fixed point
    } mb;

    vesk_bitstream_functions_t bitstream_functions;

    // ---- frames: lists, pools and the primitives frames are built with ----
    struct
    {
        vesk_frame_t **current;       // decided frames in coding order
        vesk_frame_t **unused[2];     // free input frames, free reconstructions
        vesk_frame_t **blank_unused;  // free records for weighted duplicates
        vesk_frame_t **reference;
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

    vesk_mc_functions_t mc_functions;
    uint8_t *scratch; // per-thread work memory (half-pel filter, motion search)
    // ---- end of frames ----
};
// ---- end of encoder context ----

#endif
#undef VESK_COMMON_CONTEXT_DEFERRED
