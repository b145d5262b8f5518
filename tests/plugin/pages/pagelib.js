// The plug-in's page test library: runs before each page script, in the same page.
//
//   show(v)                  a value as text for messages and comparisons: texts quoted, arrays
//                            and plain objects element by element (keys sorted), undefined named
//   eq(actual, expected, what)      equal as show() writes them; else an Error naming both
//   throws(f, expected, what)       f() raises a script exception whose message is expected (a
//                                   text, or a RegExp it matches)
//   embed()                  a new element of the plug-in's MIME type
//   expectCallback(what, check)     a page function that must be called exactly once before
//                                   done(); check gets its arguments
//   never(what)              a page function that must never be called
//   afterCallbacks(api, f)   f runs once every callback posted so far for api's element has run
//                            (a queued call runs after the earlier ones, and callbacks are posted
//                            in order)
//   checkCall(api, row)      one method call run synchronously (no callbacks, and an error
//                            callback alone) and queued, checked against the row (see there)
//   conversionFails(api, method, args, what)
//                            a call whose arguments the framework cannot convert: a synchronous
//                            call raises "1", a queued one gets code 2 and the framework's
//                            conversion message
//   steps(api, list)         runs the functions of list one after another, each once every
//                            callback posted before it has run (so after the queued calls of
//                            the step before)
//   done(name)               checks that every expected callback came, prints "<name>: done"
//                            and ends the run
//
// A failed check throws; in a callback that ends the run as an uncaught error.

var kMimeType = "application/x-vexil-pki";
var kPin = "12345678";

function show(v) {
  if (v === undefined) return "undefined";
  if (typeof v === "function") return "function";
  if (v === null || typeof v !== "object") return typeof v === "string" ? JSON.stringify(v) : String(v);
  if (Array.isArray(v)) return "[" + v.map(show).join(",") + "]";
  return "{" + Object.keys(v).sort().map(function (k) { return JSON.stringify(k) + ":" + show(v[k]); }).join(",") + "}";
}

function eq(actual, expected, what) {
  if (show(actual) !== show(expected))
    throw new Error(what + ": expected " + show(expected) + ", got " + show(actual));
}

function throws(f, expected, what) {
  var message;
  try {
    f();
  } catch (e) {
    message = e.message;
  }
  if (message === undefined) throw new Error(what + ": no exception, expected " + show(String(expected)));
  var ok = expected instanceof RegExp ? expected.test(message) : message === expected;
  if (!ok) throw new Error(what + ": expected the exception " + show(String(expected)) + ", got " + show(message));
}

function embed() { return document.embed(kMimeType, {}); }

var pendingCallbacks = {};

function expectCallback(what, check) {
  if (pendingCallbacks[what]) throw new Error("two expected callbacks named " + what);
  pendingCallbacks[what] = true;
  return function () {
    if (!pendingCallbacks[what]) throw new Error(what + ": called twice");
    delete pendingCallbacks[what];
    if (check) check.apply(null, Array.prototype.slice.call(arguments));
  };
}

function never(what) {
  return function () {
    throw new Error(what + ": unexpected callback with " + show(Array.prototype.slice.call(arguments)));
  };
}

function afterCallbacks(api, f) {
  api.enumerateDevices(function () { f(); }, never("afterCallbacks"));
}

function args(list) { return Array.prototype.slice.call(list); }

// row: { method, args, dflt: the value a queued call returns at once, and either
//   result: the synchronous result and the success callback's one argument (payload: the
//           callback's argument list instead, [] for a method without a result); side: false
//           runs the call once only, queued, for a call that changes something; or
//   code, message: the failure's code (the synchronous exception's text is its decimal) and
//           the error callback's text; standard: true when the failure is a standard exception
//           (code 1), which a synchronous call with an error callback reports there, returning
//           dflt, rather than raising }
function checkCall(api, row) {
  var what = row.method + "(" + show(row.args).slice(1, -1) + ")";
  var call = function (callbacks) { return api[row.method].apply(api, row.args.concat(callbacks)); };
  if ("code" in row) {
    throws(function () { call([]); }, String(row.code), what + ", synchronous");
    if (row.standard) {
      eq(call([null, expectCallback(what + ", error callback alone", function () {
        eq(args(arguments), [1, row.message], what + ", error callback alone");
      })]), row.dflt, what + ", synchronous with an error callback returns the default");
    } else {
      throws(function () { call([null, never(what + ", error callback alone")]); }, String(row.code),
             what + ", synchronous with an error callback");
    }
    eq(call([never(what + ", queued success"), expectCallback(what + ", queued error", function () {
      eq(args(arguments), [row.code, row.message], what + ", queued error callback");
    })]), row.dflt, what + ", queued call returns the default at once");
  } else {
    var payload = "payload" in row ? row.payload : [row.result];
    if (row.side !== false) {
      eq(call([]), row.result, what + ", synchronous");
      eq(call([never(what + ", success callback alone")]), row.result, what + ", success callback alone");
    }
    eq(call([expectCallback(what + ", queued success", function () {
      eq(args(arguments), payload, what + ", queued success callback");
    }), never(what + ", queued error")]), row.dflt, what + ", queued call returns the default at once");
  }
}

function conversionFails(api, method, list, what) {
  throws(function () { api[method].apply(api, list); }, "1", what + ", synchronous");
  api[method].apply(api, list.concat([never(what + ", queued success"), expectCallback(what, function (code, text) {
    eq(code, 2, what + ", queued code");
    if (!/^Could not convert from /.test(text)) throw new Error(what + ": the message " + show(text));
  })]));
}

function steps(api, list) {
  var i = 0;
  (function next() {
    if (i < list.length) {
      list[i++]();
      afterCallbacks(api, next);
    }
  })();
}

function done(name) {
  var missing = Object.keys(pendingCallbacks);
  if (missing.length) throw new Error(name + ": callbacks that never came: " + missing.join("; "));
  console.log(name + ": done");
  finish(0);
}
