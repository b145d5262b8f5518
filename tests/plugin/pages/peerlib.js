// Peer checks for page tests: the page hands its results to the openssl tool and pkcs11-tool
// through vexil-host's test tools (host.run, host.writeFile). Runs after pagelib.js.
//
//   tool(command)            runs a shell command; its output, or an Error with the command's
//                            own words when it fails
//   failing(command)         the same for a command that must fail; its output
//   kWork                    a folder of the page's own, inside its user data folder
//   workFile(name, text)     writes text to the file name in kWork; its path
//   p11(args)                pkcs11-tool on the soft token module, logged in with kPin
//   newTokenKey(hexId)       a GOST R 34.10-2001 key pair (parameter set A) with that key id
//                            (plain hex), made by pkcs11-tool
//   colonHex(hex)            plain hex as colon-hex
//   kOpenssl                 "openssl" with the GOST engine

function tool(command) {
  var r = host.run(command);
  if (r.status !== 0) throw new Error("command failed (" + r.status + "): " + command + "\n" + r.output);
  return r.output;
}

function failing(command) {
  var r = host.run(command);
  if (r.status === 0) throw new Error("command did not fail: " + command + "\n" + r.output);
  return r.output;
}

var kWork = tool('d="$XDG_DATA_HOME/peer" && mkdir -p "$d" && printf %s "$d"');
var kOpenssl = "openssl";

function workFile(name, text) {
  var path = kWork + "/" + name;
  host.writeFile(path, text);
  return path;
}

function p11(args) {
  // The tool is not built with the sanitizers: their runtime goes in first, its leaks are not ours.
  return tool('LD_PRELOAD="$VEXIL_TOOL_PRELOAD" ASAN_OPTIONS=detect_leaks=0 pkcs11-tool --module "$VEXIL_SOFTTOKEN_MODULE"' +
              " --login --pin " + kPin + " " + args);
}

function newTokenKey(hexId) { p11("--keypairgen --key-type GOSTR3410:A --id " + hexId); }

function colonHex(hex) { return hex.toLowerCase().match(/../g).join(":"); }
