// Randomizer: per-EB seed and mode in a LEB map record, control register
// programming, and the seed command words, from their rules.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "kernel/brellan/media/brellan_randomizer.h"
#include "platform/klog.h"

namespace {

// Checks the per-EB data randomizer against a fake card held in memory. The fake supplies the EB
// records, collects the emitted seed words and keeps two control registers, all reached through a
// table of callbacks whose cookie is the fake itself. A rig ties one fake to one randomizer state,
// so a test first writes a record, then calls the driver, then compares the returned count, the
// emitted words or the record bytes. Expected words are rebuilt here from small formulas. The last
// tests need little or nothing of the fake: capability decoding and the seed generator.
struct FakeCard {
  std::vector<std::vector<uint8_t>> records;
  std::vector<std::pair<uint32_t, uint32_t>> ring;    // emitted (offset, value)
  std::vector<std::pair<uint32_t, uint32_t>> writes;  // control register writes
  uint32_t regs[2] = {0x10, 0x20};

  static uint8_t *record(void *c, uint32_t eb) {
    auto *f = (FakeCard *)c;
    // An EB past the table yields null, which is how the tests reach the driver's -22 answers;
    // with the eight records of a Rig, EB 99 and EB 100 are both out of the map.
    return eb < f->records.size() ? f->records[eb].data() : nullptr;
  }
  static void emit(void *c, uint32_t off, uint32_t v) { ((FakeCard *)c)->ring.push_back({off, v}); }
  // Any offset other than CTRL0 selects the second slot, so a wrong offset would show up only in
  // the recorded writes, not here.
  static uint32_t read(void *c, uint32_t off) { return ((FakeCard *)c)->regs[off == BRELLAN_RAND_CTRL0_REG ? 0 : 1]; }
  static void write(void *c, uint32_t off, uint32_t v) {
    auto *f = (FakeCard *)c;
    f->writes.push_back({off, v});
    // The value is also kept, so that a later read-modify-write by the driver sees what it wrote
    // before.
    f->regs[off == BRELLAN_RAND_CTRL0_REG ? 0 : 1] = v;
  }
};

const brellan_randomizer_ops kOps = {FakeCard::record, FakeCard::emit, FakeCard::read, FakeCard::write};

struct Rig {
  FakeCard card;
  brellan_randomizer r{};
  // Value-initialising r leaves first_unit off and bypass null unless a test sets them. The cookie
  // points into this same object, so a Rig must not be copied or moved after construction.
  Rig(bool mode1, bool mode2) {
    card.records.assign(8, std::vector<uint8_t>(256, 0));
    r.ops = &kOps;
    r.cookie = &card;
    r.name = "wyc0";
    r.chunk_size = 1024;
    r.banks = 4;
    r.mode1_supported = mode1;
    r.mode2_supported = mode2;
  }
  void set(uint32_t eb, uint16_t seed, uint8_t mode_bits) {
    // The seed takes the first two bytes of the record in host byte order, and the whole mode byte
    // is replaced rather than merged, so bits from an earlier call do not survive.
    memcpy(card.records[eb].data(), &seed, 2);
    card.records[eb][BRELLAN_LEB_MODE_BYTE] = mode_bits;
  }
  // Returns the emitted values in order while checking that each one went to the single expected
  // register. The ring is not emptied, so a second call would return the earlier words again.
  std::vector<uint32_t> words(uint32_t reg) {
    std::vector<uint32_t> out;
    for (auto &e : card.ring) {
      EXPECT_EQ(e.first, reg);
      out.push_back(e.second);
    }
    return out;
  }
};

// Reference for the mode 2 term, in 32-bit arithmetic that wraps. For row 0, x is 1015568748 and
// the low 15 bits of the result are 0x2D35. The row is the page divided by the bank count: page 9
// on 4 banks is row 2, page 3 is row 0.
uint32_t page_term(uint32_t row) {
  uint32_t x = (row + 1) * 1664525u + 1013904223u;
  return (x << 2) ^ (x >> 12);
}

// The seed occupies bits 16 to 30, so sums wrap at 15 bits. In the split-run case the second seed
// is 1 + 32767 + 0x10 = 0x8010, which is stored as 0x10.
uint32_t seed_field(uint32_t v) { return (v & 0x7FFF) << 16; }

// Each word holds a unit count in its low 15 bits, the seed above it and bit 31 when the seed
// applies. With mode 1 support a unit is 1024 bytes, otherwise 8 bytes. For seed 0x1234 in mode 1
// at offset 0, 4096 bytes give the clear word 1 and then 0x92350003: seed 0x1235, three units.
TEST(Randomizer, SeedCommandWords) {
  const uint32_t S = 0x1234;
  struct Case {
    const char *what;
    bool mode1, mode2, first_unit;
    uint8_t mode_bits;
    uint16_t seed;
    uint32_t offset, length, page;
    int read;
    std::vector<uint32_t> words;
  } cases[] = {
      {"seed 0: no first-unit word, no bit 31", true, false, false, BRELLAN_LEB_MODE1, 0, 0, 4096, 0, 1, {4}},
      {"mode 1: first unit clear, then the rest",
       true,
       false,
       false,
       BRELLAN_LEB_MODE1,
       S,
       0,
       4096,
       0,
       0,
       {1, 0x80000000u | seed_field(1 + S) | 3}},
      {"mode 1 on a mode-2 card carries the flag",
       true,
       true,
       false,
       BRELLAN_LEB_MODE1,
       S,
       0,
       4096,
       0,
       0,
       {0x8001, 0x80000000u | seed_field(1 + S) | 0x8000 | 3}},
      {"mode 0: chunk units, seed advanced per 8 bytes",
       true,
       true,
       false,
       0,
       S,
       0,
       4096,
       0,
       0,
       {0x8001, 0x80000000u | seed_field(1024 / 8 + S) | 0x8000 | 3}},
      {"mode 2: page-row term of page 9 on 4 banks",
       true,
       true,
       false,
       BRELLAN_LEB_MODE2,
       S,
       2048,
       2048,
       9,
       1,
       {0x80000000u | seed_field(2 + S + page_term(2)) | 2}},
      {"mode 2 past the first unit, row 0",
       true,
       true,
       false,
       BRELLAN_LEB_MODE2,
       S,
       1024,
       1024,
       3,
       0,
       {0x80000000u | seed_field(1 + S + page_term(0)) | 1}},
      {"no mode 1 at all: 8-byte units, first chunk clear",
       false,
       false,
       false,
       BRELLAN_LEB_MODE1,
       5,
       0,
       64,
       0,
       0,
       {8}},
      {"read at 0 with the first-unit option: one unit clear",
       false,
       false,
       true,
       0,
       5,
       0,
       64,
       0,
       1,
       {1, 0x80000000u | seed_field(1 + 5) | 7}},
      {"read at 0 without the option: the first chunk clear", false, false, false, 0, 5, 0, 64, 0, 1, {8}},
      {"a program ignores the first-unit option", false, false, true, 0, 5, 0, 64, 0, 0, {8}},
      {"run beyond 32767 units is split, seed advanced",
       true,
       false,
       false,
       BRELLAN_LEB_MODE1,
       0x10,
       1024,
       (32767 + 5) * 1024,
       0,
       1,
       {0x80000000u | seed_field(1 + 0x10) | 0x7FFF, 0x80000000u | seed_field(1 + 32767 + 0x10) | 5}},
      {"a remainder below one unit ends the loop",
       true,
       false,
       false,
       BRELLAN_LEB_MODE1,
       7,
       1024,
       1500,
       0,
       1,
       {0x80000000u | seed_field(1 + 7) | 1}},
      {"nothing left after the first unit", true, false, false, BRELLAN_LEB_MODE1, 7, 0, 1024, 0, 1, {1}},
  };
  // A new rig for each case keeps the ring and the record free of earlier results. The read flag
  // picks both the driver's path and the register the words must go to.
  for (auto &c : cases) {
    Rig rig(c.mode1, c.mode2);
    rig.r.first_unit = c.first_unit;
    rig.set(3, c.seed, c.mode_bits);
    int n = brellan_randomizer_seed_commands(&rig.r, 3, c.offset, c.length, c.page, c.read);
    EXPECT_EQ(n, (int)c.words.size()) << c.what;
    EXPECT_EQ(rig.words(c.read ? BRELLAN_RAND_SEED_READ_REG : BRELLAN_RAND_SEED_PROGRAM_REG), c.words) << c.what;
  }
}

TEST(Randomizer, RemainderBelowOneUnitIsReportedNotSpunOn) {
  // 1500 bytes in 1024-byte units: one word for 1024, then 476 bytes
  // that no word can cover.
  Rig rig(true, false);
  rig.set(2, 9, BRELLAN_LEB_MODE1);
  // The mark limits the count to lines logged after it, so messages from other tests cannot
  // satisfy the check.
  uint64_t mark = platform_klog_mark();
  EXPECT_EQ(brellan_randomizer_seed_read(&rig.r, 2, 1024, 1500, 0), 1);
  // The single word covers offsets 1024 to 2047, which leaves 1500 - 1024 = 476 bytes starting at
  // 2048.
  EXPECT_EQ(platform_klog_count_since(mark, "wyc0: randomizer: 476 bytes left at offset 2048 of eb 2"), 1u);
}

TEST(Randomizer, BypassAndOutOfMapIssueNothing) {
  Rig rig(true, true);
  rig.set(1, 0x55, BRELLAN_LEB_MODE1);
  uint32_t bypass = 1;
  // The driver is given a pointer, not a value, so changing the local variable below switches the
  // bypass off without touching the rig again. The variable has to outlive these calls.
  rig.r.bypass = &bypass;
  EXPECT_EQ(brellan_randomizer_seed_read(&rig.r, 1, 0, 4096, 0), 0);
  // Zero can stand for "no seed" because a real draw does not return it, as the generator test
  // checks.
  EXPECT_EQ(brellan_randomizer_draw_seed(&rig.r), 0);
  bypass = 0;
  EXPECT_EQ(brellan_randomizer_seed_write(&rig.r, 100, 0, 4096, 0), -22);
  // Checked after both the bypassed read and the refused write, so neither may have emitted a word
  // before returning.
  EXPECT_TRUE(rig.card.ring.empty());
  // The same record now gives two words, the clear first unit and the remaining three, which shows
  // that the earlier silence came from the bypass and the bad EB.
  EXPECT_EQ(brellan_randomizer_seed_write(&rig.r, 1, 0, 4096, 0), 2);
}

TEST(Randomizer, SetModeAppliesWhatTheCardOffers) {
  struct Case {
    const char *what;
    bool mode1, mode2;
    uint32_t requested;
    int applied;
    uint8_t bits;  // mode byte afterwards, starting from 0x01 | 0x04
  } cases[] = {
      {"mode 2 on a mode-2 card", true, true, 2, 2, 0x05},
      {"mode 2 on a mode-1 card stores mode 1", true, false, 2, 1, 0x03},
      {"mode 1", true, true, 1, 1, 0x03},
      {"mode 1 without support falls to 0", false, false, 1, 0, 0x01},
      {"mode 0", true, true, 0, 0, 0x01},
      {"above 2: seed only", true, true, 3, 0, 0x05},
  };
  for (auto &c : cases) {
    Rig rig(c.mode1, c.mode2);
    // Starting from 0x05 sets one bit that is not a mode bit together with the mode 2 bit. Bit 0
    // must survive every request, while the mode bits are replaced, except for a request above 2,
    // which leaves the byte alone and still stores the seed.
    rig.set(2, 0, 0x05);
    EXPECT_EQ(brellan_randomizer_set_eb_mode(&rig.r, 2, 0xBEEF, c.requested), c.applied) << c.what;
    EXPECT_EQ(rig.card.records[2][BRELLAN_LEB_MODE_BYTE], c.bits) << c.what;
    EXPECT_EQ(brellan_randomizer_get_eb_seed(&rig.r, 2), 0xBEEF) << c.what;
  }
  Rig rig(true, true);
  EXPECT_EQ(brellan_randomizer_set_eb_mode(&rig.r, 99, 1, 1), -22);
  EXPECT_EQ(brellan_randomizer_get_eb_seed(&rig.r, 99), 0);
  rig.set(4, 0x77, BRELLAN_LEB_MODE1);
  // Clearing zeroes the seed but does not leave the old mode: this EB was in mode 1 and ends in
  // mode 2 on a card that offers both.
  EXPECT_EQ(brellan_randomizer_clear_eb_seed(&rig.r, 4), 2);
  EXPECT_EQ(brellan_randomizer_get_eb_seed(&rig.r, 4), 0);
  EXPECT_EQ(brellan_randomizer_eb_mode(rig.card.records[4].data()), 2u);
}

TEST(Randomizer, ModeZeroSetsControlBitTwoOnce) {
  Rig rig(true, true);
  brellan_randomizer_csr_init(&rig.r);
  using W = std::vector<std::pair<uint32_t, uint32_t>>;
  // The registers started at 0x10 and 0x20, so writing plain 3 shows that the initial setup does
  // not keep their former bits.
  EXPECT_EQ(rig.card.writes, (W{{BRELLAN_RAND_CTRL0_REG, 3}, {BRELLAN_RAND_CTRL1_REG, 3}}));
  rig.card.writes.clear();
  brellan_randomizer_set_eb_mode(&rig.r, 0, 1, 0);
  brellan_randomizer_set_eb_mode(&rig.r, 1, 1, 0);
  // Two EBs are put in mode 0, yet each register is written once, going from 3 to 7. Repeating the
  // write for the second EB would add entries here.
  EXPECT_EQ(rig.card.writes, (W{{BRELLAN_RAND_CTRL0_REG, 7}, {BRELLAN_RAND_CTRL1_REG, 7}}));
  rig.card.writes.clear();
  brellan_randomizer_csr_clear(&rig.r);
  EXPECT_EQ(rig.card.writes, (W{{BRELLAN_RAND_CTRL0_REG, 0}, {BRELLAN_RAND_CTRL1_REG, 0}}));
}

TEST(Randomizer, CapabilitiesFromTheIdentityLevel) {
  struct {
    uint32_t reg;
    bool mode1, mode2;
  } cases[] = {
      {0x3FFFFFFF, false, false}, {0x40000000, true, false}, {0x80000000, true, true}, {0xC0000000, true, true}};
  for (auto &c : cases) {
    // Both flags start false, so a true result can only come from decoding the top two bits: 0
    // gives neither mode, 1 gives mode 1, and 2 or 3 give both.
    Rig rig(false, false);
    brellan_randomizer_caps_from_identity(&rig.r, c.reg);
    EXPECT_EQ(rig.r.mode1_supported, c.mode1) << std::hex << c.reg;
    EXPECT_EQ(rig.r.mode2_supported, c.mode2) << std::hex << c.reg;
  }
}

TEST(Randomizer, GeneratorSeedsAndDraws) {
  // Zero halves of the time are replaced: xorshift would stay at 0.
  brellan_rand_gen g;
  brellan_rand_gen_seed(&g, 0);
  EXPECT_EQ(g.a, BRELLAN_RAND_FALLBACK);
  EXPECT_EQ(g.b, BRELLAN_RAND_FALLBACK);
  brellan_rand_gen_seed(&g, 0x1234567800000000ull);
  EXPECT_EQ(g.a, BRELLAN_RAND_FALLBACK);
  // The low half of the time goes to a and the high half to b, and each half is replaced on its
  // own when it is zero.
  EXPECT_EQ(g.b, 0x12345678u);
  // One draw: the congruential step on a, xorshift (13, 17, 5) on b.
  brellan_rand_gen_seed(&g, 0x0000000100000001ull);
  // With b = 1 the shifts give 1, then 8193, then 8193 again, then 8193 ^ 262176 = 270369. With a
  // = 1 the other step gives 1015568748, and the draw is their sum, 1015839117.
  EXPECT_EQ(brellan_rand_gen_next(&g), (1u * 1664525u + 1013904223u) + 270369u);

  Rig rig(true, true);
  brellan_randomizer_seed_init_at(&rig.r, 0x0123456789ABCDEFull);
  std::set<uint16_t> seen;
  for (int i = 0; i < 200000; i++) {
    uint16_t s = brellan_randomizer_draw_seed(&rig.r);
    ASSERT_NE(s, 0);
    ASSERT_NE(s, 0xFFFF);
    seen.insert(s);
  }
  // Only 65534 values are allowed, so 200000 even draws would hit about 62000 of them; the bound
  // leaves room but catches a short cycle.
  EXPECT_GT(seen.size(), 50000u);
}

}  // namespace
