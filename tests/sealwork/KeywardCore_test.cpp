// KeywardCore over a small crypto object and devices of the test's own: the frame (lock,
// lookup with the login record, login check), the login record's states across two
// pages, the device operations and the serial number conversion; then once through the
// real crypto object and the soft token.
#include "crypto_test_support.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "Crypto.h"
#include "CryptoBase.h"
#include "Exception.h"
#include "KeywardCore.h"
#include "OpensslException.h"
#include "OpensslWrapper.h"
#include "Pkcs11DeviceBase.h"

namespace {

const unsigned long kSlot = 7;
const unsigned long kUnknownSlot = 99;
const int kPinIncorrect = 0xA0;  // CKR_PIN_INCORRECT: code 105

// What the module knows of one token.
struct Token {
  std::string label = "Token label";
  std::string model = "Vexil Lumo";
  std::string serial = "00ff";
  std::string pin = "1111";
  bool loggedIn = false;
  bool sessionLost = false;  // the next session check fails
};

class FakeCrypto;

// A device with the login rules of the real one: a PIN in memory, a logged-in flag, a
// PIN-cached flag, and updateState bringing the token in line with the page's record.
class FakeDevice : public Pkcs11DeviceBase {
 public:
  FakeDevice(FakeCrypto& crypto, Token& token, const std::string& pin);

  bool isLoggedIn() const override;
  bool isPinCached() const override { return m_pinCached; }
  void login(const std::string& pin) override;
  void logout() override;
  void updateState(bool wanted) override;
  void changePin(const std::string& oldPin, const std::string& newPin) override;
  void savePin() override;
  bool removePin() override;
  std::string getPin() const override { return m_pin; }
  std::string label() const override { return m_token.label; }
  std::string model() const override { return m_token.model; }
  std::string serialNumber() const override { return m_token.serial; }
  DeviceType type() const override { return m_token.model == "Vexil Lumo" ? VEXIL_LUMO : UNKNOWN; }

  // Not used by these operations.
  boost::shared_ptr<CertificateBase> certificate(const std::string&) override { return unused<boost::shared_ptr<CertificateBase>>(); }
  void deleteCertificate(const std::string&) override { unused<void>(); }
  void deleteKeyPair(const std::string&) override { unused<void>(); }
  std::vector<uint8_t> digest(const std::string&, bool) override { return unused<std::vector<uint8_t>>(); }
  std::vector<std::string> enumerateCertificates(unsigned long) override { return unused<std::vector<std::string>>(); }
  std::vector<std::string> enumerateKeys(const std::string&) override { return unused<std::vector<std::string>>(); }
  std::string generateKeyPair(const std::string&, const std::string&, const std::map<std::string, bool>&) override {
    return unused<std::string>();
  }
  std::vector<unsigned char> getRandom(unsigned long) override { return unused<std::vector<unsigned char>>(); }
  std::string importCertificate(Certificate&) override { return unused<std::string>(); }
  boost::shared_ptr<PrivateKeyBase> key(const std::string&) override { return unused<boost::shared_ptr<PrivateKeyBase>>(); }
  boost::shared_ptr<PrivateKeyBase> key(boost::shared_ptr<CertificateBase>) override {
    return unused<boost::shared_ptr<PrivateKeyBase>>();
  }
  void setPin(const std::string& pin) override { m_pin = pin; }
  PKCS11_slot_st* slot() const override { return nullptr; }

 private:
  template <typename T>
  T unused() const {
    throw std::logic_error("not used here");
  }
  // The token's login: a wrong PIN is refused as the token library reports it.
  void tokenLogin(const std::string& pin);

  FakeCrypto& m_crypto;
  Token& m_token;
  std::string m_pin;
  mutable bool m_loggedIn = false;
  bool m_pinCached = false;
};

// The crypto object: a device per token, a PIN cache, and a journal of lookups. Every
// call checks that the caller holds the lock.
class FakeCrypto : public CryptoBase {
 public:
  const TokenLibWrapper* tokenLib() const override { return nullptr; }
  const OpensslWrapper* openssl() const override { return OpensslWrapper::instance(); }
  PinCacheBase* pinCache() override { return nullptr; }

  std::vector<unsigned long> enumerateDevices() override {
    noteLock();
    std::map<std::string, std::string> pins;
    for (const auto& device : devices)
      if (!device.second->getPin().empty()) pins[device.second->serialNumber()] = device.second->getPin();
    devices.clear();
    std::vector<unsigned long> ids;
    for (auto& token : tokens) {
      ids.push_back(token.first);
      devices[token.first].reset(new FakeDevice(*this, token.second, pins[token.second.serial]));
    }
    return ids;
  }

  Pkcs11DeviceBase* device(unsigned long id, bool loggedIn) override {
    noteLock();
    lookups.push_back(loggedIn);
    if (failLookup) {
      auto fail = failLookup;
      failLookup = nullptr;
      fail();
    }
    auto found = devices.find(id);
    if (found == devices.end()) BOOST_THROW_EXCEPTION(DeviceNotFoundException());
    found->second->updateState(loggedIn);
    return found->second.get();
  }

  Pkcs10RequestBase* pkcs10() const override { return nullptr; }
  const OpensslObject* object(int) const override { return nullptr; }
  void useHardwareHash(bool) override {}
  void useDevice(Pkcs11DeviceBase*) override {}
  void useHardwareEncryption(bool) override {}

  // A call made without the lock held counts here (try_lock on a held mutex fails).
  void noteLock() {
    if (try_lock()) {
      unlock();
      ++unlockedCalls;
    }
  }

  std::map<unsigned long, Token> tokens;
  std::map<unsigned long, std::unique_ptr<FakeDevice>> devices;
  std::map<std::string, std::string> cache;  // serial -> PIN
  std::vector<bool> lookups;                 // the logged-in flag of each lookup
  std::function<void()> failLookup;          // run once by the next lookup
  int unlockedCalls = 0;
};

FakeDevice::FakeDevice(FakeCrypto& crypto, Token& token, const std::string& pin)
    : m_crypto(crypto), m_token(token), m_pin(pin) {
  auto cached = m_crypto.cache.find(token.serial);
  if (cached != m_crypto.cache.end()) {
    login(cached->second);
    m_pinCached = true;
  }
}

void FakeDevice::tokenLogin(const std::string& pin) {
  if (pin != m_token.pin) {
    ERR_raise(ERR_LIB_PKCS11, kPinIncorrect);
    BOOST_THROW_EXCEPTION(OpensslException(m_crypto.openssl()));
  }
  m_token.loggedIn = true;
  m_token.sessionLost = false;
}

bool FakeDevice::isLoggedIn() const {
  m_crypto.noteLock();
  if (!m_loggedIn) return false;
  if (m_token.sessionLost) {
    m_loggedIn = false;
    m_token.loggedIn = false;
    BOOST_THROW_EXCEPTION(InvalidSessionException());
  }
  return true;
}

void FakeDevice::login(const std::string& pin) {
  m_crypto.noteLock();
  if (m_pinCached) return;
  m_loggedIn = false;
  m_token.loggedIn = false;
  tokenLogin(pin);
  m_loggedIn = true;
  m_pin = pin;
}

void FakeDevice::logout() {
  if (m_pinCached) return;
  m_token.loggedIn = false;
  m_loggedIn = false;
}

void FakeDevice::updateState(bool wanted) {
  if (m_pinCached) return;
  if (!m_loggedIn && wanted && !m_pin.empty()) {
    try {
      login(m_pin);
    } catch (const OpensslException& e) {
      if (e.errorCode() == 105) BOOST_THROW_EXCEPTION(PinChangedException());
      throw;
    }
  } else if (m_loggedIn && !wanted) {
    logout();
  }
}

void FakeDevice::changePin(const std::string& oldPin, const std::string& newPin) {
  m_crypto.noteLock();
  m_loggedIn = false;
  tokenLogin(oldPin);
  m_loggedIn = true;
  m_token.pin = newPin;
  m_pin = newPin;
  if (m_pinCached) savePin();
}

void FakeDevice::savePin() {
  m_crypto.noteLock();
  m_crypto.cache[m_token.serial] = m_pin;
  m_pinCached = true;
}

bool FakeDevice::removePin() {
  m_crypto.noteLock();
  const bool removed = m_crypto.cache.erase(m_token.serial) != 0;
  if (removed) m_pinCached = false;
  return removed;
}

// The error code of what `call` throws: 0 when it returns, -1 for an exception that is
// not an Exception.
int codeOf(const std::function<void()>& call) {
  try {
    call();
    return 0;
  } catch (const Exception& e) {
    return e.errorCode();
  } catch (const std::exception&) {
    return -1;
  }
}

class KeywardCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ERR_clear_error();
    crypto.tokens[kSlot] = Token();
    ASSERT_EQ(std::vector<unsigned long>{kSlot}, pageA.enumerateDevices());
  }
  void TearDown() override { EXPECT_EQ(0, crypto.unlockedCalls) << "device work ran without the lock"; }

  Token& token() { return crypto.tokens[kSlot]; }
  bool loggedIn(KeywardCore& page) { return page.getDeviceInfo<Pkcs11DeviceBase::IS_LOGGED_IN, bool>(kSlot); }

  FakeCrypto crypto;
  KeywardCore pageA{&crypto};
  KeywardCore pageB{&crypto};
};

TEST_F(KeywardCoreTest, LookupCarriesTheRecordOfItsOwnPage) {
  pageA.login(kSlot, "1111");
  EXPECT_TRUE(pageA.deviceState(kSlot));
  EXPECT_FALSE(pageB.deviceState(kSlot));

  crypto.lookups.clear();
  EXPECT_TRUE(loggedIn(pageA));
  EXPECT_FALSE(loggedIn(pageB));  // B's lookup logs the token out...
  EXPECT_FALSE(token().loggedIn);
  EXPECT_EQ(108, codeOf([&] { pageB.savePin(kSlot); }));
  EXPECT_TRUE(loggedIn(pageA));  // ...and A's logs it in again with the PIN in memory
  EXPECT_TRUE(token().loggedIn);
  EXPECT_EQ((std::vector<bool>{true, false, false, true}), crypto.lookups);

  // The record is kept across enumeration: the new device gets the PIN and logs in.
  pageA.enumerateDevices();
  EXPECT_TRUE(pageA.deviceState(kSlot));
  EXPECT_TRUE(loggedIn(pageA));
}

TEST_F(KeywardCoreTest, LogoutOnlyEditsTheRecord) {
  EXPECT_NO_THROW(pageA.logout(kUnknownSlot));

  pageA.login(kSlot, "1111");
  crypto.lookups.clear();
  pageA.logout(kSlot);
  EXPECT_FALSE(pageA.deviceState(kSlot));
  EXPECT_TRUE(crypto.lookups.empty());
  EXPECT_TRUE(token().loggedIn) << "logout takes effect at the next lookup";
  EXPECT_FALSE(loggedIn(pageA));
  EXPECT_FALSE(token().loggedIn);
}

TEST_F(KeywardCoreTest, RefusedLoginKeepsTheRecordAndTheLastGoodPin) {
  EXPECT_EQ(105, codeOf([&] { pageA.login(kSlot, "9999"); }));
  EXPECT_FALSE(pageA.deviceState(kSlot));

  pageA.login(kSlot, "1111");
  EXPECT_EQ(105, codeOf([&] { pageA.login(kSlot, "9999"); }));
  EXPECT_TRUE(pageA.deviceState(kSlot));
  EXPECT_FALSE(token().loggedIn);
  pageA.savePin(kSlot);  // the lookup logs in again with "1111"
  EXPECT_TRUE(token().loggedIn);
  EXPECT_EQ("1111", crypto.cache[token().serial]);
}

TEST_F(KeywardCoreTest, PinChangedBehindOurBackDropsTheRecord) {
  pageA.login(kSlot, "1111");
  EXPECT_FALSE(loggedIn(pageB));  // B logs the token out
  token().pin = "2222";          // another program changes the PIN

  EXPECT_EQ(8, codeOf([&] { pageA.savePin(kSlot); }));
  EXPECT_FALSE(pageA.deviceState(kSlot));
  EXPECT_EQ(108, codeOf([&] { pageA.savePin(kSlot); }));
  pageA.login(kSlot, "2222");
  EXPECT_TRUE(loggedIn(pageA));
}

TEST_F(KeywardCoreTest, LostSessionInTheLoginCheckKeepsTheRecord) {
  pageA.login(kSlot, "1111");
  token().sessionLost = true;
  EXPECT_EQ(9, codeOf([&] { loggedIn(pageA); }));
  EXPECT_TRUE(pageA.deviceState(kSlot));

  pageA.savePin(kSlot);  // the next lookup logs in again
  EXPECT_TRUE(token().loggedIn);

  token().sessionLost = true;
  EXPECT_EQ(9, codeOf([&] { pageA.savePin(kSlot); }));
  EXPECT_TRUE(pageA.deviceState(kSlot));
}

TEST_F(KeywardCoreTest, LookupFailuresPassUnchanged) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    int code;  // -1: not an Exception
    bool recordKept;
  } cases[] = {
      {"pin changed", [] { BOOST_THROW_EXCEPTION(PinChangedException()); }, 8, false},
      {"session lost", [] { BOOST_THROW_EXCEPTION(InvalidSessionException()); }, 9, false},
      {"device not found", [] { BOOST_THROW_EXCEPTION(DeviceNotFoundException()); }, 3, true},
      {"refused automatic login",
       [] {
         ERR_raise(ERR_LIB_PKCS11, 0xA4);  // CKR_PIN_LOCKED
         BOOST_THROW_EXCEPTION(OpensslException(OpensslWrapper::instance()));
       },
       106, true},
      {"standard exception", [] { throw std::runtime_error("out of memory"); }, -1, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    pageA.login(kSlot, "1111");
    crypto.failLookup = row.fail;
    EXPECT_EQ(row.code, codeOf([&] { pageA.getDeviceInfo<Pkcs11DeviceBase::LABEL, std::string>(kSlot); }));
    EXPECT_EQ(row.recordKept, pageA.deviceState(kSlot));
  }
}

TEST_F(KeywardCoreTest, CachedPinOutlivesLogoutUntilRemoved) {
  pageA.login(kSlot, "1111");
  pageA.savePin(kSlot);
  EXPECT_TRUE((pageA.getDeviceInfo<Pkcs11DeviceBase::IS_PIN_CACHED, bool>(kSlot)));

  pageA.logout(kSlot);
  EXPECT_TRUE(loggedIn(pageA));
  EXPECT_NO_THROW(pageA.savePin(kSlot));
  EXPECT_TRUE(loggedIn(pageB));
  EXPECT_NO_THROW(pageA.login(kSlot, "any PIN at all"));  // not checked while cached
  EXPECT_TRUE(pageA.deviceState(kSlot));

  EXPECT_TRUE(pageA.removePin(kSlot));
  EXPECT_FALSE(pageA.deviceState(kSlot));
  EXPECT_TRUE(crypto.cache.empty());
  EXPECT_EQ(108, codeOf([&] { pageA.savePin(kSlot); }));

  pageA.login(kSlot, "1111");
  EXPECT_FALSE(pageA.removePin(kSlot));
  EXPECT_TRUE(pageA.deviceState(kSlot));
}

TEST_F(KeywardCoreTest, ChangePinNeedsNoLogin) {
  pageA.changePin(kSlot, "1111", "2222");
  EXPECT_EQ("2222", token().pin);
  EXPECT_FALSE(pageA.deviceState(kSlot));
  EXPECT_FALSE(loggedIn(pageA));  // the lookup logs the token out again
  EXPECT_FALSE(token().loggedIn);
  EXPECT_EQ(105, codeOf([&] { pageA.changePin(kSlot, "1111", "3333"); }));
}

// A PIN is handed on as a C text: one with a NUL would log in with its first part. It is
// refused before the device is looked up, and the comment names it without showing it.
TEST_F(KeywardCoreTest, PinWithNulRefusedBeforeTheLookup) {
  const std::string pin("1111\0junk", 9);
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"PIN", [&] { pageA.login(kSlot, pin); }},
      {"old PIN", [&] { pageA.changePin(kSlot, pin, "2222"); }},
      {"new PIN", [&] { pageA.changePin(kSlot, "1111", pin); }},
  };
  crypto.lookups.clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string comment;
    EXPECT_EQ(2, cryptotest::thrownCode(c.call, &comment));
    EXPECT_EQ(std::string(c.name) + " holds a NUL character", comment);
  }
  EXPECT_TRUE(crypto.lookups.empty());
  EXPECT_EQ("1111", token().pin);
  EXPECT_FALSE(token().loggedIn);
  EXPECT_FALSE(pageA.deviceState(kSlot));
}

TEST_F(KeywardCoreTest, UnknownDeviceForEveryLookup) {
  struct Case {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"DEVICE_TYPE", [&] { pageA.getDeviceInfo<Pkcs11DeviceBase::DEVICE_TYPE, Pkcs11DeviceBase::DeviceType>(kUnknownSlot); }},
      {"IS_LOGGED_IN", [&] { pageA.getDeviceInfo<Pkcs11DeviceBase::IS_LOGGED_IN, bool>(kUnknownSlot); }},
      {"IS_PIN_CACHED", [&] { pageA.getDeviceInfo<Pkcs11DeviceBase::IS_PIN_CACHED, bool>(kUnknownSlot); }},
      {"LABEL", [&] { pageA.getDeviceInfo<Pkcs11DeviceBase::LABEL, std::string>(kUnknownSlot); }},
      {"MODEL", [&] { pageA.getDeviceInfo<Pkcs11DeviceBase::MODEL, std::string>(kUnknownSlot); }},
      {"SERIAL", [&] { pageA.getDeviceInfo<Pkcs11DeviceBase::SERIAL, std::string>(kUnknownSlot); }},
      {"login", [&] { pageA.login(kUnknownSlot, "1111"); }},
      {"changePin", [&] { pageA.changePin(kUnknownSlot, "1111", "2222"); }},
      {"savePin", [&] { pageA.savePin(kUnknownSlot); }},
      {"removePin", [&] { pageA.removePin(kUnknownSlot); }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(3, codeOf(row.call));
  }
  EXPECT_FALSE(pageA.deviceState(kUnknownSlot));
}

TEST_F(KeywardCoreTest, DeviceInfoValues) {
  EXPECT_EQ(Pkcs11DeviceBase::VEXIL_LUMO,
            (pageA.getDeviceInfo<Pkcs11DeviceBase::DEVICE_TYPE, Pkcs11DeviceBase::DeviceType>(kSlot)));
  EXPECT_EQ("Token label", (pageA.getDeviceInfo<Pkcs11DeviceBase::LABEL, std::string>(kSlot)));
  EXPECT_EQ("Vexil Lumo", (pageA.getDeviceInfo<Pkcs11DeviceBase::MODEL, std::string>(kSlot)));
  EXPECT_FALSE((pageA.getDeviceInfo<Pkcs11DeviceBase::IS_PIN_CACHED, bool>(kSlot)));
}

TEST_F(KeywardCoreTest, SerialInDecimal) {
  struct Case {
    const char* serial;
    const char* decimal;
  } cases[] = {
      {"0", "0000000000"},
      {"1a", "0000000026"},
      {"0x1A", "0000000026"},
      {"0X1A", "0000000026"},  // the prefix in either case
      {" 00ff", "0000000255"},
      {"0a1b", "0000002587"},
      {"1F-77", "0000000031"},  // reading stops at the first other character
      {"FFFFFFFF", "4294967295"},
      {"2540BE400", "10000000000"},
      {"2386F26FC10000", "10000000000000000"},          // 17 decimal digits
      {"FFFFFFFFFFFFFFFF", "18446744073709551615"},      // the longest serial a token reports
      {"10000000000000000", "18446744073709551616"},     // 17 hex digits: beyond 64 bits, still exact
      {"zz", "0000000000"},                              // no digit at all
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.serial);
    token().serial = row.serial;
    EXPECT_EQ(row.decimal, (pageA.getDeviceInfo<Pkcs11DeviceBase::SERIAL, std::string>(kSlot)));
  }
}

// A page's worker logs in and out while the browser thread reads the record: the two
// must never touch the record at the same time (the thread sanitizer checks this).
TEST_F(KeywardCoreTest, DeviceStateBesideLoginAndLogout) {
  std::atomic<bool> done(false);
  std::thread worker([&] {
    for (int i = 0; i < 2000; ++i) {
      pageA.login(kSlot, "1111");
      pageA.logout(kSlot);
    }
    done = true;
  });
  while (!done) pageA.deviceState(kSlot);
  worker.join();
  EXPECT_FALSE(pageA.deviceState(kSlot));
}

// The same core through the crypto object, its devices and the soft token module.
TEST(KeywardCoreOnToken, LoginDeviceInfoAndLazyLogout) {
  const char kPin[] = "12345678";
  const char kNewPin[] = "24682468";
  cryptotest::CryptoHarness h;
  vexiltest::TokenOptions options;
  options.slot = 0;
  options.serial = "0000000000ABCDEF";
  options.label = "Work token";
  options.model = "Vexil Dialer 2";
  options.userPin = kPin;
  h.store.addToken(options);
  Crypto& crypto = h.start();
  KeywardCore pageA(&crypto);
  KeywardCore pageB(&crypto);
  auto loggedIn = [](KeywardCore& page) { return page.getDeviceInfo<Pkcs11DeviceBase::IS_LOGGED_IN, bool>(0); };

  ASSERT_EQ(std::vector<unsigned long>{0}, pageA.enumerateDevices());
  EXPECT_EQ("0011259375", (pageA.getDeviceInfo<Pkcs11DeviceBase::SERIAL, std::string>(0)));
  EXPECT_EQ("Work token", (pageA.getDeviceInfo<Pkcs11DeviceBase::LABEL, std::string>(0)));
  EXPECT_EQ("Vexil Dialer 2", (pageA.getDeviceInfo<Pkcs11DeviceBase::MODEL, std::string>(0)));
  EXPECT_EQ(Pkcs11DeviceBase::VEXIL_DIALER_2,
            (pageA.getDeviceInfo<Pkcs11DeviceBase::DEVICE_TYPE, Pkcs11DeviceBase::DeviceType>(0)));
  EXPECT_EQ(3, codeOf([&] { pageA.getDeviceInfo<Pkcs11DeviceBase::LABEL, std::string>(5); }));

  EXPECT_EQ(105, codeOf([&] { pageA.login(0, "00000000"); }));
  EXPECT_FALSE(pageA.deviceState(0));
  pageA.login(0, kPin);
  EXPECT_TRUE(loggedIn(pageA));

  // logout edits the record only; the token logs out at the next lookup.
  h.ctl()->journal_clear();
  pageA.logout(0);
  EXPECT_TRUE(h.journal("C_Logout").empty());
  EXPECT_FALSE(loggedIn(pageA));
  EXPECT_EQ(1u, h.journal("C_Logout").size());

  // Page B's lookup logs the token out under page A; then the PIN changes behind our back
  // and A's automatic login with the PIN in memory is refused.
  pageA.login(0, kPin);
  EXPECT_FALSE(loggedIn(pageB));
  std::string newPin = kNewPin;
  ASSERT_EQ(CKR_OK, h.ctl()->set_pin(0, CKU_USER, vexiltest::utf8(newPin), newPin.size()));
  EXPECT_EQ(8, codeOf([&] { pageA.savePin(0); }));
  EXPECT_FALSE(pageA.deviceState(0));
  EXPECT_EQ(108, codeOf([&] { pageA.savePin(0); }));

  // A cached PIN keeps the token logged in after logout.
  pageA.login(0, kNewPin);
  pageA.savePin(0);
  EXPECT_EQ(kNewPin, h.pinCache.pins[options.serial]);
  pageA.logout(0);
  EXPECT_TRUE(loggedIn(pageA));
  EXPECT_TRUE(pageA.removePin(0));
  EXPECT_TRUE(h.pinCache.pins.empty());
}

// The token takes the new PIN, but its record cannot be read again afterwards: the next
// automatic login (after the token ended the login, or from the PIN cache at the next
// enumeration) presents the new PIN, so that it spends none of the token's tries.
TEST(KeywardCoreOnToken, NewPinKeptWhenTheTokenReadAfterTheChangeFails) {
  const char kPin[] = "12345678";
  const char kNewPin[] = "24682468";
  const char kSerial[] = "0000000000ABCDEF";
  const struct Case {
    const char* name;
    CK_RV read;  // the token's answer to the read of its record after the change
    int code;    // what changePin gives the page
    bool cached;
  } cases[] = {
      {"read fails", CKR_DEVICE_MEMORY, 102, false},
      {"read fails, PIN cached", CKR_DEVICE_MEMORY, 102, true},
      {"no token found, PIN cached", CKR_TOKEN_NOT_PRESENT, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cryptotest::CryptoHarness h;
    vexiltest::TokenOptions options;
    options.slot = 0;
    options.serial = kSerial;
    options.userPin = kPin;
    h.store.addToken(options);
    KeywardCore page(&h.start());
    ASSERT_EQ(std::vector<unsigned long>{0}, page.enumerateDevices());
    page.login(0, kPin);
    if (c.cached) page.savePin(0);

    ASSERT_EQ(CKR_OK, h.ctl()->inject_fault("C_GetTokenInfo", 1, 1, c.read));
    EXPECT_EQ(c.code, codeOf([&] { page.changePin(0, kPin, kNewPin); }));
    ERR_clear_error();
    if (c.cached)
      EXPECT_EQ(kNewPin, h.pinCache.pins[kSerial]);
    else
      EXPECT_TRUE(h.pinCache.pins.empty());

    ASSERT_EQ(CKR_OK, h.ctl()->end_login(h.journal("C_Login").back().session));
    h.ctl()->journal_clear();
    bool loggedIn = false;
    auto lookUp = [&] { loggedIn = page.getDeviceInfo<Pkcs11DeviceBase::IS_LOGGED_IN, bool>(0); };
    EXPECT_EQ(9, codeOf(lookUp));
    if (c.cached) page.enumerateDevices();
    EXPECT_EQ(0, codeOf(lookUp));
    EXPECT_TRUE(loggedIn);
    const std::vector<vexiltest::JournalCall> logins = h.journal("C_Login");
    ASSERT_EQ(1u, logins.size());
    EXPECT_EQ(CKR_OK, logins[0].rv);
  }
}

// A failed read of the token's record after a PIN change leaves the device without one:
// whatever needs the record tells the page to enumerate the devices again, and the devices
// of the next enumeration work with the new PIN.
TEST(KeywardCoreOnToken, DeviceWithoutItsTokenRecordAsksForANewEnumeration) {
  const char kPin[] = "12345678";
  const char kNewPin[] = "24682468";
  std::string handle = "aa";  // of no certificate
  for (int i = 1; i < 20; ++i) handle += ":aa";
  const std::map<std::string, bool> kNoOptions;
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "PIN cached" : "PIN not cached");
    cryptotest::CryptoHarness h;
    vexiltest::TokenOptions options;
    options.slot = 0;
    options.serial = "0000000000ABCDEF";
    options.userPin = kPin;
    h.store.addToken(options);
    KeywardCore page(&h.start());
    ASSERT_EQ(std::vector<unsigned long>{0}, page.enumerateDevices());
    page.login(0, kPin);
    if (cached) page.savePin(0);
    ASSERT_EQ(CKR_OK, h.ctl()->inject_fault("C_GetTokenInfo", 1, 1, CKR_DEVICE_MEMORY));
    EXPECT_EQ(102, codeOf([&] { page.changePin(0, kPin, kNewPin); }));
    ERR_clear_error();

    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"enumerateKeys", [&] { page.enumerateKeys(0, ""); }},
        {"enumerateCertificates", [&] { page.enumerateCertificates(0, 1); }},
        {"getCertificate", [&] { page.getCertificate(0, handle); }},
        {"deleteCertificate", [&] { page.deleteCertificate(0, handle); }},
        {"generateKeyPair", [&] { page.generateKeyPair(0, "A", "", kNoOptions); }},
        {"label", [&] { page.getDeviceInfo<Pkcs11DeviceBase::LABEL, std::string>(0); }},
        {"model", [&] { page.getDeviceInfo<Pkcs11DeviceBase::MODEL, std::string>(0); }},
        {"type", [&] { page.getDeviceInfo<Pkcs11DeviceBase::DEVICE_TYPE, Pkcs11DeviceBase::DeviceType>(0); }},
        {"serial number", [&] { page.getDeviceInfo<Pkcs11DeviceBase::SERIAL, std::string>(0); }},
        {"savePin", [&] { page.savePin(0); }},
        {"removePin", [&] { page.removePin(0); }},
    };
    for (const auto& operation : operations) {
      SCOPED_TRACE(operation.first);
      EXPECT_EQ(3, codeOf(operation.second));
      EXPECT_EQ(0UL, ERR_peek_error());
    }

    ASSERT_EQ(std::vector<unsigned long>{0}, page.enumerateDevices());
    if (!cached) page.login(0, kNewPin);
    const bool loggedIn = page.getDeviceInfo<Pkcs11DeviceBase::IS_LOGGED_IN, bool>(0);
    EXPECT_TRUE(loggedIn);
    EXPECT_TRUE(page.enumerateKeys(0, "").empty());
    const std::string serial = page.getDeviceInfo<Pkcs11DeviceBase::SERIAL, std::string>(0);
    EXPECT_EQ("0011259375", serial);
  }
}

}  // namespace
