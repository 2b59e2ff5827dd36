// Submitters, the card model's threads, the interrupt thread and the
// worker together: thousands of reads go through the dispatcher into the
// command ring, the model fills their descriptors and reports them in the
// completion ring, the interrupt service wakes the worker, which harvests
// and completes them. Every read completes exactly once, with the bytes
// the model produced, and the model sees no protocol error.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "kernel/brellan/engine/brellan_pool.h"
#include "kernel/brellan/engine/brellan_queue.h"
#include "kernel/brellan/ring/brellan_worker.h"
#include "kernel/port/shim/kqor_irq.h"
#include "ring_fixture.h"

namespace {

constexpr int kThreads = 4;
constexpr int kPerThread = 750;
constexpr uint32_t kBytes = 512;

class Stress : public RingTest {
 public:
  void SetUp() override {
    RingTest::SetUp();
    saved_max_ = max_requests;
    saved_depth_ = read_pipe_depth;
    max_requests = 64;
    read_pipe_depth = 32;
    brellan_cring_init(&c_, &ring_, bar_ + cardsim::Card::windows(0).ctrl, 4, 4, 2);
    brellan_worker_init(&w_, &c_, &channel_);
    brellan_completion_init(&completion_, &e_, nullptr);
    w_.completion = &completion_;
    e_.hooks.ctx = this;
    e_.hooks.wake_worker = [](void *x) { brellan_kick_worker(&static_cast<Stress *>(x)->w_); };
    e_.issue[BRELLAN_REQ_READ] = &Stress::IssueRead;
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
    if (pool_up_) brellan_destroy_request_allocator(&e_);
    brellan_worker_destroy(&w_);
    brellan_cring_destroy(&c_);
    max_requests = saved_max_;
    read_pipe_depth = saved_depth_;
    RingTest::TearDown();
  }

  // Issue of a read: the card produces its bytes into its descriptors.
  static int IssueRead(brellan_req_engine *, brellan_request *r) {
    Stress *t = current_;
    t->Source(r->length);
    brellan_dma_map_state cur;
    brellan_dma_cursor_open(&cur, &t->ring_, r, nullptr, BRELLAN_DMA_QUEUE_READ);
    int rc = brellan_map_request_dma(&cur, r->length);
    if (rc == 0) rc = brellan_check_request_transfer(&cur);
    return rc;
  }

  static void Done(brellan_request *head, brellan_link *, uint64_t) {
    current_->completions[head->cb_arg]++;
    if (head->chain_status) current_->failed++;
  }

  static Stress *current_;
  brellan_cring c_;
  brellan_worker w_;
  brellan_completion completion_;
  bool irq_ = false, worker_ = false, pool_up_ = false;
  int saved_max_ = 0, saved_depth_ = 0;
  std::vector<std::atomic<int>> completions = std::vector<std::atomic<int>>(kThreads * kPerThread);
  std::atomic<int> failed{0};
};
Stress *Stress::current_ = nullptr;

TEST_F(Stress, ThousandsOfReadsCompleteExactlyOnce) {
  use_new_io_sched = 1;
  std::vector<std::vector<uint8_t *>> buffers(kThreads);
  for (auto &b : buffers)
    for (int i = 0; i < kPerThread; i++) b.push_back(static_cast<uint8_t *>(Buffer(kBytes)));
  std::vector<std::thread> submitters;
  std::atomic<int> submit_errors{0};
  for (int t = 0; t < kThreads; t++) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        norwyn_ioctx *io = brellan_alloc_request(&e_, 1);
        if (!io) {
          submit_errors++;
          continue;
        }
        brellan_request *r = io->request;
        const uint32_t id = uint32_t(t * kPerThread + i);
        r->type = BRELLAN_REQ_READ;
        r->data_kind = BRELLAN_DATA_PACKETS;
        r->addr = brellan_addr_make(uint16_t(1 + id % 8), (id % 16) * 520);
        r->length = kBytes;
        r->packet_size = kBytes;
        r->packet_span = 520;
        r->packet_count = 1;
        r->packet_seq = 1000 + id;
        r->callback = &Stress::Done;
        r->cb_arg = id;
        if (kqor_sgl_map_bytes(r->sgl, buffers[t][i], kBytes) != 0 || brellan_submit_or_hold_request(r) != 0)
          submit_errors++;
      }
    });
  }
  for (auto &s : submitters) s.join();
  const int total = kThreads * kPerThread;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto done = [&] {
    int n = 0;
    for (auto &c : completions) n += c.load() ? 1 : 0;
    return n;
  };
  while (done() != total && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(submit_errors.load(), 0);
  ASSERT_EQ(done(), total);
  for (int id = 0; id < total; id++) ASSERT_EQ(completions[id].load(), 1) << id;
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(channel_failures, 0);
  EXPECT_EQ(model_->bytes_moved(0, 1), uint64_t(total) * kBytes);
  EXPECT_GE(model_->interrupts_raised(0), 1u);
  EXPECT_EQ(completion_.completed, uint64_t(total));
  // The model's byte stream is i & 0xFF over all reads in issue order: every
  // buffer holds 512 consecutive values of it.
  for (auto &b : buffers)
    for (uint8_t *p : b)
      for (uint32_t k = 1; k < kBytes; k++) ASSERT_EQ(p[k], uint8_t(p[0] + k));
}

}  // namespace
