// Read-ahead input: frame n + 1 is read on a one-worker pool while frame n is filtered and encoded.
#include "input/thread.h"

#include <climits>
#include <new>
#include <utility>

#include "common/threadpool.h"
#include "frontend.h"

namespace {

struct thread_hnd_t;

// One read on the worker; between run and wait only the worker touches it.
struct read_job_t
{
    thread_hnd_t *h;
    vesk_input_picture_t *pic;
    int i_frame;
    int status;
    int b_input_failed;  // the read met damage; it counts only when its frame is used
};

struct thread_hnd_t
{
    vesk_input_t input;
    vesk_input_handle_t hin;
    vesk_input_picture_t pic;  // the frame being read ahead
    vesk_threadpool_t *pool;
    int next_frame;            // frame being read ahead, -1 when none
    int frame_total;           // 0 = unknown
    read_job_t job;
};

void *read_job(void *arg)
{
    read_job_t *job = (read_job_t *)arg;
    // The damage flag is the worker's own; it reaches the main thread only with a frame that is
    // used, so that a frame read ahead and never asked for fails nothing.
    vesk_frontend_input_failed = 0;
    job->status = job->h->input.read_frame(job->pic, job->h->hin, job->i_frame);
    job->b_input_failed = vesk_frontend_input_failed;
    return nullptr;
}

void free_handle(thread_hnd_t *h)
{
    h->input.clean_picture(&h->pic);
    delete h;
}

}  // namespace

int vesk_thread_input_open(const char *, vesk_input_handle_t *p_handle, vesk_stream_info_t *info, vesk_input_opt_t *)
{
    thread_hnd_t *h = new (std::nothrow) thread_hnd_t();
    if (!h) {
        vesk_frontend_log("vesk", VESK_LOG_ERROR, "malloc failed\n");
        return -1;
    }
    h->input = vesk_active_input;
    h->hin = *p_handle;
    h->next_frame = -1;
    h->frame_total = info->i_frame_count;
    if (h->input.alloc_picture(&h->pic, info->i_csp, info->i_width, info->i_height)) {
        vesk_frontend_log("vesk", VESK_LOG_ERROR, "malloc failed\n");
        free_handle(h);
        return -1;
    }
    vesk_thread_input.alloc_picture = h->input.alloc_picture;
    vesk_thread_input.clean_picture = h->input.clean_picture;
    if (vesk_threadpool_init(&h->pool, 1, nullptr, nullptr)) {
        free_handle(h);
        return -1;
    }
    *p_handle = h;
    return 0;
}

static int vesk_thread_input_read_frame(vesk_input_picture_t *pic, vesk_input_handle_t handle, int i_frame)
{
    thread_hnd_t *h = (thread_hnd_t *)handle;
    int ret = 0;
    int b_read_ahead = 0;
    if (h->next_frame >= 0) {
        vesk_threadpool_wait(h->pool, &h->job);
        // A read of another frame than this one is stale: its end of input ends nothing.
        if (h->next_frame == i_frame) {
            b_read_ahead = 1;
            ret = h->job.status;
            if (h->job.b_input_failed)
                vesk_frontend_input_failed = 1;
        }
        h->next_frame = -1;
    }
    if (b_read_ahead)
        std::swap(*pic, h->pic);  // the caller's buffers take the next read
    else
        ret = h->input.read_frame(pic, h->hin, i_frame);

    // Nothing is read past a known end, nor after a failed read, which ends the run.
    if (!ret && i_frame < INT_MAX && (!h->frame_total || i_frame + 1 < h->frame_total)) {
        h->job = {h, &h->pic, i_frame + 1, 0, 0};
        h->next_frame = i_frame + 1;
        vesk_threadpool_run(h->pool, read_job, &h->job);
    }
    return ret;
}

static int vesk_thread_input_release_frame(vesk_input_picture_t *pic, vesk_input_handle_t handle)
{
    thread_hnd_t *h = (thread_hnd_t *)handle;
    return h->input.release_frame ? h->input.release_frame(pic, h->hin) : 0;
}

static int vesk_thread_input_close(vesk_input_handle_t handle)
{
    thread_hnd_t *h = (thread_hnd_t *)handle;
    vesk_threadpool_delete(h->pool);  // lets a running read finish first
    h->input.close(h->hin);
    free_handle(h);
    return 0;
}

vesk_input_t vesk_thread_input = {vesk_thread_input_open, nullptr, vesk_thread_input_read_frame,
                                  vesk_thread_input_release_frame, nullptr, vesk_thread_input_close};
