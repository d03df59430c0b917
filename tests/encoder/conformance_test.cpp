// Conformance matrix: real clips encoded through the library with the reconstruction dump on,
// every stream decoded by the conformance tool, the decoded pictures equal to the dump bit for bit.
// Inter macroblocks are still coded as intra by the analysis.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/common.h"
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

int run(const std::vector<std::string> &args, std::string *out)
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

// Encodes the case into dir/out.264 with the dump in dir/recon.yuv; false with a message on failure.
::testing::AssertionResult encode_case(const matrix_case_t &tc, const std::string &dir, int *frames_out)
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
    for (const auto &[name, value] : tc.options)
        if (vesk_param_parse(&param, name, value) != 0)
            return ::testing::AssertionFailure() << "option " << name << "=" << value;
    std::string dump = recon;
    param.dump_yuv = dump.data();

    vesk_encoder_t *h = vesk_encoder_open(&param);
    if (!h)
        return ::testing::AssertionFailure() << "open failed";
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
        {"keyint_1", foreman, 3, {{"keyint", "1"}}},
        {"bframes_3", foreman, 6, {{"bframes", "3"}}},
        {"frame_threads_4", foreman, 6, {{"threads", "4"}, {"bframes", "0"}}},
        {"sliced_threads_4", foreman, 3, {{"threads", "4"}, {"sliced-threads", "1"}, {"bframes", "0"}}},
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
        const int rc = run({vcheck, "--recon", dir + "/recon.yuv", dir + "/out.264"}, &out);
        EXPECT_EQ(rc, 0) << out;
        std::string ignored;
        run({"rm", "-rf", dir}, &ignored);
    }
}

} // namespace
