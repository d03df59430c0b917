// YUV4MPEG2 input: a text stream header, then frames each led by a FRAME line.
#include <cctype>
#include <cstdarg>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "frontend.h"
#include "input/input.h"

namespace {

// Turns a YUV4MPEG2 stream into planar 8-bit pictures. Opening parses the one-line stream header
// tag by tag, settles layout and size, and derives the bytes per frame, from which a regular
// file's frame count follows. Reading goes through a shared helper, which is handed the routine
// that checks one FRAME line and fills the planes. Damage met while reading is logged and also
// raised in a global flag, since a read returns -1 both for it and for the normal end of the
// stream.
constexpr int Y4M_LINE_MAX = 79;  // characters of a header line before its newline

// Lives from open to close. The layout and plane sizes stay fixed once open returns, while
// frame_header_len and frame_size follow the FRAME line last read.
struct y4m_handle_t
{
    FILE *fh;
    // Borrowed: the caller's string must outlive the handle, because later reads print it in their
    // errors.
    const char *psz_filename;
    int next_frame;
    int seq_header_len;
    int frame_header_len;
    uint64_t frame_size;
    uint64_t plane_size[3];
    int i_csp, i_width, i_height, planes;
    int b_regular;
};

// A positive "n:d" ratio, read in 64 bits and reduced, into *num and *den when both terms then fit
// an int; anything else leaves them as they were. 0 for a ratio taken, 1 for "0:0" (unknown), -1
// for any other value.
int parse_ratio(const char *value, int *num, int *den)
{
    uint64_t n, d;
    char end;
    // The digit test refuses a leading sign or blank that sscanf would accept. The final %c must
    // find nothing: "25:1" gives 2 conversions, "25:1x" gives 3 and is refused.
    if (!isdigit((unsigned char)value[0]) || sscanf(value, "%" SCNu64 ":%" SCNu64 "%c", &n, &d, &end) != 2)
        return -1;
    if (!n && !d)
        return 1;
    if (!n || !d)
        return -1;
    // Reducing comes before the range test, so 75000000000:3000000000 is taken as 25:1 although
    // neither term fits an int.
    vesk_fraction_reduce64(&n, &d);
    if (n > INT_MAX || d > INT_MAX)
        return -1;
    *num = (int)n;
    *den = (int)d;
    return 0;
}

// Chroma layout of a C or YSCSS value; 0 for a layout we cannot read. A layout with a depth
// suffix ("420p10", "444P16") gives that depth in *depth, else it is 8.
int parse_chroma(const char *v, int *depth)
{
    *depth = 8;
    int csp = 0;
    // Three characters pick the layout, so "420jpeg" reads as plain 4:2:0.
    if (!strncmp(v, "420", 3))
        csp = VESK_CSP_I420;
    else if (!strncmp(v, "444", 3))
        csp = strncmp(v, "444alpha", 8) ? VESK_CSP_I444 : 0;
    else if (!strncmp(v, "422", 3))
        csp = VESK_CSP_I422;
    // A digit must follow the p: "420paldv" has a p too and stays at depth 8.
    if (csp && (v[3] == 'p' || v[3] == 'P') && isdigit((unsigned char)v[4])) {
        int d = 0;
        for (const char *c = v + 4; isdigit((unsigned char)*c) && d < 1000; c++)
            d = d * 10 + (*c - '0');
        *depth = d;
    }
    return csp;
}

// A decimal number with an optional sign, saturated to a range far outside any accepted size.
int64_t parse_size(const char **pp)
{
    const char *p = *pp;
    int neg = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    int64_t v = 0;
    // v is at most INT32_MAX before each step, so the next digit cannot overflow 64 bits.
    // "99999999999" ends as 2147483647, yet all its digits are consumed and the caller resumes
    // behind them.
    while (isdigit((unsigned char)*p)) {
        v = v * 10 + (*p++ - '0');
        if (v > INT32_MAX)
            v = INT32_MAX;
    }
    *pp = p;
    return neg ? -v : v;
}

// The separate declaration carries the attribute, which GCC does not take in this place on a
// definition. fmt must end in its own newline, as the log format adds none.
void fail(y4m_handle_t *h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void fail(y4m_handle_t *h, const char *fmt, ...)
{
    char msg[256];
    va_list arg;
    va_start(arg, fmt);
    vsnprintf(msg, sizeof(msg), fmt, arg);
    va_end(arg);
    vesk_frontend_log("y4m", VESK_LOG_ERROR, "`%s': %s", h->psz_filename, msg);
    vesk_frontend_input_failed = 1;
}

}  // namespace

// Stores the handle only at the very end, so a failure leaves *p_handle untouched, though info may
// already be partly filled. Once the file is open, each failure goes through vesk_y4m_close.
int vesk_y4m_open(const char *psz_filename, vesk_input_handle_t *p_handle, vesk_stream_info_t *info, vesk_input_opt_t *)
{
    y4m_handle_t *h = (y4m_handle_t *)calloc(1, sizeof(y4m_handle_t));
    if (!h)
        return -1;
    h->psz_filename = psz_filename;
    h->frame_header_len = 6;
    info->b_vfr = 0;
    h->fh = !strcmp(psz_filename, "-") ? stdin : fopen(psz_filename, "rb");
    if (!h->fh) {
        free(h);
        return -1;
    }

    char header[Y4M_LINE_MAX + 2];
    int len = 0, c = 0;
    // A header of exactly 79 characters passes, as its newline ends the loop before the length
    // test. With an 80th, c holds that character and the newline test below fails.
    while ((c = fgetc(h->fh)) != EOF && c != '\n') {
        if (len == Y4M_LINE_MAX)
            break;
        header[len++] = (char)c;
    }
    header[len] = 0;
    if (c != '\n' || strncmp(header, "YUV4MPEG2", 9)) {
        vesk_frontend_log("y4m", VESK_LOG_ERROR, "`%s': %s\n", psz_filename,
                          len == 0 && c == EOF ? "file is empty" :
                          strncmp(header, "YUV4MPEG2", 9) ? "not a YUV4MPEG2 stream" :
                          c == EOF ? "stream header is truncated" : "stream header is too long");
        vesk_y4m_close(h);
        return -1;
    }
    h->seq_header_len = len + 1;

    int64_t width = 0, height = 0;
    int csp = 0, alt_csp = 0, depth = 8, alt_depth = 8;
    char bad_csp[Y4M_LINE_MAX + 2] = "", csp_text[Y4M_LINE_MAX + 2] = "", alt_csp_text[Y4M_LINE_MAX + 2] = "";
    const char *end = header + len;
    const char *p = header + 9;
    while (p < end) {
        if (*p == ' ') {
            p++;
            continue;
        }
        const char *v = p + 1;
        const char *tag_end = v;
        while (tag_end < end && *tag_end != ' ')
            tag_end++;
        char value[Y4M_LINE_MAX + 2];
        memcpy(value, v, tag_end - v);
        value[tag_end - v] = 0;
        switch (*p) {
        case 'W':
        case 'H': {
            // parse_size moves v behind the number and p then steps over one separator: after
            // "W640 " it stands on the next tag.
            int64_t s = parse_size(&v);
            (*p == 'W' ? width : height) = s;
            p = v < end ? v + 1 : end;
            continue;
        }
        case 'F': {
            // 0:0 marks the rate unknown; any other value that is no positive ratio is damage.
            int r = parse_ratio(value, &info->i_fps_num, &info->i_fps_den);
            if (r < 0) {
                vesk_frontend_log("y4m", VESK_LOG_ERROR, "`%s': invalid frame rate `F%s'\n", psz_filename, value);
                vesk_y4m_close(h);
                return -1;
            }
            if (r > 0)
                vesk_frontend_log("y4m", VESK_LOG_WARNING, "`%s': frame rate unknown (F0:0), assuming %d/%d fps\n",
                                  psz_filename, info->i_fps_num, info->i_fps_den);
            break;
        }
        case 'A':
            // The result is ignored: an unknown or malformed ratio keeps the values info came in
            // with.
            parse_ratio(value, &info->i_sar_width, &info->i_sar_height);
            break;
        case 'I':
            if (*v == 'm')
                info->b_interlaced = 1;
            else if (*v == 't')
                info->b_interlaced = info->b_tff = 1;
            else if (*v == 'b') {
                info->b_interlaced = 1;
                info->b_tff = 0;
            }
            break;
        case 'C':
            csp = parse_chroma(value, &depth);
            strcpy(csp_text, value);
            if (!csp)
                strcpy(bad_csp, value);
            break;
        case 'X':
            if (!strncmp(value, "YSCSS=", 6)) {
                alt_csp = parse_chroma(value + 6, &alt_depth);
                strcpy(alt_csp_text, value + 6);
                if (!alt_csp)
                    strcpy(bad_csp, value + 6);
            }
            break;
        default:
            p = p + 2 < end ? p + 2 : end;
            continue;
        }
        p = tag_end;
    }
    // An unreadable C is forgiven when YSCSS names a layout. A header with neither tag also passes
    // and gets I420 below.
    if (!csp && !alt_csp && bad_csp[0]) {
        vesk_frontend_log("y4m", VESK_LOG_ERROR, "`%s': unsupported colorspace `%s'\n", psz_filename, bad_csp);
        vesk_y4m_close(h);
        return -1;
    }
    // C wins over YSCSS. Depth and text must come from the tag that gave the layout, or the depth
    // test would judge the wrong one.
    if (!csp && alt_csp) {
        depth = alt_depth;
        strcpy(csp_text, alt_csp_text);
    }
    // Samples are read as bytes: a deeper stream would be read as garbage.
    if ((csp || alt_csp) && depth != 8) {
        vesk_frontend_log("y4m", VESK_LOG_ERROR, "`%s': unsupported bit depth %d (`%s'): only 8-bit streams are read\n",
                          psz_filename, depth, csp_text);
        vesk_y4m_close(h);
        return -1;
    }
    csp = csp ? csp : alt_csp ? alt_csp : VESK_CSP_I420;
    // Checked while still 64-bit, before the casts to int.
    if (vesk_csp_check_size("y4m", psz_filename, csp, width, height)) {
        vesk_y4m_close(h);
        return -1;
    }
    h->i_csp = csp;
    h->i_width = (int)width;
    h->i_height = (int)height;
    info->i_width = h->i_width;
    info->i_height = h->i_height;
    info->i_csp = csp;
    info->b_thread_safe = 1;
    info->i_frame_count = 0;

    h->planes = vesk_csp_info(csp)->planes;
    // For 640x480 I420 this adds up to 6 + 307200 + 2 * 76800 = 460806 bytes.
    h->frame_size = h->frame_header_len;
    for (int i = 0; i < h->planes; i++) {
        h->plane_size[i] = vesk_csp_plane_size(csp, h->i_width, h->i_height, i);
        h->frame_size += h->plane_size[i];
    }
    h->b_regular = vesk_file_is_regular(h->fh);
    if (h->b_regular) {
        // Measuring the file moves its position, which must return to the first frame for reading
        // to start there.
        off_t pos = ftello(h->fh);
        uint64_t end_pos = fseeko(h->fh, 0, SEEK_END) ? UINT64_MAX : (uint64_t)ftello(h->fh);
        fseeko(h->fh, pos, SEEK_SET);
        // With a 60-byte stream header and 460806-byte frames, a file of 4608120 bytes holds 10.
        uint64_t count = (end_pos - h->seq_header_len) / h->frame_size;
        // Bytes left over mean a cut last frame, or frame headers longer than "FRAME\n": the
        // count is then left unknown, so that reading goes on to the end and meets the damage.
        if ((end_pos - h->seq_header_len) % h->frame_size)
            count = 0;
        info->i_frame_count = count > INT32_MAX ? INT32_MAX : (int)count;
    }
    *p_handle = h;
    return 0;
}

// Reads the next frame's header and planes; 0, or -1 at the end of the stream or on a damaged frame.
static int read_frame_internal(y4m_handle_t *h, vesk_input_picture_t *pic)
{
    char magic[6] = {0};
    size_t got = fread(magic, 1, 5, h->fh);
    // No bytes at all after at least one frame is the normal end and raises no error.
    if (got < 5) {
        if (got)
            fail(h, "frame %d is truncated\n", h->next_frame);
        else if (h->next_frame == 0)
            fail(h, "stream holds no frames\n");
        return -1;
    }
    if (memcmp(magic, "FRAME", 5)) {
        uint32_t first4 = (uint8_t)magic[0] | (uint8_t)magic[1] << 8 | (uint8_t)magic[2] << 16 | (uint32_t)(uint8_t)magic[3] << 24;
        for (char &m : magic)
            if (m && !isprint((unsigned char)m))
                m = '?';
        fail(h, "bad header magic (%" PRIx32 " <=> %s)\n", first4, magic);
        return -1;
    }
    int skipped = 0, c;
    // Frame parameters are skipped without being interpreted; up to 79 characters may stand
    // between FRAME and its newline.
    while ((c = fgetc(h->fh)) != '\n') {
        if (c == EOF) {
            fail(h, "frame %d is truncated\n", h->next_frame);
            return -1;
        }
        if (++skipped >= 80) {
            vesk_frontend_log("y4m", VESK_LOG_ERROR, "bad frame header!\n");
            vesk_frontend_input_failed = 1;
            return -1;
        }
    }
    // "FRAME Ip\n" skips 3 characters and gives 9, so frame_size grows by 3 over a plain line. The
    // difference is taken against the previous frame's line, so the size can shrink back too.
    int header_len = 5 + skipped + 1;
    h->frame_size += header_len - h->frame_header_len;
    h->frame_header_len = header_len;
    for (int i = 0; i < h->planes; i++)
        if (vesk_input_read_plane(h->fh, pic->p_plane[i], pic->i_stride[i], vesk_csp_plane_stride(h->i_csp, h->i_width, i),
                                  vesk_csp_plane_rows(h->i_csp, h->i_height, i)) != h->plane_size[i]) {
            fail(h, "frame %d is truncated\n", h->next_frame);
            return -1;
        }
    return 0;
}

int vesk_y4m_read_frame(vesk_input_picture_t *pic, vesk_input_handle_t handle, int i_frame)
{
    y4m_handle_t *h = (y4m_handle_t *)handle;
    return vesk_input_read_frame_at(h, pic, i_frame, (uint64_t)h->seq_header_len, read_frame_internal);
}

int vesk_y4m_close(vesk_input_handle_t handle)
{
    return vesk_input_close_handle((y4m_handle_t *)handle);
}

const vesk_input_t vesk_y4m_input = {vesk_y4m_open, vesk_input_picture_alloc, vesk_y4m_read_frame,
                                     nullptr, vesk_input_picture_clean, vesk_y4m_close};
