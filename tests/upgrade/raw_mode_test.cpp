// Raw mode around the recovery of an old LEB map on media of the weak
// 11-bit code, through the whole driver over a model card: the old map's
// pages are read raw (the card neither corrects nor unscrambles them, the
// driver's older codec corrects what the card left), and raw mode is left
// (the card's reset, the controller's mode as bring-up set it, the ECC
// bypass setting back) whatever the page walk gave, also when a page does
// not read; the channel is then restarted, so that it is programmed as a
// fresh bring-up programs it, and the card reads and formats normally. The
// model refuses a read in a half set-up raw mode, and a seeded (normal)
// read in raw mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "abi/control/control.h"
#include "cardsim/board/firmware_regs.h"
#include "cardsim/nand/nand.h"
#include "crash_driver.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/csr/brellan_csr.h"
#include "kernel/brellan/lebmap/brellan_lebmap.h"
#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/util/kqor_state.h"
#include "temp_root.h"

namespace {

constexpr uint32_t kEccCtrl = 0x41C, kRand0 = 0x424, kRand1 = 0x434;

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Older media of the 11-bit code with its old map in EB 2; `fault` is a
// rule on the map's first stream page (EB 2's logical page 1: bank 1, NAND
// page 0 of block 2; chip 25 is bank 1's pad 0).
std::string old_card(const rux_test::temp_root &root, const std::string &fault) {
  const std::string dir = root.path("/card");
  std::filesystem::create_directories(dir);
  std::ofstream f(dir + "/profile");
  f << crash::card_profile_text() << "old_media.enabled = 1\n"
    << "old_media.ecc = bch11\n"
    << "old_media.action.0 = 1 5/20\n";
  if (!fault.empty()) f << "fault.1 = " << fault << "\n";
  return dir;
}

// What a fresh bring-up of the same card (current media) leaves: the NAND
// resets it sends each bank, the controller's mode registers, the channel's
// ECC and page geometry.
constexpr uint32_t kModeRegs[] = {kEccCtrl, kRand0, kRand1, 0x420, 0x500, 0x508, 0xC80};
struct Bringup {
  std::vector<uint64_t> bank_resets;
  std::vector<uint32_t> regs;
  uint32_t chunk_data, chunk_bytes, ecc_strength, row_data, row_raw;
  uint64_t leb_data;
  bool ecc_bypass;
  uint32_t page_bytes, ecc_chunk_bytes, ecc_correctable;
};

Bringup observe(crash::driver_rig &rig) {
  brellan_pipeline *pl = rig.pipeline();
  auto *nand = rig.card().find_component<cardsim::Nand>();
  Bringup b{};
  for (uint32_t bank = 0; bank < pl->nand.banks; bank++) b.bank_resets.push_back(nand->bank_resets(0, bank));
  for (uint32_t r : kModeRegs) b.regs.push_back(rig.card().peek_ctrl(0, r));
  const brellan_nand &ch = pl->nand;
  b.chunk_data = ch.chunk_data;
  b.chunk_bytes = ch.chunk_bytes;
  b.ecc_strength = ch.ecc_strength;
  b.row_data = ch.row_data;
  b.row_raw = ch.row_raw;
  b.leb_data = ch.leb_data;
  b.ecc_bypass = ch.ecc_bypass;
  b.page_bytes = pl->reqs.geo.page_bytes;
  b.ecc_chunk_bytes = pl->reqs.geo.ecc_chunk_bytes;
  b.ecc_correctable = pl->geom.ecc_correctable;
  return b;
}

const Bringup &fresh_bringup() {
  static const Bringup fresh = [] {
    rux_test::temp_root root("upgrade-raw-fresh");
    const std::string dir = root.path("/card");
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/profile") << crash::card_profile_text();
    crash::driver_rig rig;
    std::string err;
    EXPECT_TRUE(rig.start(dir, &err)) << err;
    Bringup b = observe(rig);
    rig.stop();
    return b;
  }();
  return fresh;
}

struct Case {
  const char *name;
  const char *fault;
  bool recovered;
};

class RawMode : public ::testing::TestWithParam<Case> {};

TEST_P(RawMode, TheOldMapIsReadRawAndRawModeIsAlwaysLeft) {
  const Case &c = GetParam();
  const Bringup fresh = fresh_bringup();
  ASSERT_FALSE(fresh.bank_resets.empty());
  rux_test::temp_root root("upgrade-raw");
  crash::driver_rig rig;
  std::string err;
  ASSERT_TRUE(rig.start(old_card(root, c.fault), &err)) << err;
  brellan_pipeline *pl = rig.pipeline();
  auto *nand = rig.card().find_component<cardsim::Nand>();
  auto *fw = rig.card().find_component<cardsim::FirmwareRegs>();
  ASSERT_NE(nand, nullptr);
  ASSERT_NE(fw, nullptr);
  const std::string log = rig.log();
  EXPECT_EQ(count(log, "entering raw mode for LEB map recovery."), 1u) << log;
  EXPECT_EQ(count(log, "resetting after LEB map recovery..."), 1u) << log;
  EXPECT_EQ(count(log, "old LEB map recovered successfully."), c.recovered ? 1u : 0u) << log;
  EXPECT_EQ(count(log, "could not recover old LEB map."), c.recovered ? 0u : 1u) << log;
  EXPECT_EQ(brellan_upgrade_chip_marked(&pl->upgrade, 20, 5), c.recovered);
  EXPECT_GT(nand->raw_reads(), 0u) << "the old map's pages are read raw";
  EXPECT_EQ(nand->corrected_bits(), 0u) << "the card corrects nothing of a raw read";
  EXPECT_EQ(nand->errors(cardsim::NandCheck::raw_mode_not_set_up), 0u) << nand->first_error();
  EXPECT_EQ(nand->errors(cardsim::NandCheck::normal_read_in_raw_mode), 0u) << nand->first_error();

  // Left: the reset pulse last on the reset register, the controller's mode
  // registers as bring-up set them (ECC on, randomizer controls 0 on this
  // card), the driver's ECC bypass setting back to off.
  const std::vector<uint32_t> resets = fw->reset_writes(0);
  ASSERT_GE(resets.size(), 2u);
  EXPECT_EQ(resets[resets.size() - 2], 1u);
  EXPECT_EQ(resets.back(), 0u);
  EXPECT_EQ(rig.card().peek_ctrl(0, kEccCtrl) & 3u, 0u);
  EXPECT_EQ(rig.card().peek_ctrl(0, kEccCtrl), 4u);
  EXPECT_EQ(rig.card().peek_ctrl(0, kRand0), 0u);
  EXPECT_EQ(rig.card().peek_ctrl(0, kRand1), 0u);
  EXPECT_EQ(bypass_ecc, 0);
  EXPECT_EQ(pl->upgrade.raw_entered, 0);

  // The channel was restarted, once, and left as a fresh bring-up leaves
  // it: each bank got the bring-up's NAND resets a second time, the mode
  // registers and the ECC and page geometry are a fresh card's, and the
  // channel runs.
  const Bringup now = observe(rig);
  ASSERT_EQ(now.bank_resets.size(), fresh.bank_resets.size());
  for (size_t b = 0; b < now.bank_resets.size(); b++)
    EXPECT_EQ(now.bank_resets[b], 2 * fresh.bank_resets[b]) << "bank " << b;
  for (size_t i = 0; i < now.regs.size(); i++)
    EXPECT_EQ(now.regs[i], fresh.regs[i]) << "register 0x" << std::hex << kModeRegs[i];
  EXPECT_EQ(now.chunk_data, fresh.chunk_data);
  EXPECT_EQ(now.chunk_bytes, fresh.chunk_bytes);
  EXPECT_EQ(now.ecc_strength, fresh.ecc_strength);
  EXPECT_EQ(now.row_data, fresh.row_data);
  EXPECT_EQ(now.row_raw, fresh.row_raw);
  EXPECT_EQ(now.leb_data, fresh.leb_data);
  EXPECT_EQ(now.ecc_bypass, fresh.ecc_bypass);
  EXPECT_EQ(now.page_bytes, fresh.page_bytes);
  EXPECT_EQ(now.ecc_chunk_bytes, fresh.ecc_chunk_bytes);
  EXPECT_EQ(now.ecc_correctable, fresh.ecc_correctable);
  EXPECT_EQ(qor_state_value(&pl->channel_state), int32_t(NORWYN_CHANNEL_RUNNING));
  EXPECT_EQ(count(log, "Failing channel."), 0u) << log;
  EXPECT_EQ(count(log, "channel restart after LEB map recovery failed"), 0u) << log;

  // Normal reads again: no more raw reads, and the format goes through.
  const uint64_t raw = nand->raw_reads();
  ASSERT_EQ(rig.format(), 0) << rig.log();
  EXPECT_EQ(nand->raw_reads(), raw);
  EXPECT_EQ(count(rig.log(), "Upgrade: successfully completed."), 1u) << rig.log();
  EXPECT_EQ(nand->total_errors(), 0u) << nand->first_error();
}

INSTANTIATE_TEST_SUITE_P(
    Pages, RawMode,
    ::testing::Values(Case{"clean", "", true},
                      // Six bit errors in pad 0's bytes of each chunk: a card
                      // reading normally would correct them; raw, the driver's
                      // codec does.
                      Case{"bit_errors_left_to_the_driver", "nand_read 25:128 1+ corrupt 6", true},
                      // The die reads zeros: codewords that do not decode.
                      Case{"a_page_that_does_not_decode", "nand_read 25:128 1+ fail", false}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// The model fails loudly on a read in a raw mode set up by halves, and on a
// read that carries seed words (a normal read) while raw mode is set up.
TEST(RawModeModel, HalfSetUpAndSeededReadsAreCaught) {
  rux_test::temp_root root("upgrade-raw-model");
  crash::driver_rig rig;
  std::string err;
  ASSERT_TRUE(rig.start(old_card(root, ""), &err)) << err;
  brellan_pipeline *pl = rig.pipeline();
  auto *nand = rig.card().find_component<cardsim::Nand>();
  ASSERT_NE(nand, nullptr);
  brellan_lebmap *m = pl->lebmap;
  std::vector<uint8_t> page(m->media.page_bytes(m->media.ctx, 10, 0));
  auto read = [&] { return m->media.read(m->media.ctx, 10, 0, 0, page.data(), uint32_t(page.size())); };
  const uint32_t ecc = rig.card().peek_ctrl(0, kEccCtrl);

  // The ECC bypass selected, the randomizer controls left as they were.
  brellan_ctrl_write(&pl->csr, kEccCtrl, ecc | 3u);
  (void)read();
  EXPECT_GE(nand->errors(cardsim::NandCheck::raw_mode_not_set_up), 1u);

  // Wholly set up: a read of the ECC bypass (no seed words) is raw; the
  // driver's normal read, which carries the page's seed words, is caught.
  brellan_ctrl_write(&pl->csr, kRand0, 3);
  brellan_ctrl_write(&pl->csr, kRand1, 3);
  const uint64_t before = nand->errors(cardsim::NandCheck::raw_mode_not_set_up);
  const int saved_bypass = bypass_ecc;
  bypass_ecc = 1;
  (void)read();
  bypass_ecc = saved_bypass;
  EXPECT_EQ(nand->errors(cardsim::NandCheck::raw_mode_not_set_up), before);
  EXPECT_EQ(nand->errors(cardsim::NandCheck::normal_read_in_raw_mode), 0u);
  (void)read();
  EXPECT_GE(nand->errors(cardsim::NandCheck::normal_read_in_raw_mode), 1u);
  nand->clear_errors();
  // Back to normal for the unload.
  brellan_ctrl_write(&pl->csr, kRand0, 0);
  brellan_ctrl_write(&pl->csr, kRand1, 0);
  brellan_ctrl_write(&pl->csr, kEccCtrl, ecc);
}

}  // namespace
