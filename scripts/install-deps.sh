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
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
