// The microcontroller versions qor-status shows, read by the driver from the
// information records of the board link's nodes: a card with a power
// management processor whose controller board node (next to the card) and
// adapter node (above it) report known application and boot versions. The
// report's version lines match their golden file (RUX_UPDATE_GOLDEN=1
// rewrites it) and the single fields read the same versions, each node's
// bytes in its own slot.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "host_fixture.h"
#include "tool_run.h"

#ifndef QOR_STATUS_BINARY
#define QOR_STATUS_BINARY ""
#endif

namespace {

rux_test::tool_result run(const std::string &args) {
  return rux_test::run_tool(QOR_STATUS_BINARY, args, rux_test::tool_stderr::discard);
}

// The lines of a report that carry the microcontroller versions.
std::string version_lines(const std::string &report) {
  std::istringstream in(report);
  std::string line, out;
  while (std::getline(in, line))
    if (line.find("SMP(AVR)") != std::string::npos) out += line + "\n";
  return out;
}

using smp_versions = host_fixture;

TEST_F(smp_versions, LinkNodeVersionsShowInTheReportAndTheFields) {
  rux_test::write_file(path("/cards/0/profile"),
                       "board.pmp = 1\npmp.address = 1 1\npmp.port = 1\n"
                       "mcu.ctrl_app_version = 1.4.2.9\nmcu.ctrl_boot_version = 2.0.1.3\n"
                       "mcu.adapter_app_version = 1.5.0.2\nmcu.adapter_boot_version = 2.1.0.17\n");
  ASSERT_TRUE(restart({"--card", path("/cards/0")})) << module_host().log();
  struct {
    const char *field, *value;
  } fields[] = {
      {"hvl.smp_app_version", "1.4.2.9"},       {"hvl.smp_boot_version", "2.0.1.3"},
      {"adapter.smp_app_version", "1.5.0.2"},   {"adapter.smp_boot_version", "2.1.0.17"},
  };
  for (auto &f : fields) {
    SCOPED_TRACE(f.field);
    rux_test::tool_result r = run(std::string("-F ") + f.field + " /dev/wyc0");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, std::string(f.value) + "\n");
  }
  rux_test::tool_result r = run("-a");
  EXPECT_EQ(r.code, 0);
  const std::string got = version_lines(r.out);
  const std::string file = std::string(STATUS_GOLDEN_DIR) + "/host_smp_versions.txt";
  if (getenv("RUX_UPDATE_GOLDEN") != nullptr) std::ofstream(file) << got;
  std::ifstream in(file);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << r.out;
}

}  // namespace
