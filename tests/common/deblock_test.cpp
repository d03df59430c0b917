// Deblocking primitives against the standard's edge filtering (clause 8.7.2), written out here
// per line of samples, on edges of a real decoded frame and on constructed ones.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/deblock.h"
#include "common/simd/deblock.h"
#include "tests/common/media_frame.h"
#include "tests/common/standin.h"

namespace {

// Table 8-16 and Table 8-17 of the standard, by indexA / indexB.
constexpr int ALPHA[52] = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   0,   0,   0,   0,   0,   0,   4,   4,
                           5,  6,  7,  8,  9,  10, 12, 13, 15, 17,  20,  22,  25,  28,  32,  36,  40,  45,
                           50, 56, 63, 71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
constexpr int BETA[52] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,
                          6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};
constexpr int TC0[3][52] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1,
     1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 6, 6, 7, 8, 9, 10, 11, 13},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1,
     1, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 4, 4, 5, 5, 6, 7, 8, 8, 10, 11, 12, 13, 15, 17},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1,
     1, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 6, 6, 7, 8, 9, 10, 11, 13, 14, 16, 18, 20, 23, 25},
};

int clip3(int lo, int hi, int v) { return v < lo ? lo : v > hi ? hi : v; }
int clip1(int v) { return clip3(0, 255, v); }

// Filters one line of samples p[0..3] (p0 nearest the edge) and q[0..3] as clause 8.7.2.3
// (bS < 4) and 8.7.2.4 (bS 4) say.
void standard_filter_line(int *p, int *q, int bs, bool chroma, int index_a, int index_b)
{
    int alpha = ALPHA[clip3(0, 51, index_a)], beta = BETA[clip3(0, 51, index_b)];
    bool filter = bs != 0 && std::abs(p[0] - q[0]) < alpha && std::abs(p[1] - p[0]) < beta && std::abs(q[1] - q[0]) < beta;
    if (!filter)
        return;
    int ap = std::abs(p[2] - p[0]), aq = std::abs(q[2] - q[0]);
    int P[4] = {p[0], p[1], p[2], p[3]}, Q[4] = {q[0], q[1], q[2], q[3]};
    if (bs < 4)
    {
        int tc0 = TC0[bs - 1][clip3(0, 51, index_a)];
        int tc = chroma ? tc0 + 1 : tc0 + (ap < beta) + (aq < beta);
        int delta = clip3(-tc, tc, (((Q[0] - P[0]) << 2) + (P[1] - Q[1]) + 4) >> 3);
        p[0] = clip1(P[0] + delta);
        q[0] = clip1(Q[0] - delta);
        if (!chroma && ap < beta)
            p[1] = P[1] + clip3(-tc0, tc0, (P[2] + ((P[0] + Q[0] + 1) >> 1) - (P[1] << 1)) >> 1);
        if (!chroma && aq < beta)
            q[1] = Q[1] + clip3(-tc0, tc0, (Q[2] + ((P[0] + Q[0] + 1) >> 1) - (Q[1] << 1)) >> 1);
        return;
    }
    if (!chroma && ap < beta && std::abs(P[0] - Q[0]) < ((alpha >> 2) + 2))
    {
        p[0] = (P[2] + 2 * P[1] + 2 * P[0] + 2 * Q[0] + Q[1] + 4) >> 3;
        p[1] = (P[2] + P[1] + P[0] + Q[0] + 2) >> 2;
        p[2] = (2 * P[3] + 3 * P[2] + P[1] + P[0] + Q[0] + 4) >> 3;
    }
    else
        p[0] = (2 * P[1] + P[0] + Q[1] + 2) >> 2;
    if (!chroma && aq < beta && std::abs(P[0] - Q[0]) < ((alpha >> 2) + 2))
    {
        q[0] = (P[1] + 2 * P[0] + 2 * Q[0] + 2 * Q[1] + Q[2] + 4) >> 3;
        q[1] = (P[0] + Q[0] + Q[1] + Q[2] + 2) >> 2;
        q[2] = (2 * Q[3] + 3 * Q[2] + Q[1] + Q[0] + P[0] + 4) >> 3;
    }
    else
        q[0] = (2 * Q[1] + Q[0] + P[1] + 2) >> 2;
}

// A plane with an edge: 'across' steps over the edge, 'along' along it, 'lines' lines; for
// chroma the plane is interleaved U/V and every line holds two samples (U, V).
struct edge_plane
{
    std::vector<uint8_t> pix;
    int stride;
};

// Filters an edge of a plane by the standard, line by line; pos is the first q sample.
void standard_filter_edge(edge_plane &e, int pos, int across, int along, int lines, bool chroma,
                          const uint8_t bs[4], int index_a, int index_b)
{
    for (int k = 0; k < lines; k++)
        for (int plane = 0; plane < (chroma ? 2 : 1); plane++)
        {
            int at = pos + k * along + plane;
            int p[4], q[4];
            for (int j = 0; j < 4; j++)
            {
                p[j] = j < 2 || !chroma ? e.pix[at - (j + 1) * across] : 0;
                q[j] = j < 2 || !chroma ? e.pix[at + j * across] : 0;
            }
            // Luma line k belongs to quarter k / 4; chroma line k (of 8) to quarter k / 2.
            standard_filter_line(p, q, bs[chroma ? k / 2 : k / 4], chroma, index_a, index_b);
            for (int j = 0; j < (chroma ? 2 : 4); j++)
            {
                e.pix[at - (j + 1) * across] = (uint8_t)p[j];
                e.pix[at + j * across] = (uint8_t)q[j];
            }
        }
}

// The luma plane and the interleaved chroma plane of the decoded clip frame.
edge_plane clip_luma()
{
    const media_frame_t &f = foreman_qcif();
    EXPECT_FALSE(f.y.empty()) << "missing foreman_qcif_3f.yuv";
    return {f.y, f.width};
}

edge_plane clip_chroma()
{
    const media_frame_t &f = foreman_qcif();
    edge_plane e{std::vector<uint8_t>(f.u.size() * 2), f.width};
    for (size_t i = 0; i < f.u.size(); i++)
        e.pix[2 * i] = f.u[i], e.pix[2 * i + 1] = f.v[i];
    return e;
}

TEST(Deblock, TablesAtTheirEdges)
{
    for (int i = -24; i < 0; i++)
    {
        EXPECT_EQ(vesk_deblock_alpha[i], 0) << i;
        EXPECT_EQ(vesk_deblock_beta[i], 0) << i;
        const int8_t want[4] = {-1, 0, 0, 0};
        EXPECT_EQ(memcmp(vesk_deblock_tc0[i], want, 4), 0) << i;
    }
    for (int i = 0; i < 52; i++)
    {
        EXPECT_EQ(vesk_deblock_alpha[i], ALPHA[i]) << i;
        EXPECT_EQ(vesk_deblock_beta[i], BETA[i]) << i;
        EXPECT_EQ(vesk_deblock_tc0[i][0], -1) << i;
        for (int bs = 1; bs < 4; bs++)
            EXPECT_EQ(vesk_deblock_tc0[i][bs], TC0[bs - 1][i]) << i << " bS " << bs;
    }
    for (int i = 52; i < 64; i++)
    {
        EXPECT_EQ(vesk_deblock_alpha[i], 255) << i;
        EXPECT_EQ(vesk_deblock_beta[i], 18) << i;
        const int8_t want[4] = {-1, 13, 17, 25};
        EXPECT_EQ(memcmp(vesk_deblock_tc0[i], want, 4), 0) << i;
    }
    EXPECT_EQ(vesk_deblock_alpha[15], 0);
    EXPECT_EQ(vesk_deblock_alpha[16], 4);
    EXPECT_EQ(vesk_deblock_beta[16], 2);
}

// Every macroblock edge of the decoded frame, at several QPs and offsets and with mixed
// strengths per quarter: the filters through the edge step must equal the standard's.
TEST(Deblock, RealEdgesMatchTheStandard)
{
    vesk_deblock_functions_t df;
    vesk_deblock_init(0, &df);
    struct strength_case
    {
        uint8_t bs[4];
    } strengths[] = {{{1, 1, 1, 1}}, {{2, 2, 2, 2}}, {{3, 3, 3, 3}}, {{0, 1, 2, 3}}, {{3, 0, 2, 1}}, {{4, 4, 4, 4}}};
    struct qp_case
    {
        int qp, alpha_offset, beta_offset;
    } qps[] = {{20, 0, 0}, {28, 0, 0}, {34, 0, 0}, {40, 0, 0}, {51, 0, 0}, {26, 12, 12}, {30, -12, 6}, {51, 12, 12}, {3, -12, -12}};
    int changed = 0;
    for (int chroma = 0; chroma < 2; chroma++)
        for (int vertical = 0; vertical < 2; vertical++)
            for (const strength_case &s : strengths)
                for (const qp_case &q : qps)
                {
                    edge_plane mine = chroma ? clip_chroma() : clip_luma(), want = mine;
                    if (mine.pix.empty())
                        return;
                    int width = 176 >> chroma, height = 144 >> chroma, block = chroma ? 8 : 16;
                    int index_a = q.qp + q.alpha_offset, index_b = q.qp + q.beta_offset;
                    for (int by = vertical ? 0 : block; by + block <= height; by += block)
                        for (int bx = vertical ? block : 0; bx + block <= width; bx += block)
                        {
                            int pos = by * mine.stride + (bx << chroma);
                            int across = vertical ? 1 << chroma : mine.stride;
                            int along = vertical ? mine.stride : 1 << chroma;
                            if (s.bs[0] == 4)
                            {
                                int alpha = vesk_deblock_alpha[index_a], beta = vesk_deblock_beta[index_b];
                                vesk_deblock_intra_t f = chroma ? (vertical ? df.chroma_intra_vertical : df.chroma_intra_horizontal)
                                                                : (vertical ? df.luma_intra_vertical : df.luma_intra_horizontal);
                                f(&mine.pix[pos], mine.stride, alpha, beta);
                            }
                            else
                            {
                                vesk_deblock_inter_t f = chroma ? (vertical ? df.chroma_vertical : df.chroma_horizontal)
                                                                : (vertical ? df.luma_vertical : df.luma_horizontal);
                                vesk_deblock_edge_offsets(&mine.pix[pos], mine.stride, s.bs, q.qp, q.alpha_offset,
                                                          q.beta_offset, chroma, f);
                            }
                            standard_filter_edge(want, pos, across, along, block, chroma, s.bs, index_a, index_b);
                        }
                    for (size_t i = 0; i < want.pix.size(); i++)
                        ASSERT_EQ(mine.pix[i], want.pix[i])
                            << "chroma " << chroma << " vertical " << vertical << " bS " << (int)s.bs[0] << (int)s.bs[1]
                            << (int)s.bs[2] << (int)s.bs[3] << " qp " << q.qp << " at " << i % mine.stride << ","
                            << i / mine.stride;
                    changed += mine.pix != (chroma ? clip_chroma() : clip_luma()).pix;
                }
    EXPECT_GT(changed, 100) << "the cases must actually filter";
}

// A line set across a vertical edge: sixteen rows of p3..q3 at columns 4..11 (edge at 8).
struct line_block
{
    uint8_t pix[16 * 16];
    uint8_t *q() { return pix + 8; }
    void set_all(const int (&v)[8])
    {
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 8; x++)
                pix[y * 16 + 4 + x] = (uint8_t)v[x];
    }
};

TEST(Deblock, ConstructedEdges)
{
    vesk_deblock_functions_t df;
    vesk_deblock_init(0, &df);
    const int8_t tc1[4] = {1, 1, 1, 1}, tc25[4] = {25, 25, 25, 25}, tc_high[4] = {13, 17, 25, 25};
    const int8_t tc_mixed[4] = {1, -1, 0, 1}, tc_chroma[4] = {0, 2, 2, 2};

    // Flat: every filter leaves it.
    line_block b;
    memset(b.pix, 90, sizeof(b.pix));
    df.luma_vertical(b.q(), 16, 255, 18, tc25);
    df.luma_intra_vertical(b.q(), 16, 255, 18);
    df.luma_horizontal(b.pix + 8 * 16, 16, 255, 18, tc25);
    df.chroma_intra_horizontal(b.pix + 8 * 16, 16, 255, 18);
    for (uint8_t v : b.pix)
        ASSERT_EQ(v, 90);

    // A step of 10 with alpha 20, beta 5, tC0 1: p0/q0 move by at most 3, p1/q1 by 1.
    b.set_all({100, 100, 100, 100, 110, 110, 110, 110});
    df.luma_vertical(b.q(), 16, 20, 5, tc1);
    for (int y = 0; y < 16; y++)
    {
        EXPECT_EQ(b.pix[y * 16 + 7], 103);
        EXPECT_EQ(b.pix[y * 16 + 8], 107);
        EXPECT_EQ(b.pix[y * 16 + 6], 101);
        EXPECT_EQ(b.pix[y * 16 + 9], 109);
        EXPECT_EQ(b.pix[y * 16 + 5], 100);
    }

    // |p0 - q0| at alpha: nothing changes at any strength.
    b.set_all({100, 100, 100, 100, 120, 120, 120, 120});
    line_block before = b;
    df.luma_vertical(b.q(), 16, 20, 5, tc_high);
    df.luma_intra_vertical(b.q(), 16, 20, 5);
    EXPECT_EQ(memcmp(b.pix, before.pix, sizeof(b.pix)), 0);

    // A negative tC0 leaves its quarter alone; tC0 0 still filters p0 and q0 by tc = 2.
    b.set_all({100, 100, 100, 100, 110, 110, 110, 110});
    df.luma_vertical(b.q(), 16, 20, 5, tc_mixed);
    for (int y = 4; y < 8; y++)
        EXPECT_EQ(b.pix[y * 16 + 7], 100);
    EXPECT_EQ(b.pix[8 * 16 + 7], 102);
    EXPECT_EQ(b.pix[8 * 16 + 6], 100);
    EXPECT_EQ(b.pix[12 * 16 + 7], 103);

    // Chroma: a tC0 of 0 switches its quarter off; U and V are filtered apart.
    uint8_t c[8 * 16];
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 16; x++)
            c[y * 16 + x] = (uint8_t)(x < 8 ? (x & 1 ? 50 : 100) : (x & 1 ? 56 : 110));
    df.chroma_vertical(c + 8, 16, 20, 5, tc_chroma);
    EXPECT_EQ(c[0 * 16 + 6], 100);
    EXPECT_EQ(c[2 * 16 + 6], 102);
    EXPECT_EQ(c[2 * 16 + 8], 108);
    EXPECT_EQ(c[2 * 16 + 7], 52);
    EXPECT_EQ(c[2 * 16 + 9], 54);
}

// Records the arguments of the normal filter the edge step calls.
struct recorded_call
{
    int calls, alpha, beta;
    int8_t tc0[4];
} recorded;

void record_filter(pixel *, int, int alpha, int beta, const int8_t *tc0)
{
    recorded.calls++;
    recorded.alpha = alpha;
    recorded.beta = beta;
    memcpy(recorded.tc0, tc0, 4);
}

TEST(Deblock, EdgeStep)
{
    uint8_t pix[64] = {};
    struct step_case
    {
        uint8_t bs[4];
        int qp, alpha_offset, beta_offset, chroma, calls, alpha, beta;
        int8_t tc0[4];
    } cases[] = {
        {{0, 0, 0, 0}, 40, 0, 0, 0, 0, 0, 0, {}},
        {{1, 2, 3, 0}, 15, 0, 0, 0, 0, 0, 0, {}},
        {{1, 2, 3, 0}, 27, -12, 0, 1, 0, 0, 0, {}},
        {{1, 2, 3, 0}, 40, 0, 0, 0, 1, 80, 13, {4, 5, 7, -1}},
        {{1, 2, 3, 0}, 40, 0, 0, 1, 1, 80, 13, {5, 6, 8, 0}},
        {{3, 3, 3, 3}, 51, 12, -12, 0, 1, 255, 12, {25, 25, 25, 25}},
        {{0, 0, 2, 0}, 16, 0, 0, 0, 1, 4, 2, {-1, -1, 0, -1}},
    };
    for (const step_case &c : cases)
    {
        recorded = {};
        vesk_deblock_edge_offsets(pix + 32, 8, c.bs, c.qp, c.alpha_offset, c.beta_offset, c.chroma, record_filter);
        EXPECT_EQ(recorded.calls, c.calls) << c.qp;
        if (!c.calls)
            continue;
        EXPECT_EQ(recorded.alpha, c.alpha) << c.qp;
        EXPECT_EQ(recorded.beta, c.beta) << c.qp;
        EXPECT_EQ(memcmp(recorded.tc0, c.tc0, 4), 0) << c.qp;
    }
}

// Neighbour-cache arrays of one macroblock: entries 12 + x + 8y, left 11 + 8y, top 4 + x.
struct cache
{
    uint8_t nnz[40] = {};
    int8_t ref[2][40] = {};
    int16_t mv[2][40][2] = {};
    uint8_t bs[2][4][4];
    void run(int mvy_limit, int bframe) { vesk_deblock_strength(nnz, ref, mv, bs, mvy_limit, bframe); }
    int count(int value)
    {
        int n = 0;
        for (auto &d : bs)
            for (auto &e : d)
                for (uint8_t v : e)
                    n += v == value;
        return n;
    }
};

TEST(Deblock, BoundaryStrengths)
{
    cache c;
    c.run(4, 0);
    EXPECT_EQ(c.count(0), 32) << "equal motion everywhere";

    // Vectors (0, 0) and (0, 3) across the left edge of the macroblock's top-left block.
    c.mv[0][12][1] = 3;
    c.run(4, 0);
    EXPECT_EQ(c.count(0), 32) << "frame: a vertical difference of 3 is below 4";
    c.run(2, 0);
    EXPECT_EQ(c.bs[0][0][0], 1) << "field macroblocks: limit 2";
    EXPECT_EQ(c.bs[0][1][0], 1) << "and against its right neighbour";
    EXPECT_EQ(c.bs[1][0][0], 1) << "and against the top";
    EXPECT_EQ(c.bs[1][1][0], 1) << "and against the one below";
    EXPECT_EQ(c.count(1), 4);

    // A block with coefficients gives 2 on all four of its edges.
    cache d;
    d.nnz[12 + 1 + 8 * 2] = 1; // x 1, y 2
    d.run(4, 0);
    EXPECT_EQ(d.bs[0][1][2], 2);
    EXPECT_EQ(d.bs[0][2][2], 2);
    EXPECT_EQ(d.bs[1][2][1], 2);
    EXPECT_EQ(d.bs[1][3][1], 2);
    EXPECT_EQ(d.count(2), 4);

    // Neighbours outside the macroblock: the left and top cache entries.
    cache e;
    e.nnz[11 + 8 * 3] = 5; // left of row 3
    e.ref[0][4 + 2] = 1;   // top of column 2
    e.mv[0][4 + 0][0] = -4;
    e.run(4, 0);
    EXPECT_EQ(e.bs[0][0][3], 2);
    EXPECT_EQ(e.bs[1][0][2], 1);
    EXPECT_EQ(e.bs[1][0][0], 1) << "a horizontal difference of 4";
    EXPECT_EQ(e.count(0), 29);

    // List 1 counts only in B slices.
    cache f;
    f.ref[1][12 + 3 + 8 * 1] = 2;
    f.mv[1][12 + 8 * 3][0] = 9;
    f.run(4, 0);
    EXPECT_EQ(f.count(0), 32);
    f.run(4, 1);
    EXPECT_EQ(f.bs[0][3][1], 1);
    EXPECT_EQ(f.bs[1][1][3], 1);
    EXPECT_EQ(f.bs[1][2][3], 1);
    EXPECT_EQ(f.bs[0][0][3], 1);
    EXPECT_EQ(f.bs[0][1][3], 1);
    EXPECT_EQ(f.count(1), 6);
}

} // namespace

// ---- set-up: which kernel each slot ends with ----

namespace {

TEST(DeblockSetup, RegistrationOrder)
{
    vesk_deblock_functions_t d;
    vesk_deblock_init(CPU_MMX, &d);
    EXPECT_EQ(d.luma_vertical, vesk_deblock_luma_vertical);
    EXPECT_EQ(d.luma_horizontal, vesk_deblock_luma_horizontal);
    EXPECT_EQ(d.chroma_vertical, vesk_deblock_chroma_vertical);
    EXPECT_EQ(d.chroma_horizontal, vesk_deblock_chroma_horizontal);
    EXPECT_EQ(d.luma_intra_vertical, vesk_deblock_luma_intra_vertical);
    EXPECT_EQ(d.luma_intra_horizontal, vesk_deblock_luma_intra_horizontal);
    EXPECT_EQ(d.chroma_intra_vertical, vesk_deblock_chroma_intra_vertical);
    EXPECT_EQ(d.chroma_intra_horizontal, vesk_deblock_chroma_intra_horizontal);
    EXPECT_EQ(d.strength, vesk_deblock_strength);

    vesk_deblock_init(CPU_MMX2, &d);
    EXPECT_EQ(d.luma_horizontal, vesk_deblock_luma_horizontal_mmx2);
    EXPECT_EQ(d.chroma_intra_vertical, vesk_deblock_chroma_intra_vertical_mmx2);
    EXPECT_EQ(d.strength, vesk_deblock_strength_mmx2);

    // A misaligned stack keeps the MMX2 filters but takes the SSE2 strengths.
    vesk_deblock_init(CPU_SSE2 | VESK_CPU_SLOW_MOD4_STACK, &d);
    EXPECT_EQ(d.luma_vertical, vesk_deblock_luma_vertical_mmx2);
    EXPECT_EQ(d.strength, vesk_deblock_strength_sse2);

    vesk_deblock_init(CPU_SSSE3, &d);
    EXPECT_EQ(d.luma_vertical, vesk_deblock_luma_vertical_sse2);
    EXPECT_EQ(d.luma_horizontal, vesk_deblock_luma_horizontal_sse2);
    EXPECT_EQ(d.chroma_vertical, vesk_deblock_chroma_vertical_sse2);
    EXPECT_EQ(d.chroma_horizontal, vesk_deblock_chroma_horizontal_sse2);
    EXPECT_EQ(d.luma_intra_vertical, vesk_deblock_luma_intra_vertical_sse2);
    EXPECT_EQ(d.luma_intra_horizontal, vesk_deblock_luma_intra_horizontal_sse2);
    EXPECT_EQ(d.chroma_intra_vertical, vesk_deblock_chroma_intra_vertical_sse2);
    EXPECT_EQ(d.chroma_intra_horizontal, vesk_deblock_chroma_intra_horizontal_sse2);
    EXPECT_EQ(d.strength, vesk_deblock_strength_ssse3);

    // Without MMX2 the other flags do nothing.
    vesk_deblock_init(VESK_CPU_SSE2 | VESK_CPU_SSSE3, &d);
    EXPECT_EQ(d.strength, vesk_deblock_strength);
}

} // namespace
