// Runs the vcheck tool on the shared test streams and on damaged copies of them.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the built vcheck binary as a child process and judges it by exit status, printed text and
// the files it writes. The suite set-up makes one temporary directory and unpacks the reference
// clip into raw frames, which tests copy and then cut or alter to get inputs with a known answer.
// file() stores such data, run() starts the tool and collects its output, and field() and
// count_lines() read the key=value lines. Two tests first encode a stream with the vesk binary,
// and one rewraps a stream as FLV.
const std::string kMedia = VESK_MEDIA_DIR;
const std::string kForeman = kMedia + "/streams/foreman_cif_300f.264";
const std::string kForemanY4m = kMedia + "/foreman_cif_60f.y4m";
// Bytes of one 4:2:0 frame: 101376 luma samples and two chroma planes of 25344, together 152064.
constexpr size_t kCifFrame = 352 * 288 * 3 / 2;

struct Result {
    int status = -1; // exit status; -1 when the tool did not exit normally (a crash)
    std::string out, err;
};

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison and not as an error here.
std::string read_file(const fs::path &p)
{
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// An existing file is truncated, which lets tests reuse a name. The stream closes on return, so
// the data is written out before the tool starts.
void write_file(const fs::path &p, const std::string &data)
{
    std::ofstream f(p, std::ios::binary);
    f.write(data.data(), std::streamsize(data.size()));
}

// The stream's NAL units (without start codes) grouped into access units.
std::vector<std::vector<std::string>> access_units(const std::string &annexb)
{
    std::vector<size_t> starts;
    // The recorded position is that of the NAL header, just behind the 00 00 01. Writing the bound
    // as i + 3 keeps it from underflowing on input shorter than three bytes.
    for (size_t i = 0; i + 3 <= annexb.size(); i++)
        if (annexb[i] == 0 && annexb[i + 1] == 0 && annexb[i + 2] == 1)
            starts.push_back(i + 3);
    std::vector<std::vector<std::string>> aus;
    bool has_slice = false;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : annexb.size();
        // Zeros before the next start code are padding or the first byte of a four-byte start
        // code. A NAL unit itself does not end in a zero byte, so nothing of it is lost.
        while (end > starts[k] && annexb[end - 1] == 0)
            end--;
        std::string nal = annexb.substr(starts[k], end - starts[k]);
        int type = nal[0] & 0x1f;
        bool slice = type == 1 || type == 5;
        // first_mb_in_slice is Exp-Golomb coded, where 0 is the single bit 1. The top bit of the
        // byte after the header therefore tells whether the slice begins a picture.
        bool first_slice = slice && (uint8_t(nal[1]) & 0x80); // first_mb_in_slice == 0
        // Parameter sets, SEI and delimiters open a new unit only once the current one holds a
        // slice. The types 7, 8, 5, 1, 1 with each slice starting a picture become {7,8,5}, {1},
        // {1}. A slice that continues a picture stays in its unit.
        if (aus.empty() || (has_slice && (first_slice || type == 6 || type == 7 || type == 8 || type == 9))) {
            aus.emplace_back();
            has_slice = false;
        }
        has_slice |= slice;
        aus.back().push_back(nal);
    }
    return aus;
}

// Wraps an Annex B stream into FLV: the parameter sets go into an avcC record, each access unit
// into one video tag of length-prefixed NAL units, as container writers store H.264.
std::string annexb_to_flv(const std::string &annexb)
{
    // Appends the low bytes of v with the highest first, as FLV and avcC store numbers: 0x0102 in
    // 2 bytes gives 01 02.
    auto be = [](std::string &out, uint32_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; i--)
            out.push_back(char(v >> (8 * i)));
    };
    std::string out = "FLV\x01\x01";
    // Length of the file header, followed by the size of the previous tag, which is 0 before the
    // first one.
    be(out, 9, 4);
    be(out, 0, 4);
    auto tag = [&](const std::string &body, uint32_t ms) {
        out.push_back(9);
        be(out, uint32_t(body.size()), 3);
        // A timestamp is split: its low 24 bits come first and the high 8 bits follow in a byte of
        // their own. The three zero bytes after that are the stream id.
        be(out, ms & 0xffffff, 3);
        out.push_back(char(ms >> 24));
        be(out, 0, 3);
        out += body;
        // Each tag is followed by its full size, the body plus the 11 header bytes (1 type, 3
        // size, 4 time, 3 stream id).
        be(out, uint32_t(body.size() + 11), 4);
    };
    std::string sps, pps;
    std::vector<std::string> frames;
    std::vector<bool> key;
    for (const auto &au : access_units(annexb)) {
        std::string data;
        bool idr = false;
        for (const auto &nal : au) {
            int type = nal[0] & 0x1f;
            // Parameter sets are held back for the avcC record and do not enter the frame data. If
            // a stream repeats them, the last one is used.
            if (type == 7)
                sps = nal;
            else if (type == 8)
                pps = nal;
            else {
                idr |= type == 5;
                // Four length bytes, which must agree with the length size declared in the avcC
                // record below.
                be(data, uint32_t(nal.size()), 4);
                data += nal;
            }
        }
        frames.push_back(data);
        key.push_back(idr);
    }
    std::string avcc = "\x17";
    // The explicit length is needed because a literal beginning with a zero byte would otherwise
    // give an empty string.
    avcc += std::string("\0\0\0\0", 4); // sequence header, composition time 0
    avcc += '\x01';
    // The three bytes after the SPS header are profile, constraint flags and level, which avcC
    // repeats.
    avcc += sps.substr(1, 3);
    // The low two bits of 0xff hold the length size minus one, 3 for four bytes. The low five bits
    // of 0xe1 hold the number of SPS, 1.
    avcc += "\xff\xe1";
    be(avcc, uint32_t(sps.size()), 2);
    avcc += sps;
    avcc += '\x01';
    be(avcc, uint32_t(pps.size()), 2);
    avcc += pps;
    tag(avcc, 0);
    for (size_t i = 0; i < frames.size(); i++) {
        // The high half is the frame type, 1 for key and 2 for inter, and the low half is 7 for
        // AVC.
        std::string body(1, char(key[i] ? 0x17 : 0x27));
        body += std::string("\x01\0\0\0", 4); // NAL units, composition time 0
        // 40 ms per frame corresponds to 25 frames a second.
        tag(body + frames[i], uint32_t(i * 40));
    }
    return out;
}

// Fixture whose directory and raw frames are shared by the whole suite. Tests must not change
// raw_; they alter a copy.
class VcheckTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp replaces the XXXXXX in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/vcheck_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The 60 frames of the y4m file as raw 4:2:0, the reconstruction dump's layout.
        std::string y4m = read_file(kForemanY4m);
        // Skips the stream header line, leaving pos at the first FRAME line.
        size_t pos = y4m.find('\n') + 1;
        while (pos < y4m.size()) {
            pos = y4m.find('\n', pos) + 1; // FRAME header
            raw_ += y4m.substr(pos, kCifFrame);
            pos += kCifFrame;
        }
        // Tests index up to frame 59 without checking, so a shorter clip must stop the suite here.
        ASSERT_EQ(raw_.size(), 60 * kCifFrame);
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static fs::path file(const std::string &name, const std::string &data)
    {
        fs::path p = dir_ / name;
        write_file(p, data);
        return p;
    }

    // The arguments reach the shell unquoted, so spaces separate them and a path must not contain
    // one. Both output files are overwritten by the next run, which is why their contents are
    // returned.
    static Result run(const std::string &args)
    {
        fs::path out = dir_ / "stdout.txt", err = dir_ / "stderr.txt";
        std::string cmd = std::string(VESK_TOOLS_DIR) + "/vcheck " + args + " >" + out.string() + " 2>" +
                          err.string() + " </dev/null";
        int st = std::system(cmd.c_str());
        Result r;
        // std::system returns a wait status, from which the exit code has to be extracted. The -1
        // lies outside the range of exit codes.
        r.status = (st != -1 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
        r.out = read_file(out);
        r.err = read_file(err);
        return r;
    }

    // The value of key=... in the first output line that starts with prefix.
    static std::string field(const std::string &out, const std::string &prefix, const std::string &key)
    {
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            // A non-zero compare means the prefix differs. Callers end a numbered prefix with a
            // space so that "frame 1 " does not also match frame 10.
            if (line.compare(0, prefix.size(), prefix))
                continue;
            // The "=" is part of the comparison, so asking for psnr does not pick up psnr_y.
            std::istringstream words(line);
            for (std::string w; words >> w;)
                if (w.compare(0, key.size() + 1, key + "=") == 0)
                    return w.substr(key.size() + 1);
        }
        // Fails a text comparison visibly. Passed to std::stod it throws, which fails the test
        // too.
        return "<missing>";
    }

    static size_t count_lines(const std::string &out, const std::string &prefix)
    {
        size_t n = 0;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            n += line.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

    static inline fs::path dir_;
    static inline std::string raw_;
};

TEST_F(VcheckTest, ForemanDecodesTo300FramesWhoseFirst60EqualTheY4m)
{
    Result all = run(kForeman);
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, "decoded frames=300\n");

    // The same 60 frames in both reference formats, y4m and headerless. The limit of 60 is needed
    // because the stream holds 300.
    for (const std::string &ref : {kForemanY4m, file("foreman.yuv", raw_).string()}) {
        Result r = run("--recon " + ref + " --frames 60 " + kForeman);
        EXPECT_EQ(r.status, 0) << ref << ": " << r.err;
        EXPECT_EQ(r.out, "match frames=60\ndecoded frames=60\n") << ref;
    }
}

TEST_F(VcheckTest, YuvWritesTheDecodedFrames)
{
    fs::path out = dir_ / "decoded.yuv";
    Result r = run("--yuv " + out.string() + " --frames 7 " + kForeman);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "decoded frames=7\n");
    // Compared inside EXPECT_TRUE so that a mismatch does not print about a megabyte of binary
    // data.
    EXPECT_TRUE(read_file(out) == raw_.substr(0, 7 * kCifFrame));
    Result bad = run("--yuv " + (dir_ / "missing" / "x.yuv").string() + " " + kForeman);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("x.yuv"), std::string::npos) << bad.err;
}

TEST_F(VcheckTest, ReconReportsFirstDifferenceAndFrameCountMismatch)
{
    // Frame 5, V plane, x=7 y=3; a later difference in frame 9 must not be the one reported.
    std::string changed = raw_.substr(0, 10 * kCifFrame);
    // Start of the V plane in a frame: 101376 luma bytes plus 25344 U bytes, 126720.
    size_t v_offset = 352 * 288 + 176 * 144;
    // Flipping the lowest bit changes the sample by one, the smallest difference the comparison
    // has to notice.
    changed[5 * kCifFrame + v_offset + 3 * 176 + 7] ^= 1;
    changed[9 * kCifFrame] ^= 1;
    Result r = run("--recon " + file("changed.yuv", changed).string() + " --frames 10 " + kForeman);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(field(r.out, "mismatch", "frame"), "5");
    EXPECT_EQ(field(r.out, "mismatch", "plane"), "V");
    EXPECT_EQ(field(r.out, "mismatch", "x"), "7");
    EXPECT_EQ(field(r.out, "mismatch", "y"), "3");
    EXPECT_EQ(field(r.out, "decoded", "frames"), "10");

    // Without --frames the whole stream (300 frames) must match the whole file (60 frames).
    Result longer = run("--recon " + kForemanY4m + " " + kForeman);
    EXPECT_EQ(longer.status, 1);
    EXPECT_NE(longer.err.find("frame count mismatch"), std::string::npos) << longer.err;

    // Here the reference is the shorter side: 59 frames in the file where 60 are requested.
    Result shorter = run("--recon " + file("short.yuv", raw_.substr(0, 59 * kCifFrame)).string() +
                         " --frames 60 " + kForeman);
    EXPECT_EQ(shorter.status, 1);
    EXPECT_NE(shorter.err.find("frame count mismatch"), std::string::npos) << shorter.err;
}

TEST_F(VcheckTest, PsnrIsInfiniteAgainstItselfAndFiniteAgainstAShiftedCopy)
{
    Result same = run("--ref " + kForemanY4m + " --frames 60 " + kForeman);
    ASSERT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(count_lines(same.out, "frame "), 60u);
    for (const char *key : {"psnr_y", "psnr_u", "psnr_v", "psnr"})
        EXPECT_EQ(field(same.out, "average", key), "inf") << key;
    EXPECT_EQ(field(same.out, "average", "ssim"), "1.000000");
    EXPECT_EQ(field(same.out, "frame 0 ", "type"), "I");

    // Luma moved left by one sample: clearly worse, but not noise.
    std::string shifted = raw_;
    // Copies luma samples 1 to 101375 to positions 0 to 101374. The last sample of a row thus
    // comes from the next row, and the plane's final sample stays. Chroma is left alone, hence the
    // infinite psnr_u below.
    for (size_t f = 0; f < 60; f++)
        shifted.replace(f * kCifFrame, 352 * 288 - 1, raw_, f * kCifFrame + 1, 352 * 288 - 1);
    Result r = run("--ref " + file("shifted.yuv", shifted).string() + " --size 352x288 --frames 60 " + kForeman);
    ASSERT_EQ(r.status, 0) << r.err;
    double psnr_y = std::stod(field(r.out, "average", "psnr_y"));
    double ssim = std::stod(field(r.out, "average", "ssim"));
    // Wide bounds on purpose: they separate a shifted picture from an identical one and from noise
    // without fixing a value for this clip.
    EXPECT_GT(psnr_y, 15.0);
    EXPECT_LT(psnr_y, 40.0);
    EXPECT_GT(ssim, 0.5);
    EXPECT_LT(ssim, 0.99);
    EXPECT_EQ(field(r.out, "average", "psnr_u"), "inf");
}

TEST_F(VcheckTest, PsnrOfAChangedBlockFollowsTheDefinition)
{
    // An 8x8 luma block off by 20 in frame 0: squared error 64 * 400 over the plane and over all planes.
    std::string one = raw_.substr(0, kCifFrame);
    for (int y = 16; y < 24; y++)
        for (int x = 40; x < 48; x++) {
            uint8_t &v = reinterpret_cast<uint8_t &>(one[size_t(y) * 352 + x]);
            // The direction depends on the sample so that it cannot wrap: 127 becomes 147 and 128
            // becomes 108. The squared error is 400 either way.
            v = v >= 128 ? v - 20 : v + 20;
        }
    Result r = run("--ref " + file("block.yuv", one).string() + " --frames 1 " + kForeman);
    ASSERT_EQ(r.status, 0) << r.err;
    // 255 squared x 101376 / 25600 is 257499, or about 54.11 dB. Over all planes there are 1.5
    // times as many samples with the same error, about 1.76 dB more.
    double expect_y = 10 * std::log10(255.0 * 255.0 * 352 * 288 / (64 * 400));
    double expect_all = 10 * std::log10(255.0 * 255.0 * kCifFrame / (64 * 400));
    EXPECT_NEAR(std::stod(field(r.out, "frame 0 ", "psnr_y")), expect_y, 1e-5);
    EXPECT_NEAR(std::stod(field(r.out, "frame 0 ", "psnr")), expect_all, 1e-5);
    EXPECT_EQ(field(r.out, "frame 0 ", "psnr_v"), "inf");
    // With a single frame the average has to equal that frame's value.
    EXPECT_EQ(field(r.out, "average", "psnr_y"), field(r.out, "frame 0 ", "psnr_y"));
    double ssim = std::stod(field(r.out, "average", "ssim"));
    EXPECT_LT(ssim, 1.0);
    EXPECT_GT(ssim, 0.99);
}

// SSIM windows have their corners every 4 samples from (2, 2) and end inside the picture: samples in
// the two-sample margin, the last two columns and rows of a 352x288 picture, change the PSNR but
// not the SSIM; a change at (2, 2) lowers it.
TEST_F(VcheckTest, SsimWindowsLeaveTheMarginOut)
{
    auto changed = [&](const std::vector<std::pair<int, int>> &points) {
        std::string one = raw_.substr(0, kCifFrame);
        for (const auto &[x, y] : points) {
            uint8_t &v = reinterpret_cast<uint8_t &>(one[size_t(y) * 352 + x]);
            v = v >= 128 ? v - 60 : v + 60;
        }
        return run("--ref " + file("margin.yuv", one).string() + " --frames 1 " + kForeman);
    };
    // Every point has x in 0..1 or 350..351, or y in 0..1 or 286..287.
    Result margin = changed({{0, 0}, {1, 100}, {351, 5}, {350, 287}, {200, 0}, {100, 1}, {7, 286}, {300, 287}});
    ASSERT_EQ(margin.status, 0) << margin.err;
    EXPECT_EQ(field(margin.out, "frame 0 ", "ssim"), "1.000000");
    // Shows that the altered samples were really read, without which the SSIM check above would
    // prove nothing.
    EXPECT_NE(field(margin.out, "frame 0 ", "psnr_y"), "inf");
    Result inside = changed({{2, 2}});
    ASSERT_EQ(inside.status, 0) << inside.err;
    EXPECT_LT(std::stod(field(inside.out, "frame 0 ", "ssim")), 1.0);
}

TEST_F(VcheckTest, InfoReportsProfileSizeFramesAndNalTypes)
{
    // Expected values are text because field() returns text. Only the frame count is also
    // converted, to compare it with the number of frame lines.
    struct Case {
        const char *stream, *profile, *profile_idc, *width, *height, *frames, *frame1_type;
    } cases[] = {
        {"foreman_cif_300f.264", "Main", "77", "352", "288", "300", "I"},
        {"mobile_cif_30f.264", "Main", "77", "352", "288", "30", "I"},
        {"screen_1024x768_50f.264", "Constrained_Baseline", "66", "1024", "768", "50", "P"},
    };
    for (const Case &c : cases) {
        Result r = run("--info " + kMedia + "/streams/" + c.stream);
        ASSERT_EQ(r.status, 0) << c.stream << ": " << r.err;
        EXPECT_EQ(field(r.out, "profile=", "profile"), c.profile) << c.stream;
        EXPECT_EQ(field(r.out, "profile=", "profile_idc"), c.profile_idc) << c.stream;
        EXPECT_EQ(field(r.out, "profile=", "width"), c.width) << c.stream;
        EXPECT_EQ(field(r.out, "profile=", "height"), c.height) << c.stream;
        EXPECT_EQ(field(r.out, "profile=", "frames"), c.frames) << c.stream;
        EXPECT_EQ(count_lines(r.out, "frame "), std::stoul(c.frames)) << c.stream;
        EXPECT_EQ(field(r.out, "frame 0 ", "type"), "I") << c.stream;
        EXPECT_EQ(field(r.out, "frame 0 ", "key"), "1") << c.stream;
        EXPECT_EQ(field(r.out, "frame 1 ", "type"), c.frame1_type) << c.stream;
        EXPECT_EQ(field(r.out, "nal type=7 ", "count"), "1") << c.stream;
        // Without reordering display order is decoding order; only the first picture is an IDR.
        EXPECT_EQ(field(r.out, "frame 0 ", "idr"), "1") << c.stream;
        EXPECT_EQ(field(r.out, "frame 1 ", "idr"), "0") << c.stream;
        EXPECT_EQ(field(r.out, "frame 7 ", "au"), "7") << c.stream;
    }
    // nal_ref_idc of each picture: the screen stream's odd pictures are not references.
    Result foreman = run("--info " + kForeman);
    EXPECT_EQ(field(foreman.out, "frame 0 ", "ref"), "3");
    EXPECT_EQ(field(foreman.out, "frame 1 ", "ref"), "2");
    Result screen = run("--info " + kMedia + "/streams/screen_1024x768_50f.264");
    // One IDR slice and 49 others make the 50 pictures, so there is one slice per picture.
    EXPECT_EQ(field(screen.out, "nal type=5 ", "count"), "1");
    EXPECT_EQ(field(screen.out, "nal type=1 ", "count"), "49");
    EXPECT_EQ(field(screen.out, "au 0 ", "nal_types"), "7,8,5");
    EXPECT_EQ(field(screen.out, "frame 1 ", "ref"), "0");
    EXPECT_EQ(field(screen.out, "frame 2 ", "ref"), "3");
    // level_idc is ten times the level, so 31 is level 3.1.
    EXPECT_EQ(field(screen.out, "profile=", "level"), "31");
}

// A crop of every edge, the left one not a multiple of 16 pixels: the decoded pictures are the
// coded ones cut to the crop, sample for sample (the decoder's aligned cropping would keep the
// left columns).
TEST_F(VcheckTest, CropOfTheStreamIsAppliedExactly)
{
    const std::string clip = kMedia + "/static_152x100_10f.yuv";
    const fs::path stream = dir_ / "cropped.264", recon = dir_ / "cropped.yuv";
    // The crop is left 6, top 4, right 2, bottom 8, which leaves 152 - 8 = 144 by 100 - 12 = 88.
    const std::string cmd = std::string(VESK_BIN_DIR) + "/vesk --no-progress --frames 2 --input-res 152x100 --qp 0 " +
                            "--crop-rect 6,4,2,8 --dump-yuv " + recon.string() + " -o " + stream.string() + " " +
                            clip + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    Result info = run("--info " + stream.string());
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(field(info.out, "profile=", "width"), "144");
    EXPECT_EQ(field(info.out, "profile=", "height"), "88");
    // The dump cut to the same rectangle equals the decoded pictures.
    const std::string whole = read_file(recon);
    // The dump holds the uncropped frames, 22800 bytes each. The offsets below rely on this size.
    ASSERT_EQ(whole.size(), 2u * 152 * 100 * 3 / 2);
    std::string cut;
    for (size_t f = 0; f < 2; f++)
        for (int plane = 0; plane < 3; plane++) {
            // Chroma planes are halved both ways, and sh halves the crop offsets with them.
            const size_t w = plane ? 76 : 152, h = plane ? 50 : 100, sh = plane ? 1 : 0;
            // In each frame U begins at 15200 and V at 15200 + 3800 = 19000.
            const size_t base = f * 22800 + (plane ? 15200 + (plane - 1) * 3800 : 0);
            // Luma keeps rows 4 to 91 with 144 samples each, chroma rows 2 to 45 with 72.
            for (size_t y = 4 >> sh; y < h - (8 >> sh); y++)
                cut += whole.substr(base + y * w + (6 >> sh), w - (6 >> sh) - (2 >> sh));
        }
    Result match = run("--recon " + file("cut.yuv", cut).string() + " " + stream.string());
    EXPECT_EQ(match.status, 0) << match.out << match.err;
}

TEST_F(VcheckTest, DecodedFramesAsY4mAndTheStreamRate)
{
    const std::string stream = kMedia + "/streams/mobile_cif_30f.264";
    fs::path out = dir_ / "mobile.y4m";
    Result r = run("--y4m " + out.string() + " " + stream);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(field(r.out, "decoded", "frames"), "30");
    std::string y4m = read_file(out);
    // No timing in the stream: the frame rate is 25.
    const std::string header = "YUV4MPEG2 W352 H288 F25:1 Ip A0:0 C420jpeg\n";
    EXPECT_EQ(y4m.substr(0, header.size()), header);
    // The 6 is the length of "FRAME\n", which precedes every picture.
    EXPECT_EQ(y4m.size(), header.size() + 30 * (6 + kCifFrame));
    // The frames written are the frames decoded.
    Result same = run("--ref " + out.string() + " " + stream);
    ASSERT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(field(same.out, "average", "psnr"), "inf");

    Result info = run("--info " + stream);
    ASSERT_EQ(info.status, 0) << info.err;
    const std::string bytes = std::to_string(fs::file_size(stream));
    EXPECT_EQ(field(info.out, "profile=", "bytes"), bytes);
    EXPECT_EQ(field(info.out, "profile=", "fps"), "25/1");
    // 30 frames at 25 a second last 1.2 s, so the rate is the file's bits divided by 1.2 and by
    // 1000.
    EXPECT_NEAR(std::stod(field(info.out, "profile=", "kbps")), std::stod(bytes) * 8 * 25 / 30 / 1000, 0.01);

    // An option without its value and two combinations that are refused. Status 2 tells wrong
    // usage from the status 1 of a failed run.
    for (const char *args : {"--y4m", "--hrd --info x.264", "--y4m a.y4m --ref b.yuv x.264"})
        EXPECT_EQ(run(args).status, 2) << args;
    Result unwritable = run("--y4m " + (dir_ / "no" / "such.y4m").string() + " " + stream);
    EXPECT_EQ(unwritable.status, 1);
}

TEST_F(VcheckTest, ContainerWithLengthPrefixedNalUnitsIsReadLikeAnnexB)
{
    fs::path flv = file("screen.flv", annexb_to_flv(read_file(kMedia + "/streams/screen_1024x768_50f.264")));
    Result r = run("--info " + flv.string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(field(r.out, "profile=", "profile"), "Constrained_Baseline");
    EXPECT_EQ(field(r.out, "profile=", "frames"), "50");
    EXPECT_EQ(field(r.out, "profile=", "width"), "1024");
    // Parameter sets from the avcC record, slices from the tags.
    EXPECT_EQ(field(r.out, "nal type=7 ", "count"), "1");
    EXPECT_EQ(field(r.out, "nal type=8 ", "count"), "1");
    EXPECT_EQ(field(r.out, "nal type=5 ", "count"), "1");
    EXPECT_EQ(field(r.out, "nal type=1 ", "count"), "49");
    // In the Annex B form this unit lists 7,8,5. The FLV writer moved the parameter sets out, so
    // only the slice remains, although types 7 and 8 are still counted above.
    EXPECT_EQ(field(r.out, "au 0 ", "nal_types"), "5");
    EXPECT_EQ(field(r.out, "frame 1 ", "type"), "P");
}

// A 4x4 intra scaling list with an odd DC weight: at this quantiser FFmpeg's x86 SIMD decoding
// differs from its C code, the JM reference decoder and the encoder's reconstruction, which agree.
// The check decodes on the portable path and finds the match.
TEST_F(VcheckTest, DecodingIsExactWhereTheX86PathsAreNot)
{
    const fs::path stream = dir_ / "cqm4.264", recon = dir_ / "cqm4.yuv";
    const std::string cmd = std::string(VESK_BIN_DIR) + "/vesk --quiet --no-progress --frames 1 --qp 28 "
                            "--partitions none --no-8x8dct --cqm4 61,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16 "
                            "--dump-yuv " + recon.string() + " -o " + stream.string() + " " + kForemanY4m +
                            " 2>/dev/null";
    // Without the encoded stream and its dump there is nothing to compare, so a failed encode ends
    // the test.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    Result r = run("--recon " + recon.string() + " " + stream.string());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "match frames=1\ndecoded frames=1\n");
}

TEST_F(VcheckTest, BadStreamsFailWithAClearMessage)
{
    std::string stream = read_file(kForeman);
    std::string garbage(300000, '\0');
    uint32_t x = 12345;
    for (char &c : garbage) {
        // A fixed seed gives the same bytes on every run. Unsigned arithmetic wraps as intended,
        // and the top byte is used because the low bits of such a generator repeat quickly.
        x = x * 1103515245 + 12345;
        c = char(x >> 24);
    }
    struct Case {
        const char *name;
        std::string data;
    } cases[] = {
        {"truncated.264", stream.substr(0, 200000)},      // cut inside a slice
        {"headers_only.264", stream.substr(0, 30)},       // parameter sets and a slice start
        {"garbage.264", garbage},
        {"empty.264", ""},
    };
    // The files stay in the directory after the loop, and the --recon check at the end reads
    // truncated.264 again.
    for (const Case &c : cases) {
        Result r = run("--info " + file(c.name, c.data).string());
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.out << r.err;
        EXPECT_NE(r.err.find("vcheck: error: "), std::string::npos) << c.name << ": " << r.err;
    }
    Result missing = run((dir_ / "missing.264").string());
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("No such file"), std::string::npos) << missing.err;

    // The truncated stream must not pass as a shorter clean one under --recon either.
    Result recon = run("--recon " + kForemanY4m + " --frames 60 " + (dir_ / "truncated.264").string());
    EXPECT_EQ(recon.status, 1);
}

TEST_F(VcheckTest, BadReferenceFilesAndUsageAreRefused)
{
    std::string frames = raw_.substr(0, 2 * kCifFrame);
    // Two well-formed frames shared by several cases, so that those files are refused for their
    // header alone.
    std::string y4m_frames = "FRAME\n" + raw_.substr(0, kCifFrame) + "FRAME Ixyz\n" + raw_.substr(kCifFrame, kCifFrame);
    struct Case {
        const char *name;
        std::string data;
        const char *message;
    } cases[] = {
        {"partial.yuv", frames.substr(0, kCifFrame + 100), "whole number"},
        {"c422.y4m", "YUV4MPEG2 W352 H288 F30:1 C422\n" + y4m_frames, "colour space"},
        {"wrong_size.y4m", "YUV4MPEG2 W176 H144 F30:1 C420jpeg\n" + y4m_frames, "differs"},
        {"no_size.y4m", "YUV4MPEG2 F30:1\n" + y4m_frames, "without W and H"},
        {"bad_frame.y4m", "YUV4MPEG2 W352 H288\nFRAMEX\n" + raw_.substr(0, kCifFrame), "frame header"},
        {"cut.y4m", "YUV4MPEG2 W352 H288\nFRAME\n" + raw_.substr(0, 1000), "truncated"},
    };
    for (const Case &c : cases) {
        Result r = run("--ref " + file(c.name, c.data).string() + " --frames 2 " + kForeman);
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.out;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    }
    // FRAME parameters and X extension fields in the header are accepted.
    Result ok = run("--ref " + file("ok.y4m", "YUV4MPEG2 W352 H288 F30:1 Ip A1:1 C420jpeg XYSCSS=420JPEG\n" + y4m_frames).string() +
                    " --frames 2 " + kForeman);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(field(ok.out, "average", "psnr"), "inf");

    // The two CIF frames, 304128 bytes, are exactly eight frames of 176x144. The whole-number
    // check therefore passes, and the refusal has to come from the picture size.
    Result wrong_size = run("--ref " + file("frames.yuv", frames).string() + " --size 176x144 " + kForeman);
    EXPECT_EQ(wrong_size.status, 1);
    // In order: no stream, a frame count of zero, a malformed size, two modes that exclude each
    // other and an unknown option.
    for (const char *args : {"", "--frames 0 x.264", "--size 3 x.264", "--info --ref x.yuv x.264", "--bogus x.264"})
        EXPECT_EQ(run(args).status, 2) << args;
}

} // namespace
