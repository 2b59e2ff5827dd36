// Metadata block cache of a data log.
//
// Every piece of driver metadata kept at a reserved metadata address (range
// tree nodes, validity-bitmap leaves, packet-state chunks, per-LEB
// statistics) lives in memory as one metadata block: a 4096-byte page named
// by a 64-bit address. Each log owns one cache (a hash table of 2^18 buckets
// hashed with FNV-1a over the address, plus a list of every block in
// creation order) fed by the log's page pool (kernel/log/qor_fpa.h). The
// cache never drops or writes a block on its own: a block stays until a user
// evicts it, the cache is emptied, or the log is torn down.
//
// References: `refs` counts block references (a referenced block cannot be
// evicted), `data_refs` counts data references; both and `flags` change only
// by atomic operations, so users take and drop them without the cache lock.
// The cache lock "mblk" guards the buckets, the list and the block count; it
// is taken before the module-wide "mem-cache-lock" and before "qor_fpa".
#pragma once

#include <cstdint>

struct qor_log;

#define QOR_MBLK_BYTES 4096u
#define QOR_MBLK_HASH_BITS 18
#define QOR_MBLK_HASH_BUCKETS (1u << QOR_MBLK_HASH_BITS)
// Written into the hash links of a block taken out of the table.
#define QOR_MBLK_UNLINKED_NEXT 0xc001c0deull
#define QOR_MBLK_UNLINKED_PREV 0xcafec0deull

// Flag bits of a block.
#define QOR_MBLK_DIRTY 0x1u
#define QOR_MBLK_LEAF 0x2u

// Lookup modes.
enum qor_mblk_mode {
  QOR_MBLK_FIND = 0,           // -ENOENT when absent
  QOR_MBLK_FIND_OR_CREATE = 1, //
  QOR_MBLK_CREATE = 2,         // -EEXIST when cached
};

// One cached block (from the module-wide slab cache "mblk").
struct qor_mblk {
  uint64_t addr;
  struct qor_mblk *hash_next;   // next block of the same bucket
  struct qor_mblk **hash_pprev; // the link that points at this block
  struct qor_mblk *list_next;
  struct qor_mblk *list_prev;
  uint32_t refs;
  uint32_t data_refs;
  void *data; // 4096 bytes, zero-filled at creation, fixed for the block's life
  uint32_t flags;
};

// Module level: the slab cache "mblk" and the free list of preallocated
// block structures ("mem-cache-lock").
int qor_mblk_cache_init(void);
int qor_mblk_cache_destroy(void);
// Structures on the module-wide free list.
uint32_t qor_mblk_cache_free_count(void);

// 32-bit FNV-1a (offset basis 0x811c9dc5, prime 0x01000193).
uint32_t qor_fnv1a32(const void *buffer, uint64_t length);
// Bucket of an address: FNV-1a over its 8 bytes, least significant first.
uint32_t qor_mblk_hash(uint64_t addr);

int qor_mblk_table_init(struct qor_log *log);
void qor_mblk_table_destroy(struct qor_log *log);

// Finds and/or creates the block at `addr`; on success `*out` (may be null)
// holds it with one block reference for the caller. `kind` is the caller's
// tag and is not interpreted.
int qor_mblk_lookup(struct qor_mblk **out, struct qor_log *log, uint32_t kind, uint64_t addr,
                    int mode);
// Creates a block at the first free address at or after `*cursor` in
// [lo, hi), wrapping; each address is tried once (-EEXIST when all are
// taken). `*cursor` is left just behind the address tried last.
int qor_mblk_alloc_in_range(struct qor_log *log, uint32_t kind, struct qor_mblk **out,
                            uint64_t lo, uint64_t hi, uint64_t *cursor);
// Zero-fills the cached block at `addr` and marks it dirty (-ENOENT when absent).
int qor_mblk_zero(struct qor_log *log, uint32_t kind, uint64_t addr);

static inline void qor_mblk_get(struct qor_mblk *b) {
  __atomic_add_fetch(&b->refs, 1, __ATOMIC_RELAXED);
}
static inline void qor_mblk_put(struct qor_log *log, struct qor_mblk *b) {
  (void)log;
  __atomic_sub_fetch(&b->refs, 1, __ATOMIC_RELEASE);
}
static inline void *qor_mblk_get_data(struct qor_mblk *b) {
  __atomic_add_fetch(&b->data_refs, 1, __ATOMIC_RELAXED);
  return b->data;
}
// Drops a data reference; clears the caller's pointer variable when given.
static inline void qor_mblk_put_data(struct qor_log *log, struct qor_mblk *b, void **pointer) {
  (void)log;
  __atomic_sub_fetch(&b->data_refs, 1, __ATOMIC_RELEASE);
  if (pointer) *pointer = nullptr;
}
// Data page without a reference; logs when the block is unreferenced.
void *qor_mblk_data_checked(struct qor_mblk *b, const char *caller, int line);
static inline void *qor_mblk_data(struct qor_mblk *b) { return b->data; }
static inline uint64_t qor_mblk_addr(const struct qor_mblk *b) { return b->addr; }
static inline uint32_t qor_mblk_refs(const struct qor_mblk *b) {
  return __atomic_load_n(&b->refs, __ATOMIC_RELAXED);
}
static inline void qor_mblk_mark_dirty(struct qor_mblk *b) {
  __atomic_fetch_or(&b->flags, QOR_MBLK_DIRTY, __ATOMIC_RELAXED);
}
static inline void qor_mblk_set_leaf(struct qor_mblk *b, int on) {
  if (on)
    __atomic_fetch_or(&b->flags, QOR_MBLK_LEAF, __ATOMIC_RELAXED);
  else
    __atomic_fetch_and(&b->flags, ~QOR_MBLK_LEAF, __ATOMIC_RELAXED);
}
static inline uint32_t qor_mblk_flags(const struct qor_mblk *b) {
  return __atomic_load_n(&b->flags, __ATOMIC_RELAXED);
}
// Called by the range tree when it passes a node; does nothing.
static inline void qor_mblk_touch(struct qor_mblk *b) { (void)b; }

uint64_t qor_mblk_count(struct qor_log *log);
// Takes an unreferenced block out and releases it (0), -EBUSY when referenced.
int qor_mblk_evict(struct qor_log *log, struct qor_mblk *b);
// The same by address; -ENOENT when absent.
int qor_mblk_evict_addr(struct qor_log *log, uint64_t addr);
// Releases every block, whatever its references.
void qor_mblk_free_all(struct qor_log *log);
int qor_mblk_is_cached(struct qor_log *log, uint64_t addr);
// Renames a block (-EEXIST when `new_addr` is cached).
int qor_mblk_move(struct qor_log *log, struct qor_mblk *b, uint64_t new_addr);

// Walks every block in creation order without the lock. Each block gets a
// block reference that the callback owns. 0 continues, 1 stops with 0, any
// other result stops and is returned.
typedef int (*qor_mblk_iter_fn)(struct qor_log *log, struct qor_mblk *b, void *ctx);
int qor_mblk_for_each(struct qor_log *log, qor_mblk_iter_fn callback, void *ctx);
// `*out` = the block whose data page is `page` (no reference), or null.
int qor_mblk_find_by_data(struct qor_log *log, const void *page, struct qor_mblk **out);

// Writes one block into the data log as a 0x8A entry through the log's
// channel; consumes one block reference (usable as a qor_mblk_for_each
// callback). The reference is held until the write completes, so the page
// stays while the pipeline reads it; qor_log_wait_block_writes waits for
// the completions and answers the first failure.
int qor_mblk_write(struct qor_log *log, struct qor_mblk *b, void *ctx);

// Preallocates structures and pages for last - first + 1 blocks when the
// log's device is in preallocation mode; otherwise does nothing.
int qor_mblk_prealloc(struct qor_log *log, uint32_t kind, uint64_t first, uint64_t last,
                      uint64_t base, uint64_t hint);
