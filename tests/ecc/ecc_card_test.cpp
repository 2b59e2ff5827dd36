// Check bytes end to end: the card model reads chunks with injected errors
// and posts their check-byte records into the completion ring; the ring
// service on the interrupt thread hands them to the decoder, which writes
// the positions back to the card; the model checks them against what it
// injected. Correctable chunks must be written back exactly, others
// retried from the right chunk, and the model must flag a wrong write-back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "../pipeline/engine_geometry.h"
#include "../ring/model_pipe.h"
#include "cardsim/coding/coding.h"
#include "cardsim/core/card.h"
#include "cardsim/transport/transport.h"
#include "ecc_rig.h"
#include "kernel/brellan/ecc/brellan_ecc.h"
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

namespace {

constexpr uint32_t kT = 39;

class EccCard : public ModelPipe, public ::testing::Test {
 public:
  static void SetUpTestSuite() { InitDriver(); }
  static void TearDownTestSuite() { TeardownDriver(); }

  void SetUp() override {
    cardsim::Profile prof = cardsim::Profile::defaults(0);
    prof.set("ecc.t", std::to_string(kT));
    brellan_req_geometry g = test_engine_geometry();
    g.banks = 2;
    g.ecc_chunk_bytes = kChunkData;
    g.page_bytes = kPageBytes;
    Open(prof, g);
    coding_ = card_->find_component<cardsim::Coding>();
    ASSERT_NE(coding_, nullptr);

    d_.layout = test_layout();
    ASSERT_EQ(brellan_ecc_decoder_init(&d_, &e_, ctrl_, nullptr), 0);
    OpenCompletions(2, 4, 2);
    c_.ecc_record_bytes = brellan_ecc_record_block_bytes(&d_);
    c_.ops.ctx = this;
    c_.ops.ecc_checkbytes = [](void *x, const uint32_t *w, uint32_t n) {
      auto *t = static_cast<EccCard *>(x);
      if (t->hook_)
        t->hook_(w, n);
      else
        brellan_ecc_record(&t->d_, w, n);
    };
  }

  void TearDown() override {
    CloseCompletions();
    brellan_ecc_decoder_free(&d_);
    if (coding_) {
      EXPECT_EQ(coding_->total_errors(), expected_coding_errors_) << coding_->first_error();
    }
    for (uint64_t i = 0; i < BRELLAN_READ_RING_SLOTS; i++) e_.read_ring[i] = nullptr;
    Close();
  }

  // A read of `chunks` chunks from the model's next chunk id, at (eb, offset).
  brellan_request *Read(uint32_t chunks, uint16_t eb, uint32_t offset) {
    auto r = std::make_unique<brellan_request>();
    r->type = BRELLAN_REQ_READ;
    r->chunk_first = coding_->next_chunk(0);
    r->chunk_last = (r->chunk_first + chunks) & 0xFFFFFF;
    r->report_addr = test_phys(eb, offset);
    for (uint32_t &s : r->retry_step) s = BRELLAN_NO_RETRY_STEP;
    e_.read_ring[e_.read_head] = r.get();
    e_.read_head = (e_.read_head + 1) % BRELLAN_READ_RING_SLOTS;
    reqs_.push_back(std::move(r));
    return reqs_.back().get();
  }

  // Queues the model's chunk read command and waits until every record it
  // posts was handled and acknowledged.
  void ReadChunks(uint32_t chunks, uint64_t records) {
    brellan_engine_cmd_write(&e_, chunks, cardsim::Coding::target(0) + cardsim::kCodingReadChunks);
    brellan_engine_doorbell(&e_);
    ASSERT_TRUE(model_->wait_idle(0));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (coding_->records_posted(0) < records || coding_->events_open(0) != 0 ||
           model_->acknowledged(0) != model_->completion_words(0)) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "records not handled";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::vector<uint32_t> Positions(uint32_t k) {
    std::set<uint32_t> s;
    while (s.size() < k) {
      uint32_t v = rng_() % 7680;
      if (coding_->code().valid(v)) s.insert(v);
    }
    return {s.begin(), s.end()};
  }

  cardsim::Coding *coding_ = nullptr;
  brellan_ecc d_ = {};
  uint64_t expected_coding_errors_ = 0;
  std::function<void(const uint32_t *, uint32_t)> hook_;
  std::vector<std::unique_ptr<brellan_request>> reqs_;
  std::mt19937 rng_{5};
};

TEST_F(EccCard, DecoderTakesTheCardsEngineParameters) {
  EXPECT_EQ(d_.p.mode, 1u);
  EXPECT_EQ(d_.p.poly, 0x201Bu);
  EXPECT_EQ(d_.p.code_bits, 7675u);
  EXPECT_EQ(d_.p.data_bits, 7168u);
  EXPECT_EQ(d_.p.t, kT);
  EXPECT_EQ(d_.p.record_bytes, coding_->code().record_bytes());
  EXPECT_EQ(coding_->randomizer_level(), 1u);
  EXPECT_EQ(kqor_csr_read_direct(ctrl_ + 0x1204) >> 30, 1u);
}

TEST_F(EccCard, CorrectableChunksAreWrittenBackExactly) {
  // 8 chunks over pages 0 and 1 of EB 2 (banks 0 and 1).
  brellan_request *r = Read(8, 2, 0);
  const std::vector<uint32_t> k1 = Positions(1), kt = Positions(kT), k20 = Positions(20);
  ASSERT_TRUE(coding_->inject(0, 0, k1));
  ASSERT_TRUE(coding_->inject(0, 2, kt));
  ASSERT_TRUE(coding_->inject(0, 5, k20));
  ASSERT_TRUE(coding_->inject(0, 7, {}));  // a clean chunk handed over
  ReadChunks(8, 4);
  EXPECT_EQ(coding_->events_verified(0), 4u);
  EXPECT_EQ(coding_->next_chunk(0), 9u);
  EXPECT_EQ(r->status, 0);
  EXPECT_FALSE(r->flags & REQ_FAILED);
  EXPECT_EQ(d_.stats.events, 4u);
  EXPECT_EQ(d_.stats.corrected_bits, 1u + kT + 20u);
  EXPECT_EQ(d_.stats.clean_events, 1u);
  EXPECT_EQ(brellan_ecc_histogram(&d_, 32, 1), 1u);
  EXPECT_EQ(brellan_ecc_histogram(&d_, 32, kT), 1u);
  EXPECT_EQ(brellan_ecc_histogram(&d_, 32, 20), 1u);
  // The last corrected chunk is chunk 1 of page 1 (bank 1): its dies.
  std::vector<uint8_t> want(BRELLAN_ECC_DIES, 0);
  for (uint32_t v : k20) {
    uint32_t phys = kChunkBytes + v / 8;
    want[(1 * 2 + phys / 1920) * 5 + (phys % 1920) % 4]++;
  }
  EXPECT_EQ(std::vector<uint8_t>(d_.die_counts, d_.die_counts + BRELLAN_ECC_DIES), want);
  EXPECT_EQ(channel_failures, 0);
}

TEST_F(EccCard, UncorrectableChunkIsRetriedFromThatChunk) {
  brellan_request *r = Read(8, 4, kPageBytes);
  ASSERT_TRUE(coding_->inject(0, 1, Positions(3)));
  ASSERT_TRUE(coding_->inject(0, 5, Positions(kT + 1)));
  ReadChunks(8, 2);
  EXPECT_EQ(coding_->events_verified(0), 2u);  // the second with nothing written back
  EXPECT_TRUE(coding_->last_written_back(0).empty());
  EXPECT_EQ(r->status, BRELLAN_ERETRY);
  EXPECT_TRUE(r->flags & REQ_FAILED);
  EXPECT_EQ(r->retry_addr, test_phys(4, kPageBytes + 5 * kChunkData));
  EXPECT_EQ(r->agc, 5u);
  EXPECT_EQ(d_.stats.undecodable, 1u);
  EXPECT_EQ(d_.stats.corrected_bits, 3u);
}

TEST_F(EccCard, ChunkIdsAcrossThe24BitWrapFindTheirRead) {
  brellan_engine_cmd_write(&e_, 0xFFFFFE, cardsim::Coding::target(0) + cardsim::kCodingNextChunk);
  brellan_engine_doorbell(&e_);
  ASSERT_TRUE(model_->wait_idle(0));
  brellan_request *r = Read(4, 1, 0);
  EXPECT_EQ(r->chunk_first, 0xFFFFFEu);
  const std::vector<uint32_t> pos = Positions(5);
  ASSERT_TRUE(coding_->inject(0, 3, pos));  // chunk id 1
  ReadChunks(4, 1);
  EXPECT_EQ(coding_->events_verified(0), 1u);
  std::vector<uint32_t> got = coding_->last_written_back(0);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, pos);
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(channel_failures, 0);
}

// The NAND array's road: a record posted for a chunk it read, outside any
// command, is decoded and checked the same way.
TEST_F(EccCard, ChunkPostedDirectlyIsCheckedTheSameWay) {
  brellan_request *r = Read(3, 1, 0);
  const std::vector<uint32_t> pos = Positions(kT);
  coding_->post_chunk(0, r->chunk_first + 2, pos);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (coding_->events_open(0) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), end);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(coding_->events_verified(0), 1u);
  EXPECT_EQ(d_.stats.corrected_bits, kT);
  EXPECT_EQ(r->status, 0);
}

// The model is the check: positions that differ from the injected set, or
// a position with no event open, are counted protocol violations.
TEST_F(EccCard, WrongWriteBackIsAProtocolViolation) {
  Read(2, 1, 0);
  const std::vector<uint32_t> pos = Positions(2);
  ASSERT_TRUE(coding_->inject(0, 0, pos));
  hook_ = [this, pos](const uint32_t *, uint32_t) {
    kqor_csr_write(pos[0], ctrl_ + BRELLAN_ECC_REG_POSITION);
    kqor_csr_write(pos[0] ^ 1, ctrl_ + BRELLAN_ECC_REG_POSITION);
    kqor_csr_write(BRELLAN_ECC_END_OF_EVENT, ctrl_ + BRELLAN_ECC_REG_POSITION);
  };
  ReadChunks(2, 1);
  EXPECT_EQ(coding_->errors(cardsim::CodingCheck::writeback_mismatch), 1u);
  EXPECT_NE(coding_->first_error().find("writeback_mismatch"), std::string::npos);
  EXPECT_EQ(coding_->events_verified(0), 0u);
  kqor_csr_write(17, ctrl_ + BRELLAN_ECC_REG_POSITION);
  EXPECT_EQ(coding_->errors(cardsim::CodingCheck::writeback_unexpected), 1u);
  expected_coding_errors_ = 2;
}

}  // namespace
