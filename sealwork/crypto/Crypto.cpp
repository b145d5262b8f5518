#include "Crypto.h"

#include "Exception.h"

Crypto::Crypto(const TokenLibWrapper* tokenLib, const OpensslWrapper* openssl, PinCacheBase* pinCache,
               const std::string& folder)
    : m_openssl(openssl),
      m_pkcs11Engine(nullptr),
      m_gostEngine(nullptr),
      m_subjectSignToolMethod(),
      m_tokenLib(tokenLib),
      m_ctx(nullptr),
      m_slots(nullptr),
      m_slotCount(0),
      m_pinCache(pinCache) {
  (void)folder;
  BOOST_THROW_EXCEPTION(InternalErrorException());
}

Crypto::~Crypto() {}

std::vector<unsigned long> Crypto::enumerateDevices() { BOOST_THROW_EXCEPTION(InternalErrorException()); }
Pkcs11DeviceBase* Crypto::device(unsigned long, bool) { BOOST_THROW_EXCEPTION(InternalErrorException()); }
Pkcs10RequestBase* Crypto::pkcs10() const { BOOST_THROW_EXCEPTION(InternalErrorException()); }
const OpensslObject* Crypto::object(int) const { BOOST_THROW_EXCEPTION(InternalErrorException()); }
void Crypto::useHardwareHash(bool) { BOOST_THROW_EXCEPTION(InternalErrorException()); }
void Crypto::useDevice(Pkcs11DeviceBase*) { BOOST_THROW_EXCEPTION(InternalErrorException()); }
void Crypto::useHardwareEncryption(bool) { BOOST_THROW_EXCEPTION(InternalErrorException()); }
char* Crypto::i2s_ASN1_UTF8STRING(const X509V3_EXT_METHOD*, ASN1_UTF8STRING*) { return nullptr; }
ASN1_UTF8STRING* Crypto::s2i_ASN1_UTF8STRING(const X509V3_EXT_METHOD*, X509V3_CTX*, const char*) { return nullptr; }
std::string Crypto::modulePath(const std::string& folder) { return folder + "/libvexilpkcs11.so"; }
void Crypto::undo(UndoFrom) {}
void Crypto::releaseSlots() {}
void Crypto::releaseEngines() {}
