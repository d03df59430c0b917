// Conformance matrix: real clips encoded through the library with the reconstruction dump on,
// every stream decoded by the conformance tool, the decoded pictures equal to the dump bit for bit.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <ostream>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/base.h"
#include "common/common.h"
#include "encoder/nal.h"
#include "tests/encoder/encode_fixture.h"
#include "vesk.h"

namespace {

using frames_t = std::vector<std::vector<uint8_t>>;

struct clip_t
{
    const char *name;
    int width, height;
    bool y4m;
    // A clip made from a real one: reads its first `count` frames itself.
    bool (*derive)(int count, frames_t *frames) = nullptr;
};

bool fade_to_black(int count, frames_t *frames);
bool fast_pan(int count, frames_t *frames);

constexpr clip_t foreman{"foreman_cif_60f.y4m", 352, 288, true};
constexpr clip_t mobile{"mobile_cif_30f.y4m", 352, 288, true};
constexpr clip_t odd_size{"static_152x100_10f.yuv", 152, 100, false};
constexpr clip_t people{"people_320x192_9f.yuv", 320, 192, false};
// Foreman faded to black over the frames read.
constexpr clip_t fade{"foreman faded to black", 352, 288, true, fade_to_black};
// Mobile seen through a 352x128 window that moves down 20 lines a frame: vectors between frames
// a B run apart reach far beyond the rows four frame threads keep between them (24 here).
constexpr clip_t pan{"mobile panned down fast", 352, 128, true, fast_pan};

// Reads the first `count` frames of a clip as planar I420.
bool read_clip(const clip_t &clip, int count, frames_t *frames)
{
    if (clip.derive)
        return clip.derive(count, frames);
    std::string path = std::string(VESK_MEDIA_DIR) + "/" + clip.name;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    const size_t size = (size_t)clip.width * clip.height * 3 / 2;
    auto skip_line = [&] {
        int c;
        while ((c = fgetc(f)) != EOF && c != '\n') {
        }
        return c == '\n';
    };
    bool ok = !clip.y4m || skip_line();
    for (int i = 0; ok && i < count; i++) {
        if (clip.y4m && !skip_line()) {
            ok = false;
            break;
        }
        std::vector<uint8_t> frame(size);
        ok = fread(frame.data(), 1, size, f) == size;
        frames->push_back(std::move(frame));
    }
    fclose(f);
    return ok;
}

// Luma scaled towards 16 and chroma towards 128, from the full picture to black at the last frame.
bool fade_to_black(int count, frames_t *frames)
{
    if (!read_clip(foreman, count, frames))
        return false;
    const size_t luma = (size_t)foreman.width * foreman.height;
    for (int i = 0; i < count; i++) {
        const int left = count - 1 - i, span = count > 1 ? count - 1 : 1; // the frame keeps left/span
        std::vector<uint8_t> &f = (*frames)[(size_t)i];
        for (size_t k = 0; k < f.size(); k++) {
            const int black = k < luma ? 16 : 128;
            f[k] = (uint8_t)(black + ((f[k] - black) * left + (f[k] >= black ? span / 2 : -span / 2)) / span);
        }
    }
    return true;
}

bool fast_pan(int count, frames_t *frames)
{
    constexpr int step = 20;
    const int w = pan.width, h = pan.height, src_h = mobile.height;
    if (step * (count - 1) + h > src_h)
        return false;
    frames_t src;
    if (!read_clip(mobile, count, &src))
        return false;
    for (int i = 0; i < count; i++) {
        const uint8_t *s = src[(size_t)i].data();
        std::vector<uint8_t> f;
        const int y0 = step * i;
        f.insert(f.end(), s + (size_t)y0 * w, s + (size_t)(y0 + h) * w);
        for (int plane = 0; plane < 2; plane++) {
            const uint8_t *c = s + (size_t)w * src_h + (size_t)plane * (w / 2) * (src_h / 2);
            f.insert(f.end(), c + (size_t)(y0 / 2) * (w / 2), c + (size_t)(y0 / 2 + h / 2) * (w / 2));
        }
        frames->push_back(std::move(f));
    }
    return true;
}

struct matrix_case_t
{
    const char *label;
    clip_t clip;
    int frames;
    std::vector<std::pair<const char *, const char *>> options;
};

std::string temp_dir()
{
    char dir[] = "/tmp/vesk_conformance_XXXXXX";
    return mkdtemp(dir) ? dir : "";
}

bool write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// Custom matrices, every list different and none symmetric (a transposed list shows), with a
// comment, a chroma name followed by "U" and comma separators; the inter 8x8 list is the default.
const std::string kMatrixFile = "# matrices of the conformance matrix\n"
                                "INTRA4X4_LUMA =\n 16,18,22,30\n 17,21,27,35\n 20,26,33,41\n 24,31,39,48\n"
                                "INTRA4X4_CHROMAU =\n 16,20,24,28\n 18,22,26,30\n 20,24,28,32\n 22,26,30,34\n"
                                "INTER4X4_LUMA =\n 18,20,23,28\n 19,22,26,31\n 21,25,29,34\n 24,28,33,38\n"
                                "INTER4X4_CHROMAU =\n 17,19,23,27\n 20,22,26,30\n 23,25,29,33\n 26,28,32,36\n"
                                "INTRA8X8_LUMA =\n"
                                " 16 17 18 20 22 25 28 31\n 17 18 20 22 25 28 31 34\n 19 20 22 25 28 31 34 37\n"
                                " 21 23 25 28 31 34 37 40\n 24 26 28 31 34 37 40 43\n 27 29 31 34 37 40 43 46\n"
                                " 30 32 34 37 40 43 46 49\n 33 35 37 40 43 46 49 52\n"
                                "INTER8X8_LUMA =\n 0\n";

// Rewrites a stream of 4-byte size-prefixed NAL units with start codes in place of the sizes
// (the decoder reads Annex B); false when the sizes do not walk exactly to the end.
bool size_prefixed_to_annexb(const std::string &path)
{
    std::vector<uint8_t> in;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        int c;
        while ((c = fgetc(f)) != EOF)
            in.push_back((uint8_t)c);
        fclose(f);
    }
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i + 4 <= in.size()) {
        const size_t n = (size_t)in[i] << 24 | (size_t)in[i + 1] << 16 | (size_t)in[i + 2] << 8 | in[i + 3];
        i += 4;
        if (n == 0 || n > in.size() - i)
            return false;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), in.begin() + (long)i, in.begin() + (long)(i + n));
        i += n;
    }
    return i == in.size() && !in.empty() && write_file(path, std::string(out.begin(), out.end()));
}

// Encodes the case into dir/out.264 with the dump in dir/recon.yuv; false with a message on failure.
// A case with pass 2 is encoded twice, a first pass with the same options writing the statistics
// (dir/stats.log) that the second reads.
::testing::AssertionResult encode_case(const matrix_case_t &tc, const std::string &dir, int *frames_out,
                                       const std::function<void(vesk_encoder_t *)> &after_open = nullptr,
                                       std::vector<std::string> *log_lines = nullptr)
{
    const auto pass = std::find_if(tc.options.begin(), tc.options.end(), [](const auto &o) { return !strcmp(o.first, "pass"); });
    if (pass != tc.options.end() && !strcmp(pass->second, "2") &&
        std::none_of(tc.options.begin(), tc.options.end(), [](const auto &o) { return !strcmp(o.first, "stats"); })) {
        const std::string stats = dir + "/stats.log";
        matrix_case_t first = tc, second = tc;
        first.options[(size_t)(pass - tc.options.begin())].second = "1";
        first.options.push_back({"stats", stats.c_str()});
        second.options.push_back({"stats", stats.c_str()});
        int coded = 0;
        if (::testing::AssertionResult r = encode_case(first, dir, &coded); !r)
            return r << " (first pass)";
        return encode_case(second, dir, frames_out, after_open, log_lines);
    }
    frames_t frames;
    if (!read_clip(tc.clip, tc.frames, &frames))
        return ::testing::AssertionFailure() << "cannot read " << tc.clip.name;

    const std::string stream = dir + "/out.264", recon = dir + "/recon.yuv";
    // Options the parameter set takes otherwise: a preset and tuning (applied first), a profile
    // (applied last) and a matrix file (written into dir under the given name).
    const char *preset = nullptr, *tune = nullptr, *profile = nullptr;
    std::string cqmfile;
    for (const auto &[name, value] : tc.options) {
        if (!strcmp(name, "preset"))
            preset = value;
        else if (!strcmp(name, "tune"))
            tune = value;
        else if (!strcmp(name, "profile"))
            profile = value;
        else if (!strcmp(name, "cqmfile"))
            cqmfile = dir + "/" + value;
    }
    vesk_param_t param;
    if (vesk_param_default_preset(&param, preset, tune) != 0)
        return ::testing::AssertionFailure() << "preset " << (preset ? preset : "-") << " tune " << (tune ? tune : "-");
    struct text_owner_t // frees the by-name parser's copies of the matrix and statistics file names and zones
    {
        vesk_param_t *p;
        bool stats = false; // the names are the parser's only once it took "stats"
        ~text_owner_t()
        {
            free(p->cqmfile);
            free(p->rc.zones);
            if (stats) {
                free(p->rc.psz_stat_in);
                free(p->rc.psz_stat_out);
            }
        }
    } text_owner{&param};
    param.width = tc.clip.width;
    param.height = tc.clip.height;
    param.fps_num = 30;
    param.fps_den = 1;
    param.rc.rc_method = VESK_RC_CQP;
    param.rc.qp = 26;
    param.log = VESK_LOG_ERROR;
    if (log_lines) {
        param.log = VESK_LOG_DEBUG;
        param.log_private = log_lines;
        param.log_callback = [](void *priv, int, const char *fmt, va_list arg) {
            char buf[512];
            vsnprintf(buf, sizeof(buf), fmt, arg);
            static_cast<std::vector<std::string> *>(priv)->push_back(buf);
        };
    }
    for (const auto &[name, value] : tc.options) {
        if (!strcmp(name, "preset") || !strcmp(name, "tune") || !strcmp(name, "profile"))
            continue;
        if (!strcmp(name, "cqmfile")) {
            if (!write_file(cqmfile, kMatrixFile))
                return ::testing::AssertionFailure() << "cannot write " << cqmfile;
            if (vesk_param_parse(&param, name, cqmfile.c_str()) != 0)
                return ::testing::AssertionFailure() << "option " << name;
            continue;
        }
        if (vesk_param_parse(&param, name, value) != 0)
            return ::testing::AssertionFailure() << "option " << name << "=" << value;
        text_owner.stats |= !strcmp(name, "stats");
    }
    if (vesk_param_apply_profile(&param, profile) != 0)
        return ::testing::AssertionFailure() << "profile " << profile;
    std::string dump = recon;
    param.dump_yuv = dump.data();

    vesk_encoder_t *h = vesk_encoder_open(&param);
    if (!h)
        return ::testing::AssertionFailure() << "open failed";
    if (after_open)
        after_open(h);
    FILE *out = fopen(stream.c_str(), "wb");
    vesk_picture_t pic, pic_out;
    vesk_picture_init(&pic);
    vesk_picture_init(&pic_out);
    pic.img.i_csp = VESK_CSP_I420;
    pic.img.i_plane = 3;
    const int w = tc.clip.width, hgt = tc.clip.height;
    pic.img.i_stride[0] = w;
    pic.img.i_stride[1] = pic.img.i_stride[2] = w / 2;
    int coded = 0;
    bool failed = false;
    auto take = [&](int size, vesk_nal_t *nal, int n) {
        if (size < 0) {
            failed = true;
            return;
        }
        if (size > 0) {
            coded++;
            for (int i = 0; i < n; i++)
                fwrite(nal[i].p_payload, 1, (size_t)nal[i].i_payload, out);
        }
    };
    {
        vesk_nal_t *nal;
        int n;
        const int size = vesk_encoder_headers(h, &nal, &n);
        if (size < 0)
            failed = true;
        for (int i = 0; i < n && size > 0; i++)
            fwrite(nal[i].p_payload, 1, (size_t)nal[i].i_payload, out);
    }
    for (size_t i = 0; i < frames.size() && !failed; i++) {
        pic.img.plane[0] = frames[i].data();
        pic.img.plane[1] = frames[i].data() + w * hgt;
        pic.img.plane[2] = frames[i].data() + w * hgt * 5 / 4;
        pic.i_pts = (int64_t)i;
        vesk_nal_t *nal;
        int n;
        const int size = vesk_encoder_encode(h, &nal, &n, &pic, &pic_out);
        take(size, nal, n);
    }
    while (!failed && vesk_encoder_delayed_frames(h) > 0) {
        vesk_nal_t *nal;
        int n;
        const int size = vesk_encoder_encode(h, &nal, &n, nullptr, &pic_out);
        take(size, nal, n);
    }
    vesk_encoder_close(h);
    fclose(out);
    if (failed)
        return ::testing::AssertionFailure() << "encode failed";
    if (!param.annexb && !size_prefixed_to_annexb(stream))
        return ::testing::AssertionFailure() << "the size prefixes do not tile the stream";
    *frames_out = coded;
    return ::testing::AssertionSuccess();
}

const std::vector<matrix_case_t> &matrix()
{
    static const std::vector<matrix_case_t> cases = {
        {"cavlc", foreman, 3, {{"cabac", "0"}, {"bframes", "0"}}},
        {"cabac", foreman, 3, {{"cabac", "1"}, {"bframes", "0"}}},
        {"cavlc_mobile", mobile, 2, {{"cabac", "0"}, {"bframes", "0"}}},
        {"cavlc_odd_size", odd_size, 3, {{"cabac", "0"}, {"bframes", "0"}}},
        {"slice_max_size_1500_cavlc", foreman, 2, {{"slice-max-size", "1500"}, {"cabac", "0"}, {"bframes", "0"}}},
        {"cabac_mobile", mobile, 2, {{"bframes", "0"}}},
        {"cabac_odd_size", odd_size, 3, {{"cabac", "1"}, {"bframes", "0"}}},
        {"no_deblock", foreman, 2, {{"deblock", "0"}, {"bframes", "0"}}},
        {"deblock_offsets_plus6", foreman, 2, {{"deblock", "6:6"}, {"bframes", "0"}}},
        {"deblock_offsets_minus6", foreman, 2, {{"deblock", "-6:-6"}, {"bframes", "0"}}},
        {"qp1", foreman, 2, {{"qp", "1"}, {"bframes", "0"}}},
        {"qp51", foreman, 2, {{"qp", "51"}, {"bframes", "0"}}},
        {"chroma_qp_plus12", foreman, 2, {{"chroma-qp-offset", "12"}, {"bframes", "0"}}},
        {"chroma_qp_minus12", foreman, 2, {{"chroma-qp-offset", "-12"}, {"bframes", "0"}}},
        {"slices_4", foreman, 2, {{"slices", "4"}, {"bframes", "0"}}},
        {"slice_max_mbs_100", foreman, 2, {{"slice-max-mbs", "100"}, {"bframes", "0"}}},
        {"slice_max_size_1500_cabac", foreman, 2, {{"slice-max-size", "1500"}, {"bframes", "0"}}},
        {"repeat_headers_aud", foreman, 3, {{"repeat-headers", "1"}, {"aud", "1"}, {"bframes", "0"}}},
        {"cabac_idc_1_no8x8", foreman, 3, {{"cabac-idc", "1"}, {"8x8dct", "0"}, {"bframes", "0"}}},
        {"cabac_idc_2", mobile, 3, {{"cabac-idc", "2"}, {"bframes", "0"}}},
        {"cabac_idc_2_bframes", foreman, 5, {{"cabac-idc", "2"}, {"bframes", "2"}}},
        {"lossless_qp0", foreman, 2, {{"qp", "0"}, {"bframes", "0"}}},
        {"no_8x8dct", foreman, 3, {{"8x8dct", "0"}, {"bframes", "0"}}},
        {"intra_refresh", foreman, 4, {{"intra-refresh", "1"}, {"keyint", "3"}, {"bframes", "0"}}},
        {"trellis_1", foreman, 3, {{"trellis", "1"}}},
        {"trellis_2", foreman, 3, {{"trellis", "2"}}},
        {"trellis_2_cavlc", foreman, 3, {{"trellis", "2"}, {"cabac", "0"}}},
        {"trellis_2_psy", mobile, 3, {{"trellis", "2"}, {"psy-rd", "1.0:0.5"}}},
        {"trellis_1_psy_cavlc", mobile, 3, {{"trellis", "1"}, {"psy-rd", "1.0:0.5"}, {"cabac", "0"}}},
        {"trellis_2_jvt_matrices", foreman, 3, {{"trellis", "2"}, {"cqm", "jvt"}, {"qpmin", "6"}}},
        {"keyint_1", foreman, 3, {{"keyint", "1"}}},
        {"bframes_3", foreman, 6, {{"bframes", "3"}}},
        {"frame_threads_4", foreman, 6, {{"threads", "4"}, {"bframes", "0"}}},
        {"sliced_threads_4", foreman, 3, {{"threads", "4"}, {"sliced-threads", "1"}, {"bframes", "0"}}},
        {"sliced_threads_4_bframes", mobile, 6, {{"threads", "4"}, {"sliced-threads", "1"}, {"bframes", "3"}}},
        // CABAC init table 1 with the 8x8 transform in P and B slices
        {"cabac_idc_1_8x8_bframes", foreman, 5, {{"cabac-idc", "1"}, {"8x8dct", "1"}, {"bframes", "2"}}},
        {"cabac_idc_1_8x8_bframes_mobile", mobile, 5, {{"cabac-idc", "1"}, {"8x8dct", "1"}, {"bframes", "2"}}},
        // Field residual contexts of the three CABAC init tables (interlaced P slices: every macroblock a field pair)
        {"cabac_idc_0_field", foreman, 3, {{"interlaced", "1"}, {"cabac-idc", "0"}, {"bframes", "0"}}},
        {"cabac_idc_1_field", mobile, 3, {{"interlaced", "1"}, {"cabac-idc", "1"}, {"bframes", "0"}}},
        {"cabac_idc_2_field", foreman, 3, {{"interlaced", "1"}, {"cabac-idc", "2"}, {"bframes", "0"}}},
        // B analysis: 8x8, 16x8 and 8x16 partitions and the direct modes on B-heavy runs.
        {"b_partitions_rd_refine", foreman, 7, {{"bframes", "3"}, {"b-adapt", "0"}, {"subme", "9"}}},
        {"b_partitions_cavlc", mobile, 5, {{"bframes", "3"}, {"b-adapt", "0"}, {"cabac", "0"}}},
        {"b_partitions_no_rd", mobile, 5, {{"bframes", "3"}, {"b-adapt", "0"}, {"subme", "5"}}},
        {"b_partitions_refs_weightb", mobile, 6, {{"bframes", "2"}, {"ref", "3"}, {"weightb", "1"}, {"subme", "8"}}},
        {"b_direct_temporal", foreman, 7, {{"bframes", "3"}, {"b-adapt", "0"}, {"direct", "temporal"}}},
        {"b_direct_spatial_fast_skip", foreman, 7, {{"bframes", "3"}, {"b-adapt", "0"}, {"direct", "spatial"}, {"subme", "4"}}},
        {"b_direct_auto", foreman, 9, {{"bframes", "2"}, {"b-adapt", "0"}, {"direct", "auto"}}},
        {"b_interlaced_frame_threads", foreman, 12, {{"tff", "1"}, {"threads", "8"}, {"bframes", "3"}, {"b-adapt", "0"}}},
        // Inter coding: B runs and pyramids, direct modes, weighted prediction on a fade, references,
        // sub-pel levels and searches, B decisions, open GOP, frame threads on fast motion.
        {"bframes_0_ref_1", foreman, 4, {{"bframes", "0"}, {"ref", "1"}, {"mixed-refs", "1"}, {"subme", "5"}}},
        {"bframes_3_pyramid_none_direct_spatial", foreman, 9,
         {{"bframes", "3"}, {"b-adapt", "0"}, {"b-pyramid", "none"}, {"direct", "spatial"}, {"subme", "6"}}},
        {"bframes_3_pyramid_strict_direct_temporal", mobile, 9,
         {{"bframes", "3"}, {"b-adapt", "0"}, {"b-pyramid", "strict"}, {"direct", "temporal"}, {"subme", "8"}}},
        {"bframes_3_pyramid_normal_direct_auto_cavlc", foreman, 9,
         {{"bframes", "3"}, {"b-adapt", "0"}, {"b-pyramid", "normal"}, {"direct", "auto"}, {"cabac", "0"}}},
        {"bframes_16_pyramid_none_direct_temporal", foreman, 18,
         {{"bframes", "16"}, {"b-adapt", "0"}, {"b-pyramid", "none"}, {"direct", "temporal"}, {"subme", "1"}}},
        {"bframes_16_pyramid_strict_direct_auto", foreman, 18,
         {{"bframes", "16"}, {"b-adapt", "0"}, {"b-pyramid", "strict"}, {"direct", "auto"}, {"subme", "2"}}},
        {"bframes_16_pyramid_normal_direct_spatial", mobile, 18,
         {{"bframes", "16"}, {"b-adapt", "0"}, {"b-pyramid", "normal"}, {"direct", "spatial"}, {"subme", "3"}}},
        {"b_adapt_1", foreman, 12, {{"bframes", "16"}, {"b-adapt", "1"}, {"subme", "4"}}},
        {"b_adapt_2", mobile, 10, {{"bframes", "3"}, {"b-adapt", "2"}, {"subme", "9"}}},
        {"fade_weightp_0", fade, 8, {{"weightp", "0"}, {"bframes", "0"}}},
        {"fade_weightp_1_weightb", fade, 8, {{"weightp", "1"}, {"bframes", "2"}, {"weightb", "1"}, {"b-adapt", "0"}}},
        {"fade_weightp_2_cavlc", fade, 8, {{"weightp", "2"}, {"ref", "3"}, {"bframes", "0"}, {"cabac", "0"}}},
        {"ref_16_mixed_refs_p4x4", foreman, 18,
         {{"ref", "16"}, {"mixed-refs", "1"}, {"partitions", "all"}, {"bframes", "0"}, {"weightp", "2"}}},
        {"ref_16_mixed_refs_p4x4_bframes_cavlc", mobile, 18,
         {{"ref", "16"}, {"mixed-refs", "1"}, {"partitions", "all"}, {"bframes", "2"}, {"b-pyramid", "normal"},
          {"cabac", "0"}, {"subme", "7"}}},
        {"subme_0_me_dia", foreman, 4, {{"subme", "0"}, {"me", "dia"}, {"bframes", "1"}, {"b-adapt", "0"}}},
        {"me_hex_subme_10", mobile, 4, {{"me", "hex"}, {"subme", "10"}, {"bframes", "1"}, {"b-adapt", "0"}}},
        {"me_umh_merange_32", foreman, 4, {{"me", "umh"}, {"merange", "32"}, {"bframes", "1"}, {"b-adapt", "0"}}},
        {"me_esa", mobile, 3, {{"me", "esa"}, {"bframes", "1"}, {"b-adapt", "0"}, {"ref", "2"}}},
        {"me_tesa_p4x4", foreman, 3, {{"me", "tesa"}, {"partitions", "all"}, {"bframes", "1"}, {"b-adapt", "0"}}},
        // Open GOPs with B frames shown before a recovery-point I frame and coded after it (I BBB I
        // BBB I, I BBPB I BBP I); without scene cuts, whose analysis ends each run before a keyframe with a P.
        {"open_gop_normal", foreman, 12,
         {{"open-gop", "normal"}, {"keyint", "4"}, {"bframes", "3"}, {"b-adapt", "0"}, {"b-pyramid", "normal"},
          {"scenecut", "0"}}},
        {"open_gop_bluray", mobile, 10,
         {{"open-gop", "bluray"}, {"keyint", "5"}, {"bframes", "2"}, {"b-adapt", "0"}, {"scenecut", "0"}}},
        {"frame_threads_4_mobile", mobile, 10, {{"threads", "4"}, {"bframes", "2"}, {"me", "umh"}, {"ref", "3"}}},
        {"frame_threads_4_fast_pan", pan, 8,
         {{"threads", "4"}, {"bframes", "3"}, {"b-adapt", "0"}, {"direct", "temporal"}, {"weightp", "2"}}},
        {"frame_threads_4_fast_pan_nondeterministic", pan, 8,
         {{"threads", "4"}, {"bframes", "0"}, {"deterministic", "0"}, {"me", "umh"}, {"merange", "48"},
          {"fast-pskip", "0"}}},
        // P analysis: sub-8x8 partitions, mixed references, weighted duplicates, fast skip, SA8D transform size.
        {"p4x4_cabac", foreman, 3, {{"partitions", "p8x8,p4x4,b8x8,i8x8,i4x4"}, {"bframes", "0"}}},
        {"p4x4_cavlc_subme9", mobile, 3,
         {{"partitions", "p8x8,p4x4,b8x8,i8x8,i4x4"}, {"cabac", "0"}, {"subme", "9"}, {"bframes", "0"}}},
        {"p4x4_subme5", foreman, 3, {{"partitions", "all"}, {"subme", "5"}, {"bframes", "0"}}},
        {"mixed_refs_ref4", foreman, 6, {{"ref", "4"}, {"mixed-refs", "1"}, {"bframes", "0"}}},
        {"mixed_refs_ref16_cavlc", mobile, 6, {{"ref", "16"}, {"mixed-refs", "1"}, {"cabac", "0"}, {"bframes", "0"}}},
        {"no_mixed_refs_ref4", foreman, 4, {{"ref", "4"}, {"mixed-refs", "0"}, {"bframes", "0"}}},
        {"weightp2_duplicates_p4x4", foreman, 4, {{"weightp", "2"}, {"ref", "3"}, {"partitions", "all"}, {"bframes", "0"}}},
        {"weightp2_duplicates_sliced", mobile, 3,
         {{"weightp", "2"}, {"ref", "3"}, {"threads", "4"}, {"sliced-threads", "1"}, {"bframes", "0"}}},
        {"no_fast_pskip", foreman, 3, {{"fast-pskip", "0"}, {"bframes", "0"}}},
        {"fast_pskip_probe_subme2", foreman, 4, {{"fast-pskip", "1"}, {"subme", "2"}, {"bframes", "0"}}},
        {"transform_by_sa8d_bframes", foreman, 5, {{"subme", "4"}, {"bframes", "2"}}},
        {"frame_threads_p4x4_mixed_refs", mobile, 8, {{"threads", "4"}, {"ref", "4"}, {"partitions", "all"}, {"bframes", "0"}}},
        {"intra_refresh_forced_no_psy_cavlc", foreman, 6,
         {{"intra-refresh", "1"}, {"keyint", "4"}, {"psy", "0"}, {"cabac", "0"}, {"bframes", "0"}}},
        {"intra_refresh_forced_frame_threads", mobile, 6, {{"intra-refresh", "1"}, {"keyint", "5"}, {"threads", "3"}, {"bframes", "0"}}},
        // The refresh band's VBV cost on strongly lowered quantisers: inverse scales near 65535.
        {"intra_refresh_vbv_low_crf_aq", people, 5,
         {{"preset", "slow"}, {"tune", "film"}, {"intra-refresh", "1"}, {"crf", "5.3"}, {"vbv-maxrate", "1491"},
          {"vbv-bufsize", "1795"}, {"bframes", "3"}, {"aq-strength", "0.83"}, {"psy", "0"}, {"8x8dct", "0"},
          {"constrained-intra", "1"}}},
        // A refresh wave of five columns a frame: it runs past the right edge, and once it has
        // crossed the picture its band lies wholly beyond it.
        {"intra_refresh_vbv_wave_past_the_edge", people, 6,
         {{"preset", "superfast"}, {"intra-refresh", "1"}, {"keyint", "4"}, {"crf", "40"}, {"vbv-maxrate", "344"},
          {"vbv-bufsize", "139"}, {"b-adapt", "2"}}},
        // A second pass on frame threads with the weighted duplicates of the first pass's reference
        // order: the duplicates move behind other references, weights and all.
        {"two_pass_weightp_2_frame_threads", mobile, 8, {{"pass", "2"}, {"bitrate", "600"}, {"weightp", "2"}, {"threads", "2"}}},
        // Interlaced coding: both coders, both field orders, with and without B frames, on frame threads.
        {"interlaced_tff_cavlc", foreman, 3, {{"tff", "1"}, {"cabac", "0"}, {"bframes", "0"}}},
        {"interlaced_bff_cavlc_bframes", foreman, 5, {{"bff", "1"}, {"cabac", "0"}, {"bframes", "2"}, {"threads", "3"}}},
        {"interlaced_tff_cabac_bframes", mobile, 5, {{"tff", "1"}, {"bframes", "2"}, {"threads", "3"}}},
        {"interlaced_bff_cabac", foreman, 3, {{"bff", "1"}, {"bframes", "0"}}},
        {"interlaced_temporal_direct_odd_size", odd_size, 5, {{"tff", "1"}, {"bframes", "2"}, {"direct", "temporal"}, {"ref", "2"}}},
        {"interlaced_sliced_threads", foreman, 3, {{"tff", "1"}, {"threads", "4"}, {"sliced-threads", "1"}, {"bframes", "1"}}},
        {"interlaced_lossless_cavlc_odd_size", odd_size, 3, {{"tff", "1"}, {"qp", "0"}, {"cabac", "0"}}},
        {"interlaced_cabac_idc_1_bframes", mobile, 5, {{"tff", "1"}, {"cabac-idc", "1"}, {"bframes", "2"}, {"threads", "3"}}},
        {"interlaced_cabac_idc_2_pyramid_bff", foreman, 6, {{"bff", "1"}, {"cabac-idc", "2"}, {"bframes", "3"}, {"b-pyramid", "strict"}}},
        // A zone that codes frames 3 to 5 bottom field first between top-field-first references, with
        // B frames on both sides of each change: every picture keeps the field POCs it was coded with.
        {"interlaced_zone_flips_field_order", foreman, 9, {{"tff", "1"}, {"zones", "3,5,bff=1"}}},
        // Field references: twice the frame references, up to 32 indices.
        {"interlaced_ref_16_bff", foreman, 10, {{"preset", "ultrafast"}, {"ref", "16"}, {"bff", "1"}}},
        {"sliced_threads_short_picture", odd_size, 3, {{"threads", "4"}, {"sliced-threads", "1"}}},
        // Profiles, size-prefixed output, a matrix file, every preset and every tuning.
        {"profile_baseline", foreman, 3, {{"profile", "baseline"}}},
        {"profile_main", foreman, 5, {{"profile", "main"}}},
        {"profile_high", mobile, 5, {{"profile", "high"}, {"8x8dct", "1"}}},
        {"annexb_off", foreman, 3, {{"annexb", "0"}, {"bframes", "0"}}},
        {"annexb_off_slices_cavlc_bframes", foreman, 5, {{"annexb", "0"}, {"slices", "3"}, {"cabac", "0"}, {"bframes", "2"}}},
        {"cqmfile", foreman, 5, {{"cqmfile", "matrices.cfg"}, {"bframes", "2"}}},
        {"cqmfile_cavlc_trellis", mobile, 3, {{"cqmfile", "matrices.cfg"}, {"cabac", "0"}, {"trellis", "2"}}},
        {"preset_ultrafast", foreman, 4, {{"preset", "ultrafast"}}},
        {"preset_superfast", foreman, 4, {{"preset", "superfast"}}},
        {"preset_veryfast", foreman, 4, {{"preset", "veryfast"}}},
        {"preset_faster", foreman, 4, {{"preset", "faster"}}},
        {"preset_fast", foreman, 4, {{"preset", "fast"}}},
        {"preset_medium", foreman, 4, {{"preset", "medium"}}},
        {"preset_slow", foreman, 4, {{"preset", "slow"}}},
        {"preset_slower", mobile, 4, {{"preset", "slower"}}},
        {"preset_veryslow", mobile, 4, {{"preset", "veryslow"}}},
        {"preset_placebo", mobile, 3, {{"preset", "placebo"}}},
        {"tune_film", foreman, 4, {{"tune", "film"}}},
        {"tune_animation", foreman, 4, {{"tune", "animation"}}},
        {"tune_grain", mobile, 4, {{"tune", "grain"}}},
        {"tune_stillimage", odd_size, 4, {{"tune", "stillimage"}}},
        {"tune_psnr", foreman, 4, {{"tune", "psnr"}}},
        {"tune_ssim", foreman, 4, {{"tune", "ssim"}}},
        {"tune_fastdecode", mobile, 4, {{"tune", "fastdecode"}}},
        {"tune_zerolatency", foreman, 4, {{"tune", "zerolatency"}, {"threads", "4"}}},
        {"tune_zerolatency_ultrafast", foreman, 4, {{"preset", "ultrafast"}, {"tune", "zerolatency"}}},
    };
    return cases;
}

// One test per row, so that the rows run in parallel and a failing row stops no other.
class ConformanceMatrix : public ::testing::TestWithParam<matrix_case_t>
{
};

void PrintTo(const matrix_case_t &tc, std::ostream *os) { *os << tc.label; }

TEST_P(ConformanceMatrix, DecodedStreamEqualsReconstruction)
{
    const std::string vcheck = VESK_TOOLS_DIR "/vcheck";
    if (access(vcheck.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no conformance tool in this build";
    const matrix_case_t &tc = GetParam();
    // VESK_MATRIX=threaded (the ThreadSanitizer run) keeps the cases that name a thread count.
    const char *set = getenv("VESK_MATRIX");
    if (set && !strcmp(set, "threaded") &&
        std::none_of(tc.options.begin(), tc.options.end(), [](const auto &o) { return !strcmp(o.first, "threads"); }))
        GTEST_SKIP() << "not a threaded case";
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    int coded = 0;
    ASSERT_TRUE(encode_case(tc, dir, &coded));
    EXPECT_EQ(coded, tc.frames);
    std::string out;
    const int rc = run_program({vcheck, "--recon", dir + "/recon.yuv", dir + "/out.264"}, &out);
    EXPECT_EQ(rc, 0) << out;
    for (const auto &[name, value] : tc.options) {
        if (!strcmp(name, "qp") && !strcmp(value, "0")) {
            // Lossless: the decoded pictures are the source's.
            std::vector<std::string> args{vcheck, "--ref", std::string(VESK_MEDIA_DIR) + "/" + tc.clip.name};
            if (!tc.clip.y4m)
                args.insert(args.end(), {"--size", std::to_string(tc.clip.width) + "x" + std::to_string(tc.clip.height)});
            args.insert(args.end(), {"--frames", std::to_string(tc.frames), dir + "/out.264"});
            std::string ref;
            EXPECT_EQ(run_program(args, &ref), 0) << ref;
            EXPECT_NE(ref.find("average frames=" + std::to_string(tc.frames) + " psnr_y=inf psnr_u=inf psnr_v=inf"),
                      std::string::npos)
                << ref;
        }
        if (strcmp(name, "profile"))
            continue;
        const std::map<std::string, std::string> idc{{"baseline", "66"}, {"main", "77"}, {"high", "100"}};
        std::string info;
        EXPECT_EQ(run_program({vcheck, "--info", dir + "/out.264"}, &info), 0) << info;
        EXPECT_NE(info.find(" profile_idc=" + idc.at(value) + " "), std::string::npos) << info;
    }
    std::string ignored;
    run_program({"rm", "-rf", dir}, &ignored);
}

INSTANTIATE_TEST_SUITE_P(Rows, ConformanceMatrix, ::testing::ValuesIn(matrix()),
                         [](const ::testing::TestParamInfo<matrix_case_t> &info) { return std::string(info.param.label); });

// Decodes dir/out.264 and compares it with dir/recon.yuv.
::testing::AssertionResult decodes_to_recon(const std::string &dir)
{
    std::string out;
    const int rc = run_program({VESK_TOOLS_DIR "/vcheck", "--recon", dir + "/recon.yuv", dir + "/out.264"}, &out);
    if (rc != 0)
        return ::testing::AssertionFailure() << out;
    return ::testing::AssertionSuccess();
}

std::vector<uint8_t> file_bytes(const std::string &path)
{
    std::vector<uint8_t> v;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return v;
    int c;
    while ((c = fgetc(f)) != EOF)
        v.push_back((uint8_t)c);
    fclose(f);
    return v;
}

// The fade rows test weighted prediction only if the fade is found: with weightp 1 and 2 every P
// frame of the fade is weighted, and the fade costs far fewer bits than without weights.
TEST(Conformance, FadeIsCodedWithWeightedPrediction)
{
    std::map<std::string, size_t> bytes;
    for (const char *weightp : {"0", "1", "2"}) {
        SCOPED_TRACE(weightp);
        const matrix_case_t tc{"fade", fade, 8, {{"weightp", weightp}, {"bframes", "0"}}};
        const std::string dir = temp_dir();
        int coded = 0;
        std::vector<std::string> log;
        ASSERT_TRUE(encode_case(tc, dir, &coded, nullptr, &log));
        bytes[weightp] = file_bytes(dir + "/out.264").size();
        double luma = -1;
        for (const std::string &line : log)
            if (const char *p = strstr(line.c_str(), "Weighted P-Frames: Y:"))
                luma = atof(p + strlen("Weighted P-Frames: Y:"));
        if (*weightp != '0') {
            EXPECT_EQ(luma, 100.0);
        }
        std::string ignored;
        run_program({"rm", "-rf", dir}, &ignored);
    }
    EXPECT_LT(bytes["1"] * 3 / 2, bytes["0"]);
    EXPECT_LT(bytes["2"] * 3 / 2, bytes["0"]);
}

// A payload buffer far too small for a frame at QP 1 grows while the slices are written (both
// entropy coders), and the NAL units written before a growth still decode.
TEST(Conformance, PayloadBufferGrowsWhileWriting)
{
    if (access(VESK_TOOLS_DIR "/vcheck", X_OK) != 0)
        GTEST_SKIP() << "no conformance tool in this build";
    for (const char *cabac : {"0", "1"}) {
        SCOPED_TRACE(cabac);
        const matrix_case_t tc{"growth", foreman, 2, {{"qp", "1"}, {"cabac", cabac}, {"bframes", "0"}, {"slices", "3"}}};
        const std::string dir = temp_dir();
        int coded = 0;
        ASSERT_TRUE(encode_case(tc, dir, &coded, [](vesk_encoder_t *h) {
            vesk_free(h->out.p_bitstream);
            h->out.i_bitstream = 8192;
            h->out.p_bitstream = (uint8_t *)vesk_malloc(h->out.i_bitstream + VESK_NAL_ESCAPE_SLACK);
        }));
        EXPECT_EQ(coded, tc.frames);
        EXPECT_TRUE(decodes_to_recon(dir));
        std::string ignored;
        run_program({"rm", "-rf", dir}, &ignored);
    }
}

// The PSNR (three planes) and SSIM of every frame as the library reports them agree with the
// conformance tool's own measurement of the decoded stream against the source to 0.01 dB (SSIM in
// dB: -10 log10(1 - ssim)): B frames on frame threads, a size that is not a multiple of 16, field
// macroblocks, whose rows the row filter measures in pairs, and slice-thread bands, whose borders
// are measured after the join.
TEST(Conformance, QualityStatisticsAgreeWithTheDecoder)
{
    if (access(VESK_TOOLS_DIR "/vcheck", X_OK) != 0)
        GTEST_SKIP() << "no conformance tool in this build";
    const matrix_case_t cases[] = {
        {"foreman_bframes", foreman, 6, {{"bframes", "2"}, {"psnr", "1"}, {"ssim", "1"}, {"threads", "3"}}},
        {"odd_size", odd_size, 4, {{"psnr", "1"}, {"ssim", "1"}, {"qp", "34"}}},
        {"mobile_interlaced", mobile, 4, {{"tff", "1"}, {"psnr", "1"}, {"ssim", "1"}, {"qp", "30"}}},
        {"sliced_threads", foreman, 3, {{"threads", "4"}, {"sliced-threads", "1"}, {"psnr", "1"}, {"ssim", "1"}}},
        {"sliced_threads_interlaced_odd_size", odd_size, 3, {{"threads", "2"}, {"sliced-threads", "1"}, {"bff", "1"}, {"psnr", "1"}, {"ssim", "1"}}},
    };
    auto ssim_db = [](double ssim) { return -10 * std::log10(1 - ssim); };
    for (const matrix_case_t &tc : cases) {
        SCOPED_TRACE(tc.label);
        const std::string dir = temp_dir();
        int coded = 0;
        std::vector<std::string> log;
        ASSERT_TRUE(encode_case(tc, dir, &coded, nullptr, &log));
        std::map<int, std::vector<double>> lib; // frame -> PSNR Y, U, V, SSIM
        for (const std::string &line : log) {
            int frame;
            double y, u, v, ssim;
            const char *p = strstr(line.c_str(), "frame=");
            const char *q = strstr(line.c_str(), "PSNR Y:");
            const char *r = strstr(line.c_str(), "SSIM Y:");
            if (p && q && r && sscanf(p, "frame=%d", &frame) == 1 &&
                sscanf(q, "PSNR Y:%lf U:%lf V:%lf", &y, &u, &v) == 3 && sscanf(r, "SSIM Y:%lf", &ssim) == 1)
                lib[frame] = {y, u, v, ssim};
        }
        ASSERT_EQ((int)lib.size(), tc.frames);
        std::vector<std::string> args{VESK_TOOLS_DIR "/vcheck", "--ref", std::string(VESK_MEDIA_DIR) + "/" + tc.clip.name};
        if (!tc.clip.y4m)
            args.insert(args.end(), {"--size", std::to_string(tc.clip.width) + "x" + std::to_string(tc.clip.height)});
        args.insert(args.end(), {"--frames", std::to_string(tc.frames), dir + "/out.264"});
        std::string out;
        ASSERT_EQ(run_program(args, &out), 0) << out;
        int checked = 0;
        for (const char *p = out.c_str(); (p = strstr(p, "frame ")); p++) {
            int frame;
            double y, u, v, ssim;
            const char *q = strstr(p, "psnr_y=");
            const char *r = strstr(p, "ssim=");
            if (sscanf(p, "frame %d", &frame) != 1 || !q || !r ||
                sscanf(q, "psnr_y=%lf psnr_u=%lf psnr_v=%lf", &y, &u, &v) != 3 || sscanf(r, "ssim=%lf", &ssim) != 1)
                continue;
            SCOPED_TRACE(frame);
            ASSERT_TRUE(lib.count(frame));
            const std::vector<double> &l = lib[frame];
            EXPECT_NEAR(l[0], y, 0.01);
            EXPECT_NEAR(l[1], u, 0.01);
            EXPECT_NEAR(l[2], v, 0.01);
            EXPECT_NEAR(ssim_db(l[3]), ssim_db(ssim), 0.01) << l[3] << " against " << ssim;
            checked++;
        }
        EXPECT_EQ(checked, tc.frames);
        // The close report's totals: the PSNR of the summed squared error of all planes and frames,
        // and the mean SSIM (equal frame durations).
        double global = -1, ssim_mean = -1, avg_psnr = -2, avg_ssim = -2;
        for (const std::string &line : log) {
            const char *g = strstr(line.c_str(), "Global:");
            if (strstr(line.c_str(), "PSNR Mean") && !strstr(line.c_str(), "frame ") && g)
                sscanf(g, "Global:%lf", &global);
            if (const char *m = strstr(line.c_str(), "SSIM Mean Y:"))
                sscanf(m, "SSIM Mean Y:%lf", &ssim_mean);
        }
        if (const char *a = strstr(out.c_str(), "average frames="))
            if (const char *q = strstr(a, " psnr="))
                sscanf(q, " psnr=%lf ssim=%lf", &avg_psnr, &avg_ssim);
        EXPECT_NEAR(global, avg_psnr, 0.01);
        EXPECT_NEAR(ssim_db(ssim_mean), ssim_db(avg_ssim), 0.01);
        std::string ignored;
        run_program({"rm", "-rf", dir}, &ignored);
    }
}

// The NAL units of an Annex B stream other than SEI (whose options text names the thread count).
std::vector<std::vector<uint8_t>> units_without_sei(const std::vector<uint8_t> &s)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= s.size(); i++)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)
            starts.push_back(i + 3);
    std::vector<std::vector<uint8_t>> units;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
        while (end > starts[k] && s[end - 1] == 0)
            end--;
        if ((s[starts[k]] & 31) != 6)
            units.emplace_back(s.begin() + (long)starts[k], s.begin() + (long)end);
    }
    return units;
}

// With a size limit every slice unit fits it (no macroblock of these frames is that large alone),
// and the stream still decodes to the reconstruction.
TEST(Conformance, SlicesKeepTheirSizeLimit)
{
    if (access(VESK_TOOLS_DIR "/vcheck", X_OK) != 0)
        GTEST_SKIP() << "no conformance tool in this build";
    for (const char *cabac : {"0", "1"}) {
        SCOPED_TRACE(cabac);
        const matrix_case_t tc{"size", foreman, 3, {{"slice-max-size", "700"}, {"cabac", cabac}, {"qp", "20"}}};
        const std::string dir = temp_dir();
        int coded = 0;
        ASSERT_TRUE(encode_case(tc, dir, &coded));
        int slices = 0;
        for (const auto &unit : units_without_sei(file_bytes(dir + "/out.264"))) {
            const int type = unit[0] & 31;
            if (type != 1 && type != 5)
                continue;
            slices++;
            EXPECT_LE(unit.size() + 4, 700u);
        }
        EXPECT_GT(slices, 3 * 4); // the limit really splits the frames
        EXPECT_TRUE(decodes_to_recon(dir));
        std::string ignored;
        run_program({"rm", "-rf", dir}, &ignored);
    }
}

// The same input and parameters give the same bytes with `deterministic`, whatever the thread
// timing: on one thread, on frame threads (with the lookahead thread and rate control handed from
// context to context) and on sliced threads, also under a VBV, whose plans and row quantisers then
// read no size estimate of a frame or band in flight and no reference row that may not be coded
// yet. Where nothing depends on the thread count (constant QP, vectors within the rows other
// threads guarantee) frame threads give the units of one thread.
TEST(Conformance, DeterministicOutput)
{
    struct det_case_t
    {
        matrix_case_t tc;
        bool same_as_one_thread;
    };
    const auto vbv = [](const char *maxrate, const char *bufsize) {
        return std::vector<std::pair<const char *, const char *>>{{"vbv-maxrate", maxrate}, {"vbv-bufsize", bufsize}};
    };
    const auto with = [](std::vector<std::pair<const char *, const char *>> a,
                         const std::vector<std::pair<const char *, const char *>> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<det_case_t> cases = {
        {{"cqp_frame_threads", foreman, 5, {{"threads", "4"}}}, true},
        {{"cqp_interlaced_frame_threads", mobile, 5, {{"threads", "3"}, {"tff", "1"}}}, true},
        {{"abr_mbtree_frame_threads", foreman, 10, {{"threads", "4"}, {"bitrate", "600"}}}, false},
        {{"crf_sliced_threads", mobile, 6, {{"threads", "4"}, {"sliced-threads", "1"}, {"crf", "24"}}}, false},
        {{"abr_vbv_frame_threads", foreman, 12, with({{"threads", "4"}, {"bitrate", "500"}}, vbv("500", "300"))}, false},
        {{"crf_vbv_bframes_frame_threads", mobile, 10,
          with({{"threads", "3"}, {"crf", "22"}, {"bframes", "3"}}, vbv("800", "400"))}, false},
        {{"abr_vbv_interlaced_frame_threads", mobile, 8, with({{"threads", "4"}, {"bitrate", "700"}, {"tff", "1"}},
                                                             vbv("700", "300"))}, false},
        {{"abr_vbv_sliced_threads", foreman, 8,
          with({{"threads", "4"}, {"sliced-threads", "1"}, {"bitrate", "500"}}, vbv("500", "300"))}, false},
    };
    // The matrix rows with a VBV on the automatic thread count.
    for (const char *label : {"intra_refresh_vbv_low_crf_aq", "intra_refresh_vbv_wave_past_the_edge"}) {
        const auto row = std::find_if(matrix().begin(), matrix().end(),
                                      [&](const matrix_case_t &tc) { return !strcmp(tc.label, label); });
        ASSERT_NE(row, matrix().end()) << label;
        cases.push_back({*row, false});
    }
    auto encode = [](matrix_case_t tc, const char *threads) {
        tc.options.push_back({"deterministic", "1"});
        if (threads)
            tc.options.push_back({"threads", threads});
        const std::string dir = temp_dir();
        int coded = 0;
        EXPECT_TRUE(encode_case(tc, dir, &coded));
        std::vector<uint8_t> bytes = file_bytes(dir + "/out.264");
        std::string ignored;
        run_program({"rm", "-rf", dir}, &ignored);
        return bytes;
    };
    for (const det_case_t &c : cases) {
        SCOPED_TRACE(c.tc.label);
        const std::vector<uint8_t> first = encode(c.tc, nullptr);
        ASSERT_FALSE(first.empty());
        // Thread timing varies from run to run: two more runs, to see it.
        EXPECT_EQ(first, encode(c.tc, nullptr));
        EXPECT_EQ(first, encode(c.tc, nullptr));
        if (c.same_as_one_thread) {
            EXPECT_EQ(units_without_sei(first), units_without_sei(encode(c.tc, "1")));
        }
    }
}

} // namespace
