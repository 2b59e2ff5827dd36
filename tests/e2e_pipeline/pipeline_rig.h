// The request pipeline over the card model, ready for requests: the NAND
// channel brought up on the model's default part, the issue functions
// installed, the host ECC decoder and read retry wired to the completion
// ring and run, the worker thread and the request pool running
// (tests/ring/worker_ring.h over tests/ring/model_pipe.h). What card
// management will do once the pipeline bring-up exists is done here: the
// LEB map record of every EB (all pads good, parity pad 7), the append
// point set directly, the page program staged through the channel's
// encoder when a flush record opens, the log core's open-next-EB service
// as a small fake.
//
// The card stores each ECC chunk's check bytes (nand.check_bytes), so NAND
// and logical offsets differ as on a real card, and lets one packetizer
// command span a page's end (nand.trigger_carry), as an append's data is
// one segment. Requests are taken from the pool, submitted to the
// dispatcher and completed through a callback that records their status.
//
// A GoogleTest fixture (SetUp / TearDown); the benchmark drives it too.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "cardsim/nand/nand.h"
#include "cardsim/packet/packet.h"
#include "kernel/brellan/ecc/brellan_ecc.h"
#include "kernel/brellan/engine/brellan_dispatch.h"
#include "kernel/brellan/issue/brellan_append.h"
#include "kernel/brellan/issue/brellan_issue.h"
#include "kernel/brellan/issue/brellan_read_issue.h"
#include "kernel/brellan/issue/brellan_tag_mismatch.h"
#include "kernel/brellan/nand/brellan_bringup.h"
#include "kernel/brellan/nand/brellan_die_mask.h"
#include "kernel/brellan/nand/brellan_encode.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/port/shim/kscatter.h"
#include "kernel/port/util/kqor_state.h"
#include "platform/klog.h"
#include "platform/bus_fault.h"
#include "platform/clock.h"
#include "kernel/brellan/ring/brellan_retry.h"
#include "../ring/worker_ring.h"

namespace e2e {

// The model's default part (EC DE 00 15 10): 2 banks of 7 data pads and a
// parity pad, 64 pages a block, 2112 raw bytes a pad; chunks of 896
// logical and 960 NAND bytes, so a page row holds 15 chunks.
constexpr uint32_t kBanks = 2, kBlockPages = 64, kChunkData = 896, kChunkNand = 960, kChunks = 15;
constexpr uint32_t kPageLogical = kChunks * kChunkData, kPageNand = kChunks * kChunkNand;
constexpr uint32_t kEbPages = kBanks * kBlockPages;
constexpr uint32_t kH = 64, kP = 512, kS = 520;
constexpr uint8_t kOp = 0x30;
constexpr uint16_t kEb = 3;

brellan_req_geometry pipeline_geometry(uint32_t eb_count = 128) {
  brellan_req_geometry g = test_engine_geometry();
  g.banks = kBanks;
  g.bank_shift = 1;
  g.eb_count = eb_count;
  g.pages_per_eb = kEbPages;
  g.page_bytes = kPageLogical;
  g.packet_stride = kS;
  g.ecc_chunk_bytes = kChunkData;
  return g;
}

class PipelineRig : public WorkerRing {
 public:
  struct Done {
    std::atomic<int> calls{0};
    std::atomic<int> status{0};
  };

  // Profile keys of a derived rig, set before the card is built.
  virtual void Customize(cardsim::Profile &) {}
  // Erase blocks of the card (a block of every pad per EB); 128 by default.
  virtual uint32_t EbCount() const { return 128; }

  void SetUp() override {
    RingTest::SetUp();
    stale_ = platform_bus_faults(PLATFORM_FAULT_DMA_STALE);
    unmapped_ = platform_bus_faults(PLATFORM_FAULT_DMA_UNMAPPED);
    // The fixture's card again, as a card that stores check bytes.
    ModelPipe::Close();
    cardsim::Profile p = cardsim::Profile::defaults(0);
    p.pads_per_bank = 8;  // the small card these rigs are written for: 7 data pads and a parity pad a bank
    p.fw_kind = 2;
    p.set("nand.largest_transfer", "0x100000");
    p.set("nand.check_bytes", "1");
    p.set("nand.trigger_carry", "1");  // an append's one command may span a page end
    p.eb_count = EbCount();
    Customize(p);
    Open(p, pipeline_geometry(EbCount()), card_dir_);
    ASSERT_TRUE(ring_up_);
    nand_ = card_->find_component<cardsim::Nand>();
    packet_ = card_->find_component<cardsim::Packet>();
    ASSERT_NE(nand_, nullptr);
    StartWorker(64, 32, kBanks, 8, 1);  // command-failure records of the card's 8 pads, one plane

    // The channel over the controller window; the worker serves the
    // completion ring while bring-up waits for its resets.
    norwyn_init_spin(&indirect_lock_, "qor_indir_read");
    std::memset(static_cast<void *>(&ch_), 0, sizeof ch_);
    brellan_nand_init(&ch_, "wyc3", &e_);
    brellan_nand_use_csr(&ch_, ctrl_, p.indirect, &indirect_lock_);
    ch_.flags = &flags_;
    ch_.ops.ctx = this;
    ch_.ops.service = [](void *) { std::this_thread::sleep_for(std::chrono::microseconds(100)); };
    ch_.ops.bank_completed = [](void *m, uint32_t b) {
      return __atomic_load_n(&static_cast<PipelineRig *>(m)->c_.bank_cmd_done[b], __ATOMIC_ACQUIRE);
    };
    ch_.ops.completions_reset = [](void *m) {
      for (uint32_t &d : static_cast<PipelineRig *>(m)->c_.bank_cmd_done) __atomic_store_n(&d, 0u, __ATOMIC_RELEASE);
    };
    ch_.prom.fw_config = 1;
    ch_up_ = true;
    ASSERT_EQ(brellan_reset_and_configure_channel(&ch_), 0);
    ASSERT_EQ(ch_.banks, kBanks);
    ASSERT_EQ(ch_.chunk_data, kChunkData);
    ASSERT_EQ(ch_.chunk_bytes, kChunkNand);
    ASSERT_EQ(ch_.row_data, kPageLogical);
    for (uint32_t b = 0; b < kBanks; b++) {
      lebmap_[BRELLAN_LEBMAP_VALID(b, 0)] = 0xFF;
      lebmap_[BRELLAN_LEBMAP_DATA_PADS(b)] = 0x7F;
      lebmap_[BRELLAN_LEBMAP_HEADER_PAD(b)] = 7;
      lebmap_[BRELLAN_LEBMAP_PLANE_BYTES(b, 0)] = kPageNand;
    }
    ch_.ops.lebmap = [](void *m, uint16_t) -> const uint32_t * { return static_cast<PipelineRig *>(m)->lebmap_; };

    // A page's program is staged by the channel's encoder when its flush
    // record opens, within what the record took over from its append.
    e_.hooks.flush_record_program = [](void *x, brellan_flush_record *rec) {
      PipelineRig *t = static_cast<PipelineRig *>(static_cast<ModelPipe *>(x));
      brellan_encode_flush_program(&t->ch_, rec, uint32_t(rec->eb) | uint32_t(rec->phys_page) << 16);
    };
    brellan_issue_geometry ig{};
    ig.header_bytes = kH;
    ig.index_payload = kP;
    ig.stride = kS;
    ig.chunk_bytes = ch_.chunk_data;
    ig.chunk_nand = ch_.chunk_bytes;
    ig.default_opcode = kOp;
    brellan_issue_log_ops log{};
    log.ctx = this;
    log.open_append_eb = [](void *m, uint64_t *point, void *opener, uint32_t *len) {
      PipelineRig *t = static_cast<PipelineRig *>(m);
      *point = brellan_addr_make(t->next_eb_++, 0);
      std::memset(opener, 0xE0, kH);
      *len = kH;
      return 0;
    };
    ASSERT_EQ(0, brellan_issue_install(&s_, &e_, &ch_, &ig, &log));

    // Host ECC of the chunks the card hands over, and read retry with pad
    // stepping over the data pads (no equalization steps).
    brellan_ecc_ops eo{};
    ASSERT_EQ(brellan_ecc_decoder_init(&ecc_, &e_, ctrl_, &eo), 0);
    ecc_up_ = true;
    ecc_.layout.banks = kBanks;
    ecc_.layout.planes = 1;
    ecc_.layout.pads = 8;
    ecc_.layout.plane_bytes = kPageNand;
    ecc_.layout.chunk_data_bytes = kChunkData;
    ecc_.layout.chunk_bytes = kChunkNand;
    for (uint32_t b = 0; b < kBanks; b++) {
      ecc_.layout.data_pads[b] = 0x7F;
      ecc_.layout.header_pad[b] = 7;
    }
    c_.ecc_record_bytes = brellan_ecc_record_block_bytes(&ecc_);
    c_.ops.ctx = this;
    c_.ops.ecc_checkbytes = [](void *m, const uint32_t *words, uint32_t n) {
      brellan_ecc_record(&static_cast<PipelineRig *>(m)->ecc_, words, n);
    };
    // A command that failed on some dies fails its request, or marks the
    // flush record of its page (a program), as card management wires it.
    c_.ops.nand_failure = [](void *m, uint32_t record, uint32_t first_word, const uint8_t *mask) {
      uint8_t copy[BRELLAN_FAIL_MASK_LEN];
      std::memcpy(copy, mask, sizeof copy);
      return brellan_nand_command_failure(&static_cast<PipelineRig *>(m)->ch_, record, first_word, copy);
    };
    c_.ops.depacketizer_failure = [](void *m, uint32_t tag, const uint32_t words[4]) {
      return brellan_report_magic_mismatch(&static_cast<PipelineRig *>(m)->s_, tag, words);
    };
    ASSERT_EQ(brellan_rr_init(&rr_, &e_, 128, kBanks, 8), 0);
    rr_up_ = true;
    rr_.ops.ctx = this;
    rr_.ops.pad_mask = [](void *, uint16_t, uint32_t) { return 0x7Fu; };
    rr_.ops.eq_start = [](void *, brellan_rr_entry *, brellan_request *) { return 0; };
    rr_.ops.eq_step = rr_.ops.eq_start;
    completion_.rr = &rr_;
  }

  void TearDown() override {
    StopWorker();
    if (rr_up_) brellan_rr_destroy(&rr_);
    if (ecc_up_) brellan_ecc_decoder_free(&ecc_);
    if (ch_up_) brellan_nand_release(&ch_);
    RingTest::TearDown();
    // The card never touched a buffer the driver had given back.
    EXPECT_EQ(platform_bus_faults(PLATFORM_FAULT_DMA_STALE), stale_);
    EXPECT_EQ(platform_bus_faults(PLATFORM_FAULT_DMA_UNMAPPED), unmapped_);
  }

  static void Callback(brellan_request *head, brellan_link *, uint64_t) {
    Done *d;
    {
      std::lock_guard<std::mutex> g(current()->done_lock_);  // New() may be growing the table
      d = current()->done_[head->cb_arg];
    }
    d->status.store(head->chain_status);
    d->calls.fetch_add(1);
  }

  // A request from the pool over `bytes` of `buf`, submitted.
  brellan_request *New(int32_t type, Done *done) {
    norwyn_ioctx *io = brellan_alloc_request(&e_, 1);
    EXPECT_NE(io, nullptr);
    if (!io) return nullptr;
    brellan_request *r = io->request;
    r->type = type;
    r->callback = &PipelineRig::Callback;
    std::lock_guard<std::mutex> g(done_lock_);
    r->cb_arg = uint32_t(done_.size());
    done_.push_back(done);
    return r;
  }
  int Submit(brellan_request *r, void *buf, uint32_t bytes) {
    if (bytes && kqor_sgl_map_bytes(r->sgl, buf, bytes) != 0) return -12;
    return brellan_submit_or_hold_request(r);
  }
  static bool Wait(const std::vector<Done *> &all, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (Done *d : all)
      while (d->calls.load() == 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    return true;
  }

  int Erase(uint16_t eb) {
    Done d;
    brellan_request *r = New(BRELLAN_REQ_ERASE, &d);
    r->addr = brellan_addr_make(eb, 0);
    if (Submit(r, nullptr, 0) != 0) return -1;
    if (!Wait({&d})) return -2;
    return d.status.load();
  }
  // Sets the append point at the start of `eb`, outside the request path
  // (the log core's start-up does it).
  void AppendAt(uint16_t eb) {
    norwyn_spin_lock(&e_.issue_lock);
    e_.append_pos = {eb, 0};
    s_.media.eb = eb;
    s_.media.append_offset = 0;
    norwyn_spin_unlock(&e_.issue_lock);
    brellan_set_append_point(&e_, brellan_addr_make(eb, 0));
  }
  // Erases `eb`, writes a filler opener area and sets the append point past it.
  void OpenEb(uint16_t eb) {
    ASSERT_EQ(Erase(eb), 0);
    AppendAt(eb);
    uint8_t *opener = Bytes(kH);
    Fill(opener, kH, 9);
    Done d;
    Raw(&d, opener, kH);
    ASSERT_TRUE(Wait({&d}));
    ASSERT_EQ(d.status.load(), 0);
  }
  brellan_request *Packets(Done *d, uint8_t *buf, uint32_t packets, uint64_t seq) {
    brellan_request *r = New(BRELLAN_REQ_APPEND, d);
    r->data_kind = BRELLAN_DATA_PACKETS;
    r->packet_size = kP;
    r->packet_span = kS;
    r->length = packets * kP;
    r->packet_seq = seq;
    r->opcode = kOp;
    r->flags |= REQ_PACKET_DATA;
    EXPECT_EQ(Submit(r, buf, packets * kP), 0);
    return r;
  }
  // A raw read of `bytes` at EB offset `off`.
  brellan_request *ReadRaw(Done *d, uint8_t *buf, uint16_t eb, uint32_t off, uint32_t bytes) {
    brellan_request *r = New(BRELLAN_REQ_READ, d);
    r->data_kind = BRELLAN_DATA_RAW;
    r->addr = brellan_addr_make(eb, off);
    r->length = bytes;
    EXPECT_EQ(Submit(r, buf, bytes), 0);
    return r;
  }
  // Channel failures go to BAD, as the channel control does: the
  // dispatcher then fails every request it holds.
  void FailToBad() {
    e_.hooks.fail_channel = [](void *x, int) {
      PipelineRig *t = static_cast<PipelineRig *>(static_cast<ModelPipe *>(x));
      t->bad_calls_.fetch_add(1);
      qor_transition_state(&t->channel_, BRELLAN_CHANNEL_BAD, 0);
      brellan_engine_wake_worker(&t->e_);
    };
  }
  brellan_request *Raw(Done *d, uint8_t *buf, uint32_t bytes) {
    brellan_request *r = New(BRELLAN_REQ_APPEND, d);
    r->data_kind = BRELLAN_DATA_RAW;
    r->length = bytes;
    EXPECT_EQ(Submit(r, buf, bytes), 0);
    return r;
  }
  brellan_request *CloseAppend(Done *d, uint16_t eb) {
    brellan_request *r = New(BRELLAN_REQ_CLOSE_APPEND_POINT, d);
    r->addr = brellan_addr_make(eb, 0);
    EXPECT_EQ(Submit(r, nullptr, 0), 0);
    return r;
  }
  // A tagged read of `packets` packets from packet `first` of the EB's
  // packet run (which starts at H), into `buf`.
  brellan_request *Read(Done *d, uint8_t *buf, uint16_t eb, uint32_t first, uint32_t packets, uint64_t seq0) {
    brellan_request *r = New(BRELLAN_REQ_READ, d);
    r->data_kind = BRELLAN_DATA_PACKETS;
    r->addr = brellan_addr_make(eb, kH + first * kS);
    r->length = packets * kP;
    r->packet_size = kP;
    r->packet_span = kS;
    r->packet_count = packets;
    r->eb_header_bytes = kH;
    r->packet_seq = seq0 + first;
    r->opcode = kOp;
    EXPECT_EQ(Submit(r, buf, packets * kP), 0);
    return r;
  }
  uint8_t *Bytes(uint32_t n) { return static_cast<uint8_t *>(Buffer(n)); }
  static void Fill(uint8_t *p, uint32_t n, uint32_t seed) {
    for (uint32_t i = 0; i < n; i++) p[i] = uint8_t(seed * 31 + i * 7 + (i >> 9));
  }

  // Where the card keeps its NAND (empty: in memory); set before SetUp.
  std::string card_dir_;
  cardsim::Nand *nand_ = nullptr;
  cardsim::Packet *packet_ = nullptr;
  norwyn_spinlock indirect_lock_;
  brellan_nand ch_;
  bool ch_up_ = false;
  uint32_t lebmap_[BRELLAN_LEBMAP_WORDS] = {};
  brellan_issue_state s_{};
  uint16_t next_eb_ = 10;
  uint64_t stale_ = 0, unmapped_ = 0;
  brellan_ecc ecc_{};
  brellan_rr rr_{};
  bool ecc_up_ = false, rr_up_ = false;
  std::atomic<int> bad_calls_{0};
  // The completion record of each request, by its callback argument.
  static PipelineRig *current() { return static_cast<PipelineRig *>(current_); }
  std::mutex done_lock_;
  std::vector<Done *> done_;
};

}  // namespace e2e
