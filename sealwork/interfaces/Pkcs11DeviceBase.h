// Pkcs11DeviceBase: one token in one PKCS#11 slot. The crypto object makes one per slot
// that holds a token at each enumeration and owns it; core operations use a device
// only under the process-wide lock and within one operation.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "tokenlib.h"

class Certificate;
class CertificateBase;
class PrivateKeyBase;

class Pkcs11DeviceBase : private boost::noncopyable {
 public:
  // Chosen by the token's model text; the values are the page's TOKEN_TYPE_* constants.
  enum DeviceType {
    UNKNOWN = 0,
    VEXIL_SIGNA = 1,     // "Vexil SIGNA"
    VEXIL_LUMO = 2,      // "Vexil Lumo"
    VEXIL_DIALER = 3,    // "Vexil Dialer"
    TESSALY = 4,         // "TESSALY"
    VEXIL_DIALER_2 = 5,  // "Vexil Dialer 2"
  };

  // What KeywardCore::getDeviceInfo reports; the values are the page's TOKEN_INFO_*
  // constants (1 is not used).
  enum DeviceInfo {
    DEVICE_TYPE = 0,
    IS_LOGGED_IN = 2,
    IS_PIN_CACHED = 3,
    LABEL = 4,
    MODEL = 5,
    SERIAL = 6,
  };

  virtual ~Pkcs11DeviceBase() {}

  // The slot order is alphabetical but for removePin, which stands between slot and type.
  virtual boost::shared_ptr<CertificateBase> certificate(const std::string& handle) = 0;
  virtual void changePin(const std::string& oldPin, const std::string& newPin) = 0;
  virtual void deleteCertificate(const std::string& handle) = 0;
  virtual void deleteKeyPair(const std::string& keyId) = 0;
  // GOST R 34.11-94 on the token: always 32 bytes. hardwareHash false hashes with the
  // CryptoPro hash parameter set as the mechanism's parameter.
  virtual std::vector<uint8_t> digest(const std::string& data, bool hardwareHash) = 0;
  virtual std::vector<std::string> enumerateCertificates(unsigned long category) = 0;
  virtual std::vector<std::string> enumerateKeys(const std::string& marker) = 0;
  virtual std::string generateKeyPair(const std::string& paramSet, const std::string& marker,
                                      const std::map<std::string, bool>& options) = 0;
  // The PIN kept in memory; empty when there is none.
  virtual std::string getPin() const = 0;
  virtual std::vector<unsigned char> getRandom(unsigned long count) = 0;
  virtual std::string importCertificate(Certificate& certificate) = 0;
  // Asks the token only when the device believes it is logged in: a lost session logs
  // the device out and raises InvalidSessionException.
  virtual bool isLoggedIn() const = 0;
  virtual bool isPinCached() const = 0;
  virtual boost::shared_ptr<PrivateKeyBase> key(const std::string& keyId) = 0;
  virtual boost::shared_ptr<PrivateKeyBase> key(boost::shared_ptr<CertificateBase> certificate) = 0;
  virtual std::string label() const = 0;
  virtual void login(const std::string& pin) = 0;
  virtual void logout() = 0;
  virtual std::string model() const = 0;
  virtual void savePin() = 0;
  // FatalException when the token has no serial number. This and every other operation
  // that reads the token record (label, model, type, keys, certificates, digest, the PIN
  // cache) raise DeviceNotFoundException once the token library has dropped the record.
  virtual std::string serialNumber() const = 0;
  // Replaces the PIN in memory and nothing else.
  virtual void setPin(const std::string& pin) = 0;
  // The slot record, an element of the crypto object's slot array.
  virtual PKCS11_slot_st* slot() const = 0;
  // true when the PIN cache held an entry for this token (it is gone now).
  virtual bool removePin() = 0;
  virtual DeviceType type() const = 0;
  // Brings the login in line with the page's login record (nothing while the PIN is
  // cached). PinChangedException when the PIN in memory is refused as incorrect. Also
  // brings the token library's records of the token's keys and certificates in line with
  // the token, which another process may have changed since the last operation.
  virtual void updateState(bool loggedIn) = 0;
};
