// Shared by the crypto object and device tests: a crypto object over the soft token, with
// the module's test control, and a PIN cache kept in memory.
#pragma once

#include "softtoken_fixture.h"

#include <map>
#include <memory>
#include <string>

#include <boost/exception/get_error_info.hpp>
#include <openssl/engine.h>

#include "Crypto.h"
#include "Exception.h"
#include "OpensslException.h"
#include "OpensslWrapper.h"
#include "PinCache.h"
#include "TokenLibWrapper.h"
#include "pkcs11_gost.h"

namespace cryptotest {

// The code of the Exception that fn throws (0: none, -1: another type), and its comment
// ("" when it has none).
template <typename Fn>
int thrownCode(Fn fn, std::string* comment = nullptr) {
  try {
    fn();
  } catch (const Exception& e) {
    if (comment) {
      const std::string* text = boost::get_error_info<tag_comment>(e);
      *comment = text ? *text : "";
    }
    return e.errorCode();
  } catch (...) {
    return -1;
  }
  return 0;
}

// Whether fn throws an OpensslException.
template <typename Fn>
bool isOpensslException(Fn fn) {
  try {
    fn();
  } catch (const OpensslException&) {
    return true;
  } catch (...) {
  }
  return false;
}

// The folder of the soft token module: the crypto object loads "libvexilpkcs11.so" there.
inline std::string moduleFolder() {
  const std::string path = vexiltest::softTokenModulePath();
  return path.substr(0, path.rfind('/'));
}

class MemoryPinCache : public PinCacheBase {
 public:
  void save(const std::string& serial, const std::string& pin) override { pins[serial] = pin; }
  boost::optional<std::string> load(const std::string& serial) override {
    const auto found = pins.find(serial);
    if (found == pins.end()) return boost::none;
    return found->second;
  }
  bool remove(const std::string& serial) override { return pins.erase(serial) != 0; }

  std::map<std::string, std::string> pins;
};

// A store of soft tokens, then start() makes the crypto object on it, with the PIN cache
// in memory unless another is given. The test control outlives the crypto object: its
// own clean-up finalises the module.
class CryptoHarness {
 public:
  vexiltest::SoftTokenStore store;
  MemoryPinCache pinCache;

  explicit CryptoHarness(const TokenLibWrapper* tokenLib = TokenLibWrapper::instance(),
                         const OpensslWrapper* openssl = OpensslWrapper::instance())
      : m_tokenLib(tokenLib), m_openssl(openssl) {}

  Crypto& start(PinCacheBase* cache = nullptr) {
    control.reset(new vexiltest::SoftTokenModule);
    crypto.reset(new Crypto(m_tokenLib, m_openssl, cache ? cache : &pinCache, moduleFolder()));
    control->control()->journal_clear();
    return *crypto;
  }
  VEXIL_SOFTTOKEN_CONTROL* ctl() { return control->control(); }
  std::vector<vexiltest::JournalCall> journal(const std::string& function) { return control->journal(function); }

  // The engine's current token (command 206).
  PKCS11_slot_st* currentToken() {
    ENGINE* e = ENGINE_by_id(PKCS11_GOST_ENGINE_ID);
    PKCS11_slot_st* slot = nullptr;
    if (e) ENGINE_ctrl(e, PKCS11_GOST_CMD_GET_TOKEN, 0, &slot, nullptr);
    ENGINE_free(e);
    return slot;
  }

  std::unique_ptr<vexiltest::SoftTokenModule> control;
  std::unique_ptr<Crypto> crypto;

 private:
  const TokenLibWrapper* m_tokenLib;
  const OpensslWrapper* m_openssl;
};

}  // namespace cryptotest
