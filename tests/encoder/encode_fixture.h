// Whole encodes of shared clips through the library, and what the conformance tool reports of the
// streams: frames of clips, an encode with captured log lines, the tool's per-frame report.
#ifndef VESK_TESTS_ENCODER_ENCODE_FIXTURE_H
#define VESK_TESTS_ENCODER_ENCODE_FIXTURE_H

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vesk.h"

using Yuv = std::vector<uint8_t>; // one planar I420 picture

// `count` pictures of a planar I420 file (raw, or YUV4MPEG2 with frame headers), from `first` on.
// Fewer come back when the file ends.
inline std::vector<Yuv> read_pictures(const std::string &path, int width, int height, int first, int count)
{
    std::vector<Yuv> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return out;
    const size_t size = (size_t)width * height * 3 / 2;
    char magic[10] = {};
    const bool y4m = fread(magic, 1, sizeof(magic), f) == sizeof(magic) && !memcmp(magic, "YUV4MPEG2 ", 10);
    auto skip_line = [&] {
        int c;
        while ((c = fgetc(f)) != EOF && c != '\n') {
        }
        return c == '\n';
    };
    fseek(f, 0, SEEK_SET);
    bool ok = !y4m || skip_line();
    for (int i = 0; ok && i < first + count; i++) {
        if (y4m && !skip_line())
            break;
        Yuv pic(size);
        if (fread(pic.data(), 1, size, f) != size)
            break;
        if (i >= first)
            out.push_back(std::move(pic));
    }
    fclose(f);
    return out;
}

inline std::vector<Yuv> media_pictures(const char *name, int first, int count)
{
    return read_pictures(std::string(VESK_MEDIA_DIR) + "/" + name, 352, 288, first, count);
}

// Foreman fading towards black from its first frame on: luma towards 16 and chroma towards 128 by
// 3 % a frame; `count` pictures from `first` on.
inline std::vector<Yuv> fading_foreman(int first, int count)
{
    std::vector<Yuv> pictures = media_pictures("foreman_cif_60f.y4m", first, count);
    const size_t luma = 352 * 288;
    double keep = std::pow(0.97, first);
    for (Yuv &pic : pictures) {
        for (size_t k = 0; k < pic.size(); k++) {
            const double black = k < luma ? 16 : 128;
            pic[k] = (uint8_t)std::lround(black + (pic[k] - black) * keep);
        }
        keep *= 0.97;
    }
    return pictures;
}

inline std::string make_temp_dir(const char *tag)
{
    std::string dir = std::string("/tmp/vesk_") + tag + "_XXXXXX";
    return mkdtemp(dir.data()) ? dir : "";
}

// Runs a program; its standard output and error go to *out. Returns the exit status, -1 without one.
inline int run_program(const std::vector<std::string> &args, std::string *out)
{
    std::string cmd;
    for (const auto &a : args)
        cmd += "'" + a + "' ";
    cmd += "2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char buf[512];
    while (fgets(buf, sizeof(buf), p))
        *out += buf;
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool have_vcheck() { return access(VESK_TOOLS_DIR "/vcheck", X_OK) == 0; }

using Options = std::vector<std::pair<const char *, const char *>>;

struct Encoded
{
    std::string stream;            // the whole Annex B stream, headers first
    std::vector<std::string> log;  // debug-level log lines, in the order they came
    std::vector<int> output_types; // picture types the encode calls handed back, in coding order
    std::vector<vesk_hrd_t> output_timing; // and their HRD timing
};

// The pictures' size and the preset and tuning applied before the options.
struct EncodeSetup
{
    int width = 352, height = 288;
    const char *preset = "veryfast", *tune = nullptr;
};

// Encodes the pictures (30 fps, the setup's preset and tuning, then the options) at the debug
// log level; `types` are the picture types the caller asks for and `params` the pictures' own
// parameter sets, by picture (automatic and none past their ends).
inline ::testing::AssertionResult encode_pictures(const std::vector<Yuv> &pictures, const Options &options,
                                                  Encoded *out, const EncodeSetup &setup = {},
                                                  const std::vector<int> &types = {},
                                                  const std::vector<vesk_param_t *> &params = {})
{
    struct Log
    {
        std::mutex lock; // frame threads and the lookahead thread log too
        std::vector<std::string> lines;
    } log;
    vesk_param_t param;
    if (vesk_param_default_preset(&param, setup.preset, setup.tune) != 0)
        return ::testing::AssertionFailure() << "preset";
    struct TextOwner // the by-name parser's copies of file names and zones are the caller's
    {
        vesk_param_t *p;
        bool stats = false; // the statistics names are the parser's only once it took "stats"
        ~TextOwner()
        {
            for (char *text : {p->cqmfile, p->dump_yuv, p->rc.zones})
                free(text);
            if (stats) {
                free(p->rc.psz_stat_in);
                free(p->rc.psz_stat_out);
            }
        }
    } text_owner{&param};
    const int w = setup.width, hgt = setup.height;
    param.width = w;
    param.height = hgt;
    param.fps_num = 30;
    param.fps_den = 1;
    param.log = VESK_LOG_DEBUG;
    param.log_private = &log;
    param.log_callback = [](void *priv, int, const char *fmt, va_list arg) {
        char buf[512];
        vsnprintf(buf, sizeof(buf), fmt, arg);
        Log *l = static_cast<Log *>(priv);
        std::lock_guard<std::mutex> guard(l->lock);
        l->lines.push_back(buf);
    };
    for (const auto &[name, value] : options) {
        if (vesk_param_parse(&param, name, value) != 0)
            return ::testing::AssertionFailure() << "option " << name << "=" << value;
        text_owner.stats |= !strcmp(name, "stats");
    }
    vesk_encoder_t *h = vesk_encoder_open(&param);
    if (!h)
        return ::testing::AssertionFailure() << "open failed";
    bool failed = false;
    auto take = [&](int size, vesk_nal_t *nal, int n, const vesk_picture_t &pic_out) {
        if (size < 0)
            failed = true;
        if (size <= 0)
            return;
        out->output_types.push_back(pic_out.i_type);
        out->output_timing.push_back(pic_out.hrd_timing);
        for (int i = 0; i < n; i++)
            out->stream.append((const char *)nal[i].p_payload, (size_t)nal[i].i_payload);
    };
    vesk_nal_t *nal;
    int n;
    const int size = vesk_encoder_headers(h, &nal, &n);
    failed |= size < 0;
    for (int i = 0; i < n && size > 0; i++)
        out->stream.append((const char *)nal[i].p_payload, (size_t)nal[i].i_payload);
    vesk_picture_t pic, pic_out;
    vesk_picture_init(&pic);
    vesk_picture_init(&pic_out);
    pic.img.i_csp = VESK_CSP_I420;
    pic.img.i_plane = 3;
    pic.img.i_stride[0] = w;
    pic.img.i_stride[1] = pic.img.i_stride[2] = w / 2;
    for (size_t i = 0; i < pictures.size() && !failed; i++) {
        uint8_t *p = const_cast<uint8_t *>(pictures[i].data());
        pic.img.plane[0] = p;
        pic.img.plane[1] = p + w * hgt;
        pic.img.plane[2] = p + w * hgt * 5 / 4;
        pic.i_pts = (int64_t)i;
        pic.i_type = i < types.size() ? types[i] : VESK_TYPE_AUTO;
        pic.param = i < params.size() ? params[i] : nullptr;
        const int coded = vesk_encoder_encode(h, &nal, &n, &pic, &pic_out);
        take(coded, nal, n, pic_out);
    }
    while (!failed && vesk_encoder_delayed_frames(h) > 0) {
        const int coded = vesk_encoder_encode(h, &nal, &n, nullptr, &pic_out);
        take(coded, nal, n, pic_out);
    }
    vesk_encoder_close(h);
    out->log = std::move(log.lines);
    if (failed)
        return ::testing::AssertionFailure() << "encode failed";
    return ::testing::AssertionSuccess();
}

// One frame of the conformance tool's report, in display order.
struct FrameReport
{
    char type = '?'; // I, P or B as the decoder sees the picture
    int key = 0, idr = 0;
    int ref = -1; // nal_ref_idc
    int au = -1;  // its access unit, in decoding order
};

// The tool's per-frame report of a stream file; empty with a failure message when it fails.
inline std::vector<FrameReport> frame_report(const std::string &stream_path, std::string *failure)
{
    std::string out;
    std::vector<FrameReport> frames;
    if (run_program({VESK_TOOLS_DIR "/vcheck", "--info", stream_path}, &out) != 0) {
        *failure = out;
        return frames;
    }
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        FrameReport f;
        long index;
        if (sscanf(line.c_str(), "frame %ld type=%c key=%d idr=%d ref=%d au=%d", &index, &f.type, &f.key, &f.idr,
                   &f.ref, &f.au) == 6)
            frames.push_back(f);
    }
    return frames;
}

// Display-order letters: K IDR, I other intra, P, B not referenced, R referenced B.
inline std::string pattern_of(const std::vector<FrameReport> &frames)
{
    std::string s;
    for (const auto &f : frames)
        s += f.idr ? 'K' : f.type == 'B' && f.ref > 0 ? 'R' : f.type;
    return s;
}

#endif
