// NAL units: opening and closing raw payloads, the NAL array, packing into the output buffer.
#ifndef VESK_ENCODER_NAL_H
#define VESK_ENCODER_NAL_H

#include <cstdint>

#include "vesk.h"

// nal_unit_type values the encoder writes (H.264 Table 7-1).
enum
{
    VESK_NAL_SLICE = 1,
    VESK_NAL_SLICE_IDR = 5,
    VESK_NAL_SEI = 6,
    VESK_NAL_SPS = 7,
    VESK_NAL_PPS = 8,
    VESK_NAL_AUD = 9,
    VESK_NAL_FILLER = 12,
};

// nal_ref_idc values.
enum
{
    VESK_NAL_PRIORITY_DISPOSABLE = 0,
    VESK_NAL_PRIORITY_LOW = 1,
    VESK_NAL_PRIORITY_HIGH = 2,
    VESK_NAL_PRIORITY_HIGHEST = 3,
};

// Bytes past the packed units that the escaping kernels may write.
constexpr int VESK_NAL_ESCAPE_SLACK = 64;

void vesk_nal_start(vesk_encoder_t *h, int i_type, int i_ref_idc);
int vesk_nal_end(vesk_encoder_t *h);
int vesk_nal_array_grow(vesk_encoder_t *h);
int vesk_encoder_encapsulate_nals(vesk_encoder_t *h, int start);
void vesk_nal_encode(vesk_encoder_t *h, uint8_t *dst, vesk_nal_t *nal);

#endif
