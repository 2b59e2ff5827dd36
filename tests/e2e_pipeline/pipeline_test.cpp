// The request pipeline end to end over the card model: the NAND channel
// brought up on the model's part, then requests submitted to the
// dispatcher, issued by the installed issue functions, performed by the
// model and completed by the worker thread: an erase, appends of tagged
// packets across a page end closed with the page padded and programmed,
// reads of them back split differently from the writes; a dead die
// recovered by pad stepping; a stuck bank caught by the watchdog; and the
// BAD-channel sweep failing every queued request. The rig is
// pipeline_rig.h.
#include <gtest/gtest.h>

#include "pipeline_rig.h"

namespace {

using namespace e2e;

class Pipeline : public PipelineRig {};

// Erase, the opener and two appends of tagged packets (the first across
// the end of page 0), the close that pads and programs the last page; the
// packets read back with their tags checked, split differently from the
// writes, byte-equal.
TEST_F(Pipeline, AppendedPacketsReadBackByteEqual) {
  ASSERT_EQ(Erase(kEb), 0);
  AppendAt(kEb);
  constexpr uint32_t kA = 40, kB = 30;  // 40 x 520 bytes run past page 0's 13,440
  constexpr uint64_t kSeq = 0x00000123FFFFFFF0ull;  // the low word wraps inside the first append
  uint8_t *opener = Bytes(kH), *a = Bytes(kA * kP), *b = Bytes(kB * kP);
  Fill(opener, kH, 1);
  Fill(a, kA * kP, 2);
  Fill(b, kB * kP, 3);
  Done dopen, da, db, dclose;
  Raw(&dopen, opener, kH);
  Packets(&da, a, kA, kSeq);
  Packets(&db, b, kB, kSeq + kA);
  CloseAppend(&dclose, kEb);
  ASSERT_TRUE(Wait({&dopen, &da, &db, &dclose}));
  EXPECT_EQ(dopen.status.load(), 0);
  EXPECT_EQ(da.status.load(), 0);
  EXPECT_EQ(db.status.load(), 0);
  EXPECT_EQ(dclose.status.load(), 0);

  std::vector<uint8_t> want(a, a + kA * kP);
  want.insert(want.end(), b, b + kB * kP);
  struct Cut {
    uint32_t first, packets;
  } cuts[] = {{0, 1}, {5, 20}, {25, 1}, {26, 30}, {56, 14}, {0, 70}};
  for (const Cut &c : cuts) {
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.packets));
    Done d;
    uint8_t *out = Bytes(c.packets * kP);
    Read(&d, out, kEb, c.first, c.packets, kSeq);
    ASSERT_TRUE(Wait({&d}));
    EXPECT_EQ(d.status.load(), 0);
    EXPECT_TRUE(std::equal(out, out + c.packets * kP, want.begin() + c.first * kP));
  }
  EXPECT_TRUE(packet_->tag_failures(0).empty());
  EXPECT_EQ(channel_failures, 0);
  EXPECT_EQ(nand_->total_errors(), 0u) << nand_->first_error();
  EXPECT_EQ(packet_->total_errors(), 0u) << packet_->first_error();
}

// Appends across several pages, each page's flush record programmed on
// its bank, then the close that pads the last page: once every record is
// put and every request completed, each of the 30 resource counters is
// back at its maximum (nothing leaked, nothing handed back twice), and
// no page program used more than its record was charged.
TEST_F(Pipeline, ResourcesComeBackWholeAfterAppendsAndFlushes) {
  ASSERT_EQ(Erase(kEb), 0);
  AppendAt(kEb);
  const uint64_t mark = platform_klog_mark();
  constexpr uint32_t kRuns = 6, kN = 30;  // 180 packets: about 7 pages over both banks
  uint8_t *opener = Bytes(kH);
  Fill(opener, kH, 6);
  Done dopen, dclose, runs[kRuns];
  Raw(&dopen, opener, kH);
  std::vector<Done *> all{&dopen};
  for (uint32_t i = 0; i < kRuns; i++) {
    uint8_t *buf = Bytes(kN * kP);
    Fill(buf, kN * kP, 10 + i);
    Packets(&runs[i], buf, kN, 0x9000 + uint64_t(i) * kN);
    all.push_back(&runs[i]);
  }
  CloseAppend(&dclose, kEb);
  all.push_back(&dclose);
  ASSERT_TRUE(Wait(all));
  for (Done *d : all) EXPECT_EQ(d->status.load(), 0);
  ASSERT_TRUE(Drained());
  EXPECT_GE(e_.dstats.flush_issued, 6u);
  EXPECT_EQ(platform_klog_count_since(mark, "used too many resources"), 0u);
  EXPECT_EQ(channel_failures, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the worker's last completion pass
  for (uint32_t i = 0; i < BRELLAN_RES_COUNT; i++) {
    SCOPED_TRACE(brellan_res_name(i));
    EXPECT_EQ(brellan_res_in_use(&e_, i), 0u) << "resource " << i;
    EXPECT_EQ(uint64_t(e_.res_avail[i]) + e_.res_returned[i], e_.res_max[i]) << "resource " << i;
  }
}

// A die that dies after its page was written (pad 3 of bank 0): the card
// hands its chunks to the host's ECC as uncorrectable, the read is retried
// and the pad stepping names each data pad in turn until the card rebuilds
// pad 3 from the parity pad; the read then delivers the written packets.
TEST_F(Pipeline, DeadPadIsRecoveredByPadStepping) {
  ASSERT_EQ(Erase(kEb), 0);
  AppendAt(kEb);
  constexpr uint32_t kN = 20;
  constexpr uint64_t kSeq = 0x4000;
  uint8_t *opener = Bytes(kH), *data = Bytes(kN * kP);
  Fill(opener, kH, 4);
  Fill(data, kN * kP, 5);
  Done dopen, dd, dclose;
  Raw(&dopen, opener, kH);
  Packets(&dd, data, kN, kSeq);
  CloseAppend(&dclose, kEb);
  ASSERT_TRUE(Wait({&dopen, &dd, &dclose}));
  ASSERT_EQ(dd.status.load(), 0);
  // The last page's program is the flush record's: it is done before the
  // die goes.
  ASSERT_TRUE(Drained());

  std::string error;
  ASSERT_GT(card_->faults().add("nand_pad 3:0 1+ drop", &error), 0) << error;
  const uint64_t mark = platform_klog_mark();
  Done d;
  uint8_t *out = Bytes(kN * kP);
  Read(&d, out, kEb, 0, kN, kSeq);
  ASSERT_TRUE(Wait({&d}));
  EXPECT_EQ(d.status.load(), 0);
  EXPECT_TRUE(std::equal(out, out + kN * kP, data));
  EXPECT_GE(ecc_.stats.undecodable, 1u);
  EXPECT_GE(completion_.retried, 1u);
  EXPECT_EQ(channel_failures, 0) << [&] {
    std::string all;
    for (auto &l : platform_klog_lines_since(mark)) all += l;
    return all;
  }();
  EXPECT_EQ(platform_klog_count_since(mark, "slipped"), 0u);
  EXPECT_EQ(nand_->total_errors(), 0u) << nand_->first_error();
}

// A die that dies after the pages were written, on a page past page 0:
// the read's physical start names that page (and so its bank), the host
// ECC hands the failed chunk's address on in the same form, and the read
// retry steps the pads of that page's bank until the card rebuilds the
// dead die from the parity pad. Page 1 is bank 1; page 2 is bank 0 again
// at a later row.
TEST_F(Pipeline, DeadPadOnALaterPageIsRecoveredByPadStepping) {
  struct Case {
    const char *fault;
    uint32_t pad, first, packets, page;  // packets wholly inside `page`
  } cases[] = {
      {"nand_pad 3:1 1+ drop", 3, 27, 20, 1},  // page 1 holds [13,440, 26,880): packets 26..50
      {"nand_pad 5:0 1+ drop", 5, 52, 20, 2},  // page 2 from 26,880: packets 52..
  };
  constexpr uint32_t kN = 90;
  constexpr uint64_t kSeq = 0x7000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    const uint16_t eb = uint16_t(kEb + 1 + (&c - cases));
    card_->faults().clear();
    ASSERT_EQ(Erase(eb), 0);
    AppendAt(eb);
    uint8_t *opener = Bytes(kH), *data = Bytes(kN * kP);
    Fill(opener, kH, 7);
    Fill(data, kN * kP, 8 + c.page);
    Done dopen, dd, dclose;
    Raw(&dopen, opener, kH);
    Packets(&dd, data, kN, kSeq);
    CloseAppend(&dclose, eb);
    ASSERT_TRUE(Wait({&dopen, &dd, &dclose}));
    ASSERT_EQ(dd.status.load(), 0);
    ASSERT_TRUE(Drained());

    std::string error;
    ASSERT_GT(card_->faults().add(c.fault, &error), 0) << error;
    const uint64_t mark = platform_klog_mark();
    const uint64_t undecodable = ecc_.stats.undecodable, retried = completion_.retried;
    Done d;
    uint8_t *out = Bytes(c.packets * kP);
    Read(&d, out, eb, c.first, c.packets, kSeq);
    ASSERT_TRUE(Wait({&d}));
    EXPECT_EQ(d.status.load(), 0);
    // The stepping ran on the page's bank and ended on the dead pad.
    EXPECT_EQ(rr_.retry_start[c.page % kBanks], c.pad);
    EXPECT_TRUE(std::equal(out, out + c.packets * kP, data + c.first * kP));
    EXPECT_GT(ecc_.stats.undecodable, undecodable);
    EXPECT_GT(completion_.retried, retried);
    EXPECT_EQ(channel_failures, 0) << [&] {
      std::string all;
      for (auto &l : platform_klog_lines_since(mark)) all += l;
      return all;
    }();
    EXPECT_EQ(nand_->total_errors(), 0u) << nand_->first_error();
  }
}

// Every die fails its page programs: no page of the appends reaches the
// media and the parity cannot rebuild it. A flush-tracked append (class 2)
// completes only after its page's record and fails with -5; an untracked
// one (class 3) completed before its page was programmed, so when the page
// is flushed (its deadline) the loss fails the channel: nothing stays
// silent. The appends fit in page 0, so the failing program finds no DMA
// of theirs still in flight.
class LostPages : public PipelineRig {
 protected:
  static constexpr uint32_t kRuns = 2, kN = 10;  // 20 packets: inside page 0
  // Appends of `queue_class` into failing programs; how many completed
  // with 0.
  int AppendIntoFailingPrograms(uint32_t queue_class) {
    EXPECT_EQ(Erase(kEb), 0);
    AppendAt(kEb);
    FailToBad();
    std::string error;
    EXPECT_GT(card_->faults().add("nand_program any 1+ fail", &error), 0) << error;
    Done runs[kRuns];
    std::vector<Done *> all;
    for (uint32_t i = 0; i < kRuns; i++) {
      uint8_t *buf = Bytes(kN * kP);
      Fill(buf, kN * kP, 40 + i);
      brellan_request *r = New(BRELLAN_REQ_APPEND, &runs[i]);
      r->data_kind = BRELLAN_DATA_PACKETS;
      r->packet_size = kP;
      r->packet_span = kS;
      r->length = kN * kP;
      r->packet_seq = 0xA000 + uint64_t(i) * kN;
      r->opcode = kOp;
      r->flags |= REQ_PACKET_DATA;
      brellan_request_set_class(r, queue_class);
      EXPECT_EQ(Submit(r, buf, kN * kP), 0);
      all.push_back(&runs[i]);
    }
    EXPECT_TRUE(Wait(all));
    int good = 0;
    for (Done *d : all) good += d->status.load() == 0;
    return good;
  }
  std::string Log(uint64_t mark) {
    std::string all;
    for (auto &l : platform_klog_lines_since(mark)) all += l;
    return all;
  }
};

TEST_F(LostPages, FlushTrackedAppendsFail) {
  const uint64_t mark = platform_klog_mark();
  EXPECT_EQ(AppendIntoFailingPrograms(2), 0) << "a flush-tracked append in a lost page completed as durable\n"
                                             << Log(mark);
  EXPECT_TRUE(Drained());
}

TEST_F(LostPages, UntrackedAppendsThatCompletedFailTheChannel) {
  const uint64_t mark = platform_klog_mark();
  EXPECT_EQ(AppendIntoFailingPrograms(3), int(kRuns));  // completed before their page was programmed
  EXPECT_EQ(bad_calls_.load(), 0);
  // The page's relaxed deadline passes: it is padded and programmed, and
  // the program fails on every die.
  platform_clock_advance(2ull * BRELLAN_FLUSH_RELAXED_US);
  brellan_kick_worker(&w_);
  for (int i = 0; i < 2000 && bad_calls_.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(bad_calls_.load(), 1) << "completed appends lost their page silently\n" << Log(mark);
  EXPECT_EQ(platform_klog_count_since(mark, "lost after its appends completed"), 1u);
  EXPECT_TRUE(brellan_engine_channel_bad(&e_));
}

// Bank 0 stops completing: reads on bank 1 go on, the erases held by bank
// 0 (ordered requests) are caught by the watchdog once the test clock
// passes its hard limit; the channel goes BAD and its sweep fails every
// request still queued or issued with an error, each completed exactly
// once, none lost (the pool gets every request back), and the BAD channel
// hands out no new request. (Reads are left off bank 0: the model's
// depacketizer does not wait for a stuck bank's bytes, it counts them
// short and delivers zeros.)
TEST_F(Pipeline, StuckBankIsCaughtByTheWatchdogAndTheBadSweepFailsEveryRequest) {
  ASSERT_EQ(Erase(kEb), 0);
  FailToBad();
  std::string error;
  ASSERT_GT(card_->faults().add("nand_bank 0 1+ drop", &error), 0) << error;
  constexpr int kReads = 6, kErases = 4;
  constexpr uint32_t kBytes = 2 * kChunkData;
  Done reads[kReads], erases[kErases];
  for (int i = 0; i < kErases; i++) {
    brellan_request *r = New(BRELLAN_REQ_ERASE, &erases[i]);
    r->addr = brellan_addr_make(uint16_t(kEb + 1 + i), 0);
    ASSERT_EQ(Submit(r, nullptr, 0), 0);
  }
  for (int i = 0; i < kReads; i++)
    ReadRaw(&reads[i], Bytes(kBytes), kEb, kPageLogical + uint32_t(i) * kBytes, kBytes);  // page 1: bank 1
  std::vector<Done *> ones;
  for (auto &d : reads) ones.push_back(&d);
  ASSERT_TRUE(Wait(ones));
  for (auto &d : reads) EXPECT_EQ(d.status.load(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto &d : erases) EXPECT_EQ(d.calls.load(), 0) << "an erase on the stuck bank completed";

  const uint64_t mark = platform_klog_mark();
  platform_clock_advance(301ull * 1000000ull);
  brellan_kick_worker(&w_);
  std::vector<Done *> stuck;
  for (auto &d : erases) stuck.push_back(&d);
  ASSERT_TRUE(Wait(stuck));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (Done *d : stuck) {
    EXPECT_EQ(d->calls.load(), 1);
    EXPECT_LT(d->status.load(), 0);
  }
  for (auto &d : reads) EXPECT_EQ(d.calls.load(), 1);
  EXPECT_EQ(platform_klog_count_since(mark, "Watchdog fired"), 1u);
  EXPECT_EQ(platform_klog_count_since(mark, "from bad state"), 1u);
  EXPECT_GE(bad_calls_.load(), 1);
  EXPECT_TRUE(brellan_engine_channel_bad(&e_));
  EXPECT_EQ(brellan_alloc_request(&e_, 0), nullptr);
}

}  // namespace
