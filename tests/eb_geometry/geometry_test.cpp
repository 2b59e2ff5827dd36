// EB geometry: sizes of an EB's packet space, position and address
// conversions (a table of worked cases and a round-trip property over
// random positions on several geometries, die-striped ones included), the
// cached size word and the data units the log counts for an EB.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <set>
#include <utility>

#include "fake_eb_dev.h"
#include "kernel/log/eb/qor_eb_die.h"
#include "kernel/log/eb/qor_eb_geometry.h"
#include "kernel/log/eb/qor_eb_media.h"
#include "kernel/log/leb/qor_log_layout.h"

namespace {

qor_eb_geometry Geo(uint32_t banks, uint32_t ebs = 8) {
  qor_eb_geometry g{};
  g.banks = banks;
  g.planes = 2;
  g.total_pads = 8;
  g.data_pads = 6;
  g.pages_per_block = 64;
  g.reserved_tail_pages = 8;
  g.chunk_data = 512;
  g.chunk_raw = 560;
  g.eb_count = ebs;
  return g;
}

qor_eb_bank Packets(uint32_t packet_bytes) {
  qor_eb_bank b{};
  b.packet_bytes = packet_bytes;
  b.data_bytes = packet_bytes;
  b.plane_mask = 0xFF;
  b.plane_bytes = packet_bytes / 2;
  return b;
}

// Four banks of 4,000, 4,000, 3,600 and 4,000 packet bytes.
struct FourBanks : FakeEbDev {
  FourBanks() : FakeEbDev(Geo(4), {Packets(4000), Packets(4000), Packets(3600), Packets(4000)}) {}
};

TEST(EbGeometry, WorkedCases) {
  FourBanks f;
  const qor_eb_dev *d = &f.dev;
  // Page 6 = row 1, bank 2: 15,600 + 8,000.
  EXPECT_EQ(qor_eb_row_packet_bytes(d, 3), 15600u);
  EXPECT_EQ(qor_eb_page_to_packet_offset(d, 3, 6), 23600u);
  struct Case {
    uint32_t pos;
    uint16_t page;
    uint32_t offset;
  } cases[] = {
      {0, 0, 0},         {3999, 0, 3999},   {4000, 1, 0},    {11599, 2, 3599}, {11600, 3, 0},
      {15600, 4, 0},     {27000, 6, 3400},  {23600, 6, 0},   {31199, 7, 3999},
      {15600 * 15 + 15599, 63, 3999},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pos);
    uint64_t a = 0;
    qor_eb_pos p{c.pos, 3};
    ASSERT_EQ(qor_eb_packet_pos_to_addr(d, &p, &a), 0);
    EXPECT_EQ(a, qor_eb_addr(3, c.page, c.offset));
    qor_eb_pos back{};
    uint32_t page_bytes = 0;
    ASSERT_EQ(qor_eb_addr_to_packet_pos(d, a, &back, &page_bytes), 0);
    EXPECT_EQ(back.offset, c.pos);
    EXPECT_EQ(back.eb, 3);
    EXPECT_EQ(page_bytes, c.page % 4 == 2 ? 3600u : 4000u);
  }
  // 64 pages / 4 banks x 15,600.
  EXPECT_EQ(qor_eb_packet_count(d, 3), 16u * 15600u);
  // Advancing onto exactly the packet bytes is past the end; the offset stays advanced.
  qor_eb_pos p{16u * 15600u - 10, 3};
  EXPECT_EQ(qor_eb_pos_advance(d, &p, 9), 0);
  EXPECT_EQ(qor_eb_pos_advance(d, &p, 1), -EINVAL);
  EXPECT_EQ(p.offset, 16u * 15600u);
  // Data offset 1,100 is raw 1,196 with D = 512, W = 560, and back.
  uint64_t raw = 0, data = 0;
  ASSERT_EQ(qor_eb_addr_logical_to_phys_page(d, qor_eb_addr(3, 5, 1100), &raw), 0);
  EXPECT_EQ(raw, qor_eb_addr(3, 5, 1196));
  ASSERT_EQ(qor_eb_addr_phys_to_logical_page(d, raw, &data), 0);
  EXPECT_EQ(data, qor_eb_addr(3, 5, 1100));
  // EB 65535 is no EB: position {0, 65535}, no sizes.
  qor_eb_pos none{};
  uint32_t pb = 7;
  EXPECT_EQ(qor_eb_addr_to_packet_pos(d, qor_eb_addr(QOR_EB_NONE, 4, 100), &none, &pb), 0);
  EXPECT_EQ(none.offset, 0u);
  EXPECT_EQ(none.eb, QOR_EB_NONE);
  EXPECT_EQ(pb, 0u);
  EXPECT_EQ(qor_eb_packet_count(d, QOR_EB_NONE), 0u);
}

TEST(EbGeometry, UnknownEbsAndZeroGeometryAnswerNothing) {
  FourBanks f;
  f.banks[5].clear();  // EB 5 has no LEB map record
  qor_eb_pos p{100, 5};
  uint64_t a = 0;
  EXPECT_EQ(qor_eb_packet_count(&f.dev, 5), 0u);
  EXPECT_EQ(qor_eb_packet_pos_to_addr(&f.dev, &p, &a), -EINVAL);
  p.eb = 8;  // past the pipeline's EB count
  EXPECT_EQ(qor_eb_packet_count(&f.dev, 8), 0u);
  EXPECT_EQ(qor_eb_packet_pos_to_addr(&f.dev, &p, &a), -EINVAL);
  EXPECT_EQ(qor_eb_addr_to_packet_pos(&f.dev, qor_eb_addr(2, 64, 0), &p, nullptr), -EINVAL);  // no page 64
  // Every bank failed: no row bytes, nothing to divide by.
  for (auto &b : f.banks[4]) b = Packets(0);
  p.eb = 4;
  EXPECT_EQ(qor_eb_packet_pos_to_addr(&f.dev, &p, &a), -EINVAL);
  EXPECT_EQ(qor_eb_pos_align_bank(&f.dev, &p, 1), 0u);
  f.dev.geo.chunk_data = 0;
  EXPECT_EQ(qor_eb_addr_logical_to_phys_page(&f.dev, 0, &a), -EINVAL);
  f.dev.geo.data_pads = 0;
  EXPECT_EQ(qor_eb_addr_page_group(&f.dev, qor_eb_addr(1, 1, 100)), 0u);
  f.dev.geo.banks = 0;
  EXPECT_EQ(qor_eb_packet_count(&f.dev, 1), 0u);
  EXPECT_EQ(qor_eb_page_packets(&f.dev, 1, 3), 0u);
}

// Reduced pages count only for data EBs whose row marks them; the size is
// cached in word 164 until the map record changes and the cache is reset.
TEST(EbGeometry, PacketCountReducedPagesAndCache) {
  FourBanks f;
  struct Case {
    int status;
    bool reduced;
    uint32_t pages;
  } cases[] = {{QOR_EB_STATUS_DATA, false, 64}, {QOR_EB_STATUS_DATA, true, 56},
               {QOR_EB_STATUS_MAP_COPY, true, 64}, {QOR_EB_STATUS_RETIRED, true, 64}};
  for (const Case &c : cases) {
    f.status[2] = c.status;
    f.rows[2][QOR_EB_INFO_FLAGS] = c.reduced ? QOR_EB_FLAG_REDUCED_PAGES : 0;
    qor_eb_info_reset_cached_sizes(&f.dev, 2);
    EXPECT_EQ(qor_eb_usable_pages(&f.dev, 2), c.pages);
    EXPECT_EQ(qor_eb_packet_count(&f.dev, 2), c.pages / 4 * 15600u);
    EXPECT_EQ(f.rows[2][QOR_EB_INFO_PACKET_BYTES], c.pages / 4 * 15600u);
  }
  f.banks[2][1] = Packets(2000);
  EXPECT_EQ(qor_eb_packet_count(&f.dev, 2), 16u * 15600u);  // stale until reset
  f.rows[2][QOR_EB_INFO_FOOTER_POS] = 99;
  qor_eb_info_reset_cached_sizes(&f.dev, 2);
  EXPECT_EQ(f.rows[2][QOR_EB_INFO_FOOTER_POS], 0u);
  EXPECT_EQ(qor_eb_packet_count(&f.dev, 2), 16u * 13600u);
  // Raw count sums the data bytes.
  EXPECT_EQ(qor_eb_raw_packet_count(&f.dev, 2), 16u * 13600u);
}

// The log's data units of an EB are the layout's count of its packet bytes.
TEST(EbGeometry, DataUnitsAreTheLayoutCountOfThePacketSpace) {
  qor_eb_geometry g = Geo(8);
  g.pages_per_block = 256;
  std::vector<qor_eb_bank> banks;
  for (uint32_t b = 0; b < 8; b++) banks.push_back(MakeBank(0xFF, 1120, 0, 512, 560));
  FakeEbDev f(g, banks);
  qor_log_layout layout;
  ASSERT_EQ(qor_log_layout_init(&layout, qor_eb_packet_count(&f.dev, 1), 512, 512, 0, 0), 0);
  EXPECT_EQ(qor_eb_data_units(&f.dev, &layout, 1), layout.units_per_eb);
  f.rows[2][QOR_EB_INFO_FLAGS] = QOR_EB_FLAG_REDUCED_PAGES;  // worn: fewer units
  EXPECT_EQ(qor_eb_data_units(&f.dev, &layout, 2),
            qor_log_layout_data_units(&layout, qor_eb_packet_count(&f.dev, 2)));
  EXPECT_LT(qor_eb_data_units(&f.dev, &layout, 2), layout.units_per_eb);
}

TEST(EbGeometry, BankShares) {
  // Share 1,196 raw bytes of a chunk size 512 / 560: two chunks (1,120 raw)
  // and 76 bytes of a third: 1,024 + 76.
  qor_eb_bank b{};
  b.plane_bytes = 1196;
  b.data_bytes = 3000;
  b.packet_bytes = 2500;
  b.plane_mask = 0xF;
  FakeEbDev f(Geo(2), {b, b});
  EXPECT_EQ(qor_eb_bank_limit_if(&f.dev, 1, 1, 1), 1100u);
  EXPECT_EQ(qor_eb_bank_limit_if(&f.dev, 1, 1, 0), 0u);
  EXPECT_EQ(qor_eb_bank_limit_or_rest(&f.dev, 1, 1, 1), 1400u);
  EXPECT_EQ(qor_eb_bank_count_or_rest(&f.dev, 1, 1, 0), 1196u);
  EXPECT_EQ(qor_eb_bank_count_or_rest(&f.dev, 1, 1, 1), 1804u);
  f.banks[1][1].plane_bytes = 1150;  // 1,120 + 30 parity bytes: the share stops at the chunk's data
  EXPECT_EQ(qor_eb_bank_limit_if(&f.dev, 1, 1, 1), 1024u + 30u);
  f.banks[1][1].plane_bytes = 1120 + 540;
  EXPECT_EQ(qor_eb_bank_limit_if(&f.dev, 1, 1, 1), 1024u + 512u);
}

TEST(EbGeometry, PageWalksStopAtTheUsablePages) {
  FourBanks f;
  f.rows[1][QOR_EB_INFO_FLAGS] = QOR_EB_FLAG_REDUCED_PAGES;  // 56 usable pages
  uint64_t a = qor_eb_addr(1, 1, 3000);
  ASSERT_EQ(qor_eb_pos_advance_packets(&f.dev, &a, 1000 + 3600 + 5), 0);
  EXPECT_EQ(a, qor_eb_addr(1, 3, 5));
  a = qor_eb_addr(1, 54, 0);
  ASSERT_EQ(qor_eb_pos_advance_pages(&f.dev, &a, 3600), 0);  // page 54 is bank 2
  EXPECT_EQ(a, qor_eb_addr(1, 55, 0));
  EXPECT_EQ(qor_eb_pos_advance_pages(&f.dev, &a, 4000), -EINVAL);
  EXPECT_EQ(qor_eb_addr_page(a), 56);
  a = qor_eb_addr(1, 54, 17);
  EXPECT_EQ(qor_eb_pos_next_page(&f.dev, &a), 0);
  EXPECT_EQ(a, qor_eb_addr(1, 55, 0));
  EXPECT_EQ(qor_eb_pos_next_page(&f.dev, &a), -EINVAL);
  // Bank alignment in row 1: 15,600 + 4,000 + 10 lies in bank 1.
  qor_eb_pos p{19610, 1};
  EXPECT_EQ(qor_eb_pos_align_bank(&f.dev, &p, 0), 4000u);
  EXPECT_EQ(p.offset, 19600u);
  p.offset = 19610;
  EXPECT_EQ(qor_eb_pos_align_bank(&f.dev, &p, 1), 4000u);
  EXPECT_EQ(p.offset, 23600u);
  p.offset = 23600;
  EXPECT_EQ(qor_eb_pos_align_bank(&f.dev, &p, 1), 3600u);
  EXPECT_EQ(p.offset, 23600u);
  EXPECT_EQ(qor_eb_addr_page_group(&f.dev, qor_eb_addr(1, 0, 100)), (100u % 6 + 100u) / 6);
}

TEST(EbGeometry, DieOfAByte) {
  // Bank 1 of 8 pads, good chips 0, 1 and 3, header pad 3, 12 bytes per chip
  // and plane (share 36).
  qor_eb_geometry g = Geo(2);
  FakeEbDev f(g, {MakeBank(0xFF, 12, 0, 512, 560), MakeBank(0b1011, 12, 3, 512, 560)});
  struct Case {
    uint32_t offset, n, replace;
    int32_t die;
    uint32_t count;
  } cases[] = {
      {0, 4, 32, 2 * 8 + 1, 1},        // k = 1: the second good chip, byte 1 on it
      {0, 0, 32, 2 * 8 + 0, 0},
      {2, 0, 32, 2 * 8 + 3, 0},
      {35, 0, 32, 2 * 8 + 3, 11},
      {36, 0, 32, 2 * 8 + 8 + 0, 13},  // second plane: (0 / 3) + 36 / 3 + 1
      {40, 0, 32, 2 * 8 + 8 + 1, 14},
      {1, 0, 1, 2 * 8 + 3, 0},          // chip 1 is replaced by the header pad
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset + c.n);
    uint32_t count = 0;
    EXPECT_EQ(qor_eb_addr_to_die(&f.dev, qor_eb_addr(2, 3, c.offset), c.n, c.replace, &count), c.die);
    EXPECT_EQ(count, c.count);
  }
  EXPECT_EQ(qor_eb_chip_is_header_pad(&f.dev, 2, 2 * 8 + 3), 1u);
  EXPECT_EQ(qor_eb_chip_is_header_pad(&f.dev, 2, 2 * 8 + 1), 0u);
  EXPECT_EQ(qor_eb_chip_is_header_pad(&f.dev, 2, 0), 1u);  // bank 0's header pad is 0
  f.banks[2][1].plane_mask = 0;  // no good chip: nothing to divide by
  EXPECT_EQ(qor_eb_addr_to_die(&f.dev, qor_eb_addr(2, 3, 0), 0, 32, nullptr), -EINVAL);
}

// Random positions on several geometries: position -> address -> position
// and the data/raw conversion are inverse; every address lies inside its
// page; on die-striped banks every byte of a page maps to a good chip of
// its plane, and no two bytes share (die, byte index).
TEST(EbGeometry, RoundTripProperty) {
  struct Geometry {
    const char *name;
    uint32_t banks;
    std::vector<uint32_t> masks;  // per bank, the first plane's good chips
    uint32_t chip_bytes;
  } geometries[] = {
      {"one bank", 1, {0xFF}, 1120},
      {"three banks, one thinned", 3, {0xFF, 0x7E, 0xFF}, 1120},
      {"four banks, ragged", 4, {0xFF, 0b1011, 0x0F, 0xF0}, 700},
      {"eight banks, one failed bank", 8, {0xFF, 0xFF, 0, 0xFF, 0x3F, 0xFF, 0x81, 0xFF}, 560},
  };
  std::mt19937_64 rng(20261227);
  for (const Geometry &gm : geometries) {
    SCOPED_TRACE(gm.name);
    std::vector<qor_eb_bank> banks;
    for (uint32_t b = 0; b < gm.banks; b++) banks.push_back(MakeBank(gm.masks[b], gm.chip_bytes, 0, 512, 560));
    FakeEbDev f(Geo(gm.banks), banks);
    const uint32_t count = qor_eb_packet_count(&f.dev, 1);
    ASSERT_GT(count, 0u);
    for (int i = 0; i < 4000; i++) {
      const qor_eb_pos p{uint32_t(rng() % count), 1};
      uint64_t a = 0, raw = 0;
      ASSERT_EQ(qor_eb_packet_pos_to_addr(&f.dev, &p, &a), 0);
      const uint32_t page = qor_eb_addr_page(a);
      ASSERT_LT(page, f.dev.geo.pages_per_block);
      ASSERT_LT(qor_eb_addr_offset(a), qor_eb_page_packets(&f.dev, 1, page));
      qor_eb_pos back{};
      ASSERT_EQ(qor_eb_addr_to_packet_pos(&f.dev, a, &back, nullptr), 0);
      ASSERT_EQ(back.offset, p.offset);
      ASSERT_EQ(qor_eb_packet_pos_to_phys_addr(&f.dev, &p, &raw), 0);
      ASSERT_EQ(qor_eb_phys_addr_to_packet_pos(&f.dev, raw, &back), 0);
      ASSERT_EQ(back.offset, p.offset);
      qor_eb_pos next = p;
      ASSERT_EQ(qor_eb_pos_advance(&f.dev, &next, count - p.offset - 1), 0);
      ASSERT_EQ(qor_eb_pos_advance(&f.dev, &next, 1), -EINVAL);
    }
    for (uint32_t b = 0; b < gm.banks; b++) {
      SCOPED_TRACE(b);
      const qor_eb_bank &bank = banks[b];
      std::set<std::pair<int32_t, uint32_t>> seen;
      for (uint32_t x = 0; x < bank.data_bytes; x++) {
        uint32_t idx = 0;
        const int32_t die = qor_eb_addr_to_die(&f.dev, qor_eb_addr(1, uint16_t(b), 0), x, 32, &idx);
        ASSERT_GE(die, 0);
        const uint32_t plane = uint32_t(die) / 8 % 2, chip = uint32_t(die) % 8;
        ASSERT_EQ(uint32_t(die) / 16, b);
        ASSERT_EQ(plane, x < bank.plane_bytes ? 0u : 1u);
        ASSERT_TRUE(bank.plane_mask >> chip & 1u);
        ASSERT_TRUE(seen.insert({die, idx}).second) << "byte " << x;
      }
    }
  }
}

// The engine's media table over the geometry cuts at the same pages.
TEST(EbGeometry, MediaTableAgrees) {
  FourBanks f;
  f.banks[6].clear();
  void *d = &f.dev;
  EXPECT_TRUE(qor_eb_media_mapped(d, 2));
  EXPECT_FALSE(qor_eb_media_mapped(d, 6));
  EXPECT_FALSE(qor_eb_media_mapped(d, QOR_EB_NONE));
  EXPECT_EQ(qor_eb_media_capacity(d, 2), 16u * 15600u);
  uint16_t page = 0;
  uint32_t in_page = 0;
  qor_eb_media_pos_to_page(d, 2, 27000, &page, &in_page);
  EXPECT_EQ(page, 6);
  EXPECT_EQ(in_page, 3400u);
  EXPECT_EQ(qor_eb_media_page_start(d, 2, 6), 23600u);
  EXPECT_EQ(qor_eb_media_page_len(d, 2, 6), 3600u);
  qor_eb_media_pos_to_page(d, 2, 16u * 15600u, &page, &in_page);  // the end of the EB
  EXPECT_EQ(page, 64);
  EXPECT_EQ(in_page, 0u);
}

}  // namespace
