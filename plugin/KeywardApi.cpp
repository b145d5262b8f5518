#include "KeywardApi.h"

#include <new>

#include <boost/bind/bind.hpp>
#include <boost/function.hpp>

#include "Exception.h"
#include "Keyward.h"
#include "KeywardFunctions.h"
#include "fb/deep_copy.h"
#include "fb/exceptions.h"

namespace {

// Returned by version(). KeywardApiStandIn spells out the same text itself, so a new version has
// to be entered in both places.
const char kVersion[] = "2.4.0.0";

// A name the page sees and its number. The Pkcs11DeviceBase enumerators convert to int without a
// cast, so the table compiles only while those enums are unscoped and their values fit an int.
struct Constant {
  // Points at a string literal, so nothing has to be copied or released.
  const char* name;
  int value;
};

// In the order of registration: certificate categories, device types, device information
// selectors and data formats (published for pages; no method takes one).
const Constant kConstants[] = {
    {"CERT_CATEGORY_UNSPEC", 0},
    {"CERT_CATEGORY_USER", 1},
    {"CERT_CATEGORY_CA", 2},
    {"CERT_CATEGORY_OTHER", 3},
    {"TOKEN_TYPE_TESSALY", Pkcs11DeviceBase::TESSALY},
    {"TOKEN_TYPE_VEXIL_SIGNA", Pkcs11DeviceBase::VEXIL_SIGNA},
    {"TOKEN_TYPE_VEXIL_LUMO", Pkcs11DeviceBase::VEXIL_LUMO},
    {"TOKEN_TYPE_VEXIL_DIALER", Pkcs11DeviceBase::VEXIL_DIALER},
    {"TOKEN_TYPE_VEXIL_DIALER_2", Pkcs11DeviceBase::VEXIL_DIALER_2},
    {"TOKEN_TYPE_UNKNOWN", Pkcs11DeviceBase::UNKNOWN},
    {"TOKEN_INFO_MODEL", Pkcs11DeviceBase::MODEL},
    {"TOKEN_INFO_LABEL", Pkcs11DeviceBase::LABEL},
    {"TOKEN_INFO_DEVICE_TYPE", Pkcs11DeviceBase::DEVICE_TYPE},
    {"TOKEN_INFO_SERIAL", Pkcs11DeviceBase::SERIAL},
    {"TOKEN_INFO_IS_PIN_CACHED", Pkcs11DeviceBase::IS_PIN_CACHED},
    {"TOKEN_INFO_IS_LOGGED_IN", Pkcs11DeviceBase::IS_LOGGED_IN},
    {"DATA_FORMAT_BASE64", 0},
    {"DATA_FORMAT_RAW", 1},
    {"DATA_FORMAT_HEX", 2},
};

// A page value that the copy of a queued call could not take, reported as the queued
// operation reports a value it cannot convert.
void reportRefusedCopy(const FB::JSObjectPtr& error, const char* text) {
  error->InvokeAsync("", FB::VariantList{FB::variant(2), FB::variant(text)});
}

}  // namespace

// Keeps the instance as a weak pointer, because the instance holds this object and a strong one
// back would form a cycle that neither could leave. The host is shared, and the crypto pointer is
// passed on to m_impl.
KeywardApi::KeywardApi(const KeywardPtr& plugin, const FB::BrowserHostPtr& host, CryptoBase* crypto)
    : FB::JSAPIAuto("<JSAPI-Auto Javascript Object>"),
      m_plugin(plugin),
      m_host(host),
      m_impl(crypto),
      m_errorCodes(std::make_shared<ErrorCodesApi>(host)) {
  // Comes last, when the members that the getters and methods read have been built.
  registerMembers();
}

// Waits for no task. A task still queued at this point would hold the address of a destroyed
// m_impl, which is why the instance joins its worker first.
KeywardApi::~KeywardApi() {}

// Stays true after the instance has gone. The methods notice that through lockPlugin, while
// "version" and "errorCodes" do not ask for the instance and still answer.
bool KeywardApi::get_valid() { return true; }

std::string KeywardApi::version() { return kVersion; }

// Converts the owning pointer to a weak one. It is set in the constructor and not reassigned here,
// so it is not null while this object lives.
ErrorCodesApiWeakPtr KeywardApi::errorCodes() { return m_errorCodes; }

// Locks once and tests the result, so the instance cannot go between the test and its use. The
// caller's copy then keeps the instance alive for as long as the caller holds it.
KeywardPtr KeywardApi::lockPlugin() {
  KeywardPtr plugin = m_plugin.lock();
  if (!plugin) throw FB::script_error("The plugin is invalid");
  return plugin;
}

template <typename R, typename... P, typename Queued, typename... A>
R KeywardApi::dispatch(R (KeywardImpl::*member)(P...), Queued queued, const Callback& success,
                       const Callback& error, const A&... args) {
  try {
    KeywardPtr plugin = lockPlugin();
    if (success && error) {
      boost::function<void()> task;
      try {
        // The task reads only its own copies: nothing of the page is read on the worker.
        task = boost::bind(queued, &m_impl, FB::deep_copy(args)..., *success, *error);
      } catch (const FB::bad_variant_cast& e) {
        reportRefusedCopy(*error, e.what());
        return R();
      } catch (const std::bad_alloc&) {
        // The bound task's own copies of the converted arguments ran out of memory.
        reportRefusedCopy(*error, "Could not copy the arguments of the queued call: out of memory");
        return R();
      }
      plugin->schedule(task);
      return R();
    }
    ClearOpensslErrorsOnExit cleared;
    return (m_impl.*member)(args...);
  } catch (const Exception& e) {
    throw FB::script_error(std::to_string(e.errorCode()));
  } catch (const std::exception& e) {
    if (!error) throw FB::script_error("1");
    (*error)->InvokeAsync("", FB::VariantList{FB::variant(1), FB::variant(e.what())});
    return R();
  }
}

// The strings are what pages depend on, while the member pointers fix how arguments are converted.
// Changing a parameter type in a method therefore changes what a page may pass.
void KeywardApi::registerMembers() {
  // Giving a getter and no setter is what makes these two properties read-only.
  registerProperty("version", make_property(this, &KeywardApi::version));
  registerProperty("errorCodes", make_property(this, &KeywardApi::errorCodes));

  // Stores the number itself, with no getter behind it. The last argument marks the attribute
  // read-only.
  for (const Constant& c : kConstants) registerAttribute(c.name, c.value, true);

  // A new method needs four pieces: the KeywardImpl member, its KeywardFunctions operation, a
  // wrapper below and a line here. The trailing optional parameters are what let a page leave out
  // the callbacks.
  registerMethod("authenticate", make_method(this, &KeywardApi::authenticate));
  registerMethod("changePin", make_method(this, &KeywardApi::changePin));
  registerMethod("cmsDecrypt", make_method(this, &KeywardApi::cmsDecrypt));
  registerMethod("cmsEncrypt", make_method(this, &KeywardApi::cmsEncrypt));
  registerMethod("createPkcs10", make_method(this, &KeywardApi::createPkcs10));
  registerMethod("deleteCertificate", make_method(this, &KeywardApi::deleteCertificate));
  registerMethod("deleteKeyPair", make_method(this, &KeywardApi::deleteKeyPair));
  registerMethod("enumerateCertificates", make_method(this, &KeywardApi::enumerateCertificates));
  registerMethod("enumerateDevices", make_method(this, &KeywardApi::enumerateDevices));
  registerMethod("enumerateKeys", make_method(this, &KeywardApi::enumerateKeys));
  registerMethod("generateKeyPair", make_method(this, &KeywardApi::generateKeyPair));
  registerMethod("getCertificate", make_method(this, &KeywardApi::getCertificate));
  registerMethod("getDeviceInfo", make_method(this, &KeywardApi::getDeviceInfo));
  registerMethod("getDeviceLabel", make_method(this, &KeywardApi::getDeviceLabel));
  registerMethod("getDeviceModel", make_method(this, &KeywardApi::getDeviceModel));
  registerMethod("getDeviceType", make_method(this, &KeywardApi::getDeviceType));
  registerMethod("getKeyByCertificate", make_method(this, &KeywardApi::getKeyByCertificate));
  registerMethod("getKeyLabel", make_method(this, &KeywardApi::getKeyLabel));
  registerMethod("getPublicKeyValue", make_method(this, &KeywardApi::getPublicKeyValue));
  registerMethod("importCertificate", make_method(this, &KeywardApi::importCertificate));
  registerMethod("login", make_method(this, &KeywardApi::login));
  registerMethod("logout", make_method(this, &KeywardApi::logout));
  registerMethod("parseCertificate", make_method(this, &KeywardApi::parseCertificate));
  registerMethod("parseCertificateFromString", make_method(this, &KeywardApi::parseCertificateFromString));
  registerMethod("rawSign", make_method(this, &KeywardApi::rawSign));
  registerMethod("removePin", make_method(this, &KeywardApi::removePin));
  registerMethod("savePin", make_method(this, &KeywardApi::savePin));
  registerMethod("setKeyLabel", make_method(this, &KeywardApi::setKeyLabel));
  registerMethod("sign", make_method(this, &KeywardApi::sign));
  registerMethod("verify", make_method(this, &KeywardApi::verify));
}

// ---- The methods: each is its KeywardImpl member and its queued operation ----

std::string KeywardApi::authenticate(unsigned long id, const std::string& certHandle, const std::string& challenge,
                                     const Callback& success, const Callback& error) {
  // The callbacks go before the arguments here, although the page gives them last, because a
  // parameter pack can be deduced only at the end of the list.
  return dispatch(&KeywardImpl::authenticate, &KeywardFunctions::authenticate, success, error, id, certHandle,
                  challenge);
}

void KeywardApi::changePin(unsigned long id, const std::string& oldPin, const std::string& newPin,
                           const FB::VariantMap& options, const Callback& success, const Callback& error) {
  // Both PINs are strings, so the compiler would accept them swapped; their order must match the
  // KeywardImpl member and the queued operation.
  dispatch(&KeywardImpl::changePin, &KeywardFunctions::changePin, success, error, id, oldPin, newPin, options);
}

std::string KeywardApi::cmsDecrypt(unsigned long id, const std::string& keyId, const std::string& cms,
                                   const FB::VariantMap& options, const Callback& success, const Callback& error) {
  return dispatch(&KeywardImpl::cmsDecrypt, &KeywardFunctions::cmsDecrypt, success, error, id, keyId, cms, options);
}

std::string KeywardApi::cmsEncrypt(unsigned long id, const std::string& certHandle, const std::string& recipient,
                                   const std::string& data, const FB::VariantMap& options, const Callback& success,
                                   const Callback& error) {
  return dispatch(&KeywardImpl::cmsEncrypt, &KeywardFunctions::cmsEncrypt, success, error, id, certHandle, recipient,
                  data, options);
}

std::string KeywardApi::createPkcs10(unsigned long id, const std::string& keyId, const FB::VariantList& subject,
                                     const FB::VariantMap& extensions, bool addSubjectSignTool,
                                     const Callback& success, const Callback& error) {
  return dispatch(&KeywardImpl::createPkcs10, &KeywardFunctions::createPkcs10, success, error, id, keyId, subject,
                  extensions, addSubjectSignTool);
}

void KeywardApi::deleteCertificate(unsigned long id, const std::string& certHandle, const Callback& success,
                                   const Callback& error) {
  dispatch(&KeywardImpl::deleteCertificate, &KeywardFunctions::deleteCertificate, success, error, id, certHandle);
}

void KeywardApi::deleteKeyPair(unsigned long id, const std::string& keyId, const Callback& success,
                               const Callback& error) {
  dispatch(&KeywardImpl::deleteKeyPair, &KeywardFunctions::deleteKeyPair, success, error, id, keyId);
}

// `category` is passed on without a range check here: a 7 reaches KeywardImpl as 7, although the
// published categories run from 0 to 3.
std::vector<std::string> KeywardApi::enumerateCertificates(unsigned long id, unsigned long category,
                                                           const Callback& success, const Callback& error) {
  return dispatch(&KeywardImpl::enumerateCertificates, &KeywardFunctions::enumerateCertificates, success, error, id,
                  category);
}

// The argument pack is empty, so the page's first argument is already the success callback.
std::vector<unsigned long> KeywardApi::enumerateDevices(const Callback& success, const Callback& error) {
  return dispatch(&KeywardImpl::enumerateDevices, &KeywardFunctions::enumerateDevices, success, error);
}

std::vector<std::string> KeywardApi::enumerateKeys(unsigned long id, const std::string& marker,
                                                   const Callback& success, const Callback& error) {
  return dispatch(&KeywardImpl::enumerateKeys, &KeywardFunctions::enumerateKeys, success, error, id, marker);
}

// `options` is a plain variant rather than a map, so the framework does not insist on an object
// and its contents are left to KeywardImpl to interpret.
std::string KeywardApi::generateKeyPair(unsigned long id, const std::string& paramSet, const std::string& marker,
                                        const FB::variant& options, const Callback& success, const Callback& error) {
  return dispatch(&KeywardImpl::generateKeyPair, &KeywardFunctions::generateKeyPair, success, error, id, paramSet,
                  marker, options);
}

std::string KeywardApi::getCertificate(unsigned long id, const std::string& certHandle, const Callback& success,
                                       const Callback& error) {
  return dispatch(&KeywardImpl::getCertificate, &KeywardFunctions::getCertificate, success, error, id, certHandle);
}

FB::variant KeywardApi::getDeviceInfo(unsigned long id, unsigned long info, const Callback& success,
                                      const Callback& error) {
  return dispatch(&KeywardImpl::getDeviceInfo, &KeywardFunctions::getDeviceInfo, success, error, id, info);
}

std::string KeywardApi::getDeviceLabel(unsigned long id, const Callback& success, const Callback& error) {
  return dispatch(&KeywardImpl::getDeviceLabel, &KeywardFunctions::getDeviceLabel, success, error, id);
}

std::string KeywardApi::getDeviceModel(unsigned long id, const Callback& success, const Callback& error) {
  return dispatch(&KeywardImpl::getDeviceModel, &KeywardFunctions::getDeviceModel, success, error, id);
}

// When queued, the immediate return is the enum's zero value, whichever device is asked about; the
// real type comes with the success callback.
Pkcs11DeviceBase::DeviceType KeywardApi::getDeviceType(unsigned long id, const Callback& success,
                                                       const Callback& error) {
  return dispatch(&KeywardImpl::getDeviceType, &KeywardFunctions::getDeviceType, success, error, id);
}

std::string KeywardApi::getKeyByCertificate(unsigned long id, const std::string& certHandle, const Callback& success,
                                            const Callback& error) {
  return dispatch(&KeywardImpl::getKeyByCertificate, &KeywardFunctions::getKeyByCertificate, success, error, id,
                  certHandle);
}

std::string KeywardApi::getKeyLabel(unsigned long id, const std::string& keyId, const Callback& success,
                                    const Callback& error) {
  return dispatch(&KeywardImpl::getKeyLabel, &KeywardFunctions::getKeyLabel, success, error, id, keyId);
}

std::string KeywardApi::getPublicKeyValue(unsigned long id, const std::string& keyId, const FB::VariantMap& options,
                                          const Callback& success, const Callback& error) {
  return dispatch(&KeywardImpl::getPublicKeyValue, &KeywardFunctions::getPublicKeyValue, success, error, id, keyId,
                  options);
}

std::string KeywardApi::importCertificate(unsigned long id, const std::string& certificate, unsigned long category,
                                          const Callback& success, const Callback& error) {
  return dispatch(&KeywardImpl::importCertificate, &KeywardFunctions::importCertificate, success, error, id,
                  certificate, category);
}

// Queued calls run in order, so a page may queue login and then sign without waiting in between,
// though sign runs even if login failed. A direct call made after a queued login does not wait for
// it.
void KeywardApi::login(unsigned long id, const std::string& pin, const Callback& success, const Callback& error) {
  dispatch(&KeywardImpl::login, &KeywardFunctions::login, success, error, id, pin);
}

void KeywardApi::logout(unsigned long id, const Callback& success, const Callback& error) {
  dispatch(&KeywardImpl::logout, &KeywardFunctions::logout, success, error, id);
}

FB::VariantMap KeywardApi::parseCertificate(unsigned long id, const std::string& certHandle, const Callback& success,
                                            const Callback& error) {
  return dispatch(&KeywardImpl::parseCertificate, &KeywardFunctions::parseCertificate, success, error, id,
                  certHandle);
}

// Takes no device id, since the certificate text itself is the input.
FB::VariantMap KeywardApi::parseCertificateFromString(const std::string& certificate, const Callback& success,
                                                      const Callback& error) {
  return dispatch(&KeywardImpl::parseCertificateFromString, &KeywardFunctions::parseCertificateFromString, success,
                  error, certificate);
}

std::string KeywardApi::rawSign(unsigned long id, const std::string& keyId, const std::string& data,
                                const FB::VariantMap& options, const Callback& success, const Callback& error) {
  return dispatch(&KeywardImpl::rawSign, &KeywardFunctions::rawSign, success, error, id, keyId, data, options);
}

bool KeywardApi::removePin(unsigned long id, const Callback& success, const Callback& error) {
  return dispatch(&KeywardImpl::removePin, &KeywardFunctions::removePin, success, error, id);
}

void KeywardApi::savePin(unsigned long id, const Callback& success, const Callback& error) {
  dispatch(&KeywardImpl::savePin, &KeywardFunctions::savePin, success, error, id);
}

void KeywardApi::setKeyLabel(unsigned long id, const std::string& keyId, const std::string& label,
                             const Callback& success, const Callback& error) {
  dispatch(&KeywardImpl::setKeyLabel, &KeywardFunctions::setKeyLabel, success, error, id, keyId, label);
}

// Takes a certificate handle where rawSign takes a key id, and `dataIsBase64` tells KeywardImpl
// how to read `data`.
std::string KeywardApi::sign(unsigned long id, const std::string& certHandle, const std::string& data,
                             bool dataIsBase64, const FB::VariantMap& options, const Callback& success,
                             const Callback& error) {
  return dispatch(&KeywardImpl::sign, &KeywardFunctions::sign, success, error, id, certHandle, data, dataIsBase64,
                  options);
}

bool KeywardApi::verify(unsigned long id, const std::string& cms, const FB::VariantMap& options,
                        const Callback& success, const Callback& error) {
  return dispatch(&KeywardImpl::verify, &KeywardFunctions::verify, success, error, id, cms, options);
}
