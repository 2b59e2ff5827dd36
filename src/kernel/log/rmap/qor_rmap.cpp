// The reverse map of a rescan and its conversion into tree extents.
#include "kernel/log/rmap/qor_rmap.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/bitmap/qor_sparse_bitmap.h"
#include "kernel/log/qor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/qor-lrbtree/qor_lrbtree_builder.h"

// Keeps one 32-bit log address per logical sector while the log is replayed, then turns what is
// left into tree extents. Replayed writes overwrite entries and trims zero them, so the build sees
// just the surviving state. The build reads entries in sector order and gives back leaves it has
// passed, so it has to come after the replay. Values below 16 count as unset throughout, because
// packed addresses start at 16.
#define RMAP_LEAF_SHIFT 10u // 1024 entries per leaf

int qor_rmap_create(struct qor_rmap **out, uint32_t count, struct qor_log *log) {
  *out = nullptr;
  struct qor_rmap *m = (struct qor_rmap *)kqor_malloc(sizeof(*m));
  if (!m) return -ENOMEM;
  memset(m, 0, sizeof(*m));
  m->log = log;
  m->count = count;
  // A count of 0 still gets a one-entry table, while m->count stays 0 so that the range checks
  // reject every sector.
  int r = qor_sparse_table_create(&m->table, count ? count : 1, 4, log);
  if (r) {
    qor_rmap_destroy(&m);
    return r;
  }
  *out = m;
  return 0;
}

void qor_rmap_destroy(struct qor_rmap **rmap) {
  struct qor_rmap *m = rmap ? *rmap : nullptr;
  if (!m) return;
  qor_sparse_bitmap_destroy(&m->table);
  kqor_free(m, sizeof(*m));
  *rmap = nullptr;
}

// Entries are walked leaf by leaf: one table lookup per 1024 sectors.
struct rmap_cursor {
  const struct qor_rmap *m;
  uint64_t leaf; // leaf number of `base`, ~0 none
  uint32_t *base;
};

static inline uint32_t *cursor_at(rmap_cursor *c, uint64_t i) {
  const uint64_t leaf = i >> RMAP_LEAF_SHIFT;
  // The start value ~0 matches no real leaf number, so the first call does a lookup. Sector 2500
  // lies in leaf 2, which starts at 2048, at offset 452. A missing leaf is remembered as a null
  // base.
  if (leaf != c->leaf) {
    c->leaf = leaf;
    c->base = (uint32_t *)qor_sparse_table_elem(c->m->table, leaf << RMAP_LEAF_SHIFT);
  }
  return c->base ? c->base + (i & ((1u << RMAP_LEAF_SHIFT) - 1)) : nullptr;
}

uint32_t qor_rmap_entry(const struct qor_rmap *rmap, uint64_t lba) {
  if (lba >= rmap->count) return 0;
  const uint32_t *e = (const uint32_t *)qor_sparse_table_elem(rmap->table, lba);
  return e ? *e : 0;
}

int qor_rmap_set_range(struct qor_rmap *rmap, uint64_t lba, uint32_t n, uint32_t eb, uint32_t unit) {
  if (n == 0) return 0;
  const struct qor_log *log = rmap->log;
  // Comparing n with the room left, instead of adding it to lba, keeps the test free of overflow.
  if (lba >= rmap->count || n > rmap->count - lba) return -EINVAL;
  if (eb < log->first_eb || eb >= (uint32_t)log->first_eb + log->eb_count) return -EINVAL;
  if (unit >= log->units_per_eb || n > log->units_per_eb - unit) return -EINVAL;
  const uint64_t a = 16 + (uint64_t)eb * log->stride + unit;
  // Testing the last address before the loop means a run refused here has changed no entry.
  if (a + n - 1 > 0xFFFFFFFFull) return -ERANGE;
  rmap_cursor c = {rmap, ~0ull, nullptr};
  for (uint32_t i = 0; i < n; i++) {
    uint32_t *e = cursor_at(&c, lba + i);
    if (!e) return -EINVAL; // released part of the map
    *e = (uint32_t)(a + i);
  }
  return 0;
}

int qor_rmap_range_any_set(struct qor_rmap *rmap, uint64_t lba, uint64_t n) {
  const uint64_t end = lba + n < rmap->count ? lba + n : rmap->count;
  rmap_cursor c = {rmap, ~0ull, nullptr};
  int any = 0;
  for (uint64_t i = lba; i < end; i++) {
    uint32_t *e = cursor_at(&c, i);
    if (!e || !*e) continue;
    any = 1;
    *e = 0;
  }
  return any;
}

// Age follows the LEB sequence, not the EB number. With a stride of 1000, entry 3021 is EB 3, unit
// 5; if that EB has sequence 7, the position is (7 << 24) | 5. The entry must be at least 16, or
// the subtraction wraps.
static uint64_t entry_position(const struct qor_log *log, uint32_t a) {
  const uint64_t rel = (uint64_t)a - 16;
  return (qor_log_leb_sequence(log, (uint32_t)(rel / log->stride)) << 24) | ((rel % log->stride) & 0xFFFFFFu);
}

uint64_t qor_rmap_clear_older(struct qor_rmap *rmap, uint64_t lba, uint64_t n, uint64_t bound) {
  const uint64_t end = lba + n < rmap->count ? lba + n : rmap->count;
  rmap_cursor c = {rmap, ~0ull, nullptr};
  uint64_t cleared = 0;
  for (uint64_t i = lba; i < end; i++) {
    uint32_t *e = cursor_at(&c, i);
    if (!e || *e < 16) continue;
    // The comparison is strict, so an entry exactly at the bound stays.
    if (entry_position(rmap->log, *e) < bound) {
      *e = 0;
      cleared++;
    }
  }
  return cleared;
}

void qor_rmap_release_below(struct qor_rmap *rmap, uint64_t lba) {
  if ((lba >> 19) == 0) return;
  qor_sparse_table_release_prefix(rmap->table, lba);
  if (lba > rmap->released) rmap->released = lba;
}

void qor_rmap_extent(const struct qor_rmap *rmap, uint64_t *prefix_out, uint64_t *populated_out) {
  if (prefix_out) *prefix_out = rmap->released;
  if (populated_out) *populated_out = rmap->table ? rmap->table->populated : 0;
}

int qor_rmap_build_extents(struct qor_rmap *rmap, uint64_t lba, uint64_t n, struct qor_lrbtree *tree,
                           int fill) {
  const uint64_t end = lba + n < rmap->count ? lba + n : rmap->count;
  // Keys count from sub_start, so the span must fit in key_width bits: a width of 20 takes at most
  // 1,048,576 sectors. Testing lba first keeps the subtraction from wrapping.
  if (lba < tree->sub_start || (end > lba && end - tree->sub_start > (1ull << tree->key_width)))
    return -EINVAL;
  struct qor_log *log = rmap->log;
  const uint32_t stride = log->stride;
  struct qor_lrbtree_builder b;
  qor_lrbtree_builder_init(&b, tree, fill, "rmap");
  int r = qor_lrbtree_builder_next_leaf(&b, 0);
  if (r) return r;
  rmap_cursor c = {rmap, ~0ull, nullptr};
  uint64_t i = lba;
  while (i < end) {
    const uint32_t *e = cursor_at(&c, i);
    if (!e) { // a released or missing leaf: nothing there
      // Jumps to the next leaf's first sector, for example from 1500 to 2048.
      i = ((i >> RMAP_LEAF_SHIFT) + 1) << RMAP_LEAF_SHIFT;
      continue;
    }
    // Copied by value, because the release further down can free this leaf before the address is
    // used.
    const uint32_t a = *e;
    if (a < 16) {
      i++;
      continue;
    }
    uint32_t len = 1;
    // Entries 116, 117, 118, 0 give one extent of three sectors at address 116.
    while (len < QOR_LRBTREE_MAX_EXTENT && i + len < end) {
      const uint32_t *x = cursor_at(&c, i + len);
      if (!x || *x != a + len) break;
      len++;
    }
    if (qor_lrbtree_builder_full(&b)) {
      r = qor_lrbtree_builder_next_leaf(&b, 0);
      if (r) return r;
      // What lies below the run has become leaves: give the map back.
      qor_rmap_release_below(rmap, i + len);
      // The cursor may still point into a leaf that was just given back; resetting it forces a
      // fresh lookup.
      c.leaf = ~0ull;
    }
    r = qor_lrbtree_builder_put(&b, i - tree->sub_start, len, a);
    if (r) {
      qor_lrbtree_builder_abort(&b, r);
      return r;
    }
    if (log->lebs.vbm) {
      // The run stays within one EB, so its first address gives the EB and starting unit for the
      // whole range.
      const uint32_t eb = (a - 16) / stride, unit = (a - 16) % stride;
      r = qor_log_vbm_set_range_nolock(&log->lebs, (uint16_t)eb, unit, len);
      if (r) {
        qor_lrbtree_builder_abort(&b, r);
        return r;
      }
    }
    i += len;
  }
  return qor_lrbtree_builder_next_leaf(&b, 1);
}
