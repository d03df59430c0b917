// CAVLC macroblock writer and its bit-counting twins. Both walk one syntax, written once as
// templates over the output: writing to the bit writer, or adding code lengths to its
// i_bits_encoded counter.
#include "encoder/cavlc.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "common/base.h"
#include "common/dct.h"
#include "common/mvpred.h"
#include "common/predict.h"
#include "common/quant.h"

// ---- code tables ----

// coeff_token, clause 9.2.1 Table 9-5, by nC range.
constexpr vesk_vlc_t vesk_cavlc_coeff_token[5][17][4] = {
    { // 0 <= nC < 2
        {{1, 1}},
        {{5, 6}, {1, 2}},
        {{7, 8}, {4, 6}, {1, 3}},
        {{7, 9}, {6, 8}, {5, 7}, {3, 5}},
        {{7, 10}, {6, 9}, {5, 8}, {3, 6}},
        {{7, 11}, {6, 10}, {5, 9}, {4, 7}},
        {{15, 13}, {6, 11}, {5, 10}, {4, 8}},
        {{11, 13}, {14, 13}, {5, 11}, {4, 9}},
        {{8, 13}, {10, 13}, {13, 13}, {4, 10}},
        {{15, 14}, {14, 14}, {9, 13}, {4, 11}},
        {{11, 14}, {10, 14}, {13, 14}, {12, 13}},
        {{15, 15}, {14, 15}, {9, 14}, {12, 14}},
        {{11, 15}, {10, 15}, {13, 15}, {8, 14}},
        {{15, 16}, {1, 15}, {9, 15}, {12, 15}},
        {{11, 16}, {14, 16}, {13, 16}, {8, 15}},
        {{7, 16}, {10, 16}, {9, 16}, {12, 16}},
        {{4, 16}, {6, 16}, {5, 16}, {8, 16}},
    },
    { // 2 <= nC < 4
        {{3, 2}},
        {{11, 6}, {2, 2}},
        {{7, 6}, {7, 5}, {3, 3}},
        {{7, 7}, {10, 6}, {9, 6}, {5, 4}},
        {{7, 8}, {6, 6}, {5, 6}, {4, 4}},
        {{4, 8}, {6, 7}, {5, 7}, {6, 5}},
        {{7, 9}, {6, 8}, {5, 8}, {8, 6}},
        {{15, 11}, {6, 9}, {5, 9}, {4, 6}},
        {{11, 11}, {14, 11}, {13, 11}, {4, 7}},
        {{15, 12}, {10, 11}, {9, 11}, {4, 9}},
        {{11, 12}, {14, 12}, {13, 12}, {12, 11}},
        {{8, 12}, {10, 12}, {9, 12}, {8, 11}},
        {{15, 13}, {14, 13}, {13, 13}, {12, 12}},
        {{11, 13}, {10, 13}, {9, 13}, {12, 13}},
        {{7, 13}, {11, 14}, {6, 13}, {8, 13}},
        {{9, 14}, {8, 14}, {10, 14}, {1, 13}},
        {{7, 14}, {6, 14}, {5, 14}, {4, 14}},
    },
    { // 4 <= nC < 8
        {{15, 4}},
        {{15, 6}, {14, 4}},
        {{11, 6}, {15, 5}, {13, 4}},
        {{8, 6}, {12, 5}, {14, 5}, {12, 4}},
        {{15, 7}, {10, 5}, {11, 5}, {11, 4}},
        {{11, 7}, {8, 5}, {9, 5}, {10, 4}},
        {{9, 7}, {14, 6}, {13, 6}, {9, 4}},
        {{8, 7}, {10, 6}, {9, 6}, {8, 4}},
        {{15, 8}, {14, 7}, {13, 7}, {13, 5}},
        {{11, 8}, {14, 8}, {10, 7}, {12, 6}},
        {{15, 9}, {10, 8}, {13, 8}, {12, 7}},
        {{11, 9}, {14, 9}, {9, 8}, {12, 8}},
        {{8, 9}, {10, 9}, {13, 9}, {8, 8}},
        {{13, 10}, {7, 9}, {9, 9}, {12, 9}},
        {{9, 10}, {12, 10}, {11, 10}, {10, 10}},
        {{5, 10}, {8, 10}, {7, 10}, {6, 10}},
        {{1, 10}, {4, 10}, {3, 10}, {2, 10}},
    },
    { // 8 <= nC: six bits, total - 1 then trailing ones
        {{3, 6}},
        {{0, 6}, {1, 6}},
        {{4, 6}, {5, 6}, {6, 6}},
        {{8, 6}, {9, 6}, {10, 6}, {11, 6}},
        {{12, 6}, {13, 6}, {14, 6}, {15, 6}},
        {{16, 6}, {17, 6}, {18, 6}, {19, 6}},
        {{20, 6}, {21, 6}, {22, 6}, {23, 6}},
        {{24, 6}, {25, 6}, {26, 6}, {27, 6}},
        {{28, 6}, {29, 6}, {30, 6}, {31, 6}},
        {{32, 6}, {33, 6}, {34, 6}, {35, 6}},
        {{36, 6}, {37, 6}, {38, 6}, {39, 6}},
        {{40, 6}, {41, 6}, {42, 6}, {43, 6}},
        {{44, 6}, {45, 6}, {46, 6}, {47, 6}},
        {{48, 6}, {49, 6}, {50, 6}, {51, 6}},
        {{52, 6}, {53, 6}, {54, 6}, {55, 6}},
        {{56, 6}, {57, 6}, {58, 6}, {59, 6}},
        {{60, 6}, {61, 6}, {62, 6}, {63, 6}},
    },
    { // chroma DC
        {{1, 2}},
        {{7, 6}, {1, 1}},
        {{4, 6}, {6, 6}, {1, 3}},
        {{3, 6}, {3, 7}, {2, 7}, {5, 6}},
        {{2, 6}, {3, 8}, {2, 8}, {0, 7}},
    },
};

// total_zeros of 4x4 blocks, clause 9.2.3 Tables 9-7 and 9-8.
constexpr vesk_vlc_t vesk_cavlc_total_zeros[15][16] = {
    {{1, 1}, {3, 3}, {2, 3}, {3, 4}, {2, 4}, {3, 5}, {2, 5}, {3, 6}, {2, 6}, {3, 7}, {2, 7}, {3, 8}, {2, 8}, {3, 9}, {2, 9}, {1, 9}},
    {{7, 3}, {6, 3}, {5, 3}, {4, 3}, {3, 3}, {5, 4}, {4, 4}, {3, 4}, {2, 4}, {3, 5}, {2, 5}, {3, 6}, {2, 6}, {1, 6}, {0, 6}},
    {{5, 4}, {7, 3}, {6, 3}, {5, 3}, {4, 4}, {3, 4}, {4, 3}, {3, 3}, {2, 4}, {3, 5}, {2, 5}, {1, 6}, {1, 5}, {0, 6}},
    {{3, 5}, {7, 3}, {5, 4}, {4, 4}, {6, 3}, {5, 3}, {4, 3}, {3, 4}, {3, 3}, {2, 4}, {2, 5}, {1, 5}, {0, 5}},
    {{5, 4}, {4, 4}, {3, 4}, {7, 3}, {6, 3}, {5, 3}, {4, 3}, {3, 3}, {2, 4}, {1, 5}, {1, 4}, {0, 5}},
    {{1, 6}, {1, 5}, {7, 3}, {6, 3}, {5, 3}, {4, 3}, {3, 3}, {2, 3}, {1, 4}, {1, 3}, {0, 6}},
    {{1, 6}, {1, 5}, {5, 3}, {4, 3}, {3, 3}, {3, 2}, {2, 3}, {1, 4}, {1, 3}, {0, 6}},
    {{1, 6}, {1, 4}, {1, 5}, {3, 3}, {3, 2}, {2, 2}, {2, 3}, {1, 3}, {0, 6}},
    {{1, 6}, {0, 6}, {1, 4}, {3, 2}, {2, 2}, {1, 3}, {1, 2}, {1, 5}},
    {{1, 5}, {0, 5}, {1, 3}, {3, 2}, {2, 2}, {1, 2}, {1, 4}},
    {{0, 4}, {1, 4}, {1, 3}, {2, 3}, {1, 1}, {3, 3}},
    {{0, 4}, {1, 4}, {1, 2}, {1, 1}, {1, 3}},
    {{0, 3}, {1, 3}, {1, 1}, {1, 2}},
    {{0, 2}, {1, 2}, {1, 1}},
    {{0, 1}, {1, 1}},
};

// total_zeros of chroma DC, clause 9.2.3 Table 9-9a.
constexpr vesk_vlc_t vesk_cavlc_total_zeros_2x2_dc[3][4] = {
    {{1, 1}, {1, 2}, {1, 3}, {0, 3}},
    {{1, 1}, {1, 2}, {0, 2}},
    {{1, 1}, {0, 1}},
};

// run_before, clause 9.2.3 Table 9-10.
constexpr vesk_vlc_t vesk_cavlc_run_before[7][16] = {
    {{1, 1}, {0, 1}},
    {{1, 1}, {1, 2}, {0, 2}},
    {{3, 2}, {2, 2}, {1, 2}, {0, 2}},
    {{3, 2}, {2, 2}, {1, 2}, {1, 3}, {0, 3}},
    {{3, 2}, {2, 2}, {3, 3}, {2, 3}, {1, 3}, {0, 3}},
    {{3, 2}, {0, 3}, {1, 3}, {3, 3}, {2, 3}, {5, 3}, {4, 3}},
    {{7, 3}, {6, 3}, {5, 3}, {4, 3}, {3, 3}, {2, 3}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}, {1, 10}, {1, 11}},
};

// Clause 9.1.2 Table 9-4 inverted: code number of each coded_block_pattern.
constexpr uint8_t vesk_cavlc_cbp_to_code[2][48] = {
    {3, 29, 30, 17, 31, 18, 37, 8, 32, 38, 19, 9, 20, 10, 11, 2, 16, 33, 34, 21, 35, 22, 39, 4,
     36, 40, 23, 5, 24, 6, 7, 1, 41, 42, 43, 25, 44, 26, 46, 12, 45, 47, 27, 13, 28, 14, 15, 0},
    {0, 2, 3, 7, 4, 8, 17, 13, 5, 18, 9, 14, 10, 15, 16, 11, 1, 32, 33, 36, 34, 37, 44, 40,
     35, 45, 38, 41, 39, 42, 43, 19, 6, 24, 25, 20, 26, 21, 46, 28, 27, 47, 22, 29, 23, 30, 31, 12},
};

// The classes are the first four rows of the coeff_token table: nC 0..1, 2..3, 4..7 and 8 or more.
// Index 16 is the ceiling nc_class_of clamps to. Row 4, chroma DC, is chosen directly in block.
constexpr uint8_t vesk_cavlc_nc_class[17] = {0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3};

// Codes for levels -64..63 at index level + 64, one row per suffix length 0..6. It has to be built
// before any residual is written or counted; levels outside the range go through level_escape.
vesk_level_token_t vesk_cavlc_level_token[7][128];

// Levels per residual category.
static constexpr uint8_t cat_count[5] = {16, 15, 16, 4, 15};

// Sub-partition code to sub_mb_type: P (Table 7-17, list 0 codes) and B (Table 7-18).
static constexpr uint8_t sub_mb_type_p[4] = {3, 1, 2, 0};
// Codes 0..3 use list 0, 4..7 list 1, 8..11 both lists, and 12 is direct, the same grouping that
// sub_lists relies on.
static constexpr uint8_t sub_mb_type_b[13] = {10, 4, 5, 1, 11, 6, 7, 2, 12, 8, 9, 3, 0};
// B 16x8 mb_type (Table 7-14) by the lists of the two partitions (0 list 0, 1 list 1, 2 both); 8x16 is one more.
static constexpr uint8_t mb_type_b_16x8[3][3] = {{4, 8, 12}, {10, 6, 14}, {16, 18, 20}};

// Interleaves the signs: 1 is 0, -1 is 1, 2 is 2, -2 is 3. Zero is not a codable level and would
// give -1.
static inline int level_code_of(int v) { return v > 0 ? 2 * v - 2 : -2 * v - 1; }

static void build_level_table();

void vesk_cavlc_init_level_table()
{
    // Every open asks for the table; it is built once per process so that an encoder opened
    // while another one codes never writes under its reads.
    static std::once_flag once;
    // A caller that arrives while another one builds the table waits here until it is complete.
    std::call_once(once, build_level_table);
}

static void build_level_table()
{
    for (int s = 0; s < 7; s++)
        for (int v = -64; v < 64; v++) {
            vesk_level_token_t *t = &vesk_cavlc_level_token[s][v + 64];
            int level_code = level_code_of(v);
            int prefix = level_code >> s;
            int mask = (1 << s) - 1;
            // Regular code: prefix zeros, a one and s suffix bits. For s = 1 and v = 3 the level
            // code is 4 and the prefix 2, which gives the four bits 0010.
            if (prefix < 14) {
                t->i_size = (uint8_t)(s + prefix + 1);
                t->i_bits = (uint16_t)((1 << s) + (level_code & mask));
            } else if (s == 0 && level_code < 30) {
                // Without a suffix length, prefix 14 carries four suffix bits and covers level
                // codes 14..29. That is 14 + 1 + 4 = 19 bits, with value 16 + level_code - 14.
                t->i_size = 19;
                t->i_bits = (uint16_t)(level_code + 2);
            } else if (s > 0 && prefix == 14) {
                // With a suffix length, prefix 14 is still regular: 14 zeros, a one and s bits.
                t->i_size = (uint8_t)(s + 15);
                t->i_bits = (uint16_t)((1 << s) + (level_code & mask));
            } else {
                // Escape: 15 zeros, a one (the 4096) and 12 bits. The offset is what shorter
                // prefixes cover, 15 << s, or 30 when s is 0. For s = 0 and v = 20 the level code
                // is 38 and the bits are 4096 + 8.
                t->i_size = 28;
                t->i_bits = (uint16_t)(s ? 4096 + level_code - (15 << s) : 4096 + level_code - 30);
            }
            int a = std::abs(v);
            // The suffix length leaves 0 after the first level and then grows by one when the
            // magnitude passes 3 << (s - 1), up to 6. From s = 2 it grows for magnitudes of 7 and
            // more.
            if (s == 0)
                t->i_next = a > 3 ? 2 : 1;
            else
                t->i_next = (uint8_t)(s < 6 && a > 3 << (s - 1) ? s + 1 : s);
        }
}

// 2063 is the largest magnitude that fits the 12-bit escape at every suffix length. The tightest
// case is s = 0: level -2063 has level code 4125, and 4125 - 30 = 4095 is the last 12-bit value.
int vesk_cavlc_max_level(int profile_idc) { return profile_idc < 100 ? 2063 : 32767; }

// Returns 1 when at least one level was changed, else 0. The range is symmetric, so with a limit
// of 32767 the value -32768 becomes -32767.
int vesk_cavlc_clamp_levels(int16_t *l, int n, int max_level)
{
    int changed = 0;
    for (int i = 0; i < n; i++) {
        int v = vesk_clip3<int>(l[i], -max_level, max_level);
        changed |= v != l[i];
        l[i] = (int16_t)v;
    }
    return changed;
}

// ---- output: writing with a bound check, or counting ----

// Stores a word only when it fits before p_end; otherwise flags the overflow and stores nothing
// more, so the slice writer can grow its buffer and encode the slice again.
static inline void cavlc_put(vesk_bitwriter_t *s, int n, uint32_t v)
{
    // cur_bits holds the pending bits at its low end and i_left says how many more fit. v must
    // have no bits set from n upwards, or it would damage the bits before it.
    if (n < s->i_left) {
        s->cur_bits = (s->cur_bits << n) | v;
        s->i_left -= n;
    } else {
        // The top bits of v complete the word and n becomes the number left over. With 5 bits free
        // and 8 to write, 5 go into this word, 3 remain and i_left becomes 29.
        n -= s->i_left;
        if (s->p_end - s->p >= 4) {
            vesk_bitwriter_store(s, vesk_bitwriter_cache_word(s) | (v >> n));
            s->p += 4;
        } else
            s->b_overflow = 1;
        // All of v is kept; the upper bits already stored are shifted out before the next word is
        // complete. After an overflow p stays put while the bit accounting goes on.
        s->cur_bits = v;
        s->i_left = 32 - n;
    }
}

template <bool SIZE>
static inline void put(vesk_bitwriter_t *s, int n, uint32_t v)
{
    if constexpr (SIZE)
        s->i_bits_encoded += n;
    else
        cavlc_put(s, n, v);
}

// Size of ue(x - 1), x >= 1, from the byte table.
static inline int ue_size_of(uint32_t x)
{
    // Every bit shifted out of x lengthens the code by two, one zero in the prefix and one value
    // bit. For x = 300, shifting by 8 leaves 1, so the size is 16 + 1 = 17.
    int size = 0;
    if (x >= 0x10000) {
        size = 32;
        x >>= 16;
    }
    if (x >= 0x100) {
        size += 16;
        x >>= 8;
    }
    return size + vesk_ue_size_tab[x];
}

template <bool SIZE>
static inline void put_ue(vesk_bitwriter_t *s, uint32_t v)
{
    int size = ue_size_of(v + 1);
    if constexpr (SIZE)
        s->i_bits_encoded += size;
    else {
        // A code above 31 bits is split in two, because one write takes at most a 32-bit word.
        // Size 33 becomes 16 zeros and then 17 value bits.
        if (size > 31) {
            cavlc_put(s, size >> 1, 0);
            cavlc_put(s, (size >> 1) + 1, v + 1);
        } else
            cavlc_put(s, size, v + 1);
    }
}

template <bool SIZE>
static inline void put_se(vesk_bitwriter_t *s, int v)
{
    // c is the code number plus one: 3 gives 6, so code number 5, and -3 gives 7, so code number
    // 6. Zero gives 1, the one-bit code.
    uint32_t c = v > 0 ? 2u * (uint32_t)v : 1u - 2u * (uint32_t)v;
    put_ue<SIZE>(s, c - 1);
}

// ue(v) for v up to 254 as one write.
static inline void vesk_bitwriter_write_ue_small(vesk_bitwriter_t *s, uint32_t v)
{
    cavlc_put(s, vesk_ue_size_tab[v + 1], v + 1);
}

// te(v): a single inverted bit for a range of 1, else ue(v).
static inline void vesk_bitwriter_write_te(vesk_bitwriter_t *s, int range, int v)
{
    if (range == 1)
        cavlc_put(s, 1, (uint32_t)(v ^ 1));
    else
        vesk_bitwriter_write_ue_small(s, (uint32_t)v);
}

// Codes known to stay below 255: types, patterns, modes, references.
template <bool SIZE>
static inline void put_ue_small(vesk_bitwriter_t *s, uint32_t v)
{
    if constexpr (SIZE)
        s->i_bits_encoded += vesk_ue_size_tab[v + 1];
    else
        vesk_bitwriter_write_ue_small(s, v);
}

// range is the reference count less one. Callers leave the element out when index 0 is the only
// choice, so range is at least 1 here.
template <bool SIZE>
static inline void put_te(vesk_bitwriter_t *s, int range, int v)
{
    if constexpr (SIZE)
        s->i_bits_encoded += range == 1 ? 1 : vesk_ue_size_tab[v + 1];
    else
        vesk_bitwriter_write_te(s, range, v);
}

// ---- residual ----

template <bool SIZE>
static int level_escape(vesk_encoder_t *h, int s, int level)
{
    // Codes a level that the table does not cover and returns the suffix length for the next one.
    // The arithmetic is that of build_level_table, carried on to longer prefixes.
    vesk_bitwriter_t *bs = &h->out.bs;
    int level_code = level_code_of(level);
    int prefix = level_code >> s;
    // Same growth rule as i_next: a suffix length of 0 counts as 1 before the test, so the result
    // is not 0.
    int next = s ? s : 1;
    if (next < 6 && std::abs(level) > 3 << (next - 1))
        next++;
    // At a large suffix length such levels still have a regular code. For s = 6 and level 70 the
    // level code is 138, the prefix 2 and the low bits 10, in 6 + 2 + 1 = 9 bits.
    if (prefix <= 14) {
        put<SIZE>(bs, s + prefix + 1, (1u << s) | (uint32_t)(level_code & ((1 << s) - 1)));
        return next;
    }
    // Takes off what prefix 15 stands for by itself. With s = 0 another 15 goes, because prefix 14
    // covers sixteen codes there instead of one.
    int c = level_code - (15 << s);
    if (s == 0)
        c -= 15;
    if (c < 4096) {
        put<SIZE>(bs, 28, 4096u + (uint32_t)c);
        return next;
    }
    if (h->sps->profile_idc < 100) {
        if constexpr (SIZE) {
            // Uncodable there: priced so that mode decision avoids it.
            bs->i_bits_encoded += 2000 + 28;
            return next;
        } else {
            // Quantisation keeps levels within vesk_cavlc_max_level for these profiles; a level
            // that still gets here is written as it is, so the stream never differs from the
            // reconstruction, and the warning names the profile breach.
            vesk_log(h, VESK_LOG_WARNING, "OVERFLOW levelcode=%d is only allowed in High Profile\n", c);
        }
    }
    // Prefixes from 16 up carry p - 3 suffix bits, each one starting where the one before it ends.
    // For c = 5000 the loop takes off 4096 and stops at p = 16 with 904, coded in 17 + 13 = 30
    // bits.
    int p = 15;
    while (c >= 1 << (p - 3)) {
        c -= 1 << (p - 3);
        p++;
    }
    if constexpr (SIZE)
        bs->i_bits_encoded += 2 * p - 2;
    else {
        // Two writes, since the sum of the two lengths can pass 32 bits: first p zeros and a one,
        // then the suffix.
        cavlc_put(bs, p + 1, 1);
        cavlc_put(bs, p - 3, (uint32_t)c);
    }
    return next;
}

template <bool SIZE>
static int residual(vesk_encoder_t *h, int i_cat, const int16_t *l, int nc_class)
{
    // The block must have at least one level, because the total_zeros tables are indexed by total
    // - 1; the wrapper block sends empty ones itself. The returned total is what the caller stores
    // as the block's count.
    vesk_bitwriter_t *bs = &h->out.bs;
    vesk_level_run_t runlevel;
    // With fewer than three levels the search for trailing ones below could reach entries 1 and 2
    // where there is no level. The 2 in them stops it.
    runlevel.level[1] = 2;
    runlevel.level[2] = 2;
    int total = h->quant_functions.level_run[i_cat](l, &runlevel);
    // last is the scan position of the highest level, so this counts the zeros below it: last 5
    // with 3 levels leaves 3.
    int total_zeros = runlevel.last + 1 - total;

    int trailing = 0;
    uint32_t signs = 0;
    // Levels are listed from the highest position down. Up to three leading ones of either sign
    // need no level code, only a sign bit each, the first of them ending up highest in signs.
    while (trailing < 3 && std::abs(runlevel.level[trailing]) == 1) {
        signs = signs << 1 | (runlevel.level[trailing] < 0);
        trailing++;
    }
    const vesk_vlc_t &token = vesk_cavlc_coeff_token[nc_class][total][trailing];
    // The token and its sign bits go out in one write, at most 16 + 3 bits.
    put<SIZE>(bs, token.i_size + trailing, (uint32_t)token.i_bits << trailing | signs);

    // Blocks with more than ten levels and fewer than three trailing ones start with suffix length
    // 1, all others with 0.
    int s = total > 10 && trailing < 3;
    for (int i = trailing; i < total; i++) {
        int v = runlevel.level[i];
        int coded = v;
        // With fewer than three trailing ones a decoder knows that this level is not 1 or -1, so
        // its magnitude is sent one smaller: 2 as 1, -5 as -4. It cannot reach 0, since a level of
        // magnitude 1 would have joined the trailing ones.
        if (i == trailing && trailing < 3)
            coded = v > 0 ? v - 1 : v + 1;
        // The test is on v. The lowered value lies no further from zero, so both lookups stay
        // inside the row of 128.
        if ((unsigned)(v + 64) < 128) {
            const vesk_level_token_t &t = vesk_cavlc_level_token[s][coded + 64];
            put<SIZE>(bs, t.i_size, t.i_bits);
            // The suffix length follows the real level, not the lowered one: from s = 0, level 4
            // may be sent as 3 but still moves s to 2.
            s = vesk_cavlc_level_token[s][v + 64].i_next;
        } else
            s = level_escape<SIZE>(h, s, coded);
    }

    // A full block has no room for zeros, so their number is not sent. Chroma DC has its own
    // tables because it holds only four positions.
    if (total < cat_count[i_cat]) {
        const vesk_vlc_t &tz = i_cat == VESK_CAT_CHROMA_DC ? vesk_cavlc_total_zeros_2x2_dc[total - 1][total_zeros]
                                                            : vesk_cavlc_total_zeros[total - 1][total_zeros];
        put<SIZE>(bs, tz.i_size, tz.i_bits);
    }
    // The run before the lowest level is whatever zeros remain and is not sent. The loop also ends
    // as soon as no zeros are left.
    for (int i = 0; i < total - 1 && total_zeros > 0; i++) {
        int run = runlevel.run[i];
        // All counts from 7 up share the last row. With 3 zeros left a run of 1 is the two bits
        // 10, and 2 zeros remain for the next level.
        const vesk_vlc_t &rb = vesk_cavlc_run_before[(total_zeros < 7 ? total_zeros : 7) - 1][run];
        put<SIZE>(bs, rb.i_size, rb.i_bits);
        total_zeros -= run;
    }
    return total;
}

// nC class of a block from the counts of its left and top neighbours in the cache.
static inline int nc_class_of(const vesk_encoder_t *h, int idx)
{
    const uint8_t *nnz = h->mb.cache.nonzero_count;
    int c = vesk_block_cache_index[idx];
    // Two present neighbours are averaged, rounding up: counts 3 and 4 give 4. A sum of 0x80 or
    // more contains the mark of a missing neighbour, and masking it off leaves the count of the
    // present one.
    int sum = nnz[c - 1] + nnz[c - 8];
    int nc = sum < 0x80 ? (sum + 1) >> 1 : sum & 0x7f;
    // Every nC from 8 up shares one class; an entry that holds a whole 8x8 count (the rate
    // estimate of an 8x8-transform partition) must not index past the table.
    return vesk_cavlc_nc_class[nc < 16 ? nc : 16];
}

// One 4x4-shaped block: its residual when its cache entry is non-zero (the entry then becomes
// its count), else the empty coeff_token.
template <bool SIZE>
static void block(vesk_encoder_t *h, int i_cat, int idx, const int16_t *l)
{
    // Chroma DC uses the last token table whatever its neighbours hold. The luma DC block borrows
    // the neighbours of block 0.
    int nc_class = i_cat == VESK_CAT_CHROMA_DC ? 4 : nc_class_of(h, idx == 24 ? 0 : idx);
    // The entry is a coded mark on the way in and the exact count on the way out. Later blocks
    // take their nC from it, so blocks must be coded in syntax order.
    uint8_t &nnz = h->mb.cache.nonzero_count[vesk_block_cache_index[idx]];
    if (nnz)
        nnz = (uint8_t)residual<SIZE>(h, i_cat, l, nc_class);
    else {
        const vesk_vlc_t &t = vesk_cavlc_coeff_token[nc_class][0][0];
        put<SIZE>(&h->out.bs, t.i_size, t.i_bits);
    }
}

template <bool SIZE>
static void luma8x8_residual(vesk_encoder_t *h, int i8)
{
    // CAVLC has no 64-coefficient block, so an 8x8 list is dealt out to four 4x4 lists first. This
    // overwrites the luma4x4 lists of this 8x8, when counting as well.
    if (h->mb.b_transform_8x8)
        h->scan_functions.interleave_8x8_cavlc(h->dct.luma4x4[4 * i8], h->dct.luma8x8[i8],
                                               &h->mb.cache.nonzero_count[vesk_block_cache_index[4 * i8]]);
    for (int i4 = 0; i4 < 4; i4++)
        block<SIZE>(h, VESK_CAT_LUMA_4X4, 4 * i8 + i4, h->dct.luma4x4[4 * i8 + i4]);
}

// ---- macroblock layer ----

template <bool SIZE>
static void qp_delta(vesk_encoder_t *h)
{
    vesk_mb_t &mb = h->mb;
    int d = mb.i_qp - mb.i_last_qp;
    if (mb.i_type == I_16x16 && !(mb.i_cbp_luma | mb.i_cbp_chroma) &&
        !mb.cache.nonzero_count[vesk_block_cache_index[24]]) {
        // Nothing coded: the QP is not transmitted in effect, so the macroblock keeps the last one.
        if constexpr (!SIZE)
            mb.i_qp = mb.i_last_qp;
        d = 0;
    }
    // Brings the change into -26..25, modulo 52. From QP 10 to 40 the difference 30 is sent as
    // -22; 10 - 22 + 52 is 40 again.
    if (d < -26)
        d += 52;
    else if (d >= 26)
        d -= 52;
    put_se<SIZE>(&h->out.bs, d);
}

// Sends the vector less its prediction, horizontal part first. The prediction comes from cached
// vectors, so those of this block and of earlier partitions must be in place. Unlike the CABAC
// form it stores nothing for later contexts.
template <bool SIZE>
static void mvd(vesk_encoder_t *h, int i_list, int idx, int i_width)
{
    int16_t mvp[2];
    vesk_mv_predict(h, i_list, idx, i_width, mvp);
    const int16_t *mv = h->mb.cache.mv[i_list][vesk_block_cache_index[idx]];
    put_se<SIZE>(&h->out.bs, mv[0] - mvp[0]);
    put_se<SIZE>(&h->out.bs, mv[1] - mvp[1]);
}

// Only the list 0 shapes are handled; other codes add nothing. Block b + 1 lies to the right of b
// and b + 2 below it, and the last argument is the width in 4x4 blocks.
template <bool SIZE>
static void sub8x8_mvd(vesk_encoder_t *h, int i8)
{
    int b = 4 * i8;
    switch (h->mb.i_sub_partition[i8]) {
    case SUB_L0_8x8:
        mvd<SIZE>(h, 0, b, 2);
        break;
    case SUB_L0_8x4:
        mvd<SIZE>(h, 0, b, 2);
        mvd<SIZE>(h, 0, b + 2, 2);
        break;
    case SUB_L0_4x8:
        mvd<SIZE>(h, 0, b, 1);
        mvd<SIZE>(h, 0, b + 1, 1);
        break;
    case SUB_L0_4x4:
        for (int i = 0; i < 4; i++)
            mvd<SIZE>(h, 0, b + i, 1);
        break;
    default:
        break;
    }
}

static inline int cache_ref(const vesk_encoder_t *h, int i_list, int idx)
{
    return h->mb.cache.ref[i_list][vesk_block_cache_index[idx]];
}

// Lists used by a sub-partition code: bit 0 list 0, bit 1 list 1.
static inline int sub_lists(int sub) { return sub == SUB_DIRECT_8x8 ? 0 : sub < 4 ? 1 : sub < 8 ? 2 : 3; }
// Lists used by partition k (0, 1) of a B 16x16/16x8/8x16 type.
static inline int part_lists(int type, int k)
{
    // The type offset is a two-digit number in base 3, first partition in the high digit. Offset 5
    // is list 1 then both lists, returned as 2 and 3.
    int t = type - B_L0_L0;
    int lst = k ? t % 3 : t / 3;
    return lst + 1;
}

// The DC variants depend on which neighbours exist, which a decoder works out for itself, so only
// plain DC is sent or predicted from.
static inline int intra4x4_pred_fix(int mode)
{
    return mode >= VESK_PRED_I4_DC_LEFT ? VESK_PRED_I4_DC : mode;
}

// The chroma numbering puts DC at 0, whereas the 16x16 luma numbering in i16_code puts it at 2, so
// the two foldings are not interchangeable.
static inline int chroma_code(int mode) { return mode >= VESK_PRED_I8C_DC_LEFT ? 0 : mode; }
static inline int i16_code(int mode) { return mode >= VESK_PRED_I16_DC_LEFT ? 2 : mode; }

// The macroblock layer up to the coded_block_pattern; both forms.
template <bool SIZE>
static void mb_header(vesk_encoder_t *h, int offset)
{
    vesk_mb_t &mb = h->mb;
    vesk_bitwriter_t *bs = &h->out.bs;
    const int type = mb.i_type;
    switch (type) {
    case I_4x4:
    case I_8x8: {
        // Both types share the first intra number, and the transform flag after it tells them
        // apart. Without the PPS switch the flag is not sent.
        put_ue_small<SIZE>(bs, (uint32_t)offset);
        if (h->pps->transform_8x8_mode_flag)
            put<SIZE>(bs, 1, (uint32_t)mb.b_transform_8x8);
        int step = type == I_8x8 ? 4 : 1;
        for (int b = 0; b < 16; b += step) {
            int c = vesk_block_cache_index[b];
            int left = mb.cache.intra4x4_modes[c - 1];
            int top = mb.cache.intra4x4_modes[c - 8];
            // One missing neighbour is enough to make the prediction DC; otherwise the smaller of
            // the two coded modes is used.
            int pred = left < 0 || top < 0 ? VESK_PRED_I4_DC
                                           : std::min(intra4x4_pred_fix(left), intra4x4_pred_fix(top));
            int mode = intra4x4_pred_fix(mb.cache.intra4x4_modes[c]);
            // A match costs one bit. Otherwise a 0 and the three-bit remainder go out as one 4-bit
            // value, with modes above pred moved down by one: pred 2 and mode 8 give 0111.
            if (mode == pred)
                put<SIZE>(bs, 1, 1);
            else
                put<SIZE>(bs, 4, (uint32_t)(mode - (mode > pred)));
        }
        put_ue_small<SIZE>(bs, (uint32_t)chroma_code(mb.i_chroma_mode));
        break;
    }
    case I_16x16:
        // The type carries mode, chroma pattern and whether luma is coded. Mode 2 with chroma 1
        // and coded luma is 1 + 2 + 4 + 12 = 19, and in a P slice 5 more.
        put_ue_small<SIZE>(bs, (uint32_t)(offset + 1 + i16_code(mb.i_intra16x16_mode) + 4 * mb.i_cbp_chroma +
                                    (mb.i_cbp_luma ? 12 : 0)));
        put_ue_small<SIZE>(bs, (uint32_t)chroma_code(mb.i_chroma_mode));
        break;
    case P_L0: {
        const int nref = mb.i_fref[0];
        // The fixed bits below are the ready-made ue codes of the three shapes: 1 for 16x16, 010
        // for 16x8 and 011 for 8x16. With one reference no index is sent.
        if (mb.i_partition == PART_16x16) {
            put<SIZE>(bs, 1, 1);
            if (nref > 1)
                put_te<SIZE>(bs, nref - 1, cache_ref(h, 0, 0));
            mvd<SIZE>(h, 0, 0, 4);
        } else if (mb.i_partition == PART_16x8) {
            put<SIZE>(bs, 3, 2);
            if (nref > 1) {
                put_te<SIZE>(bs, nref - 1, cache_ref(h, 0, 0));
                put_te<SIZE>(bs, nref - 1, cache_ref(h, 0, 8));
            }
            mvd<SIZE>(h, 0, 0, 4);
            mvd<SIZE>(h, 0, 8, 4);
        } else {
            put<SIZE>(bs, 3, 3);
            if (nref > 1) {
                put_te<SIZE>(bs, nref - 1, cache_ref(h, 0, 0));
                put_te<SIZE>(bs, nref - 1, cache_ref(h, 0, 4));
            }
            mvd<SIZE>(h, 0, 0, 2);
            mvd<SIZE>(h, 0, 4, 2);
        }
        break;
    }
    case P_8x8: {
        const int nref = mb.i_fref[0];
        // When all four references are 0 a separate type number says so and the indices are left
        // out. A non-zero index implies at least two references, so the range passed to put_te is
        // at least 1.
        bool b_ref = cache_ref(h, 0, 0) | cache_ref(h, 0, 4) | cache_ref(h, 0, 8) | cache_ref(h, 0, 12);
        put<SIZE>(bs, 5, b_ref ? 4 : 5); // ue(3) or ue(4)
        // When the 4x4 analysis is off the four sub types go out as 1111, the ue(0) of an 8x8 part
        // four times. This relies on no part being divided in that case.
        if (h->param.analyse & VESK_ANALYSE_P4X4)
            for (int i = 0; i < 4; i++)
                put_ue_small<SIZE>(bs, sub_mb_type_p[mb.i_sub_partition[i] & 3]);
        else
            put<SIZE>(bs, 4, 0xf);
        if (b_ref)
            for (int i = 0; i < 4; i++)
                put_te<SIZE>(bs, nref - 1, cache_ref(h, 0, 4 * i));
        for (int i = 0; i < 4; i++)
            sub8x8_mvd<SIZE>(h, i);
        break;
    }
    case B_8x8: {
        put<SIZE>(bs, 9, 23); // ue(22)
        for (int i = 0; i < 4; i++)
            put_ue_small<SIZE>(bs, sub_mb_type_b[mb.i_sub_partition[i]]);
        // Indices for all parts in list 0 and then list 1 come before any vector. A direct part
        // uses no list and sends neither.
        for (int l = 0; l < 2; l++)
            if (mb.i_fref[l] > 1)
                for (int i = 0; i < 4; i++)
                    if (sub_lists(mb.i_sub_partition[i]) & (1 << l))
                        put_te<SIZE>(bs, mb.i_fref[l] - 1, cache_ref(h, l, 4 * i));
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < 4; i++)
                if (sub_lists(mb.i_sub_partition[i]) & (1 << l))
                    mvd<SIZE>(h, l, 4 * i, 2);
        break;
    }
    case B_DIRECT:
        put<SIZE>(bs, 1, 1);
        break;
    default: {
        if (type < B_L0_L0 || type > B_BI_BI)
            break; // skips are never written; I_PCM has its own path
        const int lists[2] = {part_lists(type, 0), part_lists(type, 1)};
        if (mb.i_partition == PART_16x16) {
            // For 16x16 the list mask 1, 2 or 3 is also the type number.
            put_ue_small<SIZE>(bs, (uint32_t)lists[0]);
            for (int l = 0; l < 2; l++)
                if (mb.i_fref[l] > 1 && (lists[0] & (1 << l)))
                    put_te<SIZE>(bs, mb.i_fref[l] - 1, cache_ref(h, l, 0));
            for (int l = 0; l < 2; l++)
                if (lists[0] & (1 << l))
                    mvd<SIZE>(h, l, 0, 4);
        } else {
            const bool b_16x8 = mb.i_partition == PART_16x8;
            // second is the first block of the second partition. The vector prediction needs this
            // exact position, while the index below may be read anywhere in the partition: block
            // 12 lies in the second one for both shapes.
            const int second = b_16x8 ? 8 : 4, width = b_16x8 ? 4 : 2;
            // Example: list 0 then both lists in 8x16 shape is row 0, column 2, so 12 + 1 = 13.
            put_ue_small<SIZE>(bs, (uint32_t)(mb_type_b_16x8[lists[0] - 1][lists[1] - 1] + !b_16x8));
            for (int l = 0; l < 2; l++)
                if (mb.i_fref[l] > 1) {
                    if (lists[0] & (1 << l))
                        put_te<SIZE>(bs, mb.i_fref[l] - 1, cache_ref(h, l, 0));
                    if (lists[1] & (1 << l))
                        put_te<SIZE>(bs, mb.i_fref[l] - 1, cache_ref(h, l, 12));
                }
            for (int l = 0; l < 2; l++) {
                if (lists[0] & (1 << l))
                    mvd<SIZE>(h, l, 0, width);
                if (lists[1] & (1 << l))
                    mvd<SIZE>(h, l, second, width);
            }
        }
        break;
    }
    }
}

// coded_block_pattern, transform_size_8x8_flag and the residual.
template <bool SIZE>
static void mb_residual(vesk_encoder_t *h)
{
    vesk_mb_t &mb = h->mb;
    vesk_bitwriter_t *bs = &h->out.bs;
    const int type = mb.i_type;
    // The pattern is sent through a table that gives frequent patterns short codes: code 0 is the
    // empty pattern for inter and the full one, 47, for intra. I_16x16 has its pattern in the
    // type.
    if (type != I_16x16)
        put_ue_small<SIZE>(bs, vesk_cavlc_cbp_to_code[!vesk_is_intra(type)][mb.i_cbp_chroma * 16 + mb.i_cbp_luma]);

    // Intra types have sent this flag in mb_header, so only inter types appear here. P_8x8 needs
    // all four parts undivided, as the transform must not cross a motion boundary.
    if (h->pps->transform_8x8_mode_flag && mb.i_cbp_luma &&
        (type == P_L0 || type == B_DIRECT || (type >= B_L0_L0 && type <= B_8x8) ||
         (type == P_8x8 && mb.i_sub_partition[0] == SUB_L0_8x8 && mb.i_sub_partition[1] == SUB_L0_8x8 &&
          mb.i_sub_partition[2] == SUB_L0_8x8 && mb.i_sub_partition[3] == SUB_L0_8x8)))
        put<SIZE>(bs, 1, (uint32_t)mb.b_transform_8x8);

    // The QP change and the DC block are sent even when the pattern is empty, because a decoder
    // expects both for this type.
    if (type == I_16x16) {
        qp_delta<SIZE>(h);
        block<SIZE>(h, VESK_CAT_LUMA_DC, 24, h->dct.luma16x16_dc);
        if (mb.i_cbp_luma)
            for (int i = 0; i < 16; i++)
                block<SIZE>(h, VESK_CAT_LUMA_AC, i, h->dct.luma4x4[i] + 1);
    } else if (mb.i_cbp_luma | mb.i_cbp_chroma) {
        // The change is sent only when some residual follows; with an empty pattern this branch is
        // not entered.
        qp_delta<SIZE>(h);
        for (int i8 = 0; i8 < 4; i8++)
            if (mb.i_cbp_luma & (1 << i8))
                luma8x8_residual<SIZE>(h, i8);
    }

    // The DC blocks of both planes come before any chroma AC. Pattern 1 stops after DC, and 2 adds
    // the AC blocks, 16..19 of the first plane and 20..23 of the second.
    if (mb.i_cbp_chroma) {
        block<SIZE>(h, VESK_CAT_CHROMA_DC, 25, h->dct.chroma_dc[0]);
        block<SIZE>(h, VESK_CAT_CHROMA_DC, 26, h->dct.chroma_dc[1]);
        if (mb.i_cbp_chroma == 2)
            for (int i = 16; i < 24; i++)
                block<SIZE>(h, VESK_CAT_CHROMA_AC, i, h->dct.luma4x4[i] + 1);
    }
}

// Intra types are numbered after the slice's own ones, which take 0..4 in P slices and 0..22 in B
// slices.
static inline int mb_type_offset(const vesk_encoder_t *h)
{
    return h->sh.i_type == VESK_SLICE_TYPE_P ? 5 : h->sh.i_type == VESK_SLICE_TYPE_B ? 23 : 0;
}

template <bool SIZE>
static void mb_field_flag(vesk_encoder_t *h)
{
    vesk_mb_t &mb = h->mb;
    if (!h->sh.b_mbaff)
        return;
    // The flag belongs to the pair: the upper macroblock sends it, the lower one only when the
    // upper was skipped. The type above is looked up just for a lower macroblock, so the lookup
    // stays inside the pair.
    bool b_top = !(mb.i_mb_y & 1);
    bool b_above_skip = false;
    if (!b_top) {
        int t = mb.type[mb.i_mb_xy - mb.i_mb_stride];
        b_above_skip = t == P_SKIP || t == B_SKIP;
    }
    if (b_top || b_above_skip)
        put<SIZE>(&h->out.bs, 1, (uint32_t)mb.b_interlaced);
}

// I_PCM: the samples go byte-aligned straight into the buffer.
static void write_pcm(vesk_encoder_t *h, int offset)
{
    vesk_bitwriter_t *bs = &h->out.bs;
    vesk_mb_t &mb = h->mb;
    int start = vesk_bitwriter_pos(bs);
    // I_PCM is the last of the 26 intra types, number 25 counted from the slice's offset.
    vesk_bitwriter_write_ue_small(bs, (uint32_t)(offset + 25));
    h->stat.frame.i_mv_bits += vesk_bitwriter_pos(bs) - start;
    start = vesk_bitwriter_pos(bs);
    // Zero bits up to the next byte boundary. With 13 bits free, 5 zeros leave 8, so that only
    // whole bytes are pending.
    if (bs->i_left & 7)
        cavlc_put(bs, bs->i_left & 7, 0);
    // Store the cached whole bytes.
    uint8_t *p = bs->p;
    int cached = (32 - bs->i_left) / 8;
    // Checked before any sample is stored: on overflow p is unchanged and only the flag is set.
    if (bs->p_end - p < cached + 384 + 3) {
        bs->b_overflow = 1;
        return;
    }
    // The pending bits stand at the top of this word, so its bytes are taken from the highest
    // down.
    uint32_t word = vesk_bitwriter_cache_word(bs);
    for (int i = 0; i < cached; i++)
        *p++ = (uint8_t)(word >> (24 - 8 * i));
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            *p++ = mb.p_fenc[0][y * VESK_FENC_STRIDE + x];
    for (int c = 1; c < 3; c++)
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                *p++ = mb.p_fenc[c][y * VESK_FENC_STRIDE + x];
    bs->p = p;
    // The pending bytes are in the buffer now, so the cache is marked empty. Otherwise they would
    // be written a second time.
    bs->i_left = 32;
    vesk_bitwriter_realign(bs);
    // The texture count includes the alignment bits, since start was taken before them.
    h->stat.frame.i_tex_bits += vesk_bitwriter_pos(bs) - start;
}

void vesk_cavlc_write_mb(vesk_encoder_t *h)
{
    vesk_bitwriter_t *bs = &h->out.bs;
    const int offset = mb_type_offset(h);
    // The field flag, the type and the prediction data count as motion bits; the pattern, QP
    // change and residual count as texture bits.
    int start = vesk_bitwriter_pos(bs);
    mb_field_flag<false>(h);
    if (h->mb.i_type == I_PCM) {
        h->stat.frame.i_mv_bits += vesk_bitwriter_pos(bs) - start;
        write_pcm(h, offset);
        return;
    }
    mb_header<false>(h, offset);
    int mid = vesk_bitwriter_pos(bs);
    h->stat.frame.i_mv_bits += mid - start;
    mb_residual<false>(h);
    h->stat.frame.i_tex_bits += vesk_bitwriter_pos(bs) - mid;
}

// The caller gives the nC class itself, so this neither reads nor updates the cached counts. The
// result is the number of levels in the block.
int vesk_cavlc_write_residual(vesk_encoder_t *h, int i_cat, const int16_t *l, int i_nc_class)
{
    return residual<false>(h, i_cat, l, i_nc_class);
}

// Returns the suffix length to use for the next level, not a number of bits.
int vesk_cavlc_write_level_escape(vesk_encoder_t *h, int i_suffix_length, int level)
{
    return level_escape<false>(h, i_suffix_length, level);
}

void vesk_cavlc_write_qp_delta(vesk_encoder_t *h) { qp_delta<false>(h); }

void vesk_cavlc_write_mvd(vesk_encoder_t *h, int i_list, int idx, int i_width)
{
    mvd<false>(h, i_list, idx, i_width);
}

// ---- counting twins ----

int vesk_cavlc_size_mb(vesk_encoder_t *h)
{
    // The counter is cleared here, so the result is the price of this macroblock alone. The
    // partition, residual and single-element counters below add to whatever it already holds.
    h->out.bs.i_bits_encoded = 0;
    mb_field_flag<true>(h);
    if (h->mb.i_type == I_PCM) {
        // Not priced by mode decision; mb_type and the samples, without the alignment bits.
        h->out.bs.i_bits_encoded += vesk_ue_size_tab[mb_type_offset(h) + 26] + 384 * 8;
        return h->out.bs.i_bits_encoded;
    }
    mb_header<true>(h, mb_type_offset(h));
    // Counting replaces the cached non-zero marks by exact counts just as writing does, and it
    // deals out 8x8 lists too, so h is not left as it was.
    mb_residual<true>(h);
    return h->out.bs.i_bits_encoded;
}

// Prices the vectors, and for P_8x8 the sub type, of one partition together with its luma and
// chroma AC blocks. Reference indices are not included. The counter is not cleared, so the result
// contains everything counted before the call.
int vesk_cavlc_size_partition(vesk_encoder_t *h, int i8, int i_pixel)
{
    vesk_mb_t &mb = h->mb;
    const int b = 4 * i8;
    const int type = mb.i_type;
    if (type == P_8x8) {
        vesk_cavlc_size_sub8x8_mvd(h, i8);
        // ue_size_of takes the value plus one, hence the 1u.
        h->out.bs.i_bits_encoded += ue_size_of(sub_mb_type_p[mb.i_sub_partition[i8] & 3] + 1u);
    } else if (type == P_L0)
        mvd<true>(h, 0, b, i_pixel == VESK_BLOCK_8X16 ? 2 : 4);
    else if (type == B_DIRECT || type == B_8x8) {
        int lists = sub_lists(mb.i_sub_partition[i8]);
        for (int l = 0; l < 2; l++)
            if (lists & (1 << l))
                mvd<true>(h, l, b, 2);
    } else if (type >= B_L0_L0 && type <= B_BI_BI) {
        // Any 8x8 other than the first belongs to the second partition here, so i8 must be the
        // partition's own first 8x8: 2 for a lower half, 1 for a right one.
        int lists = part_lists(type, i8 != 0);
        for (int l = 0; l < 2; l++)
            if (lists & (1 << l))
                mvd<true>(h, l, b, i_pixel == VESK_BLOCK_8X16 ? 2 : 4);
    }

    // A 16x8 partition also covers the next 8x8 block, an 8x16 one the block below.
    for (int j = i_pixel < VESK_BLOCK_8X8; j >= 0; j--) {
        // Counts the 8x8 only if its bit in the pattern is set. The chroma blocks that follow are
        // counted whatever the pattern says, an empty one at the price of its empty token.
        vesk_cavlc_size_luma8x8(h, i8, i8);
        block<true>(h, VESK_CAT_CHROMA_AC, 16 + i8, h->dct.luma4x4[16 + i8] + 1);
        block<true>(h, VESK_CAT_CHROMA_AC, 20 + i8, h->dct.luma4x4[20 + i8] + 1);
        i8 += i_pixel == VESK_BLOCK_16X8 ? 1 : 2;
    }
    return h->out.bs.i_bits_encoded;
}

// Both ends are included, and 8x8 blocks with a clear pattern bit are passed over. The result is
// the running counter, not the cost of this range.
int vesk_cavlc_size_luma8x8(vesk_encoder_t *h, int i8_first, int i8_last)
{
    for (int i8 = i8_first; i8 <= i8_last; i8++)
        if (h->mb.i_cbp_luma & (1 << i8))
            luma8x8_residual<true>(h, i8);
    return h->out.bs.i_bits_encoded;
}

// Returns the number of levels; the bits are added to the counter in the bit writer.
int vesk_cavlc_size_residual(vesk_encoder_t *h, int i_cat, const int16_t *l, int i_nc_class)
{
    return residual<true>(h, i_cat, l, i_nc_class);
}

// Returns the next suffix length, while the price goes to the counter.
int vesk_cavlc_size_level_escape(vesk_encoder_t *h, int i_suffix_length, int level)
{
    return level_escape<true>(h, i_suffix_length, level);
}

void vesk_cavlc_size_qp_delta(vesk_encoder_t *h) { qp_delta<true>(h); }

void vesk_cavlc_size_mvd(vesk_encoder_t *h, int i_list, int idx, int i_width)
{
    mvd<true>(h, i_list, idx, i_width);
}

void vesk_cavlc_size_sub8x8_mvd(vesk_encoder_t *h, int i8) { sub8x8_mvd<true>(h, i8); }
