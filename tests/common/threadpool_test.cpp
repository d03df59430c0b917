// Frame queues, row progress and the worker pool, run with real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/frame.h"
#include "common/threadpool.h"

namespace {

// Gives a thread that should be blocked a fair chance to run on when it wrongly is not.
void let_others_run() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// There is no timeout, so a condition that never comes true hangs the test instead of failing it.
// The predicate has to read atomics or take a lock itself, since the loop does no synchronising of
// its own.
template <typename Pred>
void spin_until(Pred pred)
{
    while (!pred())
        std::this_thread::yield();
}

// Small integers posing as frame pointers, to be compared and not dereferenced. Numbering starts
// at 1 in the tests because 0 would be a null pointer, the same value that ends the queue's list.
vesk_frame_t *fake_item(intptr_t i) { return reinterpret_cast<vesk_frame_t *>(i); }

// Takes the queue's own mutex because another thread may be inside a push at that moment. Tests
// that use a single thread read i_size directly.
int queue_size(vesk_frame_queue_t *q)
{
    pthread_mutex_lock(&q->mutex);
    int size = q->i_size;
    pthread_mutex_unlock(&q->mutex);
    return size;
}

TEST(FrameQueue, InitRefusesNegativeSize)
{
    vesk_frame_queue_t q;
    EXPECT_EQ(vesk_frame_queue_init(&q, -1), -1);
    ASSERT_EQ(vesk_frame_queue_init(&q, 0), 0);
    // Even a queue of size 0 has one list slot, which holds the terminating null.
    EXPECT_EQ(q.list[0], nullptr);
    vesk_frame_queue_delete(&q);
}

TEST(FrameQueue, PopTakesNewestAndKeepsListTerminated)
{
    vesk_frame_queue_t q;
    ASSERT_EQ(vesk_frame_queue_init(&q, 3), 0);
    for (intptr_t i = 1; i <= 3; i++)
        vesk_frame_queue_push(&q, fake_item(i));
    EXPECT_EQ(q.i_size, 3);
    // With all 3 places taken the terminator sits at index 3, so the list needs one slot more than
    // the queue's size.
    EXPECT_EQ(q.list[3], nullptr);
    EXPECT_EQ(vesk_frame_queue_pop(&q), fake_item(3));
    EXPECT_EQ(q.list[2], nullptr);
    vesk_frame_queue_push(&q, fake_item(4));
    // Item 4 went in after 3 was removed, on top of 1 and 2, so the order out is 4, 2, 1.
    EXPECT_EQ(vesk_frame_queue_pop(&q), fake_item(4));
    EXPECT_EQ(vesk_frame_queue_pop(&q), fake_item(2));
    EXPECT_EQ(vesk_frame_queue_pop(&q), fake_item(1));
    EXPECT_EQ(q.i_size, 0);
    EXPECT_EQ(q.list[0], nullptr);
    vesk_frame_queue_delete(&q);
}

TEST(FrameQueue, PushIntoFullQueueBlocksUntilAnItemIsTaken)
{
    vesk_frame_queue_t q;
    ASSERT_EQ(vesk_frame_queue_init(&q, 2), 0);
    std::atomic<int> pushed{0};
    std::thread producer([&] {
        for (intptr_t i = 1; i <= 3; i++) {
            vesk_frame_queue_push(&q, fake_item(i));
            pushed++;
        }
    });
    // Reaching 2 only shows that the first two pushes returned. The pause that follows gives the
    // third push time to return wrongly before the count is checked again.
    spin_until([&] { return pushed == 2; });
    let_others_run();
    EXPECT_EQ(pushed, 2) << "push into a full queue returned";
    EXPECT_EQ(queue_size(&q), 2);
    // Taking item 2 frees the place the producer is waiting for. The queue then holds 1 and 3,
    // which come out as 3, then 1.
    EXPECT_EQ(vesk_frame_queue_pop(&q), fake_item(2));
    producer.join();
    EXPECT_EQ(pushed, 3);
    EXPECT_EQ(vesk_frame_queue_pop(&q), fake_item(3));
    EXPECT_EQ(vesk_frame_queue_pop(&q), fake_item(1));
    vesk_frame_queue_delete(&q);
}

TEST(FrameQueue, PopFromEmptyQueueWaitsForPush)
{
    vesk_frame_queue_t q;
    ASSERT_EQ(vesk_frame_queue_init(&q, 4), 0);
    std::atomic<vesk_frame_t *> got{nullptr};
    std::thread consumer([&] { got = vesk_frame_queue_pop(&q); });
    let_others_run();
    EXPECT_EQ(got, nullptr);
    vesk_frame_queue_push(&q, fake_item(7));
    consumer.join();
    EXPECT_EQ(got, fake_item(7));
    vesk_frame_queue_delete(&q);
}

// Row progress of a reconstruction.
struct RowFrame {
    vesk_frame_t frame;
    RowFrame()
    {
        memset((void *)&frame, 0, sizeof(frame));
        pthread_mutex_init(&frame.mutex, nullptr);
        pthread_cond_init(&frame.cv, nullptr);
        // Nothing is published yet. The value lies below 0, the first count a test publishes.
        frame.i_lines_completed = -1;
    }
    ~RowFrame()
    {
        pthread_mutex_destroy(&frame.mutex);
        pthread_cond_destroy(&frame.cv);
    }
};

TEST(RowSync, WaiterWakesOnlyWhenItsRowIsPublished)
{
    RowFrame f;
    // Starts at -2, not -1, so that a waiter returning before any row was published would store -1
    // and still be noticed.
    std::atomic<int> woke_at{-2};
    std::thread waiter([&] {
        vesk_frame_wait_lines(&f.frame, 48);
        woke_at = vesk_frame_lines_completed(&f.frame);
    });
    vesk_frame_publish_lines(&f.frame, 16);
    // One short of the 48 waited for, so the waiter must stay blocked. The later jump to 64 passes
    // 48 without ever equalling it, and must still wake the waiter.
    vesk_frame_publish_lines(&f.frame, 47);
    let_others_run();
    EXPECT_EQ(woke_at, -2) << "woke before row 48 was published";
    vesk_frame_publish_lines(&f.frame, 64);
    waiter.join();
    EXPECT_EQ(woke_at, 64);
}

TEST(RowSync, ManyWaitersOnDifferentRows)
{
    RowFrame f;
    const int rows[] = { 16, 32, 48, 64, 288 };
    std::atomic<int> done{0};
    std::vector<std::thread> waiters;
    for (int r : rows)
        waiters.emplace_back([&, r] {
            vesk_frame_wait_lines(&f.frame, r);
            // At least r, not exactly r: the publishing loop may have moved on by the time this
            // thread reads the count.
            EXPECT_GE(vesk_frame_lines_completed(&f.frame), r);
            done++;
        });
    // Runs up to and including 288, the largest row waited for; stopping earlier would leave that
    // waiter blocked and the joins below would hang.
    for (int lines = 0; lines <= 288; lines += 16)
        vesk_frame_publish_lines(&f.frame, lines);
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(done, 5);
    // A waiter for rows already published returns at once.
    vesk_frame_wait_lines(&f.frame, 100);
}

// The pool.

void *double_value(void *arg)
{
    // The input is read when the job runs, not when it is queued, so the int must stay alive until
    // the job has been waited for. The result travels inside the returned pointer value, with
    // nothing allocated.
    int *v = (int *)arg;
    return (void *)(intptr_t)(*v * 2);
}

TEST(ThreadPool, ThreadCountIsCheckedAndCapped)
{
    vesk_threadpool_t *pool = nullptr;
    EXPECT_EQ(vesk_threadpool_init(&pool, 0, nullptr, nullptr), -1);
    EXPECT_EQ(vesk_threadpool_init(&pool, -3, nullptr, nullptr), -1);

    // Static, so the lambda can use it without a capture and still convert to a plain function
    // pointer. It is reset by hand because it keeps its value if the test is repeated in one
    // process.
    static std::atomic<int> starts;
    starts = 0;
    auto count_start = [](void *arg) {
        EXPECT_EQ(arg, (void *)&starts);
        starts++;
    };
    ASSERT_EQ(vesk_threadpool_init(&pool, 200, count_start, &starts), 0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->i_threads, 128);
    spin_until([] { return starts == 128; });
    vesk_threadpool_delete(pool);
    EXPECT_EQ(starts, 128);
}

TEST(ThreadPool, WaitsInAnyOrderReturnEachJobsOwnResult)
{
    vesk_threadpool_t *pool;
    ASSERT_EQ(vesk_threadpool_init(&pool, 4, nullptr, nullptr), 0);
    for (int round = 0; round < 50; round++) {
        int values[4] = { round, 100 + round, 200 + round, 300 + round };
        for (int &v : values)
            vesk_threadpool_run(pool, double_value, &v);
        // A job is looked up by its argument pointer, so each needs a distinct address. In round 7
        // the first wait is for 307 and must give 614, whichever job finished first. All four are
        // collected before values goes out of scope.
        for (int i : { 3, 1, 0, 2 })
            EXPECT_EQ((intptr_t)vesk_threadpool_wait(pool, &values[i]), 2 * values[i]);
    }
    vesk_threadpool_delete(pool);
}

// Jobs that hold until the test opens the gate.
struct Gate {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    int tickets = 0;
    std::atomic<int> entered{0};
    // Counts the arrival before blocking, so a test can see that a thread has reached the gate.
    // Each passage uses up one ticket; tickets added before a thread arrives are kept for it.
    void pass()
    {
        entered++;
        pthread_mutex_lock(&mutex);
        while (!tickets)
            pthread_cond_wait(&cv, &mutex);
        tickets--;
        pthread_mutex_unlock(&mutex);
    }
    void open(int n)
    {
        pthread_mutex_lock(&mutex);
        tickets += n;
        // Wakes every waiter, since n may be more than one. Those that find no ticket left go back
        // to sleep in the loop in pass().
        pthread_cond_broadcast(&cv);
        pthread_mutex_unlock(&mutex);
    }
};

struct GatedJob {
    // Null for a job that runs straight through.
    Gate *gate;
    int value;
    std::atomic<int> *order; // next start number, shared by all jobs
    int started = -1;
};

void *gated_job(void *arg)
{
    GatedJob *job = (GatedJob *)arg;
    // The number is drawn before the gate, so it records the order in which jobs were taken up,
    // not the order in which they finished.
    job->started = (*job->order)++;
    if (job->gate)
        job->gate->pass();
    return (void *)(intptr_t)job->value;
}

TEST(ThreadPool, RunBlocksWhileEveryJobRecordIsInUse)
{
    vesk_threadpool_t *pool;
    ASSERT_EQ(vesk_threadpool_init(&pool, 2, nullptr, nullptr), 0);
    Gate gate;
    std::atomic<int> order{0};
    GatedJob a{ &gate, 11, &order }, b{ &gate, 22, &order }, c{ nullptr, 33, &order };
    vesk_threadpool_run(pool, gated_job, &a);
    vesk_threadpool_run(pool, gated_job, &b);
    std::atomic<bool> queued_c{false};
    std::thread caller([&] {
        vesk_threadpool_run(pool, gated_job, &c);
        queued_c = true;
    });
    // Both workers are now inside a and b, so neither job can finish before the gate opens.
    spin_until([&] { return gate.entered == 2; });
    let_others_run();
    EXPECT_FALSE(queued_c) << "run returned with no free job record";
    gate.open(2);
    // Only b is collected before the join, so the blocked run call has to get through while a's
    // result is still waiting to be fetched.
    EXPECT_EQ((intptr_t)vesk_threadpool_wait(pool, &b), 22);
    caller.join();
    EXPECT_TRUE(queued_c);
    EXPECT_EQ((intptr_t)vesk_threadpool_wait(pool, &c), 33);
    EXPECT_EQ((intptr_t)vesk_threadpool_wait(pool, &a), 11);
    vesk_threadpool_delete(pool);
}

TEST(ThreadPool, WorkersTakeTheOldestQueuedJob)
{
    // Workers are held in their start callback, so both jobs are queued before any is taken;
    // then one worker at a time is let through.
    static Gate start_gate;
    start_gate.tickets = 0;
    start_gate.entered = 0;
    vesk_threadpool_t *pool;
    ASSERT_EQ(vesk_threadpool_init(&pool, 2, [](void *g) { ((Gate *)g)->pass(); }, &start_gate), 0);
    std::atomic<int> order{0};
    GatedJob first{ nullptr, 1, &order }, second{ nullptr, 2, &order };
    vesk_threadpool_run(pool, gated_job, &first);
    vesk_threadpool_run(pool, gated_job, &second);
    start_gate.open(1);
    EXPECT_EQ((intptr_t)vesk_threadpool_wait(pool, &first), 1);
    start_gate.open(1);
    EXPECT_EQ((intptr_t)vesk_threadpool_wait(pool, &second), 2);
    // The start numbers are the real check. The first worker let through is free to run both jobs,
    // so the waits alone would also succeed if it took the second job first.
    EXPECT_EQ(first.started, 0);
    EXPECT_EQ(second.started, 1);
    vesk_threadpool_delete(pool);
}

TEST(ThreadPool, DeleteFreesQueuedJobsWithoutRunningThem)
{
    static Gate start_gate;
    start_gate.tickets = 0;
    vesk_threadpool_t *pool;
    ASSERT_EQ(vesk_threadpool_init(&pool, 1, [](void *g) { ((Gate *)g)->pass(); }, &start_gate), 0);
    std::atomic<int> order{0};
    GatedJob job{ nullptr, 5, &order };
    vesk_threadpool_run(pool, gated_job, &job);
    // Let the worker out of its start callback only once the exit flag is set.
    std::thread opener([pool] {
        for (;;) {
            pthread_mutex_lock(&pool->run.mutex);
            int exiting = pool->b_exit;
            pthread_mutex_unlock(&pool->run.mutex);
            if (exiting)
                break;
            std::this_thread::yield();
        }
        // The pool is not touched from here on: once the worker is let go, the delete call can
        // finish and the pool is gone.
        start_gate.open(1);
    });
    vesk_threadpool_delete(pool);
    opener.join();
    EXPECT_EQ(order, 0) << "a job left queued at delete was run";
}

} // namespace
