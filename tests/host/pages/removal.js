// Removing an element drops the callbacks of its pending calls; calls after removal fail as
// "The plugin is invalid".
function check(cond, what) { if (!cond) throw new Error("check failed: " + what); }
function eq(actual, expected, what) {
  if (actual !== expected) throw new Error(what + ": expected " + JSON.stringify(expected) + ", got " + JSON.stringify(actual));
}
function throws(f, text, what) {
  try { f(); } catch (e) { eq(e.message, text, what); return; }
  throw new Error(what + ": no exception");
}
function neverLoaded() { throw new Error("onload of a removed element"); }

var called = [];
var el = document.embed("application/x-vexil-test", {});
var api = el.object;
api.delayed("late", 150, function (v) { called.push(v); }, function (c, t) { called.push(c + t); });
api.delayed("later", 0, function (v) { called.push(v); }, function (c, t) { called.push(c + t); });
// The worker reads this page object while the element is being removed.
api.options({ k: 1 }, function (v) { called.push(v); }, function (c, t) { called.push(c + t); });
var t0 = Date.now();
el.remove();
check(Date.now() - t0 >= 140, "removal waits for the queued work");
eq(called.length, 0, "nothing called during removal");
check(el.object === api, "the page keeps its reference");

throws(function () { api.label(1); }, "1", "call after removal without error callback");
var errors = [];
eq(api.label(1, null, function (c, t) { errors.push(c + ":" + t); }), "", "default value after removal");
eq(api.label(1, function () { called.push("x"); }, function (c, t) { errors.push(c + ":" + t); }), "", "queued call after removal");

var fresh = document.embed("application/x-vexil-test", {});
fresh.remove();
eq(fresh.object, null, "no scripting object once removed");

var quick = document.embed("application/x-vexil-test", { onload: "neverLoaded" });
document.remove(quick);

setTimeout(function () {
  eq(called.length, 0, "callbacks of pending calls were dropped: " + called.join(","));
  eq(errors.join("|"), "1:The plugin is invalid|1:The plugin is invalid", "error callbacks after removal");
  console.log("removal: done");
  finish(0);
}, 400);
