// Blocking frame queues and the worker pool.
#include "common/threadpool.h"

#include <climits>
#include <cstring>

#include "common/frame.h"

// The pool keeps its job records in frame queues; the pointers only pass through the list.
static vesk_frame_t *job_as_item(vesk_threadpool_job_t *job) { return reinterpret_cast<vesk_frame_t *>(job); }
static vesk_threadpool_job_t *item_as_job(vesk_frame_t *item)
{
    return reinterpret_cast<vesk_threadpool_job_t *>(item);
}

// Prepares an empty queue and returns 0, or -1 on failure. A failure after the allocation undoes
// the finished steps in reverse order through the labels below and leaves list null. A max_size of
// 0 is accepted, but a push on such a queue would wait for good.
int vesk_frame_queue_init(vesk_frame_queue_t *queue, int max_size)
{
    // The list needs one slot more than max_size, so that a full list still ends in a null. With
    // 8-byte pointers the largest max_size let through is 268435454, whose 2147483640 bytes still
    // fit in the int below.
    if (max_size < 0 || (size_t)max_size + 1 > (size_t)INT_MAX / sizeof(vesk_frame_t *))
        return -1;
    int bytes = (max_size + 1) * (int)sizeof(vesk_frame_t *);
    queue->list = (vesk_frame_t **)vesk_malloc(bytes);
    if (!queue->list)
        return -1;
    memset(queue->list, 0, bytes);
    queue->i_max_size = max_size;
    queue->i_size = 0;
    if (pthread_mutex_init(&queue->mutex, nullptr))
        goto fail_list;
    if (pthread_cond_init(&queue->cv_fill, nullptr))
        goto fail_mutex;
    if (pthread_cond_init(&queue->cv_empty, nullptr))
        goto fail_fill;
    return 0;
fail_fill:
    pthread_cond_destroy(&queue->cv_fill);
fail_mutex:
    pthread_mutex_destroy(&queue->mutex);
fail_list:
    vesk_free(queue->list);
    queue->list = nullptr;
    return -1;
}

void vesk_frame_queue_push(vesk_frame_queue_t *queue, vesk_frame_t *item)
{
    pthread_mutex_lock(&queue->mutex);
    while (queue->i_size == queue->i_max_size)
        pthread_cond_wait(&queue->cv_empty, &queue->mutex);
    queue->list[queue->i_size++] = item;
    pthread_mutex_unlock(&queue->mutex);
    // On the pool's done queue several threads can wait for different jobs, so waking just one
    // could wake the wrong one and leave the right one asleep.
    pthread_cond_broadcast(&queue->cv_fill);
}

vesk_frame_t *vesk_frame_queue_pop(vesk_frame_queue_t *queue)
{
    pthread_mutex_lock(&queue->mutex);
    while (!queue->i_size)
        pthread_cond_wait(&queue->cv_fill, &queue->mutex);
    // Last in, first out: with items A, B, C the size drops from 3 to 2 and C is returned.
    // Clearing the slot keeps a null right after the last item.
    vesk_frame_t *item = queue->list[--queue->i_size];
    queue->list[queue->i_size] = nullptr;
    pthread_cond_broadcast(&queue->cv_empty);
    pthread_mutex_unlock(&queue->mutex);
    return item;
}

// No thread may use or wait on the queue any more. Job records have to be gone before this call,
// because the list is deleted here as a list of frames.
void vesk_frame_queue_delete(vesk_frame_queue_t *queue)
{
    pthread_mutex_destroy(&queue->mutex);
    pthread_cond_destroy(&queue->cv_fill);
    pthread_cond_destroy(&queue->cv_empty);
    vesk_frame_list_delete(queue->list);
    queue->list = nullptr;
}

// Takes the oldest job from run, calls it without holding a lock and pushes the record to done,
// where vesk_threadpool_wait finds it. Once b_exit is seen at the top of the loop the thread ends,
// even if jobs are still queued.
void *vesk_threadpool_worker(vesk_threadpool_t *pool)
{
    if (pool->init_func)
        pool->init_func(pool->init_arg);

    for (;;) {
        vesk_threadpool_job_t *job = nullptr;
        pthread_mutex_lock(&pool->run.mutex);
        // The exit flag is only read under the run queue's lock.
        if (pool->b_exit) {
            pthread_mutex_unlock(&pool->run.mutex);
            break;
        }
        while (!pool->b_exit && !pool->run.i_size)
            pthread_cond_wait(&pool->run.cv_fill, &pool->run.mutex);
        // The wait also ends on b_exit, so run may be empty here; job then stays null and the next
        // pass leaves the loop.
        if (pool->run.i_size) {
            job = item_as_job(vesk_frame_list_take_first(pool->run.list));
            // No broadcast of cv_empty is needed: run has as many slots as there are job records,
            // so a push can't find it full.
            pool->run.i_size--;
        }
        pthread_mutex_unlock(&pool->run.mutex);
        if (!job)
            continue;
        job->ret = job->func(job->arg);
        vesk_frame_queue_push(&pool->done, job_as_item(job));
    }
    return nullptr;
}

static void *threadpool_thread_entry(void *arg) { return vesk_threadpool_worker((vesk_threadpool_t *)arg); }

// Stops and joins the first `started` workers and frees what init allocated.
static void threadpool_teardown(vesk_threadpool_t *pool, int started, int queues)
{
    // With no worker started the run queue's mutex may not exist yet, so it is left alone. Setting
    // b_exit under that mutex keeps the broadcast from falling between a worker's test and its
    // wait, where it would be lost.
    if (started) {
        pthread_mutex_lock(&pool->run.mutex);
        pool->b_exit = 1;
        pthread_cond_broadcast(&pool->run.cv_fill);
        pthread_mutex_unlock(&pool->run.mutex);
        for (int i = 0; i < started; i++)
            pthread_join(pool->thread_handle[i], nullptr);
    }
    // Same order as the creation in vesk_threadpool_init, so that a count of 1 deletes uninit
    // alone.
    vesk_frame_queue_t *queue[3] = {&pool->uninit, &pool->run, &pool->done};
    for (int i = 0; i < queues; i++)
        vesk_threadpool_list_delete(queue[i]);
    vesk_free(pool->thread_handle);
    vesk_free(pool);
}

int vesk_threadpool_init(vesk_threadpool_t **p_pool, int threads, void (*init_func)(void *), void *init_arg)
{
    if (threads <= 0)
        return -1;
    *p_pool = nullptr;
    vesk_threadpool_t *pool = (vesk_threadpool_t *)vesk_malloc(sizeof(vesk_threadpool_t));
    if (!pool)
        return -1;
    memset((void *)pool, 0, sizeof(*pool));
    // Threads, job records and queue sizes share this count: asking for 200 gives 128 of each.
    pool->i_threads = threads < VESK_THREAD_MAX ? threads : VESK_THREAD_MAX;
    pool->init_func = init_func;
    pool->init_arg = init_arg;

    int queues = 0;
    int started = 0;
    pool->thread_handle = (pthread_t *)vesk_malloc(pool->i_threads * (int)sizeof(pthread_t));
    if (!pool->thread_handle)
        goto fail;
    if (vesk_frame_queue_init(&pool->uninit, pool->i_threads))
        goto fail;
    queues++;
    if (vesk_frame_queue_init(&pool->run, pool->i_threads))
        goto fail;
    queues++;
    if (vesk_frame_queue_init(&pool->done, pool->i_threads))
        goto fail;
    queues++;
    for (int i = 0; i < pool->i_threads; i++) {
        vesk_threadpool_job_t *job = (vesk_threadpool_job_t *)vesk_malloc(sizeof(vesk_threadpool_job_t));
        if (!job)
            goto fail;
        memset((void *)job, 0, sizeof(*job));
        vesk_frame_queue_push(&pool->uninit, job_as_item(job));
    }
    // started counts the threads that exist: if creation fails at index 3, the teardown joins
    // handles 0 to 2.
    for (; started < pool->i_threads; started++)
        if (pthread_create(&pool->thread_handle[started], nullptr, threadpool_thread_entry, pool))
            goto fail;
    *p_pool = pool;
    return 0;
fail:
    // A pool that failed part-way is taken down here, so the caller never sees half of one.
    threadpool_teardown(pool, started, queues);
    return -1;
}

void vesk_threadpool_run(vesk_threadpool_t *pool, vesk_threadpool_func_t func, void *arg)
{
    vesk_threadpool_job_t *job = item_as_job(vesk_frame_queue_pop(&pool->uninit));
    job->func = func;
    job->arg = arg;
    job->ret = nullptr;
    vesk_frame_queue_push(&pool->run, job_as_item(job));
}

void *vesk_threadpool_wait(vesk_threadpool_t *pool, void *arg)
{
    vesk_threadpool_job_t *job = nullptr;
    pthread_mutex_lock(&pool->done.mutex);
    while (!job) {
        for (int i = 0; i < pool->done.i_size; i++) {
            // Jobs are told apart by their argument alone. If two share one, the first to finish
            // is taken; an argument that was never queued waits for good.
            if (item_as_job(pool->done.list[i])->arg == arg) {
                job = item_as_job(vesk_frame_list_take_first(pool->done.list + i));
                pool->done.i_size--;
                break;
            }
        }
        if (!job)
            pthread_cond_wait(&pool->done.cv_fill, &pool->done.mutex);
    }
    pthread_mutex_unlock(&pool->done.mutex);
    // Off the list, the record belongs to this thread, so ret is read without the lock. It must be
    // read before the push, after which another vesk_threadpool_run may reset it.
    void *ret = job->ret;
    vesk_frame_queue_push(&pool->uninit, job_as_item(job));
    return ret;
}

void vesk_threadpool_list_delete(vesk_frame_queue_t *queue)
{
    // Stops at the null that ends the list. Freeing the records and clearing their slots leaves no
    // entry that the frame list deletion could take for a frame.
    for (int i = 0; queue->list[i]; i++) {
        vesk_free(queue->list[i]);
        queue->list[i] = nullptr;
    }
    vesk_frame_queue_delete(queue);
}

void vesk_threadpool_delete(vesk_threadpool_t *pool) { threadpool_teardown(pool, pool->i_threads, 3); }
