// The CABAC coder against the standard's own encoding process (bit by bit, with outstanding
// bits) and decoding process, both written out here from clauses 9.3.4 and 9.3.3.2.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "common/cabac.h"

namespace {

// Table 9-44 and 9-45 by pStateIdx, recovered from the coder's stored numbering so that the
// reference engines below work in the standard's own terms (pStateIdx, valMPS).
int range_tab_lps(int p_state, int q) { return vesk_cabac_range_lps[63 - p_state][q]; }
// Goes through the coder's own table as if valMPS were 0, so bin 0 is the MPS step and bin 1 the
// LPS step. From p_state 62 the stored state is 2; an MPS leads to 2 again (p_state 62) and an LPS
// to 50, which is p_state 38. The final shift drops the stored MPS bit, so a caller must flip
// val_mps itself when an LPS arrives at p_state 0.
int trans_idx(int p_state, bool mps)
{
    int stored = 2 * (63 - p_state); // valMPS 0
    int next = vesk_cabac_transition[stored][mps ? 0 : 1];
    return 63 - (next >> 1);
}

// The coder packs the same pair into one number, 2 * (63 - p_state) + val_mps; the initial-state
// test below compares the two forms.
struct ref_context
{
    int p_state;
    int val_mps;
};

// Clause 9.3.1.1.
ref_context ref_init(int m, int n, int qp)
{
    // The clip to 1..126 keeps p_state within 0..62. With m = -6, n = 93 and qp 26, -156 >> 4
    // rounds down to -10, so pre is 83, giving p_state 19 with valMPS 1.
    int pre = std::min(std::max(((m * qp) >> 4) + n, 1), 126);
    return pre <= 63 ? ref_context{63 - pre, 0} : ref_context{pre - 64, 1};
}

// Clause 9.3.4: PutBit with outstanding bits, one bit at a time.
struct ref_encoder
{
    std::vector<int> bits;
    int low = 0, range = 510, outstanding = 0;
    // Set until the first settled bit of a stretch has been dropped. The interval starts below
    // 512, so that bit is a 0 that carries nothing, and the decoder does not expect it.
    bool first = true;
    long shifts = 0;

    // Leaves bits alone, so a restart after PCM data goes on appending to the same stream.
    void init() { low = 0; range = 510; outstanding = 0; first = true; }
    // Settles one bit and with it the bits that were waiting on it, which all take the opposite
    // value: with two outstanding, b = 1 gives 1 0 0 and b = 0 gives 0 1 1.
    void put_bit(int b)
    {
        if (first)
            first = false;
        else
            bits.push_back(b);
        for (; outstanding > 0; outstanding--)
            bits.push_back(1 - b);
    }
    // Doubles the interval until range is back at 256 or more, disposing of one bit of low per
    // step. Both halves of the coder's interval arithmetic rely on range being in 256..510 when a
    // bin starts.
    void renorm()
    {
        while (range < 256)
        {
            if (low < 256)
                put_bit(0);
            else if (low >= 512)
            {
                low -= 512;
                put_bit(1);
            }
            else
            {
                // With low in 256..511 the bit is not settled yet. Taking 256 off and counting one
                // outstanding bit leaves its value to the next call of put_bit.
                low -= 256;
                outstanding++;
            }
            range <<= 1;
            low <<= 1;
            shifts++;
        }
    }
    void decision(ref_context &c, int bin)
    {
        // Range is 256..510 here, so range >> 6 is 4..7 and the mask turns it into the column
        // 0..3; a range of 510 picks column 3.
        int lps = range_tab_lps(c.p_state, (range >> 6) & 3);
        range -= lps;
        if (bin != c.val_mps)
        {
            // The MPS owns the lower part of the interval and the LPS the upper part, so low moves
            // up by the already reduced range before range shrinks to the LPS width.
            low += range;
            range = lps;
            // The test must come before the transition, because trans_idx returns the new p_state
            // without the change of MPS.
            if (c.p_state == 0)
                c.val_mps = 1 - c.val_mps;
            c.p_state = trans_idx(c.p_state, false);
        }
        else
            c.p_state = trans_idx(c.p_state, true);
        renorm();
    }
    // An equiprobable bin would halve range; doubling low instead keeps range unchanged and needs
    // no renormalisation. The limits are therefore twice those in renorm, 512 and 1024 in place of
    // 256 and 512.
    void bypass(int bin)
    {
        low <<= 1;
        shifts++;
        if (bin)
            low += range;
        if (low >= 1024)
        {
            put_bit(1);
            low -= 1024;
        }
        else if (low < 512)
            put_bit(0);
        else
        {
            low -= 512;
            outstanding++;
        }
    }
    // Clause 9.3.2.3, suffix of UEGk.
    void ueg(int k, int v)
    {
        // The unary part: each 1 takes 2^k off the value and raises k. For k = 0 and v = 5 it
        // sends 1 (v = 4, k = 1) and 1 (v = 2, k = 2), then a 0 and the two bits 1 0, five bins in
        // all.
        while (v >= (1 << k))
        {
            bypass(1);
            v -= 1 << k;
            k++;
        }
        bypass(0);
        while (k--)
            bypass((v >> k) & 1);
    }
    void terminate(int bin)
    {
        // Two units at the top of the interval are set aside for the terminating 1. A 0 keeps the
        // rest, which is at least 254, so it costs at most one shift.
        range -= 2;
        if (bin)
        {
            low += range;
            // A range of 2 makes renorm shift seven times, up to 256. After that the top two bits
            // of low are written, followed by the stop bit. The first of the two goes through
            // put_bit so that outstanding bits are released before anything else is appended.
            range = 2;
            renorm();
            put_bit((low >> 9) & 1);
            bits.push_back((low >> 8) & 1);
            bits.push_back(1);
            while (bits.size() % 8)
                bits.push_back(0); // rbsp_alignment_zero_bit / pcm_alignment_zero_bit
        }
        else
            renorm();
    }
    void raw_byte(int b)
    {
        for (int i = 7; i >= 0; i--)
            bits.push_back((b >> i) & 1);
    }
    std::vector<uint8_t> bytes() const
    {
        // Whole bytes only: the division would drop a partial byte, so this is called after
        // terminate(1) has padded the stream.
        std::vector<uint8_t> out(bits.size() / 8);
        for (size_t i = 0; i < out.size(); i++)
            for (int j = 0; j < 8; j++)
                out[i] = (uint8_t)(out[i] << 1 | bits[8 * i + j]);
        return out;
    }
};

// Clause 9.3.3.2.
struct ref_decoder
{
    // Held by reference, so the byte vector has to outlive the decoder.
    const std::vector<uint8_t> &data;
    size_t pos = 0; // in bits
    int range = 0, offset = 0;

    explicit ref_decoder(const std::vector<uint8_t> &d) : data(d) {}
    int read_bit()
    {
        // Past the end of the data zeros are returned, yet pos still advances, so the final
        // comparison of pos with the stream length reveals any overrun.
        int b = pos < 8 * data.size() ? (data[pos / 8] >> (7 - pos % 8)) & 1 : 0;
        pos++;
        return b;
    }
    void init()
    {
        range = 510;
        offset = 0;
        // Nine bits match the width of range. offset is the code's distance from the bottom of the
        // interval and has to stay below range between bins.
        for (int i = 0; i < 9; i++)
            offset = offset << 1 | read_bit();
    }
    void renorm()
    {
        while (range < 256)
        {
            range <<= 1;
            offset = offset << 1 | read_bit();
        }
    }
    int decision(ref_context &c)
    {
        int lps = range_tab_lps(c.p_state, (range >> 6) & 3);
        range -= lps;
        int bin;
        // The encoder put the LPS above the reduced range, so an offset that reaches it means LPS.
        // Subtracting range makes offset relative to the new interval.
        if (offset >= range)
        {
            bin = 1 - c.val_mps;
            offset -= range;
            range = lps;
            if (c.p_state == 0)
                c.val_mps = 1 - c.val_mps;
            c.p_state = trans_idx(c.p_state, false);
        }
        else
        {
            bin = c.val_mps;
            c.p_state = trans_idx(c.p_state, true);
        }
        renorm();
        return bin;
    }
    int bypass()
    {
        // Mirrors the encoder's bypass: offset is doubled while range stays, and the subtraction
        // below brings offset back under range.
        offset = offset << 1 | read_bit();
        if (offset >= range)
        {
            offset -= range;
            return 1;
        }
        return 0;
    }
    int terminate()
    {
        range -= 2;
        // No renormalisation follows a terminating 1, because the nine bits held in offset already
        // end at the stop bit. The encoder's flush yields seven shifted bits, two bits of low and
        // the stop bit; the first settled bit of a stretch is dropped, which makes up for the
        // tenth.
        if (offset >= range)
            return 1;
        renorm();
        return 0;
    }
    int ueg(int k)
    {
        int v = 0;
        // Reverses the encoder's suffix: for k = 0 the bins 1 1 0 1 0 give 1 + 2 from the unary
        // part and 2 from the two remaining bits, so 5.
        while (bypass())
        {
            v += 1 << k;
            k++;
        }
        while (k--)
            v += bypass() << k;
        return v;
    }
    // After a terminating 1: the last bit read was the stop bit; the rest of the byte is zero.
    bool aligned_after_stop()
    {
        // Looks back at the bit already consumed, then reads on to the byte boundary. On success
        // pos is byte aligned, which the PCM reads and the following init depend on.
        if (pos == 0 || ((data[(pos - 1) / 8] >> (7 - (pos - 1) % 8)) & 1) != 1)
            return false;
        while (pos % 8)
            if (read_bit())
                return false;
        return true;
    }
};

enum op_kind { OP_DECISION, OP_BYPASS, OP_TERMINAL, OP_UEG, OP_PCM };
// One syntax step for both encoders and the decoder. A decision uses ctx and bin, a bypass bin
// only bin, a suffix k and value, a PCM step pcm; fields that a kind does not use stay zero or
// empty.
struct op
{
    op_kind kind;
    int ctx, bin, k, value;
    std::vector<uint8_t> pcm;
};

// A slice's worth of random syntax: decisions on random contexts with skewed bins (so that states
// move towards both ends), bypass bins, terminal zeros, Exp-Golomb suffixes and PCM interruptions.
std::vector<op> random_ops(std::mt19937 &rng, int count)
{
    std::vector<op> ops;
    std::uniform_int_distribution<int> kind(0, 99), ctx(0, VESK_CABAC_CONTEXT_COUNT - 1);
    std::vector<double> bias(VESK_CABAC_CONTEXT_COUNT);
    // About half the contexts get a strong skew of 0.03 and the rest are even, so both highly
    // adapted and hardly adapted states occur.
    for (auto &b : bias)
        b = std::uniform_real_distribution<double>(0, 1)(rng) < 0.5 ? 0.03 : 0.5;
    for (int i = 0; i < count; i++)
    {
        int r = kind(rng);
        op o{};
        if (r < 70)
        {
            o.kind = OP_DECISION;
            // Yields contexts 0..39 for even r and 400..439 for odd r: a draw of 85 with r = 7
            // becomes 5 + 400 = 405.
            o.ctx = ctx(rng) % 40 + (r & 1) * 400; // few contexts, so they adapt
            // Odd contexts have their bins inverted, so a skewed one leans towards 1 instead of 0
            // and both values of valMPS are exercised.
            o.bin = std::bernoulli_distribution(bias[o.ctx])(rng) ^ (o.ctx & 1);
        }
        else if (r < 88)
        {
            o.kind = OP_BYPASS;
            o.bin = rng() & 1;
        }
        else if (r < 94)
            o.kind = OP_TERMINAL;
        else if (r < 99)
        {
            o.kind = OP_UEG;
            o.k = (rng() & 1) ? 3 : 0;
            // Drawing the bit length first spreads the values over all sizes; a plain uniform draw
            // would give hardly any short codes. Length 0 gives the value 0.
            int magnitude = rng() % 16;
            o.value = (int)(rng() % (1u << magnitude));
            if (o.value >= 65535)
                o.value = 65534;
        }
        else
        {
            o.kind = OP_PCM;
            o.pcm.resize(1 + rng() % 5);
            for (auto &b : o.pcm)
                b = (uint8_t)rng();
        }
        ops.push_back(o);
    }
    return ops;
}

struct slice_setup
{
    int slice_type, qp, model;
};

// Returns a pointer to the (m, n) rows: [i][0] is m and [i][1] is n. The model has no effect for
// slice type 2.
const int8_t (*init_table(const slice_setup &s))[2]
{
    return s.slice_type == 2 ? vesk_cabac_context_init_i : vesk_cabac_context_init_pb[s.model];
}

// Produces the expected bytes for encode_vesk. The contexts are set up once and keep adapting
// across PCM steps; only the arithmetic engine restarts there.
std::vector<uint8_t> encode_reference(const slice_setup &s, const std::vector<op> &ops)
{
    ref_encoder e;
    std::vector<ref_context> ctx(VESK_CABAC_CONTEXT_COUNT);
    for (int i = 0; i < VESK_CABAC_CONTEXT_COUNT; i++)
        ctx[i] = ref_init(init_table(s)[i][0], init_table(s)[i][1], s.qp);
    for (const op &o : ops)
        switch (o.kind)
        {
        case OP_DECISION: e.decision(ctx[o.ctx], o.bin); break;
        case OP_BYPASS: e.bypass(o.bin); break;
        case OP_TERMINAL: e.terminate(0); break;
        case OP_UEG: e.ueg(o.k, o.value); break;
        case OP_PCM:
            e.terminate(1);
            for (uint8_t b : o.pcm)
                e.raw_byte(b);
            e.init();
            break;
        }
    e.terminate(1);
    return e.bytes();
}

struct coded
{
    std::vector<uint8_t> bytes;
    std::vector<size_t> starts; // offset of each arithmetic-coded stretch
    // Cleared when a step moves the bit position by anything but the shifts predicted for it.
    bool pos_ok = true;
};

// Runs the same steps through the coder under test, predicting before each one how many bits the
// position must advance. The caller supplies cb so that it can read b_overflow afterwards. PCM
// bytes are copied here without a bounds check, so capacity must have room for them.
coded encode_vesk(const slice_setup &s, const std::vector<op> &ops, size_t capacity, vesk_cabac_t *cb)
{
    coded out;
    out.bytes.assign(capacity, 0);
    vesk_cabac_context_init(cb, s.slice_type, s.qp, s.model);
    vesk_cabac_coder_start(cb, out.bytes.data(), out.bytes.data() + capacity);
    out.starts.push_back(0);
    for (const op &o : ops)
    {
        int before = vesk_cabac_pos(cb);
        int expected = 0;
        switch (o.kind)
        {
        case OP_DECISION:
        {
            // Range and state are read before the call because encoding changes both. State 3 is
            // table row 1 with MPS 1; at range 300 the column is 0 and the LPS width 6, so bin 0
            // predicts six shifts (6 to 384) and bin 1 none (294).
            int range = cb->i_range, s0 = cb->state[o.ctx];
            int lps = vesk_cabac_range_lps[s0 >> 1][(range >> 6) - 4];
            int r = o.bin != (s0 & 1) ? lps : range - lps;
            while (r < 256)
                r <<= 1, expected++;
            vesk_cabac_encode_decision(cb, o.ctx, o.bin);
            break;
        }
        case OP_BYPASS:
            expected = 1;
            vesk_cabac_encode_bypass(cb, o.bin);
            break;
        case OP_TERMINAL:
            // One shift if taking 2 off drops range below 256, which happens for 256 and 257 only.
            expected = cb->i_range - 2 < 256;
            vesk_cabac_encode_terminal(cb);
            break;
        case OP_UEG:
        {
            // x has n + 1 bits. The unary part with its closing 0 takes n - k + 1 bins and the
            // remainder n. For k = 0 and value 5, x is 6 and n is 2, giving the same five bins as
            // the reference.
            int x = o.value + (1 << o.k);
            int n = 31 - __builtin_clz((unsigned)x);
            expected = 2 * n + 1 - o.k;
            vesk_cabac_encode_ueg_bypass(cb, o.k, o.value);
            break;
        }
        case OP_PCM:
            // The flush ends the stretch on a byte boundary, which lets the payload be copied
            // straight to cb->p. The reset must follow the copy, since the next stretch starts at
            // the pointer as it then stands.
            vesk_cabac_coder_flush(nullptr, cb);
            std::memcpy(cb->p, o.pcm.data(), o.pcm.size());
            cb->p += o.pcm.size();
            vesk_cabac_coder_reset(cb);
            out.starts.push_back((size_t)(cb->p - cb->p_start));
            // Goes to the next step of the loop and so skips the position check, as no shift count
            // is predicted for a flush and restart.
            continue;
        }
        if (vesk_cabac_pos(cb) - before != expected)
            out.pos_ok = false;
    }
    vesk_cabac_coder_flush(nullptr, cb);
    out.bytes.resize((size_t)(cb->p - cb->p_start));
    return out;
}

const slice_setup kSetups[] = {
    {2, 26, 0}, {2, 0, 0}, {2, 51, 0}, {0, 26, 0}, {0, 10, 1}, {1, 40, 2}, {1, 51, 1}, {0, 3, 2},
};

TEST(CabacCoder, MatchesTheStandardEncoderByteForByteAndDecodesBack)
{
    std::mt19937 rng(1234);
    for (const slice_setup &s : kSetups)
        for (int round = 0; round < 6; round++)
        {
            SCOPED_TRACE(testing::Message() << "type " << s.slice_type << " qp " << s.qp << " idc " << s.model << " round " << round);
            // The generator runs on across setups and rounds, so each round sees new steps, from
            // 3000 up to 13000 of them, while the fixed seed makes a failure repeatable.
            std::vector<op> ops = random_ops(rng, 3000 + round * 2000);
            vesk_cabac_t cb;
            coded got = encode_vesk(s, ops, 1 << 16, &cb);
            EXPECT_FALSE(cb.b_overflow);
            EXPECT_TRUE(got.pos_ok) << "bit position did not advance by the bins' renormalisation shifts";
            // A mismatch ends the test here, since decoding differing bytes would only add
            // follow-up failures.
            ASSERT_EQ(got.bytes, encode_reference(s, ops));
            for (size_t start : got.starts)
            {
                if (start < got.bytes.size())
                {
                    // The decoder's first nine bits must be below the starting range of 510. A
                    // first byte of 0xff would make them 510 or 511 whatever the ninth bit is.
                    EXPECT_NE(got.bytes[start], 0xff) << "first byte of a coded stretch at " << start;
                }
            }

            // Decode with the standard's decoder: every bin, every PCM byte, the stop bit and the
            // zero alignment must come back, and nothing may follow.
            ref_decoder d(got.bytes);
            std::vector<ref_context> ctx(VESK_CABAC_CONTEXT_COUNT);
            for (int i = 0; i < VESK_CABAC_CONTEXT_COUNT; i++)
                ctx[i] = ref_init(init_table(s)[i][0], init_table(s)[i][1], s.qp);
            d.init();
            for (size_t i = 0; i < ops.size(); i++)
            {
                const op &o = ops[i];
                switch (o.kind)
                {
                case OP_DECISION: ASSERT_EQ(d.decision(ctx[o.ctx]), o.bin) << "op " << i; break;
                case OP_BYPASS: ASSERT_EQ(d.bypass(), o.bin) << "op " << i; break;
                case OP_TERMINAL: ASSERT_EQ(d.terminate(), 0) << "op " << i; break;
                case OP_UEG: ASSERT_EQ(d.ueg(o.k), o.value) << "op " << i; break;
                case OP_PCM:
                    ASSERT_EQ(d.terminate(), 1) << "op " << i;
                    ASSERT_TRUE(d.aligned_after_stop()) << "op " << i;
                    for (uint8_t b : o.pcm)
                    {
                        int v = 0;
                        for (int j = 0; j < 8; j++)
                            v = v << 1 | d.read_bit();
                        ASSERT_EQ(v, b) << "op " << i;
                    }
                    // Reads nine fresh bits from the byte after the payload; ctx is left as it is,
                    // matching both encoders.
                    d.init();
                    break;
                }
            }
            ASSERT_EQ(d.terminate(), 1);
            ASSERT_TRUE(d.aligned_after_stop());
            // Holds only if the decoder consumed the stream to its last bit: trailing bytes would
            // leave pos short and reading too far would push it beyond.
            EXPECT_EQ(d.pos, 8 * got.bytes.size());
        }
}

// Every way into the flush: from each queue fill, the stop bit ends the code and only zero bits follow.
TEST(CabacCoder, FlushFromEveryQueueFillGivesStopBitAndZeroAlignment)
{
    // Each bypass bin moves the position by exactly one bit, so 0 to 23 of them bring the flush to
    // every bit alignment three times over.
    for (int bypass_bins = 0; bypass_bins < 24; bypass_bins++)
        for (int pattern = 0; pattern < 2; pattern++)
        {
            std::vector<op> ops;
            // Pattern 0 gives the bins 1 0 0 1 and so on, pattern 1 gives 0 1 0 0 1, so the flush
            // also meets different contents of low.
            for (int i = 0; i < bypass_bins; i++)
                ops.push_back(op{OP_BYPASS, 0, (i * 5 + pattern) % 3 == 0, 0, 0, {}});
            slice_setup s{2, 26, 0};
            vesk_cabac_t cb;
            coded got = encode_vesk(s, ops, 64, &cb);
            ASSERT_EQ(got.bytes, encode_reference(s, ops)) << bypass_bins << " bins";
            ASSERT_FALSE(got.bytes.empty());
            uint8_t last = got.bytes.back();
            // At most seven alignment zeros follow the stop bit, so it lies in the last byte and
            // that byte cannot be zero.
            EXPECT_NE(last, 0) << "the final byte holds the stop bit";
        }
}

// Sets the coder's fields by hand to reach a case that random data seldom gives: bytes of 0xff
// held back because a later carry could still change them.
TEST(CabacCoder, CarryIntoHeldBackBytes)
{
    struct
    {
        int carry;
        std::vector<uint8_t> expected;
    } cases[] = {
        {0, {0x12, 0xff, 0xff, 0x34}},
        {1, {0x13, 0x00, 0x00, 0x34}},
    };
    for (auto &c : cases)
    {
        uint8_t buf[8] = {0x12};
        vesk_cabac_t cb{};
        vesk_cabac_coder_start(&cb, buf, buf + sizeof buf);
        // Makes 0x12 the last byte already written, the one a carry has to reach.
        cb.p = buf + 1;
        cb.i_bytes_outstanding = 2;
        cb.i_queue = 0;
        // Bits 10 to 17 hold the next byte, 0x34, and bit 18 the carry. With the carry set, 0x12
        // becomes 0x13 and the two held 0xff bytes wrap to 0x00; without it they go out unchanged.
        // The low ten bits, 0x155, must survive the call.
        cb.i_low = (c.carry << 8 | 0x34) << 10 | 0x155; // register bits stay behind
        vesk_cabac_put_byte(&cb);
        EXPECT_EQ(std::vector<uint8_t>(buf, cb.p), c.expected);
        EXPECT_EQ(cb.i_bytes_outstanding, 0);
        EXPECT_EQ(cb.i_queue, -8);
        EXPECT_EQ(cb.i_low, 0x155);
    }
}

TEST(CabacCoder, StopsAtTheEndOfItsBufferAndFlagsOverflow)
{
    std::mt19937 rng(99);
    std::vector<op> ops = random_ops(rng, 4000);
    // PCM payloads are copied by the test and not by the coder, so they would say nothing about
    // the coder's own end check.
    ops.erase(std::remove_if(ops.begin(), ops.end(), [](const op &o) { return o.kind == OP_PCM; }), ops.end());
    slice_setup s{0, 30, 0};
    vesk_cabac_t cb;
    coded full = encode_vesk(s, ops, 1 << 16, &cb);
    ASSERT_FALSE(cb.b_overflow);
    ASSERT_GT(full.bytes.size(), 100u);

    // Covers no room at all, a single byte, a stop in mid-stream, and a buffer just one byte
    // short, where the overflow comes only at the very end.
    for (size_t capacity : {size_t(0), size_t(1), size_t(37), full.bytes.size() - 1})
    {
        // Guard bytes on both sides of the buffer the coder is given.
        std::vector<uint8_t> mem(16 + capacity + 64, 0xa5);
        uint8_t *start = mem.data() + 16;
        // cb still holds the adapted states and pointers of the previous run, so both calls are
        // needed for each capacity.
        vesk_cabac_context_init(&cb, s.slice_type, s.qp, s.model);
        vesk_cabac_coder_start(&cb, start, start + capacity);
        for (const op &o : ops)
            switch (o.kind)
            {
            case OP_DECISION: vesk_cabac_encode_decision(&cb, o.ctx, o.bin); break;
            case OP_BYPASS: vesk_cabac_encode_bypass(&cb, o.bin); break;
            case OP_TERMINAL: vesk_cabac_encode_terminal(&cb); break;
            case OP_UEG: vesk_cabac_encode_ueg_bypass(&cb, o.k, o.value); break;
            case OP_PCM: break;
            }
        // The flush writes bytes too, so it has to respect the end of the buffer and leave the
        // overflow flag set.
        vesk_cabac_coder_flush(nullptr, &cb);
        EXPECT_TRUE(cb.b_overflow) << capacity;
        EXPECT_LE(cb.p, start + capacity);
        for (size_t i = 0; i < mem.size(); i++)
        {
            if (i < 16 || i >= 16 + capacity)
            {
                ASSERT_EQ(mem[i], 0xa5) << "guard byte " << i << " written, capacity " << capacity;
            }
        }
        size_t written = (size_t)(cb.p - start);
        // What was written before the end is the start of the full code, except that the last
        // written byte may still lack a carry that belonged to bytes that were dropped.
        if (written > 1)
        {
            EXPECT_TRUE(std::equal(start, start + written - 1, full.bytes.begin())) << capacity;
        }
    }
}

TEST(CabacContexts, InitialStatesFollowTheStandardFormula)
{
    const slice_setup setups[] = {{2, 0, 0}, {2, 26, 0}, {2, 51, 0}, {0, 0, 0}, {0, 22, 0},
                                  {1, 33, 1}, {0, 51, 1}, {1, 12, 2}, {0, 45, 2}};
    for (const slice_setup &s : setups)
    {
        vesk_cabac_t cb;
        vesk_cabac_context_init(&cb, s.slice_type, s.qp, s.model);
        for (int i = 0; i < VESK_CABAC_CONTEXT_COUNT; i++)
        {
            ref_context r = ref_init(init_table(s)[i][0], init_table(s)[i][1], s.qp);
            ASSERT_EQ(cb.state[i], 2 * (63 - r.p_state) + r.val_mps)
                << "ctxIdx " << i << " type " << s.slice_type << " qp " << s.qp << " idc " << s.model;
        }
    }
}

// pre at or below 0 gives state 2, pre at 127 or above gives state 3: both ends are clipped.
TEST(CabacContexts, ClippedEnds)
{
    // Counts the clipped contexts so that the test cannot pass merely because no context reached
    // an end.
    int low_seen = 0, high_seen = 0;
    for (int model = 0; model < 3; model++)
        for (int qp : {0, 51})
        {
            vesk_cabac_t cb;
            vesk_cabac_context_init(&cb, 0, qp, model);
            for (int i = 0; i < VESK_CABAC_CONTEXT_COUNT; i++)
            {
                // The same formula as ref_init but without the clip. Clipped to 1 it gives p_state
                // 62 with valMPS 0, state 2; clipped to 126 it gives p_state 62 with valMPS 1,
                // state 3.
                int pre = ((vesk_cabac_context_init_pb[model][i][0] * qp) >> 4) + vesk_cabac_context_init_pb[model][i][1];
                if (pre <= 0)
                {
                    EXPECT_EQ(cb.state[i], 2) << i;
                    low_seen++;
                }
                if (pre >= 127)
                {
                    EXPECT_EQ(cb.state[i], 3) << i;
                    high_seen++;
                }
            }
        }
    EXPECT_GT(low_seen, 0);
    EXPECT_GT(high_seen, 0);
}

// Contexts that no I slice codes, and the terminating context, carry no (m, n).
TEST(CabacContexts, UnusedEntriesAreZero)
{
    for (int i = 11; i <= 59; i++)
        EXPECT_TRUE(vesk_cabac_context_init_i[i][0] == 0 && vesk_cabac_context_init_i[i][1] == 0) << i;
    EXPECT_TRUE(vesk_cabac_context_init_i[276][0] == 0 && vesk_cabac_context_init_i[276][1] == 0);
    for (int model = 0; model < 3; model++)
    {
        EXPECT_TRUE(vesk_cabac_context_init_pb[model][276][0] == 0 && vesk_cabac_context_init_pb[model][276][1] == 0);
        // The ctxIdx 0..10 and 60..69 rows are common to all slice types.
        for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69})
            EXPECT_TRUE(vesk_cabac_context_init_pb[model][i][0] == vesk_cabac_context_init_i[i][0] &&
                        vesk_cabac_context_init_pb[model][i][1] == vesk_cabac_context_init_i[i][1]) << i;
    }
}


// Rows of the 8x8 residual contexts (frame and field) and the field residual contexts, above all
// those of cabac_init_idc 1, once copied from other rows: a decoder initialised from the standard's
// tables desyncs on the first 8x8 block of such a slice.
TEST(CabacContexts, PinnedRowsOfTheResidualTables)
{
    struct row
    {
        int idc; // -1: I slices
        int ctx, m, n;
    };
    const row rows[] = {
        {-1, 277, -6, 93},  {-1, 436, -14, 106}, {-1, 459, 14, 67},
        {0, 277, -13, 106}, {0, 338, 14, 11},    {0, 436, -5, 85},  {0, 459, 42, 62},
        {1, 399, 25, 32},   {1, 416, 2, 59},     {1, 417, 17, -10}, {1, 425, 47, 57},  {1, 426, -5, 71},
        {1, 435, -7, 82},   {1, 436, -3, 81},    {1, 450, 2, 58},   {1, 451, 17, -10}, {1, 459, 47, 57},
        {2, 338, 17, -13},  {2, 436, -3, 78},    {2, 459, 20, 64},
    };
    for (const row &r : rows)
    {
        const int8_t *e = r.idc < 0 ? vesk_cabac_context_init_i[r.ctx] : vesk_cabac_context_init_pb[r.idc][r.ctx];
        EXPECT_EQ((int)e[0], r.m) << "idc " << r.idc << " ctxIdx " << r.ctx;
        EXPECT_EQ((int)e[1], r.n) << "idc " << r.idc << " ctxIdx " << r.ctx;
    }
}

// A block of rows pasted from elsewhere shows as a run of equal rows at a fixed offset. Beyond the
// shared rows below 70, the standard's tables have three such runs only; any other run of five or
// more rows is a copy fault.
TEST(CabacContexts, NoRowBlockRepeatsElsewhere)
{
    auto column = [](int c) { return c == 0 ? vesk_cabac_context_init_i : vesk_cabac_context_init_pb[c - 1]; };
    struct run
    {
        int col_a, start_a, col_b, start_b, length;
    };
    // idc 0 field 8x8 significance = idc 1 frame; idc 1 field 8x8 last = frame; idc 2 field 8x8 = frame.
    const run legitimate[] = {{1, 436, 2, 402, 15}, {2, 451, 2, 417, 9}, {3, 436, 3, 402, 24}};
    // True when both rows lie equally far into one of the listed runs. Both orders are tried:
    // within column 2 the search meets row 417 before row 451, while the run is listed with 451
    // first.
    auto covered = [&](int ca, int ia, int cb, int ib) {
        for (const run &r : legitimate)
            for (int swap = 0; swap < 2; swap++)
            {
                int c0 = swap ? cb : ca, i0 = swap ? ib : ia, c1 = swap ? ca : cb, i1 = swap ? ia : ib;
                if (c0 == r.col_a && c1 == r.col_b && i0 - r.start_a == i1 - r.start_b && i0 >= r.start_a &&
                    i0 < r.start_a + r.length)
                    return true;
            }
        return false;
    };
    // Compares each pair of columns at each offset, so a copied block shows up whatever distance
    // it was moved.
    for (int ca = 0; ca < 4; ca++)
        for (int cb = ca; cb < 4; cb++)
            for (int off = -(VESK_CABAC_CONTEXT_COUNT - 1); off < VESK_CABAC_CONTEXT_COUNT; off++)
            {
                if (ca == cb && off <= 0)
                    continue; // same column: each offset once, and never a row against itself
                int length = 0;
                for (int i = 70; i < VESK_CABAC_CONTEXT_COUNT; i++)
                {
                    int j = i + off;
                    const int8_t *a = column(ca)[i];
                    // Rows of (0, 0) do not count as equal, because unused entries would otherwise
                    // form long runs. A row of a listed run also ends the current count.
                    bool same = j >= 70 && j < VESK_CABAC_CONTEXT_COUNT && a[0] == column(cb)[j][0] &&
                                a[1] == column(cb)[j][1] && (a[0] | a[1]) != 0 && !covered(ca, i, cb, j);
                    length = same ? length + 1 : 0;
                    // Testing for exactly 5 reports a longer run once. At that point i is the
                    // fifth row, so i - 4 is the first.
                    if (length == 5) // reported once per run
                        ADD_FAILURE() << "columns " << ca << "/" << cb << " rows from ctxIdx " << i - 4 << " equal rows from "
                                      << j - 4;
                }
            }
}
TEST(CabacTables, EntropyAndTransitions)
{
    // Entry i: cost of the MPS (even i) or LPS (odd i) of pStateIdx 63 - (i >> 1), with the cost in
    // bits rounded to four decimals before scaling to 1/256 bit.
    for (int i = 0; i < 128; i++)
    {
        // LPS probability falls geometrically from 0.5 at pStateIdx 0 to 0.01875 at 63. Entry 1
        // costs 5.7370 bits, which times 256 is 1468.67 and rounds to 1469.
        double p_lps = 0.5 * std::pow(0.01875 / 0.5, (63 - (i >> 1)) / 63.0);
        double c = -std::log2(i & 1 ? p_lps : 1 - p_lps);
        c = std::floor(c * 10000 + 0.5) / 10000;
        EXPECT_EQ(vesk_cabac_entropy[i], (int)std::floor(256 * c + 0.5)) << i;
    }
    EXPECT_EQ(vesk_cabac_entropy[0], 7);
    EXPECT_EQ(vesk_cabac_entropy[1], 1469);
    EXPECT_EQ(vesk_cabac_entropy[123], 295);
    EXPECT_EQ(vesk_cabac_entropy[126], 256);
    EXPECT_EQ(vesk_cabac_entropy[127], 256);

    // Each triple is a state, its successor on bin 0 and its successor on bin 1. From 126, which
    // is pStateIdx 0 with MPS 0, bin 1 leads to 127: the probability stays and the MPS flips.
    const int transitions[][3] = {{2, 2, 50}, {126, 124, 127}, {127, 126, 125}, {0, 0, 0}, {1, 1, 1}};
    for (auto &t : transitions)
    {
        EXPECT_EQ(vesk_cabac_transition[t[0]][0], t[1]) << t[0];
        EXPECT_EQ(vesk_cabac_transition[t[0]][1], t[2]) << t[0];
    }
    const uint8_t rows[][4] = {{2, 2, 2, 2}, {6, 7, 8, 9}};
    EXPECT_EQ(0, std::memcmp(vesk_cabac_range_lps[0], rows[0], 4));
    EXPECT_EQ(0, std::memcmp(vesk_cabac_range_lps[1], rows[1], 4));
    const uint8_t last[4] = {128, 176, 208, 240};
    EXPECT_EQ(0, std::memcmp(vesk_cabac_range_lps[63], last, 4));
    // Every range that a bin can leave (6..510) is lifted back into 256..511.
    for (int r = 6; r < 512; r++)
    {
        // The table is indexed by range / 8, so eight neighbouring ranges share a shift. The
        // lowest entry works for 6 and 7, which a shift of 6 takes to 384 and 448, but that shift
        // would leave 2 to 5 too small; hence the loop starts at 6.
        int shift = vesk_cabac_renorm_shift[r >> 3];
        EXPECT_GE(r << shift, 256) << r;
        EXPECT_LT(r << shift, 512) << r;
    }
}

// The costs that counting copies add match what the coder really spends on the same bins.
TEST(CabacCounting, EntropyCostsMatchCodedBits)
{
    std::mt19937 rng(7);
    for (double p_one : {0.02, 0.2, 0.5, 0.9})
    {
        std::vector<uint8_t> buf(1 << 20);
        vesk_cabac_t cb;
        vesk_cabac_context_init(&cb, 0, 28, 0);
        vesk_cabac_coder_start(&cb, buf.data(), buf.data() + buf.size());
        // Copied after the context set-up so that both start from the same states; from here on,
        // count only adds costs and never writes bytes.
        vesk_cabac_t count = cb;
        count.i_bits_q8 = 0;
        int start = vesk_cabac_pos(&cb);
        std::bernoulli_distribution one(p_one);
        for (int i = 0; i < 200000; i++)
        {
            int ctx = 227 + (i & 7);
            int bin = one(rng);
            vesk_cabac_encode_decision(&cb, ctx, bin);
            // The lowest state bit is the MPS, so the XOR gives an even index, the MPS cost, when
            // bin matches it and an odd one, the LPS cost, otherwise: state 3 with bin 1 reads
            // entry 2, with bin 0 entry 3. The cost has to be read before the state moves on.
            count.i_bits_q8 += vesk_cabac_entropy[count.state[ctx] ^ bin];
            count.state[ctx] = vesk_cabac_transition[count.state[ctx]][bin];
            if (i % 97 == 0)
            {
                vesk_cabac_encode_bypass(&cb, bin);
                // A bypass bin costs exactly one bit, which is 256 in units of 1/256 bit, and
                // touches no context.
                count.i_bits_q8 += 256;
            }
        }
        ASSERT_EQ(0, std::memcmp(count.state, cb.state, sizeof cb.state)) << "counting moves states as coding does";
        double coded_bits = vesk_cabac_pos(&cb) - start;
        double counted_bits = count.i_bits_q8 / 256.0;
        // The table is rounded and the coder's ranges are quantised, so the totals need only agree
        // within one percent over the 200000 decisions.
        EXPECT_NEAR(counted_bits / coded_bits, 1.0, 0.01) << "p(1) " << p_one;
    }
}

} // namespace
