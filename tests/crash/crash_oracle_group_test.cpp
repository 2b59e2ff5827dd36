// The oracle's atomic groups: values per LBA (only the group's last vector
// over an LBA counts) and the all-or-nothing check after a crash; and the
// workload's groups drawn from the seed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crash_oracle.h"
#include "crash_workload.h"

namespace crash {
namespace {

// LBAs 0..7 written g1..g8 [0, 10], flushed [10, 20]; then the group
// [30, 40]: write 0+4 g9, trim 2+4, write 5+1 g10 (LBAs 0,1 g9; 2..4
// zeros; 5 g10; g9 on LBAs 2, 3 replaced inside the group); a later write
// of LBA 1 g11 [50, 60].
oracle with_group(bool flushed_after) {
  oracle o(16);
  for (uint64_t l = 0; l < 8; l++) o.write(l, 1, l + 1, 0, 10);
  o.flush(10, 20);
  o.atomic({{0, 4, 9}, {2, 4, 0}, {5, 1, 10}}, 30, 40);
  o.write(1, 1, 11, 50, 60);
  if (flushed_after) o.flush(70, 80);
  return o;
}

TEST(CrashOracleGroups, AGroupIsAllowedWhollyOldOrWhollyNew) {
  const uint64_t z = 0;
  // What LBAs 0..5 read; ~0 is unreadable (tells nothing).
  struct row {
    const char *what;
    size_t point;
    std::vector<uint64_t> seen;
    bool whole;
  } rows[] = {
      {"all old", 45, {1, 2, 3, 4, 5, 6}, true},
      {"all new", 45, {9, 9, z, z, z, 10}, true},
      {"new with the later write", 55, {9, 11, z, z, z, 10}, true},
      {"old with the later write", 55, {1, 11, 3, 4, 5, 6}, true},
      {"the writes new, the trim old", 45, {9, 9, 3, 4, 5, 10}, false},
      {"the trim new, a write old", 45, {1, 2, z, z, z, 6}, false},
      {"one LBA old among new ones", 45, {9, 9, z, z, z, 6}, false},
      {"an unreadable LBA tells nothing", 45, {~0ull, 9, z, z, z, 10}, true},
      {"before the group was submitted nothing is judged", 30, {1, 9, 3, 4, 5, 6}, true},
  };
  for (const row &r : rows) {
    const oracle o = with_group(false);
    std::vector<uint64_t> seen = r.seen;
    seen.resize(16, 0);
    std::string why;
    EXPECT_EQ(o.groups_whole(r.point, seen, &why), r.whole) << r.what << ": " << why;
    if (!r.whole) { EXPECT_NE(why.find("atomic group [30, 40]"), std::string::npos) << why; }
  }
}

TEST(CrashOracleGroups, OnlyTheGroupsLastValueOfAnLbaIsAllowed) {
  const oracle o = with_group(true);
  EXPECT_EQ(o.allowed_values(2, 45), (std::vector<uint64_t>{0, 3})) << "g9 on LBA 2 was replaced in the group";
  EXPECT_EQ(o.allowed_values(0, 45), (std::vector<uint64_t>{1, 9}));
  EXPECT_EQ(o.allowed_values(5, 45), (std::vector<uint64_t>{6, 10}));
  EXPECT_EQ(o.allowed_values(6, 45), (std::vector<uint64_t>{7})) << "outside the group";
  EXPECT_EQ(o.allowed_values(2, 80), (std::vector<uint64_t>{0})) << "flushed: the group is durable";
  EXPECT_EQ(o.live_values(1), (std::vector<uint64_t>{11}));
  EXPECT_EQ(o.groups(), 1u);
}

TEST(CrashOracleGroups, TheWorkloadDrawsGroupsFromTheSeed) {
  workload_shape s;
  const auto a = make_workload(9, s), b = make_workload(9, s);
  uint32_t groups = 0, trims = 0, overlaps = 0;
  uint64_t last_gen = 0;
  for (size_t i = 0; i < a.size(); i++) {
    ASSERT_EQ(describe(a[i]), describe(b[i]));
    for (const workload_vec &v : a[i].vecs) {
      EXPECT_LE(v.lba + v.count, s.lbas);
      EXPECT_GE(v.count, 1u);
      if (v.gen) {
        EXPECT_GT(v.gen, last_gen) << "generations rise in list order";
        last_gen = v.gen;
      }
    }
    if (a[i].kind == workload_op::write) {
      EXPECT_GT(a[i].gen, last_gen);
      last_gen = a[i].gen;
    }
    if (a[i].kind != workload_op::atomic) continue;
    groups++;
    EXPECT_GE(a[i].vecs.size(), 2u);
    EXPECT_LE(a[i].vecs.size(), s.atomic_vectors);
    for (size_t k = 0; k < a[i].vecs.size(); k++) {
      trims += a[i].vecs[k].gen == 0;
      if (k && a[i].vecs[k].lba == a[i].vecs[k - 1].lba) overlaps++;
    }
  }
  EXPECT_GT(groups, 0u);
  EXPECT_GT(trims, 0u);
  EXPECT_GT(overlaps, 0u);
  workload_shape none = s;
  none.atomic_percent = 0;
  for (const workload_op &op : make_workload(9, none)) EXPECT_NE(op.kind, workload_op::atomic);
}

}  // namespace
}  // namespace crash
