// A stand-in for the front of a filter chain: hands out given pictures by frame number.
#ifndef VESK_TESTS_FILTERS_FEED_H
#define VESK_TESTS_FILTERS_FEED_H

#include <vector>

#include "filters/video.h"

namespace vesk_test {

// A stream of the colourspace and size, all else zero.
inline vesk_stream_info_t stream_info(int csp, int w, int h)
{
    vesk_stream_info_t info = {};
    info.i_csp = csp;
    info.i_width = w;
    info.i_height = h;
    return info;
}

struct Feed
{
    std::vector<vesk_input_picture_t> pics;
    std::vector<int> got, released;
    int destroyed = 0;

    static int get(vesk_filter_handle_t h, vesk_input_picture_t *pic, int n)
    {
        Feed *f = (Feed *)h;
        f->got.push_back(n);
        if (n < 0 || n >= (int)f->pics.size())
            return -1;
        *pic = f->pics[n];
        return 0;
    }
    static int release(vesk_filter_handle_t h, vesk_input_picture_t *, int n)
    {
        ((Feed *)h)->released.push_back(n);
        return 0;
    }
    static void destroy(vesk_filter_handle_t h) { ((Feed *)h)->destroyed++; }

    // The chain's handle and head as a filter's init sees them.
    vesk_filter_handle_t handle = this;
    vesk_video_filter_t head = {"feed", nullptr, nullptr, get, release, destroy, nullptr};

    // Sets up a filter in front of the feed; its init's result.
    int init(vesk_video_filter_t &filter, vesk_stream_info_t *info, vesk_param_t *param, const char *opts)
    {
        return filter.init(&handle, &head, info, param, (char *)opts);
    }
};

}  // namespace vesk_test

#endif
