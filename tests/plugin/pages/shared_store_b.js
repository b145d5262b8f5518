// A short page of the shared store test (shared_store_test.sh), run again and again while
// the long page works on the same token in another process: a wrong PIN then the right
// one, a key pair made, labelled and deleted, and 50 key listings. Every call but the
// wrong PIN must succeed; the page prints "B: done" then.
var api = embed().object;
var id = api.enumerateDevices()[0];
var failed = [];
function failure(what) { return function (code, message) { failed.push(what + " " + show([code, message])); end(); }; }
throws(function () { api.login(id, "00000000"); }, "105", "a wrong PIN");
api.login(id, kPin);
var pending = 2;
function end() {
  if (--pending > 0) return;
  failed.forEach(function (f) { console.log("B failed: " + f); });
  if (failed.length) return finish(1);
  done("B");
}
api.generateKeyPair(id, "B", "other", {}, function (keyId) {
  api.setKeyLabel(id, keyId, "other key", function () {
    api.deleteKeyPair(id, keyId, end, failure("deleteKeyPair"));
  }, failure("setKeyLabel"));
}, failure("generateKeyPair"));
var listed = 0;
(function list() {
  api.enumerateKeys(id, "", function () { if (++listed < 50) list(); else end(); }, failure("enumerateKeys"));
})();
