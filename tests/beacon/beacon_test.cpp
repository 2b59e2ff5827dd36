// qor-beacon in process against the driver double: the exit codes and
// messages of failed calls (a failed read of the state is reported, never
// shown as OFF), usage errors and the version line.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "card_double.h"
#include "tool_main_fixture.h"
#include "lib/rux/handles/rux_api.h"
#include "tools/beacon/beacon_main.h"

namespace {

using result = rux_test::tool_result;

class beacon : public tool_main_fixture {
 protected:
  beacon() : tool_main_fixture("/usr/bin/qor-beacon", beacon_main) {}
};

TEST_F(beacon, SwitchesAndReportsTheState) {
  result r = run({"-1", "/dev/wyc0"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "/dev/wyc0 beacon ON\n");
  EXPECT_EQ(cards_->drv().dev(0).beacon, 1u);
  r = run({"/dev/wyc0"});
  EXPECT_EQ(r.out, "/dev/wyc0 beacon ON\n");
  r = run({"-1", "-0", "/dev/wyc0"});
  EXPECT_EQ(r.out, "/dev/wyc0 beacon OFF\n");
  EXPECT_EQ(cards_->drv().dev(0).beacon, 0u);
}

TEST_F(beacon, FailedReadIsAFailureNotOff) {
  cards_->drv().dev(0).fail[NORWYN_IOCTL_BEACON] = EIO;
  result r = run({"/dev/wyc0"});
  EXPECT_EQ(r.code, 1) << r.err;  // the table's status of the I/O error
  EXPECT_EQ(r.out.find("beacon"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.rfind("Failed beacon call for /dev/wyc0: ", 0), 0u) << r.err;
  r = run({"-1", "/dev/wyc0"});
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Failed beacon call for /dev/wyc0: ", 0), 0u) << r.err;
}

TEST_F(beacon, OpenFailuresTakeTheTableCode) {
  result r = run({"/dev/wyc7"});
  EXPECT_EQ(r.code, 3);  // "Device not found."
  EXPECT_EQ(r.err, "Unable to open /dev/wyc7: Device not found.\n");
}

TEST_F(beacon, UsageAndVersion) {
  result r = run({});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out.find("usage:"), std::string::npos) << r.out;  // only the legal notice
  EXPECT_NE(r.err.find("usage: qor-beacon <device-node>\n"), std::string::npos) << r.err;
  r = run({"-x", "/dev/wyc0"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out.rfind("Invalid option x\n", 0), 0u) << r.out;
  r = run({"/dev/wyc0", "/dev/wyc1"});
  EXPECT_EQ(r.code, 2);
  r = run({"-v"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "3.2.11.1581 thornwall@c4965ee1f0b2\n");
}

}  // namespace
