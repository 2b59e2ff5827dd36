// A clean detach whose checkpoint loses a page program on the model card:
// no end record reaches the media, the next start rescans the log, and so
// does a start after a power loss that follows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cardsim/core/card.h"
#include "cardsim/nand/nand_array.h"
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
  uint32_t offset;    // its byte offset in that EB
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
      end_record r{uint16_t(eb), uint32_t(at), 0, 0};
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

// Where in a clean checkpoint of the test's data a page program fails, as
// the ordinal of that program among the checkpoint's (1 = its first).
struct failure_point {
  const char *name;
  int share;  // > 0: at share / 6 of the clean checkpoint's programs
  // A power loss after the recovery and more writes must leave a card
  // that attaches too: the unreadable page lies in an EB of the
  // checkpoint's own, which the rescan passes over on every later start,
  // or (the start record's page) at the end of a data EB, which the
  // attach's pass-over note names.
  bool later_power_loss;
};

// The programs of a clean checkpoint, counted once on a run of its own
// (one driver rig at a time): the same format, writes and detach give the
// same programs in the same order.
struct clean_checkpoint {
  uint64_t programs = 0;      // page programs (one die each)
  uint64_t start_record = 0;  // the first program into the start record's EB
  uint64_t first_metadata = 0; // the first program into the first metadata EB
  uint64_t end_record = 0;    // the first program of the end record's page
  uint64_t first_page_programs = 0;  // programs of the first metadata EB's first page
};

class CheckpointFail : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rux_test::temp_root other("checkpoint-fail-count");
    crash::driver_rig r;
    prepare(r, other.path("/card"));
    const size_t mark = r.journal_size();
    const int id = r.card().faults().add(std::string(kRule) + " 1000000000 fail", nullptr);
    if (id > 0 && r.detach() == 0) {
      clean_.programs = r.card().faults().seen(id);
      const auto ends = find_end_records(r.pipeline());
      const cardsim::NandJournal j = r.array().journal();
      if (ends.size() == 1) {
        // The end record is the last the checkpoint writes: its page is the
        // last the checkpoint programs in its EB.
        uint32_t end_page = 0;
        for (size_t i = mark; i < j.size(); i++)
          if (j[i].kind == cardsim::NandJournalRecord::program && j[i].block == ends[0].eb && j[i].page > end_page)
            end_page = j[i].page;
        uint64_t n = 0;
        for (size_t i = mark; i < j.size(); i++) {
          if (j[i].kind != cardsim::NandJournalRecord::program) continue;
          n++;
          if (!clean_.start_record && j[i].block == ends[0].start_eb) clean_.start_record = n;
          if (!clean_.first_metadata && j[i].block == ends[0].first_eb) clean_.first_metadata = n;
          if (!clean_.end_record && j[i].block == ends[0].eb && j[i].page == end_page) clean_.end_record = n;
          if (j[i].block == ends[0].first_eb && j[i].page == 0) clean_.first_page_programs++;
        }
      }
    }
    r.stop();
  }

  void SetUp() override { prepare(rig_, root_.path("/card")); }

  // The newest write of every block the test wrote, by LBA.
  std::map<uint64_t, uint32_t> newest() const {
    std::map<uint64_t, uint32_t> m;
    for (uint32_t w = 0; w < kWrites; w++) m[lba_of(w)] = w;
    for (const auto &[lba, gen] : later_) m[lba] = gen;
    return m;
  }

  // Every block reads back as the newest acknowledged write of it left it.
  void expect_blocks_intact(crash::driver_rig &rig, const std::string &what) {
    std::vector<uint8_t> got(kBlock * crash::kSectorBytes), want(kBlock * crash::kSectorBytes);
    uint32_t bad = 0;
    for (const auto &[lba, gen] : newest()) {
      for (uint32_t i = 0; i < kBlock; i++) fill(want.data() + i * crash::kSectorBytes, lba + i, gen);
      ASSERT_EQ(rig.read(lba, kBlock, got.data()), 0) << what << ": read " << lba;
      if (got != want) bad++;
    }
    EXPECT_EQ(bad, 0u) << what << ": blocks that do not read back as written";
  }
  void expect_blocks_intact(const std::string &what) { expect_blocks_intact(rig_, what); }

  // More writes after the recovery, some over the first ones, acknowledged
  // and flushed.
  void write_more() {
    std::vector<uint8_t> buf(kBlock * crash::kSectorBytes);
    for (uint32_t w = 0; w < kWrites / 2; w++) {
      const uint64_t lba = uint64_t(w) * 53 % 6000 * kBlock;
      const uint32_t gen = kWrites + w;
      for (uint32_t i = 0; i < kBlock; i++) fill(buf.data() + i * crash::kSectorBytes, lba + i, gen);
      ASSERT_EQ(rig_.write(lba, kBlock, buf.data()), 0) << "later write " << w;
      later_.emplace_back(lba, gen);
    }
    ASSERT_EQ(rig_.flush(), 0);
  }

  // Stops the driver and starts it again over the same media; the media
  // operations of the run that ends are kept for power_loss_image.
  void restart() {
    std::string err;
    ASSERT_TRUE(history_.restart(rig_, root_.path("/card"), &err)) << err;
  }

  void power_loss_image(const std::string &dir) {
    std::string err;
    ASSERT_TRUE(history_.power_loss_image(rig_, root_.path("/card"), dir, &err)) << err;
  }

  static inline clean_checkpoint clean_;
  rux_test::temp_root root_{"checkpoint-fail"};
  crash::driver_rig rig_;
  crash::card_history history_;                      // the runs before this one
  std::vector<std::pair<uint64_t, uint32_t>> later_;  // writes after the recovery
};

bool rescanned(const crash::driver_rig &rig) {
  return rig.attach_log().find("reattached after unclean shutdown") != std::string::npos;
}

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
  EXPECT_FALSE(rescanned(rig_)) << rig_.attach_log();
  expect_blocks_intact("after the checkpoint");
}

// One page program of the checkpoint fails: on the start record's page (in
// the last data EB), on the first page of the first metadata EB (its
// opener's program, or at 1/6 of the clean checkpoint's programs one after
// the opener, where the metadata records begin: the EB then holds its
// opener and nothing readable), among the metadata blocks (at shares of
// the programs a clean checkpoint of the same data makes), or on the end
// record's page. The card then fails the channel: every block write still
// outstanding must complete with an error, and the detach must answer
// within a bound. The next start must rescan with every acknowledged block
// intact. Then more writes, a power loss after them must leave a card that
// attaches again with all of them; and a clean detach leaves a checkpoint
// the start after takes.
class CheckpointFailAt : public CheckpointFail, public ::testing::WithParamInterface<failure_point> {
 protected:
  uint64_t program() const {
    const failure_point &p = GetParam();
    if (p.share > 0) return clean_.programs * uint64_t(p.share) / 6;
    if (std::string(p.name) == "start_record") return clean_.start_record;
    if (std::string(p.name) == "first_metadata_opener") return clean_.first_metadata;
    return clean_.end_record;
  }
};

TEST_P(CheckpointFailAt, AFailedProgramLeavesNoEndRecordAndEveryAcknowledgedBlockSurvives) {
  ASSERT_GT(clean_.programs, 8u);
  // The first metadata EB's first page takes the programs from
  // first_metadata on: 1/6 of the checkpoint lies on it, after the opener.
  ASSERT_GT(clean_.programs / 6, clean_.first_metadata);
  ASSERT_LT(clean_.programs / 6, clean_.first_metadata + clean_.first_page_programs);
  ASSERT_GT(clean_.start_record, 0u);
  ASSERT_GT(clean_.first_metadata, clean_.start_record) << "the metadata follows the start record";
  ASSERT_GT(clean_.end_record, clean_.first_metadata);
  const uint64_t k = program();
  ASSERT_GT(k, 0u);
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
  EXPECT_TRUE(rescanned(rig_)) << rig_.attach_log();
  expect_blocks_intact("after the rescan");

  // More acknowledged writes, then a power loss: the rescan walks the log
  // over the failed checkpoint's EBs.
  const bool cut_too = GetParam().later_power_loss;
  write_more();
  if (HasFatalFailure()) return;
  const std::string cut = root_.path("/cut");
  if (cut_too) power_loss_image(cut);
  if (HasFatalFailure()) return;
  // And a clean detach now leaves a checkpoint the start after takes.
  ASSERT_EQ(rig_.detach(), 0) << rig_.log();
  restart();
  ASSERT_EQ(rig_.attach(), 0) << rig_.attach_log();
  EXPECT_FALSE(rescanned(rig_)) << rig_.attach_log();
  expect_blocks_intact("after the next checkpoint");
  rig_.stop();
  if (!cut_too) return;

  crash::driver_rig after_cut;
  std::string err;
  ASSERT_TRUE(after_cut.start(cut, &err)) << err;
  ASSERT_EQ(after_cut.attach(), 0) << after_cut.attach_log();
  EXPECT_TRUE(rescanned(after_cut)) << after_cut.attach_log();
  expect_blocks_intact(after_cut, "after the power loss");
}

INSTANTIATE_TEST_SUITE_P(PointsOfTheCheckpoint, CheckpointFailAt,
                         ::testing::Values(failure_point{"start_record", 0, true},
                                           failure_point{"first_metadata_opener", 0, true},
                                           failure_point{"first_metadata_program", 1, true},
                                           failure_point{"blocks_2_of_6", 2, true},
                                           failure_point{"blocks_3_of_6", 3, true},
                                           failure_point{"blocks_4_of_6", 4, true},
                                           failure_point{"blocks_5_of_6", 5, true},
                                           failure_point{"end_record", 0, true}),
                         [](const ::testing::TestParamInfo<failure_point> &i) { return std::string(i.param.name); });

}  // namespace
