// Front-end colourspaces and pictures.
#include "input/input.h"

#include <climits>
#include <cstring>
#include <sys/stat.h>

#include "frontend.h"

#ifdef VESK_HAVE_FFMPEG
extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}
#endif

// Does the size arithmetic for front-end pictures and allocates, fills and frees their planes. A
// colourspace number is first resolved to a row of the table; strides, rows and byte counts are
// derived from that row, and the allocator builds aligned, padded planes from them. Numbers with
// VESK_CSP_OTHER have no row, so their size functions give 0 and their pictures get no planes of
// their own, while the size check asks FFmpeg about them when it is built in. Input modules are
// expected to pass a size through the check before anything is allocated for it.
vesk_input_t vesk_active_input;

// Factors are halves: 2 = one sample per pixel, 1 = half, 6 = three bytes per pixel.
const vesk_csp_info_t vesk_csp_table[VESK_CSP_MAX] = {
    {},
    {"i420", 3, {2, 1, 1}, {2, 1, 1}, 2, 2},
    {"yv12", 3, {2, 1, 1}, {2, 1, 1}, 2, 2},
    {"nv12", 2, {2, 2}, {2, 1}, 2, 2},
    {"i422", 3, {2, 1, 1}, {2, 2, 2}, 2, 1},
    {"i444", 3, {2, 2, 2}, {2, 2, 2}, 1, 1},
    {"bgr", 1, {6}, {2}, 1, 1},
    {"bgra", 1, {8}, {2}, 1, 1},
    {"rgb", 1, {6}, {2}, 1, 1},
};

// Row 0 of the table is empty, so number 0 is invalid too. Bits above the mask, such as the
// high-depth flag, do not matter here, except VESK_CSP_OTHER, whose low bits are not a table
// index.
int vesk_csp_is_invalid(int i_csp)
{
    int csp = i_csp & VESK_CSP_MASK;
    return csp <= 0 || csp >= VESK_CSP_MAX || (i_csp & VESK_CSP_OTHER);
}

int vesk_csp_bytes_per_sample(int i_csp)
{
    if (vesk_csp_is_invalid(i_csp))
        return 0;
    return i_csp & VESK_CSP_HIGH_DEPTH ? 2 : 1;
}

const vesk_csp_info_t *vesk_csp_info(int i_csp)
{
    return vesk_csp_is_invalid(i_csp) ? nullptr : &vesk_csp_table[i_csp & VESK_CSP_MASK];
}

uint64_t vesk_csp_plane_size(int i_csp, int i_width, int i_height, int i_plane)
{
    const vesk_csp_info_t *info = vesk_csp_info(i_csp);
    if (!info || i_plane < 0 || i_plane >= info->planes || i_width < 0 || i_height < 0)
        return 0;
    // Both factors are halves, hence the division by 4, done last to stay exact when the size
    // meets the moduli. The nv12 chroma plane at 1920x1080 is 1920 * 1080 * (2 * 1) / 4 = 1036800
    // bytes at 8 bits.
    uint64_t size = (uint64_t)i_width * (uint64_t)i_height * (uint64_t)(info->width_x2[i_plane] * info->height_x2[i_plane]) / 4;
    return size * vesk_csp_bytes_per_sample(i_csp);
}

int vesk_csp_plane_stride(int i_csp, int i_width, int i_plane)
{
    const vesk_csp_info_t *info = vesk_csp_info(i_csp);
    if (!info || i_plane < 0 || i_plane >= info->planes)
        return 0;
    int64_t row = (int64_t)i_width * info->width_x2[i_plane];
    // Two bytes per sample cancel the halving: an i420 chroma row of width 1920 is 960 bytes, or
    // 1920 at high depth.
    return (int)(i_csp & VESK_CSP_HIGH_DEPTH ? row : row / 2);
}

int vesk_csp_plane_rows(int i_csp, int i_height, int i_plane)
{
    const vesk_csp_info_t *info = vesk_csp_info(i_csp);
    if (!info || i_plane < 0 || i_plane >= info->planes)
        return 0;
    return (int)((int64_t)i_height * info->height_x2[i_plane] / 2);
}

uint64_t vesk_input_picture_size(int i_csp, int i_width, int i_height)
{
    const vesk_csp_info_t *info = vesk_csp_info(i_csp);
    if (!info)
        return 0;
    uint64_t size = 0;
    for (int i = 0; i < info->planes; i++)
        size += vesk_csp_plane_size(i_csp, i_width, i_height, i);
    return size;
}

// Moduli and name of a colourspace of the table or, with FFmpeg's libraries, of a pixel format
// (VESK_CSP_OTHER); 0, or -1 for neither.
static int csp_layout(int i_csp, int *mod_w, int *mod_h, const char **name)
{
    if (const vesk_csp_info_t *info = vesk_csp_info(i_csp)) {
        *mod_w = info->mod_width;
        *mod_h = info->mod_height;
        *name = info->name;
        return 0;
    }
#ifdef VESK_HAVE_FFMPEG
    // The chroma shifts serve as moduli: a 4:2:0 format has shifts of 1 and 1, so both dimensions
    // must be even.
    if (i_csp & VESK_CSP_OTHER)
        if (const AVPixFmtDescriptor *d = av_pix_fmt_desc_get((AVPixelFormat)(i_csp & VESK_CSP_MASK))) {
            *mod_w = 1 << d->log2_chroma_w;
            *mod_h = 1 << d->log2_chroma_h;
            *name = d->name;
            return 0;
        }
#endif
    return -1;
}

// Row stride of a plane of vesk_input_picture_alloc, and the bytes of its buffer.
static int aligned_stride(int i_csp, int i_width, int i_plane)
{
    int64_t row = vesk_csp_plane_stride(i_csp, i_width, i_plane);
    // Rounds up to whole units: a 500-byte row takes 512 bytes, while one of 1920 is already 30
    // units and stays.
    return (int)((row + VESK_INPUT_ALIGN - 1) / VESK_INPUT_ALIGN * VESK_INPUT_ALIGN);
}

static uint64_t plane_buffer_size(int i_csp, int i_width, int i_height, int i_plane)
{
    return (uint64_t)aligned_stride(i_csp, i_width, i_plane) * (uint64_t)vesk_csp_plane_rows(i_csp, i_height, i_plane) +
           VESK_INPUT_PADDING;
}

// Whether one plane of the picture would exceed what one buffer of vesk_malloc holds.
static int csp_too_large(int i_csp, int i_width, int i_height)
{
    // A high-depth bgra picture of 16384x16384 passes the dimension cap but needs 131072 * 16384 =
    // 2147483648 bytes in its plane, more than an int holds.
    if (const vesk_csp_info_t *info = vesk_csp_info(i_csp)) {
        for (int i = 0; i < info->planes; i++)
            if (plane_buffer_size(i_csp, i_width, i_height, i) > INT_MAX - 4096)
                return 1;
        return 0;
    }
#ifdef VESK_HAVE_FFMPEG
    // Here the limit applies to the whole picture, packed without row alignment; a negative result
    // is FFmpeg's error for a size or format it cannot lay out.
    int size = av_image_get_buffer_size((AVPixelFormat)(i_csp & VESK_CSP_MASK), i_width, i_height, 1);
    return size < 0 || size > INT_MAX - 4096;
#else
    return 1;
#endif
}

int vesk_csp_check_size(const char *module, const char *psz_filename, int i_csp, int64_t i_width, int64_t i_height)
{
    int mod_w, mod_h;
    const char *name;
    if (csp_layout(i_csp, &mod_w, &mod_h, &name)) {
        vesk_frontend_log(module, VESK_LOG_ERROR, "`%s': invalid colorspace %d\n", psz_filename, i_csp);
        return -1;
    }
    // This must come before the size is narrowed to int below, since callers pass 64-bit values.
    if (i_width <= 0 || i_height <= 0 || i_width > VESK_INPUT_MAX_SIZE || i_height > VESK_INPUT_MAX_SIZE) {
        vesk_frontend_log(module, VESK_LOG_ERROR, "`%s': resolution %lldx%lld is outside 1x1..%dx%d\n", psz_filename,
                          (long long)i_width, (long long)i_height, VESK_INPUT_MAX_SIZE, VESK_INPUT_MAX_SIZE);
        return -1;
    }
    // An odd height passes for i422, whose chroma is halved only across, but not for i420.
    if (i_width % mod_w || i_height % mod_h) {
        vesk_frontend_log(module, VESK_LOG_ERROR, "`%s': resolution %lldx%lld is not compliant with colorspace %s\n",
                          psz_filename, (long long)i_width, (long long)i_height, name);
        return -1;
    }
    if (csp_too_large(i_csp, (int)i_width, (int)i_height)) {
        vesk_frontend_log(module, VESK_LOG_ERROR, "`%s': resolution %lldx%lld is too large\n", psz_filename,
                          (long long)i_width, (long long)i_height);
        return -1;
    }
    return 0;
}

int vesk_input_picture_alloc(vesk_input_picture_t *pic, int i_csp, int i_width, int i_height)
{
    // Zeroing first leaves planes that are never reached null, so a picture that failed half way
    // can still go to vesk_input_picture_clean.
    memset(pic, 0, sizeof(*pic));
    pic->i_csp = i_csp;
    pic->i_width = i_width;
    pic->i_height = i_height;
    const vesk_csp_info_t *info = vesk_csp_info(i_csp);
    // Not an error: the FFMS2 and libavformat modules come here with VESK_CSP_OTHER and later
    // point the planes at the decoder's memory.
    if (!info)
        return 0;
    if (i_width < 0 || i_height < 0)
        return -1;
    if (i_width > VESK_INPUT_MAX_SIZE || i_height > VESK_INPUT_MAX_SIZE)
        return -1;
    // Set before the loop, so that after a failure the planes already allocated, which stay with
    // the picture, are found and freed by the clean function.
    pic->i_plane_count = info->planes;
    for (int i = 0; i < info->planes; i++) {
        uint64_t size = plane_buffer_size(i_csp, i_width, i_height, i);
        if (size > INT_MAX - 4096)
            return -1;
        pic->p_plane[i] = (uint8_t *)vesk_malloc((int)size);
        if (!pic->p_plane[i])
            return -1;
        pic->i_stride[i] = aligned_stride(i_csp, i_width, i);
    }
    return 0;
}

// Counts alignment and padding as well: i420 at 1920x1080 gives 2073664 + 2 * 518464 = 3110592,
// which is 192 more than its samples because each of three planes has 64 spare bytes.
uint64_t vesk_input_picture_alloc_size(int i_csp, int i_width, int i_height)
{
    const vesk_csp_info_t *info = vesk_csp_info(i_csp);
    if (!info || i_width < 0 || i_height < 0 || i_width > VESK_INPUT_MAX_SIZE || i_height > VESK_INPUT_MAX_SIZE)
        return 0;
    uint64_t size = 0;
    for (int i = 0; i < info->planes; i++)
        size += plane_buffer_size(i_csp, i_width, i_height, i);
    return size;
}

uint64_t vesk_input_read_plane(FILE *f, uint8_t *plane, int stride, int row_bytes, int rows)
{
    // Without gaps between rows one read covers the plane; otherwise each row is read to its own
    // stride and the alignment bytes are left untouched.
    if (stride == row_bytes)
        return fread(plane, 1, (size_t)row_bytes * rows, f);
    uint64_t got = 0;
    for (int y = 0; y < rows; y++) {
        size_t n = fread(plane + (ptrdiff_t)y * stride, 1, (size_t)row_bytes, f);
        got += n;
        // A short row means the end of the input or an error; the caller sees it as a total below
        // row_bytes * rows.
        if (n < (size_t)row_bytes)
            break;
    }
    return got;
}

// Only for planes that came from vesk_malloc; pictures that borrow a decoder's planes have their
// own clean functions. The final zeroing sets the plane count to 0, so a second call frees
// nothing.
void vesk_input_picture_clean(vesk_input_picture_t *pic)
{
    for (int i = 0; i < pic->i_plane_count && i < 4; i++)
        vesk_free(pic->p_plane[i]);
    memset(pic, 0, sizeof(*pic));
}

int vesk_file_is_regular(FILE *f)
{
    struct stat st;
    if (fstat(fileno(f), &st))
        return 1;
    // The open descriptor is examined, not a name, so a file redirected to standard input counts
    // as regular while a pipe gives 0.
    return S_ISREG(st.st_mode);
}
