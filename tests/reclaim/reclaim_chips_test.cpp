// The pipeline's side of reclaim over a pipeline record with its EB
// information rows and a LEB map: which chips a failed bank and a failed
// header pad mark, with which status, in the row's state bytes, failure
// bitmap and the pipeline's pad counters; the LEB-map values the notes
// carry; the retirement refused without a map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_reclaim.h"
#include "kernel/brellan/lebmap/brellan_lebmap.h"
#include "kernel/port/shim/kqor_mem.h"

namespace {

constexpr uint32_t kEbs = 8, kPads = 8;
constexpr uint16_t kEb = 3;

class ReclaimChips : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { iqor_init_memory(); }
  void SetUp() override {
    pl_.reset(new brellan_pipeline());
    norwyn_init_spin(&pl_->nand_stats_lock, "qor_nand_stats");
    rows_.assign(size_t(kEbs) * BRELLAN_EB_INFO_WORDS, 0);
    pl_->eb_info = rows_.data();
    pl_->eb_info_count = kEbs;
    pl_->nand.planes = 1;
    pl_->nand.total_pads = kPads;
    brellan_lebmap_geom g{};
    g.eb_count = kEbs;
    g.banks = 2;
    g.planes = 1;
    g.pads = kPads;
    g.data_pads = 7;
    g.header_pads = 1;
    g.pad_page_bytes = 4608;
    g.chunk_media = 520;
    g.chunk_data = 512;
    g.align = 8;
    g.min_good_pads = 4;
    g.pages_per_eb = 16;
    g.split_mode = 2;
    brellan_lebmap_media_ops media{};
    brellan_lebmap_mel_ops mel{};
    ASSERT_EQ(brellan_lebmap_alloc(&pl_->lebmap, &g, "wyc0", &media, &mel), 0);
    uint32_t *rec = brellan_lebmap_get_eb_record(pl_->lebmap, kEb);
    rec[BRELLAN_LEBMAP_W_HEADER_PAD(0)] = 2;
    rec[BRELLAN_LEBMAP_W_HEADER_PAD(1)] = 5;
  }
  void TearDown() override {
    if (pl_->lebmap) brellan_lebmap_free(pl_->lebmap);
    norwyn_destroy_spin(&pl_->nand_stats_lock);
  }
  uint32_t *Row(uint16_t eb) { return rows_.data() + size_t(eb) * BRELLAN_EB_INFO_WORDS; }
  uint8_t State(uint32_t chip) { return reinterpret_cast<uint8_t *>(Row(kEb))[chip]; }
  bool Failed(uint32_t chip) { return (reinterpret_cast<uint8_t *>(Row(kEb) + 120)[chip / 8] >> (chip % 8)) & 1; }

  std::unique_ptr<brellan_pipeline> pl_;
  std::vector<uint32_t> rows_;
};

// A bank whose failure word is set has every chip marked 192; a chip
// already worse keeps its status; the other bank and other EBs stay.
TEST_F(ReclaimChips, AFailedBankMarksAllItsChips) {
  Row(kEb)[BRELLAN_ROW_BANK_FAILURE_WORD + 1] = 0x40;
  reinterpret_cast<uint8_t *>(Row(kEb))[kPads + 3] = 200;
  brellan_reclaim_mark_failed_banks(pl_.get(), kEb);
  for (uint32_t c = 0; c < 2 * kPads; c++) {
    SCOPED_TRACE(c);
    const bool bank1 = c >= kPads;
    EXPECT_EQ(State(c), bank1 ? (c == kPads + 3 ? 200 : 192) : 0);
    EXPECT_EQ(Failed(c), bank1);
    EXPECT_EQ(pl_->pad_counters[c / kPads][c % kPads], bank1 ? 1 : 0);
  }
  for (uint16_t eb = 0; eb < kEbs; eb++)
    if (eb != kEb) { EXPECT_EQ(std::count(Row(eb), Row(eb) + BRELLAN_EB_INFO_WORDS, 0u), long(BRELLAN_EB_INFO_WORDS)); }
  // Nothing failed: nothing marked.
  brellan_reclaim_mark_failed_banks(pl_.get(), 1);
  EXPECT_EQ(std::count(Row(1), Row(1) + BRELLAN_EB_INFO_WORDS, 0u), long(BRELLAN_EB_INFO_WORDS));
}

// Only the chips of the erase's failure mask that sit on their bank's
// header pad are marked, with 144, and counted.
TEST_F(ReclaimChips, HeaderPadChipsOfTheMaskAreMarked) {
  uint8_t mask[60] = {};
  auto set = [&](uint32_t chip) { mask[chip / 8] |= uint8_t(1u << (chip % 8)); };
  set(2);          // bank 0, header pad 2
  set(4);          // bank 0, data pad
  set(kPads + 5);  // bank 1, header pad 5
  set(kPads + 2);  // bank 1, pad 2 is not its header pad
  EXPECT_EQ(brellan_reclaim_mark_header_pads(pl_.get(), kEb, mask), 2u);
  for (uint32_t c = 0; c < 2 * kPads; c++) {
    const bool marked = c == 2 || c == kPads + 5;
    EXPECT_EQ(State(c), marked ? 144 : 0) << c;
    EXPECT_EQ(Failed(c), marked) << c;
  }
  std::memset(mask, 0, sizeof mask);
  EXPECT_EQ(brellan_reclaim_mark_header_pads(pl_.get(), kEb, mask), 0u);
}

// The notes' values: record bytes 4-67 and the eight words from byte 132.
TEST_F(ReclaimChips, LebMapValuesOfTheNotes) {
  uint32_t *rec = brellan_lebmap_get_eb_record(pl_->lebmap, kEb);
  for (uint32_t w = 0; w < BRELLAN_LEBMAP_RECORD_WORDS; w++) rec[w] = 0x1000u + w;
  uint8_t banks[64];
  uint32_t words[8];
  brellan_reclaim_lebmap_values(pl_.get(), kEb, banks, words);
  uint32_t first;
  std::memcpy(&first, banks, 4);
  EXPECT_EQ(first, 0x1001u) << "record byte 4";
  std::memcpy(&first, banks + 60, 4);
  EXPECT_EQ(first, 0x1010u) << "record byte 64";
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(words[i], 0x1000u + 33 + i) << "record byte " << 132 + 4 * i;
}

TEST_F(ReclaimChips, RetirementWithoutTheEventLogIsRefused) {
  EXPECT_EQ(brellan_lebmap_retire_failed_chips(pl_.get(), kEb), -EINVAL);
  brellan_lebmap_free(pl_->lebmap);
  pl_->lebmap = nullptr;
  EXPECT_EQ(brellan_lebmap_retire_failed_chips(pl_.get(), kEb), -EINVAL);
  uint8_t banks[64];
  uint32_t words[8];
  brellan_reclaim_lebmap_values(pl_.get(), kEb, banks, words);
  EXPECT_EQ(words[0], 0u);
}

}  // namespace
