// Discovery of qor-status against in-process model cards: grouping under
// adapters by serial number, board-kind counts, unidentified adapters,
// single-field queries and release of the tree.
#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "card_double.h"
#include "lib/rux/handles/rux_sdk.h"
#include "tools/status/status_fields.h"
#include "tools/status/status_main.h"
#include "tools/status/status_tree.h"
#include "status_fixture.h"

namespace {

using namespace rux_status;

// Drives the discovery and query functions of the status tool in process, over three model cards
// whose adapter serial numbers put cards 0 and 2 on BOARD-A and card 1 on BOARD-B. The tests
// change cards or inject driver failures first, then either build a system record with
// collect_system, inspect it and hand it to release_system, or capture the text and exit code of a
// single-field query. The base fixture's TearDown then checks that no control device stayed open,
// so a handle leaked by a skipped module or a failed query shows up there.
class tree : public status_cards {
 protected:
  tree() : status_cards(3) {}
  void SetUp() override {
    status_cards::SetUp();
    card::fill_default_card(*cards_, 0, "SN0001", "BOARD-A");
    card::fill_default_card(*cards_, 1, "SN0002", "BOARD-B");
    card::fill_default_card(*cards_, 2, "SN0003", "BOARD-A");
  }
  // The position of a name in module_table() is also the index into the record's fields, so both
  // must keep one order. The result is null for a field that was not collected, and it belongs to
  // the tree: read it before release_system.
  const char *field(const module_record *m, const char *name) {
    return m->fields[find_field(module_table(), name)].text;
  }
  // The printed text is the result and the exit code goes out through code, which must not be null
  // because the lambda stores into it unconditionally.
  std::string query(const char *spec, const char *device, int *code) {
    return status_test::capture([&](FILE *f) { *code = query_field(f, false, spec, true, device); });
  }
};

// Adapters stand in the order their first module is met: card 0 opens BOARD-A, card 1 opens
// BOARD-B, and card 2 joins the record at index 0 instead of adding a third.
TEST_F(tree, ModulesOfOneBoardShareItsAdapterRecord) {
  system_record *sys = nullptr;
  ASSERT_TRUE(collect_system(nullptr, &sys, false, false, true));
  ASSERT_EQ(sys->module_count, 3u);
  ASSERT_EQ(sys->adapter_count, 2u);
  EXPECT_STREQ(sys->adapters[0]->identity, "BOARD-A");
  ASSERT_EQ(sys->adapters[0]->module_count, 2u);
  EXPECT_STREQ(field(sys->adapters[0]->modules[0], "serial_number"), "SN0001");
  EXPECT_STREQ(field(sys->adapters[0]->modules[1], "serial_number"), "SN0003");
  EXPECT_STREQ(sys->adapters[1]->identity, "BOARD-B");
  EXPECT_EQ(sys->pellix, 2u);  // board kind 2, counted once per adapter
  EXPECT_EQ(sys->unknown + sys->ormand + sys->brellan_duo + sys->other_kind, 0u);
  // Internal fields are never collected; unavailable ones stay empty.
  EXPECT_EQ(field(sys->adapters[0]->modules[0], "dual_plane_enabled"), nullptr);
  EXPECT_STREQ(sys->adapters[0]->fields[find_field(adapter_table(), "num_expected_hvl")].text, "2");
  release_system(sys, true);
}

// Without its PROM card 2 can no longer join BOARD-A, so three adapters of one module each remain.
// The identity is then an empty string, not null, while the first field's text stays null even
// though unavailable details are asked for.
TEST_F(tree, AnAdapterWithoutSerialNumberIsAModuleOfItsOwn) {
  // Card 2's identity PROM does not answer: its adapter has no serial number.
  cards_->card(2).images.clear();
  system_record *sys = nullptr;
  ASSERT_TRUE(collect_system(nullptr, &sys, true, true, true));
  ASSERT_EQ(sys->adapter_count, 3u);
  EXPECT_TRUE(sys->adapters[2]->unidentified);
  EXPECT_EQ(sys->adapters[2]->module_count, 1u);
  EXPECT_STREQ(sys->adapters[2]->identity, "");
  EXPECT_EQ(sys->adapters[2]->fields[0].text, nullptr);
  // With unavailable details, a field the card cannot give says why.
  const char *progress = field(sys->adapters[0]->modules[0], "client_progress_pct");
  ASSERT_NE(progress, nullptr);
  EXPECT_STREQ(progress, "Unavailable: client_progress_pct is not available.");
  release_system(sys, true);
}

// Modules that do not open are left out of the tree, the last one of the
// iteration too, and the modules after a skipped one are still found.
TEST_F(tree, ModulesThatDoNotOpenAreSkippedAndReleased) {
  // Failing the first and the last card leaves card 1 as the only survivor, so BOARD-B must move
  // up to index 0 with no empty adapter record before it.
  cards_->drv().dev(0).open_errno = EIO;
  cards_->drv().dev(2).open_errno = EIO;
  system_record *sys = nullptr;
  ASSERT_TRUE(collect_system(nullptr, &sys, false, false, true));
  EXPECT_EQ(sys->module_count, 1u);
  ASSERT_EQ(sys->adapter_count, 1u);
  EXPECT_STREQ(sys->adapters[0]->identity, "BOARD-B");
  release_system(sys, true);
}

TEST_F(tree, NamedModuleAndItsFailures) {
  system_record *sys = nullptr;
  ASSERT_TRUE(collect_system("/dev/wyc1", &sys, false, false, true));
  EXPECT_EQ(sys->module_count, 1u);
  EXPECT_STREQ(sys->adapters[0]->identity, "BOARD-B");
  release_system(sys, true);
  // Capturing starts after the successful call, so the comparison holds the failure's output
  // alone. This message goes to standard output, unlike query_field's, which goes to the stream it
  // is given.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(collect_system("/dev/wyc7", &sys, false, false, true));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error: could not open device '/dev/wyc7'.  Check that device exists.\n");
  // A failed collection leaves the pointer null, so the caller has nothing to release.
  EXPECT_EQ(sys, nullptr);
}

// Exit codes tell the failures apart: 1 for a well-formed name that cannot be queried, 2 for a
// name without a kind before the dot, 3 for a device that does not open. A field that is merely
// unavailable, or a card without storage units, still ends with 0.
TEST_F(tree, FieldQueries) {
  struct {
    const char *spec;
    int code;
    std::string out;
  } cases[] = {
      {"hvl.serial_number", 0, "SN0003\n"},
      {"hvl.fw_current_version", 0, "7.1.13\n"},
      {"hvl.temp_internal_deg_c", 0, "44.79\n"},
      {"adapter.serial_number", 0, "BOARD-A\n"},
      {"adapter.bus_volts", 0, "12.00\n"},
      {"hvl.groomer_state", 1, "Invalid field: hvl.groomer_state\n"},
      {"adapter.part_number_ea", 1, "Invalid field: adapter.part_number_ea\n"},
      {"hvl.no_such_field", 1, "Invalid field: hvl.no_such_field\n"},
      {"disk.size", 1, "Invalid field: disk.size\n"},
      {"serial_number", 2, "Invalid field format.  Use --list-fields to see valid fields.\n"},
      {".serial_number", 2, "Invalid field format.  Use --list-fields to see valid fields.\n"},
      {"vsu.size_bytes", 0, "Failed to open vsu handle.\n"},  // a detached card has no units
      {"hvl.current_info", 0, "Unactivated firmware available - reboot required to activate.\n"},
      // Fields whose names the catalogue also gives to operation or
      // storage-unit parameters read the device's own attribute.
      {"hvl.sector_size_bytes", 0, "512\n"},
      {"hvl.atomic_writes_available", 0, "0\n"},
      {"hvl.persistent_uid", 0, "SN0003\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.spec);
    // No query answers -1, so a code left over from the previous case cannot pass.
    int code = -1;
    EXPECT_EQ(query(c.spec, "/dev/wyc2", &code), c.out);
    EXPECT_EQ(code, c.code);
  }
  int code = -1;
  EXPECT_EQ(query("hvl.serial_number", "/dev/wyc9", &code), "Failed to open device with driver loaded: /dev/wyc9\n");
  EXPECT_EQ(code, 3);
  // Unavailable fields read with their reason.
  cards_->drv().dev(2).fail[NORWYN_IOCTL_GET_SENSORS] = EIO;
  std::string out = query("hvl.temp_internal_deg_c", "/dev/wyc2", &code);
  EXPECT_EQ(out.rfind("Unavailable: ", 0), 0u) << out;
  EXPECT_EQ(code, 0);
}

TEST_F(tree, TwoStorageUnitsAnswerTwoLinesAndCountingCountsModules) {
  norwyn_ioctl_state_t st = {};
  // State 6 is attached; a detached card would answer with the missing-handle line seen in
  // FieldQueries.
  st.client_state = 6;
  cards_->answer(0, NORWYN_IOCTL_GET_STATE, st);
  norwyn_ioctl_vsu_info_t info = {};
  // The driver's type 2 prints as "cache device" below, whereas the coded field vsu_type has that
  // text at 1: the two numberings differ.
  info.type = 2;
  // Ten sectors of 512 bytes give the 5120 expected below. One answer serves both unit ids, hence
  // the identical lines.
  info.logical_length = 10;
  info.sector_size = 512;
  cards_->answer(0, NORWYN_IOCTL_VSU_GET_INFO, info);
  cards_->card(0).vsu_ids = {1, 2};
  int code = -1;
  EXPECT_EQ(query("vsu.size_bytes", "/dev/wyc0", &code), "5120\n5120\n");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(query("vsu.vsu_type", "/dev/wyc0", &code), "cache device\ncache device\n");
  EXPECT_EQ(query("vsu.sector_size_bytes", "/dev/wyc0", &code), "512\n512\n");
  std::string uid = query("vsu.persistent_uid", "/dev/wyc0", &code);
  EXPECT_EQ(uid.find("Unavailable"), std::string::npos) << uid;
  // Two lines, each of 36 characters, the length of a UUID in text form, and a newline.
  EXPECT_EQ(uid.size(), 2 * 37u) << uid;
  // Three modules, neither the two adapters nor the two units of card 0.
  EXPECT_EQ(count_boards(true), 3u);
  system_record *sys = nullptr;
  ASSERT_TRUE(collect_system("/dev/wyc0", &sys, false, false, true));
  ASSERT_EQ(sys->adapters[0]->modules[0]->vsu_count, 2u);
  release_system(sys, true);
}

TEST(status_fields, TablesListTwoHundredFiftyEightQueryableFields) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  list_fields(f, false);
  // Closing comes before reading: open_memstream settles buf and len only on a flush or close.
  fclose(f);
  std::string s(buf, len);
  free(buf);
  size_t lines = 0, adapter = 0, hvl = 0, vsu = 0;
  for (size_t p = 0; p < s.size(); p = s.find('\n', p) + 1) {
    ++lines;
    adapter += s.compare(p, 8, "adapter.") == 0;
    hvl += s.compare(p, 4, "hvl.") == 0;
    vsu += s.compare(p, 4, "vsu.") == 0;
  }
  // The three kinds add up to the total, 50 + 196 + 12 = 258, so no line carries another prefix.
  // Adding a queryable field means raising its kind's count and this one.
  EXPECT_EQ(lines, 258u);
  EXPECT_EQ(adapter, 50u);
  EXPECT_EQ(hvl, 196u);
  EXPECT_EQ(vsu, 12u);
  EXPECT_EQ(s.rfind("adapter.board_kind\n", 0), 0u);
}

}  // namespace
