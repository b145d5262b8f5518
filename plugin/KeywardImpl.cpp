#include "KeywardImpl.h"

#include <initializer_list>

#include <openssl/err.h>

#include "Exception.h"
#include "Options.h"
#include "fb/variant.h"

namespace {

typedef Pkcs11DeviceBase D;

// The option map of the page's options object: each of `keys` that the object has, converted
// to a boolean; the others stay absent, so that the core's defaults apply.
OptionMap presentOptions(const FB::VariantMap& options, std::initializer_list<const char*> keys) {
  OptionMap map;
  for (const char* key : keys) {
    // The lookup goes by `keys`, so any other name in the page's object is ignored without an
    // error.
    const FB::VariantMap::const_iterator found = options.find(key);
    // Present but false differs from absent: {detached: false} yields an entry holding false, {}
    // yields no entry. A present value that does not convert throws and ends the whole call.
    if (found != options.end()) map[key] = found->second.convert_cast<bool>();
  }
  return map;
}

}  // namespace

// ERR_clear_error works on the current thread's queue, so the guard has to be a local of the
// thread that makes the core call.
ClearOpensslErrorsOnExit::~ClearOpensslErrorsOnExit() { ERR_clear_error(); }

KeywardImpl::KeywardImpl(CryptoBase* crypto) : m_core(crypto) {}

// ---- Devices, login and PIN ----

std::vector<unsigned long> KeywardImpl::enumerateDevices() { return m_core.enumerateDevices(); }

FB::variant KeywardImpl::getDeviceInfo(unsigned long id, unsigned long info) {
  // The core takes the selector as a template argument, while the page supplies it at run time;
  // each case picks the instantiation with the result type that belongs to it.
  switch (info) {
    case D::DEVICE_TYPE: return getDeviceType(id);
    case D::IS_LOGGED_IN: return m_core.getDeviceInfo<D::IS_LOGGED_IN, bool>(id);
    case D::IS_PIN_CACHED: return m_core.getDeviceInfo<D::IS_PIN_CACHED, bool>(id);
    case D::LABEL: return getDeviceLabel(id);
    case D::MODEL: return getDeviceModel(id);
    case D::SERIAL: return m_core.getDeviceInfo<D::SERIAL, std::string>(id);
  }
  // Reached only when no case matched. A new selector needs its own case above, or it is refused
  // here.
  BOOST_THROW_EXCEPTION(BadParamsException());
}

std::string KeywardImpl::getDeviceLabel(unsigned long id) { return m_core.getDeviceInfo<D::LABEL, std::string>(id); }

std::string KeywardImpl::getDeviceModel(unsigned long id) { return m_core.getDeviceInfo<D::MODEL, std::string>(id); }

Pkcs11DeviceBase::DeviceType KeywardImpl::getDeviceType(unsigned long id) {
  return m_core.getDeviceInfo<D::DEVICE_TYPE, D::DeviceType>(id);
}

void KeywardImpl::login(unsigned long id, const std::string& pin) { m_core.login(id, pin); }

void KeywardImpl::logout(unsigned long id) { m_core.logout(id); }

// The options parameter is unnamed because nothing in it is read, so its content cannot make this
// call fail.
void KeywardImpl::changePin(unsigned long id, const std::string& oldPin, const std::string& newPin,
                            const FB::VariantMap&) {
  m_core.changePin(id, oldPin, newPin);
}

void KeywardImpl::savePin(unsigned long id) { m_core.savePin(id); }

bool KeywardImpl::removePin(unsigned long id) { return m_core.removePin(id); }

bool KeywardImpl::deviceState(unsigned long id) const { return m_core.deviceState(id); }

// ---- Keys ----

std::vector<std::string> KeywardImpl::enumerateKeys(unsigned long id, const std::string& marker) {
  return m_core.enumerateKeys(id, marker);
}

std::string KeywardImpl::generateKeyPair(unsigned long id, const std::string& paramSet, const std::string& marker,
                                         const FB::variant& options) {
  // keyPairOptions lets no failed conversion out, so an odd options value does not stop the
  // generation, in contrast to the callers of presentOptions.
  return m_core.generateKeyPair(id, paramSet, marker, keyPairOptions(options));
}

void KeywardImpl::deleteKeyPair(unsigned long id, const std::string& keyId) { m_core.deleteKeyPair(id, keyId); }

std::string KeywardImpl::getKeyLabel(unsigned long id, const std::string& keyId) {
  return m_core.getKeyLabel(id, keyId);
}

void KeywardImpl::setKeyLabel(unsigned long id, const std::string& keyId, const std::string& label) {
  m_core.setKeyLabel(id, keyId, label);
}

std::string KeywardImpl::getKeyByCertificate(unsigned long id, const std::string& certHandle) {
  return m_core.getKeyByCertificate(id, certHandle);
}

// Names are not filtered as in presentOptions: entries go through under whatever name the page
// used, which leaves any selection by name to the core.
std::map<std::string, bool> KeywardImpl::keyPairOptions(const FB::variant& options) {
  std::map<std::string, bool> flags;
  FB::VariantMap values;
  try {
    values = options.convert_cast<FB::VariantMap>();
  } catch (const FB::bad_variant_cast&) {
    return flags;  // a number, a text or a boolean: no flags
  }
  for (const auto& entry : values) {
    // The try sits inside the loop so that a bad value ends only its own conversion; around the
    // loop, it would also lose the entries after it.
    try {
      flags[entry.first] = entry.second.convert_cast<bool>();
    } catch (const FB::bad_variant_cast&) {
      // Absent: a value that is no flag must not switch off the flags that are.
    }
  }
  return flags;
}

// ---- Certificates ----

std::vector<std::string> KeywardImpl::enumerateCertificates(unsigned long id, unsigned long category) {
  return m_core.enumerateCertificates(id, category);
}

std::string KeywardImpl::importCertificate(unsigned long id, const std::string& certificate, unsigned long category) {
  return m_core.importCertificate(id, certificate, category);
}

void KeywardImpl::deleteCertificate(unsigned long id, const std::string& certHandle) {
  m_core.deleteCertificate(id, certHandle);
}

std::string KeywardImpl::getCertificate(unsigned long id, const std::string& certHandle) {
  return m_core.getCertificate(id, certHandle);
}

FB::VariantMap KeywardImpl::parseCertificate(unsigned long id, const std::string& certHandle) {
  return fillCertFields(m_core.parseCertificate(id, certHandle));
}

FB::VariantMap KeywardImpl::parseCertificateFromString(const std::string& certificate) {
  return fillCertFields(m_core.parseCertificateFromString(certificate));
}

namespace {

// A list of objects rather than one map keyed by rdn, so a name with two entries of the same rdn
// keeps both, in their original order.
FB::VariantList nameList(const DnList& name) {
  FB::VariantList list;
  for (const auto& entry : name) {
    FB::VariantMap object;
    for (const auto& field : entry) object[field.first] = field.second;
    list.push_back(object);
  }
  return list;
}

FB::VariantList textList(const std::vector<std::string>& texts) {
  return FB::VariantList(texts.begin(), texts.end());
}

}  // namespace

FB::VariantMap KeywardImpl::fillCertFields(const CertFields& fields) {
  FB::VariantMap out;
  if (!fields.issuer.empty()) out["issuer"] = nameList(fields.issuer);
  if (!fields.subject.empty()) out["subject"] = nameList(fields.subject);
  if (!fields.serialNumber.empty()) out["serialNumber"] = fields.serialNumber;
  if (!fields.validNotBefore.empty()) out["validNotBefore"] = fields.validNotBefore;
  if (!fields.validNotAfter.empty()) out["validNotAfter"] = fields.validNotAfter;

  FB::VariantMap extensions;
  // An extension that is present with no texts still appears, as an empty array. Extensions other
  // than these three and "subjectSignTool" are dropped.
  for (const char* key : {"keyUsage", "extKeyUsage", "certificatePolicies"}) {
    auto found = fields.extensions.find(key);
    if (found != fields.extensions.end()) extensions[key] = textList(found->second);
  }
  // One text, not a list; a parse never reports it without one.
  auto tool = fields.extensions.find("subjectSignTool");
  // The emptiness test has to come before front(), which is undefined on an empty vector. Texts
  // after the first are not passed on.
  if (tool != fields.extensions.end() && !tool->second.empty()) extensions["subjectSignTool"] = tool->second.front();
  if (!extensions.empty()) out["extensions"] = extensions;

  if (!fields.text.empty()) out["text"] = fields.text;
  return out;
}

// ---- Signatures ----

std::string KeywardImpl::sign(unsigned long id, const std::string& certHandle, const std::string& data,
                              bool dataIsBase64, const FB::VariantMap& options) {
  // The flag argument decides "base64"; the options object's own "base64" is not read.
  OptionMap map = presentOptions(options, {"detached", "addUserCertificate", "addSignTime", "useHardwareHash"});
  // Set in every case, so the core gets an explicit false here, while the four switches above stay
  // absent when the page leaves them out.
  map["base64"] = dataIsBase64;
  return m_core.sign(id, certHandle, data, map);
}

bool KeywardImpl::verify(unsigned long id, const std::string& cms, const FB::VariantMap& options) {
  const FB::VariantMap::const_iterator data = options.find("data");
  // Missing "data" becomes an empty text, so the core cannot tell it from "data" given as an empty
  // text.
  const std::string dataText = data == options.end() ? std::string() : data->second.convert_cast<std::string>();
  const OptionMap map = presentOptions(options, {"base64", "useHardwareHash", "verifyCertificate"});
  std::vector<std::string> lists[3];
  // The order ties three places together: listKeys[i] fills lists[i], and the core call passes
  // lists 0, 1 and 2 as certificates, CA and CRL. Changing one place alone would, for example,
  // hand revocation lists over as CA certificates. A missing key leaves its list empty.
  const char* const listKeys[3] = {"certificates", "CA", "CRL"};
  for (int i = 0; i < 3; ++i) {
    const FB::VariantMap::const_iterator found = options.find(listKeys[i]);
    if (found != options.end()) lists[i] = found->second.convert_cast<std::vector<std::string>>();
  }
  return m_core.verify(id, cms, dataText, lists[0], lists[1], lists[2], map);
}

std::string KeywardImpl::authenticate(unsigned long id, const std::string& certHandle, const std::string& challenge) {
  return m_core.authenticate(id, certHandle, challenge);
}

std::string KeywardImpl::rawSign(unsigned long id, const std::string& keyId, const std::string& data,
                                 const FB::VariantMap& options) {
  // Both switches are always set, false when the page left them out.
  OptionMap map;
  // Since false is filled in here, the core's own defaults never apply to these two switches. A
  // value that is present must still convert, or the call ends.
  map["computeHash"] = getOption(options, "computeHash", false).convert_cast<bool>();
  map["useHardwareHash"] = getOption(options, "useHardwareHash", false).convert_cast<bool>();
  return m_core.rawSign(id, keyId, data, map);
}

// The page's options object is not read: no option applies.
std::string KeywardImpl::getPublicKeyValue(unsigned long id, const std::string& keyId, const FB::VariantMap&) {
  return m_core.getPublicKeyValue(id, keyId, OptionMap());
}

// ---- Requests and encryption ----

std::string KeywardImpl::createPkcs10(unsigned long id, const std::string& keyId, const FB::VariantList& subject,
                                      const FB::VariantMap& extensions, bool addSubjectSignTool) {
  // The extension lists first, then the subject: a value that does not convert fails in
  // that order, before the core is called.
  ExtensionsMap extensionMap;
  for (const char* key : {"keyUsage", "extKeyUsage", "certificatePolicies"}) {
    const FB::VariantMap::const_iterator found = extensions.find(key);
    if (found == extensions.end()) continue;
    std::vector<std::string> texts = found->second.convert_cast<std::vector<std::string>>();
    if (!texts.empty()) extensionMap[key] = texts;
  }
  DnList names;
  for (const FB::variant& element : subject) {
    const FB::VariantMap entry = element.convert_cast<FB::VariantMap>();
    const FB::VariantMap::const_iterator rdn = entry.find("rdn");
    const FB::VariantMap::const_iterator value = entry.find("value");
    if (rdn == entry.end() || value == entry.end()) continue;
    names.push_back({{"rdn", rdn->second.convert_cast<std::string>()},
                     {"value", value->second.convert_cast<std::string>()}});
  }
  return m_core.createPkcs10(id, keyId, names, extensionMap, addSubjectSignTool);
}

std::string KeywardImpl::cmsEncrypt(unsigned long id, const std::string& certHandle, const std::string& recipient,
                                    const std::string& data, const FB::VariantMap& options) {
  return m_core.cmsEncrypt(id, certHandle, recipient, data,
                           presentOptions(options, {"base64", "useHardwareEncryption"}));
}

std::string KeywardImpl::cmsDecrypt(unsigned long id, const std::string& keyId, const std::string& cms,
                                    const FB::VariantMap& options) {
  // "useHardwareDecryption" is the only switch read; a "base64" option, which cmsEncrypt accepts,
  // has no effect here.
  return m_core.cmsDecrypt(id, keyId, cms, presentOptions(options, {"useHardwareDecryption"}));
}
