// Atomic writes over the in-process driver: one many-vector atomic write
// (writes only, and writes with trims), the power cut after every media
// operation it caused (and with the last operation torn), each cut
// attached by a fresh driver with a rescan: the group reads wholly old or
// wholly new, never part of each; and the discard of a torn group outlives
// the grooming of the EB that held its record.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "crash_campaign.h"
#include "crash_driver.h"
#include "crash_sector.h"
#include "kernel/core/atomic/qor_atomic.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/log/leb/qor_leb.h"
#include "temp_root.h"

namespace crash {
namespace {

constexpr uint32_t kRun = 11;
constexpr uint64_t kOld = 1, kNew = 2;

struct vec_range {
  uint64_t lba;
  uint32_t count;
  bool trim = false;
};

// 24 vectors of 1 to 64 sectors, scattered, the last one overlapping the
// first: about 200 KiB in one group.
std::vector<vec_range> group_ranges() {
  std::vector<vec_range> v;
  for (uint32_t i = 0; i < 23; i++) v.push_back({uint64_t(i) * 97 + (i % 3) * 5, 1 + (i * 13) % 64});
  v.push_back({4, 16});
  return v;
}

// Writes and trims: a trim over part of an earlier write of the group, a
// write over part of an earlier trim, a trim of sectors nothing of the
// group writes, and a trim last (it ends the group).
std::vector<vec_range> group_with_trims() {
  std::vector<vec_range> v;
  for (uint32_t i = 0; i < 14; i++) v.push_back({uint64_t(i) * 97 + (i % 3) * 5, 1 + (i * 13) % 64, i % 4 == 1});
  v.push_back({100, 8, true});    // inside vector 1's write
  v.push_back({300, 40, true});   // over vector 3's write and past it
  v.push_back({310, 4});          // a write inside that trim
  v.push_back({2000, 32, true});  // sectors the group does not write
  v.push_back({4, 16, true});     // the last vector: a trim
  return v;
}

// What each sector of the group reads when the group is there: the last
// vector over it decides (true: a trim, zeros).
std::map<uint64_t, bool> new_is_zero(const std::vector<vec_range> &ranges) {
  std::map<uint64_t, bool> m;
  for (const vec_range &v : ranges)
    for (uint32_t s = 0; s < v.count; s++) m[v.lba + s] = v.trim;
  return m;
}

// What the group reads: 0 all old, 1 all new, -1 otherwise (the reason in
// `why`).
int group_state(driver_rig &rig, const std::vector<vec_range> &ranges, std::string *why) {
  const std::map<uint64_t, bool> zero_when_new = new_is_zero(ranges);
  int state = -2;
  std::vector<uint8_t> buf(kSectorBytes);
  for (const auto &[lba, zero] : zero_when_new) {
    const int rc = rig.read(lba, 1, buf.data());
    if (rc != 0) {
      *why = "LBA " + std::to_string(lba) + " unreadable: " + std::to_string(rc);
      return -1;
    }
    const sector_view v = classify(buf.data(), kRun);
    const bool old = v.kind == sector_view::valid && v.lba == lba && v.gen == kOld;
    const bool fresh = zero ? v.kind == sector_view::zero : v.kind == sector_view::valid && v.lba == lba && v.gen == kNew;
    if (!old && !fresh) {
      *why = "LBA " + std::to_string(lba) + " reads " + describe(v);
      return -1;
    }
    const int st = fresh ? 1 : 0;
    if (state == -2) state = st;
    if (st != state) {
      *why = "LBA " + std::to_string(lba) + " reads the group " + (st ? "new" : "old") +
             " while an earlier sector of it read the other state";
      return -1;
    }
  }
  return state;
}

void fill(std::vector<uint8_t> *buf, uint64_t lba, uint32_t count, uint64_t gen) {
  buf->resize(size_t(count) * kSectorBytes);
  for (uint32_t s = 0; s < count; s++) fill_sector(buf->data() + size_t(s) * kSectorBytes, kRun, lba + s, gen);
}

// The limits of one atomic write, each case against an attached card
// formatted with atomic writes; a refused call changes nothing.
TEST(CrashAtomic, LimitsAreRefusedWithTheirErrors) {
  rux_test::temp_root root("crash-atomic-limits");
  driver_rig rig;
  std::string err;
  ASSERT_TRUE(rig.start(root.path("/card"), &err)) << err;
  rig.want_atomic_writes(true);
  ASSERT_EQ(rig.format(), 0) << rig.log();
  if (!rig.atomic_writes()) GTEST_SKIP() << "the card takes no format with atomic writes";
  ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
  const uint64_t sectors = rig.sectors();
  ASSERT_GT(sectors, 4096u);
  // One aligned buffer large enough for every case.
  std::vector<uint64_t> store((QOR_ATOMIC_MAX_VEC_BYTES * 2) / 8);
  const uint64_t base = uint64_t(uintptr_t(store.data()));
  auto one = [&](uint64_t lba, uint32_t bytes, uint32_t flags = QOR_ATOMIC_WRITE_DATA, uint64_t at = 0) {
    return std::vector<qor_atomic_vec>{{base + at, bytes, flags, lba}};
  };
  auto many = [&](uint32_t n) {
    std::vector<qor_atomic_vec> v;
    for (uint32_t i = 0; i < n; i++) v.push_back({base + i * kSectorBytes, kSectorBytes, QOR_ATOMIC_WRITE_DATA, 100 + i});
    return v;
  };
  struct row {
    const char *what;
    std::vector<qor_atomic_vec> vecs;
    int want;
  } rows[] = {
      {"32 vectors", many(32), 0},
      {"33 vectors", many(33), -EINVAL},
      {"a write of exactly 128 KiB", one(200, QOR_ATOMIC_MAX_VEC_BYTES), 0},
      {"a write one sector above 128 KiB", one(200, QOR_ATOMIC_MAX_VEC_BYTES + kSectorBytes), -EINVAL},
      {"a buffer not on 8 bytes", one(10, kSectorBytes, QOR_ATOMIC_WRITE_DATA, 4), -EINVAL},
      {"a zero length", one(10, 0), -EINVAL},
      {"a length of part of a sector", one(10, kSectorBytes + 100), -EINVAL},
      {"the last sector", one(sectors - 1, kSectorBytes), 0},
      {"beyond the capacity", one(sectors - 1, 2 * kSectorBytes), -EINVAL},
      {"a start beyond the capacity", one(sectors + 8, kSectorBytes), -EINVAL},
      {"a range that wraps", one(~0ull - 1, 4 * kSectorBytes), -EINVAL},
      {"no kind", one(10, kSectorBytes, 0), -EINVAL},
      {"both kinds", one(10, kSectorBytes, QOR_ATOMIC_WRITE_DATA | QOR_ATOMIC_TRIM), -EINVAL},
      {"a trim", one(10, kSectorBytes, QOR_ATOMIC_TRIM), rig.persistent_trim() ? 0 : QOR_ATOMIC_ENOTSUP},
      {"a trim with a buffer not on 8 bytes", one(10, kSectorBytes, QOR_ATOMIC_TRIM, 4), -EINVAL},
      {"a trim beyond the capacity", one(sectors - 1, 2 * kSectorBytes, QOR_ATOMIC_TRIM), -EINVAL},
      {"a trim of more than 128 KiB", one(300, 4 * QOR_ATOMIC_MAX_VEC_BYTES, QOR_ATOMIC_TRIM),
       rig.persistent_trim() ? 0 : QOR_ATOMIC_ENOTSUP},
      {"a bad vector after good ones", [&] {
         auto v = many(5);
         v[3].buffer += 2;
         return v;
       }(), -EINVAL},
  };
  for (const row &r : rows) {
    uint32_t bytes = 77;
    const int rc = rig.atomic_write(r.vecs.data(), uint32_t(r.vecs.size()), &bytes);
    EXPECT_EQ(rc, r.want) << r.what;
    uint64_t total = 0;
    for (const qor_atomic_vec &v : r.vecs)
      if (v.flags == QOR_ATOMIC_WRITE_DATA) total += v.length;
    EXPECT_EQ(bytes, rc == 0 ? total : 0u) << r.what;
  }
  uint32_t bytes = 77;
  EXPECT_EQ(rig.atomic_write(nullptr, 0, &bytes), 0) << "no vectors";
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(rig.atomic_write(many(2).data(), 2, nullptr, QOR_ATOMIC_MODE_REFUSED), QOR_ATOMIC_ENOTSUP)
      << "a refused mode";
  ASSERT_EQ(rig.detach(), 0);
}

// A format without atomic writes refuses them.
TEST(CrashAtomic, AFormatWithoutAtomicWritesRefusesThem) {
  rux_test::temp_root root("crash-atomic-off");
  driver_rig rig;
  std::string err;
  ASSERT_TRUE(rig.start(root.path("/card"), &err)) << err;
  ASSERT_EQ(rig.format(), 0) << rig.log();
  ASSERT_FALSE(rig.atomic_writes());
  ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
  std::vector<uint64_t> buf(kSectorBytes / 8);
  qor_atomic_vec v{uint64_t(uintptr_t(buf.data())), kSectorBytes, QOR_ATOMIC_WRITE_DATA, 0};
  uint32_t bytes = 77;
  EXPECT_EQ(rig.atomic_write(&v, 1, &bytes), QOR_ATOMIC_ENOTSUP);
  EXPECT_EQ(bytes, 0u);
  ASSERT_EQ(rig.detach(), 0);
}

// After a recovery that discarded a torn group at cut `p` of `r` (its last
// record torn with `torn`, as rebuild_media tears it by default): a write
// elsewhere, a flush, and the power cut again right after it; the card
// rebuilt from both journals attaches with a rescan and reads the group
// old and the new write.
void second_cut(const run_record &r, size_t p, bool torn, driver_rig *rig, rux_test::temp_root &root,
                const std::vector<vec_range> &ranges, const std::string &what) {
  constexpr uint64_t kLba = 5000, kGen = 3;
  constexpr uint32_t kCount = 8;
  std::vector<uint8_t> buf;
  fill(&buf, kLba, kCount, kGen);
  ASSERT_EQ(rig->write(kLba, kCount, buf.data()), 0) << what;
  ASSERT_EQ(rig->flush(), 0) << what;
  run_record r2;
  r2.run = r.run;
  r2.geometry = r.geometry;
  r2.journal.assign(r.journal.begin(), r.journal.begin() + ptrdiff_t(p));
  if (torn && !r2.journal.empty()) {
    r2.journal.back().torn = true;
    r2.journal.back().data.resize(std::min<size_t>(r2.journal.back().data.size(), r.geometry.raw_page() / 2));
  }
  const cardsim::NandJournal more = rig->array().journal();
  r2.journal.insert(r2.journal.end(), more.begin(), more.end());
  const std::string rig_log = rig->attach_log();
  rig->stop();
  r2.dir = root.path("/cut");
  crash_point cp;
  cp.prefix = r2.journal.size();
  std::string err;
  ASSERT_TRUE(rebuild_media(r2, cp, root.path("/cut2"), &err)) << what << ": " << err;
  driver_rig again;
  ASSERT_TRUE(again.start(root.path("/cut2"), &err)) << what << ": " << err;
  ASSERT_EQ(again.attach(), 0) << what << ", second cut\n" << again.attach_log() << "\nFIRST:\n" << rig_log;
  std::string why;
  EXPECT_EQ(group_state(again, ranges, &why), 0) << what << ", second cut: " << why << "\n" << again.attach_log();
  ASSERT_EQ(again.read(kLba, kCount, buf.data()), 0);
  for (uint32_t s = 0; s < kCount; s++) {
    const sector_view v = classify(buf.data() + size_t(s) * kSectorBytes, kRun);
    EXPECT_TRUE(v.kind == sector_view::valid && v.lba == kLba + s && v.gen == kGen)
        << what << ", second cut: LBA " << kLba + s << " reads " << describe(v);
  }
}

// The vectors of `ranges` in the driver's form; write data of generation
// kNew in `data`, trims pointing at a buffer they never read.
std::vector<qor_atomic_vec> make_vectors(const std::vector<vec_range> &ranges,
                                         std::vector<std::vector<uint8_t>> *data, uint64_t *bytes) {
  static uint64_t unread[1];
  std::vector<qor_atomic_vec> vecs;
  data->assign(ranges.size(), {});
  *bytes = 0;
  for (size_t i = 0; i < ranges.size(); i++) {
    const uint32_t len = ranges[i].count * kSectorBytes;
    if (ranges[i].trim) {
      vecs.push_back({uint64_t(uintptr_t(unread)), len, QOR_ATOMIC_TRIM, ranges[i].lba});
      continue;
    }
    fill(&(*data)[i], ranges[i].lba, ranges[i].count, kNew);
    vecs.push_back({uint64_t(uintptr_t((*data)[i].data())), len, QOR_ATOMIC_WRITE_DATA, ranges[i].lba});
    *bytes += len;
  }
  return vecs;
}

// A card with every sector of the group written old and flushed, then the
// group, then a flush: the journal in `r`, the media operations of the
// group and its flush [*group_start, *flushed]. False (a skip) when the
// card takes no format with atomic writes and persistent trims.
bool record_group(const std::vector<vec_range> &ranges, run_record *r, size_t *group_start, size_t *group_done,
                  size_t *flushed) {
  driver_rig rig;
  std::string err;
  EXPECT_TRUE(rig.start(r->dir, &err)) << err;
  rig.want_atomic_writes(true);
  EXPECT_EQ(rig.format(), 0) << rig.log();
  if (!rig.atomic_writes() || !rig.persistent_trim()) return false;
  EXPECT_EQ(rig.attach(), 0) << rig.attach_log();
  std::vector<uint8_t> buf;
  for (const vec_range &v : ranges) {
    fill(&buf, v.lba, v.count, kOld);
    EXPECT_EQ(rig.write(v.lba, v.count, buf.data()), 0);
  }
  EXPECT_EQ(rig.flush(), 0);
  std::vector<std::vector<uint8_t>> data;
  uint64_t bytes = 0;
  const std::vector<qor_atomic_vec> vecs = make_vectors(ranges, &data, &bytes);
  *group_start = rig.journal_size();
  uint32_t written = 0;
  EXPECT_EQ(rig.atomic_write(vecs.data(), uint32_t(vecs.size()), &written), 0) << rig.log();
  EXPECT_EQ(written, bytes);
  *group_done = rig.journal_size();
  EXPECT_EQ(rig.flush(), 0);
  *flushed = rig.journal_size();
  std::string why;
  EXPECT_EQ(group_state(rig, ranges, &why), 1) << why << "\n"
                                               << rig.log().substr(rig.log().size() > 3000 ? rig.log().size() - 3000 : 0);
  r->geometry = rig.array().geometry();
  r->journal = rig.array().journal();
  rig.stop();
  return true;
}

// Every fifth media operation of the group and its flush (a torn variant
// of every tenth), and each of the last four: the group is wholly old or
// wholly new, the flushed one new; what a recovery settled survives a
// clean detach and attach, and a discard survives a second power cut.
void cut_everywhere(const std::vector<vec_range> &ranges, const char *name) {
  rux_test::temp_root root(name);
  run_record r;
  r.dir = root.path("/card");
  r.run = kRun;
  size_t group_start = 0, group_done = 0, flushed = 0;
  if (!record_group(ranges, &r, &group_start, &group_done, &flushed))
    GTEST_SKIP() << "the card takes no format with atomic writes and persistent trims";
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_GT(flushed, group_start);
  size_t cuts = 0, olds = 0, news = 0, discarded = 0, second_cuts = 0;
  for (size_t p = group_start; p <= flushed; p++) {
    const size_t k = p - group_start;
    if (k % 5 != 0 && flushed - p >= 4) continue;
    for (int torn = 0; torn < 2; torn++) {
      if (torn && (p == group_start || k % 10 != 0)) continue;
      crash_point cp;
      cp.prefix = p;
      cp.torn = torn != 0;
      const std::string what = "cut at " + std::to_string(p) + (torn ? " (torn)" : "") + " of [" +
                               std::to_string(group_start) + ", " + std::to_string(flushed) + "]";
      std::string err;
      ASSERT_TRUE(rebuild_media(r, cp, root.path("/cut"), &err)) << what << ": " << err;
      driver_rig rig;
      ASSERT_TRUE(rig.start(root.path("/cut"), &err)) << what << ": " << err;
      ASSERT_EQ(rig.attach(), 0) << what << "\n" << rig.attach_log();
      const bool discards = rig.attach_log().find("discarding partial atomic write") != std::string::npos;
      if (discards) discarded++;
      std::string why;
      const int st = group_state(rig, ranges, &why);
      EXPECT_GE(st, 0) << what << ": " << why << "\n" << rig.attach_log();
      if (p == flushed) { EXPECT_EQ(st, 1) << what << ": the flushed group must be there"; }
      if (st == 0) olds++;
      if (st == 1) news++;
      if (discards && second_cuts < 3) {
        // The discard outlives the recovery: after more writes and a second
        // power cut, the torn group is still not replayed.
        second_cuts++;
        second_cut(r, p, torn != 0, &rig, root, ranges, what);
        continue;
      }
      // What the recovery settled stays: a clean detach and attach read the
      // same group.
      ASSERT_EQ(rig.detach(), 0) << what;
      ASSERT_EQ(rig.attach(), 0) << what << "\n" << rig.attach_log();
      EXPECT_EQ(group_state(rig, ranges, &why), st) << what << ": " << why;
      cuts++;
    }
  }
  std::cout << name << ": " << cuts << " cuts over " << (flushed - group_start) << " media operations, " << olds
            << " read old, " << news << " read new, " << discarded << " discarded a partial group (group ended at "
            << group_done - group_start << ")\n";
  EXPECT_GT(discarded, 0u) << "no cut left part of the group on the media";
  EXPECT_GT(second_cuts, 0u);
  EXPECT_GT(olds, 0u);
  EXPECT_GT(news, 0u);
}

TEST(CrashAtomic, AGroupIsWhollyOldOrWhollyNewAfterACutAtEachMediaOperation) {
  cut_everywhere(group_ranges(), "crash-atomic");
}

TEST(CrashAtomic, AGroupWithTrimsIsWhollyOldOrWhollyNewAfterACutAtEachMediaOperation) {
  cut_everywhere(group_with_trims(), "crash-atomic-trims");
}

// A torn group discarded at attach, then the EB holding the discard record
// groomed and erased: after a second power cut the rescan must still
// discard the group (the groomer carried the record), and the data written
// since is all there.
TEST(CrashAtomic, TheDiscardOutlivesTheGroomingOfTheEbHoldingItsRecord) {
  rux_test::temp_root root("crash-atomic-groom");
  run_record r;
  r.dir = root.path("/card");
  r.run = kRun;
  const std::vector<vec_range> ranges = group_ranges();
  size_t group_start = 0, group_done = 0, flushed = 0;
  if (!record_group(ranges, &r, &group_start, &group_done, &flushed))
    GTEST_SKIP() << "the card takes no format with atomic writes and persistent trims";
  ASSERT_FALSE(::testing::Test::HasFailure());
  size_t groomed = 0;
  for (size_t p = group_start + 1; p < group_done && groomed < 2; p += 7) {
    const std::string what = "cut at " + std::to_string(p);
    crash_point cp;
    cp.prefix = p;
    std::string err;
    ASSERT_TRUE(rebuild_media(r, cp, root.path("/cut"), &err)) << what << ": " << err;
    driver_rig rig;
    ASSERT_TRUE(rig.start(root.path("/cut"), &err)) << what << ": " << err;
    ASSERT_EQ(rig.attach(), 0) << what << "\n" << rig.attach_log();
    if (rig.attach_log().find("discarding partial atomic write") == std::string::npos) continue;
    qor_device *d = rig.device();
    ASSERT_NE(d, nullptr);
    const qor_log_channel *ch = &d->log.channel;
    ASSERT_TRUE(ch->ops && ch->ops->append_eb);
    // The attach appended the record at the append point.
    const uint16_t eb = ch->ops->append_eb(ch->pipe);
    ASSERT_LT(eb, d->log.lebs.eb_span) << what;
    const uint64_t sequence = d->log.lebs.lebs[eb].sequence;
    // Some data beside the record in its EB, then the EB groomed.
    std::vector<uint8_t> buf;
    fill(&buf, 6000, 16, 5);
    ASSERT_EQ(rig.write(6000, 16, buf.data()), 0) << what;
    ASSERT_EQ(rig.flush(), 0) << what;
    ASSERT_TRUE(d->log.agents.request_groom) << what;
    ASSERT_EQ(d->log.agents.request_groom(d->log.agents.ctx, eb), 0) << what;
    bool erased = false;
    for (int i = 0; i < 2000 && !erased; i++) {
      const qor_leb_record &rec = d->log.lebs.lebs[eb];
      erased = __atomic_load_n(&rec.func_state, __ATOMIC_ACQUIRE) == QOR_LEB_FUNC_ERASED ||
               __atomic_load_n(&rec.sequence, __ATOMIC_ACQUIRE) != sequence;
      if (!erased) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(erased) << what << ": EB " << eb << " holding the discard record was not groomed\n"
                        << rig.log().substr(rig.log().size() > 3000 ? rig.log().size() - 3000 : 0);
    groomed++;
    std::string why;
    EXPECT_EQ(group_state(rig, ranges, &why), 0) << what << ": " << why;
    ASSERT_EQ(rig.read(6000, 16, buf.data()), 0);
    for (uint32_t s = 0; s < 16; s++) {
      const sector_view v = classify(buf.data() + size_t(s) * kSectorBytes, kRun);
      EXPECT_TRUE(v.kind == sector_view::valid && v.lba == 6000 + s && v.gen == 5)
          << what << ": LBA " << 6000 + s << " reads " << describe(v);
    }
    // The second power cut: the rescan runs over the log without the EB
    // that held the record.
    second_cut(r, p, false, &rig, root, ranges, what + ", record's EB groomed");
  }
  EXPECT_GT(groomed, 0u) << "no cut discarded a partial group";
}

}  // namespace
}  // namespace crash
