// The plug-in module from its build folder: two elements of its MIME type, each with its
// scripting object; removing one leaves the other working.
function eq(actual, expected, what) {
  if (actual !== expected) throw new Error(what + ": expected " + JSON.stringify(expected) + ", got " + JSON.stringify(actual));
}

var first = document.embed("application/x-vexil-pki", {});
var second = document.embed("application/x-vexil-pki", {});
eq(first.object.version, "2.4.0.0", "first element's version");
eq(second.object.version, "2.4.0.0", "second element's version");
first.remove();
eq(second.object.version, "2.4.0.0", "the other element after a removal");
second.remove();
console.log("plugin page: done");
finish(0);
