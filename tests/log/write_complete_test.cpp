// Recording completed writes: sequences of writes entered in the in-flight
// table at submission and completed one by one, as a table of cases
// (disjoint, overwriting, partly overlapping): in flight they are seen by
// overlap queries, once complete the tree maps every sector to the newest
// copy, the replaced units lose their validity bits, the storage unit's
// usage moves by the sectors newly mapped only, and the range has left the
// in-flight table. Failures: a start inside the opener area, a bitmap
// refusal (the log fails), a storage-unit accounting error (the log does
// not), each leaving the in-flight table clean.
#include <map>
#include <string>
#include <vector>

#include "kernel/log/space/qor_log_space.h"
#include "kernel/log/write/qor_write_complete.h"
#include "platform/klog.h"
#include "tree_log.h"

using namespace logtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new TreeEnvironment);

struct Owner {
  std::vector<int64_t> deltas;
  std::vector<int> pending;
  int vsu_rc = 0;
  static int vsu(void *ctx, uint64_t, int64_t d) {
    auto *o = static_cast<Owner *>(ctx);
    o->deltas.push_back(d);
    return o->vsu_rc;
  }
  static void lock_pending(void *ctx, int on) { static_cast<Owner *>(ctx)->pending.push_back(on); }
};

struct Writes : Mapped {
  Owner owner;
  qor_write_target target{};
  Writes() {
    target.md = md;
    target.vsu_account = Owner::vsu;
    target.lock_pending = Owner::lock_pending;
    target.ctx = &owner;
  }
  uint32_t offset_of(uint32_t unit) const { return log.lebs.layout.opener_area + unit * log.lebs.layout.unit_size; }
  void submit(qor_write_txn *txn, uint64_t lba, uint64_t n) {
    memset(txn, 0, sizeof *txn);
    txn->log = &log;
    txn->first_sector = txn->orig_first_sector = lba;
    txn->units = txn->orig_units = n;
    qor_inflight_range_init(&txn->inflight, lba, n);
    qor_txn_inflight_enter(txn);
  }
  uint64_t in_flight(uint64_t lba, uint64_t n) {
    uint64_t off = 0;
    return qor_inflight_find_overlap(&log.inflight, lba, n, &off);
  }
  bool table_empty() {
    for (uint32_t b = 0; b < log.inflight.bucket_count; b++)
      if (log.inflight.buckets[b].head.next != &log.inflight.buckets[b].head) return false;
    return log.inflight.large_count == 0;
  }
};

struct W {
  uint64_t lba, n;
  uint16_t eb;
  uint32_t unit;
};

TEST(WriteComplete, CompletedWritesMapTheNewestCopy) {
  struct Case {
    const char *what;
    std::vector<W> writes;
    std::vector<int64_t> deltas;      // storage-unit usage changes told
    std::map<uint16_t, uint32_t> valid;
  } cases[] = {
      {"disjoint writes", {{0, 8, 3, 0}, {8, 8, 3, 8}}, {8, 8}, {{3, 16}, {5, 0}}},
      {"an overwrite of mapped sectors leaves the usage", {{0, 8, 3, 0}, {0, 8, 3, 8}}, {8}, {{3, 8}, {5, 0}}},
      {"a partial overlap", {{0, 16, 3, 0}, {8, 16, 5, 0}}, {16, 8}, {{3, 8}, {5, 16}}},
      {"a write over two earlier ones", {{0, 8, 3, 0}, {16, 8, 3, 8}, {4, 16, 5, 0}}, {8, 8, 8}, {{3, 8}, {5, 16}}},
      {"a write ending on the EB's last unit", {{100, 8, 3, kUnits - 8}}, {8}, {{3, 8}, {5, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Writes t;
    std::vector<qor_write_txn> txns(c.writes.size());
    for (size_t i = 0; i < c.writes.size(); i++) t.submit(&txns[i], c.writes[i].lba, c.writes[i].n);
    // Every submitted range is seen until its completion.
    std::map<uint64_t, std::pair<uint16_t, uint32_t>> want;  // sector -> EB, unit
    for (size_t i = 0; i < c.writes.size(); i++) {
      const W &w = c.writes[i];
      EXPECT_GT(t.in_flight(w.lba, w.n), 0u) << i;
      ASSERT_EQ(qor_txn_complete_write_request(&t.target, &txns[i], w.eb, t.offset_of(w.unit)), 0) << i;
      EXPECT_EQ(txns[i].inflight.link.next, &txns[i].inflight.link) << i;
      for (uint64_t s = 0; s < w.n; s++) want[w.lba + s] = {w.eb, w.unit + uint32_t(s)};
    }
    EXPECT_TRUE(t.table_empty());
    EXPECT_EQ(t.owner.deltas, c.deltas);
    EXPECT_EQ(t.owner.pending.size(), 2 * c.writes.size());
    for (const auto &[lba, where] : want) {
      qor_media_addr a{};
      ASSERT_EQ(qor_log_lookup_sector(t.md, lba, &a), 0) << lba;
      EXPECT_EQ(a.eb, where.first) << lba;
      EXPECT_EQ(a.offset, t.offset_of(where.second)) << lba;
      EXPECT_EQ(qor_log_vbm_test(&t.log.lebs, where.first, where.second), 1) << lba;
    }
    for (const auto &[eb, n] : c.valid) EXPECT_EQ(t.valid(eb), n) << "EB " << eb;
    EXPECT_EQ(t.inuse(0, 1u << 19), want.size());
    EXPECT_FALSE(qor_log_failed(&t.log));
  }
}

TEST(WriteComplete, FailuresLeaveTheInflightTableClean) {
  struct Case {
    const char *what;
    uint16_t eb;
    int unit;  // -1: a start inside the opener area
    int vsu_rc;
    int rc;
    bool log_fails;
    uint64_t mapped;
  } cases[] = {
      {"a start inside the opener area", 3, -1, 0, -EINVAL, false, 0},
      {"the bitmap refuses the units", 0, 0, 0, -EINVAL, true, 8},
      {"the storage unit's accounting fails", 3, 0, -EIO, -EIO, false, 8},
      {"no storage units is no error", 3, 0, -ENXIO, 0, false, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Writes t;
    t.owner.vsu_rc = c.vsu_rc;
    qor_write_txn txn;
    t.submit(&txn, 40, 8);
    const uint32_t offset = c.unit < 0 ? t.log.lebs.layout.opener_area - 8 : t.offset_of(uint32_t(c.unit));
    const uint64_t mark = platform_klog_mark();
    EXPECT_EQ(qor_txn_complete_write_request(&t.target, &txn, c.eb, offset), c.rc);
    EXPECT_TRUE(t.table_empty());
    EXPECT_EQ(qor_log_failed(&t.log), c.log_fails);
    if (c.log_fails) {
      EXPECT_EQ(t.log.fail_reason, QOR_LOG_FAIL_APPEND_EB_STATE);
      EXPECT_EQ(platform_klog_count_since(mark, "Failed to record packets in validity map"), 1u);
    }
    EXPECT_EQ(t.inuse(0, 1000), c.mapped);
  }
}

}  // namespace
