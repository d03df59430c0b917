// A stand-in for Avisynth's library (built as libavisynth.so for the Avisynth input's tests): the
// C interface's functions over "scripts" that are lines of key=value words:
//   error=TEXT...       Import fails with TEXT (the rest of the line)
//   notclip             Import returns an integer
//   file=PATH           frames are read from PATH (planar I420, or packed BGRA / BGR rows top first)
//   size=WxH            frame size (fields: field size)
//   type=yv12|yv24|rgb32|rgb24|yuy2    pixel type (yv12 by default)
//   fps=N/D frames=N    frame rate, frame count (by default what the file holds)
//   fields=tff|bff      a field-based clip; without file, fields of a pattern that names field and row
//   fail=K              reading frame K gives a frame and an error text
//   sources=A,B         the source filters (besides Import) that open the file
// It proves the input's behaviour against this interface, not compatibility with a real Avisynth.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "input/avs.h"

namespace {

int live_objects;  // clips, frames and environments not yet released

struct double_clip_t
{
    int refs;
    AVS_VideoInfo vi;
    std::string file;
    int fail_frame = -1;
    AVS_Clip *parent = nullptr;  // the field-based clip a woven one interleaves
};

}  // namespace

struct AVS_ScriptEnvironment
{
    std::vector<std::string> errors;  // texts of the error values handed out
};

struct AVS_Clip
{
    double_clip_t c;
    std::string error;
};

namespace {

std::string read_text(const char *path)
{
    std::string s;
    if (FILE *f = fopen(path, "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            s.append(buf, n);
        fclose(f);
    }
    return s;
}

std::string word(const std::string &script, const char *key)
{
    std::string k = std::string(key) + "=";
    size_t at = script.find(k);
    if (at == std::string::npos)
        return "";
    if (!strcmp(key, "error")) {
        size_t end = script.find('\n', at);
        return script.substr(at + k.size(), end == std::string::npos ? std::string::npos : end - at - k.size());
    }
    size_t end = script.find_first_of(" \n", at);
    return script.substr(at + k.size(), end == std::string::npos ? std::string::npos : end - at - k.size());
}

// Bytes per row of the frame's first plane and whole frame size, as the file holds them.
int row_bytes(const AVS_VideoInfo &vi)
{
    switch (vi.pixel_type) {
    case VESK_AVS_CS_BGR32: return vi.width * 4;
    case VESK_AVS_CS_BGR24: return vi.width * 3;
    case VESK_AVS_CS_YUY2: return vi.width * 2;
    default: return vi.width;
    }
}

int planar(const AVS_VideoInfo &vi) { return vi.pixel_type < 0; }
int chroma_shift(const AVS_VideoInfo &vi) { return (vi.pixel_type & VESK_AVS_CS_PLANAR_MASK) == VESK_AVS_CS_YV24 ? 0 : 1; }

long frame_bytes(const AVS_VideoInfo &vi)
{
    long y = (long)row_bytes(vi) * vi.height;
    if (!planar(vi))
        return y;
    int s = chroma_shift(vi);
    return y + 2L * (vi.width >> s) * (vi.height >> s);
}

AVS_Value clip_value(AVS_Clip *clip)
{
    AVS_Value v = {};
    v.type = 'c';
    v.d.clip = clip;
    return v;
}

AVS_Value error_value(AVS_ScriptEnvironment *env, const std::string &text)
{
    env->errors.push_back(text);
    AVS_Value v = {};
    v.type = 'e';
    v.d.string = env->errors.back().c_str();
    return v;
}

AVS_Clip *new_clip()
{
    live_objects++;
    AVS_Clip *clip = new AVS_Clip();
    clip->c.refs = 1;
    return clip;
}

void unref(AVS_Clip *clip)
{
    if (clip && --clip->c.refs == 0) {
        if (clip->c.parent)
            unref(clip->c.parent);
        delete clip;
        live_objects--;
    }
}

AVS_Value open_script(AVS_ScriptEnvironment *env, const char *path)
{
    std::string script = read_text(path);
    if (script.empty())
        return error_value(env, std::string("Import: couldn't open \"") + path + "\"");
    std::string err = word(script, "error");
    if (!err.empty())
        return error_value(env, err);
    if (script.find("notclip") != std::string::npos) {
        AVS_Value v = {};
        v.type = 'i';
        v.d.integer = 1;
        return v;
    }
    AVS_Clip *clip = new_clip();
    AVS_VideoInfo &vi = clip->c.vi;
    sscanf(word(script, "size").c_str(), "%dx%d", &vi.width, &vi.height);
    std::string type = word(script, "type");
    vi.pixel_type = type == "rgb32" ? VESK_AVS_CS_BGR32 : type == "rgb24" ? VESK_AVS_CS_BGR24
                    : type == "yuy2" ? VESK_AVS_CS_YUY2 : type == "yv24" ? (int)0xA0000B03 : (int)0xA0000008;
    vi.fps_numerator = 25;
    vi.fps_denominator = 1;
    sscanf(word(script, "fps").c_str(), "%u/%u", &vi.fps_numerator, &vi.fps_denominator);
    std::string fields = word(script, "fields");
    if (!fields.empty())
        vi.image_type = VESK_AVS_IT_FIELDBASED | (fields == "tff" ? VESK_AVS_IT_TFF : 1);
    clip->c.file = word(script, "file");
    if (!clip->c.file.empty() && vi.width > 0 && vi.height > 0)
        vi.num_frames = (int)(read_text(clip->c.file.c_str()).size() / frame_bytes(vi));
    sscanf(word(script, "frames").c_str(), "%d", &vi.num_frames);
    sscanf(word(script, "fail").c_str(), "%d", &clip->c.fail_frame);
    return clip_value(clip);
}

// Sample of the pattern a clip without a file serves: field (or frame) n, row y, column x.
uint8_t pattern(int n, int plane, int y, int x) { return (uint8_t)(n * 16 + y * 3 + x + plane * 64); }

// Fills a frame of the clip: from its file, from the fields of its parent, or from the pattern.
void fill(const double_clip_t &c, int n, AVS_VideoFrame *f)
{
    uint8_t *base = f->vfb->data;
    const AVS_VideoInfo &vi = c.vi;
    if (c.parent) {
        // Weave: field 2n on the top rows for a top-field-first clip, else on the bottom ones.
        int tff = (c.parent->c.vi.image_type & VESK_AVS_IT_TFF) != 0;
        for (int k = 0; k < 2; k++) {
            int field = 2 * n + k, parity = tff ? k : 1 - k;
            for (int plane = 0; plane < 3; plane++) {
                int shift = plane ? 1 : 0, off = plane == 0 ? f->offset : plane == 1 ? f->offsetU : f->offsetV;
                int pitch = plane ? f->pitchUV : f->pitch;
                for (int y = 0; y < (c.parent->c.vi.height >> shift); y++)
                    for (int x = 0; x < (vi.width >> shift); x++)
                        base[off + (2 * y + parity) * pitch + x] = pattern(field, plane, y, x);
            }
        }
        return;
    }
    std::vector<uint8_t> src;
    if (!c.file.empty()) {
        FILE *fh = fopen(c.file.c_str(), "rb");
        src.resize(frame_bytes(vi));
        if (fh) {
            fseek(fh, n * frame_bytes(vi), SEEK_SET);
            if (fread(src.data(), 1, src.size(), fh) != src.size())
                src.assign(src.size(), 0);
            fclose(fh);
        }
    }
    int planes = planar(vi) ? 3 : 1, s = chroma_shift(vi);
    const uint8_t *p = src.data();
    for (int plane = 0; plane < planes; plane++) {
        int w = plane ? vi.width >> s : row_bytes(vi), h = plane ? vi.height >> s : vi.height;
        int off = plane == 0 ? f->offset : plane == 1 ? f->offsetU : f->offsetV;
        int pitch = plane ? f->pitchUV : f->pitch;
        for (int y = 0; y < h; y++) {
            // Packed RGB is stored bottom row first.
            int row = !planar(vi) && vi.pixel_type != VESK_AVS_CS_YUY2 ? h - 1 - y : y;
            for (int x = 0; x < w; x++)
                base[off + row * pitch + x] = src.empty() ? pattern(n, plane, y, x) : p[(long)y * w + x];
        }
        p += (long)w * h;
    }
}

}  // namespace

extern "C" {

// What the tests read besides the interface: objects still alive.
__attribute__((visibility("default"))) int avs_double_live_objects(void) { return live_objects; }

AVS_ScriptEnvironment *avs_create_script_environment(int version)
{
    if (version > 2)
        return nullptr;
    live_objects++;
    return new AVS_ScriptEnvironment();
}

void avs_delete_script_environment(AVS_ScriptEnvironment *env)
{
    live_objects--;
    delete env;
}

int avs_function_exists(AVS_ScriptEnvironment *, const char *name)
{
    for (const char *f : {"Import", "GetMTMode", "Weave", "AVISource", "MPEG2Source", "FFmpegSource2"})
        if (!strcmp(f, name))
            return 1;
    return 0;
}

AVS_Value avs_invoke(AVS_ScriptEnvironment *env, const char *name, AVS_Value arg, const char **)
{
    if (!strcmp(name, "Import"))
        return open_script(env, arg.d.string);
    if (!strcmp(name, "GetMTMode")) {
        AVS_Value v = {};
        v.type = 'i';
        return v;
    }
    if (!strcmp(name, "Weave")) {
        AVS_Clip *parent = (AVS_Clip *)arg.d.clip;
        if (arg.type != 'c' || parent->c.vi.num_frames < 2 || parent->c.vi.pixel_type != (int)0xA0000008)
            return error_value(env, "Weave: needs a YV12 clip of at least two fields");
        parent->c.refs++;
        AVS_Clip *clip = new_clip();
        clip->c.vi = parent->c.vi;
        clip->c.vi.height *= 2;
        clip->c.vi.num_frames /= 2;
        clip->c.vi.fps_numerator = parent->c.vi.fps_numerator;
        clip->c.vi.fps_denominator = parent->c.vi.fps_denominator * 2;
        clip->c.vi.image_type &= ~VESK_AVS_IT_FIELDBASED;
        clip->c.parent = parent;
        return clip_value(clip);
    }
    if (avs_function_exists(env, name)) {
        // A source filter: it opens the file when the script names it among its sources.
        std::string script = read_text(arg.d.string);
        std::string sources = "," + word(script, "sources") + ",";
        if (sources.find(std::string(",") + name + ",") != std::string::npos)
            return open_script(env, arg.d.string);
        return error_value(env, std::string(name) + ": cannot open the file");
    }
    return error_value(env, std::string("there is no function named \"") + name + "\"");
}

AVS_Clip *avs_take_clip(AVS_Value v, AVS_ScriptEnvironment *)
{
    AVS_Clip *clip = (AVS_Clip *)v.d.clip;
    clip->c.refs++;
    return clip;
}

void avs_release_clip(AVS_Clip *clip) { unref(clip); }

void avs_release_value(AVS_Value v)
{
    if (v.type == 'c')
        unref((AVS_Clip *)v.d.clip);
}

const AVS_VideoInfo *avs_get_video_info(AVS_Clip *clip) { return &clip->c.vi; }

const char *avs_clip_get_error(AVS_Clip *clip) { return clip->error.empty() ? nullptr : clip->error.c_str(); }

AVS_VideoFrame *avs_get_frame(AVS_Clip *clip, int n)
{
    const AVS_VideoInfo &vi = clip->c.vi;
    clip->error = n == clip->c.fail_frame ? "a simulated read failure" : "";
    // Rows padded beyond their width, as Avisynth aligns them.
    int pitch = (row_bytes(vi) + 31) / 32 * 32 + 32, pitch_uv = pitch / 2;
    int rows = vi.height, rows_uv = planar(vi) ? vi.height >> chroma_shift(vi) : 0;
    if (planar(vi) && !chroma_shift(vi))
        pitch_uv = pitch;
    AVS_VideoFrame *f = new AVS_VideoFrame();
    f->vfb = new AVS_VideoFrameBuffer();
    f->vfb->data_size = pitch * rows + 2 * pitch_uv * rows_uv;
    f->vfb->data = new uint8_t[f->vfb->data_size]();
    f->refcount = 1;
    f->pitch = pitch;
    f->pitchUV = pitch_uv;
    f->row_size = row_bytes(vi);
    f->height = rows;
    // YV12 keeps V before U, as Avisynth does.
    f->offset = 0;
    f->offsetV = pitch * rows;
    f->offsetU = f->offsetV + pitch_uv * rows_uv;
    live_objects++;
    fill(clip->c, n, f);
    return f;
}

void avs_release_video_frame(AVS_VideoFrame *f)
{
    live_objects--;
    delete[] f->vfb->data;
    delete f->vfb;
    delete f;
}

}  // extern "C"
