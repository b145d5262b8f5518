// The PIN cache from one run to the next: a PIN saved in one process logs its token in by itself
// in the next, for every operation and without the page's login, until the page removes it.
var api = embed().object;
var ids = api.enumerateDevices();
var t0 = ids[0], t1 = ids[1];
var notLoggedIn = { code: 108, message: "User login required to perform an operation" };

function state(id, what) {
  eq([api.getDeviceInfo(id, api.TOKEN_INFO_IS_PIN_CACHED), api.getDeviceInfo(id, api.TOKEN_INFO_IS_LOGGED_IN)],
     what, "[cached, logged in] of " + id);
}
function keys(id) { checkCall(api, { method: "enumerateKeys", args: [id, ""], result: [], dflt: [] }); }
function refused(id) {
  checkCall(api, { method: "enumerateKeys", args: [id, ""], dflt: [], code: notLoggedIn.code, message: notLoggedIn.message });
}

if (kRun === 1) {
  state(t0, [false, false]);
  api.login(t0, kPin);
  api.savePin(t0);
  state(t0, [true, true]);
  console.log("peer: cached 1");
  console.log("peer: again");
  done("pincache");
} else if (kRun === 2) {
  steps(api, [
    function () {
      state(t0, [true, true]);
      state(t1, [false, false]);
      keys(t0);
      refused(t1);
    },
    function () {
      eq(api.removePin(t0), true, "removePin of the PIN the first run saved");
      state(t0, [false, false]);
      refused(t0);
      console.log("peer: cached 0");
      console.log("peer: again");
      afterCallbacks(api, function () { done("pincache"); });
    }
  ]);
} else {
  state(t0, [false, false]);
  refused(t0);
  afterCallbacks(api, function () { done("pincache"); });
}
