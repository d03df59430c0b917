#!/usr/bin/env bash
# Builds vesk with its dependencies, then encodes a shared clip and measures the stream.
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

"$dir/vesk" --version | sed -n 1p

# Encode a shared clip and measure the stream with the conformance tool.
clip="$root/../shared/media/foreman_cif_60f.y4m"
if [ -r "$clip" ]; then
  "$dir/vesk" --preset medium --crf 23 -o "$dir/foreman.264" "$clip"
  "$dir/tools/vcheck" --ref "$clip" "$dir/foreman.264" | tail -n 1
  echo "stream: $dir/foreman.264"
else
  echo "no shared media beside the clone ($clip): nothing encoded"
fi
