// Sequence and picture parameter sets, the level check and SEI messages: filling the records
// of common/set.h and writing them.
#ifndef VESK_ENCODER_SET_H
#define VESK_ENCODER_SET_H

#include <cstdint>

#include "common/set.h"
#include "vesk.h"

struct vesk_bitwriter_t;

// Records from the parameters, and their syntax.
void vesk_sps_init(vesk_sps_t *sps, int i_id, const vesk_param_t *param);
void vesk_sps_write(vesk_bitwriter_t *s, const vesk_sps_t *sps);
void vesk_pps_init(vesk_pps_t *pps, int i_id, vesk_param_t *param, const vesk_sps_t *sps);
void vesk_pps_write(vesk_bitwriter_t *s, const vesk_pps_t *pps);
void vesk_scaling_list_write(vesk_bitwriter_t *s, const vesk_pps_t *pps, int idx);
void vesk_matrix_transpose(uint8_t *matrix, int n);
int vesk_validate_levels(vesk_encoder_t *h, int verbose);

// SEI messages (each alone in the NAL unit the caller has opened).
int vesk_sei_write(vesk_bitwriter_t *s, const uint8_t *payload, int payload_size, int payload_type);
// Bytes of one SEI message before its trailing bits: payload type, payload size and payload.
int64_t vesk_sei_message_size(int payload_size, int payload_type);
int vesk_sei_version_write(vesk_encoder_t *h, vesk_bitwriter_t *s);
int vesk_sei_recovery_point_write(vesk_encoder_t *h, vesk_bitwriter_t *s, int recovery_frame_count);
int vesk_sei_buffering_period_write(vesk_encoder_t *h, vesk_bitwriter_t *s);
int vesk_sei_pic_timing_write(vesk_encoder_t *h, vesk_bitwriter_t *s);
int vesk_filler_write(vesk_encoder_t *h, vesk_bitwriter_t *s, int count);

// Picture-timing payload from explicit values (what vesk_sei_pic_timing_write reads from fenc).
int vesk_sei_pic_timing_write_values(vesk_encoder_t *h, vesk_bitwriter_t *s, int cpb_delay, int dpb_output_delay,
                                     int pic_struct);

#endif
