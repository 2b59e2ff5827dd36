// The library's register object over a control device, against an
// in-process double of the driver that keeps a card's register file and
// logs every request. The double answers every controller register read
// itself, as the driver does on a card whose registers are read through
// the indirect window: the library must never drive that window.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "abi/control/control.h"
#include "lib/qor/csr/qor_csr.h"
#include "lib/qor/qor_port.h"
#include "temp_root.h"

namespace {

// Runs the csr and configuration calls of the library against card_double, a model of one card
// held in memory. The fixture installs dbl_open, dbl_close and dbl_ioctl as the port, so requests
// for /dev/wyc0 end in the maps of the card that g_card points to. Register and configuration
// requests are logged before they are answered, which lets the tests check both the values
// returned and what was asked for. SetUp must have set g_card before the library is used, and
// TearDown clears it after removing the port.
struct request {
  uint32_t code;
  norwyn_ioctl_reg_t reg;
};

struct card_double {
  std::map<uint32_t, uint32_t> bar;     // register file by BAR offset
  std::map<uint32_t, uint32_t> config;  // configuration dwords
  std::vector<request> log;
  // Requests that fail this way are still logged.
  int csr_read_errno = 0;   // non-zero: CSR reads fail with it
  bool config_refused = false;  // the driver answers status 0
  bool present = true;      // /dev/wyc0 exists
  // Goes up on open and down on close, so a leaked device leaves it above 0.
  int open_fds = 0;
};

card_double *g_card = nullptr;

int dbl_open(void *, const char *path, int) {
  std::string p(path);
  // Compares only the last 9 characters, the length of "/dev/wyc0", so a path with a root
  // directory in front matches too. The size test comes first because a shorter path would make
  // the subtraction wrap.
  if (!g_card->present || p.size() < 9 || p.compare(p.size() - 9, 9, "/dev/wyc0") != 0) {
    errno = ENOENT;
    return -1;
  }
  g_card->open_fds++;
  // Only a token: dbl_close and dbl_ioctl ignore the descriptor and work on g_card.
  return 40;
}

int dbl_close(void *, int) {
  g_card->open_fds--;
  return 0;
}

int dbl_ioctl(void *, int, uint32_t code, void *arg) {
  switch (code) {
    case NORWYN_IOCTL_GET_API_VERSION: {
      auto *v = static_cast<norwyn_ioctl_api_version_t *>(arg);
      // Reports the versions of the headers this test is built with, so the library and the double
      // agree.
      v->major = NORWYN_API_VERSION_MAJOR;
      v->minor = NORWYN_API_VERSION_MINOR;
      return 0;
    }
    case NORWYN_IOCTL_GET_DRIVER_INFO: {
      auto *d = static_cast<norwyn_ioctl_driver_info_t *>(arg);
      memset(d, 0, sizeof *d);
      d->release_major = UWYC_RELEASE_MAJOR;
      d->release_minor = UWYC_RELEASE_MINOR;
      d->release_micro = UWYC_RELEASE_MICRO;
      return 0;
    }
    // Only these four go on to the log. The version and driver queries return above, which is why
    // a test can expect an empty log after init.
    case NORWYN_IOCTL_CSR_READ:
    case NORWYN_IOCTL_CSR_WRITE:
    case NORWYN_IOCTL_PCI_CONFIG_READ:
    case NORWYN_IOCTL_PCI_CONFIG_WRITE:
      break;
    default:
      errno = ENOTTY;
      return -1;
  }
  auto *r = static_cast<norwyn_ioctl_reg_t *>(arg);
  // Copies the request before the answer overwrites it, so the log shows the value and status the
  // library sent.
  g_card->log.push_back({code, *r});
  if (code == NORWYN_IOCTL_CSR_READ) {
    if (g_card->csr_read_errno) {
      errno = g_card->csr_read_errno;
      return -1;
    }
    auto it = g_card->bar.find(r->offset);
    // A register that was never set reads as 0xCAFECAFE, which keeps it distinct from one that
    // holds 0.
    r->value = it == g_card->bar.end() ? 0xCAFECAFEu : it->second;
  } else if (code == NORWYN_IOCTL_CSR_WRITE) {
    g_card->bar[r->offset] = uint32_t(r->value);
  } else if (g_card->config_refused) {
    // The ioctl itself still returns 0; the refusal shows only in the status field, so a caller
    // has to look at both.
    r->status = 0;
  } else if (code == NORWYN_IOCTL_PCI_CONFIG_READ) {
    r->value = g_card->config[r->offset];
  } else {
    g_card->config[r->offset] = uint32_t(r->value);
  }
  return 0;
}

class lib_regs : public ::testing::Test {
 protected:
  void SetUp() override {
    g_card = &card_;
    qor_port_ops_t ops;
    // Leaves the hooks not set below as null.
    memset(&ops, 0, sizeof ops);
    ops.dev_open = dbl_open;
    ops.dev_close = dbl_close;
    ops.dev_ioctl = dbl_ioctl;
    qor_port_install(&ops);
    set_firmware(109400, 0x700500, 0);
  }
  void TearDown() override {
    qor_port_install(nullptr);
    g_card = nullptr;
  }
  void set_firmware(uint32_t d0, uint32_t version, uint32_t ext) {
    // The controller registers start at 0x8000 in the BAR, so register 0x1208 is stored at 0x9208.
    card_.bar[0x8000 + 0xD0] = d0;
    card_.bar[0x8000 + 0x1208] = version;
    card_.bar[0x8000 + 0x120C] = ext;
  }
  // No request of the library touched the indirect window.
  void expect_no_window_traffic() {
    for (const request &q : card_.log) {
      // Offset 0xFFC is forbidden only for writes, since reading it is harmless and one test does
      // so; 0x3C must not be touched by either kind of request.
      if (q.code == NORWYN_IOCTL_CSR_WRITE) {
        EXPECT_NE(q.reg.offset, 0x8000u + 0xFFC);
      }
      EXPECT_NE(q.reg.offset, 0x8000u + 0x3C);
    }
  }

  rux_test::temp_root root_{"lib-regs"};
  card_double card_;
};

TEST_F(lib_regs, IoctlModeReadsEachRegisterWithOneRequestAndNeverDrivesTheWindow) {
  csr_t csr;
  ASSERT_EQ(csr_init_by_name("/dev/wyc0", &csr), 0);
  EXPECT_EQ(csr.base, nullptr);
  EXPECT_EQ(csr.ctrl, 0x8000u);
  EXPECT_EQ(csr.dma1, 0x2000u);
  EXPECT_EQ(csr.pcie, 0x4000u);
  EXPECT_EQ(csr.length, 0x10000u);
  EXPECT_EQ(csr.indirect, 0);
  EXPECT_EQ(csr.owns_device, 1u);
  EXPECT_TRUE(card_.log.empty()) << "the init sent register requests";

  const uint32_t regs[] = {0xD0, 0x1208, 0x120C, 0xFFC};
  for (uint32_t reg : regs) {
    // Emptied for each register so that the size check below counts the requests of a single read.
    card_.log.clear();
    uint32_t v = 0;
    ASSERT_EQ(csr_read32(&csr, reg, &v), 0);
    ASSERT_EQ(card_.log.size(), 1u) << reg;
    const norwyn_ioctl_reg_t &r = card_.log[0].reg;
    EXPECT_EQ(card_.log[0].code, NORWYN_IOCTL_CSR_READ);
    EXPECT_EQ(r.offset, 0x8000u + reg);
    EXPECT_EQ(r.width, 2u);
    EXPECT_EQ(r.owner, uint32_t(getpid()));
    // Plain register requests carry status 0, unlike configuration requests, which carry 1.
    EXPECT_EQ(r.status, 0u);
  }
  ASSERT_EQ(csr_check_firmware_version("test", &csr), 0);
  ASSERT_EQ(csr_write32(&csr, 0x1400, 7), 0);
  // The write to register 0x1400 lands at 0x8000 + 0x1400 = 0x9400.
  EXPECT_EQ(card_.bar[0x9400], 7u);
  expect_no_window_traffic();
  csr_fini(&csr);
  EXPECT_EQ(card_.open_fds, 0);
}

TEST_F(lib_regs, ReadFailuresAreErrorsNotZeros) {
  csr_t csr;
  ASSERT_EQ(csr_init_by_name("/dev/wyc0", &csr), 0);
  card_.csr_read_errno = EIO;
  // A recognisable start value: a failed read must leave the caller's variable alone.
  uint32_t v = 0x12345678;
  EXPECT_EQ(csr_read32(&csr, 0xD0, &v), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(v, 0x12345678u);
  uint32_t revision = 5;
  EXPECT_EQ(csr_read_revision(&csr, &revision), -1);
  EXPECT_EQ(revision, 5u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(csr_check_firmware_version("tool", &csr), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tool: Unable to read the firmware version"), std::string::npos) << err;
  // A failed read must not be reported as an outdated firmware with version 0.
  EXPECT_EQ(err.find("Current firmware version is 0"), std::string::npos) << err;
  csr_fini(&csr);
}

TEST_F(lib_regs, FirmwareGate) {
  struct {
    // The version packs 10 bits each for the two lower parts: 0x70040C is 7, 1 and 12, while
    // 0x700800 is 7, 2 and 0. When d0 is 0xCAFECAFE, ext is judged in its place, so 109400 passes
    // and 9422 fails. The first row passes with the same 9422 because d0 is readable there.
    uint32_t d0, ext, version;
    int result;
    const char *message;
  } const cases[] = {
      {105900, 9422, 0x700500, 0, ""},
      {109322, 0, 0x700500, 0, ""},
      {109321, 0, 0x700500, -1, "tool: Firmware version 109322 or greater is required. Current firmware version is 109321.\n"},
      {0xCAFECAFE, 109400, 0x700500, 0, ""},
      {0xCAFECAFE, 9422, 0x700500, -1, "Current firmware version is 9422.\n"},
      {109400, 0, 0x70040C, -1,
       "tool: Minimum firmware version supported is 7.1.13. Current firmware version is 7.1.12.\n"},
      {109400, 0, 0x70040D, 0, ""},
      {109400, 0, 0x7007FF, 0, ""},
      {109400, 0, 0x700800, -1,
       "tool: Unsupported firmware version 7.2.0 detected, version must be less than 7.2.0.\n"},
  };
  for (const auto &k : cases) {
    // The arguments are d0, version, ext, which is not the order of the table's fields.
    set_firmware(k.d0, k.version, k.ext);
    csr_t csr;
    ASSERT_EQ(csr_init_by_name("/dev/wyc0", &csr), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(csr_check_firmware_version("tool", &csr), k.result) << k.d0 << " " << k.version;
    std::string err = testing::internal::GetCapturedStderr();
    if (k.result == 0) {
      EXPECT_EQ(err, "");
    } else {
      // Searches anywhere in the output, since one row gives only the end of its message.
      EXPECT_NE(err.find(k.message), std::string::npos) << err;
    }
    csr_fini(&csr);
  }
  expect_no_window_traffic();
}

TEST_F(lib_regs, ConfigurationRequests) {
  csr_t csr;
  ASSERT_EQ(csr_init_by_index(0, &csr), 0);
  // Configuration offsets are used as they are, without the 0x8000 added to register offsets.
  card_.config[0x6A] = 0x0009;
  uint32_t v = 0;
  ASSERT_EQ(uwyc_pci_config_read(0x6A, 1, csr.fd, &v), 0);
  EXPECT_EQ(v, 0x0009u);
  ASSERT_EQ(card_.log.size(), 1u);
  EXPECT_EQ(card_.log[0].reg.status, 1u);  // the configuration request flag
  EXPECT_EQ(card_.log[0].reg.width, 1u);
  ASSERT_EQ(uwyc_pci_config_write(0x0009, 0x6A, 1, csr.fd), 0);
  EXPECT_EQ(card_.log.back().code, NORWYN_IOCTL_PCI_CONFIG_WRITE);
  EXPECT_EQ(card_.log.back().reg.value, 0x0009u);
  card_.log.clear();
  // An unsupported width is rejected before any request is sent, as the empty log shows.
  EXPECT_EQ(uwyc_pci_config_read(0x6A, 3, csr.fd, &v), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(card_.log.empty());
  // The driver's failure answer is a failure, not a value.
  card_.config_refused = true;
  v = 77;
  EXPECT_EQ(uwyc_pci_config_read(0x6A, 1, csr.fd, &v), -1);
  // The refused read leaves the old 77 in place.
  EXPECT_EQ(v, 77u);
  EXPECT_EQ(uwyc_pci_config_write(0, 0x6A, 1, csr.fd), -1);
  csr_fini(&csr);
}

TEST_F(lib_regs, OwnershipOfTheControlDevice) {
  {
    // An owned device is closed by csr_fini even when the driver has gone.
    csr_t csr;
    ASSERT_EQ(csr_init_by_name("/dev/wyc0", &csr), 0);
    EXPECT_EQ(card_.open_fds, 1);
    // Any new open would now fail, so csr_fini can succeed only by closing the descriptor it
    // already holds.
    card_.present = false;
    csr_fini(&csr);
    EXPECT_EQ(card_.open_fds, 0);
    csr_fini(&csr);  // ending twice is harmless
    card_.present = true;
  }
  {
    uwyc_control_device *dev = uwyc_open_control_device("/dev/wyc0", nullptr);
    ASSERT_NE(dev, nullptr);
    csr_t csr;
    ASSERT_EQ(csr_init_by_device(dev, &csr), 0);
    // The caller opened this device and keeps it: csr_fini leaves the count at 1, and only
    // uwyc_close_control_device brings it to 0.
    EXPECT_EQ(csr.owns_device, 0u);
    csr_fini(&csr);
    EXPECT_EQ(card_.open_fds, 1);
    uwyc_close_control_device(dev, nullptr);
    EXPECT_EQ(card_.open_fds, 0);
  }
}

TEST_F(lib_regs, InitForAPciFunction) {
  pcidev_record r;
  memset(&r, 0, sizeof r);
  r.control_number = 0;  // no name: /dev/wyc0
  csr_t csr;
  // The node must exist under the root before the device is opened.
  testing::internal::CaptureStderr();
  EXPECT_EQ(csr_init_by_pcidev(&r, &csr), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error: cannot stat /dev/wyc0.  Is halvoria-rux loaded?\n"), std::string::npos) << err;
  // An empty file is enough, because only its existence is checked; the open itself is answered by
  // dbl_open.
  rux_test::write_file(root_.path("/dev/wyc0"), "");
  ASSERT_EQ(csr_init_by_pcidev(&r, &csr), 0);
  EXPECT_EQ(csr.owns_device, 1u);
  uint32_t v = 0;
  EXPECT_EQ(csr_read32(&csr, 0xD0, &v), 0);
  EXPECT_EQ(v, 109400u);
  // csr_unmap closes an owned device as well, so no csr_fini follows.
  csr_unmap(&csr);
  EXPECT_EQ(card_.open_fds, 0);
}

}  // namespace
