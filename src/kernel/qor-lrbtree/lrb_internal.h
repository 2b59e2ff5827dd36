// Internal helpers shared by the range tree's sources.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/log/qor_mblk.h"
#include "kernel/qor-lrbtree/qor_lrbtree.h"

struct qor_log;

// Zeroed object memory of the tree and the front.
void *lrb_zalloc(size_t size);
void lrb_free(void *p, size_t size);

// Log services the tree uses.
const char *lrb_bus_name(const struct qor_lrbtree *tree);
uint64_t lrb_advance(const struct qor_lrbtree *tree, uint64_t addr, uint64_t n);
uint64_t lrb_stride(const struct qor_lrbtree *tree);
// Log position of data at `addr`: (LEB sequence << 24) | unit offset.
uint64_t lrb_position(const struct qor_lrbtree *tree, uint64_t addr);

// Node access.
static inline qor_lrbtree_node_header *lrb_hdr(void *page) {
  return (qor_lrbtree_node_header *)page;
}
static inline const qor_lrbtree_node_header *lrb_hdr(const void *page) {
  return (const qor_lrbtree_node_header *)page;
}
static inline uint32_t lrb_count(const void *page) { return lrb_hdr(page)->count; }
static inline uint32_t lrb_level(const void *page) { return lrb_hdr(page)->level & 15u; }
static inline void *lrb_page(struct qor_mblk *b) { return qor_mblk_data(b); }
static inline const qor_lrbtree_geometry *lrb_geo(const struct qor_lrbtree *tree, int level) {
  return level == 0 ? &tree->leaf_geo : &tree->index_geo;
}
static inline uint32_t lrb_slot(const qor_lrbtree_geometry *geo, const void *page, uint32_t i) {
  uint32_t s = lrb_hdr(page)->head + i;
  return s >= geo->capacity ? s - geo->capacity : s;
}
static inline uint8_t *lrb_entry(const qor_lrbtree_geometry *geo, const void *page, uint32_t i) {
  return (uint8_t *)page + QOR_LRBTREE_SLOT_OFFSET + lrb_slot(geo, page, i) * geo->entry_size;
}
static inline bool lrb_wide(const struct qor_lrbtree *tree) { return tree->leaf_kind == QOR_LRBTREE_LEAF48; }

// Leaf entry access inlined into the update and enumeration loops (the
// exported qor_lrbtree_get_extent / qor_lrbtree_put_extent use these too).
static inline void lrb_get_extent(const struct qor_lrbtree *tree, const void *leaf, uint32_t i,
                                  qor_lrbtree_extent *out) {
  const uint8_t *e = lrb_entry(&tree->leaf_geo, leaf, i);
  if (lrb_wide(tree))
    qor_lrb_leaf48_unpack(e, out);
  else
    qor_lrb_leaf32_unpack(e, out);
}
static inline void lrb_put_extent(const struct qor_lrbtree *tree, void *leaf, uint32_t i,
                                  const qor_lrbtree_extent *x) {
  uint8_t *e = lrb_entry(&tree->leaf_geo, leaf, i);
  if (lrb_wide(tree))
    qor_lrb_leaf48_pack(e, x);
  else
    qor_lrb_leaf32_pack(e, x);
}

// Statistics helpers (the root metadata node's page, or nothing).
static inline void lrb_stat_entries(const qor_lrbtree_geometry *geo, uint32_t level, int64_t n) {
  qor_lrbtree_root_node *st = geo->tree ? geo->tree->stats : nullptr;
  if (!st) return;
  if (level == 0)
    st->leaf_entries += (uint64_t)n;
  else
    st->index_entries += (uint64_t)n;
}

// Moves entries between ring positions with explicit heads (no counts,
// no statistics).
void lrb_move_raw(const qor_lrbtree_geometry *geo, void *dst, uint32_t dst_head, uint32_t dst_pos,
                  const void *src, uint32_t src_head, uint32_t src_pos, uint32_t n);

// Real entries moved between nodes without touching the statistics: c
// entries from the front of src to the end of dst, or from the end of src
// to the front of dst.
void lrb_append_from_front(const qor_lrbtree_geometry *geo, void *dst, void *src, uint32_t c);
void lrb_prepend_from_back(const qor_lrbtree_geometry *geo, void *dst, void *src, uint32_t c);

// Unpacked entry stores, by level (extents at level 0, index entries above).
void lrb_put_unpacked(const struct qor_lrbtree *tree, int level, void *page, uint32_t i,
                      const void *entries, uint32_t j);
uint64_t lrb_unpacked_key(int level, const void *entries, uint32_t j);

// Drops a node that is no longer part of the tree: evicts it, or leaves it
// to the cache when someone still references it.
void lrb_discard_node(struct qor_lrbtree *tree, struct qor_mblk *b);

// Fills path slots from `from` down to `to` + 1, taking the first (or last)
// entry at every level below `from`.
void lrb_path_fill(struct qor_lrbtree *tree, struct qor_lrbtree_path *path, int from, int to,
                   bool first);
// Puts `child` into slot `level` (drops the old reference, takes a new one).
void lrb_path_set(struct qor_lrbtree_path *path, struct qor_log *log, int level,
                  struct qor_mblk *child, uint64_t ceiling);

#define LRB_ERROR_STATE(tree, file)                                                        \
  kqor_print(KQOR_ERR_PREFIX "%s: setting lrbtree to error state (@ %s:%d)\n",             \
             lrb_bus_name(tree), file, __LINE__)
