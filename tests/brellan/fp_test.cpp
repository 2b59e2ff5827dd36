// Fixed-point filters, against the worked examples, and the lifetime
// extender built on them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/board/brellan_fp.h"
#include "kernel/brellan/monitor/brellan_lifetime.h"
#include "kernel/port/shim/kqor_mem.h"
#include "platform/klog.h"

// Each update closes a quarter of the remaining gap, and the state keeps 7 fraction bits. From 0
// towards 80 it passes 20, 35, 46.25 and 54.69, and the output rounds to nearest, so the last two
// read 46 and 55.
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
  // The sum holds samples already divided by the window length, with 15 fraction bits: 100000 *
  // 32768 / 60 = 54613333. Shifting that down by 15 truncates 1666.67 to 1666.
  EXPECT_EQ(a.sum, 54613333u);
  EXPECT_EQ(brellan_fp_filter_value(&a), 1666u);
  for (int i = 0; i < 59; i++) brellan_fp_average_add(&a, 100000);
  // Each of the 60 shares lost its fraction in the division, so a full window can read slightly
  // under 100000.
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
  // z was never cleared by the test, so this relies on the refused init leaving it in a state that
  // add recognises as having no ring.
  EXPECT_EQ(brellan_fp_average_add(&z, 5), 0u);
}

TEST(FixedPoint, Slope) {
  brellan_fp_slope s;
  brellan_fp_slope_init(&s, 0, 100, 0, 1000);
  // The slope is what remains to the end point: (1000 - 500) / (100 - 50) = 10.
  EXPECT_EQ(brellan_fp_slope_update(&s, 50, 500), 10u);
  EXPECT_EQ(brellan_fp_slope_update(&s, 100, 0), 10u);  // no run left: the last slope stays
}

// The lifetime extender reports its configuration at device start and
// never asks for a throttle.
TEST(LifetimeExtender, StartReportsTheBoardsConfiguration) {
  iqor_init_memory();
  struct {
    uint8_t enabled;
    uint32_t lifespan_days, endurance_gb;
    uint8_t active;
    const char *says;  // null: no message
  } const cases[] = {
      {1, 1825, 3000000, 1, "Lifetime extender enabled"},
      {1, 0, 3000000, 0, "Lifetime extender disabled due to MID"},
      {1, 1825, 0, 0, "Lifetime extender disabled due to MID"},
      {0, 1825, 3000000, 0, nullptr},
  };
  for (const auto &c : cases) {
    auto *dev = static_cast<norwyn_nand_device *>(calloc(1, sizeof(norwyn_nand_device)));
    dev->lifetime.switches[0] = c.enabled;
    dev->lifetime.lifespan_days = c.lifespan_days;
    dev->lifetime.endurance_gb = c.endurance_gb;
    // Set beforehand so that the zero expected below shows that init cleared it.
    dev->lifetime.run = 1;
    uint64_t mark = platform_klog_mark();
    brellan_lifetime_init(dev);
    // Counting from the mark ignores messages of earlier cases. The shared prefix catches an extra
    // or unwanted message, the full text a wrong one.
    EXPECT_EQ(platform_klog_count_since(mark, "Lifetime extender"), c.says ? 1u : 0u) << c.lifespan_days;
    if (c.says) {
      EXPECT_EQ(platform_klog_count_since(mark, c.says), 1u) << c.says;
    }
    EXPECT_EQ(dev->lifetime.active, c.active);
    EXPECT_EQ(dev->lifetime.run, 0u);
    // The ring is allocated even when the extender stays inactive, so every case has to free it
    // before the device.
    ASSERT_NE(dev->lifetime.average.ring, nullptr);
    EXPECT_EQ(dev->lifetime.average.n, 480u);
    EXPECT_EQ(dev->lifetime.average.shift, 15u);
    if (c.active) {
      // The run is the lifespan in minutes, 1825 * 1440 = 2628000, and the rise is the endurance
      // in bytes.
      EXPECT_EQ(dev->lifetime.slope.dx, uint64_t(c.lifespan_days) * 1440u);
      EXPECT_EQ(dev->lifetime.slope.dy, uint64_t(c.endurance_gb) * 1000000000ull);
    }
    // Nonzero start values show that poll writes all three outputs, since the OR is 0 only if each
    // one is.
    uint32_t a = 9, b = 9, x = 9;
    EXPECT_EQ(brellan_lifetime_poll(dev, 1000, &a, &b, &x), 0u);
    EXPECT_EQ(a | b | x, 0u);
    brellan_lifetime_free(dev);
    EXPECT_EQ(dev->lifetime.average.ring, nullptr);
    free(dev);
  }
}
