// Blocking frame queues and the worker pool that runs frame-thread, slice-thread and read-ahead jobs.
#ifndef VESK_COMMON_THREADPOOL_H
#define VESK_COMMON_THREADPOOL_H

#include <pthread.h>

struct vesk_frame_t;

// Bounded queue of frame pointers (or, in the pool, job records). Every wait re-tests its
// condition and every wake-up is a broadcast.
struct vesk_frame_queue_t {
    vesk_frame_t **list;     // i_max_size + 1 entries, always null-terminated
    int i_max_size;
    int i_size;
    pthread_mutex_t mutex;
    pthread_cond_t cv_fill;  // broadcast after an item was added
    pthread_cond_t cv_empty; // broadcast after an item was taken
};

int vesk_frame_queue_init(vesk_frame_queue_t *queue, int max_size);
// Waits while the queue is full, then appends.
void vesk_frame_queue_push(vesk_frame_queue_t *queue, vesk_frame_t *item);
// Waits while the queue is empty, then takes the newest item.
vesk_frame_t *vesk_frame_queue_pop(vesk_frame_queue_t *queue);
// Destroys the locks and deletes the list with any frames still in it.
void vesk_frame_queue_delete(vesk_frame_queue_t *queue);

typedef void *(*vesk_threadpool_func_t)(void *arg);

struct vesk_threadpool_job_t {
    vesk_threadpool_func_t func;
    void *arg;
    void *ret;
};

constexpr int VESK_THREAD_MAX = 128;

struct vesk_threadpool_t {
    int b_exit;                // guarded by run.mutex
    int i_threads;             // 1..VESK_THREAD_MAX workers
    pthread_t *thread_handle;
    void (*init_func)(void *);
    void *init_arg;
    // Job records: free, queued (oldest first), finished.
    vesk_frame_queue_t uninit;
    vesk_frame_queue_t run;
    vesk_frame_queue_t done;
};

int vesk_threadpool_init(vesk_threadpool_t **p_pool, int threads, void (*init_func)(void *), void *init_arg);
// Queues a job; blocks while every job record is in use.
void vesk_threadpool_run(vesk_threadpool_t *pool, vesk_threadpool_func_t func, void *arg);
// Waits for the job queued with this argument and returns its result.
void *vesk_threadpool_wait(vesk_threadpool_t *pool, void *arg);
void vesk_threadpool_delete(vesk_threadpool_t *pool);
void *vesk_threadpool_worker(vesk_threadpool_t *pool);
void vesk_threadpool_list_delete(vesk_frame_queue_t *queue);

#endif
