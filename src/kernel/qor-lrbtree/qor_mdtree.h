// Metadata tree front (`qor_mdtree`): the forward map of a device's whole
// 56-bit logical sector space.
//
// Up to three range trees, one per sub-range: "lo" [0, 2^32), "hi"
// [2^32, LBA limit) when the LBA limit is above 2^32, and "sys"
// [0xFFFFFF00000000, 2^56) for the driver's own records. One semaphore
// "qor_mdtree" serialises every access (both of its modes are exclusive and
// it is not recursive: callbacks run inside it and must not re-enter).
// Requests are cut at sub-range boundaries; mappings in pieces of at most
// 64 sectors. Bases and lengths reported to callbacks are absolute sectors.
// An update with address 0 unmaps: a limit of all ones (or 0) removes
// unconditionally, any other limit only data older than that log position.
#pragma once

#include <cstdint>

#include "kernel/port/shim/kqor_sync.h"
#include "kernel/qor-lrbtree/qor_lrbtree.h"
#include "kernel/qor-lrbtree/qor_mdtree_enum.h"

struct qor_log;

#define QOR_MDTREE_MAX_RANGES 3
#define QOR_MDTREE_SYS_START 0xFFFFFF00000000ull
#define QOR_MDTREE_SPACE_END (1ull << 56)
#define QOR_MDTREE_NODE_BASE 0xEFFFFF00000000ull
#define QOR_MDTREE_ROOT_BASE 0xFFFFFFFFFF6E30ull
#define QOR_MDTREE_MAX_UNMAP 2048u // a plain unmap (limit 0) covers at most this
// A data callback that rewrote the extent answers this (see enumeration).
#define QOR_MDTREE_EXTENT_CHANGED 0x123456

// Enumeration flags.
#define QOR_MDTREE_ENUM_WRITE 0x1u // take the semaphore for writing
#define QOR_MDTREE_ENUM_MERGE 0x2u // merge data pieces that continue on the media
#define QOR_MDTREE_ENUM_HELD 0x4u  // the caller holds the semaphore; released here

struct qor_mdtree_range {
  uint64_t start;
  uint64_t end;
  struct qor_lrbtree *tree;
  const char *name;
};

struct qor_mdtree {
  norwyn_rwsem sem; // "qor_mdtree"
  uint64_t capacity;
  uint64_t lba_limit;
  struct qor_log *log;
  struct qor_mdtree_range range[QOR_MDTREE_MAX_RANGES];
  uint32_t nranges;
};

int qor_mdtree_create(struct qor_mdtree **out, struct qor_log *log, uint64_t capacity,
                      uint64_t lba_limit);
int qor_mdtree_add_range(struct qor_mdtree *md, const char *name, uint64_t start, uint64_t end);
void qor_mdtree_destroy(struct qor_mdtree **md);
void qor_mdtree_set_release(struct qor_mdtree *md, qor_lrbtree_release_fn callback, void *context);

int qor_mdtree_insert_range(struct qor_mdtree *md, uint64_t lba, uint64_t length, uint64_t address,
                            int64_t *mapped_out, void *context);
int qor_mdtree_update_range(struct qor_mdtree *md, uint64_t lba, uint64_t length, uint64_t address,
                            uint64_t limit, int64_t *mapped_out, void *context);
int qor_mdtree_enumerate(struct qor_mdtree *md, uint64_t lba, uint64_t length,
                         const struct qor_mdtree_enum_ops *ops, void *context, uint32_t flags);
int qor_mdtree_find_unmapped(struct qor_mdtree *md, uint64_t *out, uint64_t lba, uint64_t length);

int qor_mdtree_compact(struct qor_mdtree *md, int percent);
int qor_mdtree_save_roots(struct qor_mdtree *md);
int qor_mdtree_load_roots(struct qor_mdtree *md);
int qor_mdtree_attach_roots(struct qor_mdtree *md);
// Every tree lets go of its root (qor_lrbtree_detach_root), so the blocks
// of a failed load can be freed; attach_roots or load_roots follow.
void qor_mdtree_reset_roots(struct qor_mdtree *md);
uint64_t qor_mdtree_root_address(uint32_t position);

int qor_mdtree_error(struct qor_mdtree *md);
uint64_t qor_mdtree_mapped_sectors(struct qor_mdtree *md);
uint64_t qor_mdtree_leaf_entries(struct qor_mdtree *md);
uint64_t qor_mdtree_avg_extent_milli(struct qor_mdtree *md);

// Information nodes: per tree a directory named after its sub-range with
// the tree's "stats" node, then the front's own "stats" node.
struct kqor_info_node;
int qor_mdtree_create_info(struct kqor_info_node *directory, struct qor_mdtree *md);
// Text of the front's "stats" node.
int qor_mdtree_format_stats(struct qor_mdtree *md, char *buf, uint32_t size);
int qor_mdtree_info_cleanup(void);

uint64_t qor_mdtree_estimate_blocks(uint64_t capacity, uint64_t lba_limit, int percent,
                                    uint64_t sectors_per_extent, uint64_t limit, uint64_t *fixed_out,
                                    uint64_t *index_out, uint64_t *leaves_out);
