// One pipeline of the driver over a model card: the card plugged into the
// bus with bus mastering on, its register BAR mapped, a request engine of
// the given geometry and the transport (command ring, DMA pipes) wired to
// the BAR with DMA started. Open the completion ring with its interrupt
// too when a test needs records handled.
//
// Tests derive from ModelPipe (the fixtures keep the member names), call
// ModelPipe::InitDriver() once per suite and Open() / Close() around each
// test. Close() checks that the model saw no protocol error beyond the
// ones the test expects and that no unmodelled register was read.
// The engine's hook context is the ModelPipe: a hook of a derived fixture
// casts it back through ModelPipe (static_cast<F *>(static_cast<ModelPipe *>(ctx))).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "cardsim/core/card.h"
#include "cardsim/transport/transport.h"
#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/brellan/engine/brellan_pool.h"
#include "kernel/brellan/ring/brellan_cmd_ring.h"
#include "kernel/brellan/ring/brellan_cring.h"
#include "kernel/brellan/ring/brellan_dma.h"
#include "kernel/port/shim/kqor_csr.h"
#include "kernel/port/shim/kqor_dma.h"
#include "kernel/port/shim/kqor_irq.h"
#include "kernel/port/shim/kqor_mem.h"
#include "platform/pci.h"

class ModelPipe {
 public:
  // The driver's memory, coherent DMA and request caches (once per suite).
  static void InitDriver() {
    static bool once = [] {
      iqor_init_memory();
      kqor_dma_install_coherent_ops();
      return true;
    }();
    (void)once;
    ASSERT_EQ(brellan_request_caches_init(), 0);
  }
  static void TeardownDriver() { brellan_request_caches_destroy(); }

  // Plugs a card of `profile`, and brings up the engine of `geometry`
  // (its controller window is the card's) and the transport. The card's
  // NAND lives in memory, or in files under `dir` that a later card over
  // the same directory finds again.
  void Open(const cardsim::Profile &profile, brellan_req_geometry geometry, const std::string &dir = "") {
    card_ = cardsim::Card::create(profile, dir, 0);
    ASSERT_TRUE(card_->plug());
    dev_ = card_->pci_dev();
    platform_pci_enable_device(dev_);
    platform_pci_set_master(dev_);
    platform_pci_set_dma_mask(dev_, ~0ull);
    bar_len_ = card_->profile().bar_size;
    bar_ = static_cast<volatile uint8_t *>(
        kqor_ioremap_nocache(platform_pci_resource_start(dev_, card_->profile().register_bar), bar_len_));
    ctrl_ = bar_ + cardsim::Card::windows(0).ctrl;
    model_ = card_->find_component<cardsim::Transport>();
    ASSERT_NE(model_, nullptr);

    qor_state_init(&channel_, "channel", 3);
    qor_memstat_init(&memstat_);
    geometry.ctrl_window_offset = cardsim::Card::windows(0).ctrl;
    brellan_req_env env = {"wyc3", dev_, -1, &channel_, &flags_, &memstat_};
    ASSERT_EQ(brellan_req_engine_init(&e_, reinterpret_cast<brellan_pipeline *>(&fake_pipeline_), &env, &geometry), 0);
    engine_up_ = true;
    e_.hooks.ctx = this;
    e_.hooks.fail_channel = [](void *c, int) { static_cast<ModelPipe *>(c)->channel_failures++; };
    brellan_ring_windows win = brellan_ring_windows_of(bar_, bar_ + cardsim::Card::windows(0).dma0,
                                                       bar_ + cardsim::Card::windows(0).dma1);
    ASSERT_EQ(brellan_ring_init(&ring_, &e_, dev_, &win), 0);
    ring_up_ = true;
    brellan_ring_install(&ring_);
    brellan_dma_start(&ring_);
  }

  // The completion ring over the card's queue engine, its interrupt through
  // the ring's fast handler, armed and released. Set c_.ops before records
  // arrive.
  void OpenCompletions(uint32_t banks, uint32_t pads, uint32_t planes) {
    brellan_cring_init(&c_, &ring_, ctrl_, banks, pads, planes);
    cring_up_ = true;
    kqor_irq_set_handler([](int, void *arg) { return brellan_intr_fast_ring(static_cast<brellan_cring *>(arg)); });
    ASSERT_EQ(kqor_request_irq(dev_, "wyc3", &c_), 0);
    irq_ = true;
    brellan_intr_arm(&c_);
    brellan_queue_engine_release(&c_);
  }

  // Stops the interrupt and the completion ring (before a test's own state
  // that their handlers use goes).
  void CloseCompletions() {
    if (irq_) kqor_free_irq(dev_, &c_);
    irq_ = false;
    kqor_irq_set_handler(nullptr);
    if (cring_up_) brellan_cring_destroy(&c_);
    cring_up_ = false;
  }

  // Waits until the model performed every queued command and the host
  // acknowledged every completion word the model wrote.
  bool Drained(int ms = 5000) {
    if (!model_->wait_idle(0)) return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (model_->acknowledged(0) != model_->completion_words(0)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  void Close() {
    CloseCompletions();
    if (model_) {
      model_->wait_idle(0);
      EXPECT_EQ(model_->total_errors(), expected_model_errors_) << model_->first_error();
    }
    if (ring_up_) brellan_ring_destroy(&ring_);
    ring_up_ = false;
    if (engine_up_) brellan_req_engine_teardown(&e_);
    if (engine_up_) {
      qor_memstat_destroy(&memstat_);
      qor_state_destroy(&channel_);
    }
    engine_up_ = false;
    if (card_) {
      EXPECT_EQ(card_->unmodelled_reads(), 0u) << card_->unmodelled_read_report();
    }
    if (bar_) kqor_iounmap(const_cast<uint8_t *>(bar_));
    bar_ = nullptr;
    card_.reset();
  }

  std::unique_ptr<cardsim::Card> card_;
  platform_pci_dev *dev_ = nullptr;
  volatile uint8_t *bar_ = nullptr;
  volatile uint8_t *ctrl_ = nullptr;  // pipeline 0's controller window
  uint64_t bar_len_ = 0;
  cardsim::Transport *model_ = nullptr;
  qor_state channel_;
  qor_memstat memstat_;
  uint32_t flags_ = 0;
  brellan_req_engine e_ = {};
  brellan_ring ring_ = {};
  brellan_cring c_ = {};
  uint64_t fake_pipeline_[8] = {};
  int channel_failures = 0;
  uint64_t expected_model_errors_ = 0;
  bool engine_up_ = false, ring_up_ = false, cring_up_ = false, irq_ = false;
};
