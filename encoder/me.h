// Motion search of one partition against one reference: full-pel search, sub-pel refinement and the
// joint refinement of bi-predicted pairs.
#ifndef VESK_ENCODER_ME_H
#define VESK_ENCODER_ME_H

#include <cstddef>
#include <cstdint>

#include "common/common.h"

// The cost meaning "not available", from which every search cost starts.
constexpr int VESK_COST_MAX = 1 << 28;

// One motion search's inputs and results; copied whole by the analysis.
struct alignas(16) vesk_me_t
{
    int i_pixel;                 // block size index
    const uint16_t *p_cost_mv;   // centred vector-cost table of the lambda in use
    int i_ref_cost;              // reference-index cost, added and removed by the callers
    int i_ref;
    const vesk_weight_t *p_weight; // luma, U, V
    pixel *p_fref[5];            // full-pel, horizontal, vertical, centre half-pel, interleaved chroma
    pixel *p_fref_w;             // full-pel plane of the full-pel search (weighted copy when weighting)
    pixel *p_fenc[3];            // source block at stride VESK_FENC_STRIDE
    uint16_t *p_integral;        // 8x8 sums, followed by the 4x4 sums plane
    int i_stride[2];             // luma, chroma
    alignas(4) int16_t mvp[2];   // predicted vector, quarter-pel

    int cost_mv;                 // out: vector cost of mv
    int cost;                    // out: total cost of mv
    alignas(4) int16_t mv[2];    // out: chosen vector, quarter-pel
};

// Candidate record of the thresholded exhaustive search.
struct vesk_me_candidate_t
{
    int32_t cost;
    int16_t x, y;
};

// Half-pel and quarter-pel iterations by subme: refine hpel, refine qpel, search hpel, search qpel.
inline constexpr uint8_t vesk_subme_iterations[11][4] = {
    {0, 0, 0, 0}, {1, 1, 0, 0}, {0, 1, 1, 0}, {0, 2, 1, 0}, {0, 2, 1, 1}, {0, 2, 1, 2},
    {0, 0, 2, 2}, {0, 0, 2, 2}, {0, 0, 4, 10}, {0, 0, 4, 10}, {0, 0, 4, 10},
};

// Joint moves (dx0, dy0, dx1, dy1) of the bidirectional refinement, in evaluation order.
inline constexpr int8_t vesk_me_bidir_moves[33][4] = {
    {0, 0, 0, 0},   {0, 0, 0, 1},  {0, 0, 0, -1}, {0, 0, 1, 0},   {0, 0, -1, 0}, {0, 1, 0, 0},   {0, -1, 0, 0},
    {1, 0, 0, 0},   {-1, 0, 0, 0}, {0, 0, 1, 1},  {0, 0, -1, -1}, {0, 1, 1, 0},  {0, -1, -1, 0}, {1, 1, 0, 0},
    {-1, -1, 0, 0}, {1, 0, 0, 1},  {-1, 0, 0, -1}, {0, 1, 0, 1},  {0, -1, 0, -1}, {1, 0, 1, 0},  {-1, 0, -1, 0},
    {0, 0, -1, 1},  {0, 0, 1, -1}, {0, -1, 1, 0}, {0, 1, -1, 0},  {-1, 1, 0, 0}, {1, -1, 0, 0},  {1, 0, 0, -1},
    {-1, 0, 0, 1},  {0, -1, 0, 1}, {0, 1, 0, -1}, {-1, 0, 1, 0},  {1, 0, -1, 0},
};

// Hexagon of radius 2, entries 1..6; entries 0 and 7 repeat 6 and 1 so that the neighbours of
// any direction index stay inside the table.
inline constexpr int8_t vesk_me_hex_pattern[8][2] = {{-1, -2}, {-2, 0}, {-1, 2},  {1, 2},
                                                     {2, 0},   {1, -2}, {-1, -2}, {-2, 0}};
// Entry j is (j - 1) mod 6: the hexagon direction one step back from j.
inline constexpr uint8_t vesk_me_mod6[8] = {5, 0, 1, 2, 3, 4, 5, 0};

// Unit steps around a vector, centre first.
inline constexpr int8_t vesk_me_square_pattern[9][2] = {{0, 0},   {0, -1}, {0, 1}, {-1, 0}, {1, 0},
                                                        {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};

// Walk of the bidirectional refinement, shared by its pixel-cost and rate-distortion forms: up to
// eight passes over the joint moves from cur (both vectors, quarter-pel, moved in place), each joint
// position tried once. fetch(l, idx, x, y) interpolates list l at (x, y) into slot
// idx = 3 * (dx + 1) + (dy + 1) of the nine around its vector; try_move(m0x, m0y, m1x, m1y, i0, i1)
// prices a joint position from slots i0 and i1 and returns true where it is the best of the pass.
template <class Fetch, class TryMove>
void vesk_me_bidir_walk(int (&cur)[2][2], Fetch &&fetch, TryMove &&try_move)
{
    uint8_t visited[8][8][8] = {};
    bool interpolate[2] = {true, true};
    for (int pass = 0; pass < 8; pass++) {
        for (int l = 0; l < 2; l++) {
            if (!interpolate[l])
                continue;
            for (int j = 0; j < 9; j++) {
                const int dx = vesk_me_square_pattern[j][0], dy = vesk_me_square_pattern[j][1];
                fetch(l, 3 * (dx + 1) + (dy + 1), cur[l][0] + dx, cur[l][1] + dy);
            }
        }
        int bestj = 0;
        for (int j = pass ? 1 : 0; j < 33; j++) {
            const int8_t *mv = vesk_me_bidir_moves[j];
            const int m0x = cur[0][0] + mv[0], m0y = cur[0][1] + mv[1];
            const int m1x = cur[1][0] + mv[2], m1y = cur[1][1] + mv[3];
            uint8_t &bits = visited[m0x & 7][m0y & 7][m1x & 7];
            const uint8_t bit = (uint8_t)(1u << (m1y & 7));
            if (pass && (bits & bit))
                continue;
            bits |= bit;
            if (try_move(m0x, m0y, m1x, m1y, 3 * (mv[0] + 1) + (mv[1] + 1), 3 * (mv[2] + 1) + (mv[3] + 1)))
                bestj = j;
        }
        if (!bestj)
            break;
        const int8_t *mv = vesk_me_bidir_moves[bestj];
        cur[0][0] += mv[0];
        cur[0][1] += mv[1];
        cur[1][0] += mv[2];
        cur[1][1] += mv[3];
        interpolate[0] = mv[0] || mv[1];
        interpolate[1] = mv[2] || mv[3];
    }
}

// Packed form of a full-pel point for the one-word limit test: x in the high half, y in the low 15 bits.
// Exact while the point lies within 16383 of each vertical limit (32767 horizontally), which holds
// for every point and limit within +-8191, twice the largest full-pel vector the cost tables price.
constexpr uint32_t vesk_me_pack(int x, int y) { return ((uint32_t)x << 16) | ((uint32_t)y & 0x7fff); }
constexpr uint32_t vesk_me_pack_min(int x_min, int y_min) { return vesk_me_pack(-x_min, -y_min); }
constexpr uint32_t vesk_me_pack_max(int x_max, int y_max) { return vesk_me_pack(x_max, y_max) | 0x8000; }
// True when the packed point lies inside the packed limits (both ends included).
constexpr bool vesk_me_in_limits(uint32_t p, uint32_t lo, uint32_t hi)
{
    return (((p + lo) | (hi - p)) & 0x80004000u) == 0;
}
// Step of a diamond key code (1, 3, 4, 12 give (0,-1), (0,1), (-1,0), (1,0)): the amounts the
// centre's x and y are decreased by.
constexpr int vesk_me_dia_dx(int code) { return (int32_t)((uint32_t)code << 28) >> 30; }
constexpr int vesk_me_dia_dy(int code) { return (int32_t)((uint32_t)code << 30) >> 30; }

// Bytes of the exhaustive searches' scratch for a search range (merange), which bounds the
// window in both directions: the candidate offsets of one row, then the candidate list.
size_t vesk_me_scratch_size(int merange);

void vesk_me_search(vesk_encoder_t *h, vesk_me_t *m, const int16_t (*mvc)[2], int i_mvc, int *p_halfpel_thresh);
void vesk_me_refine_subpel(vesk_encoder_t *h, vesk_me_t *m, int hpel_iters, int qpel_iters, int *p_halfpel_thresh,
                           int b_refine_qpel);
void vesk_me_refine_qpel(vesk_encoder_t *h, vesk_me_t *m);
void vesk_me_refine_qpel_quick(vesk_encoder_t *h, vesk_me_t *m, int *p_halfpel_thresh);
void vesk_me_refine_bidir(vesk_encoder_t *h, vesk_me_t *m0, vesk_me_t *m1, int i_weight);

#endif
