#!/usr/bin/env bash
# Builds the project, creates a soft token in a fresh store folder and shows it through the module.
# A step that fails stops the demo with what it printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build"
cmake -S "$root" -B "$build" -DWERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

store=$(mktemp -d)
trap 'rm -rf "$store"' EXIT
export VEXIL_SOFTTOKEN_DIR="$store"
module="$build/softtoken/libvexilpkcs11.so"
tool="$build/softtoken/vexil-softtoken"

# Runs a step and keeps its standard output in $out; when it fails, shows its output and
# its errors and stops.
run() {
  if ! out=$("$@" 2>"$store/step.err"); then
    [ -z "$out" ] || printf '%s\n' "$out"
    cat "$store/step.err" >&2
    echo "demo: this step failed: $*" >&2
    exit 1
  fi
}
# As run, and shows the output.
show() {
  run "$@"
  printf '%s\n' "$out"
}

VEXIL_SOFTTOKEN_PIN=12345678 VEXIL_SOFTTOKEN_SO_PIN=87654321 \
  show "$tool" init --label "Demo token" --serial 0001020304050607 --model "Vexil SIGNA"
show "$tool" list
show pkcs11-tool --module "$module" --list-slots
show pkcs11-tool --module "$module" --list-mechanisms

# A GOST R 34.11-94 hash made on the token, beside the same hash from OpenSSL's GOST engine.
message="$store/message.txt"
printf 'Vexil demo message' >"$message"
run pkcs11-tool --module "$module" --hash -m GOSTR3411 -i "$message" -o "$store/token.hash"
token_hash=$(od -An -tx1 "$store/token.hash" | tr -d ' \n')
run openssl dgst -engine gost -md_gost94 -r "$message"
engine_hash=${out%% *}
echo "token hash:  $token_hash"
echo "engine hash: $engine_hash"
