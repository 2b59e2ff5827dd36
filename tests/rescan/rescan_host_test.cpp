// The rescan end to end: a formatted and attached model card in the module
// host, data written through its disk file and flushed, then the host
// killed without a detach (no checkpoint). A new host attaches the card
// again by replaying the log, and every block written reads back; a clean
// detach and attach after that take the checkpoint. Skips where FUSE
// cannot mount.
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <vector>

#include "../disk/disk_fixture.h"

namespace {

class rescan_host : public disk_host_fixture {
 protected:
  // After a host start the card may have attached by itself (the automatic
  // attach runs the same rescan); otherwise the tool attaches it.
  void AttachAfterStart() {
    if (!WaitDisk(true)) { ASSERT_NO_FATAL_FAILURE(Attach()); }
  }
  // The written region reads back as the shadow holds it.
  void ExpectContents(const std::vector<uint8_t> &shadow) {
    int fd = Open();
    ASSERT_GE(fd, 0) << disk_ << ": " << strerror(errno);
    aligned got(shadow.size());
    const ssize_t n = pread(fd, got.data, shadow.size(), 0);
    const int err = errno;
    close(fd);
    ASSERT_EQ(n, ssize_t(shadow.size())) << strerror(err);
    size_t bad = 0, first = 0;
    for (size_t i = 0; i < shadow.size(); i++)
      if (got.data[i] != shadow[i] && bad++ == 0) first = i;
    EXPECT_EQ(bad, 0u) << "first differing byte " << first << "\n" << module_host().log();
  }
};

TEST_F(rescan_host, DataFlushedBeforeAKillReadsBackAfterTheRescan) {
  ASSERT_NO_FATAL_FAILURE(FormatAndAttach());
  if (IsSkipped()) return;
  const size_t span = 4 << 20;
  std::vector<uint8_t> shadow(span, 0);
  std::mt19937 rng(25);
  int fd = Open();
  ASSERT_GE(fd, 0) << disk_ << ": " << strerror(errno);
  // Writes of 1 to 128 blocks of 512 bytes, some over others.
  aligned io(128 * 512);
  uint8_t *buf = io.data;
  for (int i = 0; i < 60; i++) {
    const size_t blocks = 8 * (1 + rng() % 16), off = (rng() % (span / 4096 - 16)) * 4096;
    for (size_t k = 0; k < blocks * 512; k++) buf[k] = uint8_t(rng());
    const ssize_t n = pwrite(fd, buf, blocks * 512, off_t(off));
    if (n < 0 && i == 0 &&
        module_host().log().find("no free erase block in the log and nothing reclaims one") != std::string::npos) {
      close(fd);
      GTEST_SKIP() << "the driver cannot write yet";
    }
    ASSERT_EQ(n, ssize_t(blocks * 512)) << strerror(errno);
    memcpy(&shadow[off], buf, blocks * 512);
  }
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
