// KeywardCore: the key pair operations, each a step over the device's key members.
#include "KeywardCore.h"

#include "CertificateBase.h"
#include "Exception.h"
#include "PrivateKeyBase.h"

std::vector<std::string> KeywardCore::enumerateKeys(unsigned long id, const std::string& marker) {
  // Checked before withDevice, so a marker that is refused costs no access to the token.
  requireText(marker, "marker");
  return withDevice(id, kNeedsLogin, [&](Pkcs11DeviceBase& device) { return device.enumerateKeys(marker); });
}

std::string KeywardCore::generateKeyPair(unsigned long id, const std::string& parameterSetName,
                                         const std::string& marker, const std::map<std::string, bool>& options) {
  requireText(marker, "marker");
  // The lambda captures its arguments by reference, which holds because withDevice runs it before
  // returning.
  return withDevice(id, kNeedsLogin, [&](Pkcs11DeviceBase& device) {
    return device.generateKeyPair(parameterSetName, marker, options);
  });
}

std::string KeywardCore::getKeyLabel(unsigned long id, const std::string& keyId) {
  // The key object is a temporary that lives to the end of this statement, long enough for the
  // label to be read. Nothing keeps it for a later call, so each operation here looks its key up
  // anew.
  return withDevice(id, kNeedsLogin, [&](Pkcs11DeviceBase& device) { return device.key(keyId)->getLabel(); });
}

void KeywardCore::setKeyLabel(unsigned long id, const std::string& keyId, const std::string& label) {
  requireText(label, "key label");
  withDevice(id, kNeedsLogin, [&](Pkcs11DeviceBase& device) { device.key(keyId)->setLabel(label); });
}

void KeywardCore::deleteKeyPair(unsigned long id, const std::string& keyId) {
  withDevice(id, kNeedsLogin, [&](Pkcs11DeviceBase& device) { device.deleteKeyPair(keyId); });
}

std::string KeywardCore::getKeyByCertificate(unsigned long id, const std::string& certificateHandle) {
  if (certificateHandle.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  return withDevice(id, kNeedsLogin, [&](Pkcs11DeviceBase& device) {
    // Two lookups under one withDevice call: handle to certificate, then certificate to key. Only
    // the key's id leaves the function, because the objects belong to this call.
    return device.key(device.certificate(certificateHandle))->getId();
  });
}
