// What the scripting object and its error-code object publish: the version, the constants, the
// error codes, the member list, and the read-only rules.
var api = embed().object;

var kConstants = [
  ["CERT_CATEGORY_UNSPEC", 0], ["CERT_CATEGORY_USER", 1], ["CERT_CATEGORY_CA", 2], ["CERT_CATEGORY_OTHER", 3],
  ["TOKEN_TYPE_TESSALY", 4], ["TOKEN_TYPE_VEXIL_SIGNA", 1], ["TOKEN_TYPE_VEXIL_LUMO", 2],
  ["TOKEN_TYPE_VEXIL_DIALER", 3], ["TOKEN_TYPE_VEXIL_DIALER_2", 5], ["TOKEN_TYPE_UNKNOWN", 0],
  ["TOKEN_INFO_MODEL", 5], ["TOKEN_INFO_LABEL", 4], ["TOKEN_INFO_DEVICE_TYPE", 0], ["TOKEN_INFO_SERIAL", 6],
  ["TOKEN_INFO_IS_PIN_CACHED", 3], ["TOKEN_INFO_IS_LOGGED_IN", 2],
  ["DATA_FORMAT_BASE64", 0], ["DATA_FORMAT_RAW", 1], ["DATA_FORMAT_HEX", 2]
];
var kErrorCodes = [
  ["UNKNOWN_ERROR", 1], ["BAD_PARAMS", 2], ["NOT_ENOUGH_MEMORY", 102], ["DEVICE_NOT_FOUND", 3],
  ["TOKEN_INVALID", 113], ["CERTIFICATE_CATEGORY_BAD", 5], ["CERTIFICATE_EXISTS", 6],
  ["CERTIFICATE_NOT_FOUND", 111], ["CERTIFICATE_HASH_NOT_UNIQUE", 112], ["NO_CA_CERTIFICATES_FOUND", 13],
  ["PKCS11_LOAD_FAILED", 101], ["PIN_LENGTH_INVALID", 104], ["PIN_INCORRECT", 105], ["PIN_LOCKED", 106],
  ["USER_NOT_LOGGED_IN", 108], ["PIN_CHANGED", 8], ["SESSION_INVALID", 9], ["KEY_NOT_FOUND", 109],
  ["KEY_ID_NOT_UNIQUE", 110], ["KEY_LABEL_NOT_UNIQUE", 11], ["WRONG_KEY_TYPE", 114],
  ["BASE64_DECODE_FAILED", 1101], ["ASN1_ERROR", 1102], ["PEM_ERROR", 1103]
];
var kMethods = [
  "authenticate", "changePin", "cmsDecrypt", "cmsEncrypt", "createPkcs10", "deleteCertificate", "deleteKeyPair",
  "enumerateCertificates", "enumerateDevices", "enumerateKeys", "generateKeyPair", "getCertificate",
  "getDeviceInfo", "getDeviceLabel", "getDeviceModel", "getDeviceType", "getKeyByCertificate", "getKeyLabel",
  "getPublicKeyValue", "importCertificate", "login", "logout", "parseCertificate", "parseCertificateFromString",
  "rawSign", "removePin", "savePin", "setKeyLabel", "sign", "verify"
];
// Every scripting object's own members.
var kFrameworkMembers = ["getAttribute", "setAttribute", "toString", "valid", "value"];

function names(table) { return table.map(function (row) { return row[0]; }); }
// The plug-in object's members (Object.keys lists none of a plug-in object's).
function members(object) { return Object.getOwnPropertyNames(object).sort(); }

eq(api.version, "2.4.0.0", "version");
api.version = "9.9";
eq(api.version, "2.4.0.0", "a page write to version is ignored");
eq(api.valid, true, "valid");

kConstants.forEach(function (c) { eq(api[c[0]], c[1], c[0]); });
throws(function () { api.setAttribute("TOKEN_INFO_SERIAL", 7); }, "Cannot set read-only property TOKEN_INFO_SERIAL",
       "setAttribute of a constant");
eq(api.TOKEN_INFO_SERIAL, 6, "a refused setAttribute leaves the constant");

eq(members(api), kMethods.concat(["version", "errorCodes"], names(kConstants), kFrameworkMembers).sort(),
   "the scripting object's members");

var codes = api.errorCodes;
eq(codes === api.errorCodes, true, "errorCodes is the same object on every read");
kErrorCodes.forEach(function (c) { eq(codes[c[0]], c[1], "errorCodes." + c[0]); });
eq(members(codes), names(kErrorCodes).concat(kFrameworkMembers).sort(), "the error-code object's members");
eq(members(codes).filter(function (n) { return codes[n] === 12; }), [], "no name for code 12");
throws(function () { codes.setAttribute("PIN_INCORRECT", 1); }, "Cannot set read-only property PIN_INCORRECT",
       "setAttribute of an error code");

// A page's delete: every read-only member is refused and stays with its value; an attribute
// that the page added goes (so the delete does reach the object).
function refusedDelete(object, name, what) {
  throws(function () { delete object[name]; }, "The specified member does not exist: " + name, "delete " + what);
}
kConstants.forEach(function (c) {
  refusedDelete(api, c[0], c[0]);
  eq(api[c[0]], c[1], c[0] + " after its delete");
});
kErrorCodes.forEach(function (c) {
  refusedDelete(codes, c[0], "errorCodes." + c[0]);
  eq(codes[c[0]], c[1], "errorCodes." + c[0] + " after its delete");
});
refusedDelete(api, "version", "version");
eq(api.version, "2.4.0.0", "version after its delete");
refusedDelete(api, "errorCodes", "errorCodes");
eq(api.errorCodes === codes, true, "errorCodes after its delete");
eq(members(api), kMethods.concat(["version", "errorCodes"], names(kConstants), kFrameworkMembers).sort(),
   "the scripting object's members after the deletes");
eq(members(codes), names(kErrorCodes).concat(kFrameworkMembers).sort(), "the error-code object's members after the deletes");
api.pageNote = "note";
eq(api.pageNote, "note", "an attribute the page added");
delete api.pageNote;
eq([api.pageNote, members(api).indexOf("pageNote")], [undefined, -1], "an attribute the page added, deleted");

// What a page writes, on an element of its own. Both objects describe themselves with the
// framework's text. A plain assignment replaces a constant of that object alone, and
// setAttribute still refuses it; an attribute the page made with setAttribute takes a new value;
// one named like a method or a property leaves that member as it was, and the member list names
// it once.
var written = embed().object;
var kDescription = "<JSAPI-Auto Javascript Object>";
eq([written.toString(), written.value, written.errorCodes.toString(), written.errorCodes.value],
   [kDescription, kDescription, kDescription, kDescription], "the descriptions of both objects");
written.CERT_CATEGORY_USER = 9;
written.errorCodes.PIN_INCORRECT = 7;
eq([written.CERT_CATEGORY_USER, written.errorCodes.PIN_INCORRECT], [9, 7], "constants replaced by plain assignments");
eq([api.CERT_CATEGORY_USER, api.errorCodes.PIN_INCORRECT], [1, 105], "another element's constants");
throws(function () { written.setAttribute("CERT_CATEGORY_USER", 3); }, "Cannot set read-only property CERT_CATEGORY_USER",
       "setAttribute of a constant replaced by assignment");
written.setAttribute("pageValue", 1);
written.setAttribute("pageValue", 2);
eq([written.pageValue, written.getAttribute("pageValue")], [2, 2], "an attribute the page set twice");
written.setAttribute("sign", 1);
written.setAttribute("version", "9.9");
eq([typeof written.sign, written.version, written.getAttribute("sign")], ["function", "2.4.0.0", 1],
   "attributes named like a method and a property");
eq(members(written), kMethods.concat(["version", "errorCodes", "pageValue"], names(kConstants), kFrameworkMembers).sort(),
   "the member list with the page's attributes");

// A second element: its own error-code object, with the same values.
var other = embed().object;
eq(other.errorCodes === codes, false, "two elements have two error-code objects");
kErrorCodes.forEach(function (c) { eq(other.errorCodes[c[0]], c[1], "second errorCodes." + c[0]); });

done("registration");
