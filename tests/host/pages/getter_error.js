// A page object whose getter throws, read by the plug-in's worker through the main thread:
// an uncaught script error (status 1); the host neither aborts nor unwinds through the plug-in.
var api = document.embed("application/x-vexil-test", {}).object;
api.options({ get x() { throw new Error("thrown by a getter"); } }, function () {}, function () {});
setTimeout(function () { finish(0); }, 2000);
