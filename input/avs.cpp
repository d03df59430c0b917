// Avisynth input: frames served by Avisynth, loaded by name when the input opens. Scripts are
// imported; other files go through the first Avisynth source filter that opens them. Field-based
// clips are woven into frames; frames are handed out without copying.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <strings.h>
#include <sys/stat.h>

#include "frontend.h"
#include "input/avs.h"
#include "input/input.h"

#ifdef VESK_HAVE_FFMPEG
extern "C" {
#include <libavutil/pixfmt.h>
}
#endif

namespace {

// Serves video frames from Avisynth through a table of callbacks, with the library loaded at run
// time. Opening resolves the library's functions, creates a script environment, turns the file
// into a clip value and keeps one clip reference in a handle that later calls receive. Each read
// parks an Avisynth frame in the picture and points the planes into its buffer, so the pixels last
// only until that frame is released. Closing undoes the open in reverse order, and failed opens go
// through the same close, which therefore copes with a partly filled handle.
struct avs_functions_t
{
    avs_clip_get_error_func avs_clip_get_error;
    avs_create_script_environment_func avs_create_script_environment;
    avs_delete_script_environment_func avs_delete_script_environment;
    avs_get_frame_func avs_get_frame;
    avs_get_video_info_func avs_get_video_info;
    avs_function_exists_func avs_function_exists;
    avs_invoke_func avs_invoke;
    avs_release_clip_func avs_release_clip;
    avs_release_value_func avs_release_value;
    avs_release_video_frame_func avs_release_video_frame;
    avs_take_clip_func avs_take_clip;
};

// State of one open input. It starts zeroed, and a null clip, env or library means that step was
// not reached, which is what the close relies on.
struct avs_handle_t
{
    AVS_Clip *clip;
    AVS_ScriptEnvironment *env;
    void *library;
    // Callable only while library stays loaded.
    avs_functions_t func;
    // Frame count after any weaving; reads are bounds-checked against it.
    int num_frames;
};

AVS_Value value_of(char type)
{
    AVS_Value v = {};
    v.type = type;
    return v;
}

// Stores the pointer without copying the text, so the string must outlive the call that receives
// the value.
AVS_Value string_value(const char *s)
{
    AVS_Value v = value_of('s');
    v.d.string = s;
    return v;
}

AVS_Value bool_value(int b)
{
    AVS_Value v = value_of('b');
    // Comparing before narrowing keeps every nonzero input true: 256 cast straight to an 8-bit
    // char would become 0.
    v.d.boolean = (char)(b != 0);
    return v;
}

// Loads the library and looks up its functions, in the interface's order; 0 or -1.
int load_library(avs_handle_t *h)
{
    h->library = dlopen("libavisynth.so", RTLD_NOW | RTLD_LOCAL);
    if (!h->library)
        return -1;
// Each pointer is cast to its own field's type and looked up under the field's name. A missing
// required function jumps to fail; a missing optional one stays null, so its caller must test it.
#define LOAD(name, optional)                                                      \
    h->func.name = (decltype(h->func.name))dlsym(h->library, #name);              \
    if (!h->func.name && !(optional))                                             \
        goto fail;
    LOAD(avs_clip_get_error, 0)
    LOAD(avs_create_script_environment, 0)
    LOAD(avs_delete_script_environment, 1)
    LOAD(avs_get_frame, 0)
    LOAD(avs_get_video_info, 0)
    LOAD(avs_function_exists, 0)
    LOAD(avs_invoke, 0)
    LOAD(avs_release_clip, 0)
    LOAD(avs_release_value, 0)
    LOAD(avs_release_video_frame, 0)
    LOAD(avs_take_clip, 0)
#undef LOAD
    return 0;
fail:
    dlclose(h->library);
    // Cleared so that the close that follows a failed load does not unload the library a second
    // time.
    h->library = nullptr;
    return -1;
}

// Returns a pointer into name, not a copy: "a.b.avs" gives "avs". Callers compare it without
// regard to case.
const char *extension(const char *name)
{
    const char *dot = strrchr(name, '.');
    return dot ? dot + 1 : "";
}

// The script imported, behind Avisynth's frame distributor when its multithreading is on; the
// imported value, or an error value.
AVS_Value import_script(avs_handle_t *h, const char *psz_filename)
{
    AVS_Value res = h->func.avs_invoke(h->env, "Import", string_value(psz_filename), nullptr);
    if (res.type == 'e')
        return res;
    AVS_Value mt = h->func.avs_invoke(h->env, "GetMTMode", bool_value(0), nullptr);
    // An error value, as when the function does not exist, counts as mode 0, so the script is used
    // without the distributor.
    int mode = mt.type == 'i' ? mt.d.integer : 0;
    h->func.avs_release_value(mt);
    if (mode >= 1 && mode <= 4) {
        AVS_Value distributed = h->func.avs_invoke(h->env, "Distributor", res, nullptr);
        // The imported value is released only after the call that takes it as argument. If that
        // call failed, its error value replaces the script and the caller reports it.
        h->func.avs_release_value(res);
        res = distributed;
    }
    return res;
}

// The first source filter that opens the file; its clip value, or 'v' when none did.
AVS_Value open_with_source_filter(avs_handle_t *h, const char *psz_filename)
{
    const char *ext = extension(psz_filename);
    // Room for one filter chosen by extension plus the three general ones: "x.d2v" fills all four,
    // with MPEG2Source tried first, while "x.mkv" uses three.
    const char *filters[4];
    int n = 0;
    if (!strcasecmp(ext, "avi"))
        filters[n++] = "AVISource";
    else if (!strcasecmp(ext, "d2v"))
        filters[n++] = "MPEG2Source";
    else if (!strcasecmp(ext, "dga"))
        filters[n++] = "AVCSource";
    filters[n++] = "FFmpegSource2";
    filters[n++] = "DSS2";
    filters[n++] = "DirectShowSource";
    for (int i = 0; i < n; i++) {
        vesk_frontend_log("avs", VESK_LOG_INFO, "trying %s... ", filters[i]);
        if (!h->func.avs_function_exists(h->env, filters[i])) {
            vesk_frontend_print(VESK_LOG_INFO, "not found\n");
            continue;
        }
        if (!strncasecmp(filters[i], "FFmpegSource", 12)) {
            vesk_frontend_print(VESK_LOG_INFO, "indexing... ");
            // Pushes the message out before the invoke below, which may run for a long time while
            // the file is indexed.
            fflush(stderr);
        }
        AVS_Value res = h->func.avs_invoke(h->env, filters[i], string_value(psz_filename), nullptr);
        // Anything but an error ends the search, even a value that is not a clip; the caller
        // checks for 'c'.
        if (res.type != 'e') {
            vesk_frontend_print(VESK_LOG_INFO, "succeeded\n");
            return res;
        }
        vesk_frontend_print(VESK_LOG_INFO, "failed\n");
        h->func.avs_release_value(res);
    }
    // Holds nothing to release, so the caller fails without passing it on.
    return value_of('v');
}

int csp_of_pixel_type(int pixel_type)
{
    // All bits of the constant must match, since the RGB types share their high bits: 0x50000001 &
    // 0x50000002 is 0x50000000, which is not BGR32. Avisynth stores RGB bottom row first, hence
    // the flip flag.
    if ((pixel_type & VESK_AVS_CS_BGR32) == VESK_AVS_CS_BGR32)
        return VESK_CSP_BGRA | VESK_CSP_VFLIP;
    if ((pixel_type & VESK_AVS_CS_BGR24) == VESK_AVS_CS_BGR24)
        return VESK_CSP_BGR | VESK_CSP_VFLIP;
#ifdef VESK_HAVE_FFMPEG
    if ((pixel_type & VESK_AVS_CS_YUY2) == VESK_AVS_CS_YUY2)
        return VESK_CSP_OTHER | AV_PIX_FMT_YUYV422;
#endif
    // The mask drops bits that do not affect the layout: both 0xA0000008 and 0xA0000010 become
    // 0xA0000000 and map to I420.
    switch (pixel_type & VESK_AVS_CS_PLANAR_MASK) {
    case VESK_AVS_CS_YV12: return VESK_CSP_I420;
    case VESK_AVS_CS_YV16: return VESK_CSP_I422;
    case VESK_AVS_CS_YV24: return VESK_CSP_I444;
#ifdef VESK_HAVE_FFMPEG
    case VESK_AVS_CS_YV411: return VESK_CSP_OTHER | AV_PIX_FMT_YUV411P;
    case VESK_AVS_CS_Y8: return VESK_CSP_OTHER | AV_PIX_FMT_GRAY8;
#endif
    default: return 0;  // refused by the filters
    }
}

// Releases what an open that failed had taken (the value, when given); -1.
int fail_open(avs_handle_t *h, AVS_Value *res)
{
    // Must precede the close, which deletes the environment and unloads the library that this call
    // needs.
    if (res)
        h->func.avs_release_value(*res);
    vesk_avs_close(h);
    return -1;
}

#define AVS_ERROR(...) vesk_frontend_log("avs", VESK_LOG_ERROR, __VA_ARGS__)

}  // namespace

int vesk_avs_open(const char *psz_filename, vesk_input_handle_t *p_handle, vesk_stream_info_t *info, vesk_input_opt_t *)
{
    FILE *fh = fopen(psz_filename, "rb");
    if (!fh)
        return -1;
    int b_regular = vesk_file_is_regular(fh);
    fclose(fh);
    if (!b_regular) {
        vesk_frontend_log("avs", VESK_LOG_ERROR, "AVS input is incompatible with non-regular file `%s'\n", psz_filename);
        return -1;
    }
    // Zeroing matters: any failure below closes the handle, and the close skips whatever is still
    // null.
    avs_handle_t *h = (avs_handle_t *)calloc(1, sizeof(avs_handle_t));
    if (!h)
        return -1;
    if (load_library(h)) {
        AVS_ERROR("failed to load avisynth\n");
        return fail_open(h, nullptr);
    }
    h->env = h->func.avs_create_script_environment(2);
    if (!h->env) {
        AVS_ERROR("failed to initiate avisynth\n");
        return fail_open(h, nullptr);
    }

    AVS_Value res;
    if (!strcasecmp(extension(psz_filename), "avs")) {
        res = import_script(h, psz_filename);
        if (res.type == 'e') {
            AVS_ERROR("%s\n", res.d.string ? res.d.string : "");
            return fail_open(h, &res);
        }
    } else {
        res = open_with_source_filter(h, psz_filename);
        if (res.type == 'v') {
            AVS_ERROR("unable to find source filter to open `%s'\n", psz_filename);
            return fail_open(h, nullptr);
        }
    }
    if (res.type != 'c') {
        AVS_ERROR("`%s' didn't return a video clip\n", psz_filename);
        return fail_open(h, &res);
    }
    // The clip is a reference separate from res, so both need releasing. Until res is released
    // below, error paths must pass it to fail_open; after that they pass null.
    h->clip = h->func.avs_take_clip(res, h->env);
    const AVS_VideoInfo *vi = h->func.avs_get_video_info(h->clip);
    if (!vi->width) {
        AVS_ERROR("`%s' has no video data\n", psz_filename);
        return fail_open(h, &res);
    }
    if (vi->image_type & VESK_AVS_IT_FIELDBASED) {
        vesk_frontend_log("avs", VESK_LOG_WARNING, "detected fieldbased (separated) input, weaving to frames\n");
        AVS_Value woven = h->func.avs_invoke(h->env, "Weave", res, nullptr);
        if (woven.type == 'e') {
            AVS_ERROR("couldn't weave fields into frames\n");
            h->func.avs_release_value(woven);
            return fail_open(h, &res);
        }
        // The field order is read from the unwoven clip's info, before that clip is released.
        info->b_interlaced = 1;
        info->b_tff = (vi->image_type & VESK_AVS_IT_TFF) != 0;
        h->func.avs_release_clip(h->clip);
        h->func.avs_release_value(res);
        res = woven;
        h->clip = h->func.avs_take_clip(res, h->env);
        // Fetched again because the old info belonged to the released clip, and weaving changes
        // the count: 200 fields become 100 frames.
        vi = h->func.avs_get_video_info(h->clip);
    }
    h->func.avs_release_value(res);

    info->i_width = vi->width;
    info->i_height = vi->height;
    info->i_fps_num = (int)vi->fps_numerator;
    info->i_fps_den = (int)vi->fps_denominator;
    h->num_frames = info->i_frame_count = vi->num_frames;
    info->b_thread_safe = 1;
    info->b_vfr = 0;
    info->i_csp = csp_of_pixel_type(vi->pixel_type);
    // An unsupported pixel type gives 0 and skips the size check, leaving the refusal to later
    // stages. The flip flag is stripped so that the check sees the bare colourspace.
    if (info->i_csp && vesk_csp_check_size("avs", psz_filename, info->i_csp & ~VESK_CSP_VFLIP, vi->width, vi->height))
        return fail_open(h, nullptr);
    *p_handle = h;
    return 0;
}

int vesk_avs_alloc_picture(vesk_input_picture_t *pic, int i_csp, int i_width, int i_height)
{
    if (vesk_input_picture_alloc(pic, 0, i_width, i_height))
        return -1;
    pic->i_csp = i_csp;
#ifdef VESK_HAVE_FFMPEG
    // Handled by hand to get its three planes; a colourspace without a table entry falls back to
    // one plane below.
    if (i_csp == (VESK_CSP_OTHER | AV_PIX_FMT_YUV411P)) {
        pic->i_plane_count = 3;
        return 0;
    }
#endif
    const vesk_csp_info_t *info = vesk_csp_info(i_csp);
    pic->i_plane_count = info ? info->planes : 1;
    return 0;
}

int vesk_avs_read_frame(vesk_input_picture_t *pic, vesk_input_handle_t handle, int i_frame)
{
    avs_handle_t *h = (avs_handle_t *)handle;
    // Running past the end returns -1 without setting the failure flag, which is how it differs
    // from a frame that could not be read.
    if (i_frame < 0 || i_frame >= h->num_frames)
        return -1;
    vesk_avs_release_frame(pic, h);  // one still held (a read without its release)
    AVS_VideoFrame *frame = h->func.avs_get_frame(h->clip, i_frame);
    // The error is kept on the clip, so it is asked for after each fetch, even when a frame came
    // back.
    const char *err = h->func.avs_clip_get_error(h->clip);
    if (err || !frame) {
        vesk_frontend_log("avs", VESK_LOG_ERROR, "%s occurred while reading frame %d\n", err ? err : "an error", i_frame);
        if (frame)
            h->func.avs_release_video_frame(frame);
        vesk_frontend_input_failed = 1;
        return -1;
    }
    // The picture now holds the frame reference, and releasing the picture's frame gives it back.
    pic->p_opaque = frame;
    static constexpr int plane_ids[3] = {VESK_AVS_PLANAR_Y, VESK_AVS_PLANAR_U, VESK_AVS_PLANAR_V};
    for (int i = 0; i < pic->i_plane_count && i < 3; i++) {
        int id = plane_ids[i];
        // Luma and packed data use offset and pitch; U and V have their own offsets but share
        // pitchUV. A one-plane picture takes only the first entry.
        int offset = id == VESK_AVS_PLANAR_U ? frame->offsetU : id == VESK_AVS_PLANAR_V ? frame->offsetV : frame->offset;
        pic->p_plane[i] = frame->vfb->data + offset;
        pic->i_stride[i] = id == VESK_AVS_PLANAR_Y ? frame->pitch : frame->pitchUV;
    }
    return 0;
}

int vesk_avs_release_frame(vesk_input_picture_t *pic, vesk_input_handle_t handle)
{
    avs_handle_t *h = (avs_handle_t *)handle;
    if (pic->p_opaque)
        h->func.avs_release_video_frame((AVS_VideoFrame *)pic->p_opaque);
    // Makes a repeated release harmless, including the one at the start of each read.
    pic->p_opaque = nullptr;
    return 0;
}

void vesk_avs_clean_picture(vesk_input_picture_t *pic)
{
    // Frees nothing and forgets any held frame, so the frame must be released first.
    memset(pic, 0, sizeof(*pic));
}

int vesk_avs_close(vesk_input_handle_t handle)
{
    avs_handle_t *h = (avs_handle_t *)handle;
    if (!h)
        return 0;
    // The order is fixed: the clip goes before its environment, and the library last, because the
    // release functions live in it.
    if (h->clip)
        h->func.avs_release_clip(h->clip);
    // The delete function is optional at load time, so it may be null here.
    if (h->env && h->func.avs_delete_script_environment)
        h->func.avs_delete_script_environment(h->env);
    if (h->library)
        dlclose(h->library);
    free(h);
    return 0;
}

// Initialised by position, so the order must follow the members of vesk_input_t.
const vesk_input_t vesk_avs_input = {vesk_avs_open, vesk_avs_alloc_picture, vesk_avs_read_frame, vesk_avs_release_frame,
                                     vesk_avs_clean_picture, vesk_avs_close};
