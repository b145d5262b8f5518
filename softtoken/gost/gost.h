// vexilgost: the GOST algorithms of the soft token, written from the public standards
// (GOST 28147-89, GOST R 34.11-94, GOST R 34.10-2001 and the CryptoPro parameter sets,
// key meshing, KEK diversification, VKO and key wrap).
//
// The library runs inside a process whose default OpenSSL engine calls back into the token,
// so it never asks OpenSSL for random numbers, GOST digests, ciphers or keys: randomness
// comes from getrandom(2) and of OpenSSL only the BIGNUM arithmetic and OPENSSL_cleanse are
// used. Every entry point leaves OpenSSL's error queue as it found it.
//
// Byte conventions: 256-bit numbers that the standards write as integers (hash values,
// private keys, point coordinates) travel little-endian, as tokens store them. A public
// key is 64 bytes, X then Y, each 32 bytes little-endian. A signature is 64 bytes, s then r,
// each 32 bytes big-endian (the form CMS carries).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexilgost {

// ---------------------------------------------------------------------------------------
// Parameter sets and their DER object identifiers (each 9 bytes: 06 07 2A 85 03 02 02 xx yy).

// S-box sets of GOST 28147-89 (1.2.643.2.2.31.x) and GOST R 34.11-94 (1.2.643.2.2.30.x).
enum class SboxId {
  kCipherTest,        // id-Gost28147-89-TestParamSet, 1.2.643.2.2.31.0
  kCipherCryptoProA,  // 1.2.643.2.2.31.1
  kCipherCryptoProB,  // 1.2.643.2.2.31.2
  kCipherCryptoProC,  // 1.2.643.2.2.31.3
  kCipherCryptoProD,  // 1.2.643.2.2.31.4
  kHashTest,          // id-GostR3411-94-TestParamSet, 1.2.643.2.2.30.0
  kHashCryptoPro,     // id-GostR3411-94-CryptoProParamSet, 1.2.643.2.2.30.1
};

// GOST R 34.10-2001 parameter sets (XchA shares the curve of CryptoPro A, XchB that of C).
enum class CurveId {
  kTest,        // 1.2.643.2.2.35.0
  kCryptoProA,  // 1.2.643.2.2.35.1
  kCryptoProB,  // 1.2.643.2.2.35.2
  kCryptoProC,  // 1.2.643.2.2.35.3
  kXchA,        // 1.2.643.2.2.36.0
  kXchB,        // 1.2.643.2.2.36.1
};

constexpr size_t kOidDerLength = 9;

// The DER of a parameter set's object identifier (static storage, kOidDerLength bytes).
const uint8_t* sbox_oid(SboxId id);
const uint8_t* curve_oid(CurveId id);

// Looks a DER object identifier up: true and *out set when it names a known set of that kind.
// The whole value must match; a prefix or a longer value is not a match.
bool cipher_params_by_oid(const uint8_t* der, size_t len, SboxId* out);  // 1.2.643.2.2.31.x
bool hash_params_by_oid(const uint8_t* der, size_t len, SboxId* out);    // 1.2.643.2.2.30.x
bool curve_by_oid(const uint8_t* der, size_t len, CurveId* out);

// Whether CFB encryption under a parameter set applies CryptoPro key meshing: every cipher
// set does, the test set included, as OpenSSL's GOST engine (gost89) does.
bool sbox_uses_key_meshing(SboxId id);

// ---------------------------------------------------------------------------------------
// GOST 28147-89

// A key schedule bound to an S-box set (the substitution is expanded into lookup tables
// shared by all keys of that set). Copyable; holds key material, wiped on destruction.
class Gost89 {
 public:
  Gost89(SboxId sbox, const uint8_t key[32]);
  ~Gost89();
  Gost89(const Gost89&) = default;
  Gost89& operator=(const Gost89&) = default;

  void set_key(const uint8_t key[32]);
  SboxId sbox() const { return sbox_; }

  void encrypt_block(const uint8_t in[8], uint8_t out[8]) const;
  void decrypt_block(const uint8_t in[8], uint8_t out[8]) const;
  // The 16-round transform of the MAC, on a 64-bit state (N1 low, N2 high).
  void mac_block(uint32_t* n1, uint32_t* n2) const;
  // The raw 32-round encryption on the two halves.
  void encrypt_halves(uint32_t* n1, uint32_t* n2) const;
  // CFB over whole blocks with the feedback register reg (updated), without meshing.
  void cfb_blocks(uint8_t reg[8], const uint8_t* in, uint8_t* out, size_t blocks, bool encrypt) const;

  // CryptoPro key meshing (RFC 4357 2.3.2): key := D_key(C); iv := E_newkey(iv).
  void key_meshing(uint8_t iv[8]);

 private:
  SboxId sbox_;
  const uint32_t (*table_)[256];  // 4 tables: substitution and 11-bit rotation combined
  uint32_t k_[8];
};

// ECB over whole 8-byte blocks; len must be a multiple of 8 (false otherwise).
bool gost89_ecb(const Gost89& key, bool encrypt, const uint8_t* in, uint8_t* out, size_t len);

// CFB (64-bit feedback) as a byte stream: any number of bytes per update, state kept between
// updates. With meshing, the key and the register are meshed after every 1024 bytes.
class Gost89Cfb {
 public:
  Gost89Cfb(SboxId sbox, const uint8_t key[32], const uint8_t iv[8], bool encrypt, bool meshing);
  ~Gost89Cfb();
  void update(const uint8_t* in, uint8_t* out, size_t len);  // in == out allowed

 private:
  Gost89 key_;
  uint8_t reg_[8];     // the feedback register (last cipher block)
  uint8_t gamma_[8];   // keystream of the current block
  size_t used_;        // bytes of gamma_ already consumed (8 = none left)
  size_t count_;       // bytes processed under the current key, for meshing
  bool encrypt_;
  bool meshing_;
};

// The GOST 28147-89 MAC (imitovstavka) over data with an 8-byte IV (zeros for none).
// The data is zero-padded to whole blocks; a message of a single block is followed by a
// block of zeros. Writes the 32-bit result, low byte first, as the first 4 bytes of mac.
void gost89_mac(const Gost89& key, const uint8_t iv[8], const uint8_t* data, size_t len,
                uint8_t mac[4]);

// CryptoPro KEK diversification (RFC 4357 6.5): out = KEK(UKM). out may equal kek.
void kek_diversify(SboxId sbox, const uint8_t kek[32], const uint8_t ukm[8], uint8_t out[32]);

// GOST 28147-89 key wrap (RFC 4357 6.1) without diversification: out = ECB_kek(cek) (32)
// followed by MAC_kek(iv = ukm, cek) (4).
void key_wrap_gost(SboxId sbox, const uint8_t kek[32], const uint8_t ukm[8],
                   const uint8_t cek[32], uint8_t out[36]);
// The inverse; false (cek wiped) when the MAC does not match.
bool key_unwrap_gost(SboxId sbox, const uint8_t kek[32], const uint8_t ukm[8],
                     const uint8_t wrapped[36], uint8_t cek[32]);
// CryptoPro key wrap (RFC 4357 6.3): the GOST key wrap under kek_diversify(kek, ukm).
void key_wrap_cryptopro(SboxId sbox, const uint8_t kek[32], const uint8_t ukm[8],
                        const uint8_t cek[32], uint8_t out[36]);
bool key_unwrap_cryptopro(SboxId sbox, const uint8_t kek[32], const uint8_t ukm[8],
                          const uint8_t wrapped[36], uint8_t cek[32]);

// ---------------------------------------------------------------------------------------
// GOST R 34.11-94, incremental. The result is the 32-byte hash value, little-endian
// (the byte order of OpenSSL's md_gost94 output).
class Gost94 {
 public:
  explicit Gost94(SboxId sbox = SboxId::kHashCryptoPro);
  ~Gost94();
  void reset();
  void update(const void* data, size_t len);
  void final(uint8_t out[32]);  // the object is reset afterwards

 private:
  void step(const uint8_t m[32]);
  void add_to_sum(const uint8_t m[32]);

  SboxId sbox_;
  uint8_t h_[32];
  uint8_t sum_[32];
  uint64_t bits_;
  uint8_t buf_[32];
  size_t buf_len_;
};

void gost94(SboxId sbox, const void* data, size_t len, uint8_t out[32]);

// ---------------------------------------------------------------------------------------
// GOST R 34.10-2001. All functions return true on success.

// A fresh private key in [1, q-1] (32 bytes little-endian) and its public key.
bool generate_key_pair(CurveId curve, uint8_t priv[32], uint8_t pub[64]);
// The public key of a private key; false when the private value is 0 or not below q.
bool public_from_private(CurveId curve, const uint8_t priv[32], uint8_t pub[64]);
// Whether a public key is a point of the curve (and not the point at infinity).
bool public_key_valid(CurveId curve, const uint8_t pub[64]);
// Signs a 32-byte hash value (read little-endian, as the hash function writes it).
bool sign_hash(CurveId curve, const uint8_t priv[32], const uint8_t hash[32], uint8_t sig[64]);
// Signing with a given nonce k (big-endian), for the known-answer test of the standard.
bool sign_hash_with_k(CurveId curve, const uint8_t priv[32], const uint8_t hash[32],
                      const uint8_t k_be[32], uint8_t sig[64]);
bool verify_hash(CurveId curve, const uint8_t pub[64], const uint8_t hash[32],
                 const uint8_t sig[64]);
// VKO GOST R 34.10-2001 (RFC 4357 5.2): kek = H94-CryptoPro of the point
// (UKM * priv mod q) * peer, written X then Y little-endian. The UKM is read little-endian.
bool vko(CurveId curve, const uint8_t priv[32], const uint8_t peer_pub[64],
         const uint8_t ukm[8], uint8_t kek[32]);

// ---------------------------------------------------------------------------------------
// Operating-system randomness (getrandom(2)); false when it cannot be had.
bool random_bytes(void* buf, size_t len);

// Wipes memory in a way the compiler keeps.
void cleanse(void* p, size_t len);

}  // namespace vexilgost
