// Block files over an in-memory disk: the write bounds (a table of write
// sequences, buffered blocks at the end of the range among them), the
// refusals of open, the size found from the range tree, reads in bounded
// pieces, seeks, and a failed write-out that keeps the buffered data.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/core/blockfile/qor_blk_file.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/core/qor_nand_dev.h"
#include "kernel/port/shim/vmalloc_esx.h"

namespace {

constexpr uint32_t kBlock = 512;
constexpr uint64_t kDiskBlocks = 8192;
constexpr uint8_t kGuard = 0xEE;

// The block store: a disk image, the writes and reads it saw, a write
// failure to inject, and the first range the "range tree" reports.
struct Disk {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kDiskBlocks * kBlock, kGuard);
  struct Io { uint64_t lba; uint32_t count; };
  std::vector<Io> writes, reads;
  int fail_writes = 0;
  uint64_t first_base = 0, first_count = 0;
  int first_mapped = 0;
  bool first_set = false;
  int enumerate_error = 0;
};
Disk *g_disk;

int disk_read(qor_device *, uint64_t lba, uint32_t count, void *buf) {
  if (lba + count > kDiskBlocks) return -EIO;
  g_disk->reads.push_back({lba, count});
  std::memcpy(buf, &g_disk->bytes[lba * kBlock], size_t(count) * kBlock);
  return 0;
}
int disk_write(qor_device *, uint64_t lba, uint32_t count, const void *buf) {
  if (g_disk->fail_writes > 0) {
    g_disk->fail_writes--;
    return -EIO;
  }
  if (lba + count > kDiskBlocks) return -EIO;
  g_disk->writes.push_back({lba, count});
  std::memcpy(&g_disk->bytes[lba * kBlock], buf, size_t(count) * kBlock);
  return 0;
}
int disk_first(qor_device *, uint64_t start, uint64_t length, uint64_t *base, uint64_t *count, int *mapped) {
  if (g_disk->enumerate_error) return g_disk->enumerate_error;
  if (!g_disk->first_set) {
    *base = start;
    *count = length;
    *mapped = 0;
    return 0;
  }
  *base = g_disk->first_base;
  *count = g_disk->first_count;
  *mapped = g_disk->first_mapped;
  return 0;
}
const qor_blk_file_io kDiskIo = {disk_read, disk_write, disk_first};

// One block of test data: its number in the stream in every byte pair.
std::vector<uint8_t> blocks_of(uint64_t first, uint64_t n) {
  std::vector<uint8_t> v(n * kBlock);
  for (uint64_t b = 0; b < n; ++b)
    for (uint32_t i = 0; i < kBlock; i += 2) {
      v[b * kBlock + i] = uint8_t(first + b);
      v[b * kBlock + i + 1] = uint8_t((first + b) >> 8);
    }
  return v;
}

class BlockFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool once = [] {
      iqor_init_memory();
      return true;
    }();
    (void)once;
  }
  void SetUp() override {
    g_disk = &disk_;
    mem_.reset(new uint8_t[sizeof(norwyn_nand_device)]());
    auto *nd = reinterpret_cast<norwyn_nand_device *>(mem_.get());
    pl_ = &nd->pipeline;
    qor_state_init(&pl_->channel_state, "qor_channel_state", NORWYN_CHANNEL_RUNNING);
    dev_.reset(new qor_device());
    dev_->pipeline = pl_;
    dev_->format.sector_size = kBlock;
    std::strcpy(dev_->name, "qorhvl0");
    ASSERT_EQ(qor_blk_file_init_io(dev_.get(), &kDiskIo), 0);
  }
  void TearDown() override {
    qor_blk_file_fini(dev_.get());
    qor_state_destroy(&pl_->channel_state);
    g_disk = nullptr;
  }
  qor_blk_file *open(uint64_t start, uint64_t length) {
    qor_blk_file *f = nullptr;
    uint32_t bs = 0;
    EXPECT_EQ(qor_blk_file_open(dev_.get(), &f, &bs, start, length), 0);
    EXPECT_EQ(bs, kBlock);
    return f;
  }
  // Every block outside [start, start + length) still holds the guard.
  void expect_outside_untouched(uint64_t start, uint64_t length) {
    for (uint64_t b = 0; b < kDiskBlocks; ++b) {
      if (b >= start && b < start + length) continue;
      for (uint32_t i = 0; i < kBlock; ++i)
        if (disk_.bytes[b * kBlock + i] != kGuard) {
          ADD_FAILURE() << "block " << b << " outside the file was written";
          return;
        }
    }
    for (const Disk::Io &w : disk_.writes) {
      EXPECT_GE(w.lba, start);
      EXPECT_LE(w.lba + w.count, start + length);
    }
  }

  Disk disk_;
  std::unique_ptr<uint8_t[]> mem_;
  brellan_pipeline *pl_ = nullptr;
  std::unique_ptr<qor_device> dev_;
};

// A write sequence against a file of `length` blocks: each step writes
// `blocks` (after a seek to `seek` blocks when it is not -1) and must take
// `taken`; after the close the file holds `final_blocks` blocks.
struct Step {
  int64_t seek;
  uint64_t blocks;
  int flush;
  uint64_t taken;
};
struct WriteCase {
  const char *name;
  uint64_t length;
  std::vector<Step> steps;
  uint64_t final_blocks;
};

TEST_F(BlockFile, WritesStayInsideTheRange) {
  const WriteCase cases[] = {
      {"fits and flushes", 8, {{-1, 8, 1, 8}}, 8},
      {"one write past the end is cut", 8, {{-1, 10, 0, 8}}, 8},
      {"buffered blocks count against the end", 8, {{-1, 6, 0, 6}, {-1, 4, 0, 2}}, 8},
      {"a full buffer at the range's end, nothing more taken", 32, {{-1, 32, 0, 32}, {-1, 1, 1, 0}}, 32},
      {"buffered tail past one full buffer", 37, {{-1, 30, 0, 30}, {-1, 10, 0, 7}, {-1, 3, 0, 0}}, 37},
      {"long write: full buffers then a tail", 80, {{-1, 70, 0, 70}, {-1, 20, 0, 10}}, 80},
      {"after a seek back the room is from position", 8, {{-1, 8, 1, 8}, {2, 8, 0, 6}}, 8},
      {"a zero-length write", 8, {{-1, 0, 1, 0}}, 0},
  };
  constexpr uint64_t kStart = 1000;
  for (const WriteCase &c : cases) {
    SCOPED_TRACE(c.name);
    disk_ = Disk{};
    qor_blk_file *f = open(kStart, c.length);
    ASSERT_NE(f, nullptr);
    uint64_t pos = 0;  // blocks into the stream
    std::vector<uint8_t> expect(c.length * kBlock, kGuard);
    for (const Step &s : c.steps) {
      if (s.seek >= 0) {
        ASSERT_EQ(qor_blk_file_seek(f, uint64_t(s.seek) * kBlock), 0);
        pos = uint64_t(s.seek);
      }
      std::vector<uint8_t> data = blocks_of(pos * 7 + 1, s.blocks);
      uint64_t written = ~0ull;
      ASSERT_EQ(qor_blk_file_write(f, data.data(), data.size(), &written, s.flush), 0);
      EXPECT_EQ(written, s.taken * kBlock);
      if (written) std::memcpy(&expect[pos * kBlock], data.data(), written);
      pos += s.taken;
      uint64_t tell = 0;
      ASSERT_EQ(qor_blk_file_tell(f, &tell), 0);
      EXPECT_EQ(tell, pos * kBlock);
    }
    uint64_t size = 0;
    ASSERT_EQ(qor_blk_file_size(f, &size), 0);
    EXPECT_EQ(size, c.final_blocks * kBlock);
    ASSERT_EQ(qor_blk_file_close(f), 0);
    expect_outside_untouched(kStart, c.length);
    EXPECT_EQ(0, std::memcmp(&disk_.bytes[kStart * kBlock], expect.data(), expect.size()));
  }
}

TEST_F(BlockFile, OpenRefusals) {
  qor_blk_file *f = nullptr;
  uint32_t bs = 0;
  EXPECT_EQ(qor_blk_file_open(dev_.get(), &f, &bs, 0, 0), -EINVAL);
  EXPECT_EQ(qor_blk_file_open(dev_.get(), &f, &bs, ~0ull - 2, 8), -EINVAL);  // wraps
  EXPECT_EQ(qor_blk_file_write(nullptr, nullptr, 0, nullptr, 0), -EINVAL);
  EXPECT_EQ(qor_blk_file_close(nullptr), -EINVAL);

  // Overlaps with an open file of blocks [100, 110) are refused; ranges
  // that only touch it from either side are not.
  ASSERT_NE(open(100, 10), nullptr);
  struct { uint64_t start, length; int rc; } ranges[] = {
      {102, 3, -EINVAL},  // inside
      {90, 40, -EINVAL},  // covers it
      {109, 5, -EINVAL},  // touches its last block
      {95, 6, -EINVAL},   // touches its first block
      {110, 5, 0},        // adjacent after
      {90, 10, 0},        // adjacent before
  };
  for (const auto &r : ranges) {
    SCOPED_TRACE(r.start);
    EXPECT_EQ(qor_blk_file_open(dev_.get(), &f, &bs, r.start, r.length), r.rc);
  }

  // 32 files at most: 3 are open, 29 more fit, the next one does not.
  for (uint64_t i = 0; i < QOR_BLK_FILE_MAX - 3; ++i) ASSERT_NE(open(2000 + 10 * i, 10), nullptr);
  EXPECT_EQ(qor_blk_file_open(dev_.get(), &f, &bs, 5000, 10), -EMFILE);

  qor_transition_state(&pl_->channel_state, NORWYN_CHANNEL_BAD, 0);
  EXPECT_EQ(qor_blk_file_open(dev_.get(), &f, &bs, 6000, 10), -EINVAL);
}

TEST_F(BlockFile, SizeComesFromTheFirstRange) {
  struct { const char *name; uint64_t base, count; int mapped, error; uint64_t size; int rc; } cases[] = {
      {"mapped extent at the start", 500, 5, 1, 0, 5, 0},
      {"hole at the start", 500, 5, 0, 0, 0, 0},
      {"mapped extent further in", 502, 5, 1, 0, 0, 0},
      {"enumeration error", 0, 0, 0, -EIO, 0, -EIO},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    disk_.first_set = true;
    disk_.first_base = c.base;
    disk_.first_count = c.count;
    disk_.first_mapped = c.mapped;
    disk_.enumerate_error = c.error;
    qor_blk_file *f = nullptr;
    ASSERT_EQ(qor_blk_file_open(dev_.get(), &f, nullptr, 500, 20), c.rc);
    if (c.rc) continue;
    uint64_t size = 0;
    ASSERT_EQ(qor_blk_file_size(f, &size), 0);
    EXPECT_EQ(size, c.size * kBlock);
    ASSERT_EQ(qor_blk_file_close(f), 0);
  }
}

TEST_F(BlockFile, ReadsSeeksAndPartialBlocks) {
  qor_blk_file *f = open(100, 5000);
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> data = blocks_of(0, 4500);
  uint64_t n = 0;
  EXPECT_EQ(qor_blk_file_write(f, data.data(), 100, &n, 0), -EINVAL);
  ASSERT_EQ(qor_blk_file_write(f, data.data(), data.size(), &n, 0), 0);
  ASSERT_EQ(n, data.size());
  // The read writes the buffer out first, then answers nothing at the end.
  std::vector<uint8_t> back(5000 * kBlock);
  ASSERT_EQ(qor_blk_file_read(f, back.data(), kBlock, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(qor_blk_file_read(f, back.data(), 3, &n), -EINVAL);
  EXPECT_EQ(qor_blk_file_seek(f, 7), -EINVAL);
  // From the start: every piece read is at most 2,048 blocks.
  ASSERT_EQ(qor_blk_file_seek(f, 0), 0);
  disk_.reads.clear();
  ASSERT_EQ(qor_blk_file_read(f, back.data(), back.size(), &n), 0);
  EXPECT_EQ(n, data.size());
  EXPECT_EQ(0, std::memcmp(back.data(), data.data(), data.size()));
  ASSERT_EQ(disk_.reads.size(), 3u);
  for (const Disk::Io &r : disk_.reads) EXPECT_LE(r.count, QOR_BLK_FILE_READ_CHUNK);
  // A seek past the end lands at the end.
  ASSERT_EQ(qor_blk_file_seek(f, 9000ull * kBlock), 0);
  uint64_t tell = 0;
  ASSERT_EQ(qor_blk_file_tell(f, &tell), 0);
  EXPECT_EQ(tell, data.size());
  // Rewriting block 1 after a seek back does not grow the file.
  ASSERT_EQ(qor_blk_file_seek(f, kBlock), 0);
  ASSERT_EQ(qor_blk_file_write(f, data.data(), kBlock, &n, 0), 0);
  uint64_t size = 0;
  ASSERT_EQ(qor_blk_file_size(f, &size), 0);
  EXPECT_EQ(size, data.size());
  ASSERT_EQ(qor_blk_file_close(f), 0);
  expect_outside_untouched(100, 5000);
}

TEST_F(BlockFile, AFailedWriteOutKeepsTheBufferAndTheFile) {
  qor_blk_file *f = open(300, 16);
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> data = blocks_of(40, 4);
  uint64_t n = 0;
  ASSERT_EQ(qor_blk_file_write(f, data.data(), data.size(), &n, 0), 0);
  disk_.fail_writes = 1;
  EXPECT_EQ(qor_blk_file_close(f), -EIO);  // still open
  uint64_t tell = 0;
  ASSERT_EQ(qor_blk_file_tell(f, &tell), 0);
  EXPECT_EQ(tell, data.size());
  ASSERT_EQ(qor_blk_file_close(f), 0);
  EXPECT_EQ(0, std::memcmp(&disk_.bytes[300 * kBlock], data.data(), data.size()));

  // A file left open at the list's end writes its buffer out.
  f = open(400, 16);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(qor_blk_file_write(f, data.data(), data.size(), &n, 0), 0);
  qor_blk_file_fini(dev_.get());
  EXPECT_EQ(0, std::memcmp(&disk_.bytes[400 * kBlock], data.data(), data.size()));
  EXPECT_EQ(qor_blk_file_init_io(dev_.get(), &kDiskIo), 0);
}

}  // namespace
