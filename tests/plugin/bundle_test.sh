#!/bin/sh
# bundle_test.sh TOOL HOST PLUGIN MODULE PAGES
# A copy of PLUGIN in a folder of its own without the token module MODULE beside it, run through
# HOST with the page PAGES/bundle.js (after the page and peer libraries and a prelude that holds
# kRun) twice, each run with status 0 and "bundle: done":
#   run 1: the plug-in prints why it cannot start once per element it refuses, and the page
#          sees each element refused; the page then puts the module beside the plug-in (a
#          link at $VEXIL_BUNDLE/libvexilpkcs11.so) and its next element works;
#   run 2: a new process with the module in place: the first element works.
# The run has a user data folder of its own whose token store holds one soft token made with
# TOOL (label "Page token", user PIN 12345678).
tool=$1 host=$2 plugin=$3 module=$4 pages=$5
home=$(mktemp -d "${TMPDIR:-/tmp}/vexil-bundle.XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT
export XDG_DATA_HOME="$home" VEXIL_SOFTTOKEN_DIR="$home/tokens" VEXIL_BUNDLE="$home/bundle"
export VEXIL_SOFTTOKEN_MODULE="$module" VEXIL_HOST_TEST_TOOLS=1
mkdir -p "$VEXIL_SOFTTOKEN_DIR" "$VEXIL_BUNDLE"
cp "$plugin" "$VEXIL_BUNDLE/" || exit 1
VEXIL_SOFTTOKEN_PIN=12345678 VEXIL_SOFTTOKEN_SO_PIN=87654321 \
  "$tool" init --label "Page token" --serial 0123456789ABCDEF --model "Vexil SIGNA" --slot 0 \
  --pin-iterations 1000 >/dev/null || exit 1

fail() {
  echo "bundle check failed: $*"
  exit 1
}

for run in 1 2; do
  echo "var kRun = $run;" >"$home/prelude.js"
  out="$home/out.$run"
  "$host" --plugin "$VEXIL_BUNDLE/$(basename "$plugin")" "$pages/pagelib.js" "$pages/peerlib.js" "$home/prelude.js" \
    "$pages/bundle.js" >"$out" 2>&1
  rc=$?
  cat "$out"
  [ "$rc" -eq 0 ] || fail "run $run: exit status $rc"
  grep -q '^bundle: done$' "$out" || fail "run $run: the page did not finish"
  reasons=$(grep -c '^error:[0-9A-F]*:PKCS11 library:PKCS11_CTX_load:Unable to load PKCS#11 module$' "$out")
  expected=$((run == 1 ? 2 : 0))
  [ "$reasons" -eq "$expected" ] || fail "run $run: $reasons reasons printed, $expected expected"
done
