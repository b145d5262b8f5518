/*
 * Runs GOST operations through OpenSSL's "gost" engine on plain byte strings: key generation,
 * digest, signature, key agreement, CFB encryption, MAC and key transport. The cryptographic calls
 * share one engine handle, made on first use, and generate() supplies the keys that from_public()
 * turns into peers. Private values and coordinates are 32 bytes each, little-endian. Failures go
 * through fail(), which throws, but a rejected signature is false and an unreadable transport is
 * empty. Two functions take a key transport apart and rebuild it, and CountingRand swaps the
 * process-wide random method for one that counts calls and fails.
 */
#include "engine_oracle.h"

#include <atomic>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace oracle {
namespace {

using vexilgost::CurveId;
using vexilgost::SboxId;

// Reports the oldest queued error, usually closest to the cause, and clears the rest so that they
// cannot surface in a later failure. With an empty queue the message has just the name of the
// step.
[[noreturn]] void fail(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  throw std::runtime_error("engine oracle: " + what + " " + buf);
}

// Borrows the EC key inside, which lives as long as the EVP_PKEY and must not be freed. The cast
// is unchecked, so the key has to be of an elliptic-curve type, as generate() makes them.
EC_KEY* ec_of(EVP_PKEY* key) {
  EC_KEY* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(key));
  if (ec == nullptr) fail("no EC key");
  return ec;
}

// Lets a context be released when fail() throws halfway through an operation.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// DER helpers for GostR3410-KeyTransport.
struct Tlv {
  int tag;
  Bytes value;
};

// Reads one element with a single-byte tag at *pos and copies its content. *pos moves past the
// element on success and stays put on failure, so consecutive calls walk through siblings.
bool read_tlv(const Bytes& in, size_t* pos, Tlv* out) {
  size_t p = *pos;
  if (p + 2 > in.size()) return false;
  out->tag = in[p++];
  size_t len = in[p++];
  // With the top bit set, the low bits count the length bytes that follow: 82 01 00 means 256. A
  // count of 0, the indefinite form, is refused, as are more than three bytes.
  if (len & 0x80) {
    int n = len & 0x7f;
    if (n == 0 || n > 3 || p + n > in.size()) return false;
    len = 0;
    while (n--) len = (len << 8) | in[p++];
  }
  if (p + len > in.size()) return false;
  out->value.assign(in.begin() + p, in.begin() + p + len);
  *pos = p + len;
  return true;
}

// The inverse of read_tlv, with the shortest length form: 100 bytes give 64, 200 give 81 C8 and
// 300 give 82 01 2C. The content must be shorter than 65536 bytes, as two length bytes are the
// most it writes.
Bytes tlv(int tag, const Bytes& value) {
  Bytes out{static_cast<unsigned char>(tag)};
  size_t n = value.size();
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<unsigned char>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<unsigned char>(n >> 8));
    out.push_back(static_cast<unsigned char>(n));
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// The initialiser runs once, even with several threads, and its references are kept until the
// process ends. The result is null when the engine is missing or does not start, and that answer
// is remembered too.
ENGINE* engine() {
  static ENGINE* e = [] {
    ENGINE_load_builtin_engines();
    ENGINE* g = ENGINE_by_id("gost");
    if (g != nullptr && !ENGINE_init(g)) {
      ENGINE_free(g);
      g = nullptr;
    }
    // Key types are looked up through the registered ASN.1 and key methods.
    if (g != nullptr) {
      ENGINE_register_pkey_asn1_meths(g);
      ENGINE_register_pkey_meths(g);
    }
    // Loading may leave errors behind even when it succeeds; fail() would later report them as the
    // cause of something else.
    ERR_clear_error();
    return g;
  }();
  return e;
}

const char* curve_oid_text(CurveId id) {
  switch (id) {
    case CurveId::kTest: return "1.2.643.2.2.35.0";
    case CurveId::kCryptoProA: return "1.2.643.2.2.35.1";
    case CurveId::kCryptoProB: return "1.2.643.2.2.35.2";
    case CurveId::kCryptoProC: return "1.2.643.2.2.35.3";
    case CurveId::kXchA: return "1.2.643.2.2.36.0";
    case CurveId::kXchB: return "1.2.643.2.2.36.1";
  }
  return "";
}

// Steps run left to right and stop at the first failure. They are compared with <= 0 because these
// calls may also return negative values. The returned Pkey owns the new key.
Pkey generate(CurveId curve) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, engine()));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", curve_oid_text(curve)) <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &key) <= 0)
    fail("keygen");
  return Pkey(key);
}

// Starts from a generated key to get the right type and curve, then puts in the given point. The
// private part left inside does not belong to that point, so it must not be used to sign or
// derive. pub must hold 64 bytes, x before y.
Pkey from_public(CurveId curve, const Bytes& pub) {
  Pkey key = generate(curve);
  EC_KEY* ec = ec_of(key.get());
  BIGNUM* x = BN_lebin2bn(pub.data(), 32, nullptr);
  BIGNUM* y = BN_lebin2bn(pub.data() + 32, 32, nullptr);
  // Only the public point is replaced: the key serves for verification and as a peer.
  EC_POINT* pt = EC_POINT_new(EC_KEY_get0_group(ec));
  // OpenSSL refuses coordinates that are not on the curve, which ends in the exception below. The
  // temporaries are freed before that check, as the throw would skip them.
  int ok = pt && EC_POINT_set_affine_coordinates(EC_KEY_get0_group(ec), pt, x, y, nullptr) &&
           EC_KEY_set_public_key(ec, pt);
  EC_POINT_free(pt);
  BN_free(x);
  BN_free(y);
  if (!ok) fail("set public key");
  return key;
}

Bytes private_value(EVP_PKEY* key) {
  Bytes out(32);
  const BIGNUM* d = EC_KEY_get0_private_key(ec_of(key));
  // Pads to the full 32 bytes, low byte first: a value of 1 gives 01 and then 31 zero bytes.
  if (d == nullptr || BN_bn2lebinpad(d, out.data(), 32) != 32) fail("private value");
  return out;
}

// Gives x and then y in the layout that from_public() reads, so the two can be chained.
Bytes public_value(EVP_PKEY* key) {
  EC_KEY* ec = ec_of(key);
  BIGNUM* x = BN_new();
  BIGNUM* y = BN_new();
  Bytes out(64);
  int ok = EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x, y,
                                           nullptr) &&
           BN_bn2lebinpad(x, out.data(), 32) == 32 && BN_bn2lebinpad(y, out.data() + 32, 32) == 32;
  BN_free(x);
  BN_free(y);
  if (!ok) fail("public value");
  return out;
}

Bytes digest(const Bytes& data) {
  const EVP_MD* md = ENGINE_get_digest(engine(), NID_id_GostR3411_94);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes out(32);
  unsigned int len = 0;
  int ok = md && EVP_DigestInit_ex(ctx, md, engine()) &&
           EVP_DigestUpdate(ctx, data.data(), data.size()) && EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  if (!ok || len != 32) fail("digest");
  return out;
}

// Takes a finished hash and does not compute one; digest() can supply it.
Bytes sign(EVP_PKEY* key, const Bytes& hash) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, engine()));
  Bytes sig(64);
  size_t len = sig.size();
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
      EVP_PKEY_sign(ctx.get(), sig.data(), &len, hash.data(), hash.size()) <= 0 || len != 64)
    fail("sign");
  return sig;
}

bool verify(EVP_PKEY* key, const Bytes& hash, const Bytes& sig) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, engine()));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) fail("verify init");
  // Both 0 and a negative result count as a rejected signature. The queue is cleared because a
  // rejection leaves errors that a later fail() would pick up.
  int rc = EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), hash.data(), hash.size());
  ERR_clear_error();
  return rc == 1;
}

// Derives from own's private part and peer's public part, so a key from from_public() fits only as
// the peer. The buffer is larger than needed and is cut to the length reported.
Bytes derive(EVP_PKEY* own, EVP_PKEY* peer, const Bytes& ukm) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(own, engine()));
  Bytes out(64);
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0 ||
      EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, static_cast<int>(ukm.size()),
                        const_cast<unsigned char*>(ukm.data())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0)
    fail("derive");
  out.resize(len);
  return out;
}

Bytes cfb(SboxId params, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt,
          size_t chunk) {
  static std::mutex mu;  // the parameter set is an engine-wide default
  // Held from setting the parameter set until it is put back, or two threads could encrypt with
  // each other's set.
  std::lock_guard<std::mutex> lock(mu);
  // Stays in force for kinds of set not listed in the switch.
  int nid = NID_id_Gost28147_89_CryptoPro_A_ParamSet;
  switch (params) {
    case SboxId::kCipherTest: nid = NID_id_Gost28147_89_TestParamSet; break;
    case SboxId::kCipherCryptoProB: nid = NID_id_Gost28147_89_CryptoPro_B_ParamSet; break;
    case SboxId::kCipherCryptoProC: nid = NID_id_Gost28147_89_CryptoPro_C_ParamSet; break;
    case SboxId::kCipherCryptoProD: nid = NID_id_Gost28147_89_CryptoPro_D_ParamSet; break;
    default: break;
  }
  if (!ENGINE_ctrl_cmd_string(engine(), "CRYPT_PARAMS", OBJ_nid2sn(nid), 0)) fail("CRYPT_PARAMS");
  const EVP_CIPHER* c = ENGINE_get_cipher(engine(), NID_id_Gost28147_89);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size());
  int ok = c && EVP_CipherInit_ex(ctx, c, engine(), key.data(), iv.data(), encrypt ? 1 : 0);
  // Feeds the input in pieces, so 20 bytes with a chunk of 8 go in as 8, 8 and 4. The chunk must
  // not be 0, or the loop would never advance. In CFB mode each piece yields as many bytes as it
  // takes, hence the test on outl and no final call.
  for (size_t off = 0; ok && off < in.size(); off += chunk) {
    int n = static_cast<int>(std::min(chunk, in.size() - off));
    int outl = 0;
    ok = EVP_CipherUpdate(ctx, out.data() + off, &outl, in.data() + off, n) && outl == n;
  }
  EVP_CIPHER_CTX_free(ctx);
  // Restores the default before the check below can throw, so a failed run does not change the set
  // for later users.
  ENGINE_ctrl_cmd_string(engine(), "CRYPT_PARAMS",
                         OBJ_nid2sn(NID_id_Gost28147_89_CryptoPro_A_ParamSet), 0);
  if (!ok) fail("cfb");
  return out;
}

Bytes mac(const Bytes& key, const Bytes& data) {
  PkeyCtx kctx(EVP_PKEY_CTX_new_id(NID_id_Gost28147_89_MAC, engine()));
  EVP_PKEY* pkey = nullptr;
  // The key generator of the MAC type takes the key as text, two hex digits per byte.
  std::string hexkey = vexiltest::hex(key);
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) <= 0 ||
      EVP_PKEY_CTX_ctrl_str(kctx.get(), "hexkey", hexkey.c_str()) <= 0 ||
      EVP_PKEY_keygen(kctx.get(), &pkey) <= 0)
    fail("mac key");
  Pkey holder(pkey);
  const EVP_MD* md = ENGINE_get_digest(engine(), NID_id_Gost28147_89_MAC);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes out(8);
  // On input this is the room available; the final call sets it to the size of the MAC, and the
  // result is cut to that.
  size_t len = out.size();
  int ok = md && EVP_DigestSignInit(ctx, nullptr, md, engine(), pkey) > 0 &&
           EVP_DigestSignUpdate(ctx, data.data(), data.size()) > 0 &&
           EVP_DigestSignFinal(ctx, out.data(), &len) > 0;
  EVP_MD_CTX_free(ctx);
  if (!ok) fail("mac");
  out.resize(len);
  return out;
}

Bytes transport_encrypt(EVP_PKEY* recipient, const Bytes& cek) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(recipient, engine()));
  size_t len = 0;
  // With a null output the call reports just the size needed. The second call may write less, so
  // the buffer is trimmed once more.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, cek.data(), cek.size()) <= 0)
    fail("encrypt size");
  Bytes out(len);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, cek.data(), cek.size()) <= 0) fail("encrypt");
  out.resize(len);
  return out;
}

Bytes transport_decrypt(EVP_PKEY* recipient, const Bytes& transport) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(recipient, engine()));
  Bytes out(64);
  size_t len = out.size();
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0) fail("decrypt init");
  // A transport that cannot be decrypted gives an empty result, so callers can test for it; only a
  // failed set-up throws.
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, transport.data(), transport.size()) <= 0) {
    ERR_clear_error();
    return {};
  }
  out.resize(len);
  return out;
}

// Expects a SEQUENCE holding a SEQUENCE with the encrypted key and MAC, then a [0] element with
// the cipher OID, the ephemeral public key and the UKM. On false, fields read before the mismatch
// are already set, so *out should be ignored.
bool parse_transport(const Bytes& der, Transport* out) {
  size_t pos = 0;
  Tlv top, enc, params, t;
  if (!read_tlv(der, &pos, &top) || top.tag != 0x30) return false;
  pos = 0;
  size_t p2 = 0;
  if (!read_tlv(top.value, &p2, &enc) || enc.tag != 0x30) return false;
  if (!read_tlv(top.value, &p2, &params) || params.tag != 0xA0) return false;
  size_t p3 = 0;
  if (!read_tlv(enc.value, &p3, &t) || t.tag != 0x04) return false;
  out->encrypted_key = t.value;
  if (!read_tlv(enc.value, &p3, &t) || t.tag != 0x04) return false;
  out->mac = t.value;
  p3 = 0;
  if (!read_tlv(params.value, &p3, &t) || t.tag != 0x06) return false;
  out->cipher_oid = t.value;
  if (!read_tlv(params.value, &p3, &t) || t.tag != 0xA0) return false;
  // Inside the transport the public key carries tag A0 in place of the usual SEQUENCE tag.
  // Wrapping the content in 0x30 again makes it a structure that can be decoded alone;
  // build_transport() swaps the tag back.
  out->ephemeral_spki = tlv(0x30, t.value);
  if (!read_tlv(params.value, &p3, &t) || t.tag != 0x04) return false;
  out->ukm = t.value;
  (void)pos;
  return true;
}

// Computes all lengths anew, so a caller may parse a transport, change a field to another size and
// build a well-formed one.
Bytes build_transport(const Transport& t) {
  Bytes spki_body(t.ephemeral_spki.begin(), t.ephemeral_spki.end());
  size_t pos = 0;
  Tlv spki;
  if (!read_tlv(spki_body, &pos, &spki)) fail("spki");
  Bytes enc = tlv(0x30, cat({tlv(0x04, t.encrypted_key), tlv(0x04, t.mac)}));
  Bytes params = tlv(0xA0, cat({tlv(0x06, t.cipher_oid), tlv(0xA0, spki.value), tlv(0x04, t.ukm)}));
  return tlv(0x30, cat({enc, params}));
}

namespace {
// Atomic, since OpenSSL may ask for random bytes from any thread.
std::atomic<int> g_rand_calls{0};
// Answers 0, so whoever draws from OpenSSL's generator is counted and also sees a failure.
int counting_bytes(unsigned char*, int) {
  g_rand_calls++;
  return 0;
}
int counting_seed(const void*, int) {
  g_rand_calls++;
  return 0;
}
int counting_add(const void*, int, double) {
  g_rand_calls++;
  return 0;
}
// Claims to be seeded, so that callers go on to ask for bytes and get counted.
int counting_status() { return 1; }
// The same function serves the ordinary and the pseudo-random entry, so either way of drawing is
// counted; the null entry is the clean-up.
RAND_METHOD g_counting = {counting_seed, counting_bytes, nullptr, counting_add, counting_bytes,
                          counting_status};
}  // namespace

// Remembers the current method before replacing it. The counter is shared and set to zero here, so
// a second object made while the first lives would wipe its count.
CountingRand::CountingRand() : saved_(RAND_get_rand_method()) {
  g_rand_calls = 0;
  installed_ = RAND_set_rand_method(&g_counting) == 1;
}

CountingRand::~CountingRand() {
  // Puts the old method back only if the replacement took effect.
  if (installed_) RAND_set_rand_method(saved_);
}

int CountingRand::calls() const { return g_rand_calls; }

}  // namespace oracle
