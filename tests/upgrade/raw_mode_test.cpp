// Raw mode around the recovery of an old LEB map on media of the weak
// 11-bit code, through the whole driver over a model card: the old map's
// pages are read raw at the raw page size (the card neither corrects nor
// unscrambles them and delivers the whole raw row of the data pads, the
// driver's older codec corrects each 240-byte codeword and compacts its
// 224 data bytes), and raw mode is left (the card's reset, the
// controller's mode and the page sizes as bring-up set them, the ECC
// bypass setting back) whatever the page walk gave, also when a codeword
// does not decode; the card then reads, formats, writes and reads back
// normally. The model refuses a read in a half set-up raw mode, a seeded
// (normal) read in raw mode, and a read whose size is not its mode's.
#include <gtest/gtest.h>

#include <cerrno>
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
// page 0 of block 2; chip 25 is bank 1's pad 0). The stream first holds 22
// replacement actions of a kind nothing processes (2,044 bytes each), so
// the action that names chip 5 of EB 20 starts at byte 44,968 of the first
// page's data: past the 194 codewords (43,456 data bytes) that a page of
// the normal layout (46,592 bytes of 24 data pads) holds, within the 211
// codewords (47,264 data bytes) of the raw row (24 x 2,112 bytes). Only a
// read of the whole raw row finds it.
constexpr uint32_t kFillers = 22, kFillerEntries = 508;
std::string old_card(const rux_test::temp_root &root, const std::string &fault) {
  const std::string dir = root.path("/card");
  std::filesystem::create_directories(dir);
  std::ofstream f(dir + "/profile");
  f << crash::card_profile_text() << "old_media.enabled = 1\n"
    << "old_media.ecc = bch11\n";
  for (uint32_t i = 0; i < kFillers; i++) {
    f << "old_media.action." << i << " = 4";
    for (uint32_t k = 0; k < kFillerEntries; k++) f << " 0/0";
    f << "\n";
  }
  f << "old_media.action." << kFillers << " = 1 5/20\n";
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
  int result;  // of the recovery
};

// The raw mode's leaving: the reset pulse last on the reset register, the
// controller's mode registers as bring-up set them (ECC on, randomizer
// controls 0 on this card), the driver's ECC bypass setting back to off,
// and the channel with a fresh bring-up's ECC and page geometry, running.
void expect_left(crash::driver_rig &rig, const Bringup &fresh) {
  brellan_pipeline *pl = rig.pipeline();
  auto *fw = rig.card().find_component<cardsim::FirmwareRegs>();
  ASSERT_NE(fw, nullptr);
  const std::vector<uint32_t> resets = fw->reset_writes(0);
  ASSERT_GE(resets.size(), 2u);
  EXPECT_EQ(resets[resets.size() - 2], 1u);
  EXPECT_EQ(resets.back(), 0u);
  EXPECT_EQ(rig.card().peek_ctrl(0, kEccCtrl), 4u);
  EXPECT_EQ(rig.card().peek_ctrl(0, kRand0), 0u);
  EXPECT_EQ(rig.card().peek_ctrl(0, kRand1), 0u);
  EXPECT_EQ(bypass_ecc, 0);
  EXPECT_EQ(pl->upgrade.raw_entered, 0);
  const Bringup now = observe(rig);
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
  // The map's layout of the old map EB, and its page sizes, are the normal
  // layout's again.
  brellan_lebmap *m = pl->lebmap;
  EXPECT_EQ(m->g.chunk_media, fresh.chunk_bytes);
  EXPECT_EQ(m->g.chunk_data, fresh.chunk_data);
  for (uint16_t page = 0; page < 4; page++)
    EXPECT_EQ(m->media.page_bytes(m->media.ctx, 2, page), fresh.row_data) << "page " << page;
  EXPECT_EQ(qor_state_value(&pl->channel_state), int32_t(NORWYN_CHANNEL_RUNNING));
}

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
  ASSERT_NE(nand, nullptr);
  const bool recovered = c.result == 0;
  const std::string log = rig.log();
  EXPECT_EQ(count(log, "entering raw mode for LEB map recovery."), 1u) << log;
  EXPECT_EQ(count(log, "resetting after LEB map recovery..."), 1u) << log;
  EXPECT_EQ(count(log, "old LEB map recovered successfully."), recovered ? 1u : 0u) << log;
  EXPECT_EQ(count(log, "could not recover old LEB map."), recovered ? 0u : 1u) << log;
  // Pad 0's bytes of the first page read as zeros: the fillers' codewords
  // hold zeros and still decode; codeword 200 (raw bytes 48,000..48,239,
  // past the normal layout's page) is the first that does not.
  EXPECT_EQ(count(log, "old LEB map page 1:200 uncorrectable @ offset 48000."), recovered ? 0u : 1u) << log;
  EXPECT_EQ(count(log, "cannot enter raw mode"), 0u) << log;
  EXPECT_EQ(brellan_upgrade_chip_marked(&pl->upgrade, 20, 5), recovered) << "found only in the raw row's codewords";
  EXPECT_GT(nand->raw_reads(), 0u) << "the old map's pages are read raw";
  EXPECT_EQ(nand->corrected_bits(), 0u) << "the card corrects nothing of a raw read";
  for (cardsim::NandCheck k : {cardsim::NandCheck::raw_mode_not_set_up, cardsim::NandCheck::normal_read_in_raw_mode,
                               cardsim::NandCheck::normal_size_read_in_raw_mode,
                               cardsim::NandCheck::raw_size_read_not_in_raw_mode})
    EXPECT_EQ(nand->errors(k), 0u) << nand->first_error();

  expect_left(rig, fresh);
  // Two restarts: into raw mode (its bring-up lays the raw page out) and
  // out of it; each bank got the bring-up's NAND resets at each.
  const Bringup now = observe(rig);
  ASSERT_EQ(now.bank_resets.size(), fresh.bank_resets.size());
  for (size_t b = 0; b < now.bank_resets.size(); b++)
    EXPECT_EQ(now.bank_resets[b], 3 * fresh.bank_resets[b]) << "bank " << b;
  EXPECT_EQ(count(log, "Failing channel."), 0u) << log;
  EXPECT_EQ(count(log, "channel restart after LEB map recovery failed"), 0u) << log;

  // The recovery once more on the running pipeline: its result, and raw
  // mode left again.
  const uint64_t raw_before = nand->raw_reads();
  EXPECT_EQ(brellan_upgrade_process_old_leb_map(&pl->upgrade, 2, 0), c.result) << rig.log();
  EXPECT_GT(nand->raw_reads(), raw_before);
  expect_left(rig, fresh);

  // Normal reads again: no more raw reads, the format goes through, and
  // what is written reads back.
  const uint64_t raw = nand->raw_reads();
  ASSERT_EQ(rig.format(), 0) << rig.log();
  EXPECT_EQ(nand->raw_reads(), raw);
  EXPECT_EQ(count(rig.log(), "Upgrade: successfully completed."), 1u) << rig.log();
  ASSERT_EQ(rig.attach(), 0) << rig.log();
  std::vector<uint8_t> out(64 * crash::kSectorBytes), in(out.size());
  for (size_t i = 0; i < out.size(); i++) out[i] = uint8_t(i * 7 + 3);
  ASSERT_EQ(rig.write(100, 64, out.data()), 0);
  ASSERT_EQ(rig.flush(), 0);
  ASSERT_EQ(rig.read(100, 64, in.data()), 0);
  EXPECT_EQ(in, out);
  EXPECT_EQ(nand->raw_reads(), raw);
  EXPECT_EQ(rig.detach(), 0);
  EXPECT_EQ(nand->total_errors(), 0u) << nand->first_error();
}

INSTANTIATE_TEST_SUITE_P(
    Pages, RawMode,
    ::testing::Values(Case{"clean", "", 0},
                      // Six bit errors in pad 0's bytes of each chunk of the
                      // card's ECC (they fall in one codeword of four): a card
                      // reading normally would correct them; raw, the driver's
                      // codec does.
                      Case{"bit_errors_left_to_the_driver", "nand_read 25:128 1+ corrupt 6", 0},
                      // The die reads zeros: codewords that do not decode.
                      Case{"a_page_that_does_not_decode", "nand_read 25:128 1+ fail", -EFAULT}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// The model fails loudly on a read in a raw mode set up by halves, on a
// read that carries seed words (a normal read) while raw mode is set up,
// and on a read whose size is not its mode's: a page of the normal layout
// in raw mode, a whole raw row outside it.
TEST(RawModeModel, HalfSetUpSeededAndWronglySizedReadsAreCaught) {
  rux_test::temp_root root("upgrade-raw-model");
  crash::driver_rig rig;
  std::string err;
  ASSERT_TRUE(rig.start(old_card(root, ""), &err)) << err;
  brellan_pipeline *pl = rig.pipeline();
  auto *nand = rig.card().find_component<cardsim::Nand>();
  ASSERT_NE(nand, nullptr);
  ASSERT_EQ(nand->total_errors(), 0u) << nand->first_error();
  brellan_lebmap *m = pl->lebmap;
  std::vector<uint8_t> page(m->media.page_bytes(m->media.ctx, 10, 0));
  auto read = [&] { return m->media.read(m->media.ctx, 10, 0, 0, page.data(), uint32_t(page.size())); };
  const uint32_t ecc = rig.card().peek_ctrl(0, kEccCtrl);
  using cardsim::NandCheck;

  // The ECC bypass selected, the randomizer controls left as they were.
  brellan_ctrl_write(&pl->csr, kEccCtrl, ecc | 3u);
  (void)read();
  EXPECT_GE(nand->errors(NandCheck::raw_mode_not_set_up), 1u);

  // Wholly set up: a read of the ECC bypass (no seed words) is raw, but of
  // the normal layout's size; the driver's normal read, which carries the
  // page's seed words, is caught too.
  brellan_ctrl_write(&pl->csr, kRand0, 3);
  brellan_ctrl_write(&pl->csr, kRand1, 3);
  const uint64_t before = nand->errors(NandCheck::raw_mode_not_set_up);
  const int saved_bypass = bypass_ecc;
  bypass_ecc = 1;
  (void)read();
  bypass_ecc = saved_bypass;
  EXPECT_EQ(nand->errors(NandCheck::raw_mode_not_set_up), before);
  EXPECT_EQ(nand->errors(NandCheck::normal_read_in_raw_mode), 0u);
  EXPECT_EQ(nand->errors(NandCheck::normal_size_read_in_raw_mode), 1u);
  (void)read();
  EXPECT_GE(nand->errors(NandCheck::normal_read_in_raw_mode), 1u);
  EXPECT_EQ(nand->errors(NandCheck::normal_size_read_in_raw_mode), 2u);
  // Back to normal.
  brellan_ctrl_write(&pl->csr, kRand0, 0);
  brellan_ctrl_write(&pl->csr, kRand1, 0);
  brellan_ctrl_write(&pl->csr, kEccCtrl, ecc);
  nand->clear_errors();

  // The driver's raw mode: its reads take the raw rows, which the model
  // takes without a complaint ...
  brellan_upgrade_media &media = pl->upgrade.media;
  ASSERT_EQ(media.enter_raw(media.ctx, 10), 0) << rig.log();
  std::vector<uint8_t> row(media.page_bytes(media.ctx, 10, 1));
  EXPECT_EQ(row.size(), size_t(pl->nand.data_pads) * pl->nand.page_bytes) << "the raw row of the data pads";
  const uint64_t raw = nand->raw_reads();
  EXPECT_EQ(media.read_page(media.ctx, 10, 1, 0, row.data(), uint32_t(row.size())), 0);
  EXPECT_EQ(nand->raw_reads(), raw + 1);
  EXPECT_EQ(nand->total_errors(), 0u) << nand->first_error();
  // ... but not once the card's mode is normal again while the driver's
  // page sizes are still the raw ones.
  brellan_ctrl_write(&pl->csr, kRand0, 0);
  brellan_ctrl_write(&pl->csr, kRand1, 0);
  brellan_ctrl_write(&pl->csr, kEccCtrl, ecc);
  (void)media.read_page(media.ctx, 10, 1, 0, row.data(), uint32_t(row.size()));
  EXPECT_EQ(nand->errors(NandCheck::raw_size_read_not_in_raw_mode), 1u);
  media.leave_raw(media.ctx);
  nand->clear_errors();
  EXPECT_EQ(pl->upgrade.raw_entered, 0);
  EXPECT_EQ(bypass_ecc, saved_bypass);
  EXPECT_EQ(m->media.page_bytes(m->media.ctx, 10, 1), pl->nand.row_data);
  EXPECT_EQ(read(), 0);
  EXPECT_EQ(nand->total_errors(), 0u) << nand->first_error();
}

}  // namespace
