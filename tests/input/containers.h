// Shared by the tests of the decoding inputs (libavformat, FFMS2): the shared container files,
// the MD5 of the frames they decode to, and damaged copies of them.
#ifndef VESK_TESTS_INPUT_CONTAINERS_H
#define VESK_TESTS_INPUT_CONTAINERS_H

#include <algorithm>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/md5.h>
}

#include "tests/frontend_util.h"

namespace vesk_test {

// What every file of containers/ decodes to (its README): 60 frames of planar I420, 352x288.
constexpr const char *CONTAINERS_MD5 = "8acb9c42c4d75ccbdaf7d1510835031e";
constexpr int CIF_W = 352, CIF_H = 288, CIF_FRAME = CIF_W * CIF_H * 3 / 2, CONTAINER_FRAMES = 60;

inline std::vector<std::string> container_files()
{
    std::vector<std::string> files;
    for (const char *f : {"foreman_cif_60f_bframes.264", "foreman_cif_60f_bframes.mkv", "foreman_cif_60f_bframes.mp4",
                          "foreman_cif_60f_bframes.flv", "foreman_cif_60f_vfr.mkv"})
        files.push_back(media((std::string("containers/") + f).c_str()));
    return files;
}

inline std::string md5_hex(const uint8_t *data, size_t n)
{
    uint8_t sum[16];
    av_md5_sum(sum, data, n);
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    return hex;
}

inline std::string md5_hex(const std::vector<uint8_t> &v) { return md5_hex(v.data(), v.size()); }

// The frames of a stream as the conformance tool decodes them (planar I420); empty on failure.
inline std::vector<uint8_t> decoded_frames(const std::string &stream, const std::string &yuv)
{
    RunResult r = run({"--yuv", yuv, stream}, "", std::string(VESK_TOOLS_DIR) + "/vcheck");
    EXPECT_EQ(r.status, 0) << stream << ": " << r.out << r.err;
    return r.status ? std::vector<uint8_t>() : read_bytes(yuv);
}

// A copy of the Matroska file whose track is declared of another type (0x11: subtitles).
inline void write_mkv_without_video(const std::string &path)
{
    std::vector<uint8_t> mkv = read_bytes(media("containers/foreman_cif_60f_bframes.mkv"));
    const uint8_t tracks[] = {0x16, 0x54, 0xAE, 0x6B}, track_type[] = {0x83, 0x81, 0x01};
    // The Tracks element itself (the first match is its entry in the seek head), then its TrackType.
    auto at = std::search(mkv.begin(), mkv.end(), std::begin(tracks), std::end(tracks));
    at = std::search(at + 1, mkv.end(), std::begin(tracks), std::end(tracks));
    at = std::search(at, mkv.end(), std::begin(track_type), std::end(track_type));
    ASSERT_NE(at, mkv.end());
    at[2] = 0x11;
    write_bytes(path, mkv);
}

// The Matroska file cut short: its first `bytes` bytes.
inline void write_cut_mkv(const std::string &path, size_t bytes)
{
    std::vector<uint8_t> mkv = read_bytes(media("containers/foreman_cif_60f_bframes.mkv"));
    write_bytes(path, std::vector<uint8_t>(mkv.begin(), mkv.begin() + bytes));
}

}  // namespace vesk_test

#endif
