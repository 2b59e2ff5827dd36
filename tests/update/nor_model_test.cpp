// The card model's NOR flash itself: bus cycles, cells, locks, busy reads
// and persistence in the card directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "cardsim/core/card.h"
#include "cardsim/core/card_file.h"
#include "cardsim/nor/nor_port.h"

namespace {

using cardsim::NorFlash;
using cardsim::NorPort;

constexpr uint32_t kBlock = 0x800000;  // a 128 KiB block
constexpr uint16_t kReady = 0x80;

uint16_t status(NorFlash &f) {
  f.bus_write(kBlock / 2, 0x70);
  return f.bus_read(kBlock / 2);
}

TEST(NorModel, CommandsCellsLocksAndBusyReads) {
  cardsim::NorSettings s;
  s.busy_reads = 3;
  NorFlash f(s, "");
  ASSERT_TRUE(f.ok(nullptr));
  // Identifier mode: manufacturer, device id, the block's lock bit.
  f.bus_write(0, 0x90);
  EXPECT_EQ(f.bus_read(0), NorFlash::kManufacturer);
  EXPECT_EQ(f.bus_read(1), 0x8919);
  EXPECT_EQ(f.bus_read(kBlock / 2 + 2), 1);  // locked at power-up
  f.bus_write(0, 0xFF);
  EXPECT_EQ(f.bus_read(kBlock / 2), 0xFFFF);  // a new part is erased

  // Erasing a locked block fails with the lock and erase bits.
  f.bus_write(kBlock / 2, 0x20);
  f.bus_write(kBlock / 2, 0xD0);
  uint16_t st;
  int busy = 0;
  while (!((st = f.bus_read(kBlock / 2)) & kReady)) busy++;
  EXPECT_EQ(busy, 3);
  EXPECT_EQ(st & 0x22, 0x22);
  EXPECT_EQ(f.erases(kBlock), 0u);
  // Clear status, unlock, erase.
  f.bus_write(kBlock / 2, 0x50);
  EXPECT_EQ(status(f) & 0x3A, 0);
  f.bus_write(kBlock / 2, 0x60);
  f.bus_write(kBlock / 2, 0xD0);
  while (!(f.bus_read(kBlock / 2) & kReady)) {
  }
  EXPECT_FALSE(f.locked(kBlock));
  EXPECT_TRUE(f.locked(kBlock + 0x20000));  // the next block keeps its lock

  // Programming ANDs into the cells: 0x00FF over 0x0FF0 leaves 0x00F0.
  auto program = [&f](uint32_t word, uint16_t value) {
    f.bus_write(kBlock / 2, 0xE8);
    while (!(f.bus_read(kBlock / 2) & kReady)) {
    }
    f.bus_write(kBlock / 2, 0);  // one word
    f.bus_write(word, value);
    f.bus_write(kBlock / 2, 0xD0);
    uint16_t s2;
    while (!((s2 = f.bus_read(kBlock / 2)) & kReady)) {
    }
    f.bus_write(kBlock / 2, 0xFF);
    return s2;
  };
  EXPECT_EQ(program(kBlock / 2 + 5, 0x0FF0) & 0x10, 0);
  EXPECT_EQ(program(kBlock / 2 + 5, 0x00FF) & 0x10, 0);
  EXPECT_EQ(f.bus_read(kBlock / 2 + 5), 0x00F0);
  EXPECT_EQ(f.programs(kBlock), 2u);
  // A word outside the block named by 0xE8 is a sequence error.
  f.bus_write(kBlock / 2, 0xE8);
  while (!(f.bus_read(kBlock / 2) & kReady)) {
  }
  f.bus_write(kBlock / 2, 0);
  f.bus_write(kBlock / 2 + 0x10000, 0x1234);
  f.bus_write(kBlock / 2, 0xD0);
  while (!((st = f.bus_read(kBlock / 2)) & kReady)) {
  }
  EXPECT_NE(st & 0x10, 0);
  EXPECT_EQ(f.programs(kBlock), 2u);
  // An unknown command sets the sequence error bits.
  f.bus_write(kBlock / 2, 0x50);
  f.bus_write(kBlock / 2, 0x42);
  EXPECT_EQ(f.bus_read(kBlock / 2) & 0x30, 0x30);
}

TEST(NorModel, StrobesCountOnTheirChangeOnlyAndNotWhileThePortIsOff) {
  NorPort port(cardsim::NorSettings{}, "");
  NorFlash &f = port.flash();
  const uint64_t before = f.bus_writes();
  port.write(NorPort::kData, 0x90);
  port.write(NorPort::kControl, 3);  // from off: nothing
  EXPECT_EQ(f.bus_writes(), before);
  port.write(NorPort::kControl, 1);
  for (int i = 0; i < 9; i++) port.write(NorPort::kControl, 3);
  port.write(NorPort::kControl, 1);
  EXPECT_EQ(f.bus_writes(), before + 1);  // nine writes of 3: one cycle
  port.write(NorPort::kAddress, 1);
  port.write(NorPort::kControl, 5);
  EXPECT_EQ(port.read(NorPort::kData) & 0xFFFF, 0x8919u);
}

TEST(NorModel, ContentsPersistInTheCardDirectoryAndLocksDoNot) {
  char tmpl[] = "/tmp/rux-test-nor-card-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = std::string(tmpl) + "/0";
  const uint8_t data[] = {0x11, 0x22, 0x33, 0x44};
  {
    std::string err;
    auto card = cardsim::Card::open(dir, 0, &err);
    ASSERT_NE(card, nullptr) << err;
    NorFlash &f = card->find_component<NorPort>()->flash();
    f.load(0x1DC0000, data, sizeof data);
    f.set_locked(0x1DC0000, false);
  }
  struct stat st;
  ASSERT_EQ(stat((dir + "/nor.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, cardsim::kCardFileMode);
  EXPECT_EQ(uint64_t(st.st_size), uint64_t(NorFlash::kBytes));
  EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(1) << 20);  // sparse: an erased part costs no disk
  {
    std::string err;
    auto card = cardsim::Card::open(dir, 0, &err);
    ASSERT_NE(card, nullptr) << err;
    NorFlash &f = card->find_component<NorPort>()->flash();
    EXPECT_EQ(f.peek(0x1DC0000), 0x2211);
    EXPECT_EQ(f.peek(0x1DC0002), 0x4433);
    EXPECT_EQ(f.peek(0x1DC0004), 0xFFFF);
    EXPECT_TRUE(f.locked(0x1DC0000));  // locks come back at power-up
  }
  std::filesystem::remove_all(tmpl);
}

}  // namespace
