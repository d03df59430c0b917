// Byte writer of the FLV output: big-endian numbers and AMF values gathered in a buffer that goes
// to the file one tag at a time.
#ifndef VESK_OUTPUT_FLV_BYTES_H
#define VESK_OUTPUT_FLV_BYTES_H

#include <cstdint>

#include "output/file.h"

typedef struct vesk_flv_buffer_t
{
    uint8_t *data;
    unsigned length;
    uint64_t capacity;
    vesk_output_file_t file;  // its position counts the bytes written so far
    int b_failed;             // an append could not grow the buffer
} vesk_flv_buffer_t;

vesk_flv_buffer_t *vesk_flv_writer_open(const char *psz_filename);
// Appends grow the capacity to the smallest power of two, at least 16, that holds the data. A
// failure is kept and reported by the next flush.
void vesk_flv_append(vesk_flv_buffer_t *c, const void *data, unsigned size);
void vesk_flv_put_byte(vesk_flv_buffer_t *c, uint8_t b);
void vesk_flv_put_tag(vesk_flv_buffer_t *c, const char *tag);
void vesk_flv_put_be16(vesk_flv_buffer_t *c, uint16_t v);
void vesk_flv_put_be24(vesk_flv_buffer_t *c, uint32_t v);
void vesk_flv_put_be32(vesk_flv_buffer_t *c, uint32_t v);
void vesk_flv_put_be64(vesk_flv_buffer_t *c, uint64_t v);
void vesk_flv_put_amf_number(vesk_flv_buffer_t *c, double d);
void vesk_flv_put_amf_string(vesk_flv_buffer_t *c, const char *s);
void vesk_flv_rewrite_be24(vesk_flv_buffer_t *c, uint32_t v, unsigned position);
int vesk_flv_flush(vesk_flv_buffer_t *c);
int vesk_flv_rewrite_double(vesk_flv_buffer_t *c, uint64_t offset, double d);
uint64_t vesk_flv_double_bits(double d);
// Flushes, closes the file (removed with b_discard) and frees the writer; 0 or -1.
int vesk_flv_writer_close(vesk_flv_buffer_t *c, int b_discard);

#endif
