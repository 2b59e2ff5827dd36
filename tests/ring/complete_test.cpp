// The completion run over a chain: a member that is retried is not
// completed, the chain's callback runs once after every member is done
// with the first error, and an exhausted read ends the chain with -1024.
#include <vector>

#include "kernel/brellan/engine/brellan_phys_addr.h"
#include "kernel/brellan/engine/brellan_pool.h"
#include "kernel/brellan/ring/brellan_complete.h"
#include "ring_fixture.h"

namespace {

// The starting chain_status of 1 is neither success nor an error code, so a test can tell a
// callback that stored a status from one that never ran.
struct Seen {
  int callbacks = 0;
  int32_t chain_status = 1;
  std::vector<brellan_request *> reissued;
};
// The chain callback gets no context pointer, unlike the retry ops with their ctx, so it reaches
// the running test's record through this global. SetUp must set it before a chain completes.
Seen *g_seen = nullptr;

class Complete : public RingTest {
 public:
  void SetUp() override {
    RingTest::SetUp();
    saved_max_ = max_requests;
    // Set before the allocator is initialized. It is a global, so TearDown puts the saved value
    // back for later tests.
    max_requests = 8;
    ASSERT_EQ(brellan_initialize_request_allocator(&e_), 0);
    ASSERT_EQ(brellan_rr_init(&rr_, &e_, 16, 4, 4), 0);
    rr_.ops.ctx = &seen_;
    // With only bit 0 set, a failed read has a single pad to be retried on, and its second failure
    // exhausts the retries.
    rr_.ops.pad_mask = [](void *, uint16_t, uint32_t) { return 0b1u; };  // one good pad
    // Nothing is read again here: the request is only recorded, and the test plays the card by
    // setting a new status and queueing the request once more.
    rr_.ops.reissue = [](void *x, brellan_request *r) {
      static_cast<Seen *>(x)->reissued.push_back(r);
      return 0;
    };
    brellan_completion_init(&c_, &e_, &rr_);
    g_seen = &seen_;
  }
  void TearDown() override {
    brellan_rr_destroy(&rr_);
    brellan_destroy_request_allocator(&e_);
    max_requests = saved_max_;
    RingTest::TearDown();
  }
  static void Callback(brellan_request *head, brellan_link *, uint64_t) {
    g_seen->callbacks++;
    g_seen->chain_status = head->chain_status;
  }
  brellan_rr rr_;
  brellan_completion c_;
  Seen seen_;
  int saved_max_ = 0;
};

TEST_F(Complete, ChainCompletesOnceAfterARetriedMemberFailsForGood) {
  brellan_request *head = nullptr;
  brellan_request *m[3];
  for (auto &r : m) {
    r = brellan_alloc_chained_request(&e_, 0, &head);
    ASSERT_NE(r, nullptr);
    r->type = BRELLAN_REQ_READ;
    r->retry_addr = brellan_phys_addr(3, 5, 0);
  }
  for (auto *r : m) r->head = head;  // as validation links them
  head->callback = &Complete::Callback;
  m[1]->status = -1024;
  brellan_pool_stats before;
  // Taken with the three members already allocated, so the finished chain must raise the free
  // count by exactly 3.
  brellan_pool_get_stats(&e_, &before);

  brellan_link list;
  brellan_list_init(&list);
  for (auto *r : m) brellan_list_add_tail(&list, &r->link);
  // The return value counts finished chains: 0 while the middle member is out for its retry, 1
  // once it comes back.
  EXPECT_EQ(brellan_complete_requests(&c_, &list), 0);  // the middle one is re-issued on pad 0
  EXPECT_EQ(seen_.callbacks, 0);
  ASSERT_EQ(seen_.reissued, (std::vector<brellan_request *>{m[1]}));
  EXPECT_EQ(m[1]->retry_step[1], 0u);

  m[1]->status = -1024;  // the re-read failed too: no pad left, no equalization
  brellan_list_add_tail(&list, &m[1]->link);
  EXPECT_EQ(brellan_complete_requests(&c_, &list), 1);
  EXPECT_EQ(seen_.callbacks, 1);
  EXPECT_EQ(seen_.chain_status, -1024);
  EXPECT_EQ(LogCount("read failed"), 1u);
  brellan_pool_stats after;
  brellan_pool_get_stats(&e_, &after);
  EXPECT_EQ(after.requests_free, before.requests_free + 3);
  // The key holds the first address argument in the low 16 bits and the second above them: 3 and 5
  // give 0x50003. The entry must be free again once the retries are over.
  EXPECT_EQ(brellan_rr_entry_of(&rr_, 3 | 5u << 16)->rr_state, BRELLAN_RR_FREE);
}

TEST_F(Complete, ReadsThatAskForNoRetryOrWhoseHeaderDecodesCompleteAtOnce) {
  // Answers yes for every request, but only b carries REQ_CHECK_HEADER.
  c_.ops.header_decodes = [](void *, brellan_request *) { return 1; };
  brellan_request *head = nullptr;
  brellan_request *a = brellan_alloc_chained_request(&e_, 0, &head);
  brellan_request *b = brellan_alloc_chained_request(&e_, 0, &head);
  ASSERT_TRUE(a && b);
  a->head = b->head = head;
  head->callback = &Complete::Callback;
  a->status = -1024;
  a->flags |= REQ_NO_RETRY;
  b->status = -1024;
  b->flags |= REQ_CHECK_HEADER;
  brellan_link list;
  brellan_list_init(&list);
  brellan_list_add_tail(&list, &a->link);
  brellan_list_add_tail(&list, &b->link);
  EXPECT_EQ(brellan_complete_requests(&c_, &list), 1);
  // Pad 0 was still on offer, so it is the flags that kept both failed reads from being re-issued.
  EXPECT_TRUE(seen_.reissued.empty());
  EXPECT_EQ(seen_.callbacks, 1);
  EXPECT_EQ(seen_.chain_status, -1024);  // the first error of the chain
}

}  // namespace
