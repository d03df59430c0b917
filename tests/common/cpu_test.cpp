// CPU capability detection over known processors, and on this machine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include <xmmintrin.h>

#include "common/cpu.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// The helpers below fill this struct by position, so the order leaf number, EAX, EBX, ECX, EDX
// must stay as it is; CPUID leaf 0 spells the vendor in EBX, EDX, ECX, which is easy to mix up
// here.
struct Leaf {
    uint32_t op, eax, ebx, ecx, edx;
};

// A processor described by its CPUID answers; unknown leaves answer zeros.
struct FakeCpu {
    // Also serves as a lookup key: InstructionSetsOfKnownProcessors finds its processor by
    // comparing this text, so a reworded entry must be reworded there too.
    const char *what;
    std::vector<Leaf> leaves;
    // The complete capability word. It is compared for equality, so an unexpected extra flag fails
    // the test just as a lost one does.
    uint32_t want;
    bool warns;        // "unable to determine cacheline size"
};

// The CPUID callback has no parameter for user data, so the processor it should imitate is passed
// through this pointer. It must point at an entry before detection runs, because fake_cpuid
// dereferences it unchecked.
const FakeCpu *g_cpu;

// Stands in for the CPUID instruction. All four outputs are cleared before the search, so a leaf
// that is not listed reads as zeros instead of leaving the caller's variables unset.
void fake_cpuid(uint32_t op, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx)
{
    *eax = *ebx = *ecx = *edx = 0;
    // The first entry with a matching leaf number wins; a second entry for the same leaf would
    // never be reached.
    for (const Leaf &l : g_cpu->leaves)
        if (l.op == op) {
            *eax = l.eax, *ebx = l.ebx, *ecx = l.ecx, *edx = l.edx;
            return;
        }
}

// Packs four characters with the first in the lowest byte, the way CPUID returns them: "Genu"
// becomes 0x756e6547. The text must be plain ASCII, since a negative char would spread its sign
// over the higher bytes.
constexpr uint32_t word(const char *s) { return (uint32_t)s[0] | s[1] << 8 | s[2] << 16 | (uint32_t)s[3] << 24; }

// Leaf 0 for a vendor: EBX, EDX, ECX hold its 12 characters.
Leaf vendor(const char *v, uint32_t max_leaf = 2) { return { 0, max_leaf, word(v), word(v + 8), word(v + 4) }; }

// Leaf 1: family/model signature, CLFLUSH size in 8-byte units, feature bits.
Leaf leaf1(uint32_t signature, uint32_t clflush_units, uint32_t ecx, uint32_t edx)
{
    // The CLFLUSH size sits in bits 8 to 15 of EBX and counts units of 8 bytes: 8 means 64 bytes,
    // 4 means 32, 16 means 128, and 0 stands for no size given.
    return { 1, signature, clflush_units << 8, ecx, edx };
}

// Leaf 0x80000000 answers with the highest extended leaf in EAX. An entry without this leaf
// answers 0 there and so announces no extended leaves.
Leaf max_extended(uint32_t m) { return { 0x80000000, m, 0, 0, 0 }; }

// Feature bits of leaf 1 EDX; the ECX bits below come from the same leaf, while the EXT_ ones
// belong to extended leaf 0x80000001. The same bit number means different things in each register,
// so they must not be swapped.
constexpr uint32_t EDX_MMX = 1u << 23, EDX_SSE = 1u << 25, EDX_SSE2 = 1u << 26;
constexpr uint32_t EDX_SSE_ALL = EDX_MMX | EDX_SSE | EDX_SSE2;
constexpr uint32_t ECX_SSE3 = 1u << 0, ECX_SSSE3 = 1u << 9, ECX_SSE41 = 1u << 19, ECX_SSE42 = 1u << 20;
constexpr uint32_t EXT_EDX_MMXEXT = 1u << 22, EXT_ECX_SSE4A = 1u << 6, EXT_ECX_MISALIGN = 1u << 7;

// Short names for the library's flags, which keep the rows of the table readable.
constexpr uint32_t MMX = VESK_CPU_MMX, MMX2 = VESK_CPU_MMX2, SSE = VESK_CPU_SSE, SSE2 = VESK_CPU_SSE2,
                   SSE3 = VESK_CPU_SSE3, SSSE3 = VESK_CPU_SSSE3, SSE4 = VESK_CPU_SSE4, SSE42 = VESK_CPU_SSE42;
// The usual starting point of the expected words; numerically 0x78, the value the name table gives
// for "SSE2".
constexpr uint32_t BASE_SSE2 = MMX | MMX2 | SSE | SSE2;

// A signature holds stepping, model and family in its low three hex digits and the extended model
// above bit 16: 0x106c2 is family 6, model 12 + 16 = 28. Leaf 2 packs one descriptor per byte,
// read from the low byte up: in the row with ECX 0x0a002c00 the zeros are skipped, 0x2c comes
// first and 0x0a last, so 0x0a decides and the result is 32 bytes. In the row limited to
// 0x80000005, extended leaf 6 holds 0x20, so a result of 32 would show that it was read against
// the limit.
const FakeCpu fake_cpus[] = {
    { "no standard leaf 1", { vendor("GenuineIntel", 0), leaf1(0x6f0, 8, 0, EDX_SSE_ALL) }, 0, false },
    { "no MMX", { vendor("GenuineIntel"), leaf1(0x6f0, 8, 0, EDX_SSE | EDX_SSE2) }, 0, false },
    { "Intel Core 2 (family 6 model 15), CLFLUSH 64",
      { vendor("GenuineIntel"), leaf1(0x6f6, 8, ECX_SSE3 | ECX_SSSE3, EDX_SSE_ALL) },
      BASE_SSE2 | SSE3 | SSSE3 | VESK_CPU_SSE2_FAST | VESK_CPU_CACHE64, false },
    { "Intel Penryn with SSE4.1 gets fast shuffles",
      { vendor("GenuineIntel"), leaf1(0x10676, 8, ECX_SSE3 | ECX_SSSE3 | ECX_SSE41, EDX_SSE_ALL) },
      BASE_SSE2 | SSE3 | SSSE3 | SSE4 | VESK_CPU_SSE2_FAST | VESK_CPU_FAST_SHUFFLE | VESK_CPU_CACHE64, false },
    { "Intel family 6 model 13 loses SSE2",
      { vendor("GenuineIntel"), leaf1(0x6d8, 8, 0, EDX_SSE_ALL) }, MMX | MMX2 | SSE | VESK_CPU_CACHE64, false },
    { "Intel family 6 model 14 loses SSE2 and SSE3",
      { vendor("GenuineIntel"), leaf1(0x6e8, 8, ECX_SSE3, EDX_SSE_ALL) }, MMX | MMX2 | SSE | VESK_CPU_CACHE64, false },
    { "Intel Atom: extended model 1 + model 12 is 28",
      { vendor("GenuineIntel"), leaf1(0x106c2, 8, ECX_SSE3 | ECX_SSSE3, EDX_SSE_ALL) },
      BASE_SSE2 | SSE3 | SSSE3 | VESK_CPU_SSE2_FAST | VESK_CPU_SLOW_CTZ | VESK_CPU_SLOW_ATOM | VESK_CPU_CACHE64, false },
    { "Intel Pentium 4 (family 15, model 13) keeps SSE2",
      { vendor("GenuineIntel"), leaf1(0xfd0, 8, 0, EDX_SSE_ALL) }, BASE_SSE2 | VESK_CPU_CACHE64, false },
    { "Intel with SSE4.2: no cache flag and no warning",
      { vendor("GenuineIntel"), leaf1(0x106a5, 0, ECX_SSE3 | ECX_SSSE3 | ECX_SSE41 | ECX_SSE42, EDX_SSE_ALL) },
      BASE_SSE2 | SSE3 | SSSE3 | SSE4 | SSE42 | VESK_CPU_SSE2_FAST | VESK_CPU_FAST_SHUFFLE, false },
    { "Intel CLFLUSH 128 warns",
      { vendor("GenuineIntel"), leaf1(0x6f6, 16, 0, EDX_SSE_ALL) }, BASE_SSE2, true },
    { "Intel without CLFLUSH size: extended leaf 6",
      { vendor("GenuineIntel"), leaf1(0x6f6, 0, 0, EDX_SSE_ALL), max_extended(0x80000008),
        { 0x80000006, 0, 0, 0x01006040, 0 } },
      BASE_SSE2 | VESK_CPU_CACHE64, false },
    { "extended leaf 6 is used only above 0x80000005; leaf 2 then says 64",
      { vendor("GenuineIntel"), leaf1(0x6f6, 0, 0, EDX_SSE_ALL), max_extended(0x80000005),
        { 0x80000006, 0, 0, 0x01006020, 0 }, { 2, 0x00660001, 0, 0, 0 } },
      BASE_SSE2 | VESK_CPU_CACHE64, false },
    { "leaf 2: later descriptors override, null bytes and registers with bit 31 are skipped",
      { vendor("GenuineIntel"), leaf1(0x6f6, 0, 0, EDX_SSE_ALL),
        { 2, 0x00000001, 0x80000066, 0x0a002c00, 0 } },
      BASE_SSE2 | VESK_CPU_CACHE32, false },
    { "leaf 2: the call count in the low byte is no descriptor",
      { vendor("GenuineIntel"), leaf1(0x6f6, 0, 0, EDX_SSE_ALL), { 2, 0x0000000a, 0, 0, 0 } }, BASE_SSE2, true },
    { "Cyrix CLFLUSH 32", { vendor("CyrixInstead"), leaf1(0x520, 4, 0, EDX_MMX) }, MMX | VESK_CPU_CACHE32, false },
    { "AMD K8 without SSE4a: slow SSE2, slow CTZ, no cache detection",
      { vendor("AuthenticAMD"), leaf1(0xf48, 8, 0, EDX_SSE_ALL), max_extended(0x80000018),
        { 0x80000001, 0, 0, 0, EXT_EDX_MMXEXT } },
      BASE_SSE2 | VESK_CPU_SSE2_SLOW | VESK_CPU_SLOW_CTZ, false },
    { "AMD with SSE4a and misaligned SSE",
      { vendor("AuthenticAMD"), leaf1(0x100f22, 8, ECX_SSE3, EDX_SSE_ALL), max_extended(0x8000001b),
        { 0x80000001, 0, 0, EXT_ECX_SSE4A | EXT_ECX_MISALIGN, EXT_EDX_MMXEXT } },
      BASE_SSE2 | SSE3 | VESK_CPU_SSE2_FAST | VESK_CPU_FAST_SHUFFLE | VESK_CPU_LZCNT | VESK_CPU_SSE_MISALIGN, false },
    { "AMD Athlon without SSE: extended MMX only, SSE4a bits ignored",
      { vendor("AuthenticAMD"), leaf1(0x642, 8, 0, EDX_MMX), max_extended(0x80000008),
        { 0x80000001, 0, 0, EXT_ECX_SSE4A | EXT_ECX_MISALIGN, EXT_EDX_MMXEXT } },
      MMX | MMX2 | VESK_CPU_SLOW_CTZ, false },
    { "AMD without extended leaf 0x80000001",
      { vendor("AuthenticAMD"), leaf1(0xf48, 8, 0, EDX_SSE_ALL), max_extended(0x80000000) }, BASE_SSE2, false },
    { "other vendors keep the leaf 1 flags",
      { vendor("CentaurHauls"), leaf1(0x6f2, 8, ECX_SSE3, EDX_SSE_ALL), max_extended(0x80000008) },
      BASE_SSE2 | SSE3, false },
};

} // namespace

TEST(CpuDetect, KnownProcessors)
{
    for (const FakeCpu &c : fake_cpus) {
        // Names the processor in each failure message of this iteration, as the comparisons
        // themselves show just numbers and text.
        SCOPED_TRACE(c.what);
        // Must come before the detection call, which reads the leaves through this pointer.
        g_cpu = &c;
        // Capture is started and ended once per processor. The framework allows a single active
        // stderr capture, so nothing may leave the loop body between this call and
        // GetCapturedStderr.
        CaptureStderr();
        uint32_t got = vesk_cpu_detect_with(fake_cpuid);
        std::string err = GetCapturedStderr();
        EXPECT_EQ(got, c.want) << std::hex << "got 0x" << got << " want 0x" << c.want;
        // Compared in full, so a processor with warns set to false must produce no output at all.
        EXPECT_EQ(err, c.warns ? "vesk [warning]: unable to determine cacheline size\n" : "");
    }
}

// What the processors execute, which detection may report less of.
TEST(CpuDetect, InstructionSetsOfKnownProcessors)
{
    // These words differ from the detected ones on purpose. Model 13 keeps SSE2 here although
    // detection drops it, the Athlon shows LZCNT although detection ignores its SSE4a bit, and
    // tuning or cache flags such as VESK_CPU_CACHE64 do not appear.
    const struct {
        const char *cpu;
        uint32_t sets;
    } cases[] = {
        { "Intel family 6 model 13 loses SSE2", BASE_SSE2 },
        { "Intel Penryn with SSE4.1 gets fast shuffles", BASE_SSE2 | SSE3 | SSSE3 | SSE4 },
        { "AMD with SSE4a and misaligned SSE", BASE_SSE2 | SSE3 | VESK_CPU_LZCNT },
        { "AMD Athlon without SSE: extended MMX only, SSE4a bits ignored", MMX | MMX2 | VESK_CPU_LZCNT },
        { "no standard leaf 1", 0 },
    };
    for (const auto &c : cases) {
        // Reset for each case, so that a name found nowhere in the table leaves null instead of
        // the processor of the previous case.
        g_cpu = nullptr;
        for (const FakeCpu &f : fake_cpus)
            if (!strcmp(f.what, c.cpu))
                g_cpu = &f;
        // Has to stop the test: going on would make fake_cpuid dereference the null pointer.
        ASSERT_TRUE(g_cpu) << c.cpu;
        EXPECT_EQ(vesk_cpu_instruction_sets_with(fake_cpuid), c.sets) << c.cpu;
    }
}

TEST(CpuDetect, ThisMachine)
{
    EXPECT_NE(vesk_cpu_has_cpuid(), 0);
    uint32_t a, b, c, d;
    vesk_cpu_cpuid(0, &a, &b, &c, &d);
    // EAX of leaf 0 is the highest standard leaf. The feature bits are in leaf 1, so a smaller
    // answer would leave nothing to detect.
    EXPECT_GE(a, 1u);

    // Read before detection so that a change can be seen. MXCSR holds the rounding mode, exception
    // masks and sticky exception flags, which later floating-point code would inherit.
    const unsigned mxcsr = _mm_getcsr();
    uint32_t cpu = vesk_cpu_detect();
    EXPECT_EQ(_mm_getcsr(), mxcsr) << "detection changed MXCSR";
    // Every x86-64 processor has these.
    EXPECT_EQ(cpu & (MMX | MMX2 | SSE | SSE2), MMX | MMX2 | SSE | SSE2) << std::hex << cpu;
    // Flags of other families or left to the caller are never detected.
    EXPECT_EQ(cpu & (VESK_CPU_ALTIVEC | VESK_CPU_ARMV6 | VESK_CPU_NEON | VESK_CPU_FAST_NEON_MRC |
                     VESK_CPU_SLOW_MOD4_STACK), 0u);

    // The instruction sets it executes include every one detection reports, and only those.
    const uint32_t sets = vesk_cpu_instruction_sets();
    // Cache and tuning flags lie outside this mask and must not show up among the instruction
    // sets.
    EXPECT_EQ(sets & ~VESK_CPU_INSTRUCTION_SETS, 0u);
    // The inclusion is checked one way only, because detection may leave out a set that the
    // processor does execute.
    EXPECT_EQ(cpu & VESK_CPU_INSTRUCTION_SETS & ~sets, 0u);

    // The processor helpers run without fault.
    vesk_cpu_emms();
    vesk_cpu_sfence();
}

TEST(CpuDetect, StackAlignCallPassesArgumentsAndResult)
{
    // The lambda captures nothing, which lets it convert to a plain function pointer.
    auto f = [](void *x, void *y, void *z) -> intptr_t {
        // The compiler places this array on the assumption that the stack was aligned on entry, so
        // its real address shows whether that held. The volatile qualifier keeps the write, and
        // with it the array, from being optimised away.
        alignas(16) volatile char probe[16];
        probe[0] = 1;
        EXPECT_EQ((uintptr_t)probe % 16, 0u);
        return (intptr_t)x + 2 * (intptr_t)y + 3 * (intptr_t)z;
    };
    // The weights 1, 2 and 3 make the order of the arguments visible: 1 + 2 * 10 + 3 * 100 is 321,
    // whereas swapping the first two would give 312.
    EXPECT_EQ(vesk_stack_align_call(f, (void *)1, (void *)10, (void *)100), 321);
}

TEST(CpuNames, TableRowsAndFlags)
{
    // Row order is part of the check. The flags are written as numbers, not as the constants, so a
    // changed constant is noticed. A row carries the sets below it as well: "SSE4.1" is 0x2678,
    // which is "SSSE3" 0x678 plus 0x2000.
    struct { const char *name; uint32_t flags; } want[] = {
        { "Altivec", 0x4 },        { "MMX2", 0x18 },         { "MMXEXT", 0x18 },     { "SSE2Slow", 0xF8 },
        { "SSE2", 0x78 },          { "SSE2Fast", 0x178 },    { "SSE3", 0x278 },      { "SSSE3", 0x678 },
        { "FastShuffle", 0x878 },  { "SSE4.1", 0x2678 },     { "SSE4.2", 0x6678 },   { "Cache32", 0x1 },
        { "Cache64", 0x2 },        { "SSEMisalign", 0x8000 }, { "LZCNT", 0x10000 }, { "Slow_mod4_stack", 0x1000 },
        { "ARMv6", 0x20000 },      { "NEON", 0x40000 },      { "Fast_NEON_MRC", 0x80000 }, { "SlowCTZ", 0x100000 },
        { "SlowAtom", 0x200000 },
    };
    size_t i = 0;
    // The library's table has no length; a row whose flags are zero ends it.
    for (; vesk_cpu_names[i].flags; i++) {
        // Stops before want[i] would be read past its end if the library's table has grown.
        ASSERT_LT(i, std::size(want));
        EXPECT_STREQ(vesk_cpu_names[i].name, want[i].name);
        EXPECT_EQ(vesk_cpu_names[i].flags, want[i].flags) << want[i].name;
    }
    // Catches the opposite case, a library table that ends early; this is why i is declared
    // outside the loop.
    EXPECT_EQ(i, std::size(want));
    EXPECT_STREQ(vesk_cpu_names[i].name, "");
}

// A capability word asks for instruction sets; only those of the processor remain, whatever the
// word's tuning flags say.
TEST(CpuRestrict, DropsInstructionSetsTheProcessorLacks)
{
    constexpr uint32_t ssse3_machine = MMX | MMX2 | SSE | SSE2 | SSE3 | SSSE3;
    // Contains pairs that exclude each other, such as slow with fast SSE2 and both cache line
    // sizes. That is intended: the restriction must pass these bits through without judging them.
    constexpr uint32_t tuning = VESK_CPU_SSE2_SLOW | VESK_CPU_SSE2_FAST | VESK_CPU_CACHE32 | VESK_CPU_CACHE64 |
                                VESK_CPU_SLOW_MOD4_STACK | VESK_CPU_SSE_MISALIGN | VESK_CPU_SLOW_CTZ |
                                VESK_CPU_SLOW_ATOM | VESK_CPU_FAST_SHUFFLE;
    struct {
        const char *what;
        uint32_t cpu, supported, want;
        // Names of the removed sets, separated by single spaces, in the order SSE3, SSSE3, SSE4.1,
        // SSE4.2. For 0x2678 on the SSSE3 machine the bit 0x2000 goes, leaving 0x678 and the text
        // "SSE4.1".
        const char *dropped;
    } cases[] = {
        { "SSE4.1 on an SSSE3 machine", 0x2678, ssse3_machine, 0x678, "SSE4.1" },
        { "SSE4.2 on an SSE2 machine", 0x6678, BASE_SSE2, 0x78, "SSE3 SSSE3 SSE4.1 SSE4.2" },
        { "LZCNT without the instruction", BASE_SSE2 | VESK_CPU_LZCNT, BASE_SSE2, BASE_SSE2, "LZCNT" },
        { "tuning flags stay", BASE_SSE2 | tuning, BASE_SSE2, BASE_SSE2 | tuning, "" },
        { "every supported set stays", 0x6678 | VESK_CPU_LZCNT, 0x6678 | VESK_CPU_LZCNT,
          0x6678 | VESK_CPU_LZCNT, "" },
        { "no capabilities", 0, ssse3_machine, 0, "" },
    };
    for (const auto &c : cases) {
        // Left uninitialised, so the cases that drop nothing rely on the call to write an empty
        // string. The longest expected text needs 25 bytes with its terminator.
        char dropped[64];
        EXPECT_EQ(vesk_cpu_restrict(c.cpu, c.supported, dropped, sizeof(dropped)), c.want) << c.what;
        EXPECT_STREQ(dropped, c.dropped) << c.what;
    }
}
