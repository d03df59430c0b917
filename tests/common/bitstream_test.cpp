// Bit writer, Exp-Golomb codes and NAL payload escaping.
#include "common/bitstream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// A word-aligned output area with a marked margin on both sides.
struct Buffer
{
    // The alignment lets a test choose the start position by offset: bytes + 16 is on a word
    // boundary, bytes + 19 is three bytes past one.
    alignas(16) uint8_t bytes[256];
    Buffer() { memset(bytes, 0xAA, sizeof(bytes)); }
};

// The writer's output as a string of '0'/'1', for the first nbits bits from start.
std::string bits_of(const uint8_t *start, int nbits)
{
    std::string s;
    // Bit 0 is the top bit of the first byte, the order in which the writer fills bytes, so 0xA0
    // reads as "10100000".
    for (int i = 0; i < nbits; i++)
        s += (start[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    return s;
}

// The bits 101 end up at the top of the byte with zeros below, 10100000 or 0xA0. Flushing moves p
// past the partly used byte, so p marks the end of the output.
TEST(BitWriter, WritesThreeBitsAndFlushesOneByte)
{
    Buffer b;
    vesk_bitwriter_t s;
    vesk_bitwriter_init(&s, b.bytes + 16, 100);
    vesk_bitwriter_write(&s, 3, 0x5);
    EXPECT_EQ(vesk_bitwriter_pos(&s), 3);
    vesk_bitwriter_flush(&s);
    EXPECT_EQ(b.bytes[16], 0xA0);
    EXPECT_EQ(s.p, b.bytes + 17);
    EXPECT_EQ(b.bytes[15], 0xAA); // nothing before the buffer changes
}

// The position is counted from the word boundary at bytes + 16, so starting three bytes later
// gives 24 before anything is written. Those three bytes share a word with the first output byte
// and must survive the flush.
TEST(BitWriter, UnalignedStartKeepsTheBytesBeforeIt)
{
    Buffer b;
    b.bytes[16] = 0x11;
    b.bytes[17] = 0x22;
    b.bytes[18] = 0x33;
    vesk_bitwriter_t s;
    vesk_bitwriter_init(&s, b.bytes + 19, 50);
    EXPECT_EQ(vesk_bitwriter_pos(&s), 24);
    vesk_bitwriter_write(&s, 8, 0xFF);
    vesk_bitwriter_flush(&s);
    EXPECT_EQ(b.bytes[16], 0x11);
    EXPECT_EQ(b.bytes[17], 0x22);
    EXPECT_EQ(b.bytes[18], 0x33);
    EXPECT_EQ(b.bytes[19], 0xFF);
    EXPECT_EQ(s.p, b.bytes + 20);
}

// Sequences of writes across word boundaries, full 32-bit writes included, against the bit
// string they must produce.
TEST(BitWriter, MixedWidthsAcrossWordsGiveTheExpectedBits)
{
    struct Write
    {
        int n;
        uint32_t v;
    };
    // A fixed seed makes each run use the same lead values.
    std::mt19937 rng(7);
    // The first write has lead bits and so shifts the fixed writes after it through each offset in
    // a 32-bit word; lead 32 comes back to offset 0 after one full word.
    for (int lead = 0; lead < 33; lead++) {
        std::vector<Write> writes;
        // The value is masked to its width, for example to 31 for 5 bits. Width 32 has its own
        // mask because shifting a 32-bit value by 32 is undefined, and lead 0 adds no write at
        // all.
        if (lead)
            writes.push_back({ lead, (uint32_t)(rng() & (lead == 32 ? 0xffffffffu : (1u << lead) - 1)) });
        writes.push_back({ 32, 0xDEADBEEF });
        writes.push_back({ 32, 0x00000001 });
        writes.push_back({ 1, 1 });
        writes.push_back({ 31, 0x40000001 });
        writes.push_back({ 32, 0x80000000 });
        std::string expect;
        int total = 0;
        for (auto &w : writes) {
            // The expected string is built from the write list itself, top bit first,
            // independently of the writer.
            for (int i = w.n - 1; i >= 0; i--)
                expect += (w.v >> i) & 1 ? '1' : '0';
            total += w.n;
        }
        // Padding to a whole byte makes the end pointer exactly total / 8. The fixed writes add up
        // to 128 bits, so lead 3 gives 131, padded with 5 zeros to 136 bits or 17 bytes.
        while (total % 8) {
            writes.push_back({ 1, 0 });
            expect += '0';
            total++;
        }

        Buffer b;
        vesk_bitwriter_t s;
        vesk_bitwriter_init(&s, b.bytes, 200);
        for (auto &w : writes)
            vesk_bitwriter_write(&s, w.n, w.v);
        EXPECT_EQ(vesk_bitwriter_pos(&s), total);
        vesk_bitwriter_flush(&s);
        EXPECT_EQ(s.p - b.bytes, total / 8) << "lead " << lead;
        EXPECT_EQ(bits_of(b.bytes, total), expect) << "lead " << lead;
    }
}

// The single leading 1 pushes the 32-bit value across a word boundary: 1 followed by 0001001 gives
// 0x89, and the last bit of 0x78 lands in the fifth byte. The 7 zeros round the total up to 40
// bits.
TEST(BitWriter, Write32IsHighHalfFirst)
{
    Buffer b;
    vesk_bitwriter_t s;
    vesk_bitwriter_init(&s, b.bytes, 100);
    vesk_bitwriter_write1(&s, 1);
    vesk_bitwriter_write32(&s, 0x12345678);
    vesk_bitwriter_write(&s, 7, 0);
    vesk_bitwriter_flush(&s);
    const uint8_t expect[] = { 0x89, 0x1A, 0x2B, 0x3C, 0x00 };
    EXPECT_EQ(memcmp(b.bytes, expect, 5), 0);
}

TEST(BitWriter, ExpGolombCodes)
{
    // An unsigned v is written as v + 1 in binary, after one zero for each bit below its top bit:
    // 4 becomes 5, 101, so 00101. Signed values are first mapped to unsigned, v > 0 to 2v - 1 and
    // the rest to -2v, so 2 becomes 3 and -2 becomes 4. Pairs such as 254 and 255 sit on both
    // sides of a length change, from 15 to 17 bits.
    struct Case
    {
        bool se;
        // 64 bits wide so that 4294967294 and the negative values fit in one column.
        int64_t v;
        const char *bits;
    } cases[] = {
        { false, 0, "1" },
        { false, 1, "010" },
        { false, 2, "011" },
        { false, 4, "00101" },
        { false, 7, "0001000" },
        { false, 254, "000000011111111" },
        { false, 255, "00000000100000000" },
        { false, 65534, "0000000000000001111111111111111" },
        { false, 65535, "000000000000000010000000000000000" },
        { false, 4294967294LL, "0000000000000000000000000000000" "11111111111111111111111111111111" },
        { true, 0, "1" },
        { true, 1, "010" },
        { true, -1, "011" },
        { true, 2, "00100" },
        { true, -2, "00101" },
        { true, -8, "000010001" },
        { true, 127, "000000011111110" },
        { true, -128, "00000000100000001" },
        { true, 32767, "0000000000000001111111111111110" },
        { true, -32767, "0000000000000001111111111111111" },
        { true, -32768, "000000000000000010000000000000001" },
        { true, 100000, "00000000000000000110000110101000000" },
    };
    for (auto &c : cases) {
        Buffer b;
        vesk_bitwriter_t s;
        vesk_bitwriter_init(&s, b.bytes, 100);
        if (c.se)
            vesk_bitwriter_write_se(&s, (int)c.v);
        else
            vesk_bitwriter_write_ue(&s, (uint32_t)c.v);
        int n = (int)strlen(c.bits);
        // Checked before the trailing bits are added, so this is the length of the code alone.
        EXPECT_EQ(vesk_bitwriter_pos(&s), n) << (c.se ? "se " : "ue ") << c.v;
        // Fills up the last byte before the flush; the comparison below stops after n bits and
        // ignores this padding.
        vesk_bitwriter_rbsp_trailing(&s);
        vesk_bitwriter_flush(&s);
        EXPECT_EQ(bits_of(b.bytes, n), c.bits) << (c.se ? "se " : "ue ") << c.v;
    }
}

// Both calls append a 1 and then zeros up to the byte boundary: after 3 bits the byte is 00010000.
// They differ when the position is already aligned: after 8 bits the trailing bits add a whole
// byte, 10000000, and vesk_bitwriter_align_one adds nothing.
TEST(BitWriter, TrailingBitsAndAlignment)
{
    for (int used = 0; used < 16; used++) {
        for (int align_one = 0; align_one < 2; align_one++) {
            Buffer b;
            vesk_bitwriter_t s;
            vesk_bitwriter_init(&s, b.bytes, 100);
            // Only zeros are written first, so the first 1 in the output is the one added by the
            // call under test.
            for (int i = 0; i < used; i++)
                vesk_bitwriter_write1(&s, 0);
            if (align_one)
                vesk_bitwriter_align_one(&s);
            else
                vesk_bitwriter_rbsp_trailing(&s);
            int pos = vesk_bitwriter_pos(&s);
            std::string expect(used, '0');
            if (!align_one || used % 8) {
                expect += '1';
                while (expect.size() % 8)
                    expect += '0';
            }
            EXPECT_EQ(pos, (int)expect.size()) << used << " " << align_one;
            vesk_bitwriter_flush(&s);
            EXPECT_EQ(bits_of(b.bytes, pos), expect);
        }
    }
}

// The flush after 16 bits leaves p in the middle of a word. Realigning takes the two bytes already
// there back into the writer, so the position is 16 again and the next 16 bits complete the word
// instead of replacing its start.
TEST(BitWriter, RealignResumesAfterAFlushMidWord)
{
    Buffer b;
    vesk_bitwriter_t s;
    vesk_bitwriter_init(&s, b.bytes, 100);
    vesk_bitwriter_write(&s, 8, 0x12);
    vesk_bitwriter_write(&s, 8, 0x34);
    vesk_bitwriter_flush(&s);
    vesk_bitwriter_realign(&s);
    EXPECT_EQ(vesk_bitwriter_pos(&s), 16);
    vesk_bitwriter_write(&s, 16, 0x5678);
    vesk_bitwriter_write(&s, 8, 0x9A);
    vesk_bitwriter_flush(&s);
    const uint8_t expect[] = { 0x12, 0x34, 0x56, 0x78, 0x9A };
    EXPECT_EQ(memcmp(b.bytes, expect, 5), 0);
    EXPECT_EQ(s.p, b.bytes + 5);
}

// ---- escaping ----

std::vector<uint8_t> escape(const std::vector<uint8_t> &in, size_t dst_offset = 0)
{
    // Escaping adds at most about one byte for every two input bytes, hence the 3/2, with 16 bytes
    // to spare for short inputs.
    std::vector<uint8_t> out(in.size() * 3 / 2 + 16 + dst_offset, 0xEE);
    // The returned pointer is one past the last byte written, and it alone gives the output
    // length.
    uint8_t *end = vesk_nal_escape(out.data() + dst_offset, in.data(), in.data() + in.size());
    return std::vector<uint8_t>(out.begin() + (long)dst_offset, out.begin() + (end - out.data()));
}

// A 03 goes in after two zeros when the next byte is 03 or less; 04 needs none. An inserted 03
// restarts the count, so five zeros become 00 00 03 00 00 03 00. An original 03 after two zeros is
// escaped as well, since a decoder would otherwise drop it.
TEST(NalEscape, KnownVectors)
{
    struct Case
    {
        std::vector<uint8_t> in, out;
    } cases[] = {
        { {}, {} },
        { { 0x00 }, { 0x00 } },
        { { 0x00, 0x00 }, { 0x00, 0x00 } },
        { { 0x00, 0x00, 0x00 }, { 0x00, 0x00, 0x03, 0x00 } },
        { { 0x00, 0x00, 0x00, 0x01 }, { 0x00, 0x00, 0x03, 0x00, 0x01 } },
        { { 0x00, 0x00, 0x01 }, { 0x00, 0x00, 0x03, 0x01 } },
        { { 0x00, 0x00, 0x02 }, { 0x00, 0x00, 0x03, 0x02 } },
        { { 0x00, 0x00, 0x03 }, { 0x00, 0x00, 0x03, 0x03 } },
        { { 0x00, 0x00, 0x04 }, { 0x00, 0x00, 0x04 } },
        { { 0x00, 0x00, 0x00, 0x00, 0x00 }, { 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00 } },
        { { 0x01, 0x00, 0x00, 0x00, 0x00 }, { 0x01, 0x00, 0x00, 0x03, 0x00, 0x00 } },
        // a trailing zero pair stays as it is
        { { 0x65, 0x00, 0x00 }, { 0x65, 0x00, 0x00 } },
        { { 0x00, 0x01, 0x00, 0x00, 0xFF }, { 0x00, 0x01, 0x00, 0x00, 0xFF } },
    };
    for (auto &c : cases)
        EXPECT_EQ(escape(c.in), c.out) << "input size " << c.in.size();
}

// Removal of emulation prevention as a decoder does it.
std::vector<uint8_t> unescape(const std::vector<uint8_t> &in)
{
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t b : in) {
        if (zeros >= 2 && b == 0x03) {
            // Restarting the count keeps a real 03 that follows an inserted one: 00 00 03 03
            // decodes to 00 00 03.
            zeros = 0;
            continue;
        }
        out.push_back(b);
        zeros = b ? 0 : zeros + 1;
    }
    return out;
}

// Every length 0..100 at every output alignment: the result decodes back to the input, holds
// no 00 00 00, 00 00 01 or 00 00 02, and stays within the 3/2 bound.
TEST(NalEscape, RoundTripsAtEveryLengthAndAlignment)
{
    std::mt19937 rng(1);
    for (int len = 0; len <= 100; len++) {
        for (size_t align = 0; align < 16; align++) {
            std::vector<uint8_t> in(len);
            for (auto &b : in) {
                // Five draws in eight give a zero, two a value from 0 to 3 and one an arbitrary
                // byte. Uniform random bytes would seldom contain the zero pairs that need
                // escaping.
                unsigned r = rng() % 8;
                b = r < 5 ? 0x00 : r < 7 ? (uint8_t)(rng() % 4) : (uint8_t)rng();
            }
            std::vector<uint8_t> out = escape(in, align);
            ASSERT_EQ(unescape(out), in) << "len " << len << " align " << align;
            ASSERT_LE(out.size(), in.size() * 3 / 2 + 1);
            // The round trip alone would miss a forgotten escape, because unescape passes 00 00 01
            // through unchanged. A third byte of 03 is allowed here, as that is the inserted one.
            for (size_t i = 2; i < out.size(); i++)
                ASSERT_FALSE(out[i - 2] == 0 && out[i - 1] == 0 && out[i] <= 2) << "len " << len << " at " << i;
        }
    }
}

TEST(NalEscape, InitFillsThePortableSlot)
{
    // Value-initialised, so the slot is null until the init call fills it.
    vesk_bitstream_functions_t pf{};
    vesk_nal_escape_init(0, &pf);
    EXPECT_EQ(pf.nal_escape, &vesk_nal_escape);
}

} // namespace
