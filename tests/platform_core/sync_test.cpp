// Platform wait queues, semaphores and spin locks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/atomic_check.h"
#include "platform/sync.h"
#include "test_util.h"

using test_util::eventually;

namespace {
struct wake_in_unlock {
  platform_waitqueue *wq;
  int nr;
};
void wake_during_unlock(void *arg) {
  auto *w = static_cast<wake_in_unlock *>(arg);
  platform_wq_wake(w->wq, w->nr);
}
}  // namespace

TEST(WaitQueue, WakeBetweenQueueingAndSleepingIsKept) {
  // The wake-up comes from inside the unlock step, i.e. after the waiter is
  // queued and before it sleeps. It must end the wait at once, as a wake-up.
  platform_waitqueue wq;
  platform_wq_init(&wq, "window_wq");
  wake_in_unlock arg = {&wq, 1};
  uint64_t deadline = platform_clock_now_ns() + 5ULL * 1000000000;
  uint64_t remaining = 0;
  EXPECT_EQ(platform_wq_wait(&wq, 1, deadline, wake_during_unlock, nullptr, &arg, &remaining), 1);
  EXPECT_GT(remaining, 4ULL * 1000000000);  // it did not sleep to the deadline
  EXPECT_EQ(platform_wq_waiters(&wq), 0);
  // Even with a deadline already passed, the pending wake-up is reported.
  EXPECT_EQ(platform_wq_wait(&wq, 1, 0, wake_during_unlock, nullptr, &arg, nullptr), 1);
  // Without one, a passed deadline is a time-out.
  EXPECT_EQ(platform_wq_wait(&wq, 1, 0, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(WaitQueue, ExclusiveAndSharedWakeCounts) {
  platform_waitqueue wq;
  platform_wq_init(&wq, "count_wq");
  constexpr int kExclusive = 4, kShared = 2;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kExclusive + kShared; i++)
    threads.emplace_back([&, i] {
      platform_wq_wait(&wq, i < kExclusive, PLATFORM_NO_DEADLINE, nullptr, nullptr, nullptr, nullptr);
      woken++;
    });
  ASSERT_TRUE(eventually([&] { return platform_wq_waiters(&wq) == kExclusive + kShared; }));
  // One exclusive plus every shared waiter.
  EXPECT_EQ(platform_wq_wake(&wq, 1), 1 + kShared);
  ASSERT_TRUE(eventually([&] { return woken.load() == 1 + kShared; }));
  EXPECT_EQ(platform_wq_wake(&wq, 2), 2);
  ASSERT_TRUE(eventually([&] { return woken.load() == 3 + kShared; }));
  EXPECT_EQ(platform_wq_wake(&wq, 0), 1);
  for (auto &t : threads) t.join();
  EXPECT_EQ(platform_wq_wake(&wq, 0), 0);
}

TEST(WaitQueue, ZeroFilledQueueWorks) {
  // Records inside zero-filled allocations are usable after init, and a
  // zero-filled queue does not crash a wake before init either.
  alignas(platform_waitqueue) unsigned char raw[sizeof(platform_waitqueue)] = {};
  auto *wq = reinterpret_cast<platform_waitqueue *>(raw);
  EXPECT_EQ(platform_wq_wake(wq, 0), 0);
  platform_wq_init(wq, "zero_wq");
  EXPECT_EQ(platform_wq_waiters(wq), 0);
}

TEST(Semaphore, HandsUnitsOverInOrderAndCountsSleepers) {
  platform_semaphore s;
  platform_sem_init(&s, "sem", 1);
  EXPECT_EQ(platform_sem_trydown(&s), 1);
  EXPECT_EQ(platform_sem_trydown(&s), 0);
  std::atomic<int> order{0}, first{-1}, second{-1};
  std::thread a([&] {
    platform_sem_down(&s);
    first = order++;
  });
  ASSERT_TRUE(eventually([&] { return platform_wq_waiters(&s.wait) == 1; }));
  std::thread b([&] {
    platform_sem_down(&s);
    second = order++;
  });
  ASSERT_TRUE(eventually([&] { return platform_wq_waiters(&s.wait) == 2; }));
  EXPECT_EQ(s.sleepers, 2);
  platform_sem_up(&s);
  ASSERT_TRUE(eventually([&] { return first.load() == 0; }));
  // The unit went to the sleeper: a newcomer cannot take it.
  EXPECT_EQ(platform_sem_trydown(&s), 0);
  platform_sem_up(&s);
  a.join();
  b.join();
  EXPECT_EQ(second.load(), 1);
  EXPECT_EQ(s.sleepers, 0);
  platform_sem_up(&s);
  EXPECT_EQ(s.count, 1);
}

TEST(Semaphore, TimedDownGivesUpAndLeavesNoTrace) {
  platform_semaphore s;
  platform_sem_init(&s, "sem_timed", 0);
  EXPECT_EQ(platform_sem_down_timeout(&s, platform_clock_now_ns() + 20000000), 0);
  EXPECT_EQ(s.sleepers, 0);
  EXPECT_EQ(platform_wq_waiters(&s.wait), 0);
  platform_sem_up(&s);
  EXPECT_EQ(s.count, 1);  // nobody was waiting, so the unit is kept
  EXPECT_EQ(platform_sem_down_timeout(&s, platform_clock_now_ns() + 20000000), 1);
}

TEST(SpinLock, ExcludesAndMarksTheHolder) {
  platform_spinlock l;
  platform_spin_init(&l, "counter_lock");
  long counter = 0;
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; r++) {
        platform_spin_lock(&l);
        EXPECT_EQ(platform_atomic_depth(PLATFORM_ATOMIC_SPINLOCK), 1);
        counter++;
        platform_spin_unlock(&l);
      }
      EXPECT_EQ(platform_in_atomic(), 0);
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(counter, (long)kThreads * kRounds);
  EXPECT_EQ(platform_spin_trylock(&l), 1);
  EXPECT_EQ(platform_spin_is_locked(&l), 1);
  EXPECT_EQ(platform_spin_trylock(&l), 0);
  platform_spin_unlock(&l);
  EXPECT_EQ(platform_spin_is_locked(&l), 0);
}
