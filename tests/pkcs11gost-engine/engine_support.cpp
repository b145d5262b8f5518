/*
 * Starts OpenSSL once for the test program and wraps the chores its tests share: draining the
 * error queue, running the openssl tool, and reading and writing PEM certificates. One start-up
 * run fills both engine pointers, so whichever accessor is called first does the work and later
 * calls return what is stored. A failed start aborts the process.
 */
#include "engine_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "pkcs11_gost.h"
#include "pkcs11_gost_internal.h"
#include "test_util.h"

namespace enginetest {

namespace {

ENGINE* g_pkcs11 = nullptr;
ENGINE* g_gost = nullptr;

void startOpenssl() {
  ENGINE_load_builtin_engines();
  ENGINE_load_pkcs11_gost();
  // ENGINE_by_id gives a structural reference and ENGINE_init adds a functional one; only the
  // first is released below, so the stored pointer stays usable.
  ENGINE* gost = ENGINE_by_id("gost");
  if (gost == nullptr || !ENGINE_init(gost)) {
    ERR_print_errors_fp(stderr);
    std::abort();
  }
  ENGINE_free(gost);  // the functional reference stays
  g_gost = gost;
  ENGINE* e = ENGINE_by_id(PKCS11_GOST_ENGINE_ID);
  if (e == nullptr || !ENGINE_init(e) || !ENGINE_set_default(e, ENGINE_METHOD_ALL)) {
    ERR_print_errors_fp(stderr);
    std::abort();
  }
  ENGINE_free(e);
  g_pkcs11 = e;
  // Entries left by start-up would otherwise turn up in the first drainErrors of a test.
  ERR_clear_error();
}

}  // namespace

ENGINE* pkcs11Engine() {
  if (g_pkcs11 == nullptr) startOpenssl();
  return g_pkcs11;
}

ENGINE* gostEngine() {
  if (g_gost == nullptr) startOpenssl();
  return g_gost;
}

std::vector<QueuedError> drainErrors() {
  std::vector<QueuedError> out;
  const char* func = nullptr;
  unsigned long e;
  while ((e = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr)) != 0)
    out.push_back({ERR_GET_LIB(e), ERR_GET_REASON(e), func != nullptr ? func : ""});
  return out;
}

bool hasError(const std::vector<QueuedError>& errors, int lib, int reason, const std::string& func) {
  for (const auto& q : errors)
    if (q.lib == lib && q.reason == reason && (func.empty() || q.func == func)) return true;
  return false;
}

int gostErrorLib() { return ERR_GOST_lib_pkcs11(); }

// A non-zero exit records a non-fatal test failure, and the caller still gets whatever was
// printed, error text included through 2>&1.
std::string openssl(const std::string& args) {
  std::string out;
  int rc = vexiltest::runCommand("openssl " + args + " 2>&1", &out);
  if (rc != 0) {
    ADD_FAILURE() << "openssl " << args << " failed (" << rc << "):\n" << out;
  }
  return out;
}

// With dir "/tmp/t" and name "a" the files are /tmp/t/a.key and /tmp/t/a.crt and the subject is
// CN=a. The arguments go unquoted into the command line, so they must hold no spaces.
SoftKey makeSoftKey(const std::string& dir, const std::string& name, const std::string& paramset) {
  SoftKey k{dir + "/" + name + ".key", dir + "/" + name + ".crt"};
  openssl("req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:" + paramset + " -nodes -subj /CN=" +
          name + " -keyout " + k.keyPem + " -out " + k.certPem + " -days 30 -md_gost94");
  return k;
}

// Null when the file cannot be opened or holds no readable certificate; otherwise the caller frees
// the result.
X509* readCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return x;
}

void writeCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f) << path;
  EXPECT_EQ(1, PEM_write_X509(f, cert));
  std::fclose(f);
}

}  // namespace enginetest
