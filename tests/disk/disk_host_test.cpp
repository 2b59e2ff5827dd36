// The attached storage device as a disk file: data written through
// <root>/disks/<name> is stored by the driver, reads back, survives a
// detach and a host restart, and carries a file system. Skips where FUSE
// cannot mount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "abi/control/control.h"
#include "disk_fixture.h"
#include "lib/qor/uwyc_control.h"
#include "platform/client/wire_client.h"

namespace {

class disk_host : public disk_host_fixture {};

// What the disk holds, block by block of 512 bytes: written bytes or zeros.
struct shadow {
  explicit shadow(uint64_t bytes) : data(bytes, 0) {}
  std::vector<uint8_t> data;
};

void Fill(uint8_t *p, size_t n, std::mt19937 &rng) {
  for (size_t i = 0; i < n; i++) p[i] = uint8_t(rng());
}

// Reads [off, off + len) and compares with the shadow; false with a message.
::testing::AssertionResult Matches(int fd, const shadow &s, uint64_t off, size_t len) {
  aligned buf(len);
  ssize_t n = pread(fd, buf.data, len, off_t(off));
  if (n != ssize_t(len)) return ::testing::AssertionFailure() << "pread at " << off << ": " << n << " " << strerror(errno);
  for (size_t i = 0; i < len; i++)
    if (buf.data[i] != s.data[off + i])
      return ::testing::AssertionFailure() << "byte " << off + i << " reads " << int(buf.data[i]) << ", wrote "
                                           << int(s.data[off + i]);
  return ::testing::AssertionSuccess();
}

// The file comes with the attach, sized as formatted, reads zeros where
// nothing was written (across block-request boundaries, at both ends), and
// goes with the detach; a second attach brings it back.
TEST_F(disk_host, TheDiskFileFollowsTheAttachAndReadsZerosWhereNothingWasWritten) {
  ASSERT_NO_FATAL_FAILURE(FormatAndAttach());
  if (IsSkipped()) return;
  struct stat st{};
  ASSERT_EQ(stat(disk_.c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), last_format_sectors() * 512) << disk_;
  const shadow zeros(2 << 20);
  int fd = Open();
  ASSERT_GE(fd, 0) << disk_ << ": " << strerror(errno);
  EXPECT_TRUE(Matches(fd, zeros, 0, 2 << 20));
  aligned tail(1 << 20);
  const off_t end = off_t(st.st_size) - (1 << 20);
  ASSERT_EQ(pread(fd, tail.data, 1 << 20, end & ~off_t(kAlign - 1)), ssize_t(1 << 20)) << strerror(errno);
  for (size_t i = 0; i < (1 << 20); i++) ASSERT_EQ(tail.data[i], 0) << "byte " << i << " of the last MiB";
  close(fd);
  ASSERT_NO_FATAL_FAILURE(Detach());
  ASSERT_NO_FATAL_FAILURE(Attach());
  EXPECT_EQ(stat(disk_.c_str(), &st), 0);
  ASSERT_NO_FATAL_FAILURE(Detach());
}

TEST_F(disk_host, DataWrittenToTheDiskFileReadsBackAcrossDetachAndRestart) {
  ASSERT_NO_FATAL_FAILURE(FormatAndAttach());
  if (IsSkipped()) return;
  struct stat st{};
  ASSERT_EQ(stat(disk_.c_str(), &st), 0);
  ASSERT_GE(uint64_t(st.st_size), 16ull << 20) << disk_;
  ASSERT_NO_FATAL_FAILURE(ProbeWrites());
  if (IsSkipped()) return;
  const uint64_t span = 16ull << 20;  // the region the test writes and reads
  shadow s(span);
  std::mt19937 rng(20261227);
  // Writes larger than one block request (1 MiB, 300 KiB), one of a single
  // block, one straddling request boundaries at an odd block.
  struct piece {
    uint64_t off;
    size_t len;
  } writes[] = {{0, 1 << 20}, {3ull << 20, 300 << 10}, {5ull << 20, 512}, {(6ull << 20) + 512 * 77, 129 * 512}};
  int fd = Open();
  ASSERT_GE(fd, 0) << disk_ << ": " << strerror(errno);
  for (const piece &w : writes) {
    aligned buf(w.len);
    Fill(buf.data, w.len, rng);
    ASSERT_EQ(pwrite(fd, buf.data, w.len, off_t(w.off)), ssize_t(w.len)) << w.off << ": " << strerror(errno);
    std::memcpy(&s.data[w.off], buf.data, w.len);
  }
  EXPECT_EQ(fsync(fd), 0) << strerror(errno);
  // A hole punched inside the first write, across a request boundary.
  const uint64_t hole = 200 * 512, hole_len = 300 * 512;
  ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(hole), off_t(hole_len)), 0)
      << strerror(errno);
  std::memset(&s.data[hole], 0, hole_len);
  // Everything written, the hole and never-written blocks between and after.
  for (uint64_t off = 0; off < span; off += 1 << 20) EXPECT_TRUE(Matches(fd, s, off, 1 << 20));
  close(fd);

  ASSERT_NO_FATAL_FAILURE(Detach());
  ASSERT_NO_FATAL_FAILURE(Restart());
  // A card detached cleanly attaches by itself at start (through its
  // checkpoint); the tool then reports it as attached already.
  ASSERT_TRUE(WaitDisk(true)) << "the card did not attach by itself at start\n" << module_host().log();
  ASSERT_NO_FATAL_FAILURE(Attach());
  fd = Open();
  ASSERT_GE(fd, 0) << disk_ << ": " << strerror(errno);
  for (uint64_t off = 0; off < span; off += 1 << 20) EXPECT_TRUE(Matches(fd, s, off, 1 << 20));
  close(fd);
  ASSERT_NO_FATAL_FAILURE(Detach());
}

TEST_F(disk_host, TheDiskFileCarriesAnExt4FileSystem) {
  ASSERT_NO_FATAL_FAILURE(FormatAndAttach());
  if (IsSkipped()) return;
  if (std::system("command -v mkfs.ext4 >/dev/null 2>&1 && command -v e2fsck >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "mkfs.ext4 or e2fsck is not installed";
  ASSERT_NO_FATAL_FAILURE(ProbeWrites());
  if (IsSkipped()) return;
  const std::string log = root().path("/fs.log");
  EXPECT_EQ(rux_test::run_logged("mkfs.ext4 -F -q " + disk_, log), 0) << module_host().log();
  EXPECT_EQ(rux_test::run_logged("e2fsck -fn " + disk_, log), 0);
  ASSERT_NO_FATAL_FAILURE(Detach());
  ASSERT_NO_FATAL_FAILURE(Attach());
  EXPECT_EQ(rux_test::run_logged("e2fsck -fn " + disk_, log), 0) << "after detach and attach";
  if (HasFailure()) {
    std::ifstream in(log);
    std::cerr << in.rdbuf();
  }
}

// A forced detach while several writers keep the disk busy: every write
// returns (done or failed, none hangs), each writer sees its writes fail
// once the unit is gone, the host lives on, and the card attaches again
// with the data that was acknowledged before the detach began.
TEST_F(disk_host, AForcedDetachUnderHeavyWritesEndsEveryWriteAndTheCardAttachesAgain) {
  ASSERT_NO_FATAL_FAILURE(FormatAndAttach());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(ProbeWrites());
  // A first MiB acknowledged (and flushed) before the storm.
  const uint64_t kKeep = 1 << 20;
  shadow s(kKeep);
  std::mt19937 rng(7);
  {
    aligned buf(kKeep);
    Fill(buf.data, kKeep, rng);
    int fd = Open();
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(pwrite(fd, buf.data, kKeep, 0), ssize_t(kKeep)) << strerror(errno);
    ASSERT_EQ(fsync(fd), 0) << strerror(errno);
    close(fd);
    std::memcpy(s.data.data(), buf.data, kKeep);
  }
  constexpr int kWriters = 4;
  std::atomic<int> finished{0}, writes{0}, failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++)
    writers.emplace_back([&, w] {
      int fd = Open();
      if (fd < 0) {
        failures++;
        finished++;
        return;
      }
      aligned buf(64 << 10);
      std::mt19937 r(100 + w);
      Fill(buf.data, buf.size, r);
      // Writes above the kept MiB, 64 KiB at a time, until one fails.
      for (;;) {
        const uint64_t off = kKeep + (uint64_t(r() % 512) << 16);
        if (pwrite(fd, buf.data, buf.size, off_t(off)) != ssize_t(buf.size)) {
          failures++;
          break;
        }
        writes++;
      }
      close(fd);
      finished++;
    });
  // Let the writes run, then detach by force through the control device.
  for (int i = 0; i < 200 && writes.load() < 64; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(writes.load(), 1) << module_host().log();
  {
    int reason = 0;
    uwyc_control_device *cd = uwyc_open_control_device("/dev/wyc0", &reason);
    ASSERT_NE(cd, nullptr) << reason;
    uint32_t flags = 2;  // forced
    EXPECT_EQ(rux_dev_ioctl(cd->fd, NORWYN_IOCTL_DETACH, &flags), 0) << module_host().log();
    uwyc_close_control_device(cd, nullptr);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (finished.load() < kWriters && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool all_ended = finished.load() == kWriters;
  EXPECT_TRUE(all_ended) << "a write hung after the forced detach\n" << module_host().log();
  for (auto &t : writers) {
    if (all_ended) t.join();
    else t.detach();
  }
  if (!all_ended) return;
  EXPECT_EQ(failures.load(), kWriters);
  EXPECT_TRUE(WaitDisk(false)) << "the disk file stayed after the forced detach";
  EXPECT_TRUE(module_host().running()) << module_host().log();
  // The forced detach still checkpoints a sound log once the writes are
  // ended: the attach takes the fast road, and the acknowledged data is
  // there.
  ASSERT_NO_FATAL_FAILURE(Attach());
  int fd = Open();
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_TRUE(Matches(fd, s, 0, kKeep));
  close(fd);
  ASSERT_NO_FATAL_FAILURE(Detach());
}

}  // namespace
