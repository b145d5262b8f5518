#!/usr/bin/env bash
# demo/page.sh [BUILD]: runs the demo page (demo/demo.js) through BUILD/host/vexil-host with the
# real plug-in BUILD/plugin/libvexilplugin.so (BUILD: the build folder, build/ by default). In a
# fresh temporary folder, removed afterwards, it first makes a token store with one soft token
# (vexil-softtoken init) and a certificate authority with the openssl tool and its GOST engine.
# A step that fails stops the demo with what it printed; the exit status is the page's: 0 when
# every check matched.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
pages="$here/../tests/plugin/pages"

work=$(mktemp -d "${TMPDIR:-/tmp}/vexil-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/home" VEXIL_SOFTTOKEN_DIR="$work/tokens" VEXIL_DEMO_CA="$work/ca"
mkdir -p "$XDG_DATA_HOME" "$VEXIL_SOFTTOKEN_DIR" "$VEXIL_DEMO_CA"

# Runs a step and keeps its standard output in $out; when it fails, shows its output and its
# errors and stops.
run() {
  if ! out=$("$@" 2>"$work/step.err"); then
    [ -z "$out" ] || printf '%s\n' "$out"
    cat "$work/step.err" >&2
    echo "demo: this step failed: $*" >&2
    exit 1
  fi
}

echo "Set-up in $work:"
VEXIL_SOFTTOKEN_PIN=12345678 VEXIL_SOFTTOKEN_SO_PIN=87654321 \
  run "$build/softtoken/vexil-softtoken" init --label "Demo token" --serial 0123456789ABCDEF --model "Vexil SIGNA"
echo "  soft token: $out (user PIN from VEXIL_SOFTTOKEN_PIN)"
run openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out "$VEXIL_DEMO_CA/ca.key"
run openssl req -engine gost -x509 -new -md_gost94 -key "$VEXIL_DEMO_CA/ca.key" -subj "/CN=Vexil demo CA" -days 30 \
  -out "$VEXIL_DEMO_CA/ca.pem"
echo "  certificate authority: CN=Vexil demo CA, a GOST R 34.10-2001 key made by the openssl tool"
echo

# The page reaches the openssl tool and pkcs11-tool through vexil-host's test tools. It prints
# the last line itself; when it stopped on the way (a tool that failed, an uncaught error), that
# line is said here.
set +e
VEXIL_HOST_TEST_TOOLS=1 VEXIL_SOFTTOKEN_MODULE="$build/softtoken/libvexilpkcs11.so" \
  "$build/host/vexil-host" --timeout 60 --plugin "$build/plugin/libvexilplugin.so" \
  "$pages/pagelib.js" "$pages/peerlib.js" "$here/demo.js" 2>&1 | tee "$work/page.out"
status=${PIPESTATUS[0]}
set -e
if ! tail -n 1 "$work/page.out" | grep -q '^demo: '; then
  [ "$status" -ne 0 ] || status=1
  echo "demo: the page stopped before its end (exit status $status)"
fi
exit "$status"
