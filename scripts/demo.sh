#!/usr/bin/env bash
# Builds the project, creates a soft token in a fresh store folder and shows it through the module.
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

VEXIL_SOFTTOKEN_PIN=12345678 VEXIL_SOFTTOKEN_SO_PIN=87654321 "$tool" init --label "Demo token" --serial 0001020304050607 --model "Vexil SIGNA"
"$tool" list
pkcs11-tool --module "$module" --list-slots
pkcs11-tool --module "$module" --list-mechanisms

# A GOST R 34.11-94 hash made on the token, beside the same hash from OpenSSL's GOST engine.
message="$store/message.txt"
printf 'Vexil demo message' >"$message"
echo "token hash:  $(pkcs11-tool --module "$module" --hash -m GOSTR3411 -i "$message" 2>/dev/null | od -An -tx1 | tr -d ' \n')"
echo "engine hash: $(openssl dgst -engine gost -md_gost94 -r "$message" 2>/dev/null | cut -d' ' -f1)"
