// Work queues: order, single queueing of a pending item, re-queueing from
// the item's own function, cancel, flush and delayed work with the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/workqueue.h"
#include "test_util.h"

using test_util::eventually;

namespace {

// The item functions get only a platform_work pointer and cast it back to this struct, so work has
// to stay the first member.
struct recorded_work {
  platform_work work;
  int id;
  std::vector<int> *log;
  std::mutex *mu;
  std::atomic<int> runs{0};
  // How many more times record_fn queues its own item. Once the item is queued the worker changes
  // this value, so it is set before scheduling, together with queue.
  int requeue_times = 0;
  platform_workqueue *queue = nullptr;
};

// Logs the id under mu, then counts the run. With requeue_times = 3 the first three runs each
// queue the item again and the fourth does not, which makes four runs from one outside schedule.
void record_fn(platform_work *w) {
  auto *r = reinterpret_cast<recorded_work *>(w);
  {
    std::lock_guard<std::mutex> g(*r->mu);
    r->log->push_back(r->id);
  }
  r->runs++;
  if (r->requeue_times > 0) {
    r->requeue_times--;
    // A result of 1 means the item no longer counts as pending while its own function runs;
    // otherwise this would be refused like a second schedule.
    EXPECT_EQ(platform_work_schedule(r->queue, w), 1);
  }
}

// The test sets g_block before scheduling the blocker and clears it to let the worker go on;
// g_blocking reports back that the worker is inside block_fn.
std::atomic<bool> g_block{false};
std::atomic<bool> g_blocking{false};
void block_fn(platform_work *) {
  g_blocking = true;
  while (g_block) std::this_thread::yield();
  g_blocking = false;
}

// dw comes first for the same reason as work in recorded_work: delayed_fn casts the delayed work
// straight to this struct.
struct delayed_rec {
  platform_delayed_work dw;
  std::atomic<int> runs{0};
};
void delayed_fn(platform_work *w) {
  auto *d = reinterpret_cast<delayed_rec *>(platform_to_delayed_work(w));
  d->runs++;
}

}  // namespace

class WorkQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wq_ = platform_workqueue_create("test-wq");
    ASSERT_NE(wq_, nullptr);
  }
  void TearDown() override { platform_workqueue_destroy(wq_); }
  platform_workqueue *wq_ = nullptr;
  std::mutex mu_;
  std::vector<int> log_;
};

TEST_F(WorkQueueTest, RunsInOrderOnceWhilePending) {
  // One worker thread serves the queue, so a single blocker holds up everything queued behind it.
  EXPECT_EQ(platform_thread_count_named("test-wq"), 1);
  platform_work blocker;
  platform_work_init(&blocker, block_fn);
  g_block = true;
  ASSERT_EQ(platform_work_schedule(wq_, &blocker), 1);
  // From here on the worker is known to be busy, so items queued next stay pending until g_block
  // is cleared.
  ASSERT_TRUE(eventually([] { return g_blocking.load(); }));

  recorded_work items[3];
  for (int i = 0; i < 3; i++) {
    platform_work_init(&items[i].work, record_fn);
    items[i].id = i;
    items[i].log = &log_;
    items[i].mu = &mu_;
  }
  // Queued as 2, 0, 1 so that queue order differs from id and array order. The refused second
  // schedule of item 0 neither adds a run nor moves its place.
  EXPECT_EQ(platform_work_schedule(wq_, &items[2].work), 1);
  EXPECT_EQ(platform_work_schedule(wq_, &items[0].work), 1);
  EXPECT_EQ(platform_work_schedule(wq_, &items[0].work), 0);  // already pending
  EXPECT_EQ(platform_work_schedule(wq_, &items[1].work), 1);
  EXPECT_EQ(platform_work_pending(&items[0].work), 1);
  g_block = false;
  // The worker has finished the items once this returns, so log_ is read below without taking mu_.
  platform_workqueue_flush(wq_);
  EXPECT_EQ(log_, (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(items[0].runs.load(), 1);
  EXPECT_EQ(platform_work_pending(&items[0].work), 0);
  // Not queued: the link points at itself again.
  EXPECT_EQ(items[0].work.entry.next, &items[0].work.entry);
}

TEST_F(WorkQueueTest, FunctionMayQueueItsOwnItemAgain) {
  recorded_work r;
  platform_work_init(&r.work, record_fn);
  r.id = 9;
  r.log = &log_;
  r.mu = &mu_;
  r.requeue_times = 3;
  r.queue = wq_;
  ASSERT_EQ(platform_work_schedule(wq_, &r.work), 1);
  ASSERT_TRUE(eventually([&] { return r.runs.load() == 4; }));
  // runs reaches 4 before record_fn has returned. The flush waits for the end of that last run,
  // since r lives on this stack.
  platform_work_flush(&r.work);
  EXPECT_EQ(r.runs.load(), 4);
}

TEST_F(WorkQueueTest, CancelTakesPendingItemOff) {
  platform_work blocker;
  platform_work_init(&blocker, block_fn);
  g_block = true;
  platform_work_schedule(wq_, &blocker);
  ASSERT_TRUE(eventually([] { return g_blocking.load(); }));
  recorded_work r;
  platform_work_init(&r.work, record_fn);
  r.log = &log_;
  r.mu = &mu_;
  platform_work_schedule(wq_, &r.work);
  // The blocker still occupies the only worker, so the item is certainly pending: the first cancel
  // removes it, the second finds nothing.
  EXPECT_EQ(platform_work_cancel(&r.work), 1);
  EXPECT_EQ(platform_work_cancel(&r.work), 0);
  EXPECT_EQ(platform_work_pending(&r.work), 0);
  // cancel_sync of the running item waits until its function returns.
  std::atomic<bool> cancelled{false};
  // The waiting call needs its own thread, because this one must clear g_block to let the blocker
  // end. Joining before that would hang.
  std::thread t([&] {
    platform_work_cancel_sync(&blocker);
    cancelled = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(cancelled.load());
  g_block = false;
  t.join();
  platform_workqueue_flush(wq_);
  EXPECT_EQ(r.runs.load(), 0);
  // A cancelled item can be queued again.
  EXPECT_EQ(platform_work_schedule(wq_, &r.work), 1);
  platform_workqueue_flush(wq_);
  EXPECT_EQ(r.runs.load(), 1);
}

TEST_F(WorkQueueTest, DelayedWorkRunsAfterClockAdvance) {
  delayed_rec d;
  platform_delayed_work_init(&d.dw, delayed_fn);
  // An absolute time in nanoseconds, one hour ahead, so that only moving the clock can reach it
  // during the test.
  uint64_t deadline = platform_clock_now_ns() + 3600ULL * 1000000000;
  ASSERT_EQ(platform_delayed_work_schedule(wq_, &d.dw, deadline), 1);
  EXPECT_EQ(platform_delayed_work_schedule(wq_, &d.dw, deadline), 0);  // pending while the timer waits
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(d.runs.load(), 0);
  // The step is in microseconds: 3601 * 1000000 is 3601 s, one second past the deadline of 3600 s.
  platform_clock_advance(3601ULL * 1000000);
  ASSERT_TRUE(eventually([&] { return d.runs.load() == 1; }));
  EXPECT_EQ(platform_work_pending(&d.dw.work), 0);

  // Cancelled while its timer waits: it never runs and may be queued again.
  ASSERT_EQ(platform_delayed_work_schedule(wq_, &d.dw, platform_clock_now_ns() + 3600ULL * 1000000000), 1);
  EXPECT_EQ(platform_delayed_work_cancel_sync(&d.dw), 1);
  platform_clock_advance(3601ULL * 1000000);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(d.runs.load(), 1);
  // A deadline of now is already due, so the item runs without another clock advance.
  EXPECT_EQ(platform_delayed_work_schedule(wq_, &d.dw, platform_clock_now_ns()), 1);
  ASSERT_TRUE(eventually([&] { return d.runs.load() == 2; }));
}

TEST(SharedWorkQueue, RunsOnEventsThread) {
  // Static because a lambda passed as a plain function pointer cannot capture a local. The flush
  // below orders the worker's write before the read.
  static std::string seen;
  platform_work w;
  platform_work_init(&w, [](platform_work *) { seen = platform_thread_name(); });
  ASSERT_EQ(platform_work_schedule(platform_workqueue_shared(), &w), 1);
  platform_workqueue_flush(platform_workqueue_shared());
  EXPECT_EQ(seen, "events");
}
