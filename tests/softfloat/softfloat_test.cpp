// Software binary32 arithmetic against the host processor, bit for bit in
// both the result and the exception flags, over special operands (every
// pair) and millions of random operands aimed at the hard cases: close
// exponents and cancellation, ties, subnormal inputs and results, and the
// underflow and overflow boundaries.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel/port/util/kqor_softfloat.h"

#if !defined(__x86_64__)
#error "the reference operations use the host's SSE instructions"
#endif

namespace {

// Runs each operation twice, once in software and once on the host processor, and compares raw
// result bits together with exception flags. Both sides keep sticky flags in global state, so each
// wrapper clears them, does one operation and reads them back into an Out. The binary operations
// go through a table of soft and host function pointers, fed by special pairs and by generated
// pairs, while conversions have their own wrappers and tests. Mismatches are collected and
// reported at the end of a loop, so one bad operand does not hide the rest.
inline float to_float(uint32_t b) {
  float f;
  memcpy(&f, &b, 4);
  return f;
}
inline uint32_t to_bits(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}

// Translates the host's sticky flags into the softfloat bit values so the two sets compare
// directly. They accumulate until cleared, so the caller must run feclearexcept before the
// operation being measured.
unsigned host_flags() {
  int f = fetestexcept(FE_ALL_EXCEPT);
  unsigned r = 0;
  if (f & FE_INVALID) r |= softfloat_flag_invalid;
  if (f & FE_DIVBYZERO) r |= softfloat_flag_infinite;
  if (f & FE_OVERFLOW) r |= softfloat_flag_overflow;
  if (f & FE_UNDERFLOW) r |= softfloat_flag_underflow;
  if (f & FE_INEXACT) r |= softfloat_flag_inexact;
  return r;
}

struct Out {
  uint32_t bits;
  unsigned flags;
  // Compares bit patterns, not float values: +0 and -0 differ here, and two NaNs match when their
  // payloads do.
  bool operator==(const Out &o) const { return bits == o.bits && flags == o.flags; }
};

// The instructions are written out so that the operand order (which
// decides the NaN returned) is exactly a op b.
#define HOST_BINOP(name, insn)                                  \
  Out host_##name(uint32_t a, uint32_t b) {                     \
    float x = to_float(a), y = to_float(b);                     \
    feclearexcept(FE_ALL_EXCEPT);                               \
    asm volatile(insn " %1, %0" : "+x"(x) : "x"(y) : "memory"); \
    unsigned f = host_flags();                                  \
    return {to_bits(x), f};                                     \
  }
// The asm is volatile with a memory clobber to keep the instruction between clearing the flags and
// reading them. x is both first operand and destination, so subss and divss compute a - b and a /
// b.
HOST_BINOP(add, "addss")
HOST_BINOP(sub, "subss")
HOST_BINOP(mul, "mulss")
HOST_BINOP(div, "divss")
#undef HOST_BINOP

#define SOFT_BINOP(name)                             \
  Out soft_##name(uint32_t a, uint32_t b) {          \
    softfloat_exceptionFlags = 0;                    \
    float32_t r = f32_##name(kqor_f32(a), kqor_f32(b)); \
    return {r.v, softfloat_exceptionFlags};          \
  }
SOFT_BINOP(add)
SOFT_BINOP(sub)
SOFT_BINOP(mul)
SOFT_BINOP(div)
#undef SOFT_BINOP

// Comparisons answer 0 or 1 in `bits`.
Out host_lt(uint32_t a, uint32_t b) {
  // volatile forces the loads and the comparison to happen at run time, after the flags are
  // cleared; a folded comparison would raise nothing.
  volatile float x = to_float(a), y = to_float(b);
  feclearexcept(FE_ALL_EXCEPT);
  bool r = x < y;
  unsigned f = host_flags();
  return {r, f};
}
Out host_le(uint32_t a, uint32_t b) {
  volatile float x = to_float(a), y = to_float(b);
  feclearexcept(FE_ALL_EXCEPT);
  bool r = x <= y;
  unsigned f = host_flags();
  return {r, f};
}
Out host_eq(uint32_t a, uint32_t b) {
  // Unlike < and <=, equality raises invalid for signaling NaNs but not for quiet ones, so this
  // wrapper expects different flags from the two above on the same operands.
  volatile float x = to_float(a), y = to_float(b);
  feclearexcept(FE_ALL_EXCEPT);
  bool r = x == y;
  unsigned f = host_flags();
  return {r, f};
}
#define SOFT_CMP(name)                                       \
  Out soft_##name(uint32_t a, uint32_t b) {                  \
    softfloat_exceptionFlags = 0;                            \
    bool r = f32_##name(kqor_f32(a), kqor_f32(b));           \
    return {static_cast<uint32_t>(r), softfloat_exceptionFlags}; \
  }
SOFT_CMP(lt)
SOFT_CMP(le)
SOFT_CMP(eq)
#undef SOFT_CMP

struct BinOp {
  const char *name;
  Out (*soft)(uint32_t, uint32_t);
  Out (*host)(uint32_t, uint32_t);
};
// The soft function comes first and the host one second. Comparisons share the table because their
// 0 or 1 answer fits in bits.
const BinOp kBinOps[] = {
    {"add", soft_add, host_add}, {"sub", soft_sub, host_sub}, {"mul", soft_mul, host_mul},
    {"div", soft_div, host_div}, {"lt", soft_lt, host_lt},    {"le", soft_le, host_le},
    {"eq", soft_eq, host_eq},
};

const uint32_t kSpecials[] = {
    0x00000000, 0x80000000,                          // zeros
    0x7F800000, 0xFF800000,                          // infinities
    0x7FC00000, 0xFFC00000, 0x7FC12345, 0xFFE00001,  // quiet NaNs
    0x7F800001, 0xFF812345, 0x7FBFFFFF,              // signaling NaNs
    0x00000001, 0x80000001, 0x00000002, 0x007FFFFF, 0x807FFFFF, 0x00400000,  // subnormals
    0x00800000, 0x80800000, 0x00800001, 0x00FFFFFF,  // smallest normals
    0x7F7FFFFF, 0xFF7FFFFF, 0x7F7FFFFE, 0x7F000000,  // largest normals
    0x3F800000, 0xBF800000, 0x3F800001, 0x3F7FFFFF, 0x40000000, 0x3F000000,
    0x4B800000, 0x4B7FFFFF, 0x4B800001, 0xCB000001,  // around 2^24
    0x4F000000, 0xCF000000, 0x4EFFFFFF, 0xCF000001,  // around 2^31
    0x3EFFFFFF, 0x3F400000, 0x3FC00000, 0x40200000, 0xBFC00000,  // halves
    0x1F800000, 0x5F800000, 0x20000000, 0x5F000000,  // products near the range ends
};

// Builds a value with a random sign and the given biased exponent: 0 gives a zero or subnormal,
// 255 an infinity or NaN. A third of the time the low 0 to 23 fraction bits are cleared; clearing
// 23 leaves a power of two.
uint32_t rand_exp_value(std::mt19937_64 &rng, int exp) {
  uint32_t frac = static_cast<uint32_t>(rng()) & 0x7FFFFF;
  // Often keep few significant bits: exact results and rounding ties.
  if (rng() % 3 == 0)
    frac &= ~0u << (rng() % 24);
  return (static_cast<uint32_t>(rng() & 1) << 31) | (static_cast<uint32_t>(exp & 0xFF) << 23) |
         frac;
}

// Stops at 254, the largest finite exponent, so a clamped operand is not an infinity or NaN.
int clamp_exp(int e) { return e < 0 ? 0 : e > 254 ? 254 : e; }

// A random operand pair of one of several shapes.
void rand_pair(std::mt19937_64 &rng, uint32_t &a, uint32_t &b) {
  const size_t nspec = sizeof kSpecials / sizeof kSpecials[0];
  int ea = static_cast<int>(rng() % 256);
  switch (rng() % 8) {
    case 0:  // anything
      a = static_cast<uint32_t>(rng());
      b = static_cast<uint32_t>(rng());
      break;
    case 1:  // close exponents
      a = rand_exp_value(rng, ea);
      // The exponents differ by at most 30, which spans the 24-bit significand: the smaller
      // operand ranges from fully overlapping to mattering only for rounding.
      b = rand_exp_value(rng, clamp_exp(ea + static_cast<int>(rng() % 61) - 30));
      break;
    case 2: {  // nearly equal magnitudes: cancellation
      a = rand_exp_value(rng, clamp_exp(ea));
      // b lies within 4 representable steps of a. The random sign flip lets add as well as sub
      // meet the cancelling case.
      b = (a + static_cast<uint32_t>(rng() % 9) - 4) ^ (static_cast<uint32_t>(rng() & 1) << 31);
      break;
    }
    case 3:  // subnormals and small normals
      a = rand_exp_value(rng, static_cast<int>(rng() % 3));
      b = rand_exp_value(rng, static_cast<int>(rng() % 30));
      if (rng() & 1) std::swap(a, b);
      break;
    case 4:  // products and quotients near the bottom of the range
      a = rand_exp_value(rng, clamp_exp(ea));
      // With k as the final random term, the product's biased exponent is about ea + (104 - ea +
      // k) - 127 = k - 23, and the quotient's about ea - (ea + 103 + k) + 127 = 24 - k. Both
      // straddle 1, the smallest normal exponent.
      b = rand_exp_value(rng, clamp_exp((rng() & 1 ? 104 - ea : ea + 103) +
                                        static_cast<int>(rng() % 30)));
      break;
    case 5:  // products and quotients near the top of the range
      a = rand_exp_value(rng, clamp_exp(ea));
      // By the same sums the product lands near 252 + k and the quotient near 256 - k, with k from
      // 0 to 5, on both sides of 254, the largest finite exponent.
      b = rand_exp_value(rng, clamp_exp((rng() & 1 ? 379 - ea : ea - 129) +
                                        static_cast<int>(rng() % 6)));
      break;
    case 6:  // one special operand
      a = kSpecials[rng() % nspec];
      b = rand_exp_value(rng, ea);
      if (rng() & 1) std::swap(a, b);
      break;
    default:  // integers and simple fractions: exact results, ties
      // The integer stays below 2^24 and the divisor is a power of two up to 128, so both the
      // conversion and the division are exact.
      a = to_bits(static_cast<float>(static_cast<int32_t>(rng() % 200001) - 100000) /
                  static_cast<float>(1 << (rng() % 8)));
      b = rand_exp_value(rng, 120 + static_cast<int>(rng() % 16));
      break;
  }
}

struct Mismatches {
  size_t count = 0;
  std::string first;
  void add(const char *op, uint32_t a, uint32_t b, Out want, Out got) {
    // Counts each mismatch but keeps text for the first ten, so a broken operation does not flood
    // the log.
    if (count++ < 10) {
      char line[160];
      snprintf(line, sizeof line, "%s(%08x, %08x): host %08x/%02x, soft %08x/%02x\n", op, a, b,
               want.bits, want.flags, got.bits, got.flags);
      first += line;
    }
  }
};

// Base 0 lets SOFTFLOAT_SEED be decimal or 0x-prefixed hex. The failure message of the operand
// test prints the seed, and setting it again replays the same operands.
uint64_t seed() {
  const char *s = getenv("SOFTFLOAT_SEED");
  return s ? strtoull(s, nullptr, 0) : 0x5EEDF10A7ull;
}

class SoftFloat : public ::testing::Test {
 protected:
  // The host instructions obey the current rounding mode, so a mode left over from elsewhere would
  // show up as false mismatches.
  void SetUp() override { ASSERT_EQ(fesetround(FE_TONEAREST), 0); }
};

TEST_F(SoftFloat, EveryPairOfSpecialOperandsMatchesTheHost) {
  for (const BinOp &op : kBinOps) {
    Mismatches m;
    for (uint32_t a : kSpecials)
      for (uint32_t b : kSpecials)
        for (uint32_t sign : {0u, 0x80000000u}) {
          // Flipping the sign of b gives each special both signs without listing them twice.
          uint32_t bb = b ^ sign;
          Out want = op.host(a, bb), got = op.soft(a, bb);
          if (!(want == got))
            m.add(op.name, a, bb, want, got);
        }
    EXPECT_EQ(m.count, 0u) << m.first;
  }
}

TEST_F(SoftFloat, RandomOperandsMatchTheHost) {
  // One generator serves the whole table, so each operation sees different pairs, and reordering
  // kBinOps changes which.
  std::mt19937_64 rng(seed());
  const int kPairs = 1000000;
  for (const BinOp &op : kBinOps) {
    Mismatches m;
    for (int i = 0; i < kPairs; i++) {
      uint32_t a, b;
      rand_pair(rng, a, b);
      Out want = op.host(a, b), got = op.soft(a, b);
      if (!(want == got))
        m.add(op.name, a, b, want, got);
    }
    EXPECT_EQ(m.count, 0u) << "seed " << seed() << "\n" << m.first;
  }
}

Out host_i32_to_f32(int32_t v) {
  float x;
  feclearexcept(FE_ALL_EXCEPT);
  asm volatile("cvtsi2ssl %1, %0" : "=x"(x) : "r"(v) : "memory");
  unsigned f = host_flags();
  return {to_bits(x), f};
}

Out host_f32_to_i32(uint32_t a) {
  float x = to_float(a);
  int32_t v;
  feclearexcept(FE_ALL_EXCEPT);
  // cvtss2si rounds by the current host mode. For NaN and out-of-range input it returns 0x80000000
  // and raises invalid, and the software result must match that too.
  asm volatile("cvtss2si %1, %0" : "=r"(v) : "x"(x) : "memory");
  unsigned f = host_flags();
  return {static_cast<uint32_t>(v), f};
}

Out soft_f32_to_i32(uint32_t a, uint_fast8_t mode) {
  softfloat_exceptionFlags = 0;
  int_fast32_t v = f32_to_i32(kqor_f32(a), mode, true);
  return {static_cast<uint32_t>(v), softfloat_exceptionFlags};
}

TEST_F(SoftFloat, IntegerToFloatMatchesTheHost) {
  std::mt19937_64 rng(seed());
  // Floats hold 24 significant bits, so 16777217 is a tie that goes down to 16777216. 0x7FFFFFC0
  // is a tie between 2^31 - 128 and 2^31 and goes up to the even 2^31.
  std::vector<int32_t> vals = {0, 1, -1, 16777215, 16777216, 16777217, -16777217, 16777219,
                               33554435, INT32_MAX, INT32_MIN, INT32_MIN + 1, 0x7FFFFFC0,
                               0x7FFFFF80, 0x7FFFFF7F};
  for (int i = 0; i < 1000000; i++) {
    int32_t v = static_cast<int32_t>(rng());
    // The arithmetic shift spreads values over all magnitudes; unshifted ones would nearly all be
    // large and need rounding.
    vals.push_back(rng() & 1 ? v : v >> (rng() % 32));
  }
  Mismatches m;
  for (int32_t v : vals) {
    softfloat_exceptionFlags = 0;
    float32_t r = i32_to_f32(v);
    Out got{r.v, softfloat_exceptionFlags}, want = host_i32_to_f32(v);
    if (!(want == got))
      m.add("i32_to_f32", static_cast<uint32_t>(v), 0, want, got);
  }
  EXPECT_EQ(m.count, 0u) << m.first;
}

TEST_F(SoftFloat, FloatToIntegerMatchesTheHostInEveryRoundingMode) {
  std::mt19937_64 rng(seed());
  std::vector<uint32_t> vals(std::begin(kSpecials), std::end(kSpecials));
  for (int i = 0; i < 300000; i++) {
    switch (i % 3) {
      case 0:
        vals.push_back(static_cast<uint32_t>(rng()));
        break;
      case 1:  // the interesting exponents: fractions up to the range end
        vals.push_back(rand_exp_value(rng, 100 + static_cast<int>(rng() % 60)));
        break;
      default:  // halves and near-halves
        // Takes n + 0.5 and moves it by -1, 0 or +1 in the last place, giving an exact tie or its
        // nearest neighbour on either side.
        vals.push_back(to_bits(static_cast<float>(static_cast<int32_t>(rng() % 2001) - 1000) +
                               0.5f) + static_cast<uint32_t>(rng() % 3) - 1);
        break;
    }
  }
  struct {
    uint_fast8_t mode;
    int host_mode;
  } modes[] = {{softfloat_round_near_even, FE_TONEAREST},
               {softfloat_round_minMag, FE_TOWARDZERO},
               {softfloat_round_min, FE_DOWNWARD},
               {softfloat_round_max, FE_UPWARD}};
  for (const auto &md : modes) {
    Mismatches m;
    ASSERT_EQ(fesetround(md.host_mode), 0);
    for (uint32_t a : vals) {
      Out want = host_f32_to_i32(a), got = soft_f32_to_i32(a, md.mode);
      if (!(want == got))
        m.add("f32_to_i32", a, md.mode, want, got);
    }
    // Restored before the next mode and before the double-precision check below, which expects the
    // default.
    fesetround(FE_TONEAREST);
    EXPECT_EQ(m.count, 0u) << m.first;
  }
  // Ties away from zero has no host instruction: checked against rounding
  // in double precision, where the float value is exact.
  Mismatches m;
  for (uint32_t a : vals) {
    float x = to_float(a);
    // llround's result must fit in int32_t, so NaNs and magnitudes from 2^31 up are left to the
    // host comparison above.
    if (std::isnan(x) || std::fabs(x) >= 2147483648.0f)
      continue;
    // llround takes halves away from zero, 2.5 to 3 and -2.5 to -3. Inexact is expected exactly
    // when x has a fraction, that is when nearbyint changes it.
    Out want{static_cast<uint32_t>(static_cast<int32_t>(std::llround(static_cast<double>(x)))),
             std::nearbyint(x) != x ? unsigned{softfloat_flag_inexact} : 0u};
    Out got = soft_f32_to_i32(a, softfloat_round_near_maxMag);
    if (!(want == got))
      m.add("f32_to_i32 maxMag", a, 0, want, got);
  }
  EXPECT_EQ(m.count, 0u) << m.first;
}

TEST_F(SoftFloat, InexactOnlyWhenAskedAndFlagsAccumulate) {
  softfloat_exceptionFlags = 0;
  EXPECT_EQ(f32_to_i32(kqor_f32(0x3FC00000), softfloat_round_near_even, false), 2);  // 1.5
  EXPECT_EQ(softfloat_exceptionFlags, 0);
  // 2.5 is a tie and goes to the even 2. The flags are not cleared from here on, so the final
  // check depends on this call's inexact.
  EXPECT_EQ(f32_to_i32(kqor_f32(0x40200000), softfloat_round_near_even, true), 2);  // 2.5
  EXPECT_EQ(softfloat_exceptionFlags, softfloat_flag_inexact);
  // Flags are only ever added.
  f32_div(kqor_f32(0x3F800000), kqor_f32(0));
  // The largest finite value squared overflows, adding overflow and inexact to the infinite flag
  // from 1 / 0.
  f32_mul(kqor_f32(0x7F7FFFFF), kqor_f32(0x7F7FFFFF));
  EXPECT_EQ(softfloat_exceptionFlags, softfloat_flag_inexact | softfloat_flag_infinite |
                                          softfloat_flag_overflow);
}

}  // namespace
