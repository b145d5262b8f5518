// An instance whose set-up fails: the element is refused, the plug-in's text is printed.
// The run then ends by itself: nothing is left that could happen.
try {
  document.embed("application/x-vexil-test-refuse", {});
  throw new Error("the element was not refused");
} catch (e) {
  if (e.message !== "The plug-in refused the element (NPAPI error 1)") throw e;
}
try {
  document.embed("application/x-unknown", {});
  throw new Error("an unknown type was embedded");
} catch (e) {
  if (e.message !== "No plug-in handles application/x-unknown") throw e;
}
try {
  document.embed("application/x-vexil-test", { get onload() { throw new Error("bad parameter"); } });
  throw new Error("an element with a failing parameter was embedded");
} catch (e) {
  if (e.message !== "bad parameter") throw e;
}
console.log("refused: checked");
