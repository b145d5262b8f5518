#!/bin/sh
# Makes the certificates of the certificate object tests with the openssl tool and its
# GOST engine. The files are checked in beside this script; run it again only to change
# them (keys and signatures come out new each time; the tests read only what is below).
#
#   ca.pem       self-signed GOST R 34.10-2001 CA, serial 01; issuer and subject
#                C=RU (PrintableString), O=Тестовый УЦ (UTF8String), CN=Test CA;
#                basicConstraints CA, keyUsage keyCertSign cRLSign;
#                2020-01-01 00:00:00Z .. 2040-01-01 00:00:00Z (UTCTime).
#   full.pem     GOST R 34.10-2001 key, issued by ca.pem, serial 0 (one zero byte);
#                subject C=RU, O='Roga, "Kopyta"' (T61String: comma and quotes),
#                one RDN of two values CN=Иванов Иван + SN=Иванов (BMPString),
#                INN (NumericString), 1.2.643.3.141.1.2 (kpFSS, unknown to OpenSSL),
#                1.3.6.1.4.1.55555.1 (unknown to everyone);
#                1950-01-01 00:00:00Z .. 2049-12-31 23:59:59Z (UTCTime 50 and 49);
#                keyUsage with all nine bits, extendedKeyUsage clientAuth,
#                emailProtection, 1.3.6.1.4.1.55555.7, certificatePolicies anyPolicy,
#                KC1 (with a CPS qualifier), KB2, 1.3.6.1.4.1.55555.9, subjectSignTool
#                'СКЗИ "Тест"' (UTF8String).
#   s0102.pem    GOST R 34.10-2001 key, issued by ca.pem, serial 01 02; subject C=RU,
#                CN=Serial 0102 (UTF8String); 2013-01-01 12:00:00Z (UTCTime) ..
#                2060-01-01 00:00:00Z (GeneralizedTime); keyUsage digitalSignature and
#                decipherOnly only.
#   sA2B3C4.pem  EC P-256 key, issued by ca.pem, serial A2 B3 C4; subject CN=Serial
#                A2B3C4; no extensions; 1940-01-01 00:00:00Z .. 2100-01-01 00:00:00Z
#                (GeneralizedTime both).
#   odd-ext.pem  GOST R 34.10-2001 key, issued by ca.pem, serial 05; subject CN=Odd
#                extensions; extendedKeyUsage and certificatePolicies that hold a
#                UTF8String instead of a sequence, subjectSignTool that holds a
#                PrintableString "Tool".
set -eu
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ossl() { openssl "$@" -engine gost 2>"$work/err" || { cat "$work/err" >&2; exit 1; }; }

cat >"$work/ca.cnf" <<'CNF'
[ca]
default_ca = testca
[testca]
database = $ENV::WORK/index.txt
new_certs_dir = $ENV::WORK
serial = $ENV::WORK/serial
default_md = md_gost94
policy = anything
unique_subject = no
copy_extensions = none
[anything]
[ext_ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
[ext_full]
keyUsage = critical, digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment, keyAgreement, \
  keyCertSign, cRLSign, encipherOnly, decipherOnly
extendedKeyUsage = clientAuth, emailProtection, 1.3.6.1.4.1.55555.7
certificatePolicies = anyPolicy, @kc1, 1.2.643.100.113.5, 1.3.6.1.4.1.55555.9
subjectSignTool = СКЗИ \"Тест\"
[kc1]
policyIdentifier = 1.2.643.100.113.1
CPS.1 = "http://ca.example/cps"
[ext_s0102]
keyUsage = digitalSignature, decipherOnly
[ext_none]
[ext_odd]
extendedKeyUsage = DER:0C:03:61:62:63
certificatePolicies = DER:0C:03:61:62:63
subjectSignTool = DER:13:04:54:6F:6F:6C
CNF
export WORK="$work"
: >"$work/index.txt"

# name mask keyfile subject-lines...: a request for the key, its subject given as req
# config lines ("+" before a field joins it to the RDN before it).
request() {
  name=$1 mask=$2 key=$3
  shift 3
  printf '[req]\ndistinguished_name = dn\nprompt = no\nstring_mask = %s\n[dn]\n' "$mask" >"$work/$name.req.cnf"
  printf '%s\n' "$@" >>"$work/$name.req.cnf"
  ossl req -new -utf8 -config "$work/$name.req.cnf" -key "$key" -out "$work/$name.csr"
}
# name serial start end extensions [ca options...]
issue() {
  name=$1 serial=$2 start=$3 end=$4 ext=$5
  shift 5
  echo "$serial" >"$work/serial"
  ossl ca -batch -notext -preserveDN -config "$work/ca.cnf" -in "$work/$name.csr" -out "$name.pem" \
    -startdate "$start" -enddate "$end" -extfile "$work/ca.cnf" -extensions "$ext" "$@"
}
gostkey() { ossl genpkey -algorithm gost2001 -pkeyopt paramset:A -out "$work/$1.key"; }

gostkey ca
request ca utf8only "$work/ca.key" "C = RU" "O = Тестовый УЦ" "CN = Test CA"
issue ca 01 20200101000000Z 20400101000000Z ext_ca -selfsign -keyfile "$work/ca.key"
signer="-cert ca.pem -keyfile $work/ca.key"

gostkey full
request full default "$work/full.key" "C = RU" 'O = Roga, \"Kopyta\"' "CN = Иванов Иван" \
  "+SN = Иванов" "INN = 007712345678" "x.1.2.643.3.141.1.2 = 1234567890" "x.1.3.6.1.4.1.55555.1 = unknown attr"
issue full 00 500101000000Z 491231235959Z ext_full $signer

gostkey s0102
request s0102 utf8only "$work/s0102.key" "C = RU" "CN = Serial 0102"
issue s0102 0102 20130101120000Z 20600101000000Z ext_s0102 $signer

ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/ec.key"
request sA2B3C4 utf8only "$work/ec.key" "CN = Serial A2B3C4"
issue sA2B3C4 A2B3C4 19400101000000Z 21000101000000Z ext_none $signer

gostkey odd
request odd utf8only "$work/odd.key" "CN = Odd extensions"
issue odd 05 20200101000000Z 20300101000000Z ext_odd $signer
mv odd.pem odd-ext.pem
