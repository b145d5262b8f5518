// performance.now(): milliseconds from the steady clock with a fraction below the millisecond,
// never going back, and a timer's delay seen in full.
function check(ok, what) { if (!ok) throw new Error(what); }

var first = performance.now();
check(typeof first === "number" && first >= 0, "a number of milliseconds, got " + first);
var last = first, fraction = false;
while (last - first < 3) {
  var t = performance.now();
  check(t >= last, "went back from " + last + " to " + t);
  if (t !== Math.floor(t)) fraction = true;
  last = t;
}
check(fraction, "no reading below the millisecond in 3 ms of readings");

var before = performance.now();
setTimeout(function () {
  var waited = performance.now() - before;
  check(waited >= 49.99, "a 50 ms timer fired after " + waited + " ms");
  console.log("performance.now: done");
  finish(0);
}, 50);
