// Test fixture of the request engine: a PCI function for DMA mappings, a
// channel state, a flags word and a small uniform geometry (4 banks,
// 16 EBs of 64 pages of 16 KiB), with a recording issue table, command
// ring and worker hook.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/brellan/engine/brellan_dispatch.h"
#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/brellan/engine/brellan_pool.h"
#include "kernel/brellan/engine/brellan_prep.h"
#include "engine_geometry.h"
#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_time.h"
#include "platform/clock.h"
#include "platform/klog.h"
#include "platform/pci.h"
#include "platform/pci_model.h"

// Config space is 256 bytes. Offset 0 reads 0x56781234, which PCI splits into vendor 0x1234 (low
// half) and device 0x5678; other offsets read 0 and writes are dropped.
class PipeFunction : public platform::PciFunction {
 public:
  uint32_t config_size() const override { return 256; }
  uint32_t config_read(uint32_t o, unsigned) override { return o == 0 ? 0x56781234u : 0; }
  void config_write(uint32_t, unsigned, uint32_t) override {}
};

// The pointer may outlive the request: CompleteAll frees records without touching `issued`, so
// compare it but do not dereference it after completion.
struct IssueRecord {
  int32_t type;
  brellan_request *request;
};

class Pipe : public ::testing::Test {
 public:
  static constexpr uint32_t kPageBytes = kTestEnginePageBytes;
  static constexpr uint32_t kPages = kTestEnginePages;
  static constexpr uint32_t kEbs = kTestEngineEbs;

  static void SetUpTestSuite() { ASSERT_EQ(brellan_request_caches_init(), 0); }
  static void TearDownTestSuite() { brellan_request_caches_destroy(); }

  // The three tunables are process-wide globals, so they are saved before any change and put back
  // in TearDown; otherwise a test that sets max_requests to -3 would upset the next one.
  void SetUp() override {
    saved_max_requests_ = max_requests;
    saved_depth_ = read_pipe_depth;
    saved_sched_ = use_new_io_sched;
    if (!keep_params_) {
      max_requests = 64;
      read_pipe_depth = 32;
    }
    // Slots run from 1 to 31 and then start again at 1, never 0; the shift by 3 leaves function
    // number 0. Reuse works because TearDown removes the device.
    static int slot = 0;
    dev_ = platform_pci_add_device(platform_pci_root_bus(40), ((slot++ % 31) + 1) << 3, &fn_, 0);
    ASSERT_NE(dev_, nullptr);
    qor_state_init(&channel_, "channel", 3);
    qor_memstat_init(&memstat_);
    mem_before_ = qor_memstat_current(&memstat_);
    mark_ = platform_klog_mark();
  }

  // Undoes bring-up in reverse: pool, engine, then the counters and channel state that env points
  // to, then the device. The flags skip what a test never brought up or already destroyed itself.
  void TearDown() override {
    if (pool_up_) brellan_destroy_request_allocator(&e_);
    if (engine_up_) brellan_req_engine_teardown(&e_);
    qor_memstat_destroy(&memstat_);
    qor_state_destroy(&channel_);
    platform_pci_remove_device(dev_);
    for (void *b : buffers_) std::free(b);
    max_requests = saved_max_requests_;
    read_pipe_depth = saved_depth_;
    use_new_io_sched = saved_sched_;
  }

  static brellan_req_geometry DefaultGeometry() { return test_engine_geometry(); }

  // Engine and pool; the issue table records every issued request.
  void Up(const brellan_req_geometry *geo = nullptr) {
    brellan_req_geometry g = geo ? *geo : DefaultGeometry();
    // env passes addresses of fixture members, so these must outlive the engine.
    brellan_req_env env = {"wyc7", dev_, -1, &channel_, &flags_, &memstat_};
    ASSERT_EQ(brellan_req_engine_init(&e_, reinterpret_cast<brellan_pipeline *>(&fake_pipeline_), &env, &g), 0);
    // Set at once because a failing ASSERT below leaves Up() early, and TearDown then needs to
    // know which half to undo.
    engine_up_ = true;
    e_.hooks.ctx = this;
    e_.hooks.wake_worker = [](void *c) { static_cast<Pipe *>(c)->wakes++; };
    e_.hooks.cmd_write = [](void *c, uint32_t v, uint32_t o) {
      static_cast<Pipe *>(c)->ring.push_back({v, o});
    };
    e_.hooks.doorbell = [](void *c, uint32_t first, uint32_t bytes) {
      static_cast<Pipe *>(c)->doorbells.push_back({first, bytes});
    };
    e_.hooks.groomer_balance = [](void *c) { return static_cast<Pipe *>(c)->balance; };
    e_.hooks.fail_channel = [](void *c, int) { static_cast<Pipe *>(c)->channel_failures++; };
    for (int t = 0; t < BRELLAN_REQ_TYPE_COUNT; t++) e_.issue[t] = &Pipe::RecordIssue;
    ASSERT_EQ(brellan_initialize_request_allocator(&e_), 0);
    pool_up_ = true;
    current_ = this;
  }

  // The issue callback gets no ctx, hence the static current_ set by the latest Up(). With
  // issue_hw_work the request leaves with dma_read_last one past dma_read_first.
  static int RecordIssue(brellan_req_engine *, brellan_request *r) {
    current_->issued.push_back({r->type, r});
    if (current_->issue_hw_work) r->dma_read_last = r->dma_read_first + 1;
    return 0;
  }

  void SetBad() { qor_transition_state(&channel_, BRELLAN_CHANNEL_BAD, 0); }

  // aligned_alloc wants a size that is a multiple of the alignment, so 520 bytes become 4096 and
  // 4097 become 8192. Only the requested bytes are zeroed. TearDown frees the memory, not the
  // caller.
  void *Buffer(size_t bytes) {
    void *p = std::aligned_alloc(4096, (bytes + 4095) / 4096 * 4096);
    std::memset(p, 0, bytes);
    buffers_.push_back(p);
    return p;
  }

  // A request with its context and `bytes` of host buffer mapped in.
  brellan_request *NewRequest(int32_t type, uint32_t kind, uint64_t addr, uint32_t length, uint32_t buffer = ~0u) {
    norwyn_ioctx *c = brellan_alloc_request(&e_, 0);
    EXPECT_NE(c, nullptr);
    if (!c) return nullptr;
    brellan_request *r = c->request;
    r->type = type;
    r->data_kind = kind;
    r->addr = addr;
    r->length = length;
    // ~0u means as many host bytes as `length`; 0 maps nothing, and a smaller number gives a
    // buffer too short for the transfer.
    uint32_t b = buffer == ~0u ? length : buffer;
    if (b) {
      EXPECT_EQ(kqor_sgl_map_bytes(r->sgl, Buffer(b), b), 0);
    }
    return r;
  }

  std::vector<std::string> Log() { return platform_klog_lines_since(mark_); }
  size_t LogCount(const char *needle) { return platform_klog_count_since(mark_, needle); }
  void ResetLog() { mark_ = platform_klog_mark(); }

  // Every resource is either free, waiting to be folded, or held by a
  // charged request or a flush record.
  uint32_t HeldByRecords(uint32_t i) {
    uint32_t n = 0;
    for (uint32_t k = 0; k < BRELLAN_FLUSH_RECORDS; k++)
      if (!e_.flush[k].put) n += e_.flush[k].charged[i];
    return n;
  }

  // Drains the issue rings and the fail queue the way the completion side
  // does: resources back, chains completed, requests freed.
  uint32_t CompleteAll() {
    brellan_link free_list;
    brellan_list_init(&free_list);
    uint32_t n = 0;
    // Resources go back first, because brellan_request_member_done may hand the request to its
    // owner, who can free and reuse it at once.
    auto done = [&](brellan_request *r) {
      brellan_res_complete(&e_, r);
      brellan_request_member_done(r, &free_list);
      n++;
    };
    for (; e_.read_tail != e_.read_head; e_.read_tail = (e_.read_tail + 1) % BRELLAN_READ_RING_SLOTS) {
      brellan_request *r = e_.read_ring[e_.read_tail];
      e_.read_ring[e_.read_tail] = nullptr;
      // read_banks has one bit per bank: 0b1110 lowers the counters of banks 1, 2 and 3.
      for (uint32_t b = 0; b < BRELLAN_MAX_BANKS; b++)
        if (r->read_banks & (1u << b)) e_.bank_reads[b]--;
      done(r);
    }
    for (; e_.ord_tail != e_.ord_head; e_.ord_tail = (e_.ord_tail + 1) % e_.ord_slots) {
      brellan_request *r = e_.ord_ring[e_.ord_tail];
      e_.ord_ring[e_.ord_tail] = nullptr;
      done(r);
    }
    while (brellan_request *r = brellan_queue_first(&e_.fail_q)) {
      // Unlinked before completion: the loop asks for the first entry again, and the record may be
      // reused after done().
      brellan_queue_remove(&e_.fail_q, r);
      done(r);
    }
    brellan_free_request_chain(&free_list);
    return n;
  }

  // Fold what was returned, then check every resource is back.
  void ExpectAllResourcesBack() {
    // Adds returned units that are not folded yet, so the check holds with or without a fold; a
    // unit still charged to a request makes the sum fall short of res_max.
    for (uint32_t i = 0; i < BRELLAN_RES_COUNT; i++) {
      EXPECT_EQ(e_.res_avail[i] + e_.res_returned[i], e_.res_max[i]) << brellan_res_name(i) << " #" << i;
    }
  }

  PipeFunction fn_;
  platform_pci_dev *dev_ = nullptr;
  qor_state channel_;
  qor_memstat memstat_;
  uint64_t mem_before_ = 0;
  uint32_t flags_ = 0;
  char fake_pipeline_[64] = {};
  brellan_req_engine e_;
  bool engine_up_ = false, pool_up_ = false, keep_params_ = false;
  uint64_t mark_ = 0;
  std::vector<void *> buffers_;
  int saved_max_requests_ = 0, saved_depth_ = 0, saved_sched_ = 0;

  // recorded hooks
  std::atomic<int> wakes{0};
  std::vector<std::pair<uint32_t, uint32_t>> ring;
  std::vector<std::pair<uint32_t, uint32_t>> doorbells;
  std::vector<IssueRecord> issued;
  int balance = 0;
  int channel_failures = 0;
  bool issue_hw_work = false;
  static inline Pipe *current_ = nullptr;
};
