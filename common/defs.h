// Definitions every part of the library shares: the sample type, the macroblock buffer
// strides and the clamps.
#ifndef VESK_COMMON_DEFS_H
#define VESK_COMMON_DEFS_H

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

#endif
