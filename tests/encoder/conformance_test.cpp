// Conformance matrix: real clips encoded through the library with the reconstruction dump on,
// every stream decoded by the conformance tool, the decoded pictures equal to the dump bit for bit.
// Inter macroblocks are still coded as intra by the analysis.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/base.h"
#include "common/common.h"
#include "encoder/nal.h"
#include "tests/encoder/encode_fixture.h"
#include "vesk.h"

namespace {

struct clip_t
{
    const char *name;
    int width, height;
    bool y4m;
};

constexpr clip_t foreman{"foreman_cif_60f.y4m", 352, 288, true};
constexpr clip_t mobile{"mobile_cif_30f.y4m", 352, 288, true};
constexpr clip_t odd_size{"static_152x100_10f.yuv", 152, 100, false};

// Reads the first `count` frames of a clip as planar I420.
bool read_clip(const clip_t &clip, int count, std::vector<std::vector<uint8_t>> *frames)
{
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

// Encodes the case into dir/out.264 with the dump in dir/recon.yuv; false with a message on failure.
::testing::AssertionResult encode_case(const matrix_case_t &tc, const std::string &dir, int *frames_out,
                                       const std::function<void(vesk_encoder_t *)> &after_open = nullptr,
                                       std::vector<std::string> *log_lines = nullptr)
{
    std::vector<std::vector<uint8_t>> frames;
    if (!read_clip(tc.clip, tc.frames, &frames))
        return ::testing::AssertionFailure() << "cannot read " << tc.clip.name;

    const std::string stream = dir + "/out.264", recon = dir + "/recon.yuv";
    vesk_param_t param;
    vesk_param_default(&param);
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
    for (const auto &[name, value] : tc.options)
        if (vesk_param_parse(&param, name, value) != 0)
            return ::testing::AssertionFailure() << "option " << name << "=" << value;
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
    };
    return cases;
}

TEST(Conformance, DecodedStreamEqualsReconstruction)
{
    const std::string vcheck = VESK_TOOLS_DIR "/vcheck";
    if (access(vcheck.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no conformance tool in this build";
    for (const auto &tc : matrix()) {
        SCOPED_TRACE(tc.label);
        const std::string dir = temp_dir();
        ASSERT_FALSE(dir.empty());
        int coded = 0;
        ASSERT_TRUE(encode_case(tc, dir, &coded));
        EXPECT_EQ(coded, tc.frames);
        std::string out;
        const int rc = run_program({vcheck, "--recon", dir + "/recon.yuv", dir + "/out.264"}, &out);
        EXPECT_EQ(rc, 0) << out;
        std::string ignored;
        run_program({"rm", "-rf", dir}, &ignored);
    }
}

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

// The PSNR of every frame as the library reports it agrees with the conformance tool's own
// measurement of the decoded stream against the source, B frames included. (The SSIM is taken too,
// but the two SSIM measures differ in their windows, so only its presence is checked.)
TEST(Conformance, QualityStatisticsAgreeWithTheDecoder)
{
    if (access(VESK_TOOLS_DIR "/vcheck", X_OK) != 0)
        GTEST_SKIP() << "no conformance tool in this build";
    const matrix_case_t tc{"quality", foreman, 6, {{"bframes", "2"}, {"psnr", "1"}, {"ssim", "1"}}};
    const std::string dir = temp_dir();
    int coded = 0;
    std::vector<std::string> log;
    ASSERT_TRUE(encode_case(tc, dir, &coded, nullptr, &log));
    std::map<int, std::pair<double, double>> lib; // frame -> (PSNR Y, SSIM Y)
    for (const std::string &line : log) {
        int frame;
        double y, u, v, ssim;
        const char *p = strstr(line.c_str(), "frame=");
        const char *q = strstr(line.c_str(), "PSNR Y:");
        const char *r = strstr(line.c_str(), "SSIM Y:");
        if (p && q && r && sscanf(p, "frame=%d", &frame) == 1 && sscanf(q, "PSNR Y:%lf U:%lf V:%lf", &y, &u, &v) == 3 &&
            sscanf(r, "SSIM Y:%lf", &ssim) == 1)
            lib[frame] = {y, ssim};
    }
    ASSERT_EQ((int)lib.size(), tc.frames);
    std::string out;
    ASSERT_EQ(run_program({VESK_TOOLS_DIR "/vcheck", "--ref", std::string(VESK_MEDIA_DIR) + "/" + tc.clip.name, "--frames",
                   std::to_string(tc.frames), dir + "/out.264"},
                  &out),
              0)
        << out;
    int checked = 0;
    for (const char *p = out.c_str(); (p = strstr(p, "frame ")); p++) {
        int frame;
        double y, ssim;
        const char *q = strstr(p, "psnr_y=");
        const char *r = strstr(p, "ssim=");
        if (sscanf(p, "frame %d", &frame) != 1 || !q || !r || sscanf(q, "psnr_y=%lf", &y) != 1 ||
            sscanf(r, "ssim=%lf", &ssim) != 1)
            continue;
        SCOPED_TRACE(frame);
        ASSERT_TRUE(lib.count(frame));
        EXPECT_NEAR(lib[frame].first, y, 0.01);
        EXPECT_GT(lib[frame].second, 0.9);
        checked++;
    }
    EXPECT_EQ(checked, tc.frames);
    std::string ignored;
    run_program({"rm", "-rf", dir}, &ignored);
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

// The same input and parameters give the same bytes, and four frame threads with `deterministic`
// give the units of one thread.
TEST(Conformance, DeterministicOutput)
{
    std::vector<std::vector<uint8_t>> streams;
    for (const char *threads : {"1", "1", "4"}) {
        const matrix_case_t tc{"det", foreman, 5, {{"threads", threads}, {"deterministic", "1"}}};
        const std::string dir = temp_dir();
        int coded = 0;
        ASSERT_TRUE(encode_case(tc, dir, &coded));
        streams.push_back(file_bytes(dir + "/out.264"));
        std::string ignored;
        run_program({"rm", "-rf", dir}, &ignored);
    }
    ASSERT_FALSE(streams[0].empty());
    EXPECT_EQ(streams[0], streams[1]);
    EXPECT_EQ(units_without_sei(streams[0]), units_without_sei(streams[2]));
}

} // namespace
