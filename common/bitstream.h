// Big-endian bit writer, Exp-Golomb codes and NAL payload escaping.
#ifndef VESK_COMMON_BITSTREAM_H
#define VESK_COMMON_BITSTREAM_H

#include <array>
#include <cstdint>

#include "vesk.h"

// Bits gather right-aligned in cur_bits and leave as whole big-endian words. Storing a word may
// write up to 3 zero bytes past the last valid byte, so every output buffer keeps 3 spare bytes.
struct vesk_bitwriter_t
{
    uint8_t *p_start; // output start rounded down to a multiple of 4
    uint8_t *p;       // next word to store
    uint8_t *p_end;
    uint32_t cur_bits;
    int i_left;         // free bits in cur_bits, 1..32
    int i_bits_encoded; // counted by the bit-counting writers only
    int b_overflow;     // set by the macroblock writers when a word would not fit before p_end
};

typedef uint8_t *(*vesk_nal_escape_t)(uint8_t *dst, const uint8_t *src, const uint8_t *end);

struct vesk_bitstream_functions_t
{
    vesk_nal_escape_t nal_escape;
};

// Code sizes of ue(x - 1) for x = 0..255: 2 * floor(log2 x) + 1, entry 0 is 1.
inline constexpr std::array<uint8_t, 256> vesk_ue_size_tab = [] {
    std::array<uint8_t, 256> t{};
    t[0] = 1;
    for (int x = 1; x < 256; x++) {
        int k = 0;
        while (x >> (k + 1))
            k++;
        t[x] = (uint8_t)(2 * k + 1);
    }
    return t;
}();

static inline void vesk_bitwriter_store(vesk_bitwriter_t *s, uint32_t word)
{
    s->p[0] = (uint8_t)(word >> 24);
    s->p[1] = (uint8_t)(word >> 16);
    s->p[2] = (uint8_t)(word >> 8);
    s->p[3] = (uint8_t)word;
}

// cur_bits shifted left by i_left; i_left may be 32 (empty cache), so the shift is done in 64 bits.
static inline uint32_t vesk_bitwriter_cache_word(const vesk_bitwriter_t *s)
{
    return (uint32_t)((uint64_t)s->cur_bits << s->i_left);
}

void vesk_bitwriter_init(vesk_bitwriter_t *s, void *p_data, int i_data);
void vesk_bitwriter_realign(vesk_bitwriter_t *s);

static inline int vesk_bitwriter_pos(const vesk_bitwriter_t *s)
{
    return (int)(8 * (s->p - s->p_start) + 32 - s->i_left);
}

// Appends the low n bits of v, 1 <= n <= 32; v has no bits above n.
static inline void vesk_bitwriter_write(vesk_bitwriter_t *s, int n, uint32_t v)
{
    if (n < s->i_left) {
        s->cur_bits = (s->cur_bits << n) | v;
        s->i_left -= n;
    } else {
        n -= s->i_left;
        vesk_bitwriter_store(s, vesk_bitwriter_cache_word(s) | (v >> n));
        s->p += 4;
        s->cur_bits = v;
        s->i_left = 32 - n;
    }
}

static inline void vesk_bitwriter_write1(vesk_bitwriter_t *s, uint32_t bit)
{
    vesk_bitwriter_write(s, 1, bit);
}

static inline void vesk_bitwriter_write32(vesk_bitwriter_t *s, uint32_t v)
{
    vesk_bitwriter_write(s, 16, v >> 16);
    vesk_bitwriter_write(s, 16, v & 0xffff);
}

// ue(v) for 0 <= v <= 2^32 - 2.
static inline void vesk_bitwriter_write_ue(vesk_bitwriter_t *s, uint32_t v)
{
    uint32_t a = v + 1;
    uint32_t tmp = a;
    int size = 0;
    if (tmp >= 0x10000) {
        size = 32;
        tmp >>= 16;
    }
    if (tmp >= 0x100) {
        size += 16;
        tmp >>= 8;
    }
    size += vesk_ue_size_tab[tmp];
    int k = size >> 1;
    if (k)
        vesk_bitwriter_write(s, k, 0);
    vesk_bitwriter_write(s, k + 1, a);
}

// se(v): for -32767 <= v <= 32767 one write of 2 * floor(log2 c) + 1 bits; larger values as ue.
static inline void vesk_bitwriter_write_se(vesk_bitwriter_t *s, int v)
{
    uint32_t c = v > 0 ? 2u * (uint32_t)v : 1u - 2u * (uint32_t)v;
    if (c >= 0x10000) { // beyond one write: se(v) is ue(c - 1)
        vesk_bitwriter_write_ue(s, c - 1);
        return;
    }
    uint32_t tmp = c;
    int size = 0;
    if (tmp >= 0x100) {
        size = 16;
        tmp >>= 8;
    }
    size += vesk_ue_size_tab[tmp];
    vesk_bitwriter_write(s, size, c);
}

static inline void vesk_bitwriter_rbsp_trailing(vesk_bitwriter_t *s)
{
    vesk_bitwriter_write1(s, 1);
    if (s->i_left & 7)
        vesk_bitwriter_write(s, s->i_left & 7, 0);
}

static inline void vesk_bitwriter_align_one(vesk_bitwriter_t *s)
{
    if (s->i_left & 7)
        vesk_bitwriter_rbsp_trailing(s);
}

// Stores the cache; the position must be on a byte boundary. p ends just behind the last byte.
static inline void vesk_bitwriter_flush(vesk_bitwriter_t *s)
{
    vesk_bitwriter_store(s, vesk_bitwriter_cache_word(s));
    s->p += 4 - s->i_left / 8;
    s->i_left = 32;
}

// Emulation prevention: copies src..end to dst inserting 03 after every 00 00 that precedes a byte <= 3.
uint8_t *vesk_nal_escape(uint8_t *dst, const uint8_t *src, const uint8_t *end);
void vesk_nal_escape_init(uint32_t cpu, vesk_bitstream_functions_t *pf);
// The x86 part of the set-up (common/simd/nal.cpp).
void vesk_nal_escape_init_x86(uint32_t cpu, vesk_bitstream_functions_t *pf);

#endif
