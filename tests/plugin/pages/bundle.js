// The plug-in without the token module beside it refuses its elements, each trying to start
// again; with the module in place an element works, in the same process and in the next.
var kRefused = "The plug-in refused the element (NPAPI error 1)";

function works() {
  var api = embed().object;
  eq(api.enumerateDevices(), [0], "the devices");
  eq(api.getDeviceLabel(0), "Page token", "the token's label");
  api.login(0, kPin);
  eq(api.enumerateKeys(0, ""), [], "a logged-in operation");
}

if (kRun === 1) {
  throws(embed, kRefused, "an element without the module");
  throws(embed, kRefused, "a second element without the module");
  // The PIN cache comes up before the token module is looked for.
  tool('test -f "$VEXIL_BUNDLE/pcache"');
  tool('ln -s "$VEXIL_SOFTTOKEN_MODULE" "$VEXIL_BUNDLE/libvexilpkcs11.so"');
}
works();
done("bundle");
