// Driver condition variables: signal wakes exactly one waiter, broadcast
// all, timed waits and their elapsed value, no wake-up lost between the
// release of the caller's lock and the sleep, and locks released and
// retaken the way they were taken.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../platform_core/test_util.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/kqor_time.h"
#include "platform/atomic_check.h"
#include "platform/clock.h"

using namespace std::chrono;
using test_util::eventually;
using test_util::real_seconds_since;
using test_util::ViolationRecorder;

class CondvarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    norwyn_init_spin(&lock_, "qor_attach_lk");
    norwyn_condvar_init(&cv_, "qor_attach_cv");
  }
  int queued() { return platform_wq_waiters(&cv_.wq); }
  norwyn_spinlock lock_;
  norwyn_condvar cv_;
};

TEST_F(CondvarTest, SignalWakesExactlyOneBroadcastWakesAll) {
  constexpr int kWaiters = 4;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; i++)
    threads.emplace_back([&] {
      norwyn_spin_lock(&lock_);
      norwyn_condvar_wait(&cv_, &lock_);  // one wait, no condition: counts wake-ups
      EXPECT_EQ(norwyn_spin_is_locked(&lock_), 1);
      woken++;
      norwyn_spin_unlock(&lock_);
    });
  ASSERT_TRUE(eventually([&] { return queued() == kWaiters; }));
  norwyn_condvar_signal(&cv_);
  ASSERT_TRUE(eventually([&] { return woken.load() == 1; }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(queued(), kWaiters - 1);
  norwyn_condvar_signal(&cv_);
  ASSERT_TRUE(eventually([&] { return woken.load() == 2; }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(woken.load(), 2);
  norwyn_condvar_broadcast(&cv_);
  for (auto &t : threads) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
  // Nobody waits: signals are not stored up for later waiters.
  norwyn_condvar_signal(&cv_);
  norwyn_spin_lock(&lock_);
  EXPECT_EQ(norwyn_condvar_timedwait(&cv_, &lock_, 20000), 0);
  norwyn_spin_unlock(&lock_);
}

TEST_F(CondvarTest, TimedWaitResults) {
  struct row {
    const char *name;
    uint64_t usec;
    int signal_after_ms;  // -1: nobody signals
    int expected;
    double min_real_s, max_real_s;
  };
  const row rows[] = {
      {"zero time-out", 0, -1, 0, 0.0, 0.5},
      {"short time-out", 30000, -1, 0, 0.029, 2.0},
      {"sub-tick time-out waits a whole tick", 1, -1, 0, 0.009, 2.0},
      {"woken long before the time-out", 10000000, 20, 1, 0.0, 3.0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::thread signaller;
    if (r.signal_after_ms >= 0)
      signaller = std::thread([&] {
        ASSERT_TRUE(eventually([&] { return queued() == 1; }));
        std::this_thread::sleep_for(milliseconds(r.signal_after_ms));
        norwyn_condvar_signal(&cv_);
      });
    auto start = steady_clock::now();
    norwyn_spin_lock(&lock_);
    int result = norwyn_condvar_timedwait(&cv_, &lock_, r.usec);
    EXPECT_EQ(norwyn_spin_is_locked(&lock_), 1);
    norwyn_spin_unlock(&lock_);
    double took = real_seconds_since(start);
    if (signaller.joinable()) signaller.join();
    EXPECT_EQ(result, r.expected);
    EXPECT_GE(took, r.min_real_s);
    EXPECT_LE(took, r.max_real_s);
  }
}

TEST_F(CondvarTest, ElapsedStaysWithinZeroAndTheTimeOut) {
  // Timed out: the whole time-out.
  norwyn_spin_lock(&lock_);
  EXPECT_EQ(norwyn_condvar_timedwait_noload_elapsed(&cv_, &lock_, 30000), 30000);
  norwyn_spin_unlock(&lock_);

  // Woken within the first tick of a wait whose time-out is not a whole
  // number of ticks: the remaining ticks exceed the time-out, the answer
  // must still be 0, not negative.
  std::thread s([&] {
    ASSERT_TRUE(eventually([&] { return queued() == 1; }));
    norwyn_condvar_signal(&cv_);
  });
  norwyn_spin_lock(&lock_);
  int64_t e = norwyn_condvar_timedwait_noload_elapsed(&cv_, &lock_, 15000);
  norwyn_spin_unlock(&lock_);
  s.join();
  EXPECT_GE(e, 0);
  EXPECT_LE(e, 15000);

  // Woken after the clock moved 3 s into a 10 s wait: about 3 s waited.
  std::thread a([&] {
    ASSERT_TRUE(eventually([&] { return queued() == 1; }));
    platform_clock_advance(3000000);
    norwyn_condvar_signal(&cv_);
  });
  norwyn_spin_lock(&lock_);
  e = norwyn_condvar_timedwait_noload_elapsed(&cv_, &lock_, 10000000);
  norwyn_spin_unlock(&lock_);
  a.join();
  EXPECT_GE(e, 2990000);
  EXPECT_LE(e, 3500000);
}

TEST_F(CondvarTest, ClockAdvanceEndsTimedWaitAsTimeOut) {
  std::atomic<int> result{-1};
  auto start = steady_clock::now();
  std::thread w([&] {
    norwyn_spin_lock(&lock_);
    result = norwyn_condvar_timedwait_noload(&cv_, &lock_, 3600ULL * 1000000);
    norwyn_spin_unlock(&lock_);
  });
  ASSERT_TRUE(eventually([&] { return queued() == 1; }));
  platform_clock_advance(3601ULL * 1000000);
  w.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_LT(real_seconds_since(start), 10.0);
}

TEST_F(CondvarTest, NoWakeUpLostInPingPong) {
  // Two threads hand a turn back and forth; each waits only while it is not
  // its turn and the other signals right after changing the turn. A wake-up
  // lost between the release of the lock and the sleep shows as a time-out
  // while the turn had already been handed over.
  constexpr int kRounds = 20000;
  int turn = 0;
  std::atomic<int> lost{0};
  auto player = [&](int me, bool irqsave) {
    for (int i = 0; i < kRounds; i++) {
      if (irqsave)
        norwyn_spin_lock_irqsave(&lock_);
      else
        norwyn_spin_lock(&lock_);
      while (turn != me) {
        if (norwyn_condvar_timedwait(&cv_, &lock_, 2000000) == 0 && turn == me) lost++;
      }
      turn = 1 - me;
      norwyn_condvar_signal(&cv_);
      if (irqsave)
        norwyn_spin_unlock_irqrestore(&lock_);
      else
        norwyn_spin_unlock(&lock_);
    }
  };
  std::thread a(player, 0, false), b(player, 1, true);
  a.join();
  b.join();
  EXPECT_EQ(lost.load(), 0);
}

TEST_F(CondvarTest, ManyProducersAndConsumersLoseNothing) {
  constexpr int kConsumers = 3, kProducers = 3, kItems = 3000;
  int items = 0, consumed = 0, done_producers = 0;
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; c++)
    threads.emplace_back([&] {
      norwyn_spin_lock_irqsave(&lock_);
      for (;;) {
        while (items == 0 && done_producers < kProducers) norwyn_condvar_wait(&cv_, &lock_);
        if (items == 0) break;
        items--;
        consumed++;
      }
      norwyn_spin_unlock_irqrestore(&lock_);
    });
  for (int p = 0; p < kProducers; p++)
    threads.emplace_back([&] {
      for (int i = 0; i < kItems; i++) {
        norwyn_spin_lock(&lock_);
        items++;
        norwyn_condvar_signal(&cv_);  // one item, one consumer
        norwyn_spin_unlock(&lock_);
      }
      norwyn_spin_lock(&lock_);
      done_producers++;
      norwyn_condvar_broadcast(&cv_);
      norwyn_spin_unlock(&lock_);
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(consumed, kProducers * kItems);
}

TEST_F(CondvarTest, WaitReleasesAndRetakesTheWayTheLockWasTaken) {
  ViolationRecorder rec;
  bool ready = false;
  std::thread setter([&] {
    ASSERT_TRUE(eventually([&] { return queued() == 1; }));
    norwyn_spin_lock(&lock_);  // free while the waiter sleeps
    ready = true;
    norwyn_condvar_signal(&cv_);
    norwyn_spin_unlock(&lock_);
  });
  norwyn_spin_lock_irqsave(&lock_);
  while (!ready) norwyn_condvar_wait(&cv_, &lock_);
  // Back with the lock held, interrupts still disabled and still saved.
  EXPECT_EQ(norwyn_spin_is_irqsaved(&lock_), 1);
  EXPECT_EQ(platform_irqs_disabled(), 1);
  norwyn_spin_unlock_irqrestore(&lock_);
  setter.join();
  EXPECT_EQ(platform_irqs_disabled(), 0);
  EXPECT_EQ(rec.violations(), 0);  // slept with interrupts enabled, no lock held

  // Sleeping with interrupts disabled by the caller is caught.
  platform_irq_disable();
  norwyn_spin_lock_irqdisabled(&lock_);
  norwyn_condvar_timedwait(&cv_, &lock_, 0);
  norwyn_spin_unlock(&lock_);
  platform_irq_enable();
  EXPECT_EQ(rec.violations(), 1);

  // Waiting while holding a second spin lock is caught and names it.
  norwyn_spinlock outer;
  norwyn_init_spin(&outer, "qor_vsu_lock");
  norwyn_spin_lock(&outer);
  norwyn_spin_lock(&lock_);
  norwyn_condvar_timedwait(&cv_, &lock_, 0);
  norwyn_spin_unlock(&lock_);
  norwyn_spin_unlock(&outer);
  EXPECT_EQ(rec.violations(), 2);
  EXPECT_NE(rec.last_context().find("qor_vsu_lock"), std::string::npos) << rec.last_context();
}
