// Devices, login and PIN with two tokens (slot 0 "Vexil SIGNA" with a label, slot 1 of a model
// the system does not know, without label), each call synchronous and queued through the core.
var api = embed().object;
var kUnknownId = 4242;
var kOtherPin = "24681357";
var ids = api.enumerateDevices();
eq(ids, [0, 1], "the two tokens in slot order");
var signa = ids[0], other = ids[1];
var I = api;  // the TOKEN_INFO_ selectors
var notFound = { code: 3, message: "No device has been found" };
var wrongPin = { code: 105, message: "error:400000A0:PKCS11 library:PKCS11_login:PIN incorrect" };

function row(method, args, result, dflt) {
  return { method: method, args: args, result: result, dflt: dflt, payload: result === undefined ? [] : [result] };
}
function failing(method, args, dflt, failure) {
  return { method: method, args: args, dflt: dflt, code: failure.code, message: failure.message };
}
function done_(method, args) { return { method: method, args: args, result: undefined, payload: [], dflt: undefined, side: false }; }

steps(api, [
  function () {
    [
      row("enumerateDevices", [], [signa, other], []),
      row("getDeviceLabel", [signa], "Page token", ""),
      row("getDeviceLabel", [other], "", ""),
      row("getDeviceModel", [signa], "Vexil SIGNA", ""),
      row("getDeviceModel", [other], "Model X", ""),
      row("getDeviceType", [signa], api.TOKEN_TYPE_VEXIL_SIGNA, 0),
      row("getDeviceType", [other], api.TOKEN_TYPE_UNKNOWN, 0),
      row("getDeviceInfo", [signa, I.TOKEN_INFO_DEVICE_TYPE], 1, undefined),
      row("getDeviceInfo", [other, I.TOKEN_INFO_DEVICE_TYPE], 0, undefined),
      row("getDeviceInfo", [signa, I.TOKEN_INFO_LABEL], "Page token", undefined),
      row("getDeviceInfo", [other, I.TOKEN_INFO_MODEL], "Model X", undefined),
      row("getDeviceInfo", [signa, I.TOKEN_INFO_SERIAL], "81985529216486895", undefined),
      row("getDeviceInfo", [other, I.TOKEN_INFO_SERIAL], "0000000171", undefined),
      row("getDeviceInfo", [signa, I.TOKEN_INFO_IS_LOGGED_IN], false, undefined),
      row("getDeviceInfo", [signa, I.TOKEN_INFO_IS_PIN_CACHED], false, undefined),
      row("removePin", [signa], false, false),
      row("logout", [kUnknownId], undefined, undefined),
      failing("getDeviceInfo", [kUnknownId, 9], undefined, { code: 2, message: "Bad parameters" }),
      failing("getDeviceInfo", [signa, 1], undefined, { code: 2, message: "Bad parameters" }),
      failing("getDeviceInfo", [kUnknownId, I.TOKEN_INFO_DEVICE_TYPE], undefined, notFound),
      failing("login", [signa, "87654321"], undefined, wrongPin),
      failing("changePin", [other, "87654321", kOtherPin, null], undefined, wrongPin),
      failing("savePin", [signa], undefined, { code: 108, message: "User login required to perform an operation" })
    ].forEach(function (r) { checkCall(api, r); });
  },
  // Login, logout, savePin, removePin and changePin, each once synchronous and once queued. A
  // step makes its synchronous change first and checks it; a queued change comes last, and the
  // next step checks it.
  function () {
    eq(api.login(signa, kPin), undefined, "login, synchronous");
    checkCall(api, row("getDeviceInfo", [signa, I.TOKEN_INFO_IS_LOGGED_IN], true, undefined));
  },
  function () {
    eq(api.savePin(signa), undefined, "savePin, synchronous");
    checkCall(api, row("getDeviceInfo", [signa, I.TOKEN_INFO_IS_PIN_CACHED], true, undefined));
  },
  function () {
    eq(api.removePin(signa), true, "removePin of a cached PIN, synchronous");
    checkCall(api, row("getDeviceInfo", [signa, I.TOKEN_INFO_IS_PIN_CACHED], false, undefined));
    // removePin forgot the page's login.
    checkCall(api, row("getDeviceInfo", [signa, I.TOKEN_INFO_IS_LOGGED_IN], false, undefined));
    checkCall(api, done_("login", [signa, kPin]));
  },
  function () {
    checkCall(api, row("getDeviceInfo", [signa, I.TOKEN_INFO_IS_LOGGED_IN], true, undefined));
    checkCall(api, done_("savePin", [signa]));
  },
  function () {
    checkCall(api, row("getDeviceInfo", [signa, I.TOKEN_INFO_IS_PIN_CACHED], true, undefined));
    checkCall(api, { method: "removePin", args: [signa], result: true, dflt: false, side: false });
  },
  function () {
    checkCall(api, row("getDeviceInfo", [signa, I.TOKEN_INFO_IS_PIN_CACHED], false, undefined));
    api.login(signa, kPin);
    eq(api.logout(signa), undefined, "logout, synchronous");
    checkCall(api, row("getDeviceInfo", [signa, I.TOKEN_INFO_IS_LOGGED_IN], false, undefined));
  },
  function () {
    api.login(signa, kPin);
    checkCall(api, done_("logout", [signa]));
  },
  function () {
    checkCall(api, row("getDeviceInfo", [signa, I.TOKEN_INFO_IS_LOGGED_IN], false, undefined));
    // changePin needs no login; the options are not read.
    eq(api.changePin(other, kPin, "13572468", {}), undefined, "changePin, synchronous");
    checkCall(api, done_("changePin", [other, "13572468", kOtherPin, null]));
  },
  function () {
    checkCall(api, failing("login", [other, kPin], undefined, wrongPin));
    api.login(other, kOtherPin);
    checkCall(api, row("getDeviceInfo", [other, I.TOKEN_INFO_IS_LOGGED_IN], true, undefined));
    console.log("peer: pin " + other + " " + kOtherPin + " " + kPin);
    // Pulled out: the next enumeration drops its id.
    console.log("peer: remove " + other);
    (function wait() {
      if (api.enumerateDevices().length !== 1) return setTimeout(wait, 20);
      checkCall(api, row("enumerateDevices", [], [signa], []));
      checkCall(api, failing("getDeviceLabel", [other], "", notFound));
      checkCall(api, row("getDeviceLabel", [signa], "Page token", ""));
      afterCallbacks(api, function () { done("devices"); });
    })();
  }
]);
