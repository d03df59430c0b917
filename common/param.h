// Setting parameters by name and the options string.
// vesk_param_default, vesk_param_parse and the preset, profile and fast-first-pass
// functions are declared in vesk.h.
#ifndef VESK_COMMON_PARAM_H
#define VESK_COMMON_PARAM_H

#include <cstdint>

#include "vesk.h"

// Value names of the list options, indexed by the field's value and ended by a
// null entry. An empty name holds a position that the stream syntax reserves,
// so that a position equals the code written into the stream.
extern const char *const vesk_b_pyramid_names[];
extern const char *const vesk_direct_pred_names[];
extern const char *const vesk_motion_est_names[];
extern const char *const vesk_overscan_names[];
extern const char *const vesk_vidformat_names[];
extern const char *const vesk_fullrange_names[];
extern const char *const vesk_colorprim_names[];
extern const char *const vesk_transfer_names[];
extern const char *const vesk_colmatrix_names[];
extern const char *const vesk_open_gop_names[];
extern const char *const vesk_nal_hrd_names[];

// The integer strtol reads with base 0; *b_error becomes 1 when nothing was read,
// text remains after the number, or the number does not fit an int (the result
// is then clamped to the int range).
int vesk_parse_int(const char *arg, int *b_error);
// The number strtod reads, with the same error rule (overflow included).
double vesk_parse_real(const char *arg, int *b_error);
// "1", "true", "yes" give 1; "0", "false", "no" give 0; anything else 0 and an error.
int vesk_parse_bool(const char *arg, int *b_error);
// Stores the position of arg in the null-ended names and returns 0, else returns -1.
int vesk_parse_enum(const char *arg, const char *const *names, int *dst);
// Reads n comma-separated values 1..255 into cqm; returns 0, or -1 with the
// values read so far stored.
int vesk_parse_cqm_list(const char *arg, uint8_t *cqm, int n);

// The one-line text of the encoder's parameters, led by the picture size, frame
// rate, timebase and bit depth when b_res is set. Release with vesk_free; null
// (after logging) when it cannot be allocated or does not fit its buffer.
char *vesk_param_options_string(vesk_encoder_t *h, int b_res);

#endif
