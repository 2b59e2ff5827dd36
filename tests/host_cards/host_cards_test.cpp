// The module host with model cards, as a real process: its control
// devices per card and pipeline, the handshake, the PCI and firmware
// identity, register and configuration space access within bounds, the
// device lock between two processes, the information tree, and a failed
// start that exits non-zero with the driver's message.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "abi/control/control.h"
#include "lib/qor/uwyc_control.h"
#include "platform/client/wire_client.h"
#include "host_process.h"
#include "temp_root.h"

namespace {

using rux_test::read_file;

bool contains(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

// The module host under its own root; the card 0 profile, when given, is
// written before the host starts.
class Host {
 public:
  explicit Host(const std::vector<std::string> &args, const std::vector<std::string> &profile0 = {}) {
    if (!profile0.empty()) {
      std::string text;
      for (const std::string &l : profile0) text += l + "\n";
      rux_test::write_file(root_.path("/cards/0/profile"), text);
    }
    std::vector<std::string> argv;
    for (const std::string &a : args) argv.push_back(a.rfind("@root", 0) == 0 ? root_.dir() + a.substr(5) : a);
    host_.start(rux_test::host_binary(), root_.dir(), argv);
  }
  // Waits until the host is ready (false when it ended first).
  bool ready() { return host_.wait_ready(); }
  // Stops the host (SIGTERM) and answers its exit code.
  int stop() { return host_.stop(); }
  // Waits for the host to end by itself.
  int wait() { return host_.wait_exit(); }
  bool running() { return host_.running(); }
  std::string err() const { return host_.log(); }
  std::string path(const std::string &rel) const { return root_.path(rel); }

 private:
  rux_test::temp_root root_{"host-cards"};
  rux_test::host_process host_;
};

norwyn_ioctl_reg_t reg(uint32_t offset, uint32_t width, uint64_t value = 0) {
  norwyn_ioctl_reg_t r;
  memset(&r, 0, sizeof r);
  r.offset = offset;
  r.width = width;
  r.status = 1;
  r.owner = uint32_t(getpid());
  r.value = value;
  return r;
}

TEST(HostCards, DefaultCardAndTwoCards) {
  {
    Host h({});
    ASSERT_TRUE(h.ready()) << h.err();
    EXPECT_TRUE(std::filesystem::exists(h.path("/dev/wyc0")));
    EXPECT_TRUE(std::filesystem::exists(h.path("/cards/0/profile")));
    EXPECT_FALSE(std::filesystem::exists(h.path("/dev/wyc1")));
    EXPECT_EQ(h.stop(), 0) << h.err();
    EXPECT_TRUE(contains(h.err(), "probed wyc0")) << h.err();
    EXPECT_FALSE(std::filesystem::exists(h.path("/dev/wyc0")));
    EXPECT_FALSE(std::filesystem::exists(h.path("/run/halvoria-rux.pid")));
  }
  {
    Host h({"--card", "@root/a", "--card", "@root/b"});
    ASSERT_TRUE(h.ready()) << h.err();
    EXPECT_TRUE(std::filesystem::exists(h.path("/dev/wyc0")));
    EXPECT_TRUE(std::filesystem::exists(h.path("/dev/wyc1")));
    EXPECT_EQ(h.stop(), 0) << h.err();
  }
  {
    // A split card: both pipelines, each with its control device.
    Host h({}, {"firmware.pipelines = 2"});
    ASSERT_TRUE(h.ready()) << h.err();
    EXPECT_TRUE(std::filesystem::exists(h.path("/dev/wyc1")));
    EXPECT_EQ(h.stop(), 0) << h.err();
    EXPECT_TRUE(contains(h.err(), "on pipeline 1")) << h.err();
  }
}

TEST(HostCards, ClientReadsIdentityAndRegistersWithinBounds) {
  Host h({});
  ASSERT_TRUE(h.ready()) << h.err();
  int reason = 0;
  uwyc_control_device *cd = uwyc_open_control_device("/dev/wyc0", &reason);
  ASSERT_NE(cd, nullptr) << "handshake failed: " << reason << "\n" << h.err();
  int fd = cd->fd;

  norwyn_ioctl_pci_info_t pci;
  memset(&pci, 0xEE, sizeof pci);
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_GET_PCI_INFO, &pci), 0);
  EXPECT_EQ(pci.vendor_id, 0x7A11u);
  EXPECT_EQ(pci.device_id, 0x1005u);
  EXPECT_EQ(pci.reserved18[5], 0);

  norwyn_ioctl_fw_versions_t fw;
  memset(&fw, 0, sizeof fw);
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_GET_FW_VERSIONS, &fw), 0);
  EXPECT_EQ(fw.fw_version, 0x700410u);

  norwyn_ioctl_pci_resource_t bar = {0, 0};
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_GET_PCI_RESOURCE, &bar), 0);
  ASSERT_EQ(bar.length, 0x20000u);

  // Registers: inside the BAR they are the card's; outside, refused.
  norwyn_ioctl_reg_t r = reg(0x8000 + 0x1208, 2);
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_CSR_READ, &r), 0);
  EXPECT_EQ(r.value, 0x700410u);
  r = reg(0x8000 + 0x94, 2, 0x1234);
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_CSR_WRITE, &r), 0);
  r = reg(0x8000 + 0x94, 2);
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_CSR_READ, &r), 0);
  EXPECT_EQ(r.value, 0x1234u);
  r = reg(0x8000 + 0x90, 3);
  EXPECT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_CSR_READ, &r), 0);  // 64 bits, aligned
  struct {
    uint32_t offset, width;
  } refused[] = {{0x20000, 2}, {0x1FFFC, 3}, {0x8002, 2}, {0xFFFFFFFC, 2}, {0x8000, 1}, {0x8004, 3}};
  for (auto c : refused) {
    r = reg(c.offset, c.width);
    EXPECT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_CSR_READ, &r), -EINVAL) << std::hex << c.offset;
    EXPECT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_CSR_WRITE, &r), -EINVAL) << std::hex << c.offset;
  }

  // Configuration space.
  r = reg(0, 1);
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_PCI_CONFIG_READ, &r), 0);
  EXPECT_EQ(r.value, 0x7A11u);
  EXPECT_EQ(r.status, 1u);
  r = reg(0x3C, 0, 0x5A);
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_PCI_CONFIG_WRITE, &r), 0);
  r = reg(0x3C, 0);
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_PCI_CONFIG_READ, &r), 0);
  EXPECT_EQ(r.value, 0x5Au);
  struct {
    uint32_t offset, width, status;
  } bad[] = {{0x1000, 2, 1}, {0xFFE, 2, 1}, {0x3D, 1, 1}, {0, 3, 1}, {0, 2, 0}};
  for (auto c : bad) {
    r = reg(c.offset, c.width);
    r.status = c.status;
    EXPECT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_PCI_CONFIG_READ, &r), -EINVAL) << std::hex << c.offset;
    if (c.status == 1) {
      EXPECT_EQ(r.status, 0u);
    }
  }

  // PCIe link: the card sits below the board's switch port.
  norwyn_ioctl_pcie_link_t link;
  memset(&link, 0, sizeof link);
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_GET_PCIE_LINK, &link), 0);
  EXPECT_EQ(link.card.max_width, 8u);
  EXPECT_EQ(link.card.slot_power_mw, 25000u);
  EXPECT_EQ(link.port_found, 1u);
  EXPECT_EQ(link.port_vendor_id, 0x10B5u);
  EXPECT_EQ(link.port.slot_power_mw, 75000u);

  EXPECT_EQ(uwyc_close_control_device_errno(cd), 0);
  EXPECT_EQ(h.stop(), 0) << h.err();
}

// A client that starts with the host and uses the control device the moment
// it shows (as a user running qor-status right after starting the host
// does) finds the device registered and its information nodes in place.
TEST(HostCards, ControlDeviceIsUsableTheMomentItShows) {
  Host h({});
  const std::string dev = h.path("/dev/wyc0");
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (access(dev.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end && h.running()) {
  }
  ASSERT_EQ(access(dev.c_str(), F_OK), 0) << h.err();
  int reason = 0;
  uwyc_control_device *cd = uwyc_open_control_device("/dev/wyc0", &reason);
  ASSERT_NE(cd, nullptr) << "handshake failed: " << reason << "\n" << h.err();
  norwyn_ioctl_pci_info_t pci;
  memset(&pci, 0, sizeof pci);
  EXPECT_EQ(rux_dev_ioctl(cd->fd, NORWYN_IOCTL_GET_PCI_INFO, &pci), 0);
  EXPECT_EQ(pci.vendor_id, 0x7A11u);
  // The tree's file view is mounted before any card is probed.
  if (!contains(h.err(), "not served as files")) {
    EXPECT_EQ(read_file(h.path("/proc/norwyn/wyc0/bus_id")), "0000:01:00.0\n") << h.err();
  }
  EXPECT_EQ(uwyc_close_control_device_errno(cd), 0);
  ASSERT_TRUE(h.ready()) << h.err();
  EXPECT_EQ(h.stop(), 0) << h.err();
}

// Runs `fn` in a child process; answers its exit code.
template <class F>
int in_child(F fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(HostCards, DeviceLockBetweenTwoProcesses) {
  Host h({});
  ASSERT_TRUE(h.ready()) << h.err();
  int fd = rux_dev_open("/dev/wyc0", O_RDWR);
  ASSERT_GE(fd, 0);
  norwyn_ioctl_lock_t lk = {NORWYN_LOCK_TAKE, 4242};  // the word is ignored
  ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_LOCK, &lk), 0);
  EXPECT_EQ(lk.owner, uint32_t(getpid()));

  // Lock mode: the owner's register reads pass, codes outside the list not.
  norwyn_ioctl_reg_t r = reg(0x8000 + 0x1208, 2);
  EXPECT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_CSR_READ, &r), 0);
  r = reg(0, 1);
  EXPECT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_PCI_CONFIG_READ, &r), -EINVAL);
  norwyn_ioctl_pci_info_t pci;
  EXPECT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_GET_PCI_INFO, &pci), 0);

  // Another process can neither release the lock nor pass as its owner.
  uint32_t parent = uint32_t(getpid());
  int child = in_child([parent] {
    int cfd = rux_dev_open("/dev/wyc0", O_RDWR);
    if (cfd < 0) return 10;
    norwyn_ioctl_lock_t l = {NORWYN_LOCK_RELEASE, parent};
    if (rux_dev_ioctl(cfd, NORWYN_IOCTL_LOCK, &l) != -EPERM) return 11;
    if (l.owner != parent) return 12;
    norwyn_ioctl_reg_t cr = reg(0x8000 + 0x1208, 2);
    cr.owner = parent;
    if (rux_dev_ioctl(cfd, NORWYN_IOCTL_CSR_READ, &cr) != -EINVAL) return 13;
    l = {NORWYN_LOCK_TAKE, 0};
    if (rux_dev_ioctl(cfd, NORWYN_IOCTL_LOCK, &l) != -EBUSY) return 14;
    rux_dev_close(cfd);
    return 0;
  });
  EXPECT_EQ(child, 0);

  lk = {NORWYN_LOCK_RELEASE, 0};
  EXPECT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_LOCK, &lk), 0);
  EXPECT_EQ(lk.owner, NORWYN_LOCK_NO_OWNER);
  EXPECT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_LOCK, &lk), -EINVAL);  // not held
  r = reg(0, 1);
  EXPECT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_PCI_CONFIG_READ, &r), 0);
  rux_dev_close(fd);
  EXPECT_EQ(h.stop(), 0) << h.err();
}

TEST(HostCards, InformationTreeNodes) {
  Host h({});
  ASSERT_TRUE(h.ready()) << h.err();
  // Only a machine without FUSE goes without the file view.
  if (contains(h.err(), "not served as files")) GTEST_SKIP() << "no FUSE here: " << h.err();
  EXPECT_TRUE(contains(read_file(h.path("/proc/norwyn/version")), "3.2.11.1581")) << h.err();
  // The card's own nodes.
  EXPECT_EQ(read_file(h.path("/proc/norwyn/wyc0/bus_id")), "0000:01:00.0\n");
  std::string stats = read_file(h.path("/proc/norwyn/wyc0/channels/0/stats"));
  EXPECT_EQ(std::count(stats.begin(), stats.end(), '\n'), 10) << stats;  // one line per request type
  EXPECT_EQ(stats.rfind("0 ", 0), 0u) << stats;
  EXPECT_EQ(h.stop(), 0) << h.err();
}

// Module parameters given as name=value reach the parameter files and the
// configuration table; a refused one stops the host before any card.
TEST(HostCards, ParametersFromTheCommandLine) {
  {
    Host h({"scsi_queue_depth=512", "exclude_devices=0000:09:00.0"});
    ASSERT_TRUE(h.ready()) << h.err();
    const std::string params = "/sys/module/halvoria-rux/parameters/";
    EXPECT_EQ(read_file(h.path(params + "scsi_queue_depth")), "512\n");
    EXPECT_EQ(read_file(h.path(params + "exclude_devices")), "0000:09:00.0\n");
    int fd = rux_dev_open("/dev/wyc0", O_RDWR);
    ASSERT_GE(fd, 0);
    auto get = std::make_unique<norwyn_ioctl_config_param_t>();
    memset(get.get(), 0, sizeof *get);
    strcpy(get->name, "KQOR_SCSI_QUEUE_DEPTH");
    ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_CONFIG_GET, get.get()), 0);
    EXPECT_EQ(get->value.int_value, 512);
    strcpy(get->name, "EXCLUDE_DEVICES");
    ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_CONFIG_GET, get.get()), 0);
    EXPECT_STREQ(get->value.text, "0000:09:00.0");
    // A change through the control device keeps the file current.
    auto set = std::make_unique<norwyn_ioctl_config_set_t>();
    memset(set.get(), 0, sizeof *set);
    strcpy(set->name, "KQOR_SCSI_QUEUE_DEPTH");
    set->value.int_value = 300;
    ASSERT_EQ(rux_dev_ioctl(fd, NORWYN_IOCTL_CONFIG_SET, set.get()), 0);
    EXPECT_EQ(read_file(h.path(params + "scsi_queue_depth")), "300\n");
    rux_dev_close(fd);
    EXPECT_EQ(h.stop(), 0) << h.err();
  }
  struct {
    const char *arg, *says;
  } const refused[] = {
      {"scsi_queue_depth=5000", "value 5000 is outside the limits of scsi_queue_depth"},
      {"no_such_param=1", "unknown parameter 'no_such_param'"},
      {"scsi_queue_depth=many", "invalid value 'many' for parameter 'scsi_queue_depth'"},
  };
  for (const auto &c : refused) {
    Host h({c.arg});
    EXPECT_EQ(h.wait(), 2) << c.arg << "\n" << h.err();
    EXPECT_TRUE(contains(h.err(), c.says)) << h.err();
    EXPECT_FALSE(contains(h.err(), "probed wyc0")) << h.err();
    EXPECT_FALSE(std::filesystem::exists(h.path("/dev/wyc0")));
  }
}

TEST(HostCards, FailedStartExitsNonZeroWithTheDriversMessage) {
  Host h({"heap_initial=1", "heap_max=1"});
  int code = h.wait();
  std::string err = h.err();
  EXPECT_EQ(code, 1) << err;
  EXPECT_TRUE(contains(err, "<3>qorerr Failed to load halvoria-rux error -12")) << err;
  EXPECT_TRUE(contains(err, "module init failed")) << err;
  EXPECT_FALSE(std::filesystem::exists(h.path("/run/halvoria-rux.pid")));
}

}  // namespace
