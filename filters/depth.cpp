// Depth filter: 16-bit samples to 8 bits with error diffusion (this build encodes 8-bit samples).
#include <cstring>

#include "filters/video.h"
#include "frontend.h"

namespace {

// Converts 16-bit pictures to 8 bits as they pass through the chain. vesk_depth_init inserts the
// filter only when the stream has high-depth samples, and allocates one output picture and one row
// of error values. vesk_depth_get_frame dithers each high-depth picture into that output picture
// and redirects the caller's plane pointers to it. Since the one buffer serves all frames, a
// picture's samples last only until the next frame is fetched.
constexpr int BUILD_BIT_DEPTH = 8;

struct depth_hnd_t
{
    vesk_filter_chain_t chain;
    int bit_depth;
    int dst_csp;
    // Owned by the handle and overwritten by each converted frame.
    vesk_input_picture_t buffer;
    int16_t *error_buf;  // width + 1 values, after the handle
};

int csp_num(int csp) { return csp & VESK_CSP_MASK; }

}  // namespace

// Dithers one component of a plane: w samples per row taken every `step` samples, h rows.
// The rounding error goes half to the next sample, a quarter to the one below and a quarter
// to the one below and to the left.
void vesk_depth_dither_plane(uint8_t *dst, int i_dst, const uint16_t *src, int i_src, int w, int h, int step,
                             int16_t *error_buf)
{
    // Each plane or component starts without carried error. The extra entry at index w stays zero,
    // so the last sample of a row can read x + 1.
    memset(error_buf, 0, (w + 1) * sizeof(int16_t));
    for (int y = 0; y < h; y++, dst += i_dst, src += i_src) {
        int err = 0;
        for (int x = 0; x < w; x++) {
            int s = src[x * step];
            // Up to here error_buf[x] and error_buf[x + 1] still hold the errors of the row above.
            // The sum is in quarters of a 16-bit step: the sample counts 4, the left neighbour's
            // error 2 and the two from above 1 each.
            int v = (error_buf[x] + error_buf[x + 1] + 4 * s + 2 * err + 1024) * 255;
            int out = v >> 18;
            // Carried error can push a value near black or white out of the 8-bit range.
            out = out < 0 ? 0 : out > 255 ? 255 : out;
            dst[x * step] = (uint8_t)out;
            // Multiplying by 257 takes the result back to 16 bits, since 255 * 257 = 65535; a
            // full-scale sample that becomes 255 therefore leaves no error.
            err = s - out * 257;
            // Replaces the error from the row above, which has had its last use with this sample.
            error_buf[x] = (int16_t)err;
        }
    }
}

static void depth_dither_picture(depth_hnd_t *h, const vesk_input_picture_t *in)
{
    int csp = in->i_csp & ~VESK_CSP_HIGH_DEPTH;
    for (int i = 0; i < h->buffer.i_plane_count; i++) {
        // With the high-depth flag removed, the stride of an 8-bit plane is also its number of
        // samples per row.
        int w = vesk_csp_plane_stride(csp, in->i_width, i);
        int rows = vesk_csp_plane_rows(csp, in->i_height, i);
        // Strides are in bytes, while src advances in 16-bit samples.
        int src_stride = in->i_stride[i] / 2;
        const uint16_t *src = (const uint16_t *)in->p_plane[i];
        // The second NV12 plane interleaves U and V. Each is dithered by itself with a step of 2,
        // so the error of one never leaks into the other: a row of 1920 samples is handled as two
        // runs of 960.
        if (csp_num(csp) == VESK_CSP_NV12 && i == 1)
            for (int c = 0; c < 2; c++)
                vesk_depth_dither_plane(h->buffer.p_plane[i] + c, h->buffer.i_stride[i], src + c, src_stride, w / 2,
                                        rows, 2, h->error_buf);
        else
            vesk_depth_dither_plane(h->buffer.p_plane[i], h->buffer.i_stride[i], src, src_stride, w, rows, 1, h->error_buf);
    }
}

static int vesk_depth_init(vesk_filter_handle_t *handle, vesk_video_filter_t *filter, vesk_stream_info_t *info,
                      vesk_param_t *param, char *opt_string)
{
    int bit_depth, dst_csp;
    int bad = 0;
    if (!opt_string) {
        // Without options the target depth follows the encoder's colorspace, while the pixel
        // format stays that of the stream.
        dst_csp = (info->i_csp & ~VESK_CSP_HIGH_DEPTH) | (param->csp & VESK_CSP_HIGH_DEPTH);
        bit_depth = 8 * vesk_csp_bytes_per_sample(dst_csp);
    } else {
        static const char *const names[] = {"bit_depth", nullptr};
        char **opts = vesk_filter_split_options(opt_string, names);
        bad = !opts;
        bit_depth = vesk_filter_opt_int(vesk_filter_opt_lookup("bit_depth", opts), -1);
        vesk_string_array_free(opts);
        dst_csp = bit_depth < 9 ? info->i_csp & ~VESK_CSP_HIGH_DEPTH : info->i_csp | VESK_CSP_HIGH_DEPTH;
        bad |= bit_depth < 8 || bit_depth > 16;
    }
    if (bad) {
        vesk_frontend_log("depth", VESK_LOG_ERROR, "unsupported bit depth conversion.\n");
        return -1;
    }
    if (bit_depth != BUILD_BIT_DEPTH) {
        vesk_frontend_log("depth", VESK_LOG_ERROR, "this build supports only bit depth %d\n", BUILD_BIT_DEPTH);
        return -1;
    }
    // The samples are 8-bit already, so no filter is inserted.
    if (!(info->i_csp & VESK_CSP_HIGH_DEPTH))
        return 0;
    int c = csp_num(info->i_csp);
    if (vesk_csp_is_invalid(info->i_csp) || c > VESK_CSP_I444) {
        vesk_frontend_log("depth", VESK_LOG_ERROR, "unsupported colorspace.\n");
        return -1;
    }
    // The width enters the int allocation size below, so it is bounded first.
    if (info->i_width <= 0 || info->i_width > VESK_INPUT_MAX_SIZE)
        return -1;
    // One block holds the handle and, right behind it, the error row: a width of 1920 adds 1921 *
    // 2 = 3842 bytes. Freeing the handle therefore frees both.
    depth_hnd_t *h = (depth_hnd_t *)vesk_malloc((int)(sizeof(depth_hnd_t) + (info->i_width + 1) * sizeof(int16_t)));
    if (!h)
        return vesk_filter_alloc_failed("depth", "its handle");
    // Clears the handle only; the error row is cleared at the start of each dithering pass.
    memset(h, 0, sizeof(*h));
    h->error_buf = (int16_t *)(h + 1);
    h->bit_depth = bit_depth;
    h->dst_csp = dst_csp;
    if (vesk_filter_picture_alloc("depth", &h->buffer, dst_csp, info->i_width, info->i_height)) {
        vesk_free(h);
        return -1;
    }
    // Later filters see the 8-bit colorspace. It is set once all allocations have succeeded, so a
    // failed init leaves the stream info unchanged.
    info->i_csp = dst_csp;
    vesk_filter_enter_chain(handle, filter, &h->chain, &vesk_filter_depth);
    return 0;
}

static int vesk_depth_get_frame(vesk_filter_handle_t handle, vesk_input_picture_t *pic, int frame)
{
    depth_hnd_t *h = (depth_hnd_t *)handle;
    if (h->chain.prev_filter.get_frame(h->chain.prev_hnd, pic, frame))
        return -1;
    // A picture that arrives without the high-depth flag is passed on as it is.
    if (pic->i_csp & VESK_CSP_HIGH_DEPTH) {
        // The buffer was made for the stream's size; a picture of any other shape would overrun it.
        if ((pic->i_csp & ~VESK_CSP_HIGH_DEPTH) != h->dst_csp || pic->i_width != h->buffer.i_width ||
            pic->i_height != h->buffer.i_height)
            return -1;
        depth_dither_picture(h, pic);
        // From here the picture describes the filter's own buffer; colorspace, plane count,
        // pointers and strides have to change together.
        pic->i_csp = h->buffer.i_csp;
        pic->i_plane_count = h->buffer.i_plane_count;
        memcpy(pic->p_plane, h->buffer.p_plane, sizeof(pic->p_plane));
        memcpy(pic->i_stride, h->buffer.i_stride, sizeof(pic->i_stride));
    }
    return 0;
}

static int vesk_depth_release_frame(vesk_filter_handle_t handle, vesk_input_picture_t *pic, int frame)
{
    depth_hnd_t *h = (depth_hnd_t *)handle;
    return h->chain.prev_filter.release_frame(h->chain.prev_hnd, pic, frame);
}

static void vesk_depth_destroy(vesk_filter_handle_t handle)
{
    depth_hnd_t *h = (depth_hnd_t *)handle;
    // The previous filter's link and the buffer's description both lie inside the handle, so the
    // handle is freed last.
    h->chain.prev_filter.destroy(h->chain.prev_hnd);
    vesk_input_picture_clean(&h->buffer);
    vesk_free(h);
}

vesk_video_filter_t vesk_filter_depth = {"depth", nullptr, vesk_depth_init, vesk_depth_get_frame, vesk_depth_release_frame,
                                         vesk_depth_destroy, nullptr};
