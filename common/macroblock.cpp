// Macroblock context: frame-level arrays, per-thread buffers and the per-slice, per-frame and
// per-B-frame set-up, plus the noise-reduction offsets.
#include "common/macroblock.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/base.h"
#include "common/common.h"
#include "common/dct.h"
#include "common/frame.h"

namespace {

// Every frame-level size is computed in size_t and must fit the allocator's int argument.
template <typename T>
bool mb_alloc(vesk_encoder_t *h, T *&p, size_t bytes)
{
    // Zero is refused as well as oversize, so a caller with an optional size has to skip the call,
    // as the scratch allocation does. p is nulled on refusal because some callers pass an
    // uninitialised local.
    if (bytes == 0 || bytes > (size_t)INT_MAX) {
        vesk_log(h, VESK_LOG_ERROR, "macroblock array of %zu bytes is out of range\n", bytes);
        p = nullptr;
        return false;
    }
    p = (T *)vesk_malloc((int)bytes);
    return p != nullptr;
}

} // namespace

// Returns 0, or -1 at the first failure without releasing what was already allocated. Those arrays
// stay in h->mb for vesk_mb_arrays_free, which frees optional pointers such as chroma_mode too, so
// the pointers must start out null.
int vesk_mb_arrays_alloc(vesk_encoder_t *h)
{
    vesk_mb_t &mb = h->mb;
    // The product is formed in size_t, so large dimensions cannot overflow int. A negative
    // i_mb_count becomes a huge size_t and fails the comparison.
    if (mb.i_mb_width <= 0 || mb.i_mb_height <= 0 ||
        (size_t)mb.i_mb_count != (size_t)mb.i_mb_width * (size_t)mb.i_mb_height) {
        vesk_log(h, VESK_LOG_ERROR, "invalid macroblock geometry %dx%d\n", mb.i_mb_width, mb.i_mb_height);
        return -1;
    }
    const size_t n = (size_t)mb.i_mb_count;

    // Strides count entries, not bytes: one macroblock spans two 8x8 and four 4x4 entries a row. A
    // width of 120 gives strides 120, 240 and 480.
    mb.i_mb_stride = mb.i_mb_width;
    mb.i_b8_stride = 2 * mb.i_mb_width;
    mb.i_b4_stride = 4 * mb.i_mb_width;
    mb.b_interlaced = h->param.interlaced;

    // Sizes are bytes: cbp needs two per macroblock, slice_first_mb four, and the other three
    // arrays one.
    if (!mb_alloc(h, mb.qp, n) || !mb_alloc(h, mb.cbp, 2 * n) || !mb_alloc(h, mb.skip_direct_mask, n) ||
        !mb_alloc(h, mb.transform_8x8_flags, n) || !mb_alloc(h, mb.slice_first_mb, 4 * n))
        return -1;
    memset(mb.slice_first_mb, 0xFF, 4 * n); // -1: not coded yet
    // The mode array has eight slots per macroblock, of which the cache uses seven: the bottom row
    // and the rest of the right column. The counts cover 16 luma and 8 chroma blocks.
    if (!mb_alloc(h, mb.intra4x4_modes, 8 * n) || !mb_alloc(h, mb.nonzero_count, 24 * n))
        return -1;
    if (h->param.cabac && (!mb_alloc(h, mb.chroma_mode, n) || !mb_alloc(h, mb.mvd[0], 16 * n) ||
                           !mb_alloc(h, mb.mvd[1], 16 * n)))
        return -1;

    for (int list = 0; list < 2; list++) {
        // With ref 3, progressive coding and weightp 2, list 0 gets 3 + 2 = 5 entries. Interlaced
        // coding doubles the count first, because the two fields of a frame are indexed
        // separately.
        int c = list ? (h->param.b_pyramid ? 2 : 1) : std::min(h->param.ref, 16);
        c <<= h->param.interlaced ? 1 : 0;
        if (h->param.weightp == 2)
            c = std::min(c + 2, 16); // smart weighting adds two duplicate references
        c = std::min(c, 32);
        // List 0 starts at entry 1, since entry 0 is pointed at the reconstruction frame's own
        // array by vesk_mb_frame_init.
        for (int j = !list; j < c; j++) {
            int16_t(*p)[2];
            if (!mb_alloc(h, p, 4 * n + 4))
                return -1;
            // Zero vectors until a search stores one: the predictors of a first search read
            // entries of references no search has reached yet.
            memset(p, 0, 4 * n + 4);
            // The stored pointer is one vector past the start of the allocation, so index -1, the
            // value a missing neighbour has, reads the zeroed extra vector. Freeing has to step
            // back by one.
            mb.best_mv_16x16[list][j] = p + 1;
        }
    }

    const int padv = h->param.interlaced ? 64 : 32;
    const int planes = h->param.weightp == 1 ? 1 : h->param.weightp == 2 ? 2 : h->param.weightp == -1 ? 1 : 0;
    const bool lowres = h->param.weightp == -1;
    // With a low-resolution weighted plane and a synchronous lookahead, just the context at this
    // index gets the plane. The others return success with weighted_planes untouched.
    const int lookahead_index = vesk_clip3(h->param.threads, 0, 128);
    if (lowres && h->param.sync_lookahead && h != h->thread[lookahead_index])
        return 0;
    if (planes) {
        // The plane takes its stride from the reconstruction frame, so h->fdec must be assigned
        // before this call whenever planes are wanted.
        if (!h->fdec) {
            vesk_log(h, VESK_LOG_ERROR, "weighted planes need the reconstruction frame\n");
            return -1;
        }
        const size_t stride = (size_t)(lowres ? h->fdec->i_stride_lowres : h->fdec->i_stride[0]);
        // Padding is added above and below. For 68 progressive macroblock rows this is 16 * 68 +
        // 64 = 1152 rows at full size, or 8 * 68 + 64 = 608 at low resolution.
        const size_t rows = (size_t)(lowres ? 8 : 16) * (size_t)mb.i_mb_height + 2 * (size_t)padv;
        for (int i = 0; i < planes; i++)
            if (!mb_alloc(h, mb.weighted_planes[i], stride * rows))
                return -1;
    }
    return 0;
}

// Covers a partly completed vesk_mb_arrays_alloc as well. The pointers are cleared afterwards so
// that none is left dangling, except best_mv_16x16[0][0], which belongs to a frame and is neither
// freed nor cleared.
void vesk_mb_arrays_free(vesk_encoder_t *h)
{
    vesk_mb_t &mb = h->mb;
    for (int i = 0; i < 16; i++) {
        vesk_free(mb.weighted_planes[i]);
        mb.weighted_planes[i] = nullptr;
    }
    for (int list = 0; list < 2; list++)
        for (int j = !list; j < 32; j++) {
            // The null test comes before the subtraction, because stepping back from null would
            // hand vesk_free a bogus address.
            if (mb.best_mv_16x16[list][j])
                vesk_free(mb.best_mv_16x16[list][j] - 1);
            mb.best_mv_16x16[list][j] = nullptr;
        }
    vesk_free(mb.qp);
    vesk_free(mb.cbp);
    vesk_free(mb.skip_direct_mask);
    vesk_free(mb.transform_8x8_flags);
    vesk_free(mb.slice_first_mb);
    vesk_free(mb.intra4x4_modes);
    vesk_free(mb.nonzero_count);
    vesk_free(mb.chroma_mode);
    vesk_free(mb.mvd[0]);
    vesk_free(mb.mvd[1]);
    mb.qp = nullptr;
    mb.cbp = nullptr;
    mb.skip_direct_mask = nullptr;
    mb.transform_8x8_flags = nullptr;
    mb.slice_first_mb = nullptr;
    mb.intra4x4_modes = nullptr;
    mb.nonzero_count = nullptr;
    mb.chroma_mode = nullptr;
    mb.mvd[0] = mb.mvd[1] = nullptr;
}

// Lookahead contexts skip the borders and deblocking strengths and can get a scratch buffer for
// mbtree alone. On -1, the buffers already stored in h are left for vesk_mb_thread_free.
int vesk_mb_thread_alloc(vesk_encoder_t *h, int b_lookahead)
{
    const vesk_param_t &p = h->param;
    if (!b_lookahead) {
        const size_t mb_width = (size_t)(h->sps ? h->sps->i_mb_width : h->mb.i_mb_width);
        for (int i = 0; i <= (p.interlaced ? 1 : 0); i++) {
            for (int j = 0; j < 2; j++) {
                pixel *row;
                // Besides the left margin there are 16 bytes on the right, because load_pixels
                // reads 24 luma bytes per macroblock. At width 120 the last macroblock reads
                // offsets 1904 to 1927, past the 1920 picture samples.
                if (!mb_alloc(h, row, (mb_width + 2) * 16))
                    return -1;
                memset(row, 0, (mb_width + 2) * 16);
                h->intra_border[i][j] = row + 16; // 16 bytes of left margin
                // Progressive coding uses one set for both parities. Interlaced coding gets its
                // own second set, so a failure between the two never leaves a shared pointer.
                if (!p.interlaced)
                    h->intra_border[1][j] = row + 16;
            }
            // Slice threads deblock their bands after the join, so they keep the strengths of
            // every row; otherwise one row is deblocked before the next overwrites it.
            const size_t mb_height = (size_t)(h->sps ? h->sps->i_mb_height : h->mb.i_mb_height);
            // Interlaced coding has one set per parity, so each set needs half the rows, rounded
            // up: 68 rows give (68 + 1) >> 1 = 34.
            const size_t rows = p.sliced_threads ? (mb_height + 1) >> (p.interlaced ? 1 : 0) : 1;
            uint8_t(*strength)[32];
            if (!mb_alloc(h, strength, 32 * mb_width * rows))
                return -1;
            h->deblock_strength[i] = strength;
            if (!p.interlaced)
                h->deblock_strength[1] = strength;
        }
    }

    // One buffer serves several users and is sized for the largest need, not the sum, so two of
    // them cannot hold data in it at the same time.
    size_t scratch = 0;
    if (!b_lookahead) {
        const size_t luma_width = h->fdec ? (size_t)h->fdec->i_width[0] : 16 * (size_t)h->mb.i_mb_width;
        scratch = (luma_width + 48) * 2;
        if (p.ssim)
            scratch = std::max(scratch, 32 * ((size_t)p.width / 4 + 3));
        if (p.me > 2) {
            // The search window spans the search range horizontally whatever the vector range, so the
            // range alone sizes the candidate rows and list.
            const size_t r = (size_t)std::max(0, p.merange);
            // For a range of 16 this is 4 * (16 + 8 * 20 * 17 + 12) = 10992 bytes. A negative
            // range was raised to zero above, before the unsigned arithmetic.
            scratch = std::max(scratch, 4 * (r + 8 * (r + 4) * (r + 1) + 12));
        }
    }
    // Four bytes per macroblock column, with the width rounded up to a multiple of four: 45
    // columns become 48, or 192 bytes.
    const size_t mbtree = p.rc.mbtree ? 4 * (((size_t)h->mb.i_mb_width + 3) & ~(size_t)3) : 0;
    scratch = std::max(scratch, mbtree);
    // A context copied from another must not keep (and later free) that one's scratch.
    h->scratch = nullptr;
    // A need of zero is a success that leaves scratch null. Without the test, mb_alloc would
    // report it as an error.
    if (scratch && !mb_alloc(h, h->scratch, scratch))
        return -1;
    return 0;
}

uint8_t (*vesk_deblock_strength_row(vesk_encoder_t *h, int mb_y))[32]
{
    // Must match the layout chosen in vesk_mb_thread_alloc. With interlaced slice threads,
    // macroblock row 5 is row 2 of set 1; without slice threads, rows of one parity share row 0.
    const int row = h->param.sliced_threads ? mb_y >> (h->param.interlaced ? 1 : 0) : 0;
    return h->deblock_strength[mb_y & 1] + (intptr_t)row * h->mb.i_mb_width;
}

// b_lookahead and the interlaced setting must be the same as at allocation. In progressive coding
// index 1 aliases index 0, so the loop stops after index 0 to avoid freeing a buffer twice.
void vesk_mb_thread_free(vesk_encoder_t *h, int b_lookahead)
{
    if (!b_lookahead) {
        for (int i = 0; i <= (h->param.interlaced ? 1 : 0); i++) {
            vesk_free(h->deblock_strength[i]);
            for (int j = 0; j < 2; j++)
                if (h->intra_border[i][j])
                    vesk_free(h->intra_border[i][j] - 16);
        }
        for (int i = 0; i < 2; i++) {
            h->deblock_strength[i] = nullptr;
            h->intra_border[i][0] = h->intra_border[i][1] = nullptr;
        }
    }
    vesk_free(h->scratch);
    h->scratch = nullptr;
}

// Needs the slice header filled in, since the switches depend on the slice type.
void vesk_mb_slice_init(vesk_encoder_t *h)
{
    vesk_mb_t &mb = h->mb;
    const int type = h->sh.i_type;
    mb.i_me_method = h->param.me;
    mb.i_subpel_refine = h->param.subme;
    // Levels 6 and 8 decide by rate-distortion in I and P frames only.
    if (type == VESK_SLICE_TYPE_B && (mb.i_subpel_refine == 6 || mb.i_subpel_refine == 8))
        mb.i_subpel_refine--;
    mb.b_chroma_me = h->param.chroma_me && ((type == VESK_SLICE_TYPE_P && mb.i_subpel_refine > 4) ||
                                            (type == VESK_SLICE_TYPE_B && mb.i_subpel_refine > 8));
    mb.b_dct_decimate = type == VESK_SLICE_TYPE_B || (type == VESK_SLICE_TYPE_P && h->param.dct_decimate);

    mb.p_fenc[0] = mb.fenc_buf;
    mb.p_fenc[1] = mb.fenc_buf + 16 * VESK_FENC_STRIDE;
    mb.p_fenc[2] = mb.p_fenc[1] + 8;
    // The rows left above each plane hold the top neighbours: row 1 for luma and row 18 for
    // chroma. Luma's left column and corner wrap to the end of the preceding row, which is why two
    // rows are kept above it.
    mb.p_fdec[0] = mb.fdec_buf + 2 * VESK_FDEC_STRIDE;
    mb.p_fdec[1] = mb.fdec_buf + 19 * VESK_FDEC_STRIDE;
    mb.p_fdec[2] = mb.p_fdec[1] + 16;
}

// Needs the slice header, reference lists and reconstruction frame in place. Types, vectors and
// references are written straight into fdec, so they stay with the frame when it later serves as a
// reference.
void vesk_mb_frame_init(vesk_encoder_t *h)
{
    vesk_mb_t &mb = h->mb;
    vesk_frame_t *fdec = h->fdec;
    const int b_mbaff = h->sh.b_mbaff;

    mb.type = fdec->mb_type;
    mb.partition = fdec->mb_partition;
    mb.mv[0] = fdec->mv[0];
    mb.mv[1] = fdec->mv[1];
    mb.best_mv_16x16[0][0] = fdec->mv16x16;
    mb.ref[0] = fdec->ref[0];
    mb.ref[1] = fdec->ref[1];

    // What later frames need for their direct prediction.
    fdec->i_ref[0] = h->i_ref0;
    fdec->i_ref[1] = h->i_ref1;
    for (int i = 0; i < std::min(h->i_ref0, VESK_REF_MAX); i++)
        fdec->ref_poc[0][i] = h->fref0[i]->i_poc;
    if (h->sh.i_type == VESK_SLICE_TYPE_B) {
        for (int i = 0; i < std::min(h->i_ref1, VESK_REF_MAX); i++)
            fdec->ref_poc[1][i] = h->fref1[i]->i_poc;

        // The two markers map to themselves, so a co-located reference can be looked up without
        // testing for them first.
        vesk_col_ref_to_list0(mb, -2) = -2;
        vesk_col_ref_to_list0(mb, -1) = -1;
        const vesk_frame_t *col = h->fref1[0];
        // References are matched by POC, and the lowest matching index wins. If the co-located
        // list holds POCs 8 and 0 and the current list 0 starts with 0 but lacks 8, index 1 maps
        // to 0 and index 0 to -2.
        for (int i = 0; i < std::min(col->i_ref[0], 16); i++) {
            int8_t j_found = -2;
            for (int j = 0; j < h->i_ref0; j++)
                if (h->fref0[j]->i_poc == col->ref_poc[0][i]) {
                    j_found = (int8_t)j;
                    break;
                }
            vesk_col_ref_to_list0(mb, i) = j_found;
        }
    } else if (h->sh.i_type == VESK_SLICE_TYPE_P) {
        // vesk_mb_cache_load writes these flags in B slices alone, so values from an earlier B
        // frame would otherwise persist.
        memset(mb.cache.skip, 0, sizeof(mb.cache.skip));
        if (h->sh.i_disable_deblocking_filter_idc != 1 && h->param.weightp == 2) {
            vesk_deblock_ref_id(mb, -2) = -2;
            vesk_deblock_ref_id(mb, -1) = -1;
            // Entries made from the same frame get the same id. Masking with 63 keeps ids within
            // int8_t: the interlaced maximum is 2 * 63 + 1 = 127. Frame number 70 gives 6, or 12
            // and 13 for its two fields.
            const int n = std::min(h->i_ref0 << (b_mbaff ? 1 : 0), 32);
            for (int i = 0; i < n; i++)
                vesk_deblock_ref_id(mb, i) =
                    (int8_t)(h->param.interlaced ? 2 * (h->fref0[i >> 1]->i_frame_num & 63) + (i & 1)
                                                 : h->fref0[i]->i_frame_num & 63);
        }
    }

    // The macroblock load fills the top and left neighbours; positions to the right of the
    // macroblock keep this marker.
    memset(mb.cache.ref, VESK_REF_UNAVAILABLE, sizeof(mb.cache.ref));

    if (h->i_ref0 > 0) {
        for (int field = 0; field <= (b_mbaff ? 1 : 0); field++) {
            // The reciprocal is 256 / d, rounded: a distance of 2 gives 128 and a distance of 3
            // gives 85.
            const int d = vesk_frame_field_poc(fdec, b_mbaff, field) - vesk_frame_field_poc(h->fref0[0], b_mbaff, field);
            // A reference at the same POC has no distance; leave the reciprocal at zero.
            fdec->ref_poc_reciprocal[field] = (int16_t)(d ? (256 + d / 2) / d : 0);
        }
    }

    // These blocks have their neighbours inside the macroblock, so their masks hold for the whole
    // frame. The second group lacks the top-right bit because that block is coded later or lies in
    // the next macroblock. vesk_mb_cache_load sets the remaining masks.
    mb.i_neighbour4[6] = mb.i_neighbour4[9] = mb.i_neighbour4[12] = mb.i_neighbour4[14] =
        VESK_NEIGHBOUR_LEFT | VESK_NEIGHBOUR_TOP | VESK_NEIGHBOUR_TOPRIGHT | VESK_NEIGHBOUR_TOPLEFT;
    mb.i_neighbour4[3] = mb.i_neighbour4[7] = mb.i_neighbour4[11] = mb.i_neighbour4[13] = mb.i_neighbour4[15] =
        mb.i_neighbour8[3] = VESK_NEIGHBOUR_LEFT | VESK_NEIGHBOUR_TOP | VESK_NEIGHBOUR_TOPLEFT;
}

// Derives scale factors and implicit weights from POC distances. It needs both reference lists and
// fdec, and b_mbaff must be 0 or 1 because it is used as a shift.
void vesk_mb_bipred_init(vesk_encoder_t *h)
{
    vesk_mb_t &mb = h->mb;
    const int b_mbaff = h->sh.b_mbaff;
    // The tables hold 32 list-0 and 4 list-1 indices.
    const int n0 = std::min(h->i_ref0 << (b_mbaff ? 1 : 0), 32);
    const int n1 = std::min(h->i_ref1 << (b_mbaff ? 1 : 0), 4);
    for (int field = 0; field <= (b_mbaff ? 1 : 0); field++) {
        // With MBAFF an even index is the reference's field of the macroblock's parity, an odd one
        // the other field.
        const int cur = vesk_frame_field_poc(h->fdec, b_mbaff, field);
        for (int i0 = 0; i0 < n0; i0++) {
            const int poc0 = vesk_frame_field_poc(h->fref0[i0 >> b_mbaff], b_mbaff, field ^ (i0 & 1));
            for (int i1 = 0; i1 < n1; i1++) {
                const int poc1 = vesk_frame_field_poc(h->fref1[i1 >> b_mbaff], b_mbaff, field ^ (i1 & 1));
                const int td = vesk_clip3(poc1 - poc0, -128, 127);
                int scale = 256;
                if (td != 0) {
                    const int tb = vesk_clip3(cur - poc0, -128, 127);
                    // A scale of 256 means the full distance between the references. With POCs 0
                    // and 8 and the current picture at 2, td is 8, tb is 2, tx is 2048 and scale
                    // is 64.
                    const int tx = (16384 + std::abs(td) / 2) / td;
                    scale = vesk_clip3((tb * tx + 32) >> 6, -1024, 1023);
                }
                mb.dist_scale_table[field][i0][i1] = (int16_t)scale;
                // The weight belongs to list 0 out of a total of 64. A scale of 64 gives w = 16
                // and weight 48, favouring the nearer reference; a scale of 128 gives the plain
                // average, 32.
                const int w = scale >> 2;
                int weight = 32;
                if (h->param.weightb && td != 0 && w >= -64 && w <= 128)
                    weight = 64 - w;
                // The weighted-average kernels take -63..127 only; outside it fall back to the average.
                if (weight < -63 || weight > 127)
                    weight = 32;
                mb.bipred_weight_table[field][i0][i1] = (int8_t)weight;
            }
        }
    }
}

// Index 0 handles 4x4 transforms and index 1 handles 8x8. Sums and counts accumulate across calls,
// and the offsets are rebuilt from them here.
void vesk_noise_reduction_update(vesk_encoder_t *h)
{
    for (int size = 0; size < 2; size++) {
        const int positions = size ? 64 : 16;
        const uint32_t limit = size ? 1u << 16 : 1u << 18;
        // Halving sums and count together keeps their ratio, bounds their growth and lets newer
        // blocks weigh more than older ones.
        if (h->nr_counts[size] > limit) {
            for (int i = 0; i < positions; i++)
                h->nr_residual_sums[size][i] >>= 1;
            h->nr_counts[size] >>= 1;
        }
        for (int i = 0; i < positions; i++) {
            const uint64_t weight = size ? vesk_dct8_weight[i] : vesk_dct4_weight[i];
            const uint64_t sum = h->nr_residual_sums[size][i];
            // Positions with a larger average residual get a smaller offset. With nr 100, count
            // 1000, sum 50000 and weight 256, the result is 125000 / 50001 = 2. The added 1
            // prevents division by zero when the sum is zero.
            const uint64_t num = (uint64_t)h->param.nr * h->nr_counts[size] + sum / 2;
            h->nr_offsets[size][i] = (uint16_t)(num / ((sum * weight >> 8) + 1));
        }
    }
}
