#!/usr/bin/env bash
# Builds vesk with its dependencies, then runs it once to show that it works.
#   tools/build.sh [BUILD_DIR [CMAKE_OPTION...]]     (BUILD_DIR defaults to build/)
# Runs tools/deps.sh first (as root on Debian 12; instant once its cache is there).
# Parallel jobs: 4 on a developer's shared machine, up to 8 under CI (CI set).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
dir="${1:-build}"
[ $# -gt 0 ] && shift

jobs=4
if [ -n "${CI:-}" ]; then
  jobs=$(nproc)
  [ "$jobs" -gt 8 ] && jobs=8
fi

bash tools/deps.sh
prefix="$(bash tools/deps.sh --prefix)"

cmake -S . -B "$dir" -G Ninja -DVESK_DEPS_PREFIX="$prefix" "$@"
ninja -C "$dir" -j"$jobs"

"$dir/vesk" --version
"$dir/vesk" --help | sed -n 1p
