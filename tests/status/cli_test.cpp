// qor-status as a program: exit codes and messages without a driver, and
// against the running module host with one and two model cards.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host_fixture.h"
#include "temp_root.h"
#include "tool_run.h"

#ifndef QOR_STATUS_BINARY
#define QOR_STATUS_BINARY ""
#endif

namespace {

using result = rux_test::tool_result;

// Runs qor-status with the arguments under the current root.
result run(const std::string &args) {
  return rux_test::run_tool(QOR_STATUS_BINARY, args, rux_test::tool_stderr::discard);
}

size_t lines(const std::string &s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

class without_driver : public ::testing::Test {
 protected:
  rux_test::temp_root root_{"status-cli-without-driver"};
};

TEST_F(without_driver, ExitCodesAndMessages) {
  struct {
    const char *args;
    int code;
    const char *first_line;
  } cases[] = {
      {"", 3, "qor-status requires the driver to be loaded on this platform.  Exiting.\n"},
      {"/dev/wyc0", 3, "qor-status requires the driver to be loaded on this platform.  Exiting.\n"},
      {"-n", 2, "Invalid option n\n"},
      {"-P 1", 2, "Invalid option P\n"},
      {"--bogus", 2, "Invalid option ?\n"},
      {"-F hvl.serial_number", 2, "You must specify a device when using --field.\n"},
      {"-x", 0, "3.2.11.1581 thornwall@c4965ee1f0b2 6\n"},
      {"-v", 0, "3.2.11.1581 thornwall@c4965ee1f0b2\n"},
      {"-f t", 2, "Norwyn qor-status utility (3.2.11.1581 thornwall@c4965ee1f0b2)\n"},
      {"-c", 3, "qor-status requires the driver to be loaded on this platform.  Exiting.\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.args);
    result r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), c.first_line);
  }
  result listed = run("-l");
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(lines(listed.out), 258u);
}

using with_host = host_fixture;

TEST_F(with_host, FindsTheCardAndAnswersFieldQueries) {
  result r = run("");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.rfind("\nFound 1 Halvoria device in this system\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nwyc0\t"), std::string::npos) << r.out;
  result serial = run("-F hvl.serial_number /dev/wyc0");
  EXPECT_EQ(serial.code, 0);
  EXPECT_GT(serial.out.size(), 1u);
  result fw = run("-F hvl.fw_current_version -F hvl.pci_vendor_id /dev/wyc0");
  EXPECT_EQ(fw.code, 0) << fw.out;
  EXPECT_EQ(lines(fw.out), 2u);
  result internal = run("-F hvl.geom_num_banks /dev/wyc0");
  EXPECT_EQ(internal.code, 1);
  // Several queries exit with the gravest code, not with the codes' OR.
  struct {
    const char *args;
    int code;
  } combined[] = {
      {"-F hvl.no_such_field -F serial_number /dev/wyc0", 2},
      {"-F hvl.serial_number -F hvl.no_such_field /dev/wyc0", 1},
      {"-F hvl.serial_number -F adapter.serial_number /dev/wyc0", 0},
  };
  for (auto &c : combined) EXPECT_EQ(run(c.args).code, c.code) << c.args;
  EXPECT_EQ(run("-c").out, "1\n");
}

// Every field qor-status can report reads only registers the model card
// answers: the host's stop report counts no unmodelled read.
TEST_F(with_host, EveryFieldReadsOnlyModelledRegisters) {
  std::string fields;
  result listed = run("-l");
  ASSERT_EQ(listed.code, 0);
  for (size_t at = 0; at < listed.out.size();) {
    size_t end = listed.out.find('\n', at);
    std::string line = listed.out.substr(at, end - at);
    at = end == std::string::npos ? listed.out.size() : end + 1;
    std::string name = line.substr(0, line.find(' '));
    if (name.find('.') != std::string::npos) fields += " -F " + name;
  }
  result all = run(fields + " /dev/wyc0");
  EXPECT_EQ(lines(all.out), 258u);
  EXPECT_EQ(run("").code, 0);
  ASSERT_EQ(stop(), 0) << module_host().log();
  EXPECT_NE(module_host().log().find("card 0: 0 unmodelled register reads\n"), std::string::npos)
      << module_host().log();
}

TEST_F(with_host, TwoCardsAreFoundAndGrouped) {
  ASSERT_TRUE(restart({"--card", path("/cards/0"), "--card", path("/cards/1")})) << module_host().log();
  ASSERT_EQ(access(path("/dev/wyc1").c_str(), F_OK), 0) << "no control device for the second card\n" << module_host().log();
  result r = run("");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("\nFound 2 Halvoria devices in this system\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nwyc1\t"), std::string::npos) << r.out;
  EXPECT_EQ(run("-c").out, "2\n");
  EXPECT_EQ(run("-F hvl.ctrl_dev_path /dev/wyc1").out, "/dev/wyc1\n");
}

// The board identity comes from each card's identity PROM: the product name
// and serial number of its profile, and every module listed under the
// adapter whose serial number it carries.
TEST_F(with_host, ReadsEachCardsIdentityAndGroupsItUnderItsAdapter) {
  rux_test::write_file(path("/cards/1/profile"), "serial = 5550017\nidentity.product = Second Test Board\n");
  ASSERT_TRUE(restart({"--card", path("/cards/0"), "--card", path("/cards/1")})) << module_host().log();
  ASSERT_EQ(access(path("/dev/wyc1").c_str(), F_OK), 0) << "no control device for the second card\n" << module_host().log();
  struct {
    const char *dev;
    const char *product;
    const char *serial;
  } cards[] = {
      {"/dev/wyc0", "Brellan Model Card", "1000001"},
      {"/dev/wyc1", "Second Test Board", "5550017"},
  };
  std::string listing = run("").out;
  for (auto &c : cards) {
    SCOPED_TRACE(c.dev);
    const std::string dev = c.dev;
    EXPECT_EQ(run("-F hvl.product_name " + dev).out, std::string(c.product) + "\n");
    EXPECT_EQ(run("-F adapter.product_name " + dev).out, std::string(c.product) + "\n");
    EXPECT_EQ(run("-F adapter.serial_number " + dev).out, std::string(c.serial) + "\n");
    EXPECT_EQ(run("-F hvl.serial_number " + dev).out, std::string(c.serial) + "\n");
    // The adapter's identity line, then its module list naming the module
    // by its device name.
    const std::string name = dev.substr(dev.rfind('/') + 1);
    std::string group = std::string("\t") + c.product + ", SN:" + c.serial +
                        ", QOR SN:model\n\tPCIe Power limit threshold: Disabled\n\tConnected Halvoria modules:\n\t  " +
                        name + ":\tSN:" + c.serial + "\n\n" + name + "\t";
    EXPECT_NE(listing.find(group), std::string::npos) << listing;
  }
}

// The report of two model cards (the first with the default profile), in the
// minimal mode the cards come up in: no option, -a and -e against golden
// files (RUX_UPDATE_GOLDEN=1 rewrites them); two runs print the same.
TEST_F(with_host, MinimalModeReportsMatchTheirGoldenFiles) {
  rux_test::write_file(path("/cards/1/profile"), "serial = 5550017\nidentity.product = Second Test Board\n");
  ASSERT_TRUE(restart({"--card", path("/cards/0"), "--card", path("/cards/1")})) << module_host().log();
  struct {
    const char *args, *golden;
  } cases[] = {{"", "host_minimal"}, {"-a", "host_minimal_all"}, {"-e", "host_minimal_err_warn"}};
  const bool update = getenv("RUX_UPDATE_GOLDEN") != nullptr;
  for (auto &c : cases) {
    SCOPED_TRACE(c.args);
    result r = run(c.args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(run(c.args).out, r.out);
    const std::string file = std::string(STATUS_GOLDEN_DIR) + "/" + c.golden + ".txt";
    if (update) std::ofstream(file) << r.out;
    std::ifstream in(file);
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(r.out, want.str());
  }
}

}  // namespace
