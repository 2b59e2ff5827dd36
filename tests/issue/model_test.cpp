// The issue functions against the card model: a page of opener, tagged
// packets (whose address low word wraps) and fill written through the
// append path and programmed by the page fill's trigger; the NAND image
// parsed independently (opener, packets every stride with their 8-byte
// headers, fill); read back split differently from the write, with the
// pending discard carried to the next read; a masked read delivering
// exactly its packets; a read whose expected tags do not match reported
// by the card. With chunks that carry their check bytes on NAND, pages
// written through the append path read back through the channel's encoder
// from every chunk of the page.
#include <gtest/gtest.h>

#include "../cardsim_packet/packet_fixture.h"
#include "kernel/brellan/issue/brellan_append.h"
#include "kernel/brellan/issue/brellan_issue.h"
#include "kernel/brellan/issue/brellan_read_issue.h"
#include "kernel/brellan/nand/brellan_encode.h"

namespace {

constexpr uint32_t kPage = 2 * PacketTest::kChunk;  // 1920 logical bytes, two chunks
constexpr uint32_t kH = 64, kP = 504, kS = 512, kN = 3, kBlock = 8;
constexpr uint64_t kAddr = 0x00010203FFFFFFFEull;
constexpr uint8_t kOp = 0x42;

class IssueModelTest : public PacketTest {
 protected:
  void SetUp() override {
    PacketTest::SetUp();
    self_ = this;
    e_.media.page_len = [](void *, uint16_t, uint16_t) { return kPage; };
    e_.media.page_start = [](void *, uint16_t, uint16_t p) { return uint32_t(p) * kPage; };
    e_.media.pos_to_page = [](void *, uint16_t, uint32_t off, uint16_t *p, uint32_t *in) {
      *p = uint16_t(off / kPage);
      *in = off % kPage;
    };
    e_.media.eb_capacity = [](void *, uint16_t) { return 4 * kPage; };
    e_.geo.pages_per_eb = 4;
    // A record's page program is staged when the record opens; the page
    // fill's trigger programs it.
    e_.hooks.flush_record_program = [](void *, brellan_flush_record *rec) {
      auto entries = nandt::program(0, Row(kBlock, rec->page), kAllPads, kDataMask, kHeader, kPage);
      entries.pop_back();  // the trigger is the flush path's
      self_->Run(entries);
    };
    brellan_issue_geometry g{};
    g.header_bytes = kH;
    g.index_payload = kP;
    g.stride = kS;
    g.chunk_bytes = g.chunk_nand = kChunk;
    g.default_opcode = kOp;
    ASSERT_EQ(0, brellan_issue_install(&s_, &e_, nullptr, &g, nullptr));
    for (auto &n : e_.res_max) n = 100000;
  }
  void TearDown() override {
    for (auto &a : attached_) {
      brellan_request_sgl_dma_unmap(a.r);
      kqor_sgl_destroy(a.r->sgl);
    }
    PacketTest::TearDown();
  }
  // The request's own buffer: a list over `bytes` bytes, DMA-mapped.
  uint8_t *Attach(brellan_request *r, uint32_t bytes, bool to_card) {
    auto *buf = static_cast<uint8_t *>(Buffer(bytes));
    attached_.push_back({r, std::make_unique<kqor_dma_map>()});
    std::memset(static_cast<void *>(attached_.back().map.get()), 0, sizeof(kqor_dma_map));
    r->own_dma_map = attached_.back().map.get();
    EXPECT_EQ(kqor_sgl_map_kernel_buffer(dev_, &r->sgl, buf, bytes), 0);
    EXPECT_GE(brellan_request_sgl_dma_map(r, to_card ? KQOR_SGL_DIR_TO_DEVICE : KQOR_SGL_DIR_FROM_DEVICE), 0);
    return buf;
  }
  brellan_request *Req(int32_t type) {
    reqs_.push_back(std::make_unique<brellan_request>());
    brellan_request *r = reqs_.back().get();
    std::memset(static_cast<void *>(r), 0, sizeof *r);
    brellan_init_request(r);
    r->type = type;
    r->engine = &e_;
    for (auto &n : r->need) n = 100000;
    return r;
  }
  brellan_request *Read(uint32_t off, uint32_t packets, uint64_t first) {
    brellan_request *r = Req(BRELLAN_REQ_READ);
    r->addr = brellan_addr_make(kBlock, off);
    r->data_kind = BRELLAN_DATA_PACKETS;
    r->packet_size = kP;
    r->packet_span = kS;
    r->eb_header_bytes = kH;
    r->length = packets * kP;
    r->packet_seq = first;
    r->opcode = kOp;
    return r;
  }
  // Writes page 0: opener, three tagged packets, fill to the page end.
  void WritePage() {
    e_.append_pos = {kBlock, 0};
    s_.media.eb = kBlock;
    brellan_request *opener = Req(BRELLAN_REQ_APPEND);
    opener->data_kind = BRELLAN_DATA_RAW;
    opener->length = kH;
    std::memcpy(Attach(opener, kH, true), opener_.data(), kH);
    ASSERT_EQ(0, brellan_issue_append(&e_, opener));
    brellan_request *pk = Req(BRELLAN_REQ_APPEND);
    pk->data_kind = BRELLAN_DATA_PACKETS;
    pk->packet_size = kP;
    pk->packet_span = kS;
    pk->length = kN * kP;
    pk->packet_seq = kAddr;
    pk->opcode = kOp;
    pk->flags |= REQ_PACKET_DATA;
    std::memcpy(Attach(pk, kN * kP, true), payload_.data(), kN * kP);
    ASSERT_EQ(0, brellan_issue_append(&e_, pk));
    brellan_request *close = Req(BRELLAN_REQ_CLOSE_APPEND_POINT);
    close->addr = brellan_addr_make(kBlock, 0);
    ASSERT_EQ(0, brellan_issue_close_append_point(&e_, close));
    EXPECT_EQ(0, opener->status);
    EXPECT_EQ(0, pk->status);
    Flush();
  }

  static std::vector<uint8_t> pktt_header(uint64_t a) {
    auto h = pktt::header(a, kOp);
    return std::vector<uint8_t>(h.begin(), h.end());
  }
  struct Attached {
    brellan_request *r;
    std::unique_ptr<kqor_dma_map> map;
  };
  std::vector<Attached> attached_;
  static inline IssueModelTest *self_ = nullptr;
  brellan_issue_state s_{};
  std::vector<std::unique_ptr<brellan_request>> reqs_;
  const std::vector<uint8_t> opener_ = Pattern(kH, 1), payload_ = Pattern(kN * kP, 2);
};

TEST_F(IssueModelTest, PageImageHoldsOpenerPacketsWithHeadersAndFill) {
  WritePage();
  bool parity = false;
  const std::vector<uint8_t> row = ArrayRow(kBlock, 0, kPage, &parity);
  EXPECT_TRUE(parity);
  EXPECT_EQ(packet_->bytes_packetized(0), kPage);
  // Independent parse: opener, then a packet every stride from H.
  EXPECT_EQ(std::vector<uint8_t>(row.begin(), row.begin() + kH), opener_);
  uint64_t a = kAddr;
  for (uint32_t i = 0; i < kN; i++, a = (a + 1) & 0x00FFFFFFFFFFFFFFull) {
    const uint8_t *h = row.data() + kH + i * kS;
    EXPECT_EQ(h[0], kOp) << i;
    EXPECT_EQ(h[1], uint8_t(a >> 48)) << i;
    EXPECT_EQ(uint32_t(h[2] | h[3] << 8), uint32_t((a >> 32) & 0xFFFF)) << i;
    EXPECT_EQ(uint32_t(h[4] | h[5] << 8 | h[6] << 16 | uint32_t(h[7]) << 24), uint32_t(a)) << i;
    EXPECT_TRUE(std::equal(h + 8, h + kS, payload_.begin() + i * kP)) << i;
  }
  for (uint32_t i = kH + kN * kS; i < kPage; i++) ASSERT_EQ(row[i], 0) << "fill at " << i;
}

TEST_F(IssueModelTest, ReadsSplitDifferentlyCarryThePendingDiscard) {
  WritePage();
  // Packets 1 and 2 (addresses past the wrap), then packet 0 alone.
  brellan_request *r1 = Read(kH + kS, 2, kAddr + 1);
  uint8_t *out1 = Attach(r1, 2 * kP, false);
  ReadNand(kBlock, 0, 0, kPage);  // what the channel encoder queues for the chunks
  ASSERT_EQ(0, brellan_issue_read(&e_, r1));
  EXPECT_EQ(brellan_phys_addr(kBlock, 0, 0), r1->report_addr);
  Flush();
  EXPECT_EQ(std::vector<uint8_t>(out1, out1 + 2 * kP),
            std::vector<uint8_t>(payload_.begin() + kP, payload_.end()));
  EXPECT_EQ(s_.pending_discard, kPage - (kH + kN * kS));
  brellan_request *r2 = Read(kH, 1, kAddr);
  uint8_t *out2 = Attach(r2, kP, false);
  ReadNand(kBlock, 0, 0, kChunk);  // what the channel encoder queues for the chunks
  ASSERT_EQ(0, brellan_issue_read(&e_, r2));
  brellan_issue_drop_pending(&s_, nullptr);
  Flush();
  EXPECT_EQ(std::vector<uint8_t>(out2, out2 + kP), std::vector<uint8_t>(payload_.begin(), payload_.begin() + kP));
  EXPECT_TRUE(packet_->tag_failures(0).empty());
  EXPECT_EQ(nand_->read_fifo_left(0), 0u);
}

TEST_F(IssueModelTest, MaskedReadDeliversExactlyTheMaskedPackets) {
  WritePage();
  static uint8_t mask[128];
  std::memset(mask, 0, sizeof mask);
  mask[0] = 0x02;  // packet 1 only (its header and payload, as stored)
  brellan_request *r = Req(BRELLAN_REQ_MASKED_READ);
  r->addr = brellan_addr_make(kBlock, 0);
  r->packet_count = uint64_t(uintptr_t(mask));
  r->packet_span = kS;
  r->eb_header_bytes = kH;
  r->length = kS;
  uint8_t *out = Attach(r, kS, false);
  // The header area (shorter than a chunk) and packet 0 are dropped, packet
  // 1 delivered, the rest of the page left pending.
  ReadNand(kBlock, 0, 0, kPage);  // what the channel encoder queues for the chunks
  ASSERT_EQ(0, brellan_issue_masked_page_read(&e_, r));
  EXPECT_EQ(brellan_phys_addr(kBlock, 0, 0), r->report_addr);
  brellan_issue_drop_pending(&s_, nullptr);
  Flush();
  std::vector<uint8_t> want = pktt_header(kAddr + 1);
  want.insert(want.end(), payload_.begin() + kP, payload_.begin() + 2 * kP);
  EXPECT_EQ(std::vector<uint8_t>(out, out + kS), want);
  EXPECT_EQ(nand_->read_fifo_left(0), 0u);
}

TEST_F(IssueModelTest, WrongExpectedTagsAreReportedByTheCard) {
  WritePage();
  brellan_request *r = Read(kH, 1, kAddr + 7);  // not the packet's address
  Attach(r, kP, false);
  ReadNand(kBlock, 0, 0, kChunk);  // what the channel encoder queues for the chunks
  ASSERT_EQ(0, brellan_issue_read(&e_, r));
  brellan_issue_drop_pending(&s_, nullptr);
  Flush();
  EXPECT_EQ(packet_->tag_failures(0).size(), 1u);
  expected_packet_errors_ = packet_->total_errors();
}

}  // namespace

namespace {

// A card whose NAND streams carry each ECC chunk's check bytes: a chunk is
// 896 logical and 960 NAND bytes. A page of 15 chunks (13,440 logical,
// 14,400 NAND bytes) is long enough that the NAND offset of its last chunk
// (13,440) reaches past the page's logical length. The channel is set up
// by hand for the model's default geometry (2 banks of 7 data pads and a
// parity pad, one plane, 64 pages a block).
class CheckBytesModelTest : public PacketTest {
 protected:
  static constexpr uint32_t kData = 896, kNandChunk = 960, kChunks = 15;
  static constexpr uint32_t kLogical = kChunks * kData, kNand = kChunks * kNandChunk, kBlock = 8;
  static constexpr uint32_t kPages = 2, kH = 64;

  void SetUp() override {
    PacketTest::SetUp();
    // The fixture's card again, with check bytes stored.
    Close();
    cardsim::Profile p = cardsim::Profile::defaults(0);
    p.set("nand.check_bytes", "0");  // NAND and logical bytes the same
    p.set("nand.check_bytes", "1");
    p.set("nand.trigger_carry", "1");  // the EB's data is one packetizer command over both pages
    Open(p, test_engine_geometry());
    packet_ = card_->find_component<cardsim::Packet>();
    nand_ = card_->find_component<cardsim::Nand>();
    ASSERT_NE(nand_, nullptr);
    ASSERT_EQ(nand_->chunk_bytes(), kNandChunk);
    ASSERT_EQ(nand_->chunk_data_bytes(), kData);
    self_ = this;
    e_.media.page_len = [](void *, uint16_t, uint16_t) { return kLogical; };
    e_.media.page_start = [](void *, uint16_t, uint16_t pg) { return uint32_t(pg) * kLogical; };
    e_.media.pos_to_page = [](void *, uint16_t, uint32_t off, uint16_t *pg, uint32_t *in) {
      *pg = uint16_t(off / kLogical);
      *in = off % kLogical;
    };
    e_.media.eb_capacity = [](void *, uint16_t) { return kPages * kLogical; };
    e_.geo.pages_per_eb = kPages;
    for (auto &n : e_.res_max) n = 100000;

    std::memset(static_cast<void *>(&ch_), 0, sizeof ch_);
    brellan_nand_init(&ch_, "wyc3", &e_);
    ch_.banks = 2;
    ch_.bank_log2 = 1;
    ch_.chip_enables = 2;
    ch_.total_pads = 8;
    ch_.data_pads = 7;
    ch_.parity_pads = 1;
    ch_.layout_width = 8;
    ch_.pads_per_module = 8;
    ch_.page_bits = kPageBits;
    ch_.block_bits = 7;
    ch_.planes = 1;
    ch_.chunk_data = kData;
    ch_.chunk_ecc = kNandChunk - kData;
    ch_.chunk_bytes = kNandChunk;
    for (uint32_t b = 0; b < 2; b++) {
      lebmap_[BRELLAN_LEBMAP_VALID(b, 0)] = kAllPads;
      lebmap_[BRELLAN_LEBMAP_HEADER_PAD(b)] = kHeader;
      lebmap_[BRELLAN_LEBMAP_DATA_PADS(b)] = kDataMask;
      lebmap_[BRELLAN_LEBMAP_PLANE_BYTES(b, 0)] = kNand;
    }
    ch_.ops.ctx = this;
    ch_.ops.lebmap = [](void *c, uint16_t) -> const uint32_t * { return static_cast<CheckBytesModelTest *>(c)->lebmap_; };
    // A record's page program is staged by the channel's encoder when the
    // record opens; the page fill's trigger programs it.
    e_.hooks.flush_record_program = [](void *, brellan_flush_record *rec) {
      brellan_encode_flush_program(&self_->ch_, rec, uint32_t(rec->eb) | uint32_t(rec->phys_page) << 16);
    };
    brellan_issue_geometry g{};
    g.header_bytes = kH;
    g.index_payload = 504;
    g.stride = 512;
    g.chunk_bytes = kData;
    g.chunk_nand = kNandChunk;
    g.default_opcode = 0x42;
    ASSERT_EQ(0, brellan_issue_install(&s_, &e_, &ch_, &g, nullptr));
  }
  void TearDown() override {
    for (auto &a : attached_) {
      brellan_request_sgl_dma_unmap(a.r);
      kqor_sgl_destroy(a.r->sgl);
    }
    PacketTest::TearDown();
    brellan_nand_release(&ch_);
  }
  uint8_t *Attach(brellan_request *r, uint32_t bytes, bool to_card) {
    auto *buf = static_cast<uint8_t *>(Buffer(bytes));
    attached_.push_back({r, std::make_unique<kqor_dma_map>()});
    std::memset(static_cast<void *>(attached_.back().map.get()), 0, sizeof(kqor_dma_map));
    r->own_dma_map = attached_.back().map.get();
    EXPECT_EQ(kqor_sgl_map_kernel_buffer(dev_, &r->sgl, buf, bytes), 0);
    EXPECT_GE(brellan_request_sgl_dma_map(r, to_card ? KQOR_SGL_DIR_TO_DEVICE : KQOR_SGL_DIR_FROM_DEVICE), 0);
    return buf;
  }
  brellan_request *Req(int32_t type) {
    reqs_.push_back(std::make_unique<brellan_request>());
    brellan_request *r = reqs_.back().get();
    std::memset(static_cast<void *>(r), 0, sizeof *r);
    brellan_init_request(r);
    r->type = type;
    r->engine = &e_;
    for (auto &n : r->need) n = 100000;
    return r;
  }
  // Both pages of the EB: the opener, raw bytes to the data end (the last
  // whole stride), then the close's fill to the page end.
  void WriteEb() {
    e_.append_pos = {kBlock, 0};
    s_.media.eb = kBlock;
    constexpr uint32_t kDataEnd = (kPages * kLogical - kH) / 512 * 512 + kH;
    image_ = Pattern(kPages * kLogical, 5);
    std::fill(image_.begin() + kDataEnd, image_.end(), 0);
    brellan_request *opener = Req(BRELLAN_REQ_APPEND);
    opener->data_kind = BRELLAN_DATA_RAW;
    opener->length = kH;
    std::memcpy(Attach(opener, kH, true), image_.data(), kH);
    ASSERT_EQ(0, brellan_issue_append(&e_, opener));
    brellan_request *data = Req(BRELLAN_REQ_APPEND);
    data->data_kind = BRELLAN_DATA_RAW;
    data->length = kDataEnd - kH;
    std::memcpy(Attach(data, data->length, true), image_.data() + kH, data->length);
    ASSERT_EQ(0, brellan_issue_append(&e_, data));
    brellan_request *close = Req(BRELLAN_REQ_CLOSE_APPEND_POINT);
    close->addr = brellan_addr_make(kBlock, 0);
    ASSERT_EQ(0, brellan_issue_close_append_point(&e_, close));
    Flush();
    EXPECT_EQ(0, opener->status);
    EXPECT_EQ(0, data->status);
    EXPECT_EQ(packet_->bytes_packetized(0), kPages * kLogical);
  }

  struct Attached {
    brellan_request *r;
    std::unique_ptr<kqor_dma_map> map;
  };
  static inline CheckBytesModelTest *self_ = nullptr;
  std::vector<Attached> attached_;
  brellan_nand ch_;
  uint32_t lebmap_[BRELLAN_LEBMAP_WORDS] = {};
  brellan_issue_state s_{};
  std::vector<std::unique_ptr<brellan_request>> reqs_;
  std::vector<uint8_t> image_;
};

TEST_F(CheckBytesModelTest, ReadsFromEveryChunkOfThePageRoundTrip) {
  WriteEb();
  // Each page holds its chunks' check bytes on NAND: the row of page 0
  // starts with the first chunk's data, then 64 check bytes.
  const std::vector<uint8_t> row = ArrayRow(kBlock, 0, kNand);
  EXPECT_TRUE(std::equal(row.begin(), row.begin() + kData, image_.begin()));
  EXPECT_TRUE(std::equal(row.begin() + kNandChunk, row.begin() + kNandChunk + kData, image_.begin() + kData));
  struct Case {
    uint32_t offset, length;
  };
  std::vector<Case> cases;
  for (uint32_t c = 0; c < kPages * kChunks; c++) cases.push_back({c * kData, kData});  // every chunk alone
  cases.push_back({(kChunks - 1) * kData + 96, kData});      // the last chunk of page 0 into page 1
  cases.push_back({(kChunks - 2) * kData, 4 * kData});       // across the page end on whole chunks
  cases.push_back({kLogical - 8, 16});                       // a few bytes each side of it
  cases.push_back({kH, kPages * kLogical - kH});              // the whole EB after the opener
  for (const Case &k : cases) {
    SCOPED_TRACE(std::to_string(k.offset) + "+" + std::to_string(k.length));
    brellan_request *r = Req(BRELLAN_REQ_READ);
    r->addr = brellan_addr_make(kBlock, k.offset);
    r->data_kind = BRELLAN_DATA_RAW;
    r->length = k.length;
    uint8_t *out = Attach(r, k.length, false);
    ASSERT_EQ(0, brellan_issue_read(&e_, r));
    brellan_issue_drop_pending(&s_, nullptr);
    brellan_engine_doorbell(&e_);
    Flush();
    EXPECT_EQ(0, r->status);
    EXPECT_TRUE(std::equal(out, out + k.length, image_.begin() + k.offset));
    EXPECT_EQ(nand_->read_fifo_left(0), 0u);
  }
}

}  // namespace
