// The benchmark peer: encodes a raw I420 or YUV4MPEG2 clip with the distribution's OpenH264
// library through its public API and writes the stream as Annex B.
//   bench_peer_openh264 [--size WxH] [--fps N] [--frames N] [--threads N]
//                       (--bitrate KBPS | --qp QP) -o OUT.264 INPUT
// --bitrate runs the library's bitrate control (RC_BITRATE_MODE, no frame skipping, so every
// source frame is coded and the stream can be measured against its source); --qp runs its
// quality mode with the quantiser held at QP. Prints one line:
//   frames=N seconds=S fps=F bits=B kbps=K
// (seconds and fps of the encoding calls alone; kbps at the clip's frame rate).
#include <wels/codec_api.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: bench_peer_openh264 [--size WxH] [--fps N] [--frames N] [--threads N] "
                         "(--bitrate KBPS | --qp QP) -o OUT.264 INPUT\n");
    return 2;
}

// Reads the YUV4MPEG2 stream header: size and frame rate. Only 4:2:0 is accepted.
bool read_y4m_header(FILE *f, int &w, int &h, double &fps)
{
    std::string line;
    for (int c; (c = std::fgetc(f)) != '\n';) {
        if (c == EOF || line.size() > 4096)
            return false;
        line += char(c);
    }
    if (line.compare(0, 10, "YUV4MPEG2 ") != 0)
        return false;
    for (size_t pos = 9; pos < line.size();) {
        size_t end = line.find(' ', pos + 1);
        std::string tok = line.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
        pos = end == std::string::npos ? line.size() : end;
        if (tok.empty())
            continue;
        if (tok[0] == 'W')
            w = std::atoi(tok.c_str() + 1);
        else if (tok[0] == 'H')
            h = std::atoi(tok.c_str() + 1);
        else if (tok[0] == 'F') {
            int num = 0, den = 0;
            if (std::sscanf(tok.c_str() + 1, "%d:%d", &num, &den) == 2 && num > 0 && den > 0)
                fps = double(num) / den;
        } else if (tok[0] == 'C' && tok.compare(0, 4, "C420") != 0)
            return false;
    }
    return w > 0 && h > 0;
}

// Skips one "FRAME..." line of a YUV4MPEG2 stream; false at the end of the stream.
bool skip_y4m_frame_header(FILE *f)
{
    char tag[5];
    if (std::fread(tag, 1, 5, f) != 5 || std::memcmp(tag, "FRAME", 5) != 0)
        return false;
    for (int c; (c = std::fgetc(f)) != '\n';)
        if (c == EOF)
            return false;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int w = 0, h = 0, threads = 1, max_frames = -1, qp = -1;
    double fps = 0, kbps = 0;
    const char *out_name = nullptr, *in_name = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--size" && has_value) {
            if (std::sscanf(argv[++i], "%dx%d", &w, &h) != 2)
                return usage();
        } else if (a == "--fps" && has_value)
            fps = std::atof(argv[++i]);
        else if (a == "--frames" && has_value)
            max_frames = std::atoi(argv[++i]);
        else if (a == "--threads" && has_value)
            threads = std::atoi(argv[++i]);
        else if (a == "--bitrate" && has_value)
            kbps = std::atof(argv[++i]);
        else if (a == "--qp" && has_value)
            qp = std::atoi(argv[++i]);
        else if (a == "-o" && has_value)
            out_name = argv[++i];
        else if (a[0] != '-' && !in_name)
            in_name = argv[i];
        else
            return usage();
    }
    if (!out_name || !in_name || (kbps > 0) == (qp >= 0) || qp > 51 || threads < 0)
        return usage();

    FILE *in = std::fopen(in_name, "rb");
    if (!in) {
        std::perror(in_name);
        return 1;
    }
    size_t len = std::strlen(in_name);
    bool y4m = len > 4 && !std::strcmp(in_name + len - 4, ".y4m");
    double y4m_fps = 0;
    if (y4m && !read_y4m_header(in, w, h, y4m_fps)) {
        std::fprintf(stderr, "%s: not a 4:2:0 YUV4MPEG2 stream\n", in_name);
        return 1;
    }
    if (fps <= 0)
        fps = y4m_fps > 0 ? y4m_fps : 30;
    if (w <= 0 || h <= 0 || (w | h) & 1) {
        std::fprintf(stderr, "%s: give an even --size WxH for raw input\n", in_name);
        return 1;
    }
    FILE *out = std::fopen(out_name, "wb");
    if (!out) {
        std::perror(out_name);
        return 1;
    }

    ISVCEncoder *enc = nullptr;
    if (WelsCreateSVCEncoder(&enc) != 0 || !enc) {
        std::fprintf(stderr, "WelsCreateSVCEncoder failed\n");
        return 1;
    }
    SEncParamExt p;
    enc->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = w;
    p.iPicHeight = h;
    p.fMaxFrameRate = float(fps);
    p.iComplexityMode = HIGH_COMPLEXITY; // its best analysis: the peer at its strongest
    p.iMultipleThreadIdc = (unsigned short)threads;
    p.bEnableFrameSkip = false;
    p.uiIntraPeriod = 0; // one IDR picture at the start, like the clips' own streams
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    SSpatialLayerConfig &layer = p.sSpatialLayers[0];
    layer.iVideoWidth = w;
    layer.iVideoHeight = h;
    layer.fFrameRate = float(fps);
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    if (kbps > 0) {
        p.iRCMode = RC_BITRATE_MODE;
        p.iTargetBitrate = int(kbps * 1000);
        p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
        layer.iSpatialBitrate = p.iTargetBitrate;
        layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    } else {
        // Quality mode with the quantiser range closed on QP: every picture at that QP.
        p.iRCMode = RC_QUALITY_MODE;
        p.iMinQp = p.iMaxQp = qp;
        layer.iDLayerQp = qp;
        p.iTargetBitrate = layer.iSpatialBitrate = 100000000;
        p.iMaxBitrate = layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    }
    if (enc->InitializeExt(&p) != cmResultSuccess) {
        std::fprintf(stderr, "InitializeExt failed\n");
        return 1;
    }
    int format = videoFormatI420;
    enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);

    int cw = w / 2, ch = h / 2;
    std::vector<unsigned char> buf(size_t(w) * h + 2 * size_t(cw) * ch);
    SSourcePicture pic;
    std::memset(&pic, 0, sizeof pic);
    pic.iPicWidth = w;
    pic.iPicHeight = h;
    pic.iColorFormat = videoFormatI420;
    pic.iStride[0] = w;
    pic.iStride[1] = pic.iStride[2] = cw;
    pic.pData[0] = buf.data();
    pic.pData[1] = buf.data() + size_t(w) * h;
    pic.pData[2] = pic.pData[1] + size_t(cw) * ch;

    long frames = 0;
    long long bytes = 0;
    std::chrono::steady_clock::duration spent{};
    int status = 0;
    while (max_frames < 0 || frames < max_frames) {
        if (y4m && !skip_y4m_frame_header(in))
            break;
        if (std::fread(buf.data(), 1, buf.size(), in) != buf.size())
            break;
        pic.uiTimeStamp = (long long)(frames * 1000.0 / fps);
        SFrameBSInfo info;
        std::memset(&info, 0, sizeof info);
        auto t0 = std::chrono::steady_clock::now();
        int rc = enc->EncodeFrame(&pic, &info);
        spent += std::chrono::steady_clock::now() - t0;
        if (rc != cmResultSuccess) {
            std::fprintf(stderr, "EncodeFrame failed at frame %ld (%d)\n", frames, rc);
            status = 1;
            break;
        }
        frames++;
        if (info.eFrameType == videoFrameTypeSkip)
            continue;
        for (int i = 0; i < info.iLayerNum; i++) {
            const SLayerBSInfo &l = info.sLayerInfo[i];
            size_t size = 0;
            for (int j = 0; j < l.iNalCount; j++)
                size += size_t(l.pNalLengthInByte[j]);
            if (std::fwrite(l.pBsBuf, 1, size, out) != size) {
                std::perror(out_name);
                status = 1;
            }
            bytes += (long long)size;
        }
    }
    enc->Uninitialize();
    WelsDestroySVCEncoder(enc);
    std::fclose(in);
    if (std::fclose(out) != 0) {
        std::perror(out_name);
        status = 1;
    }
    if (status)
        return status;
    if (!frames) {
        std::fprintf(stderr, "%s: no frame read\n", in_name);
        return 1;
    }
    double sec = std::chrono::duration<double>(spent).count();
    std::printf("frames=%ld seconds=%.3f fps=%.1f bits=%lld kbps=%.2f\n", frames, sec, sec > 0 ? frames / sec : 0.0,
                bytes * 8, bytes * 8.0 * fps / frames / 1000.0);
    return 0;
}
