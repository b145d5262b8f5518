// An error thrown by a page callback that the plug-in calls is uncaught: status 1.
var api = document.embed("application/x-vexil-test", {}).object;
api.label(1, function () { throw new Error("thrown in a callback"); }, function () {});
setTimeout(function () { finish(0); }, 2000);
