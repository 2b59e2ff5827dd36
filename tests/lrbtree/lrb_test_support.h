// Test support for the range tree and the metadata block cache: module
// start, a small data log, a node decoder written from the on-media tables
// (independent of the driver's pack/unpack code), a tree checker, and a
// reference extent map with the same replacement rules.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "kernel/log/qor_log.h"
#include "kernel/log/qor_mblk.h"
#include "kernel/log/qor_obj.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/qor-lrbtree/qor_lrbtree.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

namespace lrbtest {

// Module start once per test program.
class ObjEnvironment : public ::testing::Environment {
 public:
  // Runs in dependency order, with memory first, then the object layer, then the tree module. Each
  // ASSERT leaves the function on failure, so a later step never runs on top of a failed one.
  void SetUp() override {
    ASSERT_EQ(iqor_init_memory(), 0);
    ASSERT_EQ(init_qor_obj(), 0);
    qor_lrbtree_module_init();
  }
  // Undoes SetUp in reverse, so the memory layer outlives the object layer.
  void TearDown() override {
    cleanup_qor_obj();
    iqor_cleanup_memory();
  }
};

// A data log of `ebs` EBs (from EB 1) with `units` units each.
struct TestLog {
  qor_log log{};
  // EXPECT rather than ASSERT, because gtest's fatal assertions return from the function and
  // cannot be used in a constructor.
  explicit TestLog(uint16_t ebs = 1000, uint32_t units = 1000) {
    EXPECT_EQ(qor_log_basic_init(&log, "data", "wyc0", 1, ebs, units), 0);
  }
  ~TestLog() { qor_log_basic_destroy(&log); }
  // The result is never below 16, which keeps it apart from the small values that Model treats as
  // non-media. The cast makes the multiplication 64-bit. With a stride of 1024, EB 2 unit 5 gives
  // 16 + 2048 + 5 = 2069.
  uint64_t addr(uint32_t eb, uint32_t unit) const { return 16 + (uint64_t)eb * log.stride + unit; }
  // Sequence number above bit 24 and unit below it, so comparing two positions compares sequences
  // first and units second. Model::position computes the same value from an address.
  uint64_t position(uint32_t eb, uint32_t unit) const { return (qor_log_leb_sequence(&log, eb) << 24) | unit; }
};

// ---- independent decoder ----

inline uint64_t le(const uint8_t *p, int n) {
  // Little-endian read of n bytes, at most 8. It starts at the last byte, so the bytes 34 12 (hex)
  // give 0x1234.
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

// Leaf entries of both key widths decode to this form, with len already the true length rather
// than the stored length minus one.
struct DExtent {
  uint64_t key, len, addr;
  bool operator==(const DExtent &o) const { return key == o.key && len == o.len && addr == o.addr; }
};
// child is the raw 64-bit field. In a live tree check_subtree uses it as a block pointer, after
// testing bit 0 for a tag.
struct DIndex {
  uint64_t key, child;
};
// Entries are stored in logical order, with the ring rotation by head already undone. An unknown
// kind leaves capacity at 0 and both vectors empty.
struct DNode {
  unsigned kind = 0, level = 0, count = 0, head = 0, capacity = 0;
  uint64_t addr = 0;
  std::vector<DExtent> ext;
  std::vector<DIndex> idx;
};

// Kinds 1 and 3 are leaves with 4-byte and 6-byte keys, kinds 2 and 4 the matching index nodes.
// The 0 for any other kind stops decode_node before it divides by the size.
inline unsigned entry_bytes(unsigned kind) {
  switch (kind) {
  case 1: return 9;
  case 2: return 12;
  case 3: return 11;
  case 4: return 14;
  }
  return 0;
}

// Takes a full 4096-byte page and does not validate the header. A count above capacity only
// re-reads slots by wrapping, and check_subtree rejects such a node afterwards.
inline DNode decode_node(const void *pagev) {
  const uint8_t *page = (const uint8_t *)pagev;
  DNode n;
  n.kind = page[1];
  n.level = page[2] & 15;
  n.count = (unsigned)le(page + 4, 2);
  n.head = (unsigned)le(page + 6, 2);
  // The top byte of this field is not part of the address, so only the low 56 bits are kept.
  n.addr = le(page + 8, 8) & 0x00FFFFFFFFFFFFFFull;
  unsigned sz = entry_bytes(n.kind);
  if (!sz) return n;
  // Whole entries that fit after the 16-byte header: 453, 340, 370 and 291 for kinds 1 to 4.
  n.capacity = 4080 / sz;
  for (unsigned i = 0; i < n.count; i++) {
    // Entries form a ring that starts at slot head. For kind 1 with head 450, entry 5 is slot 455
    // % 453 = 2, at byte 16 + 2 * 9 = 34.
    const uint8_t *e = page + 16 + ((n.head + i) % n.capacity) * sz;
    switch (n.kind) {
    case 1:
      // Byte 4 holds length minus one in its low six bits and address bits 32 and 33 in its top
      // two. 0x83 means length 4 and 2 << 32 added to the address.
      n.ext.push_back({le(e, 4), (uint64_t)(e[4] & 63) + 1, ((uint64_t)(e[4] >> 6) << 32) | le(e + 5, 4)});
      break;
    case 3:
      // Same packing as kind 1, moved up two bytes by the 48-bit key.
      n.ext.push_back({le(e, 4) | (le(e + 4, 2) << 32), (uint64_t)(e[6] & 63) + 1,
                       ((uint64_t)(e[6] >> 6) << 32) | le(e + 7, 4)});
      break;
    case 2: n.idx.push_back({le(e, 4), le(e + 4, 8)}); break;
    // Kind 4 stores the child first and the key after it, the reverse of kind 2.
    case 4: n.idx.push_back({le(e + 8, 4) | (le(e + 12, 2) << 32), le(e, 8)}); break;
    }
  }
  return n;
}

// Counters as stored in the statistics page. check_tree compares the node, entry and mapped totals
// with what its own walk counted.
struct DRoot {
  unsigned format, level;
  uint32_t depth, width;
  uint64_t top, leaf_nodes, index_nodes, leaf_entries, index_entries, leaf_allocs, index_allocs,
      leaf_frees, index_frees, mapped, cursor, base, end;
  bool reserved_zero;
};

inline DRoot decode_root(const void *pagev) {
  const uint8_t *p = (const uint8_t *)pagev;
  DRoot r{};
  r.format = p[0];
  r.level = p[2] & 15;
  r.depth = (uint32_t)le(p + 8, 4);
  r.width = (uint32_t)le(p + 12, 4);
  r.top = le(p + 32, 8);
  r.leaf_nodes = le(p + 40, 8);
  r.index_nodes = le(p + 48, 8);
  r.leaf_entries = le(p + 56, 8);
  r.index_entries = le(p + 64, 8);
  r.leaf_allocs = le(p + 72, 8);
  r.index_allocs = le(p + 80, 8);
  r.leaf_frees = le(p + 88, 8);
  r.index_frees = le(p + 96, 8);
  r.mapped = le(p + 104, 8);
  r.cursor = le(p + 136, 8);
  r.base = le(p + 144, 8);
  r.end = le(p + 152, 8);
  // Together with the loops below, this covers every byte range that must stay zero: the header
  // gaps, 16 to 31, 112 to 135, and 160 to the end of the page.
  r.reserved_zero = p[1] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0 && p[6] == 0 && p[7] == 0;
  for (int i = 16; i < 32; i++) r.reserved_zero = r.reserved_zero && p[i] == 0;
  for (int i = 112; i < 136; i++) r.reserved_zero = r.reserved_zero && p[i] == 0;
  for (int i = 160; i < 4096; i++) r.reserved_zero = r.reserved_zero && p[i] == 0;
  return r;
}

// ---- tree checker ----

struct CheckResult {
  std::string error; // empty when the tree is sound
  uint64_t empty_leaves = 0, leaves = 0, index_nodes = 0, leaf_entries = 0, index_entries = 0, mapped = 0;
  // Filled across the whole walk in key order, so the overlap check also works between the last
  // extent of one leaf and the first of the next.
  std::vector<DExtent> extents;
};

// Checks one node and then its children. Keys must lie in [lo, hi), where hi counts only if
// bounded is set; it is unset along the right edge of the tree, which has no ceiling.
inline void check_subtree(const qor_lrbtree *t, qor_mblk *b, int level, uint64_t lo, uint64_t hi, bool bounded,
                          bool is_top, CheckResult &c) {
  if (!c.error.empty()) return;
  // Keeps the first message only. Once it is set, every pending call returns at its entry or does
  // no more than repeat the attempt.
  auto fail = [&](const std::string &m) {
    if (c.error.empty()) c.error = m + " (node " + std::to_string(qor_mblk_addr(b)) + ")";
  };
  const DNode n = decode_node(qor_mblk_data(b));
  if ((int)n.level != level) return fail("level " + std::to_string(n.level) + " != " + std::to_string(level));
  unsigned want_kind = level == 0 ? t->leaf_kind : t->index_kind;
  // Must come before the loops, which index ext or idx by count: a node of the other kind would
  // have left that vector empty.
  if (n.kind != want_kind) return fail("kind");
  if (n.count > n.capacity || n.head >= n.capacity) return fail("count/head beyond capacity");
  if (n.addr != qor_mblk_addr(b)) return fail("own address");
  if (n.addr <= t->base || n.addr >= t->end) return fail("address outside the tree's range");
  uint32_t want_refs = 1;
  // Exactly one reference per node is accepted, so a tree must be checked while nobody else holds
  // its blocks.
  if (qor_mblk_refs(b) != want_refs) return fail("refs " + std::to_string(qor_mblk_refs(b)));
  if (level == 0) {
    c.leaves++;
    c.leaf_entries += n.count;
    if (n.count == 0) c.empty_leaves++;
    if (!(qor_mblk_flags(b) & QOR_MBLK_LEAF)) return fail("leaf flag");
    for (unsigned i = 0; i < n.count; i++) {
      const DExtent &e = n.ext[i];
      if (e.len < 1 || e.len > 64) return fail("length");
      if (e.key < lo) return fail("extent below its separator");
      // An extent may end exactly at the ceiling: with hi 100, key 96 length 4 passes and length 5
      // fails.
      if (bounded && e.key + e.len > hi) return fail("extent beyond its ceiling");
      if (!c.extents.empty() && c.extents.back().key + c.extents.back().len > e.key)
        return fail("extents overlap or are out of order at key " + std::to_string(e.key));
      if (t->key_width == 32 && e.key + e.len > (1ull << 32)) return fail("key beyond 32 bits");
      c.mapped += e.len;
      c.extents.push_back(e);
    }
    return;
  }
  c.index_nodes++;
  c.index_entries += n.count;
  if (n.count == 0) return fail("empty index node");
  // A single child under the top is accepted only at level 1, directly above the leaves.
  if (is_top && level >= 2 && n.count < 2) return fail("top with one child above level 1");
  for (unsigned i = 0; i < n.count; i++) {
    // Entry 0's key is never compared, because its child takes its lower bound from the parent.
    // Ordering therefore starts with entries 1 and 2.
    if (i > 1 && n.idx[i].key <= n.idx[i - 1].key) return fail("separators not increasing");
    if (i > 0 && n.idx[i].key < lo) return fail("separator below the node's lower bound");
    if (i > 0 && bounded && n.idx[i].key > hi) return fail("separator above the node's ceiling");
    // Each child runs from its own separator to the next one. With lo 0, hi 300 and separators 100
    // and 200 in entries 1 and 2, the children get [0,100), [100,200) and [200,300).
    uint64_t clo = i == 0 ? lo : n.idx[i].key;
    bool cb = i + 1 < n.count ? true : bounded;
    uint64_t chi = i + 1 < n.count ? n.idx[i + 1].key : hi;
    // Has to precede the cast below, since a value with bit 0 set is not usable as a block
    // pointer.
    if (n.idx[i].child & 1) return fail("tagged child in a live tree");
    check_subtree(t, (qor_mblk *)(uintptr_t)n.idx[i].child, level - 1, clo, chi, cb, false, c);
  }
}

// Full check of a tree against its statistics.
inline CheckResult check_tree(const qor_lrbtree *t) {
  // The walk runs first and the stored statistics are compared only if it succeeds. An empty leaf
  // is accepted only when it is the sole leaf.
  CheckResult c;
  if (t->depth < 1 || t->depth > 4) {
    c.error = "depth " + std::to_string(t->depth);
    return c;
  }
  if (!t->top || !t->stats) {
    c.error = "detached";
    return c;
  }
  const DNode top = decode_node(qor_mblk_data(t->top));
  // No return is needed here, because check_subtree does nothing once an error is set.
  if ((int)top.level != t->depth) c.error = "top level != depth";
  check_subtree(t, t->top, t->depth, 0, 0, false, true, c);
  if (!c.error.empty()) return c;
  const DRoot r = decode_root(t->stats);
  if (r.format != 2 || r.level != 15 || !r.reserved_zero) c.error = "root node header";
  else if (r.depth != (uint32_t)t->depth) c.error = "root depth";
  else if (r.top != qor_mblk_addr(t->top)) c.error = "root top address";
  else if (r.leaf_nodes != c.leaves) c.error = "stat leaf nodes " + std::to_string(r.leaf_nodes) + " walk " + std::to_string(c.leaves);
  else if (r.index_nodes != c.index_nodes) c.error = "stat index nodes " + std::to_string(r.index_nodes) + " walk " + std::to_string(c.index_nodes);
  else if (r.leaf_entries != c.leaf_entries) c.error = "stat leaf entries " + std::to_string(r.leaf_entries) + " walk " + std::to_string(c.leaf_entries);
  else if (r.index_entries != c.index_entries) c.error = "stat index entries " + std::to_string(r.index_entries) + " walk " + std::to_string(c.index_entries);
  else if (r.mapped != c.mapped) c.error = "stat mapped " + std::to_string(r.mapped) + " walk " + std::to_string(c.mapped);
  else if (r.leaf_allocs - r.leaf_frees < r.leaf_nodes) c.error = "leaf allocs/frees";
  else if (c.leaves > 1 && c.empty_leaves) c.error = "empty leaf beside others";
  return c;
}

// ---- released pieces and enumeration records ----

struct Piece {
  uint64_t lba, addr, len;
  // Orders by lba, then addr, then len, so lists of pieces can be sorted before they are compared.
  bool operator<(const Piece &o) const { return std::tie(lba, addr, len) < std::tie(o.lba, o.addr, o.len); }
  bool operator==(const Piece &o) const { return lba == o.lba && addr == o.addr && len == o.len; }
};

struct Released {
  std::vector<Piece> pieces;
  // The default of -1 matches no call, as numbering starts at 0.
  int fail_at = -1; // answer `fail_with` for the piece with this number
  int fail_with = -5;
  int calls = 0;
};

inline int record_release(qor_lrbtree *, void *cb_ctx, uint64_t lba, uint64_t addr, uint32_t len, void *) {
  Released *r = (Released *)cb_ctx;
  // The number is taken before the failure test, so a refused piece also uses one up. It is not
  // recorded, and if it is offered again it has a new number and is accepted.
  int n = r->calls++;
  if (n == r->fail_at) return r->fail_with;
  r->pieces.push_back({lba, addr, len});
  return 0;
}

struct Rec {
  bool data;
  uint64_t base, len, addr;
  bool operator==(const Rec &o) const {
    // The address is ignored for empty records, where it has no meaning.
    return data == o.data && base == o.base && len == o.len && (!data || addr == o.addr);
  }
};
// Lets gtest print readable records on a mismatch, for example D[10+4 @2069] for data and E[14+6]
// for a hole.
inline std::ostream &operator<<(std::ostream &os, const Rec &r) {
  return os << (r.data ? "D[" : "E[") << r.base << "+" << r.len << (r.data ? " @" + std::to_string(r.addr) : "") << "]";
}

struct Collect {
  std::vector<Rec> recs;
};
inline int collect_data(uint64_t base, uint64_t len, void *ctx, uint64_t addr, qor_lrbtree_extent *) {
  ((Collect *)ctx)->recs.push_back({true, base, len, addr});
  return 0;
}
inline int collect_empty(uint64_t base, uint64_t len, void *ctx) {
  ((Collect *)ctx)->recs.push_back({false, base, len, 0});
  return 0;
}
inline const qor_mdtree_enum_ops collect_ops = {collect_data, collect_empty, nullptr};

// Records gathered before an error are still returned, so a test that expects failure should pass
// rc.
inline std::vector<Rec> tree_enum(qor_lrbtree *t, uint64_t start, uint64_t len, bool merge, int *rc = nullptr) {
  Collect c;
  int r = qor_lrbtree_enumerate(t, start, len, &collect_ops, &c, merge ? QOR_ENUM_MERGE : 0);
  if (rc) *rc = r;
  return c.recs;
}

// ---- reference extent map ----

struct Model {
  struct Ext {
    uint64_t len, addr;
  };
  // Extents never overlap, because insert cuts the range before it adds. Neighbours that touch
  // stay separate entries.
  std::map<uint64_t, Ext> m; // key -> extent
  const qor_log *log;
  // Added only to the lba of released pieces. Map keys and enumerate results stay without it.
  uint64_t sub_start = 0;
  uint64_t mapped = 0;

  explicit Model(const qor_log *l) : log(l) {}
  // A zero step returns the address unchanged without asking the log.
  uint64_t adv(uint64_t a, uint64_t n) const { return n ? qor_log_addr_advance(log, a, n) : a; }
  uint64_t position(uint64_t a) const {
    // Non-media addresses get position 0, which is below every nonzero limit, so they always
    // qualify for removal.
    if (a < 16) return 0;
    uint64_t rel = a - 16, st = log->stride;
    return (qor_log_leb_sequence(log, (uint32_t)((rel / st) & 0xFFFF)) << 24) | ((rel % st) & 0xFFFFFF);
  }
  bool qualifies(uint64_t limit, uint64_t addr) const {
    // Both 0 and all ones mean no limit. Otherwise only data positioned strictly before the limit
    // is removed.
    return limit == 0 || limit == ~0ull || position(addr) < limit;
  }
  // Removes what qualifies in [s, e), appending released pieces.
  void cut(uint64_t s, uint64_t e, uint64_t limit, std::vector<Piece> &rel) {
    // Keys are collected first because the second loop erases and inserts in the same map.
    std::vector<uint64_t> keys;
    auto it = m.upper_bound(s);
    // The extent before s may reach into the range. One step back is enough, since extents do not
    // overlap.
    if (it != m.begin()) --it;
    for (; it != m.end() && it->first < e; ++it)
      if (it->first + it->second.len > s) keys.push_back(it->first);
    for (uint64_t k : keys) {
      Ext x = m[k];
      // An extent is judged as a whole by its start address, and is kept untouched if it fails.
      if (!qualifies(limit, x.addr)) continue;
      uint64_t E = k + x.len, cs = std::max(k, s), ce = std::min(E, e);
      uint64_t pa = adv(x.addr, cs - k);
      if (pa >= 16) rel.push_back({cs + sub_start, pa, ce - cs});
      mapped -= ce - cs;
      // Erase first, since the left remainder reuses key k. Cutting [13,16) from key 10 length 10
      // releases 13+3 and leaves 10+3 and 16+4, the latter with its address advanced by 6.
      m.erase(k);
      if (k < cs) m[k] = {cs - k, x.addr};
      if (ce < E) m[ce] = {E - ce, adv(x.addr, ce - k)};
    }
  }
  void insert(uint64_t s, uint64_t n, uint64_t a, std::vector<Piece> &rel) {
    // Limit 0 makes the new extent replace everything below it, whatever its position.
    cut(s, s + n, 0, rel);
    if (a == 0) return; // address 0 unmaps
    m[s] = {n, a};
    mapped += n;
  }
  void unmap(uint64_t s, uint64_t n, uint64_t limit, std::vector<Piece> &rel) { cut(s, s + n, limit, rel); }

  std::vector<Rec> enumerate(uint64_t start, uint64_t len, bool merge) const {
    std::vector<Rec> out;
    uint64_t end = start + len, pos = start;
    bool pend = false;
    Rec p{};
    // EB and unit at which the pending record would continue; used only when merging.
    uint64_t peb = 0, pnext = 0;
    const uint64_t st = log->stride;
    auto flush = [&] {
      if (pend) out.push_back(p);
      pend = false;
    };
    auto it = m.upper_bound(start);
    if (it != m.begin()) {
      auto prev = std::prev(it);
      if (prev->first + prev->second.len > start) it = prev;
    }
    for (; it != m.end() && pos < end; ++it) {
      uint64_t k = it->first, E = k + it->second.len, a = it->second.addr;
      if (E <= pos) continue;
      if (k >= end) break;
      if (k > pos) {
        // The pending record ends before the hole, so it must go out first to keep the records in
        // order.
        flush();
        out.push_back({false, pos, k - pos, 0});
        pos = k;
      }
      uint64_t n = std::min(E, end) - pos;
      uint64_t A = adv(a, pos - k);
      if (!merge) {
        out.push_back({true, pos, n, A});
      } else {
        bool media = a >= 16;
        // Joins only when the extent starts at the next unit of the same EB. Length 4 at unit 0
        // followed by length 4 at unit 4 gives one record of length 8 with the first address. A
        // run that fills its EB leaves pnext equal to the stride, which no remainder matches, so
        // records never cross EBs.
        if (pend && media && (a - 16) / st == peb && (a - 16) % st == pnext && pos == k) {
          p.len += n;
          pnext += n;
        } else {
          flush();
          pend = true;
          p = {true, pos, n, A};
          if (A >= 16) {
            peb = (A - 16) / st;
            pnext = (A - 16) % st + n;
          } else {
            // A value no media address can match, so nothing is joined to a non-media record.
            peb = pnext = ~0ull;
          }
        }
      }
      pos += n;
    }
    flush();
    // Reports the hole after the last extent; an empty map gives one empty record for the whole
    // range.
    if (pos < end) out.push_back({false, pos, end - pos, 0});
    return out;
  }
};

} // namespace lrbtest
