// The sorted replay of a rescan: every replayed write and trim becomes a
// 16-byte record; the records are sorted by logical sector with a
// least-significant-digit radix sort and replayed in sector order into
// empty range trees through the bulk builder.
//
// Record (16 bytes, little-endian): bytes 0-6 first logical sector, byte 7
// log position bits 32-39, bytes 8-11 length (bits 0-30) and trim flag
// (bit 31), bytes 12-15 log position bits 0-31. The log position is
// (the LEB's place in log order) x stride + unit + 16, so a higher position
// is a later write; sector key + k of a write lies at position + k, while
// a trim's one position holds for all its sectors.
//
// Contract:
// - Records are kept in two paged stores (256 records per pool page),
//   grown in chunks of 65,536 records by qor_rsort_reserve up to the
//   maximum given at creation; the add calls reserve on their own.
// - qor_rsort_sort sorts stably by key (keys below 2^48, 16-bit digits, at
//   most three scatter passes; a pass whose digit is the same for every
//   record is skipped). Afterwards no record can be added.
// - qor_rsort_apply decides every sector by the newest record covering it:
//   a write's sectors lie at its position + k, a trim holds one position
//   for all its sectors and removes only data older than it (data at that
//   very position stays). The sweep over the sorted records is exact: the
//   tail of an older record overlapped by a newer one that starts later is
//   still mapped, and a write made right after a long trim note in the same
//   EB survives it. Sectors decided by a trim stay unmapped. Mapped runs of consecutive positions
//   become extents of at most 64 sectors that never cross an EB; their
//   units are marked valid (and in cache format recorded as written).
// - Sectors below the key limit go to the low tree (keys = sector), the
//   others to the high tree (keys = sector - hi_base); a missing tree
//   leaves its sectors out. Both trees must be empty.
// - The object belongs to the rescan thread; nothing here locks.
#pragma once

#include <cstdint>

#include "kernel/qor-lrbtree/qor_lrbtree_builder.h"

struct qor_log;
struct qor_lrbtree;
struct qor_sparse_bitmap;

struct qor_rsort_record {
  uint64_t key_pos; // key (bits 0-55), position bits 32-39 (bits 56-63)
  uint32_t len;     // length (bits 0-30), trim (bit 31)
  uint32_t pos_lo;  // position bits 0-31
};
static_assert(sizeof(struct qor_rsort_record) == 16);

#define QOR_RSORT_CHUNK 65536u
#define QOR_RSORT_MAX_RECORDS 0xfffdffffu
#define QOR_RSORT_TRIM 0x80000000u
#define QOR_RSORT_KEY_END (1ull << 48)
#define QOR_RSORT_MARKER_POS 0xFFFFFFFFFFull
#define QOR_RSORT_SLICE 0x8000000u // records between yields

struct qor_rsort_active; // the sweep's working set

struct qor_rsort {
  struct qor_sparse_bitmap *store_a;
  struct qor_sparse_bitmap *store_b; // the sorted records after qor_rsort_sort
  uint64_t capacity;                 // records each store may hold
  struct qor_log *log;
  uint64_t key_limit;
  uint32_t max_records;
  uint32_t count;    // records, markers included
  uint32_t reserved; // records the stores hold room for
  uint32_t chunks;
  uint32_t cursor;   // apply cursor
  uint32_t *counts;  // three tables of 65,536 counters
  void *owner;
  uint64_t key_base;
  struct qor_lrbtree_builder builder;
  uint8_t sorted;
  struct qor_rsort_active *active;
};

static inline uint64_t qor_rsort_rec_key(const struct qor_rsort_record *r) {
  return r->key_pos & 0x00FFFFFFFFFFFFFFull;
}
static inline uint64_t qor_rsort_rec_pos(const struct qor_rsort_record *r) {
  return ((r->key_pos >> 56) << 32) | r->pos_lo;
}
static inline uint32_t qor_rsort_rec_len(const struct qor_rsort_record *r) { return r->len & ~QOR_RSORT_TRIM; }
static inline int qor_rsort_rec_trim(const struct qor_rsort_record *r) { return (r->len & QOR_RSORT_TRIM) != 0; }

// `records` is the limit R (at most 0xfffdffff are kept, plus two markers).
// Builds the log's sequence index. 0 or -ENOMEM (nothing left allocated).
int qor_rsort_create(struct qor_rsort **out, uint64_t records, struct qor_log *log, void *owner);
void qor_rsort_destroy(struct qor_rsort **rsort);
static inline void *qor_rsort_owner(const struct qor_rsort *rsort) { return rsort->owner; }

// Room for n more records (two spare for the markers): 0; -ENOMEM beyond
// 0xfffdffff records or when a page cannot be had; -ENOSPC beyond the
// maximum given at creation.
int qor_rsort_reserve(struct qor_rsort *rsort, uint64_t n);
// A replayed write (trim) of len sectors from lba at unit `unit` of EB
// `eb`. 0, the reservation's error, -EINVAL for an EB outside the log
// order, a key at or beyond 2^48 or after the sort.
int qor_rsort_add_data(struct qor_rsort *rsort, uint64_t lba, uint32_t len, uint32_t eb, uint32_t unit);
int qor_rsort_add_trim(struct qor_rsort *rsort, uint64_t lba, uint32_t len, uint32_t eb, uint32_t unit);
// A trim that removes only data older than a log position (LEB sequence
// << 24 | unit). A LEB that is gone counts as ending right after the LEB
// before it in log order; one older than the whole log trims nothing.
int qor_rsort_add_trim_range(struct qor_rsort *rsort, uint64_t lba, uint32_t len, uint64_t log_position);
// Sorts; key_limit 0 means 2^32. 0, -EINVAL when already sorted.
int qor_rsort_sort(struct qor_rsort *rsort, uint64_t key_limit);
// Replays the sorted records into the trees (either may be null). 0,
// -EINVAL (not sorted, a record naming no LEB), -EBUSY (a tree not empty),
// -ENOMEM.
int qor_rsort_apply(struct qor_rsort *rsort, struct qor_lrbtree *lo_tree, struct qor_lrbtree *hi_tree,
                    uint64_t hi_base, int fill);
// Record i of the sorted store (null outside).
const struct qor_rsort_record *qor_rsort_sorted(const struct qor_rsort *rsort, uint32_t i);
