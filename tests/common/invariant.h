// Broken invariants in tests: fatal where the build makes them so (debug and sanitizer builds),
// else logged once on standard error while the code goes on.
#ifndef VESK_TESTS_COMMON_INVARIANT_H
#define VESK_TESTS_COMMON_INVARIANT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/base.h"

// The statement breaks an invariant whose message matches `regex`: it dies, or (in a child
// process, run twice) logs the message exactly once.
#if VESK_INVARIANTS_FATAL
#define EXPECT_INVARIANT_FAILS(statement, regex) EXPECT_DEATH(statement, regex)
#else
#define EXPECT_INVARIANT_FAILS(statement, regex)                                                                       \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                                                    \
    EXPECT_EXIT(                                                                                                       \
        {                                                                                                              \
            ::testing::internal::CaptureStderr();                                                                      \
            statement;                                                                                                 \
            statement;                                                                                                 \
            const std::string logged_ = ::testing::internal::GetCapturedStderr();                                      \
            const size_t first_ = logged_.find("assertion failed at");                                                 \
            const bool once_ = first_ != std::string::npos && first_ == logged_.rfind("assertion failed at");          \
            fprintf(stderr, "%s%s", once_ ? "logged once: " : "not logged once: ", logged_.c_str());                   \
            fflush(stderr);                                                                                            \
            _exit(0);                                                                                                  \
        },                                                                                                             \
        ::testing::ExitedWithCode(0), "logged once: .*" regex)
#endif

#endif
