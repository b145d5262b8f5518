// GOST R 34.10-2001 on the curves of RFC 4357. The point arithmetic is our own: the prime
// field in 64-bit limbs (Montgomery multiplication), Jacobian coordinates, a fixed-base comb
// for the generator and a 4-bit window for other points; arithmetic modulo the group order
// uses OpenSSL's BIGNUM. OpenSSL's EC_POINT_mul is avoided on purpose: it blinds with random
// numbers drawn through the default RAND_METHOD, which in the module's process is served by
// the token itself.
//
// Not constant-time: the comb and window lookups are indexed by scalar bytes and nibbles
// (the inversion that leaves Jacobian coordinates is blinded). Good enough for a soft token
// in tests; a token holding keys of value would need fixed-pattern table scans.
#include <openssl/bn.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "gost.h"
#include "gost_internal.h"

namespace vexilgost {

ErrorQueueGuard::ErrorQueueGuard() { ERR_set_mark(); }
ErrorQueueGuard::~ErrorQueueGuard() { ERR_pop_to_mark(); }

namespace {

struct CurveText {
  const char *p, *a, *b, *q, *x, *y;
};

const CurveText kCurveTest = {
    "8000000000000000000000000000000000000000000000000000000000000431",
    "7",
    "5FBFF498AA938CE739B8E022FBAFEF40563F6E6A3472FC2A514C0CE9DAE23B7E",
    "8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3",
    "2",
    "08E2A8A0E65147D4BD6316030E16D19C85C97F0A9CA267122B96ABBCEA7E8FC8",
};
const CurveText kCurveA = {
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94",
    "A6",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893",
    "1",
    "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14",
};
const CurveText kCurveB = {
    "8000000000000000000000000000000000000000000000000000000000000C99",
    "8000000000000000000000000000000000000000000000000000000000000C96",
    "3E1AF419A269A5F866A7D3C25C3DF80AE979259373FF2B182F49D4CE7E1BBC8B",
    "800000000000000000000000000000015F700CFFF1A624E5E497161BCC8A198F",
    "1",
    "3FA8124359F96680B83D1C3EB2C070E5C545C9858D03ECFB744BF8D717717EFC",
};
const CurveText kCurveC = {
    "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D759B",
    "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D7598",
    "805A",
    "9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9",
    "0",
    "41ECE55743711A8C3CBF3783CD08C0EE4D4DC440D4641A8F366E550DFDB3BB67",
};

#define GOST_OID(arc, n) {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, arc, n}
const uint8_t kCurveOids[6][kOidDerLength] = {
    GOST_OID(0x23, 0), GOST_OID(0x23, 1), GOST_OID(0x23, 2),
    GOST_OID(0x23, 3), GOST_OID(0x24, 0), GOST_OID(0x24, 1),
};

// The distinct curves: XchA is CryptoPro A's curve, XchB CryptoPro C's.
enum { kTestCurve, kCurveAIndex, kCurveBIndex, kCurveCIndex, kDistinctCurves };

int curve_index(CurveId id) {
  switch (id) {
    case CurveId::kTest: return kTestCurve;
    case CurveId::kCryptoProA:
    case CurveId::kXchA: return kCurveAIndex;
    case CurveId::kCryptoProB: return kCurveBIndex;
    case CurveId::kCryptoProC:
    case CurveId::kXchB: return kCurveCIndex;
  }
  return kTestCurve;
}

const CurveText* const kCurveTexts[kDistinctCurves] = {&kCurveTest, &kCurveA, &kCurveB, &kCurveC};

struct BnCtx {
  BN_CTX* ctx = BN_CTX_secure_new();
  BnCtx() {
    if (ctx) BN_CTX_start(ctx);
  }
  ~BnCtx() {
    if (ctx) {
      BN_CTX_end(ctx);
      BN_CTX_free(ctx);
    }
  }
  BIGNUM* get() { return ctx ? BN_CTX_get(ctx) : nullptr; }
};

// ---- The prime field: 256-bit numbers as four 64-bit limbs, least significant first,
// multiplied in the Montgomery domain (R = 2^256). Values are always reduced below p.

using u128 = unsigned __int128;

struct Fe {
  uint64_t v[4];
};

struct AffinePoint {
  Fe x, y;  // Montgomery domain
};

// A curve with its field constants and the fixed-base table of its generator:
// comb[i * 255 + j - 1] = j * 256^i * G for i < 32, 1 <= j <= 255 (affine).
struct Curve {
  BIGNUM *p = nullptr, *q = nullptr;
  uint64_t pl[4];      // p
  uint64_t n0;         // -p^-1 mod 2^64
  Fe r2, r3, one, aM, bM;  // R^2 and R^3 mod p; 1, a and b in the Montgomery domain
  Fe gx, gy;           // the generator, Montgomery domain
  std::vector<AffinePoint> comb;
  bool ok = false;

  Curve() = default;
  Curve(const Curve&) = delete;
  Curve& operator=(const Curve&) = delete;
  // The curves live as long as the library: freed when it (or the module holding it) is
  // unloaded, or at exit.
  ~Curve() {
    BN_free(p);
    BN_free(q);
  }
};

Curve g_curves[kDistinctCurves];
std::once_flag g_curve_once[kDistinctCurves];

inline bool fe_is_zero(const Fe& a) { return (a.v[0] | a.v[1] | a.v[2] | a.v[3]) == 0; }
inline bool fe_equal(const Fe& a, const Fe& b) {
  return ((a.v[0] ^ b.v[0]) | (a.v[1] ^ b.v[1]) | (a.v[2] ^ b.v[2]) | (a.v[3] ^ b.v[3])) == 0;
}

// r = a - p when that does not borrow (given the extra top word), else a.
inline void fe_reduce_once(const Curve& c, Fe& r, const uint64_t a[4], uint64_t top) {
  uint64_t d[4], borrow = 0;
#pragma GCC unroll 4
  for (int j = 0; j < 4; j++) {
    u128 t = u128(a[j]) - c.pl[j] - borrow;
    d[j] = uint64_t(t);
    borrow = uint64_t(t >> 64) ? 1 : 0;
  }
  bool use_d = top != 0 || borrow == 0;
#pragma GCC unroll 4
  for (int j = 0; j < 4; j++) r.v[j] = use_d ? d[j] : a[j];
}

inline void fe_add(const Curve& c, Fe& r, const Fe& a, const Fe& b) {
  uint64_t s[4], carry = 0;
#pragma GCC unroll 4
  for (int j = 0; j < 4; j++) {
    u128 t = u128(a.v[j]) + b.v[j] + carry;
    s[j] = uint64_t(t);
    carry = uint64_t(t >> 64);
  }
  fe_reduce_once(c, r, s, carry);
}

inline void fe_sub(const Curve& c, Fe& r, const Fe& a, const Fe& b) {
  uint64_t d[4], borrow = 0;
#pragma GCC unroll 4
  for (int j = 0; j < 4; j++) {
    u128 t = u128(a.v[j]) - b.v[j] - borrow;
    d[j] = uint64_t(t);
    borrow = uint64_t(t >> 64) ? 1 : 0;
  }
  uint64_t mask = 0 - borrow, carry = 0;
#pragma GCC unroll 4
  for (int j = 0; j < 4; j++) {
    u128 t = u128(d[j]) + (c.pl[j] & mask) + carry;
    r.v[j] = uint64_t(t);
    carry = uint64_t(t >> 64);
  }
}

// Montgomery multiplication (CIOS): r = a b / R mod p.
inline void fe_mul(const Curve& c, Fe& r, const Fe& a, const Fe& b) {
  uint64_t t[6] = {0, 0, 0, 0, 0, 0};
#pragma GCC unroll 4
  for (int i = 0; i < 4; i++) {
    u128 acc = 0;
  #pragma GCC unroll 4
  for (int j = 0; j < 4; j++) {
      acc = u128(a.v[j]) * b.v[i] + t[j] + uint64_t(acc >> 64);
      t[j] = uint64_t(acc);
    }
    acc = u128(t[4]) + uint64_t(acc >> 64);
    t[4] = uint64_t(acc);
    t[5] = uint64_t(acc >> 64);
    uint64_t m = t[0] * c.n0;
    acc = u128(m) * c.pl[0] + t[0];
#pragma GCC unroll 4
    for (int j = 1; j < 4; j++) {
      acc = u128(m) * c.pl[j] + t[j] + uint64_t(acc >> 64);
      t[j - 1] = uint64_t(acc);
    }
    acc = u128(t[4]) + uint64_t(acc >> 64);
    t[3] = uint64_t(acc);
    t[4] = t[5] + uint64_t(acc >> 64);
  }
  fe_reduce_once(c, r, t, t[4]);
}

inline void fe_sqr(const Curve& c, Fe& r, const Fe& a) { fe_mul(c, r, a, a); }

bool fe_below_p(const Curve& c, const Fe& a);
void fe_from_bytes(Fe& r, const uint8_t le[32]);

// Helpers of the binary inversion, on plain 256-bit numbers.
inline bool limbs_even(const uint64_t a[4]) { return (a[0] & 1) == 0; }
inline bool limbs_one(const uint64_t a[4]) { return a[0] == 1 && (a[1] | a[2] | a[3]) == 0; }
inline bool limbs_geq(const uint64_t a[4], const uint64_t b[4]) {
  for (int j = 3; j >= 0; j--)
    if (a[j] != b[j]) return a[j] > b[j];
  return true;
}
inline void limbs_sub(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t borrow = 0;
  for (int j = 0; j < 4; j++) {
    u128 t = u128(a[j]) - b[j] - borrow;
    r[j] = uint64_t(t);
    borrow = uint64_t(t >> 64) ? 1 : 0;
  }
}
// a = a / 2^t mod p (p odd, 0 < t < 64, a < p): adds the multiple m p of p that makes the
// low t bits zero (m = a (-p^-1) mod 2^t), then shifts; the result stays below p.
inline void limbs_div2k_mod(const Curve& c, uint64_t a[4], int t) {
  uint64_t m = (a[0] * c.n0) & ((uint64_t(1) << t) - 1);
  uint64_t y[5], carry = 0;
  for (int j = 0; j < 4; j++) {
    u128 w = u128(m) * c.pl[j] + a[j] + carry;
    y[j] = uint64_t(w);
    carry = uint64_t(w >> 64);
  }
  y[4] = carry;
  for (int j = 0; j < 4; j++) a[j] = (y[j] >> t) | (y[j + 1] << (64 - t));
}
inline void limbs_shr(uint64_t a[4], int t) {
  for (int j = 0; j < 3; j++) a[j] = (a[j] >> t) | (a[j + 1] << (64 - t));
  a[3] >>= t;
}
// The shift that removes the trailing zero bits of a non-zero even number (at most 63).
inline int trailing_shift(const uint64_t a[4]) {
  return a[0] == 0 ? 63 : std::min(__builtin_ctzll(a[0]), 63);
}

// r = a^-1 mod p for a plain, non-zero a < p (binary extended Euclid; its running time
// depends on a, so secret-dependent inputs go through fe_inv_blinded).
void fe_inv_plain(const Curve& c, Fe& r, const Fe& a) {
  if (fe_is_zero(a)) {  // no inverse; the loop below would not end
    r = a;
    return;
  }
  uint64_t u[4], v[4], x1[4] = {1, 0, 0, 0}, x2[4] = {0, 0, 0, 0};
  std::memcpy(u, a.v, sizeof u);
  std::memcpy(v, c.pl, sizeof v);
  while (!limbs_one(u) && !limbs_one(v)) {
    while (limbs_even(u)) {
      int t = trailing_shift(u);
      limbs_shr(u, t);
      limbs_div2k_mod(c, x1, t);
    }
    while (limbs_even(v)) {
      int t = trailing_shift(v);
      limbs_shr(v, t);
      limbs_div2k_mod(c, x2, t);
    }
    Fe t1, t2;
    std::memcpy(t1.v, x1, 32);
    std::memcpy(t2.v, x2, 32);
    if (limbs_geq(u, v)) {
      limbs_sub(u, u, v);
      fe_sub(c, t1, t1, t2);
      std::memcpy(x1, t1.v, 32);
    } else {
      limbs_sub(v, v, u);
      fe_sub(c, t2, t2, t1);
      std::memcpy(x2, t2.v, 32);
    }
  }
  std::memcpy(r.v, limbs_one(u) ? x1 : x2, 32);
}

// r = a^-1 in the Montgomery domain (a Montgomery, non-zero). The plain inverse of
// a R is a^-1 R^-1; multiplying by R^3 brings it back to a^-1 R.
void fe_inv(const Curve& c, Fe& r, const Fe& a) {
  Fe t;
  fe_inv_plain(c, t, a);
  fe_mul(c, r, t, c.r3);
}

// As fe_inv, for secret-dependent values: the inversion runs on a times a random factor.
bool fe_inv_blinded(const Curve& c, Fe& r, const Fe& a) {
  Fe b;
  for (int tries = 0;; tries++) {
    uint8_t buf[32];
    if (tries == 100 || !random_bytes(buf, sizeof buf)) return false;
    fe_from_bytes(b, buf);
    b.v[3] &= c.pl[3] | (c.pl[3] >> 1) | (c.pl[3] >> 2) | (c.pl[3] >> 4) | (c.pl[3] >> 8) |
              (c.pl[3] >> 16) | (c.pl[3] >> 32);  // below the top bit of p
    if (!fe_is_zero(b) && fe_below_p(c, b)) break;
  }
  Fe ab, inv;
  fe_mul(c, ab, a, b);
  fe_inv(c, inv, ab);
  fe_mul(c, r, inv, b);
  return true;
}

void fe_from_bytes(Fe& r, const uint8_t le[32]) {
  for (int j = 0; j < 4; j++) {
    uint64_t w = 0;
    for (int k = 7; k >= 0; k--) w = (w << 8) | le[8 * j + k];
    r.v[j] = w;
  }
}

void fe_to_bytes(uint8_t le[32], const Fe& a) {
  for (int j = 0; j < 4; j++)
    for (int k = 0; k < 8; k++) le[8 * j + k] = uint8_t(a.v[j] >> (8 * k));
}

// Whether 32 little-endian bytes hold a number below p.
bool fe_below_p(const Curve& c, const Fe& a) {
  for (int j = 3; j >= 0; j--) {
    if (a.v[j] != c.pl[j]) return a.v[j] < c.pl[j];
  }
  return false;
}

inline void fe_to_mont(const Curve& c, Fe& r, const Fe& a) { fe_mul(c, r, a, c.r2); }
inline void fe_from_mont(const Curve& c, Fe& r, const Fe& a) {
  Fe one = {{1, 0, 0, 0}};
  fe_mul(c, r, a, one);
}

bool fe_from_bn(Fe& r, const BIGNUM* b) {
  uint8_t buf[32];
  if (BN_bn2lebinpad(b, buf, 32) != 32) return false;
  fe_from_bytes(r, buf);
  return true;
}

// ---- Points: Jacobian coordinates in the Montgomery domain; Z = 0 is infinity.

struct Jacobian {
  Fe X, Y, Z;
};

inline bool is_infinity(const Jacobian& p) { return fe_is_zero(p.Z); }
inline void set_infinity(Jacobian& p) { p.Z = Fe{{0, 0, 0, 0}}; }

void point_dbl(const Curve& c, Jacobian& r, const Jacobian& s) {
  if (is_infinity(s)) {
    set_infinity(r);
    return;
  }
  Fe xx, yy, yyyy, zz, S, M, u, z3;
  fe_sqr(c, xx, s.X);
  fe_sqr(c, yy, s.Y);
  fe_sqr(c, yyyy, yy);
  fe_sqr(c, zz, s.Z);
  fe_mul(c, S, s.X, yy);
  fe_add(c, S, S, S);
  fe_add(c, S, S, S);  // S = 4 X Y^2
  fe_sqr(c, u, zz);
  fe_mul(c, u, u, c.aM);
  fe_add(c, M, xx, xx);
  fe_add(c, M, M, xx);
  fe_add(c, M, M, u);  // M = 3 X^2 + a Z^4
  fe_mul(c, z3, s.Y, s.Z);
  fe_add(c, z3, z3, z3);  // Z3 = 2 Y Z
  fe_sqr(c, u, M);
  fe_sub(c, u, u, S);
  fe_sub(c, u, u, S);  // X3 = M^2 - 2S
  fe_sub(c, S, S, u);
  fe_mul(c, S, S, M);
  fe_add(c, yyyy, yyyy, yyyy);
  fe_add(c, yyyy, yyyy, yyyy);
  fe_add(c, yyyy, yyyy, yyyy);
  fe_sub(c, r.Y, S, yyyy);  // Y3 = M (S - X3) - 8 Y^4
  r.X = u;
  r.Z = z3;
}

// r = s + (x2, y2), the second point affine and finite.
void point_add_affine(const Curve& c, Jacobian& r, const Jacobian& s, const Fe& x2, const Fe& y2) {
  if (is_infinity(s)) {
    r.X = x2;
    r.Y = y2;
    r.Z = c.one;
    return;
  }
  Fe z1z1, u2, s2, h, rr, hh, hhh, v, x3, z3;
  fe_sqr(c, z1z1, s.Z);
  fe_mul(c, u2, x2, z1z1);
  fe_mul(c, s2, y2, s.Z);
  fe_mul(c, s2, s2, z1z1);
  fe_sub(c, h, u2, s.X);
  fe_sub(c, rr, s2, s.Y);
  if (fe_is_zero(h)) {
    if (fe_is_zero(rr)) point_dbl(c, r, s);
    else set_infinity(r);
    return;
  }
  fe_sqr(c, hh, h);
  fe_mul(c, hhh, h, hh);
  fe_mul(c, v, s.X, hh);
  fe_mul(c, z3, s.Z, h);
  fe_mul(c, s2, s.Y, hhh);
  fe_sqr(c, x3, rr);
  fe_sub(c, x3, x3, hhh);
  fe_sub(c, x3, x3, v);
  fe_sub(c, x3, x3, v);
  fe_sub(c, v, v, x3);
  fe_mul(c, v, v, rr);
  fe_sub(c, r.Y, v, s2);
  r.X = x3;
  r.Z = z3;
}

// r = s + t, both Jacobian.
void point_add(const Curve& c, Jacobian& r, const Jacobian& s, const Jacobian& t) {
  if (is_infinity(s)) {
    r = t;
    return;
  }
  if (is_infinity(t)) {
    r = s;
    return;
  }
  Fe z1z1, z2z2, u1, u2, s1, s2, h, rr, hh, hhh, x3, z3;
  fe_sqr(c, z1z1, s.Z);
  fe_sqr(c, z2z2, t.Z);
  fe_mul(c, u1, s.X, z2z2);
  fe_mul(c, u2, t.X, z1z1);
  fe_mul(c, s1, s.Y, t.Z);
  fe_mul(c, s1, s1, z2z2);
  fe_mul(c, s2, t.Y, s.Z);
  fe_mul(c, s2, s2, z1z1);
  fe_sub(c, h, u2, u1);
  fe_sub(c, rr, s2, s1);
  if (fe_is_zero(h)) {
    if (fe_is_zero(rr)) point_dbl(c, r, s);
    else set_infinity(r);
    return;
  }
  fe_sqr(c, hh, h);
  fe_mul(c, hhh, h, hh);
  fe_mul(c, u1, u1, hh);  // V
  fe_mul(c, z3, s.Z, t.Z);
  fe_mul(c, z3, z3, h);
  fe_mul(c, s1, s1, hhh);
  fe_sqr(c, x3, rr);
  fe_sub(c, x3, x3, hhh);
  fe_sub(c, x3, x3, u1);
  fe_sub(c, x3, x3, u1);
  fe_sub(c, u1, u1, x3);
  fe_mul(c, u1, u1, rr);
  fe_sub(c, r.Y, u1, s1);
  r.X = x3;
  r.Z = z3;
}

// Affine coordinates, Montgomery domain; false for infinity.
bool point_affine_mont(const Curve& c, const Jacobian& s, Fe& x, Fe& y) {
  if (is_infinity(s)) return false;
  Fe zi, zi2, zi3;
  if (!fe_inv_blinded(c, zi, s.Z)) return false;
  fe_sqr(c, zi2, zi);
  fe_mul(c, zi3, zi2, zi);
  fe_mul(c, x, s.X, zi2);
  fe_mul(c, y, s.Y, zi3);
  return true;
}

// Affine coordinates as 32-byte little-endian numbers; false for infinity.
bool point_affine_bytes(const Curve& c, const Jacobian& s, uint8_t x[32], uint8_t y[32]) {
  Fe xm, ym, t;
  if (!point_affine_mont(c, s, xm, ym)) return false;
  fe_from_mont(c, t, xm);
  fe_to_bytes(x, t);
  fe_from_mont(c, t, ym);
  fe_to_bytes(y, t);
  return true;
}

// r = k G through the comb table; k is 32 bytes little-endian.
void mul_base(const Curve& c, Jacobian& r, const uint8_t k[32]) {
  set_infinity(r);
  for (int i = 0; i < 32; i++) {
    if (k[i] != 0) {
      const AffinePoint& e = c.comb[i * 255 + k[i] - 1];
      point_add_affine(c, r, r, e.x, e.y);
    }
  }
}

// r = k P for a finite affine point P (Montgomery domain), with a 4-bit window.
void mul_point(const Curve& c, Jacobian& r, const Fe& px, const Fe& py, const uint8_t k[32]) {
  Jacobian table[15];
  table[0].X = px;
  table[0].Y = py;
  table[0].Z = c.one;
  for (int j = 1; j < 15; j++) point_add_affine(c, table[j], table[j - 1], px, py);
  set_infinity(r);
  for (int i = 63; i >= 0; i--) {
    if (!is_infinity(r))
      for (int d = 0; d < 4; d++) point_dbl(c, r, r);
    int nib = (k[i / 2] >> (4 * (i & 1))) & 15;
    if (nib != 0) point_add(c, r, r, table[nib - 1]);
  }
  cleanse(table, sizeof table);
}

// Loads a public key (X then Y, little-endian): both below p and on the curve.
bool load_point(const Curve& c, const uint8_t pub[64], Fe& xm, Fe& ym) {
  Fe x, y;
  fe_from_bytes(x, pub);
  fe_from_bytes(y, pub + 32);
  if (!fe_below_p(c, x) || !fe_below_p(c, y)) return false;
  fe_to_mont(c, xm, x);
  fe_to_mont(c, ym, y);
  Fe l, r;
  fe_sqr(c, l, ym);
  fe_sqr(c, r, xm);
  fe_add(c, r, r, c.aM);
  fe_mul(c, r, r, xm);
  fe_add(c, r, r, c.bM);
  return fe_equal(l, r);
}

bool hex_bn(BIGNUM** out, const char* text) {
  *out = nullptr;
  return BN_hex2bn(out, text) != 0;
}

void build_curve(int index) {
  Curve& c = g_curves[index];
  const CurveText& t = *kCurveTexts[index];
  BnCtx bctx;
  BIGNUM *a = nullptr, *b = nullptr, *gx = nullptr, *gy = nullptr;
  BIGNUM* tmp = bctx.get();
  bool ok = tmp != nullptr && hex_bn(&c.p, t.p) && hex_bn(&a, t.a) && hex_bn(&b, t.b) &&
            hex_bn(&c.q, t.q) && hex_bn(&gx, t.x) && hex_bn(&gy, t.y);
  Fe f;
  if (ok) {
    ok = fe_from_bn(f, c.p);
    for (int j = 0; j < 4; j++) c.pl[j] = f.v[j];
    // n0 = -p^-1 mod 2^64 by Newton's iteration.
    uint64_t inv = 1;
    for (int i = 0; i < 6; i++) inv *= 2 - c.pl[0] * inv;
    c.n0 = 0 - inv;
    ok = ok && BN_set_word(tmp, 1) && BN_lshift(tmp, tmp, 512) && BN_mod(tmp, tmp, c.p, bctx.ctx) &&
         fe_from_bn(c.r2, tmp);
    ok = ok && BN_set_word(tmp, 1) && BN_lshift(tmp, tmp, 768) && BN_mod(tmp, tmp, c.p, bctx.ctx) &&
         fe_from_bn(c.r3, tmp);
    ok = ok && BN_set_word(tmp, 1) && BN_lshift(tmp, tmp, 256) && BN_mod(tmp, tmp, c.p, bctx.ctx) &&
         fe_from_bn(c.one, tmp);
  }
  if (ok) {
    Fe v;
    ok = fe_from_bn(v, a);
    fe_to_mont(c, c.aM, v);
    ok = ok && fe_from_bn(v, b);
    fe_to_mont(c, c.bM, v);
    ok = ok && fe_from_bn(v, gx);
    fe_to_mont(c, c.gx, v);
    ok = ok && fe_from_bn(v, gy);
    fe_to_mont(c, c.gy, v);
  }
  BN_free(a);
  BN_free(b);
  BN_free(gx);
  BN_free(gy);
  if (!ok) return;

  // The comb rows: base = 256^i G; the row holds base, 2 base, ..., 255 base. The points are
  // made in Jacobian coordinates and brought to affine ones with one inversion per row
  // (Montgomery's trick).
  c.comb.resize(32 * 255);
  std::vector<Jacobian> row(255);
  std::vector<Fe> prefix(255);
  Jacobian base;
  base.X = c.gx;
  base.Y = c.gy;
  base.Z = c.one;
  for (int i = 0; i < 32; i++) {
    row[0] = base;
    for (int j = 1; j < 255; j++) point_add(c, row[j], row[j - 1], base);
    prefix[0] = row[0].Z;
    for (int j = 1; j < 255; j++) {
      if (is_infinity(row[j])) return;
      fe_mul(c, prefix[j], prefix[j - 1], row[j].Z);
    }
    Fe inv, zi, zi2, zi3;
    fe_inv(c, inv, prefix[254]);
    for (int j = 254; j >= 0; j--) {
      if (j > 0) {
        fe_mul(c, zi, inv, prefix[j - 1]);
        fe_mul(c, inv, inv, row[j].Z);
      } else {
        zi = inv;
      }
      fe_sqr(c, zi2, zi);
      fe_mul(c, zi3, zi2, zi);
      AffinePoint& e = c.comb[i * 255 + j];
      fe_mul(c, e.x, row[j].X, zi2);
      fe_mul(c, e.y, row[j].Y, zi3);
    }
    for (int d = 0; d < 8; d++) point_dbl(c, base, base);
  }
  c.ok = true;
}

const Curve* get_curve(CurveId id) {
  int index = curve_index(id);
  std::call_once(g_curve_once[index], [index] {
    ErrorQueueGuard guard;
    build_curve(index);
  });
  return g_curves[index].ok ? &g_curves[index] : nullptr;
}

// e = alpha mod q, alpha the hash read little-endian; 0 becomes 1.
bool hash_to_e(const Curve& c, const uint8_t hash[32], BIGNUM* e, BN_CTX* ctx) {
  if (BN_lebin2bn(hash, 32, e) == nullptr || !BN_nnmod(e, e, c.q, ctx)) return false;
  if (BN_is_zero(e)) return BN_one(e) == 1;
  return true;
}

// A random number in [1, q-1] from the operating system.
bool random_scalar(const Curve& c, BIGNUM* k) {
  int bits = BN_num_bits(c.q);
  uint8_t buf[32];
  for (int tries = 0; tries < 1000; tries++) {
    if (!random_bytes(buf, sizeof buf)) break;
    if (bits % 8 != 0) buf[0] &= uint8_t((1u << (bits % 8)) - 1);
    if (BN_bin2bn(buf, 32, k) == nullptr) break;
    if (!BN_is_zero(k) && BN_cmp(k, c.q) < 0) {
      cleanse(buf, sizeof buf);
      return true;
    }
  }
  cleanse(buf, sizeof buf);
  return false;
}

// Reads a private value: 1 <= d < q.
bool load_private(const Curve& c, const uint8_t priv[32], BIGNUM* d) {
  return BN_lebin2bn(priv, 32, d) != nullptr && !BN_is_zero(d) && BN_cmp(d, c.q) < 0;
}

// A scalar below 2^256 as 32 little-endian bytes, for the point multiplications.
bool scalar_bytes(const BIGNUM* k, uint8_t out[32]) { return BN_bn2lebinpad(k, out, 32) == 32; }

bool sign_with(const Curve& c, BN_CTX* ctx, const BIGNUM* d, const uint8_t hash[32],
               const uint8_t* fixed_k, uint8_t sig[64]) {
  BIGNUM* e = BN_CTX_get(ctx);
  BIGNUM* k = BN_CTX_get(ctx);
  BIGNUM* r = BN_CTX_get(ctx);
  BIGNUM* s = BN_CTX_get(ctx);
  BIGNUM* t = BN_CTX_get(ctx);
  if (t == nullptr || !hash_to_e(c, hash, e, ctx)) return false;
  BN_set_flags(k, BN_FLG_CONSTTIME);
  uint8_t kb[32], x[32], y[32];
  bool ok = false;
  for (int tries = 0; tries < 100 && !ok; tries++) {
    if (fixed_k != nullptr) {
      if (BN_bin2bn(fixed_k, 32, k) == nullptr || BN_is_zero(k) || BN_cmp(k, c.q) >= 0) break;
    } else if (!random_scalar(c, k)) {
      break;
    }
    Jacobian C;
    if (!scalar_bytes(k, kb)) break;
    mul_base(c, C, kb);
    if (!point_affine_bytes(c, C, x, y)) continue;
    // r = x mod q; s = (r d + k e) mod q
    if (BN_lebin2bn(x, 32, r) == nullptr || !BN_nnmod(r, r, c.q, ctx)) break;
    if (BN_is_zero(r)) continue;
    if (!BN_mod_mul(s, r, d, c.q, ctx) || !BN_mod_mul(t, k, e, c.q, ctx) ||
        !BN_mod_add_quick(s, s, t, c.q))
      break;
    if (BN_is_zero(s)) continue;
    ok = BN_bn2binpad(s, sig, 32) == 32 && BN_bn2binpad(r, sig + 32, 32) == 32;
    if (!ok) break;
  }
  cleanse(kb, sizeof kb);
  return ok;
}

}  // namespace

const uint8_t* curve_oid(CurveId id) { return kCurveOids[static_cast<int>(id)]; }

bool curve_by_oid(const uint8_t* der, size_t len, CurveId* out) {
  if (der == nullptr || len != kOidDerLength) return false;
  for (int i = 0; i < 6; i++) {
    if (std::memcmp(der, kCurveOids[i], kOidDerLength) == 0) {
      *out = static_cast<CurveId>(i);
      return true;
    }
  }
  return false;
}

bool public_from_private(CurveId curve, const uint8_t priv[32], uint8_t pub[64]) {
  ErrorQueueGuard guard;
  const Curve* c = get_curve(curve);
  BnCtx bctx;
  BIGNUM* d = bctx.get();
  if (c == nullptr || d == nullptr || !load_private(*c, priv, d)) return false;
  Jacobian Q;
  mul_base(*c, Q, priv);
  return point_affine_bytes(*c, Q, pub, pub + 32);
}

bool generate_key_pair(CurveId curve, uint8_t priv[32], uint8_t pub[64]) {
  {
    ErrorQueueGuard guard;
    const Curve* c = get_curve(curve);
    BnCtx bctx;
    BIGNUM* d = bctx.get();
    if (c == nullptr || d == nullptr || !random_scalar(*c, d) || BN_bn2lebinpad(d, priv, 32) != 32)
      return false;
  }
  if (public_from_private(curve, priv, pub)) return true;
  cleanse(priv, 32);
  return false;
}

bool public_key_valid(CurveId curve, const uint8_t pub[64]) {
  ErrorQueueGuard guard;
  const Curve* c = get_curve(curve);
  Fe x, y;
  return c != nullptr && load_point(*c, pub, x, y);
}

bool sign_hash_with_k(CurveId curve, const uint8_t priv[32], const uint8_t hash[32],
                      const uint8_t k_be[32], uint8_t sig[64]) {
  ErrorQueueGuard guard;
  const Curve* c = get_curve(curve);
  BnCtx bctx;
  BIGNUM* d = bctx.get();
  if (c == nullptr || d == nullptr) return false;
  BN_set_flags(d, BN_FLG_CONSTTIME);
  if (!load_private(*c, priv, d)) return false;
  return sign_with(*c, bctx.ctx, d, hash, k_be, sig);
}

bool sign_hash(CurveId curve, const uint8_t priv[32], const uint8_t hash[32], uint8_t sig[64]) {
  return sign_hash_with_k(curve, priv, hash, nullptr, sig);
}

bool verify_hash(CurveId curve, const uint8_t pub[64], const uint8_t hash[32],
                 const uint8_t sig[64]) {
  ErrorQueueGuard guard;
  const Curve* c = get_curve(curve);
  BnCtx bctx;
  if (c == nullptr || bctx.ctx == nullptr) return false;
  BN_CTX* ctx = bctx.ctx;
  BIGNUM* r = bctx.get();
  BIGNUM* s = bctx.get();
  BIGNUM* e = bctx.get();
  BIGNUM* v = bctx.get();
  BIGNUM* z1 = bctx.get();
  BIGNUM* z2 = bctx.get();
  Fe qx, qy;
  if (z2 == nullptr || !load_point(*c, pub, qx, qy)) return false;
  if (BN_bin2bn(sig, 32, s) == nullptr || BN_bin2bn(sig + 32, 32, r) == nullptr) return false;
  if (BN_is_zero(r) || BN_is_zero(s) || BN_cmp(r, c->q) >= 0 || BN_cmp(s, c->q) >= 0) return false;
  if (!hash_to_e(*c, hash, e, ctx) || BN_mod_inverse(v, e, c->q, ctx) == nullptr) return false;
  // z1 = s v, z2 = -r v (mod q); C = z1 G + z2 Q; valid when x(C) mod q = r.
  if (!BN_mod_mul(z1, s, v, c->q, ctx) || !BN_mod_mul(z2, r, v, c->q, ctx) ||
      !BN_mod_sub(z2, c->q, z2, c->q, ctx))
    return false;
  uint8_t b1[32], b2[32], x[32], y[32];
  if (!scalar_bytes(z1, b1) || !scalar_bytes(z2, b2)) return false;
  Jacobian A, B;
  mul_base(*c, A, b1);
  if (!BN_is_zero(z2)) {
    mul_point(*c, B, qx, qy, b2);
    point_add(*c, A, A, B);
  }
  if (!point_affine_bytes(*c, A, x, y)) return false;
  if (BN_lebin2bn(x, 32, v) == nullptr || !BN_nnmod(v, v, c->q, ctx)) return false;
  return BN_cmp(v, r) == 0;
}

bool vko(CurveId curve, const uint8_t priv[32], const uint8_t peer_pub[64], const uint8_t ukm[8],
         uint8_t kek[32]) {
  uint8_t point[64], t[32];
  bool ok;
  {
    ErrorQueueGuard guard;
    const Curve* c = get_curve(curve);
    BnCtx bctx;
    BIGNUM* d = bctx.get();
    BIGNUM* u = bctx.get();
    Fe px, py;
    if (c == nullptr || u == nullptr) return false;
    BN_set_flags(d, BN_FLG_CONSTTIME);
    if (!load_private(*c, priv, d) || !load_point(*c, peer_pub, px, py)) return false;
    // K = (UKM d mod q) P
    if (BN_lebin2bn(ukm, 8, u) == nullptr || !BN_mod_mul(d, d, u, c->q, bctx.ctx) || BN_is_zero(d) ||
        !scalar_bytes(d, t)) {
      cleanse(t, sizeof t);
      return false;
    }
    Jacobian K;
    mul_point(*c, K, px, py, t);
    ok = point_affine_bytes(*c, K, point, point + 32);
    cleanse(t, sizeof t);
    cleanse(&K, sizeof K);
  }
  if (ok) gost94(SboxId::kHashCryptoPro, point, sizeof point, kek);
  cleanse(point, sizeof point);
  return ok;
}

}  // namespace vexilgost
