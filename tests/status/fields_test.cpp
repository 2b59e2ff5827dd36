// Adapter and storage-unit field texts from in-process model cards: the
// PCIe link fields for links of several widths and speeds against the
// board's required bandwidth, and storage-unit sizes past 32 bits.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "card_double.h"
#include "lib/rux/handles/rux_sdk.h"
#include "tools/status/status_fields.h"
#include "tools/status/status_tree.h"
#include "status_fixture.h"

namespace {

using namespace rux_status;

class fields : public status_cards {
 protected:
  fields() : status_cards(1) {}
  void SetUp() override {
    status_cards::SetUp();
    card::fill_default_card(*cards_, 0, "SN0001", "BOARD-A");
  }
  // The tree of the one card, with unavailable texts.
  system_record *collect() {
    system_record *sys = nullptr;
    EXPECT_TRUE(collect_system(nullptr, &sys, true, false, true));
    return sys;
  }
  static const char *slot(const status_field *slots, const field_table &table, const char *name) {
    return slots[find_field(table, name)].text;
  }
};

// The board asks for 1,000 MB/s and expects two modules (a floor of
// 500 MB/s); the link's speed code and width give the rest.
TEST_F(fields, PcieLinkFieldsFollowTheLink) {
  struct {
    uint32_t speed, width;
    const char *gtps, *mbps, *compatibility;
  } cases[] = {
      {1, 4, "2.5", "1000.00", "Optimal"},
      {2, 8, "5.0", "4000.00", "Optimal"},
      {3, 1, "8.0", "984.62", "Suboptimal"},
      {1, 2, "2.5", "500.00", "Suboptimal"},
      {1, 1, "2.5", "250.00", "Incompatible"},
      {9, 4, "Unavailable.", "1000.00", "Optimal"},  // an unknown speed code counts as 2.5 GT/s
      {2, 0, "5.0", "Unavailable.", "Unavailable."},  // no bandwidth: neither figure
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.speed) + " x" + std::to_string(c.width));
    norwyn_ioctl_pcie_link_t link = {};
    link.card.cur_speed = c.speed;
    link.card.cur_width = c.width;
    link.card.slot_power_mw = 25000;
    link.port_found = 1;
    link.port = link.card;
    cards_->answer(0, NORWYN_IOCTL_GET_PCIE_LINK, link);
    system_record *sys = collect();
    ASSERT_NE(sys, nullptr);
    ASSERT_EQ(sys->adapter_count, 1u);
    const status_field *a = sys->adapters[0]->fields;
    EXPECT_STREQ(slot(a, adapter_table(), "num_expected_hvl"), "2");
    EXPECT_STREQ(slot(a, adapter_table(), "required_pcie_bandwidth_mbps"), "1000");
    EXPECT_STREQ(slot(a, adapter_table(), "pcie_link_lanes"), std::to_string(c.width).c_str());
    EXPECT_STREQ(slot(a, adapter_table(), "pcie_link_speed_gtps"), c.gtps);
    EXPECT_STREQ(slot(a, adapter_table(), "pcie_bandwidth_mbps"), c.mbps);
    EXPECT_STREQ(slot(a, adapter_table(), "pcie_bandwidth_compatibility"), c.compatibility);
    EXPECT_STREQ(slot(a, adapter_table(), "pcie_slot_power_watts"), "25.00");
    // Internal adapter fields stay empty whatever the flags.
    EXPECT_EQ(slot(a, adapter_table(), "part_number_ea"), nullptr);
    EXPECT_EQ(slot(a, adapter_table(), "part_number_ma"), nullptr);
    release_system(sys, true);
  }
}

TEST_F(fields, StorageUnitSizesAreWrittenInFull) {
  norwyn_ioctl_state_t st = {};
  st.client_state = 6;
  cards_->answer(0, NORWYN_IOCTL_GET_STATE, st);
  norwyn_ioctl_vsu_info_t info = {};
  info.type = 1;
  info.logical_length = (1ull << 32) + 5;
  info.sector_size = 4096;
  info.reserved_sectors = 7;
  info.max_sectors = 1ull << 40;
  cards_->answer(0, NORWYN_IOCTL_VSU_GET_INFO, info);
  cards_->card(0).vsu_ids = {3};
  system_record *sys = collect();
  ASSERT_NE(sys, nullptr);
  ASSERT_EQ(sys->adapters[0]->modules[0]->vsu_count, 1u);
  const status_field *v = sys->adapters[0]->modules[0]->vsus[0]->fields;
  struct {
    const char *field, *text;
  } want[] = {
      {"sector_count", "4294967301"},
      {"sector_size_bytes", "4096"},
      {"size_bytes", "17592186064896"},
      {"min_physical_reserved_sectors", "7"},
      {"max_physical_allowed_sectors", "1099511627776"},
      {"numeric_id", "3"},
      {"vsu_state", "Online"},
      {"vsu_type", "block device"},
  };
  for (const auto &w : want) EXPECT_STREQ(slot(v, vsu_table(), w.field), w.text) << w.field;
  release_system(sys, true);
}

}  // namespace
