// Synchronous calls: values both ways, arrays and objects, exceptions and their texts,
// properties, attributes and the framework's own members.
function check(cond, what) { if (!cond) throw new Error("check failed: " + what); }
function eq(actual, expected, what) {
  if (actual !== expected) throw new Error(what + ": expected " + JSON.stringify(expected) + ", got " + JSON.stringify(actual));
}
function throws(f, text, what) {
  try { f(); } catch (e) { eq(e.message, text, what); return; }
  throw new Error(what + ": no exception");
}

var el = document.embed("application/x-vexil-test", { mode: "test" });
var api = el.object;
check(el.object === api, "the element keeps its scripting object");

// Numbers, texts and booleans, converted by the method's parameter types.
eq(api.add(2, 3), 5, "add");
eq(api.add("40", 2), 42, "numeric text");
eq(api.add(-2, 1), -1, "negative");
eq(api.concat("a", 1), "a1", "number to text");
eq(api.concat(true, 2.5), "true2.5", "bool and double to text");
eq(api.negate("yes"), false, "text to bool");
eq(api.negate(0), true, "number to bool");
eq(api.half(5), 2.5, "double");

// Arrays and objects in, arrays and objects out.
eq(api.sum([1, 2, "3"]), 6, "array to list");
eq(api.keys({ b: 2, a: "x" }).join(","), "a=x,b=2", "object to map");
eq(api.keys(null).length, 0, "null to map");
var n = api.numbers();
check(Array.isArray(n), "vector becomes an array");
eq(n.join(","), "1,2,4294967295", "numbers");
var r = api.record();
eq(Object.keys(r).join(","), "list,name,nested", "map keys in ascending order");
check(Array.isArray(r.list), "nested list is an array");
eq(r.list[1], "two", "nested list element");
eq(r.list[2], true, "nested bool");
eq(r.nested.flag, false, "nested map");
eq(r.nested.ratio, 0.25, "nested double");

// Values round trip unchanged.
var o = { k: 1 };
check(api.echo(o) === o, "a page object comes back as itself");
var f = function () {};
check(api.echo(f) === f, "a function comes back as itself");
eq(api.echo(null), null, "null");
eq(api.echo(undefined), undefined, "undefined");
eq(api.echo(), undefined, "missing variant argument");
eq(api.echo("t\u00e9xt"), "t\u00e9xt", "text");
eq(api.echo(1.5), 1.5, "double");
eq(api.byteLength("\u00e9\u0416"), 4, "UTF-8 to the plug-in");
eq(api.byteLength("\ud83d\ude00"), 4, "a character beyond U+FFFF is one UTF-8 sequence");
eq(api.concat("\ud83d\ude00", "!"), "\ud83d\ude00!", "and comes back as the same text");
// A surrogate without its pair reaches the plug-in as U+FFFD (EF BF BD), as a browser sends it.
[["\ud800", "\ufffd"], ["a\udbffb", "a\ufffdb"], ["\udc00\ud83d\ude00", "\ufffd\ud83d\ude00"],
 ["\ud83d\ud83d\ude00", "\ufffd\ud83d\ude00"], ["\ude00\ud83d", "\ufffd\ufffd"]
].forEach(function (row) {
  eq(api.concat(row[0], ""), row[1], "the lone surrogate in " + JSON.stringify(row[0]));
});
eq(api.byteLength("\ud800\udfff\udfff"), 7, "a pair and a lone low surrogate: four bytes and three");
// Bytes from the plug-in that are no UTF-8 reach the page as a browser's decoder gives them.
[["61c3a962", "a\u00e9b"], ["e282ac", "\u20ac"], ["f09f9880", "\ud83d\ude00"], ["f48fbfbf", "\udbff\udfff"],
 ["6180ff62", "a\ufffd\ufffdb"], ["c0af", "\ufffd\ufffd"], ["e0809f", "\ufffd\ufffd\ufffd"],
 ["eda080", "\ufffd\ufffd\ufffd"], ["f4908080", "\ufffd\ufffd\ufffd\ufffd"], ["e282", "\ufffd"],
 ["e28261", "\ufffda"], ["f09f98", "\ufffd"], ["c3", "\ufffd"], ["f8888080", "\ufffd\ufffd\ufffd\ufffd"]
].forEach(function (row) { eq(api.bytes(row[0]), row[1], "the bytes " + row[0]); });
eq(api.echo(2147483648), 2147483648, "beyond int32");
eq(api.echo(-7), -7, "int");
eq(api.echo(true), true, "bool");
check(api.echo(api) === api, "the scripting object comes back as itself");
// The type each page value arrives as.
[[1, "int"], [1.5, "double"], ["s", "std::string"], [null, "FB::FBNull"], [undefined, "FB::FBVoid"],
 [[1], "FB::JSObjectPtr"], [api, "FB::JSAPIPtr"]].forEach(function (row, i) {
  eq(api.typeOf(row[0]), row[1], "type of value " + i);
});
eq(api.typeOf(), "empty", "missing type");

// Failures reach the page as exceptions with the plug-in's text.
throws(function () { api.fail("108"); }, "108", "script error");
throws(function () { api.fail("\u00e9\ud83d\ude00"); }, "\u00e9\ud83d\ude00", "a script error's text beyond U+FFFF");
throws(function () { api.failStd(); }, "standard failure", "standard exception");
throws(function () { api.add(1); }, "Error: Argument 2is not optional.", "missing argument");
throws(function () { api.add(1, 2, 3); }, "Too many arguments, expected 2.", "too many");
throws(function () { api.add("abc", 2); }, "Invalid argument conversion from std::string to long at index 1", "conversion");
throws(function () { api.label(); }, "Error: Argument 1is not optional.", "label without id");
throws(function () { api.label(1, 5, function () {}); },
       "Invalid argument conversion from int to FB::JSObjectPtr at index 2", "number as callback");
throws(function () { api.label(1, null, null, 4); }, "Too many arguments, expected 3.", "label too many");
throws(function () { api.label(-1); }, "Invalid argument conversion from int to unsigned long at index 1", "negative id");

// One callback or absent ones: synchronous, the callback is never called.
eq(api.label(7), "label 7", "sync");
eq(api.label(7, function () { throw new Error("success callback called"); }), "label 7", "success callback alone");
eq(api.label(7, null, undefined), "label 7", "null and undefined callbacks");

// Properties and attributes.
eq(api.version, "1.0.0", "property");
api.version = "9";
eq(api.version, "1.0.0", "property writes are ignored");
eq(api.ANSWER, 42, "read-only attribute");
throws(function () { api.setAttribute("ANSWER", 1); }, "Cannot set read-only property ANSWER", "setAttribute");
eq(api.getAttribute("ANSWER"), 42, "getAttribute");
api.ANSWER = 43;
eq(api.ANSWER, 43, "plain assignment replaces the attribute");
api.added = "new";
eq(api.added, "new", "plain assignment adds an attribute");
eq(api.toString(), "<JSAPI-Auto Javascript Object>", "toString");
eq(String(api), "<JSAPI-Auto Javascript Object>", "string conversion");
eq(api.value, "<JSAPI-Auto Javascript Object>", "value");
eq(api.valid, true, "valid");
eq(api.nothingHere, undefined, "unknown member");
check(!("nothingHere" in api), "unknown member is not in the object");
check("add" in api && "version" in api, "members are in the object");

// A scripting object handed out by a non-owning reference.
var codes = api.errorCodes;
check(api.errorCodes === codes, "the same object on every read");
eq(codes.UNKNOWN_ERROR, 1, "error code");
eq(codes.BAD_PARAMS, 2, "error code");

// The module path given to the instance.
check(/^\/.*libvexil_test_plugin\.so$/.test(api.fsPath), "module path " + api.fsPath);

// A second element has its own instance.
var other = document.embed("application/x-vexil-test", {}).object;
eq(other.ANSWER, 42, "second instance");
check(other.errorCodes.UNKNOWN_ERROR === 1, "second instance's error codes");

console.log("sync_values: done");
finish(0);
