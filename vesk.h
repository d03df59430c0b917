/* vesk: H.264/MPEG-4 AVC encoder library, public interface. */
#ifndef VESK_H
#define VESK_H

#include <stdint.h>
#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* CPU capability flags of vesk_param_t.cpu */
#define VESK_CPU_CACHE32         0x0000001
#define VESK_CPU_CACHE64         0x0000002
#define VESK_CPU_ALTIVEC         0x0000004
#define VESK_CPU_MMX             0x0000008
#define VESK_CPU_MMX2            0x0000010
#define VESK_CPU_SSE             0x0000020
#define VESK_CPU_SSE2            0x0000040
#define VESK_CPU_SSE2_SLOW       0x0000080
#define VESK_CPU_SSE2_FAST       0x0000100
#define VESK_CPU_SSE3            0x0000200
#define VESK_CPU_SSSE3           0x0000400
#define VESK_CPU_FAST_SHUFFLE    0x0000800
#define VESK_CPU_SLOW_MOD4_STACK 0x0001000
#define VESK_CPU_SSE4            0x0002000
#define VESK_CPU_SSE42           0x0004000
#define VESK_CPU_SSE_MISALIGN    0x0008000
#define VESK_CPU_LZCNT           0x0010000
#define VESK_CPU_ARMV6           0x0020000
#define VESK_CPU_NEON            0x0040000
#define VESK_CPU_FAST_NEON_MRC   0x0080000
#define VESK_CPU_SLOW_CTZ        0x0100000
#define VESK_CPU_SLOW_ATOM       0x0200000

#ifdef __cplusplus
}
#endif

#endif
