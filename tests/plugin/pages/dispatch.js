// The dispatch of all thirty methods: synchronous, synchronous with an error callback alone,
// and queued; the default results; what each kind of failure gives the page; callbacks in
// posting order; page values copied before a call is queued; calls after the element went.
var element = embed();
var api = element.object;
var id = api.enumerateDevices()[0];
var kUnknownId = 4242;
var kHandle = "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33";

var notFound = { code: 3, message: "No device has been found" };

// method, its arguments with an unknown device, the default result of a queued call, and how the
// call fails. The other two methods, enumerateDevices and logout, do not fail so: below.
var kMethods = [
  ["authenticate", [kUnknownId, kHandle, "challenge"], "", notFound],
  ["changePin", [kUnknownId, kPin, kPin, {}], undefined, notFound],
  ["cmsDecrypt", [kUnknownId, "01:02", "MIIB", {}], "", notFound],
  ["cmsEncrypt", [kUnknownId, "", "-----BEGIN CERTIFICATE-----", "data", {}], "", notFound],
  ["createPkcs10", [kUnknownId, "01:02", [{ rdn: "CN", value: "Ivan" }], {}, true], "", notFound],
  ["deleteCertificate", [kUnknownId, kHandle], undefined, notFound],
  ["deleteKeyPair", [kUnknownId, "01:02"], undefined, notFound],
  ["enumerateCertificates", [kUnknownId, 1], [], notFound],
  ["enumerateKeys", [kUnknownId, ""], [], notFound],
  ["generateKeyPair", [kUnknownId, "A", "", {}], "", notFound],
  ["getCertificate", [kUnknownId, kHandle], "", notFound],
  ["getDeviceInfo", [kUnknownId, 0], undefined, notFound],
  ["getDeviceLabel", [kUnknownId], "", notFound],
  ["getDeviceModel", [kUnknownId], "", notFound],
  ["getDeviceType", [kUnknownId], 0, notFound],
  ["getKeyByCertificate", [kUnknownId, kHandle], "", notFound],
  ["getKeyLabel", [kUnknownId, "01:02"], "", notFound],
  ["getPublicKeyValue", [kUnknownId, "01:02", {}], "", notFound],
  ["importCertificate", [kUnknownId, "-----BEGIN CERTIFICATE-----", 1], "", notFound],
  ["login", [kUnknownId, kPin], undefined, notFound],
  ["parseCertificate", [kUnknownId, kHandle], {}, notFound],
  ["parseCertificateFromString", ["not a certificate"], {}, { code: 1103, message: "error:0480006C:PEM routines::no start line" }],
  ["rawSign", [kUnknownId, "01:02", "00:01", {}], "", notFound],
  ["removePin", [kUnknownId], false, notFound],
  ["savePin", [kUnknownId], undefined, notFound],
  ["setKeyLabel", [kUnknownId, "01:02", "label"], undefined, notFound],
  ["sign", [kUnknownId, kHandle, "data", false, {}], "", notFound],
  ["verify", [kUnknownId, "MIIB", {}], false, notFound]
];
kMethods.forEach(function (m) {
  checkCall(api, { method: m[0], args: m[1], dflt: m[2], code: m[3].code, message: m[3].message,
                   standard: m[3].standard });
});

// The two methods that need no device, and a few answers of the token, by result type.
var kSerial = "81985529216486895";  // 0123456789ABCDEF in decimal
var kAnswers = [
  { method: "enumerateDevices", args: [], result: [id], dflt: [] },
  { method: "logout", args: [kUnknownId], result: undefined, payload: [], dflt: undefined },
  { method: "getDeviceLabel", args: [id], result: "Page token", dflt: "" },
  { method: "getDeviceType", args: [id], result: api.TOKEN_TYPE_VEXIL_SIGNA, dflt: 0 },
  { method: "getDeviceInfo", args: [id, api.TOKEN_INFO_SERIAL], result: kSerial, dflt: undefined },
  { method: "getDeviceInfo", args: [id, api.TOKEN_INFO_IS_LOGGED_IN], result: false, dflt: undefined },
  { method: "removePin", args: [id], result: false, dflt: false },
  { method: "getDeviceInfo", args: [kUnknownId, 7], code: 2, message: "Bad parameters", dflt: undefined }
];
kAnswers.forEach(function (row) { checkCall(api, row); });

// Queued callbacks come in the order the calls were queued, each after its call returned.
var order = [];
function note(tag) { return function () { order.push(tag + " " + show(args(arguments))); }; }
api.getDeviceLabel(id, note("label"), note("label failed"));
api.getDeviceLabel(kUnknownId, note("unknown"), note("unknown failed"));
api.removePin(id, note("removePin"), note("removePin failed"));
api.sign(kUnknownId, kHandle, "data", false, {}, note("sign"), note("sign failed"));
api.getDeviceInfo(id, 99, note("info"), note("info failed"));
api.enumerateDevices(note("devices"), note("devices failed"));
eq(order, [], "no callback runs before its call has returned");

// A page value nested in an argument is read during the call, on the main thread; the queued
// work reads only its copy.
var reads = 0;
var inner = {};
Object.defineProperty(inner, "value", { enumerable: true, get: function () { ++reads; return "x"; } });
api.changePin(kUnknownId, kPin, kPin, { nested: [inner] }, never("changePin with nested options"),
              expectCallback("changePin with nested options", function (code) {
                eq(code, 3, "changePin with nested options");
                eq(reads, 1, "the queued work did not read the page value");
              }));
eq(reads, 1, "the nested page value was read before the call returned");
// One that cannot be copied fails before anything is queued.
var loop = { name: "loop" };
loop.self = [loop];
eq(api.changePin(kUnknownId, kPin, kPin, loop, never("changePin with a looped value"),
                 expectCallback("changePin with a looped value", function (code, text) {
                   eq(code, 1, "a looped value: code");
                   if (!/cannot be copied$/.test(text)) throw new Error("a looped value: message " + show(text));
                 })), undefined, "a looped value: the default");
throws(function () { api.changePin(kUnknownId, kPin, kPin, loop); }, "3", "a looped value, synchronously");

afterCallbacks(api, function () {
  eq(order, ["label [\"Page token\"]", "unknown failed [3,\"No device has been found\"]", "removePin [false]",
             "sign failed [3,\"No device has been found\"]", "info failed [2,\"Bad parameters\"]",
             "devices [[" + id + "]]"], "callbacks in posting order");
  afterRemoval();
});

// After the element went: every method fails as "The plugin is invalid", which is a standard
// exception.
function afterRemoval() {
  element.remove();
  kMethods.forEach(function (m) {
    checkCall(api, { method: m[0], args: m[1], dflt: m[2], code: 1, message: "The plugin is invalid",
                     standard: true });
  });
  [["enumerateDevices", [], []], ["logout", [id], undefined]].forEach(function (m) {
    checkCall(api, { method: m[0], args: m[1], dflt: m[2], code: 1, message: "The plugin is invalid",
                     standard: true });
  });
  setTimeout(function () { done("dispatch"); }, 100);
}
