// Motion-vector prediction against the standard's rules: partition predictors, P_SKIP, the 16x16
// search candidates, and spatial and temporal direct prediction.
#include "common/mvpred.h"

#include "tests/common/mb_fixture.h"

namespace {

// One neighbour of the cache, written by mv_context_t::set(). The cache is eight entries wide and
// the macroblock's first 4x4 block sits at 12, so 11 is its left neighbour, 4 the one above, 3 the
// top-left, and 8 the top-right of a partition four blocks wide.
struct entry_t
{
    // A ref of -1 means the neighbour exists but does not use this list. Entries a test leaves out
    // keep -2, which the predictors take as unavailable.
    int pos, ref, x, y;
};

// A B-slice context placed at macroblock (mb_x, mb_y) of a 3x3 picture, cache references all -2.
struct mv_context_t : mb_context_t
{
    explicit mv_context_t(int slice_type = VESK_SLICE_TYPE_B, int mb_x = 1, int mb_y = 1)
    {
        // Direct prediction has to be enabled here, because vesk_mv_predict_direct returns 0 while
        // param.direct is 0.
        h->param.direct = 1;
        start(slice_type);
        place(mb_x, mb_y);
    }
    void place(int mb_x, int mb_y)
    {
        // All position indices must move together, since the prediction calls read them from
        // h->mb. At (1, 1) i_mb_xy is 4, the index the direct tests use for the co-located
        // macroblock.
        vesk_mb_t &mb = h->mb;
        mb.i_mb_x = mb_x;
        mb.i_mb_y = mb_y;
        mb.i_mb_xy = mb_y * mb.i_mb_stride + mb_x;
        mb.i_b8_xy = 2 * (mb_y * mb.i_b8_stride + mb_x);
        mb.i_b4_xy = 4 * (mb_y * mb.i_b4_stride + mb_x);
        // Tests fill dist_scale_table[0] after construction, and the prediction sees those values
        // through this row.
        mb.dist_scale_factor = mb.dist_scale_table[0];
        // Neighbours start as unavailable. A test that needs them must set them after place(), and
        // a later place() drops them again.
        mb.i_xy_left = mb.i_xy_top = mb.i_xy_topleft = mb.i_xy_topright = -1;
    }
    void set(int list, std::initializer_list<entry_t> entries)
    {
        // Entries that are not listed keep their value, so repeated calls for one list add up and
        // a later entry replaces an earlier one at the same position.
        for (const entry_t &e : entries) {
            h->mb.cache.ref[list][e.pos] = (int8_t)e.ref;
            h->mb.cache.mv[list][e.pos][0] = (int16_t)e.x;
            h->mb.cache.mv[list][e.pos][1] = (int16_t)e.y;
        }
    }
    vesk_frame_t *col() { return h->fref1[0]; }
    // Co-located 8x8 reference and corner vector of quarter q of the current macroblock.
    void set_col(int q, int list, int ref, int x, int y)
    {
        const vesk_mb_t &mb = h->mb;
        const int x8 = q & 1, y8 = q >> 1;
        col()->ref[list][mb.i_b8_xy + x8 + y8 * mb.i_b8_stride] = (int8_t)ref;
        // The factor 3 picks the outer corner block of the quarter: quarter 1 uses column 3 of row
        // 0, quarter 2 column 0 of row 3, and quarter 3 column 3 of row 3. A vector stored at
        // another block of the quarter would not be the corner one.
        int16_t *mv = col()->mv[list][mb.i_b4_xy + 3 * (x8 + y8 * mb.i_b4_stride)];
        mv[0] = (int16_t)x;
        mv[1] = (int16_t)y;
    }
    // Vector and reference of list l at luma block raster position (x, y).
    uint32_t mv_at(int list, int x, int y) { return mv_word(h->mb.cache.mv[list][12 + x + 8 * y]); }
    int ref_at(int list, int x, int y) { return h->mb.cache.ref[list][12 + x + 8 * y]; }
};

// The rows cover the order of the rules: the directional choice of 16x8 and 8x16, then a single
// neighbour with the same reference, then the median per component. In the first row the median of
// x {4, 8, -6} is 4 and that of y {4, -2, 10} is also 4.
TEST(MvPredict, PartitionPredictorsFollowTheStandard)
{
    struct Case
    {
        const char *what;
        // idx is the 4x4 block number in coding order and width is in 4x4 blocks, which together
        // locate the top-right neighbour. For idx 4 and width 2 the block is at 14, so left is 13,
        // top is 6 and top-right is 8.
        int partition, idx, width, ref;
        // Where a neighbour must be ignored, its vector is chosen to change the result if it is
        // used. For the lower-right 4x4 block, D gives the median of {1, 5, -50}, which is 1,
        // while C would give that of {1, 5, 100}, which is 5.
        std::vector<entry_t> entries;
        int x, y;
    };
    // Own reference at the partition's first block; L, T, C (top-right) and D (top-left) around it.
    const Case cases[] = {
        {"median of three", PART_16x16, 0, 4, 0, {{11, 0, 4, 4}, {4, 0, 8, -2}, {8, 0, -6, 10}}, 4, 4},
        {"only T matches", PART_16x16, 0, 4, 0, {{11, 1, 1, 1}, {4, 0, 7, 3}, {8, 1, 9, 9}}, 7, 3},
        {"no match: median", PART_16x16, 0, 4, 0, {{11, 1, 3, 0}, {4, 2, -1, 6}, {8, 1, 10, 2}}, 3, 2},
        {"B and C unavailable: A whatever its ref", PART_16x16, 0, 4, 0, {{11, 1, 5, -5}}, 5, -5},
        {"B, C, A unavailable", PART_16x16, 0, 4, 0, {}, 0, 0},
        {"C unavailable: D replaces it", PART_16x16, 0, 4, 0, {{11, 0, 1, 1}, {4, 0, 2, 2}, {3, 0, 9, 9}}, 2, 2},
        {"16x8 upper takes T", PART_16x8, 0, 4, 0, {{11, 0, 1, 1}, {4, 0, 20, 20}, {8, 0, 3, 3}}, 20, 20},
        {"16x8 upper, T differs: median", PART_16x8, 0, 4, 0, {{11, 0, 1, 1}, {4, 1, 20, 20}, {8, 0, 3, 3}}, 3, 3},
        {"16x8 lower takes L", PART_16x8, 8, 4, 0, {{27, 0, -7, 7}, {20, 0, 1, 1}, {19, 0, 2, 2}}, -7, 7},
        {"16x8 lower, L differs: median", PART_16x8, 8, 4, 0, {{27, 1, -7, 7}, {20, 0, 1, 1}, {19, 0, 2, 2}}, 1, 2},
        {"8x16 left takes L", PART_8x16, 0, 2, 0, {{11, 0, 5, 6}, {4, 0, 1, 1}, {6, 0, 2, 2}}, 5, 6},
        {"8x16 right takes C", PART_8x16, 4, 2, 0, {{13, 0, 1, 1}, {6, 0, 2, 2}, {8, 0, 30, -30}}, 30, -30},
        {"8x16 right takes D for C", PART_8x16, 4, 2, 0, {{13, 1, 1, 1}, {6, 1, 2, 2}, {5, 0, 12, 12}}, 12, 12},
        {"8x16 right, C differs: one match", PART_8x16, 4, 2, 0, {{13, 0, 1, 1}, {6, 1, 2, 2}, {8, 1, 3, 3}}, 1, 1},
        {"lower-right 4x4 uses D though C is set", PART_8x8, 3, 1, 0,
         {{20, 0, 1, 1}, {13, 0, 5, 5}, {14, 0, 100, 100}, {12, 0, -50, -50}}, 1, 1},
        {"lower 8x4 of quarter 0: C in quarter 1 not coded yet, D", PART_8x8, 2, 2, 0,
         {{19, 0, 1, 1}, {12, 0, 5, 5}, {14, 0, 100, 100}, {11, 0, -50, -50}}, 1, 1},
        {"8x8 quarter 3: C not coded yet, D", PART_8x8, 12, 2, 2,
         {{29, 2, 4, 0}, {22, 2, 8, 0}, {21, 2, 6, 9}}, 6, 0},
        {"8x8 quarter 1: C from the top-right", PART_8x8, 4, 2, 1, {{13, 0, 0, 0}, {6, 0, 0, 0}, {8, 1, -9, 4}}, -9, 4},
    };
    for (const Case &t : cases) {
        mv_context_t ctx;
        vesk_encoder_t *h = ctx.h.get();
        // The partition shape is not an argument of vesk_mv_predict, so the directional rules
        // depend on this field being set before the call.
        h->mb.i_partition = t.partition;
        // The predictor takes the wanted reference from the cache at the partition's own first
        // block, so this entry must be in place first. Its vector plays no part.
        ctx.set(0, {{vesk_block_cache_index[t.idx], t.ref, 0, 0}});
        for (const entry_t &e : t.entries)
            ctx.set(0, {e});
        // No row expects -99, so an output that is left unwritten fails the comparison.
        int16_t mvp[2] = {-99, -99};
        vesk_mv_predict(h, 0, t.idx, t.width, mvp);
        EXPECT_EQ(mvp[0], t.x) << t.what;
        EXPECT_EQ(mvp[1], t.y) << t.what;
    }
}

// The reference comes from the argument, 2, and not from entry 12, which holds 3. With 2 the left
// neighbour is the single match and gives (6, -6); with 3 nothing would match and the median would
// be (2, 1).
TEST(MvPredict, SixteenBySixteenIgnoresItsOwnEntry)
{
    mv_context_t ctx;
    vesk_encoder_t *h = ctx.h.get();
    ctx.set(1, {{12, 3, 0, 0}, {11, 2, 6, -6}, {4, 0, 1, 1}, {8, 0, 2, 2}});
    int16_t mvp[2];
    vesk_mv_predict_16x16(h, 1, 2, mvp);
    EXPECT_EQ(mvp[0], 6);
    EXPECT_EQ(mvp[1], -6);
}

// P_SKIP gives zero when left or top is unavailable, or when either one has reference 0 and a zero
// vector. Otherwise it is the 16x16 prediction for reference 0. A still left neighbour on
// reference 1 does not force zero: the top is then the single match and gives (6, 6), not the
// median (2, 2).
TEST(MvPredict, PskipVectorAndItsZeroConditions)
{
    struct Case
    {
        const char *what;
        std::vector<entry_t> entries;
        int x, y;
    };
    const Case cases[] = {
        {"top unavailable", {{11, 0, 4, 4}, {8, 0, 4, 4}}, 0, 0},
        {"left unavailable", {{4, 0, 4, 4}, {8, 0, 4, 4}}, 0, 0},
        {"left on ref 0 standing still", {{11, 0, 0, 0}, {4, 0, 8, 8}, {8, 0, 8, 8}}, 0, 0},
        {"top on ref 0 standing still", {{11, 0, 8, 8}, {4, 0, 0, 0}, {8, 0, 8, 8}}, 0, 0},
        {"still left on another ref counts", {{11, 1, 0, 0}, {4, 0, 6, 6}, {8, 1, 2, 2}}, 6, 6},
        {"median", {{11, 0, 2, 2}, {4, 0, 4, -4}, {8, 0, 6, 0}}, 4, 0},
        {"top-left for a missing top-right", {{11, 0, 1, 1}, {4, 0, 3, 3}, {3, 0, 5, 5}}, 3, 3},
    };
    for (const Case &t : cases) {
        mv_context_t ctx(VESK_SLICE_TYPE_P);
        for (const entry_t &e : t.entries)
            ctx.set(0, {e});
        int16_t mv[2] = {-99, -99};
        vesk_mv_predict_pskip(ctx.h.get(), mv);
        EXPECT_EQ(mv[0], t.x) << t.what;
        EXPECT_EQ(mv[1], t.y) << t.what;
    }
}

// vesk_mb_cache_load itself fills pskip_mv in a P slice, so this test never calls the P_SKIP
// predictor directly.
TEST(MvPredict, CacheLoadStoresThePskipVector)
{
    mb_context_t ctx;
    ctx.start(VESK_SLICE_TYPE_P);
    vesk_encoder_t *h = ctx.h.get();
    // Row 0 moves by (8, 4) on reference 0; (1,1) predicts that from its left, top and top-right.
    for (int k = 0; k < 4; k++) {
        // k visits (0,0), (1,0), (2,0) and then (0,1), which is raster order up to the macroblock
        // just before (1,1).
        vesk_mb_cache_load(h, k % 3, k / 3);
        h->mb.i_type = P_L0;
        h->mb.i_partition = PART_16x16;
        vesk_rectangle_fill_tables.fill8[9](&h->mb.cache.ref[0][12], 0);
        vesk_rectangle_fill_tables.fill32[9](&h->mb.cache.mv[0][12], vesk_pack_mv(8, 4));
        // The save must follow both fills, because the later load of (1,1) takes its neighbours
        // from what was saved here.
        vesk_mb_cache_save(h);
    }
    vesk_mb_cache_load(h, 1, 1);
    EXPECT_EQ(mv_word(h->mb.cache.pskip_mv), vesk_pack_mv(8, 4));
}

TEST(MvPredict, SearchCandidates)
{
    mv_context_t ctx;
    vesk_encoder_t *h = ctx.h.get();
    vesk_mb_t &mb = h->mb;
    h->frames.b_have_lowres = 1;
    h->param.bframes = 2;
    // The frame numbers 10 and 9 make the distance 1, which selects the first entry of
    // lowres_mvs[0].
    h->fenc->i_frame = 10;
    h->fref0[0]->i_frame = 9;
    // One x, y pair for each of the nine macroblocks, so index 2 * 4 is the x of the centre one.
    // h->fenc keeps a pointer into this vector: it must outlive the calls and must not be resized,
    // and later writes to it are seen by the encoder.
    std::vector<int16_t> lowres(2 * 9, 0);
    lowres[2 * 4] = -3;
    lowres[2 * 4 + 1] = 5;
    h->fenc->lowres_mvs[0][0] = reinterpret_cast<int16_t(*)[2]>(lowres.data());
    ctx.set(0, {{30, 0, 7, 7}}); // direct prediction made before the search
    // Indices of the real neighbours of (1, 1) in a picture three macroblocks wide, replacing the
    // -1 values from place().
    mb.i_xy_left = 3;
    mb.i_xy_top = 1;
    mb.i_xy_topleft = 0;
    mb.i_xy_topright = 2;
    for (int xy = 0; xy < 4; xy++) {
        // Each vector carries its macroblock index, (13, -13) for macroblock 3, so the expected
        // list also proves the order of the neighbours.
        h->fdec->mv16x16[xy][0] = (int16_t)(10 + xy);
        h->fdec->mv16x16[xy][1] = (int16_t)(-10 - xy);
    }
    // Temporal candidates: the first list-0 reference (POC 4) is 4 away from its own reference;
    // the current frame (POC 6) is 2 away from it, so vectors scale by one half.
    vesk_frame_t *col = h->fref0[0];
    col->i_ref[0] = 1;
    // Integer division gives 64, and two POC steps make a scale of 128 out of 256.
    col->ref_poc_reciprocal[0] = (256 + 2) / 4;
    // Macroblocks 4, 5 and 7 are the current position, its right and its lower neighbour. The odd
    // vectors check rounding: (3 * 128 + 128) >> 8 is 2, and (-3 * 128 + 128) >> 8 is -1.
    col->mv16x16[4][0] = 8, col->mv16x16[4][1] = -8;
    col->mv16x16[5][0] = 3, col->mv16x16[5][1] = 3;
    col->mv16x16[7][0] = -3, col->mv16x16[7][1] = -3;

    int16_t mvc[9][2];
    int n = 0;
    vesk_mv_candidates_16x16(h, 0, 0, mvc, &n);
    // The order is the direct vector from the cache, the lowres vector doubled from (-3, 5) to
    // (-6, 10), then left, top, top-left and top-right, and last the three temporal vectors.
    const int16_t expected[9][2] = {{7, 7}, {-6, 10}, {13, -13}, {11, -11}, {10, -10}, {12, -12}, {4, -4}, {2, 2}, {-1, -1}};
    ASSERT_EQ(n, 9);
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(mvc[i][0], expected[i][0]) << i;
        EXPECT_EQ(mvc[i][1], expected[i][1]) << i;
    }

    // Right edge and bottom edge lose one temporal candidate each; unavailable neighbours give zero.
    ctx.place(2, 1);
    // The count drops from 9 to 8 for the right temporal neighbour alone. The four spatial
    // neighbours are now -1 but still take their places, so mvc[2], the left one, is zero.
    vesk_mv_candidates_16x16(h, 0, 0, mvc, &n);
    EXPECT_EQ(n, 8);
    EXPECT_EQ(mv_word(mvc[2]), 0u);
    ctx.place(1, 2);
    vesk_mv_candidates_16x16(h, 0, 0, mvc, &n);
    EXPECT_EQ(n, 8);

    // Doubling wraps each component on its own: the carry out of x does not reach y.
    ctx.place(1, 1);
    // 0x7000 doubled is 0xE000, which reads as -8192 in 16 bits, while y goes from 1 to 2.
    lowres[2 * 4] = 0x7000;
    lowres[2 * 4 + 1] = 1;
    vesk_mv_candidates_16x16(h, 0, 0, mvc, &n);
    EXPECT_EQ(mvc[1][0], (int16_t)-8192);
    EXPECT_EQ(mvc[1][1], 2);

    // Lowres vectors not computed, or too far: no lowres candidate; other references: none either.
    lowres[0] = 0x7fff;
    // The marker in the first macroblock's x switches off the lowres candidate for the whole
    // array, even though macroblock 4 still holds its own vector.
    vesk_mv_candidates_16x16(h, 0, 0, mvc, &n);
    EXPECT_EQ(n, 8);
    // The marker is cleared first so that the frame distance, now 10 - 6 = 4 with two B-frames, is
    // what removes the candidate.
    lowres[0] = 0;
    h->fref0[0]->i_frame = 6;
    vesk_mv_candidates_16x16(h, 0, 0, mvc, &n);
    EXPECT_EQ(n, 8);
}

// Each list takes the smallest non-negative reference of its neighbours, then the usual prediction
// for it. In the first row {2, -1, 1} gives 1, which the top-right alone has, so the vector is
// (-3, 9). If neither list finds a reference, both use 0 with zero vectors.
TEST(MvDirect, SpatialReferencesAndVectors)
{
    struct Case
    {
        const char *what;
        std::vector<entry_t> l0, l1;
        // The rows that expect a non-zero vector use an intra type, which keeps the co-located
        // zero test from altering it.
        int col_type;
        int ref0, ref1;
        uint32_t mv0, mv1;
    };
    const Case cases[] = {
        {"smallest non-negative reference of {2, -1, 1}", {{11, 2, 5, 5}, {4, -1, 0, 0}, {8, 1, -3, 9}},
         {{11, -1, 0, 0}, {4, -1, 0, 0}, {8, -1, 0, 0}}, I_16x16, 1, -1, vesk_pack_mv(-3, 9), 0},
        {"first macroblock of a slice", {}, {}, P_L0, 0, 0, 0, 0},
        {"median of matching neighbours per list", {{11, 0, 1, 1}, {4, 0, 5, 2}, {8, 0, 3, 9}},
         {{11, 0, -4, 0}, {4, 3, 0, 0}, {3, 1, 8, 8}}, I_4x4, 0, 0, vesk_pack_mv(3, 2), vesk_pack_mv(-4, 0)},
    };
    for (const Case &t : cases) {
        mv_context_t ctx;
        vesk_encoder_t *h = ctx.h.get();
        h->sh.b_direct_spatial_mv_pred = 1;
        for (const entry_t &e : t.l0)
            ctx.set(0, {e});
        for (const entry_t &e : t.l1)
            ctx.set(1, {e});
        ctx.col()->mb_type[4] = (int8_t)t.col_type;
        ASSERT_EQ(vesk_mv_predict_direct(h, nullptr), 1) << t.what;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                EXPECT_EQ(ctx.ref_at(0, x, y), t.ref0) << t.what;
                EXPECT_EQ(ctx.ref_at(1, x, y), t.ref1) << t.what;
                EXPECT_EQ(ctx.mv_at(0, x, y), t.mv0) << t.what;
                EXPECT_EQ(ctx.mv_at(1, x, y), t.mv1) << t.what;
            }
        // The result is also kept in direct_ref and direct_mv, the copy that later calls compare
        // with to report a change.
        EXPECT_EQ(h->mb.cache.direct_ref[0][3], t.ref0);
        EXPECT_EQ(mv_word(h->mb.cache.direct_mv[0][0]), t.mv0);
        EXPECT_EQ(h->mb.cache.direct_partition, PART_16x16);
    }
}

// A vector on reference 0 becomes zero where the co-located block uses reference 0 and both of its
// components lie between -1 and 1. Only the first quarter of a co-located partition is read: in
// the 16x8 row quarter 1 moves by (9, 9), yet the whole upper half is zeroed.
TEST(MvDirect, SpatialColocatedZeroTest)
{
    struct Case
    {
        const char *what;
        int col_type, col_partition;
        int q, list, ref, x, y;   // the co-located quarter that is still
        bool zero[4];             // which quarters end with list-0 vector zero
    };
    const Case cases[] = {
        {"16x16 co-located standing still", P_L0, PART_16x16, 0, 0, 0, 1, -1, {true, true, true, true}},
        {"moving more than one quarter pel", P_L0, PART_16x16, 0, 0, 0, 2, 0, {false, false, false, false}},
        {"co-located on another reference", P_L0, PART_16x16, 0, 0, 1, 0, 0, {false, false, false, false}},
        {"only quarter 3 still (8x8)", P_8x8, PART_8x8, 3, 0, 0, 0, 1, {false, false, false, true}},
        {"list-1 motion of a list-1-only block", B_L1_L1, PART_8x8, 1, 1, 0, -1, 0, {false, true, false, false}},
        {"upper 16x8 half still", B_L0_L0, PART_16x8, 0, 0, 0, 0, 0, {true, true, false, false}},
        {"co-located intra never zeroes", I_16x16, PART_16x16, 0, 0, 0, 0, 0, {false, false, false, false}},
    };
    for (const Case &t : cases) {
        mv_context_t ctx;
        vesk_encoder_t *h = ctx.h.get();
        h->sh.b_direct_spatial_mv_pred = 1;
        // Three equal neighbours predict (6, 6), so a zeroed quarter is easy to tell from an
        // untouched one. List 1 is unused in this test.
        ctx.set(0, {{11, 0, 6, 6}, {4, 0, 6, 6}, {8, 0, 6, 6}});
        ctx.set(1, {{11, -1, 0, 0}, {4, -1, 0, 0}, {8, -1, 0, 0}});
        ctx.col()->mb_type[4] = (int8_t)t.col_type;
        ctx.col()->mb_partition[4] = (uint8_t)t.col_partition;
        for (int q = 0; q < 4; q++) {
            ctx.set_col(q, 0, 0, 9, 9); // moving on reference 0
            ctx.set_col(q, 1, -1, 0, 0);
        }
        if (t.list == 1) {
            // List 1 of the co-located block counts only when its list 0 is unused, so the list-0
            // reference has to become -1 here.
            ctx.set_col(t.q, 0, -1, 0, 0);
            ctx.set_col(t.q, 1, t.ref, t.x, t.y);
        } else
            ctx.set_col(t.q, 0, t.ref, t.x, t.y);
        ASSERT_EQ(vesk_mv_predict_direct(h, nullptr), 1) << t.what;
        // The direct prediction takes over the co-located partition shape, which decides how many
        // parts are tested.
        EXPECT_EQ(h->mb.i_partition, t.col_partition);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                const int q = (x >> 1) + 2 * (y >> 1);
                EXPECT_EQ(ctx.mv_at(0, x, y), t.zero[q] ? 0u : vesk_pack_mv(6, 6)) << t.what << " " << x << "," << y;
                // Zeroing changes the vector and leaves the reference at 0.
                EXPECT_EQ(ctx.ref_at(0, x, y), 0);
            }
    }
}

// The list-0 vector is (scale * v + 128) >> 8 and the list-1 vector is that minus v. For (8, -6)
// at scale 128 this gives (4, -3) and (-4, 3). An intra co-located block gives reference 0 and
// zero vectors, and a block with no usable list-0 reference makes the call return 0.
TEST(MvDirect, TemporalScalesTheColocatedVector)
{
    struct Case
    {
        const char *what;
        // col_ref is the reference in the co-located picture's own list, mapped is the index of
        // the same picture in the current list 0, with -2 when it is absent, and dsf is the scale.
        int col_type, col_ref, mapped, dsf, x, y;
        int result;
        int ref0;
        uint32_t mv0, mv1;
    };
    const Case cases[] = {
        {"half way", P_L0, 0, 0, 128, 8, -6, 1, 0, vesk_pack_mv(4, -3), vesk_pack_mv(-4, 3)},
        {"other list-0 index", P_L0, 1, 2, 64, 16, 4, 1, 2, vesk_pack_mv(4, 1), vesk_pack_mv(-12, -3)},
        // A scale of 256 (list-1 and list-0 pictures at one POC, as for a long-term reference)
        // takes the co-located vector for list 0 and zero for list 1.
        {"unit scale", P_L0, 0, 0, 256, 8, -6, 1, 0, vesk_pack_mv(8, -6), 0},
        {"co-located intra", I_4x4, 0, 0, 128, 8, -6, 1, 0, 0, 0},
        {"reference missing from list 0", P_L0, 0, -2, 128, 8, -6, 0, 0, 0, 0},
        {"co-located block without list 0", B_L1_L1, -1, 0, 128, 8, -6, 0, 0, 0, 0},
    };
    for (const Case &t : cases) {
        mv_context_t ctx;
        vesk_encoder_t *h = ctx.h.get();
        h->sh.b_direct_spatial_mv_pred = 0;
        ctx.col()->mb_type[4] = (int8_t)t.col_type;
        ctx.col()->mb_partition[4] = PART_16x16;
        ctx.set_col(0, 0, t.col_ref, t.x, t.y);
        if (t.col_ref >= 0)
            vesk_col_ref_to_list0(h->mb, t.col_ref) = (int8_t)t.mapped;
        // The table is indexed by the mapped reference, so std::max keeps the -2 row from indexing
        // in front of it.
        h->mb.dist_scale_table[0][std::max(t.mapped, 0)][0] = (int16_t)t.dsf;
        ASSERT_EQ(vesk_mv_predict_direct(h, nullptr), t.result) << t.what;
        // After a refusal the cache contents are not part of what is tested.
        if (!t.result)
            continue;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                EXPECT_EQ(ctx.ref_at(0, x, y), t.ref0) << t.what;
                EXPECT_EQ(ctx.ref_at(1, x, y), 0) << t.what;
                EXPECT_EQ(ctx.mv_at(0, x, y), t.mv0) << t.what;
                EXPECT_EQ(ctx.mv_at(1, x, y), t.mv1) << t.what;
            }
    }
}

TEST(MvDirect, TemporalFieldReferencesMapByFrameAndKeepParity)
{
    mv_context_t ctx;
    vesk_encoder_t *h = ctx.h.get();
    h->sh.b_mbaff = 1;
    ctx.col()->mb_type[4] = P_L0;
    ctx.set_col(0, 0, 3, 8, 8); // field 3: the opposite parity of the co-located list's frame 1
    // Field 3 belongs to frame 3 >> 1 = 1, which maps to frame 2 here. Adding the parity bit 3 & 1
    // gives field 2 * 2 + 1 = 5, so the scale is set at index 5 and halves (8, 8) to (4, 4).
    vesk_col_ref_to_list0(h->mb, 1) = 2;
    h->mb.dist_scale_table[0][5][0] = 128;
    ASSERT_EQ(vesk_mv_predict_direct(h, nullptr), 1);
    EXPECT_EQ(ctx.ref_at(0, 2, 2), 5);
    EXPECT_EQ(ctx.mv_at(0, 0, 0), vesk_pack_mv(4, 4));
}

TEST(MvDirect, TemporalPerColocatedPartition)
{
    mv_context_t ctx;
    vesk_encoder_t *h = ctx.h.get();
    ctx.col()->mb_type[4] = B_L0_L0;
    ctx.col()->mb_partition[4] = PART_8x16;
    ctx.set_col(0, 0, 0, 4, 4);
    ctx.set_col(1, 0, 0, -8, 0);
    ctx.set_col(2, 0, 0, 99, 99); // not visited: the left partition's data come from quarter 0
    vesk_col_ref_to_list0(h->mb, 0) = 0;
    h->mb.dist_scale_table[0][0][0] = 128;
    ASSERT_EQ(vesk_mv_predict_direct(h, nullptr), 1);
    EXPECT_EQ(h->mb.i_partition, PART_8x16);
    // Columns 0 and 1 follow quarter 0, where (4, 4) becomes (2, 2) and (-2, -2). Columns 2 and 3
    // follow quarter 1, where (-8, 0) becomes (-4, 0) and (4, 0). Had quarter 2 been read, its 99
    // would show up as 50 in the lower rows.
    for (int y = 0; y < 4; y++) {
        EXPECT_EQ(ctx.mv_at(0, 0, y), vesk_pack_mv(2, 2));
        EXPECT_EQ(ctx.mv_at(1, 1, y), vesk_pack_mv(-2, -2));
        EXPECT_EQ(ctx.mv_at(0, 3, y), vesk_pack_mv(-4, 0));
        EXPECT_EQ(ctx.mv_at(1, 2, y), vesk_pack_mv(4, 0));
    }
}

// With more than one thread, a direct vector whose y exceeds mv_max_spel[1] makes the prediction
// return 0. Both modes reach y = 40: the spatial one from its neighbours, the temporal one by
// halving 80.
TEST(MvDirect, FrameThreadsRefuseVectorsBelowFinishedRows)
{
    for (int spatial : {1, 0}) {
        mv_context_t ctx;
        vesk_encoder_t *h = ctx.h.get();
        h->param.threads = 2;
        h->mb.mv_max_spel[1] = 20;
        h->sh.b_direct_spatial_mv_pred = spatial;
        ctx.set(0, {{11, 0, 0, 40}, {4, 0, 0, 40}, {8, 0, 0, 40}});
        ctx.col()->mb_type[4] = P_L0;
        ctx.set_col(0, 0, 0, 0, 80);
        vesk_col_ref_to_list0(h->mb, 0) = 0;
        h->mb.dist_scale_table[0][0][0] = 128;
        EXPECT_EQ(vesk_mv_predict_direct(h, nullptr), 0) << spatial;
        // The limit is inclusive: a y of exactly 40 is accepted.
        h->mb.mv_max_spel[1] = 40;
        EXPECT_EQ(vesk_mv_predict_direct(h, nullptr), 1) << spatial;
    }
}

TEST(MvDirect, ChangeReportAgainstTheStoredPrediction)
{
    mv_context_t ctx;
    vesk_encoder_t *h = ctx.h.get();
    h->sh.b_direct_spatial_mv_pred = 1;
    ctx.set(0, {{11, 0, 6, 6}, {4, 0, 6, 6}, {8, 0, 6, 6}});
    ctx.col()->mb_type[4] = I_16x16;
    // This first call stores the prediction that the next one is compared with.
    ASSERT_EQ(vesk_mv_predict_direct(h, nullptr), 1);

    // Starting from -1 shows that the call writes 0 when nothing changed.
    int changed = -1;
    ASSERT_EQ(vesk_mv_predict_direct(h, &changed), 1);
    EXPECT_EQ(changed, 0);

    // The left neighbour keeps (6, 6), and the median of {6, 8, 8} moves the prediction to (8, 8).
    ctx.set(0, {{4, 0, 8, 8}, {8, 0, 8, 8}});
    ASSERT_EQ(vesk_mv_predict_direct(h, &changed), 1);
    EXPECT_NE(changed, 0);
    EXPECT_EQ(mv_word(h->mb.cache.direct_mv[0][0]), vesk_pack_mv(8, 8)) << "a changed prediction is stored";

    // With direct prediction turned off the call returns 0 even though the neighbours are still
    // valid.
    h->param.direct = 0;
    EXPECT_EQ(vesk_mv_predict_direct(h, &changed), 0);
}

} // namespace
