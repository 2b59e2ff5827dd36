// Value texts of the coded status fields: defaults, closed tables past their
// end, two-valued fields, message lists and the 32-bit cut of the value.
#include <gtest/gtest.h>

#include <string>

#include "tools/status/status_fields.h"
#include "tools/status/status_value_texts.h"

namespace {

using namespace rux_status;

// Checks how numeric codes turn into display text: each test looks up a field's table by name and
// compares the text made for a value. One covers single-choice fields and their fallbacks, one the
// bit masks that join several messages, and one walks the field tables to see that the coded
// fields, and no others, have a value table. A missing table is reported here without ending the
// test, and the placeholder returned keeps the null pointer from being used.
std::string text(const char *field, uint64_t value) {
  const value_table *t = find_value_table(field);
  EXPECT_NE(t, nullptr) << field;
  return t ? value_table_text(*t, value) : "<no table>";
}

// The texts of bits 1 and 2 of current_errors, so the value 6 yields both and 4 only the second.
const std::string kErr1 = "The bandwidth of the PCI slot is incompatible with the Halvoria.";
const std::string kErr2 = "The Halvoria has reduced its write performance.";

// Values past a table's end fall back by field: board_kind 16 takes a default text, while oem 9
// prints its number. Only the low 32 bits count, so 2 with bit 32 set reads as 2, "Attached".
TEST(value_texts, EnumerationsDefaultsAndClosedTables) {
  struct {
    const char *field;
    uint64_t value;
    std::string want;
  } cases[] = {
      {"board_kind", 15, "Tirzan Mezz"},
      {"board_kind", 16, "Single Adapter"},
      {"board_kind", 0xffffffffu, "Single Adapter"},
      {"hvl_state", 5, "Minimal Mode"},
      {"hvl_state", 8, "Detached"},
      {"hvl_state", 2 | (1ull << 32), "Attached"},
      {"fw_current_release_status", 0, "Public"},
      {"fw_current_release_status", 1, "Internal"},
      {"fw_current_release_status", 2, "Public"},
      {"write_reg_total_level", 0, "Inactive"},
      {"write_reg_power_level", 1, "Active"},
      {"vsu_state", 1, "Online"},
      {"vsu_state", 7, "Offline"},
      {"vsu_type", 1, "cache device"},
      {"vsu_type", 2, "block device"},
      {"oem", 8, "Tirzan"},
      {"oem", 9, "Unknown (9)"},
      {"write_throttling_reason", 8, "Halvoria exceeds the PCIe power specification"},
      {"write_throttling_reason", 10, "Unknown (10)"},
      {"pcie_link_speed_gtps", 2, "8.0"},
      {"pcie_link_speed_gtps", 3, "Unknown (3)"},
      {"reserve_status", 1, "WARNING: Nearing reserve space wear-out"},
      {"write_throttling_state", 4294967295u, "Unknown (4294967295)"},
      {"eb_index_type", 3 | (1ull << 40), "Unknown (3)"},
  };
  for (const auto &c : cases) EXPECT_EQ(text(c.field, c.value), c.want) << c.field << " " << c.value;
}

TEST(value_texts, MessageListsJoinSetBitsInOrder) {
  EXPECT_EQ(text("current_errors", 0), "");
  EXPECT_EQ(text("current_errors", 6), kErr1 + " | " + kErr2);
  // Bit 10 has no text, so it leaves neither a placeholder nor a stray separator.
  EXPECT_EQ(text("current_errors", 1u << 10), "");
  EXPECT_EQ(text("current_errors", (1ull << 33) | 4), kErr2);
  EXPECT_EQ(text("nand_module_mask", 7), "NM 0 | NM 1 | NM 2");
  EXPECT_EQ(text("nand_module_mask", 4), "NM 2");
  EXPECT_EQ(text("hvl_capabilities", 0), "");
  EXPECT_EQ(text("hvl_capabilities", 1), "Update Firmware");
  EXPECT_EQ(text("current_warnings", 1u << 5), text("current_info", 1));
  EXPECT_EQ(text("minimal_mode_reason", 1u << 13), "General channel initialization failure");
  // Every listed bit contributes its text; unlisted high bits add nothing.
  const std::string all = text("current_warnings", 0xffffffffu);
  size_t joins = 0;
  for (size_t at = all.find(" | "); at != std::string::npos; at = all.find(" | ", at + 1)) ++joins;
  // Twelve separators mean thirteen texts; a new warning text raises this by one.
  EXPECT_EQ(joins, 12u);
}

// The lookup takes the bare name without its kind, so a name shared by two kinds must be coded in
// both or in neither.
TEST(value_texts, EveryCodedFieldOfEveryKindHasATable) {
  for (const field_table *t : {&module_table(), &adapter_table(), &vsu_table()})
    for (size_t i = 0; i < t->count; ++i) {
      const field_row &r = t->rows[i];
      if (r.form == field_form::NAME || r.form == field_form::MESSAGES)
        EXPECT_NE(find_value_table(r.name), nullptr) << t->kind << "." << r.name;
      else
        EXPECT_EQ(find_value_table(r.name), nullptr) << t->kind << "." << r.name;
    }
}

}  // namespace
