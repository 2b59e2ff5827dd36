// Range tree paths, search, walks, enumeration and the root metadata node
// (creation, loading, saving).
#include <cerrno>
#include <cinttypes>

#include "kernel/port/shim/kqor_log.h"
#include "kernel/qor-lrbtree/lrb_internal.h"
#include "kernel/qor-lrbtree/qor_mdtree_enum.h"

// Keys and ends read straight from the packed slots.
template <bool W48> static inline uint64_t lrb_leaf_key(const uint8_t *e) {
  // The 48-bit key is split in the slot: the low 32 bits at offset 0 and the high 16 at offset 4.
  // Entries are unaligned, so they are read through the load helpers, not through a cast.
  if (W48) return qor_lrb_ld32(e) | ((uint64_t)qor_lrb_ld16(e + 4) << 32);
  return qor_lrb_ld32(e);
}
template <bool W48> static inline uint64_t lrb_leaf_end(const uint8_t *e) {
  // The end is exclusive. The low six bits of the length byte hold length - 1; its top two bits
  // belong to the address and are masked off. Key 100 with length bits 7 ends at 108. The sum is
  // 64 bits wide, so a 32-bit key whose extent ends at 2^32 does not wrap.
  return lrb_leaf_key<W48>(e) + (uint64_t)(e[W48 ? 6 : 4] & 63u) + 1;
}
template <bool W48> static inline uint64_t lrb_index_key(const uint8_t *e) {
  // The wide index entry stores the child first and its key at offset 8, the reverse of the narrow
  // one, which has the key at offset 0.
  if (W48) return qor_lrb_ld32(e + 8) | ((uint64_t)qor_lrb_ld16(e + 12) << 32);
  return qor_lrb_ld32(e);
}

// Searches over a node's sorted keys run in three steps: one interpolation
// probe between the bracketing values, a gallop outward from it in steps
// that grow from about one cache line, and a bisection of what is left. On
// the evenly spread keys of random writes the first probe lands within a
// line or two of the answer, so a node that is not cached costs one or two
// waits for memory rather than one per bisection round.
#define LRB_GALLOP_STEP 6u

// Interpolated position strictly between lo and hi for key in [vlo, vhi).
static inline uint32_t lrb_interpolate(uint32_t lo, uint32_t hi, uint64_t key, uint64_t vlo,
                                       uint64_t vhi) {
  // A span of at least 1 keeps the division defined when both bracketing values are equal.
  uint64_t span = vhi > vlo ? vhi - vlo : 1;
  uint64_t d = key > vlo ? key - vlo : 0;
  // With lo 1, hi 101, values 1000 to 2000 and key 1250 this gives 1 + 100 * 250 / 1000 = 26. The
  // product fits 64 bits, as a node has a few hundred slots and keys have at most 48 bits.
  uint32_t m = lo + (uint32_t)((uint64_t)(hi - lo) * d / span);
  // The clamps keep the probe off both ends, whose answers are known, so the range shrinks with
  // the probe. They need hi - lo >= 2, which lrb_narrow checks first.
  if (m <= lo) m = lo + 1;
  if (m >= hi) m = hi - 1;
  return m;
}

// Narrows lo < hi (with at_or_below(lo) and !at_or_below(hi)) to hi == lo + 1.
template <class F> static inline void lrb_narrow(uint32_t &lo, uint32_t &hi, uint64_t key, uint64_t vlo,
                                                 uint64_t vhi, F at_or_below) {
  // The predicate must be true up to some index and false after it; the gallop and the bisection
  // both drop entries on that ground.
  if (hi - lo <= 1) return;
  uint32_t m = lrb_interpolate(lo, hi, key, vlo, vhi);
  uint32_t step = LRB_GALLOP_STEP;
  if (at_or_below(m)) {
    // The answer lies at or right of the probe. From lo 26 and hi 101 the gallop tries 32, 44 and
    // 68 while the predicate holds, then stops because the next step of 48 exceeds the 33 entries
    // left.
    lo = m;
    while (hi - lo > step) {
      uint32_t q = lo + step;
      if (!at_or_below(q)) {
        hi = q;
        break;
      }
      lo = q;
      step *= 2;
    }
  } else {
    // The mirror case: the probe is already beyond the answer, so the gallop runs left until an
    // entry satisfies the predicate or the rest is shorter than a step.
    hi = m;
    while (hi - lo > step) {
      uint32_t q = hi - step;
      if (at_or_below(q)) {
        lo = q;
        break;
      }
      hi = q;
      step *= 2;
    }
  }
  // Both ends keep their known answers here, so the loop ends with lo as the last entry that
  // satisfies the predicate and hi as the first that does not.
  while (hi - lo > 1) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (at_or_below(mid))
      lo = mid;
    else
      hi = mid;
  }
}

// Entry whose subtree holds key: the last entry with a first key <= key,
// entry 0 when there is none.
template <bool W48>
static uint32_t lrb_index_search_t(const qor_lrbtree_geometry *geo, const void *node, uint64_t key) {
  const uint32_t n = lrb_count(node);
  // A count of 0 also yields 0, which is then no valid entry; callers must test for an empty node
  // themselves, as lrb_path_search_t does.
  if (n < 2) return 0;
  // Entry 0's key is not compared: a key below it goes to entry 0 as well, so the first separator
  // that can change the answer is entry 1.
  uint64_t v1 = lrb_index_key<W48>(lrb_entry(geo, node, 1));
  if (key < v1) return 0;
  uint64_t vlast = lrb_index_key<W48>(lrb_entry(geo, node, n - 1));
  if (key >= vlast) return n - 1;
  // key(lo) <= key < key(hi)
  uint32_t lo = 1, hi = n - 1;
  lrb_narrow(lo, hi, key, v1, vlast,
             [&](uint32_t i) { return lrb_index_key<W48>(lrb_entry(geo, node, i)) <= key; });
  return lo;
}

// First entry that ends beyond key (the count when none does).
template <bool W48>
static uint32_t lrb_leaf_search_t(const qor_lrbtree_geometry *geo, const void *leaf, uint64_t key) {
  // With extents [100, 108) and [200, 210), key 107 gives 0, keys 108 and 150 give 1, and key 210
  // gives 2. A hit therefore does not mean that key is mapped; the caller has to compare it with
  // the entry's start.
  const uint32_t n = lrb_count(leaf);
  if (n == 0) return 0;
  uint64_t v0 = lrb_leaf_end<W48>(lrb_entry(geo, leaf, 0));
  if (key < v0) return 0;
  uint64_t vlast = lrb_leaf_end<W48>(lrb_entry(geo, leaf, n - 1));
  if (key >= vlast) return n;
  // end(lo) <= key < end(hi)
  uint32_t lo = 0, hi = n - 1;
  lrb_narrow(lo, hi, key, v0, vlast,
             [&](uint32_t i) { return lrb_leaf_end<W48>(lrb_entry(geo, leaf, i)) <= key; });
  // hi is returned, unlike in the index search, because the predicate marks extents that end at or
  // before key and the wanted one is the first that does not.
  return hi;
}

// The key width is chosen once per search, so the probes inside the loops carry no test for it.
uint32_t qor_lrbtree_index_search(const struct qor_lrbtree *tree, const void *node, uint64_t key) {
  return tree->index_kind == QOR_LRBTREE_INDEX48 ? lrb_index_search_t<true>(&tree->index_geo, node, key)
                                                 : lrb_index_search_t<false>(&tree->index_geo, node, key);
}
uint32_t qor_lrbtree_leaf_search(const struct qor_lrbtree *tree, const void *leaf, uint64_t key) {
  return lrb_wide(tree) ? lrb_leaf_search_t<true>(&tree->leaf_geo, leaf, key)
                        : lrb_leaf_search_t<false>(&tree->leaf_geo, leaf, key);
}

// Starts a path at the top node without releasing what the slots held before, so the path must be
// zeroed or released first. The top two bits of flags survive; the rest are cleared. The depth is
// a copy and does not follow a tree that grows later.
void qor_lrbtree_path_init(struct qor_lrbtree *tree, struct qor_lrbtree_path *path) {
  path->depth = tree->depth;
  path->leaf_pos = 0;
  path->flags &= 0xC0u;
  for (int i = 0; i < QOR_LRBTREE_LEVELS; i++) {
    path->slot[i].node = nullptr;
    path->slot[i].index = -1;
    path->slot[i].ceiling = 0;
  }
  // The path takes its own reference on the top. The top slot keeps ceiling 0, which means no
  // upper bound and is inherited down the right edge.
  if (tree->depth >= 0 && tree->depth < QOR_LRBTREE_LEVELS && tree->top) {
    qor_mblk_get(tree->top);
    path->slot[tree->depth].node = tree->top;
    path->slot[tree->depth].index = 0;
  }
}

// Puts child into a slot, trading the old node's reference for one on the new node; the same node
// keeps the reference it has. The ceiling is updated in both cases. The slot's index is left
// alone, so it may be stale until the caller sets it.
void lrb_path_set(struct qor_lrbtree_path *path, struct qor_log *log, int level,
                  struct qor_mblk *child, uint64_t ceiling) {
  qor_lrbtree_path_slot *s = &path->slot[level];
  if (s->node != child) {
    if (child) qor_mblk_get(child);
    if (s->node) qor_mblk_put(log, s->node);
    s->node = child;
  }
  s->ceiling = ceiling;
}

// Descends from slot `from`, whose node and ceiling must be set, down to slot `to`, taking the
// first or the last child at each level. The index of slot `to` itself is not set.
void lrb_path_fill(struct qor_lrbtree *tree, struct qor_lrbtree_path *path, int from, int to,
                   bool first) {
  for (int s = from; s > to; s--) {
    qor_lrbtree_path_slot *u = &path->slot[s];
    const void *page = lrb_page(u->node);
    uint32_t n = lrb_count(page);
    uint32_t idx = first || n == 0 ? 0 : n - 1;
    u->index = (int32_t)idx;
    // A child's ceiling is the next separator in its parent, or the parent's own ceiling for the
    // last child. In a node with keys 0, 100, 200 and ceiling 300, child 1 gets 200 and child 2
    // gets 300.
    uint64_t ceil = (idx + 1 >= n) ? u->ceiling : qor_lrbtree_entry_key(tree, page, idx + 1);
    lrb_path_set(path, tree->log, s - 1, qor_lrbtree_child(tree, page, idx), ceil);
  }
}

// Walks from the top to the leaf whose key range holds key, recording the chosen entry, the
// ceiling and one reference per level. The index of slot 0 stays -1, since the position within the
// leaf is left to qor_lrbtree_leaf_search.
template <bool W48>
static int lrb_path_search_t(struct qor_lrbtree *tree, struct qor_lrbtree_path *path, uint64_t key) {
  qor_lrbtree_path_init(tree, path);
  const qor_lrbtree_geometry *geo = &tree->index_geo;
  for (int s = path->depth; s > 0; s--) {
    qor_lrbtree_path_slot *u = &path->slot[s];
    const void *page = lrb_page(u->node);
    uint32_t n = lrb_count(page);
    // An index node without entries has no child to follow. The references gathered so far are
    // dropped, so the caller gets -ENOENT with an empty path.
    if (n == 0) {
      qor_lrbtree_path_release_all(tree, path);
      return -ENOENT;
    }
    uint32_t p = lrb_index_search_t<W48>(geo, page, key);
    u->index = (int32_t)p;
    qor_lrbtree_path_slot *d = &path->slot[s - 1];
    d->ceiling = p == n - 1 ? u->ceiling : lrb_index_key<W48>(lrb_entry(geo, page, p + 1));
    const uint8_t *e = lrb_entry(geo, page, p);
    // The entry is taken as a memory pointer with no test of the saved-address bit, so the tree
    // must have been loaded and not saved since.
    struct qor_mblk *child = (struct qor_mblk *)(uintptr_t)qor_lrb_ld64(W48 ? e : e + 4);
    // The slot below is still null from the init, so the node can be stored directly without
    // dropping an old reference.
    qor_mblk_get(child);
    d->node = child;
  }
  return 0;
}

int qor_lrbtree_path_search(struct qor_lrbtree *tree, struct qor_lrbtree_path *path, uint64_t key) {
  if (tree->depth < 0 || !tree->top) {
    // The path is initialised even when there is no tree, so a later release finds null slots and
    // does nothing.
    qor_lrbtree_path_init(tree, path);
    return -ENOENT;
  }
  return tree->index_kind == QOR_LRBTREE_INDEX48 ? lrb_path_search_t<true>(tree, path, key)
                                                 : lrb_path_search_t<false>(tree, path, key);
}

// Covers the slots up to the path's own depth. Cleared slots are null, so a second release does no
// harm.
int qor_lrbtree_path_release(struct qor_lrbtree *tree, struct qor_lrbtree_path *path) {
  for (int s = 0; s <= path->depth && s < QOR_LRBTREE_LEVELS; s++) {
    if (path->slot[s].node) qor_mblk_put(tree->log, path->slot[s].node);
    path->slot[s].node = nullptr;
    path->slot[s].index = -1;
    path->slot[s].ceiling = 0;
  }
  return 0;
}

// Covers the whole slot array whatever the path's depth says, for paths whose upper slots may be
// filled too.
int qor_lrbtree_path_release_all(struct qor_lrbtree *tree, struct qor_lrbtree_path *path) {
  for (int s = 0; s < QOR_LRBTREE_LEVELS; s++) {
    if (path->slot[s].node) qor_mblk_put(tree->log, path->slot[s].node);
    path->slot[s].node = nullptr;
    path->slot[s].index = -1;
    path->slot[s].ceiling = 0;
  }
  return 0;
}

// Moves the path to the right neighbour at `level`: climbs to the lowest ancestor with a further
// entry, steps there, then goes down along first children. Slots above that ancestor are
// untouched.
int qor_lrbtree_path_next(struct qor_lrbtree *tree, struct qor_lrbtree_path *path, int level) {
  // The top node has no siblings.
  if (level >= path->depth) return -ENOENT;
  int u = level + 1;
  while (u <= path->depth) {
    const void *page = lrb_page(path->slot[u].node);
    if ((uint32_t)(path->slot[u].index + 1) < lrb_count(page)) break;
    u++;
  }
  // Nothing has been changed up to here, so on -ENOENT the path still stands on the last node.
  if (u > path->depth) return -ENOENT;
  qor_lrbtree_path_slot *s = &path->slot[u];
  const void *page = lrb_page(s->node);
  uint32_t idx = (uint32_t)(s->index + 1), n = lrb_count(page);
  s->index = (int32_t)idx;
  uint64_t ceil = idx + 1 >= n ? s->ceiling : qor_lrbtree_entry_key(tree, page, idx + 1);
  lrb_path_set(path, tree->log, u - 1, qor_lrbtree_child(tree, page, idx), ceil);
  lrb_path_fill(tree, path, u - 1, level, true);
  return 0;
}

// The mirror of qor_lrbtree_path_next: climbs to an ancestor not on its first entry, steps left
// there, then goes down along last children.
int qor_lrbtree_path_prev(struct qor_lrbtree *tree, struct qor_lrbtree_path *path, int level) {
  if (level >= path->depth) return -ENOENT;
  int u = level + 1;
  while (u <= path->depth && path->slot[u].index <= 0) u++;
  if (u > path->depth) return -ENOENT;
  qor_lrbtree_path_slot *s = &path->slot[u];
  const void *page = lrb_page(s->node);
  uint32_t idx = (uint32_t)(s->index - 1);
  s->index = (int32_t)idx;
  // Entry idx + 1 is the one the path just left, so it exists and its key bounds the new child.
  lrb_path_set(path, tree->log, u - 1, qor_lrbtree_child(tree, page, idx),
               qor_lrbtree_entry_key(tree, page, idx + 1));
  for (int t = u - 1; t > level; t--) {
    qor_lrbtree_path_slot *v = &path->slot[t];
    const void *pg = lrb_page(v->node);
    uint32_t n = lrb_count(pg);
    uint32_t last = n ? n - 1 : 0;
    v->index = (int32_t)last;
    // The last child has no separator to its right in this node, so it takes over the node's
    // ceiling.
    lrb_path_set(path, tree->log, t - 1, qor_lrbtree_child(tree, pg, last), v->ceiling);
  }
  return 0;
}

int qor_lrbtree_path_is_last(struct qor_lrbtree *tree, struct qor_lrbtree_path *path, int level) {
  (void)tree;
  // A node with a right neighbour has that neighbour's separator as its ceiling, and this is above
  // 0 because separators ascend. Zero is therefore free to mean the right edge.
  return path->slot[level].ceiling == 0;
}

int qor_lrbtree_path_is_first(struct qor_lrbtree *tree, struct qor_lrbtree_path *path, int level) {
  (void)tree;
  // A node is first on its level when the path takes entry 0 at each level above it; the top has
  // no level above.
  if (level >= path->depth) return 1;
  for (int u = level + 1; u <= path->depth; u++)
    if (path->slot[u].index != 0) return 0;
  return 1;
}

// Call this after the first key of the path's node at `level` has changed. It copies that key into
// the ancestors' separators along the path, whose indexes must still be right.
int qor_lrbtree_propagate_first_key(struct qor_lrbtree *tree, struct qor_lrbtree_path *path,
                                    int level) {
  if (level >= path->depth) return 0;
  const void *page = lrb_page(path->slot[level].node);
  // An empty node has no first key; its separator stays a valid lower bound.
  if (lrb_count(page) == 0) return 0;
  uint64_t k = qor_lrbtree_entry_key(tree, page, 0);
  for (int u = level + 1; u <= path->depth; u++) {
    qor_lrbtree_path_slot *s = &path->slot[u];
    void *pg = lrb_page(s->node);
    uint32_t idx = (uint32_t)s->index;
    // Equal keys are left alone so that unchanged nodes are not marked dirty.
    if (qor_lrbtree_entry_key(tree, pg, idx) != k) {
      qor_lrbtree_ientry e;
      qor_lrbtree_get_ientry(tree, pg, idx, &e);
      e.key = k;
      qor_lrbtree_put_ientry(tree, pg, idx, &e);
      qor_mblk_mark_dirty(s->node);
    }
    // A node's first key is its entry 0, so a change at a later entry does not show further up.
    // With index 0 on level 1 and index 3 on level 2, both entries are updated and the climb ends
    // there.
    if (idx != 0) break;
  }
  return 0;
}

// Visits the levels chosen by the mask from the top down, left to right within a level. A non-zero
// callback answer stops the walk and is returned. A tree without a top counts as walked.
int qor_lrbtree_walk(struct qor_lrbtree *tree, uint32_t level_mask, qor_lrbtree_walk_fn callback,
                     void *context) {
  if (tree->depth < 0 || !tree->top) return 0;
  // Loading depends on this order: qor_lrbtree_attach_node turns a level's child addresses into
  // pointers before the walk goes down through them.
  for (int n = tree->depth; n >= 0; n--) {
    if (!(level_mask & (1u << n))) continue;
    struct qor_lrbtree_path path = {};
    qor_lrbtree_path_init(tree, &path);
    bool ok = true;
    // Goes to the leftmost node of level n. An empty index node on the way leaves nothing to
    // follow, so the level is skipped without an error.
    for (int s = path.depth; s > n; s--) {
      if (lrb_count(lrb_page(path.slot[s].node)) == 0) {
        ok = false;
        break;
      }
      lrb_path_fill(tree, &path, s, s - 1, true);
    }
    if (ok) {
      for (;;) {
        int r = callback(tree, path.slot[n].node, context, n);
        if (r) {
          qor_lrbtree_path_release(tree, &path);
          return r;
        }
        // Stepping reads the nodes above level n and not the node just visited, so the callback
        // may rewrite that node's child entries.
        if (qor_lrbtree_path_next(tree, &path, n) != 0) break;
      }
    }
    qor_lrbtree_path_release(tree, &path);
  }
  return 0;
}

// Prints from the top slot down. It accepts a damaged path: a missing node or an index out of
// range is reported, not followed, and the entry key then shows as -1.
void qor_lrbtree_print_path(struct qor_lrbtree *tree, struct qor_lrbtree_path *path) {
  kqor_print(KQOR_ERR_PREFIX "------ Print Path ------ \n");
  for (int s = path->depth; s >= 0; s--) {
    const qor_lrbtree_path_slot *u = &path->slot[s];
    if (!u->node) {
      kqor_print(KQOR_ERR_PREFIX "%d: NO BLOCK - index=%d ceiling = %d \n", s, u->index,
                 (int)u->ceiling);
      continue;
    }
    const void *page = lrb_page(u->node);
    uint32_t n = lrb_count(page);
    int64_t at = -1;
    if (u->index < 0 || (uint32_t)u->index >= n)
      kqor_print(KQOR_ERR_PREFIX "%d: invalid index\n", s);
    else
      at = (int64_t)qor_lrbtree_entry_key(tree, page, (uint32_t)u->index);
    uint64_t first = n ? qor_lrbtree_entry_key(tree, page, 0) : 0;
    kqor_print(KQOR_ERR_PREFIX "%d: index=%d of %u (based at %u): ceiling: %" PRIu64
                               "node: %" PRIu64 " base: %" PRIu64 " entry base: %" PRId64 "\n",
               s, u->index, n, lrb_hdr(page)->head, u->ceiling, qor_mblk_addr(u->node), first, at);
  }
  kqor_print(KQOR_ERR_PREFIX "------------------------ \n");
}

// Verbosity 1 prints just a blank line; from 2 on the entries are listed.
void qor_lrbtree_dump_leaf(struct qor_lrbtree *tree, const void *leaf, int verbosity) {
  if (verbosity) kqor_print(KQOR_INFO_PREFIX "\n");
  if (verbosity < 2) return;
  uint32_t n = lrb_count(leaf);
  for (uint32_t i = 0; i < n; i++) {
    qor_lrbtree_extent x;
    qor_lrbtree_get_extent(tree, leaf, i, &x);
    kqor_print(KQOR_INFO_PREFIX " LFE %3u: %15" PRIu64 ", %5u, %10" PRIu64 "\n", i, x.key, x.len,
               x.addr);
  }
}

// ---- Enumeration ----

struct lrb_merge {
  bool pending;
  // base, len and addr describe the run collected so far. eb is the erase block it lies in, and
  // next is the offset in that block where an extent has to start to extend the run.
  uint64_t base, len, addr, eb, next;
};

// Hands the collected run to on_data_range, if there is one. The extent argument is null because a
// run may span several entries, so there is no single entry to write back. A negative answer is
// returned to stop; others go to *result.
static int lrb_deliver(struct qor_lrbtree *tree, const struct qor_mdtree_enum_ops *ops,
                       void *context, lrb_merge *m, const void *leaf, uint32_t p, int *result) {
  if (!m->pending) return 0;
  // Cleared before the callback, so a run is delivered once even if the callback stops the
  // enumeration.
  m->pending = false;
  if (!ops->on_data_range) return 0;
  int r = ops->on_data_range(m->base, m->len, context, m->addr, nullptr);
  if (r < 0) {
    if (r != -EAGAIN)
      kqor_print(KQOR_ERR_PREFIX "%s: enumeration cancelled by on_data_range: %d -- node %" PRIu64
                                 " entry %d base %" PRIu64 " len %" PRIu64 "\n",
                 lrb_bus_name(tree), r, (uint64_t)(leaf ? lrb_hdr(leaf)->addr & 0x00FFFFFFFFFFFFFFull : 0),
                 (int)p, m->base, m->len);
    return r;
  }
  *result = r;
  return 0;
}

// Walks leaves from the one holding `start`, reporting gaps and mapped pieces clipped to the
// range. The answer is a negative stop code or the last value kept in `result`. on_leaf's answer
// is ignored.
int qor_lrbtree_enumerate(struct qor_lrbtree *tree, uint64_t start, uint64_t length,
                          const struct qor_mdtree_enum_ops *ops, void *context, uint32_t flags) {
  if (tree->error) return -EINVAL;
  struct qor_lrbtree_path path = {};
  int r = qor_lrbtree_path_search(tree, &path, start);
  if (r == -ENOENT) {
    // The search left no references in the path, so these returns need no release. Without a tree
    // the whole range is one gap.
    if (ops->on_empty_range) return ops->on_empty_range(start, length, context);
    return -ENOENT;
  }
  if (r) return r;
  const bool merge = (flags & QOR_ENUM_MERGE) != 0;
  const uint64_t stride = lrb_stride(tree);
  struct qor_mblk *lb = path.slot[0].node;
  void *leaf = lrb_page(lb);
  if (ops->on_leaf) ops->on_leaf(start, length, context, tree, leaf);
  uint32_t p = qor_lrbtree_leaf_search(tree, leaf, start);
  uint64_t base = start, remaining = length;
  int result = 0;
  lrb_merge m = {};
  while (remaining > 0) {
    if (p >= lrb_count(leaf)) {
      // No leaf follows; what remains of the range is reported as a gap after the loop.
      if (path.slot[0].ceiling == 0) break;
      r = qor_lrbtree_path_next(tree, &path, 0);
      if (r) {
        // A run collected before the failed step is still delivered, and a stop code from its
        // callback takes precedence over the step's error.
        int d = lrb_deliver(tree, ops, context, &m, leaf, p, &result);
        qor_lrbtree_path_release(tree, &path);
        return d ? d : r;
      }
      // The page and block are held through the path's reference alone, so both must be fetched
      // again once the path has moved.
      lb = path.slot[0].node;
      leaf = lrb_page(lb);
      if (ops->on_leaf) ops->on_leaf(base, remaining, context, tree, leaf);
      p = 0;
      continue;
    }
    qor_lrbtree_extent e;
    lrb_get_extent(tree, leaf, p, &e);
    if (base < e.key) {
      // The pending run lies before the gap and has to go out first, or the callbacks would see
      // the range out of order.
      r = lrb_deliver(tree, ops, context, &m, leaf, p, &result);
      if (r) goto out;
      uint64_t n = e.key - base < remaining ? e.key - base : remaining;
      if (ops->on_empty_range) {
        r = ops->on_empty_range(base, n, context);
        if (r < 0) {
          if (r != -EAGAIN)
            kqor_print(KQOR_ERR_PREFIX "%s: enumeration cancelled by on_empty_range: %d -- node %" PRIu64
                                       " entry %d base %" PRIu64 " len %u\n",
                       lrb_bus_name(tree), r, qor_mblk_addr(lb), (int)p, e.key, e.len);
          goto out;
        }
        result = r;
      }
      base += n;
      remaining -= n;
      if (remaining == 0) break;
    }
    {
      // The current entry ends beyond base, so avail is at least 1. Extent [100, 164) with base
      // 103 and 20 sectors remaining gives avail 61 and n 20.
      uint64_t avail = e.key + e.len - base;
      uint64_t n = remaining < avail ? remaining : avail;
      // When the range starts inside an extent, the address is moved forward by the sectors
      // skipped, 3 for base 103 in an extent at 100.
      uint64_t a = base > e.key ? lrb_advance(tree, e.addr, base - e.key) : e.addr;
      if (!merge) {
        if (ops->on_data_range) {
          qor_lrbtree_extent copy = e;
          r = ops->on_data_range(base, n, context, a, &copy);
          if (r < 0) {
            if (r != -EAGAIN)
              kqor_print(KQOR_ERR_PREFIX "%s: enumeration cancelled by on_data_range: %d -- node %" PRIu64
                                         " entry %d base %" PRIu64 " len %u\n",
                         lrb_bus_name(tree), r, qor_mblk_addr(lb), (int)p, e.key, e.len);
            if (r == -EIO) qor_lrbtree_dump_leaf(tree, leaf, 2);
            goto out;
          }
          if (r > 0) {
            // The copy replaces the whole entry, even if the piece reported was clipped to the
            // range.
            lrb_put_extent(tree, leaf, p, &copy);
            qor_mblk_mark_dirty(lb);
            r = 0;
          }
          result = r;
        }
      } else {
        // Pieces merge while each extent starts where the previous piece
        // ended, in the same erase block.
        bool media = e.addr >= 16 && stride;
        uint64_t eb = media ? (e.addr - 16) / stride : 0;
        uint64_t off = media ? (e.addr - 16) % stride : 0;
        // Gaps flush the run, so logical continuity is given here. With stride 1000, an extent at
        // address 116 of 64 sectors has offset 100 and next 164; one at 180 has offset 164 and
        // joins. A run ending at the block's end has next equal to stride, which no offset
        // reaches.
        if (m.pending && media && m.eb == eb && m.next == off && base == e.key) {
          m.len += n;
          m.next += n;
        } else {
          r = lrb_deliver(tree, ops, context, &m, leaf, p, &result);
          if (r) goto out;
          m.pending = true;
          m.base = base;
          m.len = n;
          m.addr = a;
          if (a >= 16 && stride) {
            m.eb = (a - 16) / stride;
            m.next = (a - 16) % stride + n;
          } else {
            // These values match no real block or offset, so a piece whose address has no place in
            // an erase block is not extended.
            m.eb = ~0ull;
            m.next = ~0ull;
          }
        }
      }
      base += n;
      remaining -= n;
      p++;
    }
  }
  // The loop ended with range left over, so there is no mapping from base to its end. The pending
  // run goes out first here too.
  if (remaining > 0) {
    r = lrb_deliver(tree, ops, context, &m, leaf, p, &result);
    if (r) goto out;
    if (ops->on_empty_range) {
      r = ops->on_empty_range(base, remaining, context);
      if (r < 0) {
        if (r != -EAGAIN)
          kqor_print(KQOR_ERR_PREFIX "%s: enumeration cancelled by on_empty_range: %d -- node %" PRIu64
                                     " entry %d\n",
                     lrb_bus_name(tree), r, qor_mblk_addr(lb), (int)p);
        goto out;
      }
      result = r;
    }
  }
  // Delivers the run that reached the end of the range; after a trailing gap nothing is pending
  // and this does nothing.
  r = lrb_deliver(tree, ops, context, &m, leaf, p, &result);
  if (r) goto out;
  r = result;
out:
  qor_lrbtree_path_release(tree, &path);
  return r;
}

// ---- Root metadata node: creation, loading, saving ----

static void lrb_detach_root(struct qor_lrbtree *tree) {
  // The stats pointer is a data reference on the root block, so it is given back before the block
  // itself.
  if (tree->root_node) {
    if (tree->stats) qor_mblk_put_data(tree->log, tree->root_node, nullptr);
    qor_mblk_put(tree->log, tree->root_node);
  }
  if (tree->top) qor_mblk_put(tree->log, tree->top);
  tree->root_node = nullptr;
  tree->stats = nullptr;
  tree->top = nullptr;
  // Depth -1 marks a tree with nothing attached; searches and walks test for it.
  tree->depth = -1;
}

void qor_lrbtree_detach_root(struct qor_lrbtree *tree) {
  lrb_detach_root(tree);
  // The error state is cleared here and not in lrb_detach_root, so the detach inside a load leaves
  // it as it was.
  tree->error = 0;
}

// Creates an empty tree at `address`: a root metadata node, one index node on level 1 and one
// empty leaf. It then lets qor_lrbtree_load_root attach it like a saved tree.
int qor_lrbtree_attach_root(struct qor_lrbtree *tree, uint64_t address) {
  struct qor_mblk *root = nullptr, *index = nullptr, *leaf = nullptr;
  int r = qor_mblk_lookup(&root, tree->log, QOR_MBLK_KIND_LRB_ROOT, address, QOR_MBLK_CREATE);
  if (r) goto fail;
  {
    void *page = qor_mblk_get_data(root);
    qor_lrbtree_init_root_node(tree, page);
    // Allocation counts into this page while the tree is being built.
    qor_lrbtree_root_node *saved = tree->stats;
    // The tree's own stats pointer is put back on both the success and the failure path below.
    tree->stats = (qor_lrbtree_root_node *)page;
    index = qor_lrbtree_alloc_index(tree, 1);
    if (index) leaf = qor_lrbtree_alloc_leaf(tree);
    if (!index || !leaf) {
      tree->stats = saved;
      if (index) {
        qor_mblk_put(tree->log, index);
        qor_mblk_evict(tree->log, index);
      }
      qor_mblk_put_data(tree->log, root, &page);
      qor_mblk_put(tree->log, root);
      qor_mblk_evict(tree->log, root);
      r = -ENOMEM;
      root = nullptr;
      goto fail;
    }
    ((qor_lrbtree_root_node *)page)->top = qor_mblk_addr(index);
    void *ipage = qor_mblk_get_data(index);
    qor_lrbtree_node_make_room(&tree->index_geo, ipage, 0, 1);
    // Key 0 makes this entry cover the whole key space. The leaf's allocation reference passes to
    // the entry, which is why the leaf is not put here.
    qor_lrbtree_ientry e = {0, (uint64_t)(uintptr_t)leaf};
    qor_lrbtree_put_ientry(tree, ipage, 0, &e);
    qor_mblk_mark_dirty(index);
    qor_mblk_put_data(tree->log, index, &ipage);
    // The references taken while building are dropped because the load looks up both blocks by
    // address and takes its own.
    qor_mblk_put(tree->log, index);
    tree->stats = saved;
    qor_mblk_mark_dirty(root);
    qor_mblk_put_data(tree->log, root, &page);
    qor_mblk_put(tree->log, root);
  }
  return qor_lrbtree_load_root(tree, address);
fail:
  LRB_ERROR_STATE(tree, "src/kernel/qor-lrbtree/tree");
  tree->error = r;
  if (root) qor_mblk_put(tree->log, root);
  return r;
}

// Walk callback for loading: replaces saved child addresses with pointers to blocks in the cache
// and marks leaves as such. It stops at the first child that cannot be found.
int qor_lrbtree_attach_node(struct qor_lrbtree *tree, struct qor_mblk *node, void *context,
                            int level) {
  (void)context;
  if (level == 0) {
    qor_mblk_set_leaf(node, 1);
    return 0;
  }
  void *page = lrb_page(node);
  uint32_t n = lrb_count(page);
  for (uint32_t i = 0; i < n; i++) {
    qor_lrbtree_ientry e;
    qor_lrbtree_get_ientry(tree, page, i, &e);
    // A clear low bit means the entry is a pointer already, as the leaf entry of a newly created
    // tree is. A saved child at address 5 reads 11, and 11 >> 1 gives 5 again.
    if (!(e.child & 1)) continue;
    struct qor_mblk *child = nullptr;
    int r = qor_mblk_lookup(&child, tree->log, QOR_MBLK_KIND_LRB_CHILD, e.child >> 1, QOR_MBLK_FIND);
    if (r) {
      kqor_print(KQOR_INFO_PREFIX "Unable to attach: Could not find metadata block\n");
      return r;
    }
    e.child = (uint64_t)(uintptr_t)child; // the lookup's reference becomes the entry's
    qor_lrbtree_put_ientry(tree, page, i, &e);
  }
  qor_mblk_mark_dirty(node);
  return 0;
}

// Drops whatever root the tree has, then attaches the one at `address`, which must be in the
// cache. On failure the tree is left with no root and depth -1.
int qor_lrbtree_load_root(struct qor_lrbtree *tree, uint64_t address) {
  struct qor_mblk *root = nullptr, *top = nullptr;
  lrb_detach_root(tree);
  int r = qor_mblk_lookup(&root, tree->log, QOR_MBLK_KIND_LRB_ROOT, address, QOR_MBLK_FIND);
  if (r) goto fail;
  {
    qor_lrbtree_root_node *st = (qor_lrbtree_root_node *)qor_mblk_get_data(root);
    // From here on the tree owns the block and data references, and the failure path returns them
    // through lrb_detach_root.
    tree->root_node = root;
    tree->stats = st;
    tree->depth = (int32_t)st->depth;
    if (st->top) {
      r = qor_mblk_lookup(&top, tree->log, QOR_MBLK_KIND_LRB_INDEX, st->top, QOR_MBLK_FIND);
      if (r) {
        kqor_print(KQOR_INFO_PREFIX "Unable to attach: could not find root metadata node (%d)\n", r);
        goto fail;
      }
      tree->top = top;
    }
    // The top is an index node, so the depth is at least 1, and a path has slots for levels 0 to
    // 4. A depth outside that range would index past the slots.
    if (tree->depth < 1 || tree->depth >= QOR_LRBTREE_LEVELS) {
      r = -EINVAL;
      goto fail;
    }
    tree->base = st->base;
    tree->end = st->end;
    // The mask covers levels 0 to 4. Levels go top down, so a node's children are pointers by the
    // time the walk reaches them.
    r = qor_lrbtree_walk(tree, 0x1Fu, qor_lrbtree_attach_node, nullptr);
    if (r) goto fail;
  }
  return 0;
fail:
  kqor_print(KQOR_ERR_PREFIX "Unable to attach: (%d)\n", r);
  if (tree->root_node) {
    lrb_detach_root(tree);
  } else if (root) {
    qor_mblk_put(tree->log, root);
  }
  return r;
}

// Walk callback for saving, the reverse of qor_lrbtree_attach_node: each child pointer becomes
// (address << 1) | 1. Leaves hold no pointers and are skipped.
int qor_lrbtree_save_node(struct qor_lrbtree *tree, struct qor_mblk *node, void *context,
                          int level) {
  (void)context;
  if (level == 0) return 0;
  void *page = lrb_page(node);
  uint32_t n = lrb_count(page);
  for (uint32_t i = 0; i < n; i++) {
    qor_lrbtree_ientry e;
    qor_lrbtree_get_ientry(tree, page, i, &e);
    // An entry already in saved form gave up its reference earlier, so it must not be converted
    // twice.
    if (e.child & 1) continue;
    struct qor_mblk *child = (struct qor_mblk *)(uintptr_t)e.child;
    // A null child is stored as 1, the saved form of address 0.
    e.child = child ? (qor_mblk_addr(child) << 1) | 1 : 1;
    qor_lrbtree_put_ientry(tree, page, i, &e);
    // The entry's reference goes with the pointer; a load takes a new one.
    if (child) qor_mblk_put(tree->log, child);
  }
  qor_mblk_mark_dirty(node);
  return 0;
}

// Turns the tree into its on-media form and completes the root record. Afterwards the index
// entries are addresses, so the tree must be loaded again before it is searched.
int qor_lrbtree_save_root(struct qor_lrbtree *tree) {
  if (!tree->stats) return -EINVAL;
  // Levels go bottom up, one walk each. Reaching a level needs the pointers in the levels above
  // it, so those are converted later; top down, the second walk would meet addresses.
  for (int level = 1; level <= tree->depth; level++) {
    int r = qor_lrbtree_walk(tree, 1u << level, qor_lrbtree_save_node, nullptr);
    if (r) {
      kqor_print(KQOR_INFO_PREFIX "%s failed to save metadata with error %d: %s\n",
                 lrb_bus_name(tree), r, iqor_strerror(r));
      return r;
    }
  }
  // The depth and key width live in the tree while it runs and are copied into the record here;
  // the load reads the depth back from it.
  tree->stats->format = QOR_LRBTREE_ROOT_FORMAT;
  tree->stats->depth = (uint32_t)tree->depth;
  tree->stats->key_width = tree->key_width;
  qor_mblk_mark_dirty(tree->root_node);
  return 0;
}
