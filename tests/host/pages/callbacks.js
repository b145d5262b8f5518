// onload, queued calls with callbacks from the worker thread in posting order, failures
// through the error callback, and a page object read from the worker.
function check(cond, what) { if (!cond) throw new Error("check failed: " + what); }
function eq(actual, expected, what) {
  if (actual !== expected) throw new Error(what + ": expected " + JSON.stringify(expected) + ", got " + JSON.stringify(actual));
}
function fail() { throw new Error("unexpected callback: " + Array.prototype.join.call(arguments, ",")); }

var t0 = Date.now();
var loaded = null;
var log = [];

function pluginLoaded(obj) {
  loaded = Date.now() - t0;
  check(loaded >= 240, "onload after 250 ms, came after " + loaded);
  eq(obj.version, "1.0.0", "onload gets the scripting object");
  eq(obj.add(1, 2), 3, "and can call it");
  queue(obj);
}

var el = document.embed("application/x-vexil-test", { onload: "pluginLoaded" });
eq(loaded, null, "onload is not called at once");

function queue(api) {
  eq(api.delayed("a", 80, function (v) { log.push(v); }, fail), "", "queued call returns at once");
  api.delayed("b", 0, function (v) { log.push(v); }, fail);
  api.delayed("fail", 0, fail, function (code, text) { log.push(code + ":" + text); });
  api.label(5, function (v) { log.push(v); }, fail);
  api.options({ x: 1, y: "z" }, function (v) { log.push(v); }, fail);
  api.options("text", fail, function (code, text) { log.push(code + ":" + text); });
  eq(api.delayed("sync", 0, function () { log.push("never"); }), "sync", "one callback: synchronous");
  log.push("returned");
  setTimeout(function () { checkOrder(api); }, 500);
}

function checkOrder(api) {
  eq(log.join("|"),
     "returned|a|b|1:failed on the worker|label 5|x=1;y=z;|2:Could not convert from std::string to FB::VariantMap",
     "callbacks in posting order");
  // A synchronous failure with an error callback: the method returns its default value, the
  // callback runs later.
  var got = null;
  eq(api.options(5, null, function (c, t) { got = c + ":" + t; }), "", "default value");
  eq(got, null, "error callback is posted");
  setTimeout(function () {
    eq(got, "1:Could not convert from int to FB::VariantMap", "error callback");
    console.log("callbacks: done");
    finish(0);
  }, 50);
}
