// Timecode input: a wrapper over the active input that gives every frame the timestamp of a
// timecode file (format v1 or v2) in a time base that keeps every frame time exact.
#ifndef VESK_INPUT_TIMECODE_H
#define VESK_INPUT_TIMECODE_H

#include <cstdint>

#include "input/input.h"

// Its alloc_picture and clean_picture are those of the wrapped module, filled in by open.
extern vesk_input_t vesk_timecode_input;

// Opens the timecode file over the module in vesk_active_input, whose handle *p_handle holds;
// on success *p_handle becomes the timecode handle, on failure it is left as it was.
int vesk_timecode_open(const char *psz_filename, vesk_input_handle_t *p_handle, vesk_stream_info_t *info,
                       vesk_input_opt_t *opt);

// x = significand × exponent with the exponent a power of ten and the significand in [1, 10).
void vesk_decimal_split(double x, double *significand, double *exponent);

#endif
