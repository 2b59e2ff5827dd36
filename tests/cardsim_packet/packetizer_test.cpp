// The packetizer model: each operation and the packet header as they land
// in the NAND array image, host bytes that come before or after the
// command, the completion record of the report bit, and the program
// trigger's check of the bytes produced since the last trigger.
#include <gtest/gtest.h>

#include "packet_fixture.h"

namespace {

using pktt::word;

// One packetizer operation of a case.
struct Op {
  uint32_t op;
  uint32_t bytes;          // copy / zeros: the length; tagged: payload per packet
  uint32_t packets = 0;    // tagged only
  uint64_t address = 0;    // tagged: the first packet's logical address
  uint8_t opcode = 0;
};

// The words the driver would send for an operation, and the bytes the card
// must write for it (host bytes taken from `host` at *at).
void Expand(const Op &o, const std::vector<uint8_t> &host, size_t *at, std::vector<uint32_t> *words,
            std::vector<uint8_t> *page, std::vector<std::pair<uint32_t, uint32_t>> *tags) {
  if (o.op == pktt::kTagged) {
    words->push_back(word(pktt::kTagged, o.packets, o.bytes / 8));
    tags->push_back({pktt::tag_low(o.address), pktt::tag_high(o.address, o.opcode)});
    uint64_t a = o.address;
    for (uint32_t i = 0; i < o.packets; i++, a = pktt::next(a)) {
      auto h = pktt::header(a, o.opcode);
      page->insert(page->end(), h.begin(), h.end());
      page->insert(page->end(), host.begin() + long(*at), host.begin() + long(*at + o.bytes));
      *at += o.bytes;
    }
    return;
  }
  for (uint32_t w : pktt::split(o.op, o.bytes)) {
    words->push_back(w);
    tags->push_back({0, 0});
  }
  if (o.op == pktt::kCopy) {
    page->insert(page->end(), host.begin() + long(*at), host.begin() + long(*at + o.bytes));
    *at += o.bytes;
  } else {
    page->insert(page->end(), o.bytes, 0);
  }
}

uint32_t HostBytes(const Op &o) { return o.op == pktt::kZeros ? 0 : o.op == pktt::kCopy ? o.bytes : o.bytes * o.packets; }

TEST_F(PacketTest, EachOperationLandsInThePageAsTheTablesSay) {
  struct Case {
    const char *what;
    std::vector<Op> ops;
    bool descriptors_after;  // the append path maps its DMA after the commands
  };
  const Case cases[] = {
      {"copy under one block", {{pktt::kCopy, 1000}}, false},
      {"copy of whole blocks", {{pktt::kCopy, 8192}}, false},
      {"copy of blocks and a rest (two words)", {{pktt::kCopy, 4096 + 104}}, false},
      {"zeros between copies", {{pktt::kCopy, 64}, {pktt::kZeros, 4096 + 8}, {pktt::kCopy, 24}}, false},
      {"tagged packets", {{pktt::kTagged, 64, 3, 0x00ABCDEF00000010ull, 0x35}}, false},
      {"tagged across the low word's wrap: no carry",
       {{pktt::kTagged, 16, 4, 0x00123456FFFFFFFEull, 0xA0}},
       false},
      {"opener, packets and fill with host bytes mapped after the commands",
       {{pktt::kCopy, 48}, {pktt::kTagged, 120, 5, 0x0000000100000000ull, 0x01}, {pktt::kZeros, 400}},
       true},
  };
  uint32_t page = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t host_bytes = 0;
    for (const Op &o : c.ops) host_bytes += HostBytes(o);
    const std::vector<uint8_t> host = Pattern(host_bytes, uint8_t(page * 17 + 3));
    std::vector<uint32_t> words;
    std::vector<uint8_t> expected;
    std::vector<std::pair<uint32_t, uint32_t>> tags;
    size_t at = 0;
    for (const Op &o : c.ops) Expand(o, host, &at, &words, &expected, &tags);
    const uint32_t before = packet_->packetizer_commands(0);
    if (!c.descriptors_after && host_bytes) HostData(host);
    for (size_t i = 0; i < words.size(); i++) {
      if ((words[i] & 7) == pktt::kTagged) {
        Ctl(pktt::kPktTagLow, tags[i].first);
        Ctl(pktt::kPktTagHigh, tags[i].second);
      }
      Ctl(pktt::kPktWord, words[i]);
    }
    if (c.descriptors_after && host_bytes) HostData(host);
    Program(1, page, uint32_t(expected.size()));
    Flush();
    bool parity = false;
    EXPECT_EQ(ArrayRow(1, page, expected.size(), &parity), expected);
    EXPECT_TRUE(parity);
    EXPECT_EQ(packet_->packetizer_commands(0) - before, words.size());
    EXPECT_EQ(nand_->write_buffer_left(0), 0u);
    page++;
  }
  // The tag register advanced per packet, on bits 0-31 only.
  EXPECT_EQ(card_->bar_read32(Ctrl(pktt::kPktTagLow)), 5u);  // 0x100000000 + 5 packets
  EXPECT_EQ(card_->bar_read32(Ctrl(pktt::kPktTagHigh)), pktt::tag_high(0x0000000100000000ull, 0x01));
}

TEST_F(PacketTest, ReportBitWritesThePacketizerRecord) {
  HostData(Pattern(4096 + 16, 1));
  const uint64_t from = model_->completion_words(0);
  const uint32_t before = packet_->packetizer_commands(0);
  // Without the bit no record; with it 0x2D | commands performed << 8.
  Ctl(pktt::kPktWord, word(pktt::kCopy, 1, 512));
  Ctl(pktt::kPktWord, word(pktt::kCopy, 1, 2, true));
  Ctl(pktt::kPktWord, word(pktt::kZeros, 1, 2, true));
  Program(2, 0, 4096 + 32);
  Flush();
  std::vector<uint32_t> words = RingWords(from);
  std::vector<uint32_t> pkt;
  for (uint32_t w : words)
    if ((w & 0xFF) == 0x2D) pkt.push_back(w);
  ASSERT_EQ(pkt.size(), 2u);
  EXPECT_EQ(pkt[0], 0x2Du | (before + 2) << 8);
  EXPECT_EQ(pkt[1], 0x2Du | (before + 3) << 8);
  EXPECT_EQ(pkt[1] & 0x80000000u, 0u);
  EXPECT_EQ(card_->bar_read32(Ctrl(0x304)), before + 3);
}

// Bring-up's count restart (0xC20 := 0) restarts the engines' command
// counts with the bank counts: the next report counts from 1 again.
TEST_F(PacketTest, CountsRestartWithTheBankCounts) {
  Ctl(pktt::kPktWord, word(pktt::kZeros, 1, 1));
  Ctl(pktt::kPktWord, word(pktt::kZeros, 1, 1));
  Ctl(pktt::kDepktWord, word(pktt::kDeliverZeros, 1, 1));
  Host out = HostBuffer(8, false);
  Descriptor(1, out.bus, 8);
  Program(2, 1, 16);
  Ctl(0xC20, 0);
  Flush();
  const uint64_t from = model_->completion_words(0);
  Ctl(pktt::kPktWord, word(pktt::kZeros, 1, 1, true));
  Ctl(pktt::kPktWord, word(pktt::kZeros, 1, 1));
  Program(2, 2, 16);
  Flush();
  std::vector<uint32_t> words = RingWords(from);
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words[0], 0x2Du | 1u << 8);
  EXPECT_EQ(packet_->packetizer_commands(0), 2u);
  EXPECT_EQ(packet_->depacketizer_commands(0), 0u);
  EXPECT_EQ(card_->bar_read32(Ctrl(0x344)), 0u);
}

// The trigger programs the staged page from the write buffer and checks
// that the page takes exactly what the packetizer produced since the last
// trigger; after a mismatch the next page starts with its own bytes.
TEST_F(PacketTest, TriggerCatchesAByteCountMismatch) {
  struct Case {
    const char *what;
    uint32_t produced, page;
    uint64_t mismatches, short_buffers;
  };
  const Case cases[] = {
      {"exact", 1008, 1008, 0, 0},
      {"page takes more than produced", 1000, 1008, 1, 1},
      {"produced more than the page takes", 1016, 1008, 1, 0},
  };
  uint32_t page = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    nand_->clear_errors();
    HostData(Pattern(c.produced, 9));
    for (uint32_t w : pktt::split(pktt::kCopy, c.produced)) Ctl(pktt::kPktWord, w);
    Program(3, page++, c.page);
    // A following page of the right size is its own bytes alone.
    const std::vector<uint8_t> next = Pattern(512, uint8_t(40 + page));
    HostData(next);
    Ctl(pktt::kPktWord, word(pktt::kCopy, 1, 64));
    Program(3, page, 512);
    Flush();
    EXPECT_EQ(nand_->errors(cardsim::NandCheck::trigger_count_mismatch), c.mismatches) << nand_->first_error();
    EXPECT_EQ(nand_->errors(cardsim::NandCheck::write_buffer_short), c.short_buffers);
    EXPECT_EQ(ArrayRow(3, page++, 512), next);
    EXPECT_EQ(nand_->write_buffer_left(0), 0u);
  }
  nand_->clear_errors();
}

TEST_F(PacketTest, WordsTheCardCannotPerformAreCaught) {
  const uint32_t bad[] = {
      word(pktt::kCopy, 1, 8) & ~(1u << 28),  // bit 28 clear
      word(pktt::kCopy, 1, 8) | 1u << 29,     // reserved bit
      word(3, 1, 8),                          // no such operation
      word(pktt::kCopy, 0, 8),                // no blocks
      word(pktt::kZeros, 1, 0),               // empty blocks
  };
  for (uint32_t w : bad) Ctl(pktt::kPktWord, w);
  Ctl(pktt::kDepktWord, word(pktt::kDeliverZeros, 1, 1, true));  // the depacketizer never reports
  Flush();
  EXPECT_EQ(packet_->errors(cardsim::PacketCheck::word_bad), 6u);
  EXPECT_NE(packet_->first_error().find("word_bad"), std::string::npos);
  // Nothing was produced: no stray bytes for the write buffer or the host.
  EXPECT_EQ(packet_->bytes_packetized(0), 0u);
  EXPECT_EQ(packet_->bytes_delivered(0), 0u);
  packet_->clear_errors();
}

}  // namespace

namespace {

// Host bytes no write descriptor carried by the end of the batch are the
// transport's stream_short; the packetizer writes zeros in their place, so
// the page keeps its count and the next batch's bytes start the next page.
TEST_F(PacketTest, HostBytesNoDescriptorCarriedBecomeZeros) {
  const std::vector<uint8_t> opener = Pattern(64, 4);
  HostData(opener);
  Ctl(pktt::kPktWord, word(pktt::kCopy, 1, 64 / 8));
  Ctl(pktt::kPktWord, word(pktt::kCopy, 1, 256 / 8));  // no descriptor carries these
  Ctl(pktt::kPktWord, word(pktt::kZeros, 1, 64 / 8));
  Flush();
  expected_model_errors_ = 1;
  EXPECT_EQ(model_->errors(cardsim::TransportCheck::stream_short), 1u);
  Program(10, 0, 64 + 256 + 64);
  const std::vector<uint8_t> next = Pattern(128, 5);
  HostData(next);
  Ctl(pktt::kPktWord, word(pktt::kCopy, 1, 128 / 8));
  Program(10, 1, 128);
  Flush();
  std::vector<uint8_t> first = opener;
  first.resize(64 + 256 + 64, 0);
  EXPECT_EQ(ArrayRow(10, 0, first.size()), first);
  EXPECT_EQ(ArrayRow(10, 1, next.size()), next);
}

}  // namespace
