#!/bin/sh
# shared_store_test.sh TOOL HOST PLUGIN MODULE PAGES [CYCLES]
# Two processes on one token store: HOST runs the long page PAGES/shared_store_a.js
# ($VEXIL_SHARED_CYCLES queued generations, else CYCLES, else 300, each followed by the
# deletion of its pair) while, in other HOST processes one after the other, the short page
# PAGES/shared_store_b.js runs again and again. Passes when every call of every page
# succeeded, the short page ran at least 3 times meanwhile, and pkcs11-tool finds no key
# left on the token.
tool=$1 host=$2 plugin=$3 module=$4 pages=$5 cycles=${VEXIL_SHARED_CYCLES:-${6:-300}}
home=$(mktemp -d "${TMPDIR:-/tmp}/vexil-shared.XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT
export XDG_DATA_HOME="$home"
export VEXIL_SOFTTOKEN_DIR="$home/tokens"
mkdir -p "$VEXIL_SOFTTOKEN_DIR" "$home/plugin"
# A plug-in folder of the run's own: its PIN cache file is no other run's.
cp "$plugin" "$home/plugin/" && cp "$module" "$home/plugin/libvexilpkcs11.so" || exit 1
VEXIL_SOFTTOKEN_PIN=12345678 VEXIL_SOFTTOKEN_SO_PIN=87654321 \
  "$tool" init --label "Shared token" --serial 0123456789ABCDEF --slot 0 --pin-iterations 1000 >/dev/null || exit 1
echo "var kCycles = $cycles;" >"$home/prelude.js"
page() { "$host" --timeout 600 --plugin "$home/plugin/$(basename "$plugin")" "$pages/pagelib.js" "$@"; }

page "$home/prelude.js" "$pages/shared_store_a.js" >"$home/a.out" 2>&1 &
a=$!
runs=0 failed=0
while kill -0 "$a" 2>/dev/null; do
  if ! page "$pages/shared_store_b.js" >"$home/b.out" 2>&1; then
    failed=$((failed + 1))
    cat "$home/b.out"
  fi
  runs=$((runs + 1))
done
wait "$a"
status=$?
cat "$home/a.out"
echo "short page: $runs runs, $failed failed"
[ "$status" -eq 0 ] || { echo "the long page ended with status $status"; exit 1; }
[ "$failed" -eq 0 ] || exit 1
[ "$runs" -ge 3 ] || { echo "the short page ran only $runs times meanwhile"; exit 1; }
# pkcs11-tool is not built with the sanitizers: their runtime goes in first, its leaks are not ours.
left=$(LD_PRELOAD="${VEXIL_TOOL_PRELOAD:-}" ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" \
  pkcs11-tool --module "$module" --login --pin 12345678 --list-objects 2>&1) || { echo "$left"; exit 1; }
if printf '%s\n' "$left" | grep -q 'Key Object'; then
  echo "keys left on the token:"
  printf '%s\n' "$left"
  exit 1
fi
echo "shared store: done"
