// Two elements of the plug-in in one page: one set of devices and one PIN cache behind both, a
// login of each element's own, and a worker each whose queued calls run side by side on the
// shared tokens.
var a = embed().object, b = embed().object;
var ids = a.enumerateDevices();
eq(b.enumerateDevices(), ids, "both elements see the same devices");
var t0 = ids[0], t1 = ids[1];
var I = a;  // the TOKEN_INFO_ selectors

function info(api, id, selector) { return api.getDeviceInfo(id, selector); }
function refused(api, id, what) { throws(function () { api.enumerateKeys(id, ""); }, "108", what); }
function usable(api, id, what) { eq(api.enumerateKeys(id, "none"), [], what); }

// f runs once every callback posted so far for both elements has run.
function afterBoth(f) { afterCallbacks(a, function () { afterCallbacks(b, f); }); }

// Each element's own login, on one token and on two.
a.login(t0, kPin);
eq(info(a, t0, I.TOKEN_INFO_IS_LOGGED_IN), true, "a logged in to t0");
refused(b, t0, "b has not logged in to t0");
// b's lookup logged the token out; a's next one logs it in again with the PIN it keeps.
eq(info(b, t0, I.TOKEN_INFO_IS_LOGGED_IN), false, "t0 through b");
usable(a, t0, "a after b's lookup of t0");
eq(info(a, t0, I.TOKEN_INFO_IS_LOGGED_IN), true, "t0 through a again");
b.login(t1, kPin);
usable(b, t1, "b on t1");
refused(a, t1, "a has not logged in to t1");
usable(b, t1, "b on t1 after a's lookup");
// b's enumeration rebuilds the shared devices; a's login carries over by token serial number.
b.enumerateDevices();
usable(a, t0, "a on t0 after b's enumeration");
a.logout(t0);
usable(b, t1, "a's logout leaves b's login");
a.login(t0, kPin);

// The PIN cache is the process's: a PIN that a saves is cached for b, whose lookups then leave
// the token logged in.
a.savePin(t0);
eq(info(b, t0, I.TOKEN_INFO_IS_PIN_CACHED), true, "a's saved PIN through b");
usable(b, t0, "b on a cached t0 without a login of its own");
eq(b.removePin(t0), true, "b removes the PIN a saved");
eq(info(a, t0, I.TOKEN_INFO_IS_PIN_CACHED), false, "the removal through a");
refused(b, t0, "b without the cached PIN");
usable(a, t0, "a keeps its own login");

// Queued calls on both workers, the ones of b looking t0 up without a login, which logs the
// token out between a's calls: every call of each element succeeds, and its callbacks arrive
// in queuing order with results from its own element's tokens.
var kCalls = 4;
var seen = { a: [], b: [] }, made = { a: [], b: [] };
function queued(name, i, check) {
  return expectCallback(name + " call " + i, function () {
    seen[name].push(i);
    check.apply(null, args(arguments));
  });
}
for (var i = 0; i < kCalls; ++i) {
  a.generateKeyPair(t0, "A", "fromA", {}, queued("a", 2 * i, function (key) { made.a.push(key); }),
                    never("a's key generation failed"));
  a.enumerateKeys(t0, "fromA", queued("a", 2 * i + 1, function (keys) { eq(keys.length, made.a.length, "a's keys so far"); }),
                  never("a's enumeration failed"));
  b.getDeviceInfo(t0, I.TOKEN_INFO_IS_LOGGED_IN, queued("b", 2 * i, function (v) { eq(v, false, "t0 through b, queued"); }),
                  never("b's device information failed"));
  b.generateKeyPair(t1, "A", "fromB", {}, queued("b", 2 * i + 1, function (key) { made.b.push(key); }),
                    never("b's key generation failed"));
}
afterBoth(function () {
  var order = [];
  for (var i = 0; i < 2 * kCalls; ++i) order.push(i);
  eq(seen.a, order, "a's callbacks in queuing order");
  eq(seen.b, order, "b's callbacks in queuing order");
  eq(a.enumerateKeys(t0, "fromA").sort(), made.a.slice().sort(), "a's keys on t0");
  eq(b.enumerateKeys(t1, "fromB").sort(), made.b.slice().sort(), "b's keys on t1");
  eq(a.enumerateKeys(t0, "fromB"), [], "none of b's keys on t0");
  made.a.forEach(function (k) { console.log("peer: key " + t0 + " " + k); });
  made.b.forEach(function (k) { console.log("peer: key " + t1 + " " + k); });
  done("elements");
});
