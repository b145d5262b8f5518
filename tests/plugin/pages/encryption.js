// CMS encryption and decryption from the page, checked against the openssl tool: what the page
// encrypts the tool decrypts with the recipient's key, and the page opens what the tool encrypts
// to a token key's certificate; a text payload and one with bytes of 0x80 and above.
var kKeyHex = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4";
var kKeyId = colonHex(kKeyHex);
var page = loggedInPage(kKeyHex);
var api = page.api, id = page.id;

// A recipient of the tool, with its key in a file: a self-signed certificate.
var kToolCert = toolCertificate("tool", "Tool recipient");

// The token key's certificate, issued by the tool for the page's request.
workFile("token.csr", api.createPkcs10(id, kKeyId, [{ rdn: "CN", value: "Token recipient" }],
                                       { keyUsage: ["keyEncipherment"] }, false));
openssl("x509 -engine gost -req -in " + file("token.csr") + " -CA " + file("tool.pem") + " -CAkey " + file("tool.key") +
        " -CAcreateserial -md_gost94 -days 30 -out " + file("token.pem"));
var kTokenCert = tool("cat " + file("token.pem"));

// What the tool decrypts from the page's base64 message, as plain hex.
function toolDecrypts(message, what) {
  workFile("page.b64", message);
  openssl("base64 -d -in " + file("page.b64") + " -out " + file("page.cms"));
  openssl("cms -decrypt -engine gost -binary -inform DER -in " + file("page.cms") + " -recip " + file("tool.pem") +
          " -inkey " + file("tool.key") + " -out " + file("page.out"));
  return fileHex("page.out");
}

// data, options, the content's bytes as plain hex.
var kEncryptions = [
  { what: "text", data: "Plain text", options: {}, hex: "506c61696e2074657874" },
  { what: "base64 in lines is decoded", data: "AAEC/w==\n", options: { base64: true }, hex: "000102ff" },
  { what: "without base64 the characters themselves", data: "AAEC/w==", options: { base64: false },
    hex: "414145432f773d3d" },
  { what: "on the token cipher", data: "Plain text", options: { useHardwareEncryption: true },
    hex: "506c61696e2074657874" },
  { what: "data with a NUL encrypted whole", data: "Plain\u0000text", options: {}, hex: "506c61696e0074657874" }
];
kEncryptions.forEach(function (row) {
  var what = "cmsEncrypt, " + row.what;
  var message = api.cmsEncrypt(id, "", kToolCert, row.data, row.options);
  if (!/^([A-Za-z0-9+\/=]{64}\n)*[A-Za-z0-9+\/=]{1,64}\n$/.test(message)) throw new Error(what + ": not base64 in lines: " + show(message));
  eq(toolDecrypts(message, what), row.hex, what);
  eq(api.cmsEncrypt(id, "", kToolCert, row.data, row.options, expectCallback(what + ", queued", function (queued) {
    eq(toolDecrypts(queued, what + ", queued"), row.hex, what + ", queued");
  }), never(what + ", queued error")), "", what + ", queued returns at once");
});

// Who encrypted the content shows in the message's content-encryption parameter set, as the
// tool prints it: the software cipher ("gost") unless the token cipher is asked for.
function contentParamSet(message) {
  workFile("sealed.b64", message);
  openssl("base64 -d -in " + file("sealed.b64") + " -out " + file("sealed.cms"));
  var printout = openssl("cms -cmsout -print -inform DER -in " + file("sealed.cms"));
  var found = /contentEncryptionAlgorithm:[\s\S]*?OBJECT\s*:([^\n]*)/.exec(printout);
  if (!found) throw new Error("no content-encryption parameter set in\n" + printout);
  return found[1].trim();
}
var kSoftwareParamSet = "GOST 28147-89 TC26 parameter set", kTokenParamSet = "id-Gost28147-89-CryptoPro-A-ParamSet";
[
  { what: "no options", data: "Plain text", options: {}, paramSet: kSoftwareParamSet },
  { what: "base64 alone", data: "AAEC/w==\n", options: { base64: true }, paramSet: kSoftwareParamSet },
  { what: "the token cipher off", data: "Plain text", options: { useHardwareEncryption: false },
    paramSet: kSoftwareParamSet },
  { what: "the token cipher on", data: "Plain text", options: { useHardwareEncryption: true },
    paramSet: kTokenParamSet }
].forEach(function (row) {
  eq(contentParamSet(api.cmsEncrypt(id, "", kToolCert, row.data, row.options)), row.paramSet,
     "cmsEncrypt's content cipher, " + row.what);
});

// The tool encrypts to the token key's certificate; the page decrypts. `bytes` is printf's
// text of the content, `text` what the page receives.
function toolEncrypts(bytes) {
  tool("printf '" + bytes + "' > " + file("tool.in"));
  openssl("cms -encrypt -engine gost -gost89 -binary -outform DER -in " + file("tool.in") + " -out " +
          file("tool.cms") + " " + file("token.pem"));
  return openssl("base64 -in " + file("tool.cms"));
}
var kDecryptions = [
  { what: "a text", bytes: "Hello, page", text: "Hello, page" },
  { what: "UTF-8 text", bytes: "\\320\\237\\321\\200\\320\\270", text: "\u041f\u0440\u0438" },
  // Each byte that is no part of a UTF-8 character arrives as U+FFFD: the bytes are lost.
  { what: "bytes of 0x80 and above that are no UTF-8", bytes: "a\\200\\377b", text: "a\ufffd\ufffdb" }
];
kDecryptions.forEach(function (row) {
  var what = "cmsDecrypt, " + row.what;
  var message = toolEncrypts(row.bytes);
  var opened = api.cmsDecrypt(id, kKeyId, message, {});
  var codes = [];
  for (var i = 0; i < opened.length; ++i) codes.push(opened.charCodeAt(i).toString(16));
  console.log(what + ": the page receives the characters " + codes.join(" "));
  eq(opened, row.text, what);
  api.cmsDecrypt(id, kKeyId, message, {}, expectCallback(what + ", queued", function (queued) {
    eq(queued, opened, what + ", queued");
  }), never(what + ", queued error"));
});

// The page's own message to its token certificate, opened by the page.
eq(api.cmsDecrypt(id, kKeyId, api.cmsEncrypt(id, "", kTokenCert, "round trip", {}), {}), "round trip",
   "cmsDecrypt of the page's own message");

// Refusals of the core.
var kSomeMessage = api.cmsEncrypt(id, "", kTokenCert, "x", {});
[
  { method: "cmsEncrypt", args: [id, "00:11", kToolCert, "data", {}], code: 2, message: "Bad parameters" },
  { method: "cmsDecrypt", args: [id, kKeyId, kSomeMessage, { useHardwareDecryption: true }], code: 2,
    message: "Bad parameters" }
].forEach(function (row) { row.dflt = ""; checkCall(api, row); });

afterCallbacks(api, function () { done("encryption"); });
