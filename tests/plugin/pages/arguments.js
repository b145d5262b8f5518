// The argument rules of every method: counts, conversions and the optional callbacks. A
// refused call raises the framework's message, calls no callback and queues nothing.
var api = embed().object;
var id = api.enumerateDevices()[0];
var kUnknownId = 4242;
var f = never("success callback of a refused call"), g = never("error callback of a refused call");

var refused = [
  ["getDeviceLabel", [], "Error: Argument 1is not optional."],
  ["getDeviceLabel", [id, f, g, f], "Too many arguments, expected 3."],
  ["enumerateDevices", [f, g, f], "Too many arguments, expected 2."],
  ["getDeviceLabel", ["abc", f, g], "Invalid argument conversion from std::string to unsigned long at index 1"],
  ["getDeviceLabel", [-1], "Invalid argument conversion from int to unsigned long at index 1"],
  ["getDeviceLabel", [id, 5, g], "Invalid argument conversion from int to FB::JSObjectPtr at index 2"],
  ["getDeviceLabel", [id, f, "g"], "Invalid argument conversion from std::string to FB::JSObjectPtr at index 3"],
  ["getDeviceLabel", ["abc", f, g, f], "Invalid argument conversion from std::string to unsigned long at index 1"],
  ["getDeviceInfo", [id], "Error: Argument 2is not optional."],
  ["login", [id, null, f, g], "Invalid argument conversion from FB::FBNull to std::string at index 2"],
  ["login", [id, undefined, f, g], "Invalid argument conversion from FB::FBVoid to std::string at index 2"],
  ["login", [id, {}, f, g], "Invalid argument conversion from FB::JSObjectPtr to std::string at index 2"],
  ["changePin", [id, kPin, kPin], "Error: Argument 4is not optional."],
  ["changePin", [id, kPin, kPin, "options", f, g], "Invalid argument conversion from std::string to FB::VariantMap at index 4"],
  ["sign", [id, "", "data", true, 5, f, g], "Invalid argument conversion from int to FB::VariantMap at index 5"],
  ["createPkcs10", [id, "", "CN", {}, true, f, g], "Invalid argument conversion from std::string to FB::VariantList at index 3"],
  ["createPkcs10", [id, "", {}, {}, true, f, g], "Invalid argument conversion from FB::JSObjectPtr to FB::VariantList at index 3"],
  ["generateKeyPair", [id, "A"], "Error: Argument 3is not optional."],
  ["generateKeyPair", [id, "A", "", {}, f, g, f], "Too many arguments, expected 6."],
  ["enumerateCertificates", [id, "user"], "Invalid argument conversion from std::string to unsigned long at index 2"]
];
refused.forEach(function (row) {
  throws(function () { api[row[0]].apply(api, row[1]); }, row[2], row[0] + "(" + show(row[1]).slice(1, -1) + ")");
});

// A page object whose length is a boolean is no list: true does not count as a length of 1.
throws(function () { api.createPkcs10(id, "", { length: true, 0: { rdn: "CN", value: "x" } }, {}, true); },
       "Invalid argument conversion from FB::JSObjectPtr to FB::VariantList at index 3", "a list whose length is true");

// Accepted: the call reaches the method, which answers with a code of its own.
var accepted = [
  ["changePin", [kUnknownId, kPin, kPin, null]],
  ["changePin", [kUnknownId, kPin, kPin, undefined]],
  ["generateKeyPair", [kUnknownId, "A", ""]],
  ["sign", [kUnknownId, "", "data", "yes", null]],
  ["createPkcs10", [kUnknownId, "", null, undefined, 0]]
];
accepted.forEach(function (row) {
  throws(function () { api[row[0]].apply(api, row[1]); }, /^[0-9]+$/, row[0] + "(" + show(row[1]).slice(1, -1) + ")");
});
eq(api.getDeviceLabel("" + id), "Page token", "a numeric text as device id");

// Callbacks: absent, null and undefined count as absent; without both the call is synchronous.
eq(api.login(id, kPin, never("success callback alone")), undefined, "login with a success callback alone");
eq(api.getDeviceInfo(id, api.TOKEN_INFO_IS_LOGGED_IN), true, "it ran at once");
api.logout(id);
api.login(id, kPin, never("success callback with an undefined error callback"), undefined);
eq(api.getDeviceInfo(id, api.TOKEN_INFO_IS_LOGGED_IN), true, "an undefined error callback: synchronous");
api.logout(id);
throws(function () { api.login(id, "wrong", null, never("error callback of a synchronous login")); }, "105",
       "a wrong PIN, synchronously with an error callback");
eq(api.login(id, "wrong", never("success of a wrong PIN"), expectCallback("queued wrong PIN", function () {
  eq(args(arguments), [105, "error:400000A0:PKCS11 library:PKCS11_login:PIN incorrect"], "queued wrong PIN");
})), undefined, "a queued login returns at once");
eq(api.getDeviceInfo(id, api.TOKEN_INFO_IS_LOGGED_IN), false, "a wrong PIN leaves the device logged out");
api.login(id, kPin, expectCallback("queued login", function () {
  eq(args(arguments), [], "a method without a result calls back without arguments");
}), never("queued login error"));

afterCallbacks(api, function () {
  eq(api.getDeviceInfo(id, api.TOKEN_INFO_IS_LOGGED_IN), true, "logged in by the queued login");
  done("arguments");
});
