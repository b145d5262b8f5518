// The device: identity, the login state machine with the PIN cache, random bytes and the
// on-token digest, driven through the crypto object over the soft token.
#include "crypto_test_support.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/archive/archive_exception.hpp>
#include <openssl/err.h>

#include "Exception.h"
#include "OpensslException.h"
#include "Pkcs11Device.h"
#include "TokenLibImplementation.h"

namespace {

using cryptotest::CryptoHarness;
using vexiltest::TokenOptions;

// Doubles as the key of the PIN cache: the tests reach the cached PIN through
// pinCache.pins[kSerial], so the token's serial and this key must stay the same.
const char kSerial[] = "SER-0001";
const char kPin[] = "12345678";
const char kOtherPin[] = "24682468";
// Must differ from both PINs above, because the refusal rows count on the token rejecting it,
// before and after a PIN change.
const char kWrongPin[] = "00000000";

// Slot 0 is what the tests later pass to device(0, ...) and expect back from enumerateDevices.
TokenOptions oneToken() {
  TokenOptions o;
  o.slot = 0;
  o.serial = kSerial;
  o.userPin = kPin;
  return o;
}

// The code of the exception `f` throws; 0 when it throws none.
int codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    // Only Exception and types derived from it are turned into a code; anything else escapes and
    // fails the test. An exception carrying code 0 could not be told from no exception.
    return e.errorCode();
  }
  return 0;
}

TEST(DeviceIdentity, TypeLabelModelAndSerialNumber) {
  // The near misses pin down how a model is matched: the whole string, case included. "Vexil
  // Dialer 2" must not be taken for "Vexil Dialer", and "Vexil SIGNA2" or "vexil signa" must come
  // out as UNKNOWN.
  struct Case {
    const char* model;
    const char* label;
    Pkcs11DeviceBase::DeviceType type;
  } cases[] = {
      {"Vexil SIGNA", "signa", Pkcs11DeviceBase::VEXIL_SIGNA},
      {"Vexil Lumo", "lumo", Pkcs11DeviceBase::VEXIL_LUMO},
      {"Vexil Dialer", "dialer", Pkcs11DeviceBase::VEXIL_DIALER},
      {"Vexil Dialer 2", "dialer 2", Pkcs11DeviceBase::VEXIL_DIALER_2},
      {"TESSALY", "", Pkcs11DeviceBase::TESSALY},
      {"Vexil Dialer 3", "x", Pkcs11DeviceBase::UNKNOWN},
      {"vexil signa", "x", Pkcs11DeviceBase::UNKNOWN},
      {"Vexil SIGNA2", "x", Pkcs11DeviceBase::UNKNOWN},
      {"", "", Pkcs11DeviceBase::UNKNOWN},
  };
  CryptoHarness h;
  long slot = 0;
  for (const Case& c : cases) {
    TokenOptions o;
    o.slot = slot;
    // The increment comes after o.slot has been set, so row n gets slot n and serial "SER-n".
    // After the nine rows slot is 9, which the token without a serial takes.
    o.serial = "SER-" + std::to_string(slot++);
    o.model = c.model;
    o.label = c.label;
    h.store.addToken(o);
  }
  // A token without a serial number ends the enumeration; the devices before it stay.
  TokenOptions noSerial;
  noSerial.slot = slot;
  noSerial.serial = "";
  h.store.addToken(noSerial);
  Crypto& crypto = h.start();
  EXPECT_THROW(crypto.enumerateDevices(), FatalException);
  EXPECT_THROW(crypto.device(slot, false), DeviceNotFoundException);

  // Starts over at the first row, so each device is looked up by the slot its row was given,
  // although the enumeration above ended in an exception.
  slot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    Pkcs11DeviceBase* device = crypto.device(slot, false);
    EXPECT_EQ(c.type, device->type());
    EXPECT_EQ(c.model, device->model());
    EXPECT_EQ(c.label, device->label());
    // This has to stay the last use of slot in the loop, since it moves on to the next row.
    EXPECT_EQ("SER-" + std::to_string(slot++), device->serialNumber());
  }
}

// The login state machine: each row starts a device in a state, applies an event and
// checks the state the device and the PIN cache are left in.
enum Start {
  kLoggedOut,         // no PIN in memory
  kLoggedOutWithPin,  // logged in once, then out
  kLoggedIn,
  // The only start state that reaches the token logged in without a call to login() in the test:
  // making the device does it.
  kCached,  // the cache held the PIN when the device was made
};

struct Harness {
  CryptoHarness h;
  Pkcs11DeviceBase* device = nullptr;

  // The session the token library logged in on.
  CK_SESSION_HANDLE loginSession() { return h.journal("C_Login").back().session; }
  void endLogin() { ASSERT_EQ(CKR_OK, h.ctl()->end_login(loginSession())); }
  void changePinReadFailing() {
    ASSERT_EQ(CKR_OK, h.ctl()->inject_fault("C_GetTokenInfo", 1, 1, CKR_DEVICE_MEMORY));
    device->changePin(kPin, kOtherPin);
  }
};

struct StateCase {
  const char* name;
  Start start;
  std::function<void(Harness&)> event;
  // Compared with what codeOf returns for the event alone; exceptions an event catches itself do
  // not count here.
  int code;  // of the event's exception; 0: none
  bool loggedIn;
  bool cached;
  const char* pin;          // in memory afterwards
  const char* cachedPin;    // in the PIN cache afterwards; null: no entry
};

TEST(DeviceLoginState, Table) {
  const StateCase cases[] = {
      {"login accepted", kLoggedOut, [](Harness& t) { t.device->login(kPin); }, 0, true, false, kPin, nullptr},
      {"login refused", kLoggedOut, [](Harness& t) { t.device->login(kWrongPin); }, 105, false, false, "", nullptr},
      {"login refused while logged in keeps the PIN", kLoggedIn, [](Harness& t) { t.device->login(kWrongPin); },
       105, false, false, kPin, nullptr},
      {"login while cached does nothing", kCached, [](Harness& t) { t.device->login(kWrongPin); }, 0, true, true,
       kPin, kPin},
      {"logout keeps the PIN", kLoggedIn, [](Harness& t) { t.device->logout(); }, 0, false, false, kPin, nullptr},
      {"logout while cached does nothing", kCached, [](Harness& t) { t.device->logout(); }, 0, true, true, kPin,
       kPin},
      {"wanted in: login with the PIN kept", kLoggedOutWithPin, [](Harness& t) { t.device->updateState(true); }, 0,
       true, false, kPin, nullptr},
      {"wanted in without a PIN stays out", kLoggedOut, [](Harness& t) { t.device->updateState(true); }, 0, false,
       false, "", nullptr},
      {"wanted out", kLoggedIn, [](Harness& t) { t.device->updateState(false); }, 0, false, false, kPin, nullptr},
      {"wanted out while cached", kCached, [](Harness& t) { t.device->updateState(false); }, 0, true, true, kPin,
       kPin},
      {"PIN changed behind the back", kLoggedOutWithPin,
       [](Harness& t) {
         std::string pin = kOtherPin;
         ASSERT_EQ(CKR_OK, t.h.ctl()->set_pin(0, CKU_USER, vexiltest::utf8(pin), pin.size()));
         t.device->updateState(true);
       },
       8, false, false, kPin, nullptr},
      {"PIN locked behind the back", kLoggedOutWithPin,
       [](Harness& t) {
         ASSERT_EQ(CKR_OK, t.h.ctl()->lock_pin(0, CKU_USER));
         t.device->updateState(true);
       },
       106, false, false, kPin, nullptr},
      {"session login ended", kLoggedIn,
       [](Harness& t) {
         t.endLogin();
         t.device->isLoggedIn();
       },
       9, false, false, kPin, nullptr},
      {"session login ended, then wanted in", kLoggedIn,
       [](Harness& t) {
         t.endLogin();
         EXPECT_THROW(t.device->isLoggedIn(), InvalidSessionException);
         t.device->updateState(true);
       },
       0, true, false, kPin, nullptr},
      {"session login ended while cached: stays out", kCached,
       [](Harness& t) {
         t.endLogin();
         EXPECT_THROW(t.device->isLoggedIn(), InvalidSessionException);
         t.device->updateState(true);
         t.device->login(kPin);
       },
       0, false, true, kPin, kPin},
      {"PIN change with the old PIN refused", kLoggedIn,
       [](Harness& t) { t.device->changePin(kWrongPin, kOtherPin); }, 105, false, false, kPin, nullptr},
      {"PIN change refused while cached: stays out", kCached,
       [](Harness& t) {
         EXPECT_EQ(105, codeOf([&] { t.device->changePin(kWrongPin, kOtherPin); }));
         t.device->login(kPin);
         t.device->updateState(true);
       },
       0, false, true, kPin, kPin},
      {"PIN change accepted", kLoggedOut,
       [](Harness& t) {
         t.device->changePin(kPin, kOtherPin);
         t.device->logout();
         t.device->login(kOtherPin);  // the token has the new PIN
       },
       0, true, false, kOtherPin, nullptr},
      {"PIN change while cached updates the cache", kCached,
       [](Harness& t) { t.device->changePin(kPin, kOtherPin); }, 0, true, true, kOtherPin, kOtherPin},
      // The token takes the new PIN; reading its record again afterwards fails.
      {"PIN change whose token read fails", kLoggedIn, [](Harness& t) { t.changePinReadFailing(); }, 102, true,
       false, kOtherPin, nullptr},
      {"PIN change whose token read fails, while cached", kCached, [](Harness& t) { t.changePinReadFailing(); },
       102, true, true, kOtherPin, kOtherPin},
      {"PIN saved", kLoggedIn, [](Harness& t) { t.device->savePin(); }, 0, true, true, kPin, kPin},
      {"PIN removed from the cache", kCached, [](Harness& t) { EXPECT_TRUE(t.device->removePin()); }, 0, true,
       false, kPin, nullptr},
      {"no PIN to remove", kLoggedIn, [](Harness& t) { EXPECT_FALSE(t.device->removePin()); }, 0, true, false, kPin,
       nullptr},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    t.h.store.addToken(oneToken());
    if (c.start == kCached) t.h.pinCache.pins[kSerial] = kPin;
    Crypto& crypto = t.h.start();
    ASSERT_EQ(std::vector<unsigned long>{0}, crypto.enumerateDevices());
    t.device = crypto.device(0, false);
    if (c.start == kLoggedIn || c.start == kLoggedOutWithPin) t.device->login(kPin);
    if (c.start == kLoggedOutWithPin) t.device->logout();

    EXPECT_EQ(c.code, codeOf([&] { c.event(t); }));
    EXPECT_EQ(c.loggedIn, t.device->isLoggedIn());
    EXPECT_EQ(c.cached, t.device->isPinCached());
    EXPECT_EQ(c.pin, t.device->getPin());
    const auto entry = t.h.pinCache.pins.find(kSerial);
    if (c.cachedPin)
      EXPECT_TRUE(entry != t.h.pinCache.pins.end() && entry->second == c.cachedPin);
    else
      EXPECT_TRUE(entry == t.h.pinCache.pins.end());
    EXPECT_EQ(0UL, ERR_peek_error());
  }
}

// What a device made with a PIN in the cache does with the token's answer.
TEST(DeviceLoginState, CachedPinAtConstruction) {
  {
    SCOPED_TRACE("changed by another program");
    CryptoHarness h;
    h.store.addToken(oneToken());
    // The token's PIN is kPin, so the login made with this cached PIN is refused. The device must
    // still be made, with the stale PIN gone from both memory and cache.
    h.pinCache.pins[kSerial] = kWrongPin;
    Crypto& crypto = h.start();
    ASSERT_EQ(std::vector<unsigned long>{0}, crypto.enumerateDevices());
    Pkcs11DeviceBase* device = crypto.device(0, true);
    EXPECT_FALSE(device->isLoggedIn());
    EXPECT_FALSE(device->isPinCached());
    EXPECT_EQ("", device->getPin());
    EXPECT_TRUE(h.pinCache.pins.empty());
  }
  {
    SCOPED_TRACE("locked");
    CryptoHarness h;
    h.store.addToken(oneToken());
    h.pinCache.pins[kSerial] = kPin;
    Crypto& crypto = h.start();
    // Locked before the enumeration, so that the login with the cached PIN is what meets the lock.
    ASSERT_EQ(CKR_OK, h.ctl()->lock_pin(0, CKU_USER));
    // The second round shows that the first failure neither used up the cached PIN nor left a
    // state in which enumeration succeeds.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(106, codeOf([&] { crypto.enumerateDevices(); }));
      // If the entry had been dropped, operator[] would create an empty one and the comparison
      // would fail.
      EXPECT_EQ(kPin, h.pinCache.pins[kSerial]);
    }
  }
}

// A PIN cache file in a folder of its own, its key in a credential store of its own
// (XDG_DATA_HOME points there while the object lives).
class FileCache {
 public:
  FileCache() {
    if (const char* old = std::getenv("XDG_DATA_HOME")) m_saved = old, m_hadSaved = true;
    setenv("XDG_DATA_HOME", m_home.path().c_str(), 1);
    cache.reset(new PinCache(m_folder.path()));
  }
  ~FileCache() {
    pinCacheReplaceStep = nullptr;
    if (m_hadSaved)
      setenv("XDG_DATA_HOME", m_saved.c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
  }
  std::unique_ptr<PinCache> cache;

  // The cache file cannot be replaced (true) or can (false); root is not stopped by modes.
  void failWrites(bool on) { pinCacheReplaceStep = on ? failReplace : nullptr; }
  // Another process saves the entry, as one that read the file before an entry was
  // removed writes it back with its own view.
  void saveFromAnotherProcess(const std::string& serial, const std::string& pin) {
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      int status = 1;
      try {
        PinCache(m_folder.path()).save(serial, pin);
        status = 0;
      } catch (...) {
      }
      _exit(status);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process could not save";
  }

 private:
  static int failReplace(const char*, const char*) {
    errno = EIO;
    return -1;
  }
  vexiltest::TempDir m_folder{"plugin"};
  vexiltest::TempDir m_home{"data"};
  std::string m_saved;
  bool m_hadSaved = false;
};

void expectLoggedOutWithoutPin(Crypto& crypto) {
  Pkcs11DeviceBase* device = crypto.device(0, true);
  EXPECT_FALSE(device->isLoggedIn());
  EXPECT_FALSE(device->isPinCached());
  EXPECT_EQ("", device->getPin());
}

// A token whose PIN the file cache holds wrong, and the crypto object over both.
struct WrongPinInFile {
  FileCache file;
  CryptoHarness h;
  Crypto* crypto = nullptr;
  WrongPinInFile() {
    h.store.addToken(oneToken());
    file.cache->save(kSerial, kWrongPin);
    crypto = &h.start(file.cache.get());
  }
};

// A cached PIN that the token refused is presented to it once: not again while the cache
// cannot drop the entry, nor when another process writes the entry back. Each
// presentation would spend one of the token's tries.
TEST(DeviceLoginState, RefusedCachedPinIsPresentedOnce) {
  {
    SCOPED_TRACE("the cache cannot be written");
    WrongPinInFile t;
    t.file.failWrites(true);
    // Every enumeration reports the cache's error, as the first one does.
    for (int round = 0; round < 3; ++round)
      EXPECT_THROW(t.crypto->enumerateDevices(), boost::archive::archive_exception);
    EXPECT_EQ(kWrongPin, t.file.cache->load(kSerial).value_or("none"));
    t.file.failWrites(false);
    ASSERT_EQ(std::vector<unsigned long>{0}, t.crypto->enumerateDevices());
    EXPECT_FALSE(t.file.cache->load(kSerial));
    expectLoggedOutWithoutPin(*t.crypto);
    EXPECT_EQ(1u, t.h.journal("C_Login").size());
  }
  {
    SCOPED_TRACE("another process writes the entry back");
    WrongPinInFile t;
    for (int round = 0; round < 3; ++round) {
      ASSERT_EQ(std::vector<unsigned long>{0}, t.crypto->enumerateDevices());
      EXPECT_FALSE(t.file.cache->load(kSerial));
      expectLoggedOutWithoutPin(*t.crypto);
      t.file.saveFromAnotherProcess(kSerial, kWrongPin);
    }
    EXPECT_EQ(1u, t.h.journal("C_Login").size());
  }
}

// Once the token takes the refused PIN (the page logs in with it after it was set behind
// the library's back, or changes the PIN to it), a saved copy logs in as any cached PIN.
TEST(DeviceLoginState, RefusedPinTakenLaterIsCachedAgain) {
  struct Case {
    const char* name;
    std::function<void(CryptoHarness&, Pkcs11DeviceBase&)> take;
  } cases[] = {
      {"login",
       [](CryptoHarness& h, Pkcs11DeviceBase& device) {
         std::string pin = kWrongPin;
         ASSERT_EQ(CKR_OK, h.ctl()->set_pin(0, CKU_USER, vexiltest::utf8(pin), pin.size()));
         device.login(kWrongPin);
       }},
      {"PIN change", [](CryptoHarness&, Pkcs11DeviceBase& device) { device.changePin(kPin, kWrongPin); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CryptoHarness h;
    h.store.addToken(oneToken());
    h.pinCache.pins[kSerial] = kWrongPin;
    Crypto& crypto = h.start();
    ASSERT_EQ(std::vector<unsigned long>{0}, crypto.enumerateDevices());
    expectLoggedOutWithoutPin(crypto);
    Pkcs11DeviceBase* device = crypto.device(0, false);
    c.take(h, *device);
    device->savePin();
    ASSERT_EQ(std::vector<unsigned long>{0}, crypto.enumerateDevices());
    device = crypto.device(0, false);
    EXPECT_TRUE(device->isLoggedIn());
    EXPECT_TRUE(device->isPinCached());
    EXPECT_EQ(kWrongPin, device->getPin());
    EXPECT_EQ(kWrongPin, h.pinCache.pins[kSerial]);
  }
}

// A device that is gone logs its token out unless its PIN is cached.
TEST(DeviceLoginState, DestructionLogsOutUnlessCached) {
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached);
    CryptoHarness h;
    h.store.addToken(oneToken());
    Crypto& crypto = h.start();
    crypto.enumerateDevices();
    Pkcs11DeviceBase* device = crypto.device(0, false);
    device->login(kPin);
    if (cached) device->savePin();
    // Leaves only calls made by the second enumeration to be counted.
    h.ctl()->journal_clear();
    // Enumerating again discards the earlier devices, so the device pointer must not be used from
    // here on.
    crypto.enumerateDevices();
    EXPECT_EQ(cached ? 0u : 1u, h.journal("C_Logout").size());
  }
}

TEST(DeviceWipe, WipedTextLeavesNoBytes) {
  // Forty characters are more than the common standard libraries store inside the string object,
  // so the text sits in a heap buffer, and shrinking to 8 does not move it.
  std::string pin(40, 'p');
  // Taken before the wipe and read after it, so the final check depends on wipeText keeping the
  // buffer allocated.
  const char* bytes = pin.data();
  pin.resize(8);  // bytes past the end stay in the buffer
  wipeText(pin);
  EXPECT_TRUE(pin.empty());
  EXPECT_EQ(std::string(40, '\0'), std::string(bytes, 40));
}

class DeviceTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.store.addToken(oneToken());
    h.start().enumerateDevices();
    device = h.crypto->device(0, false);
    device->login(kPin);
    // Drops the calls made by the setup, so the tests count only their own.
    h.ctl()->journal_clear();
  }
  CryptoHarness h;
  Pkcs11DeviceBase* device = nullptr;
};

TEST_F(DeviceTokenTest, DigestOnTheTokenEqualsTheGostEngine) {
  vexiltest::TempDir dir("digest");
  const std::string data = "The quick brown fox jumps over the lazy dog";
  const std::string file = dir.path() + "/data";
  // The temporary stream is closed at the end of this statement, so the data is on disk before
  // openssl reads it. No newline is added, as it would change the digest.
  std::ofstream(file) << data;
  std::string peer;
  ASSERT_EQ(0, vexiltest::runCommand("openssl dgst -engine gost -md_gost94 -r '" + file + "' 2>/dev/null", &peer));
  // With -r the digest comes first and the file name after it; 64 hex digits are the 32 bytes of
  // the hash.
  peer = peer.substr(0, 64);

  const unsigned char hashParamSet[] = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x01};
  struct Case {
    bool hardwareHash;
    // The mechanism parameter expected in C_DigestInit: the bytes above without hardwareHash, none
    // with it. The digest itself must be the same both ways.
    vexiltest::Bytes parameter;
  } cases[] = {{false, vexiltest::Bytes(hashParamSet, hashParamSet + sizeof hashParamSet)}, {true, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hardwareHash);
    // Cleared in each round, or the second would find two C_DigestInit calls.
    h.ctl()->journal_clear();
    const std::vector<uint8_t> hash = device->digest(data, c.hardwareHash);
    EXPECT_EQ(peer, vexiltest::hex(hash));
    const auto init = h.journal("C_DigestInit");
    ASSERT_EQ(1u, init.size());
    EXPECT_EQ(CKM_GOSTR3411, init[0].mechanism);
    EXPECT_EQ(vexiltest::hex(c.parameter), vexiltest::hex(init[0].mechanismParam));
  }
  // Empty input still yields a full 32-byte hash, not an empty result or an error.
  EXPECT_EQ(32u, device->digest("", false).size());
}

TEST_F(DeviceTokenTest, TokenFailuresStopTheDigest) {
  // Each row fails one step and names the next: a failed C_DigestUpdate, for example, must leave
  // C_DigestFinal uncalled.
  struct Case {
    const char* function;
    const char* laterStep;  // not called after the failure
  } cases[] = {{"C_DigestInit", "C_DigestUpdate"}, {"C_DigestUpdate", "C_DigestFinal"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    h.ctl()->journal_clear();
    ASSERT_EQ(CKR_OK, h.ctl()->inject_fault(c.function, 1, 1, CKR_DEVICE_MEMORY));
    EXPECT_EQ(102, codeOf([&] { device->digest("abc", false); }));
    EXPECT_TRUE(h.journal(c.laterStep).empty());
    EXPECT_EQ(0UL, ERR_peek_error());
  }
}

// A token library whose digest ends early.
class ShortDigestTokenLib : public TokenLibImplementation {
 public:
  int digest_final(PKCS11_token_st* token, unsigned char* out, unsigned long* length) const override {
    // The real call runs first, so the token completes its operation; only the reported length is
    // then cut to 16. The result code is passed on unchanged, leaving the length as the sole sign
    // of trouble.
    const int result = TokenLibImplementation::digest_final(token, out, length);
    *length = 16;
    return result;
  }
};

TEST(DeviceDigest, ShortAnswerIsAnError) {
  // Declared before the harness, which holds its address, so that it is destroyed after it.
  ShortDigestTokenLib tokenLib;
  CryptoHarness h(&tokenLib);
  h.store.addToken(oneToken());
  h.start().enumerateDevices();
  EXPECT_THROW(h.crypto->device(0, false)->digest("abc", true), FatalException);
}

TEST_F(DeviceTokenTest, RandomBytesFromTheToken) {
  // Two draws of 33 bytes matching by chance is practically impossible, so equal results would
  // mean the output is not random.
  const std::vector<unsigned char> a = device->getRandom(33), b = device->getRandom(33);
  EXPECT_EQ(33u, a.size());
  EXPECT_NE(a, b);
  // One token call per request: 33 bytes are fetched whole, not in pieces.
  EXPECT_EQ(2u, h.journal("C_GenerateRandom").size());

  ASSERT_EQ(CKR_OK, h.ctl()->inject_fault("C_GenerateRandom", 1, 1, CKR_DEVICE_MEMORY));
  EXPECT_EQ(102, codeOf([&] { device->getRandom(8); }));
  // A count the token library cannot take is refused, not answered short.
  EXPECT_THROW(device->getRandom(static_cast<unsigned long>(UINT_MAX) + 1), BadParamsException);
}

}  // namespace
