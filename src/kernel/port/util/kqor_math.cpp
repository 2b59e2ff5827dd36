// Single-precision exp and log on the software binary32 operations.
//
// exp: x = k ln2 + r with |r| <= ln2 / 2, ln2 split into a high part whose
// product with k is exact and a low part; exp(r) from a rational form with
// the two-coefficient polynomial R(r^2) ~ r (e^r + 1) / (e^r - 1); the
// result is scaled by 2^k built directly as a bit pattern (with an extra
// 2^-100 factor for results below the normal range).
// log: x = 2^k (1 + f) with 1 + f in [sqrt(2)/2, sqrt(2)); log(1 + f) from
// s = f / (2 + f) and the four-coefficient polynomial in s^2; tiny f uses
// a short series. Every step below is one software operation, in the order
// written.
#include "kernel/port/util/kqor_math.h"

namespace {

inline float32_t F(uint32_t bits) { return kqor_f32(bits); }
inline float32_t add(float32_t a, float32_t b) { return f32_add(a, b); }
inline float32_t sub(float32_t a, float32_t b) { return f32_sub(a, b); }
inline float32_t mul(float32_t a, float32_t b) { return f32_mul(a, b); }
inline float32_t div(float32_t a, float32_t b) { return f32_div(a, b); }

const uint32_t kOne = 0x3F800000;   // 1
const uint32_t kTwo = 0x40000000;   // 2
const uint32_t kHalf = 0x3F000000;  // 0.5

// exp
const uint32_t kHalfSigned[2] = {0x3F000000, 0xBF000000};  // +-0.5
const uint32_t kHuge = 0x7149F2CA;                         // 1e30
const uint32_t kOverflowThreshold = 0x42B17180;            // 88.7216796875
const uint32_t kUnderflowThreshold = 0xC2CFF1B5;           // -103.972084
const uint32_t kLn2Hi[2] = {0x3F317200, 0xBF317200};       // +-6.9314575195e-01
const uint32_t kLn2Lo[2] = {0x35BFBE8E, 0xB5BFBE8E};       // +-1.4286067653e-06
const uint32_t kInvLn2 = 0x3FB8AA3B;                       // 1.4426950216
const uint32_t kP1 = 0x3E2AAA8F;                           // 1.6666625440e-1
const uint32_t kP2 = 0xBB355215;                           // -2.7667332906e-3
const uint32_t kTwoM100 = 0x0D800000;                      // 2^-100
const uint32_t kTwo127 = 0x7F000000;                       // 2^127

// log
const uint32_t kLogLn2Hi = 0x3F317180;  // 6.9313812256e-01
const uint32_t kLogLn2Lo = 0x3717F7D1;  // 9.0580006145e-06
const uint32_t kTwo25 = 0x4C000000;     // 2^25
const uint32_t kLg1 = 0x3F2AAAAA;       // 0.66666662693
const uint32_t kLg2 = 0x3ECCCE13;       // 0.40000972152
const uint32_t kLg3 = 0x3E91E9EE;       // 0.28498786688
const uint32_t kLg4 = 0x3E789E26;       // 0.24279078841
const uint32_t kThird = 0x3EAAAAAB;     // 1/3

}  // namespace

float32_t qor_expf(float32_t x) {
  uint32_t hx = x.v;
  int xsb = static_cast<int>(hx >> 31);
  hx &= 0x7FFFFFFF;
  float32_t hi = F(0), lo = F(0);
  int32_t k = 0;

  if (hx >= 0x42B17218) {  // |x| >= 88.721..., or not finite
    if (hx > 0x7F800000)
      return add(x, x);  // NaN
    if (hx == 0x7F800000)
      return xsb == 0 ? x : F(0);
    if (f32_lt(F(kOverflowThreshold), x))
      return mul(F(kHuge), F(kHuge));  // +inf, overflow
    if (f32_lt(x, F(kUnderflowThreshold)))
      return mul(F(kTwoM100), F(kTwoM100));  // 0, underflow
  }

  if (hx > 0x3EB17218) {    // |x| > ln2 / 2
    if (hx < 0x3F851592) {  // and |x| < 1.5 ln2
      hi = sub(x, F(kLn2Hi[xsb]));
      lo = F(kLn2Lo[xsb]);
      k = 1 - xsb - xsb;
    } else {
      k = static_cast<int32_t>(
          f32_to_i32(add(mul(F(kInvLn2), x), F(kHalfSigned[xsb])), softfloat_round_minMag, false));
      float32_t t = i32_to_f32(k);
      hi = sub(x, mul(t, F(kLn2Hi[0])));  // exact: few bits in ln2 high part
      lo = mul(t, F(kLn2Lo[0]));
    }
    x = sub(hi, lo);
  } else if (hx < 0x39000000) {  // |x| < 2^-13
    if (f32_lt(F(kOne), add(F(kHuge), x)))
      return add(F(kOne), x);  // inexact unless x is 0
  } else {
    k = 0;
  }

  float32_t t = mul(x, x);
  float32_t twopk = k >= -125 ? F(static_cast<uint32_t>(0x7F + k) << 23)
                              : F(static_cast<uint32_t>(0x7F + k + 100) << 23);
  float32_t c = sub(x, mul(t, add(F(kP1), mul(t, F(kP2)))));
  if (k == 0)
    return sub(F(kOne), sub(div(mul(x, c), sub(c, F(kTwo))), x));
  float32_t y = sub(F(kOne), sub(sub(lo, div(mul(x, c), sub(F(kTwo), c))), hi));
  if (k >= -125) {
    if (k == 128)
      return mul(mul(y, F(kTwo)), F(kTwo127));
    return mul(y, twopk);
  }
  return mul(mul(y, twopk), F(kTwoM100));
}

float32_t qor_logf(float32_t x) {
  if (kqor_f32_is_nan(x)) {
    if (!(x.v & 0x00400000))
      softfloat_exceptionFlags |= softfloat_flag_invalid;
    return F(0xFFC00000);
  }
  int32_t ix = static_cast<int32_t>(x.v);
  int32_t k = 0;
  if (ix < 0x00800000) {  // below 2^-126, zero or negative
    if ((ix & 0x7FFFFFFF) == 0)
      return div(F(kTwo25 | 0x80000000u), F(0));  // -inf, infinite
    if (ix < 0)
      return div(sub(x, x), F(0));  // NaN, invalid
    k -= 25;                        // subnormal: scale up by 2^25
    x = mul(x, F(kTwo25));
    ix = static_cast<int32_t>(x.v);
  }
  if (ix >= 0x7F800000)
    return add(x, x);  // +inf
  k += (ix >> 23) - 127;
  ix &= 0x007FFFFF;
  int32_t i = (ix + (0x95F64 << 3)) & 0x800000;
  x = F(static_cast<uint32_t>(ix | (i ^ 0x3F800000)));  // x or x / 2, near 1
  k += i >> 23;
  float32_t f = sub(x, F(kOne));
  float32_t dk;
  if ((0x007FFFFF & (0x8000 + ix)) < 0xC000) {  // -2^-9 <= f < 2^-9
    if (f32_eq(f, F(0))) {
      if (k == 0)
        return F(0);
      dk = i32_to_f32(k);
      return add(mul(dk, F(kLogLn2Hi)), mul(dk, F(kLogLn2Lo)));
    }
    float32_t R = mul(mul(f, f), sub(F(kHalf), mul(F(kThird), f)));
    if (k == 0)
      return sub(f, R);
    dk = i32_to_f32(k);
    return sub(mul(dk, F(kLogLn2Hi)), sub(sub(R, mul(dk, F(kLogLn2Lo))), f));
  }
  float32_t s = div(f, add(F(kTwo), f));
  dk = i32_to_f32(k);
  float32_t z = mul(s, s);
  i = ix - (0x6147A << 3);
  float32_t w = mul(z, z);
  int32_t j = (0x6B851 << 3) - ix;
  float32_t t1 = mul(w, add(F(kLg2), mul(w, F(kLg4))));
  float32_t t2 = mul(z, add(F(kLg1), mul(w, F(kLg3))));
  i |= j;
  float32_t R = add(t2, t1);
  // log(1 + f) = f - s (f - R) = f - (hfsq - s (hfsq + R)).
  if (i > 0) {
    float32_t hfsq = mul(mul(F(kHalf), f), f);
    if (k == 0)
      return sub(f, sub(hfsq, mul(s, add(hfsq, R))));
    return sub(mul(dk, F(kLogLn2Hi)),
               sub(sub(hfsq, add(mul(s, add(hfsq, R)), mul(dk, F(kLogLn2Lo)))), f));
  }
  if (k == 0)
    return sub(f, mul(s, sub(f, R)));
  return sub(mul(dk, F(kLogLn2Hi)), sub(sub(mul(s, sub(f, R)), mul(dk, F(kLogLn2Lo))), f));
}
