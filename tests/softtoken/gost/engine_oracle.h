// The installed OpenSSL GOST engine as a black-box oracle for the tests.
#pragma once

#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <memory>
#include <string>
#include <vector>

#include "gost.h"
#include "test_util.h"

namespace oracle {

using vexiltest::Bytes;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The "gost" engine, loaded and initialised once per process; null when missing.
ENGINE* engine();

// The dotted object identifier of a curve, as the engine's "paramset" control takes it.
const char* curve_oid_text(vexilgost::CurveId id);

// A fresh engine key pair on a curve.
Pkey generate(vexilgost::CurveId curve);
// A key of the engine holding the given public value (64 bytes, X then Y little-endian).
Pkey from_public(vexilgost::CurveId curve, const Bytes& pub);
// The private value (32 bytes little-endian) and the public value of an engine key.
Bytes private_value(EVP_PKEY* key);
Bytes public_value(EVP_PKEY* key);

// The engine's md_gost94 of data.
Bytes digest(const Bytes& data);
// The engine's signature of a 32-byte hash, and its verdict on one.
Bytes sign(EVP_PKEY* key, const Bytes& hash);
bool verify(EVP_PKEY* key, const Bytes& hash, const Bytes& sig);
// The engine's VKO key agreement with an 8-byte UKM.
Bytes derive(EVP_PKEY* own, EVP_PKEY* peer, const Bytes& ukm);
// The GOST 28147-89 parameter sets: each object identifier's DER written out here (not
// taken from the library's table) and the set whose engine S-boxes cfb() selects for it.
struct CipherParamSet {
  const char* name;
  Bytes der;
  vexilgost::SboxId engine_set;
};
inline const std::vector<CipherParamSet>& cipher_param_sets() {
  static const std::vector<CipherParamSet> sets = {
      {"test", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x00}, vexilgost::SboxId::kCipherTest},
      {"CryptoPro-A", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01}, vexilgost::SboxId::kCipherCryptoProA},
      {"CryptoPro-B", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x02}, vexilgost::SboxId::kCipherCryptoProB},
      {"CryptoPro-C", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x03}, vexilgost::SboxId::kCipherCryptoProC},
      {"CryptoPro-D", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x04}, vexilgost::SboxId::kCipherCryptoProD},
  };
  return sets;
}
// The engine's gost89 (CFB) with a given parameter set, in chunks of the given size.
Bytes cfb(vexilgost::SboxId params, const Bytes& key, const Bytes& iv, const Bytes& in,
          bool encrypt, size_t chunk);
// The engine's GOST 28147-89 MAC (4 bytes, CryptoPro A, zero IV).
Bytes mac(const Bytes& key, const Bytes& data);
// Key transport (GostR3410-KeyTransport DER) of a 32-byte key to a recipient, and back.
Bytes transport_encrypt(EVP_PKEY* recipient, const Bytes& cek);
Bytes transport_decrypt(EVP_PKEY* recipient, const Bytes& transport);

// The fields of a GostR3410-KeyTransport.
struct Transport {
  Bytes encrypted_key, mac, cipher_oid, ephemeral_spki, ukm;
};
bool parse_transport(const Bytes& der, Transport* out);
Bytes build_transport(const Transport& t);

// While alive, OpenSSL's random numbers come from a method that only counts its calls (and
// yields nothing), so a test can show that code under it draws none; the previous method is
// put back on destruction.
class CountingRand {
 public:
  CountingRand();
  ~CountingRand();
  CountingRand(const CountingRand&) = delete;
  CountingRand& operator=(const CountingRand&) = delete;
  bool installed() const { return installed_; }
  int calls() const;

 private:
  const RAND_METHOD* saved_;
  bool installed_;
};

}  // namespace oracle
