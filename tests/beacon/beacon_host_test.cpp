// qor-beacon against the module host: the model card's LED driver shows
// the beacon pattern after -1 and leaves it after -0, and the tool reads
// the state back. The LED driver's selector register is read through the
// card's two-wire hardware engine (command at 0x1000, byte at 0x1004).
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "host_fixture.h"
#include "lib/qor/csr/qor_csr.h"
#include "tool_run.h"

#ifndef QOR_BEACON_BINARY
#define QOR_BEACON_BINARY ""
#endif

namespace {

// Indicator 0 on, the three others blinking: the beacon's selector byte.
constexpr uint32_t kBeaconPattern = 0xFC;

using output = rux_test::tool_result;

output run(const std::string &args) { return rux_test::run_tool(QOR_BEACON_BINARY, args, rux_test::tool_stderr::merge); }

// Register 5 of the LED driver at 0xC4 on the card's board bus.
uint32_t led_selector() {
  csr_t csr;
  if (csr_init_by_name("/dev/wyc0", &csr) != 0) return ~0u;
  uint32_t v = ~0u;
  if (csr_write32(&csr, 0x1000, 0x80000000u | (0xC4u << 16) | (5u << 8)) != 0 || csr_read32(&csr, 0x1004, &v) != 0)
    v = ~0u;
  csr_fini(&csr);
  return v & 0xFF;
}

using beacon_host = host_fixture;

TEST_F(beacon_host, TurnsTheModelLedOnAndOffAndReadsItBack) {
  output o = run("/dev/wyc0");
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "/dev/wyc0 beacon OFF\n");
  EXPECT_NE(led_selector(), kBeaconPattern);

  o = run("-1 /dev/wyc0");
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "/dev/wyc0 beacon ON\n");
  EXPECT_EQ(led_selector(), kBeaconPattern);
  o = run("/dev/wyc0");
  EXPECT_EQ(o.out, "/dev/wyc0 beacon ON\n");

  o = run("-1 -0 /dev/wyc0");
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "/dev/wyc0 beacon OFF\n");
  uint32_t off = led_selector();
  EXPECT_NE(off, kBeaconPattern);
  EXPECT_NE(off, 0xFFu);  // the LED driver answered
  o = run("/dev/wyc0");
  EXPECT_EQ(o.out, "/dev/wyc0 beacon OFF\n");
}

TEST_F(beacon_host, PrintsThePciAddress) {
  output o = run("-p /dev/wyc0");
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "PCI address: 1:0.0\n/dev/wyc0 beacon OFF\n");
}

TEST_F(beacon_host, MissingDeviceExitsThroughTheTable) {
  output o = run("/dev/wyc9");
  EXPECT_EQ(o.code, 3) << o.out;
  EXPECT_EQ(o.out, "Unable to open /dev/wyc9: Device not found.\n");
}

}  // namespace
