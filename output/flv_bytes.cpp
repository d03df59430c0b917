// Byte writer of the FLV output.
#include "output/flv_bytes.h"

#include <cstdlib>
#include <cstring>

// Collects bytes in a growing buffer and hands them to the file on a flush, so a size field can
// still be patched while its tag is in memory. The put functions all end in vesk_flv_append, which
// does nothing more after the first allocation failure; callers can put many values and check only
// the flush. Values already in the file are changed through vesk_flv_rewrite_double.
vesk_flv_buffer_t *vesk_flv_writer_open(const char *psz_filename)
{
    vesk_flv_buffer_t *c = (vesk_flv_buffer_t *)calloc(1, sizeof(*c));
    if (!c)
        return nullptr;
    if (vesk_output_file_open(&c->file, psz_filename, "flv")) {
        free(c);
        return nullptr;
    }
    return c;
}

void vesk_flv_append(vesk_flv_buffer_t *c, const void *data, unsigned size)
{
    // Tags are far below 4 GiB: a frame's size is an int.
    if (c->b_failed || (c->b_failed = vesk_output_reserve(&c->data, &c->capacity, (uint64_t)c->length + size, "flv")))
        return;
    if (size)
        memcpy(c->data + c->length, data, size);
    c->length += size;
}

void vesk_flv_put_byte(vesk_flv_buffer_t *c, uint8_t b) { vesk_flv_append(c, &b, 1); }

void vesk_flv_put_tag(vesk_flv_buffer_t *c, const char *tag) { vesk_flv_append(c, tag, (unsigned)strlen(tag)); }

void vesk_flv_put_be16(vesk_flv_buffer_t *c, uint16_t v)
{
    uint8_t b[2];
    vesk_put_be16(b, v);
    vesk_flv_append(c, b, 2);
}

void vesk_flv_put_be24(vesk_flv_buffer_t *c, uint32_t v)
{
    uint8_t b[3];
    vesk_put_be24(b, v);
    vesk_flv_append(c, b, 3);
}

void vesk_flv_put_be32(vesk_flv_buffer_t *c, uint32_t v)
{
    uint8_t b[4];
    vesk_put_be32(b, v);
    vesk_flv_append(c, b, 4);
}

void vesk_flv_put_be64(vesk_flv_buffer_t *c, uint64_t v)
{
    vesk_flv_put_be32(c, (uint32_t)(v >> 32));
    vesk_flv_put_be32(c, (uint32_t)v);
}

// Copies the IEEE 754 bits without a numeric conversion: 1.0 gives 0x3FF0000000000000, ready for
// the big-endian store.
uint64_t vesk_flv_double_bits(double d)
{
    uint64_t bits;
    memcpy(&bits, &d, 8);
    return bits;
}

void vesk_flv_put_amf_number(vesk_flv_buffer_t *c, double d)
{
    vesk_flv_put_byte(c, 0);  // AMF number
    vesk_flv_put_be64(c, vesk_flv_double_bits(d));
}

// The length goes first in 16 bits and no terminator follows; an empty string is just two zero
// bytes.
void vesk_flv_put_amf_string(vesk_flv_buffer_t *c, const char *s)
{
    unsigned n = (unsigned)strlen(s);
    vesk_flv_put_be16(c, (uint16_t)n);
    vesk_flv_append(c, s, n);
}

void vesk_flv_rewrite_be24(vesk_flv_buffer_t *c, uint32_t v, unsigned position)
{
    // After a failed append the buffer may be shorter than the caller assumes, so nothing is
    // patched then.
    if (!c->b_failed && position + 3 <= c->length)
        vesk_put_be24(c->data + position, v);
}

int vesk_flv_flush(vesk_flv_buffer_t *c)
{
    if (c->b_failed)
        return -1;
    int ret = vesk_output_file_write(&c->file, c->data, c->length);
    // Emptied even when the write failed; the file keeps its own failure flag.
    c->length = 0;
    return ret;
}

int vesk_flv_rewrite_double(vesk_flv_buffer_t *c, uint64_t offset, double d)
{
    uint8_t b[8];
    vesk_put_be64(b, vesk_flv_double_bits(d));
    return vesk_output_file_rewrite(&c->file, offset, b, 8);
}

int vesk_flv_writer_close(vesk_flv_buffer_t *c, int b_discard)
{
    int ret = vesk_flv_flush(c);
    if (vesk_output_file_close(&c->file, b_discard))
        ret = -1;
    free(c->data);
    free(c);
    return ret;
}
