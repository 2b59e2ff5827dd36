// Synchronous requests through the whole pipeline: the card model answers
// the reads, the interrupt service wakes the worker, the completion run
// signals the waiters. Several callers wait at once and each request
// completes exactly once with the card's bytes; a waiter that frees its
// request the moment it is signalled and takes the record again finds it
// untouched by the rest of the completion.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "../ring/worker_ring.h"
#include "kernel/brellan/engine/brellan_queue.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"
#include "kernel/brellan/ring/brellan_worker.h"
#include "kernel/port/shim/kqor_irq.h"

namespace {

constexpr uint32_t kPage = kTestEnginePageBytes;

class SyncRing : public WorkerRing {
 public:
  void SetUp() override {
    RingTest::SetUp();
    StartWorker(8, read_pipe_depth);
  }
  void TearDown() override {
    StopWorker();
    RingTest::TearDown();
  }
};

// Marked TSAN: submitters, the model's threads, the interrupt thread and
// the worker; waiters free their requests as soon as they wake, while the
// worker is still in its completion run.
TEST_F(SyncRing, ConcurrentSynchronousCallersEachCompleteExactlyOnce) {
  constexpr int kThreads = 4, kRounds = 40;
  // The second caller alternates reads and ordered barriers.
  auto IsBarrier = [](int t, int i) { return t == 1 && i % 2; };
  static std::atomic<int> completions[kThreads * kRounds];
  for (auto &c : completions) c = 0;
  std::vector<std::vector<uint8_t *>> buffers(kThreads);
  for (auto &b : buffers)
    for (int i = 0; i < kRounds; i++) b.push_back(static_cast<uint8_t *>(Buffer(kPage)));
  brellan_sync_channel chan = {&e_, {0, 0, 512, 520}};
  std::atomic<int> errors{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; t++) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        const int id = t * kRounds + i;
        uint8_t *buf = buffers[t][i];
        int rc;
        if (t == 0) {
          // Built by hand with the set-up helpers and a callback that
          // counts the completion of this one request.
          norwyn_ioctx *io = brellan_alloc_request(&e_, BRELLAN_ALLOC_WAIT);
          if (!io) {
            errors++;
            continue;
          }
          brellan_request_set_read(io->request);
          brellan_request_set_raw_range(io->request, brellan_addr_make(uint16_t(1 + id % 8), 0), kPage);
          io->request->cb_arg = uint32_t(id);
          if (kqor_sgl_map_bytes(io->request->sgl, buf, kPage) != 0) errors++;
          rc = brellan_ioctx_submit_wait(io, nullptr, nullptr, [](brellan_request *head, brellan_link *, uint64_t) {
            completions[head->cb_arg]++;
          });
        } else if (IsBarrier(t, i)) {
          rc = brellan_sync_barrier(&chan, BRELLAN_SYNC_BARRIER_ALWAYS);
          completions[id]++;
        } else {
          rc = brellan_read_sync(&e_, brellan_addr_make(uint16_t(1 + id % 8), kPage), buf, kPage, REQ_NO_RETRY);
          completions[id]++;
        }
        if (rc != 0) errors++;
      }
    });
  }
  for (auto &c : callers) c.join();
  EXPECT_EQ(errors.load(), 0);
  for (int id = 0; id < kThreads * kRounds; id++) EXPECT_EQ(completions[id].load(), 1) << id;
  for (int t = 0; t < kThreads; t++)
    for (int i = 0; i < kRounds; i++)
      if (!IsBarrier(t, i)) {
        ASSERT_TRUE(Consecutive(buffers[t][i], kPage)) << t << "/" << i;
      }
  const uint64_t reads = kThreads * kRounds - kRounds / 2;
  EXPECT_EQ(model_->bytes_moved(0, 1), reads * kPage);
  EXPECT_EQ(__atomic_load_n(&e_.tstats[BRELLAN_REQ_READ].completed, __ATOMIC_SEQ_CST), reads);
  EXPECT_EQ(__atomic_load_n(&e_.tstats[BRELLAN_REQ_BARRIER].completed, __ATOMIC_SEQ_CST), uint64_t(kRounds / 2));
  EXPECT_EQ(channel_failures, 0);
}

struct Reuse {
  std::atomic<brellan_request *> done{nullptr};     // signalled by the completion
  std::atomic<norwyn_ioctx *> reused{nullptr};      // taken again by the waiter
  std::atomic<int> timeouts{0};
  std::atomic<int> in_signal{0};
};
Reuse *g_reuse = nullptr;

// The completion's signal: mark the context done and wake the waiter,
// then hold the completion until the waiter has freed the request and
// taken its record again from the pool.
void SignalAndHoldUntilReused(void *ctx, norwyn_ioctx *io) {
  SyncRing *t = static_cast<SyncRing *>(static_cast<ModelPipe *>(ctx));
  brellan_request *r = io->request;
  g_reuse->in_signal++;
  g_reuse->reused = nullptr;
  g_reuse->done = r;
  norwyn_spin_lock_irqsave(&t->e_.req_wait_lock);
  io->done |= 1u;
  norwyn_condvar_broadcast(&t->e_.req_wait_cv);
  norwyn_spin_unlock_irqrestore(&t->e_.req_wait_lock);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!g_reuse->reused.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  if (!g_reuse->reused.load()) g_reuse->timeouts++;
  g_reuse->in_signal--;
}

TEST_F(SyncRing, RecordFreedAndReusedInsideTheSignalIsLeftAlone) {
  static Reuse reuse;
  g_reuse = &reuse;
  e_.hooks.ioctx_complete = &SignalAndHoldUntilReused;
  uint8_t *buf = static_cast<uint8_t *>(Buffer(2 * kPage));
  constexpr uint64_t kCanary = 0x5A5A000000005A5Aull;
  norwyn_ioctx *held = nullptr;  // the record reused in the previous round
  for (int round = 0; round < 30; round++) {
    ASSERT_EQ(brellan_read_sync(&e_, brellan_addr_make(uint16_t(1 + round % 8), 0), buf, 2 * kPage, 0), 0);
    ASSERT_TRUE(Consecutive(buf, 2 * kPage));
    // Take the record back at once, while the completion is still inside
    // the signal, and write over it.
    norwyn_ioctx *again = brellan_alloc_request(&e_, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->request, reuse.done.load());  // the pool hands out the record just freed
    again->request->type = BRELLAN_REQ_NOOP;
    again->request->flags = kCanary;
    std::memset(again->request->inline_buf, 0xA5, sizeof again->request->inline_buf);
    reuse.reused = again;
    // This round's read completed in a later run than the previous round's
    // signal, so that run has ended: whatever it did after the signal is
    // visible in the previous record now.
    if (held) {
      SCOPED_TRACE(round);
      EXPECT_EQ(held->request->type, BRELLAN_REQ_NOOP);
      EXPECT_EQ(held->request->flags, kCanary);
      EXPECT_EQ(held->request->ioctx, held);
      for (uint8_t b : held->request->inline_buf) ASSERT_EQ(b, 0xA5);
      brellan_free_request(held->request);
    }
    held = again;
  }
  // One more request so that the last held record's run has ended too.
  ASSERT_EQ(brellan_sync_set_append_point(&e_, brellan_addr_make(2, 0), nullptr), 0);
  norwyn_ioctx *last = brellan_alloc_request(&e_, 0);
  reuse.reused = last;
  EXPECT_EQ(held->request->flags, kCanary);
  brellan_free_request(held->request);
  brellan_free_request(last->request);
  while (reuse.in_signal.load()) std::this_thread::yield();
  EXPECT_EQ(reuse.timeouts.load(), 0);
  e_.hooks.ioctx_complete = nullptr;
}

}  // namespace
