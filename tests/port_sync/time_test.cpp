// Driver time: tick conversions, the clocks over the advancing platform
// clock, sleeps, and timers in ticks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "../platform_core/test_util.h"
#include "kernel/port/shim/kqor_time.h"
#include "platform/clock.h"

using namespace std::chrono;
using test_util::eventually;
using test_util::real_seconds_since;
using test_util::ViolationRecorder;

// Checks tick conversions, clock readings, sleeps and timers at 100 ticks per second. Long waits
// are crossed by moving the platform clock forward, while short real sleeps give an event that
// must not happen the time to show itself. Timer handlers report through file-level atomics, so
// each timer test resets the fire count first and then polls it.
TEST(Ticks, MicrosecondConversions) {
  struct row {
    uint64_t usec;
    int64_t ticks;
  };
  // A tick is 10000 microseconds and a started tick counts in full, so 10001 gives 2. The last
  // converted value, 4294947296, is 429494.7296 ticks and rounds up to 429495; one microsecond
  // more gives the maximum instead.
  const row rows[] = {
      {0, 0},
      {1, 1},
      {9999, 1},
      {10000, 1},
      {10001, 2},
      {1000000, 100},
      {4294947296ULL, 429495},  // the last time-out still converted
      {4294947297ULL, NORWYN_MAX_TIMEOUT_TICKS},
      {UINT64_MAX, NORWYN_MAX_TIMEOUT_TICKS},
  };
  for (const row &r : rows) EXPECT_EQ(norwyn_usectohz(r.usec), r.ticks) << r.usec;
  EXPECT_EQ(norwyn_hztousec(0), 0);
  EXPECT_EQ(norwyn_hztousec(3), 30000);
  // The name has to work both as a plain value and as a call.
  EXPECT_EQ(long(norwyn_HZ), 100);
  EXPECT_EQ(norwyn_HZ(), 100);
}

TEST(Ticks, ClocksFollowThePlatformClock) {
  uint64_t t0 = norwyn_get_lbolt();
  uint64_t us = norwyn_getmicrotime();
  uint64_t ns = norwyn_getnanotime();
  EXPECT_EQ(us % 10000, 0u);  // tick resolution
  EXPECT_EQ(ns % 10000000, 0u);
  // One tick may pass between the readings. The subtraction is unsigned, so a clock behind t0
  // would wrap to a huge number and fail too.
  EXPECT_LE(us / 10000 - t0, 1u);
  EXPECT_LE(ns / 10000000 - t0, 1u);
  platform_clock_advance(250 * 10000);  // 250 ticks
  uint64_t t1 = norwyn_get_lbolt();
  EXPECT_GE(t1 - t0, 250u);
  EXPECT_LE(t1 - t0, 252u);

  uint64_t wall = norwyn_getwallclocktime();
  // The offset holds all that the platform clock has been advanced so far, so it is added to the
  // host's time before comparing.
  uint64_t expect = (uint64_t)time(nullptr) + platform_clock_offset_ns() / 1000000000ULL;
  EXPECT_LE(wall > expect ? wall - expect : expect - wall, 2u);
  EXPECT_LE(kqor_get_seconds() - wall, 1u);
}

TEST(Sleep, RealSleepAndAdvanceCutsLongSleepShort) {
  auto start = steady_clock::now();
  kqor_msleep(20);
  EXPECT_GE(real_seconds_since(start), 0.019);
  kqor_msleep_noload(0);
  std::atomic<bool> done{false};
  start = steady_clock::now();
  std::thread sleeper([&] {
    kqor_msleep_noload(3600 * 1000);
    done = true;
  });
  // Gives the sleeper time to enter its hour-long sleep, so that the advance of 3601 seconds meets
  // a sleep already under way.
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(done.load());
  platform_clock_advance(3601ULL * 1000000);
  sleeper.join();
  EXPECT_LT(real_seconds_since(start), 10.0);
  // udelay does not sleep, so it is allowed in atomic context.
  ViolationRecorder rec;
  // With interrupts off the thread is in atomic context, where a sleep would be recorded as a
  // violation.
  platform_irq_disable();
  kqor_udelay(50);
  platform_irq_enable();
  EXPECT_EQ(rec.violations(), 0);
}

namespace {
std::atomic<int> g_fires{0};
std::atomic<unsigned long> g_data{0};
void on_timer(unsigned long data) {
  // The data is stored before the count is raised, so a test that has seen the count may read the
  // data.
  g_data = data;
  g_fires++;
}
void sleepy_timer(unsigned long) {
  // The sleep comes before the count, so once the count is seen the violation has already been
  // recorded.
  kqor_msleep(1);
  g_fires++;
}
}  // namespace

TEST(Timers, RelativeTicksAdvanceAndDelete) {
  g_fires = 0;
  norwyn_timer t;
  norwyn_init_timer(&t);
  norwyn_set_timer_function(&t, on_timer);
  norwyn_set_timer_data(&t, 0xfeed);
  uint64_t now = norwyn_get_lbolt();
  norwyn_set_relative_timer(&t, 6000);  // a minute
  // The expiry is an absolute tick count. The second bound leaves room for one tick passing
  // between reading now and setting the timer.
  EXPECT_GE(t.expires, now + 6000);
  EXPECT_LE(t.expires, now + 6001);
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(g_fires.load(), 0);
  platform_clock_advance(60ULL * 1000000);
  ASSERT_TRUE(eventually([] { return g_fires.load() == 1; }));
  EXPECT_EQ(g_data.load(), 0xfeedu);
  EXPECT_EQ(norwyn_del_timer(&t), 0);  // already fired

  // The timer is set again without a new init; its function and data are still in place.
  norwyn_set_relative_timer(&t, 0);  // fires at once
  ASSERT_TRUE(eventually([] { return g_fires.load() == 2; }));

  norwyn_set_relative_timer(&t, 100);
  EXPECT_EQ(norwyn_del_timer(&t), 1);
  // The deleted timer was due after 100 ticks, one second. Two seconds pass that point, so an
  // unchanged count shows that the deletion held.
  platform_clock_advance(2ULL * 1000000);
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(g_fires.load(), 2);
}

TEST(Timers, SleepingInHandlerIsCaught) {
  ViolationRecorder rec;
  g_fires = 0;
  norwyn_timer t;
  norwyn_init_timer(&t);
  norwyn_set_timer_function(&t, sleepy_timer);
  norwyn_set_relative_timer(&t, 0);
  ASSERT_TRUE(eventually([] { return g_fires.load() == 1; }));
  EXPECT_EQ(rec.violations(), 1);
  EXPECT_NE(rec.last_context().find("timer handler"), std::string::npos);
}
