// Input modules of the front end: stream description, front-end pictures,
// the colourspace table and the module tables.
#ifndef VESK_INPUT_INPUT_H
#define VESK_INPUT_INPUT_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "vesk.h"

// Front-end colourspaces beside the encoder's three (VESK_CSP_I420/YV12/NV12).
#define VESK_CSP_I422  0x0004
#define VESK_CSP_I444  0x0005
#define VESK_CSP_BGR   0x0006
#define VESK_CSP_BGRA  0x0007
#define VESK_CSP_RGB   0x0008
#define VESK_CSP_MAX   0x0009
#define VESK_CSP_MASK  0x00ff
#define VESK_CSP_OTHER 0x4000  /* low bits: a pixel-format number of the scaling library */

// Largest width or height the front end accepts from a file or the command line.
// Together with the int-sized picture buffers of vesk_malloc this keeps every size
// computation of a picture far from overflow.
constexpr int VESK_INPUT_MAX_SIZE = 16384;

typedef struct vesk_stream_info_t
{
    int i_csp;
    int i_fps_num;
    int i_fps_den;
    int i_height;
    int b_interlaced;
    int i_frame_count;
    int i_sar_width;
    int i_sar_height;
    int b_tff;
    int b_thread_safe;
    int i_timebase_num;
    int i_timebase_den;
    int b_vfr;
    int i_width;
} vesk_stream_info_t;

typedef struct vesk_input_picture_t
{
    int i_csp;
    int i_width;
    int i_height;
    int i_plane_count;
    uint8_t *p_plane[4];
    int i_stride[4];
    int64_t i_pts;
    int64_t i_duration;
    void *p_opaque;
} vesk_input_picture_t;

typedef struct vesk_input_opt_t
{
    const char *p_index_file;
    const char *p_resolution;
    const char *p_colorspace;
    int i_bit_depth;
    const char *p_timebase;
    int i_seek;
} vesk_input_opt_t;

// One row of the colourspace table. The per-plane factors are kept as halves
// (a factor of 0.5 is 1, of 3 bytes per pixel is 6) so sizes are computed in
// exact integer arithmetic.
typedef struct vesk_csp_info_t
{
    const char *name;
    int planes;
    int width_x2[4];
    int height_x2[4];
    int mod_width;
    int mod_height;
} vesk_csp_info_t;

extern const vesk_csp_info_t vesk_csp_table[VESK_CSP_MAX];

typedef void *vesk_input_handle_t;

typedef struct vesk_input_t
{
    int (*open)(const char *psz_filename, vesk_input_handle_t *p_handle, vesk_stream_info_t *info, vesk_input_opt_t *opt);
    int (*alloc_picture)(vesk_input_picture_t *pic, int i_csp, int i_width, int i_height);
    int (*read_frame)(vesk_input_picture_t *pic, vesk_input_handle_t handle, int i_frame);
    int (*release_frame)(vesk_input_picture_t *pic, vesk_input_handle_t handle);
    void (*clean_picture)(vesk_input_picture_t *pic);
    int (*close)(vesk_input_handle_t handle);
} vesk_input_t;

extern vesk_input_t vesk_active_input;
extern const vesk_input_t vesk_raw_input;
extern const vesk_input_t vesk_y4m_input;
#ifdef VESK_HAVE_FFMPEG
extern const vesk_input_t vesk_lavf_input;
#endif
#ifdef VESK_HAVE_FFMS2
extern const vesk_input_t vesk_ffms_input;
#endif
extern const vesk_input_t vesk_avs_input;

int vesk_csp_bytes_per_sample(int i_csp);
uint64_t vesk_csp_plane_size(int i_csp, int i_width, int i_height, int i_plane);
const vesk_csp_info_t *vesk_csp_info(int i_csp);
int vesk_csp_is_invalid(int i_csp);
// Plane row width in bytes, stride of a picture of that colourspace.
int vesk_csp_plane_stride(int i_csp, int i_width, int i_plane);
// Rows of a plane.
int vesk_csp_plane_rows(int i_csp, int i_height, int i_plane);
// 0 when a picture of this size and colourspace can be allocated; else logs
// under the module name and returns -1 (size not positive, above the cap, not a
// multiple of the colourspace's moduli, or too large for one buffer). With FFmpeg's
// libraries, VESK_CSP_OTHER with a pixel format is checked by that format's layout.
int vesk_csp_check_size(const char *module, const char *psz_filename, int i_csp, int64_t i_width, int64_t i_height);

// Pictures of vesk_input_picture_alloc have strides of whole VESK_INPUT_ALIGN-byte units (so every
// row of vesk_malloc's 16-byte aligned planes is aligned too) and VESK_INPUT_PADDING spare bytes
// after each plane: the scaling library loads and stores whole, aligned vectors, past the end of a
// row and of the last row.
constexpr int VESK_INPUT_ALIGN = 64;
constexpr int VESK_INPUT_PADDING = 64;

int  vesk_input_picture_alloc(vesk_input_picture_t *pic, int i_csp, int i_width, int i_height);
void vesk_input_picture_clean(vesk_input_picture_t *pic);
// Bytes of the samples alone (no alignment, no padding): the size of a frame in a raw file.
uint64_t vesk_input_picture_size(int i_csp, int i_width, int i_height);
// Bytes the planes of vesk_input_picture_alloc take for such a picture.
uint64_t vesk_input_picture_alloc_size(int i_csp, int i_width, int i_height);

// Reads `rows` rows of `row_bytes` bytes into a plane of that stride; the bytes read.
uint64_t vesk_input_read_plane(FILE *f, uint8_t *plane, int stride, int row_bytes, int rows);

// Whether the file behind the stream is a regular file (a failure to read its status counts as regular).
int vesk_file_is_regular(FILE *f);

// Shared by the file readers, whose handles hold fh, b_regular, next_frame, frame_size and the
// stream's i_csp, i_width and i_height. Reads frame i_frame into pic (sized for the stream): a
// regular file seeks to base + i_frame * frame_size, any other stream reads and drops the frames
// before it. 0, or -1 when pic does not fit, the seek fails or read (one frame) fails.
template <class H, class R>
int vesk_input_read_frame_at(H *h, vesk_input_picture_t *pic, int i_frame, uint64_t base, R read)
{
    if (pic->i_csp != h->i_csp || pic->i_width != h->i_width || pic->i_height != h->i_height)
        return -1;
    if (i_frame > h->next_frame) {
        if (h->b_regular) {
            if (fseeko(h->fh, (off_t)(base + (uint64_t)i_frame * h->frame_size), SEEK_SET))
                return -1;
            h->next_frame = i_frame;
        } else
            while (i_frame > h->next_frame) {
                if (read(h, pic))
                    return -1;
                h->next_frame++;
            }
    }
    if (read(h, pic))
        return -1;
    h->next_frame = i_frame + 1;
    return 0;
}

// Closes a file reader's handle (standard input stays open).
template <class H>
int vesk_input_close_handle(H *h)
{
    if (!h)
        return 0;
    if (h->fh && h->fh != stdin)
        fclose(h->fh);
    free(h);
    return 0;
}

// Set by an input module that met a damaged frame (not a clean end of input): the encode
// ends as at the end of the input but the run counts as failed. One per thread: the
// read-ahead input hands its worker's on to the main thread with the frame it read.
extern constinit thread_local int vesk_frontend_input_failed;

int vesk_raw_input_open(const char *psz_filename, vesk_input_handle_t *p_handle, vesk_stream_info_t *info, vesk_input_opt_t *opt);
int vesk_raw_input_read_frame(vesk_input_picture_t *pic, vesk_input_handle_t handle, int i_frame);
int vesk_raw_input_close(vesk_input_handle_t handle);

int vesk_y4m_open(const char *psz_filename, vesk_input_handle_t *p_handle, vesk_stream_info_t *info, vesk_input_opt_t *opt);
int vesk_y4m_read_frame(vesk_input_picture_t *pic, vesk_input_handle_t handle, int i_frame);
int vesk_y4m_close(vesk_input_handle_t handle);

int  vesk_lavf_open(const char *psz_filename, vesk_input_handle_t *p_handle, vesk_stream_info_t *info, vesk_input_opt_t *opt);
int  vesk_lavf_alloc_picture(vesk_input_picture_t *pic, int i_csp, int i_width, int i_height);
int  vesk_lavf_read_frame(vesk_input_picture_t *pic, vesk_input_handle_t handle, int i_frame);
int  vesk_lavf_release_frame(vesk_input_picture_t *pic, vesk_input_handle_t handle);
void vesk_lavf_clean_picture(vesk_input_picture_t *pic);
int  vesk_lavf_close(vesk_input_handle_t handle);

int  vesk_ffms_open(const char *psz_filename, vesk_input_handle_t *p_handle, vesk_stream_info_t *info, vesk_input_opt_t *opt);
int  vesk_ffms_alloc_picture(vesk_input_picture_t *pic, int i_csp, int i_width, int i_height);
int  vesk_ffms_read_frame(vesk_input_picture_t *pic, vesk_input_handle_t handle, int i_frame);
void vesk_ffms_clean_picture(vesk_input_picture_t *pic);
int  vesk_ffms_close(vesk_input_handle_t handle);
// FFMS2's indexing progress: a line on standard error and the window title, 0 (go on).
int  vesk_ffms_index_progress(int64_t done, int64_t total, void *priv);

int  vesk_avs_open(const char *psz_filename, vesk_input_handle_t *p_handle, vesk_stream_info_t *info, vesk_input_opt_t *opt);
int  vesk_avs_alloc_picture(vesk_input_picture_t *pic, int i_csp, int i_width, int i_height);
int  vesk_avs_read_frame(vesk_input_picture_t *pic, vesk_input_handle_t handle, int i_frame);
int  vesk_avs_release_frame(vesk_input_picture_t *pic, vesk_input_handle_t handle);
void vesk_avs_clean_picture(vesk_input_picture_t *pic);
int  vesk_avs_close(vesk_input_handle_t handle);

#endif
