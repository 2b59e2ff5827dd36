// Metadata block cache of a data log, and the module-wide structure cache.
#include "kernel/log/qor_mblk.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/qor_log.h"
#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_slab.h"
#include "kernel/port/shim/vmalloc_esx.h"

// ---- module level ----

// A preallocated structure on the free list is linked through its first word.
struct mblk_free_entry {
  // Overlays the start of a qor_mblk, so that structure's first word is lost while it sits on the
  // list.
  struct mblk_free_entry *next;
};

// Shared by the tables of all logs, as is the free list below, whose head and count change
// together under g_mem_cache_lock.
static kqor_cache g_mblk_cache;
static norwyn_spinlock g_mem_cache_lock; // "mem-cache-lock"
static mblk_free_entry *g_free_list;
static uint32_t g_free_count;

int qor_mblk_cache_init(void) {
  norwyn_init_spin(&g_mem_cache_lock, "mem-cache-lock");
  g_free_count = 0;
  g_free_list = nullptr;
  return __kqor_create_cache(&g_mblk_cache, "mblk", sizeof(struct qor_mblk), 8);
}

// Empties the free list without the lock and then destroys the cache, so every log's table must be
// gone before this runs.
int qor_mblk_cache_destroy(void) {
  while (g_free_list) {
    mblk_free_entry *e = g_free_list;
    g_free_list = e->next;
    kqor_cache_free(&g_mblk_cache, e);
  }
  g_free_count = 0;
  norwyn_destroy_spin(&g_mem_cache_lock);
  kqor_cache_destroy(&g_mblk_cache);
  return 0;
}

uint32_t qor_mblk_cache_free_count(void) { return g_free_count; }

static void mblk_free_list_push(struct qor_mblk *b) {
  norwyn_spin_lock(&g_mem_cache_lock);
  mblk_free_entry *e = (mblk_free_entry *)b;
  e->next = g_free_list;
  g_free_list = e;
  g_free_count++;
  norwyn_spin_unlock(&g_mem_cache_lock);
}

static struct qor_mblk *mblk_free_list_pop(void) {
  norwyn_spin_lock(&g_mem_cache_lock);
  mblk_free_entry *e = g_free_count ? g_free_list : nullptr;
  if (e) {
    g_free_list = e->next;
    g_free_count--;
  }
  norwyn_spin_unlock(&g_mem_cache_lock);
  return (struct qor_mblk *)e;
}

// ---- hashing ----

uint32_t qor_fnv1a32(const void *buffer, uint64_t length) {
  // FNV-1a: each byte is xored in before the multiplication, which wraps at 32 bits. An empty
  // buffer gives the start value.
  const uint8_t *p = (const uint8_t *)buffer;
  uint32_t h = 0x811c9dc5u;
  for (uint64_t i = 0; i < length; i++) {
    h ^= p[i];
    h *= 0x01000193u;
  }
  return h;
}

uint32_t qor_mblk_hash(uint64_t addr) {
  uint32_t h = 0x811c9dc5u;
  // Feeds the address in byte by byte, lowest first, so the bucket does not depend on the host's
  // byte order. The mask below needs a bucket count that is a power of two.
  for (int i = 0; i < 8; i++) {
    h ^= (uint8_t)(addr >> (8 * i));
    h *= 0x01000193u;
  }
  return h & (QOR_MBLK_HASH_BUCKETS - 1);
}

// ---- per-log table ----

static inline qor_mblk_table *tab(struct qor_log *log) { return &log->mblk; }

// References seen by an evictor: the acquire pairs with the release of the
// last qor_mblk_put, so the user's last accesses happen before the release.
static inline uint32_t mblk_refs_acquire(const struct qor_mblk *b) {
  return __atomic_load_n(&b->refs, __ATOMIC_ACQUIRE);
}

int qor_mblk_table_init(struct qor_log *log) {
  qor_mblk_table *t = tab(log);
  t->count = 0;
  qor_fpa_init(&t->fpa, nullptr, log);
  norwyn_init_spin(&t->lock, "mblk");
  t->head = t->tail = nullptr;
  t->prealloc_count = 0;
  uint32_t ss = log->sector_size ? log->sector_size : 512;
  // Rounded up to whole sectors: 4096 bytes over 512-byte sectors give 4607 / 512 = 8.
  t->sectors_per_block = (QOR_MBLK_BYTES + ss - 1) / ss;
  t->may_wait = 1;
  size_t bytes = sizeof(struct qor_mblk *) * QOR_MBLK_HASH_BUCKETS;
  t->buckets = (struct qor_mblk **)kqor_vmalloc(bytes);
  if (!t->buckets) {
    qor_fpa_destroy(&t->fpa);
    norwyn_destroy_spin(&t->lock);
    return -ENOMEM;
  }
  memset(t->buckets, 0, bytes);
  return 0;
}

// The caller holds the table lock, since the chain may change under it otherwise.
static struct qor_mblk *mblk_find(qor_mblk_table *t, uint64_t addr) {
  for (struct qor_mblk *b = t->buckets[qor_mblk_hash(addr)]; b; b = b->hash_next)
    if (b->addr == addr) return b;
  return nullptr;
}

static void mblk_hash_insert(qor_mblk_table *t, struct qor_mblk *b) {
  struct qor_mblk **head = &t->buckets[qor_mblk_hash(b->addr)];
  b->hash_next = *head;
  // hash_pprev points at whichever pointer leads to this block, the bucket head or the previous
  // block's hash_next, so removal needs neither the table nor a walk of the chain.
  b->hash_pprev = head;
  if (*head) (*head)->hash_pprev = &b->hash_next;
  *head = b;
}

static void mblk_hash_remove(struct qor_mblk *b) {
  *b->hash_pprev = b->hash_next;
  if (b->hash_next) b->hash_next->hash_pprev = b->hash_pprev;
  // Fixed marks instead of null, so the links of a removed block don't look like the end of a
  // chain.
  b->hash_next = (struct qor_mblk *)(uintptr_t)QOR_MBLK_UNLINKED_NEXT;
  b->hash_pprev = (struct qor_mblk **)(uintptr_t)QOR_MBLK_UNLINKED_PREV;
}

static void mblk_list_append(qor_mblk_table *t, struct qor_mblk *b) {
  b->list_next = nullptr;
  b->list_prev = t->tail;
  if (t->tail) t->tail->list_next = b;
  else t->head = b;
  t->tail = b;
}

static void mblk_list_remove(qor_mblk_table *t, struct qor_mblk *b) {
  if (b->list_prev) b->list_prev->list_next = b->list_next;
  else t->head = b->list_next;
  if (b->list_next) b->list_next->list_prev = b->list_prev;
  else t->tail = b->list_prev;
  b->list_next = b->list_prev = b;
}

// A structure back to the free list (preallocation mode) or the slab cache.
static void mblk_put_struct(struct qor_log *log, struct qor_mblk *b) {
  // A structure on the free list stays in the memory counter; one given back to the slab cache is
  // subtracted.
  if (log->prealloc) {
    mblk_free_list_push(b);
  } else {
    kqor_cache_free(&g_mblk_cache, b);
    qor_memstat_sub(log->memstat, sizeof(struct qor_mblk));
  }
}

// Takes a block out of the list and its bucket and gives its memory back.
static void mblk_release(struct qor_log *log, struct qor_mblk *b) {
  // Both unlinkings must come before the structure is given back, since the free list overwrites
  // its first word. References and t->count are left to the callers, which hold the table lock
  // unless the whole table is being destroyed.
  mblk_list_remove(tab(log), b);
  mblk_hash_remove(b);
  if (b->data) qor_fpa_put_page(&tab(log)->fpa, b->data);
  b->data = nullptr;
  mblk_put_struct(log, b);
}

void qor_mblk_table_destroy(struct qor_log *log) {
  qor_mblk_table *t = tab(log);
  if (t->buckets) {
    while (t->head) mblk_release(log, t->head);
    kqor_vfree(t->buckets, sizeof(struct qor_mblk *) * QOR_MBLK_HASH_BUCKETS);
    t->buckets = nullptr;
  }
  // The pool can be destroyed only now, because releasing the blocks above put their pages back
  // into it.
  norwyn_destroy_spin(&t->lock);
  qor_fpa_destroy(&t->fpa);
  // The released blocks have returned their structures to the shared free list by now, so as many
  // as this log preallocated are taken off again. They may be other structures than the ones it
  // added; all are alike.
  uint64_t n = t->prealloc_count < g_free_count ? t->prealloc_count : g_free_count;
  for (uint64_t i = 0; i < n; i++) {
    struct qor_mblk *b = mblk_free_list_pop();
    if (!b) break;
    kqor_cache_free(&g_mblk_cache, b);
  }
  qor_memstat_sub(log->memstat, t->prealloc_count * sizeof(struct qor_mblk));
  t->prealloc_count = 0;
  t->count = 0;
}

static inline void mblk_hand_out(struct qor_mblk **out, struct qor_mblk *b) {
  if (!out) return;
  __builtin_prefetch(b->data);
  // The reference is taken under the table lock, the same lock under which eviction checks the
  // count, so the block cannot be released between being found and being held. Without `out` no
  // reference is taken and the block just stays cached.
  qor_mblk_get(b);
  *out = b;
}

// QOR_MBLK_FIND answers -ENOENT for an address that is not cached, QOR_MBLK_CREATE answers -EEXIST
// for one that is, and another mode finds or creates. On success the caller owns one reference and
// returns it with qor_mblk_put.
int qor_mblk_lookup(struct qor_mblk **out, struct qor_log *log, uint32_t kind, uint64_t addr,
                    int mode) {
  (void)kind;
  qor_mblk_table *t = tab(log);
  if (out) *out = nullptr;
  norwyn_spin_lock(&t->lock);
  struct qor_mblk *b = mblk_find(t, addr);
  if (b) {
    if (mode == QOR_MBLK_CREATE) {
      norwyn_spin_unlock(&t->lock);
      return -EEXIST;
    }
    mblk_hand_out(out, b);
    norwyn_spin_unlock(&t->lock);
    return 0;
  }
  if (mode == QOR_MBLK_FIND) {
    norwyn_spin_unlock(&t->lock);
    return -ENOENT;
  }
  // Zero means no limit. A negative setting turns into a huge unsigned number and so never takes
  // effect either.
  uint64_t limit = (uint64_t)(int64_t)max_md_blocks_per_device;
  if (limit && t->count >= limit) {
    norwyn_spin_unlock(&t->lock);
    // Called after the unlock, because failing the log runs the owner's hook and wakes other
    // threads.
    qor_log_fail(log, 3, 0, 0);
    return -ENOMEM;
  }
  norwyn_spin_unlock(&t->lock);

  // Memory is taken with the lock dropped.
  struct qor_mblk *nb = log->prealloc ? mblk_free_list_pop() : nullptr;
  if (!nb) {
    nb = (struct qor_mblk *)kqor_cache_alloc(&g_mblk_cache, t->may_wait);
    if (nb) qor_memstat_add(log->memstat, sizeof(struct qor_mblk));
  }
  if (!nb) {
    kqor_print(KQOR_ERR_PREFIX "%s: unable to allocate metadata block structure\n",
               kqor_dev_name(log->bus_name));
    qor_log_fail(log, 3, 0, 0);
    return -ENOMEM;
  }
  // A structure from the free list still holds its list link and old contents.
  memset(nb, 0, sizeof(*nb));
  int r = qor_fpa_get_page(&nb->data, &t->fpa, t->may_wait);
  if (r) {
    kqor_print(KQOR_ERR_PREFIX "%s: unable to allocate metadata page (%d)\n",
               kqor_dev_name(log->bus_name), r);
    mblk_put_struct(log, nb);
    if (r == -ENOMEM) qor_log_fail(log, 3, 0, 0);
    return r;
  }
  norwyn_spin_lock(&t->lock);
  // The address must be looked up again, since another thread may have inserted it while the lock
  // was dropped; a second insert would leave two blocks for one address.
  b = mblk_find(t, addr);
  if (b) {
    // Another thread created the address meanwhile: use its block.
    if (mode != QOR_MBLK_CREATE) mblk_hand_out(out, b);
    norwyn_spin_unlock(&t->lock);
    qor_fpa_put_page(&t->fpa, nb->data);
    mblk_put_struct(log, nb);
    return mode == QOR_MBLK_CREATE ? -EEXIST : 0;
  }
  t->count++;
  // The address must be set before the hash insert, which picks the bucket from it.
  nb->addr = addr;
  mblk_hash_insert(t, nb);
  mblk_list_append(t, nb);
  mblk_hand_out(out, nb);
  norwyn_spin_unlock(&t->lock);
  return 0;
}

// Tries each address of [lo, hi) at most once, starting at the cursor and wrapping. With lo 100,
// hi 104 and the cursor at 102 it tries 102, 103, 100, 101 and then answers -EEXIST. Any other
// result ends the search at once, and the cursor is left on the address after the last one tried.
int qor_mblk_alloc_in_range(struct qor_log *log, uint32_t kind, struct qor_mblk **out,
                            uint64_t lo, uint64_t hi, uint64_t *cursor) {
  if (out) *out = nullptr;
  if (lo >= hi) return -EEXIST;
  // A cursor outside the range, such as one kept from another range, starts over at lo.
  if (*cursor < lo || *cursor >= hi) *cursor = lo;
  const uint64_t start = *cursor;
  int r;
  do {
    uint64_t a = *cursor;
    *cursor = a + 1 < hi ? a + 1 : lo;
    r = qor_mblk_lookup(out, log, kind, a, QOR_MBLK_CREATE);
  } while (r == -EEXIST && *cursor != start);
  return r;
}

// Works on cached blocks alone and answers -ENOENT otherwise. The reference from the lookup keeps
// the block from being evicted while its page is cleared.
int qor_mblk_zero(struct qor_log *log, uint32_t kind, uint64_t addr) {
  struct qor_mblk *b = nullptr;
  int r = qor_mblk_lookup(&b, log, kind, addr, QOR_MBLK_FIND);
  if (r) return r;
  void *page = qor_mblk_get_data(b);
  memset(page, 0, QOR_MBLK_BYTES);
  qor_mblk_mark_dirty(b);
  qor_mblk_put_data(log, b, &page);
  qor_mblk_put(log, b);
  return 0;
}

void *qor_mblk_data_checked(struct qor_mblk *b, const char *caller, int line) {
  // The message is only a diagnosis: the page is returned whether or not the block is referenced.
  if (qor_mblk_refs(b) == 0)
    kqor_print(KQOR_INFO_PREFIX "Get data ref=0 block %16.16llx: %s : %d\n",
               (unsigned long long)b->addr, caller, line);
  return b->data;
}

// Read without the lock, so the number may be out of date once other threads create or evict
// blocks.
uint64_t qor_mblk_count(struct qor_log *log) { return tab(log)->count; }

// `b` must still be in the table when this is called. A referenced block is kept and answered with
// -EBUSY.
int qor_mblk_evict(struct qor_log *log, struct qor_mblk *b) {
  qor_mblk_table *t = tab(log);
  norwyn_spin_lock(&t->lock);
  if (mblk_refs_acquire(b) != 0) {
    norwyn_spin_unlock(&t->lock);
    return -EBUSY;
  }
  t->count--;
  mblk_release(log, b);
  norwyn_spin_unlock(&t->lock);
  return 0;
}

int qor_mblk_evict_addr(struct qor_log *log, uint64_t addr) {
  qor_mblk_table *t = tab(log);
  norwyn_spin_lock(&t->lock);
  // Finding the block and checking its references happen under one hold of the lock, so the caller
  // needs no pointer that could go stale.
  struct qor_mblk *b = mblk_find(t, addr);
  int r = 0;
  if (!b) {
    r = -ENOENT;
  } else if (mblk_refs_acquire(b) != 0) {
    r = -EBUSY;
  } else {
    t->count--;
    mblk_release(log, b);
  }
  norwyn_spin_unlock(&t->lock);
  return r;
}

// References are not checked, so nobody may still hold a block or its page.
void qor_mblk_free_all(struct qor_log *log) {
  qor_mblk_table *t = tab(log);
  norwyn_spin_lock(&t->lock);
  while (t->head) {
    t->count--;
    mblk_release(log, t->head);
  }
  norwyn_spin_unlock(&t->lock);
}

int qor_mblk_is_cached(struct qor_log *log, uint64_t addr) {
  qor_mblk_table *t = tab(log);
  norwyn_spin_lock(&t->lock);
  int r = mblk_find(t, addr) != nullptr;
  norwyn_spin_unlock(&t->lock);
  return r;
}

// Only the hash position changes; the block keeps its place in the list, its page and its
// references. Moving a block to its own address answers -EEXIST, because the search finds the
// block itself.
int qor_mblk_move(struct qor_log *log, struct qor_mblk *b, uint64_t new_addr) {
  qor_mblk_table *t = tab(log);
  norwyn_spin_lock(&t->lock);
  if (mblk_find(t, new_addr)) {
    norwyn_spin_unlock(&t->lock);
    return -EEXIST;
  }
  // Unlinking comes before the new address and inserting after it, since the bucket is derived
  // from the address.
  mblk_hash_remove(b);
  b->addr = new_addr;
  mblk_hash_insert(t, b);
  norwyn_spin_unlock(&t->lock);
  return 0;
}

int qor_mblk_for_each(struct qor_log *log, qor_mblk_iter_fn callback, void *ctx) {
  struct qor_mblk *b = tab(log)->head;
  while (b) {
    // Read before the callback, which may give up its block. The walk takes no lock, so the caller
    // must keep the rest of the list from changing.
    struct qor_mblk *next = b->list_next;
    // This reference passes to the callback, which has to return it, as qor_mblk_write does on all
    // its paths.
    qor_mblk_get(b);
    int r = callback(log, b, ctx);
    // An answer of 1 stops the walk early and counts as success; other nonzero answers are passed
    // on to the caller.
    if (r == 1) return 0;
    if (r) return r;
    b = next;
  }
  return 0;
}

// Walks the whole list and always answers 0, so a miss shows only as a null `out`. The block found
// gets no extra reference.
int qor_mblk_find_by_data(struct qor_log *log, const void *page, struct qor_mblk **out) {
  *out = nullptr;
  if (!page) return 0;
  for (struct qor_mblk *b = tab(log)->head; b; b = b->list_next)
    if (b->data == page) {
      *out = b;
      break;
    }
  return 0;
}

namespace {
struct mblk_write_ref {
  struct qor_log *log;
  struct qor_mblk *b;
};
} // namespace

static void mblk_write_done(void *cookie, int status) {
  (void)status; // counted by the log's block-write record
  mblk_write_ref *w = (mblk_write_ref *)cookie;
  qor_mblk_put(w->log, w->b);
  kqor_free(w, sizeof(*w));
}

// Uses up the caller's reference in every case: mblk_write_done drops it once the record
// completes, and the error paths drop it here. Until then it keeps the page in place for the
// write.
int qor_mblk_write(struct qor_log *log, struct qor_mblk *b, void *ctx) {
  (void)ctx;
  mblk_write_ref *w = (mblk_write_ref *)kqor_malloc_atomic(sizeof(*w));
  if (!w) {
    qor_mblk_put(log, b);
    return -ENOMEM;
  }
  w->log = log;
  w->b = b;
  int r = qor_log_append_block(log, b->addr, b->data, mblk_write_done, w);
  if (r) {
    kqor_free(w, sizeof(*w));
    qor_mblk_put(log, b);
  }
  return r;
}

int qor_mblk_prealloc(struct qor_log *log, uint32_t kind, uint64_t first, uint64_t last,
                      uint64_t base, uint64_t hint) {
  (void)kind;
  (void)base;
  (void)hint;
  if (!log->prealloc) return 0;
  qor_mblk_table *t = tab(log);
  if (last < first) return 0;
  // Both ends count: first 10 and last 13 give four structures and four pages.
  const uint64_t n = last - first + 1;
  mblk_free_entry *list = nullptr;
  // The structures are chained privately first, so a failed allocation touches nothing shared and
  // the slab cache, which may wait, is called without the spinlock.
  for (uint64_t i = 0; i < n; i++) {
    mblk_free_entry *e = (mblk_free_entry *)kqor_cache_alloc(&g_mblk_cache, t->may_wait);
    if (!e) {
      while (list) {
        mblk_free_entry *next = list->next;
        kqor_cache_free(&g_mblk_cache, list);
        list = next;
      }
      return -ENOMEM;
    }
    e->next = list;
    list = e;
  }
  norwyn_spin_lock(&g_mem_cache_lock);
  while (list) {
    mblk_free_entry *next = list->next;
    list->next = g_free_list;
    g_free_list = list;
    g_free_count++;
    list = next;
  }
  norwyn_spin_unlock(&g_mem_cache_lock);
  qor_memstat_add(log->memstat, n * sizeof(struct qor_mblk));
  int r = qor_fpa_prealloc(&t->fpa, n, t->may_wait);
  if (r) {
    uint64_t back = 0;
    // Takes back as many structures as were added, and subtracts just the number really popped,
    // since other logs draw on the same list.
    for (; back < n; back++) {
      struct qor_mblk *b = mblk_free_list_pop();
      if (!b) break;
      kqor_cache_free(&g_mblk_cache, b);
    }
    qor_memstat_sub(log->memstat, back * sizeof(struct qor_mblk));
    return r;
  }
  // Raised only when structures and pages are both in place, because qor_mblk_table_destroy frees
  // and uncounts by this number.
  t->prealloc_count += n;
  return 0;
}
