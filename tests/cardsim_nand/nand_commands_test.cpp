// Bank commands of the NAND channel as the driver queues them: erase,
// program, read, reset and sync, their completion records, the row layout
// over the pads with its parity pad, and injected failures as the driver
// would see them.
#include <bit>

#include "cardsim/board/factory_prom.h"
#include "nand_fixture.h"

using cardsim::NandCheck;
using cardsim::PageState;

namespace {

TEST_F(NandTest, ProgramLaysTheRowOverThePadsAndReadsItBack) {
  Run(nandt::erase(1, Row(5, 0), kAllPads));
  const auto data = Pattern(kRowBytes, 9);
  ProgramRow(1, 5, 3, data);
  EXPECT_EQ(nand_->write_buffer_left(0), 0u);

  // Every pad holds its share as the layout table says, parity included.
  const auto want = nandt::layout(data, kDataMask, kHeader, kPads);
  for (uint32_t pad = 0; pad < kPads; pad++) {
    std::vector<uint8_t> got(kRaw);
    nand_->array().read(1, pad, 5, 3, got.data(), 0, kRaw);
    EXPECT_EQ(got, want[pad]) << "pad " << pad;
  }
  EXPECT_EQ(ReadRow(1, 5, 3), data);
  // A read from a column: logical byte column x data pads + e.
  Run(nandt::read(1, Row(5, 3), 10, 3, kAllPads, kDataMask, 64));
  EXPECT_EQ(nand_->take_read_data(0), std::vector<uint8_t>(data.begin() + 43, data.begin() + 43 + 64));

  // Erase, program, two reads: counts 1..4 on bank 1, every one reported.
  auto recs = nand_->records(0);
  ASSERT_EQ(recs.size(), 4u);
  for (uint32_t i = 0; i < 4; i++) {
    EXPECT_EQ(nandt::kind(recs[i].record), 32u + 1) << i;
    EXPECT_EQ(nandt::count(recs[i].record), i + 1) << i;
  }
  EXPECT_EQ(nand_->bank_completed(0, 1), 4u);
  EXPECT_EQ(nand_->bank_completed(0, 0), 0u);
}

TEST_F(NandTest, ErasedPagesReadAllOnes) {
  EXPECT_EQ(ReadRow(0, 7, 2), std::vector<uint8_t>(kRowBytes, 0xFF));
  ProgramRow(0, 7, 2, Pattern(kRowBytes, 1));
  Run(nandt::erase(0, Row(7, 0), kAllPads));
  EXPECT_EQ(ReadRow(0, 7, 2), std::vector<uint8_t>(kRowBytes, 0xFF));
  for (uint32_t pad = 0; pad < kPads; pad++) EXPECT_EQ(nand_->array().page_state(0, pad, 7, 2), PageState::erased);
}

// A second program of a page fails the command with program-failure status
// on every die it touched and counts a violation per die; the page keeps
// its first data.
TEST_F(NandTest, SecondProgramFailsTheCommand) {
  const auto first = Pattern(kRowBytes, 1);
  ProgramRow(0, 2, 6, first);
  nand_->clear_records(0);
  ProgramRow(0, 2, 6, Pattern(kRowBytes, 2));
  expected_errors_ = kPads;
  EXPECT_EQ(nand_->errors(NandCheck::program_not_erased), kPads);
  auto recs = nand_->records(0);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(nandt::kind(recs[0].record), 16u + 0);
  EXPECT_EQ(nandt::count(recs[0].record) & 0x3FFFFF, 2u);
  EXPECT_EQ(recs[0].record & (1u << 30), 0u);
  ASSERT_EQ(recs[0].block.size(), 1 + 2 * 8 / 4u);
  EXPECT_EQ(recs[0].block[0], 2u | 6u << 16);  // block | page << 16
  for (uint32_t pad = 0; pad < kPads; pad++) EXPECT_EQ(nandt::failure_status(recs[0].block, kPads, 0, pad), 0xE1);
  for (uint32_t pad = 0; pad < 8; pad++) EXPECT_EQ(nandt::failure_status(recs[0].block, kPads, 1, pad), 0xE0);
  EXPECT_EQ(recs[1].record, 32u | 2u << 8);
  EXPECT_EQ(ReadRow(0, 2, 6), first);
}

// A dead pad reads wrong bytes; the read with the retry step naming it
// rebuilds its bytes from the header pad's parity.
TEST_F(NandTest, DeadPadIsRebuiltFromTheHeaderPad) {
  const auto data = Pattern(kRowBytes, 5);
  ProgramRow(0, 4, 1, data);
  std::string err;
  ASSERT_GT(card_->faults().add("nand_pad 2:0 1+ drop", &err), 0) << err;
  const auto broken = ReadRow(0, 4, 1);
  ASSERT_NE(broken, data);
  for (size_t i = 0; i < data.size(); i++)
    if (i % 4 == 2)
      EXPECT_EQ(broken[i], 0x00) << i;
    else
      EXPECT_EQ(broken[i], data[i]) << i;
  EXPECT_EQ(ReadRow(0, 4, 1, 2), data);
  // Stepping to another pad does not help.
  EXPECT_NE(ReadRow(0, 4, 1, 1), data);
  // The same die in the other bank is alive.
  ProgramRow(1, 4, 1, data);
  EXPECT_EQ(ReadRow(1, 4, 1), data);
}

// Injected status failures show in the command-failure record the driver
// reads (and in READ STATUS afterwards); the command still completes.
TEST_F(NandTest, InjectedStatusFailuresReachTheFailureRecord) {
  struct Case {
    const char *name, *rule;
    bool program;  // else erase
    uint32_t bank, pad;
    uint8_t status;
  } cases[] = {
      {"program failure", "nand_program 3:9 1 fail", true, 0, 3, 0xE1},
      {"erase failure", "nand_erase 6:1 1 fail", false, 1, 1, 0xE1},
      {"dead die", "nand_pad 0:1 1+ drop", false, 1, 0, 0x00},
      {"dead pad on program", "nand_pad 4 1+ drop", true, 0, 4, 0x00},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Build(SmallProfile());
    std::string err;
    ASSERT_GT(card_->faults().add(c.rule, &err), 0) << err;
    if (c.program)
      ProgramRow(c.bank, 1, 1, Pattern(kRowBytes, 3));
    else
      Run(nandt::erase(c.bank, Row(1, 0), kAllPads));
    auto recs = nand_->records(0);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(nandt::kind(recs[0].record), 16u + c.bank);
    for (uint32_t pad = 0; pad < kPads; pad++)
      EXPECT_EQ(nandt::failure_status(recs[0].block, kPads, 0, pad), pad == c.pad ? c.status : 0xE0) << pad;
    EXPECT_EQ(recs[1].record, (32u + c.bank) | 1u << 8);
    EXPECT_EQ(nand_->last_status(0, c.bank, c.pad), c.status);
    if (c.program) {
      EXPECT_EQ(nand_->array().page_state(c.bank, c.pad, 1, 1), PageState::erased);
      EXPECT_EQ(nand_->array().page_state(c.bank, (c.pad + 1) % kPads, 1, 1), PageState::programmed);
    }
  }
}

// K bit errors in one die's bytes of every ECC chunk: within the strength
// the card corrects them when hardware ECC is on; beyond it, or with
// hardware ECC off, the flipped bits reach the host.
TEST_F(NandTest, BitErrorsPerChunk) {
  struct Case {
    uint32_t k;
    bool hw_ecc;
    uint64_t corrected, uncorrectable, flipped;
  } cases[] = {
      {3, true, 3 * 4, 0, 0},
      {4, true, 4 * 4, 0, 0},
      {3, false, 0, 0, 3 * 4},
      {5, true, 0, 4, 5 * 4},
      {40, true, 0, 4, 40 * 4},
  };
  ASSERT_EQ(nand_->chunk_bytes(), 72u);
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "k " << c.k << " hw " << c.hw_ecc);
    Build(SmallProfile());
    Write(0x420, c.hw_ecc ? 1 : 0);
    const auto data = Pattern(kRowBytes, 8);
    ProgramRow(0, 1, 1, data);
    std::string err;
    ASSERT_GT(card_->faults().add("nand_read 1:9 1 corrupt " + std::to_string(c.k), &err), 0) << err;
    const auto got = ReadRow(0, 1, 1);
    uint64_t flipped = 0;
    for (size_t i = 0; i < got.size(); i++) {
      flipped += std::popcount(uint8_t(got[i] ^ data[i]));
      if (got[i] != data[i]) {
        EXPECT_EQ(i % 4, 1u) << "a byte of another pad changed at " << i;
      }
    }
    EXPECT_EQ(flipped, c.flipped);
    EXPECT_EQ(nand_->corrected_bits(), c.corrected);
    EXPECT_EQ(nand_->uncorrectable_chunks(), c.uncorrectable);
    // The rule fired once: the next read is clean.
    EXPECT_EQ(ReadRow(0, 1, 1), data);
  }
}

TEST_F(NandTest, BankResetAndSyncRecords) {
  Run(nandt::bank_reset(0));
  Run(nandt::bank_reset(1));
  Run(nandt::bank_sync(1));
  Run(nandt::bank_reset(0));
  auto recs = nand_->records(0);
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].record, 32u | 1u << 8);
  EXPECT_EQ(recs[1].record, 33u | 1u << 8);
  EXPECT_EQ(recs[2].record, 33u | 2u << 8);
  EXPECT_EQ(recs[3].record, 32u | 2u << 8);
  EXPECT_EQ(nand_->bank_resets(0, 0), 2u);
  EXPECT_EQ(nand_->bank_resets(0, 1), 1u);
  // Bring-up's fixed set-up restarts the counts with the host's.
  Write(0xC20, 0);
  Run(nandt::bank_reset(1));
  EXPECT_EQ(nand_->records(0).back().record, 33u | 1u << 8);

  // Reads report only with their report bit but are always counted.
  nand_->clear_records(0);
  Run(nandt::read(0, Row(0, 0), 0, 0, kAllPads, kDataMask, 8, 31, false));
  EXPECT_TRUE(nand_->records(0).empty());
  Run(nandt::read(0, Row(0, 0), 0, 0, kAllPads, kDataMask, 8, 31, true));
  ASSERT_EQ(nand_->records(0).size(), 1u);
  EXPECT_EQ(nand_->records(0)[0].record, 32u | 2u << 8);
  (void)nand_->take_read_data(0);
}

// A stuck bank takes the command and never completes it (the probe sees a
// reset time-out); the bank's count does not move.
TEST_F(NandTest, StuckBankNeverCompletes) {
  std::string err;
  ASSERT_GT(card_->faults().add("nand_bank 1 1 drop", &err), 0) << err;
  Run(nandt::bank_reset(1));
  EXPECT_TRUE(nand_->records(0).empty());
  EXPECT_EQ(nand_->bank_completed(0, 1), 0u);
  EXPECT_EQ(nand_->bank_resets(0, 1), 0u);
  Run(nandt::bank_reset(0));
  Run(nandt::bank_reset(1));
  auto recs = nand_->records(0);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].record, 33u | 1u << 8);
}

TEST_F(NandTest, ProtocolViolationsAreCounted) {
  struct Case {
    const char *name;
    nandt::Entries entries;
    NandCheck check;
  } cases[] = {
      {"unknown word", {{0x01234567, 0x190}}, NandCheck::command_unknown},
      {"bank beyond the card", {{nandt::reset_word(2), 0x190}}, NandCheck::bank_bad},
      {"erase without its row", {{nandt::erase_word(0), 0x190}}, NandCheck::address_cycles_bad},
      {"trigger without a program word", {{55, 0xD0C}}, NandCheck::trigger_unstaged},
      {"trigger value", {{54, 0xD0C}}, NandCheck::trigger_bad},
      {"retry fields differ",
       [] {
         auto e = nandt::read(0, 0, 0, 0, kAllPads, kDataMask, 8);
         e.back().value &= ~(1u << 5);
         return e;
       }(),
       NandCheck::retry_step_bad},
      {"two-plane read", {{nandt::read_word(0, 31, true, 5), 0x190}}, NandCheck::unsupported},
      {"short write buffer", nandt::program(0, 0, kAllPads, kDataMask, kHeader, 64), NandCheck::write_buffer_short},
      {"page wider than the pads", nandt::program(0, 0, kAllPads, kDataMask, kHeader, 4 * kRaw + 8),
       NandCheck::row_overflow},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Build(SmallProfile());
    Run(c.entries);
    EXPECT_EQ(nand_->errors(c.check), 1u) << nand_->first_error();
    EXPECT_EQ(nand_->total_errors(), 1u) << nand_->first_error();
  }
  nand_->clear_errors();
}

// What bring-up reads of the channel, and profiles it must be able to refuse.
TEST_F(NandTest, IdentityRegisters) {
  EXPECT_EQ(Read(0xD4), kPads - 1);
  EXPECT_EQ(Read(0xD8), 2u << 16 | 2u);
  EXPECT_EQ(Read(0x1204) >> 4 & 0xFF, kPads);
  EXPECT_EQ(Read(0x1100), 1u);
  EXPECT_EQ(Read(0x1104), 576u << 16 | 512u);
  EXPECT_EQ(Read(0x1108) & 0xFFFF, 4u);
  EXPECT_EQ(Read(0x110C), 0x201Bu);
  EXPECT_EQ(Read(0x1234), 0u);
  // Registers bring-up programs and the state dump or the probe read back.
  for (uint32_t reg : {0x8Cu, 0xA4u, 0xACu, 0xCCu, 0xF8u, 0x118u, 0x120u, 0x128u, 0x19Cu, 0x35Cu, 0xC80u, 0x1604u,
                       0x1720u, 0x1800u, 0x1818u, 0x1844u}) {
    Write(reg, reg * 3 + 1);
    EXPECT_EQ(Read(reg), reg * 3 + 1) << std::hex << reg;
  }
  EXPECT_EQ(card_->unmodelled_reads(), 0u) << card_->unmodelled_read_report();

  cardsim::Profile p = SmallProfile();
  p.set("nand.supported_banks", "16");
  p.set("nand.chip_enables", "8");
  p.set("nand.total_pads", "40");
  p.set("board.config1", "1");
  p.set("nand.clock2_hz", "100000000");
  p.set("nand.largest_transfer", "0x2000");
  Build(p);
  EXPECT_EQ(Read(0xD8), 16u << 16 | 8u);
  EXPECT_EQ(Read(0x1204) >> 4 & 0xFF, 40u);
  EXPECT_EQ(Read(0x1524), 0x2000u);
  EXPECT_EQ(Read(0x1234), 1u);  // the board's word when the NAND key is not set
  EXPECT_EQ(Read(0x1230), 100000000u);

  p = SmallProfile();
  p.banks = 0;
  p.pads_per_bank = 0;
  Build(p);
  EXPECT_EQ(Read(0xD8), 0u);
  EXPECT_EQ(Read(0xD4), 0u);
  Run(nandt::bank_reset(0));
  expected_errors_ = 1;
  EXPECT_EQ(nand_->errors(NandCheck::bank_bad), 1u);
  EXPECT_TRUE(nand_->records(0).empty());
}

// The PROM fields bring-up reads, found by walking the factory image's
// blocks {2, type, u16 length, records, crc} and records {tag, n, value}.
std::map<int, std::vector<uint8_t>> PromRecords(const std::vector<uint8_t> &img, uint8_t type) {
  std::map<int, std::vector<uint8_t>> out;
  size_t o = 0;
  while (o + 4 <= img.size() && img[o] == 2) {
    const size_t len = img[o + 2] | img[o + 3] << 8;
    if (len < 2) break;
    if (img[o + 1] == type) {
      for (size_t r = o + 4; r + 2 <= o + 4 + len - 2;) {
        const uint8_t tag = img[r], n = img[r + 1];
        out[tag].assign(img.begin() + long(r + 2), img.begin() + long(r + 2 + n));
        r += 2 + n;
      }
    }
    o += 4 + len;
  }
  return out;
}

TEST(NandProm, BringUpFieldsInTheFactoryImage) {
  cardsim::Profile p = cardsim::Profile::defaults(0);
  // The default PROM carries the bus clock; without the key it has none.
  EXPECT_TRUE(PromRecords(cardsim::factory_identity_image(cardsim::FactoryIdentity::from_profile(p)), 5).count(3));
  p.extra.erase("identity.clock_period_ps");
  auto config = PromRecords(cardsim::factory_identity_image(cardsim::FactoryIdentity::from_profile(p)), 3);
  ASSERT_TRUE(config.count(19));
  EXPECT_EQ(config[19], std::vector<uint8_t>{1});
  EXPECT_FALSE(config.count(4));
  EXPECT_FALSE(config.count(11));
  EXPECT_FALSE(config.count(12));
  EXPECT_FALSE(PromRecords(cardsim::factory_identity_image(cardsim::FactoryIdentity::from_profile(p)), 5).count(3));

  p.set("identity.fw_config", "3");
  p.set("identity.two_plane", "1");
  p.set("identity.block_base", "2");
  p.set("identity.block_count", "9");
  p.set("identity.clock_period_ps", "0");
  p.set("identity.clock_drive", "5");
  const auto img = cardsim::factory_identity_image(cardsim::FactoryIdentity::from_profile(p));
  config = PromRecords(img, 3);
  EXPECT_EQ(config[19], std::vector<uint8_t>{3});
  EXPECT_EQ(config[4], std::vector<uint8_t>{1});
  EXPECT_EQ(config[11], (std::vector<uint8_t>{2, 0}));
  EXPECT_EQ(config[12], (std::vector<uint8_t>{9, 0}));
  auto ext = PromRecords(img, 5);
  EXPECT_EQ(ext[3], (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(ext[4], (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(ext[5], (std::vector<uint8_t>{5, 0}));
}

}  // namespace
