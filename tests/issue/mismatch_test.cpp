// A reported tag mismatch: the owning read (by its depacketizer window)
// is retried once from its physical start, then the channel fails; a tag
// no read owns is left to the completion service; a failed read is not
// touched again.
#include <gtest/gtest.h>

#include "issue_rig.h"
#include "kernel/brellan/engine/brellan_phys_addr.h"
#include "kernel/brellan/issue/brellan_tag_mismatch.h"

namespace {

using issue_test::Rig;

TEST(TagMismatch, RetriesOnceThenFailsTheChannel) {
  Rig rig;
  brellan_req_engine *e = rig.e();
  const uint32_t words[4] = {1, 2, 3, 4};
  brellan_request *other = rig.read(5, 0, 512, BRELLAN_DATA_RAW);
  other->depkt_first = e->hw.depkt_seq;
  ASSERT_EQ(0, brellan_issue_read(e, other));
  brellan_request *r = rig.read(5, Rig::kH, 2 * Rig::kP, BRELLAN_DATA_PACKETS, 0x40);
  r->depkt_first = e->hw.depkt_seq;
  ASSERT_EQ(0, brellan_issue_read(e, r));  // drop of the header area, then one check
  e->read_ring[e->read_head++] = other;
  e->read_ring[e->read_head++] = r;

  EXPECT_EQ(0, brellan_report_magic_mismatch(rig.s(), r->depkt_last + 5, words)) << "no owner";
  // The check command is r's last: the card performed all before it.
  const uint32_t tag = r->depkt_last - 1;
  EXPECT_EQ(1, brellan_report_magic_mismatch(rig.s(), tag, words));
  EXPECT_EQ(BRELLAN_ERETRY, r->status);
  EXPECT_EQ(r->report_addr, r->retry_addr);
  EXPECT_EQ(0, other->status);
  EXPECT_EQ(0, rig.channel_failed);
  // Once failed, a second report changes nothing.
  EXPECT_EQ(1, brellan_report_magic_mismatch(rig.s(), tag, words));
  EXPECT_EQ(BRELLAN_ERETRY, r->status);

  // The reissued request fails again: the channel fails.
  r->flags = (r->flags & ~REQ_FAILED) | REQ_REISSUED;
  r->status = 0;
  EXPECT_EQ(1, brellan_report_magic_mismatch(rig.s(), tag, words));
  EXPECT_EQ(BRELLAN_EIO, r->status);
  EXPECT_EQ(1, rig.channel_failed);
}

// The retry address is the read's physical start, in the one form every
// reader decodes: the EB and the page the read starts in (which pick the
// read-retry entry of its bank), not a media offset.
TEST(TagMismatch, RetryAddressNamesTheReadsEbAndPage) {
  struct Case {
    uint32_t offset;
    uint16_t page;
  } cases[] = {{Rig::kH, 0}, {Rig::kPage + Rig::kS, 1}, {2 * Rig::kPage + 2 * Rig::kS, 2}};
  const uint32_t words[4] = {1, 2, 3, 4};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset);
    Rig rig;
    brellan_req_engine *e = rig.e();
    brellan_request *r = rig.read(5, c.offset, Rig::kP, BRELLAN_DATA_PACKETS, 0x40);
    r->depkt_first = e->hw.depkt_seq;
    ASSERT_EQ(0, brellan_issue_read(e, r));
    e->read_ring[e->read_head++] = r;
    ASSERT_EQ(1, brellan_report_magic_mismatch(rig.s(), r->depkt_last - 1, words));
    EXPECT_EQ(BRELLAN_ERETRY, r->status);
    EXPECT_EQ(r->retry_addr, r->report_addr);
    EXPECT_EQ(brellan_phys_eb(r->retry_addr), 5u);
    EXPECT_EQ(brellan_phys_page(r->retry_addr), c.page);
    EXPECT_LT(brellan_phys_offset(r->retry_addr), Rig::kPage * 2);  // a NAND offset inside the page
  }
}

}  // namespace
