// GOST R 34.10-2001 token keys as OpenSSL keys.
#include "p11_test_helpers.h"

#include <openssl/objects.h>

#include <cstdio>
#include <fstream>

namespace vexiltest {
namespace {

// Ties a name the engine understands to the NID the library works with, so both sides can be asked
// for the same curve.
struct Curve {
  const char* paramset;  // the GOST engine's name
  int nid;
};
const Curve kCurves[] = {{"0", 839}, {"A", 840}, {"B", 841}, {"C", 842}, {"XA", 843}, {"XB", 844}};

// Compares in both directions: NID to curve group, checked against a key the engine made, and DER
// object identifier back to NID.
TEST(GostCurveTest, CurvesAndOidsMatchTheEngine) {
  ASSERT_NE(nullptr, gostEngine());
  for (const auto& c : kCurves) {
    SCOPED_TRACE(c.nid);
    PkeyPtr k = engineKey(c.paramset);
    ASSERT_NE(nullptr, k);
    // Borrowed from k, so it is not freed here and is good only while k lives; the library's group
    // below belongs to the caller and is freed.
    const EC_GROUP* theirs = EC_KEY_get0_group(static_cast<const EC_KEY*>(EVP_PKEY_get0(k.get())));
    EC_GROUP* ours = pkcs11_gost_group(c.nid);
    ASSERT_NE(nullptr, ours);
    // EC_GROUP_cmp gives 0 for equal groups, 1 for different ones and -1 on error, so 0 rules out
    // both a mismatch and a failed comparison.
    EXPECT_EQ(0, EC_GROUP_cmp(theirs, ours, nullptr));
    EXPECT_EQ(c.nid, EC_GROUP_get_curve_name(ours));
    EC_GROUP_free(ours);

    unsigned char der[16];
    // i2d_ASN1_OBJECT moves the pointer it is given past the bytes written, so a second pointer is
    // passed and der still marks the start.
    unsigned char* p = der;
    int n = i2d_ASN1_OBJECT(OBJ_nid2obj(c.nid), &p);
    // Tag, length byte and seven content bytes make 9. The lookups below rely on this exact
    // length.
    ASSERT_EQ(9, n);
    EXPECT_EQ(c.nid, pkcs11_gost_params_nid(der, 9));
    // The same bytes cut to 8 must give 0, so a match needs the full length and not just an
    // agreeing start.
    EXPECT_EQ(0, pkcs11_gost_params_nid(der, 8));
  }
  // OpenSSL knows this curve, but it is not a GOST set, so the builder has to refuse it instead of
  // passing the NID on.
  EXPECT_EQ(nullptr, pkcs11_gost_group(NID_X9_62_prime256v1));
}

class GostKeyTest : public P11ObjectTest {
 protected:
  // A missing engine fails the assertion here, and GoogleTest then skips the test body, so no test
  // runs half prepared.
  void SetUp() override {
    ASSERT_NE(nullptr, gostEngine());
    P11ObjectTest::SetUp();
  }
  // Login comes before the lookup because private keys are out of sight without it. EXPECT is used
  // since ASSERT cannot return from a function with a result; the callers check the returned
  // pointer for null.
  PKCS11_KEY* keyById(unsigned char id) {
    enumerate();
    EXPECT_EQ(0, PKCS11_login(slot(), 0, "12345678"));
    return PKCS11_find_key_by_id(token(), &id, 1);
  }
};

// The build's reads give way to its own answer only: what the caller had on the error
// queue before stays, for a key that is built and for one that is gone.
TEST_F(GostKeyTest, CallersErrorsStay) {
  createKey(CKO_PRIVATE_KEY, {1});
  createKey(CKO_PUBLIC_KEY, {1});
  createKey(CKO_PRIVATE_KEY, {2});
  createKey(CKO_PUBLIC_KEY, {2});
  PKCS11_KEY* key = keyById(1);
  ASSERT_NE(nullptr, key);
  // A marker put on the queue before the call. Finding exactly this record afterwards shows that a
  // successful build neither clears the queue nor adds to it.
  ERR_raise(ERR_LIB_SYS, 5);
  EXPECT_NE(nullptr, PKCS11_get_private_key(key));
  EXPECT_EQ((Records{{"lib(2)", 5}}), drainErrors());

  key = keyById(2);
  ASSERT_NE(nullptr, key);
  // Destroys the object through the module directly, so the cached record stays and still carries
  // the handle of an object that is gone.
  ASSERT_EQ(CKR_OK, p11_->C_DestroyObject(spriv()->session, key->privatePart->object));
  ERR_raise(ERR_LIB_SYS, 5);
  EXPECT_EQ(nullptr, PKCS11_get_private_key(key));
  // Order counts: the caller's older record comes first and the library's own answer follows it.
  EXPECT_EQ((Records{{"lib(2)", 5}, rec(PKCS11_F_PKCS11_GET_KEY, PKCS11_R_KEY_NOT_FOUND)}), drainErrors());
}

TEST_F(GostKeyTest, TokenKeyAsOpenSslKey) {
  createKey(CKO_PRIVATE_KEY, {1}, "k", kParamsXchA);
  createKey(CKO_PUBLIC_KEY, {1}, "k", kParamsXchA);
  PKCS11_KEY* key = keyById(1);
  ASSERT_NE(nullptr, key);
  EVP_PKEY* pkey = PKCS11_get_private_key(key);
  ASSERT_NE(nullptr, pkey) << testing::PrintToString(drainErrors());
  // The built key is kept in key->evpKey, so a repeated call and the public key call return the
  // same pointer and not a new object.
  EXPECT_EQ(pkey, PKCS11_get_private_key(key));
  EXPECT_EQ(pkey, PKCS11_get_public_key(key));
  EXPECT_EQ(pkey, key->evpKey);
  EXPECT_EQ(NID_id_GostR3410_2001, EVP_PKEY_id(pkey));

  const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(pkey));
  ASSERT_NE(nullptr, ec);
  // 843 is the "XA" entry of kCurves, matching the kParamsXchA that both objects were created
  // with.
  EXPECT_EQ(843, EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)));
  // The OpenSSL key carries just the public point; the private number does not leave the token
  // with it.
  EXPECT_EQ(nullptr, EC_KEY_get0_private_key(ec));
  BIGNUM *x = BN_new(), *y = BN_new();
  ASSERT_EQ(1, EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x, y, nullptr));
  // Checks byte order as well as value: 1 read from 32 bytes in the wrong order would come out as
  // 256 to the power 31.
  EXPECT_TRUE(BN_is_one(x));
  char* yHex = BN_bn2hex(y);
  EXPECT_STREQ("8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14", yHex);
  OPENSSL_free(yHex);
  BN_free(x);
  BN_free(y);

  // The token link that the engine reads.
  EXPECT_GE(PKCS11_get_ec_ex_index(), 0);
  // Token and record hang on the EC_KEY as extra data, which lets code holding just the EC_KEY
  // find its way back to the token.
  EXPECT_EQ(token(), PKCS11_get_ec_key_token(ec));
  EXPECT_EQ(key, PKCS11_get_ec_key_record(ec));
  // OpenSSL copies extra data pointers on duplication unless a callback says otherwise. The copy
  // must come out without the link, or two keys would refer to the same record.
  EC_KEY* copy = EC_KEY_dup(ec);
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(nullptr, PKCS11_get_ec_key_token(copy));
  EC_KEY_free(copy);
  PkeyPtr software = engineKey("A");
  EXPECT_EQ(nullptr, PKCS11_get_ec_key_token(static_cast<const EC_KEY*>(EVP_PKEY_get0(software.get()))));
  EXPECT_TRUE(ownErrors().empty());
}

// Puts an empty value in place of every `type` attribute holding `value`, straight in
// the token file (C_CreateObject refuses empty GOST parameters, but a token may still
// hold them); the module reloads the changed file.
void emptyInTokenFile(const std::string& path, CK_ATTRIBUTE_TYPE type, const Bytes& value) {
  std::string text = fileText(path);
  ASSERT_FALSE(text.empty());
  char name[32];
  snprintf(name, sizeof name, "attr %lx ", type);
  // The line break belongs to the pattern, so a longer value that merely starts with these bytes
  // is not hit. For value {0xEE, 1} the line "attr 250 ee01" becomes "attr 250 -".
  std::string from = name + hex(value) + "\n", to = name + std::string("-\n");
  // The digest line covers the text before it, so it is cut off before the edit and made anew from
  // the edited text.
  text.erase(text.rfind("sha256 "));
  size_t n = 0;
  for (size_t at; (at = text.find(from)) != std::string::npos; ++n) text.replace(at, from.size(), to);
  // With no replacement the caller would go on testing ordinary parameters, so that counts as a
  // failure.
  ASSERT_NE(0u, n);
  unsigned char md[32];
  unsigned int mdLength = 0;
  ASSERT_EQ(1, EVP_Digest(text.data(), text.size(), md, &mdLength, EVP_sha256(), nullptr));
  text += "sha256 " + hex(md, mdLength) + "\n";
  // The temporary stream is closed at the end of this statement, so the file is complete on
  // return. Binary mode keeps the bytes equal to those digested.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST_F(GostKeyTest, KeysThatCannotBeBuilt) {
  Bytes prefix(kParamsA.begin(), kParamsA.end() - 1);
  Bytes longer = kParamsA;
  longer.push_back(0);
  Bytes unknown = kParamsA;
  // Index 8 is the last byte of the 9-byte encoding, so length and beginning still look like a
  // known set.
  unknown[8] = 9;
  struct Case {
    const char* name;
    // An empty value here means that the attribute is emptied in the token file after creation.
    Bytes params;
    bool twin;
    Bytes value;
  } cases[] = {
      {"0-byte parameters", {}, true, basePointValueA()},
      {"parameters only begin with a known set", prefix, true, basePointValueA()},
      {"known set and a byte more", longer, true, basePointValueA()},
      {"unknown set", unknown, true, basePointValueA()},
      {"no public twin", kParamsA, false, basePointValueA()},
      {"point not on the curve", kParamsA, true, Bytes(64, 1)},
  };
  // A separate id for each row keeps the key lookup and the twin search away from objects of
  // earlier rows.
  unsigned char id = 1;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    reopen();
    const Bytes stand_in = {0xEE, id};  // made with these, emptied in the file
    const Bytes& params = row.params.empty() ? stand_in : row.params;
    CK_OBJECT_HANDLE priv = createKey(CKO_PRIVATE_KEY, {id}, "k", params);
    if (row.twin) {
      create({ulongAttr(CKA_CLASS, CKO_PUBLIC_KEY), ulongAttr(CKA_KEY_TYPE, CKK_GOSTR3410), boolAttr(CKA_TOKEN, true),
              {CKA_GOSTR3410_PARAMS, params}, {CKA_VALUE, row.value}, {CKA_ID, Bytes{id}}});
    }
    if (row.params.empty()) {
      emptyInTokenFile(store_->tokenFile(0), CKA_GOSTR3410_PARAMS, stand_in);
      // A null buffer asks for the length alone. CKR_OK with length 0 shows that the module sees
      // the edit and that the attribute is present but empty, not missing.
      CK_ATTRIBUTE read = {CKA_GOSTR3410_PARAMS, nullptr, 0};
      ASSERT_EQ(CKR_OK, p11_->C_GetAttributeValue(s_, priv, &read, 1));
      ASSERT_EQ(0u, read.ulValueLen);
    }
    PKCS11_KEY* key = keyById(id);
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(nullptr, PKCS11_get_private_key(key));
    EXPECT_EQ(nullptr, key->evpKey);
    // Nothing recorded, not even OpenSSL's own errors of the build.
    EXPECT_EQ(Records{}, drainErrors());
    id++;
  }
}

TEST_F(GostKeyTest, ModuleFailuresWhileBuilding) {
  createKey(CKO_PRIVATE_KEY, {1});
  createKey(CKO_PUBLIC_KEY, {1});
  PKCS11_KEY* key = keyById(1);
  ASSERT_NE(nullptr, key);
  struct Case {
    const char* name;
    const char* function;
    // Which call of the function fails, counted from 1. The build reads the id first, the public
    // value second and the parameters third, so changing that order in the library shifts these
    // numbers.
    CK_ULONG nth;
    Recorded error;
  } cases[] = {
      {"id read", "C_GetAttributeValue", 1, rec(PKCS11_F_PKCS11_GETATTR, CKR_DEVICE_ERROR)},
      {"twin search", "C_FindObjectsInit", 1, rec(PKCS11_F_PKCS11_GOST_KEY, CKR_DEVICE_ERROR)},
      {"twin search step", "C_FindObjects", 1, rec(PKCS11_F_PKCS11_GOST_KEY, CKR_DEVICE_ERROR)},
      {"twin search end", "C_FindObjectsFinal", 1, rec(PKCS11_F_PKCS11_GOST_KEY, CKR_DEVICE_ERROR)},
      {"public value read", "C_GetAttributeValue", 2, rec(PKCS11_F_PKCS11_GOST_KEY, CKR_DEVICE_ERROR)},
      {"parameter read", "C_GetAttributeValue", 3, rec(PKCS11_F_PKCS11_GETATTR, CKR_DEVICE_ERROR)},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    fault(row.function, CKR_DEVICE_ERROR, row.nth);
    EXPECT_EQ(nullptr, PKCS11_get_private_key(key));
    EXPECT_EQ(Records{row.error}, ownErrors());
    // Cleared before the next row, so that a fault cannot reach into a later build.
    ctl_->clear_faults();
    // An injected failure of the end leaves the module's search open.
    if (std::string(row.function) == "C_FindObjectsFinal") p11_->C_FindObjectsFinal(spriv()->session);
  }
  // Nothing was kept: the next call builds the key.
  EXPECT_NE(nullptr, PKCS11_get_private_key(key));
}

}  // namespace
}  // namespace vexiltest
