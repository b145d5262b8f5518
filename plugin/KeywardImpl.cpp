#include "KeywardImpl.h"

#include <openssl/err.h>

#include "Exception.h"

namespace {

// The one answer of every member whose core operation is not built yet.
[[noreturn]] void notBuiltYet(const char* method) { throw NotBuiltYetError(method); }

typedef Pkcs11DeviceBase D;

}  // namespace

ClearOpensslErrorsOnExit::~ClearOpensslErrorsOnExit() { ERR_clear_error(); }

KeywardImpl::KeywardImpl(CryptoBase* crypto) : m_core(crypto) {}

// ---- Devices, login and PIN ----

std::vector<unsigned long> KeywardImpl::enumerateDevices() { return m_core.enumerateDevices(); }

FB::variant KeywardImpl::getDeviceInfo(unsigned long id, unsigned long info) {
  switch (info) {
    case D::DEVICE_TYPE: return getDeviceType(id);
    case D::IS_LOGGED_IN: return m_core.getDeviceInfo<D::IS_LOGGED_IN, bool>(id);
    case D::IS_PIN_CACHED: return m_core.getDeviceInfo<D::IS_PIN_CACHED, bool>(id);
    case D::LABEL: return getDeviceLabel(id);
    case D::MODEL: return getDeviceModel(id);
    case D::SERIAL: return m_core.getDeviceInfo<D::SERIAL, std::string>(id);
  }
  BOOST_THROW_EXCEPTION(BadParamsException());
}

std::string KeywardImpl::getDeviceLabel(unsigned long id) { return m_core.getDeviceInfo<D::LABEL, std::string>(id); }

std::string KeywardImpl::getDeviceModel(unsigned long id) { return m_core.getDeviceInfo<D::MODEL, std::string>(id); }

Pkcs11DeviceBase::DeviceType KeywardImpl::getDeviceType(unsigned long id) {
  return m_core.getDeviceInfo<D::DEVICE_TYPE, D::DeviceType>(id);
}

void KeywardImpl::login(unsigned long id, const std::string& pin) { m_core.login(id, pin); }

void KeywardImpl::logout(unsigned long id) { m_core.logout(id); }

void KeywardImpl::changePin(unsigned long id, const std::string& oldPin, const std::string& newPin,
                            const FB::VariantMap&) {
  m_core.changePin(id, oldPin, newPin);
}

void KeywardImpl::savePin(unsigned long id) { m_core.savePin(id); }

bool KeywardImpl::removePin(unsigned long id) { return m_core.removePin(id); }

bool KeywardImpl::deviceState(unsigned long id) const { return m_core.deviceState(id); }

// ---- Keys ----

std::vector<std::string> KeywardImpl::enumerateKeys(unsigned long, const std::string&) {
  notBuiltYet("enumerateKeys");
}

std::string KeywardImpl::generateKeyPair(unsigned long, const std::string&, const std::string&, const FB::variant&) {
  notBuiltYet("generateKeyPair");
}

void KeywardImpl::deleteKeyPair(unsigned long, const std::string&) { notBuiltYet("deleteKeyPair"); }

std::string KeywardImpl::getKeyLabel(unsigned long, const std::string&) { notBuiltYet("getKeyLabel"); }

void KeywardImpl::setKeyLabel(unsigned long, const std::string&, const std::string&) { notBuiltYet("setKeyLabel"); }

std::string KeywardImpl::getKeyByCertificate(unsigned long, const std::string&) {
  notBuiltYet("getKeyByCertificate");
}

// ---- Certificates ----

std::vector<std::string> KeywardImpl::enumerateCertificates(unsigned long, unsigned long) {
  notBuiltYet("enumerateCertificates");
}

std::string KeywardImpl::importCertificate(unsigned long, const std::string&, unsigned long) {
  notBuiltYet("importCertificate");
}

void KeywardImpl::deleteCertificate(unsigned long, const std::string&) { notBuiltYet("deleteCertificate"); }

std::string KeywardImpl::getCertificate(unsigned long, const std::string&) { notBuiltYet("getCertificate"); }

FB::VariantMap KeywardImpl::parseCertificate(unsigned long, const std::string&) { notBuiltYet("parseCertificate"); }

FB::VariantMap KeywardImpl::parseCertificateFromString(const std::string&) {
  notBuiltYet("parseCertificateFromString");
}

// ---- Signatures ----

std::string KeywardImpl::sign(unsigned long, const std::string&, const std::string&, bool, const FB::VariantMap&) {
  notBuiltYet("sign");
}

bool KeywardImpl::verify(unsigned long, const std::string&, const FB::VariantMap&) { notBuiltYet("verify"); }

std::string KeywardImpl::authenticate(unsigned long, const std::string&, const std::string&) {
  notBuiltYet("authenticate");
}

std::string KeywardImpl::rawSign(unsigned long, const std::string&, const std::string&, const FB::VariantMap&) {
  notBuiltYet("rawSign");
}

std::string KeywardImpl::getPublicKeyValue(unsigned long, const std::string&, const FB::VariantMap&) {
  notBuiltYet("getPublicKeyValue");
}

// ---- Requests and encryption ----

std::string KeywardImpl::createPkcs10(unsigned long, const std::string&, const FB::VariantList&, const FB::VariantMap&,
                                      bool) {
  notBuiltYet("createPkcs10");
}

std::string KeywardImpl::cmsEncrypt(unsigned long, const std::string&, const std::string&, const std::string&,
                                    const FB::VariantMap&) {
  notBuiltYet("cmsEncrypt");
}

std::string KeywardImpl::cmsDecrypt(unsigned long, const std::string&, const std::string&, const FB::VariantMap&) {
  notBuiltYet("cmsDecrypt");
}
