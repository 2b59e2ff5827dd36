// The copy buffers of a log's atomic writes: the buffer an atomic write
// copies its caller's data (and its trim notes) into, with the
// scatter-gather list that maps it, kept in a small per-log free list for
// the next write instead of being made and freed on every call.
//
// Contract:
// - qor_atomic_copybuf_get(cache, pdev, node, bytes, &out): 0 with a
//   buffer whose data holds at least `bytes` and whose list is empty and
//   has room for every page of the data; -ENOMEM or the list's error with
//   nothing taken. A payload of at most QOR_ATOMIC_COPYBUF_BYTES (the
//   longest write vector) takes a kept buffer when one is free, else a new
//   one of that size; a larger payload gets a buffer of its own size.
// - qor_atomic_copybuf_put(cache, buf): the list is reset (the caller has
//   unmapped it from DMA); a buffer of the kept size goes back to the free
//   list while it holds fewer than qor_atomic_copybuf_keep buffers, any
//   other is freed. Memory kept per log is therefore bounded by
//   qor_atomic_copybuf_keep x QOR_ATOMIC_COPYBUF_BYTES, whatever the load.
// - qor_atomic_copybuf_cache_destroy frees every kept buffer; no buffer
//   may be out then. Get and put take the cache's spin lock only around
//   the list; allocation and freeing happen outside it (they may sleep).
// - qor_atomic_copybuf_keep is a writable static, 0 as shipped: nothing is
//   kept and every write allocates its buffer and list and frees them
//   (reuse did not pay in the atomic-write benchmark); a value above 0
//   turns the free list on, bounded by it.
#pragma once

#include <cstdint>

#include "kernel/port/shim/kqor_pci.h"
#include "kernel/port/shim/kqor_sync.h"

struct kqor_sgl;

#define QOR_ATOMIC_COPYBUF_BYTES 0x20000u  // the longest write vector

extern uint32_t qor_atomic_copybuf_keep;

struct qor_atomic_copybuf {
  struct qor_atomic_copybuf *next;  // in the free list
  uint8_t *data;
  uint64_t capacity;  // bytes of data
  struct kqor_sgl *sgl;
};

struct qor_atomic_copybuf_cache {
  norwyn_spinlock lock;  // "qor_atomic_copybuf"
  struct qor_atomic_copybuf *free;
  uint32_t kept;
  uint64_t reused;  // gets served from the free list
  uint64_t made;    // buffers allocated
};

void qor_atomic_copybuf_cache_init(struct qor_atomic_copybuf_cache *cache);
void qor_atomic_copybuf_cache_destroy(struct qor_atomic_copybuf_cache *cache);
int qor_atomic_copybuf_get(struct qor_atomic_copybuf_cache *cache, kqor_pci_dev *pdev, int node,
                           uint64_t bytes, struct qor_atomic_copybuf **out);
void qor_atomic_copybuf_put(struct qor_atomic_copybuf_cache *cache, struct qor_atomic_copybuf *buf);
