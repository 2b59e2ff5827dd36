// Software IEEE-754 binary32 arithmetic (see kqor_softfloat.h).
//
// Working form of a finite nonzero value: a sign, an integer significand
// `sig` and an exponent `e` with value = sig * 2^(e - 157). round_pack
// takes the significand with its leading one at bit 30: bits 30..7 are the
// 24 bits that are kept, bits 6..0 decide the rounding, and bit 0 is
// "sticky" (set when any nonzero bits were shifted out below it). With the
// leading one at bit 30, e is exactly the biased exponent of the result.
#include "kernel/port/util/kqor_softfloat.h"

thread_local uint_fast8_t softfloat_exceptionFlags = 0;

namespace {

constexpr uint32_t kSign = 0x80000000u;
constexpr uint32_t kFrac = 0x007FFFFFu;
constexpr uint32_t kQuiet = 0x00400000u;
constexpr uint32_t kDefaultNaN = 0xFFC00000u;
constexpr uint32_t kInf = 0x7F800000u;

inline void raise_flags(unsigned f) { softfloat_exceptionFlags |= static_cast<uint_fast8_t>(f); }
inline bool sign_of(uint32_t a) { return a >> 31; }
inline int32_t exp_of(uint32_t a) { return static_cast<int32_t>((a >> 23) & 0xFF); }
inline bool is_nan(uint32_t a) { return (a & ~kSign) > kInf; }
inline bool is_snan(uint32_t a) { return is_nan(a) && !(a & kQuiet); }
inline bool is_zero(uint32_t a) { return (a & ~kSign) == 0; }
inline uint32_t signed_inf(bool s) { return (static_cast<uint32_t>(s) << 31) | kInf; }
inline uint32_t signed_zero(bool s) { return static_cast<uint32_t>(s) << 31; }

// The first NaN operand, quieted; invalid for any signaling operand.
uint32_t propagate_nan(uint32_t a, uint32_t b) {
  if (is_snan(a) || is_snan(b))
    raise_flags(softfloat_flag_invalid);
  return (is_nan(a) ? a : b) | kQuiet;
}

uint32_t invalid_nan() {
  raise_flags(softfloat_flag_invalid);
  return kDefaultNaN;
}

// Shifts right, OR-ing every bit shifted out into bit 0.
uint32_t shift_right_jam(uint32_t a, int dist) {
  if (dist <= 0)
    return a;
  if (dist >= 32)
    return a != 0;
  return (a >> dist) | ((a << (32 - dist)) != 0);
}

uint32_t shift_right_jam64(uint64_t a, int dist) {
  if (dist >= 64)
    return a != 0;
  return static_cast<uint32_t>((a >> dist) | ((a << (64 - dist)) != 0));
}

// Round to nearest, ties to even, at bit 7.
inline bool rounds_up(uint32_t sig) {
  uint32_t rb = sig & 0x7F;
  return rb > 0x40 || (rb == 0x40 && (sig & 0x80));
}

// sig: leading one at bit 30; value = sig * 2^(e - 157).
uint32_t round_pack(bool sign, int32_t e, uint32_t sig) {
  if (e <= 0) {
    // Below the normal range. Tiny after rounding unless rounding at the
    // unbounded exponent carries up to the smallest normal.
    bool carries = (sig >> 7) == 0xFFFFFFu && rounds_up(sig);
    bool tiny = e < 0 || !carries;
    sig = shift_right_jam(sig, 1 - e);
    e = 0;
    if (tiny && (sig & 0x7F))
      raise_flags(softfloat_flag_underflow);
  } else if (e >= 0xFE) {
    if (e > 0xFE || ((sig >> 7) == 0xFFFFFFu && rounds_up(sig))) {
      raise_flags(softfloat_flag_overflow | softfloat_flag_inexact);
      return signed_inf(sign);
    }
  }
  if (sig & 0x7F)
    raise_flags(softfloat_flag_inexact);
  sig = (sig >> 7) + rounds_up(sig);
  // A normal significand carries its leading one (and a rounding carry)
  // into the exponent field, hence e - 1; a subnormal one that rounded up
  // to 2^23 becomes the smallest normal the same way.
  uint32_t field = e ? static_cast<uint32_t>(e - 1) : 0;
  return signed_zero(sign) + (field << 23) + sig;
}

// Same for a nonzero significand with its leading one anywhere.
uint32_t normalize_round_pack(bool sign, int32_t e, uint32_t sig) {
  if (sig & kSign) {
    sig = shift_right_jam(sig, 1);
    e += 1;
  } else {
    int sh = __builtin_clz(sig) - 1;
    sig <<= sh;
    e -= sh;
  }
  return round_pack(sign, e, sig);
}

// Significand and exponent of a finite nonzero value: value =
// sig * 2^(x - 150), subnormals with x = 1 and no hidden one.
inline void unpack(uint32_t a, uint32_t &sig, int32_t &x) {
  int32_t e = exp_of(a);
  sig = (a & kFrac) | (e ? 0x00800000u : 0);
  x = e ? e : 1;
}

// Same with the leading one moved to bit 23.
inline void unpack_normalized(uint32_t a, uint32_t &sig, int32_t &x) {
  unpack(a, sig, x);
  int sh = __builtin_clz(sig) - 8;
  sig <<= sh;
  x -= sh;
}

uint32_t add_impl(uint32_t a, uint32_t b, bool negate_b) {
  if (is_nan(a) || is_nan(b))
    return propagate_nan(a, b);
  if (negate_b)
    b ^= kSign;
  bool sa = sign_of(a), sb = sign_of(b);
  int32_t ea = exp_of(a), eb = exp_of(b);
  if (ea == 0xFF || eb == 0xFF) {
    if (ea == 0xFF && eb == 0xFF && sa != sb)
      return invalid_nan();
    return ea == 0xFF ? a : b;
  }
  if (is_zero(a)) {
    if (is_zero(b))
      return signed_zero(sa && sb);  // +0 unless both are -0
    return b;
  }
  if (is_zero(b))
    return a;
  uint32_t ma, mb;
  int32_t xa, xb;
  unpack(a, ma, xa);
  unpack(b, mb, xb);
  // Larger magnitude first: it gives the exponent and, for a difference,
  // the sign.
  if (xa < xb || (xa == xb && ma < mb)) {
    uint32_t tm = ma;
    ma = mb;
    mb = tm;
    int32_t tx = xa;
    xa = xb;
    xb = tx;
    bool ts = sa;
    sa = sb;
    sb = ts;
  }
  // Six guard bits below the significands (leading one at bit 29 at most):
  // value = sig * 2^(xa - 156) = sig * 2^((xa + 1) - 157).
  uint32_t big = ma << 6;
  uint32_t small = shift_right_jam(mb << 6, xa - xb);
  uint32_t r;
  if (sa == sb) {
    r = big + small;
  } else {
    r = big - small;
    if (r == 0)
      return 0;  // exact cancellation gives +0 when rounding to nearest
  }
  return normalize_round_pack(sa, xa + 1, r);
}

}  // namespace

float32_t f32_add(float32_t a, float32_t b) { return kqor_f32(add_impl(a.v, b.v, false)); }

float32_t f32_sub(float32_t a, float32_t b) { return kqor_f32(add_impl(a.v, b.v, true)); }

float32_t f32_mul(float32_t fa, float32_t fb) {
  uint32_t a = fa.v, b = fb.v;
  if (is_nan(a) || is_nan(b))
    return kqor_f32(propagate_nan(a, b));
  bool s = sign_of(a) != sign_of(b);
  if (exp_of(a) == 0xFF || exp_of(b) == 0xFF) {
    if (is_zero(a) || is_zero(b))
      return kqor_f32(invalid_nan());
    return kqor_f32(signed_inf(s));
  }
  if (is_zero(a) || is_zero(b))
    return kqor_f32(signed_zero(s));
  uint32_t ma, mb;
  int32_t xa, xb;
  unpack_normalized(a, ma, xa);
  unpack_normalized(b, mb, xb);
  // prod in [2^46, 2^48); value = prod * 2^(xa + xb - 300).
  uint64_t prod = static_cast<uint64_t>(ma) * mb;
  if (prod >= (uint64_t{1} << 47))
    return kqor_f32(round_pack(s, xa + xb - 126, shift_right_jam64(prod, 17)));
  return kqor_f32(round_pack(s, xa + xb - 127, shift_right_jam64(prod, 16)));
}

float32_t f32_div(float32_t fa, float32_t fb) {
  uint32_t a = fa.v, b = fb.v;
  if (is_nan(a) || is_nan(b))
    return kqor_f32(propagate_nan(a, b));
  bool s = sign_of(a) != sign_of(b);
  if (exp_of(a) == 0xFF) {
    if (exp_of(b) == 0xFF)
      return kqor_f32(invalid_nan());
    return kqor_f32(signed_inf(s));
  }
  if (exp_of(b) == 0xFF)
    return kqor_f32(signed_zero(s));
  if (is_zero(b)) {
    if (is_zero(a))
      return kqor_f32(invalid_nan());
    raise_flags(softfloat_flag_infinite);
    return kqor_f32(signed_inf(s));
  }
  if (is_zero(a))
    return kqor_f32(signed_zero(s));
  uint32_t ma, mb;
  int32_t xa, xb;
  unpack_normalized(a, ma, xa);
  unpack_normalized(b, mb, xb);
  // Quotient with its leading one at bit 30, remainder as sticky bit.
  uint64_t num;
  int32_t e;
  if (ma >= mb) {
    num = static_cast<uint64_t>(ma) << 30;
    e = xa - xb + 127;
  } else {
    num = static_cast<uint64_t>(ma) << 31;
    e = xa - xb + 126;
  }
  uint32_t q = static_cast<uint32_t>(num / mb);
  q |= (num % mb) != 0;
  return kqor_f32(round_pack(s, e, q));
}

bool f32_lt(float32_t fa, float32_t fb) {
  uint32_t a = fa.v, b = fb.v;
  if (is_nan(a) || is_nan(b)) {
    raise_flags(softfloat_flag_invalid);
    return false;
  }
  if (is_zero(a) && is_zero(b))
    return false;
  bool sa = sign_of(a), sb = sign_of(b);
  if (sa != sb)
    return sa;
  return sa ? a > b : a < b;
}

bool f32_le(float32_t fa, float32_t fb) {
  uint32_t a = fa.v, b = fb.v;
  if (is_nan(a) || is_nan(b)) {
    raise_flags(softfloat_flag_invalid);
    return false;
  }
  if (is_zero(a) && is_zero(b))
    return true;
  bool sa = sign_of(a), sb = sign_of(b);
  if (sa != sb)
    return sa;
  return sa ? a >= b : a <= b;
}

bool f32_eq(float32_t fa, float32_t fb) {
  uint32_t a = fa.v, b = fb.v;
  if (is_nan(a) || is_nan(b)) {
    if (is_snan(a) || is_snan(b))
      raise_flags(softfloat_flag_invalid);
    return false;
  }
  return a == b || (is_zero(a) && is_zero(b));
}

float32_t i32_to_f32(int32_t a) {
  if (a == 0)
    return kqor_f32(0);
  bool s = a < 0;
  uint32_t mag = s ? 0u - static_cast<uint32_t>(a) : static_cast<uint32_t>(a);
  // value = mag * 2^0 = mag * 2^(157 - 157).
  return kqor_f32(normalize_round_pack(s, 157, mag));
}

int_fast32_t f32_to_i32(float32_t fa, uint_fast8_t roundingMode, bool exact) {
  const int_fast32_t kIndefinite = INT32_MIN;
  uint32_t a = fa.v;
  int32_t e = exp_of(a);
  if (e == 0xFF) {  // NaN or infinity
    raise_flags(softfloat_flag_invalid);
    return kIndefinite;
  }
  bool s = sign_of(a);
  if (is_zero(a))
    return 0;
  uint32_t sig;
  int32_t x;
  unpack(a, sig, x);
  // |value| = sig * 2^(x - 150) as an integer part and a 32-bit fraction
  // with a sticky flag for anything below it.
  uint64_t ipart;
  uint32_t frac = 0;
  bool sticky = false;
  int32_t up_shift = x - 150;
  if (up_shift >= 0) {
    if (up_shift > 8)  // at least 2^32: out of range
      ipart = uint64_t{1} << 40;
    else
      ipart = static_cast<uint64_t>(sig) << up_shift;
  } else {
    int32_t shift = -up_shift;  // 1 .. 149
    uint64_t fixed = static_cast<uint64_t>(sig) << 32;
    if (shift >= 64) {
      sticky = true;  // value below 2^-40
      fixed = 0;
    } else {
      sticky = (fixed & ((uint64_t{1} << shift) - 1)) != 0;
      fixed >>= shift;
    }
    ipart = fixed >> 32;
    frac = static_cast<uint32_t>(fixed);
  }
  bool inexact = frac || sticky;
  bool up;
  switch (roundingMode) {
    case softfloat_round_minMag:
      up = false;
      break;
    case softfloat_round_min:
      up = s && inexact;
      break;
    case softfloat_round_max:
      up = !s && inexact;
      break;
    case softfloat_round_near_maxMag:
      up = frac >= 0x80000000u;
      break;
    default:  // nearest even
      up = frac > 0x80000000u || (frac == 0x80000000u && (sticky || (ipart & 1)));
      break;
  }
  ipart += up;
  if (ipart > (s ? uint64_t{0x80000000u} : uint64_t{0x7FFFFFFFu})) {
    raise_flags(softfloat_flag_invalid);
    return kIndefinite;
  }
  if (inexact && exact)
    raise_flags(softfloat_flag_inexact);
  return s ? -static_cast<int_fast32_t>(ipart) : static_cast<int_fast32_t>(ipart);
}
