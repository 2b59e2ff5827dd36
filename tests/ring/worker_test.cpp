// The service routine's watchdog under the test clock (soft and hard
// limits, reads, ordered requests and flush records, the start-up probe),
// the bus-enumeration check, and the worker thread completing a
// synchronous request whose waiter frees and reuses it inside the signal.
#include <atomic>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>

#include "kernel/brellan/engine/brellan_queue.h"
#include "kernel/brellan/ring/brellan_worker.h"
#include "kernel/port/shim/kqor_time.h"
#include "platform/clock.h"
#include "ring_fixture.h"

namespace {

// Sets up the completion ring and the worker state but starts no thread, so the watchdog and bus
// tests run the service routines on the test's own thread. Only the last test starts the worker.
// The worker is initialised with a pointer to c_, so c_ is set up before it and destroyed after
// it.
class Worker : public RingTest {
 public:
  void SetUp() override {
    RingTest::SetUp();
    brellan_cring_init(&c_, &ring_, bar_ + cardsim::Card::windows(0).ctrl, 4, 4, 2);
    brellan_flag_set(&e_, BRELLAN_PF_INTERRUPTS_ARMED);
    brellan_worker_init(&w_, &c_, &channel_);
  }
  void TearDown() override {
    brellan_worker_destroy(&w_);
    brellan_cring_destroy(&c_);
    RingTest::TearDown();
  }
  brellan_worker w_;
};

TEST_F(Worker, WatchdogFiresAtTheSoftAndHardLimitsUnderTheTestClock) {
  enum What { READ, ORDERED, FLUSH };
  struct Case {
    const char *name;
    What what;
    uint64_t issued_s;     // age of the item when the pass runs
    // Must not exceed issued_s, since the difference of the two is taken unsigned below.
    uint64_t last_pass_s;  // age of the last completion run
    bool probe;
    // The numbers in the texts are only leading digits: 60 s is 60000000 us and is matched as
    // "600", so a few microseconds of drift do no harm.
    const char *message;   // nullptr: nothing stuck
    const char *limit;     // how the limit shows in the message
  } cases[] = {
      {"read, silent channel: soft limit", READ, 60, 60, false, "Watchdog fired - request stuck issued 600",
       "us ago last completion 600"},
      {"read, recent completions: no watchdog", READ, 60, 10, false, nullptr, nullptr},
      {"read, recent completions: hard limit", READ, 301, 10, false, "Watchdog fired - request stuck issued 3010",
       ") us ago"},
      {"ordered request: soft limit", ORDERED, 55, 51, false, "Watchdog fired - request stuck issued 550",
       "us ago last completion 510"},
      {"flush record: hard limit", FLUSH, 400, 1, false, "Watchdog fired - flush stuck issued 4000", ") us ago"},
      {"ordered request during the start-up probe", ORDERED, 400, 400, true, "pipeline flush failed.", nullptr},
      {"below every limit", READ, 45, 45, false, nullptr, nullptr},
  };
  brellan_request r = {};
  r.engine = &e_;
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    qor_transition_state(&channel_, 3, 0);
    // Zeroed for each case, so that the expected count of 1 belongs to this case alone.
    channel_failures = 0;
    mark_ = platform_klog_mark();
    // The clock keeps the advances of earlier cases, so each case measures from a fresh start
    // time.
    const uint64_t t0 = norwyn_getmicrotime();
    r.issue_time = t0;
    // The item is planted straight into the tail slot, with no card or submit path involved.
    if (k.what == READ) e_.read_ring[e_.read_tail] = &r;
    if (k.what == ORDERED) e_.ord_ring[e_.ord_tail] = &r;
    if (k.what == FLUSH) {
      e_.flush[e_.flush_done].issue_time = t0;
      // One record past flush_done leaves exactly one flush outstanding; the modulo wraps from the
      // last record to 0.
      e_.flush_issued = (e_.flush_done + 1) % BRELLAN_FLUSH_RECORDS;
    }
    w_.startup_probe = k.probe;
    w_.last_completion = t0;
    // Placed so that the last run is last_pass_s old once the clock has moved. For 301 and 10 it
    // lies at t0 + 291 s, and the pass runs at t0 + 301 s.
    w_.last_completion_pass = t0 + (k.issued_s - k.last_pass_s) * 1000000ull;
    platform_clock_advance(k.issued_s * 1000000ull);
    brellan_service_pipeline(&w_, 1);
    if (k.message) {
      EXPECT_EQ(LogCount(k.message), 1u);
      if (k.limit) {
        EXPECT_EQ(LogCount(k.limit), 1u);
      }
      EXPECT_EQ(channel_failures, 1);
      if (k.what == READ) {
        EXPECT_EQ(LogCount("stuck req"), 1u);
      }
    } else {
      EXPECT_EQ(LogCount("Watchdog fired"), 0u);
      EXPECT_EQ(channel_failures, 0);
    }
    // Takes the planted item out again; otherwise the next case would find two stuck items.
    e_.read_ring[e_.read_tail] = nullptr;
    e_.ord_ring[e_.ord_tail] = nullptr;
    e_.flush_issued = e_.flush_done;
  }
}

TEST_F(Worker, LostBusEnumerationFailsTheChannelOnce) {
  w_.bus_enumerated = 1;
  brellan_check_bus_enumeration(&w_);
  EXPECT_EQ(channel_failures, 0);
  std::string why;
  // Unlike the driver calls, add returns non-zero on success and explains a refusal in why. The
  // register now reads as all ones.
  ASSERT_NE(card_->faults().add("reg_read ctrl+0x120c 1+ value 0xffffffff", &why), 0) << why;
  brellan_check_bus_enumeration(&w_);
  // The second check must add neither a failure nor a log line, as the first one has already
  // cleared bus_enumerated.
  brellan_check_bus_enumeration(&w_);
  EXPECT_EQ(channel_failures, 1);
  EXPECT_EQ(w_.bus_enumerated, 0);
  EXPECT_EQ(LogCount("Detected lost bus enumeration."), 1u);
}

// Shared by the test thread and the completion hook. reused is a plain pointer, so it may be read
// only after signalled has shown the new count.
struct SyncWaiter {
  brellan_req_engine *e;
  std::atomic<int> signalled{0};
  norwyn_ioctx *reused = nullptr;
};

// A synchronous request's waiter frees it as soon as it is signalled and
// takes a new one from the pool, which hands out the same record: the
// completion must not touch the request after the signal.
TEST_F(Worker, SynchronousRequestIsFreedAndReusedInsideTheSignal) {
  const int saved_max = max_requests;
  max_requests = 4;
  ASSERT_EQ(brellan_initialize_request_allocator(&e_), 0);
  SyncWaiter waiter{&e_};
  // The hook is a lambda without captures and cannot reach the local waiter; this static pointer
  // leads it there.
  static SyncWaiter *current = nullptr;
  current = &waiter;
  e_.hooks.ioctx_complete = [](void *, norwyn_ioctx *io) {
    brellan_request *r = io->request;
    // Freeing comes before allocating so that the pool can hand the same record straight back.
    brellan_free_request(r);
    norwyn_ioctx *again = brellan_alloc_request(current->e, 0);
    // Overwrites the inline buffer, so a completion still reading it after the signal would meet
    // foreign bytes.
    if (again) std::memset(again->request->inline_buf, 0xA5, sizeof again->request->inline_buf);
    current->reused = again;
    // Incremented last: the atomic publishes the write to reused before the test thread sees the
    // new count.
    current->signalled++;
  };
  ASSERT_EQ(brellan_worker_start(&w_), 0);
  for (int round = 0; round < 50; round++) {
    norwyn_ioctx *io = brellan_alloc_request(&e_, 0);
    ASSERT_NE(io, nullptr);
    brellan_request *r = io->request;
    r->flags |= REQ_KEEP | REQ_SIGNAL_IOCTX;
    // The request never reaches the card; it is failed here and the kick makes the worker complete
    // it.
    brellan_fail_request(&e_, r);
    brellan_kick_worker(&w_);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The deadline turns a lost signal into a failed assertion instead of a hang.
    while (waiter.signalled.load() != round + 1 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_EQ(waiter.signalled.load(), round + 1);
    ASSERT_NE(waiter.reused, nullptr);
    // Returns the record the hook took; without this the small pool would run dry well before
    // round 50.
    brellan_free_request(waiter.reused->request);
    waiter.reused = nullptr;
  }
  // The worker must have stopped before the pool is counted and destroyed.
  brellan_worker_stop(&w_);
  EXPECT_TRUE(brellan_flag_test(&e_, BRELLAN_PF_WORKER_EXITED));
  brellan_pool_stats st;
  brellan_pool_get_stats(&e_, &st);
  EXPECT_EQ(st.requests_free, st.requests_total);
  EXPECT_EQ(st.ioctxs_free, st.ioctxs_total);
  brellan_destroy_request_allocator(&e_);
  max_requests = saved_max;
}

}  // namespace
