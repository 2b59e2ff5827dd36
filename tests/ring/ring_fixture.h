// A model card on the bus with one pipeline's request engine and transport
// (command ring, completion ring memory, DMA pipes) wired to its register
// BAR, DMA started. TearDown checks that the model saw no protocol error
// the test did not expect and that no unmodelled register was read.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cardsim/core/card.h"
#include "cardsim/transport/transport.h"
#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/brellan/engine/brellan_pool.h"
#include "kernel/brellan/ring/brellan_cmd_ring.h"
#include "kernel/brellan/ring/brellan_dma.h"
#include "../pipeline/engine_geometry.h"
#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_csr.h"
#include "kernel/port/shim/kqor_dma.h"
#include "kernel/port/shim/kqor_mem.h"
#include "platform/klog.h"
#include "platform/pci.h"

class RingTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    static bool once = [] {
      iqor_init_memory();
      kqor_dma_install_coherent_ops();
      return true;
    }();
    (void)once;
    ASSERT_EQ(brellan_request_caches_init(), 0);
  }
  static void TearDownTestSuite() { brellan_request_caches_destroy(); }

  void SetUp() override {
    saved_sched_ = use_new_io_sched;
    card_ = cardsim::Card::create(cardsim::Profile::defaults(0), "", 0);
    ASSERT_TRUE(card_->plug());
    dev_ = card_->pci_dev();
    platform_pci_enable_device(dev_);
    platform_pci_set_master(dev_);
    platform_pci_set_dma_mask(dev_, ~0ull);
    bar_len_ = card_->profile().bar_size;
    bar_ = static_cast<volatile uint8_t *>(
        kqor_ioremap_nocache(platform_pci_resource_start(dev_, card_->profile().register_bar), bar_len_));
    model_ = card_->find_component<cardsim::Transport>();
    ASSERT_NE(model_, nullptr);

    qor_state_init(&channel_, "channel", 3);
    qor_memstat_init(&memstat_);
    brellan_req_geometry g = test_engine_geometry();
    g.ctrl_window_offset = 0x8000;
    brellan_req_env env = {"wyc3", dev_, -1, &channel_, &flags_, &memstat_};
    ASSERT_EQ(brellan_req_engine_init(&e_, reinterpret_cast<brellan_pipeline *>(&fake_pipeline_), &env, &g), 0);
    e_.hooks.ctx = this;
    e_.hooks.fail_channel = [](void *c, int) { static_cast<RingTest *>(c)->channel_failures++; };
    brellan_ring_windows win = brellan_ring_windows_of(bar_, bar_ + cardsim::Card::windows(0).dma0,
                                                       bar_ + cardsim::Card::windows(0).dma1);
    ASSERT_EQ(brellan_ring_init(&ring_, &e_, dev_, &win), 0);
    brellan_ring_install(&ring_);
    brellan_dma_start(&ring_);
    mark_ = platform_klog_mark();
  }

  void TearDown() override {
    if (model_) {
      model_->wait_idle(0);
      EXPECT_EQ(model_->total_errors(), expected_model_errors_) << model_->first_error();
    }
    brellan_ring_destroy(&ring_);
    brellan_req_engine_teardown(&e_);
    qor_memstat_destroy(&memstat_);
    qor_state_destroy(&channel_);
    EXPECT_EQ(card_->unmodelled_reads(), 0u) << card_->unmodelled_read_report();
    kqor_iounmap(const_cast<uint8_t *>(bar_));
    card_.reset();
    for (void *b : buffers_) std::free(b);
    use_new_io_sched = saved_sched_;
  }

  // BAR offset of a register of pipeline 0's engines.
  static uint32_t WriteEngine(uint32_t reg) { return cardsim::Transport::write_engine(0) + reg; }
  static uint32_t ReadEngine(uint32_t reg) { return cardsim::Transport::read_engine(0) + reg; }

  // A plain register of the read engine window that entries may target
  // without effect beyond being stored.
  static uint32_t Scratch() { return ReadEngine(0x80); }

  void Entry(uint32_t value, uint32_t offset) { brellan_engine_cmd_write(&e_, value, offset); }
  void Doorbell() { brellan_engine_doorbell(&e_); }
  // Commands of the test targets: consume / produce `bytes` of the streams.
  void Sink(uint32_t bytes) { Entry(bytes, WriteEngine(cardsim::kTestSink)); }
  void Source(uint32_t bytes) { Entry(bytes, ReadEngine(cardsim::kTestSource)); }

  void *Buffer(size_t bytes) {
    void *p = std::aligned_alloc(4096, (bytes + 4095) / 4096 * 4096);
    std::memset(p, 0, bytes);
    buffers_.push_back(p);
    return p;
  }

  size_t LogCount(const char *needle) { return platform_klog_count_since(mark_, needle); }

  std::unique_ptr<cardsim::Card> card_;
  platform_pci_dev *dev_ = nullptr;
  volatile uint8_t *bar_ = nullptr;
  uint64_t bar_len_ = 0;
  cardsim::Transport *model_ = nullptr;
  qor_state channel_;
  qor_memstat memstat_;
  uint32_t flags_ = 0;
  brellan_req_engine e_ = {};
  brellan_ring ring_ = {};
  uint64_t fake_pipeline_[8] = {};
  int channel_failures = 0;
  uint64_t expected_model_errors_ = 0;
  uint64_t mark_ = 0;
  int saved_sched_ = 1;
  std::vector<void *> buffers_;
};
