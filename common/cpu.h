// Processor capability detection and processor-level helpers.
#ifndef VESK_COMMON_CPU_H
#define VESK_COMMON_CPU_H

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

uint32_t vesk_cpu_detect(void);
// Detection over any source of CPUID answers; mask_misalign is called when the
// processor allows misaligned SSE operands.
uint32_t vesk_cpu_detect_with(vesk_cpuid_fn cpuid, void (*mask_misalign)(void));

int vesk_cpu_has_cpuid(void);
void vesk_cpu_cpuid(uint32_t op, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);

typedef intptr_t (*vesk_align_fn)(void *a, void *b, void *c);
// Calls func(a, b, c) with the stack 16-byte aligned at the call.
intptr_t vesk_stack_align_call(vesk_align_fn func, void *a, void *b, void *c);

void vesk_cpu_emms(void);
void vesk_cpu_sfence(void);
// Sets the misaligned-SSE exception mask (MXCSR bit 17) for the calling thread.
void vesk_cpu_mask_misalign(void);

#endif
