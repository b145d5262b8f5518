// The long page of the shared store test (shared_store_test.sh): kCycles queued key pair
// generations on the first token, each success queueing the deletion of its pair, while
// other processes use the same token. Every call must succeed.
var api = embed().object;
var id = api.enumerateDevices()[0];
api.login(id, kPin);
var answered = 0, failed = [];
// One answer of the 2 * kCycles calls; `what` names a failed one.
function settle(what, code, message) {
  if (what) failed.push(what + " " + show([code, message]));
  if (++answered < 2 * kCycles) return;
  failed.slice(0, 10).forEach(function (f) { console.log("A failed: " + f); });
  console.log("A: " + kCycles + " cycles, " + failed.length + " failed calls");
  finish(failed.length ? 1 : 0);
}
for (var i = 0; i < kCycles; ++i) {
  api.generateKeyPair(id, "A", "soakq", {}, function (keyId) {
    settle("");
    api.deleteKeyPair(id, keyId, function () { settle(""); },
                      function (code, message) { settle("deleteKeyPair " + keyId, code, message); });
  }, function (code, message) {
    settle("generateKeyPair", code, message);
    settle("");  // no deletion follows
  });
}
