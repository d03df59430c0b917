// Crop filter: cuts the picture's edges by moving its plane pointers.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "filters/video.h"
#include "frontend.h"

namespace {

// Removes edges without copying samples: each picture from the previous filter gets a smaller size
// and plane pointers moved to the first kept sample. vesk_crop_init checks the four values against
// the colorspace, works out the new size and publishes it in the stream info for the filters that
// follow. vesk_crop_get_frame then applies the stored offsets to each picture. The samples still
// belong to the previous filter, so releasing a frame is passed straight on to it.
const char *const crop_names[] = {"left", "top", "right", "bottom", nullptr};

struct crop_hnd_t
{
    // Has to stay the first member, because the shared release and destroy helpers are given only
    // the handle.
    vesk_filter_chain_t chain;
    int left;
    int first_row;  // rows skipped at the start of the planes: top, or bottom when stored bottom first
    int width, height;
    const vesk_csp_info_t *csp;
};

void vesk_crop_help(int longhelp)
{
    printf("      crop:left,top,right,bottom\n");
    if (longhelp)
        printf("            removes pixels from the edges of the frame\n");
}

int vesk_crop_init(vesk_filter_handle_t *handle, vesk_video_filter_t *filter, vesk_stream_info_t *info, vesk_param_t *,
                   char *opt_string)
{
    const vesk_csp_info_t *csp = vesk_csp_info(info->i_csp);
    if (!csp) {
        vesk_frontend_log("crop", VESK_LOG_ERROR, "invalid csp %d\n", info->i_csp);
        return -1;
    }
    char **opts = vesk_filter_split_options(opt_string, crop_names);
    if (!opts)
        return -1;
    // Filled in the order of crop_names; the odd indices are the vertical edges.
    int value[4];
    int ret = 0;
    for (int i = 0; i < 4 && !ret; i++) {
        const char *text = vesk_filter_opt_lookup(crop_names[i], opts);
        // Cropping has to land on whole chroma samples, and for interlaced video on whole rows of
        // both fields: a mod_height of 2 becomes 4.
        int mod = i & 1 ? csp->mod_height << !!info->b_interlaced : csp->mod_width;
        if (!text) {
            vesk_frontend_log("crop", VESK_LOG_ERROR, "%s crop value not specified\n", crop_names[i]);
            ret = -1;
        } else if ((value[i] = vesk_filter_opt_int(text, -1)) < 0) {
            vesk_frontend_log("crop", VESK_LOG_ERROR, "%s crop value `%s' is less than 0\n", crop_names[i], text);
            ret = -1;
        } else if (value[i] % mod) {
            vesk_frontend_log("crop", VESK_LOG_ERROR, "%s crop value `%s' is not a multiple of %d\n", crop_names[i],
                              text, mod);
            ret = -1;
        }
    }
    vesk_string_array_free(opts);
    // Past this point all four values are set; after an error some may not be.
    if (ret)
        return -1;
    const int left = value[0], top = value[1], right = value[2], bottom = value[3];
    // In 64 bits: crop values near 2^31 would wrap an int size into a plausible one.
    int64_t width = (int64_t)info->i_width - left - right;
    int64_t height = (int64_t)info->i_height - top - bottom;
    if (width <= 0 || height <= 0) {
        vesk_frontend_log("crop", VESK_LOG_ERROR, "invalid output resolution %" PRId64 "x%" PRId64 "\n", width, height);
        return -1;
    }
    // Nothing to remove, so no filter is inserted and the chain stays as it was.
    if (width == info->i_width && height == info->i_height)
        return 0;
    crop_hnd_t *h = (crop_hnd_t *)calloc(1, sizeof(crop_hnd_t));
    if (!h)
        return vesk_filter_alloc_failed("crop", "its handle");
    h->left = left;
    // Top and bottom are the edges of the picture as shown.
    h->first_row = info->i_csp & VESK_CSP_VFLIP ? bottom : top;
    h->width = (int)width;
    h->height = (int)height;
    h->csp = csp;
    vesk_frontend_log("crop", VESK_LOG_INFO, "cropping to %dx%d\n", h->width, h->height);
    // Changed only after the last failure exit, so a failed init leaves the stream info untouched.
    info->i_width = h->width;
    info->i_height = h->height;
    vesk_filter_enter_chain(handle, filter, &h->chain, &vesk_filter_crop);
    return 0;
}

int vesk_crop_get_frame(vesk_filter_handle_t handle, vesk_input_picture_t *pic, int frame)
{
    crop_hnd_t *h = (crop_hnd_t *)handle;
    if (h->chain.prev_filter.get_frame(h->chain.prev_hnd, pic, frame))
        return -1;
    pic->i_width = h->width;
    pic->i_height = h->height;
    const int bytes = vesk_csp_bytes_per_sample(pic->i_csp);
    for (int i = 0; i < pic->i_plane_count && i < h->csp->planes; i++) {
        // The factors are kept doubled; the offsets are multiples of the moduli, so exact.
        int64_t rows = (int64_t)h->first_row * h->csp->height_x2[i] / 2;
        // With a doubled factor of 1, a half-width plane, left = 8 moves 8 * 1 / 2 = 4 samples.
        int64_t columns = (int64_t)h->left * h->csp->width_x2[i] / 2;
        // Strides are in bytes already, so only the column offset is multiplied by the sample
        // size.
        pic->p_plane[i] += rows * pic->i_stride[i] + columns * bytes;
    }
    return 0;
}

void vesk_crop_destroy(vesk_filter_handle_t handle)
{
    // The link to the previous filter lives in the handle, so it is followed before the handle is
    // freed.
    vesk_filter_destroy_prev(handle);
    free(handle);
}

}  // namespace

vesk_video_filter_t vesk_filter_crop = {"crop", vesk_crop_help, vesk_crop_init, vesk_crop_get_frame,
                                        vesk_filter_release_prev, vesk_crop_destroy, nullptr};
