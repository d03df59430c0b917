// Processor capability detection.
#include "common/cpu.h"

#include <cpuid.h>
#include <cstdio>
#include <cstring>
#include <xmmintrin.h>

#include "common/base.h"
#include "common/common.h"

// Turns CPUID answers into a word of capability flags and trims such a word to what a processor
// can execute. Detection takes its CPUID source as a function pointer, so the same logic runs on
// the live processor or on supplied answers. It maps leaf 1 to instruction sets, then adjusts the
// result by vendor, family and model, and finally looks for the cache-line size. A second, plainer
// query reports instruction sets without those adjustments, and the restricting function compares
// a word with such a set. No state is kept between calls.
const vesk_cpu_name_t vesk_cpu_names[] = {
    {"Altivec", VESK_CPU_ALTIVEC},
#define MMX2 (VESK_CPU_MMX | VESK_CPU_MMX2)
    {"MMX2", MMX2},
    {"MMXEXT", MMX2},
#define SSE2 (MMX2 | VESK_CPU_SSE | VESK_CPU_SSE2)
    {"SSE2Slow", SSE2 | VESK_CPU_SSE2_SLOW},
    {"SSE2", SSE2},
    {"SSE2Fast", SSE2 | VESK_CPU_SSE2_FAST},
    {"SSE3", SSE2 | VESK_CPU_SSE3},
    {"SSSE3", SSE2 | VESK_CPU_SSE3 | VESK_CPU_SSSE3},
    {"FastShuffle", SSE2 | VESK_CPU_FAST_SHUFFLE},
    {"SSE4.1", SSE2 | VESK_CPU_SSE3 | VESK_CPU_SSSE3 | VESK_CPU_SSE4},
    {"SSE4.2", SSE2 | VESK_CPU_SSE3 | VESK_CPU_SSSE3 | VESK_CPU_SSE4 | VESK_CPU_SSE42},
#undef SSE2
#undef MMX2
    {"Cache32", VESK_CPU_CACHE32},
    {"Cache64", VESK_CPU_CACHE64},
    {"SSEMisalign", VESK_CPU_SSE_MISALIGN},
    {"LZCNT", VESK_CPU_LZCNT},
    {"Slow_mod4_stack", VESK_CPU_SLOW_MOD4_STACK},
    {"ARMv6", VESK_CPU_ARMV6},
    {"NEON", VESK_CPU_NEON},
    {"Fast_NEON_MRC", VESK_CPU_FAST_NEON_MRC},
    {"SlowCTZ", VESK_CPU_SLOW_CTZ},
    {"SlowAtom", VESK_CPU_SLOW_ATOM},
    {"", 0},
};

// On x86-64 CPUID always exists, so there is no EFLAGS.ID bit to toggle.
int vesk_cpu_has_cpuid(void) { return 1; }

// Has the signature of vesk_cpuid_fn, so it serves as the live source for both query functions.
void vesk_cpu_cpuid(uint32_t op, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx)
{
    // ECX is cleared so that leaves with sub-leaves answer deterministically.
    unsigned a, b, c, d;
    __cpuid_count(op, 0, a, b, c, d);
    *eax = a;
    *ebx = b;
    *ecx = c;
    *edx = d;
}

// Leaf-2 descriptors that name the cache-line size.
static constexpr uint8_t cache32_ids[] = {0x0a, 0x0c, 0x41, 0x42, 0x43, 0x44, 0x45, 0x82, 0x83, 0x84, 0x85};
static constexpr uint8_t cache64_ids[] = {0x22, 0x23, 0x25, 0x29, 0x2c, 0x46, 0x47, 0x49, 0x60, 0x66,
                                          0x67, 0x68, 0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7f, 0x86, 0x87};

template <size_t N>
static bool contains(const uint8_t (&ids)[N], uint32_t v)
{
    for (uint8_t id : ids)
        if (id == v)
            return true;
    return false;
}

// Walks the one-byte descriptors of leaf 2 and returns 32, 64, or 0 when none names a line size.
// If several match, the last one read wins.
static int cacheline_from_leaf2(vesk_cpuid_fn cpuid)
{
    int cache = 0;
    // Starts at 1 so that the first query always happens; its answer then supplies the real count.
    int calls = 1;
    for (int n = 0; n < calls; n++) {
        uint32_t r[4];
        cpuid(2, &r[0], &r[1], &r[2], &r[3]);
        calls = r[0] & 0xff;
        // The low byte of EAX is the query count, not a descriptor, so it is cleared before the
        // bytes are looked up.
        r[0] &= ~0xffu;
        for (uint32_t v : r) {
            if (v >> 31)
                continue;  // register holds no descriptors
            // Takes bytes from the low end until only zeros remain: 0x00002c00 gives 0x00, which
            // matches neither table, then 0x2c, which means 64.
            for (; v; v >>= 8) {
                uint32_t id = v & 0xff;
                if (contains(cache32_ids, id))
                    cache = 32;
                else if (contains(cache64_ids, id))
                    cache = 64;
            }
        }
    }
    return cache;
}

// The instruction sets of leaf 1: ECX and EDX.
static uint32_t leaf1_instruction_sets(uint32_t ecx, uint32_t edx)
{
    uint32_t sets = 0;
    if (edx & (1u << 23))
        sets |= VESK_CPU_MMX;
    // One bit yields two flags because SSE includes the MMX extensions.
    if (edx & (1u << 25))
        sets |= VESK_CPU_MMX2 | VESK_CPU_SSE;
    if (edx & (1u << 26))
        sets |= VESK_CPU_SSE2;
    if (ecx & (1u << 0))
        sets |= VESK_CPU_SSE3;
    if (ecx & (1u << 9))
        sets |= VESK_CPU_SSSE3;
    if (ecx & (1u << 19))
        sets |= VESK_CPU_SSE4;
    if (ecx & (1u << 20))
        sets |= VESK_CPU_SSE42;
    return sets;
}

uint32_t vesk_cpu_detect_with(vesk_cpuid_fn cpuid)
{
    uint32_t eax, ebx, ecx, edx;
    uint32_t vendor[3];
    uint32_t cpu = 0;

    if (!vesk_cpu_has_cpuid())
        return 0;

    cpuid(0, &eax, &vendor[0], &vendor[2], &vendor[1]);  // vendor text is EBX, EDX, ECX
    // A highest basic leaf of 0 means that leaf 1 cannot be queried.
    if (!eax)
        return 0;
    // Compares exactly 12 bytes, since the vendor text has no terminator.
    auto is_vendor = [&vendor](const char *name) { return !memcmp(vendor, name, 12); };

    cpuid(1, &eax, &ebx, &ecx, &edx);
    if (!(edx & (1u << 23)))
        return 0;
    // Kept aside because the extended queries below overwrite eax and ebx, while the family, model
    // and line size still come from leaf 1.
    const uint32_t leaf1_eax = eax, leaf1_ebx = ebx;
    cpu = leaf1_instruction_sets(ecx, edx);
    if (cpu & VESK_CPU_SSSE3)
        cpu |= VESK_CPU_SSE2_FAST;
    if (cpu & VESK_CPU_SSE4)
        cpu |= VESK_CPU_FAST_SHUFFLE;

    cpuid(0x80000000, &eax, &ebx, &ecx, &edx);
    // Highest extended leaf; each extended query below is made only after comparing against it.
    const uint32_t max_extended = eax;

    if (is_vendor("AuthenticAMD") && max_extended >= 0x80000001) {
        cpu |= VESK_CPU_SLOW_CTZ;
        cpuid(0x80000001, &eax, &ebx, &ecx, &edx);
        // AMD reports the MMX extensions here as well, so a processor without SSE can still get
        // MMX2.
        if (edx & (1u << 22))
            cpu |= VESK_CPU_MMX2;
        if (cpu & VESK_CPU_SSE2) {
            if (ecx & (1u << 6)) {  // SSE4a
                cpu |= VESK_CPU_SSE2_FAST | VESK_CPU_FAST_SHUFFLE | VESK_CPU_LZCNT;
                // Takes back the mark given to every AMD processor above; it stays on those
                // without SSE4a.
                cpu &= ~VESK_CPU_SLOW_CTZ;
            } else
                cpu |= VESK_CPU_SSE2_SLOW;
            // Misaligned SSE operands: the kernels registered for it use unaligned loads, so
            // the MXCSR mask that would allow the operands is never set.
            if (ecx & (1u << 7))
                cpu |= VESK_CPU_SSE_MISALIGN;
        }
    }

    if (is_vendor("GenuineIntel")) {
        // Base family plus extended family. For 0x000106C0 that is 6 + 0 = 6, and the model below
        // is 1 * 16 + 12 = 28.
        int family = ((leaf1_eax >> 8) & 0xf) + ((leaf1_eax >> 20) & 0xff);
        if (family == 6) {
            int model = ((leaf1_eax >> 16) & 0xf) * 16 + ((leaf1_eax >> 4) & 0xf);
            // These cores run SSE2 and SSE3 slower than MMX.
            if (model == 9 || model == 13 || model == 14) {
                cpu &= ~(VESK_CPU_SSE2 | VESK_CPU_SSE3);
                // Removing SSE2 is consistent only if no later set stays in the word. It also
                // means SSE2_FAST, which came from SSSE3, cannot be left behind.
                VESK_ASSERT(!(cpu & (VESK_CPU_SSSE3 | VESK_CPU_SSE4)));
            } else if (model == 28)  // Atom
                cpu |= VESK_CPU_SLOW_CTZ | VESK_CPU_SLOW_ATOM;
        }
    }

    // With SSE4.2 the search is skipped, so neither cache flag is set and no warning is logged.
    if ((is_vendor("GenuineIntel") || is_vendor("CyrixInstead")) && !(cpu & VESK_CPU_SSE42)) {
        // The field counts units of 8 bytes, so 8 means 64. Zero leads to the extended leaf, then
        // to the leaf 2 descriptors.
        int cache = ((leaf1_ebx >> 8) & 0xff) * 8;  // CLFLUSH line size
        if (!cache && max_extended > 0x80000005) {
            cpuid(0x80000006, &eax, &ebx, &ecx, &edx);
            cache = ecx & 0xff;
        }
        if (!cache)
            cache = cacheline_from_leaf2(cpuid);
        if (cache == 32)
            cpu |= VESK_CPU_CACHE32;
        else if (cache == 64)
            cpu |= VESK_CPU_CACHE64;
        else
            vesk_log(nullptr, VESK_LOG_WARNING, "unable to determine cacheline size\n");
    }

    return cpu;
}

uint32_t vesk_cpu_detect(void) { return vesk_cpu_detect_with(vesk_cpu_cpuid); }

// Applies no vendor test and adds no speed or cache flags, so the result holds instruction sets
// alone.
uint32_t vesk_cpu_instruction_sets_with(vesk_cpuid_fn cpuid)
{
    uint32_t eax, ebx, ecx, edx;
    cpuid(0, &eax, &ebx, &ecx, &edx);
    if (!eax)
        return 0;
    cpuid(1, &eax, &ebx, &ecx, &edx);
    uint32_t sets = leaf1_instruction_sets(ecx, edx);
    cpuid(0x80000000, &eax, &ebx, &ecx, &edx);
    if (eax >= 0x80000001) {
        cpuid(0x80000001, &eax, &ebx, &ecx, &edx);
        if (edx & (1u << 22))  // AMD's extended MMX
            sets |= VESK_CPU_MMX2;
        if (ecx & ((1u << 5) | (1u << 6)))  // ABM, or SSE4a, which comes with it
            sets |= VESK_CPU_LZCNT;
    }
    return sets;
}

uint32_t vesk_cpu_instruction_sets(void) { return vesk_cpu_instruction_sets_with(vesk_cpu_cpuid); }

// Only instruction-set flags can be removed; tuning flags pass through. With SSE3, SSSE3 and
// CACHE64 in cpu and SSSE3 missing from supported, the result keeps SSE3 and CACHE64, and dropped
// reads "SSSE3". A size of 0 writes nothing to dropped.
uint32_t vesk_cpu_restrict(uint32_t cpu, uint32_t supported, char *dropped, size_t size)
{
    // One name per instruction-set flag.
    static constexpr struct
    {
        uint32_t flag;
        const char *name;
    } names[] = {{VESK_CPU_MMX, "MMX"},     {VESK_CPU_MMX2, "MMX2"},    {VESK_CPU_SSE, "SSE"},
                 {VESK_CPU_SSE2, "SSE2"},   {VESK_CPU_SSE3, "SSE3"},    {VESK_CPU_SSSE3, "SSSE3"},
                 {VESK_CPU_SSE4, "SSE4.1"}, {VESK_CPU_SSE42, "SSE4.2"}, {VESK_CPU_LZCNT, "LZCNT"}};
    const uint32_t missing = cpu & VESK_CPU_INSTRUCTION_SETS & ~supported;
    size_t len = 0;
    if (size)
        dropped[0] = 0;
    // snprintf returns the untruncated length, so len can pass size; the len < size test then
    // stops further writes and keeps size - len from wrapping. With size 8, "SSE3" and "SSSE3"
    // leave "SSE3 SS" and len 10. Truncation affects only the text, not the returned flags.
    for (const auto &n : names)
        if ((missing & n.flag) && len < size)
            len += (size_t)snprintf(dropped + len, size - len, "%s%s", len ? " " : "", n.name);
    return cpu & ~missing;
}

// The x86-64 ABI already keeps the stack 16-byte aligned at every call, so a plain call suffices.
intptr_t vesk_stack_align_call(vesk_align_fn func, void *a, void *b, void *c) { return func(a, b, c); }

// MMX registers share storage with the x87 stack, so this must run after MMX code and before x87
// floating point. The memory clobber keeps the compiler from moving memory accesses across it.
void vesk_cpu_emms(void) { __asm__ __volatile__("emms" ::: "memory"); }

// Makes earlier stores, including weakly ordered non-temporal ones, visible before any later
// store.
void vesk_cpu_sfence(void) { _mm_sfence(); }
