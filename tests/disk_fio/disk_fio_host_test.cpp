// fio's own verification through the attached device's disk file: several
// jobs of random 4 KiB writes, each block carrying a crc32c header that fio
// checks on read-back, then the same job verified only (no new writes)
// after a clean detach and reattach, and after a host restart with the
// card's automatic attach. Skips where FUSE cannot mount or fio is missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "disk_fixture.h"

namespace {

class disk_fio : public disk_host_fixture {
 protected:
  // Four jobs, each writing every 4 KiB block of its own 16 MiB range once
  // in a random order (fio's random map), 64 MiB in all: far below the
  // log's room, which nothing reclaims yet.
  void WriteJob(bool direct) {
    job_ = root().path("/verify.fio");
    std::ofstream f(job_);
    f << "[global]\n"
         "filename=" << disk_ << "\n"
         "ioengine=psync\n"
         "direct=" << (direct ? 1 : 0) << "\n"
         "rw=randwrite\n"
         "bs=4k\n"
         "size=16m\n"
         "offset_increment=16m\n"
         "numjobs=4\n"
         "randrepeat=1\n"
         "verify=crc32c\n"
         "verify_fatal=1\n"
         "do_verify=1\n"
         // No verify state files in the working directory.
         "verify_state_save=0\n"
         "group_reporting=1\n"
         "[verify]\n";
  }
  // Runs fio with the job (a failure shows its output).
  int Fio(const std::string &extra) { return rux_test::run_logged("fio " + extra + " " + job_, root().path("/fio.log")); }
  std::string job_;
};

TEST_F(disk_fio, AVerifyJobPassesAndVerifiesAgainAfterDetachReattachAndRestart) {
  if (std::system("command -v fio >/dev/null 2>&1") != 0) GTEST_SKIP() << "fio is not installed";
  ASSERT_NO_FATAL_FAILURE(FormatAndAttach());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(ProbeWrites());
  int fd = open(disk_.c_str(), O_RDWR | O_DIRECT);
  const bool direct = fd >= 0;
  if (fd >= 0) close(fd);
  WriteJob(direct);

  ASSERT_EQ(Fio(""), 0) << "the write and verify job failed\n" << module_host().log();

  ASSERT_NO_FATAL_FAILURE(Detach());
  ASSERT_NO_FATAL_FAILURE(Attach());
  EXPECT_EQ(Fio("--verify_only"), 0) << "after a detach and reattach\n" << module_host().log();

  ASSERT_NO_FATAL_FAILURE(Detach());
  ASSERT_NO_FATAL_FAILURE(Restart());
  // A card detached cleanly attaches by itself at start (through its
  // checkpoint).
  ASSERT_TRUE(WaitDisk(true)) << "the card did not attach by itself at start\n" << module_host().log();
  EXPECT_EQ(Fio("--verify_only"), 0) << "after a host restart\n" << module_host().log();
  ASSERT_NO_FATAL_FAILURE(Detach());
}

}  // namespace
