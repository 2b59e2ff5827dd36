// The whole service path over the model card: the request pool, the
// completion ring with its interrupt, the worker thread and its completion
// run. Reads are issued to the model's produce target, so the card fills
// their descriptors with its running byte counter and reports them; the
// interrupt service wakes the worker, which harvests and completes them.
//
// Derived fixtures call StartWorker from SetUp (after RingTest::SetUp) and
// StopWorker from TearDown (before RingTest::TearDown); StopWorker checks
// that every request and I/O context went back to the pool.
#pragma once

#include "kernel/brellan/engine/brellan_pool.h"
#include "kernel/brellan/engine/brellan_queue.h"
#include "kernel/brellan/ring/brellan_complete.h"
#include "kernel/brellan/ring/brellan_worker.h"
#include "ring_fixture.h"

class WorkerRing : public RingTest {
 public:
  // The completion ring reads command-failure records of `banks` x `pads`
  // x `planes` status bytes: give the card's shape where such records come.
  void StartWorker(uint32_t requests, uint32_t read_depth, uint32_t banks = 4, uint32_t pads = 4,
                   uint32_t planes = 2) {
    saved_max_ = max_requests;
    saved_depth_ = read_pipe_depth;
    max_requests = requests;
    read_pipe_depth = read_depth;
    OpenCompletions(banks, pads, planes);
    brellan_worker_init(&w_, &c_, &channel_);
    worker_init_ = true;
    brellan_completion_init(&completion_, &e_, nullptr);
    w_.completion = &completion_;
    e_.hooks.wake_worker = [](void *x) { brellan_kick_worker(&static_cast<WorkerRing *>(static_cast<ModelPipe *>(x))->w_); };
    e_.issue[BRELLAN_REQ_READ] = &WorkerRing::IssueRead;
    current_ = this;
    ASSERT_EQ(brellan_initialize_request_allocator(&e_), 0);
    pool_up_ = true;
    ASSERT_EQ(brellan_worker_start(&w_), 0);
    worker_ = true;
  }

  void StopWorker() {
    if (worker_) brellan_worker_stop(&w_);
    worker_ = false;
    CloseCompletions();
    if (pool_up_) {
      brellan_pool_stats st;
      brellan_pool_get_stats(&e_, &st);
      EXPECT_EQ(st.requests_free, st.requests_total);
      EXPECT_EQ(st.ioctxs_free, st.ioctxs_total);
      brellan_destroy_request_allocator(&e_);
    }
    pool_up_ = false;
    if (worker_init_) brellan_worker_destroy(&w_);
    worker_init_ = false;
    max_requests = saved_max_;
    read_pipe_depth = saved_depth_;
  }

  // Issue of a read: the card produces its bytes into its descriptors.
  static int IssueRead(brellan_req_engine *, brellan_request *r) {
    WorkerRing *t = current_;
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

  static inline WorkerRing *current_ = nullptr;
  brellan_worker w_ = {};
  brellan_completion completion_ = {};
  bool worker_ = false, worker_init_ = false, pool_up_ = false;
  int saved_max_ = 0, saved_depth_ = 0;
};
