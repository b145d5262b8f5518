// The demo page: what a web page does with a token through the plug-in, each result checked by a
// peer that is not our code (the openssl tool with its GOST engine, pkcs11-tool). Runs after the
// page test library and its peer library (tests/plugin/pages/pagelib.js, peerlib.js: embed, kPin,
// tool, openssl, p11, file, workFile, shellQuote, colonHex) with vexil-host's test tools on; demo/page.sh
// makes its token and its certificate authority (files ca.pem and ca.key in $VEXIL_DEMO_CA).
//
// Every check prints a line that ends in "match" or "DID NOT MATCH"; the last line sums them up
// and the exit status is 1 when any did not match. A tool that fails stops the page with the
// tool's own words.
var kCaDir = tool('printf %s "$VEXIL_DEMO_CA"');
var kCaPem = shellQuote(kCaDir + "/ca.pem"), kCaKey = shellQuote(kCaDir + "/ca.key");
var kMessage = "Vexil demo message";
var kSecret = "A secret for the token's certificate";
var kToolSecret = "The openssl tool's secret for the token";

var checks = 0, mismatches = 0;

function section(title) { console.log("\n" + title); }
function say(text) { console.log("  " + text); }
function pad(text, width) { return text.length >= width ? text + " " : text + new Array(width - text.length + 1).join(" "); }
function check(what, ok) {
  ++checks;
  if (!ok) ++mismatches;
  say(pad(what, 64) + (ok ? "match" : "DID NOT MATCH"));
}
function yesNo(b) { return b ? "yes" : "no"; }
// The name of a number among an object's properties with a prefix ("" for all).
function nameOf(object, prefix, value) {
  var names = Object.getOwnPropertyNames(object).filter(function (n) {
    return n.indexOf(prefix) === 0 && object[n] === value;
  });
  return names.length ? names.join("/") : "(none)";
}
// The first line of a text and its length, in place of a wall of base64.
function brief(text) { return text.length + " characters, first line " + text.split("\n")[0].slice(0, 40); }
function line(output, regex) { var m = regex.exec(output); return m ? m[0] : "(no such line in: " + output + ")"; }
function table(rows) {
  var widths = rows[0].map(function (_, c) {
    return Math.max.apply(null, rows.map(function (r) { return String(r[c]).length; }));
  });
  rows.forEach(function (r) {
    say(r.map(function (cell, c) { return pad(String(cell), widths[c] + 2); }).join("").replace(/\s+$/, ""));
  });
}

var api = embed().object;
console.log("Vexil demo: the plug-in's page object, version " + api.version);

section("1. Devices");
var ids = api.enumerateDevices();
var rows = [["id", "label", "model", "type", "serial", "logged in", "PIN cached"]];
ids.forEach(function (id) {
  rows.push([id, api.getDeviceLabel(id), api.getDeviceModel(id), nameOf(api, "TOKEN_TYPE_", api.getDeviceType(id)).slice(11),
             api.getDeviceInfo(id, api.TOKEN_INFO_SERIAL), yesNo(api.getDeviceInfo(id, api.TOKEN_INFO_IS_LOGGED_IN)),
             yesNo(api.getDeviceInfo(id, api.TOKEN_INFO_IS_PIN_CACHED))]);
});
table(rows);
if (!ids.length) throw new Error("no device found");
var id = ids[0];

section("2. Login");
var code;
try {
  api.login(id, "00000000");
} catch (e) {
  code = Number(e.message);
}
var codeName = code === undefined ? "(none)" : nameOf(api.errorCodes, "", code);
say("login with a wrong PIN: refused with code " + code + ", errorCodes." + codeName);
check("the code is errorCodes.PIN_INCORRECT", code === api.errorCodes.PIN_INCORRECT && codeName === "PIN_INCORRECT");
api.login(id, kPin);
check("login with the right PIN: logged in", api.getDeviceInfo(id, api.TOKEN_INFO_IS_LOGGED_IN) === true);

section("3. Key pair and certificate request");
var keyId = api.generateKeyPair(id, "A", "demo");
say("new GOST R 34.10-2001 key pair (parameter set A), key id " + keyId);
var request = api.createPkcs10(id, keyId, [{ rdn: "CN", value: "Demo user" }, { rdn: "O", value: "Vexil demo" }],
                               { keyUsage: ["digitalSignature", "keyEncipherment"] }, false);
say("PKCS#10 request: " + brief(request));
var requestCheck = openssl("req -engine gost -verify -noout -subject -in " + workFile("user.csr", request));
say("openssl req -verify: " + line(requestCheck, /^subject=.*$/m));
check("the openssl tool verifies the request's signature", /verify OK/.test(requestCheck));

section("4. Certificate");
openssl("x509 -engine gost -req -in " + file("user.csr") + " -CA " + kCaPem + " -CAkey " + kCaKey +
        " -CAcreateserial -copy_extensions copy -md_gost94 -days 30 -out " + file("user.pem"));
var userPem = tool("cat " + file("user.pem"));
say("the openssl tool's CA issued the certificate for the request");
var caHandle = api.importCertificate(id, tool("cat " + kCaPem), api.CERT_CATEGORY_CA);
var handle = api.importCertificate(id, userPem, api.CERT_CATEGORY_USER);
say("imported with the CA's certificate; its handle " + handle);
var fingerprint = openssl("x509 -noout -fingerprint -sha1 -in " + file("user.pem")).replace(/^.*=/, "").trim();
check("the handle is the SHA-1 fingerprint (openssl x509)", handle === fingerprint.toLowerCase());
var fields = api.parseCertificate(id, handle);
function names(list) { return (list || []).map(function (e) { return e.rdn + "=" + e.value; }).join(", "); }
say("parsed fields:");
table([["  subject", names(fields.subject)], ["  issuer", names(fields.issuer)], ["  serialNumber", fields.serialNumber],
       ["  validNotBefore", fields.validNotBefore], ["  validNotAfter", fields.validNotAfter],
       ["  keyUsage", ((fields.extensions || {}).keyUsage || []).join(", ")]]);
var toolSerial = openssl("x509 -noout -serial -in " + file("user.pem")).replace(/^.*=/, "").trim();
check("the serial number is the openssl tool's", fields.serialNumber.replace(/:/g, "") === toolSerial.toUpperCase());
check("the certificate's key is the new key", api.getKeyByCertificate(id, handle) === keyId);
check("the CA certificate is listed as a CA",
      api.enumerateCertificates(id, api.CERT_CATEGORY_CA).indexOf(caHandle) >= 0);

section("5. A queued signature");
var order = [];
var returned = api.sign(id, handle, kMessage, false, { addSignTime: true }, function (signature) {
  order.push("callback");
  say("[3] the success callback: a CMS signature, " + signature.length + " base64 characters");
  check("order: the call returned, the page went on, the callback came",
        order.join(",") === "returned,went on,callback");
  rest(signature);
}, function (code, text) {
  throw new Error("the queued sign failed: " + code + " " + text);
});
order.push("returned");
say("[1] sign(" + id + ", handle, \"" + kMessage + "\", false, {addSignTime: true}, ok, error) returned " +
    JSON.stringify(returned) + " at once");
order.push("went on");
say("[2] the page goes on while the token signs");

function rest(signature) {
  section("6. The signature checked");
  workFile("signed.b64", signature);
  openssl("base64 -d -in " + file("signed.b64") + " -out " + file("signed.der"));
  var verified = openssl("cms -verify -engine gost -binary -inform DER -in " + file("signed.der") + " -CAfile " +
                         kCaPem + " -out " + file("content.txt"));
  say("openssl cms -verify -engine gost: " + line(verified, /^.*Verification successful.*$/m));
  check("the openssl tool verifies it", /Verification successful/.test(verified));
  check("the content it verified is the message", tool("cat " + file("content.txt")) === kMessage);
  var own = api.verify(id, signature, {});
  say("the page's verify(" + id + ", signature, {}) with the CA on the token: " + own);
  check("the page's verify accepts it", own === true);
  var detached = api.sign(id, handle, kMessage, false, { detached: true });
  workFile("detached.b64", detached);
  openssl("base64 -d -in " + file("detached.b64") + " -out " + file("detached.der"));
  var detachedPrint = openssl("cms -cmsout -print -inform DER -in " + file("detached.der"));
  say("a detached signature of the message: " + line(detachedPrint, /eContent:.*$/m));
  check("the openssl tool finds no content in it", /eContent:\s*<ABSENT>/.test(detachedPrint));
  check("the openssl tool verifies it over the message",
        /Verification successful/.test(openssl("cms -verify -engine gost -binary -inform DER -in " +
                                               file("detached.der") + " -CAfile " + kCaPem + " -content " +
                                               workFile("detached.txt", kMessage) + " -out /dev/null")));
  var other = api.verify(id, detached, { data: kMessage + "!" });
  say("verified by the page over other data: " + other);
  check("the page's verify refuses other data", other === false);

  section("7. Encryption");
  var encrypted = api.cmsEncrypt(id, "", userPem, kSecret, {});
  say("cmsEncrypt to the certificate: " + brief(encrypted));
  var decrypted = api.cmsDecrypt(id, keyId, encrypted, {});
  say("cmsDecrypt with the token's key: " + JSON.stringify(decrypted));
  check("decrypted text equals the text encrypted", decrypted === kSecret);
  openssl("cms -encrypt -engine gost -gost89 -binary -outform DER -in " + workFile("secret.txt", kToolSecret) +
          " -out " + file("tool.cms") + " " + file("user.pem"));
  var toolEncrypted = openssl("base64 -in " + file("tool.cms"));
  say("the openssl tool encrypts to the certificate (GOST 28147-89): " + brief(toolEncrypted));
  var opened = api.cmsDecrypt(id, keyId, toolEncrypted, {});
  say("cmsDecrypt with the token's key: " + JSON.stringify(opened));
  check("the page opens the tool's message", opened === kToolSecret);

  section("8. The token's hash and the GOST engine's (GOST R 34.11-94)");
  var message = workFile("message.txt", kMessage);
  p11("--hash -m GOSTR3411 -i " + message + " -o " + file("token.hash"));
  var tokenHash = fileHex("token.hash");
  var engineHash = line(openssl("dgst -engine gost -md_gost94 -r " + message), /^[0-9a-f]{64}(?= )/m);
  say("message:     " + JSON.stringify(kMessage));
  say("token hash:  " + tokenHash);
  say("engine hash: " + engineHash);
  check("the token's hash is the engine's", tokenHash === engineHash);

  console.log("");
  console.log(mismatches ? "demo: " + mismatches + " of " + checks + " checks did not match"
                         : "demo: everything matched (" + checks + " checks)");
  finish(mismatches ? 1 : 0);
}
