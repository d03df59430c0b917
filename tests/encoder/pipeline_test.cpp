// Reference lists, the intra-refresh wave and the reconstruction dump of the frame pipeline.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/common.h"
#include "common/frame.h"
#include "common/set.h"
#include "encoder/pipeline.h"
#include "tests/encoder/encode_fixture.h"
#include "tests/encoder/stream_reader.h"

namespace {

struct RefContext
{
    std::unique_ptr<vesk_encoder_t> h = std::make_unique<vesk_encoder_t>();
    std::vector<vesk_frame_t> frames;
    vesk_sps_t sps{};

    // References with the given POCs (frame_num = index), in the order given.
    explicit RefContext(const std::vector<int> &pocs) : frames(pocs.size())
    {
        memset(h.get(), 0, sizeof(vesk_encoder_t));
        vesk_param_default(&h->param);
        h->param.ref = 16;
        h->frames.i_max_ref0 = 16;
        h->frames.i_max_ref1 = 16;
        h->sps = &sps;
        for (size_t i = 0; i < pocs.size(); i++) {
            memset(&frames[i], 0, sizeof(vesk_frame_t));
            frames[i].i_poc = pocs[i];
            frames[i].i_frame_num = (int)i;
            h->frames.reference[i] = &frames[i];
        }
    }
};

std::vector<int> pocs_of(vesk_frame_t *const *list, int n)
{
    std::vector<int> v;
    for (int i = 0; i < n; i++)
        v.push_back(list[i]->i_poc);
    return v;
}

TEST(ReferenceLists, OrderByDistanceAndLeaveOutCurrentAndCorrupt)
{
    struct Case
    {
        const char *label;
        std::vector<int> pocs;
        int corrupt; // index of a corrupt reference, or -1
        int slice_type;
        int poc;
        std::vector<int> l0, l1;
        int reorder;
    };
    const Case cases[] = {
        {"P, oldest first", {0, 2, 4, 6}, -1, VESK_SLICE_TYPE_P, 8, {6, 4, 2, 0}, {}, 0},
        {"B between", {0, 8, 4}, -1, VESK_SLICE_TYPE_B, 2, {0}, {4, 8}, 0},
        {"equal POC in neither list", {0, 4, 8}, -1, VESK_SLICE_TYPE_B, 4, {0}, {8}, 0},
        {"corrupt left out, reorder forced", {0, 2, 4}, 1, VESK_SLICE_TYPE_P, 6, {4, 0}, {}, 1},
        // frame_num order differs from POC order: a Bref (POC 4) coded after POC 6.
        {"P out of frame_num order", {0, 6, 4}, -1, VESK_SLICE_TYPE_P, 8, {6, 4, 0}, {}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        RefContext rc(c.pocs);
        if (c.corrupt >= 0)
            rc.frames[c.corrupt].b_corrupt = 1;
        rc.h->sh.i_type = c.slice_type;
        vesk_reference_build_list(rc.h.get(), c.poc);
        EXPECT_EQ(pocs_of(rc.h->fref0, rc.h->i_ref0), c.l0);
        EXPECT_EQ(pocs_of(rc.h->fref1, rc.h->i_ref1), c.l1);
        EXPECT_EQ(rc.h->b_ref_reorder[0], c.reorder);
    }
}

TEST(ReferenceLists, CountsLimitedByParametersAndRemoveFromEndBecomesCommands)
{
    RefContext rc({0, 2, 4, 6, 8});
    rc.h->sh.i_type = VESK_SLICE_TYPE_P;
    rc.h->param.ref = 3;
    rc.h->i_frame_num = 5;
    rc.h->sh.i_mmco_remove_from_end = 2;
    vesk_reference_build_list(rc.h.get(), 10);
    EXPECT_EQ(rc.h->i_ref0, 3);
    ASSERT_EQ(rc.h->sh.i_mmco_command_count, 2);
    // The last entries of the full list (POC 0, then 2) are the ones dropped.
    EXPECT_EQ(rc.h->sh.mmco[0].i_poc, 0);
    EXPECT_EQ(rc.h->sh.mmco[0].i_difference_of_pic_nums, 5 - 0);
    EXPECT_EQ(rc.h->sh.mmco[1].i_poc, 2);
}

// The wave reaches the right edge within keyint frames: a step of (width - 1) / keyint taken in
// integers would stop short when keyint does not divide width - 1.
TEST(IntraRefresh, WaveCompletesWithinKeyint)
{
    for (int keyint : {10, 13, 30}) {
        SCOPED_TRACE(keyint);
        auto h = std::make_unique<vesk_encoder_t>();
        memset(h.get(), 0, sizeof(vesk_encoder_t));
        h->param.keyint = keyint;
        h->mb.i_mb_width = 22;
        vesk_frame_t frames[2]{};
        vesk_frame_t fenc{};
        h->fenc = &fenc;
        // An I frame completes the wave; the next P frame restarts it when a refresh is queued.
        h->fdec = &frames[0];
        h->sh.i_type = VESK_SLICE_TYPE_I;
        vesk_intra_refresh_position(h.get());
        EXPECT_EQ(frames[0].f_pir_position, 22.0f);
        h->b_queued_intra_refresh = 1;
        int restarted_at = -1, completed_at = -1, last_end = -1;
        for (int n = 1; n <= 2 * keyint && completed_at < 0; n++) {
            vesk_frame_t *ref = &frames[(n - 1) & 1], *cur = &frames[n & 1];
            cur->i_poc = ref->i_poc + 2;
            h->fref0[0] = ref;
            h->fdec = cur;
            fenc.b_keyframe = 0;
            h->sh.i_type = VESK_SLICE_TYPE_P;
            vesk_intra_refresh_position(h.get());
            if (fenc.b_keyframe)
                restarted_at = n;
            else if (restarted_at > 0) {
                EXPECT_EQ(cur->i_pir_start_col, last_end) << "bands follow each other";
            }
            last_end = cur->i_pir_end_col;
            if (restarted_at > 0 && cur->f_pir_position >= 22.0f)
                completed_at = n;
        }
        ASSERT_EQ(restarted_at, 1);
        ASSERT_GT(completed_at, 0);
        EXPECT_LE(completed_at - restarted_at + 1, keyint);
    }
}

TEST(ReconstructionDump, FramesLandAtTheirDisplayPosition)
{
    auto h = std::make_unique<vesk_encoder_t>();
    memset(h.get(), 0, sizeof(vesk_encoder_t));
    h->param.width = 6;
    h->param.height = 4;
    // Two frames of luma stride 8 and interleaved chroma.
    std::vector<pixel> luma[2], chroma[2];
    vesk_frame_t f[2]{};
    for (int k = 0; k < 2; k++) {
        luma[k].resize(8 * 4);
        chroma[k].resize(8 * 2);
        for (size_t i = 0; i < luma[k].size(); i++)
            luma[k][i] = (pixel)(16 * k + i);
        for (size_t i = 0; i < chroma[k].size(); i++)
            chroma[k][i] = (pixel)(128 + 16 * k + i);
        f[k].plane[0] = luma[k].data();
        f[k].plane[1] = chroma[k].data();
        f[k].i_stride[0] = f[k].i_stride[1] = 8;
        f[k].i_frame = k;
    }
    FILE *tmp = tmpfile();
    ASSERT_TRUE(tmp);
    // Coded in reverse order, written in display order.
    ASSERT_EQ(vesk_dump_frame(h.get(), tmp, &f[1]), 0);
    ASSERT_EQ(vesk_dump_frame(h.get(), tmp, &f[0]), 0);
    rewind(tmp);
    std::vector<uint8_t> got(2 * 36);
    ASSERT_EQ(fread(got.data(), 1, got.size(), tmp), got.size());
    fclose(tmp);
    for (int k = 0; k < 2; k++) {
        const uint8_t *p = got.data() + 36 * k;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 6; x++)
                EXPECT_EQ(p[6 * y + x], luma[k][8 * y + x]);
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 3; x++) {
                EXPECT_EQ(p[24 + 3 * y + x], chroma[k][8 * y + 2 * x]) << "U";
                EXPECT_EQ(p[30 + 3 * y + x], chroma[k][8 * y + 2 * x + 1]) << "V";
            }
    }
}

TEST(ReconstructionDump, FailedWriteIsReported)
{
    auto h = std::make_unique<vesk_encoder_t>();
    memset(h.get(), 0, sizeof(vesk_encoder_t));
    h->param.width = 16;
    h->param.height = 16;
    std::vector<pixel> plane(32 * 16);
    vesk_frame_t f{};
    f.plane[0] = f.plane[1] = plane.data();
    f.i_stride[0] = f.i_stride[1] = 32;
    FILE *full = fopen("/dev/full", "wb");
    if (!full)
        GTEST_SKIP() << "no /dev/full";
    setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_EQ(vesk_dump_frame(h.get(), full, &f), -1);
    fclose(full);
}

// Next to a weighted reference 0 a P frame lists an unweighted duplicate of that reference: in the
// slice headers, among the list entries that name reference 0's picture, exactly one carries
// neither a luma nor a chroma weight, also when reference 0 itself has chroma weights.
TEST(WeightedDuplicates, TheUnweightedDuplicateCarriesNoWeight)
{
    const std::vector<Yuv> pictures = fading_foreman(0, 8);
    ASSERT_EQ(pictures.size(), 8u);
    Encoded out;
    ASSERT_TRUE(encode_pictures(pictures, {{"weightp", "2"}, {"ref", "3"}, {"bframes", "0"}, {"threads", "1"}}, &out));
    int weighted = 0, chroma_weighted = 0;
    for (const StreamSlice &sl : read_stream(out.stream).slices) {
        // A frame with a single reference gets no duplicates.
        if (sl.slice_type != 0 || sl.num_ref_idx[0] < 2 || sl.l0_weight.empty() || !sl.l0_weight[0].luma)
            continue;
        SCOPED_TRACE(sl.frame_num);
        weighted++;
        chroma_weighted += sl.l0_weight[0].chroma;
        ASSERT_NE(sl.l0_pic_num[0], -1) << "duplicates reorder the list";
        int plain = 0;
        for (size_t i = 1; i < sl.l0_weight.size(); i++)
            plain += sl.l0_pic_num[i] == sl.l0_pic_num[0] && !sl.l0_weight[i].luma && !sl.l0_weight[i].chroma;
        EXPECT_EQ(plain, 1);
    }
    EXPECT_GT(weighted, 0);
    EXPECT_GT(chroma_weighted, 0);
}

// A picture of automatic structure takes interlacing and field order from its own parameter set
// when it carries one: an encoder opened top field first codes the pictures that say bottom field
// first with pic_struct 4 (bottom field, top field; H.264 Table D-1) in their timing messages and
// the others with 3 (top field, bottom field).
TEST(PictureStructure, FieldOrderFromThePicturesOwnParameters)
{
    const std::vector<Yuv> pictures = media_pictures("foreman_cif_60f.y4m", 0, 4);
    ASSERT_EQ(pictures.size(), 4u);
    const Options options = {{"tff", "1"}, {"bframes", "0"}, {"threads", "1"}};
    // The parameters of the last two pictures: those of the encoder, but bottom field first.
    vesk_param_t bottom_first;
    ASSERT_EQ(vesk_param_default_preset(&bottom_first, "veryfast", nullptr), 0);
    bottom_first.width = 352;
    bottom_first.height = 288;
    for (const auto &[name, value] : options)
        ASSERT_EQ(vesk_param_parse(&bottom_first, name, value), 0);
    bottom_first.top_field_first = 0;
    Encoded out;
    ASSERT_TRUE(encode_pictures(pictures, options, &out, {}, {}, {nullptr, nullptr, &bottom_first, &bottom_first}));
    EXPECT_EQ(read_stream(out.stream).pic_structs, (std::vector<int>{3, 3, 4, 4}));
}

} // namespace
