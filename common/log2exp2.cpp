// Fixed-point logarithm and exponential of the quantiser offsets: the lookahead's frame costs,
// the macroblock tree and adaptive quantisation use these tables rather than the maths library.
#include "common/log2exp2.h"

// round(256 * (2^(i/64) - 1))
static constexpr uint8_t exp2_table[64] = {
    0,   3,   6,   8,   11,  14,  17,  20,  23,  26,  29,  32,  36,  39,  42,  45,  48,  52,  55,  58,  62,  65,
    69,  72,  76,  80,  83,  87,  91,  94,  98,  102, 106, 110, 114, 118, 122, 126, 130, 135, 139, 143, 147, 152,
    156, 161, 165, 170, 175, 179, 184, 189, 194, 198, 203, 208, 214, 219, 224, 229, 234, 240, 245, 250,
};

// log2(1 + i/128), five decimals
static constexpr float log2_lut[128] = {
    0.00000f, 0.01123f, 0.02237f, 0.03342f, 0.04439f, 0.05528f, 0.06609f, 0.07682f, 0.08746f, 0.09803f, 0.10852f,
    0.11894f, 0.12928f, 0.13955f, 0.14975f, 0.15987f, 0.16993f, 0.17991f, 0.18982f, 0.19967f, 0.20945f, 0.21917f,
    0.22882f, 0.23840f, 0.24793f, 0.25739f, 0.26679f, 0.27612f, 0.28540f, 0.29462f, 0.30378f, 0.31288f, 0.32193f,
    0.33092f, 0.33985f, 0.34873f, 0.35755f, 0.36632f, 0.37504f, 0.38370f, 0.39232f, 0.40088f, 0.40939f, 0.41785f,
    0.42626f, 0.43463f, 0.44294f, 0.45121f, 0.45943f, 0.46761f, 0.47573f, 0.48382f, 0.49185f, 0.49985f, 0.50779f,
    0.51570f, 0.52356f, 0.53138f, 0.53916f, 0.54689f, 0.55459f, 0.56224f, 0.56986f, 0.57743f, 0.58496f, 0.59246f,
    0.59991f, 0.60733f, 0.61471f, 0.62205f, 0.62936f, 0.63662f, 0.64386f, 0.65105f, 0.65821f, 0.66534f, 0.67243f,
    0.67948f, 0.68650f, 0.69349f, 0.70044f, 0.70736f, 0.71425f, 0.72110f, 0.72792f, 0.73471f, 0.74147f, 0.74819f,
    0.75489f, 0.76155f, 0.76818f, 0.77479f, 0.78136f, 0.78790f, 0.79442f, 0.80090f, 0.80735f, 0.81378f, 0.82018f,
    0.82655f, 0.83289f, 0.83920f, 0.84549f, 0.85175f, 0.85798f, 0.86419f, 0.87036f, 0.87652f, 0.88264f, 0.88874f,
    0.89482f, 0.90087f, 0.90689f, 0.91289f, 0.91886f, 0.92481f, 0.93074f, 0.93664f, 0.94251f, 0.94837f, 0.95420f,
    0.96000f, 0.96578f, 0.97154f, 0.97728f, 0.98299f, 0.98868f, 0.99435f,
};

// Integer part of log2 by the count of leading zeros: 31 - n
static constexpr auto lz_table = [] {
    // A function can't return a bare array by value, so the table is wrapped in a local struct and
    // filled at compile time.
    struct
    {
        float v[32];
    } t{};
    for (int n = 0; n < 32; n++)
        t.v[n] = (float)(31 - n);
    return t;
}();

// x must be non-zero: __builtin_clz is undefined for 0, while any other value gives an index of 0
// to 31.
float vesk_log2_integer(uint32_t x) { return lz_table.v[__builtin_clz(x)]; }

float vesk_log2_fraction(uint32_t x)
{
    int lz = __builtin_clz(x);
    // The left shift moves the top set bit to bit 31, so the mask drops it and keeps the seven
    // bits below. For x = 5, lz is 29, the shifted byte is 0xa0 and the index 32, giving 0.32193.
    // Lower bits are truncated, so 257 reads the same entry as 256.
    return log2_lut[(x << lz >> 24) & 0x7f];
}

// The result never exceeds the true logarithm by more than rounding and falls short by less than
// about 0.0113, a table step.
float vesk_log2(uint32_t x) { return vesk_log2_integer(x) + vesk_log2_fraction(x); }

uint16_t vesk_exp2fix8(float x)
{
    // One step of i is 1/64 octave. The 512 places x = 0 at octave 8, and the .5 rounds because
    // the cast truncates.
    int i = (int)(x * (-64.f / 6.f) + 512.5f);
    // A negative i would make the shift count below negative.
    if (i < 0)
        return 0;
    // i = 1023 still fits, at 506 << 15 >> 8 = 64768, but 1024 would give 65536 and wrap to 0.
    if (i > 1023)
        return 0xffff;
    // The low six bits pick the mantissa, with the implicit 256 added back, and the rest is the
    // octave. For x = 3, i is 480, so (106 + 256) << 7 >> 8 = 181.
    return (uint16_t)((exp2_table[i & 63] + 256) << (i >> 6) >> 8);
}
