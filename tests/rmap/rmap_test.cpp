// The reverse map: replay semantics (later writes win, trims clear), runs
// of consecutive log addresses becoming extents, the map given back while
// the build passes, addresses that do not fit its 32-bit entries, and the
// predicate that lets a rescan use the map only where it is safe.
#include "kernel/log/bitmap/qor_sparse_bitmap.h"
#include "kernel/log/rmap/qor_rebuild_road.h"
#include "replay_roads.h"

using namespace replaytest;
using lrbtest::DExtent;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

struct RmapFixture : ::testing::Test {
  ReplayLog rl{64, 1ull << 32, 9};
  qor_rmap *m = nullptr;
  uint16_t eb(int i) const { return rl.order_ebs[i]; }
  void SetUp() override { ASSERT_EQ(qor_rmap_create(&m, 4u << 20, &rl.log), 0); }
  void TearDown() override { qor_rmap_destroy(&m); }
  std::vector<DExtent> build() {
    EXPECT_EQ(qor_rmap_build_extents(m, 0, m->count, rl.lo(), 85), 0);
    lrbtest::CheckResult c = lrbtest::check_tree(rl.lo());
    EXPECT_EQ(c.error, "");
    return c.extents;
  }
};

TEST_F(RmapFixture, LaterWritesWinSectorBySector) {
  ASSERT_EQ(qor_rmap_set_range(m, 10, 4, eb(0), 0), 0);
  ASSERT_EQ(qor_rmap_set_range(m, 12, 1, eb(1), 100), 0);
  EXPECT_EQ(build(), (std::vector<DExtent>{
                         {10, 2, rl.addr(eb(0), 0)}, {12, 1, rl.addr(eb(1), 100)}, {13, 1, rl.addr(eb(0), 3)}}));
  // The units of what is mapped are valid, the overwritten one is not.
  EXPECT_EQ(rl.valid(eb(0)), 3u);
  EXPECT_EQ(qor_log_vbm_test(&rl.log.lebs, eb(0), 2), 0);
  EXPECT_EQ(rl.valid(eb(1)), 1u);
}

TEST_F(RmapFixture, RunsAreCutAt64SectorsAndAtEbEnds) {
  ASSERT_EQ(qor_rmap_set_range(m, 1000, 100, eb(0), 0), 0);
  // Consecutive EB numbers: the stride's spare unit breaks the run.
  const uint16_t e = 5;
  ASSERT_EQ(qor_rmap_set_range(m, 5000, 5, e, logtest::kUnits - 5), 0);
  ASSERT_EQ(qor_rmap_set_range(m, 5005, 5, e + 1, 0), 0);
  EXPECT_EQ(build(), (std::vector<DExtent>{{1000, 64, rl.addr(eb(0), 0)},
                                           {1064, 36, rl.addr(eb(0), 64)},
                                           {5000, 5, rl.addr(e, logtest::kUnits - 5)},
                                           {5005, 5, rl.addr(e + 1, 0)}}));
}

TEST_F(RmapFixture, TrimsClearEntries) {
  ASSERT_EQ(qor_rmap_set_range(m, 100, 1, eb(0), 7), 0);
  EXPECT_EQ(qor_rmap_range_any_set(m, 90, 20), 1);
  for (uint64_t s = 90; s < 110; s++) EXPECT_EQ(qor_rmap_entry(m, s), 0u);
  EXPECT_EQ(qor_rmap_range_any_set(m, 90, 20), 0);
  EXPECT_EQ(qor_rmap_range_any_set(m, m->count - 1, 100), 0); // clipped at the end

  // Clearing by position: only entries older than the bound.
  ASSERT_EQ(qor_rmap_set_range(m, 0, 10, eb(0), 0), 0);
  ASSERT_EQ(qor_rmap_set_range(m, 10, 10, eb(1), 0), 0);
  ASSERT_EQ(qor_rmap_set_range(m, 20, 10, eb(2), 0), 0);
  EXPECT_EQ(qor_rmap_clear_older(m, 0, 30, rl.position(eb(0), 0)), 0u); // below every entry
  EXPECT_EQ(qor_rmap_clear_older(m, 0, 30, rl.position(eb(1), 5)), 15u);
  EXPECT_EQ(build(), (std::vector<DExtent>{{15, 5, rl.addr(eb(1), 5)}, {20, 10, rl.addr(eb(2), 0)}}));
}

TEST_F(RmapFixture, RefusesWhatItCannotHold) {
  const uint32_t c = m->count;
  struct {
    uint64_t lba;
    uint32_t n, eb, unit;
    int rc;
  } cases[] = {
      {c - 1, 1, eb(0), 0, 0},          // the last sector
      {c - 1, 2, eb(0), 0, -EINVAL},    // beyond the map
      {0, 1, 0, 0, -EINVAL},            // EB 0 is not in the log
      {0, 1, 64, 0, -EINVAL},           // past the log's EBs
      {0, 2, eb(0), logtest::kUnits - 1, -EINVAL}, // past the EB's units
      {0, 0, 0, 0, 0},                  // nothing to do
  };
  for (auto &k : cases) EXPECT_EQ(qor_rmap_set_range(m, k.lba, k.n, k.eb, k.unit), k.rc) << k.lba << " " << k.eb;
}

// The map's leaves are given back while the build passes them: after it
// only the top entries at and after the last full leaf remain.
TEST_F(RmapFixture, BuildGivesTheMapBackAsItGoes) {
  std::vector<DExtent> want;
  uint32_t unit = 0;
  size_t e = 0;
  for (uint64_t s = 0; s + 40 < m->count; s += 5000) {
    if (unit + 30 > logtest::kUnits) {
      unit = 0;
      e++;
    }
    ASSERT_EQ(qor_rmap_set_range(m, s, 30, eb((int)e), unit), 0);
    want.push_back({s, 30, rl.addr(eb((int)e), unit)});
    unit += 30;
  }
  uint64_t prefix = 0, populated = 0;
  qor_rmap_extent(m, &prefix, &populated);
  EXPECT_EQ(prefix, 0u);
  EXPECT_EQ(populated, (uint64_t)m->count);
  EXPECT_EQ(build(), want);
  qor_rmap_extent(m, &prefix, &populated);
  EXPECT_GE(prefix, 3u << 19); // the leaves of the first 3 x 524,288 sectors at least
  EXPECT_EQ(m->table->top[0], nullptr);
  EXPECT_EQ(qor_rmap_entry(m, 0), 0u);
}

TEST_F(RmapFixture, BuildRefusesATreeThatMapsSomething) {
  ASSERT_EQ(qor_lrbtree_update(rl.lo(), 500, 4, rl.addr(eb(0), 0), 0, nullptr, nullptr), 0);
  ASSERT_EQ(qor_rmap_set_range(m, 0, 4, eb(0), 10), 0);
  EXPECT_EQ(qor_rmap_build_extents(m, 0, m->count, rl.lo(), 85), -EBUSY);
  EXPECT_EQ(lrbtest::check_tree(rl.lo()).extents, (std::vector<DExtent>{{500, 4, rl.addr(eb(0), 0)}}));
}

// A log whose addresses pass 32 bits: the map refuses them instead of
// keeping truncated addresses (which would map sectors onto wrong media).
TEST(RmapWide, AddressesBeyond32BitsAreRefused) {
  qor_log log{};
  ASSERT_EQ(qor_log_basic_init(&log, "data", "wyc0", 1, 5000, 1u << 20), 0);
  qor_rmap *m = nullptr;
  ASSERT_EQ(qor_rmap_create(&m, 1000, &log), 0);
  struct {
    uint32_t eb, unit, n;
    int rc;
  } cases[] = {
      {4095, 0, 8, 0},                      // 16 + 4095 x stride still fits
      {4095, (1u << 20) - 8, 8, -ERANGE},  // its last units do not
      {4096, 0, 1, -ERANGE},
      {4999, 5, 1, -ERANGE},
  };
  for (auto &c : cases) {
    EXPECT_EQ(qor_rmap_set_range(m, 100, c.n, c.eb, c.unit), c.rc) << c.eb << "+" << c.unit;
    if (c.rc) { EXPECT_EQ(qor_rmap_entry(m, 100), 16u + 4095u * log.stride) << "left as it was"; }
  }
  qor_rmap_destroy(&m);
  qor_log_basic_destroy(&log);
}

// ---- the road predicate ----

struct RoadCase {
  const char *what;
  qor_rebuild_facts f;
  qor_rebuild_road want;
};

qor_rebuild_facts base_facts() {
  qor_rebuild_facts f{};
  f.tree_count = 2;
  f.capacity = 1u << 24;       // 64 MiB of map
  f.sector_count = 1u << 24;
  f.last_log_addr = 0x7FFFFFFF;
  f.rmap_limit_mib = 3100;
  f.rsort_limit_mib = 0;
  return f;
}

TEST(RebuildRoad, ChoosesTheReverseMapOnlyWhereItIsSafe) {
  std::vector<RoadCase> cases;
  auto add = [&](const char *what, auto change, qor_rebuild_road want) {
    qor_rebuild_facts f = base_facts();
    change(f);
    cases.push_back({what, f, want});
  };
  add("defaults", [](qor_rebuild_facts &) {}, QOR_REBUILD_RMAP);
  add("last address is the largest 32-bit one", [](qor_rebuild_facts &f) { f.last_log_addr = 0xFFFFFFFF; }, QOR_REBUILD_RMAP);
  add("last address beyond 32 bits", [](qor_rebuild_facts &f) { f.last_log_addr = 0x100000000ull; }, QOR_REBUILD_TREE);
  add("beyond 32 bits, rsort allowed",
      [](qor_rebuild_facts &f) {
        f.last_log_addr = 0x3FFFFFFFEull;
        f.rsort_limit_mib = 512;
      },
      QOR_REBUILD_RSORT);
  add("first tree maps data", [](qor_rebuild_facts &f) { f.first_tree_mapped = 1; f.rsort_limit_mib = 512; },
      QOR_REBUILD_TREE);
  add("fresh format", [](qor_rebuild_facts &f) { f.fresh_format = 1; f.rsort_limit_mib = 512; }, QOR_REBUILD_TREE);
  add("sparse format goes to rsort", [](qor_rebuild_facts &f) { f.sparse_format = 1; f.rsort_limit_mib = 512; },
      QOR_REBUILD_RSORT);
  add("too many sectors for the map", [](qor_rebuild_facts &f) { f.sector_count = 0xFFFFFFFFull; }, QOR_REBUILD_TREE);
  add("three trees", [](qor_rebuild_facts &f) { f.tree_count = 3; }, QOR_REBUILD_TREE);
  add("three trees, second maps data",
      [](qor_rebuild_facts &f) {
        f.tree_count = 3;
        f.rsort_limit_mib = 512;
        f.second_tree_mapped = 5;
      },
      QOR_REBUILD_TREE);
  add("three trees, rsort", [](qor_rebuild_facts &f) { f.tree_count = 3; f.rsort_limit_mib = 512; }, QOR_REBUILD_RSORT);
  // Map memory (N x 4 >> 20) + 1 = 65 MiB must stay below the limit.
  add("rmap limit 65 MiB", [](qor_rebuild_facts &f) { f.rmap_limit_mib = 65; }, QOR_REBUILD_TREE);
  add("rmap limit 66 MiB", [](qor_rebuild_facts &f) { f.rmap_limit_mib = 66; }, QOR_REBUILD_RMAP);
  add("rmap off", [](qor_rebuild_facts &f) { f.rmap_limit_mib = 0; }, QOR_REBUILD_TREE);
  // rsort: R = limit x 2^20 / 32 records must reach min(N, 0xA00000).
  add("rsort limit 319 MiB", [](qor_rebuild_facts &f) { f.rmap_limit_mib = 0; f.rsort_limit_mib = 319; },
      QOR_REBUILD_TREE);
  add("rsort limit 320 MiB", [](qor_rebuild_facts &f) { f.rmap_limit_mib = 0; f.rsort_limit_mib = 320; },
      QOR_REBUILD_RSORT);
  add("rsort small device",
      [](qor_rebuild_facts &f) {
        f.rmap_limit_mib = 0;
        f.capacity = 1000;
        f.rsort_limit_mib = 1;
      },
      QOR_REBUILD_RSORT);
  add("rsort beyond its key space",
      [](qor_rebuild_facts &f) {
        f.rmap_limit_mib = 0;
        f.rsort_limit_mib = 1000;
        f.sector_count = 0xFFFFFFFFFFull;
      },
      QOR_REBUILD_TREE);
  for (const RoadCase &c : cases) EXPECT_EQ(qor_rebuild_choose_road(&c.f), c.want) << c.what;
  EXPECT_EQ(qor_rebuild_rsort_records(320), 320u * 32768u);
  EXPECT_EQ(qor_rebuild_rsort_records(0), 0u);
}

}  // namespace
