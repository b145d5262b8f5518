// The page of page_bench: one task, named by the prelude that page_bench writes before it, run
// through the plug-in's scripting object on the soft token in slot 0 (and slot 1 for two
// elements). Figures come out as lines "result NAME VALUE...", times in milliseconds from
// performance.now() around the calls only (not the page's set-up or its login).
//
// The prelude sets kTask ("sign", "encrypt", "calls" or "queued"), kPin, kBlock (the data is
// kBlock doubled up to kSize characters, as page_bench builds it for the core), kSize, kReps,
// kHandle (the token key's certificate), kRecipient (its PEM) and kKeyId, kCalls, kQueued.
// Resident sizes come from /proc through the host's test tools (VEXIL_HOST_TEST_TOOLS=1).
function check(ok, what) { if (!ok) throw new Error(what); }

function pageData() {
  var s = kBlock;
  while (s.length < kSize) s += s;
  check(s.length === kSize, "the size must be the block doubled");
  return s;
}

function result() { console.log("result " + Array.prototype.slice.call(arguments).join(" ")); }

// VmRSS and VmHWM of this process (the shell's parent), in KiB; resetPeak sets VmHWM to VmRSS.
function memory() {
  var text = host.run("grep -E '^(VmRSS|VmHWM):' /proc/$PPID/status").output;
  var kb = function (name) { return Number(new RegExp(name + ":\\s*(\\d+)").exec(text)[1]); };
  return { rss: kb("VmRSS"), hwm: kb("VmHWM") };
}
function resetPeak() { check(host.run("echo 5 > /proc/$PPID/clear_refs").status === 0, "clear_refs"); }

// One untimed call, then each of kReps calls timed alone, as "result name ms"; the resident size
// before the first timed call and the peak over them as "result name-memory rssKiB peakKiB".
// Only one result is alive at a time (none before the first timed call); the last one is
// returned.
function timedReps(name, call) {
  call();
  var before = memory().rss;
  resetPeak();
  var last = null;
  for (var r = 0; r < kReps; ++r) {
    last = null;
    var t0 = performance.now();
    last = call();
    result(name, (performance.now() - t0).toFixed(3));
  }
  result(name + "-memory", before, memory().hwm);
  return last;
}

function login(api, index) {
  var id = api.enumerateDevices()[index];
  api.login(id, kPin);
  return id;
}

var api = document.embed("application/x-vexil-pki", {}).object;
var id = login(api, 0);

// Nearest-rank percentile of a list of times.
function percentile(list, p) {
  var sorted = list.slice().sort(function (a, b) { return a - b; });
  return sorted[Math.max(0, Math.ceil(p / 100 * sorted.length) - 1)];
}
function latencies(name, list, total) {
  result(name, percentile(list, 50).toFixed(3), percentile(list, 99).toFixed(3), total.toFixed(3));
}

// n queued getDeviceLabel calls on each [api, id] of targets, issued at once and alternating
// between them; then(latencies from call to callback, time to the last callback).
function burst(targets, n, then) {
  var list = [], pending = n * targets.length;
  var t0 = performance.now();
  var fail = function (code, text) { throw new Error("queued getDeviceLabel failed: " + code + " " + text); };
  for (var i = 0; i < n; ++i) {
    targets.forEach(function (t) {
      var start = performance.now();
      t[0].getDeviceLabel(t[1], function () {
        list.push(performance.now() - start);
        if (--pending === 0) then(list, performance.now() - t0);
      }, fail);
    });
  }
}

// The same one at a time: each call is made from the callback of the one before.
function oneByOne(then) {
  var list = [], t0 = performance.now();
  (function next() {
    if (list.length === kQueued) return then(list, performance.now() - t0);
    var start = performance.now();
    api.getDeviceLabel(id, function () {
      list.push(performance.now() - start);
      next();
    }, function (code, text) { throw new Error("queued getDeviceLabel failed: " + code + " " + text); });
  })();
}

var tasks = {
  sign: function () {
    var data = pageData();
    var message = timedReps("sign", function () { return api.sign(id, kHandle, data, false, {}); });
    check(message.length > kSize, "a signed message holds the data");
    message = null;
    // The data's way in alone: a call that the core refuses before it takes its lock (no
    // certificate handle), after the host and the plug-in have converted its arguments.
    for (var r = 0; r < kReps; ++r) {
      var t0 = performance.now(), code;
      try {
        api.sign(id, "", data, false, {});
      } catch (e) {
        code = e.message;
      }
      result("sign-arguments", (performance.now() - t0).toFixed(3));
      check(code === "2", "a sign without a certificate handle is refused with 2, got " + code);
    }
    finish(0);
  },

  encrypt: function () {
    var data = pageData();
    var message = timedReps("encrypt", function () { return api.cmsEncrypt(id, "", kRecipient, data, {}); });
    var content = timedReps("decrypt", function () { return api.cmsDecrypt(id, kKeyId, message, {}); });
    check(content === data, "cmsDecrypt gives the data back");
    finish(0);
  },

  // kCalls synchronous calls, and the same loop over a page function that does nothing.
  calls: function () {
    check(api.getDeviceLabel(id) === "bench", "the token's label");
    var t0 = performance.now();
    for (var i = 0; i < kCalls; ++i) api.getDeviceLabel(id);
    result("calls", (performance.now() - t0).toFixed(3));
    var page = { getDeviceLabel: function () { return "bench"; } };
    t0 = performance.now();
    for (i = 0; i < kCalls; ++i) page.getDeviceLabel(id);
    result("script-loop", (performance.now() - t0).toFixed(3));
    finish(0);
  },

  // Both elements first: the second's enumerateDevices drops the tokens' logins, and the first
  // element's next call logs in again with the PIN it keeps (timed on its own as "relogin").
  queued: function () {
    var second = document.embed("application/x-vexil-pki", {}).object;
    var secondId = login(second, 1);
    var t0 = performance.now();
    api.getDeviceLabel(id);
    result("relogin", (performance.now() - t0).toFixed(3));
    second.getDeviceLabel(secondId);
    burst([[api, id]], kQueued, function (list, total) {
      latencies("queued-one", list, total);
      burst([[api, id]], 2 * kQueued, function (list, total) {
        latencies("queued-one-double", list, total);
        oneByOne(function (list, total) {
          latencies("queued-serial", list, total);
          burst([[api, id], [second, secondId]], kQueued, function (list, total) {
            latencies("queued-two", list, total);
            finish(0);
          });
        });
      });
    });
  }
};

check(kTask in tasks, "no task " + kTask);
tasks[kTask]();
