// Deblocking edge filters, boundary strengths, filter tables and their set-up.
#include "common/deblock.h"
#include "common/macroblock.h"

#include <cstdlib>
#include <cstring>

#include "common/frame.h"

// H.264 Table 8-16, alpha' and beta' by indexA / indexB 0..51.
constexpr uint8_t alpha_table[52] = {
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   4,   4,   5,   6,   7,   8,   9,   10,  12,  13,
    15, 17, 20, 22, 25, 28, 32, 36, 40, 45, 50, 56, 63, 71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255,
};
// Entries 0 to 15 are 0 here as in alpha_table, so an index below 16 in either table switches an
// edge off: the strict comparisons in edge_active cannot hold against 0.
constexpr uint8_t beta_table[52] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,
    6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18,
};
// H.264 Table 8-17, tC0 by indexA 0..51 for bS 1, 2, 3.
constexpr uint8_t tc0_table[52][3] = {
    {0, 0, 0},   {0, 0, 0},   {0, 0, 0},   {0, 0, 0},    {0, 0, 0},    {0, 0, 0},    {0, 0, 0},    {0, 0, 0},
    {0, 0, 0},   {0, 0, 0},   {0, 0, 0},   {0, 0, 0},    {0, 0, 0},    {0, 0, 0},    {0, 0, 0},    {0, 0, 0},
    {0, 0, 0},   {0, 0, 1},   {0, 0, 1},   {0, 0, 1},    {0, 0, 1},    {0, 1, 1},    {0, 1, 1},    {1, 1, 1},
    {1, 1, 1},   {1, 1, 1},   {1, 1, 1},   {1, 1, 2},    {1, 1, 2},    {1, 1, 2},    {1, 1, 2},    {1, 2, 3},
    {1, 2, 3},   {2, 2, 3},   {2, 2, 4},   {2, 3, 4},    {2, 3, 4},    {3, 3, 5},    {3, 4, 6},    {3, 4, 6},
    {4, 5, 7},   {4, 5, 8},   {4, 6, 9},   {5, 7, 10},   {6, 8, 11},   {6, 8, 13},   {7, 10, 14},  {8, 11, 16},
    {9, 12, 18}, {10, 13, 20}, {11, 15, 23}, {13, 17, 25},
};

// The tables extended to indices -24..63 (stored from index -24 on).
constexpr int TABLE_LOW = 24, TABLE_SIZE = 24 + 64;

// Slot i of each array holds the value for table index i - TABLE_LOW.
struct extended_tables
{
    uint8_t alpha[TABLE_SIZE];
    uint8_t beta[TABLE_SIZE];
    // Four columns rather than three, so that a strength from 0 to 3 selects its column directly.
    int8_t tc0[TABLE_SIZE][4];
};

// Repeats the first and last table rows over the out-of-range indices, so the filters can look up
// QP plus offset without clipping. Slot 0 (index -24) takes the values of index 0, slot 40 (index
// 16) gets alpha 4 and beta 2, and slot 87 (index 63) takes those of index 51, 255 and 18.
constexpr extended_tables extend()
{
    extended_tables t{};
    for (int i = 0; i < TABLE_SIZE; i++)
    {
        int index = vesk_clip3(i - TABLE_LOW, 0, 51);
        t.alpha[i] = alpha_table[index];
        t.beta[i] = beta_table[index];
        // Strength 0 is stored as -1. luma_edge skips a negative value, and the 1 added for chroma
        // turns it into 0, which chroma_edge skips as well.
        t.tc0[i][0] = -1;
        for (int bs = 1; bs < 4; bs++)
            t.tc0[i][bs] = (int8_t)tc0_table[index][bs - 1];
    }
    return t;
}

// Being built at compile time, the tables and the pointers below are ready before any dynamic
// initialiser runs.
alignas(16) constexpr extended_tables tables = extend();

// The pointers are moved to index 0, so negative subscripts down to -24 stay inside the arrays.
const uint8_t *const vesk_deblock_alpha = tables.alpha + TABLE_LOW;
const uint8_t *const vesk_deblock_beta = tables.beta + TABLE_LOW;
const int8_t (*const vesk_deblock_tc0)[4] = tables.tc0 + TABLE_LOW;

// ---- edge filters ----
//
// xstride steps across the edge, ystride along it.

static inline bool edge_active(int p1, int p0, int q0, int q1, int alpha, int beta)
{
    // A step of alpha or more across the edge, or of beta or more beside it, counts as picture
    // detail and stays untouched.
    return abs(p0 - q0) < alpha && abs(p1 - p0) < beta && abs(q1 - q0) < beta;
}

// Gives the correction added to p0 and taken from q0, limited to -tc..tc. With p1 = p0 = 100 and
// q0 = q1 = 108 it is (32 - 8 + 4) >> 3 = 3; a tc of 2 cuts that to 2, leaving 102 and 106.
static inline int normal_delta(int p1, int p0, int q0, int q1, int tc)
{
    return vesk_clip3((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3, -tc, tc);
}

// Filters 16 lines in four quarters of four, each with its own tc0, changing at most two samples
// on either side.
static void luma_edge(pixel *pix, intptr_t xstride, intptr_t ystride, int alpha, int beta, const int8_t *tc0)
{
    for (int i = 0; i < 4; i++)
    {
        if (tc0[i] < 0)
        {
            // The inner loop that normally advances pix is skipped, so the four lines must be
            // stepped over here.
            pix += 4 * ystride;
            continue;
        }
        for (int d = 0; d < 4; d++, pix += ystride)
        {
            // The samples are read before anything is stored: p1 and q1 may be rewritten below,
            // yet the delta has to come from their old values.
            int p2 = pix[-3 * xstride], p1 = pix[-2 * xstride], p0 = pix[-1 * xstride];
            int q0 = pix[0], q1 = pix[1 * xstride], q2 = pix[2 * xstride];
            if (!edge_active(p1, p0, q0, q1, alpha, beta))
                continue;
            // The limit for p0 and q0 starts at tc0 and grows by one for each smooth side, so even
            // a tc0 of 0 can allow a correction of 2.
            int tc = tc0[i];
            if (abs(p2 - p0) < beta)
            {
                // The new p1 lies between the old one and an average of samples, so a plain cast
                // is enough. For p2 = 100, p1 = 102, p0 = 104, q0 = 108 the average is 103 and p1
                // moves up by 1.
                if (tc0[i])
                    pix[-2 * xstride] = (pixel)(p1 + vesk_clip3(((p2 + ((p0 + q0 + 1) >> 1)) >> 1) - p1, -(int)tc0[i], (int)tc0[i]));
                tc++;
            }
            if (abs(q2 - q0) < beta)
            {
                if (tc0[i])
                    pix[1 * xstride] = (pixel)(q1 + vesk_clip3(((q2 + ((p0 + q0 + 1) >> 1)) >> 1) - q1, -(int)tc0[i], (int)tc0[i]));
                tc++;
            }
            int delta = normal_delta(p1, p0, q0, q1, tc);
            // Unlike p1 and q1, these sums can leave 0..255 and need the clip.
            pix[-1 * xstride] = vesk_clip_pixel(p0 + delta);
            pix[0] = vesk_clip_pixel(q0 - delta);
        }
    }
}

// The strong filter for intra boundaries: no tc limit, and 16 lines under one pair of thresholds.
// The results are weighted averages of samples, so they stay in the pixel range without clipping.
static void luma_intra_edge(pixel *pix, intptr_t xstride, intptr_t ystride, int alpha, int beta)
{
    for (int d = 0; d < 16; d++, pix += ystride)
    {
        int p3 = pix[-4 * xstride], p2 = pix[-3 * xstride], p1 = pix[-2 * xstride], p0 = pix[-1 * xstride];
        int q0 = pix[0], q1 = pix[1 * xstride], q2 = pix[2 * xstride], q3 = pix[3 * xstride];
        if (!edge_active(p1, p0, q0, q1, alpha, beta))
            continue;
        // A tighter limit on the step picks the long filter; alpha 40 asks for a difference below
        // 12. Larger steps change only p0 and q0.
        if (abs(p0 - q0) < (alpha >> 2) + 2)
        {
            // The two sides are judged separately, so one may get the three-sample smoothing while
            // the other changes a single sample.
            if (abs(p2 - p0) < beta)
            {
                // A flat 100 against a flat 108 becomes 101, 102, 103 on the p side and 105, 106,
                // 107 on the q side. p3 and q3 are read but not changed.
                pix[-1 * xstride] = (pixel)((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
                pix[-2 * xstride] = (pixel)((p2 + p1 + p0 + q0 + 2) >> 2);
                pix[-3 * xstride] = (pixel)((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
            }
            else
                pix[-1 * xstride] = (pixel)((2 * p1 + p0 + q1 + 2) >> 2);
            if (abs(q2 - q0) < beta)
            {
                pix[0 * xstride] = (pixel)((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
                pix[1 * xstride] = (pixel)((p0 + q0 + q1 + q2 + 2) >> 2);
                pix[2 * xstride] = (pixel)((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
            }
            else
                pix[0 * xstride] = (pixel)((2 * q1 + q0 + p1 + 2) >> 2);
        }
        else
        {
            // The same step of 100 against 108 gives 102 and 106 here, with p1 and q1 left as they
            // were.
            pix[-1 * xstride] = (pixel)((2 * p1 + p0 + q1 + 2) >> 2);
            pix[0 * xstride] = (pixel)((2 * q1 + q0 + p1 + 2) >> 2);
        }
    }
}

// Chroma on the interleaved plane: sample k of quarter i and plane e (0 U, 1 V) lies at
// (2i + k) * ystride + e, ystride being the distance between samples of one plane along
// the edge (the row stride for vertical edges, 2 bytes for horizontal ones).
static void chroma_edge(pixel *pix, intptr_t xstride, intptr_t ystride, int alpha, int beta, const int8_t *tc0)
{
    for (int i = 0; i < 4; i++)
    {
        // The caller has already added the chroma 1, so strength 0 arrives as 0 and a tc0 of 0
        // arrives as 1. No pointer needs advancing on a skip, because s is computed afresh from i.
        int tc = tc0[i];
        if (tc <= 0)
            continue;
        for (int k = 0; k < 2; k++)
            for (int e = 0; e < 2; e++)
            {
                // For a horizontal edge (ystride 2) the last sample, i = 3, k = 1, e = 1, is byte
                // 15 of the row.
                pixel *s = pix + (2 * i + k) * ystride + e;
                int p1 = s[-2 * xstride], p0 = s[-1 * xstride], q0 = s[0], q1 = s[1 * xstride];
                if (!edge_active(p1, p0, q0, q1, alpha, beta))
                    continue;
                // tc is used as given: chroma has no smoothness test to widen it, and only p0 and
                // q0 change.
                int delta = normal_delta(p1, p0, q0, q1, tc);
                s[-1 * xstride] = vesk_clip_pixel(p0 + delta);
                s[0] = vesk_clip_pixel(q0 - delta);
            }
    }
}

// Eight lines of both planes, without quarters or limits; only the samples touching the edge
// change.
static void chroma_intra_edge(pixel *pix, intptr_t xstride, intptr_t ystride, int alpha, int beta)
{
    for (int k = 0; k < 8; k++)
        for (int e = 0; e < 2; e++)
        {
            pixel *s = pix + k * ystride + e;
            int p1 = s[-2 * xstride], p0 = s[-1 * xstride], q0 = s[0], q1 = s[1 * xstride];
            if (!edge_active(p1, p0, q0, q1, alpha, beta))
                continue;
            s[-1 * xstride] = (pixel)((2 * p1 + p0 + q1 + 2) >> 2);
            s[0] = (pixel)((2 * q1 + q0 + p1 + 2) >> 2);
        }
}

void vesk_deblock_luma_vertical(pixel *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    luma_edge(pix, 1, stride, alpha, beta, tc0);
}
void vesk_deblock_luma_horizontal(pixel *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    luma_edge(pix, stride, 1, alpha, beta, tc0);
}
// The step across the edge is 2 bytes, since the next byte in the row belongs to the other chroma
// plane.
void vesk_deblock_chroma_vertical(pixel *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    chroma_edge(pix, 2, stride, alpha, beta, tc0);
}
void vesk_deblock_chroma_horizontal(pixel *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    chroma_edge(pix, stride, 2, alpha, beta, tc0);
}
void vesk_deblock_luma_intra_vertical(pixel *pix, int stride, int alpha, int beta)
{
    luma_intra_edge(pix, 1, stride, alpha, beta);
}
void vesk_deblock_luma_intra_horizontal(pixel *pix, int stride, int alpha, int beta)
{
    luma_intra_edge(pix, stride, 1, alpha, beta);
}
void vesk_deblock_chroma_intra_vertical(pixel *pix, int stride, int alpha, int beta)
{
    chroma_intra_edge(pix, 2, stride, alpha, beta);
}
void vesk_deblock_chroma_intra_horizontal(pixel *pix, int stride, int alpha, int beta)
{
    chroma_intra_edge(pix, stride, 2, alpha, beta);
}

// ---- strengths and the edge step ----

void vesk_deblock_strength(const uint8_t nnz[40], const int8_t ref[2][40], const int16_t mv[2][40][2],
                           uint8_t bs[2][4][4], int mvy_limit, int bframe)
{
    // Gives strength 2 where either block has coefficients, 1 where reference or motion differs,
    // and 0 otherwise. Intra macroblocks are not considered here; the callers deal with them.
    for (int dir = 0; dir < 2; dir++)
        for (int edge = 0; edge < 4; edge++)
            for (int i = 0; i < 4; i++)
            {
                // For edge 1 and i = 2 a vertical edge compares entries 29 and 28, a horizontal
                // one 22 and 14. Edge 0 reaches into the left column or the top row of the cache,
                // so those neighbour entries must be filled beforehand.
                int loc = dir == 0 ? 12 + edge + 8 * i : 12 + i + 8 * edge;
                int locn = dir == 0 ? loc - 1 : loc - 8;
                // List 1 is compared only for B slices, and the search stops at the first
                // difference. Vectors are in quarter samples, so a horizontal limit of 4 is one
                // whole sample.
                int s = 0;
                if (nnz[loc] || nnz[locn])
                    s = 2;
                else
                    for (int l = 0; l < 1 + !!bframe && !s; l++)
                        if (ref[l][loc] != ref[l][locn] || abs(mv[l][loc][0] - mv[l][locn][0]) >= 4 ||
                            abs(mv[l][loc][1] - mv[l][locn][1]) >= mvy_limit)
                            s = 1;
                bs[dir][edge][i] = (uint8_t)s;
            }
}

// For qp 30 with both offsets 2, index 32 gives alpha 32 and beta 9; a strength of 2 then yields a
// limit of 2 for luma and 3 for chroma.
void vesk_deblock_edge_offsets(pixel *pix, int stride, const uint8_t bs[4], int qp, int alpha_offset,
                               int beta_offset, int b_chroma, vesk_deblock_inter_t pf_inter)
{
    int index_a = qp + alpha_offset, index_b = qp + beta_offset;
    int alpha = vesk_deblock_alpha[index_a], beta = vesk_deblock_beta[index_b];
    if (!(bs[0] | bs[1] | bs[2] | bs[3]) || !alpha || !beta)
        return;
    // Strengths must be below 4 here, as each tC0 row has four entries; strength 4 goes to the
    // intra filters.
    int8_t tc[4];
    for (int i = 0; i < 4; i++)
        tc[i] = (int8_t)(vesk_deblock_tc0[index_a][bs[i]] + b_chroma);
    pf_inter(pix, stride, alpha, beta, tc);
}

void vesk_deblock_init(uint32_t cpu, vesk_deblock_functions_t *pf)
{
    pf->luma_vertical = vesk_deblock_luma_vertical;
    pf->luma_horizontal = vesk_deblock_luma_horizontal;
    pf->chroma_vertical = vesk_deblock_chroma_vertical;
    pf->chroma_horizontal = vesk_deblock_chroma_horizontal;
    pf->luma_intra_vertical = vesk_deblock_luma_intra_vertical;
    pf->luma_intra_horizontal = vesk_deblock_luma_intra_horizontal;
    pf->chroma_intra_vertical = vesk_deblock_chroma_intra_vertical;
    pf->chroma_intra_horizontal = vesk_deblock_chroma_intra_horizontal;
    pf->strength = vesk_deblock_strength;

    // Runs after the portable routines are in place, so that a slot it sets takes precedence and
    // the others stay usable.
    vesk_deblock_init_x86(cpu, pf);
}

// ---- deblocking of rows and macroblocks ----

void vesk_deblock_edge(vesk_encoder_t *h, pixel *pix, int stride, const uint8_t bs[4], int qp, int b_chroma,
                       vesk_deblock_inter_t pf_inter)
{
    vesk_deblock_edge_offsets(pix, stride, bs, qp, h->sh.i_alpha_c0_offset, h->sh.i_beta_offset, b_chroma, pf_inter);
}

// At or below this QP no inner edge can be filtered: alpha is 0 for luma and chroma.
static int deblock_qp_thresh(vesk_encoder_t *h)
{
    const int a = h->sh.i_alpha_c0_offset, b = h->sh.i_beta_offset;
    const int c = h->pps ? h->pps->chroma_qp_index_offset : 0;
    // At the threshold the smaller offset brings its table index to 15 or less, which reads 0.
    // Offsets -2 and 2 give 17: indexA is then 15 and alpha 0. A positive chroma offset lowers the
    // threshold because chroma QP may then exceed luma QP.
    return 15 - (a < b ? a : b) - (c > 0 ? c : 0);
}

// The intra filters at an averaged QP, each only when its alpha and beta are both non-zero.
static void deblock_intra_edge(vesk_encoder_t *h, pixel *pix, int stride, int qp, vesk_deblock_intra_t pf)
{
    const int alpha = vesk_deblock_alpha[qp + h->sh.i_alpha_c0_offset];
    const int beta = vesk_deblock_beta[qp + h->sh.i_beta_offset];
    if (alpha && beta)
        pf(pix, stride, alpha, beta);
}

// Filters the left boundary and inner vertical edges, then the top boundary and inner horizontal
// ones. The order matters: each filter reads samples the previous ones changed, and a decoder
// follows the same sequence. The left and top macroblocks must be done already.
static void deblock_one_mb(vesk_encoder_t *h, int mb_x, int mb_y, int qp_thresh)
{
    vesk_mb_t &mb = h->mb;
    const vesk_deblock_functions_t &df = h->deblock_functions;
    const int inter = mb.b_interlaced;
    const int stride = h->fdec->i_stride[0], stridec = h->fdec->i_stride[1];
    // With interlaced coding the lines of one field lie two rows apart.
    const int stride2 = stride << inter, stride2c = stridec << inter;

    vesk_mb_prefetch(h, h->fdec, mb_x, mb_y);
    // The position, neighbour flags and neighbour indices in mb are read only after this call.
    vesk_mb_deblock_neighbours(h, mb_x, mb_y);
    const int xy = mb.i_mb_xy;

    pixel *y = h->fdec->plane[0] + 16 * mb_y * stride + 16 * mb_x;
    pixel *uv = h->fdec->plane[1] + 8 * mb_y * stridec + 16 * mb_x;
    if (inter && (mb_y & 1)) {
        y -= 15 * stride;
        uv -= 7 * stridec;
    }
    const int qp = mb.qp[xy];
    const int qpc = h->chroma_qp_table[qp];
    uint8_t(*bs)[4][4] = reinterpret_cast<uint8_t(*)[4][4]>(vesk_deblock_strength_row(h, mb_y)[mb_x]);
    const bool intra_cur = vesk_is_intra(mb.type[xy]);
    // A skipped macroblock has one motion vector and no coefficients, so its inner edges have
    // nothing to filter.
    const bool first_edge_only = mb.type[xy] == P_SKIP || qp <= qp_thresh;
    // With the 8x8 transform, edges 1 and 3 fall inside a transform block and are left out.
    const bool t8 = mb.transform_8x8_flags[xy];

    if (mb.i_neighbour & VESK_NEIGHBOUR_LEFT) {
        const int l = mb.i_xy_left;
        // The boundary uses the mean of both QPs, rounded up: 26 and 29 give 28. Chroma averages
        // the two mapped QPs instead of mapping the mean.
        const int qpl = (qp + mb.qp[l] + 1) >> 1;
        const int qpcl = (qpc + h->chroma_qp_table[mb.qp[l]] + 1) >> 1;
        if (intra_cur || vesk_is_intra(mb.type[l])) {
            deblock_intra_edge(h, y, stride2, qpl, df.luma_intra_vertical);
            deblock_intra_edge(h, uv, stride2c, qpcl, df.chroma_intra_vertical);
        } else {
            // Chroma shares the luma strengths, one value covering four luma lines or two chroma
            // lines.
            vesk_deblock_edge(h, y, stride2, bs[0][0], qpl, 0, df.luma_vertical);
            vesk_deblock_edge(h, uv, stride2c, bs[0][0], qpcl, 1, df.chroma_vertical);
        }
    }
    if (!first_edge_only) {
        if (!t8)
            vesk_deblock_edge(h, y + 4, stride2, bs[0][1], qp, 0, df.luma_vertical);
        vesk_deblock_edge(h, y + 8, stride2, bs[0][2], qp, 0, df.luma_vertical);
        // Eight bytes are four U/V pairs, the middle of the chroma block. That edge coincides with
        // luma column 8, hence strength index 2, and is filtered with either transform size.
        vesk_deblock_edge(h, uv + 8, stride2c, bs[0][2], qpc, 1, df.chroma_vertical);
        if (!t8)
            vesk_deblock_edge(h, y + 12, stride2, bs[0][3], qp, 0, df.luma_vertical);
    }

    if (mb.i_neighbour & VESK_NEIGHBOUR_TOP) {
        const int t = mb.i_xy_top;
        const int qpt = (qp + mb.qp[t] + 1) >> 1;
        const int qpct = (qpc + h->chroma_qp_table[mb.qp[t]] + 1) >> 1;
        const bool intra_top = vesk_is_intra(mb.type[t]);
        if (!inter && (intra_cur || intra_top)) {
            deblock_intra_edge(h, y, stride2, qpt, df.luma_intra_horizontal);
            deblock_intra_edge(h, uv, stride2c, qpct, df.chroma_intra_horizontal);
        } else {
            // Between field macroblocks an intra boundary across a horizontal edge has strength 3.
            if (intra_top)
                memset(bs[1][0], 3, 4);
            vesk_deblock_edge(h, y, stride2, bs[1][0], qpt, 0, df.luma_horizontal);
            vesk_deblock_edge(h, uv, stride2c, bs[1][0], qpct, 1, df.chroma_horizontal);
        }
    }
    if (!first_edge_only) {
        if (!t8)
            vesk_deblock_edge(h, y + 4 * stride2, stride2, bs[1][1], qp, 0, df.luma_horizontal);
        vesk_deblock_edge(h, y + 8 * stride2, stride2, bs[1][2], qp, 0, df.luma_horizontal);
        vesk_deblock_edge(h, uv + 4 * stride2c, stride2c, bs[1][2], qpc, 1, df.chroma_horizontal);
        if (!t8)
            vesk_deblock_edge(h, y + 12 * stride2, stride2, bs[1][3], qp, 0, df.luma_horizontal);
    }
}

void vesk_deblock_row(vesk_encoder_t *h, int mb_y)
{
    const int qp_thresh = deblock_qp_thresh(h);
    // Both macroblocks of a pair are finished before moving right, so the next pair finds its left
    // neighbours filtered.
    const int pair = h->mb.b_interlaced ? 2 : 1;
    for (int mb_x = 0; mb_x < h->mb.i_mb_width; mb_x++)
        for (int k = 0; k < pair; k++)
            deblock_one_mb(h, mb_x, mb_y + k, qp_thresh);
}

void vesk_deblock_macroblock_rd(vesk_encoder_t *h)
{
    vesk_mb_t &mb = h->mb;
    const vesk_deblock_functions_t &df = h->deblock_functions;
    const int qp = mb.i_qp;
    if (qp <= deblock_qp_thresh(h) || mb.i_type == P_SKIP)
        return;
    uint8_t(*bs)[4][4] = reinterpret_cast<uint8_t(*)[4][4]>(vesk_deblock_strength_row(h, mb.i_mb_y)[mb.i_mb_x]);
    // An intra macroblock gets strength 3 on its inner edges; 32 bytes cover both directions, four
    // edges and four quarters. Otherwise the vertical vector limit is 4 for frame coding and 2 for
    // field coding.
    if (vesk_is_intra(mb.i_type))
        memset(bs, 3, 32);
    else
        df.strength(mb.cache.nonzero_count, mb.cache.ref, mb.cache.mv, bs, 4 >> mb.b_interlaced,
                    h->sh.i_type == VESK_SLICE_TYPE_B);
    pixel *y = mb.p_fdec[0];
    // Starts at 1 because edge 0 needs the neighbouring macroblock. Both sides of an inner edge
    // share one QP, so nothing is averaged.
    for (int e = 1; e < 4; e++)
        if (!(mb.b_transform_8x8 && (e & 1)))
            vesk_deblock_edge(h, y + 4 * e, VESK_FDEC_STRIDE, bs[0][e], qp, 0, df.luma_vertical);
    for (int e = 1; e < 4; e++)
        if (!(mb.b_transform_8x8 && (e & 1)))
            vesk_deblock_edge(h, y + 4 * e * VESK_FDEC_STRIDE, VESK_FDEC_STRIDE, bs[1][e], qp, 0, df.luma_horizontal);
}
