// Page lists of any length. A list longer than the conversions take is refused before any of its
// elements is read, wherever it stands (a method's argument, an extension's values, verify's CA
// option), synchronously and queued, with the framework's conversion error; so is a length that
// no memory could hold. A short list is read, each element once.
var api = embed().object;
var kUnknownId = 4242;  // the core answers 3 for it, after the conversions
var kBound = 65536;
var kNoList = "Could not convert from FB::JSObjectPtr to FB::VariantList";

// A read past the bound ends the run at once (an uncaught page error) rather than going on
// through a length without end.
function pastTheBound() { throw new Error("an element read past the bound"); }

// A page list of the given length whose every element is `element`; its reads other than
// "length" are counted in reads.n.
function countedList(length, element, reads) {
  return new Proxy({}, { get: function (target, key) {
    if (key === "length") return length;
    if (++reads.n > kBound) pastTheBound();
    return element;
  } });
}

// An array of 2^32 - 1 elements, its first one a getter counted in reads.n (the getters are not
// enumerable, so that only a conversion to a list reads them).
function hugeArray(element, reads) {
  var array = [];
  array.length = 4294967295;
  Object.defineProperty(array, "0", { get: function () { reads.n++; return element; } });
  Object.defineProperty(array, String(kBound), { get: pastTheBound });
  return array;
}

// Where a list stands: call(list, callbacks) makes the call with it, element is what a list there
// holds. A method's argument is converted before the call is queued: its refusal is the
// framework's argument message in both forms, and no callback runs. A list inside an options or
// extensions object is converted by the method: "1" synchronously, code 2 and the conversion's
// message through the error callback of a queued call.
var kPlaces = [
  { what: "createPkcs10's subject", element: {}, argument: 3,
    call: function (list, callbacks) {
      return api.createPkcs10.apply(api, [kUnknownId, "01", list, {}, false].concat(callbacks));
    } },
  { what: "createPkcs10's keyUsage", element: "digitalSignature",
    call: function (list, callbacks) {
      return api.createPkcs10.apply(api, [kUnknownId, "01", [], { keyUsage: list }, false].concat(callbacks));
    } },
  { what: "verify's CA", element: "x",
    call: function (list, callbacks) { return api.verify.apply(api, [kUnknownId, "x", { CA: list }].concat(callbacks)); } }
];

var kTooLong = [
  { what: "a list one above the bound", make: function (element, reads) { return countedList(kBound + 1, element, reads); } },
  { what: "a list of 2^32 - 1", make: function (element, reads) { return countedList(4294967295, element, reads); } },
  { what: "an array of 2^32 - 1", make: hugeArray }
];

kPlaces.forEach(function (place) {
  var reads = { n: 0 };
  throws(function () { place.call(countedList(3, place.element, reads), []); }, "3", place.what + ", three elements");
  eq(reads.n, 3, place.what + ", three elements: the elements read");

  kTooLong.forEach(function (size) {
    var what = place.what + ", " + size.what;
    var reads = { n: 0 };
    var list = size.make(place.element, reads);
    if (place.argument) {
      var message = "Invalid argument conversion from FB::JSObjectPtr to FB::VariantList at index " + place.argument;
      throws(function () { place.call(list, []); }, message, what + ", synchronous");
      throws(function () { place.call(list, [never(what + ", success"), never(what + ", error")]); }, message,
             what + ", queued");
    } else {
      throws(function () { place.call(list, []); }, "1", what + ", synchronous");
      place.call(list, [never(what + ", queued success"), expectCallback(what + ", queued", function () {
        eq(args(arguments), [2, kNoList], what + ", queued error callback");
      })]);
    }
    eq(reads.n, 0, what + ": elements read");
  });
});

afterCallbacks(api, function () { done("lists"); });
