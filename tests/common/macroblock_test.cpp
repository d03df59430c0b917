// Macroblock context and neighbour cache: what a saved macroblock leaves for its neighbours, the
// markers of unavailable neighbours, slice and band boundaries, and the per-slice, per-frame and
// bi-prediction set-up.
#include "tests/common/mb_fixture.h"

namespace {

// The cache is a grid 8 entries wide whose current macroblock starts at column 4 of row 1, so
// (0,0) is 12 and (3,3) is 12 + 3 + 24 = 39. Entries 4 to 7 then lie above it and 11, 19, 27 and
// 35 to its left.
int cache_pos(int x, int y) { return 12 + x + 8 * y; }
// Bit 0 of q selects the right half and bit 1 the lower half: q = 3 gives 12 + 2 + 16 = 30, the
// first of the entries 30, 31, 38 and 39.
int quarter_pos(int q) { return 12 + 2 * (q & 1) + 16 * (q >> 1); }

// Distinct decision values of macroblock k, block (x, y) or quarter q.
int16_t exp_mvx(int k, int x, int y) { return (int16_t)(100 * k + 4 * y + x); }
// Depends on the column but not on the row, so a mixed-up row shows in the horizontal component
// alone.
int16_t exp_mvy(int k, int x, int) { return (int16_t)(-100 * k - x); }
// Stays within 0..2, so three references are enough for every macroblock. Macroblock 3 has 1 in
// its quarter 1 and 0 in its quarter 3.
int8_t exp_ref(int k, int q) { return (int8_t)((k + q) % 3); }
// Distinct for the sixteen blocks of a macroblock and across macroblocks 0 to 7; the mask makes
// macroblock 8 repeat the values of 0.
uint8_t exp_nnz(int k, int x, int y) { return (uint8_t)((16 * k + 4 * y + x) & 0x7f); }
// The modulus keeps the value in 0..8, the nine 4x4 intra prediction modes.
int8_t exp_mode(int k, int x, int y) { return (int8_t)((k + x + 2 * y) % 9); }
uint8_t exp_mvd(int k, int x, int y, int c) { return (uint8_t)(c ? y : k + x); }
// Fill and check share this function, so a value that the cast to pixel shortens still compares
// equal.
pixel exp_pixel(int k, int plane, int x, int y) { return (pixel)(40 * k + 7 * plane + 3 * y + x); }

// Fills the cache and buffers of the loaded macroblock as mode decision and encoding would.
void decide(vesk_encoder_t *h, int k, int type)
{
    vesk_mb_t &mb = h->mb;
    mb.i_type = type;
    mb.i_partition = PART_16x16;
    // A coded luma residual makes the save keep this macroblock's own QP; without one, the last QP
    // would be stored for types such as P_L0.
    mb.i_cbp_luma = 1;
    mb.i_cbp_chroma = 0;
    mb.b_transform_8x8 = type == I_8x8;
    mb.i_qp = 20 + k;
    // Set for inter types too, which lets a test see that the save stores 0 for them.
    mb.i_chroma_mode = 1;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            const int e = cache_pos(x, y);
            mb.cache.mv[0][e][0] = exp_mvx(k, x, y);
            mb.cache.mv[0][e][1] = exp_mvy(k, x, y);
            mb.cache.mvd[0][e][0] = exp_mvd(k, x, y, 0);
            mb.cache.mvd[0][e][1] = exp_mvd(k, x, y, 1);
            mb.cache.nonzero_count[e] = exp_nnz(k, x, y);
            mb.cache.intra4x4_modes[e] = exp_mode(k, x, y);
        }
    for (int q = 0; q < 4; q++) {
        const int e = quarter_pos(q);
        // A reference index covers a whole 8x8 quarter, so its four 4x4 entries get the same
        // value.
        mb.cache.ref[0][e] = mb.cache.ref[0][e + 1] = mb.cache.ref[0][e + 8] = mb.cache.ref[0][e + 9] = exp_ref(k, q);
    }
    for (int i = 0; i < 4; i++) {
        // Blocks 16 to 19 belong to the first chroma plane and 20 to 23 to the second. For
        // macroblock 3 the counts are 74 to 77 and 78 to 81, so a swapped plane or block is
        // noticed.
        mb.cache.nonzero_count[vesk_block_cache_index[16 + i]] = (uint8_t)(50 + 8 * k + i);
        mb.cache.nonzero_count[vesk_block_cache_index[20 + i]] = (uint8_t)(54 + 8 * k + i);
    }
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            mb.p_fdec[0][y * VESK_FDEC_STRIDE + x] = exp_pixel(k, 0, x, y);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            mb.p_fdec[1][y * VESK_FDEC_STRIDE + x] = exp_pixel(k, 1, x, y);
            mb.p_fdec[2][y * VESK_FDEC_STRIDE + x] = exp_pixel(k, 2, x, y);
        }
    mb.cbp[mb.i_mb_xy] = (int16_t)(0x100 + k); // written by macroblock encoding
}

// One full load, decide and save cycle, with k being the macroblock's address. Call it in coding
// order: a later load takes its neighbours from what earlier saves stored, and its left pixel
// column from the macroblock handled just before.
void code(vesk_encoder_t *h, int mb_x, int mb_y, int type)
{
    vesk_mb_cache_load(h, mb_x, mb_y);
    decide(h, mb_y * h->mb.i_mb_stride + mb_x, type);
    vesk_mb_cache_save(h);
}

// Codes macroblocks 0 to 3 of a 3-wide picture and then loads (1,1), whose top-left, top,
// top-right and left neighbours are exactly 0, 1, 2 and 3. Since the values depend on k, each
// check also proves which neighbour an entry came from.
TEST(MacroblockCache, SavedDecisionsReachEveryNeighbour)
{
    mb_context_t ctx;
    ctx.start(VESK_SLICE_TYPE_P);
    vesk_encoder_t *h = ctx.h.get();
    // Source pixels of macroblock (1,1), to check the source copy.
    vesk_frame_t *fenc = h->fenc;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            fenc->plane[0][(16 + y) * fenc->i_stride[0] + 16 + x] = (pixel)(y * 16 + x);
    // Source chroma is interleaved, so macroblock column 1 starts at byte 16 while its rows start
    // at 8. Even x belongs to the first plane and odd x to the second.
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 16; x++)
            fenc->plane[1][(8 + y) * fenc->i_stride[1] + 16 + x] = (pixel)(200 + y * 2 + x);

    code(h, 0, 0, P_L0);
    code(h, 1, 0, I_8x8);
    code(h, 2, 0, P_8x8);
    code(h, 0, 1, P_L0);
    // Loaded but not decided: the edge entries checked below come from the load alone.
    vesk_mb_cache_load(h, 1, 1);
    const vesk_mb_t &mb = h->mb;
    const vesk_mb_cache_t &c = mb.cache;

    EXPECT_EQ(mb.i_mb_xy, 4);
    // Addresses of the top-left 8x8 and 4x4 block in picture-wide grids: with 6 and 12 blocks to a
    // row, (1,1) gives 2 * 7 = 14 and 4 * 13 = 52.
    EXPECT_EQ(mb.i_b8_xy, 2 * (1 * 6 + 1));
    EXPECT_EQ(mb.i_b4_xy, 4 * (1 * 12 + 1));
    EXPECT_EQ(mb.i_neighbour, 15);
    EXPECT_EQ(mb.i_neighbour_intra, 15);
    EXPECT_EQ(mb.i_type_top, I_4x4); // I_8x8 is stored as I_4x4
    EXPECT_EQ(mb.i_type_left, P_L0);
    EXPECT_EQ(mb.i_type_topright, P_8x8);
    EXPECT_EQ(c.i_cbp_top, 0x101);
    EXPECT_EQ(c.i_cbp_left, 0x103);

    // Left neighbour (k 3): right column.
    for (int y = 0; y < 4; y++) {
        const int e = 11 + 8 * y;
        // The right column touches quarter 1 in its upper two rows and quarter 3 in its lower two.
        EXPECT_EQ(c.ref[0][e], exp_ref(3, y < 2 ? 1 : 3)) << y;
        EXPECT_EQ(c.mv[0][e][0], exp_mvx(3, 3, y));
        EXPECT_EQ(c.mv[0][e][1], exp_mvy(3, 3, y));
        EXPECT_EQ(c.nonzero_count[e], exp_nnz(3, 3, y));
        EXPECT_EQ(c.intra4x4_modes[e], 2) << "inter neighbours predict DC";
    }
    for (int y = 0; y < 3; y++) {
        EXPECT_EQ(c.mvd[0][11 + 8 * y][0], exp_mvd(3, 3, y, 0));
        EXPECT_EQ(c.mvd[0][11 + 8 * y][1], exp_mvd(3, 3, y, 1));
    }
    EXPECT_EQ(c.mvd[0][35][0], exp_mvd(3, 3, 3, 0));
    EXPECT_EQ(c.mvd[0][35][1], exp_mvd(3, 3, 3, 1));
    // Chroma counts of the left neighbour's right-hand blocks 1 and 3: 75 and 77 for the first
    // plane, 79 and 81 for the second. Entry 8 means something else in the ref and mv arrays,
    // where it is the top-right neighbour.
    EXPECT_EQ(c.nonzero_count[8], 50 + 8 * 3 + 1);
    EXPECT_EQ(c.nonzero_count[16], 50 + 8 * 3 + 3);
    EXPECT_EQ(c.nonzero_count[32], 54 + 8 * 3 + 1);
    EXPECT_EQ(c.nonzero_count[40], 54 + 8 * 3 + 3);

    // Top neighbour (k 1, intra): bottom row of modes and counts, no motion.
    for (int x = 0; x < 4; x++) {
        EXPECT_EQ(c.intra4x4_modes[4 + x], exp_mode(1, x, 3));
        EXPECT_EQ(c.nonzero_count[4 + x], exp_nnz(1, x, 3));
        // An intra neighbour exists but has no motion, which has its own marker, apart from the
        // one for a neighbour that is unavailable.
        EXPECT_EQ(c.ref[0][4 + x], VESK_REF_UNUSED);
        EXPECT_EQ(mv_word(c.mv[0][4 + x]), 0u);
        EXPECT_EQ(c.mvd[0][4 + x][0], 0);
    }
    EXPECT_EQ(c.nonzero_count[1], 50 + 8 + 2);
    EXPECT_EQ(c.nonzero_count[2], 50 + 8 + 3);
    EXPECT_EQ(c.nonzero_count[25], 54 + 8 + 2);
    EXPECT_EQ(c.nonzero_count[26], 54 + 8 + 3);
    // The entries on both sides of the two chroma counts read 0 when the top neighbour exists;
    // without one they carry the unavailable marker.
    EXPECT_EQ(c.nonzero_count[0], 0);
    EXPECT_EQ(c.nonzero_count[3], 0);

    // Top-left (k 0) bottom-right block, top-right (k 2) bottom-left block.
    EXPECT_EQ(c.ref[0][3], exp_ref(0, 3));
    EXPECT_EQ(c.mv[0][3][0], exp_mvx(0, 3, 3));
    EXPECT_EQ(c.ref[0][8], exp_ref(2, 2));
    EXPECT_EQ(c.mv[0][8][0], exp_mvx(2, 0, 3));
    EXPECT_EQ(c.mv[0][8][1], exp_mvy(2, 0, 3));

    // Pixel edges: the row above from the top and top-right reconstructions, the left column from
    // the previous macroblock.
    for (int x = 0; x < 16; x++)
        EXPECT_EQ(mb.p_fdec[0][x - VESK_FDEC_STRIDE], exp_pixel(1, 0, x, 15)) << x;
    for (int x = 0; x < 8; x++) {
        // The luma row above runs 8 pixels past the macroblock, taken from the top-right
        // neighbour, for the prediction modes that read up and to the right.
        EXPECT_EQ(mb.p_fdec[0][16 + x - VESK_FDEC_STRIDE], exp_pixel(2, 0, x, 15)) << x;
        EXPECT_EQ(mb.p_fdec[1][x - VESK_FDEC_STRIDE], exp_pixel(1, 1, x, 7));
        EXPECT_EQ(mb.p_fdec[2][x - VESK_FDEC_STRIDE], exp_pixel(1, 2, x, 7));
    }
    for (int y = 0; y < 16; y++)
        EXPECT_EQ(mb.p_fdec[0][y * VESK_FDEC_STRIDE - 1], exp_pixel(3, 0, 15, y)) << y;
    for (int y = 0; y < 8; y++) {
        EXPECT_EQ(mb.p_fdec[1][y * VESK_FDEC_STRIDE - 1], exp_pixel(3, 1, 7, y));
        EXPECT_EQ(mb.p_fdec[2][y * VESK_FDEC_STRIDE - 1], exp_pixel(3, 2, 7, y));
    }
    EXPECT_EQ(mb.p_fdec[0][-VESK_FDEC_STRIDE - 1], exp_pixel(0, 0, 15, 15)) << "top-left corner";

    // Source copy and de-interleaved chroma.
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            ASSERT_EQ(mb.p_fenc[0][y * VESK_FENC_STRIDE + x], (pixel)(y * 16 + x));
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            // Pixel x of a plane comes from source byte 2 * x or 2 * x + 1: for y = 1 and x = 3
            // the planes get 208 and 209.
            ASSERT_EQ(mb.p_fenc[1][y * VESK_FENC_STRIDE + x], (pixel)(200 + y * 2 + 2 * x));
            ASSERT_EQ(mb.p_fenc[2][y * VESK_FENC_STRIDE + x], (pixel)(201 + y * 2 + 2 * x));
        }

    // The reconstruction frame holds the saved pixels, chroma interleaved.
    const vesk_frame_t *fdec = h->fdec;
    // Macroblock 2 starts at luma column 32. The chroma check below uses macroblock 3, whose rows
    // start at 8.
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            ASSERT_EQ(fdec->plane[0][y * fdec->i_stride[0] + 32 + x], exp_pixel(2, 0, x, y));
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            ASSERT_EQ(fdec->plane[1][(8 + y) * fdec->i_stride[1] + 2 * x], exp_pixel(3, 1, x, y));
            ASSERT_EQ(fdec->plane[1][(8 + y) * fdec->i_stride[1] + 2 * x + 1], exp_pixel(3, 2, x, y));
        }

    // Frame-level decisions.
    EXPECT_EQ(mb.type[1], I_4x4);
    EXPECT_EQ(mb.partition[1], PART_16x16);
    EXPECT_EQ(mb.slice_first_mb[3], 0);
    EXPECT_EQ(mb.slice_first_mb[4], -1) << "not coded yet";
    EXPECT_EQ(mb.transform_8x8_flags[1], 1);
    // 20 + 2, the macroblock's own QP, kept because its luma residual is marked as coded.
    EXPECT_EQ(mb.qp[2], 22);
    EXPECT_EQ(mb.chroma_mode[1], 1);
    EXPECT_EQ(mb.chroma_mode[0], 0);
    EXPECT_EQ(mb.i_mb_prev_xy, 3);
}

TEST(MacroblockCache, UnavailableNeighboursCarryMarkers)
{
    // A slice starting at macroblock 4 of a 3-wide picture, at (1,1).
    mb_context_t ctx;
    ctx.start(VESK_SLICE_TYPE_P);
    vesk_encoder_t *h = ctx.h.get();
    for (int k = 0; k < 4; k++) // earlier slice
        code(h, k % 3, k / 3, P_L0);
    // Changed only after the first four saves, which recorded 0 as their slice's first macroblock.
    // They therefore count as another slice for the loads below.
    h->sh.i_first_mb = 4;

    vesk_mb_cache_load(h, 1, 1);
    const vesk_mb_cache_t &c = h->mb.cache;
    EXPECT_EQ(h->mb.i_neighbour, 0);
    EXPECT_EQ(h->mb.i_neighbour_frame, 15) << "all four exist in the picture";
    EXPECT_EQ(c.i_cbp_top, -1);
    EXPECT_EQ(c.i_cbp_left, -1);
    for (int e : {3, 4, 5, 6, 7, 8, 11, 19, 27, 35})
        EXPECT_EQ(c.ref[0][e], VESK_REF_UNAVAILABLE) << e;
    for (int e : {3, 4, 5, 6, 7, 11, 19, 27, 35})
        EXPECT_EQ(mv_word(c.mv[0][e]), 0u) << e;
    // Covers the chroma edges as well: 0 to 3 and 24 to 27 above, 8, 16, 32 and 40 to the left.
    for (int e : {0, 1, 2, 3, 4, 5, 6, 7, 24, 25, 26, 27, 8, 16, 32, 40, 11, 19, 27, 35})
        EXPECT_EQ(c.nonzero_count[e], VESK_NNZ_UNAVAILABLE) << e;
    for (int e : {4, 5, 6, 7, 11, 19, 27, 35})
        EXPECT_EQ(c.intra4x4_modes[e], -1) << e;
    // These entries are what the right-hand blocks of rows 1 to 3 find as their top-right: for
    // block (3,1) at 23 that is 23 - 8 + 1 = 16. They must read as unavailable because that
    // macroblock is coded later.
    for (int e : {16, 24, 32})
        EXPECT_EQ(c.ref[0][e], VESK_REF_UNAVAILABLE) << "never filled";
    int16_t zero[2] = {0, 0};
    // With no left or top neighbour, the predicted vector of a skipped P macroblock is zero.
    EXPECT_EQ(mv_word(c.pskip_mv), mv_word(zero));
    decide(h, 4, P_L0);
    vesk_mb_cache_save(h);
    code(h, 2, 1, P_L0);

    // (0,2): the top (0,1) is in the earlier slice, the top-right (1,1) in this one.
    vesk_mb_cache_load(h, 0, 2);
    // The top is macroblock 3, saved with slice start 0, and the top-right is macroblock 4, saved
    // with slice start 4, so the slice test separates them.
    EXPECT_EQ(h->mb.i_neighbour, VESK_NEIGHBOUR_TOPRIGHT);
    EXPECT_EQ(h->mb.i_neighbour_frame, VESK_NEIGHBOUR_TOP | VESK_NEIGHBOUR_TOPRIGHT);
    EXPECT_EQ(c.ref[0][4], VESK_REF_UNAVAILABLE);
    EXPECT_EQ(c.ref[0][8], exp_ref(4, 2));
    EXPECT_EQ(c.mv[0][8][0], exp_mvx(4, 0, 3));
    // Intra availability follows the slice: only the top-right is usable.
    EXPECT_EQ(h->mb.i_neighbour_intra, VESK_NEIGHBOUR_TOPRIGHT);
    // Block 0 has its neighbours outside the macroblock, where just the top-right one exists, and
    // that one does not touch it.
    EXPECT_EQ(h->mb.i_neighbour4[0], 0);
    // Block 5 is the top-right corner (3,0): its left is inside the macroblock and its top-right
    // belongs to the available neighbour.
    EXPECT_EQ(h->mb.i_neighbour4[5], VESK_NEIGHBOUR_LEFT | VESK_NEIGHBOUR_TOPRIGHT);
    // Block 2 is at (0,1): blocks 0 and 1 above it are inside, while its left side is in a missing
    // macroblock.
    EXPECT_EQ(h->mb.i_neighbour4[2], VESK_NEIGHBOUR_TOP | VESK_NEIGHBOUR_TOPRIGHT);
}

TEST(MacroblockCache, FirstRowOfABandSeesNothingAbove)
{
    mb_context_t ctx;
    ctx.start(VESK_SLICE_TYPE_P);
    vesk_encoder_t *h = ctx.h.get();
    code(h, 0, 0, P_L0);
    code(h, 1, 0, P_L0);
    // Rows above the band's start count as outside the picture, even though macroblock 1 is coded
    // and belongs to the same slice.
    h->i_threadslice_start = 1;
    vesk_mb_cache_load(h, 1, 1);
    EXPECT_EQ(h->mb.i_neighbour_frame, VESK_NEIGHBOUR_LEFT);
    EXPECT_EQ(h->mb.i_xy_top, -1);
    EXPECT_EQ(h->mb.cache.ref[0][4], VESK_REF_UNAVAILABLE);
}

TEST(MacroblockCache, ConstrainedIntraHidesInterNeighbours)
{
    mb_context_t ctx;
    // With constrained intra prediction, intra macroblocks may not predict from inter ones, so the
    // set of neighbours for intra use can be smaller than the general one.
    ctx.h->param.constrained_intra = 1;
    ctx.start(VESK_SLICE_TYPE_P);
    vesk_encoder_t *h = ctx.h.get();
    code(h, 0, 0, P_L0);
    code(h, 1, 0, I_4x4);
    vesk_mb_cache_load(h, 2, 0);
    for (int y = 0; y < 4; y++)
        EXPECT_EQ(h->mb.cache.intra4x4_modes[11 + 8 * y], exp_mode(1, 3, y)) << "right column of an intra left";
    decide(h, 2, P_L0);
    vesk_mb_cache_save(h);
    vesk_mb_cache_load(h, 0, 1);
    EXPECT_EQ(h->mb.i_neighbour, VESK_NEIGHBOUR_TOP | VESK_NEIGHBOUR_TOPRIGHT);
    EXPECT_EQ(h->mb.i_neighbour_intra, VESK_NEIGHBOUR_TOPRIGHT);
    // Without the constraint an inter neighbour would give mode 2 (DC); here it counts as
    // unavailable for intra, hence -1.
    for (int x = 0; x < 4; x++)
        EXPECT_EQ(h->mb.cache.intra4x4_modes[4 + x], -1) << "inter macroblocks store no usable modes";
    vesk_mb_cache_load(h, 1, 1);
    for (int x = 0; x < 4; x++)
        EXPECT_EQ(h->mb.cache.intra4x4_modes[4 + x], exp_mode(1, x, 3));
}

TEST(MacroblockCache, FieldMacroblocksUseTheirOwnParity)
{
    // MBAFF codes macroblocks in vertical pairs, so the picture needs an even number of rows.
    mb_context_t ctx(3, 4);
    ctx.h->param.interlaced = 1;
    ctx.h->sh.b_mbaff = 1;
    ctx.start(VESK_SLICE_TYPE_P);
    vesk_encoder_t *h = ctx.h.get();
    ASSERT_EQ(h->mb.b_interlaced, 1);
    // Each parity needs its own saved border rows, or the bottom-field macroblock of a pair would
    // overwrite the row that the top field still needs.
    ASSERT_NE(h->intra_border[0][0], h->intra_border[1][0]);
    vesk_frame_t *fenc = h->fenc;
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 48; x++)
            fenc->plane[0][y * fenc->i_stride[0] + x] = (pixel)y;

    // Macroblock pairs in coding order: (0,0) top field, (0,1) bottom field, then (1,0), (1,1).
    code(h, 0, 0, P_L0);
    code(h, 0, 1, P_L0);
    const vesk_frame_t *fdec = h->fdec;
    for (int y = 0; y < 16; y++) {
        EXPECT_EQ(fdec->plane[0][2 * y * fdec->i_stride[0] + 5], exp_pixel(0, 0, 5, y));
        EXPECT_EQ(fdec->plane[0][(2 * y + 1) * fdec->i_stride[0] + 5], exp_pixel(3, 0, 5, y));
    }
    vesk_mb_cache_load(h, 1, 1);
    for (int y = 0; y < 16; y++)
        EXPECT_EQ(h->mb.p_fdec[0][y * VESK_FDEC_STRIDE - 1], exp_pixel(3, 0, 15, y)) << "left of the same field";
    decide(h, 4, P_L0);
    vesk_mb_cache_save(h);

    vesk_mb_cache_load(h, 0, 3);
    // The macroblock of the same parity in the pair above, address 3, and not address 6 directly
    // above, which is the other half of its own pair.
    EXPECT_EQ(h->mb.i_xy_top, 3);
    EXPECT_EQ(h->mb.i_xy_topright, 4);
    // Doubling the stride steps over the other field's lines.
    EXPECT_EQ(h->mb.i_stride[0], 2 * fenc->i_stride[0]);
    EXPECT_EQ(h->mb.cache.ref[0][6], exp_ref(3, 3));
    for (int x = 0; x < 16; x++)
        EXPECT_EQ(h->mb.p_fdec[0][x - VESK_FDEC_STRIDE], exp_pixel(3, 0, x, 15)) << "bottom-field row above";
    for (int x = 0; x < 8; x++)
        EXPECT_EQ(h->mb.p_fdec[0][16 + x - VESK_FDEC_STRIDE], exp_pixel(4, 0, x, 15));
    for (int y = 0; y < 16; y++)
        EXPECT_EQ(h->mb.p_fenc[0][y * VESK_FENC_STRIDE], (pixel)(33 + 2 * y)) << "source field lines";
}

TEST(MacroblockCache, QuantiserOfSkippedResidualAndPcm)
{
    struct Case
    {
        // The inputs set before the save; the next line holds the QP stored for the macroblock,
        // the last QP carried on, and the coded QP difference.
        int type, cbp_luma, cbp_chroma, qp, last_qp;
        int saved_qp, last_qp_after, last_dqp;
    };
    const Case cases[] = {
        {P_L0, 0, 0, 30, 26, 26, 26, 0},    // no residual: no delta is coded
        {P_L0, 1, 0, 30, 26, 30, 30, 4},    // residual: own QP
        {I_16x16, 0, 0, 30, 26, 30, 30, 4}, // I_16x16 always codes its delta
        {I_PCM, 0, 0, 30, 26, 0, 26, 0},    // PCM: QP 0, the last QP stays
    };
    for (bool cabac : {true, false})
        for (const Case &t : cases) {
            mb_context_t ctx(3, 3, cabac);
            ctx.start(VESK_SLICE_TYPE_P);
            vesk_encoder_t *h = ctx.h.get();
            vesk_mb_cache_load(h, 0, 0);
            decide(h, 0, t.type);
            h->mb.i_cbp_luma = t.cbp_luma;
            h->mb.i_cbp_chroma = t.cbp_chroma;
            h->mb.i_qp = t.qp;
            h->mb.i_last_qp = t.last_qp;
            // Set for every row to show that the save drops the flag when no luma residual is
            // coded.
            h->mb.b_transform_8x8 = 1;
            vesk_mb_cache_save(h);
            SCOPED_TRACE(t.type);
            EXPECT_EQ(h->mb.qp[0], t.saved_qp);
            EXPECT_EQ(h->mb.i_last_qp, t.last_qp_after);
            EXPECT_EQ(h->mb.i_last_dqp, t.last_dqp);
            EXPECT_EQ(h->mb.transform_8x8_flags[0], t.cbp_luma ? 1 : 0);
            if (t.type == I_PCM) {
                // The save replaces the 0x100 that decide left here.
                EXPECT_EQ(h->mb.cbp[0], 0x72F);
                for (int i = 0; i < 24; i++)
                    EXPECT_EQ(h->mb.nonzero_count[0][i], cabac ? 1 : 16);
            }
        }
}

TEST(MacroblockCache, BSliceSkipFlagsFollowDirectQuarters)
{
    mb_context_t ctx;
    ctx.start(VESK_SLICE_TYPE_B);
    vesk_encoder_t *h = ctx.h.get();
    vesk_mb_cache_load(h, 0, 0);
    decide(h, 0, B_8x8);
    const uint8_t subs[4] = {SUB_DIRECT_8x8, SUB_L0_8x8, SUB_L1_8x8, SUB_DIRECT_8x8};
    memcpy(h->mb.i_sub_partition, subs, 4);
    vesk_mb_cache_save(h);
    // Bit q is set for each direct quarter: quarters 0 and 3 give 1 + 8 = 9.
    EXPECT_EQ(h->mb.skip_direct_mask[0], 0x9);
    vesk_mb_cache_load(h, 1, 0);
    decide(h, 1, B_SKIP);
    // The left column sees quarter 1, which is not direct, in its upper half and quarter 3 in its
    // lower half. The flag keeps its bit position, so it reads 8 and not 1.
    EXPECT_EQ(h->mb.cache.skip[11], 0);
    EXPECT_EQ(h->mb.cache.skip[27], 8);
    vesk_mb_cache_save(h);
    EXPECT_EQ(h->mb.skip_direct_mask[1], 0xF);
    // decide put at least 1 in each horizontal difference of macroblock 1, so a zero here was
    // written by the save.
    EXPECT_EQ(h->mb.mvd[0][1][0][0], 0) << "skipped macroblocks code no differences";
    vesk_mb_cache_load(h, 0, 1);
    // From below, the top macroblock shows quarter 2, coded from list 1, and then the direct
    // quarter 3.
    EXPECT_EQ(h->mb.cache.skip[4], 0);
    EXPECT_EQ(h->mb.cache.skip[6], 8);
    EXPECT_EQ(h->mb.dist_scale_factor, h->mb.dist_scale_table[0]);
}

TEST(MacroblockCache, DeblockingSeesAcrossSliceEdgesUnlessModeTwo)
{
    mb_context_t ctx(3, 3, false);
    ctx.start(VESK_SLICE_TYPE_P);
    vesk_encoder_t *h = ctx.h.get();
    for (int k = 0; k < 4; k++)
        code(h, k % 3, k / 3, P_L0);
    h->sh.i_first_mb = 4;
    vesk_mb_cache_load(h, 1, 1);
    decide(h, 4, P_L0);
    vesk_mb_cache_save(h);

    // With mode 0, edges between slices are filtered too, so the refresh must bring back
    // neighbours that the load had hidden as belonging to another slice.
    h->sh.i_disable_deblocking_filter_idc = 0;
    vesk_mb_deblock_cache_refresh(h);
    EXPECT_EQ(h->mb.i_neighbour, VESK_NEIGHBOUR_LEFT | VESK_NEIGHBOUR_TOP);
    // The neighbours of the earlier slice were reloaded for the strength.
    EXPECT_EQ(h->mb.cache.ref[0][4], exp_ref(1, 2));
    EXPECT_EQ(h->mb.cache.mv[0][7][0], exp_mvx(1, 3, 3));
    EXPECT_EQ(h->mb.cache.nonzero_count[6], exp_nnz(1, 2, 3));
    EXPECT_EQ(h->mb.cache.ref[0][27], exp_ref(3, 3));
    EXPECT_EQ(h->mb.cache.nonzero_count[19], exp_nnz(3, 3, 1));

    h->sh.i_disable_deblocking_filter_idc = 2;
    vesk_mb_deblock_neighbours(h, 1, 1);
    EXPECT_EQ(h->mb.i_neighbour, 0);
    vesk_mb_deblock_neighbours(h, 2, 1);
    EXPECT_EQ(h->mb.i_neighbour, 0) << "left (1,1) is coded but (2,1) is not";
    vesk_mb_deblock_neighbours(h, 1, 0);
    // The slice header still says 4 here, yet macroblocks 0 and 1 match, so the comparison has to
    // use the slice start stored for each macroblock.
    EXPECT_EQ(h->mb.i_neighbour, VESK_NEIGHBOUR_LEFT);
    EXPECT_EQ(h->mb.i_xy_left, 0);
}

TEST(MacroblockCache, SliceEdgesOfLargePicturesStayApart)
{
    // More than 65536 macroblocks: a slice starting at 65536 must not pass for one starting at 0.
    mb_context_t ctx(300, 220);
    vesk_encoder_t *h = ctx.h.get();
    ASSERT_EQ(vesk_mb_arrays_alloc(h), 0);
    ctx.arrays = true;
    // Column 136 of row 219. The top entry holds slice start 0 and the left one 65536; cut to 16
    // bits both would be 0, and the top would wrongly count as the same slice.
    const int xy = 65536 + 300;
    h->mb.slice_first_mb[xy - 300] = 0;
    h->mb.slice_first_mb[xy - 1] = 65536;
    h->mb.slice_first_mb[xy] = 65536;
    h->sh.i_disable_deblocking_filter_idc = 2;
    vesk_mb_deblock_neighbours(h, xy % 300, xy / 300);
    EXPECT_EQ(h->mb.i_neighbour, VESK_NEIGHBOUR_LEFT);
}

TEST(MacroblockCache, CavlcCountsOfEightByEightBlocksBecomeFlags)
{
    mb_context_t ctx(3, 3, false);
    ctx.start(VESK_SLICE_TYPE_P);
    vesk_encoder_t *h = ctx.h.get();
    vesk_pps_t pps{};
    pps.transform_8x8_mode_flag = 1;
    h->pps = &pps;
    vesk_mb_cache_load(h, 0, 0);
    decide(h, 0, P_L0);
    // decide clears this flag for P_L0, so it has to be set afterwards.
    h->mb.b_transform_8x8 = 1;
    for (int y = 0; y < 4; y++)
        memset(&h->mb.cache.nonzero_count[12 + 8 * y], 0, 4);
    // CAVLC spreads an 8x8 block's coefficients over four 4x4 counts, so a single count does not
    // tell whether the transform block has any. The refresh must therefore mark all four entries
    // of the quarter.
    h->mb.cache.nonzero_count[cache_pos(3, 3)] = 5; // one count in the bottom-right quarter
    vesk_mb_cache_save(h);
    vesk_mb_deblock_cache_refresh(h);
    // Points into the cache itself, so after the next load and refresh it shows the second
    // macroblock's values.
    const uint8_t *nz = h->mb.cache.nonzero_count;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            EXPECT_EQ(nz[cache_pos(x, y)], x >= 2 && y >= 2 ? 1 : 0) << x << "," << y;
    EXPECT_EQ(h->mb.nonzero_count[0][15], 5) << "the saved counts keep the writer's value";

    // The right neighbour sees the transformed left macroblock as flags too.
    vesk_mb_cache_load(h, 1, 0);
    EXPECT_EQ(h->mb.cache.i_neighbour_8x8_count, 1);
    decide(h, 1, P_L0);
    h->mb.b_transform_8x8 = 0;
    vesk_mb_cache_save(h);
    vesk_mb_deblock_cache_refresh(h);
    // The left column meets quarter 1, which is empty, in rows 0 and 1, and the flagged quarter 3
    // in rows 2 and 3.
    EXPECT_EQ(nz[11], 0);
    EXPECT_EQ(nz[19], 0);
    EXPECT_EQ(nz[27], 1);
    EXPECT_EQ(nz[35], 1);
    EXPECT_EQ(nz[cache_pos(0, 0)], exp_nnz(1, 0, 0)) << "the current 4x4-transformed macroblock keeps counts";
}

TEST(MacroblockCache, WeightedDuplicatesCompareAsOneFrameForDeblocking)
{
    mb_context_t ctx;
    ctx.h->param.weightp = 2;
    ctx.start(VESK_SLICE_TYPE_P);
    vesk_encoder_t *h = ctx.h.get();
    // List 0: frame_num 7, its weighted duplicate, and frame_num 70 (6 bits: 6).
    h->fref0[1] = h->fref0[0];
    h->fref0[2] = ctx.frame(0);
    h->fref0[0]->i_frame_num = 7;
    h->fref0[2]->i_frame_num = 70;
    h->i_ref0 = 3;
    // Run after the list is changed, since it builds the mapping from reference index to frame id.
    vesk_mb_frame_init(h);
    vesk_mb_cache_load(h, 0, 0);
    decide(h, 0, P_L0); // quarters on references 0, 1, 2, 0
    vesk_mb_cache_save(h);
    vesk_mb_cache_load(h, 1, 0);
    decide(h, 1, P_L0); // quarters on references 1, 2, 0, 1
    vesk_mb_cache_save(h);
    vesk_mb_deblock_cache_refresh(h);
    const int8_t *ref = h->mb.cache.ref[0];
    // The id is the low 6 bits of the frame number: 70 & 63 = 6. Macroblock 1 has references 1, 2,
    // 0, 1 and so ids 7, 6, 7, 7.
    const int8_t ids[3] = {7, 7, 6};
    for (int q = 0; q < 4; q++)
        for (int e : {0, 1, 8, 9})
            EXPECT_EQ(ref[quarter_pos(q) + e], ids[exp_ref(1, q)]) << q;
    EXPECT_EQ(ref[11], ids[exp_ref(0, 1)]);
    EXPECT_EQ(ref[35], ids[exp_ref(0, 3)]);
    // Negative markers pass through the mapping unchanged.
    EXPECT_EQ(ref[4], VESK_REF_UNAVAILABLE);
}

TEST(MacroblockSetup, SliceSwitchesBySliceType)
{
    struct Case
    {
        int type, subme, chroma_me, decimate;
        int exp_subme, exp_chroma_me, exp_decimate;
    };
    const Case cases[] = {
        {VESK_SLICE_TYPE_B, 6, 1, 0, 5, 0, 1}, {VESK_SLICE_TYPE_B, 8, 1, 0, 7, 0, 1},
        {VESK_SLICE_TYPE_B, 9, 1, 0, 9, 1, 1}, {VESK_SLICE_TYPE_B, 7, 1, 1, 7, 0, 1},
        {VESK_SLICE_TYPE_P, 6, 1, 0, 6, 1, 0}, {VESK_SLICE_TYPE_P, 4, 1, 1, 4, 0, 1},
        {VESK_SLICE_TYPE_P, 8, 0, 1, 8, 0, 1}, {VESK_SLICE_TYPE_I, 10, 1, 1, 10, 0, 0},
    };
    mb_context_t ctx;
    vesk_encoder_t *h = ctx.h.get();
    // One context serves all rows, so the set-up must write each field anew and not rely on a
    // cleared state.
    for (const Case &t : cases) {
        h->sh.i_type = t.type;
        h->param.subme = t.subme;
        h->param.chroma_me = t.chroma_me;
        h->param.dct_decimate = t.decimate;
        vesk_mb_slice_init(h);
        SCOPED_TRACE(testing::Message() << "type " << t.type << " subme " << t.subme);
        EXPECT_EQ(h->mb.i_subpel_refine, t.exp_subme);
        EXPECT_EQ(h->mb.b_chroma_me, t.exp_chroma_me);
        EXPECT_EQ(h->mb.b_dct_decimate, t.exp_decimate);
    }
    // In rows of 32, luma starts at row 2 and ends at row 17; chroma starts at row 19, which
    // leaves row 18 for the pixels above it.
    EXPECT_EQ(h->mb.p_fdec[0], h->mb.fdec_buf + 64);
    EXPECT_EQ(h->mb.p_fdec[2], h->mb.fdec_buf + 19 * 32 + 16);
    EXPECT_EQ(h->mb.p_fenc[2], h->mb.fenc_buf + 16 * 16 + 8);
}

TEST(MacroblockSetup, ArraysAndTheirZeroVectorEntry)
{
    mb_context_t ctx;
    vesk_encoder_t *h = ctx.h.get();
    h->param.ref = 3;
    h->param.b_pyramid = 2;
    ASSERT_EQ(vesk_mb_arrays_alloc(h), 0);
    ctx.arrays = true;
    EXPECT_EQ(h->mb.i_b4_stride, 12);
    // With three references, entries 1 and 2 of list 0 have arrays of their own and entry 3 has
    // none.
    for (int j = 1; j < 3; j++) {
        ASSERT_NE(h->mb.best_mv_16x16[0][j], nullptr);
        // An absent neighbour has address -1, so the entry before the first macroblock must be
        // readable and hold the zero vector.
        EXPECT_EQ(mv_word(h->mb.best_mv_16x16[0][j][-1]), 0u);
    }
    EXPECT_EQ(h->mb.best_mv_16x16[0][3], nullptr);
    EXPECT_NE(h->mb.best_mv_16x16[1][1], nullptr);
    EXPECT_EQ(mv_word(h->mb.best_mv_16x16[1][1][-1]), 0u);
    EXPECT_EQ(h->mb.best_mv_16x16[1][2], nullptr);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(h->mb.slice_first_mb[i], -1);

    mb_context_t bad;
    // The real count is 3 * 3 = 9. The allocation must refuse a count that does not match, as it
    // must the zero width below.
    bad.h->mb.i_mb_count = 10; // not width x height
    EXPECT_EQ(vesk_mb_arrays_alloc(bad.h.get()), -1);
    mb_context_t empty(0, 3);
    EXPECT_EQ(vesk_mb_arrays_alloc(empty.h.get()), -1);
}

TEST(MacroblockSetup, ThreadBuffers)
{
    mb_context_t ctx;
    vesk_encoder_t *h = ctx.h.get();
    ASSERT_EQ(vesk_mb_thread_alloc(h, 0), 0);
    EXPECT_EQ(h->intra_border[0][0], h->intra_border[1][0]) << "progressive: one pair of rows";
    EXPECT_EQ(h->deblock_strength[0], h->deblock_strength[1]);
    // The border row can be read 16 pixels to the left of its first macroblock.
    EXPECT_EQ(h->intra_border[0][0][-16], 0);
    EXPECT_NE(h->scratch, nullptr);
    vesk_mb_thread_free(h, 0);
    EXPECT_EQ(h->intra_border[0][0], nullptr);

    // The lookahead's context is a copy: it must not inherit the copied context's scratch.
    uint8_t foreign[16];
    // Stands for a pointer copied from another context. The allocation has to overwrite it with
    // null, or freeing this context could release memory it does not own.
    h->scratch = foreign;
    ASSERT_EQ(vesk_mb_thread_alloc(h, 1), 0);
    EXPECT_EQ(h->scratch, nullptr) << "no scratch without the macroblock-tree";
    vesk_mb_thread_free(h, 1);
    h->param.rc.mbtree = 1;
    ASSERT_EQ(vesk_mb_thread_alloc(h, 1), 0);
    EXPECT_NE(h->scratch, nullptr);
    vesk_mb_thread_free(h, 1);
}

TEST(MacroblockSetup, FrameInitMapsColocatedReferencesAndDistances)
{
    mb_context_t ctx;
    vesk_encoder_t *h = ctx.h.get();
    h->param.weightp = 2;
    ctx.start(VESK_SLICE_TYPE_P);
    vesk_frame_t *r1 = ctx.frame(2);
    h->fref0[1] = r1;
    h->fref0[0]->i_frame_num = 65;
    r1->i_frame_num = 3;
    h->i_ref0 = 2;
    // Fills the reference cache with a value that is no marker, so the check after the set-up
    // proves that it was reset.
    memset(h->mb.cache.ref, 5, sizeof(h->mb.cache.ref));
    h->mb.cache.skip[12] = 1;
    vesk_mb_frame_init(h);
    EXPECT_EQ(h->mb.cache.ref[1][39], VESK_REF_UNAVAILABLE);
    EXPECT_EQ(h->mb.cache.skip[12], 0);
    // 65 & 63 = 1, the low 6 bits of the frame number.
    EXPECT_EQ(vesk_deblock_ref_id(h->mb, 0), 1);
    EXPECT_EQ(vesk_deblock_ref_id(h->mb, 1), 3);
    EXPECT_EQ(vesk_deblock_ref_id(h->mb, -2), -2);
    EXPECT_EQ(h->fdec->i_ref[0], 2);
    EXPECT_EQ(h->fdec->ref_poc[0][1], 2);
    // A rounded 256 / distance: half the distance is added first, so 258 / 4 = 64.
    EXPECT_EQ(h->fdec->ref_poc_reciprocal[0], (256 + 2) / 4); // POC 8 against 4
    // Block 13 is at (3,2), whose top-right lies in the macroblock to the right, so that bit is
    // missing from 15. Block 9 at (1,2) finds its top-right in block 6, which is coded earlier.
    EXPECT_EQ(h->mb.i_neighbour4[13], 11);
    EXPECT_EQ(h->mb.i_neighbour4[9], 15);

    // B frame: the co-located picture's list 0 held POCs 0 and 4; the current list 0 holds 4 only.
    mb_context_t b;
    b.start(VESK_SLICE_TYPE_B);
    vesk_encoder_t *hb = b.h.get();
    hb->fref1[0]->i_ref[0] = 2;
    hb->fref1[0]->ref_poc[0][0] = 0;
    hb->fref1[0]->ref_poc[0][1] = 4;
    vesk_mb_frame_init(hb);
    EXPECT_EQ(vesk_col_ref_to_list0(hb->mb, -2), -2);
    EXPECT_EQ(vesk_col_ref_to_list0(hb->mb, -1), -1);
    // POC 0 is not in the current list 0, so the co-located reference maps to -2; index 1 had POC
    // 4, which is now entry 0.
    EXPECT_EQ(vesk_col_ref_to_list0(hb->mb, 0), -2);
    EXPECT_EQ(vesk_col_ref_to_list0(hb->mb, 1), 0);
    EXPECT_EQ(hb->fdec->ref_poc[1][0], 8);
}

TEST(MacroblockSetup, BipredScaleAndImplicitWeights)
{
    struct Case
    {
        int cur, poc0, poc1, weightb;
        int scale, weight;
    };
    // Row two: the distances are 1 of 4, so the scale is 256 * 1 / 4 = 64 and the list 0 weight is
    // 64 - 64 / 4 = 48. In the last row 64 - 768 / 4 = -128 is out of range, hence 32.
    const Case cases[] = {
        {2, 0, 4, 1, 128, 32},  // halfway: plain average
        {1, 0, 4, 1, 64, 48},   // closer to list 0
        {3, 0, 4, 1, 192, 16},  // closer to list 1
        {1, 0, 4, 0, 64, 32},   // implicit weighting off
        {2, 4, 4, 1, 256, 32},  // same POC in both lists
        {6, 0, 2, 1, 768, 32},  // weight would fall outside -64..128: average
    };
    for (const Case &t : cases) {
        mb_context_t ctx;
        ctx.h->param.weightb = t.weightb;
        ctx.start(VESK_SLICE_TYPE_B);
        vesk_encoder_t *h = ctx.h.get();
        // The POCs are replaced after the start, so the tables have to be computed again by the
        // call below.
        h->fdec->i_poc = t.cur;
        h->fref0[0]->i_poc = t.poc0;
        h->fref1[0]->i_poc = t.poc1;
        vesk_mb_bipred_init(h);
        SCOPED_TRACE(testing::Message() << t.cur << " " << t.poc0 << " " << t.poc1);
        EXPECT_EQ(h->mb.dist_scale_table[0][0][0], t.scale);
        EXPECT_EQ(h->mb.bipred_weight_table[0][0][0], t.weight);
    }
}

// MBAFF: every field macroblock takes the field POCs each picture was coded with. Here the B frame
// is coded bottom field first (top 5, bottom 4) between references coded top field first (0/1 and
// 8/9), as when a zone flips the field order; the expected values follow the standard's
// DistScaleFactor on those field POCs.
TEST(MacroblockSetup, FieldMacroblocksScaleByEachPicturesOwnFieldPocs)
{
    mb_context_t ctx;
    ctx.h->param.interlaced = 1;
    ctx.h->param.weightb = 1;
    ctx.h->sh.b_mbaff = 1;
    ctx.start(VESK_SLICE_TYPE_B);
    vesk_encoder_t *h = ctx.h.get();
    auto fields = [](vesk_frame_t *f, int top, int bottom) {
        f->i_poc = std::min(top, bottom);
        f->i_field_poc[0] = top;
        f->i_field_poc[1] = bottom;
    };
    fields(h->fdec, 5, 4);
    fields(h->fref0[0], 0, 1);
    fields(h->fref1[0], 8, 9);
    vesk_mb_frame_init(h);
    vesk_mb_bipred_init(h);
    // Even indices are the field of the macroblock's parity, odd ones the other field.
    struct Case
    {
        int field, i0, i1, scale, weight;
    };
    // Last row: the bottom field has POC 4, index 0 is the list 0 bottom field (1) and index 1 the
    // list 1 top field (8). With distances 3 and 7, (16384 + 3) / 7 = 2341, (3 * 2341 + 32) >> 6 =
    // 110, and the weight is 64 - (110 >> 2) = 37.
    const Case cases[] = {
        {0, 0, 0, 160, 24}, // 5 between 0 and 8
        {0, 1, 0, 146, 28}, // 5 between 1 and 8
        {1, 0, 0, 96, 40},  // 4 between 1 and 9
        {1, 1, 1, 128, 32}, // 4 between 0 and 8
        {1, 0, 1, 110, 37}, // 4 between 1 and 8
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(testing::Message() << t.field << " " << t.i0 << " " << t.i1);
        EXPECT_EQ(h->mb.dist_scale_table[t.field][t.i0][t.i1], t.scale);
        EXPECT_EQ(h->mb.bipred_weight_table[t.field][t.i0][t.i1], t.weight);
    }
    // Distance 5 gives 258 / 5 = 51; the bottom fields are 3 apart and give 257 / 3 = 85.
    EXPECT_EQ(h->fdec->ref_poc_reciprocal[0], (256 + 2) / 5); // top 5 against top 0
    EXPECT_EQ(h->fdec->ref_poc_reciprocal[1], (256 + 1) / 3); // bottom 4 against bottom 1
}

TEST(MacroblockSetup, NoiseReductionHalvesOnlyAboveTheLimit)
{
    mb_context_t ctx;
    vesk_encoder_t *h = ctx.h.get();
    h->param.nr = 100;
    // A count of exactly 1 << 18 stays as it is; one more halves both the count, 262145 to 131072,
    // and the sums, 1000 to 500.
    for (uint32_t extra : {0u, 1u}) {
        h->nr_counts[0] = (1u << 18) + extra;
        h->nr_counts[1] = 1u << 16;
        for (int i = 0; i < 64; i++)
            h->nr_residual_sums[0][i] = h->nr_residual_sums[1][i] = 1000;
        vesk_noise_reduction_update(h);
        const uint64_t count = extra ? (1u << 17) : (1u << 18);
        const uint64_t sum = extra ? 500 : 1000;
        EXPECT_EQ(h->nr_counts[0], count);
        EXPECT_EQ(h->nr_residual_sums[0][5], sum);
        // Count and sum shrink together, so the offset hardly moves: 26214900 / 3126 and 13107450
        // / 1563 both give 8386. The + 1 keeps the divisor above zero when a sum is 0.
        EXPECT_EQ(h->nr_offsets[0][0], (uint16_t)((100 * count + sum / 2) / (sum * 800 / 256 + 1)));
        EXPECT_EQ(h->nr_offsets[0][5], (uint16_t)((100 * count + sum / 2) / (sum * 128 / 256 + 1)));
        EXPECT_EQ(h->nr_counts[1], 1u << 16);
        EXPECT_EQ(h->nr_offsets[1][18], (uint16_t)((100ull * 65536 + 500) / (1000 * 656 / 256 + 1)));
    }
}

TEST(MacroblockCache, RectangleFills)
{
    int16_t mv[40][2] = {};
    uint8_t mvd[40][2] = {};
    int8_t ref[40] = {};
    // Entry 14 is column 6 of row 1, so the 2x4 fill covers columns 6 and 7 of rows 1 to 4.
    vesk_rectangle_fill_tables.fill32[7](&mv[14], vesk_pack_mv(3, -4)); // 2x4
    vesk_rectangle_fill_tables.fill16[5](&mvd[12], 0x0201);              // 4x2
    // Entry 28 is column 4 of row 3, which makes the 2x2 fill cover entries 28, 29, 36 and 37.
    vesk_rectangle_fill_tables.fill8[3](&ref[28], 7);                    // 2x2
    // Checks all 40 entries and not just the filled ones, so a write outside the rectangle is
    // caught.
    for (int e = 0; e < 40; e++) {
        const int x = e % 8, y = e / 8;
        EXPECT_EQ(mv[e][0], x >= 6 && y >= 1 && y <= 4 ? 3 : 0) << e;
        EXPECT_EQ(mv[e][1], x >= 6 && y >= 1 && y <= 4 ? -4 : 0) << e;
        EXPECT_EQ(mvd[e][1], x >= 4 && y >= 1 && y <= 2 ? 2 : 0) << e;
        EXPECT_EQ(ref[e], x >= 4 && x <= 5 && y >= 3 && y <= 4 ? 7 : 0) << e;
    }
}

} // namespace
