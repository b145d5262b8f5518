#!/usr/bin/env bash
# Makes the seed inputs of the fuzz targets in fuzz/corpus/<target>/ (checked in; run this
# again only to change them). Needs the openssl tool with its GOST engine, python3 with its
# cryptography module, and sha256sum. Overwrites only the files it makes: the regression
# inputs beside them (named regress-*) stay.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
corpus="$here/corpus"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- token files: the soft token's format, each ended by the SHA-256 line of the rest.
dir="$corpus/token_file_fuzzer"
mkdir -p "$dir"
hex() { if [ -z "$1" ]; then printf -- '-'; else printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; fi; }
token() {
  printf '%s\n' "$2" >"$dir/$1"
  printf 'sha256 %s\n' "$(sha256sum "$dir/$1" | cut -d' ' -f1)" >>"$dir/$1"
}
salt=00112233445566778899aabbccddeeff
hash=$(printf 'pin' | sha256sum | cut -d' ' -f1)
tokenHead() {  # label serial extra-flags user-pin-line so-pin-line next-uid
  printf 'vexil-softtoken 1\nlabel %s\nmanufacturer %s\nmodel %s\nserial %s\npin-iterations 1000\nextra-flags %s\n%s\n%s\nnext-uid %s\n' \
    "$(hex "$1")" "$(hex "Norda Co.")" "$(hex "Vexil SIGNA")" "$(hex "$2")" "$3" "$4" "$5" "$6"
}
token uninitialised.token "$(tokenHead "" "" 0 "user-pin 0 - 0 - 10 10" "so-pin 0 - 0 - 10 10" 1)"
token no-objects.token "$(tokenHead "Empty token" "0000000000000001" 0 \
  "user-pin 1 $salt 1000 $hash 10 10" "so-pin 1 $salt 1000 $hash 3 3" 1)"
token objects.token "$(tokenHead "Keys and certificates" "00000000000000A7" 4 \
  "user-pin 1 $salt 1000 $hash 10 9" "so-pin 1 $salt 1000 $hash 10 10" 9)
object 1 5
attr 0 0300000000000000
attr 1 01
attr 2 00
attr 3 $(hex "Key")
attr 102 $(hex "id-1")
object 2 4
attr 0 0100000000000000
attr 1 01
attr 11 $(printf 'certificate bytes' | od -An -tx1 | tr -d ' \n')
attr 102 $(hex "id-1")
object 8 2
attr 0 0200000000000000
attr d5a0 -"
token locked.token "$(tokenHead "Locked" "LOCKED-16-CHARS!" 2 \
  "user-pin 1 $salt 1000 $hash 10 0" "so-pin 1 $salt 1000 $hash 1 0" 2)
object 1 1
attr 80000001 ff"
# A damaged checksum: the target parses it once as it stands and once mended.
printf '%s\nsha256 %s\n' "$(tokenHead "Bad sum" "" 0 "user-pin 0 - 0 - 10 10" "so-pin 0 - 0 - 10 10" 1)" \
  "$(printf '0%.0s' $(seq 64))" >"$dir/bad-checksum.token"

# --- colon-hex texts.
dir="$corpus/hex_fuzzer"
mkdir -p "$dir"
i=0
for text in "" "0a" "0a:1b:ff" "0A:1B:FF" "00:7f:80:ff:10:01" " a:-1:+f" "0x:00" "zz" "0a:1b:" "0a;1b" "0a:1" \
  "$(printf 'de:ad:be:ef:%.0s' 1 2 3 4 5)00"; do
  printf '%s' "$text" >"$dir/text-$i"
  i=$((i + 1))
done

# --- base64 texts, in lines and otherwise.
dir="$corpus/base64_fuzzer"
mkdir -p "$dir"
printf 'aGVsbG8=\n' >"$dir/line"
head -c 200 /dev/zero | tr '\0' 'v' | openssl base64 >"$dir/lines"
printf 'aGVsbG8=' >"$dir/no-line-feed"
printf 'aGVs\nbG8=\r\n' >"$dir/crlf"
printf 'aGVs*bG8=\n' >"$dir/not-base64"
printf '====\n-\n' >"$dir/padding"
printf '  aGVsbG8g\nd29ybGQ=\n\nAAAA\n' >"$dir/blanks"

# --- PIN cache files: format 1 (masked PINs), format 2 (AES-256-GCM under the target's
# fixed key, bytes 0x00..0x1f), and files the reader refuses.
dir="$corpus/pin_cache_fuzzer"
mkdir -p "$dir"
DIR="$dir" python3 - <<'PY'
import base64, os
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

out = os.environ["DIR"]
mask = bytes.fromhex("b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef")
key = bytes(range(32))

def escape(s):
    return (s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&apos;"))

def archive(version, pins):
    lines = ['<?xml version="1.0" encoding="UTF-8" standalone="yes" ?>', "<!DOCTYPE boost_serialization>",
             '<boost_serialization signature="serialization::archive" version="18">',
             "<kVersion>%d</kVersion>" % version,
             '<pins class_id="0" tracking_level="0" version="0">',
             "\t<count>%d</count>" % len(pins), "\t<item_version>0</item_version>"]
    for n, (serial, value) in enumerate(sorted(pins.items())):
        lines.append('\t<item class_id="1" tracking_level="0" version="0">' if n == 0 else "\t<item>")
        lines.append("\t\t<first>%s</first>" % escape(serial))
        lines.append("\t\t<second>%s</second>" % escape(value))
        lines.append("\t</item>")
    lines += ["</pins>", "</boost_serialization>", ""]
    return "\n".join(lines)

def masked(serial, pin):
    s, p = serial.encode(), bytearray(pin.encode())
    for i in range(len(p)):
        p[i] ^= mask[i % 32]
    for i in range(len(p)):
        p[i] ^= s[i % len(s)] if s else 0
    return p.decode("latin-1")

def sealed(serial, pin, nonce):
    return base64.b64encode(nonce + AESGCM(key).encrypt(nonce, pin.encode(), serial.encode())).decode()

def write(name, text):
    with open(os.path.join(out, name), "w", encoding="latin-1") as f:
        f.write(text)

write("format1", archive(1, {s: masked(s, p) for s, p in {"0000000000000001": "1234", "A7": "pin & <pin>"}.items()}))
write("format1-empty-serial", archive(1, {"": masked("", "1234"), "B": masked("B", "12345678")}))
write("format2", archive(2, {"0000000000000001": sealed("0000000000000001", "1234", bytes(12)),
                             "A7": sealed("A7", "", bytes(range(12))),
                             "x<y>": sealed("x<y>", "longer PIN 0123456789", b"\x01" * 12)}))
write("format2-damaged", archive(2, {"A": sealed("B", "1234", bytes(12)), "C": "not base64!", "D": "AAAA"}))
write("format2-empty", archive(2, {}))
write("version3", archive(3, {"A": "x"}))
write("truncated", archive(2, {"A": sealed("A", "1234", bytes(12))})[:300])
PY

# --- certificates: DER (the target wraps it in PEM) and PEM texts.
dir="$corpus/certificate_fuzzer"
mkdir -p "$dir"
ossl() { openssl "$@" 2>"$work/err" || { cat "$work/err" >&2; exit 1; }; }
ossl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out "$work/gost.key"
ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/ec.key"
ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$work/rsa.key"
ossl req -engine gost -x509 -new -key "$work/gost.key" -md_gost94 -days 3650 -set_serial 0x0102 -utf8 \
  -multivalue-rdn -subj "/C=RU/O=Тест, \"Фирма\"/CN=Иванов Иван+SN=Иванов/1.2.643.3.131.1.1=007701234567" \
  -addext "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment,decipherOnly" \
  -addext "extendedKeyUsage=clientAuth,emailProtection,1.2.643.2.2.34.6" \
  -addext "certificatePolicies=anyPolicy,1.2.643.100.113.1,1.3.6.1.4.1.55555.9" \
  -addext "1.2.643.100.111=ASN1:UTF8String:СКЗИ \"Тест\"" \
  -outform DER -out "$dir/gost-extensions.der"
ossl req -engine gost -x509 -new -key "$work/gost.key" -md_gost94 -days 30000 -set_serial 5 \
  -subj "/CN=Odd extensions" -addext "extendedKeyUsage=DER:0C:03:61:62:63" \
  -addext "certificatePolicies=DER:0C:03:61:62:63" -addext "1.2.643.100.111=DER:13:04:54:6F:6F:6C" \
  -outform DER -out "$dir/gost-odd-extensions.der"
ossl req -x509 -new -key "$work/ec.key" -sha256 -days 30000 -set_serial 0xA2B3C4 -subj "/CN=Generalized time" \
  -outform DER -out "$dir/ec-generalized-time.der"
ossl req -x509 -new -key "$work/rsa.key" -sha256 -days 1 -set_serial 0 -subj "/DC=example/CN=RSA" \
  -addext "basicConstraints=critical,CA:true" -out "$work/rsa.pem"
cp "$work/rsa.pem" "$dir/rsa.pem"
{ printf 'Bag Attributes\n  friendlyName: before the block\n'; cat "$work/rsa.pem"; printf 'trailing text\n'; } >"$dir/rsa-text-around.pem"
sed 's/$/\r/' "$work/rsa.pem" >"$dir/rsa-crlf.pem"
sed '3s/./*/' "$work/rsa.pem" >"$dir/rsa-damaged-base64.pem"
printf -- '-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n' >"$dir/empty-block.pem"

# --- script values: the target reads them through FuzzedDataProvider; varied bytes do.
dir="$corpus/variant_fuzzer"
mkdir -p "$dir"
for n in 4 16 64 256; do
  python3 -c "import random, sys; random.seed($n); sys.stdout.buffer.write(bytes(random.randrange(256) for _ in range($n)))" \
    >"$dir/bytes-$n"
done
printf '\x0c1234567890\x00\x00\x00\x0c' >"$dir/text-number"

# --- CMS signatures for verify: a switches byte, the CA and the signer certificate (DER,
# each after a two-byte length), then the message (see cms_verify_fuzzer.cpp). The seeds
# verify (or, the last ones, are refused as they stand).
dir="$corpus/cms_verify_fuzzer"
mkdir -p "$dir"
printf 'Signed for the fuzz seeds.\n' >"$work/content"
ossl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out "$work/ca.key"
ossl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out "$work/signer.key"
ossl req -engine gost -x509 -new -key "$work/ca.key" -md_gost94 -days 36500 -set_serial 1 -subj "/CN=Fuzz CA" \
  -addext "basicConstraints=critical,CA:true" -addext "keyUsage=keyCertSign,cRLSign" -out "$work/ca.pem"
ossl req -engine gost -new -key "$work/signer.key" -md_gost94 -subj "/O=Fuzz/CN=Signer" -out "$work/signer.csr"
printf 'keyUsage=digitalSignature,nonRepudiation\n' >"$work/signer.ext"
ossl x509 -engine gost -req -in "$work/signer.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -md_gost94 \
  -days 36500 -set_serial 2 -extfile "$work/signer.ext" -out "$work/signer.pem"
ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/ec-signer.key"
ossl req -x509 -new -key "$work/ec-signer.key" -sha256 -days 36500 -set_serial 3 -subj "/CN=EC signer" \
  -out "$work/ec-signer.pem"
cms() {  # output, then openssl cms -sign options
  local out=$1
  shift
  ossl cms -sign -engine gost -binary -in "$work/content" -outform DER -out "$work/$out" "$@"
}
gost=(-signer "$work/signer.pem" -inkey "$work/signer.key" -md md_gost94)
cms attached.der -nodetach "${gost[@]}"
cms detached.der "${gost[@]}"
cms noattr.der -nodetach -noattr "${gost[@]}"
cms nocerts.der -nodetach -nocerts "${gost[@]}"
cms ec.der -nodetach -signer "$work/ec-signer.pem" -inkey "$work/ec-signer.key" -md sha256
ossl x509 -in "$work/ca.pem" -outform DER -out "$work/ca.der"
ossl x509 -in "$work/signer.pem" -outform DER -out "$work/signer.der"
WORK="$work" DIR="$dir" python3 - <<'PY'
import base64, os
work, out = os.environ["WORK"], os.environ["DIR"]
def read(name):
    with open(os.path.join(work, name), "rb") as f:
        return f.read()
def block(data):
    return len(data).to_bytes(2, "big") + data
ca, signer = read("ca.der"), read("signer.der")
def seed(name, switches, message, with_ca=True, with_signer=False):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([switches]) + block(ca if with_ca else b"") + block(signer if with_signer else b"") + message)
NO_CHECK, DETACHED, BASE64, RAW, HARDWARE, LISTED = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20
seed("attached", 0, read("attached.der"))
seed("detached", DETACHED, read("detached.der"))
seed("detached-base64", DETACHED | BASE64, read("detached.der"))
seed("noattr-hardware-hash", HARDWARE, read("noattr.der"))
seed("nocerts-signer-listed", LISTED, read("nocerts.der"), with_signer=True)
seed("no-ca-unchecked", NO_CHECK, read("attached.der"), with_ca=False)
seed("ec-unchecked", NO_CHECK, read("ec.der"), with_ca=False)
seed("raw-lines", RAW, base64.encodebytes(read("attached.der")))
seed("raw-one-line", RAW, base64.b64encode(read("attached.der")))
seed("no-ca-checked", 0, read("attached.der"), with_ca=False)
PY

# --- request subjects: text lines (see request_subject_fuzzer.cpp).
dir="$corpus/request_subject_fuzzer"
mkdir -p "$dir"
printf 'CN=Иванов Иван\nO=ООО "Фирма"\nC=RU\n' >"$dir/names"
printf 'countryName=RU\nstateOrProvinceName=77 Москва\nlocalityName=Москва\nstreetAddress=ул. Тверская, 1\norganizationName=Org\norganizationalUnitName=Unit\ntitle=Director\ncommonName=Name\nsurname=Ivanov\ngivenName=Ivan Ivanovich\nemailAddress=user@example.com\n' >"$dir/long-names"
printf 'CN=Name\nINN=007701234567\nOGRN=1027700132195\nSNILS=12345678901\nOGRNIP=304500116000157\n1.2.643.3.131.1.1=007701234567\n' >"$dir/system-objects"
printf 'CN=Keys\n!keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment\n!extKeyUsage=clientAuth,emailProtection,1.2.643.2.2.34.6\n!certificatePolicies=1.2.643.100.113.1,anyPolicy\n!subjectSignTool\n' >"$dir/extensions"
printf 'CN=Any\n!extKeyUsage=anyExtendedKeyUsage\n' >"$dir/any-purpose"
printf 'CN\n?lonely value\nO=Kept\n' >"$dir/half-entries"
printf 'CN=Latin-1 \xc3\xa9\xc3\xa8\nO=BMP \xe2\x82\xac\nOU=plain\n' >"$dir/string-types"
printf 'CN=zero\x00after\nC=TOO LONG\nbogus=value\n' >"$dir/refused"
printf '!keyUsage=digitalSignature\n' >"$dir/no-subject"
