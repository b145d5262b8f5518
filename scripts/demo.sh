#!/usr/bin/env bash
# Installs what is missing, builds the project, then runs the demo page (demo/page.sh): a soft
# token and a certificate authority in a fresh folder, and a page that works with the token
# through the real plug-in, each result checked by the openssl tool or pkcs11-tool.
# The install and build print one line per stage and keep their output in build/demo.log; a
# stage that fails shows the end of that log and stops the demo. A step of the page that
# fails stops it with what it printed. VEXIL_JOBS sets how many jobs the build runs at once
# (default: the number of processors).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/jobs.sh"
jobs=$(build_jobs)
build="$root/build"
log="$build/demo.log"
mkdir -p "$build"
: >"$log"

# Runs a stage with its output in the log. Only the install step's own notices (a wait for
# another package manager's lock) reach the screen.
stage() {
  local what=$1
  shift
  echo "demo: $what"
  if ! "$@" 2>&1 | tee -a "$log" | { grep --line-buffered '^install-deps: ' || true; }; then
    echo "demo: $what failed; the end of $log:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}

echo "demo: the install and build output goes to $log"
stage "installing the Debian packages that are missing" "$root/scripts/install-deps.sh"
stage "configuring the build in $build" cmake -S "$root" -B "$build" -DWERROR=ON
stage "building with $jobs jobs (VEXIL_JOBS sets another number)" cmake --build "$build" -j "$jobs"
echo "demo: running the demo page"
echo
exec "$root/demo/page.sh" "$build"
