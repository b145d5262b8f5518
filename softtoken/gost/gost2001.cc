// GOST R 34.10-2001 on the curves of RFC 4357, with point arithmetic of our own over
// OpenSSL's BIGNUM Montgomery multiplication. OpenSSL's EC_POINT_mul is avoided on purpose:
// it blinds with random numbers drawn through the default RAND_METHOD, which in the
// module's process is served by the token itself.
#include <openssl/bn.h>
#include <openssl/err.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "gost.h"
#include "gost_internal.h"

namespace vexilgost {

// Brackets an OpenSSL call sequence: the constructor marks the top of the error queue, and the
// destructor drops whatever was pushed above the mark. With an empty queue there is nothing to
// mark, and the pop leaves it empty again.
ErrorQueueGuard::ErrorQueueGuard() { ERR_set_mark(); }
ErrorQueueGuard::~ErrorQueueGuard() { ERR_pop_to_mark(); }

namespace {

// Big-endian hex text of a curve y^2 = x^3 + a x + b over the integers mod p. q is the prime order
// of the generator (x, y).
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
// Here, as in the next two sets, a equals p - 3 (...FD97 - 3 = ...FD94). The test curve has a = 7,
// so the point formulas must take a from the curve and cannot use the a = -3 shortcut.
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

// The arc is the last but one number of the identifier: 0x23 is 35 (signature sets) and 0x24 is 36
// (the Xch sets).
#define GOST_OID(arc, n) {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, arc, n}
// The rows must stay in the order of the CurveId enumerators, because curve_oid and curve_by_oid
// cast between row number and enumerator.
const uint8_t kCurveOids[6][kOidDerLength] = {
    GOST_OID(0x23, 0), GOST_OID(0x23, 1), GOST_OID(0x23, 2),
    GOST_OID(0x23, 3), GOST_OID(0x24, 0), GOST_OID(0x24, 1),
};

// The distinct curves: XchA is CryptoPro A's curve, XchB CryptoPro C's.
enum { kTestCurve, kCurveAIndex, kCurveBIndex, kCurveCIndex, kDistinctCurves };

// Folds six identifiers into four curves, so that sets sharing a curve also share its comb table
// and once flag.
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

// Indexed by the values of the enum above; the two orders must agree.
const CurveText* const kCurveTexts[kDistinctCurves] = {&kCurveTest, &kCurveA, &kCurveB, &kCurveC};

// Owns a BN_CTX with one open frame. Numbers taken from it are borrowed: they stay valid until
// this object is destroyed and must not be freed one by one.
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
  // Once BN_CTX_get has failed, later calls on the same frame return null too. Callers can
  // therefore take several numbers and test only the last.
  BIGNUM* get() { return ctx ? BN_CTX_get(ctx) : nullptr; }
};

// An affine point with coordinates in the Montgomery domain (static tables).
struct AffineM {
  BIGNUM* x;
  BIGNUM* y;
};

// A curve with its Montgomery context, its constants in Montgomery form and the fixed-base
// table of its generator: comb[i][j-1] = j * 16^i * G for i < 64, 1 <= j <= 15.
struct Curve {
  // These are plain values; the three on the next line are the same kind of number multiplied by R
  // mod p. Mixing the two forms gives wrong results without any error.
  BIGNUM *p, *a, *b, *q, *gx, *gy;
  BIGNUM *aM, *bM, *oneM;
  BN_MONT_CTX* mont;
  std::vector<AffineM> comb;  // 64 * 15 entries
  // Set as the last step of build_curve, so a half-built curve stays false and get_curve does not
  // hand it out.
  bool ok = false;
};

// Each entry is written once, under its flag in g_curve_once, and only read afterwards, so threads
// can share it without a lock.
Curve g_curves[kDistinctCurves];
std::once_flag g_curve_once[kDistinctCurves];

// The working field of one operation: scratch numbers from a BN_CTX, failures accumulated
// in ok (they can only be allocation failures) and checked once by the caller.
class Field {
 public:
  // The initialiser of ok runs before this body, so a failed allocation here is not overwritten.
  // The curve's mont and p must be set before arithmetic is done through this object.
  Field(const Curve& c, BN_CTX* ctx) : c_(c), ctx_(ctx) {
    for (auto& t : t_) {
      t = BN_CTX_get(ctx);
      if (t == nullptr) ok = false;
    }
  }
  bool ok = true;
  const Curve& curve() const { return c_; }
  BN_CTX* ctx() const { return ctx_; }

  // Both inputs carry a factor R and the multiplication removes one: (xR)(yR)/R = (xy)R, so the
  // product stays in the Montgomery domain.
  void mul(BIGNUM* r, const BIGNUM* x, const BIGNUM* y) {
    ok &= BN_mod_mul_montgomery(r, x, y, c_.mont, ctx_) == 1;
  }
  void sqr(BIGNUM* r, const BIGNUM* x) { mul(r, x, x); }
  // The quick variants correct by p at most once, so both inputs must already lie in [0, p). Every
  // result here is reduced again, which keeps that true along a chain of steps.
  void add(BIGNUM* r, const BIGNUM* x, const BIGNUM* y) { ok &= BN_mod_add_quick(r, x, y, c_.p) == 1; }
  void sub(BIGNUM* r, const BIGNUM* x, const BIGNUM* y) { ok &= BN_mod_sub_quick(r, x, y, c_.p) == 1; }
  void copy(BIGNUM* r, const BIGNUM* x) { ok &= BN_copy(r, x) != nullptr; }

  // Jacobian point in the Montgomery domain; Z = 0 is the point at infinity.
  struct Point {
    BIGNUM *X, *Y, *Z;
  };

  // Testing Z alone is enough, since a failure on X or Y makes the later BN_CTX_get fail too. A
  // new point starts as infinity.
  bool new_point(Point* pt) {
    pt->X = BN_CTX_get(ctx_);
    pt->Y = BN_CTX_get(ctx_);
    pt->Z = BN_CTX_get(ctx_);
    if (pt->Z == nullptr) ok = false;
    else BN_zero(pt->Z);
    return ok;
  }
  // X and Y keep stale values; the point routines look at Z before they use them.
  void set_infinity(Point& r) { BN_zero(r.Z); }
  bool is_infinity(const Point& r) const { return BN_is_zero(r.Z); }
  void set_affine(Point& r, const BIGNUM* x, const BIGNUM* y) {
    copy(r.X, x);
    copy(r.Y, y);
    copy(r.Z, c_.oneM);
  }
  void copy_point(Point& r, const Point& s) {
    copy(r.X, s.X);
    copy(r.Y, s.Y);
    copy(r.Z, s.Z);
  }

  // r may be the same point as s, which the multiplication loops rely on. A point with Y = 0 needs
  // no special case: Z3 = 2 Y Z becomes 0, which is infinity.
  void dbl(Point& r, const Point& s) {
    if (is_infinity(s)) {
      set_infinity(r);
      return;
    }
    BIGNUM *xx = t_[0], *yy = t_[1], *yyyy = t_[2], *zz = t_[3], *S = t_[4], *M = t_[5], *u = t_[6];
    sqr(xx, s.X);
    sqr(yy, s.Y);
    sqr(yyyy, yy);
    sqr(zz, s.Z);
    mul(S, s.X, yy);
    add(S, S, S);
    add(S, S, S);  // S = 4 X Y^2
    sqr(u, zz);
    mul(u, u, c_.aM);
    add(M, xx, xx);
    add(M, M, xx);
    add(M, M, u);  // M = 3 X^2 + a Z^4
    // First write to r. From here on neither s.Y nor s.Z is read, so the order of these steps is
    // what makes r = s work.
    mul(r.Z, s.Y, s.Z);
    add(r.Z, r.Z, r.Z);  // Z3 = 2 Y Z
    sqr(u, M);
    sub(u, u, S);
    sub(u, u, S);  // X3 = M^2 - 2S
    sub(S, S, u);
    mul(S, S, M);
    // Three doublings turn Y^4 into 2, 4 and then 8 Y^4.
    add(yyyy, yyyy, yyyy);
    add(yyyy, yyyy, yyyy);
    add(yyyy, yyyy, yyyy);
    sub(r.Y, S, yyyy);  // Y3 = M (S - X3) - 8 Y^4
    copy(r.X, u);
  }

  // r = s + (x2, y2), the second point affine and finite.
  void add_affine(Point& r, const Point& s, const BIGNUM* x2, const BIGNUM* y2) {
    // Without this exit Z3 = Z1 H would be 0, and the sum would come out as infinity instead of
    // the second point.
    if (is_infinity(s)) {
      set_affine(r, x2, y2);
      return;
    }
    BIGNUM *z1z1 = t_[7], *u2 = t_[8], *s2 = t_[9], *h = t_[10], *rr = t_[11], *hh = t_[12],
           *hhh = t_[13], *v = t_[14];
    // Scales the affine point to the denominators of s: u2 = x2 Z1^2 and s2 = y2 Z1^3. After that
    // h and rr are the differences in x and y, compared without an inversion.
    sqr(z1z1, s.Z);
    mul(u2, x2, z1z1);
    mul(s2, y2, s.Z);
    mul(s2, s2, z1z1);
    sub(h, u2, s.X);
    sub(rr, s2, s.Y);
    // Equal x means the same point or its opposite. The general formula would give Z3 = 0 for
    // both, so equal points must go to dbl; opposite points really do sum to infinity.
    if (BN_is_zero(h)) {
      if (BN_is_zero(rr)) dbl(r, s);
      else set_infinity(r);
      return;
    }
    sqr(hh, h);
    mul(hhh, h, hh);
    mul(v, s.X, hh);
    mul(r.Z, s.Z, h);
    mul(s2, s.Y, hhh);  // s2 now Y1 H^3
    sqr(u2, rr);
    sub(u2, u2, hhh);
    sub(u2, u2, v);
    sub(u2, u2, v);  // X3
    sub(v, v, u2);
    mul(v, v, rr);
    sub(r.Y, v, s2);
    copy(r.X, u2);
  }

  // r = s + t, both Jacobian.
  void add_jacobian(Point& r, const Point& s, const Point& t) {
    // Z3 is the product Z1 Z2 H, so an infinite operand would wipe out the other one; both cases
    // return the finite operand instead.
    if (is_infinity(s)) {
      copy_point(r, t);
      return;
    }
    if (is_infinity(t)) {
      copy_point(r, s);
      return;
    }
    BIGNUM *z1z1 = t_[7], *z2z2 = t_[8], *u1 = t_[9], *u2 = t_[10], *s1 = t_[11], *s2 = t_[12],
           *h = t_[13], *rr = t_[14], *hh = t_[15], *hhh = t_[16];
    // Cross-multiplies so that both points share a denominator: u1 = X1 Z2^2 against u2 = X2 Z1^2,
    // and s1 = Y1 Z2^3 against s2 = Y2 Z1^3.
    sqr(z1z1, s.Z);
    sqr(z2z2, t.Z);
    mul(u1, s.X, z2z2);
    mul(u2, t.X, z1z1);
    mul(s1, s.Y, t.Z);
    mul(s1, s1, z2z2);
    mul(s2, t.Y, s.Z);
    mul(s2, s2, z1z1);
    sub(h, u2, u1);
    sub(rr, s2, s1);
    if (BN_is_zero(h)) {
      if (BN_is_zero(rr)) dbl(r, s);
      else set_infinity(r);
      return;
    }
    sqr(hh, h);
    mul(hhh, h, hh);
    mul(u1, u1, hh);  // V
    // r may alias s or t: both Z values are read in this one call, and the inputs' X and Y are
    // already folded into temporaries.
    mul(r.Z, s.Z, t.Z);
    mul(r.Z, r.Z, h);
    mul(s1, s1, hhh);
    sqr(u2, rr);
    sub(u2, u2, hhh);
    sub(u2, u2, u1);
    sub(u2, u2, u1);  // X3
    sub(u1, u1, u2);
    mul(u1, u1, rr);
    sub(r.Y, u1, s1);
    copy(r.X, u2);
  }

  // Affine coordinates (plain, not Montgomery) of a finite point.
  bool to_affine(const Point& s, BIGNUM* x, BIGNUM* y) {
    if (is_infinity(s)) return false;
    BIGNUM *z = t_[0], *zi = t_[1], *zi2 = t_[2];
    // Z leaves the Montgomery domain first, because inverting Z R directly would give Z^-1 R^-1.
    // The inverse is then converted back for the multiplications.
    ok &= BN_from_montgomery(z, s.Z, c_.mont, ctx_) == 1;
    ok &= BN_mod_inverse(zi, z, c_.p, ctx_) != nullptr;
    ok &= BN_to_montgomery(zi, zi, c_.mont, ctx_) == 1;
    sqr(zi2, zi);
    mul(x, s.X, zi2);
    // zi2 now holds the inverse cubed, so x has to be computed before this line.
    mul(zi2, zi2, zi);
    mul(y, s.Y, zi2);
    ok &= BN_from_montgomery(x, x, c_.mont, ctx_) == 1;
    ok &= BN_from_montgomery(y, y, c_.mont, ctx_) == 1;
    return ok;
  }

  // r = k G through the comb table (k < 2^256).
  void mul_base(Point& r, const BIGNUM* k) {
    uint8_t kb[32];
    // Padding fills all 32 bytes for a small k; a number that does not fit clears ok and the loop
    // is skipped.
    ok &= BN_bn2lebinpad(k, kb, 32) == 32;
    set_infinity(r);
    for (int i = 0; i < 64 && ok; i++) {
      // Even i is the low nibble of byte i / 2, odd i the high one.
      int nib = (kb[i / 2] >> (4 * (i & 1))) & 15;
      if (nib != 0) {
        const AffineM& e = c_.comb[i * 15 + nib - 1];
        add_affine(r, r, e.x, e.y);
      }
    }
    cleanse(kb, sizeof kb);
  }

  // r = k P for a finite point P (affine, Montgomery domain), with a 4-bit window.
  void mul_point(Point& r, const BIGNUM* px, const BIGNUM* py, const BIGNUM* k) {
    Point table[15];
    for (auto& t : table) new_point(&t);
    if (!ok) return;
    set_affine(table[0], px, py);
    // table[j] holds (j + 1) P. The first round adds P to itself and so takes the doubling branch
    // of add_affine.
    for (int j = 1; j < 15; j++) add_affine(table[j], table[j - 1], px, py);
    uint8_t kb[32];
    ok &= BN_bn2lebinpad(k, kb, 32) == 32;
    set_infinity(r);
    for (int i = 63; i >= 0 && ok; i--) {
      // Leading zero nibbles cost no doublings, as r is still infinity.
      if (!is_infinity(r))
        for (int d = 0; d < 4; d++) dbl(r, r);
      int nib = (kb[i / 2] >> (4 * (i & 1))) & 15;
      if (nib != 0) add_jacobian(r, r, table[nib - 1]);
    }
    cleanse(kb, sizeof kb);
  }

  // Whether (x, y), plain coordinates, is a point of the curve.
  bool on_curve(const BIGNUM* x, const BIGNUM* y) {
    // Rejects values that would only match after reduction, such as x + p, so a point has just one
    // accepted encoding.
    if (BN_is_negative(x) || BN_is_negative(y) || BN_cmp(x, c_.p) >= 0 || BN_cmp(y, c_.p) >= 0)
      return false;
    BIGNUM *xm = t_[0], *ym = t_[1], *l = t_[2], *rr = t_[3];
    ok &= BN_to_montgomery(xm, x, c_.mont, ctx_) == 1;
    ok &= BN_to_montgomery(ym, y, c_.mont, ctx_) == 1;
    sqr(l, ym);
    // Evaluates the right side as (x^2 + a) x + b, saving one multiplication.
    sqr(rr, xm);
    add(rr, rr, c_.aM);
    mul(rr, rr, xm);
    add(rr, rr, c_.bM);
    return ok && BN_cmp(l, rr) == 0;
  }

 private:
  const Curve& c_;
  BN_CTX* ctx_;
  // Scratch is shared by fixed index: dbl uses 0 to 6, add_affine 7 to 14, add_jacobian 7 to 16,
  // to_affine 0 to 2 and on_curve 0 to 3. No value survives in it across calls.
  BIGNUM* t_[17];
};

// BN_hex2bn allocates a new number only when the target pointer is null, hence the reset first.
bool hex_bn(BIGNUM** out, const char* text) {
  *out = nullptr;
  return BN_hex2bn(out, text) != 0;
}

// Runs once per curve, from get_curve. Each early return leaves ok false, which marks the curve as
// unusable.
void build_curve(int index) {
  Curve& c = g_curves[index];
  const CurveText& t = *kCurveTexts[index];
  BnCtx bctx;
  if (bctx.ctx == nullptr) return;
  if (!hex_bn(&c.p, t.p) || !hex_bn(&c.a, t.a) || !hex_bn(&c.b, t.b) || !hex_bn(&c.q, t.q) ||
      !hex_bn(&c.gx, t.x) || !hex_bn(&c.gy, t.y))
    return;
  c.mont = BN_MONT_CTX_new();
  c.aM = BN_new();
  c.bM = BN_new();
  c.oneM = BN_new();
  if (!c.mont || !c.aM || !c.bM || !c.oneM || !BN_MONT_CTX_set(c.mont, c.p, bctx.ctx) ||
      !BN_to_montgomery(c.aM, c.a, c.mont, bctx.ctx) ||
      !BN_to_montgomery(c.bM, c.b, c.mont, bctx.ctx) ||
      !BN_to_montgomery(c.oneM, BN_value_one(), c.mont, bctx.ctx))
    return;

  // Can only be created now, because its arithmetic needs the Montgomery context and constants set
  // above.
  Field f(c, bctx.ctx);
  Field::Point base, acc;
  f.new_point(&base);
  f.new_point(&acc);
  BIGNUM* x = bctx.get();
  BIGNUM* y = bctx.get();
  BIGNUM* gxm = bctx.get();
  BIGNUM* gym = bctx.get();
  if (!f.ok || y == nullptr || gym == nullptr) return;
  BN_to_montgomery(gxm, c.gx, c.mont, bctx.ctx);
  BN_to_montgomery(gym, c.gy, c.mont, bctx.ctx);
  f.set_affine(base, gxm, gym);
  c.comb.reserve(64 * 15);
  for (int i = 0; i < 64 && f.ok; i++) {
    // base = 16^i G; the row holds base, 2 base, ..., 15 base.
    f.copy_point(acc, base);
    for (int j = 1; j <= 15 && f.ok; j++) {
      // At j = 2 both operands are equal, which add_jacobian passes on to dbl.
      if (j > 1) f.add_jacobian(acc, acc, base);
      AffineM e{BN_new(), BN_new()};
      // Storing affine entries costs an inversion for each of the 960 points, paid once, and lets
      // mul_base use the cheaper mixed addition.
      if (e.x == nullptr || e.y == nullptr || !f.to_affine(acc, x, y) ||
          !BN_to_montgomery(e.x, x, c.mont, bctx.ctx) ||
          !BN_to_montgomery(e.y, y, c.mont, bctx.ctx)) {
        // This pair is not in the table yet, so it is released here; BN_free accepts null.
        BN_free(e.x);
        BN_free(e.y);
        return;
      }
      c.comb.push_back(e);
    }
    // Four doublings multiply base by 16 for the next row.
    for (int d = 0; d < 4; d++) f.dbl(base, base);
  }
  // The size test also catches loops that stopped early on a failure.
  c.ok = f.ok && c.comb.size() == 64 * 15;
}

// Builds a curve on first use; concurrent callers wait for the builder. A build that returns with
// a failure still consumes the flag, so later calls get null without another attempt.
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
  // Zero has no inverse, which verify_hash needs, and would remove the hash from the signature
  // equation. Signing and verifying share this function, so both apply the same substitution.
  if (BN_is_zero(e)) return BN_one(e) == 1;
  return true;
}

// A random number in [1, q-1] from the operating system.
bool random_scalar(const Curve& c, BIGNUM* k) {
  int bits = BN_num_bits(c.q);
  uint8_t buf[32];
  for (int tries = 0; tries < 1000; tries++) {
    if (!random_bytes(buf, sizeof buf)) break;
    // buf[0] is the most significant byte for BN_bin2bn. The mask matters only for an order whose
    // bit length is not a multiple of 8; the four orders here have 256 bits.
    if (bits % 8 != 0) buf[0] &= uint8_t((1u << (bits % 8)) - 1);
    if (BN_bin2bn(buf, 32, k) == nullptr) break;
    // An out-of-range draw is discarded rather than reduced, so every scalar is equally likely.
    // For the orders just above 2^255 about half of the draws pass, which makes 1000 tries ample.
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
  // An out-of-range value is refused, not reduced mod q.
  return BN_lebin2bn(priv, 32, d) != nullptr && !BN_is_zero(d) && BN_cmp(d, c.q) < 0;
}

// Padding keeps each coordinate at a fixed place: x = 2 is stored as 02 followed by 31 zero bytes.
bool store_public(const BIGNUM* x, const BIGNUM* y, uint8_t pub[64]) {
  return BN_bn2lebinpad(x, pub, 32) == 32 && BN_bn2lebinpad(y, pub + 32, 32) == 32;
}

// Loads and checks a public key; on success xm, ym hold it in the Montgomery domain.
bool load_public(Field& f, const uint8_t pub[64], BIGNUM* xm, BIGNUM* ym) {
  const Curve& c = f.curve();
  // xm and ym hold plain numbers at first, the form on_curve expects, and are converted in place
  // only once the check has passed.
  if (BN_lebin2bn(pub, 32, xm) == nullptr || BN_lebin2bn(pub + 32, 32, ym) == nullptr) return false;
  if (!f.on_curve(xm, ym)) return false;
  return BN_to_montgomery(xm, xm, c.mont, f.ctx()) == 1 &&
         BN_to_montgomery(ym, ym, c.mont, f.ctx()) == 1;
}

bool sign_with(const Curve& c, BN_CTX* ctx, const BIGNUM* d, const uint8_t hash[32],
               const uint8_t* fixed_k, uint8_t sig[64]) {
  Field f(c, ctx);
  Field::Point C;
  f.new_point(&C);
  BIGNUM* e = BN_CTX_get(ctx);
  BIGNUM* k = BN_CTX_get(ctx);
  BIGNUM* x = BN_CTX_get(ctx);
  BIGNUM* y = BN_CTX_get(ctx);
  BIGNUM* r = BN_CTX_get(ctx);
  BIGNUM* s = BN_CTX_get(ctx);
  BIGNUM* t = BN_CTX_get(ctx);
  if (!f.ok || t == nullptr || !hash_to_e(c, hash, e, ctx)) return false;
  // Tells the BIGNUM routines that honour this flag to take their constant-time path for the
  // nonce.
  BN_set_flags(k, BN_FLG_CONSTTIME);
  // A retry helps only with random nonces. A fixed k gives the same r and s each time, so a zero
  // there ends in false.
  for (int tries = 0; tries < 100; tries++) {
    if (fixed_k != nullptr) {
      if (BN_bin2bn(fixed_k, 32, k) == nullptr || BN_is_zero(k) || BN_cmp(k, c.q) >= 0) return false;
    } else if (!random_scalar(c, k)) {
      return false;
    }
    f.mul_base(C, k);
    if (!f.ok || !f.to_affine(C, x, y)) return false;
    // On curves A and C q is smaller than p, so x can be q or more and has to be reduced.
    if (!BN_nnmod(r, x, c.q, ctx)) return false;
    // With r = 0 the private key would drop out of s.
    if (BN_is_zero(r)) continue;
    // s = (r d + k e) mod q
    if (!BN_mod_mul(s, r, d, c.q, ctx) || !BN_mod_mul(t, k, e, c.q, ctx) ||
        !BN_mod_add_quick(s, s, t, c.q))
      return false;
    // verify_hash refuses s = 0, so such a signature is not issued.
    if (BN_is_zero(s)) continue;
    return BN_bn2binpad(s, sig, 32) == 32 && BN_bn2binpad(r, sig + 32, 32) == 32;
  }
  return false;
}

}  // namespace

const uint8_t* curve_oid(CurveId id) { return kCurveOids[static_cast<int>(id)]; }

bool curve_by_oid(const uint8_t* der, size_t len, CurveId* out) {
  if (der == nullptr || len != kOidDerLength) return false;
  for (int i = 0; i < 6; i++) {
    // *out is written only on a match.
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
  if (c == nullptr || bctx.ctx == nullptr) return false;
  Field f(*c, bctx.ctx);
  Field::Point Q;
  f.new_point(&Q);
  BIGNUM* d = bctx.get();
  BIGNUM* x = bctx.get();
  BIGNUM* y = bctx.get();
  if (!f.ok || y == nullptr || !load_private(*c, priv, d)) return false;
  // d lies in [1, q-1], so the product is a finite point and to_affine has an answer.
  f.mul_base(Q, d);
  return f.ok && f.to_affine(Q, x, y) && store_public(x, y, pub);
}

bool generate_key_pair(CurveId curve, uint8_t priv[32], uint8_t pub[64]) {
  const Curve* c;
  {
    // The scope ends the guard and frees the scratch numbers before public_from_private sets up
    // its own.
    ErrorQueueGuard guard;
    c = get_curve(curve);
    BnCtx bctx;
    BIGNUM* d = bctx.get();
    if (c == nullptr || d == nullptr || !random_scalar(*c, d) || BN_bn2lebinpad(d, priv, 32) != 32)
      return false;
  }
  if (public_from_private(curve, priv, pub)) return true;
  // The caller is not left with a private key that has no public half.
  cleanse(priv, 32);
  return false;
}

bool public_key_valid(CurveId curve, const uint8_t pub[64]) {
  ErrorQueueGuard guard;
  const Curve* c = get_curve(curve);
  BnCtx bctx;
  if (c == nullptr || bctx.ctx == nullptr) return false;
  Field f(*c, bctx.ctx);
  BIGNUM* x = bctx.get();
  BIGNUM* y = bctx.get();
  return f.ok && y != nullptr && load_public(f, pub, x, y);
}

// A null k_be asks sign_with for random nonces; sign_hash uses it that way.
bool sign_hash_with_k(CurveId curve, const uint8_t priv[32], const uint8_t hash[32],
                      const uint8_t k_be[32], uint8_t sig[64]) {
  ErrorQueueGuard guard;
  const Curve* c = get_curve(curve);
  BnCtx bctx;
  if (c == nullptr || bctx.ctx == nullptr) return false;
  BIGNUM* d = bctx.get();
  if (d == nullptr) return false;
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
  Field f(*c, ctx);
  Field::Point A, B;
  f.new_point(&A);
  f.new_point(&B);
  BIGNUM* qx = bctx.get();
  BIGNUM* qy = bctx.get();
  BIGNUM* r = bctx.get();
  BIGNUM* s = bctx.get();
  BIGNUM* e = bctx.get();
  BIGNUM* v = bctx.get();
  BIGNUM* z1 = bctx.get();
  BIGNUM* z2 = bctx.get();
  if (!f.ok || z2 == nullptr || !load_public(f, pub, qx, qy)) return false;
  if (BN_bin2bn(sig, 32, s) == nullptr || BN_bin2bn(sig + 32, 32, r) == nullptr) return false;
  // Without the upper bounds r + q or s + q could pass as a second encoding of the same signature.
  if (BN_is_zero(r) || BN_is_zero(s) || BN_cmp(r, c->q) >= 0 || BN_cmp(s, c->q) >= 0) return false;
  // v is the inverse of e. Since s = r d + k e, it follows that s v - r v d = k, so a genuine
  // signature makes C equal to k G, whose x gave r.
  if (!hash_to_e(*c, hash, e, ctx) || BN_mod_inverse(v, e, c->q, ctx) == nullptr) return false;
  // z1 = s v, z2 = -r v (mod q); C = z1 G + z2 Q.
  if (!BN_mod_mul(z1, s, v, c->q, ctx) || !BN_mod_mul(z2, r, v, c->q, ctx) ||
      !BN_mod_sub(z2, c->q, z2, c->q, ctx))
    return false;
  f.mul_base(A, z1);
  // With a zero factor the second term is infinity and A already holds the sum.
  if (!BN_is_zero(z2)) {
    f.mul_point(B, qx, qy, z2);
    f.add_jacobian(A, A, B);
  }
  // Reuses qx and qy for the result, as the public key is no longer needed. A sum at infinity has
  // no x and counts as an invalid signature.
  if (!f.ok || !f.to_affine(A, qx, qy)) return false;
  if (!BN_nnmod(qx, qx, c->q, ctx)) return false;
  return BN_cmp(qx, r) == 0;
}

bool vko(CurveId curve, const uint8_t priv[32], const uint8_t peer_pub[64], const uint8_t ukm[8],
         uint8_t kek[32]) {
  uint8_t point[64];
  {
    ErrorQueueGuard guard;
    const Curve* c = get_curve(curve);
    BnCtx bctx;
    if (c == nullptr || bctx.ctx == nullptr) return false;
    BN_CTX* ctx = bctx.ctx;
    Field f(*c, ctx);
    Field::Point K;
    f.new_point(&K);
    BIGNUM* px = bctx.get();
    BIGNUM* py = bctx.get();
    BIGNUM* d = bctx.get();
    BIGNUM* u = bctx.get();
    if (!f.ok || u == nullptr) return false;
    BN_set_flags(d, BN_FLG_CONSTTIME);
    // The peer point is checked before the private scalar is applied. The point formulas never use
    // b, so a point off this curve would be multiplied on a different one without any error.
    if (!load_private(*c, priv, d) || !load_public(f, peer_pub, px, py)) return false;
    // Replaces d by UKM d mod q. As q is prime and the UKM is below 2^64, the result is zero only
    // for a zero UKM, which is refused.
    if (BN_lebin2bn(ukm, 8, u) == nullptr || !BN_mod_mul(d, d, u, c->q, ctx) || BN_is_zero(d))
      return false;
    f.mul_point(K, px, py, d);
    if (!f.ok || !f.to_affine(K, px, py) || !store_public(px, py, point)) return false;
  }
  // Hashes all 64 bytes, both coordinates. This is the only write to kek, so a failed call leaves
  // it untouched.
  gost94(SboxId::kHashCryptoPro, point, sizeof point, kek);
  cleanse(point, sizeof point);
  return true;
}

}  // namespace vexilgost
