// Raw input: planar or packed frames of a fixed size, from a file or standard input.
#include <cctype>
#include <cstddef>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "frontend.h"
#include "input/input.h"

// Turns headerless video into pictures by fixing the frame geometry once and then slicing the
// stream by it. Open settles size, colorspace and depth from the options or the file name, derives
// the byte size of a frame and, for a regular file, how many whole frames it holds. Each read
// checks the frame number against that count and hands read_planes to the shared positioning
// helper, which gets the handle open filled in. The flag below is per thread, so a read on a
// worker marks only the worker's copy until its owner passes it on, as the read-ahead input does.
constinit thread_local int vesk_frontend_input_failed = 0;

namespace {

struct raw_handle_t
{
    FILE *fh;
    // Kept as the caller's pointer, not a copy, so the string must outlive the handle; read_planes
    // prints it.
    const char *psz_filename;
    int next_frame;
    uint64_t frame_size;     // bytes
    uint64_t whole_frames;   // frames a regular file holds, UINT64_MAX when not known
    int bit_depth;
    int i_csp, i_width, i_height;
    int b_regular;
};

// Reads "<digits>x<digits>" at text; returns how many of the two numbers were read.
// Digits only, no sign, saturated far above any size we accept.
int parse_resolution(const char *text, int64_t *w, int64_t *h)
{
    // Both outputs are written on every path, and a missing number stays 0: "1280x720" gives 1280,
    // 720 and returns 2, while "1280" or "1280x" gives 1280, 0 and returns 1.
    int64_t v[2] = {0, 0};
    int n = 0;
    const char *p = text;
    for (; n < 2; n++) {
        if (!isdigit((unsigned char)*p))
            break;
        while (isdigit((unsigned char)*p)) {
            v[n] = v[n] * 10 + (*p - '0');
            // Clamping after every digit keeps the next multiplication by ten well inside 64 bits,
            // however long the number is.
            if (v[n] > INT32_MAX)
                v[n] = INT32_MAX;
            p++;
        }
        if (n == 0) {
            if (*p != 'x')
                { n++; break; }
            p++;
        }
    }
    *w = v[0];
    *h = v[1];
    return n;
}

}  // namespace

int vesk_raw_input_open(const char *psz_filename, vesk_input_handle_t *p_handle, vesk_stream_info_t *info, vesk_input_opt_t *opt)
{
    int64_t width = 0, height = 0;
    if (opt->p_resolution)
        parse_resolution(opt->p_resolution, &width, &height);
    else
        for (const char *p = psz_filename; *p; p++)
            if (isdigit((unsigned char)*p) && parse_resolution(p, &width, &height) == 2)
                break;
    // A height of 0 also stands for a resolution that was only partly given, so this one test
    // covers missing and zero sizes.
    if (!width || !height) {
        vesk_frontend_log("raw", VESK_LOG_ERROR, "raw input requires a resolution.\n");
        return -1;
    }
    int csp = VESK_CSP_I420;
    if (opt->p_colorspace) {
        // Searches down to entry 1, so ending at 0 means that no name matched.
        for (csp = VESK_CSP_MAX - 1; csp > 0; csp--)
            if (!strcasecmp(vesk_csp_table[csp].name, opt->p_colorspace))
                break;
        if (!csp) {
            vesk_frontend_log("raw", VESK_LOG_ERROR, "unsupported colorspace `%s'\n", opt->p_colorspace);
            return -1;
        }
    }
    if (opt->i_bit_depth < 8 || opt->i_bit_depth > 16) {
        vesk_frontend_log("raw", VESK_LOG_ERROR, "unsupported bit depth `%d'\n", opt->i_bit_depth);
        return -1;
    }
    // Added only after the lookup, which uses csp as a plain table index.
    if (opt->i_bit_depth != 8)
        csp |= VESK_CSP_HIGH_DEPTH;
    if (vesk_csp_check_size("raw", psz_filename, csp, width, height))
        return -1;

    raw_handle_t *h = (raw_handle_t *)calloc(1, sizeof(raw_handle_t));
    if (!h)
        return -1;
    h->psz_filename = psz_filename;
    h->bit_depth = opt->i_bit_depth;
    h->i_csp = csp;
    h->i_width = (int)width;
    h->i_height = (int)height;
    h->fh = !strcmp(psz_filename, "-") ? stdin : fopen(psz_filename, "rb");
    if (!h->fh) {
        free(h);
        return -1;
    }
    info->i_width = h->i_width;
    info->i_height = h->i_height;
    info->i_csp = csp;
    info->b_thread_safe = 1;
    info->b_vfr = 0;
    // 0 stands for an unknown length and stays so for pipes.
    info->i_frame_count = 0;

    h->frame_size = vesk_input_picture_size(csp, h->i_width, h->i_height);
    h->whole_frames = UINT64_MAX;
    h->b_regular = vesk_file_is_regular(h->fh);
    if (h->b_regular) {
        // A failed seek or tell ends up as UINT64_MAX, which leaves the length unknown.
        uint64_t end = fseeko(h->fh, 0, SEEK_END) ? UINT64_MAX : (uint64_t)ftello(h->fh);
        // Measuring moved the position to the end; reading has to start from the first byte.
        fseeko(h->fh, 0, SEEK_SET);
        if (end == 0) {
            vesk_frontend_log("raw", VESK_LOG_ERROR, "`%s' is empty\n", psz_filename);
            vesk_raw_input_close(h);
            return -1;
        }
        if (end != UINT64_MAX) {
            // The whole frames are read; bytes after them (a cut last frame, or a wrong size) are not.
            h->whole_frames = end / h->frame_size;
            if (end % h->frame_size)
                vesk_frontend_log("raw", VESK_LOG_WARNING,
                                  "`%s': its last %" PRIu64 " bytes are not a whole frame (%" PRIu64 " bytes of %dx%d %s) "
                                  "and are ignored\n",
                                  psz_filename, end % h->frame_size, h->frame_size, h->i_width, h->i_height,
                                  vesk_csp_info(csp)->name);
            info->i_frame_count = h->whole_frames > INT32_MAX ? INT32_MAX : (int)h->whole_frames;
        }
    }
    *p_handle = h;
    return 0;
}

// Reads all planes of one frame into the picture; 0, or -1 at the end of the input or on a short frame.
static int read_planes(raw_handle_t *h, vesk_input_picture_t *pic)
{
    int planes = vesk_csp_info(h->i_csp)->planes;
    for (int i = 0; i < planes; i++) {
        int row_bytes = vesk_csp_plane_stride(h->i_csp, h->i_width, i);
        int rows = vesk_csp_plane_rows(h->i_csp, h->i_height, i);
        uint64_t got = vesk_input_read_plane(h->fh, pic->p_plane[i], pic->i_stride[i], row_bytes, rows);
        if (got != (uint64_t)row_bytes * rows) {
            // Nothing read for the first plane is a normal end of input; a stop anywhere later
            // means a partial frame and marks the run as failed.
            if (i || got) {
                vesk_frontend_log("raw", VESK_LOG_ERROR, "`%s': frame %d is truncated\n", h->psz_filename, h->next_frame);
                vesk_frontend_input_failed = 1;
            }
            return -1;
        }
        // True for depths 9 to 15; samples of 8 and 16 bits already fill their storage.
        if (h->bit_depth & 7) {
            // Scale a depth-bit sample to the 16-bit range.
            int depth = h->bit_depth;
            for (int y = 0; y < rows; y++) {
                uint16_t *s = (uint16_t *)(pic->p_plane[i] + (ptrdiff_t)y * pic->i_stride[i]);
                // The sample's top bits refill the vacated low bits so that full scale stays full
                // scale: 10-bit 1023 becomes 65472 + 63 = 65535.
                for (int k = 0; k < row_bytes / 2; k++)
                    s[k] = (uint16_t)((s[k] << (16 - depth)) + (s[k] >> (2 * depth - 16)));
            }
        }
    }
    return 0;
}

int vesk_raw_input_read_frame(vesk_input_picture_t *pic, vesk_input_handle_t handle, int i_frame)
{
    raw_handle_t *h = (raw_handle_t *)handle;
    // With an unknown length the limit is UINT64_MAX, so the end is found by the short read in
    // read_planes instead.
    if (i_frame < 0 || (uint64_t)i_frame >= h->whole_frames)
        return -1;  // the end of the whole frames: what follows was reported at open
    return vesk_input_read_frame_at(h, pic, i_frame, 0, read_planes);
}

int vesk_raw_input_close(vesk_input_handle_t handle)
{
    return vesk_input_close_handle((raw_handle_t *)handle);
}

// The null entry is release_frame, which the wrapping inputs test before calling.
const vesk_input_t vesk_raw_input = {vesk_raw_input_open, vesk_input_picture_alloc, vesk_raw_input_read_frame,
                                     nullptr, vesk_input_picture_clean, vesk_raw_input_close};
