// Rows a power loss cut, on a card that stores check bytes: a torn page, or
// a page left erased beside written pages of its row, reads as
// uncorrectable (handed to the host's ECC), as a real card reports it; a
// row erased on every pad still reads clean, and a single missing pad is
// rebuilt from the header pad by the retry step.
#include <gtest/gtest.h>

#include "../cardsim_nand/nand_fixture.h"

namespace {

class NandCutRow : public NandTest {
 public:
  // 64 data bytes in 72 NAND bytes a chunk, hardware ECC on.
  static constexpr uint32_t kChunkData = 64, kChunkNand = 72, kRowData = kRowBytes / kChunkNand * kChunkData;
  void SetUp() override {
    cardsim::Profile p = SmallProfile();
    p.set("nand.check_bytes", "1");
    Build(p);
    Write(0x420, 1);
  }
  std::vector<uint8_t> ProgramAt(uint32_t block, uint32_t page, uint8_t seed) {
    const auto data = Pattern(kRowData, seed);
    nand_->feed_write_buffer(0, data);
    Run(nandt::program(0, Row(block, page), kAllPads, kDataMask, kHeader, kRowBytes));
    return data;
  }
};

TEST_F(NandCutRow, CutRowsReadAsUncorrectable) {
  const auto whole = ProgramAt(1, 0, 3);
  EXPECT_EQ(ReadRow(0, 1, 0), whole);
  EXPECT_EQ(nand_->uncorrectable_chunks(), 0u);

  // All pads erased: clean 0xFF.
  EXPECT_EQ(ReadRow(0, 1, 5), std::vector<uint8_t>(kRowData, 0xFF));
  EXPECT_EQ(nand_->uncorrectable_chunks(), 0u);

  // The power goes before the third pad's program (pads 0, 1 written, the
  // rest erased), and, torn, during it.
  struct Case {
    const char *what, *rule;
    uint32_t page;
  } cases[] = {{"cut before pad 2", "power_cut any 3 cut", 2}, {"pad 2 torn", "power_cut any 3 cut_harsh", 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    ASSERT_GT(card_->faults().add(c.rule, &err), 0) << err;
    const auto data = ProgramAt(1, c.page, 9);
    ASSERT_FALSE(nand_->powered());
    card_->faults().clear();
    nand_->power_on();
    const uint64_t before = nand_->uncorrectable_chunks();
    const auto got = ReadRow(0, 1, c.page);
    EXPECT_GT(nand_->uncorrectable_chunks(), before);
    EXPECT_NE(got, data);
    // Pads 0 and 1 keep their bytes; the retry step cannot rebuild pad 2
    // from a header pad that was never written.
    const uint64_t again = nand_->uncorrectable_chunks();
    (void)ReadRow(0, 1, c.page, 2);
    EXPECT_GT(nand_->uncorrectable_chunks(), again);
  }
  Write(0xC20, 0);
}

// One data pad missing, header and the other pads whole: the plain read is
// uncorrectable, the retry step naming that pad rebuilds the row.
TEST_F(NandCutRow, OneMissingPadIsRebuiltFromTheHeaderPad) {
  const auto data = ProgramAt(2, 0, 5);
  auto &a = nand_->array();
  std::vector<uint8_t> lane(kRaw);
  for (uint32_t pad = 0; pad < kPads; pad++) {
    if (pad == 2) continue;
    a.read(0, pad, 2, 0, lane.data(), 0, kRaw);
    a.program(0, pad, 2, 1, lane.data(), kRaw);
  }
  const uint64_t before = nand_->uncorrectable_chunks();
  EXPECT_NE(ReadRow(0, 2, 1), data);
  EXPECT_GT(nand_->uncorrectable_chunks(), before);
  const uint64_t again = nand_->uncorrectable_chunks();
  EXPECT_EQ(ReadRow(0, 2, 1, 2), data);
  EXPECT_EQ(nand_->uncorrectable_chunks(), again);
}

}  // namespace
