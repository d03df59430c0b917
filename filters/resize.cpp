// Resize filter: size, sample aspect ratio and colourspace changes through libswscale.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <utility>

#include "filters/video.h"
#include "frontend.h"

// Divides, rounds the quotient and multiplies back. With modulus 2, 853.33 gives a quotient of
// 426.67, which becomes 852 when rounding down and 854 otherwise.
int vesk_round_to_multiple(int modulus, int b_round_down, long double value)
{
    long double q = value / modulus;
    long double r = b_round_down ? truncl(q) : roundl(q);
    return (int)(r * modulus);
}

#ifdef VESK_HAVE_FFMPEG
extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

// Settings fixed by vesk_resize_init, plus a scaler and an output picture that
// vesk_resize_get_frame creates when a frame first needs them.
struct resize_hnd_t
{
    vesk_filter_chain_t chain;
    int buffer_allocated;
    int dst_csp;
    // Null as long as frames arrive in the target size and pixel format; they are then passed on
    // without scaling.
    SwsContext *ctx;
    int ctx_flags;
    int swap_chroma;  // the input is YV12: its chroma planes go to the scaler exchanged
    int dst_yv12;     // the output is YV12: the planes the scaler wrote (U first) are exchanged
    int dst_width, dst_height, dst_pix_fmt;
    int src_width, src_height, src_pix_fmt;  // what the scaler was made for
    vesk_input_picture_t buffer;
};

const char *const resize_names[] = {"width", "height", "sar", "fittobox", "csp", "method", nullptr};

int vesk_resize_csp_to_pix_fmt(int csp)
{
    // With VESK_CSP_OTHER set, the masked bits already hold a scaler pixel format, not an index of
    // a front-end colourspace.
    if (csp & VESK_CSP_OTHER)
        return csp & VESK_CSP_MASK;
    int high = csp & VESK_CSP_HIGH_DEPTH;
    switch (csp & VESK_CSP_MASK) {
    case VESK_CSP_I420:
    // I420 and YV12 share one format because exchange_chroma makes up for the different plane
    // order.
    case VESK_CSP_YV12: return high ? AV_PIX_FMT_YUV420P16LE : AV_PIX_FMT_YUV420P;
    case VESK_CSP_NV12: return high ? AV_PIX_FMT_NONE : AV_PIX_FMT_NV12;
    case VESK_CSP_I422: return high ? AV_PIX_FMT_YUV422P16LE : AV_PIX_FMT_YUV422P;
    case VESK_CSP_I444: return high ? AV_PIX_FMT_YUV444P16LE : AV_PIX_FMT_YUV444P;
    case VESK_CSP_BGR:  return high ? AV_PIX_FMT_NONE : AV_PIX_FMT_BGR24;
    case VESK_CSP_BGRA: return high ? AV_PIX_FMT_NONE : AV_PIX_FMT_BGRA;
    case VESK_CSP_RGB:  return high ? AV_PIX_FMT_RGB48LE : AV_PIX_FMT_RGB24;
    default:            return AV_PIX_FMT_NONE;
    }
}

// The nearest front-end colourspace of a scaler pixel format.
int pix_fmt_to_csp(int fmt)
{
    // Used for the "normcsp" option. Packed and planar layouts, and both byte orders, fold into
    // one front-end colourspace, for example YUYV422 into I422; the scaler then does the actual
    // repacking.
    switch (fmt) {
    case AV_PIX_FMT_YUYV422: case AV_PIX_FMT_UYVY422: case AV_PIX_FMT_YUV422P: return VESK_CSP_I422;
    case AV_PIX_FMT_YUV422P16LE: case AV_PIX_FMT_YUV422P16BE: return VESK_CSP_I422 | VESK_CSP_HIGH_DEPTH;
    case AV_PIX_FMT_YUV444P: return VESK_CSP_I444;
    case AV_PIX_FMT_YUV444P16LE: case AV_PIX_FMT_YUV444P16BE: return VESK_CSP_I444 | VESK_CSP_HIGH_DEPTH;
    case AV_PIX_FMT_YUV420P16LE: case AV_PIX_FMT_YUV420P16BE: return VESK_CSP_I420 | VESK_CSP_HIGH_DEPTH;
    case AV_PIX_FMT_NV12: case AV_PIX_FMT_NV21: return VESK_CSP_NV12;
    case AV_PIX_FMT_RGB24: case AV_PIX_FMT_RGB565LE: case AV_PIX_FMT_RGB565BE:
    case AV_PIX_FMT_RGB555LE: case AV_PIX_FMT_RGB555BE: return VESK_CSP_RGB;
    case AV_PIX_FMT_RGB48LE: case AV_PIX_FMT_RGB48BE: return VESK_CSP_RGB | VESK_CSP_HIGH_DEPTH;
    case AV_PIX_FMT_BGR24: case AV_PIX_FMT_BGR565LE: case AV_PIX_FMT_BGR565BE:
    case AV_PIX_FMT_BGR555LE: case AV_PIX_FMT_BGR555BE: return VESK_CSP_BGR;
    case AV_PIX_FMT_ARGB: case AV_PIX_FMT_RGBA: case AV_PIX_FMT_ABGR: case AV_PIX_FMT_BGRA: return VESK_CSP_BGRA;
    default: return VESK_CSP_I420;
    }
}

const char *fmt_name(int fmt)
{
    // av_get_pix_fmt_name returns null for a format it does not know, and the result goes to %s,
    // so a printable string is returned in either case.
    const char *n = fmt == AV_PIX_FMT_NONE ? nullptr : av_get_pix_fmt_name((AVPixelFormat)fmt);
    return n ? n : "none";
}

// The Gaussian method is "gauss", as the help spells it; "guass" is kept as a second spelling.
int method_flags(const char *method)
{
    static const struct { const char *name; int flag; } methods[] = {
        {"fastbilinear", SWS_FAST_BILINEAR}, {"bilinear", SWS_BILINEAR}, {"bicubic", SWS_BICUBIC},
        {"experimental", SWS_X}, {"point", SWS_POINT}, {"area", SWS_AREA}, {"bicublin", SWS_BICUBLIN},
        {"gauss", SWS_GAUSS}, {"guass", SWS_GAUSS}, {"sinc", SWS_SINC}, {"lanczos", SWS_LANCZOS},
        {"spline", SWS_SPLINE},
    };
    for (const auto &m : methods)
        if (method && !strcasecmp(method, m.name))
            return m.flag;
    // A missing method and an unknown one both end here, without a message.
    return SWS_BICUBIC;
}

// YV12 stores V before U, where the scaler's yuv420p has U first.
int is_yv12(int csp)
{
    return (csp & VESK_CSP_MASK) == VESK_CSP_YV12;
}

void exchange_chroma(vesk_input_picture_t *pic)
{
    // Just pointers and strides move, no pixels, so the exchange costs nothing per pixel and doing
    // it twice restores the picture.
    std::swap(pic->p_plane[1], pic->p_plane[2]);
    std::swap(pic->i_stride[1], pic->i_stride[2]);
}

// The other-depth form of a colourspace exists in the scaler while this depth does not.
int other_depth_only(int csp)
{
    // The XOR flips the depth bit. 16-bit NV12 has no scaler format but 8-bit NV12 has, so the
    // result is true; vesk_resize_init uses this to name the depth as the problem.
    return vesk_resize_csp_to_pix_fmt(csp) == AV_PIX_FMT_NONE && vesk_resize_csp_to_pix_fmt(csp ^ VESK_CSP_HIGH_DEPTH) != AV_PIX_FMT_NONE;
}

// Target size, colourspace and aspect ratio from the user's option text; 0 or -1.
int parse_user_options(char *opt_string, const vesk_stream_info_t *info, int *dst_csp, int *width, int *height,
                       uint32_t *sar_w, uint32_t *sar_h, int *b_sar_changed, int *flags)
{
    // The option strings looked up below are used until the end label, where the array is freed.
    // Once the split has succeeded, errors must leave through that label and not by a plain
    // return.
    char **opts = vesk_filter_split_options(opt_string, resize_names);
    if (!opts)
        return -1;
    int ret = -1;
    const char *csp_str = vesk_filter_opt_lookup("csp", opts);
    const char *sar_str = vesk_filter_opt_lookup("sar", opts);
    const char *fit = vesk_filter_opt_lookup("fittobox", opts);
    const char *w_str = vesk_filter_opt_lookup("width", opts);
    const char *h_str = vesk_filter_opt_lookup("height", opts);
    uint32_t isw = info->i_sar_width, ish = info->i_sar_height;
    // An unset aspect ratio counts as square pixels, which also keeps zeros out of the divisions
    // below.
    if (!isw || !ish)
        isw = ish = 1;
    uint32_t sw = 1, sh = 1;
    *flags = method_flags(vesk_filter_opt_lookup("method", opts));
    if (csp_str) {
        char name[32] = "";
        // The input's depth applies unless a number follows the colon.
        int depth = 8 * vesk_csp_bytes_per_sample(info->i_csp);
        const char *colon = strchr(csp_str, ':');
        size_t len = colon ? (size_t)(colon - csp_str) : strlen(csp_str);
        // Cut to 31 characters, leaving room for the terminator.
        if (len >= sizeof(name))
            len = sizeof(name) - 1;
        memcpy(name, csp_str, len);
        name[len] = 0;
        if (colon) {
            depth = vesk_filter_opt_int(colon + 1, -1);
            if (depth != 8 && depth != 16) {
                vesk_frontend_error("resize", "unsupported bit depth %d\n", depth);
                goto end;
            }
        }
        int csp = info->i_csp & VESK_CSP_MASK;
        // An empty name, as in ":16", keeps the current colourspace and changes the depth alone.
        if (*name) {
            // The search runs downwards and stops at index 0, which therefore means that no name
            // matched.
            for (csp = VESK_CSP_MAX - 1; csp > 0 && strcasecmp(name, vesk_csp_table[csp].name); csp--)
                ;
            if (!csp) {
                vesk_frontend_error("resize", "unsupported colorspace `%s'\n", name);
                goto end;
            }
        }
        *dst_csp = csp | (depth == 16 ? VESK_CSP_HIGH_DEPTH : 0);
    }
    // Both "4:3" and "4/3" are accepted; the second pattern is tried when the first does not yield
    // two numbers.
    if (sar_str && sscanf(sar_str, "%u:%u", &sw, &sh) != 2 && sscanf(sar_str, "%u/%u", &sw, &sh) != 2) {
        vesk_frontend_error("resize", "invalid sar `%s'\n", sar_str);
        goto end;
    }
    // Both terms serve as divisors further down, so a zero is refused here.
    if (sar_str && (!sw || !sh)) {
        vesk_frontend_error("resize", "invalid sar `%s'\n", sar_str);
        goto end;
    }
    {
        // These variables sit in a block of their own because C++ does not let the earlier gotos
        // jump over initialised variables that are still in scope at the label.
        int ow = vesk_filter_opt_int(w_str, -1), oh = vesk_filter_opt_int(h_str, -1);
        // The modulus comes from the target colourspace, so the csp option has to be handled
        // before the size. Without a table entry the modulus is 1 and sizes are not rounded to a
        // larger step.
        const vesk_csp_info_t *ci = vesk_csp_info(*dst_csp);
        int mod_w = ci ? ci->mod_width : 1, mod_h = ci ? ci->mod_height : 1;
        if (fit) {
            long double bw = ow, bh = oh;
            if (!strcasecmp(fit, "both")) {
                if (ow <= 0 || oh <= 0) {
                    vesk_frontend_error("resize", "invalid box resolution %sx%s\n", w_str ? w_str : "unset",
                                        h_str ? h_str : "unset");
                    goto end;
                }
            } else if (!strcasecmp(fit, "width")) {
                if (ow <= 0) {
                    vesk_frontend_error("resize", "invalid box width `%s'\n", w_str ? w_str : "unset");
                    goto end;
                }
                // With one side given, the other limit is made so large that it does not decide
                // the minimum taken below.
                bh = 2147483647;
            } else if (!strcasecmp(fit, "height")) {
                if (oh <= 0) {
                    vesk_frontend_error("resize", "invalid box height `%s'\n", h_str ? h_str : "unset");
                    goto end;
                }
                bw = 2147483647;
            } else {
                vesk_frontend_error("resize", "invalid fittobox mode `%s'\n", fit);
                goto end;
            }
            // The box is given in square pixels and is turned into stored pixels of the target
            // ratio by shrinking one side. A box of 1280x720 with sar 4:3 becomes 960x720.
            if (sh < sw)
                bw *= (long double)sh / sw;
            else
                bh *= (long double)sw / sh;
            long double iw = info->i_width, ih = info->i_height;
            // The source is first stretched to its display shape, then squeezed into the target
            // ratio the same way as the box. A 1920x1080 source with square pixels and a 4:3
            // target gives 1440x1080.
            if (ish < isw)
                iw *= (long double)isw / ish;
            else
                ih *= (long double)ish / isw;
            if (sh < sw)
                iw *= (long double)sh / sw;
            else
                ih *= (long double)sw / sh;
            // The smaller ratio makes both sides fit. In the 4:3 case, 720/1080 and 960/1440 are
            // both 2/3, giving 960x720. Rounding down afterwards keeps the result from growing
            // past the box.
            long double scale = fminl(bh / ih, bw / iw);
            *width = vesk_round_to_multiple(mod_w, 1, iw * scale);
            *height = vesk_round_to_multiple(mod_h, 1, ih * scale);
            *b_sar_changed = 1;
        } else if (w_str || h_str) {
            if (ow <= 0 || oh <= 0) {
                vesk_frontend_error("resize", "invalid resolution %sx%s\n", w_str ? w_str : "unset",
                                    h_str ? h_str : "unset");
                goto end;
            }
            // Without a sar the ratio is chosen so that the picture keeps its display shape. Going
            // from 1920x1080 with square pixels to 1280x1080 gives 1080*1920 / (1280*1080),
            // reduced to 3:2, and 1280 * 3/2 is 1920 again.
            if (!sar_str) {
                uint64_t n = (uint64_t)isw * (uint64_t)oh * (uint64_t)info->i_width;
                uint64_t d = (uint64_t)ish * (uint64_t)ow * (uint64_t)info->i_height;
                vesk_fraction_reduce64(&n, &d);
                // Keep a ratio the stream syntax can carry.
                while (n > UINT32_MAX || d > UINT32_MAX) {
                    n >>= 1;
                    d >>= 1;
                }
                sw = (uint32_t)n;
                sh = (uint32_t)d;
            }
            *width = ow;
            *height = oh;
            *b_sar_changed = 1;
        } else if (sar_str) {
            // With a sar alone, the side that shrinks is chosen, so the picture is not enlarged
            // beyond rounding. For 1920x1080 with square pixels, 4:3 narrows the width to 1440,
            // while 3:4 lowers the height to 810.
            if ((uint64_t)isw * sh < (uint64_t)ish * sw)
                *width = vesk_round_to_multiple(mod_w, 0, (long double)*width * isw * sh / ((long double)ish * sw));
            else
                *height = vesk_round_to_multiple(mod_h, 0, (long double)*height * ish * sw / ((long double)isw * sh));
            *b_sar_changed = 1;
        }
        *sar_w = sw;
        *sar_h = sh;
    }
    ret = 0;
// Success and failure meet here, with ret still -1 unless the end of the parsing was reached.
end:
    vesk_string_array_free(opts);
    return ret;
}

// Settles the target in one of three ways, checks that the scaler and the colourspace allow it,
// and only then allocates the handle, so the refusals before that have nothing to free. No scaler
// is made here, since frames may differ from what the stream info says.
int vesk_resize_init(vesk_filter_handle_t *handle, vesk_video_filter_t *filter, vesk_stream_info_t *info,
                vesk_param_t *param, char *opt_string)
{
    int dst_csp = info->i_csp, width = info->i_width, height = info->i_height;
    uint32_t sar_w = 0, sar_h = 0;
    int b_sar_changed = 0;
    int flags = SWS_BICUBIC;
    // "normcsp" concerns inputs in a raw scaler format; others are left alone and the filter does
    // not join the chain.
    if (opt_string && !strcmp(opt_string, "normcsp")) {
        if (!(info->i_csp & VESK_CSP_OTHER))
            return 0;
        dst_csp = pix_fmt_to_csp(info->i_csp & VESK_CSP_MASK);
    } else if (!opt_string) {
        // Without option text the target is what param asks for. When the stream already matches
        // in size and colourspace, nothing is inserted.
        if (info->i_width == param->width && info->i_height == param->height && info->i_csp == param->csp)
            return 0;
        width = param->width;
        height = param->height;
        dst_csp = param->csp;
    } else if (parse_user_options(opt_string, info, &dst_csp, &width, &height, &sar_w, &sar_h, &b_sar_changed, &flags))
        return -1;
    // The fast bilinear method is left without the flags for full chroma and accurate rounding,
    // which would cost the speed it is chosen for.
    if (flags != SWS_FAST_BILINEAR)
        flags |= SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP | SWS_ACCURATE_RND;
    // The scaler chooses its own SIMD code; it takes no CPU flags from us.

    int src_fmt = vesk_resize_csp_to_pix_fmt(info->i_csp), dst_fmt = vesk_resize_csp_to_pix_fmt(dst_csp);
    int src_depth = 8 * (info->i_csp & VESK_CSP_HIGH_DEPTH ? 2 : 1);
    int dst_depth = 8 * (dst_csp & VESK_CSP_HIGH_DEPTH ? 2 : 1);
    // Tested before the general check, because here the message can name the format that exists in
    // the other depth; the general one would print just "none".
    if (other_depth_only(info->i_csp))
        return vesk_frontend_error("resize", "input colorspace %s with bit depth %d is not supported\n",
                                   fmt_name(vesk_resize_csp_to_pix_fmt(info->i_csp ^ VESK_CSP_HIGH_DEPTH)), src_depth);
    if (src_fmt == AV_PIX_FMT_NONE || !sws_isSupportedInput((AVPixelFormat)src_fmt))
        return vesk_frontend_error("resize", "input colorspace %s is not supported\n", fmt_name(src_fmt));
    if (other_depth_only(dst_csp))
        return vesk_frontend_error("resize", "input colorspace %s with bit depth %d is not supported\n",
                                   fmt_name(vesk_resize_csp_to_pix_fmt(dst_csp ^ VESK_CSP_HIGH_DEPTH)), dst_depth);
    if (dst_fmt == AV_PIX_FMT_NONE || !sws_isSupportedOutput((AVPixelFormat)dst_fmt))
        return vesk_frontend_error("resize", "output colorspace %s is not supported\n", fmt_name(dst_fmt));
    // Vertical scaling would blend lines of the two fields. A change of width alone is still
    // allowed for interlaced input.
    if (height != info->i_height && info->b_interlaced)
        return vesk_frontend_error("resize", "swscale is not compatible with interlaced vertical resizing\n");
    const vesk_csp_info_t *ci = vesk_csp_info(dst_csp);
    if (width <= 0 || height <= 0 || width > VESK_INPUT_MAX_SIZE || height > VESK_INPUT_MAX_SIZE)
        return vesk_frontend_error("resize", "resolution %dx%d is outside 1x1..%dx%d\n", width, height,
                                   VESK_INPUT_MAX_SIZE, VESK_INPUT_MAX_SIZE);
    // Sizes typed by the user or taken from param have not been rounded to the modulus, so they
    // are refused here if they do not divide evenly, such as an odd width where the modulus is 2.
    if (ci && (width % ci->mod_width || height % ci->mod_height))
        return vesk_frontend_error("resize", "resolution %dx%d is not compliant with colorspace %s\n", width, height,
                                   ci->name);

    resize_hnd_t *h = (resize_hnd_t *)calloc(1, sizeof(resize_hnd_t));
    if (!h)
        return vesk_filter_alloc_failed("resize", "its handle");
    // The flip flag follows the picture from input to output, as the rows are not reordered here.
    h->dst_csp = dst_csp | (info->i_csp & VESK_CSP_VFLIP);
    h->ctx_flags = flags;
    h->swap_chroma = is_yv12(info->i_csp);
    h->dst_yv12 = is_yv12(dst_csp);
    // The source fields start out equal to the target. A first frame that already has the target
    // form then matches in vesk_resize_get_frame and needs no scaler, while a different one
    // triggers its creation.
    h->dst_width = h->src_width = width;
    h->dst_height = h->src_height = height;
    h->dst_pix_fmt = h->src_pix_fmt = dst_fmt;
    if (width != info->i_width || height != info->i_height)
        vesk_frontend_log("resize", VESK_LOG_INFO, "resizing to %dx%d\n", width, height);
    if (src_fmt != dst_fmt)
        vesk_frontend_log("resize", VESK_LOG_WARNING, "converting from %s to %s\n", fmt_name(src_fmt), fmt_name(dst_fmt));
    // sar_w and sar_h hold usable values only if the options changed the ratio; otherwise the
    // stream keeps its own.
    if (b_sar_changed) {
        info->i_sar_width = (int)sar_w;
        info->i_sar_height = (int)sar_h;
    }
    // From here on info describes the frames this filter puts out, not those it receives.
    info->i_csp = h->dst_csp;
    info->i_width = width;
    info->i_height = height;
    vesk_filter_enter_chain(handle, filter, &h->chain, &vesk_filter_resize);
    return 0;
}

// Fetches the frame, brings its chroma into yuv420p order, makes or replaces the scaler if the
// frame's form differs from the last one seen, and points pic at the scaled copy. I420 to YV12 at
// the same size needs no scaler at all: one exchange of plane pointers does it.
int vesk_resize_get_frame(vesk_filter_handle_t handle, vesk_input_picture_t *pic, int frame)
{
    resize_hnd_t *h = (resize_hnd_t *)handle;
    if (h->chain.prev_filter.get_frame(h->chain.prev_hnd, pic, frame))
        return -1;
    // Between the two exchanges the picture is in yuv420p order, scaled or passed on unscaled.
    if (h->swap_chroma)
        exchange_chroma(pic);
    int pix_fmt = vesk_resize_csp_to_pix_fmt(pic->i_csp);
    // True for a first frame that differs from the target and again whenever the input changes in
    // mid-stream.
    if (pic->i_width != h->src_width || pic->i_height != h->src_height || pix_fmt != h->src_pix_fmt) {
        // An existing scaler means that an earlier frame had another form, which is worth a
        // warning; the first creation is silent.
        if (h->ctx) {
            vesk_frontend_log("resize", VESK_LOG_WARNING, "stream properties changed at pts %lld\n", (long long)pic->i_pts);
            sws_freeContext(h->ctx);
            h->ctx = nullptr;
        }
        // The target form is fixed at init, so one buffer outlives changes of the scaler.
        if (!h->buffer_allocated) {
            if (vesk_filter_picture_alloc("resize", &h->buffer, h->dst_csp, h->dst_width, h->dst_height))
                return -1;
            h->buffer_allocated = 1;
        }
        // A format the scaler lacks leaves ctx null and ends in the failure below.
        if (pix_fmt != AV_PIX_FMT_NONE)
            h->ctx = sws_getContext(pic->i_width, pic->i_height, (AVPixelFormat)pix_fmt, h->dst_width, h->dst_height,
                                    (AVPixelFormat)h->dst_pix_fmt, h->ctx_flags, nullptr, nullptr, nullptr);
        if (!h->ctx)
            return vesk_filter_failed("resize", "swscale init failed\n");
        // Recorded after the scaler exists, so a failed attempt is not mistaken for a match on the
        // next call.
        h->src_width = pic->i_width;
        h->src_height = pic->i_height;
        h->src_pix_fmt = pix_fmt;
    }
    if (h->ctx) {
        // The whole picture goes in as one slice, starting at row 0.
        if (sws_scale(h->ctx, pic->p_plane, pic->i_stride, 0, pic->i_height, h->buffer.p_plane, h->buffer.i_stride) < 0)
            return vesk_filter_failed("resize", "swscale failed at pts %lld\n", (long long)pic->i_pts);
        // Format, size and planes are replaced while the other fields, such as the timestamp, stay
        // those of the source frame. The planes now point into this filter's buffer, which the
        // next scaled frame overwrites.
        pic->i_csp = h->buffer.i_csp;
        pic->i_width = h->buffer.i_width;
        pic->i_height = h->buffer.i_height;
        pic->i_plane_count = h->buffer.i_plane_count;
        memcpy(pic->p_plane, h->buffer.p_plane, sizeof(pic->p_plane));
        memcpy(pic->i_stride, h->buffer.i_stride, sizeof(pic->i_stride));
    } else
        pic->i_csp = h->dst_csp;
    // Swaps the pointers in pic alone; the buffer keeps its own order, ready for the next frame.
    // For YV12 in and out without scaling, this undoes the first exchange.
    if (h->dst_yv12)
        exchange_chroma(pic);
    return 0;
}

void vesk_resize_destroy(vesk_filter_handle_t handle)
{
    resize_hnd_t *h = (resize_hnd_t *)handle;
    vesk_filter_destroy_prev(handle);
    // Neither the scaler nor the buffer exists if no frame needed scaling.
    if (h->ctx)
        sws_freeContext(h->ctx);
    if (h->buffer_allocated)
        vesk_input_picture_clean(&h->buffer);
    free(h);
}

void vesk_resize_help(int longhelp)
{
    printf("      resize:[width,height][,sar][,fittobox][,csp][,method]\n");
    if (!longhelp)
        return;
    char names[128] = "";
    // Starts at 1 to match the name search in parse_user_options, where 0 stands for not found.
    // Each name is appended at the current end, within the space that remains.
    for (int i = 1; i < VESK_CSP_MAX; i++)
        snprintf(names + strlen(names), sizeof(names) - strlen(names), "%s%s", i > 1 ? ", " : "",
                 vesk_csp_table[i].name);
    printf("            resizes frames based on the given criteria:\n"
           "            - resolution only: resizes and adapts sar to avoid stretching\n"
           "            - sar only: sets the sar and resizes to avoid stretching\n"
           "            - resolution and sar: resizes to given resolution and sets the sar\n"
           "            - fittobox: resizes the video based on the desired contraints\n"
           "               - width, height, both\n"
           "            - fittobox and sar: same as above except with specified sar\n"
           "            - csp: convert to the given csp. syntax: [name][:depth]\n"
           "               - valid csp names [keep current]:\n"
           "                 %s\n"
           "               - depth: 8 or 16 bits per pixel [keep current]\n"
           "              note: not all depths are supported by all csps.\n"
           "            - method: use resizer method [\"bicubic\"]\n"
           "               - fastbilinear, bilinear, bicubic, experimental, point,\n"
           "               - area, bicublin, gauss, sinc, lanczos, spline\n",
           names);
}

}  // namespace

// The output buffer lives until destroy, so there is no release step of this filter's own.
vesk_video_filter_t vesk_filter_resize = {"resize", vesk_resize_help, vesk_resize_init, vesk_resize_get_frame, vesk_filter_release_prev,
                                          vesk_resize_destroy, nullptr};
#endif
