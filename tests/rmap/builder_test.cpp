// The range tree calls the rebuilds make directly: the bulk builder (sound
// trees of every depth for both key widths, usable by ordinary updates
// afterwards, refusals and allocation failure) and the plain unmap with
// address 0 and limit 0.
#include <random>

#include "replay_roads.h"

using namespace lrbtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new replaytest::Environment);

struct Tree {
  TestLog tl;
  qor_lrbtree *t = nullptr;
  Released rel;
  explicit Tree(uint32_t width, uint64_t nodes = 1ull << 28) : tl(1000, 1000) {
    EXPECT_EQ(qor_lrbtree_create(&t, &tl.log, width, QOR_MDTREE_NODE_BASE, QOR_MDTREE_NODE_BASE + nodes), 0);
    EXPECT_EQ(qor_lrbtree_attach_root(t, QOR_MDTREE_ROOT_BASE), 0);
    qor_lrbtree_set_release(t, record_release, &rel);
  }
  ~Tree() { qor_lrbtree_destroy(t); }
};

// Extents in key order with gaps, lengths 1-64, addresses on the media.
std::vector<DExtent> make_extents(uint64_t n, uint64_t key0, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<DExtent> out;
  uint64_t k = key0;
  for (uint64_t i = 0; i < n; i++) {
    const uint64_t len = 1 + rng() % 64;
    out.push_back({k, len, 16 + rng() % 900000});
    k += len + rng() % 3;
  }
  return out;
}

int build(qor_lrbtree *t, const std::vector<DExtent> &in, int fill) {
  qor_lrbtree_builder b;
  qor_lrbtree_builder_init(&b, t, fill, "test");
  int r = qor_lrbtree_builder_next_leaf(&b, 0);
  for (size_t i = 0; !r && i < in.size(); i++) {
    if (qor_lrbtree_builder_full(&b)) r = qor_lrbtree_builder_next_leaf(&b, 0);
    if (!r) r = qor_lrbtree_builder_put(&b, in[i].key, (uint32_t)in[i].len, in[i].addr);
    if (r && b.tree) qor_lrbtree_builder_abort(&b, r);
  }
  if (!r) r = qor_lrbtree_builder_next_leaf(&b, 1);
  return r;
}

struct BuildCase {
  uint32_t width;
  int fill;
  uint64_t extents;
  int depth;
};

class Builder : public ::testing::TestWithParam<BuildCase> {};

TEST_P(Builder, BuildsASoundTreeThatTakesUpdates) {
  const BuildCase bc = GetParam();
  Tree tr(bc.width);
  const uint64_t key0 = bc.width == 48 ? (1ull << 40) : 0;
  const std::vector<DExtent> in = make_extents(bc.extents, key0, (uint32_t)bc.extents);
  ASSERT_EQ(build(tr.t, in, bc.fill), 0);
  CheckResult c = check_tree(tr.t);
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.extents, in);
  EXPECT_EQ(tr.t->depth, bc.depth);
  const uint32_t leaf_fill = std::max<uint32_t>(1, tr.t->leaf_geo.capacity * (uint32_t)bc.fill / 100);
  EXPECT_EQ(c.leaves, std::max<uint64_t>(1, (bc.extents + leaf_fill - 1) / leaf_fill));
  // Every node is a cached block, and so is the root metadata node.
  EXPECT_EQ(qor_mblk_count(&tr.tl.log), c.leaves + c.index_nodes + 1);

  // Ordinary updates on the built tree agree with the reference map.
  Model model(&tr.tl.log);
  for (const DExtent &x : in) model.m[x.key] = {x.len, x.addr}, model.mapped += x.len;
  std::mt19937_64 rng(7);
  const uint64_t span = in.empty() ? 10000 : in.back().key + 100 - key0;
  for (int op = 0; op < 3000; op++) {
    const uint64_t k = key0 + rng() % span;
    std::vector<Piece> want;
    if (rng() % 3) {
      const uint64_t n = 1 + rng() % 64, a = 16 + rng() % 900000;
      model.insert(k, n, a, want);
      ASSERT_EQ(qor_lrbtree_update(tr.t, k, n, a, 0, nullptr, nullptr), 0);
    } else {
      const uint64_t n = 1 + rng() % 500;
      model.unmap(k, n, ~0ull, want);
      ASSERT_EQ(qor_lrbtree_update(tr.t, k, n, 0, 0, nullptr, nullptr), 0);
    }
    if (op % 100 == 0) {
      ASSERT_EQ(check_tree(tr.t).error, "") << op;
    }
  }
  c = check_tree(tr.t);
  ASSERT_EQ(c.error, "");
  ASSERT_EQ(tree_enum(tr.t, key0, span + 64, false), model.enumerate(key0, span + 64, false));
  EXPECT_EQ(qor_lrbtree_mapped_sectors(tr.t), model.mapped);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Builder,
    ::testing::Values(BuildCase{32, 85, 0, 1},        // nothing: the tree stays empty
                      BuildCase{32, 85, 1, 1},
                      BuildCase{32, 85, 385, 1},      // exactly one full leaf
                      BuildCase{32, 85, 386, 1},      // one entry into the second leaf
                      BuildCase{32, 85, 30000, 1},
                      BuildCase{32, 100, 30000, 1},
                      BuildCase{32, 85, 120000, 2},   // more leaves than one index node takes
                      BuildCase{32, 10, 3000, 2},     // small fill: deep trees cheaply
                      BuildCase{32, 3, 3000, 3},
                      BuildCase{32, 3, 40000, 4},
                      BuildCase{48, 85, 30000, 1},
                      BuildCase{48, 10, 3000, 2},
                      BuildCase{48, 3, 20000, 4}));

TEST(BuilderRefuses, ATreeThatMapsSomething) {
  Tree tr(32);
  ASSERT_EQ(qor_lrbtree_update(tr.t, 100, 8, 1000, 0, nullptr, nullptr), 0);
  qor_lrbtree_builder b;
  qor_lrbtree_builder_init(&b, tr.t, 85, "test");
  EXPECT_EQ(qor_lrbtree_builder_next_leaf(&b, 0), -EBUSY);
  EXPECT_EQ(qor_lrbtree_builder_next_leaf(&b, 1), -EINVAL); // the builder holds nothing
  EXPECT_EQ(check_tree(tr.t).error, "");
  EXPECT_EQ(check_tree(tr.t).extents, (std::vector<DExtent>{{100, 8, 1000}}));
  EXPECT_EQ(tr.t->error, 0);
}

TEST(BuilderRefuses, PutsBeforeALeafIsOpenAndClosingTwice) {
  Tree tr(32);
  qor_lrbtree_builder b;
  qor_lrbtree_builder_init(&b, tr.t, 85, "test");
  EXPECT_EQ(qor_lrbtree_builder_put(&b, 0, 1, 100), -EINVAL);
  EXPECT_EQ(qor_lrbtree_builder_next_leaf(&b, 1), 0); // closed before opening: nothing changes
  EXPECT_EQ(qor_lrbtree_builder_next_leaf(&b, 1), -EINVAL);
  EXPECT_EQ(check_tree(tr.t).error, "");
  EXPECT_EQ(tr.t->error, 0);
  ASSERT_EQ(build(tr.t, make_extents(10, 0, 1), 85), 0); // the tree can still be built
  EXPECT_EQ(check_tree(tr.t).extents, make_extents(10, 0, 1));
}

TEST(BuilderRefuses, ExtentsOutOfOrderOrOutOfShape) {
  Tree tr(32);
  qor_lrbtree_builder b;
  qor_lrbtree_builder_init(&b, tr.t, 85, "test");
  ASSERT_EQ(qor_lrbtree_builder_next_leaf(&b, 0), 0);
  ASSERT_EQ(qor_lrbtree_builder_put(&b, 100, 8, 1000), 0);
  struct {
    uint64_t key;
    uint32_t len;
    uint64_t addr;
  } bad[] = {
      {104, 1, 2000},                          // overlaps the last one
      {50, 1, 2000},                           // before it
      {200, 0, 2000}, {200, 65, 2000},         // lengths
      {200, 1, QOR_LRBTREE_MAX_ADDR + 1},      // address
      {0xFFFFFFFFull, 2, 2000},                // beyond 32-bit keys
  };
  for (auto &x : bad) EXPECT_EQ(qor_lrbtree_builder_put(&b, x.key, x.len, x.addr), -EINVAL) << x.key;
  ASSERT_EQ(qor_lrbtree_builder_put(&b, 0xFFFFFFFFull, 1, 2000), 0); // the last key
  ASSERT_EQ(qor_lrbtree_builder_next_leaf(&b, 1), 0);
  EXPECT_EQ(check_tree(tr.t).extents, (std::vector<DExtent>{{100, 8, 1000}, {0xFFFFFFFFull, 1, 2000}}));
}

// Too few node addresses: the build fails with -ENOMEM, the tree goes to
// its error state and can still be torn down (the sanitizer build checks
// that nothing leaks or is touched after its release).
TEST(BuilderFails, WhenNodesRunOut) {
  for (int fill : {100, 10}) {
    SCOPED_TRACE(fill);
    Tree tr(32, 6); // node addresses base + 1 .. base + 5
    EXPECT_EQ(build(tr.t, make_extents(5000, 0, 1), fill), -ENOMEM);
    EXPECT_NE(tr.t->error, 0);
    EXPECT_NE(qor_lrbtree_update(tr.t, 1, 1, 100, 0, nullptr, nullptr), 0);
  }
}

// A fill so small that the index would need more levels than a tree has.
TEST(BuilderFails, WhenTheTreeWouldBeTooDeep) {
  Tree tr(32);
  EXPECT_EQ(build(tr.t, make_extents(3000, 0, 1), 1), -ENOSPC);
  EXPECT_EQ(tr.t->error, -ENOSPC);
}

// Address 0 with limit 0 unmaps without condition, in the tree itself: the
// rebuilds call the tree directly, and no extent at address 0 may appear.
TEST(TreeUnmap, AddressZeroLimitZeroUnmaps) {
  for (uint32_t width : {32u, 48u}) {
    SCOPED_TRACE(width);
    Tree tr(width);
    for (uint64_t k = 0; k < 200; k += 20) ASSERT_EQ(qor_lrbtree_update(tr.t, k, 20, 1000 + k, 0, nullptr, nullptr), 0);
    struct {
      uint64_t start, n;
      int64_t delta;
      std::vector<Piece> released;
    } cases[] = {
        {50, 100, -100, {{50, 1050, 10}, {60, 1060, 20}, {80, 1080, 20}, {100, 1100, 20}, {120, 1120, 20}, {140, 1140, 10}}},
        {0, 5, -5, {{0, 1000, 5}}},
        {300, 1000, 0, {}},                  // nothing there: nothing mapped at address 0
        {190, 5000, -10, {{190, 1180 + 10, 10}}},
    };
    for (auto &c : cases) {
      tr.rel.pieces.clear();
      int64_t d = 0;
      ASSERT_EQ(qor_lrbtree_update(tr.t, c.start, c.n, 0, 0, &d, nullptr), 0);
      EXPECT_EQ(d, c.delta) << c.start;
      std::sort(tr.rel.pieces.begin(), tr.rel.pieces.end());
      EXPECT_EQ(tr.rel.pieces, c.released) << c.start;
    }
    CheckResult c = check_tree(tr.t);
    ASSERT_EQ(c.error, "");
    EXPECT_EQ(c.extents, (std::vector<DExtent>{{5, 15, 1005}, {20, 20, 1020}, {40, 10, 1040}, {150, 10, 1150},
                                                {160, 20, 1160}, {180, 10, 1180}}));
    EXPECT_EQ(qor_lrbtree_mapped_sectors(tr.t), 85u);
    // The same call through the insert entry point unmaps too.
    ASSERT_EQ(qor_lrbtree_insert_range(tr.t, 20, 20, 0, nullptr, nullptr), 0);
    EXPECT_EQ(qor_lrbtree_mapped_sectors(tr.t), 65u);
  }
}

}  // namespace
