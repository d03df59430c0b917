#!/usr/bin/env bash
# Builds everything (tools/build.sh) and runs all tests, runs the threaded tests in a
# ThreadSanitizer build (build-tsan/), fuzzes the statistics reader for a minute with clang
# (build-fuzz/), then builds again with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan/, runs the kernel benchmark's kernels there for a few rounds (so that it stays runnable)
# and the unit tests, but for the slow ones (label unit-slow). The sanitizer run's summary is the last thing
# printed; any failure stops the script with a non-zero status.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

jobs=4
if [ -n "${CI:-}" ]; then
  jobs=$(nproc)
  [ "$jobs" -gt 8 ] && jobs=8
fi

bash tools/build.sh build
ctest --test-dir build -j"$jobs" --output-on-failure --no-tests=error

# Threaded tests again under ThreadSanitizer (of the conformance matrix, the cases that name a
# thread count: the others take minutes there).
bash tools/build.sh build-tsan -DVESK_TSAN=ON
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" VESK_MATRIX=threaded \
  ctest --test-dir build-tsan -L threads -j"$jobs" --output-on-failure --no-tests=error

# The statistics reader on arbitrary bytes: libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang), for a bounded time from a fixed seed.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVESK_FUZZ=ON
ninja -C build-fuzz -j"$jobs"
ctest --test-dir build-fuzz -L fuzz --output-on-failure --no-tests=error

bash tools/build.sh build-asan -DVESK_SANITIZE=ON
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The kernel benchmark: three rounds of its kernels, no encode (a few seconds).
build-asan/bench/bench_kernels --no-encode --rounds 3 >/dev/null
# Tests labelled unit-slow (whole encodes of long clips) are left out here.
ctest --test-dir build-asan -L unit -LE slow -j"$jobs" --output-on-failure --no-tests=error
