// Page pool of one data log.
#include "kernel/log/qor_fpa.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/qor_log.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"

// A pooled page is linked through its own first three words.
struct qor_fpa_page {
  struct qor_fpa_page *next;
  struct qor_fpa_page *prev;
  // Holds the page's own address; fpa_pop clears it together with the links.
  void *self;
};

// A pool without a log works in normal mode and has no memory counter to update.
static inline bool fpa_prealloc(const struct qor_fpa *pool) { return pool->log && pool->log->prealloc; }
static inline qor_memstat *fpa_memstat(const struct qor_fpa *pool) {
  return pool->log ? pool->log->memstat : nullptr;
}

static void *fpa_system_page(int may_wait) {
  uint64_t pg = kqor_alloc_0_page(may_wait ? 2 : KQOR_ALLOC_NOWAIT);
  return pg ? kqor_page_address(pg) : nullptr;
}

static void fpa_push(struct qor_fpa *pool, void *page) {
  qor_fpa_page *p = (qor_fpa_page *)page;
  p->next = pool->head;
  p->prev = nullptr;
  p->self = page;
  if (pool->head) pool->head->prev = p;
  pool->head = p;
  pool->count++;
}

// The caller holds the pool lock. Clearing the whole page also wipes the three link words, so
// nothing of the pool or of an earlier use leaves with it. Null when the pool is empty.
static void *fpa_pop(struct qor_fpa *pool) {
  qor_fpa_page *p = pool->head;
  if (!p) return nullptr;
  pool->head = p->next;
  if (pool->head) pool->head->prev = nullptr;
  pool->count--;
  memset(p, 0, KQOR_PAGE_SIZE);
  return p;
}

void qor_fpa_init(struct qor_fpa *pool, void *device, struct qor_log *log) {
  memset(pool, 0, sizeof(*pool));
  pool->device = device;
  pool->log = log;
  norwyn_init_spin(&pool->lock, "qor_fpa");
  pool->initialised = 1;
}

int qor_fpa_get_page(void **out, struct qor_fpa *pool, int may_wait) {
  *out = nullptr;
  const bool pre = fpa_prealloc(pool);
  if (pre) {
    norwyn_spin_lock(&pool->lock);
    void *p = fpa_pop(pool);
    // The flag is tested and set under the lock, so one caller alone reports the empty pool; the
    // printing waits until the lock is dropped.
    bool report = !p && !pool->footprint_reported;
    if (report) pool->footprint_reported = 1;
    norwyn_spin_unlock(&pool->lock);
    if (p) {
      *out = p;
      return 0;
    }
    if (report)
      kqor_print(KQOR_INFO_PREFIX "%s: preallocated memory footprint exceeded\n",
                 kqor_dev_name(pool->log ? pool->log->bus_name : nullptr));
  }
  void *page = fpa_system_page(may_wait);
  // Counts just the pages this call takes from the system. A spare that is handed out adds
  // nothing, since it was counted when it entered.
  uint64_t bytes = page ? KQOR_PAGE_SIZE : 0;
  if (!pre && page) {
    // Top the pool up to its spare count before handing a page out.
    norwyn_spin_lock(&pool->lock);
    // With 510 spares, the first page makes 511, a second makes 512, and a third is handed out:
    // three pages are added to the counter. With 512 spares already there, the first page goes
    // straight to the caller.
    if (pool->count < QOR_FPA_MAX_SPARE) {
      while (page && pool->count < QOR_FPA_MAX_SPARE) {
        fpa_push(pool, page);
        // The spinlock is held here, so this allocation must not wait. When it fails the loop ends
        // and the caller gets a page just pushed.
        page = fpa_system_page(0);
        if (page) bytes += KQOR_PAGE_SIZE;
      }
    }
    if (!page) page = fpa_pop(pool);
    norwyn_spin_unlock(&pool->lock);
  } else if (!page) {
    // The system had no page, so the spares are the last resort. In preallocation mode another
    // thread may have put a page back since the first try.
    norwyn_spin_lock(&pool->lock);
    page = fpa_pop(pool);
    norwyn_spin_unlock(&pool->lock);
  }
  qor_memstat_add(fpa_memstat(pool), bytes);
  if (!page) return -ENOMEM;
  *out = page;
  return 0;
}

// Preallocation mode keeps a returned page whatever the count, because the pool is its reserve;
// normal mode gives pages beyond the spare limit back to the system and uncounts them.
int qor_fpa_put_page(struct qor_fpa *pool, void *page) {
  norwyn_spin_lock(&pool->lock);
  if (fpa_prealloc(pool) || pool->count < QOR_FPA_MAX_SPARE) {
    fpa_push(pool, page);
    norwyn_spin_unlock(&pool->lock);
    return 0;
  }
  norwyn_spin_unlock(&pool->lock);
  kqor_free_page(kqor_page_from_virt(page));
  qor_memstat_sub(fpa_memstat(pool), KQOR_PAGE_SIZE);
  return 0;
}

// All or nothing: the pages are chained privately, without the lock, and freed again if one is
// missing. `tail` is the first page taken, which lets the whole chain be spliced in front of the
// pool in one step.
int qor_fpa_prealloc(struct qor_fpa *pool, uint64_t n, int may_wait) {
  qor_fpa_page *list = nullptr, *tail = nullptr;
  for (uint64_t i = 0; i < n; i++) {
    void *page = fpa_system_page(may_wait);
    if (!page) {
      while (list) {
        qor_fpa_page *next = list->next;
        kqor_free_page(kqor_page_from_virt(list));
        list = next;
      }
      return -ENOMEM;
    }
    qor_fpa_page *p = (qor_fpa_page *)page;
    p->next = list;
    p->prev = nullptr;
    p->self = page;
    if (list) list->prev = p;
    else tail = p;
    list = p;
  }
  if (!list) return 0;
  norwyn_spin_lock(&pool->lock);
  tail->next = pool->head;
  if (pool->head) pool->head->prev = tail;
  pool->head = list;
  pool->count += n;
  norwyn_spin_unlock(&pool->lock);
  qor_memstat_add(fpa_memstat(pool), n * KQOR_PAGE_SIZE);
  return 0;
}

// Takes no lock, so no other thread may still use the pool, and pages still handed out are not
// freed here. A second call does nothing.
void qor_fpa_destroy(struct qor_fpa *pool) {
  if (!pool->initialised) return;
  uint64_t freed = 0;
  while (pool->head) {
    qor_fpa_page *p = pool->head;
    pool->head = p->next;
    kqor_free_page(kqor_page_from_virt(p));
    freed++;
  }
  pool->count = 0;
  qor_memstat_sub(fpa_memstat(pool), freed * KQOR_PAGE_SIZE);
  norwyn_destroy_spin(&pool->lock);
  pool->initialised = 0;
}

uint64_t qor_fpa_free_bytes(const struct qor_fpa *pool) { return pool->count * KQOR_PAGE_SIZE; }
