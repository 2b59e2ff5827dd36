// The read-retry state machine as one table: preset re-read, pad stepping
// over the bank's good pads from the last good one, equalization steps,
// exhaustion; then the booking of a success and the hand-over of an entry
// to a read that waited for it.
#include <string>
#include <vector>

#include "kernel/brellan/engine/brellan_phys_addr.h"
#include "kernel/brellan/ring/brellan_retry.h"
#include "ring_fixture.h"

namespace {

// Stands in for the card behind the retry hooks. Each brellan_rr_retry call takes the pads and the
// equalization answers from here and leaves the request it re-issued in reissued, so a test can
// drive the state machine call by call and read back what it chose.
struct Sim {
  uint32_t mask = 0xF;
  int eq_budget = 0;
  std::vector<brellan_request *> reissued;
};

class Retry : public RingTest {
 public:
  void SetUp() override {
    RingTest::SetUp();
    ASSERT_EQ(brellan_rr_init(&rr_, &e_, 16, 4, 4), 0);
    rr_.ops.ctx = &sim_;
    rr_.ops.pad_mask = [](void *x, uint16_t, uint32_t) { return static_cast<Sim *>(x)->mask; };
    rr_.ops.eq_start = [](void *x, brellan_rr_entry *, brellan_request *) {
      // The post-decrement grants exactly eq_budget steps: a budget of 2 answers 1, 1, then 0.
      // Later calls go below zero and still answer 0.
      return static_cast<Sim *>(x)->eq_budget-- > 0 ? 1 : 0;
    };
    // Both hooks draw on the one budget, so the E tokens in a trace add up to eq_budget whichever
    // hook granted them.
    rr_.ops.eq_step = rr_.ops.eq_start;
    rr_.ops.reissue = [](void *x, brellan_request *r) {
      static_cast<Sim *>(x)->reissued.push_back(r);
      return 0;
    };
  }
  void TearDown() override {
    brellan_rr_destroy(&rr_);
    RingTest::TearDown();
  }
  // A failed read of EB 3, page 6 (bank 2).
  static void Failed(brellan_request &r, uint64_t flags) {
    // The full reset also drops the retry_state and retry_step of an earlier use.
    r = brellan_request{};
    r.retry_addr = brellan_phys_addr(3, 6, 0);
    r.flags = flags;
    r.status = -1024;
    r.length = 4096;
  }
  brellan_rr rr_;
  Sim sim_;
};

TEST_F(Retry, StateMachineStepsThroughPresetPadsAndEqualizationUntilExhausted) {
  struct Case {
    const char *name;
    uint64_t flags;
    bool enabled;
    uint32_t mask;
    uint32_t retry_start;
    int eq_budget;
    const char *trace;  // one token per re-issue, X when exhausted
    const char *message;
  } cases[] = {
      {"preset: re-read, three good pads, two equalization steps", REQ_RETRY_PRESET, true, 0b1011, 0, 2,
       "R P0 P1 P3 E E X", "read failed (0:0 - 4096)"},
      {"from the last good pad, cyclically", 0, true, 0b0110, 2, 1, "P2 P1 E X", "read failed"},
      {"retry disabled: equalization only", 0, false, 0xF, 0, 2, "E E X", "read failed"},
      {"no good pads", 0, true, 0, 0, 0, "X", "no valid pads"},
      {"no equalization after the pads", 0, true, 0b0001, 0, 0, "P0 X", "read failed"},
      {"no retry message: no pad stepping, quiet end", REQ_NO_RETRY_MSG | REQ_RETRY_PRESET, true, 0xF, 0, 1, "E X",
       nullptr},
  };
  // Must be the bank that the address in Failed lies in, because retry_start and retry_step are
  // indexed by it.
  const uint32_t bank = 2;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Moves the mark so that a "read failed" line from an earlier case does not count towards this
    // one.
    mark_ = platform_klog_mark();
    rr_.enabled = c.enabled;
    // Pad stepping starts here and wraps: start 2 with mask 0b0110 gives P2, skips 3 and 0, then
    // gives P1.
    rr_.retry_start[bank] = c.retry_start;
    sim_ = Sim{c.mask, c.eq_budget, {}};
    brellan_request r;
    Failed(r, c.flags);
    std::string trace;
    // The bound only stops a machine that never gives up; its trace would lack the X and fail the
    // comparison.
    for (int step = 0; step < 20; step++) {
      int rc = brellan_rr_retry(&rr_, &r);
      auto *E = static_cast<brellan_rr_entry *>(r.retry_state);
      if (!trace.empty()) trace += ' ';
      if (rc == 1) {
        trace += 'X';
        break;
      }
      ASSERT_NE(E, nullptr);
      // Each call that returns 0 must re-issue exactly once: one entry after step 0, two after
      // step 1.
      ASSERT_EQ(sim_.reissued.size(), size_t(step + 1));
      EXPECT_EQ(r.status, 0);
      EXPECT_TRUE(r.flags & REQ_REISSUED);
      if (E->rr_state == BRELLAN_RR_REREAD) trace += 'R';
      else if (E->rr_state == BRELLAN_RR_PADS) trace += 'P' + std::to_string(r.retry_step[bank]);
      else if (E->rr_state == BRELLAN_RR_EQUALIZATION) trace += 'E';
      else trace += '?';
      // The retry cleared the status for the re-issue, so the failure is put back before the next
      // call.
      r.status = -1024;  // the re-read failed again
    }
    EXPECT_EQ(trace, c.trace);
    EXPECT_EQ(r.status, -1024);
    EXPECT_EQ(r.retry_state, nullptr);
    // All cases use the same address, so the next one depends on this entry being free again.
    EXPECT_EQ(brellan_rr_entry_of(&rr_, r.retry_addr)->rr_state, BRELLAN_RR_FREE);
    if (c.message) {
      EXPECT_EQ(LogCount(c.message), 1u);
    } else {
      EXPECT_EQ(LogCount("read failed"), 0u);
    }
  }
}

TEST_F(Retry, SuccessIsBookedAndTheEntryPassesToTheReadThatWaited) {
  sim_.mask = 0b1100;
  brellan_request a, b;
  Failed(a, 0);
  Failed(b, 0);
  ASSERT_EQ(brellan_rr_retry(&rr_, &a), 0);  // pad 2
  // b has the same address as a and so needs the same entry. The call returns 0 although b is only
  // queued, not re-issued.
  ASSERT_EQ(brellan_rr_retry(&rr_, &b), 0);  // waits for the entry
  EXPECT_EQ(sim_.reissued, (std::vector<brellan_request *>{&a}));
  EXPECT_EQ(e_.rr_q.count, 1u);
  a.status = -1024;
  ASSERT_EQ(brellan_rr_retry(&rr_, &a), 0);  // pad 3
  EXPECT_EQ(a.retry_step[2], 3u);
  a.status = 0;  // pad 3 decoded
  // Books the pad before handing the entry over, which is why b starts at pad 3 and not at pad 2.
  brellan_rr_done(&rr_, &a);
  EXPECT_EQ(rr_.retry_start[2], 3u);
  EXPECT_EQ(a.retry_state, nullptr);
  // b owns the entry now and was re-issued from the pad that worked.
  EXPECT_EQ(e_.rr_q.count, 0u);
  // Two re-issues of a, for pads 2 and 3, then one of b.
  ASSERT_EQ(sim_.reissued.size(), 3u);
  EXPECT_EQ(sim_.reissued.back(), &b);
  EXPECT_EQ(b.retry_step[2], 3u);
  EXPECT_EQ(brellan_rr_entry_of(&rr_, b.retry_addr)->rr_request, &b);
  b.status = 0;
  brellan_rr_done(&rr_, &b);
  EXPECT_EQ(brellan_rr_entry_of(&rr_, b.retry_addr)->rr_state, BRELLAN_RR_FREE);
}

}  // namespace
