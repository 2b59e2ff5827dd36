// The card model's fault rules: which events a rule counts and fires on,
// the text form and its refusals, profile lines, and the rules at work on
// register accesses, two-wire transactions and DMA transfers.
#include "cardsim/faults/faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cardsim/core/card.h"
#include "cardsim/board/i2c_devices.h"
#include "platform/dma.h"
#include "platform/pci.h"

namespace {

using cardsim::FaultAction;
using cardsim::FaultEvent;
using cardsim::FaultHit;
using cardsim::FaultOp;
using cardsim::FaultRule;
using cardsim::FaultTable;

// ---- the table ----

// For every operation a rule fires on exactly the events of its occurrence
// window, counting only events of its operation on its target.
TEST(FaultTable, EachOperationFiresOnExactlyItsOccurrences) {
  // Each row pairs a rule with an event its target covers and one just beside it. The ctrl window
  // starts at 0x8000 for pipeline 0 and 0x10000 for pipeline 1, so ctrl+0x1208 is 0x9208, and
  // p1.ctrl+0x94 is missed by the same offset in pipeline 0, 0x8094. A DMA address target matches
  // when the transfer holds it: 64 bytes from 0x1000 hold 0x1010, 64 bytes from 0x1040 do not.
  struct Kind {
    const char *op, *target, *action;
    FaultOp code;
    FaultEvent hit, miss;  // an event on the target, one beside it
  } const kinds[] = {
      {"reg_read", "ctrl+0x1208", "value 7", FaultOp::reg_read, {0x9208}, {0x920C}},
      {"reg_write", "p1.ctrl+0x94", "drop", FaultOp::reg_write, {0x10094}, {0x8094}},
      {"i2c", "0xa1", "drop", FaultOp::i2c, {0xA0}, {0xA2}},  // the read bit is ignored
      {"dma", "to_host", "fail", FaultOp::dma, {cardsim::kDmaToHost, 0x1000, 64}, {cardsim::kDmaFromHost, 0x1000, 64}},
      {"dma", "0x1010", "drop", FaultOp::dma, {cardsim::kDmaFromHost, 0x1000, 64}, {cardsim::kDmaFromHost, 0x1040, 64}},
      {"nand_read", "3:17", "fail", FaultOp::nand_read, {3, 17}, {3, 18}},
      {"nand_program", "3", "fail", FaultOp::nand_program, {3, 99}, {2, 99}},
      {"nand_erase", "any", "delay 5", FaultOp::nand_erase, {1, 2}, {}},
      {"power_cut", "any", "cut_harsh", FaultOp::power_cut, {}, {}},
  };
  // K fires once on the K-th event, KxN on N events from the K-th and K+ from the K-th on, counted
  // from 1. So 2x3 fires on events 2, 3 and 4, while 8 stays silent because only seven events
  // come.
  struct Occurrence {
    const char *text;
    const char *fires;  // over seven events on the target
  } const occurrences[] = {
      {"1", "x......"}, {"3", "..x...."}, {"2x3", ".xxx..."}, {"4+", "...xxxx"}, {"7", "......x"}, {"8", "......."},
  };
  for (const Kind &k : kinds)
    for (const Occurrence &o : occurrences) {
      std::string text = std::string(k.op) + " " + k.target + " " + o.text + " " + k.action;
      SCOPED_TRACE(text);
      // A fresh table for each pairing starts the counts at zero; a rule left from the round
      // before would fire in its place.
      FaultTable t;
      std::string err;
      int id = t.add(text, &err);
      ASSERT_NE(id, 0) << err;
      // Another operation's event on the same numbers never counts.
      const FaultOp other = k.code == FaultOp::reg_read ? FaultOp::reg_write : FaultOp::reg_read;
      std::string fires;
      for (int i = 0; i < 7; i++) {
        // Target any leaves out no event of its operation, so there is no miss to try: checking
        // one would count it and shift the window.
        bool miss_counts = strcmp(k.target, "any") != 0;
        if (miss_counts) {
          EXPECT_FALSE(t.check(k.code, k.miss, nullptr));
        }
        // The events that must not count come before each hit, so if one were counted the pattern
        // of x and dots would move and seen would pass 7.
        EXPECT_FALSE(t.check(other, k.hit, nullptr));
        FaultHit hit{};
        bool fired = t.check(k.code, k.hit, &hit);
        fires += fired ? 'x' : '.';
        if (fired) {
          EXPECT_EQ(hit.rule, id);
        }
      }
      EXPECT_EQ(fires, o.fires);
      // A rule goes on counting outside its window: with occurrence 1 it has seen 7 events and
      // fired on one of them.
      EXPECT_EQ(t.seen(id), 7u);
      EXPECT_EQ(t.fired(id), uint64_t(std::count(fires.begin(), fires.end(), 'x')));
    }
}

// Rule a covers events 2 and 3, rule b all five. Event 1 is outside a's window and gets b's 2,
// events 2 and 3 get a's 1, and events 4 and 5 fall back to b.
TEST(FaultTable, FirstRuleWinsAndShadowedRulesStillCount) {
  FaultTable t;
  EXPECT_FALSE(t.any());
  std::string err;
  int a = t.add("reg_read 0x100 2x2 value 1", &err);
  int b = t.add("reg_read 0x100 1+ value 2", &err);
  ASSERT_TRUE(a && b) << err;
  EXPECT_TRUE(t.any());
  std::vector<uint64_t> answers;
  for (int i = 0; i < 5; i++) {
    FaultHit hit{};
    ASSERT_TRUE(t.check(FaultOp::reg_read, {0x100}, &hit));
    answers.push_back(hit.arg);
  }
  EXPECT_EQ(answers, (std::vector<uint64_t>{2, 1, 1, 2, 2}));
  // Rule b counts the two events it lost to a as seen but not as fired, hence 5 and 3. A rule's
  // position in its window thus does not depend on the rules ahead of it.
  EXPECT_EQ(t.seen(b), 5u);
  EXPECT_EQ(t.fired(b), 3u);
  // Once removed, an id answers 0 from fired, although this rule had fired twice, and rule b stays
  // in the table.
  t.remove(a);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.fired(a), 0u);
  t.clear();
  EXPECT_FALSE(t.any());
  EXPECT_FALSE(t.check(FaultOp::reg_read, {0x100}, nullptr));
  // A rule the operation does not accept is refused as a structure too.
  EXPECT_EQ(t.add(FaultRule{FaultOp::reg_read, cardsim::FaultTarget::any(), 1, 1, FaultAction::drop, 0}), 0);
  // Occurrences count from 1, so a structure with k = 0 is refused just as the text form refuses
  // occurrence 0.
  EXPECT_EQ(t.add(FaultRule{FaultOp::dma, cardsim::FaultTarget::any(), 0, 1, FaultAction::drop, 0}), 0);
  // The structure form of "dma any 1+ fail 5": kFaultForever as the number of times stands for the
  // plus sign.
  EXPECT_NE(t.add(FaultRule{FaultOp::dma, cardsim::FaultTarget::any(), 1, cardsim::kFaultForever,
                            FaultAction::fail, 5}),
            0);
}

TEST(FaultTable, TextFormParsesEveryPart) {
  // The fields a and b hold the two halves of a target: chip and page for NAND, direction and bus
  // address for DMA, and for registers and two-wire devices a alone. A half the text leaves open
  // sets its any flag. An absent argument gets a default, 1 for corrupt and EIO for fail, and 0x99
  // is stored as 0x98 because the read bit is dropped.
  struct Case {
    const char *text;
    FaultOp op;
    bool any_a, any_b;
    uint64_t a, b, k, times;
    FaultAction action;
    uint64_t arg;
  } const cases[] = {
      {"reg_read ctrl+0x1004 1x20 value 0x80000000", FaultOp::reg_read, false, true, 0x9004, 0, 1, 20,
       FaultAction::value, 0x80000000},
      {"reg_read p1.pcie+8 3 corrupt", FaultOp::reg_read, false, true, 0x4108, 0, 3, 1, FaultAction::corrupt, 1},
      {"reg_write 0x900c 2+ drop", FaultOp::reg_write, false, true, 0x900C, 0, 2, cardsim::kFaultForever,
       FaultAction::drop, 0},
      {"reg_write any 0x10 corrupt 0xff00", FaultOp::reg_write, true, true, 0, 0, 16, 1, FaultAction::corrupt, 0xFF00},
      {"i2c 0x99 1+ delay 400", FaultOp::i2c, false, true, 0x98, 0, 1, cardsim::kFaultForever, FaultAction::delay,
       400},
      {"dma from_host 5 fail", FaultOp::dma, false, true, cardsim::kDmaFromHost, 0, 5, 1, FaultAction::fail, EIO},
      {"dma 0x7000 1 fail 28", FaultOp::dma, true, false, 0, 0x7000, 1, 1, FaultAction::fail, 28},
      {"nand_erase 1:200 1x3 fail", FaultOp::nand_erase, false, false, 1, 200, 1, 3, FaultAction::fail, EIO},
      {"power_cut any 0x100 cut_flush", FaultOp::power_cut, true, true, 0, 0, 256, 1, FaultAction::cut_flush, 0},
      {"  dma   any  2x1   drop  ", FaultOp::dma, true, true, 0, 0, 2, 1, FaultAction::drop, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    FaultRule r;
    std::string err;
    // Parsing needs no table: it fills the caller's rule and reports success, so the text can be
    // checked without putting a rule into force.
    ASSERT_TRUE(FaultTable::parse(c.text, &r, &err)) << err;
    EXPECT_EQ(r.op, c.op);
    EXPECT_EQ(r.target.any_a, c.any_a);
    EXPECT_EQ(r.target.any_b, c.any_b);
    // The value of a half that matches anything carries no meaning, so it is compared only when
    // its any flag is clear.
    if (!c.any_a) {
      EXPECT_EQ(r.target.a, c.a);
    }
    if (!c.any_b) {
      EXPECT_EQ(r.target.b, c.b);
    }
    EXPECT_EQ(r.k, c.k);
    EXPECT_EQ(r.times, c.times);
    EXPECT_EQ(r.action, c.action);
    EXPECT_EQ(r.arg, c.arg);
  }
}

TEST(FaultTable, MalformedTextIsRefusedSayingWhy) {
  // The second string is a fragment that must occur somewhere in the message, so the wording
  // around it may change without touching this table.
  struct Case {
    const char *text, *says;
  } const cases[] = {
      {"", "expected '<operation> <target> <occurrence> <action> [argument]'"},
      {"reg_read any 1", "expected '<operation>"},
      {"reg_read any 1 value 1 2", "expected '<operation>"},
      {"flash any 1 fail", "unknown operation 'flash' (operations: reg_read, reg_write, i2c, dma, nand_read"},
      {"reg_read 0x1002 1 value 1", "32-bit aligned"},
      {"reg_read ctrl+x 1 value 1", "target 'ctrl+x' of reg_read"},
      {"reg_read dram+4 1 value 1", "WINDOW+OFFSET"},
      {"i2c 0x100 1 drop", "device address 0x00-0xff"},
      {"dma sideways 1 drop", "to_host, from_host or a bus address"},
      {"nand_read 1:x 1 fail", "CHIP or CHIP:PAGE"},
      {"power_cut 3 1 cut", "only any"},
      {"reg_read any 0 value 1", "occurrence '0'"},
      {"reg_read any 2x0 value 1", "occurrence '2x0'"},
      {"reg_read any -1 value 1", "occurrence '-1'"},
      {"reg_read any 1- value 1", "occurrence '1-'"},
      {"reg_read any 1 explode", "unknown action 'explode' for reg_read (actions: value, corrupt)"},
      {"reg_read any 1 drop", "action 'drop' for reg_read (actions: value, corrupt)"},
      {"power_cut any 1 fail", "(actions: cut, cut_flush, cut_harsh)"},
      {"reg_read any 1 value", "action value: needs an argument"},
      {"i2c any 1 delay", "action delay: needs an argument"},
      {"reg_write any 1 drop 3", "action drop: takes no argument"},
      {"reg_read any 1 value lots", "argument 'lots' is not a number"},
      {"dma any 1 fail 0", "errno '0' outside 1-4095"},
      {"dma any 1 fail 5000", "errno '5000' outside 1-4095"},
  };
  for (const Case &c : cases) {
    FaultRule r;
    std::string err;
    EXPECT_FALSE(FaultTable::parse(c.text, &r, &err)) << c.text;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.text << " -> " << err;
    // Adding the same text must fail as parsing does, with id 0, and must leave the table empty
    // rather than holding a half-read rule.
    FaultTable t;
    EXPECT_EQ(t.add(c.text, &err), 0) << c.text;
    EXPECT_FALSE(t.any());
  }
}

// ---- profiles ----

TEST(FaultProfile, RulesComeFromNumberedLinesInNumberOrder) {
  // The keys are given out of order to show that they sort as numbers: 2, 7, 10. Sorted as text,
  // fault.10 would come first and win the read below. The remark after # must not become part of
  // the rule.
  cardsim::Profile p = cardsim::Profile::defaults(0);
  std::string err;
  ASSERT_TRUE(p.parse("fault.10 = reg_read ctrl+0x1208 1 value 10\n"
                      "fault.2 = reg_read ctrl+0x1208 1 value 2\n"
                      "fault.7 = reg_write any 1+ drop   # every write lost\n",
                      &err))
      << err;
  EXPECT_EQ(p.fault_rules(), (std::vector<std::string>{"reg_read ctrl+0x1208 1 value 2", "reg_write any 1+ drop",
                                                        "reg_read ctrl+0x1208 1 value 10"}));
  auto card = cardsim::Card::create(p, "", 0);
  EXPECT_EQ(card->faults().size(), 3u);
  const uint32_t c = cardsim::Card::windows(0).ctrl;
  EXPECT_EQ(card->bar_read32(c + 0x1208), 2u);  // fault.2 came first; fault.10 is shadowed
  // Both rules on this register cover event 1 only. The first read used up fault.10's window as
  // well, though fault.2 answered, so the second read shows the real version.
  EXPECT_EQ(card->bar_read32(c + 0x1208), card->profile().fw_version);
  // The dropped write leaves the register at 0, the value it had before.
  card->bar_write32(c + 0x94, 5);
  EXPECT_EQ(card->bar_read32(c + 0x94), 0u);
  // A card directory keeps its rules across a save and an open.
  char tmpl[] = "/tmp/cardsim-faults-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array and not a string literal.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ASSERT_TRUE(p.save(dir + "/profile", &err)) << err;
  auto again = cardsim::Card::open(dir, 0, &err);
  ASSERT_TRUE(again) << err;
  EXPECT_EQ(again->faults().size(), 3u);
  EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(FaultProfile, MalformedLinesAreRefusedWithLineKeyAndReason) {
  struct Case {
    const char *text, *says;
  } const cases[] = {
      {"serial = 5\nfault.1 = reg_read any 1\n", "profile line 2: fault.1: expected '<operation>"},
      {"fault.3 = nand_read any 1 drop\n", "profile line 1: fault.3: action 'drop' for nand_read"},
      {"fault.x = reg_read any 1 value 1\n", "profile line 1: fault.x: a fault rule's key is fault.<number>"},
      {"fault. = reg_read any 1 value 1\n", "fault.<number>"},
      {"fault.-1 = reg_read any 1 value 1\n", "fault.<number>"},
      {"fault.1 =\n", "profile line 1: fault.1: expected"},
  };
  for (const Case &c : cases) {
    cardsim::Profile p = cardsim::Profile::defaults(0);
    std::string err;
    EXPECT_FALSE(p.parse(c.text, &err)) << c.text;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.text << " -> " << err;
  }
  // Card::open says the same for a profile file.
  char tmpl[] = "/tmp/cardsim-faults-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Card::open reads it.
  std::ofstream(dir + "/profile") << "fault.1 = dma any 1 fail 0\n";
  std::string err;
  EXPECT_EQ(cardsim::Card::open(dir, 0, &err), nullptr);
  EXPECT_NE(err.find("profile line 1: fault.1: action fail: errno '0' outside 1-4095"), std::string::npos) << err;
  EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// ---- the rules at work in the model ----

std::unique_ptr<cardsim::Card> plain_card() { return cardsim::Card::create(cardsim::Profile::defaults(0), "", 0); }

TEST(FaultsAtWork, RegisterReadsAndWrites) {
  const uint32_t c = cardsim::Card::windows(0).ctrl;
  {
    auto card = plain_card();
    std::string err;
    ASSERT_NE(card->faults().add("reg_read ctrl+0x1208 3 value 0x42", &err), 0) << err;
    ASSERT_NE(card->faults().add("reg_read ctrl+0x120c 2+ corrupt 0xff", &err), 0) << err;
    const uint32_t v = card->profile().fw_version, r = card->profile().fw_revision;
    std::vector<uint32_t> versions, revisions;
    // Each register is read once a round, so the round number is the occurrence number for its
    // rule. The value rule replaces the third version read, and the corrupt rule XORs 0xff into
    // revision reads 2 to 4.
    for (int i = 0; i < 4; i++) {
      card->bar_read32(c + 0x1240);  // another register: not counted
      versions.push_back(card->bar_read32(c + 0x1208));
      revisions.push_back(card->bar_read32(c + 0x120C));
    }
    EXPECT_EQ(versions, (std::vector<uint32_t>{v, v, 0x42, v}));
    EXPECT_EQ(revisions, (std::vector<uint32_t>{r, r ^ 0xFF, r ^ 0xFF, r ^ 0xFF}));
    // Through the indirect window the selected register is the one read.
    cardsim::Profile p = cardsim::Profile::defaults(0);
    p.indirect = true;
    auto ind = cardsim::Card::create(p, "", 0);
    ASSERT_NE(ind->faults().add("reg_read ctrl+0x1208 1 value 9", &err), 0) << err;
    EXPECT_EQ(ind->bar_read32(c + 0x1208), cardsim::kUnmodelled);  // refused directly: no event
    // Select takes the offset within ctrl, and the data read then counts as a read of that
    // register. The rule covers one event, so had the refused direct read been counted, the first
    // data read would already give the real version.
    ind->bar_write32(c + cardsim::kIndirectSelect, 0x1208);
    EXPECT_EQ(ind->bar_read32(c + cardsim::kIndirectData), 9u);
    EXPECT_EQ(ind->bar_read32(c + cardsim::kIndirectData), p.fw_version);
  }
  // A dropped write leaves the old value, so with 2x2 the writes of 2 and 3 are lost and the
  // register still reads 1. A value rule stores its argument instead, and a corrupt rule stores
  // the XOR: 4 with 0x100 gives 0x104.
  struct Case {
    const char *rule;
    std::vector<uint32_t> reads;  // after writing 1, 2, 3, 4, 5
  } const cases[] = {
      {"reg_write ctrl+0x94 2x2 drop", {1, 1, 1, 4, 5}},
      {"reg_write ctrl+0x94 3 value 0x77", {1, 2, 0x77, 4, 5}},
      {"reg_write ctrl+0x94 4+ corrupt 0x100", {1, 2, 3, 0x104, 0x105}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.rule);
    // Each rule gets its own card, so both the event count and the register start afresh.
    auto card = plain_card();
    std::string err;
    ASSERT_NE(card->faults().add(k.rule, &err), 0) << err;
    std::vector<uint32_t> reads;
    for (uint32_t v = 1; v <= 5; v++) {
      card->bar_write32(c + 0x98, v);  // another register: not counted
      card->bar_write32(c + 0x94, v);
      reads.push_back(card->bar_read32(c + 0x94));
    }
    EXPECT_EQ(reads, k.reads);
  }
}

// A bus master driving pipeline 0's line register of the card.
class Master {
 public:
  explicit Master(cardsim::Card &card) : card_(card), reg_(cardsim::Card::windows(0).ctrl + 0x1010) {}
  // The data line falls while the clock is high, which is the bus's start condition; stop raises
  // it while the clock is high. Everywhere else data changes only with the clock low, or a device
  // would take the change for a start or stop.
  void start() {
    set(1, 1);
    set(1, 0);
    set(0, 0);
  }
  void stop() {
    set(0, 0);
    set(1, 0);
    set(1, 1);
    card_.bar_write32(reg_, 0);  // lines given back
  }
  // Sends the byte highest bit first, setting each bit while the clock is low. For the ninth clock
  // it lets go of the data line so the device can pull it low; a low line, bit 0x10 clear, is the
  // ACK.
  bool write(uint8_t byte) {
    for (int i = 7; i >= 0; i--) {
      bool bit = (byte >> i) & 1;
      set(0, bit);
      clock_high(bit);
      set(0, bit);
    }
    set(0, 1);
    clock_high(1);
    bool ack = !(card_.bar_read32(reg_) & 0x10);
    set(0, 1);
    return ack;
  }
  // Releases the data line and shifts in eight bits, highest first, then drives the ninth bit
  // itself: low to ask for more, high to tell the device that this was the last byte.
  uint8_t read(bool ack) {
    uint8_t v = 0;
    set(0, 1);
    for (int i = 0; i < 8; i++) {
      clock_high(1);
      v = uint8_t(v << 1 | ((card_.bar_read32(reg_) & 0x10) ? 1 : 0));
      set(0, 1);
    }
    set(0, !ack);
    clock_high(!ack);
    set(0, !ack);
    set(0, 1);
    return v;
  }
  // One "receive byte" transaction: the device's next byte, or -1 (no ACK).
  int receive(uint8_t address) {
    start();
    // The low bit of the address asks for a read, so 0x98 goes out as 0x99. Without an ACK no byte
    // is clocked in, but stop still runs, leaving the bus idle for the next transaction.
    int v = write(uint8_t(address | 1)) ? read(false) : -1;
    stop();
    return v;
  }
  // A running maximum over the life of the object, not the wait of the last clock.
  uint32_t longest_wait = 0;  // line register polls for SCL to rise

 private:
  // Bit 0 is set in each write made here, bit 1 is the clock and bit 2 the data line, so set(1, 0)
  // writes 3. Only stop writes 0, to give the lines back.
  void set(bool scl, bool sda) { card_.bar_write32(reg_, 1u | (scl ? 2u : 0u) | (sda ? 4u : 0u)); }
  // A device may hold the clock low after the master lets it rise, so this polls bit 0x8 until the
  // line reads high. Only polls that found it low are counted, and the limit ends the loop if it
  // stays low.
  void clock_high(bool sda) {
    set(1, sda);
    uint32_t polls = 0;
    while (!(card_.bar_read32(reg_) & 0x8) && polls < 100000) polls++;
    longest_wait = std::max(longest_wait, polls);
  }
  cardsim::Card &card_;
  uint32_t reg_;
};

TEST(FaultsAtWork, TwoWireTransactions) {
  // A dropped transaction gets no ACK, which receive reports as -1. The 2x2 row names the sensor
  // by its read address, 0x99, and still matches.
  struct Case {
    const char *rule;
    std::vector<int> bytes;  // four receives from the temperature sensor (35 in every register)
    uint32_t stretch;        // longest SCL wait of the four
  } const cases[] = {
      {nullptr, {35, 35, 35, 35}, 0},
      {"i2c 0x98 3 value 0x55", {35, 35, 0x55, 35}, 0},
      {"i2c 0x99 2x2 drop", {35, -1, -1, 35}, 0},
      {"i2c 0x98 1+ corrupt 0x0f", {35 ^ 0xF, 35 ^ 0xF, 35 ^ 0xF, 35 ^ 0xF}, 0},
      {"i2c 0x98 4 delay 50", {35, 35, 35, 35}, 50},
      {"i2c 0xc4 1+ drop", {35, 35, 35, 35}, 0},  // another device
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.rule ? k.rule : "no rule");
    auto card = plain_card();
    std::string err;
    int id = k.rule ? card->faults().add(k.rule, &err) : 0;
    if (k.rule) {
      ASSERT_NE(id, 0) << err;
    }
    // The master sends no register number, so each register holds the same value and the byte read
    // does not depend on where the device's pointer stands.
    card->find_component<cardsim::I2cComponent>()->temp_sensor()->regs.fill(35);
    Master m(*card);
    std::vector<int> bytes;
    uint32_t before_fourth = 0;
    for (int i = 0; i < 4; i++) {
      // Since longest_wait only grows, it is noted before the last transaction; a zero here
      // together with a wait at the end places the delay in the fourth.
      if (i == 3) before_fourth = m.longest_wait;
      bytes.push_back(m.receive(0x98));
      if (i == 1) m.receive(0xC4);  // the LED driver between: not counted for 0x98
    }
    EXPECT_EQ(bytes, k.bytes);
    // SCL rises at the N-th poll of a stretched acknowledge clock.
    EXPECT_EQ(before_fourth, 0u);
    // A delay of 50 reads low 49 times and high on the 50th poll, so 49 waits are counted.
    EXPECT_EQ(m.longest_wait, k.stretch ? k.stretch - 1 : 0);
  }
  // The hardware engine: its commands are transactions too.
  const uint32_t c = cardsim::Card::windows(0).ctrl;
  // Bit 31 starts the command and the device address sits from bit 16 up, giving 0x80980000.
  const uint32_t read_temp = 0x80000000u | (0x98u << 16);
  // The engine shows a dropped transaction as data 0xFF, and a delay of 5 as five status reads
  // that still answer busy. The rules cover only the second of three reads, so the first and third
  // show the normal answer.
  struct Engine {
    const char *rule;
    std::vector<uint32_t> status;  // after each of three reads
    uint32_t busy_reads;           // status reads answering busy after the second
  } const engines[] = {
      {"i2c 0x98 2 value 0x55", {35, 0x55, 35}, 0},
      {"i2c 0x98 2 drop", {35, 0xFF, 35}, 0},
      {"i2c 0x98 2 delay 5", {35, 35, 35}, 5},
  };
  for (const Engine &e : engines) {
    SCOPED_TRACE(e.rule);
    auto card = plain_card();
    std::string err;
    ASSERT_NE(card->faults().add(e.rule, &err), 0) << err;
    std::vector<uint32_t> status;
    for (int i = 0; i < 3; i++) {
      card->bar_write32(c + 0x1000, read_temp);
      // Bit 31 of the status stays set while the command runs. Each read that finds it set is
      // counted, and the read that ends the loop also carries the data in its low byte.
      uint32_t busy = 0;
      uint32_t s;
      while ((s = card->bar_read32(c + 0x1004)) & 0x80000000u) busy++;
      if (i == 1) EXPECT_EQ(busy, e.busy_reads);
      else EXPECT_EQ(busy, 0u);
      status.push_back(s & 0xFF);
    }
    EXPECT_EQ(status, e.status);
  }
}

TEST(FaultsAtWork, DmaTransfers) {
  // A rule naming a direction counts only that direction: from_host 1x2 bends transfers 2 and 4,
  // and to_host 2 fails transfer 3. A rule on any counts all four, so 3+ loses the last two.
  struct Case {
    const char *rule;
    // Results of: to_host, from_host, to_host, from_host (each 16 bytes);
    // "ok", "bent" (first byte changed), "lost" (success, nothing moved) or
    // an error.
    std::vector<std::string> results;
  } const cases[] = {
      {"dma to_host 2 fail 28", {"ok", "ok", "-28", "ok"}},
      {"dma from_host 1x2 corrupt 0x80", {"ok", "bent", "ok", "bent"}},
      {"dma any 3+ drop", {"ok", "ok", "lost", "lost"}},
      {"dma to_host 1 corrupt", {"bent", "ok", "ok", "ok"}},
      {"dma any 2 delay 20000", {"ok", "slow", "ok", "ok"}},
      // A bus address: the transfers over [bus, bus + 16) hold bus + 15, not bus + 16.
      {"dma BUS+15 2+ fail", {"ok", "-5", "-5", "-5"}},
      {"dma BUS+16 1+ fail", {"ok", "ok", "ok", "ok"}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.rule);
    auto card = plain_card();
    ASSERT_TRUE(card->plug());
    platform_pci_dev *dev = card->pci_dev();
    ASSERT_EQ(platform_pci_enable_device(dev), 0);
    // Bus mastering lets a PCI device start memory transfers itself, so it is turned on before the
    // card is asked for any.
    platform_pci_set_master(dev);
    std::vector<uint8_t> host(16);
    // One buffer serves both directions, hence the bidirectional mapping.
    uint64_t bus = platform_dma_map(dev, host.data(), host.size(), PLATFORM_DMA_BIDIRECTIONAL);
    ASSERT_FALSE(platform_dma_mapping_error(bus));
    std::string rule = k.rule, err;
    // The bus address is known only after mapping, so BUS+N in the rule is replaced here by the
    // sum in decimal. Skipping four characters leaves the number, up to the next space.
    if (size_t at = rule.find("BUS+"); at != std::string::npos) {
      size_t end = rule.find(' ', at);
      uint64_t address = bus + std::stoull(rule.substr(at + 4, end - at - 4));
      rule.replace(at, end - at, std::to_string(address));
    }
    ASSERT_NE(card->faults().add(rule, &err), 0) << err;
    std::vector<std::string> results;
    for (int i = 0; i < 4; i++) {
      std::vector<uint8_t> dev_buf(16), want(16);
      // Each round has its own bytes, 1 to 16 in the first and 17 to 32 in the second. None is
      // zero, so an all-zero destination can only mean that nothing arrived.
      for (size_t j = 0; j < 16; j++) want[j] = uint8_t(0x10 * i + j + 1);
      auto t0 = std::chrono::steady_clock::now();
      int rc;
      std::vector<uint8_t> got;
      if (i % 2 == 0) {  // card writes host memory
        std::fill(host.begin(), host.end(), 0);
        rc = card->dma_to_host(bus, want.data(), want.size());
        got = host;
      } else {  // card reads host memory
        // Both vectors hold 16 bytes, so the assignment copies into the existing storage and the
        // mapped address stays valid.
        host = want;
        rc = card->dma_from_host(bus, dev_buf.data(), dev_buf.size());
        got = dev_buf;
      }
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
      std::string r;
      if (rc != 0) {
        r = std::to_string(rc);
        EXPECT_EQ(got, std::vector<uint8_t>(16, 0)) << "a failed transfer moves nothing";
      } else if (got == want) {
        // The DMA delay is in microseconds: 20000 must make the call last at least 20 ms.
        r = us >= 20000 ? "slow" : "ok";
      } else if (got == std::vector<uint8_t>(16, 0)) {
        r = "lost";
      } else {
        // Corruption may touch only the first byte, so the other 15 must match before the transfer
        // is called bent.
        std::vector<uint8_t> tail(got.begin() + 1, got.end());
        EXPECT_EQ(tail, std::vector<uint8_t>(want.begin() + 1, want.end()));
        r = "bent";
      }
      results.push_back(r);
    }
    EXPECT_EQ(results, k.results);
    // The mapping belongs to the plugged device, so it is released before the card is unplugged.
    platform_dma_unmap(dev, bus, host.size(), PLATFORM_DMA_BIDIRECTIONAL);
    card->unplug();
  }
}

// Readers on many threads: exactly the window's events fire, and rules
// added and removed meanwhile for other registers change nothing.
TEST(FaultsAtWork, ConcurrentRegisterReadsFireExactlyTheWindow) {
  auto card = plain_card();
  const uint32_t reg = cardsim::Card::windows(0).ctrl + 0x1208;
  std::string err;
  // The window is events 1000 to 1499, well inside the 12000 reads made below, so threads are
  // racing both when it opens and when it closes.
  int id = card->faults().add("reg_read ctrl+0x1208 1000x500 value 0", &err);
  ASSERT_NE(id, 0) << err;
  // Counts the rule's answers; this works because the register's real value is not zero.
  std::atomic<int> zeros{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; t++)
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; i++)
        if (card->bar_read32(reg) == 0) zeros++;
    });
  // Adds and removes a rule on another register while the readers run. The table changes under
  // them, yet the first rule's id and counts must survive.
  std::thread churn([&] {
    for (int i = 0; i < 500; i++) {
      std::string e;
      int other = card->faults().add("reg_read ctrl+0x120c 1 value 1", &e);
      card->faults().remove(other);
    }
  });
  // All threads are joined before the counts are read, so the totals are final. Six readers of
  // 2000 reads make 12000 events; a lost or doubled count would show in seen or move the window.
  for (auto &t : readers) t.join();
  churn.join();
  EXPECT_EQ(zeros.load(), 500);
  EXPECT_EQ(card->faults().seen(id), 12000u);
  EXPECT_EQ(card->faults().fired(id), 500u);
}

}  // namespace
