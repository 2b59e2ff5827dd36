// The bus checker's configuration requests against the driver double:
// every request names the function it means (domain, bus, device and
// function of its record) while the driver serves the card behind the
// control device, and the values travel in the request's value word.
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <vector>

#include "abi/control/control.h"
#include "lib_fixture.h"
#include "tools/pci-check/pcicheck_port.h"
#include "tools/pci-check/pcicheck_scan.h"

namespace {

struct address {
  uint32_t domain, bus, device, function;
  bool operator==(const address &o) const {
    return domain == o.domain && bus == o.bus && device == o.device && function == o.function;
  }
};

class pci_config_requests : public lib_fixture {
 protected:
  // The address words of every configuration request sent so far.
  std::vector<address> sent() {
    std::vector<address> out;
    for (const fake::call &c : drv().calls())
      if (c.code == NORWYN_IOCTL_PCI_CONFIG_READ || c.code == NORWYN_IOCTL_PCI_CONFIG_WRITE) {
        norwyn_ioctl_reg_t r;
        EXPECT_EQ(c.record.size(), sizeof r);
        memcpy(&r, c.record.data(), sizeof r);
        out.push_back({r.domain, r.bus, r.device, r.function});
      }
    return out;
  }
};

TEST_F(pci_config_requests, ScanReadsNameTheAddressTheCardReported) {
  fake::device &d = drv().add(0);
  d.pci.bus = 0x41;
  d.pci.device = 0x1f;
  d.pci.function = 3;
  d.config[0] = 0x10057a11;
  // The scan finds control devices by their nodes under the root.
  std::filesystem::create_directories(root_ + "/dev");
  rux_test::write_file(root_ + "/dev/wyc0", "");
  rux::pcicheck_table t;
  ASSERT_EQ(rux::pcicheck_scan(&t, stdout), 0);
  ASSERT_EQ(t.records.size(), 2u);
  EXPECT_EQ(t.records[1].vendor_id, 0x7a11);
  EXPECT_EQ(t.records[1].device_id, 0x1005);
  const std::vector<address> a = sent();
  ASSERT_EQ(a.size(), PCIDEV_CONFIG_BYTES / 4);
  for (const address &x : a) EXPECT_TRUE((x == address{0, 0x41, 0x1f, 3}));
}

TEST_F(pci_config_requests, PortAccessesNameTheRecordsFunction) {
  drv().add(0).config[0x68] = 0x00102810;
  pcidev_record rec{};
  snprintf(rec.name, sizeof rec.name, "/dev/wyc0");
  rec.domain = 0x0002;
  rec.bus = 0x05;
  rec.device = 0x00;
  rec.function = 0x1;
  rux::pcicheck_device_port port;
  uint32_t v = 0;
  ASSERT_EQ(port.read(rec, 0x6A, 1, &v), 0);
  EXPECT_EQ(v, 0x0010u);
  ASSERT_EQ(port.write(rec, 0x68, 1, 0x2820), 0);
  EXPECT_EQ(drv().dev(0).config[0x68], 0x00102820u);
  EXPECT_EQ(port.read(rec, 0x68, 3, &v), EINVAL);  // no request for a bad width
  const std::vector<address> a = sent();
  ASSERT_EQ(a.size(), 2u);
  for (const address &x : a) EXPECT_TRUE((x == address{2, 5, 0, 1}));
}

}  // namespace
