// The three roads a rescan can take to rebuild the forward map (direct tree
// updates, the reverse map, the sorted replay) over random replay workloads
// in log order: each leaves exactly what a per-sector brute force of the
// same workload says is mapped, in sound trees, with the validity bitmap
// marking exactly the mapped units.
#include "../rmap/replay_roads.h"

using namespace replaytest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

struct RoadCase {
  const char *name;
  WorkloadShape shape;
  uint64_t lba_limit; // above 2^32: a high tree too
  bool rmap;          // the reverse map covers the sectors
  uint32_t seed;
};

class Roads : public ::testing::TestWithParam<RoadCase> {};

TEST_P(Roads, EveryRoadLeavesWhatTheBruteForceSays) {
  const RoadCase rc = GetParam();
  const uint32_t span = 240;
  std::vector<Event> events;
  SectorMap want;
  {
    ReplayLog probe(span, rc.lba_limit, rc.seed);
    events = make_workload(probe, rc.shape, rc.seed);
    want = brute_force(probe, events);
  }
  ASSERT_GT(events.size(), rc.shape.events / 2);
  ASSERT_FALSE(want.empty());

  std::vector<lrbtest::DExtent> bulk_extents;
  for (int road = 0; road < 3; road++) {
    if (road == 1 && !rc.rmap) continue;
    SCOPED_TRACE(road == 0 ? "tree" : road == 1 ? "rmap" : "rsort");
    ReplayLog rl(span, rc.lba_limit, rc.seed);
    if (road == 0) { ASSERT_NO_FATAL_FAILURE(road_tree(rl, events)); }
    if (road == 1) {
      ASSERT_NO_FATAL_FAILURE(road_rmap(rl, events, (uint32_t)(rc.shape.lba_base + rc.shape.lba_span)));
    }
    if (road == 2) { ASSERT_NO_FATAL_FAILURE(road_rsort(rl, events)); }
    SectorMap got;
    ASSERT_NO_FATAL_FAILURE(got = mapped(rl));
    ASSERT_EQ(got.size(), want.size());
    ASSERT_TRUE(got == want);
    EXPECT_EQ(qor_mdtree_mapped_sectors(rl.md), want.size());
    ASSERT_NO_FATAL_FAILURE(expect_validity_matches(rl, want));
    // Both bulk roads cut the same maximal runs into the same extents.
    if (road >= 1) {
      std::vector<lrbtest::DExtent> ext = lrbtest::check_tree(rl.lo()).extents;
      if (bulk_extents.empty())
        bulk_extents = ext;
      else
        EXPECT_TRUE(ext == bulk_extents);
    }
    // The rebuilt tree takes ordinary updates afterwards.
    ASSERT_EQ(qor_lrbtree_update(rl.lo(), 7, 3, 0, 0, nullptr, nullptr), 0);
    EXPECT_EQ(lrbtest::check_tree(rl.lo()).error, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Workloads, Roads,
    ::testing::Values(
        // Hot overwrites in a small space: heavy overlap, many trims.
        RoadCase{"hot", {0, 3000, 40, 15, 30, 2500}, 1ull << 32, true, 1},
        // Long writes (beyond one extent) and long trims.
        RoadCase{"long", {0, 20000, 200, 10, 40, 600}, 1ull << 32, true, 2},
        // Mostly sequential: long runs that fill many leaves.
        RoadCase{"sparse", {0, 400000, 64, 5, 20, 1500}, 1ull << 32, true, 3},
        // Across the 2^32 boundary: the low and the high tree (sorted replay only).
        RoadCase{"split", {(1ull << 32) - 2000, 4000, 100, 15, 30, 1500}, (1ull << 32) + 100000, false, 4},
        RoadCase{"hot2", {0, 1500, 20, 25, 50, 3000}, 1ull << 32, true, 5},
        // The same shapes with other seeds.
        RoadCase{"hot_b", {0, 3000, 40, 15, 30, 2500}, 1ull << 32, true, 11},
        RoadCase{"long_b", {0, 20000, 200, 10, 40, 600}, 1ull << 32, true, 12},
        RoadCase{"split_b", {(1ull << 32) - 2000, 4000, 100, 15, 30, 1500}, (1ull << 32) + 100000, false, 13},
        RoadCase{"hot2_b", {0, 1500, 20, 25, 50, 3000}, 1ull << 32, true, 14}),
    [](const ::testing::TestParamInfo<RoadCase> &i) { return std::string(i.param.name); });

}  // namespace
