// The range tree against a reference extent map: random inserts, plain and
// conditional unmaps and enumerations with and without merging, for both
// key widths, with the tree's structure and statistics checked after every
// operation; plus the update's edge cases and its failure paths.
#include <random>

#include "lrb_test_support.h"
#include "platform/klog.h"

using namespace lrbtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ObjEnvironment);

constexpr uint64_t kRoot = QOR_MDTREE_ROOT_BASE;

struct Tree {
  TestLog tl;
  qor_lrbtree *t = nullptr;
  Released rel;
  Tree(uint32_t width, uint16_t ebs = 1000, uint32_t units = 1000) : tl(ebs, units) {
    EXPECT_EQ(qor_lrbtree_create(&t, &tl.log, width, QOR_MDTREE_NODE_BASE, QOR_MDTREE_NODE_BASE + (1ull << 28)), 0);
    EXPECT_EQ(qor_lrbtree_attach_root(t, kRoot), 0);
    qor_lrbtree_set_release(t, record_release, &rel);
  }
  ~Tree() { qor_lrbtree_destroy(t); }
  int insert(uint64_t k, uint64_t n, uint64_t a, int64_t *d = nullptr) {
    return qor_lrbtree_update(t, k, n, a, 0, d, nullptr);
  }
  int unmap(uint64_t k, uint64_t n, uint64_t limit = QOR_LRB_UNMAP_ALL, int64_t *d = nullptr) {
    return qor_lrbtree_update(t, k, n, 0, limit, d, nullptr);
  }
  std::vector<DExtent> extents() { return check_tree(t).extents; }
};

void expect_sound(Tree &tr, const char *where) {
  CheckResult c = check_tree(tr.t);
  ASSERT_EQ(c.error, "") << where;
  // Every node is a cached block, and so is the root metadata node.
  EXPECT_EQ(qor_mblk_count(&tr.tl.log), c.leaves + c.index_nodes + 1) << where;
}

struct ModelCase {
  uint32_t width;
  uint64_t key_base; // keys run from here
  uint64_t keyspace;
  int ops;
  uint32_t seed;
};

class TreeModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(TreeModel, RandomOperationsMatchReference) {
  const ModelCase mc = GetParam();
  Tree tr(mc.width);
  Model model(&tr.tl.log);
  std::mt19937_64 rng(mc.seed);
  auto rnd = [&](uint64_t n) { return n ? rng() % n : 0; };
  auto media = [&]() -> uint64_t {
    if (rnd(100) < 3) return rnd(16); // below 16: stored, never released
    // Near the end of an EB now and then, so that extents cross into the next.
    uint32_t eb = 1 + (uint32_t)rnd(999);
    uint32_t unit = rnd(4) == 0 ? 1000 - 1 - (uint32_t)rnd(40) : (uint32_t)rnd(1000);
    return tr.tl.addr(eb, unit);
  };
  for (int op = 0; op < mc.ops; op++) {
    const uint64_t k = mc.key_base + rnd(mc.keyspace);
    const uint32_t kind = (uint32_t)rnd(100);
    std::vector<Piece> want;
    tr.rel.pieces.clear();
    int64_t delta = 0;
    uint64_t before = model.mapped;
    std::string what;
    uint64_t n = 0;
    if (kind < 55) {
      n = 1 + rnd(64);
      uint64_t a = media();
      what = "insert " + std::to_string(k) + "+" + std::to_string(n) + " @" + std::to_string(a);
      model.insert(k, n, a, want);
      ASSERT_EQ(tr.insert(k, n, a, &delta), 0) << what;
    } else if (kind < 70) {
      n = 1 + rnd(300);
      what = "unmap " + std::to_string(k) + "+" + std::to_string(n);
      model.unmap(k, n, ~0ull, want);
      ASSERT_EQ(tr.unmap(k, n, QOR_LRB_UNMAP_ALL, &delta), 0) << what;
    } else if (kind < 82) {
      n = 1 + rnd(300);
      uint64_t limit = tr.tl.position(1 + (uint32_t)rnd(999), (uint32_t)rnd(1000));
      what = "conditional unmap " + std::to_string(k) + "+" + std::to_string(n) + " below " + std::to_string(limit);
      model.unmap(k, n, limit, want);
      ASSERT_EQ(tr.unmap(k, n, limit, &delta), 0) << what;
    } else {
      n = 1 + rnd(kind < 91 ? 3000 : mc.keyspace);
      bool merge = rnd(2);
      what = "enumerate " + std::to_string(k) + "+" + std::to_string(n);
      ASSERT_EQ(tree_enum(tr.t, k, n, merge), model.enumerate(k, n, merge)) << what << " merge " << merge;
      continue;
    }
    std::sort(want.begin(), want.end());
    std::sort(tr.rel.pieces.begin(), tr.rel.pieces.end());
    ASSERT_EQ(tr.rel.pieces, want) << "op " << op << ": " << what;
    ASSERT_EQ(delta, (int64_t)(model.mapped - before)) << what;
    ASSERT_EQ(qor_lrbtree_mapped_sectors(tr.t), model.mapped) << what;
    ASSERT_NO_FATAL_FAILURE(expect_sound(tr, what.c_str()));
    // The changed range and an extent's length on either side read back as
    // the reference has them, after every change.
    const uint64_t lo = k - std::min<uint64_t>(k - mc.key_base, 64);
    ASSERT_EQ(tree_enum(tr.t, lo, k - lo + n + 64, false), model.enumerate(lo, k - lo + n + 64, false)) << what;
    if (op % 256 == 0) {
      ASSERT_EQ(tree_enum(tr.t, mc.key_base, mc.keyspace + 64, false),
                model.enumerate(mc.key_base, mc.keyspace + 64, false))
          << what;
    }
  }
  ASSERT_EQ(tree_enum(tr.t, mc.key_base, mc.keyspace + 64, true), model.enumerate(mc.key_base, mc.keyspace + 64, true));
}

INSTANTIATE_TEST_SUITE_P(Widths, TreeModel,
                         ::testing::Values(ModelCase{32, 0, 40000, 12000, 1},
                                           ModelCase{32, 0xFFFF0000ull, 60000, 12000, 2},
                                           ModelCase{48, 0xABCDEF000000ull - 20000, 40000, 12000, 3}));

// A tree deep enough for index-level windows, splits and collapse: fill,
// overwrite and unmap at random, then empty it again.
TEST(TreeDeep, GrowsToTwoLevelsAndCollapsesBack) {
  for (uint32_t width : {32u, 48u}) {
    SCOPED_TRACE(width);
    Tree tr(width, 60000, 4096);
    Model model(&tr.tl.log);
    std::mt19937_64 rng(width);
    const uint64_t base = width == 48 ? (1ull << 44) : 0;
    const uint64_t span = 1ull << 21; // 262,144 extents of 8 sectors
    std::vector<Piece> sink;
    for (uint64_t k = 0; k < span; k += 8) {
      uint64_t a = tr.tl.addr(1 + (uint32_t)(k / 4096), (uint32_t)(k % 4096));
      model.insert(base + k, 8, a, sink);
      ASSERT_EQ(tr.insert(base + k, 8, a), 0);
    }
    ASSERT_NO_FATAL_FAILURE(expect_sound(tr, "after fill"));
    EXPECT_EQ(tr.t->depth, 2);
    for (int op = 0; op < 40000; op++) {
      uint64_t k = base + rng() % span;
      int kind = (int)(rng() % 10);
      if (kind < 6) {
        uint64_t n = 1 + rng() % 64, a = tr.tl.addr(1 + (uint32_t)(rng() % 59000), (uint32_t)(rng() % 4096));
        model.insert(k, n, a, sink);
        ASSERT_EQ(tr.insert(k, n, a), 0);
      } else if (kind < 8) {
        uint64_t n = 1 + rng() % 2048;
        model.unmap(k, n, ~0ull, sink);
        ASSERT_EQ(tr.unmap(k, n), 0);
      } else {
        uint64_t n = 1 + rng() % 4096;
        uint64_t limit = tr.tl.position(1 + (uint32_t)(rng() % 59000), 0);
        model.unmap(k, n, limit, sink);
        ASSERT_EQ(tr.unmap(k, n, limit), 0);
      }
      if (op % 5000 == 0) {
        ASSERT_NO_FATAL_FAILURE(expect_sound(tr, "random phase"));
      }
    }
    ASSERT_NO_FATAL_FAILURE(expect_sound(tr, "after random phase"));
    ASSERT_EQ(tree_enum(tr.t, base, span + 100, true), model.enumerate(base, span + 100, true));
    ASSERT_EQ(qor_lrbtree_mapped_sectors(tr.t), model.mapped);
    // Empty it: the tree keeps one empty leaf under a level-1 top.
    for (uint64_t k = 0; k < span + 64; k += 2048) ASSERT_EQ(tr.unmap(base + k, 2048), 0);
    ASSERT_NO_FATAL_FAILURE(expect_sound(tr, "emptied"));
    CheckResult c = check_tree(tr.t);
    EXPECT_EQ(tr.t->depth, 1);
    EXPECT_EQ(c.leaves, 1u);
    EXPECT_EQ(c.leaf_entries, 0u);
    EXPECT_EQ(qor_lrbtree_mapped_sectors(tr.t), 0u);
  }
}

// ---- update edge cases ----

TEST(TreeUpdate, ReplacesTrimsAndSplitsNeighbours) {
  struct Step {
    const char *what;
    bool insert;
    uint64_t k, n, a;         // a: address for inserts
    std::vector<DExtent> map; // after the step
    std::vector<Piece> released;
  };
  Tree tr(32);
  const uint64_t X = tr.tl.addr(5, 100), Y = tr.tl.addr(7, 0);
  auto adv = [&](uint64_t a, uint64_t n) { return qor_log_addr_advance(&tr.tl.log, a, n); };
  const Step steps[] = {
      {"new extent", true, 100, 8, X, {{100, 8, X}}, {}},
      {"overwrite the middle", true, 104, 2, Y, {{100, 4, X}, {104, 2, Y}, {106, 2, adv(X, 6)}}, {{104, adv(X, 4), 2}}},
      {"cover exactly one extent", true, 104, 2, X, {{100, 4, X}, {104, 2, X}, {106, 2, adv(X, 6)}}, {{104, Y, 2}}},
      {"unmap the middle", false, 101, 2, 0, {{100, 1, X}, {103, 1, adv(X, 3)}, {104, 2, X}, {106, 2, adv(X, 6)}},
       {{101, adv(X, 1), 2}}},
      {"insert across three", true, 103, 4, Y, {{100, 1, X}, {103, 4, Y}, {107, 1, adv(X, 7)}},
       {{103, adv(X, 3), 1}, {104, X, 2}, {106, adv(X, 6), 1}}},
      {"unmap past everything", false, 0, 1000000, 0, {}, {{100, X, 1}, {103, Y, 4}, {107, adv(X, 7), 1}}},
  };
  for (const Step &s : steps) {
    tr.rel.pieces.clear();
    ASSERT_EQ(s.insert ? tr.insert(s.k, s.n, s.a) : tr.unmap(s.k, s.n), 0) << s.what;
    EXPECT_EQ(tr.extents(), s.map) << s.what;
    std::vector<Piece> got = tr.rel.pieces, want = s.released;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << s.what;
    uint64_t sum = 0;
    for (const DExtent &e : s.map) sum += e.len;
    EXPECT_EQ(qor_lrbtree_mapped_sectors(tr.t), sum) << s.what;
  }
}

TEST(TreeUpdate, ExtentsCrossEraseBlocksInLogOrder) {
  Tree tr(32, 10, 100);
  const uint64_t A = tr.tl.addr(3, 96); // 4 units left in EB 3
  ASSERT_EQ(tr.insert(0, 10, A), 0);
  ASSERT_EQ(tr.unmap(2, 3), 0);
  // The tail keeps the address of sector 5: unit 1 of EB 4.
  EXPECT_EQ(tr.extents(), (std::vector<DExtent>{{0, 2, A}, {5, 5, tr.tl.addr(4, 1)}}));
  ASSERT_EQ(tr.rel.pieces.size(), 1u);
  EXPECT_EQ(tr.rel.pieces[0], (Piece{2, A + 2, 3}));
}

TEST(TreeUpdate, ConditionalUnmapKeepsNewerData) {
  Tree tr(32);
  const uint64_t older = tr.tl.addr(10, 5), newer = tr.tl.addr(20, 5);
  ASSERT_EQ(tr.insert(0, 8, older), 0);
  ASSERT_EQ(tr.insert(8, 8, newer), 0);
  ASSERT_EQ(tr.insert(16, 8, older + 8), 0);
  // Everything written up to the end of EB 15's LEB goes.
  const uint64_t limit = (qor_log_leb_sequence(&tr.tl.log, 15) << 24) + 0xFFFFFF;
  ASSERT_EQ(tr.unmap(4, 16, limit), 0);
  EXPECT_EQ(tr.extents(), (std::vector<DExtent>{{0, 4, older}, {8, 8, newer}, {20, 4, older + 12}}));
  // A limit at the newer data's own position does not remove it either.
  ASSERT_EQ(tr.unmap(0, 100, tr.tl.position(20, 5)), 0);
  EXPECT_EQ(tr.extents(), (std::vector<DExtent>{{8, 8, newer}}));
}

TEST(TreeUpdate, RefusesBadInsertsAndIgnoresEmptyRanges) {
  Tree tr(32);
  ASSERT_EQ(tr.insert(0, 8, tr.tl.addr(1, 0)), 0);
  struct Case {
    uint64_t n, a, limit;
    int rc;
  } cases[] = {
      {65, 100, 0, -EINVAL},                       // longer than an extent
      {8, QOR_LRBTREE_MAX_ADDR + 1, 0, -EINVAL},   // address beyond 34 bits
      {8, QOR_LRBTREE_MAX_ADDR, 0, 0},             // the largest address
      {0, 100, 0, 0},                              // nothing to do
      {1u << 20, 0, QOR_LRB_UNMAP_ALL, 0},         // an unmap of any length
  };
  for (const Case &c : cases) EXPECT_EQ(qor_lrbtree_update(tr.t, 100, c.n, c.a, c.limit, nullptr, nullptr), c.rc) << c.n;
  EXPECT_EQ(tr.extents(), (std::vector<DExtent>{{0, 8, tr.tl.addr(1, 0)}}));
}

TEST(TreeUpdate, PiecesBelowAddress16AreCountedButNotReleased) {
  Tree tr(32);
  ASSERT_EQ(tr.insert(0, 8, 3), 0);
  int64_t d = 0;
  ASSERT_EQ(tr.unmap(0, 8, QOR_LRB_UNMAP_ALL, &d), 0);
  EXPECT_EQ(d, -8);
  EXPECT_TRUE(tr.rel.pieces.empty());
  EXPECT_EQ(qor_lrbtree_mapped_sectors(tr.t), 0u);
}

// A failed invalidation must fail the update, so that a write whose
// mapping may be missing is never acknowledged.
TEST(TreeUpdate, FailedReleaseFailsTheUpdateAndStopsTheTree) {
  for (int fail_at : {0, 1, 2}) {
    SCOPED_TRACE(fail_at);
    Tree tr(32);
    for (uint64_t k = 0; k < 3; k++) ASSERT_EQ(tr.insert(k * 8, 8, tr.tl.addr(1, (uint32_t)k * 8)), 0);
    tr.rel.fail_at = fail_at;
    tr.rel.calls = 0;
    uint64_t mark = platform_klog_mark();
    int64_t d = 0;
    EXPECT_EQ(tr.insert(0, 24, tr.tl.addr(9, 0), &d), -5);
    EXPECT_EQ(platform_klog_count_since(mark, "invalidation failed for range"), 1u);
    EXPECT_EQ(platform_klog_count_since(mark, "setting lrbtree to error state"), 1u);
    // The pieces handed out so far, the failed one included, are accounted.
    EXPECT_EQ(d, -8 * (fail_at + 1));
    EXPECT_EQ(qor_lrbtree_mapped_sectors(tr.t), (uint64_t)(16 - 8 * fail_at));
    EXPECT_EQ(tr.t->error, -5);
    EXPECT_EQ(tr.insert(100, 8, 1000), -5);
    EXPECT_EQ(qor_lrbtree_insert_range(tr.t, 100, 8, 1000, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(tr.unmap(0, 8), -5);
    int rc = 0;
    tree_enum(tr.t, 0, 100, false, &rc);
    EXPECT_EQ(rc, -EINVAL);
  }
}

// ---- enumeration ----

TEST(TreeEnumerate, PiecesHolesAndMerging) {
  Tree tr(32, 10, 100);
  const uint64_t A = tr.tl.addr(2, 10);
  ASSERT_EQ(tr.insert(10, 8, A), 0);
  ASSERT_EQ(tr.insert(18, 8, A + 8), 0);   // continues A on the media
  ASSERT_EQ(tr.insert(30, 4, A + 16), 0);  // after a hole
  ASSERT_EQ(tr.insert(34, 4, A + 40), 0);  // not continuing
  struct Case {
    uint64_t start, len;
    bool merge;
    std::vector<Rec> want;
  } cases[] = {
      {12, 10, false, {{true, 12, 6, A + 2, }, {true, 18, 4, A + 8}}},
      {12, 10, true, {{true, 12, 10, A + 2}}},
      {0, 50, true, {{false, 0, 10, 0}, {true, 10, 16, A}, {false, 26, 4, 0}, {true, 30, 4, A + 16}, {true, 34, 4, A + 40}, {false, 38, 12, 0}}},
      {40, 5, false, {{false, 40, 5, 0}}},
  };
  for (const Case &c : cases) EXPECT_EQ(tree_enum(tr.t, c.start, c.len, c.merge), c.want) << c.start << " " << c.merge;
}

TEST(TreeEnumerate, EmptyTreeCallbacksStopsAndWriteBack) {
  Tree tr(32);
  EXPECT_EQ(tree_enum(tr.t, 5, 100, false), (std::vector<Rec>{{false, 5, 100, 0}}));
  // Without an empty-range callback the empty tree answers nothing found.
  const qor_mdtree_enum_ops data_only = {collect_data, nullptr, nullptr};
  Collect c;
  EXPECT_EQ(qor_lrbtree_enumerate(tr.t, 0, 10, &data_only, &c, 0), 0);

  ASSERT_EQ(tr.insert(20, 8, tr.tl.addr(1, 0)), 0);
  ASSERT_EQ(tr.insert(40, 8, tr.tl.addr(1, 8)), 0);
  // -EAGAIN from a callback stops quietly.
  auto stop_empty = [](uint64_t, uint64_t, void *ctx) -> int {
    ++*(int *)ctx;
    return -EAGAIN;
  };
  const qor_mdtree_enum_ops stop_ops = {nullptr, stop_empty, nullptr};
  int calls = 0;
  uint64_t mark = platform_klog_mark();
  EXPECT_EQ(qor_lrbtree_enumerate(tr.t, 0, 100, &stop_ops, &calls, 0), -EAGAIN);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(platform_klog_count_since(mark, "enumeration cancelled"), 0u);
  // Another negative answer is reported.
  auto fail_data = [](uint64_t, uint64_t, void *, uint64_t, qor_lrbtree_extent *) -> int { return -EIO; };
  const qor_mdtree_enum_ops fail_ops = {fail_data, nullptr, nullptr};
  EXPECT_EQ(qor_lrbtree_enumerate(tr.t, 0, 100, &fail_ops, nullptr, 0), -EIO);
  EXPECT_EQ(platform_klog_count_since(mark, "enumeration cancelled by on_data_range: -5"), 1u);
  // A positive answer writes the changed extent back.
  auto move_data = [](uint64_t, uint64_t, void *, uint64_t, qor_lrbtree_extent *e) -> int {
    e->addr += 1000;
    return 1;
  };
  const qor_mdtree_enum_ops move_ops = {move_data, nullptr, nullptr};
  EXPECT_EQ(qor_lrbtree_enumerate(tr.t, 40, 8, &move_ops, nullptr, 0), 0);
  EXPECT_EQ(tr.extents(), (std::vector<DExtent>{{20, 8, tr.tl.addr(1, 0)}, {40, 8, tr.tl.addr(1, 8) + 1000}}));
}

} // namespace
