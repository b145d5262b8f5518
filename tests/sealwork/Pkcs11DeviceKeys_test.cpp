// Device key pairs, certificates and private keys against the soft token: what reaches the
// module (its journal), certificates that the openssl tool issues for token keys, objects
// made on the token by other software, and what pkcs11-tool lists afterwards.
#include "crypto_test_support.h"

#include "cert_peer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <openssl/ec.h>
#include <openssl/pem.h>

#include "Certificate.h"
#include "Exception.h"
#include "Hex.h"
#include "OpensslException.h"
#include "OpensslPointer.h"
#include "PrivateKey.h"
#include "TokenLibImplementation.h"
#include "tokenlib_read_hook.h"

namespace {

using cryptotest::CryptoHarness;
using cryptotest::isOpensslException;
using cryptotest::thrownCode;
using vexiltest::Bytes;
using vexiltest::certPem;
using vexiltest::JournalAttr;
using vexiltest::JournalCall;
using vexiltest::runCommand;
using Options = std::map<std::string, bool>;
using Ids = std::vector<std::string>;

const std::string kPin = "12345678";
// This and the next type lie in the range PKCS #11 leaves to vendors, from 0x80000000 up, so the
// standard headers have no names for them.
const CK_ATTRIBUTE_TYPE kAttrNeedPin = 0x80002000UL;
const CK_ATTRIBUTE_TYPE kAttrNeedConfirm = 0x80002001UL;

// The overloads turn key ids, written as hex pairs joined by colons, and certificate ids, held as
// bytes, into one type for comparison.
Bytes idBytes(const std::string& keyId) { return fromHex<Bytes>(keyId); }
Bytes idBytes(const boost::container::vector<unsigned char>& id) { return Bytes(id.begin(), id.end()); }
Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
// The module receives numbers as the raw memory of a CK_ULONG, so the expected bytes are copied
// the same way, whatever the platform's size and byte order.
Bytes ulongBytes(CK_ULONG v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// A colon-hex key id as pkcs11-tool writes and takes it.
std::string plainHex(const std::string& colonHex) {
  const Bytes bytes = idBytes(colonHex);
  return vexiltest::hex(bytes);
}

// Works on its own copy, for comparisons where the order of the list is not at issue.
Ids sorted(Ids ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// With a null `der`, i2d_X509 allocates the buffer, which is freed here. A text that does not
// parse, or a failed encoding, gives an empty result, so a comparison with real data fails instead
// of crashing.
Bytes derOf(const std::string& pem) {
  OpensslPtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  OpensslPtr<X509> x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!x509) return Bytes();
  unsigned char* der = nullptr;
  const int length = i2d_X509(x509.get(), &der);
  Bytes bytes(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  return bytes;
}

// An absent attribute and one with an empty value both return empty bytes; only `present` tells
// them apart.
Bytes attrBytes(const std::vector<JournalAttr>& templ, CK_ATTRIBUTE_TYPE type, bool* present) {
  for (const JournalAttr& a : templ)
    if (a.type == type) {
      *present = true;
      return a.data;
    }
  *present = false;
  return Bytes();
}

// One token in slot 0, the crypto object over it and its device, logged in.
class DeviceKeysTest : public ::testing::Test {
 protected:
  // A derived fixture can pass its own token library here; it must outlive the harness, which is
  // given only the pointer.
  explicit DeviceKeysTest(const TokenLibWrapper* tokenLib = TokenLibWrapper::instance()) : h(tokenLib) {}

  void SetUp() override {
    // `token` is read here and not in the constructor, so a derived fixture's constructor can
    // still change the options.
    h.store.addToken(token);
    Crypto& crypto = h.start();
    ASSERT_EQ(std::vector<unsigned long>{0}, crypto.enumerateDevices());
    device = crypto.device(0, false);
    device->login(kPin);
    // Empties the journal, so that the tests count only the module calls they cause themselves.
    h.ctl()->journal_clear();
  }

  const OpensslWrapper* openssl() const { return h.crypto->openssl(); }
  std::vector<JournalCall> journal(const std::string& function) { return h.journal(function); }

  // Drops the token library's caches: the next call reads the token afresh.
  void reload() {
    device->logout();
    device->login(kPin);
  }

  // The test's own read-write session on the token. The device is logged in, so the
  // session is too.
  CK_SESSION_HANDLE rawSession() {
    // A failed expectation is recorded but does not stop the helper; the caller then goes on with
    // an invalid handle.
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    EXPECT_EQ(CKR_OK, p11()->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
    return s;
  }
  CK_FUNCTION_LIST* p11() { return h.control->p11(); }

  // A GOST key pair made on the token by other software; `id` null: no CKA_ID at all.
  // Returns the private key's handle; `withPublic` false destroys the public key again.
  CK_OBJECT_HANDLE rawKeyPair(const Bytes* id, bool withPublic = true) {
    CK_BBOOL yes = CK_TRUE;
    // The same bytes that GenerationTemplates expects for parameter set "A".
    CK_BYTE params[] = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
    CK_BYTE none = 0;
    std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, &yes, 1}, {CKA_GOSTR3410_PARAMS, params, sizeof params}};
    // An empty vector may have a null data pointer, so an empty id points at `none` with length 0.
    // That keeps a present but empty CKA_ID apart from a missing one. The const_cast is needed
    // because CK_ATTRIBUTE has no const pointer.
    if (id) pub.push_back({CKA_ID, id->empty() ? &none : const_cast<unsigned char*>(id->data()), id->size()});
    // The private key's template starts as a copy of the public one, so both keys carry the same
    // id, or both have none.
    std::vector<CK_ATTRIBUTE> priv = pub;
    priv.push_back({CKA_PRIVATE, &yes, 1});
    CK_MECHANISM mechanism = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pubKey = CK_INVALID_HANDLE, privKey = CK_INVALID_HANDLE;
    const CK_SESSION_HANDLE s = rawSession();
    EXPECT_EQ(CKR_OK, p11()->C_GenerateKeyPair(s, &mechanism, pub.data(), pub.size(), priv.data(), priv.size(),
                                                &pubKey, &privKey));
    if (!withPublic) {
      EXPECT_EQ(CKR_OK, p11()->C_DestroyObject(s, pubKey));
    }
    // The keys are token objects, so they outlive the session that made them.
    p11()->C_CloseSession(s);
    return privKey;
  }

  // A certificate object made on the token by other software, with a category unless
  // `category` is null.
  void rawCertificate(const Bytes& der, const CK_ULONG* category) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE subject[] = {0x30, 0x00};
    // Holds a copy so that the template can point at a local variable. Without a category the 0 is
    // not sent, because the attribute is not added at all.
    CK_ULONG cat = category ? *category : 0;
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                   {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                                   {CKA_TOKEN, &yes, 1},
                                   {CKA_SUBJECT, subject, sizeof subject},
                                   {CKA_VALUE, const_cast<unsigned char*>(der.data()), der.size()}};
    if (category) t.push_back({CKA_CERTIFICATE_CATEGORY, &cat, sizeof cat});
    const CK_SESSION_HANDLE s = rawSession();
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    EXPECT_EQ(CKR_OK, p11()->C_CreateObject(s, t.data(), t.size(), &object));
    p11()->C_CloseSession(s);
  }

  // An attribute of a token object as the module holds it; empty when it has none.
  Bytes rawAttr(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    // A value longer than 512 bytes makes the call fail, and the result is then empty as for a
    // missing attribute.
    Bytes buffer(512);
    CK_ATTRIBUTE a = {type, buffer.data(), buffer.size()};
    const CK_SESSION_HANDLE s = rawSession();
    const CK_RV rv = p11()->C_GetAttributeValue(s, object, &a, 1);
    p11()->C_CloseSession(s);
    if (rv != CKR_OK) return Bytes();
    // On success the module has set the real length, to which the buffer is cut.
    buffer.resize(a.ulValueLen);
    return buffer;
  }

  // A user certificate in PEM for the device's key, issued by an authority of the openssl
  // tool (which needs the GOST engine); empty when it cannot be had.
  std::string userCertificateFor(const std::string& keyId) {
    vexiltest::OpensslTool tool;
    vexiltest::OpensslToolCa ca(tool);
    return ca.issueForKey(vexiltest::publicKeyPem(device->key(keyId)->getEvpPkey()), "User");
  }

  vexiltest::TokenOptions token;
  CryptoHarness h;
  Pkcs11DeviceBase* device = nullptr;
};

TEST_F(DeviceKeysTest, GeneratedPairsAreListedFoundAndDeleted) {
  const std::string first = device->generateKeyPair("A", "batch", {});
  const std::string second = device->generateKeyPair("XB", "", {});
  const std::string third = device->generateKeyPair("B", "batch", {});
  for (const std::string& id : {first, second, third}) {
    // 20 bytes are 40 hex digits and 19 colons, 59 characters.
    EXPECT_EQ(59u, id.size());
    EXPECT_EQ(20u, idBytes(id).size());
  }
  EXPECT_EQ(3u, std::set<std::string>({first, second, third}).size());

  // Listed at once, newest first, public keys never.
  EXPECT_EQ((Ids{third, second, first}), device->enumerateKeys(""));
  // The empty marker above lists every key. Any other marker must match as a whole, so a different
  // case, a prefix or a trailing space finds nothing.
  EXPECT_EQ((Ids{third, first}), device->enumerateKeys("batch"));
  for (const char* other : {"Batch", "batc", "batch "}) {
    SCOPED_TRACE(other);
    EXPECT_TRUE(device->enumerateKeys(other).empty());
  }

  // Found by its id, on the parameter set it was made on.
  const boost::shared_ptr<PrivateKeyBase> key = device->key(second);
  EXPECT_EQ(second, key->getId());
  // Borrowed from the EVP_PKEY, so it is not freed here.
  const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(key->getEvpPkey()));
  ASSERT_NE(nullptr, ec);
  EXPECT_EQ(NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet, EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)));

  // Deleting removes both keys of the pair.
  device->deleteKeyPair(second);
  const std::vector<JournalCall> destroyed = journal("C_DestroyObject");
  ASSERT_EQ(2u, destroyed.size());
  for (const JournalCall& c : destroyed) EXPECT_EQ(CKR_OK, c.rv);
  EXPECT_EQ((Ids{third, first}), device->enumerateKeys(""));
  // 109 is the code for a key that is not found. It comes at once, without a reload, so the
  // deletion has also reached the cache.
  EXPECT_EQ(109, thrownCode([&] { device->key(second); }));
  EXPECT_EQ(109, thrownCode([&] { device->deleteKeyPair(second); }));

  // The markers are the token's: they are read back once the cache is filled again.
  reload();
  EXPECT_EQ(sorted({third, first}), sorted(device->enumerateKeys("batch")));
  EXPECT_EQ(2u, device->enumerateKeys("").size());
}

TEST_F(DeviceKeysTest, GenerationTemplates) {
  struct Case {
    const char* paramSet;
    // An option set to false, or one with an unknown name such as "other", has the same effect as
    // leaving it out.
    Options options;
    std::string marker;
    unsigned char oid7, oid8;  // the last two bytes of the parameter set's DER identifier
    bool needPin, needConfirm;
  } cases[] = {
      {"A", {}, "", 0x23, 0x01, false, false},
      {"B", {{"needPin", true}}, "m", 0x23, 0x02, true, false},
      {"C", {{"needConfirm", true}}, "", 0x23, 0x03, false, true},
      {"XA", {{"needPin", true}, {"needConfirm", true}}, "метка", 0x24, 0x00, true, true},
      {"XB", {{"needPin", false}, {"needConfirm", false}, {"other", true}}, "", 0x24, 0x01, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paramSet);
    // Each row looks at the calls of its own generation only.
    h.ctl()->journal_clear();
    const Bytes id = idBytes(device->generateKeyPair(c.paramSet, c.marker, c.options));

    const std::vector<JournalCall> generated = journal("C_GenerateKeyPair");
    ASSERT_EQ(1u, generated.size());
    const JournalCall& g = generated[0];
    EXPECT_EQ(CKM_GOSTR3410_KEY_PAIR_GEN, g.mechanism);
    const Bytes oid = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, c.oid7, c.oid8};
    bool present = false;
    // `templ` is the public key's template and `templ2` the private key's. Both must carry the
    // same parameter set and id, since the id is what ties the pair together.
    for (const std::vector<JournalAttr>* templ : {&g.templ, &g.templ2}) {
      EXPECT_EQ(vexiltest::hex(oid), vexiltest::hex(attrBytes(*templ, CKA_GOSTR3410_PARAMS, &present)));
      EXPECT_EQ(vexiltest::hex(id), vexiltest::hex(attrBytes(*templ, CKA_ID, &present)));
      attrBytes(*templ, CKA_LABEL, &present);
      EXPECT_FALSE(present) << "no label is given";
    }
    // The flag attributes go on the private key only, and only when asked for.
    attrBytes(g.templ, kAttrNeedPin, &present);
    EXPECT_FALSE(present);
    attrBytes(g.templ, kAttrNeedConfirm, &present);
    EXPECT_FALSE(present);
    // Without the option the expected bytes are empty, which an attribute with an empty value
    // would match too; the check of `present` after it rules that out.
    EXPECT_EQ(c.needPin ? Bytes{1} : Bytes(), attrBytes(g.templ2, kAttrNeedPin, &present));
    EXPECT_EQ(c.needPin, present);
    EXPECT_EQ(c.needConfirm ? Bytes{1} : Bytes(), attrBytes(g.templ2, kAttrNeedConfirm, &present));
    EXPECT_EQ(c.needConfirm, present);

    // The marker: its bytes and a NUL in the private key's CKA_SUBJECT.
    const std::vector<JournalCall> set = journal("C_SetAttributeValue");
    if (c.marker.empty()) {
      // Without a marker no attribute is written after the generation.
      EXPECT_TRUE(set.empty());
      continue;
    }
    ASSERT_EQ(1u, set.size());
    ASSERT_EQ(1u, set[0].templ.size());
    EXPECT_EQ(CKA_SUBJECT, set[0].templ[0].type);
    Bytes marker = textBytes(c.marker);
    // The marker "m" is stored as two bytes, the letter and a 0. The terminator is not part of the
    // marker when keys are listed by it, as the last check of the loop shows.
    marker.push_back(0);
    EXPECT_EQ(vexiltest::hex(marker), vexiltest::hex(set[0].templ[0].data));
    EXPECT_EQ(ulongBytes(CKO_PRIVATE_KEY), rawAttr(set[0].object, CKA_CLASS));
    EXPECT_EQ(marker, rawAttr(set[0].object, CKA_SUBJECT));
    EXPECT_EQ(Ids{toHex(id.begin(), id.end())}, device->enumerateKeys(c.marker));
  }
}

TEST_F(DeviceKeysTest, ParameterSetNamesMatchExactly) {
  // Near misses of the valid names: another case, stray spaces, a longer name and a dotted
  // identifier. Names are neither trimmed nor folded, and each of these gives code 2.
  for (const char* name : {"a", "xa", " A", "A ", "", "D", "CryptoPro-A", "1.2.643.2.2.35.1"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(2, thrownCode([&] { device->generateKeyPair(name, "", {}); }));
  }
  // Refused before the token is touched.
  EXPECT_TRUE(h.control->journal().empty());
}

TEST_F(DeviceKeysTest, KeyIdsOfOtherSoftware) {
  const std::string ours = device->generateKeyPair("A", "", {});
  // Three pairs the device would not make itself: one with a short id, one with an empty id and
  // one with no id. The reload below is needed because they were created behind the cache's back.
  const Bytes shortId = {0x0a, 0x1b}, emptyId;
  rawKeyPair(&shortId);
  rawKeyPair(&emptyId);
  rawKeyPair(nullptr);
  reload();

  // A key without CKA_ID is never listed; an empty CKA_ID is listed as the empty key id,
  // which the token library finds no key by.
  EXPECT_EQ(sorted({"", "0a:1b", ours}), sorted(device->enumerateKeys("")));
  // Ids are compared as bytes, so upper case finds the key, and the id comes back in lower case.
  EXPECT_EQ("0a:1b", device->key("0A:1B")->getId());
  EXPECT_EQ(109, thrownCode([&] { device->key(""); }));
  // The whole id must match: neither a longer id with the same start nor a prefix finds 0a:1b.
  EXPECT_EQ(109, thrownCode([&] { device->key("0a:1b:00"); }));
  EXPECT_EQ(109, thrownCode([&] { device->key("0a"); }));
  for (const char* malformed : {"0a1b", "0a:1", "0a-1b", "zz"}) {
    SCOPED_TRACE(malformed);
    std::string comment;
    // A text that cannot be decoded is refused with code 2, unlike a well-formed id that matches
    // no key, which gives 109.
    EXPECT_EQ(2, thrownCode([&] { device->key(malformed); }, &comment));
    EXPECT_EQ("Cant decode hex string", comment);
    EXPECT_EQ(2, thrownCode([&] { device->deleteKeyPair(malformed); }));
  }
  EXPECT_TRUE(journal("C_DestroyObject").empty());
}

TEST_F(DeviceKeysTest, TokenFailuresAreOpensslExceptions) {
  const std::string kept = device->generateKeyPair("A", "", {});
  // Two pairs with the same id can only be made past the device, which draws a new id for each
  // pair.
  const Bytes twin = {0x77, 0x77};
  rawKeyPair(&twin);
  rawKeyPair(&twin);
  reload();
  device->enumerateKeys("");

  struct Case {
    const char* name;
    const char* function;  // the module call that fails
    std::function<void()> call;
    // 1 when the module call fails; 110 when the id fits more than one pair, in which case neither
    // is deleted.
    int code;
    const char* stillCalled;  // a module function the failure must not reach, or null
  } cases[] = {
      {"random", "C_GenerateRandom", [&] { device->generateKeyPair("A", "m", {}); }, 1, "C_GenerateKeyPair"},
      {"generation", "C_GenerateKeyPair", [&] { device->generateKeyPair("A", "m", {}); }, 1, "C_SetAttributeValue"},
      {"deletion", "C_DestroyObject", [&] { device->deleteKeyPair(kept); }, 1, nullptr},
      {"two pairs with one id", nullptr, [&] { device->deleteKeyPair("77:77"); }, 110, "C_DestroyObject"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.ctl()->journal_clear();
    if (c.function) h.ctl()->inject_fault(c.function, 1, 1, CKR_DEVICE_ERROR);
    int code = 0;
    try {
      c.call();
    } catch (const OpensslException& e) {
      code = e.errorCode();
    }
    // A fault that the call did not use up must not reach the next row.
    h.ctl()->clear_faults();
    EXPECT_EQ(c.code, code);
    if (c.stillCalled) {
      EXPECT_TRUE(journal(c.stillCalled).empty());
    }
  }
  // The failed calls changed nothing: no new pair is listed, and the pair whose deletion failed is
  // still there.
  EXPECT_EQ(sorted({kept, "77:77", "77:77"}), sorted(device->enumerateKeys("")));

  // A marker the token refuses: the new pair stays, without it.
  h.ctl()->inject_fault("C_SetAttributeValue", 1, 1, CKR_DEVICE_ERROR);
  EXPECT_TRUE(isOpensslException([&] { device->generateKeyPair("C", "refused", {}); }));
  // The kept pair, the two with one id and the new one make 4.
  EXPECT_EQ(4u, device->enumerateKeys("").size());
  EXPECT_TRUE(device->enumerateKeys("refused").empty());

  // A key cache that cannot be filled.
  h.ctl()->inject_fault("C_FindObjectsInit", 1, 0, CKR_DEVICE_ERROR);
  reload();
  for (const std::function<void()>& call : std::vector<std::function<void()>>{
           [&] { device->enumerateKeys(""); }, [&] { device->key(kept); }, [&] { device->deleteKeyPair(kept); },
           [&] { device->generateKeyPair("A", "", {}); }}) {
    EXPECT_TRUE(isOpensslException(call));
  }
  h.ctl()->clear_faults();
}

// A token whose random generator repeats itself.
class RepeatingRandom : public TokenLibImplementation {
 public:
  // Fills the buffer with one byte value and reports success with 0, so every id drawn through it
  // is the same.
  int generate_random(PKCS11_slot_st*, unsigned char* buffer, unsigned int length) const override {
    std::memset(buffer, 0x5a, length);
    return 0;
  }
};
// A global object, so that it outlives every fixture that holds a pointer to it.
const RepeatingRandom gRepeatingRandom;

class RepeatingRandomTest : public DeviceKeysTest {
 protected:
  RepeatingRandomTest() : DeviceKeysTest(&gRepeatingRandom) {}
};

TEST_F(RepeatingRandomTest, AClashingIdIsNotRetried) {
  const std::string first = device->generateKeyPair("A", "", {});
  const Bytes repeated(20, 0x5a);
  EXPECT_EQ(toHex(repeated.begin(), repeated.end()), first);

  h.ctl()->journal_clear();
  std::string comment;
  // Another draw would give the same bytes again. The clash ends the call with code 12 before the
  // module is asked for a key.
  EXPECT_EQ(12, thrownCode([&] { device->generateKeyPair("A", "", {}); }, &comment));
  EXPECT_EQ("Failed to generate random key ID", comment);
  // A certificate of category 2 needs a new id as well, and that id is checked against the ids of
  // the keys: the only object it can clash with here is the first pair.
  Certificate ca(openssl(), certPem("ca"), 2);
  EXPECT_EQ(12, thrownCode([&] { device->importCertificate(ca); }));
  EXPECT_TRUE(journal("C_GenerateKeyPair").empty());
  EXPECT_TRUE(journal("C_CreateObject").empty());
  EXPECT_EQ(Ids{first}, device->enumerateKeys(""));
}

TEST_F(DeviceKeysTest, PrivateKeyLabel) {
  const std::string id = device->generateKeyPair("A", "", {});
  boost::shared_ptr<PrivateKeyBase> key = device->key(id);
  EXPECT_EQ("", key->getLabel());

  const std::string label = "Подпись 2024";
  key->setLabel(label);
  EXPECT_EQ(label, key->getLabel());
  const std::vector<JournalCall> set = journal("C_SetAttributeValue");
  ASSERT_EQ(1u, set.size());
  ASSERT_EQ(1u, set[0].templ.size());
  EXPECT_EQ(CKA_LABEL, set[0].templ[0].type);
  // The label is written with a terminating 0, which getLabel leaves out again.
  Bytes written = textBytes(label);
  written.push_back(0);
  EXPECT_EQ(written, set[0].templ[0].data);
  EXPECT_EQ(ulongBytes(CKO_PRIVATE_KEY), rawAttr(set[0].object, CKA_CLASS));

  // The cache's record changed, not only the object: a new key object reads it too,
  // and so does a cache filled from the token again.
  EXPECT_EQ(label, device->key(id)->getLabel());
  reload();
  key = device->key(id);
  EXPECT_EQ(label, key->getLabel());

  h.ctl()->inject_fault("C_SetAttributeValue", 1, 1, CKR_DEVICE_ERROR);
  try {
    key->setLabel("refused");
    ADD_FAILURE() << "no exception";
  } catch (const OpensslException& e) {
    // BOOST_THROW_EXCEPTION attaches the file, function and line to an exception, so a missing
    // throw_line shows that a plain throw was used.
    EXPECT_EQ(nullptr, boost::get_error_info<boost::throw_line>(e)) << "thrown without a throw site";
  }
  // After a refused write the cached label is still the old one, in step with the token.
  EXPECT_EQ(label, key->getLabel());

  key->setLabel("");
  EXPECT_EQ("", key->getLabel());

  // A key object without a key record is refused by the constructor.
  EXPECT_EQ(2, thrownCode([&] {
    PrivateKey none(h.crypto.get(), nullptr);
    (void)none;
  }));
}

TEST_F(DeviceKeysTest, PrivateKeyAsOpensslKey) {
  const std::string id = device->generateKeyPair("A", "", {});
  EVP_PKEY* pkey = device->key(id)->getEvpPkey();
  ASSERT_NE(nullptr, pkey);
  EXPECT_EQ(NID_id_GostR3410_2001, EVP_PKEY_base_id(pkey));
  // Two separate key objects give the same pointer, so the EVP_PKEY belongs to the record and
  // callers must not free it.
  EXPECT_EQ(pkey, device->key(id)->getEvpPkey()) << "kept in the key record";

  // A private key whose public key is gone cannot be made an OpenSSL key.
  const Bytes lone = {0x10, 0x0e};
  rawKeyPair(&lone, false);
  reload();
  boost::shared_ptr<PrivateKeyBase> key = device->key("10:0e");
  // The key itself is found by its id; only turning it into an OpenSSL key fails.
  EXPECT_TRUE(isOpensslException([&] { key->getEvpPkey(); }));
}

class OtherMakerTest : public DeviceKeysTest {
 protected:
  // Runs before SetUp, which makes the token from these options. The manufacturer is the only
  // difference from the base fixture, so it is what decides the refusal below.
  OtherMakerTest() { token.manufacturer = "Other Co."; }
};

TEST_F(OtherMakerTest, NoKeyGeneration) {
  // Refused with code 1 without a generation call to the module.
  EXPECT_EQ(1, thrownCode([&] { device->generateKeyPair("A", "", {}); }));
  EXPECT_TRUE(journal("C_GenerateKeyPair").empty());
}

TEST_F(DeviceKeysTest, UserCertificateTakesItsKeysId) {
  if (!vexiltest::OpensslTool::hasGostEngine()) SKIP_OR_FAIL("the openssl tool with the GOST engine is not installed");
  vexiltest::OpensslTool tool;
  vexiltest::OpensslToolCa ca(tool);
  const std::string keyId = device->generateKeyPair("A", "", {});
  // Newer, so compared first: the search goes past keys that do not match.
  const std::string otherId = device->generateKeyPair("XA", "", {});
  // Only the public key leaves the token; the tool issues a certificate for it without ever having
  // the private key.
  const std::string pem = ca.issueForKey(vexiltest::publicKeyPem(device->key(keyId)->getEvpPkey()), "User");
  ASSERT_FALSE(pem.empty());

  Certificate certificate(openssl(), pem, 1);
  h.ctl()->journal_clear();
  const std::string handle = device->importCertificate(certificate);
  EXPECT_EQ(certificate.handle(), handle);
  // The import writes the id it found into the caller's certificate object, not only into the
  // stored one.
  EXPECT_EQ(idBytes(keyId), idBytes(certificate.getId()));
  EXPECT_TRUE(journal("C_GenerateRandom").empty()) << "a user certificate needs no new id";
  const std::vector<JournalCall> created = journal("C_CreateObject");
  ASSERT_EQ(1u, created.size());
  bool present = false;
  // Every certificate is stored with this fixed text as its label.
  EXPECT_EQ(textBytes("label"), attrBytes(created[0].templ, CKA_LABEL, &present));
  EXPECT_EQ(idBytes(keyId), attrBytes(created[0].templ, CKA_ID, &present));
  EXPECT_EQ(ulongBytes(1), attrBytes(created[0].templ, CKA_CERTIFICATE_CATEGORY, &present));
  EXPECT_EQ(derOf(pem), attrBytes(created[0].templ, CKA_VALUE, &present));

  // From the handle back to the certificate, and from it to its key.
  boost::shared_ptr<CertificateBase> stored = device->certificate(handle);
  EXPECT_EQ(handle, stored->handle());
  EXPECT_EQ(1u, stored->category());
  EXPECT_EQ(keyId, device->key(stored)->getId());
  EXPECT_EQ(Ids{handle}, device->enumerateCertificates(1));
  // A category that no stored certificate has gives an empty list, not an exception.
  for (unsigned long other : {0UL, 2UL, 3UL, 4UL, static_cast<unsigned long>(-1)}) {
    SCOPED_TRACE(other);
    EXPECT_TRUE(device->enumerateCertificates(other).empty());
  }
  reload();
  EXPECT_EQ(keyId, device->key(device->certificate(handle))->getId());

  // The same certificate again, whatever the category.
  for (unsigned long category : {0UL, 1UL, 2UL}) {
    // The duplicate is recognised by the certificate itself, so another category does not let it
    // in a second time; each attempt gives code 6.
    SCOPED_TRACE(category);
    Certificate again(openssl(), pem, category);
    EXPECT_EQ(6, thrownCode([&] { device->importCertificate(again); }));
  }

  // A certificate for the key compared first: the search ends there.
  Certificate second(openssl(),
                     ca.issueForKey(vexiltest::publicKeyPem(device->key(otherId)->getEvpPkey()), "Other"), 1);
  device->importCertificate(second);
  EXPECT_EQ(idBytes(otherId), idBytes(second.getId()));

  // Deleting the key pair leaves the certificate; deleting the certificate leaves keys.
  device->deleteKeyPair(keyId);
  EXPECT_EQ(109, thrownCode([&] { device->key(device->certificate(handle)); }));
  device->deleteCertificate(handle);
  EXPECT_EQ(Ids{otherId}, device->enumerateKeys(""));
  for (const std::function<void()>& call : std::vector<std::function<void()>>{
           [&] { device->certificate(handle); }, [&] { device->deleteCertificate(handle); }}) {
    // Written out instead of using thrownCode, because the handle carried inside the exception is
    // checked as well.
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const CertificateNotFoundException& e) {
      const std::string* carried = boost::get_error_info<tag_cert_handle>(e);
      ASSERT_NE(nullptr, carried);
      EXPECT_EQ(handle, *carried);
    }
  }
  EXPECT_EQ(Ids{second.handle()}, device->enumerateCertificates(1));
}

TEST_F(DeviceKeysTest, OtherCertificatesGetAFreshId) {
  // A key that fits none of the certificates below. They must get ids of their own, not this
  // key's.
  device->generateKeyPair("A", "", {});
  struct Case {
    const char* file;
    unsigned long category;
  } cases[] = {{"ca", 0}, {"s0102", 2}, {"sA2B3C4", 3}};
  std::set<Bytes> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Certificate certificate(openssl(), certPem(c.file), c.category);
    const std::string handle = device->importCertificate(certificate);
    // As long as the ids of generated keys, 20 bytes.
    EXPECT_EQ(20u, certificate.getId().size());
    ids.insert(idBytes(certificate.getId()));
    EXPECT_EQ(Ids{handle}, device->enumerateCertificates(c.category));
    boost::shared_ptr<CertificateBase> stored = device->certificate(handle);
    EXPECT_EQ(idBytes(certificate.getId()), idBytes(stored->getId()));
    // The fresh id matches no key, so the way from certificate to key ends with 109.
    EXPECT_EQ(109, thrownCode([&] { device->key(stored); }));
  }
  EXPECT_EQ(3u, ids.size());

  // A user certificate whose key is not on the token: nothing is stored. One that is on
  // the token already is refused as such before any key is looked at.
  h.ctl()->journal_clear();
  Certificate user(openssl(), certPem("full"), 1);
  // Category 1 requires a matching key on the token. Without one the import ends with 109 before
  // any object is created.
  EXPECT_EQ(109, thrownCode([&] { device->importCertificate(user); }));
  Certificate stored(openssl(), certPem("ca"), 1);
  EXPECT_EQ(6, thrownCode([&] { device->importCertificate(stored); }));
  EXPECT_TRUE(journal("C_CreateObject").empty());
  EXPECT_TRUE(device->enumerateCertificates(1).empty());
}

TEST_F(DeviceKeysTest, UnreadablePublicKeyEndsTheImport) {
  if (!vexiltest::OpensslTool::hasGostEngine()) SKIP_OR_FAIL("the openssl tool with the GOST engine is not installed");
  const std::string keyId = device->generateKeyPair("A", "", {});
  const std::string pem = userCertificateFor(keyId);
  ASSERT_FALSE(pem.empty());
  // Made later, so listed before the matching key once the cache is filled again.
  const Bytes lone = {0x10, 0x0e};
  rawKeyPair(&lone, false);
  reload();
  ASSERT_EQ("10:0e", device->enumerateKeys("")[0]);

  h.ctl()->journal_clear();
  Certificate certificate(openssl(), pem, 1);
  EXPECT_TRUE(isOpensslException([&] { device->importCertificate(certificate); }));
  EXPECT_TRUE(journal("C_CreateObject").empty());
}

// A key that another process (pkcs11-tool) deletes while the import compares the token's
// keys with the certificate's key matches nothing: the import goes on to the next key.
TEST_F(DeviceKeysTest, KeyDeletedByAnotherProcessDuringTheImport) {
  if (runCommand("command -v pkcs11-tool >/dev/null") != 0) SKIP_OR_FAIL("pkcs11-tool missing");
  if (!vexiltest::OpensslTool::hasGostEngine()) SKIP_OR_FAIL("the openssl tool with the GOST engine is not installed");
  const std::string keyId = device->generateKeyPair("A", "", {});
  const std::string pem = userCertificateFor(keyId);
  ASSERT_FALSE(pem.empty());
  // Newer, so compared first: its first read finds it gone.
  const std::string otherId = device->generateKeyPair("A", "", {});
  Certificate certificate(openssl(), pem, 1);
  {
    vexiltest::ReadHook hook(PRIVSLOT(device->slot())->ctx, 1, [&](CK_SESSION_HANDLE, CK_OBJECT_HANDLE) {
      for (const char* type : {"privkey", "pubkey"})
        vexiltest::runPkcs11Tool("--login --pin " + kPin + " --delete-object --type " + type + " --id " +
                                 plainHex(otherId));
    });
    EXPECT_EQ(certificate.handle(), device->importCertificate(certificate));
    EXPECT_TRUE(hook.ran());
  }
  EXPECT_EQ(idBytes(keyId), idBytes(certificate.getId()));
  EXPECT_EQ(keyId, device->key(device->certificate(certificate.handle()))->getId());
}

TEST_F(DeviceKeysTest, CertificatesWithoutAFitCategory) {
  // These objects are built only for their handles. The stored ones have no category and category
  // 7, yet are found by the same handles, so the category is not part of a handle.
  const std::string noCategory = Certificate(openssl(), certPem("ca"), 0).handle();
  const std::string seven = Certificate(openssl(), certPem("s0102"), 0).handle();
  const CK_ULONG seventh = 7;
  rawCertificate(derOf(certPem("ca")), nullptr);
  rawCertificate(derOf(certPem("s0102")), &seventh);
  reload();

  for (unsigned long category : {0UL, 1UL, 2UL, 3UL}) {
    SCOPED_TRACE(category);
    EXPECT_TRUE(device->enumerateCertificates(category).empty());
  }
  // Listing categories 0 to 3 passes over both certificates. Asking for 7 reaches the one that has
  // it, and its category is then refused with code 5.
  EXPECT_EQ(5, thrownCode([&] { device->enumerateCertificates(7); }));
  EXPECT_EQ(5, thrownCode([&] { device->certificate(noCategory); }));
  EXPECT_EQ(5, thrownCode([&] { device->certificate(seven); }));
  // Deleting needs no valid category, so certificates that cannot be opened can still be removed.
  // A second deletion gives 111, not found.
  device->deleteCertificate(noCategory);
  device->deleteCertificate(seven);
  EXPECT_EQ(2u, journal("C_DestroyObject").size());
  EXPECT_EQ(111, thrownCode([&] { device->deleteCertificate(noCategory); }));
}

TEST_F(DeviceKeysTest, UndecodableCertificateObjectFailsEveryCertificateCall) {
  Certificate ca(openssl(), certPem("ca"), 2);
  const std::string handle = device->importCertificate(ca);
  // Bytes that do not decode as a certificate. After the reload the certificate cache has to be
  // filled again and meets them, so even calls for the good certificate fail.
  rawCertificate(Bytes{0x30, 0x03, 0x02, 0x01, 0x00}, nullptr);
  reload();
  h.ctl()->journal_clear();

  Certificate other(openssl(), certPem("s0102"), 2);
  for (const std::function<void()>& call : std::vector<std::function<void()>>{
           [&] { device->enumerateCertificates(2); }, [&] { device->certificate(handle); },
           [&] { device->deleteCertificate(handle); }, [&] { device->importCertificate(other); }}) {
    EXPECT_TRUE(isOpensslException(call));
  }
  EXPECT_TRUE(journal("C_CreateObject").empty());
  EXPECT_TRUE(journal("C_DestroyObject").empty());
  // Keys are another cache.
  EXPECT_TRUE(device->enumerateKeys("").empty());
}

// pkcs11-tool's --list-objects, one entry per object: its kind ("Private Key Object")
// and its label and ID lines.
struct ToolObject {
  std::string kind, label, id;
  // Sorts by kind, then id, then label, so the two lists can be compared whatever order the tool
  // prints in.
  bool operator<(const ToolObject& o) const {
    return std::tie(kind, id, label) < std::tie(o.kind, o.id, o.label);
  }
  bool operator==(const ToolObject& o) const { return kind == o.kind && id == o.id && label == o.label; }
};
// Lets a failed comparison print the objects in readable form.
std::ostream& operator<<(std::ostream& out, const ToolObject& o) {
  return out << o.kind << " [" << o.label << "] " << o.id;
}

// A line that starts at the left margin and contains " Object; " opens an entry; the indented
// lines after it belong to that entry. Lines before the first object, and lines without a colon,
// are passed over.
std::vector<ToolObject> toolObjects(const std::string& listing) {
  std::vector<ToolObject> objects;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(" Object; ") != std::string::npos && line[0] != ' ') {
      objects.push_back(ToolObject{line.substr(0, line.find(';')), "", ""});
      continue;
    }
    if (objects.empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The name keeps its indent. The line "  ID:         0a1b" gives the name "  ID" and the text
    // "0a1b"; a line with nothing after the colon gives an empty text.
    const std::string name = line.substr(0, colon);
    const std::size_t start = line.find_first_not_of(' ', colon + 1);
    const std::string text = start == std::string::npos ? "" : line.substr(start);
    if (name == "  label") objects.back().label = text;
    if (name == "  ID") objects.back().id = text;
  }
  std::sort(objects.begin(), objects.end());
  return objects;
}

TEST_F(DeviceKeysTest, Pkcs11ToolListsWhatTheDeviceMade) {
  if (runCommand("command -v pkcs11-tool >/dev/null") != 0) SKIP_OR_FAIL("pkcs11-tool missing");
  if (!vexiltest::OpensslTool::hasGostEngine()) SKIP_OR_FAIL("the openssl tool with the GOST engine is not installed");
  vexiltest::OpensslTool tool;
  vexiltest::OpensslToolCa ca(tool);
  // One pair with a marker, an option and a label and one with none of them, then a user
  // certificate for the first pair and an authority certificate with an id of its own.
  const std::string labelled = device->generateKeyPair("A", "marked", {{"needPin", true}});
  device->key(labelled)->setLabel("Signing key");
  device->generateKeyPair("XB", "", {});
  Certificate user(openssl(), ca.issueForKey(vexiltest::publicKeyPem(device->key(labelled)->getEvpPkey()), "User"),
                   1);
  device->importCertificate(user);
  Certificate authority(openssl(), certPem("ca"), 2);
  device->importCertificate(authority);

  // What the device reports, in pkcs11-tool's words: a public key keeps no label.
  std::vector<ToolObject> expected;
  for (const std::string& id : device->enumerateKeys("")) {
    expected.push_back({"Private Key Object", device->key(id)->getLabel(), plainHex(id)});
    expected.push_back({"Public Key Object", "", plainHex(id)});
  }
  for (unsigned long category : {1UL, 2UL})
    for (const std::string& handle : device->enumerateCertificates(category)) {
      const boost::container::vector<unsigned char> id = device->certificate(handle)->getId();
      expected.push_back({"Certificate Object", "label", vexiltest::hex(idBytes(id))});
    }
  std::sort(expected.begin(), expected.end());
  // Two pairs give four key objects, and two certificates make six. The check keeps the comparison
  // below from passing on lists that are both too short.
  ASSERT_EQ(6u, expected.size());

  const std::string listed = vexiltest::runPkcs11Tool("--login --pin " + kPin + " --list-objects");
  EXPECT_EQ(expected, toolObjects(listed)) << listed;
}

}  // namespace
