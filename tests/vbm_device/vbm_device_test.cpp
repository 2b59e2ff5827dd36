// Validity-bitmap records and trim notes on an attached device, over the
// whole driver in process and a model card.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../agents/info_request.h"
#include "../crash/crash_driver.h"
#include "../crash/crash_maps.h"
#include "cardsim/nand/nand_array.h"
#include "kernel/brellan/engine/brellan_flush.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/core/device/qor_device_vbm.h"
#include "kernel/log/qor_log.h"
#include "kernel/log/reclaim/qor_leb_reclaim.h"
#include "kernel/log/rescan/qor_rescan.h"
#include "kernel/log/vbm/qor_vbm.h"
#include "kernel/log/vbm/qor_vbm_trim_carry.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"
#include "temp_root.h"

namespace {

constexpr uint64_t kTrimmed = 64;     // the trimmed range [64, 64 + 32)
constexpr uint32_t kTrimCount = 32;
constexpr uint64_t kFiller = 100000;  // filler writes start here
constexpr uint32_t kChunk = 64;

std::vector<uint8_t> pattern(uint64_t lba, uint32_t count, uint8_t gen) {
  std::vector<uint8_t> b(size_t(count) * crash::kSectorBytes);
  for (uint32_t s = 0; s < count; s++)
    for (uint32_t i = 0; i < crash::kSectorBytes; i++) b[size_t(s) * crash::kSectorBytes + i] = uint8_t(lba + s + gen + i);
  return b;
}

// The EB the next packet lands in (the log's tail may be opened ahead).
uint16_t tail_of(crash::driver_rig &rig) {
  brellan_append_point ap{};
  brellan_get_append_point(rig.device()->engine, &ap);
  return ap.eb;
}

// Writes filler chunks from *next until the append EB changes.
void fill_until_new_eb(crash::driver_rig &rig, uint64_t *next, uint8_t gen) {
  const uint16_t start = tail_of(rig);
  for (int i = 0; i < 100000 && tail_of(rig) == start; i++) {
    ASSERT_EQ(rig.write(*next, kChunk, pattern(*next, kChunk, gen).data()), 0);
    *next += kChunk;
  }
  ASSERT_NE(tail_of(rig), start);
}

// How the trimmed range is meant to stay trimmed: the reclaim carries the
// note (the device's bookkeeping, its writer running); a bitmap record of
// the data's EB written after the trim (no carry, records by hand); or
// nothing (no carry, no record: the writer never runs).
enum class bookkeeping { with, record_only, without };

std::string g_log;  // what the driver printed before the cut, for failures

// With the device's writer thread stopped: takes writer steps by hand,
// every LEB due, each step's writes waited for, until `done(vbm)` holds.
// False when it does not within a generous deadline.
template <class F> bool write_records_until(qor_device *d, F done) {
  qor_vbm *v = qor_device_vbm_of(d);
  if (!v) return false;
  for (int i = 0; i < 4000; i++) {
    if (done(v)) return true;
    qor_vbm_sync_order(v);
    norwyn_spin_lock(&v->lebs->lock);
    v->target = ~0ull;
    norwyn_spin_unlock(&v->lebs->lock);
    if (qor_vbm_writer_step(v) == 0) kqor_msleep(5);
    for (int w = 0; w < 4000 && qor_vbm_writes_in_flight(v); w++) kqor_msleep(1);
  }
  return done(v);
}

// Whether EB's newest record was taken when the append point had reached
// the LEB of sequence `seq` or a later one.
bool record_taken_from(const qor_vbm *v, uint16_t eb, uint64_t seq) {
  return v->leb[eb].location.eb != QOR_VBM_NO_EB && (v->leb[eb].media_pos >> 24) >= seq;
}

// Cuts the power at the journal's present length: a copy of the card with
// the media as the journal has it, in `scratch`.
bool cut_here(crash::driver_rig &rig, const std::string &dir, const std::string &scratch) {
  const size_t cut = rig.journal_size();
  g_log = rig.log();
  const cardsim::NandJournal journal = rig.array().journal();
  const cardsim::NandGeometry geometry = rig.array().geometry();
  rig.stop();
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  std::string why;
  EXPECT_TRUE(crash::copy_card_files(dir, scratch));
  EXPECT_NE(cardsim::NandArray::replay(journal, cut, geometry, scratch, &why), nullptr) << why;
  return !::testing::Test::HasFailure();
}

// Writes the range (EB x), trims it (its note lands in EB y, which holds
// nothing else that stays valid), reclaims y, and cuts the power there.
// Answers what a fresh driver then reads of the range.
std::vector<uint8_t> trimmed_after_cut(bookkeeping mode, bool *from_ckpt_out) {
  rux_test::temp_root root("vbm-device");
  const std::string dir = root.dir() + "/card", scratch = root.dir() + "/cut";
  std::vector<uint8_t> out;
  crash::driver_rig rig;
  std::string why;
  EXPECT_TRUE(rig.start(dir, &why)) << why;
  EXPECT_EQ(rig.format(), 0) << rig.log();
  EXPECT_TRUE(rig.persistent_trim());
  EXPECT_EQ(rig.attach(), 0) << rig.attach_log();
  if (::testing::Test::HasFailure()) return out;
  qor_device *d = rig.device();
  EXPECT_EQ(qor_device_vbm_of(d) != nullptr, true);
  if (::testing::Test::HasFailure()) return out;
  // Only the running writer writes records on its own.
  if (mode != bookkeeping::with) qor_device_vbm_stop(d);

  EXPECT_EQ(rig.write(kTrimmed, kTrimCount, pattern(kTrimmed, kTrimCount, 1).data()), 0);
  const uint16_t x = tail_of(rig);
  uint64_t next = kFiller;
  fill_until_new_eb(rig, &next, 1);
  // The note's EB: the trim, then fillers that are overwritten later.
  EXPECT_EQ(rig.trim(kTrimmed, kTrimCount), 0);
  const uint16_t y = tail_of(rig);
  const uint64_t y_fill = next;
  fill_until_new_eb(rig, &next, 2);
  for (uint64_t lba = y_fill; lba < next; lba += kChunk)
    EXPECT_EQ(rig.write(lba, kChunk, pattern(lba, kChunk, 3).data()), 0);
  EXPECT_EQ(rig.flush(), 0);
  if (::testing::Test::HasFailure()) return out;
  EXPECT_NE(tail_of(rig), y);
  if (mode == bookkeeping::record_only) {
    // x's record, taken after y was left (so after the trim), lies past y
    // and outlives its reclaim.
    const uint64_t after_y = d->log.lebs.lebs[y].sequence + 1;
    EXPECT_TRUE(write_records_until(d, [&](const qor_vbm *v) { return record_taken_from(v, x, after_y); }))
        << rig.log();
    EXPECT_NE(qor_device_vbm_of(d)->leb[x].location.eb, y);
    EXPECT_EQ(rig.flush(), 0);
  }
  if (::testing::Test::HasFailure()) return out;

  qor_reclaim rc;
  qor_reclaim_init(&rc, &d->log, mode == bookkeeping::with ? qor_device_vbm_of(d) : nullptr);
  EXPECT_EQ(qor_leb_reclaim(&rc, y), 0) << rig.log();
  EXPECT_EQ(rig.flush(), 0);
  // The power goes here: the media as the journal has it now.
  if (!cut_here(rig, dir, scratch)) return out;

  crash::driver_rig again;
  EXPECT_TRUE(again.start(scratch, &why)) << why;
  EXPECT_EQ(again.attach(), 0) << again.attach_log();
  if (::testing::Test::HasFailure()) return out;
  *from_ckpt_out = (again.device()->flags & (1u << QOR_DEVF_MD_FROM_CKPT)) != 0;
  out.resize(size_t(kTrimCount) * crash::kSectorBytes);
  EXPECT_EQ(again.read(kTrimmed, kTrimCount, out.data()), 0);
  // The fillers that stayed read back (the reclaimed EB held none of them).
  std::vector<uint8_t> f(size_t(kChunk) * crash::kSectorBytes);
  EXPECT_EQ(again.read(y_fill, kChunk, f.data()), 0);
  EXPECT_EQ(f, pattern(y_fill, kChunk, 3));
  again.stop();
  return out;
}

// The trimmed range reads zeros after its note's EB was reclaimed and the
// power cut: the reclaim carried the note, or (no carry) the data's EB has
// a bitmap record written after the trim, which the rescan reads back and
// which keeps it from replaying the trimmed units.
TEST(VbmDevice, TrimSurvivesTheReclaimOfItsNotesEbAndAPowerCut) {
  const struct {
    const char *name;
    bookkeeping mode;
  } rows[] = {{"the reclaim carries the note", bookkeeping::with},
              {"a record after the trim, no carry", bookkeeping::record_only}};
  for (const auto &row : rows) {
    bool from_ckpt = true;
    const std::vector<uint8_t> got = trimmed_after_cut(row.mode, &from_ckpt);
    ASSERT_FALSE(got.empty()) << row.name;
    EXPECT_FALSE(from_ckpt) << row.name << ": the cut must leave a log to rescan";
    EXPECT_EQ(got, std::vector<uint8_t>(got.size(), 0)) << row.name << ": the trimmed range read data again\n"
                                                        << g_log;
  }
}

// The same reclaim without the device's bookkeeping and without records:
// the note goes with its EB and the rescan maps the older EB's copy of the
// range again.
TEST(VbmDevice, WithoutTheBookkeepingTheTrimmedDataComesBack) {
  bool from_ckpt = true;
  const std::vector<uint8_t> got = trimmed_after_cut(bookkeeping::without, &from_ckpt);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got, pattern(kTrimmed, kTrimCount, 1));
}

// The writer keeps records current as the log grows and writes them again
// after a clean detach; a forced rescan of the same media leaves the
// driver's ranges of the tree as the fast road loaded them.
// "ptrim_stats" lists the LEBs by record position, oldest first.
TEST(VbmDevice, WriterKeepsRecordsAcrossDetachAndRescan) {
  rux_test::temp_root root("vbm-device-writer");
  const std::string dir = root.dir() + "/card";
  crash::driver_rig rig;
  std::string why;
  ASSERT_TRUE(rig.start(dir, &why)) << why;
  ASSERT_EQ(rig.format(), 0) << rig.log();
  ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
  uint64_t next = kFiller;
  for (int e = 0; e < 6; e++) fill_until_new_eb(rig, &next, 1);
  ASSERT_FALSE(::testing::Test::HasFailure());
  auto records = [&](crash::driver_rig &r) {
    qor_vbm *v = qor_device_vbm_of(r.device());
    uint32_t n = 0;
    if (!v) return n;
    for (uint32_t e = 0; e < v->lebs->eb_span; e++) n += v->leb[e].location.eb != QOR_VBM_NO_EB;
    return n;
  };
  // The writer runs on its own thread: give it a moment.
  auto wait_records = [&](crash::driver_rig &r, uint32_t want) {
    uint32_t n = 0;
    for (int i = 0; i < 1000 && (n = records(r)) < want; i++) kqor_msleep(5);
    return n;
  };
  const uint32_t seen = wait_records(rig, 3);
  EXPECT_GE(seen, 3u);

  infotest::info_dir nodes{"norwyn.qor." + std::string(rig.device()->name) + "."};
  const std::string list = nodes.text("data.ptrim_stats", KQOR_INFO_SEQ);
  EXPECT_NE(list.find("Log size: "), std::string::npos) << list;
  EXPECT_NE(list.find("Mid mark pos: "), std::string::npos) << list;
  EXPECT_NE(list.find("   0 "), std::string::npos) << list;

  ASSERT_EQ(rig.detach(), 0);
  // The media after the clean detach, for the forced rescan below.
  const size_t cut = rig.journal_size();
  const cardsim::NandJournal journal = rig.array().journal();
  const cardsim::NandGeometry geometry = rig.array().geometry();
  std::vector<crash::map_snapshot> fast;
  {
    crash::map_watch watch;
    ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
    fast = watch.take();
  }
  EXPECT_NE(rig.device()->flags & (1u << QOR_DEVF_MD_FROM_CKPT), 0u);
  EXPECT_GE(wait_records(rig, seen), seen);
  rig.stop();

  // The fast road and a forced rescan of the same media leave the same
  // maps (the records' slots and units included).
  const std::string scratch = root.dir() + "/again";
  ASSERT_TRUE(crash::copy_card_files(dir, scratch));
  ASSERT_NE(cardsim::NandArray::replay(journal, cut, geometry, scratch, &why), nullptr) << why;
  crash::driver_rig again;
  ASSERT_TRUE(again.start(scratch, &why)) << why;
  std::vector<crash::map_snapshot> scanned;
  {
    crash::map_watch watch;
    ASSERT_EQ(again.attach(QOR_ATTACH_FORCE_RESCAN), 0) << again.attach_log();
    scanned = watch.take();
  }
  ASSERT_EQ(fast.size(), 1u);
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_TRUE(fast[0].from_checkpoint);
  // The checkpoint kept the records' slots, and the rescan rebuilt the
  // same ones.
  EXPECT_GT(std::count_if(fast[0].extents.begin(), fast[0].extents.end(),
                          [](const crash::map_extent &e) { return e.lba >= QOR_VBM_SLOT_BASE &&
                                                                  e.lba < QOR_VBM_SLOT_BASE + QOR_VBM_SLOT_RANGE; }),
            0)
      << "the checkpoint kept no record slot";
  // The driver's own ranges of the tree (the record slots among them).
  auto system_only = [](crash::map_snapshot m) {
    std::vector<crash::map_extent> keep;
    for (const crash::map_extent &e : m.extents)
      if (e.lba >= QOR_MDTREE_SYS_START) keep.push_back(e);
    m.extents = keep;
    m.valid.clear();
    m.valid_counts.clear();
    return m;
  };
  EXPECT_EQ(crash::describe_difference(system_only(fast[0]), system_only(scanned[0])), "");
  EXPECT_GE(wait_records(again, seen), seen);
  again.stop();
}

// A record of the append EB taken while that EB was still being written
// holds its later units invalid; data written there after the record must
// still come back after a power cut, and data written before it too.
TEST(VbmDevice, RecordNewerThanDataDoesNotHideDataWrittenAfterIt) {
  rux_test::temp_root root("vbm-device-after");
  const std::string dir = root.dir() + "/card", scratch = root.dir() + "/cut";
  crash::driver_rig rig;
  std::string why;
  ASSERT_TRUE(rig.start(dir, &why)) << why;
  ASSERT_EQ(rig.format(), 0) << rig.log();
  ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
  qor_device *d = rig.device();
  ASSERT_NE(qor_device_vbm_of(d), nullptr);
  qor_device_vbm_stop(d);
  uint64_t next = kFiller;
  fill_until_new_eb(rig, &next, 1);
  ASSERT_FALSE(::testing::Test::HasFailure());
  // Before: in the append EB x, ahead of x's record.
  constexpr uint64_t kBefore = 4096, kAfter = 8192;
  ASSERT_EQ(rig.write(kBefore, kChunk, pattern(kBefore, kChunk, 5).data()), 0);
  ASSERT_EQ(rig.flush(), 0);
  const uint16_t x = tail_of(rig);
  // x's record, taken while x is the append EB.
  ASSERT_TRUE(write_records_until(d, [&](const qor_vbm *v) {
    return tail_of(rig) == x && record_taken_from(v, x, d->log.lebs.lebs[x].sequence);
  })) << rig.log();
  ASSERT_EQ(qor_device_vbm_of(d)->leb[x].media_pos >> 24, d->log.lebs.lebs[x].sequence);
  // After: still in x, behind the record's position.
  ASSERT_EQ(rig.write(kAfter, kChunk, pattern(kAfter, kChunk, 6).data()), 0);
  ASSERT_EQ(tail_of(rig), x);
  // x is closed before the cut, so the rescan takes its record.
  fill_until_new_eb(rig, &next, 2);
  ASSERT_EQ(rig.flush(), 0);
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(cut_here(rig, dir, scratch));

  // What the rescan found of x's record, seen as the rescan ends (before
  // the writer runs again).
  struct seen_record {
    uint16_t eb = 0;
    int rescans = 0, from_checkpoint = 0, found = 0;
    uint64_t seq = 0;
  } seen;
  seen.eb = x;
  auto look = [](const qor_rescan_target *t, void *ctx) {
    seen_record *r = static_cast<seen_record *>(ctx);
    r->rescans++;
    r->from_checkpoint = t->from_checkpoint;
    if (t->vbm && t->vbm->leb && t->vbm->leb[r->eb].location.eb != QOR_VBM_NO_EB) {
      r->found = 1;
      r->seq = t->vbm->leb[r->eb].media_pos >> 24;
    }
  };
  crash::driver_rig again;
  ASSERT_TRUE(again.start(scratch, &why)) << why;
  qor_rescan_set_watch(look, &seen);
  const int attached = again.attach();
  qor_rescan_set_watch(nullptr, nullptr);
  ASSERT_EQ(attached, 0) << again.attach_log();
  ASSERT_EQ(seen.rescans, 1);
  EXPECT_EQ(seen.from_checkpoint, 0);
  EXPECT_EQ(seen.found, 1) << "the rescan did not find x's record";
  EXPECT_EQ(seen.seq, again.device()->log.lebs.lebs[x].sequence);
  std::vector<uint8_t> got(size_t(kChunk) * crash::kSectorBytes);
  EXPECT_EQ(again.read(kAfter, kChunk, got.data()), 0);
  EXPECT_EQ(got, pattern(kAfter, kChunk, 6)) << "data after the record was hidden\n" << g_log;
  EXPECT_EQ(again.read(kBefore, kChunk, got.data()), 0);
  EXPECT_EQ(got, pattern(kBefore, kChunk, 5));
  again.stop();
}

// The note's entries as the carry sees them: which notes still matter and
// what a copy carries.
TEST(VbmDevice, TrimNoteFillTable) {
  struct entry {
    uint64_t count, lba, at;
  };
  struct row {
    const char *name;
    std::vector<entry> entries;
    uint16_t count_field;  // the note's entry count (may exceed its room)
    uint64_t own, oldest;
    int needed;
    std::vector<uint64_t> at_after;
  };
  const uint64_t own = (uint64_t(9) << 24) | 30;
  const std::vector<row> rows = {
      {"own position filled, older LEB left", {{32, 64, 0}}, 1, own, 5, 1, {own}},
      {"own position, no older LEB", {{32, 64, 0}}, 1, own, 10, 0, {own}},
      {"carried position of an older LEB", {{8, 0, (uint64_t(4) << 24) | 7}}, 1, own, 4, 1, {(uint64_t(4) << 24) | 7}},
      {"carried position below the oldest LEB", {{8, 0, (uint64_t(4) << 24) | 7}}, 1, own, 5, 0,
       {(uint64_t(4) << 24) | 7}},
      {"an empty entry never matters", {{0, 0, 0}}, 1, own, 1, 0, {own}},
      {"one entry of two matters", {{8, 0, uint64_t(2) << 24}, {8, 100, 0}}, 2, own, 5, 1, {uint64_t(2) << 24, own}},
      {"a count past the sector's room is cut", {{8, 0, 0}}, 200, own, 1, 1, {own}},
  };
  for (const row &r : rows) {
    std::vector<uint8_t> note(crash::kSectorBytes, 0);
    std::memcpy(note.data() + 2, &r.count_field, 2);
    for (size_t i = 0; i < r.entries.size(); i++) {
      std::memcpy(note.data() + 8 + 24 * i, &r.entries[i].count, 8);
      std::memcpy(note.data() + 8 + 24 * i + 8, &r.entries[i].lba, 8);
      std::memcpy(note.data() + 8 + 24 * i + 16, &r.entries[i].at, 8);
    }
    EXPECT_EQ(qor_vbm_trim_note_fill(note.data(), crash::kSectorBytes, r.own, r.oldest), r.needed) << r.name;
    for (size_t i = 0; i < r.at_after.size(); i++) {
      uint64_t at = 0;
      std::memcpy(&at, note.data() + 8 + 24 * i + 16, 8);
      EXPECT_EQ(at, r.at_after[i]) << r.name << " entry " << i;
    }
  }
}

}  // namespace
