// Soak: eight plug-in elements on two tokens, each with 200 queued operations (device label
// and serial, login state, key enumeration, public key value, raw signatures hashed on the
// token, CMS signatures, authentication with the token's random bytes, device enumerations),
// while the main thread enumerates the devices and pulls the second token out and puts it back
// with the soft token's tool (VEXIL_SOFTTOKEN_TOOL).
//
// Checked: every callback, success or error, comes exactly once and in queuing order per
// element; operations on the first token always succeed with the expected result; operations on
// the second token fail with "No device has been found" (3) while it is out and succeed once it
// is back. An operation queued or answered while the token is being pulled out or put back may
// go either way; it is still counted and must come in order. Signatures are verified: CMS ones
// by the page, raw ones by the openssl tool.
var kElements = 8;
var kPhases = [
  // [name, operations per element, the tokens they use]
  ["in", 70, [0, 1]],
  ["out", 50, [0, 1]],
  ["inserting", 20, [0]],
  ["back", 60, [0, 1]]
];
var kOperations = kPhases.reduce(function (n, p) { return n + p[1]; }, 0);
var kNotFound = [3, "No device has been found"];
var kData = "soak data";

// The second token, made before any element reads the slots.
tool('VEXIL_SOFTTOKEN_PIN=' + kPin + ' VEXIL_SOFTTOKEN_SO_PIN=87654321 "$VEXIL_SOFTTOKEN_TOOL" init ' +
     '--label "Soak token" --serial 00000000000000AB --model "Vexil Lumo" --slot 1 --pin-iterations 1000');
function softtoken(command) { tool('"$VEXIL_SOFTTOKEN_TOOL" ' + command); }

var apis = [];
for (var e = 0; e < kElements; ++e) apis.push(embed().object);
var api = apis[0];
eq(api.enumerateDevices(), [0, 1], "both tokens");
apis.forEach(function (a) { a.login(0, kPin); a.login(1, kPin); });

// A key pair on each token and a certificate for it from an authority of the openssl tool.
var kCa = toolCertificate("ca", "Soak CA");
var tokens = [0, 1].map(function (t) {
  var key = api.generateKeyPair(t, "A", "soak");
  workFile("user" + t + ".csr", api.createPkcs10(t, key, [{ rdn: "CN", value: "Soak signer " + t }], {}, false));
  openssl("x509 -engine gost -req -in " + file("user" + t + ".csr") + " -CA " + file("ca.pem") + " -CAkey " +
          file("ca.key") + " -CAcreateserial -md_gost94 -days 30 -out " + file("user" + t + ".pem"));
  return {
    key: key,
    handle: api.importCertificate(t, tool("cat " + file("user" + t + ".pem")), api.CERT_CATEGORY_USER),
    label: api.getDeviceLabel(t),
    serial: api.getDeviceInfo(t, api.TOKEN_INFO_SERIAL),
    publicKey: api.getPublicKeyValue(t, key, {})
  };
});
eq(tokens.map(function (t) { return t.label; }), ["Page token", "Soak token"], "the labels");

function isColonHex64(v) { return /^([0-9a-f]{2}:){63}[0-9a-f]{2}$/.test(v); }
function isBase64(v) { return typeof v === "string" && /^[A-Za-z0-9+\/=\n]{100,}$/.test(v); }
var rawSigned = {};  // token -> a raw signature of kData's hash, for the openssl tool

// Each kind: the call for an element and a token, and the check of a success's value.
var kKinds = [
  { name: "getDeviceLabel", call: function (a, t, cb) { return a.getDeviceLabel(t, cb[0], cb[1]); },
    ok: function (v, t) { return v === tokens[t].label; } },
  { name: "enumerateKeys", call: function (a, t, cb) { return a.enumerateKeys(t, "soak", cb[0], cb[1]); },
    ok: function (v, t) { return show(v) === show([tokens[t].key]); } },
  { name: "rawSign", call: function (a, t, cb) {
      return a.rawSign(t, tokens[t].key, kData, { computeHash: true, useHardwareHash: true }, cb[0], cb[1]); },
    ok: function (v, t) { rawSigned[t] = v; return isColonHex64(v); } },
  { name: "getDeviceInfo serial", call: function (a, t, cb) {
      return a.getDeviceInfo(t, a.TOKEN_INFO_SERIAL, cb[0], cb[1]); },
    ok: function (v, t) { return v === tokens[t].serial; } },
  { name: "sign", call: function (a, t, cb, n) {
      return a.sign(t, tokens[t].handle, kData, false, { useHardwareHash: n % 2 === 0 }, cb[0], cb[1]); },
    ok: function (v) { return isBase64(v) && api.verify(0, v, { CA: [kCa] }); } },
  { name: "getPublicKeyValue", call: function (a, t, cb) {
      return a.getPublicKeyValue(t, tokens[t].key, {}, cb[0], cb[1]); },
    ok: function (v, t) { return v === tokens[t].publicKey; } },
  { name: "authenticate", call: function (a, t, cb) {
      return a.authenticate(t, tokens[t].handle, "soak challenge", cb[0], cb[1]); },
    ok: function (v) { return isBase64(v) && api.verify(0, v, { CA: [kCa] }); } },
  { name: "enumerateDevices", devices: true, call: function (a, t, cb) { return a.enumerateDevices(cb[0], cb[1]); },
    ok: function (v, t, present) { return show(v) === show(present ? [0, 1] : [0]); } },
  { name: "getDeviceInfo logged in", call: function (a, t, cb) {
      return a.getDeviceInfo(t, a.TOKEN_INFO_IS_LOGGED_IN, cb[0], cb[1]); },
    ok: function (v) { return v === true; } }
];

// The second token's state as the operations see it: "in", "out" and "back" once the page has
// seen the change through an enumeration, "pulling" and "inserting" meanwhile. epoch counts the
// changes: an operation whose epoch is still current when it answers saw one steady state.
var state = "in", epoch = 0;
function setState(s) { state = s; ++epoch; }

var counts = { queued: 0, answered: 0, ok: 0, notFound: 0, either: 0, secondBack: 0 };
var next = apis.map(function () { return 0; });  // per element: the index of the next answer
var queued = apis.map(function () { return 0; });

function fail(text) { throw new Error(text); }

function answer(e, op, isError, values) {
  var what = "element " + e + ", operation " + op.index + " (" + op.kind.name + " on token " + op.token +
             ", queued while " + op.state + ")";
  if (op.answered) fail(what + ": a second answer " + show(values));
  op.answered = true;
  if (op.index !== next[e]) fail(what + ": answered out of order, expected operation " + next[e]);
  ++next[e];
  ++counts.answered;
  var present = op.state === "in" || op.state === "back";
  var steady = op.epoch === epoch && (present || op.state === "out");
  // The first token is never touched; the second one is steady in or out, or in between.
  var mustSucceed = (!op.kind.devices && op.token === 0) || (steady && present);
  var mustFail = steady && !present && !op.kind.devices && op.token === 1;
  if (isError) {
    if (values.length !== 2 || typeof values[0] !== "number" || typeof values[1] !== "string")
      fail(what + ": error callback with " + show(values));
    if (mustSucceed) fail(what + ": failed with " + show(values));
    if (mustFail && show(values) !== show(kNotFound)) fail(what + ": expected " + show(kNotFound) + ", got " + show(values));
    if (mustFail) ++counts.notFound; else ++counts.either;
    return;
  }
  if (mustFail) fail(what + ": succeeded with " + show(values));
  if (values.length !== 1) fail(what + ": success callback with " + show(values));
  var v = values[0];
  var good = op.kind.devices ? (steady ? op.kind.ok(v, op.token, present)
                                       : show(v) === "[0,1]" || show(v) === "[0]")
                             : op.kind.ok(v, op.token);
  if (!good) fail(what + ": unexpected result " + show(v));
  if (mustSucceed) ++counts.ok; else ++counts.either;
  if (mustSucceed && op.token === 1 && op.state === "back") ++counts.secondBack;
}

// Queues `count` operations on each element, on the given tokens.
function queue(count, onTokens) {
  apis.forEach(function (a, e) {
    for (var i = 0; i < count; ++i) {
      var index = queued[e]++;
      var op = { index: index, kind: kKinds[(index * 7 + e) % kKinds.length],
                 token: onTokens[(index + e) % onTokens.length], state: state, epoch: epoch };
      var cb = [function (op, e) { return function () { answer(e, op, false, args(arguments)); }; }(op, e),
                function (op, e) { return function () { answer(e, op, true, args(arguments)); }; }(op, e)];
      op.kind.call(a, op.token, cb, index);
      ++counts.queued;
    }
  });
}

// Calls f once the answers reach `answered` (checked every few milliseconds).
function when(answered, f) {
  (function poll() {
    if (counts.answered >= answered) f(); else setTimeout(poll, 5);
  })();
}

function enumerateUntil(expected) {
  while (show(api.enumerateDevices()) !== show(expected)) {}
}

function phase(i) { return kPhases[i][1] * kElements; }

queue(kPhases[0][1], kPhases[0][2]);
// Pulled out while about half of the first operations wait.
when(phase(0) / 2, function () {
  setState("pulling");
  softtoken("remove --slot 1");
  enumerateUntil([0]);
  setState("out");
  queue(kPhases[1][1], kPhases[1][2]);
  when(phase(0) + phase(1), function () {
    // Put back while work on the first token waits.
    queue(kPhases[2][1], kPhases[2][2]);
    setState("inserting");
    softtoken("insert --slot 1");
    enumerateUntil([0, 1]);
    // The token came back logged out: each element logs in again.
    apis.forEach(function (a) { a.login(1, kPin); });
    setState("back");
    queue(kPhases[3][1], kPhases[3][2]);
    when(kElements * kOperations, finishSoak);
  });
});

function finishSoak() {
  eq(next, apis.map(function () { return kOperations; }), "answers per element");
  // The openssl tool verifies a raw signature of each token with the key's certificate.
  openssl("dgst -engine gost -md_gost94 -binary -out " + file("data.hash") + " " + workFile("data.bin", kData));
  [0, 1].forEach(function (t) {
    if (!rawSigned[t]) fail("no raw signature of token " + t);
    var octal = rawSigned[t].split(":").map(function (b) { return "\\" + parseInt(b, 16).toString(8); }).join("");
    tool("printf '" + octal + "' > " + file("sig" + t + ".bin"));
    openssl("x509 -engine gost -pubkey -noout -in " + file("user" + t + ".pem") + " -out " + file("pub" + t + ".pem"));
    var out = openssl("pkeyutl -verify -engine gost -pubin -inkey " + file("pub" + t + ".pem") + " -in " +
                      file("data.hash") + " -sigfile " + file("sig" + t + ".bin"));
    if (!/Signature Verified Successfully/.test(out)) fail("raw signature of token " + t + ": " + out);
  });
  if (counts.notFound === 0) fail("no operation saw the token out");
  if (counts.secondBack === 0) fail("no operation on the token once it was back");
  console.log("soak: " + show(counts));
  // Answers that came twice would come before these.
  var pending = kElements;
  apis.forEach(function (a) { afterCallbacks(a, function () { if (--pending === 0) done("soak"); }); });
}
