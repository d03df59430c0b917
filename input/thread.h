// Read-ahead input: a wrapper over the active input that reads frame n + 1 on a worker thread
// while frame n is filtered and encoded.
#ifndef VESK_INPUT_THREAD_H
#define VESK_INPUT_THREAD_H

#include "input/input.h"

// Its alloc_picture and clean_picture are those of the wrapped module, filled in by open.
extern vesk_input_t vesk_thread_input;

// Wraps the module in vesk_active_input, whose handle *p_handle holds; on success *p_handle
// becomes the read-ahead handle, on failure it is left as it was. The file name and the
// options are not used.
int vesk_thread_input_open(const char *psz_filename, vesk_input_handle_t *p_handle, vesk_stream_info_t *info,
                           vesk_input_opt_t *opt);

#endif
