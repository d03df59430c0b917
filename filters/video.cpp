// Filter registry, option texts, picture copies and the source filter.
#include "filters/video.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "frontend.h"

// Builds the chain of video filters and supplies what the filters share. vesk_filter_register_all
// fills the list, vesk_filter_init_by_name finds a record in it and calls its init, and
// vesk_filter_enter_chain puts a filter at the head while saving what was there. The source filter
// ends the chain and holds the input's handle. Option texts become name and value pairs that the
// lookup and conversion functions read, and the failure functions log, mark the run failed and
// return -1.
vesk_video_filter_t vesk_active_filter;
vesk_video_filter_t *vesk_filter_list;

// The old handle and head are saved before both are overwritten; in the other order the filter
// would become its own predecessor. The record is saved by value, so overwriting the head leaves
// the saved function pointers intact.
void vesk_filter_enter_chain(vesk_filter_handle_t *handle, vesk_video_filter_t *head, vesk_filter_chain_t *self,
                             const vesk_video_filter_t *own)
{
    self->prev_hnd = *handle;
    self->prev_filter = *head;
    *handle = self;
    *head = *own;
}

int vesk_filter_release_prev(vesk_filter_handle_t handle, vesk_input_picture_t *pic, int frame)
{
    // The cast relies on the chain record being the first member of the filter's handle. The
    // earlier filter is called with its own saved handle.
    vesk_filter_chain_t *chain = (vesk_filter_chain_t *)handle;
    return chain->prev_filter.release_frame(chain->prev_hnd, pic, frame);
}

void vesk_filter_destroy_prev(vesk_filter_handle_t handle)
{
    // The handle itself stays allocated; its owner frees it after this call, because the saved
    // record is read out of it here.
    vesk_filter_chain_t *chain = (vesk_filter_chain_t *)handle;
    chain->prev_filter.destroy(chain->prev_hnd);
}

// Links the record itself at the tail, so lookup and help follow the order of registration.
static void register_filter(vesk_video_filter_t *f)
{
    f->next = nullptr;
    if (!vesk_filter_list) {
        vesk_filter_list = f;
        return;
    }
    vesk_video_filter_t *tail = vesk_filter_list;
    while (tail->next)
        tail = tail->next;
    tail->next = f;
}

void vesk_filter_register_all(void)
{
    // The reset makes a second call harmless. With the source filter still at the head, appending
    // it again would link it to itself, and the walks over the list would not end.
    vesk_filter_list = nullptr;
    register_filter(&vesk_source_filter);
    register_filter(&vesk_filter_cache);
    register_filter(&vesk_filter_crop);
    register_filter(&vesk_filter_fix_vfr_pts);
#ifdef VESK_HAVE_FFMPEG
    register_filter(&vesk_filter_resize);
#endif
    register_filter(&vesk_filter_select_every);
    register_filter(&vesk_filter_depth);
}

// Names match without regard to case, and a nonzero result of init becomes -1. An empty list
// rejects any name, so registration has to come first.
int vesk_filter_init_by_name(const char *name, vesk_filter_handle_t *handle, vesk_video_filter_t *filter,
                             vesk_stream_info_t *info, vesk_param_t *param, char *opt_string)
{
    for (vesk_video_filter_t *f = vesk_filter_list; f; f = f->next)
        if (!strcasecmp(name, f->name))
            return f->init(handle, filter, info, param, opt_string) ? -1 : 0;
    vesk_frontend_log("vesk", VESK_LOG_ERROR, "invalid filter `%s'\n", name);
    return -1;
}

void vesk_filter_print_help(int longhelp)
{
    for (vesk_video_filter_t *f = vesk_filter_list; f; f = f->next)
        if (f->print_help)
            f->print_help(longhelp);
}

// A filter's failure logged as before + the formatted text + after, and the run marked failed; -1.
static int filter_failed(const char *name, const char *before, const char *after, const char *fmt, va_list arg)
{
    // Text beyond 255 characters is cut. The result is passed on as an argument, so a percent sign
    // in it is not read as a conversion.
    char message[256];
    vsnprintf(message, sizeof(message), fmt, arg);
    vesk_frontend_input_failed = 1;
    return vesk_frontend_error(name, "%s%s%s", before, message, after);
}

int vesk_filter_failed(const char *name, const char *fmt, ...)
{
    va_list arg;
    va_start(arg, fmt);
    int ret = filter_failed(name, "", "", fmt, arg);
    va_end(arg);
    return ret;
}

int vesk_filter_alloc_failed(const char *name, const char *fmt, ...)
{
    va_list arg;
    va_start(arg, fmt);
    int ret = filter_failed(name, "cannot allocate ", "\n", fmt, arg);
    va_end(arg);
    return ret;
}

int vesk_filter_picture_alloc(const char *name, vesk_input_picture_t *pic, int csp, int width, int height)
{
    if (!vesk_input_picture_alloc(pic, csp, width, height))
        return 0;
    vesk_input_picture_clean(pic);
    return vesk_filter_alloc_failed(name, "a %dx%d picture", width, height);
}

// Option texts are split where a failed allocation cannot be reported to a caller: fatal.
[[noreturn]] static void split_out_of_memory()
{
    vesk_frontend_log("options", VESK_LOG_ERROR, "out of memory\n");
    abort();
}

static char *dup_or_die(const char *s)
{
    char *d = strdup(s);
    if (!d)
        split_out_of_memory();
    return d;
}

// Gives a null-terminated array for vesk_string_array_free. A nonzero limit caps the pieces and
// leaves the rest in the last one: limit 2 and '=' turn a=b=c into a and b=c. Null gives null, and
// an empty text gives an array without pieces.
char **vesk_string_split(const char *str, char sep, int limit)
{
    if (!str)
        return nullptr;
    int seps = 0;
    for (const char *p = str; *p; p++)
        seps += *p == sep;
    if (!seps) {
        char **array = (char **)calloc(2, sizeof(char *));
        if (!array)
            split_out_of_memory();
        if (*str)
            array[0] = dup_or_die(str);
        return array;
    }
    // One slot more than the pieces stays null as the end mark: a,b,c has 2 separators, 3 pieces
    // and 4 slots.
    int size = (limit ? limit : seps) + 2;
    char **array = (char **)calloc(size, sizeof(char *));
    if (!array)
        split_out_of_memory();
    int n = 0;
    const char *start = str;
    for (;;) {
        const char *end = strchr(start, sep);
        size_t len = end ? (size_t)(end - start) : strlen(start);
        char *piece = (char *)malloc(len + 1);
        if (!piece)
            split_out_of_memory();
        memcpy(piece, start, len);
        piece[len] = 0;
        size_t prev_len = n ? strlen(array[n - 1]) : 0;
        int join_limit = limit && n == limit;
        int join_escape = !join_limit && n && prev_len && array[n - 1][prev_len - 1] == '\\';
        if (join_limit || join_escape) {
            if (join_escape)
                array[n - 1][--prev_len] = 0;
            char *joined = (char *)malloc(prev_len + 1 + len + 1);
            if (!joined)
                split_out_of_memory();
            memcpy(joined, array[n - 1], prev_len);
            joined[prev_len] = sep;
            memcpy(joined + prev_len + 1, piece, len + 1);
            free(array[n - 1]);
            free(piece);
            array[n - 1] = joined;
        } else
            array[n++] = piece;
        if (!end)
            break;
        start = end + 1;
    }
    return array;
}

void vesk_string_array_free(char **array)
{
    if (!array)
        return;
    for (char **p = array; *p; p++)
        free(*p);
    free(array);
}

// Gives name, value, name, value, null. Values without a name take the names in order and must
// precede the first named one: with the names x and y, the text 4,y=8 gives x, 4, y, 8. Null comes
// back for a null text and also for a rejected option.
char **vesk_filter_split_options(const char *opt_str, const char *const *options)
{
    if (!opt_str)
        return nullptr;
    char **pieces = vesk_string_split(opt_str, ',', 0);
    int count = 0;
    while (pieces[count])
        count++;
    char **pairs = (char **)calloc(2 * count + 1, sizeof(char *));
    if (!pairs)
        split_out_of_memory();
    int names = 0;
    while (options[names])
        names++;
    int named = 0;
    for (int k = 0; k < count; k++) {
        char **kv = vesk_string_split(pieces[k], '=', 2);
        const char *msg = nullptr;
        if (kv[0] && kv[1]) {
            int i = 0;
            while (i < names && strcmp(options[i], kv[0]))
                i++;
            if (i == names) {
                vesk_frontend_log("options", VESK_LOG_ERROR, "Invalid option '%s'\n", kv[0]);
                // The empty message still means failure, but prevents a second log line.
                msg = "";
            } else {
                pairs[2 * k] = dup_or_die(kv[0]);
                pairs[2 * k + 1] = dup_or_die(kv[1]);
                named = 1;
            }
        } else if (named)
            msg = "Ordered option given after named\n";
        else if (k >= names)
            msg = "Too many options given\n";
        else {
            pairs[2 * k] = dup_or_die(options[k]);
            // An empty piece, as in 4,,8, keeps its position with an empty value, which
            // vesk_filter_opt_lookup reports as not given.
            pairs[2 * k + 1] = dup_or_die(kv[0] ? kv[0] : "");
        }
        vesk_string_array_free(kv);
        if (msg) {
            if (*msg)
                vesk_frontend_log("options", VESK_LOG_ERROR, "%s", msg);
            vesk_string_array_free(pieces);
            // Pairs fill in order, so the first empty slot ends what was allocated.
            vesk_string_array_free(pairs);
            return nullptr;
        }
    }
    vesk_string_array_free(pieces);
    return pairs;
}

// The last pair with the name wins. The result points into split_options, so it must not be used
// after that array is freed.
char *vesk_filter_opt_lookup(const char *name, char **split_options)
{
    if (!split_options)
        return nullptr;
    char *value = nullptr;
    for (int i = 0; split_options[i]; i += 2)
        if (!strcmp(split_options[i], name))
            value = split_options[i + 1];
    return value && *value ? value : nullptr;
}

int vesk_filter_opt_int(const char *value, int def)
{
    if (!value || !*value)
        return def;
    char *end;
    errno = 0;
    // Base 0 also reads hexadecimal and octal, so 0x10 is 16 and 010 is 8. Trailing characters, as
    // in 12px, or a value outside 32 bits give the default.
    long v = strtol(value, &end, 0);
    if (*end || errno || v < INT32_MIN || v > INT32_MAX)
        return def;
    return (int)v;
}

double vesk_filter_opt_real(const char *value, double def)
{
    if (!value || !*value)
        return def;
    char *end;
    double v = strtod(value, &end);
    return *end ? def : v;
}

int vesk_filter_opt_bool(const char *value, int def)
{
    if (!value)
        return def;
    // Any other text counts as false; the default stands in for a missing value alone.
    return !strcasecmp(value, "true") || !strcasecmp(value, "yes") || !strcmp(value, "1");
}

const char *vesk_filter_opt_string(const char *value, const char *def) { return value ? value : def; }

// Copies w bytes of each row and leaves the padding up to the stride alone, so the two strides may
// differ.
void vesk_plane_copy(uint8_t *dst, int i_dst, const uint8_t *src, int i_src, int w, int h)
{
    for (int y = 0; y < h; y++, dst += i_dst, src += i_src)
        memmove(dst, src, w);
}

int vesk_input_picture_copy(vesk_input_picture_t *dst, const vesk_input_picture_t *src)
{
    // The destination must already be allocated with the source's colorspace and size; nothing is
    // allocated here.
    const vesk_csp_info_t *info = vesk_csp_info(src->i_csp);
    if (!info) {
        vesk_frontend_log("vesk", VESK_LOG_ERROR, "invalid colorspace arg %d\n", src->i_csp);
        return -1;
    }
    // Frames change their layout only when the input breaks mid-stream: the run fails.
    if (src->i_csp != dst->i_csp || src->i_width != dst->i_width || src->i_height != dst->i_height)
        return vesk_filter_failed("vesk", "incompatible frame properties\n");
    dst->i_pts = src->i_pts;
    dst->i_duration = src->i_duration;
    dst->p_opaque = src->p_opaque;
    for (int i = 0; i < dst->i_plane_count; i++)
        vesk_plane_copy(dst->p_plane[i], dst->i_stride[i], src->p_plane[i], src->i_stride[i],
                        vesk_csp_plane_stride(src->i_csp, src->i_width, i),
                        vesk_csp_plane_rows(src->i_csp, src->i_height, i));
    return 0;
}

// ---- source filter ----

namespace {

// Has no vesk_filter_chain_t at its start, since nothing comes before it in the chain; the two
// helpers for the previous filter must not be given this handle.
struct source_hnd_t
{
    vesk_input_picture_t pic;
    vesk_input_handle_t hin;
    // The last frame read; -1 at first, so that frame 0 passes the test in vesk_source_get_frame.
    int cur_frame;
};

int vesk_source_init(vesk_filter_handle_t *handle, vesk_video_filter_t *filter, vesk_stream_info_t *info,
                     vesk_param_t *, char *)
{
    source_hnd_t *h = (source_hnd_t *)calloc(1, sizeof(source_hnd_t));
    if (!h)
        return vesk_filter_alloc_failed("source", "its handle");
    h->cur_frame = -1;
    if (vesk_active_input.alloc_picture(&h->pic, info->i_csp, info->i_width, info->i_height)) {
        vesk_active_input.clean_picture(&h->pic);
        free(h);
        return vesk_filter_alloc_failed("source", "a %dx%d picture", info->i_width, info->i_height);
    }
    // On entry the handle is the input's. It is replaced last, so a failed init leaves the
    // caller's handle and record as they were.
    h->hin = *handle;
    *handle = h;
    *filter = vesk_source_filter;
    return 0;
}

int vesk_source_get_frame(vesk_filter_handle_t handle, vesk_input_picture_t *pic, int frame)
{
    source_hnd_t *h = (source_hnd_t *)handle;
    // Frame numbers must rise: a gap is allowed, while a repeat or a step back gives -1. The
    // picture handed out is a copy of the record that shares its planes with h->pic, so the next
    // read may change them.
    if (frame <= h->cur_frame || vesk_active_input.read_frame(&h->pic, h->hin, frame))
        return -1;
    h->cur_frame = frame;
    *pic = h->pic;
    return 0;
}

int vesk_source_release_frame(vesk_filter_handle_t handle, vesk_input_picture_t *, int)
{
    source_hnd_t *h = (source_hnd_t *)handle;
    // The handle's own picture is released, not the caller's record; an input without a release
    // function counts as success.
    if (vesk_active_input.release_frame && vesk_active_input.release_frame(&h->pic, h->hin))
        return -1;
    return 0;
}

void vesk_source_destroy(vesk_filter_handle_t handle)
{
    // Destroying the source also closes the input, so the input handle must not be used
    // afterwards.
    source_hnd_t *h = (source_hnd_t *)handle;
    vesk_active_input.clean_picture(&h->pic);
    vesk_active_input.close(h->hin);
    free(h);
}

}  // namespace

// The first null is the help function, so vesk_filter_print_help passes over this filter; the last
// is the link set on registration.
vesk_video_filter_t vesk_source_filter = {
    "source", nullptr, vesk_source_init, vesk_source_get_frame, vesk_source_release_frame, vesk_source_destroy,
    nullptr};
