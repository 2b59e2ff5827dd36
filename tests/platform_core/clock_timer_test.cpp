// The offset clock and the timer service: advancing the clock moves both
// clocks, ends timed sleeps early and fires timers early in real time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/timer.h"
#include "test_util.h"

using namespace std::chrono;
using test_util::eventually;
using test_util::real_seconds_since;

TEST(Clock, AdvanceMovesMonotonicAndWallTogether) {
  uint64_t mono0 = platform_clock_now_ns();
  uint64_t wall0 = platform_clock_wall_ns();
  uint64_t off0 = platform_clock_offset_ns();
  // The advance is given in microseconds while the clocks and the offset are read in nanoseconds:
  // 3600 * 1000000 us is the 3600 * 1000000000 ns checked below.
  platform_clock_advance(3600ULL * 1000000);  // one hour
  uint64_t mono1 = platform_clock_now_ns();
  uint64_t wall1 = platform_clock_wall_ns();
  EXPECT_EQ(platform_clock_offset_ns() - off0, 3600ULL * 1000000000);
  EXPECT_GE(mono1 - mono0, 3600ULL * 1000000000);
  // The clocks keep running between the two readings, so the difference may exceed the hour a
  // little. One second is the slack allowed.
  EXPECT_LT(mono1 - mono0, 3601ULL * 1000000000);
  EXPECT_GE(wall1 - wall0, 3600ULL * 1000000000);
  EXPECT_LT(wall1 - wall0, 3601ULL * 1000000000);
  EXPECT_EQ(platform_clock_wall_seconds(), platform_clock_wall_ns() / 1000000000);
}

TEST(Clock, AdvanceEndsTimedSleepEarly) {
  // A sleep of an hour ends as soon as the clock is moved past its deadline.
  std::atomic<bool> done{false};
  auto start = steady_clock::now();
  std::thread sleeper([&] {
    platform_sleep_ns(3600ULL * 1000000000);
    done = true;
  });
  // Lets the sleeper fix its deadline before the clock moves. If it began only after the first
  // advance, the 1801 s of the second would fall short of its hour and it would sleep on.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(done.load());
  platform_clock_advance(1800ULL * 1000000);  // half way: still asleep
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(done.load());
  // 1800 s and 1801 s make 3601 s, just past the 3600 s sleep.
  platform_clock_advance(1801ULL * 1000000);
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  sleeper.join();
  EXPECT_LT(real_seconds_since(start), 10.0);
}

TEST(Clock, AdvanceEndsTimedQueueWaitAsTimeout) {
  platform_waitqueue wq;
  platform_wq_init(&wq, "advance_wq");
  // -1 is neither of the wait's own answers, 0 for a time-out and 1 for a wake-up.
  std::atomic<int> result{-1};
  // The deadline is an absolute clock reading, not a duration, so the 601 s advance below passes
  // it however late the waiter starts.
  uint64_t deadline = platform_clock_now_ns() + 600ULL * 1000000000;
  std::thread waiter([&] { result = platform_wq_wait(&wq, 1, deadline, nullptr, nullptr, nullptr, nullptr); });
  // The advance must meet a waiter that is already queued. Otherwise the wait could find its
  // deadline passed on entry, and ending a wait in progress would go untested.
  ASSERT_TRUE(eventually([&] { return platform_wq_waiters(&wq) == 1; }));
  platform_clock_advance(601ULL * 1000000);
  waiter.join();
  EXPECT_EQ(result.load(), 0);  // the deadline passed: a time-out, not a wake-up
}

namespace {
std::atomic<int> g_fired{0};
std::atomic<unsigned long> g_last_data{0};
// The data is stored before the count goes up, so a test that has seen the new count also reads
// the data belonging to that firing.
void count_fire(unsigned long data) {
  g_last_data = data;
  g_fired++;
}

std::atomic<bool> g_in_handler{false};
std::atomic<bool> g_release_handler{false};
// Stays inside the handler until a test sets g_release_handler, which holds open the state that
// platform_timer_del_sync must wait out. Clearing g_in_handler is its last step, so false after a
// deletion means the handler got to its end.
void slow_handler(unsigned long) {
  g_in_handler = true;
  while (!g_release_handler) std::this_thread::yield();
  g_in_handler = false;
}
}  // namespace

TEST(Timer, FiresOnceAtItsDeadline) {
  // The counter is shared by the timer tests, so each test that counts firings starts by resetting
  // it.
  g_fired = 0;
  platform_timer t;
  platform_timer_init(&t, count_fire, 42);
  EXPECT_EQ(platform_timer_mod(&t, platform_clock_now_ns() + 20000000), 0);  // 20 ms
  EXPECT_EQ(platform_timer_pending(&t), 1);
  EXPECT_TRUE(eventually([] { return g_fired.load() == 1; }));
  EXPECT_EQ(g_last_data.load(), 42u);
  EXPECT_EQ(platform_timer_pending(&t), 0);
  // Stays well past the 20 ms deadline so that a second firing would show in the count.
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(g_fired.load(), 1);
}

TEST(Timer, AdvanceFiresFarTimerInRealTimeAndOrderHolds) {
  g_fired = 0;
  platform_timer near_t, far_t;
  platform_timer_init(&near_t, count_fire, 1);
  platform_timer_init(&far_t, count_fire, 2);
  uint64_t now = platform_clock_now_ns();
  // The later timer is armed first, so the order of firing has to come from the deadlines and not
  // from the order of arming.
  platform_timer_mod(&far_t, now + 7200ULL * 1000000000);  // two hours
  platform_timer_mod(&near_t, now + 3600ULL * 1000000000);  // one hour
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(g_fired.load(), 0);
  // 3601 s passes the one-hour deadline and leaves the two-hour timer about 3599 s away. The
  // further 3600 s below bring the total to 7201 s and fire that one too.
  platform_clock_advance(3601ULL * 1000000);
  EXPECT_TRUE(eventually([] { return g_fired.load() == 1; }, 3));
  EXPECT_EQ(g_last_data.load(), 1u);
  EXPECT_EQ(platform_timer_pending(&far_t), 1);
  platform_clock_advance(3600ULL * 1000000);
  EXPECT_TRUE(eventually([] { return g_fired.load() == 2; }, 3));
  EXPECT_EQ(g_last_data.load(), 2u);
}

TEST(Timer, RearmAndDelete) {
  g_fired = 0;
  platform_timer t;
  platform_timer_init(&t, count_fire, 7);
  uint64_t now = platform_clock_now_ns();
  platform_timer_mod(&t, now + 3600ULL * 1000000000);
  // Re-arming moves the deadline (and reports the timer was pending).
  EXPECT_EQ(platform_timer_mod(&t, now + 10000000), 1);
  EXPECT_TRUE(eventually([] { return g_fired.load() == 1; }));
  // A deleted timer never fires.
  platform_timer_mod(&t, platform_clock_now_ns() + 50000000);
  // The first delete answers 1 because the timer was pending, the second 0 because nothing was
  // left to remove.
  EXPECT_EQ(platform_timer_del(&t), 1);
  EXPECT_EQ(platform_timer_del(&t), 0);
  // One second is far beyond the 50 ms deadline, so a timer still armed would fire during the
  // sleep that follows and raise the count to 2.
  platform_clock_advance(1000000);
  std::this_thread::sleep_for(milliseconds(80));
  EXPECT_EQ(g_fired.load(), 1);
}

TEST(Timer, DelSyncWaitsForRunningHandler) {
  g_in_handler = false;
  g_release_handler = false;
  platform_timer t;
  platform_timer_init(&t, slow_handler, 0);
  platform_timer_mod(&t, platform_clock_now_ns());
  // The delete must start while the handler is running. A timer that is still pending could simply
  // be removed, with nothing to wait for.
  ASSERT_TRUE(eventually([] { return g_in_handler.load(); }));
  std::atomic<bool> returned{false};
  std::thread deleter([&] {
    platform_timer_del_sync(&t);
    returned = true;
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(returned.load());  // the handler still runs
  // Has to come before the join: the deleter waits for the handler, and the handler waits for this
  // flag.
  g_release_handler = true;
  deleter.join();
  EXPECT_FALSE(g_in_handler.load());
}
