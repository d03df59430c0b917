// A stand-in input module for the wrapper inputs: frames 0..frames-1 whose first luma byte is
// the frame number, with frames that end the input or are damaged, and a record of the reads.
#ifndef VESK_TESTS_INPUT_STUB_INPUT_H
#define VESK_TESTS_INPUT_STUB_INPUT_H

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "input/input.h"

namespace vesk_test {

struct StubInput
{
    int frames = 10;
    std::set<int> missing;   // reading these fails as at the end of the input
    std::set<int> damaged;   // reading these fails and marks the input damaged
    int closed = 0;

    struct Read { int frame; std::thread::id thread; };
    std::vector<Read> reads;  // the worker of the read-ahead input adds to it too
    std::mutex lock;

    static int read(vesk_input_picture_t *pic, vesk_input_handle_t handle, int n)
    {
        StubInput *s = (StubInput *)handle;
        {
            std::lock_guard<std::mutex> g(s->lock);
            s->reads.push_back({n, std::this_thread::get_id()});
        }
        if (s->damaged.count(n)) {
            vesk_frontend_input_failed = 1;
            return -1;
        }
        if (n < 0 || n >= s->frames || s->missing.count(n))
            return -1;
        pic->p_plane[0][0] = (uint8_t)n;
        pic->i_pts = 1000 + n;  // what a wrapper must replace or keep
        return 0;
    }
    static int close(vesk_input_handle_t handle)
    {
        ((StubInput *)handle)->closed++;
        return 0;
    }

    std::vector<Read> taken_reads()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<Read> r = reads;
        reads.clear();
        return r;
    }

    const vesk_input_t table = {nullptr, vesk_input_picture_alloc, read, nullptr, vesk_input_picture_clean, close};

    // A stream of 16x16 I420 frames at 25 fps.
    vesk_stream_info_t info(int frame_count) const
    {
        vesk_stream_info_t i = {};
        i.i_csp = VESK_CSP_I420;
        i.i_width = i.i_height = 16;
        i.i_fps_num = 25;
        i.i_fps_den = 1;
        i.i_frame_count = frame_count;
        i.b_thread_safe = 1;
        return i;
    }
};

}  // namespace vesk_test

#endif
