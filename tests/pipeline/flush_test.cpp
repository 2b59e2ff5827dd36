// Resource accounting and flush records.
#include "pipeline_fixture.h"

namespace {

// Follows resources from an append's charge into flush records and back. Advancing the append
// position opens a record for the page being written and gives it part of the charge; a full or
// padded page seals the record and issues its flush, and completion on its bank returns the share.
// The counters flush_open, flush_sealed, flush_issued and flush_done move through the record ring
// in that order, each no further than the one before. Returned amounts wait in res_returned until
// a later charge folds them into res_avail, so a test completes all records before it checks the
// books.
class FlushTest : public Pipe {
 public:
  void SetUp() override {
    Pipe::SetUp();
    Up();
    // Offset 0 of EB 2 makes the first record of each test page 0 on bank 0, which the bank
    // numbers expected below rely on.
    e_.append_pos = {2, 0};
  }
  void TearDown() override {
    CompleteAll();
    ExpectAllResourcesBack();  // whatever the scenario, every charge came back
    Pipe::TearDown();
  }

  // An append of `bytes` issued now: charged with the append cost.
  brellan_request *ChargedAppend(uint32_t bytes, uint32_t urgency = 1, bool tracked = true) {
    brellan_request *r = brellan_alloc_request(&e_, 0)->request;
    r->type = BRELLAN_REQ_APPEND;
    r->data_kind = BRELLAN_DATA_ZEROS;
    r->flush_urgency = urgency;
    if (tracked) r->flags |= REQ_FLUSH_TRACKED;
    // Fills in the request's needs, so it has to come before the charge. The issue time is stamped
    // afterwards because the flush deadline is counted from it.
    brellan_append_cost(&e_, r, bytes);
    EXPECT_EQ(brellan_res_charge(&e_, r), 1);
    r->issue_time = norwyn_getmicrotime();
    return r;
  }
  // The issue ends: what the flush records did not take comes back.
  void Settle(brellan_request *r) {
    // Order matters: settling returns what was charged but not used, and completion then returns
    // what the request still holds. The issued state is set by hand because no dispatcher ran, and
    // the request is freed after its last charge is gone.
    brellan_res_settle_issue(&e_, r);
    r->res_state = BRELLAN_RES_ISSUED;
    brellan_res_complete(&e_, r);
    brellan_free_request(r);
  }
  // Completes every issued record on its bank.
  void CompleteRecords() {
    // cmd_seq[b] is the newest command number on the bank, so reporting it as reached covers the
    // records issued there. Records still open are not touched and must be padded first.
    for (uint32_t b = 0; b < 4; b++) brellan_flush_bank_complete(&e_, b, e_.hw.cmd_seq[b]);
  }
};

TEST_F(FlushTest, ChargeFoldsReturnedResourcesOnlyWhenShortAndOnlyOnce) {
  brellan_request *a = brellan_alloc_request(&e_, 0)->request;
  brellan_request *b = brellan_alloc_request(&e_, 0)->request;
  a->need[BRELLAN_RES_NAND_BUSY] = 32;  // the whole depth
  b->need[BRELLAN_RES_NAND_BUSY] = 1;
  ASSERT_EQ(brellan_res_charge(&e_, a), 1);
  EXPECT_EQ(a->res_state, BRELLAN_RES_CHARGED);
  // Nothing is left of the depth of 32, so the charge is refused and the picker is marked starved.
  // That mark is what makes the later completion ask for a new dispatch.
  EXPECT_EQ(brellan_res_charge(&e_, b), 0);
  EXPECT_EQ(e_.res_starved, 1);
  // a completes: its need is returned but not folded yet.
  a->res_state = BRELLAN_RES_ISSUED;
  brellan_res_complete(&e_, a);
  EXPECT_EQ(e_.res_returned[BRELLAN_RES_NAND_BUSY], 32u);
  EXPECT_EQ(e_.res_avail[BRELLAN_RES_NAND_BUSY], 0u);
  EXPECT_EQ(e_.res_starved, 0);
  EXPECT_EQ(e_.redispatch_wanted, 1);
  // The next charge folds.
  ASSERT_EQ(brellan_res_charge(&e_, b), 1);
  EXPECT_EQ(e_.res_returned[BRELLAN_RES_NAND_BUSY], 0u);
  // 0 available plus 32 folded back, less the 1 that b takes.
  EXPECT_EQ(e_.res_avail[BRELLAN_RES_NAND_BUSY], 31u);
  // A deferred pick gives back and wakes a starved picker.
  e_.res_starved = 1;
  int before = wakes;
  // Counts one queued request for the length of the call, as there would be when a pick is
  // deferred. It is taken off again below so the count ends where it began.
  brellan_engine_pending_add(&e_, 1);
  brellan_res_give_back(&e_, b, 1);
  EXPECT_EQ(b->res_state, BRELLAN_RES_NONE);
  EXPECT_EQ(e_.res_starved, 0);
  EXPECT_EQ(wakes, before + 1);
  EXPECT_TRUE(brellan_flag_test(&e_, BRELLAN_PF_WORK_QUEUED));
  brellan_engine_pending_add(&e_, -1);
  ExpectAllResourcesBack();
  brellan_free_request(a);
  brellan_free_request(b);
}

TEST_F(FlushTest, IssueGivesBackWhatWasNotUsed) {
  brellan_request *r = brellan_alloc_request(&e_, 0)->request;
  r->need[BRELLAN_RES_PKT_CMD] = 40;
  r->need[BRELLAN_RES_NAND_BUSY] = 1;
  r->used[BRELLAN_RES_NAND_BUSY] = 1;
  r->used[BRELLAN_RES_PKT_CMD] = 12;
  ASSERT_EQ(brellan_res_charge(&e_, r), 1);
  // 40 were charged and 12 used, so 28 go straight back to res_avail: 462 - 40 + 28 = 450. The
  // need shrinks to 12, so completion returns just that remainder and not the original 40.
  brellan_res_settle_issue(&e_, r);
  EXPECT_EQ(r->need[BRELLAN_RES_PKT_CMD], 12u);
  EXPECT_EQ(e_.res_avail[BRELLAN_RES_PKT_CMD], 462u - 12);
  EXPECT_EQ(e_.res_avail[BRELLAN_RES_NAND_BUSY], 31u);  // held until completion
  r->res_state = BRELLAN_RES_ISSUED;
  brellan_res_complete(&e_, r);
  brellan_res_complete(&e_, r);  // a second completion returns nothing more
  ExpectAllResourcesBack();
  brellan_free_request(r);
}

TEST_F(FlushTest, AppendThatFillsAPageSealsAndIssuesItsRecordAtOnce) {
  brellan_request *r = ChargedAppend(kPageBytes);
  ASSERT_EQ(brellan_flush_advance(&e_, &e_.append_pos, r, kPageBytes), 0);
  // One call opened, sealed and issued the record. The position stands at the end of page 0, but
  // no record for page 1 exists until the next append brings data for it.
  EXPECT_EQ(e_.flush_open, 1u);
  EXPECT_EQ(e_.flush_sealed, 1u);
  EXPECT_EQ(e_.flush_issued, 1u);
  EXPECT_EQ(e_.append_pos.pos, kPageBytes);
  const brellan_flush_record &rec = e_.flush[0];
  EXPECT_EQ(rec.eb, 2);
  EXPECT_EQ(rec.page, 0);
  EXPECT_EQ(rec.bank, 0);
  EXPECT_EQ(rec.seq, 1u);
  EXPECT_EQ(rec.cmd_seq, 1u);
  EXPECT_EQ(rec.charged[BRELLAN_RES_FLUSH_PAGES], 1u);
  EXPECT_EQ(rec.charged[BRELLAN_RES_BANK_CMD + 0], 2u);
  EXPECT_EQ(rec.charged[BRELLAN_RES_BANK_PARAM + 0], 8u);  // the one-plane program with its triple
  EXPECT_EQ(rec.charged[BRELLAN_RES_PKT_CMD], 2u);
  // A full page needs no padding, so the flush trigger is the sole ring entry.
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].first, 55u);
  EXPECT_EQ(ring[0].second, 0xD0Cu);
  // The next append opens a new record on the next page and bank.
  brellan_request *s = ChargedAppend(100);
  ASSERT_EQ(brellan_flush_advance(&e_, &e_.append_pos, s, 100), 0);
  EXPECT_EQ(e_.flush_open, 2u);
  EXPECT_EQ(e_.flush_sealed, 1u);
  EXPECT_EQ(e_.flush[1].page, 1);
  EXPECT_EQ(e_.flush[1].bank, 1);
  EXPECT_EQ(e_.flush_deadline, s->issue_time + 100000);
  Settle(r);
  Settle(s);
  // Bank 0 reports its command before the flush: still pending.
  brellan_flush_bank_complete(&e_, 0, 0);
  EXPECT_FALSE(e_.flush[0].done);
  EXPECT_EQ(e_.flush_done, 0u);
  // The record carries command number 1. The report of 0 fell short of it; this one reaches it,
  // and the record is done and its share given back.
  brellan_flush_bank_complete(&e_, 0, 1);
  EXPECT_EQ(e_.flush_done, 1u);
  EXPECT_TRUE(e_.flush[0].put);
  // The open record still holds its resources until padded and done.
  brellan_flush_record_pad_page(&e_, nullptr);
  CompleteRecords();
  EXPECT_TRUE(brellan_flush_idle(&e_));
  ExpectAllResourcesBack();
}

TEST_F(FlushTest, AppendSpanningPagesSealsEachFullPage) {
  brellan_request *r = ChargedAppend(3 * kPageBytes + 512);
  ASSERT_EQ(brellan_flush_advance(&e_, &e_.append_pos, r, 3 * kPageBytes + 512), 0);
  EXPECT_EQ(e_.flush_issued, 3u);
  // Pages 0, 1 and 2 are full and were flushed on banks 0, 1 and 2. The last 512 bytes opened a
  // fourth record on page 3, whose bank has no command yet.
  EXPECT_EQ(e_.flush_open, 4u);
  EXPECT_EQ(e_.append_pos.pos, 3 * kPageBytes + 512);
  EXPECT_EQ(e_.hw.cmd_seq[0], 1u);
  EXPECT_EQ(e_.hw.cmd_seq[1], 1u);
  EXPECT_EQ(e_.hw.cmd_seq[2], 1u);
  EXPECT_EQ(e_.hw.cmd_seq[3], 0u);
  Settle(r);
  // The fourth record is still open and holds resources. Padding seals and issues it, and without
  // that CompleteRecords would not reach it.
  brellan_flush_record_pad_page(&e_, nullptr);
  CompleteRecords();
  EXPECT_TRUE(brellan_flush_idle(&e_));
  ExpectAllResourcesBack();
}

TEST_F(FlushTest, DeadlinesFollowTheClockAndUrgency) {
  struct Case {
    const char *what;
    uint32_t urgency;
    bool powercut;
    uint64_t advance_us;
    bool pad_wanted;
  } cases[] = {
      {"normal, before", 1, false, 1000, false},
      {"normal, after", 1, false, 2500, true},
      {"relaxed, before", 0, false, 90000, false},
      {"relaxed, after", 0, false, 100001, true},
      {"relaxed, clock moved on", 0, false, 300000, true},
      {"immediate", 2, false, 0, true},
      {"power-cut flush, relaxed", 0, true, 200000, false},
      {"power-cut flush, immediate", 2, true, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    e_.geo.powercut_flush = c.powercut;
    // Clears the pad request left by the previous case, which would otherwise make a "before" case
    // look expired.
    flags_ = 0;
    // An untracked append leaves the page partly filled.
    brellan_request *r = ChargedAppend(4096, 1, false);
    ASSERT_EQ(brellan_flush_advance(&e_, &e_.append_pos, r, 4096), 0);
    if (c.powercut) {
      EXPECT_EQ(e_.flush_deadline, 0u);
    }
    uint64_t now = norwyn_getmicrotime();
    // A tracked append of no bytes. It adds nothing to the page and brings just the urgency and
    // the start time from which the deadline is counted.
    brellan_request *t = ChargedAppend(0, c.urgency);
    t->issue_time = now;
    if (!(c.powercut && c.urgency == 0)) brellan_flush_arm_deadline(&e_, t);
    if (c.powercut && c.urgency == 0) {
      EXPECT_EQ(brellan_flush_timeout(&e_, now), 1000000u);  // nothing armed: the page waits
    }
    // The driver clock has tick resolution: the small steps are given as
    // the time of the check; the large one moves the platform clock.
    uint64_t at = now + c.advance_us;
    if (c.advance_us >= 300000) {
      platform_clock_advance(c.advance_us);
      at = norwyn_getmicrotime();
      EXPECT_GE(at, now + c.advance_us);
    }
    uint64_t left = brellan_flush_timeout(&e_, at);
    EXPECT_EQ(brellan_flag_test(&e_, BRELLAN_PF_FLUSH_PAD_WANTED), c.pad_wanted);
    if (!c.pad_wanted && !c.powercut) {
      EXPECT_LE(left, c.urgency == 1 ? 2000u : 100000u);
    }
    // Pad the page, which seals and issues its record.
    ring.clear();
    brellan_flush_record_pad_page(&e_, t);
    EXPECT_FALSE(brellan_flush_has_open(&e_));
    // The append wrote 4096 of the page's 16384 bytes, which leaves 12288 to pad.
    ASSERT_EQ(ring.size(), 2u);  // one padding entry for 12,288 bytes, then the flush trigger
    EXPECT_EQ(ring[0].first, (512u << 18) | 0x10000001u | 24u);
    EXPECT_EQ(ring[0].second, 0x300u);
    EXPECT_EQ(ring[1].first, 55u);
    EXPECT_EQ(ring[1].second, 0xD0Cu);
    Settle(r);
    Settle(t);
    CompleteRecords();
    EXPECT_TRUE(brellan_flush_idle(&e_));
    ExpectAllResourcesBack();
    // Next case starts on a fresh page.
    EXPECT_EQ(e_.append_pos.pos % kPageBytes, 0u);
  }
}

TEST_F(FlushTest, PaddingEntries) {
  struct Case {
    uint32_t pad;
    std::vector<uint32_t> want;
  } cases[] = {
      {8, {(1u << 18) | 0x10000009u}},
      {4095 - 7, {((4088u / 8) << 18) | 0x10000009u}},
      {4096, {(512u << 18) | 0x10000001u | 8u}},
      {12288, {(512u << 18) | 0x10000001u | 24u}},
      {12288 + 800, {(512u << 18) | 0x10000001u | 24u, (100u << 18) | 0x10000009u}},
  };
  for (const Case &c : cases) {
    uint32_t out[2] = {};
    uint32_t n = brellan_flush_pad_entries(c.pad, 8, out);
    ASSERT_EQ(n, c.want.size()) << c.pad;
    for (uint32_t i = 0; i < n; i++) EXPECT_EQ(out[i], c.want[i]) << c.pad << " entry " << i;
  }
}

TEST_F(FlushTest, PaddingBeyondTheRecordsBudgetFailsTheChannel) {
  // A record opened without an append to take resources from holds none.
  ASSERT_EQ(brellan_flush_advance(&e_, &e_.append_pos, nullptr, 512), 0);
  brellan_flush_record_pad_page(&e_, nullptr);
  EXPECT_EQ(LogCount("Flush record used too many resources 2 of type packetizer command used, 0 max"), 1u);
  // The padding needed 2 packetizer commands while the record had been given 0. Going over a
  // record's budget is treated as a channel failure, yet the record is still issued, so it can be
  // completed below.
  EXPECT_EQ(channel_failures, 1);
  CompleteRecords();
  ExpectAllResourcesBack();
}

TEST_F(FlushTest, FullRingIsNeverOverwritten) {
  // 127 records in use fill the ring (one slot always stays free).
  for (uint32_t i = 0; i < BRELLAN_FLUSH_RECORDS - 1; i++)
    ASSERT_EQ(brellan_flush_record_open(&e_, nullptr, brellan_addr_make(3, i % 64)), 0) << i;
  // Slot 0 holds the oldest record still in use. Comparing its bytes after the refused open shows
  // that a full ring returns -28 and does not wrap over live entries.
  brellan_flush_record saved = e_.flush[0];
  uint32_t open = e_.flush_open;
  EXPECT_EQ(brellan_flush_record_open(&e_, nullptr, brellan_addr_make(4, 0)), -28);
  EXPECT_EQ(LogCount("out of flush records."), 1u);
  EXPECT_EQ(LogCount("qorinf Available resources: "), 30u);
  EXPECT_EQ(LogCount("qorinf Max resources: "), 30u);
  EXPECT_EQ(e_.flush_open, open);
  EXPECT_EQ(std::memcmp(&saved, &e_.flush[0], sizeof(saved)), 0);
  EXPECT_FALSE(brellan_flush_idle(&e_));
  EXPECT_EQ(brellan_flush_record_open(&e_, nullptr, brellan_addr_make(0xFFFF, 0)), -28);
  // Let them go again.
  e_.flush_sealed = e_.flush_open;
  // The sealed counter was moved up by hand, which stands in for padding 127 pages. Issuing then
  // gives the records their command numbers, so completion can find them.
  brellan_flush_issue_sealed(&e_);
  CompleteRecords();
  EXPECT_TRUE(brellan_flush_idle(&e_));
}

TEST_F(FlushTest, RecordAlreadyPutIsNotCountedBackTwice) {
  brellan_request *r = ChargedAppend(kPageBytes);
  ASSERT_EQ(brellan_flush_advance(&e_, &e_.append_pos, r, kPageBytes), 0);
  Settle(r);
  e_.flush[0].put = 1;  // inconsistent state: already given back
  // Read after Settle, which itself returns resources. Any further change would come from the
  // completion under test.
  uint32_t returned = e_.res_returned[BRELLAN_RES_FLUSH_PAGES];
  brellan_flush_bank_complete(&e_, 0, 1);
  EXPECT_EQ(LogCount("flush record already put!"), 1u);
  EXPECT_EQ(e_.res_returned[BRELLAN_RES_FLUSH_PAGES], returned);
  // The record still retires, so a bad `put` mark does not block the ring behind it.
  EXPECT_EQ(e_.flush_done, 1u);
  // Put the record's share back by hand so the books close.
  for (uint32_t i = 0; i < BRELLAN_RES_COUNT; i++) e_.res_returned[i] += e_.flush[0].charged[i];
  ExpectAllResourcesBack();
}

TEST_F(FlushTest, FailedFlushFailsTheTrackedPageProgramsItCovers) {
  brellan_request *pp = brellan_alloc_request(&e_, 0)->request;
  pp->type = BRELLAN_REQ_PAGE_PROGRAM;
  pp->flags |= REQ_FLUSH_TRACKED | REQ_ISSUED;
  brellan_request *other = brellan_alloc_request(&e_, 0)->request;
  other->type = BRELLAN_REQ_PAGE_PROGRAM;
  other->flags |= REQ_ISSUED;  // not flush-tracked
  brellan_request *r = ChargedAppend(kPageBytes);
  // Taken before and after the advance, the two sequence values bracket the record that the append
  // fills, which is how the page program is tied to that flush.
  pp->flush_seq_first = e_.flush_seq;
  ASSERT_EQ(brellan_flush_advance(&e_, &e_.append_pos, r, kPageBytes), 0);
  pp->flush_seq_last = e_.flush_seq;
  Settle(r);
  // The failure is spread by searching the ordered ring, so both requests are placed there.
  // `other` differs in lacking REQ_FLUSH_TRACKED and must keep status 0.
  e_.ord_ring[e_.ord_head++] = pp;
  e_.ord_ring[e_.ord_head++] = other;
  static int failed_calls;
  failed_calls = 0;
  e_.hooks.flush_failed = [](void *, brellan_flush_record *) { failed_calls++; };
  e_.flush[0].has_failures = 1;
  e_.flush[0].fail_mask[3] = 0x10;
  brellan_flush_bank_complete(&e_, 0, 1);
  EXPECT_EQ(pp->status, -5);
  EXPECT_TRUE(pp->flags & REQ_FAILED);
  EXPECT_EQ(pp->fail_mask[3], 0x10);
  EXPECT_EQ(other->status, 0);
  EXPECT_EQ(failed_calls, 1);
  EXPECT_TRUE(brellan_flag_test(&e_, BRELLAN_PF_REPLAY_DEFERRED));
  // The two requests were put in the ring by hand and are freed here. Left in place, the
  // teardown's CompleteAll would meet freed requests.
  e_.ord_head = e_.ord_tail = 0;
  e_.ord_ring[0] = e_.ord_ring[1] = nullptr;
  brellan_free_request(pp);
  brellan_free_request(other);
  ExpectAllResourcesBack();
}

TEST_F(FlushTest, AppendPointRoundTrip) {
  brellan_append_point ap;
  brellan_get_append_point(&e_, &ap);
  // 0xFFFF means no append point has been set. SetUp placed append_pos at EB 2, which does not
  // count as setting it.
  EXPECT_EQ(ap.eb, 0xFFFF);
  brellan_set_append_point(&e_, brellan_addr_make(9, 0x4000));
  brellan_get_append_point(&e_, &ap);
  EXPECT_EQ(ap.eb, 9);
  EXPECT_EQ(ap.offset, 0x4000u);
}

}  // namespace
