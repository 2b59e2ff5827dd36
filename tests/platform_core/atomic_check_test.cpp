// The atomic-context checker: marks nest per kind, interrupt flags save and
// restore, sleeping while marked is reported (and aborts by default).
#include <gtest/gtest.h>

#include <string>

#include "platform/atomic_check.h"
#include "platform/sync.h"
#include "platform/timer.h"
#include "test_util.h"

using test_util::ViolationRecorder;

// The recorder swaps in its own violation handler for as long as it lives, so the sleep under the
// lock returns after being reported and the unlock still runs. The lock's init name has to turn up
// in the recorded context.
TEST(AtomicCheck, SleepUnderSpinLockIsReportedWithLockName) {
  ViolationRecorder rec;
  platform_spinlock l;
  platform_spin_init(&l, "qor_dev_state");
  platform_spin_lock(&l);
  platform_sleep_ns(1000);
  platform_spin_unlock(&l);
  EXPECT_EQ(rec.violations(), 1);
  EXPECT_NE(rec.last_context().find("qor_dev_state"), std::string::npos) << rec.last_context();
  // Once released, sleeping is fine again.
  platform_sleep_ns(1000);
  EXPECT_EQ(rec.violations(), 1);
}

TEST(AtomicCheck, EveryKindAndDisabledInterruptsCount) {
  ViolationRecorder rec;
  const platform_atomic_kind kinds[] = {PLATFORM_ATOMIC_SPINLOCK, PLATFORM_ATOMIC_IRQ, PLATFORM_ATOMIC_TIMER,
                                        PLATFORM_ATOMIC_QUEUECOMMAND};
  // Goes up by one for each marked probe: 4 after the loop over the four kinds, 5 after the probe
  // with interrupts disabled. The probes made after leaving must not change it.
  int expected = 0;
  for (platform_atomic_kind k : kinds) {
    platform_atomic_enter(k, "outer");
    // Entering the same kind twice makes depth 2, and the report has to name the innermost mark.
    // Each enter needs its own exit before platform_in_atomic is back to 0.
    platform_atomic_enter(k, "inner");
    EXPECT_EQ(platform_atomic_depth(k), 2);
    platform_might_sleep("probe");
    EXPECT_EQ(rec.violations(), ++expected);
    EXPECT_NE(rec.last_context().find("inner"), std::string::npos);
    platform_atomic_exit(k);
    platform_atomic_exit(k);
    EXPECT_EQ(platform_in_atomic(), 0);
    platform_might_sleep("probe");
    EXPECT_EQ(rec.violations(), expected);
  }
  unsigned long f = platform_irq_save();
  platform_might_sleep("probe");
  EXPECT_EQ(rec.violations(), ++expected);
  EXPECT_NE(rec.last_context().find("interrupts disabled"), std::string::npos);
  platform_irq_restore(f);
  platform_might_sleep("probe");
  EXPECT_EQ(rec.violations(), expected);
}

TEST(AtomicCheck, IrqSaveRestoreNests) {
  ASSERT_EQ(platform_irqs_disabled(), 0);
  unsigned long outer = platform_irq_save();
  EXPECT_EQ(outer & PLATFORM_IRQ_ENABLED_FLAG, PLATFORM_IRQ_ENABLED_FLAG);
  // Taken while interrupts are already off, so the saved flags lack the enabled bit. Restoring
  // them keeps interrupts off, and only the outer flags turn them on again.
  unsigned long inner = platform_irq_save();
  EXPECT_EQ(inner & PLATFORM_IRQ_ENABLED_FLAG, 0u);
  platform_irq_restore(inner);
  EXPECT_EQ(platform_irqs_disabled(), 1);  // still disabled by the outer save
  platform_irq_restore(outer);
  EXPECT_EQ(platform_irqs_disabled(), 0);
}

namespace {
// -1 means the handler has not run yet. Depth 0 could not serve for that, since it is what an
// unmarked handler would store.
std::atomic<int> g_timer_atomic{-1};
void timer_probe(unsigned long) { g_timer_atomic = platform_atomic_depth(PLATFORM_ATOMIC_TIMER); }
}  // namespace

TEST(AtomicCheck, TimerHandlersRunMarked) {
  platform_timer t;
  platform_timer_init(&t, timer_probe, 0);
  // A deadline of now is already due, so the timer fires without the clock being advanced.
  platform_timer_mod(&t, platform_clock_now_ns());
  ASSERT_TRUE(test_util::eventually([] { return g_timer_atomic.load() >= 0; }));
  EXPECT_EQ(g_timer_atomic.load(), 1);
}

#if !defined(__SANITIZE_THREAD__)
// No ViolationRecorder is made here, so the default reaction is in force. The threadsafe style
// runs the test afresh in a new process instead of carrying on from a bare fork.
TEST(AtomicCheckDeathTest, DefaultReactionAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        platform_spinlock l;
        platform_spin_init(&l, "qor_layer");
        platform_spin_lock(&l);
        platform_sleep_ns(1000);
      },
      "sleeping function .* called from atomic context: spin lock \"qor_layer\"");
}
#endif
