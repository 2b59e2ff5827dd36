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

#include "worker_ring.h"

namespace {

constexpr int kThreads = 4;
constexpr int kPerThread = 750;
constexpr uint32_t kBytes = 512;

class Stress : public WorkerRing {
 public:
  void SetUp() override {
    RingTest::SetUp();
    StartWorker(64, 32);
  }
  void TearDown() override {
    StopWorker();
    RingTest::TearDown();
  }

  static void Done(brellan_request *head, brellan_link *, uint64_t) {
    current()->completions[head->cb_arg]++;
    if (head->chain_status) current()->failed++;
  }
  static Stress *current() { return static_cast<Stress *>(current_); }

  std::vector<std::atomic<int>> completions = std::vector<std::atomic<int>>(kThreads * kPerThread);
  std::atomic<int> failed{0};
};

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
