// An encoder context with everything the lookahead measures with, and frames of the shared clips.
#ifndef VESK_TESTS_ENCODER_LOOKAHEAD_FIXTURE_H
#define VESK_TESTS_ENCODER_LOOKAHEAD_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/base.h"
#include "common/frame.h"
#include "common/macroblock.h"
#include "encoder/costs.h"
#include "encoder/lookahead.h"
#include "encoder/ratecontrol.h"
#include "encoder/slicetype.h"
#include "tests/encoder/context_fixture.h"

// A decoded I420 picture.
struct Picture
{
    int width = 0, height = 0;
    std::vector<uint8_t> y, u, v;
};

// Frame `index` of a YUV4MPEG2 clip in the media folder (frame headers without parameters).
inline bool y4m_load(const char *name, int index, Picture *pic)
{
    std::string path = std::string(VESK_MEDIA_DIR) + "/" + name;
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp)
        return false;
    char header[256];
    bool ok = fgets(header, sizeof(header), fp) && sscanf(strstr(header, " W") ? strstr(header, " W") : "", " W%d", &pic->width) == 1 &&
              sscanf(strstr(header, " H") ? strstr(header, " H") : "", " H%d", &pic->height) == 1;
    if (ok) {
        const size_t luma = (size_t)pic->width * pic->height, chroma = luma / 4;
        const long start = ftell(fp);
        const long frame_bytes = (long)(6 + luma + 2 * chroma);
        pic->y.resize(luma);
        pic->u.resize(chroma);
        pic->v.resize(chroma);
        ok = fseek(fp, start + frame_bytes * index + 6, SEEK_SET) == 0 && fread(pic->y.data(), 1, luma, fp) == luma &&
             fread(pic->u.data(), 1, chroma, fp) == chroma && fread(pic->v.data(), 1, chroma, fp) == chroma;
    }
    fclose(fp);
    return ok;
}

inline const Picture &clip_frame(const char *name, int index)
{
    static std::map<std::string, Picture> cache; // entries keep their address
    const std::string key = std::string(name) + "#" + std::to_string(index);
    auto it = cache.find(key);
    if (it != cache.end())
        return it->second;
    Picture &p = cache[key];
    EXPECT_TRUE(y4m_load(name, index, &p)) << key;
    return p;
}

// The encoder context of a lookahead: primitive tables, cost tables, macroblock arrays, frame pools
// and stream timing, for pictures of one size.
struct LookaheadContext : Context
{
    std::vector<vesk_frame_t *> made;
    std::vector<vesk_frame_t *> current_list, unused_list;
    bool opened = false;

    LookaheadContext(int width, int height, const std::function<void(vesk_param_t &)> &setup) : Context(width, height)
    {
        vesk_param_t &p = h->param;
        p.cpu = 0; // portable primitives: results do not depend on the machine
        p.threads = 1;
        p.sync_lookahead = 0;
        p.deterministic = 1;
        p.log = VESK_LOG_WARNING;
        setup(p);
        if (p.min_keyint <= 0)
            p.min_keyint = std::max(1, std::min(p.keyint / 10, 25));
        h->thread[0] = h.get();
        h->mb.i_mb_width = (width + 15) / 16;
        h->mb.i_mb_height = (height + 15) / 16;
        h->mb.i_mb_count = h->mb.i_mb_width * h->mb.i_mb_height;
        vesk_pixel_init(p.cpu, &h->pixel_functions);
        // The comparison sets that opening the encoder chooses: SATD for modes, SAD for full-pel.
        vesk_pixel_functions_t &pf = h->pixel_functions;
        memcpy(pf.mode_cmp, pf.satd, sizeof(pf.mode_cmp));
        memcpy(pf.mode_cmp_unaligned, pf.satd, sizeof(pf.mode_cmp));
        memcpy(pf.fullpel_cmp, pf.sad, sizeof(pf.fullpel_cmp));
        memcpy(pf.fullpel_cmp_x3, pf.sad_x3, sizeof(pf.fullpel_cmp_x3));
        memcpy(pf.fullpel_cmp_x4, pf.sad_x4, sizeof(pf.fullpel_cmp_x4));
        pf.intra_mode_cmp_x3_i16 = pf.intra_satd_x3_i16;
        pf.intra_mode_cmp_x3_i8c = pf.intra_satd_x3_i8c;
        pf.intra_mode_cmp_x3_i4 = pf.intra_satd_x3_i4;
        pf.intra_mode_cmp_x3_i8 = pf.intra_satd8_x3_i8;
        vesk_mc_init(p.cpu, &h->mc_functions);
        h->sps = h->sps_array;
        h->sps->vui.num_units_in_tick = 1;
        h->sps->vui.time_scale = 50;
        h->sps->vui.num_reorder_frames = p.bframes ? (p.b_pyramid ? 2 : 1) : 0;
        h->frames.b_have_lowres = 1;
        h->frames.i_delay = slicetype_length() + std::max(p.sync_lookahead, 0); // one frame thread
        current_list.assign(512, nullptr);
        unused_list.assign(512, nullptr);
        h->frames.current = current_list.data();
        h->frames.unused[0] = unused_list.data();
        h->i_disp_fields_last_frame = -1;
        EXPECT_EQ(0, vesk_analyse_cost_tables_init(h.get(), 12));
        const int weightp = p.weightp;
        p.weightp = 0; // no reconstruction frame here: the weighted plane is made below
        EXPECT_EQ(0, vesk_mb_arrays_alloc(h.get()));
        p.weightp = weightp;
        EXPECT_EQ(0, vesk_mb_thread_alloc(h.get(), 1));
        if (!h->mb.weighted_planes[0]) { // the weights analysis works in the first weighted plane
            vesk_frame_t *probe = vesk_frame_new(h.get(), 0);
            const size_t bytes = (size_t)probe->i_stride[0] * (probe->i_lines[0] + 2 * VESK_PADV);
            vesk_frame_delete(probe);
            h->mb.weighted_planes[0] = (pixel *)vesk_malloc(bytes);
            memset(h->mb.weighted_planes[0], 0, bytes);
        }
    }

    int slicetype_length() const
    {
        const vesk_param_t &p = h->param;
        int len = p.b_adapt == 2 ? 4 * std::max(p.bframes, 3) : p.bframes;
        if (p.rc.mbtree || p.rc.vbv_bufsize)
            len = std::max(len, p.rc.rc_lookahead);
        return len;
    }

    void open()
    {
        ASSERT_EQ(0, vesk_lookahead_init(h.get(), slicetype_length()));
        opened = true;
    }

    // An imported input frame: planes, adaptive quantisation statistics and quarter-size planes.
    vesk_frame_t *frame(const Picture &pic, int number, int type = VESK_TYPE_AUTO)
    {
        vesk_frame_t *f = vesk_frame_take_unused(h.get(), 0);
        bool fresh = true;
        for (auto *m : made)
            fresh &= m != f;
        if (fresh)
            made.push_back(f);
        vesk_picture_t in;
        memset(&in, 0, sizeof(in));
        in.i_type = type;
        in.i_pts = number;
        in.img.i_csp = VESK_CSP_I420;
        in.img.i_plane = 3;
        in.img.plane[0] = const_cast<uint8_t *>(pic.y.data());
        in.img.plane[1] = const_cast<uint8_t *>(pic.u.data());
        in.img.plane[2] = const_cast<uint8_t *>(pic.v.data());
        in.img.i_stride[0] = pic.width;
        in.img.i_stride[1] = in.img.i_stride[2] = pic.width / 2;
        EXPECT_EQ(0, vesk_frame_copy_picture(h.get(), f, &in));
        vesk_frame_pad_to_mod16(h.get(), f);
        f->i_frame = number;
        vesk_adaptive_quant_frame(h.get(), f, nullptr);
        vesk_frame_init_lowres(h.get(), f);
        return f;
    }

    ~LookaheadContext()
    {
        if (opened)
            vesk_lookahead_delete(h.get());
        vesk_mb_thread_free(h.get(), 1);
        vesk_mb_arrays_free(h.get());
        vesk_analyse_cost_tables_free(h.get());
        for (auto *f : made)
            vesk_frame_delete(f);
    }
};

// What the lookahead handed on for one frame.
struct Decided
{
    int frame, type, coded, keyframe;
    bool operator==(const Decided &o) const
    {
        return frame == o.frame && type == o.type && coded == o.coded && keyframe == o.keyframe;
    }
};

// Runs pictures through the lookahead the way the encode calls do: a group is asked for once
// more frames wait than the decision wants to see (and the encoder's delay keeps for timestamps),
// and the flush asks until nothing is left. Frames take the given timestamps, else their numbers.
// Returns the frames in the order they left, in coding order.
inline std::vector<Decided> run_lookahead(LookaheadContext &c, const std::vector<const Picture *> &pics,
                                          const std::vector<int> &forced = {},
                                          std::vector<vesk_frame_t *> *out_frames = nullptr,
                                          const std::vector<int64_t> &pts = {})
{
    vesk_encoder_t *h = c.h.get();
    std::vector<Decided> out;
    int put = 0, taken = 0;
    auto take = [&] {
        vesk_lookahead_get_frames(h);
        int n = 0;
        while (h->frames.current[0]) {
            vesk_frame_t *f = vesk_frame_list_take_first(h->frames.current);
            out.push_back({f->i_frame, f->i_type, f->i_coded, f->b_keyframe});
            if (out_frames)
                out_frames->push_back(f);
            n++;
        }
        taken += n;
        return n;
    };
    const int length = c.h->lookahead->i_slicetype_length + vesk_lookahead_timestamp_frames(&h->param);
    for (size_t i = 0; i < pics.size(); i++) {
        const int type = i < forced.size() ? forced[i] : VESK_TYPE_AUTO;
        vesk_frame_t *f = c.frame(*pics[i], (int)i, type);
        if (i < pts.size())
            f->i_pts = pts[i];
        vesk_lookahead_put_frame(h, f);
        put++;
        while (put - taken > length)
            take();
    }
    vesk_lookahead_flush(h);
    if (h->param.sync_lookahead > 0) {
        while (put > taken && take()) // a group, or nothing once the thread has ended
            ;
    } else {
        while (!vesk_lookahead_is_empty(h))
            take();
    }
    return out;
}

inline std::vector<const Picture *> clip(const char *name, int first, int count)
{
    std::vector<const Picture *> v;
    for (int i = 0; i < count; i++)
        v.push_back(&clip_frame(name, first + i));
    return v;
}

// Frame types in display order.
inline std::string display_types(std::vector<Decided> d)
{
    std::sort(d.begin(), d.end(), [](const Decided &a, const Decided &b) { return a.frame < b.frame; });
    std::string s;
    for (auto &x : d)
        s += x.type == VESK_TYPE_IDR ? 'K' : x.type == VESK_TYPE_I ? 'I' : x.type == VESK_TYPE_P ? 'P'
             : x.type == VESK_TYPE_BREF                             ? 'R'
                                                                    : 'B';
    return s;
}

#endif
