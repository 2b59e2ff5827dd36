// The PROM's wear models: encoded numbers against host binary32 arithmetic
// over every encoding, quantisation and bucket cases as tables, the decoded
// value tables with their refusals, the retention search against a
// double-precision crossing, and the Arrhenius table against a
// double-precision recompute.
#include <cmath>
#include <cstring>
#include <string>

#include "eq_test_support.h"
#include "kernel/brellan/eq/brellan_eq_age.h"
#include "kernel/port/shim/kqor_config.h"

using namespace eqtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new MemoryEnvironment);

// Every one of the 65,536 encodings decodes to float(m) multiplied |k|
// times by 10 or by (1 / 10), one rounded binary32 step at a time: the host
// SSE arithmetic is binary32 with round-to-nearest-even.
TEST(EqNumber, EveryEncodingMatchesHostBinary32Steps) {
  volatile float ten = 10.0f, one = 1.0f;
  const float tenth = one / ten;
  for (uint32_t w = 0; w < 65536; w++) {
    const uint8_t b[2] = {uint8_t(w), uint8_t(w >> 8)};
    const uint8_t *cur = b;
    const float32_t got = brellan_midprom_number(&cur);
    ASSERT_EQ(cur, b + 2);
    int m = int(w >> 5);
    if (m & 0x400) m -= 2048;
    int e = int(w & 31);
    if (e & 16) e -= 32;
    const int k = e - 2;
    volatile float v = float(m);
    for (int i = 0; i < std::abs(k); i++) v = v * (k > 0 ? ten : tenth);
    const float want = v;
    uint32_t bits;
    std::memcpy(&bits, &want, 4);
    ASSERT_EQ(got.v, bits) << "encoding 0x" << std::hex << w;
  }
}

TEST(EqNumber, WorkedEncodings) {
  volatile float tenth = 1.0f / 10.0f;
  const float fifty_hundredths = (50.0f * tenth) * tenth;
  struct Case {
    uint8_t b0, b1;
    float value;
  } cases[] = {{0x23, 0x00, 10.0f}, {0x40, 0x06, fifty_hundredths}, {0xE2, 0xFF, -1.0f}, {0x02, 0x00, 0.0f}};
  for (const Case &c : cases) {
    const uint8_t b[2] = {c.b0, c.b1};
    const uint8_t *cur = b;
    EXPECT_EQ(F(brellan_midprom_number(&cur)), c.value) << int(c.b0) << " " << int(c.b1);
  }
}

TEST(EqQuantise, Cases) {
  const float32_t nan = kqor_f32(0x7FC00000u), inf = kqor_f32(0x7F800000u), ninf = kqor_f32(0xFF800000u);
  auto f = [](float x) {
    float32_t v;
    std::memcpy(&v.v, &x, 4);
    return v;
  };
  struct Case {
    const char *name;
    float32_t result;
    uint32_t q, d;
    int8_t want;
  } cases[] = {
      {"5 by 4 / 2", f(5), 4, 2, 4},
      {"-5 truncates toward zero", f(-5), 4, 2, 0},
      {"-9", f(-9), 4, 2, -2},
      {"rounds to nearest even first", f(2.5f), 1, 1, 2},
      {"3.5 to 4", f(3.5f), 1, 1, 4},
      {"q of 0", f(5), 0, 2, 0},
      {"d of 0", f(5), 4, 0, 0},
      {"saturates high", f(300), 1, 1, 127},
      {"saturates low", f(-300), 1, 1, -128},
      {"beyond 32 bits high", f(1e30f), 255, 1, 127},
      {"beyond 32 bits low", f(-1e30f), 255, 1, -128},
      {"just below 2^31 with q + f - 1 past 32 bits", f(2147483520.0f), 255, 255, 127},
      {"+inf", inf, 4, 2, 127},
      {"-inf", ninf, 4, 2, -128},
      {"NaN quantises from 0", nan, 4, 2, 0},
      {"NaN is not the low end", nan, 1, 1, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(brellan_eq_quantise(c.result, c.q, c.d), c.want) << c.name;
}

TEST(EqBucket, Cases) {
  const uint32_t *th = nullptr;
  ASSERT_EQ(brellan_eq_erase_grid(1, &th), 21u);
  EXPECT_EQ(th[0], 5000u);
  EXPECT_EQ(th[20], 25000u);
  struct Case {
    uint64_t x;
    uint32_t n, want;
  } cases[] = {{0, 21, 0},      {5000, 21, 0},  {5001, 21, 1},    {6000, 21, 1}, {6001, 21, 2},
               {25000, 21, 20}, {25001, 21, 20}, {~0ull, 21, 20}, {99999, 1, 0}, {7, 0, 0}};
  for (const Case &c : cases) EXPECT_EQ(brellan_eq_bucket(c.x, th, c.n), c.want) << c.x << " of " << c.n;
  EXPECT_EQ(brellan_eq_erase_grid(2, &th), 12u);
  EXPECT_EQ(th[7], 7500u);
  EXPECT_EQ(th[11], 8500u);
  EXPECT_EQ(brellan_eq_erase_grid(3, &th), 31u);
  EXPECT_EQ(th[30], 33000u);
  EXPECT_EQ(brellan_eq_erase_grid(4, &th), 0u);
}

// Each model against the same formula in double precision: the binary32
// steps (and exp and log within one unit in the last place) stay within
// a relative 1e-5 of it.
TEST(EqModels, FormulasAgreeWithDoublePrecision) {
  auto num = [](int m, int k) {
    auto b = Num(m, k);
    const uint8_t *c = b.data();
    return brellan_midprom_number(&c);
  };
  float32_t a[9] = {num(0, 0),  num(12, -1), num(-3, 0), num(5, -4), num(2, -1),
                    num(7, -7), num(11, -1), num(4, 3),  num(3, 0)};
  auto D = [&](int i) { return double(F(a[i])); };
  for (uint32_t x : {3000u, 8000u, 25000u})
    for (uint32_t r : {50000u, 1000000u})
      for (uint32_t t : {86400u, 43200000u}) {
        SCOPED_TRACE(std::to_string(x) + " " + std::to_string(r) + " " + std::to_string(t));
        const double e1 = (D(1) * x + D(2)) - (D(3) * x + D(4)) * std::log(double(t)) +
                          (D(5) * r) * (std::log(x / D(7)) + D(6));
        EXPECT_NEAR(F(brellan_eq_model_value(1, a, x, r, t)), e1, 1e-5 * std::fabs(e1) + 1e-6);
        const double e3 = (D(1) * x + D(2)) * std::exp(-1e-8 * t) + D(4) * std::exp(-1e-5 * x) + D(6) +
                          ((x / D(7)) * r) / D(8);
        float32_t b[9];
        std::memcpy(b, a, sizeof b);
        b[3] = num(-1, -8);
        b[5] = num(-1, -5);
        EXPECT_NEAR(F(brellan_eq_model_value(3, b, x, r, t)), e3, 1e-5 * std::fabs(e3) + 1e-6);
        b[4] = num(-2, -5);
        b[6] = num(-1, -9);
        b[7] = num(1, -3);
        b[8] = num(5, -1);
        const double e2 = (D(1) * x + D(2)) + (D(3) * std::exp(x * -2e-5) + D(5)) *
                                                  (std::exp((-1e-9 * x + 1e-3) * double(t / 1000000u)) - 0.5);
        EXPECT_NEAR(F(brellan_eq_model_value(2, b, x, r, t / 1000000u)), e2, 1e-5 * std::fabs(e2) + 1e-6);
      }
  // a7 of +0.0 leaves the logarithm out.
  a[7] = kqor_f32(0);
  EXPECT_NEAR(F(brellan_eq_model_value(1, a, 5000, 1000, 86400)),
              (D(1) * 5000 + D(2)) - (D(3) * 5000 + D(4)) * std::log(86400.0) + D(5) * 1000, 1e-3);
}

struct Decoded {
  brellan_eq_model *model = nullptr;
  uint32_t reads = 0;
  uint64_t mark = platform_klog_mark();
  ~Decoded() { brellan_free_eq_model(&model); }
  size_t Count(const char *needle) const { return LogCount(mark, needle); }
  int8_t At(uint32_t i, uint32_t j, uint32_t k) const { return model->values[(i * 11 + j) * 24 + k]; }
};

void Decode(Decoded &d, const std::vector<uint8_t> *eq, const std::vector<uint8_t> *end, uint32_t min_erase = 0,
            uint32_t ecc = 39, bool capable = true, uint32_t reads_k = 0) {
  brellan_eq_prom p{};
  if (eq) {
    p.equalization = eq->data();
    p.equalization_len = uint32_t(eq->size());
  }
  if (end) {
    p.endurance = end->data();
    p.endurance_len = uint32_t(end->size());
  }
  p.min_erase_count = min_erase;
  p.model_reads_k = reads_k;
  p.capable = capable;
  brellan_decode_eq_model("wyc0", &p, ecc, &d.model, &d.reads);
}

// A type-1 model whose value is 10 everywhere: quantised by q 4, d 2 to 6;
// EBs at or below the minimum erase count get 0.
TEST(EqDecode, ValueTableAndMinimumEraseCount) {
  const auto rec = EqRecord(1, 4, 2, {{0, 0}, {0, 0}, {1, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}});
  ASSERT_EQ(rec.size(), 21u);
  Decoded d;
  Decode(d, &rec, nullptr, 10);  // 10 thousand
  ASSERT_NE(d.model, nullptr);
  ASSERT_NE(d.model->values, nullptr);
  EXPECT_EQ(d.model->values_bytes, 21u * 11 * 24);
  EXPECT_EQ(d.model->erase_buckets, 21u);
  EXPECT_EQ(d.model->age_thresholds[23], 500u * 86400);
  EXPECT_EQ(d.model->read_thresholds[2], 200000u);
  for (uint32_t i = 0; i < 21; i++)
    for (uint32_t j = 0; j < 11; j++)
      for (uint32_t k = 0; k < 24; k++) ASSERT_EQ(d.At(i, j, k), i <= 5 ? 0 : 6) << i << " " << j << " " << k;
  EXPECT_EQ(d.model->retention, nullptr);
  EXPECT_EQ(d.Count("No retention information present for capable hardware."), 1u);
  EXPECT_EQ(d.reads, 20000u);
}

// Type 3 at (x, r) is x x r / a8: length 23 carries a8 (here 10^9), length
// 21 leaves it 0.0 and the division gives +inf, which saturates.
TEST(EqDecode, NinthNumberByLength) {
  std::vector<std::pair<int, int>> a = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 0}};
  const auto r21 = EqRecord(3, 1, 1, a);
  a.push_back({1, 9});
  const auto r23 = EqRecord(3, 1, 1, a);
  Decoded d21, d23;
  Decode(d21, &r21, nullptr);
  Decode(d23, &r23, nullptr);
  ASSERT_TRUE(d21.model && d21.model->values && d23.model && d23.model->values);
  EXPECT_EQ(d23.At(30, 10, 0), 33);  // 33,000 x 1,000,000 / 10^9
  EXPECT_EQ(d23.At(0, 0, 0), 0);     // 3,000 x 50,000 / 10^9 = 0.15
  EXPECT_EQ(d21.At(30, 10, 0), 127);
}

TEST(EqDecode, RefusalsAndMessages) {
  const auto good = EqRecord(2, 1, 1, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}});
  auto q0 = good, d0 = good, bad_type = good, short_len = good;
  q0[1] = 0;
  d0[2] = 0;
  bad_type[0] = 9;
  short_len.resize(20);
  const auto endurance = EnduranceRecord(2, std::vector<std::pair<int, int>>(13, {1, 0}));
  auto endurance_bad = endurance;
  endurance_bad[0] = 7;
  auto endurance_short = endurance;
  endurance_short.pop_back();
  struct Case {
    const char *name;
    const std::vector<uint8_t> *eq, *end;
    uint32_t ecc;
    bool capable;
    bool model, values, retention;
    const char *message;
  } cases[] = {
      {"q of 0", &q0, nullptr, 39, true, true, false, false, "Unable to decode equalization parameters."},
      {"d of 0", &d0, nullptr, 39, true, true, false, false, "Unable to decode equalization parameters."},
      {"length 20", &short_len, nullptr, 39, true, true, false, false, "Unable to decode equalization parameters."},
      {"unknown type", &bad_type, nullptr, 39, true, true, false, false, "Unknown equalization parameter 9"},
      {"excess", &good, nullptr, 39, false, true, true, false,
       "Excess equalization information present for non-capable hardware."},
      {"nothing for capable hardware", nullptr, nullptr, 39, true, false, false, false,
       "No equalization information present for capable hardware."},
      {"endurance of a bad length", nullptr, &endurance_short, 39, true, true, false, false,
       "Unable to decode endurance parameters."},
      {"unknown endurance type", nullptr, &endurance_bad, 39, true, true, false, false, "Unknown endurance type 7."},
      {"unknown ECC strength", nullptr, &endurance, 40, true, true, false, false, "Unknown ECC strength 40"},
      {"endurance alone", nullptr, &endurance, 49, true, true, false, true, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d;
    Decode(d, c.eq, c.end, 0, c.ecc, c.capable);
    EXPECT_EQ(d.model != nullptr, c.model);
    if (d.model) {
      EXPECT_EQ(d.model->values != nullptr, c.values);
      EXPECT_EQ(d.model->retention != nullptr, c.retention);
    }
    if (c.message) {
      EXPECT_EQ(d.Count(c.message), 1u);
    }
  }
  // With the module parameter off nothing is decoded.
  const int saved = brellan_load_midprom;
  brellan_load_midprom = 0;
  Decoded off;
  Decode(off, &good, &endurance);
  EXPECT_EQ(off.model, nullptr);
  brellan_load_midprom = saved;
}

// R1 with y = (e11 x ln c + e12) x ln t: the rate reaches L = 750 / 10^6 at
// t = exp(L / (e11 ln c + e12)). The search answers whole days within two
// days of that crossing (its last probe lies within one day of it, rounded
// up), shorter for more wear, and the ends of its range.
TEST(EqRetention, SearchFindsTheCrossingInWholeDays) {
  std::vector<std::pair<int, int>> e(13, {0, 0});
  e[0] = {1, 0};    // e1: cycles = threshold
  e[6] = {1, 0};    // e7
  e[10] = {1, -6};  // e11
  e[11] = {30, -6}; // e12
  const auto rec = EnduranceRecord(1, e);
  Decoded d;
  Decode(d, nullptr, &rec, 0, 39, false, 0);
  ASSERT_TRUE(d.model && d.model->retention);
  const brellan_eq_retention *rt = d.model->retention;
  ASSERT_EQ(rt->count, 21u);
  EXPECT_EQ(rt->bytes, sizeof(brellan_eq_retention) + 21 * 4);
  uint32_t previous = ~0u;
  for (uint32_t i = 0; i < rt->count; i++) {
    SCOPED_TRACE(i);
    const uint32_t iv = rt->intervals[i];
    EXPECT_EQ(iv % 86400, 0u);
    EXPECT_GE(iv, 86400u);
    EXPECT_LE(iv, 3650u * 86400);
    const double crossing = std::exp(750e-6 / (1e-6 * std::log(double(rt->thresholds[i])) + 30e-6));
    EXPECT_NEAR(double(iv), crossing, 2 * 86400.0);
    EXPECT_LE(iv, previous);
    previous = iv;
  }
  // A rate always above L: one day; never reaching it: ten years.
  float32_t hot[14], cold[14];
  for (auto *m : {hot, cold})
    for (int i = 0; i < 14; i++) m[i] = kqor_f32(0);
  hot[1] = cold[1] = kqor_f32(0x3F800000u);
  hot[4] = kqor_f32(0x3DCCCCCDu);  // e4 = 0.1
  const float32_t L = f32_div(i32_to_f32(750), i32_to_f32(1000000));
  EXPECT_EQ(brellan_retention_search(1, hot, 5000, 20000, L), 86400u);
  EXPECT_EQ(brellan_retention_search(1, cold, 5000, 20000, L), 3650u * 86400);
}

// The table equals floor(10^6 x exp((1.1 / 0.0000862)(1 / 313.15 - 1 / (t +
// 273.15)))) recomputed in double precision, exactly: the recompute's error
// is below 10^-6 in absolute terms (relative 10^-15 of at most 7 x 10^8),
// and every exact value but the integral one at 40 C lies more than 10^-3
// from an integer, so the floor cannot differ. The test checks that margin
// too, so a changed table cannot pass by luck.
TEST(EqArrhenius, TableEqualsDoublePrecisionRecompute) {
  for (uint32_t t = 0; t <= 100; t++) {
    const double exact = 1e6 * std::exp((1.1 / 0.0000862) * (1.0 / 313.15 - 1.0 / (t + 273.15)));
    const double frac = exact - std::floor(exact);
    if (t != 40) {
      EXPECT_GT(std::fmin(frac, 1 - frac), 1e-3) << t;
    }
    EXPECT_EQ(brellan_eq_arrhenius(t), uint32_t(std::floor(exact))) << t;
  }
  EXPECT_EQ(brellan_eq_arrhenius(0), 2560u);
  EXPECT_EQ(brellan_eq_arrhenius(40), 1000000u);
  EXPECT_EQ(brellan_eq_arrhenius(100), 700928669u);
}

}  // namespace
