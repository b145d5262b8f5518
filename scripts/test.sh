#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test through ctest.
#   scripts/test.sh              the normal build, in build/
#   scripts/test.sh --sanitize   the ASan+UBSan build of the same tests, in build-asan/
#   scripts/test.sh --thread     the ThreadSanitizer build, in build-tsan/: the framework's, the core's
#                                and the plug-in's tests, with the page scripts and the soak
# VEXIL_JOBS sets how many jobs the build and ctest run at once (default: the number of processors).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/jobs.sh"
jobs=$(build_jobs)
"$root/scripts/install-deps.sh"

build="$root/build"
extra=()
only=()
if [ "${1:-}" = "--sanitize" ]; then
  build="$root/build-asan"
  extra=(-DSANITIZE=ON -DVEXIL_BENCH=OFF)
elif [ "${1:-}" = "--thread" ]; then
  build="$root/build-tsan"
  extra=(-DTSAN=ON -DVEXIL_BENCH=OFF)
  only=(-R '^(framework|sealwork|plugin)_')
fi

cmake -S "$root" -B "$build" -DWERROR=ON "${extra[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" "${only[@]}"
