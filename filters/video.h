// Video-filter chain of the front end: filter records, registry, option texts,
// picture copies, and the source filter that reads the active input.
#ifndef VESK_FILTERS_VIDEO_H
#define VESK_FILTERS_VIDEO_H

#include <cstdint>

#include "input/input.h"
#include "vesk.h"

typedef void *vesk_filter_handle_t;

typedef struct vesk_video_filter_t
{
    const char *name;
    void (*print_help)(int longhelp);
    // Given the chain's handle and head; puts itself in front of them when it has work to do.
    int (*init)(vesk_filter_handle_t *handle, struct vesk_video_filter_t *filter, vesk_stream_info_t *info,
                vesk_param_t *param, char *opt_string);
    int (*get_frame)(vesk_filter_handle_t handle, vesk_input_picture_t *pic, int frame);
    int (*release_frame)(vesk_filter_handle_t handle, vesk_input_picture_t *pic, int frame);
    // Frees the filter and everything before it in the chain.
    void (*destroy)(vesk_filter_handle_t handle);
    struct vesk_video_filter_t *next;
} vesk_video_filter_t;

// Every filter's handle begins with this: the chain as it was before the filter.
typedef struct vesk_filter_chain_t
{
    vesk_filter_handle_t prev_hnd;
    vesk_video_filter_t prev_filter;
} vesk_filter_chain_t;

extern vesk_video_filter_t vesk_active_filter;
extern vesk_video_filter_t *vesk_filter_list;

extern vesk_video_filter_t vesk_source_filter;
extern vesk_video_filter_t vesk_filter_cache;
extern vesk_video_filter_t vesk_filter_crop;
extern vesk_video_filter_t vesk_filter_select_every;
extern vesk_video_filter_t vesk_filter_resize;
extern vesk_video_filter_t vesk_filter_depth;
extern vesk_video_filter_t vesk_filter_fix_vfr_pts;

// Inserts this filter in front of the chain; its handle must begin with a vesk_filter_chain_t.
void vesk_filter_enter_chain(vesk_filter_handle_t *handle, vesk_video_filter_t *head, vesk_filter_chain_t *self,
                             const vesk_video_filter_t *own);

// For a filter whose handle begins with its vesk_filter_chain_t: a release passed on to the
// chain before it, and the destruction of that chain.
int  vesk_filter_release_prev(vesk_filter_handle_t handle, vesk_input_picture_t *pic, int frame);
void vesk_filter_destroy_prev(vesk_filter_handle_t handle);

void vesk_filter_register_all(void);
int  vesk_filter_init_by_name(const char *name, vesk_filter_handle_t *handle, vesk_video_filter_t *filter,
                              vesk_stream_info_t *info, vesk_param_t *param, char *opt_string);
void vesk_filter_print_help(int longhelp);

char **vesk_string_split(const char *str, char sep, int limit);
void   vesk_string_array_free(char **array);
char **vesk_filter_split_options(const char *opt_str, const char *const *options);
char  *vesk_filter_opt_lookup(const char *name, char **split_options);
int    vesk_filter_opt_int(const char *value, int def);
double vesk_filter_opt_real(const char *value, double def);
int    vesk_filter_opt_bool(const char *value, int def);
const char *vesk_filter_opt_string(const char *value, const char *def);

// One plane component of 16-bit samples dithered to 8 bits (depth filter); error_buf holds w + 1 values.
void vesk_depth_dither_plane(uint8_t *dst, int i_dst, const uint16_t *src, int i_src, int w, int h, int step,
                             int16_t *error_buf);
// value / modulus truncated (b_round_down) or rounded to nearest, times the modulus.
int vesk_round_to_multiple(int modulus, int b_round_down, long double value);

// A filter's failure: logged as an error under the filter's name, and the run marked failed (while
// frames are read, the failure would else pass for the end of the input); -1.
int vesk_filter_failed(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A filter's failed allocation: vesk_filter_failed with "cannot allocate <what>".
int vesk_filter_alloc_failed(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// vesk_input_picture_alloc for the filter `name`, a failure logged so (and the picture cleaned); 0 or -1.
int vesk_filter_picture_alloc(const char *name, vesk_input_picture_t *pic, int csp, int width, int height);

// Memory a cache filter's window may take; the bytes a window of `frames` pictures of the stream
// takes (the pictures, their records and the list of them).
constexpr uint64_t VESK_CACHE_MAX_BYTES = (uint64_t)4 << 30;
uint64_t vesk_cache_bytes(const vesk_stream_info_t *info, int64_t frames);

void vesk_plane_copy(uint8_t *dst, int i_dst, const uint8_t *src, int i_src, int w, int h);
int  vesk_input_picture_copy(vesk_input_picture_t *dst, const vesk_input_picture_t *src);

#endif
