// Pkcs11Device: the device of one token in one slot, working through the token library
// and the PIN cache that its crypto object hands out. It has no lock of its own: it is
// used under the process-wide lock only.
#pragma once

#include <map>
#include <string>

#include <boost/container/vector.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>

#include "Pkcs11DeviceBase.h"

class CryptoBase;

// Overwrites a text's bytes before it is emptied: PINs held in memory go this way.
void wipeText(std::string& text);

// The cached PINs that tokens refused as incorrect, by serial number. The crypto object
// keeps them from one device list to the next, so that a device never presents one again:
// each try would spend one of the token's tries, also while the cache cannot drop the
// entry or another process writes it back. The PINs are wiped when they go.
class RefusedPins : private boost::noncopyable {
 public:
  ~RefusedPins();
  bool contains(const std::string& serial, const std::string& pin);
  void add(const std::string& serial, const std::string& pin);
  // The token has taken the PIN: it counts as refused no more.
  void remove(const std::string& serial, const std::string& pin);

 private:
  using Pins = std::multimap<std::string, std::string>;
  // The entry of that PIN under that serial number; end() when there is none.
  Pins::iterator find(const std::string& serial, const std::string& pin);

  Pins m_pins;
};

class Pkcs11Device : public Pkcs11DeviceBase {
 public:
  // `pin`: the PIN carried over from the device that stood for the same token before
  // the enumeration, or none. A PIN in the cache logs the token in at once; one the
  // token refuses as incorrect is added to `refused` and removed from the cache, and the
  // device stays logged out. A cached PIN found in `refused` is not presented, only
  // removed again. FatalException for a token without a serial number; any other failure
  // of that login, and the cache's errors, leave the constructor.
  Pkcs11Device(CryptoBase* crypto, PKCS11_slot_st* slot, boost::optional<std::string> pin, RefusedPins& refused);
  // Logs the token out when logged in and the PIN is not cached; throws nothing.
  ~Pkcs11Device() override;

  boost::shared_ptr<CertificateBase> certificate(const std::string& handle) override;
  void changePin(const std::string& oldPin, const std::string& newPin) override;
  void deleteCertificate(const std::string& handle) override;
  void deleteKeyPair(const std::string& keyId) override;
  std::vector<uint8_t> digest(const std::string& data, bool hardwareHash) override;
  std::vector<std::string> enumerateCertificates(unsigned long category) override;
  std::vector<std::string> enumerateKeys(const std::string& marker) override;
  std::string generateKeyPair(const std::string& paramSet, const std::string& marker,
                              const std::map<std::string, bool>& options) override;
  std::string getPin() const override;
  std::vector<unsigned char> getRandom(unsigned long count) override;
  std::string importCertificate(Certificate& certificate) override;
  bool isLoggedIn() const override;
  bool isPinCached() const override;
  boost::shared_ptr<PrivateKeyBase> key(const std::string& keyId) override;
  boost::shared_ptr<PrivateKeyBase> key(boost::shared_ptr<CertificateBase> certificate) override;
  std::string label() const override;
  void login(const std::string& pin) override;
  void logout() override;
  std::string model() const override;
  void savePin() override;
  std::string serialNumber() const override;
  void setPin(const std::string& pin) override;
  PKCS11_slot_st* slot() const override;
  bool removePin() override;
  DeviceType type() const override;
  void updateState(bool loggedIn) override;

  // Whether the token library's session check of the slot succeeds; the flags stay.
  bool checkSession() const;
  // n random bytes from the token that are no private key's id. One attempt: a clash is
  // InternalErrorException "Failed to generate random key ID".
  boost::container::vector<unsigned char> generateUniqueKeyId(std::size_t n);

 private:
  // The slot's token record; DeviceNotFoundException when the token library has dropped
  // it (its re-read after a PIN change failed): the device list must be enumerated again.
  PKCS11_token_st* token() const;
  void keepPin(const std::string& pin);
  // The token has taken `pin` under `serial` (the record's serial number when empty).
  void pinTaken(const std::string& serial, const std::string& pin);
  // The token has taken `pin`: it becomes the PIN in memory and, when the PIN is cached,
  // the cache's entry under `serial` (the record's serial number when empty).
  void followNewPin(const std::string& serial, const std::string& pin);
  // The private-key record of a key id / the certificate record of a handle, owned by the
  // token library's cache. OpensslException when the cache cannot be loaded; none found:
  // KeyNotFoundException / CertificateNotFoundException carrying the handle.
  PKCS11_key_st* findKey(const std::string& keyId);
  PKCS11_cert_st* findCertificate(const std::string& handle);
  // A token's records as the token library keeps them, owned by its caches.
  template <typename Record>
  struct Records {
    Record* first = nullptr;
    unsigned int count = 0;
    Record* begin() const { return first; }
    Record* end() const { return first + count; }
  };
  // The private keys of the key cache, or the certificates, in line with the token (see
  // recordsInLine). A cache is loaded when it is not; OpensslException when it cannot be.
  Records<PKCS11_key_st> privateKeys();
  Records<PKCS11_cert_st> certificates();
  // Brings the token library's key and certificate records in line with the token once per
  // operation, before its first use of them: another process may have changed the token
  // since the last operation. Records that cannot be brought in line are dropped and loaded
  // afresh by the use that needs them, which reports a failure of that itself.
  void recordsInLine();

  CryptoBase* m_crypto;
  PKCS11_slot_st* m_slot;
  RefusedPins& m_refused;
  std::string m_pin;
  mutable bool m_loggedIn;  // isLoggedIn() clears it when the session is found lost
  bool m_pinCached;
  bool m_recordsInLine;  // since the last device lookup (updateState)
};
