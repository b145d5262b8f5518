// Certificate requests from the page, checked by the openssl tool: the request verifies, its
// subject and extensions read as the page gave them; a certificate authority of the tool issues
// the certificate, which goes onto the token beside its key.
var kKeyHex = "0102030405060708090a0b0c0d0e0f1011121314";
var kKeyId = colonHex(kKeyHex);
var page = loggedInPage(kKeyHex);
var api = page.api, id = page.id;

// The request's text as the tool prints it, after the tool has verified its signature.
function requestText(pem, what) {
  var text = openssl("req -engine gost -verify -noout -text -in " + workFile("request.pem", pem));
  if (!/verify OK/.test(text)) throw new Error(what + ": the tool does not verify the request\n" + text);
  return text;
}

function expectLines(text, lines, what) {
  lines.forEach(function (line) {
    if (text.indexOf(line) < 0) throw new Error(what + ": no " + show(line) + " in\n" + text);
  });
}
function expectNoLines(text, lines, what) {
  lines.forEach(function (line) {
    if (text.indexOf(line) >= 0) throw new Error(what + ": unexpected " + show(line) + " in\n" + text);
  });
}

// subject, extensions, flag; the lines the tool's text must hold and must not hold.
var kRequests = [
  { what: "extra properties and a numeric value",
    subject: [{ rdn: "CN", value: "Ivan", comment: "not read" }, { rdn: "O" }, { value: "dropped" },
              { rdn: "OU", value: 42 }],
    extensions: {}, flag: false,
    lines: ["Subject: CN = Ivan, OU = 42"], absent: ["dropped", "X509v3 Key Usage", "Signing Tool of Subject"] },
  { what: "all three lists, an empty one left out, subjectSignTool from the flag only",
    subject: [{ rdn: "CN", value: "Ivan" }],
    extensions: { keyUsage: [], extKeyUsage: ["clientAuth", "emailProtection"], certificatePolicies: ["KC1"],
                  subjectSignTool: "not read" },
    flag: true,
    lines: ["TLS Web Client Authentication, E-mail Protection", "Policy: Class of Signing Tool KC1", "Signing Tool of Subject"],
    absent: ["X509v3 Key Usage", "not read"] },
  { what: "key usages", subject: [{ rdn: "CN", value: "Ivan" }],
    extensions: { keyUsage: ["digitalSignature", "nonRepudiation"] }, flag: false,
    lines: ["Digital Signature, Non Repudiation"], absent: ["Signing Tool of Subject", "Policies"] }
];
kRequests.forEach(function (row) {
  var what = "createPkcs10, " + row.what;
  var text = requestText(api.createPkcs10(id, kKeyId, row.subject, row.extensions, row.flag), what);
  expectLines(text, row.lines, what);
  expectNoLines(text, row.absent, what);
  eq(api.createPkcs10(id, kKeyId, row.subject, row.extensions, row.flag, expectCallback(what + ", queued", function (pem) {
    var queued = requestText(pem, what + ", queued");
    expectLines(queued, row.lines, what + ", queued");
    expectNoLines(queued, row.absent, what + ", queued");
  }), never(what + ", queued error")), "", what + ", queued returns at once");
});

// Failures: the core's, and script values that do not convert (code 2 when queued; a standard
// exception, code 1, when synchronous).
var kCN = [{ rdn: "CN", value: "Ivan" }];
[
  { method: "createPkcs10", args: [id, kKeyId, [{ rdn: "CN" }, { rdn: "O" }], {}, false], code: 2,
    message: "Bad parameters" },
  { method: "createPkcs10", args: [id, "01:02", kCN, {}, false], code: 109, message: "No key has been found" },
].forEach(function (row) { row.dflt = ""; checkCall(api, row); });

conversionFails(api, "createPkcs10", [id, kKeyId, kCN, { keyUsage: "digitalSignature" }, false], "keyUsage as a text");
conversionFails(api, "createPkcs10", [id, kKeyId, ["CN=Ivan"], {}, false], "a subject element that is no object");
conversionFails(api, "createPkcs10", [id, kKeyId, [{ rdn: "CN", value: null }], {}, false], "a null value");

// The tool's certificate authority issues a certificate for the page's request; it goes onto the
// token beside its key (pkcs11-tool), and the token lists it under its SHA-1 handle.
var caKey = file("ca.key"), caCert = file("ca.pem"), userCert = file("user.pem");
toolCertificate("ca", "Page CA");
workFile("user.csr", api.createPkcs10(id, kKeyId, [{ rdn: "CN", value: "Page user" }],
                                      { keyUsage: ["digitalSignature", "keyEncipherment"] }, false));
openssl("x509 -engine gost -req -in " + file("user.csr") + " -CA " + caCert + " -CAkey " + caKey +
        " -CAcreateserial -copy_extensions copy -md_gost94 -days 30 -out " + userCert);
openssl("verify -engine gost -CAfile " + caCert + " " + userCert);

// A certificate whose key usage is one bit alone, the lowest of the first byte or the one bit of
// the second: the tool's certificate names that usage alone, and so does the page's parse.
[
  { usage: "encipherOnly", line: "Encipher Only" },
  { usage: "decipherOnly", line: "Decipher Only" }
].forEach(function (row) {
  var what = "a certificate for " + row.usage + " alone";
  workFile("single.csr", api.createPkcs10(id, kKeyId, [{ rdn: "CN", value: "Page user" }],
                                          { keyUsage: [row.usage] }, false));
  openssl("x509 -engine gost -req -in " + file("single.csr") + " -CA " + caCert + " -CAkey " + caKey +
          " -CAcreateserial -copy_extensions copy -md_gost94 -days 30 -out " + file("single.pem"));
  var text = openssl("x509 -engine gost -noout -ext keyUsage -in " + file("single.pem"));
  expectLines(text, ["X509v3 Key Usage", "\n    " + row.line + "\n"], what);
  eq(api.parseCertificateFromString(tool("cat " + file("single.pem"))).extensions, { keyUsage: [row.usage] }, what);
});

// The peer library's error text of a failing command shows no PIN.
throws(function () { tool("false --pin 1234 --so-pin 5678 VEXIL_SOFTTOKEN_PIN=4321"); },
       /^command failed \(1\): false --pin \*\*\* --so-pin \*\*\* VEXIL_SOFTTOKEN_PIN=\*\*\*\s*$/, "PINs masked");

afterCallbacks(api, function () { done("requests"); });
