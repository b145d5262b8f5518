// Removing an element that has queued work: the removal returns once that work has run on the
// token, none of its callbacks reaches the page afterwards, and another element's queued calls
// still get theirs. Also when the page removes the element in one of its own callbacks.
// The first element, which brought the process-wide objects up, is the one removed first.
var gone = embed(), api = gone.object;
var keep = embed().object;
var ids = keep.enumerateDevices();
var t0 = ids[0], t1 = ids[1];
keep.login(t0, kPin);
keep.login(t1, kPin);

// Queued work of an element about to go: key pairs with a marker, a certificate, and a call
// that fails; none of their callbacks may come.
api.login(t0, kPin);
for (var i = 0; i < 3; ++i)
  api.generateKeyPair(t0, "A", "gone", {}, never("generateKeyPair of the removed element"),
                      never("generateKeyPair of the removed element, error"));
api.importCertificate(t0, kCerts.ca, api.CERT_CATEGORY_CA, never("importCertificate of the removed element"),
                      never("importCertificate of the removed element, error"));
api.enumerateKeys(t1, "", never("enumerateKeys of the removed element"),
                  never("enumerateKeys of the removed element, error"));
// The other element's queued call, behind the removed one's on the shared lock.
var kept;
keep.generateKeyPair(t1, "A", "kept", {}, expectCallback("the other element's key", function (k) { kept = k; }),
                     never("the other element's key, error"));
gone.remove();
var goneKeys = keep.enumerateKeys(t0, "gone");
eq(goneKeys.length, 3, "the removed element's keys are on the token when the removal returns");
eq(keep.enumerateCertificates(t0, keep.CERT_CATEGORY_CA).length, 1, "its certificate too");
goneKeys.forEach(function (k) { console.log("peer: key " + t0 + " " + k); });
console.log("peer: certs " + t0 + " 1");

// Removed in its own first callback, while its later calls are queued or their callbacks
// already posted.
var inside = embed();
inside.object.login(t1, kPin);
inside.object.getDeviceLabel(t1, expectCallback("the first callback", function (label) {
  eq(label, "", "the label of t1");
  inside.remove();
  eq(keep.enumerateKeys(t1, "inside").length, 2, "the calls queued behind the callback ran");
  // A callback either removed element could still have posted would run before these.
  afterCallbacks(keep, function () {
    setTimeout(function () {
      eq(keep.enumerateKeys(t1, "kept"), [kept], "the other element's key");
      console.log("peer: key " + t1 + " " + kept);
      done("removal");
    }, 0);
  });
}), never("getDeviceLabel, error"));
for (var j = 0; j < 2; ++j)
  inside.object.generateKeyPair(t1, "A", "inside", {}, never("a call queued behind the removing callback"),
                                never("a call queued behind the removing callback, error"));
