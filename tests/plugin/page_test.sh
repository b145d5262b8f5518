#!/bin/sh
# page_test.sh TOOL EXPECT STATUS REGEX COMMAND...
# Runs COMMAND (vexil-host with its page scripts) through the EXPECT script (status and output
# check) with a user data folder of its own, removed afterwards. Its token store holds one soft
# token made with TOOL (vexil-softtoken): label "Page token", model "Vexil SIGNA", user PIN
# 12345678, security officer PIN 87654321, in slot 0.
tool=$1
expect=$2
shift 2
home=$(mktemp -d "${TMPDIR:-/tmp}/vexil-page.XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT
export XDG_DATA_HOME="$home"
export VEXIL_SOFTTOKEN_DIR="$home/tokens"
mkdir -p "$VEXIL_SOFTTOKEN_DIR"
VEXIL_SOFTTOKEN_PIN=12345678 VEXIL_SOFTTOKEN_SO_PIN=87654321 \
  "$tool" init --label "Page token" --serial 0123456789ABCDEF --model "Vexil SIGNA" --slot 0 \
  --pin-iterations 1000 >/dev/null || exit 1
sh "$expect" "$@"
