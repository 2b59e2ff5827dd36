// qor-pci-check against the module host and its model card: errors the
// test latches in the card's configuration space are reported and cleared
// there, -n leaves the card untouched, the link actions and corrective
// writes show in the model, and a failed scan is a failure.
#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include "host_fixture.h"
#include "lib/qor/csr/qor_csr.h"
#include "lib/qor/uwyc_control.h"
#include "tool_run.h"

#ifndef QOR_PCI_CHECK_BINARY
#define QOR_PCI_CHECK_BINARY ""
#endif

namespace {

constexpr uint32_t kCap = 0x60, kAer = 0x100;

using output = rux_test::tool_result;

class pci_check_host : public host_fixture {
 protected:
  output run(const std::string &args) { return rux_test::run_tool(QOR_PCI_CHECK_BINARY, args); }
  // Latches errors in card 0, as the hardware would on detecting them.
  void inject(const std::string &lines) { rux_test::write_file(path("/cards/0/pcie-inject"), lines); }
  // The model's published link state: key -> value.
  std::map<std::string, std::string> state() {
    std::istringstream in(rux_test::read_file(path("/cards/0/pcie-state")));
    std::map<std::string, std::string> m;
    std::string k, eq, v;
    while (in >> k >> eq >> v) m[k] = v;
    return m;
  }
  // A configuration register of card 0, read through its control device.
  uint32_t config(uint32_t offset, uint32_t width_code) {
    uwyc_control_device *dev = uwyc_open_control_device("/dev/wyc0", nullptr);
    EXPECT_NE(dev, nullptr);
    if (dev == nullptr) return ~0u;
    uint32_t v = ~0u;
    EXPECT_EQ(uwyc_pci_config_read(offset, width_code, dev->fd, &v), 0);
    uwyc_close_control_device(dev, nullptr);
    return v;
  }
};

bool has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

TEST_F(pci_check_host, InjectedErrorsAreReportedAndClearedInTheModel) {
  output clean = run("");
  EXPECT_EQ(clean.code, 0) << clean.out << clean.err;
  EXPECT_TRUE(has(clean.out, "Root Bridge PCIe 4000 MB/sec needed max\n")) << clean.out;
  EXPECT_TRUE(has(clean.out, "      Brellan 0000:01:00.0 (1005) Firmware 109400\n")) << clean.out;

  inject("device_status 0x9\naer_correctable 0x1\n");
  output o = run("");
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_TRUE(has(o.out, "  * Correctable Error(s): Detected\n")) << o.out;
  EXPECT_TRUE(has(o.out, "  * Unsupported Request(s): Detected\n")) << o.out;
  EXPECT_TRUE(has(o.out, "    Clearing Errors\n")) << o.out;
  EXPECT_FALSE(has(o.out, "not cleared")) << o.out;
  EXPECT_TRUE(has(o.out, "    clearing corr_err_status_reg (0x1)\n")) << o.out;
  EXPECT_EQ(config(kCap + 0x0A, 1) & 0xF, 0u);
  EXPECT_EQ(config(kAer + 0x10, 2), 0u);
  EXPECT_EQ(run("").code, 0);

  inject("device_status 0x2\n");
  o = run("");
  EXPECT_EQ(o.code, 2) << o.out;
  EXPECT_TRUE(has(o.out, "  * Non-Fatal Error(s): Detected\n")) << o.out;
}

TEST_F(pci_check_host, NoWriteLeavesTheCardUntouched) {
  inject("device_status 0x4\naer_uncorrectable 0x10\n");
  ASSERT_EQ(config(kCap + 0x0A, 1) & 0xF, 0x4u);  // the read latches the event
  std::string writes = state()["config_writes"];
  uint32_t control = config(kCap + 0x08, 1);
  output o = run("-n -e -o -r -d 1");
  EXPECT_EQ(o.code, 2) << o.out << o.err;
  EXPECT_TRUE(has(o.out, "    Errors 0x4 not cleared\n")) << o.out;
  EXPECT_EQ(state()["config_writes"], writes);
  EXPECT_EQ(state()["link"], "up");
  EXPECT_EQ(config(kCap + 0x0A, 1) & 0xF, 0x4u);
  EXPECT_EQ(config(kAer + 0x04, 2), 0x10u);
  EXPECT_EQ(config(kCap + 0x08, 1), control);

  o = run("");
  EXPECT_EQ(o.code, 2) << o.out;
  EXPECT_EQ(config(kCap + 0x0A, 1) & 0xF, 0u);
  EXPECT_EQ(config(kAer + 0x04, 2), 0u);
}

TEST_F(pci_check_host, LinkActionsAndCorrectiveWritesShowInTheModel) {
  output o = run("-d 1");
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_TRUE(has(o.out, "    Disabling link\n")) << o.out;
  EXPECT_EQ(state()["link"], "disabled");
  EXPECT_EQ(config(kCap + 0x12, 1), 0u);  // no speed, no width
  EXPECT_EQ(config(kCap + 0x10, 1) & 0x10, 0x10u);

  EXPECT_EQ(state()["retrains"], "0");
  o = run("-r -d 0");
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(state()["link"], "up");
  EXPECT_EQ(state()["retrains"], "1");
  EXPECT_EQ(config(kCap + 0x12, 1), 0x82u);  // 5 GT/s, 8 lanes
  EXPECT_EQ(config(kCap + 0x10, 1) & 0x30, 0u);  // retrain reads back 0

  o = run("-e -O 3");
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_TRUE(has(o.out, "    Changing max read request size from 512 to 1024\n")) << o.out;
  EXPECT_EQ(config(kCap + 0x08, 1), 0x381Fu);
}

TEST_F(pci_check_host, FailedScanIsAFailure) {
  // A control device node that does not answer the handshake.
  rux_test::write_file(path("/dev/wyc1"), "");
  output o = run("");
  EXPECT_EQ(o.code, 2) << o.out << o.err;
  EXPECT_TRUE(has(o.out, "Error (19) getting pci information\n")) << o.out;
  EXPECT_FALSE(has(o.out, "Brellan")) << o.out;
}

TEST_F(pci_check_host, UsageErrors) {
  output o = run("extra");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out.find("usage:"), std::string::npos);
  EXPECT_TRUE(has(o.err, "usage: qor-pci-check -[hvfrnyod]\n")) << o.err;
  // Arguments that are not numbers are refused, not read as 0 (link up,
  // 128-byte read requests), and nothing is written.
  std::string writes = state()["config_writes"];
  for (const char *bad : {"-d x", "-d 1x", "-O big", "-O ''"}) {
    o = run(bad);
    EXPECT_EQ(o.code, 1) << bad;
    EXPECT_TRUE(has(o.err, "usage: qor-pci-check")) << bad;
  }
  EXPECT_EQ(state()["config_writes"], writes);
  o = run("-h");
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(has(o.out, "usage: qor-pci-check -[hvfrnyod]\n")) << o.out;
}

}  // namespace
