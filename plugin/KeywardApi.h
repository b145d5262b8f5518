// KeywardApi: the scripting object of a plug-in element, the page's way to the tokens. Made
// once per instance by Keyward::createJSAPI; it registers, in this order, the read-only
// properties "version" and "errorCodes", the read-only integer constants (CERT_CATEGORY_*,
// TOKEN_TYPE_*, TOKEN_INFO_*, DATA_FORMAT_*) and the thirty methods.
//
// Every method takes its arguments, then an optional success callback and an optional error
// callback, and follows one dispatch (dispatch() below):
//   - the framework converts the page's arguments first; a missing, surplus or unconvertible
//     one is a script exception with the framework's text, and nothing runs;
//   - with both callbacks the call is queued on the instance's worker (KeywardFunctions), with
//     deep copies of the converted arguments, and returns at once the default value of its
//     result type (empty text, false, 0, an empty array or object, undefined); a value the copy
//     refuses as a conversion (memory ran out) goes to the error callback as 2 and its text,
//     as a conversion the queued operation cannot make does, and nothing is queued;
//   - otherwise it runs at once through KeywardImpl and returns the result; a success callback
//     given alone is never called;
//   - an Exception (from the core or KeywardImpl) becomes a script exception whose text is its
//     decimal error code, whatever callbacks were given; any other standard exception (the
//     instance has gone: "The plugin is invalid", a failure to queue, a conversion inside
//     KeywardImpl) goes to the error callback, if one was given, as 1 and its text, and the
//     method returns the default value; without an error callback it is the script
//     exception "1".
//
// Main thread only, like every scripting call. Queued tasks use the KeywardImpl through a
// plain pointer: the instance drains its queue before it releases this object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "ErrorCodesApi.h"
#include "KeywardImpl.h"
#include "Pkcs11DeviceBase.h"
#include "fb/BrowserHost.h"
#include "fb/JSAPIAuto.h"
#include "fb/JSObject.h"

class CryptoBase;
class Keyward;
typedef std::shared_ptr<Keyward> KeywardPtr;

class KeywardApi : public FB::JSAPIAuto {
 public:
  typedef boost::optional<FB::JSObjectPtr> Callback;

  // `crypto` is not owned and outlives the object.
  KeywardApi(const KeywardPtr& plugin, const FB::BrowserHostPtr& host, CryptoBase* crypto);
  ~KeywardApi() override;

  bool get_valid() override;

  // The property "version": "2.4.0.0".
  std::string version();
  // The property "errorCodes": this object's error-code object, the same on every read, as a
  // reference that does not keep it.
  ErrorCodesApiWeakPtr errorCodes();

  // The instance; FB::script_error "The plugin is invalid" once it has gone.
  KeywardPtr lockPlugin();

  std::string authenticate(unsigned long id, const std::string& certHandle, const std::string& challenge,
                           const Callback& success, const Callback& error);
  void changePin(unsigned long id, const std::string& oldPin, const std::string& newPin,
                 const FB::VariantMap& options, const Callback& success, const Callback& error);
  std::string cmsDecrypt(unsigned long id, const std::string& keyId, const std::string& cms,
                         const FB::VariantMap& options, const Callback& success, const Callback& error);
  std::string cmsEncrypt(unsigned long id, const std::string& certHandle, const std::string& recipient,
                         const std::string& data, const FB::VariantMap& options, const Callback& success,
                         const Callback& error);
  std::string createPkcs10(unsigned long id, const std::string& keyId, const FB::VariantList& subject,
                           const FB::VariantMap& extensions, bool addSubjectSignTool, const Callback& success,
                           const Callback& error);
  void deleteCertificate(unsigned long id, const std::string& certHandle, const Callback& success,
                         const Callback& error);
  void deleteKeyPair(unsigned long id, const std::string& keyId, const Callback& success, const Callback& error);
  std::vector<std::string> enumerateCertificates(unsigned long id, unsigned long category, const Callback& success,
                                                 const Callback& error);
  std::vector<unsigned long> enumerateDevices(const Callback& success, const Callback& error);
  std::vector<std::string> enumerateKeys(unsigned long id, const std::string& marker, const Callback& success,
                                         const Callback& error);
  std::string generateKeyPair(unsigned long id, const std::string& paramSet, const std::string& marker,
                              const FB::variant& options, const Callback& success, const Callback& error);
  std::string getCertificate(unsigned long id, const std::string& certHandle, const Callback& success,
                             const Callback& error);
  FB::variant getDeviceInfo(unsigned long id, unsigned long info, const Callback& success, const Callback& error);
  std::string getDeviceLabel(unsigned long id, const Callback& success, const Callback& error);
  std::string getDeviceModel(unsigned long id, const Callback& success, const Callback& error);
  Pkcs11DeviceBase::DeviceType getDeviceType(unsigned long id, const Callback& success, const Callback& error);
  std::string getKeyByCertificate(unsigned long id, const std::string& certHandle, const Callback& success,
                                  const Callback& error);
  std::string getKeyLabel(unsigned long id, const std::string& keyId, const Callback& success, const Callback& error);
  std::string getPublicKeyValue(unsigned long id, const std::string& keyId, const FB::VariantMap& options,
                                const Callback& success, const Callback& error);
  std::string importCertificate(unsigned long id, const std::string& certificate, unsigned long category,
                                const Callback& success, const Callback& error);
  void login(unsigned long id, const std::string& pin, const Callback& success, const Callback& error);
  void logout(unsigned long id, const Callback& success, const Callback& error);
  FB::VariantMap parseCertificate(unsigned long id, const std::string& certHandle, const Callback& success,
                                  const Callback& error);
  FB::VariantMap parseCertificateFromString(const std::string& certificate, const Callback& success,
                                            const Callback& error);
  std::string rawSign(unsigned long id, const std::string& keyId, const std::string& data,
                      const FB::VariantMap& options, const Callback& success, const Callback& error);
  bool removePin(unsigned long id, const Callback& success, const Callback& error);
  void savePin(unsigned long id, const Callback& success, const Callback& error);
  void setKeyLabel(unsigned long id, const std::string& keyId, const std::string& label, const Callback& success,
                   const Callback& error);
  std::string sign(unsigned long id, const std::string& certHandle, const std::string& data, bool dataIsBase64,
                   const FB::VariantMap& options, const Callback& success, const Callback& error);
  bool verify(unsigned long id, const std::string& cms, const FB::VariantMap& options, const Callback& success,
              const Callback& error);

 private:
  // The dispatch of every method: `member` is its KeywardImpl member, `queued` its
  // KeywardFunctions operation, `args` its converted arguments before the callbacks.
  template <typename R, typename... P, typename Queued, typename... A>
  R dispatch(R (KeywardImpl::*member)(P...), Queued queued, const Callback& success, const Callback& error,
             const A&... args);

  void registerMembers();

  std::weak_ptr<Keyward> m_plugin;
  FB::BrowserHostPtr m_host;
  KeywardImpl m_impl;
  ErrorCodesApiPtr m_errorCodes;
};

typedef std::shared_ptr<KeywardApi> KeywardApiPtr;
