// A page program that fails on one data pad leaves that pad's page erased
// beside the written pads of its row, the header pad holding the parity
// of the whole row: a plain read is uncorrectable, a read whose retry step
// names the failed pad rebuilds the row, a retry step naming another pad
// stays uncorrectable (never wrong bytes with success).
#include <gtest/gtest.h>

#include "../cardsim_nand/nand_fixture.h"

namespace {

class FailedProgramRow : public NandTest {
 public:
  static constexpr uint32_t kChunkData = 64, kChunkNand = 72, kRowData = kRowBytes / kChunkNand * kChunkData;
  void SetUp() override {
    cardsim::Profile p = SmallProfile();
    p.set("nand.check_bytes", "1");
    Build(p);
    Write(0x420, 1);
  }
};

// The program names the header pad (as an EB with a header pad of its own
// does) or none (all ones: the parity pad outside the data-pad mask takes
// the parity); the header pad's own program may fail too, and then no
// retry step reads the row clean.
TEST_F(FailedProgramRow, TheFailedPadIsRebuiltFromTheParityAndNoOtherStepReadsClean) {
  constexpr uint32_t kBlock = 2, kFailedPad = 2;
  struct Case {
    const char *what;
    uint32_t header;      // the program triple's header pad
    bool header_fails;    // the header pad's program fails as well
  } cases[] = {
      {"header pad named", kHeader, false},
      {"no header pad named", 0xFFFFFFFFu, false},
      {"header pad failed too", 0xFFFFFFFFu, true},
  };
  uint32_t page = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t at = kBlock * 8 + page;
    std::string err;
    ASSERT_GT(card_->faults().add("nand_program " + std::to_string(kFailedPad) + ":" + std::to_string(at) + " 1 fail",
                                  &err),
              0)
        << err;
    if (c.header_fails) {
      ASSERT_GT(card_->faults().add("nand_program " + std::to_string(kHeader) + ":" + std::to_string(at) + " 1 fail",
                                    &err),
                0)
          << err;
    }
    const auto data = Pattern(kRowData, uint8_t(11 + page));
    nand_->feed_write_buffer(0, data);
    Run(nandt::program(0, Row(kBlock, page), kAllPads, kDataMask, c.header, kRowBytes));
    card_->faults().clear();
    ASSERT_EQ(nand_->array().page_state(0, kFailedPad, kBlock, page), cardsim::PageState::erased);
    EXPECT_EQ(nand_->array().page_state(0, kHeader, kBlock, page),
              c.header_fails ? cardsim::PageState::erased : cardsim::PageState::programmed);

    uint64_t before = nand_->uncorrectable_chunks();
    EXPECT_NE(ReadRow(0, kBlock, page), data);
    EXPECT_GT(nand_->uncorrectable_chunks(), before) << "a plain read of the row";
    for (uint32_t step = 0; step < 4; step++) {
      SCOPED_TRACE("retry step " + std::to_string(step));
      const bool rebuilds = step == kFailedPad && !c.header_fails;
      before = nand_->uncorrectable_chunks();
      const auto got = ReadRow(0, kBlock, page, step);
      if (rebuilds) {
        EXPECT_EQ(got, data);
        EXPECT_EQ(nand_->uncorrectable_chunks(), before);
      } else {
        EXPECT_GT(nand_->uncorrectable_chunks(), before) << "wrong bytes without an uncorrectable chunk";
      }
    }
    page++;
  }
  Write(0xC20, 0);
}

}  // namespace
