// A failed page program and the appends whose data was in the page: a
// failure the parity covers (at most one die per row) leaves them good for
// the pad-stepping retry to read; one it cannot cover fails them with -5.
// An append in another page is never touched.
#include <gtest/gtest.h>

#include "issue_rig.h"
#include "kernel/brellan/engine/brellan_flush.h"

namespace {

using issue_test::Rig;

brellan_request *tracked_append(Rig &rig, uint64_t seq) {
  brellan_request *r = rig.packets(2, seq);
  r->flags |= REQ_FLUSH_TRACKED | REQ_ISSUED;
  r->flush_seq_first = rig.e()->flush_seq;  // as the dispatcher opens the windows
  EXPECT_EQ(0, brellan_issue_append(rig.e(), r));
  r->flush_seq_last = rig.e()->flush_seq;
  return r;
}

TEST(FlushFailure, AppendsInAPageTheParityCannotRebuildFail) {
  struct Case {
    std::vector<uint32_t> dead;  // die indices
    int want;
  } cases[] = {
      {{3}, 0},        // one die: parity rebuilds it
      {{3, 11}, 0},    // one die in each of two rows
      {{3, 5}, -5},    // two dies of one row: the data is gone
      {{0, 1, 2}, -5},
  };
  for (const Case &c : cases) {
    Rig rig;
    brellan_req_engine *e = rig.e();
    e->geo.dies_per_row = 8;
    rig.at(5, Rig::kH);
    brellan_request *a = tracked_append(rig, 0x10);  // opens page 0's record
    brellan_request *b = tracked_append(rig, 0x20);  // into the open page
    brellan_request *close = rig.request(BRELLAN_REQ_CLOSE_APPEND_POINT);
    close->addr = brellan_addr_make(5, 0);
    ASSERT_EQ(0, brellan_issue_close_append_point(e, close));  // page 0 padded and programmed
    rig.at(5, Rig::kPage);
    brellan_request *later = tracked_append(rig, 0x30);  // page 1
    e->ord_ring[e->ord_head++] = a;
    e->ord_ring[e->ord_head++] = b;
    e->ord_ring[e->ord_head++] = later;
    brellan_flush_record *rec = &e->flush[0];
    ASSERT_EQ(0u, rec->page);
    rec->has_failures = 1;
    for (uint32_t d : c.dead) rec->fail_mask[d / 8] |= uint8_t(1u << (d % 8));
    brellan_flush_bank_complete(e, rec->bank, rec->cmd_seq);
    for (brellan_request *r : {a, b}) {
      EXPECT_EQ(c.want, r->status) << c.dead.size() << " dead dies";
      EXPECT_EQ(c.want != 0, (r->flags & REQ_FAILED) != 0);
    }
    EXPECT_EQ(0, later->status);
    e->ord_head = e->ord_tail = 0;
    for (uint32_t i = 0; i < 3; i++) e->ord_ring[i] = nullptr;
  }
}

// Untracked appends complete without waiting for their page's record: a
// page they wrote into that the parity cannot rebuild fails the channel
// (their data is gone after they reported success); a page the parity
// covers, or one that held only flush-tracked data, does not.
TEST(FlushFailure, LostPageOfCompletedUntrackedAppendsFailsTheChannel) {
  struct Case {
    const char *what;
    bool tracked;
    std::vector<uint32_t> dead;
    int failures;
  } cases[] = {
      {"untracked, two dies of a row", false, {3, 5}, 1},
      {"untracked, one die", false, {3}, 0},
      {"tracked only, two dies of a row", true, {3, 5}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    brellan_req_engine *e = rig.e();
    e->geo.dies_per_row = 8;
    rig.at(5, Rig::kH);
    brellan_request *a = c.tracked ? tracked_append(rig, 0x10) : rig.packets(2, 0x10);
    if (!c.tracked) { ASSERT_EQ(0, brellan_issue_append(e, a)); }
    brellan_request *close = rig.request(BRELLAN_REQ_CLOSE_APPEND_POINT);
    close->addr = brellan_addr_make(5, 0);
    ASSERT_EQ(0, brellan_issue_close_append_point(e, close));
    brellan_flush_record *rec = &e->flush[0];
    EXPECT_EQ(rec->early_data, c.tracked ? 0 : 1);
    rec->has_failures = 1;
    for (uint32_t d : c.dead) rec->fail_mask[d / 8] |= uint8_t(1u << (d % 8));
    brellan_flush_bank_complete(e, rec->bank, rec->cmd_seq);
    EXPECT_EQ(rig.channel_failed, c.failures);
  }
}

TEST(FlushFailure, WithoutARowSizeTheWholeMaskIsOneRow) {
  Rig rig;
  brellan_flush_record rec{};
  rec.fail_mask[0] = 0x01;
  rec.fail_mask[40] = 0x01;
  EXPECT_TRUE(brellan_flush_failure_unrecoverable(rig.e(), &rec));
  rig.e()->geo.dies_per_row = 16;
  EXPECT_FALSE(brellan_flush_failure_unrecoverable(rig.e(), &rec));
}

}  // namespace
