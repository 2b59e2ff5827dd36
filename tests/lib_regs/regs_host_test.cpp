// The register object against the module host's model card whose
// controller registers cannot be read directly: every read the library
// asks for answers the register's value, because the driver performs the
// windowed read under its own lock; the library sends only plain reads.
// Readers in several threads and a driver busy with its own windowed reads
// never see another register's value.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "lib/qor/csr/qor_csr.h"
#include "temp_root.h"

namespace {

constexpr uint32_t kFwVersion = 0x700500, kFwRevision = 109400;

class regs_host : public ::testing::Test {
 protected:
  void SetUp() override {
    rux_test::write_file(root_.path("/cards/0/profile"),
                         "firmware.indirect = 1\nfirmware.version = " + std::to_string(kFwVersion) +
                             "\nfirmware.controller_revision = " + std::to_string(kFwRevision) + "\n");
    ASSERT_TRUE(host_.start(rux_test::host_binary(), root_.dir()) && host_.wait_ready()) << host_.log();
  }
  void TearDown() override {
    EXPECT_EQ(host_.stop(), 0) << host_.log();
    if (HasFailure()) fprintf(stderr, "%s", host_.log().c_str());
  }
  rux_test::temp_root root_{"lib-regs-host"};
  rux_test::host_process host_;
};

TEST_F(regs_host, IndirectCardReadsThroughTheDriver) {
  csr_t csr;
  ASSERT_EQ(csr_init_by_name("/dev/wyc0", &csr), 0);
  EXPECT_EQ(csr.indirect, 0);
  uint32_t v = 0;
  ASSERT_EQ(csr_read32(&csr, 0x1208, &v), 0);
  EXPECT_EQ(v, kFwVersion);
  ASSERT_EQ(csr_read32(&csr, 0xD0, &v), 0);
  EXPECT_EQ(v, kFwRevision);
  EXPECT_EQ(csr_check_firmware_version("test", &csr), 0);
  csr_fini(&csr);
}

// The driver owns the window select of an indirect card: a tool's write of
// it is refused and leaves the driver's next windowed read correct.
TEST_F(regs_host, WindowSelectWriteIsRefused) {
  csr_t csr;
  ASSERT_EQ(csr_init_by_name("/dev/wyc0", &csr), 0);
  errno = 0;
  EXPECT_NE(csr_write32(&csr, 0xFFC, 0xD0), 0);
  EXPECT_EQ(errno, EPERM);
  uint32_t v = 0;
  ASSERT_EQ(csr_read32(&csr, 0x1208, &v), 0);
  EXPECT_EQ(v, kFwVersion);
  csr_fini(&csr);
}

TEST_F(regs_host, ConcurrentReadersNeverSeeAnotherRegister) {
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&, t] {
      csr_t csr;
      if (csr_init_by_name("/dev/wyc0", &csr) != 0) {
        failed++;
        return;
      }
      for (int i = 0; i < 200; i++) {
        uint32_t reg = (i + t) % 2 ? 0x1208 : 0xD0, v = 0;
        if (csr_read32(&csr, reg, &v) != 0)
          failed++;
        else if (v != (reg == 0x1208 ? kFwVersion : kFwRevision))
          wrong++;
      }
      csr_fini(&csr);
    });
  }
  for (std::thread &t : readers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
