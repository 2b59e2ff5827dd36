// The reverse map of a rescan: for every logical sector the log address of
// the newest write replayed so far, in a flat table indexed by sector, and
// its conversion into range tree extents through the bulk builder.
//
// Contract:
// - Entries are u32: 0 = no write seen, else the packed log address
//   16 + EB x stride + unit. A map is only usable for logs whose last log
//   address fits in 32 bits (qor_rebuild_road.h decides); set_range refuses
//   an address beyond that (-ERANGE) instead of storing a truncated one.
// - Replaying oldest first, a later set_range of a sector overwrites the
//   earlier one; trims clear entries (all of them, or those older than a log
//   position).
// - qor_rmap_build_extents walks [lba, lba + n) in sector order, emits runs
//   of consecutive log addresses (at most 64 sectors, never across an EB:
//   the stride's spare unit breaks them) into an empty tree, marks their
//   units valid in the log's validity bitmap (when it has one) and gives the
//   map's leaves back as soon as the build has passed them.
// - The map belongs to the rescan thread; nothing here locks.
#pragma once

#include <cstdint>

struct qor_log;
struct qor_lrbtree;
struct qor_sparse_bitmap;

struct qor_rmap {
  struct qor_sparse_bitmap *table; // u32 entries, 1024 per leaf, pool pages
  struct qor_log *log;
  uint32_t count;                  // entries: logical sectors 0 .. count - 1
  uint64_t released;               // entries below this have been given back
};

// 0, -ENOMEM or the first page error (nothing is left allocated then).
int qor_rmap_create(struct qor_rmap **out, uint32_t count, struct qor_log *log);
void qor_rmap_destroy(struct qor_rmap **rmap);

// entry[lba + i] = address of (eb, unit + i) for i < n. 0; -EINVAL for a
// range beyond the map, an EB outside the log or a run past the EB's units;
// -ERANGE when an address does not fit the 32-bit entry.
int qor_rmap_set_range(struct qor_rmap *rmap, uint64_t lba, uint32_t n, uint32_t eb, uint32_t unit);
// 1 when any entry of [lba, min(lba + n, count)) was set; clears them all.
int qor_rmap_range_any_set(struct qor_rmap *rmap, uint64_t lba, uint64_t n);
// Clears the set entries of [lba, min(lba + n, count)) whose log position
// ((LEB sequence << 24) | unit) lies below `bound`; answers how many.
uint64_t qor_rmap_clear_older(struct qor_rmap *rmap, uint64_t lba, uint64_t n, uint64_t bound);
// Gives back the leaves of every whole top entry (524,288 sectors) below lba.
void qor_rmap_release_below(struct qor_rmap *rmap, uint64_t lba);
void qor_rmap_extent(const struct qor_rmap *rmap, uint64_t *prefix_out, uint64_t *populated_out);
// Entry of sector lba (0 when unset, released or beyond the map).
uint32_t qor_rmap_entry(const struct qor_rmap *rmap, uint64_t lba);

// Turns [lba, lba + n) into extents of `tree` (keys = sector - the tree's
// sub-range start), leaves filled to `fill` percent. 0, -EBUSY when the tree
// is not empty, -EINVAL for a range outside the map or the tree, or the
// builder's allocation error (the tree is then in its error state).
int qor_rmap_build_extents(struct qor_rmap *rmap, uint64_t lba, uint64_t n, struct qor_lrbtree *tree,
                           int fill);
