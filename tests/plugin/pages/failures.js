// Failures for which OpenSSL or the token library queues no error: each keeps its code (1) and
// its text names the step that failed and why, rather than OpenSSL's text of no error; where
// an error is queued at the same step, the text stays OpenSSL's. The fixtures: a private key
// whose public key is gone, and a second token (slot 1) of another manufacturer with a key
// pair, both made before the plug-in first reads the tokens; a certificate whose validity
// ends in a time of another form; PEM blocks without data.
var kKeyHex = "e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4";
var kKeyId = colonHex(kKeyHex);
var kLoneHex = "c1c2";
newTokenKey(kLoneHex);
p11("--delete-object --type pubkey --id " + kLoneHex);

tool('VEXIL_SOFTTOKEN_PIN=' + kPin + ' VEXIL_SOFTTOKEN_SO_PIN=87654321 "$VEXIL_SOFTTOKEN_TOOL" init ' +
     '--label "Other token" --serial 00000000000000CD --manufacturer "Other Co." --slot 1 --pin-iterations 1000');
var kOtherKeyHex = "d1d2";
tool('LD_PRELOAD="$VEXIL_TOOL_PRELOAD" ASAN_OPTIONS=detect_leaks=0 pkcs11-tool --module "$VEXIL_SOFTTOKEN_MODULE"' +
     " --slot 1 --login --pin " + kPin + " --keypairgen --key-type GOSTR3410:A --id " + kOtherKeyHex);

var page = loggedInPage(kKeyHex);
var api = page.api, id = page.id;
eq(api.enumerateDevices(), [0, 1], "both tokens");
var other = 1;
api.login(other, kPin);

// A recipient of the tool and a message it signs.
var kToolCert = toolCertificate("tool", "Tool");
var kToolSigned = toolSigned("tool", "Signed by the tool");

// Valid until after 2049, so in a GeneralizedTime YYYYMMDDhhmmssZ, whose seconds become ".5"
// (the signature no longer matches; nothing here checks it).
openssl("req -engine gost -x509 -new -md_gost94 -key " + file("tool.key") + " -subj /CN=Late -days 20000" +
        " -outform DER -out " + file("late.der"));
tool("perl -0777 -pe 's/\\x18\\x0f(\\d{12})\\d\\dZ/\\x18\\x0f$1.5Z/' " + file("late.der") + " > " + file("odd.der"));
var kOddTime = openssl("x509 -inform DER -in " + file("odd.der"));

var kEmptyCertificate = "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
var kEmptyCrl = "-----BEGIN X509 CRL-----\n-----END X509 CRL-----\n";
var kNotCms = "The encrypted message could not be read as CMS: it holds no base64 in lines ended by line feeds";
var kNotSignedCms = "The signed message could not be read as CMS: it holds no base64 in lines ended by line feeds";
var kKeyUnusable = "The key could not be used: the token holds no valid GOST R 34.10-2001 public key with its id, " +
                   "or its manufacturer is not Norda Co.";
var kHash = "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff";
[
  { method: "cmsDecrypt", args: [id, kKeyId, "0", {}], dflt: "", code: 1, message: kNotCms },
  // One line without its line feed reads as nothing too.
  { method: "cmsDecrypt", args: [id, kKeyId, api.cmsEncrypt(id, "", kToolCert, "x", {}).replace(/\n/g, ""), {}],
    dflt: "", code: 1, message: kNotCms },
  { method: "cmsDecrypt", args: [id, kKeyId, "AAAA\n", {}], dflt: "", code: 1102,
    message: "error:068000A8:asn1 encoding routines::wrong tag" },
  { method: "verify", args: [id, "0", { verifyCertificate: false }], dflt: false, code: 1, message: kNotSignedCms },
  { method: "cmsEncrypt", args: [id, "", kToolCert, "\n", { base64: true }], dflt: "", code: 1,
    message: "The data could not be encrypted: it decodes from base64 to no bytes" },
  { method: "parseCertificateFromString", args: [kEmptyCertificate], dflt: {}, code: 1,
    message: "The certificate could not be read: its PEM block holds no data" },
  { method: "parseCertificateFromString", args: ["-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n"],
    dflt: {}, code: 1102, message: "error:06800079:asn1 encoding routines::field missing" },
  { method: "verify", args: [id, kToolSigned, { verifyCertificate: false, CRL: [kEmptyCrl] }], dflt: false, code: 1,
    message: "A CRL could not be read: its PEM block holds no data" },
  { method: "parseCertificateFromString", args: [kOddTime], dflt: {}, code: 1,
    message: "The certificate's validity could not be read: a time is not [YY]YYMMDDhhmm[ss] followed by Z or " +
             "+hhmm/-hhmm" },
  { method: "createPkcs10", args: [id, colonHex(kLoneHex), [{ rdn: "CN", value: "Lone" }], {}, false], dflt: "",
    code: 1, message: kKeyUnusable },
  { method: "createPkcs10", args: [other, colonHex(kOtherKeyHex), [{ rdn: "CN", value: "Other" }], {}, false],
    dflt: "", code: 1, message: kKeyUnusable },
  // The tool's certificate matches no key: every key of the token is compared.
  { method: "importCertificate", args: [id, kToolCert, api.CERT_CATEGORY_USER], dflt: "", code: 1,
    message: "The certificate could not be matched with the token's keys: a private key has no valid " +
             "GOST R 34.10-2001 public key with its id, or the token's manufacturer is not Norda Co." },
  { method: "generateKeyPair", args: [other, "A", "", {}], dflt: "", code: 1,
    message: "The key pair could not be generated: the token's manufacturer is not Norda Co." },
  { method: "rawSign", args: [other, colonHex(kOtherKeyHex), kHash, {}], dflt: "", code: 1,
    message: "The hash could not be signed: the token's manufacturer is not Norda Co." }
].forEach(function (row) { checkCall(api, row); });

afterCallbacks(api, function () { done("failures"); });
