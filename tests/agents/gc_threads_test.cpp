// Groomer control under concurrent callers: requesters (scanner, selector,
// write path) race a groomer and a scanner that take LEBs and give them
// back. Afterwards every LEB's processing state and queue membership agree,
// the queue counts equal the lists, and no LEB sits on two queues.
#include <atomic>
#include <cerrno>
#include <random>
#include <chrono>
#include <thread>

#include "agents_fixture.h"
#include "kernel/agents/groomer/qor_groomer.h"
#include "platform/klog.h"

using namespace agentstest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new logtest::ObjEnvironment);

int expected_queue(uint32_t s) {
  switch (s) {
  case QOR_LEB_PROC_PENDING_NORMAL_SCAN: return QOR_GC_Q_NORMAL_SCAN;
  case QOR_LEB_PROC_PENDING_URGENT_SCAN: return QOR_GC_Q_URGENT_SCAN;
  case QOR_LEB_PROC_PENDING_NORMAL_GROOM: return QOR_GC_Q_NORMAL_GROOM;
  case QOR_LEB_PROC_PENDING_URGENT_GROOM: return QOR_GC_Q_URGENT_GROOM;
  }
  return -1;
}

TEST(GcThreads, RequestsRaceTakersAndTheQueuesStayConsistent) {
  GcLog g(24, 20);
  for (uint16_t eb = 1; eb <= 20; eb++) g.set_valid(eb, eb * 3u);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, grooms_taken{0}, scans_taken{0};
  auto requester = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 20000; i++) {
      const uint16_t eb = (uint16_t)(1 + rng() % 20);
      switch (rng() % 4) {
      case 0: qor_leb_request_groom(g.gc, eb); break;
      case 1: qor_gc_queue_groom_leb(g.gc, eb, QOR_GROOM_REASON_SELECTED); break;
      case 2: qor_leb_request_scan(g.gc, eb, 1); break;
      default: qor_leb_request_scan(g.gc, eb, 0); break;
      }
    }
  };
  std::thread groomer([&] {
    std::mt19937 rng(7);
    while (!stop) {
      int urgent = 0;
      const uint16_t eb = qor_gc_take_groom_leb(g.gc, &urgent);
      if (eb == QOR_LEB_NONE) {
        std::this_thread::yield();
        continue;
      }
      grooms_taken++;
      if (qor_leb_proc_of(g.gc, eb) != QOR_LEB_PROC_GROOM) bad++;
      if (rng() % 3 == 0) qor_gc_requeue_groom_leb(g.gc, eb);
      else qor_gc_abandon_groom_leb(g.gc, eb);
    }
  });
  std::thread scanner([&] {
    while (!stop) {
      const uint16_t eb = qor_gc_take_scan_leb(g.gc);
      if (eb == QOR_LEB_NONE) {
        std::this_thread::yield();
        continue;
      }
      scans_taken++;
      // A groom request may take a LEB from the scanner meanwhile.
      const uint32_t s = qor_leb_proc_of(g.gc, eb);
      if (s != QOR_LEB_PROC_SCAN && s != QOR_LEB_PROC_PENDING_URGENT_GROOM && s != QOR_LEB_PROC_PENDING_NORMAL_GROOM &&
          s != QOR_LEB_PROC_GROOM && s != QOR_LEB_PROC_NORMAL && s != QOR_LEB_PROC_PENDING_URGENT_SCAN &&
          s != QOR_LEB_PROC_PENDING_NORMAL_SCAN)
        bad++;
      qor_gc_scan_done(g.gc, eb);
    }
  });
  std::thread r1(requester, 1), r2(requester, 2), r3(requester, 3);
  r1.join();
  r2.join();
  r3.join();
  // On a loaded machine the takers may not have run while the requesters
  // did: requests go on (bounded in time) until each has taken a LEB.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (uint16_t eb = 1; (grooms_taken == 0 || scans_taken == 0) && std::chrono::steady_clock::now() < deadline;
       eb = uint16_t(eb % 20 + 1)) {
    if (scans_taken == 0) qor_leb_request_scan(g.gc, eb, 1);
    if (grooms_taken == 0) qor_leb_request_groom(g.gc, eb);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  groomer.join();
  scanner.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(grooms_taken.load(), 0);
  EXPECT_GT(scans_taken.load(), 0);
  std::vector<int> seen(24, 0);
  for (int q = 0; q < QOR_GC_QUEUES; q++) {
    const std::vector<uint16_t> list = g.queue((qor_gc_queue)q);
    EXPECT_EQ(list.size(), g.gc->queued[q]) << q;
    for (uint16_t eb : list) {
      seen[eb]++;
      EXPECT_EQ(expected_queue(g.rec(eb).proc_state), q) << "EB " << eb;
    }
  }
  for (uint16_t eb = 1; eb <= 20; eb++) {
    EXPECT_LE(seen[eb], 1) << eb;
    EXPECT_EQ(qor_gc_queue_of(g.gc, eb), expected_queue(g.rec(eb).proc_state)) << eb;
  }
}

// A stand-in for the groomer thread: it idles (WAITING) until a wake
// reason exists, notes it and leaves the way the thread does.
const char *g_reason = nullptr;
int idle_thread(void *arg) {
  qor_groomer *g = (qor_groomer *)arg;
  qor_transition_state(&g->state, QOR_GRM_WAITING, 0);
  norwyn_spin_lock_irqsave(&g->lock);
  const char *why;
  while ((why = qor_groomer_wake_reason(g)) == nullptr) {
    __atomic_store_n(&g->awake, 0, __ATOMIC_RELEASE);
    norwyn_condvar_wait(&g->cv, &g->lock);
    __atomic_store_n(&g->awake, 1, __ATOMIC_RELEASE);
  }
  g_reason = why;
  norwyn_spin_unlock_irqrestore(&g->lock);
  qor_transition_state(&g->state, QOR_GRM_SHUTTING_DOWN, 0);
  qor_groomer_mark_stopped(g);
  return 0;
}

TEST(GroomerThread, StopWakesASleepingThreadAndWaitsForItsExit) {
  GcLog g;
  g.gc->ops.start_groomer = [](void *, qor_gc *gc) -> int { return qor_groomer_start(gc, 0, nullptr, idle_thread); };
  g.gc->ops.stop_groomer = [](void *, qor_gc *gc) { qor_groomer_stop(gc, 0); };
  g_reason = nullptr;
  ASSERT_EQ(qor_gc_start(g.gc), 0);
  qor_groomer *gr = qor_gc_groomer_at(g.gc, 0);
  ASSERT_NE(gr, nullptr);
  EXPECT_EQ(qor_groomer_start(g.gc, 0, nullptr, idle_thread), -EBUSY);
  EXPECT_EQ(qor_groomer_start(g.gc, 1, nullptr, idle_thread), -EINVAL);
  // Pausing returns once the groomer is idle.
  qor_gc_pause(g.gc);
  EXPECT_EQ(g.gc->paused, 1u);
  EXPECT_EQ(qor_groomer_get_state(gr), (int32_t)QOR_GRM_WAITING);
  qor_gc_resume(g.gc);
  EXPECT_EQ(g.gc->paused, 0u);
  const uint64_t m = platform_klog_mark();
  qor_gc_halt(g.gc);
  EXPECT_STREQ(g_reason, "wakers");
  EXPECT_EQ(qor_gc_groomer_at(g.gc, 0), nullptr);
  EXPECT_EQ(platform_klog_count_since(m, "Groomer for data log is tearing down"), 1u);
}

TEST(GroomerThread, AGroomRequestWakesTheSleepingGroomer) {
  GcLog g;
  g.gc->ops.wake_groomer = nullptr; // the gc wakes groomer 0 itself
  g.gc->ops.start_groomer = [](void *, qor_gc *gc) -> int { return qor_groomer_start(gc, 0, nullptr, idle_thread); };
  g.gc->ops.stop_groomer = [](void *, qor_gc *gc) { qor_groomer_stop(gc, 0); };
  g_reason = nullptr;
  ASSERT_EQ(qor_gc_start(g.gc), 0);
  qor_groomer *gr = qor_gc_groomer_at(g.gc, 0);
  // Wait until it sleeps.
  qor_wait_on_states(&gr->state, 1, QOR_GRM_WAITING);
  norwyn_spin_unlock_irqrestore(&gr->state.lock);
  ASSERT_EQ(qor_leb_request_groom(g.gc, 4), 0);
  qor_wait_on_states(&gr->state, 1, QOR_GRM_STOPPED);
  norwyn_spin_unlock_irqrestore(&gr->state.lock);
  EXPECT_STREQ(g_reason, "invalid leb");
  qor_gc_halt(g.gc);
}

TEST(GcThreads, CompactionWakesWhenRoomIsMade) {
  GcLog g;
  ASSERT_EQ(qor_gc_start(g.gc), 0);
  norwyn_spinlock dev;
  norwyn_init_spin(&dev, "qor_dev");
  const uint64_t needed = g.log()->lebs.free_units + 100;
  std::thread reclaim([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    norwyn_spin_lock(&dev);
    __atomic_fetch_add(&g.log()->lebs.free_units, 100, __ATOMIC_ACQ_REL);
    norwyn_condvar_broadcast(&g.log()->leb_avail);
    norwyn_spin_unlock(&dev);
  });
  const uint64_t m = platform_klog_mark();
  // The default time-out is ten minutes: only the wake-up ends the wait.
  EXPECT_EQ(qor_gc_compact_for_metadata(g.gc, &dev, needed), 0);
  reclaim.join();
  EXPECT_EQ(platform_klog_count_since(m, "Failed to reclaim"), 0u);
  norwyn_destroy_spin(&dev);
}

} // namespace
