// The engine's GOST helpers: curve identifiers, big numbers, the token's
// point form, the curve table against the "gost" engine's curves, and the
// cipher-parameter encoding.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "engine_support.h"
#include "pkcs11_gost_internal.h"
#include "test_util.h"

using namespace enginetest;
using vexiltest::Bytes;
using vexiltest::hex;
using vexiltest::unhex;

namespace {

// Tests the engine's GOST helper functions on their own, mostly with tables of inputs and expected
// bytes. Curves are looked up by nid, numbers and points are turned into fixed-length buffers and
// back, and cipher parameters are encoded as DER. The curve table is also compared with the curves
// that the "gost" engine builds for keys made by the tool. Nids just outside the supported ranges
// have to be refused.
TEST(GostUtils, CurveOidByNid) {
  struct Case {
    int nid;
    const char* der;  // empty: no curve
  } cases[] = {{839, "06072A850302022300"}, {840, "06072A850302022301"}, {841, "06072A850302022302"},
               {842, "06072A850302022303"}, {843, "06072A850302022400"}, {844, "06072A850302022401"},
               {838, ""},                   {845, ""},                   {0, ""}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.nid);
    const unsigned char* oid = nullptr;
    size_t len = 0;
    int rc = GetOIDByNID_pkcs11(row.nid, &oid, &len);
    if (*row.der == '\0') {
      EXPECT_EQ(0, rc);
      continue;
    }
    ASSERT_EQ(1, rc);
    // The expected text goes through unhex and hex, so the case of its digits does not matter. In
    // the DER, 06 is the tag and 07 the length, which makes 9 bytes in all.
    EXPECT_EQ(hex(unhex(row.der)), hex(oid, len));
    // The DER names the curve OpenSSL knows by that NID.
    const unsigned char* p = oid;
    ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(len));
    ASSERT_NE(nullptr, obj);
    EXPECT_EQ(row.nid, OBJ_obj2nid(obj));
    ASN1_OBJECT_free(obj);
  }
}

TEST(GostUtils, BigNumbersFromAndToBuffers) {
  struct Case {
    const char* name;
    const char* in;
    const char* value;  // hexadecimal as BN_bn2hex writes it
  } cases[] = {{"leading zeros", "00000102", "0102"}, {"all zero", "000000", "0"}, {"empty", "", "0"},
               {"full", "FF00FF", "FF00FF"}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Bytes in = unhex(row.in);
    // Empty input has to give a number with the value zero, not null.
    BIGNUM* bn = getbnfrombuf_pkcs11(in.data(), in.size());
    ASSERT_NE(nullptr, bn);
    char* h = BN_bn2hex(bn);
    EXPECT_STREQ(row.value, h);
    OPENSSL_free(h);
    BN_free(bn);
  }
  BIGNUM* n = nullptr;
  ASSERT_NE(0, BN_hex2bn(&n, "0102"));
  unsigned char buf[4] = {9, 9, 9, 9};
  // 0x0102 needs two bytes, so the four-byte buffer gets two zeros in front, and none of the old
  // 9s may remain.
  EXPECT_EQ(1, store_bignum_pkcs11(n, buf, sizeof(buf)));
  EXPECT_EQ("00000102", hex(buf, 4));
  unsigned char small[1] = {7};
  // Two bytes do not fit into one: the call has to refuse before it writes.
  EXPECT_EQ(0, store_bignum_pkcs11(n, small, sizeof(small)));
  EXPECT_EQ(7, small[0]) << "buffer untouched";
  BN_free(n);
}

TEST(GostUtils, PointEncodingIsLittleEndianXThenY) {
  BIGNUM* x = BN_new();
  BIGNUM* y = BN_new();
  BN_set_word(x, 1);
  BN_set_word(y, 2);
  unsigned char out[64];
  ASSERT_EQ(1, encode_point_pkcs11(x, y, 32, out));
  // Each half is 32 bytes, or 64 hexadecimal digits: the lowest byte comes first, and 62 zeros
  // follow.
  std::string expected = "01" + std::string(62, '0') + "02" + std::string(62, '0');
  EXPECT_EQ(expected, hex(out, sizeof(out)));

  // A longer coordinate: bytes reversed inside each half.
  ASSERT_NE(0, BN_hex2bn(&x, "0A0B0C"));
  ASSERT_NE(0, BN_hex2bn(&y, "112233"));
  ASSERT_EQ(1, encode_point_pkcs11(x, y, 32, out));
  EXPECT_EQ("0c0b0a", hex(out, 3));
  EXPECT_EQ("332211", hex(out + 32, 3));
  BIGNUM* rx = BN_new();
  BIGNUM* ry = BN_new();
  ASSERT_EQ(1, decode_point_pkcs11(out, 32, rx, ry));
  EXPECT_EQ(0, BN_cmp(x, rx));
  EXPECT_EQ(0, BN_cmp(y, ry));
  // A coordinate longer than the order's length does not fit.
  BIGNUM* big = BN_new();
  // Bit 256 makes a number of 257 bits, which needs 33 bytes and so is one byte too long for its
  // half.
  BN_set_bit(big, 8 * 32);
  EXPECT_EQ(0, encode_point_pkcs11(big, y, 32, out));
  for (BIGNUM* b : {x, y, rx, ry, big}) BN_free(b);
}

TEST(GostUtils, CurveTableEqualsGostEngineCurves) {
  pkcs11Engine();
  vexiltest::TempDir dir("curves");
  struct Case {
    const char* paramset;
    int nid;
  } cases[] = {{"0", 839}, {"A", 840}, {"B", 841}, {"C", 842}, {"XA", 843}, {"XB", 844}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.paramset);
    // The curve as the "gost" engine's key decoder builds it.
    SoftKey soft = makeSoftKey(dir.path(), std::string("k") + row.paramset, row.paramset);
    X509* cert = readCert(soft.certPem);
    ASSERT_NE(nullptr, cert);
    // The key is borrowed from the certificate, so cert is freed only after the last use of
    // theirs. The cast relies on the "gost" engine keeping an EC_KEY in these keys.
    const EC_KEY* theirs = static_cast<const EC_KEY*>(EVP_PKEY_get0(X509_get0_pubkey(cert)));
    ASSERT_NE(nullptr, theirs);
    ASSERT_NE(nullptr, EC_KEY_get0_public_key(theirs));
    EC_KEY* ours = EC_KEY_new();
    ASSERT_EQ(1, fill_GOST2001_params_pkcs11(ours, row.nid));
    EXPECT_EQ(row.nid, EC_GROUP_get_curve_name(EC_KEY_get0_group(ours)));
    // EC_GROUP_cmp returns 0 for equal groups, 1 for different ones and -1 for an error.
    EXPECT_EQ(0, EC_GROUP_cmp(EC_KEY_get0_group(theirs), EC_KEY_get0_group(ours), nullptr));
    // The tool's public point lies on our curve.
    EXPECT_EQ(1, EC_POINT_is_on_curve(EC_KEY_get0_group(ours), EC_KEY_get0_public_key(theirs), nullptr));
    // The same 32 that the point encoding takes as the length of one coordinate.
    EXPECT_EQ(32u, order_length_pkcs11(ours));
    EC_KEY_free(ours);
    X509_free(cert);
  }
  // Clears what the loop may have left, so the error checked below can only come from the refused
  // nid.
  ERR_clear_error();
  EC_KEY* ec = EC_KEY_new();
  EXPECT_EQ(0, fill_GOST2001_params_pkcs11(ec, 838));
  EXPECT_TRUE(hasError(drainErrors(), gostErrorLib(), GOST_R_UNSUPPORTED_PARAMETER_SET, "fill_GOST2001_params_pkcs11"));
  EC_KEY_free(ec);
}

TEST(GostUtils, CipherParameterListAndEncoding) {
  struct Case {
    int nid;
    // 823 lies just below the range, and 840 is a curve: a valid nid of the wrong kind has to give
    // null as well.
    bool known;
  } cases[] = {{824, true}, {825, true}, {826, true}, {827, true}, {823, false}, {840, false}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.nid);
    const gost_cipher_info_pkcs11* info = get_encryption_params_pkcs11(OBJ_nid2obj(row.nid));
    EXPECT_EQ(row.known, info != nullptr);
    if (info != nullptr) {
      EXPECT_EQ(row.nid, info->nid);
    }
  }
  // The order of the list matters: this first entry is also the set that a transport made by the
  // engine names.
  EXPECT_EQ(824, gost_cipher_list_pkcs11[0].nid);

  // Gost28147-89-Parameters: SEQUENCE { OCTET STRING iv, OBJECT IDENTIFIER }.
  GOST_CIPHER_PARAMS* p = GOST_CIPHER_PARAMS_new();
  const unsigned char iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(1, ASN1_OCTET_STRING_set(p->iv, iv, 8));
  // The new structure already holds an object here, which is released before the pointer is
  // replaced. OBJ_nid2obj returns a shared table entry for a built-in nid, and freeing that with
  // the structure does no harm.
  ASN1_OBJECT_free(p->enc_param_set);
  p->enc_param_set = OBJ_nid2obj(824);
  unsigned char* der = nullptr;
  int len = i2d_GOST_CIPHER_PARAMS(p, &der);
  ASSERT_GT(len, 0);
  // The length 0x13 is 19: 10 bytes for the OCTET STRING with its 8-byte iv and 9 for the
  // identifier.
  EXPECT_EQ("3013" "04080102030405060708" "06072a850302021f01", hex(der, len));
  OPENSSL_free(der);
  GOST_CIPHER_PARAMS_free(p);
}

}  // namespace
