// The depacketizer model: deliver, zeros, tag check and drop over bytes a
// NAND read put in the read FIFO, the tag failure record, the randomizer
// applied on program and removed on read with reads split differently,
// and a whole page written through the packetizer and read back through
// the depacketizer.
#include <gtest/gtest.h>

#include <algorithm>

#include "packet_fixture.h"

namespace {

using pktt::word;

// A page of 64 opener bytes, three packets of 8 + 128 bytes and 192 bytes
// of fill, written without the packetizer.
constexpr uint32_t kOpener = 64, kPayload = 128, kPackets = 3, kFill = 192;
constexpr uint32_t kPageBytes = kOpener + kPackets * (8 + kPayload) + kFill;
constexpr uint64_t kFirst = 0x00776655FFFFFFFFull;  // the low word wraps after the first packet
constexpr uint8_t kOpcode = 0x21;

struct Page {
  std::vector<uint8_t> bytes, opener, fill;
  std::vector<std::vector<uint8_t>> payloads;
};

Page MakePage(uint64_t bad_address_of_packet1 = 0) {
  Page p;
  p.opener = PacketTest::Pattern(kOpener, 5);
  p.fill = PacketTest::Pattern(kFill, 77);
  p.bytes = p.opener;
  uint64_t a = kFirst;
  for (uint32_t i = 0; i < kPackets; i++, a = pktt::next(a)) {
    auto h = pktt::header(i == 1 && bad_address_of_packet1 ? bad_address_of_packet1 : a, kOpcode);
    p.payloads.push_back(PacketTest::Pattern(kPayload, uint8_t(100 + i)));
    p.bytes.insert(p.bytes.end(), h.begin(), h.end());
    p.bytes.insert(p.bytes.end(), p.payloads.back().begin(), p.payloads.back().end());
  }
  p.bytes.insert(p.bytes.end(), p.fill.begin(), p.fill.end());
  return p;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &x : parts) out.insert(out.end(), x.begin(), x.end());
  return out;
}

TEST_F(PacketTest, DeliverZerosCheckAndDropTakeTheReadFifoInOrder) {
  const Page good = MakePage();
  const uint64_t bad = 0x0011223344556677ull;
  const Page mismatched = MakePage(bad);
  struct Cmd {
    uint32_t word;
    bool tags = false;  // expected tag of the first packet set first
  };
  struct Case {
    const char *what;
    const Page *page;
    std::vector<Cmd> cmds;
    std::vector<uint8_t> host;
    bool failure;  // a tag failure record for packet 1
  };
  const uint32_t pw = kPayload / 8;
  const Case cases[] = {
      {"deliver the whole page", &good, {{word(pktt::kDeliver, 1, kPageBytes / 8)}}, good.bytes, false},
      {"drop the opener, check the packets, drop the fill", &good,
       {{word(pktt::kDrop, 1, kOpener / 8)}, {word(pktt::kCheck, kPackets, pw), true}, {word(pktt::kDrop, 1, kFill / 8)}},
       Cat({good.payloads[0], good.payloads[1], good.payloads[2]}), false},
      {"zeros take nothing from the read FIFO", &good,
       {{word(pktt::kDeliverZeros, 1, 4)}, {word(pktt::kDeliver, 1, kOpener / 8)},
        {word(pktt::kDrop, 1, (kPageBytes - kOpener) / 8)}},
       Cat({std::vector<uint8_t>(32, 0), good.opener}), false},
      {"a differing header: one record, every payload delivered", &mismatched,
       {{word(pktt::kDrop, 1, kOpener / 8)}, {word(pktt::kCheck, kPackets, pw), true}, {word(pktt::kDeliver, 1, kFill / 8)}},
       Cat({mismatched.payloads[0], mismatched.payloads[1], mismatched.payloads[2], mismatched.fill}), true},
  };
  uint32_t page = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    nand_->feed_write_buffer(0, c.page->bytes);
    Program(4, page, kPageBytes);
    ReadNand(4, page, 0, kPageBytes);
    page++;
    const uint64_t from = model_->completion_words(0);
    const uint32_t first_seq = packet_->depacketizer_commands(0);
    uint32_t check_seq = 0;
    for (const Cmd &cmd : c.cmds) {
      if (cmd.tags) {
        Ctl(pktt::kDepktTagLow, pktt::tag_low(kFirst));
        Ctl(pktt::kDepktTagHigh, pktt::tag_high(kFirst, kOpcode));
        check_seq = first_seq + uint32_t(&cmd - c.cmds.data());
      }
      Ctl(pktt::kDepktWord, cmd.word);
    }
    Host out = HostBuffer(c.host.size(), false);
    Descriptor(1, out.bus, uint32_t(c.host.size()), true);
    const size_t failures_before = packet_->tag_failures(0).size();
    Flush();
    EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + c.host.size()), c.host);
    EXPECT_EQ(nand_->read_fifo_left(0), 0u);
    auto failures = packet_->tag_failures(0);
    ASSERT_EQ(failures.size() - failures_before, c.failure ? 1u : 0u);
    std::vector<uint32_t> ring = RingWords(from);
    if (c.failure) {
      const cardsim::TagFailure &f = failures.back();
      const uint64_t expected1 = pktt::next(kFirst);  // 0x0077665500000000: the wrap carries nothing
      EXPECT_EQ(f.sequence, check_seq);
      EXPECT_EQ(f.record, 44u | (check_seq & 0xFFFF) << 16 | ((check_seq >> 16) & 0xFF) << 8);
      const uint32_t block[4] = {pktt::tag_low(bad), pktt::tag_high(bad, kOpcode), pktt::tag_low(expected1),
                                 pktt::tag_high(expected1, kOpcode)};
      EXPECT_EQ(std::vector<uint32_t>(f.block, f.block + 4), std::vector<uint32_t>(block, block + 4));
      // In the completion ring: the record, its block, the marker.
      auto at = std::find(ring.begin(), ring.end(), f.record);
      ASSERT_NE(at, ring.end());
      ASSERT_GE(ring.end() - at, 6);
      EXPECT_EQ(std::vector<uint32_t>(at + 1, at + 5), std::vector<uint32_t>(block, block + 4));
      EXPECT_EQ(at[5], 0xC0FFEEu);
    }
    EXPECT_EQ(std::count_if(ring.begin(), ring.end(), [](uint32_t w) { return (w & 0xFF) == 44u; }),
              c.failure ? 1 : 0);
  }
}

TEST_F(PacketTest, ShortReadFifoIsCaughtAndFilledWithZeros) {
  nand_->feed_write_buffer(0, Pattern(256, 3));
  Program(5, 0, 256);
  ReadNand(5, 0, 0, 128);
  Ctl(pktt::kDepktWord, word(pktt::kDeliver, 1, 256 / 8));
  Host out = HostBuffer(256, false);
  std::memset(out.data, 0xEE, 256);
  Descriptor(1, out.bus, 256);
  Flush();
  EXPECT_EQ(packet_->errors(cardsim::PacketCheck::read_fifo_short), 1u);
  std::vector<uint8_t> want = Pattern(128, 3);
  want.resize(256, 0);
  EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + 256), want);
  packet_->clear_errors();
}

// Scrambled on program with the page's seed words, descrambled on read with
// each read's own seed words: reads that split the page at other units than
// the program did still read the plain bytes.
TEST_F(PacketTest, RandomizerScramblesOnProgramAndDescramblesReadsSplitDifferently) {
  constexpr uint32_t kUnits = 3, kBytes = kUnits * kChunk;
  constexpr uint16_t kSeed = 0x1357;
  struct Case {
    const char *what;
    std::vector<uint32_t> program_words;
    bool first_unit_clear;
  };
  const Case cases[] = {
      {"one word for the page", {pktt::seed_word(kUnits, kSeed, true)}, false},
      {"first unit clear, then the rest", {pktt::seed_word(1, 0, false), pktt::seed_word(kUnits - 1, kSeed + 1, true)},
       true},
  };
  uint32_t page = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> plain = Pattern(kBytes, uint8_t(page + 60));
    // The stored image: unit k XORed with the keystream of seed + k.
    std::vector<uint8_t> stored = plain;
    for (uint32_t k = c.first_unit_clear ? 1 : 0; k < kUnits; k++) {
      auto ks = pktt::keystream(uint16_t(kSeed + k), kChunk);
      for (uint32_t i = 0; i < kChunk; i++) stored[k * kChunk + i] ^= ks[i];
    }
    HostData(plain);
    for (uint32_t w : pktt::split(pktt::kCopy, kBytes)) Ctl(pktt::kPktWord, w);
    for (uint32_t w : c.program_words) Ctl(pktt::kSeedProgram, w);
    Program(6, page, kBytes);
    Flush();
    ASSERT_EQ(ArrayRow(6, page, kBytes), stored);

    // Reads: unit 2 alone, then units 0-1 in one read, then the whole page.
    auto unit_word = [&](uint32_t k, uint32_t units) {
      return k == 0 && c.first_unit_clear ? pktt::seed_word(1, 0, false) : pktt::seed_word(units, kSeed + k, true);
    };
    struct Read {
      uint32_t first, units;
    };
    for (const Read r : {Read{2, 1}, Read{0, 2}, Read{0, kUnits}}) {
      SCOPED_TRACE("read of " + std::to_string(r.units) + " units at unit " + std::to_string(r.first));
      if (r.first == 0 && c.first_unit_clear) {
        Ctl(pktt::kSeedRead, unit_word(0, 1));
        if (r.units > 1) Ctl(pktt::kSeedRead, unit_word(1, r.units - 1));
      } else {
        Ctl(pktt::kSeedRead, unit_word(r.first, r.units));
      }
      ReadNand(6, page, r.first * kChunk, r.units * kChunk);
      Ctl(pktt::kDepktWord, word(pktt::kDeliver, 1, r.units * kChunk / 8));
      Host out = HostBuffer(r.units * kChunk, false);
      Descriptor(1, out.bus, r.units * kChunk);
      Flush();
      EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + r.units * kChunk),
                std::vector<uint8_t>(plain.begin() + r.first * kChunk, plain.begin() + (r.first + r.units) * kChunk));
    }
    page++;
  }
}

TEST_F(PacketTest, SeedWordsCoveringMoreThanThePageAreCaught) {
  HostData(Pattern(kChunk, 1));
  Ctl(pktt::kPktWord, word(pktt::kCopy, 1, kChunk / 8));
  Ctl(pktt::kSeedProgram, pktt::seed_word(2, 9, true));
  Program(7, 0, kChunk);
  // The next page is keyed by its own words only.
  const std::vector<uint8_t> plain = Pattern(kChunk, 2);
  HostData(plain);
  Ctl(pktt::kPktWord, word(pktt::kCopy, 1, kChunk / 8));
  Program(7, 1, kChunk);
  Flush();
  EXPECT_EQ(nand_->errors(cardsim::NandCheck::seed_count_mismatch), 1u);
  EXPECT_EQ(ArrayRow(7, 1, kChunk), plain);
  nand_->clear_errors();
}

// A page laid out as the append path lays it (opener, tagged packets, fill)
// through the packetizer, scrambled, checked in the array image, and read
// back through the depacketizer.
TEST_F(PacketTest, FullPageThroughPacketizerAndDepacketizer) {
  constexpr uint32_t kUnits = 2, kBytes = kUnits * kChunk;  // 1920
  constexpr uint32_t kOpen = 64, kPay = 504, kN = 3, kZero = kBytes - kOpen - kN * (8 + kPay);
  constexpr uint64_t kAddr = 0x00010203FFFFFFFEull;
  constexpr uint8_t kOp = 0x42;
  constexpr uint16_t kSeed = 0x0ACE;
  const std::vector<uint8_t> opener = Pattern(kOpen, 1), payload = Pattern(kN * kPay, 2);
  std::vector<uint8_t> plain = opener;
  uint64_t a = kAddr;
  for (uint32_t i = 0; i < kN; i++, a = pktt::next(a)) {
    auto h = pktt::header(a, kOp);
    plain.insert(plain.end(), h.begin(), h.end());
    plain.insert(plain.end(), payload.begin() + i * kPay, payload.begin() + (i + 1) * kPay);
  }
  plain.insert(plain.end(), kZero, 0);
  ASSERT_EQ(plain.size(), kBytes);
  std::vector<uint8_t> stored = plain;
  for (uint32_t k = 0; k < kUnits; k++) {
    auto ks = pktt::keystream(uint16_t(kSeed + k), kChunk);
    for (uint32_t i = 0; i < kChunk; i++) stored[k * kChunk + i] ^= ks[i];
  }

  // Write: the commands first, the DMA of opener and payloads after them.
  for (uint32_t w : pktt::split(pktt::kCopy, kOpen)) Ctl(pktt::kPktWord, w);
  Ctl(pktt::kPktTagLow, pktt::tag_low(kAddr));
  Ctl(pktt::kPktTagHigh, pktt::tag_high(kAddr, kOp));
  Ctl(pktt::kPktWord, word(pktt::kTagged, kN, kPay / 8));
  for (uint32_t w : pktt::split(pktt::kZeros, kZero)) Ctl(pktt::kPktWord, w);
  HostData(opener);
  HostData(payload);
  Ctl(pktt::kSeedProgram, pktt::seed_word(kUnits, kSeed, true));
  Program(8, 5, kBytes);
  Flush();
  bool parity = false;
  EXPECT_EQ(ArrayRow(8, 5, kBytes, &parity), stored);
  EXPECT_TRUE(parity);
  EXPECT_EQ(packet_->bytes_packetized(0), kBytes);

  // Read back: drop the opener, check the packets' tags, drop the fill.
  Ctl(pktt::kSeedRead, pktt::seed_word(kUnits, kSeed, true));
  ReadNand(8, 5, 0, kBytes);
  Ctl(pktt::kDepktWord, word(pktt::kDrop, 1, kOpen / 8));
  Ctl(pktt::kDepktTagLow, pktt::tag_low(kAddr));
  Ctl(pktt::kDepktTagHigh, pktt::tag_high(kAddr, kOp));
  Ctl(pktt::kDepktWord, word(pktt::kCheck, kN, kPay / 8));
  for (uint32_t w : pktt::split(pktt::kDrop, kZero)) Ctl(pktt::kDepktWord, w);
  Host out = HostBuffer(kN * kPay, false);
  Descriptor(1, out.bus, kN * kPay, true);
  Flush();
  EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + kN * kPay), payload);
  EXPECT_TRUE(packet_->tag_failures(0).empty());
  EXPECT_EQ(packet_->bytes_delivered(0), kN * kPay);
  EXPECT_EQ(packet_->bytes_dropped(0), kOpen + kZero);
  EXPECT_EQ(nand_->read_fifo_left(0), 0u);
}

}  // namespace

namespace {

// A read of chunks with injected bit errors that the card does not correct
// (hardware ECC off) posts one check-byte record per chunk, numbered from
// the chunk count; writing back the bit positions where the delivered
// bytes differ from the programmed ones satisfies the coding checker.
TEST_F(PacketTest, ChunksWithBitErrorsPostCheckByteRecords) {
  auto *coding = card_->find_component<cardsim::Coding>();
  ASSERT_NE(coding, nullptr);
  constexpr uint32_t kBlock = 9, kPage = 2, kBytes = 2 * kChunk;
  const std::vector<uint8_t> plain = Pattern(kBytes, 33);
  nand_->feed_write_buffer(0, plain);
  Program(kBlock, kPage, kBytes);
  std::string err;
  // Three bit errors in pad 2's bytes of every chunk of the row.
  ASSERT_GT(card_->faults().add("nand_read 2:" + std::to_string(kBlock * 64 + kPage) + " 1 corrupt 3", &err), 0) << err;
  const uint64_t from = model_->completion_words(0);
  ReadNand(kBlock, kPage, 0, kBytes);
  Ctl(pktt::kDepktWord, word(pktt::kDeliver, 1, kBytes / 8));
  Host out = HostBuffer(kBytes, false);
  Descriptor(1, out.bus, kBytes);
  Flush();
  EXPECT_EQ(coding->records_posted(0), 2u);
  // Records: kind 15, then the header word with the chunk id (1 and 2: the
  // first chunks read since the card was built).
  std::vector<uint32_t> ring = RingWords(from), ids;
  for (size_t i = 0; i + 1 < ring.size(); i++)
    if (ring[i] == 15u) ids.push_back(ring[i + 1] & 0xFFFFFF);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2}));
  // The host's write-back, from the bits that differ in what was delivered:
  // card position 8 x byte + bit (the code's bit is that position with the
  // order inside its 64-bit word reversed).
  for (uint32_t c = 0; c < 2; c++) {
    uint32_t flipped = 0;
    for (uint32_t i = 0; i < kChunk; i++) {
      const uint8_t d = out.data[c * kChunk + i] ^ plain[c * kChunk + i];
      for (uint32_t bit = 0; bit < 8; bit++)
        if (d >> bit & 1) {
          card_->bar_write32(Ctrl(cardsim::kEccPositionReg), 8 * i + bit);
          flipped++;
        }
    }
    card_->bar_write32(Ctrl(cardsim::kEccPositionReg), cardsim::kEccEndOfEvent);
    EXPECT_EQ(flipped, 3u) << "chunk " << c;
  }
  EXPECT_EQ(coding->events_verified(0), 2u);
  EXPECT_EQ(coding->total_errors(), 0u) << coding->first_error();
}

}  // namespace
