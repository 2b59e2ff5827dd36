// A formatted model card under the module host whose attached storage
// device is a disk file under <root>/disks, for the disk tests.
//
// disk_host_fixture (on format_host_fixture): FormatAndAttach() formats the
// card with qor-format and attaches it with qor-attach, and skips where
// /dev/fuse is missing or FUSE cannot mount <root>/disks; Attach() and
// Detach() run the tools and wait for the disk file to come or go
// (WaitDisk); the file's path is in disk_. ProbeWrites() writes one block
// at the disk's start; Open() opens the file O_RDWR, with O_DIRECT where
// the file takes it; Restart() stops the host (cleanly, or with the signal
// given) and starts it again.
// `aligned` is a page-aligned buffer for O_DIRECT.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

inline constexpr size_t kAlign = 4096;

inline bool mounted(const std::string &dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.find(" " + dir + " ") != std::string::npos) return true;
  return false;
}

// A page-aligned buffer (O_DIRECT needs one).
struct aligned {
  explicit aligned(size_t n) : size(n) {
    void *p = nullptr;
    if (posix_memalign(&p, kAlign, n ? n : kAlign) == 0) data = static_cast<uint8_t *>(p);
  }
  ~aligned() { free(data); }
  aligned(const aligned &) = delete;
  aligned &operator=(const aligned &) = delete;
  uint8_t *data = nullptr;
  size_t size;
};

class disk_host_fixture : public format_host_fixture {
 protected:
  // Formats and attaches the card; skips where no disk file can appear.
  void FormatAndAttach() {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
    if (!mounted(root().path("/disks"))) GTEST_SKIP() << "FUSE cannot mount here";
    ASSERT_EQ(run(QOR_FORMAT_BINARY, "-y -q /dev/wyc0").code, 0) << module_host().log();
    ASSERT_NO_FATAL_FAILURE(Attach());
  }
  void Attach() {
    const rux_test::tool_result t = run(QOR_ATTACH_BINARY, "/dev/wyc0");
    ASSERT_EQ(t.code, 0) << t.out << t.err;
    ASSERT_TRUE(WaitDisk(true)) << "no disk file under " << root().path("/disks") << "\n" << module_host().log();
  }
  void Detach() {
    const rux_test::tool_result t = run(QOR_DETACH_BINARY, "/dev/wyc0");
    ASSERT_EQ(t.code, 0) << t.out << t.err;
    EXPECT_TRUE(WaitDisk(false)) << "the disk file stayed after the detach";
  }
  // Waits until a disk file exists (or none does); its path in disk_.
  bool WaitDisk(bool present) {
    for (int i = 0; i < 500; i++) {
      std::error_code ec;
      std::string found;
      for (const auto &e : std::filesystem::directory_iterator(root().path("/disks"), ec)) {
        found = e.path().string();
        break;
      }
      if (present && !found.empty()) {
        disk_ = found;
        return true;
      }
      if (!present && found.empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Writes one block of zeros at the start of the disk.
  void ProbeWrites() {
    int fd = Open();
    ASSERT_GE(fd, 0) << disk_ << ": " << strerror(errno);
    aligned buf(kAlign);
    std::memset(buf.data, 0, kAlign);
    const ssize_t n = pwrite(fd, buf.data, kAlign, 0);
    const int err = errno;
    close(fd);
    ASSERT_EQ(n, ssize_t(kAlign)) << strerror(err) << "\n" << module_host().log();
  }
  int Open() {
    int fd = open(disk_.c_str(), O_RDWR | O_DIRECT);
    if (fd < 0 && errno == EINVAL) fd = open(disk_.c_str(), O_RDWR);
    return fd;
  }
  // Stops the host (cleanly with SIGTERM; SIGKILL leaves the card as a
  // power cut would, without a detach) and starts it again.
  void Restart(int sig = SIGTERM) {
    disk_.clear();
    if (sig == SIGTERM)
      ASSERT_EQ(module_host().stop(sig), 0) << module_host().log();
    else
      module_host().stop(sig);
    ASSERT_TRUE(module_host().start(rux_test::host_binary(), root().dir(), {}) && module_host().wait_ready())
        << module_host().log();
  }

  std::string disk_;
};
