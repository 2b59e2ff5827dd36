// The atomic I/O context pool of a data log; see qor_atomic_ioctx.h.
#include "kernel/log/atomic/qor_atomic_ioctx.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/qor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_time.h"

// Hands out a fixed set of preallocated contexts and makes callers sleep when none is left.
// Between get and put a context carries one completion: the finishing side stores a status and
// sets a bit, and the owner waits for that bit. The pool's lock guards the free list, the count
// and the peak, while each context's own lock guards its done bit and status. Locks and condition
// variables are set up once here and reused by every later owner.
int qor_atomic_ioctx_pool_create(struct qor_log *log) {
  if (log->atomic_pool) return 0;
  auto *pool = (struct qor_atomic_ioctx_pool *)kqor_malloc(sizeof(struct qor_atomic_ioctx_pool));
  if (!pool) return -ENOMEM;
  memset(pool, 0, sizeof *pool);
  const size_t bytes = sizeof(struct qor_atomic_ioctx) * QOR_ATOMIC_IOCTX_COUNT;
  pool->contexts = (struct qor_atomic_ioctx *)kqor_malloc(bytes);
  if (!pool->contexts) {
    kqor_free(pool, sizeof *pool);
    return -ENOMEM;
  }
  memset(pool->contexts, 0, bytes);
  // Linked in order, so the first get takes context 0.
  for (uint32_t i = QOR_ATOMIC_IOCTX_COUNT; i-- > 0;) {
    struct qor_atomic_ioctx *c = &pool->contexts[i];
    norwyn_init_spin(&c->lock, "qor_atomic_req");
    norwyn_condvar_init(&c->cv, "qor_atomic_req");
    c->next = pool->free;
    pool->free = c;
    pool->available++;
  }
  norwyn_condvar_init(&pool->available_cv, "qor_atomic_ioctx_available_cv");
  norwyn_init_spin(&pool->available_lk, "qor_atomic_ioctx_available_lk");
  qor_atomic_copybuf_cache_init(&pool->copybufs);
  // Published last, so no failure above leaves a partly built pool in the log.
  log->atomic_pool = pool;
  return 0;
}

void qor_atomic_ioctx_pool_destroy(struct qor_log *log) {
  struct qor_atomic_ioctx_pool *pool = log->atomic_pool;
  if (!pool) return;
  // Detached first: a later get answers null and a later put does nothing.
  log->atomic_pool = nullptr;
  for (uint32_t i = 0; i < QOR_ATOMIC_IOCTX_COUNT; i++) {
    norwyn_condvar_destroy(&pool->contexts[i].cv);
    norwyn_destroy_spin(&pool->contexts[i].lock);
  }
  norwyn_condvar_destroy(&pool->available_cv);
  norwyn_destroy_spin(&pool->available_lk);
  // The cache is embedded in the pool, so it has to go before the pool's memory.
  qor_atomic_copybuf_cache_destroy(&pool->copybufs);
  kqor_free(pool->contexts, sizeof(struct qor_atomic_ioctx) * QOR_ATOMIC_IOCTX_COUNT);
  kqor_free(pool, sizeof *pool);
}

struct qor_atomic_ioctx *qor_atomic_ioctx_get(struct qor_log *log) {
  struct qor_atomic_ioctx_pool *pool = log->atomic_pool;
  if (!pool) return nullptr;
  norwyn_spin_lock(&pool->available_lk);
  while (pool->available == 0) norwyn_condvar_wait(&pool->available_cv, &pool->available_lk);
  // Not null here: the list and the count change together under the lock, and the count is above
  // 0.
  struct qor_atomic_ioctx *c = pool->free;
  pool->free = c->next;
  pool->available--;
  // Counted after the decrement: 125 left means 3 taken, which raises a peak of 2 to 3.
  const uint32_t taken = QOR_ATOMIC_IOCTX_COUNT - pool->available;
  if (taken > pool->peak) pool->peak = taken;
  norwyn_spin_unlock(&pool->available_lk);
  c->next = nullptr;
  // A done bit left by the previous owner would make the next wait return at once with the old
  // status. The vectors keep their old bytes; count 0 marks them as unused.
  c->done = 0;
  c->status = 0;
  c->released = 0;
  c->count = 0;
  c->owner = nullptr;
  c->log = log;
  c->start_us = norwyn_getmicrotime();
  return c;
}

void qor_atomic_ioctx_put(struct qor_log *log, struct qor_atomic_ioctx *c) {
  struct qor_atomic_ioctx_pool *pool = log->atomic_pool;
  if (!pool || !c) return;
  norwyn_spin_lock(&pool->available_lk);
  // Pushed at the head, so the context returned last is the next one taken.
  c->next = pool->free;
  pool->free = c;
  pool->available++;
  // Every waiter re-checks the count; one of them takes this context.
  norwyn_condvar_broadcast(&pool->available_cv);
  norwyn_spin_unlock(&pool->available_lk);
}

void qor_atomic_ioctx_complete(struct qor_atomic_ioctx *c, int32_t status) {
  norwyn_spin_lock_irqsave(&c->lock);
  // Status and bit change under one lock, so a waiter that sees the bit also sees its status.
  c->status = status;
  c->done |= 1u;
  // Sent with the lock held: the owner cannot leave its wait and give the context back before the
  // unlock.
  norwyn_condvar_broadcast(&c->cv);
  norwyn_spin_unlock_irqrestore(&c->lock);
}

// A completion that arrives first is not lost, because the bit is tested before sleeping. The
// status is copied under the lock, ahead of any reuse of the context.
int32_t qor_atomic_ioctx_wait(struct qor_atomic_ioctx *c) {
  norwyn_spin_lock_irqsave(&c->lock);
  while (!(c->done & 1u)) norwyn_condvar_wait(&c->cv, &c->lock);
  const int32_t status = c->status;
  norwyn_spin_unlock_irqrestore(&c->lock);
  return status;
}

// A snapshot that may be out of date once the lock is dropped.
uint32_t qor_atomic_ioctx_in_use(struct qor_log *log) {
  struct qor_atomic_ioctx_pool *pool = log->atomic_pool;
  if (!pool) return 0;
  norwyn_spin_lock(&pool->available_lk);
  const uint32_t n = QOR_ATOMIC_IOCTX_COUNT - pool->available;
  norwyn_spin_unlock(&pool->available_lk);
  return n;
}

// The peak only grows; giving contexts back does not lower it.
uint32_t qor_atomic_ioctx_peak(struct qor_log *log) {
  struct qor_atomic_ioctx_pool *pool = log->atomic_pool;
  if (!pool) return 0;
  norwyn_spin_lock(&pool->available_lk);
  const uint32_t n = pool->peak;
  norwyn_spin_unlock(&pool->available_lk);
  return n;
}
