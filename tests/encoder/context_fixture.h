// Shared by the header tests: an encoder context with captured log lines, and a bit reader.
#ifndef VESK_TESTS_ENCODER_CONTEXT_FIXTURE_H
#define VESK_TESTS_ENCODER_CONTEXT_FIXTURE_H

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/common.h"

// Gives a test a default-initialised encoder whose log callback appends formatted lines to a
// vector, and a reader that walks finished bytes one bit at a time. A test adjusts the parameters
// through p(), works on h, then looks for an exact line with logged() or prints everything with
// all_log(). The reader's ue(), se() and trailing_ok() all draw from u(), so they share one
// position and one sticky overrun flag.
struct LogLine
{
    int level;
    std::string text;
};

struct Context
{
    std::unique_ptr<vesk_encoder_t> h = std::make_unique<vesk_encoder_t>();
    std::vector<LogLine> log;

    static void capture(void *priv, int level, const char *fmt, va_list arg)
    {
        // Longer messages are cut to 1023 characters.
        char buf[1024];
        vsnprintf(buf, sizeof(buf), fmt, arg);
        static_cast<Context *>(priv)->log.push_back({ level, buf });
    }

    explicit Context(int width = 640, int height = 480)
    {
        vesk_param_default(&h->param);
        h->param.width = width;
        h->param.height = height;
        h->param.log_callback = capture;
        h->param.log_private = this;
        h->param.log = VESK_LOG_DEBUG;
    }
    // log_private holds this object's address; deleting the copy also suppresses moves, which
    // would leave it stale.
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    vesk_param_t &p() { return h->param; }

    bool logged(int level, const std::string &text) const
    {
        for (auto &l : log)
            if (l.level == level && l.text == text)
                return true;
        return false;
    }
    std::string all_log() const
    {
        std::string s;
        for (auto &l : log)
            s += std::to_string(l.level) + ": " + l.text;
        return s;
    }
};

// Reads an RBSP bit by bit, as a decoder would.
struct BitReader
{
    const uint8_t *p;
    size_t size;
    size_t pos = 0;
    bool overrun = false;

    BitReader(const uint8_t *data, size_t n) : p(data), size(n) {}

    uint32_t u(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++) {
            if (pos >= size * 8) {
                overrun = true;
                return v;
            }
            // Most significant bit first: pos 10 reads bit 5 of byte 1.
            v = (v << 1) | ((p[pos / 8] >> (7 - pos % 8)) & 1);
            pos++;
        }
        return v;
    }
    uint32_t ue()
    {
        int zeros = 0;
        // Past the end u(1) returns 0, so only the overrun test stops this loop.
        while (!u(1) && !overrun)
            zeros++;
        if (zeros > 31) {
            overrun = true;
            return 0;
        }
        // Bits 00101: two zeros, then 3 + 1 = 4.
        return zeros ? ((1u << zeros) - 1 + u(zeros)) : 0;
    }
    int se()
    {
        uint32_t k = ue();
        // Codes 1, 2, 3, 4 map to 1, -1, 2, -2.
        return k & 1 ? (int)((k + 1) / 2) : -(int)(k / 2);
    }
    // rbsp_trailing_bits: a 1, then zeros up to the byte end, and nothing after.
    bool trailing_ok()
    {
        if (u(1) != 1)
            return false;
        while (pos % 8)
            if (u(1))
                return false;
        return pos == size * 8 && !overrun;
    }
};

#endif
