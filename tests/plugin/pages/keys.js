// Keys and certificates on the Vexil SIGNA token, each call synchronous and queued through the
// core; what the page makes and deletes, and the certificates it reads, are checked by the
// driver with pkcs11-tool and the openssl tool.
var api = embed().object;
var id = api.enumerateDevices()[0];
var notLoggedIn = { code: 108, message: "User login required to perform an operation" };
var kUnknownHandle = "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33";

function row(method, args, result, dflt) {
  return { method: method, args: args, result: result, dflt: dflt, payload: result === undefined ? [] : [result] };
}
function failing(method, args, dflt, code, message) {
  return { method: method, args: args, dflt: dflt, code: code, message: message };
}
function queuedOnly(method, args, dflt, check) {
  eq(api[method].apply(api, args.concat([expectCallback(method + ", queued", check),
                                         never(method + ", queued error")])), dflt, method + " returns the default at once");
}
function pem(name) { return kCerts[name]; }

var keys = {}, handles = {};
if (kRun === 2) secondRun(); else steps(api, [
  function () {
    [
      failing("enumerateKeys", [id, ""], [], notLoggedIn.code, notLoggedIn.message),
      failing("generateKeyPair", [id, "A", "", null], "", notLoggedIn.code, notLoggedIn.message),
      failing("importCertificate", [id, pem("ca"), 2], "", notLoggedIn.code, notLoggedIn.message),
      failing("parseCertificateFromString", [""], {}, 2, "Bad parameters"),
      failing("getCertificate", [id, kUnknownHandle], "", 111, "No certificate has been found")
    ].forEach(function (r) { checkCall(api, r); });
  },
  function () {
    api.login(id, kPin);
    checkCall(api, row("enumerateCertificates", [id, api.CERT_CATEGORY_CA], [], []));
  },
  // A step of its own: the queued enumeration above must have run before a certificate comes.
  function () {
    keys.sync = api.generateKeyPair(id, "A", "page");
    eq(keys.sync.length, 59, "a key id of 20 bytes");
    queuedOnly("generateKeyPair", [id, "XB", "", { needPin: true }], "", function (key) { keys.queued = key; });
    handles.ca = api.importCertificate(id, pem("ca"), api.CERT_CATEGORY_CA);
    queuedOnly("importCertificate", [id, pem("full"), api.CERT_CATEGORY_OTHER], "", function (h) { handles.full = h; });
  },
  function () {
    eq(keys.queued.length, 59, "a queued key id");
    api.setKeyLabel(id, keys.sync, "pagekey");
    [
      row("enumerateKeys", [id, "page"], [keys.sync], []),
      row("enumerateKeys", [id, "none"], [], []),
      row("getKeyLabel", [id, keys.sync], "pagekey", ""),
      row("getKeyLabel", [id, keys.queued], "", ""),
      failing("generateKeyPair", [id, "a", "", {}], "", 2, "Bad parameters"),
      failing("getKeyLabel", [id, "zz"], "", 2, "Bad parameters"),
      failing("getKeyByCertificate", [id, handles.ca], "", 109, "No key has been found"),
      row("enumerateCertificates", [id, api.CERT_CATEGORY_CA], [handles.ca], []),
      row("enumerateCertificates", [id, api.CERT_CATEGORY_OTHER], [handles.full], []),
      row("enumerateCertificates", [id, api.CERT_CATEGORY_USER], [], []),
      row("getCertificate", [id, handles.ca], api.getCertificate(id, handles.ca), ""),
      row("parseCertificate", [id, handles.full], api.parseCertificateFromString(pem("full")), {}),
      failing("importCertificate", [id, pem("ca"), 4], "", 5, "Wrong certificate category")
    ].forEach(function (r) { checkCall(api, r); });
    eq(api.parseCertificateFromString(api.getCertificate(id, handles.ca)), api.parseCertificate(id, handles.ca),
       "the PEM read back parses as the token's certificate");
    console.log("peer: key " + id + " " + keys.sync + " pagekey");
    console.log("peer: handle ca " + handles.ca);
    console.log("peer: handle full " + handles.full);
    console.log("peer: certs " + id + " 2");
    ["ca", "s0102", "sA2B3C4"].forEach(function (name) {
      var c = api.parseCertificateFromString(pem(name));
      console.log("peer: parsed " + name + " " + c.serialNumber + " " + c.validNotBefore + " " + c.validNotAfter + " " +
                  c.subject.map(function (e) { return e.rdn + "=" + e.value; }).join(", "));
    });
  },
  function () {
    // In a new step: the queued getKeyLabel above must not see the label.
    checkCall(api, row("setKeyLabel", [id, keys.queued, "queued"], undefined, undefined));
    console.log("peer: key " + id + " " + keys.queued + " queued");
    // The page's certificate object: present keys only, arrays and texts as they belong.
    var ca = api.parseCertificateFromString(pem("ca"));
    eq(Object.keys(ca), ["extensions", "issuer", "serialNumber", "subject", "text", "validNotAfter", "validNotBefore"],
       "the keys of a CA certificate in order");
    eq(ca.extensions, { keyUsage: ["keyCertSign", "cRLSign"] }, "a CA certificate's extensions");
    eq(ca.subject[2], { rdn: "commonName", value: "Test CA" }, "a subject entry");
    var full = api.parseCertificateFromString(pem("full")).extensions;
    eq(typeof full.subjectSignTool, "string", "subjectSignTool is one text");
    eq([Array.isArray(full.keyUsage), Array.isArray(full.extKeyUsage), Array.isArray(full.certificatePolicies)],
       [true, true, true], "the other extensions are arrays");
    eq("extensions" in api.parseCertificateFromString(pem("sA2B3C4")), false, "no extensions, no key");
    console.log("peer: again");
    afterCallbacks(api, function () { done("keys"); });
  }
]);

// The second run, a new process: what the first made is still there; delete it.
function secondRun() {
  api.login(id, kPin);
  keys.sync = api.enumerateKeys(id, "page")[0];
  keys.queued = api.enumerateKeys(id, "").filter(function (k) { return k !== keys.sync; })[0];
  handles.ca = api.enumerateCertificates(id, api.CERT_CATEGORY_CA)[0];
  handles.full = api.enumerateCertificates(id, api.CERT_CATEGORY_OTHER)[0];
  eq(api.getKeyLabel(id, keys.queued), "queued", "the label set by the first run");
  steps(api, [
  function () {
    eq(api.deleteKeyPair(id, keys.sync), undefined, "deleteKeyPair, synchronous");
    eq(api.deleteCertificate(id, handles.ca), undefined, "deleteCertificate, synchronous");
    queuedOnly("deleteKeyPair", [id, keys.queued], undefined, function () { eq(args(arguments), [], "deleteKeyPair"); });
    queuedOnly("deleteCertificate", [id, handles.full], undefined,
               function () { eq(args(arguments), [], "deleteCertificate"); });
  },
  function () {
    checkCall(api, row("enumerateKeys", [id, ""], [], []));
    checkCall(api, row("enumerateCertificates", [id, api.CERT_CATEGORY_CA], [], []));
    checkCall(api, failing("deleteKeyPair", [id, keys.sync], undefined, 109, "No key has been found"));
    console.log("peer: nokey " + id + " " + keys.sync);
    console.log("peer: nokey " + id + " " + keys.queued);
    afterCallbacks(api, function () { done("keys"); });
  }
  ]);
}
