// Range tree update: mapping a range of up to 64 sectors to a new log
// address, or unmapping a range (unconditionally or only where the data is
// older than a log position); every piece taken out of the map goes to the
// release callback.
#include <cerrno>
#include <cinttypes>

#include "kernel/log/qor_log.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/qor-lrbtree/lrb_internal.h"

namespace {

// State of one update call, shared with the release helper. delta is the net change in mapped
// sectors: it falls by the length of a piece taken out and rises by the length newly mapped, so
// overwriting 10 mapped sectors with 10 new ones ends at 0.
struct lrb_update {
  struct qor_lrbtree *tree;
  struct qor_lrbtree_path *path;
  uint64_t limit;
  bool insert;
  int64_t delta;
  void *context;
  int failed; // release callback failure
};

// A mapping (limit 0) displaces whatever it overlaps. A limited unmap judges an extent by the
// position of its first sector and needs it strictly below the limit, so data at exactly the limit
// stays mapped.
inline bool lrb_qualifies(const lrb_update *u, const qor_lrbtree_extent *e) {
  if (u->limit == 0 || u->limit == QOR_LRB_UNMAP_ALL) return true;
  return lrb_position(u->tree, e->addr) < u->limit;
}

// Releases [k, k + n) whose first sector lies at log address a.
int lrb_release_piece(lrb_update *u, uint64_t k, uint64_t a, uint64_t n) {
  // Counted before the callback runs, so the piece is in the delta even when the callback is
  // skipped or fails.
  u->delta -= (int64_t)n;
  struct qor_lrbtree *tree = u->tree;
  // Pieces at log addresses below 16 are dropped from the map without telling the callback.
  if (a < 16 || !tree->release) return 0;
  int r = tree->release(tree, tree->release_ctx, k + tree->sub_start, a, (uint32_t)n, u->context);
  if (r >= 0) return 0;
  uint64_t stride = lrb_stride(tree);
  kqor_print(KQOR_ERR_PREFIX "invalidation failed for range %" PRIu64 "-%" PRIu64
                             " called from gpkt %" PRIu64 " %u,%u\n",
             k + tree->sub_start, k + tree->sub_start + n, a,
             stride ? (unsigned)((a - 16) / stride) : 0u, stride ? (unsigned)((a - 16) % stride) : 0u);
  LRB_ERROR_STATE(tree, "src/kernel/qor-lrbtree/update");
  // The stored error makes later updates return at entry, before they touch the map.
  tree->error = r;
  qor_lrbtree_print_path(tree, u->path);
  u->failed = r;
  return r;
}

} // namespace

// Turns a log address into a number that orders by sequence first and by offset second. With a
// stride of 1000, address 2021 gives rel 2005, so the result is the sequence of unit 2 shifted up
// by 24 bits, with offset 5 in the low bits. Addresses below 16 give 0, which is older than any
// nonzero limit.
uint64_t lrb_position(const struct qor_lrbtree *tree, uint64_t addr) {
  uint64_t stride = lrb_stride(tree);
  if (addr < 16 || !stride) return 0;
  uint64_t rel = addr - 16;
  return (qor_log_leb_sequence(tree->log, (uint32_t)((rel / stride) & 0xFFFFu)) << 24) |
         ((rel % stride) & 0xFFFFFFu);
}

int qor_lrbtree_update(struct qor_lrbtree *tree, uint64_t start, uint64_t length, uint64_t address,
                       uint64_t limit, int64_t *mapped_out, void *context) {
  if (tree->error) return tree->error;
  if (length == 0) return 0;
  // Address 0 is no position: with limit 0 it is a plain unmap, never an
  // extent at address 0 that would count as mapped.
  if (address == 0 && limit == 0) limit = QOR_LRB_UNMAP_ALL;
  const bool insert = limit == 0;
  // Only mappings are bounded here; an unmap may cover a range longer than one extent can hold.
  if (insert && (address > QOR_LRBTREE_MAX_ADDR || length > QOR_LRBTREE_MAX_EXTENT)) return -EINVAL;
  if (!tree->stats) return -EINVAL;

  struct qor_lrbtree_path path = {};
  int r = qor_lrbtree_path_search(tree, &path, start);
  if (r) return r;
  lrb_update u = {tree, &path, limit, insert, 0, context, 0};
  const uint64_t end = start + length;
  const qor_lrbtree_geometry *geo = &tree->leaf_geo;
  // An unmap does not store x, so its length is left at 0 instead of squeezing a possibly long
  // range into 16 bits.
  qor_lrbtree_extent x = {start, address, (uint16_t)(insert ? length : 0), 0};
  struct qor_mblk *lb = path.slot[0].node;
  void *leaf = lrb_page(lb);
  uint32_t p = qor_lrbtree_leaf_search(tree, leaf, start);
  // A reference, so the tree calls that receive the path see the flags as they stand at that
  // moment.
  uint8_t &fl = path.flags;
  qor_lrbtree_extent e;

// Leaves the function through the failed label when the callback reports an error, so it can be
// used only where that label and u are in reach.
#define RELEASE(k, a, n)                                   \
  do {                                                     \
    if (lrb_release_piece(&u, (k), (a), (n))) goto failed; \
  } while (0)

  // First entry: the one that ends beyond start.
  if (p < lrb_count(leaf)) {
    lrb_get_extent(tree, leaf, p, &e);
    const uint64_t k = e.key, E = e.key + e.len;
    // False is possible only in a limited unmap, so the branches that keep the entry have no new
    // extent to place.
    const bool q = lrb_qualifies(&u, &e);
    // The entry lies inside the range and ends with it, so nothing after it can overlap. A mapping
    // overwrites the slot in place and needs no insert.
    if (E == end && k >= start) {
      if (q) {
        if (p == 0) fl |= QOR_LRB_FIRST_KEY_CHANGED;
        RELEASE(k, e.addr, e.len);
        if (insert) {
          lrb_put_extent(tree, leaf, p, &x);
          u.delta += (int64_t)length;
        } else {
          qor_lrbtree_node_remove(geo, leaf, p, 1);
          if (lrb_count(leaf) < geo->fill_target) fl |= QOR_LRB_LEAF_UNDERFULL;
        }
        qor_mblk_mark_dirty(lb);
        fl |= QOR_LRB_NEW_PLACED;
      }
      goto finish;
    }
    // Keeps the head before start and releases the rest. Moving p past the head makes the final
    // insert land right after it.
    if (E == end && k < start) {
      if (q) {
        qor_lrbtree_extent head = e;
        head.len = (uint16_t)(start - k);
        lrb_put_extent(tree, leaf, p, &head);
        qor_mblk_mark_dirty(lb);
        RELEASE(start, lrb_advance(tree, e.addr, start - k), end - start);
        p++;
        goto finish;
      }
      goto scan;
    }
    if (E > end && k >= end) goto finish;
    // The range lies strictly inside one extent, which splits. For extent [100, 164) and range
    // [120, 130), the head keeps 100 with length 20, the middle 10 sectors are released, and the
    // tail starts at 130 with length 34. The new extent goes between them, in the same insert call
    // as the tail, to keep keys in order.
    if (E > end && k < start) {
      if (!q) goto finish;
      qor_lrbtree_extent head = e;
      head.len = (uint16_t)(start - k);
      lrb_put_extent(tree, leaf, p, &head);
      qor_mblk_mark_dirty(lb);
      uint64_t A = lrb_advance(tree, e.addr, start - k);
      RELEASE(start, A, end - start);
      qor_lrbtree_extent ins[2];
      uint32_t n = 0;
      if (insert) {
        ins[n++] = x;
        u.delta += (int64_t)length;
      }
      ins[n].key = end;
      ins[n].addr = lrb_advance(tree, A, end - start);
      ins[n].len = (uint16_t)(E - end);
      ins[n].reserved = 0;
      n++;
      r = qor_lrbtree_insert(tree, &path, 0, p + 1, n, ins);
      goto account;
    }
    // For extent [100, 164) and range [90, 110), sectors 100 to 109 are released and the entry
    // becomes [110, 164). The new extent is inserted at p, in front of that tail.
    if (E > end && k >= start) { // k < end: e overlaps the end of the range
      if (!q) goto finish;
      if (p == 0) fl |= QOR_LRB_FIRST_KEY_CHANGED;
      RELEASE(k, e.addr, end - k);
      qor_lrbtree_extent tail = {end, lrb_advance(tree, e.addr, end - k), (uint16_t)(E - end), 0};
      lrb_put_extent(tree, leaf, p, &tail);
      qor_mblk_mark_dirty(lb);
      if (!insert) goto finish;
      u.delta += (int64_t)length;
      r = qor_lrbtree_insert(tree, &path, 0, p, 1, &x);
      goto account;
    }
    if (E < end && k < start) {
      if (q) {
        qor_lrbtree_extent head = e;
        head.len = (uint16_t)(start - k);
        lrb_put_extent(tree, leaf, p, &head);
        qor_mblk_mark_dirty(lb);
        RELEASE(start, lrb_advance(tree, e.addr, start - k), E - start);
        p++;
      }
      goto scan;
    }
  }

scan:
  for (;;) {
    uint32_t c = lrb_count(leaf);
    if (p >= c) {
      uint64_t ceiling = path.slot[0].ceiling;
      // Leave the scan when this leaf has no upper bound or its bound already covers the range;
      // otherwise the range may go on in the next leaf.
      if (ceiling == 0 || end <= ceiling) goto finish;
      bool removed = false;
      if (fl & (QOR_LRB_ENTRIES_REMOVED | QOR_LRB_LEAF_UNDERFULL)) {
        fl &= (uint8_t)~QOR_LRB_ENTRIES_REMOVED;
        if (c == 0) {
          r = qor_lrbtree_remove_node_fwd(tree, &path, 0);
          if (r) goto stop;
          // The emptied leaf is gone, so it has no first key left to pass up.
          fl &= (uint8_t)~QOR_LRB_FIRST_KEY_CHANGED;
          removed = true;
        }
      }
      // The parent must learn the changed first key now, because the path is about to move to
      // another leaf.
      if (!removed && (fl & QOR_LRB_FIRST_KEY_CHANGED)) {
        qor_lrbtree_propagate_first_key(tree, &path, 0);
        fl &= (uint8_t)~QOR_LRB_FIRST_KEY_CHANGED;
      }
      if (!removed) {
        r = qor_lrbtree_path_next(tree, &path, 0);
        if (r) goto stop;
      }
      fl &= (uint8_t)~QOR_LRB_LEAF_UNDERFULL;
      lb = path.slot[0].node;
      leaf = lrb_page(lb);
      p = 0;
      path.leaf_pos = 0;
      continue;
    }
    // Runs of whole entries that end at or before the end of the range.
    uint32_t s = p, run = 0;
    // Collects neighbouring entries that qualify into one run, starting at s, so they leave the
    // leaf in a single removal. A kept entry, the end of the leaf or an entry reaching past the
    // range closes the run.
    for (;;) {
      bool at_end = p >= lrb_count(leaf);
      bool take = false, skip = false;
      if (!at_end) {
        lrb_get_extent(tree, leaf, p, &e);
        if (e.key + e.len > end) {
          // ends beyond the range: the scan stops here
        } else if (lrb_qualifies(&u, &e)) {
          take = true;
        } else {
          skip = true;
        }
      }
      if (take) {
        if (run == 0) s = p;
        RELEASE(e.key, e.addr, e.len);
        run++;
        p++;
        continue;
      }
      if (run) {
        fl |= QOR_LRB_ENTRIES_REMOVED;
        if (s == 0) fl |= QOR_LRB_FIRST_KEY_CHANGED;
        // The first run gives one slot to the new extent: with s = 2 and run = 3, two entries are
        // removed, slot 2 is overwritten and p becomes 3. Later runs are removed whole.
        if (insert && !(fl & QOR_LRB_NEW_PLACED)) {
          qor_lrbtree_node_remove(geo, leaf, s, run - 1);
          lrb_put_extent(tree, leaf, s, &x);
          fl |= QOR_LRB_NEW_PLACED;
          u.delta += (int64_t)length;
          p = s + 1;
        } else {
          qor_lrbtree_node_remove(geo, leaf, s, run);
          p = s;
        }
        qor_mblk_mark_dirty(lb);
        if (lrb_count(leaf) < geo->fill_target) fl |= QOR_LRB_LEAF_UNDERFULL;
        run = 0;
      }
      // Removing a run has moved the kept entry down to p, so one step passes it.
      if (skip) {
        p++;
        continue;
      }
      break;
    }
    // Either the leaf is done, or the entry at p ends beyond the range.
    if (p < lrb_count(leaf)) break;
  }

  // Last entry: trim the head of an extent that reaches over the end.
  if (p < lrb_count(leaf)) {
    lrb_get_extent(tree, leaf, p, &e);
    // p stays on the trimmed tail, so a new extent not yet placed is inserted before it.
    if (e.key < end && e.key + e.len > end && lrb_qualifies(&u, &e)) {
      if (p == 0) fl |= QOR_LRB_FIRST_KEY_CHANGED;
      RELEASE(e.key, e.addr, end - e.key);
      qor_lrbtree_extent tail = {end, lrb_advance(tree, e.addr, end - e.key),
                                 (uint16_t)(e.key + e.len - end), 0};
      lrb_put_extent(tree, leaf, p, &tail);
      qor_mblk_mark_dirty(lb);
    }
  }

finish:
  // Nothing is left to insert: this is an unmap, or the new extent took over a released slot.
  if (!insert || (fl & QOR_LRB_NEW_PLACED)) {
    if ((fl & QOR_LRB_ENTRIES_REMOVED) && lrb_count(leaf) == 0) fl &= (uint8_t)~QOR_LRB_FIRST_KEY_CHANGED;
    if (fl & QOR_LRB_FIRST_KEY_CHANGED) qor_lrbtree_propagate_first_key(tree, &path, 0);
    if (fl & (QOR_LRB_ENTRIES_REMOVED | QOR_LRB_LEAF_UNDERFULL))
      r = qor_lrbtree_release(tree, &path, 0);
    else
      qor_lrbtree_path_release(tree, &path);
  } else {
    if (fl & QOR_LRB_FIRST_KEY_CHANGED) {
      fl &= (uint8_t)~QOR_LRB_FIRST_KEY_CHANGED;
      qor_lrbtree_propagate_first_key(tree, &path, 0);
    }
    u.delta += (int64_t)length;
    r = qor_lrbtree_insert(tree, &path, 0, p, 1, &x);
  }
  goto account;

failed:
  // The release callback failed: the tree is out of service; the write
  // whose mapping this was must not be acknowledged.
  r = u.failed;
// Failures arrive here with the path still held. The other exits have already passed it to a tree
// call and skip this step.
stop:
  qor_lrbtree_path_release(tree, &path);
account:
  // Runs after failures too, so pieces already taken out are counted. A negative delta wraps to a
  // large unsigned value, and the addition then subtracts. The caller's total is added to, not
  // overwritten.
  tree->stats->mapped_sectors += (uint64_t)u.delta;
  if (mapped_out) *mapped_out += u.delta;
#undef RELEASE
  return r;
}

// Maps a range by calling the update with limit 0; address 0 therefore turns into an unmap. A tree
// in error yields -EINVAL here, not the stored code.
int qor_lrbtree_insert_range(struct qor_lrbtree *tree, uint64_t start, uint64_t length,
                             uint64_t address, int64_t *mapped_out, void *context) {
  if (tree->error) return -EINVAL;
  return qor_lrbtree_update(tree, start, length, address, 0, mapped_out, context);
}
