#!/bin/sh
# page_api_example.sh HOST PLUGIN DOCUMENT SITE
# Runs the example page of DOCUMENT (docs/page-api.md) as the document shows it: the fenced html
# block after the line that names the test. Its object element gives the MIME type and the
# onload function, its script element the page's script. The page runs through HOST (vexil-host)
# with the plug-in PLUGIN, after SITE (example_site.js: what the browser and the site's server
# give the page), on the token store of page_test.sh, with a certificate authority of the openssl
# tool. The openssl tool then verifies the signature that the page sent.
host=$1
plugin=$2
document=$3
site=$4
work="$XDG_DATA_HOME/example"
mkdir -p "$work" || exit 1

awk '/^<!-- The test extracts the block below/ { marked = 1; next }
     marked && /^```html$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$document" >"$work/page.html"
sed -n '/^<script>$/,/^<\/script>$/p' "$work/page.html" | sed '1d;$d' >"$work/page.js"
type=$(sed -n 's/^<object .*type="\([^"]*\)".*/\1/p' "$work/page.html")
onload=$(sed -n 's/^ *<param name="onload" value="\([^"]*\)">$/\1/p' "$work/page.html")
if [ ! -s "$work/page.js" ] || [ -z "$type" ] || [ -z "$onload" ]; then
  echo "no example page found in $document (script, object type and onload parameter)"
  exit 1
fi
printf 'document.embed("%s", { onload: "%s" });\n' "$type" "$onload" >"$work/element.js"

openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out "$work/ca.key" >"$work/ca.log" 2>&1 &&
  openssl req -engine gost -x509 -new -md_gost94 -key "$work/ca.key" -subj "/CN=Example CA" -days 30 \
    -out "$work/ca.pem" >>"$work/ca.log" 2>&1 || { cat "$work/ca.log"; exit 1; }

EXAMPLE_DIR="$work" VEXIL_HOST_TEST_TOOLS=1 \
  "$host" --timeout 60 --plugin "$plugin" "$site" "$work/page.js" "$work/element.js" || exit $?

base64 -d "$work/signature.b64" >"$work/signature.der" &&
  openssl cms -verify -engine gost -binary -inform DER -in "$work/signature.der" -CAfile "$work/ca.pem" \
    -out "$work/signed.txt" || exit 1
cmp "$work/signed.txt" "$work/document.txt" || exit 1
echo "example: the openssl tool verifies the signature over the page's text"
