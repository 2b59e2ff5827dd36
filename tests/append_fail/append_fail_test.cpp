// A page program of the append stream that fails on one chip, over the
// whole driver in process (the crash program's driver rig): the channel
// runs on, every acknowledged sector reads back as written (live, after a
// clean restart and after a power loss that follows), and the chip is
// marked failed in its EB's information row.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cardsim/core/card.h"
#include "cardsim/nand/nand_array.h"
#include "crash_driver.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/log/eb/qor_eb_row.h"
#include "kernel/port/util/kqor_state.h"
#include "temp_root.h"

namespace {

constexpr uint32_t kBlock = 64;      // sectors per write (32 KiB)
constexpr uint32_t kFlushEvery = 8;  // writes between flushes
constexpr uint32_t kMaxWrites = 3000;
constexpr uint32_t kAfterFire = 24;  // writes after the failure, the page and the next ones full
// The chip whose program fails: a data pad of bank 0.
constexpr uint32_t kBank = 0, kPad = 2;

void fill(uint8_t *s, uint64_t lba, uint32_t gen) {
  for (uint32_t b = 0; b < crash::kSectorBytes; b += 8) {
    const uint64_t v = (lba << 20) ^ (uint64_t(gen) << 48) ^ b ^ 0xA5A5A5A500000000ull;
    std::memcpy(s + b, &v, 8);
  }
}

uint64_t lba_of(uint32_t w) { return uint64_t(w) * 37 % 2000 * kBlock; }

// Where the failing program is put.
enum class where {
  opener,      // page 0 of the next EB the writes open (its opener's page)
  middle,      // a page two ahead of the last one programmed, in the same EB
  checkpoint,  // page 1 of the first metadata EB of the detach's checkpoint
};

struct failure_case {
  const char *name;
  where at;
};

class AppendFail : public ::testing::TestWithParam<failure_case> {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(rig_.start(root_.path("/card"), &err)) << err;
    ASSERT_EQ(rig_.format(), 0) << rig_.log();
    ASSERT_EQ(rig_.attach(), 0) << rig_.attach_log();
  }

  const cardsim::NandGeometry &geo() { return rig_.array().geometry(); }
  uint32_t chip() { return geo().chip(kBank, kPad); }

  // One rule per block on page `page` of the test's chip: whichever block
  // is programmed there first takes the failure. The ids by block.
  void arm_every_block(uint32_t page) {
    for (uint32_t b = 1; b < geo().blocks; b++) arm(b, page);
  }
  void arm(uint32_t block, uint32_t page) {
    const uint64_t at = uint64_t(block) * geo().pages + page;
    const int id = rig_.card().faults().add(
        "nand_program " + std::to_string(chip()) + ":" + std::to_string(at) + " 1 fail", nullptr);
    ASSERT_GT(id, 0);
    rules_[id] = block;
  }
  // The block whose rule fired, or -1.
  int fired_block() {
    for (const auto &[id, block] : rules_)
      if (rig_.card().faults().fired(id) > 0) return int(block);
    return -1;
  }

  void write_one() {
    std::vector<uint8_t> buf(kBlock * crash::kSectorBytes);
    const uint32_t w = next_++;
    for (uint32_t i = 0; i < kBlock; i++) fill(buf.data() + i * crash::kSectorBytes, lba_of(w) + i, w);
    ASSERT_EQ(rig_.write(lba_of(w), kBlock, buf.data()), 0) << "write " << w << "\n" << rig_.log();
    newest_[lba_of(w)] = w;
    if (next_ % kFlushEvery == 0) {
      ASSERT_EQ(rig_.flush(), 0) << rig_.log();
    }
  }

  // Writes until the failure fired and a few more pages were filled.
  void write_until_fired() {
    uint32_t after = 0;
    for (uint32_t n = 0; n < kMaxWrites && after < kAfterFire; n++) {
      write_one();
      if (HasFatalFailure()) return;
      if (fired_block() >= 0) after++;
    }
    ASSERT_EQ(rig_.flush(), 0) << rig_.log();
    ASSERT_GE(fired_block(), 0) << "the failure never fired";
  }

  // The last page the card programmed (block, page) on bank kBank.
  void last_program(uint32_t *block, uint32_t *page) {
    const cardsim::NandJournal j = rig_.array().journal();
    for (size_t i = j.size(); i-- > 0;)
      if (j[i].kind == cardsim::NandJournalRecord::program && j[i].bank == kBank) {
        *block = j[i].block;
        *page = j[i].page;
        return;
      }
    *block = *page = 0;
  }

  void expect_channel_running(crash::driver_rig &rig) {
    EXPECT_NE(qor_state_value(&rig.pipeline()->channel_state), NORWYN_CHANNEL_BAD) << rig.log();
  }

  // The chip is marked failed (state byte and failed-chip bit, plane 0)
  // in the row of the block that lost it.
  void expect_chip_marked(uint32_t block) {
    brellan_pipeline *pl = rig_.pipeline();
    ASSERT_LT(block, pl->eb_info_count);
    const qor_eb_row *row = qor_eb_row_of(pl->eb_info, block);
    const uint32_t planes = pl->nand.planes ? pl->nand.planes : 1;
    const uint32_t die = (kBank * planes) * pl->nand.total_pads + kPad;
    EXPECT_GE(row->chip_state[die], 144u) << "EB " << block;
    EXPECT_TRUE((row->failed_chips[die / 32] >> (die % 32)) & 1u) << "EB " << block;
    EXPECT_GT(pl->pad_counters[kBank][kPad], 0u);
  }

  void expect_data_intact(crash::driver_rig &rig, const std::string &what) {
    std::vector<uint8_t> got(kBlock * crash::kSectorBytes), want(kBlock * crash::kSectorBytes);
    uint32_t bad = 0;
    for (const auto &[lba, gen] : newest_) {
      for (uint32_t i = 0; i < kBlock; i++) fill(want.data() + i * crash::kSectorBytes, lba + i, gen);
      ASSERT_EQ(rig.read(lba, kBlock, got.data()), 0) << what << ": read " << lba << "\n" << rig.log();
      if (got != want) bad++;
    }
    EXPECT_EQ(bad, 0u) << what << ": blocks that do not read back as written";
  }

  void restart() {
    std::string err;
    ASSERT_TRUE(history_.restart(rig_, root_.path("/card"), &err)) << err;
  }

  void power_loss_image(const std::string &dir) {
    std::string err;
    ASSERT_TRUE(history_.power_loss_image(rig_, root_.path("/card"), dir, &err)) << err;
  }

  rux_test::temp_root root_{"append-fail"};
  crash::driver_rig rig_;
  crash::card_history history_;
  std::map<int, uint32_t> rules_;         // rule id -> block
  std::map<uint64_t, uint32_t> newest_;   // lba -> newest write
  uint32_t next_ = 0;
};

bool rescanned(const crash::driver_rig &rig) {
  return rig.attach_log().find("reattached after unclean shutdown") != std::string::npos;
}

TEST_P(AppendFail, TheChannelRunsOnAndEveryAcknowledgedSectorSurvives) {
  const where at = GetParam().at;
  if (at == where::opener) {
    arm_every_block(0);
  } else {
    // Into a page in the middle of the append EB.
    for (uint32_t n = 0; n < 40; n++) write_one();
    if (HasFatalFailure()) return;
    uint32_t block = 0, page = 0;
    last_program(&block, &page);
    ASSERT_GT(block, 0u);
    ASSERT_LT(page + 2, geo().pages / 2) << "the append EB is past its middle";
    if (at == where::middle) arm(block, page + 2);
  }
  if (at != where::checkpoint) {
    write_until_fired();
    if (HasFatalFailure()) return;
    const int block = fired_block();
    rig_.card().faults().clear();
    expect_channel_running(rig_);
    expect_chip_marked(uint32_t(block));
    expect_data_intact(rig_, "with the chip lost");
    // The checkpoint lies in EBs of its own: it is whole.
    ASSERT_EQ(rig_.detach(), 0) << rig_.log();
  } else {
    for (uint32_t n = 0; n < 40; n++) write_one();
    ASSERT_EQ(rig_.flush(), 0);
    arm_every_block(1);
    EXPECT_LT(rig_.detach(), 0) << "the checkpoint lost a chip\n" << rig_.log();
    const int block = fired_block();
    ASSERT_GE(block, 0) << "the failure never fired";
    rig_.card().faults().clear();
    expect_channel_running(rig_);
    expect_chip_marked(uint32_t(block));
  }
  restart();
  ASSERT_EQ(rig_.attach(), 0) << rig_.attach_log();
  EXPECT_EQ(rescanned(rig_), at == where::checkpoint) << rig_.attach_log();
  expect_data_intact(rig_, "after the restart");

  // More writes, then a power loss: the rescan reads over the page that
  // lost its chip.
  for (uint32_t n = 0; n < 40; n++) write_one();
  if (HasFatalFailure()) return;
  ASSERT_EQ(rig_.flush(), 0);
  const std::string cut = root_.path("/cut");
  power_loss_image(cut);
  if (HasFatalFailure()) return;
  rig_.stop();
  crash::driver_rig after_cut;
  std::string err;
  ASSERT_TRUE(after_cut.start(cut, &err)) << err;
  ASSERT_EQ(after_cut.attach(), 0) << after_cut.attach_log();
  EXPECT_TRUE(rescanned(after_cut)) << after_cut.attach_log();
  expect_channel_running(after_cut);
  expect_data_intact(after_cut, "after the power loss");
}

INSTANTIATE_TEST_SUITE_P(Pages, AppendFail,
                         ::testing::Values(failure_case{"opener_page", where::opener},
                                           failure_case{"middle_page", where::middle},
                                           failure_case{"checkpoint_page", where::checkpoint}),
                         [](const ::testing::TestParamInfo<failure_case> &i) { return std::string(i.param.name); });

}  // namespace
