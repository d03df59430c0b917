// The comparison table set-up: which kernel each slot ends with, level by level and by the tuning
// flags that choose among the forms.
#include <gtest/gtest.h>

#include <cstring>

#include "common/simd/pixel.h"
#include "common/simd/sad.h"

namespace {

// Checks which kernel lands in each slot of the pixel comparison table for a given set of CPU
// flags. The level constants are cumulative, each including the flags of the levels below it, and
// tests add tuning flags on top. Most checks compare the address in a slot with the expected
// kernel, so nothing is run. The last test does call the candidate SATD forms, comparing their
// results with direct calls to the single kernel.
constexpr uint32_t MMX = VESK_CPU_MMX, MMX2 = MMX | VESK_CPU_MMX2 | VESK_CPU_SSE, SSE2 = MMX2 | VESK_CPU_SSE2;
constexpr uint32_t SSE3 = SSE2 | VESK_CPU_SSE3, SSSE3 = SSE3 | VESK_CPU_SSSE3, SSE4 = SSSE3 | VESK_CPU_SSE4;

// The local table starts uninitialised, so comparing whole tables, or expecting a null slot,
// relies on vesk_pixel_init writing every slot.
vesk_pixel_functions_t table(uint32_t cpu)
{
    vesk_pixel_functions_t pf;
    vesk_pixel_init(cpu, &pf);
    return pf;
}

// Turns kernels of different signatures into one pointer type, so a single case table can hold
// them all. It relies on the platform allowing function pointers to be cast to object pointers.
template <class F>
const void *addr(F f) { return (const void *)f; }

TEST(PixelSetup, NoLevelFlagKeepsEveryPortableRoutine)
{
    vesk_pixel_functions_t portable = table(0);
    // These flags only tune a choice among the kernels of a level. Without a level flag they must
    // have no effect.
    vesk_pixel_functions_t flags = table(VESK_CPU_CACHE32 | VESK_CPU_CACHE64 | VESK_CPU_SSE2_SLOW |
                                         VESK_CPU_SLOW_MOD4_STACK | VESK_CPU_SLOW_ATOM | VESK_CPU_SSE_MISALIGN);
    EXPECT_EQ(memcmp(&portable, &flags, sizeof(portable)), 0);
    // Equal tables alone would also pass if both had picked SIMD kernels, so two slots are checked
    // to be portable.
    EXPECT_NE(addr(portable.ssd[0]), addr(vesk_pixel_ssd_16x16_mmx));
    EXPECT_NE(addr(portable.sad[0]), addr(vesk_pixel_sad_16x16_mmx2));
}

TEST(PixelSetup, LevelsAndTheirConditions)
{
    struct Case
    {
        const char *what;
        const void *got, *want;
    };
    // Each table isolates a condition. c32 sets both cache-line flags to show that 32 takes
    // precedence, atom has SSSE3 but takes its SATD from lower levels, and sse4 and sse4c share a
    // level but differ in tuning. That difference decides the 16x16 SSD: the SSSE3 form with fast
    // shuffle, the masked SSE2 form without.
    vesk_pixel_functions_t mmx = table(MMX), c32 = table(MMX2 | VESK_CPU_CACHE32 | VESK_CPU_CACHE64),
                           c64 = table(MMX2 | VESK_CPU_CACHE64), slow = table(SSE2 | VESK_CPU_SSE2_SLOW),
                           atom = table(SSSE3 | VESK_CPU_SLOW_ATOM),
                           mis = table(SSE2 | VESK_CPU_CACHE64 | VESK_CPU_SSE_MISALIGN),
                           fast = table(SSE2 | VESK_CPU_SSE2_FAST),
                           sse4 = table(SSE4 | VESK_CPU_FAST_SHUFFLE | VESK_CPU_SLOW_MOD4_STACK),
                           sse4c = table(SSE4 | VESK_CPU_CACHE64), portable = table(0);
    // Slots run by block size: 0 is 16x16, 1 is 16x8, 2 is 8x16, 3 is 8x8, 4 is 8x4, 5 is 4x8 and
    // 6 is 4x4. Several rows sit on either side of a limit, such as sad[4] with a cache-line
    // kernel and sad[5] with the plain one.
    const Case cases[] = {
        {"MMX: all SSD sizes", addr(mmx.ssd[6]), addr(vesk_pixel_ssd_4x4_mmx)},
        {"MMX: SAD stays portable", addr(mmx.sad[0]), addr(portable.sad[0])},
        {"32-byte lines win over 64", addr(c32.sad[0]), addr(vesk_pixel_sad_16x16_cache32_mmx2)},
        {"cache-line SAD up to 8x4", addr(c32.sad[4]), addr(vesk_pixel_sad_8x4_cache32_mmx2)},
        {"plain SAD for 4x8", addr(c32.sad[5]), addr(vesk_pixel_sad_4x8_mmx2)},
        {"aligned SAD keeps the plain kernel", addr(c32.sad_aligned[0]), addr(vesk_pixel_sad_16x16_mmx2)},
        {"cache-line x3 up to 8x8", addr(c32.sad_x3[3]), addr(vesk_pixel_sad_x3_8x8_cache32_mmx2)},
        {"plain x4 for 8x4", addr(c32.sad_x4[4]), addr(vesk_pixel_sad_x4_8x4_mmx2)},
        {"64-byte lines", addr(c64.sad[1]), addr(vesk_pixel_sad_16x8_cache64_mmx2)},
        {"candidate filter aliases follow the level", addr(c64.esa_filter[5]), addr(vesk_pixel_esa_filter_2dc_mmx2)},
        {"candidate filter 4x4 alias", addr(c64.esa_filter[6]), addr(vesk_pixel_esa_filter_1dc_mmx2)},
        {"slow SSE2: SAD stays MMX2", addr(slow.sad[0]), addr(vesk_pixel_sad_16x16_mmx2)},
        {"slow SSE2: SSD becomes SSE2", addr(slow.ssd[4]), addr(vesk_pixel_ssd_8x4_sse2)},
        {"slow SSE2: 4x8 SSD keeps MMX", addr(slow.ssd[5]), addr(vesk_pixel_ssd_4x8_mmx)},
        {"slow SSE2: aligned SAD", addr(slow.sad_aligned[1]), addr(vesk_pixel_sad_aligned_16x8_sse2)},
        {"slow SSE2: SATD stays MMX2", addr(slow.satd[0]), addr(vesk_pixel_satd_16x16_mmx2)},
        {"Atom: SATD from the lower levels", addr(atom.satd[0]), addr(vesk_pixel_satd_16x16_sse2)},
        {"Atom: 4x4 SATD stays MMX2", addr(atom.satd[6]), addr(vesk_pixel_satd_4x4_mmx2)},
        {"Atom: masked SSD", addr(atom.ssd[0]), addr(vesk_pixel_ssd_16x16_masked_sse2)},
        {"Atom: intra still SSSE3", addr(atom.intra_satd_x3_i16), addr(vesk_pixel_intra_satd_x3_i16_ssse3)},
        {"misaligned x3", addr(mis.sad_x3[0]), addr(vesk_pixel_sad_x3_16x16_misalign_sse2)},
        {"misaligned x4", addr(mis.sad_x4[1]), addr(vesk_pixel_sad_x4_16x8_misalign_sse2)},
        {"64-byte-line SSE2 SAD", addr(mis.sad[0]), addr(vesk_pixel_sad_16x16_cache64_sse2)},
        {"64-byte-line masked SSD", addr(mis.ssd[1]), addr(vesk_pixel_ssd_16x8_masked_sse2)},
        {"fast SSE2: 8x16 SAD", addr(fast.sad[2]), addr(vesk_pixel_sad_8x16_sse2)},
        {"fast SSE2: aligned 8x16", addr(fast.sad_aligned[2]), addr(vesk_pixel_sad_8x16_sse2)},
        {"fast SSE2: x3 8x4", addr(fast.sad_x3[4]), addr(vesk_pixel_sad_x3_8x4_sse2)},
        {"SSE4 SATD", addr(sse4.satd[6]), addr(vesk_pixel_satd_4x4_sse4)},
        {"fast shuffle: SSSE3 SSD", addr(sse4.ssd[0]), addr(vesk_pixel_ssd_16x16_ssse3)},
        {"misaligned stack: Hadamard AC stays MMX2", addr(sse4.hadamard_ac[2]),
         addr(vesk_pixel_hadamard_ac_8x16_mmx2)},
        {"SSE4 Hadamard AC", addr(sse4c.hadamard_ac[3]), addr(vesk_pixel_hadamard_ac_8x8_sse4)},
        {"without fast shuffle: masked SSD", addr(sse4c.ssd[4]), addr(vesk_pixel_ssd_8x4_masked_sse2)},
        {"SSE3 SAD with 64-byte lines, then SSSE3", addr(sse4c.sad[0]), addr(vesk_pixel_sad_16x16_cache64_ssse3)},
        {"SSE4 satd8", addr(sse4c.satd8[3]), addr(vesk_pixel_satd8_8x8_sse4)},
        {"SSE4 intra 8x8 SAD", addr(sse4c.intra_sad_x3_i8), addr(vesk_pixel_intra_sad_x3_i8_sse4)},
        {"MMX2 intra 8x8 SATD only", addr(sse4c.intra_satd8_x3_i8), addr(vesk_pixel_intra_satd8_x3_i8_mmx2)},
        {"SSE2 SSIM end", addr(sse4c.ssim_end4), addr(vesk_pixel_ssim_end4_sse2)},
        {"no 16x8 variance", addr(sse4c.variance[1]), nullptr},
    };
    // The row's label is added to the message because the addresses alone would not say which slot
    // failed.
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
}

// The candidate SATD forms of a level call its single SATD kernel once per reference.
TEST(PixelSetup, CandidateSatdUsesTheLevelKernel)
{
    vesk_pixel_functions_t sse4 = table(SSE4), sse2 = table(SSE2);
    // Aligned to 16 bytes, which aligned SSE loads require.
    alignas(16) pixel block[16 * 16] = {};
    int s3[3] = {}, s4[4] = {};
    sse4.satd_x3[0](block, block, block, block, 16, s3);
    sse4.satd_x4[6](block, block, block, block, block, 16, s4);
    // Direct calls on the same block and stride give the value each candidate's score must equal.
    int k16 = vesk_pixel_satd_16x16_sse4(block, 16, block, 16), k4 = vesk_pixel_satd_4x4_sse4(block, 16, block, 16);
    // Comparing vectors checks every score at once: three copies of k16 for the x3 form, then four
    // of k4 for the x4 form.
    EXPECT_EQ(std::vector<int>(s3, s3 + 3), std::vector<int>(3, k16));
    EXPECT_EQ(std::vector<int>(s4, s4 + 4), std::vector<int>(4, k4));
    // SSE2 has no 4x4 SATD: its x3 form stays the MMX2 one.
    sse2.satd_x3[6](block, block, block, block, 16, s3);
    EXPECT_EQ(s3[2], vesk_pixel_satd_4x4_mmx2(block, 16, block, 16));
    // The 4x8 size does have an SSE2 kernel, so here the x3 form is compared with that one.
    sse2.satd_x3[5](block, block, block, block, 16, s3);
    EXPECT_EQ(s3[1], vesk_pixel_satd_4x8_sse2(block, 16, block, 16));
}

} // namespace
