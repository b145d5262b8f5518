#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer, in
# build-fuzz/) and runs each one from its checked-in seeds (fuzz/corpus/<target>/).
#   scripts/fuzz.sh [TARGET...]                  a fixed number of runs each (CI): $VEXIL_FUZZ_RUNS,
#                                                default 20000 (or the target's own RUNS in
#                                                fuzz/CMakeLists.txt), with a fixed seed
#   scripts/fuzz.sh --long SECONDS [TARGET...]   SECONDS each; the inputs found are kept in
#                                                build-fuzz/corpus/<target>/ for the next long run
# A failing input is left in build-fuzz/crashes/ and the run's output in build-fuzz/logs/;
# the script then ends with status 1. Replay an input with: build-fuzz/fuzz/<target> <file>
# VEXIL_JOBS sets how many jobs the build runs at once (default: the number of processors).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/jobs.sh"
jobs=$(build_jobs)
"$root/scripts/install-deps.sh"

seconds=""
if [ "${1:-}" = "--long" ]; then
  seconds=${2:-}
  if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: $0 [--long SECONDS] [TARGET...]" >&2
    exit 2
  fi
  shift 2
fi

build="$root/build-fuzz"
cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVEXIL_FUZZ=ON \
  -DWERROR=ON -DVEXIL_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target fuzzers
mkdir -p "$build/crashes" "$build/logs"

export UBSAN_OPTIONS=print_stacktrace=1
start=$SECONDS
failed=()
ran=0
while IFS=$'\t' read -r name program seeds target_runs; do
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
  ran=$((ran + 1))
  log="$build/logs/$name.log"
  # New inputs go to the first folder; the checked-in seeds are only read.
  if [ -n "$seconds" ]; then
    found="$build/corpus/$name"
    mkdir -p "$found"
    limit=(-max_total_time="$seconds")
  else
    found="$build/fuzz-work/$name"
    rm -rf "$found"
    mkdir -p "$found"
    limit=(-runs="${VEXIL_FUZZ_RUNS:-${target_runs:-20000}}" -seed=1)
  fi
  status=0
  "$program" "${limit[@]}" -timeout=20 -print_final_stats=1 -artifact_prefix="$build/crashes/$name-" \
    "$found" "$seeds" >"$log" 2>&1 || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  time=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
  if [ "$status" -ne 0 ]; then
    failed+=("$name")
    echo "$name: FAILED (status $status), see $log"
    grep -v -E '^(#[0-9]+|INFO:|	NEW_FUNC)' "$log" | head -n 60
  else
    printf '%-24s %8s executions in %s s\n' "$name" "${executions:-?}" "${time:-?}"
  fi
done <"$build/fuzzers.txt"

if [ "$ran" -eq 0 ]; then
  echo "no such target: $*; the targets are: $(cut -f1 "$build/fuzzers.txt" | tr '\n' ' ')" >&2
  exit 2
fi
echo "fuzzing took $((SECONDS - start)) s"
if [ ${#failed[@]} -ne 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
