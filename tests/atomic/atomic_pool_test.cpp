// The log's pool of 128 atomic I/O contexts: every context is handed out
// once, a 129th taker waits (it is not refused) until one comes back, a
// context comes back reset, and many threads taking and giving back never
// hold more than 128 at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "kernel/log/atomic/qor_atomic_ioctx.h"
#include "kernel/log/qor_log.h"
#include "kernel/port/shim/kqor_mem.h"

namespace {

class AtomicPool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool once = [] {
      iqor_init_memory();
      return true;
    }();
    (void)once;
  }
  void SetUp() override {
    std::memset(static_cast<void *>(&log_), 0, sizeof log_);
    ASSERT_EQ(qor_atomic_ioctx_pool_create(&log_), 0);
    ASSERT_NE(log_.atomic_pool, nullptr);
  }
  void TearDown() override {
    qor_atomic_ioctx_pool_destroy(&log_);
    EXPECT_EQ(log_.atomic_pool, nullptr);
  }
  qor_log log_;
};

TEST_F(AtomicPool, TheHundredAndTwentyNinthWaitsForOneToComeBack) {
  std::vector<qor_atomic_ioctx *> taken;
  std::set<qor_atomic_ioctx *> distinct;
  for (uint32_t i = 0; i < QOR_ATOMIC_IOCTX_COUNT; i++) {
    qor_atomic_ioctx *c = qor_atomic_ioctx_get(&log_);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->log, &log_);
    c->done = 1;
    c->status = -5;
    c->released = 99;
    taken.push_back(c);
    distinct.insert(c);
  }
  EXPECT_EQ(distinct.size(), QOR_ATOMIC_IOCTX_COUNT);
  EXPECT_EQ(qor_atomic_ioctx_in_use(&log_), QOR_ATOMIC_IOCTX_COUNT);

  std::atomic<qor_atomic_ioctx *> late{nullptr};
  std::thread t([&] { late = qor_atomic_ioctx_get(&log_); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(late.load(), nullptr) << "the 129th taker must wait while all 128 are out";
  qor_atomic_ioctx *back = taken[57];
  qor_atomic_ioctx_put(&log_, back);
  t.join();
  ASSERT_EQ(late.load(), back) << "the waiter gets the context given back";
  EXPECT_EQ(back->done, 0u);
  EXPECT_EQ(back->status, 0);
  EXPECT_EQ(back->released, 0u);
  taken[57] = back;
  for (qor_atomic_ioctx *c : taken) qor_atomic_ioctx_put(&log_, c);
  EXPECT_EQ(qor_atomic_ioctx_in_use(&log_), 0u);
  EXPECT_EQ(qor_atomic_ioctx_peak(&log_), QOR_ATOMIC_IOCTX_COUNT);
}

TEST_F(AtomicPool, ManyThreadsNeverHoldMoreThanThePool) {
  constexpr int kThreads = 200, kRounds = 20;
  std::atomic<int> holding{0}, most{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; i++)
    ts.emplace_back([&] {
      for (int r = 0; r < kRounds; r++) {
        qor_atomic_ioctx *c = qor_atomic_ioctx_get(&log_);
        const int now = ++holding;
        int m = most.load();
        while (now > m && !most.compare_exchange_weak(m, now)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // A completion from another thread wakes the owner's wait.
        std::thread done([c] { qor_atomic_ioctx_complete(c, -22); });
        EXPECT_EQ(qor_atomic_ioctx_wait(c), -22);
        done.join();
        --holding;
        qor_atomic_ioctx_put(&log_, c);
      }
    });
  for (std::thread &t : ts) t.join();
  EXPECT_LE(most.load(), int(QOR_ATOMIC_IOCTX_COUNT));
  EXPECT_LE(qor_atomic_ioctx_peak(&log_), QOR_ATOMIC_IOCTX_COUNT);
  EXPECT_GT(qor_atomic_ioctx_peak(&log_), 1u);
  EXPECT_EQ(qor_atomic_ioctx_in_use(&log_), 0u);
}

TEST(AtomicPoolAbsent, ALogWithoutThePoolHandsOutNothing) {
  qor_log log;
  std::memset(static_cast<void *>(&log), 0, sizeof log);
  EXPECT_EQ(qor_atomic_ioctx_get(&log), nullptr);
  EXPECT_EQ(qor_atomic_ioctx_in_use(&log), 0u);
  qor_atomic_ioctx_pool_destroy(&log);
}

}  // namespace
