// The motion-compensation table set-up: which kernel each slot ends with.
#include <gtest/gtest.h>

#include <cstring>

#include "common/simd/mc.h"

namespace {

// The masks are cumulative: each level contains the flags of the levels below it, so SSE2 here
// also brings MMX, MMX2 and SSE. The bare VESK_CPU_SSE2 flag is a single bit and does not.
constexpr uint32_t MMX = VESK_CPU_MMX, MMX2 = MMX | VESK_CPU_MMX2 | VESK_CPU_SSE, SSE2 = MMX2 | VESK_CPU_SSE2;
constexpr uint32_t SSSE3 = SSE2 | VESK_CPU_SSE3 | VESK_CPU_SSSE3, SSE4 = SSSE3 | VESK_CPU_SSE4;

// The table starts zeroed, so a slot that the set-up does not fill reads as null. The "no 16x8
// copy" case depends on that.
vesk_mc_functions_t table(uint32_t cpu)
{
    vesk_mc_functions_t mc{};
    vesk_mc_init(cpu, &mc);
    return mc;
}

// Kernels have different signatures, so they are reduced to plain addresses that fit one table of
// cases. Converting a function pointer to an object pointer is only conditionally supported in
// C++, but the usual x86 compilers accept it.
template <class F>
const void *addr(F f) { return (const void *)f; }

// The test compares addresses and calls no kernel itself, so the expectations do not depend on
// which extensions the machine running it has.
TEST(McSetup, LevelsAndTheirConditions)
{
    // Flags are combined so that each table settles a question of precedence or of a condition.
    // With both line sizes set, mmx2 shows that the 32-byte variant wins, while c64 has the
    // 64-byte flag alone. slow, sse2 and fast share the SSE2 level and differ only in the
    // processor traits. ssse3 has neither a cache-line flag nor fast shuffles, and top has both.
    vesk_mc_functions_t portable = table(0), mmx = table(MMX), mmx2 = table(MMX2 | VESK_CPU_CACHE32 | VESK_CPU_CACHE64),
                        c64 = table(MMX2 | VESK_CPU_CACHE64), slow = table(SSE2 | VESK_CPU_SSE2_SLOW),
                        sse2 = table(SSE2 | VESK_CPU_SLOW_ATOM | VESK_CPU_SLOW_MOD4_STACK),
                        fast = table(SSE2 | VESK_CPU_SSE2_FAST | VESK_CPU_CACHE64 | VESK_CPU_SSE_MISALIGN),
                        ssse3 = table(SSSE3 | VESK_CPU_SSE2_FAST), top = table(SSE4 | VESK_CPU_CACHE64 | VESK_CPU_FAST_SHUFFLE);
    // Without MMX nothing changes, whatever else is set.
    vesk_mc_functions_t none = table(VESK_CPU_SSE2 | VESK_CPU_SSSE3 | VESK_CPU_CACHE64);
    // This set has no MMX bit because it uses the bare flags. Comparing the whole struct covers
    // the slots that have no case of their own below.
    EXPECT_EQ(memcmp(&none, &portable, sizeof(none)), 0);
    // Weight and offset tables are indexed by width: entry 0 is for width 2 and entry i for width
    // 4 * i, so entry 3 is 12 wide and entry 5 is 20 wide. A wider kernel may serve a narrower
    // entry, as the 4-wide one does for entry 0 and the SSE2 16-wide one for entry 3. Several
    // cases expect a kernel from a lower level, which pins down that a higher level leaves that
    // slot alone.
    const struct
    {
        const char *what;
        const void *got, *want;
    } cases[] = {
        {"MMX copy 16", addr(mmx.copy[0]), addr(vesk_mc_copy_w16_mmx)},
        {"MMX unaligned copy", addr(mmx.copy_16x16_unaligned), addr(vesk_mc_copy_w16_mmx)},
        {"MMX copy 4", addr(mmx.copy[6]), addr(vesk_mc_copy_w4_mmx)},
        {"no 16x8 copy", addr(mmx.copy[1]), nullptr},
        {"MMX integral v8", addr(mmx.integral_v8), addr(vesk_mc_integral_v8_mmx)},
        {"MMX: luma stays portable", addr(mmx.luma), addr(portable.luma)},
        {"MMX: portable weighting set-up", addr(mmx.weight_setup), addr(portable.weight_setup)},
        {"32-byte lines win", addr(mmx2.luma), addr(vesk_mc_luma_cache32_mmx2)},
        {"cache lowres", addr(mmx2.lowres_build), addr(vesk_mc_lowres_build_cache_mmx2)},
        {"MMX2 weight set-up", addr(mmx2.weight_setup), addr(vesk_mc_weight_setup_mmx2)},
        {"MMX2 weight table entry 0", addr(mmx2.weight_table[0]), addr(vesk_mc_weight_w4_mmx2)},
        {"MMX2 offset table entry 3", addr(mmx2.offset_sub_table[3]), addr(vesk_mc_offset_sub_w12_mmx2)},
        {"MMX2 4x2 average", addr(mmx2.bipred_avg[7]), addr(vesk_mc_bipred_avg_4x2_mmx2)},
        {"2x4 average stays portable", addr(mmx2.bipred_avg[8]), addr(portable.bipred_avg[8])},
        {"64-byte-line luma reference", addr(c64.luma_reference), addr(vesk_mc_luma_reference_cache64_mmx2)},
        {"slow SSE2: SSE2 halfpel of slow processors", addr(slow.halfpel_filter), addr(vesk_mc_halfpel_filter_sse2slow)},
        {"slow SSE2: MMX2 weighting", addr(slow.weight_table[2]), addr(vesk_mc_weight_w8_mmx2)},
        {"slow SSE2: mbtree", addr(slow.mbtree_propagate), addr(vesk_mc_mbtree_propagate_sse2)},
        {"SSE2 weighting, 12 by the 16-wide kernel", addr(sse2.weight_table[3]), addr(vesk_mc_weight_w16_sse2)},
        {"Atom: MMX2 offsets", addr(sse2.offset_add_table[4]), addr(vesk_mc_offset_add_w16_mmx2)},
        {"aligned SSE2 copy", addr(sse2.copy[0]), addr(vesk_mc_copy_w16_aligned_sse2)},
        {"unaligned copy keeps MMX", addr(sse2.copy_16x16_unaligned), addr(vesk_mc_copy_w16_mmx)},
        {"SSE2 8x4 average", addr(sse2.bipred_avg[4]), addr(vesk_mc_bipred_avg_8x4_sse2)},
        {"4x8 average keeps MMX2", addr(sse2.bipred_avg[5]), addr(vesk_mc_bipred_avg_4x8_mmx2)},
        {"misaligned stack: chroma keeps MMX2", addr(sse2.chroma), addr(vesk_mc_chroma_mmx2)},
        {"not fast: luma keeps MMX2", addr(sse2.luma), addr(vesk_mc_luma_mmx2)},
        {"misaligned halfpel", addr(fast.halfpel_filter), addr(vesk_mc_halfpel_filter_misalign_sse2)},
        {"64-byte-line SSE2 luma", addr(fast.luma), addr(vesk_mc_luma_cache64_sse2)},
        {"misaligned luma reference", addr(fast.luma_reference), addr(vesk_mc_luma_reference_misalign_sse2)},
        {"misaligned chroma", addr(fast.chroma), addr(vesk_mc_chroma_misalign_sse2)},
        {"SSE2 offsets", addr(fast.offset_add_table[5]), addr(vesk_mc_offset_add_w20_sse2)},
        {"fast SSE2 chroma store", addr(fast.uv_store_8x8x2), addr(vesk_mc_uv_store_8x8x2_sse2)},
        {"SSSE3 averages", addr(ssse3.bipred_avg[7]), addr(vesk_mc_bipred_avg_4x2_ssse3)},
        {"SSSE3 chroma", addr(ssse3.chroma), addr(vesk_mc_chroma_ssse3)},
        {"store keeps SSE2", addr(ssse3.uv_store_8x8x2), addr(vesk_mc_uv_store_8x8x2_sse2)},
        {"SSSE3 weighting needs 64-byte lines", addr(ssse3.weight_setup), addr(vesk_mc_weight_setup_mmx2)},
        {"no fast shuffle: SSE2 integral", addr(ssse3.integral_v4), addr(vesk_mc_integral_v4_sse2)},
        {"64-byte-line SSSE3 chroma", addr(top.chroma), addr(vesk_mc_chroma_cache64_ssse3)},
        {"64-byte-line SSSE3 luma", addr(top.luma), addr(vesk_mc_luma_cache64_ssse3)},
        {"SSSE3 weight set-up", addr(top.weight_setup), addr(vesk_mc_weight_setup_ssse3)},
        {"SSSE3 weighting", addr(top.weight_table[1]), addr(vesk_mc_weight_w4_ssse3)},
        {"fast shuffle integral", addr(top.integral_v4), addr(vesk_mc_integral_v4_ssse3)},
        {"SSE4 integral h8", addr(top.integral_h8), addr(vesk_mc_integral_h8_sse4)},
        {"SSE2 integral v8", addr(top.integral_v8), addr(vesk_mc_integral_v8_sse2)},
        {"plane copy stays MMX2", addr(top.plane_copy), addr(vesk_mc_plane_copy_mmx2)},
    };
    // EXPECT keeps going after a mismatch, so one run lists all wrong slots. The label is needed
    // because the printed addresses say little.
    for (auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
}

} // namespace
