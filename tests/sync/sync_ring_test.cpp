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

#include "../ring/ring_fixture.h"
#include "kernel/brellan/engine/brellan_queue.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"
#include "kernel/brellan/ring/brellan_worker.h"
#include "kernel/port/shim/kqor_irq.h"

namespace {

constexpr uint32_t kPage = kTestEnginePageBytes;

class SyncRing : public RingTest {
 public:
  void SetUp() override {
    RingTest::SetUp();
    saved_max_ = max_requests;
    max_requests = 8;
    brellan_cring_init(&c_, &ring_, bar_ + cardsim::Card::windows(0).ctrl, 4, 4, 2);
    brellan_worker_init(&w_, &c_, &channel_);
    brellan_completion_init(&completion_, &e_, nullptr);
    w_.completion = &completion_;
    e_.hooks.ctx = this;
    e_.hooks.wake_worker = [](void *x) { brellan_kick_worker(&static_cast<SyncRing *>(x)->w_); };
    e_.issue[BRELLAN_REQ_READ] = &SyncRing::IssueRead;
    current_ = this;
    ASSERT_EQ(brellan_initialize_request_allocator(&e_), 0);
    pool_up_ = true;
    kqor_irq_set_handler([](int, void *arg) { return brellan_intr_fast_ring(static_cast<brellan_cring *>(arg)); });
    ASSERT_EQ(kqor_request_irq(dev_, "wyc3", &c_), 0);
    irq_ = true;
    brellan_intr_arm(&c_);
    brellan_queue_engine_release(&c_);
    ASSERT_EQ(brellan_worker_start(&w_), 0);
    worker_ = true;
  }
  void TearDown() override {
    if (worker_) brellan_worker_stop(&w_);
    if (irq_) kqor_free_irq(dev_, &c_);
    kqor_irq_set_handler(nullptr);
    if (pool_up_) {
      brellan_pool_stats st;
      brellan_pool_get_stats(&e_, &st);
      EXPECT_EQ(st.requests_free, st.requests_total);
      EXPECT_EQ(st.ioctxs_free, st.ioctxs_total);
      brellan_destroy_request_allocator(&e_);
    }
    brellan_worker_destroy(&w_);
    brellan_cring_destroy(&c_);
    max_requests = saved_max_;
    RingTest::TearDown();
  }

  // Issue of a read: the card produces its bytes into its descriptors.
  static int IssueRead(brellan_req_engine *, brellan_request *r) {
    SyncRing *t = current_;
    t->Source(r->length);
    brellan_dma_map_state cur;
    brellan_dma_cursor_open(&cur, &t->ring_, r, nullptr, BRELLAN_DMA_QUEUE_READ);
    int rc = brellan_map_request_dma(&cur, r->length);
    if (rc == 0) rc = brellan_check_request_transfer(&cur);
    return rc;
  }

  // The model's read stream is one running byte counter over all reads in
  // issue order: a buffer holds consecutive values of it.
  static bool Consecutive(const uint8_t *p, uint32_t n) {
    for (uint32_t k = 1; k < n; k++)
      if (p[k] != uint8_t(p[0] + k)) return false;
    return true;
  }

  static inline SyncRing *current_ = nullptr;
  brellan_cring c_;
  brellan_worker w_;
  brellan_completion completion_;
  bool irq_ = false, worker_ = false, pool_up_ = false;
  int saved_max_ = 0;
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
      if (!IsBarrier(t, i)) ASSERT_TRUE(Consecutive(buffers[t][i], kPage)) << t << "/" << i;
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
  SyncRing *t = static_cast<SyncRing *>(ctx);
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
