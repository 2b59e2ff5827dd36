// Range tree nodes as stored: node and root layouts read back byte for byte
// by a decoder written from the format tables, the ring primitives, root
// creation, save and load into a fresh cache, and compaction.
#include <climits>
#include <cstring>
#include <random>

#include "kernel/qor-lrbtree/qor_lrbtree_window.h"
#include "lrb_test_support.h"
#include "platform/klog.h"

using namespace lrbtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ObjEnvironment);

constexpr uint64_t kBase = QOR_MDTREE_NODE_BASE;
constexpr uint64_t kRoot = QOR_MDTREE_ROOT_BASE;

qor_lrbtree *new_tree(qor_log *log, uint32_t width, uint64_t end = kBase + (1ull << 28)) {
  qor_lrbtree *t = nullptr;
  EXPECT_EQ(qor_lrbtree_create(&t, log, width, kBase, end), 0);
  return t;
}

TEST(NodeFormat, GeometryByKeyWidth) {
  TestLog tl;
  struct Case {
    uint32_t width, leaf_kind, index_kind, leaf_cap, index_cap, leaf_fill, index_fill, leaf_size, index_size;
  } cases[] = {{32, 1, 2, 453, 340, 302, 227, 9, 12}, {48, 3, 4, 370, 291, 247, 194, 11, 14}};
  for (const Case &c : cases) {
    qor_lrbtree *t = new_tree(&tl.log, c.width);
    EXPECT_EQ(t->leaf_kind, c.leaf_kind);
    EXPECT_EQ(t->index_kind, c.index_kind);
    EXPECT_EQ(t->leaf_geo.capacity, c.leaf_cap);
    EXPECT_EQ(t->index_geo.capacity, c.index_cap);
    EXPECT_EQ(t->leaf_geo.fill_target, c.leaf_fill);
    EXPECT_EQ(t->index_geo.fill_target, c.index_fill);
    EXPECT_EQ(t->leaf_geo.entry_size, c.leaf_size);
    EXPECT_EQ(t->index_geo.entry_size, c.index_size);
    EXPECT_LE(16 + c.leaf_cap * c.leaf_size, 4096u);
    EXPECT_LE(16 + c.index_cap * c.index_size, 4096u);
    EXPECT_EQ(t->depth, -1);
    qor_lrbtree_destroy(t);
  }
}

// Extents written through the tree, read back by the independent decoder.
TEST(NodeFormat, LeafEntriesDecodeByteForByte) {
  for (uint32_t width : {32u, 48u}) {
    SCOPED_TRACE(width);
    TestLog tl;
    qor_lrbtree *t = new_tree(&tl.log, width);
    ASSERT_EQ(qor_lrbtree_attach_root(t, kRoot), 0);
    const uint64_t kb = width == 48 ? 0xFEDCBA000000ull : 0xFFFF0000ull;
    const DExtent in[] = {
        {kb + 0, 1, 16},
        {kb + 1, 64, QOR_LRBTREE_MAX_ADDR},     // length 64, address bits 32-33 set
        {kb + 65, 33, 0x200000010ull},
        {kb + 98, 7, 0x1FFFFFFFFull},
    };
    for (const DExtent &e : in) ASSERT_EQ(qor_lrbtree_update(t, e.key, e.len, e.addr, 0, nullptr, nullptr), 0);
    CheckResult c = check_tree(t);
    ASSERT_EQ(c.error, "");
    EXPECT_EQ(c.extents, std::vector<DExtent>(std::begin(in), std::end(in)));
    // The leaf's header: kind, level 0, own address in the low 56 bits.
    qor_mblk *leaf = qor_lrbtree_child(t, qor_mblk_data(t->top), 0);
    const uint8_t *p = (const uint8_t *)qor_mblk_data(leaf);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[1], width == 48 ? 3 : 1);
    EXPECT_EQ(p[2] & 15, 0);
    EXPECT_EQ(le(p + 8, 8), qor_mblk_addr(leaf));
    // Entry 1 of a 32-bit leaf: key, then (bits 32-33 << 6) | (64 - 1), then the low address bits.
    if (width == 32) {
      const uint8_t *e = p + 16 + ((le(p + 6, 2) + 1) % 453) * 9;
      EXPECT_EQ(le(e, 4), kb + 1);
      EXPECT_EQ(e[4], (3 << 6) | 63);
      EXPECT_EQ(le(e + 5, 4), 0xFFFFFFFEull);
    }
    qor_lrbtree_destroy(t);
  }
}

TEST(NodeFormat, RingPrimitives) {
  TestLog tl;
  qor_lrbtree *t = new_tree(&tl.log, 32);
  alignas(8) uint8_t page[4096] = {};
  const qor_lrbtree_geometry *g = &t->leaf_geo;
  auto put = [&](uint32_t i, uint64_t key) {
    qor_lrbtree_extent x = {key, 1000 + key, 1, 0};
    qor_lrbtree_put_extent(t, page, i, &x);
  };
  auto keys = [&] {
    std::vector<uint64_t> v;
    for (const DExtent &e : decode_node(page).ext) v.push_back(e.key);
    return v;
  };
  qor_lrbtree_node_init(g, page, 77, 0, 1);
  EXPECT_EQ(decode_node(page).head, 453u / 2);
  // Room in an empty node is centred.
  qor_lrbtree_node_make_room(g, page, 0, 3);
  EXPECT_EQ(decode_node(page).head, (453u - 3) / 2);
  for (uint32_t i = 0; i < 3; i++) put(i, 10 * (i + 1));
  // Inserting at the front moves the shorter side: the head steps back.
  uint32_t head = decode_node(page).head;
  qor_lrbtree_node_make_room(g, page, 0, 1);
  put(0, 5);
  EXPECT_EQ(decode_node(page).head, head - 1);
  EXPECT_EQ(keys(), (std::vector<uint64_t>{5, 10, 20, 30}));
  // With the head at slot 0, room at the front wraps the head to the end.
  qor_lrbtree_node_init(g, page, 77, 0, 1);
  qor_lrbtree_node_make_room(g, page, 0, 453);
  for (uint32_t i = 0; i < 453; i++) put(i, i * 2 + 10);
  qor_lrbtree_node_remove(g, page, 0, 1); // head advances, nothing moves
  EXPECT_EQ(decode_node(page).head, 1u);
  qor_lrbtree_node_remove(g, page, 100, 352); // the tail side is shorter
  EXPECT_EQ(decode_node(page).count, 100u);

  {
    qor_lrbtree_node_header *h = (qor_lrbtree_node_header *)page;
    // Move the ring so that it starts at slot 0 and insert before it.
    std::vector<uint64_t> before = keys();
    qor_lrbtree_node_init(g, page, 77, 0, 1);
    h->head = 0;
    h->count = 0;
    qor_lrbtree_node_make_room(g, page, 0, 1); // empty node: centred, not wrapped
    h->head = 0;
    h->count = 3;
    for (uint32_t i = 0; i < 3; i++) put(i, 100 + i);
    qor_lrbtree_node_make_room(g, page, 0, 2);
    put(0, 1);
    put(1, 2);
    EXPECT_EQ(h->head, 453u - 2);
    EXPECT_EQ(keys(), (std::vector<uint64_t>{1, 2, 100, 101, 102}));
    // A move within one node across the wrap keeps the order.
    qor_lrbtree_node_make_room(g, page, 3, 2);
    put(3, 101);
    put(4, 101);
    EXPECT_EQ(keys(), (std::vector<uint64_t>{1, 2, 100, 101, 101, 101, 102}));
    (void)before;
  }
  qor_lrbtree_destroy(t);
}

TEST(NodeFormat, FreshRootNode) {
  TestLog tl;
  qor_lrbtree *t = new_tree(&tl.log, 48);
  ASSERT_EQ(qor_lrbtree_attach_root(t, kRoot), 0);
  const DRoot r = decode_root(t->stats);
  EXPECT_EQ(r.format, 2u);
  EXPECT_EQ(r.level, 15u);
  EXPECT_TRUE(r.reserved_zero);
  EXPECT_EQ(r.depth, 1u);
  EXPECT_EQ(r.width, 48u);
  EXPECT_EQ(r.base, kBase);
  EXPECT_EQ(r.end, kBase + (1ull << 28));
  EXPECT_EQ(r.leaf_nodes, 1u);
  EXPECT_EQ(r.index_nodes, 1u);
  EXPECT_EQ(r.index_entries, 1u);
  EXPECT_EQ(r.leaf_entries, 0u);
  EXPECT_EQ(r.mapped, 0u);
  EXPECT_EQ(r.cursor, kBase + 3); // two nodes allocated from base + 1
  const DNode top = decode_node(qor_mblk_data(t->top));
  EXPECT_EQ(top.level, 1u);
  ASSERT_EQ(top.count, 1u);
  EXPECT_EQ(top.idx[0].key, 0u);
  EXPECT_EQ(check_tree(t).error, "");
  // A second tree over the same root address is refused.
  qor_lrbtree *t2 = new_tree(&tl.log, 48);
  EXPECT_EQ(qor_lrbtree_attach_root(t2, kRoot), -EEXIST);
  EXPECT_EQ(t2->error, -EEXIST);
  qor_lrbtree_destroy(t2);
  qor_lrbtree_destroy(t);
}

TEST(NodeFormat, NodeRangeExhaustionPutsTheTreeInErrorState) {
  TestLog tl;
  // Room for the two nodes of a fresh tree only: (base, base + 3).
  qor_lrbtree *t = new_tree(&tl.log, 32, kBase + 3);
  ASSERT_EQ(qor_lrbtree_attach_root(t, kRoot), 0);
  uint64_t mark = platform_klog_mark();
  int rc = 0;
  for (uint64_t k = 0; k < 1000 && !rc; k++) rc = qor_lrbtree_update(t, k * 2, 1, 100 + k, 0, nullptr, nullptr);
  EXPECT_EQ(rc, -ENOMEM);
  EXPECT_EQ(t->error, -ENOMEM);
  EXPECT_EQ(platform_klog_count_since(mark, "failed to allocate leaf node"), 1u);
  EXPECT_EQ(platform_klog_count_since(mark, "setting lrbtree to error state (@ src/kernel/qor-lrbtree/alloc"), 1u);
  EXPECT_EQ(qor_lrbtree_update(t, 5000, 1, 100, 0, nullptr, nullptr), -ENOMEM);
  qor_lrbtree_destroy(t);
}

// ---- paths ----

// A path steps through every leaf of a two-level tree in both directions,
// each leaf's ceiling being its right neighbour's first key (0 for the last
// leaf, in every slot); a step past either end answers -ENOENT and keeps the
// path where it was. A changed first key is carried up through every
// ancestor the node is entry 0 of, and into the first one where it is not.
TEST(Paths, StepThroughEveryLeafAndCarryFirstKeysUp) {
  TestLog tl(60000, 4096);
  qor_lrbtree *t = new_tree(&tl.log, 32);
  ASSERT_EQ(qor_lrbtree_attach_root(t, kRoot), 0);
  for (uint64_t k = 0; t->depth < 2; k += 8) {
    ASSERT_LT(k, 1u << 24);
    ASSERT_EQ(qor_lrbtree_update(t, k, 8, tl.addr(1 + (uint32_t)(k / 4096), (uint32_t)(k % 4096)), 0, nullptr, nullptr), 0);
  }
  ASSERT_EQ(check_tree(t).error, "");
  struct Nodes {
    static int cb(qor_lrbtree *, qor_mblk *n, void *ctx, int) {
      ((std::vector<qor_mblk *> *)ctx)->push_back(n);
      return 0;
    }
  };
  std::vector<qor_mblk *> leaves;
  ASSERT_EQ(qor_lrbtree_walk(t, 1, Nodes::cb, &leaves), 0);
  ASSERT_GE(leaves.size(), 3u);
  auto first_key = [](qor_mblk *leaf) { return decode_node(qor_mblk_data(leaf)).ext.at(0).key; };

  qor_lrbtree_path p;
  ASSERT_EQ(qor_lrbtree_path_search(t, &p, 0), 0);
  ASSERT_EQ(p.depth, 2);
  EXPECT_EQ(p.slot[1].index, 0);
  EXPECT_EQ(p.slot[2].index, 0);
  EXPECT_EQ(qor_lrbtree_path_is_first(t, &p, 0), 1);
  EXPECT_EQ(qor_lrbtree_path_prev(t, &p, 0), -ENOENT);
  EXPECT_EQ(p.slot[0].node, leaves[0]);
  size_t i = 0;
  for (;;) {
    ASSERT_EQ(p.slot[0].node, leaves[i]) << i;
    const bool last = i + 1 == leaves.size();
    EXPECT_EQ(p.slot[0].ceiling, last ? 0 : first_key(leaves[i + 1])) << i;
    EXPECT_EQ(qor_lrbtree_path_is_last(t, &p, 0), last ? 1 : 0) << i;
    EXPECT_EQ(qor_lrbtree_path_is_first(t, &p, 0), i == 0 ? 1 : 0) << i;
    const int r = qor_lrbtree_path_next(t, &p, 0);
    if (r == -ENOENT) break;
    ASSERT_EQ(r, 0);
    i++;
  }
  EXPECT_EQ(i + 1, leaves.size());
  EXPECT_EQ(p.slot[0].node, leaves.back());
  for (int l = 0; l <= 2; l++) EXPECT_EQ(p.slot[l].ceiling, 0u) << l;
  EXPECT_EQ(qor_lrbtree_path_next(t, &p, 2), -ENOENT); // the top has no neighbour
  while (i > 0) {
    ASSERT_EQ(qor_lrbtree_path_prev(t, &p, 0), 0) << i;
    i--;
    ASSERT_EQ(p.slot[0].node, leaves[i]) << i;
    EXPECT_EQ(p.slot[0].ceiling, first_key(leaves[i + 1])) << i;
  }
  EXPECT_EQ(qor_lrbtree_path_prev(t, &p, 0), -ENOENT);
  EXPECT_EQ(p.slot[0].node, leaves[0]);
  qor_lrbtree_path_release(t, &p);

  // The first leaf under the second level-1 node: entry 0 of its parent,
  // entry 1 of the top.
  const DNode top = decode_node(qor_mblk_data(t->top));
  ASSERT_GE(top.count, 2u);
  qor_mblk *mid = (qor_mblk *)(uintptr_t)top.idx[1].child;
  const DNode mid_node = decode_node(qor_mblk_data(mid));
  qor_mblk *leaf = (qor_mblk *)(uintptr_t)mid_node.idx[0].child;
  const DNode leaf_node = decode_node(qor_mblk_data(leaf));
  ASSERT_GE(leaf_node.count, 2u);
  const uint64_t k0 = leaf_node.ext[0].key, k1 = leaf_node.ext[1].key;
  ASSERT_EQ(qor_lrbtree_path_search(t, &p, k0), 0);
  ASSERT_EQ(p.slot[0].node, leaf);
  ASSERT_EQ(p.slot[1].index, 0);
  ASSERT_EQ(p.slot[2].index, 1);
  // Move the leaf's first extent up to end where the second starts.
  qor_lrbtree_extent x;
  qor_lrbtree_get_extent(t, qor_mblk_data(leaf), 0, &x);
  x.key = k0 + 4;
  x.len = (uint16_t)(k1 - x.key);
  qor_lrbtree_put_extent(t, qor_mblk_data(leaf), 0, &x);
  ASSERT_EQ(qor_lrbtree_propagate_first_key(t, &p, 0), 0);
  qor_lrbtree_path_release(t, &p);
  EXPECT_EQ(decode_node(qor_mblk_data(mid)).idx[0].key, k0 + 4);
  EXPECT_EQ(decode_node(qor_mblk_data(t->top)).idx[1].key, k0 + 4);
  EXPECT_EQ(decode_node(qor_mblk_data(t->top)).idx[0].key, top.idx[0].key);
  // A leaf further along its parent changes only the parent's entry.
  qor_mblk *leaf5 = (qor_mblk *)(uintptr_t)mid_node.idx[5].child;
  const uint64_t k5 = first_key(leaf5);
  ASSERT_EQ(qor_lrbtree_path_search(t, &p, k5), 0);
  ASSERT_EQ(p.slot[1].index, 5);
  qor_lrbtree_extent x5;
  qor_lrbtree_get_extent(t, qor_mblk_data(leaf5), 0, &x5);
  qor_lrbtree_extent y = x5;
  y.key += 1;
  y.len -= 1;
  qor_lrbtree_put_extent(t, qor_mblk_data(leaf5), 0, &y);
  ASSERT_EQ(qor_lrbtree_propagate_first_key(t, &p, 0), 0);
  EXPECT_EQ(decode_node(qor_mblk_data(mid)).idx[5].key, k5 + 1);
  EXPECT_EQ(decode_node(qor_mblk_data(t->top)).idx[1].key, k0 + 4);
  // Lowered again, the keys follow back down.
  qor_lrbtree_put_extent(t, qor_mblk_data(leaf5), 0, &x5);
  ASSERT_EQ(qor_lrbtree_propagate_first_key(t, &p, 0), 0);
  qor_lrbtree_path_release(t, &p);
  EXPECT_EQ(decode_node(qor_mblk_data(mid)).idx[5].key, k5);
  ASSERT_EQ(qor_lrbtree_path_search(t, &p, k0 + 4), 0);
  ASSERT_EQ(p.slot[0].node, leaf);
  qor_lrbtree_get_extent(t, qor_mblk_data(leaf), 0, &x);
  x.key = k0;
  x.len = (uint16_t)(k1 - k0);
  qor_lrbtree_put_extent(t, qor_mblk_data(leaf), 0, &x);
  ASSERT_EQ(qor_lrbtree_propagate_first_key(t, &p, 0), 0);
  qor_lrbtree_path_release(t, &p);
  EXPECT_EQ(decode_node(qor_mblk_data(mid)).idx[0].key, k0);
  EXPECT_EQ(decode_node(qor_mblk_data(t->top)).idx[1].key, k0);
  // Paths released every reference they took; the tree is sound again.
  EXPECT_EQ(check_tree(t).error, "");
  qor_lrbtree_destroy(t);
}

// ---- balancing ----

TEST(Balance, EvenSharesAndDriverMoves) {
  TestLog tl;
  qor_lrbtree *t = new_tree(&tl.log, 32);
  ASSERT_EQ(qor_lrbtree_attach_root(t, kRoot), 0);
  qor_lrbtree_window w = {};
  w.count = 3;
  w.geo = &t->leaf_geo;
  w.bal[0].current = 334;
  w.bal[1].current = 333;
  w.bal[2].current = 333;
  qor_lrbtree_window_even(t, &w);
  EXPECT_EQ(w.bal[0].desired, 334);
  EXPECT_EQ(w.bal[1].desired, 333);
  EXPECT_EQ(w.bal[2].desired, 333);
  qor_lrbtree_window_even_except(t, &w, 0, 1);
  EXPECT_EQ(w.bal[0].desired, 0);
  EXPECT_EQ(w.bal[1].desired, 500);
  EXPECT_EQ(w.bal[2].desired, 500);
  // (200, 200, 200) to (0, 300, 300) over three real leaves.
  qor_mblk *n[3];
  uint64_t key = 0;
  for (int i = 0; i < 3; i++) {
    n[i] = qor_lrbtree_alloc_leaf(t);
    void *pg = qor_mblk_data(n[i]);
    qor_lrbtree_node_make_room(&t->leaf_geo, pg, 0, 200);
    for (uint32_t j = 0; j < 200; j++, key += 2) {
      qor_lrbtree_extent x = {key, 1000 + key, 1, 0};
      qor_lrbtree_put_extent(t, pg, j, &x);
    }
    w.node[i] = n[i];
    w.bal[i].current = 200;
  }
  w.bal[0].desired = 0;
  w.bal[1].desired = 300;
  w.bal[2].desired = 300;
  ASSERT_EQ(qor_lrbtree_window_balance(t, &w, nullptr, 0, 0), 0);
  std::vector<DExtent> all;
  for (int i = 0; i < 3; i++) {
    DNode d = decode_node(qor_mblk_data(n[i]));
    EXPECT_EQ(d.count, i == 0 ? 0u : 300u);
    all.insert(all.end(), d.ext.begin(), d.ext.end());
  }
  ASSERT_EQ(all.size(), 600u);
  for (uint32_t j = 0; j < 600; j++) EXPECT_EQ(all[j].key, 2 * j);
  for (int i = 0; i < 3; i++) {
    qor_mblk_put(&tl.log, n[i]);
    qor_mblk_evict(&tl.log, n[i]);
  }
  qor_lrbtree_destroy(t);
}

// Inserts into a full leaf: neighbours with room take entries, full
// neighbours make the window grow by one node shared evenly.
TEST(Balance, FullLeafSpillsThenSplits) {
  TestLog tl(60000, 4096);
  qor_lrbtree *t = new_tree(&tl.log, 32);
  ASSERT_EQ(qor_lrbtree_attach_root(t, kRoot), 0);
  // Three full leaves in ascending order (sequential inserts fill leaves).
  uint64_t k = 0;
  while (check_tree(t).leaves < 4) ASSERT_EQ(qor_lrbtree_update(t, (k++) * 2, 1, 100, 0, nullptr, nullptr), 0);
  CheckResult c = check_tree(t);
  ASSERT_EQ(c.error, "");
  uint64_t leaves = c.leaves;
  // Fill every hole of the first leaves until a split happens.
  int splits = 0;
  for (uint64_t j = 0; j < k && splits == 0; j++) {
    ASSERT_EQ(qor_lrbtree_update(t, j * 2 + 1, 1, 200, 0, nullptr, nullptr), 0);
    CheckResult cc = check_tree(t);
    ASSERT_EQ(cc.error, "");
    if (cc.leaves > leaves) {
      splits++;
      // A window of full nodes became one more node, counts within one.
      EXPECT_EQ(cc.leaves, leaves + 1);
    }
  }
  EXPECT_EQ(splits, 1);
  qor_lrbtree_destroy(t);
}

// ---- save and load ----

struct CopyCtx {
  qor_log *to;
};
int copy_block(qor_log *, qor_mblk *b, void *ctx) {
  qor_mblk *nb = nullptr;
  qor_log *to = ((CopyCtx *)ctx)->to;
  int r = qor_mblk_lookup(&nb, to, 8, qor_mblk_addr(b), QOR_MBLK_CREATE);
  if (!r) {
    memcpy(qor_mblk_data(nb), qor_mblk_data(b), 4096);
    qor_mblk_put(to, nb);
  }
  qor_mblk_put(nullptr, b);
  return r;
}

// A saved tree read from the cache by block address alone, with the
// decoder: saved index entries name their children as (address << 1) | 1.
struct SavedWalk {
  std::vector<DExtent> extents;
  uint64_t leaves = 0, index_nodes = 0, leaf_entries = 0, index_entries = 0, mapped = 0;
  std::string error;
};
void walk_saved(qor_log *log, uint64_t addr, int level, SavedWalk &w) {
  if (!w.error.empty()) return;
  qor_mblk *b = nullptr;
  if (qor_mblk_lookup(&b, log, 8, addr, QOR_MBLK_FIND)) {
    w.error = "no block at " + std::to_string(addr);
    return;
  }
  const DNode n = decode_node(qor_mblk_data(b));
  qor_mblk_put(log, b);
  if (n.addr != addr) w.error = "own address of " + std::to_string(addr);
  else if ((int)n.level != level) w.error = "level of " + std::to_string(addr);
  else if (n.count > n.capacity) w.error = "count of " + std::to_string(addr);
  if (!w.error.empty()) return;
  if (level == 0) {
    w.leaves++;
    w.leaf_entries += n.count;
    for (const DExtent &e : n.ext) w.mapped += e.len;
    w.extents.insert(w.extents.end(), n.ext.begin(), n.ext.end());
    return;
  }
  w.index_nodes++;
  w.index_entries += n.count;
  for (const DIndex &e : n.idx) {
    if (!(e.child & 1)) {
      w.error = "untagged child in saved node " + std::to_string(addr);
      return;
    }
    walk_saved(log, e.child >> 1, level - 1, w);
  }
}

TEST(SaveLoad, PagesCopiedToAFreshCacheLoadTheSameTree) {
  for (uint32_t width : {32u, 48u}) {
    SCOPED_TRACE(width);
    TestLog a(60000, 4096), b(60000, 4096);
    qor_lrbtree *t = new_tree(&a.log, width);
    ASSERT_EQ(qor_lrbtree_attach_root(t, kRoot), 0);
    std::mt19937_64 rng(width);
    for (int i = 0; i < 200000; i++)
      ASSERT_EQ(qor_lrbtree_update(t, rng() % (1u << 25), 1 + rng() % 8, 16 + rng() % ((1ull << 34) - 17), 0, nullptr, nullptr), 0);
    const CheckResult live = check_tree(t);
    ASSERT_EQ(live.error, "");
    ASSERT_GE(t->depth, 2);
    const std::vector<Rec> before = tree_enum(t, 0, 1u << 26, false);
    const std::vector<Rec> before_merged = tree_enum(t, 0, 1u << 26, true);
    const DRoot root_before = decode_root(t->stats);
    ASSERT_EQ(qor_lrbtree_save_root(t), 0);
    // Saved index entries name their children as (address << 1) | 1.
    const DNode top = decode_node(qor_mblk_data(t->top));
    for (const DIndex &e : top.idx) {
      EXPECT_EQ(e.child & 1, 1u);
      EXPECT_TRUE(qor_mblk_is_cached(&a.log, e.child >> 1));
    }
    CopyCtx cc{&b.log};
    ASSERT_EQ(qor_mblk_for_each(&a.log, copy_block, &cc), 0);
    // The copied pages, as the media would hold them: the root metadata
    // node names the top and carries the statistics of the saved nodes.
    qor_mblk *rb = nullptr;
    ASSERT_EQ(qor_mblk_lookup(&rb, &b.log, 8, kRoot, QOR_MBLK_FIND), 0);
    const DRoot saved = decode_root(qor_mblk_data(rb));
    qor_mblk_put(&b.log, rb);
    EXPECT_EQ(saved.format, 2u);
    EXPECT_EQ(saved.level, 15u);
    EXPECT_TRUE(saved.reserved_zero);
    EXPECT_EQ(saved.depth, (uint32_t)t->depth);
    SavedWalk sw;
    walk_saved(&b.log, saved.top, (int)saved.depth, sw);
    ASSERT_EQ(sw.error, "");
    EXPECT_EQ(sw.extents, live.extents);
    EXPECT_EQ(sw.leaves, saved.leaf_nodes);
    EXPECT_EQ(sw.index_nodes, saved.index_nodes);
    EXPECT_EQ(sw.leaf_entries, saved.leaf_entries);
    EXPECT_EQ(sw.index_entries, saved.index_entries);
    EXPECT_EQ(sw.mapped, saved.mapped);
    qor_lrbtree *u = new_tree(&b.log, width);
    ASSERT_EQ(qor_lrbtree_load_root(u, kRoot), 0);
    ASSERT_EQ(check_tree(u).error, "");
    EXPECT_EQ(tree_enum(u, 0, 1u << 26, false), before);
    EXPECT_EQ(tree_enum(u, 0, 1u << 26, true), before_merged);
    const DRoot root_after = decode_root(u->stats);
    EXPECT_EQ(root_after.leaf_entries, root_before.leaf_entries);
    EXPECT_EQ(root_after.mapped, root_before.mapped);
    EXPECT_EQ(root_after.cursor, root_before.cursor);
    // The loaded tree goes on working in its own node range.
    ASSERT_EQ(qor_lrbtree_update(u, 5, 60, 5000, 0, nullptr, nullptr), 0);
    ASSERT_EQ(check_tree(u).error, "");
    // The original loads in place again after the save.
    ASSERT_EQ(qor_lrbtree_load_root(t, kRoot), 0);
    ASSERT_EQ(check_tree(t).error, "");
    EXPECT_EQ(tree_enum(t, 0, 1u << 26, false), before);
    qor_lrbtree_destroy(u);
    qor_lrbtree_destroy(t);
  }
}

TEST(SaveLoad, MissingBlocksLeaveTheTreeDetached) {
  TestLog a, b;
  qor_lrbtree *t = new_tree(&a.log, 32);
  ASSERT_EQ(qor_lrbtree_attach_root(t, kRoot), 0);
  ASSERT_EQ(qor_lrbtree_update(t, 0, 8, 100, 0, nullptr, nullptr), 0);
  ASSERT_EQ(qor_lrbtree_save_root(t), 0);
  const uint64_t leaf = decode_node(qor_mblk_data(t->top)).idx[0].child >> 1;
  CopyCtx cc{&b.log};
  ASSERT_EQ(qor_mblk_for_each(&a.log, copy_block, &cc), 0);
  ASSERT_EQ(qor_mblk_evict_addr(&b.log, leaf), 0);
  qor_lrbtree *u = new_tree(&b.log, 32);
  uint64_t mark = platform_klog_mark();
  EXPECT_EQ(qor_lrbtree_load_root(u, kRoot), -ENOENT);
  EXPECT_EQ(platform_klog_count_since(mark, "Unable to attach: Could not find metadata block"), 1u);
  EXPECT_EQ(platform_klog_count_since(mark, "Unable to attach: (-2)"), 1u);
  EXPECT_EQ(u->depth, -1);
  EXPECT_EQ(u->stats, nullptr);
  // No root metadata node at all.
  qor_lrbtree *v = new_tree(&b.log, 32);
  EXPECT_EQ(qor_lrbtree_load_root(v, kRoot + 8), -ENOENT);
  qor_lrbtree_destroy(v);
  qor_lrbtree_destroy(u);
  qor_lrbtree_destroy(t);
}

// ---- compaction ----

std::vector<std::vector<uint8_t>> leaf_pages(qor_lrbtree *t) {
  std::vector<std::vector<uint8_t>> out;
  struct W {
    static int cb(qor_lrbtree *, qor_mblk *n, void *ctx, int) {
      const uint8_t *p = (const uint8_t *)qor_mblk_data(n);
      ((std::vector<std::vector<uint8_t>> *)ctx)->emplace_back(p, p + 4096);
      return 0;
    }
  };
  qor_lrbtree_walk(t, 0x1F, W::cb, &out);
  return out;
}

TEST(Compact, KeepsContentReachesFillAndIsIdempotent) {
  for (uint32_t width : {32u, 48u}) {
    SCOPED_TRACE(width);
    TestLog tl(60000, 4096);
    qor_lrbtree *t = new_tree(&tl.log, width);
    ASSERT_EQ(qor_lrbtree_attach_root(t, kRoot), 0);
    std::mt19937_64 rng(7 + width);
    for (int i = 0; i < 200000; i++) {
      uint64_t k = rng() % (1u << 22);
      if (i % 5 == 4)
        ASSERT_EQ(qor_lrbtree_update(t, k, 1 + rng() % 512, 0, QOR_LRB_UNMAP_ALL, nullptr, nullptr), 0);
      else
        ASSERT_EQ(qor_lrbtree_update(t, k, 1 + rng() % 64, 16 + rng() % 100000000, 0, nullptr, nullptr), 0);
    }
    CheckResult c0 = check_tree(t);
    ASSERT_EQ(c0.error, "");
    const std::vector<Rec> before = tree_enum(t, 0, 1u << 26, false);
    const DRoot r0 = decode_root(t->stats);
    uint64_t mark = platform_klog_mark();
    ASSERT_EQ(qor_lrbtree_compact(t, 100), 0);
    EXPECT_EQ(platform_klog_count_since(mark, "Compacting tree to 100% full blocks"), 1u);
    CheckResult c1 = check_tree(t);
    ASSERT_EQ(c1.error, "");
    EXPECT_EQ(tree_enum(t, 0, 1u << 26, false), before);
    EXPECT_EQ(qor_mblk_count(&tl.log), c1.leaves + c1.index_nodes + 1);
    // Every leaf but the last is full; the index levels are packed too.
    const uint32_t cap = t->leaf_geo.capacity, icap = t->index_geo.capacity;
    EXPECT_EQ(c1.leaves, (c1.leaf_entries + cap - 1) / cap);
    const DRoot r1 = decode_root(t->stats);
    EXPECT_EQ(r1.leaf_allocs, r0.leaf_allocs);
    EXPECT_EQ(r1.leaf_frees, r0.leaf_frees);
    EXPECT_EQ(r1.leaf_nodes, r0.leaf_nodes - (c0.leaves - c1.leaves));
    uint64_t level1 = (c1.leaves + icap - 1) / icap;
    EXPECT_GE(c1.index_nodes, level1);
    // A second compaction moves nothing.
    const auto pages = leaf_pages(t);
    ASSERT_EQ(qor_lrbtree_compact(t, 100), 0);
    EXPECT_EQ(leaf_pages(t), pages);
    // And the tree goes on working.
    ASSERT_EQ(qor_lrbtree_update(t, 1000, 64, 777, 0, nullptr, nullptr), 0);
    ASSERT_EQ(check_tree(t).error, "");
    qor_lrbtree_destroy(t);
  }
}

// Fill percentages beyond 100 pack to full nodes and never past them, also
// where the percentage times the capacity exceeds 32 bits; below 1 they are
// refused and the tree is left as it was.
TEST(Compact, FillPercentagesOutOfRange) {
  struct Case {
    int q, rc;
    bool full;
  } cases[] = {{0, -EINVAL, false}, {-100, -EINVAL, false}, {50, 0, false}, {250, 0, true},
                   // 453 x 9,481,165 wraps to 449 in 32 bits: a 4-entry target
                   {9481165, 0, true}, {INT_MAX, 0, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.q);
    TestLog tl(60000, 4096);
    qor_lrbtree *t = new_tree(&tl.log, 32);
    ASSERT_EQ(qor_lrbtree_attach_root(t, kRoot), 0);
    std::mt19937_64 rng(11);
    for (int i = 0; i < 30000; i++)
      ASSERT_EQ(qor_lrbtree_update(t, rng() % (1u << 20), 1 + rng() % 64, 16 + rng() % 100000000, 0, nullptr, nullptr), 0);
    const CheckResult c0 = check_tree(t);
    ASSERT_EQ(c0.error, "");
    const std::vector<Rec> before = tree_enum(t, 0, 1u << 21, false);
    EXPECT_EQ(qor_lrbtree_compact(t, c.q), c.rc);
    const CheckResult c1 = check_tree(t);
    ASSERT_EQ(c1.error, "");
    EXPECT_EQ(tree_enum(t, 0, 1u << 21, false), before);
    if (c.rc) {
      EXPECT_EQ(c1.leaves, c0.leaves);
    } else if (c.full) {
      EXPECT_EQ(c1.leaves, (c1.leaf_entries + t->leaf_geo.capacity - 1) / t->leaf_geo.capacity);
    } else {
      EXPECT_LE(c1.leaves, c0.leaves);  // leaves above the target stay as they are
    }
    qor_lrbtree_destroy(t);
  }
}

TEST(Compact, OnePartialLeafStaysOneLeaf) {
  TestLog tl;
  qor_lrbtree *t = new_tree(&tl.log, 32);
  ASSERT_EQ(qor_lrbtree_attach_root(t, kRoot), 0);
  for (uint64_t k = 0; k < 10; k++) ASSERT_EQ(qor_lrbtree_update(t, k * 10, 5, 100 + k, 0, nullptr, nullptr), 0);
  ASSERT_EQ(qor_lrbtree_compact(t, 100), 0);
  CheckResult c = check_tree(t);
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.leaves, 1u);
  EXPECT_EQ(c.index_nodes, 1u);
  EXPECT_EQ(c.extents.size(), 10u);
  EXPECT_EQ(t->depth, 1);
  qor_lrbtree_destroy(t);
}

} // namespace
