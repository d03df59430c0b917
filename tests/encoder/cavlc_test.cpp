// CAVLC writer: residual blocks decoded back with an independent reader built from the
// standard's code tables, level escapes, and the counting twins against the writer.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/dct.h"
#include "common/macroblock.h"
#include "common/mvpred.h"
#include "common/predict.h"
#include "common/quant.h"
#include "encoder/cavlc.h"
#include "tests/common/mb_fixture.h"
#include "tests/common/media_frame.h"
#include "tests/encoder/context_fixture.h"

namespace {

// ---- the decoder side, from the standard's tables as bit strings ----

// coeff_token per nC range: [total coefficients][trailing ones].
const char *const token_nc0[17][4] = {
    {"1"},
    {"000101", "01"},
    {"00000111", "000100", "001"},
    {"000000111", "00000110", "0000101", "00011"},
    {"0000000111", "000000110", "00000101", "000011"},
    {"00000000111", "0000000110", "000000101", "0000100"},
    {"0000000001111", "00000000110", "0000000101", "00000100"},
    {"0000000001011", "0000000001110", "00000000101", "000000100"},
    {"0000000001000", "0000000001010", "0000000001101", "0000000100"},
    {"00000000001111", "00000000001110", "0000000001001", "00000000100"},
    {"00000000001011", "00000000001010", "00000000001101", "0000000001100"},
    {"000000000001111", "000000000001110", "00000000001001", "00000000001100"},
    {"000000000001011", "000000000001010", "000000000001101", "00000000001000"},
    {"0000000000001111", "000000000000001", "000000000001001", "000000000001100"},
    {"0000000000001011", "0000000000001110", "0000000000001101", "000000000001000"},
    {"0000000000000111", "0000000000001010", "0000000000001001", "0000000000001100"},
    {"0000000000000100", "0000000000000110", "0000000000000101", "0000000000001000"},
};
// A row with fewer than four strings leaves the remaining pointers null. A null marks a pair that
// cannot occur, trailing ones above the total, and Reader::vlc steps over it.
const char *const token_nc2[17][4] = {
    {"11"},
    {"001011", "10"},
    {"000111", "00111", "011"},
    {"0000111", "001010", "001001", "0101"},
    {"00000111", "000110", "000101", "0100"},
    {"00000100", "0000110", "0000101", "00110"},
    {"000000111", "00000110", "00000101", "001000"},
    {"00000001111", "000000110", "000000101", "000100"},
    {"00000001011", "00000001110", "00000001101", "0000100"},
    {"000000001111", "00000001010", "00000001001", "000000100"},
    {"000000001011", "000000001110", "000000001101", "00000001100"},
    {"000000001000", "000000001010", "000000001001", "00000001000"},
    {"0000000001111", "0000000001110", "0000000001101", "000000001100"},
    {"0000000001011", "0000000001010", "0000000001001", "0000000001100"},
    {"0000000000111", "00000000001011", "0000000000110", "0000000001000"},
    {"00000000001001", "00000000001000", "00000000001010", "0000000000001"},
    {"00000000000111", "00000000000110", "00000000000101", "00000000000100"},
};
const char *const token_nc4[17][4] = {
    {"1111"},
    {"001111", "1110"},
    {"001011", "01111", "1101"},
    {"001000", "01100", "01110", "1100"},
    {"0001111", "01010", "01011", "1011"},
    {"0001011", "01000", "01001", "1010"},
    {"0001001", "001110", "001101", "1001"},
    {"0001000", "001010", "001001", "1000"},
    {"00001111", "0001110", "0001101", "01101"},
    {"00001011", "00001110", "0001010", "001100"},
    {"000001111", "00001010", "00001101", "0001100"},
    {"000001011", "000001110", "00001001", "00001100"},
    {"000001000", "000001010", "000001101", "00001000"},
    {"0000001101", "000000111", "000001001", "000001100"},
    {"0000001001", "0000001100", "0000001011", "0000001010"},
    {"0000000101", "0000001000", "0000000111", "0000000110"},
    {"0000000001", "0000000100", "0000000011", "0000000010"},
};
// Only five rows, because a chroma DC block holds at most four levels. A single trailing one takes
// the one-bit code "1", which is shorter than the "01" of an empty block.
const char *const token_dc[5][4] = {
    {"01"},
    {"000111", "1"},
    {"000100", "000110", "001"},
    {"000011", "0000011", "0000010", "000101"},
    {"000010", "00000011", "00000010", "0000000"},
};
// total_zeros of 4x4 blocks by total coefficients 1..15, and of chroma DC by 1..3.
const std::vector<std::vector<std::string>> total_zeros_4x4 = {
    {"1", "011", "010", "0011", "0010", "00011", "00010", "000011", "000010", "0000011", "0000010", "00000011", "00000010", "000000011", "000000010", "000000001"},
    {"111", "110", "101", "100", "011", "0101", "0100", "0011", "0010", "00011", "00010", "000011", "000010", "000001", "000000"},
    {"0101", "111", "110", "101", "0100", "0011", "100", "011", "0010", "00011", "00010", "000001", "00001", "000000"},
    {"00011", "111", "0101", "0100", "110", "101", "100", "0011", "011", "0010", "00010", "00001", "00000"},
    {"0101", "0100", "0011", "111", "110", "101", "100", "011", "0010", "00001", "0001", "00000"},
    {"000001", "00001", "111", "110", "101", "100", "011", "010", "0001", "001", "000000"},
    {"000001", "00001", "101", "100", "011", "11", "010", "0001", "001", "000000"},
    {"000001", "0001", "00001", "011", "11", "10", "010", "001", "000000"},
    {"000001", "000000", "0001", "11", "10", "001", "01", "00001"},
    {"00001", "00000", "001", "11", "10", "01", "0001"},
    {"0000", "0001", "001", "010", "1", "011"},
    {"0000", "0001", "01", "1", "001"},
    {"000", "001", "1", "01"},
    {"00", "01", "1"},
    {"0", "1"},
};
// Row index is the total minus one and column index is the number of zeros. A full block of four
// has no row because no total_zeros is sent for it.
const std::vector<std::vector<std::string>> total_zeros_dc = {
    {"1", "01", "001", "000"},
    {"1", "01", "00"},
    {"1", "0"},
};
// run_before by zeros left 1..6 and above 6.
const std::vector<std::vector<std::string>> run_before_tab = {
    {"1", "0"},
    {"1", "01", "00"},
    {"11", "10", "01", "00"},
    {"11", "10", "01", "001", "000"},
    {"11", "10", "011", "010", "001", "000"},
    {"11", "000", "001", "011", "010", "101", "100"},
    {"111", "110", "101", "100", "011", "010", "001", "0001", "00001", "000001", "0000001", "00000001", "000000001", "0000000001", "00000000001"},
};
// coded_block_pattern by code number: intra 4x4/8x8, inter.
const int cbp_intra_of_code[48] = {47, 31, 15, 0, 23, 27, 29, 30, 7, 11, 13, 14, 39, 43, 45, 46,
                                   16, 3, 5, 10, 12, 19, 21, 26, 28, 35, 37, 42, 44, 1, 2, 4,
                                   8, 17, 18, 20, 24, 6, 9, 22, 25, 32, 33, 34, 36, 40, 38, 41};
// A pattern is chroma * 16 + luma, so code 12 gives 47 = 2 * 16 + 15: chroma DC and AC plus the
// four luma quarters. The writer's table goes the other way, from pattern to code.
const int cbp_inter_of_code[48] = {0, 16, 1, 2, 4, 8, 32, 3, 5, 10, 12, 15, 47, 7, 11, 13,
                                   14, 6, 9, 31, 35, 37, 42, 44, 33, 34, 36, 40, 39, 43, 45, 46,
                                   17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41};

// Reads bits from the most significant end of each byte over memory it does not own. Errors are
// not thrown: they collect in bad, so a caller can decode a whole block or macroblock and test the
// flag once at the end.
struct Reader
{
    const uint8_t *p;
    // Length in bits, not bytes. The tests compare pos with it after decoding, which catches a
    // writer that emits too much as well as one that emits too little.
    size_t bits;
    size_t pos = 0;
    // Sticky: set by a read past the end, by a code that matches nothing or by a coefficient
    // outside its block, and not cleared by the reader's own methods.
    bool bad = false;

    int bit()
    {
        // Past the end the result is 0 and pos stays put. A loop that waits for a 1 bit would
        // therefore never finish unless it also looks at bad.
        if (pos >= bits) {
            bad = true;
            return 0;
        }
        int b = (p[pos / 8] >> (7 - pos % 8)) & 1;
        pos++;
        return b;
    }
    uint32_t u(int n)
    {
        uint32_t v = 0;
        while (n--)
            v = v << 1 | (uint32_t)bit();
        return v;
    }
    // Unsigned Exp-Golomb: the loop consumes the leading zeros and the 1 after them, then as many
    // more bits are read. "00101" has two zeros, so the value is 4 - 1 + 1 = 4.
    uint32_t ue()
    {
        int zeros = 0;
        while (!bit() && !bad)
            zeros++;
        return (1u << zeros) - 1 + u(zeros);
    }
    // Maps the unsigned code to alternating signs: 1, 2, 3, 4 become 1, -1, 2, -2, and 0 stays 0.
    int se()
    {
        uint32_t k = ue();
        return k & 1 ? (int)((k + 1) / 2) : -(int)(k / 2);
    }
    // Index of the code in the list that the next bits spell (the lists are prefix-free).
    template <typename F>
    int vlc(int n, F code_of)
    {
        std::string s;
        // Compares before it reads, so strings of 0 to 16 bits are tried, and 16 is the longest
        // code in the tables. No bit beyond a matching code is consumed, which the next syntax
        // element depends on.
        for (int len = 0; len < 17 && !bad; len++) {
            for (int i = 0; i < n; i++)
                if (code_of(i) && s == code_of(i))
                    return i;
            s += (char)('0' + bit());
        }
        bad = true;
        return -1;
    }
};

// Decodes one residual_block_cavlc of max_coeff levels; nc_class 4 is chroma DC.
std::vector<int> decode_residual(Reader &r, int nc_class, int max_coeff)
{
    std::vector<int> coeff(max_coeff, 0);
    int total = 0, trailing = 0;
    // Class 3 uses a fixed six-bit token: total minus one in the upper four bits, trailing ones in
    // the lower two. The value 3 would mean one coefficient with three trailing ones, which is
    // impossible, so it stands for the empty block.
    if (nc_class == 3) {
        uint32_t v = r.u(6);
        if (v == 3)
            return coeff;
        total = (int)(v >> 2) + 1;
        trailing = v & 3;
    } else {
        const char *const(*tab)[4] = nc_class == 0 ? token_nc0 : nc_class == 1 ? token_nc2 : nc_class == 2 ? token_nc4 : token_dc;
        int n = nc_class == 4 ? 5 : 17;
        // The two-dimensional table is searched as one list with index 4 * total + trailing, and
        // the match is split again below. Pairs with more trailing ones than coefficients, or
        // beyond the last row, give null and cannot match.
        int k = r.vlc(4 * n, [&](int i) { return (i & 3) <= i / 4 && i / 4 < n ? tab[i / 4][i & 3] : nullptr; });
        if (k < 0)
            return coeff;
        total = k / 4;
        trailing = k & 3;
    }
    if (!total)
        return coeff;
    std::vector<int> level(total);
    // Starting suffix length: 1 when there are more than ten levels and fewer than three trailing
    // ones, otherwise 0. Writer and reader must agree on it, since it is not sent.
    int s = total > 10 && trailing < 3;
    for (int i = 0; i < total; i++) {
        // Trailing ones come first and carry just a sign bit, 1 for negative. They skip the suffix
        // length update at the end of the loop.
        if (i < trailing) {
            level[i] = r.bit() ? -1 : 1;
            continue;
        }
        int prefix = 0;
        while (!r.bit() && !r.bad)
            prefix++;
        // The prefix contributes at most 15 steps. Longer prefixes only widen the suffix, and the
        // lines below add the offset they stand for.
        int level_code = std::min(15, prefix) << s;
        // Prefix 14 at suffix length 0 is a special case with 4 suffix bits. From 15 on the suffix
        // has prefix - 3 bits: 12 at 15, 13 at 16.
        int suffix_size = prefix == 14 && s == 0 ? 4 : prefix >= 15 ? prefix - 3 : s;
        if (suffix_size)
            level_code += (int)r.u(suffix_size);
        // At suffix length 0 the prefix 14 form already covers 16 codes, so the escape starts 15
        // higher. Level 64 has suffix 96: 15 + 96 + 15 = 126, and (126 + 2) / 2 = 64.
        if (prefix >= 15 && s == 0)
            level_code += 15;
        // Each longer prefix continues where the previous suffix range ended. For prefix 16 the
        // addition is 8192 - 4096 = 4096, one above the largest 12-bit suffix.
        if (prefix >= 16)
            level_code += (1 << (prefix - 3)) - 4096;
        // With fewer than three trailing ones the first other level cannot be 1 or -1, as it would
        // have counted as a trailing one. The writer codes its magnitude one lower, and adding 2
        // undoes this: code 0 becomes 2, which is level 2.
        if (i == trailing && trailing < 3)
            level_code += 2;
        // Even codes are positive and odd ones negative: 0, 1, 2, 3 give 1, -1, 2, -2.
        level[i] = level_code % 2 == 0 ? (level_code + 2) >> 1 : (-level_code - 1) >> 1;
        // The step from 0 to 1 comes before the threshold test, so one large level can raise the
        // suffix length twice. After a first level of 4 it goes to 1, then 4 > 3 takes it to 2.
        if (s == 0)
            s = 1;
        if (std::abs(level[i]) > (3 << (s - 1)) && s < 6)
            s++;
    }
    int zeros_left = 0;
    // A block with every position filled has no zeros and sends no total_zeros. This also keeps
    // total - 1 inside the table, whose last row is for 15 levels.
    if (total < max_coeff) {
        const auto &tab = nc_class == 4 ? total_zeros_dc[total - 1] : total_zeros_4x4[total - 1];
        zeros_left = r.vlc((int)tab.size(), [&](int i) { return tab[i].c_str(); });
    }
    std::vector<int> run(total, 0);
    // Runs are sent from the highest frequency down and stop once no zeros remain. The lowest
    // coefficient sends none, because what is left over must lie in front of it.
    for (int i = 0; i < total - 1; i++) {
        if (zeros_left > 0) {
            const auto &tab = run_before_tab[std::min(zeros_left, 7) - 1];
            run[i] = r.vlc((int)tab.size(), [&](int k) { return tab[k].c_str(); });
        }
        zeros_left -= run[i];
    }
    run[total - 1] = zeros_left;
    // Levels were read from the highest frequency down, so positions are rebuilt from the last
    // entry. With runs {1, 2} the second level lands at -1 + 2 + 1 = 2 and the first at 2 + 1 + 1
    // = 4.
    int pos = -1;
    for (int i = total - 1; i >= 0; i--) {
        pos += run[i] + 1;
        // A failed run lookup returns -1 and a wrong total_zeros can push the position past the
        // block. Either could index outside coeff, so the position is checked and the stream
        // marked bad.
        if (pos >= 0 && pos < max_coeff)
            coeff[pos] = level[i];
        else
            r.bad = true;
    }
    return coeff;
}

// ---- fixtures ----

const int max_coeff_of_cat[5] = {16, 15, 16, 4, 15};

// A bare encoder context with a bit writer over its own buffer, enough to call single CAVLC
// functions without a macroblock. h points into ctx and the bit writer into buf, so both must live
// as long as the Writer is in use.
struct Writer
{
    Context ctx;
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 16);
    vesk_encoder_t *h = ctx.h.get();

    explicit Writer(int profile_idc = 100, size_t size = 1 << 16)
    {
        // The level table is shared by the whole process. The static local fills it when the first
        // Writer is built, before a test body can write or read a level.
        static bool once = (vesk_cavlc_init_level_table(), true);
        (void)once;
        // The parameter set pointers must be in place before the profile is stored through sps.
        // The profile decides whether long level escapes are allowed.
        h->sps = &h->sps_array[0];
        h->pps = &h->pps_array[0];
        h->sps->profile_idc = profile_idc;
        vesk_quant_init(h, 0, &h->quant_functions);
        vesk_scan_init(0, &h->scan_functions, 0);
        buf.assign(size, 0);
        vesk_bitwriter_init(&h->out.bs, buf.data(), (int)size - 3);
    }
    int pos() const { return vesk_bitwriter_pos(&h->out.bs); }
    // Zero-pads to a byte and stores the cache; returns a reader over what was written.
    Reader finish()
    {
        // Taken before the padding below, so the reader ends at the last bit the caller wrote.
        // Only then does pos == bits show that the whole output was consumed.
        int bits = pos();
        vesk_bitwriter_t *bs = &h->out.bs;
        if (bs->i_left & 7)
            vesk_bitwriter_write(bs, bs->i_left & 7, 0);
        vesk_bitwriter_flush(bs);
        // The reader borrows the writer's memory and must not be used after the Writer is gone.
        return Reader{bs->p_start, (size_t)bits};
    }
};

// Bits written by one call, as a string of 0 and 1.
template <typename F>
std::string bits_of(Writer &w, F call)
{
    call(w.h);
    Reader r = w.finish();
    std::string s;
    while (r.pos < r.bits)
        s += (char)('0' + r.bit());
    return s;
}

// Exactly n digits, most significant first, with leading zeros kept: binary(2, 4) is "0010". The
// zeros matter because code length is part of what is compared.
std::string binary(uint32_t v, int n)
{
    std::string s;
    for (int i = n - 1; i >= 0; i--)
        s += (char)('0' + ((v >> i) & 1));
    return s;
}

// Real residual blocks: 4x4 transforms of foreman against a prediction from the block above,
// quantised with a plain dead-zone step, in zig-zag order; small steps give large levels.
std::vector<std::vector<int16_t>> real_blocks(int step, int n)
{
    const media_frame_t &f = foreman_qcif();
    std::vector<std::vector<int16_t>> out;
    // Without the clip the result is empty. RealBlocksDecodeBack asserts on the clip first, so a
    // missing file fails there and does not pass with nothing tested.
    if (f.y.empty())
        return out;
    alignas(16) pixel src[16 * VESK_FENC_STRIDE];
    alignas(16) pixel pred[16 * VESK_FDEC_STRIDE];
    // The frame is 44 blocks wide and 36 high. The first block row is skipped because prediction
    // reads the pixel row above, which leaves 44 * 35 candidates.
    for (int k = 0; (int)out.size() < n && k < 44 * 35; k++) {
        int bx = 4 * (k % 44), by = 4 + 4 * (k / 44);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                src[y * VESK_FENC_STRIDE + x] = f.y[(by + y) * f.width + bx + x];
                // Odd blocks repeat the one pixel row just above them in all four lines, and even
                // blocks use flat grey. Grey leaves a large DC level, while the row above leaves
                // mostly small ones, so both kinds of block occur.
                pred[y * VESK_FDEC_STRIDE + x] = k & 1 ? f.y[(by - 1) * f.width + bx + x] : 128;
            }
        alignas(16) int16_t dct[16], zz[16];
        vesk_dct_forward_4x4(dct, src, pred);
        vesk_scan_frame_4x4(zz, dct);
        std::vector<int16_t> b(16);
        bool any = false;
        for (int i = 0; i < 16; i++) {
            // Integer division truncates toward zero, which forms the dead zone: at step 6 the
            // values -5 to 5 all become 0.
            b[i] = (int16_t)(zz[i] / step);
            any |= b[i] != 0;
        }
        // Blocks that quantise to nothing are dropped, so fewer than n may come back when the step
        // is large.
        if (any)
            out.push_back(b);
    }
    return out;
}

// Writes one block, decodes it back and compares; also checks the twin's count.
void round_trip(int profile, int cat, int nc_class, const int16_t *levels, const char *what)
{
    Writer w(profile);
    const int n = max_coeff_of_cat[cat];
    // AC categories have 15 coefficients and leave out position 0, where the DC would be. The
    // pointer moves with the count, so callers pass the same 16-entry array for each category.
    const int16_t *l = cat == VESK_CAT_LUMA_AC || cat == VESK_CAT_CHROMA_AC ? levels + 1 : levels;
    int nz = 0;
    for (int i = 0; i < n; i++)
        nz += l[i] != 0;
    // Empty blocks are not sent through the residual functions here. Their tokens are compared in
    // EmptyBlockTokensAndTables.
    if (!nz)
        return;
    // The return value is the number of nonzero levels, the figure later blocks need for their nC.
    // The counting twin has to return the same.
    EXPECT_EQ(vesk_cavlc_write_residual(w.h, cat, l, nc_class), nz) << what;
    EXPECT_TRUE(w.ctx.log.empty()) << what << ": " << w.ctx.all_log();
    int written = w.pos();
    // The counting function adds to this field and does not clear it, so it must start from zero
    // to be comparable with the written length.
    w.h->out.bs.i_bits_encoded = 0;
    EXPECT_EQ(vesk_cavlc_size_residual(w.h, cat, l, nc_class), nz);
    EXPECT_EQ(w.h->out.bs.i_bits_encoded, written) << what;
    Reader r = w.finish();
    std::vector<int> got = decode_residual(r, nc_class == 4 ? 4 : nc_class, n);
    ASSERT_FALSE(r.bad) << what;
    // Leftover bits would mean that the writer sent something a decoder takes for the next syntax
    // element, even when the levels themselves match.
    EXPECT_EQ(r.pos, r.bits) << what;
    for (int i = 0; i < n; i++)
        ASSERT_EQ(got[i], l[i]) << what << " cat " << cat << " class " << nc_class << " at " << i;
}

// ---- residual blocks ----

TEST(CavlcResidual, RandomBlocksDecodeBack)
{
    // A fixed seed makes each run produce the same blocks, so a failure can be repeated.
    std::mt19937 rng(7);
    // Magnitude mixes: mostly ones (trailing ones), small levels, levels beyond the table, and
    // High-profile levels that need level_prefix 16 and above.
    const int limits[] = {1, 3, 20, 70, 300, 2063, 30000};
    for (int iter = 0; iter < 4000; iter++) {
        int cat = (int)(rng() % 5);
        // Chroma DC has its own token table and does not depend on neighbours, hence class 4. The
        // other categories draw from the four nC ranges.
        int nc_class = cat == VESK_CAT_CHROMA_DC ? 4 : (int)(rng() % 4);
        int limit = limits[rng() % 7];
        // Limits above 2063 run only as High profile. In Main such a level logs a warning, and
        // round_trip requires an empty log.
        int profile = limit > 2063 ? 100 : (rng() & 1 ? 77 : 100);
        // Between 1 and 16 chances in 16 per position, so blocks range from nearly empty to
        // completely full, the case where total_zeros is left out.
        int density = 1 + (int)(rng() % 16);
        alignas(16) int16_t levels[16] = {};
        for (int i = 0; i < 16; i++)
            if ((int)(rng() % 16) < density) {
                int m = 1 + (int)(rng() % (uint32_t)limit);
                levels[i] = (int16_t)(rng() & 1 ? m : -m);
            }
        round_trip(profile, cat, nc_class, levels, "random");
        // An ASSERT in a helper leaves only the helper. Without this test the loop would go on and
        // repeat the failure for the remaining blocks.
        if (HasFatalFailure())
            return;
    }
}

TEST(CavlcResidual, RealBlocksDecodeBack)
{
    const media_frame_t &f = foreman_qcif();
    ASSERT_FALSE(f.y.empty()) << "foreman_qcif_3f.yuv missing";
    // Smaller steps leave larger levels and fuller blocks. Step 24 yields sparse blocks with long
    // zero runs.
    for (int step : {1, 2, 6, 24}) {
        auto blocks = real_blocks(step, 300);
        ASSERT_GT(blocks.size(), 100u);
        int k = 0;
        for (auto &b : blocks) {
            // The category repeats after 3 blocks and the class after 4, so every combination of
            // the two comes up within 12 blocks.
            round_trip(100, k % 3 == 0 ? VESK_CAT_LUMA_AC : VESK_CAT_LUMA_4X4, k % 4, b.data(), "real");
            // The four lowest frequencies as a chroma DC block.
            round_trip(100, VESK_CAT_CHROMA_DC, 4, b.data(), "real dc");
            if (HasFatalFailure())
                return;
            k++;
        }
    }
}

TEST(CavlcResidual, EmptyBlockTokensAndTables)
{
    // The code tables agree with the standard's, entry for entry.
    const char *const(*tabs[4])[4] = {token_nc0, token_nc2, token_nc4, token_dc};
    // c counts the classes of the writer's table: 0 to 2 have string tables, 3 is the six-bit form
    // computed below, and 4 is chroma DC, held in tabs[3].
    for (int c = 0; c < 5; c++)
        for (int tc = 0; tc <= (c == 4 ? 4 : 16); tc++)
            for (int t1 = 0; t1 <= std::min(tc, 3); t1++) {
                const vesk_vlc_t &v = vesk_cavlc_coeff_token[c][tc][t1];
                // For class 3 the expected code is calculated. Five coefficients with two trailing
                // ones give (4 << 2 | 2) = 18, written "010010", and the empty block is the
                // reserved value 3.
                std::string want = c == 3 ? (tc ? binary((uint32_t)((tc - 1) << 2 | t1), 6) : "000011")
                                          : tabs[c == 4 ? 3 : c][tc][t1];
                EXPECT_EQ(binary(v.i_bits, v.i_size), want) << c << " " << tc << " " << t1;
            }
    for (int tc = 1; tc <= 15; tc++)
        for (int tz = 0; tz <= 16 - tc; tz++) {
            // The first index is the total minus one. Zeros run up to 16 - tc because levels and
            // zeros share the 16 positions.
            const vesk_vlc_t &v = vesk_cavlc_total_zeros[tc - 1][tz];
            EXPECT_EQ(binary(v.i_bits, v.i_size), total_zeros_4x4[tc - 1][tz]) << tc << " " << tz;
        }
    for (int tc = 1; tc <= 3; tc++)
        for (int tz = 0; tz <= 4 - tc; tz++) {
            const vesk_vlc_t &v = vesk_cavlc_total_zeros_2x2_dc[tc - 1][tz];
            EXPECT_EQ(binary(v.i_bits, v.i_size), total_zeros_dc[tc - 1][tz]);
        }
    // Row zl stands for zl + 1 zeros left, and the last row serves 7 and more, just as
    // decode_residual picks it with min(zeros_left, 7) - 1.
    for (int zl = 0; zl < 7; zl++)
        for (size_t run = 0; run < run_before_tab[zl].size(); run++) {
            const vesk_vlc_t &v = vesk_cavlc_run_before[zl][run];
            EXPECT_EQ(binary(v.i_bits, v.i_size), run_before_tab[zl][run]);
        }
    // The reader maps code to pattern and the encoder pattern to code, so each pair is checked as
    // an inverse. Row 0 is intra and row 1 inter.
    for (int code = 0; code < 48; code++) {
        EXPECT_EQ(vesk_cavlc_cbp_to_code[0][cbp_intra_of_code[code]], code);
        EXPECT_EQ(vesk_cavlc_cbp_to_code[1][cbp_inter_of_code[code]], code);
    }
    // The empty-block codes named for the classes.
    const char *empty[5] = {"1", "11", "1111", "000011", "01"};
    for (int c = 0; c < 5; c++)
        EXPECT_EQ(binary(vesk_cavlc_coeff_token[c][0][0].i_bits, vesk_cavlc_coeff_token[c][0][0].i_size), empty[c]);
}

TEST(CavlcLevels, TableEntriesDecodeToTheirLevel)
{
    // Nothing is written through this object. Building it fills vesk_cavlc_level_token, which
    // would not be ready if this test ran first or alone.
    Writer w;
    // Every table code, decoded as a level (not the first after trailing ones), gives back its
    // level and the suffix length the decoder moves to.
    for (int s = 0; s < 7; s++)
        for (int v = -64; v < 64; v++) {
            if (!v)
                continue;
            // Levels -64 to 63 map to indices 0 to 127. Index 64 is level 0, which is never coded
            // and is skipped above.
            const vesk_level_token_t &t = vesk_cavlc_level_token[s][v + 64];
            Reader r{nullptr, 0};
            std::vector<uint8_t> bytes(8, 0);
            // The code sits in the low i_size bits of i_bits. It is moved bit by bit to the front
            // of the byte array so that Reader sees it as it would appear in a stream.
            for (int i = 0; i < t.i_size; i++)
                if (t.i_bits >> (t.i_size - 1 - i) & 1)
                    bytes[i / 8] |= (uint8_t)(0x80 >> (i % 8));
            r.p = bytes.data();
            r.bits = t.i_size;
            int prefix = 0;
            while (!r.bit())
                prefix++;
            // The same arithmetic as decode_residual, less two cases. The adjustment for the first
            // level does not apply, and prefix 16 is out of reach: the largest level_code is 127,
            // for -64, which at suffix length 0 is prefix 15 with suffix 97.
            int level_code = std::min(15, prefix) << s;
            int size = prefix == 14 && s == 0 ? 4 : prefix >= 15 ? prefix - 3 : s;
            level_code += (int)r.u(size);
            if (prefix >= 15 && s == 0)
                level_code += 15;
            int level = level_code % 2 == 0 ? (level_code + 2) >> 1 : (-level_code - 1) >> 1;
            // The table stores the next suffix length with the code, so the writer can follow the
            // adaptation without computing it. The rule is repeated here to check that stored
            // value.
            int next = s ? s : 1;
            if (std::abs(level) > (3 << (next - 1)) && next < 6)
                next++;
            EXPECT_FALSE(r.bad);
            EXPECT_EQ(r.pos, r.bits) << s << " " << v;
            EXPECT_EQ(level, v) << "suffix length " << s;
            EXPECT_EQ(t.i_next, next) << s << " " << v;
        }
}

TEST(CavlcLevels, Escapes)
{
    struct Case
    {
        int profile, s, level;
        std::string bits; // empty: not checked
        int size;         // the twin's count
        int next;
    };
    const std::string prefix15 = std::string(15, '0') + "1";
    // An escape of prefix p takes p + 1 bits plus a suffix of p - 3, together 2 * p - 2: 28 bits
    // for 15, 30 for 16 and 34 for 18. The 2063 case has level_code 4124, and 4124 - 30 = 4094
    // still fits 12 bits.
    const Case cases[] = {
        // 64 at suffix length 0: level_code 126, c = 126 - 15 - 15 = 96.
        {77, 0, 64, prefix15 + binary(96, 12), 28, 2},
        // c = 4095 (largest 12-bit suffix) and 4096 (level_prefix 16, 13-bit suffix 0).
        {100, 0, 2063, prefix15 + binary(4094, 12), 28, 2},
        {100, 0, -2063, prefix15 + binary(4095, 12), 28, 2},
        {100, 0, 2064, std::string(16, '0') + "1" + binary(0, 13), 30, 2},
        // Short form at a suffix length above 0: level_code 130 >> 4 = 8.
        {100, 4, 66, std::string(8, '0') + "1" + binary(2, 4), 13, 5},
        // c = 5000 (level_code 5030 at suffix length 0): 30 bits in High profile; in Main the
        // count carries the 2000-bit penalty on top of 28 bits.
        {100, 0, 2516, std::string(16, '0') + "1" + binary(5000 - 4096, 13), 30, 2},
        {77, 0, 2516, "", 2028, 2},
        {100, 6, -30000, "", 2 * 18 - 2, 6}, // c = 59039: level_prefix 18
    };
    for (const Case &c : cases) {
        Writer w(c.profile);
        std::string bits = bits_of(w, [&](vesk_encoder_t *h) {
            // The returned value is the suffix length for the following level. Both twins must
            // agree on it, or their counts drift apart from the next level on.
            EXPECT_EQ(vesk_cavlc_write_level_escape(h, c.s, c.level), c.next);
        });
        if (!c.bits.empty()) {
            EXPECT_EQ(bits, c.bits) << c.level;
        }
        // A second Writer keeps the count apart from the bits just written, so it holds this one
        // level alone.
        Writer t(c.profile);
        EXPECT_EQ(vesk_cavlc_size_level_escape(t.h, c.s, c.level), c.next);
        EXPECT_EQ(t.h->out.bs.i_bits_encoded, c.size) << c.level;
        // A size of 2000 or more marks the penalised Main case, and the warning has to appear for
        // that one and for none of the others.
        EXPECT_EQ(w.ctx.log.empty(), c.size < 2000) << w.ctx.all_log();
    }
}

TEST(CavlcLevels, BelowHighProfileAnUncodableLevelIsWrittenUnchangedWithAWarning)
{
    // Quantisation is to clamp to this bound; every level within it fits 12 suffix bits.
    EXPECT_EQ(vesk_cavlc_max_level(77), 2063);
    // The bound follows from the 12-bit suffix. At suffix length 0, level -2063 has level_code
    // 4125, and 4125 - 30 = 4095 is the largest value that fits. A magnitude of 2064 would need
    // prefix 16.
    EXPECT_EQ(vesk_cavlc_max_level(66), 2063);
    EXPECT_GE(vesk_cavlc_max_level(100), 32767);
    alignas(16) int16_t levels[16] = {2063, -2063, 0, 5, 1};
    round_trip(77, VESK_CAT_LUMA_4X4, 0, levels, "at the bound");
    // The clamp of the quantisation path: every level of the worst block then codes in Main.
    alignas(16) int16_t big[16];
    // Alternates values close to both ends of the 16-bit range, so the clamp has to work for each
    // sign, -32767 and -32765 included.
    for (int i = 0; i < 16; i++)
        big[i] = (int16_t)(i & 1 ? -32768 + i : 32767 - i);
    // The result tells whether a level was changed. The second call below returns 0 because
    // clamped levels already lie within the bound.
    EXPECT_EQ(vesk_cavlc_clamp_levels(big, 16, vesk_cavlc_max_level(77)), 1);
    EXPECT_EQ(big[0], 2063);
    EXPECT_EQ(big[1], -2063);
    EXPECT_EQ(vesk_cavlc_clamp_levels(big, 16, vesk_cavlc_max_level(77)), 0);
    Writer clamped(77);
    round_trip(77, VESK_CAT_LUMA_4X4, 3, big, "clamped");
    // round_trip used the class 3 token. This repeats the write with class 0 and looks only at the
    // log, as a full block of 2063s must not trigger the warning.
    vesk_cavlc_write_residual(clamped.h, VESK_CAT_LUMA_4X4, big, 0);
    EXPECT_TRUE(clamped.ctx.log.empty()) << clamped.ctx.all_log();

    // A caller that did not clamp: the writer keeps the level (the stream then matches the
    // reconstruction) and says the stream leaves the profile.
    Writer w(77);
    memset(levels, 0, sizeof(levels));
    levels[0] = 2517; // the only level, coded as 2516: level_code 5030, c = 5000
    vesk_cavlc_write_residual(w.h, VESK_CAT_LUMA_4X4, levels, 0);
    // Exactly one message for the one uncodable level, so the warning is neither lost nor
    // repeated.
    ASSERT_EQ(w.ctx.log.size(), 1u);
    EXPECT_EQ(w.ctx.log[0].text, "OVERFLOW levelcode=5000 is only allowed in High Profile\n");
    Reader r = w.finish();
    std::vector<int> got = decode_residual(r, 0, 16);
    EXPECT_FALSE(r.bad);
    EXPECT_EQ(got[0], 2517);
}

TEST(CavlcWriter, StopsAtTheEndOfItsBuffer)
{
    // 8 bytes of room: long codes run past it; nothing is stored beyond and the flag is set.
    Writer w(100, 64);
    // The constructor zeroed the buffer, and a stray zero byte would not show. Refilling with 0xAA
    // makes a store past byte 8 visible, and the bit writer is then started again with the smaller
    // size.
    w.buf.assign(64, 0xAA);
    vesk_bitwriter_init(&w.h->out.bs, w.buf.data(), 8);
    alignas(16) int16_t levels[16];
    for (int i = 0; i < 16; i++)
        levels[i] = (int16_t)(1000 + i);
    // The later calls begin with the buffer already full, so the end check has to hold for
    // repeated writes and not only for the one that crosses it.
    for (int k = 0; k < 4; k++)
        vesk_cavlc_write_residual(w.h, VESK_CAT_LUMA_4X4, levels, 3);
    EXPECT_TRUE(w.h->out.bs.b_overflow);
    for (int i = 8; i < 64; i++)
        ASSERT_EQ(w.buf[i], 0xAA) << i;
    // The same levels in a large buffer leave the flag clear, which ties the overflow above to the
    // lack of room and not to the size of the levels.
    Writer ok;
    vesk_cavlc_write_residual(ok.h, VESK_CAT_LUMA_4X4, levels, 3);
    EXPECT_FALSE(ok.h->out.bs.b_overflow);
}

// ---- macroblocks ----

// Parses one macroblock layer of a CAVLC slice, with its own tracking of the coefficient counts
// for nC, starting from the neighbour counts of the cache the writer saw.
struct ParsedMb
{
    // -1 means the element was not in the stream, which the tests tell apart from a coded 0. dqp
    // instead starts at 0, the value a decoder assumes when no delta is sent.
    int mb_type = -1, field = -1, t8x8 = -1, chroma_mode = -1, cbp = -1, dqp = 0;
    std::vector<int> pred4;            // -1 for "predicted", else the 3-bit remainder
    std::vector<int> sub, refs, mvds;  // in stream order
    // Coefficients stay in scan order, one row per 4x4 block. For Intra 16x16 and chroma AC entry
    // 0 stays 0, because the DC travels in its own block.
    int16_t luma[16][16] = {}, luma_dc[16] = {}, chroma_dc[2][4] = {}, chroma_ac[8][16] = {};
};

// Picks the token table from the counts of the blocks to the left and above in a cache 8 entries
// wide, where 0x80 marks an unavailable neighbour.
int nc_class_of(const uint8_t *nnz, int c)
{
    int a = nnz[c - 1], b = nnz[c - 8];
    // With both neighbours the average is rounded up: 3 and 4 give 4, class 2. With one, its count
    // is used alone, and with none nC is 0. Classes change at 2, 4 and 8.
    int nc = a != 0x80 && b != 0x80 ? (a + b + 1) >> 1 : a != 0x80 ? a : b != 0x80 ? b : 0;
    return nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3;
}

bool parse_mb(Reader &r, int slice_type, bool b_mbaff_flag, bool b_t8x8_pps, const int nref[2], bool p4x4,
              const uint8_t nnz_in[48], ParsedMb &m)
{
    // A private copy, because the parser replaces the block counts as it decodes. The caller's
    // array supplies the neighbours outside the macroblock.
    uint8_t nnz[48];
    memcpy(nnz, nnz_in, 48);
    if (b_mbaff_flag)
        m.field = r.bit();
    int t = (int)r.ue();
    m.mb_type = t;
    // Intra types are numbered after the inter types of the slice: 5 of them in P, 23 in B, none
    // in I. Subtracting the offset gives the same intra numbering in each slice type.
    int offset = slice_type == VESK_SLICE_TYPE_P ? 5 : slice_type == VESK_SLICE_TYPE_B ? 23 : 0;
    bool intra = t >= offset;
    int it = t - offset;
    bool i16 = intra && it >= 1 && it <= 24;
    bool sub8x8_all_8x8 = true;
    // With exactly two references the index is a single inverted bit, so 1 means reference 0. With
    // more it is an unsigned Exp-Golomb code. Callers skip it altogether when the list has one
    // reference.
    auto te = [&](int l) { return nref[l] == 2 ? !r.bit() : (int)r.ue(); };
    // Two values per vector, horizontal first.
    auto mvd = [&](int n) {
        for (int i = 0; i < 2 * n; i++)
            m.mvds.push_back(r.se());
    };
    if (intra) {
        if (it == 0) {
            if (b_t8x8_pps)
                m.t8x8 = r.bit();
            for (int b = 0; b < (m.t8x8 == 1 ? 4 : 16); b++)
                m.pred4.push_back(r.bit() ? -1 : (int)r.u(3));
        }
        m.chroma_mode = (int)r.ue();
    } else if (slice_type == VESK_SLICE_TYPE_P) {
        if (t < 3) {
            int parts = t ? 2 : 1;
            // With a single reference the index can only be 0, so it is left out of the stream.
            if (nref[0] > 1)
                for (int i = 0; i < parts; i++)
                    m.refs.push_back(te(0));
            mvd(parts);
        } else {
            for (int i = 0; i < 4; i++)
                m.sub.push_back((int)r.ue());
            // Type 4 means that the four quarters use reference 0, so just type 3 carries indices.
            if (t == 3 && nref[0] > 1)
                for (int i = 0; i < 4; i++)
                    m.refs.push_back(te(0));
            const int count[4] = {1, 2, 2, 4};
            for (int i = 0; i < 4; i++) {
                mvd(count[m.sub[i]]);
                // A quarter split below 8x8 rules out the 8x8 transform, and the stream then has
                // no flag for it. This is remembered until the coded pattern has been read.
                sub8x8_all_8x8 &= m.sub[i] == 0;
            }
        }
        (void)p4x4;
    } else if (t > 0 && t < 22) {
        // Lists of the partitions of Table 7-14 (bit 0 list 0, bit 1 list 1).
        static const int lists[22][2] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {1, 1}, {1, 1}, {2, 2}, {2, 2}, {1, 2}, {1, 2}, {2, 1},
                                         {2, 1}, {1, 3}, {1, 3}, {2, 3}, {2, 3}, {3, 1}, {3, 1}, {3, 2}, {3, 2}, {3, 3}, {3, 3}};
        int parts = t < 4 ? 1 : 2;
        // All reference indices come before any vector difference, list 0 before list 1 in both
        // groups. Reading per partition instead would mix the two up.
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < parts; i++)
                if ((lists[t][i] >> l & 1) && nref[l] > 1)
                    m.refs.push_back(te(l));
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < parts; i++)
                if (lists[t][i] >> l & 1)
                    mvd(1);
    } else if (t == 22) {
        // Indexed by sub-macroblock type. Type 0 is direct and has list mask 0, so such a quarter
        // reads neither references nor vectors. A whole direct macroblock, type 0 in a B slice,
        // gets to neither of these branches.
        static const int sub_lists[13] = {0, 1, 2, 3, 1, 1, 2, 2, 3, 3, 1, 2, 3};
        static const int sub_count[13] = {0, 1, 1, 1, 2, 2, 2, 2, 2, 2, 4, 4, 4};
        for (int i = 0; i < 4; i++)
            m.sub.push_back((int)r.ue());
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < 4; i++)
                if ((sub_lists[m.sub[i]] >> l & 1) && nref[l] > 1)
                    m.refs.push_back(te(l));
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < 4; i++)
                if (sub_lists[m.sub[i]] >> l & 1)
                    mvd(sub_count[m.sub[i]]);
    }
    if (intra && it == 25)
        return false; // PCM is not parsed here
    int cbp_luma, cbp_chroma;
    if (i16) {
        // Intra 16x16 folds the pattern into its type, 1 + mode + 4 * chroma + 12 if luma AC is
        // coded. Type 18 gives (17 / 4) % 3 = 1 for chroma and, being at least 13, all of luma.
        cbp_chroma = ((it - 1) / 4) % 3;
        cbp_luma = it >= 13 ? 15 : 0;
    } else {
        int code = (int)r.ue();
        // A code beyond the 48 patterns ends the parse before it can index the tables.
        if (code >= 48)
            return false;
        m.cbp = intra ? cbp_intra_of_code[code] : cbp_inter_of_code[code];
        cbp_luma = m.cbp & 15;
        cbp_chroma = m.cbp >> 4;
        // Inter macroblocks send the transform flag after the pattern, and only when luma is
        // coded. Intra ones sent it before their prediction modes, hence the test on intra.
        if (b_t8x8_pps && cbp_luma && !intra && sub8x8_all_8x8)
            m.t8x8 = r.bit();
    }
    // Intra 16x16 sends the delta even with an empty pattern because its DC block is always
    // present.
    if (cbp_luma || cbp_chroma || i16)
        m.dqp = r.se();
    // Decodes one block with the nC of its neighbours and then stores its own count. Later blocks
    // depend on that count, so blocks must go through here in stream order.
    auto block = [&](int cache, int cat_max, int16_t *out, int first) {
        std::vector<int> c = decode_residual(r, nc_class_of(nnz, cache), cat_max);
        int n = 0;
        for (int i = 0; i < cat_max; i++) {
            out[first + i] = (int16_t)c[i];
            n += c[i] != 0;
        }
        nnz[cache] = (uint8_t)n;
    };
    if (i16) {
        // The DC block takes the nC of block 0 but leaves the counts alone. Storing its count
        // would give the AC blocks that follow a wrong nC.
        std::vector<int> c = decode_residual(r, nc_class_of(nnz, vesk_block_cache_index[0]), 16);
        for (int i = 0; i < 16; i++)
            m.luma_dc[i] = (int16_t)c[i];
    }
    for (int b = 0; b < 16; b++) {
        // A quarter without a pattern bit sends nothing, yet its neighbours still use its counts.
        // They must become 0 in place of whatever the cache held.
        if (!(cbp_luma >> (b / 4) & 1))
            nnz[vesk_block_cache_index[b]] = 0;
        else if (i16)
            block(vesk_block_cache_index[b], 15, m.luma[b], 1);
        else
            block(vesk_block_cache_index[b], 16, m.luma[b], 0);
    }
    if (cbp_chroma)
        for (int c = 0; c < 2; c++) {
            // The chroma DC of both planes precedes the AC blocks, and its counts do not enter nC.
            std::vector<int> v = decode_residual(r, 4, 4);
            for (int i = 0; i < 4; i++)
                m.chroma_dc[c][i] = (int16_t)v[i];
        }
    if (cbp_chroma == 2)
        for (int b = 0; b < 8; b++)
            block(vesk_block_cache_index[16 + b], 15, m.chroma_ac[b], 1);
    return !r.bad;
}

// An encoder context at macroblock (1, 1) of a 3x3 picture whose state is built from real
// pixels: coefficients of foreman transforms, non-zero counts, patterns and decisions.
struct MbFixture
{
    mb_context_t ctx{3, 3, false};
    vesk_encoder_t *h = ctx.h.get();
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 15);
    // Seeded per test case. Contents depend on the order of the draws, so a draw added in the
    // constructor changes the neighbours and QPs of existing cases.
    std::mt19937 rng;
    bool field_flag = false; // whether the parser expects mb_field_decoding_flag

    MbFixture(int slice_type, uint32_t seed) : rng(seed)
    {
        static bool once = (vesk_cavlc_init_level_table(), true);
        (void)once;
        ctx.start(slice_type);
        h->sps = &h->sps_array[0];
        h->pps = &h->pps_array[0];
        h->sps->profile_idc = 100;
        // Must come before the random values below, which overwrite parts of the cache it fills.
        vesk_mb_cache_load(h, 1, 1);
        vesk_mb_t &mb = h->mb;
        // Neighbour counts (some unavailable) and intra modes.
        const int left[] = {11, 19, 27, 35, 8, 16, 32, 40}, top[] = {4, 5, 6, 7, 1, 2, 25, 26};
        for (int i = 0; i < 8; i++) {
            // One neighbour in five is unavailable and the others hold 0 to 16, so the four nC
            // classes and the cases with one or no neighbour come up.
            mb.cache.nonzero_count[left[i]] = rng() % 5 == 0 ? 0x80 : (uint8_t)(rng() % 17);
            mb.cache.nonzero_count[top[i]] = rng() % 5 == 0 ? 0x80 : (uint8_t)(rng() % 17);
        }
        // Only the first four entries of each list are used, the ones that border luma. Modes run
        // from -1, unavailable, to 11, which takes in the DC variants that code as plain DC.
        for (int i = 0; i < 4; i++) {
            mb.cache.intra4x4_modes[left[i]] = (int8_t)((int)(rng() % 13) - 1);
            mb.cache.intra4x4_modes[top[i]] = (int8_t)((int)(rng() % 13) - 1);
        }
        // Both QPs lie in 10 to 51, so the difference can reach 41 either way and the wrap of the
        // coded delta is exercised.
        mb.i_qp = 10 + (int)(rng() % 42);
        mb.i_last_qp = 10 + (int)(rng() % 42);
    }

    // Residual of the macroblock at (mbx, mby) of foreman against 'pred_frame' (or flat grey),
    // quantised with 'step'.
    void residual(int mbx, int mby, int step, bool i16, bool t8x8, int pred_frame)
    {
        // Fills coefficients, nonzero counts and the coded pattern together, as the writer relies
        // on their agreement: a pattern bit without levels, or counts without a bit, would be a
        // state the encoder does not produce. It draws nothing from rng.
        const media_frame_t &f = foreman_qcif();
        media_frame_t p;
        bool have_pred = pred_frame >= 0 && media_frame_load("foreman_qcif_3f.yuv", 176, 144, pred_frame, &p);
        vesk_mb_t &mb = h->mb;
        alignas(16) pixel src[16 * VESK_FENC_STRIDE], pred[16 * VESK_FDEC_STRIDE];
        auto load = [&](const std::vector<uint8_t> &plane, const std::vector<uint8_t> *pp, int w, int x0, int y0, int n) {
            for (int y = 0; y < n; y++)
                for (int x = 0; x < n; x++) {
                    src[y * VESK_FENC_STRIDE + x] = plane[(y0 + y) * w + x0 + x];
                    // The prediction frame is read one pixel to the right, which imitates an
                    // imperfect motion match. Macroblocks in the last column would read into the
                    // next row; the tests go no further than column 8 of 11.
                    pred[y * VESK_FDEC_STRIDE + x] = pp ? (*pp)[(y0 + y) * w + x0 + x + 1] : 128;
                }
        };
        auto q = [&](int16_t v) { return (int16_t)(v / step); };
        load(f.y, have_pred ? &p.y : nullptr, 176, 16 * mbx, 16 * mby, 16);
        mb.i_cbp_luma = 0;
        int dc_any = 0;
        alignas(16) int16_t dc[16];
        for (int b = 0; b < 16; b++) {
            alignas(16) int16_t d[16], zz[16];
            int off = 4 * vesk_block_x[b] + 4 * vesk_block_y[b] * VESK_FENC_STRIDE;
            int offp = 4 * vesk_block_x[b] + 4 * vesk_block_y[b] * VESK_FDEC_STRIDE;
            vesk_dct_forward_4x4(d, src + off, pred + offp);
            vesk_scan_frame_4x4(zz, d);
            int n = 0;
            for (int i = 0; i < 16; i++) {
                h->dct.luma4x4[b][i] = q(zz[i]);
                // For Intra 16x16 the DC moves to its own array with a step four times larger. Its
                // slot is cleared before counting, so n covers AC levels only.
                if (i16 && i == 0) {
                    dc[b] = (int16_t)(zz[0] / (4 * step));
                    h->dct.luma4x4[b][0] = 0;
                }
                n += h->dct.luma4x4[b][i] != 0;
            }
            mb.cache.nonzero_count[vesk_block_cache_index[b]] = (uint8_t)n;
            // Each group of four consecutive blocks is one 8x8 quarter, so block 6 sets bit 1.
            if (n)
                mb.i_cbp_luma |= 1 << (b / 4);
        }
        if (i16) {
            for (int i = 0; i < 16; i++)
                dc_any += (h->dct.luma16x16_dc[i] = dc[i]) != 0;
            // The DC block has a count slot of its own, number 24, apart from those of the AC
            // blocks.
            mb.cache.nonzero_count[vesk_block_cache_index[24]] = (uint8_t)dc_any;
            // An Intra 16x16 type can only say all of luma or none. A single nonzero AC level
            // therefore turns on the four quarters.
            mb.i_cbp_luma = mb.i_cbp_luma ? 15 : 0;
        }
        if (t8x8) {
            // The pattern and counts from the 4x4 pass do not apply to an 8x8 transform, so both
            // are built again from the 8x8 coefficients.
            mb.i_cbp_luma = 0;
            for (int i8 = 0; i8 < 4; i8++) {
                alignas(16) int16_t d[64], zz[64];
                vesk_dct_forward8_8x8(d, src + 8 * (i8 & 1) + 8 * (i8 >> 1) * VESK_FENC_STRIDE,
                                      pred + 8 * (i8 & 1) + 8 * (i8 >> 1) * VESK_FDEC_STRIDE);
                vesk_scan_frame_8x8(zz, d);
                int any = 0;
                for (int i = 0; i < 64; i++)
                    any |= (h->dct.luma8x8[i8][i] = q(zz[i])) != 0;
                // Until the levels are interleaved into four 4x4 blocks, their counts are only
                // known as a shared flag, 0 or 1. The interleave step is handed these entries.
                for (int k = 0; k < 4; k++)
                    mb.cache.nonzero_count[vesk_block_cache_index[4 * i8 + k]] = (uint8_t)any;
                if (any)
                    mb.i_cbp_luma |= 1 << i8;
            }
        }
        int chroma_ac = 0, chroma_dc = 0;
        for (int c = 0; c < 2; c++) {
            load(c ? f.v : f.u, have_pred ? (c ? &p.v : &p.u) : nullptr, 88, 8 * mbx, 8 * mby, 8);
            for (int k = 0; k < 4; k++) {
                alignas(16) int16_t d[16], zz[16];
                vesk_dct_forward_4x4(d, src + 4 * (k & 1) + 4 * (k >> 1) * VESK_FENC_STRIDE,
                                     pred + 4 * (k & 1) + 4 * (k >> 1) * VESK_FDEC_STRIDE);
                vesk_scan_frame_4x4(zz, d);
                // Assigns the quantised DC and counts it if nonzero in one expression. Chroma DC
                // uses twice the AC step.
                chroma_dc += (h->dct.chroma_dc[c][k] = (int16_t)(zz[0] / (2 * step))) != 0;
                int n = 0;
                for (int i = 1; i < 16; i++)
                    n += (h->dct.luma4x4[16 + 4 * c + k][i] = q(zz[i])) != 0;
                h->dct.luma4x4[16 + 4 * c + k][0] = 0;
                mb.cache.nonzero_count[vesk_block_cache_index[16 + 4 * c + k]] = (uint8_t)n;
                chroma_ac += n;
            }
        }
        for (int c = 0; c < 2; c++) {
            int n = 0;
            for (int k = 0; k < 4; k++)
                n += h->dct.chroma_dc[c][k] != 0;
            mb.cache.nonzero_count[vesk_block_cache_index[25 + c]] = (uint8_t)n;
        }
        // 2 means that AC is coded in at least one plane and 1 that only DC is. The value is
        // shared by the planes, so AC in one makes the other send its AC blocks too, empty or not.
        mb.i_cbp_chroma = chroma_ac ? 2 : chroma_dc ? 1 : 0;
        if (mb.i_cbp_chroma < 2)
            for (int b = 16; b < 24; b++)
                mb.cache.nonzero_count[vesk_block_cache_index[b]] = 0;
        // Luma blocks of 8x8 quarters without a pattern bit hold nothing.
        for (int b = 0; b < 16; b++)
            if (!(mb.i_cbp_luma >> (b / 4) & 1))
                mb.cache.nonzero_count[vesk_block_cache_index[b]] = 0;
    }

    // Vectors and references of the 4x4 blocks of one list.
    void motion(int l, int b0, int w4, int h4, int ref)
    {
        // One vector for the whole partition, up to 200 horizontally and 100 vertically in either
        // direction.
        int16_t mx = (int16_t)((int)(rng() % 401) - 200), my = (int16_t)((int)(rng() % 201) - 100);
        for (int y = 0; y < h4; y++)
            for (int x = 0; x < w4; x++) {
                // b0 is the top-left 4x4 block, and w4 and h4 are sizes in 4x4 blocks. The cache
                // has 8 entries per row, so one row down is + 8.
                int c = vesk_block_cache_index[b0] + x + 8 * y;
                h->mb.cache.ref[l][c] = (int8_t)ref;
                h->mb.cache.mv[l][c][0] = mx;
                h->mb.cache.mv[l][c][1] = my;
            }
    }
    // Gives a list a neutral state before partitions are filled in. Vector prediction reads these
    // entries, so leftovers from the cache load would alter the predictors.
    void unused(int l)
    {
        for (int b = 0; b < 16; b++) {
            int c = vesk_block_cache_index[b];
            h->mb.cache.ref[l][c] = VESK_REF_UNUSED;
            h->mb.cache.mv[l][c][0] = h->mb.cache.mv[l][c][1] = 0;
        }
    }

    // Writes the macroblock, counts it from the same state, parses what was written.
    int write_and_count(ParsedMb &m, const char *what)
    {
        // Writing changes the cache, the nonzero counts among it, and can change the QP. Both are
        // saved so that the counting pass starts from the state the writer had.
        vesk_mb_cache_t saved = h->mb.cache;
        int qp = h->mb.i_qp;
        vesk_bitwriter_init(&h->out.bs, buf.data(), (int)buf.size() - 3);
        h->stat.frame.i_mv_bits = h->stat.frame.i_tex_bits = 0;
        vesk_cavlc_write_mb(h);
        int bits = vesk_bitwriter_pos(&h->out.bs);
        // The statistics split the bits into motion and texture. Their sum must equal the
        // position, so no written bit goes missing or is booked twice.
        EXPECT_EQ(h->stat.frame.i_mv_bits + h->stat.frame.i_tex_bits, bits) << what;
        EXPECT_FALSE(h->out.bs.b_overflow);
        // Padding and flushing go through a copy, which leaves the encoder's own bit writer at the
        // end of the macroblock.
        vesk_bitwriter_t bs = h->out.bs;
        if (bs.i_left & 7)
            vesk_bitwriter_write(&bs, bs.i_left & 7, 0);
        vesk_bitwriter_flush(&bs);

        vesk_mb_cache_t after = h->mb.cache;
        h->mb.cache = saved;
        int written_qp = h->mb.i_qp;
        h->mb.i_qp = qp;
        int counted = vesk_cavlc_size_mb(h);
        EXPECT_EQ(counted, bits) << what;
        // Later macroblocks take their nC from these counts. The twin has to leave the same ones
        // behind, or its estimates would depart from the writer after this macroblock.
        EXPECT_EQ(memcmp(after.nonzero_count, h->mb.cache.nonzero_count, 48), 0) << what;
        EXPECT_EQ(h->mb.i_qp, qp);
        // Puts back the QP the writer left, because callers derive the expected delta from mb.i_qp
        // after this returns.
        h->mb.i_qp = written_qp;

        Reader r{buf.data(), (size_t)bits};
        // The parser gets the counts from before the write, so it shares only the neighbours with
        // the writer and works out those inside the macroblock itself.
        int nref[2] = {h->mb.i_fref[0], h->mb.i_fref[1]};
        bool ok = parse_mb(r, h->sh.i_type, field_flag, h->pps->transform_8x8_mode_flag, nref,
                           h->param.analyse & VESK_ANALYSE_P4X4, saved.nonzero_count, m);
        EXPECT_TRUE(ok) << what;
        EXPECT_EQ(r.pos, r.bits) << what;
        return bits;
    }

    // The parsed residual equals the coefficients (after the writer's 8x8 interleave).
    void expect_residual(const ParsedMb &m, const char *what)
    {
        vesk_mb_t &mb = h->mb;
        bool i16 = mb.i_type == I_16x16;
        if (i16)
            for (int i = 0; i < 16; i++)
                {
                    ASSERT_EQ(m.luma_dc[i], h->dct.luma16x16_dc[i]) << what;
                }
        // Quarters without a pattern bit are skipped: their coefficient arrays may hold anything,
        // as nothing of them is sent.
        for (int b = 0; b < 16; b++)
            if (mb.i_cbp_luma >> (b / 4) & 1)
                for (int i = i16; i < 16; i++) {
                    // With the 8x8 transform each 4x4 block carries every fourth level of its
                    // quarter. Block 6 holds levels 2, 6, 10 and so on of quarter 1.
                    int16_t want = mb.b_transform_8x8 ? h->dct.luma8x8[b / 4][(b & 3) + 4 * i] : h->dct.luma4x4[b][i];
                    ASSERT_EQ(m.luma[b][i], want) << what << " block " << b << " at " << i;
                }
        if (mb.i_cbp_chroma)
            for (int c = 0; c < 2; c++)
                for (int i = 0; i < 4; i++)
                    {
                        ASSERT_EQ(m.chroma_dc[c][i], h->dct.chroma_dc[c][i]) << what;
                    }
        if (mb.i_cbp_chroma == 2)
            for (int b = 0; b < 8; b++)
                for (int i = 1; i < 16; i++)
                    {
                        ASSERT_EQ(m.chroma_ac[b][i], h->dct.luma4x4[16 + b][i]) << what;
                    }
    }
};

TEST(CavlcMacroblock, IntraFromRealPixels)
{
    ASSERT_FALSE(foreman_qcif().y.empty());
    int n = 0;
    for (int type : {I_4x4, I_8x8, I_16x16})
        for (int slice : {VESK_SLICE_TYPE_I, VESK_SLICE_TYPE_P, VESK_SLICE_TYPE_B})
            for (int step : {1, 3, 10, 40, 400}) {
                // n is both seed and selector. It has already been incremented when the lines
                // below use it, so they see the seed plus one.
                MbFixture f(slice, (uint32_t)(n++));
                vesk_mb_t &mb = f.h->mb;
                // Intra 8x8 cannot be signalled without the flag. For the other types it
                // alternates, so Intra 4x4 is written both with and without the transform bit.
                f.h->pps->transform_8x8_mode_flag = type == I_8x8 || (n & 1);
                mb.i_type = type;
                mb.b_transform_8x8 = type == I_8x8;
                // Spreads the cases over columns 1 to 8 and rows 1 to 6 of the picture, so each
                // has different content.
                f.residual(1 + n % 8, 1 + n % 6, step, type == I_16x16, type == I_8x8, -1);
                for (int b = 0; b < 16; b++)
                    mb.cache.intra4x4_modes[vesk_block_cache_index[b]] = (int8_t)(f.rng() % 12);
                if (type == I_8x8)
                    for (int b = 0; b < 16; b++)
                        mb.cache.intra4x4_modes[vesk_block_cache_index[b]] = mb.cache.intra4x4_modes[vesk_block_cache_index[b & ~3]];
                // Values 4 to 6 are DC variants for missing neighbours. They share the code of
                // plain DC, which is 2 for luma 16x16 and 0 for chroma, as the tables below list.
                mb.i_intra16x16_mode = (int)(f.rng() % 7);
                mb.i_chroma_mode = (int)(f.rng() % 7);
                ParsedMb m;
                std::string what = "type " + std::to_string(type) + " slice " + std::to_string(slice) + " step " + std::to_string(step);
                f.write_and_count(m, what.c_str());
                const int offset = slice == VESK_SLICE_TYPE_P ? 5 : slice == VESK_SLICE_TYPE_B ? 23 : 0;
                const int chroma_code[7] = {0, 1, 2, 3, 0, 0, 0}, i16_code[7] = {0, 1, 2, 3, 2, 2, 2};
                EXPECT_EQ(m.chroma_mode, chroma_code[mb.i_chroma_mode]) << what;
                if (type == I_16x16) {
                    EXPECT_EQ(m.mb_type, offset + 1 + i16_code[mb.i_intra16x16_mode] + 4 * mb.i_cbp_chroma + (mb.i_cbp_luma ? 12 : 0));
                } else {
                    EXPECT_EQ(m.mb_type, offset);
                    EXPECT_EQ(m.cbp, mb.i_cbp_chroma * 16 + mb.i_cbp_luma) << what;
                    EXPECT_EQ(m.t8x8, f.h->pps->transform_8x8_mode_flag ? (int)(type == I_8x8) : -1);
                    // Prediction modes decoded as a decoder would: min of the neighbours' modes.
                    auto fix = [](int v) { return v >= VESK_PRED_I4_DC_LEFT ? VESK_PRED_I4_DC : v; };
                    int step4 = type == I_8x8 ? 4 : 1;
                    ASSERT_EQ(m.pred4.size(), (size_t)(16 / step4));
                    for (int b = 0, k = 0; b < 16; b += step4, k++) {
                        int c = vesk_block_cache_index[b];
                        int l = mb.cache.intra4x4_modes[c - 1], t = mb.cache.intra4x4_modes[c - 8];
                        // If either neighbour is unavailable the predicted mode is 2, DC.
                        // Otherwise it is the smaller of the two after the DC variants are folded
                        // together.
                        int pred = l < 0 || t < 0 ? 2 : std::min(fix(l), fix(t));
                        // The remainder leaves out the predicted mode, since that has its own
                        // one-bit code. With prediction 2, remainder 1 means mode 1 and remainder
                        // 2 means mode 3.
                        int got = m.pred4[k] < 0 ? pred : m.pred4[k] + (m.pred4[k] >= pred);
                        EXPECT_EQ(got, fix(mb.cache.intra4x4_modes[c])) << what << " block " << b;
                    }
                }
                int dqp = mb.i_qp - mb.i_last_qp;
                // QP is cyclic over 52 values, so the delta is brought into -26 to 25. For an
                // empty Intra 16x16 the writer has already set the QP back to the last one, which
                // makes the expected delta 0.
                dqp = dqp < -26 ? dqp + 52 : dqp >= 26 ? dqp - 52 : dqp;
                if (type == I_16x16 || mb.i_cbp_luma || mb.i_cbp_chroma)
                    {
                        EXPECT_EQ(m.dqp, dqp) << what;
                    }
                f.expect_residual(m, what.c_str());
                if (HasFatalFailure())
                    return;
            }
}

// Expected vector differences of a partition, against the predictor of the cache.
void expect_mvd(vesk_encoder_t *h, std::vector<int> &want, int l, int b, int w)
{
    // The predictor reads neighbouring vectors from the cache. Every partition of the macroblock
    // has to be filled in before the first call, and the calls go in stream order.
    int16_t mvp[2];
    vesk_mv_predict(h, l, b, w, mvp);
    const int16_t *mv = h->mb.cache.mv[l][vesk_block_cache_index[b]];
    want.push_back(mv[0] - mvp[0]);
    want.push_back(mv[1] - mvp[1]);
}

TEST(CavlcMacroblock, InterFromRealPixels)
{
    ASSERT_FALSE(foreman_qcif().y.empty());
    struct Shape
    {
        int type, partition;
    };
    std::vector<Shape> shapes = {{P_L0, PART_16x16}, {P_L0, PART_16x8}, {P_L0, PART_8x16}, {P_8x8, PART_8x8},
                                 {B_DIRECT, PART_16x16}, {B_8x8, PART_8x8}};
    // The nine list pairs are consecutive type values, and each occurs in both two-part shapes.
    for (int t = B_L0_L0; t <= B_BI_BI; t++) {
        shapes.push_back({t, PART_16x8});
        shapes.push_back({t, PART_8x16});
    }
    // For a single partition only the types with the same lists in both halves make sense.
    for (int t : {B_L0_L0, B_L1_L1, B_BI_BI})
        shapes.push_back({t, PART_16x16});
    int n = 0;
    for (const Shape &sh : shapes)
        for (int nref : {1, 2, 3})
            for (int step : {2, 8, 30}) {
                bool b_slice = sh.type >= B_DIRECT;
                MbFixture f(b_slice ? VESK_SLICE_TYPE_B : VESK_SLICE_TYPE_P, (uint32_t)(1000 + n++));
                vesk_encoder_t *h = f.h;
                vesk_mb_t &mb = h->mb;
                mb.i_fref[0] = nref;
                // List 1 gets 3, 2 or 1 references while list 0 gets 1, 2 or 3. The single-bit,
                // Exp-Golomb and absent forms of the index thus occur in each list.
                mb.i_fref[1] = b_slice ? 4 - nref : 0;
                h->pps->transform_8x8_mode_flag = n % 3 != 0;
                if (n & 1)
                    h->param.analyse |= VESK_ANALYSE_P4X4;
                else
                    h->param.analyse &= ~VESK_ANALYSE_P4X4;
                mb.i_type = sh.type;
                mb.i_partition = sh.partition;
                auto ref = [&](int l) { return mb.i_fref[l] > 0 ? (int)(f.rng() % (uint32_t)mb.i_fref[l]) : 0; };
                f.unused(0);
                f.unused(1);
                std::vector<int> want_mvd, want_ref;
                int want_type = -1;
                bool all_8x8 = true;
                if (sh.type == P_L0) {
                    int parts = sh.partition == PART_16x16 ? 1 : 2;
                    // Index of the first 4x4 block in the second partition: 8 is the lower left
                    // quarter and 4 the upper right one.
                    int second = sh.partition == PART_16x8 ? 8 : 4;
                    int w4 = sh.partition == PART_8x16 ? 2 : 4, h4 = sh.partition == PART_16x8 ? 2 : 4;
                    for (int i = 0; i < parts; i++) {
                        int r0 = ref(0);
                        f.motion(0, i ? second : 0, w4, h4, r0);
                        if (nref > 1)
                            want_ref.push_back(r0);
                    }
                    // A separate loop, after both partitions have their vectors, so the predictors
                    // are formed from the same cache the writer will see.
                    for (int i = 0; i < parts; i++)
                        expect_mvd(h, want_mvd, 0, i ? second : 0, w4);
                    want_type = sh.partition == PART_16x16 ? 0 : sh.partition == PART_16x8 ? 1 : 2;
                } else if (sh.type == P_8x8) {
                    bool any_ref = false;
                    int refs[4];
                    for (int i8 = 0; i8 < 4; i8++) {
                        int sub = h->param.analyse & VESK_ANALYSE_P4X4 ? (int)(f.rng() % 4) : SUB_L0_8x8;
                        // Every other case keeps all references 0 (P_8x8ref0).
                        refs[i8] = n % 2 ? ref(0) : 0;
                        any_ref |= refs[i8] != 0;
                        mb.i_sub_partition[i8] = (uint8_t)sub;
                        all_8x8 &= sub == SUB_L0_8x8;
                        int b = 4 * i8;
                        // Sizes in 4x4 blocks by the encoder's sub-partition number: 0 is 4x4, 1
                        // is 8x4, 2 is 4x8 and 3 is 8x8. The stream numbers them from 8x8 down,
                        // which is why parse_mb has another table.
                        const int w4[4] = {1, 2, 1, 2}, h4[4] = {1, 1, 2, 2};
                        for (int y = 0; y < 2; y += h4[sub])
                            for (int x = 0; x < 2; x += w4[sub])
                                f.motion(0, b + x + 2 * y, w4[sub], h4[sub], refs[i8]);
                    }
                    // Indices are expected only if one of them is nonzero. Otherwise the
                    // macroblock goes out as type 4, which implies reference 0 and sends none.
                    if (any_ref)
                        want_ref.assign(refs, refs + 4);
                    for (int i8 = 0; i8 < 4; i8++) {
                        int sub = mb.i_sub_partition[i8], b = 4 * i8;
                        const int w4[4] = {1, 2, 1, 2}, h4[4] = {1, 1, 2, 2};
                        for (int y = 0; y < 2; y += h4[sub])
                            for (int x = 0; x < 2; x += w4[sub])
                                expect_mvd(h, want_mvd, 0, b + x + 2 * y, w4[sub]);
                    }
                    want_type = any_ref ? 3 : 4;
                } else if (sh.type == B_DIRECT) {
                    // A direct macroblock sends neither references nor vectors, so both expected
                    // lists stay empty although the cache is filled.
                    f.motion(0, 0, 4, 4, 0);
                    f.motion(1, 0, 4, 4, 0);
                    want_type = 0;
                } else if (sh.type == B_8x8) {
                    static const int subs[4] = {SUB_L0_8x8, SUB_L1_8x8, SUB_BI_8x8, SUB_DIRECT_8x8};
                    int r[2][4];
                    for (int i8 = 0; i8 < 4; i8++) {
                        // The starting point rotates with n, so each kind of quarter, direct
                        // included, appears in each position.
                        int sub = subs[(i8 + n) % 4];
                        mb.i_sub_partition[i8] = (uint8_t)sub;
                        for (int l = 0; l < 2; l++) {
                            bool use = sub == SUB_DIRECT_8x8 || sub == SUB_BI_8x8 || (l ? sub == SUB_L1_8x8 : sub == SUB_L0_8x8);
                            r[l][i8] = use ? ref(l) : -1;
                            if (use)
                                f.motion(l, 4 * i8, 2, 2, sub == SUB_DIRECT_8x8 ? 0 : r[l][i8]);
                        }
                    }
                    // Direct quarters hold references and vectors in the cache but send neither,
                    // so both loops leave them out.
                    for (int l = 0; l < 2; l++)
                        for (int i8 = 0; i8 < 4; i8++)
                            if (mb.i_sub_partition[i8] != SUB_DIRECT_8x8 && r[l][i8] >= 0 && mb.i_fref[l] > 1)
                                want_ref.push_back(r[l][i8]);
                    for (int l = 0; l < 2; l++)
                        for (int i8 = 0; i8 < 4; i8++)
                            if (mb.i_sub_partition[i8] != SUB_DIRECT_8x8 && r[l][i8] >= 0)
                                expect_mvd(h, want_mvd, l, 4 * i8, 2);
                    want_type = 22;
                } else {
                    int k = sh.type - B_L0_L0;
                    // Bit masks of the lists used by the first and second partition: 1 is list 0,
                    // 2 is list 1 and 3 both. An offset of 2 gives 1 and 3, so the second half is
                    // predicted from both.
                    int lists[2] = {k / 3 + 1, k % 3 + 1};
                    int parts = sh.partition == PART_16x16 ? 1 : 2;
                    int second = sh.partition == PART_16x8 ? 8 : 4;
                    int w4 = sh.partition == PART_8x16 ? 2 : 4, h4 = sh.partition == PART_16x8 ? 2 : 4;
                    int r[2][2] = {{-1, -1}, {-1, -1}};
                    for (int i = 0; i < parts; i++)
                        for (int l = 0; l < 2; l++)
                            if (lists[i] >> l & 1) {
                                r[l][i] = ref(l);
                                f.motion(l, i ? second : 0, w4, h4, r[l][i]);
                            }
                    for (int l = 0; l < 2; l++)
                        for (int i = 0; i < parts; i++)
                            if (r[l][i] >= 0 && mb.i_fref[l] > 1)
                                want_ref.push_back(r[l][i]);
                    for (int l = 0; l < 2; l++)
                        for (int i = 0; i < parts; i++)
                            if (r[l][i] >= 0)
                                expect_mvd(h, want_mvd, l, i ? second : 0, w4);
                    // Type numbers of the 16x8 forms by the masks of the two halves. The 8x16 form
                    // with the same lists is the next number, so masks 1 and 3 give 12 and 13.
                    static const int b16x8[3][3] = {{4, 8, 12}, {10, 6, 14}, {16, 18, 20}};
                    want_type = parts == 1 ? lists[0] : b16x8[lists[0] - 1][lists[1] - 1] + (sh.partition == PART_8x16);
                }
                bool t8x8_allowed = h->pps->transform_8x8_mode_flag && (sh.type != P_8x8 || all_8x8);
                mb.b_transform_8x8 = t8x8_allowed && (n & 2);
                f.residual(1 + n % 8, 1 + n % 6, step, false, mb.b_transform_8x8, 1);
                // Without luma levels the transform flag is not sent, so a decoder assumes the 4x4
                // transform and the encoder's state has to say the same.
                if (!mb.i_cbp_luma)
                    mb.b_transform_8x8 = 0;

                ParsedMb m;
                std::string what = "type " + std::to_string(sh.type) + " part " + std::to_string(sh.partition) +
                                   " refs " + std::to_string(nref) + " step " + std::to_string(step);
                f.write_and_count(m, what.c_str());
                EXPECT_EQ(m.mb_type, want_type) << what;
                EXPECT_EQ(m.refs, want_ref) << what;
                EXPECT_EQ(m.mvds, want_mvd) << what;
                EXPECT_EQ(m.cbp, mb.i_cbp_chroma * 16 + mb.i_cbp_luma) << what;
                // The flag is expected only when the shape allows it and luma is coded. In the
                // other cases it must be absent, which the parser reports as -1.
                EXPECT_EQ(m.t8x8, t8x8_allowed && mb.i_cbp_luma ? mb.b_transform_8x8 : -1) << what;
                if (sh.type == P_8x8 && !(h->param.analyse & VESK_ANALYSE_P4X4)) {
                    EXPECT_EQ(m.sub, std::vector<int>(4, 0));
                }
                f.expect_residual(m, what.c_str());
                if (HasFatalFailure())
                    return;
            }
}

// With nothing coded the delta is sent as 0, so a decoder stays at the previous QP. The writer has
// to adopt it too, or later deltas would start from a QP the decoder does not have.
TEST(CavlcMacroblock, EmptyIntra16x16KeepsTheLastQp)
{
    MbFixture f(VESK_SLICE_TYPE_I, 5);
    vesk_mb_t &mb = f.h->mb;
    mb.i_type = I_16x16;
    // A step this large quantises each coefficient to 0, and the assertion below confirms that the
    // macroblock is empty.
    f.residual(2, 2, 30000, true, false, -1);
    ASSERT_EQ(mb.i_cbp_luma | mb.i_cbp_chroma, 0);
    mb.i_qp = 30;
    mb.i_last_qp = 24;
    ParsedMb m;
    f.write_and_count(m, "empty");
    EXPECT_EQ(m.dqp, 0);
    EXPECT_EQ(mb.i_qp, 24);
    // The twin leaves the QP alone.
    mb.i_qp = 30;
    vesk_cavlc_size_mb(f.h);
    EXPECT_EQ(mb.i_qp, 30);
}

TEST(CavlcMacroblock, QpDeltaWraps)
{
    // QP, last QP and expected delta. 30 after 4 differs by 26, one too many, and wraps to -26,
    // while 4 after 30 is -26 already and stays as it is.
    const int cases[][3] = {{51, 0, -1}, {0, 51, 1}, {30, 4, 26 - 52}, {4, 30, -26}, {20, 20, 0}};
    for (const auto &c : cases) {
        MbFixture f(VESK_SLICE_TYPE_P, 9);
        f.h->mb.i_type = P_L0;
        f.h->mb.i_qp = c[0];
        f.h->mb.i_last_qp = c[1];
        vesk_bitwriter_t *bs = &f.h->out.bs;
        vesk_bitwriter_init(bs, f.buf.data(), 64);
        vesk_cavlc_write_qp_delta(f.h);
        int bits = vesk_bitwriter_pos(bs);
        // Adds 1 to 8 zero bits, so an already aligned position gains a full byte. The reader's
        // length was fixed before and excludes them.
        vesk_bitwriter_write(bs, 8 - bits % 8, 0);
        vesk_bitwriter_flush(bs);
        Reader r{f.buf.data(), (size_t)bits};
        EXPECT_EQ(r.se(), c[2]) << c[0] << " " << c[1];
    }
}

TEST(CavlcMacroblock, PcmSamplesFollowByteAligned)
{
    MbFixture f(VESK_SLICE_TYPE_P, 3);
    vesk_mb_t &mb = f.h->mb;
    mb.i_type = I_PCM;
    // 384 bytes cover 256 luma and 128 chroma samples. The pattern changes from sample to sample,
    // so swapped or shifted samples would not compare equal.
    for (int i = 0; i < 24 * 16; i++)
        mb.fenc_buf[i] = (pixel)(i * 7 + 1);
    vesk_bitwriter_init(&f.h->out.bs, f.buf.data() + 1, 1000);
    vesk_bitwriter_write(&f.h->out.bs, 3, 5); // 3 bits already in the slice
    vesk_cavlc_write_mb(f.h);
    EXPECT_FALSE(f.h->out.bs.b_overflow);
    int bits = vesk_bitwriter_pos(&f.h->out.bs);
    vesk_bitwriter_flush(&f.h->out.bs);
    // Writer starts at byte 1 of the buffer; its word base is byte 0.
    Reader r{f.buf.data(), (size_t)bits};
    // Skips the byte in front of the writer's start, which belongs to the word base and not to the
    // stream.
    r.pos = 8;
    EXPECT_EQ(r.u(3), 5u);
    // Type 25 is PCM among the intra types, and the P slice puts its 5 inter types in front.
    EXPECT_EQ(r.ue(), 5u + 25u);
    while (r.pos % 8)
        EXPECT_EQ(r.bit(), 0);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            ASSERT_EQ(r.u(8), mb.p_fenc[0][y * VESK_FENC_STRIDE + x]);
    for (int c = 1; c < 3; c++)
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                ASSERT_EQ(r.u(8), mb.p_fenc[c][y * VESK_FENC_STRIDE + x]);
    EXPECT_EQ(r.pos, r.bits);

    // Without room for the samples nothing of them is stored.
    std::fill(f.buf.begin(), f.buf.end(), 0xAA);
    // 200 bytes cannot hold the 384 samples. The whole buffer is then checked, so a partial copy
    // would be noticed.
    vesk_bitwriter_init(&f.h->out.bs, f.buf.data(), 200);
    vesk_cavlc_write_mb(f.h);
    EXPECT_TRUE(f.h->out.bs.b_overflow);
    for (size_t i = 0; i < f.buf.size(); i++)
        ASSERT_EQ(f.buf[i], 0xAA) << i;
}

// Length of an unsigned Exp-Golomb code: k zeros, a one and k more bits, where k is the base 2
// logarithm of v + 1 rounded down. For 12, 13 gives k = 3 and 7 bits.
int ue_bits(int v)
{
    int k = 0;
    while ((v + 1) >> (k + 1))
        k++;
    return 2 * k + 1;
}
// Uses the same signed mapping that Reader::se undoes: -2 becomes 4, which takes 5 bits.
int se_bits(int v) { return ue_bits(v > 0 ? 2 * v - 1 : -2 * v); }

TEST(CavlcMacroblock, PartitionCountsAddUpToTheMacroblock)
{
    // The partition counts cover everything but mb_type, references, the pattern, the 8x8 flag,
    // the QP delta and chroma DC; they add to the counter without clearing it.
    // Shapes: P_8x8 with every sub-partition, P 16x8, P 8x16 (8x8 transform), B_L0_BI 16x8,
    // B_8x8 with list 0, list 1, both and direct quarters.
    for (int shape : {0, 1, 2, 3, 4}) {
        MbFixture f(shape < 3 ? VESK_SLICE_TYPE_P : VESK_SLICE_TYPE_B, (uint32_t)(77 + shape));
        vesk_encoder_t *h = f.h;
        vesk_mb_t &mb = h->mb;
        h->pps->transform_8x8_mode_flag = 1;
        h->param.analyse |= VESK_ANALYSE_P4X4;
        // One reference per list means that no indices are sent, so the header lengths below need
        // no term for them.
        mb.i_fref[0] = 1;
        mb.i_fref[1] = shape < 3 ? 0 : 1;
        f.unused(0);
        f.unused(1);
        int header = 0;
        if (shape == 3) {
            mb.i_type = B_L0_BI;
            mb.i_partition = PART_16x8;
            f.motion(0, 0, 4, 2, 0);
            f.motion(0, 8, 4, 2, 0);
            f.motion(1, 8, 4, 2, 0);
            header = 7; // ue(12)
        } else if (shape == 4) {
            mb.i_type = B_8x8;
            mb.i_partition = PART_8x8;
            const int subs[4] = {SUB_L0_8x8, SUB_L1_8x8, SUB_BI_8x8, SUB_DIRECT_8x8};
            for (int i8 = 0; i8 < 4; i8++) {
                mb.i_sub_partition[i8] = (uint8_t)subs[i8];
                for (int l = 0; l < 2; l++)
                    if (i8 == 3 || i8 == 2 || i8 == l)
                        f.motion(l, 4 * i8, 2, 2, 0);
            }
            // For B_8x8 the sub-macroblock types are part of the header sum. In the P_8x8 shape
            // they are not, because there the partition count includes them.
            header = 9 + 3 + 3 + 5 + 1; // ue(22), sub_mb_types 1, 2, 3, 0
        } else if (shape == 0) {
            mb.i_type = P_8x8;
            mb.i_partition = PART_8x8;
            const int subs[4] = {SUB_L0_8x8, SUB_L0_8x4, SUB_L0_4x8, SUB_L0_4x4};
            const int w4[4] = {1, 2, 1, 2}, h4[4] = {1, 1, 2, 2};
            for (int i8 = 0; i8 < 4; i8++) {
                int sub = subs[i8];
                mb.i_sub_partition[i8] = (uint8_t)sub;
                for (int y = 0; y < 2; y += h4[sub])
                    for (int x = 0; x < 2; x += w4[sub])
                        f.motion(0, 4 * i8 + x + 2 * y, w4[sub], h4[sub], 0);
            }
            header = 5; // P_8x8ref0
        } else {
            mb.i_type = P_L0;
            mb.i_partition = shape == 1 ? PART_16x8 : PART_8x16;
            f.motion(0, 0, shape == 1 ? 4 : 2, shape == 1 ? 2 : 4, 0);
            f.motion(0, shape == 1 ? 8 : 4, shape == 1 ? 4 : 2, shape == 1 ? 2 : 4, 0);
            header = 3;
        }
        mb.b_transform_8x8 = shape == 2 || shape == 3;
        f.residual(3, 4, 2, false, mb.b_transform_8x8, 1);
        // The sum below assumes pattern 47, with all luma quarters and chroma AC coded. Content
        // that quantised to less would make it wrong, so this is asserted first.
        ASSERT_EQ(mb.i_cbp_chroma, 2);
        ASSERT_EQ(mb.i_cbp_luma, 15);
        vesk_mb_cache_t saved = mb.cache;
        int total = vesk_cavlc_size_mb(h);

        // Counting the macroblock replaced nonzero counts in the cache. Restoring them gives the
        // partition calls the same starting nC.
        mb.cache = saved;
        h->out.bs.i_bits_encoded = 0;
        int parts = 0;
        if (shape == 0 || shape == 4)
            for (int i8 = 0; i8 < 4; i8++)
                parts = vesk_cavlc_size_partition(h, i8, VESK_BLOCK_8X8);
        else if (shape == 1 || shape == 3) {
            // The partitions are named by their first 8x8 quarter: 0 and 2 for the 16x8 halves, 0
            // and 1 for the 8x16 ones.
            vesk_cavlc_size_partition(h, 0, VESK_BLOCK_16X8);
            parts = vesk_cavlc_size_partition(h, 2, VESK_BLOCK_16X8);
        } else {
            vesk_cavlc_size_partition(h, 0, VESK_BLOCK_8X16);
            parts = vesk_cavlc_size_partition(h, 1, VESK_BLOCK_8X16);
        }
        EXPECT_EQ(parts, h->out.bs.i_bits_encoded);
        mb.cache = saved;
        h->out.bs.i_bits_encoded = 0;
        for (int c = 0; c < 2; c++)
            vesk_cavlc_size_residual(h, VESK_CAT_CHROMA_DC, h->dct.chroma_dc[c], 4);
        int chroma_dc = h->out.bs.i_bits_encoded;
        int dqp = mb.i_qp - mb.i_last_qp;
        dqp = dqp < -26 ? dqp + 52 : dqp >= 26 ? dqp - 52 : dqp;
        // The transform flag adds one bit except in shape 0, whose quarters are split below 8x8
        // and so send none.
        int rest = header + ue_bits(vesk_cavlc_cbp_to_code[1][47]) + (shape != 0 ? 1 : 0) + se_bits(dqp) + chroma_dc;
        EXPECT_EQ(total, parts + rest) << shape;

        // The luma part alone: blocks of 8x8 quarters 1 and 2, each with the nC of its neighbours.
        mb.cache = saved;
        // Starts from 7 and not 0 to show that the function adds to the counter. The expected sum
        // starts from the same 7.
        h->out.bs.i_bits_encoded = 7;
        int luma = vesk_cavlc_size_luma8x8(h, 1, 2);
        mb.cache = saved;
        h->out.bs.i_bits_encoded = 0;
        // Lengths of the empty-block tokens "1", "11", "1111" and "000011" for classes 0 to 3.
        const int empty_bits[4] = {1, 2, 4, 6};
        int want = 7;
        for (int i8 = 1; i8 <= 2; i8++) {
            // Interleaving has to come first, as it fills the 4x4 arrays and receives the count
            // entries that the loop below reads.
            if (mb.b_transform_8x8)
                vesk_scan_interleave_8x8_cavlc(h->dct.luma4x4[4 * i8], h->dct.luma8x8[i8],
                                               &mb.cache.nonzero_count[vesk_block_cache_index[4 * i8]]);
            for (int b = 4 * i8; b < 4 * i8 + 4; b++) {
                uint8_t &nnz = mb.cache.nonzero_count[vesk_block_cache_index[b]];
                int nc = nc_class_of(mb.cache.nonzero_count, vesk_block_cache_index[b]);
                if (!nnz) {
                    want += empty_bits[nc];
                    continue;
                }
                h->out.bs.i_bits_encoded = 0;
                // The count is stored before the next block is looked at, because that block's nC
                // may depend on it.
                nnz = (uint8_t)vesk_cavlc_size_residual(h, VESK_CAT_LUMA_4X4, h->dct.luma4x4[b], nc);
                want += h->out.bs.i_bits_encoded;
            }
        }
        EXPECT_EQ(luma, want) << shape;
    }
}

TEST(CavlcMacroblock, FieldFlagOfPairs)
{
    // In a pair the flag goes with the top macroblock, and with the bottom one when the top
    // one was skipped.
    struct Case
    {
        int mb_y, above_type;
        bool flag;
    };
    // Row 1 is the bottom of a pair, and the macroblock one stride above is its top. Both P and B
    // skips must bring the flag down to the bottom one.
    for (const Case &c : {Case{1, P_SKIP, true}, Case{1, P_L0, false}, Case{1, B_SKIP, true}}) {
        MbFixture f(VESK_SLICE_TYPE_P, 11);
        vesk_mb_t &mb = f.h->mb;
        f.h->sh.b_mbaff = 1;
        mb.b_interlaced = 1;
        mb.i_mb_y = c.mb_y;
        mb.type[mb.i_mb_xy - mb.i_mb_stride] = (int8_t)c.above_type;
        mb.i_type = P_L0;
        mb.i_partition = PART_16x16;
        mb.i_fref[0] = 1;
        f.unused(1);
        f.motion(0, 0, 4, 4, 0);
        f.residual(2, 2, 20, false, false, 1);
        f.field_flag = c.flag;
        ParsedMb m;
        f.write_and_count(m, "mbaff");
        EXPECT_EQ(m.field, c.flag ? 1 : -1);
        EXPECT_EQ(m.mb_type, 0);
    }
    MbFixture f(VESK_SLICE_TYPE_I, 12);
    f.h->sh.b_mbaff = 1;
    f.h->mb.b_interlaced = 0;
    // An even row is the top of a pair, so the flag is sent whatever lies above. It is 0 here
    // because the pair is not interlaced.
    f.h->mb.i_mb_y = 2;
    f.h->mb.i_type = I_16x16;
    f.residual(2, 2, 20, true, false, -1);
    f.field_flag = true;
    ParsedMb m;
    f.write_and_count(m, "mbaff top");
    EXPECT_EQ(m.field, 0);
}

} // namespace
