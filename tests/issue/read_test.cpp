// Read-side issue: golden depacketizer streams for chunk rounding and the
// pending discard, chunks already read good and the partial first packet,
// the tag check split at the 2^32 wrap, zero reads, reads refused for
// running past the EB, masked page reads, and page programs.
#include <gtest/gtest.h>

#include "issue_rig.h"

namespace {

using issue_test::Rig;
using V = std::vector<std::string>;

TEST(ReadIssue, ChunkRoundingLeavesAPendingDiscardTheNextReadDropsFirst) {
  Rig rig;
  // 8 bytes into a chunk, 496 bytes: 8 dropped before, 8 left after.
  ASSERT_EQ(0, brellan_issue_read(rig.e(), rig.read(5, 1032, 496, BRELLAN_DATA_RAW)));
  EXPECT_EQ((V{"DEPKT drop 1x1", "DEPKT deliver 1x62"}), rig.take());
  EXPECT_EQ(8u, rig.s()->pending_discard);
  EXPECT_EQ(512u, rig.s()->stats.bytes_read);
  ASSERT_EQ(0, brellan_issue_read(rig.e(), rig.read(5, 2048, 4096 + 512, BRELLAN_DATA_RAW)));
  EXPECT_EQ((V{"DEPKT drop 1x1", "DEPKT deliver 1x512", "DEPKT deliver 1x64"}), rig.take());
  EXPECT_EQ(0u, rig.s()->pending_discard);
  brellan_issue_drop_pending(rig.s(), nullptr);
  EXPECT_TRUE(rig.take().empty());
}

TEST(ReadIssue, ChunksReadGoodAreSkippedAndThePartialFirstPacketIsDeliveredUnchecked) {
  Rig rig;
  brellan_request *r = rig.read(5, Rig::kH, 4 * Rig::kP, BRELLAN_DATA_PACKETS, 0x200);
  r->agc = 1;  // the first chunk was read good already
  ASSERT_EQ(0, brellan_issue_read(rig.e(), r));
  // 448 media bytes of the first packet lie in the skipped chunk: its last
  // 72 payload bytes come unchecked, then three packets are checked from
  // address 0x201.
  EXPECT_EQ((V{"DEPKT deliver 1x9", "ETAG lo=201", "ETAG hi=0 op=30", "DEPKT check 3x64"}), rig.take());
  EXPECT_EQ(416u, rig.s()->pending_discard);
  EXPECT_EQ(brellan_phys_addr(5, 0, 512), r->report_addr);
}

TEST(ReadIssue, TagCheckSplitsOnlyWhereTheLowWordCarries) {
  struct Case {
    uint64_t seq;
    V want;
  } cases[] = {
      {0x3FFFFFFFEull,
       {"DEPKT drop 1x8", "ETAG lo=fffffffe", "ETAG hi=300 op=30", "DEPKT check 2x64", "ETAG lo=0", "ETAG hi=400 op=30",
        "DEPKT check 2x64"}},
      {0x3FFFFFFFCull, {"DEPKT drop 1x8", "ETAG lo=fffffffc", "ETAG hi=300 op=30", "DEPKT check 4x64"}},
  };
  for (const Case &c : cases) {
    Rig rig;
    ASSERT_EQ(0, brellan_issue_read(rig.e(), rig.read(5, Rig::kH, 4 * Rig::kP, BRELLAN_DATA_PACKETS, c.seq)));
    EXPECT_EQ(c.want, rig.take()) << std::hex << c.seq;
  }
}

TEST(ReadIssue, ZerosAndCheckReads) {
  Rig rig;
  ASSERT_EQ(0, brellan_issue_read(rig.e(), rig.read(5, 0, 1024, BRELLAN_DATA_ZEROS)));
  EXPECT_EQ((V{"DEPKT zeros 1x128"}), rig.take());
  EXPECT_EQ(0u, rig.s()->stats.bytes_read) << "a zero read reads nothing";
  ASSERT_EQ(0, brellan_issue_read(rig.e(), rig.read(5, 0, 512, BRELLAN_DATA_CHECK_READ)));
  EXPECT_EQ((V{"DEPKT drop 1x63", "DEPKT deliver 1x1"}), rig.take());
}

TEST(ReadIssue, ContiguousRunIssuesOnceForAllItsMembers) {
  Rig rig;
  brellan_request *a = rig.read(5, 0, 512, BRELLAN_DATA_RAW);
  brellan_request *b = rig.read(5, 512, 1024, BRELLAN_DATA_RAW);
  a->contig_head = b->contig_head = a;
  a->contig_next = b;
  ASSERT_EQ(0, brellan_issue_read(rig.e(), a));
  EXPECT_EQ((V{"DEPKT deliver 1x192"}), rig.take());
  ASSERT_EQ(0, brellan_issue_read(rig.e(), b));
  EXPECT_TRUE(rig.take().empty());
}

TEST(ReadIssue, AReadPastTheEbIsRefusedWithoutDisturbingTheStream) {
  Rig rig;
  ASSERT_EQ(0, brellan_issue_read(rig.e(), rig.read(5, 1032, 496, BRELLAN_DATA_RAW)));
  rig.take();
  brellan_request *r = rig.read(5, Rig::kEbBytes - 384, 1024, BRELLAN_DATA_RAW);
  EXPECT_EQ(-22, brellan_issue_read(rig.e(), r));
  EXPECT_EQ(-22, r->status);
  EXPECT_NE(0u, r->flags & REQ_FAILED);
  // Only the earlier read's leftover is dropped; nothing of the refused read.
  EXPECT_EQ((V{"DEPKT drop 1x1"}), rig.take());
  EXPECT_EQ(0u, rig.s()->pending_discard);
  EXPECT_EQ(1u, rig.s()->stats.spans_refused);
  // The stream is in step for the next read.
  ASSERT_EQ(0, brellan_issue_read(rig.e(), rig.read(5, 0, 512, BRELLAN_DATA_RAW)));
  EXPECT_EQ((V{"DEPKT deliver 1x64"}), rig.take());
}

TEST(ReadIssue, MaskedPageReadDeliversTheMaskedPacketsAndReadsFewerChunks) {
  Rig rig;
  static uint8_t mask[128];
  std::memset(mask, 0, sizeof mask);
  mask[0] = 0x0C;  // packets 2 and 3 of page 1
  brellan_request *r = rig.request(BRELLAN_REQ_MASKED_READ);
  r->addr = brellan_addr_make(5, Rig::kPage);
  r->packet_count = uint64_t(uintptr_t(mask));
  r->packet_span = Rig::kS;
  r->eb_header_bytes = Rig::kH;
  r->length = 2 * Rig::kS;
  ASSERT_EQ(0, brellan_issue_masked_page_read(rig.e(), r));
  // Page 1 starts with a 128-byte packet tail: packets 0 and 1 are 648
  // bytes, whose first chunk is not read; 136 dropped, 1040 delivered; the
  // rest is not read beyond its partial chunk (360 bytes pending).
  EXPECT_EQ((V{"DEPKT drop 1x17", "DEPKT deliver 1x130"}), rig.take());
  EXPECT_EQ(brellan_phys_addr(5, 1, 512), r->report_addr);
  EXPECT_EQ(360u, rig.s()->pending_discard);
  EXPECT_EQ(1536u, rig.s()->stats.bytes_read);
  // The next read drops it first.
  ASSERT_EQ(0, brellan_issue_read(rig.e(), rig.read(5, 0, 512, BRELLAN_DATA_RAW)));
  EXPECT_EQ((V{"DEPKT drop 1x45", "DEPKT deliver 1x64"}), rig.take());
}

TEST(ReadIssue, PageProgramQueuesItsDataBeforeThePageIsTriggered) {
  struct Case {
    uint64_t flags;
    uint32_t kind;
    V want;
  } cases[] = {
      {REQ_FLUSH_TRACKED, BRELLAN_DATA_RAW, {"PKT copy 1x512", "TRIGGER"}},
      {0, BRELLAN_DATA_RAW, {"PKT copy 1x512 irq", "TRIGGER"}},
      {0, BRELLAN_DATA_ZEROS, {"PKT zeros 1x512", "TRIGGER"}},
  };
  for (const Case &c : cases) {
    Rig rig;
    brellan_request *r = rig.request(BRELLAN_REQ_PAGE_PROGRAM);
    r->addr = brellan_addr_make(5, 2 * Rig::kPage);
    r->length = Rig::kPage;
    r->data_kind = c.kind;
    r->flags = c.flags;
    ASSERT_EQ(0, brellan_issue_page_program(rig.e(), r));
    EXPECT_EQ(c.want, rig.take());
    EXPECT_EQ(uint64_t(Rig::kPage), rig.s()->stats.bytes_programmed);
  }
}

}  // namespace

namespace {

// With the channel's encoder: one NAND read per page touched, queued
// before the depacketizer words; a read past the EB's pages queues none.
TEST(ReadIssue, NandReadsPerPageAndNoneForARefusedRead) {
  Rig rig(0, 0, true);
  brellan_request *r = rig.read(5, Rig::kPage - 512, 1024, BRELLAN_DATA_RAW);
  ASSERT_EQ(0, brellan_issue_read(rig.e(), r));
  auto v = rig.take();
  std::vector<std::string> words;
  for (auto &w : v)
    if (w.rfind("READ bank", 0) == 0 || w.rfind("DEPKT", 0) == 0) words.push_back(w);
  EXPECT_EQ((V{"READ bank 0", "READ bank 1", "DEPKT deliver 1x128"}), words);
  EXPECT_EQ(3u, r->read_banks);
  EXPECT_EQ(0, rig.channel_failed);

  brellan_request *past = rig.read(5, Rig::kEbBytes - 512, 1024, BRELLAN_DATA_RAW);
  EXPECT_EQ(-22, brellan_issue_read(rig.e(), past));
  EXPECT_TRUE(rig.take().empty()) << "nothing of a refused read goes out";
}

}  // namespace

namespace {

// One NAND read as the ring carries it: bank, NAND offset inside the page
// (column x data pads + the triple's byte offset), NAND bytes moved.
struct nand_read {
  uint32_t bank, offset, bytes;
  bool operator==(const nand_read &o) const { return bank == o.bank && offset == o.offset && bytes == o.bytes; }
};
std::ostream &operator<<(std::ostream &os, const nand_read &r) {
  return os << "{bank " << r.bank << " at " << r.offset << " x " << r.bytes << "}";
}

std::vector<nand_read> nand_reads(const std::vector<issue_test::entry> &ring) {
  std::vector<nand_read> out;
  uint32_t x = 0, e = 0, column = 0, column_cycles = 0;
  for (const auto &en : ring) {
    if (en.reg == 0x1558) x = (en.value & 0xFFFFu) * 8;
    if (en.reg == 0x158C) e = en.value & 0x7Fu;
    if (en.reg == 0x180) column_cycles = 2, column = 0;
    if (en.reg >= 0x91C && en.reg < 0x91C + 0x20 * 8 && (en.reg - 0x91C) % 0x20 == 0 && column_cycles) {
      column |= (en.value & 0xFFu) << (8 * (2 - column_cycles));
      column_cycles--;
    }
    if (en.reg == 0x190) out.push_back({en.value >> 28, column * 7 + e, x});
  }
  return out;
}

// Chunks of 512 logical bytes stored as 640 NAND bytes (128 check bytes):
// a page of 4096 logical bytes is 5120 NAND bytes. Every read goes to the
// page its logical start lies in, at that page's NAND offset, however close
// to the page's end it starts.
TEST(ReadIssue, NandReadsOfChunksWithCheckBytesStayInTheirPage) {
  constexpr uint32_t kNand = 640;
  struct row {
    const char *name;
    uint32_t offset, length;
    std::vector<nand_read> want;
  } rows[] = {
      {"first chunk", 0, 512, {{0, 0, kNand}}},
      {"last chunk of page 0", 3584, 512, {{0, 7 * kNand, kNand}}},
      {"last chunk of page 0 and the first of page 1", 3584, 1024, {{0, 7 * kNand, kNand}, {1, 0, kNand}}},
      {"last chunks of page 1 into page 2", 4096 + 3072, 1536, {{1, 6 * kNand, 2 * kNand}, {0, 0, kNand}}},
      {"inside a chunk, rounded to whole chunks", 1000, 100, {{0, kNand, 2 * kNand}}},
      {"last chunk of the EB", 3 * 4096 + 3584, 512, {{1, 7 * kNand, kNand}}},
  };
  for (const row &k : rows) {
    SCOPED_TRACE(k.name);
    Rig rig(0, 0, true, kNand);
    brellan_request *r = rig.read(5, k.offset, k.length, BRELLAN_DATA_RAW);
    ASSERT_EQ(0, brellan_issue_read(rig.e(), r));
    EXPECT_EQ(nand_reads(rig.ring), k.want);
    EXPECT_EQ(0, rig.channel_failed);
  }
}

}  // namespace
