// The groomer keeps an almost full device writable: a small model card
// formatted to its default capacity is filled to 90 %, then overwritten
// with random 4 KiB writes until far more has been written than its media
// holds. Every write must succeed (so the groomer reclaimed EBs all along,
// ahead of the writes), every block must read back as last written, and
// again after a clean detach and attach. Bounded in bytes and in time.
// Skips where FUSE cannot mount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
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

constexpr size_t kBlock = 4096;

bool mounted(const std::string &dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.find(" " + dir + " ") != std::string::npos) return true;
  return false;
}

struct aligned {
  explicit aligned(size_t n) {
    void *p = nullptr;
    if (posix_memalign(&p, kBlock, n) == 0) data = static_cast<uint8_t *>(p);
  }
  ~aligned() { free(data); }
  aligned(const aligned &) = delete;
  aligned &operator=(const aligned &) = delete;
  uint8_t *data = nullptr;
};

// A block's contents name the block and its generation, so a read shows
// which write it returned.
void stamp(uint8_t *p, uint64_t block, uint32_t gen) {
  uint64_t x = block * 0x9E3779B97F4A7C15ull + gen;
  for (size_t i = 0; i < kBlock; i += 8) {
    x ^= x >> 12, x ^= x << 25, x ^= x >> 27;
    uint64_t v = x * 0x2545F4914F6CDD1Dull;
    std::memcpy(p + i, &v, 8);
  }
  std::memcpy(p, &block, 8);
  std::memcpy(p + 8, &gen, 4);
}

class groom_soak : public format_host_fixture {
 protected:
  // The model's default card (about 0.4 GB formatted): the writes go round
  // its media in a bounded time.
  std::string profile() const override { return ""; }
  // Blocks of 4 KiB the log's EBs hold, from the format's geometry line
  // ("<n> EBs, <u> data units of <b> bytes per EB"); the map's two EBs
  // hold no data.
  uint64_t MediaBlocks() {
    const std::string log = module_host().log();
    const size_t at = log.find(" EBs, ");
    if (at == std::string::npos) return 0;
    size_t start = log.rfind(' ', at - 1);
    const uint64_t ebs = std::strtoull(log.c_str() + start + 1, nullptr, 10);
    const uint64_t units = std::strtoull(log.c_str() + at + 6, nullptr, 10);
    return ebs > 2 ? (ebs - 2) * units * 512 / kBlock : 0;
  }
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
  void Attach() {
    const rux_test::tool_result t = run(QOR_ATTACH_BINARY, "/dev/wyc0");
    ASSERT_EQ(t.code, 0) << t.out << t.err << module_host().log();
    ASSERT_TRUE(WaitDisk(true)) << module_host().log();
  }
  void Detach() {
    const rux_test::tool_result t = run(QOR_DETACH_BINARY, "/dev/wyc0");
    ASSERT_EQ(t.code, 0) << t.out << t.err;
    ASSERT_TRUE(WaitDisk(false));
  }
  int Open() {
    int fd = open(disk_.c_str(), O_RDWR | O_DIRECT);
    if (fd < 0 && errno == EINVAL) fd = open(disk_.c_str(), O_RDWR);
    return fd;
  }
  // Every block reads back as its last write.
  void Verify(const std::vector<uint32_t> &gen) {
    int fd = Open();
    ASSERT_GE(fd, 0) << strerror(errno);
    constexpr size_t kChunk = 64;
    aligned buf(kChunk * kBlock), want(kBlock);
    for (uint64_t b = 0; b < gen.size(); b += kChunk) {
      const size_t n = std::min<size_t>(kChunk, gen.size() - b);
      ASSERT_EQ(pread(fd, buf.data, n * kBlock, off_t(b * kBlock)), ssize_t(n * kBlock)) << strerror(errno);
      for (size_t i = 0; i < n; i++) {
        if (gen[b + i] == 0) continue;
        stamp(want.data, b + i, gen[b + i]);
        uint64_t got_block = 0;
        uint32_t got_gen = 0;
        std::memcpy(&got_block, buf.data + i * kBlock, 8);
        std::memcpy(&got_gen, buf.data + i * kBlock + 8, 4);
        ASSERT_EQ(std::memcmp(buf.data + i * kBlock, want.data, kBlock), 0)
            << "block " << b + i << " (generation " << gen[b + i] << ") reads block " << got_block << " generation "
            << got_gen;
      }
    }
    close(fd);
  }
  std::string disk_;
};

TEST_F(groom_soak, RandomWritesOnANinetyPercentFullDeviceKeepSucceeding) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
  if (!mounted(root().path("/disks"))) GTEST_SKIP() << "FUSE cannot mount here";
  ASSERT_EQ(run(QOR_FORMAT_BINARY, "-y -q /dev/wyc0").code, 0) << module_host().log();
  ASSERT_NO_FATAL_FAILURE(Attach());
  const uint64_t bytes = std::filesystem::file_size(disk_);
  const uint64_t blocks = bytes / kBlock;
  const uint64_t filled = blocks * 9 / 10;
  std::vector<uint32_t> gen(filled, 0);
  int fd = Open();
  ASSERT_GE(fd, 0) << strerror(errno);
  const auto t0 = std::chrono::steady_clock::now();
  // The fill, 256 KiB at a time.
  constexpr size_t kRun = 64;
  aligned run_buf(kRun * kBlock);
  for (uint64_t b = 0; b < filled; b += kRun) {
    const size_t n = std::min<size_t>(kRun, filled - b);
    for (size_t i = 0; i < n; i++) stamp(run_buf.data + i * kBlock, b + i, 1), gen[b + i] = 1;
    ASSERT_EQ(pwrite(fd, run_buf.data, n * kBlock, off_t(b * kBlock)), ssize_t(n * kBlock))
        << "fill at block " << b << ": " << strerror(errno) << "\n" << module_host().log();
  }
  const double fill_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("fill: %.1f MiB in %.1f s\n", double(filled * kBlock) / (1 << 20), fill_s);
  // Random 4 KiB overwrites within the time bound, until fill and
  // overwrites together are a quarter more than the log's EBs hold: from
  // some point on every write lands in an EB the groomer reclaimed.
  const uint64_t media_blocks = MediaBlocks();
  ASSERT_GT(media_blocks, filled) << module_host().log();
  std::mt19937_64 rng(20261227);
  const uint64_t target = media_blocks + media_blocks / 4 - filled;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(400);
  aligned one(kBlock);
  const auto random_t0 = std::chrono::steady_clock::now();
  uint64_t written = 0;
  for (; written < target && std::chrono::steady_clock::now() < deadline; written++) {
    const uint64_t b = rng() % filled;
    stamp(one.data, b, ++gen[b]);
    ASSERT_EQ(pwrite(fd, one.data, kBlock, off_t(b * kBlock)), ssize_t(kBlock))
        << "random write " << written << " at block " << b << ": " << strerror(errno) << "\n"
        << module_host().log();
  }
  close(fd);
  const double random_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - random_t0).count();
  std::printf("random 4 KiB writes: %llu of %llu in %.1f s, %.0f IOPS (device %llu blocks, media %llu)\n",
              (unsigned long long)written, (unsigned long long)target, random_s, random_s > 0 ? written / random_s : 0.0,
              (unsigned long long)blocks, (unsigned long long)media_blocks);
  EXPECT_GT(filled + written, media_blocks + media_blocks / 10)
      << "too few writes within the time bound to need the groomer";
  ASSERT_NO_FATAL_FAILURE(Verify(gen));
  ASSERT_NO_FATAL_FAILURE(Detach());
  // The groomer's own account of its copying, printed as it tears down.
  {
    const std::string log = module_host().log();
    const size_t at = log.find("groomer copied ");
    if (at != std::string::npos) std::printf("%s\n", log.substr(at, log.find('\n', at) - at).c_str());
  }
  ASSERT_NO_FATAL_FAILURE(Attach());
  ASSERT_NO_FATAL_FAILURE(Verify(gen));
}

}  // namespace
