// Stand-in kernels for the set-up tests: a test defines a weakly declared kernel with one of
// these macros, and the set-up then registers it as if the real kernel were linked in. Each
// stand-in has its own body, so their addresses differ.
#ifndef VESK_TESTS_COMMON_STANDIN_H
#define VESK_TESTS_COMMON_STANDIN_H

#include "vesk.h"

static volatile int standin_marker;
#define STANDIN_BODY(decl, body)                                            \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wunused-parameter\"") \
        decl { body } _Pragma("GCC diagnostic pop")
#define STANDIN(decl, id) STANDIN_BODY(decl, standin_marker = id;)
#define STANDIN_INT(decl, id) STANDIN_BODY(decl, standin_marker = id; return id;)

// Capability levels with everything below them, as CPU detection reports them.
constexpr int CPU_MMX = VESK_CPU_MMX, CPU_MMX2 = CPU_MMX | VESK_CPU_MMX2;
constexpr int CPU_SSE2 = CPU_MMX2 | VESK_CPU_SSE | VESK_CPU_SSE2;
constexpr int CPU_SSSE3 = CPU_SSE2 | VESK_CPU_SSE3 | VESK_CPU_SSSE3, CPU_SSE4 = CPU_SSSE3 | VESK_CPU_SSE4;

#endif
