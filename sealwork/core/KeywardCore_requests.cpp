// KeywardCore: certificate requests.
#include "KeywardCore.h"

#include <boost/shared_ptr.hpp>

#include "Exception.h"
#include "Pkcs10RequestBase.h"
#include "PrivateKeyBase.h"

namespace {

// The three list methods share this signature, which lets one loop call them through the table.
// addSubjectSignTool takes no list and is called on its own.
typedef void (Pkcs10RequestBase::*AddList)(const std::vector<std::string>&);

// The extensions in the order the request carries them, whatever order the map holds.
const struct {
  // Matched exactly against the caller's map; a key with no row here is passed over without an
  // error.
  const char* key;
  AddList add;
} kListedExtensions[] = {
    {"keyUsage", &Pkcs10RequestBase::addKeyUsage},
    {"extKeyUsage", &Pkcs10RequestBase::addExtKeyUsage},
    {"certificatePolicies", &Pkcs10RequestBase::addCertificatePolicies},
};

}  // namespace

std::string KeywardCore::createPkcs10(unsigned long id, const std::string& keyId, const DnList& subject,
                                      const ExtensionsMap& extensions, bool subjectSignTool) {
  // Checks each field of an entry, including keys other than "rdn" and "value" that are ignored
  // later. The label names the field, for example "subject value".
  for (const auto& entry : subject)
    for (const auto& field : entry) requireText(field.second, ("subject " + field.first).c_str());
  for (const auto& listed : extensions) requireTexts(listed.second, listed.first.c_str());
  return withDevice(id, kNeedsLogin, [&](Pkcs11DeviceBase& device) {
    // The request's digest and signature run on this token.
    m_crypto->useDevice(&device);
    // The setting stays in the engine after the call, so it is made here rather than inherited
    // from an earlier sign or verify.
    m_crypto->useHardwareHash(true);
    // Looked up before the subject is tested, so a failed key lookup is reported ahead of an empty
    // subject.
    const boost::shared_ptr<PrivateKeyBase> key = device.key(keyId);
    if (subject.empty()) BOOST_THROW_EXCEPTION(BadParamsException("empty subject array"));

    // pkcs10() returns a new object that the caller owns; the pointer frees it also when a step
    // below throws.
    const boost::shared_ptr<Pkcs10RequestBase> request(m_crypto->pkcs10());
    for (const auto& entry : subject) {
      const auto rdn = entry.find("rdn");
      const auto value = entry.find("value");
      // An entry with only one of the two fields adds nothing and raises no error.
      if (rdn != entry.end() && value != entry.end()) request->addSubjectEntry(rdn->second, value->second);
    }
    for (const auto& listed : kListedExtensions) {
      const auto found = extensions.find(listed.key);
      // An empty list counts as an absent extension.
      if (found != extensions.end() && !found->second.empty()) ((*request).*listed.add)(found->second);
    }
    if (subjectSignTool) request->addSubjectSignTool();
    // A subject none of whose entries counted is refused here.
    request->sign(key);
    return request->encode(Pkcs10RequestBase::PEM);
  });
}
