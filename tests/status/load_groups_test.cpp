// Every field of the module, adapter and storage-unit tables, asked of a
// card of the running module host (out of minimal mode, detached, blank
// media, no storage unit): each load group answers exactly what its
// description gives for that card, as one row of the table below: its
// values (with the attributes it leaves out for this card by name), or one
// reason for every field it serves. The groups of internal attributes are
// read through the library as the maker's tools read them.
#include <gtest/gtest.h>
#include <unistd.h>
#include <stdio.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "lib/qor/qor_error.h"
#include "lib/rux/handles/rux_api.h"
#include "lib/rux/handles/rux_attr.h"
#include "tool_run.h"
#include "tools/status/status_fields.h"

#ifndef QOR_STATUS_BINARY
#define QOR_STATUS_BINARY ""
#endif

namespace {

using namespace rux_status;

// A group's outcome: `reason` empty means values, except the fields listed
// in `absent`, which read "<attribute> is not available."; otherwise every
// field of the group reads "Unavailable: <reason>".
struct group_row {
  const char *kind;
  uint16_t group;
  const char *reason;
  std::set<std::string> absent;
};

const std::vector<group_row> &rows() {
  static const std::vector<group_row> r = {
      // The device object.
      {"hvl", 1, "", {}},
      {"hvl", 3, "", {}},
      {"hvl", 4, "", {}},
      {"hvl", 6, "", {"current_sysmon_alert_value"}},  // no alert raised
      {"hvl", 7, "", {}},
      {"hvl", 8, "", {"location_in_adapter"}},  // no adapter type
      {"hvl", 9, "", {}},
      {"hvl", 10, "", {}},
      {"hvl", 11, "", {}},
      {"hvl", 13, "", {}},
      // The barrier versions are set only when the barrier is newer than
      // the running firmware.
      {"hvl",
       14,
       "",
       {"driver_barrier_build_ver", "driver_barrier_major_ver", "driver_barrier_micro_ver",
        "driver_barrier_minor_ver", "driver_barrier_version", "fw_barrier_major_ver", "fw_barrier_micro_ver",
        "fw_barrier_minor_ver", "fw_barrier_revision", "fw_single_version"}},
      {"hvl", 15, "", {}},
      // The capacity query is answered from the card's usable EBs.
      {"hvl", 16, "", {}},
      {"hvl", 18, "", {}},
      // The reserve needs the format's sector count: a failed requirement,
      // replayed without its placeholders.
      {"hvl", 19, "Missing required to perform function..", {}},
      {"hvl", 20, "", {}},
      {"hvl",
       26,
       "",
       {"board_name", "external_power_requirement", "has_adapter", "oem_part_number_replacement", "oem_serial_number",
        "oem_sku", "part_number_pa", "part_number_sku", "product_name_short",
        "virtual_controller_configured_count"}},  // not in the model's identity blocks
      {"hvl", 27, "", {}},
      {"hvl",
       28,
       "",
       {"optrom_current_major_ver", "optrom_current_micro_ver", "optrom_current_minor_ver", "optrom_current_revision",
        "optrom_current_version"}},  // no option ROM
      // The over-temperature window is no kind the set point query answers.
      {"hvl", 29, "Invalid input.", {}},
      {"hvl", 30, "", {"pci_slot_num"}},  // slot number 0
      {"hvl", 31, "", {}},
      {"hvl", 32, "", {}},
      {"hvl", 33, "", {"client_progress_pct", "minimal_mode_reason"}},  // no progress, not minimal
      {"hvl", 34, "", {}},
      {"hvl", 36, "", {}},
      {"hvl",
       37,
       "",
       {"smp0_unactivated_major_ver", "smp0_unactivated_micro_ver", "smp0_unactivated_minor_ver",
        "smp0_unactivated_version", "smp1_unactivated_major_ver", "smp1_unactivated_micro_ver",
        "smp1_unactivated_minor_ver", "smp1_unactivated_version"}},
      {"hvl", 38, "", {}},
      {"hvl", 39, "", {}},
      {"hvl", 40, "", {}},
      {"hvl", 41, "", {}},
      // Blank media holds no stored format: the format query answers -1.
      {"hvl", 42, "The requested operation is not supported on this device. No changes were made to this device.", {}},
      {"hvl", 43, "", {}},
      {"hvl", 44, "", {}},
      // Throttling belongs to a storage device: none is attached.
      {"hvl", 45, "Invalid input.", {}},
      // The adapter object.
      {"adapter",
       1,
       "",
       {"external_power_connected", "external_power_override", "power_limit_watts",
        "power_monitor_enabled"}},  // the device information has no external power block
      {"adapter", 2, "", {}},
      {"adapter", 3, "", {}},
      {"adapter",
       4,
       "",
       {"board_name", "external_power_requirement", "has_adapter", "num_expected_hvl", "oem",
        "oem_part_number_replacement", "oem_serial_number", "oem_sku", "part_number_pa",
        "part_number_sku", "product_name_short"}},
      {"adapter",
       5,
       "",
       {"smp_app_major_ver", "smp_app_micro_ver", "smp_app_minor_ver", "smp_app_nano_ver", "smp_app_version",
        "smp_boot_major_ver", "smp_boot_micro_ver", "smp_boot_minor_ver", "smp_boot_nano_ver",
        "smp_boot_version"}},  // the version record says no processor answered
      {"adapter", 6, "", {}},
  };
  return r;
}

uint16_t group_of(const std::string &kind, uint32_t attr) {
  uint16_t g = 0;
  if (kind == "hvl") rux_hvl_group_of(attr, &g, nullptr);
  else if (kind == "adapter") rux_adapter_group_of(attr, &g, nullptr);
  else rux_vsu_group_of(attr, &g, nullptr);
  return g;
}

using load_groups = host_fixture;

TEST_F(load_groups, EveryGroupAnswersItsValuesOrItsReason) {
  struct field {
    std::string kind, name;
    uint16_t group;
  };
  std::vector<field> fields;
  std::string args;
  for (const field_table *t : {&adapter_table(), &module_table(), &vsu_table()})
    for (size_t i = 0; i < t->count; ++i)
      if (!t->rows[i].internal) {
        fields.push_back({t->kind, t->rows[i].name, group_of(t->kind, t->rows[i].attr)});
        args += std::string(" -F ") + t->kind + "." + t->rows[i].name;
      }
  // The bus figures appear once the monitor's first pass has measured
  // them: wait for it before the one query.
  for (int i = 0; i < 100; i++) {
    const std::string amps =
        rux_test::run_tool(QOR_STATUS_BINARY, "-F adapter.bus_amps /dev/wyc0", rux_test::tool_stderr::discard).out;
    if (!amps.empty() && amps.rfind("Unavailable", 0) != 0) break;
    usleep(100 * 1000);
  }
  const std::string out = rux_test::run_tool(QOR_STATUS_BINARY, args + " /dev/wyc0", rux_test::tool_stderr::discard).out;
  std::map<std::pair<std::string, uint16_t>, const group_row *> by_group;
  for (const group_row &r : rows()) by_group[{r.kind, r.group}] = &r;
  std::set<const group_row *> used;
  size_t at = 0;
  for (const field &f : fields) {
    SCOPED_TRACE(f.kind + "." + f.name + " (group " + std::to_string(f.group) + ")");
    const size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << out;
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (f.kind == "vsu") {
      // Blank media holds no storage unit.
      EXPECT_EQ(line, "Failed to open vsu handle.");
      continue;
    }
    auto it = by_group.find({f.kind, f.group});
    ASSERT_NE(it, by_group.end()) << "no row for this group: " << line;
    const group_row &r = *it->second;
    used.insert(&r);
    if (*r.reason) {
      EXPECT_EQ(line, std::string("Unavailable: ") + r.reason);
    } else if (r.absent.count(f.name)) {
      EXPECT_EQ(line, "Unavailable: " + f.name + " is not available.");
    } else {
      EXPECT_NE(line.rfind("Unavailable", 0), 0u) << line;
      EXPECT_NE(line, "Failed to read field.");
    }
  }
  EXPECT_EQ(at, out.size()) << out.substr(at);
  // Every row speaks of a group the tables reach, and every absent name
  // is one of its fields.
  for (const group_row &r : rows()) {
    EXPECT_TRUE(used.count(&r)) << r.kind << " group " << r.group;
    for (const std::string &name : r.absent) {
      bool found = false;
      for (const field &f : fields) found |= f.kind == r.kind && f.group == r.group && f.name == name;
      EXPECT_TRUE(found) << r.kind << " group " << r.group << ": " << name;
    }
  }
}

// The groups that serve only internal attributes, read through the library
// as the maker's tools read them (the status tool never shows them).
struct internal_row {
  uint16_t group;
  uint32_t attr;
  const char *attribute;
  bool (*has)(rux_handle_t, qor_error_t *);
  const char *reason;  // empty: the value is there
};

#define HAS(name) rux::attr::name, #name, [](rux_handle_t h, qor_error_t *e) { return rux_hvl_has_##name(h, e); }
const internal_row kInternalRows[] = {
    // Blank media: the driver keeps the LEB map and event log it could not
    // load in memory, and answers from them.
    {2, HAS(selected_leb_bad), ""},
    {24, HAS(selected_leb_lwl_retired), ""},
    // The LEB counts of a detached card.
    {5, HAS(good_data_leb_count), ""},
    {12, HAS(selected_leb_erase_count), ""},
    {15, HAS(total_leb_count), ""},
    // The groomer is asked only of an attached card; this one is detached.
    {17, HAS(groomer_enabled), "Device is not in a valid state to handle request."},
    {21, HAS(leb_mapping), ""},
    {22, HAS(selected_leb), ""},
    {23, HAS(lifetime_ext_enabled), ""},
    {25, HAS(nand_device_id), ""},
    {25, HAS(nand_mfr), "nand_mfr is not available."},  // a maker byte outside the table
    // No stored format: the driver's flag query answers -1 (EPERM).
    {35, HAS(nv_data_scan_skipped),
     "The requested operation is not supported on this device. No changes were made to this device."},
};
#undef HAS

TEST_F(load_groups, InternalGroupsAnswerTheirValuesOrTheirReason) {
  ASSERT_EQ(rux_sdk_init(RUX_INTERNAL_CALLER, nullptr), 0u);
  rux_handle_t h = nullptr;
  ASSERT_EQ(rux_hvl_create_by_number(0, &h, nullptr), 0u);
  for (const internal_row &r : kInternalRows) {
    SCOPED_TRACE(std::string(r.attribute) + " (group " + std::to_string(r.group) + ")");
    uint16_t g = 0;
    rux_hvl_group_of(r.attr, &g, nullptr);
    EXPECT_EQ(g, r.group);
    qor_error_t err;
    qor_error_clear(&err);
    const bool has = r.has(h, &err);
    if (*r.reason) {
      EXPECT_FALSE(has);
      EXPECT_STREQ(err.message, r.reason);
    } else {
      EXPECT_TRUE(has) << err.message;
    }
  }
  // A selected LEB past the table: the erase count's own reason.
  qor_error_t err;
  qor_error_clear(&err);
  const uint32_t lebs = rux_hvl_get_total_leb_count(h, &err);
  ASSERT_GT(lebs, 0u);
  ASSERT_EQ(rux_hvl_set_selected_leb(h, lebs, &err), 0u) << err.message;
  qor_error_clear(&err);
  EXPECT_FALSE(rux_hvl_has_selected_leb_erase_count(h, &err));
  EXPECT_STREQ(err.message, "Selected LEB is invalid / out of range.");
  rux_destroy(&h, nullptr);
  rux_sdk_fini();
}

}  // namespace
