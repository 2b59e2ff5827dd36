// Queues, submission, hold and release, the picker table, fairness,
// merging, read-behind-write and the failure sweep.
#include <thread>

#include "pipeline_fixture.h"

namespace {

// Drives the request dispatcher by hand and judges it mainly by the order in which requests reach
// `issued`. A typical test builds requests with the helpers, puts them in the engine's queues
// through Queue() or a hold and release, and then runs brellan_dispatch_pipeline, so what the
// picker can choose from is known. Issued requests stay in flight until CompleteAll, which also
// runs the callbacks. Those callbacks capture nothing, so they report through static variables
// that the test body resets. The teardown then checks that the resource charges came back.
class DispatchTest : public Pipe {
 public:
  void SetUp() override {
    Pipe::SetUp();
    use_new_io_sched = 0;
    Up();
    // Room for long runs of reads.
    e_.res_max[BRELLAN_RES_NAND_BUSY] = e_.res_avail[BRELLAN_RES_NAND_BUSY] = 1000;
    brellan_set_append_point(&e_, brellan_addr_make(2, 0));
  }
  void TearDown() override {
    // Requests hold part of their charge until they complete, so everything in flight is finished
    // before the resource check, and the engine is taken down last.
    CompleteAll();
    ExpectAllResourcesBack();
    Pipe::TearDown();
  }

  // Ordered work without data. The flags choose its place: none for the host's ordered queue,
  // REQ_GROOMER for the groomer's, REQ_FRONT to go ahead of work already queued.
  brellan_request *Barrier(uint64_t flags = 0) {
    brellan_request *r = brellan_alloc_request(&e_, 0)->request;
    r->type = BRELLAN_REQ_BARRIER;
    r->flags |= flags;
    return r;
  }
  brellan_request *ZeroRead() { return NewRequest(BRELLAN_REQ_READ, BRELLAN_DATA_ZEROS, 0, 8); }
  // Neighbouring indexes make contiguous packets: the address moves on by the 520-byte span and
  // packet_seq by one. Index 2 is at offset 1040 with sequence 1002, directly after index 1 at 520
  // with 1001. The length counts the 512 payload bytes, not the span.
  brellan_request *PacketRead(uint16_t eb, uint32_t index) {
    brellan_request *r = NewRequest(BRELLAN_REQ_READ, BRELLAN_DATA_PACKETS, brellan_addr_make(eb, index * 520), 512);
    r->packet_size = 512;
    r->packet_span = 520;
    r->packet_count = 1;
    r->packet_seq = 1000 + index;
    return r;
  }
  // Validates and queues without dispatching.
  void Queue(brellan_request *head) {
    // A failed ASSERT leaves this helper but not the calling test, so a chain that does not
    // validate is never enqueued while the test runs on with it missing.
    ASSERT_EQ(brellan_validate_chain(head), 0);
    brellan_enqueue_chain(&e_, head);
  }
  // Gives the position in issue order, or -1 for a request that was not issued, which no expected
  // position can match.
  int IndexOf(brellan_request *r) {
    for (size_t i = 0; i < issued.size(); i++)
      if (issued[i].request == r) return int(i);
    return -1;
  }
  // Walks the circular list from its sentinel until it meets the sentinel again, so an empty queue
  // gives an empty vector. It takes no lock and suits tests where no other thread touches the
  // queue.
  std::vector<brellan_request *> QueueOrder(brellan_queue *q) {
    std::vector<brellan_request *> v;
    for (brellan_link *l = q->list.next; l != &q->list; l = l->next)
      v.push_back(brellan_container_of(l, brellan_request, link));
    return v;
  }
};

TEST(PickerTable, MatchesTheFourQuarters) {
  enum { N = BRELLAN_PICK_NONE, GO = BRELLAN_PICK_GO, GR = BRELLAN_PICK_GR, HO = BRELLAN_PICK_HO, HR = BRELLAN_PICK_HR };
  // The low four bits of the index say which queues have work: 1 for GO, 2 for GR, 4 for HO, 8 for
  // HR. Bit 16 ranks ordered work above reads, and bit 32 ranks the groomer above the host. Index
  // 45 is 32 + 8 + 4 + 1: third quarter, GR empty, so the next in rank, GO, is picked.
  const uint8_t want[64] = {
      N, GO, GR, GR, HO, HO, HO, HO, HR, HR, HR, HR, HR, HR, HR, HR,  // HR, HO, GR, GO
      N, GO, GR, GO, HO, HO, HO, HO, HR, HR, HR, HR, HO, HO, HO, HO,  // HO, HR, GO, GR
      N, GO, GR, GR, HO, GO, GR, GR, HR, GO, GR, GR, HR, GO, GR, GR,  // GR, GO, HR, HO
      N, GO, GR, GO, HO, GO, GR, GO, HR, GO, GR, GO, HO, GO, GR, GO,  // GO, GR, HO, HR
  };
  for (int i = 0; i < 64; i++) EXPECT_EQ(brellan_picker_table[i], want[i]) << "index " << i;
}

TEST_F(DispatchTest, HostOrderedWorkGetsItsTurnAfter51ReadPicks) {
  // Holding lets all 61 requests reach the queues together. Submitted one at a time, the reads
  // could be issued before the ordered request arrived, and there would be no competition to
  // measure.
  brellan_hold_requests(&e_);
  for (int i = 0; i < 60; i++) brellan_submit_or_hold_request(ZeroRead());
  brellan_request *write = Barrier();
  brellan_submit_or_hold_request(write);
  brellan_release_held_requests(&e_);
  brellan_dispatch_pipeline(&e_, 1, nullptr);
  ASSERT_EQ(issued.size(), 61u);
  // Positions 0 to 50 are the 51 reads that win first; the ordered request follows, and the last 9
  // reads come after it.
  EXPECT_EQ(IndexOf(write), 51);
  EXPECT_EQ(e_.dstats.zero_reads, 60u);
  // After the ordered pick the reads win again and FAVOUR_ORDERED clears.
  EXPECT_FALSE(brellan_flag_test(&e_, BRELLAN_PF_FAVOUR_ORDERED));
}

TEST_F(DispatchTest, GroomerOrderedWorkBesideHostReadsWaitsWhileTheGroomerIsNotOwed) {
  brellan_hold_requests(&e_);
  for (int i = 0; i < 60; i++) brellan_submit_or_hold_request(ZeroRead());
  brellan_request *g = Barrier(REQ_GROOMER);
  brellan_submit_or_hold_request(g);
  brellan_release_held_requests(&e_);
  brellan_dispatch_pipeline(&e_, 1, nullptr);
  ASSERT_EQ(issued.size(), 61u);
  // Last of 61. Ordered groomer work gains nothing from the ordered turn, because both host
  // quarters of the picker table rank HR above GO: index 9 and index 25 each give HR. It has to
  // wait until the reads run out.
  EXPECT_EQ(IndexOf(g), 60);
}

TEST_F(DispatchTest, LoneGroomerWorkIsDeferredFourTimesWhileWorkIsInFlight) {
  balance = -1;  // a groomer exists but is not owed
  brellan_request *busy = Barrier();
  Queue(busy);
  brellan_dispatch_pipeline(&e_, 1, nullptr);
  ASSERT_EQ(issued.size(), 1u);  // in the ordered ring now
  brellan_request *g = Barrier(REQ_GROOMER);
  Queue(g);
  // `busy` is not completed inside the loop, so each run meets the same work in flight and adds
  // one to groomer_defer. The fifth run stops deferring, issues the request and sets the counter
  // back to 0.
  for (int run = 1; run <= 4; run++) {
    brellan_dispatch_pipeline(&e_, 1, nullptr);
    EXPECT_EQ(issued.size(), 1u) << "run " << run;
    EXPECT_EQ(e_.groomer_defer, uint32_t(run));
  }
  brellan_dispatch_pipeline(&e_, 1, nullptr);
  ASSERT_EQ(issued.size(), 2u);
  EXPECT_EQ(issued[1].request, g);
  EXPECT_EQ(e_.groomer_defer, 0u);
}

TEST_F(DispatchTest, OwedGroomerIsServedFirstAndHostQueuesAreNotLookedAt) {
  balance = 5;
  static uint32_t seen_favoured;
  // 99 stands for "not charged yet". The hook stores just the first value it sees, so charges for
  // later picks in the same run cannot overwrite the one under test.
  seen_favoured = 99;
  e_.hooks.groomer_charge = [](void *, brellan_request *, int favoured) {
    if (seen_favoured == 99) seen_favoured = uint32_t(favoured);
  };
  brellan_request *host = PacketRead(2, 0);
  brellan_request *g = Barrier(REQ_GROOMER);
  brellan_hold_requests(&e_);
  brellan_submit_or_hold_request(host);
  brellan_submit_or_hold_request(g);
  brellan_release_held_requests(&e_);
  brellan_dispatch_pipeline(&e_, 1, nullptr);
  ASSERT_GE(issued.size(), 1u);
  // 33 is 32 for the favoured groomer plus 1 for GO. The waiting host read would have added 8, so
  // its absence from the mask shows that the host queues were skipped.
  EXPECT_EQ(issued[0].request, g);  // mask 33: GO
  EXPECT_EQ(seen_favoured, 1u);
}

TEST_F(DispatchTest, HostOrderedPickerTakesTheOlderOrderedRequest) {
  brellan_request *g = Barrier(REQ_GROOMER);
  brellan_request *h = Barrier();
  Queue(g);  // older
  Queue(h);
  // Index 5 is GO (1) plus HO (4) in the first quarter. The table answers HO, yet the groomer's
  // request is issued first: between the two ordered queues age decides, not the owner.
  brellan_dispatch_pipeline(&e_, 1, nullptr);  // index 5: HO
  ASSERT_EQ(issued.size(), 2u);
  EXPECT_EQ(issued[0].request, g);
  EXPECT_EQ(issued[1].request, h);
}

TEST_F(DispatchTest, ContiguousPacketReadsMergeUpTo32FollowOns) {
  std::vector<brellan_request *> reads;
  brellan_hold_requests(&e_);
  for (uint32_t i = 0; i < 40; i++) {
    reads.push_back(PacketRead(3, i));
    brellan_submit_or_hold_request(reads.back());
  }
  brellan_release_held_requests(&e_);
  // Reads 0 to 31 start on page 0 and the later ones on page 1, since 32 * 520 = 16640 is past the
  // 16 KiB page. A search that began at bank 1 could therefore pick read 32 first.
  e_.last_bank = 3;  // the search starts at bank 0
  brellan_dispatch_pipeline(&e_, 1, nullptr);
  ASSERT_EQ(issued.size(), 40u);
  // The first pick carries 32 follow-on reads in order.
  for (uint32_t i = 0; i <= 32; i++) EXPECT_EQ(issued[i].request, reads[i]) << i;
  // The two picks themselves are not counted as merged: 1 + 32 in the first run and 1 + 6 in the
  // second make up the 40 reads.
  EXPECT_EQ(e_.dstats.merged, 32u + 6u);  // the second run merges the rest
}

TEST_F(DispatchTest, ReadsWithExcludedFlagsAreNotMerged) {
  brellan_request *a = PacketRead(3, 0);
  brellan_request *b = PacketRead(3, 1);
  // The two reads are adjacent in address and packet_seq, like those of the merge test, so the
  // scan flag and its result area are what keep them apart.
  b->flags |= REQ_SCAN;
  b->result_area = Buffer(3856);
  brellan_hold_requests(&e_);
  brellan_submit_or_hold_request(a);
  brellan_submit_or_hold_request(b);
  brellan_release_held_requests(&e_);
  brellan_dispatch_pipeline(&e_, 1, nullptr);
  EXPECT_EQ(issued.size(), 2u);
  EXPECT_EQ(e_.dstats.merged, 0u);
}

TEST_F(DispatchTest, HeldRequestsNeedEveryReleaseAndKeepTheirOrder) {
  // Holds nest. Two holds need two releases, and the first release must leave all three requests
  // in hold_q.
  brellan_hold_requests(&e_);
  brellan_hold_requests(&e_);
  brellan_request *r[3] = {Barrier(), Barrier(), Barrier()};
  for (brellan_request *x : r) EXPECT_EQ(brellan_submit_or_hold_request(x), 0);
  EXPECT_EQ(e_.hold_q.count, 3u);
  // Held requests are not counted as pending work. The count rises when the last release moves
  // them to their real queues.
  EXPECT_EQ(brellan_engine_pending(&e_), 0u);
  brellan_release_held_requests(&e_);
  EXPECT_EQ(e_.hold_q.count, 3u);
  // Sampled after the first release, so that the rise in wakes can come from the last one alone.
  int before = wakes;
  brellan_release_held_requests(&e_);
  EXPECT_EQ(e_.hold_q.count, 0u);
  EXPECT_EQ(brellan_engine_pending(&e_), 3u);
  EXPECT_GT(wakes, before);
  EXPECT_TRUE(brellan_flag_test(&e_, BRELLAN_PF_WORK_QUEUED));
  brellan_release_held_requests(&e_);  // nothing held: no change
  brellan_dispatch_pipeline(&e_, 1, nullptr);
  ASSERT_EQ(issued.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(issued[i].request, r[i]);
  EXPECT_LT(r[0]->order_seq, r[1]->order_seq);
}

TEST_F(DispatchTest, FrontRequestGoesBehindTheChainBeingIssued) {
  brellan_request *head = nullptr;
  brellan_request *a = brellan_alloc_chained_request(&e_, 0, &head);
  brellan_request *n1 = brellan_alloc_chained_request(&e_, 0, &head);
  brellan_request *n2 = brellan_alloc_chained_request(&e_, 0, &head);
  a->type = BRELLAN_REQ_APPEND;
  a->data_kind = BRELLAN_DATA_ZEROS;
  a->length = 4096;
  n1->type = n2->type = BRELLAN_REQ_NOOP;
  a->flags |= REQ_SPAN_CHAIN;
  brellan_request *other = Barrier();
  Queue(other);
  Queue(a);
  // The chain's head has been picked; its members are at the front.
  norwyn_spin_lock_irqsave(&e_.queue_lock);
  // Queueing left the order other, a, n1, n2. Moving `other` to the back and taking `a` out gives
  // n1, n2, other, which is the state while the chain's head is being issued.
  brellan_queue_remove(&e_.host_ordered, other);
  brellan_queue_append(&e_.host_ordered, other);
  brellan_queue_remove(&e_.host_ordered, a);
  norwyn_spin_unlock_irqrestore(&e_.queue_lock);
  // Queue(a) had counted the head as pending. It left the queue by hand, so the count has to be
  // lowered by hand too.
  brellan_engine_pending_add(&e_, -1);
  e_.chain_in_progress = 1;
  brellan_request *front = Barrier(REQ_FRONT);
  Queue(front);
  // A front request passes `other` but must not come between a chain's head and its members, so it
  // lands after n1 and n2.
  std::vector<brellan_request *> want = {n1, n2, front, other};
  EXPECT_EQ(QueueOrder(&e_.host_ordered), want);
  // Without a chain in progress a front request goes first.
  e_.chain_in_progress = 0;
  brellan_request *front2 = Barrier(REQ_FRONT);
  Queue(front2);
  EXPECT_EQ(QueueOrder(&e_.host_ordered).front(), front2);
  // Put the head back in the ordered ring so that completion finds it.
  a->flags |= REQ_ISSUED;
  a->res_state = BRELLAN_RES_CHARGED;
  brellan_res_charge(&e_, a);
  e_.ord_ring[e_.ord_head] = a;
  e_.ord_head = (e_.ord_head + 1) % e_.ord_slots;
  // Issues what is still queued, so that the teardown can complete it together with the head
  // placed in the ring above.
  brellan_dispatch_pipeline(&e_, 1, nullptr);
}

TEST_F(DispatchTest, ChainMembersOfReadsQueueOnTheirOwnBanks) {
  brellan_request *head = nullptr;
  brellan_request *r0 = brellan_alloc_chained_request(&e_, 0, &head);
  brellan_request *r1 = brellan_alloc_chained_request(&e_, 0, &head);
  for (auto [r, page] : {std::pair{r0, 1u}, std::pair{r1, 2u}}) {
    r->type = BRELLAN_REQ_READ;
    r->data_kind = BRELLAN_DATA_RAW;
    // One chain, two banks: page 1 belongs to bank 1 and page 2 to bank 2. Each member is queued
    // and counted on its own, so the two reads do not wait in one queue behind the chain's head.
    r->addr = brellan_addr_make(3, page * kPageBytes);
    r->length = 4096;
    EXPECT_EQ(kqor_sgl_alloc_nvec(reinterpret_cast<kqor_pci_dev *>(dev_), -1, &r->sgl, 4), 0);
    EXPECT_EQ(kqor_sgl_map_bytes(r->sgl, Buffer(4096), 4096), 0);
  }
  Queue(head);
  EXPECT_EQ(e_.host_read[1].count, 1u);
  EXPECT_EQ(e_.host_read[2].count, 1u);
  EXPECT_EQ(brellan_engine_pending(&e_), 2u);
  brellan_dispatch_pipeline(&e_, 1, nullptr);
  EXPECT_EQ(issued.size(), 2u);
  // The scatter lists belong to the test and hang on the requests, so the requests are finished
  // before the lists are destroyed.
  CompleteAll();
  kqor_sgl_destroy(r0->sgl);
  kqor_sgl_destroy(r1->sgl);
}

TEST_F(DispatchTest, ValidationErrorStillCompletesThroughTheFailQueue) {
  static int calls;
  static int32_t status;
  calls = 0;
  brellan_request *r = NewRequest(BRELLAN_REQ_ERASE, 0, brellan_addr_make(40, 0), 0, 0);
  r->callback = [](brellan_request *head, brellan_link *, uint64_t) {
    calls++;
    status = head->chain_status;
  };
  // The error is reported twice, as the return value and later through the callback. A submitter
  // must not release its state on the return value alone, because the callback still comes.
  EXPECT_EQ(norwyn_make_request(r), -22);
  EXPECT_TRUE(issued.empty());
  CompleteAll();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(status, -22);
}

TEST_F(DispatchTest, ReadOfDataInTheOpenFlushRecordWaitsForItsFlush) {
  // An append left page 0 of EB 2 partly written.
  brellan_request *w = brellan_alloc_request(&e_, 0)->request;
  w->type = BRELLAN_REQ_APPEND;
  w->data_kind = BRELLAN_DATA_ZEROS;
  // The cost is worked out before the charge, since the charge takes what the cost wrote into the
  // request. The flush record then gets its share from that charge, and the settle step returns
  // the rest.
  brellan_append_cost(&e_, w, 4096);
  ASSERT_EQ(brellan_res_charge(&e_, w), 1);
  e_.append_pos = {2, 0};
  ASSERT_EQ(brellan_flush_advance(&e_, &e_.append_pos, w, 4096), 0);
  brellan_res_settle_issue(&e_, w);
  brellan_free_request(w);

  brellan_request *r = NewRequest(BRELLAN_REQ_READ, BRELLAN_DATA_RAW, brellan_addr_make(2, 0), 4096);
  EXPECT_EQ(norwyn_make_request(r), 0);
  // The run parked the read, padded the page and issued its record, which
  // released the read back to its queue.
  EXPECT_TRUE(issued.empty());
  // The read raised its own urgency to 2, the immediate level, so the partly written page was
  // padded in the same run and not left until its deadline.
  EXPECT_EQ(r->flush_urgency, 2u);
  EXPECT_EQ(e_.flush_issued, 1u);
  EXPECT_EQ(e_.flush_q.count, 0u);
  EXPECT_EQ(e_.host_read[0].count, 1u);
  brellan_dispatch_pipeline(&e_, 1, nullptr);
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0].request, r);
  // A read elsewhere is not held.
  brellan_request *s = NewRequest(BRELLAN_REQ_READ, BRELLAN_DATA_RAW, brellan_addr_make(3, 0), 4096);
  norwyn_make_request(s);
  EXPECT_EQ(issued.size(), 2u);
  // Completes the flush on bank 0 so that the record's share of the charge is back before the
  // teardown counts.
  brellan_flush_bank_complete(&e_, 0, e_.hw.cmd_seq[0]);
  EXPECT_TRUE(brellan_flush_idle(&e_));
}

TEST_F(DispatchTest, BadChannelFailsEveryQueueAndRing) {
  static int failed;
  failed = 0;
  auto cb = [](brellan_request *head, brellan_link *, uint64_t) {
    if (head->chain_status == -5) failed++;
  };
  // issued: one ordered, one read
  brellan_request *o = Barrier();
  o->callback = cb;
  brellan_request *rd = PacketRead(3, 0);
  rd->callback = cb;
  Queue(o);
  Queue(rd);
  brellan_dispatch_pipeline(&e_, 1, nullptr);
  ASSERT_EQ(issued.size(), 2u);
  // queued: ordered, groomer ordered, read, groomer read, zero, flush, retry, hold
  std::vector<brellan_request *> queued = {Barrier(), Barrier(REQ_GROOMER), PacketRead(3, 5), ZeroRead()};
  brellan_request *gr = PacketRead(3, 9);
  gr->flags |= REQ_GROOMER;
  queued.push_back(gr);
  for (brellan_request *q : queued) {
    q->callback = cb;
    Queue(q);
  }
  brellan_request *fq = PacketRead(4, 0), *rr = PacketRead(4, 1), *held = Barrier();
  for (brellan_request *q : {fq, rr, held}) {
    // These three go into their queues directly, so the validation that Queue() would do is done
    // here.
    q->callback = cb;
    ASSERT_EQ(brellan_validate_chain(q), 0);
  }
  brellan_queue_append(&e_.flush_q, fq);
  brellan_queue_append(&e_.rr_q, rr);
  brellan_queue_append(&e_.hold_q, held);
  SetBad();
  uint64_t timeout = 0;
  brellan_dispatch_pipeline(&e_, 0, &timeout);
  EXPECT_EQ(timeout, 1000000u);
  EXPECT_EQ(LogCount("failed 10 requests from bad state"), 1u);
  // 2 issued, 5 queued through Queue() and 3 placed by hand. The sweep only moves them to the fail
  // queue; the callbacks run in CompleteAll, which is why `failed` is checked after it.
  EXPECT_EQ(e_.fail_q.count, 10u);
  EXPECT_EQ(brellan_engine_pending(&e_), 0u);
  EXPECT_EQ(e_.read_head, e_.read_tail);
  EXPECT_EQ(e_.ord_head, e_.ord_tail);
  for (uint32_t b = 0; b < 8; b++) EXPECT_EQ(e_.bank_reads[b], 0u);
  EXPECT_TRUE(brellan_flag_test(&e_, BRELLAN_PF_COMPLETIONS_PENDING));
  CompleteAll();
  EXPECT_EQ(failed, 10);
}

// Marked TSAN: submitters race the worker's dispatcher; nothing is lost.
TEST_F(DispatchTest, ConcurrentSubmittersAndWorker) {
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  static std::atomic<int> *done_p;
  done_p = &done;
  // The issue function completes at once: collected by the "worker".
  std::thread worker([&] {
    while (!stop) {
      brellan_dispatch_pipeline(&e_, 1, nullptr);
      // norwyn_make_request also dispatches on the submitter's thread, so requests can be issued
      // while the worker collects. The issue lock keeps the two apart.
      norwyn_spin_lock_irqsave(&e_.issue_lock);
      CompleteAll();
      norwyn_spin_unlock_irqrestore(&e_.issue_lock);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        norwyn_ioctx *c = brellan_alloc_request(&e_, BRELLAN_ALLOC_WAIT);
        brellan_request *r = c->request;
        r->type = BRELLAN_REQ_BARRIER;
        r->callback = [](brellan_request *, brellan_link *, uint64_t) { (*done_p)++; };
        norwyn_make_request(r);
      }
    });
  for (auto &t : ts) t.join();
  while (done < 800) std::this_thread::yield();
  // The worker is the one that completes requests, so it may stop only after all 4 * 200 = 800
  // callbacks have run. Stopped sooner, it could leave the wait above spinning forever.
  stop = true;
  worker.join();
  EXPECT_EQ(done, 800);
}

}  // namespace
