// Frames of the shared test clips, for tests that want real picture content.
#ifndef VESK_TESTS_COMMON_MEDIA_FRAME_H
#define VESK_TESTS_COMMON_MEDIA_FRAME_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One planar I420 frame: luma, then U and V at half size.
struct media_frame_t
{
    int width = 0, height = 0;
    std::vector<uint8_t> y, u, v;
};

// Reads frame 'index' of a raw I420 file in VESK_MEDIA_DIR; returns false when it is missing.
inline bool media_frame_load(const char *name, int width, int height, int index, media_frame_t *f)
{
    std::string path = std::string(VESK_MEDIA_DIR) + "/" + name;
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp)
        return false;
    size_t luma = (size_t)width * height, chroma = luma / 4;
    f->width = width;
    f->height = height;
    f->y.resize(luma);
    f->u.resize(chroma);
    f->v.resize(chroma);
    bool ok = fseek(fp, (long)((luma + 2 * chroma) * index), SEEK_SET) == 0 &&
              fread(f->y.data(), 1, luma, fp) == luma && fread(f->u.data(), 1, chroma, fp) == chroma &&
              fread(f->v.data(), 1, chroma, fp) == chroma;
    fclose(fp);
    return ok;
}

// First frame of the QCIF foreman clip, the fixture of the transform-family tests.
inline const media_frame_t &foreman_qcif()
{
    static media_frame_t f;
    static bool loaded = media_frame_load("foreman_qcif_3f.yuv", 176, 144, 0, &f);
    (void)loaded;
    return f;
}

#endif
