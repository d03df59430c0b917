// Whole lossless encodes through a filter chain: the frames the decoder gives back, and the
// frames of the source cut by the test itself.
#ifndef VESK_TESTS_FILTERS_LOSSLESS_H
#define VESK_TESTS_FILTERS_LOSSLESS_H

#include <string>
#include <vector>

#include "tests/frontend_util.h"

namespace vesk_test {

// One I420 frame, plane by plane.
struct Frame
{
    int width, height;
    std::vector<uint8_t> plane[3];
};

// The first `count` frames of an I420 YUV4MPEG2 file of the given size.
inline std::vector<Frame> y4m_frames(const std::string &path, int width, int height, int count)
{
    std::vector<uint8_t> file = read_bytes(path);
    size_t at = 0;
    while (at < file.size() && file[at] != '\n')
        at++;
    at++;
    std::vector<Frame> frames;
    const size_t sizes[3] = {(size_t)width * height, (size_t)width * height / 4, (size_t)width * height / 4};
    for (int n = 0; n < count; n++) {
        at += 6;  // "FRAME\n"
        Frame f = {width, height, {}};
        for (int i = 0; i < 3; i++) {
            f.plane[i].assign(file.begin() + at, file.begin() + at + sizes[i]);
            at += sizes[i];
        }
        frames.push_back(f);
    }
    return frames;
}

// The frame with `left`, `top`, `right`, `bottom` luma samples cut off its edges.
inline Frame crop(const Frame &f, int left, int top, int right, int bottom)
{
    Frame out = {f.width - left - right, f.height - top - bottom, {}};
    for (int i = 0; i < 3; i++) {
        int s = i ? 2 : 1, w = f.width / s;
        for (int y = top / s; y < (f.height - bottom) / s; y++)
            out.plane[i].insert(out.plane[i].end(), f.plane[i].begin() + y * w + left / s,
                                f.plane[i].begin() + y * w + (f.width - right) / s);
    }
    return out;
}

inline std::vector<uint8_t> planar_bytes(const std::vector<Frame> &frames)
{
    std::vector<uint8_t> out;
    for (const Frame &f : frames)
        for (const std::vector<uint8_t> &p : f.plane)
            out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Encodes losslessly with the arguments (filters, frame limit, input) and returns the decoded
// frames as planar I420; empty after a failure (reported).
inline std::vector<uint8_t> lossless_decode(const std::vector<std::string> &args)
{
    TempDir dir;
    std::vector<std::string> all = {"--qp", "0", "--preset", "ultrafast", "--no-progress", "-o", dir.file("out.264")};
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = run(all);
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.status)
        return {};
    RunResult d = run({"--yuv", dir.file("out.yuv"), dir.file("out.264")}, "", std::string(VESK_TOOLS_DIR) + "/vcheck");
    EXPECT_EQ(d.status, 0) << d.out << d.err;
    return read_bytes(dir.file("out.yuv"));
}

}  // namespace vesk_test

#endif
