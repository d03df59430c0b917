// Motion-vector prediction from the neighbour cache (H.264 clauses 8.4.1.2 and 8.4.1.3).
#include "common/mvpred.h"

#include <algorithm>
#include <cstring>

#include "common/common.h"
#include "common/frame.h"
#include "common/macroblock.h"

namespace {

// Predicts a macroblock's motion vectors from a cache of neighbouring references and vectors, and
// gathers start vectors for the 16x16 search. The cache has eight entries per row with the
// macroblock's first block at 12, so 11 lies to the left, 4 above, 3 above left and 8 above right.
// The partition, 16x16 and P-skip predictors share one neighbour rule and write just their output
// vector. Direct prediction instead overwrites the macroblock's own cache entries and its
// i_partition, after which direct_finish compares or saves the result. Neighbour entries must be
// loaded first, and vesk_mv_predict also needs i_partition and the partition's own reference.
inline uint32_t mv_word(const int16_t mv[2])
{
    // Copying the four bytes avoids an aliasing or alignment problem and lets both components be
    // compared or filled as one word. The word's numeric order means nothing, so use it for
    // equality and fills.
    uint32_t v;
    memcpy(&v, mv, 4);
    return v;
}
inline void mv_copy(int16_t dst[2], const int16_t src[2]) { memcpy(dst, src, 4); }
inline void mv_zero(int16_t dst[2]) { memset(dst, 0, 4); }

inline int16_t median3(int16_t a, int16_t b, int16_t c)
{
    // For 5, -2 and 9 the inner terms are min -2 and min(5, 9) = 5, and the larger, 5, is the
    // median.
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}
inline void mv_median(int16_t dst[2], const int16_t a[2], const int16_t b[2], const int16_t c[2])
{
    dst[0] = median3(a[0], b[0], c[0]);
    dst[1] = median3(a[1], b[1], c[1]);
}

// Neighbours L, T, C of a partition (C already replaced by D where needed), against ref.
void predict_from_neighbours(const vesk_mb_cache_t &cache, int list, int ref, int l, int t, int c, int16_t mvp[2])
{
    const int8_t *refs = cache.ref[list];
    const int16_t(*mv)[2] = cache.mv[list];
    // One matching neighbour supplies its vector unchanged, while two or three matches go to the
    // median of all three vectors, including one that uses another reference. With no match the
    // left vector is taken alone if top and corner are both unavailable, and otherwise the median
    // applies again.
    const int count = (refs[l] == ref) + (refs[t] == ref) + (refs[c] == ref);
    if (count > 1)
        mv_median(mvp, mv[l], mv[t], mv[c]);
    else if (count == 1)
        mv_copy(mvp, refs[l] == ref ? mv[l] : refs[t] == ref ? mv[t] : mv[c]);
    else if (refs[t] == VESK_REF_UNAVAILABLE && refs[c] == VESK_REF_UNAVAILABLE && refs[l] != VESK_REF_UNAVAILABLE)
        mv_copy(mvp, mv[l]);
    else
        mv_median(mvp, mv[l], mv[t], mv[c]);
}

// The 16x16 top-right neighbour, or the top-left one when it is not available.
inline int corner_16x16(const vesk_mb_cache_t &cache, int list)
{
    // Entry 8 is the first block's entry 12, one row up and four blocks right. The caller passes
    // the returned index for both the reference and the vector, so the two stay in step.
    return cache.ref[list][8] == VESK_REF_UNAVAILABLE ? 3 : 8;
}

// Vector times a 8.8 scale, rounded, in 32 bits with an arithmetic shift.
inline void mv_scale(int16_t dst[2], const int16_t src[2], int scale)
{
    // With scale 128 a component of 10 gives (1280 + 128) >> 8 = 5, and -10 gives -1152 >> 8 = -5.
    // The cast keeps the low 16 bits of a larger result.
    dst[0] = (int16_t)((src[0] * scale + 128) >> 8);
    dst[1] = (int16_t)((src[1] * scale + 128) >> 8);
}

// The co-located macroblock's partitions, which direct prediction takes as its own and visits
// quarter by quarter (each read at its corner 4x4 block).
struct col_walk_t
{
    int max_i8, step, fill; // fill: rectangle-fill index of one visited partition
};
// Besides returning the walk, this stores the co-located shape in mb.i_partition, which
// direct_finish reads later to decide how many quarters to compare.
col_walk_t col_walk(vesk_mb_t &mb, const vesk_frame_t *col)
{
    int partition_col = col->mb_partition[mb.i_mb_xy];
    // A code outside the partition range is walked per 8x8 quarter, which reads every block's own data.
    if (partition_col < PART_8x8 || partition_col > PART_16x16)
        partition_col = PART_8x8;
    mb.i_partition = partition_col;
    // Width and height are in 4x4 blocks. Code 16 gives 4 by 4 and fill index 4 + 8 - 3 = 9, the
    // index used elsewhere for the whole macroblock; code 13 gives 2 by 2 and index 3.
    const int width = 4 >> ((16 - partition_col) & 1), height = 4 >> ((16 - partition_col) >> 1);
    // Step 2 makes the 16x8 shape visit quarters 0 and 2, its upper and lower halves, instead of
    // two quarters of the same half.
    return {17 - partition_col, partition_col == PART_16x8 ? 2 : 1, width + 2 * height - 3};
}
struct col_quarter_t
{
    int b8, b4, entry; // co-located 8x8 and 4x4 indices, cache entry of the quarter
};
col_quarter_t col_quarter(const vesk_mb_t &mb, int i8)
{
    // The factor 3 moves to the outer corner block of the macroblock, not to the quarter's first
    // block. Quarter 3 reads the 4x4 block three across and three down, and writes from cache
    // entry 12 + 2 + 16 = 30.
    const int x8 = i8 & 1, y8 = i8 >> 1;
    return {mb.i_b8_xy + x8 + y8 * mb.i_b8_stride, mb.i_b4_xy + 3 * (x8 + y8 * mb.i_b4_stride), 12 + 2 * x8 + 16 * y8};
}

// Runs after a direct predictor has filled the cache. A null b_changed saves the prediction
// unconditionally; otherwise it is compared with the saved one first, and an equal result leaves
// the saved copy untouched.
int direct_finish(vesk_encoder_t *h, int *b_changed)
{
    vesk_mb_t &mb = h->mb;
    vesk_mb_cache_t &cache = mb.cache;
    constexpr int pos[4] = {12, 14, 28, 30};
    if (b_changed) {
        auto differs = [&](int k) {
            for (int l = 0; l < 2; l++)
                if (mv_word(cache.mv[l][pos[k]]) != mv_word(cache.direct_mv[l][k]) ||
                    cache.ref[l][pos[k]] != cache.direct_ref[l][k])
                    return true;
            return false;
        };
        bool changed = differs(0);
        // Blocks of one partition hold equal values, so quarter 0 is enough for 16x16. Quarters 0
        // and 3 lie in different halves of both two-part shapes, and just 8x8 needs quarters 1 and
        // 2 as well.
        if (!changed && mb.i_partition != PART_16x16)
            changed = differs(3);
        if (!changed && mb.i_partition == PART_8x8)
            changed = differs(1) || differs(2);
        *b_changed = changed;
        if (!changed)
            return 1;
    }
    for (int l = 0; l < 2; l++)
        for (int k = 0; k < 4; k++) {
            mv_copy(cache.direct_mv[l][k], cache.mv[l][pos[k]]);
            cache.direct_ref[l][k] = cache.ref[l][pos[k]];
        }
    cache.direct_partition = mb.i_partition;
    return 1;
}

int direct_spatial(vesk_encoder_t *h)
{
    vesk_mb_t &mb = h->mb;
    vesk_mb_cache_t &cache = mb.cache;
    const vesk_frame_t *col = h->fref1[0];
    const int type_col = col->mb_type[mb.i_mb_xy];
    const col_walk_t walk = col_walk(mb, col);

    int ref[2];
    int16_t mv[2][2];
    for (int l = 0; l < 2; l++) {
        const int8_t *refs = cache.ref[l];
        const int c = corner_16x16(cache, l);
        // The smallest non-negative reference; negative only when all three are.
        const int r = (int8_t)std::min({(uint8_t)refs[11], (uint8_t)refs[4], (uint8_t)refs[c]});
        // The minimum is taken on unsigned bytes, where -1 becomes 255 and loses to any real
        // reference: 2, -1 and 1 give 1.
        if (r < 0) {
            ref[l] = -1;
            mv_zero(mv[l]);
        } else {
            ref[l] = r;
            predict_from_neighbours(cache, l, r, 11, 4, c, mv[l]);
        }
    }
    // The whole macroblock is filled before the special cases below, which then change just the
    // entries that differ. The neighbour entries were read above and are not touched.
    for (int l = 0; l < 2; l++) {
        vesk_rectangle_fill_tables.fill8[9](&cache.ref[l][12], (uint8_t)ref[l]);
        vesk_rectangle_fill_tables.fill32[9](&cache.mv[l][12], mv_word(mv[l]));
    }

    // With no usable neighbour reference in either list, both lists use reference 0. The vectors
    // were already zeroed and filled, so the references alone need rewriting.
    if (ref[0] < 0 && ref[1] < 0) {
        vesk_rectangle_fill_tables.fill8[9](&cache.ref[0][12], 0);
        vesk_rectangle_fill_tables.fill8[9](&cache.ref[1][12], 0);
        return 1;
    }
    // With several threads a reference frame may still be in progress, so a vector reaching below
    // the vertical limit makes direct prediction unusable. The cache has been overwritten by then
    // and must not be taken as a valid result.
    if (h->param.threads > 1 && (mv[0][1] > mb.mv_max_spel[1] || mv[1][1] > mb.mv_max_spel[1]))
        return 0;
    // In these cases the co-located test cannot change anything: an intra block has no motion,
    // zero vectors stay zero, and a list that does not use reference 0 is not altered.
    if (vesk_is_intra(type_col) || (mv_word(mv[0]) == 0 && mv_word(mv[1]) == 0) || (ref[0] != 0 && ref[1] != 0))
        return 1;

    // Co-located blocks that hardly move keep the zero vector on reference 0.
    for (int i8 = 0; i8 < walk.max_i8; i8 += walk.step) {
        const col_quarter_t q = col_quarter(mb, i8);
        const int16_t *mvcol;
        if (col->ref[0][q.b8] == 0)
            mvcol = col->mv[0][q.b4];
        else if (col->ref[0][q.b8] < 0 && col->ref[1] && col->ref[1][q.b8] == 0) // a P frame has no list 1
            mvcol = col->mv[1][q.b4];
        else
            continue;
        // The limit is one quarter-pel unit per component, so (1, -1) counts as still and (2, 0)
        // does not. A list with another reference keeps its predicted vector.
        if (std::abs(mvcol[0]) <= 1 && std::abs(mvcol[1]) <= 1)
            for (int l = 0; l < 2; l++)
                if (ref[l] == 0)
                    vesk_rectangle_fill_tables.fill32[walk.fill](&cache.mv[l][q.entry], 0);
    }
    return 1;
}

int direct_temporal(vesk_encoder_t *h)
{
    vesk_mb_t &mb = h->mb;
    vesk_mb_cache_t &cache = mb.cache;
    const vesk_frame_t *col = h->fref1[0];
    const int type_col = col->mb_type[mb.i_mb_xy];
    const col_walk_t walk = col_walk(mb, col);

    // Temporal prediction uses reference 0 of list 1 throughout, so this is filled once and the
    // loop sets just the list 0 references.
    vesk_rectangle_fill_tables.fill8[9](&cache.ref[1][12], 0);
    if (vesk_is_intra(type_col)) {
        vesk_rectangle_fill_tables.fill8[9](&cache.ref[0][12], 0);
        vesk_rectangle_fill_tables.fill32[9](&cache.mv[0][12], 0);
        vesk_rectangle_fill_tables.fill32[9](&cache.mv[1][12], 0);
        return 1;
    }

    for (int i8 = 0; i8 < walk.max_i8; i8 += walk.step) {
        const col_quarter_t q = col_quarter(mb, i8);
        const int c = col->ref[0][q.b8];
        // In MBAFF the low bit selects the field and the rest the frame: c = 5 looks up frame 2,
        // and if that maps to 1 the result is 2 + 1 = 3. A negative lookup stays negative after
        // the shift and added bit, so the test below still catches it.
        const int ref = h->sh.b_mbaff ? (vesk_col_ref_to_list0(mb, c >> 1) << 1) + (c & 1)
                                      : vesk_col_ref_to_list0(mb, c);
        if (ref < 0)
            return 0;
        const int dsf = mb.dist_scale_factor[ref][0];
        const int16_t *mvcol = col->mv[0][q.b4];
        int16_t mvl0[2], mvl1[2];
        mv_scale(mvl0, mvcol, dsf);
        // The list 1 vector is the remainder of the co-located one: mvcol 8 with factor 128 gives
        // 4 for list 0 and 4 - 8 = -4 for list 1.
        mvl1[0] = (int16_t)(mvl0[0] - mvcol[0]);
        mvl1[1] = (int16_t)(mvl0[1] - mvcol[1]);
        // A failure here or above can come after earlier quarters were written, which leaves the
        // cache holding a partial prediction.
        if (h->param.threads > 1 && (mvl0[1] > mb.mv_max_spel[1] || mvl1[1] > mb.mv_max_spel[1]))
            return 0;
        vesk_rectangle_fill_tables.fill8[walk.fill](&cache.ref[0][q.entry], (uint8_t)ref);
        vesk_rectangle_fill_tables.fill32[walk.fill](&cache.mv[0][q.entry], mv_word(mvl0));
        vesk_rectangle_fill_tables.fill32[walk.fill](&cache.mv[1][q.entry], mv_word(mvl1));
    }
    return 1;
}

} // namespace

void vesk_mv_predict(vesk_encoder_t *h, int i_list, int idx, int i_width, int16_t mvp[2])
{
    const vesk_mb_t &mb = h->mb;
    const vesk_mb_cache_t &cache = mb.cache;
    const int i = vesk_block_cache_index[idx];
    const int ref = cache.ref[i_list][i];
    const int8_t *refs = cache.ref[i_list];
    const int16_t(*mv)[2] = cache.mv[i_list];
    const int l = i - 1, t = i - 8;
    int c = i - 8 + i_width;
    // The top-right block is not coded yet, or lies outside: use the top-left one.
    if (refs[c] == VESK_REF_UNAVAILABLE || (idx & 3) > 1 + (i_width & 1))
        c = i - 9;

    // The upper 16x8 half prefers the top neighbour and the lower half the left one. If that
    // neighbour uses another reference, the general rule decides.
    if (mb.i_partition == PART_16x8) {
        const int n = idx == 0 ? t : l;
        if (refs[n] == ref) {
            mv_copy(mvp, mv[n]);
            return;
        }
    } else if (mb.i_partition == PART_8x16) {
        // The right half prefers the corner, so c must already have been replaced by the top-left
        // entry where needed.
        const int n = idx == 0 ? l : c;
        if (refs[n] == ref) {
            mv_copy(mvp, mv[n]);
            return;
        }
    }
    predict_from_neighbours(cache, i_list, ref, l, t, c, mvp);
}

void vesk_mv_predict_16x16(vesk_encoder_t *h, int i_list, int i_ref, int16_t mvp[2])
{
    const vesk_mb_cache_t &cache = h->mb.cache;
    // The reference comes from the argument and not from the macroblock's own cache entry, so
    // several references can be tried without writing the cache.
    predict_from_neighbours(cache, i_list, i_ref, 11, 4, corner_16x16(cache, i_list), mvp);
}

void vesk_mv_predict_pskip(vesk_encoder_t *h, int16_t mv[2])
{
    const vesk_mb_cache_t &cache = h->mb.cache;
    const int8_t *refs = cache.ref[0];
    // A missing left or top neighbour, or one that is still on reference 0, forces the zero
    // vector. Otherwise the skip vector is the ordinary 16x16 predictor for list 0, reference 0.
    if (refs[4] == VESK_REF_UNAVAILABLE || refs[11] == VESK_REF_UNAVAILABLE ||
        (refs[11] == 0 && mv_word(cache.mv[0][11]) == 0) || (refs[4] == 0 && mv_word(cache.mv[0][4]) == 0)) {
        mv_zero(mv);
        return;
    }
    vesk_mv_predict_16x16(h, 0, 0, mv);
}

void vesk_mv_candidates_16x16(vesk_encoder_t *h, int i_list, int i_ref, int16_t mvc[9][2], int *i_mvc)
{
    const vesk_mb_t &mb = h->mb;
    const vesk_mb_cache_t &cache = mb.cache;
    // The sources below add at most 1 + 1 + 4 + 3 = 9 vectors, exactly the room in mvc, so another
    // source needs a larger array. Duplicates are kept.
    int n = 0;

    if (h->sh.i_type == VESK_SLICE_TYPE_B && cache.ref[i_list][30] == i_ref)
        mv_copy(mvc[n++], cache.mv[i_list][30]);

    if (i_ref == 0 && h->frames.b_have_lowres) {
        // The index is the frame distance less one: coding frame 7 against frame 5 gives d = 1,
        // and list 1 counts forward the same way.
        const int d = i_list ? h->fref1[0]->i_frame - h->fenc->i_frame - 1 : h->fenc->i_frame - h->fref0[0]->i_frame - 1;
        // No lowres vectors exist for a distance below 0 (nor above the B-frame count).
        if (d >= 0 && d <= h->param.bframes) {
            const int16_t(*lowres)[2] = h->fenc->lowres_mvs[i_list][d];
            // The value 0x7fff in the first vector marks the whole array as not filled in, so it
            // is tested once and not per macroblock.
            if (lowres && lowres[0][0] != 0x7fff) {
                // Half-resolution vectors doubled, each component wrapping in 16 bits.
                mvc[n][0] = (int16_t)(lowres[mb.i_mb_xy][0] * 2);
                mvc[n][1] = (int16_t)(lowres[mb.i_mb_xy][1] * 2);
                n++;
            }
        }
    }

    const int16_t(*mvr)[2] = mb.best_mv_16x16[i_list][i_ref];
    if (mvr) {
        const int neighbours[4] = {mb.i_xy_left, mb.i_xy_top, mb.i_xy_topleft, mb.i_xy_topright};
        for (int k = 0; k < 4; k++)
            mv_copy(mvc[n++], mvr[neighbours[k]]); // entry -1 is the zero vector
    }

    const vesk_frame_t *col = h->fref0[0];
    if (col && col->i_ref[0] > 0) {
        const int field = mb.i_mb_y & 1;
        const int mbaff = h->sh.b_mbaff;
        const int curpoc = vesk_frame_field_poc(h->fdec, mbaff, field);
        vesk_frame_t *const *list = i_list ? h->fref1 : h->fref0;
        const vesk_frame_t *ref = list[mbaff ? i_ref / 2 : i_ref];
        // An even i_ref names the field of the same parity as the current row and an odd one the
        // opposite parity, hence the exclusive or.
        const int refpoc = vesk_frame_field_poc(ref, mbaff, field ^ (i_ref & 1));
        const int scale = (curpoc - refpoc) * col->ref_poc_reciprocal[mb.b_interlaced & field];
        mv_scale(mvc[n++], col->mv16x16[mb.i_mb_xy], scale);
        // The reference frame's vectors also cover the macroblocks to the right and below, which
        // the current frame has not coded yet. The edge tests keep the index inside the frame.
        if (mb.i_mb_x < mb.i_mb_width - 1)
            mv_scale(mvc[n++], col->mv16x16[mb.i_mb_xy + 1], scale);
        if (mb.i_mb_y < mb.i_mb_height - 1)
            mv_scale(mvc[n++], col->mv16x16[mb.i_mb_xy + mb.i_mb_stride], scale);
    }
    *i_mvc = n;
}

// A result of 0 leaves *b_changed unwritten, so callers must test the return value before reading
// it.
int vesk_mv_predict_direct(vesk_encoder_t *h, int *b_changed)
{
    if (h->param.direct == 0)
        return 0;
    const int ok = h->sh.b_direct_spatial_mv_pred ? direct_spatial(h) : direct_temporal(h);
    return ok ? direct_finish(h, b_changed) : 0;
}
