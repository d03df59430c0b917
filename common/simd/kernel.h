// Conventions of the x86 kernels, for every family.
//
// - Sources: a family's kernels live in common/simd/<family>_<level>.cpp, one file per
//   instruction-set level (mmx, mmx2, sse2, sse3, ssse3, sse4), each built with that level's
//   -m flags only (CMakeLists.txt gives them by the file name). Kernels registered under MMX
//   or MMX2 use SSE2 on XMM registers (the x86-64 baseline, so those files get no flag), never
//   __m64. A file above the baseline defines its kernels extern "C" and everything else with
//   internal linkage (static, or an anonymous namespace, which is what the shared templates of
//   a family header get): an inline function with external linkage built there could be the
//   copy the linker keeps for portable code, which would then fault on an older processor.
//   The simd_isolation test fails the build's tests when such a symbol appears. Levels are chosen
//   by file, not by target attributes (in g++ 12 a lambda inside a target(...) function does not
//   inherit the target).
// - Ladder: common/simd/<family>.cpp holds vesk_<family>_init_x86(uint32_t cpu, table *), the
//   one call the portable set-up makes after storing its C routines. It stores kernels level by
//   level in ascending order, a later store replacing an earlier one, and returns as soon as a
//   level is absent (see common/simd/pixel.cpp). Nothing outside the set-ups tests a CPU flag.
// - Declarations: common/simd/<family>.h declares the family's kernels with VESK_KERNEL, the
//   portable slot's signature and calling convention. No declaration is weak, so a kernel a
//   family forgets is a link error, not a slot that silently stays portable.
// - Results: a kernel returns and writes exactly what its portable routine does, for every
//   input within the slot's contract, reads nothing outside it and writes no input.
//   tests/common/checkasm.h checks that at every capability level this machine has.
// - Processor state: no kernel needs or changes MXCSR (misaligned operands are unaligned loads).
#ifndef VESK_COMMON_SIMD_KERNEL_H
#define VESK_COMMON_SIMD_KERNEL_H

#define VESK_KERNEL extern "C"

#endif
