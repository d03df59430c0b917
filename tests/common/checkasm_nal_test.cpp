// The kernel checker on the NAL escaping table: payloads of every length 0..300, random with
// many zeros or built around every short pattern of zeros and small bytes (at the blocks'
// boundaries too), at source and output offsets 0..15 and against the guard pages, the whole
// output buffer compared (a kernel writes nothing past what it returns) with the result pointer.
#include <gtest/gtest.h>

#include "common/bitstream.h"
#include "tests/common/checkasm.h"

namespace {

using namespace vesk_check;
using table_t = vesk_bitstream_functions_t;

constexpr int MAX_LENGTH = 300;

// The payload (at src, `length` bytes) escaped by both routines into outputs at the same offset
// of two buffers filled alike; false (with a report) when the bytes or the results differ.
class escape_check_t
{
public:
    escape_check_t(const std::string &name, vesk_nal_escape_t ref, vesk_nal_escape_t tst)
        : name_(name), ref_(ref), tst_(tst), in_(2 * MAX_LENGTH + 64)
    {
        catch_faults();
    }

    // The payload's memory: it may be placed anywhere in the guarded input.
    uint8_t *input() const { return in_.begin(); }
    size_t input_size() const { return in_.size(); }

    bool run(const uint8_t *src, int length, int out_offset, const char *what)
    {
        uint8_t want[OUT], got[OUT];
        memset(want, 0xa5, OUT);
        memset(got, 0xa5, OUT);
        const uint8_t *end = src + length;
        const intptr_t ref_end = ref_(want + out_offset, src, end) - want;
        snprintf(fault_note(), 512, "kernel checker: %s faulted on %s, length %d, payload at %ld\n", name_.c_str(),
                 what, length, (long)(src - in_.begin()));
        const intptr_t tst_end = tst_(got + out_offset, src, end) - got;
        fault_note()[0] = 0;
        if (ref_end == tst_end && !memcmp(want, got, OUT))
            return true;
        size_t first = 0;
        while (first < OUT && want[first] == got[first])
            first++;
        ADD_FAILURE() << name_ << " on " << what << ", length " << length << ", payload at "
                      << src - in_.begin() << ", output at " << out_offset << ": ends " << ref_end - out_offset << " vs "
                      << tst_end - out_offset << ", first differing output byte " << (long)first - out_offset;
        return false;
    }

private:
    static constexpr size_t OUT = 16 + MAX_LENGTH * 3 / 2 + 64;
    std::string name_;
    vesk_nal_escape_t ref_, tst_;
    guarded_t in_;
};

bool check_escape(const std::string &name, vesk_nal_escape_t ref, vesk_nal_escape_t tst)
{
    escape_check_t check(name, ref, tst);
    Rng rng;
    std::vector<uint8_t> payload(MAX_LENGTH);
    uint8_t *mem = check.input();
    const size_t size = check.input_size();
    // Random payloads of every length, from all zeros to rare zeros, in the middle of the input at
    // offsets 0..15 and against both guard pages.
    static const char *densities[] = {"all zeros", "mostly zeros", "zeros and small bytes", "rare zeros"};
    for (int length = 0; length <= MAX_LENGTH; length++)
        for (int d = 0; d < 4; d++)
        {
            for (uint8_t &b : payload)
            {
                const uint32_t r = rng.next() % 8;
                b = (uint8_t)(d == 0 ? 0 : d == 1 ? (r < 6 ? 0 : r) : d == 2 ? (r < 3 ? 0 : r < 6 ? r - 2 : rng.next()) : (r ? rng.next() | 4 : 0));
            }
            uint8_t *places[3] = {mem + 64 + (length * 7 + d) % 16, mem + size - length, mem};
            for (uint8_t *src : places)
            {
                memcpy(src, payload.data(), (size_t)length);
                if (!check.run(src, length, (length * 3 + d * 5) % 16, densities[d]))
                    return false;
            }
        }
    // Every 7-byte window over 0, 1, 3 and 4 (every run of zeros up to 7 with what follows it),
    // at positions that straddle the 16- and 32-byte blocks, in a payload that escapes nowhere
    // else; the payload ends at the guard page.
    const int length = 64;
    uint8_t *src = mem + size - length;
    for (int at : {0, 2, 13, 14, 15, 16, 17, 29, 30, 31, 32, 33, 45, 46, 47, 57})
        for (int w = 0; w < 1 << 14; w++)
        {
            for (int i = 0; i < length; i++)
                src[i] = (uint8_t)(0x80 | i);
            static const uint8_t alphabet[4] = {0, 1, 3, 4};
            for (int k = 0; k < 7; k++)
                src[at + k] = alphabet[w >> (2 * k) & 3];
            if (!check.run(src, length, w % 16, "a window of zeros and small bytes"))
                return false;
        }
    return true;
}

TEST(Checkasm, NalKernelsEqualPortable)
{
    static const table_t probe{};
    const slot_t<table_t> escape{"nal_escape", offset_of(probe, probe.nal_escape),
                                 [](const table_t &portable, const table_t &tested) {
                                     return check_escape("nal_escape", portable.nal_escape, tested.nal_escape);
                                 }};
    check_family<table_t>({"nal", vesk_nal_escape_init, {escape},
                           {{CPU_MMX2, CPU_MMX, {"nal_escape"}}, {CPU_SSE2 | VESK_CPU_SSE2_FAST, CPU_SSE2, {"nal_escape"}}}});
}

} // namespace
