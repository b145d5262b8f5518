// KeywardCore: the certificate operations and the parse of a certificate into CertFields.
#include "KeywardCore.h"

#include "Certificate.h"
#include "CertificateBase.h"
#include "Exception.h"
#include "MemoryBio.h"
#include "OpensslException.h"
#include "OpensslWrapper.h"

namespace {

// The keyUsage bits by name, in the order a parse lists them.
struct KeyUsageBit {
  // The value is tested against the mask with a bitwise AND, so each row holds exactly one bit.
  int bit;
  const char* name;
};
const KeyUsageBit kKeyUsageBits[] = {
    {0x80, "digitalSignature"}, {0x40, "nonRepudiation"}, {0x20, "keyEncipherment"},
    {0x10, "dataEncipherment"}, {0x08, "keyAgreement"},   {0x04, "keyCertSign"},
    {0x02, "cRLSign"},          {0x01, "encipherOnly"},   {0x8000, "decipherOnly"},
};

// Gives each entry a map of its own with the keys "rdn" and "value", the shape createPkcs10 reads
// a subject in. Entries keep the order of the name, and an attribute that occurs twice stays as
// two entries.
DnList dnList(const DistinguishedName& name) {
  DnList list;
  for (const auto& entry : name) list.push_back({{"rdn", entry.first}, {"value", entry.second}});
  return list;
}

// Called ahead of withDevice, so an empty handle is refused before a device is looked up.
void requireHandle(const std::string& handle) {
  if (handle.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
}

}  // namespace

std::string KeywardCore::importCertificate(unsigned long id, const std::string& pem, unsigned long category) {
  requireText(pem, "certificate");
  return withDevice(id, kNeedsLogin, [&](Pkcs11DeviceBase& device) {
    // The category travels inside the Certificate, since the device's import takes no separate
    // one. Text that does not parse throws here, before anything is asked of the device.
    Certificate certificate(m_crypto->openssl(), pem, category);
    return device.importCertificate(certificate);
  });
}

std::vector<std::string> KeywardCore::enumerateCertificates(unsigned long id, unsigned long category) {
  return withDevice(id, kAnyLoginState,
                    [&](Pkcs11DeviceBase& device) { return device.enumerateCertificates(category); });
}

void KeywardCore::deleteCertificate(unsigned long id, const std::string& handle) {
  withDevice(id, kNeedsLogin, [&](Pkcs11DeviceBase& device) { device.deleteCertificate(handle); });
}

std::string KeywardCore::getCertificate(unsigned long id, const std::string& handle) {
  requireHandle(handle);
  return withDevice(id, kAnyLoginState, [&](Pkcs11DeviceBase& device) {
    const OpensslWrapper* openssl = m_crypto->openssl();
    // Held for the whole block: x509() hands out a bare pointer, which must stay valid until the
    // PEM text is written.
    const boost::shared_ptr<CertificateBase> certificate = device.certificate(handle);
    WrappedPtr<BIO> bio = newMemoryBio(openssl);
    if (openssl->PEM_write_bio_X509(bio.get(), certificate->x509()) == 0)
      BOOST_THROW_EXCEPTION(OpensslException(openssl));
    return memoryText(*openssl, bio.get());
  });
}

CertFields KeywardCore::parseCertificate(unsigned long id, const std::string& handle) {
  requireHandle(handle);
  // The overload that takes a certificate object does no locking itself and relies on its callers
  // for it: withDevice here, withLock in parseCertificateFromString.
  return withDevice(id, kAnyLoginState,
                    [&](Pkcs11DeviceBase& device) { return parseCertificate(device.certificate(handle)); });
}

CertFields KeywardCore::parseCertificateFromString(const std::string& pem) {
  if (pem.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  requireText(pem, "certificate");
  // No device is involved, so there is no id and no login state, but the parse still uses the
  // OpenSSL wrapper of the shared crypto object and therefore runs under the lock.
  return withLock([&] {
    // Category 0: no category error can occur.
    return parseCertificate(boost::shared_ptr<CertificateBase>(new Certificate(m_crypto->openssl(), pem, 0)));
  });
}

CertFields KeywardCore::parseCertificate(const boost::shared_ptr<CertificateBase>& certificate) {
  CertFields fields;
  fields.issuer = dnList(certificate->issuer());
  fields.subject = dnList(certificate->subject());
  fields.serialNumber = certificate->serialNumber(true, ":");
  fields.validNotBefore = PosixTimeToUTCString(certificate->validNotBefore());
  fields.validNotAfter = PosixTimeToUTCString(certificate->validNotAfter());

  // Present whenever a bit is set, also one beyond the nine named (an empty list then).
  const int mask = certificate->keyUsage();
  if (mask > 0) {
    // The subscript creates the entry even when no name is added below.
    std::vector<std::string>& names = fields.extensions["keyUsage"];
    // The names follow the table, not the numeric value: a mask of 0x8006 gives keyCertSign,
    // cRLSign, decipherOnly.
    for (const KeyUsageBit& bit : kKeyUsageBits)
      if (mask & bit.bit) names.push_back(bit.name);
  }
  std::vector<std::string> purposes = certificate->extKeyUsage();
  // An empty list leaves the key out altogether, so a caller has to look the key up rather than
  // expect an empty value. The same holds for the two extensions below.
  if (!purposes.empty()) fields.extensions["extKeyUsage"] = std::move(purposes);
  std::vector<std::string> policies = certificate->policies();
  if (!policies.empty()) fields.extensions["certificatePolicies"] = std::move(policies);
  const std::string tool = certificate->subjectSignTool();
  // A single text, wrapped in a list of one because the map holds lists.
  if (!tool.empty()) fields.extensions["subjectSignTool"] = {tool};

  fields.text = certificate->text();
  return fields;
}
