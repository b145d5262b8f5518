// KeywardCore: the frame, the login record and the device operations.
#include "KeywardCore.h"

#include <cctype>

#include "Exception.h"

namespace {

// Answers -1 for a character that is no hex digit; decimalSerial takes that as the end of the
// number.
int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The serial number text as the page shows it: read as hexadecimal (leading white space
// and "0x" skipped, up to the first character that is not a hex digit; no digit reads as
// 0), written in decimal with zeros in front to at least 10 digits. The conversion is
// exact for any number of digits rather than cut to 64 bits.
std::string decimalSerial(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  // `at` is at most text.size() here, so compare cannot throw; a text of white space alone, or
  // "0x" alone, leaves no digits and ends as ten zeros.
  if (text.compare(at, 2, "0x") == 0 || text.compare(at, 2, "0X") == 0) at += 2;

  std::vector<int> decimal;  // least significant digit first
  for (; at < text.size(); ++at) {
    int carry = hexDigitValue(text[at]);
    if (carry < 0) break;
    // Multiplies the number so far by 16 and adds the new hex digit. For "1F", '1' gives {1}; 'F'
    // then computes 1 * 16 + 15 = 31, which leaves {1} with carry 3, so the list becomes {1, 3}
    // and the result "0000000031". The carry never exceeds 15 (9 * 16 + 15 = 159), so int is wide
    // enough at any length.
    for (int& digit : decimal) {
      const int value = digit * 16 + carry;
      digit = value % 10;
      carry = value / 10;
    }
    // A carry of 10 to 15 adds two digits. Leading hex zeros add none, so the padding below counts
    // significant digits only.
    for (; carry != 0; carry /= 10) decimal.push_back(carry % 10);
  }

  const std::size_t kMinDigits = 10;
  // The size test comes first because the unsigned subtraction would wrap for more than 10 digits.
  std::string result(decimal.size() < kMinDigits ? kMinDigits - decimal.size() : 0, '0');
  for (auto digit = decimal.rbegin(); digit != decimal.rend(); ++digit) result += static_cast<char>('0' + *digit);
  return result;
}

}  // namespace

KeywardCore::KeywardCore(CryptoBase* crypto) : m_crypto(crypto) {}

// The search covers the string's whole length, not just up to the first NUL; an empty text passes.
void KeywardCore::requireText(const std::string& text, const char* what) {
  if (text.find('\0') != std::string::npos)
    BOOST_THROW_EXCEPTION(BadParamsException((std::string(what) + " holds a NUL character").c_str()));
}

void KeywardCore::requireTexts(const std::vector<std::string>& texts, const char* what) {
  for (const std::string& text : texts) requireText(text, what);
}

// isRecorded has released the record mutex before device() runs, so the handlers can call forget,
// which locks that non-recursive mutex again.
Pkcs11DeviceBase* KeywardCore::deviceById(unsigned long id) {
  try {
    return m_crypto->device(id, isRecorded(id));
  } catch (const PinChangedException&) {
    forget(id);
    throw;
  } catch (const InvalidSessionException&) {
    forget(id);
    throw;
  }
}

void KeywardCore::checkLoggedState(const Pkcs11DeviceBase* device) const {
  if (!device->isLoggedIn()) BOOST_THROW_EXCEPTION(NotLoggedInException());
}

// Presence of the key is the test; the stored value is not read.
bool KeywardCore::isRecorded(unsigned long id) const {
  std::lock_guard<std::mutex> guard(m_recordMutex);
  return m_loggedIn.count(id) != 0;
}

void KeywardCore::record(unsigned long id) {
  std::lock_guard<std::mutex> guard(m_recordMutex);
  m_loggedIn[id] = true;
}

// Erasing an absent id does nothing, so callers need not check first.
void KeywardCore::forget(unsigned long id) {
  std::lock_guard<std::mutex> guard(m_recordMutex);
  m_loggedIn.erase(id);
}

std::vector<unsigned long> KeywardCore::enumerateDevices() {
  return withLock([&] { return m_crypto->enumerateDevices(); });
}

template <>
Pkcs11DeviceBase::DeviceType KeywardCore::getDeviceInfo<Pkcs11DeviceBase::DEVICE_TYPE, Pkcs11DeviceBase::DeviceType>(
    unsigned long id) {
  return withDevice(id, kAnyLoginState, [](Pkcs11DeviceBase& device) { return device.type(); });
}

template <>
bool KeywardCore::getDeviceInfo<Pkcs11DeviceBase::IS_LOGGED_IN, bool>(unsigned long id) {
  return withDevice(id, kAnyLoginState, [](Pkcs11DeviceBase& device) { return device.isLoggedIn(); });
}

template <>
bool KeywardCore::getDeviceInfo<Pkcs11DeviceBase::IS_PIN_CACHED, bool>(unsigned long id) {
  return withDevice(id, kAnyLoginState, [](Pkcs11DeviceBase& device) { return device.isPinCached(); });
}

template <>
std::string KeywardCore::getDeviceInfo<Pkcs11DeviceBase::LABEL, std::string>(unsigned long id) {
  return withDevice(id, kAnyLoginState, [](Pkcs11DeviceBase& device) { return device.label(); });
}

template <>
std::string KeywardCore::getDeviceInfo<Pkcs11DeviceBase::MODEL, std::string>(unsigned long id) {
  return withDevice(id, kAnyLoginState, [](Pkcs11DeviceBase& device) { return device.model(); });
}

template <>
std::string KeywardCore::getDeviceInfo<Pkcs11DeviceBase::SERIAL, std::string>(unsigned long id) {
  return withDevice(id, kAnyLoginState,
                    [](Pkcs11DeviceBase& device) { return decimalSerial(device.serialNumber()); });
}

void KeywardCore::login(unsigned long id, const std::string& pin) {
  requireText(pin, "PIN");
  withDevice(id, kAnyLoginState, [&](Pkcs11DeviceBase& device) {
    device.login(pin);
    // Reached only when login returned; an exception from it skips the record.
    record(id);
  });
}

void KeywardCore::logout(unsigned long id) {
  // Waits for a running framed operation, so the record does not lose id in the middle of another
  // thread's work.
  withLock([&] { forget(id); });
}

void KeywardCore::changePin(unsigned long id, const std::string& oldPin, const std::string& newPin) {
  requireText(oldPin, "old PIN");
  requireText(newPin, "new PIN");
  withDevice(id, kAnyLoginState, [&](Pkcs11DeviceBase& device) { device.changePin(oldPin, newPin); });
}

void KeywardCore::savePin(unsigned long id) {
  withDevice(id, kNeedsLogin, [](Pkcs11DeviceBase& device) { device.savePin(); });
}

bool KeywardCore::removePin(unsigned long id) {
  return withDevice(id, kAnyLoginState, [&](Pkcs11DeviceBase& device) {
    const bool removed = device.removePin();
    // Without this, the next lookup would still pass id as logged in.
    if (removed) forget(id);
    return removed;
  });
}

// Answers from the record without asking the token: after a lost session it stays true until a
// device lookup reports the loss and erases id.
bool KeywardCore::deviceState(unsigned long id) const { return isRecorded(id); }
