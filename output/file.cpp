// The file under the container writers.
#include "output/file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "frontend.h"
#include "input/input.h"

int vesk_output_file_open(vesk_output_file_t *f, const char *psz_filename, const char *psz_module)
{
    memset(f, 0, sizeof(*f));
    f->psz_module = psz_module;
    if (!strcmp(psz_filename, "-")) {
        // Standard output is written in order and never rewritten: it may be a pipe, or a
        // file opened for appending where a seek would not land where the writer thinks.
        f->fp = stdout;
        return 0;
    }
    f->psz_name = strdup(psz_filename);
    if (!f->psz_name)
        return -1;
    f->fp = fopen(psz_filename, "wb");
    if (!f->fp) {
        free(f->psz_name);
        f->psz_name = nullptr;
        return -1;
    }
    f->b_seekable = vesk_file_is_regular(f->fp);
    return 0;
}

static int write_failed(vesk_output_file_t *f)
{
    if (!f->b_failed)
        vesk_frontend_log(f->psz_module, VESK_LOG_ERROR, "could not write to `%s': %s\n",
                          f->psz_name ? f->psz_name : "standard output", strerror(errno));
    f->b_failed = 1;
    return -1;
}

int vesk_output_file_write(vesk_output_file_t *f, const void *data, size_t size)
{
    if (f->b_failed)
        return -1;
    if (size && fwrite(data, size, 1, f->fp) != 1)
        return write_failed(f);
    f->i_position += size;
    return 0;
}

int vesk_output_file_rewrite(vesk_output_file_t *f, uint64_t offset, const void *data, size_t size)
{
    if (f->b_failed || !f->b_seekable || offset + size > f->i_position)
        return -1;
    if (fseeko(f->fp, (off_t)offset, SEEK_SET) || fwrite(data, size, 1, f->fp) != 1 ||
        fseeko(f->fp, (off_t)f->i_position, SEEK_SET))
        return write_failed(f);
    return 0;
}

int vesk_output_file_close(vesk_output_file_t *f, int b_discard)
{
    if (!f->fp)
        return 0;
    // A full disk shows only here: fwrite filled the stdio buffer, the flush finds no room.
    if (fflush(f->fp) || ferror(f->fp))
        write_failed(f);
    if (f->fp != stdout && fclose(f->fp))
        write_failed(f);
    f->fp = nullptr;
    if (b_discard && f->psz_name)
        unlink(f->psz_name);
    free(f->psz_name);
    f->psz_name = nullptr;
    return f->b_failed ? -1 : 0;
}

int vesk_output_reserve(uint8_t **p_data, uint64_t *p_capacity, uint64_t need, const char *psz_module)
{
    if (need <= *p_capacity)
        return 0;
    uint64_t capacity = 16;
    while (capacity < need)
        capacity *= 2;
    uint8_t *p = capacity <= SIZE_MAX ? (uint8_t *)realloc(*p_data, (size_t)capacity) : nullptr;
    if (!p) {
        vesk_frontend_log(psz_module, VESK_LOG_ERROR, "malloc of size %llu failed\n", (unsigned long long)capacity);
        return -1;
    }
    *p_data = p;
    *p_capacity = capacity;
    return 0;
}

uint8_t *vesk_output_avc_record(const vesk_nal_t *p_sps, const vesk_nal_t *p_pps, int *pi_size, const char *psz_module)
{
    const int sps_size = p_sps->i_payload - 4, pps_size = p_pps->i_payload - 4;
    // The SPS carries at least its header and the three bytes the record repeats.
    if (sps_size < 4 || pps_size < 1 || sps_size > 0xffff || pps_size > 0xffff) {
        vesk_frontend_log(psz_module, VESK_LOG_ERROR, "unusable SPS or PPS (%d, %d bytes)\n", sps_size, pps_size);
        return nullptr;
    }
    const uint8_t *sps = p_sps->p_payload + 4, *pps = p_pps->p_payload + 4;
    const int size = 11 + sps_size + pps_size;
    uint8_t *rec = (uint8_t *)malloc((size_t)size);
    if (!rec) {
        vesk_frontend_log(psz_module, VESK_LOG_ERROR, "malloc of size %d failed\n", size);
        return nullptr;
    }
    uint8_t *p = rec;
    *p++ = 1;
    memcpy(p, sps + 1, 3);  // profile, constraint flags, level
    p += 3;
    *p++ = 0xff;            // 4-byte NAL sizes
    *p++ = 0xe1;            // one SPS
    vesk_put_be16(p, (uint32_t)sps_size);
    memcpy(p + 2, sps, (size_t)sps_size);
    p += 2 + sps_size;
    *p++ = 1;               // one PPS
    vesk_put_be16(p, (uint32_t)pps_size);
    memcpy(p + 2, pps, (size_t)pps_size);
    *pi_size = size;
    return rec;
}
