// Request pool, request record, chains and completion order.
#include <thread>

#include "pipeline_fixture.h"

namespace {

using PoolTest = Pipe;

TEST_F(PoolTest, FillAllocateFreeAndStatisticsReturnToZero) {
  Up();
  brellan_pool_stats st;
  brellan_pool_get_stats(&e_, &st);
  EXPECT_EQ(st.requests_total, 64u);
  EXPECT_EQ(st.ioctxs_total, 64u);
  // Each request takes 2048 bytes and each context 408, so 64 of both come to 157,184 bytes above
  // the baseline from SetUp.
  EXPECT_EQ(qor_memstat_current(&memstat_) - mem_before_, 64u * (2048u + 408u));
  EXPECT_EQ(e_.sgl_vectors, 257u);

  std::vector<norwyn_ioctx *> ctxs;
  for (int i = 0; i < 64; i++) {
    norwyn_ioctx *c = brellan_alloc_request(&e_, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->request->ioctx, c);
    EXPECT_EQ(c->request->sgl, c->sgl);
    EXPECT_EQ(c->request->outstanding, 1u);
    EXPECT_EQ(c->request->type, BRELLAN_REQ_UNINITIALIZED);
    EXPECT_EQ(brellan_addr_eb(c->request->addr), BRELLAN_NO_EB);
    ctxs.push_back(c);
  }
  EXPECT_EQ(brellan_alloc_request(&e_, 0), nullptr);
  brellan_pool_get_stats(&e_, &st);
  EXPECT_EQ(st.requests_low, 0u);
  // Most recently freed first.
  brellan_request *last = ctxs.back()->request;
  brellan_free_request(last);
  // The record is taken again, so `ctxs` still stands for 64 live requests and the loop below
  // frees each once.
  EXPECT_EQ(brellan_alloc_request(&e_, 0)->request, last);
  for (norwyn_ioctx *c : ctxs) brellan_free_request(c->request);
  brellan_pool_get_stats(&e_, &st);
  EXPECT_EQ(st.requests_free, 64u);
  EXPECT_EQ(st.ioctxs_free, 64u);

  brellan_destroy_request_allocator(&e_);
  // Keeps TearDown from destroying the pool a second time.
  pool_up_ = false;
  EXPECT_EQ(qor_memstat_current(&memstat_), mem_before_);
}

// Even with BRELLAN_ALLOC_WAIT the call must return null instead of sleeping, and a refused
// chained call must leave the head pointer alone.
TEST_F(PoolTest, BadChannelGetsNoRequestEvenWithAFullPool) {
  Up();
  SetBad();
  EXPECT_EQ(brellan_alloc_request(&e_, BRELLAN_ALLOC_WAIT), nullptr);
  brellan_request *head = nullptr;
  EXPECT_EQ(brellan_alloc_chained_request(&e_, BRELLAN_ALLOC_WAIT, &head), nullptr);
  EXPECT_EQ(head, nullptr);
}

TEST_F(PoolTest, MaxRequestsBelowOneIsRefusedAtBringUp) {
  for (int bad : {0, -3}) {
    max_requests = bad;
    brellan_req_geometry g = DefaultGeometry();
    brellan_req_env env = {"wyc7", dev_, -1, &channel_, &flags_, &memstat_};
    brellan_req_engine e;
    EXPECT_EQ(brellan_req_engine_init(&e, nullptr, &env, &g), -22) << bad;
    // The pool refuses too when asked directly.
    e.max_requests = bad;
    e.env = env;
    EXPECT_EQ(brellan_initialize_request_allocator(&e), -22);
    // Without a pool even a waiting allocation must return null.
    EXPECT_EQ(brellan_alloc_request(&e, BRELLAN_ALLOC_WAIT), nullptr);
  }
  EXPECT_GE(LogCount("at least 1 request"), 2u);
}

// Equal head and tail mean an empty ring, as in CompleteAll, so a ring holds one entry fewer than
// its slots; a depth of 1024 or more therefore becomes 1023. A depth of 0 is raised to 1, since
// with no unit no read could be admitted.
TEST_F(PoolTest, ReadPipeDepthIsClampedToTheReadRing) {
  struct Case {
    int depth;
    uint32_t want;
  } cases[] = {{32, 32}, {1023, 1023}, {1024, 1023}, {100000, 1023}, {0, 1}};
  for (const Case &c : cases) {
    read_pipe_depth = c.depth;
    brellan_req_geometry g = DefaultGeometry();
    brellan_req_env env = {"wyc7", dev_, -1, &channel_, &flags_, &memstat_};
    brellan_req_engine e;
    ASSERT_EQ(brellan_req_engine_init(&e, nullptr, &env, &g), 0);
    EXPECT_EQ(e.res_max[BRELLAN_RES_NAND_BUSY], c.want) << c.depth;
    brellan_req_engine_teardown(&e);
  }
}

// With a null head the new request becomes the head; later calls link behind it and raise its
// `outstanding`. Three requests leave 64 - 3 = 61 free, while the 64 contexts stay untouched.
TEST_F(PoolTest, ChainedRequestsJoinTheHeadAndTakeNoContext) {
  Up();
  brellan_request *head = nullptr;
  brellan_request *a = brellan_alloc_chained_request(&e_, 0, &head);
  ASSERT_EQ(head, a);
  EXPECT_EQ(a->outstanding, 1u);
  EXPECT_EQ(a->ioctx, nullptr);
  brellan_request *b = brellan_alloc_chained_request(&e_, 0, &head);
  brellan_request *c = brellan_alloc_chained_request(&e_, 0, &head);
  EXPECT_EQ(head, a);
  EXPECT_EQ(a->outstanding, 3u);
  EXPECT_EQ(brellan_chain_length(a), 3u);
  EXPECT_EQ(brellan_chain_next(a, a), b);
  EXPECT_EQ(brellan_chain_next(a, b), c);
  EXPECT_EQ(brellan_chain_next(a, c), nullptr);
  brellan_pool_stats st;
  brellan_pool_get_stats(&e_, &st);
  EXPECT_EQ(st.requests_free, 61u);
  EXPECT_EQ(st.ioctxs_free, 64u);
  brellan_free_request_chain(a);
  brellan_pool_get_stats(&e_, &st);
  EXPECT_EQ(st.requests_free, 64u);
}

// Marked TSAN: a waiter sleeps on an empty pool and a free wakes it.
TEST_F(PoolTest, WaitingAllocationIsWokenByAFree) {
  // Must be set before Up(), which sizes the pool from it.
  max_requests = 2;
  Up();
  norwyn_ioctx *a = brellan_alloc_request(&e_, 0);
  norwyn_ioctx *b = brellan_alloc_request(&e_, 0);
  ASSERT_TRUE(a && b);
  std::atomic<norwyn_ioctx *> got{nullptr};
  std::thread waiter([&] { got = brellan_alloc_request(&e_, BRELLAN_ALLOC_WAIT); });
  while (!brellan_flag_test(&e_, BRELLAN_PF_POOL_WAITERS)) std::this_thread::yield();
  // The flag shows that the waiter has registered, so the free below cannot run ahead of it; with
  // both requests held, nothing can have been handed out yet.
  EXPECT_EQ(got.load(), nullptr);
  brellan_request *freed = b->request;
  brellan_free_request(freed);
  waiter.join();
  ASSERT_NE(got.load(), nullptr);
  EXPECT_EQ(got.load()->request, freed);
  // The flag must be clear once the last waiter has its request.
  EXPECT_FALSE(brellan_flag_test(&e_, BRELLAN_PF_POOL_WAITERS));
  brellan_free_request(got.load()->request);
  brellan_free_request(a->request);
}

// Six threads make 1,800 allocations from 4 requests, so at least two of them go without whenever
// the six ask together. A lost wake-up would hang the test, and a lost record would show in the
// final counts.
TEST_F(PoolTest, ManyThreadsShareThePoolAndEverythingComesBack) {
  max_requests = 4;
  Up();
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 300; i++) {
        norwyn_ioctx *c = brellan_alloc_request(&e_, BRELLAN_ALLOC_WAIT);
        ASSERT_NE(c, nullptr);
        c->request->length = 1;
        brellan_free_request(c->request);
      }
    });
  for (auto &t : ts) t.join();
  brellan_pool_stats st;
  brellan_pool_get_stats(&e_, &st);
  EXPECT_EQ(st.requests_free, 4u);
  EXPECT_EQ(st.ioctxs_free, 4u);
}

TEST(RequestRecord, NamesAndSizes) {
  static_assert(sizeof(brellan_request) <= BRELLAN_REQUEST_OBJECT_BYTES);
  static_assert(sizeof(norwyn_ioctx) == 408);
  const char *types[] = {"erase", "append", "read", "set append point", "barrier", "noop", "page program",
                         "advance append point", "close append_point", "masked_page read"};
  // Index order is the numeric order of the request types; -1 has a name of its own, while 10 and
  // -7 fall back to the invalid name.
  for (int t = 0; t < 10; t++) EXPECT_STREQ(brellan_request_type_name(t), types[t]);
  EXPECT_STREQ(brellan_request_type_name(-1), "uninitialized");
  EXPECT_STREQ(brellan_request_type_name(10), "invalid_request_type");
  EXPECT_STREQ(brellan_request_type_name(-7), "invalid_request_type");
  const char *kinds[] = {"uninitialized", "raw data", "packets", "zeros", "raw-packets", "dont-care", "check-read"};
  for (uint32_t k = 0; k < 7; k++) EXPECT_STREQ(brellan_request_data_kind_name(k), kinds[k]);
  EXPECT_STREQ(brellan_request_data_kind_name(7), "invalid-op");
  EXPECT_STREQ(norwyn_request_get_bus_name(nullptr), "wyc??");
}

// a has reached b when (a - b) modulo 2^bits is below half the range. For 24 bits, 2 - 0xFFFFFE
// gives 4, so true; 0x800000 - 0 is exactly half, so false.
TEST(RequestRecord, SequenceComparisonsWrap) {
  struct Case {
    uint32_t a, b;
    unsigned bits;
    bool reached;
  } cases[] = {
      {5, 5, 24, true},          {6, 5, 24, true},         {4, 5, 24, false},
      {2, 0xFFFFFE, 24, true},   {0xFFFFFE, 2, 24, false}, {0x7FFFFF, 0, 24, true},
      {0x800000, 0, 24, false},  {1, 0x7FFFFF, 23, true},  {0x3FFFFF, 0, 23, true},
      {0x400000, 0, 23, false},  {0x0001, 0xFFFF, 16, true}, {0xFFFF, 0x0001, 16, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(brellan_seq_reached(c.a, c.b, c.bits), c.reached) << c.a << " vs " << c.b << " /" << c.bits;
  // Windows (lo, hi]: across the wrap and empty.
  EXPECT_TRUE(brellan_seq_in_window(0, 0xFFFFFE, 1));
  // The window after 0xFFFFFE up to 1 holds 0xFFFFFF, 0 and 1: the upper end belongs to it, the
  // lower end does not, and equal ends leave it empty.
  EXPECT_TRUE(brellan_seq_in_window(1, 0xFFFFFE, 1));
  EXPECT_FALSE(brellan_seq_in_window(0xFFFFFE, 0xFFFFFE, 1));
  EXPECT_FALSE(brellan_seq_in_window(2, 0xFFFFFE, 1));
  EXPECT_FALSE(brellan_seq_in_window(7, 7, 7));
  EXPECT_TRUE(brellan_seq_in_range(0xFFFF, 0xFFFE, 0x0002, 16));
  EXPECT_FALSE(brellan_seq_in_range(0x0002, 0xFFFE, 0x0002, 16));
}

// The list has two places. A block already listed succeeds without using one, and a third is
// refused with -28 (-ENOSPC). retry_addr holds a pattern that would change if an add wrote past
// the list onto it.
TEST(RequestRecord, EbListIsBoundedAndLeavesItsNeighboursAlone) {
  brellan_request r = {};
  r.retry_addr = 0x1122334455667788ull;
  EXPECT_EQ(brellan_request_add_eb(&r, 7), 0);
  EXPECT_EQ(brellan_request_add_eb(&r, 7), 0);  // no duplicate
  EXPECT_EQ(brellan_request_add_eb(&r, 9), 0);
  EXPECT_EQ(brellan_request_add_eb(&r, 11), -28);
  EXPECT_EQ(brellan_request_add_eb(&r, 12), -28);
  EXPECT_EQ(r.eb_count, 2);
  EXPECT_EQ(r.ebs[0], 7);
  EXPECT_EQ(r.ebs[1], 9);
  EXPECT_EQ(r.retry_addr, 0x1122334455667788ull);
}

TEST_F(PoolTest, SetterFieldsFollowTheirCallers) {
  Up();
  brellan_request *r = brellan_alloc_request(&e_, 0)->request;
  // Argument 1 gives a tracked flush of urgency 1, 5 raises the urgency to 2, and 3 leaves
  // tracking off. The re-initialisation between calls clears the flags so that one case cannot
  // colour the next.
  brellan_request_init_append(r, 1);
  EXPECT_EQ(r->type, BRELLAN_REQ_APPEND);
  EXPECT_TRUE(r->flags & REQ_FLUSH_TRACKED);
  EXPECT_EQ(r->flush_urgency, 1u);
  brellan_init_request(r);
  brellan_request_init_append(r, 5);
  EXPECT_EQ(r->flush_urgency, 2u);
  brellan_init_request(r);
  brellan_request_init_append(r, 3);
  EXPECT_FALSE(r->flags & REQ_FLUSH_TRACKED);
  EXPECT_EQ(r->flush_urgency, 1u);
  brellan_packet_format f = {512, 1024, 512, 520};
  brellan_request_set_packets(r, &f, 0x90, 4, 1000);
  EXPECT_EQ(r->length, 2048u);
  EXPECT_EQ(r->data_kind, BRELLAN_DATA_PACKETS);
  EXPECT_EQ(r->packet_span, 520u);
  EXPECT_EQ(r->eb_tail_bytes, 1024u);
  EXPECT_EQ(r->flags & (REQ_PACKET_DATA | REQ_PACKETS), REQ_PACKET_DATA | REQ_PACKETS);
  brellan_free_request(r);
}

// The waiter frees the request the moment it wakes, and the pool hands it
// out again: the completion must have finished with it by then.
TEST_F(PoolTest, CompletionSignalsTheWaiterOnlyAfterItsBookkeeping) {
  Up();
  // Static because the hook is a captureless lambda; reset below since it outlives the test.
  static brellan_request *reused;
  reused = nullptr;
  e_.hooks.ioctx_complete = [](void *c, norwyn_ioctx *ctx) {
    Pipe *p = static_cast<Pipe *>(c);
    brellan_free_request(ctx->request);  // the waiter wakes and frees at once
    reused = brellan_alloc_request(&p->e_, 0)->request;
  };
  brellan_request *r = brellan_alloc_request(&e_, 0)->request;
  r->type = BRELLAN_REQ_APPEND;
  r->flags |= REQ_SIGNAL_IOCTX | REQ_KEEP;
  // Values that the completion must read before it calls the hook, because there the record is
  // wiped and handed out again.
  r->result_addr = brellan_addr_make(3, 4096);
  r->nand_bytes = 512;
  // Validation normally sets the head; a request completed without it has to point at itself.
  r->head = r;
  brellan_link free_list;
  brellan_list_init(&free_list);
  EXPECT_EQ(brellan_request_member_done(r, &free_list), 1);
  ASSERT_EQ(reused, r);
  // Nothing of the finished request leaked into the reused record...
  EXPECT_EQ(reused->flags, 0u);
  EXPECT_EQ(reused->type, BRELLAN_REQ_UNINITIALIZED);
  // ...and every piece of bookkeeping happened.
  brellan_append_point ap;
  brellan_get_append_point(&e_, &ap);
  EXPECT_EQ(ap.eb, 3);
  EXPECT_EQ(ap.offset, 4096u);
  EXPECT_EQ(e_.tstats[BRELLAN_REQ_APPEND].completed, 1u);
  EXPECT_EQ(e_.tstats[BRELLAN_REQ_APPEND].bytes, 512u);
  EXPECT_TRUE(brellan_list_empty(&free_list));
  brellan_free_request(reused);
}

// Sleeping synchronous waiter with REQ_KEEP frees the request itself.
TEST_F(PoolTest, SynchronousWaiterFreesAKeptRequestAfterWaking) {
  Up();
  norwyn_ioctx *c = brellan_alloc_request(&e_, 0);
  brellan_request *r = c->request;
  r->type = BRELLAN_REQ_BARRIER;
  r->flags |= REQ_SIGNAL_IOCTX | REQ_KEEP;
  r->head = r;
  r->status = -5;
  std::thread completer([&] {
    brellan_link free_list;
    brellan_list_init(&free_list);
    brellan_request_member_done(r, &free_list);
    // REQ_KEEP leaves the request off the free list, so the waiter has to free it.
    EXPECT_TRUE(brellan_list_empty(&free_list));
  });
  brellan_ioctx_wait_done(&e_, c);
  // Joined before the free, so the completer has left the record.
  completer.join();
  EXPECT_EQ(r->status, -5);
  EXPECT_EQ(r->chain_status, -5);
  brellan_free_request_chain(r);
  brellan_pool_stats st;
  brellan_pool_get_stats(&e_, &st);
  EXPECT_EQ(st.requests_free, 64u);
}

}  // namespace

// A record's next user must not inherit its append point: an append that
// fails before it is prepared (a failed channel sweeping its queue) leaves
// the pipeline's append point where it was.
TEST_F(PoolTest, AppendFailedBeforePreparationKeepsTheAppendPoint) {
  Up();
  brellan_link free_list;
  brellan_list_init(&free_list);
  brellan_set_append_point(&e_, brellan_addr_make(7, 8192));
  brellan_request *r = brellan_alloc_request(&e_, 0)->request;
  r->type = BRELLAN_REQ_APPEND;
  r->result_addr = brellan_addr_make(3, 4096);  // a previous user's
  r->head = r;
  // Freed without completing, so block 3, offset 4096 stays a leftover; the next allocation gets
  // this same record back.
  brellan_free_request(r);
  r = brellan_alloc_request(&e_, 0)->request;
  r->type = BRELLAN_REQ_APPEND;
  r->status = -5;
  r->head = r;
  // A failed append must not publish result_addr; block 7, offset 8192 set above has to remain.
  EXPECT_EQ(brellan_request_member_done(r, &free_list), 1);
  brellan_append_point ap;
  brellan_get_append_point(&e_, &ap);
  EXPECT_EQ(ap.eb, 7);
  EXPECT_EQ(ap.offset, 8192u);
  // This request has no REQ_KEEP, so the test must free it if completion listed it.
  if (!brellan_list_empty(&free_list)) brellan_free_request_chain(&free_list);
}
