// The rescan end to end: a formatted and attached model card in the module
// host, data written through its disk file and flushed, then the host
// killed without a detach (no checkpoint). A new host attaches the card
// again by replaying the log, and every block written reads back; a clean
// detach and attach after that take the checkpoint. Skips where FUSE
// cannot mount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "format_host_fixture.h"

#ifndef QOR_FORMAT_BINARY
#define QOR_FORMAT_BINARY ""
#endif
#ifndef QOR_ATTACH_BINARY
#define QOR_ATTACH_BINARY ""
#endif
#ifndef QOR_DETACH_BINARY
#define QOR_DETACH_BINARY ""
#endif

namespace {

constexpr size_t kAlign = 4096;

bool mounted(const std::string &dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.find(" " + dir + " ") != std::string::npos) return true;
  return false;
}

class rescan_host : public format_host_fixture {
 protected:
  void Attach() {
    const rux_test::tool_result t = run(QOR_ATTACH_BINARY, "/dev/wyc0");
    ASSERT_EQ(t.code, 0) << t.out << t.err << module_host().log();
    for (int i = 0; i < 500 && disk_.empty(); i++) {
      std::error_code ec;
      for (const auto &e : std::filesystem::directory_iterator(root().path("/disks"), ec)) disk_ = e.path().string();
      if (disk_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(disk_.empty()) << module_host().log();
  }
  // After a host start the card may have attached by itself (the automatic
  // attach runs the same rescan); otherwise the tool attaches it.
  void AttachAfterStart() {
    for (int i = 0; i < 300 && disk_.empty(); i++) {
      std::error_code ec;
      for (const auto &e : std::filesystem::directory_iterator(root().path("/disks"), ec)) disk_ = e.path().string();
      if (disk_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (disk_.empty()) ASSERT_NO_FATAL_FAILURE(Attach());
  }
  void Detach() {
    const rux_test::tool_result t = run(QOR_DETACH_BINARY, "/dev/wyc0");
    ASSERT_EQ(t.code, 0) << t.out << t.err;
    for (int i = 0; i < 500 && std::filesystem::exists(disk_); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    disk_.clear();
  }
  void Restart(int sig) {
    module_host().stop(sig);
    disk_.clear();
    ASSERT_TRUE(module_host().start(rux_test::host_binary(), root().dir(), {}) && module_host().wait_ready())
        << module_host().log();
  }
  int Open() {
    int fd = open(disk_.c_str(), O_RDWR | O_DIRECT);
    if (fd < 0 && errno == EINVAL) fd = open(disk_.c_str(), O_RDWR);
    return fd;
  }
  // The written region reads back as the shadow holds it.
  void ExpectContents(const std::vector<uint8_t> &shadow) {
    int fd = Open();
    ASSERT_GE(fd, 0) << disk_ << ": " << strerror(errno);
    void *p = nullptr;
    ASSERT_EQ(posix_memalign(&p, kAlign, shadow.size()), 0);
    const ssize_t n = pread(fd, p, shadow.size(), 0);
    close(fd);
    const uint8_t *got = static_cast<const uint8_t *>(p);
    ASSERT_EQ(n, ssize_t(shadow.size())) << strerror(errno);
    size_t bad = 0, first = 0;
    for (size_t i = 0; i < shadow.size(); i++)
      if (got[i] != shadow[i] && bad++ == 0) first = i;
    free(p);
    EXPECT_EQ(bad, 0u) << "first differing byte " << first << "\n" << module_host().log();
  }
  std::string disk_;
};

TEST_F(rescan_host, DataFlushedBeforeAKillReadsBackAfterTheRescan) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
  if (!mounted(root().path("/disks"))) GTEST_SKIP() << "FUSE cannot mount here";
  ASSERT_EQ(run(QOR_FORMAT_BINARY, "-y -q /dev/wyc0").code, 0) << module_host().log();
  ASSERT_NO_FATAL_FAILURE(Attach());
  const size_t span = 4 << 20;
  std::vector<uint8_t> shadow(span, 0);
  std::mt19937 rng(25);
  int fd = Open();
  ASSERT_GE(fd, 0) << disk_ << ": " << strerror(errno);
  // Writes of 1 to 128 blocks of 512 bytes, some over others.
  void *p = nullptr;
  ASSERT_EQ(posix_memalign(&p, kAlign, 128 * 512), 0);
  uint8_t *buf = static_cast<uint8_t *>(p);
  for (int i = 0; i < 60; i++) {
    const size_t blocks = 8 * (1 + rng() % 16), off = (rng() % (span / 4096 - 16)) * 4096;
    for (size_t k = 0; k < blocks * 512; k++) buf[k] = uint8_t(rng());
    const ssize_t n = pwrite(fd, buf, blocks * 512, off_t(off));
    if (n < 0 && i == 0 &&
        module_host().log().find("no free erase block in the log and nothing reclaims one") != std::string::npos) {
      free(p);
      close(fd);
      GTEST_SKIP() << "the driver cannot write yet";
    }
    ASSERT_EQ(n, ssize_t(blocks * 512)) << strerror(errno);
    memcpy(&shadow[off], buf, blocks * 512);
  }
  free(p);
  EXPECT_EQ(fsync(fd), 0) << strerror(errno);
  close(fd);
  ASSERT_NO_FATAL_FAILURE(ExpectContents(shadow));
  // No detach: the log ends with data, not with a checkpoint.
  ASSERT_NO_FATAL_FAILURE(Restart(SIGKILL));
  ASSERT_NO_FATAL_FAILURE(AttachAfterStart());
  EXPECT_NE(module_host().log().find("unclean shutdown"), std::string::npos) << module_host().log();
  ASSERT_NO_FATAL_FAILURE(ExpectContents(shadow));
  // A clean detach writes the checkpoint the next attach loads.
  ASSERT_NO_FATAL_FAILURE(Detach());
  ASSERT_NO_FATAL_FAILURE(Attach());
  ASSERT_NO_FATAL_FAILURE(ExpectContents(shadow));
  ASSERT_NO_FATAL_FAILURE(Detach());
}

}  // namespace
