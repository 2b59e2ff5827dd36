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

#include "kernel/log/atomic/qor_atomic_copybuf.h"
#include "kernel/log/atomic/qor_atomic_ioctx.h"
#include "kernel/log/qor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kscatter.h"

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

// The copy buffers the pool keeps: a payload up to the longest write
// vector takes a kept buffer, a larger one gets its own (freed at put),
// and no more than qor_atomic_copybuf_keep are ever kept.
TEST_F(AtomicPool, CopyBuffersAreReusedWithinTheirBound) {
  qor_atomic_copybuf_cache *cb = &log_.atomic_pool->copybufs;
  const uint32_t shipped = qor_atomic_copybuf_keep;
  qor_atomic_copybuf_keep = 8;
  struct Case {
    uint64_t bytes;
    uint64_t capacity;
    bool kept_after;
  } cases[] = {
      {512, QOR_ATOMIC_COPYBUF_BYTES, true},
      {QOR_ATOMIC_COPYBUF_BYTES, QOR_ATOMIC_COPYBUF_BYTES, true},
      {QOR_ATOMIC_COPYBUF_BYTES + 512, QOR_ATOMIC_COPYBUF_BYTES + 512, false},
      {32ull * QOR_ATOMIC_COPYBUF_BYTES + 16384, 32ull * QOR_ATOMIC_COPYBUF_BYTES + 16384, false},
  };
  for (const Case &c : cases) {
    qor_atomic_copybuf *b = nullptr;
    const uint64_t made = cb->made, reused = cb->reused;
    ASSERT_EQ(qor_atomic_copybuf_get(cb, nullptr, 0, c.bytes, &b), 0) << c.bytes;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->capacity, c.capacity) << c.bytes;
    // The whole payload is writable and fits the list.
    std::memset(b->data, 0xA5, c.bytes);
    EXPECT_EQ(kqor_sgl_map_bytes(b->sgl, b->data, uint32_t(c.bytes)), 0) << c.bytes;
    const uint32_t kept = cb->kept;
    qor_atomic_copybuf_put(cb, b);
    EXPECT_EQ(cb->kept, c.kept_after ? kept + 1 : kept) << c.bytes;
    EXPECT_EQ(cb->made + cb->reused, made + reused + 1);
  }
  // The small ones came from one buffer: made once, then reused.
  EXPECT_EQ(cb->kept, 1u);

  // Many out at once: all are made, only the bound is kept.
  std::vector<qor_atomic_copybuf *> out(qor_atomic_copybuf_keep + 4);
  for (auto &b : out) ASSERT_EQ(qor_atomic_copybuf_get(cb, nullptr, 0, 4096, &b), 0);
  EXPECT_EQ(cb->kept, 0u);
  std::set<qor_atomic_copybuf *> distinct(out.begin(), out.end());
  EXPECT_EQ(distinct.size(), out.size()) << "a buffer is handed out once";
  for (auto *b : out) qor_atomic_copybuf_put(cb, b);
  EXPECT_EQ(cb->kept, qor_atomic_copybuf_keep);

  // Keeping nothing: every get allocates.
  const uint32_t saved = qor_atomic_copybuf_keep;
  qor_atomic_copybuf_keep = 0;
  qor_atomic_copybuf_cache_destroy(cb);
  qor_atomic_copybuf_cache_init(cb);
  qor_atomic_copybuf *b = nullptr;
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(qor_atomic_copybuf_get(cb, nullptr, 0, 4096, &b), 0);
    qor_atomic_copybuf_put(cb, b);
  }
  EXPECT_EQ(cb->made, 3u);
  EXPECT_EQ(cb->kept, 0u);
  qor_atomic_copybuf_keep = saved;
  qor_atomic_copybuf_keep = shipped;
}

// Threads taking and giving back copy buffers: no buffer is held by two
// at once, and the free list never grows past its bound.
TEST_F(AtomicPool, CopyBuffersUnderManyThreads) {
  qor_atomic_copybuf_cache *cb = &log_.atomic_pool->copybufs;
  const uint32_t shipped = qor_atomic_copybuf_keep;
  qor_atomic_copybuf_keep = 16;  // room for every thread's buffer
  constexpr int kThreads = 12, kRounds = 200;
  std::atomic<int> clashes{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&, t] {
      for (int r = 0; r < kRounds; r++) {
        qor_atomic_copybuf *b = nullptr;
        if (qor_atomic_copybuf_get(cb, nullptr, 0, 512 + uint64_t(r % 4) * 4096, &b) != 0) {
          clashes++;
          continue;
        }
        // Owned alone: what this thread writes stays until it gives it back.
        std::memset(b->data, t + 1, 512);
        std::this_thread::yield();
        for (int i = 0; i < 512; i++)
          if (b->data[i] != uint8_t(t + 1)) {
            clashes++;
            break;
          }
        qor_atomic_copybuf_put(cb, b);
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_LE(cb->kept, qor_atomic_copybuf_keep);
  EXPECT_LE(cb->made, uint64_t(kThreads));
  EXPECT_EQ(cb->made + cb->reused, uint64_t(kThreads) * kRounds);
  qor_atomic_copybuf_keep = shipped;
}

}  // namespace
