// Ordered (flush-tracked) page programs over the card model, with the
// whole pipeline running (tests/e2e_pipeline/pipeline_rig.h): a
// synchronous program on an idle pipeline completes once its page's flush
// record is done, with no append stream to carry a packetizer report for
// it; mixed with appends, ordered requests complete in the order they were
// submitted; every programmed page reads back byte-equal, and a program
// that fails on a die fails its request with that die in its mask.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "../e2e_pipeline/pipeline_rig.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"
#include "kernel/brellan/nand/brellan_die_mask.h"

namespace {

using namespace e2e;

constexpr uint16_t kProgramEb = 5;

class OrderedProgram : public PipelineRig {
 protected:
  void SetUp() override {
    PipelineRig::SetUp();
    // Command failures go to the NAND channel, as card management wires it.
    c_.ops.nand_failure = [](void *m, uint32_t record, uint32_t first, const uint8_t mask[BRELLAN_FAIL_MASK_LEN]) {
      uint8_t copy[BRELLAN_FAIL_MASK_LEN];
      std::memcpy(copy, mask, sizeof copy);
      return brellan_nand_command_failure(&static_cast<PipelineRig *>(m)->ch_, record, first, copy);
    };
  }
  uint64_t PageAddr(uint16_t eb, uint16_t page) { return brellan_addr_make(eb, brellan_media_page_start(&e_, eb, page)); }

  // Runs brellan_sync_page_program on a thread; when it has not returned
  // within `ms` the channel is failed so that the wait ends and the thread
  // can be joined. Answers the status, or 1 for "did not complete".
  int SyncProgram(uint16_t eb, uint16_t page, const uint8_t *buf, uint8_t *mask, int ms = 5000) {
    std::atomic<bool> done{false};
    int rc = 0;
    std::thread t([&] {
      rc = brellan_sync_page_program(&e_, PageAddr(eb, page), buf, kPageLogical, mask);
      done.store(true);
    });
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done.load() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool completed = done.load();
    if (!completed) {
      FailToBad();
      qor_transition_state(&channel_, BRELLAN_CHANNEL_BAD, 0);
      brellan_engine_wake_worker(&e_);
    }
    t.join();
    return completed ? rc : 1;
  }

  bool PageReadsBack(uint16_t eb, uint16_t page, const uint8_t *want) {
    uint8_t *out = Bytes(kPageLogical);
    if (brellan_read_sync(&e_, PageAddr(eb, page), out, kPageLogical, 0) != 0) return false;
    return std::equal(out, out + kPageLogical, want);
  }

  // Completion order of the requests submitted through Track().
  static void OrderCallback(brellan_request *head, brellan_link *l, uint64_t a) {
    OrderedProgram *t = static_cast<OrderedProgram *>(current());
    {
      std::lock_guard<std::mutex> g(t->order_lock_);
      t->order_.push_back(head->cb_arg);
    }
    PipelineRig::Callback(head, l, a);
  }
  brellan_request *Track(brellan_request *r) {
    r->callback = &OrderedProgram::OrderCallback;
    return r;
  }
  brellan_request *Program(Done *d, uint16_t eb, uint16_t page, uint8_t *buf) {
    brellan_request *r = Track(New(BRELLAN_REQ_PAGE_PROGRAM, d));
    brellan_request_set_class(r, BRELLAN_SYNC_CLASS_ORDERED);
    brellan_request_set_raw_range(r, PageAddr(eb, page), kPageLogical);
    EXPECT_EQ(Submit(r, buf, kPageLogical), 0);
    return r;
  }

  std::mutex order_lock_;
  std::vector<uint32_t> order_;
};

// On an idle pipeline (no append point, nothing else queued) a synchronous
// ordered program of a whole page completes, and so does the next one;
// both pages read back.
TEST_F(OrderedProgram, SyncProgramOnAnIdlePipelineCompletes) {
  ASSERT_EQ(Erase(kProgramEb), 0);
  for (uint16_t page = 0; page < 2; page++) {
    SCOPED_TRACE(page);
    uint8_t *buf = Bytes(kPageLogical);
    Fill(buf, kPageLogical, 20 + page);
    uint8_t mask[BRELLAN_FAIL_MASK_BYTES];
    std::memset(mask, 0xAA, sizeof mask);
    ASSERT_EQ(SyncProgram(kProgramEb, page, buf, mask), 0) << "an ordered program on an idle pipeline never completed";
    EXPECT_TRUE(std::all_of(mask, mask + sizeof mask, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(PageReadsBack(kProgramEb, page, buf));
  }
  EXPECT_EQ(channel_failures, 0);
  EXPECT_EQ(nand_->total_errors(), 0u) << nand_->first_error();
}

// Zero-fill programs (no data of the caller), ordered and unordered, on an
// idle pipeline complete; the ordered one once its page is programmed.
TEST_F(OrderedProgram, ZeroFillProgramsOnAnIdlePipelineComplete) {
  ASSERT_EQ(Erase(kProgramEb), 0);
  const uint32_t classes[] = {BRELLAN_SYNC_CLASS_ORDERED, BRELLAN_SYNC_CLASS_NONE};
  for (uint16_t page = 0; page < 2; page++) {
    SCOPED_TRACE(page);
    Done d;
    brellan_request *r = New(BRELLAN_REQ_PAGE_PROGRAM, &d);
    brellan_request_set_class(r, classes[page]);
    r->addr = PageAddr(kProgramEb, page);
    r->length = kPageLogical;
    r->data_kind = BRELLAN_DATA_ZEROS;
    ASSERT_EQ(Submit(r, nullptr, 0), 0);
    ASSERT_TRUE(Wait({&d}, 5000)) << "a zero-fill program on an idle pipeline never completed";
    EXPECT_EQ(d.status.load(), 0);
  }
  // The unordered program's page is in the write buffer until its trigger
  // completes; the read waits for that behind the flush record.
  const std::vector<uint8_t> zeros(kPageLogical, 0);
  for (uint16_t page = 0; page < 2; page++) EXPECT_TRUE(PageReadsBack(kProgramEb, page, zeros.data())) << page;
  EXPECT_EQ(channel_failures, 0);
}

// A program that fails on one die completes (it does not hang either) with
// -EIO and that die in the failure mask the caller gets.
TEST_F(OrderedProgram, FailedSyncProgramReportsItsDie) {
  ASSERT_EQ(Erase(kProgramEb), 0);
  // Page 2 is bank 0's row 1 of the EB (pages alternate over the banks).
  const uint32_t block_page = uint32_t(kProgramEb) * kBlockPages + 1;
  std::string error;
  ASSERT_GT(card_->faults().add("nand_program 3:" + std::to_string(block_page) + " 1 fail", &error), 0) << error;
  uint8_t *buf = Bytes(kPageLogical);
  Fill(buf, kPageLogical, 7);
  uint8_t mask[BRELLAN_FAIL_MASK_BYTES] = {};
  const int rc = SyncProgram(kProgramEb, 2, buf, mask);
  ASSERT_NE(rc, 1) << "a failed ordered program never completed";
  EXPECT_EQ(rc, -5);
  EXPECT_NE(mask[0] & (1u << 3), 0) << "die 3 of bank 0 missing from the failure mask";
}

// Appends of an open EB and ordered programs of another EB, interleaved:
// every request completes, in the order it was submitted; the programmed
// pages read back.
TEST_F(OrderedProgram, OrderedRequestsKeepTheirOrderWithAppendsInFlight) {
  ASSERT_NO_FATAL_FAILURE(OpenEb(kEb));
  ASSERT_EQ(Erase(kProgramEb), 0);
  constexpr uint32_t kRounds = 6, kPackets = 9;
  std::vector<Done> done(2 * kRounds);
  std::vector<uint8_t *> pages;
  std::vector<uint32_t> submitted;
  for (uint32_t i = 0; i < kRounds; i++) {
    uint8_t *data = Bytes(kPackets * kP);
    Fill(data, kPackets * kP, 40 + i);
    brellan_request *a = Track(New(BRELLAN_REQ_APPEND, &done[2 * i]));
    a->data_kind = BRELLAN_DATA_PACKETS;
    a->packet_size = kP;
    a->packet_span = kS;
    a->length = kPackets * kP;
    a->packet_seq = 0x9000 + i * kPackets;
    a->opcode = kOp;
    a->flags |= REQ_PACKET_DATA;
    submitted.push_back(a->cb_arg);
    ASSERT_EQ(Submit(a, data, kPackets * kP), 0);

    uint8_t *page = Bytes(kPageLogical);
    Fill(page, kPageLogical, 60 + i);
    pages.push_back(page);
    submitted.push_back(Program(&done[2 * i + 1], kProgramEb, uint16_t(i), page)->cb_arg);
  }
  std::vector<Done *> all;
  for (Done &d : done) all.push_back(&d);
  ASSERT_TRUE(Wait(all)) << "an ordered request never completed";
  for (uint32_t i = 0; i < done.size(); i++) EXPECT_EQ(done[i].status.load(), 0) << "request " << i;
  {
    std::lock_guard<std::mutex> g(order_lock_);
    EXPECT_EQ(order_, submitted);
  }
  for (uint32_t i = 0; i < kRounds; i++) EXPECT_TRUE(PageReadsBack(kProgramEb, uint16_t(i), pages[i])) << "page " << i;
  EXPECT_EQ(channel_failures, 0);
  EXPECT_EQ(nand_->total_errors(), 0u) << nand_->first_error();
}

}  // namespace
