// The copy buffers of a log's atomic writes; see qor_atomic_copybuf.h.
#include "kernel/log/atomic/qor_atomic_copybuf.h"

#include <cerrno>
#include <cstring>

#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kscatter.h"
#include "kernel/port/shim/vmalloc_esx.h"

// Off: measured on the atomic-write path (bench_atomic_write), keeping
// buffers saved about 0.3 us of a write that takes 140 us or more, below
// the noise of the measurement. Raising it bounds what is kept per log.
uint32_t qor_atomic_copybuf_keep = 0;

namespace {

// Sizes the scatter-gather list: a buffer of 0x20000 bytes gets 32 + 2 = 34 entries.
constexpr uint64_t kPage = 4096;

// Accepts a half-built buffer, as make_buf zeroes the record before filling it.
void free_buf(qor_atomic_copybuf *b) {
  if (b->sgl) kqor_sgl_destroy(b->sgl);
  if (b->data) kqor_vfree(b->data, b->capacity);
  kqor_free(b, sizeof(*b));
}

int make_buf(kqor_pci_dev *pdev, int node, uint64_t capacity, qor_atomic_copybuf **out) {
  *out = nullptr;
  // Also keeps the entry count within 32 bits: at most 1048575 + 2.
  if (capacity > UINT32_MAX) return -EINVAL;
  auto *b = static_cast<qor_atomic_copybuf *>(kqor_malloc(sizeof(qor_atomic_copybuf)));
  if (!b) return -ENOMEM;
  std::memset(b, 0, sizeof(*b));
  // Set before the allocation because free_buf passes it as the size to release.
  b->capacity = capacity;
  b->data = static_cast<uint8_t *>(kqor_vmalloc(capacity));
  if (!b->data) {
    free_buf(b);
    return -ENOMEM;
  }
  // Every page the data touches, plus the two partial ends.
  const int rc = kqor_sgl_alloc_nvec(pdev, node, &b->sgl, uint32_t(capacity / kPage + 2));
  if (rc) {
    // Keeps free_buf from destroying a list that was not made.
    b->sgl = nullptr;
    free_buf(b);
    return rc;
  }
  *out = b;
  return 0;
}

}  // namespace

void qor_atomic_copybuf_cache_init(struct qor_atomic_copybuf_cache *cache) {
  std::memset(cache, 0, sizeof(*cache));
  norwyn_init_spin(&cache->lock, "qor_atomic_copybuf");
}

void qor_atomic_copybuf_cache_destroy(struct qor_atomic_copybuf_cache *cache) {
  qor_atomic_copybuf *b = cache->free;
  cache->free = nullptr;
  cache->kept = 0;
  while (b) {
    qor_atomic_copybuf *next = b->next;
    free_buf(b);
    b = next;
  }
  norwyn_destroy_spin(&cache->lock);
}

int qor_atomic_copybuf_get(struct qor_atomic_copybuf_cache *cache, kqor_pci_dev *pdev, int node,
                           uint64_t bytes, struct qor_atomic_copybuf **out) {
  *out = nullptr;
  if (bytes <= QOR_ATOMIC_COPYBUF_BYTES) {
    norwyn_spin_lock(&cache->lock);
    qor_atomic_copybuf *b = cache->free;
    // Once unlinked the buffer belongs to this caller, so the rest needs no lock.
    if (b) {
      cache->free = b->next;
      cache->kept--;
      cache->reused++;
    }
    norwyn_spin_unlock(&cache->lock);
    if (b) {
      b->next = nullptr;
      *out = b;
      return 0;
    }
  }
  // Small requests are rounded up so that their buffers are interchangeable: 5000 bytes gets
  // 0x20000, while 0x20001 gets exactly that and is never kept.
  const uint64_t capacity = bytes <= QOR_ATOMIC_COPYBUF_BYTES ? QOR_ATOMIC_COPYBUF_BYTES : bytes;
  const int rc = make_buf(pdev, node, capacity, out);
  if (rc == 0) {
    norwyn_spin_lock(&cache->lock);
    cache->made++;
    norwyn_spin_unlock(&cache->lock);
  }
  return rc;
}

void qor_atomic_copybuf_put(struct qor_atomic_copybuf_cache *cache, struct qor_atomic_copybuf *buf) {
  if (!buf) return;
  // Done before the buffer can reach the free list, since get hands out kept buffers without
  // resetting them.
  kqor_sgl_reset(buf->sgl);
  if (buf->capacity == QOR_ATOMIC_COPYBUF_BYTES) {
    norwyn_spin_lock(&cache->lock);
    // The limit may change at run time, hence the atomic load. Lowering it frees nothing already
    // kept; those buffers leave through get or the cache's destruction.
    const bool keep = cache->kept < __atomic_load_n(&qor_atomic_copybuf_keep, __ATOMIC_RELAXED);
    if (keep) {
      buf->next = cache->free;
      cache->free = buf;
      cache->kept++;
    }
    norwyn_spin_unlock(&cache->lock);
    // Another thread may already have taken the buffer, so it must not be touched after the
    // unlock.
    if (keep) return;
  }
  free_buf(buf);
}
