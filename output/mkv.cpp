// Matroska output: one video track of AVC, one SimpleBlock per coded frame.
#include <cstdlib>
#include <cstring>

#include "common/revision.h"
#include "frontend.h"
#include "output/ebml.h"
#include "output/output.h"

// Turns the encoder's frames into Matroska blocks through the EBML writer. Opening makes the
// handle, the parameter call derives sizes and durations, the header call writes the AVC record
// and starts the first block with the SEI, and each frame call fills and stamps one block. The
// handle carries this state from call to call, so they have to come in that order.
typedef struct
{
    vesk_ebml_writer_t *w;
    int i_width, i_height;
    int i_display_width, i_display_height;
    int i_display_unit;
    int64_t i_default_duration;  // ns
    int b_frame_open;            // the next frame's data has begun (the SEI after the headers)
    uint32_t i_timebase_num, i_timebase_den;
} mkv_handle_t;

// Time-base units to nanoseconds, rounded.
static int64_t to_ns(const mkv_handle_t *h, int64_t t)
{
    // The product is formed in floating point because t * num * 1000000000 could pass 64 bits.
    // With a time base of 1001/30000, t = 1 gives 33366666.67 and so 33366667.
    return (int64_t)((long double)t * h->i_timebase_num * 1000000000 / h->i_timebase_den + 0.5L);
}

int vesk_mkv_open(const char *psz_filename, vesk_output_handle_t *p_handle, vesk_output_opt_t *)
{
    *p_handle = nullptr;
    mkv_handle_t *h = (mkv_handle_t *)calloc(1, sizeof(*h));
    if (!h)
        return -1;
    if (!(h->w = vesk_ebml_writer_open(psz_filename))) {
        free(h);
        return -1;
    }
    *p_handle = h;
    return 0;
}

int vesk_mkv_set_param(vesk_output_handle_t handle, vesk_param_t *p)
{
    mkv_handle_t *h = (mkv_handle_t *)handle;
    // Zero stands for no fixed duration: variable frame rate input, or an unknown rate, which must
    // not be divided by. 25/1 gives 40000000 ns.
    h->i_default_duration = !p->fps_num || p->vfr_input ? 0 : (int64_t)p->fps_den * 1000000000 / p->fps_num;
    h->i_width = h->i_display_width = p->width;
    h->i_height = h->i_display_height = p->height;
    h->i_display_unit = 0;
    if (p->sar_width && p->sar_height && p->sar_width != p->sar_height) {
        // The longer side of the pixel stretches its dimension and the other stays, so nothing
        // shrinks: 720x576 at 16:15 is shown as 768x576.
        if (p->sar_height < p->sar_width)
            h->i_display_width = (int)((int64_t)p->sar_width * p->width / p->sar_height);
        else
            h->i_display_height = (int)((int64_t)p->sar_height * p->height / p->sar_width);
    }
    h->i_timebase_num = p->timebase_num;
    h->i_timebase_den = p->timebase_den;
    return 0;
}

int vesk_mkv_write_headers(vesk_output_handle_t handle, vesk_nal_t *p_nal)
{
    mkv_handle_t *h = (mkv_handle_t *)handle;
    if (!h->i_width || !h->i_height || !h->i_display_width || !h->i_display_height)
        return -1;
    int record_size;
    uint8_t *record = vesk_output_avc_record(&p_nal[0], &p_nal[1], &record_size, "mkv");
    if (!record)
        return -1;
    int ret = vesk_ebml_write_header(h->w, "vesk" VESK_REVISION_TEXT, "V_MPEG4/ISO/AVC", record, record_size,
                                     h->i_default_duration, 50000, h->i_width, h->i_height, h->i_display_width,
                                     h->i_display_height, h->i_display_unit);
    free(record);
    // The SEI goes into the first block, ahead of the first picture.
    if (ret || vesk_ebml_start_frame(h->w) || vesk_ebml_add_frame_data(h->w, p_nal[2].p_payload, p_nal[2].i_payload))
        return -1;
    h->b_frame_open = 1;
    // The parameter sets count without their four-byte sizes; the SEI is stored with its size and
    // counts whole.
    return p_nal[0].i_payload - 4 + p_nal[1].i_payload - 4 + p_nal[2].i_payload;
}

int vesk_mkv_write_frame(vesk_output_handle_t handle, uint8_t *p_nal, int i_size, vesk_picture_t *pic)
{
    mkv_handle_t *h = (mkv_handle_t *)handle;
    // The first frame joins the block that the headers opened; later frames open their own.
    if (!h->b_frame_open && vesk_ebml_start_frame(h->w))
        return -1;
    h->b_frame_open = 0;
    if (vesk_ebml_add_frame_data(h->w, p_nal, i_size) ||
        vesk_ebml_set_frame(h->w, to_ns(h, pic->i_pts), pic->b_keyframe, pic->i_type == VESK_TYPE_B))
        return -1;
    return i_size;
}

int vesk_mkv_close(vesk_output_handle_t handle, int64_t largest_pts, int64_t second_largest_pts)
{
    mkv_handle_t *h = (mkv_handle_t *)handle;
    if (!h)
        return 0;
    // The last frame has no successor, so its duration is the gap between the two highest
    // timestamps: 9 and 8 at 1/25 give 40000000 ns. The denominator is zero if the parameters were
    // never set.
    int64_t last_delta = h->i_timebase_den && largest_pts >= 0 ? to_ns(h, largest_pts - second_largest_pts) : 0;
    int ret = vesk_ebml_writer_close(h->w, last_delta);
    free(h);
    return ret;
}

const vesk_output_t vesk_mkv_output = {vesk_mkv_open, vesk_mkv_set_param, vesk_mkv_write_headers, vesk_mkv_write_frame,
                                       vesk_mkv_close};
