// Shared by the benchmarks of the core's operations: the crypto object and one page's core
// over a soft token store (bench_support.h), logged in, and a token key with a certificate.
#pragma once

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <boost/optional.hpp>
#include <boost/thread/lock_guard.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Crypto.h"
#include "KeywardCore.h"
#include "OpensslWrapper.h"
#include "PinCache.h"
#include "PrivateKeyBase.h"
#include "TokenLibWrapper.h"
#include "bench_support.h"

namespace vexilbench {

const unsigned long kDevice = 0;

// A PIN cache that keeps nothing.
class NoPinCache : public PinCacheBase {
 public:
  void save(const std::string&, const std::string&) override {}
  boost::optional<std::string> load(const std::string&) override { return boost::none; }
  bool remove(const std::string&) override { return false; }
};

// A self-signed certificate in PEM for a token key, signed on the token (the engine's
// current token must be the key's); "" when it cannot be made.
inline std::string tokenCertificate(EVP_PKEY* key) {
  std::string pem;
  X509* x509 = X509_new();
  X509_NAME* name = X509_get_subject_name(x509);
  if (x509 && X509_set_version(x509, 2) && ASN1_INTEGER_set(X509_get_serialNumber(x509), 1) &&
      X509_gmtime_adj(X509_getm_notBefore(x509), 0) && X509_gmtime_adj(X509_getm_notAfter(x509), 86400) &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1,
                                 0) &&
      X509_set_issuer_name(x509, name) && X509_set_pubkey(x509, key) &&
      X509_sign(x509, key, EVP_get_digestbyname("md_gost94")) > 0) {
    BIO* out = BIO_new(BIO_s_mem());
    char* text = nullptr;
    if (out && PEM_write_bio_X509(out, x509)) {
      const long length = BIO_get_mem_data(out, &text);
      if (length > 0) pem.assign(text, static_cast<std::size_t>(length));
    }
    BIO_free(out);
  }
  X509_free(x509);
  return pem;
}

// The crypto object over the soft token module of `moduleFile` and one page's core, in a
// new token store, the device kDevice logged in.
struct CoreSetup {
  std::string dir;  // the token store, removed by tearDown
  NoPinCache pinCache;
  std::unique_ptr<Crypto> crypto;
  std::unique_ptr<KeywardCore> core;

  bool setUp(const char* tool, const std::string& moduleFile) {
    dir = makeTokenStore(tool);
    if (dir.empty()) return false;
    crypto.reset(new Crypto(TokenLibWrapper::instance(), OpensslWrapper::instance(), &pinCache,
                            moduleFile.substr(0, moduleFile.rfind('/'))));
    core.reset(new KeywardCore(crypto.get()));
    if (core->enumerateDevices().empty()) return false;
    core->login(kDevice, kTokenPin);
    return true;
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  // The openssl tool's software key and its self-signed certificate: soft.key, soft.pem.
  bool softwareKey() const {
    return run("openssl req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:A -nodes -keyout " +
               path("soft.key") + " -out " + path("soft.pem") + " -subj /CN=soft -days 2");
  }
  // A new key pair on the token: its key id, and its self-signed certificate in `pem`.
  std::string tokenKey(std::string* pem) {
    boost::lock_guard<boost::mutex> lock(*crypto);
    Pkcs11DeviceBase* device = crypto->device(kDevice, true);
    crypto->useDevice(device);
    const std::string keyId = device->generateKeyPair("A", "", {});
    *pem = tokenCertificate(device->key(keyId)->getEvpPkey());
    return keyId;
  }
  void tearDown() {
    core.reset();
    crypto.reset();
    if (!dir.empty() && std::system(("rm -rf '" + dir + "'").c_str()) != 0) {
      // a folder under /tmp left behind
    }
  }
};

// A benchmark program's set-up: setUp (false or an exception: a message, tearDown, and false).
inline bool prepared(bool (*setUp)(), void (*tearDown)()) {
  bool ready = false;
  try {
    ready = setUp();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  if (!ready) {
    std::fprintf(stderr, "the soft token, the crypto object or the openssl tool with its GOST engine is not ready\n");
    tearDown();
  }
  return ready;
}

// A core benchmark program's run: the library's own options, prepared(setUp, tearDown), the
// benchmarks with `reporter`, tearDown.
inline bool runBenchmarks(int* argc, char** argv, bool (*setUp)(), void (*tearDown)(), RatioReporter* reporter) {
  benchmark::Initialize(argc, argv);
  if (!prepared(setUp, tearDown)) return false;
  benchmark::RunSpecifiedBenchmarks(reporter);
  tearDown();
  return true;
}

}  // namespace vexilbench
