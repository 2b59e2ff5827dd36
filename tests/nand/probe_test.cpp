// Direct NAND access and the bank probe: bus cycles, features, the
// per-bank reset through the command ring, status and ID reads, the
// canonical pad, and the pad-disable register as a mask of switched-off
// pads.
#include <gtest/gtest.h>

#include "kernel/brellan/nand/brellan_bank_probe.h"
#include "kernel/brellan/nand/brellan_direct.h"
#include "nand_fixture.h"

namespace {

const uint8_t kId[5] = {0x2C, 0x68, 0x00, 0x27, 0xA9};
const uint8_t kOther[5] = {0x2C, 0x68, 0x00, 0x27, 0xAA};

class Probe : public NandTest {
 protected:
  void SetUp() override {
    NandTest::SetUp();
    ch_.total_pads = 8;
    ch_.banks_probed = 2;
    ch_.chip_enables = 2;
    ch_.planes = 1;
    ch_.nand_clock_hz = 125000000;
    d_.set_id(kId, 8);
  }
  brellan_bank_probe probe_{};
};

TEST_F(Probe, BusCyclesAreTheirControlSequences) {
  brellan_nand_direct_cmd(&ch_, 2, 0x70);
  brellan_nand_direct_addr(&ch_, 2, 0x00);
  brellan_nand_direct_data(&ch_, 2, 0x15);
  brellan_nand_direct_read(&ch_, 2);
  const uint32_t b = 2u << 28;
  const std::vector<uint32_t> want = {
      b | 0x70u << 16 | 0x120, b | 0x70u << 16 | 0x121, b | 0x70u << 16 | 0x120, b | 0x70u << 16 | 0x100,
      b | 0x110,               b | 0x111,               b | 0x110,               b | 0x100,
      b | 0x15u << 16 | 0x100, b | 0x15u << 16 | 0x101, b | 0x15u << 16 | 0x101, b | 0x15u << 16 | 0x100,
      b,                       b | 2,                   b | 2,                   b | 2,
      b};
  EXPECT_EQ(d_.written(BRELLAN_REG_DIRECT_CYCLE), want);
}

TEST_F(Probe, FeaturesAreSetOnEveryChipEnableAndReadFromTheFirst) {
  EXPECT_TRUE(brellan_nand_set_feature_verify(&ch_, 0x91, 2));
  EXPECT_EQ(d_.ce(0).features[0x91], 2);
  EXPECT_EQ(d_.ce(1).features[0x91], 2);
  EXPECT_EQ(d_.ce(2).features.count(0x91), 0u);
  EXPECT_EQ(brellan_nand_get_feature(&ch_, 0x91), 2);
  // Each get and set runs in direct mode and leaves it.
  EXPECT_EQ(d_.reg(BRELLAN_REG_DIRECT_MODE), 0u);
  d_.ce(0).features[0x92] = 7;  // a chip that keeps its own value
  ch_.chip_enables = 0;         // nothing is set
  EXPECT_FALSE(brellan_nand_set_feature_verify(&ch_, 0x92, 0));
}

TEST_F(Probe, EveryBankIsResetThroughTheRingAndRead) {
  d_.reg(BRELLAN_REG_CMD_TIMEOUT_READ) = 1234;
  brellan_probe_banks(&ch_, &probe_);
  const std::vector<nand_test::entry> want = {
      {0xFFFFFFFFu, 0x194}, {0x07CFFFF2u, 0x190}, {0xFFFFFFFFu, 0x194}, {0x17CFFFF2u, 0x190}};
  EXPECT_EQ(d_.ring(), want);
  EXPECT_EQ(d_.doorbells, 2u);
  EXPECT_EQ(d_.engine()->hw.cmd_seq[0], 1u);
  EXPECT_EQ(d_.engine()->hw.cmd_seq[1], 1u);
  // 2.2 ms of the 125 MHz clock while the reset runs, then restored.
  EXPECT_EQ(d_.written(BRELLAN_REG_CMD_TIMEOUT_READ), (std::vector<uint32_t>{275000, 1234, 275000, 1234}));
  EXPECT_EQ(probe_.completed, 3u);
  EXPECT_EQ(probe_.timed_out, 0u);
  EXPECT_EQ(probe_.banks_found, 2u);
  EXPECT_EQ(probe_.pads_found, 8u);
  EXPECT_EQ(probe_.answering, 0xFFu);
  EXPECT_EQ(probe_.canonical, 0xFFu);
  for (uint32_t b = 0; b < 2; b++) {
    EXPECT_EQ(probe_.bank[b].canonical, 0);
    EXPECT_EQ(probe_.bank[b].id[0][7], 0x2C);
    EXPECT_EQ(probe_.bank[b].id[4][7], 0xA9);
    EXPECT_EQ(probe_.bank[b].status[3], 0xE0);
    EXPECT_EQ(d_.ce(b).commands, (std::vector<uint8_t>{0x70, 0x90}));
  }
}

TEST_F(Probe, AnsweringAndWriteProtectedPads) {
  for (uint32_t p = 0; p < 8; p++) d_.ce(0).id[p].fill(0xFF);
  d_.ce(0).id[3][6] = 0x2C;  // one valid byte in one read is enough
  d_.ce(0).id[5].fill(0x00);
  d_.ce(0).status[1] = 0x60;
  d_.ce(0).status[2] = 0x40;
  d_.ce(0).status[4] = 0xC0;
  brellan_probe_banks(&ch_, &probe_);
  EXPECT_EQ(probe_.bank[0].answering, 1u << 3);
  EXPECT_EQ(probe_.bank[0].write_protected, (1u << 1) | (1u << 2));
  EXPECT_EQ(probe_.bank[1].answering, 0xFFu);
  EXPECT_EQ(probe_.bank[0].canonical, -1);  // one answering pad
  EXPECT_EQ(probe_.bank[1].canonical, 0);
}

TEST_F(Probe, CanonicalPadSearch) {
  struct row {
    const char *what;
    uint32_t other_pads;  // pads answering the other ID in bank 0
    int32_t canonical;
    uint32_t mask;
  };
  const row rows[] = {
      {"all alike", 0x00, 0, 0xFF},
      {"first two differ", 0x03, 2, 0xFC},
      // Pads 0-3 one ID, 4-7 another: the match count runs on across
      // candidates (3 after pad 0, 5 after pad 1).
      {"two halves", 0xF0, 1, 0x0F},
      {"three alike", 0xF8, -1, 0},
  };
  for (const row &r : rows) {
    d_.set_id(kId, 8);
    for (uint32_t p = 0; p < 8; p++)
      if (r.other_pads >> p & 1u) std::memcpy(d_.ce(0).id[p].data(), kOther, 5);
    if (r.canonical < 0)  // only pads 0-2 share the first ID; the rest are all distinct
      for (uint32_t p = 3; p < 8; p++) d_.ce(0).id[p][1] = uint8_t(0x10 + p);
    brellan_probe_banks(&ch_, &probe_);
    EXPECT_EQ(probe_.bank[0].canonical, r.canonical) << r.what;
    EXPECT_EQ(probe_.bank[0].canonical_mask, r.mask) << r.what;
  }
}

TEST_F(Probe, BytesAfterTheFifthDoNotMatter) {
  for (uint32_t p = 0; p < 8; p++) d_.ce(0).id[p][5] = uint8_t(p);
  brellan_probe_banks(&ch_, &probe_);
  EXPECT_EQ(probe_.bank[0].canonical, 0);
  EXPECT_EQ(probe_.bank[0].canonical_mask, 0xFFu);
}

TEST_F(Probe, ABankWhoseResetNeverCompletesTimesOutAndIsNotRead) {
  d_.stuck_banks = 0x2;
  d_.reg(BRELLAN_REG_CMD_TIMEOUT_READ) = 99;
  brellan_probe_banks(&ch_, &probe_);
  EXPECT_EQ(probe_.timed_out, 0x2u);
  EXPECT_EQ(probe_.completed, 0x1u);
  EXPECT_EQ(probe_.banks_found, 1u);
  EXPECT_TRUE(d_.ce(1).commands.empty());
  EXPECT_EQ(d_.reg(BRELLAN_REG_CMD_TIMEOUT_READ), 99u);
  EXPECT_FALSE(logged("absent"));
}

TEST_F(Probe, PadDisableRegisterAsSwitchedOffPads) {
  struct row {
    uint32_t layout, total, reg;
    std::vector<uint32_t> off;
  };
  const row rows[] = {
      {4, 25, 0xFFFFFFFFu, {}},
      {4, 25, 0xFFFFFFFEu, {0, 1, 2, 3}},
      {4, 25, 0xFFFFFFBFu, {24}},  // group 6 holds only pad 24 of 25
      {4, 6, 0xFFFFFFFDu, {4, 5}},
      {0x30A, 30, 0xFFFFFFFDu, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
  };
  for (const row &r : rows) {
    ch_.pad_disable_layout = r.layout;
    ch_.total_pads = r.total;
    d_.reg(BRELLAN_REG_PAD_DISABLE) = r.reg;
    uint8_t mask[BRELLAN_NAND_MASK_BYTES];
    brellan_get_pad_disable_mask(&ch_, mask);
    std::vector<uint32_t> off;
    for (uint32_t i = 0; i < BRELLAN_NAND_MASK_BITS; i++)
      if (brellan_mask_test(mask, i)) off.push_back(i);
    EXPECT_EQ(off, r.off) << std::hex << r.reg;
  }
}

TEST_F(Probe, SettingThePadMaskSwitchesWholeGroupsOff) {
  ch_.pad_disable_layout = 4;
  ch_.total_pads = 25;
  uint8_t mask[BRELLAN_NAND_MASK_BYTES] = {};
  for (uint32_t p : {0u, 2u, 9u}) brellan_mask_set(mask, p);
  brellan_mask_set(mask, 200);  // beyond the pads: ignored
  char text[BRELLAN_PAD_TEXT_BYTES];
  EXPECT_EQ(brellan_set_pad_disable_mask(&ch_, mask, text), 12u);
  EXPECT_EQ(d_.reg(BRELLAN_REG_PAD_DISABLE), 0xFFFFFFFAu);
  EXPECT_STREQ(text, "0-3,8-11");
  // The 30-pad layout mirrors the register by three bits.
  ch_.pad_disable_layout = 0x30A;
  ch_.total_pads = 30;
  std::memset(mask, 0, sizeof mask);
  brellan_mask_set(mask, 12);
  EXPECT_EQ(brellan_set_pad_disable_mask(&ch_, mask, text), 20u);
  EXPECT_EQ(d_.reg(BRELLAN_REG_PAD_DISABLE), 0xFFFFFFFDu | (0xFFFFFFFDu << 3));
  EXPECT_STREQ(text, "10-19");
  std::memset(mask, 0, sizeof mask);
  EXPECT_EQ(brellan_set_pad_disable_mask(&ch_, mask, text), 0u);
  EXPECT_EQ(d_.reg(BRELLAN_REG_PAD_DISABLE), 0xFFFFFFFFu);
  EXPECT_STREQ(text, "");
}

}  // namespace
