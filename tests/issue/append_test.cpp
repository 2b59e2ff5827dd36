// Append issue: golden stream views of the ring for whole appends, an
// append split at the data end, one that goes to the next EB, runs whose
// address low word wraps, and the append-point moves; the failures of
// opening the next EB.
#include <gtest/gtest.h>

#include "issue_rig.h"

namespace {

using issue_test::Rig;
using V = std::vector<std::string>;

// Data end of a 16 KiB EB with a 64-byte header and 520-byte strides.
constexpr uint32_t kD = (Rig::kEbBytes - Rig::kH) / Rig::kS * Rig::kS + Rig::kH;
static_assert(kD == 16184);

TEST(AppendIssue, WholeAppendIsOneTaggedRunAskingForTheInterrupt) {
  Rig rig;
  rig.at(5, Rig::kH);
  brellan_request *r = rig.packets(4, 0x100);
  ASSERT_EQ(0, brellan_issue_append(rig.e(), r));
  EXPECT_EQ((V{"TAG lo=100", "TAG hi=0 op=30", "PKT tagged 4x64 irq"}), rig.take());
  EXPECT_EQ(brellan_addr_make(5, Rig::kH), r->addr);
  EXPECT_EQ(brellan_addr_make(5, Rig::kH + 4 * Rig::kS), r->result_addr);
  EXPECT_EQ(1u, r->used[BRELLAN_RES_PKT_CMD]) << "one packetizer word per tagged run";
}

// (The rig's pages are 4096 bytes: each record fills page 0 on the way.)
// The card reports only at commands that ask, and a request completes when
// the reported count passes its last command. A packet longer than the
// stride grid (a 4096-byte record behind its header) is followed by fill
// to the next stride: that fill is the request's last command and must
// ask, or the request waits for some later request's report (for ever on
// an idle pipeline).
TEST(AppendIssue, TheLastCommandOfEveryRequestAsksForTheReport) {
  struct Case {
    const char *what;
    uint32_t payload, span, flags;
    std::vector<std::string> words;
  } cases[] = {
      {"one record packet, fill to the stride", 4096, 4104, REQ_PACKETS_MASK,
       {"TAG lo=500", "TAG hi=0 op=8a", "PKT tagged 1x512 irq", "TRIGGER", "PKT zeros 1x7 irq"}},
      {"one record packet on the stride grid", 4160 - 8, 4160, REQ_PACKETS_MASK,
       {"TAG lo=500", "TAG hi=0 op=8a", "PKT tagged 1x519 irq", "TRIGGER"}},
      {"one record packet, no stride fill", 4096, 4104, REQ_META_PACKET,
       {"TAG lo=500", "TAG hi=0 op=8a", "PKT tagged 1x512 irq", "TRIGGER"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.at(5, Rig::kH);
    brellan_request *r = rig.packets(1, 0x500, 0x8A);
    r->packet_size = c.payload;
    r->packet_span = c.span;
    r->length = c.payload;
    r->flags = (r->flags & ~REQ_PACKETS_MASK) | c.flags;
    const uint32_t before = rig.e()->hw.pkt_seq;
    ASSERT_EQ(0, brellan_issue_append(rig.e(), r));
    EXPECT_EQ(V(c.words.begin(), c.words.end()), rig.take());
    EXPECT_EQ(r->pkt_last, (before + r->used[BRELLAN_RES_PKT_CMD]) & 0x7FFFFFu);
  }
}

TEST(AppendIssue, UnalignedStartIsFilledToTheStrideAndPlainDataIsCopied) {
  Rig rig;
  rig.at(5, Rig::kH + 100);
  brellan_request *r = rig.packets(1, 0x7);
  ASSERT_EQ(0, brellan_issue_append(rig.e(), r));
  // 420 bytes of fill bring the start to the next stride.
  EXPECT_EQ((V{"PKT zeros 1x52", "TAG lo=7", "TAG hi=0 op=30", "PKT tagged 1x64 irq"}), rig.take());
  EXPECT_EQ(brellan_addr_make(5, Rig::kH + Rig::kS), r->addr);

  brellan_request *raw = rig.request(BRELLAN_REQ_APPEND);
  raw->data_kind = BRELLAN_DATA_RAW;
  raw->length = 4096 + 1024;
  ASSERT_EQ(0, brellan_issue_append(rig.e(), raw));
  // Page 0 fills on the way: its trigger follows the data.
  EXPECT_EQ((V{"PKT copy 1x512", "PKT copy 1x128 irq", "TRIGGER"}), rig.take());
}

TEST(AppendIssue, SplitAtTheDataEndContinuesTheAddressesInTheNextEb) {
  Rig rig;
  rig.at(5, kD - 2 * Rig::kS);
  brellan_request *r = rig.packets(4, 0x100);
  ASSERT_EQ(0, brellan_issue_append(rig.e(), r));
  EXPECT_EQ((V{"TAG lo=100", "TAG hi=0 op=30", "PKT tagged 2x64",  // part one, no interrupt
               "PKT zeros 1x25", "TRIGGER",                           // the last page padded and programmed
               "PKT copy 1x8",                                        // the next EB's opener
               "TAG lo=102", "TAG hi=0 op=30", "PKT tagged 2x64 irq"}),
            rig.take());
  EXPECT_EQ((std::vector<uint16_t>{5}), rig.closed);
  EXPECT_EQ(brellan_addr_make(5, kD - 2 * Rig::kS), r->addr);
  EXPECT_EQ(brellan_addr_make(6, Rig::kH + 2 * Rig::kS), r->result_addr);
  EXPECT_NE(0u, r->flags & REQ_EBO_BUF);
}

TEST(AppendIssue, NoRoomForTheMinimumRunGoesWholeToTheNextEb) {
  Rig rig;
  rig.at(5, kD - 200);  // less than one stride before the data end
  brellan_request *r = rig.packets(4, 0x100);
  r->flags &= ~REQ_PACKET_DATA;
  ASSERT_EQ(0, brellan_issue_append(rig.e(), r));
  EXPECT_EQ((V{"PKT copy 1x8", "TAG lo=100", "TAG hi=0 op=30", "PKT tagged 4x64 irq"}), rig.take());
  EXPECT_EQ(brellan_addr_make(6, Rig::kH), r->addr);
  EXPECT_EQ(brellan_addr_make(6, Rig::kH + 4 * Rig::kS), r->result_addr);
}

TEST(AppendIssue, AddressLowWordWrapSplitsTheRunOnlyWhenItCarries) {
  struct Case {
    uint64_t seq;
    V want;
  } cases[] = {
      {0x5FFFFFFFEull,
       {"TAG lo=fffffffe", "TAG hi=500 op=30", "PKT tagged 2x64", "TAG lo=0", "TAG hi=600 op=30",
        "PKT tagged 2x64 irq"}},
      // Ending exactly at the wrap needs no split.
      {0x5FFFFFFFCull, {"TAG lo=fffffffc", "TAG hi=500 op=30", "PKT tagged 4x64 irq"}},
  };
  for (const Case &c : cases) {
    Rig rig;
    rig.at(5, Rig::kH);
    ASSERT_EQ(0, brellan_issue_append(rig.e(), rig.packets(4, c.seq)));
    EXPECT_EQ(c.want, rig.take()) << std::hex << c.seq;
  }
}

TEST(AppendIssue, ChainMembersAskForTheInterruptOnlyEveryTenthSegment) {
  Rig rig;
  rig.at(5, Rig::kH);
  brellan_request *head = rig.packets(1, 0x10);
  head->unissued = 3;  // members still to come
  uint32_t irqs = 0;
  for (int i = 0; i < 12; i++) {
    brellan_request *r = rig.packets(1, 0x10 + i);
    r->head = head;
    ASSERT_EQ(0, brellan_issue_append(rig.e(), r));
    for (auto &w : rig.take()) irqs += w.find(" irq") != std::string::npos;
  }
  EXPECT_EQ(1u, irqs) << "segments 1..10 go quietly, the 11th reports";
}

TEST(AppendIssue, AppendPointMoves) {
  Rig rig;
  rig.at(5, Rig::kH);
  ASSERT_EQ(0, brellan_issue_append(rig.e(), rig.packets(4, 0x100)));
  rig.take();
  const uint32_t end = Rig::kH + 4 * Rig::kS;  // 2144: 1952 bytes left in page 0

  // Advance: close (pad and program the page) and open the next EB, the
  // opener asking for the interrupt.
  brellan_request *adv = rig.request(BRELLAN_REQ_ADVANCE_APPEND_POINT);
  adv->addr = brellan_addr_make(5, 0);
  ASSERT_EQ(0, brellan_issue_advance_append_point(rig.e(), adv));
  EXPECT_EQ((V{"PKT zeros 1x244", "TRIGGER", "PKT copy 1x8 irq"}), rig.take());
  EXPECT_EQ(brellan_addr_make(6, Rig::kH), adv->result_addr);
  (void)end;

  // Advance naming another EB: nothing.
  brellan_request *other = rig.request(BRELLAN_REQ_ADVANCE_APPEND_POINT);
  other->addr = brellan_addr_make(5, 0);
  ASSERT_EQ(0, brellan_issue_advance_append_point(rig.e(), other));
  EXPECT_TRUE(rig.take().empty());

  // Close: pads the open page.
  brellan_request *close = rig.request(BRELLAN_REQ_CLOSE_APPEND_POINT);
  close->addr = brellan_addr_make(6, 0);
  ASSERT_EQ(0, brellan_issue_close_append_point(rig.e(), close));
  EXPECT_EQ((V{"PKT zeros 1x504", "TRIGGER"}), rig.take());
  EXPECT_EQ(brellan_addr_make(6, Rig::kPage), close->result_addr);

  // Set: moves the point; the old one is reported in addr.
  brellan_request *set = rig.request(BRELLAN_REQ_SET_APPEND_POINT);
  set->addr = brellan_addr_make(9, 2 * Rig::kPage);
  ASSERT_EQ(0, brellan_issue_set_append_point(rig.e(), set));
  EXPECT_TRUE(rig.take().empty());
  EXPECT_EQ(brellan_addr_make(6, Rig::kPage), set->addr);
  EXPECT_EQ(brellan_addr_make(9, 2 * Rig::kPage), set->result_addr);
  EXPECT_EQ(9u, rig.e()->append_pos.eb);
  EXPECT_EQ(2 * Rig::kPage, rig.e()->append_pos.pos);
}

TEST(AppendIssue, FailingToOpenTheNextEbFailsTheChannelAndLeavesNoAppendPoint) {
  {
    Rig rig;
    rig.out_of_ebs = true;
    rig.at(5, kD - 200);
    brellan_request *r = rig.packets(1, 0x100);
    r->flags &= ~REQ_PACKET_DATA;
    ASSERT_EQ(0, brellan_issue_append(rig.e(), r));
    EXPECT_EQ(1, rig.channel_failed);
    EXPECT_EQ(BRELLAN_NO_EB, rig.e()->append_pos.eb);
    EXPECT_EQ(0u, rig.words_tagged());
  }
  {
    Rig rig;
    for (uint32_t i = 0; i < rig.e()->ebo.slots; i++) brellan_ioc_take(&rig.e()->ebo);
    rig.at(5, kD - 200);
    brellan_request *r = rig.packets(1, 0x100);
    r->flags &= ~REQ_PACKET_DATA;
    ASSERT_EQ(0, brellan_issue_append(rig.e(), r));
    EXPECT_EQ(1, rig.channel_failed);
    // An append with no append point fails instead of writing anywhere.
    brellan_request *next = rig.packets(1, 0x200);
    rig.at(BRELLAN_NO_EB, 0);
    EXPECT_EQ(-5, brellan_issue_append(rig.e(), next));
    EXPECT_NE(0u, next->flags & REQ_FAILED);
  }
}

}  // namespace

namespace {

// With a footer and an index per EB: opening writes the opener and starts
// both; closing on the last page writes the index packets, fills to the
// data end, writes the footer and pads the page. The index lists exactly
// the packets written.
TEST(AppendIssue, EbCloseWritesTheIndexTheFooterAndPadsTheLastPage) {
  constexpr uint32_t T = 280;
  constexpr uint32_t D = (Rig::kEbBytes - Rig::kH - T) / Rig::kS * Rig::kS + Rig::kH;  // 15664
  Rig rig(T, 1);
  rig.at(5, Rig::kH);
  brellan_request *adv = rig.request(BRELLAN_REQ_ADVANCE_APPEND_POINT);
  adv->addr = brellan_addr_make(5, 0);
  ASSERT_EQ(0, brellan_issue_advance_append_point(rig.e(), adv));
  ASSERT_NE(nullptr, rig.s()->media.footer);
  ASSERT_NE(nullptr, rig.s()->media.index);
  for (int i = 0; i < 7; i++) ASSERT_EQ(0, brellan_issue_append(rig.e(), rig.packets(4, 0x1000 + 4 * i)));
  EXPECT_EQ(Rig::kH + 28 * Rig::kS, rig.e()->append_pos.pos);
  rig.take();
  const uint32_t slot = rig.s()->index_slot;
  const uint8_t *index = static_cast<const uint8_t *>(rig.e()->ebi.buf[slot]);
  brellan_request *close = rig.request(BRELLAN_REQ_CLOSE_APPEND_POINT);
  close->addr = brellan_addr_make(6, 0);
  ASSERT_EQ(0, brellan_issue_close_append_point(rig.e(), close));
  // Every packetizer command of a close asks for a report: whichever turns
  // out to be its last, the card reports the close's whole window.
  EXPECT_EQ((V{"TAG lo=ffff7a00", "TAG hi=ffffff op=a0", "PKT tagged 1x64 irq",  // one index packet
               "PKT zeros 1x65 irq",                                             // fill to the data end
               "PKT copy 1x35 irq",                                              // the footer
               "PKT zeros 1x55", "TRIGGER"}),                                // the rest of the last page
            rig.take());
  EXPECT_NE(0u, close->flags & REQ_EBF_BUF);
  EXPECT_NE(0u, close->ebi_mask & (1u << slot));
  EXPECT_EQ(Rig::kEbBytes, rig.e()->append_pos.pos);
  (void)D;

  // The index, read from its own layout: EB, entries, stride, then a
  // position entry for the run at H and one entry per packet.
  auto u16 = [&](uint32_t o) { return uint32_t(index[o] | index[o + 1] << 8); };
  auto u32 = [&](uint32_t o) { return u16(o) | u16(o + 2) << 16; };
  auto u64 = [&](uint32_t o) { return uint64_t(u32(o)) | uint64_t(u32(o + 4)) << 32; };
  EXPECT_EQ(6u, u16(2));
  EXPECT_EQ(Rig::kS, u32(16));
  const uint32_t entries = u32(12);
  ASSERT_GE(entries, 2u);
  // A position entry (0x8C, run length, EB offset) is followed by the entry
  // of its run's first packet; a lone packet entry sits at the expected
  // position; 0x90 runs are compressed (count - 1 in the top byte).
  uint32_t packets = 0, run = 0;
  uint64_t next_addr = 0x1000;
  for (uint32_t i = 0; i < entries; i++) {
    const uint64_t en = u64(40 + 8 * i);
    const uint32_t tag = uint32_t(en >> 56);
    if (tag == 0x8C) {
      run = uint32_t(en >> 32) & 0xFFFFFFu;
      EXPECT_EQ(Rig::kH + packets * Rig::kS, uint32_t(en)) << "entry " << i;
      continue;
    }
    const uint32_t n = run ? run : 1;
    run = 0;
    EXPECT_EQ(0x30u, tag) << "entry " << i;
    EXPECT_EQ(next_addr, en & BRELLAN_ADDR_MASK) << "entry " << i;
    next_addr += n;
    packets += n;
  }
  EXPECT_EQ(28u, packets);
}

}  // namespace
