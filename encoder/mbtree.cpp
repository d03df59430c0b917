// Macroblock-tree: how much of each macroblock later frames inherit, turned into quantiser offsets.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/log2exp2.h"
#include "common/macroblock.h"
#include "encoder/ratecontrol.h"
#include "encoder/slicetype.h"

// Estimates how much of a macroblock later frames reuse and lowers its quantiser offset
// accordingly. The tree function walks backwards from the last non-B frame and has pairs of frames
// priced, while the propagate function pushes amounts along the motion vectors into the
// i_propagate_cost arrays of the references. A frame must have received from the frames that
// reference it before it passes anything on, which dictates the order of calls. The finish
// function turns the collected cost into f_qp_offset, starting from f_qp_offset_aq.
static bool is_b(int type) { return type == VESK_TYPE_B || type == VESK_TYPE_BREF; }

// Propagate costs are 16-bit and saturate.
static inline void propagate_add(uint16_t &dst, int64_t amount)
{
    dst = (uint16_t)std::min<int64_t>(dst + amount, 0xFFFF);
}

// The offset drops by strength times log2((intra + propagate) / intra). With qcomp 0.6 the
// strength is 2, so intra 100 and propagate 300 give a ratio of 4 and lower the offset by 4.
void vesk_macroblock_tree_finish(vesk_encoder_t *h, vesk_frame_t *frame, int ref0_distance)
{
    if (!frame->f_qp_offset || !frame->f_qp_offset_aq)
        return;
    // ref0_distance counts from 1, and 0 turns this term off; a stored delta of 0.25 adds 0.75 to
    // the logarithm.
    const float weightdelta = ref0_distance > 0 && frame->f_weighted_cost_delta[ref0_distance - 1] > 0
                                  ? 1.f - frame->f_weighted_cost_delta[ref0_distance - 1]
                                  : 0.f;
    const float strength = 5.0f * (1.0f - h->param.rc.qcomp);
    for (int mb = 0; mb < h->mb.i_mb_count; mb++) {
        const int inv_qscale = frame->i_inv_qscale_factor ? frame->i_inv_qscale_factor[mb] : 256;
        const int intra = (frame->i_intra_cost[mb] * inv_qscale + 128) >> 8;
        // A zero intra cost gives no ratio, so such a block keeps the offset it already had.
        if (intra) {
            const int propagate = frame->i_propagate_cost[mb];
            const float log2_ratio =
                vesk_log2((uint32_t)(intra + propagate)) - vesk_log2((uint32_t)intra) + weightdelta;
            frame->f_qp_offset[mb] = frame->f_qp_offset_aq[mb] - strength * log2_ratio;
        }
    }
}

// Needs p0 < p1, because that distance is a divisor, and p0 < b, because b - p0 - 1 indexes the
// vectors. With b == p1 there are no list 1 vectors and p0 alone inherits.
void vesk_macroblock_tree_propagate(vesk_encoder_t *h, vesk_frame_t **frames, int p0, int p1, int b, int b_referenced)
{
    const int mb_width = h->mb.i_mb_width, mb_height = h->mb.i_mb_height;
    vesk_frame_t *fenc = frames[b];
    uint16_t *ref_costs[2] = {frames[p0]->i_propagate_cost, frames[p1]->i_propagate_cost};
    // For p0 = 0, p1 = 4 and b = 1 the factor is 64, giving weights 48 and 16 out of 64, so the
    // nearer reference inherits more.
    const int dist_scale_factor = ((b - p0) * 256 + (p1 - p0) / 2) / (p1 - p0);
    const int weights[2] = {h->param.weightb ? 64 - dist_scale_factor / 4 : 32,
                            h->param.weightb ? dist_scale_factor / 4 : 32};
    int16_t(*mvs[2])[2] = {fenc->lowres_mvs[0][b - p0 - 1], b != p1 ? fenc->lowres_mvs[1][p1 - b - 1] : nullptr};
    const uint16_t *costs = fenc->lowres_costs[b - p0][p1 - b];
    std::vector<int> amounts((size_t)mb_width + VESK_MBTREE_LEN_SLACK);
    std::vector<uint16_t> flat_qscale;
    if (!fenc->i_inv_qscale_factor)
        flat_qscale.assign((size_t)mb_width + VESK_MBTREE_LEN_SLACK, 256);

    // A frame nobody references inherits nothing: its first row, zeroed, feeds every row.
    if (!b_referenced)
        memset(fenc->i_propagate_cost, 0, (size_t)mb_width * sizeof(uint16_t));

    for (int y = 0; y < mb_height; y++) {
        const int row = y * mb_width;
        h->mc_functions.mbtree_propagate(
            amounts.data(), fenc->i_propagate_cost + (b_referenced ? row : 0), fenc->i_intra_cost + row, costs + row,
            fenc->i_inv_qscale_factor ? fenc->i_inv_qscale_factor + row : flat_qscale.data(), mb_width);
        for (int x = 0; x < mb_width; x++) {
            const int amount = amounts[x];
            if (amount <= 0)
                continue;
            const int mb_xy = row + x;
            // The bits above the cost say which lists the block used: 1 for list 0, 2 for list 1,
            // 3 for both.
            const int lists_used = costs[mb_xy] >> VESK_LOWRES_COST_SHIFT;
            for (int list = 0; list < 2; list++) {
                if (!((lists_used >> list) & 1) || !mvs[list])
                    continue;
                int64_t listamount = amount;
                if (lists_used == 3)
                    listamount = (listamount * weights[list] + 32) >> 6;
                const int16_t *mv = mvs[list][mb_xy];
                uint16_t *target = ref_costs[list];
                // A shortcut with the same result as the split below, whose weights would be 1024,
                // 0, 0, 0.
                if (!mv[0] && !mv[1]) {
                    propagate_add(target[mb_xy], listamount);
                    continue;
                }
                // Vectors count 32 units per macroblock. A component of -8 at x = 5 gives column 4
                // and fraction 24, so 8/32 go to column 4 and 24/32 to column 5.
                const int mbx = (mv[0] >> 5) + x, mby = (mv[1] >> 5) + y;
                const int fx = mv[0] & 31, fy = mv[1] & 31;
                const int w[4] = {(32 - fx) * (32 - fy), fx * (32 - fy), (32 - fx) * fy, fx * fy};
                for (int i = 0; i < 4; i++) {
                    const int tx = mbx + (i & 1), ty = mby + (i >> 1);
                    if (tx >= 0 && tx < mb_width && ty >= 0 && ty < mb_height)
                        propagate_add(target[tx + ty * mb_width], (listamount * w[i] + 512) >> 10);
                }
            }
        }
    }

    // The frames referencing this one have already added to it, so its cost is complete and can
    // become offsets.
    if (h->param.rc.vbv_bufsize && h->param.rc.rc_lookahead && b_referenced)
        vesk_macroblock_tree_finish(h, fenc, b == p1 ? b - p0 : 0);
}

void vesk_macroblock_tree(vesk_encoder_t *h, vesk_lowres_analysis_t *a, vesk_frame_t **frames, int num_frames,
                          int b_intra)
{
    const size_t cost_bytes = (size_t)h->mb.i_mb_count * sizeof(uint16_t);
    const int idx = !b_intra;
    int nb = 0;
    if (b_intra)
        vesk_slicetype_frame_cost(h, a, frames, 0, 0, 0, 0);

    int i = num_frames;
    while (i > 0 && is_b(frames[i]->i_type))
        i--;
    int last = i;

    if (!h->param.rc.rc_lookahead) {
        if (b_intra) {
            memset(frames[0]->i_propagate_cost, 0, cost_bytes);
            if (frames[0]->f_qp_offset && frames[0]->f_qp_offset_aq)
                memcpy(frames[0]->f_qp_offset, frames[0]->f_qp_offset_aq, (size_t)h->mb.i_mb_count * sizeof(float));
            return;
        }
        // Without lookahead, frames[last] starts from the costs frame 0 held, and frame 0 gets a
        // cleared buffer to collect into.
        std::swap(frames[last]->i_propagate_cost, frames[0]->i_propagate_cost);
        memset(frames[0]->i_propagate_cost, 0, cost_bytes);
    } else {
        if (last < idx)
            return;
        memset(frames[last]->i_propagate_cost, 0, cost_bytes);
    }

    while (i - 1 >= idx) {
        i--;
        int cur = i;
        while (cur > 0 && is_b(frames[cur]->i_type))
            cur--;
        if (cur < idx)
            break;
        vesk_slicetype_frame_cost(h, a, frames, cur, last, last, 0);
        memset(frames[cur]->i_propagate_cost, 0, cost_bytes);
        nb = last - cur - 1;
        if (h->param.b_pyramid && nb > 1) {
            const int middle = cur + (last - cur) / 2;
            vesk_slicetype_frame_cost(h, a, frames, cur, last, middle, 0);
            memset(frames[middle]->i_propagate_cost, 0, cost_bytes);
            // Unreferenced B frames go first because they add to the middle one. With cur 0 and
            // last 4, frame 3 uses references 2 and 4, frame 1 uses 0 and 2, and then frame 2
            // passes on its total.
            for (i = last - 1; i > cur; i--) {
                if (i == middle)
                    continue;
                const int p0 = i > middle ? middle : cur;
                const int p1 = i < middle ? middle : last;
                vesk_slicetype_frame_cost(h, a, frames, p0, p1, i, 0);
                vesk_macroblock_tree_propagate(h, frames, p0, p1, i, 0);
            }
            vesk_macroblock_tree_propagate(h, frames, cur, last, middle, 1);
        } else {
            for (i = last - 1; i > cur; i--) {
                vesk_slicetype_frame_cost(h, a, frames, cur, last, i, 0);
                vesk_macroblock_tree_propagate(h, frames, cur, last, i, 0);
            }
        }
        i = cur;
        vesk_macroblock_tree_propagate(h, frames, cur, last, last, 1);
        last = cur;
    }

    if (!h->param.rc.rc_lookahead && last > 0) {
        // Measured here (a cached cost) so that the propagation reads this pair's costs.
        vesk_slicetype_frame_cost(h, a, frames, 0, last, last, 0);
        vesk_macroblock_tree_propagate(h, frames, 0, last, last, 1);
        std::swap(frames[last]->i_propagate_cost, frames[0]->i_propagate_cost);
    }

    vesk_macroblock_tree_finish(h, frames[last], last);
    // nb is left from the final loop pass, so this is that pass's middle frame: cur 1 and a former
    // last of 5 give nb 3 and frame 3.
    if (h->param.b_pyramid && nb > 1 && !h->param.rc.vbv_bufsize)
        vesk_macroblock_tree_finish(h, frames[last + (nb + 1) / 2], 0);
}
