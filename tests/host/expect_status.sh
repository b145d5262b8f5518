#!/bin/sh
# expect_status.sh STATUS REGEX COMMAND...
# Runs COMMAND; passes when it exits with STATUS and its output (standard output and error
# together) matches the extended regular expression REGEX.
status=$1
regex=$2
shift 2
out=$("$@" 2>&1)
rc=$?
printf '%s\n' "$out"
if [ "$rc" -ne "$status" ]; then
  echo "expected exit status $status, got $rc"
  exit 1
fi
if ! printf '%s\n' "$out" | grep -Eq -- "$regex"; then
  echo "output does not match: $regex"
  exit 1
fi
