// Processor capability detection and processor-level helpers.
#ifndef VESK_COMMON_CPU_H
#define VESK_COMMON_CPU_H

#include <cstddef>
#include <cstdint>

#include "vesk.h"

// A capability name and every flag it implies.
struct vesk_cpu_name_t
{
    char name[16];
    uint32_t flags;
};

// The capability names in table order, ended by a row whose flags are 0.
extern const vesk_cpu_name_t vesk_cpu_names[];

// Answers CPUID for one leaf: EAX, EBX, ECX, EDX.
typedef void (*vesk_cpuid_fn)(uint32_t op, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);

// Detection reads CPUID only: it changes no processor state (MXCSR stays as the caller had it).
uint32_t vesk_cpu_detect(void);
// Detection over any source of CPUID answers.
uint32_t vesk_cpu_detect_with(vesk_cpuid_fn cpuid);

// The flags that name instructions. A capability word may hold only those the processor has;
// the others (cache lines, slow or fast units, stack alignment, misaligned operands) only
// choose among kernels and may be given freely.
constexpr uint32_t VESK_CPU_INSTRUCTION_SETS = VESK_CPU_MMX | VESK_CPU_MMX2 | VESK_CPU_SSE | VESK_CPU_SSE2 |
                                               VESK_CPU_SSE3 | VESK_CPU_SSSE3 | VESK_CPU_SSE4 | VESK_CPU_SSE42 |
                                               VESK_CPU_LZCNT;
// The instruction sets the running processor executes, as CPUID lists them. Detection may report
// fewer: it drops SSE2 and SSE3 on Intel cores where they are slow, and reports LZCNT only with
// SSE4a.
uint32_t vesk_cpu_instruction_sets(void);
uint32_t vesk_cpu_instruction_sets_with(vesk_cpuid_fn cpuid);
// `cpu` without the instruction sets that `supported` lacks; the names of those it drops go to
// `dropped` (space separated, empty when nothing was dropped).
uint32_t vesk_cpu_restrict(uint32_t cpu, uint32_t supported, char *dropped, size_t size);

int vesk_cpu_has_cpuid(void);
void vesk_cpu_cpuid(uint32_t op, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);

typedef intptr_t (*vesk_align_fn)(void *a, void *b, void *c);
// Calls func(a, b, c) with the stack 16-byte aligned at the call.
intptr_t vesk_stack_align_call(vesk_align_fn func, void *a, void *b, void *c);

void vesk_cpu_emms(void);
void vesk_cpu_sfence(void);

#endif
