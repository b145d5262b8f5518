// vexilgost against the known answers of the standards and against the OpenSSL GOST engine.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "engine_oracle.h"
#include "gost.h"
#include "test_util.h"

using namespace vexilgost;
using vexiltest::Bytes;
using vexiltest::hex;
using vexiltest::unhex;

namespace {

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The first offset where two byte strings differ (or the shorter length), for messages.
size_t first_diff(const Bytes& a, const Bytes& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
  return i;
}

// Draws from the library's own random_bytes, not from OpenSSL. A failure is recorded with EXPECT
// because gtest's ASSERT macros return void and cannot be used in a function that returns a value.
Bytes rnd(size_t n) {
  Bytes b(n);
  EXPECT_TRUE(random_bytes(b.data(), n));
  return b;
}

Bytes reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

Bytes hash_of(SboxId set, const Bytes& data) {
  Bytes out(32);
  gost94(set, data.data(), data.size(), out.data());
  return out;
}

struct CurveRow {
  const char* name;
  CurveId id;
};
const CurveRow kCurves[] = {
    {"test", CurveId::kTest},   {"CryptoPro-A", CurveId::kCryptoProA},
    {"CryptoPro-B", CurveId::kCryptoProB}, {"CryptoPro-C", CurveId::kCryptoProC},
    {"XchA", CurveId::kXchA},   {"XchB", CurveId::kXchB},
};

class EngineTest : public ::testing::Test {
 protected:
  // The check sits in SetUp because gtest does not run a test body after a skip or a fatal failure
  // there, so the bodies can call the oracle without looking for the engine again.
  void SetUp() override {
    if (oracle::engine() == nullptr) SKIP_OR_FAIL("the GOST engine is not installed");
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------

TEST(Gost94, KnownAnswers) {
  struct Case {
    const char* name;
    SboxId set;
    std::string message;
    const char* digest;
  } cases[] = {
      {"32-byte example", SboxId::kHashTest, "This is message, length=32 bytes",
       "b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa"},
      {"50-byte example", SboxId::kHashTest, "Suppose the original message has length = 50 bytes",
       "471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208"},
      // The empty message: neither row is a published digest. The published ones are
      // ce85b99c... (test set) and 981e5f3c... (CryptoPro set); md_gost94 instead hashes
      // empty input as one zero block, and the token follows the engine. The CryptoPro
      // row is md_gost94's own output ("openssl dgst -engine gost -md_gost94" of nothing);
      // the test-set row is this implementation's output, which no peer computes.
      {"empty, test set", SboxId::kHashTest, "",
       "891d358a84c6033cf17bac82d77bb5d6791695a08ffce3768d39fbcacf8b29bd"},
      {"empty, CryptoPro set", SboxId::kHashCryptoPro, "",
       "3f25bc1fbbce27ca10fb1958f319473ae7e17482c3b53ecf47a7e2de8aabe4c8"},
      {"abc, CryptoPro set", SboxId::kHashCryptoPro, "abc",
       "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(hex(hash_of(row.set, bytes_of(row.message))), row.digest);
  }
}

TEST(Gost94, IncrementalEqualsOneShot) {
  Bytes data = rnd(1000);
  Bytes whole = hash_of(SboxId::kHashCryptoPro, data);
  // The data is 1000 bytes, 31 full blocks and 8 bytes over. Chunks of 31 and 33 shift the fill
  // level of the 32-byte block by one with each update, 32 stays aligned, and 500 spans many
  // blocks in one call.
  for (size_t chunk : {1, 7, 31, 32, 33, 500}) {
    SCOPED_TRACE(chunk);
    Gost94 h;
    for (size_t off = 0; off < data.size(); off += chunk)
      h.update(data.data() + off, std::min(chunk, data.size() - off));
    Bytes out(32);
    h.final(out.data());
    EXPECT_EQ(hex(out), hex(whole));
    // The object is reset by final and can be used again.
    h.update(data.data(), data.size());
    // State left over from the first message, such as its length, would change this second digest.
    h.final(out.data());
    EXPECT_EQ(hex(out), hex(whole));
  }
}

TEST_F(EngineTest, Gost94MatchesEngine) {
  for (size_t len : {0, 1, 31, 32, 33, 64, 1000, 1 << 20}) {
    SCOPED_TRACE(len);
    Bytes data = rnd(len);
    EXPECT_EQ(hex(hash_of(SboxId::kHashCryptoPro, data)), hex(oracle::digest(data)));
  }
}

// ---------------------------------------------------------------------------------------

TEST(Gost2001, StandardExample) {
  // The signature example of GOST R 34.10-2001 on the test curve; numbers big-endian.
  Bytes d = reversed(unhex("7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28"));
  // A public value is X then Y, each 32 bytes little-endian, so the coordinates are reversed one
  // by one before Y is appended. Reversing the joined 64 bytes would also swap X and Y.
  Bytes pub = reversed(unhex("7F2B49E270DB6D90D8595BEC458B50C58585BA1D4E9B788F6689DBD8E56FD80B"));
  Bytes y = reversed(unhex("26F1B489D6701DD185C8413A977B3CBBAF64D1C593D26627DFFB101A87FF77DA"));
  pub.insert(pub.end(), y.begin(), y.end());
  Bytes e = reversed(unhex("2DFBC1B372D89A1188C09C52E0EEC61FCE52032AB1022E8E67ECE6672B043EE5"));
  // Unlike the key, the point and the hash, k is passed as printed, most significant byte first.
  Bytes k = unhex("77105C9B20BCD3122823C8CF6FCC7B956DE33814E95B7FE64FED924594DCEAB3");
  const std::string r = "41aa28d2f1ab148280cd9ed56feda41974053554a42767b83ad043fd39dc0493";
  const std::string s = "01456c64ba4642a1653c235a98a60249bcd6d3f746b631df928014f6c5bf9c40";

  Bytes q(64);
  ASSERT_TRUE(public_from_private(CurveId::kTest, d.data(), q.data()));
  EXPECT_EQ(hex(q), hex(pub));
  Bytes sig(64);
  ASSERT_TRUE(sign_hash_with_k(CurveId::kTest, d.data(), e.data(), k.data(), sig.data()));
  // The signature is s followed by r, both big-endian, so its hex is the two printed numbers
  // joined: s in bytes 0 to 31, r in bytes 32 to 63.
  EXPECT_EQ(hex(sig), s + r);
  EXPECT_TRUE(verify_hash(CurveId::kTest, pub.data(), e.data(), sig.data()));
  sig[10] ^= 1;
  EXPECT_FALSE(verify_hash(CurveId::kTest, pub.data(), e.data(), sig.data()));
}

TEST(Gost2001, RejectsBadValues) {
  Bytes priv(32), pub(64), hash = rnd(32), sig(64);
  ASSERT_TRUE(generate_key_pair(CurveId::kCryptoProA, priv.data(), pub.data()));
  ASSERT_TRUE(sign_hash(CurveId::kCryptoProA, priv.data(), hash.data(), sig.data()));
  EXPECT_TRUE(public_key_valid(CurveId::kCryptoProA, pub.data()));

  Bytes off_curve = pub;
  // Byte 40 is byte 8 of Y, so Y moves by 2^64 while X stays. Only Y and p - Y fit one X, so the
  // point leaves the curve. Validation, verification and key agreement each have to refuse it by
  // themselves.
  off_curve[40] ^= 1;
  EXPECT_FALSE(public_key_valid(CurveId::kCryptoProA, off_curve.data()));
  EXPECT_FALSE(verify_hash(CurveId::kCryptoProA, off_curve.data(), hash.data(), sig.data()));
  Bytes kek(32), ukm = rnd(8);
  EXPECT_FALSE(vko(CurveId::kCryptoProA, priv.data(), off_curve.data(), ukm.data(), kek.data()));
  // The same point on another curve is no key there.
  EXPECT_FALSE(public_key_valid(CurveId::kCryptoProB, pub.data()));

  // A private value must lie between 1 and the group order minus 1. Zero is below that range, and
  // 32 bytes of 0xff, which is 2^256 - 1, are above it on this curve.
  Bytes zero(32, 0), ones(32, 0xff), out(64);
  EXPECT_FALSE(public_from_private(CurveId::kCryptoProA, zero.data(), out.data()));
  EXPECT_FALSE(public_from_private(CurveId::kCryptoProA, ones.data(), out.data()));
  EXPECT_FALSE(sign_hash(CurveId::kCryptoProA, zero.data(), hash.data(), out.data()));

  Bytes zero_r = sig;
  // Bytes 32 to 63 hold r. A verifier has to insist that r and s are both above zero and below the
  // group order; here r is zero, and in the next case s is 2^256 - 1.
  std::fill(zero_r.begin() + 32, zero_r.end(), 0);
  EXPECT_FALSE(verify_hash(CurveId::kCryptoProA, pub.data(), hash.data(), zero_r.data()));
  Bytes big_s = sig;
  std::fill(big_s.begin(), big_s.begin() + 32, 0xff);
  EXPECT_FALSE(verify_hash(CurveId::kCryptoProA, pub.data(), hash.data(), big_s.data()));
  // The UKM multiplies the private key in VKO, so a zero UKM would lead to the point at infinity
  // whatever the keys are.
  Bytes zero_ukm(8, 0);
  EXPECT_FALSE(vko(CurveId::kCryptoProA, priv.data(), pub.data(), zero_ukm.data(), kek.data()));
}

TEST(Gost2001, OidLookup) {
  CurveId c;
  SboxId s;
  // DER form: tag 06, length 07, then seven content bytes, nine in all. The lookup matches the
  // whole encoding, so a cut to 8 bytes and an empty input both fail.
  const uint8_t xcha[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00};
  ASSERT_TRUE(curve_by_oid(xcha, sizeof xcha, &c));
  EXPECT_EQ(c, CurveId::kXchA);
  EXPECT_FALSE(curve_by_oid(xcha, 8, &c));
  EXPECT_FALSE(curve_by_oid(xcha, 0, &c));
  // The cipher lookup accepts cipher sets only: a curve identifier is refused here and a hash set
  // identifier below, although hash and cipher sets share the SboxId type.
  EXPECT_FALSE(cipher_params_by_oid(xcha, sizeof xcha, &s));
  const uint8_t hash_cp[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
  ASSERT_TRUE(hash_params_by_oid(hash_cp, sizeof hash_cp, &s));
  EXPECT_EQ(s, SboxId::kHashCryptoPro);
  EXPECT_FALSE(cipher_params_by_oid(hash_cp, sizeof hash_cp, &s));
  ASSERT_TRUE(cipher_params_by_oid(sbox_oid(SboxId::kCipherCryptoProD), kOidDerLength, &s));
  EXPECT_EQ(s, SboxId::kCipherCryptoProD);
}

TEST_F(EngineTest, SignaturesInteroperateOnEveryCurve) {
  for (const auto& row : kCurves) {
    SCOPED_TRACE(row.name);
    oracle::Pkey engine_key = oracle::generate(row.id);
    Bytes priv = oracle::private_value(engine_key.get());
    Bytes pub = oracle::public_value(engine_key.get());
    Bytes ours(64);
    ASSERT_TRUE(public_from_private(row.id, priv.data(), ours.data()));
    EXPECT_EQ(hex(ours), hex(pub));

    Bytes hash = rnd(32);
    Bytes sig(64);
    ASSERT_TRUE(sign_hash(row.id, priv.data(), hash.data(), sig.data()));
    EXPECT_TRUE(oracle::verify(engine_key.get(), hash, sig));
    Bytes bad = sig;
    // Byte 63 is the lowest byte of r, so this changes r by 128. The flip in esig further down
    // hits the top byte of s, so a change in either half is shown to be noticed.
    bad[63] ^= 0x80;
    EXPECT_FALSE(oracle::verify(engine_key.get(), hash, bad));

    Bytes esig = oracle::sign(engine_key.get(), hash);
    EXPECT_TRUE(verify_hash(row.id, pub.data(), hash.data(), esig.data()));
    esig[0] ^= 1;
    EXPECT_FALSE(verify_hash(row.id, pub.data(), hash.data(), esig.data()));

    // A key pair of ours, checked by the engine.
    Bytes p2(32), q2(64);
    ASSERT_TRUE(generate_key_pair(row.id, p2.data(), q2.data()));
    ASSERT_TRUE(sign_hash(row.id, p2.data(), hash.data(), sig.data()));
    oracle::Pkey holder = oracle::from_public(row.id, q2);
    EXPECT_TRUE(oracle::verify(holder.get(), hash, sig));
  }
}

TEST_F(EngineTest, VkoMatchesEngine) {
  for (const auto& row : kCurves) {
    SCOPED_TRACE(row.name);
    oracle::Pkey a = oracle::generate(row.id), b = oracle::generate(row.id);
    Bytes ukm = rnd(8);
    Bytes expected = oracle::derive(a.get(), b.get(), ukm);
    Bytes kek(32), kek2(32);
    // The agreement is symmetric: a's private with b's public value and b's private with a's
    // public value give the same key as long as both sides use the same UKM. The temporaries live
    // until the whole call has ended, so their data pointers stay valid.
    ASSERT_TRUE(vko(row.id, oracle::private_value(a.get()).data(),
                    oracle::public_value(b.get()).data(), ukm.data(), kek.data()));
    EXPECT_EQ(hex(kek), hex(expected));
    ASSERT_TRUE(vko(row.id, oracle::private_value(b.get()).data(),
                    oracle::public_value(a.get()).data(), ukm.data(), kek2.data()));
    EXPECT_EQ(hex(kek2), hex(kek));
  }
}

// ---------------------------------------------------------------------------------------

TEST(Gost89, BlockAndEcbRoundTrip) {
  Bytes key = rnd(32), data = rnd(64), enc(64), dec(64);
  Gost89 c(SboxId::kCipherCryptoProA, key.data());
  ASSERT_TRUE(gost89_ecb(c, true, data.data(), enc.data(), data.size()));
  EXPECT_NE(hex(enc), hex(data));
  ASSERT_TRUE(gost89_ecb(c, false, enc.data(), dec.data(), enc.size()));
  EXPECT_EQ(hex(dec), hex(data));
  // Blocks are 8 bytes and nothing is padded in ECB, so 12 bytes are refused.
  EXPECT_FALSE(gost89_ecb(c, true, data.data(), enc.data(), 12));
}

TEST_F(EngineTest, CfbMatchesEngine) {
  Bytes key = rnd(32), iv = rnd(8);
  // This is 5133 bytes. Key meshing changes the key after each 1024 bytes for the sets that use
  // it, so the data passes five such points, and it ends 5 bytes into a cipher block.
  Bytes plain = rnd(5 * 1024 + 13);  // past several meshing points
  for (const auto& params : oracle::cipher_param_sets()) {
    SCOPED_TRACE(params.name);
    // Our S-boxes come from the identifier, the engine's from its own name for the set.
    SboxId set;
    ASSERT_TRUE(cipher_params_by_oid(params.der.data(), params.der.size(), &set));
    EXPECT_EQ(hex(Bytes(sbox_oid(set), sbox_oid(set) + kOidDerLength)), hex(params.der));
    Bytes expected = oracle::cfb(params.engine_set, key, iv, plain, true, plain.size());
    // The cut into chunks must not show in the output. Chunks of 1 and 7 stop inside cipher
    // blocks, 1000 is a multiple of 8 but meets the meshing points in mid-chunk, and 1024 ends
    // exactly on them. Each size gets a new Gost89Cfb, because the object carries its stream
    // position from call to call.
    for (size_t chunk : {plain.size(), size_t(1), size_t(7), size_t(1000), size_t(1024)}) {
      SCOPED_TRACE(chunk);
      Bytes out(plain.size());
      Gost89Cfb enc(set, key.data(), iv.data(), true, sbox_uses_key_meshing(set));
      for (size_t off = 0; off < plain.size(); off += chunk) {
        size_t n = std::min(chunk, plain.size() - off);
        enc.update(plain.data() + off, out.data() + off, n);
      }
      EXPECT_EQ(first_diff(out, expected), expected.size());
    }
    Bytes back(plain.size());
    Gost89Cfb dec(set, key.data(), iv.data(), false, sbox_uses_key_meshing(set));
    // The first piece ends 4 bytes into the thirteenth block, so the second call has to go on with
    // the unused rest of that block's keystream.
    dec.update(expected.data(), back.data(), 100);
    dec.update(expected.data() + 100, back.data() + 100, expected.size() - 100);
    EXPECT_EQ(hex(back), hex(plain));
    // The engine decrypts what we encrypt, in pieces.
    EXPECT_EQ(hex(oracle::cfb(params.engine_set, key, iv, expected, false, 333)), hex(plain));
  }
}

TEST_F(EngineTest, MacMatchesEngine) {
  Bytes key = rnd(32);
  Bytes zero_iv(8, 0);
  Gost89 c(SboxId::kCipherCryptoProA, key.data());
  // Lengths 9, 33 and 100 end in a partial block of 1, 1 and 4 bytes, the others on a block
  // boundary, so the handling of the last block is compared as well.
  for (size_t len : {8, 9, 16, 32, 33, 100}) {
    SCOPED_TRACE(len);
    Bytes data = rnd(len);
    Bytes ours(4);
    gost89_mac(c, zero_iv.data(), data.data(), data.size(), ours.data());
    EXPECT_EQ(hex(ours), hex(oracle::mac(key, data)));
  }
}

TEST(KeyWrap, RoundTripAndTamper) {
  Bytes kek = rnd(32), ukm = rnd(8), cek = rnd(32), out(36), back(32);
  key_wrap_cryptopro(SboxId::kCipherCryptoProA, kek.data(), ukm.data(), cek.data(), out.data());
  ASSERT_TRUE(key_unwrap_cryptopro(SboxId::kCipherCryptoProA, kek.data(), ukm.data(), out.data(),
                                   back.data()));
  EXPECT_EQ(hex(back), hex(cek));
  // The diversified wrap differs from the plain one, and neither opens the other.
  Bytes plain(36);
  key_wrap_gost(SboxId::kCipherCryptoProA, kek.data(), ukm.data(), cek.data(), plain.data());
  EXPECT_NE(hex(plain), hex(out));
  // The two procedures work with different keys, since only the CryptoPro one first derives a new
  // KEK from the KEK and the UKM. The mismatch is noticed through the MAC.
  EXPECT_FALSE(key_unwrap_gost(SboxId::kCipherCryptoProA, kek.data(), ukm.data(), out.data(),
                               back.data()));
  // These are the first and last byte of the 32-byte encrypted key, then of the 4-byte MAC.
  for (size_t pos : {0, 31, 32, 35}) {
    SCOPED_TRACE(pos);
    Bytes bad = out;
    bad[pos] ^= 0x01;
    EXPECT_FALSE(key_unwrap_cryptopro(SboxId::kCipherCryptoProA, kek.data(), ukm.data(),
                                      bad.data(), back.data()));
    // A failed unwrap has to leave zeros in the output, not a wrongly decrypted key, so a caller
    // that misses the result gets no key material.
    EXPECT_EQ(hex(back), hex(Bytes(32, 0)));
  }
}

TEST_F(EngineTest, KeyTransportInteroperates) {
  for (CurveId curve : {CurveId::kCryptoProA, CurveId::kXchB}) {
    SCOPED_TRACE(oracle::curve_oid_text(curve));
    oracle::Pkey recipient = oracle::generate(curve);
    Bytes rpriv = oracle::private_value(recipient.get());
    Bytes rpub = oracle::public_value(recipient.get());
    Bytes cek = rnd(32);

    // The engine wraps; we unwrap with VKO and the CryptoPro key unwrap.
    oracle::Transport t;
    ASSERT_TRUE(oracle::parse_transport(oracle::transport_encrypt(recipient.get(), cek), &t));
    ASSERT_EQ(t.ukm.size(), 8u);
    // The parsed identifier is the bare content while sbox_oid returns full DER, so the two header
    // bytes are skipped and bytes 2 to 8 are compared.
    ASSERT_EQ(hex(t.cipher_oid), hex(Bytes(sbox_oid(SboxId::kCipherCryptoProA) + 2,
                                           sbox_oid(SboxId::kCipherCryptoProA) + 9)));
    // d2i_PUBKEY advances the pointer it is given, so it gets a separate variable.
    const unsigned char* p = t.ephemeral_spki.data();
    oracle::Pkey eph(d2i_PUBKEY(nullptr, &p, static_cast<long>(t.ephemeral_spki.size())));
    ASSERT_TRUE(eph);
    Bytes kek(32), wrapped = t.encrypted_key, got(32);
    wrapped.insert(wrapped.end(), t.mac.begin(), t.mac.end());
    ASSERT_TRUE(vko(curve, rpriv.data(), oracle::public_value(eph.get()).data(), t.ukm.data(),
                    kek.data()));
    ASSERT_TRUE(key_unwrap_cryptopro(SboxId::kCipherCryptoProA, kek.data(), t.ukm.data(),
                                     wrapped.data(), got.data()));
    EXPECT_EQ(hex(got), hex(cek));

    // We wrap under an ephemeral key; the engine unwraps.
    oracle::Pkey sender = oracle::generate(curve);
    oracle::Transport mine;
    mine.ukm = rnd(8);
    mine.cipher_oid = t.cipher_oid;
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(sender.get(), &der);
    ASSERT_GT(n, 0);
    mine.ephemeral_spki.assign(der, der + n);
    OPENSSL_free(der);
    ASSERT_TRUE(vko(curve, oracle::private_value(sender.get()).data(), rpub.data(),
                    mine.ukm.data(), kek.data()));
    Bytes out(36);
    key_wrap_cryptopro(SboxId::kCipherCryptoProA, kek.data(), mine.ukm.data(), cek.data(),
                       out.data());
    mine.encrypted_key.assign(out.begin(), out.begin() + 32);
    mine.mac.assign(out.begin() + 32, out.end());
    EXPECT_EQ(hex(oracle::transport_decrypt(recipient.get(), oracle::build_transport(mine))),
              hex(cek));
    // The engine's side answers a wrong MAC with an empty result, not with a wrong key.
    mine.mac[0] ^= 1;
    EXPECT_TRUE(oracle::transport_decrypt(recipient.get(), oracle::build_transport(mine)).empty());
  }
}

// ---------------------------------------------------------------------------------------


// The module runs where OpenSSL's random numbers come from the token itself: the library must
// never draw them, and it must leave the caller's error queue alone, also when it fails.
TEST(Safety, NoOpenSslRandomAndErrorQueueKept) {
  oracle::CountingRand rand;
  ASSERT_TRUE(rand.installed());
  ERR_clear_error();
  // The marker stands for an error the caller already had pending; the clear before it makes it
  // the only entry.
  ERR_raise_data(ERR_LIB_USER, 42, "marker");
  for (const auto& row : kCurves) {
    SCOPED_TRACE(row.name);
    Bytes priv(32), pub(64), priv2(32), pub2(64), hash(32, 7), sig(64), kek(32), ukm(8, 3);
    ASSERT_TRUE(generate_key_pair(row.id, priv.data(), pub.data()));
    ASSERT_TRUE(generate_key_pair(row.id, priv2.data(), pub2.data()));
    ASSERT_TRUE(sign_hash(row.id, priv.data(), hash.data(), sig.data()));
    ASSERT_TRUE(verify_hash(row.id, pub.data(), hash.data(), sig.data()));
    ASSERT_TRUE(vko(row.id, priv.data(), pub2.data(), ukm.data(), kek.data()));
    // Failing calls too.
    pub2[0] ^= 1;
    // A rejected point or key is where OpenSSL's curve functions would queue errors of their own,
    // so the failure paths need the check as much as the successful ones.
    EXPECT_FALSE(vko(row.id, priv.data(), pub2.data(), ukm.data(), kek.data()));
    Bytes zero(32, 0);
    EXPECT_FALSE(sign_hash(row.id, zero.data(), hash.data(), sig.data()));
  }
  EXPECT_EQ(rand.calls(), 0);
  // ERR_get_error takes the oldest entry first. The marker coming out now, and then 0 for an empty
  // queue, shows that nothing was removed and nothing was added.
  unsigned long e = ERR_get_error();
  EXPECT_EQ(ERR_GET_LIB(e), ERR_LIB_USER);
  EXPECT_EQ(ERR_GET_REASON(e), 42);
  EXPECT_EQ(ERR_get_error(), 0u);
}
