// vcheck: decodes an H.264 stream with FFmpeg's decoder and checks it against vesk's expectations.
//
//   vcheck [--frames N] STREAM                 decode only; prints "decoded frames=N"
//   vcheck --recon FILE [--frames N] STREAM     decoded frames == FILE bit for bit
//   vcheck --ref FILE [--size WxH] [--frames N] STREAM   PSNR and SSIM against FILE
//   vcheck --info STREAM                        profile, level, size, frame and NAL unit types
//   vcheck --y4m OUT [--frames N] STREAM        writes the decoded frames to OUT as YUV4MPEG2
//   vcheck --hrd [--frames N] STREAM            coded-picture buffer simulation (raw Annex B only)
//   vcheck --yuv FILE [--frames N] STREAM       writes the decoded frames to FILE as planar I420
//
// STREAM is anything libavformat opens (raw Annex B .264, Matroska, MP4, ...). FILE is planar
// YUV 4:2:0 of the stream's size, raw or YUV4MPEG2 (detected by its header). --frames N limits
// the check to the first N frames of both sides; without it --recon also requires FILE to hold
// exactly as many frames as the stream. Exit status: 0 when the check holds, 1 when it fails or
// an input is bad or does not decode cleanly, 2 on a usage error.
//
// Output lines (one record per line, "key=value" fields):
//   --recon: "mismatch frame=F plane=Y|U|V x=X y=Y decoded=D expected=E" at the first difference,
//            or "match frames=N"; then "decoded frames=N".
//   --ref:   "frame N type=T psnr_y=.. psnr_u=.. psnr_v=.. psnr=.. ssim=.." per frame (display order),
//            then "average frames=N psnr_y=.. psnr_u=.. psnr_v=.. psnr=.. ssim=..".
//            psnr is over all three planes (summed squared error over the summed sample count);
//            the average PSNRs come from the squared error summed over all frames, the average SSIM
//            is the mean of the frames' SSIM. Identical pictures give the PSNR "inf".
//            SSIM is luma only: unweighted 8x8 windows with corners every 4 samples from (2, 2),
//            (width-6)/4 across and (height-6)/4 down, C1=(0.01*255)^2*64 and
//            C2=(0.03*255)^2*64*63 on the window sums (the encoder's own measure), averaged over
//            the windows; a plane too small for one window is one window of its full extent.
//   --info:  "frame N type=I|P|B key=0|1 idr=0|1 ref=R au=A" per frame (display order), where idr
//            tells an IDR picture, R is the nal_ref_idc of its first slice (0: not a reference)
//            and A the access unit it came from; "au N nal_types=T,T,.." per access unit (decode
//            order), "nal type=T count=C" per NAL unit type seen, then
//            "profile=NAME profile_idc=P level=L width=W height=H frames=N fps=NUM/DEN bytes=B kbps=K"
//            (fps: the SPS timing, else the container's, else 25; kbps = B x 8 x fps / N / 1000).
//   --yuv, --y4m: "decoded frames=N".
//   --hrd:   the SPS's first NAL HRD schedule, the buffering-period and picture-timing SEI of
//            every access unit: "underflow au=N ...", "overflow au=N ...", "bp_mismatch au=N ..."
//            for each violation, then "hrd access_units=N buffering_periods=B bit_rate=R
//            cpb_size=S cbr=0|1 bytes=B kbps=K filler_units=F filler_bytes=FB max_fill=M
//            min_margin=T underflows=U overflows=O bp_mismatches=X"; exit status 1 when any of
//            U, O, X is non-zero. Access units count every byte of the stream, start codes and
//            filler data included; removal is at the nominal removal times.
// Decoding is exact: one thread, no output of corrupt frames, errors are fatal (no concealment),
// and FFmpeg's portable C code only: its x86 SIMD paths are not bit-exact everywhere (a custom 4x4
// scaling list with an odd DC weight, at some quantisers).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/cpu.h>
#include <libavutil/pixdesc.h>
}

namespace {

constexpr int kMaxDimension = 1 << 15;
constexpr size_t kMaxHeaderLine = 1 << 16;

struct Picture {
    int width = 0, height = 0;
    int w[3] = {}, h[3] = {};
    std::vector<uint8_t> plane[3];

    void resize(int width_, int height_)
    {
        width = width_;
        height = height_;
        w[0] = width;
        h[0] = height;
        w[1] = w[2] = (width + 1) / 2;
        h[1] = h[2] = (height + 1) / 2;
        for (int p = 0; p < 3; p++)
            plane[p].resize(size_t(w[p]) * size_t(h[p]));
    }
    size_t bytes() const { return plane[0].size() + plane[1].size() + plane[2].size(); }
};

const char kPlaneName[3] = {'Y', 'U', 'V'};

bool fail(std::string &err, std::string msg)
{
    err = std::move(msg);
    return false;
}

std::string av_error(int code)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof(buf));
    return buf;
}

// Every message FFmpeg logs at error level or worse means the decode is not clean.
std::atomic<int> g_ffmpeg_errors{0};

void log_callback(void *avcl, int level, const char *fmt, va_list vl)
{
    if (level > AV_LOG_WARNING)
        return;
    if (level <= AV_LOG_ERROR)
        g_ffmpeg_errors++;
    char line[1024];
    int print_prefix = 1;
    av_log_format_line(avcl, level, fmt, vl, line, sizeof(line), &print_prefix);
    fprintf(stderr, "vcheck: ffmpeg: %s", line);
    size_t n = strlen(line);
    if (n == 0 || line[n - 1] != '\n')
        fputc('\n', stderr);
}

bool parse_int(const std::string &s, long lo, long hi, long &out)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (errno || *end || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// Planar 4:2:0 frames from a raw file or a YUV4MPEG2 file.
class YuvFile {
public:
    ~YuvFile()
    {
        if (f_)
            fclose(f_);
    }

    // For raw files the size comes from the caller (width/height > 0).
    bool open(const std::string &path, int width, int height, std::string &err)
    {
        path_ = path;
        f_ = fopen(path.c_str(), "rb");
        if (!f_)
            return fail(err, path + ": " + strerror(errno));
        char magic[10];
        size_t got = fread(magic, 1, sizeof(magic), f_);
        if (got == sizeof(magic) && !memcmp(magic, "YUV4MPEG2 ", 10)) {
            y4m_ = true;
            return read_y4m_header(err);
        }
        if (fseeko(f_, 0, SEEK_SET))
            return fail(err, path + ": cannot seek");
        width_ = width;
        height_ = height;
        Picture probe;
        probe.resize(width_, height_);
        const uint64_t frame_bytes = probe.bytes();
        struct stat st;
        if (fstat(fileno(f_), &st) == 0 && S_ISREG(st.st_mode)) {
            if (st.st_size == 0)
                return fail(err, path + ": empty file");
            if (uint64_t(st.st_size) % frame_bytes)
                return fail(err, path + ": size " + std::to_string(st.st_size) +
                                     " is not a whole number of " + std::to_string(width_) + "x" +
                                     std::to_string(height_) + " 4:2:0 frames");
        }
        return true;
    }

    bool is_open() const { return f_ != nullptr; }
    int width() const { return width_; }
    int height() const { return height_; }

    // 1: a frame was read, 0: clean end of file, -1: error.
    int read(Picture &pic, std::string &err)
    {
        if (y4m_) {
            std::string line;
            int r = read_line(line, err);
            if (r <= 0)
                return r;
            if (line.compare(0, 5, "FRAME") || (line.size() > 5 && line[5] != ' '))
                return fail(err, path_ + ": bad frame header"), -1;
        }
        pic.resize(width_, height_);
        for (int p = 0; p < 3; p++) {
            size_t n = pic.plane[p].size();
            size_t got = fread(pic.plane[p].data(), 1, n, f_);
            if (got != n) {
                if (!y4m_ && p == 0 && got == 0 && feof(f_))
                    return 0;
                return fail(err, path_ + ": truncated frame " + std::to_string(frames_)), -1;
            }
        }
        frames_++;
        return 1;
    }

private:
    // Reads up to '\n'. 1: line read, 0: end of file before any byte, -1: error.
    int read_line(std::string &line, std::string &err)
    {
        line.clear();
        for (;;) {
            int c = fgetc(f_);
            if (c == EOF) {
                if (line.empty())
                    return 0;
                return fail(err, path_ + ": truncated header"), -1;
            }
            if (c == '\n')
                return 1;
            if (line.size() >= kMaxHeaderLine)
                return fail(err, path_ + ": header line too long"), -1;
            line.push_back(char(c));
        }
    }

    bool read_y4m_header(std::string &err)
    {
        std::string line;
        if (read_line(line, err) <= 0)
            return fail(err, path_ + ": truncated YUV4MPEG2 header");
        size_t pos = 0;
        while (pos < line.size()) {
            size_t end = line.find(' ', pos);
            if (end == std::string::npos)
                end = line.size();
            std::string tok = line.substr(pos, end - pos);
            pos = end + 1;
            if (tok.empty())
                continue;
            long v = 0;
            switch (tok[0]) {
            case 'W':
            case 'H':
                if (!parse_int(tok.substr(1), 1, kMaxDimension, v))
                    return fail(err, path_ + ": bad YUV4MPEG2 size field " + tok);
                (tok[0] == 'W' ? width_ : height_) = int(v);
                break;
            case 'C':
                if (tok != "C420jpeg" && tok != "C420paldv" && tok != "C420mpeg2" && tok != "C420")
                    return fail(err, path_ + ": unsupported YUV4MPEG2 colour space " + tok +
                                         " (only 4:2:0)");
                break;
            default: // frame rate, interlacing, aspect ratio and X extensions do not matter here
                break;
            }
        }
        if (width_ <= 0 || height_ <= 0)
            return fail(err, path_ + ": YUV4MPEG2 header without W and H");
        return true;
    }

    std::string path_;
    FILE *f_ = nullptr;
    bool y4m_ = false;
    int width_ = 0, height_ = 0;
    long frames_ = 0;
};

// Lists the NAL unit headers in Annex B data (start codes) or in length-prefixed data (MP4/Matroska).
void walk_nal_headers(const uint8_t *p, size_t n, int length_size, std::vector<uint8_t> &headers)
{
    if (length_size) {
        size_t i = 0;
        while (i + size_t(length_size) <= n) {
            size_t len = 0;
            for (int k = 0; k < length_size; k++)
                len = (len << 8) | p[i + k];
            i += size_t(length_size);
            if (len == 0 || len > n - i)
                break;
            headers.push_back(p[i]);
            i += len;
        }
        return;
    }
    for (size_t i = 0; i + 3 < n; i++) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            headers.push_back(p[i + 3]);
            i += 2;
        }
    }
}

class Decoder {
public:
    ~Decoder()
    {
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
        avcodec_free_context(&dec_);
        avformat_close_input(&fmt_);
    }

    bool open(const std::string &path, std::string &err)
    {
        path_ = path;
        struct stat st;
        if (stat(path.c_str(), &st))
            return fail(err, path + ": " + strerror(errno));
        if (S_ISREG(st.st_mode) && st.st_size == 0)
            return fail(err, path + ": empty file");
        int r = avformat_open_input(&fmt_, path.c_str(), nullptr, nullptr);
        if (r < 0)
            return fail(err, path + ": cannot open as a video stream: " + av_error(r));
        r = avformat_find_stream_info(fmt_, nullptr);
        if (r < 0)
            return fail(err, path + ": cannot read stream information: " + av_error(r));
        stream_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (stream_ < 0)
            return fail(err, path + ": no video stream");
        const AVCodecParameters *par = fmt_->streams[stream_]->codecpar;
        if (par->codec_id != AV_CODEC_ID_H264)
            return fail(err, path + ": not an H.264 stream (" + avcodec_get_name(par->codec_id) + ")");
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (!codec)
            return fail(err, "FFmpeg has no H.264 decoder");
        dec_ = avcodec_alloc_context3(codec);
        pkt_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        if (!dec_ || !pkt_ || !frame_)
            return fail(err, "out of memory");
        r = avcodec_parameters_to_context(dec_, par);
        if (r < 0)
            return fail(err, "decoder parameters: " + av_error(r));
        dec_->thread_count = 1;
        dec_->flags &= ~AV_CODEC_FLAG_OUTPUT_CORRUPT;
        // The crop the stream signals, to the sample: by default the decoder keeps a left crop
        // that is not a multiple of its alignment out of the picture it hands back.
        dec_->flags |= AV_CODEC_FLAG_UNALIGNED;
        dec_->flags2 &= ~AV_CODEC_FLAG2_SHOW_ALL;
        dec_->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
        // error_concealment stays at its default: the decoder's slice bookkeeping, which flags
        // frames with missing or broken slices, only runs with it; such frames fail the check.
        r = avcodec_open2(dec_, codec, nullptr);
        if (r < 0)
            return fail(err, "cannot open the H.264 decoder: " + av_error(r));
        // MP4 and Matroska carry the parameter sets in an avcC record and length-prefixed NAL units.
        if (par->extradata_size >= 7 && par->extradata[0] == 1) {
            length_size_ = (par->extradata[4] & 3) + 1;
            walk_avcc(par->extradata, size_t(par->extradata_size));
        }
        return true;
    }

    using FrameFn = std::function<bool(const AVFrame *, const Picture &, std::string &)>;

    // Decodes up to max_frames frames (all when negative), handing each to on_frame in display order.
    bool run(long max_frames, const FrameFn &on_frame, std::string &err)
    {
        max_frames_ = max_frames;
        bool eof = false;
        while (!done() && !eof) {
            int r = av_read_frame(fmt_, pkt_);
            if (r == AVERROR_EOF) {
                eof = true;
                r = avcodec_send_packet(dec_, nullptr);
            } else if (r < 0) {
                return fail(err, path_ + ": read error: " + av_error(r));
            } else if (pkt_->stream_index != stream_) {
                av_packet_unref(pkt_);
                continue;
            } else {
                std::vector<uint8_t> headers;
                walk_nal_headers(pkt_->data, size_t(pkt_->size), length_size_, headers);
                std::vector<int> types;
                AccessUnit au;
                for (uint8_t b : headers) {
                    const int t = b & 0x1f;
                    types.push_back(t);
                    nal_counts_[t]++;
                    if (t >= 1 && t <= 5 && au.ref_idc < 0) {
                        au.ref_idc = b >> 5;
                        au.idr = t == 5;
                    }
                }
                access_units_.push_back(std::move(types));
                bytes_ += uint64_t(pkt_->size);
                au_slices_.push_back(au);
                // The decoder hands the packet's position on to the frame it starts: the access
                // unit's number then tells which access unit a frame in display order came from.
                pkt_->pos = int64_t(access_units_.size() - 1);
                r = avcodec_send_packet(dec_, pkt_);
                av_packet_unref(pkt_);
            }
            if (r < 0)
                return fail(err, path_ + ": decode error in access unit " +
                                     std::to_string(access_units_.size() - 1) + ": " + av_error(r));
            if (!drain(on_frame, err))
                return false;
        }
        if (g_ffmpeg_errors > 0)
            return fail(err, path_ + ": the decoder reported errors");
        if (frames_ == 0)
            return fail(err, path_ + ": no frames decoded");
        return true;
    }

    long frames() const { return frames_; }
    const AVCodecContext *codec() const { return dec_; }
    // Frames per second the stream signals: the SPS timing, else the container's; 25 without either.
    AVRational frame_rate() const
    {
        AVRational r = dec_->framerate;
        if (r.num <= 0 || r.den <= 0)
            r = fmt_->streams[stream_]->avg_frame_rate;
        if (r.num <= 0 || r.den <= 0)
            r = fmt_->streams[stream_]->r_frame_rate;
        if (r.num <= 0 || r.den <= 0)
            r = AVRational{25, 1};
        return r;
    }
    uint64_t bytes() const { return bytes_; }
    const std::map<int, long> &nal_counts() const { return nal_counts_; }
    const std::vector<std::vector<int>> &access_units() const { return access_units_; }

    // What the first slice of an access unit says about its picture.
    struct AccessUnit {
        int ref_idc = -1; // nal_ref_idc; -1 without a slice
        bool idr = false;
    };
    // The access unit a decoded frame came from (null when unknown).
    const AccessUnit *access_unit_of(const AVFrame *f, long *index) const
    {
        if (f->pkt_pos < 0 || size_t(f->pkt_pos) >= au_slices_.size())
            return nullptr;
        *index = long(f->pkt_pos);
        return &au_slices_[size_t(f->pkt_pos)];
    }

private:
    // Copies a decoded frame into a contiguous picture, refusing anything but 8-bit 4:2:0.
    static bool to_picture(const AVFrame *f, Picture &pic, std::string &err)
    {
        if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) {
            const char *name = av_get_pix_fmt_name(AVPixelFormat(f->format));
            return fail(err, std::string("decoded pixel format ") + (name ? name : "unknown") +
                                 " is not yuv420p");
        }
        if (f->width <= 0 || f->height <= 0 || f->width > kMaxDimension || f->height > kMaxDimension)
            return fail(err, "decoded frame has a bad size");
        pic.resize(f->width, f->height);
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < pic.h[p]; y++)
                memcpy(&pic.plane[p][size_t(y) * pic.w[p]], f->data[p] + ptrdiff_t(y) * f->linesize[p],
                       size_t(pic.w[p]));
        return true;
    }

    bool done() const { return max_frames_ >= 0 && frames_ >= max_frames_; }

    bool drain(const FrameFn &on_frame, std::string &err)
    {
        while (!done()) {
            int r = avcodec_receive_frame(dec_, frame_);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return true;
            if (r < 0)
                return fail(err, path_ + ": decode error: " + av_error(r));
            bool ok = true;
            if (frame_->decode_error_flags || (frame_->flags & AV_FRAME_FLAG_CORRUPT))
                ok = fail(err, path_ + ": frame " + std::to_string(frames_) + " decoded with errors");
            else if (frames_ > 0 && (frame_->width != width_ || frame_->height != height_))
                ok = fail(err, path_ + ": frame size changes at frame " + std::to_string(frames_));
            width_ = frame_->width;
            height_ = frame_->height;
            ok = ok && to_picture(frame_, pic_, err) && on_frame(frame_, pic_, err);
            av_frame_unref(frame_);
            if (!ok)
                return false;
            frames_++;
        }
        return true;
    }

    void walk_avcc(const uint8_t *p, size_t n)
    {
        // avcC: 5 bytes, then SPS count and length-prefixed SPS, then PPS count and PPS.
        std::vector<int> types;
        size_t i = 5;
        for (int set = 0; set < 2 && i < n; set++) {
            int count = set == 0 ? (p[i] & 0x1f) : p[i];
            i++;
            for (int k = 0; k < count && i + 2 <= n; k++) {
                size_t len = size_t(p[i]) << 8 | p[i + 1];
                i += 2;
                if (len == 0 || len > n - i)
                    return;
                nal_counts_[p[i] & 0x1f]++;
                i += len;
            }
        }
    }

    std::string path_;
    AVFormatContext *fmt_ = nullptr;
    AVCodecContext *dec_ = nullptr;
    AVPacket *pkt_ = nullptr;
    AVFrame *frame_ = nullptr;
    int stream_ = -1;
    int length_size_ = 0;
    long max_frames_ = -1;
    long frames_ = 0;
    uint64_t bytes_ = 0;
    int width_ = 0, height_ = 0;
    Picture pic_;
    std::map<int, long> nal_counts_;
    std::vector<std::vector<int>> access_units_;
    std::vector<AccessUnit> au_slices_;
};

char picture_type(const AVFrame *f)
{
    switch (f->pict_type) {
    case AV_PICTURE_TYPE_I:
        return 'I';
    case AV_PICTURE_TYPE_P:
        return 'P';
    case AV_PICTURE_TYPE_B:
        return 'B';
    case AV_PICTURE_TYPE_SI:
        return 'i';
    case AV_PICTURE_TYPE_SP:
        return 'p';
    default:
        return '?';
    }
}

struct Options {
    enum Mode { kDecode, kRecon, kRef, kInfo, kYuv, kY4m, kHrd } mode = kDecode;
    std::string stream, file;
    int width = 0, height = 0;
    long frames = -1;
};

int usage(const char *msg)
{
    if (msg)
        fprintf(stderr, "vcheck: %s\n", msg);
    fprintf(stderr,
            "usage: vcheck [--frames N] STREAM\n"
            "       vcheck --recon FILE [--frames N] STREAM\n"
            "       vcheck --ref FILE [--size WxH] [--frames N] STREAM\n"
            "       vcheck --info STREAM\n"
            "       vcheck --yuv FILE [--frames N] STREAM\n"
            "       vcheck --y4m OUT [--frames N] STREAM\n"
            "       vcheck --hrd [--frames N] STREAM\n");
    return 2;
}

// Opens the comparison file once the stream's size is known, and checks that the sizes agree.
bool open_against(const Options &opt, const Picture &decoded, YuvFile &file, std::string &err)
{
    if (opt.width && (opt.width != decoded.width || opt.height != decoded.height))
        return fail(err, "--size " + std::to_string(opt.width) + "x" + std::to_string(opt.height) +
                             " differs from the stream's " + std::to_string(decoded.width) + "x" +
                             std::to_string(decoded.height));
    if (!file.open(opt.file, decoded.width, decoded.height, err))
        return false;
    if (file.width() != decoded.width || file.height() != decoded.height)
        return fail(err, opt.file + ": size " + std::to_string(file.width()) + "x" +
                             std::to_string(file.height()) + " differs from the stream's " +
                             std::to_string(decoded.width) + "x" + std::to_string(decoded.height));
    return true;
}

// The file's frame for the decoded frame number index; the file is opened at the first frame,
// once the stream's size is known.
bool read_matching(const Options &opt, const Picture &decoded, long index, YuvFile &file, Picture &pic,
                   std::string &err)
{
    if (!file.is_open() && !open_against(opt, decoded, file, err))
        return false;
    int r = file.read(pic, err);
    if (r == 0)
        return fail(err, "frame count mismatch: " + opt.file + " ends after " + std::to_string(index) +
                             " frames, the stream has more (compare fewer with --frames N)");
    return r > 0;
}

std::string format_psnr(uint64_t sse, uint64_t count)
{
    if (sse == 0)
        return "inf";
    double mse = double(sse) / double(count);
    char buf[32];
    snprintf(buf, sizeof(buf), "%.6f", 10.0 * std::log10(255.0 * 255.0 / mse));
    return buf;
}

uint64_t plane_sse(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    uint64_t sse = 0;
    for (size_t i = 0; i < a.size(); i++) {
        int d = int(a[i]) - int(b[i]);
        sse += uint64_t(d * d);
    }
    return sse;
}

// SSIM of one window of n samples from its integer sums: sample sums s1 and s2, the sum of both
// squares ss and the sum of products s12. The variance terms are n times the sums of squared
// deviations (n - 1 times the unbiased variances), so C2 carries n (n - 1); C1 carries n. Identical
// windows give exactly 1: the variance term is then twice the covariance term.
double window_ssim(int64_t n, int64_t s1, int64_t s2, int64_t ss, int64_t s12)
{
    const double c1 = std::floor(0.01 * 255 * 0.01 * 255 * double(n) + 0.5);
    const double c2 = std::floor(0.03 * 255 * 0.03 * 255 * double(n) * double(n - 1) + 0.5);
    const double vars = double(ss * n - s1 * s1 - s2 * s2);
    const double covar = double(s12 * n - s1 * s2);
    return (2 * covar + c2) * double(2 * s1 * s2 + c1) / ((vars + c2) * double(s1 * s1 + s2 * s2 + c1));
}

// Mean SSIM over 8x8 windows whose corners lie every 4 samples from (2, 2): (width - 6) / 4
// windows across and (height - 6) / 4 down, overlapping by half. A plane too small for a window in
// a direction is measured as one window of its whole extent.
double plane_ssim(const uint8_t *a, const uint8_t *b, int w, int h)
{
    const int cols = (w - 6) >> 2, rows = (h - 6) >> 2;
    auto window = [&](int x0, int y0, int ww, int wh) {
        int64_t s1 = 0, s2 = 0, ss = 0, s12 = 0;
        for (int y = y0; y < y0 + wh; y++)
            for (int x = x0; x < x0 + ww; x++) {
                const int va = a[size_t(y) * w + x], vb = b[size_t(y) * w + x];
                s1 += va;
                s2 += vb;
                ss += va * va + vb * vb;
                s12 += va * vb;
            }
        return window_ssim(int64_t(ww) * wh, s1, s2, ss, s12);
    };
    if (cols <= 0 || rows <= 0)
        return window(0, 0, w, h);
    double total = 0;
    for (int j = 0; j < rows; j++)
        for (int i = 0; i < cols; i++)
            total += window(2 + 4 * i, 2 + 4 * j, 8, 8);
    return total / (double(cols) * double(rows));
}

int run_recon(const Options &opt, Decoder &dec)
{
    YuvFile file;
    Picture expected;
    bool mismatch = false;
    std::string err;
    // After the first difference the stream is still decoded to the end, to report its frame count.
    bool ok = dec.run(opt.frames, [&](const AVFrame *, const Picture &decoded, std::string &e) {
        if (mismatch)
            return true;
        if (!read_matching(opt, decoded, dec.frames(), file, expected, e))
            return false;
        for (int p = 0; p < 3 && !mismatch; p++) {
            const auto &d = decoded.plane[p], &x = expected.plane[p];
            auto it = std::mismatch(d.begin(), d.end(), x.begin());
            if (it.first == d.end())
                continue;
            size_t pos = size_t(it.first - d.begin());
            printf("mismatch frame=%ld plane=%c x=%zu y=%zu decoded=%d expected=%d\n", dec.frames(),
                   kPlaneName[p], pos % size_t(decoded.w[p]), pos / size_t(decoded.w[p]), *it.first,
                   *it.second);
            mismatch = true;
        }
        return true;
    }, err);
    if (ok && !mismatch && (opt.frames < 0 || dec.frames() < opt.frames)) {
        // The stream has ended: the file must end here too.
        int r = file.read(expected, err);
        if (r > 0)
            ok = fail(err, "frame count mismatch: the stream ends after " + std::to_string(dec.frames()) +
                               " frames, " + opt.file + " has more");
        else if (r < 0)
            ok = false;
        else if (opt.frames >= 0)
            ok = fail(err, "frame count mismatch: the stream ends after " + std::to_string(dec.frames()) +
                               " frames, fewer than --frames " + std::to_string(opt.frames));
    }
    if (ok && !mismatch)
        printf("match frames=%ld\n", dec.frames());
    printf("decoded frames=%ld\n", dec.frames());
    if (!ok)
        fprintf(stderr, "vcheck: error: %s\n", err.c_str());
    return ok && !mismatch ? 0 : 1;
}

int run_ref(const Options &opt, Decoder &dec)
{
    YuvFile file;
    Picture source;
    uint64_t total_sse[3] = {}, total_count[3] = {};
    double total_ssim = 0;
    std::string err;
    bool ok = dec.run(opt.frames, [&](const AVFrame *f, const Picture &decoded, std::string &e) {
        if (!read_matching(opt, decoded, dec.frames(), file, source, e))
            return false;
        uint64_t sse[3], count[3];
        for (int p = 0; p < 3; p++) {
            sse[p] = plane_sse(decoded.plane[p], source.plane[p]);
            count[p] = decoded.plane[p].size();
            total_sse[p] += sse[p];
            total_count[p] += count[p];
        }
        double ssim = plane_ssim(decoded.plane[0].data(), source.plane[0].data(), decoded.w[0], decoded.h[0]);
        total_ssim += ssim;
        printf("frame %ld type=%c psnr_y=%s psnr_u=%s psnr_v=%s psnr=%s ssim=%.6f\n", dec.frames(),
               picture_type(f), format_psnr(sse[0], count[0]).c_str(), format_psnr(sse[1], count[1]).c_str(),
               format_psnr(sse[2], count[2]).c_str(),
               format_psnr(sse[0] + sse[1] + sse[2], count[0] + count[1] + count[2]).c_str(), ssim);
        return true;
    }, err);
    if (!ok) {
        fprintf(stderr, "vcheck: error: %s\n", err.c_str());
        return 1;
    }
    long n = dec.frames();
    printf("average frames=%ld psnr_y=%s psnr_u=%s psnr_v=%s psnr=%s ssim=%.6f\n", n,
           format_psnr(total_sse[0], total_count[0]).c_str(), format_psnr(total_sse[1], total_count[1]).c_str(),
           format_psnr(total_sse[2], total_count[2]).c_str(),
           format_psnr(total_sse[0] + total_sse[1] + total_sse[2],
                       total_count[0] + total_count[1] + total_count[2]).c_str(),
           total_ssim / double(n));
    return 0;
}

int run_info(const Options &opt, Decoder &dec)
{
    std::string err;
    int width = 0, height = 0;
    bool ok = dec.run(opt.frames, [&](const AVFrame *f, const Picture &pic, std::string &) {
        width = pic.width;
        height = pic.height;
        long au_index = -1;
        const Decoder::AccessUnit *au = dec.access_unit_of(f, &au_index);
        printf("frame %ld type=%c key=%d idr=%d ref=%d au=%ld\n", dec.frames(), picture_type(f),
               f->key_frame ? 1 : 0, au && au->idr ? 1 : 0, au ? au->ref_idc : -1, au_index);
        return true;
    }, err);
    if (!ok) {
        fprintf(stderr, "vcheck: error: %s\n", err.c_str());
        return 1;
    }
    const auto &aus = dec.access_units();
    for (size_t i = 0; i < aus.size(); i++) {
        printf("au %zu nal_types=", i);
        for (size_t k = 0; k < aus[i].size(); k++)
            printf(k ? ",%d" : "%d", aus[i][k]);
        printf("\n");
    }
    for (const auto &[type, count] : dec.nal_counts())
        printf("nal type=%d count=%ld\n", type, count);
    const AVCodecContext *c = dec.codec();
    const char *name = avcodec_profile_name(AV_CODEC_ID_H264, c->profile);
    std::string profile = name ? name : "unknown";
    std::replace(profile.begin(), profile.end(), ' ', '_');
    const AVRational r = dec.frame_rate();
    const double kbps = double(dec.bytes()) * 8 * r.num / r.den / double(dec.frames()) / 1000;
    printf("profile=%s profile_idc=%d level=%d width=%d height=%d frames=%ld fps=%d/%d bytes=%" PRIu64
           " kbps=%.3f\n",
           profile.c_str(), c->profile & 0xff, c->level, width, height, dec.frames(), r.num, r.den, dec.bytes(),
           kbps);
    return 0;
}

// Writes the decoded frames as planar I420 or, with y4m, as YUV4MPEG2 with the frame rate the
// stream signals (25 when it signals none).
int run_yuv(const Options &opt, Decoder &dec, bool y4m)
{
    FILE *out = fopen(opt.file.c_str(), "wb");
    if (!out) {
        fprintf(stderr, "vcheck: error: %s: %s\n", opt.file.c_str(), strerror(errno));
        return 1;
    }
    std::string err;
    bool ok = dec.run(opt.frames, [&](const AVFrame *, const Picture &pic, std::string &e) {
        if (y4m && dec.frames() == 0) {
            AVRational r = dec.frame_rate();
            if (fprintf(out, "YUV4MPEG2 W%d H%d F%d:%d Ip A0:0 C420jpeg\n", pic.width, pic.height, r.num, r.den) < 0)
                return fail(e, opt.file + ": write error");
        }
        if (y4m && fputs("FRAME\n", out) < 0)
            return fail(e, opt.file + ": write error");
        for (int p = 0; p < 3; p++)
            if (fwrite(pic.plane[p].data(), 1, pic.plane[p].size(), out) != pic.plane[p].size())
                return fail(e, opt.file + ": write error");
        return true;
    }, err);
    if (fclose(out) && ok)
        ok = fail(err, opt.file + ": write error");
    if (!ok) {
        fprintf(stderr, "vcheck: error: %s\n", err.c_str());
        return 1;
    }
    printf("decoded frames=%ld\n", dec.frames());
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Hypothetical reference decoder: the coded-picture buffer of a raw Annex B stream, modelled
// from the stream's own SPS HRD parameters and its buffering-period and picture-timing SEI.

// Reads the bits of one RBSP (emulation prevention bytes already removed). Reading past the end
// sets a flag and yields zeros, so a damaged unit cannot read out of bounds.
class BitReader {
public:
    explicit BitReader(const std::vector<uint8_t> &rbsp) : data_(rbsp) {}

    uint32_t u(int n)
    {
        uint64_t v = 0;
        for (int i = 0; i < n; i++) {
            int bit = 0;
            if (pos_ < data_.size() * 8)
                bit = (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1;
            else
                overrun_ = true;
            pos_++;
            v = v << 1 | uint64_t(bit);
        }
        return uint32_t(v);
    }
    uint32_t ue()
    {
        int zeros = 0;
        while (!u(1)) {
            if (++zeros > 31 || overrun_) {
                overrun_ = true;
                return 0;
            }
        }
        return uint32_t((uint64_t(1) << zeros) - 1 + u(zeros));
    }
    int32_t se()
    {
        uint32_t k = ue();
        return k & 1 ? int32_t((k + 1) / 2) : -int32_t(k / 2);
    }
    void skip(size_t bits) { pos_ += bits; }
    bool byte_aligned() const { return (pos_ & 7) == 0; }
    size_t byte_pos() const { return pos_ >> 3; }
    bool overrun() const { return overrun_ || pos_ > data_.size() * 8; }

private:
    const std::vector<uint8_t> &data_;
    size_t pos_ = 0;
    bool overrun_ = false;
};

std::vector<uint8_t> unescape(const uint8_t *p, size_t n)
{
    std::vector<uint8_t> out;
    out.reserve(n);
    int zeros = 0;
    for (size_t i = 0; i < n; i++) {
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = p[i] ? 0 : zeros + 1;
        out.push_back(p[i]);
    }
    return out;
}

struct HrdParams {
    bool present = false;
    int cpb_cnt = 0;
    uint64_t bit_rate[32] = {}, cpb_size[32] = {};
    bool cbr[32] = {};
    int initial_delay_length = 24, removal_delay_length = 24, output_delay_length = 24;
};

struct SpsInfo {
    bool valid = false;
    bool timing = false;
    uint32_t num_units_in_tick = 0, time_scale = 0;
    HrdParams nal, vcl;
    bool pic_struct_present = false;
};

void parse_hrd(BitReader &b, HrdParams &h)
{
    h.present = true;
    h.cpb_cnt = int(b.ue()) + 1;
    if (h.cpb_cnt > 32) {
        h.cpb_cnt = 0;
        return;
    }
    int rate_scale = int(b.u(4)), size_scale = int(b.u(4));
    for (int i = 0; i < h.cpb_cnt; i++) {
        h.bit_rate[i] = (uint64_t(b.ue()) + 1) << (6 + rate_scale);
        h.cpb_size[i] = (uint64_t(b.ue()) + 1) << (4 + size_scale);
        h.cbr[i] = b.u(1);
    }
    h.initial_delay_length = int(b.u(5)) + 1;
    h.removal_delay_length = int(b.u(5)) + 1;
    h.output_delay_length = int(b.u(5)) + 1;
    b.u(5); // time_offset_length
}

void skip_scaling_list(BitReader &b, int size)
{
    int last = 8, next = 8;
    for (int j = 0; j < size && !b.overrun(); j++) {
        if (next)
            next = (last + b.se() + 256) % 256;
        last = next ? next : last;
    }
}

// The fields of an SPS that the buffer model needs; everything before them is read and dropped.
SpsInfo parse_sps(const std::vector<uint8_t> &rbsp)
{
    SpsInfo s;
    BitReader b(rbsp);
    int profile = int(b.u(8));
    b.u(16); // constraint flags, level
    b.ue();  // seq_parameter_set_id
    static const int kHigh[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    if (std::find(std::begin(kHigh), std::end(kHigh), profile) != std::end(kHigh)) {
        int chroma = int(b.ue());
        if (chroma == 3)
            b.u(1);
        b.ue();
        b.ue();
        b.u(1);
        if (b.u(1))
            for (int i = 0; i < (chroma != 3 ? 8 : 12); i++)
                if (b.u(1))
                    skip_scaling_list(b, i < 6 ? 16 : 64);
    }
    b.ue(); // log2_max_frame_num_minus4
    uint32_t poc_type = b.ue();
    if (poc_type == 0)
        b.ue();
    else if (poc_type == 1) {
        b.u(1);
        b.se();
        b.se();
        uint32_t n = b.ue();
        for (uint32_t i = 0; i < n && i < 256; i++)
            b.se();
    }
    b.ue();   // max_num_ref_frames
    b.u(1);   // gaps
    b.ue();   // width in macroblocks
    b.ue();   // height in map units
    if (!b.u(1)) // frame_mbs_only_flag
        b.u(1);
    b.u(1); // direct_8x8_inference_flag
    if (b.u(1))
        for (int i = 0; i < 4; i++)
            b.ue();
    if (b.u(1)) { // VUI
        if (b.u(1) && b.u(8) == 255)
            b.u(32);
        if (b.u(1))
            b.u(1);
        if (b.u(1)) {
            b.u(4);
            if (b.u(1))
                b.u(24);
        }
        if (b.u(1)) {
            b.ue();
            b.ue();
        }
        if ((s.timing = b.u(1))) {
            s.num_units_in_tick = b.u(32);
            s.time_scale = b.u(32);
            b.u(1);
        }
        if (b.u(1))
            parse_hrd(b, s.nal);
        if (b.u(1))
            parse_hrd(b, s.vcl);
        if (s.nal.present || s.vcl.present)
            b.u(1); // low_delay_hrd_flag
        s.pic_struct_present = b.u(1);
    }
    s.valid = !b.overrun();
    return s;
}

struct AccessUnit {
    uint64_t bytes = 0;
    bool has_bp = false, has_pt = false;
    uint64_t initial_delay = 0, initial_offset = 0;
    uint64_t removal_delay = 0, output_delay = 0;
    int filler_units = 0;
    uint64_t filler_bytes = 0;
};

// Buffering-period and picture-timing messages of one SEI unit, for the first NAL HRD schedule.
bool parse_sei(const std::vector<uint8_t> &rbsp, const SpsInfo &sps, AccessUnit &au, std::string &err)
{
    size_t i = 0;
    while (i < rbsp.size() && !(i + 1 == rbsp.size() && rbsp[i] == 0x80)) {
        uint32_t type = 0, size = 0;
        while (i < rbsp.size() && rbsp[i] == 0xff)
            type += 255, i++;
        if (i >= rbsp.size())
            return fail(err, "SEI cut inside a payload type");
        type += rbsp[i++];
        while (i < rbsp.size() && rbsp[i] == 0xff)
            size += 255, i++;
        if (i >= rbsp.size())
            return fail(err, "SEI cut inside a payload size");
        size += rbsp[i++];
        if (size > rbsp.size() - i)
            return fail(err, "SEI payload runs past its unit");
        std::vector<uint8_t> payload(rbsp.begin() + ptrdiff_t(i), rbsp.begin() + ptrdiff_t(i + size));
        BitReader b(payload);
        if (type == 0) {
            b.ue(); // seq_parameter_set_id
            if (sps.nal.present) {
                for (int k = 0; k < sps.nal.cpb_cnt; k++) {
                    uint64_t d = b.u(sps.nal.initial_delay_length), o = b.u(sps.nal.initial_delay_length);
                    if (k == 0)
                        au.initial_delay = d, au.initial_offset = o;
                }
            }
            if (b.overrun())
                return fail(err, "buffering period cut short");
            au.has_bp = true;
        } else if (type == 1 && (sps.nal.present || sps.vcl.present)) {
            const HrdParams &h = sps.nal.present ? sps.nal : sps.vcl;
            au.removal_delay = b.u(h.removal_delay_length);
            au.output_delay = b.u(h.output_delay_length);
            if (b.overrun())
                return fail(err, "picture timing cut short");
            au.has_pt = true;
        }
        i += size;
    }
    return true;
}

// Splits a raw Annex B stream into access units: a new one starts at an AUD, SPS, PPS, SEI or
// the first slice of a picture (first_mb_in_slice 0) once the current one holds a slice. Each
// unit counts every byte of the stream from its first start code (with leading zero bytes) up to
// the next unit's.
bool split_access_units(const std::vector<uint8_t> &s, SpsInfo &sps, std::vector<AccessUnit> &aus,
                        std::string &err)
{
    struct Nal { size_t begin, payload, end; };
    std::vector<Nal> nals;
    for (size_t i = 0; i + 3 <= s.size(); i++) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            size_t begin = i;
            size_t floor = nals.empty() ? 0 : nals.back().payload;
            while (begin > floor && s[begin - 1] == 0)
                begin--;
            if (!nals.empty())
                nals.back().end = begin;
            nals.push_back({begin, i + 3, s.size()});
            i += 2;
        }
    }
    if (nals.empty() || nals[0].begin != 0)
        return fail(err, "not a raw Annex B stream (no start code at its beginning)");
    bool has_slice = false;
    size_t au_begin = 0;
    for (size_t k = 0; k < nals.size(); k++) {
        const Nal &n = nals[k];
        size_t end = n.end;
        while (end > n.payload && s[end - 1] == 0)
            end--; // trailing zero bytes of the stream
        if (end <= n.payload)
            return fail(err, "empty NAL unit at byte " + std::to_string(n.payload));
        int type = s[n.payload] & 0x1f;
        bool slice = type == 1 || type == 5;
        bool first_slice = slice && end > n.payload + 1 && (s[n.payload + 1] & 0x80);
        bool starts = type == 9 || type == 7 || type == 8 || type == 6 || (type >= 14 && type <= 18) || first_slice;
        if (aus.empty() || (has_slice && starts)) {
            if (!aus.empty())
                aus.back().bytes = n.begin - au_begin;
            au_begin = n.begin;
            aus.emplace_back();
            has_slice = false;
        }
        has_slice |= slice;
        AccessUnit &au = aus.back();
        std::vector<uint8_t> rbsp = unescape(s.data() + n.payload + 1, end - n.payload - 1);
        if (type == 7) {
            sps = parse_sps(rbsp);
            if (!sps.valid)
                return fail(err, "SPS cut short");
        } else if (type == 6) {
            if (!sps.valid)
                return fail(err, "SEI before any SPS");
            if (!parse_sei(rbsp, sps, au, err))
                return false;
        } else if (type == 12) {
            au.filler_units++;
            au.filler_bytes += n.end - n.begin;
        }
    }
    aus.back().bytes = s.size() - au_begin;
    return true;
}

std::string fmt(const char *format, double v)
{
    char buf[64];
    snprintf(buf, sizeof(buf), format, v);
    return buf;
}

// Simulates the first NAL HRD schedule: arrival at the signalled rate (constant bitrate: with no
// pause between units; variable: not before the earliest time the buffering period allows),
// removal at the nominal removal times. Reports every underflow (a unit not complete at its
// removal time), overflow (more bits held than the buffer size just before a removal) and every
// buffering period whose initial delay disagrees with the arrival schedule.
int run_hrd(const Options &opt)
{
    std::string err;
    FILE *f = fopen(opt.stream.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "vcheck: error: %s: %s\n", opt.stream.c_str(), strerror(errno));
        return 1;
    }
    std::vector<uint8_t> data;
    uint8_t buf[1 << 16];
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), f)) > 0)
        data.insert(data.end(), buf, buf + got);
    fclose(f);

    SpsInfo sps;
    std::vector<AccessUnit> aus;
    if (!split_access_units(data, sps, aus, err)) {
        fprintf(stderr, "vcheck: error: %s: %s\n", opt.stream.c_str(), err.c_str());
        return 1;
    }
    if (!sps.nal.present || !sps.nal.cpb_cnt || !sps.timing || !sps.time_scale || !sps.num_units_in_tick) {
        fprintf(stderr, "vcheck: error: %s: the SPS signals no NAL HRD parameters with timing\n",
                opt.stream.c_str());
        return 1;
    }
    if (opt.frames >= 0 && size_t(opt.frames) < aus.size())
        aus.resize(size_t(opt.frames));
    const double rate = double(sps.nal.bit_rate[0]), size = double(sps.nal.cpb_size[0]);
    const bool cbr = sps.nal.cbr[0];
    const double tc = double(sps.num_units_in_tick) / sps.time_scale;
    const double eps = 1e-9; // seconds; far below one bit at any rate here

    long underflows = 0, overflows = 0, bp_mismatches = 0, buffering_periods = 0;
    long filler_units = 0;
    uint64_t filler_bytes = 0, total_bytes = 0;
    double min_margin = INFINITY, max_fill = 0, base = 0;
    uint64_t init_delay = 0, init_offset = 0;
    std::vector<double> ai(aus.size()), af(aus.size()), tr(aus.size());
    for (size_t n = 0; n < aus.size(); n++) {
        const AccessUnit &au = aus[n];
        if (n == 0 && !au.has_bp) {
            fprintf(stderr, "vcheck: error: %s: the first access unit has no buffering period\n", opt.stream.c_str());
            return 1;
        }
        if (!au.has_pt) {
            fprintf(stderr, "vcheck: error: %s: access unit %zu has no picture timing\n", opt.stream.c_str(), n);
            return 1;
        }
        tr[n] = n == 0 ? au.initial_delay / 90000.0 : base + tc * double(au.removal_delay);
        double prev_final = n ? af[n - 1] : 0.0;
        if (au.has_bp) {
            buffering_periods++;
            // The initial delay must match the time the buffer had to fill since the last arrival.
            if (n > 0) {
                double gap = 90000.0 * (tr[n] - prev_final);
                bool ok = cbr ? double(au.initial_delay) >= std::floor(gap - 1e-6) &&
                                    double(au.initial_delay) <= std::ceil(gap + 1e-6)
                              : double(au.initial_delay) <= std::ceil(gap + 1e-6);
                if (!ok) {
                    bp_mismatches++;
                    printf("bp_mismatch au=%zu initial_cpb_removal_delay=%" PRIu64 " expected=%s\n", n,
                           au.initial_delay, fmt("%.2f", gap).c_str());
                }
            }
            if (double(au.initial_delay) > std::ceil(90000.0 * size / rate)) {
                bp_mismatches++;
                printf("bp_mismatch au=%zu initial_cpb_removal_delay=%" PRIu64 " exceeds the buffer (%s)\n", n,
                       au.initial_delay, fmt("%.0f", 90000.0 * size / rate).c_str());
            }
            init_delay = au.initial_delay;
            init_offset = au.initial_offset;
            base = tr[n];
        }
        if (n == 0)
            ai[n] = 0;
        else if (cbr)
            ai[n] = prev_final;
        else
            ai[n] = std::max(prev_final, tr[n] - double(init_delay + (au.has_bp ? 0 : init_offset)) / 90000.0);
        af[n] = ai[n] + double(au.bytes) * 8 / rate;
        total_bytes += au.bytes;
        filler_units += au.filler_units;
        filler_bytes += au.filler_bytes;
        min_margin = std::min(min_margin, tr[n] - af[n]);
        if (af[n] > tr[n] + eps) {
            underflows++;
            printf("underflow au=%zu final_arrival=%s removal=%s\n", n, fmt("%.6f", af[n]).c_str(),
                   fmt("%.6f", tr[n]).c_str());
        }
        if (n > 0 && tr[n] + eps < tr[n - 1]) {
            fprintf(stderr, "vcheck: error: %s: removal times go backwards at access unit %zu\n", opt.stream.c_str(),
                    n);
            return 1;
        }
    }
    // Fullness just before each removal: everything arrived by then minus everything removed.
    size_t k = 0;
    double arrived_done = 0, removed = 0;
    for (size_t n = 0; n < aus.size(); n++) {
        while (k < aus.size() && af[k] <= tr[n])
            arrived_done += double(aus[k++].bytes) * 8;
        double partial = k < aus.size() && ai[k] < tr[n] ? (tr[n] - ai[k]) * rate : 0.0;
        double fill = arrived_done + partial - removed;
        max_fill = std::max(max_fill, fill);
        if (fill > size + eps * rate) {
            overflows++;
            printf("overflow au=%zu fill=%s size=%s\n", n, fmt("%.0f", fill).c_str(), fmt("%.0f", size).c_str());
        }
        removed += double(aus[n].bytes) * 8;
    }
    // Removal times are one frame apart on average: the stream lasts N of those intervals.
    const double seconds = aus.size() > 1 ? (tr.back() - tr.front()) * double(aus.size()) / double(aus.size() - 1)
                                          : 2 * tc;
    printf("hrd access_units=%zu buffering_periods=%ld bit_rate=%.0f cpb_size=%.0f cbr=%d bytes=%" PRIu64
           " kbps=%.3f filler_units=%ld filler_bytes=%" PRIu64
           " max_fill=%.0f min_margin=%.6f underflows=%ld overflows=%ld bp_mismatches=%ld\n",
           aus.size(), buffering_periods, rate, size, cbr ? 1 : 0, total_bytes,
           seconds > 0 ? double(total_bytes) * 8 / seconds / 1000 : 0.0, filler_units, filler_bytes, max_fill,
           min_margin, underflows, overflows, bp_mismatches);
    return underflows || overflows || bp_mismatches ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    int modes = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--recon" || a == "--ref" || a == "--yuv") {
            const char *v = value();
            if (!v)
                return usage((a + " needs a file").c_str());
            opt.mode = a == "--recon" ? Options::kRecon : a == "--ref" ? Options::kRef : Options::kYuv;
            opt.file = v;
            modes++;
        } else if (a == "--info") {
            opt.mode = Options::kInfo;
            modes++;
        } else if (a == "--y4m") {
            const char *v = value();
            if (!v)
                return usage("--y4m needs a file");
            opt.mode = Options::kY4m;
            opt.file = v;
            modes++;
        } else if (a == "--hrd") {
            opt.mode = Options::kHrd;
            modes++;
        } else if (a == "--size") {
            const char *v = value();
            long w = 0, h = 0;
            std::string s = v ? v : "";
            size_t x = s.find('x');
            if (x == std::string::npos || !parse_int(s.substr(0, x), 1, kMaxDimension, w) ||
                !parse_int(s.substr(x + 1), 1, kMaxDimension, h))
                return usage("--size needs WxH");
            opt.width = int(w);
            opt.height = int(h);
        } else if (a == "--frames") {
            const char *v = value();
            long n = 0;
            if (!v || !parse_int(v, 1, 1L << 30, n))
                return usage("--frames needs a positive count");
            opt.frames = n;
        } else if (a == "-h" || a == "--help") {
            usage(nullptr);
            return 0;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage(("unknown option " + a).c_str());
        } else if (opt.stream.empty()) {
            opt.stream = a;
        } else {
            return usage("more than one stream given");
        }
    }
    if (opt.stream.empty())
        return usage("no stream given");
    if (modes > 1)
        return usage("--recon, --ref, --info, --yuv, --y4m and --hrd exclude each other");
    if (opt.width && opt.mode != Options::kRef)
        return usage("--size goes with --ref");

    if (opt.mode == Options::kHrd)
        return run_hrd(opt);

    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(log_callback);
    av_force_cpu_flags(0);  // no CPU extensions: the decoder's DSP set-up takes the C functions

    Decoder dec;
    std::string err;
    if (!dec.open(opt.stream, err)) {
        fprintf(stderr, "vcheck: error: %s\n", err.c_str());
        return 1;
    }
    switch (opt.mode) {
    case Options::kRecon:
        return run_recon(opt, dec);
    case Options::kRef:
        return run_ref(opt, dec);
    case Options::kInfo:
        return run_info(opt, dec);
    case Options::kYuv:
    case Options::kY4m:
        return run_yuv(opt, dec, opt.mode == Options::kY4m);
    case Options::kHrd:
    case Options::kDecode:
        break;
    }
    if (!dec.run(opt.frames, [](const AVFrame *, const Picture &, std::string &) { return true; }, err)) {
        fprintf(stderr, "vcheck: error: %s\n", err.c_str());
        return 1;
    }
    printf("decoded frames=%ld\n", dec.frames());
    return 0;
}
