// Output modules of the front end.
#ifndef VESK_OUTPUT_OUTPUT_H
#define VESK_OUTPUT_OUTPUT_H

#include <cstdint>

#include "vesk.h"

typedef struct vesk_output_opt_t
{
    int b_dts_compress;
} vesk_output_opt_t;

typedef void *vesk_output_handle_t;

// A module reports a failure only by its result: a negative write_headers or write_frame, a
// nonzero close. The encode loop then logs it once, with the system's reason when the failing
// call left one in errno, closes everything and ends the run with -1; a module may log details
// of its own (under its name) before it returns.
typedef struct vesk_output_t
{
    int (*open)(const char *psz_filename, vesk_output_handle_t *p_handle, vesk_output_opt_t *opt);
    int (*set_param)(vesk_output_handle_t handle, vesk_param_t *param);
    int (*write_headers)(vesk_output_handle_t handle, vesk_nal_t *p_nal);
    int (*write_frame)(vesk_output_handle_t handle, uint8_t *p_nal, int i_size, vesk_picture_t *pic);
    // 0, or nonzero when the last bytes could not be written or the file not closed.
    int (*close)(vesk_output_handle_t handle, int64_t largest_pts, int64_t second_largest_pts);
} vesk_output_t;

extern vesk_output_t vesk_active_output;
extern const vesk_output_t vesk_raw_output;
// The containers take NAL units with four-byte sizes (parameter annexb 0) and the headers once
// (repeat_headers 0). A close before the headers leaves no file behind.
extern const vesk_output_t vesk_mkv_output;
extern const vesk_output_t vesk_flv_output;
extern const vesk_output_t vesk_mp4_output;

int vesk_raw_output_open(const char *psz_filename, vesk_output_handle_t *p_handle, vesk_output_opt_t *opt);
int vesk_raw_output_set_param(vesk_output_handle_t handle, vesk_param_t *param);
int vesk_raw_output_write_headers(vesk_output_handle_t handle, vesk_nal_t *p_nal);
int vesk_raw_output_write_frame(vesk_output_handle_t handle, uint8_t *p_nal, int i_size, vesk_picture_t *pic);
int vesk_raw_output_close(vesk_output_handle_t handle, int64_t largest_pts, int64_t second_largest_pts);

// Before an output file is opened (and so truncated): refuses, after logging, an output
// that is the input itself (same device and inode) or that exists and is neither a
// regular file, a pipe nor a device. "-" (standard output) always passes. 0 or -1.
int vesk_output_check_path(const char *psz_output, const char *psz_input);

#endif
