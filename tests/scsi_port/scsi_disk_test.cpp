// SCSI disks as files under <root>/disks, over the fake target: standard
// tools (dd, mkfs.ext4 and e2fsck, fio with verification) through the
// file, byte-range I/O at odd offsets and with O_DIRECT, hole punch as
// UNMAP, fsync as SYNCHRONIZE CACHE, and the file's departure with its
// unit. Skips where FUSE cannot mount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fake_target.h"
#include "platform/scsi.h"
#include "platform/scsi_disk.h"
#include "platform/scsi_initiator.h"
#include "temp_root.h"
#include "tool_run.h"

namespace {

// Counted in 512-byte blocks, so the file must show 131072 * 512 = 67108864 bytes, and the first
// offset past the end is that same number.
constexpr uint64_t kBlocks = 128 * 1024;  // 64 MiB

// One seed gives the same bytes on each run, so a failing comparison can be repeated. Each byte is
// the low 8 bits of one generator output.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Gives each test one fake unit and the path of its file. unit_ is a borrowed pointer into what
// target_ holds, so a test that removes the unit or drops the target also sets it to null.
class ScsiDisk : public ::testing::Test {
 protected:
  // The temporary root comes first because the disk directory lies under it, and the target comes
  // last so that its unit is added to a directory already mounted. A skip leaves target_ null,
  // which TearDown accepts because resetting an empty pointer does nothing.
  void SetUp() override {
    root_ = std::make_unique<rux_test::temp_root>("scsi-disk");
    ASSERT_EQ(platform_scsi_disks_start(), 0);
    if (!platform_scsi_disks_mounted()) GTEST_SKIP() << "FUSE cannot mount here: the disk files are not served";
    target_ = std::make_unique<fake_scsi::target>(3);
    // Starts at -1 so that an add_unit that never stores a result fails the check below.
    int rc = -1;
    unit_ = target_->add_unit(0, kBlocks, &rc);
    ASSERT_EQ(rc, 0);
    // The digit follows the id passed to add_unit, 0 here. The fio test looks its device up by the
    // same name.
    path_ = root_->path("/disks/qorhvl0");
  }
  // Undoes SetUp backwards: the units go while the disks are still served, then the serving stops,
  // and only then does the directory under it go. The stop must bear a second call, since one test
  // has already stopped the disks itself.
  void TearDown() override {
    target_.reset();
    platform_scsi_disks_stop();
    root_.reset();
  }

  // Runs a shell command with its output in a log; the log on failure.
  int sh(const std::string &cmd) {
    return rux_test::run_logged(cmd, root_->path("/cmd.log"));
  }
  // Copies straight from the fake unit's memory, past the file and the SCSI commands, so a
  // comparison shows what really reached the device. off + n must stay within the unit's size.
  std::vector<uint8_t> device_bytes(uint64_t off, size_t n) {
    return std::vector<uint8_t>(unit_->data.begin() + static_cast<long>(off),
                                unit_->data.begin() + static_cast<long>(off + n));
  }

  std::unique_ptr<rux_test::temp_root> root_;
  std::unique_ptr<fake_scsi::target> target_;
  fake_scsi::unit *unit_ = nullptr;
  std::string path_;
};

TEST_F(ScsiDisk, TheFileHasTheDisksSizeAndGoesWithItsUnit) {
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0) << strerror(errno);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kBlocks * 512);
  ASSERT_EQ(platform_scsi_disk_count(), 1);
  char name[64];
  uint64_t bytes = 0;
  ASSERT_EQ(platform_scsi_disk_info(0, name, sizeof name, &bytes), 0);
  EXPECT_STREQ(name, "qorhvl0");
  EXPECT_EQ(bytes, kBlocks * 512);

  // Opened before the unit goes, to tell the two answers apart: the path is gone with ENOENT,
  // while a descriptor already held stays open and its reads fail with EIO.
  int fd = open(path_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << strerror(errno);
  target_->remove_unit(unit_);
  unit_ = nullptr;
  EXPECT_NE(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(platform_scsi_disk_count(), 0);
  char buf[512];
  EXPECT_EQ(pread(fd, buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, EIO);
  close(fd);
}

// Stopping the disks while a file is still open ends the session without
// that file's release: the stop frees its handle (the sanitizer build's
// leak check sees one left behind), and the file answers errors after.
TEST_F(ScsiDisk, AStopWithAFileStillOpenLeavesNothingBehind) {
  int fd = open(path_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << strerror(errno);
  // Same order as TearDown, which then repeats both steps harmlessly; only the descriptor is left
  // over from the session.
  target_.reset();
  unit_ = nullptr;
  platform_scsi_disks_stop();
  char buf[512];
  EXPECT_EQ(pread(fd, buf, sizeof buf, 0), -1);
  close(fd);
}

TEST_F(ScsiDisk, DdInAndOut) {
  std::vector<uint8_t> src = random_bytes(4 << 20, 7);
  std::string in = root_->path("/in.bin"), out = root_->path("/out.bin");
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(src.data()), src.size());
  // dd opens without conv=notrunc too: truncation of a disk changes nothing.
  ASSERT_EQ(sh("dd if=" + in + " of=" + path_ + " bs=64k seek=16 oflag=direct conv=fsync"), 0);
  // seek=16 counts output blocks of 64k, so the data lands at 16 * 65536 = 1048576. The read back
  // uses skip=1 with 1M blocks, which is the same offset, and count=4 covers the whole 4 MiB.
  EXPECT_EQ(device_bytes(16 * 65536, src.size()), src);
  ASSERT_EQ(sh("dd if=" + path_ + " of=" + out + " bs=1M skip=1 count=4 iflag=direct"), 0);
  std::string got = rux_test::read_file(out);
  ASSERT_EQ(got.size(), src.size());
  EXPECT_EQ(memcmp(got.data(), src.data(), src.size()), 0);
  // The size is checked again because dd opened the file with truncation, which must not have
  // shortened it.
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kBlocks * 512);
  EXPECT_GE(target_->count_opcode(0x35), 1u) << "conv=fsync sends SYNCHRONIZE CACHE";
}

TEST_F(ScsiDisk, ByteRangesAtOddOffsetsAndDirectIo) {
  int fd = open(path_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << strerror(errno);
  // The model of the first 1 MiB. It starts as zeros, so ranges that no write touches also check
  // that a new unit reads as zeros.
  std::vector<uint8_t> shadow(1 << 20, 0);
  std::mt19937 rng(11);
  for (int i = 0; i < 64; i++) {
    // Keeps each write inside the shadow: the largest offset is 1048576 - 9000 - 1 = 1039575 and
    // the largest length 9000, which ends at 1048575.
    size_t off = rng() % (shadow.size() - 9000);
    size_t len = 1 + rng() % 9000;
    std::vector<uint8_t> b = random_bytes(len, static_cast<uint32_t>(i));
    ASSERT_EQ(pwrite(fd, b.data(), len, static_cast<off_t>(off)), static_cast<ssize_t>(len));
    // Writes may overlap; applying them here in the same order makes the later one win in the
    // shadow as on the disk.
    memcpy(&shadow[off], b.data(), len);
  }
  std::vector<uint8_t> back(shadow.size());
  ASSERT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, shadow);
  // No fsync comes before this, so it also requires that a finished pwrite is already in the
  // unit's data.
  EXPECT_EQ(device_bytes(0, shadow.size()), shadow);
  // A write past the end is refused; a read there answers nothing.
  char c = 1;
  EXPECT_EQ(pwrite(fd, &c, 1, static_cast<off_t>(kBlocks * 512)), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(pread(fd, &c, 1, static_cast<off_t>(kBlocks * 512)), 0);
  close(fd);

  fd = open(path_.c_str(), O_RDWR | O_DIRECT);
  ASSERT_GE(fd, 0) << strerror(errno);
  void *p = nullptr;
  // O_DIRECT wants aligned memory, offsets and lengths; 4096 serves for all three here. The range
  // at 8 MiB lies clear of the first 1 MiB used above.
  ASSERT_EQ(posix_memalign(&p, 4096, 1 << 20), 0);
  // Frees the buffer also when an ASSERT below returns early.
  std::unique_ptr<void, decltype(&free)> hold(p, free);
  std::vector<uint8_t> b = random_bytes(1 << 20, 99);
  memcpy(p, b.data(), b.size());
  ASSERT_EQ(pwrite(fd, p, b.size(), 8 << 20), static_cast<ssize_t>(b.size()));
  // Without clearing, a read that stored nothing would still match the bytes left from the write.
  memset(p, 0, b.size());
  ASSERT_EQ(pread(fd, p, b.size(), 8 << 20), static_cast<ssize_t>(b.size()));
  EXPECT_EQ(memcmp(p, b.data(), b.size()), 0);
  EXPECT_EQ(device_bytes(8 << 20, b.size()), b);
  close(fd);
}

TEST_F(ScsiDisk, HolePunchBecomesUnmapAndFsyncSynchronizeCache) {
  int fd = open(path_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::vector<uint8_t> b = random_bytes(64 * 1024, 5);
  ASSERT_EQ(pwrite(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
  // Forgets the commands of the write above, so the counts below belong to the punch alone.
  target_->clear_opcodes();
  // Partial blocks at both edges: zeros written there, UNMAP between.
  const off_t off = 4096 + 100, len = 3 * 4096;
  // The hole covers bytes 4196 to 16483. Whole blocks are 9 to 31, since (4196 + 511) / 512 = 9
  // and 16484 / 512 = 32 is the exclusive end. The 412 bytes before block 9 and the 100 bytes from
  // block 32 on are zeroed by writing. Linux accepts PUNCH_HOLE only together with KEEP_SIZE.
  ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, len), 0) << strerror(errno);
  EXPECT_EQ(target_->count_opcode(0x42), 1u);
  EXPECT_EQ(target_->count_opcode(0x35), 0u);
  std::vector<uint8_t> expect = b;
  memset(&expect[off], 0, len);
  std::vector<uint8_t> back(b.size());
  ASSERT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, expect);
  for (uint64_t blk = (off + 511) / 512; blk < (off + len) / 512; blk++) EXPECT_EQ(unit_->mapped[blk], 0) << blk;
  // 4196 / 512 = 8, the block that holds the hole's first 412 bytes.
  EXPECT_EQ(unit_->mapped[off / 512], 1) << "a partial block is written, not unmapped";
  // Other fallocate modes.
  EXPECT_EQ(fallocate(fd, 0, 0, 4096), 0);
  // 1000 is no multiple of 512, so block 1 is zeroed only in part, up to byte 999.
  EXPECT_EQ(fallocate(fd, FALLOC_FL_ZERO_RANGE, 0, 1000), 0);
  ASSERT_EQ(pread(fd, back.data(), 1000, 0), 1000);
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 1000), std::vector<uint8_t>(1000, 0));

  target_->clear_opcodes();
  ASSERT_EQ(fsync(fd), 0);
  EXPECT_EQ(target_->count_opcode(0x35), 1u);
  // The count runs on from the fsync, so 2 means that fdatasync sent one more of its own.
  ASSERT_EQ(fdatasync(fd), 0);
  EXPECT_EQ(target_->count_opcode(0x35), 2u);
  close(fd);
}

TEST_F(ScsiDisk, AFileSystemIsMadeAndCheckedOnTheDisk) {
  if (std::system("command -v mkfs.ext4 >/dev/null 2>&1 && command -v e2fsck >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "e2fsprogs is not installed";
  ASSERT_EQ(sh("mkfs.ext4 -F -q " + path_), 0);
  // With -n the check opens the file system read-only and answers no to each question, so a zero
  // exit means it was clean as mkfs left it.
  ASSERT_EQ(sh("e2fsck -fn " + path_), 0);
  // The superblock's magic, where the device holds it.
  EXPECT_EQ(unit_->data[1024 + 0x38], 0x53);
  // The magic 0xEF53 is stored little-endian, so the low byte 0x53 stands at 1024 + 0x38 = 1080
  // and 0xEF follows it.
  EXPECT_EQ(unit_->data[1024 + 0x39], 0xEF);
}

TEST_F(ScsiDisk, FioVerifiesRandomWritesFromSeveralJobs) {
  if (std::system("command -v fio >/dev/null 2>&1") != 0) GTEST_SKIP() << "fio is not installed";
  std::ostringstream job;
  // The four jobs start at 0, 8, 16 and 24 MiB and write 4 MiB each, so none overwrites what
  // another will verify.
  job << "cd " << root_->dir() << " && fio --name=verify --filename=" << path_
      << " --rw=randwrite --bs=4k --direct=1 --ioengine=libaio --iodepth=8 --numjobs=4 --size=4M --offset_increment=8M"
      << " --verify=crc32c --do_verify=1 --verify_fatal=1 --verify_state_save=0 --group_reporting";
  ASSERT_EQ(sh(job.str()), 0);
  // The lookup hands out a reference, which the put below gives back.
  platform_scsi_device *d = platform_scsi_device_get("qorhvl0", 0, 0, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_GE(platform_scsi_device_max_outstanding(d), 2u) << "several requests reach the device at once";
  platform_scsi_device_put(d);
  // Four jobs of 4 MiB in 4 KiB blocks make 4 * 1024 = 4096 writes, and verifying reads as many
  // back. More than 4000 of each therefore means that nearly every block travelled as its own
  // command.
  EXPECT_GT(target_->count_opcode(0x8A), 4000u);
  EXPECT_GT(target_->count_opcode(0x88), 4000u);
}

}  // namespace
