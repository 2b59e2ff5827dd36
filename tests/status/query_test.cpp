// Field listing and single-field queries against in-process model cards:
// the listing is exactly the reportable fields of the tables, every listed
// field answers, and each way a query can end gives its exit code.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "card_double.h"
#include "lib/rux/handles/rux_sdk.h"
#include "tools/status/status_fields.h"
#include "tools/status/status_main.h"
#include "status_fixture.h"

namespace {

using namespace rux_status;

using status_test::capture;

// Runs single-field queries in process on two model cards; card 0 has the serial SN0001 and the
// board BOARD-A that the expected answers name.
class query : public status_cards {
 protected:
  query() : status_cards(2) {}
  void SetUp() override {
    status_cards::SetUp();
    card::fill_default_card(*cards_, 0, "SN0001", "BOARD-A");
    card::fill_default_card(*cards_, 1, "SN0002");
    cards_->card(1).images.clear();  // its adapter has no identity
  }
  // Hands back the text the query printed, while its exit code goes out through `code`, set inside
  // the callback that writes to the captured stream.
  std::string ask(const std::string &spec, const char *device, int *code) {
    return capture([&](FILE *f) { *code = query_field(f, false, spec.c_str(), true, device); });
  }
};

TEST_F(query, ListingHoldsEveryReportableFieldAndEachAnswers) {
  // The expected listing is built in adapter, module, vsu order with internal rows skipped, so a
  // change in table order or a leaked internal field fails the exact comparison.
  std::string want;
  for (const field_table *t : {&adapter_table(), &module_table(), &vsu_table()})
    for (size_t i = 0; i < t->count; ++i)
      if (!t->rows[i].internal) want += std::string(t->kind) + "." + t->rows[i].name + "\n";
  const std::string listed = capture([](FILE *f) { list_fields(f, false); });
  EXPECT_EQ(listed, want);
  for (size_t at = 0; at < listed.size();) {
    const size_t end = listed.find('\n', at);
    const std::string spec = listed.substr(at, end - at);
    at = end + 1;
    // No expected ending uses -1, so a code that was never set cannot pass for success.
    int code = -1;
    const std::string out = ask(spec, "/dev/wyc0", &code);
    EXPECT_EQ(code, 0) << spec << ": " << out;
    // The first newline must also be the last character: "SN0001\n" has it at 6 with size 7, while
    // a two-line answer fails.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << spec << ": " << out;
    EXPECT_NE(out, "Failed to read field.\n") << spec;
  }
}

// Code 0 is an answer, 1 a well-formed kind.name that cannot be queried, 2 a text with no dot or
// nothing before it, and 3 a device that does not open. An internal field such as
// adapter.part_number_ea gets the same message as an unknown name.
TEST_F(query, EachEndingHasItsExitCode) {
  struct {
    const char *spec, *device;
    int code;
    const char *out;  // null: any one line
  } cases[] = {
      {"hvl.serial_number", "/dev/wyc0", 0, "SN0001\n"},
      {"adapter.serial_number", "/dev/wyc0", 0, "BOARD-A\n"},
      {"vsu.device_name", "/dev/wyc0", 0, nullptr},
      {"hvl.no_such_field", "/dev/wyc0", 1, "Invalid field: hvl.no_such_field\n"},
      {"hvl.geom_num_banks", "/dev/wyc0", 1, "Invalid field: hvl.geom_num_banks\n"},
      {"adapter.part_number_ea", "/dev/wyc0", 1, "Invalid field: adapter.part_number_ea\n"},
      {"bogus.serial_number", "/dev/wyc0", 1, "Invalid field: bogus.serial_number\n"},
      // Host and cluster fields are reported, never queried.
      {"host.driver_loaded", "/dev/wyc0", 1, "Invalid field: host.driver_loaded\n"},
      {"cluster.cluster_name", "/dev/wyc0", 1, "Invalid field: cluster.cluster_name\n"},
      {"serial_number", "/dev/wyc0", 2, "Invalid field format.  Use --list-fields to see valid fields.\n"},
      {".serial_number", "/dev/wyc0", 2, "Invalid field format.  Use --list-fields to see valid fields.\n"},
      {"hvl.serial_number", "/dev/wyc9", 3, "Failed to open device with driver loaded: /dev/wyc9\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.spec);
    int code = -1;
    const std::string out = ask(c.spec, c.device, &code);
    EXPECT_EQ(code, c.code);
    if (c.out) EXPECT_EQ(out, c.out);
    else EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  }
}

}  // namespace
