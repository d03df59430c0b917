// Fixed-point logarithm and exponential of the quantiser offsets, by table.
#ifndef VESK_COMMON_LOG2EXP2_H
#define VESK_COMMON_LOG2EXP2_H

#include <cstdint>

// log2(x) for x > 0: the integer part from the leading zeros, the fraction from the seven bits
// below the top one; the two parts apart for sums that add the integer part first.
float vesk_log2(uint32_t x);
float vesk_log2_integer(uint32_t x);
float vesk_log2_fraction(uint32_t x);
// 256 * 2^(-x / 6) rounded through a 64-entry table, clamped to 0..0xffff: the inverse quantiser
// scale of a QP offset x, 8 fractional bits.
uint16_t vesk_exp2fix8(float x);

#endif
