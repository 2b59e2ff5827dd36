// The module host serves the SCSI disk files: <root>/disks is mounted while
// the host runs (empty until the driver adds a disk) and gone after a
// clean stop. Skips where FUSE cannot mount.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host_fixture.h"

namespace {

bool mounted(const std::string &dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.find(" " + dir + " ") != std::string::npos) return true;
  return false;
}

class ScsiDiskHost : public host_fixture {};

TEST_F(ScsiDiskHost, TheHostServesTheDiskDirectoryUntilItStops) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
  std::string dir = path("/disks");
  if (!mounted(dir)) {
    EXPECT_NE(module_host().log().find("SCSI disks are not served as files"), std::string::npos)
        << module_host().log();
    GTEST_SKIP() << "FUSE cannot mount here";
  }
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE(std::filesystem::is_empty(dir, ec)) << "no SCSI disk was added";
  EXPECT_EQ(stop(), 0) << module_host().log();
  EXPECT_FALSE(mounted(dir));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
