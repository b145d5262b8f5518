// Signatures from the page, checked by the openssl tool: every sign option, verification of the
// page's and the tool's messages, authentication, raw signatures and the public key value. The
// token key's certificate is issued by a certificate authority of the tool for the page's request,
// and the page imports it.
var kKeyHex = "5152535455565758595a5b5c5d5e5f6061626364";
var kKeyId = colonHex(kKeyHex);
var page = loggedInPage(kKeyHex);
var api = page.api, id = page.id;

// Colon-hex from the page as a binary file.
function writeHex(name, colon) {
  var octal = colon.split(":").map(function (b) { return "\\" + parseInt(b, 16).toString(8); }).join("");
  tool("printf '" + octal + "' > " + file(name));
}

var kCa = toolCertificate("ca", "Page CA");
workFile("user.csr", api.createPkcs10(id, kKeyId, [{ rdn: "CN", value: "Page signer" }],
                                      { keyUsage: ["digitalSignature"] }, false));
openssl("x509 -engine gost -req -in " + file("user.csr") + " -CA " + file("ca.pem") + " -CAkey " + file("ca.key") +
        " -CAcreateserial -md_gost94 -days 30 -out " + file("user.pem"));
var kHandle = api.importCertificate(id, tool("cat " + file("user.pem")), api.CERT_CATEGORY_USER);
eq(kHandle, colonHex(openssl("x509 -noout -fingerprint -sha1 -in " + file("user.pem")).replace(/^.*=/, "")
                              .replace(/[:\s]/g, "")), "the certificate's handle is its SHA-1 fingerprint");

// What the tool makes of a base64 message: the verified content (hex) and its printout.
function toolVerifies(message, detachedContent) {
  workFile("msg.b64", message);
  openssl("base64 -d -in " + file("msg.b64") + " -out " + file("msg.der"));
  var content = "";
  if (detachedContent !== undefined) content = " -content " + workFile("content.bin", detachedContent);
  openssl("cms -verify -engine gost -binary -inform DER -in " + file("msg.der") + " -CAfile " + file("ca.pem") +
          " -certfile " + file("user.pem") + content + " -out " + file("verified.bin"));
  return { hex: fileHex("verified.bin"),
           print: openssl("cms -cmsout -print -inform DER -in " + file("msg.der")) };
}

var kHelloHex = "48656c6c6f";
// flag, options, data, whether detached; the verified content; what the printout shows / does not show.
var kSigns = [
  { what: "empty options: attached, the signer certificate, no signed attributes", flag: false, options: {},
    data: "Hello", hex: kHelloHex, lines: [/CN=Page signer/, /signedAttrs:\s*<ABSENT>/], absent: [/signingTime/] },
  { what: "detached", flag: false, options: { detached: true }, data: "Hello", detached: true, hex: kHelloHex,
    lines: [], absent: [] },
  { what: "signing time", flag: false, options: { addSignTime: true }, data: "Hello", hex: kHelloHex,
    lines: [/signingTime/], absent: [] },
  { what: "no user certificate", flag: false, options: { addUserCertificate: false }, data: "Hello", hex: kHelloHex,
    lines: [/certificates:\s*<ABSENT>/], absent: [] },
  { what: "the flag decodes base64, the object's base64 is not read", flag: true, options: { base64: false },
    data: "SGVsbG8=", hex: kHelloHex, lines: [], absent: [] },
  { what: "without the flag the text itself", flag: false, options: { base64: true }, data: "SGVsbG8=",
    hex: "534756736247383d", lines: [], absent: [] },
  { what: "hashed on the token", flag: false, options: { useHardwareHash: true }, data: "Hello", hex: kHelloHex,
    lines: [], absent: [] },
  { what: "data with a NUL signed whole", flag: false, options: {}, data: "He\u0000llo", hex: "4865006c6c6f",
    lines: [], absent: [] }
];
function checkSigned(row, message, what) {
  var checked = toolVerifies(message, row.detached ? "Hello" : undefined);
  if (!row.detached) eq(checked.hex, row.hex, what + ", content");
  // The tool's check over separate content passes for an attached message too: the printout tells them apart.
  if (/eContent:\s*<ABSENT>/.test(checked.print) !== !!row.detached)
    throw new Error(what + ": the content is " + (row.detached ? "there" : "absent") + "\n" + checked.print);
  row.lines.forEach(function (l) { if (!l.test(checked.print)) throw new Error(what + ": no " + l + "\n" + checked.print); });
  row.absent.forEach(function (l) { if (l.test(checked.print)) throw new Error(what + ": " + l + "\n" + checked.print); });
}
kSigns.forEach(function (row) {
  var what = "sign, " + row.what;
  checkSigned(row, api.sign(id, kHandle, row.data, row.flag, row.options), what);
  eq(api.sign(id, kHandle, row.data, row.flag, row.options, expectCallback(what + ", queued", function (m) {
    checkSigned(row, m, what + ", queued");
  }), never(what + ", queued error")), "", what + ", queued returns at once");
});

// verify: the page's own messages, the tool's, a detached one over other data, no CA.
var kAttached = api.sign(id, kHandle, "Hello", false, {});
var kDetached = api.sign(id, kHandle, "Hello", false, { detached: true });
var kToolSigned = toolSigned("ca", "Signed by the tool");
// The CA's CRL revoking the page's signer, made by the tool's `ca` command in kWork.
workFile("ca.cnf", "[ca]\ndefault_ca = page\n[page]\ndatabase = index.txt\ndefault_md = md_gost94\n" +
                   "default_crl_days = 30\n");
workFile("index.txt", "");
function toolCa(args) {
  return tool("cd " + shellQuote(kWork) + " && openssl ca -engine gost -config ca.cnf -cert ca.pem -keyfile ca.key " +
              args);
}
toolCa("-revoke user.pem");
toolCa("-gencrl -out crl.pem");
var kCrl = tool("cat " + file("crl.pem"));
if (!/Revoked Certificates:\s*Serial Number/.test(openssl("crl -noout -text -in " + file("crl.pem"))))
  throw new Error("the CRL revokes nothing");
[
  { what: "the page's message", args: [id, kAttached, { CA: [kCa] }], result: true },
  { what: "the tool's message", args: [id, kToolSigned, { CA: [kCa] }], result: true },
  { what: "detached over its data", args: [id, kDetached, { data: "Hello", CA: [kCa] }], result: true },
  { what: "detached over other data", args: [id, kDetached, { data: "Hellp", CA: [kCa] }], result: false },
  { what: "base64 data", args: [id, kDetached, { data: "SGVsbG8=\n", base64: true, CA: [kCa] }], result: true },
  { what: "no CA check, useHardwareVerification not read",
    args: [id, kAttached, { verifyCertificate: false, useHardwareVerification: true }], result: true },
  { what: "the signer from a list that does not hold it",
    args: [id, kAttached, { certificates: [kCa], CA: [kCa] }], result: false },
  // The CRLs are read for their form only; a revoked signer still verifies.
  { what: "a CRL that revokes the signer", args: [id, kAttached, { CA: [kCa], CRL: [kCrl] }], result: true }
].forEach(function (row) { row.method = "verify"; row.dflt = false; checkCall(api, row); });
checkCall(api, { method: "verify", args: [id, kAttached, { CA: [kCa], CRL: ["not a CRL"] }], dflt: false,
                 code: 1103, message: "error:0480006C:PEM routines::no start line" });
["certificates", "CA", "CRL"].forEach(function (key) {
  var options = { CA: [kCa] };
  options[key] = kCa;
  conversionFails(api, "verify", [id, kAttached, options], "verify, " + key + " as a text");
});
checkCall(api, { method: "verify", args: [id, kAttached, {}], dflt: false, code: 13,
                 message: "No CA certificates found" });

// authenticate: the challenge and 32 random bytes in colon-hex, signed with the certificate.
function checkAuthentication(message, what) {
  var content = toolVerifies(message).hex.replace(/(..)/g, "%$1");
  var text = decodeURIComponent(content);
  if (!/^challenge-text([0-9a-f]{2}:){31}[0-9a-f]{2}$/.test(text)) throw new Error(what + ": content " + show(text));
  return text;
}
var first = checkAuthentication(api.authenticate(id, kHandle, "challenge-text"), "authenticate");
api.authenticate(id, kHandle, "challenge-text", expectCallback("authenticate, queued", function (m) {
  if (checkAuthentication(m, "authenticate, queued") === first) throw new Error("authenticate: the same random part twice");
}), never("authenticate, queued error"));

// rawSign and getPublicKeyValue against the tool, with the public key of the certificate.
openssl("x509 -engine gost -pubkey -noout -in " + file("user.pem") + " -out " + file("pub.pem"));
function toolVerifiesRaw(hashFile, signature, what) {
  writeHex("sig.bin", signature);
  var out = openssl("pkeyutl -verify -engine gost -pubin -inkey " + file("pub.pem") + " -in " + file(hashFile) +
                    " -sigfile " + file("sig.bin"));
  if (!/Signature Verified Successfully/.test(out)) throw new Error(what + ": " + out);
}
var kHash = "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff";
writeHex("hash.bin", kHash);
var raw = api.rawSign(id, kKeyId, kHash, {});
eq(raw.length, 191, "rawSign, colon-hex of 64 bytes");
toolVerifiesRaw("hash.bin", raw, "rawSign of a hash");
workFile("text.bin", "Hello");
openssl("dgst -engine gost -md_gost94 -binary -out " + file("text.hash") + " " + file("text.bin"));
toolVerifiesRaw("text.hash", api.rawSign(id, kKeyId, "Hello", { computeHash: true }), "rawSign, computeHash");
toolVerifiesRaw("text.hash", api.rawSign(id, kKeyId, "Hello", { computeHash: true, useHardwareHash: true }),
                "rawSign, computeHash on the token");
api.rawSign(id, kKeyId, kHash, {}, expectCallback("rawSign, queued", function (s) {
  toolVerifiesRaw("hash.bin", s, "rawSign, queued");
}), never("rawSign, queued error"));

var bitString = openssl("asn1parse -in " + file("pub.pem") +
                    " | awk -F: '/BIT STRING/ { print $1 + 0 }'").trim();
var requestKey = openssl("asn1parse -in " + file("pub.pem") + " -strparse " + bitString)
                     .replace(/^[\s\S]*\[HEX DUMP\]:/, "").trim();
[{ method: "getPublicKeyValue", args: [id, kKeyId, {}], result: colonHex(requestKey), dflt: "" },
 { method: "getPublicKeyValue", args: [id, kKeyId, { computeHash: true, anything: 1 }], result: colonHex(requestKey),
   dflt: "" }].forEach(function (row) { checkCall(api, row); });

afterCallbacks(api, function () { done("signatures"); });
