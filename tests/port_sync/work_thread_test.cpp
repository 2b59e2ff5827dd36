// Kernel threads (names, failures) and work items on the shared queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "../platform_core/test_util.h"
#include "kernel/port/shim/kqor_time.h"
#include "platform/clock.h"
#include "platform/fault_point.h"
#include "platform/thread.h"

using test_util::eventually;

namespace {
// Checks threads and work items by having each one record its run in a probe on the test's stack.
// A thread probe keeps its thread alive until the test releases it, so the thread can be counted
// by name meanwhile. Work handlers receive only the work record and find their probe from its
// address. Because the probes are locals, a test waits for the run or destroys the item before its
// probe goes out of scope.
struct thread_probe {
  std::atomic<bool> ran{false};
  std::atomic<bool> release{false};
  std::string name;
};
int probe_entry(void *arg) {
  auto *p = static_cast<thread_probe *>(arg);
  // The name is a plain string, so it is written before ran is set; the test reads it only after
  // seeing ran.
  p->name = kqor_current_thread_name();
  p->ran = true;
  while (!p->release) platform_thread_yield();
  return 0;
}
}  // namespace

TEST(Kthread, FormatsNameAndStartsAtOnce) {
  struct row {
    const char *expected;
    // A lambda without captures converts to this plain pointer, which lets each row pass its own
    // format and arguments.
    std::string (*make)(thread_probe *p, int *rc);
  };
  const row rows[] = {
      {"wyc0-groom0",
       [](thread_probe *p, int *rc) {
         *rc = norwyn_create_kthread(probe_entry, p, 0, "%s-groom%d", "wyc0", 0);
         return std::string();
       }},
      {"wyc12-wyc12a-destager",
       [](thread_probe *p, int *rc) {
         *rc = norwyn_create_kthread(probe_entry, p, 1, "%s-%s-destager", "wyc12", "wyc12a");
         return std::string();
       }},
      // Names longer than 39 characters keep their first 39.
      {"qor-fmt-0123456789012345678901234567890",
       [](thread_probe *p, int *rc) {
         *rc = norwyn_create_kthread(probe_entry, p, 0, "qor-fmt-%s", "0123456789012345678901234567890123456789");
         return std::string();
       }},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.expected);
    thread_probe p;
    int rc = -1;
    r.make(&p, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(eventually([&] { return p.ran.load(); }));
    EXPECT_EQ(p.name, r.expected);
    // For the long row both lengths are 39: the eight characters of "qor-fmt-" and the first 31
    // digits.
    EXPECT_EQ(strlen(r.expected), p.name.size());
    EXPECT_EQ(platform_thread_count_named(r.expected), 1);
    p.release = true;
    // The thread reads release from p, which dies at the end of this pass, so the thread must be
    // gone first.
    ASSERT_TRUE(eventually([&] { return platform_thread_count_named(r.expected) == 0; }));
  }
}

TEST(Kthread, CreationFailureIsANegativeErrno) {
  ASSERT_EQ(platform_fault_arm("thread.create", 0, 1, -ENOMEM), 0);
  thread_probe p;
  int rc = norwyn_create_kthread(probe_entry, &p, 0, "%s-worker", "wyc3");
  // The fault point is process-wide and is disarmed as soon as the one creation has been tried, so
  // later tests can start threads.
  platform_fault_disarm("thread.create");
  EXPECT_EQ(rc, -ENOMEM);
  // Linux keeps error codes within -4095 to -1.
  EXPECT_TRUE(rc < 0 && rc >= -4095);
  EXPECT_EQ(platform_thread_count_named("wyc3-worker"), 0);
  EXPECT_FALSE(p.ran.load());
}

namespace {
struct work_probe {
  // Must stay the first member: work_fn casts the work pointer straight to the probe.
  norwyn_work work;
  std::atomic<int> runs{0};
  std::string thread;
};
void work_fn(norwyn_work *w) {
  auto *p = reinterpret_cast<work_probe *>(w);
  // Stored before the count is raised, for the same reason as the name in probe_entry.
  p->thread = kqor_current_thread_name();
  p->runs++;
}
struct delayed_probe {
  // Must stay the first member, as delayed_fn casts its address to the probe.
  norwyn_delayed_work dw;
  std::atomic<int> runs{0};
};
void delayed_fn(norwyn_work *w) {
  // The handler gets the inner work record, so it steps out to the delayed record first and from
  // there to the probe.
  auto *p = reinterpret_cast<delayed_probe *>(norwyn_to_delayed_work(w));
  p->runs++;
}
}  // namespace

TEST(Work, InitialRecordAndRunOnSharedQueue) {
  work_probe p;
  norwyn_init_work(&p.work, work_fn);
  EXPECT_EQ(p.work.pending, 0u);
  // An entry linked to itself is on no list.
  EXPECT_EQ(p.work.entry.next, &p.work.entry);
  EXPECT_EQ(p.work.entry.prev, &p.work.entry);
  EXPECT_EQ(p.work.cpu, -1);
  EXPECT_EQ(p.work.func, work_fn);
  EXPECT_EQ(norwyn_schedule_work(&p.work), 1);
  // The flush returns after the queued item has run, so the count can be checked without polling.
  norwyn_flush_scheduled_work();
  EXPECT_EQ(p.runs.load(), 1);
  EXPECT_EQ(p.thread, "events");

  work_probe d;
  norwyn_setup_dpc(&d.work, work_fn);
  EXPECT_EQ(norwyn_schedule_dpc(&d.work), 1);
  norwyn_flush_scheduled_work();
  EXPECT_EQ(d.runs.load(), 1);
  norwyn_destroy_work(&d.work);
}

TEST(Work, DelayedWorkWaitsItsTicks) {
  delayed_probe p;
  norwyn_init_delayed_work(&p.dw, delayed_fn);
  EXPECT_EQ(p.dw.work.cpu, -1);
  // The delay is in microseconds: five seconds, or 500 ticks. The advance below adds one tick
  // more, so rounding up cannot leave the item waiting.
  EXPECT_EQ(norwyn_schedule_delayed_work(&p.dw, 5ULL * 1000000), 1);
  EXPECT_EQ(norwyn_schedule_delayed_work(&p.dw, 5ULL * 1000000), 0);  // still pending
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(p.runs.load(), 0);
  platform_clock_advance(5ULL * 1000000 + 10000);
  ASSERT_TRUE(eventually([&] { return p.runs.load() == 1; }));

  delayed_probe q;
  norwyn_setup_delayed_dpc(&q.dw, delayed_fn);
  // A zero delay needs no clock advance to run.
  EXPECT_EQ(norwyn_schedule_delayed_work(&q.dw, 0), 1);
  ASSERT_TRUE(eventually([&] { return q.runs.load() == 1; }));
}

TEST(Work, DestroyedPendingItemsNeverRun) {
  // A module frees its items after destroying them; they must not run later.
  delayed_probe p;
  norwyn_init_delayed_work(&p.dw, delayed_fn);
  norwyn_schedule_delayed_work(&p.dw, 60ULL * 1000000);
  norwyn_destroy_delayed_work(&p.dw);
  // Destroying has already taken the item off its timer, so the cancel finds nothing pending and
  // returns 0.
  EXPECT_EQ(norwyn_cancel_delayed_work_sync(&p.dw), 0);
  platform_clock_advance(61ULL * 1000000);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // After the deadline has passed, the pause and this flush give an item that was still queued
  // every chance to run, which makes the zero count meaningful.
  norwyn_flush_scheduled_work();
  EXPECT_EQ(p.runs.load(), 0);
}

TEST(MightSleep, ReportsInAtomicContext) {
  test_util::ViolationRecorder rec;
  norwyn_might_sleep();
  EXPECT_EQ(rec.violations(), 0);
  platform_atomic_enter(PLATFORM_ATOMIC_QUEUECOMMAND, "queuecommand");
  // The same call as above now counts, and the name given on entry turns up in the recorded
  // context.
  norwyn_might_sleep();
  platform_atomic_exit(PLATFORM_ATOMIC_QUEUECOMMAND);
  EXPECT_EQ(rec.violations(), 1);
  EXPECT_NE(rec.last_context().find("queuecommand"), std::string::npos);
}
