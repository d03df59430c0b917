// Big-endian bit writer and portable NAL payload escaping.
#include "common/bitstream.h"


// Rebases the writer on the word holding byte address p: the bytes of that word in front of p
// are taken into the cache so that the next store writes them back unchanged.
static void bitwriter_rebase(vesk_bitwriter_t *s, uint8_t *p)
{
    int offset = (int)((uintptr_t)p & 3);
    s->p = p - offset;
    s->cur_bits = 0;
    for (int i = 0; i < offset; i++)
        s->cur_bits = (s->cur_bits << 8) | s->p[i];
    s->i_left = 32 - 8 * offset;
}

void vesk_bitwriter_init(vesk_bitwriter_t *s, void *p_data, int i_data)
{
    uint8_t *p = (uint8_t *)p_data;
    bitwriter_rebase(s, p);
    s->p_start = s->p;
    s->p_end = p + i_data;
    s->b_overflow = 0;
}

void vesk_bitwriter_realign(vesk_bitwriter_t *s)
{
    // Only meaningful on a byte boundary; the cache holds whole bytes then.
    uint8_t *p = s->p + (32 - s->i_left) / 8;
    if (s->i_left != 32) {
        // Bytes still cached must reach memory before the rebase reads them back.
        uint32_t word = vesk_bitwriter_cache_word(s);
        for (int i = 0; i < (32 - s->i_left) / 8; i++)
            s->p[i] = (uint8_t)(word >> (24 - 8 * i));
    }
    bitwriter_rebase(s, p);
}

uint8_t *vesk_nal_escape(uint8_t *dst, const uint8_t *src, const uint8_t *end)
{
    if (src < end)
        *dst++ = *src++;
    if (src < end)
        *dst++ = *src++;
    while (src < end) {
        if (src[0] <= 0x03 && !dst[-2] && !dst[-1])
            *dst++ = 0x03;
        *dst++ = *src++;
    }
    return dst;
}

void vesk_nal_escape_init(uint32_t cpu, vesk_bitstream_functions_t *pf)
{
    pf->nal_escape = vesk_nal_escape;
    vesk_nal_escape_init_x86(cpu, pf);
}
