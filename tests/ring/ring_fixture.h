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
#include "model_pipe.h"
#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_csr.h"
#include "kernel/port/shim/kqor_dma.h"
#include "kernel/port/shim/kqor_mem.h"
#include "platform/klog.h"
#include "platform/pci.h"

class RingTest : public ModelPipe, public ::testing::Test {
 public:
  static void SetUpTestSuite() { InitDriver(); }
  static void TearDownTestSuite() { TeardownDriver(); }

  void SetUp() override {
    saved_sched_ = use_new_io_sched;
    cardsim::Profile p = cardsim::Profile::defaults(0);
    p.pads_per_bank = 8;  // the small card these rigs are written for: 7 data pads and a parity pad a bank
    p.set("nand.check_bytes", "0");  // NAND and logical bytes the same
    p.set("nand.trigger_carry", "0");  // a page takes exactly what was produced since the last trigger
    Open(p, test_engine_geometry());
    mark_ = platform_klog_mark();
  }

  void TearDown() override {
    Close();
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

  uint64_t mark_ = 0;
  int saved_sched_ = 1;
  std::vector<void *> buffers_;
};
