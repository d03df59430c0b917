// The file under a container writer: buffered writes whose failures are logged once, in-place
// rewrites for files that can seek, and a close that reports what stdio only sees at the end.
#ifndef VESK_OUTPUT_FILE_H
#define VESK_OUTPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "vesk.h"

typedef struct vesk_output_file_t
{
    FILE *fp;
    char *psz_name;        // null for standard output
    const char *psz_module;
    int b_seekable;        // a regular file opened by name: values may be rewritten in place
    int b_failed;          // a write failed (already logged)
    uint64_t i_position;   // bytes written so far, where the next write goes
} vesk_output_file_t;

// "-" is standard output, any other name is created or truncated. 0, or -1 (nothing logged,
// the caller reports the open failure).
int vesk_output_file_open(vesk_output_file_t *f, const char *psz_filename, const char *psz_module);
// Appends at the write position; 0, or -1 after logging the first failure.
int vesk_output_file_write(vesk_output_file_t *f, const void *data, size_t size);
// Writes at an earlier offset and comes back to the end; only for seekable files. 0 or -1.
int vesk_output_file_rewrite(vesk_output_file_t *f, uint64_t offset, const void *data, size_t size);
// Flushes and closes (standard output is flushed only): 0, or -1 (logged) when any write, the
// flush or the close failed. With b_discard the named file is removed: a run that ends before
// the container's headers leaves no file that only looks like one.
int vesk_output_file_close(vesk_output_file_t *f, int b_discard);

// Grows a buffer to the smallest power of two, at least 16 bytes, that holds `need` bytes.
// 0, or -1 (logged under the module name) with the buffer unchanged.
int vesk_output_reserve(uint8_t **p_data, uint64_t *p_capacity, uint64_t need, const char *psz_module);

// Big-endian stores.
static inline void vesk_put_be16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
static inline void vesk_put_be24(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 16);
    vesk_put_be16(p + 1, v);
}
static inline void vesk_put_be32(uint8_t *p, uint32_t v)
{
    vesk_put_be16(p, v >> 16);
    vesk_put_be16(p + 2, v);
}
static inline void vesk_put_be64(uint8_t *p, uint64_t v)
{
    vesk_put_be32(p, (uint32_t)(v >> 32));
    vesk_put_be32(p + 4, (uint32_t)v);
}

// The AVC decoder configuration record of all three containers, from the SPS and PPS of
// vesk_encoder_headers (payloads with their four-byte size prefix): 1, profile, constraint
// flags and level from the SPS, FF, E1, the SPS with a 16-bit length, 1, the PPS likewise.
// A buffer from malloc with its size in *pi_size, or null (logged under the module name).
uint8_t *vesk_output_avc_record(const vesk_nal_t *p_sps, const vesk_nal_t *p_pps, int *pi_size, const char *psz_module);

#endif
