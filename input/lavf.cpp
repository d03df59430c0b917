// libavformat input: any file or pipe that FFmpeg demultiplexes. Its first video stream is
// decoded by libavcodec and handed out without copying: each picture holds a reference to the
// decoder's frame until it is released.
#ifdef VESK_HAVE_FFMPEG
#include <cstdlib>
#include <cstring>
#include <strings.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include "frontend.h"
#include "input/input.h"
#include "input/libav.h"

namespace {

struct lavf_handle_t
{
    const char *psz_filename;
    AVFormatContext *lavf;
    AVCodecContext *codec;
    AVPacket *pkt;
    AVFrame *frame;          // the decoder's latest frame, until a picture takes it
    int stream_id;
    int next_frame;          // number of the next frame the decoder will finish
    int vfr_input;           // timestamps are taken from the stream
    int b_draining;          // the input has ended: the decoder gives out what it holds
    int b_eof;               // the decoder is empty
    vesk_libav_damage_t damage;
    vesk_input_picture_t *first_pic;  // frame 0, decoded during open, until it is handed out
};

// Damage met while frame is being decoded: FFmpeg's errors, or the decoder's flags on the frame.
void check_damage(lavf_handle_t *h, int frame, int b_flagged)
{
    vesk_libav_check_damage(&h->damage, "lavf", frame, b_flagged);
}

// Size of a decoded frame, checked as raw and y4m sizes are before anything is allocated for it.
int check_frame_size(lavf_handle_t *h, const AVFrame *f)
{
    return f->format < 0 || f->format > VESK_CSP_MASK ||
           vesk_csp_check_size("lavf", h->psz_filename, VESK_CSP_OTHER | f->format, f->width, f->height);
}

// Decodes the next frame into h->frame; 0, or -1 at the end of the input or for a frame that
// cannot be taken.
int decode_next(lavf_handle_t *h)
{
    while (!h->b_eof) {
        int ret = avcodec_receive_frame(h->codec, h->frame);
        if (ret >= 0) {
            int frame = h->next_frame++;
            check_damage(h, frame, h->frame->decode_error_flags || (h->frame->flags & AV_FRAME_FLAG_CORRUPT));
            if (check_frame_size(h, h->frame)) {
                vesk_frontend_log("lavf", VESK_LOG_ERROR, "frame %d cannot be used\n", frame);
                vesk_frontend_input_failed = 1;
                av_frame_unref(h->frame);
                h->b_eof = 1;
                return -1;
            }
            return 0;
        }
        if (ret == AVERROR_EOF || (ret == AVERROR(EAGAIN) && h->b_draining)) {
            h->b_eof = 1;
            break;
        }
        if (ret != AVERROR(EAGAIN)) {
            vesk_frontend_log("lavf", VESK_LOG_WARNING, "video decoding failed on frame %d\n", h->next_frame);
            vesk_frontend_input_failed = 1;
            continue;
        }
        ret = av_read_frame(h->lavf, h->pkt);
        if (ret < 0) {
            // The end of the input, or a read that failed: what the decoder holds still comes out.
            if (ret != AVERROR_EOF) {
                vesk_frontend_log("lavf", VESK_LOG_WARNING, "reading failed at frame %d\n", h->next_frame);
                vesk_frontend_input_failed = 1;
            }
            check_damage(h, h->next_frame, 0);
            h->b_draining = 1;
            avcodec_send_packet(h->codec, nullptr);
            continue;
        }
        check_damage(h, h->next_frame, 0);
        if (h->pkt->stream_index == h->stream_id) {
            ret = avcodec_send_packet(h->codec, h->pkt);
            if (ret < 0 && ret != AVERROR(EAGAIN)) {
                vesk_frontend_log("lavf", VESK_LOG_WARNING, "video decoding failed on frame %d\n", h->next_frame);
                vesk_frontend_input_failed = 1;
            }
            check_damage(h, h->next_frame, 0);
        }
        av_packet_unref(h->pkt);
    }
    return -1;
}

// Frame n into the picture; with a stream description (during open) its interlacing, and the
// fall-back to constant frame rate when the stream has no timestamps.
int decode_frame(lavf_handle_t *h, vesk_input_picture_t *pic, int n, vesk_stream_info_t *info)
{
    if (h->first_pic && !info) {
        if (n == 0) {
            vesk_input_picture_t held = *h->first_pic;
            *h->first_pic = *pic;
            *pic = held;
        }
        vesk_lavf_clean_picture(h->first_pic);
        free(h->first_pic);
        h->first_pic = nullptr;
        if (n == 0)
            return 0;
    }
    if (n < h->next_frame)
        return -1;  // frames come in ascending order; an earlier one is gone
    while (h->next_frame <= n) {
        av_frame_unref(h->frame);
        if (decode_next(h))
            return -1;
    }
    AVFrame *own = (AVFrame *)pic->p_opaque;
    av_frame_unref(own);
    av_frame_move_ref(own, h->frame);
    for (int i = 0; i < 4; i++) {
        pic->p_plane[i] = own->data[i];
        pic->i_stride[i] = own->linesize[i];
    }
    pic->i_width = own->width;
    pic->i_height = own->height;
    pic->i_csp = VESK_CSP_OTHER | own->format;
    if (info) {
        info->b_interlaced = own->interlaced_frame;
        info->b_tff = own->top_field_first;
    }
    if (h->vfr_input) {
        pic->i_pts = 0;
        pic->i_duration = 0;
        // The decoder reorders the packets' presentation timestamps with the frames.
        int64_t ts = own->pts != AV_NOPTS_VALUE ? own->pts : own->pkt_dts;
        if (ts != AV_NOPTS_VALUE)
            pic->i_pts = ts;
        else if (info) {
            h->vfr_input = 0;
            info->b_vfr = 0;
        }
    }
    return 0;
}

int fail_open(lavf_handle_t *h, const char *msg)
{
    if (msg)
        vesk_frontend_log("lavf", VESK_LOG_ERROR, "%s", msg);
    vesk_lavf_close(h);
    return -1;
}

// Format parameters for inputs that carry no description of their own (raw video); 0 or -1.
int format_options(const vesk_input_opt_t *opt, AVDictionary **options)
{
    if (!opt->p_resolution)
        return 0;
    int w = 0, ht = 0;
    if (sscanf(opt->p_resolution, "%dx%d", &w, &ht) != 2 || w <= 0 || ht <= 0) {
        vesk_frontend_log("lavf", VESK_LOG_ERROR, "invalid resolution `%s'\n", opt->p_resolution);
        return -1;
    }
    char size[32];
    snprintf(size, sizeof(size), "%dx%d", w, ht);
    av_dict_set(options, "video_size", size, 0);
    if (opt->p_colorspace) {
        AVPixelFormat fmt = av_get_pix_fmt(opt->p_colorspace);
        if (fmt == AV_PIX_FMT_NONE) {
            vesk_frontend_log("lavf", VESK_LOG_ERROR, "unsupported colorspace `%s'\n", opt->p_colorspace);
            return -1;
        }
        av_dict_set(options, "pixel_format", av_get_pix_fmt_name(fmt), 0);
    }
    return 0;
}

}  // namespace

int vesk_lavf_open(const char *psz_filename, vesk_input_handle_t *p_handle, vesk_stream_info_t *info, vesk_input_opt_t *opt)
{
    lavf_handle_t *h = (lavf_handle_t *)calloc(1, sizeof(lavf_handle_t));
    if (!h)
        return -1;
    vesk_libav_log_attach("lavf");
    h->psz_filename = psz_filename;
    h->vfr_input = info->b_vfr;
    vesk_libav_damage_init(&h->damage);
    AVDictionary *options = nullptr;
    if (format_options(opt, &options)) {
        av_dict_free(&options);
        return fail_open(h, nullptr);
    }
    int ret = avformat_open_input(&h->lavf, !strcmp(psz_filename, "-") ? "pipe:" : psz_filename, nullptr, &options);
    av_dict_free(&options);
    if (ret < 0)
        return fail_open(h, "could not open input file\n");
    if (avformat_find_stream_info(h->lavf, nullptr) < 0)
        return fail_open(h, "could not find input stream info\n");
    h->stream_id = -1;
    for (unsigned i = 0; i < h->lavf->nb_streams && h->stream_id < 0; i++)
        if (h->lavf->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            h->stream_id = (int)i;
    if (h->stream_id < 0)
        return fail_open(h, "could not find video stream\n");
    AVStream *st = h->lavf->streams[h->stream_id];
    const AVCodecParameters *par = st->codecpar;
    // The demuxer's size, checked before the decoder allocates anything for it; a pixel format
    // not yet known leaves only the size cap (4:4:4 has no modulus).
    if (par->width > 0 && par->height > 0 &&
        vesk_csp_check_size("lavf", psz_filename,
                            par->format >= 0 && par->format <= VESK_CSP_MASK ? VESK_CSP_OTHER | par->format : VESK_CSP_I444,
                            par->width, par->height))
        return fail_open(h, nullptr);
    if (st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0) {  // else the rate given by the parameters stays
        info->i_fps_num = st->r_frame_rate.num;
        info->i_fps_den = st->r_frame_rate.den;
    }
    info->i_timebase_num = st->time_base.num;
    info->i_timebase_den = st->time_base.den;
    info->b_thread_safe = 0;

    const AVCodec *decoder = avcodec_find_decoder(par->codec_id);
    if (!decoder || !(h->codec = avcodec_alloc_context3(decoder)) || avcodec_parameters_to_context(h->codec, par) < 0)
        return fail_open(h, "could not find decoder for video stream\n");
    h->codec->pkt_timebase = st->time_base;
    if (avcodec_open2(h->codec, decoder, nullptr) < 0)
        return fail_open(h, "could not find decoder for video stream\n");

    h->pkt = av_packet_alloc();
    h->frame = av_frame_alloc();
    h->first_pic = (vesk_input_picture_t *)calloc(1, sizeof(vesk_input_picture_t));
    if (!h->pkt || !h->frame || !h->first_pic || vesk_lavf_alloc_picture(h->first_pic, VESK_CSP_OTHER, 0, 0))
        return fail_open(h, "malloc failed\n");
    if (decode_frame(h, h->first_pic, 0, info)) {
        vesk_frontend_log("lavf", VESK_LOG_ERROR, "`%s' holds no decodable video frame\n", psz_filename);
        return fail_open(h, nullptr);
    }

    info->i_width = h->first_pic->i_width;
    info->i_height = h->first_pic->i_height;
    info->i_csp = h->first_pic->i_csp;
    info->i_frame_count = st->nb_frames > 0 && st->nb_frames <= INT32_MAX ? (int)st->nb_frames : 0;
    if (h->codec->sample_aspect_ratio.num > 0 && h->codec->sample_aspect_ratio.den > 0) {  // 0/1: unknown
        info->i_sar_width = h->codec->sample_aspect_ratio.num;
        info->i_sar_height = h->codec->sample_aspect_ratio.den;
    }
    const char *dot = strrchr(psz_filename, '.');
    int fmt = h->first_pic->i_csp & VESK_CSP_MASK;
    if (dot && !strcasecmp(dot + 1, "avs") && (fmt == AV_PIX_FMT_BGR24 || fmt == AV_PIX_FMT_BGRA))
        info->i_csp |= VESK_CSP_VFLIP;  // such sources deliver their rows bottom first
    *p_handle = h;
    return 0;
}

int vesk_lavf_alloc_picture(vesk_input_picture_t *pic, int i_csp, int i_width, int i_height)
{
    if (vesk_input_picture_alloc(pic, i_csp | VESK_CSP_OTHER, i_width, i_height))
        return -1;
    pic->i_plane_count = 4;
    pic->p_opaque = av_frame_alloc();
    return pic->p_opaque ? 0 : -1;
}

int vesk_lavf_read_frame(vesk_input_picture_t *pic, vesk_input_handle_t handle, int i_frame)
{
    return decode_frame((lavf_handle_t *)handle, pic, i_frame, nullptr);
}

int vesk_lavf_release_frame(vesk_input_picture_t *pic, vesk_input_handle_t)
{
    av_frame_unref((AVFrame *)pic->p_opaque);
    return 0;
}

void vesk_lavf_clean_picture(vesk_input_picture_t *pic)
{
    AVFrame *f = (AVFrame *)pic->p_opaque;
    av_frame_free(&f);
    memset(pic, 0, sizeof(*pic));
}

int vesk_lavf_close(vesk_input_handle_t handle)
{
    lavf_handle_t *h = (lavf_handle_t *)handle;
    if (!h)
        return 0;
    if (h->first_pic) {
        vesk_lavf_clean_picture(h->first_pic);
        free(h->first_pic);
    }
    av_frame_free(&h->frame);
    av_packet_free(&h->pkt);
    avcodec_free_context(&h->codec);
    avformat_close_input(&h->lavf);
    free(h);
    return 0;
}

const vesk_input_t vesk_lavf_input = {vesk_lavf_open, vesk_lavf_alloc_picture, vesk_lavf_read_frame,
                                      vesk_lavf_release_frame, vesk_lavf_clean_picture, vesk_lavf_close};
#endif
