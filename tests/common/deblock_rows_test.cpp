// Row deblocking of a whole picture against the standard's loop filter applied edge by edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "common/cqm.h"
#include "common/deblock.h"
#include "encoder/set.h"
#include "tests/common/mb_fixture.h"
#include "tests/common/media_frame.h"

namespace {

// Tables 8-16 and 8-17 of the standard from indexA / indexB 16 (all entries below are 0).
constexpr uint8_t alpha16[36] = {4,  4,  5,  6,  7,  8,  9,  10, 12,  13,  15,  17,  20,  22,  25,  28,  32,  36,
                                 40, 45, 50, 56, 63, 71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
// Beta is looked up by indexB and alpha by indexA, so the two slice offsets move the thresholds
// independently. 36 entries cover indices 16 to 51.
constexpr uint8_t beta16[36] = {2, 2, 2,  3,  3,  3,  3,  4,  4,  4,  6,  6,  7,  7,  8,  8,  9,  9,
                                10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};
// Holds the strength 3 column alone, as strength 4 uses no tc0 and the reference never passes a
// lower strength. It starts at index 17, one later than the tables above, hence 35 entries.
constexpr uint8_t tc0_bs3_17[35] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3,  3,  4,
                                    4, 4, 5, 6, 6, 7, 8, 9, 10, 11, 13, 14, 16, 18, 20, 23, 25};

// A result of 0 switches the filter off, because filter_line compares with a strict less-than and
// no absolute difference is below 0.
int alpha_of(int i) { return i < 16 ? 0 : alpha16[i - 16]; }
int beta_of(int i) { return i < 16 ? 0 : beta16[i - 16]; }
// At index 16 this gives 0 while alpha is already 4, so an edge may still be filtered there, with
// a clipping range that comes from the increments added in filter_line.
int tc0_of(int i) { return i < 17 ? 0 : tc0_bs3_17[i - 17]; }

// One plane of the reference picture.
struct plane_t
{
    int w, h;
    std::vector<int> s;
    // Row-major and without a bounds check; the vector must already hold w * h samples. The
    // reference returned lets filter_line change samples in place through pointers.
    int &at(int x, int y) { return s[y * w + x]; }
};

// Filters one line of samples across an edge (clause 8.7.2.3 / 8.7.2.4): p[i] = sample i before
// the edge, q[i] after it. Intra boundaries have strength 4, inner edges of an intra macroblock 3.
void filter_line(int *const p[4], int *const q[4], int bs, int qp_av, int off_a, int off_b, bool chroma)
{
    // The offsets are added to the averaged QP before clamping, so the indices stay within 0 to 51
    // and the table lookups stay in range.
    const int ia = std::clamp(qp_av + off_a, 0, 51), ib = std::clamp(qp_av + off_b, 0, 51);
    const int alpha = alpha_of(ia), beta = beta_of(ib);
    // The samples are copied before the first write. The formulas below all need unfiltered
    // values, and reading through the pointers again would mix in results already stored.
    const int p0 = *p[0], p1 = *p[1], q0 = *q[0], q1 = *q[1];
    if (!(std::abs(p0 - q0) < alpha && std::abs(p1 - p0) < beta && std::abs(q1 - q0) < beta))
        return;
    auto clip1 = [](int v) { return std::clamp(v, 0, 255); };
    if (chroma) {
        // Chroma changes just p0 and q0 and reads no further than p1 and q1, at both strengths.
        if (bs == 4) {
            *p[0] = (2 * p1 + p0 + q1 + 2) >> 2;
            *q[0] = (2 * q1 + q0 + p1 + 2) >> 2;
            return;
        }
        const int tc = tc0_of(ia) + 1;
        // With p1 = p0 = 100 and q0 = q1 = 108 this is (32 - 8 + 4) >> 3 = 3. If tc allows 3, the
        // sides become 103 and 105.
        const int delta = std::clamp((((q0 - p0) << 2) + (p1 - q1) + 4) >> 3, -tc, tc);
        *p[0] = clip1(p0 + delta);
        *q[0] = clip1(q0 - delta);
        return;
    }
    // Luma alone gets this far, so p[2], p[3], q[2] and q[3] must point at real samples here,
    // which is not required for chroma.
    const int p2 = *p[2], q2 = *q[2], p3 = *p[3], q3 = *q[3];
    const int ap = std::abs(p2 - p0), aq = std::abs(q2 - q0);
    if (bs == 4) {
        // The long filter is for small steps, which are likelier to be blocking than picture
        // content. For indexA 34 alpha is 40, so the step must be below 12; larger steps fall back
        // to changing one sample per side.
        const bool small = std::abs(p0 - q0) < ((alpha >> 2) + 2);
        if (ap < beta && small) {
            *p[0] = (p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3;
            *p[1] = (p2 + p1 + p0 + q0 + 2) >> 2;
            *p[2] = (2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3;
        } else
            *p[0] = (2 * p1 + p0 + q1 + 2) >> 2;
        if (aq < beta && small) {
            *q[0] = (p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3;
            *q[1] = (p0 + q0 + q1 + q2 + 2) >> 2;
            *q[2] = (2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3;
        } else
            *q[0] = (2 * q1 + q0 + p1 + 2) >> 2;
        return;
    }
    const int tc0 = tc0_of(ia);
    // Each smooth side widens the range by one, so tc is tc0 to tc0 + 2. At indexA 16, where tc0
    // is 0, this increment is what lets delta differ from zero.
    const int tc = tc0 + (ap < beta) + (aq < beta);
    const int delta = std::clamp((((q0 - p0) << 2) + (p1 - q1) + 4) >> 3, -tc, tc);
    *p[0] = clip1(p0 + delta);
    *q[0] = clip1(q0 - delta);
    // The p1 correction is bounded by tc0, not by the widened tc. It needs no clip1: it moves p1
    // towards the mean of p2 and the rounded average of p0 and q0, which is itself within 0 to
    // 255.
    if (ap < beta)
        *p[1] = p1 + std::clamp((p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1, -tc0, tc0);
    if (aq < beta)
        *q[1] = q1 + std::clamp((q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1, -tc0, tc0);
}

// Picture in 4:2:0 layout: y is 16 * mb_w by 16 * mb_h samples, u and v are half that in both
// directions. qp and t8 are indexed by raster macroblock number and need mb_w * mb_h entries
// before filtering.
struct picture_t
{
    int mb_w, mb_h;
    std::vector<int> qp;
    std::vector<bool> t8;
    plane_t y, u, v;
};

// The standard's filtering of an all-intra picture: per macroblock in raster order, vertical
// edges left to right, then horizontal edges top to bottom.
void standard_deblock(picture_t &pic, int off_a, int off_b, int chroma_off, bool field = false)
{
    // The table's first entry belongs to QP -12, hence the + 12. For example, QP 20 with offset 3
    // reads entry 35.
    auto qpc = [&](int qp) { return (int)vesk_chroma_qp_table[std::clamp(qp + chroma_off, -12, 63) + 12]; };
    // The order affects the result: a macroblock filters samples that its left and upper
    // neighbours have already modified, and changes up to three luma samples inside those
    // neighbours.
    for (int my = 0; my < pic.mb_h; my++)
        for (int mx = 0; mx < pic.mb_w; mx++) {
            const int xy = my * pic.mb_w + mx;
            // dir 0 is the vertical edges, dir 1 the horizontal ones. The second pass must start
            // from the output of the first, so the two loops cannot be swapped.
            for (int dir = 0; dir < 2; dir++) {
                // In the first column or row this index names no real neighbour (it can be
                // negative). It is used for e == 0 alone, which have_neighbour has then already
                // let through.
                const int nxy = dir ? xy - pic.mb_w : xy - 1;
                const bool have_neighbour = dir ? my > 0 : mx > 0;
                for (int e = 0; e < 4; e++) {
                    if (e == 0 && !have_neighbour)
                        continue;
                    // Horizontal macroblock edges of field macroblocks have strength 3.
                    const int bs = e == 0 && !(field && dir) ? 4 : 3;
                    // Edges 1 and 3 lie 4 and 12 samples in, inside an 8x8 transform block, so
                    // they are no block boundaries when t8 is set.
                    if (!(e & 1) || !pic.t8[xy]) {
                        // A macroblock edge takes the mean of both QPs, rounded up: 20 and 27 give
                        // 24. Inner edges have the same QP on both sides.
                        const int qp_av = e == 0 ? (pic.qp[xy] + pic.qp[nxy] + 1) >> 1 : pic.qp[xy];
                        for (int k = 0; k < 16; k++) {
                            int *p[4], *q[4];
                            for (int i = 0; i < 4; i++) {
                                // a is the position across the edge and line the one along it. For
                                // dir 0, mx 2 and e 1, a is 36, so p[0] is column 35 and q[0]
                                // column 36.
                                const int a = 16 * (dir ? my : mx) + 4 * e;
                                const int line = 16 * (dir ? mx : my) + k;
                                p[i] = dir ? &pic.y.at(line, a - 1 - i) : &pic.y.at(a - 1 - i, line);
                                q[i] = dir ? &pic.y.at(line, a + i) : &pic.y.at(a + i, line);
                            }
                            filter_line(p, q, bs, qp_av, off_a, off_b, false);
                        }
                    }
                    // Chroma has edges at e 0 and 2 only, which are 0 and 4 chroma samples in.
                    // They are filtered whatever t8 says.
                    if (e & 1)
                        continue;
                    // Each QP is mapped to chroma before averaging. Mapping the luma average
                    // instead can give another value, as the mapping is not linear.
                    const int qpc_av = e == 0 ? (qpc(pic.qp[xy]) + qpc(pic.qp[nxy]) + 1) >> 1 : qpc(pic.qp[xy]);
                    for (plane_t *c : {&pic.u, &pic.v})
                        for (int k = 0; k < 8; k++) {
                            int *p[4], *q[4];
                            for (int i = 0; i < 2; i++) {
                                const int a = 8 * (dir ? my : mx) + 2 * e;
                                const int line = 8 * (dir ? mx : my) + k;
                                p[i] = dir ? &c->at(line, a - 1 - i) : &c->at(a - 1 - i, line);
                                q[i] = dir ? &c->at(line, a + i) : &c->at(a + i, line);
                            }
                            // The chroma path never reads these entries; they are filled so that
                            // no indeterminate pointer is handed on.
                            p[2] = p[3] = p[1];
                            q[2] = q[3] = q[1];
                            filter_line(p, q, bs, qpc_av, off_a, off_b, true);
                        }
                }
            }
        }
}

struct deblock_case_t
{
    int off_a, off_b, chroma_off; // offsets as the slice and picture parameter sets hold them
    // QPs fall in qp_lo to qp_lo + qp_span - 1, so the sum must not go beyond 52.
    int qp_lo, qp_span;
    bool interlaced; // every macroblock pair as two field macroblocks
};


// Lines `parity`, `parity` + 2, ... of a plane as a plane of their own, and back.
plane_t field_of(plane_t &p, int parity)
{
    // Halving assumes an even height; an odd last line would belong to neither field.
    plane_t f{p.w, p.h / 2, std::vector<int>((size_t)p.w * (p.h / 2))};
    for (int y = 0; y < f.h; y++)
        for (int x = 0; x < p.w; x++)
            f.at(x, y) = p.at(x, 2 * y + parity);
    return f;
}
void put_field(plane_t &p, plane_t &f, int parity)
{
    for (int y = 0; y < f.h; y++)
        for (int x = 0; x < p.w; x++)
            p.at(x, 2 * y + parity) = f.at(x, y);
}

// The standard's filtering of field macroblock pairs: the two fields never share samples, so
// each is filtered as a picture of field macroblocks in its own order.
void standard_deblock_fields(picture_t &pic, int off_a, int off_b, int chroma_off)
{
    // Each parity is copied out, filtered and written back to its own lines, so the order of the
    // two passes does not matter.
    for (int parity = 0; parity < 2; parity++) {
        picture_t f{pic.mb_w, pic.mb_h / 2, {}, {}, field_of(pic.y, parity), field_of(pic.u, parity), field_of(pic.v, parity)};
        for (int r = 0; r < f.mb_h; r++)
            for (int x = 0; x < f.mb_w; x++) {
                // In a field pair the upper macroblock holds the even lines and the lower one the
                // odd lines. Row r of field `parity` is therefore macroblock row 2 * r + parity: r
                // 1 of the odd field is row 3.
                f.qp.push_back(pic.qp[(2 * r + parity) * pic.mb_w + x]);
                f.t8.push_back(pic.t8[(2 * r + parity) * pic.mb_w + x]);
            }
        // The last argument lowers horizontal macroblock edges to strength 3; vertical macroblock
        // edges keep strength 4.
        standard_deblock(f, off_a, off_b, chroma_off, true);
        put_field(pic.y, f.y, parity);
        put_field(pic.u, f.u, parity);
        put_field(pic.v, f.v, parity);
    }
}

} // namespace

// An all-intra picture with a QP per macroblock and the 8x8 transform on a checkerboard of
// macroblocks, made blocky so that the filters act: the row driver equals the standard, for
// frame macroblocks and for field macroblock pairs.
TEST(DeblockRows, AllIntraPictureMatchesTheStandard)
{
    const media_frame_t &m = foreman_qcif();
    if (m.y.empty())
        GTEST_SKIP() << "test media missing";
    const deblock_case_t cases[] = {
        {0, 0, 0, 20, 28, false}, {4, -2, 3, 18, 30, false}, {-6, 6, -4, 30, 22, false}, {0, 0, 0, 8, 12, false},
        {12, 12, 12, 36, 16, false}, {0, 0, 0, 20, 28, true}, {4, -2, 3, 18, 30, true},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(testing::Message() << "offsets " << tc.off_a << "/" << tc.off_b << " chroma " << tc.chroma_off
                                        << " qp " << tc.qp_lo << "+" << tc.qp_span << " interlaced " << tc.interlaced);
        // 11 by 9 macroblocks are the full 176x144 picture. Pairs need an even number of rows, so
        // the interlaced cases drop the last one.
        const int mw = 11, mh = tc.interlaced ? 8 : 9, W = 16 * mw, H = 16 * mh;
        mb_context_t c(mw, mh);
        vesk_encoder_t *h = c.h.get();
        h->param.width = W;
        h->param.height = H;
        h->param.chroma_qp_offset = tc.chroma_off;
        h->sps = h->sps_array;
        h->pps = h->pps_array;
        vesk_sps_init(h->sps, 0, &h->param);
        vesk_pps_init(h->pps, 0, &h->param, h->sps);
        // The reference gets tc.chroma_off directly, so a parameter set holding another offset
        // would make the comparison meaningless; the test stops here in that case.
        ASSERT_EQ(h->pps->chroma_qp_index_offset, tc.chroma_off);
        // Shifted so that indexing with a plain luma QP reaches the same entry as qpc() in the
        // reference.
        h->chroma_qp_table = vesk_chroma_qp_table + 12 + tc.chroma_off;
        vesk_deblock_init(0, &h->deblock_functions);
        c.start(VESK_SLICE_TYPE_I);
        h->sh.i_alpha_c0_offset = tc.off_a;
        h->sh.i_beta_offset = tc.off_b;
        h->sh.i_disable_deblocking_filter_idc = 0;
        vesk_mb_t &mb = h->mb;
        mb.b_interlaced = tc.interlaced;

        // Adds -6 to +6 per 4x4 block. Along the top row the first two blocks get -6 and +4, a
        // step of 10 at x = 4. 176 is the line length of the source picture.
        auto blocky_y = [&](int x, int y) { return std::clamp(m.y[y * 176 + x] + ((x / 4 * 5 + y / 4 * 3) % 7 - 3) * 2, 0, 255); };
        picture_t pic{mw, mh, {}, {}, {W, H, {}}, {W / 2, H / 2, {}}, {W / 2, H / 2, {}}};
        pic.y.s.resize((size_t)W * H);
        pic.u.s.resize((size_t)W * H / 4);
        pic.v.s.resize((size_t)W * H / 4);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) // a step per 4x4 block
                pic.y.at(x, y) = blocky_y(x, y);
        for (int y = 0; y < H / 2; y++)
            for (int x = 0; x < W / 2; x++) {
                pic.u.at(x, y) = std::clamp(m.u[y * 88 + x] + ((x / 4 + y / 4) % 3 - 1) * 3, 0, 255);
                pic.v.at(x, y) = std::clamp(m.v[y * 88 + x] - ((x / 4 * 2 + y / 4) % 3 - 1) * 3, 0, 255);
            }
        // The encoder's frame is filled from the reference planes while these are still
        // unfiltered, so both filters start from identical samples.
        vesk_frame_t *f = h->fdec;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                f->plane[0][y * f->i_stride[0] + x] = (pixel)pic.y.at(x, y);
        for (int y = 0; y < H / 2; y++)
            for (int x = 0; x < W / 2; x++) {
                // The frame keeps U and V interleaved in one plane, U first, whereas the reference
                // has them apart.
                f->plane[1][y * f->i_stride[1] + 2 * x] = (pixel)pic.u.at(x, y);
                f->plane[1][y * f->i_stride[1] + 2 * x + 1] = (pixel)pic.v.at(x, y);
            }
        for (int xy = 0; xy < mw * mh; xy++) {
            // Steps of 7 make neighbours differ in QP, which exercises the averaging. With qp_lo
            // 20 and span 28 the values cycle through 20, 27, 34 and 41.
            const int q = tc.qp_lo + (xy * 7) % tc.qp_span;
            pic.qp.push_back(q);
            pic.t8.push_back((xy % mw + xy / mw) & 1);
            mb.qp[xy] = (int8_t)q;
            mb.type[xy] = (xy & 2) ? I_16x16 : I_4x4;
            mb.transform_8x8_flags[xy] = pic.t8[xy];
            mb.slice_first_mb[xy] = 0;
        }

        // Interlaced rows go in pairs: the driver is called once with the upper row, after the
        // strengths of both rows are set.
        const int step = tc.interlaced ? 2 : 1;
        // The strength buffer has two rows, picked by the parity of the macroblock row, so it is
        // refilled before each call. It holds 3 everywhere, although the reference uses 4 on most
        // macroblock edges; the driver has to arrive at 4 by itself for intra macroblocks.
        for (int y = 0; y < mh; y += step) {
            for (int x = 0; x < mw; x++)
                for (int k = 0; k < step; k++)
                    memset(h->deblock_strength[(y + k) & 1][x], 3, 32);
            vesk_deblock_row(h, y);
        }
        if (tc.interlaced)
            standard_deblock_fields(pic, tc.off_a, tc.off_b, tc.chroma_off);
        else
            standard_deblock(pic, tc.off_a, tc.off_b, tc.chroma_off);

        // `changed` compares the reference with its input, not the encoder's output. Together with
        // bad == 0 it shows that the encoder changed the same luma samples.
        int bad = 0, changed = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                bad += f->plane[0][y * f->i_stride[0] + x] != pic.y.at(x, y);
                changed += pic.y.at(x, y) != blocky_y(x, y);
            }
        for (int y = 0; y < H / 2; y++)
            for (int x = 0; x < W / 2; x++)
                bad += f->plane[1][y * f->i_stride[1] + 2 * x] != pic.u.at(x, y) ||
                       f->plane[1][y * f->i_stride[1] + 2 * x + 1] != pic.v.at(x, y);
        EXPECT_EQ(bad, 0);
        // Leaves out the case with QPs 8 to 19, where many edges have an index below 16 and are
        // not filtered at all.
        if (tc.qp_lo >= 18) {
            EXPECT_GT(changed, 1000); // the filters did act
        }
    }
}

// The rate-distortion deblock of the macroblock being decided filters only its inner luma edges
// in the reconstruction buffer (edges 1 and 3 not with the 8x8 transform), and nothing for
// P_SKIP or at a QP no inner edge can be filtered at.
TEST(DeblockRows, MacroblockForRateDistortionFiltersInnerLumaEdges)
{
    struct rd_case_t
    {
        int type, qp, t8, off;
        bool filtered;
    };
    // The two low QPs straddle the threshold: QP 15 with offset 0 gives index 15 and alpha 0,
    // while QP 14 with offset 2 gives index 16, alpha 4 and beta 2, just enough to filter.
    const rd_case_t cases[] = {
        {I_4x4, 36, 0, 0, true}, {I_16x16, 44, 1, 0, true}, {I_4x4, 15, 0, 0, false},
        {I_4x4, 14, 0, 2, true}, {P_SKIP, 40, 0, 0, false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(testing::Message() << "type " << tc.type << " qp " << tc.qp << " 8x8 " << tc.t8);
        mb_context_t c(3, 3);
        vesk_encoder_t *h = c.h.get();
        h->param.width = h->param.height = 48;
        h->sps = h->sps_array;
        h->pps = h->pps_array;
        vesk_sps_init(h->sps, 0, &h->param);
        vesk_pps_init(h->pps, 0, &h->param, h->sps);
        vesk_deblock_init(0, &h->deblock_functions);
        c.start(VESK_SLICE_TYPE_P);
        h->sh.i_alpha_c0_offset = h->sh.i_beta_offset = tc.off;
        vesk_mb_t &mb = h->mb;
        // The centre of the 3x3 picture, so the macroblock has neighbours on all sides and its
        // outer edges are not skipped merely for lying on the picture border.
        mb.i_mb_x = mb.i_mb_y = 1;
        mb.i_type = tc.type;
        mb.i_qp = tc.qp;
        mb.b_transform_8x8 = tc.t8;
        // P_SKIP strengths: no coefficients, one reference, zero vectors.
        memset(mb.cache.nonzero_count, 0, sizeof(mb.cache.nonzero_count));
        // The size of ref[0] limits this fill to list 0; list 1 gets -1 below.
        memset(mb.cache.ref, 0, sizeof(mb.cache.ref[0]));
        memset(mb.cache.ref[1], -1, sizeof(mb.cache.ref[1]));
        memset(mb.cache.mv, 0, sizeof(mb.cache.mv));

        plane_t ref{16, 16, std::vector<int>(256)};
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) {
                const int v = 100 + ((x / 4 * 5 + y / 4 * 3) % 7 - 3) * 2 + ((x + y) & 1);
                ref.at(x, y) = v;
                mb.p_fdec[0][y * VESK_FDEC_STRIDE + x] = (pixel)v;
            }
        // Borders of the buffer must stay as they are.
        for (int y = -1; y < 16; y++)
            mb.p_fdec[0][y * VESK_FDEC_STRIDE - 1] = 7;
        memset(mb.p_fdec[0] - VESK_FDEC_STRIDE, 7, 16);

        vesk_deblock_macroblock_rd(h);
        // For the unfiltered cases ref keeps the input, so the comparison below then demands an
        // untouched buffer.
        if (tc.filtered)
            for (int dir = 0; dir < 2; dir++)
                for (int e = 1; e < 4; e++) {
                    if ((e & 1) && tc.t8)
                        continue;
                    for (int k = 0; k < 16; k++) {
                        int *p[4], *q[4];
                        for (int i = 0; i < 4; i++) {
                            // With e from 1 to 3 the positions run from 0 to 15, so the reference
                            // never needs samples outside the macroblock.
                            p[i] = dir ? &ref.at(k, 4 * e - 1 - i) : &ref.at(4 * e - 1 - i, k);
                            q[i] = dir ? &ref.at(k, 4 * e + i) : &ref.at(4 * e + i, k);
                        }
                        // Both sides belong to one macroblock, so its own QP applies without
                        // averaging, and strength 3 fits the intra types.
                        filter_line(p, q, 3, tc.qp, tc.off, tc.off, false);
                    }
                }
        int bad = 0, changed = 0;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) {
                const int v = mb.p_fdec[0][y * VESK_FDEC_STRIDE + x];
                bad += v != ref.at(x, y);
                // Recomputes the input pattern, as both copies may have been filtered by now.
                // Unlike in the picture test, this counts changes in the encoder's own output.
                changed += v != 100 + ((x / 4 * 5 + y / 4 * 3) % 7 - 3) * 2 + ((x + y) & 1);
            }
        for (int y = -1; y < 16; y++)
            bad += mb.p_fdec[0][y * VESK_FDEC_STRIDE - 1] != 7;
        for (int x = 0; x < 16; x++)
            bad += mb.p_fdec[0][x - VESK_FDEC_STRIDE] != 7;
        EXPECT_EQ(bad, 0);
        // Checks both directions: a filtered case must change some sample, an unfiltered one none.
        EXPECT_EQ(changed > 0, tc.filtered);
    }
}
