// Texts that the token library or OpenSSL take as C texts (PINs, a key label, markers, a
// request's subject and extension items, certificate texts): each that holds a NUL is refused
// with code 2, synchronously and queued, even where the part before the NUL would be taken, and
// pkcs11-tool finds the token as it was. Data with a NUL is signed and encrypted whole (the
// signatures and encryption pages).
var kKeyHex = "c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4";
var kKeyId = colonHex(kKeyHex);
newTokenKey(kKeyHex);
var api = embed().object;
var id = api.enumerateDevices()[0];

// A certificate and a message signed with its key, by the tool.
var kCert = toolCertificate("ca", "Tool CA");
var kMessage = toolSigned("ca", "Signed by the tool");

function refused(method, args, dflt) {
  return { method: method, args: args, dflt: dflt, code: 2, message: "Bad parameters" };
}
var kCN = [{ rdn: "CN", value: "Ivan" }];

steps(api, [
  // Before any login: cut at the NUL, each PIN would be the right one.
  function () {
    [
      refused("login", [id, kPin + "\u0000junk"], undefined),
      refused("changePin", [id, kPin + "\u0000junk", "11112222", {}], undefined),
      refused("changePin", [id, kPin, "11112222\u0000junk", {}], undefined)
    ].forEach(function (r) { checkCall(api, r); });
  },
  function () {
    eq(api.getDeviceInfo(id, api.TOKEN_INFO_IS_LOGGED_IN), false, "not logged in after the refused PINs");
    api.login(id, kPin);
    api.setKeyLabel(id, kKeyId, "before");
    [
      refused("setKeyLabel", [id, kKeyId, "ab\u0000cd"], undefined),
      refused("generateKeyPair", [id, "A", "m\u0000x", {}], ""),
      refused("generateKeyPair", [id, "A\u0000x", "", {}], ""),
      refused("enumerateKeys", [id, "m\u0000x"], []),
      refused("createPkcs10", [id, kKeyId, [{ rdn: "CN", value: "ab\u0000cd" }], {}, false], ""),
      refused("createPkcs10", [id, kKeyId, [{ rdn: "CN\u0000x", value: "Ivan" }], {}, false], ""),
      refused("createPkcs10", [id, kKeyId, kCN, { keyUsage: ["digitalSignature\u0000x"] }, false], ""),
      refused("createPkcs10", [id, kKeyId, kCN, { extKeyUsage: ["clientAuth\u0000x"] }, false], ""),
      refused("createPkcs10", [id, kKeyId, kCN, { certificatePolicies: ["KC1\u0000x"] }, false], ""),
      refused("importCertificate", [id, kCert + "\u0000", api.CERT_CATEGORY_CA], ""),
      refused("parseCertificateFromString", [kCert + "\u0000"], {}),
      refused("cmsEncrypt", [id, "", kCert + "\u0000", "data", {}], ""),
      refused("verify", [id, kMessage, { certificates: [kCert + "\u0000"], verifyCertificate: false }], false),
      refused("verify", [id, kMessage, { CA: [kCert + "\u0000"] }], false)
    ].forEach(function (r) { checkCall(api, r); });
  },
  // The token as it was: the PIN (pkcs11-tool logs in with it), one key pair with its label, no
  // certificate.
  function () {
    var keys = p11("--list-objects --type privkey");
    eq(keys.match(/Private Key Object/g).length, 1, "one private key\n" + keys);
    if (!/label:\s*before\n/.test(keys)) throw new Error("the label changed\n" + keys);
    eq(api.getKeyLabel(id, kKeyId), "before", "the key label");
    eq(/Certificate Object/.test(p11("--list-objects --type cert")), false, "no certificate on the token");
    done("nultexts");
  }
]);
