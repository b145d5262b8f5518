#include "Pkcs11Device.h"

#include <climits>
#include <cstring>

#include <openssl/crypto.h>

#include "CryptoBase.h"
#include "Exception.h"
#include "OpensslException.h"
#include "OpensslWrapper.h"
#include "PinCache.h"
#include "TokenLibWrapper.h"

namespace {

const int kUser = 0;
const unsigned long kDigestLength = 32;
// The token refuses a PIN as incorrect.
const int kPinIncorrect = 105;

struct ModelType {
  const char* model;
  Pkcs11DeviceBase::DeviceType type;
};
const ModelType kModelTypes[] = {
    {"Vexil SIGNA", Pkcs11DeviceBase::VEXIL_SIGNA}, {"Vexil Lumo", Pkcs11DeviceBase::VEXIL_LUMO},
    {"Vexil Dialer", Pkcs11DeviceBase::VEXIL_DIALER}, {"TESSALY", Pkcs11DeviceBase::TESSALY},
    {"Vexil Dialer 2", Pkcs11DeviceBase::VEXIL_DIALER_2},
};

// Empties the calling thread's error queue after a failure that is not reported from it.
void dropErrors(const OpensslWrapper* openssl) {
  while (openssl->ERR_get_error() != 0) {
  }
}

void wipeOptional(boost::optional<std::string>& text) {
  if (text) wipeText(*text);
}

// Whether the token record carries the serial number that identifies the device.
bool hasSerialNumber(const PKCS11_token_st* token) {
  return token && token->serialNumber && *token->serialNumber;
}

}  // namespace

void wipeText(std::string& text) {
  // Over the whole buffer: a text that was longer before may have left bytes past its end.
  text.resize(text.capacity());
  // OPENSSL_cleanse directly: the wrapper does not carry it.
  if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
  text.clear();
}

RefusedPins::~RefusedPins() {
  for (auto& entry : m_pins) wipeText(entry.second);
}

RefusedPins::Pins::iterator RefusedPins::find(const std::string& serial, const std::string& pin) {
  const auto range = m_pins.equal_range(serial);
  for (auto entry = range.first; entry != range.second; ++entry)
    if (entry->second == pin) return entry;
  return m_pins.end();
}

bool RefusedPins::contains(const std::string& serial, const std::string& pin) {
  return find(serial, pin) != m_pins.end();
}

void RefusedPins::add(const std::string& serial, const std::string& pin) {
  if (!contains(serial, pin)) m_pins.emplace(serial, pin);
}

void RefusedPins::remove(const std::string& serial, const std::string& pin) {
  const auto entry = find(serial, pin);
  if (entry == m_pins.end()) return;
  wipeText(entry->second);
  m_pins.erase(entry);
}

Pkcs11Device::Pkcs11Device(CryptoBase* crypto, PKCS11_slot_st* slot, boost::optional<std::string> pin,
                           RefusedPins& refused)
    : m_crypto(crypto), m_slot(slot), m_refused(refused), m_loggedIn(false), m_pinCached(false), m_recordsInLine(false) {
  boost::optional<std::string> cached;
  try {
    const std::string serial = serialNumber();
    cached = m_crypto->pinCache()->load(serial);
    if (cached) {
      bool refusedBefore = m_refused.contains(serial, *cached);
      if (!refusedBefore) {
        try {
          login(*cached);
          m_pinCached = true;
        } catch (const OpensslException& e) {
          if (e.errorCode() != kPinIncorrect) throw;
          // Kept before the entry is removed: a removal that fails leaves it in the file.
          m_refused.add(serial, *cached);
          refusedBefore = true;
        }
      }
      if (refusedBefore) m_crypto->pinCache()->remove(serial);
    } else if (pin) {
      keepPin(*pin);
    }
  } catch (...) {
    wipeOptional(cached);
    wipeOptional(pin);
    wipeText(m_pin);
    throw;
  }
  wipeOptional(cached);
  wipeOptional(pin);
}

Pkcs11Device::~Pkcs11Device() {
  if (m_loggedIn && !m_pinCached) {
    if (m_crypto->tokenLib()->logout(m_slot) == 0)
      m_loggedIn = false;
    else
      dropErrors(m_crypto->openssl());
  }
  wipeText(m_pin);
}

// Identity

PKCS11_token_st* Pkcs11Device::token() const {
  if (!m_slot->token) BOOST_THROW_EXCEPTION(DeviceNotFoundException());
  return m_slot->token;
}

std::string Pkcs11Device::model() const {
  const PKCS11_token_st* record = token();
  return record->model ? record->model : "";
}

std::string Pkcs11Device::label() const {
  const PKCS11_token_st* record = token();
  return record->label ? record->label : "";
}

std::string Pkcs11Device::serialNumber() const {
  if (!hasSerialNumber(token())) BOOST_THROW_EXCEPTION(FatalException());
  return m_slot->token->serialNumber;
}

Pkcs11DeviceBase::DeviceType Pkcs11Device::type() const {
  const std::string text = model();
  for (const ModelType& row : kModelTypes)
    if (text == row.model) return row.type;
  return UNKNOWN;
}

PKCS11_slot_st* Pkcs11Device::slot() const {
  return m_slot;
}

// Login state

bool Pkcs11Device::checkSession() const {
  return m_crypto->tokenLib()->check_session(m_slot) == 0;
}

bool Pkcs11Device::isLoggedIn() const {
  if (!m_loggedIn) return false;
  if (!checkSession()) {
    m_loggedIn = false;
    dropErrors(m_crypto->openssl());
    BOOST_THROW_EXCEPTION(InvalidSessionException());
  }
  return true;
}

void Pkcs11Device::login(const std::string& pin) {
  if (m_pinCached) return;
  m_loggedIn = false;
  if (m_crypto->tokenLib()->login(m_slot, kUser, pin.c_str()) != 0)
    BOOST_THROW_EXCEPTION(OpensslException(m_crypto->openssl()));
  m_loggedIn = true;
  keepPin(pin);
  pinTaken(std::string(), m_pin);
}

void Pkcs11Device::logout() {
  if (m_pinCached) return;
  if (m_crypto->tokenLib()->logout(m_slot) != 0) BOOST_THROW_EXCEPTION(OpensslException(m_crypto->openssl()));
  m_loggedIn = false;
}

void Pkcs11Device::recordsInLine() {
  if (m_recordsInLine) return;
  if (m_crypto->tokenLib()->refresh_caches(token()) != 0) dropErrors(m_crypto->openssl());
  m_recordsInLine = true;
}

void Pkcs11Device::updateState(bool loggedIn) {
  m_recordsInLine = false;  // a new operation: recordsInLine() checks them at their first use
  if (m_pinCached) return;
  if (!m_loggedIn && loggedIn && !m_pin.empty()) {
    try {
      login(m_pin);
    } catch (const OpensslException& e) {
      if (e.errorCode() == kPinIncorrect) BOOST_THROW_EXCEPTION(PinChangedException());
      throw;
    }
  } else if (m_loggedIn && !loggedIn) {
    logout();
  }
}

// PIN

void Pkcs11Device::keepPin(const std::string& pin) {
  if (&pin == &m_pin) return;
  wipeText(m_pin);
  m_pin = pin;
}

void Pkcs11Device::changePin(const std::string& oldPin, const std::string& newPin) {
  const TokenLibWrapper* tokenLib = m_crypto->tokenLib();
  m_loggedIn = false;
  if (tokenLib->login(m_slot, kUser, oldPin.c_str()) != 0)
    BOOST_THROW_EXCEPTION(OpensslException(m_crypto->openssl()));
  m_loggedIn = true;
  // The token library reads the token record again after the change, and a read that
  // fails (or finds no token) drops the record: take the serial number first, so that the
  // cache can follow the new PIN whatever that read gives.
  const bool hadRecord = hasSerialNumber(m_slot->token);
  const std::string serial = hadRecord ? serialNumber() : std::string();
  if (tokenLib->change_pin(m_slot, oldPin.c_str(), newPin.c_str()) != 0) {
    const OpensslException failure(m_crypto->openssl());
    // Only that read, which follows a change the token has taken, empties the record.
    // The failure is still reported, but the device and the cache hold the new PIN: an
    // automatic login with the old one would spend one of the token's tries.
    if (hadRecord && !hasSerialNumber(m_slot->token)) followNewPin(serial, newPin);
    BOOST_THROW_EXCEPTION(failure);
  }
  followNewPin(serial, newPin);
}

void Pkcs11Device::pinTaken(const std::string& serial, const std::string& pin) {
  if (!serial.empty())
    m_refused.remove(serial, pin);
  else if (hasSerialNumber(m_slot->token))
    m_refused.remove(serialNumber(), pin);
}

void Pkcs11Device::followNewPin(const std::string& serial, const std::string& pin) {
  keepPin(pin);
  pinTaken(serial, m_pin);
  if (m_pinCached) m_crypto->pinCache()->save(serial.empty() ? serialNumber() : serial, m_pin);
}

std::string Pkcs11Device::getPin() const {
  return m_pin;
}

void Pkcs11Device::setPin(const std::string& pin) {
  keepPin(pin);
}

void Pkcs11Device::savePin() {
  m_crypto->pinCache()->save(serialNumber(), m_pin);
  m_pinCached = true;
}

bool Pkcs11Device::removePin() {
  const bool removed = m_crypto->pinCache()->remove(serialNumber());
  if (removed) m_pinCached = false;
  return removed;
}

bool Pkcs11Device::isPinCached() const {
  return m_pinCached;
}

// Random bytes and digest

std::vector<unsigned char> Pkcs11Device::getRandom(unsigned long count) {
  // The token library takes a 32-bit count: a larger one would come back short.
  if (count > UINT_MAX) BOOST_THROW_EXCEPTION(BadParamsException());
  std::vector<unsigned char> bytes(count, 0);
  if (m_crypto->tokenLib()->generate_random(m_slot, bytes.data(), static_cast<unsigned int>(count)) != 0)
    BOOST_THROW_EXCEPTION(OpensslException(m_crypto->openssl()));
  return bytes;
}

std::vector<uint8_t> Pkcs11Device::digest(const std::string& data, bool hardwareHash) {
  const TokenLibWrapper* tokenLib = m_crypto->tokenLib();
  const OpensslWrapper* openssl = m_crypto->openssl();
  PKCS11_token_st* token = this->token();
  if (tokenLib->digest_init(token, hardwareHash ? 0 : 1) != 0) BOOST_THROW_EXCEPTION(OpensslException(openssl));
  // The token library takes 32-bit lengths: longer data goes in parts.
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t left = data.size();
  do {
    const unsigned int part = left > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(left);
    if (tokenLib->digest_update(token, bytes, part) != 0) BOOST_THROW_EXCEPTION(OpensslException(openssl));
    bytes += part;
    left -= part;
  } while (left > 0);
  std::vector<uint8_t> hash(kDigestLength, 0);
  unsigned long length = kDigestLength;
  if (tokenLib->digest_final(token, hash.data(), &length) != 0) BOOST_THROW_EXCEPTION(OpensslException(openssl));
  // A shorter answer would leave zeros that look like part of the hash.
  if (length != kDigestLength) BOOST_THROW_EXCEPTION(FatalException());
  return hash;
}
