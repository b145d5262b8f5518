#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with; installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libssl-dev openssl libengine-gost-openssl
  libboost-thread-dev libboost-system-dev libboost-filesystem-dev
  libboost-serialization-dev libboost-date-time-dev libboost-dev
  liblog4cplus-dev libp11-kit-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  opensc duktape-dev
  clang libclang-rt-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# apt-get fails at once while another package manager (an unattended upgrade, a second
# install) holds its locks: wait for it, up to VEXIL_APT_LOCK_WAIT seconds (default 600).
lock_wait=${VEXIL_APT_LOCK_WAIT:-600}
lock_said=""
apt_get() {
  local log started=$SECONDS
  log=$(mktemp)
  until $SUDO apt-get "$@" 2>"$log"; do
    if ! grep -qE 'Could not get lock|Unable to acquire the dpkg frontend lock|is another process using it' "$log"; then
      cat "$log" >&2
      rm -f "$log"
      return 1
    fi
    if (( SECONDS - started >= lock_wait )); then
      cat "$log" >&2
      rm -f "$log"
      echo "install-deps: gave up after ${lock_wait} s waiting for another package manager to let go of its lock" >&2
      return 1
    fi
    if [ -z "$lock_said" ]; then
      echo "install-deps: another package manager holds the lock; waiting for it up to ${lock_wait} s (set VEXIL_APT_LOCK_WAIT to change)" >&2
      lock_said=1
    fi
    sleep 5
  done
  cat "$log" >&2
  rm -f "$log"
}

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
