// Neighbour cache: loading a macroblock's neighbours and pixel edges, saving its decisions back,
// the deblocking neighbour set-up and the rectangle fills.
#include <cstring>

#include "common/common.h"
#include "common/frame.h"
#include "common/macroblock.h"
#include "common/mvpred.h"

namespace {

// One value into a W x H block of an 8-per-row grid; the element is as wide as the value.
template <typename E, typename V, int W, int H>
void fill(E *dst, V v)
{
    // The value is copied bytewise, so a vector pair can be written from one packed integer
    // without an aliasing violation. The assertion keeps a copy from spilling into the next
    // element.
    static_assert(sizeof(E) == sizeof(V));
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            memcpy(&dst[x + 8 * y], &v, sizeof v);
}
template <int W, int H>
constexpr auto fill32 = fill<int16_t[2], uint32_t, W, H>;
template <int W, int H>
constexpr auto fill16 = fill<uint8_t[2], uint16_t, W, H>;
template <int W, int H>
constexpr auto fill8 = fill<int8_t, uint8_t, W, H>;

inline void store32(void *p, uint32_t v) { memcpy(p, &v, 4); }

// Index of the first 8x8 and 4x4 entry of macroblock xy in the frame arrays.
inline int b8_of(const vesk_mb_t &mb, int xy) { return 2 * (xy % mb.i_mb_stride) + 2 * (xy / mb.i_mb_stride) * mb.i_b8_stride; }
// xy is split back into column and row because block rows interleave macroblocks. The result must
// not be computed for a missing neighbour, whose xy is -1.
inline int b4_of(const vesk_mb_t &mb, int xy) { return 4 * (xy % mb.i_mb_stride) + 4 * (xy / mb.i_mb_stride) * mb.i_b4_stride; }

// Skipped, direct and intra macroblocks carry no coded vector difference, so vesk_mb_cache_save
// stores zeros for them. The range test relies on B_SKIP being numbered after B_8x8.
bool uses_mvd(int type) { return type == P_L0 || type == P_8x8 || (type >= B_L0_L0 && type <= B_8x8); }

// Reference and vector entries of the top neighbour's bottom row (cache 4..7).
void load_top_motion(vesk_mb_t &mb, int list)
{
    // The offsets select the second 8x8 row and the fourth 4x4 row. A reference covers an 8x8
    // quarter, so it is written to two cache columns; vectors are per 4x4 block and the four are
    // copied together.
    const int b8 = b8_of(mb, mb.i_xy_top) + mb.i_b8_stride;
    const int b4 = b4_of(mb, mb.i_xy_top) + 3 * mb.i_b4_stride;
    mb.cache.ref[list][4] = mb.cache.ref[list][5] = mb.ref[list][b8];
    mb.cache.ref[list][6] = mb.cache.ref[list][7] = mb.ref[list][b8 + 1];
    memcpy(mb.cache.mv[list][4], mb.mv[list][b4], 16);
}
// ... of the left neighbour's right column (cache 11, 19, 27, 35).
void load_left_motion(vesk_mb_t &mb, int list)
{
    // The same idea turned sideways: the right 8x8 column gives two references, repeated over two
    // rows each, and the fourth 4x4 column gives four vectors, one per cache row. i_xy_left must
    // be valid.
    const int b8 = b8_of(mb, mb.i_xy_left) + 1;
    const int b4 = b4_of(mb, mb.i_xy_left) + 3;
    mb.cache.ref[list][11] = mb.cache.ref[list][19] = mb.ref[list][b8];
    mb.cache.ref[list][27] = mb.cache.ref[list][35] = mb.ref[list][b8 + mb.i_b8_stride];
    for (int k = 0; k < 4; k++)
        memcpy(mb.cache.mv[list][11 + 8 * k], mb.mv[list][b4 + k * mb.i_b4_stride], 4);
}

// Luma counts are stored in raster order, so entries 12 to 15 are the bottom row. The left
// counterpart takes entries 3, 7, 11 and 15.
void load_top_nnz(vesk_mb_t &mb) { memcpy(&mb.cache.nonzero_count[4], &mb.nonzero_count[mb.i_xy_top][12], 4); }
void load_left_nnz(vesk_mb_t &mb)
{
    const uint8_t *nnz = mb.nonzero_count[mb.i_xy_left];
    for (int k = 0; k < 4; k++)
        mb.cache.nonzero_count[11 + 8 * k] = nnz[3 + 4 * k];
}

// Where macroblock (mb_x, mb_y) starts in a frame's planes, and the row strides to walk it with:
// field macroblocks take every other row, starting on their parity's row.
struct mb_place_t
{
    // The first two members are offsets from the plane start, not pointers, so one result serves
    // any plane with the same strides.
    int luma, chroma, luma_stride, chroma_stride;
};
mb_place_t mb_place(const vesk_frame_t *frame, int mb_x, int mb_y, int field)
{
    // Field macroblocks come in vertical pairs sharing 32 luma rows. Macroblock row 5 starts on
    // luma row 65 and chroma row 33 and steps by two rows; in progressive coding it would start on
    // luma row 80. Chroma advances 16 bytes per macroblock because U and V are interleaved.
    const int s = frame->i_stride[0], c = frame->i_stride[1];
    if (field)
        return {16 * (mb_x + (mb_y & ~1) * s) + (mb_y & 1) * s, 16 * mb_x + c * (8 * (mb_y & ~1) + (mb_y & 1)), 2 * s,
                2 * c};
    return {16 * (mb_x + mb_y * s), 16 * mb_x + 8 * mb_y * c, s, c};
}

void load_pixels(vesk_encoder_t *h, int mb_x, int mb_y)
{
    // Gathers the left and top prediction samples, the source pixels and the reference pointers.
    // mb.i_fref must already be set, since it bounds the reference loop.
    vesk_mb_t &mb = h->mb;
    const int inter = mb.b_interlaced;
    const int s = h->fenc->i_stride[0];
    const int c = h->fenc->i_stride[1];
    const mb_place_t place = mb_place(h->fenc, mb_x, mb_y, inter);
    const int luma_off = place.luma, chroma_off = place.chroma;
    const int ls = place.luma_stride, cs = place.chroma_stride;

    if (!inter) {
        // The buffer still holds the previous macroblock: its right column becomes the left one.
        vesk_copy_column8(mb.p_fdec[0] - 1 + 4 * VESK_FDEC_STRIDE, mb.p_fdec[0] + 15 + 4 * VESK_FDEC_STRIDE);
        // vesk_copy_column8 covers four rows above its pointer and four from it on, so centres at
        // rows 4 and 12 cover the 16 luma rows. This relies on macroblocks being loaded left to
        // right with the reconstruction buffer left intact after the save.
        vesk_copy_column8(mb.p_fdec[0] - 1 + 12 * VESK_FDEC_STRIDE, mb.p_fdec[0] + 15 + 12 * VESK_FDEC_STRIDE);
        vesk_copy_column8(mb.p_fdec[1] - 1 + 4 * VESK_FDEC_STRIDE, mb.p_fdec[1] + 7 + 4 * VESK_FDEC_STRIDE);
        vesk_copy_column8(mb.p_fdec[2] - 1 + 4 * VESK_FDEC_STRIDE, mb.p_fdec[2] + 7 + 4 * VESK_FDEC_STRIDE);
    } else if (h->fdec) {
        // Field rows: the left samples come from the reconstruction frame itself.
        const pixel *rec_y = h->fdec->plane[0] + luma_off;
        const pixel *rec_uv = h->fdec->plane[1] + chroma_off;
        for (int y = 0; y < 16; y++)
            mb.p_fdec[0][y * VESK_FDEC_STRIDE - 1] = rec_y[y * ls - 1];
        for (int y = 0; y < 8; y++) {
            // Chroma is interleaved, so the left neighbour's last U sample is two bytes back and
            // its last V sample one byte back.
            mb.p_fdec[1][y * VESK_FDEC_STRIDE - 1] = rec_uv[y * cs - 2];
            mb.p_fdec[2][y * VESK_FDEC_STRIDE - 1] = rec_uv[y * cs - 1];
        }
    }

    mb.i_stride[0] = ls;
    mb.i_stride[1] = cs;
    mb.p_fenc_plane[0] = h->fenc->plane[0] + luma_off;
    // Both chroma pointers refer to the same interleaved plane; the load below separates U and V
    // into the two halves of the source buffer.
    mb.p_fenc_plane[1] = mb.p_fenc_plane[2] = h->fenc->plane[1] + chroma_off;
    const vesk_mc_functions_t &mc = h->mc_functions;
    mc.copy[VESK_BLOCK_16X16](mb.p_fenc[0], VESK_FENC_STRIDE, mb.p_fenc_plane[0], ls, 16);
    mc.uv_load_fenc_8x8x2(mb.p_fenc[1], mb.p_fenc_plane[1], cs);

    const int parity = mb_y & 1;
    // Luma takes 24 bytes: 16 above the macroblock and 8 above and to the right. Those last 8
    // still belong to the row above, because the macroblock to the right has not been saved yet.
    memcpy(mb.p_fdec[0] - VESK_FDEC_STRIDE, h->intra_border[parity][0] + 16 * mb_x, 24);
    memcpy(mb.p_fdec[1] - VESK_FDEC_STRIDE, h->intra_border[parity][1] + 16 * mb_x, 8);
    memcpy(mb.p_fdec[2] - VESK_FDEC_STRIDE, h->intra_border[parity][1] + 16 * mb_x + 8, 8);

    // Reference planes at the macroblock.
    const int b_field_refs = inter;
    for (int list = 0; list < (h->sh.i_type == VESK_SLICE_TYPE_B ? 2 : 1); list++) {
        vesk_frame_t **fref = list ? h->fref1 : h->fref0;
        for (int j = 0; j < mb.i_fref[list] && j < 32; j++) {
            // In field coding, indices 2k and 2k + 1 are the two fields of frame k, so the frame
            // lists are indexed with the halved number.
            const vesk_frame_t *ref = fref[j >> b_field_refs];
            // The loop ends at the first empty slot, so pointers for that index and later ones
            // keep their previous values.
            if (!ref)
                break;
            int lo = luma_off, co = chroma_off;
            if (b_field_refs && (j & 1)) { // the opposite-parity field
                // The sign depends on the current row: an even macroblock row moves one line down
                // to reach the other field, an odd one moves one line up.
                lo += (1 - 2 * (mb_y & 1)) * s;
                co += (1 - 2 * (mb_y & 1)) * c;
            }
            for (int k = 0; k < 4; k++)
                mb.p_fref[list][j][k] = ref->filtered[k] ? ref->filtered[k] + lo : nullptr;
            mb.p_fref[list][j][4] = ref->plane[1] + co;
            if (!list) {
                // Weights are looked up per reference index, the weighted planes per frame. If
                // either is missing, the pointer falls back to the unweighted plane, so searches
                // can read p_fref_w without a test.
                const bool weighted = h->sh.weight[j][0].weight_table && h->fenc->weighted[j >> b_field_refs];
                mb.p_fref_w[j] = weighted ? h->fenc->weighted[j >> b_field_refs] + lo : mb.p_fref[0][j][0];
            }
            mb.p_integral[list][j] =
                h->fdec && h->fdec->integral && ref->integral ? ref->integral + 16 * (mb_y * s + mb_x) : nullptr;
        }
    }

    mc.prefetch_fenc(mb.p_fenc_plane[0], ls, mb.p_fenc_plane[1], cs, mb_x);
}

void save_pixels(vesk_encoder_t *h)
{
    // Copies the reconstruction into the frame and updates the border rows. The borders come from
    // the macroblock buffer, so later macroblocks predict from these samples even if the frame
    // itself is filtered afterwards.
    vesk_mb_t &mb = h->mb;
    const int mb_x = mb.i_mb_x, mb_y = mb.i_mb_y;
    const int inter = mb.b_interlaced;
    const mb_place_t place = mb_place(h->fdec, mb_x, mb_y, inter);
    const int ls = place.luma_stride, cs = place.chroma_stride;
    const int parity = mb_y & 1;

    pixel *dst_y = h->fdec->plane[0] + place.luma;
    pixel *dst_uv = h->fdec->plane[1] + place.chroma;
    const vesk_mc_functions_t &mc = h->mc_functions;
    mc.copy[VESK_BLOCK_16X16](dst_y, ls, mb.p_fdec[0], VESK_FDEC_STRIDE, 16);
    // This replaces the row above with the macroblock's own bottom row, which becomes the top
    // neighbour of the next row of the same parity.
    memcpy(h->intra_border[parity][0] + 16 * mb_x, mb.p_fdec[0] + 15 * VESK_FDEC_STRIDE, 16);
    mc.uv_store_8x8x2(dst_uv, cs, mb.p_fdec[1], mb.p_fdec[2]);
    memcpy(h->intra_border[parity][1] + 16 * mb_x, mb.p_fdec[1] + 7 * VESK_FDEC_STRIDE, 8);
    memcpy(h->intra_border[parity][1] + 16 * mb_x + 8, mb.p_fdec[2] + 7 * VESK_FDEC_STRIDE, 8);

    // The last sample of the row above is the next macroblock's top-left corner. Field rows keep
    // two corners, one per parity, alternating through the byte left of the corner.
    const int widths[3] = {16, 8, 8};
    for (int p = 0; p < 3; p++) {
        pixel *corner = mb.p_fdec[p] - VESK_FDEC_STRIDE - 1;
        // The corner has to be taken from the buffer, because the matching border bytes were
        // overwritten just above.
        const pixel next = mb.p_fdec[p][-VESK_FDEC_STRIDE + widths[p] - 1];
        if (inter) {
            // With pairs coded even row first, saving the even macroblock brings forward the
            // corner its odd partner needs, left there by the previous pair, and parks the corner
            // for the next even macroblock.
            corner[0] = corner[-1];
            corner[-1] = next;
        } else
            corner[0] = next;
    }

    mc.prefetch_fenc(dst_y, ls, dst_uv, cs, mb_x);
}

} // namespace

// Shapes are found by w + 2h - 3: 4x2 gives 5 and 4x4 gives 9. Unlisted shapes must not be
// requested: 1x4 hits a null entry, and 4x1 gives 3 and would run the 2x2 fill.
const vesk_rectangle_fill_tables_t vesk_rectangle_fill_tables = {
    {fill32<1, 1>, fill32<2, 1>, fill32<1, 2>, fill32<2, 2>, nullptr, fill32<4, 2>, nullptr, fill32<2, 4>, nullptr,
     fill32<4, 4>},
    {fill16<1, 1>, fill16<2, 1>, fill16<1, 2>, fill16<2, 2>, nullptr, fill16<4, 2>, nullptr, fill16<2, 4>, nullptr,
     fill16<4, 4>},
    // References are kept per 8x8 quarter, so no caller fills one block wide; those entries still
    // fill correctly instead of stopping.
    {fill8<1, 1>, fill8<2, 1>, fill8<1, 2>, fill8<2, 2>, nullptr, fill8<4, 2>, nullptr, fill8<2, 4>, nullptr,
     fill8<4, 4>},
};

void vesk_copy_column8(pixel *dst, const pixel *src)
{
    // Both pointers refer to the fifth of the eight rows, so callers pass the column start plus
    // four strides.
    for (int y = -4; y < 4; y++)
        dst[y * VESK_FDEC_STRIDE] = src[y * VESK_FDEC_STRIDE];
}

// Starts the cycle for one macroblock: load its surroundings, let the encoder decide and code,
// then call vesk_mb_cache_save. Neighbours must already have been saved, because their modes,
// counts and motion are read from the frame arrays.
void vesk_mb_cache_load(vesk_encoder_t *h, int mb_x, int mb_y)
{
    vesk_mb_t &mb = h->mb;
    vesk_mb_cache_t &cache = mb.cache;
    const int inter = mb.b_interlaced;
    const int first_mb = h->sh.i_first_mb;
    const int slice_type = h->sh.i_type;
    const bool constrained = h->param.constrained_intra;

    mb.i_mb_x = mb_x;
    mb.i_mb_y = mb_y;
    mb.i_mb_xy = mb_y * mb.i_mb_stride + mb_x;
    // With 120 macroblocks a row, macroblock (5, 1) has i_mb_xy 125, i_b8_xy 2 * (240 + 5) = 490
    // and i_b4_xy 4 * (480 + 5) = 1940.
    mb.i_b8_xy = 2 * (mb_y * mb.i_b8_stride + mb_x);
    mb.i_b4_xy = 4 * (mb_y * mb.i_b4_stride + mb_x);
    const int xy = mb.i_mb_xy;

    mb.i_neighbour = mb.i_neighbour_intra = mb.i_neighbour_frame = 0;
    // Index and type start at -1, so a neighbour that the tests below skip cannot be mistaken for
    // one of the previous macroblock.
    mb.i_xy_left = mb.i_xy_top = mb.i_xy_topleft = mb.i_xy_topright = -1;
    mb.i_type_left = mb.i_type_top = mb.i_type_topleft = mb.i_type_topright = -1;

    // Three masks of growing strictness: inside the picture, also in this slice, and also usable
    // for intra prediction. The type is stored even for a neighbour in another slice, so a valid
    // type does not mean the neighbour may be used for coding.
    auto add = [&](int bit, int index, int &type) {
        mb.i_neighbour_frame |= bit;
        type = mb.type[index];
        if (index >= first_mb) {
            mb.i_neighbour |= bit;
            if (!constrained || vesk_is_intra(type))
                mb.i_neighbour_intra |= bit;
        }
    };
    if (mb_x > 0) {
        mb.i_xy_left = xy - 1;
        add(VESK_NEIGHBOUR_LEFT, mb.i_xy_left, mb.i_type_left);
    }
    // The first row of a slice-thread band sees nothing above it.
    if ((mb_y >> inter) != (h->i_threadslice_start >> inter)) {
        // Interlaced coding looks two macroblock rows up to reach the row of the same parity.
        const int t = xy - (1 << inter) * mb.i_mb_stride;
        if (t >= 0) {
            mb.i_xy_top = t;
            add(VESK_NEIGHBOUR_TOP, t, mb.i_type_top);
        }
        if (t > 0 && mb_x > 0) {
            mb.i_xy_topleft = t - 1;
            add(VESK_NEIGHBOUR_TOPLEFT, t - 1, mb.i_type_topleft);
        }
        if (t >= -1 && mb_x < mb.i_mb_width - 1 && t + 1 >= 0) {
            mb.i_xy_topright = t + 1;
            add(VESK_NEIGHBOUR_TOPRIGHT, t + 1, mb.i_type_topright);
        }
    }
    // From here on availability means the slice-limited mask, so neighbours across a slice
    // boundary are treated as missing.
    const int nb = mb.i_neighbour;
    const bool top = nb & VESK_NEIGHBOUR_TOP, left = nb & VESK_NEIGHBOUR_LEFT;

    if (top) {
        const int t = mb.i_xy_top;
        cache.i_cbp_top = mb.cbp[t];
        memcpy(&cache.intra4x4_modes[4], mb.intra4x4_modes[t], 4);
        load_top_nnz(mb);
        const uint8_t *nnz = mb.nonzero_count[t];
        // The bottom chroma rows of the top neighbour go above the cached U block at 9 and V block
        // at 33.
        cache.nonzero_count[1] = nnz[18];
        cache.nonzero_count[2] = nnz[19];
        cache.nonzero_count[25] = nnz[22];
        cache.nonzero_count[26] = nnz[23];
        // The top part has to run before the left part: index 27 is written here, but it is also
        // the left neighbour of the third luma row, and the left part then stores its real value.
        cache.nonzero_count[0] = cache.nonzero_count[3] = cache.nonzero_count[24] = cache.nonzero_count[27] = 0;
    } else {
        // A cbp of -1 and counts of 0x80 differ from real zeros, so readers can tell a missing
        // neighbour from an empty one.
        cache.i_cbp_top = -1;
        memset(&cache.intra4x4_modes[4], -1, 4);
        memset(&cache.nonzero_count[0], VESK_NNZ_UNAVAILABLE, 8);
        memset(&cache.nonzero_count[24], VESK_NNZ_UNAVAILABLE, 4);
    }

    if (left) {
        const int l = mb.i_xy_left;
        cache.i_cbp_left = mb.cbp[l];
        const int8_t *modes = mb.intra4x4_modes[l];
        // The stored layout keeps the bottom row in 0 to 3 and the upper three entries of the
        // right column in 4 to 6. The bottom-right block belongs to both, hence entry 3 for the
        // last row.
        cache.intra4x4_modes[11] = modes[4];
        cache.intra4x4_modes[19] = modes[5];
        cache.intra4x4_modes[27] = modes[6];
        cache.intra4x4_modes[35] = modes[3];
        load_left_nnz(mb);
        const uint8_t *nnz = mb.nonzero_count[l];
        // The right column of each 2x2 chroma block: entries 17 and 19 for U, 21 and 23 for V.
        cache.nonzero_count[8] = nnz[17];
        cache.nonzero_count[16] = nnz[19];
        cache.nonzero_count[32] = nnz[21];
        cache.nonzero_count[40] = nnz[23];
    } else {
        cache.i_cbp_left = -1;
        for (int k = 0; k < 4; k++) {
            cache.intra4x4_modes[11 + 8 * k] = -1;
            cache.nonzero_count[11 + 8 * k] = VESK_NNZ_UNAVAILABLE;
        }
        cache.nonzero_count[8] = cache.nonzero_count[16] = VESK_NNZ_UNAVAILABLE;
        cache.nonzero_count[32] = cache.nonzero_count[40] = VESK_NNZ_UNAVAILABLE;
    }

    if (h->pps && h->pps->transform_8x8_mode_flag)
        cache.i_neighbour_8x8_count =
            (left && mb.transform_8x8_flags[mb.i_xy_left]) + (top && mb.transform_8x8_flags[mb.i_xy_top]);

    // Reference counts double just when MBAFF and interlaced coding are both on, which matches the
    // field indices load_pixels derives by halving.
    mb.i_fref[0] = h->i_ref0 << (h->sh.b_mbaff ? inter : 0);
    mb.i_fref[1] = h->i_ref1 << (h->sh.b_mbaff ? inter : 0);
    if (h->sh.b_mbaff)
        cache.i_neighbour_field_count = left + top;

    load_pixels(h, mb_x, mb_y);

    if (slice_type == VESK_SLICE_TYPE_P || slice_type == VESK_SLICE_TYPE_B) {
        for (int list = 0; list < (slice_type == VESK_SLICE_TYPE_B ? 2 : 1); list++) {
            int8_t *ref = cache.ref[list];
            int16_t(*mv)[2] = cache.mv[list];
            if (nb & VESK_NEIGHBOUR_TOPLEFT) {
                // The block touching the corner is the bottom-right one of the top-left neighbour.
                // For the top-right neighbour it is the bottom-left one, so no column offset is
                // added there.
                ref[3] = mb.ref[list][b8_of(mb, mb.i_xy_topleft) + 1 + mb.i_b8_stride];
                memcpy(mv[3], mb.mv[list][b4_of(mb, mb.i_xy_topleft) + 3 + 3 * mb.i_b4_stride], 4);
            } else {
                ref[3] = VESK_REF_UNAVAILABLE;
                // A missing neighbour gets a zero vector along with its marker, so code that reads
                // the vector regardless does not pick up the previous macroblock's.
                store32(mv[3], 0);
            }
            if (top)
                load_top_motion(mb, list);
            else {
                memset(&ref[4], VESK_REF_UNAVAILABLE, 4);
                memset(mv[4], 0, 16);
            }
            if (nb & VESK_NEIGHBOUR_TOPRIGHT) {
                ref[8] = mb.ref[list][b8_of(mb, mb.i_xy_topright) + mb.i_b8_stride];
                memcpy(mv[8], mb.mv[list][b4_of(mb, mb.i_xy_topright) + 3 * mb.i_b4_stride], 4);
            } else
                ref[8] = VESK_REF_UNAVAILABLE;
            if (left)
                load_left_motion(mb, list);
            else
                for (int k = 0; k < 4; k++) {
                    ref[11 + 8 * k] = VESK_REF_UNAVAILABLE;
                    store32(mv[11 + 8 * k], 0);
                }

            if (h->param.cabac) {
                uint8_t(*mvd)[2] = cache.mvd[list];
                if (top)
                    memcpy(mvd[4], mb.mvd[list][mb.i_xy_top][0], 8);
                else
                    memset(mvd[4], 0, 8);
                if (left) {
                    // Vector differences use the same seven-entry layout as the intra modes, with
                    // entry 3 as the shared corner.
                    const uint8_t(*lm)[2] = mb.mvd[list][mb.i_xy_left];
                    memcpy(mvd[11], lm[4], 2);
                    memcpy(mvd[19], lm[5], 2);
                    memcpy(mvd[27], lm[6], 2);
                    memcpy(mvd[35], lm[3], 2);
                } else
                    for (int k = 0; k < 4; k++)
                        memset(mvd[11 + 8 * k], 0, 2);
            }
        }
    }

    if (slice_type == VESK_SLICE_TYPE_B) {
        // The tables are selected by the parity of the macroblock row when interlaced; progressive
        // coding stays on the first set.
        const int parity = inter ? mb_y & 1 : 0;
        mb.bipred_weight = mb.bipred_weight_table[parity];
        mb.dist_scale_factor = mb.dist_scale_table[parity];
        if (h->param.cabac) {
            // The macroblock's own flags are cleared first, so those of the previous macroblock do
            // not leak into this one.
            for (int y = 0; y < 4; y++)
                memset(&cache.skip[12 + 8 * y], 0, 4);
            const int lmask = left ? mb.skip_direct_mask[mb.i_xy_left] : 0;
            const int tmask = top ? mb.skip_direct_mask[mb.i_xy_top] : 0;
            // Mask bit k stands for 8x8 quarter k. The left neighbour contributes its right
            // quarters 1 and 3 (values 2 and 8), the top one its bottom quarters 2 and 3 (values 4
            // and 8). Entries are zero or nonzero, not 0 or 1.
            cache.skip[11] = (int8_t)(lmask & 2);
            cache.skip[27] = (int8_t)(lmask & 8);
            cache.skip[4] = (int8_t)(tmask & 4);
            cache.skip[6] = (int8_t)(tmask & 8);
        }
    }

    if (slice_type == VESK_SLICE_TYPE_P)
        vesk_mv_predict_pskip(h, cache.pskip_mv);

    // Intra availability of the blocks on the macroblock's edges.
    const int ni = mb.i_neighbour_intra;
    const int L = VESK_NEIGHBOUR_LEFT, T = VESK_NEIGHBOUR_TOP, TR = VESK_NEIGHBOUR_TOPRIGHT,
              TL = VESK_NEIGHBOUR_TOPLEFT;
    // Block 0 has its top-right samples above this same macroblock, so that bit follows the top
    // neighbour. Blocks 1 and 4 have their left neighbour inside the macroblock, and blocks 2, 8
    // and 10 their top one, so those bits are set unconditionally.
    mb.i_neighbour4[0] = mb.i_neighbour8[0] = (ni & (L | T | TL)) | ((ni & T) ? TR : 0);
    mb.i_neighbour4[1] = mb.i_neighbour4[4] = L | ((ni & T) ? T | TL | TR : 0);
    mb.i_neighbour4[2] = mb.i_neighbour4[8] = mb.i_neighbour4[10] = mb.i_neighbour8[2] =
        T | TR | ((ni & L) ? L | TL : 0);
    // Block 5 and the second 8x8 quarter reach the upper right corner, so they alone depend on the
    // top-right macroblock itself.
    mb.i_neighbour4[5] = mb.i_neighbour8[1] = L | (ni & TR) | ((ni & T) ? T | TL : 0);
}

void vesk_mb_cache_save(vesk_encoder_t *h)
{
    // Writes the coded macroblock to the frame arrays that later loads read. It uses the position
    // set by vesk_mb_cache_load, so it has to follow the load of the same macroblock.
    vesk_mb_t &mb = h->mb;
    vesk_mb_cache_t &cache = mb.cache;
    const int xy = mb.i_mb_xy;
    const int type = mb.i_type;
    // Both types are kept: the arrays and the mode copy use the merged one, while the transform
    // flag below still has to recognise I_8x8.
    const int stored = vesk_mb_stored_type(type);
    const int slice_type = h->sh.i_type;

    save_pixels(h);

    mb.type[xy] = (int8_t)stored;
    // vesk_mb_deblock_neighbours compares these values to tell whether two macroblocks share a
    // slice.
    mb.slice_first_mb[xy] = h->sh.i_first_mb;
    mb.partition[xy] = (uint8_t)(vesk_is_intra(type) ? PART_16x16 : mb.i_partition);
    mb.i_mb_prev_xy = xy;

    int8_t *modes = mb.intra4x4_modes[xy];
    if (stored == I_4x4) {
        // The bottom row sits at cache 36 to 39; 15, 23 and 31 are the right column above it. This
        // is the layout vesk_mb_cache_load unpacks.
        memcpy(modes, &cache.intra4x4_modes[36], 4);
        modes[4] = cache.intra4x4_modes[15];
        modes[5] = cache.intra4x4_modes[23];
        modes[6] = cache.intra4x4_modes[31];
    } else {
        // Other macroblocks store 2 in each slot, except that inter ones under constrained intra
        // prediction store -1, the same mark as a missing neighbour.
        const int8_t m = (!vesk_is_intra(type) && h->param.constrained_intra) ? -1 : 2;
        memset(modes, m, 8);
    }

    if (type == I_PCM) {
        // The stored QP is 0, but i_last_qp keeps its value, so the next macroblock's delta is
        // still measured from the last one that coded a QP.
        mb.qp[xy] = 0;
        mb.i_last_dqp = 0;
        mb.i_cbp_chroma = 2;
        mb.i_cbp_luma = 15;
        mb.cbp[xy] = 0x72F;
        mb.b_transform_8x8 = 0;
        // Counts are put into the cache so that the common copy below stores them. CAVLC needs the
        // full 16 coefficients per block; for CABAC a nonzero flag is enough.
        const uint8_t count = h->param.cabac ? 1 : 16;
        for (int b = 0; b < 24; b++)
            cache.nonzero_count[vesk_block_cache_index[b]] = count;
    } else {
        if (type != I_16x16 && mb.i_cbp_luma == 0 && mb.i_cbp_chroma == 0)
            mb.i_qp = mb.i_last_qp; // no QP delta is coded
        // For an empty macroblock this is the previous QP, not the requested one: with 28 before
        // and 30 requested, 28 is stored and the delta is 0. I_16x16 is exempt because it codes a
        // delta even without coefficients.
        mb.qp[xy] = (int8_t)mb.i_qp;
        // The delta has to be taken before i_last_qp is updated, or it would be zero each time.
        mb.i_last_dqp = mb.i_qp - mb.i_last_qp;
        mb.i_last_qp = mb.i_qp;
    }

    uint8_t *nnz = mb.nonzero_count[xy];
    for (int y = 0; y < 4; y++)
        memcpy(nnz + 4 * y, &cache.nonzero_count[12 + 8 * y], 4);
    // Chroma follows as two rows of two, U in 16 to 19 and V in 20 to 23.
    memcpy(nnz + 16, &cache.nonzero_count[9], 2);
    memcpy(nnz + 18, &cache.nonzero_count[17], 2);
    memcpy(nnz + 20, &cache.nonzero_count[33], 2);
    memcpy(nnz + 22, &cache.nonzero_count[41], 2);

    if (mb.i_cbp_luma == 0 && type != I_8x8)
        mb.b_transform_8x8 = 0;
    // By now the flag is cleared for macroblocks without luma coefficients, since no transform
    // size is coded for them. I_8x8 keeps it because its prediction is tied to the 8x8 transform.
    mb.transform_8x8_flags[xy] = (int8_t)mb.b_transform_8x8;

    if (slice_type == VESK_SLICE_TYPE_P || slice_type == VESK_SLICE_TYPE_B) {
        for (int list = 0; list < (slice_type == VESK_SLICE_TYPE_B ? 2 : 1); list++) {
            int8_t *ref = mb.ref[list] + mb.i_b8_xy;
            int16_t(*mv)[2] = mb.mv[list] + mb.i_b4_xy;
            if (!vesk_is_intra(type)) {
                // Cache positions 12, 14, 28 and 30 are the top-left blocks of the four quarters,
                // and one reference holds for a whole quarter.
                ref[0] = cache.ref[list][12];
                ref[1] = cache.ref[list][14];
                ref[mb.i_b8_stride] = cache.ref[list][28];
                ref[mb.i_b8_stride + 1] = cache.ref[list][30];
                for (int y = 0; y < 4; y++)
                    memcpy(mv[y * mb.i_b4_stride], cache.mv[list][12 + 8 * y], 16);
            } else {
                // Intra macroblocks in P and B slices are marked as not using the list, which
                // differs from unavailable: neighbours still see a block that exists.
                ref[0] = ref[1] = ref[mb.i_b8_stride] = ref[mb.i_b8_stride + 1] = VESK_REF_UNUSED;
                for (int y = 0; y < 4; y++)
                    memset(mv[y * mb.i_b4_stride], 0, 16);
            }
        }
    }

    if (h->param.cabac) {
        // I_PCM and inter macroblocks are excluded and store chroma mode 0.
        const bool intra_modes = type == I_4x4 || type == I_8x8 || type == I_16x16;
        // The three DC variants are coded as DC.
        mb.chroma_mode[xy] = (int8_t)(intra_modes && mb.i_chroma_mode <= 3 ? mb.i_chroma_mode : 0);
        for (int list = 0; list < (slice_type == VESK_SLICE_TYPE_B ? 2 : 1); list++) {
            uint8_t(*mvd)[2] = mb.mvd[list][xy];
            if (uses_mvd(type)) {
                // Just the edge blocks are kept, because later macroblocks look at the bottom row
                // and right column alone. The eighth slot is not written here and not read by the
                // load.
                memcpy(mvd[0], cache.mvd[list][36], 8);
                memcpy(mvd[4], cache.mvd[list][15], 2);
                memcpy(mvd[5], cache.mvd[list][23], 2);
                memcpy(mvd[6], cache.mvd[list][31], 2);
            } else
                memset(mvd, 0, 16);
        }
        if (slice_type == VESK_SLICE_TYPE_B) {
            // One bit per quarter. A B_8x8 macroblock with quarters 1 and 3 direct gives 2 + 8 =
            // 10.
            int mask = 0;
            if (type == B_DIRECT || type == B_SKIP)
                mask = 0xF;
            else if (type == B_8x8)
                for (int k = 0; k < 4; k++)
                    mask |= (mb.i_sub_partition[k] == SUB_DIRECT_8x8) << k;
            mb.skip_direct_mask[xy] = (int8_t)mask;
        }
    }
}

void vesk_mb_deblock_neighbours(vesk_encoder_t *h, int mb_x, int mb_y)
{
    // Recomputes the left and top neighbours by the deblocking rules, overwriting i_neighbour and
    // its corner bits. Filter mode 2 stops at slice edges; otherwise a neighbour in another slice
    // counts too.
    vesk_mb_t &mb = h->mb;
    const bool slice_edges = h->sh.i_disable_deblocking_filter_idc == 2;
    mb.i_neighbour = 0;
    mb.i_mb_xy = mb_x + mb_y * mb.i_mb_stride;
    const int xy = mb.i_mb_xy;
    mb.i_xy_left = mb.i_xy_top = -1;
    if (mb_x > 0 && (!slice_edges || mb.slice_first_mb[xy - 1] == mb.slice_first_mb[xy])) {
        mb.i_xy_left = xy - 1;
        mb.i_neighbour |= VESK_NEIGHBOUR_LEFT;
    }
    const int t = xy - (mb.i_mb_stride << mb.b_interlaced);
    // The row test comes first because t is negative on the top row, or on the top two rows when
    // interlaced, and must not be used as an index there.
    if (mb_y > mb.b_interlaced && (!slice_edges || mb.slice_first_mb[t] == mb.slice_first_mb[xy])) {
        mb.i_xy_top = t;
        mb.i_neighbour |= VESK_NEIGHBOUR_TOP;
    }
}

void vesk_mb_deblock_cache_refresh(vesk_encoder_t *h)
{
    // Adapts the cache for computing deblocking strengths. It replaces references and counts in
    // place, so vesk_mb_cache_save must have stored the originals first. Intra macroblocks return
    // with the cache unchanged.
    vesk_mb_t &mb = h->mb;
    vesk_mb_cache_t &cache = mb.cache;
    if (vesk_mb_stored_type(mb.i_type) < 4)
        return;
    const int lists = h->sh.i_type == VESK_SLICE_TYPE_B ? 2 : 1;

    if (h->sh.i_first_mb != 0 && h->sh.i_disable_deblocking_filter_idc != 2) {
        // Coding treated neighbours in other slices as missing, but the filter crosses those
        // edges, so their data is loaded now. The old mask is saved before the call overwrites it,
        // and only newly added neighbours are loaded. A slice starting at macroblock 0 has no
        // earlier slice to cross into.
        const int old = mb.i_neighbour;
        vesk_mb_deblock_neighbours(h, mb.i_mb_x, mb.i_mb_y);
        const int added = mb.i_neighbour & ~old;
        if (added & VESK_NEIGHBOUR_TOP) {
            load_top_nnz(mb);
            for (int list = 0; list < lists; list++)
                load_top_motion(mb, list);
        }
        if (added & VESK_NEIGHBOUR_LEFT) {
            load_left_nnz(mb);
            for (int list = 0; list < lists; list++)
                load_left_motion(mb, list);
        }
    }

    // Weighted duplicates of one frame must compare equal for the strength.
    if (h->sh.i_type == VESK_SLICE_TYPE_P && h->param.weightp == 2) {
        // Indices become ids here, and the -1 and -2 markers map to themselves. A second run on
        // the same cache would use ids as indices, so this step may run once per load.
        int8_t *ref = cache.ref[0];
        for (int i : {4, 5, 6, 7, 11, 19, 27, 35})
            ref[i] = vesk_deblock_ref_id(mb, ref[i]);
        // The four quarters are translated before any is written back, because the loop below
        // overwrites the entries they are read from.
        const int8_t q[4] = {vesk_deblock_ref_id(mb, ref[12]), vesk_deblock_ref_id(mb, ref[14]),
                             vesk_deblock_ref_id(mb, ref[28]), vesk_deblock_ref_id(mb, ref[30])};
        for (int y = 0; y < 4; y++) {
            const int half = y >> 1;
            ref[12 + 8 * y] = ref[13 + 8 * y] = q[2 * half];
            ref[14 + 8 * y] = ref[15 + 8 * y] = q[2 * half + 1];
        }
    }

    if (h->param.cabac || !h->pps || !h->pps->transform_8x8_mode_flag)
        return;
    // CAVLC keeps coefficient counts; an 8x8-transformed block counts as one flag per quarter.
    uint8_t *nz = cache.nonzero_count;
    auto any4 = [](const uint8_t *p, int a, int b, int c, int d) -> uint8_t { return (p[a] | p[b] | p[c] | p[d]) != 0; };
    // The whole bottom quarter is read from the frame array, because the cache holds just its last
    // row: a coefficient counted in entry 8 would be missed if only entries 12 and 13 were
    // checked.
    if ((mb.i_neighbour & VESK_NEIGHBOUR_TOP) && mb.transform_8x8_flags[mb.i_xy_top]) {
        const uint8_t *t = mb.nonzero_count[mb.i_xy_top];
        nz[4] = nz[5] = any4(t, 8, 9, 12, 13);
        nz[6] = nz[7] = any4(t, 10, 11, 14, 15);
    }
    if ((mb.i_neighbour & VESK_NEIGHBOUR_LEFT) && mb.transform_8x8_flags[mb.i_xy_left]) {
        const uint8_t *l = mb.nonzero_count[mb.i_xy_left];
        // The left neighbour's upper right quarter is raster blocks 2, 3, 6 and 7, and its lower
        // right one 10, 11, 14 and 15. Each flag covers the two cache rows beside that quarter.
        nz[11] = nz[19] = any4(l, 2, 3, 6, 7);
        nz[27] = nz[35] = any4(l, 10, 11, 14, 15);
    }
    if (mb.b_transform_8x8)
        for (int q = 0; q < 4; q++) {
            // e is the quarter's first cache position: q = 3 gives 12 + 2 + 16 = 30, covering 30,
            // 31, 38 and 39. The four counts are combined before the assignment writes the result
            // over them.
            const int e = 12 + 2 * (q & 1) + 16 * (q >> 1);
            nz[e] = nz[e + 1] = nz[e + 8] = nz[e + 9] = any4(nz, e, e + 1, e + 8, e + 9);
        }
}

void vesk_mb_prefetch(vesk_encoder_t *h, vesk_frame_t *frame, int mb_x, int mb_y)
{
    // Addresses are computed in frame rows with the plain strides, without the field placement of
    // mb_place. The call passes them on as a cache hint and changes no macroblock state.
    const int s = frame->i_stride[0], c = frame->i_stride[1];
    h->mc_functions.prefetch_fenc(frame->plane[0] + 16 * mb_x + 16 * mb_y * s, s, frame->plane[1] + 16 * mb_x + 8 * mb_y * c, c,
                  mb_x);
}
