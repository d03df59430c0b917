// Library utilities: logging, aligned memory, whole-file reading, internal invariants.
// The public ones (vesk_malloc, vesk_free, vesk_time_us, vesk_cpu_count,
// vesk_fraction_reduce, vesk_fraction_reduce64) are declared in vesk.h.
#ifndef VESK_COMMON_BASE_H
#define VESK_COMMON_BASE_H

#include <atomic>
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

// An internal invariant: a broken one is a programming error. Debug and sanitizer builds stop
// at the first, naming the source file, the line and the condition tested; release builds log
// each broken one once, as library messages without an encoder are logged, and go on. The value
// is the condition's, so that code can still refuse the work: if (!VESK_ASSERT(n > 0)) return -1;
bool vesk_assert_failed(const char *file, int line, const char *cond, std::atomic<bool> *logged);
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESK_INVARIANTS_FATAL 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define VESK_INVARIANTS_FATAL 1
#endif
#endif
#ifndef VESK_INVARIANTS_FATAL
#define VESK_INVARIANTS_FATAL 0
#endif
#define VESK_ASSERT(cond)                                                                                              \
    ((cond) ? true : [](const char *file, int line, const char *text) {                                                \
        static std::atomic<bool> logged{false};                                                                        \
        return vesk_assert_failed(file, line, text, &logged);                                                          \
    }(__FILE__, __LINE__, #cond))

#endif
