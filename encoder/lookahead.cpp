// Lookahead: the three queues, the decision thread and the hand-over of decided groups.
#include "encoder/lookahead.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base.h"
#include "common/frame.h"
#include "common/macroblock.h"
#include "encoder/slicetype.h"

// Selects the path of the frames. With a thread they go from ifbuf through next and ofbuf to
// frames.current; without one, they enter next directly and vesk_lookahead_get_frames decides in
// the caller.
static bool threaded(vesk_encoder_t *h) { return h->param.sync_lookahead > 0; }

// One frame more is held back when rate control needs durations of variable frame rate input,
// because a duration is known only once the following timestamp has arrived.
int vesk_lookahead_timestamp_frames(const vesk_param_t *p)
{
    return p->vfr_input && (p->rc.rc_method == VESK_RC_ABR || p->rc.b_stat_write || p->rc.vbv_bufsize) ? 1 : 0;
}

// The lookahead thread's context follows the frame-thread contexts.
static int lookahead_index(const vesk_encoder_t *h) { return std::max(h->param.threads, 1); }

// Moves frames from the front of src to the back of dst, keeping their order. With the thread
// running, the caller must hold both mutexes. Waiters are woken here but cannot go on until the
// caller unlocks.
void vesk_lookahead_move_frames(vesk_encoder_t *, vesk_frame_queue_t *dst, vesk_frame_queue_t *src, int count)
{
    for (int i = 0; i < count; i++) {
        if (!VESK_ASSERT(dst->i_size < dst->i_max_size) || !VESK_ASSERT(src->i_size))
            break;
        dst->list[dst->i_size++] = vesk_frame_list_take_first(src->list);
        src->i_size--;
    }
    if (count > 0) {
        pthread_cond_broadcast(&dst->cv_fill);
        pthread_cond_broadcast(&src->cv_empty);
    }
}

void vesk_lookahead_encoder_shift(vesk_encoder_t *h)
{
    vesk_frame_queue_t &ofbuf = h->lookahead->ofbuf;
    if (!ofbuf.i_size)
        return;
    // A group is its head plus the B-frames counted in it: i_bframes 3 means 4 frames.
    int count = ofbuf.list[0]->i_bframes + 1;
    if (!VESK_ASSERT(count <= ofbuf.i_size))
        count = ofbuf.i_size;
    while (count--) {
        vesk_frame_list_append(h->frames.current, vesk_frame_list_take_first(ofbuf.list));
        ofbuf.i_size--;
    }
    // Wakes vesk_lookahead_decide_step, which may be waiting for space in ofbuf.
    pthread_cond_broadcast(&ofbuf.cv_empty);
}

// Hand-on steps 1 and 2: decide the next group and make its head the past reference.
static void lookahead_decide_head(vesk_encoder_t *h)
{
    vesk_lookahead_t *look = h->lookahead;
    // x86-64 threads start with a 16-byte aligned stack, so no realigning call is needed.
    vesk_slicetype_decide(h);
    // Read after the decision, which settles the head of the list. next must not be empty when
    // this function is called.
    vesk_frame_t *head = look->next.list[0];
    if (look->last_nonb)
        vesk_frame_release(h, look->last_nonb);
    look->last_nonb = head;
    // The group goes on to the encoder, which may finish with the head before the next decision;
    // this extra hold keeps it valid as the past reference.
    vesk_frame_hold(head);
}

// Hand-on step 4: with the keyframe decided, costs and tree offsets are analysed again.
static void lookahead_analyse_keyframe(vesk_encoder_t *h)
{
    vesk_lookahead_t *look = h->lookahead;
    if (look->b_analyse_keyframe &&
        (look->last_nonb->i_type == VESK_TYPE_I || look->last_nonb->i_type == VESK_TYPE_IDR))
        vesk_slicetype_analyse(h, 1);
}

// Decides one group without holding a queue lock, then moves it from next to ofbuf. ofbuf is
// locked before next, as in vesk_lookahead_is_empty; the opposite order in one of them could
// deadlock.
void vesk_lookahead_decide_step(vesk_encoder_t *h)
{
    vesk_lookahead_t *look = h->lookahead;
    lookahead_decide_head(h);
    const int count = look->last_nonb->i_bframes + 1;

    pthread_mutex_lock(&look->ofbuf.mutex);
    while (look->ofbuf.i_size == look->ofbuf.i_max_size)
        pthread_cond_wait(&look->ofbuf.cv_empty, &look->ofbuf.mutex);
    pthread_mutex_lock(&look->next.mutex);
    vesk_lookahead_move_frames(h, &look->ofbuf, &look->next, count);
    pthread_mutex_unlock(&look->next.mutex);
    // Runs after the move, so next starts with the frames that follow the keyframe. The ofbuf
    // mutex is still held, which keeps the encoder from taking the group before the analysis is
    // finished.
    lookahead_analyse_keyframe(h);
    pthread_mutex_unlock(&look->ofbuf.mutex);
}

void *vesk_lookahead_thread(void *lookahead_context)
{
    vesk_encoder_t *h = (vesk_encoder_t *)lookahead_context;
    vesk_lookahead_t *look = h->lookahead;
    // The encoder's frame delay holds these frames too: deciding without them would hand on
    // frames whose durations are guesses.
    const int wanted = look->i_slicetype_length + vesk_lookahead_timestamp_frames(&h->param);

    pthread_mutex_lock(&look->ifbuf.mutex);
    while (!look->b_exit_thread) {
        pthread_mutex_lock(&look->next.mutex);
        int room = look->next.i_max_size - look->next.i_size;
        // Takes no more than next has room for: 5 waiting frames and room for 3 move 3, and the
        // others stay in ifbuf.
        vesk_lookahead_move_frames(h, &look->next, &look->ifbuf, look->ifbuf.i_size < room ? look->ifbuf.i_size : room);
        int undecided = look->next.i_size;
        pthread_mutex_unlock(&look->next.mutex);
        // The comparison is strict: with wanted at 40, the first decision needs 41 frames in next.
        if (undecided > wanted) {
            // Unlocked while deciding, so that the encoder can keep adding frames during the slow
            // part.
            pthread_mutex_unlock(&look->ifbuf.mutex);
            vesk_lookahead_decide_step(h);
            pthread_mutex_lock(&look->ifbuf.mutex);
        } else {
            while (!look->ifbuf.i_size && !look->b_exit_thread)
                pthread_cond_wait(&look->ifbuf.cv_fill, &look->ifbuf.mutex);
        }
    }
    // Drain: whatever is still waiting gets decided too.
    pthread_mutex_lock(&look->next.mutex);
    vesk_lookahead_move_frames(h, &look->next, &look->ifbuf, look->ifbuf.i_size);
    pthread_mutex_unlock(&look->next.mutex);
    pthread_mutex_unlock(&look->ifbuf.mutex);
    // Only this thread changes the size of next from here on.
    while (look->next.i_size)
        vesk_lookahead_decide_step(h);

    pthread_mutex_lock(&look->ofbuf.mutex);
    // Changed under the ofbuf mutex and followed by a broadcast, so a caller waiting in
    // vesk_lookahead_get_frames wakes up and does not wait for a group that will never come.
    look->b_thread_active = 0;
    pthread_cond_broadcast(&look->ofbuf.cv_fill);
    pthread_mutex_unlock(&look->ofbuf.mutex);
    return nullptr;
}

// Also handles a partly built record: vesk_lookahead_init zeroes it first, so a null list marks a
// queue that was not made.
static void lookahead_free(vesk_encoder_t *h, vesk_lookahead_t *look)
{
    if (look->ifbuf.list)
        vesk_frame_queue_delete(&look->ifbuf);
    if (look->next.list)
        vesk_frame_queue_delete(&look->next);
    if (look->last_nonb)
        vesk_frame_release(h, look->last_nonb);
    if (look->ofbuf.list)
        vesk_frame_queue_delete(&look->ofbuf);
    vesk_free(look);
}

static void lookahead_context_free(vesk_encoder_t *look_h)
{
    vesk_mb_thread_free(look_h, 1);
    vesk_mb_arrays_free(look_h);
    vesk_free(look_h);
}

// Builds the queues and, in threaded mode, a context for the decision thread, then starts it.
// Returns 0, or -1 with the lookahead pointers cleared and what was built freed.
int vesk_lookahead_init(vesk_encoder_t *h, int slicetype_length)
{
    const vesk_param_t &p = h->param;
    vesk_lookahead_t *look = (vesk_lookahead_t *)vesk_malloc(sizeof(vesk_lookahead_t));
    if (!look)
        return -1;
    memset(look, 0, sizeof(*look));
    const int index = lookahead_index(h);
    for (int i = 0; i < index && i < VESK_THREAD_MAX; i++)
        if (h->thread[i])
            h->thread[i]->lookahead = look;
    h->lookahead = look;

    // Puts the last keyframe a full interval before frame 0: with keyint 250 it is -250, a
    // distance of 250 at the first frame.
    look->i_last_keyframe = -p.keyint;
    look->b_analyse_keyframe = (p.rc.mbtree || (p.rc.vbv_bufsize && p.rc.rc_lookahead)) && !p.rc.b_stat_read;
    look->i_slicetype_length = slicetype_length;

    if (vesk_frame_queue_init(&look->ifbuf, p.sync_lookahead + 3) ||
        vesk_frame_queue_init(&look->next, h->frames.i_delay + 3) ||
        vesk_frame_queue_init(&look->ofbuf, h->frames.i_delay + 3))
        goto fail;

    if (threaded(h)) {
        if (index > VESK_THREAD_MAX)
            goto fail;
        // Open may have set the record aside already; otherwise it is made here.
        vesk_encoder_t *look_h =
            h->thread[index] ? h->thread[index] : (vesk_encoder_t *)vesk_malloc(sizeof(vesk_encoder_t));
        if (!look_h)
            goto fail;
        h->thread[index] = look_h;
        // Copied after h->lookahead is set, so the thread's context shares the same queues.
        memcpy((void *)look_h, (const void *)h, sizeof(vesk_encoder_t));
        // The copy must not free or reuse the main context's macroblock arrays.
        memset((void *)&look_h->mb, 0, sizeof(look_h->mb));
        // The allocations below need the picture dimensions, which the memset has just cleared
        // along with the pointers.
        look_h->mb.i_mb_width = h->mb.i_mb_width;
        look_h->mb.i_mb_height = h->mb.i_mb_height;
        look_h->mb.i_mb_count = h->mb.i_mb_count;
        look_h->mb.b_lossless = h->mb.b_lossless;
        // These buffers belong to the main context; cleared, they cannot be used or freed through
        // the copy.
        look_h->scratch = nullptr;
        for (int i = 0; i < 2; i++) {
            look_h->deblock_strength[i] = nullptr;
            look_h->intra_border[i][0] = look_h->intra_border[i][1] = nullptr;
        }
        if (vesk_mb_arrays_alloc(look_h) || vesk_mb_thread_alloc(look_h, 1)) {
            lookahead_context_free(look_h);
            h->thread[index] = nullptr;
            goto fail;
        }
        // Set before the thread starts, because the thread clears it when it ends; setting it
        // afterwards could overwrite that and leave the encoder waiting.
        look->b_thread_active = 1;
        if (pthread_create(&look->thread_handle, nullptr, vesk_lookahead_thread, look_h)) {
            look->b_thread_active = 0;
            lookahead_context_free(look_h);
            h->thread[index] = nullptr;
            goto fail;
        }
    }
    return 0;

fail:
    // The shared pointers are cleared before the record is freed, so no frame context keeps a
    // dangling one.
    for (int i = 0; i < index && i < VESK_THREAD_MAX; i++)
        if (h->thread[i])
            h->thread[i]->lookahead = nullptr;
    h->lookahead = nullptr;
    lookahead_free(h, look);
    return -1;
}

void vesk_lookahead_put_frame(vesk_encoder_t *h, vesk_frame_t *frame)
{
    vesk_frame_queue_push(threaded(h) ? &h->lookahead->ifbuf : &h->lookahead->next, frame);
}

// Both locks are held together, so a group on its way from next to ofbuf cannot be missed. Frames
// still in ifbuf are not counted.
bool vesk_lookahead_is_empty(vesk_encoder_t *h)
{
    vesk_lookahead_t *look = h->lookahead;
    pthread_mutex_lock(&look->ofbuf.mutex);
    pthread_mutex_lock(&look->next.mutex);
    bool empty = !look->next.i_size && !look->ofbuf.i_size;
    pthread_mutex_unlock(&look->next.mutex);
    pthread_mutex_unlock(&look->ofbuf.mutex);
    return empty;
}

void vesk_lookahead_get_frames(vesk_encoder_t *h)
{
    vesk_lookahead_t *look = h->lookahead;
    if (threaded(h)) {
        pthread_mutex_lock(&look->ofbuf.mutex);
        // Ends when a group is ready or the thread has finished; in the second case ofbuf may be
        // empty and the shift does nothing.
        while (!look->ofbuf.i_size && look->b_thread_active)
            pthread_cond_wait(&look->ofbuf.cv_fill, &look->ofbuf.mutex);
        vesk_lookahead_encoder_shift(h);
        pthread_mutex_unlock(&look->ofbuf.mutex);
        return;
    }
    // Without a thread, a group is decided only when the previous one is used up. The steps below
    // are those of vesk_lookahead_decide_step without locks, as one thread does it all.
    if (h->frames.current[0] || !look->next.i_size)
        return;
    lookahead_decide_head(h);
    vesk_lookahead_move_frames(h, &look->ofbuf, &look->next, look->last_nonb->i_bframes + 1);
    lookahead_analyse_keyframe(h);
    vesk_lookahead_encoder_shift(h);
}

void vesk_lookahead_flush(vesk_encoder_t *h)
{
    if (!threaded(h))
        return;
    vesk_lookahead_t *look = h->lookahead;
    pthread_mutex_lock(&look->ifbuf.mutex);
    // Set under the ifbuf mutex, so the thread cannot miss the wake-up between testing the flag
    // and going to sleep. It then decides what is left before it ends.
    look->b_exit_thread = 1;
    pthread_cond_broadcast(&look->ifbuf.cv_fill);
    pthread_mutex_unlock(&look->ifbuf.mutex);
}

void vesk_lookahead_delete(vesk_encoder_t *h)
{
    vesk_lookahead_t *look = h->lookahead;
    if (!look)
        return;
    if (threaded(h)) {
        vesk_lookahead_flush(h);
        // The thread uses its context and the queues until it ends, so the join must come before
        // both are freed.
        pthread_join(look->thread_handle, nullptr);
        const int index = lookahead_index(h);
        lookahead_context_free(h->thread[index]);
        h->thread[index] = nullptr;
    }
    lookahead_free(h, look);
    h->lookahead = nullptr;
}
