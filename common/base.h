// Library utilities: logging, aligned memory, whole-file reading.
// The public ones (vesk_malloc, vesk_free, vesk_time_us, vesk_cpu_count,
// vesk_fraction_reduce, vesk_fraction_reduce64) are declared in vesk.h.
#ifndef VESK_COMMON_BASE_H
#define VESK_COMMON_BASE_H

#include <cstdarg>
#include <cstdint>

#include "vesk.h"

// Largest file vesk_read_file accepts; keeps the buffer size well inside int.
constexpr long long VESK_READ_FILE_MAX = 1LL << 30;

// Without an encoder the line always reaches the default sink; with one it is
// filtered by param.log and delivered to param.log_callback.
void vesk_log(vesk_encoder_t *h, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void vesk_log_default(void *p_private, int level, const char *fmt, va_list arg);

// The whole file as text, ending with a line feed and a zero byte; release with vesk_free.
// Null when the file cannot be read, is empty or is larger than VESK_READ_FILE_MAX.
char *vesk_read_file(const char *path);

// Test hook: with n > 0 the n-th vesk_malloc from now fails (once); 0 disarms it. Returns how many
// allocations the previous setting still had to go (0: it fired or was not armed).
int vesk_malloc_fail_at(int n);

// A broken internal invariant is a programming error: names the module and the condition on
// standard error and aborts.
[[noreturn]] void vesk_invariant_failed(const char *module, const char *cond);
#define VESK_INVARIANT(module, cond)                                                         \
    do {                                                                                     \
        if (!(cond))                                                                         \
            vesk_invariant_failed(module, #cond);                                            \
    } while (0)

#endif
