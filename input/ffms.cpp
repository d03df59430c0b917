// FFMS2 input: the source is indexed (or an index file of it reused) and its first video track
// opened as a frame-accurate source; frames are handed out without copying, with their timestamps.
#ifdef VESK_HAVE_FFMS2
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include <ffms.h>

#include "frontend.h"
#include "input/input.h"
#include "input/libav.h"

namespace {

struct ffms_handle_t
{
    const char *psz_filename;
    FFMS_VideoSource *video_source;
    FFMS_Track *track;
    int reduce_pts;    // right shift of the timestamps, to fit the time base in 32 bits
    int vfr_input;     // timestamps are taken from the source
    int num_frames;
    vesk_libav_damage_t damage;
};

// What the progress callback showed last, so that an unchanged percentage is not written again.
struct index_progress_t
{
    int shown;  // tenths of a percent, -1 before the first line
};

struct error_info_t
{
    char text[1024];
    FFMS_ErrorInfo e;
    error_info_t() : text(), e{0, 0, (int)sizeof(text), text} {}
};

// Whether the file at `later` was modified after the one at `earlier`; 0 when either has no status.
int modified_after(const char *later, const char *earlier)
{
    struct stat a, b;
    if (stat(later, &a) || stat(earlier, &b))
        return 0;
    return a.st_mtim.tv_sec > b.st_mtim.tv_sec ||
           (a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec > b.st_mtim.tv_nsec);
}

// The index file, when it is newer than the source and FFMS2 finds that it describes this source.
FFMS_Index *read_index(const char *index_file, const char *source)
{
    if (!modified_after(index_file, source))
        return nullptr;
    error_info_t err;
    FFMS_Index *index = FFMS_ReadIndex(index_file, &err.e);
    if (index && FFMS_IndexBelongsToFile(index, source, &err.e)) {
        vesk_frontend_log("ffms", VESK_LOG_INFO, "index file `%s' does not belong to `%s': indexing again\n", index_file,
                          source);
        FFMS_DestroyIndex(index);
        index = nullptr;
    }
    return index;
}

FFMS_Index *make_index(const char *source)
{
    error_info_t err;
    FFMS_Indexer *indexer = FFMS_CreateIndexer(source, &err.e);
    if (!indexer)
        return nullptr;
    index_progress_t progress = {-1};
    FFMS_TrackTypeIndexSettings(indexer, FFMS_TYPE_AUDIO, 0, 0);
    FFMS_SetProgressCallback(indexer, vesk_ffms_index_progress, &progress);
    FFMS_Index *index = FFMS_DoIndexing2(indexer, FFMS_IEH_ABORT, &err.e);  // frees the indexer
    if (progress.shown >= 0)
        fprintf(stderr, "%44s\r", "");
    return index;
}

int fail_open(ffms_handle_t *h, FFMS_Index *index, const char *msg)
{
    if (msg)
        vesk_frontend_log("ffms", VESK_LOG_ERROR, "%s", msg);
    if (index)
        FFMS_DestroyIndex(index);
    vesk_ffms_close(h);
    return -1;
}

// Frame n from the source, its size checked as raw and y4m sizes are; none after a logged failure.
const FFMS_Frame *get_frame(ffms_handle_t *h, int n)
{
    error_info_t err;
    const FFMS_Frame *frame = FFMS_GetFrame(h->video_source, n, &err.e);
    vesk_libav_check_damage(&h->damage, "ffms", n, 0);
    if (!frame) {
        vesk_frontend_log("ffms", VESK_LOG_ERROR, "could not read frame %d \n", n);
        return nullptr;
    }
    if (frame->EncodedPixelFormat < 0 || frame->EncodedPixelFormat > VESK_CSP_MASK ||
        vesk_csp_check_size("ffms", h->psz_filename, VESK_CSP_OTHER | frame->EncodedPixelFormat, frame->EncodedWidth,
                            frame->EncodedHeight)) {
        vesk_frontend_log("ffms", VESK_LOG_ERROR, "frame %d cannot be used\n", n);
        return nullptr;
    }
    return frame;
}

}  // namespace

int vesk_ffms_index_progress(int64_t done, int64_t total, void *priv)
{
    index_progress_t *progress = (index_progress_t *)priv;
    double percent = total > 0 ? (double)done * 100.0 / (double)total : 0.0;
    int tenths = (int)(percent * 10.0);
    if (vesk_frontend_log_level < VESK_LOG_INFO || (progress && tenths == progress->shown))
        return 0;
    if (progress)
        progress->shown = tenths;
    char text[64];
    snprintf(text, sizeof(text), "ffms [info]: indexing input file [%.1f%%]", percent);
    fprintf(stderr, "%s  \r", text + 5);
    vesk_frontend_set_title(text);
    fflush(stderr);
    return 0;
}

int vesk_ffms_open(const char *psz_filename, vesk_input_handle_t *p_handle, vesk_stream_info_t *info, vesk_input_opt_t *opt)
{
    ffms_handle_t *h = (ffms_handle_t *)calloc(1, sizeof(ffms_handle_t));
    if (!h)
        return -1;
    vesk_libav_log_attach("ffms");
    FFMS_Init(0, 0);
    h->psz_filename = psz_filename;
    h->vfr_input = info->b_vfr;
    vesk_libav_damage_init(&h->damage);
    int seek_mode = opt->i_seek ? FFMS_SEEK_NORMAL : FFMS_SEEK_LINEAR_NO_RW;

    FFMS_Index *index = opt->p_index_file ? read_index(opt->p_index_file, psz_filename) : nullptr;
    if (!index) {
        index = make_index(psz_filename);
        if (!index)
            return fail_open(h, nullptr, "could not create index\n");
        error_info_t err;
        if (opt->p_index_file && FFMS_WriteIndex(opt->p_index_file, index, &err.e))
            vesk_frontend_log("ffms", VESK_LOG_WARNING, "could not write index file\n");
    }

    error_info_t err;
    int track = FFMS_GetFirstTrackOfType(index, FFMS_TYPE_VIDEO, &err.e);
    if (track < 0)
        return fail_open(h, index, "could not find video track\n");
    h->video_source = FFMS_CreateVideoSource(psz_filename, track, index, 1, seek_mode, &err.e);
    if (!h->video_source)
        return fail_open(h, index, "could not create video source\n");
    h->track = FFMS_GetTrackFromVideo(h->video_source);
    FFMS_DestroyIndex(index);

    const FFMS_VideoProperties *props = FFMS_GetVideoProperties(h->video_source);
    h->num_frames = info->i_frame_count = props->NumFrames;
    if (props->SARNum > 0 && props->SARDen > 0) {  // 0/1: unknown
        info->i_sar_width = props->SARNum;
        info->i_sar_height = props->SARDen;
    }
    if (props->FPSNumerator > 0 && props->FPSDenominator > 0) {  // else the rate given by the parameters stays
        info->i_fps_num = props->FPSNumerator;
        info->i_fps_den = props->FPSDenominator;
    }
    info->b_thread_safe = 0;
    // Damage met while indexing (a file cut short ends the index early).
    vesk_libav_check_damage(&h->damage, "ffms", h->num_frames - 1, 0);

    const FFMS_Frame *frame = h->num_frames > 0 ? get_frame(h, 0) : nullptr;
    if (!frame)
        return fail_open(h, nullptr, h->num_frames > 0 ? nullptr : "could not read frame 0\n");
    info->i_width = frame->EncodedWidth;
    info->i_height = frame->EncodedHeight;
    info->i_csp = VESK_CSP_OTHER | frame->EncodedPixelFormat;
    info->b_interlaced = frame->InterlacedFrame;
    info->b_tff = frame->TopFieldFirst;

    if (h->vfr_input) {
        // Timestamps count milliseconds x num / den: the time base is num / (den x 1000), both
        // halved until they fit the stream description's 32-bit fields.
        const FFMS_TrackTimeBase *tb = FFMS_GetTimeBase(h->track);
        unsigned __int128 num = tb->Num > 0 ? (unsigned __int128)tb->Num : 0;
        unsigned __int128 den = tb->Den > 0 ? (unsigned __int128)tb->Den * 1000 : 0;
        while (den >= (1u << 31) || num >= (1u << 31)) {
            num >>= 1;
            den >>= 1;
            h->reduce_pts++;
        }
        if (!num || !den)
            return fail_open(h, nullptr, "invalid time base of the video track\n");
        info->i_timebase_num = (int)num;
        info->i_timebase_den = (int)den;
    }
    *p_handle = h;
    return 0;
}

int vesk_ffms_alloc_picture(vesk_input_picture_t *pic, int i_csp, int i_width, int i_height)
{
    if (vesk_input_picture_alloc(pic, i_csp | VESK_CSP_OTHER, i_width, i_height))
        return -1;
    pic->i_plane_count = 4;
    return 0;
}

int vesk_ffms_read_frame(vesk_input_picture_t *pic, vesk_input_handle_t handle, int i_frame)
{
    ffms_handle_t *h = (ffms_handle_t *)handle;
    if (i_frame < 0 || i_frame >= h->num_frames)
        return -1;
    const FFMS_Frame *frame = get_frame(h, i_frame);
    if (!frame) {
        vesk_frontend_input_failed = 1;
        return -1;
    }
    for (int i = 0; i < 4; i++) {
        pic->p_plane[i] = (uint8_t *)frame->Data[i];
        pic->i_stride[i] = frame->Linesize[i];
    }
    pic->i_csp = VESK_CSP_OTHER | frame->EncodedPixelFormat;
    pic->i_width = frame->EncodedWidth;
    pic->i_height = frame->EncodedHeight;
    if (h->vfr_input) {
        const FFMS_FrameInfo *fi = FFMS_GetFrameInfo(h->track, i_frame);
        if (!fi || fi->PTS == INT64_MIN) {  // FFmpeg's "no timestamp"
            vesk_frontend_log("ffms", VESK_LOG_ERROR, "invalid timestamp. Use --force-cfr and specify a framerate with --fps\n");
            vesk_frontend_input_failed = 1;
            return -1;
        }
        pic->i_pts = fi->PTS >> h->reduce_pts;
        pic->i_duration = 0;
    }
    return 0;
}

void vesk_ffms_clean_picture(vesk_input_picture_t *pic)
{
    memset(pic, 0, sizeof(*pic));
}

int vesk_ffms_close(vesk_input_handle_t handle)
{
    ffms_handle_t *h = (ffms_handle_t *)handle;
    if (!h)
        return 0;
    if (h->video_source)
        FFMS_DestroyVideoSource(h->video_source);
    free(h);
    return 0;
}

const vesk_input_t vesk_ffms_input = {vesk_ffms_open, vesk_ffms_alloc_picture, vesk_ffms_read_frame, nullptr,
                                      vesk_ffms_clean_picture, vesk_ffms_close};
#endif
