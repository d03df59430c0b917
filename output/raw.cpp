// Raw output: the Annex B byte stream as the encoder produced it.
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "frontend.h"
#include "output/output.h"

// Passes the encoder's bytes unchanged to a file or to standard output. The stdio stream itself is
// the handle, so the calls share no other state. The path check works on names and has to run
// before an output is opened, because opening empties an existing file.
vesk_output_t vesk_active_output;

int vesk_output_check_path(const char *psz_output, const char *psz_input)
{
    if (!strcmp(psz_output, "-"))
        return 0;
    struct stat out;
    if (stat(psz_output, &out))
        return 0;  // does not exist yet: nothing to destroy
    struct stat in;
    // Comparing device and inode rather than names also catches links to the input.
    if (psz_input && strcmp(psz_input, "-") && !stat(psz_input, &in) && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
        vesk_frontend_log("vesk", VESK_LOG_ERROR, "output file `%s' is the input file `%s'\n", psz_output, psz_input);
        return -1;
    }
    if (!S_ISREG(out.st_mode) && !S_ISFIFO(out.st_mode) && !S_ISCHR(out.st_mode)) {
        vesk_frontend_log("vesk", VESK_LOG_ERROR, "output `%s' is not a regular file, pipe or device\n", psz_output);
        return -1;
    }
    return 0;
}

int vesk_raw_output_open(const char *psz_filename, vesk_output_handle_t *p_handle, vesk_output_opt_t *)
{
    FILE *f = !strcmp(psz_filename, "-") ? stdout : fopen(psz_filename, "w+b");
    if (!f)
        return -1;
    *p_handle = f;
    return 0;
}

int vesk_raw_output_set_param(vesk_output_handle_t, vesk_param_t *)
{
    return 0;
}

int vesk_raw_output_write_headers(vesk_output_handle_t handle, vesk_nal_t *p_nal)
{
    int size = p_nal[0].i_payload + p_nal[1].i_payload + p_nal[2].i_payload;
    // One write starts at the first payload and covers all three, so they have to lie back to back
    // in memory.
    if (fwrite(p_nal[0].p_payload, size, 1, (FILE *)handle) != 1)
        return -1;
    return size;
}

int vesk_raw_output_write_frame(vesk_output_handle_t handle, uint8_t *p_nal, int i_size, vesk_picture_t *)
{
    if (fwrite(p_nal, i_size, 1, (FILE *)handle) != 1)
        return -1;
    return i_size;
}

int vesk_raw_output_close(vesk_output_handle_t handle, int64_t, int64_t)
{
    FILE *f = (FILE *)handle;
    if (!f)
        return 0;
    // Buffered bytes are written only now: a failure here loses the end of the stream.
    if (f == stdout)
        return fflush(f) || ferror(f) ? -1 : 0;
    // Read before fclose, after which the stream may not be used; fclose still runs when an
    // earlier write had failed.
    int failed = ferror(f);
    return fclose(f) || failed ? -1 : 0;
}

const vesk_output_t vesk_raw_output = {vesk_raw_output_open, vesk_raw_output_set_param, vesk_raw_output_write_headers,
                                       vesk_raw_output_write_frame, vesk_raw_output_close};
