// Shared by the fuzz targets of the core's operations: the crypto object and one page's
// core over the soft token module, in a temporary store of one token (user PIN kPin,
// logged in), made once per process and kept to its end. The store folder is removed at
// exit.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <boost/optional.hpp>

#include "Crypto.h"
#include "KeywardCore.h"
#include "OpensslWrapper.h"
#include "PinCache.h"
#include "TokenLibWrapper.h"
#include "store.h"

namespace corefuzz {

const unsigned long kDevice = 0;
const char kPin[] = "12345678";

// A PIN cache that keeps nothing.
class NoPinCache : public PinCacheBase {
 public:
  void save(const std::string&, const std::string&) override {}
  boost::optional<std::string> load(const std::string&) override { return boost::none; }
  bool remove(const std::string&) override { return false; }
};

inline std::string& storeFolder() {
  static std::string folder;
  return folder;
}

inline void removeStore() {
  std::error_code ec;
  if (!storeFolder().empty()) std::filesystem::remove_all(storeFolder(), ec);
}

[[noreturn]] inline void setUpFailed(const std::string& what) {
  std::fprintf(stderr, "fuzz set-up: %s\n", what.c_str());
  std::abort();
}

// The page's core, logged in to kDevice; the crypto object is reached through it.
inline KeywardCore& core() {
  static KeywardCore* made = [] {
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string folder = std::string(base) + "/vexil-core-fuzz-XXXXXX";
    if (!::mkdtemp(&folder[0])) setUpFailed("cannot make the store folder");
    storeFolder() = folder;
    std::atexit(removeStore);
    ::setenv("VEXIL_SOFTTOKEN_DIR", folder.c_str(), 1);

    namespace st = vexil::softtoken;
    st::TokenSetup setup;
    setup.label = "fuzz";
    setup.serial = "0001";
    setup.hasUserPin = setup.hasSoPin = true;
    setup.userPin = kPin;
    setup.soPin = "87654321";
    setup.pinIterations = 1000;
    st::TokenData token;
    std::string why;
    if (!st::makeTokenData(setup, &token, &why) || st::createTokenFile(folder, 0, token, &why) != st::CreateResult::kOk)
      setUpFailed("cannot make the token: " + why);

    const std::string module = VEXIL_SOFTTOKEN_MODULE;
    // Never freed: the targets use them up to the process's end.
    Crypto* crypto = new Crypto(TokenLibWrapper::instance(), OpensslWrapper::instance(), new NoPinCache,
                                module.substr(0, module.rfind('/')));
    KeywardCore* core = new KeywardCore(crypto);
    if (core->enumerateDevices().empty()) setUpFailed("no device");
    core->login(kDevice, kPin);
    return core;
  }();
  return *made;
}

}  // namespace corefuzz
