// Standard tools on a unit's disk file: the platform exports the unit
// (target emulation over the in-memory backend) as a file through FUSE;
// mkfs.ext4 and e2fsck, fio with verification, fsync and hole punching go
// through the emulation's real answers. Skips where FUSE cannot mount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "platform/scsi_disk.h"
#include "target_fixture.h"
#include "temp_root.h"
#include "tool_run.h"

using namespace scsi_target;

namespace {

constexpr uint64_t kBlocks = 128 * 1024;  // 64 MiB

class DiskFile : public TargetFixture {
 protected:
  void SetUp() override {
    root_ = std::make_unique<rux_test::temp_root>("scsi-target-disk");
    ASSERT_EQ(platform_scsi_disks_start(), 0);
    if (!platform_scsi_disks_mounted()) GTEST_SKIP() << "FUSE cannot mount here: the disk files are not served";
    unit_options o;
    o.tid = 0;
    o.formatted = kBlocks;
    start(o);
    backend_->max_delay_us = 20;
    path_ = root_->path("/disks/qorhvl0");
  }
  void TearDown() override {
    stop();
    platform_scsi_disks_stop();
    root_.reset();
  }
  int sh(const std::string &cmd) {
    return rux_test::run_logged(cmd, root_->path("/cmd.log"));
  }

  std::unique_ptr<rux_test::temp_root> root_;
  std::string path_;
};

TEST_F(DiskFile, Ext4IsMadeAndCheckedCleanOnTheDisk) {
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kBlocks * 512);
  ASSERT_EQ(sh("mkfs.ext4 -F -q -E nodiscard " + path_), 0);
  ASSERT_EQ(sh("e2fsck -fn " + path_), 0);
}

TEST_F(DiskFile, FioVerifiesRandomWritesFromSeveralJobs) {
  if (std::system("command -v fio >/dev/null 2>&1") != 0) GTEST_SKIP() << "fio is not installed";
  std::ostringstream job;
  job << "cd " << root_->dir() << " && fio --name=verify --filename=" << path_
      << " --rw=randwrite --bs=4k --direct=1 --ioengine=libaio --iodepth=8 --numjobs=4 --size=4M --offset_increment=8M"
      << " --verify=crc32c --do_verify=1 --verify_fatal=1 --verify_state_save=0 --group_reporting";
  ASSERT_EQ(sh(job.str()), 0);
  EXPECT_GE(platform_scsi_device_max_outstanding(sdev_), 2u) << "several requests reach the unit at once";
  kqor_scsi_class_stats cs[KQOR_SCSI_CLASS_COUNT];
  kqor_scsi_lu_get_stats(lu(), nullptr, cs);
  EXPECT_GE(cs[KQOR_SCSI_CLASS_WRITE].completions, 4096u);
  EXPECT_EQ(cs[KQOR_SCSI_CLASS_WRITE].failed + cs[KQOR_SCSI_CLASS_READ].failed, 0u);
}

// fsync reaches the unit as SYNCHRONIZE CACHE, a flush of the backend; a
// hole punch becomes UNMAP, which GET LBA STATUS then reports.
TEST_F(DiskFile, FsyncSucceedsAndAHolePunchUnmapsTheBlocks) {
  int fd = open(path_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::vector<uint8_t> d(1 << 20, 0x6B);
  ASSERT_EQ(pwrite(fd, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
  EXPECT_EQ(fsync(fd), 0);
  EXPECT_GE(backend_->flushes.load(), 1u);
  ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 4096, 8192), 0) << strerror(errno);
  close(fd);
  EXPECT_GE(backend_->discards.load(), 1u);
  answer a = exec(gls_cdb(0, 8 + 16 * 4), PLATFORM_SCSI_DATA_FROM_DEVICE, 8 + 16 * 4, {}, 0);
  ASSERT_EQ(a.status, 0);
  ASSERT_GE(a.data.size(), 8u + 3 * 16);
  EXPECT_EQ(get_be(&a.data[8 + 8], 4), 8u);           // [0,8) mapped
  EXPECT_EQ(a.data[8 + 12], 0);
  EXPECT_EQ(get_be(&a.data[24], 8), 8u);              // [8,24) unmapped
  EXPECT_EQ(get_be(&a.data[24 + 8], 4), 16u);
  EXPECT_EQ(a.data[24 + 12], 2);
  EXPECT_EQ(a.data[40 + 12], 0);                       // then mapped again
}

}  // namespace
