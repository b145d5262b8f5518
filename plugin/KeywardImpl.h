// KeywardImpl: between the page's converted arguments and the core. One per scripting object,
// holding that object's KeywardCore (and so its record of the devices its page logged in to).
// Each page method has a member of the same name with the method's arguments before the
// callbacks; it turns script values into the core's types, calls the core operation and
// returns its result. Failures leave as the core's exceptions, as FB::bad_variant_cast for a
// script value that does not convert, or as other standard exceptions.
//
// The members run on the browser's main thread (synchronous calls) or on the instance's worker
// (queued calls), possibly both at once; the core serialises them on its process-wide lock.
// Either way the caller empties the thread's OpenSSL error queue after each call
// (ClearOpensslErrorsOnExit), so that errors left behind by one call, such as those of a
// signature that did not verify, never give the next failure on that thread their code.
#pragma once

#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/noncopyable.hpp>

#include "CertFields.h"
#include "KeywardCore.h"
#include "Pkcs11DeviceBase.h"
#include "fb/variant.h"

class CryptoBase;

class KeywardImpl : private boost::noncopyable {
 public:
  // `crypto` is not owned and outlives the object.
  explicit KeywardImpl(CryptoBase* crypto);

  std::string authenticate(unsigned long id, const std::string& certHandle, const std::string& challenge);
  void changePin(unsigned long id, const std::string& oldPin, const std::string& newPin, const FB::VariantMap& options);
  std::string cmsDecrypt(unsigned long id, const std::string& keyId, const std::string& cms,
                         const FB::VariantMap& options);
  std::string cmsEncrypt(unsigned long id, const std::string& certHandle, const std::string& recipient,
                         const std::string& data, const FB::VariantMap& options);
  std::string createPkcs10(unsigned long id, const std::string& keyId, const FB::VariantList& subject,
                           const FB::VariantMap& extensions, bool addSubjectSignTool);
  void deleteCertificate(unsigned long id, const std::string& certHandle);
  void deleteKeyPair(unsigned long id, const std::string& keyId);
  std::vector<std::string> enumerateCertificates(unsigned long id, unsigned long category);
  std::vector<unsigned long> enumerateDevices();
  std::vector<std::string> enumerateKeys(unsigned long id, const std::string& marker);
  std::string generateKeyPair(unsigned long id, const std::string& paramSet, const std::string& marker,
                              const FB::variant& options);
  std::string getCertificate(unsigned long id, const std::string& certHandle);
  // By the selector, a TOKEN_INFO_ value: an integer (the device type), a boolean (logged in,
  // PIN cached) or a text (label, model, serial number). Any other selector:
  // BadParamsException, before the core is called.
  FB::variant getDeviceInfo(unsigned long id, unsigned long info);
  std::string getDeviceLabel(unsigned long id);
  std::string getDeviceModel(unsigned long id);
  Pkcs11DeviceBase::DeviceType getDeviceType(unsigned long id);
  std::string getKeyByCertificate(unsigned long id, const std::string& certHandle);
  std::string getKeyLabel(unsigned long id, const std::string& keyId);
  std::string getPublicKeyValue(unsigned long id, const std::string& keyId, const FB::VariantMap& options);
  std::string importCertificate(unsigned long id, const std::string& certificate, unsigned long category);
  void login(unsigned long id, const std::string& pin);
  void logout(unsigned long id);
  FB::VariantMap parseCertificate(unsigned long id, const std::string& certHandle);
  FB::VariantMap parseCertificateFromString(const std::string& certificate);
  std::string rawSign(unsigned long id, const std::string& keyId, const std::string& data,
                      const FB::VariantMap& options);
  bool removePin(unsigned long id);
  void savePin(unsigned long id);
  void setKeyLabel(unsigned long id, const std::string& keyId, const std::string& label);
  std::string sign(unsigned long id, const std::string& certHandle, const std::string& data, bool dataIsBase64,
                   const FB::VariantMap& options);
  bool verify(unsigned long id, const std::string& cms, const FB::VariantMap& options);

  // Whether this object's login record holds id; no page method calls it.
  bool deviceState(unsigned long id) const;

  // The page's certificate object: only the fields that are not empty; "issuer" and "subject"
  // arrays of {rdn, value} objects; "extensions" (when it has any) with "keyUsage",
  // "extKeyUsage" and "certificatePolicies" as arrays of texts and "subjectSignTool" as one text.
  static FB::VariantMap fillCertFields(const CertFields& fields);
  // The key generation flags of generateKeyPair's options value. A page object (or map) gives
  // each of its values that converts to a boolean under its name; a value that does not
  // convert (null, undefined, an object) counts as absent. Anything else (empty, a number, a
  // text, a boolean) gives no flags. Never fails.
  static std::map<std::string, bool> keyPairOptions(const FB::variant& options);

 private:
  KeywardCore m_core;
};

// Empties the calling thread's OpenSSL error queue when it goes out of scope, also when an
// exception leaves (the exceptions have read the queue by then).
class ClearOpensslErrorsOnExit : private boost::noncopyable {
 public:
  ClearOpensslErrorsOnExit() {}
  ~ClearOpensslErrorsOnExit();
};

// A list result for the page: an FB::VariantList with one element per element of `values`, in
// order (the page sees an array of texts or of numbers).
template <typename T>
FB::variant makeFbType(const std::vector<T>& values) {
  static_assert(std::is_same<T, std::string>::value || std::is_same<T, unsigned long>::value,
                "page arrays are made of texts or numbers");
  FB::VariantList list;
  list.reserve(values.size());
  for (const T& value : values) list.push_back(FB::variant(value));
  return FB::variant(list);
}
