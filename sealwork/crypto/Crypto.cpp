#include "Crypto.h"

#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "Exception.h"
#include "OpensslException.h"
#include "OpensslWrapper.h"
#include "Pkcs10Request.h"
#include "Pkcs11Device.h"
#include "TokenLibWrapper.h"
#include "pkcs11_gost.h"

namespace {

#ifdef __APPLE__
const char kModuleSuffix[] = ".dylib";
#else
const char kModuleSuffix[] = ".so";
#endif
const char kModuleName[] = "libvexilpkcs11";
const char kGostEngineId[] = "gost";
const unsigned int kAllMethods = 0xFFFF;

// OpenSSL 3 keeps what the old clean-ups (ENGINE_cleanup, OBJ_cleanup, EVP_cleanup,
// ERR_free_strings) used to reset, and reads its configuration file on first use unless
// told not to. The steps below stand in for that with OpenSSL 3's own functions, called
// directly: the wrapper keeps the old interface.

// Before anything of the crypto object initialises OpenSSL: no configuration is read,
// so that none can load "gost" as a default engine behind the crypto object's back.
void skipOpensslConfiguration() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

// ENGINE_set_default does not take over random numbers that were drawn before it.
void takeRandomNumbers(ENGINE* e) {
  RAND_set_rand_engine(e);
}

// Takes an engine out of every method table (as default and as candidate) and hands
// random numbers back to OpenSSL's own generator. Call it while holding a functional
// reference, so that the engine's finish runs later on ENGINE_finish, outside OpenSSL's
// engine lock.
void unregisterEngine(ENGINE* e) {
  ENGINE_unregister_RAND(e);
  RAND_set_rand_engine(nullptr);
  ENGINE_unregister_ciphers(e);
  ENGINE_unregister_digests(e);
  ENGINE_unregister_pkey_meths(e);
  ENGINE_unregister_pkey_asn1_meths(e);
  ENGINE_unregister_RSA(e);
  ENGINE_unregister_DSA(e);
  ENGINE_unregister_DH(e);
  ENGINE_unregister_EC(e);
}

// Takes "pkcs11_gost" out of OpenSSL's engine list, so that the next start binds a fresh
// engine object instead of finding this one finished.
void removeEngine(ENGINE* e) {
  // One that is no longer listed leaves an error; the queue may hold the reason of a
  // failed start that is about to be reported.
  ERR_set_mark();
  ENGINE_remove(e);
  ERR_pop_to_mark();
}

// The NID of a row's identifier, created when OpenSSL does not know it yet. OpenSSL 3
// already knows most of the rows (under names of its own) and refuses to create them
// again; a second crypto object in the process finds all of them.
int objectNid(const OpensslWrapper* openssl, const OpensslObject& row) {
  const int known = openssl->OBJ_txt2nid(row.oid);
  if (known != NID_undef) return known;
  return openssl->OBJ_create(row.oid, row.shortName, row.longName);
}

// Keeps the PINs carried over from one device list to the next; wipes them when it goes.
struct CarriedPins {
  std::map<std::string, std::string> pins;
  ~CarriedPins() {
    for (auto& entry : pins) wipeText(entry.second);
  }
};

}  // namespace

std::string Crypto::modulePath(const std::string& folder) {
  return folder + "/" + kModuleName + kModuleSuffix;
}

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
  skipOpensslConfiguration();
  const std::string path = modulePath(folder);

  m_openssl->ENGINE_load_builtin_engines();
  ENGINE_load_pkcs11_gost();

  m_gostEngine = m_openssl->ENGINE_by_id(kGostEngineId);
  if (!m_gostEngine) fail(kUndoAll);
  if (!m_openssl->ENGINE_init(m_gostEngine)) fail(kUndoGost);
  m_pkcs11Engine = m_openssl->ENGINE_by_id(PKCS11_GOST_ENGINE_ID);
  if (!m_pkcs11Engine) fail(kUndoGostInit);
  if (!m_openssl->ENGINE_init(m_pkcs11Engine)) fail(kUndoPkcs11);
  if (!m_openssl->ENGINE_set_default(m_pkcs11Engine, kAllMethods)) fail(kUndoPkcs11Init);
  takeRandomNumbers(m_pkcs11Engine);

  m_openssl->OPENSSL_add_all_algorithms_noconf();

  try {
    for (const OpensslObject& row : ruOpensslObjects) m_objects[objectNid(m_openssl, row)] = &row;
  } catch (const std::exception&) {
    undo(kUndoPkcs11Init);
    throw;
  }

  // OpenSSL 3 has a method of its own for this NID, which its lookups find first; it
  // converts UTF8String text the same way.
  const OpensslObject* signTool = findOpensslObjectByShortName("subjectSignTool");
  X509V3_EXT_METHOD& method = m_subjectSignToolMethod;
  method.ext_nid = m_openssl->OBJ_txt2nid(signTool->oid);
  method.ext_flags = 0;
  method.it = nullptr;
  // OpenSSL's own functions, which OpenSSL calls itself: the wrapper has no part in them.
  method.ext_new = reinterpret_cast<X509V3_EXT_NEW>(ASN1_UTF8STRING_new);
  method.ext_free = reinterpret_cast<X509V3_EXT_FREE>(ASN1_STRING_free);
  method.d2i = reinterpret_cast<X509V3_EXT_D2I>(d2i_ASN1_UTF8STRING);
  method.i2d = reinterpret_cast<X509V3_EXT_I2D>(i2d_ASN1_UTF8STRING);
  method.i2s = reinterpret_cast<X509V3_EXT_I2S>(&Crypto::i2s_ASN1_UTF8STRING);
  method.s2i = reinterpret_cast<X509V3_EXT_S2I>(&Crypto::s2i_ASN1_UTF8STRING);
  method.i2v = nullptr;
  method.v2i = nullptr;
  method.i2r = nullptr;
  method.r2i = nullptr;
  method.usr_data = nullptr;
  if (!m_openssl->X509V3_EXT_add(&method)) fail(kUndoObjects);

  m_ctx = m_tokenLib->CTX_new();
  if (!m_ctx) fail(kUndoExtensions);
  if (m_tokenLib->CTX_load(m_ctx, path.c_str()) == -1) fail(kUndoContext);
}

void Crypto::fail(UndoFrom from) {
  undo(from);
  BOOST_THROW_EXCEPTION(OpensslException(m_openssl));
}

void Crypto::undo(UndoFrom from) {
  switch (from) {
    case kUndoContext:
      m_tokenLib->CTX_free(m_ctx);
      m_ctx = nullptr;
      // fall through
    case kUndoExtensions:
      m_openssl->X509V3_EXT_cleanup();
      // fall through
    case kUndoObjects:
      m_openssl->OBJ_cleanup();
      m_objects.clear();
      // fall through
    case kUndoPkcs11Init:
      unregisterEngine(m_pkcs11Engine);
      // The default cipher engine of useHardwareEncryption(false); directly, as in unregisterEngine.
      ENGINE_unregister_ciphers(m_gostEngine);
      m_openssl->ENGINE_finish(m_pkcs11Engine);
      // fall through
    case kUndoPkcs11:
      unregisterEngine(m_pkcs11Engine);
      removeEngine(m_pkcs11Engine);
      m_openssl->ENGINE_free(m_pkcs11Engine);
      m_pkcs11Engine = nullptr;
      // fall through
    case kUndoGostInit:
      m_openssl->ENGINE_finish(m_gostEngine);
      // fall through
    case kUndoGost:
      m_openssl->ENGINE_free(m_gostEngine);
      m_gostEngine = nullptr;
      // fall through
    case kUndoAll:
      m_openssl->ENGINE_cleanup();
  }
}

Crypto::~Crypto() {
  releaseSlots();
  m_tokenLib->CTX_unload(m_ctx);
  m_tokenLib->CTX_free(m_ctx);
  m_ctx = nullptr;
  m_openssl->X509V3_EXT_cleanup();
  m_openssl->EVP_cleanup();
  m_openssl->OBJ_cleanup();
  m_openssl->ERR_free_strings();
  undo(kUndoPkcs11Init);
  // OpenSSL 1.0.1 freed its extra data and the thread's error state here; OpenSSL 3
  // frees them itself at exit, and a thread's errors are cleared by ERR_clear_error
  // (directly: the wrapper does not carry it).
  ERR_clear_error();
}

void Crypto::releaseSlots() {
  // The engine's current token points into the slot array.
  m_openssl->ENGINE_ctrl(m_pkcs11Engine, PKCS11_GOST_CMD_SET_TOKEN, 0, nullptr, nullptr);
  if (!m_slots) return;
  m_devices.clear();
  m_tokenLib->release_all_slots(m_ctx, m_slots, m_slotCount);
  m_slots = nullptr;
  m_slotCount = 0;
}

std::vector<unsigned long> Crypto::enumerateDevices() {
  CarriedPins carried;
  for (auto entry : m_devices) {
    // A slot whose token record the token library dropped (its re-read after a PIN
    // change failed) has no serial number to match the PIN by: the PIN stays behind,
    // rather than every later enumeration failing on the record that is gone.
    if (!entry.second->slot()->token) continue;
    std::string pin = entry.second->getPin();
    if (pin.empty()) continue;
    try {
      std::string& kept = carried.pins[entry.second->serialNumber()];
      wipeText(kept);
      kept = pin;
    } catch (...) {
      wipeText(pin);
      throw;
    }
    wipeText(pin);
  }

  releaseSlots();

  PKCS11_slot_st* slots = nullptr;
  unsigned int count = 0;
  if (m_tokenLib->enumerate_slots(m_ctx, &slots, &count) == -1)
    BOOST_THROW_EXCEPTION(OpensslException(m_openssl));
  m_slots = slots;
  m_slotCount = count;

  std::vector<unsigned long> ids;
  for (unsigned int i = 0; i < m_slotCount; ++i) {
    PKCS11_slot_st* slot = &m_slots[i];
    if (!slot->token) continue;
    unsigned long id = m_tokenLib->get_slotid_from_slot(slot);
    ids.push_back(id);
    boost::optional<std::string> pin;
    if (slot->token->serialNumber) {
      const auto found = carried.pins.find(slot->token->serialNumber);
      if (found != carried.pins.end()) pin = found->second;
    }
    std::unique_ptr<Pkcs11DeviceBase> device;
    try {
      device.reset(new Pkcs11Device(this, slot, pin, m_refusedPins));
    } catch (...) {
      if (pin) wipeText(*pin);
      throw;
    }
    if (pin) wipeText(*pin);
    // A second slot with the same id is deleted by the map; the first one stays.
    m_devices.insert(id, device.release());
  }
  return ids;
}

Pkcs11DeviceBase* Crypto::device(unsigned long id, bool loggedIn) {
  const auto found = m_devices.find(id);
  if (found == m_devices.end()) BOOST_THROW_EXCEPTION(DeviceNotFoundException());
  found->second->updateState(loggedIn);
  return found->second;
}

Pkcs10RequestBase* Crypto::pkcs10() const {
  return new Pkcs10Request(this);
}

const OpensslObject* Crypto::object(int nid) const {
  const auto found = m_objects.find(nid);
  if (found == m_objects.end()) BOOST_THROW_EXCEPTION(BadParamsException());
  return found->second;
}

void Crypto::useHardwareHash(bool on) {
  m_openssl->ENGINE_ctrl(m_pkcs11Engine, PKCS11_GOST_CMD_SET_SOFT_HASH, on ? 0 : 1, nullptr, nullptr);
}

void Crypto::useDevice(Pkcs11DeviceBase* device) {
  m_openssl->ENGINE_ctrl(m_pkcs11Engine, PKCS11_GOST_CMD_SET_TOKEN, 0, device->slot(), nullptr);
}

void Crypto::useHardwareEncryption(bool on) {
  if (m_openssl->ENGINE_set_default_ciphers(on ? m_pkcs11Engine : m_gostEngine) != 1)
    BOOST_THROW_EXCEPTION(OpensslException(m_openssl));
}

// The two conversions are called by OpenSSL, with no wrapper at hand: they call it directly.
char* Crypto::i2s_ASN1_UTF8STRING(const X509V3_EXT_METHOD* method, ASN1_UTF8STRING* utf8) {
  (void)method;
  if (!utf8 || !utf8->length) return nullptr;
  char* text = static_cast<char*>(OPENSSL_malloc(utf8->length + 1));
  if (!text) {
    ERR_raise(ERR_LIB_X509V3, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  std::memcpy(text, utf8->data, utf8->length);
  text[utf8->length] = '\0';
  return text;
}

ASN1_UTF8STRING* Crypto::s2i_ASN1_UTF8STRING(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx,
                                             const char* text) {
  (void)method;
  (void)ctx;
  if (!text) {
    ERR_raise(ERR_LIB_X509V3, X509V3_R_INVALID_NULL_ARGUMENT);
    return nullptr;
  }
  ASN1_UTF8STRING* utf8 = ASN1_UTF8STRING_new();
  if (!utf8 || !ASN1_STRING_set(utf8, text, static_cast<int>(std::strlen(text)))) {
    ASN1_UTF8STRING_free(utf8);
    ERR_raise(ERR_LIB_X509V3, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return utf8;
}
