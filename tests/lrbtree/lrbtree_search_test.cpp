// Node searches against a linear scan: leaves and index nodes of both key
// widths, filled with keys spread evenly, clustered, with one huge gap or
// growing gaps, at ring heads that make the entries wrap, probed at every
// entry boundary, inside the gaps and beyond both ends.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kernel/qor-lrbtree/lrb_internal.h"

namespace {

enum Spread { EVEN, CLUSTERED, ONE_GAP, GROWING, RANDOM };

// Sorted start keys of n extents of 1 to 64 sectors that neither overlap
// nor exceed the key width.
std::vector<uint64_t> starts(Spread s, uint32_t n, uint32_t width, std::mt19937_64 &rng) {
  const uint64_t top = (width == 48 ? 1ull << 48 : 1ull << 32) - 64;
  std::vector<uint64_t> k(n);
  uint64_t at = width == 48 ? 0x7F0000000000ull : 0x10000ull;
  for (uint32_t i = 0; i < n; i++) {
    k[i] = at;
    uint64_t gap = 64;
    switch (s) {
    case EVEN: gap = 64 + 4000; break;
    case CLUSTERED: gap = 64 + (i % 50 == 49 ? 1000000 : 0); break;
    case ONE_GAP: gap = i == n / 3 ? (top - at) / 2 : 64; break;
    case GROWING: gap = 64 + ((uint64_t)i * i * i); break;
    case RANDOM: gap = 64 + rng() % 100000; break;
    }
    at += gap;
    EXPECT_LT(at, top);
  }
  return k;
}

struct Fixture {
  qor_lrbtree *tree = nullptr;
  alignas(64) uint8_t leaf[QOR_LRBTREE_NODE_BYTES];
  alignas(64) uint8_t index[QOR_LRBTREE_NODE_BYTES];
  explicit Fixture(uint32_t width) { EXPECT_EQ(qor_lrbtree_create(&tree, nullptr, width, 1, 1u << 20), 0); }
  ~Fixture() { qor_lrbtree_destroy(tree); }

  // Both nodes hold entries for `keys` (leaf lengths vary 1..64), their
  // first entry in ring slot `head`.
  void fill(const std::vector<uint64_t> &keys, uint32_t head) {
    memset(leaf, 0, sizeof leaf);
    memset(index, 0, sizeof index);
    qor_lrbtree_node_init(&tree->leaf_geo, leaf, 7, 0, tree->leaf_kind);
    qor_lrbtree_node_init(&tree->index_geo, index, 8, 1, tree->index_kind);
    const uint32_t n = (uint32_t)keys.size();
    lrb_hdr(leaf)->head = (uint16_t)(head % tree->leaf_geo.capacity);
    lrb_hdr(leaf)->count = (uint16_t)n;
    lrb_hdr(index)->head = (uint16_t)(head % tree->index_geo.capacity);
    lrb_hdr(index)->count = (uint16_t)(n < tree->index_geo.capacity ? n : tree->index_geo.capacity);
    for (uint32_t i = 0; i < n; i++) {
      qor_lrbtree_extent x = {keys[i], 16 + i, (uint16_t)(1 + (i * 37) % 64), 0};
      qor_lrbtree_put_extent(tree, leaf, i, &x);
      if (i < lrb_count(index)) {
        qor_lrbtree_ientry e = {keys[i], 0x1000 + i};
        qor_lrbtree_put_ientry(tree, index, i, &e);
      }
    }
  }
  uint32_t leaf_linear(uint64_t key) const {
    const uint32_t n = lrb_count(leaf);
    for (uint32_t i = 0; i < n; i++) {
      qor_lrbtree_extent x;
      qor_lrbtree_get_extent(tree, leaf, i, &x);
      if (x.key + x.len > key) return i;
    }
    return n;
  }
  uint32_t index_linear(uint64_t key) const {
    const uint32_t n = lrb_count(index);
    uint32_t r = 0;
    for (uint32_t i = 1; i < n; i++)
      if (qor_lrbtree_entry_key(tree, index, i) <= key) r = i;
    return r;
  }
  // Keys worth probing: around every start and end, in the middle of every
  // gap, and beyond both ends.
  std::vector<uint64_t> probes() const {
    std::vector<uint64_t> p = {0, 1, ~0ull >> 16};
    const uint32_t n = lrb_count(leaf);
    for (uint32_t i = 0; i < n; i++) {
      qor_lrbtree_extent x;
      qor_lrbtree_get_extent(tree, leaf, i, &x);
      for (uint64_t k : {x.key - 1, x.key, x.key + 1, x.key + x.len - 1, x.key + x.len, x.key + x.len + 1})
        p.push_back(k);
      if (i + 1 < n) p.push_back((x.key + x.len + qor_lrbtree_entry_key(tree, leaf, i + 1)) / 2);
    }
    return p;
  }
};

TEST(NodeSearch, AgreesWithLinearScan) {
  struct Case {
    const char *what;
    Spread spread;
    uint32_t n;
  } cases[] = {
      {"single entry", EVEN, 1},        {"two entries", EVEN, 2},     {"three entries", RANDOM, 3},
      {"evenly spread", EVEN, 300},     {"clustered", CLUSTERED, 300}, {"one huge gap", ONE_GAP, 300},
      {"growing gaps", GROWING, 300},   {"random gaps", RANDOM, 300},  {"full random", RANDOM, 9999},
      {"full clustered", CLUSTERED, 9999},
  };
  std::mt19937_64 rng(7);
  for (uint32_t width : {32u, 48u}) {
    Fixture f(width);
    for (const Case &c : cases) {
      const uint32_t n = c.n < f.tree->leaf_geo.capacity ? c.n : f.tree->leaf_geo.capacity;
      std::vector<uint64_t> keys = starts(c.spread, n, width, rng);
      for (uint32_t head : {0u, f.tree->leaf_geo.capacity / 2, f.tree->leaf_geo.capacity - 3}) {
        SCOPED_TRACE(testing::Message() << c.what << " width " << width << " head " << head);
        f.fill(keys, head);
        uint32_t bad = 0;
        for (uint64_t key : f.probes()) {
          const uint32_t want = f.leaf_linear(key);
          if (qor_lrbtree_leaf_search(f.tree, f.leaf, key) != want && bad++ < 5)
            ADD_FAILURE() << "leaf search of " << key << " wants " << want;
          const uint32_t iwant = f.index_linear(key);
          if (qor_lrbtree_index_search(f.tree, f.index, key) != iwant && bad++ < 5)
            ADD_FAILURE() << "index search of " << key << " wants " << iwant;
        }
        EXPECT_EQ(bad, 0u);
      }
    }
  }
}

TEST(NodeSearch, EmptyNodes) {
  for (uint32_t width : {32u, 48u}) {
    Fixture f(width);
    f.fill({}, 5);
    for (uint64_t key : {0ull, 1ull, 1ull << 40}) {
      EXPECT_EQ(qor_lrbtree_leaf_search(f.tree, f.leaf, key), 0u);
      EXPECT_EQ(qor_lrbtree_index_search(f.tree, f.index, key), 0u);
    }
  }
}

} // namespace
