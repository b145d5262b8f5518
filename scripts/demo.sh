#!/usr/bin/env bash
# Installs what is missing, builds the project, then runs the demo page (demo/page.sh): a soft
# token and a certificate authority in a fresh folder, and a page that works with the token
# through the real plug-in, each result checked by the openssl tool or pkcs11-tool.
# A step that fails stops the demo with what it printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build"
cmake -S "$root" -B "$build" -DWERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
echo
exec "$root/demo/page.sh" "$build"
