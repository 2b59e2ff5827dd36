// The portability seam: host paths under the root, plain files through the
// real file calls, and physical-memory mapping refused unless a port that
// offers it is installed.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "abi/control/codes.h"
#include "lib/qor/qor_port.h"

namespace {

// Exercises the qor_port calls for files, devices and physical memory, first with the system's own
// port and then with a fake one. Each test gets a fresh temporary directory, published through
// HALVORIA_ROOT, so absolute paths such as /etc/modprobe.d/x.conf land inside it. The installed
// port and the environment variable are process-wide, so TearDown resets both before it deletes
// the directory.
class port : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/revb-port-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array, and
    // root_ can be copied from it only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("HALVORIA_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    qor_port_install(nullptr);
    unsetenv("HALVORIA_ROOT");
    std::filesystem::remove_all(root_);
  }
  std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string root_;
};

TEST_F(port, HostPathsResolveUnderTheRoot) {
  EXPECT_EQ(std::string(qor_root()), root_);
  std::filesystem::create_directories(root_ + "/etc/modprobe.d");
  FILE *f = qor_file_open("/etc/modprobe.d/x.conf", "w");
  ASSERT_NE(f, nullptr);
  fputs("options x\n", f);
  fclose(f);
  EXPECT_EQ(slurp(root_ + "/etc/modprobe.d/x.conf"), "options x\n");

  // A replacement lands whole, with its mode, and leaves no temporary file.
  const char text[] = "options halvoria-rux a=1\n";
  // The length leaves out the terminating NUL, which would otherwise end up in the file.
  ASSERT_EQ(qor_file_replace("/etc/modprobe.d/x.conf", text, sizeof text - 1, 0640), 0);
  EXPECT_EQ(slurp(root_ + "/etc/modprobe.d/x.conf"), text);
  struct stat st;
  ASSERT_EQ(stat((root_ + "/etc/modprobe.d/x.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  size_t files = 0;
  for (const auto &e : std::filesystem::directory_iterator(root_ + "/etc/modprobe.d")) files += e.is_regular_file();
  // A second regular file here would be a leftover temporary one.
  EXPECT_EQ(files, 1u);
  // Into a directory that does not exist: refused, nothing created.
  EXPECT_EQ(qor_file_replace("/etc/none/x.conf", text, 3, 0644), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/etc/none"));
}

TEST_F(port, PlainDevicePathsUseTheRealFileCalls) {
  std::filesystem::create_directories(root_ + "/dev");
  std::ofstream(root_ + "/dev/plain") << "x";
  int fd = qor_dev_open("/dev/plain", 0);
  ASSERT_GE(fd, 0) << strerror(errno);
  uint32_t word = 0;
  errno = 0;
  EXPECT_EQ(qor_dev_ioctl(fd, NORWYN_IOCTL_GET_CHANNEL_COUNT, &word), -1);  // a plain file answers no request
  // ENOTTY is the system's answer for an ioctl the file does not support, so the request did reach
  // the real call.
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(qor_dev_close(fd), 0);
  EXPECT_EQ(qor_dev_open("/dev/wyc7", 0), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(qor_dev_open(nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

uint8_t fake_memory[4096];
int offers(void *) { return 1; }
void *map_fake(void *, uint64_t start, size_t length) {
  // Accepts only ranges that end inside the array: start 16 with length 32 ends at 48 and yields
  // fake_memory + 16.
  return start + length <= sizeof fake_memory ? fake_memory + start : nullptr;
}
int unmap_fake(void *, void *, size_t) { return 0; }

TEST_F(port, PhysicalMemoryIsRefusedUnlessAPortOffersIt) {
  EXPECT_EQ(qor_mem_available(), 0);
  errno = 0;
  EXPECT_EQ(qor_mem_map(0, 4096), nullptr);
  // The two refusals differ: mapping reports a missing device, unmapping an invalid argument.
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(qor_mem_unmap(fake_memory, 4096), -1);
  EXPECT_EQ(errno, EINVAL);

  qor_port_ops_t ops = {};
  ops.mem_available = offers;
  ops.mem_map = map_fake;
  ops.mem_unmap = unmap_fake;
  qor_port_install(&ops);
  EXPECT_EQ(qor_mem_available(), 1);
  EXPECT_EQ(qor_mem_map(16, 32), fake_memory + 16);
  EXPECT_EQ(qor_mem_unmap(fake_memory + 16, 32), 0);

  qor_port_install(nullptr);  // the system's port again
  EXPECT_EQ(qor_mem_available(), 0);
  // The same start address lies inside the fake memory, so a null result shows that the fake port
  // is no longer asked.
  EXPECT_EQ(qor_mem_map(0, 16), nullptr);
}

}  // namespace
