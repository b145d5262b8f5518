// KeywardCore: every token operation a page can ask for. Each scripting object holds one;
// all of them share the process-wide crypto object, its devices and the PIN cache. The
// core keeps one thing of its own: the login record, the device ids its page has logged
// in to (and neither logged out of nor lost the login of since).
//
// The operations grow by area, one source file each (KeywardCore.cpp: the frame and the
// device operations; KeywardCore_keys.cpp, _certificates, _signatures, _requests,
// _encryption), and every one runs inside the frame below.
//
// The frame, for the operations of every area:
//
//   Operation with a device, stated in one line:
//     return withDevice(id, kNeedsLogin, [&](Pkcs11DeviceBase& device) { ... });
//   (kAnyLoginState when the operation does not need a logged-in device.) In order:
//     1. argument checks that need no device run before the call, outside the frame;
//        among them requireText for every text that goes on as a C text (see below);
//     2. the CryptoBase lock is taken (not recursive: the work never calls another
//        framed operation) and held until the work returns or throws;
//     3. deviceById(id): the crypto object's device, its token login brought in line
//        with the login record. PinChangedException and InvalidSessionException erase id
//        from the record and leave unchanged; every other exception (for example
//        DeviceNotFoundException, or the OpensslException of a refused automatic login)
//        leaves unchanged with the record as it was;
//     4. with kNeedsLogin, checkLoggedState(device): NotLoggedInException when the
//        device is not logged in; an InvalidSessionException from the device's session
//        check passes unchanged and the record keeps id;
//     5. the work runs with the device and its result is returned. The frame leaves the
//        work's exceptions alone; a work that changes the record does it itself
//        (record(id), forget(id)).
//   The device is valid only inside the work: keep no pointer, key or certificate
//   record of the token library from one operation to the next. The engine's current
//   token and hashing choice (m_crypto->useDevice, useHardwareHash) are process-wide:
//   set them inside the work, before the OpenSSL calls that use them.
//
//   Operation without a device lookup:
//     return withLock([&] { ... });
//   Steps 2 and 5 only.
//
//   An operation that must release the lock part-way (authenticate: its random draw,
//   then sign) calls the framed steps one after the other, never one inside the other.
//
// The token library and OpenSSL take PINs, key labels, markers, the subject names and
// values and extension items of a request and certificate texts as C texts, which end at
// their first NUL. Such a text that holds a NUL is refused with BadParamsException before
// the lock, rather than handed on cut; data (what is signed, encrypted, verified or
// hashed, and CMS messages) keeps its zero bytes.
//
// The login record has a small mutex of its own, so that deviceState, which takes no
// CryptoBase lock, never reads it while a framed operation of another thread writes it.
// That mutex is held only for the record access itself and never while the CryptoBase
// lock is being taken.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>

#include "CertFields.h"
#include "CryptoBase.h"
#include "DnList.h"
#include "Pkcs11DeviceBase.h"

class KeywardCore : private boost::noncopyable {
 public:
  // `crypto` is not owned and outlives the core. The login record starts empty.
  explicit KeywardCore(CryptoBase* crypto);

  // The device ids in slot order; every device handed out before is replaced. The login
  // record is kept: it is keyed by slot id and applies to whatever token is in the slot.
  std::vector<unsigned long> enumerateDevices();

  // One value of the device, chosen by `info`; T is the value's type. Instances:
  //   DEVICE_TYPE   Pkcs11DeviceBase::DeviceType
  //   IS_LOGGED_IN  bool (InvalidSessionException when the session was lost)
  //   IS_PIN_CACHED bool
  //   LABEL, MODEL  std::string, "" when the token has none
  //   SERIAL        std::string: the serial number read as hexadecimal (leading white
  //                 space and "0x" skipped, up to the first other character), written
  //                 in decimal with zeros in front to at least 10 digits
  // Any other pair does not link.
  template <Pkcs11DeviceBase::DeviceInfo info, typename T>
  T getDeviceInfo(unsigned long id);

  // Logs the device in with `pin` (nothing to check when the device's PIN is cached) and
  // records the login. A refused PIN leaves the record as it was.
  void login(unsigned long id, const std::string& pin);
  // Erases the record only; the token logs out at the next lookup without the record.
  // An id that is not enumerated is no error.
  void logout(unsigned long id);
  // Needs no login; the record is not touched.
  void changePin(unsigned long id, const std::string& oldPin, const std::string& newPin);
  // Stores the device's PIN in the PIN cache; needs a logged-in device.
  void savePin(unsigned long id);
  // Removes the token's PIN from the PIN cache; when there was one, the record loses id
  // too. Answers whether there was one.
  bool removePin(unsigned long id);
  // Whether the login record holds id. Takes no CryptoBase lock.
  bool deviceState(unsigned long id) const;

  // Key pairs (KeywardCore_keys.cpp). Every one needs a logged-in device. Key ids are the
  // colon-hex of a key's CKA_ID; one that is not colon-hex is BadParamsException "Cant
  // decode hex string", one no private key has KeyNotFoundException.
  //
  // The key ids of the token's private keys in the token library's cache order (pairs
  // generated since the cache was filled first, newest first): all that have an id when
  // `marker` is empty, else those whose marker is exactly `marker`.
  std::vector<std::string> enumerateKeys(unsigned long id, const std::string& marker);
  // A new GOST R 34.10-2001 key pair on the parameter set "A", "B", "C", "XA" or "XB"
  // (another name: BadParamsException, nothing done), with `marker` (none when empty);
  // the options "needPin" and "needConfirm" are read. Answers its key id.
  std::string generateKeyPair(unsigned long id, const std::string& parameterSetName, const std::string& marker,
                              const std::map<std::string, bool>& options);
  // "" when the key has no label.
  std::string getKeyLabel(unsigned long id, const std::string& keyId);
  // The empty label is written like any other.
  void setKeyLabel(unsigned long id, const std::string& keyId, const std::string& label);
  void deleteKeyPair(unsigned long id, const std::string& keyId);
  // The key id of the private key whose CKA_ID the token's certificate carries. An empty
  // handle is BadParamsException before the lock and the device lookup.
  std::string getKeyByCertificate(unsigned long id, const std::string& certificateHandle);

  // Certificates (KeywardCore_certificates.cpp). Handles are the colon-hex SHA-1 of a
  // certificate's DER encoding; one that is not colon-hex is BadParamsException "Cant
  // decode hex string", one the token does not hold CertificateNotFoundException.
  //
  // Stores the first certificate of the PEM text with `category` (0 unspecified, 1 user,
  // 2 CA, 3 other; above 3 WrongCertificateCategoryException, after the login check).
  // A user certificate gets the CKA_ID of the token key with its public key
  // (KeyNotFoundException when there is none); an equal certificate already on the token
  // is CertificateExistsException. Answers the handle. Needs a logged-in device.
  std::string importCertificate(unsigned long id, const std::string& pem, unsigned long category);
  // The handles of the token's certificates stored with `category`, any value; no login.
  std::vector<std::string> enumerateCertificates(unsigned long id, unsigned long category);
  // Needs a logged-in device.
  void deleteCertificate(unsigned long id, const std::string& handle);
  // The certificate in PEM. An empty handle is BadParamsException before the lock and the
  // device lookup. No login.
  std::string getCertificate(unsigned long id, const std::string& handle);
  // The fields of a token's certificate. An empty handle as getCertificate. No login.
  CertFields parseCertificate(unsigned long id, const std::string& handle);
  // The fields of the first certificate of the PEM text; no device. An empty text is
  // BadParamsException before the lock; no certificate OpensslException.
  CertFields parseCertificateFromString(const std::string& pem);
  // The fields of a certificate object. Takes no lock and reads no state of the core: its
  // callers hold the lock. A refused time, an extension that does not decode or a failed
  // print is OpensslException; a day its month does not have is the date type's
  // std::out_of_range.
  static CertFields parseCertificate(const boost::shared_ptr<CertificateBase>& certificate);

  // Certificate requests (KeywardCore_requests.cpp).

  // A PKCS#10 request for the private key keyId of a logged-in device, hashed and signed
  // on its token, as PEM. Of the subject only entries with both "rdn" and "value" count,
  // in list order; of the extensions only non-empty "keyUsage", "extKeyUsage" and
  // "certificatePolicies", always in that order, then subjectSignTool when asked for.
  // The key is looked up before the subject is: BadParamsException ("empty subject
  // array") only for a key that exists. Leaves the device the engine's current token,
  // hashing on the token.
  std::string createPkcs10(unsigned long id, const std::string& keyId, const DnList& subject,
                           const ExtensionsMap& extensions, bool subjectSignTool);

  // CMS encryption and decryption (KeywardCore_encryption.cpp).

  // CMS EnvelopedData for the one recipient certificate `recipientPem`, with GOST 28147-89
  // content encryption on the token ("useHardwareEncryption") or in OpenSSL (default), and
  // the content key transported to the recipient through a one-off key on the device's
  // token: base64 of the streamed BER (indefinite lengths) in lines of 64 characters, each
  // ended by a line feed. `data` is the content itself, or base64 of it with "base64"
  // true. `certHandle` must be empty. Needs a logged-in device. Failures:
  // BadParamsException (before the lock) for empty data, an empty recipient or a
  // non-empty certHandle; Base64DecodeException for "base64" data that does not decode
  // whole; the Certificate's failures for the recipient text; OpensslException when
  // OpenSSL or the token cannot build the message (the first queued error is reported).
  // The engine's current token and default cipher engine stay as this call set them.
  std::string cmsEncrypt(unsigned long id, const std::string& certHandle, const std::string& recipientPem,
                         const std::string& data, const std::map<std::string, bool>& options);
  // The content of CMS EnvelopedData given as base64 in lines, decrypted with the
  // device's key `keyId`: the bytes exactly, zero bytes included. The content is always
  // decrypted in OpenSSL; "useHardwareDecryption" true is refused. Needs a logged-in
  // device. Failures: BadParamsException (before the lock) for an empty message, with
  // "Hardware decryption is not supported" for that option; OpensslException for a text
  // that is no CMS message (reported before the key is looked up), for a message that is
  // not EnvelopedData or that the key opens no recipient of; the device's key lookup
  // failures (BadParamsException, KeyNotFoundException).
  std::string cmsDecrypt(unsigned long id, const std::string& keyId, const std::string& message,
                         const std::map<std::string, bool>& options);

  // Signatures, verification and authentication (KeywardCore_signatures.cpp). Options
  // are read with their defaults; texts are byte strings.

  // A CMS SignedData of `data` by the key of the certificate `certificateHandle`, hashed
  // and signed on the token, the content taken byte for byte: base64 of the DER in lines
  // of 64 characters, each ended by a line feed. Options: "base64" false (true: the data
  // is base64 text, read as one stream with its line feeds removed; text that does not
  // decode whole is Base64DecodeException), "detached" false, "addUserCertificate" true,
  // "addSignTime" false (true: signed attributes with the signing time; false: none),
  // "useHardwareHash" false. Needs a logged-in device. Empty data or handle:
  // BadParamsException, before the lock.
  std::string sign(unsigned long id, const std::string& certificateHandle, const std::string& data,
                   const std::map<std::string, bool>& options);
  // Whether the base64 CMS `message` (in lines) verifies: over `data` when it is
  // detached (with "base64" the data is base64 in lines), with the signer among
  // `certificates` when any are given (else in the message), chained to `caCertificates`
  // or a CA certificate on the token ("verifyCertificate" true), content compared byte
  // for byte. `crls` are read for their form only. false for every signature that does
  // not verify; a token failure while hashing: OpensslException (113 for a lost session). Needs no
  // login. Argument errors are BadParamsException, OpensslException (texts that do not
  // read), NoCaCertificatesFoundException (no CA certificate while one is needed).
  bool verify(unsigned long id, const std::string& message, const std::string& data,
              std::vector<std::string> certificates, std::vector<std::string> caCertificates,
              std::vector<std::string> crls, const std::map<std::string, bool>& options);
  // sign of the challenge followed by the colon-hex of 32 random bytes from the token,
  // attached, with the signer certificate, hashed with "useHardwareHash". The lock is
  // taken twice: for the random draw, then by sign (which checks the login).
  std::string authenticate(unsigned long id, const std::string& certificateHandle, const std::string& challenge);
  // A bare GOST R 34.10-2001 signature (colon-hex of 64 bytes) by the key `keyId` of
  // the hash in colon-hex `data`, or with "computeHash" of the token's digest of the
  // data's bytes ("useHardwareHash" chooses its form). Needs a logged-in device.
  std::string rawSign(unsigned long id, const std::string& keyId, const std::string& data,
                      const std::map<std::string, bool>& options);
  // The key's 64-byte public value (X then Y, little-endian each) in colon-hex. No option
  // applies. Needs a logged-in device.
  std::string getPublicKeyValue(unsigned long id, const std::string& keyId, const std::map<std::string, bool>& options);

 private:
  enum LoginCheck { kAnyLoginState, kNeedsLogin };

  // The frame: see the top of this file.
  template <typename Work>
  auto withLock(Work&& work) -> decltype(work()) {
    boost::lock_guard<boost::mutex> lock(*m_crypto);
    return work();
  }
  template <typename Work>
  auto withDevice(unsigned long id, LoginCheck check, Work&& work)
      -> decltype(work(std::declval<Pkcs11DeviceBase&>())) {
    boost::lock_guard<boost::mutex> lock(*m_crypto);
    Pkcs11DeviceBase* device = deviceById(id);
    if (check == kNeedsLogin) checkLoggedState(device);
    return work(*device);
  }

  // Frame step 1 for a text handed on as a C text: BadParamsException when it holds a NUL,
  // with a comment that names the text by `what` (never the text itself: it may be a PIN).
  static void requireText(const std::string& text, const char* what);
  static void requireTexts(const std::vector<std::string>& texts, const char* what);

  // Frame steps 3 and 4; called with the CryptoBase lock held.
  Pkcs11DeviceBase* deviceById(unsigned long id);
  void checkLoggedState(const Pkcs11DeviceBase* device) const;

  // The login record, each access under m_recordMutex.
  bool isRecorded(unsigned long id) const;
  void record(unsigned long id);
  void forget(unsigned long id);

  CryptoBase* m_crypto;
  std::map<unsigned long, bool> m_loggedIn;  // id -> true; an absent id is not logged in
  mutable std::mutex m_recordMutex;
};

template <>
Pkcs11DeviceBase::DeviceType KeywardCore::getDeviceInfo<Pkcs11DeviceBase::DEVICE_TYPE, Pkcs11DeviceBase::DeviceType>(
    unsigned long id);
template <>
bool KeywardCore::getDeviceInfo<Pkcs11DeviceBase::IS_LOGGED_IN, bool>(unsigned long id);
template <>
bool KeywardCore::getDeviceInfo<Pkcs11DeviceBase::IS_PIN_CACHED, bool>(unsigned long id);
template <>
std::string KeywardCore::getDeviceInfo<Pkcs11DeviceBase::LABEL, std::string>(unsigned long id);
template <>
std::string KeywardCore::getDeviceInfo<Pkcs11DeviceBase::MODEL, std::string>(unsigned long id);
template <>
std::string KeywardCore::getDeviceInfo<Pkcs11DeviceBase::SERIAL, std::string>(unsigned long id);
