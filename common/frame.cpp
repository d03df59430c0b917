// Frames: creation by the layout rules, pools and reference counts, lists, picture import and
// the plane operations done on whole frames.
#include "common/frame.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base.h"

// Reference counts and the unused pools are changed by the main thread and the lookahead
// thread, and every context of an encoder shares the same pool arrays, so one lock of the
// encoder covers them all: its main context's. A context made outside vesk_encoder_open is its
// own main context.
static pthread_mutex_t *pool_lock(vesk_encoder_t *h) { return &(h->thread[0] ? h->thread[0] : h)->frame_pool_lock; }

// Allocation of a size computed in size_t; sizes beyond what the allocator takes fail cleanly.
static void *frame_malloc(size_t bytes)
{
    // vesk_malloc is given an int, so a larger size would be changed by the cast.
    if (bytes > (size_t)INT_MAX)
        return nullptr;
    return vesk_malloc((int)bytes);
}

// Allocates count elements and reports success. Unless zero is set, the memory is uninitialised
// and must be written before it is read.
template <typename T>
static bool frame_alloc(T *&ptr, size_t count, bool zero = false)
{
    // Dividing the limit keeps count * sizeof from overflowing before it is checked. On this path
    // ptr keeps its earlier value.
    if (count > (size_t)INT_MAX / sizeof(*ptr))
        return false;
    ptr = (T *)frame_malloc(count * sizeof(*ptr));
    if (ptr && zero)
        memset((void *)ptr, 0, count * sizeof(*ptr));
    return ptr != nullptr;
}

// Rounds up to a multiple of a, which need not be a power of two: 100 with a = 64 gives 128.
static size_t align_up(size_t x, size_t a) { return (x + a - 1) / a * a; }

static size_t frame_align(uint32_t cpu) { return cpu & VESK_CPU_CACHE64 ? 64 : cpu & VESK_CPU_CACHE32 ? 32 : 16; }

static size_t frame_disalign(uint32_t cpu) { return cpu & VESK_CPU_ALTIVEC ? 512 : 1024; }

// Row stride that keeps lines cache-aligned but never a multiple of `avoid` bytes.
static size_t frame_stride(size_t width, size_t align, size_t avoid)
{
    // The padding is counted on both sides. With align 64 and avoid 1024, a rounded stride of 2048
    // becomes 2112. One extra step is enough because avoid is larger than align. Strides at large
    // powers of two would make vertically adjacent samples compete for the same cache sets.
    size_t stride = align_up(width + 2 * VESK_PADH, align);
    if (stride % avoid == 0)
        stride += align;
    return stride;
}

// Builds a frame with a reference count of 0. A reconstruction frame (b_fdec) gets motion data,
// row statistics and optional half-pel and integral planes; a source frame gets the low-resolution
// planes with their cost tables and the adaptive quantiser's offsets. Any failure returns null
// after releasing what was built.
vesk_frame_t *vesk_frame_new(vesk_encoder_t *h, int b_fdec)
{
    const uint32_t cpu = h->param.cpu;
    const size_t align = frame_align(cpu);
    const size_t disalign = frame_disalign(cpu);
    const size_t mb_count = (size_t)h->mb.i_mb_count;
    const size_t mb_height = (size_t)h->mb.i_mb_height;
    const int bframes = h->param.bframes;
    const int interlaced = !!h->param.interlaced;
    // Interlaced frames get twice the rows of padding, so that each field has the full amount.
    const size_t padv = (size_t)VESK_PADV << interlaced;
    const size_t luma_width = 16 * (size_t)h->mb.i_mb_width;
    const size_t luma_lines = 16 * mb_height;

    vesk_frame_t *frame = (vesk_frame_t *)frame_malloc(sizeof(vesk_frame_t));
    if (!frame)
        return nullptr;
    // Clearing the structure lets the fail path hand over a half-built frame: pointers not yet
    // allocated are null, not leftover heap values.
    memset((void *)frame, 0, sizeof(*frame));
    frame->pool_lock = pool_lock(h);
    // Until both the mutex and the condition variable exist, failures are undone by hand, because
    // vesk_frame_delete destroys both.
    if (pthread_mutex_init(&frame->mutex, nullptr)) {
        vesk_free(frame);
        return nullptr;
    }
    if (pthread_cond_init(&frame->cv, nullptr)) {
        pthread_mutex_destroy(&frame->mutex);
        vesk_free(frame);
        return nullptr;
    }

    const size_t stride = frame_stride(luma_width, align, disalign);
    const size_t stride_lowres = frame_stride(luma_width / 2, align, 2 * disalign);
    // Keeps strides and line counts well inside int, also when a stride is doubled for fields.
    // From here on, initialised variables live in nested blocks, since C++ forbids a goto that
    // jumps past an initialisation in the same scope.
    if (stride > (size_t)INT_MAX / 4 || luma_lines > (size_t)INT_MAX / 4)
        goto fail;

    frame->i_plane = 2;
    // Both planes share one byte stride: a chroma row holds half as many samples, but each is a
    // U/V pair.
    for (int i = 0; i < 2; i++) {
        frame->i_stride[i] = (int)stride;
        frame->i_width[i] = (int)(luma_width >> i);
        frame->i_lines[i] = (int)(luma_lines >> i);
    }
    frame->i_stride_lowres = (int)stride_lowres;
    frame->i_width_lowres = (int)(luma_width / 2);
    frame->i_lines_lowres = (int)(luma_lines / 2);

    frame->i_poc = -1;
    frame->i_pts = -1;
    frame->i_frame = -1;
    frame->i_field_cnt = -1;
    frame->i_frame_num = -1;
    frame->i_coded_fields_lookahead = -1;
    frame->i_cpb_delay_lookahead = -1;
    frame->i_lines_completed = -1;
    frame->b_fdec = (uint8_t)b_fdec;
    frame->orig = frame;

    // Both indices run to bframes + 1; entries beyond that stay null.
    for (int a = 0; a <= bframes + 1; a++)
        for (int b = 0; b <= bframes + 1; b++)
            if (!frame_alloc(frame->i_row_satds[a][b], mb_height))
                goto fail;

    {
        // Chroma: one interleaved U/V plane with padv/2 rows above and below.
        size_t chroma_size = (luma_lines / 2 + padv) * stride;
        if (!frame_alloc(frame->buffer[1], chroma_size))
            goto fail;
        frame->plane[1] = frame->buffer[1] + (padv / 2) * stride + VESK_PADH;

        size_t luma_size = (luma_lines + 2 * padv) * stride;
        // The planes follow one another in a single buffer, so the extra 128 bytes keep
        // corresponding samples of two planes from lying a multiple of disalign apart.
        if (luma_size % disalign == 0)
            luma_size += 128;
        // Without subpixel refinement only the full-pel plane exists, and filtered[1] to [3] stay
        // null. vesk_frame_interpolate_rows tests for that.
        const int planes = b_fdec && h->param.subme > 0 ? 4 : 1;
        if (luma_size > (size_t)INT_MAX / planes || !frame_alloc(frame->buffer[0], luma_size * planes))
            goto fail;
        for (int i = 0; i < planes; i++)
            frame->filtered[i] = frame->buffer[0] + i * luma_size + padv * stride + VESK_PADH;
        frame->plane[0] = frame->filtered[0];
    }

    if (b_fdec) {
        // Each macroblock has 16 motion vectors, one per 4x4 block, and 4 references, one per 8x8
        // block.
        if (!frame_alloc(frame->mb_type, mb_count) || !frame_alloc(frame->mb_partition, mb_count) ||
            !frame_alloc(frame->mv[0], 16 * mb_count) || !frame_alloc(frame->ref[0], 4 * mb_count))
            goto fail;
        if (!frame_alloc(frame->mv16x16, mb_count + 1))
            goto fail;
        // The extra entry in front is a zero vector, reachable as mv16x16[-1] once the pointer
        // moves on. vesk_frame_delete has to step back by one to free the block.
        frame->mv16x16[0][0] = frame->mv16x16[0][1] = 0;
        frame->mv16x16++;
        if (bframes && (!frame_alloc(frame->mv[1], 16 * mb_count) || !frame_alloc(frame->ref[1], 4 * mb_count)))
            goto fail;
        // A frame thread's row control reads the rows of a reference still being coded, up to
        // rows it has not reached: on a fresh frame these read 0, never what the heap held.
        if (!frame_alloc(frame->i_row_bits, mb_height, true) || !frame_alloc(frame->f_row_qp, mb_height, true))
            goto fail;
        if (h->param.me > 2) {
            // 8x8 box sums, then 4x4 sums when the exhaustive search wants sub-8x8 blocks too.
            size_t entries = stride * (luma_lines + 2 * padv) * (h->frames.b_have_sub8x8_esa ? 2 : 1);
            uint16_t *integral;
            if (!frame_alloc(integral, entries))
                goto fail;
            // buffer[3] keeps the start of the allocation for freeing, while integral points at
            // the entry for the picture's top left sample. With the 4x4 sums, the second half
            // begins stride * (luma_lines + 2 * padv) entries later; vesk_frame_interpolate_rows
            // computes the same distance, so the two must change together.
            frame->buffer[3] = (pixel *)integral;
            frame->integral = integral + padv * stride + VESK_PADH;
        }
    } else {
        if (h->frames.b_have_lowres) {
            size_t lowres_size = ((size_t)frame->i_lines_lowres + 2 * VESK_PADV) * stride_lowres;
            if (lowres_size % disalign == 0)
                lowres_size += 128;
            // The four half-resolution planes share one allocation, held by buffer_lowres[0].
            if (!frame_alloc(frame->buffer_lowres[0], 4 * lowres_size))
                goto fail;
            for (int i = 0; i < 4; i++)
                frame->lowres[i] = frame->buffer_lowres[0] + VESK_PADV * stride_lowres + VESK_PADH + i * lowres_size;

            // List 1 is needed only with B-frames, and d stands for distances 1 to bframes + 1.
            // The vectors start at zero.
            for (int list = 0; list <= !!bframes; list++)
                for (int d = 0; d <= bframes; d++)
                    if (!frame_alloc(frame->lowres_mvs[list][d], mb_count, true) ||
                        !frame_alloc(frame->lowres_mv_costs[list][d], mb_count, true))
                        goto fail;
            if (!frame_alloc(frame->i_propagate_cost, mb_count + 3))
                goto fail;
            for (int a = 0; a <= bframes + 1; a++)
                for (int b = 0; b <= bframes + 1; b++)
                    if (!frame_alloc(frame->lowres_costs[a][b], mb_count + 3))
                        goto fail;
            frame->i_intra_cost = frame->lowres_costs[0][0];
            // Sets each 16-bit intra cost to 65535, the highest value. i_intra_cost is another
            // name for lowres_costs[0][0], so writing one changes the other.
            memset(frame->i_intra_cost, 0xFF, mb_count * sizeof(uint16_t));
        }
        if (h->param.rc.aq_mode) {
            if (!frame_alloc(frame->f_qp_offset, mb_count) || !frame_alloc(frame->f_qp_offset_aq, mb_count))
                goto fail;
            if (h->frames.b_have_lowres && !frame_alloc(frame->i_inv_qscale_factor, mb_count + 3, true))
                goto fail;
        }
    }
    return frame;

fail:
    vesk_frame_delete(frame);
    return nullptr;
}

// Frees the frame whatever its reference count, so the caller must be the last to use it. The
// loops run to the compile-time maximum, which covers any bframes setting, as entries never
// allocated are null.
void vesk_frame_delete(vesk_frame_t *frame)
{
    // A duplicate only borrows the buffers of the frame it copies.
    if (!frame->b_duplicate) {
        for (int i = 0; i < 4; i++) {
            vesk_free(frame->buffer[i]);
            vesk_free(frame->buffer_lowres[i]);
        }
        for (int a = 0; a < VESK_BFRAME_MAX + 2; a++)
            for (int b = 0; b < VESK_BFRAME_MAX + 2; b++) {
                vesk_free(frame->i_row_satds[a][b]);
                vesk_free(frame->lowres_costs[a][b]);  // i_intra_cost is entry [0][0]
            }
        for (int list = 0; list < 2; list++) {
            for (int d = 0; d < VESK_BFRAME_MAX + 1; d++) {
                vesk_free(frame->lowres_mvs[list][d]);
                vesk_free(frame->lowres_mv_costs[list][d]);
            }
            vesk_free(frame->mv[list]);
            vesk_free(frame->ref[list]);
        }
        vesk_free(frame->i_propagate_cost);
        vesk_free(frame->i_inv_qscale_factor);
        vesk_free(frame->f_qp_offset);
        vesk_free(frame->f_qp_offset_aq);
        vesk_free(frame->mb_type);
        vesk_free(frame->mb_partition);
        if (frame->mv16x16)
            vesk_free(frame->mv16x16 - 1);
        vesk_free(frame->i_row_bits);
        vesk_free(frame->f_row_qp);
        pthread_mutex_destroy(&frame->mutex);
        pthread_cond_destroy(&frame->cv);
    }
    // The structure itself belongs to the duplicate, so it is freed in both cases.
    vesk_free(frame);
}

// ---- Pools and reference counts ----

vesk_frame_t *vesk_frame_take_unused(vesk_encoder_t *h, int b_fdec)
{
    // Reuses a pooled frame when there is one and otherwise creates it; the caller receives one
    // reference, to be given back through vesk_frame_release. Null means that creation failed.
    vesk_frame_t *frame = nullptr;
    pthread_mutex_lock(pool_lock(h));
    if (h->frames.unused[b_fdec][0])
        frame = vesk_frame_list_take_last(h->frames.unused[b_fdec]);
    pthread_mutex_unlock(pool_lock(h));
    // Creation happens after the unlock, so other threads are not held up by the allocations.
    if (!frame) {
        frame = vesk_frame_new(h, b_fdec);
        if (!frame)
            return nullptr;
    }
    // A recycled frame still carries values from its previous picture, so these per-picture fields
    // are reset here. Buffer contents are not cleared.
    memset(frame->weight, 0, sizeof(frame->weight));
    frame->b_last_minigop_bframe = 0;
    frame->b_intra_calculated = 0;
    frame->b_scenecut = 1;
    memset(frame->f_weighted_cost_delta, 0, sizeof(frame->f_weighted_cost_delta));
    frame->b_keyframe = 0;
    frame->b_corrupt = 0;
    pthread_mutex_lock(pool_lock(h));
    frame->i_reference_count = 1;
    pthread_mutex_unlock(pool_lock(h));
    return frame;
}

// Supplies a bare frame structure that borrows another frame's buffers. Only b_duplicate,
// pool_lock and the reference count are set here; the caller must fill in the rest before using
// it.
vesk_frame_t *vesk_frame_take_blank(vesk_encoder_t *h)
{
    vesk_frame_t *frame = nullptr;
    pthread_mutex_lock(pool_lock(h));
    if (h->frames.blank_unused && h->frames.blank_unused[0])
        frame = vesk_frame_list_take_last(h->frames.blank_unused);
    pthread_mutex_unlock(pool_lock(h));
    if (!frame) {
        frame = (vesk_frame_t *)frame_malloc(sizeof(vesk_frame_t));
        if (!frame)
            return nullptr;
    }
    // Makes vesk_frame_delete free the structure alone and leave the borrowed buffers to their
    // owner.
    frame->b_duplicate = 1;
    frame->pool_lock = pool_lock(h);
    pthread_mutex_lock(pool_lock(h));
    frame->i_reference_count = 1;
    pthread_mutex_unlock(pool_lock(h));
    return frame;
}

// The count drops and the frame joins the pool under one lock, so only the thread that brings the
// count to 0 appends it. The pool array needs room for one more entry and its terminator.
static void frame_release_to(vesk_encoder_t *h, vesk_frame_t **pool, vesk_frame_t *frame)
{
    pthread_mutex_lock(pool_lock(h));
    if (VESK_ASSERT(frame->i_reference_count > 0) && --frame->i_reference_count == 0)
        vesk_frame_list_append(pool, frame);
    pthread_mutex_unlock(pool_lock(h));
}

void vesk_frame_release(vesk_encoder_t *h, vesk_frame_t *frame)
{
    // Source and reconstruction frames have separate pools, since they carry different buffers.
    frame_release_to(h, h->frames.unused[frame->b_fdec], frame);
}

void vesk_frame_release_blank(vesk_encoder_t *h, vesk_frame_t *frame)
{
    VESK_ASSERT(h->frames.blank_unused);
    frame_release_to(h, h->frames.blank_unused, frame);
}

// Uses the lock pointer stored in the frame, so no encoder context is needed; it is the same mutex
// that guards the pools.
void vesk_frame_hold(vesk_frame_t *frame)
{
    pthread_mutex_lock(frame->pool_lock);
    frame->i_reference_count++;
    pthread_mutex_unlock(frame->pool_lock);
}

// The count may change as soon as the lock is dropped, so the result is a snapshot.
int vesk_frame_reference_count(vesk_frame_t *frame)
{
    pthread_mutex_lock(frame->pool_lock);
    int count = frame->i_reference_count;
    pthread_mutex_unlock(frame->pool_lock);
    return count;
}

// ---- Frame lists ----

void vesk_frame_list_append(vesk_frame_t **list, vesk_frame_t *frame)
{
    // Lists are null-terminated arrays without a stored length. The caller must provide room for
    // the new entry and the terminator behind it.
    int i = 0;
    while (list[i])
        i++;
    list[i] = frame;
    list[i + 1] = nullptr;
}

void vesk_frame_list_prepend(vesk_frame_t **list, vesk_frame_t *frame)
{
    int i = 0;
    while (list[i])
        i++;
    // Shifts from the end, terminator included, so no entry is overwritten before it has moved.
    for (; i >= 0; i--)
        list[i + 1] = list[i];
    list[0] = frame;
}

vesk_frame_t *vesk_frame_list_take_first(vesk_frame_t **list)
{
    vesk_frame_t *frame = list[0];
    VESK_ASSERT(frame);
    int i = 0;
    // The terminator moves down with the entries: A, B, C, null becomes B, C, null, null.
    for (; list[i]; i++)
        list[i] = list[i + 1];
    return frame;
}

vesk_frame_t *vesk_frame_list_take_last(vesk_frame_t **list)
{
    // The empty case must stop here: the loop below looks at list[i + 1] and would otherwise start
    // beyond the terminator.
    if (!VESK_ASSERT(list[0]))
        return nullptr;
    int i = 0;
    while (list[i + 1])
        i++;
    vesk_frame_t *frame = list[i];
    list[i] = nullptr;
    return frame;
}

void vesk_frame_list_delete(vesk_frame_t **list)
{
    if (!list)
        return;
    // Frames are deleted without regard to their reference counts, so no one may still hold one
    // from this list.
    for (int i = 0; list[i]; i++)
        vesk_frame_delete(list[i]);
    vesk_free(list);
}

// Bubble sort by frame number, or by type first and frame number within a type. Equal entries are
// not swapped, which keeps their order and lets the loop end.
void vesk_frame_list_sort(vesk_frame_t **list, int b_by_type)
{
    bool swapped;
    do {
        swapped = false;
        for (int i = 0; list[i] && list[i + 1]; i++) {
            vesk_frame_t *a = list[i], *b = list[i + 1];
            bool after = b_by_type ? a->i_type > b->i_type || (a->i_type == b->i_type && a->i_frame > b->i_frame)
                                   : a->i_frame > b->i_frame;
            if (after) {
                list[i] = b;
                list[i + 1] = a;
                swapped = true;
            }
        }
    } while (swapped);
}

// ---- Row progress ----

void vesk_frame_wait_lines(vesk_frame_t *frame, int lines)
{
    // Blocks until at least `lines` lines are published. The condition is tested again after each
    // wake-up, since a wait can return early. A relaxed load is enough because the mutex already
    // orders it against the store.
    pthread_mutex_lock(&frame->mutex);
    while (std::atomic_ref<int>(frame->i_lines_completed).load(std::memory_order_relaxed) < lines)
        pthread_cond_wait(&frame->cv, &frame->mutex);
    pthread_mutex_unlock(&frame->mutex);
}

void vesk_frame_publish_lines(vesk_frame_t *frame, int lines)
{
    // Storing under the mutex keeps an update from slipping between a waiter's test and its wait,
    // where the broadcast would be missed. Several threads may wait for different lines, hence
    // broadcast. The value is stored as given, so callers must pass growing counts.
    pthread_mutex_lock(&frame->mutex);
    std::atomic_ref<int>(frame->i_lines_completed).store(lines, std::memory_order_release);
    pthread_cond_broadcast(&frame->cv);
    pthread_mutex_unlock(&frame->mutex);
}

int vesk_frame_lines_completed(vesk_frame_t *frame)
{
    // Read without the lock by other frame threads: the release store above pairs with this.
    return std::atomic_ref<int>(frame->i_lines_completed).load(std::memory_order_acquire);
}

// Fills `count` bytes (a multiple of `bytes`) with copies of the sample at `sample`: one luma
// sample (1 byte) or one U/V pair (2 bytes).
static void plane_fill(pixel *dst, const pixel *sample, int count, int bytes)
{
    if (bytes == 1) {
        memset(dst, *sample, (size_t)count);
        return;
    }
    // Copying through a local with memcpy avoids any alignment demand on either pointer.
    uint16_t pair;
    memcpy(&pair, sample, 2);
    for (int x = 0; x < count; x += 2)
        memcpy(dst + x, &pair, 2);
}

// ---- Picture import ----

static int frame_plane_pointer(vesk_encoder_t *h, vesk_picture_t *pic, pixel **pix, int *stride, int plane, int xshift,
                               int yshift)
{
    // Width in bytes of a row in this plane. An NV12 chroma plane is passed xshift 0, because its
    // half-width rows hold two bytes per position.
    int width = h->param.width >> xshift;
    *pix = pic->img.plane[plane];
    *stride = pic->img.i_stride[plane];
    if (pic->img.i_csp & VESK_CSP_VFLIP) {
        // Stored bottom row first: start at the last row and walk upwards.
        *pix += (intptr_t)((h->param.height >> yshift) - 1) * *stride;
        *stride = -*stride;
    }
    // The stride may be negative, from the flip above or from the caller, so its magnitude is
    // compared.
    if (abs(*stride) < width) {
        vesk_log(h, VESK_LOG_ERROR, "Input picture width (%d) is greater than stride (%d)\n", width, *stride);
        return -1;
    }
    return 0;
}

// Copies the picture's settings and pixels into the frame, returning -1 on a bad format or stride.
// The stride checks come after the fields are set, so a failed frame may be partly filled and
// should not be encoded.
int vesk_frame_copy_picture(vesk_encoder_t *h, vesk_frame_t *frame, vesk_picture_t *picture)
{
    // The low byte names the layout; flags such as the vertical flip lie above it.
    const int csp = picture->img.i_csp & 0xff;
    if (csp < VESK_CSP_I420 || csp > VESK_CSP_NV12) {
        vesk_log(h, VESK_LOG_ERROR, "Invalid input colorspace\n");
        return -1;
    }
    if (picture->img.i_csp & VESK_CSP_HIGH_DEPTH) {
        vesk_log(h, VESK_LOG_ERROR, "This build of vesk requires 8-bit input. Rebuild to support high depth input.\n");
        return -1;
    }

    frame->i_type = picture->i_type;
    frame->i_qpplus1 = picture->i_qpplus1;
    frame->i_pts = picture->i_pts;
    frame->i_reordered_pts = picture->i_pts;
    frame->param = picture->param;
    frame->i_pic_struct = picture->i_pic_struct;
    frame->extra_sei = picture->extra_sei;

    const int width = h->param.width;
    const int height = h->param.height;
    pixel *pix[3];
    int stride[3];
    if (frame_plane_pointer(h, picture, &pix[0], &stride[0], 0, 0, 0))
        return -1;
    // Only the visible width and height are copied; vesk_frame_pad_to_mod16 fills the rest of the
    // macroblock grid.
    h->mc_functions.plane_copy(frame->plane[0], frame->i_stride[0], pix[0], stride[0], width, height);
    if (csp == VESK_CSP_NV12) {
        if (frame_plane_pointer(h, picture, &pix[1], &stride[1], 1, 0, 1))
            return -1;
        h->mc_functions.plane_copy(frame->plane[1], frame->i_stride[1], pix[1], stride[1], width, height >> 1);
    } else {
        // For I420, U is plane 1 and V plane 2; for the other planar order they change places, so
        // the frame always stores U first.
        const int u = csp == VESK_CSP_I420 ? 1 : 2;
        const int v = 3 - u;
        if (frame_plane_pointer(h, picture, &pix[1], &stride[1], u, 1, 1) ||
            frame_plane_pointer(h, picture, &pix[2], &stride[2], v, 1, 1))
            return -1;
        h->mc_functions.plane_interleave(frame->plane[1], frame->i_stride[1], pix[1], stride[1], pix[2], stride[2],
                                         width >> 1, height >> 1);
    }
    return 0;
}

// Extends the picture to whole macroblocks by repeating its edges; a height of 1080 gains 8 luma
// rows and 4 chroma rows. Columns are filled first, so the rows copied below already include the
// right-hand part.
void vesk_frame_pad_to_mod16(vesk_encoder_t *h, vesk_frame_t *frame)
{
    const int interlaced = !!h->param.interlaced;
    const int grid_width = 16 * h->mb.i_mb_width;  // bytes, for luma and for the U/V pairs alike
    for (int i = 0; i < frame->i_plane; i++) {
        const int stride = frame->i_stride[i];
        const int width = h->param.width;  // bytes: luma pixels, or U/V pairs x 2
        const int height = h->param.height >> i;
        const int bytes = 1 << i;  // one luma sample, one U/V pair
        pixel *plane = frame->plane[i];
        if (width < grid_width)
            for (int y = 0; y < height; y++) {
                pixel *row = plane + (intptr_t)y * stride;
                plane_fill(row + width, row + width - bytes, grid_width - width, bytes);
            }
        // With 1078 interlaced lines, row 1078 copies row 1076 and row 1079 copies row 1077.
        for (int y = height; y < frame->i_lines[i]; y++) {
            // Interlaced: repeat the last row of the same field, when the picture has one.
            int src = height - 1;
            if (interlaced && ((src ^ y) & 1) && src > 0)
                src--;
            memcpy(plane + (intptr_t)y * stride, plane + (intptr_t)src * stride, grid_width);
        }
    }
}

// ---- Quarter-size planes ----

void vesk_frame_init_lowres(vesk_encoder_t *h, vesk_frame_t *frame)
{
    // Expects the whole macroblock grid to be filled, since i_width and i_lines cover the padded
    // size and not just the picture.
    pixel *src = frame->plane[0];
    const int stride = frame->i_stride[0];
    const int width = frame->i_width[0];
    const int lines = frame->i_lines[0];
    const int bframes = h->param.bframes;

    // The half-resolution filter reads one column and one row beyond the picture.
    for (int y = 0; y < lines; y++)
        src[(intptr_t)y * stride + width] = src[(intptr_t)y * stride + width - 1];
    // One byte more than the width, so that the corner sample is defined too.
    memcpy(src + (intptr_t)lines * stride, src + (intptr_t)(lines - 1) * stride, width + 1);

    h->mc_functions.lowres_build(src, frame->lowres[0], frame->lowres[1], frame->lowres[2], frame->lowres[3], stride,
                                 frame->i_stride_lowres, frame->i_width_lowres, frame->i_lines_lowres);
    vesk_frame_expand_border_lowres(frame);

    // -1 marks costs as not computed, so that a reused frame does not offer the previous picture's
    // estimates. For the row costs only the first entry carries the mark, and that loop stops at
    // bframes + 1, where the allocated arrays end.
    for (int a = 0; a < VESK_BFRAME_MAX + 2; a++)
        for (int b = 0; b < VESK_BFRAME_MAX + 2; b++)
            frame->i_cost_est[a][b] = -1;
    for (int a = 0; a <= bframes + 1; a++)
        for (int b = 0; b <= bframes + 1; b++)
            frame->i_row_satds[a][b][0] = -1;
    for (int list = 0; list <= !!bframes; list++)
        for (int d = 0; d <= bframes; d++)
            frame->lowres_mvs[list][d][0][0] = 0x7FFF;  // not searched yet
}

void vesk_frame_expand_border_lowres(vesk_frame_t *frame)
{
    for (int i = 0; i < 4; i++)
        vesk_plane_pad_borders(frame->lowres[i], frame->i_stride_lowres, frame->i_width_lowres, frame->i_lines_lowres,
                               VESK_PADH, VESK_PADV, 1, 1, 0);
}

// ---- Rows of a reconstruction ----

void vesk_plane_pad_borders(pixel *pix, int stride, int width, int height, int pad_width, int pad_rows, int b_top,
                            int b_bottom, int pixel_shift)
{
    // Widths and pad_width are in bytes; pixel_shift 1 makes the side padding repeat whole U/V
    // pairs. The sides come first, so the rows copied above and below include them and the corners
    // are filled without extra work.
    const int bytes = 1 << pixel_shift;
    for (int y = 0; y < height; y++) {
        pixel *row = pix + (intptr_t)y * stride;
        plane_fill(row - pad_width, row, pad_width, bytes);
        plane_fill(row + width, row + width - bytes, pad_width, bytes);
    }
    if (b_top)
        for (int y = 1; y <= pad_rows; y++)
            memcpy(pix - pad_width - (intptr_t)y * stride, pix - pad_width, width + 2 * pad_width);
    if (b_bottom)
        for (int y = 0; y < pad_rows; y++)
            memcpy(pix - pad_width + (intptr_t)(height + y) * stride, pix - pad_width + (intptr_t)(height - 1) * stride,
                   width + 2 * pad_width);
}

// Builds the half-pel planes and the integral image for the lines made available by macroblock row
// mb_y. Rows must come in order, as each call carries on where the last one stopped, and b_end
// adds the lines left at the bottom.
void vesk_frame_interpolate_rows(vesk_encoder_t *h, vesk_frame_t *frame, int mb_y, int b_end)
{
    const int interlaced = !!h->param.interlaced;
    if (mb_y & interlaced)
        return;  // a pair of rows is handled on the even row
    const int stride = frame->i_stride[0];
    const int width = frame->i_width[0];
    // Lines are counted within a field when interlaced. For progressive row 2, start is 24 and end
    // 32, and the half-pel filter covers 24 to 39; row 3 then begins at 40.
    const int start = (16 * mb_y >> interlaced) - 8;
    const int end = b_end ? frame->i_lines[0] >> interlaced : 16 * mb_y >> interlaced;

    if (frame->filtered[1])
        for (int field = 0; field <= interlaced; field++) {
            // Starts 8 columns left of the picture, matching the 16 extra columns of width; field
            // 1 begins one frame row lower.
            intptr_t offs = (intptr_t)start * (stride << interlaced) + field * stride - 8;
            h->mc_functions.halfpel_filter(frame->filtered[1] + offs, frame->filtered[2] + offs,
                                           frame->filtered[3] + offs, frame->plane[0] + offs, stride << interlaced,
                                           width + 16, end - start + 8, (int16_t *)h->scratch);
        }

    if (frame->integral && !interlaced) {
        const int padv = VESK_PADV;
        int y = start;
        if (y < 0) {
            // The first integral row is cleared, and filling starts at the top of the border,
            // because line y is written to row y + 1.
            memset(frame->integral - padv * stride - VESK_PADH, 0, stride * sizeof(uint16_t));
            y = -padv;
        }
        // Normally stops at end + 8, exactly where the next call starts, so no line is summed
        // twice or left out. The last call goes on into the bottom border, which therefore has to
        // be padded already.
        const int last = b_end ? end + 31 : end + 8;
        const intptr_t plane_entries = (intptr_t)stride * (frame->i_lines[0] + 2 * padv);
        for (; y < last; y++) {
            pixel *pix = frame->plane[0] + (intptr_t)y * stride - VESK_PADH;
            uint16_t *sum8 = frame->integral + (intptr_t)(y + 1) * stride - VESK_PADH;
            if (h->frames.b_have_sub8x8_esa) {
                h->mc_functions.integral_h4(sum8, pix, stride);
                // The vertical step works 8 rows behind the horizontal one and waits until that
                // many rows exist. The second pointer selects the other half of the integral
                // buffer.
                if (y >= 8 - padv)
                    h->mc_functions.integral_v4(sum8 - 8 * stride, sum8 - 8 * stride + plane_entries, stride);
            } else {
                h->mc_functions.integral_h8(sum8, pix, stride);
                if (y >= 8 - padv)
                    h->mc_functions.integral_v8(sum8 - 8 * stride, stride);
            }
        }
    }
}

// Pads the sides of the full-pel planes as rows are finished, plus the top border on the first row
// and the bottom border on the last.
void vesk_frame_expand_border_fullpel(vesk_encoder_t *h, vesk_frame_t *frame, int mb_y, int b_end)
{
    const int interlaced = !!h->param.interlaced;
    if (mb_y & interlaced)
        return;
    const int b_start = !mb_y;
    for (int i = 0; i < frame->i_plane; i++) {
        const int shift = i;  // chroma has half the rows
        const int stride = frame->i_stride[i];
        const int width = 16 * h->mb.i_mb_width;
        int height = (b_end ? 16 * (h->mb.i_mb_height - mb_y) >> interlaced : 16) >> shift;
        if (b_end && !b_start)
            height += 4 >> (shift + interlaced);
        const int pad_rows = VESK_PADV >> shift;
        int top = (16 * mb_y - 4) >> shift;
        pixel *pix = frame->plane[i] + (intptr_t)(top > 0 ? top : 0) * stride;
        // Each field is padded alone with a doubled stride, so its border repeats lines of the
        // same field.
        if (interlaced) {
            vesk_plane_pad_borders(pix, stride * 2, width, height, VESK_PADH, pad_rows, b_start, b_end, i);
            vesk_plane_pad_borders(pix + stride, stride * 2, width, height, VESK_PADH, pad_rows, b_start, b_end, i);
        } else
            vesk_plane_pad_borders(pix, stride, width, height, VESK_PADH, pad_rows, b_start, b_end, i);
    }
}

void vesk_frame_expand_border_hpel(vesk_encoder_t *h, vesk_frame_t *frame, int mb_y, int b_end)
{
    // The half-pel filter already produced 4 columns and 8 rows of border: pad from there.
    const int interlaced = !!h->param.interlaced;
    const int b_start = !mb_y;
    const int stride = frame->i_stride[0];
    const int width = 16 * h->mb.i_mb_width + 8;
    // Matches what the filter produced: row 0 covers lines -8 to 7, and row 67 of 68 covers 1064
    // to 1095, 8 lines past the picture.
    const int height = b_end ? (16 * (h->mb.i_mb_height - mb_y) >> interlaced) + 16 : 16;
    for (int i = 1; i < 4; i++) {
        // The border already present is taken off the padding widths in the calls below, so these
        // planes end at the same outer limits as the full-pel plane.
        pixel *pix = frame->filtered[i] + (intptr_t)(16 * mb_y - (8 << interlaced)) * stride - 4;
        if (interlaced) {
            vesk_plane_pad_borders(pix, stride * 2, width, height, VESK_PADH - 4, VESK_PADV - 8, b_start, b_end, 0);
            vesk_plane_pad_borders(pix + stride, stride * 2, width, height, VESK_PADH - 4, VESK_PADV - 8, b_start,
                                   b_end, 0);
        } else
            vesk_plane_pad_borders(pix, stride, width, height, VESK_PADH - 4, VESK_PADV - 8, b_start, b_end, 0);
    }
}

// Applies the weight in blocks 16 columns wide. Only the row count is trimmed: a height of 40
// gives blocks of 16, 16 and 8 rows, while a width of 40 still takes three full steps, so both
// planes need room up to the next multiple of 16.
void vesk_frame_weight_plane(vesk_encoder_t *h, pixel *dst, int dst_stride, pixel *src, int src_stride, int width,
                             int height, vesk_weight_t *weight)
{
    (void)h;
    for (int y = 0; y < height; y += 16) {
        const int rows = height - y < 16 ? height - y : 16;
        for (int x = 0; x < width; x += 16)
            weight->weight_table[4](dst + (intptr_t)y * dst_stride + x, dst_stride, src + (intptr_t)y * src_stride + x,
                                    src_stride, weight, rows);
    }
}
