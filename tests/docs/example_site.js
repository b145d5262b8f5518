// What a browser and the site give the example page of docs/page-api.md, for its run through
// vexil-host (with its test tools on): the browser's prompt and alert, and the site's two server
// functions, with the openssl tool as the certificate authority (ca.pem and ca.key in
// $EXAMPLE_DIR, made by page_api_example.sh). Runs before the page's script.
//
// prompt answers a wrong PIN first, then the token's PIN, so that the page's retry runs too;
// alert ends the run with status 1, since the example alerts only when something went wrong;
// sendSignature keeps the signature and the signed text for the openssl tool and ends the run.
var exampleDir = host.run('printf %s "$EXAMPLE_DIR"').output;
var examplePrompts = 0;

function exampleQuote(name) { return "'" + (exampleDir + "/" + name).replace(/'/g, "'\\''") + "'"; }

function exampleFail(text) {
  console.log("example: " + text);
  finish(1);
}

function prompt(question) {
  ++examplePrompts;
  console.log("prompt: " + question);
  return examplePrompts === 1 ? "00000000" : "12345678";
}

function alert(text) { exampleFail("alert: " + text); }

function issueCertificate(requestPem, onIssued) {
  host.writeFile(exampleDir + "/user.csr", requestPem);
  var issued = host.run("openssl x509 -engine gost -req -in " + exampleQuote("user.csr") + " -CA " +
                        exampleQuote("ca.pem") + " -CAkey " + exampleQuote("ca.key") +
                        " -CAcreateserial -md_gost94 -days 30 -out " + exampleQuote("user.pem"));
  if (issued.status !== 0) return exampleFail("the certificate authority refused the request:\n" + issued.output);
  var certificate = host.run("cat " + exampleQuote("user.pem")).output;
  var ca = host.run("cat " + exampleQuote("ca.pem")).output;
  // The server's answer comes later, as the answer of a request would.
  setTimeout(function () { onIssued(certificate, ca); }, 0);
}

function sendSignature(signature) {
  if (examplePrompts !== 2) return exampleFail("the PIN was asked for " + examplePrompts + " times, not twice");
  host.writeFile(exampleDir + "/signature.b64", signature);
  host.writeFile(exampleDir + "/document.txt", documentText);
  console.log("example: the signature was sent");
  finish(0);
}
