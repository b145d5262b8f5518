// Shared set-up of the engine tests: OpenSSL started as the PKI core starts
// it (built-in engines, then "pkcs11_gost", initialised and made default for
// everything), the error queue as data, and GOST material made by the
// openssl command-line tool with the "gost" engine.
#pragma once

#include <string>
#include <vector>

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "test_util.h"

namespace enginetest {

// The engine "pkcs11_gost" (functional reference held for the process), set
// up on first use.
ENGINE* pkcs11Engine();
// The "gost" engine (functional reference held for the process).
ENGINE* gostEngine();

struct QueuedError {
  int lib;
  int reason;
  std::string func;
};
// Drains the calling thread's error queue, oldest first.
std::vector<QueuedError> drainErrors();
// True when the drained queue holds (lib, reason) with that function text
// (func empty: any).
bool hasError(const std::vector<QueuedError>& errors, int lib, int reason, const std::string& func = "");
// The engine's own error library number ("GOST engine").
int gostErrorLib();

// Runs `openssl ...` with the given arguments; dies on failure.
std::string openssl(const std::string& args);

// A GOST R 34.10-2001 key and self-signed certificate made by the command
// line tool in `dir` on the curve paramset ("A", "B", "C", "XA", "XB").
struct SoftKey {
  std::string keyPem;   // path of the PKCS#8 private key
  std::string certPem;  // path of the certificate
};
SoftKey makeSoftKey(const std::string& dir, const std::string& name, const std::string& paramset);

X509* readCert(const std::string& path);
// Writes the certificate as PEM.
void writeCert(const std::string& path, X509* cert);
using vexiltest::readFile;
using vexiltest::writeFile;

// Captures what the engine writes to standard error during fn().
template <typename Fn>
std::string captureStderr(Fn fn);

}  // namespace enginetest

#include <gtest/gtest.h>

template <typename Fn>
std::string enginetest::captureStderr(Fn fn) {
  fflush(stderr);
  testing::internal::CaptureStderr();
  fn();
  fflush(stderr);
  return testing::internal::GetCapturedStderr();
}
