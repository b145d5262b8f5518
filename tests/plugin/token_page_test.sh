#!/bin/sh
# token_page_test.sh TOOL HOST PLUGIN MODULE PAGES CERTS NAME
# Runs the page script PAGES/NAME.js through HOST, after the page library and a prelude that
# holds kRun (1, then 2 for a second run) and the certificates of CERTS as texts (kCerts), then
# checks what the page reported against peers that are not our code: pkcs11-tool on MODULE and
# the openssl tool.
#
# The run has a user data folder of its own and a copy of PLUGIN beside MODULE in a folder of its
# own (so that the PIN cache file next to the plug-in is the run's own). Its store holds two soft
# tokens made with TOOL, both with user PIN 12345678:
#   slot 0: label "Page token", model "Vexil SIGNA", serial 0123456789ABCDEF;
#   slot 1: no label, model "Model X", serial 00000000000000AB.
#
# The page asks for peer checks with lines on its output:
#   peer: remove SLOT           pull the token out now (while the page runs; the page waits);
#                               it is put back after the run, for the checks below
#   peer: again                 run the page once more, in a new process, with kRun = 2
#   peer: pin SLOT NEW OLD      pkcs11-tool logs in with NEW, and not with OLD
#   peer: key SLOT ID [LABEL]   a private key and a public key with that id (colon-hex), the
#                               private key with that label when given
#   peer: nokey SLOT ID         no object with that id
#   peer: certs SLOT N          N certificate objects
#   peer: cached N              the PIN cache file next to the plug-in holds N entries, and no
#                               PIN in the clear
#   peer: handle FILE HANDLE    HANDLE is the SHA-1 fingerprint of CERTS/FILE.pem
#   peer: parsed FILE SERIAL NOTBEFORE NOTAFTER SUBJECT
#                               the openssl tool reads the same from CERTS/FILE.pem
# It passes when the page ends with "NAME: done" and status 0 in each run and every check holds.
tool=$1 host=$2 plugin=$3 module=$4 pages=$5 certs=$6 name=$7
home=$(mktemp -d "${TMPDIR:-/tmp}/vexil-page.XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT
export XDG_DATA_HOME="$home"
export VEXIL_SOFTTOKEN_DIR="$home/tokens"
mkdir -p "$VEXIL_SOFTTOKEN_DIR" "$home/plugin"
cp "$plugin" "$home/plugin/" && cp "$module" "$home/plugin/libvexilpkcs11.so" || exit 1
export VEXIL_SOFTTOKEN_PIN=12345678 VEXIL_SOFTTOKEN_SO_PIN=87654321
"$tool" init --label "Page token" --serial 0123456789ABCDEF --model "Vexil SIGNA" --slot 0 \
  --pin-iterations 1000 >/dev/null &&
  "$tool" init --label "" --serial 00000000000000AB --model "Model X" --slot 1 \
    --pin-iterations 1000 >/dev/null || exit 1
unset VEXIL_SOFTTOKEN_PIN VEXIL_SOFTTOKEN_SO_PIN

fail() {
  echo "peer check failed: $*"
  exit 1
}

# The peer tools' own leaks are not ours to check.
# pkcs11-tool is not built with the sanitizers: their runtime goes in first, its leaks are not ours.
p11() { LD_PRELOAD="${VEXIL_TOOL_PRELOAD:-}" ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" pkcs11-tool --module "$module" "$@" 2>&1; }
ossl() { ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" openssl "$@" 2>/dev/null; }
nocolons() { printf '%s' "$1" | tr -d ':' | tr 'A-F' 'a-f'; }
utc() { date -u -d "$1" +%Y-%m-%dT%H:%M:%SZ; }

run=1
while :; do
  {
    echo "var kRun = $run;"
    echo "var kCerts = {};"
    for f in "$certs"/*.pem; do
      [ -e "$f" ] || continue
      printf 'kCerts["%s"] = %s;\n' "$(basename "$f" .pem)" \
        "$(sed 's/$/\\n/' "$f" | tr -d '\n' | sed 's/^/"/; s/$/"/')"
    done
  } >"$home/prelude.js"
  out="$home/out.$run"
  : >"$out"
  "$host" --plugin "$home/plugin/$(basename "$plugin")" "$pages/pagelib.js" "$home/prelude.js" \
    "$pages/$name.js" >"$out" 2>&1 &
  pid=$!
  # Token removals the page waits for, while it runs.
  handled=0
  while kill -0 "$pid" 2>/dev/null; do
    requests=$(grep -c '^peer: remove ' "$out")
    while [ "$handled" -lt "$requests" ]; do
      handled=$((handled + 1))
      slot=$(grep '^peer: remove ' "$out" | sed -n "${handled}p" | cut -d' ' -f3)
      "$tool" remove --slot "$slot" >/dev/null || fail "vexil-softtoken remove --slot $slot"
    done
    sleep 0.05
  done
  wait "$pid"
  rc=$?
  cat "$out"
  [ "$rc" -eq 0 ] || fail "run $run: exit status $rc"
  grep -q "^$name: done\$" "$out" || fail "run $run: the page did not finish"
  for slot in $(grep '^peer: remove ' "$out" | cut -d' ' -f3); do
    "$tool" insert --slot "$slot" >/dev/null || fail "vexil-softtoken insert --slot $slot"
  done

  grep '^peer: ' "$out" | while read -r _ kind a b c d e; do
    case $kind in
      pin)
        p11 --slot "$a" --login --pin "$b" --list-objects >/dev/null || fail "pkcs11-tool refuses PIN $b"
        if p11 --slot "$a" --login --pin "$c" --list-objects >/dev/null; then fail "pkcs11-tool takes old PIN $c"; fi
        ;;
      key)
        objects=$(p11 --slot "$a" --login --pin 12345678 --list-objects) || fail "pkcs11-tool --list-objects"
        for type in "Private Key" "Public Key"; do
          printf '%s\n' "$objects" | awk -v t="$type" -v id="$(nocolons "$b")" \
            '/Object;/ { inside = index($0, t) > 0 } inside && $1 == "ID:" && $2 == id { found = 1 } END { exit !found }' ||
            fail "no $type with id $b: $objects"
        done
        if [ -n "$c" ]; then
          printf '%s\n' "$objects" | awk -v id="$(nocolons "$b")" -v label="$c" \
            '/Object;/ { l = "" } $1 == "label:" { l = $2 } $1 == "ID:" && $2 == id && l == label { found = 1 } END { exit !found }' ||
            fail "no key with id $b and label $c: $objects"
        fi
        ;;
      nokey)
        objects=$(p11 --slot "$a" --login --pin 12345678 --list-objects) || fail "pkcs11-tool --list-objects"
        if printf '%s\n' "$objects" | grep -q "ID: *$(nocolons "$b")\$"; then fail "id $b still listed: $objects"; fi
        ;;
      certs)
        n=$(p11 --slot "$a" --list-objects --type cert | grep -c '^Certificate Object')
        [ "$n" -eq "$b" ] || fail "pkcs11-tool lists $n certificates, the page $b"
        ;;
      cached)
        n=$(sed -n 's:.*<count>\([0-9]*\)</count>.*:\1:p' "$home/plugin/pcache")
        [ "$n" = "$a" ] || fail "the PIN cache holds ${n:-no} entries, the page $a"
        if grep '<second>' "$home/plugin/pcache" | grep -q 12345678; then fail "a PIN in the clear in the PIN cache"; fi
        ;;
      handle)
        fp=$(ossl x509 -noout -fingerprint -sha1 -in "$certs/$a.pem" | sed 's/.*=//')
        [ "$(nocolons "$fp")" = "$(nocolons "$b")" ] || fail "$a: handle $b, fingerprint $fp"
        ;;
      parsed)
        pem="$certs/$a.pem"
        serial=$(ossl x509 -noout -serial -in "$pem" | sed 's/.*=//')
        from=$(utc "$(ossl x509 -noout -startdate -in "$pem" | sed 's/.*=//')")
        to=$(utc "$(ossl x509 -noout -enddate -in "$pem" | sed 's/.*=//')")
        subject=$(ossl x509 -noout -subject -nameopt lname,sep_comma_plus_space,utf8,-esc_msb -in "$pem" | sed 's/^subject=//')
        [ "$(nocolons "$b")" = "$(nocolons "$serial")" ] || fail "$a: serial $b, the tool $serial"
        [ "$c" = "$from" ] || fail "$a: validNotBefore $c, the tool $from"
        [ "$d" = "$to" ] || fail "$a: validNotAfter $d, the tool $to"
        [ "$e" = "$subject" ] || fail "$a: subject $e, the tool $subject"
        ;;
      remove | again) ;;
      *) fail "unknown peer request: $kind" ;;
    esac
  done || exit 1
  echo "run $run: peer checks done"

  grep -q '^peer: again$' "$out" || break
  run=$((run + 1))
done
