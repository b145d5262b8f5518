#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test through ctest.
#   scripts/test.sh              the normal build, in build/
#   scripts/test.sh --sanitize   the ASan+UBSan build of the same tests, in build-asan/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

build="$root/build"
extra=()
if [ "${1:-}" = "--sanitize" ]; then
  build="$root/build-asan"
  extra=(-DSANITIZE=ON -DVEXIL_BENCH=OFF)
fi

jobs=$(nproc)
cmake -S "$root" -B "$build" -DWERROR=ON "${extra[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs"
