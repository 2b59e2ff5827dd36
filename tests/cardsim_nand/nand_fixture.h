// A model card with a small NAND geometry, off the bus: ring entries are
// performed as the command-ring engine would, as register writes of the
// controller window. TearDown checks that the NAND checker saw no violation
// the test did not expect.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "cardsim/core/card.h"
#include "cardsim/nand/nand.h"
#include "nand_codec.h"

class NandTest : public ::testing::Test {
 public:
  // 2 banks x 5 pads (4 data + header pad 4), 16 blocks x 8 pages of 64 + 8
  // bytes; ECC chunks of 64 + 8 bytes with strength 4.
  static constexpr uint32_t kPads = 5, kDataMask = 0x0F, kHeader = 4, kAllPads = 0x1F;
  static constexpr uint32_t kPageBits = 3, kRaw = 72, kRowBytes = 4 * kRaw;

  static cardsim::Profile SmallProfile() {
    cardsim::Profile p = cardsim::Profile::defaults(0);
    p.set("nand.check_bytes", "0");  // NAND and logical bytes the same
    p.banks = 2;
    p.pads_per_bank = kPads;
    p.eb_count = 16;
    p.pages_per_eb = 8;
    p.page_bytes = 64;
    p.set("geometry.spare_bytes", "8");
    p.set("ecc.data_bits", "512");
    p.set("ecc.code_bits", "576");
    p.set("ecc.t", "4");
    return p;
  }

  void SetUp() override { Build(SmallProfile()); }
  void Build(const cardsim::Profile &p, const std::string &dir = "") {
    card_ = cardsim::Card::create(p, dir, 0);
    nand_ = card_->find_component<cardsim::Nand>();
    ASSERT_NE(nand_, nullptr);
  }
  void TearDown() override {
    if (nand_) {
      EXPECT_EQ(nand_->total_errors(), expected_errors_) << nand_->first_error();
    }
  }

  static uint32_t Row(uint32_t block, uint32_t page) { return block << kPageBits | page; }
  void Run(const nandt::Entries &e) {
    for (const auto &x : e) card_->bar_write32(cardsim::Card::windows(0).ctrl + x.reg, x.value);
  }
  void Write(uint32_t reg, uint32_t v) { card_->bar_write32(cardsim::Card::windows(0).ctrl + reg, v); }
  uint32_t Read(uint32_t reg) { return card_->bar_read32(cardsim::Card::windows(0).ctrl + reg); }
  std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 7 + (i >> 3));
    return v;
  }
  // Programs `data` (a whole row of the data pads) at (bank, block, page).
  void ProgramRow(uint32_t bank, uint32_t block, uint32_t page, const std::vector<uint8_t> &data) {
    nand_->feed_write_buffer(0, data);
    Run(nandt::program(bank, Row(block, page), kAllPads, kDataMask, kHeader, uint32_t(data.size())));
  }
  std::vector<uint8_t> ReadRow(uint32_t bank, uint32_t block, uint32_t page, uint32_t step = 31,
                               uint32_t bytes = kRowBytes) {
    Run(nandt::read(bank, Row(block, page), 0, 0, kAllPads, kDataMask, bytes, step));
    return nand_->take_read_data(0);
  }

  std::unique_ptr<cardsim::Card> card_;
  cardsim::Nand *nand_ = nullptr;
  uint64_t expected_errors_ = 0;
};
