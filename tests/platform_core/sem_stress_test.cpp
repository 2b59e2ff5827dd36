// Semaphores under contention: the lock-free uncontended paths against the
// sleeping path. Exclusion and unit accounting under many threads, no
// wake-up lost when an up races a down that is about to sleep, and units
// handed to queued waiters in order while newcomers keep trying to take one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "test_util.h"

using test_util::eventually;

namespace {
constexpr uint64_t kSecond = 1000000000ULL;

uint64_t in_seconds(uint64_t s) { return platform_clock_now_ns() + s * kSecond; }
}  // namespace

TEST(SemaphoreStress, NeverMoreHoldersThanUnits) {
  // A plain counter guarded by a count-1 semaphore races (and ThreadSanitizer
  // reports it) as soon as two holders overlap; for larger counts the number
  // of holders is watched directly. Every way of taking a unit is mixed in.
  struct Case {
    int32_t units;
    int threads;
    int rounds;
  };
  for (Case c : {Case{1, 8, 3000}, Case{3, 8, 3000}}) {
    SCOPED_TRACE(c.units);
    platform_semaphore s;
    platform_sem_init(&s, "stress_sem", c.units);
    std::atomic<int> holders{0}, most{0};
    long guarded = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; t++)
      threads.emplace_back([&, t] {
        for (int r = 0; r < c.rounds; r++) {
          switch ((r + t) % 3) {
            case 0:
              platform_sem_down(&s);
              break;
            case 1:
              if (!platform_sem_trydown(&s)) continue;
              break;
            default:
              ASSERT_EQ(platform_sem_down_timeout(&s, in_seconds(10)), 1);
          }
          int now = ++holders;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          if (c.units == 1) guarded++;
          holders--;
          platform_sem_up(&s);
        }
      });
    for (auto &t : threads) t.join();
    EXPECT_LE(most.load(), c.units);
    EXPECT_GE(most.load(), 1);
    EXPECT_EQ(s.count, c.units);
    EXPECT_EQ(s.sleepers, 0);
    EXPECT_EQ(platform_wq_waiters(&s.wait), 0);
    if (c.units == 1) {
      EXPECT_GT(guarded, 0);
    }
  }
}

TEST(SemaphoreStress, UpRacingASleeperIsNeverLost) {
  // Each round the taker finds no unit and heads for sleep while the giver,
  // released at the same moment, gives one after a delay that sweeps across
  // the rounds, so the up lands at every point of the taker's way into the
  // queue. Whichever way they interleave the taker must get the unit; a lost
  // wake-up shows as the taker timing out with the unit left in the count.
  platform_semaphore s;
  platform_sem_init(&s, "race_sem", 0);
  constexpr int kRounds = 30000;
  std::atomic<int> round{-1}, done{-1};
  std::atomic<int> lost_round{-1};
  std::thread giver([&] {
    for (int r = 0; r < kRounds; r++) {
      while (round.load() < r) {
        if (lost_round.load() >= 0) return;
      }
      for (int d = r % 97; d > 0; d--) platform_cpu_relax(0);
      platform_sem_up(&s);
      while (done.load() < r) {
      }
    }
  });
  for (int r = 0; r < kRounds; r++) {
    round = r;
    if (!platform_sem_down_timeout(&s, in_seconds(5))) {
      lost_round = r;
      platform_sem_down(&s);  // the giver's unit is in the count
      done = r;
      break;
    }
    done = r;
  }
  giver.join();
  EXPECT_EQ(lost_round.load(), -1);
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(s.sleepers, 0);
}

TEST(SemaphoreStress, ManyTakersAndGiversBalance) {
  // Takers with short time-outs give up and leave while givers release
  // units: every unit given is either taken or still counted, and nobody is
  // left queued.
  platform_semaphore s;
  platform_sem_init(&s, "balance_sem", 0);
  constexpr int kTakers = 6, kGivers = 3, kGives = 3000;
  std::atomic<long> taken{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kTakers; i++)
    threads.emplace_back([&, i] {
      while (!stop.load()) {
        uint64_t deadline = (i % 2) ? platform_clock_now_ns() + 200000 : in_seconds(1);
        if (platform_sem_down_timeout(&s, deadline)) taken++;
      }
    });
  std::vector<std::thread> givers;
  for (int i = 0; i < kGivers; i++)
    givers.emplace_back([&] {
      for (int g = 0; g < kGives; g++) platform_sem_up(&s);
    });
  for (auto &t : givers) t.join();
  stop = true;
  // Sleeping takers need units to come out; give one per taker, then count
  // those as given too.
  for (int i = 0; i < kTakers; i++) platform_sem_up(&s);
  for (auto &t : threads) t.join();
  EXPECT_EQ(taken.load() + s.count, (long)kGivers * kGives + kTakers);
  EXPECT_EQ(s.sleepers, 0);
  EXPECT_EQ(platform_wq_waiters(&s.wait), 0);
}

TEST(SemaphoreStress, QueuedWaitersServedInOrderDespiteNewcomers) {
  // Waiters queue one after another; a newcomer keeps trying to take a unit
  // without waiting. Each release must wake exactly the oldest waiter, and
  // the newcomer must get nothing while anyone is queued.
  platform_semaphore s;
  platform_sem_init(&s, "fifo_sem", 0);
  constexpr int kWaiters = 6;
  std::atomic<int> woken_mask{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; i++) {
    waiters.emplace_back([&, i] {
      platform_sem_down(&s);
      woken_mask |= 1 << i;
    });
    ASSERT_TRUE(eventually([&] { return platform_wq_waiters(&s.wait) == i + 1; }));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> barged{0};
  std::thread newcomer([&] {
    while (!stop.load())
      if (platform_sem_trydown(&s)) barged++;
  });
  int served = 0;
  for (; served < kWaiters; served++) {
    platform_sem_up(&s);
    int want = (1 << (served + 1)) - 1;
    if (!eventually([&] { return woken_mask.load() == want; })) {
      ADD_FAILURE() << "after up " << served << " woken " << woken_mask.load();
      break;
    }
    EXPECT_EQ(platform_wq_waiters(&s.wait), kWaiters - 1 - served);
  }
  stop = true;
  newcomer.join();
  EXPECT_EQ(barged.load(), 0);
  // After a failure, release whoever still waits.
  for (int i = 0; i < kWaiters; i++)
    if (!(woken_mask.load() & (1 << i))) platform_sem_up(&s);
  for (auto &t : waiters) t.join();
  if (served < kWaiters) return;
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(s.sleepers, 0);
}
