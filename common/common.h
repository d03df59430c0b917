// Internal definitions shared by every part of the library.
#ifndef VESK_COMMON_COMMON_H
#define VESK_COMMON_COMMON_H

#include <cstddef>
#include <cstdint>

#include "vesk.h"

typedef uint8_t pixel;

// Row strides of the macroblock source and reconstruction buffers.
constexpr int VESK_FENC_STRIDE = 16;
constexpr int VESK_FDEC_STRIDE = 32;

template <typename T>
constexpr T vesk_clip3(T v, T lo, T hi) { return v < lo ? lo : v > hi ? hi : v; }

static inline uint8_t vesk_clip_pixel(int v) { return (uint8_t)(v & ~255 ? (-v) >> 31 & 255 : v); }

// ---- encoder context (grows as the encoder does; keep additions inside this block) ----
struct vesk_encoder_t
{
    vesk_param_t param;

    // ---- cost tables (encoder/costs.cpp): one per lambda 0..91, pointers at the entry for 0,
    // built in the main context before the thread copies, so every copy shares them ----
    uint16_t *cost_mv[92];
    uint16_t *cost_mv_fpel[92][4];
    // ---- end of cost tables ----
};

#endif
