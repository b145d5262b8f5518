// Peer checks for page tests: the page hands its results to the openssl tool and pkcs11-tool
// through vexil-host's test tools (host.run, host.writeFile). Runs after pagelib.js.
//
//   tool(command)            runs a shell command; its output, or an Error with the command's
//                            own words when it fails
//   failing(command)         the same for a command that must fail; its output
//   shellQuote(text)         text as one word of a shell command line
//   kWork                    a folder of the page's own, inside its user data folder
//   workFile(name, text)     writes text to the file name in kWork; its path, shell-quoted
//   p11(args)                pkcs11-tool on the soft token module, logged in with kPin
//   newTokenKey(hexId)       a GOST R 34.10-2001 key pair (parameter set A) with that key id
//                            (plain hex), made by pkcs11-tool
//   colonHex(hex)            plain hex as colon-hex
//   openssl(args)            the openssl tool (the GOST engine is named in args), with a
//                            configuration of the page's own
//   file(name)               the path of the file name in kWork, shell-quoted
//   fileHex(name)            the bytes of that file as plain hex
//   loggedInPage(hexId)      {api, id}: a new key pair as newTokenKey, made before the plug-in
//                            first reads the token, then an element whose page logs in
//   toolCertificate(name, cn)  a software key of the tool (kWork/<name>.key) and its self-signed
//                            certificate (<name>.pem) with that common name; the PEM text
//   toolSigned(name, text)   text signed with <name>'s key by the tool, attached: base64 CMS

// A command line as an error text shows it: PINs masked.
function shownCommand(command) { return command.replace(/(--(?:so-)?pin\s+|_PIN=)\S+/g, "$1***"); }

function tool(command) {
  var r = host.run(command);
  if (r.status !== 0) throw new Error("command failed (" + r.status + "): " + shownCommand(command) + "\n" + r.output);
  return r.output;
}

function failing(command) {
  var r = host.run(command);
  if (r.status === 0) throw new Error("command did not fail: " + shownCommand(command) + "\n" + r.output);
  return r.output;
}

function shellQuote(text) { return "'" + text.replace(/'/g, "'\\''") + "'"; }

var kWork = tool('d="$XDG_DATA_HOME/peer" && mkdir -p "$d" && printf %s "$d"');

function workFile(name, text) {
  host.writeFile(kWork + "/" + name, text);
  return file(name);
}

function p11(args) {
  // The tool is not built with the sanitizers: their runtime goes in first, its leaks are not ours.
  return tool('LD_PRELOAD="$VEXIL_TOOL_PRELOAD" ASAN_OPTIONS=detect_leaks=0 pkcs11-tool --module "$VEXIL_SOFTTOKEN_MODULE"' +
              // pkcs11-tool takes its PIN on the command line only.
              " --login --pin " + kPin + " " + args);
}

function newTokenKey(hexId) { p11("--keypairgen --key-type GOSTR3410:A --id " + hexId); }

function colonHex(hex) { return hex.toLowerCase().match(/../g).join(":"); }

function file(name) { return shellQuote(kWork + "/" + name); }

function fileHex(name) { return tool("od -An -v -tx1 " + file(name) + " | tr -d ' \\n'"); }

var kOpensslConf = workFile("openssl.cnf", "openssl_conf = init\n[init]\noid_section = oids\n[oids]\n");

function openssl(args) { return tool("OPENSSL_CONF=" + kOpensslConf + " openssl " + args); }

function toolCertificate(name, cn) {
  openssl("genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out " + file(name + ".key"));
  openssl("req -engine gost -x509 -new -md_gost94 -key " + file(name + ".key") + " -subj " +
          shellQuote("/CN=" + cn) + " -days 30 -out " + file(name + ".pem"));
  return tool("cat " + file(name + ".pem"));
}

function toolSigned(name, text) {
  workFile(name + ".in", text);
  openssl("cms -sign -engine gost -binary -nodetach -md md_gost94 -signer " + file(name + ".pem") + " -inkey " +
          file(name + ".key") + " -in " + file(name + ".in") + " -outform DER -out " + file(name + ".der"));
  return openssl("base64 -in " + file(name + ".der"));
}

function loggedInPage(hexId) {
  newTokenKey(hexId);
  var api = embed().object;
  var id = api.enumerateDevices()[0];
  api.login(id, kPin);
  return { api: api, id: id };
}
