#include "Pkcs11Device.h"

#include "Exception.h"

void wipeText(std::string& text) { text.clear(); }

#define NOT_YET BOOST_THROW_EXCEPTION(InternalErrorException())

Pkcs11Device::Pkcs11Device(CryptoBase* crypto, PKCS11_slot_st* slot, boost::optional<std::string> pin)
    : m_crypto(crypto), m_slot(slot), m_loggedIn(false), m_pinCached(false) {
  (void)pin;
}
Pkcs11Device::~Pkcs11Device() {}
boost::shared_ptr<CertificateBase> Pkcs11Device::certificate(const std::string&) { NOT_YET; }
void Pkcs11Device::changePin(const std::string&, const std::string&) { NOT_YET; }
void Pkcs11Device::deleteCertificate(const std::string&) { NOT_YET; }
void Pkcs11Device::deleteKeyPair(const std::string&) { NOT_YET; }
std::vector<uint8_t> Pkcs11Device::digest(const std::string&, bool) { NOT_YET; }
std::vector<std::string> Pkcs11Device::enumerateCertificates(unsigned long) { NOT_YET; }
std::vector<std::string> Pkcs11Device::enumerateKeys(const std::string&) { NOT_YET; }
std::string Pkcs11Device::generateKeyPair(const std::string&, const std::string&, const std::map<std::string, bool>&) { NOT_YET; }
std::string Pkcs11Device::getPin() const { return m_pin; }
std::vector<unsigned char> Pkcs11Device::getRandom(unsigned long) { NOT_YET; }
std::string Pkcs11Device::importCertificate(Certificate&) { NOT_YET; }
bool Pkcs11Device::isLoggedIn() const { return m_loggedIn; }
bool Pkcs11Device::isPinCached() const { return m_pinCached; }
boost::shared_ptr<PrivateKeyBase> Pkcs11Device::key(const std::string&) { NOT_YET; }
boost::shared_ptr<PrivateKeyBase> Pkcs11Device::key(boost::shared_ptr<CertificateBase>) { NOT_YET; }
std::string Pkcs11Device::label() const { NOT_YET; }
void Pkcs11Device::login(const std::string&) { NOT_YET; }
void Pkcs11Device::logout() { NOT_YET; }
std::string Pkcs11Device::model() const { NOT_YET; }
void Pkcs11Device::savePin() { NOT_YET; }
std::string Pkcs11Device::serialNumber() const { NOT_YET; }
void Pkcs11Device::setPin(const std::string& pin) { m_pin = pin; }
PKCS11_slot_st* Pkcs11Device::slot() const { return m_slot; }
bool Pkcs11Device::removePin() { NOT_YET; }
Pkcs11DeviceBase::DeviceType Pkcs11Device::type() const { return UNKNOWN; }
void Pkcs11Device::updateState(bool) { NOT_YET; }
bool Pkcs11Device::checkSession() const { NOT_YET; }
void Pkcs11Device::keepPin(const std::string& pin) { m_pin = pin; }
