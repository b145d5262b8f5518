// The crypto object: OpenSSL and engine start-up, the object identifiers and the
// subjectSignTool extension, the device list, the engine steering, and starting again
// after a crypto object is gone.
#include "crypto_test_support.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "Exception.h"
#include "OpensslException.h"
#include "TokenLibImplementation.h"

namespace {

using cryptotest::CryptoHarness;
using vexiltest::TokenOptions;

// Takes over the reference that the ENGINE_get functions hand out and frees it, so callers can
// pass their result straight in. The name is copied first. A null engine reads as "none", and
// ENGINE_free accepts null.
std::string engineId(ENGINE* e) {
  std::string id = e ? ENGINE_get_id(e) : "none";
  ENGINE_free(e);
  return id;
}

// The oldest queued error's reason text; the queue is emptied.
std::string queuedReason() {
  const unsigned long e = ERR_peek_error();
  // The text is null when OpenSSL has no string for the code; that reads as empty, as does an
  // empty queue.
  const char* text = e ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return text ? text : "";
}

TokenOptions token(long slot, const std::string& serial, const std::string& label = "Test token") {
  TokenOptions o;
  o.slot = slot;
  o.serial = serial;
  o.label = label;
  return o;
}

// The path is plain concatenation without any tidying: a trailing slash is doubled, and an empty
// folder yields a path in the root directory.
TEST(CryptoModulePath, FolderSlashNameSuffix) {
  struct Case {
    const char* folder;
    const char* path;
  } cases[] = {
      {"", "/libvexilpkcs11.so"},
      {"/opt/plugin", "/opt/plugin/libvexilpkcs11.so"},
      {"relative/dir/", "relative/dir//libvexilpkcs11.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(c.path, Crypto::modulePath(c.folder));
  }
}

// After a start the token engine must be the default for the GOST cipher, the GOST digest and
// random numbers, and the start itself must leave no error in the queue.
TEST(CryptoStart, EnginesObjectsAndNoErrorLeft) {
  CryptoHarness h;
  Crypto& crypto = h.start();
  EXPECT_EQ(0UL, ERR_peek_error());

  EXPECT_EQ(PKCS11_GOST_ENGINE_ID, engineId(ENGINE_get_cipher_engine(NID_id_Gost28147_89)));
  EXPECT_EQ(PKCS11_GOST_ENGINE_ID, engineId(ENGINE_get_digest_engine(NID_id_GostR3411_94)));
  EXPECT_EQ(PKCS11_GOST_ENGINE_ID, engineId(ENGINE_get_default_RAND()));

  // Every row under the NID its identifier has, whether OpenSSL knew it or it was created.
  std::set<int> nids;
  for (const OpensslObject& row : ruOpensslObjects) {
    SCOPED_TRACE(row.shortName);
    const int nid = OBJ_txt2nid(row.oid);
    ASSERT_NE(NID_undef, nid);
    nids.insert(nid);
    // The address is compared, not the contents: object() returns a pointer to the row of the
    // table itself.
    EXPECT_EQ(&row, crypto.object(nid));
  }
  // A set drops repeats, so 13 entries mean 13 different NIDs. Two identifiers that ended up under
  // one NID would lower the count.
  EXPECT_EQ(13u, nids.size());
  EXPECT_STREQ("KC1", crypto.object(OBJ_txt2nid("1.2.643.100.113.1"))->shortName);
  EXPECT_STREQ("kpFSS", OBJ_nid2sn(OBJ_txt2nid("1.2.643.3.141.1.2")));

  // NIDs that OpenSSL knows well are refused like the undefined one, because the lookup covers the
  // project's table only.
  for (int nid : {NID_undef, NID_commonName, NID_subject_key_identifier}) {
    SCOPED_TRACE(nid);
    EXPECT_THROW(crypto.object(nid), BadParamsException);
  }
}

// The text has Cyrillic letters and quotation marks, so a conversion that altered the encoding or
// treated quotes as syntax would show in the comparisons.
TEST(CryptoStart, SubjectSignToolTextInAndOut) {
  CryptoHarness h;
  Crypto& crypto = h.start();
  const int nid = OBJ_txt2nid("1.2.643.100.111");
  ASSERT_EQ(&ruOpensslObjects[12], crypto.object(nid));

  // Through OpenSSL's extension table, whichever method it finds for the NID.
  const std::string text = "СКЗИ \"Vexil\" 2.0";
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, text.c_str());
  ASSERT_NE(nullptr, ext);
  const ASN1_OCTET_STRING* der = X509_EXTENSION_get_data(ext);
  // d2i advances the pointer it is given, so it works on a copy and the extension's own data
  // pointer stays put.
  const unsigned char* p = der->data;
  ASN1_UTF8STRING* decoded = d2i_ASN1_UTF8STRING(nullptr, &p, der->length);
  ASSERT_NE(nullptr, decoded) << "the value is a UTF8String";
  EXPECT_EQ(text, std::string(reinterpret_cast<const char*>(decoded->data), decoded->length));
  ASN1_UTF8STRING_free(decoded);
  BIO* out = BIO_new(BIO_s_mem());
  // With flags of 0 OpenSSL fails for an extension that it has no method for, so a result of 1
  // shows that a method was found for this NID.
  ASSERT_EQ(1, X509V3_EXT_print(out, ext, 0, 0));
  char* printed = nullptr;
  const long n = BIO_get_mem_data(out, &printed);
  // The memory BIO keeps ownership of its bytes and does not end them with a NUL, so they are read
  // by length before it is freed.
  EXPECT_EQ(text, std::string(printed, n));
  BIO_free(out);
  X509_EXTENSION_free(ext);

  // The method's own conversions.
  ASN1_UTF8STRING* empty = ASN1_UTF8STRING_new();
  EXPECT_EQ(nullptr, Crypto::i2s_ASN1_UTF8STRING(nullptr, nullptr));
  // A string object without content gives null just like a null pointer, not an empty C string.
  // Callers must check before using the result.
  EXPECT_EQ(nullptr, Crypto::i2s_ASN1_UTF8STRING(nullptr, empty));
  ASN1_UTF8STRING_free(empty);
  ASN1_UTF8STRING* utf8 = Crypto::s2i_ASN1_UTF8STRING(nullptr, nullptr, text.c_str());
  ASSERT_NE(nullptr, utf8);
  EXPECT_EQ(V_ASN1_UTF8STRING, ASN1_STRING_type(utf8));
  char* back = Crypto::i2s_ASN1_UTF8STRING(nullptr, utf8);
  EXPECT_STREQ(text.c_str(), back);
  // The text was allocated with OpenSSL's allocator, so it goes back through OPENSSL_free and not
  // free or delete.
  OPENSSL_free(back);
  ASN1_UTF8STRING_free(utf8);
  EXPECT_EQ(nullptr, Crypto::s2i_ASN1_UTF8STRING(nullptr, nullptr, nullptr));
  // ERR_get_error removes the entry it returns, so the empty queue checked below means that the
  // null argument raised exactly one error.
  const unsigned long e = ERR_get_error();
  EXPECT_EQ(ERR_LIB_X509V3, ERR_GET_LIB(e));
  EXPECT_EQ(X509V3_R_INVALID_NULL_ARGUMENT, ERR_GET_REASON(e));
  EXPECT_EQ(0UL, ERR_peek_error());
}

TEST(CryptoEngine, SteeringCommands) {
  CryptoHarness h;
  h.store.addToken();
  Crypto& crypto = h.start();
  ENGINE* e = ENGINE_by_id(PKCS11_GOST_ENGINE_ID);
  ASSERT_NE(nullptr, e);
  struct Case {
    bool hardwareHash;
    long flag;
  } cases[] = {{true, 0}, {false, 1}, {true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hardwareHash);
    crypto.useHardwareHash(c.hardwareHash);
    // The engine's flag is the opposite of the argument: asking for hardware hashing gives 0,
    // declining it gives 1. The start value -1 shows whether the engine wrote an answer at all,
    // and the third row checks that the switch works in both directions.
    long flag = -1;
    ENGINE_ctrl(e, PKCS11_GOST_CMD_GET_SOFT_HASH, 0, &flag, nullptr);
    EXPECT_EQ(c.flag, flag);
  }

  ASSERT_EQ(std::vector<unsigned long>{0}, crypto.enumerateDevices());
  Pkcs11DeviceBase* device = crypto.device(0, false);
  crypto.useDevice(device);
  // The device and the engine must refer to the same slot object, so this compares addresses.
  EXPECT_EQ(device->slot(), h.currentToken());

  crypto.useHardwareEncryption(false);
  // Switching hardware encryption off hands the cipher's default to "gost", and switching it on
  // returns it to the token engine.
  EXPECT_EQ("gost", engineId(ENGINE_get_cipher_engine(NID_id_Gost28147_89)));
  crypto.useHardwareEncryption(true);
  EXPECT_EQ(PKCS11_GOST_ENGINE_ID, engineId(ENGINE_get_cipher_engine(NID_id_Gost28147_89)));
  crypto.useHardwareEncryption(false);  // the destruction takes "gost" out of the table again
  ENGINE_free(e);
}

// Slots are added as 5 and then 2 but listed as 2 and 5, so the order follows the slots and not
// the order of insertion. The labels show that each number leads to its own device. device() knows
// only what the last enumeration found, hence the exception before any token exists.
TEST(CryptoDevices, SlotOrderAndPulledOutToken) {
  CryptoHarness h;
  Crypto& crypto = h.start();
  EXPECT_TRUE(crypto.enumerateDevices().empty());
  EXPECT_THROW(crypto.device(0, false), DeviceNotFoundException);

  h.store.addToken(token(5, "SERIAL-5", "five"));
  h.store.addToken(token(2, "SERIAL-2", "two"));
  ASSERT_EQ((std::vector<unsigned long>{2, 5}), crypto.enumerateDevices());
  EXPECT_EQ("two", crypto.device(2, false)->label());
  EXPECT_EQ("five", crypto.device(5, false)->label());

  ASSERT_EQ(CKR_OK, h.ctl()->remove_token(2));
  EXPECT_EQ(std::vector<unsigned long>{5}, crypto.enumerateDevices());
  // The slot is still there without its token, but it has no device until the token is back and
  // the list is read again.
  EXPECT_THROW(crypto.device(2, false), DeviceNotFoundException);
  ASSERT_EQ(CKR_OK, h.ctl()->insert_token(2));
  EXPECT_EQ((std::vector<unsigned long>{2, 5}), crypto.enumerateDevices());
}

// A module that reports one id for every slot.
class OneIdTokenLib : public TokenLibImplementation {
 public:
  unsigned long get_slotid_from_slot(PKCS11_slot_st*) const override { return 7; }
};

// Both slots are listed, so the result contains 7 twice, but a lookup can reach only one of them:
// the device found first keeps the number.
TEST(CryptoDevices, IdReportedTwiceKeepsTheFirstDevice) {
  // Declared before the harness, so it is destroyed after it and outlives the crypto object that
  // calls it.
  OneIdTokenLib tokenLib;
  CryptoHarness h(&tokenLib);
  h.store.addToken(token(0, "SERIAL-0", "first"));
  h.store.addToken(token(1, "SERIAL-1", "second"));
  Crypto& crypto = h.start();
  EXPECT_EQ((std::vector<unsigned long>{7, 7}), crypto.enumerateDevices());
  EXPECT_EQ("first", crypto.device(7, false)->label());
}

TEST(CryptoDevices, PinCarriedOverToTheSameSerialNumberOnly) {
  CryptoHarness h;
  h.store.addToken(token(0, "SERIAL-A"));
  h.store.addToken(token(1, "SERIAL-B"));
  Crypto& crypto = h.start();
  crypto.enumerateDevices();
  // One PIN arrives through a login and the other is merely stored. Both have to survive the next
  // enumeration.
  crypto.device(0, false)->login("12345678");
  crypto.device(1, false)->setPin("87654321");

  crypto.enumerateDevices();
  Pkcs11DeviceBase* device = crypto.device(0, false);
  EXPECT_EQ("12345678", device->getPin());
  // Enumeration builds new device objects: they inherit the PIN but not the logged-in state.
  EXPECT_FALSE(device->isLoggedIn());
  EXPECT_EQ("87654321", crypto.device(1, false)->getPin());
  // The carried PIN logs in at the first lookup that asks for it.
  EXPECT_TRUE(crypto.device(0, true)->isLoggedIn());

  // Another token in slot 1.
  ASSERT_EQ(0, unlink(h.store.tokenFile(1).c_str()));
  h.store.addToken(token(1, "SERIAL-C"));
  crypto.enumerateDevices();
  // The slot number is unchanged, but the serial number differs, so the old PIN is not offered to
  // the new token. Slot 0 still holds its token and keeps its PIN.
  EXPECT_EQ("", crypto.device(1, false)->getPin());
  EXPECT_EQ("12345678", crypto.device(0, false)->getPin());
}

TEST(CryptoDevices, SlotListFailureLeavesNoDevices) {
  CryptoHarness h;
  h.store.addToken();
  Crypto& crypto = h.start();
  crypto.enumerateDevices();
  ASSERT_EQ(CKR_OK, h.ctl()->inject_fault("C_GetSlotList", 1, 1, CKR_DEVICE_ERROR));
  EXPECT_THROW(crypto.enumerateDevices(), OpensslException);
  // Slot 0 was known before the failure. The old devices are dropped and not left in place, since
  // they would refer to slots that are no longer held.
  EXPECT_THROW(crypto.device(0, false), DeviceNotFoundException);
  EXPECT_EQ(0UL, ERR_peek_error());
  // The failure is not lasting: the next enumeration finds the token again.
  EXPECT_EQ(std::vector<unsigned long>{0}, crypto.enumerateDevices());
}

// Random numbers go to the token from the start, even when something drew them before.
TEST(CryptoRandom, AnsweredByTheCurrentToken) {
  unsigned char bytes[16];
  ASSERT_EQ(1, RAND_bytes(bytes, sizeof bytes));
  CryptoHarness h;
  h.store.addToken(token(3, "SERIAL-3"));
  Crypto& crypto = h.start();
  crypto.enumerateDevices();
  crypto.useDevice(crypto.device(3, false));
  // Emptying the journal leaves out anything recorded during start-up and enumeration, so the one
  // entry found below belongs to this draw.
  h.ctl()->journal_clear();
  ASSERT_EQ(1, RAND_bytes(bytes, sizeof bytes));
  const auto calls = h.journal("C_GenerateRandom");
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(CKR_OK, calls[0].rv);
}

// The engine's current token points into the slot array: it goes with the array.
TEST(CryptoRandom, NoCurrentTokenOnceTheSlotsAreReleased) {
  CryptoHarness h;
  h.store.addToken();
  Crypto& crypto = h.start();
  unsigned char bytes[16];
  // The second round shows that a token can be made current again after its predecessor was taken
  // away.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    crypto.enumerateDevices();
    crypto.useDevice(crypto.device(0, false));
    ASSERT_NE(nullptr, h.currentToken());
    // Listing the devices again releases the old slot array, and the engine must forget its token
    // at that moment. A current token kept past this call would point into freed memory.
    crypto.enumerateDevices();
    EXPECT_EQ(nullptr, h.currentToken());
    // RAND_bytes reports failure as 0 or -1, and both are accepted. There is no silent fall-back
    // to another generator while the crypto object lives.
    EXPECT_GE(0, RAND_bytes(bytes, sizeof bytes));
    EXPECT_EQ("no current token", queuedReason());
  }
  // A token is made current once more, so that the crypto object is destroyed while the engine
  // still refers to one.
  crypto.useDevice(crypto.device(0, false));
  h.crypto.reset();
  // After the crypto object OpenSSL's own generator answers again.
  EXPECT_EQ(1, RAND_bytes(bytes, sizeof bytes));
  EXPECT_EQ("none", engineId(ENGINE_get_default_RAND()));
}

// A GOST R 34.10-2001 signature that "gost" makes, checked with the token engine's
// method for such keys (which takes the verification over from "gost").
void expectTokenEngineVerifies() {
  // A failed assertion leaves only this function, not the test that calls it; the failure is still
  // recorded.
  ENGINE* gost = ENGINE_by_id("gost");
  ENGINE* pkcs11 = ENGINE_by_id(PKCS11_GOST_ENGINE_ID);
  ASSERT_TRUE(gost && pkcs11);
  EVP_PKEY* key = nullptr;
  // Naming "gost" ties key generation to that engine instead of whichever is registered for the
  // key type.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, gost);
  ASSERT_NE(nullptr, ctx);
  ASSERT_EQ(1, EVP_PKEY_keygen_init(ctx));
  // The parameter set has to be chosen after the init call and before the key is generated.
  ASSERT_LT(0, EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A"));
  ASSERT_EQ(1, EVP_PKEY_keygen(ctx, &key));
  EVP_PKEY_CTX_free(ctx);
  const unsigned char hash[32] = {1, 2, 3};
  unsigned char signature[64];
  // Goes in as the room available and comes back as the length written, which the verification
  // then uses.
  size_t length = sizeof signature;
  ctx = EVP_PKEY_CTX_new(key, gost);
  ASSERT_EQ(1, EVP_PKEY_sign_init(ctx));
  ASSERT_EQ(1, EVP_PKEY_sign(ctx, signature, &length, hash, sizeof hash));
  EVP_PKEY_CTX_free(ctx);
  ctx = EVP_PKEY_CTX_new(key, pkcs11);
  ASSERT_NE(nullptr, ctx) << "the token engine has a method for GOST R 34.10-2001 keys";
  EXPECT_EQ(1, EVP_PKEY_verify_init(ctx));
  EXPECT_EQ(1, EVP_PKEY_verify(ctx, signature, length, hash, sizeof hash));
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  ENGINE_free(pkcs11);
  ENGINE_free(gost);
}

// A crypto object made after one was destroyed works like the first: engines, objects,
// extension method, module, devices, token hashing and random numbers.
TEST(CryptoLifetime, MakeUseDestroyMakeAgain) {
  // What the first round produced is kept outside the loop. The harness lives inside it, so each
  // round ends with a complete shutdown before the next start.
  std::vector<unsigned char> firstHash;
  std::vector<int> firstNids;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    CryptoHarness h;
    h.store.addToken();
    Crypto& crypto = h.start();
    EXPECT_EQ(0UL, ERR_peek_error());
    std::vector<int> nids;
    for (const OpensslObject& row : ruOpensslObjects) {
      // The NIDs are compared across rounds: a later start has to find the objects under the
      // numbers of the first and must not create them a second time.
      nids.push_back(OBJ_txt2nid(row.oid));
      EXPECT_EQ(&row, crypto.object(nids.back()));
    }
    ASSERT_EQ(std::vector<unsigned long>{0}, crypto.enumerateDevices());
    Pkcs11DeviceBase* device = crypto.device(0, false);
    device->login("12345678");
    crypto.useDevice(device);
    crypto.useHardwareHash(false);

    // OpenSSL's GOST R 34.11-94 runs on the token.
    h.ctl()->journal_clear();
    const EVP_MD* md = EVP_get_digestbyname("md_gost94");
    ASSERT_NE(nullptr, md);
    std::vector<unsigned char> hash(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    ASSERT_EQ(1, EVP_Digest("abc", 3, hash.data(), &length, md, nullptr));
    // The buffer has the largest size of any digest; it is cut to the real length so that whole
    // vectors can be compared.
    hash.resize(length);
    // The journal is read before device->digest() below, whose own token calls could add to the
    // count.
    EXPECT_EQ(1u, h.journal("C_DigestFinal").size());
    // The same input goes once through OpenSSL and once straight to the device, and both ways must
    // agree.
    EXPECT_EQ(device->digest("abc", false), hash);

    unsigned char bytes[8];
    EXPECT_EQ(1, RAND_bytes(bytes, sizeof bytes));
    EXPECT_EQ(1u, h.journal("C_GenerateRandom").size());
    expectTokenEngineVerifies();

    if (round == 0) {
      firstHash = hash;
      firstNids = nids;
    } else {
      EXPECT_EQ(firstHash, hash);
      EXPECT_EQ(firstNids, nids);
    }
  }
}

// Starts in a process of its own (a fresh OpenSSL); the probe's output.
std::string probe(const std::string& environment, const std::vector<std::string>& folders) {
  // The assignment stands in front of the program, so the shell sets it for the probe alone.
  // Folders are quoted and handled in the order given, all in one process.
  std::string command = environment + " " VEXIL_CRYPTO_PROBE;
  for (const std::string& folder : folders) command += " '" + folder + "'";
  std::string out;
  // Only standard output is captured, as the callers compare it word for word. The probe exits
  // with 0 even when a start fails, because it reports the failure as text.
  EXPECT_EQ(0, vexiltest::runCommand(command + " 2>/dev/null", &out)) << out;
  return out;
}

// Follows the folder in the probe's line for a start without a usable module. A missing file and a
// module lacking the vendor entry point give the same text.
const char kLoadFailed[] = "101 error:40000401:PKCS11 library:PKCS11_CTX_load:Unable to load PKCS#11 module";
// Printed after each start that succeeds.
const char kWorking[] = "engines: pkcs11_gost pkcs11_gost pkcs11_gost\nrandom: 1 1\n";

// A failed start undoes everything: a crypto object made next in the process works.
TEST(CryptoStartFailure, ModuleMissingOrWithoutVendorEntryPoint) {
  vexiltest::SoftTokenStore store;
  store.addToken();
  vexiltest::TempDir empty("nomodule"), noVendor("novendor");
  // The link sits exactly where modulePath() looks, so the module is found and the failure comes
  // from its contents.
  ASSERT_EQ(0, symlink(VEXIL_NO_VENDOR_MODULE, Crypto::modulePath(noVendor.path()).c_str()));
  const std::string good = cryptotest::moduleFolder();
  EXPECT_EQ("start " + empty.path() + ": " + kLoadFailed + "\n" +  //
                "start " + noVendor.path() + ": " + kLoadFailed + "\n" +  //
                "start " + good + ": ok\n" + kWorking,
            probe("", {empty.path(), noVendor.path(), good}));
}

TEST(CryptoStartFailure, GostEngineNotFound) {
  vexiltest::SoftTokenStore store;
  store.addToken();
  // An empty engine directory: OpenSSL searches there instead of its usual place and cannot find
  // "gost".
  vexiltest::TempDir engines("engines");
  const std::string out = probe("OPENSSL_ENGINES='" + engines.path() + "'", {cryptotest::moduleFolder()});
  // A position of 0 means that the output begins with this text. The rest of the error message is
  // deliberately left open.
  EXPECT_EQ(0u, out.find("start " + cryptotest::moduleFolder() + ": 1 error:")) << out;
  EXPECT_EQ(std::string::npos, out.find("engines:")) << out;
}

// A configuration that would make "gost" the default for everything is not read.
TEST(CryptoStart, OpensslConfigurationNotRead) {
  vexiltest::SoftTokenStore store;
  store.addToken();
  vexiltest::TempDir dir("conf");
  const std::string conf = dir.path() + "/openssl.cnf";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // probe starts.
  std::ofstream(conf) << "openssl_conf = init\n"
                         "[init]\nengines = engines\n"
                         "[engines]\ngost = gost_section\n"
                         "[gost_section]\nengine_id = gost\ndefault_algorithms = ALL\n";
  const std::string good = cryptotest::moduleFolder();
  // If the configuration were read, "gost" would take the place of pkcs11_gost in the engines
  // line. The second start in the same process checks that this also holds after a shutdown.
  EXPECT_EQ("start " + good + ": ok\n" + kWorking + "start " + good + ": ok\n" + kWorking,
            probe("OPENSSL_CONF='" + conf + "'", {good, good}));
}

}  // namespace
