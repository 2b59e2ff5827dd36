// Direct NAND mode (READ STATUS, READ ID, GET and SET FEATURES per chip
// enable, with their faults) and the DRP port of the clock manager.
#include "nand_fixture.h"

using cardsim::NandCheck;

namespace {

// Drives the bus by hand on top of the card that NandTest builds. Each operation below sets 0x1780
// to 1, sends its command, address and data cycles, strobes for any reply, then sets 0x1780 back
// to 0, so calls can follow each other in any order. The `field` argument counts from 1: field 2
// is bank 1 in the model's own accessors.
class NandDirectTest : public NandTest {
 public:
  // Order matters here: a cycle is a series of writes whose low control bits rise and fall again,
  // so the words must go out as listed.
  void Bus(const std::vector<uint32_t> &writes) {
    for (uint32_t w : writes) Write(0x1784, w);
  }
  // One read strobe: the lanes of every pad.
  std::vector<uint8_t> Strobe(uint32_t field) {
    Bus(nandt::strobe(field));
    // Four pads share a word, so pad 29 is byte 1 of word 7 and the last two of the 32 lanes are
    // dropped.
    uint32_t words[8];
    for (uint32_t i = 0; i < 8; i++) words[i] = Read(0x1788 + 4 * i);
    std::vector<uint8_t> pads(30);
    for (uint32_t p = 0; p < 30; p++) pads[p] = nandt::lane_byte(words, p);
    return pads;
  }
  // READ ID on chip enable field `field`: 8 rows of 30 pad bytes.
  std::vector<std::vector<uint8_t>> ReadId(uint32_t field) {
    Write(0x1780, 1);
    Bus(nandt::cmd_cycle(field, 0x90));
    Bus(nandt::addr_cycle(field, 0x00));
    std::vector<std::vector<uint8_t>> rows;
    // Each strobe yields the next ID byte of the pads in parallel, so row r holds ID byte r.
    for (int i = 0; i < 8; i++) rows.push_back(Strobe(field));
    Write(0x1780, 0);
    return rows;
  }
  std::vector<uint8_t> ReadStatus(uint32_t field) {
    Write(0x1780, 1);
    Bus(nandt::cmd_cycle(field, 0x70));
    auto s = Strobe(field);
    Write(0x1780, 0);
    return s;
  }
  void SetFeature(uint32_t field, uint8_t address, uint8_t value) {
    Write(0x1780, 1);
    Bus(nandt::cmd_cycle(field, 0xEF));
    Bus(nandt::addr_cycle(field, address));
    Bus(nandt::data_cycle(field, value));
    // A feature takes four parameter bytes; the last three are sent as zero.
    for (int i = 0; i < 3; i++) Bus(nandt::data_cycle(field, 0));
    Write(0x1780, 0);
  }
  uint8_t GetFeature(uint32_t field, uint8_t address) {
    Write(0x1780, 1);
    Bus(nandt::cmd_cycle(field, 0xEE));
    Bus(nandt::addr_cycle(field, address));
    // Only pad 0's first parameter byte is returned; the three further strobes read out the rest
    // of the four-byte reply.
    uint8_t v = Strobe(field)[0];
    for (int i = 0; i < 3; i++) Strobe(field);
    Write(0x1780, 0);
    return v;
  }
};

const uint8_t kId[8] = {0xEC, 0xDE, 0x00, 0x15, 0x10, 0x00, 0x00, 0x00};

TEST_F(NandDirectTest, ReadIdGivesEightBytesPerPad) {
  for (uint32_t field : {1u, 2u}) {
    auto rows = ReadId(field);
    // Lanes past the card's pads read 0xFF.
    for (uint32_t r = 0; r < 8; r++)
      for (uint32_t p = 0; p < 30; p++) EXPECT_EQ(rows[r][p], p < kPads ? kId[r] : 0xFF) << "row " << r << " pad " << p;
  }
  // The model logs chip enables from 0, so fields 1 and 2 appear as 0 and 1, one command for each
  // ReadId.
  EXPECT_EQ(nand_->direct_commands(0),
            (std::vector<std::pair<uint32_t, uint8_t>>{{0, 0x90}, {1, 0x90}}));

  cardsim::Profile p = SmallProfile();
  p.set("nand.id", "2c 68 00 27 a9 11 22 33");
  Build(p);
  auto rows = ReadId(1);
  const uint8_t other[8] = {0x2C, 0x68, 0x00, 0x27, 0xA9, 0x11, 0x22, 0x33};
  for (uint32_t r = 0; r < 8; r++) EXPECT_EQ(rows[r][3], other[r]);
}

TEST_F(NandDirectTest, IdAndStatusFaults) {
  struct Case {
    const char *name, *rule;
    uint32_t field, pad;
    bool id;  // else status
    std::vector<uint8_t> want;
  } cases[] = {
      {"mismatching ID byte", "nand_id 3:0 2 value 0xDA", 1, 3, true, {0xEC, 0xDA, 0, 0x15, 0x10, 0, 0, 0}},
      {"pad not answering", "nand_id 2 1+ drop", 2, 2, true, std::vector<uint8_t>(8, 0xFF)},
      {"dead die", "nand_pad 1:1 1+ drop", 2, 1, true, std::vector<uint8_t>(8, 0x00)},
      {"write-protected pad", "nand_status 4 1+ value 0x60", 1, 4, false, {0x60}},
      {"dead die status", "nand_pad 0:0 1+ drop", 1, 0, false, {0x00}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new card for each case keeps an earlier rule and its firing count out of the next one.
    Build(SmallProfile());
    std::string err;
    ASSERT_GT(card_->faults().add(c.rule, &err), 0) << err;
    for (uint32_t field : {1u, 2u}) {
      std::vector<std::vector<uint8_t>> rows;
      if (c.id)
        rows = ReadId(field);
      else
        rows = {ReadStatus(field)};
      for (uint32_t r = 0; r < rows.size(); r++)
        for (uint32_t p = 0; p < kPads; p++) {
          uint8_t normal = c.id ? kId[r] : 0xE0;
          // A rule with a colon names pad and bank, so "3:0" hits pad 3 on field 1 only. Without
          // one, as in "nand_id 2", the pad is hit on both fields and c.field plays no part.
          bool hit = p == c.pad && (field == c.field || std::string(c.rule).find(':') == std::string::npos);
          EXPECT_EQ(rows[r][p], hit ? c.want[r] : normal) << "field " << field << " row " << r << " pad " << p;
        }
    }
  }
}

// NAND rules in the profile's fault lines act from the card's first command.
TEST_F(NandDirectTest, ProfileFaultLines) {
  cardsim::Profile p = SmallProfile();
  std::string err;
  ASSERT_TRUE(p.parse("fault.1 = nand_status 2 1+ value 0x40\nfault.2 = nand_id 0:1 1 drop\n", &err)) << err;
  Build(p);
  EXPECT_EQ(ReadStatus(1)[2], 0x40);
  EXPECT_EQ(ReadStatus(2)[2], 0x40);
  // The rule fires once: the first ID byte of pad 0 on bank 1 is lost and reads 0xFF, and the next
  // READ ID gets 0xEC again.
  EXPECT_EQ(ReadId(2)[0][0], 0xFF);
  EXPECT_EQ(ReadId(2)[0][0], 0xEC);
  cardsim::Profile bad = SmallProfile();
  // A fault line whose action does not suit its rule makes the whole parse fail.
  EXPECT_FALSE(bad.parse("fault.1 = nand_bank 0 1 corrupt\n", &err));
}

// READ STATUS after a failed program shows the failure on that die.
TEST_F(NandDirectTest, StatusAfterAFailedProgram) {
  std::string err;
  // The rule numbers dies across banks: 7 is 1 * 5 + 2 with five pads to a bank.
  ASSERT_GT(card_->faults().add("nand_program 7 1 fail", &err), 0) << err;  // bank 1, pad 2
  ProgramRow(1, 0, 0, Pattern(kRowBytes, 1));
  auto s = ReadStatus(2);
  for (uint32_t p = 0; p < kPads; p++) EXPECT_EQ(s[p], p == 2 ? 0xE1 : 0xE0) << p;
  EXPECT_EQ(ReadStatus(1)[2], 0xE0);
}

TEST_F(NandDirectTest, FeaturesAreKeptPerChipEnable) {
  SetFeature(1, 0x01, 0x14);
  SetFeature(2, 0x01, 0x04);
  SetFeature(2, 0x91, 0x02);
  EXPECT_EQ(GetFeature(1, 0x01), 0x14);
  EXPECT_EQ(GetFeature(2, 0x01), 0x04);
  EXPECT_EQ(GetFeature(2, 0x91), 0x02);
  // Address 0x91 was set on field 2 only, so field 1 still reads zero.
  EXPECT_EQ(GetFeature(1, 0x91), 0x00);
  EXPECT_EQ(nand_->feature(0, 1, 0x91), (std::array<uint8_t, 4>{2, 0, 0, 0}));
}

TEST_F(NandDirectTest, BusViolations) {
  Bus(nandt::cmd_cycle(1, 0x70));  // direct mode off
  // One violation is counted for the cycle, not one for each of its four writes.
  EXPECT_EQ(nand_->errors(NandCheck::direct_mode_off), 1u);
  Write(0x1780, 1);
  Bus(nandt::cmd_cycle(0, 0x70));  // the field counts from 1
  Bus(nandt::cmd_cycle(3, 0x70));  // two chip enables
  EXPECT_EQ(nand_->errors(NandCheck::direct_bank_bad), 2u);
  Bus(nandt::cmd_cycle(1, 0xEF));
  Bus(nandt::addr_cycle(1, 0x01));
  // Four data bytes complete the feature; the fifth is the one violation.
  for (int i = 0; i < 5; i++) Bus(nandt::data_cycle(1, 1));
  EXPECT_EQ(nand_->errors(NandCheck::direct_sequence_bad), 1u);
  // The sum of the counts above: 1 + 2 + 1.
  expected_errors_ = 4;
}

// DRP read-modify-write as clock programming does it: hold, read, write,
// release; ready and lock by the profile's knobs.
TEST_F(NandDirectTest, DrpPort) {
  // The register address sits from bit 16 up, below these flags, and the data in the low 16 bits.
  // In 0x160C, bit 16 is ready and bit 17 is lock.
  constexpr uint32_t kHold = 1u << 23, kEnable = 1u << 24, kWrite = 1u << 25;
  auto ready = [&](int polls) {
    for (int i = 0; i < polls; i++)
      if (Read(0x160C) & (1u << 16)) return true;
    return false;
  };
  EXPECT_TRUE(Read(0x160C) & (1u << 17));  // locked from power-on
  Write(0x1608, kHold);
  EXPECT_FALSE(Read(0x160C) & (1u << 17));
  // Enable is raised for one write and dropped by the next, which starts a single access.
  Write(0x1608, kHold | kEnable | kWrite | 0x08u << 16 | 0x1234);
  Write(0x1608, kHold | 0x08u << 16 | 0x1234);
  ASSERT_TRUE(ready(100));
  // Without kWrite the same pulse starts a read, whose result appears in the low half of 0x160C.
  Write(0x1608, kHold | kEnable | 0x08u << 16);
  Write(0x1608, kHold | 0x08u << 16);
  ASSERT_TRUE(ready(100));
  EXPECT_EQ(Read(0x160C) & 0xFFFF, 0x1234u);
  EXPECT_EQ(nand_->drp_register(0, 0x08), 0x1234);
  Write(0x1608, 0);
  EXPECT_TRUE(Read(0x160C) & (1u << 17));

  cardsim::Profile p = SmallProfile();
  p.set("nand.drp_ready_after", "150");
  p.set("nand.drp_lock_after", "5");
  Build(p);
  Write(0x1608, kHold);
  Write(0x1608, kHold | kEnable | 0x10u << 16);
  // Readiness is counted in polls: with 150 set, the first hundred fail and the second call
  // succeeds about halfway through.
  EXPECT_FALSE(ready(100));  // the driver gives up after 100 polls
  EXPECT_TRUE(ready(100));
  Write(0x1608, 0);
  int polls = 0;
  while (!(Read(0x160C) & (1u << 17)) && polls < 100) polls++;
  // Five polls see the clock unlocked after release; the sixth ends the loop without being
  // counted.
  EXPECT_EQ(polls, 5);
}

}  // namespace
