// Motion search: full-pel methods dia, hex, umh, esa and tesa, sub-pel refinement, and the joint
// refinement of bi-predicted vector pairs.
#include "encoder/me.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/frame.h"
#include "common/mc.h"
#include "common/pixel.h"
#include "encoder/costs.h"

namespace {

// Finds a block's motion vector by minimising a pixel comparison plus the cost of coding the
// vector against its predictor. vesk_me_search picks a start from the predictor and the
// candidates, runs one full-pel pattern on an fpel_search_t that carries the best point so far,
// and passes the result in vesk_me_t to sub-pel refinement. Refinement takes half-pel steps,
// rescores, then takes quarter-pel steps. The exhaustive searches keep their lists in h->scratch,
// whose size vesk_me_scratch_size gives. Bi-predicted pairs are refined by a separate joint walk.
constexpr uint8_t vesk_me_size_shift[VESK_BLOCK_SIZES] = {0, 1, 1, 2, 3, 3, 4};
// Range multipliers in quarters, so 3 shrinks the umh range to 0.75 and 6 widens it to 1.5. The
// row grows with the disagreement of the predictors, the column with the cost reached so far.
constexpr uint8_t vesk_me_range_mul[4][4] = {{3, 3, 4, 4}, {3, 4, 4, 4}, {4, 4, 4, 5}, {4, 4, 5, 6}};
// Ring i scales these offsets by i. The largest component is 4, which is why the ring's limit test
// uses 4 * i.
constexpr int8_t vesk_me_umh_grid[16][2] = {{0, -4},  {0, 4},  {-2, -3}, {2, -3}, {-4, -2}, {4, -2},
                                            {-4, -1}, {4, -1}, {-4, 0},  {4, 0},  {-4, 1},  {4, 1},
                                            {-4, 2},  {4, 2},  {-2, 3},  {2, 3}};

// Source of the pixel sums of the exhaustive searches: a block compared against zero.
alignas(16) const pixel vesk_zero_block[16 * VESK_FENC_STRIDE] = {};

// Weighting that applies none, for the refinements that interpolate without explicit weights.
const vesk_weight_t vesk_weight_none[3] = {};

// Window width of the exhaustive searches for a range: up to three columns past the right edge.
size_t esa_max_width(int merange) { return 2 * (size_t)std::max(merange, 0) + 4; }

// Candidate offsets of one row, in int16 entries: room for what the candidate filter writes and
// the layout's own rounding, kept a multiple of 16 bytes so the candidate list stays aligned.
size_t esa_offsets_entries(int merange)
{
    const size_t w = esa_max_width(merange);
    const size_t filter = (size_t)vesk_esa_mvs_entries((int)w);
    // For merange 16 the width is 36 and this gives 48 + 4 = 52, which the return lifts to 56
    // unless the filter needs more. Eight int16 entries make the 16 bytes of alignment.
    const size_t rounded = ((w + 15) & ~(size_t)15) + 4;
    return (std::max(filter, rounded) + 7) & ~(size_t)7;
}

// State of one full-pel search: the best point and what pricing a point needs.
struct fpel_search_t
{
    const vesk_pixel_functions_t *pf;
    int i_pixel;
    const pixel *fenc;
    const pixel *fref;
    intptr_t stride;
    // Both pointers are already shifted by the predictor, so they take the vector component
    // itself, negative values included, and yield the cost of its difference from the predictor.
    const uint16_t *costx; // indexed by quarter-pel component
    const uint16_t *costy;
    int x_min, x_max, y_min, y_max;
    uint32_t lo, hi; // packed limits
    int bmx, bmy, bcost;

    const pixel *at(int x, int y) const { return fref + (intptr_t)y * stride + x; }
    int mvcost(int x, int y) const { return costx[4 * x] + costy[4 * y]; }
    // The packed form lets one test cover both components against both limits.
    bool inside(int x, int y) const { return vesk_me_in_limits(vesk_me_pack(x, y), lo, hi); }

    int price(int x, int y) const { return pf->fullpel_cmp[i_pixel](fenc, VESK_FENC_STRIDE, at(x, y), stride) + mvcost(x, y); }
    void take(int cost, int x, int y)
    {
        // The strict comparison keeps the earlier point on a tie, so the order in which points are
        // tried affects the result.
        if (cost < bcost) {
            bcost = cost;
            bmx = x;
            bmy = y;
        }
    }
    void try_point(int x, int y) { take(price(x, y), x, y); }
    // Four points around (ox, oy) priced in one call and taken in order.
    template <typename T>
    void try4(int ox, int oy, const T (*d)[2])
    {
        // No limits are checked here. The centre comes in by value, so a point taken while the
        // four are compared does not move the rest of the pattern.
        int c[4];
        pf->fullpel_cmp_x4[i_pixel](fenc, at(ox + d[0][0], oy + d[0][1]), at(ox + d[1][0], oy + d[1][1]),
                                    at(ox + d[2][0], oy + d[2][1]), at(ox + d[3][0], oy + d[3][1]), stride, c);
        for (int k = 0; k < 4; k++)
            take(c[k] + mvcost(ox + d[k][0], oy + d[k][1]), ox + d[k][0], oy + d[k][1]);
    }
    void diamond(int x, int y)
    {
        static constexpr int8_t d[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
        try4(x, y, d);
    }
    // Arms of the umh cross through (ox, oy), stepping by 2 from `start`; four at a time while
    // the whole arm lies inside the limits, else one by one inside them.
    void cross(int ox, int oy, int start, int rx, int ry)
    {
        int i = start;
        // A batch covers distances i and i + 2 on both sides, so i + 2 must stay below rx. With
        // start 1 and rx 8 the batches are 1, 3 and 5, 7, and nothing is left for the single
        // steps.
        if (rx <= std::min(x_max - ox, ox - x_min))
            for (; i < rx - 2; i += 4) {
                const int d[4][2] = {{i, 0}, {-i, 0}, {i + 2, 0}, {-i - 2, 0}};
                try4(ox, oy, d);
            }
        // Takes the odd distance left over from the batches, or the whole arm when it crosses a
        // limit on either side.
        for (; i < rx; i += 2) {
            if (ox + i <= x_max)
                try_point(ox + i, oy);
            if (ox - i >= x_min)
                try_point(ox - i, oy);
        }
        i = start;
        if (ry <= std::min(y_max - oy, oy - y_min))
            for (; i < ry - 2; i += 4) {
                const int d[4][2] = {{0, i}, {0, -i}, {0, i + 2}, {0, -i - 2}};
                try4(ox, oy, d);
            }
        for (; i < ry; i += 2) {
            if (oy + i <= y_max)
                try_point(ox, oy + i);
            if (oy - i >= y_min)
                try_point(ox, oy - i);
        }
    }
};

// Hexagon walk (at most merange/2 moves) and the square refinement around its end.
void search_hex(fpel_search_t &s, int merange)
{
    const vesk_pixel_functions_t &pf = *s.pf;
    int c[6];
    pf.fullpel_cmp_x3[s.i_pixel](s.fenc, s.at(s.bmx - 2, s.bmy), s.at(s.bmx - 1, s.bmy + 2), s.at(s.bmx + 1, s.bmy + 2),
                                 s.stride, c);
    pf.fullpel_cmp_x3[s.i_pixel](s.fenc, s.at(s.bmx + 2, s.bmy), s.at(s.bmx + 1, s.bmy - 2), s.at(s.bmx - 1, s.bmy - 2),
                                 s.stride, c + 3);
    // The cost sits above a 3-bit direction code, so one minimum picks cost and direction
    // together. Code 0 is the centre, which therefore wins ties.
    int key = s.bcost << 3;
    for (int k = 0; k < 6; k++) {
        // The order of the six comparisons above must match pattern entries 1 to 6. Entry k + 1
        // gets code k + 2, and subtracting 1 from the code gives back the entry.
        const int8_t *d = vesk_me_hex_pattern[k + 1];
        key = std::min(key, ((c[k] + s.mvcost(s.bmx + d[0], s.bmy + d[1])) << 3) + k + 2);
    }
    if (key & 7) {
        int dir = (key & 7) - 1;
        s.bmx += vesk_me_hex_pattern[dir][0];
        s.bmy += vesk_me_hex_pattern[dir][1];
        s.bcost = key >> 3;
        // The first move is already made, hence the - 1: merange 16 allows 8 moves, so up to 7
        // more here. After a move just three points of the new hexagon are unpriced, those in the
        // old direction and its two neighbours.
        for (int i = (merange >> 1) - 1; i > 0 && s.inside(s.bmx, s.bmy); i--) {
            const int8_t *d0 = vesk_me_hex_pattern[dir - 1], *d1 = vesk_me_hex_pattern[dir],
                         *d2 = vesk_me_hex_pattern[dir + 1];
            pf.fullpel_cmp_x3[s.i_pixel](s.fenc, s.at(s.bmx + d0[0], s.bmy + d0[1]), s.at(s.bmx + d1[0], s.bmy + d1[1]),
                                         s.at(s.bmx + d2[0], s.bmy + d2[1]), s.stride, c);
            key = s.bcost << 3;
            key = std::min(key, ((c[0] + s.mvcost(s.bmx + d0[0], s.bmy + d0[1])) << 3) + 1);
            key = std::min(key, ((c[1] + s.mvcost(s.bmx + d1[0], s.bmy + d1[1])) << 3) + 2);
            key = std::min(key, ((c[2] + s.mvcost(s.bmx + d2[0], s.bmy + d2[1])) << 3) + 3);
            if (!(key & 7))
                break;
            // Code 2 keeps the direction, while 1 and 3 turn to a neighbour. The table wraps
            // around the six directions, so dir stays within 1 to 6 and dir - 1 and dir + 1 remain
            // valid pattern entries.
            dir = vesk_me_mod6[dir + (key & 7) - 2] + 1;
            s.bmx += vesk_me_hex_pattern[dir][0];
            s.bmy += vesk_me_hex_pattern[dir][1];
            s.bcost = key >> 3;
        }
    }
    // Square refinement: winners are compared in pattern order, the centre first.
    int sq[8];
    // The eight results must be in the order of square pattern entries 1 to 8, since the loop
    // pairs sq[k - 1] with entry k.
    pf.fullpel_cmp_x4[s.i_pixel](s.fenc, s.at(s.bmx, s.bmy - 1), s.at(s.bmx, s.bmy + 1), s.at(s.bmx - 1, s.bmy),
                                 s.at(s.bmx + 1, s.bmy), s.stride, sq);
    pf.fullpel_cmp_x4[s.i_pixel](s.fenc, s.at(s.bmx - 1, s.bmy - 1), s.at(s.bmx - 1, s.bmy + 1),
                                 s.at(s.bmx + 1, s.bmy - 1), s.at(s.bmx + 1, s.bmy + 1), s.stride, sq + 4);
    int best = 0, bcost = s.bcost;
    for (int k = 1; k <= 8; k++) {
        const int8_t *d = vesk_me_square_pattern[k];
        const int cost = sq[k - 1] + s.mvcost(s.bmx + d[0], s.bmy + d[1]);
        if (cost < bcost) {
            bcost = cost;
            best = k;
        }
    }
    s.bcost = bcost;
    s.bmx += vesk_me_square_pattern[best][0];
    s.bmy += vesk_me_square_pattern[best][1];
}

// Sum of |mvc[i] - mvc[i+1]| over consecutive candidates, in four saturating 16-bit partial sums.
int predictor_difference(const int16_t (*mvc)[2], int n)
{
    // n differences read n + 1 candidates, so the caller passes its count less one.
    unsigned partial[4] = {0, 0, 0, 0};
    for (int i = 0; i < n; i++)
        for (int c = 0; c < 2; c++) {
            unsigned &p = partial[(i & 1) * 2 + c];
            p = std::min(65535u, p + (unsigned)std::abs(mvc[i][c] - mvc[i + 1][c]));
        }
    return (int)(partial[0] + partial[1] + partial[2] + partial[3]);
}

// Tries small diamonds first, may stop early when the cost is low and no longer improving, then
// adapts the range and goes through cross, corners, scaled rings and a final hexagon. ucost1 is
// the cost on entry and ucost2 the cost after the diamonds at the predictor and at zero; comparing
// against them shows whether a stage gained anything.
void search_umh(const vesk_me_t *m, fpel_search_t &s, const int16_t (*mvc)[2], int i_mvc, int pmx,
                int pmy, int merange)
{
    // Scales the cost thresholds to the block area: a shift of 2 turns 2000 into 500.
    const int sh = vesk_me_size_shift[m->i_pixel];
    const int ucost1 = s.bcost;
    s.diamond(pmx, pmy);
    if (pmx | pmy)
        s.diamond(0, 0);
    if (m->i_pixel == VESK_BLOCK_4X4) {
        search_hex(s, merange);
        return;
    }
    const int ucost2 = s.bcost;
    // Skipped when the best point is zero or the predictor, whose neighbours have just been
    // priced.
    if ((s.bmx | s.bmy) && (s.bmx != pmx || s.bmy != pmy))
        s.diamond(s.bmx, s.bmy);
    // If the diamonds around the centre gained nothing, its distance 1 is already covered and the
    // cross can start at 3.
    int cross_start = s.bcost == ucost2 ? 3 : 1;
    // The centre is frozen here; the patterns up to the corners use it even after a better point
    // moves s.bmx and s.bmy.
    const int ox = s.bmx, oy = s.bmy;

    if (s.bcost == ucost2 && s.bcost < (2000 >> sh)) {
        static constexpr int8_t ring1[2][4][2] = {{{0, -2}, {-1, -1}, {1, -1}, {-2, 0}}, {{2, 0}, {-1, 1}, {1, 1}, {0, 2}}};
        s.try4(ox, oy, ring1[0]);
        s.try4(ox, oy, ring1[1]);
        // Stops when neither the diamonds nor the ring beat the entry cost and that cost is
        // already small for the block size.
        if (s.bcost == ucost1 && s.bcost < (500 >> sh))
            return;
        if (s.bcost == ucost2) {
            // merange 16 gives 9 here, so the short cross tries distances 3, 5 and 7.
            const int range = (merange >> 1) | 1;
            s.cross(ox, oy, 3, range, range);
            static constexpr int8_t ring2[2][4][2] = {{{-1, -2}, {1, -2}, {-2, -1}, {2, -1}},
                                                      {{-2, 1}, {2, 1}, {-1, 2}, {1, 2}}};
            s.try4(ox, oy, ring2[0]);
            s.try4(ox, oy, ring2[1]);
            if (s.bcost == ucost2)
                return;
            cross_start = range + 2;
        }
    }

    if (i_mvc > 0) {
        // mvd sums differences between vectors and denom counts them, so mvd / denom is a mean
        // disagreement. Three candidates of a smaller block give the predictor's difference from
        // the first plus two consecutive ones, so denom is 3. A 16x16 block leaves the predictor
        // out, and with a single candidate it uses the fixed value 25.
        int mvd, denom;
        const bool big = m->i_pixel == VESK_BLOCK_16X16;
        const int mvd0 = std::abs(m->mvp[0] - mvc[0][0]) + std::abs(m->mvp[1] - mvc[0][1]);
        if (i_mvc == 1) {
            mvd = big ? 25 : mvd0;
            denom = 1;
        } else {
            denom = i_mvc - 1;
            mvd = 0;
            if (!big) {
                mvd = mvd0;
                denom++;
            }
            mvd += predictor_difference(mvc, i_mvc - 1);
        }
        const int cost_ctx = s.bcost < (1000 >> sh) ? 0 : s.bcost < (2000 >> sh) ? 1 : s.bcost < (4000 >> sh) ? 2 : 3;
        // Comparing with multiples of denom avoids a division. With mvd 60 and denom 3 the context
        // is 2; together with cost context 3 the multiplier is 5, and merange 16 becomes 20.
        const int mvd_ctx = mvd < 10 * denom ? 0 : mvd < 20 * denom ? 1 : mvd < 40 * denom ? 2 : 3;
        merange = merange * vesk_me_range_mul[mvd_ctx][cost_ctx] >> 2;
    }

    // The vertical arms reach half as far as the horizontal ones.
    s.cross(ox, oy, cross_start, merange, merange >> 1);
    static constexpr int8_t corners[4][2] = {{-2, -2}, {-2, 2}, {2, -2}, {2, 2}};
    s.try4(ox, oy, corners);

    // Multi-hexagon rings around the best so far; points of a ring that crosses the limits one by one.
    const int gx = s.bmx, gy = s.bmy;
    // Range 16 gives four rings, the outermost reaching 16 away. The centre gx, gy stays fixed
    // while the rings are tried.
    for (int i = 1; i <= merange >> 2; i++) {
        if (4 * i <= std::min({s.x_max - gx, gx - s.x_min, s.y_max - gy, gy - s.y_min})) {
            for (int k = 0; k < 16; k += 4) {
                int d[4][2];
                for (int j = 0; j < 4; j++) {
                    d[j][0] = vesk_me_umh_grid[k + j][0] * i;
                    d[j][1] = vesk_me_umh_grid[k + j][1] * i;
                }
                s.try4(gx, gy, d);
            }
        } else
            for (int k = 0; k < 16; k++) {
                const int x = gx + vesk_me_umh_grid[k][0] * i, y = gy + vesk_me_umh_grid[k][1] * i;
                if (s.inside(x, y))
                    s.try_point(x, y);
            }
    }
    // The diamonds and other fixed patterns are tried without a limits check, so the best point
    // may lie outside; the hexagon must not start from there.
    if (s.bmx >= s.x_min && s.bmx <= s.x_max && s.bmy >= s.y_min && s.bmy <= s.y_max)
        search_hex(s, merange);
}

// Scans the whole window around the start point. The filter compares pixel sums of the source with
// those in the integral planes, and the offsets it writes to xs are the columns that get a real
// comparison. Plain esa compares these with the full-pel metric at once; tesa first collects
// candidates by SAD and prices the best of them afterwards.
void search_esa(vesk_encoder_t *h, vesk_me_t *m, fpel_search_t &s, int merange, bool tesa)
{
    const vesk_pixel_functions_t &pf = *s.pf;
    const int i_pixel = m->i_pixel;
    const intptr_t stride = s.stride;
    const int min_x = std::max(s.bmx - merange, s.x_min), max_x = std::min(s.bmx + merange, s.x_max);
    const int min_y = std::max(s.bmy - merange, s.y_min), max_y = std::min(s.bmy + merange, s.y_max);
    // The window's max_x - min_x + 1 columns rounded up to a multiple of 4, so up to three past
    // max_x are scanned; + 3 in place of + 4 would drop column max_x whenever max_x - min_x is a
    // multiple of 4.
    const int width = (max_x - min_x + 4) & ~3;

    // Pixel sums of the source quadrants the block's filter compares (top-left, top-right,
    // bottom-left, bottom-right). Only the sums the filter reads are taken, so the source is never
    // read past the block's own quadrants.
    const bool small = i_pixel > VESK_BLOCK_8X8;
    const int sad_size = small ? VESK_BLOCK_4X4 : VESK_BLOCK_8X8;
    intptr_t delta = small ? 4 : 8;
    const pixel *fenc = s.fenc;
    // The SAD against an all-zero block is the plain sum of the pixels.
    auto sum = [&](intptr_t offset) { return pf.sad[sad_size](vesk_zero_block, VESK_FENC_STRIDE, fenc + offset, VESK_FENC_STRIDE); };
    int enc_dc[4] = {0, 0, 0, 0};
    enc_dc[0] = sum(0);
    switch (i_pixel) {
    case VESK_BLOCK_16X16:
        enc_dc[1] = sum(delta);
        enc_dc[2] = sum(delta * VESK_FENC_STRIDE);
        enc_dc[3] = sum(delta * (VESK_FENC_STRIDE + 1));
        break;
    case VESK_BLOCK_16X8:
    case VESK_BLOCK_8X4:
        enc_dc[1] = sum(delta);
        break;
    case VESK_BLOCK_8X16:
    case VESK_BLOCK_4X8:
        // Here the second part lies below the first, and its sum goes into both slots.
        enc_dc[1] = enc_dc[2] = sum(delta * VESK_FENC_STRIDE);
        break;
    default:
        break;
    }
    const uint16_t *integral = m->p_integral;
    // The 4x4 sums lie in a second plane behind the 8x8 ones, one padded frame height further on.
    if (small)
        integral += stride * (intptr_t)(h->fenc->i_lines[0] + 64);
    // From here delta is the distance to the lower part within the integral plane. It must change
    // after the source sums, which used it as a pixel offset.
    if (i_pixel == VESK_BLOCK_16X16 || i_pixel == VESK_BLOCK_8X16 || i_pixel == VESK_BLOCK_4X8)
        delta *= stride;

    const int mvpx = m->mvp[0];
    // Gives the cost of column x directly. With mvpx 5, (-5) & 3 is 3 and (-5) >> 2 is -2, so
    // entry x stands for 4 * (x - 2) + 3 = 4x - 5, the distance from the predictor.
    const uint16_t *costfx = h->cost_mv_fpel[vesk_lambda_tab[h->mb.i_qp]][(-mvpx) & 3] + ((-mvpx) >> 2);
    int16_t *xs = (int16_t *)h->scratch;
    auto row_sums = [&](int y) { return integral + (intptr_t)y * stride + min_x; };

    if (!tesa) {
        for (int y = min_y; y <= max_y; y++) {
            const int ycost = s.costy[4 * y];
            // The row's vector cost alone already reaches the best total, so no column in it can
            // win.
            if (ycost >= s.bcost)
                continue;
            // What is left for pixels and the horizontal cost: a best of 900 with a row cost of 20
            // leaves 880. Costs in the batch loop are compared with this and leave out the row
            // cost.
            int t = s.bcost - ycost;
            const int n = pf.esa_filter[i_pixel](enc_dc, row_sums(y), (int)delta, costfx + min_x, xs, width, t);
            const pixel *ref = s.at(min_x, y);
            int i = 0;
            for (; i < n - 2; i += 3) {
                int c[3];
                pf.fullpel_cmp_x3[i_pixel](fenc, ref + xs[i], ref + xs[i + 1], ref + xs[i + 2], stride, c);
                for (int j = 0; j < 3; j++) {
                    const int x = min_x + xs[i + j];
                    const int cost = c[j] + s.costx[4 * x];
                    if (cost < t) {
                        t = cost;
                        s.bmx = x;
                        s.bmy = y;
                    }
                }
            }
            // The full total must be restored before the leftovers, because try_point prices with
            // both vector components.
            s.bcost = t + ycost;
            for (; i < n; i++)
                s.try_point(min_x + xs[i], y);
        }
        return;
    }

    // The tolerance in eighths: 10 accepts a SAD below 1.25 times the best, 12 below 1.5 times, so
    // a larger range keeps more candidates.
    const int k = merange <= 16 ? 10 : merange <= 24 ? 11 : 12;
    // The candidate list follows the offsets in the same scratch buffer, so this offset must use
    // the same formula as vesk_me_scratch_size.
    vesk_me_candidate_t *cand = (vesk_me_candidate_t *)(xs + esa_offsets_entries(h->param.merange));
    size_t count = 0;
    int bsad = pf.sad[i_pixel](fenc, VESK_FENC_STRIDE, s.at(s.bmx, s.bmy), stride) + s.mvcost(s.bmx, s.bmy);
    // sad holds the horizontal cost but not the row cost, just as bsad does while a row is
    // scanned. The row cost goes into the stored candidate so that different rows can be compared
    // later.
    auto consider = [&](int sad, int x, int y, int ycost) {
        if (sad < (bsad * k) >> 3) {
            bsad = std::min(bsad, sad);
            cand[count++] = {sad + ycost, (int16_t)x, (int16_t)y};
        }
    };
    for (int y = min_y; y <= max_y; y++) {
        const int ycost = s.costy[4 * y];
        if (ycost >= bsad)
            continue;
        // Taken out for the row and added back after it; leaving the loop body between the two
        // would corrupt the best for later rows.
        bsad -= ycost;
        const int n = pf.esa_filter[i_pixel](enc_dc, row_sums(y), (int)delta, costfx + min_x, xs, width,
                                             (bsad * 17) >> 4);
        const pixel *ref = s.at(min_x, y);
        int i = 0;
        for (; i < n - 2; i += 3) {
            int c[3];
            pf.sad_x3[i_pixel](fenc, ref + xs[i], ref + xs[i + 1], ref + xs[i + 2], stride, c);
            for (int j = 0; j < 3; j++)
                consider(c[j] + costfx[min_x + xs[i + j]], min_x + xs[i + j], y, ycost);
        }
        for (; i < n; i++)
            consider(pf.sad[i_pixel](fenc, VESK_FENC_STRIDE, ref + xs[i], stride) + costfx[min_x + xs[i]],
                     min_x + xs[i], y, ycost);
        bsad += ycost;
    }

    const size_t limit = (size_t)(merange >> 1);
    int thr = (bsad * k) >> 3;
    // Halves the gap between threshold and best until the list is small enough. With bsad 800 and
    // k 10 it goes 1000, 900, 850 and so on; on reaching 800 the loop ends.
    while (thr > bsad && count > 2 * limit) {
        thr = (thr + bsad) >> 1;
        size_t kept = 0;
        for (size_t i = 0; i < count; i++)
            if (cand[i].cost <= thr)
                cand[kept++] = cand[i];
        count = kept;
    }
    // Removes the dearest entry by moving the last one into its place, so the order of the list is
    // not kept.
    while (count > limit) {
        size_t worst = 0;
        for (size_t i = 1; i < count; i++)
            if (cand[i].cost > cand[worst].cost)
                worst = i;
        cand[worst] = cand[--count];
    }
    // The survivors now compete in the full-pel metric against the start point, which stays if
    // none is cheaper.
    for (size_t i = 0; i < count; i++)
        s.try_point(cand[i].x, cand[i].y);
}

} // namespace

// Room for the worst case in which every scanned position becomes a candidate. Range 16 needs 33
// rows of 36 columns, or 1188 candidates, besides the offsets.
size_t vesk_me_scratch_size(int merange)
{
    const size_t w = esa_max_width(merange);
    const size_t rows = 2 * (size_t)std::max(merange, 0) + 1;
    return esa_offsets_entries(merange) * sizeof(int16_t) + rows * w * sizeof(vesk_me_candidate_t);
}

// Leaves the vector, its total cost and its vector cost in m. mvc holds i_mvc extra start
// candidates in quarter-pel units, and p_halfpel_thresh is passed through to the refinement, which
// may lower it.
void vesk_me_search(vesk_encoder_t *h, vesk_me_t *m, const int16_t (*mvc)[2], int i_mvc, int *p_halfpel_thresh)
{
    const vesk_mb_t &mb = h->mb;
    const int subme = vesk_clip3(mb.i_subpel_refine, 0, 10);
    const int bw = vesk_block_width[m->i_pixel], bh = vesk_block_height[m->i_pixel];
    int merange = h->param.merange;

    fpel_search_t s;
    s.pf = &h->pixel_functions;
    s.i_pixel = m->i_pixel;
    s.fenc = m->p_fenc[0];
    s.fref = m->p_fref_w;
    s.stride = m->i_stride[0];
    s.costx = m->p_cost_mv - m->mvp[0];
    s.costy = m->p_cost_mv - m->mvp[1];
    s.x_min = mb.mv_min_fpel[0];
    s.x_max = mb.mv_max_fpel[0];
    s.y_min = mb.mv_min_fpel[1];
    s.y_max = mb.mv_max_fpel[1];
    s.lo = vesk_me_pack_min(s.x_min, s.y_min);
    s.hi = vesk_me_pack_max(s.x_max, s.y_max);
    s.bcost = VESK_COST_MAX;

    const int bx = vesk_clip3((int)m->mvp[0], 4 * s.x_min, 4 * s.x_max);
    const int by = vesk_clip3((int)m->mvp[1], 4 * s.y_min, 4 * s.y_max);
    // Rounds quarter-pel to the nearest full-pel position, halves upwards: 5 becomes 1 and 6
    // becomes 2.
    const int pmx = (bx + 2) >> 2, pmy = (by + 2) >> 2;
    // The maximum marks that no quarter-pel start was priced, so the full-pel result wins the
    // comparison at the end.
    int bpred_cost = VESK_COST_MAX, bpred_mx = 0, bpred_my = 0;
    bool pmv_nonzero;

    if (subme >= 3) {
        // Quarter-pel start: the predictor and the candidates at their own precision.
        pmv_nonzero = bx || by;
        alignas(16) pixel pix[16 * 16];
        const vesk_weight_t *w = m->p_weight ? m->p_weight : vesk_weight_none;
        auto price_qpel = [&](int mx, int my) {
            intptr_t stride = 16;
            const pixel *src = h->mc_functions.luma_reference(pix, &stride, m->p_fref, m->i_stride[0], mx, my, bw, bh, w);
            const int cost = s.pf->fullpel_cmp[m->i_pixel](s.fenc, VESK_FENC_STRIDE, src, stride) + s.costx[mx] + s.costy[my];
            if (cost < bpred_cost) {
                bpred_cost = cost;
                bpred_mx = mx;
                bpred_my = my;
            }
        };
        if (i_mvc > 0)
            price_qpel(bx, by);
        for (int i = 0; i < i_mvc; i++) {
            // The zero vector gets its own try below unless the predictor itself is zero, and the
            // predictor has already been priced.
            if (!(mvc[i][0] | mvc[i][1]) || (mvc[i][0] == bx && mvc[i][1] == by))
                continue;
            price_qpel(vesk_clip3((int)mvc[i][0], 4 * s.x_min, 4 * s.x_max),
                       vesk_clip3((int)mvc[i][1], 4 * s.y_min, 4 * s.y_max));
        }
        // Rounding moves the point, so its cost has to be measured again before the full-pel
        // search compares against it.
        s.bmx = (bpred_mx + 2) >> 2;
        s.bmy = (bpred_my + 2) >> 2;
        s.bcost = s.price(s.bmx, s.bmy);
    } else {
        // Full-pel start at the predictor, priced without its vector cost.
        pmv_nonzero = pmx || pmy;
        s.bmx = pmx;
        s.bmy = pmy;
        s.bcost = s.pf->fullpel_cmp[m->i_pixel](s.fenc, VESK_FENC_STRIDE, s.at(pmx, pmy), s.stride);
        if (i_mvc > 0) {
            // The index goes into the low 4 bits below the cost. Code 0 is the predictor, which
            // leaves 15 codes for candidates and explains the cap on n.
            int key = s.bcost << 4;
            int cx[16], cy[16]; // key codes are 4 bits: candidate i is code i + 1
            const int n = std::min(i_mvc, 15);
            for (int i = 0; i < n; i++) {
                cx[i] = vesk_clip3((mvc[i][0] + 2) >> 2, s.x_min, s.x_max);
                cy[i] = vesk_clip3((mvc[i][1] + 2) >> 2, s.y_min, s.y_max);
                if (!(cx[i] | cy[i]) || (cx[i] == pmx && cy[i] == pmy))
                    continue;
                key = std::min(key, (s.price(cx[i], cy[i]) << 4) + i + 1);
            }
            if (key & 15) {
                s.bmx = cx[(key & 15) - 1];
                s.bmy = cy[(key & 15) - 1];
            }
            s.bcost = key >> 4;
        }
    }
    if (pmv_nonzero)
        s.try_point(0, 0);

    switch (mb.i_me_method) {
    case VESK_ME_DIA: {
        int i = merange;
        do {
            int c[4];
            s.pf->fullpel_cmp_x4[m->i_pixel](s.fenc, s.at(s.bmx, s.bmy - 1), s.at(s.bmx, s.bmy + 1),
                                             s.at(s.bmx - 1, s.bmy), s.at(s.bmx + 1, s.bmy), s.stride, c);
            // The codes hold two signed 2-bit fields, vertical in the low bits and horizontal
            // above, with 3 meaning -1. Code 1 stands for y - 1, 3 for y + 1, 4 for x - 1 and 12
            // for x + 1, which is why the decoded step is subtracted.
            int key = s.bcost << 4;
            key = std::min(key, ((c[0] + s.mvcost(s.bmx, s.bmy - 1)) << 4) + 1);
            key = std::min(key, ((c[1] + s.mvcost(s.bmx, s.bmy + 1)) << 4) + 3);
            key = std::min(key, ((c[2] + s.mvcost(s.bmx - 1, s.bmy)) << 4) + 4);
            key = std::min(key, ((c[3] + s.mvcost(s.bmx + 1, s.bmy)) << 4) + 12);
            if (!(key & 15))
                break;
            s.bmx -= vesk_me_dia_dx(key & 15);
            s.bmy -= vesk_me_dia_dy(key & 15);
            s.bcost = key >> 4;
        } while (--i > 0 && s.inside(s.bmx, s.bmy));
        break;
    }
    case VESK_ME_HEX:
        search_hex(s, merange);
        break;
    case VESK_ME_UMH:
        search_umh(m, s, mvc, i_mvc, pmx, pmy, merange);
        break;
    case VESK_ME_ESA:
    case VESK_ME_TESA:
        search_esa(h, m, s, merange, mb.i_me_method == VESK_ME_TESA);
        break;
    default:
        break;
    }

    // A quarter-pel start that still beats the full-pel result is kept at its own precision.
    if (bpred_cost < s.bcost) {
        m->mv[0] = (int16_t)bpred_mx;
        m->mv[1] = (int16_t)bpred_my;
        m->cost = bpred_cost;
    } else {
        m->mv[0] = (int16_t)(4 * s.bmx);
        m->mv[1] = (int16_t)(4 * s.bmy);
        m->cost = s.bcost;
    }
    m->cost_mv = s.costx[m->mv[0]] + s.costy[m->mv[1]];
    // The predictor was priced without its vector cost on this path, so it is added if the search
    // ended there.
    if (subme < 3 && s.bmx == pmx && s.bmy == pmy)
        m->cost += m->cost_mv;
    if (subme >= 2)
        vesk_me_refine_subpel(h, m, vesk_subme_iterations[subme][2], vesk_subme_iterations[subme][3],
                              p_halfpel_thresh, 0);
}

// Starts from m->mv and m->cost and writes them back. Half-pel steps use the full-pel metric; then
// the point is rescored in the mode metric unless b_refine_qpel is set, in which case the incoming
// cost is kept as the quarter-pel steps' baseline.
void vesk_me_refine_subpel(vesk_encoder_t *h, vesk_me_t *m, int hpel_iters, int qpel_iters, int *p_halfpel_thresh,
                           int b_refine_qpel)
{
    const vesk_mb_t &mb = h->mb;
    const vesk_pixel_functions_t &pf = h->pixel_functions;
    const vesk_mc_functions_t &mc = h->mc_functions;
    const int i_pixel = m->i_pixel;
    const int bw = vesk_block_width[i_pixel], bh = vesk_block_height[i_pixel];
    const bool chroma = mb.b_chroma_me && i_pixel <= VESK_BLOCK_8X8;
    // With an odd reference index in interlaced coding, the chroma vector is shifted by -2 on even
    // macroblock rows and +2 on odd ones.
    const int mvy_offset = (mb.b_interlaced & m->i_ref) ? (mb.i_mb_y & 1) * 4 - 2 : 0;
    const vesk_weight_t *w = m->p_weight ? m->p_weight : vesk_weight_none;
    const uint16_t *costx = m->p_cost_mv - m->mvp[0], *costy = m->p_cost_mv - m->mvp[1];
    const pixel *fenc = m->p_fenc[0];
    const intptr_t ref_stride = m->i_stride[0];
    // Stride 64 holds four 16-wide blocks side by side, and 18 rows cover the 17 that the half-pel
    // step needs.
    alignas(16) pixel pix[64 * 18];

    int bmx = m->mv[0], bmy = m->mv[1], bcost = m->cost, bdir = -1;

    auto price_qpel = [&](int x, int y, int dir) {
        intptr_t stride = 16;
        const pixel *src = mc.luma_reference(pix, &stride, m->p_fref, ref_stride, x, y, bw, bh, &w[0]);
        int cost = pf.mode_cmp_unaligned[i_pixel](fenc, VESK_FENC_STRIDE, src, stride) + costx[x] + costy[y];
        // Chroma can just raise the cost, so it is interpolated for points whose luma cost still
        // beats the best, and the second plane for those that also pass with the first.
        if (chroma && cost < bcost) {
            const int cw = bw >> 1, ch = bh >> 1;
            mc.chroma(pix, pix + 8, 16, m->p_fref[4], m->i_stride[1], x, y + mvy_offset, cw, ch);
            if (w[1].weight_table)
                w[1].weight_table[cw >> 2](pix, 16, pix, 16, &w[1], ch);
            // Three steps on in the size table is the block halved in both directions, so a 16x16
            // luma block is compared as 8x8 chroma.
            cost += pf.mode_cmp[i_pixel + 3](m->p_fenc[1], VESK_FENC_STRIDE, pix, 16);
            if (cost < bcost) {
                if (w[2].weight_table)
                    w[2].weight_table[cw >> 2](pix + 8, 16, pix + 8, 16, &w[2], ch);
                cost += pf.mode_cmp[i_pixel + 3](m->p_fenc[2], VESK_FENC_STRIDE, pix + 8, 16);
            }
        }
        if (cost < bcost) {
            bcost = cost;
            bmx = x;
            bmy = y;
            bdir = dir;
        }
    };

    // Keeps the cheapest of four full-pel-compared candidates, each with its vector cost added.
    auto take_best_of_4 = [&](const int c[4], const int pts[4][2]) {
        for (int k = 0; k < 4; k++) {
            const int cost = c[k] + costx[pts[k][0]] + costy[pts[k][1]];
            if (cost < bcost) {
                bcost = cost;
                bmx = pts[k][0];
                bmy = pts[k][1];
            }
        }
    };

    // From level 3 on the search has its own quarter-pel start, so the predictor is tried here at
    // lower levels. The clip by 2 leaves room for one half-pel step.
    if (hpel_iters > 0 && mb.i_subpel_refine < 3) {
        const int px = vesk_clip3((int)m->mvp[0], mb.mv_min_spel[0] + 2, mb.mv_max_spel[0] - 2);
        const int py = vesk_clip3((int)m->mvp[1], mb.mv_min_spel[1] + 2, mb.mv_max_spel[1] - 2);
        if (px != bmx || py != bmy) {
            intptr_t stride = 64;
            const pixel *src = mc.luma_reference(pix, &stride, m->p_fref, ref_stride, px, py, bw, bh, &w[0]);
            const int cost = pf.fullpel_cmp[i_pixel](fenc, VESK_FENC_STRIDE, src, stride) + costx[px] + costy[py];
            if (cost < bcost) {
                bcost = cost;
                bmx = px;
                bmy = py;
            }
        }
    }

    for (int i = 0; i < hpel_iters; i++) {
        const int ox = bmx, oy = bmy;
        // Both blocks share the centre's fraction: either both come straight from the planes at
        // the plane stride, or both are interpolated into the buffer at stride 64.
        intptr_t stride = 64;
        // One row more than the block covers both vertical neighbours, with a + stride one full
        // row lower. The second call starts half a pixel to the left, so b + 1 is the right
        // neighbour.
        const pixel *a = mc.luma_reference(pix, &stride, m->p_fref, ref_stride, ox, oy - 2, bw, bh + 1, &w[0]);
        const pixel *b = mc.luma_reference(pix + 32, &stride, m->p_fref, ref_stride, ox - 2, oy, bw + 4, bh, &w[0]);
        int c[4];
        pf.fullpel_cmp_x4[i_pixel](fenc, a, a + stride, b, b + 1, stride, c);
        const int pts[4][2] = {{ox, oy - 2}, {ox, oy + 2}, {ox - 2, oy}, {ox + 2, oy}};
        take_best_of_4(c, pts);
        if (bmx == ox && bmy == oy)
            break;
    }

    if (!b_refine_qpel) {
        // The old cost came from another metric and cannot be compared with the mode metric, so
        // the best point is measured anew.
        bcost = VESK_COST_MAX;
        price_qpel(bmx, bmy, -1);
    }

    if (p_halfpel_thresh) {
        // Gives up when 7/8 of the cost still exceeds the best seen so far. With a threshold of
        // 700, cost 810 gives 708 and stops, while 801 gives 700 and goes on.
        if ((bcost * 7) >> 3 > *p_halfpel_thresh) {
            m->cost = bcost;
            m->mv[0] = (int16_t)bmx;
            m->mv[1] = (int16_t)bmy;
            return;
        }
        if (bcost < *p_halfpel_thresh)
            *p_halfpel_thresh = bcost;
    }

    // Level 1 makes a single quarter-pel step with the cheaper full-pel metric, and just when all
    // four neighbours are within the limits.
    if (mb.i_subpel_refine == 1) {
        if (bmy > mb.mv_min_spel[1] && bmy < mb.mv_max_spel[1] && bmx > mb.mv_min_spel[0] && bmx < mb.mv_max_spel[0]) {
            const int pts[4][2] = {{bmx, bmy - 1}, {bmx, bmy + 1}, {bmx - 1, bmy}, {bmx + 1, bmy}};
            for (int k = 0; k < 4; k++)
                mc.luma(pix + 16 * k, 64, m->p_fref, ref_stride, pts[k][0], pts[k][1], bw, bh, &w[0]);
            int c[4];
            pf.fullpel_cmp_x4[i_pixel](fenc, pix, pix + 16, pix + 32, pix + 48, 64, c);
            take_best_of_4(c, pts);
        }
    } else
        for (int i = 0; i < qpel_iters; i++) {
            if (bmy <= mb.mv_min_spel[1] || bmy >= mb.mv_max_spel[1] || bmx <= mb.mv_min_spel[0] ||
                bmx >= mb.mv_max_spel[0])
                break;
            const int odir = bdir, ox = bmx, oy = bmy;
            const int pts[4][2] = {{ox, oy - 1}, {ox, oy + 1}, {ox - 1, oy}, {ox + 1, oy}};
            for (int dir = 0; dir < 4; dir++)
                if (b_refine_qpel || (dir ^ 1) != odir)
                    price_qpel(pts[dir][0], pts[dir][1], dir);
            if (bmx == ox && bmy == oy)
                break;
        }

    m->cost = bcost;
    m->mv[0] = (int16_t)bmx;
    m->mv[1] = (int16_t)bmy;
    m->cost_mv = costx[bmx] + costy[bmy];
}

void vesk_me_refine_qpel(vesk_encoder_t *h, vesk_me_t *m)
{
    const int subme = vesk_clip3(h->mb.i_subpel_refine, 0, 10);
    // The reference cost is taken out before refining blocks of 8x8 and larger, and the returned
    // cost does not contain it.
    if (m->i_pixel <= VESK_BLOCK_8X8)
        m->cost -= m->i_ref_cost;
    vesk_me_refine_subpel(h, m, vesk_subme_iterations[subme][0], vesk_subme_iterations[subme][1], nullptr, 1);
}

void vesk_me_refine_qpel_quick(vesk_encoder_t *h, vesk_me_t *m, int *p_halfpel_thresh)
{
    const int subme = vesk_clip3(h->mb.i_subpel_refine, 0, 10);
    // No half-pel steps and at most two quarter-pel passes.
    vesk_me_refine_subpel(h, m, 0, std::min<int>(vesk_subme_iterations[subme][3], 2), p_halfpel_thresh, 0);
}

// Refines both vectors together on the cost of their weighted average. It writes back the vectors
// alone, and both lists share m0's block size and source.
void vesk_me_refine_bidir(vesk_encoder_t *h, vesk_me_t *m0, vesk_me_t *m1, int i_weight)
{
    const vesk_mb_t &mb = h->mb;
    const int i_pixel = m0->i_pixel;
    const int bw = vesk_block_width[i_pixel], bh = vesk_block_height[i_pixel];
    vesk_me_t *const me[2] = {m0, m1};

    // Eight passes of unit steps must stay inside the limits.
    for (vesk_me_t *m : me)
        if (!(m->mv[1] > mb.mv_min_spel[1] + 7 && m->mv[1] < mb.mv_max_spel[1] - 7 && m->mv[0] > mb.mv_min_spel[0] + 7 &&
              m->mv[0] < mb.mv_max_spel[0] - 7))
            return;

    const uint16_t *costx[2], *costy[2];
    int cur[2][2];
    for (int l = 0; l < 2; l++) {
        costx[l] = me[l]->p_cost_mv - me[l]->mvp[0];
        costy[l] = me[l]->p_cost_mv - me[l]->mvp[1];
        cur[l][0] = me[l]->mv[0];
        cur[l][1] = me[l]->mv[1];
    }

    // Per list the nine blocks around its vector, at index 3 * (dx + 1) + (dy + 1).
    alignas(16) pixel buf[2][9][16 * 16];
    const pixel *src[2][9];
    intptr_t stride[2][9];
    int bcost = VESK_COST_MAX;
    // The averages are built in the reconstruction buffer, which afterwards holds the last pair
    // priced, not necessarily the best one.
    pixel *fdec = mb.p_fdec[0];
    const pixel *fenc = m0->p_fenc[0];

    vesk_me_bidir_walk(
        cur,
        [&](int l, int idx, int x, int y) {
            // The stride for a block interpolated into buf; the call takes its address because the
            // block it returns may lie elsewhere with another stride.
            stride[l][idx] = bw;
            src[l][idx] = h->mc_functions.luma_reference(buf[l][idx], &stride[l][idx], me[l]->p_fref,
                                                         me[l]->i_stride[0], x, y, bw, bh, vesk_weight_none);
        },
        [&](int m0x, int m0y, int m1x, int m1y, int i0, int i1) {
            h->mc_functions.bipred_avg[i_pixel](fdec, VESK_FDEC_STRIDE, src[0][i0], stride[0][i0], src[1][i1],
                                                stride[1][i1], i_weight);
            const int cost = h->pixel_functions.mode_cmp[i_pixel](fenc, VESK_FENC_STRIDE, fdec, VESK_FDEC_STRIDE) +
                             costx[0][m0x] + costy[0][m0y] + costx[1][m1x] + costy[1][m1y];
            // Returning false on a tie keeps the pair found first.
            if (cost >= bcost)
                return false;
            bcost = cost;
            return true;
        });
    for (int l = 0; l < 2; l++) {
        me[l]->mv[0] = (int16_t)cur[l][0];
        me[l]->mv[1] = (int16_t)cur[l][1];
    }
}
