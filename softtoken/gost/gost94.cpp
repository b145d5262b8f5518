// GOST R 34.11-94. Blocks, the state and the sums are 256-bit numbers held as 32 bytes,
// least significant byte first.
#include <cstring>

#include "gost.h"
#include "gost_internal.h"

namespace vexilgost {
namespace {

// C3 of the key generation (C2 and C4 are zero).
const uint8_t kC3[32] = {
    0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
    0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF,
};

// A(y4|y3|y2|y1) = (y1^y2)|y4|y3|y2, on 64-bit words.
inline void transform_a(uint64_t y[4]) {
  uint64_t t = y[0] ^ y[1];
  y[0] = y[1];
  y[1] = y[2];
  y[2] = y[3];
  y[3] = t;
}

// P: byte i + 4k of the result is byte 8i + k of the input (i < 4, k < 8).
inline void transform_p(const uint8_t in[32], uint8_t out[32]) {
  for (int i = 0; i < 4; i++)
    for (int k = 0; k < 8; k++) out[i + 4 * k] = in[8 * i + k];
}

// psi^n on 16-bit words: each application shifts the words down by one and puts
// y1^y2^y3^y4^y13^y16 on top, so n applications extend a word sequence by n words.
inline void psi_n(uint8_t y[32], int n) {
  uint16_t w[16 + 61];
  for (int i = 0; i < 16; i++) w[i] = uint16_t(y[2 * i] | y[2 * i + 1] << 8);
  for (int t = 0; t < n; t++)
    w[16 + t] = w[t] ^ w[t + 1] ^ w[t + 2] ^ w[t + 3] ^ w[t + 12] ^ w[t + 15];
  for (int i = 0; i < 16; i++) {
    y[2 * i] = uint8_t(w[n + i]);
    y[2 * i + 1] = uint8_t(w[n + i] >> 8);
  }
}

inline void load_words(const uint8_t in[32], uint64_t w[4]) { std::memcpy(w, in, 32); }
inline void store_words(const uint64_t w[4], uint8_t out[32]) { std::memcpy(out, w, 32); }

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the 64-bit word view assumes little-endian");

}  // namespace

Gost94::Gost94(SboxId sbox) : sbox_(sbox) { reset(); }

Gost94::~Gost94() {
  cleanse(h_, sizeof h_);
  cleanse(sum_, sizeof sum_);
  cleanse(buf_, sizeof buf_);
}

void Gost94::reset() {
  std::memset(h_, 0, sizeof h_);
  std::memset(sum_, 0, sizeof sum_);
  bits_ = 0;
  buf_len_ = 0;
}

void Gost94::add_to_sum(const uint8_t m[32]) {
  unsigned carry = 0;
  for (int i = 0; i < 32; i++) {
    carry += unsigned(sum_[i]) + m[i];
    sum_[i] = uint8_t(carry);
    carry >>= 8;
  }
}

void Gost94::step(const uint8_t m[32]) {
  // The working values in one block, wiped with one call at the end: the state may be
  // secret (VKO hashes a shared point), so no copy of it stays on the stack.
  struct {
    uint64_t u[4], v[4], w[4];
    uint8_t keys[4][32], wb[32], s[32];
  } t;
  uint64_t* u = t.u;
  uint64_t* v = t.v;
  uint64_t* w = t.w;
  uint8_t* s = t.s;
  load_words(h_, u);
  load_words(m, v);
  for (int j = 0; j < 4; j++) {
    if (j > 0) {
      transform_a(u);
      if (j == 2) {
        uint64_t c[4];
        load_words(kC3, c);
        for (int i = 0; i < 4; i++) u[i] ^= c[i];
      }
      transform_a(v);
      transform_a(v);
    }
    for (int i = 0; i < 4; i++) w[i] = u[i] ^ v[i];
    store_words(w, t.wb);
    transform_p(t.wb, t.keys[j]);
  }

  // S = E_K4(h4) | E_K3(h3) | E_K2(h2) | E_K1(h1).
  Gost89 cipher(sbox_, t.keys[0]);
  for (int j = 0; j < 4; j++) {
    if (j > 0) cipher.set_key(t.keys[j]);
    cipher.encrypt_block(h_ + 8 * j, s + 8 * j);
  }

  // H' = psi^61(H ^ psi(M ^ psi^12(S))).
  psi_n(s, 12);
  for (int i = 0; i < 32; i++) s[i] ^= m[i];
  psi_n(s, 1);
  for (int i = 0; i < 32; i++) s[i] ^= h_[i];
  psi_n(s, 61);
  std::memcpy(h_, s, 32);
  cleanse(&t, sizeof t);
}

void Gost94::update(const void* data, size_t len) {
  if (len == 0) return;  // data may then be null, which memcpy must not get
  const uint8_t* p = static_cast<const uint8_t*>(data);
  bits_ += uint64_t(len) * 8;
  if (buf_len_ > 0) {
    size_t n = 32 - buf_len_;
    if (n > len) n = len;
    std::memcpy(buf_ + buf_len_, p, n);
    buf_len_ += n;
    p += n;
    len -= n;
    if (buf_len_ < 32) return;
    step(buf_);
    add_to_sum(buf_);
    buf_len_ = 0;
  }
  while (len >= 32) {
    step(p);
    add_to_sum(p);
    p += 32;
    len -= 32;
  }
  if (len > 0) {
    std::memcpy(buf_, p, len);
    buf_len_ = len;
  }
}

void Gost94::final(uint8_t out[32]) {
  // An empty message is hashed as one block of zeros, as OpenSSL's GOST engine does, so that
  // token hashes equal md_gost94 for every input.
  if (buf_len_ > 0 || bits_ == 0) {
    std::memset(buf_ + buf_len_, 0, 32 - buf_len_);
    step(buf_);
    add_to_sum(buf_);
  }
  uint8_t length[32] = {0};
  for (int i = 0; i < 8; i++) length[i] = uint8_t(bits_ >> (8 * i));
  step(length);
  step(sum_);
  std::memcpy(out, h_, 32);
  reset();
}

void gost94(SboxId sbox, const void* data, size_t len, uint8_t out[32]) {
  Gost94 h(sbox);
  h.update(data, len);
  h.final(out);
}

}  // namespace vexilgost
