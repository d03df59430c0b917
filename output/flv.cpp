// FLV output: onMetaData, the AVC sequence header, one video tag per coded frame with decoding
// and composition times in milliseconds.
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "frontend.h"
#include "output/flv_bytes.h"
#include "output/output.h"

// Gathers tags in the handle's buffer and sends them to the file once their sizes are filled in.
// Calls run open, set_param, write_headers, write_frame per coded picture, close. set_param
// supplies the time base that write_frame and close scale with, and leaves its metadata tag in the
// buffer for write_headers to flush. Offsets noted while the metadata is built let close fill in
// totals known only at the end, if the headers were written and the file is seekable.
enum { FLV_TAG_VIDEO = 9, FLV_TAG_SCRIPT = 18 };

typedef struct
{
    vesk_flv_buffer_t *c;
    uint8_t *sei;  // kept for the first frame
    int i_sei_size;
    uint32_t i_fps_num, i_fps_den;
    int64_t i_frame;
    // File offsets of the metadata values rewritten at close (0: not rewritten).
    uint64_t i_framerate_offset, i_duration_offset, i_filesize_offset, i_datarate_offset;
    int64_t i_prev_dts, i_prev_cts;  // ms
    int64_t i_delay_time;            // time-base units: minus the first frame's DTS
    int64_t i_init_delta;            // ms
    int i_delay_frames;
    double d_timebase;               // seconds per time-base unit
    int b_vfr_input;
    int b_dts_compress;
    int b_headers_written;
    unsigned i_start;                // where the current tag's data begins in the buffer
} flv_handle_t;

// Writes the 11 header bytes of a tag and notes where its data starts. end_tag counts back from
// i_start to find the size field, so one tag is open at a time.
static void start_tag(flv_handle_t *h, int type, int64_t timestamp)
{
    vesk_flv_put_byte(h->c, (uint8_t)type);
    vesk_flv_put_be24(h->c, 0);  // data size, filled in at the end
    // FLV splits the timestamp: the low 24 bits first, then the top byte on its own. 0x01234567
    // goes out as 23 45 67 01.
    vesk_flv_put_be24(h->c, (uint32_t)timestamp & 0xffffff);
    vesk_flv_put_byte(h->c, (uint8_t)((uint32_t)timestamp >> 24));
    vesk_flv_put_be24(h->c, 0);  // stream id
    h->i_start = h->c->length;
}

// Fills in the tag's size; 0, or -1 (logged) when it does not fit the 24 bits of FLV.
static int end_tag(flv_handle_t *h)
{
    unsigned size = h->c->length - h->i_start;
    if (size > 0xffffff) {
        vesk_frontend_log("flv", VESK_LOG_ERROR, "a tag of %u bytes does not fit FLV's 24-bit size\n", size);
        h->c->length = h->i_start - 11;
        return -1;
    }
    // The size field sits 10 bytes before the data, after the type byte. It leaves the header out,
    // while the trailing field counts it: 100 bytes of data give 100 here and 111 below.
    vesk_flv_rewrite_be24(h->c, size, h->i_start - 10);
    vesk_flv_put_be32(h->c, size + 11);  // previous tag size
    return 0;
}

int vesk_flv_open(const char *psz_filename, vesk_output_handle_t *p_handle, vesk_output_opt_t *opt)
{
    *p_handle = nullptr;
    flv_handle_t *h = (flv_handle_t *)calloc(1, sizeof(*h));
    if (!h)
        return -1;
    h->b_dts_compress = opt->b_dts_compress;
    if (!(h->c = vesk_flv_writer_open(psz_filename))) {
        free(h);
        return -1;
    }
    vesk_flv_put_tag(h->c, "FLV");
    vesk_flv_put_byte(h->c, 1);   // version
    vesk_flv_put_byte(h->c, 1);   // video only
    vesk_flv_put_be32(h->c, 9);   // header size
    vesk_flv_put_be32(h->c, 0);   // previous tag size
    if (vesk_flv_flush(h->c)) {
        vesk_flv_writer_close(h->c, 1);
        free(h);
        return -1;
    }
    *p_handle = h;
    return 0;
}

// A metadata number whose value is rewritten at close: the offset of its eight bytes.
static uint64_t put_rewritable(flv_handle_t *h, const char *key)
{
    vesk_flv_put_amf_string(h->c, key);
    // The bytes already in the file, plus those waiting in the buffer, plus the AMF type byte.
    // With variable frame rate input, the framerate value follows 13 written and 73 buffered
    // bytes, so its offset is 87.
    uint64_t offset = h->c->file.i_position + h->c->length + 1;
    vesk_flv_put_amf_number(h->c, 0);
    return offset;
}

int vesk_flv_set_param(vesk_output_handle_t handle, vesk_param_t *p)
{
    flv_handle_t *h = (flv_handle_t *)handle;
    vesk_flv_buffer_t *c = h->c;
    start_tag(h, FLV_TAG_SCRIPT, 0);
    vesk_flv_put_byte(c, 2);  // AMF string
    vesk_flv_put_amf_string(c, "onMetaData");
    vesk_flv_put_byte(c, 8);  // ECMA array
    vesk_flv_put_be32(c, 7);
    vesk_flv_put_amf_string(c, "width");
    vesk_flv_put_amf_number(c, p->width);
    vesk_flv_put_amf_string(c, "height");
    vesk_flv_put_amf_number(c, p->height);
    if (p->vfr_input)
        h->i_framerate_offset = put_rewritable(h, "framerate");
    else {
        vesk_flv_put_amf_string(c, "framerate");
        vesk_flv_put_amf_number(c, p->fps_den ? (double)p->fps_num / p->fps_den : 0);
    }
    vesk_flv_put_amf_string(c, "videocodecid");
    vesk_flv_put_amf_number(c, 7);  // AVC
    h->i_duration_offset = put_rewritable(h, "duration");
    h->i_filesize_offset = put_rewritable(h, "filesize");
    h->i_datarate_offset = put_rewritable(h, "videodatarate");
    vesk_flv_put_amf_string(c, "");
    vesk_flv_put_byte(c, 9);  // end of object
    if (end_tag(h))
        return -1;

    h->i_fps_num = p->fps_num;
    h->i_fps_den = p->fps_den;
    h->d_timebase = (double)p->timebase_num / p->timebase_den;
    h->b_vfr_input = p->vfr_input;
    // Number of frames after the first whose decoding times write_frame squeezes when DTS
    // compression is on: none without B-frames, one with them, two with a pyramid.
    h->i_delay_frames = p->bframes ? (p->b_pyramid ? 2 : 1) : 0;
    return 0;
}

// Expects SPS, PPS and SEI in that order. The SEI is copied because the tag that carries it is
// built only with the first frame. Returns the payload bytes of all three, or -1.
int vesk_flv_write_headers(vesk_output_handle_t handle, vesk_nal_t *p_nal)
{
    flv_handle_t *h = (flv_handle_t *)handle;
    int record_size;
    uint8_t *record = vesk_output_avc_record(&p_nal[0], &p_nal[1], &record_size, "flv");
    if (!record)
        return -1;
    h->i_sei_size = p_nal[2].i_payload;
    h->sei = (uint8_t *)malloc((size_t)h->i_sei_size);
    if (!h->sei) {
        free(record);
        return -1;
    }
    memcpy(h->sei, p_nal[2].p_payload, (size_t)h->i_sei_size);

    start_tag(h, FLV_TAG_VIDEO, 0);
    vesk_flv_put_byte(h->c, 0x17);  // keyframe, AVC
    vesk_flv_put_byte(h->c, 0);     // sequence header
    vesk_flv_put_be24(h->c, 0);     // composition time
    vesk_flv_append(h->c, record, (unsigned)record_size);
    free(record);
    // This flush also carries the metadata tag that set_param left in the buffer.
    // b_headers_written is set only after it succeeds, since close removes a named file without
    // it.
    if (end_tag(h) || vesk_flv_flush(h->c))
        return -1;
    h->b_headers_written = 1;
    return p_nal[0].i_payload + p_nal[1].i_payload + p_nal[2].i_payload;
}

static int64_t to_ms(const flv_handle_t *h, int64_t t)
{
    // Adding 0.5 before the cast rounds non-negative times to the nearest millisecond. With a time
    // base of 1001/30000, t = 2 is 66.73 ms and becomes 67.
    return (int64_t)(t * h->d_timebase * 1000 + 0.5);
}

int vesk_flv_write_frame(vesk_output_handle_t handle, uint8_t *p_nal, int i_size, vesk_picture_t *pic)
{
    flv_handle_t *h = (flv_handle_t *)handle;
    int64_t dts, cts;
    if (!h->i_frame) {
        h->i_delay_time = -pic->i_dts;
        if (!h->b_dts_compress && h->i_delay_time)
            vesk_frontend_log("flv", VESK_LOG_INFO, "initial delay %" PRId64 " ms\n", to_ms(h, pic->i_pts - pic->i_dts));
    }
    if (h->b_dts_compress) {
        // The gap between the first two decoding times is known from the second frame on. The
        // first frame doesn't need it: its index 0 makes the product 0.
        if (h->i_frame == 1)
            h->i_init_delta = to_ms(h, pic->i_dts + h->i_delay_time);
        // Early frames share out one gap instead of delaying the whole stream. With i_delay_frames
        // 2, a 1/25 s time base and DTS -2, -1, 0, 1, the gap is 40 ms and the results are 0, 13,
        // 26 and 40 ms.
        dts = h->i_frame <= h->i_delay_frames ? h->i_frame * h->i_init_delta / (h->i_delay_frames + 1)
                                              : to_ms(h, pic->i_dts);
        cts = to_ms(h, pic->i_pts);
    } else {
        dts = to_ms(h, pic->i_dts + h->i_delay_time);
        cts = to_ms(h, pic->i_pts + h->i_delay_time);
    }
    if (h->i_frame) {
        if (h->i_prev_dts == dts)
            vesk_frontend_log("flv", VESK_LOG_WARNING,
                              "duplicate DTS %" PRId64 " generated by rounding\n"
                              "               decoding framerate cannot exceed 1000fps\n", dts);
        if (h->i_prev_cts == cts)
            vesk_frontend_log("flv", VESK_LOG_WARNING,
                              "duplicate CTS %" PRId64 " generated by rounding\n"
                              "               composition framerate cannot exceed 1000fps\n", cts);
    }
    h->i_prev_dts = dts;
    h->i_prev_cts = cts;

    start_tag(h, FLV_TAG_VIDEO, dts);
    vesk_flv_put_byte(h->c, pic->b_keyframe ? 0x17 : 0x27);
    vesk_flv_put_byte(h->c, 1);  // NAL units
    // The composition offset is a signed 24-bit field, so a negative difference is stored as two's
    // complement: -1 becomes FFFFFF.
    vesk_flv_put_be24(h->c, (uint32_t)(cts - dts) & 0xffffff);
    // The SEI goes in front of the first frame's NAL units, in the same tag. Clearing the pointer
    // keeps it out of later frames and keeps close from freeing it twice.
    if (h->sei) {
        vesk_flv_append(h->c, h->sei, (unsigned)h->i_sei_size);
        free(h->sei);
        h->sei = nullptr;
    }
    vesk_flv_append(h->c, p_nal, (unsigned)i_size);
    if (end_tag(h) || vesk_flv_flush(h->c))
        return -1;
    h->i_frame++;
    return i_size;
}

int vesk_flv_close(vesk_output_handle_t handle, int64_t largest_pts, int64_t second_largest_pts)
{
    flv_handle_t *h = (flv_handle_t *)handle;
    if (!h)
        return 0;
    int ret = vesk_flv_flush(h->c);
    if (!ret && h->b_headers_written && h->c->file.b_seekable) {
        // Read after the flush, so the position covers the buffered bytes too and equals the
        // file's size.
        double filesize = (double)h->c->file.i_position;
        ret |= vesk_flv_rewrite_double(h->c, h->i_filesize_offset, filesize);
        // Without a frame (or a duration) the time-based values keep their zeros rather than
        // becoming negative, infinite or not a number.
        double duration = (double)(2 * largest_pts - second_largest_pts) * h->d_timebase;
        // The last frame's length is taken from the gap between the two largest PTS. With 9 and 8
        // at 1/25 s, the duration is 10 units, 0.4 s.
        if (h->i_frame && duration > 0 && std::isfinite(duration)) {
            if (h->i_framerate_offset)
                ret |= vesk_flv_rewrite_double(h->c, h->i_framerate_offset, (double)h->i_frame / duration);
            ret |= vesk_flv_rewrite_double(h->c, h->i_duration_offset, duration);
            ret |= vesk_flv_rewrite_double(h->c, h->i_datarate_offset, filesize * 8 / (duration * 1000));
        }
    }
    if (vesk_flv_writer_close(h->c, !h->b_headers_written))
        ret = -1;
    free(h->sei);
    free(h);
    return ret ? -1 : 0;
}

const vesk_output_t vesk_flv_output = {vesk_flv_open, vesk_flv_set_param, vesk_flv_write_headers, vesk_flv_write_frame,
                                       vesk_flv_close};
