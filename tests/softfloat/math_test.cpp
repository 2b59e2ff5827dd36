// qor_expf and qor_logf: exact results and flags on the special cases,
// within one unit in the last place of the C library elsewhere.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "kernel/port/util/kqor_math.h"

namespace {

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
// Distance in representable values (across zero too).
int64_t ulps(uint32_t a, uint32_t b) {
  auto ord = [](uint32_t v) -> int64_t {
    return v & 0x80000000u ? -static_cast<int64_t>(v & 0x7FFFFFFF) : static_cast<int64_t>(v);
  };
  int64_t d = ord(a) - ord(b);
  return d < 0 ? -d : d;
}

struct Special {
  uint32_t x;
  uint32_t want;
  unsigned flags;  // exactly these flags
};

void check_specials(const char *name, float32_t (*fn)(float32_t), const Special *cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const Special &c = cases[i];
    softfloat_exceptionFlags = 0;
    uint32_t got = fn(kqor_f32(c.x)).v;
    EXPECT_EQ(got, c.want) << name << std::hex << "(0x" << c.x << ")";
    EXPECT_EQ(softfloat_exceptionFlags, c.flags) << name << std::hex << "(0x" << c.x << ")";
  }
}

const unsigned kInexact = softfloat_flag_inexact;

TEST(QorMath, ExpSpecialCases) {
  const Special cases[] = {
      {0x00000000, 0x3F800000, 0},                     // exp(0) = 1 exactly
      {0x80000000, 0x3F800000, 0},                     // exp(-0) = 1
      {0x7FC00001, 0x7FC00001, 0},                     // quiet NaN: x + x
      {0xFF800123, 0xFFC00123, softfloat_flag_invalid},  // signaling NaN quieted
      {0x7F800000, 0x7F800000, 0},                     // +inf
      {0xFF800000, 0x00000000, 0},                     // -inf -> 0
      {0x42B20000, 0x7F800000, softfloat_flag_overflow | kInexact},   // 89
      {0x42B17218, 0x7F800000, softfloat_flag_overflow | kInexact},   // just above ln(FLT_MAX)
      {0x7F7FFFFF, 0x7F800000, softfloat_flag_overflow | kInexact},
      {0xC2D00000, 0x00000000, softfloat_flag_underflow | kInexact},  // -104
      {0xC2CFF1B6, 0x00000000, softfloat_flag_underflow | kInexact},  // just below -103.972084
      {0xFF7FFFFF, 0x00000000, softfloat_flag_underflow | kInexact},
      {0x38D1B717, 0x3F800347, kInexact},  // 1e-4 < 2^-13: 1 + x
      {0x00000001, 0x3F800000, kInexact},  // smallest subnormal
  };
  check_specials("qor_expf", qor_expf, cases, sizeof cases / sizeof cases[0]);
}

TEST(QorMath, LogSpecialCases) {
  const Special cases[] = {
      {0x00000000, 0xFF800000, softfloat_flag_infinite},  // log(0) = -inf
      {0x80000000, 0xFF800000, softfloat_flag_infinite},  // log(-0) = -inf
      {0xBF800000, 0xFFC00000, softfloat_flag_invalid},   // log(-1)
      {0x80000001, 0xFFC00000, softfloat_flag_invalid},   // negative subnormal
      {0xFF800000, 0xFFC00000, softfloat_flag_invalid},   // log(-inf)
      {0x7FC00000, 0xFFC00000, 0},                        // quiet NaN
      {0x7FC12345, 0xFFC00000, 0},
      {0xFFC00001, 0xFFC00000, 0},
      {0x7F800001, 0xFFC00000, softfloat_flag_invalid},   // signaling NaN
      {0x7F800000, 0x7F800000, 0},                        // +inf
      {0x3F800000, 0x00000000, 0},                        // log(1) = 0 exactly
  };
  check_specials("qor_logf", qor_logf, cases, sizeof cases / sizeof cases[0]);
}

// Boundary arguments compared with the C library.
TEST(QorMath, BoundariesStayWithinOneUlp) {
  const uint32_t exp_args[] = {
      0x42B17180,  // 88.7216796875: largest argument with a finite result
      0x42B17217, 0xC2CFF1B5,  // -103.972084: smallest before the flush to 0
      0xC2AEAC4F, 0xC2AEAC50,  // around the smallest normal result
      0xC2B00000, 0xC2C80000,  // subnormal results
      0x3EB17218, 0x3EB17219, 0x3F851591, 0x3F851592, 0x39000000, 0x38FFFFFF,
      0xBEB17219, 0xBF851592, 0x3F800000, 0xBF800000, 0x42B00000, 0x42B17200, 0x42B17217};
  for (uint32_t a : exp_args) {
    softfloat_exceptionFlags = 0;
    uint32_t got = qor_expf(kqor_f32(a)).v;
    uint32_t want = to_bits(expf(to_float(a)));
    EXPECT_LE(ulps(got, want), 1) << std::hex << "expf(0x" << a << ") = 0x" << got << ", libc 0x"
                                  << want;
    EXPECT_FALSE(softfloat_exceptionFlags & softfloat_flag_overflow) << std::hex << a;
  }
  const uint32_t log_args[] = {0x00000001, 0x007FFFFF, 0x00800000, 0x7F7FFFFF, 0x3F7FFFFF,
                               0x3F800001, 0x3F3504F3, 0x3FB504F3, 0x3F7F0000, 0x3F808000,
                               0x40000000, 0x402DF854 /* e */};
  for (uint32_t a : log_args) {
    uint32_t got = qor_logf(kqor_f32(a)).v;
    uint32_t want = to_bits(logf(to_float(a)));
    EXPECT_LE(ulps(got, want), 1) << std::hex << "logf(0x" << a << ") = 0x" << got << ", libc 0x"
                                  << want;
  }
}

TEST(QorMath, RandomArgumentsStayWithinOneUlpOfTheCLibrary) {
  std::mt19937_64 rng(0xE4F1060Full);
  struct Stats {
    int64_t worst = 0;
    uint32_t worst_arg = 0;
    size_t over = 0;
  } se, sl;
  auto check = [](Stats &s, uint32_t arg, uint32_t got, uint32_t want) {
    int64_t d = ulps(got, want);
    if (d > s.worst) {
      s.worst = d;
      s.worst_arg = arg;
    }
    s.over += d > 1;
  };
  for (int i = 0; i < 600000; i++) {
    // exp: uniform over the finite-result range, and over bit patterns of
    // small magnitudes (the primary range and the 1 + x shortcut).
    float xv = i & 1 ? -103.9f + static_cast<float>(rng() % 1926000000) * 1e-7f
                     : to_float((static_cast<uint32_t>(rng() & 1) << 31) |
                                (0x30000000u + static_cast<uint32_t>(rng() % 0x12000000u)));
    uint32_t xb = to_bits(xv);
    check(se, xb, qor_expf(kqor_f32(xb)).v, to_bits(expf(xv)));
    // log: every positive finite pattern, subnormals included, and values
    // close to 1.
    uint32_t lb = i & 1 ? static_cast<uint32_t>(rng() % 0x7F800000u)
                        : 0x3F700000u + static_cast<uint32_t>(rng() % 0x200000u);
    check(sl, lb, qor_logf(kqor_f32(lb)).v, to_bits(logf(to_float(lb))));
  }
  EXPECT_EQ(se.over, 0u) << "worst expf arg 0x" << std::hex << se.worst_arg << " by "
                         << std::dec << se.worst;
  EXPECT_EQ(sl.over, 0u) << "worst logf arg 0x" << std::hex << sl.worst_arg << " by "
                         << std::dec << sl.worst;
}

}  // namespace
