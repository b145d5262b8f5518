// Starts crypto objects in a process of its own, for the tests that need a fresh
// OpenSSL: crypto_probe <folder> [<folder> ...] makes a crypto object on each folder in
// turn, uses it when it starts and destroys it, printing one line per step:
//   start <folder>: ok | <code> <message>
//   engines: <cipher engine> <digest engine> <random engine>   (of GOST 28147-89 and R 34.11-94)
//   random: <RAND_bytes answer> <C_GenerateRandom calls seen by the token>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "Crypto.h"
#include "Exception.h"
#include "OpensslWrapper.h"
#include "PinCache.h"
#include "TokenLibWrapper.h"
#include "softtoken_fixture.h"

namespace {

class NoPinCache : public PinCacheBase {
 public:
  void save(const std::string&, const std::string&) override {}
  boost::optional<std::string> load(const std::string&) override { return boost::none; }
  bool remove(const std::string&) override { return false; }
};

std::string engineId(ENGINE* e) {
  std::string id = e ? ENGINE_get_id(e) : "none";
  ENGINE_free(e);
  return id;
}

void use(Crypto& crypto, vexiltest::SoftTokenModule& control) {
  std::vector<unsigned long> ids = crypto.enumerateDevices();
  if (!ids.empty()) crypto.useDevice(crypto.device(ids.front(), false));
  // Lookups that make OpenSSL 3 finish its initialisation, as later operations would.
  EVP_get_cipherbyname("gost89");
  EVP_get_digestbyname("md_gost94");
  std::printf("engines: %s %s %s\n", engineId(ENGINE_get_cipher_engine(NID_id_Gost28147_89)).c_str(),
              engineId(ENGINE_get_digest_engine(NID_id_GostR3411_94)).c_str(),
              engineId(ENGINE_get_default_RAND()).c_str());
  control.control()->journal_clear();
  unsigned char bytes[8];
  const int answer = RAND_bytes(bytes, sizeof bytes);
  std::printf("random: %d %zu\n", answer, control.journal("C_GenerateRandom").size());
  ERR_clear_error();
}

}  // namespace

int main(int argc, char** argv) {
  // Made first and gone last: its clean-up finalises the module.
  vexiltest::SoftTokenModule control;
  NoPinCache pinCache;
  for (int i = 1; i < argc; ++i) {
    std::unique_ptr<Crypto> crypto;
    try {
      crypto.reset(new Crypto(TokenLibWrapper::instance(), OpensslWrapper::instance(), &pinCache, argv[i]));
      std::printf("start %s: ok\n", argv[i]);
      use(*crypto, control);
    } catch (const Exception& e) {
      std::printf("start %s: %d %s\n", argv[i], e.errorCode(), e.what());
    } catch (const std::exception& e) {
      std::printf("start %s: std %s\n", argv[i], e.what());
    }
  }
  TokenLibWrapper::release();
  OpensslWrapper::release();
  return 0;
}
