// NAL units: raw payloads, the NAL array and packing.
#include "encoder/nal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/base.h"
#include "context_fixture.h"

namespace {

// A context with a payload buffer, a NAL array of `nals` records and the portable escaping.
struct NalContext : Context
{
    // `annexb` selects what precedes each packed unit: 1 gives start codes, 0 a four-byte size.
    // `nals` is only the starting capacity, since adding units can enlarge the array.
    explicit NalContext(int nals = 4, int annexb = 1)
    {
        h->thread[0] = h.get();
        h->param.annexb = annexb;
        h->out.i_bitstream = 4096;
        h->out.p_bitstream = (uint8_t *)vesk_malloc(h->out.i_bitstream);
        vesk_bitwriter_init(&h->out.bs, h->out.p_bitstream, h->out.i_bitstream);
        h->out.nal = (vesk_nal_t *)vesk_malloc(nals * (int)sizeof(vesk_nal_t));
        h->out.i_nals_allocated = nals;
        vesk_nal_escape_init(0, &h->bitstream_functions);
    }
    // Runs before the base part is destroyed, so `h` is still valid here. The pointers are read
    // from the context because growth may have replaced the array or the packed buffer.
    ~NalContext()
    {
        vesk_free(h->out.p_bitstream);
        vesk_free(h->out.nal);
        vesk_free(h->out.nal_buffer);
    }

    // Records one whole unit and returns the status of closing it, 0 on success. The flush comes
    // before the end call so that bits still held by the writer count towards the payload.
    int add(int type, int priority, const std::vector<uint8_t> &bytes)
    {
        vesk_nal_start(h.get(), type, priority);
        for (uint8_t b : bytes)
            vesk_bitwriter_write(&h->out.bs, 8, b);
        vesk_bitwriter_flush(&h->out.bs);
        return vesk_nal_end(h.get());
    }

    // Call this only after packing, when unit 0 points into the packed buffer and the units lie
    // back to back. `total` counts from unit 0, so after packing in steps it must be the sum of
    // the steps.
    std::vector<uint8_t> packed(int total) const
    {
        const uint8_t *start = h->out.nal[0].p_payload;
        return std::vector<uint8_t>(start, start + total);
    }
};

TEST(Nal, HeaderCallPacksLongStartCodesForParameterSets)
{
    NalContext c;
    ASSERT_EQ(c.add(VESK_NAL_SPS, VESK_NAL_PRIORITY_HIGHEST, { 0x64, 0x00, 0x00, 0x01 }), 0);
    ASSERT_EQ(c.add(VESK_NAL_PPS, VESK_NAL_PRIORITY_HIGHEST, { 0xEB }), 0);
    ASSERT_EQ(c.add(VESK_NAL_SEI, VESK_NAL_PRIORITY_DISPOSABLE, { 0x05, 0x00 }), 0);
    EXPECT_EQ(c.h->out.nal[0].i_payload, 4);
    int total = vesk_encoder_encapsulate_nals(c.h.get(), 0);
    // The header byte is priority * 32 + type, so 3 and 7 give 0x67. The SPS bytes 00 00 01 would
    // read as a start code, hence the 0x03 put before the 01.
    std::vector<uint8_t> expect = { 0, 0, 0, 1, 0x67, 0x64, 0x00, 0x00, 0x03, 0x01,
                                    0, 0, 0, 1, 0x68, 0xEB,
                                    0, 0, 1, 0x06, 0x05, 0x00 };
    ASSERT_EQ(total, (int)expect.size());
    EXPECT_EQ(c.packed(total), expect);
    // Packing rewrites the size to cover the whole unit: 4 start code bytes, 1 header byte and 5
    // escaped bytes.
    EXPECT_EQ(c.h->out.nal[0].i_payload, 10);
    EXPECT_EQ(c.h->out.nal[1].p_payload, c.h->out.nal[0].p_payload + 10);
    EXPECT_EQ(c.h->out.nal[2].b_long_startcode, 0);
}

TEST(Nal, FirstUnitOfACallIsLongAndOthersShort)
{
    NalContext c;
    c.add(VESK_NAL_AUD, 0, { 0x10 });
    c.add(VESK_NAL_SLICE, 2, { 0x88 });
    c.add(VESK_NAL_SLICE, 2, { 0x99 });
    int total = vesk_encoder_encapsulate_nals(c.h.get(), 0);
    std::vector<uint8_t> expect = { 0, 0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x41, 0x88, 0, 0, 1, 0x41, 0x99 };
    EXPECT_EQ(c.packed(total), expect);
}

TEST(Nal, SizePrefixWithoutAnnexB)
{
    NalContext c(4, 0);
    c.add(VESK_NAL_AUD, 0, { 0x30 });
    c.add(VESK_NAL_SLICE_IDR, 3, { 0x00, 0x00, 0x00 });
    int total = vesk_encoder_encapsulate_nals(c.h.get(), 0);
    // The size is big-endian and counts header and escaped payload but not itself: three zeros
    // become four bytes, plus the header makes 5.
    std::vector<uint8_t> expect = { 0, 0, 0, 2, 0x09, 0x30, 0, 0, 0, 5, 0x65, 0x00, 0x00, 0x03, 0x00 };
    EXPECT_EQ(c.packed(total), expect);
}

// Packing from a later index appends behind the units already packed; when the buffer must
// grow, the earlier units move with their bytes.
TEST(Nal, PackingInTwoStepsGrowsTheBufferAndMovesEarlierUnits)
{
    NalContext c;
    c.add(VESK_NAL_SEI, 0, std::vector<uint8_t>(10, 0x11));
    int first = vesk_encoder_encapsulate_nals(c.h.get(), 0);
    // 4 start code bytes, 1 header byte and 10 payload bytes, none needing an escape.
    ASSERT_EQ(first, 15);
    std::vector<uint8_t> before = c.packed(first);
    uint8_t *old_buffer = c.h->out.nal_buffer;

    // Zeros are the worst case for escaping: a 0x03 goes in after each pair that another zero
    // follows, adding nearly half the payload size.
    c.add(VESK_NAL_SLICE, 2, std::vector<uint8_t>(1000, 0x00));
    int second = vesk_encoder_encapsulate_nals(c.h.get(), 1);
    ASSERT_GT(second, 1000);
    EXPECT_NE(c.h->out.nal_buffer, old_buffer);
    EXPECT_EQ(c.h->out.nal[0].p_payload, c.h->out.nal_buffer);
    EXPECT_EQ(c.h->out.nal[1].p_payload, c.h->out.nal_buffer + first);
    std::vector<uint8_t> all = c.packed(first + second);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), all.begin()));
    // Unit 1 gets the short code although it is the first one this call packs.
    EXPECT_EQ(all[first + 2], 0x01);  // short start code
    EXPECT_EQ(all[first + 3], 0x41);
    EXPECT_LE(first + second + VESK_NAL_ESCAPE_SLACK, c.h->out.nal_buffer_size);
}

TEST(Nal, ArrayDoublesAndKeepsEarlierRecords)
{
    NalContext c(3);
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(c.add(VESK_NAL_SLICE, 2, { (uint8_t)(0x80 + i) }), 0);
    EXPECT_EQ(c.h->out.i_nal, 40);
    // Doubling from 3 gives 6, 12, 24 and then 48, the first capacity that holds 40.
    EXPECT_EQ(c.h->out.i_nals_allocated, 48);
    for (int i = 0; i < 40; i++) {
        EXPECT_EQ(c.h->out.nal[i].i_payload, 1);
        EXPECT_EQ(c.h->out.nal[i].p_payload[0], 0x80 + i);
    }
}

// Kept at namespace scope because the callback is a plain function and cannot capture; the test
// clears it before use.
std::vector<int> callback_sizes;
void record_nal(vesk_encoder_t *, vesk_nal_t *nal) { callback_sizes.push_back(nal->i_payload); }

TEST(Nal, CallbackReceivesRawUnitsAndNothingIsPacked)
{
    NalContext c;
    callback_sizes.clear();
    c.h->param.nal_callback = record_nal;
    c.add(VESK_NAL_SLICE, 2, { 1, 2, 3 });
    c.add(VESK_NAL_SLICE, 2, { 4, 5 });
    // The total is the sum of the raw sizes, 3 + 2, with no start code or header bytes.
    EXPECT_EQ(vesk_encoder_encapsulate_nals(c.h.get(), 0), 5);
    EXPECT_EQ(callback_sizes, (std::vector<int>{ 3, 2 }));
    EXPECT_EQ(c.h->out.nal_buffer, nullptr);
}

} // namespace
