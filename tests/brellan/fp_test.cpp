// Fixed-point filters, against the worked examples.
#include <gtest/gtest.h>

#include "kernel/brellan/brellan_fp.h"
#include "kernel/port/kqor_mem.h"

TEST(FixedPoint, SmoothingFilterApproachesItsInput) {
  brellan_fp_filter f;
  brellan_fp_filter_init(&f, 4, 7);
  const int32_t expected[] = {20, 35, 46, 55};
  for (int32_t e : expected) EXPECT_EQ(brellan_fp_filter_update(&f, 80), e);
  for (int i = 0; i < 100; i++) brellan_fp_filter_update(&f, 80);
  EXPECT_GE(brellan_fp_filter_output(&f), 79);
  EXPECT_LE(brellan_fp_filter_output(&f), 80);
  // Negative readings smooth the same way.
  brellan_fp_filter_init(&f, 4, 7);
  EXPECT_EQ(brellan_fp_filter_update(&f, -80), -20);
  // A filter without a divisor ignores its input instead of dividing by 0.
  brellan_fp_filter_init(&f, 0, 7);
  EXPECT_EQ(brellan_fp_filter_update(&f, 80), 0);
}

TEST(FixedPoint, RoundShift) {
  struct {
    int32_t v, s, out;
  } cases[] = {{0x1C0, 7, 4}, {0x1BF, 7, 3}, {0, 7, 0}, {5, 0, 5}, {-0x1C0, 7, -3}};
  for (auto &c : cases) EXPECT_EQ(brellan_fp_round_shift(c.v, c.s), c.out) << c.v;
}

TEST(FixedPoint, MovingAverage) {
  iqor_init_memory();
  brellan_fp_average a;
  ASSERT_NE(brellan_fp_average_init(&a, 60, 15), nullptr);
  EXPECT_EQ(brellan_fp_average_add(&a, 100000), 1666u);  // averaged against 59 zeros
  EXPECT_EQ(a.sum, 54613333u);
  EXPECT_EQ(brellan_fp_filter_value(&a), 1666u);
  for (int i = 0; i < 59; i++) brellan_fp_average_add(&a, 100000);
  EXPECT_NEAR(double(brellan_fp_filter_value(&a)), 100000.0, 2.0);
  // The oldest sample leaves the window.
  for (int i = 0; i < 60; i++) brellan_fp_average_add(&a, 0);
  EXPECT_LE(brellan_fp_filter_value(&a), 1u);
  brellan_fp_average_reset(&a);
  EXPECT_EQ(a.sum, 0u);
  brellan_fp_average_free(&a);
  EXPECT_EQ(a.ring, nullptr);
  // An average without a ring is never fed.
  EXPECT_EQ(brellan_fp_average_add(&a, 5), 0u);
  brellan_fp_average z;
  EXPECT_EQ(brellan_fp_average_init(&z, 0, 15), nullptr);
  EXPECT_EQ(brellan_fp_average_add(&z, 5), 0u);
}

TEST(FixedPoint, Slope) {
  brellan_fp_slope s;
  brellan_fp_slope_init(&s, 0, 100, 0, 1000);
  EXPECT_EQ(brellan_fp_slope_update(&s, 50, 500), 10u);
  EXPECT_EQ(brellan_fp_slope_update(&s, 100, 0), 10u);  // no run left: the last slope stays
}
