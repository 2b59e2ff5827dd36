// A clean detach whose checkpoint loses a page program on the model card:
// no end record reaches the media and the next start rescans the log.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cardsim/core/card.h"
#include "crash_driver.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_eb_read.h"
#include "kernel/brellan/engine/brellan_engine.h"
#include "temp_root.h"

namespace {

constexpr uint32_t kBlock = 8;     // sectors per write
constexpr uint32_t kWrites = 160;  // writes before the detach
// The operation the card fails: a page program (on one die).
constexpr const char *kRule = "nand_program any";

// The sector `i` of the write at `lba`.
void fill(uint8_t *s, uint64_t lba, uint32_t gen) {
  for (uint32_t b = 0; b < crash::kSectorBytes; b += 8) {
    const uint64_t v = (lba << 20) ^ (uint64_t(gen) << 48) ^ b ^ 0x5A5A5A5A00000000ull;
    std::memcpy(s + b, &v, 8);
  }
}

uint64_t lba_of(uint32_t w) { return uint64_t(w) * 37 % 4000 * kBlock; }

// A detach that does not end within this is taken for hung.
constexpr auto kDetachBound = std::chrono::seconds(60);

// The rig's detach on a thread of its own, its answer within kDetachBound:
// a detach that waits for ever on requests the failed channel never
// completes ends the test program with a message instead of hanging it.
int detach_within_bound(crash::driver_rig &rig) {
  auto result = std::make_shared<std::promise<int>>();
  std::future<int> answer = result->get_future();
  std::thread([&rig, result] { result->set_value(rig.detach()); }).detach();
  if (answer.wait_for(kDetachBound) != std::future_status::ready) {
    std::fprintf(stderr, "the detach did not end within %lld s\n", (long long)kDetachBound.count());
    std::_Exit(1);
  }
  return answer.get();
}

// A checkpoint end record as this test reads the log: the packet header
// (opcode 0x8B; address bits 32-55 in bytes 1-3, bits 0-31 in bytes 4-7,
// address 0xfffffffffb4000), then at byte 10 the first metadata EB and at
// byte 12 the EB of the start record.
struct end_record {
  uint16_t eb;        // where it was found
  uint16_t first_eb;  // the first metadata EB it names
  uint16_t start_eb;
};

std::vector<end_record> find_end_records(brellan_pipeline *pl) {
  static const uint8_t head[8] = {0x8B, 0xFF, 0xFF, 0xFF, 0x00, 0x40, 0xFB, 0xFF};
  std::vector<end_record> out;
  brellan_req_engine *e = &pl->reqs;
  std::vector<uint8_t> page;
  for (uint32_t eb = 1; eb < e->geo.eb_count; eb++) {
    std::vector<uint8_t> data;
    uint32_t off = 0;
    for (uint32_t p = 0; p < e->geo.pages_per_eb; p++) {
      const uint32_t len = brellan_media_page_len(e, uint16_t(eb), uint16_t(p));
      page.assign(len, 0xFF);
      if (brellan_eb_read(pl, uint16_t(eb), off, page.data(), len) != 0) page.assign(len, 0xFF);
      data.insert(data.end(), page.begin(), page.end());
      off += len;
    }
    for (size_t at = 0; at + 16 <= data.size(); at += 8) {
      if (std::memcmp(data.data() + at, head, 8) != 0) continue;
      end_record r{uint16_t(eb), 0, 0};
      std::memcpy(&r.first_eb, data.data() + at + 10, 2);
      std::memcpy(&r.start_eb, data.data() + at + 12, 2);
      out.push_back(r);
    }
  }
  return out;
}

// Formats, attaches and writes the test's blocks.
void prepare(crash::driver_rig &rig, const std::string &dir) {
  std::string err;
  ASSERT_TRUE(rig.start(dir, &err)) << err;
  ASSERT_EQ(rig.format(), 0) << rig.log();
  ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
  std::vector<uint8_t> buf(kBlock * crash::kSectorBytes);
  for (uint32_t w = 0; w < kWrites; w++) {
    for (uint32_t i = 0; i < kBlock; i++) fill(buf.data() + i * crash::kSectorBytes, lba_of(w) + i, w);
    ASSERT_EQ(rig.write(lba_of(w), kBlock, buf.data()), 0) << "write " << w;
  }
  ASSERT_EQ(rig.flush(), 0);
}

class CheckpointFail : public ::testing::Test {
 protected:
  // The page programs of a clean checkpoint of this data, counted once on
  // a run of its own (one driver rig at a time): the same format, writes
  // and detach give the same count.
  static void SetUpTestSuite() {
    rux_test::temp_root other("checkpoint-fail-count");
    crash::driver_rig r;
    prepare(r, other.path("/card"));
    const int id = r.card().faults().add(std::string(kRule) + " 1000000000 fail", nullptr);
    if (id > 0 && r.detach() == 0) clean_programs_ = r.card().faults().seen(id);
    r.stop();
  }

  void SetUp() override { prepare(rig_, root_.path("/card")); }

  // Every block reads back as the newest write of it left it.
  void expect_blocks_intact(const std::string &what) {
    std::vector<uint8_t> got(kBlock * crash::kSectorBytes), want(kBlock * crash::kSectorBytes);
    uint32_t bad = 0;
    for (uint32_t w = 0; w < kWrites; w++) {
      uint32_t newest = w;
      for (uint32_t v = w + 1; v < kWrites; v++)
        if (lba_of(v) == lba_of(w)) newest = v;
      if (newest != w) continue;
      for (uint32_t i = 0; i < kBlock; i++) fill(want.data() + i * crash::kSectorBytes, lba_of(w) + i, w);
      ASSERT_EQ(rig_.read(lba_of(w), kBlock, got.data()), 0) << what << ": read " << w;
      if (got != want) bad++;
    }
    EXPECT_EQ(bad, 0u) << what << ": blocks that do not read back as written";
  }

  // Stops the driver and starts it again over the same media.
  void restart() {
    rig_.stop();
    std::string err;
    ASSERT_TRUE(rig_.start(root_.path("/card"), &err)) << err;
  }

  static inline uint64_t clean_programs_ = 0;
  rux_test::temp_root root_{"checkpoint-fail"};
  crash::driver_rig rig_;
};

// The control: a clean detach leaves its end record (as the test reads the
// log) and the next start takes the checkpoint, not a rescan.
TEST_F(CheckpointFail, ACleanDetachEndsWithItsRecordAndTheNextStartLoadsIt) {
  int id = rig_.card().faults().add(std::string(kRule) + " 1000000000 fail", nullptr);
  ASSERT_GT(id, 0);
  ASSERT_EQ(rig_.detach(), 0) << rig_.log();
  const uint64_t programs = rig_.card().faults().seen(id);
  EXPECT_GT(programs, 2u);
  auto ends = find_end_records(rig_.pipeline());
  ASSERT_EQ(ends.size(), 1u) << "end records of the checkpoint";
  EXPECT_NE(ends[0].first_eb, ends[0].start_eb) << "the metadata starts in an EB of its own";
  restart();
  ASSERT_EQ(rig_.attach(), 0) << rig_.attach_log();
  EXPECT_EQ(rig_.attach_log().find("reattached after unclean shutdown"), std::string::npos) << rig_.attach_log();
  expect_blocks_intact("after the checkpoint");
}

// The k-th page program of the checkpoint fails (its position given as a
// share of the programs a clean checkpoint of the same data makes, so the
// failure lands among the metadata blocks, not on the start or end record).
// The card then fails the channel: every block write still outstanding
// (most of them at the early shares) must complete with an error, and the
// detach must answer within a bound.
class CheckpointFailAt : public CheckpointFail, public ::testing::WithParamInterface<int> {};

TEST_P(CheckpointFailAt, AFailedBlockWriteLeavesNoEndRecordAndTheNextStartRescans) {
  const uint64_t clean_programs = clean_programs_;
  ASSERT_GT(clean_programs, 8u);
  // The failing program at GetParam() / 6 of the clean checkpoint's.
  const uint64_t k = clean_programs * uint64_t(GetParam()) / 6;
  const int id = rig_.card().faults().add(std::string(kRule) + " " + std::to_string(k) + " fail", nullptr);
  ASSERT_GT(id, 0);
  const int rc = detach_within_bound(rig_);
  ASSERT_EQ(rig_.card().faults().fired(id), 1u) << "the rule fired on program " << k;
  rig_.card().faults().clear();
  EXPECT_LT(rc, 0) << "the detach reports the failed checkpoint\n" << rig_.log();
  EXPECT_NE(rig_.log().find("checkpoint write failed"), std::string::npos) << rig_.log();
  EXPECT_TRUE(find_end_records(rig_.pipeline()).empty()) << "an end record reached the media";
  restart();
  ASSERT_EQ(rig_.attach(), 0) << rig_.attach_log();
  EXPECT_NE(rig_.attach_log().find("reattached after unclean shutdown"), std::string::npos) << rig_.attach_log();
  expect_blocks_intact("after the rescan");
  // And a clean detach now leaves a checkpoint the start after takes.
  ASSERT_EQ(rig_.detach(), 0) << rig_.log();
  restart();
  ASSERT_EQ(rig_.attach(), 0) << rig_.attach_log();
  EXPECT_EQ(rig_.attach_log().find("reattached after unclean shutdown"), std::string::npos) << rig_.attach_log();
  expect_blocks_intact("after the next checkpoint");
}

INSTANTIATE_TEST_SUITE_P(SharesOfTheCheckpoint, CheckpointFailAt, ::testing::Values(2, 3, 4, 5));

}  // namespace
