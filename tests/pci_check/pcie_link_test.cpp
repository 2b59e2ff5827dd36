// The model card's PCI Express link and error capability, in process:
// link disable and retrain through Link Control, write-1-to-clear error
// latches, the error reporting capability in the extended list, and the
// error events and state file of a card in a directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cardsim/core/card.h"
#include "cardsim/pci/pcie_link.h"
#include "temp_root.h"

namespace {

using cardsim::kAerCap;
using cardsim::kPcieCap;

std::unique_ptr<cardsim::Card> make_card(const std::string &dir = "") {
  return cardsim::Card::create(cardsim::Profile::defaults(0), dir, 0);
}

TEST(PcieLink, DisableAndRetrain) {
  auto card = make_card();
  auto *link = card->find_component<cardsim::PcieLink>();
  ASSERT_NE(link, nullptr);
  const uint32_t negotiated = card->config_read(kPcieCap + 0x12, 2);
  EXPECT_EQ(negotiated, 0x82u);
  card->config_write(kPcieCap + 0x10, 2, 0x10);
  EXPECT_FALSE(link->link_up());
  EXPECT_EQ(card->config_read(kPcieCap + 0x12, 2), 0u);
  // A retrain while disabled is counted but brings nothing up.
  card->config_write(kPcieCap + 0x10, 2, 0x30);
  EXPECT_EQ(link->retrains(), 1u);
  EXPECT_EQ(card->config_read(kPcieCap + 0x10, 2), 0x10u);
  EXPECT_EQ(card->config_read(kPcieCap + 0x12, 2), 0u);
  card->config_write(kPcieCap + 0x10, 2, 0x20);
  EXPECT_TRUE(link->link_up());
  EXPECT_EQ(link->retrains(), 2u);
  EXPECT_EQ(card->config_read(kPcieCap + 0x10, 2), 0u);  // retrain reads back 0
  EXPECT_EQ(card->config_read(kPcieCap + 0x12, 2), negotiated);
  // A dword write that covers Link Control acts the same.
  card->config_write(kPcieCap + 0x10, 4, 0x10);
  EXPECT_FALSE(link->link_up());
}

TEST(PcieLink, ErrorLatchesClearOnWriteOfOnes) {
  auto card = make_card();
  auto *link = card->find_component<cardsim::PcieLink>();
  ASSERT_NE(link, nullptr);
  uint32_t header = card->config_read(kAerCap, 4);
  EXPECT_EQ(header & 0xFFFF, 1u);
  EXPECT_EQ((header >> 16) & 0xF, 1u);
  link->latch(0x9, 0x00100010, 0x1);
  EXPECT_EQ(card->config_read(kPcieCap + 0x0A, 2) & 0xF, 0x9u);
  card->config_write(kPcieCap + 0x0A, 2, 0x1);  // clears only what is written
  EXPECT_EQ(card->config_read(kPcieCap + 0x0A, 2) & 0xF, 0x8u);
  card->config_write(kAerCap + 0x04, 4, 0x00100010);
  card->config_write(kAerCap + 0x10, 4, 0x0);  // zeros clear nothing
  EXPECT_EQ(card->config_read(kAerCap + 0x04, 4), 0u);
  EXPECT_EQ(card->config_read(kAerCap + 0x10, 4), 1u);
}

TEST(PcieLink, EventsAndStateOfACardInADirectory) {
  rux_test::temp_root root("pcie-link");
  std::string dir = root.path("/cards/0");
  std::filesystem::create_directories(dir);
  auto card = make_card(dir);
  rux_test::write_file(dir + "/pcie-inject", "device_status 0x4\naer_correctable 0x40\n");
  EXPECT_EQ(card->config_read(kPcieCap + 0x0A, 2) & 0xF, 0x4u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/pcie-inject"));
  EXPECT_EQ(card->config_read(kAerCap + 0x10, 4), 0x40u);
  card->config_write(kPcieCap + 0x10, 2, 0x30);
  EXPECT_EQ(rux_test::read_file(dir + "/pcie-state"), "link = disabled\nretrains = 1\nconfig_writes = 1\n");
}

}  // namespace
