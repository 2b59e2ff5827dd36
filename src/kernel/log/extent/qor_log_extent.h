// Queries over a device's forward map (the metadata tree) and the tree's
// release callback into the log.
//
// Contract:
// - qor_count_sectors_inuse(md, lba, len, &out): out = the mapped sectors
//   of [lba, lba + len). 0, or the enumeration's error.
// - qor_dev_find_mapped_extent(md, vsu, ranges): fills ranges->extents with
//   the mapped extents of [start, start + count), merging an extent into
//   the one before it when it continues it logically. When the extents
//   array is full the overflow count rises and the walk stops: that stop is
//   no error (0). `found` never exceeds the capacity. With a VSU id other
//   than QOR_VSU_NONE and a VSU known to `vsu`, the range is taken relative
//   to the VSU's base and the extents are answered relative to it again
//   (also after an overflow); a failure of the VSU lookup other than
//   -ENOENT is returned. `overflows` and `found` are outputs.
// - qor_log_lookup_sector(md, lba, &out): the media address of one
//   logical sector: the EB and the byte offset within it of its unit
//   (opener area + unit x unit size). -ENOENT when the sector is unmapped;
//   -EINVAL (with a message) when the tree names an EB outside the log's
//   range; other enumeration errors as they come.
// - qor_log_release_extent has the tree's release-callback type: the
//   callback context is the qor_log, the update's context (when given)
//   points at the u32 reason for the packet-state accounting; it calls
//   qor_log_invalidate_extent for the released piece. Install it with
//   qor_mdtree_set_release(md, qor_log_release_extent, log).
#pragma once

#include <cstdint>

struct qor_mdtree;
struct qor_lrbtree;

#define QOR_VSU_NONE 0xFFFFFFFFu

struct qor_sector_extent {
  uint64_t start;
  uint64_t length;
};

struct qor_sector_ranges {
  uint64_t start;
  uint64_t count;
  uint32_t capacity;  // entries of `extents`
  uint32_t found;     // out
  uint32_t overflows; // out
  uint32_t vsu_id;    // QOR_VSU_NONE: device-absolute sectors
  struct qor_sector_extent *extents;
};

// The storage units' bases: 0 with *base set, -ENOENT for no such unit.
struct qor_vsu_lookup {
  int (*base)(void *ctx, uint32_t vsu_id, uint64_t *base);
  void *ctx;
};

// Media address of one unit: byte offset within the EB and the EB.
struct qor_media_addr {
  uint32_t offset;
  uint16_t eb;
};

int qor_count_sectors_inuse(struct qor_mdtree *md, uint64_t lba, uint64_t len, uint64_t *out);
int qor_dev_find_mapped_extent(struct qor_mdtree *md, const struct qor_vsu_lookup *vsu,
                               struct qor_sector_ranges *ranges);
int qor_log_lookup_sector(struct qor_mdtree *md, uint64_t lba, struct qor_media_addr *out);
int qor_log_release_extent(struct qor_lrbtree *tree, void *log, uint64_t lba, uint64_t addr, uint32_t len,
                           void *context);
