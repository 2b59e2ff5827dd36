// The atomic I/O contexts of a data log: a pool of 128, made with a log
// whose format offers atomic writes and freed with it, one context owned
// by each atomic write from its start to its end. The pool bounds the
// atomic writes of a log in flight: a caller that finds every context
// taken waits until one comes back; it is never refused.
//
// Contract:
// - qor_atomic_ioctx_pool_create(log): 0 with the pool made and kept in
//   the log (log->atomic_pool), -ENOMEM with nothing kept. A second call
//   while a pool exists answers 0 and changes nothing.
// - The pool also keeps the log's atomic copy buffers (qor_atomic_copybuf.h),
//   made as writes need them and freed with the pool.
// - qor_atomic_ioctx_pool_destroy(log): frees the pool and its contexts;
//   nothing may own one then (the log's users are gone). Without a pool it
//   does nothing.
// - qor_atomic_ioctx_get(log): a context (done, status, released cleared,
//   count 0, the log set, the start stamped), waiting while all 128 are
//   taken; none only when the log has no pool.
// - qor_atomic_ioctx_put(log, ctx): gives it back and wakes the waiters
//   (one of them takes it).
// - qor_atomic_ioctx_complete(ctx, status) sets `status` and the done bit
//   under the context's lock and wakes its owner; qor_atomic_ioctx_wait
//   sleeps until the done bit is set and answers the status.
// - qor_atomic_ioctx_in_use / qor_atomic_ioctx_peak: contexts taken now,
//   and the most ever taken at once since the pool was made.
#pragma once

#include <cstdint>

#include "kernel/log/atomic/qor_atomic_copybuf.h"
#include "kernel/port/shim/kqor_sync.h"

struct qor_log;

#define QOR_ATOMIC_IOCTX_COUNT 128u
// Room for 32 vectors of the internal form (24 bytes each).
#define QOR_ATOMIC_IOCTX_VEC_BYTES 768u

struct qor_atomic_ioctx {
  uint64_t start_us;
  struct qor_atomic_ioctx *next;  // in the pool's free list
  alignas(8) uint8_t vectors[QOR_ATOMIC_IOCTX_VEC_BYTES];
  uint32_t done;   // bit 0: the chain completed
  uint32_t count;  // vectors in `vectors`
  struct qor_log *log;
  norwyn_condvar cv;     // "qor_atomic_req"
  norwyn_spinlock lock;  // "qor_atomic_req"
  uint64_t released;     // bytes whose reservation the completion hands back
  int32_t status;
  void *owner;  // the atomic write's own state while it runs
};

struct qor_atomic_ioctx_pool {
  struct qor_atomic_ioctx *contexts;  // QOR_ATOMIC_IOCTX_COUNT of them
  struct qor_atomic_ioctx *free;
  uint32_t available;
  uint32_t peak;  // most taken at once
  norwyn_condvar available_cv;  // "qor_atomic_ioctx_available_cv"
  norwyn_spinlock available_lk; // "qor_atomic_ioctx_available_lk"
  struct qor_atomic_copybuf_cache copybufs;  // the writes' copy buffers
};

int qor_atomic_ioctx_pool_create(struct qor_log *log);
void qor_atomic_ioctx_pool_destroy(struct qor_log *log);
struct qor_atomic_ioctx *qor_atomic_ioctx_get(struct qor_log *log);
void qor_atomic_ioctx_put(struct qor_log *log, struct qor_atomic_ioctx *ctx);
void qor_atomic_ioctx_complete(struct qor_atomic_ioctx *ctx, int32_t status);
int32_t qor_atomic_ioctx_wait(struct qor_atomic_ioctx *ctx);
uint32_t qor_atomic_ioctx_in_use(struct qor_log *log);
uint32_t qor_atomic_ioctx_peak(struct qor_log *log);
